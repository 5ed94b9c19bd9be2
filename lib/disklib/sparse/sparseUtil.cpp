// Small shared pieces of the sparse back end: reading and writing its headers,
// synchronous transfers of directories and tables, the walk over every grain
// table entry, changing one entry on disk, and the dumps the checkers log.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparse.h"
#include "lib/disklib/sparse/sparseInt.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

// Upper limit of neighbouring grain tables fetched by one read in SparseUtil_ForEachGTE; it also
// sizes that function's buffer.
#define FOREACH_BATCH 32u

// Rounds up without forming a + b - 1, which could overflow for large a. 535 / 128 is 4 with a
// remainder, so the result is 5. A zero divisor gives 0 instead of a trap.
uint64 Sparse_CeilDiv(uint64 a, uint64 b) {
  return b == 0 ? 0 : a / b + (a % b != 0 ? 1 : 0);
}

namespace {

// v & (v - 1) clears the lowest set bit, so the result is zero only when a single bit was set: 128
// & 127 is 0, but 96 & 95 is 64. Zero is excluded separately.
Bool IsPowerOfTwo(uint64 v) {
  return v != 0 && (v & (v - 1)) == 0;
}

} // namespace

// Derives the table layout from the header in memory, with no I/O. FALSE means the header's values
// cannot be used, and g must then not be read.
Bool Sparse_Geometry(const SparseExtent *se, SparseGeometry *g) {
  if (Sparse_IsHosted(se)) {
    const SparseExtentHeader *h = se->header;
    // The bounds keep later arithmetic in range: a capacity below 2^32 lets the directory entry
    // count fit 32 bits, and at most 2^24 entries limit one table to 64 MB.
    if (!IsPowerOfTwo(h->grainSize) || !IsPowerOfTwo(h->numGTEsPerGT) ||
        h->capacity >= (1ull << 32) || h->numGTEsPerGT > (1u << 24)) {
      return FALSE;
    }
    g->numGTEsPerGT = h->numGTEsPerGT;
    g->grainSize = h->grainSize;
    g->numGDEs = (uint32)Sparse_CeilDiv(h->capacity, (uint64)h->numGTEsPerGT * h->grainSize);
  } else {
    const LegacySparseHeader *h = se->legacy;
    if (h->grainSize == 0) {
      return FALSE;
    }
    g->numGTEsPerGT = LEGACY_GTES_PER_GT;
    g->grainSize = h->grainSize;
    g->numGDEs = h->numRootEntries;
  }
  // Entries are 4 bytes and both areas take whole sectors: with 512-byte sectors, 130 directory
  // entries are 520 bytes and take 2 sectors.
  g->gdSectors = Sparse_CeilDiv((uint64)g->numGDEs * 4, DISKLIB_SECTOR_SIZE);
  g->gtSectors = Sparse_CeilDiv((uint64)g->numGTEsPerGT * 4, DISKLIB_SECTOR_SIZE);
  return TRUE;
}

// Capacity in sectors. A hosted header states it directly; a legacy one needs its flags to tell
// which fields hold it.
uint64 Sparse_Capacity(const SparseExtent *se) {
  if (Sparse_IsHosted(se)) {
    return se->header->capacity;
  }
  const LegacySparseHeader *h = se->legacy;
  Bool root = (h->flags & LEGACYFLAG_ROOT) != 0;
  if (h->flags & LEGACYFLAG_BIG) {
    // In a BIG disk the header describes the whole disk, and this extent holds the part from
    // se->start on, up to one member's size. With a whole of 10,000,000, members of 4,000,000 and
    // a start of 8,000,000, the result is 2,000,000. A start at or past the end gives 0.
    uint64 whole = root ? h->totalCapacity
                        : (h->totalCapacity > h->numSectors ? h->totalCapacity : h->numSectors);
    uint64 cap = whole > se->start ? whole - se->start : 0;
    uint64 member = h->singleCOWDiskSize != 0 ? h->singleCOWDiskSize : LEGACY_DEFAULT_MEMBER_SIZE;
    return cap < member ? cap : member;
  }
  if (root) {
    // Widened before multiplying, so the product of the three 32-bit fields is not cut to 32 bits
    // at the first step. Sparse_FillLegacyHeader stores the length as cylinders with one head and
    // one sector, which this turns back into the length.
    return (uint64)h->u.root.cylinders * h->u.root.heads * h->u.root.sectors;
  }
  return h->numSectors;
}

// ----- Headers -----

DiskLibError SparseUtil_Transfer(AIOMgrHandle *aio, uint64 bytes, Bool write, void *buf,
                                 uint64 offset) {
  // A single buffer is wrapped as a one-element vector, so both forms share one path for queueing
  // and error conversion.
  struct iovec v = {buf, (size_t)bytes};
  return SparseUtil_TransferV(aio, bytes, write, &v, 1, offset);
}

DiskLibError SparseUtil_TransferV(AIOMgrHandle *aio, uint64 bytes, Bool write,
                                  const struct iovec *entries, int count, uint64 offset) {
  // No callback is passed, and the returned code is taken as the outcome of the transfer: callers
  // use the buffer as soon as this returns. A failure keeps the I/O manager's code inside the
  // library error.
  AIOMgrError aerr = AIOMgr_Queue(aio, entries, count, write, offset, bytes, NULL, NULL, NULL);
  if (AIOMGR_FAILED(aerr)) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  return DISKLIBERR_SUCCESS;
}

// Only the magic number is checked here; the other fields come back as the file has them. A wrong
// magic gives DISKLIBERR_INVAL, while a failed read returns its own error. In both cases h may
// already have been overwritten.
DiskLibError SparseUtil_ReadHeader(AIOMgrHandle *aio, uint64 sector, SparseExtentHeader *h) {
  DiskLibError err = SparseUtil_Transfer(aio, sizeof *h, FALSE, h, sector * DISKLIB_SECTOR_SIZE);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  if (h->magicNumber != SPARSE_MAGIC) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  return DISKLIBERR_SUCCESS;
}

// Not being a legacy file is a normal answer, not an error: the call succeeds with *present FALSE.
// Callers must therefore test both the error and *present before they use h.
DiskLibError SparseUtil_ReadLegacyHeader(AIOMgrHandle *aio, LegacySparseHeader *h, Bool *present) {
  *present = FALSE;
  uint64 size = 0;
  AIOMgrError aerr = AIOMgr_GetSize(aio, &size);
  if (AIOMGR_FAILED(aerr)) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  // A file shorter than the header cannot be legacy sparse. Checking first avoids a read past its
  // end, and h is left untouched.
  if (size < sizeof *h) {
    return DISKLIBERR_SUCCESS;
  }
  DiskLibError err = SparseUtil_Transfer(aio, sizeof *h, FALSE, h, 0);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  *present = h->magicNumber == LEGACY_SPARSE_MAGIC;
  return DISKLIBERR_SUCCESS;
}

DiskLibError SparseUtil_WriteHeader(SparseExtent *se) {
  if (Sparse_IsHosted(se)) {
    return SparseUtil_Transfer(se->aio, sizeof *se->header, TRUE, se->header, 0);
  }
  // The legacy header records where allocation ends, so the field is refreshed from the extent's
  // running value just before the write; otherwise the file would keep an old position.
  se->legacy->freeSector = (uint32)se->allocEnd;
  return SparseUtil_Transfer(se->aio, sizeof *se->legacy, TRUE, se->legacy, 0);
}

// Offset and size come back in bytes, capacity in sectors. Each output pointer may be NULL, and
// none is written when the header cannot be read or has the wrong magic.
Bool SparseUtil_GetEmbeddedDescriptorArea(AIOMgrHandle *aio, uint64 sector, uint64 *offset,
                                          uint64 *size, uint64 *capacity) {
  SparseExtentHeader h;
  if (DISKLIB_FAILED(SparseUtil_ReadHeader(aio, sector, &h))) {
    return FALSE;
  }
  // Sector counts from the file saturate rather than wrap, so that a damaged
  // header never describes an area inside the file by overflow.
  const uint64 maxSectors = UINT64_MAX / DISKLIB_SECTOR_SIZE;
  if (offset != NULL) {
    *offset = h.descriptorOffset > maxSectors ? UINT64_MAX
                                              : h.descriptorOffset * DISKLIB_SECTOR_SIZE;
  }
  if (size != NULL) {
    *size = h.descriptorSize > maxSectors ? UINT64_MAX : h.descriptorSize * DISKLIB_SECTOR_SIZE;
  }
  if (capacity != NULL) {
    *capacity = h.capacity;
  }
  return TRUE;
}

// A read error also answers FALSE, so callers cannot tell an unreadable file from one of another
// format. The two outputs are optional and set only on TRUE.
Bool SparseUtil_IsLegacySparse(AIOMgrHandle *aio, uint32 *diskNum, uint32 *numDisks) {
  LegacySparseHeader h;
  Bool present = FALSE;
  if (DISKLIB_FAILED(SparseUtil_ReadLegacyHeader(aio, &h, &present)) || !present) {
    return FALSE;
  }
  if (diskNum != NULL) {
    *diskNum = h.diskNum;
  }
  if (numDisks != NULL) {
    *numDisks = h.numDisks;
  }
  return TRUE;
}

// Lays the file out as header, descriptor, redundant directory with its tables, main directory
// with its tables, then padding up to a grain boundary. Both copies get their room whatever
// redundant says; that argument only sets a flag.
void Sparse_FillHostedHeader(SparseExtentHeader *h, uint64 capacity, uint64 grainSize,
                             uint64 descriptorSize, uint32 numGTEsPerGT, Bool redundant) {
  memset(h, 0, sizeof *h);
  h->magicNumber = SPARSE_MAGIC;
  h->version = 1;
  h->flags = SPARSEFLAG_VALID_NEWLINE_DETECTOR | (redundant ? SPARSEFLAG_USE_REDUNDANT : 0);
  h->capacity = capacity;
  h->grainSize = grainSize;
  h->descriptorOffset = descriptorSize != 0 ? 1 : 0;
  h->descriptorSize = descriptorSize;
  h->numGTEsPerGT = numGTEsPerGT;
  uint64 numGDEs = Sparse_CeilDiv(capacity, (uint64)numGTEsPerGT * grainSize);
  uint64 gdSectors = Sparse_CeilDiv(numGDEs * 4, DISKLIB_SECTOR_SIZE);
  uint64 gtSectors = Sparse_CeilDiv((uint64)numGTEsPerGT * 4, DISKLIB_SECTOR_SIZE);
  // For 4,194,304 sectors with grains of 128 and 512 entries per table, there are 64 tables of 4
  // sectors and a 1-sector directory, so one copy takes 1 + 64 * 4 = 257 sectors.
  uint64 area = gdSectors + numGDEs * gtSectors;
  h->rgdOffset = 1 + descriptorSize;
  h->gdOffset = h->rgdOffset + area;
  // Rounded up so that the first data grain starts on a grain boundary. Continuing the example
  // with a 20-sector descriptor: rgdOffset is 21, gdOffset 278, the sum 1 + 20 + 514 = 535, and
  // overHead becomes 5 * 128 = 640.
  h->overHead = Sparse_CeilDiv(1 + descriptorSize + 2 * area, grainSize) * grainSize;
  h->uncleanShutdown = 0;
  // A transfer that converts line ends would change these four characters, so a reader can tell
  // that the binary file was damaged on the way.
  h->singleEndLineChar = '\n';
  h->nonEndLineChar = ' ';
  h->doubleEndLineChar1 = '\r';
  h->doubleEndLineChar2 = '\n';
}

// Needs p->legacyMagic to be set, as it is read without a check. The header is cleared first, so
// fields not assigned below stay zero and copied strings keep a terminator behind them.
void Sparse_FillLegacyHeader(LegacySparseHeader *h, const DiskLibExtentCreateParam *p) {
  const DiskLibLegacyMagic *m = p->legacyMagic;
  memset(h, 0, sizeof *h);
  h->magicNumber = LEGACY_SPARSE_MAGIC;
  h->version = 3;
  h->flags = m->isRoot ? 0x1B : 0x1A;
  // A root is sized by the extent being created, a child by the total capacity handed in. The
  // choice also decides numRootEntries, so the directory covers that whole range.
  uint64 capacity = m->isRoot ? p->length : m->totalCapacity;
  h->numSectors = (uint32)capacity;
  h->grainSize = (uint32)p->grainSize;
  h->rootOffset = LEGACY_HEADER_SECTORS;
  h->numRootEntries = (uint32)Sparse_CeilDiv(capacity, LEGACY_GTES_PER_GT * p->grainSize);
  uint64 gdSectors = Sparse_CeilDiv((uint64)h->numRootEntries * 4, DISKLIB_SECTOR_SIZE);
  h->freeSector = (uint32)(LEGACY_HEADER_SECTORS + gdSectors + (uint64)h->numRootEntries * 4);
  if (m->isRoot) {
    // Sparse_Capacity multiplies these three for a root without the BIG flag, so a length with one
    // head and one sector gives the exact sector count back.
    h->u.root.cylinders = (uint32)p->length;
    h->u.root.heads = 1;
    h->u.root.sectors = 1;
    h->totalCylinders = m->totalCylinders;
    h->totalHeads = m->totalHeads;
    h->totalSectors = m->totalSectors;
    h->totalCapacity = m->totalCapacity;
  } else {
    h->u.child.parentGeneration = m->parentGeneration;
    // Copies the full field, so the source array must be at least as long; the last byte is then
    // forced to zero in case the name filled it.
    memcpy(h->u.child.parentFileName, m->parentFileName, sizeof h->u.child.parentFileName);
    h->u.child.parentFileName[sizeof h->u.child.parentFileName - 1] = '\0';
    h->totalCapacity = m->totalCapacity;
  }
  h->generation = m->generation;
  h->savedGeneration = m->generation;
  // The source may lack a terminator, hence the bounded length. A name too long for the header is
  // cut one byte short of the field, leaving the zero from the memset as its end.
  size_t n = strnlen(m->driveType, sizeof m->driveType);
  memcpy(h->driveType, m->driveType, n < sizeof h->driveType ? n : sizeof h->driveType - 1);
  h->diskNum = m->diskNum;
  h->numDisks = m->numDisks;
  h->sequenceNumber = 0;
  // Zero means not given. The fallback is the same one Sparse_Capacity applies when it finds a
  // zero in the header.
  h->singleCOWDiskSize = m->singleCOWDiskSize != 0 ? m->singleCOWDiskSize
                                                   : LEGACY_DEFAULT_MEMBER_SIZE;
  h->virtualHWVersion = m->virtualHWVersion != 0 ? m->virtualHWVersion : 2;
  h->toolsVersion = m->toolsVersion;
}

// ----- Directories and tables -----

DiskLibError SparseUtil_RWDirectory(SparseExtent *se, Bool write, Bool redundant, void *buf) {
  SparseGeometry g;
  if (!Sparse_Geometry(se, &g)) {
    return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  // A legacy extent has a single directory, so the redundant argument makes no difference there.
  uint64 sector = Sparse_IsHosted(se) ? (redundant ? se->header->rgdOffset : se->header->gdOffset)
                                      : se->legacy->rootOffset;
  return SparseUtil_Transfer(se->aio, (uint64)g.numGDEs * 4, write, buf,
                             sector * DISKLIB_SECTOR_SIZE);
}

DiskLibError SparseUtil_RWTables(SparseExtent *se, Bool write, uint64 sector, uint32 count,
                                 void *buf) {
  // The count applies to hosted extents; a legacy extent moves one table per call whatever count
  // says. For a hosted extent buf needs room for count * numGTEsPerGT entries.
  uint64 bytes = Sparse_IsHosted(se) ? (uint64)count * se->header->numGTEsPerGT * 4
                                     : (uint64)LEGACY_GTES_PER_GT * 4;
  return SparseUtil_Transfer(se->aio, bytes, write, buf, sector * DISKLIB_SECTOR_SIZE);
}

// Changes one entry by reading its whole table, patching it and writing it back, in the main copy
// and then in the redundant one if the header uses it. It works on the file alone and leaves
// tables cached in memory as they are. An index out of range is refused before any I/O.
DiskLibError SparseUtil_SetEntry(SparseExtent *se, uint32 gdIndex, uint32 gtIndex, uint32 value) {
  SparseGeometry g;
  if (!Sparse_Geometry(se, &g) || gdIndex >= g.numGDEs || gtIndex >= g.numGTEsPerGT) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  std::vector<uint32> table(g.numGTEsPerGT);
  const int sides = Sparse_IsHosted(se) && (se->header->flags & SPARSEFLAG_USE_REDUNDANT) ? 2 : 1;
  // The main copy comes first. If the redundant side then fails, the error is returned with the
  // main table already changed, so the two copies differ in this entry.
  for (int side = 0; side < sides; side++) {
    uint64 base = !Sparse_IsHosted(se) ? se->legacy->rootOffset
                  : side == 0          ? se->header->gdOffset
                                       : se->header->rgdOffset;
    // The place is computed, not looked up in the directory: it relies on tables lying in index
    // order right behind their directory. With a base of 278, a 1-sector directory and 4-sector
    // tables, table 3 is at 278 + 1 + 12 = 291.
    uint64 sector = base + g.gdSectors + (uint64)gdIndex * g.gtSectors;
    // Read again for each side, so that differences between the two copies in other entries are
    // kept rather than overwritten.
    DiskLibError err = SparseUtil_RWTables(se, FALSE, sector, 1, table.data());
    if (DISKLIB_FAILED(err)) {
      Warning(SPUTIL_LOG "[%s] Unable to read in %s.\n", se->path, side == 0 ? "GT" : "RGT");
      return err;
    }
    table[gtIndex] = value;
    err = SparseUtil_RWTables(se, TRUE, sector, 1, table.data());
    if (DISKLIB_FAILED(err)) {
      Warning(SPUTIL_LOG "[%s] Unable to write out %s.\n", se->path, side == 0 ? "GT" : "RGT");
      return err;
    }
  }
  return DISKLIBERR_SUCCESS;
}

// Calls cb once per entry in rising order, including the entries of tables that do not exist.
// Tables next to each other in the file are read together. With useCache they are loaded into the
// extent's table cache and stay there; otherwise they pass through a buffer that the next batch
// overwrites, so cb must not keep the table pointer. A failed read ends the walk after cb has
// already seen the earlier tables.
DiskLibError SparseUtil_ForEachGTE(SparseExtent *se, Bool useCache, SparseGTECallback cb,
                                   void *data) {
  SparseGeometry g;
  if (!Sparse_Geometry(se, &g)) {
    return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  std::vector<uint32> gdCopy;
  const uint32 *gd = NULL;
  // An open grain map already holds the directory in memory, so it is used even when the cache is
  // not; otherwise the main directory is read from the file.
  if (se->gm != NULL) {
    gd = se->gm->gd.data();
  } else {
    gdCopy.resize(g.numGDEs);
    DiskLibError err = SparseUtil_RWDirectory(se, FALSE, FALSE, gdCopy.data());
    if (DISKLIB_FAILED(err)) {
      return err;
    }
    gd = gdCopy.data();
  }
  // Without a grain map there is no cache to fill, so the walk falls back to its own buffer.
  if (useCache && se->gm == NULL) {
    useCache = FALSE;
  }
  if (useCache) {
    // Tables changed in memory but not yet written must reach the file before
    // their slots are read again.
    DiskLibError err = Sparse_FlushAll(se, TRUE);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
  }
  size_t tableBytes = (size_t)g.numGTEsPerGT * 4;
  // Tables lie gtSectors apart: a table smaller than a sector is followed by padding.
  size_t stride = (size_t)(g.gtSectors * DISKLIB_SECTOR_SIZE);
  std::vector<uint32> zeros(g.numGTEsPerGT, 0);
  // Takes the bytes between tables, which nobody looks at, so all the gaps of a batch can share
  // it. It is empty when tables fill their sectors exactly.
  std::vector<uint8> pad(stride - tableBytes);
  uint32 *batch = useCache ? NULL
                           : static_cast<uint32 *>(SparseAlignedAlloc(stride * FOREACH_BATCH));
  DiskLibError err = DISKLIBERR_SUCCESS;
  // The index advances inside the body, by one for an absent table and by the batch size after a
  // read.
  for (uint32 i = 0; i < g.numGDEs && DISKLIB_SUCCEEDED(err);) {
    // A zero directory entry means the table was never allocated. The callback still runs for each
    // of its entries, with the shared table of zeros, so it must not write to it.
    if (gd[i] == 0) {
      for (uint32 j = 0; j < g.numGTEsPerGT; j++) {
        cb(se, i, j, zeros.data(), data);
      }
      i++;
      continue;
    }
    uint32 n = 1;
    // Extends the batch while the next table starts right where the previous one ends. With
    // 4-sector tables at 22, 26, 30 and 40, the first three form one read and 40 starts another.
    // The 64-bit sum cannot wrap, so an absent table with entry 0 always ends the run.
    while (n < FOREACH_BATCH && i + n < g.numGDEs &&
           (uint64)gd[i + n] == (uint64)gd[i + n - 1] + g.gtSectors) {
      n++;
    }
    std::vector<struct iovec> entries;
    std::vector<uint32 *> tables;
    for (uint32 k = 0; k < n; k++) {
      if (useCache) {
        // Makes room before each new table, so the cache is trimmed as the walk goes rather than
        // after it.
        Sparse_TrimTables(se);
      }
      void *dst = useCache ? GTCache_NewTable(&se->gm->gtCache, i + k)
                           : static_cast<void *>(reinterpret_cast<uint8 *>(batch) + k * stride);
      tables.push_back(static_cast<uint32 *>(dst));
      entries.push_back(iovec{dst, tableBytes});
      // No padding entry follows the last table, as the read stops at its end. Three tables of 64
      // entries give 256-byte tables 512 bytes apart: five vector entries and 2 * 512 + 256 = 1280
      // bytes, the length passed to the transfer below.
      if (stride > tableBytes && k + 1 < n) {
        entries.push_back(iovec{pad.data(), stride - tableBytes});
      }
    }
    err = SparseUtil_TransferV(se->aio, (uint64)(n - 1) * stride + tableBytes, FALSE,
                               entries.data(), (int)entries.size(),
                               (uint64)gd[i] * DISKLIB_SECTOR_SIZE);
    if (DISKLIB_FAILED(err)) {
      Log(SPUTIL_LOG " failed to read %d GTs, starting from #%d\n", (int)n, (int)i);
      if (useCache) {
        // The slots were created before the read and hold no valid entries, so the whole batch is
        // dropped; a later lookup must not find them.
        for (uint32 k = 0; k < n; k++) {
          GTCache_Drop(&se->gm->gtCache, i + k);
        }
      }
      break;
    }
    for (uint32 k = 0; k < n; k++) {
      uint32 *table = tables[k];
      if (useCache) {
        // Marked as loaded only after the read succeeded and before the callback sees the table.
        GTCache_SetLoaded(&se->gm->gtCache, i + k, TRUE);
      }
      for (uint32 j = 0; j < g.numGTEsPerGT; j++) {
        cb(se, i + k, j, table, data);
      }
    }
    i += n;
  }
  // In cached mode batch is NULL, which free accepts; the tables themselves stay with the cache.
  free(batch);
  return err;
}

// ----- Dumps -----

namespace {

// Collects eight entries per row and logs a row when the next one begins, so the last row is
// logged after the loop. Twenty entries give rows starting at 0, 8 and 16, in three Log calls.
void DumpEntries(const uint32 *entries, uint32 count) {
  std::string line;
  for (uint32 i = 0; i < count; i++) {
    char buf[32];
    if (i % 8 == 0) {
      if (!line.empty()) {
        Log("%s", line.c_str());
        line.clear();
      }
      snprintf(buf, sizeof buf, "\n%4d: ", (int)i);
      line += buf;
    }
    snprintf(buf, sizeof buf, " %8u", entries[i]);
    line += buf;
  }
  line += "\n";
  Log("%s", line.c_str());
}

// Text fields read from a file may fill their array without a terminator, so the length is limited
// to the field's size before the text goes to a %s.
std::string Bounded(const char *text, size_t n) {
  return std::string(text, strnlen(text, n));
}

} // namespace

void SparseUtil_DumpDirectory(const uint32 *entries, uint32 count) {
  Log(SPUTIL_LOG "****** Dumping Grain Directory ******\n");
  DumpEntries(entries, count);
  Log(SPUTIL_LOG "****** End of grain directory dump ******\n");
}

void SparseUtil_DumpTable(uint32 index, uint64 sector, const uint32 *entries, uint32 count) {
  Log(SPUTIL_LOG "****** Dumping Grain Table (%d @ %d)******\n", (int)index, (int)sector);
  DumpEntries(entries, count);
  Log(SPUTIL_LOG "****** End of grain table dump ******\n");
}

void SparseUtil_DumpLegacyHeader(const char *path, const LegacySparseHeader *h) {
  // Views the magic number byte by byte, so the characters are printed in the order in which they
  // lie in memory.
  const uint8 *m = reinterpret_cast<const uint8 *>(&h->magicNumber);
  Warning("****** Dumping legacy header of \"%s\" ******\n", path);
  Warning("\tmagicNumber: %#x (%c%c%c%c)\n", h->magicNumber, m[0], m[1], m[2], m[3]);
  Warning("\tversion: %u\n", h->version);
  Warning("\tflags: %#x : %s%s%s%s%s\n", h->flags, (h->flags & LEGACYFLAG_ROOT) ? "ROOT " : "",
          (h->flags & LEGACYFLAG_BIG) ? "BIG " : "",
          (h->flags & LEGACYFLAG_VERSIONED) ? "VERSIONED " : "",
          (h->flags & LEGACYFLAG_CHECKCAPABLE) ? "CHECKCAPABLE " : "",
          (h->flags & LEGACYFLAG_INCONSISTENT) ? "INCONSISTENT" : "");
  Warning("\tnumSectors: %u\n", h->numSectors);
  Warning("\tgrainSize: %u\n", h->grainSize);
  Warning("\trootOffset: %u\n", h->rootOffset);
  Warning("\tnumRootEntries: %u\n", h->numRootEntries);
  Warning("\tfreeSector (useless): %u\n", h->freeSector);
  // Root and child data share one union, so only the half selected by the flag can be printed
  // meaningfully.
  if (h->flags & LEGACYFLAG_ROOT) {
    Warning("\t  cylinders: %u\n", h->u.root.cylinders);
    Warning("\t  heads: %u\n", h->u.root.heads);
    Warning("\t  sectors: %u\n", h->u.root.sectors);
  } else {
    Warning("\t  parentFileName: %s\n",
            Bounded(h->u.child.parentFileName, sizeof h->u.child.parentFileName).c_str());
    Warning("\t  parentGeneration: %u\n", h->u.child.parentGeneration);
  }
  Warning("\tgeneration: %u\n", h->generation);
  Warning("\tname: %s\n", Bounded(h->name, sizeof h->name).c_str());
  Warning("\tdescription: %s\n", Bounded(h->description, sizeof h->description).c_str());
  Warning("\tsavedGeneration: %u\n", h->savedGeneration);
  Warning("\tdriveType: %s\n", Bounded(h->driveType, sizeof h->driveType).c_str());
  Warning("\tdiskNum: %u\n", h->diskNum);
  Warning("\tnumDisks: %u\n", h->numDisks);
  Warning("\ttotalCylinders: %u\n", h->totalCylinders);
  Warning("\ttotalHeads: %u\n", h->totalHeads);
  Warning("\ttotalSectors: %u\n", h->totalSectors);
  Warning("\ttotalCapacity: %u\n", h->totalCapacity);
  Warning("\tsequenceNumber: %u\n", h->sequenceNumber);
  Warning("\tsingleCOWDiskSize: %u\n", h->singleCOWDiskSize);
  Warning("\tvirtualHWVersion: %u\n", h->virtualHWVersion);
  Warning("\ttoolsVersion: %u\n", h->toolsVersion);
  Warning("****** end of legacy header dump ******\n");
}

// Logs what can be read and returns nothing: each failure is noted in the log. The directory and
// tables come from the file, not from the extent's cached copies.
void SparseUtil_DumpExtent(SparseExtent *se) {
  Log(SPUTIL_LOG "===== Extent dump (%s) =====\n", se->path);
  uint64 size = 0;
  if (AIOMGR_SUCCEEDED(AIOMgr_GetSize(se->aio, &size))) {
    Log(SPUTIL_LOG " Filesize=%lld\n", (long long)size);
  } else {
    Log(SPUTIL_LOG " Unable to get filesize.\n");
  }
  SparseGeometry g;
  if (!Sparse_Geometry(se, &g)) {
    Log(SPUTIL_LOG " Unable to read the %s.\n", "GD");
    Log(SPUTIL_LOG "===== End of extent dump =====\n");
    return;
  }
  const int sides = Sparse_IsHosted(se) && (se->header->flags & SPARSEFLAG_USE_REDUNDANT) ? 2 : 1;
  std::vector<uint32> gd(g.numGDEs);
  std::vector<uint32> table(g.numGTEsPerGT);
  for (int side = 0; side < sides; side++) {
    if (side == 1) {
      Log(SPUTIL_LOG "= Redundant =\n");
    }
    if (DISKLIB_FAILED(SparseUtil_RWDirectory(se, FALSE, side == 1, gd.data()))) {
      Log(SPUTIL_LOG " Unable to read the %s.\n", side == 0 ? "GD" : "RGD");
      // Without its directory this side's tables cannot be found, so the dump stops here. An
      // unreadable table, by contrast, costs only that table and the loop goes on.
      break;
    }
    SparseUtil_DumpDirectory(gd.data(), g.numGDEs);
    for (uint32 i = 0; i < g.numGDEs; i++) {
      if (gd[i] == 0) {
        continue;
      }
      // Follows the directory's own entry to the table, so the dump shows the table the directory
      // really points to.
      if (DISKLIB_FAILED(SparseUtil_RWTables(se, FALSE, gd[i], 1, table.data()))) {
        Log(SPUTIL_LOG " Unable to read %s %u!\n", side == 0 ? "GT" : "RGT", i);
        continue;
      }
      // At most 512 entries of a table are logged, which limits the output for formats with larger
      // tables.
      SparseUtil_DumpTable(i, gd[i], table.data(), g.numGTEsPerGT < 512 ? g.numGTEsPerGT : 512);
    }
  }
  Log(SPUTIL_LOG "===== End of extent dump =====\n");
}
