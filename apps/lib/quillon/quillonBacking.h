// What a virtual device is connected to on the host (a file, a host device, a
// client's device, a pipe or a network), as a backing handle that its device
// owns. Backings read and write their settings in the device's own node.
#pragma once

#include "apps/lib/quillon/quillonError.h"
#include "apps/lib/quillon/quillonHandle.h"

// No backing (not a handle type).
#define QUILLON_BACKING_NONE 31

// A new reference in *backing; 0 for kinds without one.
QuillonErrorCode QuillonVMDevice_GetBacking(QuillonHandle device, QuillonHandle *backing);
// On a device of a working copy: a backing of the type from the settings (a
// property list). 12005 for controllers and disks.
QuillonErrorCode QuillonVMDevice_SetBacking(QuillonHandle device, int32 backingType,
                                            QuillonHandle settings);
