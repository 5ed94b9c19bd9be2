// Cloning a VM: a new VM beside newConfigPath from a snapshot or the current
// state. A full clone copies every disk chain into one new disk each and
// stands alone; a linked clone gets new children of the snapshot's disks in its
// own folder, names the source as its parent ("cloneOf") and is recorded in
// the snapshot's clone list, so the source keeps those files while the clone
// lives. The clone is recorded by its full path, the one it is found by again
// when it is deleted.
//
// A clone never overwrites a file, and a failed clone deletes what it made:
// its configuration, NVRAM and dictionary files and its disks. The copy of an
// encrypted disk is encrypted under the keys of the source's chain.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "lib/dict/dictionary.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

// Open flags of a chain measured for its copy: whole, read-only, locked, buffered.
#define SNAPSHOT_CLONE_MEASURE_OPEN                                                                \
  (DISKLIB_OPEN_PARENTS | DISKLIB_OPEN_READONLY | DISKLIB_OPEN_LOCK | DISKLIB_OPEN_BUFFERED)
// Open flags of a chain to copy: whole, read-only, locked.
#define SNAPSHOT_CLONE_COPY_OPEN (DISKLIB_OPEN_PARENTS | DISKLIB_OPEN_READONLY | DISKLIB_OPEN_LOCK)
// The unit of the room a failed space check reports: 64 KB.
#define SNAPSHOT_SPACE_UNIT 65536

// Replaces File_GetFreeSpace in SnapshotCheckCloneSpace when set; NULL means the real file system
// is asked. It is one variable for the whole process, with no lock around it.
static SnapshotFreeSpaceFn snapshotFreeSpace = NULL;

void SnapshotSetFreeSpaceFn(SnapshotFreeSpaceFn fn) {
  snapshotFreeSpace = fn;
}

static SnapshotError SnapshotCloneOk(void) {
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// Makes a search path usable from another folder. Each element between semicolons is kept if it is
// a full path, becomes dir if it is ".", and is otherwise put below dir; empty elements are
// dropped. With dir "/vm", ".;disks;;/iso" becomes "/vm;/vm/disks;/iso". A NULL path gives an
// empty string. The caller frees the result.
char *SnapshotAbsoluteSearchPath(const char *searchPath, const char *dir) {
  std::string out;
  std::string path = searchPath != NULL ? searchPath : "";
  size_t start = 0;
  // After the last element start is size + 1, which ends the loop. An empty path gets one pass,
  // whose empty element is skipped.
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    std::string element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty()) {
      continue;
    }
    if (!File_IsFullPath(element.c_str())) {
      element = strcasecmp(element.c_str(), ".") == 0 ? dir : std::string(dir) + "/" + element;
    }
    out += (out.empty() ? "" : ";") + element;
  }
  return Util_SafeStrdup(out.c_str());
}

static void SnapshotLogDiskFailure(const char *what, const char *fileName, DiskLibError derr) {
  Log("SNAPSHOT: Failed to %s '%s': %s (%d).\n", what, fileName, DiskLib_Err2String(derr),
      (int)derr);
}

// Opens the whole chain to ask how much room a copy would take. The DiskLib error is carried
// inside the returned error, and *bytes counts just on success.
SnapshotError SnapshotGetSpaceNeededForDisk(const SnapshotConfigInfo *info,
                                            const SnapshotDiskEntry *entry, uint64 *bytes) {
  DiskHandle *disk = NULL;
  DiskLibError derr = DiskLib_Open(entry->fileName, SNAPSHOT_CLONE_MEASURE_OPEN, info->userKeys,
                                   &disk);
  if (DISKLIB_FAILED(derr)) {
    SnapshotLogDiskFailure("open disk", entry->fileName, derr);
  } else {
    derr = DiskLib_GetCloneSpaceNeeded(disk, bytes);
    if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: Failed to get clonedSize for '%s': %s (%d).", entry->fileName,
          DiskLib_Err2String(derr), (int)derr);
    }
    DiskLib_Close(disk);
  }
  if (DISKLIB_FAILED(derr)) {
    Log(SNAPSHOT_LOG "SnapshotGetSpaceNeededForDisk failed: %s.\n", DiskLib_Err2String(derr));
    return Snapshot_MakeError(SNAPSHOT_DISKLIB, derr);
  }
  return SnapshotCloneOk();
}

// Copies one chain into a single new disk. On success entry->fileName names the copy; on failure
// it still names the source disk and a partly written copy has been removed. SnapshotCloneDisks
// depends on this difference when it undoes its work.
SnapshotError SnapshotCloneDisk(SnapshotConfigInfo *info, SnapshotDiskEntry *entry,
                                SnapshotProgress *progress) {
  DiskHandle *disk = NULL;
  DiskLibError derr = DiskLib_Open(entry->fileName, SNAPSHOT_CLONE_COPY_OPEN, info->userKeys,
                                   &disk);
  if (DISKLIB_FAILED(derr)) {
    SnapshotLogDiskFailure("open disk", entry->fileName, derr);
    Log(SNAPSHOT_LOG "SnapshotCloneDisk failed: %s.\n", DiskLib_Err2String(derr));
    return Snapshot_MakeError(SNAPSHOT_DISKLIB, derr);
  }
  SnapshotError err = SnapshotCloneOk();
  char *path = SnapshotNewDiskName(info, entry, disk, TRUE);
  DiskLibCreateParam params;
  if (path == NULL) {
    err = Snapshot_MakeError(SNAPSHOT_NAMETOOLONG, 0);
  } else {
    derr = SnapshotCloneCreateParams(disk, path, &params);
    if (DISKLIB_FAILED(derr)) {
      SnapshotLogDiskFailure("get createParam for", path, derr);
      err = Snapshot_MakeError(SNAPSHOT_DISKLIB, derr);
    }
  }
  // params is filled in just when a path was found and the create parameters were read, so nothing
  // may use it outside this check.
  if (Snapshot_IsSuccess(err)) {
    // An encrypted chain is copied under its own keys, never into the clear.
    DiskLibCryptoParams crypto = {};
    // A NULL cipher means that the chain is not encrypted. params points at the local crypto, so
    // DiskLib_Clone has to run before this block ends.
    crypto.cipher = DiskLib_GetCipher(disk);
    if (crypto.cipher != NULL) {
      crypto.encrypt = TRUE;
      crypto.userKeys = info->userKeys;
      params.cryptoParams = &crypto;
    }
    derr = DiskLib_Clone(disk, &params, progress != NULL ? SnapshotProgressAdapter : NULL,
                         progress);
    if (DISKLIB_FAILED(derr)) {
      DiskLib_Unlink(path, info->userKeys);
      err = Snapshot_MakeError(SNAPSHOT_DISKLIB, derr);
    } else {
      // Ownership of path passes to the entry. Setting it to NULL keeps the common free below from
      // releasing the name that the entry now holds.
      free(entry->fileName);
      entry->fileName = path;
      path = NULL;
    }
  }
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "SnapshotCloneDisk failed: %s.\n", Snapshot_Err2String(err));
  }
  free(path);
  DiskLib_Close(disk);
  return err;
}

// Copies the disks of the current state one after another, as one progress step each, and leaves
// either all the copies or none of them.
SnapshotError SnapshotCloneDisks(SnapshotConfigInfo *info, SnapshotProgress *progress) {
  SnapshotNode *state = info->currentState;
  if (progress != NULL) {
    progress->numSteps = state->numDisks;
  }
  SnapshotError err = SnapshotCloneOk();
  int i = 0;
  for (; i < state->numDisks; i++) {
    if (progress != NULL) {
      progress->step = i;
    }
    err = SnapshotCloneDisk(info, &state->disks[i], progress);
    if (!Snapshot_IsSuccess(err)) {
      break;
    }
  }
  if (!Snapshot_IsSuccess(err)) {
    // Starts at i - 1 because entry i still names the source's disk, which must not be deleted;
    // its own partial copy is already gone. If the third of three disks fails, i is 2 and the
    // copies at 1 and 0 are removed.
    for (int k = i - 1; k >= 0; k--) {
      DiskLib_Unlink(state->disks[k].fileName, info->userKeys);
    }
    Log(SNAPSHOT_LOG "SnapshotCloneDisks failed %d\n", (int)err.code);
  }
  return err;
}

// Full clones: the room every disk chain of the source state takes, against
// what the new folder's file system has free.
static SnapshotError SnapshotCheckCloneSpace(SnapshotConfigInfo *info, SnapshotNode *source,
                                             const char *newConfigPath) {
  uint64 needed = 0;
  for (int i = 0; i < source->numDisks; i++) {
    uint64 bytes = 0;
    SnapshotError err = SnapshotGetSpaceNeededForDisk(info, &source->disks[i], &bytes);
    if (!Snapshot_IsSuccess(err)) {
      return err;
    }
    needed += bytes;
  }
  // Asked for the path of the new configuration, since the copies go beside it and not beside the
  // source.
  int64 freeBytes = snapshotFreeSpace != NULL ? snapshotFreeSpace(newConfigPath)
                                              : File_GetFreeSpace(newConfigPath);
  // A negative answer means the free space could not be found. It has to be caught before the cast
  // below, which would turn it into a huge amount of room.
  if (freeBytes < 0) {
    return Snapshot_MakeError(SNAPSHOT_NOTPATH, 0);
  }
  if ((uint64)freeBytes < needed) {
    // Rounds up to whole units, as the error's detail field is 32 bits wide and could not hold a
    // large byte count. 100000 needed bytes give (100000 + 65535) / 65536 = 2 units.
    uint64 units = (needed + SNAPSHOT_SPACE_UNIT - 1) / SNAPSHOT_SPACE_UNIT;
    return Snapshot_MakeError(SNAPSHOT_DISKLIB,
                              DiskLib_MakeError(DISKLIBERR_NOSPACE, (uint32)units));
  }
  return SnapshotCloneOk();
}

// The files of the new VM and which of them this clone made.
struct SnapshotCloneFiles {
  std::string config, nvram, vmsd;
  // Each flag is set before its file is written, so a file left half written by a failure is
  // deleted too. A flag must not be set for a file that was there before the clone.
  Bool madeConfig, madeNvram, madeVmsd;
  // Filled after the disks were made successfully; SnapshotClone deletes these if a later step
  // fails.
  std::vector<std::string> disks;
};

// Puts the configuration and NVRAM of the source in place under the new names. A snapshot's come
// out of its checkpoint, while uid 0 copies the live files. The buffers in data stay with the
// caller, which frees them on success and failure alike.
static SnapshotError SnapshotCloneSourceFiles(SnapshotConfigInfo *info, int uid,
                                              SnapshotCloneFiles *files, SnapshotConfigData *data) {
  if (uid != 0) {
    SnapshotNode *node = SnapshotNode_FindByUID(info->root, uid);
    char *checkpoint = NULL;
    // The root of the tree is not a snapshot and is refused like an unknown uid.
    if (node == NULL || node == info->root || node->fileName == NULL ||
        !SnapshotFindFile(info, node->fileName, &checkpoint)) {
      return Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
    }
    SnapshotError err = SnapshotCheckpointConfig(NULL, checkpoint, data, FALSE);
    free(checkpoint);
    // A snapshot taken without NVRAM is no error; the clone then simply gets no NVRAM file.
    if (Snapshot_IsSuccess(err) && data->nvramData != NULL) {
      files->madeNvram = TRUE;
      err = SnapshotWriteFileData(files->nvram.c_str(), data->nvramData, data->nvramLength);
    }
    if (Snapshot_IsSuccess(err)) {
      files->madeConfig = TRUE;
      err = SnapshotWriteFileData(files->config.c_str(), data->configData, data->configLength);
    }
    return err;
  }
  // Set ahead of the copy, so that a copy that breaks off midway is cleaned up.
  files->madeConfig = TRUE;
  if (!File_CopyFromNameToName(info->configPath, files->config.c_str(), FILE_PROMPT_CANCEL)) {
    Log(SNAPSHOT_LOG "SnapshotClone: couldn't copy `%s' to `%s'.\n", info->configPath,
        files->config.c_str());
    return Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
  }
  if (File_Exists(info->nvramPath)) {
    files->madeNvram = TRUE;
    if (!File_CopyFromNameToName(info->nvramPath, files->nvram.c_str(), FILE_PROMPT_CANCEL)) {
      Log(SNAPSHOT_LOG "SnapshotClone: couldn't copy `%s' to `%s'.\n", info->nvramPath,
          files->nvram.c_str());
      return Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
    }
  }
  return SnapshotCloneOk();
}

// Steps 7 to 11: the new VM's own keys.
static SnapshotError SnapshotCloneSetKeys(SnapshotConfigInfo *info, SnapshotConfigInfo *newInfo,
                                          SnapshotNode *node, Bool linked, const char *name,
                                          const char *displayName) {
  // newInfo was read from a copy of the source's configuration, so its fields still describe the
  // source. The NVRAM gets the name under which SnapshotCloneSourceFiles wrote it.
  free(newInfo->nvram);
  newInfo->nvram = Str_AllocFormat(NULL, "%s.nvram", name);
  if (newInfo->nvram == NULL) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  free(newInfo->workingDir);
  newInfo->workingDir = NULL;
  // Relative elements meant the source's folder, and from the new folder they would lead
  // elsewhere. They are made absolute first, and "." then goes in front so that the clone's own
  // files are found before the source's.
  char *absolute = SnapshotAbsoluteSearchPath(info->fileSearchPath, info->vmDir);
  free(newInfo->fileSearchPath);
  newInfo->fileSearchPath = SearchPath_Prepend(absolute, ".");
  free(absolute);
  // Without a new name the clone keeps the display name copied from the source.
  if (displayName != NULL) {
    free(newInfo->displayName);
    newInfo->displayName = Util_SafeStrdup(displayName);
  }
  newInfo->templateVM = FALSE;
  // A linked clone depends on the source's disks and names it as parent. A full clone stands
  // alone, so a parent that the source itself had is dropped as well.
  if (linked) {
    StringList_Add(&newInfo->cloneOf, info->configPath);
  } else {
    StringList_Free(newInfo->cloneOf);
    newInfo->cloneOf = NULL;
  }
  // The disks still to be opened through newInfo belong to the source's chains and need its keys.
  newInfo->userKeys = info->userKeys;
  free(newInfo->vmState);
  newInfo->vmState = NULL;
  newInfo->vmStateReadOnly = FALSE;
  // A snapshot that was not powered off has a saved state. The clone refers to the source's
  // checkpoint instead of copying it, and marks it read-only because the file belongs to the
  // source. If the file is not found, the clone starts without a saved state.
  if (node != NULL && node->type != SNAPSHOT_TYPE_POWEREDOFF) {
    char *checkpoint = NULL;
    if (SnapshotFindFile(info, node->fileName, &checkpoint)) {
      newInfo->vmState = checkpoint;
      newInfo->vmStateReadOnly = TRUE;
    }
  }
  SnapshotNode *state = newInfo->currentState;
  // The live configuration can name newer disks than the snapshot, so each disk takes the file
  // name the snapshot recorded for the same device node, compared without regard to case. A disk
  // without a partner keeps its name. For uid 0 node is NULL and nothing changes. This has to
  // happen before SnapshotConfigInfoExpand, which works on the final names.
  for (int i = 0; node != NULL && i < state->numDisks; i++) {
    for (int d = 0; d < node->numDisks; d++) {
      if (strcasecmp(state->disks[i].node, node->disks[d].node) == 0) {
        free(state->disks[i].fileName);
        state->disks[i].fileName = Util_SafeStrdup(node->disks[d].fileName);
        break;
      }
    }
  }
  SnapshotError err = SnapshotConfigInfoExpand(newInfo);
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "SnapshotConfigInfoExpand failed\n");
    return err;
  }
  SnapshotConfigInfoCopyKeys(info, newInfo);
  // The copied uuid.bios is the source's identity, so it is replaced. The dictionary is set
  // directly here, hence the changed mark beside it.
  Dictionary_SetStringFmt(newInfo->config.dict, "", "%s", "uuid.bios");
  newInfo->config.changed = TRUE;
  // Cleared just when it reads as true, so a configuration without the key does not gain one.
  if (SnapshotConfigGetBool(&newInfo->config, FALSE, "inVMTeam")) {
    SnapshotConfigSetBool(&newInfo->config, FALSE, TRUE, "inVMTeam");
  }
  return err;
}

// The disks the clone made: copies of all (full), or children of the persistent ones.
static void SnapshotNoteNewDisks(SnapshotConfigInfo *newInfo, Bool all, SnapshotCloneFiles *files) {
  // Runs after the copies or children exist, when the entries already name the new files. In a
  // linked clone the other disk modes get no child and still name the source's files. Listing
  // those would make the cleanup in SnapshotClone delete the source's disks.
  SnapshotNode *state = newInfo->currentState;
  for (int i = 0; i < state->numDisks; i++) {
    if (all || state->disks[i].mode == SNAPSHOT_DISKMODE_PERSISTENT) {
      files->disks.push_back(state->disks[i].fileName);
    }
  }
}

// Steps 12 and 13: the disks, and both VMs written.
static SnapshotError SnapshotCloneFinish(SnapshotConfigInfo *info, SnapshotConfigInfo *newInfo,
                                         SnapshotNode *node, Bool linked,
                                         SnapshotProgress *progress, SnapshotCloneFiles *files) {
  if (!linked) {
    // On failure this has already deleted its own copies, which is why they are noted after it
    // succeeds.
    SnapshotError err = SnapshotCloneDisks(newInfo, progress);
    if (!Snapshot_IsSuccess(err)) {
      Log(SNAPSHOT_LOG "SnapshotCloneDisks failed\n");
      return err;
    }
    SnapshotNoteNewDisks(newInfo, TRUE, files);
    // The disks no longer depend on the source's folders, so the long search path needed to find
    // them shrinks to the clone's own folder.
    free(newInfo->fileSearchPath);
    newInfo->fileSearchPath = Util_SafeStrdup(".");
    return SnapshotConfigInfoWrite(newInfo);
  }
  SnapshotError err = SnapshotBranch(newInfo, TRUE);
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "SnapshotBranch (for clone) failed\n");
    return err;
  }
  SnapshotNoteNewDisks(newInfo, FALSE, files);
  // A template is not written to, so its clones are not recorded. Snapshot_Clone relies on this
  // when it keeps a shared lock on a template.
  Bool recorded = !info->templateVM;
  if (recorded) {
    StringList_Add(&node->clones, newInfo->configPath);
    // The source is written before the new VM: if the clone cannot be recorded, its configuration
    // is not written either.
    err = SnapshotConfigInfoWrite(info);
  }
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotConfigInfoWrite(newInfo);
  }
  if (!Snapshot_IsSuccess(err) && recorded) {
    // The source names no clone that failed.
    StringList_Remove(&node->clones, newInfo->configPath);
    // The result is ignored on purpose of returning the first error, the one that made the clone
    // fail.
    SnapshotConfigInfoWrite(info);
  }
  return err;
}

// Does the work for a source that is already locked: check, copy the files, read them as a new VM,
// adjust its keys, make the disks. Each step runs just while err is still success, so all paths
// reach the one cleanup at the end. A linked clone of a source that is not a template writes info,
// so the caller must hold its exclusive lock.
SnapshotError SnapshotClone(SnapshotConfigInfo *info, int uid, Bool linked,
                            const char *newConfigPath, const char *displayName,
                            SnapshotProgressFunc progress, void *clientData) {
  SnapshotConfigData data = {};
  data.nvramLength = SNAPSHOT_NO_LENGTH;
  SnapshotCloneFiles files = {};
  char *dir = NULL;
  char *name = NULL;
  File_GetPathName(newConfigPath, &dir, &name);
  if (dir == NULL || name == NULL) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  // A bare file name has no folder part and means the current folder.
  if (*dir == '\0') {
    free(dir);
    dir = Util_SafeStrdup(".");
  }
  // The three files share this base name: for "b" in "/vms/b" they are the given configuration
  // path, "/vms/b/b.nvram" and "/vms/b/b.vmsd".
  SnapshotStripConfigExtension(name);
  files.config = newConfigPath;
  files.nvram = std::string(dir) + "/" + name + ".nvram";
  files.vmsd = std::string(dir) + "/" + name + ".vmsd";

  SnapshotError err = SnapshotCloneOk();
  FileIOResult access = FileIO_Access(dir, FILEIO_ACCESS_WRITE);
  if (access != FILEIO_SUCCESS) {
    Log(SNAPSHOT_LOG "SnapshotClone: can't write to directory `%s':%d.\n", dir, (int)access);
    err = Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
  }
  // All three are checked before any made flag is set. The cleanup below deletes by those flags,
  // so moving this check later could cost a user an existing file.
  for (const std::string *f : {&files.config, &files.nvram, &files.vmsd}) {
    if (Snapshot_IsSuccess(err) && File_Exists(f->c_str())) {
      Log(SNAPSHOT_LOG "SnapshotClone: won't overwrite existing file `%s'.\n", f->c_str());
      err = Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
    }
  }
  SnapshotNode *node = NULL;
  if (Snapshot_IsSuccess(err) && uid != 0) {
    node = SnapshotNode_FindByUID(info->root, uid);
    if (node == NULL || node == info->root) {
      err = Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
    }
  }
  // Checked before the first file is written. A linked clone copies no disk contents and skips it.
  if (Snapshot_IsSuccess(err) && !linked) {
    err = SnapshotCheckCloneSpace(info, node != NULL ? node : info->currentState, newConfigPath);
  }
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotCloneSourceFiles(info, uid, &files, &data);
  }
  SnapshotConfigInfo *newInfo = NULL;
  if (Snapshot_IsSuccess(err)) {
    files.madeVmsd = TRUE; // the lock of the new VM makes its dictionary
    err = SnapshotConfigInfoRead(newConfigPath, FALSE, SNAPSHOT_LOCK_EXCLUSIVE, &newInfo);
    if (!Snapshot_IsSuccess(err)) {
      Log(SNAPSHOT_LOG "ConfigInfoRead failed\n");
    }
  }
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotCloneSetKeys(info, newInfo, node, linked, name, displayName);
  }
  // SnapshotCloneDisks replaces the step values for a full clone, which reports one step per disk.
  SnapshotProgress p = {progress, clientData, 1, 0};
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotCloneFinish(info, newInfo, node, linked, progress != NULL ? &p : NULL, &files);
  }
  // The new VM is let go before the cleanup, so its files are not deleted while newInfo still has
  // them in use.
  SnapshotConfigInfoFree(newInfo);
  free(data.configData);
  free(data.nvramData);
  if (!Snapshot_IsSuccess(err)) {
    // info->userKeys is used because newInfo is already freed here.
    for (const std::string &disk : files.disks) {
      DiskLib_Unlink(disk.c_str(), info->userKeys);
    }
    if (files.madeConfig) {
      File_UnlinkIfExists(files.config.c_str());
    }
    if (files.madeNvram) {
      File_UnlinkIfExists(files.nvram.c_str());
    }
    if (files.madeVmsd) {
      File_UnlinkIfExists(files.vmsd.c_str());
    }
    Log(SNAPSHOT_LOG "SnapshotClone failed %d\n", (int)err.code);
  }
  free(dir);
  free(name);
  return err;
}

// Checks the arguments and picks the lock for SnapshotClone. A linked clone needs a snapshot to
// hang its disks on, so uid 0 is invalid with linked, and a progress function is required.
SnapshotError Snapshot_Clone(const char *configPath, int uid, Bool linked,
                             const char *newConfigPath, const char *displayName,
                             SnapshotProgressFunc progress, void *clientData) {
  SnapshotError err = SnapshotCloneOk();
  if (configPath == NULL || newConfigPath == NULL || progress == NULL || (linked && uid == 0)) {
    err = Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  if (Snapshot_IsSuccess(err)) {
    // A shared lock is enough to learn whether the source is a template, which decides what is
    // needed next.
    err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_SHARED, &info);
  }
  // A template can be cloned from its snapshots but not from its current state.
  if (Snapshot_IsSuccess(err) && info->templateVM && uid == 0) {
    err = Snapshot_MakeError(SNAPSHOT_TEMPLATE, 0);
  }
  if (Snapshot_IsSuccess(err) && !info->templateVM && (uid == 0 || linked)) {
    // The clone changes the source's dictionary, or reads its live files.
    SnapshotConfigInfoFree(info);
    // Cleared so that the final free does not see the old pointer if taking the exclusive lock
    // fails. The source is read afresh under that lock, and SnapshotClone looks up uid in the new
    // tree. A full clone from a snapshot stays with the shared lock.
    info = NULL;
    err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_EXCLUSIVE, &info);
  }
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotClone(info, uid, linked, newConfigPath, displayName, progress, clientData);
  }
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "Snapshot_Clone failed %d\n", (int)err.code);
  }
  SnapshotConfigInfoFree(info);
  return err;
}
