// A managed VM's snapshot tree in its "snapshot" node: the nodes under
// "snapshot/tree/#" with their references, the current and top snapshot, the
// VMs this one is cloned from and the most-recently-used list. Every
// publication makes new elements, so a reader that holds an old element path
// sees it gone rather than pointing at another snapshot.
//
// Each call works on the caller's context, leaves its current path as it found
// it, and joins its open transaction; otherwise it opens and commits its own.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/snapshot/snapshot.h"
#include "lib/vmdb/vmdb.h"

struct VMHSVMRecord;

// TRUE when the VM's "rux/cfgVersion" reads as 8 or more.
Bool VMHSSnapshot_IsSupported(VmdbCtx *ctx, const char *vmPath);
// TRUE when "snapshot/current" of the VM holds a value.
Bool VMHSSnapshot_HasCurrent(VmdbCtx *ctx, const char *vmPath);
// -44 with a new localized text in *errText (may be NULL) when the snapshot
// library cannot read the tree; the published tree then stays as it was.
VmdbResult VMHSSnapshotPublishTree(VmdbCtx *ctx, const char *vmPath, char **errText);
// Items for positions below maxItems up to the first 0 uid.
VmdbResult VMHSSnapshotPublishMRU(VmdbCtx *ctx, const char *vmPath, int32 maxItems,
                                  const int *uids);
// 0 at once for a VM whose configuration has no snapshots of this kind.
VmdbResult VMHSVMLoadSnapshot(VmdbCtx *ctx, VMHSVMRecord *vm, char **errText);

// ---- Snapshot commands of a managed VM

// Carries out a snapshot operation of the VM's command table (the op path
// below "<vm>cmd/##/op/"): at once through the snapshot library while the VM
// process is not running, else forwarded to the process; one at a time per
// VM, every path ending the command. Main thread only.
void VMHSSnapshot_Dispatch(VmdbCtx *ctx, const char *opPath, VMHSVMRecord *vm);
// The VM process's tree was unmounted: a waiting take, fork or post-revert
// power-on ends, a revert waiting for the power-off goes on.
void VMHSSnapshot_OnVMDisconnect(VMHSVMRecord *vm);
// A snapshot-library outcome as a command result: -44 and its text
// (unchanged) and other failures pass through, else 0, -48 for a cancel, or
// -44 with a new *errText: the prefix literal (a format with its arguments)
// followed by the library's message. *errText is the caller's; an old text
// is freed unless it goes out unchanged.
VmdbResult VMHSSnapshot_ErrorToVmdb(SnapshotError err, VmdbResult ret, char **errText,
                                    const char *prefix, ...);
// The size of a byte count for a message ("1.00 MB"); a new string.
char *VMHSSnapshotSizeString(uint64 bytes);

// The snapshot utility commands of the VM's table (the registry's current
// path must be "<vm>cmd/##/op/").
VmdbResult VMHSSnapshot_RegisterCallbacks(VMHSVMRecord *vm);
// The snapshot-aware defragmentation that defragmentDisk offers first: TRUE
// when it ended the command, FALSE when the command is the caller's.
Bool VMHSSnapshot_Defragment(VmdbCtx *ctx, const char *opPath);

// Cloning a VM from one of its snapshots: 0 on success; otherwise non-zero,
// with *err the snapshot library's error when the clone itself failed and
// success when only the clean-up of the clone's files did. A program that
// links the automation library sets its own; NULL restores the default, which
// clones through the snapshot library and refuses a source that names a
// metadata file (-3, "Not implemented").
typedef int (*VMHSSnapshotCloneFn)(const char *cfgPath, int uid, Bool linked,
                                   const char *newCfgPath, const char *displayName,
                                   SnapshotProgressFunc progress, void *progressData,
                                   SnapshotError *err);
void VMHSSnapshot_SetCloneHook(VMHSSnapshotCloneFn fn);

// ---- Legacy undo points (VMs below configuration version 8)

// The handler of the eight snapshot operations in the VM's table; arg is the
// record.
void VMHSVMCbSnapshot(VmdbCtx *ctx, const char *opPath, UPtr arg);
// Serves "rux/chkptState" requests while no VM process is connected.
void VMHSVMCbChkptStateNew(VMHSVMRecord *vm, VmdbChange *changes);
// The undo points into "rux/chkptState/val" of the VM (the loader's step for
// legacy VMs); the context's current path is kept.
VmdbResult VMHSVMLoadChkptState(VmdbCtx *ctx, VMHSVMRecord *vm);
