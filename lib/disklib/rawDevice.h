// Host disk devices as disk extents: whether a path is a block device, its size
// and geometries, and the partition checks run when a device-backed disk opens.
// Only what the descriptor and flat layers need is here yet: the partition lists
// of device-backed disks arrive with their own module.
#pragma once

#include "lib/disklib/diskLib.h"

struct DiskGeometry;

Bool Device_IsBlockDevice(const char *path);
DiskLibError DeviceFacts_Get(const char *device, uint64 *capacity, DiskGeometry *physical,
                             DiskGeometry *bios, Bool *ide);
// The partition check of DiskLib_Open; SUCCESS for disks that name no partitions.
DiskLibError Device_VerifyPartitions(DiskHandle *handle);
