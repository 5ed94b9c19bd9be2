// The snapshots of a VM through its VM handle: taking, removing and reverting
// to snapshots, combining the disks that removed snapshots leave, finding a
// snapshot by name or among the roots, and listing their names. A VM without
// a channel to its process is handled here through the snapshot library; a
// running one takes snapshots and combines disks in its own process, which
// is asked with a message.
//
// Every call reads the VM's snapshot tree afresh. The asynchronous calls end
// with one job result {63001 = the VM handle, 63000 = the error}; an invalid
// VM handle gives 3 and a running VM without channel 3006. Snapshot handles
// handed out are new references the caller releases.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

// The job result's list of snapshot names.
#define QUILLON_PROP_JOB_SNAPSHOT_NAMES 63035

// Options of QuillonVM_RemoveSnapshot and QuillonVM_RevertToSnapshot.
enum {
  QUILLON_SNAPSHOT_REMOVE_CHILDREN = 0x1,
  QUILLON_SNAPSHOT_REVERT_STAY_OFF = 0x4, // not powered on again after the revert
};

// Name and description may be null. A running VM's process takes it (the
// options go to it); else the snapshot library, the options unused.
void QuillonVM_CreateSnapshot(QuillonHandle vm, const char *name, const char *description,
                              uint32 options, QuillonHandle job);
// Removes the snapshot, then combines the VM's disks (a running VM's process
// combines them, answering the job).
void QuillonVM_RemoveSnapshot(QuillonHandle vm, QuillonHandle snapshot, uint32 options,
                              QuillonHandle job);
// A running VM is powered off first and, when the snapshot was taken powered
// on and option 4 is not given, powered on again (launch mode 0, the options
// of its last power-on) before the job completes.
void QuillonVM_RevertToSnapshot(QuillonHandle vm, QuillonHandle snapshot, uint32 options,
                                QuillonHandle job);
void QuillonVM_ConsolidateSnapshots(QuillonHandle vm, uint32 options, QuillonHandle job);

// By display name (without regard to case) when exactly one snapshot has it,
// else as a path of names from a root ("/" or "\" between them, runs counting
// as one): 13003 when nothing matches, 13017 for two at one level.
QuillonErrorCode QuillonVM_GetSnapshotByName(QuillonHandle vm, const char *name,
                                             QuillonHandle *snapshot);
QuillonErrorCode QuillonVM_GetNumRootSnapshots(QuillonHandle vm, int32 *count);
// Roots counted from 0 in tree order; an index past the last gives 0 and 0.
QuillonErrorCode QuillonVM_GetRootSnapshot(QuillonHandle vm, int32 index, QuillonHandle *snapshot);
// The names of every snapshot in tree order into the list 63035 of the
// result; the job is complete on return.
void QuillonVM_ListSnapshots(QuillonHandle vm, QuillonHandle job);
