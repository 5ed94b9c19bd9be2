// The "sparse" extent back end: opening a hosted ("KDMV") or legacy ("COWD")
// sparse extent file, its information, and closing it. A hosted extent opened
// for writing carries uncleanShutdown 1 in its file until it closes cleanly;
// every read-write open checks the file first and refuses one that needs repair.
#include "lib/disklib/sparse/sparse.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparseInt.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

// Turns a quoted file name into an open SparseExtent and back into a closed file. The open goes
// through the AIO manager, reads a hosted or else a legacy header, checks the tables, and loads
// the grain directory into se->gm, which the data path shares. An opened record holds either
// header or legacy, and nearly every operation branches on Sparse_IsHosted to pick the right one.
// An info-only open stops after the header and has no gm, so code that runs on such a record must
// allow for NULL there. Callers reach all of this through sparseExtentOps.
#define SPARSE_MAX_NAME 4095

namespace {

// Undoes the &se->hdr that the open hands out, which works only while hdr is the first member of
// SparseExtent.
SparseExtent *AsSparse(DiskExtent *e) {
  return reinterpret_cast<SparseExtent *>(e);
}

// Remembers which form made a check result. The caller holds just a void pointer, and
// SparseFreeCheckResult gets no extent to ask, so the form has to travel with the result.
struct CheckWrapper {
  Bool legacy;
  void *result;
};

// The shared count goes down only for metadata that raised it: InitGrainMetadata sets sharesBudget
// next to its Sparse_CountTableCache(1), so a failed directory read leaves the count alone. A
// second call does nothing because gm is NULL by then.
void FreeGrainMetadata(SparseExtent *se) {
  if (se->gm != NULL) {
    if (se->gm->sharesBudget) {
      Sparse_CountTableCache(-1);
    }
    GTCache_Destroy(&se->gm->gtCache);
    delete se->gm;
    se->gm = NULL;
  }
}

// Copes with a half-built record and with one that Sparse_TakeOver has emptied, where aio, gm and
// both headers are NULL. It flushes no tables and writes no header; whatever the file must hold
// has to be written before.
void FreeRecord(SparseExtent *se) {
  if (se->aio != NULL) {
    AIOMgr_Close(se->aio);
  }
  FreeGrainMetadata(se);
  Sparse_FreeAllocations(se);
  free(se->header);
  free(se->legacy);
  free(se->path);
  free(se->dir);
  DataKey_Release(se->key);
  DiskObject_Free(se);
}

// The check of the extent's own form; a result means that it needs repair.
DiskLibError SparseCheckForm(SparseExtent *se, DiskLibCheckInfo *info, void **result) {
  *result = NULL;
  // Both forms get the same output pointer, which was cleared first, so a NULL afterwards reliably
  // means that the check set no result.
  return Sparse_IsHosted(se) ? SparseCheck_Hosted(se, info, result)
                             : SparseCheck_Legacy(se, info, result);
}

void SparseFreeForm(SparseExtent *se, void *result) {
  if (Sparse_IsHosted(se)) {
    SparseCheck_HostedFree(result);
  } else {
    SparseCheck_LegacyFree(result);
  }
}

// Copies every GT into its redundant place (on) or zeros every RGT (off), then
// records the setting in the header.
DiskLibError ToggleRedundant(SparseExtent *se, Bool on) {
  GrainMetadata *gm = se->gm;
  SparseExtentHeader *h = se->header;
  // The buffer comes back zeroed. When the setting goes off nothing is read into it, so the loop
  // writes these zeros over every redundant table.
  void *buf = SparseAlignedAlloc(gm->gtBytes);
  DiskLibError err = DISKLIBERR_SUCCESS;
  for (uint32 i = 0; i < gm->numGTs && DISKLIB_SUCCEEDED(err); i++) {
    // A zero directory entry means that no table exists, so there is no redundant place to write
    // either.
    if (gm->gd[i] == 0) {
      continue;
    }
    if (on) {
      err = SparseUtil_Transfer(se->aio, gm->gtBytes, FALSE, buf,
                                (uint64)gm->gd[i] * DISKLIB_SECTOR_SIZE);
      if (DISKLIB_FAILED(err)) {
        Log(SPARSE_LOG "\"%s\" : toggle grain MD failed to read GT #%d (%d)\n", se->path,
            (int)gm->gd[i], (int)err);
        break;
      }
    }
    // A redundant table lies as far from the redundant directory as its table lies from the main
    // one. With gdOffset 100, rgdOffset 20 and a table at sector 130, the copy is at 130 + 20 -
    // 100 = 50.
    uint64 rgt = (uint64)gm->gd[i] + h->rgdOffset - h->gdOffset;
    err = SparseUtil_Transfer(se->aio, gm->gtBytes, TRUE, buf, rgt * DISKLIB_SECTOR_SIZE);
    if (DISKLIB_FAILED(err)) {
      Log(SPARSE_LOG "\"%s\" : toggle grain MD failed to write RGT #%d (%d)\n", se->path, (int)rgt,
          (int)err);
    }
  }
  free(buf);
  // The flag changes only after every table is written, so the header never announces redundant
  // tables that were not all copied.
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  uint32 oldFlags = h->flags;
  h->flags = on ? (h->flags | SPARSEFLAG_USE_REDUNDANT) : (h->flags & ~SPARSEFLAG_USE_REDUNDANT);
  err = SparseUtil_WriteHeader(se);
  if (DISKLIB_FAILED(err)) {
    // The header in memory goes back to the old flags, or a later header write would store a
    // setting that this call reported as failed.
    h->flags = oldFlags;
    Log(SPARSE_LOG "\"%s\" : ToggleRedundant failed to write header\n", se->path);
  }
  return err;
}

// Needs the header and allocEnd in place, since the geometry and the size limit come from them. On
// failure se->gm is NULL again and the caller still owns the rest of the record.
DiskLibError InitGrainMetadata(SparseExtent *se, const char **reason) {
  SparseGeometry g;
  uint64 fileBytes = se->allocEnd * DISKLIB_SECTOR_SIZE;
  // The directory takes 4 bytes an entry and cannot be larger than the file. This stops a damaged
  // header from causing a huge allocation below: a file of 5120 bytes can hold at most 1280
  // entries.
  if (!Sparse_Geometry(se, &g) || (uint64)g.numGDEs * 4 > fileBytes) {
    *reason = "Failed to initialize GD cache.";
    return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  GrainMetadata *gm = new GrainMetadata();
  gm->numGTEsPerGT = g.numGTEsPerGT;
  gm->grainSize = g.grainSize;
  gm->gtBytes = g.numGTEsPerGT * 4;
  gm->gdOffset = Sparse_IsHosted(se) ? se->header->gdOffset : se->legacy->rootOffset;
  gm->numGTs = g.numGDEs;
  gm->gd.assign(g.numGDEs, 0);
  se->gm = gm;
  DiskLibError err = DISKLIBERR_SUCCESS;
  if (g.numGDEs > 0) {
    err = SparseUtil_RWDirectory(se, FALSE, FALSE, gm->gd.data());
  }
  if (DISKLIB_FAILED(err)) {
    *reason = "Failed to initialize GD cache.";
    FreeGrainMetadata(se);
    return err;
  }
  GTCache_Init(&gm->gtCache, g.numGDEs, gm->gtBytes);
  gm->sharesBudget = TRUE;
  Sparse_CountTableCache(1);
  // Each set starts with no marks. The test for an empty directory matters because numGDEs is
  // unsigned and 0 - 1 would wrap to the largest value.
  for (DirtySet &d : gm->dirty) {
    d.marks.assign(g.numGDEs, 0);
    d.count = 0;
    d.lowest = g.numGDEs > 0 ? g.numGDEs - 1 : 0;
  }
  gm->lastGT = -1;
  gm->changes = 0;
  Sparse_InitPolicies(gm, 0);
  // Only a writable hosted extent is brought in line with the setting, because that means writing
  // tables and the header. The open has already set uncleanShutdown to 1 in this header, so the
  // write in ToggleRedundant carries the mark too.
  if (Sparse_IsHosted(se) && (se->openFlags & DISKLIB_OPEN_READONLY) == 0) {
    Bool want = DiskLib_GetSettings()->redundantGrainMetadata;
    Bool have = (se->header->flags & SPARSEFLAG_USE_REDUNDANT) != 0;
    if (want != have) {
      // ToggleRedundant logs its own failures, which is why the reason handed back is empty.
      err = ToggleRedundant(se, want);
      if (DISKLIB_FAILED(err)) {
        *reason = "";
        FreeGrainMetadata(se);
        return err;
      }
    }
  }
  return DISKLIBERR_SUCCESS;
}

DiskLibError OpenFail(const char *what, const char *name, DiskLibError err, const char *reason) {
  Log(SPARSE_LOG "\"%s\" : failed to %s (%d): %s\n", name, what, (int)err,
      reason != NULL ? reason : "");
  return err;
}

// Failures before the record exists return at once through OpenFail. Later ones collect in err and
// reason, each step runs only while err is a success, and one block at the end logs the failure
// and frees the record. The output pointer is written only on success.
DiskLibError SparseExtentOpen(uint32 flags, uint32, const char *fileSpec, const char *dir,
                              size_t ownerSize, uint64 start, uint64 sectors, DataKey *key,
                              DiskExtent **out) {
  const char *spec = fileSpec != NULL ? fileSpec : "";
  // The name runs from the first quote to the last, so a quote inside it survives: "a"b.vmdk"
  // gives a"b.vmdk. With one quote or none q2 is NULL and the parse fails.
  const char *q1 = strchr(spec, '"');
  const char *q2 = q1 != NULL ? strrchr(q1 + 1, '"') : NULL;
  if (q2 == NULL || q2 - q1 - 1 > SPARSE_MAX_NAME) {
    return OpenFail("parse", spec, DiskLib_MakeError(DISKLIBERR_INVAL, 0),
                    "Failed to parse backing file name.");
  }
  std::string name(q1 + 1, q2 - q1 - 1);
  const char *why = NULL;
  Bool confined = (flags & DISKLIB_OPEN_CONFINED) != 0;
  char *target = NULL;
  if (!Extent_NameIsSafe(name.c_str(), dir, confined, &why, &target)) {
    return OpenFail("open", name.c_str(), DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0), why);
  }
  // openPath is what the AIO manager opens. path serves logs, the last failed file and se->path; a
  // relative name is joined to dir, so "/vm" and "d-s001.vmdk" give "/vm/d-s001.vmdk".
  std::string openPath = target;
  free(target);
  std::string path = name;
  if (dir != NULL && dir[0] != '\0' && !File_IsFullPath(name.c_str())) {
    path = std::string(dir) + "/" + name;
  }

  DiskLibSettings *settings = DiskLib_GetSettings();
  uint32 access = AccessRead;
  if ((flags & DISKLIB_OPEN_READONLY) == 0) {
    access |= AccessWrite;
  }
  if (flags & DISKLIB_OPEN_SYNC) {
    access |= AccessSync;
  }
  if ((flags & DISKLIB_OPEN_LOCK) && settings->locking) {
    access |= AccessLock;
  }
  if (confined) {
    access |= AccessNoFollow;
  }
  Bool simple = (flags & DISKLIB_OPEN_BUFFERED) != 0;
  AIOMgrHandle *aio = NULL;
  AIOMgrError aerr = AIOMgr_Open(&aio, openPath.c_str(), access, OpenExisting,
                                 simple ? settings->defaultSimpleAioMgr
                                        : settings->defaultUnbufAioMgr);
  // An unbuffered open that fails gets a second try with the simple manager. A buffered open has
  // just used that manager, so a retry would change nothing. The error reported below is that of
  // the last try.
  if (AIOMGR_FAILED(aerr) && !simple) {
    Warning(SPARSE_LOG "Opening unbuffered failed; trying Simple\n");
    aerr = AIOMgr_Open(&aio, openPath.c_str(), access, OpenExisting, settings->defaultSimpleAioMgr);
  }
  if (AIOMGR_FAILED(aerr)) {
    DiskLib_SetLastFailedFile(path.c_str());
    return OpenFail("open", path.c_str(), DiskLib_MakeError(DISKLIBERR_IOMGR, aerr),
                    "AIOMgr_Open failed");
  }

  // From here on the record owns aio, and FreeRecord closes it. An early return after this point
  // would leak both.
  SparseExtent *se = static_cast<SparseExtent *>(
      DiskObject_Alloc(DISKOBJ_EXTENT, sizeof(SparseExtent), ownerSize, &sparseExtentOps));
  se->path = Util_SafeStrdup(path.c_str());
  se->dir = Util_SafeStrdup(dir != NULL ? dir : "");
  se->aio = aio;
  se->openFlags = flags;
  // The record takes a reference of its own, which FreeRecord gives back.
  se->key = DataKey_Ref(key);
  se->metaError = DISKLIBERR_SUCCESS;
  se->allocations = new std::list<SparseAllocation *>();

  const char *reason = NULL;
  DiskLibError err = DISKLIBERR_SUCCESS;
  SparseExtentHeader *h = static_cast<SparseExtentHeader *>(Util_SafeCalloc(1, sizeof *h));
  // The hosted form is tried first, and any failure to read it leads to the legacy probe. A
  // version that is too new does not: the file is hosted, so it is refused with its own error
  // while se->header keeps the buffer for FreeRecord.
  if (DISKLIB_SUCCEEDED(SparseUtil_ReadHeader(aio, 0, h))) {
    se->header = h;
    if (h->version > SPARSE_MAX_VERSION) {
      err = DiskLib_MakeError(DISKLIBERR_UNSUPPORTEDDISKVERSION, 0);
      reason = "Unsupported file header version.";
    }
  } else {
    free(h);
    LegacySparseHeader *lh = static_cast<LegacySparseHeader *>(Util_SafeCalloc(1, sizeof *lh));
    Bool present = FALSE;
    err = SparseUtil_ReadLegacyHeader(aio, lh, &present);
    // The legacy read can succeed and still find no such header. That case has no error of its
    // own, so it becomes DISKLIBERR_INVALIDDISK.
    if (DISKLIB_SUCCEEDED(err) && !present) {
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
    }
    if (DISKLIB_FAILED(err)) {
      free(lh);
      reason = "Failed to load header.";
    } else {
      se->legacy = lh;
    }
  }
  uint64 size = 0;
  if (DISKLIB_SUCCEEDED(err)) {
    aerr = AIOMgr_GetSize(aio, &size);
    if (AIOMGR_FAILED(aerr)) {
      err = DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
      reason = "Failed to determine file size.";
    }
  }
  // Rounds down, so a partial last sector does not count: with 512-byte sectors a file of 1300
  // bytes gives 2. After an error size is still 0.
  se->allocEnd = size / DISKLIB_SECTOR_SIZE;
  se->start = start;
  // An info-only open ends before the check, the unclean mark and the directory read. It therefore
  // also succeeds on an extent that needs repair.
  if (DISKLIB_SUCCEEDED(err) && (flags & DISKLIB_OPEN_INFO_ONLY)) {
    se->descSectors = sectors;
    *out = &se->hdr;
    return DISKLIBERR_SUCCESS;
  }
  Bool readOnly = (flags & DISKLIB_OPEN_READONLY) != 0;
  if (DISKLIB_SUCCEEDED(err)) {
    // The check is left out only for a read-only open of a hosted file that was closed cleanly,
    // and only when the settings do not force it. A legacy extent is checked on each open that
    // gets this far.
    Bool skip = readOnly && !settings->sparseOpenForceCheck && Sparse_IsHosted(se) &&
                se->header->uncleanShutdown == 0;
    Bool needsRepair = FALSE;
    if (!skip) {
      DiskLibCheckInfo info = {};
      void *result = NULL;
      err = SparseCheckForm(se, &info, &result);
      if (DISKLIB_FAILED(err)) {
        reason = "Failed trying to check disk for errors.";
      } else {
        // Only the fact that a result exists is kept. A caller that wants to repair has to run
        // SparseCheck for a result of its own.
        needsRepair = result != NULL;
        SparseFreeForm(se, result);
      }
    }
    if (DISKLIB_SUCCEEDED(err) && !Sparse_IsHosted(se) && !readOnly) {
      LegacySparseHeader *lh = se->legacy;
      Bool changed = FALSE;
      // A legacy header records its state in a flag and a pair of generations. Damage sets the
      // flag and makes the pair differ, so generation 7 gets savedGeneration 8; a good check
      // clears the flag and makes both 7. This is written before the refusal below, so the file
      // keeps the finding.
      if (needsRepair) {
        lh->flags |= LEGACYFLAG_INCONSISTENT;
        lh->savedGeneration = lh->generation + 1;
        changed = TRUE;
      } else if ((lh->flags & LEGACYFLAG_INCONSISTENT) || lh->savedGeneration != lh->generation) {
        lh->flags &= ~LEGACYFLAG_INCONSISTENT;
        lh->savedGeneration = lh->generation;
        changed = TRUE;
      }
      // The header is written only when something changed, and a failed write gives a warning
      // without stopping the open.
      if (changed && DISKLIB_FAILED(SparseUtil_WriteHeader(se))) {
        Warning(SPARSE_LOG "Failed to write header to update consistency info\n");
      }
    }
    if (DISKLIB_SUCCEEDED(err) && needsRepair) {
      err = DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
      reason = "Disk needs repair.";
    }
  }
  // Only the disk's own check holds the header against the descriptor: a header
  // for fewer sectors does not stop the open (only what lies past it fails, and
  // whole-disk copies refuse such a disk).
  se->descSectors = sectors;
  // Comes after the check, so an extent refused for repair is not marked here, and before the
  // grain metadata, so the mark is written ahead of any table. A failed write only warns.
  if (DISKLIB_SUCCEEDED(err) && Sparse_IsHosted(se) && !readOnly) {
    se->header->uncleanShutdown = 1;
    DiskLibError herr = SparseUtil_WriteHeader(se);
    if (DISKLIB_FAILED(herr)) {
      Warning(SPARSE_LOG "Failed to mark disk as unclean : %s (%d).\n", DiskLib_Err2String(herr),
              (int)herr);
    }
  }
  if (DISKLIB_SUCCEEDED(err)) {
    const char *mdReason = "";
    err = InitGrainMetadata(se, &mdReason);
    if (DISKLIB_FAILED(err)) {
      Log(SPARSE_LOG "\"%s\" : Grain MD init failed : %s\n", se->path, mdReason);
      reason = "Failed to init meta data cache.";
    }
  }
  if (DISKLIB_FAILED(err)) {
    OpenFail("open", se->path, err, reason);
    FreeRecord(se);
    return err;
  }
  *out = &se->hdr;
  return DISKLIBERR_SUCCESS;
}

// The record is freed whatever happens, so the extent must not be used again even when an error
// comes back. A flush error takes precedence over a header error.
DiskLibError SparseExtentClose(DiskExtent *extent) {
  SparseExtent *se = AsSparse(extent);
  DiskLibError result = DISKLIBERR_SUCCESS;
  Bool infoOnly = (se->openFlags & DISKLIB_OPEN_INFO_ONLY) != 0;
  if ((se->openFlags & DISKLIB_OPEN_READONLY) == 0 && se->aio != NULL) {
    // The tables go first: the header calls the file clean only once the file
    // holds every table.
    if (!infoOnly) {
      result = Sparse_FlushAll(se, TRUE);
    }
    if (Sparse_IsHosted(se) && !infoOnly) {
      // After a failed flush the value stays 1, which makes the next open run the check, even a
      // read-only one.
      se->header->uncleanShutdown = DISKLIB_SUCCEEDED(result) ? 0 : 1;
    }
    DiskLibError err = SparseUtil_WriteHeader(se);
    if (DISKLIB_FAILED(err)) {
      Warning(SPARSE_LOG "Failed to write out header: %s (%d).\n", DiskLib_Err2String(err),
              (int)err);
      if (DISKLIB_SUCCEEDED(result)) {
        result = err;
      }
    }
    if (!infoOnly) {
      AIOMgr_Poll(se->aio, NULL, NULL);
    }
  }
  FreeRecord(se);
  return result;
}

// Puts quotes around the name because SparseExtentOpen looks for them when it parses the spec. The
// returned string belongs to the caller.
char *SparseGetFileSpec(DiskExtent *extent) {
  SparseExtent *se = AsSparse(extent);
  char *name = Extent_NameForDir(se->path, se->dir);
  char *spec = Str_AllocFormat(NULL, "\"%s\"", name);
  free(name);
  return spec;
}

DiskLibError SparseGetInfo(DiskExtent *extent, ExtentInfo **out) {
  SparseExtent *se = AsSparse(extent);
  uint64 size = 0;
  if (se->aio == NULL) {
    return DiskLib_MakeError(DISKLIBERR_NOIO, 0);
  }
  AIOMgrError aerr = AIOMgr_GetSize(se->aio, &size);
  if (AIOMGR_FAILED(aerr)) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  ExtentInfo *info = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *info));
  info->fileName = Util_SafeStrdup(se->path);
  info->sectors = Sparse_Capacity(se);
  info->hostBytes = size;
  info->type = EXTENT_TYPE_SPARSE;
  // The grain size comes from the loaded metadata, so an info-only extent reports 0.
  info->typeValue = se->gm != NULL ? se->gm->grainSize : 0;
  *out = info;
  return DISKLIBERR_SUCCESS;
}

// Only the file name is taken over, as a copy and in memory; the file on disk is not renamed.
DiskLibError SparseSetInfo(DiskExtent *extent, const ExtentInfo *info) {
  SparseExtent *se = AsSparse(extent);
  if (info->fileName != NULL) {
    free(se->path);
    se->path = Util_SafeStrdup(info->fileName);
  }
  return DISKLIBERR_SUCCESS;
}

// Work is the file's size less its metadata. A hosted file of 10000 sectors with overHead 128
// gives 9872. For a legacy file the metadata is everything up to the end of the directory plus
// gtSectors for each table that exists.
Bool SparseGetWorkSize(int, DiskExtent *extent, uint64 *sectors) {
  SparseExtent *se = AsSparse(extent);
  uint64 size = 0;
  *sectors = 0;
  if (se->aio == NULL || AIOMGR_FAILED(AIOMgr_GetSize(se->aio, &size))) {
    return TRUE; // nothing can be counted: no work
  }
  uint64 fileSectors = size / DISKLIB_SECTOR_SIZE;
  uint64 meta = 0;
  if (Sparse_IsHosted(se)) {
    meta = se->header->overHead;
  } else {
    SparseGeometry g;
    if (Sparse_Geometry(se, &g)) {
      std::vector<uint32> gd;
      if (se->gm != NULL) {
        gd = se->gm->gd;
      } else {
        gd.resize(g.numGDEs);
        // Without loaded metadata the directory is read here, if the file is large enough to hold
        // it. When that fails the list is emptied, and only the part up to the directory's end is
        // subtracted.
        if ((uint64)g.numGDEs * 4 > size ||
            DISKLIB_FAILED(SparseUtil_RWDirectory(se, FALSE, FALSE, gd.data()))) {
          gd.clear();
        }
      }
      meta = se->legacy->rootOffset + g.gdSectors;
      for (uint32 e : gd) {
        meta += e != 0 ? g.gtSectors : 0;
      }
    }
  }
  *sectors = fileSectors > meta ? fileSectors - meta : 0;
  return TRUE;
}

// The output is written only when the check found something to repair, so the caller must set it
// to NULL beforehand to tell the two successes apart.
DiskLibError SparseCheck(DiskExtent *extent, DiskLibCheckInfo *info, void **out) {
  SparseExtent *se = AsSparse(extent);
  DiskLibCheckInfo scratch = {};
  void *result = NULL;
  DiskLibError err = SparseCheckForm(se, info != NULL ? info : &scratch, &result);
  if (DISKLIB_SUCCEEDED(err) && result != NULL) {
    CheckWrapper *w = static_cast<CheckWrapper *>(Util_SafeCalloc(1, sizeof *w));
    w->legacy = !Sparse_IsHosted(se);
    w->result = result;
    *out = w;
  }
  return err;
}

// A NULL result means that there is nothing to repair and counts as success. The result is not
// freed here; that remains for SparseFreeCheckResult.
DiskLibError SparseRepair(DiskExtent *extent, void *result) {
  SparseExtent *se = AsSparse(extent);
  CheckWrapper *w = static_cast<CheckWrapper *>(result);
  if (w == NULL) {
    return DISKLIBERR_SUCCESS;
  }
  // Equal values mean a mismatch: a legacy result with a hosted extent, or a hosted result with a
  // legacy one. Each repair routine expects its own kind of result.
  if (w->legacy == Sparse_IsHosted(se)) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  return w->legacy ? SparseCheck_LegacyRepair(se, w->result)
                   : SparseCheck_HostedRepair(se, w->result);
}

void SparseFreeCheckResult(void *result) {
  CheckWrapper *w = static_cast<CheckWrapper *>(result);
  if (w == NULL) {
    return;
  }
  if (w->legacy) {
    SparseCheck_LegacyFree(w->result);
  } else {
    SparseCheck_HostedFree(w->result);
  }
  free(w);
}

DiskLibError SparseGetLegacyInfo(DiskExtent *extent, LegacyExtentInfo **out) {
  SparseExtent *se = AsSparse(extent);
  if (Sparse_IsHosted(se)) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  const LegacySparseHeader *h = se->legacy;
  LegacyExtentInfo *li = static_cast<LegacyExtentInfo *>(Util_SafeCalloc(1, sizeof *li));
  Bool root = (h->flags & LEGACYFLAG_ROOT) != 0;
  // The cast makes the product 64 bits wide. 1024 cylinders, 16 heads and 63 sectors give 1032192.
  // For an extent without the root flag the value is computed but not used.
  uint64 rootCapacity = (uint64)h->u.root.cylinders * h->u.root.heads * h->u.root.sectors;
  if (h->flags & LEGACYFLAG_BIG) {
    li->numExtents = h->numDisks;
    li->memberIndex = h->diskNum;
    // A header may carry 0 as the member size, in which case the default applies.
    li->memberSize = h->singleCOWDiskSize != 0 ? h->singleCOWDiskSize : LEGACY_DEFAULT_MEMBER_SIZE;
    if (root) {
      li->cylinders = h->totalCylinders;
      li->heads = h->totalHeads;
      li->sectors = h->totalSectors;
      li->capacity = h->totalCapacity;
    } else {
      // Without the root flag there is no geometry to report, and the capacity is the larger of
      // the two sizes in the header.
      li->capacity = h->totalCapacity > h->numSectors ? h->totalCapacity : h->numSectors;
    }
  } else {
    li->numExtents = 1;
    li->memberIndex = 0;
    li->capacity = root ? rootCapacity : h->numSectors;
    li->memberSize = li->capacity;
    if (root) {
      li->cylinders = h->u.root.cylinders;
      li->heads = h->u.root.heads;
      li->sectors = h->u.root.sectors;
    }
  }
  if (!root) {
    li->hasParent = 1;
    // The parent's name is copied with a length limit, because a name that fills the whole field
    // has no terminating zero.
    li->parentCID = h->u.child.parentGeneration;
    li->parentFileName =
        Util_SafeStrndup(h->u.child.parentFileName,
                         strnlen(h->u.child.parentFileName, sizeof h->u.child.parentFileName));
  }
  li->cid = h->generation;
  li->toolsVersion = h->toolsVersion;
  li->virtualHWVersion = h->virtualHWVersion;
  // The same limit guards the drive type. Whatever is not "scsi", in either case of letters, reads
  // as IDE.
  std::string drive(h->driveType, strnlen(h->driveType, sizeof h->driveType));
  li->adapterType = strcasecmp(drive.c_str(), "scsi") == 0 ? DISKLIB_ADAPTER_BUSLOGIC
                                                           : DISKLIB_ADAPTER_IDE;
  *out = li;
  return DISKLIBERR_SUCCESS;
}

DiskLibError SparseSetLegacyInfo(DiskExtent *extent, const LegacyExtentInfo *li) {
  SparseExtent *se = AsSparse(extent);
  if (Sparse_IsHosted(se)) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  LegacySparseHeader *h = se->legacy;
  // Equal generations move together, because the next writable open compares them: 7 and 7 become
  // 9 and 9 for cid 9. If they differ, savedGeneration keeps its value. The test must come before
  // generation is overwritten.
  if (h->generation == h->savedGeneration) {
    h->savedGeneration = li->cid;
  }
  h->generation = li->cid;
  if ((h->flags & LEGACYFLAG_ROOT) == 0) {
    h->u.child.parentGeneration = li->parentCID;
    // Clearing the field first removes the tail of a longer old name, and leaves an empty name
    // when there is no parent file.
    memset(h->u.child.parentFileName, 0, sizeof h->u.child.parentFileName);
    if (li->parentFileName != NULL) {
      Str_Format(h->u.child.parentFileName, sizeof h->u.child.parentFileName, "%s",
                 li->parentFileName);
    }
  } else if (h->flags & LEGACYFLAG_BIG) {
    h->totalCylinders = li->cylinders;
    h->totalHeads = li->heads;
    h->totalSectors = li->sectors;
  } else {
    h->u.root.cylinders = li->cylinders;
    h->u.root.heads = li->heads;
    h->u.root.sectors = li->sectors;
  }
  // The copies below bring no terminating zero, so the field has to be zeroed first.
  memset(h->driveType, 0, sizeof h->driveType);
  switch (li->adapterType) {
  case DISKLIB_ADAPTER_IDE:
    memcpy(h->driveType, "ide", 3);
    break;
  // The header knows only "scsi" for this adapter, so SparseGetLegacyInfo later reports it as
  // BusLogic. That loss is why a warning is logged.
  case DISKLIB_ADAPTER_LSILOGIC:
    Warning(SPARSE_LOG "Using an lsilogic adapter with a legacy disk.\n");
    memcpy(h->driveType, "scsi", 4);
    break;
  default:
    memcpy(h->driveType, "scsi", 4);
    break;
  }
  h->toolsVersion = li->toolsVersion;
  h->virtualHWVersion = li->virtualHWVersion;
  return SparseUtil_WriteHeader(se);
}

} // namespace

// Moves the open file, headers and grain metadata of src into dst, so holders of dst carry on with
// the other file. dst keeps its own path, directory, key and allocation list. src is freed and
// must not be used afterwards.
void Sparse_TakeOver(SparseExtent *dst, SparseExtent *src) {
  VERIFY(dst->start == src->start);
  if (dst->aio != NULL) {
    AIOMgr_Close(dst->aio);
  }
  FreeGrainMetadata(dst);
  free(dst->header);
  free(dst->legacy);
  dst->aio = src->aio;
  dst->allocEnd = src->allocEnd;
  dst->openFlags = src->openFlags;
  dst->gm = src->gm;
  dst->header = src->header;
  dst->legacy = src->legacy;
  // An earlier metadata error belonged to the tables just dropped, so it must not stick to the new
  // ones.
  dst->metaError = DISKLIBERR_SUCCESS;
  // src gives up its pointers before it is freed; otherwise FreeRecord would close the file and
  // free the tables that dst now uses.
  src->aio = NULL;
  src->gm = NULL;
  src->header = NULL;
  src->legacy = NULL;
  FreeRecord(src);
}

// Changes that are only in memory are lost, so a caller that needs them must flush first. se->gm
// is NULL afterwards.
void Sparse_DropMetadata(SparseExtent *se) {
  FreeGrainMetadata(se);
}

// Starts from the defaults, so a slot that is not assigned here keeps its default. Assigning by
// name also makes the table independent of the order of the fields in ExtentOps.
const ExtentOps sparseExtentOps = [] {
  ExtentOps ops = ExtentOps_Defaults();
  ops.name = "sparse";
  ops.open = SparseExtentOpen;
  ops.close = SparseExtentClose;
  ops.rwv = Sparse_RWv;
  ops.doIO = Sparse_DoIO;
  ops.validateCreateParam = Sparse_ValidateCreateParam;
  ops.getSpaceNeeded = Sparse_GetSpaceNeeded;
  ops.create = Sparse_Create;
  ops.makeDescriptorLine = Sparse_MakeDescriptorLine;
  ops.getFileSpec = SparseGetFileSpec;
  ops.getDescriptorOffset = Sparse_GetDescriptorOffset;
  ops.getInfo = SparseGetInfo;
  ops.setInfo = SparseSetInfo;
  ops.getFragmentation = Sparse_GetFragmentation;
  ops.defragment = Sparse_Defragment;
  ops.shrink = Sparse_Shrink;
  ops.getWorkSize = SparseGetWorkSize;
  ops.check = SparseCheck;
  ops.repair = SparseRepair;
  ops.freeCheckResult = SparseFreeCheckResult;
  ops.getLegacyInfo = SparseGetLegacyInfo;
  ops.setLegacyInfo = SparseSetLegacyInfo;
  ops.poll = Sparse_Poll;
  ops.setIOMode = Sparse_SetIOMode;
  ops.flushMetadata = Sparse_FlushMetadata;
  ops.markAllocated = Sparse_MarkAllocated;
  return ops;
}();
