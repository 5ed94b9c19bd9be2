// Whole-disk operations of chains and links: combining a run of links into one,
// copying one open disk into another, defragmenting, shrinking, giving an
// encrypted chain a new key safe and switching descriptors between their plain
// and encrypted forms.
//
// Combine and copy are walks: one read over the whole disk that carries no
// buffer (the placeholder entry), sent down the normal I/O path with IOHooks, so
// that every range comes back to the hook from the link and extent that holds
// it. Each piece of a walk finishes its bytes on the walk's tracker exactly
// once; pieces may finish in any order, and the progress is only added to.
#include <cstdlib>
#include <cstring>

#include "lib/crypto/crypto.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

#define CHAIN_LOG "DISKLIB-CHAIN :"
#define LINK_LOG "DISKLIB-LINK  :"

// The most sectors one read of a copy moves.
#define WALK_CHUNK_SECTORS 128u

namespace {

// Stands for an outcome that is delivered through a tracker or a callback. That delivery may
// already have happened when the caller sees this value, so it says nothing about success.
DiskLibError Async(void) {
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

// Recognises a request that carries no data by its first entry alone: the marker base together
// with length zero. Both are tested, so an entry with a real length is taken as data.
Bool IsPlaceholder(const IOVector *v) {
  return v->numEntries > 0 && v->entries[0].iov_base == IOVECTOR_PLACEHOLDER_BASE &&
         v->entries[0].iov_len == 0;
}

// The buffer of one read of a walk. It is not cleared: only a read that filled it
// whole goes on to a write.
void *WalkBuffer(uint64 bytes) {
  void *p = NULL;
  // A request for zero bytes is raised to one, and failure panics, so callers use the pointer
  // without a check. The memory is released with free in WalkFinish.
  if (posix_memalign(&p, 4096, (size_t)(bytes > 0 ? bytes : 1)) != 0) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  return p;
}

// ----- Walks -----

struct Walk {
  // The hooks live inside the walk and their data field points back at it, so the walk must stay
  // at one address until its done callback frees it.
  IOHooks hooks;
  DiskLibProgress *progress;
  DiskLibCompletionCB cb;
  void *cbData;
  // combine
  DiskLink *dest;      // D, the deepest link of the run
  DiskChain *destView; // the chain seen from D down: what D's own writes read
  // The content ID of the run's top link, read before the walk starts and given to D only after
  // the walk succeeds.
  uint32 firstCID;
  // copy
  DiskChain *destChain;
  // The top link of destChain. Whether it has a parent decides what happens to ranges the source
  // has no data for.
  DiskLink *destTop;
};

// A part of a walk's piece on its way: the bytes it finishes on the walk.
struct WalkPart {
  Walk *walk;
  IOTracker *walkTracker;
  uint64 start;
  uint64 sectors;
  // Owned by the part and freed in WalkFinish. It is NULL for zero writes and placeholder writes,
  // which need no memory of their own.
  void *buf;
};

// Ends one part: counts progress on success, releases the part and reports its bytes to the walk's
// tracker. The full byte count is reported on failure too, because the tracker waits for its total
// whatever the status. A cancel seen here becomes an error on the tracker, which makes the hooks
// skip later pieces.
void WalkFinish(WalkPart *p, DiskLibError status) {
  Walk *w = p->walk;
  uint64 bytes = p->sectors * DISKLIB_SECTOR_SIZE;
  if (DISKLIB_SUCCEEDED(status)) {
    DiskLib_ProgressAdd(w->progress, bytes);
    if (w->progress->cancelled) {
      status = DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
    }
  }
  // The tracker is copied out because the part is deleted before the report. The report comes
  // last, since it may complete the walk and run the callback that frees it.
  IOTracker *t = p->walkTracker;
  free(p->buf);
  delete p;
  IOTracker_Complete(t, bytes, status);
}

void WalkPartDone(void *data, DiskLibError status) {
  WalkFinish(static_cast<WalkPart *>(data), status);
}

// Finishes the whole piece at once.
DiskLibError WalkSkip(Walk *w, IOVector *piece, IOTracker *tracker, DiskLibError status) {
  // The size is taken before the vector is freed. Like WalkFinish, this reports all the bytes even
  // for a failed status, but adds to the progress only on success.
  uint64 bytes = piece->numBytes;
  IOVector_Free(piece);
  if (DISKLIB_SUCCEEDED(status)) {
    DiskLib_ProgressAdd(w->progress, bytes);
    if (w->progress->cancelled) {
      status = DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
    }
  }
  IOTracker_Complete(tracker, bytes, status);
  return Async();
}

void WalkFree(Walk *w) {
  free(w->progress);
  // Only a combine sets destView. The walk is value-initialised, so for a copy the pointer is NULL
  // here.
  if (w->destView != NULL) {
    DiskObject_Free(w->destView);
  }
  delete w;
}

IOVector *WalkRequest(uint64 capacity) {
  return DiskLib_NewVector(TRUE, 0, capacity, IOVECTOR_PLACEHOLDER_BASE);
}

// ----- Combine -----

void CombineWriteToDest(WalkPart *p) {
  Walk *w = p->walk;
  IOVector *v = DiskLib_NewVector(FALSE, p->start, p->sectors, p->buf);
  IOTracker *t = IOTracker_New(v->numBytes, WalkPartDone, p, TRUE);
  // The write starts at D with destView, so links above D play no part in it. Passing no hooks
  // keeps it from coming back to the combine hook as another piece of the walk.
  Link_Ops(w->dest)->rwv(w->dest, w->destView, v, t, NULL, FALSE);
  IOVector_Free(v);
}

// Second step of a data piece: the read has ended, and only a good one is followed by the write to
// D. After a failure the buffer's content is undefined, so the part ends here with the read's
// error.
void CombineReadDone(void *data, DiskLibError status) {
  WalkPart *p = static_cast<WalkPart *>(data);
  if (DISKLIB_FAILED(status)) {
    WalkFinish(p, status);
    return;
  }
  CombineWriteToDest(p);
}

// Chooses by presence what a piece means for D: skip it, write zeros, pass it further down, or
// read it and then write it. The hook owns the piece, so each path either frees it or hands it on.
// An error already on the tracker ends the remaining pieces without I/O.
DiskLibError DiskChainCombineHook(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                                  IOVector *piece, IOTracker *tracker, int presence,
                                  IOHooks *hooks) {
  Walk *w = static_cast<Walk *>(hooks->data);
  if (DISKLIB_FAILED(tracker->status)) {
    return WalkSkip(w, piece, tracker, tracker->status);
  }
  if (presence == EXTENT_ABSENT_USE_PARENT && DiskChain_ParentOf(link) == w->dest) {
    // D, or what lies below it, already provides the range.
    return WalkSkip(w, piece, tracker, DISKLIBERR_SUCCESS);
  }
  if (presence == EXTENT_ABSENT) {
    // The run shows zeros here (a zero grain): D must show them too, whatever
    // it or its parents hold.
    WalkPart *p = new WalkPart{w, tracker, piece->startSector, piece->numSectors, NULL};
    IOVector *v = DiskLib_NewZeroWrite(piece->startSector, piece->numSectors);
    IOVector_Free(piece);
    IOTracker *t = IOTracker_New(v->numBytes, WalkPartDone, p, TRUE);
    Link_Ops(w->dest)->rwv(w->dest, w->destView, v, t, NULL, FALSE);
    IOVector_Free(v);
    return Async();
  }
  // A range missing from a link whose parent is not yet D goes on to that parent with the same
  // hooks. In a run F, A, D, a range missing in F is looked up in A; if A lacks it as well, the
  // test above skips it, as A's parent is D.
  if (presence != EXTENT_PRESENT) {
    return DiskChainPlainDispatch(chain, link, extent, piece, tracker, presence, hooks);
  }
  // The start and length are copied into the part because the piece is freed before the I/O is
  // issued. The buffer covers the whole piece; unlike the copy, a combine does not cut pieces into
  // chunks.
  WalkPart *p = new WalkPart{w, tracker, piece->startSector, piece->numSectors,
                             WalkBuffer(piece->numBytes)};
  IOVector *v = DiskLib_NewVector(TRUE, p->start, p->sectors, p->buf);
  IOVector_Free(piece);
  IOTracker *t = IOTracker_New(v->numBytes, CombineReadDone, p, TRUE);
  // Reads straight from the extent that holds the range, so the link lookup and the hook are not
  // entered again.
  Link_Ops(link)->extentIO(link, chain, extent, v, t);
  IOVector_Free(v);
  return Async();
}

// Runs once the whole walk has finished. D takes the new content ID only if all pieces succeeded;
// after an error it keeps its own. A failure to read or set the info becomes the result of the
// combine.
void CombineDone(void *data, DiskLibError status) {
  Walk *w = static_cast<Walk *>(data);
  if (DISKLIB_SUCCEEDED(status)) {
    // Children made from the top of the run now attach to the merged link.
    DiskLinkInfo *info = NULL;
    status = Link_Ops(w->dest)->getInfo(w->dest, &info);
    if (DISKLIB_SUCCEEDED(status)) {
      info->cid = w->firstCID;
      status = Link_Ops(w->dest)->setInfo(w->dest, info);
      Link_Ops(w->dest)->freeInfo(info);
    }
  }
  // The callback and its data are saved first, as the walk is freed before the caller is told. The
  // caller is then free to act on the chain without walk state still in use.
  DiskLibCompletionCB cb = w->cb;
  void *cbData = w->cbData;
  WalkFree(w);
  if (cb != NULL) {
    cb(cbData, status);
  }
}

// ----- Copy -----

void CopyReadDone(void *data, DiskLibError status) {
  WalkPart *p = static_cast<WalkPart *>(data);
  if (DISKLIB_FAILED(status)) {
    WalkFinish(p, status);
    return;
  }
  Walk *w = p->walk;
  IOVector *v = DiskLib_NewVector(FALSE, p->start, p->sectors, p->buf);
  IOTracker *t = IOTracker_New(v->numBytes, WalkPartDone, p, TRUE);
  // Writes through the destination chain without hooks, so this data does not pass through the
  // copy hook. The part and its buffer live until WalkPartDone.
  Chain_Ops(w->destChain)->rwv(w->destChain, v, t);
  IOVector_Free(v);
}

// A write part of the destination side that finishes a source piece.
void CopyPlaceholderDone(void *data, DiskLibError status) {
  WalkFinish(static_cast<WalkPart *>(data), status);
}

// Serves both sides of a copy, told apart by piece->read: the source is walked with reads, while a
// range without source data is sent to the destination as a placeholder write with these same
// hooks. Source data is read in chunks and written by CopyReadDone.
DiskLibError DiskChainCopyHook(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                               IOVector *piece, IOTracker *tracker, int presence, IOHooks *hooks) {
  Walk *w = static_cast<Walk *>(hooks->data);
  if (DISKLIB_FAILED(tracker->status)) {
    if (!piece->read) {
      // A destination piece: its own tracker reports to the source piece.
      uint64 bytes = piece->numBytes;
      IOVector_Free(piece);
      IOTracker_Complete(tracker, bytes, tracker->status);
      return Async();
    }
    return WalkSkip(w, piece, tracker, tracker->status);
  }
  if (piece->read) {
    // No source link has data if the range is marked absent outright, or if the lookup has reached
    // the bottom link and there is no parent left to ask.
    Bool noSourceHas = presence == EXTENT_ABSENT ||
                       (presence == EXTENT_ABSENT_USE_PARENT && DiskChain_ParentOf(link) == NULL);
    if (noSourceHas) {
      if (DiskChain_ParentOf(w->destTop) != NULL) {
        // The destination's parent shows what it shows: nothing is written.
        return WalkSkip(w, piece, tracker, DISKLIBERR_SUCCESS);
      }
      // A write without data: the destination's extents decide what it means.
      WalkPart *p = new WalkPart{w, tracker, piece->startSector, piece->numSectors, NULL};
      IOVector *v = DiskLib_NewVector(FALSE, piece->startSector, piece->numSectors,
                                      IOVECTOR_PLACEHOLDER_BASE);
      IOVector_Free(piece);
      IOTracker *t = IOTracker_New(v->numBytes, CopyPlaceholderDone, p, TRUE);
      // The same hooks are passed on, so the destination's pieces return to this function as
      // writes. They report to tracker t, and only when t is complete does CopyPlaceholderDone
      // finish the source piece on the walk.
      Link_Ops(w->destTop)->rwv(w->destTop, w->destChain, v, t, hooks, TRUE);
      IOVector_Free(v);
      return Async();
    }
    if (presence != EXTENT_PRESENT) {
      return DiskChainPlainDispatch(chain, link, extent, piece, tracker, presence, hooks);
    }
    uint64 start = piece->startSector;
    uint64 left = piece->numSectors;
    IOVector_Free(piece);
    // Cuts the piece into reads of at most 128 sectors: 300 sectors become 128, 128 and 44. Every
    // chunk has its own part and buffer, and together they report exactly the piece's bytes. The
    // reads are issued without waiting for one another.
    while (left > 0) {
      uint64 n = left < WALK_CHUNK_SECTORS ? left : WALK_CHUNK_SECTORS;
      WalkPart *p = new WalkPart{w, tracker, start, n, WalkBuffer(n * DISKLIB_SECTOR_SIZE)};
      IOVector *v = DiskLib_NewVector(TRUE, start, n, p->buf);
      IOTracker *t = IOTracker_New(v->numBytes, CopyReadDone, p, TRUE);
      Link_Ops(link)->extentIO(link, chain, extent, v, t);
      IOVector_Free(v);
      start += n;
      left -= n;
    }
    return Async();
  }
  // The destination side of a range without data.
  if (presence != EXTENT_PRESENT) {
    return DiskChainPlainDispatch(chain, link, extent, piece, tracker, presence, hooks);
  }
  // A write that does carry data goes to the extent unchanged; only a placeholder is turned into
  // zeros.
  if (!IsPlaceholder(piece)) {
    DiskLibError st = Link_Ops(link)->extentIO(link, chain, extent, piece, tracker);
    IOVector_Free(piece);
    return st;
  }
  // Preallocated storage may hold anything: it gets zeros.
  uint64 start = piece->startSector;
  uint64 left = piece->numSectors;
  IOVector_Free(piece);
  while (left > 0) {
    uint64 n = left < WALK_CHUNK_SECTORS ? left : WALK_CHUNK_SECTORS;
    IOVector *v = DiskLib_NewZeroWrite(start, n);
    // All chunks share the piece's tracker, so their byte counts must add up to the piece. The
    // loop above reaches that by taking each n off left.
    Link_Ops(link)->extentIO(link, chain, extent, v, tracker);
    IOVector_Free(v);
    start += n;
    left -= n;
  }
  return Async();
}

void CopyDone(void *data, DiskLibError status) {
  Walk *w = static_cast<Walk *>(data);
  DiskLibCompletionCB cb = w->cb;
  void *cbData = w->cbData;
  WalkFree(w);
  if (cb != NULL) {
    cb(cbData, status);
  }
}

// ----- Defragment -----

struct DefragRun {
  // The link to handle next, or NULL after the last. The chain's nodes must stay in place until
  // the run has ended.
  DiskChainNode *next;
  DiskLibProgress *progress;
  DiskLibCompletionCB cb;
  void *cbData;
};

// Both the starter and the completion callback of each step, so links are defragmented one after
// another from the top down. The first failure ends the run and leaves the links below untouched.
// The run is freed before the caller's callback is made.
void DefragNext(void *data, DiskLibError status) {
  DefragRun *d = static_cast<DefragRun *>(data);
  if (DISKLIB_FAILED(status) || d->next == NULL) {
    DiskLibCompletionCB cb = d->cb;
    void *cbData = d->cbData;
    free(d->progress);
    delete d;
    if (cb != NULL) {
      cb(cbData, status);
    }
    return;
  }
  DiskLink *link = d->next->link;
  // Must move on before the call below: a link that has nothing to do calls DefragNext at once,
  // and that nested call may go through the rest of the chain and delete d.
  d->next = d->next->next;
  Link_Ops(link)->defragment(link, d->progress, DefragNext, d);
}

// ----- Shrink -----

struct ShrinkRun {
  DiskLibProgress *progress;
  DiskLibCompletionCB cb;
  void *cbData;
};

// Completion of a link's shrink. It releases the progress, which the extents use until the tracker
// completes, and then passes the status to the caller.
void ShrinkDone(void *data, DiskLibError status) {
  ShrinkRun *s = static_cast<ShrinkRun *>(data);
  DiskLibCompletionCB cb = s->cb;
  void *cbData = s->cbData;
  free(s->progress);
  delete s;
  if (cb != NULL) {
    cb(cbData, status);
  }
}

// Sums the lengths in the extent list. A link without extents gives 0, which defragment and shrink
// treat as nothing to do.
uint64 LinkSectors(const DiskLink *link) {
  uint64 n = 0;
  for (ExtentNode *e = link->extents; e != NULL; e = e->next) {
    n += e->sectors;
  }
  return n;
}

} // namespace

DiskLibProgress *DiskLib_NewProgress(uint64 total, DiskLibProgressCB cb, void *data) {
  DiskLibProgress *p = static_cast<DiskLibProgress *>(Util_SafeCalloc(1, sizeof *p));
  // Total and step are kept at 1 or more. A total of 5000 gives a step of 5, while 999 would give
  // 0 and is raised to 1. The caller releases the object with free.
  p->total = total > 0 ? total : 1;
  p->step = p->total / 1000 > 0 ? p->total / 1000 : 1;
  p->callback = cb;
  p->data = data;
  return p;
}

// Merges count links, counted from the top with first = 0 as the topmost, into the deepest of
// them. Errors found before the walk are returned directly and cb is not called; after Async the
// result comes through cb. The merged links stay in the chain.
DiskLibError DiskChainCombine(DiskChain *chain, uint32 first, uint32 count, uint32,
                              DiskLibProgressCB progress, void *progressData,
                              DiskLibCompletionCB cb, void *cbData) {
  uint32 n = DiskChainLinkCount(chain);
  // The single values are tested before the sum, which could wrap: first = 0xFFFFFFFF with count =
  // 2 adds up to 1. In a chain of 3, first 1 with count 2 fits, but first 2 with count 2 needs 4
  // links and is refused.
  if (count < 2 || first >= n || count > n || first + count > n) {
    Log(CHAIN_LOG " Combine: invalid link range %u + %u of %u.\n", first, count, n);
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskChainNode *runFirst = chain->links;
  for (uint32 i = 0; i < first; i++) {
    runFirst = runFirst->next;
  }
  DiskChainNode *destNode = runFirst;
  // Takes count - 1 steps: with first 1 and count 3, the run is links 1, 2 and 3, and link 3 is
  // the destination.
  for (uint32 i = 0; i + 1 < count; i++) {
    destNode = destNode->next;
  }
  DiskLink *F = runFirst->link;
  DiskLink *D = destNode->link;
  if (DiskLib_TypeIsQuarn(F->desc->createType)) {
    return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
  }

  // The disk database moves down the run; a read-only link keeps its own.
  for (DiskChainNode *node = runFirst; node != destNode; node = node->next) {
    DiskLink *below = node->next->link;
    // Going from the top down carries entries along: what F puts into the next link is among the
    // keys read from that link in the following round. So the value nearest the top is the last
    // one set in D. The key array and its strings belong to this loop, which frees them.
    char **keys = Link_Ops(node->link)->dbGetKeys(node->link);
    for (char **k = keys; k != NULL && *k != NULL; k++) {
      char *value = NULL;
      Link_Ops(node->link)->dbGet(node->link, *k, &value);
      if (value != NULL) {
        Link_Ops(below)->dbSet(below, *k, value);
      }
      free(value);
      free(*k);
    }
    free(keys);
  }

  DiskLinkInfo *info = NULL;
  DiskLibError err = Link_Ops(F)->getInfo(F, &info);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  // Kept by value because the info is released at once and the walk needs the number only at its
  // end.
  uint32 firstCID = info->cid;
  Link_Ops(F)->freeInfo(info);

  Walk *w = new Walk();
  w->hooks.kind = 0;
  w->hooks.dispatch = DiskChainCombineHook;
  w->hooks.data = w;
  w->progress = DiskLib_NewProgress(chain->capacity, progress, progressData);
  w->cb = cb;
  w->cbData = cbData;
  w->dest = D;
  w->firstCID = firstCID;
  w->destView = static_cast<DiskChain *>(
      DiskObject_Alloc(DISKOBJ_CHAIN, sizeof(DiskChain), 0, &diskChainOps));
  // The view shares the real chain's nodes rather than copying them, so the chain must not be
  // taken apart while the walk runs.
  w->destView->links = destNode;
  w->destView->capacity = chain->capacity;
  w->destView->complete = chain->complete;

  IOVector *req = WalkRequest(chain->capacity);
  // The extra byte keeps the completion out of the walk's own frames.
  IOTracker *t = IOTracker_New(req->numBytes + 1, CombineDone, w, TRUE);
  Link_Ops(F)->rwv(F, chain, req, t, &w->hooks, FALSE);
  IOVector_Free(req);
  // Hands in the extra byte once all pieces have been issued. If their I/O has already ended,
  // CombineDone runs inside this call, so w must not be used after it.
  IOTracker_Complete(t, 1, DISKLIBERR_SUCCESS);
  return Async();
}

// Copies what the source chain shows to the same sector numbers of dest, so dest needs room for
// source->capacity sectors. Progress and completion work as in a combine, but no content ID or
// disk database is transferred.
DiskLibError DiskChainCopy(DiskChain *source, DiskChain *dest, DiskLibProgressCB progress,
                           void *progressData, DiskLibCompletionCB cb, void *cbData) {
  Walk *w = new Walk();
  w->hooks.kind = 2;
  w->hooks.dispatch = DiskChainCopyHook;
  w->hooks.data = w;
  w->progress = DiskLib_NewProgress(source->capacity, progress, progressData);
  w->cb = cb;
  w->cbData = cbData;
  w->destChain = dest;
  w->destTop = dest->links->link;
  DiskLink *top = source->links->link;
  IOVector *req = WalkRequest(source->capacity);
  IOTracker *t = IOTracker_New(req->numBytes + 1, CopyDone, w, TRUE);
  Link_Ops(top)->rwv(top, source, req, t, &w->hooks, FALSE);
  IOVector_Free(req);
  IOTracker_Complete(t, 1, DISKLIBERR_SUCCESS);
  return Async();
}

DiskLibError DiskChainDefragment(DiskChain *chain, DiskLibProgressCB progress, void *progressData,
                                 DiskLibCompletionCB cb, void *cbData) {
  uint64 work = 0;
  // A refused work size ends the call before anything is allocated, and cb is not called.
  // Otherwise DefragNext is started with success, as if a previous link had just finished.
  if (!DiskChainGetWorkSize(0, chain, &work)) {
    return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
  }
  DefragRun *d = new DefragRun{chain->links, DiskLib_NewProgress(work, progress, progressData), cb,
                               cbData};
  DefragNext(d, DISKLIBERR_SUCCESS);
  return Async();
}

DiskLibError DiskChainShrink(DiskChain *chain, DiskLibProgressCB progress, void *progressData,
                             DiskLibCompletionCB cb, void *cbData, uint32 flags) {
  // Only the top link is shrunk; its parents are left as they are. An error returned directly by
  // the link means that cb was not called.
  DiskLink *top = chain->links->link;
  return Link_Ops(top)->shrink(top, progress, progressData, cb, cbData, flags);
}

// Collects the data keys of the links below the top when the caller gives no set, and then has the
// top link seal them into a new key safe. The top's own key is missing from the collection because
// DiskLinkRekey adds it.
DiskLibError DiskChainRekey(DiskChain *chain, DataKeySet *keySet, KeySafeUserKeyList *keys) {
  DataKeySet *built = NULL;
  if (keySet == NULL) {
    // Keys can be gathered only from links that are present, so a partial chain needs a set
    // supplied by the caller.
    if (!chain->complete) {
      return DiskLib_MakeError(DISKLIBERR_PARTIALCHAIN, 0);
    }
    built = DataKeySet_New();
    for (DiskChainNode *node = chain->links->next; node != NULL; node = node->next) {
      DiskLinkInfo *info = NULL;
      DiskLibError err = Link_Ops(node->link)->getInfo(node->link, &info);
      if (DISKLIB_FAILED(err)) {
        DataKeySet_Free(built);
        return err;
      }
      // Three cases: a link with its data key at hand adds it; one that has keys but none at hand
      // stops the rekey, as the new safe would lack that key; an unencrypted link adds nothing.
      if (info->dataKey != NULL) {
        DataKeySet_Add(built, info->keyID, info->dataKey);
      } else if (info->hasKeys) {
        Link_Ops(node->link)->freeInfo(info);
        DataKeySet_Free(built);
        return DiskLib_MakeError(DISKLIBERR_NOIO, 0);
      }
      Link_Ops(node->link)->freeInfo(info);
    }
    keySet = built;
  }
  DiskLink *top = chain->links->link;
  DiskLibError err = Link_Ops(top)->rekey(top, keySet, keys);
  // Only a set made here is released. With a set from the caller, built is still NULL.
  DataKeySet_Free(built);
  return err;
}

DiskLibError DiskChainReencryptDescriptor(DiskChain *chain, KeySafeUserKeyList *keys) {
  // Every link must be able to take its new form before any link changes, so
  // that a chain is never left half in one form and half in the other.
  for (DiskChainNode *node = chain->links; node != NULL; node = node->next) {
    DiskLink *link = node->link;
    // This pass makes the same two tests as DiskLinkReencryptDescriptor. A new condition for
    // refusal there belongs here too, or it would show up only after other links had been
    // rewritten.
    if (link->desc->kind != DESC_KIND_TEXT && link->desc->kind != DESC_KIND_ENCRYPTED) {
      Log(LINK_LOG "DiskLinkReencryptDescriptor: can only reencrypt normal and encrypted "
                   "descriptors\n");
      Log(CHAIN_LOG "DiskChainReencryptDescriptor: link ReencryptDescriptor failed\n");
      return DiskLib_MakeError(DISKLIBERR_NOTNORMAL, 0);
    }
    if (link->openFlags & DISKLIB_OPEN_READONLY) {
      Log(CHAIN_LOG "DiskChainReencryptDescriptor: link ReencryptDescriptor failed\n");
      return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
    }
  }
  for (DiskChainNode *node = chain->links; node != NULL; node = node->next) {
    DiskLibError err = Link_Ops(node->link)->reencryptDescriptor(node->link, keys);
    if (DISKLIB_FAILED(err)) {
      Log(CHAIN_LOG "DiskChainReencryptDescriptor: link ReencryptDescriptor failed\n");
      return err;
    }
  }
  return DISKLIBERR_SUCCESS;
}

// ----- Links -----

// A sparse extent whose header holds fewer sectors than its descriptor line
// gives it is damaged; a copy of it would drop the rest. Checked for every
// extent before the first is copied, so that a refusal changes no file.
Bool LinkSparseExtentsHoldTheirLength(DiskLink *link) {
  for (ExtentNode *e = link->extents; e != NULL; e = e->next) {
    // The extent's operation table tells its kind; only sparse extents have a header to compare.
    if (Extent_Ops(e->extent) != &sparseExtentOps) {
      continue;
    }
    ExtentInfo *info = NULL;
    // A header length of 1024 against a descriptor line of 2048 sectors is refused, while a longer
    // header passes. If the info cannot be read, the extent is not counted as short, and this
    // check leaves it alone.
    Bool shortHeader = DISKLIB_SUCCEEDED(Extent_Ops(e->extent)->getInfo(e->extent, &info)) &&
                       info->sectors < e->sectors;
    DiskLib_FreeExtentInfo(info);
    if (shortHeader) {
      Log(CHAIN_LOG " An extent of %llu sectors has a header for fewer.\n",
          (unsigned long long)e->sectors);
      return FALSE;
    }
  }
  return TRUE;
}

// Reports everything through cb, even early errors, because DefragNext ignores the return value
// and would otherwise never continue. A read-only or empty link counts as success, so a chain with
// read-only parents still runs to its end.
DiskLibError DiskLinkDefragment(DiskLink *link, DiskLibProgress *progress, DiskLibCompletionCB cb,
                                void *cbData) {
  uint64 sectors = LinkSectors(link);
  if ((link->openFlags & (DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY)) || sectors == 0) {
    cb(cbData, DISKLIBERR_SUCCESS);
    return Async();
  }
  if (!LinkSparseExtentsHoldTheirLength(link)) {
    cb(cbData, DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0));
    return Async();
  }
  // The total is the bytes of all extents plus one. The extra byte keeps cb from running while the
  // loop still follows the extent list, even if the extents finish at once.
  IOTracker *t = IOTracker_New(sectors * DISKLIB_SECTOR_SIZE + 1, cb, cbData, TRUE);
  for (ExtentNode *e = link->extents; e != NULL; e = e->next) {
    Extent_Ops(e->extent)->defragment(e->extent, t, progress);
  }
  IOTracker_Complete(t, 1, DISKLIBERR_SUCCESS);
  return Async();
}

// Refusals are returned directly without calling cb; an empty link reports success through cb.
// Once the extents are started, ShrinkDone delivers the result.
DiskLibError DiskLinkShrink(DiskLink *link, DiskLibProgressCB progress, void *progressData,
                            DiskLibCompletionCB cb, void *cbData, uint32 flags) {
  Bool hasParent = link->desc->parentCID != DISKLIB_NO_PARENT_CID;
  if (link->desc->kind == DESC_KIND_COWD && hasParent) {
    return DiskLib_MakeError(DISKLIBERR_CANTSHRINK, 0);
  }
  if (link->openFlags & (DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY)) {
    return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
  }
  uint64 sectors = LinkSectors(link);
  if (sectors == 0) {
    cb(cbData, DISKLIBERR_SUCCESS);
    return Async();
  }
  if (flags != 1 && !LinkSparseExtentsHoldTheirLength(link)) {
    return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  uint64 work = 0;
  // The result is not tested: if work stays 0, DiskLib_NewProgress raises the total to 1.
  Link_Ops(link)->getWorkSize(1, link, &work);
  ShrinkRun *s = new ShrinkRun{DiskLib_NewProgress(work, progress, progressData), cb, cbData};
  IOTracker *t = IOTracker_New(sectors * DISKLIB_SECTOR_SIZE + 1, ShrinkDone, s, TRUE);
  DiskLibProgress *p = s->progress;
  for (ExtentNode *e = link->extents; e != NULL; e = e->next) {
    Extent_Ops(e->extent)->shrink(e->extent, t, p, hasParent, flags);
  }
  IOTracker_Complete(t, 1, DISKLIBERR_SUCCESS);
  return Async();
}

// Replaces the key safe around the data key, not the data key itself, so the disk's data need not
// be encrypted again. The link must be writable, encrypted and opened with its data key.
DiskLibError DiskLinkRekey(DiskLink *link, DataKeySet *keySet, KeySafeUserKeyList *keys) {
  if (link->openFlags & DISKLIB_OPEN_READONLY) {
    return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
  }
  DiskDescriptor *desc = link->desc;
  if (desc->keySafe == NULL) {
    return DiskLib_MakeError(DISKLIBERR_NOTENCRYPTED, 0);
  }
  if (link->dataKey == NULL) {
    return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
  }
  // The new key safe holds the keys of every link below and this link's own.
  DataKeySet *own = keySet == NULL ? DataKeySet_New() : NULL;
  DataKeySet *set = own != NULL ? own : keySet;
  // A set given by the caller is added to directly and therefore holds this link's key afterwards.
  // Only a set created here is freed.
  DataKeySet_Add(set, desc->keyID, link->dataKey);
  KeySafe *safe = NULL;
  DiskLibError err = DataKeySet_Seal(keys, set, &safe);
  DataKeySet_Free(own);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  KeySafe *old = desc->keySafe;
  // The new safe must be in the descriptor before it is written. The old one is kept until the
  // write succeeds, so that a failure can put it back and destroy the new one instead.
  desc->keySafe = safe;
  desc->dirty = TRUE;
  err = Descriptor_Write(desc, link->extents);
  if (DISKLIB_FAILED(err)) {
    desc->keySafe = old;
    KeySafe_Destroy(safe);
    return err;
  }
  KeySafe_Destroy(old);
  return DISKLIBERR_SUCCESS;
}

// With keys, the descriptor is stored encrypted under a newly generated key sealed for those keys;
// with NULL it is stored as plain text. Calling it on an encrypted descriptor with new keys thus
// changes who can open it. Only descKeySafe changes; the safe holding the data key is separate.
DiskLibError DiskLinkReencryptDescriptor(DiskLink *link, KeySafeUserKeyList *keys) {
  DiskDescriptor *desc = link->desc;
  if (desc->kind != DESC_KIND_TEXT && desc->kind != DESC_KIND_ENCRYPTED) {
    Log(LINK_LOG "DiskLinkReencryptDescriptor: can only reencrypt normal and encrypted "
                 "descriptors\n");
    return DiskLib_MakeError(DISKLIBERR_NOTNORMAL, 0);
  }
  if (link->openFlags & DISKLIB_OPEN_READONLY) {
    return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
  }
  KeySafe *safe = NULL;
  uint32 kind = DESC_KIND_TEXT;
  if (keys != NULL) {
    CryptoCipher *cipher = NULL;
    const char *name = DiskLib_GetSettings()->defaultCipher;
    if (CryptoCipher_FromString(name != NULL ? name : "AES-128", &cipher) != CRYPTO_ERROR_SUCCESS) {
      Log(LINK_LOG "DiskLinkReencryptDescriptor: CryptoCipher_FromString failed\n");
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, 0);
    }
    CryptoKey *key = NULL;
    CryptoError cerr = CryptoKey_Generate(cipher, &key);
    if (cerr != CRYPTO_ERROR_SUCCESS) {
      Log(LINK_LOG "DiskLinkReencryptDescriptor: CryptoCipher_Generate failed\n");
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint32)cerr);
    }
    // The generated key is released straight after sealing, whether that worked or not. From then
    // on, this function holds it only through the safe.
    KeySafeError kerr = KeySafe_SealKey(keys, &key, &safe, NULL, NULL);
    CryptoKey_Release(key);
    if (kerr != KEYSAFE_SUCCESS) {
      Log(LINK_LOG "DiskLinkReencryptDescriptor: KeySafe_Seal failed\n");
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
    }
    kind = DESC_KIND_ENCRYPTED;
  }
  KeySafe *oldSafe = desc->descKeySafe;
  uint32 oldKind = desc->kind;
  // Safe and kind change together, since the kind says whether a descriptor safe applies. For
  // plain text the new safe is NULL. Both old values are restored if the write fails, and the old
  // safe is destroyed only after success.
  desc->descKeySafe = safe;
  desc->kind = kind;
  desc->dirty = TRUE;
  DiskLibError err = Descriptor_Write(desc, link->extents);
  if (DISKLIB_FAILED(err)) {
    desc->descKeySafe = oldSafe;
    desc->kind = oldKind;
    KeySafe_Destroy(safe);
    return err;
  }
  KeySafe_Destroy(oldSafe);
  return DISKLIBERR_SUCCESS;
}
