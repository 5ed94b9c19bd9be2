// The disk library's entry points: its settings and shared state, the open-disk
// list, the I/O entries, disk information and the disk database, and the
// create-type and adapter tables. Every per-disk operation goes to the disk's
// chain through the chain's operation table.
#include "lib/disklib/diskLib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "lib/diskgeo/geometry.h"
#include "lib/disklib/dataCache.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/ddb.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/rawDevice.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/partition/partition.h"
#include "lib/string/str.h"
#include "lib/sync/syncMutex.h"
#include "lib/user/log.h"
#include "lib/user/util.h"

#define LIB_LOG "DISKLIB-LIB   :"

namespace {

// The values are matched to the fields of DiskLibSettings by position, so a field added, removed
// or moved there needs the same change here. The trailing names are only labels and the compiler
// does not check them. DiskLib_Init copies this table over the live settings when the library is
// first brought up.
const DiskLibSettings diskLibDefaultSettings = {
    128,              // flatAllocWriteSize
    8192,             // createSpaceSafetyMargin
    20,               // defaultEmbeddedDescSize
    0x3FF800,         // twoGBSparseExtentSize
    0x3FFE00,         // twoGBFlatExtentSize
    512,              // defaultGTEsPerGT
    0,                // gtCacheMode
    0,                // gtCacheSize
    "Simple",         // defaultSimpleAioMgr
    "Unbuf",          // defaultUnbufAioMgr
    ".dfgshkgrw-tmp", // tmpShrinkDefragExtension
    ".",              // tmpDirectory
    TRUE,             // locking
    TRUE,             // redundantGrainMetadata
    64,               // maxUnsyncedWrites
    FALSE,            // disableSparseChecker
    FALSE,            // ignorePermissions
    0,                // traceLevel
    8,                // dataCachePageSize
    0,                // dataCacheMinReadAheadSize
    512,              // dataCacheMaxReadAheadSize
    0,                // dataCacheMaxSeqRA
    4,                // dataCacheMaxRABusyCnt
    1,                // dataCacheUseExtraRA
    8,                // dataCacheSeqThreshold
    2048,             // dataCacheMaxSize
    10000,            // dataCacheUpdateFrequency
    1,                // bufferedMigrate
    0,                // gtWritePolicy
    0,                // rgtWritePolicy
    5,                // maxChangesBeforeFlush
    1,                // bigJobGTWritePolicy
    1,                // bigJobRGTWritePolicy
    1000,             // bigJobMaxChangesBeforeFlush
    1000,             // bigJobMaxDirtyGTEs
    1,                // grainCoalescing
    10,               // maxNumGrainsCoalesced
    32,               // sparseRFPWriteSizeThreshold
    128,              // cloneStepSectors
    "AES-128",        // defaultCipher
    0,                // sparseSplitStress
    1,                // legacyCheckerTolerateHoles
    128,              // redoGrainSize
    0,                // sparseOpenForceCheck
};

// What the library knows of one create type: its name in text form and the yes/no properties that
// the DiskLib_TypeIs... functions read through RowOf.
struct CreateTypeRow {
  const char *name;
  Bool legacy, canBeChild, hostedSparse, canGrow, ownsFiles, monolithic, flat, quarn, plainLegacy;
};

// The index of a row is the number of the create type, so rows must stay in the order of the
// DISKLIB_CREATETYPE constants. Row 0 is a filler with no name. The last row is 13, and
// DISKLIB_CREATETYPE_MAX must not go beyond it, because RowOf and the name search trust that
// limit.
const CreateTypeRow createTypes[] = {
    {NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"custom", 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"monolithicSparse", 0, 1, 1, 1, 1, 1, 0, 0, 0},
    {"monolithicFlat", 0, 0, 0, 1, 1, 1, 1, 0, 0},
    {"legacySparse", 1, 1, 1, 0, 1, 0, 0, 0, 0},
    {"legacyPlain", 1, 0, 0, 0, 1, 0, 1, 0, 1},
    {"legacySafeRaw", 1, 0, 0, 0, 0, 0, 0, 0, 1},
    {"twoGbMaxExtentSparse", 0, 1, 1, 1, 1, 0, 0, 0, 0},
    {"twoGbMaxExtentFlat", 0, 0, 0, 1, 1, 0, 1, 0, 0},
    {"fullDevice", 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"partitionedDevice", 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"quarn", 0, 0, 0, 0, 1, 0, 0, 1, 0},
    {"quarnSparse", 0, 1, 0, 0, 1, 0, 0, 1, 0},
    {"quarnLegacy", 1, 0, 0, 0, 1, 0, 0, 1, 0},
};

// Indexed by adapter type, from 1 for "ide" to 4 for "legacyBrenn". Entry 0 has no name, so loops
// and lookups start at 1 and no NULL reaches a string function.
const char *const adapterNames[] = {NULL, "ide", "buslogic", "lsilogic", "legacyBrenn"};

// The one set of state shared by all callers in the process. The lock guards the list of open
// disks. The settings and the counters are read and changed without it.
struct DiskLibState {
  // Counts nested DiskLib_Init calls. The library is up while this is above 0, and the matching
  // last DiskLib_Exit tears it down.
  int refCount = 0;
  SyncMutex lock;
  // Head of a singly linked list threaded through DiskHandle::next. Being on this list is what
  // makes a handle valid for the entry points, which check it with DiskLib_IsOpenHandle.
  DiskHandle *openDisks = NULL;
  DiskLibSettings settings = diskLibDefaultSettings;
  const void *zeroBuffer = NULL;
  // The last failure is kept as text in fixed buffers, so recording one needs no memory from the
  // heap and longer text is cut to fit.
  char lastFailedFile[4096] = "";
  char lastFailedReason[256] = "";
  uint32 ioId = 0;
  uint32 completed = 0;
  // Moves on at every taking of the lock, under which alone the list of open
  // disks changes: while it stands still, a handle found on the list is on it.
  std::atomic<uint64> lockGeneration{0};
};

DiskLibState diskLib;
alignas(64) const uint8 diskLibZeros[DISKLIB_ZERO_BUFFER_SIZE] = {};

// One request on its way through the chain.
struct DiskLibRequest {
  // The callback is NULL for a caller that waits. DiskLibRequestDone then stores the status
  // through syncResult instead of calling anyone.
  DiskLibCompletionCB callback;
  void *cbData;
  // Room for the entries of ordinary vectors, so that copying the caller's vector needs no further
  // allocation. Storage that had to be allocated apart hangs on v.allocEntries and is freed in
  // DiskLibIODone.
  struct iovec entries[128];
  IOVector v;
  // Points at a local variable of the waiting DiskLibRWv call, so that call must not return while
  // the request is still under way. With a callback set, the pointer is not followed and may
  // outlive the variable.
  DiskLibError *syncResult;
  uint32 ioId;
  DiskLibError result;
  Bool split;
  Bool merged;
  DiskHandle *handle;
};

// NULL for type 0 and for numbers beyond the table, so callers can test a number from outside
// without checking its range first.
const CreateTypeRow *RowOf(uint32 createType) {
  return createType >= 1 && createType <= DISKLIB_CREATETYPE_MAX ? &createTypes[createType] : NULL;
}

// A lock that cannot be taken stops the process, since going on would change the list unguarded.
// The generation is moved on after the lock is held, which makes every handle remembered by
// DiskLib_IsOpenHandle stale, even if the holder of the lock changes nothing.
void LibLock(void) {
  if (!SyncMutex_Lock(&diskLib.lock)) {
    Panic("PANIC %s:%d\n", __FILE__, __LINE__);
  }
  diskLib.lockGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// The handle this thread last found open, and the lock generation it was found in.
thread_local const DiskHandle *foundOpen = NULL;
thread_local uint64 foundOpenGeneration = 0;

void LibUnlock(void) {
  SyncMutex_Unlock(&diskLib.lock);
}

// Hands out a result once, by one of two ways. Without a callback it is the return value. With
// one, the callback gets it and the caller sees DISKLIBERR_ASYNC, just as for a request that
// finishes later. The callback can therefore run before the I/O call has returned.
DiskLibError Finish(DiskLibError err, DiskLibCompletionCB cb, void *cbData) {
  if (cb == NULL) {
    return err;
  }
  cb(cbData, err);
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

// The trace level adds detail step by step: 1 logs a line for the request, 2 its entries, 3 a
// checksum of the whole data, 4 one for each sector, and 5 the bytes in hex and text. Level 0 and
// levels above 5 log nothing. It runs once the request has finished, so a read already has its
// data.
void DiskLibTrace(const IOVector *v) {
  uint32 level = diskLib.settings.traceLevel;
  if (level == 0 || level > 5) {
    return;
  }
  const char *what = v->read ? "read " : "write";
  Log(LIB_LOG " TRACE: %s s: %lld    n: %lld : %d\n", what, (long long)v->startSector,
      (long long)v->numSectors, (int)v->numEntries);
  if (level >= 2) {
    for (uint32 i = 0; i < v->numEntries; i++) {
      Log(LIB_LOG " TRACE: [%d]: %p:%d\n", (int)i, v->entries[i].iov_base,
          (int)v->entries[i].iov_len);
    }
  }
  // From level 3 on the data itself is read, and a placeholder entry has no memory behind it to
  // read from.
  if (level < 3 || v->entries[0].iov_base == IOVECTOR_PLACEHOLDER_BASE) {
    return;
  }
  // The entries are gathered into one block because a sector may be spread over several of them,
  // while the checksums need it in one piece.
  std::vector<uint8> data((size_t)v->numBytes);
  IOVector_CopyToFlat(v->entries, v->numEntries, data.data(), data.size());
  Log(LIB_LOG " CHECKSUM: %s s: %lld    n: %lld : %#08x\n", what, (long long)v->startSector,
      (long long)v->numSectors, Util_Checksum(data.data(), data.size()));
  for (uint64 s = 0; level >= 4 && s * DISKLIB_SECTOR_SIZE < data.size(); s++) {
    const uint8 *sector = &data[s * DISKLIB_SECTOR_SIZE];
    Log(LIB_LOG " CHECKSUM:  sector: %lld     :     %#08x\n", (long long)(v->startSector + s),
        Util_Checksum(sector, DISKLIB_SECTOR_SIZE));
    // 32 rows of 16 bytes make up the 512 bytes of a sector.
    for (int row = 0; level >= 5 && row < 32; row++) {
      // Each byte takes three characters, and snprintf adds a terminator that the next byte
      // overwrites. The last byte, i = 15, fills positions 45 to 47 and its terminator lands at
      // 48, the end of the 49 characters.
      char hex[16 * 3 + 1];
      char text[17];
      for (int i = 0; i < 16; i++) {
        uint8 c = sector[row * 16 + i];
        snprintf(hex + 3 * i, 4, "%02x ", c);
        text[i] = c < 32 || c > 126 ? '.' : (char)c;
      }
      text[16] = '\0';
      Log(LIB_LOG " %s%s\n", hex, text);
    }
  }
}

// What the handle counts and logs of every request it finishes.
void DiskLibCountIO(DiskHandle *h, const IOVector *v, uint32 ioId, Bool split, Bool merged,
                    DiskLibError result) {
  DiskLibTrace(v);
  diskLib.completed++;
  h->numIOs++;
  if (split) {
    h->numSplitIOs++;
  }
  if (merged) {
    h->numMergedIOs++;
  }
  // The running totals are logged once for every 50000 finished requests of a handle, at 50000,
  // 100000 and so on.
  if (h->numIOs % 50000 == 0) {
    Log(LIB_LOG "numIOs = %d numMergedIOs = %d numSplitIOs = %d\n", (int)h->numIOs,
        (int)h->numMergedIOs, (int)h->numSplitIOs);
  }
  if (DISKLIB_FAILED(result)) {
    Log(LIB_LOG " RWv failed ioId: #%d (%d) (%d) %s.\n", (int)ioId, (int)result,
        (int)DISKLIB_ERRCODE(result), "");
  }
}

// Counting comes before the free, because tracing walks the entries and these may lie in
// allocEntries. The request itself is not released here: both callers still need it and give it
// back to the pool themselves.
void DiskLibIODone(DiskLibRequest *req, DiskLibError result) {
  DiskLibCountIO(req->handle, &req->v, req->ioId, req->split, req->merged, result);
  free(req->v.allocEntries);
  req->v.allocEntries = NULL;
}

// The completion that DiskLibRWv passes down to the cache or the chain. It ends the life of the
// request, so whoever calls it must not use the request or its vector afterwards.
void DiskLibRequestDone(void *data, DiskLibError result) {
  DiskLibRequest *req = static_cast<DiskLibRequest *>(data);
  DiskLibIODone(req, result);
  if (req->callback != NULL) {
    // The callback and its data are copied out first because the request goes back to the pool
    // before the callback runs. The callback may then start new I/O on the same handle without
    // this request still being held.
    DiskLibCompletionCB cb = req->callback;
    void *cbData = req->cbData;
    PoolCtx_Free(req);
    cb(cbData, result);
  } else {
    *req->syncResult = result;
    PoolCtx_Free(req);
  }
}

void DiskLibDumpVector(const IOVector *v) {
  const char *name = "iov";
  Log("###### dumping %s ######\n", name);
  Log(" %s : %s\n", name, v->read ? "READ" : "WRITE");
  Log(" %s : startSector = %lld\n", name, (long long)v->startSector);
  Log(" %s : numSectors = %lld\n", name, (long long)v->numSectors);
  Log(" %s : numBytes = %lld\n", name, (long long)v->numBytes);
  Log(" %s : numEntries = %d\n", name, (int)v->numEntries);
  for (uint32 i = 0; i < v->numEntries; i++) {
    Log(" %s : entries[%d].iov_base = %p\n", name, (int)i, v->entries[i].iov_base);
    Log(" %s : entries[%d].iov_len  = %d\n", name, (int)i, (int)v->entries[i].iov_len);
  }
  Log("###### end of dump ######\n");
}

// Takes down a handle that is already off the list of open disks. The cache goes first, while the
// pool and the chain it works with are still there. The chain goes last: the handle lives in the
// chain's owner area (see DiskLib_HandleOfChain), so it must not be touched after the chain's
// close.
DiskLibError DiskLibCloseHandle(DiskHandle *h) {
  if (h->cache != NULL) {
    DataCache_Exit(h);
  }
  PoolCtx_Destroy(&h->requestPool);
  return Chain_Ops(h->chain)->close(h->chain);
}

// The caller must hold the lock. Walking by the address of each next pointer lets the head of the
// list be replaced in the same way as a later element. A handle that is not on the list changes
// nothing.
void UnlinkHandle(DiskHandle *h) {
  for (DiskHandle **p = &diskLib.openDisks; *p != NULL; p = &(*p)->next) {
    if (*p == h) {
      *p = h->next;
      return;
    }
  }
}

} // namespace

// ----- Shared state -----

Bool DiskLib_IsInitialized(void) {
  return diskLib.refCount > 0;
}

// Falls back to the static array, so zeros can be had even before DiskLib_Init has set the
// pointer. The memory is shared and constant, and must only be read.
const void *DiskLib_ZeroBuffer(void) {
  return diskLib.zeroBuffer != NULL ? diskLib.zeroBuffer : diskLibZeros;
}

// Gives out the live settings, not a copy, so a change is seen at the next use. The first
// DiskLib_Init puts the defaults back, which means changes belong after it. The cache sizes are
// read when a disk is opened and do not reach disks that are open already.
DiskLibSettings *DiskLib_GetSettings(void) {
  return &diskLib.settings;
}

// DiskLib_Open asks DiskChainOpen for an owner area of sizeof(DiskHandle), and that area is the
// handle. Handle and chain therefore share one lifetime.
DiskHandle *DiskLib_HandleOfChain(DiskChain *chain) {
  return static_cast<DiskHandle *>(chain->hdr.ownerArea);
}

// The request type is private to this source, so its size is given out for code that sets up a
// handle's requestPool itself. DiskLibRWv takes its requests from that pool, and the elements must
// be this large.
uint32 DiskLib_RequestSize(void) {
  return sizeof(DiskLibRequest);
}

// Puts a handle on the list, after which the entry points accept it. Its chain must be ready by
// then, and its requestPool too if it is to do I/O.
void DiskLib_AddOpenHandle(DiskHandle *h) {
  LibLock();
  h->next = diskLib.openDisks;
  diskLib.openDisks = h;
  LibUnlock();
}

// Only takes the handle off the list. Nothing is closed, so the caller still owns the handle and
// its chain.
void DiskLib_RemoveOpenHandle(DiskHandle *h) {
  LibLock();
  UnlinkHandle(h);
  LibUnlock();
}

namespace {

// Where a read lies that the handle's chain would move with one transfer (see
// DiskLink_MapRead): TRUE with the file and the offset.
inline Bool DiskLibMapInPlace(DiskHandle *handle, const IOVector *v, AIOMgrHandle **aio,
                              uint64 *offset) {
  // The operation pointers are compared because the shortcut stands in for DiskChainRWv and
  // DiskLinkRWv. A chain or link with another rwv does work of its own that a direct transfer
  // would bypass. The tests run from left to right, so DiskLink_MapRead is asked only for a read
  // on such a chain.
  DiskChain *chain = handle->chain;
  return v->read && Chain_Ops(chain)->rwv == DiskChainRWv &&
         Link_Ops(chain->links->link)->rwv == DiskLinkRWv &&
         DiskLink_MapRead(chain->links->link, v, aio, offset);
}

// A read into one buffer goes to the system from here when the file's back end
// allows (AIOMgr_ReadWhole): no call of ours is left for it to come back through.
inline DiskLibError DiskLibMoveInPlace(const IOVector *v, AIOMgrHandle *aio, uint64 offset) {
  if (v->numEntries == 1 && v->entries[0].iov_len == v->numBytes &&
      AIOMgr_ReadWhole(aio, v->entries[0].iov_base, v->numBytes, offset)) {
    return DISKLIBERR_SUCCESS;
  }
  // What AIOMgr_Queue returns is turned into a disk library error and taken as the final status of
  // the read, since both callers report it at once.
  return DiskLib_MakeAioError(AIOMgr_Queue(aio, v->entries, (int)v->numEntries, FALSE, offset,
                                           v->numBytes, NULL, NULL, NULL));
}

// A read the handle's chain would move with one transfer is moved at once, from
// here: TRUE with its status.
inline Bool DiskLibReadInPlace(DiskHandle *handle, const IOVector *v, DiskLibError *status) {
  AIOMgrHandle *aio = NULL;
  uint64 offset = 0;
  if (!DiskLibMapInPlace(handle, v, &aio, &offset)) {
    return FALSE;
  }
  *status = DiskLibMoveInPlace(v, aio, offset);
  return TRUE;
}

} // namespace

DiskLibError DiskLib_ChainRWv(DiskHandle *handle, IOVector *v, DiskLibCompletionCB cb,
                              void *cbData) {
  DiskLibError status;
  // The shortcut needs a callback to hand the status to. Without one the request takes the chain's
  // own path below.
  if (cb != NULL && DiskLibReadInPlace(handle, v, &status)) {
    // What the chain's own path would have done, in one transfer.
    cb(cbData, status);
    // The callback may have freed the request that v is part of, as DiskLibRequestDone does, so v
    // must not be used from here on.
    return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  }
  // The tracker carries the callback to the end of the transfer. If the chain answers with
  // anything but DISKLIBERR_ASYNC, the request ended without it: the tracker is freed here, the
  // callback has not been called, and the caller has to deal with the returned status.
  IOTracker *tracker = IOTracker_New(v->numBytes, cb, cbData, TRUE);
  DiskLibError err = Chain_Ops(handle->chain)->rwv(handle->chain, v, tracker);
  if (DISKLIB_ERRCODE(err) != DISKLIBERR_ASYNC) {
    IOTracker_Free(tracker);
  }
  return err;
}

// Builds a vector with one entry, owned by the caller. The sizes are given in sectors, so 8
// sectors make numBytes 4096.
IOVector *DiskLib_NewVector(Bool read, uint64 start, uint64 sectors, void *buf) {
  IOVector *v = IOVector_Alloc(1);
  v->read = read;
  v->startSector = start;
  v->numSectors = sectors;
  v->numBytes = sectors * DISKLIB_SECTOR_SIZE;
  v->numEntries = 1;
  v->entries[0].iov_base = buf;
  // A placeholder has no memory behind it, so its entry has length 0 while numBytes still tells
  // the size of the request. For such a vector the entry lengths do not add up to numBytes.
  v->entries[0].iov_len = buf == IOVECTOR_PLACEHOLDER_BASE ? 0 : (size_t)v->numBytes;
  return v;
}

// Writes any length of zeros without allocating a buffer of that length: every entry points at the
// same shared zero buffer. The cast drops const only to fit the iovec type, as a write reads from
// the memory.
IOVector *DiskLib_NewZeroWrite(uint64 start, uint64 sectors) {
  uint64 bytes = sectors * DISKLIB_SECTOR_SIZE;
  // Rounded up, so a write of two and a half buffers gets 3 entries. In the loop the first two are
  // full and the last, with i = 2, gets the half that is left.
  uint32 count = (uint32)((bytes + DISKLIB_ZERO_BUFFER_SIZE - 1) / DISKLIB_ZERO_BUFFER_SIZE);
  // Zero sectors still allocate room for one entry, though numEntries stays 0. DiskLibRWv refuses
  // a vector with no entries.
  IOVector *v = IOVector_Alloc(count > 0 ? count : 1);
  v->read = FALSE;
  v->startSector = start;
  v->numSectors = sectors;
  v->numBytes = bytes;
  v->numEntries = count;
  void *zero = const_cast<void *>(DiskLib_ZeroBuffer());
  for (uint32 i = 0; i < count; i++) {
    // Widened before multiplying, so that the offset of a late entry in a large write does not
    // wrap at 32 bits.
    uint64 left = bytes - (uint64)i * DISKLIB_ZERO_BUFFER_SIZE;
    v->entries[i].iov_base = zero;
    v->entries[i].iov_len = (size_t)(left < DISKLIB_ZERO_BUFFER_SIZE ? left
                                                                     : DISKLIB_ZERO_BUFFER_SIZE);
  }
  return v;
}

// Unlike DiskLib_Wait, this does not check the list of open disks. It therefore also works on a
// handle that has been taken off the list and is being closed.
void DiskLib_Drain(DiskHandle *handle) {
  DiskChainPoll(handle->chain);
}

Bool DiskLib_Init(void) {
  // Calls after the first only add to the count. They keep the settings and the open disks as they
  // are, and each needs its own DiskLib_Exit.
  if (++diskLib.refCount != 1) {
    return TRUE;
  }
  diskLib.settings = diskLibDefaultSettings;
  if (!SyncMutex_Init(&diskLib.lock, NULL)) {
    return FALSE;
  }
  Bool ok = AIOMgr_Init();
  if (diskLib.zeroBuffer == NULL) {
    diskLib.zeroBuffer = diskLibZeros;
  }
  diskLib.openDisks = NULL;
  return ok;
}

void DiskLib_Exit(void) {
  if (diskLib.refCount == 0) {
    Warning("DiskLib_Exit called on uninitialized DiskLib\n");
    return;
  }
  if (--diskLib.refCount > 0) {
    return;
  }
  // One handle is taken off at a time and closed with the lock released, since code that runs
  // during the close may take the lock itself, as DiskLib_IsOpenHandle does. A failed close is
  // logged and the remaining disks are still closed.
  for (;;) {
    LibLock();
    DiskHandle *h = diskLib.openDisks;
    if (h != NULL) {
      diskLib.openDisks = h->next;
    }
    LibUnlock();
    if (h == NULL) {
      break;
    }
    DiskLibError err = DiskLibCloseHandle(h);
    if (DISKLIB_FAILED(err)) {
      Log(LIB_LOG " Failed to close a disk: %s (%d).\n", DiskLib_Err2String(err), (int)err);
    }
  }
  // The I/O manager and the mutex go last, because closing the disks above needs both.
  AIOMgr_Exit();
  SyncMutex_Destroy(&diskLib.lock);
}

// Compares addresses and does not look inside the handle, so a stale pointer can be asked about.
// For example, a thread finds a handle at generation 7 and its next checks return at once. When
// another call takes the lock, the count becomes 8, and the next check walks the list again and
// remembers 9.
Bool DiskLib_IsOpenHandle(const DiskHandle *handle) {
  if (!DiskLib_IsInitialized() || handle == NULL) {
    return FALSE;
  }
  if (handle == foundOpen &&
      diskLib.lockGeneration.load(std::memory_order_acquire) == foundOpenGeneration) {
    // Nothing has taken the lock since: the list is as it was.
    return TRUE;
  }
  LibLock();
  Bool found = FALSE;
  for (DiskHandle *h = diskLib.openDisks; h != NULL && !found; h = h->next) {
    found = h == handle;
  }
  if (found) {
    foundOpen = handle;
    // Read while the lock is still held, so the number includes this call's own taking of the lock
    // and belongs to the list just walked.
    foundOpenGeneration = diskLib.lockGeneration.load(std::memory_order_relaxed);
  }
  LibUnlock();
  return found;
}

// The geometry of a Virtual PC disk is worked out at every open. A disk opened
// read-only (the source of a convert) keeps the values in memory only: its files
// are never written.
static DiskLibError DiskLibSetVpcKey(DiskHandle *h, const char *key, const char *value) {
  // DiskLib_DBSet sends the key through the chain's dbSet. The other branch changes the database
  // of the first link's descriptor directly.
  if ((h->openFlags & DISKLIB_OPEN_READONLY) == 0) {
    return DiskLib_DBSet(h, key, value);
  }
  DDB_Set(h->chain->links->link->desc->ddb, key, value);
  return DISKLIBERR_SUCCESS;
}

// Opens the chain, puts its handle on the list, then checks the partitions, sets up the cache and
// fixes the geometry. The last three are skipped for an information-only open. *out is written
// only on success. Any failure after the chain is open unlinks and closes the handle again.
DiskLibError DiskLib_Open(const char *fileName, uint32 flags, KeySafeUserKeyList *userKeys,
                          DiskHandle **out) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (fileName == NULL || out == NULL) {
    DiskLibError err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    Log(LIB_LOG " Failed to open '%s' with flags %#x (%s).\n", fileName ? fileName : "(null)",
        flags, DiskLib_Err2String(err));
    return err;
  }
  // The added flag also ends up in h->openFlags, so DiskLib_GetInfo reports it although the caller
  // did not pass it.
  if (flags & DISKLIB_OPEN_INFO_ONLY) {
    flags |= DISKLIB_OPEN_BUFFERED;
  }
  DiskChain *chain = NULL;
  DiskLibError err = DiskChainOpen(fileName, flags, sizeof(DiskHandle), userKeys, &chain);
  DiskHandle *h = NULL;
  if (DISKLIB_SUCCEEDED(err)) {
    h = DiskLib_HandleOfChain(chain);
    h->openFlags = flags;
    PoolCtx_Init(&h->requestPool, sizeof(DiskLibRequest));
    LibLock();
    // The handle has to be on the list before the steps below, because DiskLib_Read, DiskLib_DBGet
    // and DiskLib_DBSet refuse a handle they do not find there.
    h->next = diskLib.openDisks;
    diskLib.openDisks = h;
    LibUnlock();
    if ((flags & DISKLIB_OPEN_INFO_ONLY) == 0) {
      err = Device_VerifyPartitions(h);
      if (DISKLIB_FAILED(err)) {
        Log(LIB_LOG " Sanity check failed!\n");
      } else if (diskLib.settings.dataCacheMaxSize != 0) {
        DataCacheParams p = {
            diskLib.settings.dataCacheMaxSize,          diskLib.settings.dataCachePageSize,
            diskLib.settings.dataCacheMinReadAheadSize, diskLib.settings.dataCacheMaxReadAheadSize,
            diskLib.settings.dataCacheMaxSeqRA,         diskLib.settings.dataCacheMaxRABusyCnt,
            diskLib.settings.dataCacheSeqThreshold,     diskLib.settings.dataCacheUseExtraRA,
            diskLib.settings.dataCacheUpdateFrequency};
        DiskLibError cerr = DataCache_Init(h, &p);
        if (DISKLIB_FAILED(cerr)) {
          // The disk works without its cache.
          Log(LIB_LOG " Running '%s' without a data cache: %s (%d).\n", fileName,
              DiskLib_Err2String(cerr), (int)cerr);
        }
      }
    }
    if (DISKLIB_SUCCEEDED(err) && (flags & DISKLIB_OPEN_INFO_ONLY) == 0) {
      // Virtual PC disks get their geometry from their capacity and MBR.
      DiskChainInfo *ci = NULL;
      err = Chain_Ops(chain)->getInfo(chain, &ci);
      if (DISKLIB_FAILED(err)) {
        Log(LIB_LOG " Failed to get base extent type : %d\n", (int)err);
      } else {
        // The last link in the information is the base of the chain, and its first extent decides
        // whether this is a Virtual PC disk. The type is copied out before freeInfo releases the
        // structure, and a base without extents counts as flat.
        DiskLinkInfo *base = ci->links[ci->numLinks - 1];
        uint32 type = base->numExtents > 0 ? base->extents[0]->type : (uint32)EXTENT_TYPE_FLAT;
        Chain_Ops(chain)->freeInfo(ci);
        if (type == EXTENT_TYPE_VPCSPARSE || type == EXTENT_TYPE_VPCFLAT) {
          uint8 sector0[DISKLIB_SECTOR_SIZE];
          char *adapter = NULL;
          // Sector 0 holds the partition table that the BIOS geometry is guessed from further
          // down. If it cannot be read, the whole open fails.
          err = DiskLib_Read(h, 0, 1, sector0, NULL, NULL);
          if (DISKLIB_SUCCEEDED(err)) {
            err = DiskLib_DBGet(h, "adapterType", &adapter);
          }
          if (DISKLIB_SUCCEEDED(err)) {
            // DiskLib_DBGet can report success and leave the value NULL, so a missing adapter type
            // is passed on as 0.
            uint32 a = adapter != NULL ? DiskLib_AdapterTypeFromString(adapter) : 0;
            DiskGeometry g = {};
            // A geometry that cannot be computed is logged and the open goes on, while a key that
            // cannot be stored makes the open fail. After the first failed key the remaining ones
            // are skipped.
            if (Geometry_Compute(a, chain->capacity, &g)) {
              // A 32-bit number has at most 10 digits, so 16 characters are enough with the
              // terminator.
              char num[16];
              snprintf(num, sizeof num, "%u", g.cylinders);
              err = DiskLibSetVpcKey(h, "geometry.cylinders", num);
              snprintf(num, sizeof num, "%u", g.heads);
              if (DISKLIB_SUCCEEDED(err)) err = DiskLibSetVpcKey(h, "geometry.heads", num);
              snprintf(num, sizeof num, "%u", g.sectors);
              if (DISKLIB_SUCCEEDED(err)) err = DiskLibSetVpcKey(h, "geometry.sectors", num);
            } else {
              Log(LIB_LOG " Cannot compute geometry of VPC disk -- bad capacity?\n");
            }
            // The guess returns 0 when it succeeds. It refills g, so the BIOS keys come from the
            // partition table and not from the geometry computed above. A disk with no usable
            // table keeps its open and just gets no new BIOS keys.
            if (DISKLIB_SUCCEEDED(err) &&
                Partition_GuessGeometry(sector0, chain->capacity, &g) == 0) {
              char num[16];
              snprintf(num, sizeof num, "%u", g.cylinders);
              err = DiskLibSetVpcKey(h, "geometry.biosCylinders", num);
              snprintf(num, sizeof num, "%u", g.heads);
              if (DISKLIB_SUCCEEDED(err)) err = DiskLibSetVpcKey(h, "geometry.biosHeads", num);
              snprintf(num, sizeof num, "%u", g.sectors);
              if (DISKLIB_SUCCEEDED(err)) err = DiskLibSetVpcKey(h, "geometry.biosSectors", num);
            } else if (DISKLIB_SUCCEEDED(err)) {
              Log(LIB_LOG " Cannot guess geometry of VPC disk -- not partitioned?\n");
            }
          }
          free(adapter);
          if (DISKLIB_FAILED(err)) {
            Log(LIB_LOG " Unable to correct VPC geometry: %s (%d).\n", DiskLib_Err2String(err),
                (int)err);
          }
        }
      }
    }
    // The handle is on the list by now, so it is unlinked under the lock before it is closed.
    // Otherwise another thread could still find it while its memory goes away.
    if (DISKLIB_FAILED(err)) {
      LibLock();
      UnlinkHandle(h);
      LibUnlock();
      DiskLibCloseHandle(h);
      h = NULL;
    }
  }
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to open '%s' with flags %#x (%s).\n", fileName, flags,
        DiskLib_Err2String(err));
    return err;
  }
  if ((flags & DISKLIB_OPEN_INFO_ONLY) == 0) {
    Log(LIB_LOG " Opened \"%s\" (flags %#x).\n", fileName, flags);
  }
  *out = h;
  return DISKLIBERR_SUCCESS;
}

// The handle is looked up and unlinked in one hold of the lock. If two threads close the same
// handle, one finds it and the other gets DISKLIBERR_INVAL. The close itself runs after the lock
// is released, when the entry points no longer accept the handle. The handle is gone even if an
// error is returned.
DiskLibError DiskLib_Close(DiskHandle *handle) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  LibLock();
  Bool found = FALSE;
  for (DiskHandle *h = diskLib.openDisks; h != NULL && !found; h = h->next) {
    found = h == handle;
  }
  if (found) {
    UnlinkHandle(handle);
  }
  LibUnlock();
  if (!found) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskLibError err = DiskLibCloseHandle(handle);
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to close handle \"%p\".\n", (void *)handle);
  }
  return err;
}

namespace {

// The whole of DiskLib_RWv, inlined into DiskLib_Read as well: a read whose
// transfer is moved from here has one call fewer to come back through.
__attribute__((always_inline)) inline DiskLibError
DiskLibRWv(DiskHandle *handle, IOVector *v, DiskLibCompletionCB cb, void *cbData) {
  diskLib.ioId++;
  if (!DiskLib_IsInitialized()) {
    return Finish(DiskLib_MakeError(DISKLIBERR_NOINIT, 0), cb, cbData);
  }
  // A vector without entries is refused, among other reasons because tracing looks at entries[0].
  if (!DiskLib_IsOpenHandle(handle) || v == NULL || v->numEntries == 0) {
    return Finish(DiskLib_MakeError(DISKLIBERR_INVAL, 0), cb, cbData);
  }
  // An empty request on a valid handle succeeds without being counted or traced, and without
  // reaching the cache or the chain.
  if (v->numSectors == 0) {
    return Finish(DISKLIBERR_SUCCESS, cb, cbData);
  }
  // Where a waited-for read lies is looked up before the cache judges it: the
  // table entry that tells comes in while the cache looks at its own pages.
  AIOMgrHandle *aio = NULL;
  uint64 offset = 0;
  Bool inPlace = cb == NULL && DiskLibMapInPlace(handle, v, &aio, &offset);
  // The verdict of the cache is kept and handed to DataCache_RWvJudged below, so the request is
  // judged once. A handle without a cache goes straight to the chain.
  DataCacheWay way = handle->cache != NULL ? DataCache_Judge(handle, v) : DATACACHE_TO_CHAIN;
  if (inPlace && way == DATACACHE_TO_CHAIN) {
    // A waited-for read that needs neither the cache nor a request of its own.
    DiskLibError status = DiskLibMoveInPlace(v, aio, offset);
    // This way has no request and so does not pass DiskLibIODone. It has to count and trace the
    // I/O itself.
    DiskLibCountIO(handle, v, diskLib.ioId, FALSE, FALSE, status);
    return status;
  }
  DiskLibRequest *req = static_cast<DiskLibRequest *>(PoolCtx_Alloc(&handle->requestPool));
  // DISKLIBERR_ASYNC doubles as the mark for "not finished yet". DiskLibRequestDone overwrites it
  // with the real status, and the checks at the end of the function rely on that.
  DiskLibError syncResult = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  // Every field but the inline entries (which the copy of the vector fills).
  req->callback = cb;
  req->cbData = cbData;
  req->syncResult = &syncResult;
  req->ioId = diskLib.ioId;
  req->result = DISKLIBERR_SUCCESS;
  req->split = FALSE;
  req->merged = FALSE;
  req->handle = handle;
  // The vector is copied because the caller's may be gone before an asynchronous request ends.
  // DiskLib_Read and DiskLib_Write, for instance, build theirs on the stack.
  IOVector_DuplicateInto(v, ARRAYSIZE(req->entries), req->entries, &req->v);
  DiskLibError err;
  if (handle->cache != NULL) {
    err = DataCache_RWvJudged(handle, &req->v, way, DiskLibRequestDone, req);
  } else {
    err = DiskLib_ChainRWv(handle, &req->v, DiskLibRequestDone, req);
  }
  // DISKLIBERR_ASYNC means that DiskLibRequestDone has taken over the request and may already have
  // freed it, so req is off limits after this block. Any other status means that it will not be
  // called, and the request is finished and freed here.
  if (DISKLIB_ERRCODE(err) != DISKLIBERR_ASYNC) {
    // Finished at once, without the tracker: nothing else refers to the request.
    DiskLibIODone(req, err);
    PoolCtx_Free(req);
    return Finish(err, cb, cbData);
  }
  if (cb != NULL) {
    return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  }
  // The completion may have run before the call above returned. The status is then already in
  // place and there is nothing to wait for.
  if (DISKLIB_ERRCODE(syncResult) == DISKLIBERR_ASYNC) {
    DiskLib_Wait(handle);
  }
  // Returning here would leave the open request with a pointer into this stack frame, so the
  // process is stopped. The caller's vector is dumped first to show which request got stuck.
  if (DISKLIB_ERRCODE(syncResult) == DISKLIBERR_ASYNC) {
    Log(LIB_LOG " no answer. numBytes didn't reach 0. Dumping iov.\n");
    DiskLibDumpVector(v);
    Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
  }
  return syncResult;
}

} // namespace

DiskLibError DiskLib_RWv(DiskHandle *handle, IOVector *v, DiskLibCompletionCB cb, void *cbData) {
  return DiskLibRWv(handle, v, cb, cbData);
}

DiskLibError DiskLib_Read(DiskHandle *handle, uint64 startSector, uint64 numSectors, void *buf,
                          DiskLibCompletionCB cb, void *cbData) {
  // The buffer is checked here because DiskLibRWv looks at the vector but not at the addresses in
  // it. The refusal goes through Finish, so a caller with a callback hears of it in the usual way.
  if (buf == NULL) {
    return Finish(DiskLib_MakeError(DISKLIBERR_INVAL, 0), cb, cbData);
  }
  IOVector v;
  struct iovec entry;
  IOVector_InitSingle(&v, &entry, startSector, numSectors, DISKLIB_SECTOR_SIZE, buf, TRUE);
  return DiskLibRWv(handle, &v, cb, cbData);
}

DiskLibError DiskLib_Write(DiskHandle *handle, uint64 startSector, uint64 numSectors,
                           const void *buf, DiskLibCompletionCB cb, void *cbData) {
  if (buf == NULL) {
    return Finish(DiskLib_MakeError(DISKLIBERR_INVAL, 0), cb, cbData);
  }
  IOVector v;
  struct iovec entry;
  IOVector_InitSingle(&v, &entry, startSector, numSectors, DISKLIB_SECTOR_SIZE,
                      const_cast<void *>(buf), FALSE);
  return DiskLib_RWv(handle, &v, cb, cbData);
}

// Polls the chain for its outstanding I/O. The return value only says whether the handle was
// valid. The status of each request goes to its own callback or to its waiting caller.
DiskLibError DiskLib_Wait(DiskHandle *handle) {
  if (!DiskLib_IsOpenHandle(handle)) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskChainPoll(handle->chain);
  return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_SetIOMode(DiskHandle *handle, int mode) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (!DiskLib_IsOpenHandle(handle) || mode < 0 || mode > 3) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  return Chain_Ops(handle->chain)->setIOMode(handle->chain, mode);
}

// Makes one summary out of the details of all links. The strings are copied, since the chain's
// information is freed at the end. *out is set only on success, and the caller releases it with
// DiskLib_FreeInfo.
DiskLibError DiskLib_GetInfo(DiskHandle *handle, DiskLibInfo **out) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (out == NULL || !DiskLib_IsOpenHandle(handle)) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskChainInfo *ci = NULL;
  DiskLibError err = Chain_Ops(handle->chain)->getInfo(handle->chain, &ci);
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to get info : %s (%d).\n", DiskLib_Err2String(err), (int)err);
    return err;
  }
  // Index 0 is the top of the chain, the link that takes the writes, and the last index is the
  // base. Capacity, CID and key come from the top, while create type, parent hint and parent CID
  // come from the base. With a single link both are the same.
  DiskLinkInfo *top = ci->links[0];
  DiskLinkInfo *base = ci->links[ci->numLinks - 1];
  DiskLibInfo *info = static_cast<DiskLibInfo *>(Util_SafeCalloc(1, sizeof *info));
  info->capacity = top->capacity;
  info->createType = base->createType;
  info->parentFileNameHint = Util_SafeStrdup(base->parentHint);
  info->cid = top->cid;
  info->parentCID = base->parentCID;
  info->keyId = top->keyID;
  info->numLinks = ci->numLinks;
  info->spaceUsed = top->hostBytes;
  // A link whose CID still equals that of its parent is reported as not written to.
  info->unwritten = top->cid == top->parentCID;
  if ((base->createType == DISKLIB_CREATETYPE_LEGACYSAFERAW ||
       base->createType == DISKLIB_CREATETYPE_FULLDEVICE) &&
      base->numExtents > 0) {
    info->deviceName = Util_SafeStrdup(base->extents[0]->fileName);
  }
  // The partition list is an extra: if it cannot be built, the call still succeeds and
  // partitionList is left as it is, with deviceName NULL.
  if (base->createType == DISKLIB_CREATETYPE_PARTITIONEDDEVICE) {
    if (DISKLIB_FAILED(PartitionList_MarkSelected(base, &info->partitionList))) {
      Log(LIB_LOG " Failed to get partition list\n");
    } else {
      info->deviceName = Util_SafeStrdup(info->partitionList->deviceName);
    }
  }
  info->openFlags = handle->openFlags;
  info->cipher = DataKey_GetCipher(top->dataKey);
  info->linkExtentTypes = static_cast<uint32 *>(Util_SafeCalloc(ci->numLinks, sizeof(uint32)));
  for (uint32 i = 0; i < ci->numLinks; i++) {
    // The types are listed from the base upwards, the reverse of ci->links. With three links, i =
    // 0 takes links[2], the base, and i = 2 takes links[0], the top. A link without extents is
    // given type 0.
    const DiskLinkInfo *li = ci->links[ci->numLinks - 1 - i];
    info->linkExtentTypes[i] = li->numExtents > 0 ? li->extents[0]->type : 0;
  }
  info->numIOs = handle->numIOs;
  info->numMergedIOs = handle->numMergedIOs;
  info->numSplitIOs = handle->numSplitIOs;
  Chain_Ops(handle->chain)->freeInfo(ci);
  *out = info;
  return DISKLIBERR_SUCCESS;
}

// Reads the chain's information, changes a few fields and writes it back. Create type, parent
// hint, CIDs and key id are taken from info, and its other fields are ignored. The split between
// top and base is the same as in DiskLib_GetInfo, so a value read there and passed in here returns
// to the link it came from.
DiskLibError DiskLib_SetInfo(DiskHandle *handle, const DiskLibInfo *info) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (info == NULL || !DiskLib_IsOpenHandle(handle)) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskChainInfo *ci = NULL;
  DiskLibError err = Chain_Ops(handle->chain)->getInfo(handle->chain, &ci);
  if (DISKLIB_SUCCEEDED(err)) {
    DiskLinkInfo *top = ci->links[0];
    DiskLinkInfo *base = ci->links[ci->numLinks - 1];
    base->createType = info->createType;
    // A NULL hint keeps the present one. A new hint is copied, because freeInfo releases ci and
    // info stays with the caller.
    if (info->parentFileNameHint != NULL) {
      free(base->parentHint);
      base->parentHint = Util_SafeStrdup(info->parentFileNameHint);
    }
    top->cid = info->cid;
    top->keyID = info->keyId;
    base->parentCID = info->parentCID;
    err = Chain_Ops(handle->chain)->setInfo(handle->chain, ci);
    Chain_Ops(handle->chain)->freeInfo(ci);
  }
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to set info : %s (%d).\n", DiskLib_Err2String(err), (int)err);
  }
  return err;
}

// Frees the structure and what it owns. The cipher is left alone, which is why DiskLib_GetCipher
// can still return the pointer after this call.
void DiskLib_FreeInfo(DiskLibInfo *info) {
  if (info == NULL) {
    return;
  }
  free(info->parentFileNameHint);
  free(info->deviceName);
  free(info->spare);
  free(info->linkExtentTypes);
  PartitionList_Free(info->partitionList);
  free(info);
}

// Returns 0 when the information cannot be read, so a caller cannot tell that from a stored 0.
// DiskLib_GetKeyId works in the same way.
uint32 DiskLib_GetCID(DiskHandle *handle) {
  DiskLibInfo *info = NULL;
  if (DISKLIB_FAILED(DiskLib_GetInfo(handle, &info))) {
    return 0;
  }
  uint32 cid = info->cid;
  DiskLib_FreeInfo(info);
  return cid;
}

uint32 DiskLib_GetKeyId(DiskHandle *handle) {
  DiskLibInfo *info = NULL;
  if (DISKLIB_FAILED(DiskLib_GetInfo(handle, &info))) {
    return 0;
  }
  uint32 id = info->keyId;
  DiskLib_FreeInfo(info);
  return id;
}

CryptoCipher *DiskLib_GetCipher(DiskHandle *handle) {
  DiskLibInfo *info = NULL;
  if (DISKLIB_FAILED(DiskLib_GetInfo(handle, &info))) {
    return NULL;
  }
  CryptoCipher *c = info->cipher;
  DiskLib_FreeInfo(info);
  return c;
}

DiskLibError DiskLib_DBGet(DiskHandle *handle, const char *key, char **value) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (!DiskLib_IsOpenHandle(handle)) {
    Log(LIB_LOG " DB: invalid handle\n");
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  if (key == NULL || value == NULL) {
    Log(LIB_LOG " DB: incorrect query id = '%s'.\n", key != NULL ? key : "(null)");
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  // A partial chain is the one failure passed on from the lookup. Any other outcome is reported as
  // success, so callers should set the value to NULL beforehand and test it afterwards, as
  // DiskLib_Open does.
  DiskLibError err = Chain_Ops(handle->chain)->dbGet(handle->chain, key, value, TRUE);
  if (DISKLIB_ERRCODE(err) == DISKLIBERR_PARTIALCHAIN) {
    return err;
  }
  return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_DBSet(DiskHandle *handle, const char *key, const char *value) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (!DiskLib_IsOpenHandle(handle) || key == NULL || value == NULL) {
    Log(LIB_LOG " DB: incorrect set operation '%s' = '%s'.\n", key ? key : "(null)",
        value ? value : "(null)");
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  return Chain_Ops(handle->chain)->dbSet(handle->chain, key, value);
}

char **DiskLib_DBGetKeys(DiskHandle *handle) {
  if (!DiskLib_IsOpenHandle(handle)) {
    return NULL;
  }
  return Chain_Ops(handle->chain)->dbGetKeys(handle->chain);
}

// ----- Tables -----

uint32 DiskLib_CreateTypeFromString(const char *name) {
  // The search ignores case and starts at 1, because row 0 has no name to compare. A NULL name
  // skips the loop and is logged as unknown.
  for (uint32 i = 1; name != NULL && i <= DISKLIB_CREATETYPE_MAX; i++) {
    if (strcasecmp(createTypes[i].name, name) == 0) {
      return i;
    }
  }
  Log(LIB_LOG " Unknown type of disk '%s'\n", name != NULL ? name : "(null)");
  return DISKLIB_CREATETYPE_NONE;
}

// Returns a copy that the caller frees, or NULL for a number outside the table.
// DiskLib_AdapterTypeName follows the same rule.
char *DiskLib_CreateTypeName(uint32 createType) {
  const CreateTypeRow *row = RowOf(createType);
  return row != NULL ? Util_SafeStrdup(row->name) : NULL;
}

uint32 DiskLib_AdapterTypeFromString(const char *name) {
  for (uint32 i = 1; name != NULL && i < ARRAYSIZE(adapterNames); i++) {
    if (strcasecmp(adapterNames[i], name) == 0) {
      return i;
    }
  }
  Warning("%s\n", name != NULL ? name : "(null)");
  return DISKLIB_ADAPTER_UNKNOWN;
}

char *DiskLib_AdapterTypeName(uint32 adapterType) {
  return adapterType >= 1 && adapterType < ARRAYSIZE(adapterNames)
             ? Util_SafeStrdup(adapterNames[adapterType])
             : NULL;
}

// Defines one question about a create type for one column of createTypes. Numbers outside the
// table answer FALSE. For example, DiskLib_TypeIsFlat is TRUE for "legacyPlain", whose row has 1
// in the flat column, and FALSE for "fullDevice".
#define TYPE_PROPERTY(fn, field)                                                                   \
  Bool fn(uint32 createType) {                                                                     \
    const CreateTypeRow *row = RowOf(createType);                                                  \
    return row != NULL && row->field;                                                              \
  }

TYPE_PROPERTY(DiskLib_TypeIsLegacy, legacy)
TYPE_PROPERTY(DiskLib_TypeCanBeChild, canBeChild)
TYPE_PROPERTY(DiskLib_TypeIsHostedSparse, hostedSparse)
TYPE_PROPERTY(DiskLib_TypeCanGrow, canGrow)
TYPE_PROPERTY(DiskLib_TypeOwnsFiles, ownsFiles)
TYPE_PROPERTY(DiskLib_TypeIsMonolithic, monolithic)
TYPE_PROPERTY(DiskLib_TypeIsFlat, flat)
TYPE_PROPERTY(DiskLib_TypeIsQuarn, quarn)
TYPE_PROPERTY(DiskLib_TypeIsPlainLegacy, plainLegacy)

Bool DiskLib_TypeIsDeviceBacked(uint32 createType) {
  // These types are named one by one because no column marks them. Their ownsFiles is 0, but so is
  // that of "custom", which is not in this group.
  return createType == DISKLIB_CREATETYPE_LEGACYSAFERAW ||
         createType == DISKLIB_CREATETYPE_FULLDEVICE ||
         createType == DISKLIB_CREATETYPE_PARTITIONEDDEVICE;
}

void DiskLib_DumpExtentCreateParam(const DiskLibExtentCreateParam *e) {
  Log("DiskLibExtentCreateParam: %p\n", (const void *)e);
  Log("----------------------------------\n");
  if (e == NULL) {
    return;
  }
  static const char *const perms[] = {"*INVALID*", "Read Only", "Read/Write", "No Access"};
  Log("backingFile: %s\n", e->backingFile != NULL ? e->backingFile : "(null)");
  Log("perm: %s\n", e->perm <= 3 ? perms[e->perm] : "*INVALID*");
  Log("length: %lld\n", (long long)e->length);
  Log("type: %s", e->type == EXTENT_TYPE_SPARSE  ? "SPARSE"
                  : e->type == EXTENT_TYPE_FLAT  ? "FLAT"
                  : e->type == EXTENT_TYPE_QUARN ? "QUARN"
                                                 : "*INVALID*");
  // The fields below have a meaning only for their own extent type, so just those of the type at
  // hand are logged.
  if (e->type == EXTENT_TYPE_SPARSE) {
    Log("grainSize: %lld\n", (long long)e->grainSize);
    Log("embeddedDescSize: %lld\n", (long long)e->embeddedDescSize);
    Log("sparseLegacyType: %s\n", e->sparseLegacyType == 1   ? "NEW"
                                  : e->sparseLegacyType == 2 ? "LEGACY"
                                                             : "*INVALID*");
    Log("dynamicAllocGT: %s\n", e->dynamicAllocGT ? "TRUE" : "FALSE");
    if (e->legacyMagic == NULL) {
      Log("legacyMagic: (NULL)\n");
    }
  } else if (e->type == EXTENT_TYPE_FLAT) {
    Log("allocate: %s\n", e->allocate ? "TRUE" : "FALSE");
    Log("create: %s\n", e->create ? "TRUE" : "FALSE");
    Log("backingFileOffset: %lld\n", (long long)e->backingFileOffset);
  } else if (e->type == EXTENT_TYPE_QUARN) {
    Log("No QUARN Fields Yet\n");
  }
}

void DiskLib_DumpCreateParam(const DiskLibCreateParam *p) {
  Log("DiskLibCreateParam: %p\n", (const void *)p);
  Log("----------------------------\n");
  if (p == NULL) {
    return;
  }
  // Checked before the lookup, because an adapter type from the caller could lie outside the name
  // table.
  if (p->adapterType >= 1 && p->adapterType <= 4) {
    Log("AdapterType: %s\n", adapterNames[p->adapterType]);
  } else {
    Log("AdapterType: *INVALID* (%d)\n", (int)p->adapterType);
  }
  const CreateTypeRow *row = RowOf(p->createType);
  Log("CreateType: %s\n", row != NULL ? row->name : "*INVALID*");
  switch (p->createType) {
  case DISKLIB_CREATETYPE_CUSTOM:
    Log("descriptorFile: %s\n", p->descriptorFile != NULL ? p->descriptorFile : "(null)");
    Log("numExtents: %d\n", (int)p->numExtents);
    Log("extent: %p\n", (const void *)p->extents);
    for (uint32 i = 0; i < p->numExtents && p->extents != NULL; i++) {
      DiskLib_DumpExtentCreateParam(&p->extents[i]);
    }
    break;
  case DISKLIB_CREATETYPE_MONOLITHICSPARSE:
    Log("fileName: %s\n", p->fileName ? p->fileName : "(null)");
    Log("capacity: %lld\n", (long long)p->capacity);
    Log("grainSize: %lld\n", (long long)p->grainSize);
    break;
  case DISKLIB_CREATETYPE_MONOLITHICFLAT:
  case DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT:
    Log("descriptorFile: %s\n", p->fileName ? p->fileName : "(null)");
    Log("capacity: %lld\n", (long long)p->capacity);
    Log("allocate: %s\n", p->allocate ? "TRUE" : "FALSE");
    break;
  case DISKLIB_CREATETYPE_LEGACYSPARSE:
    Log("fileName: %s\n", p->fileName ? p->fileName : "(null)");
    Log("capacity: %lld\n", (long long)p->capacity);
    Log("dynamicAllocGT: %s\n", p->dynamicAllocGT ? "TRUE" : "FALSE");
    break;
  case DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE:
    Log("descriptorFile: %s\n", p->fileName ? p->fileName : "(null)");
    Log("capacity: %lld\n", (long long)p->capacity);
    Log("grainSize: %lld\n", (long long)p->grainSize);
    break;
  case DISKLIB_CREATETYPE_QUARN:
  case DISKLIB_CREATETYPE_QUARNSPARSE:
    Log("descriptorFile: %s\n", p->fileName ? p->fileName : "(null)");
    Log("cpacity: %lld\n", (long long)p->capacity);
    break;
  default:
    break;
  }
}

// Also clears the reason, so that the text of an earlier failure is not shown next to this file.
void DiskLib_SetLastFailedFile(const char *path) {
  DiskLib_SetLastFailure(path, "");
}

void DiskLib_SetLastFailure(const char *path, const char *reason) {
  Str_Format(diskLib.lastFailedFile, sizeof diskLib.lastFailedFile, "%s", path ? path : "");
  Str_Format(diskLib.lastFailedReason, sizeof diskLib.lastFailedReason, "%s", reason ? reason : "");
}

const char *DiskLib_GetLastFailedReason(void) {
  // Points into the shared state, and the next recorded failure overwrites the text. A caller that
  // wants to keep it must copy it. The same holds for DiskLib_GetLastFailedFile.
  return diskLib.lastFailedReason;
}

const char *DiskLib_GetLastFailedFile(void) {
  return diskLib.lastFailedFile;
}

DiskLibError DiskLib_FlushAllMetadata(void) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  // The lock is held for the whole walk. DiskLib_Close has to take it to unlink a handle before
  // closing it, so no disk on the list can go away in the middle.
  LibLock();
  for (DiskHandle *h = diskLib.openDisks; h != NULL; h = h->next) {
    Chain_Ops(h->chain)->flushMetadata(h->chain);
  }
  LibUnlock();
  return DISKLIBERR_SUCCESS;
}

// Counts in whole sectors and calls back when a multiple of step is passed or the total is
// reached. With step 100 and 250 done, adding 30 sectors gives 280 and no call, as 2 steps stay 2.
// Adding 60 gives 310 and a call, as 2 becomes 3. The step must not be 0.
void DiskLib_ProgressAdd(DiskLibProgress *p, uint64 bytes) {
  if (p == NULL || p->cancelled) {
    return;
  }
  uint64 added = bytes / DISKLIB_SECTOR_SIZE;
  uint64 before = p->done / p->step;
  p->done += added;
  if (added >= p->step || p->done / p->step > before || p->done == p->total) {
    // A callback that returns FALSE cancels the job, unless it has been committed, in which case
    // the answer is ignored. After a cancel, further calls do nothing, and the worker has to look
    // at the flag itself.
    if (p->callback != NULL && !p->callback(p->data, p->done, p->total) && !p->committed) {
      p->cancelled = TRUE;
    }
  }
}

// Adds up the space needed for each file system. Two files of 100 and 50 sectors on the same one
// give a single element with 150, which keeps the name of the first file.
void DiskLib_AddSpaceNeeded(DiskLibSpaceNeeded **list, const char *fileName, uint64 sectors) {
  // A file that does not exist yet lies on the file system of its folder.
  char *fs = File_GetMountDevice(fileName);
  if (fs == NULL) {
    char *dir = NULL;
    File_GetPathName(fileName, &dir, NULL);
    // A name without a folder part leaves dir empty, and the file then belongs in the current
    // directory.
    fs = File_GetMountDevice(dir[0] != '\0' ? dir : ".");
    free(dir);
  }
  if (fs == NULL) {
    Warning(LIB_LOG " Unable to get file system ID for filename \"%s\"\n", fileName);
    return;
  }
  // When the file system is already on the list, its element has its own copy of the name, so fs
  // is freed. A new element below takes fs over instead, and DiskLib_FreeSpaceNeeded frees it
  // later.
  for (DiskLibSpaceNeeded *e = *list; e != NULL; e = e->next) {
    if (strcmp(e->fileSystem, fs) == 0) {
      e->sectors += sectors;
      free(fs);
      return;
    }
  }
  DiskLibSpaceNeeded *e = static_cast<DiskLibSpaceNeeded *>(Util_SafeCalloc(1, sizeof *e));
  e->fileName = Util_SafeStrdup(fileName);
  e->sectors = sectors;
  e->fileSystem = fs;
  e->next = *list;
  *list = e;
}

void DiskLib_FreeSpaceNeeded(DiskLibSpaceNeeded *list) {
  while (list != NULL) {
    // The link is read before the element is freed. An empty list is NULL and needs no special
    // case.
    DiskLibSpaceNeeded *next = list->next;
    free(list->fileName);
    free(list->fileSystem);
    free(list);
    list = next;
  }
}
