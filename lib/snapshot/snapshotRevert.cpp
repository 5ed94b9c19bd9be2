// Reverting a VM to a snapshot: the snapshot's stored configuration and NVRAM
// are extracted into temporary files beside the VM ("<vm>.tmpRevert" and
// "<vm>.tmpRevert.nvram"), pointed at fresh children of the snapshot's disks,
// and moved over the VM's own files; then the disks and suspend state that only
// the abandoned current state used are deleted. Until the configuration is
// moved into place the VM's files are as they were: a revert that fails there
// gives the VM its own NVRAM back and deletes the temporary files.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/string/str.h"
#include "lib/user/log.h"
#include "lib/user/util.h"

static SnapshotError SnapshotRevertOk(void) {
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

static std::string SnapshotDirOf(const char *path) {
  char *dir = NULL;
  File_GetPathName(path, &dir, NULL);
  std::string d = dir != NULL ? dir : "";
  free(dir);
  return d.empty() ? "." : d;
}

// A target of the extract must be writable: its folder, and the file when it exists.
static SnapshotError SnapshotCheckWritable(const char *path) {
  std::string dir = SnapshotDirOf(path);
  if (FileIO_Access(dir.c_str(), FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
    Log(SNAPSHOT_LOG "SnapshotExtract: can't write to directory `%s'.\n", dir.c_str());
    return Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
  }
  if (File_Exists(path) && FileIO_Access(path, FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
    Log(SNAPSHOT_LOG "SnapshotExtract: can't write to file `%s'.\n", path);
    return Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
  }
  return SnapshotRevertOk();
}

// Steps 6 to 13 of an extract: the new configuration, read back, pointed at
// the snapshot's disks, given the VM's own keys and fresh children, and written.
static SnapshotError SnapshotExtractAdjust(SnapshotConfigInfo *info, SnapshotNode *node,
                                           const char *checkpoint, const char *newConfigPath) {
  SnapshotConfigInfo *newInfo = NULL;
  SnapshotError err = SnapshotConfigInfoRead(newConfigPath, FALSE, SNAPSHOT_LOCK_EXCLUSIVE,
                                             &newInfo);
  if (Snapshot_IsSuccess(err)) {
    free(newInfo->fileSearchPath);
    newInfo->fileSearchPath = Util_SafeStrdup(info->fileSearchPath);
    free(newInfo->workingDir);
    newInfo->workingDir = info->workingDir != NULL ? Util_SafeStrdup(info->workingDir) : NULL;
    newInfo->templateVM = info->templateVM;
    newInfo->userKeys = info->userKeys;
    SnapshotNode *state = newInfo->currentState;
    for (int i = 0; i < state->numDisks; i++) {
      for (int d = 0; d < node->numDisks; d++) {
        if (strcasecmp(state->disks[i].node, node->disks[d].node) == 0) {
          free(state->disks[i].fileName);
          state->disks[i].fileName = Util_SafeStrdup(node->disks[d].fileName);
          break;
        }
      }
    }
    err = SnapshotConfigInfoExpand(newInfo);
  }
  if (Snapshot_IsSuccess(err)) {
    free(newInfo->vmState);
    newInfo->vmState = NULL;
    newInfo->vmStateReadOnly = FALSE;
    if (node->type != SNAPSHOT_TYPE_POWEREDOFF) {
      newInfo->vmState = Util_SafeStrdup(checkpoint);
      newInfo->vmStateReadOnly = TRUE;
    }
    SnapshotConfigInfoCopyKeys(info, newInfo);
    err = SnapshotBranch(newInfo, FALSE);
  }
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotConfigInfoWrite(newInfo);
    if (!Snapshot_IsSuccess(err)) {
      // The children are named by no file that was written.
      for (int i = 0; i < newInfo->currentState->numDisks; i++) {
        const SnapshotDiskEntry *e = &newInfo->currentState->disks[i];
        Bool kept = FALSE;
        for (int d = 0; d < node->numDisks && !kept; d++) {
          kept = strcmp(e->fileName, node->disks[d].fileName) == 0;
        }
        if (!kept && e->mode == SNAPSHOT_DISKMODE_PERSISTENT) {
          Log(SNAPSHOT_LOG "SnapshotBranch: Unlinking '%s'.\n", e->fileName);
          DiskLib_Unlink(e->fileName, info->userKeys);
        }
      }
    }
  }
  // The new configuration has no snapshot dictionary of its own; its lock made
  // an empty one.
  std::string vmsd = newInfo != NULL && newInfo->vmsdPath != NULL ? newInfo->vmsdPath : "";
  SnapshotConfigInfoFree(newInfo);
  if (!vmsd.empty()) {
    File_UnlinkIfExists(vmsd.c_str());
  }
  return err;
}

SnapshotError SnapshotExtract(SnapshotConfigInfo *info, int uid, const char *newConfigPath,
                              const char *newNvramPath, int *type) {
  SnapshotConfigData data = {};
  data.nvramLength = SNAPSHOT_NO_LENGTH;
  SnapshotError err = SnapshotCheckWritable(newConfigPath);
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotCheckWritable(newNvramPath);
  }
  SnapshotNode *node = NULL;
  char *checkpoint = NULL;
  if (Snapshot_IsSuccess(err)) {
    node = SnapshotNode_FindByUID(info->root, uid);
    if (node == NULL || node == info->root || node->fileName == NULL ||
        !SnapshotFindFile(info, node->fileName, &checkpoint)) {
      err = Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
    }
  }
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotCheckpointConfig(NULL, checkpoint, &data, FALSE);
  }
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotWriteFileData(newNvramPath, data.nvramData, data.nvramLength);
  }
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotWriteFileData(newConfigPath, data.configData, data.configLength);
  }
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotExtractAdjust(info, node, checkpoint, newConfigPath);
  }
  if (Snapshot_IsSuccess(err) && type != NULL) {
    *type = node->type;
  }
  free(data.configData);
  free(data.nvramData);
  free(checkpoint);
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "SnapshotExtract failed %d\n", (int)err.code);
  }
  return err;
}

/*
 * What the abandoned state leaves.
 */

static Bool SnapshotInVmDir(const SnapshotConfigInfo *info, const char *fileName) {
  return SnapshotDirOf(fileName) == info->vmDir;
}

static void SnapshotDeleteDiskFile(const SnapshotConfigInfo *info, const char *fileName) {
  if (SnapshotInVmDir(info, fileName)) {
    Log("Deleting %s\n", fileName);
    DiskLib_Unlink(fileName, info->userKeys);
  }
}

void SnapshotDeleteUnusedDisks(SnapshotConfigInfo *info, SnapshotNode *node) {
  SnapshotDiskNode *tree = NULL;
  if (!Snapshot_IsSuccess(SnapshotDiskTree_BuildDefault(info, &tree))) {
    return;
  }
  for (int i = 0; i < node->numDisks; i++) {
    SnapshotDiskEntry *e = &node->disks[i];
    SnapshotDiskNode *disk = e->diskNode;
    if (disk == NULL || disk->firstChild != NULL) {
      continue;
    }
    if (disk->snapshot != node) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
    }
    e->diskNode = NULL;
    SnapshotDeleteDiskFile(info, disk->fileName);
    for (SnapshotDiskNode *up = disk->parent;
         up != NULL && up->fileName != NULL && up->snapshot == NULL && up->parent != NULL &&
         up->firstChild != NULL && up->firstChild->nextSibling == NULL;
         up = up->parent) {
      SnapshotDeleteDiskFile(info, up->fileName);
    }
  }
  SnapshotDiskTree_Free(tree);
}

void SnapshotDiscardCurrentState(SnapshotConfigInfo *info) {
  SnapshotDeleteUnusedDisks(info, info->currentState);
  if (info->vmState != NULL && !info->vmStateReadOnly) {
    File_Unlink(info->vmState);
    char *mem = SnapshotMemFileName(info->vmState);
    File_UnlinkIfExists(mem);
    free(mem);
  }
}

/*
 * The revert.
 */

// Puts the snapshot's NVRAM (or none) in place of the VM's, which is kept aside
// in saved until the revert is done.
static SnapshotError SnapshotRevertNvram(SnapshotConfigInfo *info, const std::string &tempNvram,
                                         const std::string &saved) {
  if (File_Exists(info->nvramPath) && !File_Move(info->nvramPath, saved.c_str())) {
    return Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
  }
  if (File_Exists(tempNvram.c_str()) && !File_Move(tempNvram.c_str(), info->nvramPath)) {
    if (File_Exists(saved.c_str())) {
      File_Move(saved.c_str(), info->nvramPath);
    }
    return Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
  }
  return SnapshotRevertOk();
}

SnapshotError Snapshot_RevertToSnapshot(const char *configPath, int uid, int *type) {
  if (configPath == NULL || uid == 0 || type == NULL) {
    SnapshotError err = Snapshot_MakeError(SNAPSHOT_INVAL, 0);
    Log(SNAPSHOT_LOG "RevertToSnapshot failed %d\n", (int)err.code);
    return err;
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_EXCLUSIVE, &info);
  if (!Snapshot_IsSuccess(err)) {
    return err;
  }
  std::string tempConfig = std::string(info->vmDir) + "/" + info->vmName + ".tmpRevert";
  std::string tempNvram = tempConfig + ".nvram";
  std::string savedNvram = tempConfig + ".oldNvram";
  err = SnapshotExtract(info, uid, tempConfig.c_str(), tempNvram.c_str(), type);
  Bool nvramMoved = FALSE;
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotRevertNvram(info, tempNvram, savedNvram);
    nvramMoved = Snapshot_IsSuccess(err);
  }
  if (Snapshot_IsSuccess(err) && !File_Move(tempConfig.c_str(), info->configPath)) {
    err = Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
  }
  if (!Snapshot_IsSuccess(err)) {
    if (nvramMoved) {
      // The VM keeps its own configuration: it gets its own NVRAM back.
      File_UnlinkIfExists(info->nvramPath);
      if (File_Exists(savedNvram.c_str())) {
        File_Move(savedNvram.c_str(), info->nvramPath);
      }
    }
    File_UnlinkIfExists(tempConfig.c_str());
    File_UnlinkIfExists(tempNvram.c_str());
    Log(SNAPSHOT_LOG "RevertToSnapshot failed %d\n", (int)err.code);
    SnapshotConfigInfoFree(info);
    return err;
  }
  File_UnlinkIfExists(savedNvram.c_str());
  SnapshotDiscardCurrentState(info);
  SnapshotConfigInfoFree(info);
  info = NULL;
  err = SnapshotConfigInfoReadAndExpand(configPath, FALSE, SNAPSHOT_LOCK_EXCLUSIVE, &info);
  if (!Snapshot_IsSuccess(err)) {
    return err;
  }
  SnapshotNode *node = SnapshotNode_FindByUID(info->root, uid);
  if (node != NULL) {
    info->current = node;
  }
  err = SnapshotConfigInfoWrite(info);
  SnapshotConfigInfoFree(info);
  return err;
}
