// Taking a snapshot: a new node of the tree with a copy of the current disk
// list, a checkpoint file (the configuration and NVRAM of a powered-off VM, or
// the suspend state of a suspended one, which the snapshot takes over) and new
// children of the persistent disks, so that the snapshot's files stay as they
// are. A take that fails undoes what it did, last step first: the new children,
// the checkpoint, the moved suspend-state files; the configuration and the
// snapshot dictionary then still describe the VM as it was.
//
// The in-process operations let a running VM's own process take its snapshot
// in steps; they refuse to work outside it (Snapshot_SetInVMProcess).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/string/str.h"
#include "lib/user/hostinfo.h"
#include "lib/user/log.h"
#include "lib/user/util.h"

// Turns the current state of a VM into a snapshot by changing one SnapshotConfigInfo in memory and
// storing it at the end with SnapshotConfigInfoWrite. Snapshot_Take runs the whole sequence: add
// the node, make the checkpoint, branch the disks, write. Snapshot_BeginTake and Snapshot_EndTake
// split it around a checkpoint that the caller writes itself, with the handle carrying the info
// from one to the other. The order matters: the node must copy the disk names before the branch
// replaces them, and the undo data must be collected before the step it reverses. The remaining
// operations branch the disks or read and set the suspend state without adding a node.
#define SNAPSHOT_MAX_NAME_TRIES 10000

struct SnapshotTakeHandle {
  SnapshotConfigInfo *info;
  // Part of the tree in info, so it is not freed separately.
  SnapshotNode *node;
};

static SnapshotError SnapshotTakeOk(void) {
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// SnapshotFindFile hands back an allocated path; only the answer is wanted here, so the path is
// freed at once.
static Bool SnapshotFileIsFound(const SnapshotConfigInfo *info, const char *name) {
  char *found = NULL;
  Bool is = SnapshotFindFile(info, name, &found);
  free(found);
  return is;
}

// Adds the node below info->current and copies the current disk list into it. Must run before the
// branch: the entries copied here are the files the snapshot keeps, and the current state then
// moves on to their children. Sets *out on failure too, so that the caller can remove the
// half-made node.
SnapshotError SnapshotCreateNode(SnapshotConfigInfo *info, const char *displayName,
                                 const char *description, int type, SnapshotNode **out) {
  SnapshotNode *node = SnapshotNode_AddChild(info->current);
  // Incremented first, so with lastUID 0 the first snapshot gets uid 1; uid 0 is refused by a
  // revert.
  node->uid = ++info->lastUID;
  for (int i = 0; i < info->currentState->numDisks; i++) {
    const SnapshotDiskEntry *e = &info->currentState->disks[i];
    SnapshotConfigInfoAddDisk(node, e->node, e->fileName, e->mode);
  }
  char *name = Str_AllocFormat(NULL, "%s-Snapshot%d.vmsn", info->vmName, node->uid);
  // Looks for a file name not yet in use. For VM "web" and uid 3 it tries web-Snapshot3.vmsn, then
  // web-Snapshot3-1.vmsn, web-Snapshot3-2.vmsn and so on up to -10000; after that name becomes
  // NULL and the take fails.
  for (int n = 1; name != NULL && SnapshotFileIsFound(info, name); n++) {
    free(name);
    name = n <= SNAPSHOT_MAX_NAME_TRIES
               ? Str_AllocFormat(NULL, "%s-Snapshot%d-%d.vmsn", info->vmName, node->uid, n)
               : NULL;
    // info->current has not moved yet, but the node is already in the tree and lastUID is raised;
    // SnapshotUndoNode reverses both.
    if (name == NULL) {
      *out = node;
      return Snapshot_MakeError(SNAPSHOT_EXISTS, 0);
    }
  }
  // Only the very first allocation can arrive here as NULL, since a NULL inside the loop has
  // already returned.
  if (name == NULL) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  node->fileName = name;
  node->displayName = displayName != NULL ? Util_SafeStrdup(displayName) : NULL;
  node->description = description != NULL ? Util_SafeStrdup(description) : NULL;
  VmTimeType now = 0;
  Hostinfo_GetTimeOfDay(&now);
  node->createTime = (uint64)now;
  node->type = type;
  // Makes this snapshot the parent of the next one. It is set last, so a failed name search leaves
  // the old current node.
  info->current = node;
  *out = node;
  return SnapshotTakeOk();
}

// Moves the suspend state (and its memory file) to the checkpoint path.
static SnapshotError SnapshotTakeSuspendState(SnapshotConfigInfo *info, SnapshotNode *node,
                                              const char *path) {
  // A read-only state already belongs to a snapshot; moving it would take the file away from that
  // snapshot.
  if (info->vmStateReadOnly) {
    return Snapshot_MakeError(SNAPSHOT_NOCHANGE, 0);
  }
  if (!File_Move(info->vmState, path)) {
    return Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
  }
  // The memory file's name follows from the state's: web.vmss goes with web.vmem, and
  // web-Snapshot1.vmsn with web-Snapshot1.vmem.
  char *mem = SnapshotMemFileName(info->vmState);
  char *newMem = SnapshotMemFileName(path);
  SnapshotError err = SnapshotTakeOk();
  // A state without a memory file is accepted. If the memory file cannot be moved, the state goes
  // back to its old name so that the two stay a pair.
  if (File_Exists(mem) && !File_Move(mem, newMem)) {
    File_Move(path, info->vmState);
    err = Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
  }
  free(mem);
  free(newMem);
  if (Snapshot_IsSuccess(err)) {
    // The VM can still resume from the moved file, but as a read-only state, which keeps a later
    // revert from deleting it with the abandoned state.
    free(info->vmState);
    info->vmState = Util_SafeStrdup(path);
    info->vmStateReadOnly = TRUE;
    // SnapshotUndoCreate decides by this type whether to move the files back or delete the
    // checkpoint.
    node->type = SNAPSHOT_TYPE_SUSPENDED;
  }
  return err;
}

// Makes the checkpoint file at the path built from the node's file name. A VM with a suspend state
// gives up that file; otherwise the configuration and NVRAM are collected and written. On failure
// it cleans up after itself, because Snapshot_Take calls SnapshotUndoCreate only when this has
// succeeded.
SnapshotError SnapshotCreate(SnapshotConfigInfo *info, SnapshotNode *node) {
  char *path = SnapshotBuildPath(info->workingDir, info->vmDir, node->fileName);
  SnapshotError err;
  if (path == NULL) {
    err = Snapshot_MakeError(SNAPSHOT_NAMETOOLONG, 0);
  } else if (info->vmState != NULL) {
    err = SnapshotTakeSuspendState(info, node, path);
  } else {
    SnapshotConfigData *data = NULL;
    err = SnapshotConfigDataGet(info, &data);
    if (Snapshot_IsSuccess(err)) {
      err = SnapshotCheckpointConfig(NULL, path, data, TRUE);
      // Removes whatever a failed write left at the path.
      if (!Snapshot_IsSuccess(err)) {
        File_UnlinkIfExists(path);
      }
    }
    SnapshotConfigData_Free(data);
    node->type = SNAPSHOT_TYPE_POWEREDOFF;
  }
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "SnapshotCreate failed %d\n", (int)err.code);
  }
  free(path);
  return err;
}

// Sets *uid only when the branch succeeded. Snapshot_Take passes a local variable and hands the
// value on after the configuration is written.
SnapshotError SnapshotBranchNode(SnapshotConfigInfo *info, SnapshotNode *node, int *uid) {
  SnapshotError err = SnapshotBranch(info, FALSE);
  if (Snapshot_IsSuccess(err) && uid != NULL) {
    *uid = node->uid;
  }
  return err;
}

/*
 * Undoing a take.
 */

// What a take changed in the info and on disk, to be put back.
struct SnapshotTakeUndo {
  // Stays valid through the undo, which removes only the new child below it.
  SnapshotNode *current;
  // Putting it back frees the number: if a failed take used 5, the next one gets 5 again.
  int lastUID;
  std::vector<std::string> diskNames; // the current state's, before the branch
  std::string vmState;                // empty: none
  Bool vmStateReadOnly;
};

// The names are copied as strings because the branch replaces the ones held by the entries.
static void SnapshotTakeRemember(const SnapshotConfigInfo *info, SnapshotTakeUndo *undo) {
  undo->current = info->current;
  undo->lastUID = info->lastUID;
  for (int i = 0; i < info->currentState->numDisks; i++) {
    undo->diskNames.push_back(info->currentState->disks[i].fileName);
  }
  undo->vmState = info->vmState != NULL ? info->vmState : "";
  undo->vmStateReadOnly = info->vmStateReadOnly;
}

// Deletes the children a branch made; the entries name their old files again.
static void SnapshotUndoBranch(SnapshotConfigInfo *info, const SnapshotTakeUndo *undo) {
  // Entries and remembered names are matched by position. Only a changed name marks a child: with
  // "web.qdsk" remembered and "web-000001.qdsk" in the entry, the child is unlinked and the entry
  // names web.qdsk again. Without the comparison, a disk that was not branched would itself be
  // deleted.
  for (int i = 0; i < info->currentState->numDisks && i < (int)undo->diskNames.size(); i++) {
    SnapshotDiskEntry *e = &info->currentState->disks[i];
    if (undo->diskNames[i] != e->fileName) {
      Log(SNAPSHOT_LOG "SnapshotBranch: Unlinking '%s'.\n", e->fileName);
      DiskLib_Unlink(e->fileName, info->userKeys);
      free(e->fileName);
      e->fileName = Util_SafeStrdup(undo->diskNames[i].c_str());
    }
  }
}

// Deletes the checkpoint of a powered-off take, or gives a suspended VM its
// suspend-state files back.
static void SnapshotUndoCreate(SnapshotConfigInfo *info, SnapshotNode *node,
                               const SnapshotTakeUndo *undo) {
  // Built from the same three parts as in SnapshotCreate, so it names the file that was made
  // there.
  char *path = SnapshotBuildPath(info->workingDir, info->vmDir, node->fileName);
  if (path == NULL) {
    return;
  }
  if (node->type == SNAPSHOT_TYPE_SUSPENDED && !undo->vmState.empty()) {
    char *mem = SnapshotMemFileName(path);
    char *oldMem = SnapshotMemFileName(undo->vmState.c_str());
    // The memory file goes back first and the state second, the reverse of the take.
    if (File_Exists(mem)) {
      File_Move(mem, oldMem);
    }
    File_Move(path, undo->vmState.c_str());
    free(mem);
    free(oldMem);
  } else {
    File_UnlinkIfExists(path);
  }
  free(path);
  free(info->vmState);
  // Needed besides moving the files, because Snapshot_Take may write this info out again after the
  // undo.
  info->vmState = undo->vmState.empty() ? NULL : Util_SafeStrdup(undo->vmState.c_str());
  info->vmStateReadOnly = undo->vmStateReadOnly;
}

// Drops the new node from the tree.
static void SnapshotUndoNode(SnapshotConfigInfo *info, SnapshotNode *node,
                             const SnapshotTakeUndo *undo) {
  // Once the node has left the tree, info->current must not go on pointing at it.
  SnapshotNode_Remove(node);
  info->current = undo->current;
  info->lastUID = undo->lastUID;
}

SnapshotError Snapshot_Take(const char *configPath, const char *displayName,
                            const char *description, int *uid) {
  if (configPath == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_EXCLUSIVE, &info);
  if (!Snapshot_IsSuccess(err)) {
    return err;
  }
  SnapshotTakeUndo undo;
  // Has to come before SnapshotCreateNode, which changes both current and lastUID.
  SnapshotTakeRemember(info, &undo);
  SnapshotNode *node = NULL;
  int newUID = 0;
  err = SnapshotCreateNode(info, displayName, description, SNAPSHOT_TYPE_POWEREDOFF, &node);
  // Decides how far the undo goes. At 0 only the node is removed; at 1, when the branch failed,
  // the checkpoint is undone as well; at 2, when the write failed, the new children are deleted
  // first.
  int done = 0; // steps that succeeded
  if (Snapshot_IsSuccess(err) && Snapshot_IsSuccess(err = SnapshotCreate(info, node))) {
    done = 1;
    if (Snapshot_IsSuccess(err = SnapshotBranchNode(info, node, &newUID))) {
      done = 2;
      err = SnapshotConfigInfoWrite(info);
    }
  }
  if (!Snapshot_IsSuccess(err)) {
    if (done == 2) {
      SnapshotUndoBranch(info, &undo);
    }
    if (done >= 1) {
      SnapshotUndoCreate(info, node, &undo);
    }
    if (node != NULL) {
      SnapshotUndoNode(info, node, &undo);
    }
    if (done == 2) {
      // A file written before the other failed describes the new snapshot: the
      // old state is written back over it.
      SnapshotConfigInfoWrite(info);
    }
  } else if (uid != NULL) {
    *uid = newUID;
  }
  SnapshotConfigInfoFree(info);
  return err;
}

/*
 * In-process operations.
 */

void SnapshotTakeHandle_Free(SnapshotTakeHandle *handle) {
  if (handle == NULL) {
    return;
  }
  SnapshotConfigInfoFree(handle->info);
  free(handle);
}

// Returns the path where the caller must write the checkpoint, and a handle for Snapshot_EndTake.
// The caller owns both; the handle does not keep the path. The type is stored as given, since
// SnapshotCreate, which would set it, is not run. The new node exists only in memory until
// Snapshot_EndTake writes it, and on failure the outputs are left untouched.
SnapshotError Snapshot_BeginTake(const char *configPath, const char *displayName,
                                 const char *description, int type, char **checkpointPath,
                                 SnapshotTakeHandle **handle) {
  if (configPath == NULL || checkpointPath == NULL || handle == NULL || !Snapshot_IsInVMProcess()) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  // Zeroed, so info and node are NULL if getting the configuration fails.
  SnapshotTakeHandle *h = (SnapshotTakeHandle *)Util_SafeCalloc(1, sizeof *h);
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_EXCLUSIVE, &h->info);
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotCreateNode(h->info, displayName, description, type, &h->node);
  }
  char *path = NULL;
  if (Snapshot_IsSuccess(err)) {
    path = SnapshotBuildPath(h->info->workingDir, h->info->vmDir, h->node->fileName);
    if (path == NULL) {
      err = Snapshot_MakeError(SNAPSHOT_NAMETOOLONG, 0);
    }
  }
  if (!Snapshot_IsSuccess(err)) {
    SnapshotTakeHandle_Free(h);
    return err;
  }
  *checkpointPath = path;
  *handle = h;
  return err;
}

// With success FALSE the handle is simply dropped and the snapshot is never recorded; a checkpoint
// the caller has written stays where it is. With success TRUE the disks are branched and the info
// is written, and the handle is freed only when both worked.
SnapshotError Snapshot_EndTake(SnapshotTakeHandle *handle, Bool success, int *uid) {
  if (handle == NULL || handle->info == NULL || !Snapshot_IsInVMProcess()) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  if (success) {
    SnapshotTakeUndo undo;
    // The node was added by Snapshot_BeginTake, so current here is already the new node. Only the
    // disk names are used from this record.
    SnapshotTakeRemember(handle->info, &undo);
    SnapshotError err = SnapshotBranchNode(handle->info, handle->node, uid);
    if (!Snapshot_IsSuccess(err)) {
      return err; // the handle stays; its caller ends it again
    }
    err = SnapshotConfigInfoWrite(handle->info);
    if (!Snapshot_IsSuccess(err)) {
      // Deletes the children and restores the names, so that another call branches from the same
      // disks again. The node stays in the tree for it.
      SnapshotUndoBranch(handle->info, &undo);
      return err;
    }
  }
  SnapshotTakeHandle_Free(handle);
  return SnapshotTakeOk();
}

// Writes the same kind of checkpoint as a powered-off take, at a path the caller chooses. It asks
// for no lock: the info is only read here and not written back.
SnapshotError Snapshot_SaveConfigToCheckpoint(const char *configPath, const char *checkpointPath) {
  if (configPath == NULL || checkpointPath == NULL || !Snapshot_IsInVMProcess()) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_NONE, &info);
  SnapshotConfigData *data = NULL;
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotConfigDataGet(info, &data);
  }
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotCheckpointConfig(NULL, checkpointPath, data, TRUE);
  }
  SnapshotConfigData_Free(data);
  SnapshotConfigInfoFree(info);
  return err;
}

// The branch step on its own: the current disks get children, but no node or checkpoint is made.
SnapshotError Snapshot_BranchCurrentDisks(const char *configPath) {
  if (configPath == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_EXCLUSIVE, &info);
  if (Snapshot_IsSuccess(err)) {
    SnapshotTakeUndo undo;
    SnapshotTakeRemember(info, &undo);
    err = SnapshotBranch(info, FALSE);
    if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigInfoWrite(info);
      if (!Snapshot_IsSuccess(err)) {
        // Must precede the second write, which then stores the old disk names over any file that
        // already names the children.
        SnapshotUndoBranch(info, &undo);
        SnapshotConfigInfoWrite(info);
      }
    }
  }
  SnapshotConfigInfoFree(info);
  return err;
}

// Changes only what the configuration records; the state files are not touched. A NULL path clears
// the suspend state. readOnly decides the file's fate at a revert: FALSE lets it be deleted with
// its memory file, TRUE protects it.
SnapshotError Snapshot_SetVMState(const char *configPath, const char *vmStatePath, Bool readOnly) {
  if (configPath == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_EXCLUSIVE, &info);
  if (Snapshot_IsSuccess(err)) {
    free(info->vmState);
    info->vmState = vmStatePath != NULL ? Util_SafeStrdup(vmStatePath) : NULL;
    info->vmStateReadOnly = readOnly;
    err = SnapshotConfigInfoWrite(info);
  }
  SnapshotConfigInfoFree(info);
  return err;
}

// Hands back a copy of the path that the caller must free. Success with a NULL path means that the
// VM has no suspend state; on a failed read the path is NULL as well and *readOnly is not set, so
// the returned error has to be checked.
SnapshotError Snapshot_GetVMState(const char *configPath, char **vmStatePath, Bool *readOnly) {
  if (configPath == NULL || vmStatePath == NULL || readOnly == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  *vmStatePath = NULL;
  SnapshotConfigInfo *info = NULL;
  // A shared lock is enough because nothing is written back.
  SnapshotError err = SnapshotConfigInfoRead(configPath, Snapshot_IsInVMProcess(),
                                             SNAPSHOT_LOCK_SHARED, &info);
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotConfigInfoExpandFiles(info);
  }
  if (Snapshot_IsSuccess(err)) {
    *vmStatePath = info->vmState != NULL ? Util_SafeStrdup(info->vmState) : NULL;
    *readOnly = info->vmStateReadOnly;
  }
  SnapshotConfigInfoFree(info);
  return err;
}
