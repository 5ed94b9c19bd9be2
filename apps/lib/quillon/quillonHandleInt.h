// The handle table and the type registry, as the library's own modules see
// them. The table turns ids into records: chunks of 64 records, id = chunk
// number x 64 + slot, never 0; freed records go back to the head of a free
// list. The registry mutex guards the table, every lookup and the scan for an
// open file; each record's recursive lock guards its fields (children share
// their parent's). Locks are taken in that order: registry, then handle.
//
// A record is destroyed when its count reaches 0 while no thread is inside its
// lock; the last thread to leave the lock destroys it then. Lookups take no
// reference.
#pragma once

#include <atomic>
#include <pthread.h>

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/ulm/ulmNode.h"

struct QuillonFile;
struct QuillonPropertyDesc;
struct QuillonHandleRecord;
struct VmdbCtx;

// Record flags.
enum {
  QUILLON_HANDLE_CLOSED = 0x10,
  QUILLON_HANDLE_DESTROYING = 0x20,
  QUILLON_HANDLE_STALE = 0x40,
  QUILLON_HANDLE_DESTROY_ON_WORKER = 0x80,
  QUILLON_HANDLE_CLOSING = 0x100,
  QUILLON_HANDLE_VMDB_LENT = 0x200,
  QUILLON_HANDLE_OWNS_LOCK = 0x400,
};

// Busy flags.
enum {
  QUILLON_HANDLE_BUSY_COMMIT = 0x1,
};

// Registry flags of a type.
enum {
  QUILLON_TYPE_DEFINED = 1,
  QUILLON_TYPE_INSTANTIABLE = 2,
  QUILLON_TYPE_PERSISTABLE = 4,
  QUILLON_TYPE_DEVICE_TREE = 8,
};

// Lookup's "wanted": any open handle, any allocated one; 2 and above a type.
enum {
  QUILLON_LOOKUP_OPEN = 0,
  QUILLON_LOOKUP_ANY = 1,
};

// A type's operation slots; an empty slot is an operation the type lacks. The
// value slots serve the property rows of storage "type operation".
struct QuillonHandleOps {
  QuillonErrorCode (*getString)(QuillonHandleRecord *rec, int32 id, char **out);
  QuillonErrorCode (*setString)(QuillonHandleRecord *rec, int32 id, const char *value);
  QuillonErrorCode (*getInt)(QuillonHandleRecord *rec, int32 id, int32 *out);
  QuillonErrorCode (*setInt)(QuillonHandleRecord *rec, int32 id, int32 value);
  QuillonErrorCode (*getBool)(QuillonHandleRecord *rec, int32 id, Bool *out);
  QuillonErrorCode (*setBool)(QuillonHandleRecord *rec, int32 id, Bool value);
  QuillonErrorCode (*getHandle)(QuillonHandleRecord *rec, int32 id, QuillonHandle *out);
  QuillonErrorCode (*setHandle)(QuillonHandleRecord *rec, int32 id, QuillonHandle value);
  QuillonErrorCode (*getInt64)(QuillonHandleRecord *rec, int32 id, int64 *out);
  QuillonErrorCode (*setInt64)(QuillonHandleRecord *rec, int32 id, int64 value);
  QuillonErrorCode (*getBlob)(QuillonHandleRecord *rec, int32 id, int32 *size, uint8 **out);
  QuillonErrorCode (*setBlob)(QuillonHandleRecord *rec, int32 id, int32 size, const uint8 *data);
  QuillonErrorCode (*reload)(QuillonHandleRecord *rec, QuillonHandle *out);
  QuillonErrorCode (*beginEdit)(QuillonHandleRecord *edited, QuillonHandleRecord *copy);
  QuillonErrorCode (*discard)(QuillonHandleRecord *copy);
  QuillonErrorCode (*saveAs)(QuillonHandleRecord *rec);
  void (*destroy)(void *privateData);
  QuillonErrorCode (*commit)(QuillonHandleRecord *copy, Bool flag, Bool *continuesAsync);
  QuillonErrorCode (*afterCommit)(QuillonHandleRecord *copy);
  QuillonErrorCode (*clientMetadata)(QuillonHandleRecord *rec, QuillonHandle *out);
};

struct QuillonEventCallback {
  int32 kind;
  QuillonEventProc fn;
  void *clientData;
  QuillonEventCallback *next;
};

struct QuillonHandleRecord {
  int32 id;
  int32 type; // 0: a free slot
  std::atomic<int32> refCount;
  void *privateData;
  uint32 flags;
  uint32 busyFlags;
  pthread_mutex_t *lock;        // recursive; owned with QUILLON_HANDLE_OWNS_LOCK
  std::atomic<int32> lockDepth; // threads inside the lock or waiting for it
  QuillonFile *file;            // one reference held
  ulm::NodeLib::Node *fileNode; // the object's node in the file; null: the root
  char *vmdbPath;
  VmdbCtx *vmdbCtx; // freed with the record when it owns its lock
  char *commandPath;
  const QuillonHandleOps *ops;
  const QuillonPropertyDesc *propertyTable;
  QuillonHandleRecord *parent;
  Bool isWorkingCopy;
  int32 editState;
  Bool commitHookPending;
  QuillonHandle commitResumeJob;
  QuillonHandle commitJob;
  QuillonHandleRecord *editedHandle;
  QuillonHandleRecord *workingCopy;
  QuillonEventCallback *callbacks; // newest first
  int32 needsRepair;
  int32 checkCount;
  QuillonHandleRecord *freeLink;
  std::atomic<bool> destroyClaimed; // the one thread that destroys has claimed it
};

struct QuillonHandleTypeInfo {
  const char *name; // "Unnamed" until defined
  int32 id;
  uint32 flags;
  int32 parent; // 0: none
  QuillonHandleOps ops;
  const QuillonPropertyDesc *propertyTable;
};

// Empties the table and defines the registry's types: 0, or 2 when the
// registry mutex cannot be made. Called once by the library's start, before
// the first handle.
QuillonErrorCode QuillonHandleTypes_Init(void);
// The registry entry of a type id (below QUILLON_HANDLETYPE_COUNT), or null.
QuillonHandleTypeInfo *QuillonHandleType_GetInfo(int32 type);
Bool QuillonHandleType_IsA(int32 type, int32 ancestor);
int32 QuillonHandleType_GetRoot(int32 type);

// A new record with one reference, or null when no lock can be made for it
// (callers answer 1002). With a parent it shares the parent's lock. file, when
// given, gets a reference of its own.
QuillonHandleRecord *QuillonHandle_Alloc(int32 type, QuillonFile *file, QuillonHandleRecord *parent,
                                         QuillonHandle *outId);
QuillonHandleRecord *QuillonHandle_Lookup(QuillonHandle id, int32 wanted, void **privateData);
// As Lookup, but a working copy gives the record it edits.
QuillonHandleRecord *QuillonHandle_LookupEdited(QuillonHandle id, int32 wanted, void **privateData);
void QuillonHandle_Lock(QuillonHandleRecord *rec);
void QuillonHandle_Unlock(QuillonHandleRecord *rec);
// Runs the destruction (or hands it to a worker); for the library's own paths.
void QuillonHandle_Destroy(QuillonHandleRecord *rec);

void QuillonHandle_SetStale(QuillonHandle handle, Bool on);
Bool QuillonHandle_IsStale(QuillonHandle handle);
Bool QuillonHandle_IsNew(QuillonHandle handle);
// The path of the object file (for a working copy, of the edited one's); not a copy.
const char *QuillonHandle_GetFilePath(QuillonHandleRecord *rec);
// Lends the context (it stays the record's) and copies the two paths: 3 for an
// invalid handle. Every out may be null.
QuillonErrorCode QuillonHandle_GetVmdb(QuillonHandle handle, VmdbCtx **ctx, char **vmdbPath,
                                       char **commandPath);

// Modes of the scan for an open handle.
enum {
  QUILLON_FIND_BY_FILE = 0,
  QUILLON_FIND_BY_VMDB_PATH = 1,
  QUILLON_FIND_BY_CONFIG_PATH = 2, // VM handles only
};
// TRUE and a new reference in *out (may be null) for the first match.
Bool QuillonHandle_FindOpenByPath(const char *path, int32 mode, int32 type, QuillonHandle *out);

int32 QuillonHandle_CountEventCallbacks(QuillonHandleRecord *rec, int32 kind);
// Delivers the event at once when embedded or for kind 3, else from a worker.
QuillonErrorCode QuillonHandle_NotifyEvent(QuillonHandleRecord *rec, int32 kind,
                                           QuillonHandle extra);
// Calls every callback of the kind now, in the calling thread.
void QuillonHandle_FireEvent(QuillonHandleRecord *rec, int32 kind, QuillonHandle extra);

// Working copies, for the types' hooks. Edit states of a copy.
enum {
  QUILLON_EDIT_IDLE = 0,
  QUILLON_EDIT_EDITING = 1,
  QUILLON_EDIT_COMMIT_REQUESTED = 2,
  QUILLON_EDIT_SAVING = 3,
  QUILLON_EDIT_FINISHING = 4,
};
// Makes a handle made already a working copy (a child handle's, in a
// begin-edit hook); edited may be 0. 3 for an invalid id, 7003 when the edited
// handle has a copy.
QuillonErrorCode QuillonHandle_LinkWorkingCopy(QuillonHandle edited, QuillonHandle copy);
// The commit's state machine; a hook that went on asynchronously calls it
// again with its result when its work ends.
void QuillonHandle_RunCommit(QuillonHandleRecord *copy, QuillonErrorCode error);
// The record's commit resume job, made when missing, whose completion calls
// QuillonHandle_RunCommit (record, 0): for hooks that start operations.
QuillonErrorCode QuillonHandle_EnsureCommitJob(QuillonHandleRecord *rec);

// What the handle tests read of the table.
int32 QuillonHandleInt_LiveCount(void);
