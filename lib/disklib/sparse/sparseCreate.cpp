// New sparse extent files: the check of a creation request, the space a new file
// takes, writing the file with its complete, empty metadata (in windows of a
// fixed size, whatever the capacity), and its descriptor line. A failed creation
// leaves no file behind.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparseInt.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

namespace {

// Clearing the lowest set bit of a power of two leaves nothing: 8 & 7 is 0, while 12 & 11 is 8.
// Zero would pass that test too, so it is refused first.
Bool IsPowerOfTwo(uint64 v) {
  return v != 0 && (v & (v - 1)) == 0;
}

// A legacy child takes its size from legacyMagic, not from p->length; the directory size here and
// in Sparse_Create must both come from this one answer.
uint64 CapacityOf(const DiskLibExtentCreateParam *p) {
  if (p->sparseLegacyType == 2 && p->legacyMagic != NULL && !p->legacyMagic->isRoot) {
    return p->legacyMagic->totalCapacity;
  }
  return p->length;
}

uint32 GTEsPerGT(const DiskLibExtentCreateParam *p) {
  return p->sparseLegacyType == 2 ? LEGACY_GTES_PER_GT : DiskLib_GetSettings()->defaultGTEsPerGT;
}

// Put seeks to pos before it writes, so moving pos forward by hand leaves a gap in the file. The
// descriptor is opened and closed by Sparse_Create, not by this type.
struct Writer {
  FileIODescriptor fd;
  uint64 pos;

  DiskLibError Put(const void *buf, size_t len) {
    if (FileIO_Seek(&fd, (int64)pos, FILEIO_SEEK_BEGIN) != (int64)pos) {
      return DiskLib_MakeErrnoError(errno);
    }
    size_t done = 0;
    FileIOResult fres = FileIO_Write(&fd, buf, len, &done);
    if (fres != FILEIO_SUCCESS) {
      return DiskLib_MakeFileIOError(fres);
    }
    pos += done;
    return DISKLIBERR_SUCCESS;
  }

  // A directory whose entries point at the tables that follow it, then the empty
  // tables. The directory goes out a window at a time; the tables are not written
  // at all, since a new file reads as zeros there (the file's length is set by
  // its last write, or here when the tables end it).
  DiskLibError PutTableArea(uint64 numGDEs, uint32 numGTEsPerGT, Bool endsFile) {
    // Directory entries are absolute sector numbers, so pos must stand on a sector boundary here;
    // the division would drop a remainder.
    uint64 areaStart = pos / DISKLIB_SECTOR_SIZE;
    uint64 gdSectors = Sparse_CeilDiv(numGDEs * 4, DISKLIB_SECTOR_SIZE);
    uint64 gtSectors = Sparse_CeilDiv((uint64)numGTEsPerGT * 4, DISKLIB_SECTOR_SIZE);
    const uint64 window = 16384; // entries, 64 KB
    std::vector<uint8> buf;
    // The loop runs over whole sectors, not just numGDEs, so the directory's tail goes out as
    // zeros. With 512-byte sectors, 100 entries fill one sector of 128 slots and the last 28 stay
    // 0.
    for (uint64 first = 0; first < gdSectors * DISKLIB_SECTOR_SIZE / 4; first += window) {
      uint64 count = std::min(window, gdSectors * DISKLIB_SECTOR_SIZE / 4 - first);
      buf.assign((size_t)(count * 4), 0);
      for (uint64 k = 0; k < count && first + k < numGDEs; k++) {
        // With the area at sector 1, a directory of one sector and tables of four, the first
        // entries are 2, 6 and 10.
        uint32 e = (uint32)(areaStart + gdSectors + (first + k) * gtSectors);
        memcpy(&buf[(size_t)(k * 4)], &e, 4);
      }
      DiskLibError err = Put(buf.data(), buf.size());
      if (DISKLIB_FAILED(err)) {
        return err;
      }
    }
    uint64 tableBytes = numGDEs * gtSectors * DISKLIB_SECTOR_SIZE;
    // Without tables there is no last byte to write, and stepping pos back below would hit what
    // was written before.
    if (tableBytes == 0) {
      return DISKLIBERR_SUCCESS;
    }
    pos += tableBytes;
    if (!endsFile) {
      return DISKLIBERR_SUCCESS;
    }
    pos -= 1;
    uint8 zero = 0;
    return Put(&zero, 1);
  }
};

} // namespace

// Must match what Sparse_Create lays down: one header sector, the descriptor and two table areas
// for a hosted file, a single area for a legacy one. With 512-byte sectors, length 1000000, grain
// 128, 512 entries per table and a descriptor of 20 sectors, there are 16 tables of 4 sectors and
// 1 directory sector, so raw is 1 + 20 + 2 * 65 = 151, rounded up to 256.
uint64 Sparse_NewFileSectors(const DiskLibExtentCreateParam *p) {
  uint32 n = GTEsPerGT(p);
  uint64 numGDEs = Sparse_CeilDiv(CapacityOf(p), (uint64)n * p->grainSize);
  uint64 gdSectors = Sparse_CeilDiv(numGDEs * 4, DISKLIB_SECTOR_SIZE);
  uint64 gtSectors = Sparse_CeilDiv((uint64)n * 4, DISKLIB_SECTOR_SIZE);
  if (p->sparseLegacyType == 2) {
    return LEGACY_HEADER_SECTORS + gdSectors + numGDEs * gtSectors;
  }
  uint64 raw = 1 + p->embeddedDescSize + 2 * (gdSectors + numGDEs * gtSectors);
  return Sparse_CeilDiv(raw, p->grainSize) * p->grainSize;
}

// The legacyMagic test compares two truth values: it must be present for type 2 and absent for
// type 1. For a hosted extent the last test checks the process-wide setting rather than a field of
// the request.
DiskLibError Sparse_ValidateCreateParam(const DiskLibExtentCreateParam *p) {
  if (p->length >= (1ull << 32) || !IsPowerOfTwo(p->grainSize) || p->grainSize < 8 ||
      (p->sparseLegacyType != 1 && p->sparseLegacyType != 2) ||
      (p->legacyMagic != NULL) != (p->sparseLegacyType == 2) || p->dynamicAllocGT ||
      !IsPowerOfTwo(GTEsPerGT(p))) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  return DISKLIBERR_SUCCESS;
}

// Only the metadata is added to the list, but the fit is judged as if every grain were stored.
// From 0x400000 sectors (2 GB at 512 bytes each) the file system must support large files. A poor
// fit shows only in *fits; the return value is still success.
DiskLibError Sparse_GetSpaceNeeded(const DiskLibExtentCreateParam *p, DiskLibSpaceNeeded **list,
                                   Bool *fits) {
  uint64 overhead = Sparse_NewFileSectors(p);
  DiskLib_AddSpaceNeeded(list, p->backingFile, overhead);
  *fits = overhead + p->length < 0x400000ull || File_SupportsLargeFiles(p->backingFile);
  return DISKLIBERR_SUCCESS;
}

// After the open, the first error stays in err and makes the later steps skip themselves, so every
// path reaches the shared close and unlink at the end. The request is not validated here.
DiskLibError Sparse_Create(const DiskLibExtentCreateParam *p, DataKey *, uint64,
                           DiskLibProgress *) {
  Writer w;
  FileIO_Invalidate(&w.fd);
  w.pos = 0;
  FileIOResult fres = FileIO_Open(&w.fd, p->backingFile, AccessRead | AccessWrite, CreateNew);
  // Returning here bypasses the unlink below, so a file this call did not create is not removed.
  if (fres != FILEIO_SUCCESS) {
    Log(SPARSE_LOG "failed to create backing file \"%s\" (%d)\n", p->backingFile, (int)fres);
    return DiskLib_MakeFileIOError(fres);
  }
  Bool legacy = p->sparseLegacyType == 2;
  DiskLibError err = DISKLIBERR_SUCCESS;
  uint64 capacity = CapacityOf(p);
  uint32 n = GTEsPerGT(p);
  uint64 numGDEs = Sparse_CeilDiv(capacity, (uint64)n * p->grainSize);
  if (legacy) {
    LegacySparseHeader h;
    Sparse_FillLegacyHeader(&h, p);
    err = w.Put(&h, sizeof h);
    if (DISKLIB_FAILED(err)) {
      Log(SPARSE_LOG "Failed to create legacy sparse header: %d\n", (int)err);
    }
  } else {
    SparseExtentHeader h;
    Sparse_FillHostedHeader(&h, p->length, p->grainSize, p->embeddedDescSize, n,
                            DiskLib_GetSettings()->redundantGrainMetadata);
    err = w.Put(&h, sizeof h);
    if (DISKLIB_FAILED(err)) {
      Log(SPARSE_LOG "Failed to create sparse header: %d\n", (int)err);
    }
  }
  if (DISKLIB_SUCCEEDED(err) && p->embeddedDescSize != 0) {
    std::vector<uint8> zeros((size_t)(p->embeddedDescSize * DISKLIB_SECTOR_SIZE), 0);
    err = w.Put(zeros.data(), zeros.size());
    if (DISKLIB_FAILED(err)) {
      Log(SPARSE_LOG "Failed to create embedded descriptor: %d\n", (int)err);
    }
  }
  // Each area's directory points at its own tables, because the entries are computed from pos.
  // FALSE leaves pos just past the unwritten tables, where the second area starts.
  if (DISKLIB_SUCCEEDED(err) && !legacy) {
    err = w.PutTableArea(numGDEs, n, FALSE);
    if (DISKLIB_FAILED(err)) {
      Log(SPARSE_LOG "Failed to create primary GD: %d\n", (int)err);
    }
  }
  if (DISKLIB_SUCCEEDED(err)) {
    // A hosted file goes on past its tables (its last write below sets its length).
    err = w.PutTableArea(numGDEs, n, legacy);
    if (DISKLIB_FAILED(err)) {
      Log(SPARSE_LOG "Failed to create secondary GD: %d\n", (int)err);
    }
  }
  if (DISKLIB_SUCCEEDED(err) && !legacy) {
    // One zero in the very last byte gives the file its full length, including the rounding up to
    // a whole grain.
    w.pos = Sparse_NewFileSectors(p) * DISKLIB_SECTOR_SIZE - 1;
    uint8 zero = 0;
    err = w.Put(&zero, 1);
    if (DISKLIB_FAILED(err)) {
      Log(SPARSE_LOG "Failed to grow file: %d\n", (int)err);
    }
  }
  // A close error counts only if nothing failed earlier. EIO stands in when errno is 0, so that
  // the failure still carries an error code.
  if (FileIO_Close(&w.fd) != 0 && DISKLIB_SUCCEEDED(err)) {
    err = DiskLib_MakeErrnoError(errno != 0 ? errno : EIO);
  }
  // A failed unlink is only logged; the caller still gets the error that stopped the creation.
  if (DISKLIB_FAILED(err) && File_Unlink(p->backingFile) != 0) {
    Log(SPARSE_LOG "line %d\n", __LINE__);
    Log(SPARSE_LOG "failed to unlink '%s'\n", p->backingFile);
  }
  return err;
}

// The result is a newly allocated string ending in a newline, which the caller must free.
char *Sparse_MakeDescriptorLine(const DiskLibExtentCreateParam *p, const char *dir) {
  char *name = Extent_NameForDir(p->backingFile, dir);
  char *line = Str_AllocFormat(NULL, "SPARSE \"%s\"\n", name);
  free(name);
  return line;
}

// Counted in sectors; for a hosted file it is the sector right after the header, where
// Sparse_Create puts the zeroed descriptor.
uint64 Sparse_GetDescriptorOffset(const DiskLibExtentCreateParam *p) {
  return p->sparseLegacyType == 2 ? LEGACY_HEADER_SECTORS + 1 : 1;
}
