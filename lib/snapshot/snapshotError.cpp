// Status words of the snapshot library and their message literals. The detail
// word carries the lower layer's status only for FILEIO and DISKLIB, so that a
// message can always be found for it.
#include <cstring>

#include "lib/disklib/diskLib.h"
#include "lib/file/fileIO.h"
#include "lib/snapshot/snapshot.h"
#include "lib/user/msg.h"

// Joins the magic, the message id and the text into one literal; MEM gives the magic, then
// (msg.snapshot."MEM")Out of memory. SnapshotMsgStripId relies on the id holding no closing
// parenthesis.
#define SNAPSHOT_ERR(name, text) MSG_MAGIC "(msg.snapshot.\"" #name "\")" text

// Indexed directly by the status code, so the order must follow the numbering: 2 is MEM, 14
// LOCKED, 21 DUPLICATEDISK.
static const char *const snapshotErrorTexts[] = {
    SNAPSHOT_ERR(SUCCESS, "The operation completed successfully"),
    SNAPSHOT_ERR(INVAL, "One of the parameters supplied is invalid"),
    SNAPSHOT_ERR(MEM, "Out of memory"),
    SNAPSHOT_ERR(FILEIO, "File IO problem"),
    SNAPSHOT_ERR(DUMPER, "Unable to open snapshot file"),
    SNAPSHOT_ERR(DISKLIB, "Disk problem"),
    SNAPSHOT_ERR(DICTIONARY, "Dictionary problem"),
    SNAPSHOT_ERR(NOTFOUND, "A needed file was not found"),
    SNAPSHOT_ERR(EXISTS, "A file by that name already exists"),
    SNAPSHOT_ERR(VERSION, "Snapshots are not allowed on this virtual machine"),
    SNAPSHOT_ERR(NOPERM, "Insufficient permissions"),
    SNAPSHOT_ERR(CONFIG, "Something is wrong with the configuration file"),
    SNAPSHOT_ERR(NOCHANGE, "The state of the virtual machine has not changed since the last "
                           "snapshot operation"),
    SNAPSHOT_ERR(CHECKPOINT, "Unable to save snapshot file"),
    SNAPSHOT_ERR(LOCKED, "A snapshot operation is already in progress"),
    SNAPSHOT_ERR(INCONSISTENT, "The snapshot files are in an inconsistent state"),
    SNAPSHOT_ERR(NAMETOOLONG, "The filename is too long"),
    SNAPSHOT_ERR(NOTPATH, "The filename provided is incorrect"),
    SNAPSHOT_ERR(QUILLONFILE, "Cannot snapshot all metadata files"),
    SNAPSHOT_ERR(TEMPLATE, "The virtual machine is a template"),
    SNAPSHOT_ERR(DISKLOCKED, "One or more of the disks are busy"),
    SNAPSHOT_ERR(DUPLICATEDISK, "One of the disks in this virtual machine is already in use by a "
                                "virtual machine or by a snapshot"),
};

// This catches a missing or extra entry, but not two entries in the wrong order.
static_assert(ARRAYSIZE(snapshotErrorTexts) == SNAPSHOT_MAX_ERROR + 1,
              "one literal per snapshot error code");

static Bool snapshotInVMProcess = FALSE;

// For codes other than FILEIO and DISKLIB the detail is dropped: 7 with 99 becomes 7 with 0. A
// disk status of 0x100 turns into plain success, while FILEIO stays an error even with detail 0.
SnapshotError Snapshot_MakeError(uint32 code, uint32 detail) {
  SnapshotError err;
  err.code = code;
  err.detail = 0;
  if (code == SNAPSHOT_DISKLIB) {
    // A successful disk status is success, whatever rides in its upper bits.
    if (DISKLIB_SUCCEEDED(detail)) {
      err.code = SNAPSHOT_SUCCESS;
    } else {
      err.detail = detail;
    }
  } else if (code == SNAPSHOT_FILEIO) {
    err.detail = detail;
  }
  return err;
}

// The whole detail is compared, so a cancel code with further bits set above it does not count as
// a cancel.
Bool Snapshot_ErrorIsCancel(SnapshotError err) {
  return (err.code == SNAPSHOT_DISKLIB && err.detail == DISKLIBERR_CANCELLED) ||
         (err.code == SNAPSHOT_FILEIO && err.detail == FILEIO_CANCELLED);
}

const char *Snapshot_Err2MsgString(SnapshotError err) {
  // Checked first because the code indexes the table at the end; 21 is the last valid one.
  if (err.code > SNAPSHOT_MAX_ERROR) {
    return MSG_MAGIC "(msg.snapshot.error.invalid)Invalid snapshot error";
  }
  // The two lower layers supply their own texts, so the table's DISKLIB and FILEIO entries are not
  // returned here.
  if (err.code == SNAPSHOT_DISKLIB) {
    return DiskLib_Err2MsgString(err.detail);
  }
  if (err.code == SNAPSHOT_FILEIO) {
    return FileIO_ErrorText((FileIOResult)err.detail);
  }
  return snapshotErrorTexts[err.code];
}

// Returns a pointer into the given string, past the first ')' after the magic, so there is nothing
// to free. Text without the magic or without a ')' comes back unchanged, as does NULL.
const char *SnapshotMsgStripId(const char *string) {
  const size_t magicLen = sizeof MSG_MAGIC - 1;
  if (string != NULL && strncmp(string, MSG_MAGIC, magicLen) == 0) {
    const char *close = strchr(string + magicLen, ')');
    if (close != NULL) {
      return close + 1;
    }
  }
  return string;
}

const char *Snapshot_Err2String(SnapshotError err) {
  return SnapshotMsgStripId(Snapshot_Err2MsgString(err));
}

// The flag holds for the whole process and is FALSE until this is called.
void Snapshot_SetInVMProcess(Bool inVMProcess) {
  snapshotInVMProcess = inVMProcess;
}

Bool Snapshot_IsInVMProcess(void) {
  return snapshotInVMProcess;
}
