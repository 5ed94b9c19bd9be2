// What the system knows about the host it runs on.
#pragma once

#include "lib/misc/basicTypes.h"

// Monotonic time in microseconds.
VmTimeType Hostinfo_SystemTimerUS(void);
