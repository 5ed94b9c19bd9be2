// The data cache: pages of the disk kept in memory between a disk handle and its
// chain. Reads are served from valid pages; pages that are missing are read from
// the disk in runs of consecutive pages, and a sequential stream of reads makes
// the cache read ahead into a window that grows while the stream lasts. Writes
// go straight through to the disk; a page they cover is updated at once (or,
// while its read is in flight, when that read lands), and a page whose write
// fails is dropped, so no page ever holds data the disk did not take.
//
// Reads the cache cannot help pass it by: large ones, and, while the reads it
// serves find too few pages that a client read before, the ones it cannot answer
// from its pages. Writes always go through it.
//
// Every request answers ASYNC. Completions of the layer below may arrive inside
// the call that issued them: every path finishes updating the lists first and
// completes client requests last, from the outermost frame.
#include "lib/disklib/dataCache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/util.h"

#define CACHE_LOG "DISKLIB-CACHE :"

namespace {

enum {
  PG_CLIENT = 0x01,  // C: on the page cache list
  PG_HASHED = 0x02,  // H
  PG_BUSY = 0x04,    // B: a read is in flight
  PG_VALID = 0x08,   // V
  PG_RA = 0x10,      // R: read ahead, not used by a client yet
  PG_FREE = 0x20,    // F
  PG_PENDING = 0x40, // queued for reading, not issued
  PG_FIRST = 0x80,   // first page of a run being issued
};

const uint32 FREE_LIST_MAX = 64;

// Reads the cache judges its worth by, and the share of their pages that must
// have been read by a client before (1 / REUSE_SHARE) for it to serve the reads
// that follow; below that, reads the cache cannot answer from its pages go to the
// disk and one in PROBE_EVERY is served again, to see whether that changed. Each
// window that finds the cache still of no use doubles the gap between those
// reads, up to PROBE_EVERY_MAX.
const uint32 WINDOW_READS = 32;
const uint64 REUSE_SHARE = 8;
const uint32 PROBE_EVERY = 256;
const uint32 PROBE_EVERY_MAX = 4096;

DataCacheLowerRWv lowerRWv = NULL;

DiskLibError Lower(DiskHandle *h, IOVector *v, DiskLibCompletionCB cb, void *cbData) {
  return lowerRWv != NULL ? lowerRWv(h, v, cb, cbData) : DiskLib_ChainRWv(h, v, cb, cbData);
}

DiskLibError Async(void) {
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

} // namespace

struct DataCacheWaiter;

// One client request.
struct DataCacheRequest {
  DataCache *cache;
  IOVector *v; // NULL once a write has completed
  DiskLibCompletionCB cb;
  void *cbData;
  uint64 remaining; // bytes a read still has to receive
  DiskLibError status;
  Bool write;
  Bool writeActive; // a write still in flight below
  std::list<DataCacheWaiter *> records;
};

// A request waiting on one page.
struct DataCacheWaiter {
  DataCacheRequest *req;
  std::list<DataCacheWaiter *>::iterator inRequest;
  DataCachePage *page;
  IOVector *overlay; // a write's bytes over a page whose read is in flight
  uint64 delivered;  // bytes this page gave a read
  DiskLibError status;
  Bool write;
  Bool marked;
};

struct DataCachePage {
  uint64 pageNum;
  uint32 size;
  uint32 flags;
  IOVector v;
  struct iovec entry;
  uint8 *buf;
  DataCachePage *listPrev, *listNext;
  DataCachePage *hashNext;
  DataCachePage *qPrev, *qNext;
  std::vector<DataCacheWaiter *> waiters;
  uint64 readAt; // the cache's count of pages read by clients when one last read it
};

namespace {

struct PageList {
  DataCachePage *head = NULL;
  DataCachePage *tail = NULL;
  uint64 count = 0;
  uint64 max = 0;
};

} // namespace

struct DataCache {
  std::string name;
  DiskHandle *handle;
  PageList cacheList;
  PageList raList;
  DataCachePage *pendHead = NULL;
  DataCachePage *pendTail = NULL;
  uint64 pendCount = 0;
  std::vector<DataCachePage *> freePages;
  uint32 freePagesMax = FREE_LIST_MAX;
  std::vector<DataCacheWaiter *> freeWaiters;
  uint32 freeWaitersMax = FREE_LIST_MAX;
  std::vector<DataCachePage *> hash;
  std::vector<uint64> bucketUsed; // a bit per bucket of hash
  uint32 pageSize = 8;
  uint32 pageShift = 3;
  uint64 grainPages = 0;
  uint64 capacity = 0;
  uint64 numPages = 0;
  // Read-ahead state (pages).
  Bool raOn = FALSE;
  uint64 E = 0, R = 0;
  uint64 prevStart = 0, prevCount = 0, prevBytes = 0;
  Bool firstRead = TRUE;
  uint64 W = 0, maxW = 0, D = 0, S = 0, M = 0;
  uint64 cfgS = 0, cfgD = 0;
  uint32 credits = 0;
  uint64 raListInit = 0, raListCap = 0;
  uint64 ra = 1, minW = 0, P = 0;
  uint64 smallLimit = 0; // sectors
  uint32 raInFlight = 0;
  uint64 lastIssued = 0;
  uint64 readCount = 0;
  DataCacheParams params;
  std::vector<DataCacheRequest *> done;
  int depth = 0;
  uint32 dumps = 0;
  uint32 writesActive = 0; // writes below that cached pages wait for
  // How much the cache gives back: over each window of reads it serves, the
  // pages they asked for and those a client had read before (not read ahead).
  uint32 windowReads = 0;
  uint64 windowPages = 0;
  uint64 windowReused = 0;
  Bool bypass = FALSE;   // the last window gave back too little: reads go past
  uint32 sinceProbe = 0; // reads gone past since one was served again
  uint32 probeEvery = PROBE_EVERY;
  uint64 pagesRead = 0; // pages asked for by client reads, those gone past included
  uint64 servedAt = 0;  // pagesRead when the cache last served a read
  Bool judged = TRUE;   // the read being served counts in the window
};

namespace {

struct IORecord {
  DataCache *cache;
  Bool readAhead;
  std::vector<DataCachePage *> pages; // a read run
  DataCacheRequest *req;              // a write
  IOVector *v;                        // owned when not a page's own vector
};

// ----- Lists -----

PageList *ListOf(DataCache *c, const DataCachePage *p) {
  return (p->flags & PG_CLIENT) ? &c->cacheList : &c->raList;
}

void ListRemove(PageList *l, DataCachePage *p) {
  if (p->listPrev != NULL) {
    p->listPrev->listNext = p->listNext;
  } else {
    l->head = p->listNext;
  }
  if (p->listNext != NULL) {
    p->listNext->listPrev = p->listPrev;
  } else {
    l->tail = p->listPrev;
  }
  p->listPrev = p->listNext = NULL;
  l->count--;
}

void ListAppend(PageList *l, DataCachePage *p) {
  p->listNext = NULL;
  p->listPrev = l->tail;
  if (l->tail != NULL) {
    l->tail->listNext = p;
  } else {
    l->head = p;
  }
  l->tail = p;
  l->count++;
}

// A page is either a client page (C, page cache list) or a read-ahead one.
void SetList(DataCache *c, DataCachePage *p, uint32 flag) {
  ListRemove(ListOf(c, p), p);
  p->flags &= ~(uint32)(PG_CLIENT | PG_RA);
  p->flags |= flag;
  ListAppend(ListOf(c, p), p);
}

uint64 Bucket(const DataCache *c, uint64 pageNum) {
  return pageNum & (c->hash.size() - 1);
}

// One bit per bucket, set while the bucket holds a page: a few lines of memory
// answer most lookups of pages that are not there.
Bool BucketUsed(const DataCache *c, uint64 b) {
  return (c->bucketUsed[b / 64] >> (b % 64)) & 1;
}

void MarkBucket(DataCache *c, uint64 b) {
  uint64 bit = (uint64)1 << (b % 64);
  if (c->hash[b] != NULL) {
    c->bucketUsed[b / 64] |= bit;
  } else {
    c->bucketUsed[b / 64] &= ~bit;
  }
}

DataCachePage *Lookup(DataCache *c, uint64 pageNum) {
  uint64 b = Bucket(c, pageNum);
  if (!BucketUsed(c, b)) {
    return NULL;
  }
  for (DataCachePage *p = c->hash[b]; p != NULL; p = p->hashNext) {
    if (p->pageNum == pageNum) {
      return p;
    }
  }
  return NULL;
}

void HashInsert(DataCache *c, DataCachePage *p) {
  uint64 b = Bucket(c, p->pageNum);
  p->hashNext = c->hash[b];
  c->hash[b] = p;
  MarkBucket(c, b);
  p->flags |= PG_HASHED;
}

void HashRemove(DataCache *c, DataCachePage *p) {
  if ((p->flags & PG_HASHED) == 0) {
    return;
  }
  uint64 b = Bucket(c, p->pageNum);
  for (DataCachePage **pp = &c->hash[b]; *pp != NULL; pp = &(*pp)->hashNext) {
    if (*pp == p) {
      *pp = p->hashNext;
      break;
    }
  }
  MarkBucket(c, b);
  p->hashNext = NULL;
  p->flags &= ~(uint32)PG_HASHED;
}

// The pending queue, sorted by page number.
void QueueRemove(DataCache *c, DataCachePage *p) {
  if (p->qPrev != NULL) {
    p->qPrev->qNext = p->qNext;
  } else {
    c->pendHead = p->qNext;
  }
  if (p->qNext != NULL) {
    p->qNext->qPrev = p->qPrev;
  } else {
    c->pendTail = p->qPrev;
  }
  p->qPrev = p->qNext = NULL;
  p->flags &= ~(uint32)PG_PENDING;
  c->pendCount--;
}

void QueueInsertSorted(DataCache *c, DataCachePage *p) {
  DataCachePage *after = c->pendTail;
  while (after != NULL && after->pageNum > p->pageNum) {
    after = after->qPrev;
  }
  p->qPrev = after;
  p->qNext = after != NULL ? after->qNext : c->pendHead;
  if (p->qNext != NULL) {
    p->qNext->qPrev = p;
  } else {
    c->pendTail = p;
  }
  if (after != NULL) {
    after->qNext = p;
  } else {
    c->pendHead = p;
  }
  p->flags |= PG_PENDING;
  c->pendCount++;
}

// ----- Requests and waiters -----

DataCacheWaiter *NewWaiter(DataCache *c, DataCacheRequest *req, DataCachePage *page, Bool write) {
  DataCacheWaiter *w;
  if (!c->freeWaiters.empty()) {
    w = c->freeWaiters.back();
    c->freeWaiters.pop_back();
  } else {
    w = new DataCacheWaiter;
  }
  *w = DataCacheWaiter{req, {}, page, NULL, 0, Async(), write, FALSE};
  page->waiters.push_back(w);
  w->inRequest = req->records.insert(req->records.end(), w);
  return w;
}

void FreeWaiter(DataCache *c, DataCacheWaiter *w) {
  if (w->overlay != NULL) {
    // The overlay's buffer follows its record.
    free(w->overlay->entries[0].iov_base);
    IOVector_Free(w->overlay);
  }
  w->overlay = NULL;
  if (c->freeWaiters.size() < c->freeWaitersMax) {
    c->freeWaiters.push_back(w);
  } else {
    delete w;
  }
}

// Takes the record off its page and its request and frees it.
void DropWaiter(DataCache *c, DataCacheWaiter *w) {
  std::vector<DataCacheWaiter *> &pw = w->page->waiters;
  pw.erase(std::remove(pw.begin(), pw.end(), w), pw.end());
  if (w->req != NULL) {
    w->req->records.erase(w->inRequest);
  }
  FreeWaiter(c, w);
}

void FinishRequest(DataCache *c, DataCacheRequest *req, DiskLibError status) {
  if (DISKLIB_FAILED(status) && DISKLIB_SUCCEEDED(req->status)) {
    req->status = status;
  } else if (DISKLIB_ERRCODE(req->status) == DISKLIBERR_ASYNC) {
    req->status = status;
  }
  c->done.push_back(req);
}

// Completes the requests that finished, once no frame of the cache is running.
void Leave(DataCache *c) {
  if (--c->depth > 0) {
    return;
  }
  c->depth++;
  while (!c->done.empty()) {
    DataCacheRequest *req = c->done.front();
    c->done.erase(c->done.begin());
    DiskLibCompletionCB cb = req->cb;
    void *cbData = req->cbData;
    DiskLibError status = req->status;
    delete req;
    cb(cbData, status);
  }
  c->depth--;
}

Bool Overlaps(uint64 s1, uint64 n1, uint64 s2, uint64 n2) {
  return s1 < s2 + n2 && s2 < s1 + n1;
}

// A write over the read's range still in flight on the page.
Bool WriteActiveOver(const DataCachePage *p, const IOVector *read) {
  for (const DataCacheWaiter *w : p->waiters) {
    if (w->write && w->req != NULL && w->req->writeActive && w->req->v != NULL &&
        Overlaps(w->req->v->startSector, w->req->v->numSectors, read->startSector,
                 read->numSectors)) {
      return TRUE;
    }
  }
  return FALSE;
}

void Deliver(DataCache *c, DataCacheRequest *req, uint64 bytes) {
  req->remaining -= std::min(bytes, req->remaining);
  if (req->remaining == 0 && req->records.empty()) {
    FinishRequest(c, req, DISKLIBERR_SUCCESS);
  }
}

void DirectReadDone(void *data, DiskLibError status) {
  DataCacheRequest *req = static_cast<DataCacheRequest *>(data);
  DataCache *c = req->cache;
  c->depth++;
  FinishRequest(c, req, status);
  Leave(c);
}

// A page the read waited on is gone (its read or a write over it failed): the
// read is taken off every page and goes to the disk for exactly its own
// sectors, so that it fails only when those fail.
void RetryRead(DataCache *c, DataCacheRequest *req) {
  while (!req->records.empty()) {
    DropWaiter(c, req->records.front());
  }
  req->remaining = 0;
  DiskLibError err = Lower(c->handle, req->v, DirectReadDone, req);
  if (DISKLIB_ERRCODE(err) != DISKLIBERR_ASYNC) {
    FinishRequest(c, req, err);
  }
}

// ----- Pages -----

void FreePageMemory(DataCachePage *p) {
  free(p->buf);
  delete p;
}

void ReleasePage(DataCache *c, DataCachePage *p) {
  if ((p->flags & (PG_BUSY | PG_PENDING)) || !p->waiters.empty()) {
    return;
  }
  HashRemove(c, p);
  ListRemove(ListOf(c, p), p);
  if (c->freePages.size() < c->freePagesMax && (p->flags & PG_FREE) == 0) {
    p->flags = PG_FREE;
    c->freePages.push_back(p);
  } else {
    FreePageMemory(p);
  }
}

// Why a page is discarded does not reach its reads: each is retried alone.
void DiscardPage(DataCache *c, DataCachePage *p, DiskLibError) {
  if (p->flags & PG_PENDING) {
    QueueRemove(c, p);
  } else {
    p->flags &= ~(uint32)(PG_BUSY | PG_VALID);
  }
  std::vector<DataCacheWaiter *> waiters = p->waiters;
  for (DataCacheWaiter *w : waiters) {
    if (std::find(p->waiters.begin(), p->waiters.end(), w) == p->waiters.end()) {
      continue;
    }
    if (w->write) {
      DropWaiter(c, w);
    } else {
      RetryRead(c, w->req);
    }
  }
  ReleasePage(c, p);
}

DataCachePage *AllocPage(DataCache *c, uint64 pageNum, uint32 listFlag) {
  uint64 start = pageNum << c->pageShift;
  uint64 sectors = std::min<uint64>(c->pageSize, c->capacity - start);
  Bool shortPage = sectors < c->pageSize;
  DataCachePage *p = NULL;
  if (!shortPage && !c->freePages.empty()) {
    p = c->freePages.back();
    c->freePages.pop_back();
  } else {
    p = new DataCachePage();
    size_t bytes = (size_t)sectors * DISKLIB_SECTOR_SIZE;
    void *buf = NULL;
    if (posix_memalign(&buf, 4096, bytes) != 0) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
    }
    memset(buf, 0, bytes);
    p->buf = static_cast<uint8 *>(buf);
  }
  p->pageNum = pageNum;
  p->readAt = c->pagesRead;
  p->size = (uint32)(sectors * DISKLIB_SECTOR_SIZE);
  p->flags = listFlag | PG_BUSY | (shortPage ? PG_FREE : 0);
  p->listPrev = p->listNext = p->hashNext = p->qPrev = p->qNext = NULL;
  p->waiters.clear();
  p->entry.iov_base = p->buf;
  p->entry.iov_len = p->size;
  p->v.read = TRUE;
  p->v.startSector = start;
  p->v.numSectors = sectors;
  p->v.numBytes = p->size;
  p->v.numEntries = 1;
  p->v.entries = &p->entry;
  p->v.allocEntries = NULL;
  ListAppend(ListOf(c, p), p);
  HashInsert(c, p);
  return p;
}

void TrimList(DataCache *c, PageList *l) {
  DataCachePage *p = l->head;
  while (l->count > l->max && p != NULL) {
    DataCachePage *next = p->listNext;
    Bool inWindow = c->raOn && p->pageNum >= c->E && p->pageNum <= c->R;
    if (!inWindow) {
      ReleasePage(c, p);
    }
    p = next;
  }
}

// Discards pending pages below low (when low is not 0) and at or above high.
void QueueDiscard(DataCache *c, uint64 low, uint64 high) {
  while (low != 0 && c->pendHead != NULL && c->pendHead->pageNum < low) {
    DiscardPage(c, c->pendHead, DiskLib_MakeError(DISKLIBERR_INVAL, 0));
  }
  while (high < c->numPages && c->pendTail != NULL && c->pendTail->pageNum >= high) {
    DiscardPage(c, c->pendTail, DiskLib_MakeError(DISKLIBERR_INVAL, 0));
  }
}

// ----- Read-ahead -----

void RestoreConfigured(DataCache *c) {
  c->maxW = c->ra;
  c->S = c->cfgS;
  c->raList.max = c->raListInit;
  if (c->W == 0) {
    c->W = c->minW;
  }
}

void ResetReadAhead(DataCache *c) {
  c->E = 0;
  c->R = 0;
  c->prevStart = c->prevCount = c->prevBytes = 0;
  c->firstRead = TRUE;
  c->W = c->minW;
  c->maxW = c->ra;
  c->D = c->cfgD;
  c->S = c->cfgS;
  c->credits = c->params.extraReadAhead;
  c->raList.max = c->raListInit;
  c->raInFlight = 0;
}

void RaiseReadAheadList(DataCache *c) {
  if (c->raList.max < c->raListCap) {
    c->raList.max += std::max<uint64>(c->P / 4, c->minW);
  }
}

void ScaleReadAhead(DataCache *c, uint64 sectors) {
  if (sectors >= c->smallLimit) {
    RestoreConfigured(c);
    return;
  }
  uint64 m = (16 * sectors) >> c->pageShift;
  m = std::max<uint64>(std::min(m, c->ra), 2);
  if (m == c->maxW) {
    return;
  }
  if (m == c->ra) {
    RestoreConfigured(c);
    return;
  }
  c->maxW = m;
  c->W = std::min(c->W, m);
  c->S = std::min(m / 2, c->M);
  c->raList.max = std::min(std::max(2 * m, c->raListInit), c->raListCap);
}

void RecordPrevious(DataCache *c, const IOVector *v) {
  c->prevStart = v->startSector;
  c->prevCount = v->numSectors;
  c->prevBytes = v->numBytes;
  c->firstRead = FALSE;
}

uint64 ReadAheadWindow(DataCache *c, const IOVector *v, uint64 first, uint64 last) {
  uint64 endPage = last + 1;
  uint64 N = c->numPages;
  if (!c->firstRead && v->startSector >= c->prevStart &&
      v->startSector + v->numSectors <= c->prevStart + c->prevCount) {
    RecordPrevious(c, v);
    return 0;
  }
  if (!c->firstRead && v->numSectors != c->prevCount &&
      std::min(v->numSectors, c->prevCount) < c->smallLimit) {
    ScaleReadAhead(c, v->numSectors);
  }
  Bool reset = c->firstRead || endPage >= N;
  if (!reset) {
    uint64 dist = first > c->E ? first - c->E : c->E - first;
    Bool seq = (first >= c->E && first <= c->R) || dist <= c->D;
    reset = !seq;
  }
  if (reset) {
    c->maxW = c->ra;
    if (c->minW < c->W) {
      c->W = c->minW;
      QueueDiscard(c, first, endPage + c->ra);
    }
    c->R = endPage + c->W;
    c->E = endPage;
  } else {
    uint64 L = last - first + 1;
    c->D = L;
    if (c->W == c->minW && L < c->S) {
      c->W++;
    } else if (c->W < c->maxW) {
      if (c->W == c->minW) {
        c->W++;
      }
      do {
        c->W = std::min(2 * c->W, c->maxW);
        RaiseReadAheadList(c);
      } while (c->W < std::min(c->maxW, L));
    }
    c->R = std::max(c->R, endPage + c->W - 1);
    if (c->pendHead != NULL) {
      uint64 low = first + 1 > c->S ? first + 1 - c->S : 0;
      QueueDiscard(c, low, N);
      c->E = c->pendHead != NULL ? std::min(c->pendHead->pageNum + 1, endPage) : endPage;
    } else {
      c->E = endPage;
    }
  }
  c->R = std::min(c->R, N);
  RecordPrevious(c, v);
  return endPage < N ? std::min(c->W, N - endPage) : 0;
}

void QueueReadAhead(DataCache *c, uint64 n, uint64 after) {
  std::vector<DataCachePage *> collected;
  uint64 lastQueued = 0;
  for (uint64 pn = after + 1; pn <= after + n && pn < c->numPages; pn++) {
    DataCachePage *p = Lookup(c, pn);
    if (p == NULL) {
      p = AllocPage(c, pn, PG_RA);
      collected.push_back(p);
      lastQueued = pn;
    } else if ((p->flags & PG_CLIENT) == 0) {
      p->flags |= PG_RA;
      if (p->flags & PG_PENDING) {
        lastQueued = pn;
      }
    }
  }
  for (DataCachePage *p : collected) {
    p->flags &= ~(uint32)PG_BUSY;
    QueueInsertSorted(c, p);
  }
  if (lastQueued > c->R) {
    c->R = lastQueued;
  }
}

// ----- Issuing reads -----

void DoRWv(DataCache *c, IORecord *io, IOVector *v, DiskLibCompletionCB done);
void ReadDone(void *data, DiskLibError status);

void IssueRun(DataCache *c, const std::vector<DataCachePage *> &run, Bool readAhead) {
  IORecord *io = new IORecord{c, readAhead, run, NULL, NULL};
  IOVector *v;
  if (run.size() == 1) {
    v = &run[0]->v;
  } else {
    v = IOVector_Alloc((uint32)run.size());
    v->read = TRUE;
    v->startSector = run[0]->v.startSector;
    v->numEntries = (uint32)run.size();
    for (size_t i = 0; i < run.size(); i++) {
      v->entries[i] = run[i]->entry;
      v->numSectors += run[i]->v.numSectors;
      v->numBytes += run[i]->size;
    }
    io->v = v;
  }
  run[0]->flags |= PG_FIRST;
  c->lastIssued = run[0]->pageNum;
  DoRWv(c, io, v, ReadDone);
}

void IssueDemand(DataCache *c, const std::vector<DataCachePage *> &pages) {
  std::vector<std::vector<DataCachePage *>> runs;
  for (DataCachePage *p : pages) {
    if (runs.empty() || runs.back().back()->pageNum + 1 != p->pageNum) {
      runs.emplace_back();
    }
    runs.back().push_back(p);
  }
  for (const auto &run : runs) {
    IssueRun(c, run, FALSE);
  }
}

void IssuePending(DataCache *c) {
  if (c->pendHead == NULL) {
    return;
  }
  uint32 maxBusy = c->params.maxReadAheadBusyCount;
  if (maxBusy <= c->raInFlight) {
    return;
  }
  uint32 slots = maxBusy - c->raInFlight;
  uint32 seqLeft = c->params.maxSeqReadAhead;
  Bool limited = seqLeft != 0;
  std::vector<std::vector<DataCachePage *>> runs;
  Bool stop = FALSE;
  for (DataCachePage *p = c->pendHead; p != NULL && !stop; p = p->qNext) {
    Bool startNew = runs.empty();
    if (!startNew) {
      const std::vector<DataCachePage *> &cur = runs.back();
      Bool gap = cur.back()->pageNum + 1 != p->pageNum;
      Bool full = cur.size() >= c->S && c->S != 0;
      Bool grain = c->grainPages > 1 && p->pageNum % c->grainPages == 0;
      if (gap) {
        startNew = TRUE;
      } else if (full || grain) {
        startNew = TRUE;
        if (limited) {
          if (--seqLeft == 0) {
            stop = TRUE;
            break;
          }
        }
      }
      if (startNew) {
        if (slots <= 1) {
          break;
        }
        slots--;
      }
    }
    if (startNew) {
      runs.emplace_back();
    }
    runs.back().push_back(p);
  }
  for (const auto &run : runs) {
    for (DataCachePage *p : run) {
      QueueRemove(c, p);
      p->flags |= PG_BUSY;
    }
    c->raInFlight++;
  }
  for (const auto &run : runs) {
    IssueRun(c, run, TRUE);
  }
}

// ----- Completions -----

void PageReadDone(DataCache *c, DataCachePage *p) {
  // Writes that landed while the read was in flight go over the disk's bytes
  // first, so that every read waiting here sees them.
  std::vector<DataCacheWaiter *> waiters = p->waiters;
  for (DataCacheWaiter *w : waiters) {
    if (DISKLIB_ERRCODE(w->status) != DISKLIBERR_ASYNC && DISKLIB_FAILED(w->status)) {
      DiscardPage(c, p, w->status);
      return;
    }
  }
  for (DataCacheWaiter *w : waiters) {
    if (!w->write) {
      continue;
    }
    if (w->overlay != NULL) {
      IOVector_CopyOverlap(w->overlay, &p->v, 9);
    }
    if (w->req == NULL || !w->req->writeActive) {
      DropWaiter(c, w);
    }
  }
  p->flags &= ~(uint32)PG_BUSY;
  p->flags |= PG_VALID;
  waiters = p->waiters;
  for (DataCacheWaiter *w : waiters) {
    if (w->write) {
      continue;
    }
    DataCacheRequest *req = w->req;
    uint64 bytes = IOVector_CopyOverlap(&p->v, req->v, 9);
    if (WriteActiveOver(p, req->v)) {
      w->delivered = bytes;
      w->marked = TRUE;
      continue;
    }
    DropWaiter(c, w);
    Deliver(c, req, bytes);
  }
}

void ReadDone(void *data, DiskLibError status) {
  IORecord *io = static_cast<IORecord *>(data);
  DataCache *c = io->cache;
  c->depth++;
  if (io->readAhead && c->raInFlight > 0) {
    c->raInFlight--;
  }
  io->pages[0]->flags &= ~(uint32)PG_FIRST;
  if (c->raOn) {
    uint64 prevPages = c->prevCount >> c->pageShift;
    uint64 span = (c->R >= c->E ? c->R - c->E + 1 : 0) << c->pageShift;
    if (c->credits > 0 && c->pendHead == NULL && c->raInFlight == 0 && c->W != 0 &&
        span < 16 * c->prevCount && c->raList.count < c->raList.max && prevPages >= c->M) {
      uint64 k = std::min(prevPages, c->M);
      if (c->R + k >= c->numPages) {
        k = c->numPages > c->R + 1 ? c->numPages - c->R - 1 : 0;
      }
      if (k >= 1) {
        QueueReadAhead(c, k, c->R);
        c->R += k;
        c->credits--;
      }
    }
  }
  std::vector<DataCachePage *> pages = io->pages;
  IOVector_Free(io->v);
  delete io;
  for (DataCachePage *p : pages) {
    if (DISKLIB_SUCCEEDED(status)) {
      PageReadDone(c, p);
    } else {
      DiscardPage(c, p, status);
    }
  }
  if (c->raOn) {
    IssuePending(c);
  }
  TrimList(c, &c->raList);
  TrimList(c, &c->cacheList);
  Leave(c);
}

void WriteDone(void *data, DiskLibError status) {
  IORecord *io = static_cast<IORecord *>(data);
  DataCache *c = io->cache;
  DataCacheRequest *req = io->req;
  delete io;
  c->depth++;
  req->writeActive = FALSE;
  c->writesActive--;
  if (c->raOn) {
    IssuePending(c);
  }
  std::vector<DataCacheWaiter *> records(req->records.begin(), req->records.end());
  for (DataCacheWaiter *w : records) {
    DataCachePage *p = w->page;
    if (p->flags & PG_BUSY) {
      // The overlay waits for the page's read; the record keeps the status.
      w->status = status;
      req->records.erase(w->inRequest);
      w->req = NULL;
      continue;
    }
    DropWaiter(c, w);
    if (DISKLIB_FAILED(status)) {
      DiscardPage(c, p, status);
      continue;
    }
    // Reads that waited for this write have their bytes already.
    std::vector<DataCacheWaiter *> others = p->waiters;
    for (DataCacheWaiter *o : others) {
      if (!o->write && o->marked && !WriteActiveOver(p, o->req->v)) {
        DataCacheRequest *r = o->req;
        uint64 bytes = o->delivered;
        DropWaiter(c, o);
        Deliver(c, r, bytes);
      }
    }
  }
  req->v = NULL;
  FinishRequest(c, req, status);
  Leave(c);
}

// Hands a vector to the layer below; a synchronous answer completes it at once.
void DoRWv(DataCache *c, IORecord *io, IOVector *v, DiskLibCompletionCB done) {
  DiskLibError err = Lower(c->handle, v, done, io);
  if (DISKLIB_ERRCODE(err) != DISKLIBERR_ASYNC) {
    Log(CACHE_LOG "DoRWv: '%s' %s(%llu:%llu) error %d\n", c->name.c_str(), v->read ? "R" : "W",
        (unsigned long long)v->startSector, (unsigned long long)v->numSectors, (int)err);
    done(io, err);
  }
}

// ----- The read and write paths -----

void CacheRead(DataCache *c, DataCacheRequest *req) {
  IOVector *v = req->v;
  uint64 first = v->startSector >> c->pageShift;
  uint64 last = (v->startSector + v->numSectors - 1) >> c->pageShift;
  uint64 ahead = 0;
  if (c->raOn) {
    c->credits = c->params.extraReadAhead;
    ahead = ReadAheadWindow(c, v, first, last);
  }
  c->readCount++;
  c->servedAt = c->pagesRead;
  std::vector<DataCachePage *> toRead;
  for (uint64 pn = first; pn <= last; pn++) {
    DataCachePage *p = Lookup(c, pn);
    if (p == NULL) {
      p = AllocPage(c, pn, PG_CLIENT);
      toRead.push_back(p);
      NewWaiter(c, req, p, FALSE);
      continue;
    }
    // A page read again counts only while a cache serving every read would still
    // hold it (fewer pages read since than it has): pages kept from reads served
    // while the others went past would otherwise count reads no cache could help.
    if ((p->flags & (PG_CLIENT | PG_VALID)) == (PG_CLIENT | PG_VALID) &&
        c->pagesRead - p->readAt <= c->cacheList.max) {
      c->windowReused++;
    }
    p->readAt = c->pagesRead;
    if ((p->flags & PG_CLIENT) == 0) {
      SetList(c, p, PG_CLIENT);
    }
    if (p->flags & PG_PENDING) {
      QueueRemove(c, p);
      p->flags |= PG_BUSY;
      toRead.push_back(p);
      NewWaiter(c, req, p, FALSE);
    } else if (p->flags & PG_BUSY) {
      NewWaiter(c, req, p, FALSE);
    } else {
      uint64 bytes = IOVector_CopyOverlap(&p->v, v, 9);
      if (WriteActiveOver(p, v)) {
        DataCacheWaiter *w = NewWaiter(c, req, p, FALSE);
        w->delivered = bytes;
        w->marked = TRUE;
        DataCache_Dump(c->handle, p, "Write active");
      } else {
        req->remaining -= std::min(bytes, req->remaining);
      }
    }
  }
  if (ahead > 0) {
    QueueReadAhead(c, ahead, last);
  }
  if (toRead.empty()) {
    if (c->raOn && c->raInFlight == 0) {
      IssuePending(c);
    }
    if (req->remaining == 0 && req->records.empty()) {
      FinishRequest(c, req, DISKLIBERR_SUCCESS);
    }
  } else {
    IssueDemand(c, toRead);
  }
  TrimList(c, &c->raList);
  TrimList(c, &c->cacheList);
  if (!c->judged) {
    return;
  }
  c->windowPages += last - first + 1;
  if (++c->windowReads == WINDOW_READS) {
    Bool useless = c->windowReused * REUSE_SHARE < c->windowPages;
    c->probeEvery = !useless                          ? PROBE_EVERY
                    : !c->bypass                      ? c->probeEvery
                    : c->probeEvery < PROBE_EVERY_MAX ? c->probeEvery * 2
                                                      : PROBE_EVERY_MAX;
    c->bypass = useless;
    c->windowReads = 0;
    c->windowPages = 0;
    c->windowReused = 0;
  }
}

// Whether every page of [first, last] holds its data now and was read by a
// client recently enough to count as read again (pages read ahead do not count: a
// stream would keep finding them). None was when the cache served no read over
// the last cache-full of pages.
Bool AllReadBefore(DataCache *c, uint64 first, uint64 last) {
  if (c->pagesRead - c->servedAt > c->cacheList.max) {
    return FALSE;
  }
  for (uint64 pn = first; pn <= last; pn++) {
    DataCachePage *p = Lookup(c, pn);
    if (p == NULL ||
        (p->flags & (PG_VALID | PG_CLIENT | PG_BUSY | PG_PENDING)) != (PG_VALID | PG_CLIENT) ||
        c->pagesRead - p->readAt > c->cacheList.max) {
      return FALSE;
    }
  }
  return TRUE;
}

// Reads the cache cannot help go to the disk, which holds what every cached page
// holds (no write the pages wait for is in flight): a read of a quarter of the
// cache or more, which would only push other pages out, and, while the cache
// gives back too little, every read it cannot answer from pages a client read
// lately (as with files the host keeps in memory anyway, streams the host reads
// ahead itself, or reads scattered over a large disk).
// While reads go past, the ones the cache still answers because their pages were
// read before do not count in the window: only the reads it serves again on
// purpose (one in probeEvery) tell whether it would help the others.
Bool GoesPast(DataCache *c, const IOVector *v) {
  c->judged = TRUE;
  if (!v->read) {
    return FALSE;
  }
  uint64 first = v->startSector >> c->pageShift;
  uint64 last = (v->startSector + v->numSectors - 1) >> c->pageShift;
  c->pagesRead += last - first + 1;
  if (c->writesActive != 0) {
    return FALSE;
  }
  if ((last - first + 1) * 4 >= c->cacheList.max) {
    return TRUE;
  }
  if (!c->bypass || ++c->sinceProbe >= c->probeEvery) {
    c->sinceProbe = 0;
    return FALSE;
  }
  if (AllReadBefore(c, first, last)) {
    c->judged = FALSE;
    return FALSE;
  }
  return TRUE;
}

// FALSE when no page needed the write: it goes to the disk on its own.
Bool CacheWrite(DataCache *c, DataCacheRequest *req) {
  IOVector *v = req->v;
  uint64 first = v->startSector >> c->pageShift;
  uint64 last = (v->startSector + v->numSectors - 1) >> c->pageShift;
  if (c->cacheList.count + c->raList.count > 0) {
    if (c->raOn) {
      IssuePending(c);
    }
    for (uint64 pn = first; pn <= last; pn++) {
      DataCachePage *p = Lookup(c, pn);
      if (p == NULL) {
        continue;
      }
      if ((p->flags & PG_RA) && (p->flags & PG_BUSY) == 0) {
        DiscardPage(c, p, DiskLib_MakeError(DISKLIBERR_INVAL, 0));
        continue;
      }
      DataCacheWaiter *w = NewWaiter(c, req, p, TRUE);
      if (p->flags & PG_BUSY) {
        uint64 s = std::max(v->startSector, p->v.startSector);
        uint64 e = std::min(v->startSector + v->numSectors, p->v.startSector + p->v.numSectors);
        void *buf = malloc((size_t)((e - s) * DISKLIB_SECTOR_SIZE));
        if (buf == NULL) {
          Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
        }
        IOVector *o = IOVector_Alloc(1);
        o->read = FALSE;
        o->startSector = s;
        o->numSectors = e - s;
        o->numBytes = (e - s) * DISKLIB_SECTOR_SIZE;
        o->numEntries = 1;
        o->entries[0].iov_base = buf;
        o->entries[0].iov_len = (size_t)o->numBytes;
        IOVector_CopyOverlap(v, o, 9);
        w->overlay = o;
      } else if (p->flags & PG_VALID) {
        IOVector_CopyOverlap(v, &p->v, 9);
      }
    }
  }
  if (req->records.empty()) {
    return FALSE;
  }
  req->writeActive = TRUE;
  c->writesActive++;
  IORecord *io = new IORecord{c, FALSE, {}, req, NULL};
  DoRWv(c, io, v, WriteDone);
  return TRUE;
}

uint32 Log2(uint32 v) {
  uint32 n = 0;
  while ((1u << n) < v) {
    n++;
  }
  return n;
}

void AppendPage(std::string *line, const DataCachePage *p) {
  char head[64];
  snprintf(head, sizeof head, "%llu:", (unsigned long long)p->pageNum);
  std::string text = head;
  const struct {
    uint32 bit;
    char letter;
  } letters[] = {{PG_CLIENT, 'C'}, {PG_HASHED, 'H'}, {PG_BUSY, 'B'},
                 {PG_VALID, 'V'},  {PG_RA, 'R'},     {PG_FREE, 'F'}};
  for (const auto &l : letters) {
    if (p->flags & l.bit) {
      text += l.letter;
    }
  }
  text += "[";
  for (const DataCacheWaiter *w : p->waiters) {
    char item[96];
    const IOVector *v = w->req != NULL ? w->req->v : NULL;
    snprintf(item, sizeof item, " %s%s:%llu:%llu", w->write ? "W" : "R", w->marked ? "*" : "",
             (unsigned long long)(v != NULL ? v->startSector : 0),
             (unsigned long long)(v != NULL ? v->numSectors : 0));
    if (line->size() + text.size() + strlen(item) > 4132) {
      Log(CACHE_LOG "%s\n", (*line + text).c_str());
      line->clear();
      text = "    ";
    }
    text += item;
  }
  text += " ]";
  if (line->size() + text.size() > 4134) {
    Log(CACHE_LOG "%s\n", line->c_str());
    line->clear();
  }
  if (!line->empty()) {
    *line += "    ";
  }
  *line += text;
  if (line->size() > 4125) {
    Log(CACHE_LOG "%s\n", line->c_str());
    line->clear();
  }
}

void DumpList(const char *title, const PageList *l) {
  Log(CACHE_LOG "%s\n", title);
  std::string line;
  for (const DataCachePage *p = l->head; p != NULL; p = p->listNext) {
    AppendPage(&line, p);
  }
  if (!line.empty()) {
    Log(CACHE_LOG "%s\n", line.c_str());
  }
}

} // namespace

DiskLibError DataCache_Init(DiskHandle *handle, DataCacheParams *params) {
  uint32 ps = params->pageSize;
  if (ps == 0 || ps > 128 || (ps & (ps - 1)) != 0) {
    Log(CACHE_LOG "Init: invalid page size %d\n", (int)ps);
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  if (params->maxSize < ps) {
    Log(CACHE_LOG "Init: max cache size %lld must be at least page size %d or 0\n",
        (long long)params->maxSize, (int)ps);
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  if (params->maxReadAhead != 0 &&
      (params->maxReadAhead < ps || params->maxReadAhead > params->maxSize)) {
    Log(CACHE_LOG "Init: max read ahead size %d must be at least page size %d, at most cache "
                  "size %lld - or 0\n",
        (int)params->maxReadAhead, (int)ps, (long long)params->maxSize);
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskChainInfo *ci = NULL;
  DiskLibError err = DiskChainGetInfo(handle->chain, &ci);
  if (DISKLIB_FAILED(err)) {
    Log(CACHE_LOG "Init: GetInfo error %d\n", (int)err);
    return err;
  }
  uint64 grain = ci->links[0]->firstExtentValue;
  uint32 type = ci->links[0]->createType;
  for (uint32 i = 1; i < ci->numLinks; i++) {
    uint64 g = ci->links[i]->firstExtentValue;
    if (g != 0 && (grain == 0 || g < grain)) {
      grain = g;
      type = ci->links[i]->createType;
    }
  }
  std::string name = ci->links[0]->fileName != NULL ? ci->links[0]->fileName : "";
  uint64 capacity = handle->chain->capacity;
  DiskChainFreeInfo(ci);
  if (DiskLib_TypeIsHostedSparse(type)) {
    if (grain == 0) {
      grain = type == DISKLIB_CREATETYPE_LEGACYSPARSE ? 64 : 128;
    }
    if (ps > grain) {
      // Pages stay a power of two: an odd grain size (a legacy header may carry
      // any size up to 128) gets the largest page that fits in one grain.
      ps = 1;
      while ((uint64)ps * 2 <= grain) {
        ps *= 2;
      }
      params->pageSize = ps;
    }
  }
  if (params->maxReadAheadBusyCount == 0) {
    params->maxReadAheadBusyCount = 1;
  }
  DataCache *c = new DataCache();
  c->name = name;
  c->handle = handle;
  c->params = *params;
  c->pageSize = ps;
  c->pageShift = Log2(ps);
  c->capacity = capacity;
  c->numPages = (capacity + ps - 1) / ps;
  c->P = std::max<uint64>(params->maxSize / ps, 1);
  c->cacheList.max = c->P;
  c->grainPages = grain != 0 && grain >= ps ? grain / ps : 0;
  c->raOn = params->maxReadAhead != 0;
  c->ra = std::max<uint64>(params->maxReadAhead / ps, 1);
  c->minW = params->minReadAhead / ps;
  c->M = std::max<uint64>(std::min<uint64>(128 / ps, c->ra), c->minW);
  c->cfgS = std::min(c->ra, c->M);
  c->cfgD = params->seqThreshold / ps;
  c->raListInit = std::max<uint64>(std::max<uint64>(c->P / 4, 1), 4 * c->minW);
  c->raListCap = std::max<uint64>(c->P, 4 * c->ra);
  // A power of two of at least sixteen buckets for every page both lists may
  // hold (a pointer each, against a page of at least 512 bytes): a page that is
  // not there is mostly known from the bucket's bit alone.
  uint64 buckets = 64;
  while (buckets < 16 * (c->P + c->raListCap)) {
    buckets *= 2;
  }
  c->hash.assign((size_t)buckets, NULL);
  c->bucketUsed.assign((size_t)(buckets / 64), 0);
  c->smallLimit = params->maxReadAhead / 16;
  ResetReadAhead(c);
  handle->cache = c;
  return DISKLIBERR_SUCCESS;
}

DataCacheWay DataCache_Judge(DiskHandle *handle, const IOVector *v) {
  DataCache *c = handle->cache;
  if (v->startSector + v->numSectors - 1 >= c->capacity || v->numSectors > c->capacity) {
    return DATACACHE_OUTOFRANGE;
  }
  if (GoesPast(c, v)) {
    return lowerRWv == NULL ? DATACACHE_TO_CHAIN : DATACACHE_PASS;
  }
  return DATACACHE_SERVE;
}

DiskLibError DataCache_RWv(DiskHandle *handle, IOVector *v, DiskLibCompletionCB cb, void *cbData) {
  return DataCache_RWvJudged(handle, v, DataCache_Judge(handle, v), cb, cbData);
}

DiskLibError DataCache_RWvJudged(DiskHandle *handle, IOVector *v, DataCacheWay way,
                                 DiskLibCompletionCB cb, void *cbData) {
  DataCache *c = handle->cache;
  if (way == DATACACHE_OUTOFRANGE) {
    cb(cbData, DiskLib_MakeError(DISKLIBERR_OUTOFRANGE, 0));
    return Async();
  }
  if (way != DATACACHE_SERVE) {
    return Lower(handle, v, cb, cbData);
  }
  DataCacheRequest *req = new DataCacheRequest();
  req->cache = c;
  req->v = v;
  req->cb = cb;
  req->cbData = cbData;
  req->remaining = v->read ? v->numBytes : 0;
  req->status = Async();
  req->write = !v->read;
  c->depth++;
  if (v->read) {
    CacheRead(c, req);
  } else if (!CacheWrite(c, req)) {
    delete req;
    c->depth--;
    Leave(c);
    return Lower(handle, v, cb, cbData);
  }
  Leave(c);
  return Async();
}

void DataCache_Exit(DiskHandle *handle) {
  DataCache *c = handle->cache;
  if (c == NULL) {
    return;
  }
  c->depth++;
  while (c->pendHead != NULL) {
    DiscardPage(c, c->pendHead, DiskLib_MakeError(DISKLIBERR_INVAL, 0));
  }
  DiskLib_Drain(handle);
  c->freePagesMax = 0;
  c->freeWaitersMax = 0;
  for (PageList *l : {&c->cacheList, &c->raList}) {
    while (l->head != NULL) {
      DataCachePage *p = l->head;
      p->flags |= PG_FREE;
      p->flags &= ~(uint32)(PG_BUSY | PG_PENDING);
      DiscardPage(c, p, DiskLib_MakeError(DISKLIBERR_INVAL, 0));
      if (l->head == p) {
        // Still held by a waiter: taken off by force.
        for (DataCacheWaiter *w : std::vector<DataCacheWaiter *>(p->waiters)) {
          DropWaiter(c, w);
        }
        ReleasePage(c, p);
      }
    }
  }
  for (DataCachePage *p : c->freePages) {
    FreePageMemory(p);
  }
  c->freePages.clear();
  for (DataCacheWaiter *w : c->freeWaiters) {
    delete w;
  }
  c->freeWaiters.clear();
  Leave(c);
  handle->cache = NULL;
  delete c;
}

Bool DataCache_GetParams(DiskHandle *handle, DataCacheParams *params) {
  if (handle == NULL || handle->cache == NULL) {
    return FALSE;
  }
  *params = handle->cache->params;
  return TRUE;
}

void DataCache_Dump(DiskHandle *handle, DataCachePage *page, const char *label) {
  DataCache *c = handle != NULL ? handle->cache : NULL;
  if (c == NULL || !Util_Throttle(++c->dumps)) {
    return;
  }
  if (page != NULL) {
    char head[512];
    snprintf(head, sizeof head, "%d: %s: %s: ", __LINE__, label != NULL ? label : "",
             c->name.c_str());
    std::string line = head;
    AppendPage(&line, page);
    Log(CACHE_LOG "%s\n", line.c_str());
    return;
  }
  Log("\n");
  Log(CACHE_LOG "%d: Page cache %s\n", __LINE__, c->name.c_str());
  DumpList("Page cache list", &c->cacheList);
  DumpList("Page read ahead list", &c->raList);
}

void DataCache_SetLower(DataCacheLowerRWv lower) {
  lowerRWv = lower;
}
