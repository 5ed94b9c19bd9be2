// Small operations on a VM's snapshot records: the files of a snapshot, of the
// configuration, of the logs and of the suspend state; the disks of a snapshot
// or of the current state; where a disk file stands in the VM; renaming a
// snapshot and storing the MRU list.
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

// Answers questions about a VM and makes two small changes to it, all by one pattern: refuse bad
// arguments without logging, load the configuration info, work on it, free it, and log any failure
// on the way out. Results are copied out, since nothing in the info outlives the call. File
// queries take a shared lock, disk queries none, and the two changes an exclusive one, held for
// reading the records and writing them back. Lists come out in reverse, because each added string
// goes to the head.
static SnapshotError SnapshotOk(void) {
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// Returns err unchanged, so that a caller can log and return in one statement. op is the
// function's name without its prefix.
static SnapshotError SnapshotFail(const char *op, SnapshotError err) {
  Log(SNAPSHOT_LOG "%s failed %d\n", op, (int)err.code);
  return err;
}

// Lists the checkpoint, its memory file if there is one, and the snapshot's disks. The list is
// built aside, so *list and *count are left alone on failure, and what *list held before is
// overwritten, not freed.
SnapshotError Snapshot_GetFiles(const char *configPath, int uid, StringList **list, int *count) {
  if (configPath == NULL || uid == 0 || list == NULL || count == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_SHARED, &info);
  StringList *files = NULL;
  int n = 0;
  if (Snapshot_IsSuccess(err)) {
    SnapshotNode *node = SnapshotNode_FindByUID(info->root, uid);
    char *checkpoint = NULL;
    // Three cases give the same error: no such uid, a snapshot without a checkpoint name, and a
    // checkpoint file that cannot be found. The order matters, as each test relies on the one
    // before it.
    if (node == NULL || node->fileName == NULL ||
        !SnapshotFindFile(info, node->fileName, &checkpoint)) {
      err = Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
    } else {
      StringList_Add(&files, checkpoint);
      n = 1;
      // The memory file's name derives from the path where the checkpoint was found, not from the
      // stored name: s3.vmsn gives s3.vmem beside it. Its absence is no error here.
      char *mem = SnapshotMemFileName(checkpoint);
      if (File_Exists(mem)) {
        StringList_Add(&files, mem);
        n++;
      }
      free(mem);
      // Disks are listed as recorded, without a look at whether the files exist. Two disks, a
      // checkpoint and a memory file make a count of 4.
      for (int i = 0; i < node->numDisks; i++) {
        StringList_Add(&files, node->disks[i].fileName);
        n++;
      }
    }
    // The list has its own copy; on the failure path checkpoint may still be NULL.
    free(checkpoint);
  }
  SnapshotConfigInfoFree(info);
  if (!Snapshot_IsSuccess(err)) {
    StringList_Free(files);
    return SnapshotFail("GetFiles", err);
  }
  *list = files;
  *count = n;
  return err;
}

// Adds to the list the caller passes in, so *list must be NULL or a valid list on entry. *count
// covers only what this call added. A file that does not exist is left out without an error.
SnapshotError Snapshot_GetConfigFiles(const char *configPath, StringList **list, int *count) {
  if (configPath == NULL || list == NULL || count == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  *count = 0;
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_SHARED, &info);
  if (Snapshot_IsSuccess(err)) {
    if (File_Exists(info->nvramPath)) {
      StringList_Add(list, info->nvramPath);
      (*count)++;
    }
    if (File_Exists(info->vmsdPath)) {
      StringList_Add(list, info->vmsdPath);
      (*count)++;
    }
  }
  SnapshotConfigInfoFree(info);
  return Snapshot_IsSuccess(err) ? err : SnapshotFail("GetConfigFiles", err);
}

// Adds the current log and its numbered old copies to the caller's list, which must be NULL or
// valid on entry; *count starts from zero all the same.
SnapshotError Snapshot_GetLogFiles(const char *configPath, StringList **list, int *count) {
  if (configPath == NULL || list == NULL || count == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  *count = 0;
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_SHARED, &info);
  if (Snapshot_IsSuccess(err)) {
    // The defaults apply when the configuration has no such entry: qorvex.log and three old
    // copies.
    char *name = SnapshotConfigGetString(&info->config, "qorvex.log", "log.filename");
    int keep = SnapshotConfigGetInt(&info->config, 3, "log.keepold");
    // A relative log name is taken from the VM's folder, not from the working directory.
    std::string path = File_IsFullPath(name) ? std::string(name)
                                             : std::string(info->vmDir) + "/" + name;
    free(name);
    if (File_Exists(path.c_str())) {
      StringList_Add(list, path.c_str());
      (*count)++;
    }
    // The old copies split the name at its last '.' (in the base name only).
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    std::string base = path, ext;
    // /vm/qorvex.log splits into /vm/qorvex and log. In /vms/a.b/runlog the last dot belongs to a
    // folder, so the whole path stays the base and the extension is empty.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      base = path.substr(0, dot);
      ext = path.substr(dot + 1);
    }
    // With keep at 3 the names tried are qorvex-0.log to qorvex-2.log. A gap does not end the
    // search, and a keep of zero or less tries none. The dot is added even before an empty
    // extension, as in "runlog-0.".
    for (int i = 0; i < keep; i++) {
      std::string old = base + "-" + std::to_string(i) + "." + ext;
      if (File_Exists(old.c_str())) {
        StringList_Add(list, old.c_str());
        (*count)++;
      }
    }
  }
  SnapshotConfigInfoFree(info);
  return Snapshot_IsSuccess(err) ? err : SnapshotFail("GetLogFiles", err);
}

// Unlike the configuration and log queries, this one resets *list, without freeing what it held. A
// VM that is not suspended, or whose state file is gone, gives success with an empty list.
SnapshotError Snapshot_GetSuspendFiles(const char *configPath, StringList **list, int *count) {
  if (configPath == NULL || list == NULL || count == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_SHARED, &info);
  *list = NULL;
  *count = 0;
  if (Snapshot_IsSuccess(err) && info->vmState != NULL && File_Exists(info->vmState)) {
    char *mem = SnapshotMemFileName(info->vmState);
    // A state file without its memory file is an error, and then neither is listed: the caller
    // gets both files or none.
    if (!File_Exists(mem)) {
      err = Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
    } else {
      StringList_Add(list, info->vmState);
      StringList_Add(list, mem);
      *count = 2;
    }
    free(mem);
  }
  SnapshotConfigInfoFree(info);
  return Snapshot_IsSuccess(err) ? err : SnapshotFail("GetSuspendFiles", err);
}

// Fills two parallel lists: the entry at a given place in nodes is the device of the disk at the
// same place in files. Both must be NULL or valid lists on entry. An unknown uid is reported as an
// invalid argument here, not as not found.
SnapshotError Snapshot_GetDisks(const char *configPath, int uid, StringList **nodes,
                                StringList **files) {
  if (configPath == NULL || nodes == NULL || files == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_NONE, &info);
  if (Snapshot_IsSuccess(err)) {
    SnapshotNode *node = SnapshotNode_FindByUID(info->root, uid);
    if (node == NULL) {
      err = Snapshot_MakeError(SNAPSHOT_INVAL, 0);
    } else {
      for (int i = 0; i < node->numDisks; i++) {
        StringList_Add(nodes, node->disks[i].node);
        StringList_Add(files, node->disks[i].fileName);
      }
    }
  }
  SnapshotConfigInfoFree(info);
  if (!Snapshot_IsSuccess(err)) {
    // Frees the lists whole, including entries the caller had in them before the call, and clears
    // the pointers so that they are not freed twice.
    StringList_Free(*nodes);
    StringList_Free(*files);
    *nodes = NULL;
    *files = NULL;
    return SnapshotFail("GetDisks", err);
  }
  return err;
}

// Returns the disks in their stored order. The caller frees each name and then the array; on
// failure neither output is written.
SnapshotError Snapshot_GetCurrentDisks(const char *configPath, char ***names, int *count) {
  if (configPath == NULL || names == NULL || count == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_NONE, &info);
  if (Snapshot_IsSuccess(err)) {
    int n = info->currentState->numDisks;
    // At least one slot is allocated, because calloc may return NULL for a size of zero; a VM
    // without disks thus still gets an array to free.
    char **array = (char **)Util_SafeCalloc((size_t)(n > 0 ? n : 1), sizeof(char *));
    for (int i = 0; i < n; i++) {
      array[i] = Util_SafeStrdup(info->currentState->disks[i].fileName);
    }
    *names = array;
    *count = n;
  }
  SnapshotConfigInfoFree(info);
  return Snapshot_IsSuccess(err) ? err : SnapshotFail("GetCurrentDisks", err);
}

// State carried through the walk: the file looked for, the last node that uses it (NULL if none
// does) and the number of nodes seen.
struct SnapshotFindDiskData {
  const char *diskFile;
  const SnapshotNode *found;
  int visits;
};

// Does not stop at a match: a later node replaces an earlier one, and visits has to count them
// all. Files are compared as files, not as strings.
static SnapshotError SnapshotFindDiskFn(SnapshotNode *node, void *data) {
  SnapshotFindDiskData *f = (SnapshotFindDiskData *)data;
  f->visits++;
  for (int i = 0; i < node->numDisks; i++) {
    if (File_IsSameFile(node->disks[i].fileName, f->diskFile)) {
      f->found = node;
    }
  }
  return SnapshotOk();
}

// The outputs are written only on success. *count is the number of snapshots plus one for the
// current state.
SnapshotError Snapshot_FindDisk(const char *configPath, const char *diskFile, Bool *inVM,
                                Bool *isCurrent, int *count) {
  if (configPath == NULL || diskFile == NULL || inVM == NULL || isCurrent == NULL ||
      count == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_NONE, &info);
  if (Snapshot_IsSuccess(err)) {
    SnapshotFindDiskData f = {diskFile, NULL, 0};
    // The callback never fails, so the walk's result is not needed.
    SnapshotNode_Walk(info->root, SnapshotFindDiskFn, &f);
    // Visited last so that the current state wins when a snapshot uses the same disk. With two
    // snapshots the visits are the root, both snapshots and this one, 4 in all, which makes a
    // count of 3.
    SnapshotFindDiskFn(info->currentState, &f);
    *inVM = f.found != NULL;
    *isCurrent = f.found == info->currentState;
    *count = f.visits - 1; // the root is no state
  }
  SnapshotConfigInfoFree(info);
  return Snapshot_IsSuccess(err) ? err : SnapshotFail("FindDisk", err);
}

// Replaces both texts together; a caller that wants to change one must pass the other again.
SnapshotError Snapshot_SetInfo(const char *configPath, int uid, const char *displayName,
                               const char *description) {
  if (configPath == NULL || uid == 0) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_EXCLUSIVE, &info);
  if (Snapshot_IsSuccess(err)) {
    SnapshotNode *node = SnapshotNode_FindByUID(info->root, uid);
    if (node == NULL) {
      err = Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
    } else {
      // The node owns its texts, so it gets copies and the caller keeps its own.
      char *name = Util_SafeStrdup(displayName);
      char *text = Util_SafeStrdup(description);
      free(node->displayName);
      free(node->description);
      node->displayName = name;
      node->description = text;
      err = SnapshotConfigInfoWrite(info);
    }
  }
  SnapshotConfigInfoFree(info);
  return Snapshot_IsSuccess(err) ? err : SnapshotFail("SetInfo", err);
}

// Replaces the stored list; a count of 0 empties it. The caller's array is modified as well.
SnapshotError Snapshot_SetMRU(const char *configPath, int count, int *uids) {
  if (configPath == NULL || count < 0 || (count > 0 && uids == NULL)) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_EXCLUSIVE, &info);
  if (Snapshot_IsSuccess(err)) {
    free(info->mru);
    // With a count of 0 nothing is assigned below, and the freed pointer must not stay behind for
    // the write and the final free.
    info->mru = NULL;
    info->mruCount = count;
    if (count > 0) {
      // Works in place and has to run before the copy. Uids without a snapshot drop out and the
      // rest of the array becomes 0, while mruCount keeps the full length: 7, 3, 9, 0 is stored as
      // 7, 3, 0, 0 when 9 is unknown.
      SnapshotCompactMRU(info->root, uids, count);
      info->mru = (int *)Util_SafeMalloc((size_t)count * sizeof(int));
      memcpy(info->mru, uids, (size_t)count * sizeof(int));
    }
    err = SnapshotConfigInfoWrite(info);
  }
  SnapshotConfigInfoFree(info);
  return Snapshot_IsSuccess(err) ? err : SnapshotFail("SetMRU", err);
}
