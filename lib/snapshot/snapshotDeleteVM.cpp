// Deleting a VM's files. Everything the VM's records name is deleted when it
// lies in the VM's folder or its working folder; a file named elsewhere (a log
// or auxiliary file given by full path, the parent's checkpoint a linked clone
// runs from, a disk shared with other VMs) is logged and kept. Before anything
// goes, every disk of the VM must be free of other holders: a VM whose disk is
// in use elsewhere is left whole.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/file/fileLock.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

// Success doubles as "carry on" in the walk callbacks below, because a walk ends at the first
// callback that returns anything else.
static SnapshotError SnapshotDeleteVMOk(void) {
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// The real path of a folder, or "" when it cannot be resolved.
static std::string SnapshotRealDir(const char *dir) {
  char real[PATH_MAX];
  // Resolving links and ".." lets two spellings of one folder compare equal. A folder that does
  // not exist yields "", which SnapshotIsBelow never accepts as a root.
  return dir != NULL && *dir != '\0' && realpath(dir, real) != NULL ? real : "";
}

// TRUE when the file's real folder is root or lies below it.
static Bool SnapshotIsBelow(const std::string &fileDir, const std::string &root) {
  // The character after the prefix must be a slash, or a sibling with a longer name would match:
  // with root "/a/vm", "/a/vm/logs" has '/' at index 5 and is below, while "/a/vm2" has '2' there
  // and is not. Root "/" already ends in its slash, so it skips that test. An empty root matches
  // nothing.
  return !root.empty() && (fileDir == root || (fileDir.compare(0, root.size(), root) == 0 &&
                                               (root == "/" || fileDir[root.size()] == '/')));
}

// TRUE when the file lies in the VM's folder or its working folder.
static Bool SnapshotIsVMFile(const SnapshotConfigInfo *info, const char *path) {
  char *dir = NULL;
  File_GetPathName(path, &dir, NULL);
  // Only the folder is resolved, not the file, so a symbolic link counts by where the link lies
  // and not by its target. An empty folder part is taken as the root folder.
  std::string fileDir = SnapshotRealDir(dir != NULL && *dir != '\0' ? dir : "/");
  free(dir);
  return SnapshotIsBelow(fileDir, SnapshotRealDir(info->vmDir)) ||
         SnapshotIsBelow(fileDir, SnapshotRealDir(info->workingDir));
}

// Deletes one file if it exists. A relative name is taken from the VM's folder, and NULL or a
// missing file is passed over without a message. With a NULL info the name is used as it stands
// and the folder check is skipped, so such a caller must pass a path it has settled itself.
// Failure is only logged.
static void SnapshotDeleteFile(const SnapshotConfigInfo *info, const char *name) {
  if (name == NULL) {
    return;
  }
  std::string path = info == NULL || File_IsFullPath(name) ? name
                                                           : std::string(info->vmDir) + "/" + name;
  if (!File_Exists(path.c_str())) {
    return;
  }
  if (info != NULL && !SnapshotIsVMFile(info, path.c_str())) {
    Log("SNAPSHOT: Not deleting file `%s' because it's outside %s.\n", path.c_str(), info->vmDir);
    return;
  }
  if (File_Unlink(path.c_str()) == 0) {
    Log("SNAPSHOT: Deleting file: `%s'\n", path.c_str());
  } else {
    Log("SNAPSHOT: Couldn't delete file `%s'.\n", path.c_str());
  }
}

// The memory file's name is derived from the checkpoint's. Each of the two goes through its own
// existence and folder checks, so one may be missing or kept without affecting the other.
static void SnapshotDeleteWithMemFile(const SnapshotConfigInfo *info, const char *checkpoint) {
  SnapshotDeleteFile(info, checkpoint);
  char *mem = SnapshotMemFileName(checkpoint);
  SnapshotDeleteFile(info, mem);
  free(mem);
}

// Probes a disk by taking its lock and giving it back at once. Nothing stays locked afterwards,
// which is why SnapshotDeleteDiskCb locks each disk again. The error for a held disk ends the walk
// and so the whole deletion.
static SnapshotError SnapshotCheckDiskLockCb(SnapshotDiskNode *node, void *) {
  if (node->fileName == NULL) {
    return SnapshotDeleteVMOk();
  }
  if (FileLock_Lock(node->fileName, FALSE) == 1) {
    FileLock_Unlock(node->fileName, FALSE);
    return SnapshotDeleteVMOk();
  }
  Warning("Disk `%s' is locked, aborting deletion.\n", node->fileName);
  return Snapshot_MakeError(SNAPSHOT_DISKLOCKED, 0);
}

static SnapshotError SnapshotDeleteDiskCb(SnapshotDiskNode *node, void *data) {
  SnapshotConfigInfo *info = (SnapshotConfigInfo *)data;
  // The tree's root node stands for no file and has a NULL name.
  if (node->fileName == NULL) {
    return SnapshotDeleteVMOk();
  }
  char *dir = NULL;
  File_GetPathName(node->fileName, &dir, NULL);
  Bool inside = dir != NULL && strcmp(dir, info->vmDir) == 0;
  free(dir);
  if (!inside) {
    Warning("Not deleting disk %s because it's outside %s.\n", node->fileName, info->vmDir);
  } else if (FileLock_Lock(node->fileName, FALSE) == 1) {
    if (DISKLIB_FAILED(DiskLib_Unlink(node->fileName, info->userKeys))) {
      Warning("Couldn't delete disk `%s'.\n", node->fileName);
    }
    FileLock_Unlock(node->fileName, FALSE);
  } else {
    Warning("Disk `%s' is locked, aborting deletion.\n", node->fileName);
  }
  // Success is returned even for a disk that was kept, so the walk goes on to the remaining disks.
  return SnapshotDeleteVMOk();
}

static SnapshotError SnapshotDeleteStateFilesCb(SnapshotNode *node, void *data) {
  SnapshotConfigInfo *info = (SnapshotConfigInfo *)data;
  char *checkpoint = NULL;
  // The recorded name is first turned into a path by a lookup; a checkpoint that is not found is
  // skipped.
  if (node->fileName != NULL && SnapshotFindFile(info, node->fileName, &checkpoint)) {
    SnapshotDeleteWithMemFile(info, checkpoint);
  }
  free(checkpoint);
  return SnapshotDeleteVMOk();
}

// The meaning of the result is turned round here: an error says the clone was found and removed,
// success says keep looking.
static SnapshotError SnapshotRemoveCloneCb(SnapshotNode *node, void *data) {
  const char *clonePath = (const char *)data;
  if (StringList_Remove(&node->clones, clonePath)) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0); // found: the walk stops
  }
  return SnapshotDeleteVMOk();
}

// Takes the clone out of its parent's snapshot records. Every failure ends in a warning at most,
// so a parent that is gone or busy does not stop the clone's deletion. A template parent is left
// unchanged.
static void SnapshotUnregisterClone(const char *parentPath, const char *clonePath) {
  SnapshotConfigInfo *parent = NULL;
  SnapshotError err = SnapshotConfigInfoRead(parentPath, Snapshot_IsInVMProcess(),
                                             SNAPSHOT_LOCK_SHARED, &parent);
  if (Snapshot_IsSuccess(err) && parent->templateVM) {
    SnapshotConfigInfoFree(parent);
    return;
  }
  // What was read under the shared lock served the template check only. The parent is read again
  // under the exclusive lock, so the records changed and written below are those current at that
  // time.
  SnapshotConfigInfoFree(parent);
  parent = NULL;
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotConfigInfoRead(parentPath, Snapshot_IsInVMProcess(), SNAPSHOT_LOCK_EXCLUSIVE,
                                 &parent);
  }
  if (!Snapshot_IsSuccess(err)) {
    Warning("Couldn't open the parent virtual machine when deleting %s.  Error ignored, but the "
            "linked clone will still be listed in the snapshot.\n",
            parentPath);
    return;
  }
  err = SnapshotNode_Walk(parent->root, SnapshotRemoveCloneCb, const_cast<char *>(clonePath));
  // A failed walk means the entry was removed, so only then are there changes to write.
  if (!Snapshot_IsSuccess(err)) {
    SnapshotConfigInfoWrite(parent);
  } else {
    Warning("We couldn't find a refence to '%s' in the snapshots of '%s'.\n", clonePath,
            parentPath);
  }
  SnapshotConfigInfoFree(parent);
}

static void SnapshotDeleteScripts(const SnapshotConfigInfo *info) {
  std::string dir = std::string(info->vmDir) + "/scripts";
  char **names = NULL;
  // A count of zero or less skips the loop, and names then stays NULL unless the listing set it.
  int n = File_ListDirectory(dir.c_str(), &names);
  for (int i = 0; i < n; i++) {
    // Only the last extension counts, in either case: "stop.VMAC" goes, "start.xml.bak" stays. A
    // file that stays keeps the folder from being removed below.
    const char *dot = strrchr(names[i], '.');
    if (dot != NULL && (strcasecmp(dot, ".xml") == 0 || strcasecmp(dot, ".vmac") == 0)) {
      File_Unlink((dir + "/" + names[i]).c_str());
    }
    free(names[i]);
  }
  free(names);
  if (!File_DeleteEmptyDirectory(dir.c_str())) {
    Warning("Couldn't remove directory `%s'.\n", dir.c_str());
  }
}

// Steps that delete nothing: the info, its disk tree, and no disk held elsewhere.
static SnapshotError SnapshotDeleteVMPrepare(const char *fullPath, SnapshotConfigInfo **info,
                                             SnapshotDiskNode **tree) {
  // The caller must pass both pointers set to NULL and free both whatever the result, since a
  // later step can fail after info has been filled. Each step runs only if those before it
  // succeeded, so the first error is the one returned.
  SnapshotError err = SnapshotConfigInfoRead(fullPath, Snapshot_IsInVMProcess(),
                                             SNAPSHOT_LOCK_EXCLUSIVE, info);
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotConfigInfoExpandFiles(*info);
  }
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotConfigInfoExpandDisks(*info, TRUE, NULL);
  }
  if (Snapshot_IsSuccess(err) && (*info)->templateVM) {
    err = Snapshot_MakeError(SNAPSHOT_TEMPLATE, 0);
  }
  if (Snapshot_IsSuccess(err)) {
    SnapshotDiskTreeOptions options = {FALSE, TRUE, TRUE, TRUE, NULL};
    err = SnapshotDiskTree_Build(*info, &options, tree);
  }
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotDiskTree_Walk(*tree, SnapshotCheckDiskLockCb, NULL);
  }
  return err;
}

// Needs the info and the tree intact throughout. It returns nothing: files that are kept or cannot
// be deleted show up only in the log.
static void SnapshotDeleteVMFiles(SnapshotConfigInfo *info, SnapshotDiskNode *tree) {
  SnapshotNode_Walk(info->root, SnapshotDeleteStateFilesCb, info);
  if (info->vmState != NULL) {
    SnapshotDeleteWithMemFile(info, info->vmState);
  }
  SnapshotDiskTree_Walk(tree, SnapshotDeleteDiskCb, info);
  static const char *const profiles[] = {
      "gmon.kstats",    "gmon.kstats32", "gmon.kstats64",    "gmon.monitor",     "gmon.monitor32",
      "gmon.monitor64", "gmon.perf",     "gmon.perf_kstats", "gmon.monitor32.0",
  };
  for (const char *name : profiles) {
    SnapshotDeleteFile(info, name);
  }
  // "qorvex.log" is the name used when the configuration sets none.
  char *log = SnapshotConfigGetString(&info->config, "qorvex.log", "log.filename");
  SnapshotDeleteFile(info, log);
  free(log);
  // The numbered logs, "qorvex-0.log" to "qorvex-9.log", are looked for under these names even
  // when log.filename names another log.
  for (int i = 0; i <= 9; i++) {
    std::string old = "qorvex-" + std::to_string(i) + ".log";
    SnapshotDeleteFile(info, old.c_str());
  }
  for (const char *key : {"quillonFile", "extendedConfigFile"}) {
    // These keys have no default name, and SnapshotDeleteFile ignores NULL.
    char *name = SnapshotConfigGetString(&info->config, NULL, "%s", key);
    SnapshotDeleteFile(info, name);
    free(name);
  }
  SnapshotDeleteScripts(info);
  SnapshotDeleteFile(info, info->nvramPath);
}

// *parentConfigPath must be NULL on entry. For a linked clone it receives a copy of the parent's
// path, which the caller frees; otherwise it stays NULL. Once the preparation has passed, the
// result is success even if single files could not be deleted.
SnapshotError Snapshot_DeleteVM(const char *configPath, char **parentConfigPath) {
  if (configPath == NULL || parentConfigPath == NULL || *parentConfigPath != NULL) {
    SnapshotError err = Snapshot_MakeError(SNAPSHOT_INVAL, 0);
    Log(SNAPSHOT_LOG "DeleteVM failed %d\n", (int)err.code);
    return err;
  }
  char *fullPath = File_FullPath(configPath);
  if (fullPath == NULL) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  // 1 means the lock was obtained, 0 that another holder has it, and any other value that locking
  // failed. Only after 1 may the lock be released.
  int locked = FileLock_Lock(fullPath, FALSE);
  SnapshotError err = locked == 1   ? SnapshotDeleteVMOk()
                      : locked == 0 ? Snapshot_MakeError(SNAPSHOT_LOCKED, 0)
                                    : Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
  SnapshotConfigInfo *info = NULL;
  SnapshotDiskNode *tree = NULL;
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotDeleteVMPrepare(fullPath, &info, &tree);
  }
  if (!Snapshot_IsSuccess(err)) {
    if (locked == 1) {
      FileLock_Unlock(fullPath, FALSE);
    }
    SnapshotDiskTree_Free(tree);
    SnapshotConfigInfoFree(info);
    free(fullPath);
    Log(SNAPSHOT_LOG "DeleteVM failed %d\n", (int)err.code);
    // The log keeps the original code; only the caller sees a VM that was not found as an
    // inconsistent one.
    return err.code == SNAPSHOT_NOTFOUND ? Snapshot_MakeError(SNAPSHOT_INCONSISTENT, 0) : err;
  }
  // The parent is touched only after every check has passed, so a refused deletion leaves the
  // clone registered. The parent's path is handed back even if its records could not be updated.
  if (info->cloneOf != NULL) {
    SnapshotUnregisterClone(info->cloneOf->string, fullPath);
    *parentConfigPath = Util_SafeStrdup(info->cloneOf->string);
  }
  SnapshotDeleteVMFiles(info, tree);
  // Both paths are copied because the info that owns them is freed before they are used.
  std::string vmDir = info->vmDir;
  std::string vmsdPath = info->vmsdPath;
  SnapshotDiskTree_Free(tree);
  SnapshotConfigInfoFree(info);
  FileLock_Unlock(fullPath, FALSE);
  // The info is gone, so these two go by full path without the folder check. The configuration
  // file is the last file deleted, after everything it names.
  SnapshotDeleteFile(NULL, vmsdPath.c_str());
  SnapshotDeleteFile(NULL, fullPath);
  free(fullPath);
  if (!File_DeleteEmptyDirectory(vmDir.c_str())) {
    Warning("Couldn't remove directory `%s'.\n", vmDir.c_str());
  }
  return SnapshotDeleteVMOk();
}
