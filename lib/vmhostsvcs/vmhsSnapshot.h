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
