// The data path of a sparse extent. RWv cuts a piece into runs of grains and
// tells the link, run by run, whether this file holds the data; DoIO moves the
// data of allocated grains in place and appends a new grain for the first write
// into one (completing it from the disk below). A grain's table entries reach the
// write-back before its data is appended, so a file cut short by a crash never
// holds data that its tables do not describe.
//
// Work that waits (for a table being read, or for an allocation of the same
// grains) is queued and resumed from the completion that ends the wait.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparseInt.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

// A request waiting for a table or for an allocation.
struct SparseResume {
  SparseExtent *se;
  DiskLink *link;
  DiskChain *chain;
  IOVector *piece; // owned
  IOTracker *tracker;
  IOHooks *hooks;
  SparseRoute *route;
  uint32 gdIndex;
  Bool viaRWv;
};

struct SparseAllocation {
  uint64 start;
  uint64 length;
  std::list<SparseResume *> waiters;
};

namespace {

DiskLibError Async(void) {
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

Bool IsPlaceholder(const IOVector *v) {
  return v->numEntries > 0 && v->entries[0].iov_base == IOVECTOR_PLACEHOLDER_BASE &&
         v->entries[0].iov_len == 0;
}

SparseResume *NewResume(SparseExtent *se, DiskLink *link, DiskChain *chain, IOVector *piece,
                        IOTracker *tracker, IOHooks *hooks, SparseRoute *route, uint32 gdIndex,
                        Bool viaRWv) {
  SparseResume *r = new SparseResume{se,    link,  chain,   piece, tracker,
                                     hooks, route, gdIndex, viaRWv};
  return r;
}

void ResumeRun(SparseResume *r) {
  if (r->viaRWv) {
    Sparse_RWvInternal(r->se, r->link, r->chain, r->piece, r->tracker, r->hooks, r->route);
  } else {
    Sparse_DoIO(&r->se->hdr, r->chain, r->piece, r->tracker);
    IOVector_Free(r->piece);
  }
  delete r;
}

void ResumeCallback(void *data) {
  ResumeRun(static_cast<SparseResume *>(data));
}

void ResumeFail(SparseResume *r, DiskLibError status) {
  IOTracker_Complete(r->tracker, r->piece->numBytes, status);
  IOVector_Free(r->piece);
  delete r;
}

void CompleteZeros(IOVector *piece, IOTracker *tracker) {
  if (!IsPlaceholder(piece)) {
    for (uint32 i = 0; i < piece->numEntries; i++) {
      memset(piece->entries[i].iov_base, 0, piece->entries[i].iov_len);
    }
  }
  IOTracker_Complete(tracker, piece->numBytes, DISKLIBERR_SUCCESS);
}

uint64 Coverage(const GrainMetadata *gm) {
  return (uint64)gm->numGTEsPerGT * gm->grainSize;
}

int PresenceOf(uint32 gte) {
  return gte == 0 ? EXTENT_ABSENT_USE_PARENT : gte == 1 ? EXTENT_ABSENT : EXTENT_PRESENT;
}

// Sectors from s (at most L, never past the table) that share the presence of s's
// grain and, for allocated grains, lie back to back in the file.
uint64 RunLength(SparseExtent *se, uint64 s, uint64 L, Bool coalesce) {
  GrainMetadata *gm = se->gm;
  uint64 g = gm->grainSize;
  uint32 gdIndex = (uint32)(s / Coverage(gm));
  uint32 j = (uint32)((s / g) % gm->numGTEsPerGT);
  uint64 end = s - s % g + g;
  if (coalesce) {
    uint32 maxGrains = DiskLib_GetSettings()->maxNumGrainsCoalesced;
    if (maxGrains == 0) {
      maxGrains = 1;
    }
    const uint32 *gt = GTCache_TableForReading(&gm->gtCache, gdIndex);
    uint32 first = gt[j];
    uint32 count = 1;
    while (end < s + L && count < maxGrains && j + count < gm->numGTEsPerGT) {
      uint32 next = gt[j + count];
      if (first <= 1 ? next != first : (uint64)next != (uint64)first + count * g) {
        break;
      }
      end += g;
      count++;
    }
  }
  return std::min(end - s, L);
}

IOVector *SplitOff(IOVector *piece, uint64 n) {
  return IOVector_Split(piece, n, DISKLIB_SECTOR_SIZE);
}

// ----- Reading a table on demand -----

struct GTRead {
  SparseExtent *se;
  uint32 gdIndex;
  SparseResume *first;
  uint64 bytes;
};

void GTReadDone(void *data, void *, uint64 bytes, AIOMgrError status) {
  GTRead *ctx = static_cast<GTRead *>(data);
  SparseExtent *se = ctx->se;
  GTCache *cache = &se->gm->gtCache;
  uint32 i = ctx->gdIndex;
  SparseResume *first = ctx->first;
  Bool ok = AIOMGR_SUCCEEDED(status) && bytes == ctx->bytes;
  delete ctx;
  if (ok) {
    GTCache_SetLoaded(cache, i, TRUE);
    if (first->piece->read || IsPlaceholder(first->piece)) {
      GTCache_Compress(cache, i);
    }
    ResumeRun(first);
    GTCache_RunWaiters(cache, i);
    return;
  }
  Log(SPARSE_LOG "\"%s\" : failed to load GT cache entry %d.\n", se->path, (int)i);
  // The slot goes back to absent: a table that could not be read is never taken
  // for an empty one, which a later write would put over the file's entries.
  GTCache_Drop(cache, i);
  DiskLibError err = AIOMGR_FAILED(status)
                         ? DiskLib_MakeError(DISKLIBERR_IOMGR, status)
                         : DiskLib_MakeError(DISKLIBERR_IOMGR, AIOMGR_KIND_ENDOFFILE);
  ResumeFail(first, err);
  for (const GTCacheWaiter &w : GTCache_TakeWaiters(cache, i)) {
    ResumeFail(static_cast<SparseResume *>(w.data), err);
  }
}

void StartGTRead(SparseExtent *se, uint32 gdIndex, SparseResume *r) {
  GrainMetadata *gm = se->gm;
  Sparse_TrimTables(se);
  uint32 *table = GTCache_NewTable(&gm->gtCache, gdIndex);
  GTCache_SetLoaded(&gm->gtCache, gdIndex, FALSE);
  GTRead *ctx = new GTRead{se, gdIndex, r, gm->gtBytes};
  struct iovec v = {table, gm->gtBytes};
  AIOMgr_Queue(se->aio, &v, 1, FALSE, (uint64)gm->gd[gdIndex] * DISKLIB_SECTOR_SIZE, gm->gtBytes,
               NULL, GTReadDone, ctx);
}

// ----- The table budget -----

// The tables of every open extent together, in bytes; each extent keeps at least
// TABLE_MIN_KEPT of them however many extents share the budget (one to work in
// and the one coming in: a request never needs more than one table of an extent
// at a time, and tables in use or awaited are never taken back).
const uint64 TABLE_BUDGET_BYTES = 4u << 20;
const uint32 TABLE_MIN_KEPT = 2;
std::atomic<uint32> tableCaches{0};

// Whether table i may leave the cache: no allocation in flight inside what it
// covers, and nothing in it that the file does not hold (a dirty table is written
// now, unless allocations are in flight: its entries may point at grains whose
// data is not in the file yet).
Bool SparseMayDropTable(void *data, uint32 i) {
  SparseExtent *se = static_cast<SparseExtent *>(data);
  GrainMetadata *gm = se->gm;
  if (se->allocations != NULL && !se->allocations->empty()) {
    uint64 C = (uint64)gm->numGTEsPerGT * gm->grainSize;
    for (SparseAllocation *a : *se->allocations) {
      if (a->start < (uint64)(i + 1) * C && (uint64)i * C < a->start + a->length) {
        return FALSE;
      }
    }
    if (gm->dirty[0].marks[i] != 0 || gm->dirty[1].marks[i] != 0) {
      return FALSE;
    }
    return TRUE;
  }
  return Sparse_WriteTableNow(se, i);
}

// ----- In-flight allocations -----

SparseAllocation *FindOverlap(SparseExtent *se, uint64 gs, uint64 ge) {
  for (SparseAllocation *a : *se->allocations) {
    if (a->start < ge && gs < a->start + a->length) {
      return a;
    }
  }
  return NULL;
}

void AddAllocation(SparseExtent *se, uint64 start, uint64 length) {
  SparseAllocation *a = new SparseAllocation;
  a->start = start;
  a->length = length;
  se->allocations->push_front(a);
}

void EndAllocation(SparseExtent *se, uint64 start, uint64 length) {
  VERIFY(start % se->gm->grainSize == 0);
  for (auto it = se->allocations->begin(); it != se->allocations->end(); ++it) {
    SparseAllocation *a = *it;
    if (a->start == start && a->length == length) {
      se->allocations->erase(it);
      std::list<SparseResume *> waiters;
      waiters.swap(a->waiters);
      delete a;
      for (SparseResume *r : waiters) {
        ResumeRun(r);
      }
      return;
    }
  }
  NOT_REACHED();
}

// ----- Appending grains -----

struct AllocWrite {
  SparseExtent *se;
  uint64 gs;
  uint64 n;
  IOTracker *tracker;
  uint64 runBytes;
  DiskLibError metaError;
  std::vector<void *> toFree;
};

void AllocFinish(AllocWrite *w, DiskLibError status) {
  SparseExtent *se = w->se;
  if (DISKLIB_SUCCEEDED(status) && DISKLIB_FAILED(w->metaError)) {
    status = w->metaError;
  }
  for (void *p : w->toFree) {
    free(p);
  }
  IOTracker *tracker = w->tracker;
  uint64 runBytes = w->runBytes;
  uint64 gs = w->gs;
  uint64 n = w->n;
  delete w;
  EndAllocation(se, gs, n);
  IOTracker_Complete(tracker, runBytes, status);
}

void AllocWriteDone(void *data, void *, uint64 bytes, AIOMgrError status) {
  AllocWrite *w = static_cast<AllocWrite *>(data);
  if (AIOMGR_FAILED(status) || bytes != w->n * DISKLIB_SECTOR_SIZE) {
    Log(SPARSE_LOG "\"%s\" : failed to grow disk: %s (%d).\n", w->se->path,
        AIOMgr_Err2String(status), (int)status);
    if (AIOMGR_SUCCEEDED(status)) {
      status = AIOMgr_MakeError(AIOMGR_KIND_ENDOFFILE, 0);
    }
  }
  AllocFinish(w, DiskLib_MakeAioError(status));
}

// Pad of zeros: the shared zero buffer when it is large enough.
void AddZeros(std::vector<struct iovec> *entries, uint64 bytes, std::vector<void *> *toFree) {
  if (bytes == 0) {
    return;
  }
  void *buf = const_cast<void *>(DiskLib_ZeroBuffer());
  if (bytes > DISKLIB_ZERO_BUFFER_SIZE) {
    buf = SparseAlignedAlloc((size_t)bytes);
    toFree->push_back(buf);
  }
  entries->push_back(iovec{buf, (size_t)bytes});
}

Bool EntriesAreZeroBuffer(const std::vector<struct iovec> &entries) {
  const void *zero = DiskLib_ZeroBuffer();
  for (const struct iovec &e : entries) {
    if (e.iov_base != zero) {
      return FALSE;
    }
  }
  return TRUE;
}

// Appends grains [gs, gs + n) holding head, the run's entries and tail (zeros
// beyond them), after their table entries have gone to the write-back.
void AllocateAndWrite(SparseExtent *se, uint64 gs, uint64 n, const struct iovec *head,
                      const struct iovec *run, uint32 runCount, const struct iovec *tail,
                      IOTracker *tracker, uint64 runBytes, std::vector<void *> toFree) {
  GrainMetadata *gm = se->gm;
  uint64 g = gm->grainSize;
  uint32 gdIndex = (uint32)(gs / Coverage(gm));
  uint32 j = (uint32)((gs / g) % gm->numGTEsPerGT);
  AllocWrite *w = new AllocWrite{se, gs, n, tracker, runBytes, DISKLIBERR_SUCCESS, toFree};
  VERIFY(GTCache_Entry(&gm->gtCache, gdIndex, j) <= 1);

  std::vector<struct iovec> runEntries(run, run + runCount);
  if (Sparse_IsHosted(se) && (se->header->flags & SPARSEFLAG_ZERO_GRAINS) && runCount > 0 &&
      EntriesAreZeroBuffer(runEntries) &&
      (head == NULL || Sparse_IsZero(head->iov_base, head->iov_len)) &&
      (tail == NULL || Sparse_IsZero(tail->iov_base, tail->iov_len))) {
    // Every grain of the run becomes a zero grain, not just its first.
    for (uint64 i = 0; i < n / g; i++) {
      GTCache_SetEntry(&gm->gtCache, gdIndex, (uint32)(j + i), 1);
    }
    Sparse_WriteBack(se, gdIndex);
    w->metaError = se->metaError;
    AllocFinish(w, DISKLIBERR_SUCCESS);
    return;
  }
  if (Sparse_IsHosted(se) && se->allocEnd % g != 0) {
    uint64 size = 0;
    AIOMgr_GetSize(se->aio, &size);
    Warning(SPARSE_LOG "Last sector has become invalid: %lld vs. %lld\n", (long long)se->allocEnd,
            (long long)size);
    AllocFinish(w, DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0));
    return;
  }
  for (uint64 i = 0; i < n / g; i++) {
    VERIFY(GTCache_Entry(&gm->gtCache, gdIndex, (uint32)(j + i)) <= 1);
    GTCache_SetEntry(&gm->gtCache, gdIndex, (uint32)(j + i), (uint32)(se->allocEnd + i * g));
  }
  Sparse_WriteBack(se, gdIndex);
  w->metaError = se->metaError;

  uint64 oldEnd = se->allocEnd;
  se->allocEnd += n;
  std::vector<struct iovec> entries;
  uint64 bytes = 0;
  if (head != NULL && head->iov_len > 0) {
    entries.push_back(*head);
    bytes += head->iov_len;
  }
  for (const struct iovec &e : runEntries) {
    entries.push_back(e);
    bytes += e.iov_len;
  }
  if (tail != NULL && tail->iov_len > 0) {
    entries.push_back(*tail);
    bytes += tail->iov_len;
  }
  uint64 total = n * DISKLIB_SECTOR_SIZE;
  if (bytes < total) {
    AddZeros(&entries, total - bytes, &w->toFree);
  }
  DiskLib_EncryptedRWv(se->key, se->aio, entries.data(), (int)entries.size(), TRUE,
                       oldEnd * DISKLIB_SECTOR_SIZE, total, AllocWriteDone, w, se->start + gs);
}

// ----- Copy-on-write -----

struct CowWrite {
  SparseExtent *se;
  IOVector *run; // owned
  IOTracker *tracker;
  uint64 gs, ge, pe, s, e;
  Bool separate;
  void *head;
  void *tail;
  void *span;
};

void CowReadsDone(void *data, DiskLibError status) {
  CowWrite *c = static_cast<CowWrite *>(data);
  SparseExtent *se = c->se;
  std::vector<void *> toFree;
  for (void *p : {c->head, c->tail, c->span}) {
    if (p != NULL) {
      toFree.push_back(p);
    }
  }
  if (DISKLIB_FAILED(status)) {
    for (void *p : toFree) {
      free(p);
    }
    uint64 bytes = c->run->numBytes;
    IOTracker *tracker = c->tracker;
    EndAllocation(se, c->gs, c->ge - c->gs);
    IOVector_Free(c->run);
    delete c;
    IOTracker_Complete(tracker, bytes, status);
    return;
  }
  uint64 runBytes = c->run->numBytes;
  if (c->separate) {
    struct iovec head = {c->head, (size_t)((c->s - c->gs) * DISKLIB_SECTOR_SIZE)};
    struct iovec tail = {c->tail, (size_t)((c->pe - c->e) * DISKLIB_SECTOR_SIZE)};
    AllocateAndWrite(se, c->gs, c->ge - c->gs, c->head != NULL ? &head : NULL, c->run->entries,
                     c->run->numEntries, c->tail != NULL ? &tail : NULL, c->tracker, runBytes,
                     toFree);
  } else {
    uint8 *span = static_cast<uint8 *>(c->span);
    IOVector_CopyToFlat(c->run->entries, c->run->numEntries,
                        span + (c->s - c->gs) * DISKLIB_SECTOR_SIZE, (size_t)runBytes);
    struct iovec whole = {span, (size_t)((c->pe - c->gs) * DISKLIB_SECTOR_SIZE)};
    AllocateAndWrite(se, c->gs, c->ge - c->gs, NULL, &whole, 1, NULL, c->tracker, runBytes, toFree);
  }
  IOVector_Free(c->run);
  delete c;
}

void ChainRead(DiskChain *chain, uint64 sector, uint64 count, void *buf, IOTracker *tracker) {
  IOVector *v = IOVector_Alloc(1);
  v->read = TRUE;
  v->startSector = sector;
  v->numSectors = count;
  v->numBytes = count * DISKLIB_SECTOR_SIZE;
  v->numEntries = 1;
  v->entries[0].iov_base = buf;
  v->entries[0].iov_len = (size_t)v->numBytes;
  DiskChainRWv(chain, v, tracker);
  IOVector_Free(v);
}

void CopyOnWrite(SparseExtent *se, DiskChain *chain, IOVector *run, IOTracker *tracker) {
  uint64 g = se->gm->grainSize;
  uint64 s = run->startSector;
  uint64 e = s + run->numSectors;
  uint64 gs = s - s % g;
  uint64 ge = Sparse_CeilDiv(e, g) * g;
  if (se->diskCapacity == 0) {
    DiskChainInfo *ci = NULL;
    DiskLibError err = DiskChainGetInfo(chain, &ci);
    if (DISKLIB_FAILED(err)) {
      // Without the disk's size the rest of the grain cannot be read: the write
      // fails instead of guessing.
      Log(SPARSE_LOG "\"%s\" : failed to get the disk's information: %s (%d).\n", se->path,
          DiskLib_Err2String(err), (int)err);
      EndAllocation(se, gs, ge - gs);
      IOTracker_Complete(tracker, run->numBytes, err);
      IOVector_Free(run);
      return;
    }
    se->diskCapacity = ci->links[0]->capacity;
    DiskChainFreeInfo(ci);
  }
  uint64 extentEnd = se->diskCapacity > se->start ? se->diskCapacity - se->start : 0;
  uint64 pe = std::max(std::min(ge, extentEnd), e);
  if (s == gs && e == ge && (pe - gs) % g == 0) {
    AllocateAndWrite(se, gs, ge - gs, NULL, run->entries, run->numEntries, NULL, tracker,
                     run->numBytes, {});
    IOVector_Free(run);
    return;
  }
  CowWrite *c = new CowWrite{se, run, tracker, gs, ge, pe, s, e, FALSE, NULL, NULL, NULL};
  c->separate = (pe - gs) % g == 0 &&
                (e - s >= DiskLib_GetSettings()->sparseRFPWriteSizeThreshold || s == gs || e == pe);
  uint64 total = 0;
  if (c->separate) {
    if (s > gs) {
      c->head = SparseAlignedAlloc((size_t)((s - gs) * DISKLIB_SECTOR_SIZE));
      total += (s - gs) * DISKLIB_SECTOR_SIZE;
    }
    if (pe > e) {
      c->tail = SparseAlignedAlloc((size_t)((pe - e) * DISKLIB_SECTOR_SIZE));
      total += (pe - e) * DISKLIB_SECTOR_SIZE;
    }
  } else {
    c->span = SparseAlignedAlloc((size_t)((pe - gs) * DISKLIB_SECTOR_SIZE));
    total = (pe - gs) * DISKLIB_SECTOR_SIZE;
  }
  IOTracker *reads = IOTracker_New(total, NULL, NULL, FALSE);
  // The reads' tracker is freed once they are all done.
  struct Done {
    static void Fn(void *data, DiskLibError status) {
      std::pair<IOTracker *, CowWrite *> *p =
          static_cast<std::pair<IOTracker *, CowWrite *> *>(data);
      IOTracker *t = p->first;
      CowWrite *c = p->second;
      delete p;
      IOTracker_Free(t);
      CowReadsDone(c, status);
    }
  };
  reads->callback = Done::Fn;
  reads->data = new std::pair<IOTracker *, CowWrite *>(reads, c);
  if (c->separate) {
    void *tail = c->tail;
    if (c->head != NULL) {
      ChainRead(chain, se->start + gs, s - gs, c->head, reads);
    }
    if (tail != NULL) {
      ChainRead(chain, se->start + e, pe - e, tail, reads);
    }
  } else {
    ChainRead(chain, se->start + gs, pe - gs, c->span, reads);
  }
}

// ----- Creating a missing table (legacy files of older programs) -----

struct GTCreate {
  SparseExtent *se;
  uint32 gdIndex;
  SparseResume *r;
  uint64 bytes;
};

void CreateGTDone(void *data, void *, uint64 bytes, AIOMgrError status) {
  GTCreate *ctx = static_cast<GTCreate *>(data);
  SparseExtent *se = ctx->se;
  uint32 i = ctx->gdIndex;
  SparseResume *r = ctx->r;
  Bool ok = AIOMGR_SUCCEEDED(status) && bytes == ctx->bytes;
  delete ctx;
  if (ok) {
    GrainMetadata *gm = se->gm;
    uint64 gdBytes = (uint64)gm->numGTs * 4;
    struct iovec v = {gm->gd.data(), (size_t)gdBytes};
    AIOMgrError aerr = AIOMgr_Queue(se->aio, &v, 1, TRUE, gm->gdOffset * DISKLIB_SECTOR_SIZE,
                                    gdBytes, NULL, NULL, NULL);
    if (AIOMGR_SUCCEEDED(aerr)) {
      ResumeRun(r);
    } else {
      Log(SPARSE_LOG "\"%s\" : failed to write GD to disk. %lld byte(s) processed. %s (%d).\n",
          se->path, 0LL, AIOMgr_Err2String(aerr), (int)aerr);
      ResumeFail(r, DiskLib_MakeError(DISKLIBERR_IOMGR, aerr));
    }
  } else {
    Log(SPARSE_LOG "\"%s\" : failed to create GT #%d.\n", se->path, (int)i);
    ResumeFail(r, DiskLib_MakeAioError(
                      AIOMGR_FAILED(status) ? status : AIOMgr_MakeError(AIOMGR_KIND_ENDOFFILE, 0)));
  }
  GTCache_RunWaiters(&se->gm->gtCache, i);
}

void CreateGT(SparseExtent *se, uint32 gdIndex, SparseResume *r) {
  GrainMetadata *gm = se->gm;
  Sparse_TrimTables(se);
  uint32 *table = GTCache_NewTable(&gm->gtCache, gdIndex);
  GTCache_SetLoaded(&gm->gtCache, gdIndex, TRUE);
  uint64 at = se->allocEnd;
  gm->gd[gdIndex] = (uint32)at;
  se->allocEnd += Sparse_CeilDiv(gm->gtBytes, DISKLIB_SECTOR_SIZE);
  GTCreate *ctx = new GTCreate{se, gdIndex, r, gm->gtBytes};
  struct iovec v = {table, gm->gtBytes};
  AIOMgr_Queue(se->aio, &v, 1, TRUE, at * DISKLIB_SECTOR_SIZE, gm->gtBytes, NULL, CreateGTDone,
               ctx);
}

void HandRun(SparseExtent *se, DiskLink *link, DiskChain *chain, IOVector *sub, IOTracker *tracker,
             int presence, IOHooks *hooks, SparseRoute *route) {
  if (route != NULL) {
    route->fn(sub, se, tracker, presence, route);
  } else {
    DiskLinkRouteIO(link, chain, &se->hdr, sub, tracker, presence, hooks);
  }
}

uint64 StressCut(uint64 n) {
  uint32 stress = DiskLib_GetSettings()->sparseSplitStress;
  return stress != 0 && n > stress ? stress : n;
}

} // namespace

void Sparse_FreeAllocations(SparseExtent *se) {
  if (se->allocations == NULL) {
    return;
  }
  for (SparseAllocation *a : *se->allocations) {
    for (SparseResume *r : a->waiters) {
      IOVector_Free(r->piece);
      delete r;
    }
    delete a;
  }
  delete se->allocations;
  se->allocations = NULL;
}

void Sparse_CountTableCache(int delta) {
  tableCaches += (uint32)delta;
}

uint32 Sparse_TableLimit(const GrainMetadata *gm) {
  uint32 n = tableCaches.load();
  uint64 each = TABLE_BUDGET_BYTES / (n > 0 ? n : 1) / (gm->gtBytes > 0 ? gm->gtBytes : 1);
  return each > TABLE_MIN_KEPT ? (uint32)each : TABLE_MIN_KEPT;
}

void Sparse_TrimTables(SparseExtent *se) {
  GrainMetadata *gm = se->gm;
  uint32 limit = Sparse_TableLimit(gm);
  if (GTCache_Resident(&gm->gtCache) >= limit) {
    // Room for the table about to come in.
    GTCache_Trim(&gm->gtCache, limit - 1, SparseMayDropTable, se);
  }
}

DiskLibError Sparse_RWv(DiskExtent *extent, DiskLink *link, DiskChain *chain, IOVector *piece,
                        IOTracker *tracker, IOHooks *hooks) {
  return Sparse_RWvInternal(reinterpret_cast<SparseExtent *>(extent), link, chain, piece, tracker,
                            hooks, NULL);
}

DiskLibError Sparse_RWvInternal(SparseExtent *se, DiskLink *link, DiskChain *chain, IOVector *piece,
                                IOTracker *tracker, IOHooks *hooks, SparseRoute *route) {
  GrainMetadata *gm = se->gm;
  if (piece->numSectors > 0 && gm == NULL) {
    IOTracker_Complete(tracker, piece->numBytes, DiskLib_MakeError(DISKLIBERR_NOIO, 0));
    IOVector_Free(piece);
    return Async();
  }
  while (piece->numSectors > 0) {
    uint64 s = piece->startSector;
    uint64 C = Coverage(gm);
    uint64 gdIndex = s / C;
    uint64 cov = std::min(C - s % C, piece->numSectors);
    if (gdIndex >= gm->numGTs) {
      IOTracker_Complete(tracker, piece->numBytes, DiskLib_MakeError(DISKLIBERR_OUTOFRANGE, 0));
      break;
    }
    uint32 i = (uint32)gdIndex;
    if (gm->gd[i] == 0) {
      IOVector *sub = SplitOff(piece, StressCut(cov));
      HandRun(se, link, chain, sub, tracker, EXTENT_ABSENT_USE_PARENT, hooks, route);
      continue;
    }
    switch (GTCache_State(&gm->gtCache, i)) {
    case GTLOOKUP_ABSENT: {
      IOVector *sub = SplitOff(piece, cov);
      StartGTRead(se, i, NewResume(se, link, chain, sub, tracker, hooks, route, i, TRUE));
      break;
    }
    case GTLOOKUP_READING: {
      IOVector *sub = SplitOff(piece, StressCut(cov));
      GTCache_AddWaiter(&gm->gtCache, i, ResumeCallback,
                        NewResume(se, link, chain, sub, tracker, hooks, route, i, TRUE));
      break;
    }
    case GTLOOKUP_LOADED: {
      uint64 n = StressCut(RunLength(se, s, cov, TRUE));
      uint32 j = (uint32)((s / gm->grainSize) % gm->numGTEsPerGT);
      int presence = PresenceOf(GTCache_Entry(&gm->gtCache, i, j));
      if (n == piece->numSectors) {
        // The last run is the rest of the piece: it goes on as it is.
        HandRun(se, link, chain, piece, tracker, presence, hooks, route);
        return Async();
      }
      IOVector *sub = SplitOff(piece, n);
      HandRun(se, link, chain, sub, tracker, presence, hooks, route);
      break;
    }
    }
  }
  IOVector_Free(piece);
  return Async();
}

// n / d, by a shift where d is a power of two (as the grain size and the table
// length of every disk this system makes are): the entry a read looks up is
// asked for that much sooner.
static inline uint64 SparseDivide(uint64 n, uint64 d) {
  return d != 0 && (d & (d - 1)) == 0 ? n >> __builtin_ctzll(d) : n / d;
}

Bool Sparse_MapRead(DiskExtent *extent, uint64 sector, uint64 count, AIOMgrHandle **aio,
                    uint64 *offset) {
  SparseExtent *se = reinterpret_cast<SparseExtent *>(extent);
  GrainMetadata *gm = se->gm;
  const DiskLibSettings *settings = DiskLib_GetSettings();
  if (gm == NULL || se->key != NULL || count == 0 || settings->sparseSplitStress != 0) {
    return FALSE;
  }
  uint64 g = gm->grainSize;
  uint64 grain = SparseDivide(sector, g);
  uint64 inGrain = sector - grain * g;
  uint64 gdIndex = SparseDivide(grain, gm->numGTEsPerGT);
  uint32 j = (uint32)(grain - gdIndex * gm->numGTEsPerGT);
  if (gdIndex >= gm->numGTs || (uint64)j * g + inGrain + count > Coverage(gm)) {
    return FALSE;
  }
  uint32 i = (uint32)gdIndex;
  uint32 gte = 0;
  if (gm->gd[i] == 0 || !GTCache_LoadedEntry(&gm->gtCache, i, j, &gte)) {
    return FALSE;
  }
  // The runs Sparse_RWv and Sparse_DoIO cut the read into: the whole of it (a read
  // inside one grain always is), or more than one transfer.
  if (gte < 2 || (inGrain + count > g &&
                  RunLength(se, sector, count, settings->grainCoalescing != 0) != count)) {
    return FALSE;
  }
  if (se->allocations != NULL && !se->allocations->empty() &&
      FindOverlap(se, sector - inGrain, Sparse_CeilDiv(sector + count, g) * g) != NULL) {
    return FALSE;
  }
  *aio = se->aio;
  *offset = ((uint64)gte + inGrain) * DISKLIB_SECTOR_SIZE;
  return TRUE;
}

DiskLibError Sparse_DoIO(DiskExtent *extent, DiskChain *chain, IOVector *piece,
                         IOTracker *tracker) {
  SparseExtent *se = reinterpret_cast<SparseExtent *>(extent);
  GrainMetadata *gm = se->gm;
  if (piece->numSectors == 0) {
    return Async();
  }
  if (gm == NULL) {
    IOTracker_Complete(tracker, piece->numBytes, DiskLib_MakeError(DISKLIBERR_NOIO, 0));
    return Async();
  }
  if (IsPlaceholder(piece)) {
    IOTracker_Complete(tracker, piece->numBytes, DISKLIBERR_SUCCESS);
    return Async();
  }
  if (!piece->read && DISKLIB_FAILED(se->metaError) && DISKLIB_FAILED(Sparse_FlushAll(se, TRUE))) {
    // Tables the file does not hold yet: no write is reported as done.
    IOTracker_Complete(tracker, piece->numBytes, se->metaError);
    return Async();
  }
  uint64 g = gm->grainSize;
  Bool coalesce = DiskLib_GetSettings()->grainCoalescing != 0;
  while (piece->numSectors > 0) {
    uint64 s = piece->startSector;
    uint64 C = Coverage(gm);
    uint64 gdIndex = s / C;
    uint64 cov = std::min(C - s % C, piece->numSectors);
    if (gdIndex >= gm->numGTs) {
      IOTracker_Complete(tracker, piece->numBytes, DiskLib_MakeError(DISKLIBERR_OUTOFRANGE, 0));
      break;
    }
    uint32 i = (uint32)gdIndex;
    if (gm->gd[i] == 0) {
      IOVector *sub = SplitOff(piece, cov);
      if (sub->read) {
        CompleteZeros(sub, tracker);
        IOVector_Free(sub);
      } else if (Sparse_IsHosted(se)) {
        // A hosted extent's directory is laid out at creation and never has a
        // missing table; appending one would break its grain alignment.
        Log(SPARSE_LOG "\"%s\" : no grain table #%d in the directory.\n", se->path, (int)i);
        IOTracker_Complete(tracker, sub->numBytes, DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0));
        IOVector_Free(sub);
      } else {
        CreateGT(se, i, NewResume(se, NULL, chain, sub, tracker, NULL, NULL, i, FALSE));
      }
      continue;
    }
    GTLookup state = GTCache_State(&gm->gtCache, i);
    if (state != GTLOOKUP_LOADED) {
      IOVector *sub = SplitOff(piece, cov);
      SparseResume *r = NewResume(se, NULL, chain, sub, tracker, NULL, NULL, i, FALSE);
      if (state == GTLOOKUP_READING) {
        GTCache_AddWaiter(&gm->gtCache, i, ResumeCallback, r);
      } else {
        StartGTRead(se, i, r);
      }
      continue;
    }
    uint64 n = RunLength(se, s, cov, coalesce);
    uint64 gs = s - s % g;
    uint64 ge = Sparse_CeilDiv(s + n, g) * g;
    SparseAllocation *busy = FindOverlap(se, gs, ge);
    if (busy != NULL) {
      if (coalesce) {
        coalesce = FALSE;
        continue;
      }
      IOVector *sub = SplitOff(piece, n);
      busy->waiters.push_back(NewResume(se, NULL, chain, sub, tracker, NULL, NULL, i, FALSE));
      continue;
    }
    uint32 j = (uint32)((s / g) % gm->numGTEsPerGT);
    uint32 gte = GTCache_Entry(&gm->gtCache, i, j);
    if (gte >= 2 && n == piece->numSectors) {
      // The rest of the piece lies in place: it is moved as it is, and is done.
      void *ctx = IOTracker_NewAioContext(piece->numBytes, tracker);
      uint64 bytes = piece->numBytes;
      piece->startSector += n;
      piece->numSectors = 0;
      piece->numBytes = 0;
      DiskLib_EncryptedRWv(se->key, se->aio, piece->entries, (int)piece->numEntries, !piece->read,
                           ((uint64)gte + s % g) * DISKLIB_SECTOR_SIZE, bytes, IOTracker_AioDone,
                           ctx, se->start + s);
      piece->numEntries = 0;
      break;
    }
    IOVector *sub = SplitOff(piece, n);
    if (gte >= 2) {
      void *ctx = IOTracker_NewAioContext(sub->numBytes, tracker);
      DiskLib_EncryptedRWv(se->key, se->aio, sub->entries, (int)sub->numEntries, !sub->read,
                           ((uint64)gte + s % g) * DISKLIB_SECTOR_SIZE, sub->numBytes,
                           IOTracker_AioDone, ctx, se->start + s);
      IOVector_Free(sub);
    } else if (sub->read) {
      CompleteZeros(sub, tracker);
      IOVector_Free(sub);
    } else if (gte == 0 && chain != SPARSE_NO_CHAIN) {
      AddAllocation(se, gs, ge - gs);
      CopyOnWrite(se, chain, sub, tracker);
    } else {
      // A zero grain, or nothing below to read from: the rest of the grain is zeros.
      AddAllocation(se, gs, ge - gs);
      std::vector<void *> toFree;
      std::vector<struct iovec> pads;
      uint64 headBytes = (s - gs) * DISKLIB_SECTOR_SIZE;
      uint64 tailBytes = (ge - s - n) * DISKLIB_SECTOR_SIZE;
      AddZeros(&pads, headBytes, &toFree);
      AddZeros(&pads, tailBytes, &toFree);
      const struct iovec *head = headBytes > 0 ? &pads[0] : NULL;
      const struct iovec *tail = tailBytes > 0 ? &pads[headBytes > 0 ? 1 : 0] : NULL;
      AllocateAndWrite(se, gs, ge - gs, head, sub->entries, sub->numEntries, tail, tracker,
                       sub->numBytes, toFree);
      IOVector_Free(sub);
    }
  }
  return Async();
}
