// The HAL device back end as discovery sees it: start a HAL version, tell which
// kinds it serves, copy a kind's list.
#pragma once

#include "lib/hostdeviceinfo/hostDeviceInfo.h"

// Tries HAL 0.5 and then HAL 0.4; TRUE when one started. Every step is logged.
Bool HostDeviceHal_Start(Bool hotPlug);
// Whether the running version serves the kind's list to the Find calls.
Bool HostDeviceHal_ServesKind(int kind);
// The kind's devices in the order they were classified; the caller's.
HostDeviceInfo *HostDeviceHal_CopyList(int kind);
