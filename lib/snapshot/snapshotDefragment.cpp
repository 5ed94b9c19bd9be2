// Defragmenting a VM's disk: the file on one device of the current state and
// its parents, each rewritten by the disk library when it is more fragmented
// than the caller's threshold. The disk library puts its temporary copy in the
// VM's working folder while this runs (where the disk's own file system lacks
// room); its setting is given back as it was, also after a failure.
#include <cstdlib>
#include <strings.h>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/user/log.h"

// Open flags of a file to defragment: locked, that link only, writable.
#define SNAPSHOT_DEFRAG_OPEN DISKLIB_OPEN_LOCK

// The device's file and its parents above the threshold, device first.
static SnapshotError SnapshotDefragmentList(SnapshotConfigInfo *info, SnapshotDiskNode *start,
                                            int threshold, std::vector<DiskHandle *> *kept) {
  for (SnapshotDiskNode *d = start; d != NULL && d->fileName != NULL; d = d->parent) {
    DiskHandle *disk = NULL;
    DiskLibError derr = DiskLib_Open(d->fileName, SNAPSHOT_DEFRAG_OPEN, info->userKeys, &disk);
    uint32 percent = 0;
    if (DISKLIB_SUCCEEDED(derr)) {
      derr = DiskLib_GetFragmentation(disk, &percent);
      if (DISKLIB_FAILED(derr)) {
        DiskLib_Close(disk);
      }
    }
    if (DISKLIB_FAILED(derr)) {
      return Snapshot_MakeError(SNAPSHOT_DISKLIB, derr);
    }
    if (threshold < 0 || percent > (uint32)threshold) {
      kept->push_back(disk);
    } else {
      DiskLib_Close(disk);
    }
  }
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

SnapshotError Snapshot_Defragment(const char *configPath, const char *deviceNode, int threshold,
                                  SnapshotProgressFunc progress, void *clientData) {
  if (configPath == NULL || deviceNode == NULL) {
    SnapshotError err = Snapshot_MakeError(SNAPSHOT_INVAL, 0);
    Log(SNAPSHOT_LOG "Defragment failed %d\n", (int)err.code);
    return err;
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotDiskNode *tree = NULL;
  std::vector<DiskHandle *> kept;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_SHARED, &info);
  if (Snapshot_IsSuccess(err)) {
    SnapshotDiskTreeOptions options = {FALSE, TRUE, TRUE, FALSE, NULL};
    err = SnapshotDiskTree_Build(info, &options, &tree);
  }
  if (Snapshot_IsSuccess(err)) {
    SnapshotDiskNode *start = NULL;
    for (int i = 0; i < info->currentState->numDisks && start == NULL; i++) {
      if (strcasecmp(info->currentState->disks[i].node, deviceNode) == 0) {
        start = info->currentState->disks[i].diskNode;
      }
    }
    err = start == NULL ? Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0)
                        : SnapshotDefragmentList(info, start, threshold, &kept);
  }
  if (Snapshot_IsSuccess(err) && !kept.empty()) {
    SnapshotProgress p = {progress, clientData, (int)kept.size(), 0};
    DiskLibSettings *settings = DiskLib_GetSettings();
    const char *saved = settings->tmpDirectory;
    char *workingDir = info->workingDir != NULL ? Util_SafeStrdup(info->workingDir) : NULL;
    settings->tmpDirectory = workingDir;
    for (size_t i = 0; i < kept.size() && Snapshot_IsSuccess(err); i++) {
      p.step = (int)i;
      DiskLibError derr = DiskLib_Defragment(
          kept[i], progress != NULL ? SnapshotProgressAdapter : NULL, progress != NULL ? &p : NULL);
      if (DISKLIB_FAILED(derr)) {
        Warning("Defragment error: %s.\n", DiskLib_Err2String(derr));
        err = Snapshot_MakeError(SNAPSHOT_DISKLIB, derr);
      }
    }
    settings->tmpDirectory = saved;
    free(workingDir);
  }
  for (DiskHandle *disk : kept) {
    DiskLib_Close(disk);
  }
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "Defragment failed %d\n", (int)err.code);
  }
  SnapshotDiskTree_Free(tree);
  SnapshotConfigInfoFree(info);
  return err;
}
