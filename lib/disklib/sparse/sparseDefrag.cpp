// Tidying a sparse extent: the fragmentation report, the map of the blocks an
// extent stores, defragmenting and shrinking by copying into a new file in
// sector order, and shrinking in place by moving grains from the end of the file
// into the holes left by grains of zeros.
//
// A copy is written beside the old file under a temporary name and, once it is
// complete and synced, renamed over the old name: at every moment the old name
// shows either the old file or the finished copy, and the only copy of the data
// never lies under the temporary name.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparseInt.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

namespace {

DiskLibError Async(void) {
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

SparseExtent *AsSparse(DiskExtent *e) {
  return reinterpret_cast<SparseExtent *>(e);
}

// The bytes an extent finishes on its link's tracker.
uint64 ShareBytes(SparseExtent *se) {
  ExtentNode *node = Extent_Node(&se->hdr);
  uint64 sectors = node != NULL ? node->sectors : Sparse_Capacity(se);
  return sectors * DISKLIB_SECTOR_SIZE;
}

Bool RunIsZero(const IOVector *v) {
  const void *zero = DiskLib_ZeroBuffer();
  Bool allShared = TRUE;
  for (uint32 i = 0; i < v->numEntries && allShared; i++) {
    allShared = v->entries[i].iov_base == zero;
  }
  return allShared || IOVector_IsZero(v);
}

// ----- Fragmentation and allocation -----

struct FragCount {
  uint64 fragments;
  uint64 allocated;
  uint32 gts;
  int64 lastGT;
  uint32 perGT;
  uint64 grainSize;
};

void CountFragments(SparseExtent *, uint32 gdIndex, uint32 gtIndex, uint32 *table, void *data) {
  FragCount *c = static_cast<FragCount *>(data);
  if ((int64)gdIndex != c->lastGT) {
    c->lastGT = gdIndex;
    c->gts++;
  }
  uint32 g = table[gtIndex];
  if (g < 2) {
    return;
  }
  c->allocated++;
  if (gtIndex + 1 < c->perGT) {
    uint32 next = table[gtIndex + 1];
    if (next >= 2 && (uint64)next != (uint64)g + c->grainSize) {
      c->fragments++;
    }
  }
}

struct MarkCtx {
  BitVector *bits;
  uint64 ratio;  // bits per grain
  uint64 perBit; // grains per bit when a bit covers more than a grain
  uint64 startGrains;
  uint32 perGT;
};

void MarkGrain(SparseExtent *, uint32 gdIndex, uint32 gtIndex, uint32 *table, void *data) {
  MarkCtx *m = static_cast<MarkCtx *>(data);
  if (table[gtIndex] < 2) {
    return;
  }
  uint64 grain = (uint64)gdIndex * m->perGT + gtIndex + m->startGrains;
  uint64 first = m->perBit > 1 ? grain / m->perBit : grain * m->ratio;
  uint64 count = m->perBit > 1 ? 1 : m->ratio;
  for (uint64 b = first; b < first + count && b < m->bits->numBits; b++) {
    BitVector_Set(m->bits, (uint32)b);
  }
}

// ----- Copying into a new extent -----

struct CopyJob {
  SparseRoute route; // the route of both walks; route.data points here
  int mode;          // 0 defragment, 1 shrink
  DiskLibProgress *progress;
  SparseExtent *oldSe;
  SparseExtent *newSe;
  std::string newPath;
  IOTracker *caller;
  uint64 callerBytes;
};

struct CopyPart {
  CopyJob *job;
  IOTracker *tracker;
  uint64 start;
  uint64 sectors;
  void *buf;
};

void CopyRun(IOVector *run, SparseExtent *se, IOTracker *tracker, int presence, SparseRoute *route);

void CopyWriteDone(void *data, DiskLibError status) {
  CopyPart *p = static_cast<CopyPart *>(data);
  uint64 bytes = p->sectors * DISKLIB_SECTOR_SIZE;
  if (DISKLIB_SUCCEEDED(status)) {
    DiskLib_ProgressAdd(p->job->progress, bytes);
    if (p->job->progress != NULL && p->job->progress->cancelled) {
      status = DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
    }
  }
  IOTracker *t = p->tracker;
  delete p;
  IOTracker_Complete(t, bytes, status);
}

// The data of an old grain has been written into the new extent.
void CopyBufferDone(void *data, DiskLibError status) {
  CopyPart *p = static_cast<CopyPart *>(data);
  IOTracker *t = p->tracker;
  uint64 bytes = p->sectors * DISKLIB_SECTOR_SIZE;
  free(p->buf);
  delete p;
  IOTracker_Complete(t, bytes, status);
}

void CopyReadDone(void *data, DiskLibError status) {
  CopyPart *p = static_cast<CopyPart *>(data);
  if (DISKLIB_FAILED(status)) {
    CopyBufferDone(p, status);
    return;
  }
  CopyJob *job = p->job;
  IOVector *v = DiskLib_NewVector(FALSE, p->start, p->sectors, p->buf);
  IOTracker *t = IOTracker_New(v->numBytes, CopyBufferDone, p, TRUE);
  Sparse_RWvInternal(job->newSe, NULL, SPARSE_NO_CHAIN, v, t, NULL, &job->route);
}

void CopyRun(IOVector *run, SparseExtent *se, IOTracker *tracker, int presence,
             SparseRoute *route) {
  CopyJob *job = static_cast<CopyJob *>(route->data);
  if (se == job->oldSe) {
    if (presence == EXTENT_ABSENT_USE_PARENT) {
      IOTracker_Complete(tracker, run->numBytes, DISKLIBERR_SUCCESS);
    } else if (presence == EXTENT_PRESENT) {
      CopyPart *p = new CopyPart{job, tracker, run->startSector, run->numSectors,
                                 SparseAlignedAlloc((size_t)run->numBytes)};
      IOVector *v = DiskLib_NewVector(TRUE, p->start, p->sectors, p->buf);
      IOTracker *t = IOTracker_New(v->numBytes, CopyReadDone, p, TRUE);
      Sparse_DoIO(&se->hdr, SPARSE_NO_CHAIN, v, t);
      IOVector_Free(v);
    } else {
      // A zero grain stays zeros in the copy.
      IOVector *v = DiskLib_NewZeroWrite(run->startSector, run->numSectors);
      Sparse_RWvInternal(job->newSe, NULL, SPARSE_NO_CHAIN, v, tracker, NULL, &job->route);
    }
    IOVector_Free(run);
    return;
  }
  if (job->mode == 1 && RunIsZero(run)) {
    if (Sparse_IsHosted(se) && (se->header->flags & SPARSEFLAG_ZERO_GRAINS)) {
      // A child keeps its zeros as zero grains, so its parent's data stays hidden.
      GrainMetadata *gm = se->gm;
      uint64 g = gm->grainSize;
      uint64 coverage = (uint64)gm->numGTEsPerGT * g;
      for (uint64 s = run->startSector - run->startSector % g;
           s < run->startSector + run->numSectors; s += g) {
        uint32 i = (uint32)(s / coverage);
        GTCache_SetEntry(&gm->gtCache, i, (uint32)((s / g) % gm->numGTEsPerGT), 1);
        Sparse_WriteBack(se, i);
      }
    }
    DiskLib_ProgressAdd(job->progress, 0);
    IOTracker_Complete(tracker, run->numBytes, DISKLIBERR_SUCCESS);
    IOVector_Free(run);
    return;
  }
  CopyPart *p = new CopyPart{job, tracker, run->startSector, run->numSectors, NULL};
  IOTracker *t = IOTracker_New(run->numBytes, CopyWriteDone, p, TRUE);
  Sparse_DoIO(&se->hdr, SPARSE_NO_CHAIN, run, t);
  IOVector_Free(run);
}

DiskLibError ErrnoError(int e) {
  return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)(e != 0 ? e : EIO));
}

void RemoveNew(const std::string &path) {
  if (File_UnlinkIfExists(path.c_str()) != 0) {
    Log(SPARSE_LOG "line %d\n", __LINE__);
    Log(SPARSE_LOG "failed to unlink '%s'\n", path.c_str());
  }
}

void CopyFinish(CopyJob *job, DiskLibError status) {
  IOTracker *caller = job->caller;
  uint64 bytes = job->callerBytes;
  delete job;
  IOTracker_Complete(caller, bytes, status);
}

// The copy's last byte: the new file replaces the old one.
void CopyDone(void *data, DiskLibError status) {
  CopyJob *job = static_cast<CopyJob *>(data);
  SparseExtent *oldSe = job->oldSe;
  SparseExtent *newSe = job->newSe;
  std::string oldPath = oldSe->path;
  AIOMgrError aerr = AIOMgr_Sync(newSe->aio);
  if (DISKLIB_SUCCEEDED(status) && AIOMGR_FAILED(aerr)) {
    status = DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  DiskLibError cerr = sparseExtentOps.close(&newSe->hdr);
  job->newSe = NULL;
  if (DISKLIB_SUCCEEDED(status) && DISKLIB_FAILED(cerr)) {
    status = cerr;
  }
  if (DISKLIB_FAILED(status)) {
    RemoveNew(job->newPath);
    CopyFinish(job, status);
    return;
  }
  if (!File_CopyOwnerAndMode(oldPath.c_str(), job->newPath.c_str())) {
    status = ErrnoError(errno);
    RemoveNew(job->newPath);
    Log(SPARSE_LOG "Failed to copy access information from '%s' to '%s'\n", oldPath.c_str(),
        job->newPath.c_str());
    CopyFinish(job, status);
    return;
  }
  // A cancel that came while the last grains were written still counts: until the
  // rename below nothing has changed.
  if (job->progress != NULL && job->progress->cancelled) {
    RemoveNew(job->newPath);
    CopyFinish(job, DiskLib_MakeError(DISKLIBERR_CANCELLED, 0));
    return;
  }
  // One rename puts the finished copy in the old file's place; until it happens
  // the old name shows the old file, which stays open and usable.
  if (!File_Replace(oldPath.c_str(), job->newPath.c_str())) {
    status = ErrnoError(errno);
    Log(SPARSE_LOG "Failed to rename from '%s' to '%s'\n", job->newPath.c_str(), oldPath.c_str());
    RemoveNew(job->newPath);
    CopyFinish(job, status);
    return;
  }
  // The disk has changed for good: the rest of the operation (the other extents
  // of a split disk) is no longer cancelled.
  if (job->progress != NULL) {
    job->progress->committed = TRUE;
  }
  // The old handle (on the replaced file) goes first: it holds the file's lock.
  AIOMgr_Close(oldSe->aio);
  oldSe->aio = NULL;
  char *spec = Str_AllocFormat(NULL, "\"%s\"", oldPath.c_str());
  DiskExtent *reopened = NULL;
  status = sparseExtentOps.open(oldSe->openFlags & ~(uint32)DISKLIB_OPEN_CONFINED,
                                DISKLIB_ACCESS_RW, spec, "", sizeof(void *), oldSe->start,
                                Sparse_Capacity(oldSe), oldSe->key, &reopened);
  free(spec);
  if (DISKLIB_SUCCEEDED(status)) {
    Sparse_TakeOver(oldSe, AsSparse(reopened));
  } else {
    // The data is safe under the old name; this extent can do no more I/O.
    Sparse_DropMetadata(oldSe);
    Log(SPARSE_LOG "\"%s\" : failed to reopen after the copy: %s (%d).\n", oldPath.c_str(),
        DiskLib_Err2String(status), (int)status);
  }
  CopyFinish(job, status);
}

// The old extent's facts as the creation of its copy.
void DescribeOld(SparseExtent *se, const std::string &newPath, DiskLibExtentCreateParam *p,
                 DiskLibLegacyMagic *magic) {
  memset(p, 0, sizeof *p);
  memset(magic, 0, sizeof *magic);
  p->backingFile = const_cast<char *>(newPath.c_str());
  p->perm = DISKLIB_ACCESS_RW;
  p->length = Sparse_Capacity(se);
  p->type = EXTENT_TYPE_SPARSE;
  p->grainSize = se->gm->grainSize;
  if (Sparse_IsHosted(se)) {
    p->embeddedDescSize = se->header->descriptorSize;
    p->sparseLegacyType = 1;
    return;
  }
  const LegacySparseHeader *h = se->legacy;
  p->sparseLegacyType = 2;
  p->legacyMagic = magic;
  magic->isRoot = (h->flags & LEGACYFLAG_ROOT) != 0;
  memcpy(magic->driveType, h->driveType,
         std::min(sizeof magic->driveType - 1, strnlen(h->driveType, sizeof h->driveType)));
  magic->virtualHWVersion = h->virtualHWVersion;
  magic->toolsVersion = h->toolsVersion;
  magic->generation = h->generation;
  if (magic->isRoot) {
    if (h->flags & LEGACYFLAG_BIG) {
      magic->totalCylinders = h->totalCylinders;
      magic->totalHeads = h->totalHeads;
      magic->totalSectors = h->totalSectors;
    } else {
      magic->totalCylinders = h->u.root.cylinders;
      magic->totalHeads = h->u.root.heads;
      magic->totalSectors = h->u.root.sectors;
    }
    magic->totalCapacity = h->totalCapacity;
  } else {
    magic->parentGeneration = h->u.child.parentGeneration;
    size_t n = strnlen(h->u.child.parentFileName, sizeof h->u.child.parentFileName);
    memcpy(magic->parentFileName, h->u.child.parentFileName,
           std::min(n, sizeof magic->parentFileName - 1));
    magic->totalCapacity = std::max(h->totalCapacity, h->numSectors);
  }
  magic->diskNum = h->diskNum;
  magic->numDisks = h->numDisks != 0 ? h->numDisks : 1;
  magic->singleCOWDiskSize = h->singleCOWDiskSize;
}

DiskLibError MakeCopy(SparseExtent *se, CopyJob *job) {
  DiskLibSettings *settings = DiskLib_GetSettings();
  // The copy carries this process's id, so that two operations never share one
  // and one left by a process that died is known as such.
  char *temp = DiskLib_TempName(se->path);
  std::string newPath = temp;
  free(temp);
  uint64 oldSize = 0;
  AIOMgrError aerr = AIOMgr_GetSize(se->aio, &oldSize);
  if (AIOMGR_FAILED(aerr)) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  int64 freeBytes = File_GetFreeSpace(newPath.c_str());
  if (freeBytes < 0 || (uint64)freeBytes < oldSize) {
    Log(SPARSE_LOG "Not enough space for '%s'\n", newPath.c_str());
    const char *tmp = settings->tmpDirectory;
    if (tmp == NULL || tmp[0] == '\0') {
      return DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
    }
    char *base = NULL;
    File_GetPathName(se->path, NULL, &base);
    std::string dir = tmp;
    if (dir.back() != '/') {
      dir += "/";
    }
    temp = DiskLib_TempName((dir + base).c_str());
    newPath = temp;
    free(temp);
    free(base);
    freeBytes = File_GetFreeSpace(newPath.c_str());
    if (freeBytes < 0 || (uint64)freeBytes < oldSize) {
      Log(SPARSE_LOG "Not enough space.  You need %lld bytes free.\n", (long long)oldSize);
      return DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
    }
  }
  if (File_UnlinkIfExists(newPath.c_str()) != 0) {
    Log(SPARSE_LOG "failed to unlink '%s'\n", newPath.c_str());
  }
  DiskLibExtentCreateParam p;
  DiskLibLegacyMagic magic;
  DescribeOld(se, newPath, &p, &magic);
  DiskLibError err = Sparse_Create(&p, NULL, 0, NULL);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  char *spec = Str_AllocFormat(NULL, "\"%s\"", newPath.c_str());
  DiskExtent *ne = NULL;
  err = sparseExtentOps.open(se->openFlags & ~(uint32)DISKLIB_OPEN_CONFINED, DISKLIB_ACCESS_RW,
                             spec, "", sizeof(void *), se->start, p.length, se->key, &ne);
  free(spec);
  if (DISKLIB_FAILED(err)) {
    RemoveNew(newPath);
    return err;
  }
  SparseExtent *n = AsSparse(ne);
  if (Sparse_IsHosted(se) && se->header->descriptorSize > 0 && n->header != NULL &&
      n->header->descriptorSize == se->header->descriptorSize) {
    uint64 bytes = se->header->descriptorSize * DISKLIB_SECTOR_SIZE;
    void *buf = SparseAlignedAlloc((size_t)bytes);
    err = SparseUtil_Transfer(se->aio, bytes, FALSE, buf,
                              se->header->descriptorOffset * DISKLIB_SECTOR_SIZE);
    if (DISKLIB_SUCCEEDED(err)) {
      err = SparseUtil_Transfer(n->aio, bytes, TRUE, buf,
                                n->header->descriptorOffset * DISKLIB_SECTOR_SIZE);
    }
    free(buf);
    if (DISKLIB_FAILED(err)) {
      // A half-made copy is of no use to anyone: it goes.
      sparseExtentOps.close(ne);
      RemoveNew(newPath);
      return err;
    }
  }
  if (Sparse_IsHosted(se) && n->header != NULL) {
    n->header->version = se->header->version;
    n->header->flags = se->header->flags;
  }
  job->newSe = n;
  job->newPath = newPath;
  return DISKLIBERR_SUCCESS;
}

DiskLibError CopyExtent(SparseExtent *se, IOTracker *tracker, DiskLibProgress *progress, int mode) {
  uint64 share = ShareBytes(se);
  if (se->gm == NULL || se->aio == NULL) {
    IOTracker_Complete(tracker, share, DiskLib_MakeError(DISKLIBERR_NOIO, 0));
    return Async();
  }
  // The tables the file does not hold yet would be lost with the old file.
  DiskLibError err = Sparse_FlushAll(se, TRUE);
  CopyJob *job = new CopyJob();
  job->route.fn = CopyRun;
  job->route.data = job;
  job->mode = mode;
  job->progress = progress;
  job->oldSe = se;
  job->caller = tracker;
  job->callerBytes = share;
  if (DISKLIB_SUCCEEDED(err)) {
    err = MakeCopy(se, job);
  }
  if (DISKLIB_FAILED(err)) {
    Log(SPARSE_LOG "failed to create extent from extent.\n");
    CopyFinish(job, err);
    return Async();
  }
  uint64 capacity = Sparse_Capacity(se);
  IOVector *walk = DiskLib_NewVector(TRUE, 0, capacity, IOVECTOR_PLACEHOLDER_BASE);
  // One byte more than the walk: the final step (which replaces the extent's
  // file and tables) never runs while the walk is still inside the old extent.
  IOTracker *t = IOTracker_New(walk->numBytes + 1, CopyDone, job, TRUE);
  DiskLibSettings *settings = DiskLib_GetSettings();
  uint32 saved = settings->maxNumGrainsCoalesced;
  settings->maxNumGrainsCoalesced = 1;
  Sparse_RWvInternal(se, NULL, SPARSE_NO_CHAIN, walk, t, NULL, &job->route);
  settings->maxNumGrainsCoalesced = saved;
  IOTracker_Complete(t, 1, DISKLIBERR_SUCCESS);
  return Async();
}

// ----- Shrinking in place -----

struct GrainPlace {
  uint32 gdIndex;
  uint32 gtIndex;
  uint32 sector;
};

void CollectGrain(SparseExtent *, uint32 gdIndex, uint32 gtIndex, uint32 *table, void *data) {
  if (table[gtIndex] >= 2) {
    static_cast<std::vector<GrainPlace> *>(data)->push_back(
        GrainPlace{gdIndex, gtIndex, table[gtIndex]});
  }
}

struct InPlace {
  SparseExtent *se;
  DiskLibProgress *progress;
  void *buf;
  uint64 grainBytes;
  std::vector<GrainPlace> host;

  uint64 LinkSector(const GrainPlace &g) const {
    return se->start + ((uint64)g.gdIndex * se->gm->numGTEsPerGT + g.gtIndex) * se->gm->grainSize;
  }
  void SetEntry(const GrainPlace &g, uint32 value) {
    GTCache_SetEntry(&se->gm->gtCache, g.gdIndex, g.gtIndex, value);
    Sparse_WriteBack(se, g.gdIndex);
  }
  // Reads grain k into the buffer; a grain of zeros is freed and TRUE returned.
  DiskLibError Read(size_t k, Bool *hole) {
    struct iovec v = {buf, (size_t)grainBytes};
    AIOMgrError aerr = DiskLib_EncryptedRWv(se->key, se->aio, &v, 1, FALSE,
                                            (uint64)host[k].sector * DISKLIB_SECTOR_SIZE,
                                            grainBytes, NULL, NULL, LinkSector(host[k]));
    if (AIOMGR_FAILED(aerr)) {
      DiskLibError err = DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
      Log(SPARSE_LOG "InPlaceShrink: Could not read grain %d in \"%s\": %s (%d).\n", (int)k,
          se->path, DiskLib_Err2String(err), (int)err);
      return err;
    }
    if (progress != NULL && progress->done < progress->total) {
      DiskLib_ProgressAdd(progress, grainBytes);
    }
    *hole = Sparse_IsZero(buf, (size_t)grainBytes);
    if (*hole) {
      SetEntry(host[k], 0);
    }
    return DISKLIBERR_SUCCESS;
  }
};

DiskLibError ShrinkInPlaceKept(SparseExtent *se, DiskLibProgress *progress) {
  InPlace ip;
  ip.se = se;
  ip.progress = progress;
  ip.grainBytes = se->gm->grainSize * DISKLIB_SECTOR_SIZE;
  DiskLibError err = SparseUtil_ForEachGTE(se, TRUE, CollectGrain, &ip.host);
  if (DISKLIB_FAILED(err)) {
    Log(SPARSE_LOG "LookupInfoInit: could not iterate GTEs\n");
    return err;
  }
  if (ip.host.empty()) {
    return DISKLIBERR_SUCCESS;
  }
  std::stable_sort(ip.host.begin(), ip.host.end(),
                   [](const GrainPlace &a, const GrainPlace &b) { return a.sector < b.sector; });
  ip.buf = SparseAlignedAlloc((size_t)ip.grainBytes);
  size_t low = 0;
  size_t high = ip.host.size() - 1;
  Bool lowIsHole = FALSE;
  Bool known = FALSE; // the state of the grain at low == high is known
  Bool lastIsHole = FALSE;
  while (DISKLIB_SUCCEEDED(err) && low < high) {
    while (!lowIsHole && low < high) {
      err = ip.Read(low, &lowIsHole);
      if (DISKLIB_FAILED(err) || lowIsHole) {
        break;
      }
      low++;
    }
    if (DISKLIB_FAILED(err) || low >= high) {
      break;
    }
    Bool highHasData = FALSE;
    while (high > low) {
      Bool hole = FALSE;
      err = ip.Read(high, &hole);
      if (DISKLIB_FAILED(err)) {
        break;
      }
      if (!hole) {
        highHasData = TRUE;
        break;
      }
      high--;
    }
    if (DISKLIB_FAILED(err)) {
      break;
    }
    if (!highHasData) {
      // high came down to low, a hole.
      known = TRUE;
      lastIsHole = TRUE;
      break;
    }
    // The high grain's data (in the buffer) keeps its place in the disk and moves
    // into the low grain's place in the file.
    struct iovec v = {ip.buf, (size_t)ip.grainBytes};
    GrainPlace from = ip.host[high];
    uint32 to = ip.host[low].sector;
    AIOMgrError aerr = DiskLib_EncryptedRWv(se->key, se->aio, &v, 1, TRUE,
                                            (uint64)to * DISKLIB_SECTOR_SIZE, ip.grainBytes, NULL,
                                            NULL, ip.LinkSector(from));
    if (AIOMGR_FAILED(aerr)) {
      err = DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
      Log(SPARSE_LOG "InPlaceShrink: Could not write grain %d in \"%s\": %s (%d).\n", (int)low,
          se->path, DiskLib_Err2String(err), (int)err);
      break;
    }
    ip.SetEntry(from, to);
    ip.host[low] = GrainPlace{from.gdIndex, from.gtIndex, to};
    low++;
    high--;
    lowIsHole = FALSE;
    if (low > high) {
      known = TRUE;
      lastIsHole = FALSE;
    }
  }
  uint64 end = 0;
  if (DISKLIB_SUCCEEDED(err)) {
    size_t last = std::min(low, high);
    if (low > high) {
      last = high;
    } else if (!known) {
      // The grain where the cursors met has not been looked at yet.
      if (lowIsHole) {
        lastIsHole = TRUE;
      } else {
        err = ip.Read(last, &lastIsHole);
      }
    }
    end = ((uint64)ip.host[last].sector + (lastIsHole ? 0 : se->gm->grainSize));
  }
  free(ip.buf);
  if (DISKLIB_SUCCEEDED(err)) {
    // The tables name only grains below the new end before the file is cut.
    err = Sparse_FlushAll(se, TRUE);
  }
  if (DISKLIB_SUCCEEDED(err) && end < se->allocEnd) {
    AIOMgrError aerr = AIOMgr_Truncate(se->aio, end * DISKLIB_SECTOR_SIZE);
    if (AIOMGR_FAILED(aerr)) {
      err = DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
      Log(SPARSE_LOG "InPlaceShrink: Could not truncate extent \"%s\": %s (%d).\n", se->path,
          DiskLib_Err2String(err), (int)err);
    } else {
      se->allocEnd = end;
    }
  }
  return err;
}

// The moves change entries of any table at any time: every table stays in memory
// while they run.
DiskLibError ShrinkInPlace(SparseExtent *se, DiskLibProgress *progress) {
  se->gm->gtCache.keepAll++;
  DiskLibError err = ShrinkInPlaceKept(se, progress);
  se->gm->gtCache.keepAll--;
  return err;
}

} // namespace

DiskLibError Sparse_GetFragmentation(DiskExtent *extent, uint64 *fragments, uint64 *allocated) {
  SparseExtent *se = AsSparse(extent);
  *fragments = 0;
  *allocated = 0;
  SparseGeometry g;
  if (!Sparse_Geometry(se, &g)) {
    return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  FragCount c = {0, 0, 0, -1, g.numGTEsPerGT, g.grainSize};
  DiskLibError err = SparseUtil_ForEachGTE(se, se->gm != NULL, CountFragments, &c);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  Log(SPARSE_LOG "FRAGMENTATION=%d%% ngt=%d ngf=%d nga=%d\n",
      c.allocated == 0 ? 0 : (int)(c.fragments * 100 / c.allocated), (int)c.gts, (int)c.fragments,
      (int)c.allocated);
  *fragments = c.fragments;
  *allocated = c.allocated;
  return DISKLIBERR_SUCCESS;
}

DiskLibError Sparse_MarkAllocated(DiskExtent *extent, uint64 blockSize, BitVector *bits,
                                  uint64 *metadataSectors) {
  SparseExtent *se = AsSparse(extent);
  SparseGeometry g;
  if (!Sparse_Geometry(se, &g)) {
    return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  MarkCtx m;
  m.bits = bits;
  m.perGT = g.numGTEsPerGT;
  m.startGrains = se->start / g.grainSize;
  m.ratio = blockSize == 0 ? 1 : g.grainSize / blockSize;
  m.perBit = 1;
  if (m.ratio == 0) {
    m.ratio = 1;
    m.perBit = blockSize / g.grainSize;
  }
  DiskLibError err = DISKLIBERR_SUCCESS;
  if (bits != NULL) {
    err = SparseUtil_ForEachGTE(se, se->gm != NULL, MarkGrain, &m);
  }
  if (DISKLIB_SUCCEEDED(err) && metadataSectors != NULL) {
    if (Sparse_IsHosted(se)) {
      *metadataSectors = se->header->overHead;
    } else {
      *metadataSectors = se->legacy->rootOffset + g.gdSectors + (uint64)g.numGDEs * g.gtSectors;
    }
  }
  return err;
}

DiskLibError Sparse_Defragment(DiskExtent *extent, IOTracker *tracker, DiskLibProgress *progress) {
  return CopyExtent(AsSparse(extent), tracker, progress, 0);
}

DiskLibError Sparse_Shrink(DiskExtent *extent, IOTracker *tracker, DiskLibProgress *progress,
                           Bool hasParent, uint32 flags) {
  SparseExtent *se = AsSparse(extent);
  uint64 share = ShareBytes(se);
  Bool refuse = FALSE;
  if (flags == 1) {
    if (hasParent) {
      Log(SPARSE_LOG "Shrink: \"%s\": SHRINK_IN_PLACE not implemented for child links.\n",
          se->path);
      refuse = TRUE;
    } else if (!Sparse_IsHosted(se)) {
      Warning(SPARSE_LOG "Shrink: \"%s\": in-place shrink not supported for legacy disks",
              se->path);
      refuse = TRUE;
    } else {
      DiskLibError err = se->gm != NULL ? ShrinkInPlace(se, progress)
                                        : DiskLib_MakeError(DISKLIBERR_NOIO, 0);
      IOTracker_Complete(tracker, share, err);
      return Async();
    }
  } else if (flags != 0 && flags != 2) {
    Warning(SPARSE_LOG "Shrink: \"%s\": invalid mode parameter.", se->path);
    refuse = TRUE;
  }
  if (refuse) {
    IOTracker_Complete(tracker, share, DiskLib_MakeError(DISKLIBERR_INVAL, 0));
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  if (Sparse_IsHosted(se)) {
    SparseExtentHeader *h = se->header;
    if (hasParent && (h->flags & SPARSEFLAG_ZERO_GRAINS) == 0) {
      h->version = 2;
      h->flags |= SPARSEFLAG_ZERO_GRAINS;
      Log(SPARSE_LOG "Bumped sparse version to %d.\n", 2);
    } else if (!hasParent && (h->flags & SPARSEFLAG_ZERO_GRAINS)) {
      h->flags &= ~(uint32)SPARSEFLAG_ZERO_GRAINS;
      Log(SPARSE_LOG "Fixed the flags on older sparse disk.\n");
    }
  }
  return CopyExtent(se, tracker, progress, 1);
}
