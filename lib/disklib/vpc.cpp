// The Virtual PC back ends. Multi-byte fields of the images are big-endian.
//
// Footer (the last sector of a fixed image; a copy at byte 0 of a dynamic one):
// cookie "conectix" at 0, original size at 40, current size at 48, disk type at
// 60 (2 fixed, 3 dynamic, 4 differencing). Dynamic header (at byte 512):
// cookie "cxsparse" at 0, table offset (bytes) at 16, max table entries at 28,
// block size (bytes) at 32. A table entry is the sector where a block begins
// (0xFFFFFFFF: not allocated); an allocated block starts with its bitmap (one
// bit per sector, most significant bit first, padded to whole sectors) and a
// set bit means the sector's data is in the file, a clear one that it reads
// as zeros.
#include "lib/disklib/vpc.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/diskgeo/geometry.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

#define VPCSPARSE_LOG "DISKLIB-VPCSPARSE:"
#define VPCFLAT_LOG "DISKLIB-VPCFLAT:"

namespace {

const uint32 VPC_UNALLOCATED = 0xFFFFFFFFu;
const uint32 VPC_TYPE_FIXED = 2;
const uint32 VPC_TYPE_DYNAMIC = 3;
const uint32 VPC_TYPE_DIFFERENCING = 4;
// A block larger than this is refused (the format's own default is 2 MiB).
const uint64 VPC_MAX_BLOCK_BYTES = 1ull << 28;

// Each byte is widened to uint32 before its shift: a plain uint8 is promoted to int, and shifting
// 0x80 or more left by 24 would overflow the sign bit. The bytes 00 20 00 00 give 0x00200000, 2
// MiB as a block size.
uint32 BE32(const uint8 *p) {
  return ((uint32)p[0] << 24) | ((uint32)p[1] << 16) | ((uint32)p[2] << 8) | p[3];
}

uint64 BE64(const uint8 *p) {
  return ((uint64)BE32(p) << 32) | BE32(p + 4);
}

struct Footer {
  uint64 originalSize;
  uint64 currentSize;
  uint32 diskType;
};

// Reads as far as byte 63 of f, so the caller must have loaded at least that much. The cookie
// alone decides the result: sizes and type are passed on as found and each open has to test them.
// On FALSE, out is left untouched.
Bool ParseFooter(const uint8 *f, Footer *out) {
  if (memcmp(f, "conectix", 8) != 0) {
    return FALSE;
  }
  out->originalSize = BE64(f + 40);
  out->currentSize = BE64(f + 48);
  out->diskType = BE32(f + 60);
  return TRUE;
}

// One entry of the block table held in memory. Once set, bitmap is neither replaced nor freed
// until the extent closes, which is why a BlockRead may keep a bare pointer to it while its read
// is under way.
struct VpcBlock {
  uint32 start;  // file sector, or VPC_UNALLOCATED
  uint8 *bitmap; // NULL until loaded
};

// What both back ends keep of their file.
struct VpcFile {
  // Must stay the first member: the back ends turn a DiskExtent pointer into a VpcFile pointer, or
  // into the whole extent, by a plain cast.
  DiskExtent hdr;
  // The name for reports and file specs, which can differ from the path that was opened. It is
  // malloc memory because VpcSetInfo and FreeFile release it with free().
  char *path;
  char *dir;
  AIOMgrHandle *aio;
  uint64 start;
  uint64 sectors;
  // Taken from the footer's original size, not from the sector count the owner passes to open.
  uint64 capacity; // sectors
  uint32 type;     // the ExtentInfo type code
};

struct VpcSparseExtent {
  // Must come first, for the same casts as VpcFile's hdr; this also lets AsFile serve both kinds
  // of extent.
  VpcFile f;
  uint8 header[1024];
  uint32 sectorsPerBlock;
  // Both the length of a bitmap read and the distance from a block's start to its first data
  // sector.
  uint32 bitmapBytes; // whole sectors
  // A pointer, because the extent's memory comes from DiskObject_Alloc and no C++ constructor runs
  // on it; a vector held by value would never be set up. FreeSparse deletes it.
  std::vector<VpcBlock> *bat;
};

struct VpcFlatExtent {
  VpcFile f;
  uint8 footer[512];
};

VpcFile *AsFile(DiskExtent *e) {
  return reinterpret_cast<VpcFile *>(e);
}

VpcSparseExtent *AsSparse(DiskExtent *e) {
  return reinterpret_cast<VpcSparseExtent *>(e);
}

VpcFlatExtent *AsFlat(DiskExtent *e) {
  return reinterpret_cast<VpcFlatExtent *>(e);
}

// What the I/O entry points return even when the request has already been completed or refused.
// The real outcome travels through IOTracker_Complete, so an error must be given to the tracker
// and not returned.
DiskLibError Async(void) {
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

// Such a vector has no memory behind it, so the doIO functions complete it with success and leave
// the file alone.
Bool IsPlaceholder(const IOVector *v) {
  return v->numEntries > 0 && v->entries[0].iov_base == IOVECTOR_PLACEHOLDER_BASE &&
         v->entries[0].iov_len == 0;
}

// With no callback, the result of the queue call is taken as the outcome of the read, and callers
// use buf as soon as this returns. They compare the range with the file size beforehand.
DiskLibError ReadAt(AIOMgrHandle *aio, void *buf, uint64 bytes, uint64 offset) {
  struct iovec v = {buf, (size_t)bytes};
  AIOMgrError aerr = AIOMgr_Queue(aio, &v, 1, FALSE, offset, bytes, NULL, NULL, NULL);
  return AIOMGR_FAILED(aerr) ? DiskLib_MakeError(DISKLIBERR_IOMGR, aerr)
                             : (DiskLibError)DISKLIBERR_SUCCESS;
}

// What both opens share: the name, the file and its size.
struct OpenedFile {
  std::string path;
  AIOMgrHandle *aio = NULL;
  uint64 size = 0;
};

// Takes the text between the first two double quotes of fileSpec as the file name and opens it. On
// failure reason says why, and f may still hold an open handle, so the caller has to finish
// through OpenFailed, which closes it.
DiskLibError OpenFile(const char *log, uint32 flags, const char *fileSpec, const char *dir,
                      OpenedFile *f, const char **reason) {
  const char *spec = fileSpec != NULL ? fileSpec : "";
  const char *q1 = strchr(spec, '"');
  const char *q2 = q1 != NULL ? strchr(q1 + 1, '"') : NULL;
  if (q2 == NULL) {
    *reason = "Failed to parse backing file name.";
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  std::string name(q1 + 1, q2 - q1 - 1);
  Bool confined = (flags & DISKLIB_OPEN_CONFINED) != 0;
  char *target = NULL;
  if (!Extent_NameIsSafe(name.c_str(), dir, confined, reason, &target)) {
    // Set before returning so that the failure is logged under the file's name and not under the
    // raw spec.
    f->path = name;
    return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  std::string openPath = target;
  free(target);
  f->path = name;
  // This path is for messages and getFileSpec; the open below uses the target from
  // Extent_NameIsSafe. With dir "/vm" and name "a.vhd" it becomes "/vm/a.vhd", while a full path
  // stays as it is.
  if (dir != NULL && dir[0] != '\0' && !File_IsFullPath(name.c_str())) {
    f->path = std::string(dir) + "/" + name;
  }
  DiskLibSettings *settings = DiskLib_GetSettings();
  // Nothing is ever written: the file is opened for reading only.
  uint32 access = AccessRead;
  if (settings->locking && (flags & DISKLIB_OPEN_LOCK)) {
    access |= AccessLock;
  }
  if (confined) {
    access |= AccessNoFollow;
  }
  Bool simple = (flags & DISKLIB_OPEN_BUFFERED) != 0;
  AIOMgrError aerr = AIOMgr_Open(&f->aio, openPath.c_str(), access, OpenExisting,
                                 simple ? settings->defaultSimpleAioMgr
                                        : settings->defaultUnbufAioMgr);
  // Only the unbuffered manager gets a second try; a buffered open has just used the simple one,
  // so repeating it would change nothing.
  if (AIOMGR_FAILED(aerr) && !simple) {
    Log("%s Opening unbuffered failed; trying Simple\n", log);
    aerr = AIOMgr_Open(&f->aio, openPath.c_str(), access, OpenExisting,
                       settings->defaultSimpleAioMgr);
  }
  if (AIOMGR_FAILED(aerr)) {
    // Keeps OpenFailed from closing a handle that was never opened.
    f->aio = NULL;
    DiskLib_SetLastFailedFile(f->path.c_str());
    *reason = "AIOMgr_Open failed";
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  // From here the file is open, so a failure leaves the handle in f for OpenFailed to close.
  aerr = AIOMgr_GetSize(f->aio, &f->size);
  if (AIOMGR_FAILED(aerr)) {
    *reason = "Failed to determine file size.";
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  return DISKLIBERR_SUCCESS;
}

// The common way out of a failed open: logs it, closes the file if it got that far, and hands err
// back so that the caller can return it directly. It must not be used once InitFile has given the
// handle to an extent.
DiskLibError OpenFailed(const char *log, const char *name, DiskLibError err, const char *reason,
                        OpenedFile *f) {
  Log("%s \"%s\" : failed to %s (%d): %s\n", log, name, "open", (int)err,
      reason != NULL ? reason : "");
  if (f->aio != NULL) {
    AIOMgr_Close(f->aio);
  }
  return err;
}

// Moves the opened file into the extent. The strings are duplicated because o lives on the stack
// of the open function; the handle is taken over, and from now on FreeFile closes it. OpenedFile
// has no destructor that would close it a second time.
void InitFile(VpcFile *f, const OpenedFile &o, const char *dir, uint64 start, uint64 sectors,
              uint64 capacity, uint32 type) {
  f->path = Util_SafeStrdup(o.path.c_str());
  f->dir = Util_SafeStrdup(dir != NULL ? dir : "");
  f->aio = o.aio;
  f->start = start;
  f->sectors = sectors;
  f->capacity = capacity;
  f->type = type;
}

// Undoes InitFile. The VpcFile itself is part of the extent, which the caller frees afterwards.
void FreeFile(VpcFile *f) {
  if (f->aio != NULL) {
    AIOMgr_Close(f->aio);
  }
  free(f->path);
  free(f->dir);
}

// The file size is asked for first, so a failure leaves nothing allocated and out unset. For a
// fixed image of 2500 sectors with nothing extra in the file, sectors is 2500 and hostBytes is
// 2501 * 512 = 1280512, the footer included.
DiskLibError VpcGetInfo(DiskExtent *e, ExtentInfo **out) {
  VpcFile *f = AsFile(e);
  uint64 size = 0;
  AIOMgrError aerr = AIOMgr_GetSize(f->aio, &size);
  if (AIOMGR_FAILED(aerr)) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  ExtentInfo *info = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *info));
  info->fileName = Util_SafeStrdup(f->path);
  info->sectors = f->capacity;
  info->hostBytes = size;
  info->type = f->type;
  *out = info;
  return DISKLIBERR_SUCCESS;
}

// Only the file name is taken over, and other fields of info are ignored. The open handle stays on
// the same file; what changes is the name that VpcGetInfo, VpcGetFileSpec and the log report.
DiskLibError VpcSetInfo(DiskExtent *e, const ExtentInfo *info) {
  VpcFile *f = AsFile(e);
  if (info->fileName != NULL) {
    free(f->path);
    f->path = Util_SafeStrdup(info->fileName);
  }
  return DISKLIBERR_SUCCESS;
}

// Builds the quoted form that OpenFile parses, with the name worked out for the directory given at
// open. The returned string passes to the caller.
char *VpcGetFileSpec(DiskExtent *e) {
  VpcFile *f = AsFile(e);
  char *name = Extent_NameForDir(f->path, f->dir);
  char *spec = Str_AllocFormat(NULL, "\"%s\"", name);
  free(name);
  return spec;
}

// The image contributes just its capacity; the other values are constants or follow from it
// through Vpc_Geometry. A disk of 3000 sectors gets 16 heads and 31 sectors, so 3000 / 496 = 6
// cylinders.
DiskLibError VpcGetLegacyInfo(DiskExtent *e, LegacyExtentInfo **out) {
  LegacyExtentInfo *li = static_cast<LegacyExtentInfo *>(Util_SafeCalloc(1, sizeof *li));
  li->numExtents = 1;
  li->memberIndex = 0;
  li->capacity = AsFile(e)->capacity;
  li->memberSize = li->capacity;
  li->cid = 1;
  li->toolsVersion = 1;
  li->virtualHWVersion = 4;
  li->adapterType = DISKLIB_ADAPTER_BUSLOGIC;
  li->hasParent = 0;
  DiskGeometry g = {};
  Vpc_Geometry(li->capacity, &g);
  li->cylinders = g.cylinders;
  li->heads = g.heads;
  li->sectors = g.sectors;
  *out = li;
  return DISKLIBERR_SUCCESS;
}

Bool VpcPoll(DiskExtent *e) {
  return AIOMgr_Poll(AsFile(e)->aio, NULL, NULL);
}

// ----- Dynamic images -----

// The checks of a dynamic image's first 1024 bytes (cookies only; the open
// checks the rest).
Bool DynamicHeaderLooksRight(const uint8 *h) {
  Footer f;
  return ParseFooter(h, &f) && memcmp(h + 512, "cxsparse", 8) == 0;
}

void FreeSparse(VpcSparseExtent *v) {
  FreeFile(&v->f);
  if (v->bat != NULL) {
    // VpcBlock has no destructor, so deleting the vector alone would leak the bitmaps that were
    // loaded.
    for (VpcBlock &b : *v->bat) {
      free(b.bitmap);
    }
    delete v->bat;
  }
  DiskObject_Free(v);
}

// Validates everything before it allocates the extent. Each stage runs only while err is still a
// success, so the first failure skips the rest and reaches the single OpenFailed call with its own
// reason. The sizes and offsets come from the file, and the later arithmetic relies on the limits
// set here.
DiskLibError VpcSparseOpen(uint32 flags, uint32, const char *fileSpec, const char *dir,
                           size_t ownerSize, uint64 start, uint64 sectors, DataKey *,
                           DiskExtent **out) {
  OpenedFile f;
  const char *reason = NULL;
  DiskLibError err = OpenFile(VPCSPARSE_LOG, flags, fileSpec, dir, &f, &reason);
  if (DISKLIB_FAILED(err)) {
    return OpenFailed(VPCSPARSE_LOG, f.path.empty() ? (fileSpec ? fileSpec : "") : f.path.c_str(),
                      err, reason, &f);
  }
  uint8 header[1024];
  Footer footer = {};
  uint64 tableOffset = 0;
  uint32 entries = 0;
  uint32 blockBytes = 0;
  if (f.size < sizeof header) {
    err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    reason = "Failed to load header.";
  } else {
    err = ReadAt(f.aio, header, sizeof header, 0);
    // Set before the outcome is known: it serves a failed read and also the cookie and disk type
    // checks below, which set no reason of their own.
    reason = "Failed to load header.";
  }
  if (DISKLIB_SUCCEEDED(err) && !DynamicHeaderLooksRight(header)) {
    err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  if (DISKLIB_SUCCEEDED(err)) {
    ParseFooter(header, &footer);
    tableOffset = BE64(header + 512 + 16);
    entries = BE32(header + 512 + 28);
    blockBytes = BE32(header + 512 + 32);
    if (footer.diskType == VPC_TYPE_DIFFERENCING) {
      err = DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
      reason = "Differencing images are not supported.";
    } else if (footer.diskType != VPC_TYPE_DYNAMIC) {
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
    } else if (footer.currentSize != footer.originalSize) {
      // An image resized after it was made: what its sectors mean is unclear.
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      reason = "Current size differs from the original size.";
    } else if (blockBytes < DISKLIB_SECTOR_SIZE || blockBytes > VPC_MAX_BLOCK_BYTES ||
               (blockBytes & (blockBytes - 1)) != 0) {
      // The lower bound also shuts out 0, which would pass the power of two test and make
      // VpcSparseWalk divide by zero. A block of 1000 sectors is 512000 bytes, and 512000 & 511999
      // is not 0, so it is refused.
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      reason = "Invalid block size.";
    } else if (footer.originalSize % DISKLIB_SECTOR_SIZE != 0 ||
               (uint64)entries * blockBytes < footer.originalSize) {
      // The product is formed in 64 bits, since entries and block size together can exceed 32. A
      // disk of 3000 sectors has 1536000 bytes: two blocks of 524288 fall short, three give
      // 1572864 and pass. A table larger than the disk needs is accepted.
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      reason = "The block table does not cover the disk.";
    } else if (tableOffset % DISKLIB_SECTOR_SIZE != 0 || tableOffset > f.size ||
               (uint64)entries * 4 > f.size - tableOffset) {
      // The offset is compared with the file size before the subtraction; the other way round, an
      // offset past the end would wrap to a huge remainder and let the table through.
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      reason = "The block table lies outside the file.";
    }
  }
  std::vector<uint8> raw;
  if (DISKLIB_SUCCEEDED(err)) {
    // The check above keeps this allocation within the size of the file. An empty table, which
    // passes only for a disk of 0 bytes, skips the read.
    raw.resize((size_t)entries * 4);
    if (!raw.empty()) {
      err = ReadAt(f.aio, raw.data(), raw.size(), tableOffset);
      reason = "Failed to load the block table.";
    }
  }
  // The last point where the open can fail. The extent is allocated only after it, so there is
  // never a half-built one to take down.
  if (DISKLIB_FAILED(err)) {
    return OpenFailed(VPCSPARSE_LOG, f.path.c_str(), err, reason, &f);
  }
  VpcSparseExtent *v = static_cast<VpcSparseExtent *>(
      DiskObject_Alloc(DISKOBJ_EXTENT, sizeof(VpcSparseExtent), ownerSize, &vpcSparseExtentOps));
  InitFile(&v->f, f, dir, start, sectors, footer.originalSize / DISKLIB_SECTOR_SIZE,
           EXTENT_TYPE_VPCSPARSE);
  memcpy(v->header, header, sizeof header);
  v->sectorsPerBlock = blockBytes / DISKLIB_SECTOR_SIZE;
  // Rounds up twice, to whole bytes and then to whole sectors. 1024 sectors need 128 bytes and
  // occupy 512; 8192 sectors need 1024 bytes, already two full sectors.
  uint32 bitmapBytes = (v->sectorsPerBlock + 7) / 8;
  v->bitmapBytes = (bitmapBytes + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE *
                   DISKLIB_SECTOR_SIZE;
  v->bat = new std::vector<VpcBlock>(entries);
  // Bitmaps are left for the first read of each block, so an open loads the table and nothing per
  // block.
  for (uint32 i = 0; i < entries; i++) {
    (*v->bat)[i].start = BE32(&raw[(size_t)i * 4]);
    (*v->bat)[i].bitmap = NULL;
  }
  *out = &v->f.hdr;
  return DISKLIBERR_SUCCESS;
}

DiskLibError VpcSparseClose(DiskExtent *e) {
  FreeSparse(AsSparse(e));
  return DISKLIBERR_SUCCESS;
}

// A VpcSparseWalk put on hold while a bitmap is read. It holds all that is needed to resume the
// walk, and BitmapLoaded deletes it on either outcome.
struct BitmapLoad {
  VpcSparseExtent *v;
  DiskLink *link;
  DiskChain *chain;
  IOVector *piece; // the rest of the request, owned
  IOTracker *tracker;
  IOHooks *hooks;
  uint32 block;
  // Ends up in the block table, or is freed if the load fails or another load of the same block
  // was faster.
  uint8 *bitmap;
};

DiskLibError VpcSparseWalk(VpcSparseExtent *v, DiskLink *link, DiskChain *chain, IOVector *piece,
                           IOTracker *tracker, IOHooks *hooks);

// Completion of a bitmap read. A short read counts as an end of file error, because the missing
// part would otherwise pass for clear bits and real data would read as zeros. On success the walk
// goes on from the sector where it stopped.
void BitmapLoaded(void *data, void *, uint64 bytes, AIOMgrError status) {
  BitmapLoad *b = static_cast<BitmapLoad *>(data);
  VpcSparseExtent *v = b->v;
  VpcBlock &blk = (*v->bat)[b->block];
  if (AIOMGR_FAILED(status) || bytes != v->bitmapBytes) {
    Log(VPCSPARSE_LOG " \"%s\" : failed to load sector map cache entry %d.\n", v->f.path,
        (int)b->block);
    DiskLibError err = AIOMGR_FAILED(status)
                           ? DiskLib_MakeAioError(status)
                           : DiskLib_MakeAioError(AIOMgr_MakeError(AIOMGR_KIND_ENDOFFILE, 0));
    free(b->bitmap);
    // Fails just the part of the request still in piece; the parts split off earlier were routed
    // with the same tracker and report for themselves. The byte count has to be read before piece
    // is freed.
    IOTracker_Complete(b->tracker, b->piece->numBytes, err);
    IOVector_Free(b->piece);
    delete b;
    return;
  }
  // Two requests can miss the same bitmap and both load it. The first to finish is kept, since
  // reads already started may point to it, and the later copy is dropped.
  if (blk.bitmap == NULL) {
    blk.bitmap = b->bitmap;
  } else {
    free(b->bitmap);
  }
  IOVector *piece = b->piece;
  DiskLink *link = b->link;
  DiskChain *chain = b->chain;
  IOTracker *tracker = b->tracker;
  IOHooks *hooks = b->hooks;
  delete b;
  VpcSparseWalk(v, link, chain, piece, tracker, hooks);
}

// Takes over piece: cuts it at block boundaries and routes each part by the state of its block,
// then frees the empty remainder or passes it to a BitmapLoad. With 1024 sectors per block, a read
// of 100 sectors at 1000 becomes 24 sectors of block 0 and 76 of block 1.
DiskLibError VpcSparseWalk(VpcSparseExtent *v, DiskLink *link, DiskChain *chain, IOVector *piece,
                           IOTracker *tracker, IOHooks *hooks) {
  uint32 spb = v->sectorsPerBlock;
  while (piece->numSectors > 0) {
    uint64 s = piece->startSector;
    uint64 blockIndex = s / spb;
    uint64 n = spb - s % spb;
    if (n > piece->numSectors) {
      n = piece->numSectors;
    }
    // Both tests are needed. The first guards the table index; the second catches a start beyond
    // the disk but still inside its last block, as sector 3050 of a 3000 sector disk with three
    // blocks of 1024. The whole remainder is failed and then freed below.
    if (blockIndex >= v->bat->size() || s >= v->f.capacity) {
      IOTracker_Complete(tracker, piece->numBytes, DiskLib_MakeError(DISKLIBERR_OUTOFRANGE, 0));
      break;
    }
    VpcBlock &blk = (*v->bat)[(size_t)blockIndex];
    if (blk.start == VPC_UNALLOCATED) {
      // A block without a place in the file has no bitmap to wait for, so it is routed as absent
      // straight away.
      IOVector *sub = IOVector_Split(piece, n, DISKLIB_SECTOR_SIZE);
      DiskLinkRouteIO(link, chain, &v->f.hdr, sub, tracker, EXTENT_ABSENT_USE_PARENT, hooks);
      continue;
    }
    if (blk.bitmap != NULL) {
      // The part counts as present even if some of its bits are clear; BlockReadDone zeros those
      // sectors later. The bitmap must be loaded before routing, because VpcSparseDoIO verifies
      // that it is there.
      IOVector *sub = IOVector_Split(piece, n, DISKLIB_SECTOR_SIZE);
      DiskLinkRouteIO(link, chain, &v->f.hdr, sub, tracker, EXTENT_PRESENT, hooks);
      continue;
    }
    // All that is left of the request waits for this one bitmap. Nothing is split off yet, so the
    // resumed walk meets the same sector again and now finds the bitmap.
    BitmapLoad *b = new BitmapLoad{v,
                                   link,
                                   chain,
                                   piece,
                                   tracker,
                                   hooks,
                                   (uint32)blockIndex,
                                   static_cast<uint8 *>(Util_SafeCalloc(1, v->bitmapBytes))};
    struct iovec e = {b->bitmap, v->bitmapBytes};
    // From this call on b and piece belong to BitmapLoaded and must not be touched here. The
    // sector is widened first: in 32 bits, any start from 0x800000 (4 GiB) up would overflow when
    // multiplied by 512.
    AIOMgr_Queue(v->f.aio, &e, 1, FALSE, (uint64)blk.start * DISKLIB_SECTOR_SIZE, v->bitmapBytes,
                 NULL, BitmapLoaded, b);
    return Async();
  }
  IOVector_Free(piece);
  return Async();
}

// Owns piece and frees it on the paths that end here; otherwise the walk takes it over. Writes are
// refused before link or chain is looked at.
DiskLibError VpcSparseRWv(DiskExtent *e, DiskLink *link, DiskChain *chain, IOVector *piece,
                          IOTracker *tracker, IOHooks *hooks) {
  if (!piece->read) {
    IOTracker_Complete(tracker, piece->numBytes, DiskLib_MakeError(DISKLIBERR_RDONLY, 0));
    IOVector_Free(piece);
    return Async();
  }
  if (piece->numSectors == 0) {
    IOVector_Free(piece);
    return Async();
  }
  return VpcSparseWalk(AsSparse(e), link, chain, piece, tracker, hooks);
}

// State of one data read inside a single block. The copied entries are what BlockReadDone uses to
// reach the buffers, so it does not depend on the caller's piece still existing.
struct BlockRead {
  IOVector *piece; // a copy of the entries, for the zeroing
  IOTracker *tracker;
  const uint8 *bitmap;
  uint64 firstInBlock;
  uint64 bytes;
};

// The file holds a place for each sector of a block, whether its bit is set or not, so a run is
// read in one go and the sectors with a clear bit are overwritten with zeros afterwards. On an
// error the zeroing is skipped.
void BlockReadDone(void *data, void *, uint64 bytes, AIOMgrError status) {
  BlockRead *r = static_cast<BlockRead *>(data);
  DiskLibError err = DiskLib_MakeAioError(status);
  if (AIOMGR_SUCCEEDED(status) && bytes != r->bytes) {
    err = DiskLib_MakeAioError(AIOMgr_MakeError(AIOMGR_KIND_ENDOFFILE, 0));
  }
  if (DISKLIB_SUCCEEDED(err)) {
    static const uint8 zeros[DISKLIB_SECTOR_SIZE] = {};
    for (uint64 i = 0; i < r->piece->numSectors; i++) {
      uint64 bit = r->firstInBlock + i;
      // The highest bit of a byte is its first sector: sector 10 of the block is byte 1, mask 0x80
      // >> 2 = 0x20.
      if ((r->bitmap[bit / 8] & (0x80u >> (bit % 8))) == 0) {
        IOVector_CopyIn(zeros, DISKLIB_SECTOR_SIZE, r->piece->entries, r->piece->numEntries,
                        (size_t)(i * DISKLIB_SECTOR_SIZE));
      }
    }
  }
  // Saved before r goes. The tracker is told last, when the buffers hold their final contents,
  // since completing the request can hand them back to the requester.
  IOTracker *t = r->tracker;
  uint64 n = r->bytes;
  IOVector_Free(r->piece);
  delete r;
  IOTracker_Complete(t, n, err);
}

// Unlike VpcSparseRWv, this does not free piece on any path; it remains the caller's.
DiskLibError VpcSparseDoIO(DiskExtent *e, DiskChain *, IOVector *piece, IOTracker *tracker) {
  VpcSparseExtent *v = AsSparse(e);
  if (IsPlaceholder(piece)) {
    IOTracker_Complete(tracker, piece->numBytes, DISKLIBERR_SUCCESS);
    return Async();
  }
  if (!piece->read) {
    IOTracker_Complete(tracker, piece->numBytes, DiskLib_MakeError(DISKLIBERR_RDONLY, 0));
    return Async();
  }
  uint64 s = piece->startSector;
  uint64 blockIndex = s / v->sectorsPerBlock;
  const VpcBlock &blk = (*v->bat)[(size_t)blockIndex];
  // Relies on the work of VpcSparseWalk, which has bounded the block index, loaded the bitmap and
  // cut the piece at the block's end. A piece crossing that end would read the bytes of whatever
  // follows the block in the file.
  VERIFY(blk.bitmap != NULL && s % v->sectorsPerBlock + piece->numSectors <= v->sectorsPerBlock);
  uint64 inBlock = s % v->sectorsPerBlock;
  // Skips the bitmap in front of the data. With a block at file sector 7, a bitmap of 512 bytes
  // and sector 10 of the block, the offset is 3584 + 512 + 5120 = 9216, file sector 18.
  uint64 offset = ((uint64)blk.start * DISKLIB_SECTOR_SIZE + v->bitmapBytes) +
                  inBlock * DISKLIB_SECTOR_SIZE;
  BlockRead *r = new BlockRead{IOVector_Clone(piece), tracker, blk.bitmap, inBlock,
                               piece->numBytes};
  AIOMgr_Queue(v->f.aio, piece->entries, (int)piece->numEntries, FALSE, offset, piece->numBytes,
               NULL, BlockReadDone, r);
  return Async();
}

// ----- Fixed images -----

DiskLibError VpcFlatOpen(uint32 flags, uint32, const char *fileSpec, const char *dir,
                         size_t ownerSize, uint64 start, uint64 sectors, DataKey *,
                         DiskExtent **out) {
  OpenedFile f;
  const char *reason = NULL;
  DiskLibError err = OpenFile(VPCFLAT_LOG, flags, fileSpec, dir, &f, &reason);
  if (DISKLIB_FAILED(err)) {
    return OpenFailed(VPCFLAT_LOG, f.path.empty() ? (fileSpec ? fileSpec : "") : f.path.c_str(),
                      err, reason, &f);
  }
  uint8 footer[512];
  Footer ft = {};
  reason = "Failed to load header.";
  // The footer's position is counted back from the end of the file, so a shorter file has to be
  // turned away before the subtraction.
  if (f.size < sizeof footer) {
    err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  } else {
    err = ReadAt(f.aio, footer, sizeof footer, f.size - sizeof footer);
  }
  if (DISKLIB_SUCCEEDED(err) && (!ParseFooter(footer, &ft) || ft.diskType != VPC_TYPE_FIXED)) {
    err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  if (DISKLIB_SUCCEEDED(err) && ft.currentSize != ft.originalSize) {
    err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
    reason = "Current size differs from the original size.";
  }
  // By now the file is known to hold at least the footer, so the subtraction cannot wrap. 2500
  // sectors need 1280000 bytes in front of it; a file with more than that is accepted.
  if (DISKLIB_SUCCEEDED(err) &&
      (ft.originalSize % DISKLIB_SECTOR_SIZE != 0 || ft.originalSize > f.size - sizeof footer)) {
    err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
    reason = "The disk is larger than its file.";
  }
  if (DISKLIB_FAILED(err)) {
    return OpenFailed(VPCFLAT_LOG, f.path.c_str(), err, reason, &f);
  }
  VpcFlatExtent *v = static_cast<VpcFlatExtent *>(
      DiskObject_Alloc(DISKOBJ_EXTENT, sizeof(VpcFlatExtent), ownerSize, &vpcFlatExtentOps));
  InitFile(&v->f, f, dir, start, sectors, ft.originalSize / DISKLIB_SECTOR_SIZE,
           EXTENT_TYPE_VPCFLAT);
  memcpy(v->footer, footer, sizeof footer);
  *out = &v->f.hdr;
  return DISKLIBERR_SUCCESS;
}

DiskLibError VpcFlatClose(DiskExtent *e) {
  VpcFlatExtent *v = AsFlat(e);
  FreeFile(&v->f);
  DiskObject_Free(v);
  return DISKLIBERR_SUCCESS;
}

// Each sector of a fixed image is in the file, so the piece is routed whole, with no splitting and
// no bitmap to wait for.
DiskLibError VpcFlatRWv(DiskExtent *e, DiskLink *link, DiskChain *chain, IOVector *piece,
                        IOTracker *tracker, IOHooks *hooks) {
  if (!piece->read) {
    IOTracker_Complete(tracker, piece->numBytes, DiskLib_MakeError(DISKLIBERR_RDONLY, 0));
    IOVector_Free(piece);
    return Async();
  }
  return DiskLinkRouteIO(link, chain, e, piece, tracker, EXTENT_PRESENT, hooks);
}

// The data starts at byte 0 of the file, so a disk sector's offset is simply its number times the
// sector size. Nothing needs zeroing afterwards, so the tracker's own completion function is
// enough. As in VpcSparseDoIO, piece is not freed.
DiskLibError VpcFlatDoIO(DiskExtent *e, DiskChain *, IOVector *piece, IOTracker *tracker) {
  VpcFlatExtent *v = AsFlat(e);
  if (IsPlaceholder(piece)) {
    IOTracker_Complete(tracker, piece->numBytes, DISKLIBERR_SUCCESS);
    return Async();
  }
  if (!piece->read) {
    IOTracker_Complete(tracker, piece->numBytes, DiskLib_MakeError(DISKLIBERR_RDONLY, 0));
    return Async();
  }
  void *ctx = IOTracker_NewAioContext(piece->numBytes, tracker);
  AIOMgr_Queue(v->f.aio, piece->entries, (int)piece->numEntries, FALSE,
               piece->startSector * DISKLIB_SECTOR_SIZE, piece->numBytes, NULL, IOTracker_AioDone,
               ctx);
  return Async();
}

} // namespace

// Looser than the open: a differencing image has both cookies and passes here, then VpcSparseOpen
// refuses it with NOTSUPPORTED. The size test comes first, so a short file is not read at all.
Bool VpcSparse_IsVpcSparse(AIOMgrHandle *aio) {
  uint64 size = 0;
  uint8 header[1024];
  return AIOMGR_SUCCEEDED(AIOMgr_GetSize(aio, &size)) && size >= sizeof header &&
         DISKLIB_SUCCEEDED(ReadAt(aio, header, sizeof header, 0)) &&
         DynamicHeaderLooksRight(header);
}

// The order of the tests matters: the size guards the subtraction, and f is filled only if
// ParseFooter succeeds, so its type must be looked at last.
Bool VpcFlat_IsVpcFlat(AIOMgrHandle *aio) {
  uint64 size = 0;
  uint8 footer[512];
  Footer f;
  return AIOMGR_SUCCEEDED(AIOMgr_GetSize(aio, &size)) && size >= sizeof footer &&
         DISKLIB_SUCCEEDED(ReadAt(aio, footer, sizeof footer, size - sizeof footer)) &&
         ParseFooter(footer, &f) && f.diskType == VPC_TYPE_FIXED;
}

// Takes the first row whose limit is not below capacity, so the rows must stay in ascending order.
// Each limit is exactly 1024 cylinders of its row: 1024 * 16 * 31 = 507904 = 0x7C000. One sector
// more moves to 16 heads and 63 sectors, giving 507905 / 1008 = 503 cylinders.
void Vpc_Geometry(uint64 capacity, DiskGeometry *g) {
  static const struct {
    uint64 upTo;
    uint32 heads, sectors;
  } rows[] = {
      {0x7C000, 16, 31},  {0xFC000, 16, 63},   {0x1F8000, 32, 63},
      {0x3F0000, 64, 63}, {0x7E0000, 128, 63},
  };
  // Used for a disk above the last row's limit.
  uint32 heads = 255;
  uint32 sectors = 63;
  for (const auto &r : rows) {
    if (capacity <= r.upTo) {
      heads = r.heads;
      sectors = r.sectors;
      break;
    }
  }
  g->heads = heads;
  g->sectors = sectors;
  // Rounds down, so heads * sectors * cylinders can be less than capacity; a result too big for 32
  // bits is capped, not cut off.
  uint64 cyl = capacity / ((uint64)heads * sectors);
  g->cylinders = cyl > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32)cyl;
}

// Virtual PC disks are read only here: nothing to create, write back or report
// as allocated, so those slots keep their defaults.
const ExtentOps vpcSparseExtentOps = [] {
  // The defaults must come first, since the assignments below replace single slots in them.
  ExtentOps ops = ExtentOps_Defaults();
  ops.name = "vpcSparse";
  ops.open = VpcSparseOpen;
  ops.close = VpcSparseClose;
  ops.rwv = VpcSparseRWv;
  ops.doIO = VpcSparseDoIO;
  ops.getFileSpec = VpcGetFileSpec;
  ops.getInfo = VpcGetInfo;
  ops.setInfo = VpcSetInfo;
  ops.getLegacyInfo = VpcGetLegacyInfo;
  ops.poll = VpcPoll;
  return ops;
}();

// Shares the file spec, info and poll functions with the sparse table; they touch only the VpcFile
// at the start of both extent types. Open, close and the two I/O slots depend on the layout and
// differ.
const ExtentOps vpcFlatExtentOps = [] {
  ExtentOps ops = ExtentOps_Defaults();
  ops.name = "vpcFlat";
  ops.open = VpcFlatOpen;
  ops.close = VpcFlatClose;
  ops.rwv = VpcFlatRWv;
  ops.doIO = VpcFlatDoIO;
  ops.getFileSpec = VpcGetFileSpec;
  ops.getInfo = VpcGetInfo;
  ops.setInfo = VpcSetInfo;
  ops.getLegacyInfo = VpcGetLegacyInfo;
  ops.poll = VpcPoll;
  return ops;
}();
