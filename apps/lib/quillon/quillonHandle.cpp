// The handle table, the type registry, counting and destruction, the handles'
// locks, the object-file locks, the scan for an open handle and event
// callbacks.
//
// Destruction is decided by two counters: the reference count and the number
// of threads inside (or waiting for) the record's lock. Whoever brings the
// second to zero with the first at zero, or the first to zero with the second
// at zero, claims the destruction; one claim wins, and it runs after the
// claimer has let go of the lock, so the lock is never destroyed while held.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonClientMetadataInt.h"
#include "apps/lib/quillon/quillonBackingInt.h"
#include "apps/lib/quillon/quillonBatchInt.h"
#include "apps/lib/quillon/quillonDeviceInt.h"
#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHostDiskInt.h"
#include "apps/lib/quillon/quillonSnapshotInt.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonInt.h"
#include "apps/lib/quillon/quillonJobInt.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonPropertyList.h"
#include "apps/lib/quillon/quillonPvnInt.h"
#include "apps/lib/quillon/quillonScriptInt.h"
#include "apps/lib/quillon/quillonTeamInt.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/misc/panic.h"
#include "lib/sync/syncRecMutex.h"
#include "lib/vmdb/vmdb.h"

#define QUILLON_CHUNK_SLOTS 64
// Event delivery collects up to this many callbacks without allocating.
#define QUILLON_EVENT_LOCAL 15

struct QuillonHandleTable {
  // Each entry points to a separately allocated block of QUILLON_CHUNK_SLOTS records. Growing the
  // table reallocates only this array of pointers, so a QuillonHandleRecord pointer stays good
  // while the table grows.
  QuillonHandleRecord **chunks;
  int32 chunkCount;
  // Also the first id past the end, as the chunks number their slots without gaps: two chunks give
  // 128 slots and ids 0 to 127.
  int32 slotCount;
  // Linked through freeLink, last in first out. Slot 0 is never put on it, so 0 can mean "no
  // handle".
  QuillonHandleRecord *freeList;
  // Records allocated and not yet destroyed. A closed handle still counts until its last reference
  // goes.
  int32 liveCount;
};

static QuillonHandleTable quillonTable;
static SyncRecMutex quillonRegistryMutex;
// Lets QuillonHandleTypes_Init run more than once without initialising a mutex that already
// exists.
static Bool quillonRegistryMutexMade;
// Indexed by type id. Records keep pointers to the ops in here, so an entry must stay in place
// while records of its type live.
static QuillonHandleTypeInfo quillonTypes[QUILLON_HANDLETYPE_COUNT];

// Holds the registry mutex for a scope, so each early return lets go of it. The mutex is
// recursive, and the code relies on that: QuillonHandle_LookupEdited and
// QuillonHandle_FindOpenByPath call other functions that take it again.
class QuillonRegistryLock {
 public:
  QuillonRegistryLock() { SyncRecMutex_Lock(&quillonRegistryMutex); }
  ~QuillonRegistryLock() { SyncRecMutex_Unlock(&quillonRegistryMutex); }
  QuillonRegistryLock(const QuillonRegistryLock &) = delete;
  QuillonRegistryLock &operator=(const QuillonRegistryLock &) = delete;
};

// --- The registry ------------------------------------------------------------------

struct QuillonTypeDef {
  int32 id;
  const char *name;
  uint32 flags;
  // The type id one step up, or 0 for a type at the root of its chain.
  int32 parent;
};

#define QT_D QUILLON_TYPE_DEFINED
#define QT_I QUILLON_TYPE_INSTANTIABLE
#define QT_P QUILLON_TYPE_PERSISTABLE
#define QT_T QUILLON_TYPE_DEVICE_TREE

// Rows are stored by their id, so their order here does not matter. An id with no row keeps the
// name "Unnamed" and no flags, which leaves it without QUILLON_TYPE_DEFINED.
static const QuillonTypeDef quillonTypeDefs[] = {
    {0, "Deleted", QT_D | QT_I, 0},
    {1, "Deleted", QT_D | QT_I, 0},
    {QUILLON_HANDLETYPE_HOST, "Host", QT_D | QT_I, 0},
    {QUILLON_HANDLETYPE_CLIENT_METADATA, "ClientMetadata", QT_D | QT_I, 0},
    {QUILLON_HANDLETYPE_VM, "VM", QT_D | QT_I | QT_P, 0},
    {QUILLON_HANDLETYPE_VMTEAM, "VMTeam", QT_D | QT_I | QT_P, 0},
    {QUILLON_HANDLETYPE_LAN_SEGMENT, "LAN Segment", QT_D | QT_I, 0},
    {QUILLON_HANDLETYPE_SCRIPT, "QuillonScript", QT_D | QT_I | QT_P, 0},
    {QUILLON_HANDLETYPE_JOB, "Callback", QT_D | QT_I, 0},
    {QUILLON_HANDLETYPE_BATCH, "Batch", QT_D | QT_I | QT_P, 0},
    {QUILLON_HANDLETYPE_PROPERTY_LIST, "PropertyList", QT_D | QT_I, 0},
    {QUILLON_HANDLETYPE_SNAPSHOT, "Snapshot", QT_D | QT_I, 0},
    {QUILLON_HANDLETYPE_HOST_DISK, "HostDisk", QT_D | QT_I, 0},
    {QUILLON_HANDLETYPE_VD_BACKING, "VDBacking", QT_D | QT_P | QT_T, 0},
    {QUILLON_HANDLETYPE_VD_DEVICE_BACKING, "VDDeviceBacking", QT_D | QT_I | QT_P | QT_T, 30},
    {QUILLON_HANDLETYPE_VD_REMOTE_DEVICE_BACKING, "VDRemoteDeviceBacking",
     QT_D | QT_I | QT_P | QT_T, 30},
    {QUILLON_HANDLETYPE_VD_FILE_BACKING, "VDFileBacking", QT_D | QT_I | QT_P | QT_T, 30},
    {QUILLON_HANDLETYPE_VD_PIPE_BACKING, "VDPipeBacking", QT_D | QT_I | QT_P | QT_T, 30},
    {QUILLON_HANDLETYPE_VD_SWITCH_BACKING, "VDSwitchBacking", QT_D | QT_I | QT_P | QT_T, 30},
    {QUILLON_HANDLETYPE_VD_LEGACY_SWITCH_BACKING, "VDLegacySwitchBacking",
     QT_D | QT_I | QT_P | QT_T, 30},
    {QUILLON_HANDLETYPE_VM_DEVICE, "VMDevice", QT_D | QT_P | QT_T, 0},
    {QUILLON_HANDLETYPE_SCSI_CONTROLLER, "SCSI Controller", QT_D | QT_I | QT_P | QT_T, 70},
    {QUILLON_HANDLETYPE_USB_CONTROLLER, "USB Controller", QT_D | QT_I | QT_P | QT_T, 70},
    {QUILLON_HANDLETYPE_DISK, "Disk", QT_D | QT_I | QT_P | QT_T, 70},
    {QUILLON_HANDLETYPE_CDROM, "CD-ROM", QT_D | QT_I | QT_P | QT_T, 70},
    {QUILLON_HANDLETYPE_FLOPPY, "Floppy", QT_D | QT_I | QT_P | QT_T, 70},
    {QUILLON_HANDLETYPE_SCSI_GENERIC, "SCSI-Generic", QT_D | QT_I | QT_P | QT_T, 70},
    {QUILLON_HANDLETYPE_NIC, "NIC", QT_D | QT_I | QT_P | QT_T, 70},
    {QUILLON_HANDLETYPE_SERIAL_PORT, "SerialPort", QT_D | QT_I | QT_P | QT_T, 70},
    {QUILLON_HANDLETYPE_PARALLEL_PORT, "ParallelPort", QT_D | QT_I | QT_P | QT_T, 70},
    {QUILLON_HANDLETYPE_SOUND, "Sound", QT_D | QT_P | QT_T, 70},
    {QUILLON_HANDLETYPE_SOUND_ES1371, "Sound Ensoniq 1371", QT_D | QT_I | QT_P | QT_T, 107},
    {QUILLON_HANDLETYPE_SOUND_SB16, "Sound SB16", QT_D | QT_I | QT_P | QT_T, 107},
};

// Frees the memory of the records but does not run their destroy functions. The memset also clears
// the free list, which pointed into the freed chunks, so the next QuillonHandle_Alloc has to grow
// the table from id 0 again.
static void QuillonHandleFreeChunks(void) {
  for (int32 i = 0; i < quillonTable.chunkCount; i++) {
    free(quillonTable.chunks[i]);
  }
  free(quillonTable.chunks);
  memset(&quillonTable, 0, sizeof quillonTable);
}

// Must run before any other function here, since they all rely on the mutex and the type entries
// it sets up. A repeated call keeps the mutex but empties the table, so ids and record pointers
// from before it must no longer be used.
QuillonErrorCode QuillonHandleTypes_Init(void) {
  if (!quillonRegistryMutexMade) {
    if (!SyncRecMutex_Init(&quillonRegistryMutex, NULL)) {
      return QUILLON_OUT_OF_MEMORY;
    }
    quillonRegistryMutexMade = TRUE;
  }
  QuillonRegistryLock hold;
  QuillonHandleFreeChunks();
  // Every entry is reset first, so nothing from an earlier call survives in an id that has no row
  // in quillonTypeDefs.
  for (int32 i = 0; i < QUILLON_HANDLETYPE_COUNT; i++) {
    QuillonHandleTypeInfo *t = &quillonTypes[i];
    memset(t, 0, sizeof *t);
    t->name = "Unnamed";
    t->id = i;
  }
  for (const QuillonTypeDef &d : quillonTypeDefs) {
    QuillonHandleTypeInfo *t = &quillonTypes[d.id];
    t->name = d.name;
    t->flags = d.flags;
    t->parent = d.parent;
    t->propertyTable = QuillonProperty_GetTypeTable(d.id);
  }
  quillonTypes[QUILLON_HANDLETYPE_HOST].ops = QuillonHostInt_TypeOps();
  quillonTypes[QUILLON_HANDLETYPE_CLIENT_METADATA].ops = QuillonClientMetadataInt_TypeOps();
  quillonTypes[QUILLON_HANDLETYPE_SCRIPT].ops = QuillonScriptInt_TypeOps();
  quillonTypes[QUILLON_HANDLETYPE_JOB].ops = QuillonJobInt_TypeOps();
  quillonTypes[QUILLON_HANDLETYPE_VM].ops = QuillonVMInt_TypeOps();
  quillonTypes[QUILLON_HANDLETYPE_VMTEAM].ops = QuillonVMTeamInt_TypeOps();
  quillonTypes[QUILLON_HANDLETYPE_BATCH].ops = QuillonBatchInt_TypeOps();
  quillonTypes[QUILLON_HANDLETYPE_LAN_SEGMENT].ops = QuillonLanSegmentInt_TypeOps();
  // A property list needs only a destroy function. Its other ops stay NULL from the memset, and
  // callers test for that before they call one.
  quillonTypes[QUILLON_HANDLETYPE_PROPERTY_LIST].ops.destroy = QuillonPropertyList_FreeData;
  quillonTypes[QUILLON_HANDLETYPE_HOST_DISK].ops = QuillonHostDiskInt_TypeOps();
  quillonTypes[QUILLON_HANDLETYPE_SNAPSHOT].ops = QuillonSnapshotInt_TypeOps();
  // The range may take in ids that are not devices, so each is checked through its parents. This
  // has to come after the loop over quillonTypeDefs, which fills in the parents that
  // QuillonHandleType_IsA walks.
  for (int32 kind = QUILLON_HANDLETYPE_VM_DEVICE; kind <= QUILLON_HANDLETYPE_SOUND_SB16; kind++) {
    if (QuillonHandleType_IsA(kind, QUILLON_HANDLETYPE_VM_DEVICE)) {
      quillonTypes[kind].ops = QuillonDeviceInt_TypeOps();
    }
  }
  for (int32 kind = QUILLON_HANDLETYPE_VD_BACKING; kind <= QUILLON_HANDLETYPE_VD_LEGACY_SWITCH_BACKING;
       kind++) {
    quillonTypes[kind].ops = QuillonBackingInt_TypeOps();
  }
  return QUILLON_OK;
}

// The bounds check comes before the indexing, so a negative id or one past the end gives NULL. An
// id in range without a definition still gives an entry, the "Unnamed" one.
QuillonHandleTypeInfo *QuillonHandleType_GetInfo(int32 type) {
  return type >= 0 && type < QUILLON_HANDLETYPE_COUNT ? &quillonTypes[type] : NULL;
}

// Walks up from the type itself, so a type counts as its own ancestor. A Disk is compared as
// itself, then as its parent 70, and the walk ends at parent 0. Type 0 matches nothing, not even
// an ancestor of 0.
Bool QuillonHandleType_IsA(int32 type, int32 ancestor) {
  // A parent chain is at most a few types long; the bound only guards the walk.
  for (int32 steps = 0; type > 0 && type < QUILLON_HANDLETYPE_COUNT && steps < 8; steps++) {
    if (type == ancestor) {
      return TRUE;
    }
    type = quillonTypes[type].parent;
  }
  return FALSE;
}

// Stops at the last type whose parent is 0, so a root type gives itself. An id that is zero or out
// of range comes back unchanged.
int32 QuillonHandleType_GetRoot(int32 type) {
  for (int32 steps = 0; type > 0 && type < QUILLON_HANDLETYPE_COUNT && steps < 8; steps++) {
    int32 parent = quillonTypes[type].parent;
    if (parent == 0) {
      break;
    }
    type = parent;
  }
  return type;
}

// --- The table ---------------------------------------------------------------------

// Under the registry mutex. The new chunk's highest id ends at the head.
static void QuillonHandleTableGrow(void) {
  QuillonHandleTable *t = &quillonTable;
  t->chunks = static_cast<QuillonHandleRecord **>(
      Util_SafeRealloc(t->chunks, (t->chunkCount + 1) * sizeof *t->chunks));
  QuillonHandleRecord *chunk = static_cast<QuillonHandleRecord *>(
      Util_SafeCalloc(QUILLON_CHUNK_SLOTS, sizeof(QuillonHandleRecord)));
  for (int32 i = 0; i < QUILLON_CHUNK_SLOTS; i++) {
    QuillonHandleRecord *rec = &chunk[i];
    // Ids run on across chunks: with one chunk in place the new one gets 64 to 127.
    // QuillonHandle_Lookup reverses this by division, so id 70 is chunk 1, slot 6.
    rec->id = t->chunkCount * QUILLON_CHUNK_SLOTS + i;
    if (rec->id != 0) {
      rec->freeLink = t->freeList;
      t->freeList = rec;
    }
  }
  t->chunks[t->chunkCount] = chunk;
  t->chunkCount++;
  // The calloc left type at 0 in each new record, so QuillonHandle_Lookup refuses these ids until
  // QuillonHandle_Alloc sets a type.
  t->slotCount += QUILLON_CHUNK_SLOTS;
}

// The lock is recursive because functions here call each other with it held:
// QuillonHandle_NotifyEvent, for one, calls QuillonHandle_CountEventCallbacks, which locks the
// same record again. Returns NULL if the mutex could not be set up.
static pthread_mutex_t *QuillonHandleNewLock(void) {
  pthread_mutex_t *m = static_cast<pthread_mutex_t *>(Util_SafeMalloc(sizeof *m));
  pthread_mutexattr_t attr;
  Bool ok = pthread_mutexattr_init(&attr) == 0;
  ok = ok && pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0;
  ok = ok && pthread_mutex_init(m, &attr) == 0;
  // The attributes are needed only while the mutex is initialised; destroying them does not affect
  // the mutex.
  pthread_mutexattr_destroy(&attr);
  if (!ok) {
    free(m);
    return NULL;
  }
  return m;
}

// Returns a record with a reference count of 1, which belongs to the caller. With a parent, the
// new record shares the parent's lock; without one it gets its own. Fails with NULL only when that
// lock cannot be made. The type must be a valid index into the registry, or VERIFY stops the call.
QuillonHandleRecord *QuillonHandle_Alloc(int32 type, QuillonFile *file, QuillonHandleRecord *parent,
                                         QuillonHandle *outId) {
  QuillonRegistryLock hold;
  if (quillonTable.freeList == NULL) {
    QuillonHandleTableGrow();
  }
  // The record is only looked at here and leaves the free list at the end, once nothing can fail
  // any more. The registry mutex is held throughout, so no other thread can take the same slot in
  // between.
  QuillonHandleRecord *rec = quillonTable.freeList;
  QuillonHandleTypeInfo *info = QuillonHandleType_GetInfo(type);
  VERIFY(info != NULL);

  rec->type = type;
  rec->privateData = NULL;
  // Slots are reused, so every field is set afresh; values from the slot's previous object would
  // otherwise show through.
  rec->refCount.store(1);
  rec->callbacks = NULL;
  rec->flags = 0;
  rec->busyFlags = 0;
  rec->file = file;
  if (file != NULL) {
    // The record holds its own reference on the file, given back in QuillonHandle_Destroy, or
    // below if no lock can be made.
    QuillonFile_AddRef(file);
  }
  rec->fileNode = NULL;
  rec->vmdbPath = NULL;
  rec->vmdbCtx = NULL;
  rec->commandPath = NULL;
  rec->parent = NULL;
  rec->lockDepth.store(0);
  rec->isWorkingCopy = FALSE;
  rec->editState = 0;
  rec->commitHookPending = FALSE;
  rec->commitResumeJob = 0;
  rec->commitJob = 0;
  rec->editedHandle = NULL;
  rec->workingCopy = NULL;
  rec->needsRepair = 0;
  rec->checkCount = 0;
  rec->ops = &info->ops;
  rec->propertyTable = info->propertyTable;
  // Must be cleared on reuse. It is still true from the slot's last destruction, and a claim on
  // the new object would then never succeed.
  rec->destroyClaimed.store(false);

  if (parent != NULL) {
    // QUILLON_HANDLE_OWNS_LOCK stays unset for a child, so destroying it leaves the shared lock
    // alone. No reference on the parent is taken here, and the parent has to outlive the child's
    // use of that lock.
    rec->lock = parent->lock;
    QuillonHandle_Lock(parent);
    rec->parent = parent;
    if (outId != NULL) {
      *outId = rec->id;
    }
    QuillonHandle_Unlock(parent);
  } else {
    rec->lock = QuillonHandleNewLock();
    if (rec->lock == NULL) {
      // The slot stays free, on the free list.
      rec->type = 0;
      if (file != NULL) {
        QuillonFile_Release(file);
      }
      rec->file = NULL;
      return NULL;
    }
    rec->flags |= QUILLON_HANDLE_OWNS_LOCK;
    if (outId != NULL) {
      *outId = rec->id;
    }
  }
  quillonTable.freeList = rec->freeLink;
  rec->freeLink = NULL;
  quillonTable.liveCount++;
  return rec;
}

// Finds the record of an id, or NULL. The result carries no reference, so the caller must hold
// one, or otherwise know that the object lives, while using it. On failure the privateData
// argument is left as it was.
QuillonHandleRecord *QuillonHandle_Lookup(QuillonHandle id, int32 wanted, void **privateData) {
  QuillonRegistryLock hold;
  // Refuses 0 and negative ids as well as ids beyond the last chunk, so the indexing below stays
  // inside the table.
  if (id < 1 || id >= quillonTable.slotCount) {
    return NULL;
  }
  QuillonHandleRecord *rec =
      &quillonTable.chunks[id / QUILLON_CHUNK_SLOTS][id % QUILLON_CHUNK_SLOTS];
  if (rec->type == 0) {
    return NULL;
  }
  // Only QUILLON_LOOKUP_ANY finds a closed handle. Counting, unlocking the file and removing
  // callbacks use it because they must still work after QuillonHandle_Close.
  if ((rec->flags & QUILLON_HANDLE_CLOSED) && wanted != QUILLON_LOOKUP_ANY) {
    return NULL;
  }
  // A value of 2 or more is taken as a type id and also accepts types descended from it.
  if (wanted >= 2 && !QuillonHandleType_IsA(rec->type, wanted)) {
    return NULL;
  }
  if (privateData != NULL) {
    // A caller that asks for private data gets either both the record and the data or NULL, so it
    // need not test the data separately.
    if (rec->privateData == NULL) {
      return NULL;
    }
    *privateData = rec->privateData;
  }
  return rec;
}

// Like QuillonHandle_Lookup, but a working copy leads to the record it edits. The type and closed
// checks apply to the handle as passed in, while the private data comes from the record finally
// returned; that is why the inner lookup is given NULL for it.
QuillonHandleRecord *QuillonHandle_LookupEdited(QuillonHandle id, int32 wanted,
                                                void **privateData) {
  QuillonRegistryLock hold;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(id, wanted, NULL);
  if (rec == NULL) {
    return NULL;
  }
  if (rec->isWorkingCopy && rec->editedHandle != NULL) {
    rec = rec->editedHandle;
  }
  if (privateData != NULL) {
    if (rec->privateData == NULL) {
      return NULL;
    }
    *privateData = rec->privateData;
  }
  return rec;
}

int32 QuillonHandleInt_LiveCount(void) {
  QuillonRegistryLock hold;
  return quillonTable.liveCount;
}

// --- Counting, locks and destruction -----------------------------------------------

static void QuillonHandleClaimDestroy(QuillonHandleRecord *rec) {
  bool expected = false;
  // The exchange succeeds for one caller only, so when an unlock and a release both see the two
  // counters at zero, one of them destroys the record and the other does nothing.
  if (rec->destroyClaimed.compare_exchange_strong(expected, true)) {
    QuillonHandle_Destroy(rec);
  }
}

void QuillonHandle_Lock(QuillonHandleRecord *rec) {
  // Counted before waiting, so a release by another thread sees the waiter. With one thread inside
  // and one waiting the depth is 2; if the last reference goes then, the first unlock leaves 1 and
  // the second reaches 0 and destroys. The depth is kept per record, even where parent and child
  // share one mutex.
  rec->lockDepth.fetch_add(1);
  pthread_mutex_lock(rec->lock);
}

// May destroy the record, so the caller must not touch it afterwards unless it holds a reference.
void QuillonHandle_Unlock(QuillonHandleRecord *rec) {
  pthread_mutex_unlock(rec->lock);
  // fetch_sub returns the value before the subtraction, so 1 means this was the last thread inside
  // or waiting.
  if (rec->lockDepth.fetch_sub(1) == 1 && rec->refCount.load() == 0) {
    QuillonHandleClaimDestroy(rec);
  }
}

void QuillonHandle_AddRef(QuillonHandle handle) {
  if (handle == 0) {
    return;
  }
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL);
  if (rec == NULL) {
    return;
  }
  // While this lock is held the depth is at least 1, so a release running at the same time cannot
  // destroy the record during the increment.
  QuillonHandle_Lock(rec);
  rec->refCount.fetch_add(1);
  QuillonHandle_Unlock(rec);
}

// Takes back one reference without locking, so it may be called with or without the record's lock
// held. A handle of 0 is ignored, which lets callers pass fields that were never set.
void QuillonHandle_Release(QuillonHandle handle) {
  if (handle == 0) {
    return;
  }
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL);
  if (rec == NULL) {
    return;
  }
  // An old value of 1 means the last reference just went. If a thread is still inside the lock,
  // nothing happens here and that thread's QuillonHandle_Unlock destroys the record instead.
  if (rec->refCount.fetch_sub(1) == 1 && rec->lockDepth.load() == 0) {
    QuillonHandleClaimDestroy(rec);
  }
}

void Quillon_ReleaseHandle(QuillonHandle handle) {
  QuillonHandle_Release(handle);
}

static void QuillonHandleDestroyOnWorker(QuillonAsyncOp *op) {
  // QuillonHandle_Destroy cleared the worker flag before it queued this operation, so this call
  // does the work rather than queueing again. The target is dropped afterwards because its slot is
  // back on the free list by then.
  QuillonHandle_Destroy(static_cast<QuillonHandleRecord *>(op->target));
  op->target = NULL;
  QuillonAsyncOp_Finish(QUILLON_OK, op);
}

// Takes the object apart and returns its slot to the table. When the type asks for it and the
// worker is running, the work is queued and this call returns with the record still intact;
// without a worker it is done at once on the calling thread.
void QuillonHandle_Destroy(QuillonHandleRecord *rec) {
  if ((rec->flags & QUILLON_HANDLE_DESTROY_ON_WORKER) && QuillonAsyncOp_IsStarted()) {
    rec->flags &= ~QUILLON_HANDLE_DESTROY_ON_WORKER;
    QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_DEFERRED, QuillonHandleDestroyOnWorker,
                                              NULL, 0, 0);
    op->target = rec;
    QuillonAsyncOp_Queue(op);
    return;
  }
  if (rec->flags & QUILLON_HANDLE_DESTROYING) {
    return;
  }
  rec->flags |= QUILLON_HANDLE_DESTROYING;

  // The type's own cleanup runs first, while the record still has its file and lock. After
  // QuillonHandle_Close there is no private data left, so the cleanup is not run twice.
  if (rec->ops != NULL && rec->ops->destroy != NULL && rec->privateData != NULL) {
    rec->ops->destroy(rec->privateData);
  }
  rec->privateData = NULL;
  if (rec->file != NULL) {
    QuillonFile_Release(rec->file);
    rec->file = NULL;
  }
  // Either may be 0, which QuillonHandle_Release ignores.
  QuillonHandle_Release(rec->commitResumeJob);
  QuillonHandle_Release(rec->commitJob);
  rec->commitResumeJob = rec->commitJob = 0;
  // Only the lock's owner frees the lock and the VMDB context. A child merely forgets its pointers
  // to them below.
  if (rec->flags & QUILLON_HANDLE_OWNS_LOCK) {
    pthread_mutex_destroy(rec->lock);
    free(rec->lock);
    if (rec->vmdbCtx != NULL) {
      Vmdb_FreeCtx(rec->vmdbCtx);
    }
  }
  rec->lock = NULL;
  rec->vmdbCtx = NULL;
  free(rec->vmdbPath);
  free(rec->commandPath);
  rec->vmdbPath = rec->commandPath = NULL;
  while (rec->callbacks != NULL) {
    QuillonEventCallback *next = rec->callbacks->next;
    free(rec->callbacks);
    rec->callbacks = next;
  }
  if (rec->isWorkingCopy && rec->editedHandle != NULL) {
    QuillonHandleRecord *edited = rec->editedHandle;
    QuillonHandle_Lock(edited);
    // The edited record must lose its link to this copy before the slot is reused, or it would
    // point at an unrelated object.
    edited->workingCopy = NULL;
    QuillonHandle_Unlock(edited);
    rec->editedHandle = NULL;
  }
  if (rec->workingCopy != NULL) {
    QuillonHandle copy = rec->workingCopy->id;
    rec->workingCopy = NULL;
    QuillonHandle_Close(copy);
  }
  rec->parent = NULL;

  // The slot is given up last, when everything the record owned is gone, as another thread may
  // allocate it as soon as the mutex is free. Type 0 makes lookups fail. The slot goes to the head
  // of the free list, so the next QuillonHandle_Alloc hands out the same id; an id must not be
  // used after its object is destroyed.
  QuillonRegistryLock hold;
  rec->type = 0;
  rec->freeLink = quillonTable.freeList;
  quillonTable.freeList = rec;
  if (quillonTable.liveCount > 0) {
    quillonTable.liveCount--;
  }
}

// Ends the object but not the record: the private data is destroyed, while the slot, type, file
// and callbacks stay until the last reference goes. The caller's own reference is not given back.
// A second close finds the private data and links already cleared and has nothing more to undo.
void QuillonHandle_Close(QuillonHandle handle) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL);
  if (rec == NULL) {
    return;
  }
  QuillonHandle_Lock(rec);
  if (rec->privateData != NULL && rec->ops != NULL && rec->ops->destroy != NULL) {
    rec->ops->destroy(rec->privateData);
  }
  rec->flags |= QUILLON_HANDLE_CLOSED;
  rec->privateData = NULL;
  rec->parent = NULL;
  // An edited record and its working copy each give up one reference when the pair is broken. The
  // links are cleared first, so if the copy is destroyed by its release, it no longer reaches back
  // to this record.
  if (rec->workingCopy != NULL) {
    QuillonHandleRecord *copy = rec->workingCopy;
    copy->editedHandle = NULL;
    rec->workingCopy = NULL;
    QuillonHandle_Release(copy->id);
    // This may bring the count to 0, but the depth is at least 1 while the lock is held, so the
    // record lives until QuillonHandle_Unlock at the end.
    QuillonHandle_Release(rec->id);
  }
  if (rec->isWorkingCopy && rec->editedHandle != NULL) {
    QuillonHandleRecord *edited = rec->editedHandle;
    edited->workingCopy = NULL;
    rec->editedHandle = NULL;
    QuillonHandle_Release(edited->id);
    QuillonHandle_Release(rec->id);
  }
  QuillonHandle_Unlock(rec);
}

// --- Questions about a handle ------------------------------------------------------

int32 QuillonHandle_GetType(QuillonHandle handle) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL);
  return rec != NULL ? rec->type : 0;
}

// An id with no object counts as closed too.
Bool QuillonHandle_IsClosed(QuillonHandle handle) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL);
  return rec == NULL || (rec->flags & QUILLON_HANDLE_CLOSED) != 0;
}

// TRUE for a closed handle as well, as long as its record has not been destroyed.
Bool QuillonHandle_IsValid(QuillonHandle handle) {
  return QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL) != NULL;
}

int32 QuillonHandle_GetRefCount(QuillonHandle handle) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL);
  return rec != NULL ? rec->refCount.load() : 0;
}

// For an id with no object the result is QUILLON_OK and the output is not written, so callers
// should set it beforehand.
QuillonErrorCode QuillonHandle_GetBusyFlags(QuillonHandle handle, uint32 *busyFlags) {
  if (busyFlags == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL);
  if (rec == NULL) {
    return QUILLON_OK;
  }
  QuillonHandle_Lock(rec);
  *busyFlags = rec->busyFlags;
  QuillonHandle_Unlock(rec);
  return QUILLON_OK;
}

void QuillonHandle_SetStale(QuillonHandle handle, Bool on) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL);
  if (rec == NULL) {
    return;
  }
  QuillonHandle_Lock(rec);
  if (on) {
    rec->flags |= QUILLON_HANDLE_STALE;
  } else {
    rec->flags &= ~QUILLON_HANDLE_STALE;
  }
  QuillonHandle_Unlock(rec);
}

// An id with no object counts as stale.
Bool QuillonHandle_IsStale(QuillonHandle handle) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL);
  return rec == NULL || (rec->flags & QUILLON_HANDLE_STALE) != 0;
}

Bool QuillonHandle_IsNew(QuillonHandle handle) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL);
  if (rec == NULL) {
    return FALSE;
  }
  QuillonHandle_Lock(rec);
  // New means never given a place on disk: either there is no file object, or it has no path yet.
  Bool isNew = rec->file == NULL || QuillonFile_GetPath(rec->file) == NULL;
  QuillonHandle_Unlock(rec);
  return isNew;
}

// A working copy answers with the path of the record it edits. NULL means there is no file object
// or it has no path.
const char *QuillonHandle_GetFilePath(QuillonHandleRecord *rec) {
  if (rec->isWorkingCopy && rec->editedHandle != NULL) {
    rec = rec->editedHandle;
  }
  return rec->file != NULL ? QuillonFile_GetPath(rec->file) : NULL;
}

// Sets the path, lets the type adjust itself through its saveAs hook, then writes the file,
// stopping at the first error. The hook therefore runs with the new path already in place and
// before anything is written. An unknown or closed handle gives QUILLON_OK and saves nothing.
QuillonErrorCode QuillonHandle_SaveAs(QuillonHandle handle, const char *path) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_OPEN, NULL);
  if (rec == NULL) {
    return QUILLON_OK;
  }
  QuillonHandle_Lock(rec);
  QuillonErrorCode err;
  if (!(QuillonHandleType_GetInfo(rec->type)->flags & QUILLON_TYPE_PERSISTABLE) ||
      rec->file == NULL) {
    err = QUILLON_NOT_SUPPORTED_ON_HANDLE_TYPE;
  } else {
    err = QuillonFile_SetPath(rec->file, path);
    if (err == QUILLON_OK && rec->ops->saveAs != NULL) {
      err = rec->ops->saveAs(rec);
    }
    if (err == QUILLON_OK) {
      err = QuillonFile_Save(rec->file);
    }
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// Each output may be NULL if it is not wanted. The two paths are copies that the caller frees. The
// context is the record's own and is not to be freed by the caller; it goes when the record that
// owns the lock is destroyed.
QuillonErrorCode QuillonHandle_GetVmdb(QuillonHandle handle, VmdbCtx **ctx, char **vmdbPath,
                                       char **commandPath) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_OPEN, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  if (ctx != NULL) {
    rec->flags |= QUILLON_HANDLE_VMDB_LENT;
    *ctx = rec->vmdbCtx;
  }
  if (vmdbPath != NULL) {
    *vmdbPath = Util_SafeStrdup(rec->vmdbPath);
  }
  if (commandPath != NULL) {
    *commandPath = Util_SafeStrdup(rec->commandPath);
  }
  QuillonHandle_Unlock(rec);
  return QUILLON_OK;
}

// Returns the edited handle with a reference that the caller must release, or 0 if the handle is
// not a working copy or its link has been broken.
QuillonHandle QuillonHandle_GetEditedHandle(QuillonHandle handle) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_OPEN, NULL);
  if (rec == NULL) {
    return 0;
  }
  QuillonHandle_Lock(rec);
  QuillonHandle edited = 0;
  if (rec->isWorkingCopy && rec->editedHandle != NULL) {
    edited = rec->editedHandle->id;
    QuillonHandle_AddRef(edited);
  }
  QuillonHandle_Unlock(rec);
  return edited;
}

QuillonErrorCode QuillonHandle_GetClientMetadata(QuillonHandle handle, QuillonHandle *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = 0;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_HANDLE;
  }
  if (rec->ops->clientMetadata == NULL) {
    return QUILLON_NOT_SUPPORTED_ON_HANDLE_TYPE;
  }
  QuillonHandle_Lock(rec);
  QuillonErrorCode err = rec->ops->clientMetadata(rec, out);
  QuillonHandle_Unlock(rec);
  return err;
}

// --- The scan for an open handle ---------------------------------------------------

Bool QuillonHandle_FindOpenByPath(const char *path, int32 mode, int32 type, QuillonHandle *out) {
  if (path == NULL) {
    return FALSE;
  }
  // Held for the whole scan, so slots can be neither allocated nor returned to the free list while
  // it runs.
  QuillonRegistryLock hold;
  for (QuillonHandle id = 1; id < quillonTable.slotCount; id++) {
    QuillonHandleRecord *rec =
        &quillonTable.chunks[id / QUILLON_CHUNK_SLOTS][id % QUILLON_CHUNK_SLOTS];
    // Passes over working copies, so that the object itself is found, and records whose count is
    // already 0, which are only waiting to be destroyed.
    if (rec->type != type || rec->isWorkingCopy || rec->refCount.load() == 0 || rec->file == NULL ||
        (rec->flags & QUILLON_HANDLE_CLOSED)) {
      continue;
    }
    Bool match = FALSE;
    if (mode == QUILLON_FIND_BY_FILE) {
      const char *filePath = QuillonFile_GetPath(rec->file);
      if (filePath == NULL || !File_IsSameFile(filePath, path)) {
        continue;
      }
      if (FileIO_Access(path, FILEIO_ACCESS_EXISTS) != FILEIO_SUCCESS) {
        // The file went away under an open handle: that handle is stale.
        QuillonHandle_Close(id);
        return FALSE;
      }
      match = TRUE;
    } else if (mode == QUILLON_FIND_BY_VMDB_PATH) {
      match = rec->vmdbPath != NULL && strcmp(rec->vmdbPath, path) == 0;
    } else if (mode == QUILLON_FIND_BY_CONFIG_PATH && type == QUILLON_HANDLETYPE_VM) {
      char *configPath = NULL;
      if (QuillonHandle_GetPathProperty(id, QUILLON_PROP_VM_CONFIG_PATH, &configPath) !=
              QUILLON_OK ||
          configPath == NULL) {
        // Without a readable config path the whole scan ends as not found; it does not go on to
        // the next VM.
        free(configPath);
        return FALSE;
      }
      match = strcmp(configPath, path) == 0;
      free(configPath);
    }
    if (match) {
      if (out != NULL) {
        QuillonHandle_AddRef(id);
        *out = id;
      }
      return TRUE;
    }
  }
  return FALSE;
}

// --- Object-file locks -------------------------------------------------------------

static QuillonErrorCode QuillonHandleFileLock(QuillonHandle handle, int32 wanted, Bool readOnly,
                                              Bool lock) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, wanted, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_HANDLE;
  }
  QuillonHandle_Lock(rec);
  QuillonErrorCode err = QUILLON_OK;
  if (rec->file != NULL) {
    err = lock ? QuillonFile_Lock(rec->file, readOnly) : QuillonFile_Unlock(rec->file, readOnly);
  }
  QuillonHandle_Unlock(rec);
  return err;
}

QuillonErrorCode QuillonHandle_LockFile(QuillonHandle handle, Bool readOnly) {
  return QuillonHandleFileLock(handle, QUILLON_LOOKUP_OPEN, readOnly, TRUE);
}

// Accepts a closed handle, unlike QuillonHandle_LockFile: the file stays attached until the record
// is destroyed, so a lock taken earlier can still be given up after the close.
QuillonErrorCode QuillonHandle_UnlockFile(QuillonHandle handle, Bool readOnly) {
  return QuillonHandleFileLock(handle, QUILLON_LOOKUP_ANY, readOnly, FALSE);
}

Bool QuillonHandle_IsFileLocked(QuillonHandle handle, Bool readOnly) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL);
  if (rec == NULL) {
    return FALSE;
  }
  QuillonHandle_Lock(rec);
  Bool locked = rec->file != NULL && QuillonFile_IsLocked(rec->file, readOnly);
  QuillonHandle_Unlock(rec);
  return locked;
}

// --- Event callbacks ---------------------------------------------------------------

QuillonErrorCode QuillonHandle_AddEventCallback(QuillonHandle handle, int32 kind,
                                                QuillonEventProc fn, void *clientData) {
  if (fn == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_OPEN, NULL);
  if (rec == NULL) {
    return QUILLON_OK;
  }
  QuillonEventCallback *cb =
      static_cast<QuillonEventCallback *>(Util_SafeCalloc(1, sizeof(QuillonEventCallback)));
  cb->kind = kind;
  cb->fn = fn;
  cb->clientData = clientData;
  QuillonHandle_Lock(rec);
  // New entries go to the head, so events reach the callback added last first.
  cb->next = rec->callbacks;
  rec->callbacks = cb;
  QuillonHandle_Unlock(rec);
  return QUILLON_OK;
}

QuillonErrorCode QuillonHandle_RemoveEventCallback(QuillonHandle handle, int32 kind,
                                                   QuillonEventProc fn, void *clientData) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL);
  if (rec == NULL) {
    return QUILLON_OK;
  }
  QuillonErrorCode err = QUILLON_NOT_FOUND;
  QuillonHandle_Lock(rec);
  // Walks the links rather than the entries, so the head is unlinked in the same way as any other
  // entry. Kind, function and data must all match, and only the newest match is removed.
  for (QuillonEventCallback **p = &rec->callbacks; *p != NULL; p = &(*p)->next) {
    QuillonEventCallback *cb = *p;
    if (cb->kind == kind && cb->fn == fn && cb->clientData == clientData) {
      *p = cb->next;
      free(cb);
      err = QUILLON_OK;
      break;
    }
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// Gives 0 for a handle that is closed or closing, even if callbacks are still on its list.
int32 QuillonHandle_CountEventCallbacks(QuillonHandleRecord *rec, int32 kind) {
  int32 count = 0;
  QuillonHandle_Lock(rec);
  if (!(rec->flags & (QUILLON_HANDLE_CLOSED | QUILLON_HANDLE_CLOSING))) {
    for (QuillonEventCallback *cb = rec->callbacks; cb != NULL; cb = cb->next) {
      count += cb->kind == kind;
    }
  }
  QuillonHandle_Unlock(rec);
  return count;
}

// Copies the matching callbacks under the lock and calls them after letting go of it, so a
// callback may add or remove callbacks without disturbing the loop. A callback removed by another
// thread meanwhile may still be called from the copy, so its data has to outlast a delivery under
// way.
void QuillonHandle_FireEvent(QuillonHandleRecord *rec, int32 kind, QuillonHandle extra) {
  struct Call {
    QuillonEventProc fn;
    void *clientData;
  };
  Call local[QUILLON_EVENT_LOCAL];
  std::vector<Call> more;
  size_t count = 0;
  QuillonHandle_Lock(rec);
  // Copied because the record may be destroyed once the lock is released, while the calls still
  // need the id.
  QuillonHandle id = rec->id;
  for (QuillonEventCallback *cb = rec->callbacks; cb != NULL; cb = cb->next) {
    count += cb->kind == kind;
  }
  Call *calls = local;
  // 15 matches still fit in the local array; the 16th moves the whole set to the vector. Both
  // passes run under one hold of the lock, so the second finds the same number as the first.
  if (count > QUILLON_EVENT_LOCAL) {
    more.resize(count);
    calls = more.data();
  }
  size_t n = 0;
  for (QuillonEventCallback *cb = rec->callbacks; cb != NULL; cb = cb->next) {
    if (cb->kind == kind) {
      calls[n++] = {cb->fn, cb->clientData};
    }
  }
  QuillonHandle_Unlock(rec);
  for (size_t i = 0; i < n; i++) {
    calls[i].fn(id, kind, extra, calls[i].clientData);
  }
}

static void QuillonHandleDeferredEvent(QuillonAsyncOp *op) {
  // The reference taken when the event was queued keeps the id from being reused, so this finds
  // the same object. A closed one is accepted too.
  QuillonHandleRecord *rec = QuillonHandle_Lookup(op->eventHandle, QUILLON_LOOKUP_ANY, NULL);
  if (rec != NULL) {
    QuillonHandle_FireEvent(rec, op->eventKind, op->eventData);
  }
  // Gives back the two references that QuillonHandle_NotifyEvent took. eventData may be 0, which
  // is ignored.
  QuillonHandle_Release(op->eventHandle);
  QuillonHandle_Release(op->eventData);
  op->eventHandle = op->eventData = 0;
  QuillonAsyncOp_Finish(QUILLON_OK, op);
}

// Delivers an event either at once on the calling thread or later through the worker. Nothing is
// queued when no callback wants this kind. The caller must hold a reference on the record, because
// it is used again after an unlock.
QuillonErrorCode QuillonHandle_NotifyEvent(QuillonHandleRecord *rec, int32 kind,
                                           QuillonHandle extra) {
  QuillonHandle_Lock(rec);
  Bool quiet = (rec->flags & (QUILLON_HANDLE_CLOSED | QUILLON_HANDLE_CLOSING)) != 0 ||
               QuillonHandle_CountEventCallbacks(rec, kind) == 0;
  if (quiet) {
    QuillonHandle_Unlock(rec);
    return QUILLON_OK;
  }
  // These cases run the callbacks before this call returns. The lock taken above is released
  // first, so that they do not run under it.
  if (QuillonLib_IsEmbedded() || kind == QUILLON_EVENT_VM_MESSAGE || !QuillonAsyncOp_IsStarted()) {
    QuillonHandle_Unlock(rec);
    QuillonHandle_FireEvent(rec, kind, extra);
    return QUILLON_OK;
  }
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_DEFERRED, QuillonHandleDeferredEvent, NULL,
                                            0, 0);
  op->eventHandle = rec->id;
  op->eventKind = kind;
  op->eventData = extra;
  // Both handles must survive until QuillonHandleDeferredEvent runs, possibly long after the
  // caller has released its own references. They are taken before the operation is queued, since
  // the worker could otherwise release them first.
  QuillonHandle_AddRef(rec->id);
  QuillonHandle_AddRef(extra);
  QuillonHandle_Unlock(rec);
  QuillonAsyncOp_Queue(op);
  return QUILLON_OK;
}
