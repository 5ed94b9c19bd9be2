// Changing a VM's undo point: taking one (disks switched to undoable, backup
// copies made, the suspend state kept as the undo point's checkpoint), reverting
// to it (backups copied back, redo logs and suspend state thrown away) and
// committing it (redo logs folded into their disks, disks back to persistent,
// backups removed).
//
// Files are replaced only through a copy beside them and a rename (the copy
// functions of the file layer, the dictionary writer). A step that fails leaves
// the steps before it done: a commit that fails on its third disk keeps the
// first two combined.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/dict/dictionary.h"
#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/misc/errnoString.h"
#include "lib/undopoint/undopointInt.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

// Used by UndopointTake and Undopoint_Delete, so a failed commit is reported in the same words
// from both. The user sees the text after the id in parentheses, with the messages appended on the
// way to the failure.
#define UNDOPOINT_MSG_COMBINE_FAILED                                                               \
  "@&!*@*@(msg.undopoint.deleteUndopointFailed)An error occurred while combining the previous "    \
  "snapshot.  Please correct the problem and try again.\n"

static Bool UndopointExistsFile(const std::string &path) {
  return File_Exists(path.c_str());
}

// Both tests are needed. The name is NULL once a commit or a revert has dropped it, and a name
// whose file does not exist counts as no redo log.
static Bool UndopointHasRedoLog(const UndopointDisk &disk) {
  return disk.redoLog != NULL && File_Exists(disk.redoLog);
}

/*
 * Backup copies.
 */

// Copies the configuration, the NVRAM file and the screenshot to their ".sav"
// names. FALSE only when the configuration could not be copied: without that
// copy there is no undo point to go back to.
static Bool UndopointCreateBackupFiles(UndopointInfo *info) {
  std::string config = UndopointFilePath(info, UNDOPOINT_FILE_CONFIG);
  std::string savedConfig = UndopointFilePath(info, UNDOPOINT_FILE_SAVED_CONFIG);
  // UndopointCreate writes the configuration before it calls this, so the copy already has the
  // disks as undoable. That is why a revert brings back a VM whose undo point still stands.
  if (!File_CopyFromNameToName(config.c_str(), savedConfig.c_str(), FILE_PROMPT_OVERWRITE)) {
    Warning(UNDOPOINT_LOG "CreateBackupFiles: failed to copy from %s to %s.\n", config.c_str(),
            savedConfig.c_str());
    return FALSE;
  }
  std::string nvram = UndopointFilePath(info, UNDOPOINT_FILE_NVRAM);
  std::string savedNvram = UndopointFilePath(info, UNDOPOINT_FILE_SAVED_NVRAM);
  // A VM without an NVRAM file is no error. A failed copy is logged and the undo point is still
  // made, unlike a failed copy of the configuration.
  if (UndopointExistsFile(nvram) &&
      !File_CopyFromNameToName(nvram.c_str(), savedNvram.c_str(), FILE_PROMPT_OVERWRITE)) {
    Warning(UNDOPOINT_LOG "CreateBackupFiles: failed to copy from %s to %s\n", nvram.c_str(),
            savedNvram.c_str());
  }
  std::string shot = UndopointFilePath(info, UNDOPOINT_FILE_SCREENSHOT);
  std::string savedShot = UndopointFilePath(info, UNDOPOINT_FILE_SAVED_SCREENSHOT);
  if (UndopointExistsFile(shot) &&
      !File_CopyFromNameToName(shot.c_str(), savedShot.c_str(), FILE_PROMPT_OVERWRITE)) {
    Warning(UNDOPOINT_LOG "CreateBackupFiles: failed to copy from %s to %s: %d\n", shot.c_str(),
            savedShot.c_str(), errno);
  }
  return TRUE;
}

// UndopointCommit calls this as its last step, after the new configuration is on disk, so a commit
// that fails earlier still has its backups. A file that cannot be deleted is logged and the rest
// are still tried.
static void UndopointDeleteBackupFiles(UndopointInfo *info) {
  for (UndopointFile f :
       {UNDOPOINT_FILE_SAVED_CONFIG, UNDOPOINT_FILE_SAVED_NVRAM, UNDOPOINT_FILE_SAVED_SCREENSHOT}) {
    std::string path = UndopointFilePath(info, f);
    if (UndopointExistsFile(path) && File_Unlink(path.c_str()) != 0) {
      Warning(UNDOPOINT_LOG "DeleteBackupFiles: failed to delete %s\n", path.c_str());
    }
  }
}

/*
 * Taking.
 */

Bool UndopointCreate(UndopointInfo *info, Bool online, Bool discardSuspend) {
  // The order here matters: the suspend file is moved first, then the configuration is changed and
  // written, and the backups are copied last, from the written file. Offline with a suspend file,
  // restore and moved both end up TRUE; offline without one, both are FALSE; online, restore is
  // TRUE and moved stays FALSE.
  std::string checkpoint = UndopointFilePath(info, UNDOPOINT_FILE_CHECKPOINT);
  std::string suspend = UndopointFilePath(info, UNDOPOINT_FILE_SUSPEND);
  // Online, the checkpoint file is expected to be in place already, so it is neither created nor
  // checked here. Offline, the value is replaced below by whether a suspend file exists.
  Bool restore = online;
  Bool moved = FALSE;
  if (!online) {
    // Offline, the checkpoint can only come from the suspend file, so a file already under that
    // name is stale. It has to go before the move below takes the name.
    if (UndopointExistsFile(checkpoint)) {
      Log(UNDOPOINT_LOG "Deleting unexpected file : '%s'.\n", checkpoint.c_str());
      File_Unlink(checkpoint.c_str());
    }
    restore = UndopointExistsFile(suspend);
    // With discardSuspend the VM is to start afresh after a revert, so the suspend file is deleted
    // instead of kept and restore is forced to FALSE. UndopointTake passes FALSE.
    if (discardSuspend) {
      if (restore) {
        Log(UNDOPOINT_LOG "Deleting unexpected file: '%s'\n", suspend.c_str());
        File_Unlink(suspend.c_str());
      }
      restore = FALSE;
    } else if (restore) {
      // The suspend state becomes the undo point's checkpoint; a VM whose
      // suspend state cannot be kept gets no undo point.
      if (!File_Move(suspend.c_str(), checkpoint.c_str())) {
        Warning(UNDOPOINT_LOG "Unable to rename %s -> %s: %s\n", suspend.c_str(),
                checkpoint.c_str(), LastErrnoString());
        Msg_Append("@&!*@*@(msg.undopoint.renameCptFailed)Unable to rename \"%s\" to \"%s\".\n",
                   suspend.c_str(), checkpoint.c_str());
        return FALSE;
      }
      // Remembered so that a failed write of the configuration can give the suspend file its name
      // back.
      moved = TRUE;
    }
  }
  // The third argument is the default. A value equal to it adds no entry to a configuration that
  // has none, but an entry that is already there is overwritten.
  UndopointSetBool(info, restore, FALSE, "undopoint.restoreFromCheckpoint");
  UndopointSetBool(info, online, FALSE, "undopoint.checkpointedOnline");
  for (int i = 0; i < info->disks.numDisks; i++) {
    const UndopointDisk &d = info->disks.disks[i];
    // Independent disks stand outside the undo point, so their mode is left as it is.
    if (!UndopointModeIsIndependent(d.mode)) {
      UndopointSetString(info, "undoable", "persistent", "%s.mode", d.node);
    }
    // With discardSuspend, a redo log that is already there is written down under the disk's own
    // redo key, for instance "ide0:0.redo".
    if (discardSuspend && UndopointHasRedoLog(d)) {
      UndopointSetString(info, d.redoLog, NULL, "%s.redo", d.node);
    }
  }
  // The number is set both in the dictionary and in info, because UndopointCommit and
  // Undopoint_Revert read it from info. With 0 there are no numbered points and the new one is
  // number 1.
  UndopointSetInt(info, 0, 0, "undopoints.seqNum");
  info->seqNum = 0;
  if (!WriteConfigForUndopoint(info, 0)) {
    Warning(UNDOPOINT_LOG "Unable to write the configuration %s\n", info->configPath);
    // Without this the VM would have lost its suspend state to an undo point that was never made.
    if (moved && !File_Move(checkpoint.c_str(), suspend.c_str())) {
      Warning(UNDOPOINT_LOG "Unable to rename %s -> %s: %s\n", checkpoint.c_str(), suspend.c_str(),
              LastErrnoString());
    }
    return FALSE;
  }
  return UndopointCreateBackupFiles(info);
}

// Commits an existing undo point, then takes a new one.
static Bool UndopointTake(UndopointInfo *info, Bool online, UndopointProgress *progress) {
  // An offline commit turns an old checkpoint back into the suspend file, and UndopointCreate then
  // moves it to the checkpoint name again, so the state outlives the change of undo points. An
  // online commit leaves the checkpoint file alone, since the new undo point is going to use it.
  if (Undopoint_Exists(info) && !UndopointCommit(info, online, progress)) {
    Msg_Post(MSG_ERROR, UNDOPOINT_MSG_COMBINE_FAILED);
    return FALSE;
  }
  // Unlike a failed commit, a failure here is not posted. Messages appended by UndopointCreate are
  // left for the caller to show.
  return UndopointCreate(info, online, FALSE);
}

// The offline way in. The second parameter is ignored, and progress is reported only when an older
// undo point has to be committed first.
Bool Undopoint_Take(UndopointInfo *info, int unused, UndopointProgressFunc progress,
                    void *progressData) {
  (void)unused;
  if (info == NULL) {
    return FALSE;
  }
  // Checked before anything is touched, so a refused VM keeps its configuration and its suspend
  // file unchanged. Legacy VMs without a suspend file go on as usual.
  if (UndopointIsLegacy(info) &&
      UndopointExistsFile(UndopointFilePath(info, UNDOPOINT_FILE_SUSPEND))) {
    Warning("Snapshot failed because an unexpected suspend file is found. In legacy "
            "compatibility mode, a snapshot cannot be set when the VM is suspended. First power "
            "off the virtual machine, or remove the suspend file if you are sure the virtual "
            "machine was not previously suspended.\n");
    return FALSE;
  }
  UndopointProgress p = {progress, progressData, 0, 100};
  return UndopointTake(info, FALSE, &p);
}

// For a VM that is running: passing TRUE keeps both the commit and the creation away from the
// suspend file and the checkpoint, and the undo point is marked as checkpointed online.
Bool Undopoint_TakeOnline(UndopointInfo *info, UndopointProgressFunc progress, void *progressData) {
  if (info == NULL) {
    return FALSE;
  }
  UndopointProgress p = {progress, progressData, 0, 100};
  return UndopointTake(info, TRUE, &p);
}

/*
 * Committing.
 */

// Every problem that would stop the commit half-way, each with its message.
static Bool UndopointVerifyWritable(UndopointInfo *info) {
  // Problems are gathered rather than returned at the first one, so the user can put them right in
  // one go.
  Bool ok = TRUE;
  const struct {
    UndopointFile file, saved;
    const char *msgId;
  } backups[] = {
      {UNDOPOINT_FILE_CONFIG, UNDOPOINT_FILE_SAVED_CONFIG, "msg.undopoint.verifyConfig"},
      {UNDOPOINT_FILE_NVRAM, UNDOPOINT_FILE_SAVED_NVRAM, "msg.undopoint.verifyNvram"},
      {UNDOPOINT_FILE_SCREENSHOT, UNDOPOINT_FILE_SAVED_SCREENSHOT,
       "msg.undopoint.verifyScreenshot"},
  };
  for (const auto &b : backups) {
    std::string saved = UndopointFilePath(info, b.saved);
    // The saved configuration is checked on its own; the other copies only
    // beside their originals.
    if (b.file != UNDOPOINT_FILE_CONFIG && !UndopointExistsFile(UndopointFilePath(info, b.file))) {
      continue;
    }
    // A saved copy that does not exist passes, because the commit has nothing to delete there.
    if (UndopointExistsFile(saved) &&
        FileIO_Access(saved.c_str(), FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
      Msg_Append("@&!*@*@(%s)You do not have permission to write to the file \"%s\". ", b.msgId,
                 saved.c_str());
      ok = FALSE;
    }
  }
  for (int i = 0; i < info->disks.numDisks; i++) {
    const UndopointDisk &d = info->disks.disks[i];
    if (d.mode != UNDOPOINT_DISK_UNDOABLE) {
      continue;
    }
    DiskHandle *h = NULL;
    // Opened and closed again just to learn whether it can be opened, which also catches a disk
    // file that is gone. With disks a and b undoable and b missing, the commit stops here and a's
    // redo log is not yet folded in. Disks without a redo log are tested too.
    DiskLibError err = DiskLib_Open(d.path, 0, d.key, &h);
    if (DISKLIB_FAILED(err)) {
      Msg_Append("@&!*@*@(msg.undopoint.verifyDisk)Unable to open disk \"%s\" for writing: %s.\n",
                 d.path, DiskLib_Err2String(err));
      ok = FALSE;
      continue;
    }
    DiskLib_Close(h);
  }
  return ok;
}

// Folds one redo log into its disk and deletes it.
static Bool UndopointCombineOne(const UndopointDisk &d, UndopointProgress *progress) {
  DiskHandle *disk = NULL, *redo = NULL;
  const uint32 flags = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_BUFFERED;
  DiskLibError err = DiskLib_Open(d.path, flags, d.key, &disk);
  // Follows the file being opened, so the log line names the one that failed.
  const char *failedPath = d.path;
  if (DISKLIB_SUCCEEDED(err)) {
    failedPath = d.redoLog;
    err = DiskLib_Open(d.redoLog, flags, d.key, &redo);
  }
  if (DISKLIB_FAILED(err)) {
    Log(UNDOPOINT_LOG "UndopointCombineUndo failed to open '%s' : %s (%d).\n", failedPath,
        DiskLib_Err2String(err), (int)err);
  } else {
    // Ownership changes here. Until the attach succeeds, disk and redo are closed one by one;
    // afterwards the disk belongs to redo's chain and closing redo covers both. That is why disk
    // is set to NULL on success: a second close of the same handle must not happen.
    err = DiskLib_Attach(disk, redo);
    if (DISKLIB_FAILED(err)) {
      Log(UNDOPOINT_LOG "UndopointCombineUndo failed to attach disks : %s (%d).\n",
          DiskLib_Err2String(err), (int)err);
    } else {
      disk = NULL; // now part of the redo log's chain
      err = DiskLib_Combine(redo, 0, 2, CombineProgress, progress, NULL, NULL);
      if (DISKLIB_FAILED(err)) {
        Log(UNDOPOINT_LOG "UndopointCombineUndo failed to combine disks : %s (%d).\n",
            DiskLib_Err2String(err), (int)err);
      }
    }
  }
  // The handles are closed on success and on failure alike, and before the redo log's file is
  // deleted below.
  if (redo != NULL) {
    DiskLib_Close(redo);
  }
  if (disk != NULL) {
    DiskLib_Close(disk);
  }
  if (DISKLIB_FAILED(err)) {
    Msg_Append("@&!*@*@(msg.undopoint.combineDisksFailed)Failed to commit changes from the redo "
               "log \"%s\" to virtual disk \"%s\"\n : %s.\n",
               d.redoLog, d.path, DiskLib_Err2String(err));
    return FALSE;
  }
  // Reached only after a successful combine, when the disk already holds the changes. A redo log
  // that cannot be deleted is therefore just a warning and the commit goes on.
  err = DiskLib_Unlink(d.redoLog, d.key);
  if (DISKLIB_FAILED(err)) {
    Warning("Undopoint delete file: '%s' failed.\n", d.redoLog);
  }
  return TRUE;
}

// Combines the redo log of every undoable disk that has one. A disk without a
// redo log has nothing to fold in; the others are combined all the same, so
// that switching the disks back to persistent loses no one's changes.
static Bool UndopointCombineUndo(UndopointInfo *info, UndopointProgress *progress) {
  // The redo logs are counted first so that each can be given an equal share of the progress.
  int total = 0;
  for (int i = 0; i < info->disks.numDisks; i++) {
    const UndopointDisk &d = info->disks.disks[i];
    total += d.mode == UNDOPOINT_DISK_UNDOABLE && UndopointHasRedoLog(d);
  }
  int k = 0;
  for (int i = 0; i < info->disks.numDisks; i++) {
    const UndopointDisk &d = info->disks.disks[i];
    if (d.mode != UNDOPOINT_DISK_UNDOABLE) {
      continue;
    }
    if (!UndopointHasRedoLog(d)) {
      Log(UNDOPOINT_LOG "No redo log for %s; nothing to commit.\n", d.path);
      continue;
    }
    // k counts combined disks, so a disk that is skipped uses up no share. With three disks of
    // which two have redo logs, the ranges are 0 to 50 and 50 to 100; with three redo logs,
    // integer division gives 0 to 33, 33 to 66 and 66 to 100.
    UndopointProgress sub = {progress != NULL ? progress->func : NULL,
                             progress != NULL ? progress->data : NULL, 100 * k / total,
                             100 * (k + 1) / total};
    // Disks combined before the failure have lost their redo log files, so a later attempt skips
    // them through UndopointHasRedoLog and carries on with the rest.
    if (!UndopointCombineOne(d, &sub)) {
      return FALSE;
    }
    k++;
  }
  return TRUE;
}

Bool UndopointCommit(UndopointInfo *info, Bool online, UndopointProgress *progress) {
  // Only a VM without numbered undo points can be committed; any other sequence number is refused
  // before a file is touched.
  if (info->seqNum != 0) {
    Log(UNDOPOINT_LOG "Invalid sequence number %d. An error could have occurred.\n", info->seqNum);
    return FALSE;
  }
  // The order of the two calls is the point: the check runs over all the backups and undoable
  // disks before the first redo log is folded in, since a combine cannot be taken back.
  if (!UndopointVerifyWritable(info) || !UndopointCombineUndo(info, progress)) {
    return FALSE;
  }
  // Online, the checkpoint and its flag are left as they are, for the take that follows. Offline,
  // a checkpoint that came with the undo point becomes the suspend state again, and one that the
  // configuration does not ask for is deleted.
  if (!online) {
    std::string checkpoint = UndopointFilePath(info, UNDOPOINT_FILE_CHECKPOINT);
    if (UndopointGetBool(info, FALSE, "undopoint.restoreFromCheckpoint")) {
      std::string suspend = UndopointFilePath(info, UNDOPOINT_FILE_SUSPEND);
      if (!File_Move(checkpoint.c_str(), suspend.c_str())) {
        Msg_Append("@&!*@*@(msg.undopoint.renameCptFailed)Unable to rename \"%s\" to \"%s\".\n",
                   checkpoint.c_str(), suspend.c_str());
        return FALSE;
      }
    } else if (UndopointExistsFile(checkpoint)) {
      File_Unlink(checkpoint.c_str());
    }
    // The checkpoint no longer exists under its name, so the configuration must stop asking for
    // it.
    UndopointSetBool(info, FALSE, FALSE, "undopoint.restoreFromCheckpoint");
  }
  for (int i = 0; i < info->disks.numDisks; i++) {
    UndopointDisk *d = &info->disks.disks[i];
    // The mode is changed in the dictionary and in info, because UndopointTake goes on to create
    // the next undo point from this same info.
    if (!UndopointModeIsIndependent(d->mode)) {
      UndopointSetString(info, "persistent", "persistent", "%s.mode", d->node);
      d->mode = UNDOPOINT_DISK_PERSISTENT;
    }
    // The redo logs are folded in (or never were).
    free(d->redoLog);
    // With the pointer cleared, UndopointHasRedoLog answers FALSE for the rest of this info's life
    // and nothing can free the name twice. This is done for independent disks as well.
    d->redoLog = NULL;
  }
  UndopointSetInt(info, 0, 0, "undopoints.seqNum");
  if (!WriteConfigForUndopoint(info, 0)) {
    Warning(UNDOPOINT_LOG "Unable to write the configuration %s\n", info->configPath);
    return FALSE;
  }
  // The backups go last: until the configuration is written, they are still the way back.
  UndopointDeleteBackupFiles(info);
  return TRUE;
}

// Number 1 is the only one accepted, because a commit needs sequence number 0 and the current undo
// point is then 0 + 1. The commit runs as offline, so a checkpoint comes back as the suspend
// state.
Bool Undopoint_Delete(UndopointInfo *info, int number, UndopointProgressFunc progress,
                      void *progressData) {
  if (info == NULL) {
    return FALSE;
  }
  if (number != 1) {
    Log(UNDOPOINT_LOG "Only expecting one undo point.\n");
    return FALSE;
  }
  UndopointProgress p = {progress, progressData, 0, 100};
  if (!UndopointCommit(info, FALSE, &p)) {
    Msg_Post(MSG_ERROR, UNDOPOINT_MSG_COMBINE_FAILED);
    return FALSE;
  }
  return TRUE;
}

/*
 * Reverting.
 */

// Whether undo point number (0: the current one) is there to go back to.
static Bool UndopointNumberExists(UndopointInfo *info, int number) {
  if (number == 0) {
    return Undopoint_Exists(info);
  }
  // A numbered undo point is recognised by its configuration file alone; its disks and checkpoint
  // are not looked at.
  return File_Exists(UndopointNumberedName(info->configPath, number).c_str());
}

// Carries the settings the user made while the undo point stood into its saved
// configuration, so that going back does not undo them.
static void UndopointKeepSettings(UndopointInfo *info) {
  // Has to run before UndopointCleanCurrent, which copies the saved configuration over the current
  // one; info still holds the user's settings at this point.
  std::string saved = UndopointFilePath(info, UNDOPOINT_FILE_SAVED_CONFIG);
  Dictionary *dict = Dictionary_Create();
  // The key that opened the VM's configuration opens the saved one too. When it cannot be loaded,
  // the saved file is left as it is and the revert goes on without carrying the settings over.
  if (!Dictionary_LoadAndUnlock(dict, saved.c_str(), info->unlockKey, NULL, UNDOPOINT_DICT_LEVEL)) {
    Log(UNDOPOINT_LOG "Could not open config file %s: %s\n", saved.c_str(),
        Msg_GetMessagesAndReset());
    Dictionary_Free(dict);
    return;
  }
  Bool changed = FALSE;
  std::string action = UndopointStringOf(UndopointGetString(info, NULL, "undopoint.action"));
  // An action that is missing or "default" is not carried over, so the saved configuration then
  // keeps the action it has.
  if (!action.empty() && strcasecmp(action.c_str(), "default") != 0) {
    std::string old = UndopointStringOf(Dictionary_GetStringFmt(dict, NULL, "undopoint.action"));
    if (old != action) {
      Dictionary_SetStringFmt(dict, action.c_str(), "undopoint.action");
      changed = TRUE;
    }
  }
  // These are carried over in both directions: a protection the user has since switched off is
  // switched off in the saved configuration too. A missing entry reads as FALSE, so FALSE against
  // missing changes nothing.
  for (const char *key : {"undopoint.protected", "gui.restricted"}) {
    Bool value = UndopointGetBool(info, FALSE, "%s", key);
    if (Dictionary_GetBoolFmt(dict, FALSE, "%s", key) != value) {
      Dictionary_SetBoolFmt(dict, value, "%s", key);
      changed = TRUE;
    }
  }
  if (changed && !Dictionary_Write(dict, saved.c_str())) {
    Warning(UNDOPOINT_LOG "Unable to write %s\n", saved.c_str());
  }
  Dictionary_Free(dict);
}

// Puts the backups back and throws the redo logs and the suspend state away.
static Bool UndopointCleanCurrent(UndopointInfo *info) {
  // Failed copies are logged and the work goes on; only a redo log that cannot be deleted makes
  // this return FALSE.
  std::string config = UndopointFilePath(info, UNDOPOINT_FILE_CONFIG);
  std::string savedConfig = UndopointFilePath(info, UNDOPOINT_FILE_SAVED_CONFIG);
  if (UndopointExistsFile(savedConfig)) {
    Bool ok = File_CopyFromNameToName(savedConfig.c_str(), config.c_str(), FILE_PROMPT_OVERWRITE);
    Log(UNDOPOINT_LOG "Copy %s -> %s %s.\n", savedConfig.c_str(), config.c_str(),
        ok ? "succeeded" : "failed");
  } else if (!UndopointIsLegacy(info)) {
    Log(UNDOPOINT_LOG "Missing %s\n", savedConfig.c_str());
  }
  // The suspend state was saved after the undo point and matches disks whose later changes are
  // about to be thrown away.
  std::string suspend = UndopointFilePath(info, UNDOPOINT_FILE_SUSPEND);
  if (UndopointExistsFile(suspend)) {
    File_Unlink(suspend.c_str());
  }
  std::string nvram = UndopointFilePath(info, UNDOPOINT_FILE_NVRAM);
  std::string savedNvram = UndopointFilePath(info, UNDOPOINT_FILE_SAVED_NVRAM);
  if (UndopointExistsFile(savedNvram) &&
      !File_CopyFromNameToName(savedNvram.c_str(), nvram.c_str(), FILE_PROMPT_OVERWRITE)) {
    Warning(UNDOPOINT_LOG "CleanCurrentUndopoint: failed to copy from  %s to %s\n",
            savedNvram.c_str(), nvram.c_str());
  }
  std::string shot = UndopointFilePath(info, UNDOPOINT_FILE_SCREENSHOT);
  std::string savedShot = UndopointFilePath(info, UNDOPOINT_FILE_SAVED_SCREENSHOT);
  // Having no saved screenshot means there was none at the undo point, so a later one is removed.
  // NVRAM is treated differently: without a saved copy the current file stays.
  if (UndopointExistsFile(savedShot)) {
    if (!File_CopyFromNameToName(savedShot.c_str(), shot.c_str(), FILE_PROMPT_OVERWRITE)) {
      Warning(UNDOPOINT_LOG "CleanCurrentUndopont: failed to copy from %s to %s: %d\n",
              savedShot.c_str(), shot.c_str(), errno);
    }
  } else if (UndopointExistsFile(shot)) {
    File_Unlink(shot.c_str());
  }
  // Deleting the redo log is what takes a disk back, since the writes made after the undo point
  // went there and not into the disk. A failure stops the loop, with the disks before it already
  // reverted.
  for (int i = 0; i < info->disks.numDisks; i++) {
    UndopointDisk *d = &info->disks.disks[i];
    if (!UndopointHasRedoLog(*d)) {
      continue;
    }
    if (DISKLIB_FAILED(DiskLib_Unlink(d->redoLog, d->key))) {
      Warning("Undopoint delete file: '%s' failed.\n", d->redoLog);
      return FALSE;
    }
    free(d->redoLog);
    d->redoLog = NULL;
  }
  return TRUE;
}

// Deletes the files of undo point number (0: the current names).
static void UndopointDeleteFiles(UndopointInfo *info, int number) {
  // With number 0 this removes the configuration and the disks under their current names, which
  // clears the way for an older undo point to take those names in UndopointRenumber.
  for (UndopointFile f :
       {UNDOPOINT_FILE_CONFIG, UNDOPOINT_FILE_CHECKPOINT, UNDOPOINT_FILE_SUSPEND}) {
    std::string path = UndopointNumberedName(UndopointFilePath(info, f).c_str(), number);
    if (UndopointExistsFile(path) && File_Unlink(path.c_str()) != 0) {
      Warning("Undopoint delete file: '%s' failed.\n", path.c_str());
    }
  }
  for (int i = 0; i < info->disks.numDisks; i++) {
    const UndopointDisk &d = info->disks.disks[i];
    std::string path = UndopointNumberedName(d.path, number);
    if (UndopointExistsFile(path) && DISKLIB_FAILED(DiskLib_Unlink(path.c_str(), NULL))) {
      Warning("Undopoint delete file: '%s' failed.\n", path.c_str());
    }
  }
}

// Gives the files of undo point from the names of undo point to. The current
// undo point (seqNum + 1) has no numbered files to move.
static Bool UndopointRenumber(UndopointInfo *info, int from, int to) {
  // Widened to 64 bits because seqNum + 1 would overflow an int at its highest value.
  if ((int64)from == (int64)info->seqNum + 1) {
    return FALSE;
  }
  if (from == to) {
    return TRUE;
  }
  // A rename that fails does not stop the others; the result is FALSE if one of them failed.
  Bool ok = TRUE;
  for (UndopointFile f : {UNDOPOINT_FILE_CONFIG, UNDOPOINT_FILE_CHECKPOINT}) {
    std::string path = UndopointFilePath(info, f);
    std::string oldName = UndopointNumberedName(path.c_str(), from);
    std::string newName = UndopointNumberedName(path.c_str(), to);
    // A configuration or checkpoint that is missing is passed over without an error. The disks
    // below are renamed without such a test.
    if (UndopointExistsFile(oldName) && rename(oldName.c_str(), newName.c_str()) != 0) {
      Warning(UNDOPOINT_LOG "Unable to rename %s -> %s: %s\n", oldName.c_str(), newName.c_str(),
              LastErrnoString());
      ok = FALSE;
    }
  }
  for (int i = 0; i < info->disks.numDisks; i++) {
    const UndopointDisk &d = info->disks.disks[i];
    std::string oldName = UndopointNumberedName(d.path, from);
    std::string newName = UndopointNumberedName(d.path, to);
    DiskLibError err = DiskLib_Rename(oldName.c_str(), newName.c_str(), d.key);
    if (DISKLIB_FAILED(err)) {
      Warning(UNDOPOINT_LOG "Unable to rename %s -> %s: %s\n", oldName.c_str(), newName.c_str(),
              DiskLib_Err2String(err));
      ok = FALSE;
    }
  }
  return ok;
}

Bool Undopoint_Revert(UndopointInfo *info, int number) {
  if (info == NULL) {
    return FALSE;
  }
  // A number this high is no count of undo points (and would take ages to walk).
  if (info->seqNum >= UNDOPOINT_MAX_NUMBERED) {
    Warning("Exceeded maximum of %d undopoints\n", UNDOPOINT_MAX_NUMBERED);
    return FALSE;
  }
  // The current undo point comes after the numbered ones. With seqNum 2, points 1 and 2 have
  // numbered files, 3 is the current one, and numbers outside 1 to 3 are refused.
  int last = info->seqNum + 1;
  if (number < 1 || number > last) {
    Warning("Undopoint number out of bounds: %d \n", number);
    return FALSE;
  }
  // The last check before files change. The current undo point has no numbered files, so it is
  // asked for as 0.
  if (!UndopointNumberExists(info, number == last ? 0 : number)) {
    Warning("Undopoint number %d does not exist or is incomplete.\n", number);
    return FALSE;
  }
  UndopointKeepSettings(info);
  if (!UndopointCleanCurrent(info)) {
    return FALSE;
  }
  // Drops the undo points newer than the target, newest first. With seqNum 2 and number 1, k = 3
  // deletes the files with the current names, k = 2 deletes those numbered 2, and
  // UndopointRenumber then gives the files of point 1 the current names. For the current point the
  // loop does not run at all.
  for (int k = last; k > number; k--) {
    int n = k == last ? 0 : k;
    if (File_Exists(UndopointNumberedName(info->configPath, n).c_str())) {
      UndopointDeleteFiles(info, n);
    }
  }
  if (number == last) {
    return TRUE;
  }
  return UndopointRenumber(info, number, 0);
}

// A VM without an outdated checkpoint counts as success, so callers can run this on any VM. A
// checkpoint file must not be relied on to survive: the outdated one is moved onto its name.
Bool Undopoint_RenameOutdated(UndopointInfo *info) {
  if (info == NULL) {
    return FALSE;
  }
  std::string outdated = UndopointFilePath(info, UNDOPOINT_FILE_OUTDATED_CHECKPOINT);
  if (!UndopointExistsFile(outdated)) {
    return TRUE;
  }
  std::string checkpoint = UndopointFilePath(info, UNDOPOINT_FILE_CHECKPOINT);
  if (File_Move(outdated.c_str(), checkpoint.c_str())) {
    Log(UNDOPOINT_LOG "Renamed outdated %s to %s.\n", outdated.c_str(), checkpoint.c_str());
    return TRUE;
  }
  Log(UNDOPOINT_LOG "Failed to renamed outdated %s to %s.\n", outdated.c_str(), checkpoint.c_str());
  return FALSE;
}
