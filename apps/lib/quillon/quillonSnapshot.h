// Snapshot handles: one snapshot of one VM as a handle of type 11. A handle
// keeps only its VM handle and the snapshot's uid; every property read and
// every call reads the VM's snapshot tree afresh and finds the snapshot in it
// by that uid, so a handle whose snapshot has gone answers 3 (and FALSE for
// 66006) until it is released.
//
// Every property is read-only. Strings and arrays handed out are the caller's
// to free.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

// The properties of a snapshot.
enum {
  QUILLON_PROP_SNAPSHOT_DISPLAYNAME = 66000,
  QUILLON_PROP_SNAPSHOT_DESCRIPTION = 66001,
  QUILLON_PROP_SNAPSHOT_UID = 66002,
  QUILLON_PROP_SNAPSHOT_PARENT_INDEX = 66003, // in the tree's array; -1 for a root
  QUILLON_PROP_SNAPSHOT_CREATE_TIME = 66004,  // 64-bit, as the tree gives it
  QUILLON_PROP_SNAPSHOT_POWER_STATE = 66005,  // the VM's power-state bit when taken: 2, 8, 32
  QUILLON_PROP_SNAPSHOT_IS_CURRENT = 66006,
};

// Deletes the snapshot (with removeChildren its whole subtree too) through
// the snapshot library. 3 for an invalid snapshot or VM handle.
QuillonErrorCode QuillonSnapshot_Delete(QuillonHandle snapshot, Bool removeChildren);
// Makes the snapshot the VM's current state: 3007 while the VM is powered on.
QuillonErrorCode QuillonSnapshot_Revert(QuillonHandle snapshot);
// The snapshots whose parent is this one.
QuillonErrorCode QuillonSnapshot_GetNumChildren(QuillonHandle snapshot, int32 *count);
// Only the device type of disks (100) is served; any other gives 3.
QuillonErrorCode QuillonSnapshot_GetNumDisks(QuillonHandle snapshot, int32 deviceType,
                                             int32 *count);
// The index-th disk file and the VM's disk node it sits on (new strings); an
// index beyond the list gives 0 with both null.
QuillonErrorCode QuillonSnapshot_GetDiskInfo(QuillonHandle snapshot, int32 deviceType, int32 index,
                                             char **fileName, char **nodeName);
// The files the snapshot is made of: its checkpoint, its screenshot when it
// has one, and its disks; *files is a new array of *count new strings. 1000
// for an invalid snapshot or VM handle, 3 for a VM without configuration path.
QuillonErrorCode QuillonSnapshot_GetFiles(QuillonHandle snapshot, char ***files, int32 *count);
