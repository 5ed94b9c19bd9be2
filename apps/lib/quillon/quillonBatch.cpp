// Batch handles: making, opening and deleting batch files, their entries, and
// the type's slots (reload, begin-edit copy, destroy, client metadata).
//
// An entry is added whole or not at all: both locations are read before its
// group is made. An action's location is the path of its object file; a
// target's is its "url" property.
#include "apps/lib/quillon/quillonBatch.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/lib/quillon/quillonBatchInt.h"
#include "apps/lib/quillon/quillonClientMetadataInt.h"
#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHost.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonScript.h"
#include "apps/lib/quillon/quillonTeam.h"
#include "lib/misc/panic.h"

using ulm::NodeLib::Node;

// The names nest as they do in the file: "Batch" holds "BatchEntryList", which holds one
// "BatchEntry" per entry, and each entry holds the two strings "ActionURL" and "ActionTargetURL".
// These strings are the stored format, so changing one makes existing batch files unreadable.
#define QUILLON_BATCH_GROUP "Batch"
#define QUILLON_BATCH_LIST "BatchEntryList"
#define QUILLON_BATCH_ENTRY "BatchEntry"
#define QUILLON_BATCH_ACTION "ActionURL"
#define QUILLON_BATCH_TARGET "ActionTargetURL"
// The property id under which a team gives its location. A VM's comes from QUILLON_PROP_VM_URL
// instead.
#define QUILLON_BATCH_TEAM_URL 61000

// What a batch handle keeps besides its record. Both fields start out empty and are filled by
// QuillonBatch_Create for a new file or by QuillonBatchLoad for an existing one.
struct QuillonBatchData {
  // Points into the tree of the record's file and is not owned here, so it has to be fetched again
  // whenever that tree is read anew.
  Node *entryList;              // the "BatchEntryList" group
  QuillonHandle clientMetadata; // one reference
};

static QuillonBatchData *QuillonBatchNewData(void) {
  return static_cast<QuillonBatchData *>(Util_SafeCalloc(1, sizeof(QuillonBatchData)));
}

// Also runs for a batch whose making failed half way, where the client metadata may still be 0.
// The metadata handle is closed before this reference goes, because clients may hold references of
// their own from the clientMetadata slot. The entry list belongs to the file's tree and is not
// freed.
static void QuillonBatchDestroyData(void *privateData) {
  QuillonBatchData *data = static_cast<QuillonBatchData *>(privateData);
  if (data->clientMetadata != 0) {
    QuillonHandle_Close(data->clientMetadata);
    QuillonHandle_Release(data->clientMetadata);
  }
  free(data);
}

// Open handles are looked up by path, so two spellings of one file must become the same string
// first: "dir/.//b.batch" finds the batch opened as "dir/b.batch".
static std::string QuillonBatchAbsolutePath(const char *path) {
  char *copy = Quillon_AbsolutePath(path);
  std::string abs = copy;
  free(copy);
  return abs;
}

// Open, reload and begin-edit: the "Batch" group, the client metadata made or
// bound to the tree, and the entry list. The record is locked by the caller.
static QuillonErrorCode QuillonBatchLoad(QuillonHandleRecord *rec, QuillonBatchData *data) {
  // A file without a "Batch" group ends here with the error of the lookup, before anything in the
  // record has changed.
  Node *group = NULL;
  QuillonErrorCode err = QuillonFile_GetGroup(rec->file, NULL, QUILLON_BATCH_GROUP, 0, &group);
  if (err != QUILLON_OK) {
    return err;
  }
  rec->fileNode = group;
  // An existing metadata handle is bound to the new tree rather than replaced, so a client that
  // already holds it keeps a working handle over a reload. Only a first load, with the field still
  // 0, opens one.
  err = data->clientMetadata != 0
            ? QuillonClientMetadata_Reload(data->clientMetadata, rec->file, group)
            : QuillonClientMetadata_Open(rec->file, group, rec, &data->clientMetadata);
  if (err == QUILLON_OK) {
    err = QuillonFile_GetGroup(rec->file, group, QUILLON_BATCH_LIST, 0, &data->entryList);
  }
  return err;
}

// --- The type's slots --------------------------------------------------------------

static QuillonErrorCode QuillonBatchReload(QuillonHandleRecord *rec, QuillonHandle *extra) {
  if (extra != NULL) {
    *extra = 0;
  }
  // The private data is the same object before and after a reload; only its contents are
  // refreshed. QuillonBatchLock relies on this when it compares the pointer.
  QuillonBatchData *data = static_cast<QuillonBatchData *>(rec->privateData);
  return data != NULL ? QuillonBatchLoad(rec, data) : QUILLON_INVALID_ARG;
}

// The copy gets private data of its own, with an entry list in its own file's tree and a metadata
// handle of its own, so edits do not reach the edited batch before the commit. The copy's file
// must be set before this slot is called.
static QuillonErrorCode QuillonBatchBeginEdit(QuillonHandleRecord *edited,
                                              QuillonHandleRecord *copy) {
  if (edited->privateData == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonBatchData *data = QuillonBatchNewData();
  // Attached before the load, so that after a failed load the data still hangs on the copy's
  // record, where the destroy slot finds it.
  copy->privateData = data;
  return QuillonBatchLoad(copy, data);
}

// The caller gets a reference of its own and must release it; the batch keeps the one in its
// private data.
static QuillonErrorCode QuillonBatchClientMetadata(QuillonHandleRecord *rec, QuillonHandle *out) {
  QuillonBatchData *data = static_cast<QuillonBatchData *>(rec->privateData);
  if (data == NULL) {
    *out = 0;
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_AddRef(data->clientMetadata);
  *out = data->clientMetadata;
  return QUILLON_OK;
}

// Slots that are not set here stay null through the empty initializer.
QuillonHandleOps QuillonBatchInt_TypeOps(void) {
  QuillonHandleOps ops = {};
  ops.reload = QuillonBatchReload;
  ops.beginEdit = QuillonBatchBeginEdit;
  ops.destroy = QuillonBatchDestroyData;
  ops.clientMetadata = QuillonBatchClientMetadata;
  return ops;
}

// --- Making, opening and deleting ------------------------------------------------------

static QuillonHost *QuillonBatchHost(QuillonHandle host) {
  // Null for an id that is not an open Host handle, which the callers turn into
  // QUILLON_INVALID_ARG.
  void *priv = NULL;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(host, QUILLON_HANDLETYPE_HOST, &priv);
  return rec != NULL ? static_cast<QuillonHost *>(priv) : NULL;
}

// A new batch handle on file (the handle takes over the caller's reference),
// locked, with its private data; null without a free handle.
static QuillonHandleRecord *QuillonBatchNewHandle(QuillonFile *file, QuillonHandle *id) {
  QuillonHandleRecord *rec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_BATCH, file, NULL, id);
  // The caller's reference goes whether or not a handle was made. After a null result the file may
  // be touched only by a caller that holds a second reference, as QuillonBatch_Create does.
  QuillonFile_Release(file);
  if (rec != NULL) {
    rec->privateData = QuillonBatchNewData();
    QuillonHandle_Lock(rec);
  }
  return rec;
}

// Lets go of a new batch's lock and hands it out; after a failure the release
// destroys it.
static QuillonErrorCode QuillonBatchHandOut(QuillonHandleRecord *rec, QuillonHandle id,
                                            QuillonErrorCode err, QuillonHandle *batch) {
  // The lock has to go first: the release may destroy the record, and the lock with it.
  QuillonHandle_Unlock(rec);
  if (err != QUILLON_OK) {
    QuillonHandle_Release(id);
    return err;
  }
  *batch = id;
  return QUILLON_OK;
}

// Makes the file, then a handle on it, then fills the tree and saves it. A failure after the first
// step deletes the file again, so that a second try with the same path is not refused because of a
// leftover.
QuillonErrorCode QuillonBatch_Create(QuillonHandle host, const char *path, QuillonHandle *batch) {
  QuillonHost *hostRec = QuillonBatchHost(host);
  if (batch == NULL || hostRec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *batch = 0;
  // A null path must reach QuillonFile_Create as null, not as an empty string, since null is what
  // asks for a batch in memory.
  std::string abs = path != NULL ? QuillonBatchAbsolutePath(path) : std::string();
  QuillonFile *file = NULL;
  QuillonErrorCode err = QuillonFile_Create(hostRec, path != NULL ? abs.c_str() : NULL,
                                            QUILLON_OBJECT_BATCH, &file);
  if (err != QUILLON_OK) {
    return err;
  }
  QuillonFile_AddRef(file); // kept until the handle owns the file for good
  QuillonHandle id = 0;
  QuillonHandleRecord *rec = QuillonBatchNewHandle(file, &id);
  if (rec == NULL) {
    // QuillonBatchNewHandle has already dropped the first reference, so the file is still there
    // only through the one added above. It is deleted before that one goes too.
    QuillonFile_DeleteFromDisk(file);
    QuillonFile_Release(file);
    return QUILLON_TOO_MANY_HANDLES;
  }
  QuillonBatchData *data = static_cast<QuillonBatchData *>(rec->privateData);
  Node *group = NULL;
  // The groups are appended with -1 in the order in which they appear in the file: the client
  // metadata first, then the entry list.
  err = QuillonFile_AddGroup(rec->file, NULL, QUILLON_BATCH_GROUP, -1, &group);
  if (err == QUILLON_OK) {
    rec->fileNode = group;
    err = QuillonClientMetadata_Create(rec->file, group, rec, &data->clientMetadata);
  }
  if (err == QUILLON_OK) {
    err = QuillonFile_AddGroup(rec->file, group, QUILLON_BATCH_LIST, -1, &data->entryList);
  }
  if (err == QUILLON_OK) {
    // The new file holds a whole batch at once, never the empty file made first.
    err = QuillonFile_Save(rec->file);
  }
  // Covers a failed group as well as a failed save. The handle itself is let go in
  // QuillonBatchHandOut below.
  if (err != QUILLON_OK) {
    QuillonFile_DeleteFromDisk(file);
  }
  // From here on the handle's own reference alone keeps the file.
  QuillonFile_Release(file);
  return QuillonBatchHandOut(rec, id, err, batch);
}

QuillonErrorCode QuillonBatch_Open(QuillonHandle host, const char *path, QuillonHandle *batch) {
  QuillonHost *hostRec = QuillonBatchHost(host);
  if (batch == NULL || path == NULL || hostRec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *batch = 0;
  std::string abs = QuillonBatchAbsolutePath(path);
  // An open batch is handed out again without reading the file, so every client of one file shares
  // one record and sees the same entries. Loading first would give a second tree for the same
  // file.
  if (QuillonHandle_FindOpenByPath(abs.c_str(), QUILLON_FIND_BY_FILE, QUILLON_HANDLETYPE_BATCH,
                                   batch)) {
    return QUILLON_OK;
  }
  QuillonFile *file = NULL;
  int32 kind = 0;
  QuillonErrorCode err = QuillonFile_Load(hostRec, abs.c_str(), &file, &kind);
  // The load accepts object files of any kind, so a well-formed team file gets this far and is
  // refused by its kind.
  if (err == QUILLON_OK && kind != QUILLON_OBJECT_BATCH) {
    err = QUILLON_ERROR_INCORRECT_FILE_TYPE;
  }
  if (err != QUILLON_OK) {
    // After a wrong kind the file has been loaded, and its reference must be dropped here.
    QuillonFile_Release(file);
    return err;
  }
  QuillonHandle id = 0;
  QuillonHandleRecord *rec = QuillonBatchNewHandle(file, &id);
  if (rec == NULL) {
    // Nothing to release: the file's reference went in QuillonBatchNewHandle.
    return QUILLON_TOO_MANY_HANDLES;
  }
  QuillonErrorCode loaded = QuillonBatchLoad(rec,
                                             static_cast<QuillonBatchData *>(rec->privateData));
  return QuillonBatchHandOut(rec, id, loaded, batch);
}

QuillonErrorCode QuillonBatch_Delete(QuillonHandle batch) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(batch, QUILLON_HANDLETYPE_BATCH, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  // The disk comes first. If it refuses, the record still has its file and the batch goes on
  // working; whatever the cause, the client gets QUILLON_FAIL.
  QuillonErrorCode err = QuillonFile_DeleteFromDisk(rec->file);
  if (err == QUILLON_OK) {
    // The record can outlive the file while clients hold references. The null file is what
    // QuillonBatchLock checks to turn away a call that looked the batch up just before the delete.
    QuillonFile_Release(rec->file);
    rec->file = NULL;
    rec->fileNode = NULL;
  } else {
    err = QUILLON_FAIL;
  }
  QuillonHandle_Unlock(rec);
  if (err == QUILLON_OK) {
    // Closed only after the lock is released, and only when the file is gone.
    QuillonHandle_Close(batch);
  }
  return err;
}

// --- Entries -----------------------------------------------------------------------

// The batch's record and data with its lock taken; null, and no lock, for an
// id that names no open batch.
static QuillonBatchData *QuillonBatchLock(QuillonHandle batch, QuillonHandleRecord **rec) {
  // The lookup runs without the record's lock, so its result can be out of date by the time the
  // lock is held. On success the caller owns the lock and must release it on every path.
  void *priv = NULL;
  *rec = QuillonHandle_Lookup(batch, QUILLON_HANDLETYPE_BATCH, &priv);
  if (*rec == NULL || priv == NULL) {
    *rec = NULL;
    return NULL;
  }
  QuillonHandle_Lock(*rec);
  // Checked again under the lock: a call that waited here while QuillonBatch_Delete ran finds no
  // file any more.
  if ((*rec)->privateData != priv || (*rec)->file == NULL) {
    QuillonHandle_Unlock(*rec);
    *rec = NULL;
    return NULL;
  }
  return static_cast<QuillonBatchData *>(priv);
}

QuillonErrorCode QuillonBatch_GetNumEntries(QuillonHandle batch, int32 *count) {
  QuillonHandleRecord *rec = NULL;
  // With a null count the lock is never taken, so the early return below has nothing to unlock.
  QuillonBatchData *data = count != NULL ? QuillonBatchLock(batch, &rec) : NULL;
  if (data == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *count = QuillonFile_CountChildren(rec->file, data->entryList, QUILLON_BATCH_ENTRY);
  QuillonHandle_Unlock(rec);
  return QUILLON_OK;
}

// Where an action lives: its object file on disk. Null for an object that has
// none (yet).
static char *QuillonBatchActionLocation(QuillonHandle action) {
  // Any open handle type is accepted here; whether the file is really a script is checked only
  // when the entry is read back. The call comes while QuillonBatch_AddEntry holds the batch's
  // lock, so the batch is locked before the action.
  QuillonHandleRecord *rec = QuillonHandle_Lookup(action, QUILLON_LOOKUP_OPEN, NULL);
  if (rec == NULL || QuillonHandle_IsNew(action)) {
    return NULL;
  }
  QuillonHandle_Lock(rec);
  const char *path = QuillonHandle_GetFilePath(rec);
  // Copied under the lock, so that the string can be used after the lock is gone. The caller frees
  // it.
  char *location = path != NULL ? Util_SafeStrdup(path) : NULL;
  QuillonHandle_Unlock(rec);
  return location;
}

// A target's "url": a VM's or a team's with its object file on disk.
static char *QuillonBatchTargetLocation(QuillonHandle target) {
  // The type is checked before the property is read, because a script also has an object file but
  // cannot be a target.
  QuillonHandleRecord *rec = QuillonHandle_Lookup(target, QUILLON_LOOKUP_OPEN, NULL);
  if (rec == NULL || QuillonHandle_IsNew(target) ||
      (rec->type != QUILLON_HANDLETYPE_VM && rec->type != QUILLON_HANDLETYPE_VMTEAM)) {
    return NULL;
  }
  char *location = NULL;
  int32 id = rec->type == QUILLON_HANDLETYPE_VM ? QUILLON_PROP_VM_URL : QUILLON_BATCH_TEAM_URL;
  // Only a string from a successful read is passed on, so a null result is the one sign of failure
  // the caller has to check.
  if (QuillonHandle_GetStringProperty(rec, id, &location) != QUILLON_OK) {
    free(location);
    location = NULL;
  }
  return location;
}

QuillonErrorCode QuillonBatch_AddEntry(QuillonHandle batch, int32 position, QuillonHandle action,
                                       QuillonHandle target) {
  QuillonHandleRecord *rec = NULL;
  QuillonBatchData *data = QuillonBatchLock(batch, &rec);
  if (data == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // Entries of the batch itself change only by a commit, so a direct change is refused before the
  // action and target are even looked at.
  if (!rec->isWorkingCopy) {
    QuillonHandle_Unlock(rec);
    return QUILLON_HANDLE_NOT_EDITING;
  }
  char *actionUrl = QuillonBatchActionLocation(action);
  char *targetUrl = QuillonBatchTargetLocation(target);
  // Both locations have to be known before the group is made. A missing one therefore leaves the
  // list untouched and needs no undoing.
  QuillonErrorCode err = actionUrl != NULL && targetUrl != NULL ? QUILLON_OK : QUILLON_INVALID_ARG;
  Node *entry = NULL;
  if (err == QUILLON_OK) {
    // Any negative position appends, not just -1. A position with no entry fails here, as 0 does
    // on an empty list, and nothing has been added yet.
    err = QuillonFile_AddGroup(rec->file, data->entryList, QUILLON_BATCH_ENTRY,
                               position < 0 ? -1 : position, &entry);
  }
  if (err == QUILLON_OK) {
    err = QuillonFile_SetString(rec->file, entry, QUILLON_BATCH_ACTION, 0, actionUrl);
    if (err == QUILLON_OK) {
      err = QuillonFile_SetString(rec->file, entry, QUILLON_BATCH_TARGET, 0, targetUrl);
    }
    if (err != QUILLON_OK) {
      // No half entry stays behind.
      int32 index =
          position < 0
              ? QuillonFile_CountChildren(rec->file, data->entryList, QUILLON_BATCH_ENTRY) - 1
              : position;
      // The index is that of the entry just made. Appending to two entries makes three, so it is 3
      // - 1 = 2; an insert at 1 put it at 1. The result is ignored, so that err keeps the cause of
      // the failure.
      QuillonFile_RemoveChild(rec->file, data->entryList, QUILLON_BATCH_ENTRY, index);
    }
  }
  free(actionUrl);
  free(targetUrl);
  QuillonHandle_Unlock(rec);
  return err;
}

// The entries behind the removed one move up: after removing 0, the former entry 1 is entry 0.
QuillonErrorCode QuillonBatch_RemoveEntry(QuillonHandle batch, int32 position) {
  QuillonHandleRecord *rec = NULL;
  QuillonBatchData *data = QuillonBatchLock(batch, &rec);
  if (data == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonErrorCode err = rec->isWorkingCopy ? QuillonFile_RemoveChild(rec->file, data->entryList,
                                                                      QUILLON_BATCH_ENTRY, position)
                                            : QUILLON_HANDLE_NOT_EDITING;
  QuillonHandle_Unlock(rec);
  return err;
}

// Removes the "BatchEntry" children but not the list group, so data->entryList stays usable for
// later additions.
QuillonErrorCode QuillonBatch_RemoveAllEntries(QuillonHandle batch) {
  QuillonHandleRecord *rec = NULL;
  QuillonBatchData *data = QuillonBatchLock(batch, &rec);
  if (data == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonErrorCode err = rec->isWorkingCopy ? QuillonFile_RemoveChildren(rec->file, data->entryList,
                                                                         QUILLON_BATCH_ENTRY)
                                            : QUILLON_HANDLE_NOT_EDITING;
  QuillonHandle_Unlock(rec);
  return err;
}

// The object kind of the object file at location; 0 when it is none.
static int32 QuillonBatchObjectKind(QuillonHost *host, const char *location) {
  // The file is loaded only to learn its kind and dropped at once. A missing file and one that is
  // not an object file both give 0.
  QuillonFile *file = NULL;
  int32 kind = 0;
  if (QuillonFile_Load(host, location, &file, &kind) != QUILLON_OK) {
    return 0;
  }
  QuillonFile_Release(file);
  return kind;
}

// The script of an action's location. Only a script's object file is opened:
// a location read from a batch file never makes any other file a script.
static void QuillonBatchResolveAction(const char *location, QuillonHandle *action) {
  // The caller has set *action to 0, so returning early without a handle leaves "no action". An
  // open script is found first and saves loading its file.
  QuillonHost *host = QuillonHost_GetCurrent();
  if (host == NULL || location == NULL || location[0] == '\0' ||
      QuillonHandle_FindOpenByPath(location, QUILLON_FIND_BY_FILE, QUILLON_HANDLETYPE_SCRIPT,
                                   action)) {
    return;
  }
  // The kind is checked before QuillonScript_Open is called, so a location that names a text file
  // or a team file ends as 0 instead of being opened as a script.
  if (QuillonBatchObjectKind(host, location) != QUILLON_OBJECT_SCRIPT ||
      QuillonScript_Open(host->handle, location, action) != QUILLON_OK) {
    *action = 0;
  }
}

// The handle of a target's location: a VM or team open on that file, or a
// team opened now; a VM that is not open stays 0 with its type.
static void QuillonBatchResolveTarget(const char *location, int32 *type, QuillonHandle *target) {
  // Like the action's, the outs were zeroed by the caller, so each way out that sets nothing means
  // "no such object".
  if (location == NULL || location[0] == '\0') {
    return;
  }
  const int32 types[] = {QUILLON_HANDLETYPE_VM, QUILLON_HANDLETYPE_VMTEAM};
  // Open handles are tried before the disk. A hit sets both outs, and the handle comes with a new
  // reference.
  for (int32 t : types) {
    if (QuillonHandle_FindOpenByPath(location, QUILLON_FIND_BY_FILE, t, target)) {
      *type = t;
      return;
    }
  }
  QuillonHost *host = QuillonHost_GetCurrent();
  int32 kind = host != NULL ? QuillonBatchObjectKind(host, location) : 0;
  // The type alone is set and *target stays 0, which tells the client that there is a VM to open.
  if (kind == QUILLON_OBJECT_VM) {
    *type = QUILLON_HANDLETYPE_VM;
  } else if (kind == QUILLON_OBJECT_VMTEAM &&
             QuillonVMTeam_Open(host->handle, location, 0, target) == QUILLON_OK) {
    *type = QUILLON_HANDLETYPE_VMTEAM;
  }
}

// Works in two steps: the two locations are read from the tree under the batch's lock, then turned
// into handles without it. A location that leads nowhere is not an error; it gives 0 with
// QUILLON_OK.
QuillonErrorCode QuillonBatch_GetEntry(QuillonHandle batch, int32 position, QuillonHandle *action,
                                       int32 *targetType, QuillonHandle *target) {
  if (action == NULL || targetType == NULL || target == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *action = 0;
  *targetType = 0;
  *target = 0;
  QuillonHandleRecord *rec = NULL;
  QuillonBatchData *data = QuillonBatchLock(batch, &rec);
  if (data == NULL) {
    return QUILLON_INVALID_ARG;
  }
  Node *entry = NULL;
  char *actionUrl = NULL;
  char *targetUrl = NULL;
  QuillonErrorCode err = QuillonFile_GetGroup(rec->file, data->entryList, QUILLON_BATCH_ENTRY,
                                              position, &entry);
  if (err == QUILLON_OK) {
    err = QuillonFile_GetString(rec->file, entry, QUILLON_BATCH_ACTION, 0, &actionUrl);
  }
  if (err == QUILLON_OK) {
    err = QuillonFile_GetString(rec->file, entry, QUILLON_BATCH_TARGET, 0, &targetUrl);
  }
  // The strings are the call's own copies, so the batch need not stay locked while other files are
  // loaded and other handles are opened.
  QuillonHandle_Unlock(rec);
  if (err == QUILLON_OK) {
    QuillonBatchResolveAction(actionUrl, action);
    QuillonBatchResolveTarget(targetUrl, targetType, target);
  }
  // Still null when the entry was not found, which free accepts.
  free(actionUrl);
  free(targetUrl);
  return err;
}
