// Check and repair of legacy sparse ("COWD") extents. Without a redundant copy
// the check compares the header's numbers with each other and builds a back
// map of every block the directory and the tables point at, in file order:
// blocks in impossible places can be cleared, blocks that overlap each other
// cannot be told apart (the extent is unrepairable), and gaps are holes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparseInt.h"
#include "lib/user/log.h"

namespace {

const uint32 TABLE_RECORD = 0xFFFFFFFFu; // gtIndex of a record for a grain table
// A table is 512 entries of 4 bytes, 2048 bytes in all, which makes 4 sectors of 512.
const uint32 GT_SECTORS = 4;

// One block that a directory or table entry points at. gdIndex and gtIndex name the entry that
// holds the pointer, so the repair can go back and clear it; for a grain table gtIndex is
// TABLE_RECORD and gdIndex alone names it.
struct BackMapRecord {
  uint32 sector;
  uint32 gdIndex;
  uint32 gtIndex;
  // Set once the block has been counted in an overlap, so that it adds to the ambiguous count a
  // single time.
  uint8 overlap;
  // Set by the repair when the entry has been zeroed, so that the rest of its loop passes over it.
  uint8 cleared;
  uint8 invalid;
};

} // namespace

// What the check hands to the repair: the directory as read, the two back maps and the counts that
// decide whether a repair may run. The repair does not free it; SparseCheck_LegacyFree does.
struct LegacyCheckResult {
  // The repair zeroes bad entries here and writes the whole directory back. The overlap pass of
  // the check zeroes entries too, but it then also raises ambiguous, which makes the repair
  // refuse, so those zeros do not reach the file.
  std::vector<uint32> gd;
  uint32 gdSectors;
  uint32 gtSectors;
  // File size when the check ran; the repair computes the truncated size from it, so the file must
  // not change length in between.
  uint32 fileSectors;
  std::vector<BackMapRecord> valid;
  std::vector<BackMapRecord> invalid;
  uint8 corruptHeader;
  // Bad directory entries, bad table entries, and one more when there is an end gap.
  uint32 unambiguous;
  // Number of distinct blocks that take part in an overlap, not the number of overlapping pairs.
  uint32 ambiguous;
  // Sectors between the end of the last grain and the end of the file; stays 0 when the last block
  // is a table.
  uint32 endGap;
  uint32 holes;
};

namespace {

// Grows the map by 32768 records at a time, so the spare room stays bounded instead of doubling
// with a large map.
void Append(std::vector<BackMapRecord> *map, const BackMapRecord &r) {
  if (map->size() == map->capacity()) {
    map->reserve(map->size() + 32768);
  }
  map->push_back(r);
}

// Puts the records in file order, which the neighbour and overlap passes depend on. The sort is
// stable: blocks with the same start keep the order in which the directory walk added them.
void SortMap(std::vector<BackMapRecord> *map) {
  std::stable_sort(map->begin(), map->end(), [](const BackMapRecord &a, const BackMapRecord &b) {
    return a.sector < b.sector;
  });
}

// The header's text fields are fixed arrays that may be full without a terminator, so the length
// is bounded by n before the comparison, which ignores case.
Bool IsNothing(const char *text, size_t n) {
  std::string t(text, strnlen(text, n));
  return strcasecmp(t.c_str(), "nothing") == 0;
}

// The number of errors in the header's numbers.
uint32 CheckHeader(const LegacySparseHeader *h, uint64 fileSectors) {
  // Only findings that raise this count make the header corrupt; the others are logged and the
  // check goes on.
  uint32 errors = 0;
  if (h->version < 1 || h->version > 3) {
    Log(LEGCHK_LOG "Invalid header version %d\n", (int)h->version);
    errors++;
  }
  // The five known flag bits add up to 31, so a larger value has an unknown bit set. That is only
  // logged.
  if (h->flags > 31) {
    Log(LEGCHK_LOG "Invalid flags %d found during virtual disk header analysis.\n", (int)h->flags);
  }
  if (h->grainSize > 128 || h->grainSize == 0) {
    Log(LEGCHK_LOG "Cannot handle grainSize: %d\n", (int)h->grainSize);
    errors++;
  }
  // The union holds a geometry only in a root extent; otherwise the same bytes hold the parent's
  // name and generation, so these comparisons would be meaningless.
  if (h->flags & LEGACYFLAG_ROOT) {
    if (h->u.root.heads > 255) {
      Log(LEGCHK_LOG "Number of heads too large: %d\n", (int)h->u.root.heads);
    }
    if (h->u.root.sectors > 63) {
      Log(LEGCHK_LOG "Number of sectors too large: %d\n", (int)h->u.root.sectors);
    }
    // Widened before multiplying, so a product just past 32 bits shows up as a mismatch instead of
    // wrapping. For example, 1024 cylinders, 255 heads and 63 sectors give 16450560.
    uint64 product = (uint64)h->u.root.cylinders * h->u.root.heads * h->u.root.sectors;
    if (h->numSectors != product) {
      Log(LEGCHK_LOG "Capacity/Geometry mismatch %d vs. %d (%d/%d/%d)\n", (int)h->numSectors,
          (int)product, (int)h->u.root.cylinders, (int)h->u.root.heads, (int)h->u.root.sectors);
      errors++;
    }
    // One table maps 512 grains. With a grain size of 128 that is 65536 sectors, so 16450560
    // sectors need 252 root entries (251 full tables and a remainder). The test for 0 keeps the
    // division from having a zero divisor.
    if (h->grainSize != 0 &&
        h->numRootEntries !=
            Sparse_CeilDiv(h->numSectors, (uint64)LEGACY_GTES_PER_GT * h->grainSize)) {
      Log(LEGCHK_LOG "Invalid number of root entries: %d\n", (int)h->numRootEntries);
      errors++;
    }
  }
  if ((uint64)h->numRootEntries * 4 > fileSectors * DISKLIB_SECTOR_SIZE) {
    // A directory larger than the file cannot be read.
    Log(LEGCHK_LOG "Invalid number of root entries: %d\n", (int)h->numRootEntries);
    errors++;
  }
  if (h->rootOffset < LEGACY_HEADER_SECTORS) {
    // A directory inside the header is overwritten by every header write: its
    // entries (and any repair of them) cannot last.
    Log(LEGCHK_LOG "Invalid offset to the grain directory: %d\n", (int)h->rootOffset);
    errors++;
  } else if (h->rootOffset != LEGACY_HEADER_SECTORS) {
    Log(LEGCHK_LOG "Non-default offset to the grain directory: %d -ok\n", (int)h->rootOffset);
  }
  // A stale value is tolerated because the repair sets freeSector from the file size anyway.
  if (h->freeSector != fileSectors) {
    Log(LEGCHK_LOG "Invalid offset of next sector to allocate: %d (should be %d) -ok\n",
        (int)h->freeSector, (int)fileSectors);
  }
  if (h->freeSector == 0 &&
      !(IsNothing(h->name, sizeof h->name) && IsNothing(h->description, sizeof h->description))) {
    Log(LEGCHK_LOG "Invalid freeSector, non-default node file name and\nnode description in "
                   "header -ok\n");
  }
  return errors;
}

// First sector behind the block. The sum is made in 64 bits, since a start near the top of the
// 32-bit range would wrap.
uint64 EndOf(const BackMapRecord &r, uint32 grainSize) {
  return (uint64)r.sector + (r.gtIndex == TABLE_RECORD ? GT_SECTORS : grainSize);
}

} // namespace

// Reads the directory and each table it points at, sorts the pointers into valid and invalid ones,
// then walks the valid ones in file order for gaps and overlaps. Damage is reported through info
// with a success code; an error means that the check itself could not be done. *out stays NULL on
// an error or when nothing is wrong; otherwise the caller owns the result and frees it with
// SparseCheck_LegacyFree.
DiskLibError SparseCheck_Legacy(SparseExtent *se, DiskLibCheckInfo *info, void **out) {
  *out = NULL;
  const LegacySparseHeader *h = se->legacy;
  uint64 size = 0;
  AIOMgrError aerr = AIOMgr_GetSize(se->aio, &size);
  if (AIOMGR_FAILED(aerr)) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  uint64 fileSectors = size / DISKLIB_SECTOR_SIZE;
  // Entries are 32-bit sector numbers, so 2^32 sectors (2 TiB) is out of their reach. The limit
  // also lets the sector count be narrowed to uint32 below.
  if (fileSectors >= (1ull << 32)) {
    Log(LEGCHK_LOG "File of %lld sectors is too large for a legacy sparse extent\n",
        (long long)fileSectors);
    return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
  }
  LegacyCheckResult *r = new LegacyCheckResult();
  r->fileSectors = (uint32)fileSectors;
  r->gtSectors = GT_SECTORS;
  // Rounded up to whole sectors: 252 entries take 1008 bytes, so 2 sectors.
  r->gdSectors = (uint32)Sparse_CeilDiv((uint64)h->numRootEntries * 4, DISKLIB_SECTOR_SIZE);
  // The directory's place and size come from the header, so nothing more is read once the header
  // is doubtful. The result is still returned, marked so that the repair refuses.
  if (CheckHeader(h, fileSectors) > 0) {
    Log(LEGCHK_LOG "Corrupt legacy header\n");
    SparseUtil_DumpLegacyHeader(se->path, h);
    info->needsRepair = info->unrepairable = info->damaged = TRUE;
    r->corruptHeader = 1;
    *out = r;
    return DISKLIBERR_SUCCESS;
  }
  uint32 g = h->grainSize;
  r->gd.assign(h->numRootEntries, 0);
  DiskLibError err = SparseUtil_Transfer(se->aio, (uint64)h->numRootEntries * 4, FALSE,
                                         r->gd.data(), (uint64)h->rootOffset * DISKLIB_SECTOR_SIZE);
  if (DISKLIB_FAILED(err)) {
    Warning("Unable to read the grain directory.\n");
    delete r;
    return err;
  }
  uint32 badTables = 0;
  uint32 badGDEs = 0;
  std::vector<uint32> table(LEGACY_GTES_PER_GT);
  for (uint32 i = 0; i < h->numRootEntries; i++) {
    uint32 gde = r->gd[i];
    // Zero means that no table was allocated for this range.
    if (gde == 0) {
      continue;
    }
    BackMapRecord t = {gde, i, TABLE_RECORD, 0, 0, 0};
    // A table has to start behind the directory and end within the file. With rootOffset 4 and a
    // directory of 2 sectors, the lowest valid start is 6.
    if (gde < h->rootOffset + r->gdSectors || (uint64)gde + GT_SECTORS > fileSectors) {
      Log(gde < h->rootOffset + r->gdSectors
              ? LEGCHK_LOG " The root offset [%u] points to an invalid block of sectors\n"
              : LEGCHK_LOG " The root offset [%u] points to a block of sectors beyond EOF\n",
          gde);
      Log(LEGCHK_LOG "The GDE [%u] is invalid (%u)\n", i, gde);
      r->unambiguous++;
      badGDEs++;
      t.invalid = 1;
      Append(&r->invalid, t);
      // The table behind a bad entry is not read, so none of its grains get records; clearing the
      // directory entry drops the whole table.
      continue;
    }
    Append(&r->valid, t);
    err = SparseUtil_Transfer(se->aio, LEGACY_GTES_PER_GT * 4, FALSE, table.data(),
                              (uint64)gde * DISKLIB_SECTOR_SIZE);
    if (DISKLIB_FAILED(err)) {
      Warning("Unable to read a GT.\n");
      delete r;
      return err;
    }
    uint32 inTable = 0;
    for (uint32 j = 0; j < LEGACY_GTES_PER_GT; j++) {
      uint32 gte = table[j];
      if (gte == 0) {
        continue;
      }
      BackMapRecord gr = {gte, i, j, 0, 0, 0};
      // A grain has to start behind its own table and fit in the file. With the table at 6 the
      // lowest start is 10; in a file of 1000 sectors with grains of 128, 872 is the last that
      // fits.
      if (gte < (uint64)gde + GT_SECTORS || (uint64)gte + g > fileSectors) {
        Log(gte < (uint64)gde + GT_SECTORS
                ? LEGCHK_LOG " The leaf offset [%u] points to an invalid block of sectors\n"
                : LEGCHK_LOG " The leaf offset [%u] points to a block of sectors beyond EOF\n",
            gte);
        Log(LEGCHK_LOG "The GTE [%u] in GT [%u] is invalid (%u)\n", j, i, gte);
        r->unambiguous++;
        inTable++;
        gr.invalid = 1;
        Append(&r->invalid, gr);
      } else {
        Append(&r->valid, gr);
      }
    }
    if (inTable > 0) {
      Log(LEGCHK_LOG "Found %d unambiguous errors in GT [%u]\n", (int)inTable, i);
      badTables++;
    }
  }
  if (badTables > 0) {
    Log(LEGCHK_LOG "Found unambiguous errors in %d leafBlocks\n", (int)badTables);
  }
  if (badGDEs > 0) {
    Log(LEGCHK_LOG "Found %d unambiguous errors in grain directory\n", (int)badGDEs);
  }
  SortMap(&r->valid);
  SortMap(&r->invalid);

  std::vector<BackMapRecord> &v = r->valid;
  // Compares each block with its next neighbour in file order. A table at 6 followed by a grain at
  // 10 touches it and gives no report.
  for (size_t k = 0; k + 1 < v.size(); k++) {
    const BackMapRecord &a = v[k];
    const BackMapRecord &b = v[k + 1];
    if (a.sector == 0 || b.sector == 0) {
      continue;
    }
    if (a.gtIndex == TABLE_RECORD) {
      if (b.sector != a.sector + GT_SECTORS) {
        r->holes++;
        Log(LEGCHK_LOG "There is a hole of %d sectors after GT [%u]\n",
            (int)((int64)b.sector - (int64)(a.sector + GT_SECTORS)), a.gdIndex);
      }
    } else if (b.sector != a.sector + g) {
      // Two grains with one start are not a hole; they are only logged here and counted in the
      // overlap pass below.
      if (b.sector == a.sector) {
        Log(LEGCHK_LOG "Block [%u][%u] and [%u][%u] point to same offset (%u)\n", a.gdIndex,
            a.gtIndex, b.gdIndex, b.gtIndex, a.sector);
      } else {
        r->holes++;
        Log(LEGCHK_LOG "There is a hole of %d sectors after grain [%u][%u]\n",
            (int)((int64)b.sector - (int64)(a.sector + g)), a.gdIndex, a.gtIndex);
      }
    }
  }
  // Valid grains end within the file, so the subtraction cannot wrap. In a file of 1000 sectors, a
  // last grain of 128 at 800 ends at 928 and leaves a gap of 72. It counts as an unambiguous error
  // because truncating the file removes it.
  if (!v.empty() && v.back().gtIndex != TABLE_RECORD && EndOf(v.back(), g) != fileSectors) {
    r->endGap = (uint32)(fileSectors - EndOf(v.back(), g));
    Log(LEGCHK_LOG "Repairable hole of %d sectors after the last block.\n", (int)r->endGap);
    r->unambiguous++;
  }
  if (r->holes > 0) {
    Log(LEGCHK_LOG "Found %d hole%s\n", (int)r->holes, r->holes >= 2 ? "s" : "");
  }
  for (size_t k = 0; k < v.size(); k++) {
    // Since the map is sorted, the first block that starts at or behind the end of v[k] ends the
    // search. With grains of 128, one at 100 reaches to 228 and so overlaps one at 150.
    for (size_t m = k + 1; m < v.size() && v[m].sector < EndOf(v[k], g); m++) {
      BackMapRecord &a = v[k];
      BackMapRecord &b = v[m];
      if (b.overlap) {
        continue;
      }
      Bool aTable = a.gtIndex == TABLE_RECORD;
      Bool bTable = b.gtIndex == TABLE_RECORD;
      if (!aTable && bTable) {
        Log(LEGCHK_LOG "The GTE [%u] of block [%u] and the GDE [%u] overlap (%u and %u)\n",
            a.gtIndex, a.gdIndex, b.gdIndex, a.sector, b.sector);
        r->gd[b.gdIndex] = 0;
      } else if (!aTable && !bTable) {
        Log(LEGCHK_LOG "The GTE [%u] of block [%u] and GTE [%u] of block [%u] overlap (%u and "
                       "%u)\n",
            a.gtIndex, a.gdIndex, b.gtIndex, b.gdIndex, a.sector, b.sector);
      } else if (aTable && !bTable) {
        Log(LEGCHK_LOG "The GDE [%u] and the GTE [%u] of block [%u] overlap (%u and %u)\n",
            a.gdIndex, b.gtIndex, b.gdIndex, a.sector, b.sector);
        r->gd[a.gdIndex] = 0;
      } else {
        Log(LEGCHK_LOG "The GDEs [%u] and [%u] overlap with the same GT (%u and %u)\n", a.gdIndex,
            b.gdIndex, a.sector, b.sector);
        r->gd[a.gdIndex] = 0;
        r->gd[b.gdIndex] = 0;
      }
      // b is new here, and a is new only if it was not marked before. Three blocks that all
      // overlap give 2 for the first pair and 1 for the next; the last pair is skipped, so the
      // total is 3.
      r->ambiguous += a.overlap ? 1 : 2;
      a.overlap = 1;
      b.overlap = 1;
    }
  }
  // Must come before the verdict below: with the setting on, holes alone let the extent pass, and
  // holes beside unambiguous errors no longer make it unrepairable.
  if (r->holes > 0 && DiskLib_GetSettings()->legacyCheckerTolerateHoles) {
    Warning(LEGCHK_LOG " Ignoring holes in extent. --Ok\n");
    r->holes = 0;
  }
  if (r->unambiguous == 0 && r->ambiguous == 0 && r->endGap == 0 && r->holes == 0) {
    delete r;
    return DISKLIBERR_SUCCESS;
  }
  info->needsRepair = TRUE;
  Bool dumped = FALSE;
  if (r->unambiguous > 0 && r->holes > 0) {
    Log(LEGCHK_LOG "Unrepairable disk due to unambiguous errors with holes\n");
    SparseUtil_DumpExtent(se);
    dumped = TRUE;
    info->unrepairable = TRUE;
  }
  if (r->ambiguous > 0) {
    Log(LEGCHK_LOG "Unrepairable disk due to ambiguous errors\n");
    if (!dumped) {
      SparseUtil_DumpExtent(se);
    }
    info->unrepairable = TRUE;
  }
  // Added to the caller's figure, not assigned. Each unambiguous error counts as one grain, the
  // end gap included: two bad entries and a gap of 72 with grains of 128 give 3 * 128 + 72 = 456.
  info->affectedSectors += (uint64)g * r->unambiguous + r->endGap;
  *out = r;
  return DISKLIBERR_SUCCESS;
}

// Works from the check's result without checking again: clears bad table entries, then bad
// directory entries, then cuts the end gap. Pointers are cleared before the truncation. A NULL
// result means the check found nothing to do.
DiskLibError SparseCheck_LegacyRepair(SparseExtent *se, void *result) {
  LegacyCheckResult *r = static_cast<LegacyCheckResult *>(result);
  if (r == NULL) {
    return DISKLIBERR_SUCCESS;
  }
  // Refuses before anything is written: with overlapping blocks nothing tells which entry is the
  // right owner.
  if (r->corruptHeader || r->ambiguous > 0) {
    Log(LEGCHK_LOG "The extent cannot be repaired\n");
    return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  // Holes stay where they are; bad entries and the end gap are still dealt with below.
  if (r->holes > 0) {
    Log(LEGCHK_LOG "Unable to fix internal holes.  Please run defragment.\n");
  }
  std::vector<uint32> table(LEGACY_GTES_PER_GT);
  uint32 clearedGDEs = 0;
  std::vector<BackMapRecord> &inv = r->invalid;
  for (size_t k = 0; k < inv.size(); k++) {
    BackMapRecord &rec = inv[k];
    if (rec.cleared) {
      continue;
    }
    if (rec.gtIndex == TABLE_RECORD) {
      // Changed in memory only; the directory is written once, after the loop, however many
      // entries were cleared.
      r->gd[rec.gdIndex] = 0;
      rec.cleared = 1;
      clearedGDEs++;
      Log(LEGCHK_LOG "Clearing GDE [%u]\n", rec.gdIndex);
      continue;
    }
    // This directory entry is a valid one, because records for table entries are made only from
    // tables whose own directory entry passed the check.
    uint64 at = (uint64)r->gd[rec.gdIndex] * DISKLIB_SECTOR_SIZE;
    DiskLibError err = SparseUtil_Transfer(se->aio, LEGACY_GTES_PER_GT * 4, FALSE, table.data(),
                                           at);
    if (DISKLIB_FAILED(err)) {
      Warning(LEGCHK_LOG "Unable to read a GT.\n");
      return err;
    }
    // Clears the remaining bad entries of the same table in one go, so the table is read and
    // written once. If entries 3 and 90 of a table are bad, the record met first clears both and
    // the other is skipped when the outer loop reaches it.
    for (size_t m = k; m < inv.size(); m++) {
      BackMapRecord &other = inv[m];
      if (!other.cleared && other.gtIndex != TABLE_RECORD && other.gdIndex == rec.gdIndex) {
        table[other.gtIndex] = 0;
        other.cleared = 1;
        Log(LEGCHK_LOG "Clearing GTE [%u] in GT [%u]\n", other.gtIndex, other.gdIndex);
      }
    }
    err = SparseUtil_Transfer(se->aio, LEGACY_GTES_PER_GT * 4, TRUE, table.data(), at);
    if (DISKLIB_FAILED(err)) {
      Warning(LEGCHK_LOG "Unable to write GT after repairing it.\n");
      return err;
    }
  }
  if (clearedGDEs > 0) {
    Log(LEGCHK_LOG "Repaired %d unambiguous errors in the grain directory.\n", (int)clearedGDEs);
    DiskLibError err = SparseUtil_Transfer(se->aio, (uint64)r->gd.size() * 4, TRUE, r->gd.data(),
                                           (uint64)se->legacy->rootOffset * DISKLIB_SECTOR_SIZE);
    if (DISKLIB_FAILED(err)) {
      Warning(LEGCHK_LOG "Unable to write grain directory after repairing it.\n");
      return err;
    }
    // The open extent keeps its own copy of the directory, which would otherwise still hold the
    // cleared pointers.
    if (se->gm != NULL) {
      se->gm->gd = r->gd;
    }
  }
  if (r->endGap > 0) {
    // With 1000 sectors and a gap of 72 the file is cut to 928 sectors, exactly where the last
    // valid grain ends.
    AIOMgrError aerr = AIOMgr_Truncate(se->aio,
                                       (uint64)(r->fileSectors - r->endGap) * DISKLIB_SECTOR_SIZE);
    if (AIOMGR_FAILED(aerr)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
    }
  }
  // The size is asked for again rather than computed, which also covers a repair that did not
  // truncate.
  uint64 size = 0;
  AIOMgrError aerr = AIOMgr_GetSize(se->aio, &size);
  if (AIOMGR_FAILED(aerr)) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  // The allocation end follows the file, so that the next header write keeps it.
  se->legacy->freeSector = (uint32)(size / DISKLIB_SECTOR_SIZE);
  // New grains and tables are appended at allocEnd, so it has to match the file's real end.
  se->allocEnd = size / DISKLIB_SECTOR_SIZE;
  return DISKLIBERR_SUCCESS;
}

// Accepts the NULL that the check leaves when it found nothing, as deleting NULL does nothing.
void SparseCheck_LegacyFree(void *result) {
  delete static_cast<LegacyCheckResult *>(result);
}
