// The missing-file check: before a VM is opened or cloned, the first file it
// depends on that cannot be reached is named, so that the user can say where
// it went; the fix then points the VM there. Parent VMs come first, then the
// disks of every state, the checkpoints, and last the parent chains of the
// disks.
#include <cstdlib>
#include <cstring>

#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/user/log.h"

// Runs the check as a chain of stages that share one error value and one record: each later stage
// starts only while the result is still a success, and the first file name noted stays in the
// record. The caller gets that record only if the final result is about a file, and then owns it.
// The fix takes the same record back, matches its name against the stored parent VMs and writes
// the configuration anew.
struct SnapshotMissingContext {
  SnapshotConfigInfo *info;
  SnapshotMissingFile *record;
};

static SnapshotError SnapshotMissingOk(void) {
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// Keeps the first name only, so a later stage cannot overwrite it, and ignores NULL so that
// callers may pass a name that was never set. The name is copied; the caller still frees its own.
static void SnapshotNoteMissing(SnapshotMissingFile *record, int kind, const char *fileName) {
  if (record->fileName == NULL && fileName != NULL) {
    record->kind = kind;
    record->fileName = Util_SafeStrdup(fileName);
  }
}

// Called for each node the walk visits. A node without a checkpoint name has nothing to look for
// and passes.
static SnapshotError SnapshotCheckMissingFileCb(SnapshotNode *node, void *data) {
  SnapshotMissingContext *ctx = (SnapshotMissingContext *)data;
  if (node->fileName == NULL) {
    return SnapshotMissingOk();
  }
  char *found = NULL;
  Bool is = SnapshotFindFile(ctx->info, node->fileName, &found);
  // Only the yes or no of the search matters here; found starts as NULL, so freeing it is right on
  // both outcomes.
  free(found);
  if (!is) {
    SnapshotNoteMissing(ctx->record, SNAPSHOT_MISSING_CHECKPOINT, node->fileName);
    return Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
  }
  return SnapshotMissingOk();
}

// TRUE when the result names a file the user can be asked about.
static Bool SnapshotResultNamesFile(SnapshotError err) {
  switch (err.code) {
  case SNAPSHOT_NOTFOUND:
  case SNAPSHOT_NOPERM:
  case SNAPSHOT_DUPLICATEDISK:
    return TRUE;
  case SNAPSHOT_DISKLIB:
    // Other disk library errors are not about an absent or unreadable file, so they yield a result
    // without a record.
    return err.detail == DISKLIBERR_FILENOTFOUND || err.detail == DISKLIBERR_FILENOPERMISSION;
  default:
    return FALSE;
  }
}

// On return *missing is NULL unless a file is named; a record handed out is released with
// Snapshot_FreeMissingFile.
SnapshotError Snapshot_CheckMissingFiles(const char *configPath, Bool checkWritable,
                                         SnapshotMissingFile **missing) {
  if (configPath == NULL || missing == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  *missing = NULL;
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoRead(configPath, Snapshot_IsInVMProcess(),
                                             SNAPSHOT_LOCK_SHARED, &info);
  SnapshotMissingFile *record = (SnapshotMissingFile *)Util_SafeCalloc(1, sizeof *record);
  // After a failed read the loop starts at NULL, so info is not touched.
  for (const StringList *p = Snapshot_IsSuccess(err) ? info->cloneOf : NULL; p != NULL;
       p = p->next) {
    if (!File_Exists(p->string)) {
      SnapshotNoteMissing(record, SNAPSHOT_MISSING_PARENT_VM, p->string);
      err = Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
      break;
    }
  }
  if (Snapshot_IsSuccess(err)) {
    char *disk = NULL;
    err = SnapshotConfigInfoExpandDisks(info, FALSE, &disk);
    // If the expansion names no disk, disk is still NULL and the record stays empty.
    SnapshotNoteMissing(record, SNAPSHOT_MISSING_DISK, disk);
    free(disk);
  }
  if (Snapshot_IsSuccess(err)) {
    SnapshotMissingContext ctx = {info, record};
    err = SnapshotNode_Walk(info->root, SnapshotCheckMissingFileCb, &ctx);
  }
  SnapshotDiskNode *tree = NULL;
  if (Snapshot_IsSuccess(err)) {
    // The tree is built for its errors alone and freed below; the record goes along so that the
    // builder can name the disk that breaks a chain.
    SnapshotDiskTreeOptions options = {FALSE, FALSE, checkWritable, FALSE, record};
    err = SnapshotDiskTree_Build(info, &options, &tree);
  }
  // A record is handed out only when it names the file the result is about.
  if (SnapshotResultNamesFile(err) && record->fileName != NULL) {
    *missing = record;
  } else {
    Snapshot_FreeMissingFile(record);
  }
  SnapshotDiskTree_Free(tree);
  SnapshotConfigInfoFree(info);
  return err;
}

SnapshotError Snapshot_FixMissingFile(const char *configPath, const SnapshotMissingFile *missing,
                                      const char *newPath) {
  if (configPath == NULL || missing == NULL || newPath == NULL || missing->fileName == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  // Checked before the configuration is locked, so a bad path changes nothing.
  if (!File_IsFullPath(newPath) || !File_Exists(newPath)) {
    return Snapshot_MakeError(SNAPSHOT_NOTPATH, 0);
  }
  char *dir = NULL;
  File_GetPathName(newPath, &dir, NULL);
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoRead(configPath, Snapshot_IsInVMProcess(),
                                             SNAPSHOT_LOCK_EXCLUSIVE, &info);
  if (Snapshot_IsSuccess(err)) {
    if (missing->kind == SNAPSHOT_MISSING_PARENT_VM) {
      // Only a parent VM has its stored name replaced, in every entry that equals the recorded one
      // exactly. For disks and checkpoints the new folder in the search path has to do.
      for (StringList *p = info->cloneOf; p != NULL; p = p->next) {
        if (strcmp(p->string, missing->fileName) == 0) {
          free(p->string);
          p->string = Util_SafeStrdup(newPath);
        }
      }
    }
    // The new list is built from the old one, which can be freed only afterwards. An empty folder
    // name becomes the root folder.
    char *searchPath = SearchPath_Prepend(info->fileSearchPath, *dir != '\0' ? dir : "/");
    free(info->fileSearchPath);
    info->fileSearchPath = searchPath;
    err = SnapshotConfigInfoWrite(info);
  }
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "FixMissingFile failed %d\n", (int)err.code);
  }
  SnapshotConfigInfoFree(info);
  free(dir);
  return err;
}
