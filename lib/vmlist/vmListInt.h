// What the tests of the VM list files reach inside the module.
#pragma once

#include "lib/misc/basicTypes.h"

// How long a lock is waited for before giving up, in milliseconds (9999 unless
// changed); the previous limit is returned.
int VMList_SetLockLimitMs(int limitMs);
