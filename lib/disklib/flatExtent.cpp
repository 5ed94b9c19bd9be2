// The simplest extent back ends: "flat" (a file or block device holding the
// extent's sectors one to one at a fixed offset), "Zero" (no file, reads as
// zeros), the "quarn" tables that refuse cluster file-system extents, and the
// default operations the simple back ends share.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "lib/disklib/blklst.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/disklib/nbd.h"
#include "lib/disklib/rawDevice.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

// Turns I/O on an extent into requests on its backing file, or into plain memory fills where there
// is no file, behind operation tables that Extent_OpsForType picks by type. A flat extent's file
// is made by FlatCreate; FlatExtentOpen then parses the file spec, has Extent_NameIsSafe check the
// name and builds the object that the other flat operations work on. The doIO operations report
// their outcome through the IOTracker and return a DISKLIBERR_ASYNC code. FlatCreate and
// FlatExtentOpen also share a locked list of just-made files, which lets a first writable open
// skip writing zeros. The tables built here start from ExtentOps_Defaults and replace the entries
// their back end handles itself.
#define FLAT_LOG "DISKLIB-FLAT  :"

namespace {

// State of one open flat extent. hdr must stay the first member, because AsFlat casts between the
// two pointer types. The object owns aio, its reference on key and both strings, and
// FlatExtentClose gives them back.
struct FlatExtent {
  DiskExtent hdr;
  AIOMgrHandle *aio;
  DataKey *key;
  char *fullPath;
  char *dir;
  // Enters only the sector number handed to the encryption layer; the position in the file comes
  // from fileOffset. For startSector 100, fileOffset 128 and start 2048, the I/O goes to byte (100
  // + 128) * 512 = 116736 under sector number 2148.
  uint64 start;      // in the disk, sectors
  uint64 fileOffset; // in the file, sectors
  // Length of the extent without the offset before it, a whole number of sectors.
  uint64 bytes;
  // False when the settings' simple AIO back end opened the file, by choice or as the fallback.
  Bool unbuffered;
  // Sectors of the extent from here on still read as zeros: the file was made by
  // this process and nothing has written there since (UINT64_MAX: not known).
  uint64 zeroFrom;
};

// Has no length of its own, so ZeroGetInfo leaves the sector count at 0.
struct ZeroExtent {
  DiskExtent hdr;
};

// One AIO request moves at most this many sectors (well below the manager's limit).
const uint64 FLAT_MAX_TRANSFER_SECTORS = 1ull << 21;

// Files this process has just made and reserved or zero-filled, as stat saw them
// then. The first read-write open that finds the file unchanged (same inode,
// size and times) takes its entry and knows that every sector reads as zeros, so
// a copy into it need not write zeros again. A few entries are kept; an entry
// that is never opened simply ages out.
struct FreshFile {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
  struct timespec ctime;
};

// Guards freshFiles, which is shared by the whole process. The stat calls are made before it is
// taken, so the lock is not held during file system access.
std::mutex freshLock;
// Oldest entry first: new ones go to the back, and the front one is dropped once FRESH_FILES_KEPT
// are held.
std::vector<FreshFile> freshFiles;
const size_t FRESH_FILES_KEPT = 16;

// Times are compared to the nanosecond. The change time is checked as well as the modification
// time because a program can set the latter back but not the former.
Bool FreshSame(const FreshFile &f, const struct stat &st) {
  return f.dev == st.st_dev && f.ino == st.st_ino && f.size == st.st_size &&
         f.mtime.tv_sec == st.st_mtim.tv_sec && f.mtime.tv_nsec == st.st_mtim.tv_nsec &&
         f.ctime.tv_sec == st.st_ctim.tv_sec && f.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

// Call it only after the creating handle is closed, so that the recorded size and times are the
// final ones. A file that can't be examined, or isn't a regular one, is left out; that costs only
// the shortcut.
void FreshRemember(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  std::lock_guard<std::mutex> guard(freshLock);
  if (freshFiles.size() >= FRESH_FILES_KEPT) {
    freshFiles.erase(freshFiles.begin());
  }
  freshFiles.push_back(FreshFile{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim});
}

// Looks the file up by device and inode, so the path may be spelled differently from the one
// remembered. The entry is removed even when the file has changed since, so one record can vouch
// for zeros once at most. FALSE means "not known", not "has data".
Bool FreshTake(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(freshLock);
  for (auto it = freshFiles.begin(); it != freshFiles.end(); ++it) {
    if (it->dev == st.st_dev && it->ino == st.st_ino) {
      Bool same = FreshSame(*it, st);
      freshFiles.erase(it);
      return same;
    }
  }
  return FALSE;
}

// Whether every byte of the piece is zero; the shared zero buffer is known to be.
Bool FlatPieceIsZero(const IOVector *piece) {
  const void *zeros = DiskLib_ZeroBuffer();
  for (uint32 i = 0; i < piece->numEntries; i++) {
    const iovec &e = piece->entries[i];
    const uint8 *b = static_cast<const uint8 *>(e.iov_base);
    // An entry lying wholly inside the shared zero buffer is accepted by address, which spares
    // reading its bytes. One that only overlaps the buffer fails this test and is scanned like
    // other memory.
    if (b >= static_cast<const uint8 *>(zeros) &&
        b + e.iov_len <= static_cast<const uint8 *>(zeros) + DISKLIB_ZERO_BUFFER_SIZE) {
      continue;
    }
    IOVector one;
    one.numEntries = 1;
    one.entries = const_cast<iovec *>(&e);
    if (!IOVector_IsZero(&one)) {
      return FALSE;
    }
  }
  return TRUE;
}

// Valid only for extents allocated by FlatExtentOpen; the cast relies on hdr being at offset 0.
FlatExtent *AsFlat(DiskExtent *e) {
  return reinterpret_cast<FlatExtent *>(e);
}

// Recognizes a piece that carries a marker in place of memory: its first entry has the placeholder
// base and length 0. Such a piece still has a byte count to complete, but its entries must not be
// read or filled.
Bool PieceHasNoData(const IOVector *piece) {
  return piece->numEntries > 0 && piece->entries[0].iov_base == IOVECTOR_PLACEHOLDER_BASE &&
         piece->entries[0].iov_len == 0;
}

// Takes over the malloc'ed result of Extent_NameForDir and frees it, so that callers need not.
std::string FlatNameForDir(const char *path, const char *dir) {
  char *name = Extent_NameForDir(path, dir);
  std::string s = name;
  free(name);
  return s;
}

// Logs and hands err back unchanged, so that a failure can be logged and returned in one
// statement.
DiskLibError FlatFail(const char *path, const char *what, DiskLibError err, const char *reason) {
  Log(FLAT_LOG " \"%s\" : failed to %s (%d): %s.\n", path, what, (int)err, reason);
  return err;
}

// Opens the file named in a spec such as "d-flat.qdsk" 128, where the name stands in double quotes
// and the number is the extent's offset in the file in sectors. Once the AIO handle is open, an
// error return has to close it first; out is written only on success. With start and sectors both
// 0, the length is taken from the file instead of the caller.
DiskLibError FlatExtentOpen(uint32 flags, uint32, const char *fileSpec, const char *dir,
                            size_t ownerSize, uint64 start, uint64 sectors, DataKey *key,
                            DiskExtent **out) {
  const char *spec = fileSpec != NULL ? fileSpec : "";
  // The name is whatever lies between the first two quotes, so it may hold spaces but no quote. A
  // missing spec is treated as an empty one and fails here.
  const char *q1 = strchr(spec, '"');
  const char *q2 = q1 != NULL ? strchr(q1 + 1, '"') : NULL;
  if (q2 == NULL) {
    return FlatFail(spec, "parse", DiskLib_MakeError(DISKLIBERR_INVAL, 0),
                    "Failed to parse backing file name");
  }
  std::string name(q1 + 1, q2 - q1 - 1);
  long long offset = 0;
  // The offset is required: a spec that ends after the name is refused, as is a negative number.
  if (sscanf(q2 + 1, " %lld", &offset) != 1 || offset < 0) {
    return FlatFail(spec, "parse", DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0),
                    "Failed to parse backing file offset");
  }
  const char *reason = NULL;
  Bool confined = (flags & DISKLIB_OPEN_CONFINED) != 0;
  char *target = NULL;
  if (!Extent_NameIsSafe(name.c_str(), dir, confined, &reason, &target)) {
    return FlatFail(name.c_str(), "open", DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0), reason);
  }
  // Two paths are kept: openPath is what gets opened and may be the target of a link, while full
  // keeps the name as given, joined to dir if relative, for messages and for the descriptor text
  // made later.
  std::string openPath = target;
  free(target);
  std::string full = name;
  if (dir != NULL && dir[0] != '\0' && !File_IsFullPath(name.c_str())) {
    full = std::string(dir) + "/" + name;
  }

  DiskLibSettings *settings = DiskLib_GetSettings();
  Bool isDevice = Device_IsBlockDevice(full.c_str());
  const char *backend = (flags & DISKLIB_OPEN_BUFFERED) ? settings->defaultSimpleAioMgr
                                                        : settings->defaultUnbufAioMgr;
  uint32 access = AccessRead;
  if ((flags & DISKLIB_OPEN_READONLY) == 0) {
    access |= AccessWrite;
  }
  if (flags & DISKLIB_OPEN_SYNC) {
    access |= AccessSync;
  }
  // Lock files are never made beside host devices.
  if (settings->locking && (flags & DISKLIB_OPEN_LOCK) && !isDevice) {
    access |= AccessLock;
  }
  // Extent_NameIsSafe has already replaced an existing link by its target, so refusing links here
  // does not refuse a link that stays inside the folder.
  if (confined) {
    access |= AccessNoFollow;
  }
  AIOMgrHandle *aio = NULL;
  AIOMgrError aerr = AIOMgr_Open(&aio, openPath.c_str(), access, OpenExisting, backend);
  Bool unbuffered = TRUE;
  // The fallback covers files that can't be opened unbuffered. A failed lock is excepted: another
  // back end would not change who holds it, and the lock error must reach the caller as it is.
  if (AIOMGR_FAILED(aerr) && strcasecmp(backend, settings->defaultSimpleAioMgr) != 0 &&
      !(AIOMGR_KIND(aerr) == AIOMGR_KIND_FILEIO && AIOMGR_FILEIO(aerr) == FILEIO_LOCK_FAILED)) {
    Log(FLAT_LOG " Opening unbuffered failed; trying Simple\n");
    aerr = AIOMgr_Open(&aio, openPath.c_str(), access, OpenExisting, settings->defaultSimpleAioMgr);
    unbuffered = FALSE;
  } else if (strcasecmp(backend, settings->defaultSimpleAioMgr) == 0) {
    unbuffered = FALSE;
  }
  if (AIOMGR_FAILED(aerr)) {
    DiskLib_SetLastFailedFile(full.c_str());
    return FlatFail(full.c_str(), "open", DiskLib_MakeError(DISKLIBERR_IOMGR, aerr),
                    "AIOMgr_Open failed");
  }
  uint64 size = 0;
  // A device's capacity comes from DeviceFacts_Get, in sectors, rather than from the size of the
  // open handle.
  if (isDevice) {
    uint64 capacity = 0;
    DiskLibError err = DeviceFacts_Get(full.c_str(), &capacity, NULL, NULL, NULL);
    if (DISKLIB_FAILED(err)) {
      AIOMgr_Close(aio);
      return FlatFail(full.c_str(), "open", err, "Couldn't get device facts");
    }
    size = capacity * DISKLIB_SECTOR_SIZE;
  } else {
    aerr = AIOMgr_GetSize(aio, &size);
    if (AIOMGR_FAILED(aerr)) {
      AIOMgr_Close(aio);
      return FlatFail(full.c_str(), "open", DiskLib_MakeError(DISKLIBERR_IOMGR, aerr),
                      "Failed to get file size");
    }
  }
  uint64 offsetBytes = (uint64)offset * DISKLIB_SECTOR_SIZE;
  uint64 bytes = 0;
  // No length given: use what follows the offset, rounded down to whole sectors. A file of 1049000
  // bytes with offset 1 leaves 1048488 bytes, which gives 2047 sectors. An offset at or past the
  // end gives 0 here, and one past the end is refused just below.
  if (start == 0 && sectors == 0) {
    bytes = size > offsetBytes ? (size - offsetBytes) / DISKLIB_SECTOR_SIZE * DISKLIB_SECTOR_SIZE
                               : 0;
  } else {
    bytes = sectors * DISKLIB_SECTOR_SIZE;
  }
  // The first test catches an offset whose product with the sector size wrapped around. The second
  // must come before the third, since size - offsetBytes would wrap if the offset lay past the
  // end.
  if ((uint64)offset > UINT64_MAX / DISKLIB_SECTOR_SIZE || offsetBytes > size ||
      bytes > size - offsetBytes) {
    AIOMgr_Close(aio);
    return FlatFail(full.c_str(), "open", DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0),
                    "Size of extent in descriptor file larger than real size");
  }
  FlatExtent *f = static_cast<FlatExtent *>(
      DiskObject_Alloc(DISKOBJ_EXTENT, sizeof(FlatExtent), ownerSize, &flatExtentOps));
  f->aio = aio;
  // The extent holds its own reference, so the caller's key may be released independently of it.
  f->key = DataKey_Ref(key);
  f->fullPath = Util_SafeStrdup(full.c_str());
  f->dir = Util_SafeStrdup(dir != NULL ? dir : "");
  f->start = start;
  f->fileOffset = (uint64)offset;
  f->bytes = bytes;
  f->unbuffered = unbuffered;
  f->zeroFrom = UINT64_MAX;
  // FreshTake must come last in this chain because it uses up the entry: a read-only or info-only
  // open leaves it for a later writable one. Extents with a key are excluded, since zeros in the
  // file would not decrypt to zeros.
  if (!isDevice && key == NULL && (flags & (DISKLIB_OPEN_READONLY | DISKLIB_OPEN_INFO_ONLY)) == 0 &&
      FreshTake(full.c_str())) {
    f->zeroFrom = 0;
  }
  *out = &f->hdr;
  return DISKLIBERR_SUCCESS;
}

// The handle is closed first, before the key reference, the strings and the object itself go.
DiskLibError FlatExtentClose(DiskExtent *e) {
  FlatExtent *f = AsFlat(e);
  AIOMgr_Close(f->aio);
  DataKey_Release(f->key);
  free(f->fullPath);
  free(f->dir);
  DiskObject_Free(f);
  return DISKLIBERR_SUCCESS;
}

// Queues a piece, split into several requests if it is too large, and returns without waiting.
// startSector counts from the start of the extent. Whichever way a piece is handled, its full byte
// count is given to the tracker, either at once or through the contexts made for the requests.
DiskLibError FlatExtentDoIO(DiskExtent *e, DiskChain *, IOVector *piece, IOTracker *tracker) {
  FlatExtent *f = AsFlat(e);
  if (PieceHasNoData(piece)) {
    IOTracker_Complete(tracker, piece->numBytes, DISKLIBERR_SUCCESS);
    return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  }
  // Example with zeroFrom at 0: data written to sectors 0 to 127 moves it to 128, and zeros for
  // sector 200 are then skipped. Data at 1000 to 1007 moves it to 1008; sectors 128 to 999 may
  // still be zero, but zeros sent there are now written, which is slower but correct.
  if (!piece->read && f->zeroFrom != UINT64_MAX) {
    uint64 end = piece->startSector + piece->numSectors;
    if (piece->startSector >= f->zeroFrom && FlatPieceIsZero(piece)) {
      // Zeros over sectors that read as zeros already: nothing to write.
      IOTracker_Complete(tracker, piece->numBytes, DISKLIBERR_SUCCESS);
      return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
    }
    // Moved before the requests are queued, so that a later piece of zeros over the same sectors
    // is not skipped.
    if (end > f->zeroFrom) {
      f->zeroFrom = end;
    }
  }
  // At 512 bytes a sector the limit is 1 GiB a request. A piece of 5000000 sectors goes out as
  // 2097152, 2097152 and 805696. The split takes each part off piece, and the last round sends
  // piece itself and leaves through the break.
  while (piece->numSectors > 0) {
    IOVector *part = NULL;
    IOVector *v = piece;
    if (piece->numSectors > FLAT_MAX_TRANSFER_SECTORS) {
      part = IOVector_Split(piece, FLAT_MAX_TRANSFER_SECTORS, DISKLIB_SECTOR_SIZE);
      v = part;
    }
    uint64 offset = (v->startSector + f->fileOffset) * DISKLIB_SECTOR_SIZE;
    uint64 bytes = v->numBytes;
    uint64 sector = v->startSector + f->start;
    // A context is made for each request with that request's bytes, so the parts add up to the
    // whole piece in the tracker.
    void *ctx = IOTracker_NewAioContext(bytes, tracker);
    DiskLib_EncryptedRWv(f->key, f->aio, v->entries, (int)v->numEntries, !v->read, offset, bytes,
                         IOTracker_AioDone, ctx, sector);
    if (part != NULL) {
      IOVector_Free(part);
    } else {
      break;
    }
  }
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

// Refuses a request to allocate space in a file that is not being created.
DiskLibError FlatValidateCreateParam(const DiskLibExtentCreateParam *p) {
  if (p->allocate && !p->create) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  return DISKLIBERR_SUCCESS;
}

// Counts in sectors. A block device needs no space, and a file that is not allocated in full is
// counted as one sector. An existing file needs only what it lacks: with 1000 sectors present and
// 1500 wanted, 500 are added. The large-file check is made only from 0x400000 sectors on, which is
// 2 GiB at 512 bytes a sector.
DiskLibError FlatSpaceNeeded(const DiskLibExtentCreateParam *p, DiskLibSpaceNeeded **list,
                             Bool *fits) {
  if (Device_IsBlockDevice(p->backingFile)) {
    *fits = TRUE;
    return DISKLIBERR_SUCCESS;
  }
  uint64 needed = 1;
  if (p->allocate) {
    if (p->create) {
      needed = p->length;
    } else {
      int64 existing = File_GetSizeByName(p->backingFile);
      // A failed size query counts as an empty file; a partial last sector is not counted as
      // present.
      uint64 have = existing > 0 ? (uint64)existing / DISKLIB_SECTOR_SIZE : 0;
      needed = have >= p->length ? 0 : p->length - have;
    }
  }
  DiskLib_AddSpaceNeeded(list, p->backingFile, needed);
  *fits = p->length < 0x400000ull || File_SupportsLargeFiles(p->backingFile);
  return DISKLIBERR_SUCCESS;
}

// Reserves [*pos, end) of a new extent's file, moving *pos along, with the
// progress reported in the steps the zero writes would take (at most a thousandth
// of the whole each) and a reservation for every ten of them. A file system
// without the call leaves *pos where it was and the caller writes zeros.
DiskLibError FlatAllocate(AIOMgrHandle *aio, uint64 *pos, uint64 end, uint64 chunk,
                          DiskLibProgress *progress) {
  // For 10 GiB and a chunk of 1 MiB, a thousandth holds 10 whole chunks, so the step is 10 MiB and
  // one call reserves 100 MiB. Small ranges round down to 0 and use one chunk instead.
  uint64 step = (end - *pos) / 1000 / chunk * chunk;
  if (step < chunk) {
    step = chunk;
  }
  const uint64 stepsPerCall = 10;
  while (*pos < end) {
    uint64 n = end - *pos < step * stepsPerCall ? end - *pos : step * stepsPerCall;
    AIOMgrError aerr = AIOMgr_Allocate(aio, *pos, n);
    // Not an error: pos stays at the first byte not yet reserved, and FlatCreate goes on from
    // there with zero writes.
    if (AIOMGR_KIND(aerr) == AIOMGR_KIND_SYSTEM && AIOMGR_ERRNO(aerr) == EOPNOTSUPP) {
      return DISKLIBERR_SUCCESS;
    }
    if (AIOMGR_FAILED(aerr)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
    }
    // Reports the range just reserved in small steps, checking for cancellation after each. On a
    // cancel pos may therefore lie before the end of what was reserved.
    for (uint64 done = 0; done < n;) {
      uint64 k = n - done < step ? n - done : step;
      done += k;
      *pos += k;
      DiskLib_ProgressAdd(progress, k);
      if (progress != NULL && progress->cancelled) {
        return DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
      }
    }
  }
  return DISKLIBERR_SUCCESS;
}

// Makes a new backing file or lengthens an existing one. With allocate the range is reserved or
// filled with zeros; without it only the last sector is written, which gives the file its full
// length and leaves the rest unwritten. If a new file can't be completed it is deleted, while an
// existing one is kept.
DiskLibError FlatCreate(const DiskLibExtentCreateParam *p, DataKey *key, uint64 start,
                        DiskLibProgress *progress) {
  DiskLibSettings *settings = DiskLib_GetSettings();
  AIOMgrHandle *aio = NULL;
  // CreateNew makes the open fail if the file is already there, and that return comes before the
  // unlink below, so a file that was there before is not deleted.
  AIOMgrError aerr = AIOMgr_Open(&aio, p->backingFile, AccessRead | AccessWrite,
                                 p->create ? CreateNew : OpenExisting,
                                 settings->defaultSimpleAioMgr);
  if (AIOMGR_FAILED(aerr)) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  uint64 end = p->length * DISKLIB_SECTOR_SIZE;
  uint64 pos = 0;
  uint64 chunk = DISKLIB_SECTOR_SIZE;
  if (p->allocate) {
    chunk = settings->flatAllocWriteSize * DISKLIB_SECTOR_SIZE;
    pos = 0;
  } else {
    // For 2048 sectors of 512 bytes this is byte 1048064, so that one write ends exactly at 1 MiB.
    // A length of 0 gives 0, and nothing is written.
    pos = end >= DISKLIB_SECTOR_SIZE ? end - DISKLIB_SECTOR_SIZE : 0;
  }
  // A write size of 0 in the settings would make the write loop run forever and divide by zero in
  // FlatAllocate.
  if (chunk == 0) {
    chunk = DISKLIB_SECTOR_SIZE;
  }
  Bool skip = FALSE;
  uint64 size = 0;
  if (!p->create) {
    // Nothing is written to a device, whose size is fixed, or to a file that is already long
    // enough.
    skip = Device_IsBlockDevice(p->backingFile) ||
           (AIOMGR_SUCCEEDED(AIOMgr_GetSize(aio, &size)) && size >= end);
    if (!skip && p->allocate) {
      // An existing file grows: its bytes stay, only the new end is zero-filled.
      pos = size / DISKLIB_SECTOR_SIZE * DISKLIB_SECTOR_SIZE;
    }
  }
  DiskLibError err = DISKLIBERR_SUCCESS;
  // A file of 1000 bytes puts pos at 512, before its end, so the reservation is passed over and
  // the partial sector is written. With a key the zeros must be encrypted, so they have to be
  // written too.
  if (!skip && p->allocate && key == NULL && pos < end && pos >= size) {
    // Plain zeros need not be written: the file system reserves the range and
    // reads it as zeros (past the old end only: a partial last sector of a file
    // that grows is zeroed by a write). Where it cannot, the zeros are written below.
    err = FlatAllocate(aio, &pos, end, chunk, progress);
  }
  // Sized after the reservation: if that covered the whole range, no buffer is allocated.
  std::vector<uint8> zeros(pos < end ? chunk : 0, 0);
  while (DISKLIB_SUCCEEDED(err) && !skip && pos < end) {
    uint64 n = end - pos < chunk ? end - pos : chunk;
    struct iovec v = {zeros.data(), (size_t)n};
    // No callback is passed, so the result is in the return value and the buffer can be reused in
    // the next round. The last argument counts from the start of the disk: with start 2048 and pos
    // at 1 MiB it is 4096.
    aerr = DiskLib_EncryptedRWv(key, aio, &v, 1, TRUE, pos, n, NULL, NULL,
                                start + pos / DISKLIB_SECTOR_SIZE);
    if (AIOMGR_FAILED(aerr)) {
      err = DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
      break;
    }
    pos += n;
    DiskLib_ProgressAdd(progress, n);
    if (progress != NULL && progress->cancelled) {
      err = DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
      break;
    }
  }
  // Closed before the unlink and before FreshRemember, which needs the file's final times.
  AIOMgr_Close(aio);
  if (DISKLIB_FAILED(err) && p->create) {
    File_Unlink(p->backingFile);
  } else if (p->create && key == NULL && !skip) {
    FreshRemember(p->backingFile);
  }
  return err;
}

// Writes the name and offset in the form that FlatExtentOpen parses, after the word FLAT. The name
// is shortened to its last part when the file lies in dir. The caller frees the string.
char *FlatMakeDescriptorLine(const DiskLibExtentCreateParam *p, const char *dir) {
  std::string name = FlatNameForDir(p->backingFile, dir);
  return Str_AllocFormat(NULL, "FLAT \"%s\" %llu\n", name.c_str(),
                         (unsigned long long)p->backingFileOffset);
}

// Rebuilds the spec from the open extent, so it follows a name changed through FlatSetInfo.
char *FlatGetFileSpec(DiskExtent *e) {
  FlatExtent *f = AsFlat(e);
  std::string name = FlatNameForDir(f->fullPath, f->dir);
  return Str_AllocFormat(NULL, "\"%s\" %llu", name.c_str(), (unsigned long long)f->fileOffset);
}

// Hands out a new structure with its own copy of the name, to be freed with
// DiskLib_FreeExtentInfo. The sectors before the offset are not counted.
DiskLibError FlatGetInfo(DiskExtent *e, ExtentInfo **out) {
  FlatExtent *f = AsFlat(e);
  ExtentInfo *info = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *info));
  info->fileName = Util_SafeStrdup(f->fullPath);
  info->sectors = f->bytes / DISKLIB_SECTOR_SIZE;
  info->hostBytes = f->bytes;
  info->type = EXTENT_TYPE_FLAT;
  *out = info;
  return DISKLIBERR_SUCCESS;
}

// Only the recorded name can be changed. The open handle stays on the same file, and the other
// fields of info are ignored.
DiskLibError FlatSetInfo(DiskExtent *e, const ExtentInfo *info) {
  FlatExtent *f = AsFlat(e);
  if (info->fileName != NULL) {
    free(f->fullPath);
    f->fullPath = Util_SafeStrdup(info->fileName);
  }
  return DISKLIBERR_SUCCESS;
}

Bool FlatPoll(DiskExtent *e) {
  return AIOMgr_Poll(AsFlat(e)->aio, NULL, NULL);
}

// Mode 3 turns the AIO manager's hint on and mode 2 turns it off; other modes are accepted without
// effect.
DiskLibError FlatSetIOMode(DiskExtent *e, int mode) {
  if (mode == 2 || mode == 3) {
    AIOMgr_Hint(AsFlat(e)->aio, mode == 3);
  }
  return DISKLIBERR_SUCCESS;
}

DiskLibError ZeroExtentOpen(uint32, uint32, const char *, const char *, size_t ownerSize, uint64,
                            uint64, DataKey *, DiskExtent **out) {
  ZeroExtent *z = static_cast<ZeroExtent *>(
      DiskObject_Alloc(DISKOBJ_EXTENT, sizeof(ZeroExtent), ownerSize, &zeroExtentOps));
  *out = &z->hdr;
  return DISKLIBERR_SUCCESS;
}

DiskLibError ZeroExtentClose(DiskExtent *e) {
  DiskObject_Free(e);
  return DISKLIBERR_SUCCESS;
}

// Completes the tracker before returning, as no request is queued. Placeholder pieces have no
// memory to fill, hence the check before the memset.
DiskLibError ZeroExtentDoIO(DiskExtent *, DiskChain *, IOVector *piece, IOTracker *tracker) {
  if (piece->read) {
    if (!PieceHasNoData(piece)) {
      for (uint32 i = 0; i < piece->numEntries; i++) {
        memset(piece->entries[i].iov_base, 0, piece->entries[i].iov_len);
      }
    }
  } else {
    Log("Writing to Zero extent!\n");
  }
  IOTracker_Complete(tracker, piece->numBytes, DISKLIBERR_SUCCESS);
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

char *ZeroMakeDescriptorLine(const DiskLibExtentCreateParam *, const char *) {
  return Util_SafeStrdup("ZERO\n");
}

// The rest of the structure stays zeroed, including the null file name, which
// DiskLib_FreeExtentInfo can free as it is.
DiskLibError ZeroGetInfo(DiskExtent *, ExtentInfo **out) {
  ExtentInfo *info = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *info));
  info->type = EXTENT_TYPE_ZERO;
  *out = info;
  return DISKLIBERR_SUCCESS;
}

Bool ZeroPoll(DiskExtent *) {
  return FALSE;
}

// Logs a warning and leaves the out pointer unwritten.
DiskLibError QuarnOpen(uint32, uint32, const char *, const char *, size_t, uint64, uint64,
                       DataKey *, DiskExtent **) {
  Warning("QuarnExtentOpen: Quarn not supported on this product.\n");
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError QuarnValidate(const DiskLibExtentCreateParam *) {
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

} // namespace

// ----- Shared defaults -----

DiskLibError ExtentDefaults_Open(uint32, uint32, const char *, const char *, size_t, uint64, uint64,
                                 DataKey *, DiskExtent **) {
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError ExtentDefaults_Close(DiskExtent *) {
  return DISKLIBERR_SUCCESS;
}

// The error goes to the tracker along with the piece's full byte count, so the request still
// finishes; the return value says only that the outcome is reported there.
DiskLibError ExtentDefaults_DoIO(DiskExtent *, DiskChain *, IOVector *piece, IOTracker *tracker) {
  IOTracker_Complete(tracker, piece->numBytes, DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0));
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError ExtentDefaults_ValidateCreateParam(const DiskLibExtentCreateParam *) {
  return DISKLIBERR_SUCCESS;
}

DiskLibError ExtentDefaults_GetSpaceNeeded(const DiskLibExtentCreateParam *, DiskLibSpaceNeeded **,
                                           Bool *fits) {
  *fits = TRUE;
  return DISKLIBERR_SUCCESS;
}

DiskLibError ExtentDefaults_Create(const DiskLibExtentCreateParam *, DataKey *, uint64,
                                   DiskLibProgress *) {
  return DISKLIBERR_SUCCESS;
}

// Has no sensible default: a back end whose extents are written to a descriptor must supply its
// own.
char *ExtentDefaults_MakeDescriptorLine(const DiskLibExtentCreateParam *, const char *) {
  NOT_REACHED();
}

char *ExtentDefaults_GetFileSpec(DiskExtent *) {
  return Util_SafeStrdup("");
}

uint64 ExtentDefaults_GetDescriptorOffset(const DiskLibExtentCreateParam *) {
  NOT_REACHED();
}

DiskLibError ExtentDefaults_GetInfo(DiskExtent *, ExtentInfo **) {
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError ExtentDefaults_SetInfo(DiskExtent *, const ExtentInfo *) {
  return DISKLIBERR_SUCCESS;
}

DiskLibError ExtentDefaults_GetFragmentation(DiskExtent *, uint64 *fragmented, uint64 *total) {
  *fragmented = 0;
  *total = 0;
  return DISKLIBERR_SUCCESS;
}

DiskLibError ExtentDefaults_Defragment(DiskExtent *extent, IOTracker *tracker, DiskLibProgress *) {
  // The extent's share of its link's request: the sectors the link gave it.
  IOTracker_Complete(tracker, Extent_Node(extent)->sectors * DISKLIB_SECTOR_SIZE,
                     DISKLIBERR_SUCCESS);
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

// Does no work, but has to complete the extent's share of the request just as defragmenting does.
DiskLibError ExtentDefaults_Shrink(DiskExtent *extent, IOTracker *tracker,
                                   DiskLibProgress *progress, Bool, uint32) {
  return ExtentDefaults_Defragment(extent, tracker, progress);
}

Bool ExtentDefaults_GetWorkSize(int, DiskExtent *, uint64 *sectors) {
  *sectors = 0;
  return TRUE;
}

// The null result needs no cleanup, which is why ExtentDefaults_FreeCheckResult does nothing.
DiskLibError ExtentDefaults_Check(DiskExtent *, DiskLibCheckInfo *, void **result) {
  *result = NULL;
  return DISKLIBERR_SUCCESS;
}

DiskLibError ExtentDefaults_Repair(DiskExtent *, void *) {
  return DISKLIBERR_SUCCESS;
}

void ExtentDefaults_FreeCheckResult(void *) {}

DiskLibError ExtentDefaults_GetLegacyInfo(DiskExtent *, LegacyExtentInfo **) {
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError ExtentDefaults_SetLegacyInfo(DiskExtent *, const LegacyExtentInfo *) {
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

Bool ExtentDefaults_Poll(DiskExtent *) {
  return FALSE;
}

DiskLibError ExtentDefaults_SetIOMode(DiskExtent *, int) {
  return DISKLIBERR_SUCCESS;
}

void ExtentDefaults_FlushMetadata(DiskExtent *) {}

DiskLibError ExtentDefaults_MarkAllocated(DiskExtent *, uint64, BitVector *,
                                          uint64 *metadataSectors) {
  *metadataSectors = 0;
  return DISKLIBERR_SUCCESS;
}

// Routes the piece unsplit as present in this extent, for back ends that have no unallocated parts
// to look up elsewhere in the chain.
DiskLibError ExtentDefaults_RouteWhole(DiskExtent *extent, DiskLink *link, DiskChain *chain,
                                       IOVector *piece, IOTracker *tracker, IOHooks *hooks) {
  return DiskLinkRouteIO(link, chain, extent, piece, tracker, EXTENT_PRESENT, hooks);
}

// Accepts null. The parent's name is freed only when the structure is marked as its owner;
// otherwise it belongs to someone else.
void DiskLib_FreeExtentInfo(ExtentInfo *info) {
  if (info == NULL) {
    return;
  }
  free(info->fileName);
  if (info->ownsParentFileName) {
    free(info->parentFileName);
  }
  free(info);
}

// Returns a new string that the caller frees: the bare file name if the path's folder is dir,
// otherwise the whole path. Folders are compared as text, so two spellings of one folder count as
// different. A path without a folder matches the dir ".".
char *Extent_NameForDir(const char *path, const char *dir) {
  char *pdir = NULL;
  char *base = NULL;
  File_GetPathName(path, &pdir, &base);
  char *name = NULL;
  if (dir != NULL && (strcmp(pdir, dir) == 0 || (pdir[0] == '\0' && strcmp(dir, ".") == 0))) {
    name = base;
    // Ownership moves to name; clearing base keeps the free below from releasing the result.
    base = NULL;
  } else {
    name = Util_SafeStrdup(path);
  }
  free(pdir);
  free(base);
  return name;
}

// Decides whether a backing file name may be opened, and through which path. Without confined,
// only the kind of file matters. With it, the name must be relative, have no ".." part and, if the
// file exists, lead to a regular file inside dir. A file that doesn't exist passes, and the open
// then reports it. openPath may be null; it is set only on TRUE, and the caller frees it.
Bool Extent_NameIsSafe(const char *name, const char *dir, Bool confined, const char **reason,
                       char **openPath) {
  std::string n = name != NULL ? name : "";
  std::string full = dir != NULL && dir[0] != '\0' && !File_IsFullPath(n.c_str())
                         ? std::string(dir) + "/" + n
                         : n;
  *reason = NULL;
  std::string target = full;
  struct stat st;
  // stat follows links, so the type checks below look at the target of a link and not at the link.
  Bool exists = stat(full.c_str(), &st) == 0;
  if (!confined) {
    // Devices are what such disks are made of; a FIFO or a socket would only
    // block the open.
    if (exists && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
      *reason = "Backing file is not a regular file or a device";
    }
  } else if (n.empty()) {
    *reason = "Empty backing file name";
  } else if (File_IsFullPath(n.c_str())) {
    *reason = "Backing file name is an absolute path";
  } else {
    size_t pos = 0;
    // Walks the parts between slashes: "sub/../x" is refused at its second part, while "a..b" is
    // one harmless part. The bound includes n.size() so that the empty part after a trailing slash
    // is visited too, which find and compare both allow.
    while (pos <= n.size() && *reason == NULL) {
      size_t slash = n.find('/', pos);
      if (slash == std::string::npos) {
        slash = n.size();
      }
      if (n.compare(pos, slash - pos, "..") == 0 && slash - pos == 2) {
        *reason = "Backing file name leaves the disk's folder";
      }
      pos = slash + 1;
    }
    if (*reason == NULL && exists) {
      char resolved[PATH_MAX];
      char folder[PATH_MAX];
      const char *d = dir != NULL && dir[0] != '\0' ? dir : ".";
      if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
        *reason = "Backing file is a device";
      } else if (!S_ISREG(st.st_mode)) {
        *reason = "Backing file is not a regular file";
      } else if (realpath(full.c_str(), resolved) == NULL || realpath(d, folder) == NULL) {
        *reason = "Backing file cannot be resolved";
      } else {
        // Links are followed to the end: the file itself must lie in the folder.
        std::string inside = std::string(folder) + (folder[1] != '\0' ? "/" : "");
        // The slash at the end of inside matters: without it "/disks/ab/x" would pass as lying in
        // "/disks/a". The root folder already ends in one and gets no second.
        if (strncmp(resolved, inside.c_str(), inside.size()) != 0) {
          *reason = "Backing file leads outside the disk's folder";
        } else {
          // A name that is a link is opened through its target, so that the
          // open itself may refuse links; any other name is opened as it is.
          struct stat lst;
          if (lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            target = resolved;
          }
        }
      }
    }
  }
  if (*reason != NULL) {
    // A leading "./" is dropped so that the reported name reads like the one in the descriptor.
    DiskLib_SetLastFailure(full.compare(0, 2, "./") == 0 ? full.c_str() + 2 : full.c_str(),
                           *reason);
    return FALSE;
  }
  if (openPath != NULL) {
    *openPath = Util_SafeStrdup(target.c_str());
  }
  return TRUE;
}

const ExtentOps flatExtentOps = [] {
  ExtentOps ops = ExtentOps_Defaults();
  ops.name = "flat";
  ops.open = FlatExtentOpen;
  ops.close = FlatExtentClose;
  ops.doIO = FlatExtentDoIO;
  ops.validateCreateParam = FlatValidateCreateParam;
  ops.getSpaceNeeded = FlatSpaceNeeded;
  ops.create = FlatCreate;
  ops.makeDescriptorLine = FlatMakeDescriptorLine;
  ops.getFileSpec = FlatGetFileSpec;
  ops.getInfo = FlatGetInfo;
  ops.setInfo = FlatSetInfo;
  ops.poll = FlatPoll;
  ops.setIOMode = FlatSetIOMode;
  return ops;
}();

const ExtentOps zeroExtentOps = [] {
  ExtentOps ops = ExtentOps_Defaults();
  ops.name = "Zero";
  ops.open = ZeroExtentOpen;
  ops.close = ZeroExtentClose;
  ops.doIO = ZeroExtentDoIO;
  ops.makeDescriptorLine = ZeroMakeDescriptorLine;
  ops.getInfo = ZeroGetInfo;
  ops.poll = ZeroPoll;
  return ops;
}();

// Cluster file-system extents open with a clear refusal: two tables, one name.
const auto quarnTable = [] {
  ExtentOps ops = ExtentOps_Defaults();
  ops.name = "quarn";
  ops.open = QuarnOpen;
  ops.validateCreateParam = QuarnValidate;
  return ops;
};
// Separate objects, so the two types can be told apart by the address of their table although the
// contents are the same.
const ExtentOps quarnExtentOps = quarnTable();
const ExtentOps quarnSparseExtentOps = quarnTable();

// Returns a shared table that must not be freed, or NULL for an unknown type, which the caller has
// to check before using an operation.
const ExtentOps *Extent_OpsForType(uint32 type) {
  switch (type) {
  case EXTENT_TYPE_SPARSE:
    return &sparseExtentOps;
  case EXTENT_TYPE_FLAT:
    return &flatExtentOps;
  case EXTENT_TYPE_ZERO:
    return &zeroExtentOps;
  case EXTENT_TYPE_QUARN:
    return &quarnExtentOps;
  case EXTENT_TYPE_VPCSPARSE:
    return &vpcSparseExtentOps;
  case EXTENT_TYPE_NBD:
    return &nbdExtentOps;
  case EXTENT_TYPE_VPCFLAT:
    return &vpcFlatExtentOps;
  case EXTENT_TYPE_QUARNSPARSE:
    return &quarnSparseExtentOps;
  case EXTENT_TYPE_BLKLST:
    return &blklstExtentOps;
  default:
    return NULL;
  }
}
