// Deleting snapshots: a node leaves the tree with its checkpoint file, the
// memory file beside it and the disks that only it needed; its children move up
// to its parent. Disks a deleted snapshot kept for its children stay, owned by
// no snapshot, until a consolidation merges them. Each deleted node is stored at
// once, so a delete that fails part-way leaves the dictionary naming exactly
// the snapshots that are still there.
#include <cstdlib>
#include <vector>

#include "lib/file/file.h"
#include "lib/file/fileLock.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/user/log.h"

struct SnapshotDeleteContext {
  SnapshotConfigInfo *info;
  Bool vmPoweredOn;
};

static SnapshotError SnapshotDeleteOk(void) {
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// Deletes the checkpoint and its memory file under a lock on the memory file,
// unless the suspended VM keeps the checkpoint as its own suspend state.
static SnapshotError SnapshotDeleteCheckpoint(SnapshotDeleteContext *ctx, const char *checkpoint) {
  SnapshotConfigInfo *info = ctx->info;
  if (!ctx->vmPoweredOn && info->vmState != NULL && File_IsSameFile(info->vmState, checkpoint)) {
    info->vmStateReadOnly = FALSE;
    return SnapshotDeleteOk();
  }
  char *mem = SnapshotMemFileName(checkpoint);
  int locked = FileLock_Lock(mem, FALSE);
  SnapshotError err = SnapshotDeleteOk();
  if (locked == 0) {
    err = Snapshot_MakeError(SNAPSHOT_LOCKED, 0);
  } else if (File_Unlink(checkpoint) != 0) {
    err = Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
  } else if (File_UnlinkIfExists(mem) != 0) {
    Log(SNAPSHOT_LOG "Failed to delete mainMem file %s\n", mem);
  }
  if (locked == 1) {
    FileLock_Unlock(mem, FALSE);
  }
  free(mem);
  return err;
}

static SnapshotError SnapshotDelete(SnapshotNode *node, void *data) {
  SnapshotDeleteContext *ctx = (SnapshotDeleteContext *)data;
  SnapshotConfigInfo *info = ctx->info;
  if (node->clones != NULL) {
    Warning("Deleting a snapshot with these depending clones:\n");
    for (const StringList *c = node->clones; c != NULL; c = c->next) {
      Warning("%s\n", c->string);
    }
  }
  SnapshotError err = SnapshotDeleteOk();
  char *checkpoint = NULL;
  if (node->fileName != NULL && SnapshotFindFile(info, node->fileName, &checkpoint)) {
    err = SnapshotDeleteCheckpoint(ctx, checkpoint);
  }
  free(checkpoint);
  if (Snapshot_IsSuccess(err)) {
    if (node->firstChild == NULL && node != info->current) {
      SnapshotDeleteUnusedDisks(info, node);
    }
    if (node == info->current) {
      info->current = node->parent != NULL ? node->parent : info->root;
    }
    SnapshotNode_Remove(node);
    err = SnapshotConfigInfoWrite(info);
  }
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "SnapshotDelete failed %d\n", (int)err.code);
  }
  return err;
}

static SnapshotError SnapshotCollectUIDFn(SnapshotNode *node, void *data) {
  ((std::vector<int> *)data)->push_back(node->uid);
  return SnapshotDeleteOk();
}

// Every node below the given one, in the order of a walk of its children (each
// parent before its children). A deleted node's children are spliced into its
// parent's list, so the links a walk took before a deletion may name nodes
// freed since: the walk only gathers the uids, and each node is found afresh.
static SnapshotError SnapshotDeleteDescendants(SnapshotNode *node, SnapshotDeleteContext *ctx) {
  std::vector<int> uids;
  SnapshotNode_Walk(node->firstChild, SnapshotCollectUIDFn, &uids);
  SnapshotError err = SnapshotDeleteOk();
  for (size_t i = 0; Snapshot_IsSuccess(err) && i < uids.size(); i++) {
    SnapshotNode *d = SnapshotNode_FindByUID(ctx->info->root, uids[i]);
    if (d != NULL) {
      err = SnapshotDelete(d, ctx);
    }
  }
  return err;
}

SnapshotError Snapshot_Delete(const char *configPath, const int *uids, unsigned count,
                              Bool recursive, Bool vmPoweredOn) {
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotDeleteOk();
  if (configPath == NULL || uids == NULL || count == 0) {
    err = Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_EXCLUSIVE, &info);
  }
  if (Snapshot_IsSuccess(err) && info->templateVM) {
    err = Snapshot_MakeError(SNAPSHOT_TEMPLATE, 0);
  }
  for (unsigned i = 0; Snapshot_IsSuccess(err) && i < count; i++) {
    if (uids[i] == 0) {
      err = Snapshot_MakeError(SNAPSHOT_INVAL, 0);
    } else if (SnapshotNode_FindByUID(info->root, uids[i]) == NULL) {
      err = Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
    }
  }
  SnapshotDeleteContext ctx = {info, vmPoweredOn};
  for (unsigned i = 0; Snapshot_IsSuccess(err) && i < count; i++) {
    SnapshotNode *node = SnapshotNode_FindByUID(info->root, uids[i]);
    if (node == NULL) {
      continue; // went with an earlier uid's subtree
    }
    if (recursive && node->firstChild != NULL) {
      err = SnapshotDeleteDescendants(node, &ctx);
    }
    if (Snapshot_IsSuccess(err)) {
      err = SnapshotDelete(node, &ctx);
    }
  }
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "Delete failed %d\n", (int)err.code);
  }
  SnapshotConfigInfoFree(info);
  return err;
}
