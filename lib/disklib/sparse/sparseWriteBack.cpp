// Grain table write-back: after a table changes in memory, its write policy
// decides when it and its redundant copy reach the file (at once by default,
// when another table starts changing, after a number of changes, or at a flush).
// A table whose write fails stays marked dirty and the failure is kept for the
// next flush and for later writes, so that nothing reports success over tables
// the file does not hold.
#include <algorithm>
#include <cstdlib>

#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparseInt.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

namespace {

enum { SIDE_GT = 0, SIDE_RGT = 1 };

struct TableWrite {
  SparseExtent *se;
  int side;
  uint32 first;
  uint32 count;
  uint64 bytes;
};

void MarkSet(GrainMetadata *gm, int side, uint32 i) {
  DirtySet *d = &gm->dirty[side];
  if (d->marks[i] == 0) {
    d->marks[i] = 1;
    d->count++;
  }
  if (i < d->lowest || d->count == 1) {
    d->lowest = i;
  }
}

void MarkClear(GrainMetadata *gm, int side, uint32 i) {
  DirtySet *d = &gm->dirty[side];
  if (d->marks[i] == 0) {
    return;
  }
  d->marks[i] = 0;
  d->count--;
  if (d->count == 0) {
    d->lowest = gm->numGTs - 1;
  } else if (i == d->lowest) {
    uint32 j = i;
    while (j < gm->numGTs && d->marks[j] == 0) {
      j++;
    }
    d->lowest = j;
  }
}

uint64 PlaceOf(SparseExtent *se, int side, uint32 i) {
  uint64 sector = se->gm->gd[i];
  if (side == SIDE_RGT) {
    sector = sector + se->header->rgdOffset - se->header->gdOffset;
  }
  return sector;
}

void TableWriteDone(void *data, void *, uint64 bytes, AIOMgrError status) {
  TableWrite *w = static_cast<TableWrite *>(data);
  SparseExtent *se = w->se;
  if (AIOMGR_FAILED(status) || bytes != w->bytes) {
    Log(SPARSE_LOG "\"%s\" : Failed to write %sGT %d. Requested %lld byte(s), returned %lld "
                   "byte(s). %s (%d).\n",
        se->path, w->side == SIDE_RGT ? "R" : "", (int)w->first, (long long)w->bytes,
        (long long)bytes, AIOMgr_Err2String(status), (int)status);
    // The file does not hold these tables: keep them dirty for the next flush
    // and remember the failure for whoever asks next.
    for (uint32 k = 0; k < w->count; k++) {
      MarkSet(se->gm, w->side, w->first + k);
    }
    se->metaError = AIOMGR_FAILED(status)
                        ? DiskLib_MakeError(DISKLIBERR_IOMGR, status)
                        : DiskLib_MakeError(DISKLIBERR_IOMGR, AIOMGR_KIND_ENDOFFILE);
  }
  free(w);
}

void QueueTables(SparseExtent *se, int side, uint32 first, uint32 count) {
  GrainMetadata *gm = se->gm;
  // Tables lie whole sectors apart; the padding after a small one stays zero.
  uint64 stride = Sparse_CeilDiv(gm->gtBytes, DISKLIB_SECTOR_SIZE) * DISKLIB_SECTOR_SIZE;
  std::vector<struct iovec> entries;
  for (uint32 k = 0; k < count; k++) {
    entries.push_back(iovec{GTCache_TableForWriting(&gm->gtCache, first + k), gm->gtBytes});
    if (stride > gm->gtBytes && k + 1 < count) {
      entries.push_back(
          iovec{const_cast<void *>(DiskLib_ZeroBuffer()), (size_t)(stride - gm->gtBytes)});
    }
  }
  TableWrite *w = static_cast<TableWrite *>(Util_SafeMalloc(sizeof *w));
  w->se = se;
  w->side = side;
  w->first = first;
  w->count = count;
  w->bytes = (uint64)(count - 1) * stride + gm->gtBytes;
  AIOMgr_Queue(se->aio, entries.data(), (int)entries.size(), TRUE,
               PlaceOf(se, side, first) * DISKLIB_SECTOR_SIZE, w->bytes, NULL, TableWriteDone, w);
}

// The answer of a policy for a change of table t: write a table now (*index),
// write every table (*all), or nothing.
Bool PolicyAnswer(GrainMetadata *gm, int side, uint32 policy, uint32 t, uint32 *index, Bool *all) {
  *all = FALSE;
  *index = t;
  switch (policy) {
  case GTPOLICY_DELAYTOFLUSH:
  case GTPOLICY_PERIODIC:
    return FALSE;
  case GTPOLICY_DELAYTOGTCHANGE:
    if (gm->lastGT >= 0 && (uint32)gm->lastGT != t && gm->dirty[side].marks[gm->lastGT] != 0) {
      *index = (uint32)gm->lastGT;
      return TRUE;
    }
    return FALSE;
  case GTPOLICY_DELAYTONCHANGES:
    if (gm->maxChanges <= 1) {
      return TRUE;
    }
    if (gm->changes >= gm->maxChanges) {
      *all = TRUE;
      return TRUE;
    }
    return FALSE;
  default:
    return TRUE;
  }
}

Bool MarkIsAnySet(const GrainMetadata *gm) {
  return gm->dirty[SIDE_GT].count > 0 || gm->dirty[SIDE_RGT].count > 0;
}

} // namespace

void Sparse_InitPolicies(GrainMetadata *gm, int mode) {
  DiskLibSettings *s = DiskLib_GetSettings();
  if (mode == 1) {
    gm->gtPolicy = s->bigJobGTWritePolicy;
    gm->rgtPolicy = s->bigJobRGTWritePolicy;
    gm->maxChanges = s->bigJobMaxChangesBeforeFlush;
  } else {
    gm->gtPolicy = s->gtWritePolicy;
    gm->rgtPolicy = s->rgtWritePolicy;
    gm->maxChanges = s->maxChangesBeforeFlush;
  }
}

void Sparse_WriteBack(SparseExtent *se, uint32 t) {
  GrainMetadata *gm = se->gm;
  gm->changes++;
  Bool redundant = Sparse_IsHosted(se) && (se->header->flags & SPARSEFLAG_USE_REDUNDANT);
  uint32 index[2] = {t, t};
  Bool all[2] = {FALSE, FALSE};
  Bool now[2] = {FALSE, FALSE};
  for (int side = SIDE_GT; side <= SIDE_RGT; side++) {
    if (side == SIDE_RGT && !redundant) {
      continue;
    }
    uint32 policy = side == SIDE_GT ? gm->gtPolicy : gm->rgtPolicy;
    now[side] = PolicyAnswer(gm, side, policy, t, &index[side], &all[side]);
    if (now[side] && !all[side] && index[side] == t) {
      MarkClear(gm, side, t);
    } else {
      MarkSet(gm, side, t);
    }
    if (now[side] && !all[side] && index[side] != t) {
      MarkClear(gm, side, index[side]);
    }
  }
  gm->lastGT = t;
  if (all[SIDE_GT] || all[SIDE_RGT]) {
    Sparse_FlushAll(se, TRUE);
  }
  for (int side = SIDE_RGT; side >= SIDE_GT; side--) {
    if (now[side] && !all[side]) {
      QueueTables(se, side, index[side], 1);
    }
  }
}

DiskLibError Sparse_FlushAll(SparseExtent *se, Bool poll) {
  GrainMetadata *gm = se->gm;
  if (gm == NULL) {
    return DISKLIBERR_SUCCESS;
  }
  if (!MarkIsAnySet(gm)) {
    // Every failed table is marked again, so nothing marked means the file
    // holds every table.
    gm->changes = 0;
    se->metaError = DISKLIBERR_SUCCESS;
    return DISKLIBERR_SUCCESS;
  }
  // Only the tables marked now are written in this round: a table whose write
  // fails is marked again by the completion and waits for the next flush.
  DiskLibError before = se->metaError;
  se->metaError = DISKLIBERR_SUCCESS;
  uint64 gtSectors = Sparse_CeilDiv(gm->gtBytes, DISKLIB_SECTOR_SIZE);
  uint32 largest = std::max(gm->dirty[SIDE_GT].count, gm->dirty[SIDE_RGT].count);
  uint32 batch = std::min<uint64>(largest, gtSectors > 0 ? 128 / gtSectors : 1);
  if (batch == 0) {
    batch = 1;
  }
  Bool wrote = FALSE;
  for (int side = SIDE_RGT; side >= SIDE_GT; side--) {
    std::vector<uint8> marked = gm->dirty[side].marks;
    for (uint32 i = 0; i < gm->numGTs;) {
      if (marked[i] == 0) {
        i++;
        continue;
      }
      uint32 n = 1;
      while (n < batch && i + n < gm->numGTs && marked[i + n] != 0 &&
             PlaceOf(se, side, i + n) == PlaceOf(se, side, i + n - 1) + gtSectors) {
        n++;
      }
      for (uint32 k = 0; k < n; k++) {
        MarkClear(gm, side, i + k);
      }
      QueueTables(se, side, i, n);
      wrote = TRUE;
      i += n;
    }
  }
  gm->changes = 0;
  if (poll && wrote) {
    AIOMgr_Poll(se->aio, NULL, NULL);
  }
  if (DISKLIB_SUCCEEDED(se->metaError) && MarkIsAnySet(gm)) {
    // A completion still outstanding keeps the earlier failure standing.
    se->metaError = before;
  }
  return se->metaError;
}

Bool Sparse_WriteTableNow(SparseExtent *se, uint32 t) {
  GrainMetadata *gm = se->gm;
  for (int side = SIDE_RGT; side >= SIDE_GT; side--) {
    if (gm->dirty[side].marks[t] != 0) {
      MarkClear(gm, side, t);
      QueueTables(se, side, t, 1);
    }
  }
  // A failed write marks the table again.
  return gm->dirty[SIDE_GT].marks[t] == 0 && gm->dirty[SIDE_RGT].marks[t] == 0;
}

Bool Sparse_Poll(DiskExtent *extent) {
  SparseExtent *se = reinterpret_cast<SparseExtent *>(extent);
  if (se->gm != NULL &&
      (se->gm->gtPolicy != GTPOLICY_NODELAY || se->gm->rgtPolicy != GTPOLICY_NODELAY)) {
    Sparse_FlushAll(se, FALSE);
  }
  return se->aio != NULL && AIOMgr_Poll(se->aio, NULL, NULL);
}

DiskLibError Sparse_SetIOMode(DiskExtent *extent, int mode) {
  SparseExtent *se = reinterpret_cast<SparseExtent *>(extent);
  // The tables reach the file before the policies change; a table the file
  // could not take is the caller's to know about.
  DiskLibError err = DISKLIBERR_SUCCESS;
  if (se->gm != NULL) {
    err = Sparse_FlushAll(se, TRUE);
  }
  switch (mode) {
  case 0:
  case 1:
    if (se->gm != NULL) {
      Sparse_InitPolicies(se->gm, mode);
    }
    break;
  case 2:
  case 3:
    if (se->aio != NULL) {
      AIOMgr_Hint(se->aio, mode == 3);
    }
    break;
  default:
    break;
  }
  return err;
}

void Sparse_FlushMetadata(DiskExtent *extent) {
  SparseExtent *se = reinterpret_cast<SparseExtent *>(extent);
  if (se->gm != NULL &&
      (se->gm->gtPolicy == GTPOLICY_PERIODIC || se->gm->rgtPolicy == GTPOLICY_PERIODIC)) {
    Sparse_FlushAll(se, FALSE);
  }
}
