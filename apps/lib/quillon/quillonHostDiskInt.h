// Host disks as the type registry and the tests see them: the private data
// of a handle, the creation record built from a client's figures, and the
// type's slots.
#pragma once

#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHostDisk.h"

struct DiskHandle;
struct DiskLibCreateParam;

struct QuillonHostDiskData {
  char *path;
  char *devicePath; // the host device behind a raw disk, or null
  int32 diskType;
  int32 adapterType;
  int64 capacity; // bytes
  int32 hwVersion;
  DiskHandle *disk; // open for the handle's whole life
};

// Fills *param (cleared first) for DiskLib_Create. The record points at path
// and devicePath, which must outlive it. 3 for a null path or param, a disk
// type of 0 or above 9, or type 9 without a device path; 6000 for an adapter
// other than 1-3; 8 for types 5-7.
QuillonErrorCode QuillonHostDisk_BuildCreateParam(const char *path, const char *devicePath,
                                                  int32 diskType, int32 adapterType, int64 capacity,
                                                  DiskLibCreateParam *param);

QuillonHandleOps QuillonHostDiskInt_TypeOps(void);
