// Host disks: virtual disk files on the host, outside any VM, as handles of
// type 12. A host disk handle keeps its disk open through the disk library
// from its creation or opening until its last reference goes (or a deletion
// closes it), and shows the disk's path, device path, type, adapter, hardware
// version and capacity as read-only properties.
//
// Creation runs as an asynchronous operation; opening and deletion run on the
// caller's thread. Every result goes to the job: {63001 = 0, 63000 = the
// error}, and for creation and opening 63008 = the new handle (0 on failure).
// A creation that fails leaves no disk file behind.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

// The properties of a host disk, all read-only, and the job result that
// carries a new host disk.
enum {
  QUILLON_PROP_HOSTDISK_PATH = 15000,
  QUILLON_PROP_HOSTDISK_TYPE = 18005,
  QUILLON_PROP_HOSTDISK_ADAPTER_TYPE = 18006,
  QUILLON_PROP_HOSTDISK_CAPACITY = 18007, // 64-bit, bytes
  QUILLON_PROP_HOSTDISK_HW_VERSION = 18008,
  QUILLON_PROP_HOSTDISK_DEVICE_PATH = 18009,
  QUILLON_PROP_HOSTDISK_JOB_HANDLE = 63008,
};

// Disk types.
enum {
  QUILLON_HOSTDISK_MONOLITHIC_SPARSE = 1,
  QUILLON_HOSTDISK_MONOLITHIC_FLAT = 2, // space allocated at creation
  QUILLON_HOSTDISK_SPLIT_SPARSE = 3,    // files of at most 2 GB
  QUILLON_HOSTDISK_SPLIT_FLAT = 4,      // files of at most 2 GB, space not allocated
  QUILLON_HOSTDISK_LEGACY_SPARSE = 5,
  QUILLON_HOSTDISK_FULL_DEVICE = 6,
  QUILLON_HOSTDISK_PARTITIONED_DEVICE = 7,
  QUILLON_HOSTDISK_QUARN = 8,
  QUILLON_HOSTDISK_QUARN_DEVICE = 9, // a quarn disk on the device path (18009)
};

// Adapter types.
enum {
  QUILLON_HOSTDISK_ADAPTER_BUSLOGIC = 1,
  QUILLON_HOSTDISK_ADAPTER_LSILOGIC = 2,
  QUILLON_HOSTDISK_ADAPTER_IDE = 3,
  QUILLON_HOSTDISK_ADAPTER_LEGACY = 5, // reported on open, never created
};

// What opening gives for a disk it cannot describe: a create type or an
// adapter without a host disk code, a hardware version that is no number.
enum {
  QUILLON_HOSTDISK_ERR_UNDESCRIBED = 14000,
  QUILLON_HOSTDISK_ERR_INVALID = 14003,
};

// Bits of the flags of creation and opening.
enum {
  QUILLON_HOSTDISK_OPEN_INFO_ONLY = 0x1,
  QUILLON_HOSTDISK_OPEN_LOCK = 0x2,
  QUILLON_HOSTDISK_OPEN_READ_ONLY = 0x4,
};

// Objects on the host by handle type; for any type but 12 the job gets 3.
// CreateObject takes a property list of the new object's properties.
void QuillonHost_CreateObject(int32 type, QuillonHandle params, int32 flags, QuillonHandle job);
void QuillonHost_OpenObject(int32 type, const char *path, int32 flags, QuillonHandle job);
// Closes the host disk and deletes every file of its disk. 3 for a type that
// is not a host disk or derives from one, or a handle that is not an open
// host disk; a handle whose path cannot be read completes with 0 and deletes
// nothing.
void QuillonHost_DeleteObject(int32 type, QuillonHandle handle, QuillonHandle job);

// Creates a disk from the list's 15000 path, 18005 disk type and 18007
// capacity in bytes (each required), 18008 hardware version (default 4), 18006
// adapter type (default 1) and 18009 device path (required for type 9: 6003).
// Types 5-7 give 8, an adapter other than 1-3 gives 6000. The capacity is
// taken in whole sectors of 512 bytes, rounded down.
void QuillonHostDisk_Create(QuillonHandle params, int32 flags, QuillonHandle job);
// Opens an existing disk: 3 for a null path, 14000 for a create type or an
// "adapterType" without a host disk code, 14003 for a "virtualHWVersion" that
// is not a decimal number, disk library failures mapped.
void QuillonHostDisk_Open(const char *path, int32 flags, QuillonHandle job);
// Reads a disk's metadata without keeping it open. Every place may be null:
// the capacity in bytes, the space the disk takes on the host in bytes, the
// disk type (0 for a create type without one), and a new copy of the device
// behind the disk (null when none). 3 for a null path.
QuillonErrorCode QuillonHostDisk_GetInfo(const char *path, int64 *capacity, int64 *secondSize,
                                         int32 *diskType, char **devicePath);
// The disk type of a disk library create type; 0 when it has none.
int32 QuillonHostDisk_TypeFromDiskLib(uint32 createType);
