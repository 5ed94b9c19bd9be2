// What the system knows about the host it runs on.
#pragma once

#include "lib/misc/basicTypes.h"

// Monotonic time in microseconds.
VmTimeType Hostinfo_SystemTimerUS(void);
// This host's fully qualified name, looked up once it succeeds and shared by all
// threads (not to be freed); NULL when the lookup fails (a later call tries again).
const char *Hostinfo_HostName(void);
