// What the tests of the operation queue read of it.
#pragma once

#include "lib/misc/basicTypes.h"

// The worker threads running now.
int32 QuillonAsyncOpInt_WorkerCount(void);
