// Client metadata handles: their groups in the owner's object file, the
// attribute calls, the history of events with its limit, and the "MaxEvents"
// property.
#include "apps/lib/quillon/quillonClientMetadata.h"

#include <cstdlib>
#include <string>

#include "apps/lib/quillon/quillonClientMetadataInt.h"
#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "lib/misc/panic.h"

using ulm::NodeLib::Node;

// Keeps string attributes and a capped list of events in groups below the owner's group, and gives
// clients access through a handle. Make allocates the record, and one helper finds or adds the
// three groups and stores their nodes in it; a reload runs that helper again on the new tree. The
// client calls go through a small scope object that holds the handle's lock until they return, and
// the calls that change something also require a working copy in edit. Adding an event and setting
// the limit share one trim routine, while the property slots work on the record directly because
// their caller already holds the lock.
#define QUILLON_CM_GROUP "ClientMetaData"
#define QUILLON_CM_ATTRIBUTES "clientMetaDataAttributes"
#define QUILLON_CM_HISTORY "HistoryEventList"
#define QUILLON_CM_EVENT "HistoryEvent"
#define QUILLON_CM_MAX_EVENTS "MaxEvents"
#define QUILLON_CM_DEFAULT_MAX_EVENTS 2

// Private data of one handle. The two nodes belong to the file's tree and are only borrowed, so
// they must be looked up again whenever the tree is replaced; the owner is kept as a plain pointer
// for raising events on it.
struct QuillonClientMetadataData {
  QuillonHandleRecord *owner;
  Node *attributes;
  Node *history;
};

// Frees the struct alone: the nodes stay with the file's tree, and the owner is not touched.
static void QuillonClientMetadataDestroy(void *privateData) {
  free(privateData);
}

// The three groups below ownerGroup: found (the first of each name) or added.
static QuillonErrorCode QuillonClientMetadataGroups(QuillonHandleRecord *rec, QuillonFile *file,
                                                    Node *ownerGroup, Bool find) {
  // Each step runs only if the one before succeeded, because the attribute and history groups need
  // the outer group as their parent. When adding, the position -1 appends the group after those
  // already there.
  QuillonClientMetadataData *data = static_cast<QuillonClientMetadataData *>(rec->privateData);
  Node *group = NULL;
  QuillonErrorCode err = find
                             ? QuillonFile_GetOrAddGroup(file, ownerGroup, QUILLON_CM_GROUP, &group)
                             : QuillonFile_AddGroup(file, ownerGroup, QUILLON_CM_GROUP, -1, &group);
  Node *attributes = NULL;
  Node *history = NULL;
  if (err == QUILLON_OK) {
    err = find ? QuillonFile_GetOrAddGroup(file, group, QUILLON_CM_ATTRIBUTES, &attributes)
               : QuillonFile_AddGroup(file, group, QUILLON_CM_ATTRIBUTES, -1, &attributes);
  }
  if (err == QUILLON_OK) {
    err = find ? QuillonFile_GetOrAddGroup(file, group, QUILLON_CM_HISTORY, &history)
               : QuillonFile_AddGroup(file, group, QUILLON_CM_HISTORY, -1, &history);
  }
  // The record is changed only once all three groups are there, so it never holds a mix of nodes
  // from two runs.
  if (err == QUILLON_OK) {
    rec->fileNode = group;
    data->attributes = attributes;
    data->history = history;
  }
  return err;
}

static QuillonErrorCode QuillonClientMetadataMake(QuillonFile *file, Node *ownerGroup,
                                                  QuillonHandleRecord *owner, Bool find,
                                                  QuillonHandle *out) {
  // The out pointer is checked and zeroed before anything can fail, so a caller that ignores the
  // code still sees 0 and not a stale id.
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = 0;
  QuillonHandle id = 0;
  QuillonHandleRecord *rec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_CLIENT_METADATA, file, owner,
                                                 &id);
  if (rec == NULL) {
    return QUILLON_TOO_MANY_HANDLES;
  }
  // Zeroed memory leaves both node pointers null until the groups have been found or added.
  QuillonClientMetadataData *data =
      static_cast<QuillonClientMetadataData *>(Util_SafeCalloc(1, sizeof *data));
  data->owner = owner;
  rec->privateData = data;
  // The lock covers the change to the file's tree as well as the record's new pointers.
  QuillonHandle_Lock(rec);
  QuillonErrorCode err = QuillonClientMetadataGroups(rec, file, ownerGroup, find);
  QuillonHandle_Unlock(rec);
  // The lock is given up before the id is released, since rec must not be used after that. The id
  // reaches the caller only on success.
  if (err != QUILLON_OK) {
    QuillonHandle_Release(id);
    return err;
  }
  *out = id;
  return QUILLON_OK;
}

QuillonErrorCode QuillonClientMetadata_Create(QuillonFile *file, Node *ownerGroup,
                                              QuillonHandleRecord *owner, QuillonHandle *out) {
  return QuillonClientMetadataMake(file, ownerGroup, owner, FALSE, out);
}

QuillonErrorCode QuillonClientMetadata_Open(QuillonFile *file, Node *ownerGroup,
                                            QuillonHandleRecord *owner, QuillonHandle *out) {
  return QuillonClientMetadataMake(file, ownerGroup, owner, TRUE, out);
}

QuillonErrorCode QuillonClientMetadata_Reload(QuillonHandle handle, QuillonFile *file,
                                              Node *ownerGroup) {
  void *priv = NULL;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_HANDLETYPE_CLIENT_METADATA,
                                                  &priv);
  // The lookup comes first because the lock is reached through the record; without a record there
  // is nothing to lock.
  if (rec == NULL || file == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  // The record holds a reference on its file, so a change of file takes one on the new file and
  // gives back the one on the old. With the same file nothing is counted, which keeps the
  // references balanced.
  if (rec->file != file) {
    QuillonFile_AddRef(file);
    QuillonFile_Release(rec->file);
    rec->file = file;
  }
  // Runs even when the file object is unchanged, since its content may have been loaded again and
  // the stored nodes would then belong to the earlier tree.
  QuillonErrorCode err = QuillonClientMetadataGroups(rec, file, ownerGroup, TRUE);
  QuillonHandle_Unlock(rec);
  return err;
}

// --- The client calls ------------------------------------------------------------------

// The handle locked for a call's run; Ok() is FALSE for an id that is no
// client metadata handle.
class QuillonClientMetadataAccess {
 public:
  // Finds the record, locks it, and only then reads the private data. An id of another type leaves
  // both members null and takes no lock.
  explicit QuillonClientMetadataAccess(QuillonHandle handle) {
    void *priv = NULL;
    rec_ = QuillonHandle_Lookup(handle, QUILLON_HANDLETYPE_CLIENT_METADATA, &priv);
    if (rec_ != NULL) {
      QuillonHandle_Lock(rec_);
      data_ = static_cast<QuillonClientMetadataData *>(rec_->privateData);
    }
  }
  // Unlocks on every way out of a call, early returns included, but only if the constructor took
  // the lock.
  ~QuillonClientMetadataAccess() {
    if (rec_ != NULL) {
      QuillonHandle_Unlock(rec_);
    }
  }
  // A copy would unlock the same record a second time when it is destroyed, so copying is ruled
  // out.
  QuillonClientMetadataAccess(const QuillonClientMetadataAccess &) = delete;
  QuillonClientMetadataAccess &operator=(const QuillonClientMetadataAccess &) = delete;

  bool Ok() const { return rec_ != NULL && data_ != NULL && rec_->file != NULL; }
  // Reads rec_ without a null test, so Ok() has to be checked first. The client calls keep that
  // order, which also means a bad id gives the argument error and not the editing one.
  bool Editing() const { return rec_->isWorkingCopy && rec_->editState == QUILLON_EDIT_EDITING; }
  QuillonHandleRecord *Rec() const { return rec_; }
  QuillonFile *File() const { return rec_->file; }
  QuillonClientMetadataData *Data() const { return data_; }

 private:
  QuillonHandleRecord *rec_ = NULL;
  QuillonClientMetadataData *data_ = NULL;
};

QuillonErrorCode QuillonClientMetadata_GetString(QuillonHandle handle, const char *name,
                                                 char **value) {
  QuillonClientMetadataAccess a(handle);
  if (!a.Ok() || name == NULL || value == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *value = NULL;
  // Index 0 asks for the first child of that name; the other attribute calls use the same index,
  // so they all work on the same entry.
  return QuillonFile_GetString(a.File(), a.Data()->attributes, name, 0, value);
}

QuillonErrorCode QuillonClientMetadata_SetString(QuillonHandle handle, const char *name,
                                                 const char *value) {
  QuillonClientMetadataAccess a(handle);
  if (!a.Ok() || name == NULL) {
    return QUILLON_INVALID_ARG;
  }
  if (!a.Editing()) {
    return QUILLON_HANDLE_NOT_EDITING;
  }
  QuillonErrorCode err = QuillonFile_SetString(a.File(), a.Data()->attributes, name, 0, value);
  // Events are raised only after the value has been stored, and while this call still holds the
  // lock. The owner is told as well, so a listener on the working copy learns of changes to its
  // metadata.
  if (err == QUILLON_OK) {
    QuillonHandle_NotifyEvent(a.Rec(), QUILLON_EVENT_PROPERTIES_CHANGED, 0);
    if (a.Data()->owner != NULL) {
      QuillonHandle_NotifyEvent(a.Data()->owner, QUILLON_EVENT_PROPERTIES_CHANGED, 0);
    }
  }
  return err;
}

QuillonErrorCode QuillonClientMetadata_AppendString(QuillonHandle handle, const char *name,
                                                    const char *suffix) {
  QuillonClientMetadataAccess a(handle);
  if (!a.Ok() || name == NULL || suffix == NULL) {
    return QUILLON_INVALID_ARG;
  }
  if (!a.Editing()) {
    return QUILLON_HANDLE_NOT_EDITING;
  }
  char *old = NULL;
  QuillonErrorCode err = QuillonFile_GetString(a.File(), a.Data()->attributes, name, 0, &old);
  // A missing attribute ends the call here, before the write, which is why appending never creates
  // one.
  if (err != QUILLON_OK) {
    return err;
  }
  // The old value is copied into the joined string before it is freed. With "blue" stored and
  // "-green" as suffix, "blue-green" is written back.
  std::string joined = std::string(old != NULL ? old : "") + suffix;
  free(old);
  return QuillonFile_SetString(a.File(), a.Data()->attributes, name, 0, joined.c_str());
}

QuillonErrorCode QuillonClientMetadata_RemoveString(QuillonHandle handle, const char *name) {
  QuillonClientMetadataAccess a(handle);
  if (!a.Ok() || name == NULL) {
    return QUILLON_INVALID_ARG;
  }
  if (!a.Editing()) {
    return QUILLON_HANDLE_NOT_EDITING;
  }
  return QuillonFile_RemoveChild(a.File(), a.Data()->attributes, name, 0);
}

QuillonErrorCode QuillonClientMetadata_GetNumHistoryEvents(QuillonHandle handle, int32 *count) {
  QuillonClientMetadataAccess a(handle);
  if (!a.Ok() || count == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *count = QuillonFile_CountChildren(a.File(), a.Data()->history, QUILLON_CM_EVENT);
  return QUILLON_OK;
}

QuillonErrorCode QuillonClientMetadata_GetHistoryEvent(QuillonHandle handle, int32 index,
                                                       int32 *eventType, char **description,
                                                       int32 *startTime, int32 *stopTime,
                                                       int32 *result) {
  QuillonClientMetadataAccess a(handle);
  if (!a.Ok()) {
    return QUILLON_INVALID_ARG;
  }
  // Cleared before the first read, so the cleanup at the end can free it whichever read failed,
  // and a value the caller left in it is never freed.
  if (description != NULL) {
    *description = NULL;
  }
  Node *event = NULL;
  // Index 0 is the oldest event. An index past the end fails here, and the reads below are then
  // skipped because each one tests err.
  QuillonErrorCode err = QuillonFile_GetGroup(a.File(), a.Data()->history, QUILLON_CM_EVENT, index,
                                              &event);
  QuillonFile *file = a.File();
  if (err == QUILLON_OK && eventType != NULL) {
    err = QuillonFile_GetInteger(file, event, "EventType", NULL, 0, eventType);
  }
  if (err == QUILLON_OK && description != NULL) {
    err = QuillonFile_GetString(file, event, "Description", 0, description);
  }
  if (err == QUILLON_OK && startTime != NULL) {
    err = QuillonFile_GetInteger(file, event, "StartTime", NULL, 0, startTime);
  }
  if (err == QUILLON_OK && stopTime != NULL) {
    err = QuillonFile_GetInteger(file, event, "StopTime", NULL, 0, stopTime);
  }
  if (err == QUILLON_OK && result != NULL) {
    err = QuillonFile_GetInteger(file, event, "Result", NULL, 0, result);
  }
  // A later read can fail after the description was fetched, for example when "StopTime" is
  // missing. The string is then freed and nulled, so the caller owns nothing after an error;
  // integers already written stay as they are.
  if (err != QUILLON_OK && description != NULL) {
    free(*description);
    *description = NULL;
  }
  return err;
}

// The history's limit: "MaxEvents", or 2 when absent.
static QuillonErrorCode QuillonClientMetadataMaxEvents(QuillonHandleRecord *rec, int32 *max) {
  // Only a missing entry turns into the default; any other read error goes back to the caller, so
  // a bad value is not taken for 2.
  QuillonErrorCode err = QuillonFile_GetInteger(rec->file, rec->fileNode, QUILLON_CM_MAX_EVENTS,
                                                NULL, 0, max);
  if (err == QUILLON_NOT_FOUND) {
    *max = QUILLON_CM_DEFAULT_MAX_EVENTS;
    err = QUILLON_OK;
  }
  return err;
}

// Drops the oldest events while at least keepBelow remain.
static QuillonErrorCode QuillonClientMetadataTrim(QuillonHandleRecord *rec, Node *history,
                                                  int32 keepBelow) {
  int32 count = QuillonFile_CountChildren(rec->file, history, QUILLON_CM_EVENT);
  // New events are appended, so index 0 is the oldest. Five events and keepBelow 3 remove three
  // and leave two. With keepBelow 0 the test still holds at count 0, and the removal that finds no
  // event ends the loop with its error.
  while (count >= keepBelow) {
    QuillonErrorCode err = QuillonFile_RemoveChild(rec->file, history, QUILLON_CM_EVENT, 0);
    if (err != QUILLON_OK) {
      return err;
    }
    count--;
  }
  return QUILLON_OK;
}

QuillonErrorCode QuillonClientMetadata_AddHistoryEvent(QuillonHandle handle, int32 eventType,
                                                       const char *description, int32 startTime,
                                                       int32 stopTime, int32 result) {
  QuillonClientMetadataAccess a(handle);
  if (!a.Ok()) {
    return QUILLON_INVALID_ARG;
  }
  if (!a.Editing()) {
    return QUILLON_HANDLE_NOT_EDITING;
  }
  int32 max = 0;
  QuillonErrorCode err = QuillonClientMetadataMaxEvents(a.Rec(), &max);
  // Room is made before the new event goes in. With a limit of 2 and events "1" and "2", the trim
  // drops "1", and adding "3" leaves "2" and "3".
  if (err == QUILLON_OK) {
    err = QuillonClientMetadataTrim(a.Rec(), a.Data()->history, max);
  }
  Node *event = NULL;
  QuillonFile *file = a.File();
  if (err == QUILLON_OK) {
    err = QuillonFile_AddGroup(file, a.Data()->history, QUILLON_CM_EVENT, -1, &event);
  }
  if (err == QUILLON_OK) {
    err = QuillonFile_SetInteger(file, event, "EventType", NULL, 0, eventType);
  }
  // A null description is stored as an empty string, so the entry exists and reading the event
  // back does not fail on it.
  if (err == QUILLON_OK) {
    err = QuillonFile_SetString(file, event, "Description", 0,
                                description != NULL ? description : "");
  }
  if (err == QUILLON_OK) {
    err = QuillonFile_SetInteger(file, event, "StartTime", NULL, 0, startTime);
  }
  if (err == QUILLON_OK) {
    err = QuillonFile_SetInteger(file, event, "StopTime", NULL, 0, stopTime);
  }
  if (err == QUILLON_OK) {
    err = QuillonFile_SetInteger(file, event, "Result", NULL, 0, result);
  }
  return err;
}

QuillonErrorCode QuillonClientMetadata_ClearHistory(QuillonHandle handle) {
  QuillonClientMetadataAccess a(handle);
  if (!a.Ok()) {
    return QUILLON_INVALID_ARG;
  }
  if (!a.Editing()) {
    return QUILLON_HANDLE_NOT_EDITING;
  }
  // Removes the events but not the group that holds them, so the stored history node stays valid
  // for later additions. The limit is kept too.
  return QuillonFile_RemoveChildren(a.File(), a.Data()->history, QUILLON_CM_EVENT);
}

// --- The type's slots --------------------------------------------------------------------

// Both run with the handle's lock held.
static QuillonErrorCode QuillonClientMetadataGetInt(QuillonHandleRecord *rec, int32 id,
                                                    int32 *out) {
  // The id is tested before anything else, so an unknown property gives its own code even when the
  // other arguments are bad.
  if (id != QUILLON_PROP_CLIENT_METADATA_MAX_EVENTS) {
    return QUILLON_UNRECOGNIZED_PROPERTY;
  }
  if (rec->file == NULL || out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  return QuillonClientMetadataMaxEvents(rec, out);
}

// Stores the limit; a history at or above it keeps limit - 1 events.
static QuillonErrorCode QuillonClientMetadataSetInt(QuillonHandleRecord *rec, int32 id,
                                                    int32 value) {
  if (id != QUILLON_PROP_CLIENT_METADATA_MAX_EVENTS) {
    return QUILLON_UNRECOGNIZED_PROPERTY;
  }
  QuillonClientMetadataData *data = static_cast<QuillonClientMetadataData *>(rec->privateData);
  if (rec->file == NULL || data == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // The limit goes into the metadata group itself, next to the history list, where the next
  // addition reads it.
  QuillonErrorCode err = QuillonFile_SetInteger(rec->file, rec->fileNode, QUILLON_CM_MAX_EVENTS,
                                                NULL, 0, value);
  if (err != QUILLON_OK) {
    return err;
  }
  // Uses the same trim as an addition but appends nothing, hence one event fewer than the limit:
  // five events and a limit of 3 leave two, while two events and a limit of 3 stay as they are.
  return QuillonClientMetadataTrim(rec, data->history, value);
}

QuillonHandleOps QuillonClientMetadataInt_TypeOps(void) {
  // Value initialization leaves the slots that are not set here null.
  QuillonHandleOps ops = {};
  ops.getInt = QuillonClientMetadataGetInt;
  ops.setInt = QuillonClientMetadataSetInt;
  ops.destroy = QuillonClientMetadataDestroy;
  return ops;
}
