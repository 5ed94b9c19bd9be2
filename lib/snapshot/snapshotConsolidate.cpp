// Consolidating disk chains: a run is a line of disk files that no snapshot
// owns, each with exactly one child, down to the first file that is owned (or
// branches, or ends). The run is merged into its file nearest the base, which
// then holds what the deepest file showed; the state that used the deepest file
// is pointed at the base, its children are re-pointed, the dictionary is
// written, and only then are the merged files deleted. A run whose merge or
// re-pointing fails keeps every file and leaves the dictionary as it was.
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/user/log.h"
#include "lib/user/util.h"

// Open flags of the files of a run: locked, buffered, one link, writable.
#define SNAPSHOT_COMBINE_OPEN (DISKLIB_OPEN_LOCK | DISKLIB_OPEN_BUFFERED)

static SnapshotError SnapshotConsolidateOk(void) {
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// Maps progress within one step onto the whole job. With numSteps 2, step 1 and 50 of 200 done,
// part is 25 and the result is (100 + 25) / 2 = 62. The callback's answer is passed back to the
// caller unchanged.
Bool SnapshotProgressAdapter(void *data, uint64 done, uint64 total) {
  SnapshotProgress *p = (SnapshotProgress *)data;
  // A job of no steps or a step of no size reports the start of its step.
  uint64 steps = p->numSteps > 0 ? (uint64)p->numSteps : 1;
  // The check on total avoids a division by zero.
  uint64 part = total > 0 ? done * 100 / total : 0;
  int percent = (int)(((uint64)p->step * 100 + part) / steps);
  return p->progress(p->clientData, percent);
}

// TRUE when the node continues a run: a file of no snapshot with one child,
// and that child is no snapshot's or one without linked clones.
static Bool SnapshotContinuesRun(const SnapshotDiskNode *d) {
  // A node that fails this test can still end a run as its tip, so a tip may be owned, branch or
  // have no child.
  const SnapshotDiskNode *c = d->firstChild;
  return d->fileName != NULL && d->snapshot == NULL && c != NULL && c->nextSibling == NULL &&
         (c->snapshot == NULL || c->snapshot->clones == NULL);
}

SnapshotError SnapshotConsolidateFillArray(SnapshotConfigInfo *, SnapshotDiskNode *node,
                                           SnapshotDiskNode *base,
                                           std::vector<SnapshotConsolidatePair> *pairs) {
  // The visits a recursion would make, in its order, on a stack of its own: a
  // long chain or a long list of siblings never runs out of the thread's stack.
  std::vector<SnapshotConsolidatePair> pending = {{node, base}};
  while (!pending.empty()) {
    // The pair type doubles as a stack entry: tip is the node to visit, and base is the top of the
    // run it would continue, or NULL outside a run.
    SnapshotDiskNode *d = pending.back().tip;
    SnapshotDiskNode *b = pending.back().base;
    pending.pop_back();
    if (d == NULL) {
      continue;
    }
    if (SnapshotContinuesRun(d)) {
      // The sibling is pushed first so that the child, pushed last, is visited first. For A, B, C
      // in a line with C owned by a snapshot, A is carried as base through B to C, which yields
      // the pair C, A.
      pending.push_back({d->nextSibling, NULL});
      pending.push_back({d->firstChild, b != NULL ? b : d});
      continue;
    }
    // A base was carried here from at least one file above, so a pair spans two files or more. A
    // lone file yields none.
    if (b != NULL) {
      pairs->push_back({d, b});
    }
    pending.push_back({d->nextSibling, NULL});
    // The base is dropped below a tip, so a later run starts afresh and two runs never share a
    // file.
    pending.push_back({d->firstChild, NULL});
  }
  return SnapshotConsolidateOk();
}

// Bits 12 to 15 are read as a file error only after the main code is known to be a file error.
static Bool SnapshotIsLockFailure(DiskLibError derr) {
  return DISKLIB_ERRCODE(derr) == DISKLIBERR_FILEIO && ((derr >> 12) & 0xF) == FILEIO_LOCK_FAILED;
}

// Opens the run from the base down to the tip, attaching each file to the chain above it, and
// combines the chain into link 0, the base. The nodes must come from one pair of
// SnapshotConsolidateFillArray, because the loop follows firstChild and relies on there being one
// child down to the tip.
SnapshotError SnapshotCombineDisks(SnapshotConfigInfo *info, SnapshotDiskNode *tip,
                                   SnapshotDiskNode *base, SnapshotProgress *progress) {
  Log("Consolidating from %s to %s\n", tip->fileName, base->fileName);
  SnapshotError err = SnapshotConsolidateOk();
  DiskHandle *chain = NULL;
  uint32 n = 0;
  for (SnapshotDiskNode *d = base; d != NULL; d = d == tip ? NULL : d->firstChild) {
    DiskHandle *disk = NULL;
    DiskLibError derr = DiskLib_Open(d->fileName, SNAPSHOT_COMBINE_OPEN, info->userKeys, &disk);
    if (DISKLIB_SUCCEEDED(derr) && chain != NULL) {
      derr = DiskLib_Attach(chain, disk);
      // The new disk is not yet part of the chain, so it is closed here; the chain itself is
      // closed below.
      if (DISKLIB_FAILED(derr)) {
        DiskLib_Close(disk);
      }
    }
    if (DISKLIB_FAILED(derr)) {
      err = SnapshotIsLockFailure(derr) ? Snapshot_MakeError(SNAPSHOT_DISKLOCKED, 0)
                                        : Snapshot_MakeError(SNAPSHOT_DISKLIB, derr);
      break;
    }
    chain = disk;
    n++;
  }
  if (Snapshot_IsSuccess(err)) {
    DiskLibError derr = DiskLib_Combine(
        chain, 0, n, progress != NULL ? SnapshotProgressAdapter : NULL, progress, NULL, NULL);
    if (DISKLIB_FAILED(derr)) {
      Warning("Combine error: %s.\n", DiskLib_Err2String(derr));
      err = Snapshot_MakeError(SNAPSHOT_DISKLIB, derr);
    }
  }
  // This runs after success and failure alike. The files were opened with a lock, so they are
  // closed before the caller re-points and deletes files of the run.
  if (chain != NULL) {
    DiskLib_Close(chain);
  }
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "SnapshotCombineDisks failed %d\n", (int)err.code);
  }
  return err;
}

// Completes a merge whose data is already in the base. The order matters: children and dictionary
// must stop referring to the merged files before those are deleted.
SnapshotError SnapshotFixDisksAfterCombine(SnapshotConfigInfo *info, SnapshotDiskNode *tip,
                                           SnapshotDiskNode *base) {
  SnapshotNode *owner = tip->snapshot;
  for (int i = 0; owner != NULL && i < owner->numDisks; i++) {
    SnapshotDiskEntry *e = &owner->disks[i];
    // Compared as files, not as strings, since two paths may name the same file. The change stays
    // in memory until the write below.
    if (File_IsSameFile(e->fileName, tip->fileName)) {
      free(e->fileName);
      e->fileName = Util_SafeStrdup(base->fileName);
    }
  }
  for (SnapshotDiskNode *c = tip->firstChild; c != NULL; c = c->nextSibling) {
    DiskLibError derr = DiskLib_Reparent(c->fileName, base->fileName, info->userKeys);
    if (DISKLIB_FAILED(derr)) {
      SnapshotError err = Snapshot_MakeError(SNAPSHOT_DISKLIB, derr);
      Log(SNAPSHOT_LOG "SnapshotFixDisksAfterCombine failed %d\n", (int)err.code);
      return err;
    }
  }
  SnapshotError err = SnapshotConfigInfoWrite(info);
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "SnapshotFixDisksAfterCombine failed %d\n", (int)err.code);
    return err;
  }
  // Starts below the base, which now holds the data, and includes the tip: for base A, then B and
  // tip C, it deletes B and C. A file that cannot be deleted does not change the result.
  for (SnapshotDiskNode *d = base->firstChild; d != NULL; d = d == tip ? NULL : d->firstChild) {
    DiskLib_Unlink(d->fileName, info->userKeys);
  }
  return err;
}

SnapshotError SnapshotConsolidate(SnapshotConfigInfo *info, SnapshotProgressFunc progress,
                                  void *clientData) {
  std::vector<SnapshotConsolidatePair> pairs;
  SnapshotDiskNode *tree = NULL;
  SnapshotError err = SnapshotDiskTree_BuildDefault(info, &tree);
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotConsolidateFillArray(info, tree, NULL, &pairs);
  }
  // Each run is one step, so with two runs the second reports from 50 to 100 percent.
  SnapshotProgress p = {progress, clientData, (int)pairs.size(), 0};
  // The first failure ends the loop. Runs finished before it stay finished, as each wrote the
  // dictionary for itself.
  for (size_t i = 0; Snapshot_IsSuccess(err) && i < pairs.size(); i++) {
    err = SnapshotCombineDisks(info, pairs[i].tip, pairs[i].base, progress != NULL ? &p : NULL);
    if (Snapshot_IsSuccess(err)) {
      err = SnapshotFixDisksAfterCombine(info, pairs[i].tip, pairs[i].base);
    }
    p.step++;
  }
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "SnapshotConsolidate failed %d\n", (int)err.code);
  }
  // The pairs point into this tree, so it is freed after the last run.
  SnapshotDiskTree_Free(tree);
  return err;
}

// The exclusive lock is held from the read until the info is freed, so it covers the merges, the
// dictionary writes and the deletions.
SnapshotError Snapshot_Consolidate(const char *configPath, SnapshotProgressFunc progress,
                                   void *clientData) {
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = configPath == NULL
                          ? Snapshot_MakeError(SNAPSHOT_INVAL, 0)
                          : SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_EXCLUSIVE, &info);
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotConsolidate(info, progress, clientData);
  }
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "Consolidate failed %d\n", (int)err.code);
  }
  SnapshotConfigInfoFree(info);
  return err;
}

/*
 * The work item of an outside consolidator.
 */

static void SnapshotItemAddFile(SnapshotConsolidateWorkItem *item, const char *file) {
  // The item starts zero-filled, so the first call grows a NULL array.
  item->files = (char **)Util_SafeRealloc(item->files, (item->numFiles + 1) * sizeof(char *));
  item->files[item->numFiles++] = Util_SafeStrdup(file);
}

// Accepts NULL and an item that was never filled, whose pointers are still NULL.
void Snapshot_FreeConsolidateWorkItem(SnapshotConsolidateWorkItem *item) {
  if (item == NULL) {
    return;
  }
  free(item->configPath);
  for (int i = 0; i < item->numFiles; i++) {
    free(item->files[i]);
  }
  free(item->files);
  free(item->currentNode);
  free(item);
}

// The item of the first run: the current disk at or below its tip (when one is)
// is where the files start.
static void SnapshotFillItem(SnapshotConfigInfo *info, const SnapshotConsolidatePair &run,
                             SnapshotConsolidateWorkItem *item) {
  item->valid = TRUE;
  item->configPath = Util_SafeStrdup(info->configPath);
  SnapshotDiskNode *start = run.tip;
  SnapshotNode *state = info->currentState;
  for (int i = 0; i < state->numDisks && !item->affectsCurrent; i++) {
    int steps = 0;
    // Climbs from a current disk towards the root, counting steps until it meets the tip. The
    // first disk that meets it wins.
    for (SnapshotDiskNode *d = state->disks[i].diskNode; d != NULL; d = d->parent, steps++) {
      if (d == run.tip) {
        item->affectsCurrent = TRUE;
        item->currentNode = Util_SafeStrdup(state->disks[i].node);
        item->currentDistance = steps;
        start = state->disks[i].diskNode;
        break;
      }
    }
  }
  Bool inRun = FALSE;
  // Files are listed from the deepest up to the base. For B, C, D, E in a line with base B, tip D
  // and current disk E, the list is E, D, C, B with currentDistance 1. numLinks is 3, because E
  // lies outside the run.
  for (SnapshotDiskNode *d = start; d != NULL && d->fileName != NULL; d = d->parent) {
    SnapshotItemAddFile(item, d->fileName);
    inRun = inRun || d == run.tip;
    if (inRun) {
      item->numLinks++;
    }
    if (d == run.base) {
      break;
    }
  }
}

SnapshotError Snapshot_GetConsolidateList(const char *configPath,
                                          SnapshotConsolidateWorkItem **out) {
  SnapshotConsolidateWorkItem *item = (SnapshotConsolidateWorkItem *)Util_SafeCalloc(1,
                                                                                     sizeof *item);
  SnapshotConfigInfo *info = NULL;
  SnapshotDiskNode *tree = NULL;
  std::vector<SnapshotConsolidatePair> pairs;
  SnapshotError err = configPath == NULL
                          ? Snapshot_MakeError(SNAPSHOT_INVAL, 0)
                          : SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_EXCLUSIVE, &info);
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotDiskTree_BuildDefault(info, &tree);
  }
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotConsolidateFillArray(info, tree, NULL, &pairs);
  }
  // One item describes one run. With no run the call still succeeds and returns an item whose
  // valid field is FALSE.
  if (Snapshot_IsSuccess(err) && !pairs.empty()) {
    SnapshotFillItem(info, pairs[0], item);
  }
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "GetConsolidateList failed %d\n", (int)err.code);
    Snapshot_FreeConsolidateWorkItem(item);
    item = NULL;
  }
  if (out != NULL) {
    *out = item;
  } else {
    // Without an out pointer nobody takes ownership of the item, so it is freed here.
    Snapshot_FreeConsolidateWorkItem(item);
  }
  SnapshotDiskTree_Free(tree);
  SnapshotConfigInfoFree(info);
  return err;
}

DiskLibError SnapshotConsolidateOpenDisks(const SnapshotConsolidateWorkItem *item, uint32 flags,
                                          DiskHandle **handle) {
  *handle = NULL;
  // The parents flag is refused from callers because it is set below for the last file alone.
  if ((flags & DISKLIB_OPEN_PARENTS) != 0 || item == NULL || item->numFiles == 0) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskHandle *chain = NULL;
  DiskLibError derr = DISKLIBERR_SUCCESS;
  for (int i = 0; i < item->numFiles && DISKLIB_SUCCEEDED(derr); i++) {
    uint32 f = flags;
    // The first file takes the caller's flags. Those between are read-only, and the last, the base
    // of the run, is made writable whatever the caller asked. A single file keeps the caller's
    // flags.
    if (i > 0) {
      f = i == item->numFiles - 1 ? (flags & ~DISKLIB_OPEN_READONLY) | DISKLIB_OPEN_PARENTS
                                  : flags | DISKLIB_OPEN_READONLY;
    }
    DiskHandle *disk = NULL;
    derr = DiskLib_Open(item->files[i], f, NULL, &disk);
    if (DISKLIB_SUCCEEDED(derr) && chain == NULL) {
      chain = disk;
    } else if (DISKLIB_SUCCEEDED(derr)) {
      // The list runs towards the base, so the new disk is the parent and the chain so far its
      // child, the reverse of SnapshotCombineDisks.
      derr = DiskLib_Attach(disk, chain);
      if (DISKLIB_FAILED(derr)) {
        DiskLib_Close(disk);
      }
    }
  }
  if (DISKLIB_FAILED(derr)) {
    Warning("SnapshotConsolidateOpenDisks failed: %s.\n", DiskLib_Err2String(derr));
    if (chain != NULL) {
      DiskLib_Close(chain);
    }
    return derr;
  }
  *handle = chain;
  return derr;
}

// Call this after the outside consolidator has merged the data: it does no merging, but re-points,
// writes the dictionary and deletes the merged files.
SnapshotError Snapshot_ConsolidateWorkItemDone(const SnapshotConsolidateWorkItem *item) {
  if (item == NULL || item->configPath == NULL || item->numFiles == 0) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotDiskNode *tree = NULL;
  SnapshotError err = SnapshotConfigInfoGet(item->configPath, SNAPSHOT_LOCK_EXCLUSIVE, &info);
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotDiskTree_BuildDefault(info, &tree);
  }
  if (Snapshot_IsSuccess(err)) {
    // The tip's place in the list is currentDistance when the files start at a current disk, and 0
    // when they start at the tip.
    int tipAt = item->affectsCurrent ? item->currentDistance : 0;
    SnapshotDiskNode *tip = tipAt < item->numFiles ? SnapshotDiskTree_Find(tree, item->files[tipAt])
                                                   : NULL;
    SnapshotDiskNode *base = SnapshotDiskTree_Find(tree, item->files[item->numFiles - 1]);
    // The tree is built anew from the configuration, so files that are no longer in it give
    // SNAPSHOT_NOTFOUND before anything is changed.
    err = tip == NULL || base == NULL ? Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0)
                                      : SnapshotFixDisksAfterCombine(info, tip, base);
  }
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "ConsolidateWorkItemDone failed %d\n", (int)err.code);
  }
  SnapshotDiskTree_Free(tree);
  SnapshotConfigInfoFree(info);
  return err;
}
