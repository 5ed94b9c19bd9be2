// Checkpoint files. Numbers in the file are little-endian and every field is
// read and written byte by byte, never as a C structure. The handle keeps its
// own idea of the file offset; a transfer seeks first when the file stands
// elsewhere, so a jump is only a change of that number.
//
// What the reader finds in a damaged file (a bad name length, a tag of type 0, an
// inline value longer than 8 bytes, more groups than a handle holds, a group
// reaching past the end of the file, a block whose data offset points back or
// past the end of its group, a zlib stream that is damaged or ends early) ends
// the group, the block or the restore in an orderly way; nothing is read into
// the handle's tables beyond their size.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>
#include <zlib.h>

#include "lib/checkpointdumper/dumper.h"
#include "lib/encFile/encFile.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileReplace.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

namespace {

// Three 4-byte fields: magic, version and group count. The group descriptors follow directly
// behind them.
const uint64 HEADER_SIZE = 12;
// A 64-byte name, then position and size in 8 bytes each. The older layout stores both in 4 bytes,
// hence 72.
const uint64 GROUP_DESC_V8 = 80;
const uint64 GROUP_DESC_V7 = 72;
// One less than the 64-byte name arrays, so the reader can put a terminating zero at index
// nameLen. The length itself is stored in the upper byte of the item tag.
const uint32 NAME_MAX_LEN = 63;
// For inline items the type number is the value's byte count, so types 1 to 8 are values and 9 to
// 61 are rejected on reading.
const uint32 INLINE_MAX = 8;
// The two block types take the top of the six-bit type field, clear of the inline lengths.
const int TYPE_COMPRESSED = 62;
const int TYPE_PLAIN = 63;
// Differs from any offset a transfer can start at, so comparing it with the wanted position forces
// a seek.
const uint64 UNKNOWN_OFFSET = ~(uint64)0;
// zlib counts in uInt; larger transfers go in pieces of this size.
const size_t ZLIB_PIECE = (size_t)1 << 30;

// The two read states differ in where the handle goes when the block ends: a scanned block
// continues behind its data, a pending one returns to the point the group scan had reached.
enum {
  BLOCK_NONE = 0,
  BLOCK_READ_SCANNED = 1,
  BLOCK_READ_PENDING = 2,
  BLOCK_WRITE = 3,
};

// In memory, position and size are 64 bits wide for both layouts. Position is an absolute file
// offset, and size includes the 2-byte zero tag that ends the group.
struct DumperGroup {
  char name[64];
  uint64 position;
  uint64 size;
};

// One parsed item. The tag packs the type in bits 0-5, the number of indices in bits 6-7 and the
// name length in bits 8-15. A 4-byte value named "cpu" with one index gives 4 + 64 + 768 = 836, or
// 0x0344. An index that is not stored reads as -1. For blocks, storedLength counts bytes in the
// file and size counts bytes after inflating; the two are equal for plain blocks.
struct DumperItem {
  uint16 tag;
  char name[64];
  int32 i, j;
  uint8 value[INLINE_MAX];
  uint64 storedLength; // inline items: the value's byte count
  uint64 size;
  uint64 dataOffset;
};

int ItemType(uint16 tag) {
  return tag & 0x3F;
}

Bool ItemIsBlock(const DumperItem &item) {
  int type = ItemType(item.tag);
  return type == TYPE_PLAIN || type == TYPE_COMPRESSED;
}

// Lowest byte first on any host: 0x0344 in two bytes becomes 44 03. Bits above the requested width
// are dropped.
void PutLE(uint8 *p, uint64 value, int bytes) {
  for (int k = 0; k < bytes; k++) {
    p[k] = (uint8)(value >> (8 * k));
  }
}

// The cast to 64 bits comes before the shift; without it, bytes from the fifth on would be shifted
// beyond the width of int.
uint64 GetLE(const uint8 *p, int bytes) {
  uint64 value = 0;
  for (int k = 0; k < bytes; k++) {
    value |= (uint64)p[k] << (8 * k);
  }
  return value;
}

} // namespace

// State for one save or one restore at a time. The group table, position and block fields serve
// both directions, and blockState decides which calls are accepted.
struct Dumper {
  uint32 magic = 0;
  uint32 version = 0;
  // While saving, this is also the index of the group being written; the group is counted once
  // Dumper_EndGroup has closed it.
  uint32 groupCount = 0;
  DumperGroup groups[DUMPER_MAX_GROUPS] = {};
  DumperGroup *currentGroup = nullptr;
  // Items the scan passed over while looking for another one. Block entries hold just the offset
  // and lengths, not the data.
  std::list<DumperItem> pending;
  Bool plainWritable = FALSE;
  // Offset of the next transfer. It may differ from where the file stands; DumperSeekFile brings
  // the two together.
  uint64 position = 0;
  // Bytes of the open block still to be transferred, counted before compression or after
  // inflating.
  uint64 remaining = 0;
  int blockState = BLOCK_NONE;
  // Where the stored-length field of the newest long-format block lies, so that
  // Dumper_EndWriteBlock can go back and fill in the compressed length.
  uint64 blockHeaderPosition = 0;
  uint64 blockDataStart = 0;
  uint64 blockEnd = 0;
  // Scan position to return to after a block that came from the pending list.
  uint64 savedPosition = 0;
  void *file = nullptr;
  z_stream stream = {};
  std::unique_ptr<uint8[]> buffer; // only while a compressed block is open
  // Stored bytes of the open compressed block not yet read from the file. It bounds the input
  // reads, so inflating cannot run on into the next item.
  uint64 compressedRemaining = 0;
  // Selects the 8-byte descriptor and block header fields. Compressed blocks need it, because the
  // short header has room for one length only.
  Bool longFormat = FALSE;
  int compressionLevel = 0;
  Bool endMarkerWritten = FALSE;
  DumperOpenFn open = nullptr;
  DumperFileOps ops = {};

  Bool forWrite = FALSE;
  Bool blockCompressed = FALSE;
  Bool blockFailed = FALSE;       // the open block's stream broke; it delivers nothing more
  Bool streamEnded = FALSE;       // inflate met the end of the open block's stream
  uint64 fileOffset = 0;          // where the file stands, or UNKNOWN_OFFSET
  FileReplace *replace = nullptr; // a save over an existing file
  std::string openError;          // why the last default open failed
};

/*
 * The default file operations: the encrypted-file layer.
 */

static EncFile *DumperEncFile(Dumper *d) {
  return (EncFile *)d->file;
}

// The handle is forgotten even when closing fails, so a failed close is not tried a second time.
static Bool DumperEncClose(Dumper *d) {
  int res = EncFile_Close(DumperEncFile(d));
  d->file = nullptr;
  return res == 0;
}

// End of file is not logged here; the caller sees it as a count below the requested length.
static size_t DumperEncRead(Dumper *d, void *buf, size_t length) {
  size_t got = 0;
  EncFileResult res = EncFile_Read(DumperEncFile(d), buf, length, &got);
  if (res != FILEIO_SUCCESS && res != FILEIO_READ_ERROR_EOF) {
    Log("DUMPER: file read failed with %d", (int)res);
  }
  return got;
}

// The result code is not used. A failure shows as a count below the requested length, which the
// callers compare.
static size_t DumperEncWrite(Dumper *d, const void *buf, size_t length) {
  size_t written = 0;
  EncFile_Write(DumperEncFile(d), buf, length, &written);
  return written;
}

// An offset above INT64_MAX is refused before the cast, which would otherwise turn it negative.
// The seek counts as done only when the reported offset equals the requested one.
static Bool DumperEncSeek(Dumper *d, uint64 offset) {
  return offset <= (uint64)INT64_MAX &&
         EncFile_Seek(DumperEncFile(d), (int64)offset, FILEIO_SEEK_BEGIN) == (int64)offset;
}

// Turns the truth value of the truncate into this operation's convention of 0 for success and -1
// for failure.
static int DumperEncSetSize(Dumper *d, uint64 size) {
  return EncFile_Truncate(DumperEncFile(d), size) ? 0 : -1;
}

static int64 DumperEncGetSize(Dumper *d) {
  return EncFile_GetSize(DumperEncFile(d));
}

static const DumperFileOps dumperDefaultOps = {
    DumperEncClose, DumperEncRead,    DumperEncWrite,
    DumperEncSeek,  DumperEncSetSize, DumperEncGetSize,
};

// A file is created with the FileIO layer's own mode (0600); the process umask
// is left alone.
static void *DumperOpenFile(Dumper *d, const char *path, Bool create, uint32 access,
                            CryptoKey *key) {
  EncFile *file = nullptr;
  EncFileResult res = EncFile_Open(&file, path, access | AccessRead,
                                   create ? CreateOrTruncate : OpenExisting, key);
  if (res != FILEIO_SUCCESS) {
    // Result codes above FILEIO_WRITE_ERROR_DQUOT get their text from the encrypted-file layer,
    // the others from errno. The text is copied at once, before another call can change errno.
    d->openError = res > FILEIO_WRITE_ERROR_DQUOT ? EncFile_ErrorText(res) : LastErrnoString();
    return nullptr;
  }
  // Set only when there is no key and write access was asked for.
  d->plainWritable = key == nullptr && (access & AccessWrite) != 0;
  // The default operations cast the handle's file to EncFile, so they must go with a file opened
  // here. This also replaces operations set earlier through Dumper_SetFileOps.
  d->ops = dumperDefaultOps;
  return file;
}

static const DumperFileOps &DumperOps(const Dumper *d) {
  return d->ops;
}

static Bool DumperIsOpen(const Dumper *d) {
  return d->file != nullptr;
}

static const char *DumperOpenErrorText(Dumper *d) {
  return d->openError.empty() ? LastErrnoString() : d->openError.c_str();
}

// After a failed seek the offset is marked unknown, so the next transfer seeks again instead of
// trusting a stale value.
static Bool DumperSeekFile(Dumper *d) {
  if (d->fileOffset == d->position) {
    return TRUE;
  }
  if (!DumperOps(d).seek(d, d->position)) {
    d->fileOffset = UNKNOWN_OFFSET;
    return FALSE;
  }
  d->fileOffset = d->position;
  return TRUE;
}

// Writes at the handle's position and moves it by the bytes requested.
static size_t DumperWrite(Dumper *d, const void *buf, size_t length) {
  size_t actual = 0;
  if (length > 0 && DumperSeekFile(d)) {
    // After a short write it is unclear where the file stands, so the offset becomes unknown. The
    // position still moves by the full length, which keeps the offsets of whatever follows
    // independent of the failure.
    actual = DumperOps(d).write(d, buf, length);
    d->fileOffset = actual == length ? d->position + length : UNKNOWN_OFFSET;
  }
  d->position += length;
  return actual;
}

// The counterpart of DumperWrite, with the same rules: a short read leaves the file offset
// unknown, yet the position moves by the whole length. A length of 0 touches neither the file nor
// the offset.
static size_t DumperRead(Dumper *d, void *buf, size_t length) {
  size_t actual = 0;
  if (length > 0 && DumperSeekFile(d)) {
    actual = DumperOps(d).read(d, buf, length);
    d->fileOffset = actual == length ? d->position + length : UNKNOWN_OFFSET;
  }
  d->position += length;
  return actual;
}

// At most 8 bytes, the size of the local buffer.
static Bool DumperWriteLE(Dumper *d, uint64 value, int bytes) {
  uint8 buf[8];
  PutLE(buf, value, bytes);
  return DumperWrite(d, buf, (size_t)bytes) == (size_t)bytes;
}

// On a short read *value is left as it was, so callers must check the result or set a starting
// value.
static Bool DumperReadLE(Dumper *d, uint64 *value, int bytes) {
  uint8 buf[8];
  if (DumperRead(d, buf, (size_t)bytes) != (size_t)bytes) {
    return FALSE;
  }
  *value = GetLE(buf, bytes);
  return TRUE;
}

// Having no open file counts as success. The handle's file is cleared here as well, since a close
// operation supplied by the caller need not do it.
static Bool DumperCloseFile(Dumper *d) {
  if (!DumperIsOpen(d)) {
    return TRUE;
  }
  Bool ok = DumperOps(d).close(d);
  d->file = nullptr;
  d->fileOffset = UNKNOWN_OFFSET;
  return ok;
}

// Ends an open zlib stream and drops its buffer.
static void DumperEndStream(Dumper *d) {
  // The buffer doubles as the sign that a zlib stream is open: it is allocated after a successful
  // init and released here, so calling this twice does no harm.
  if (d->buffer == nullptr) {
    return;
  }
  // blockState tells which kind of stream is open, so callers must run this before resetting that
  // state. The result of deflateEnd is not checked; zlib reports Z_DATA_ERROR for a stream dropped
  // before its end, as happens when a save is abandoned.
  if (d->blockState == BLOCK_WRITE) {
    deflateEnd(&d->stream);
  } else {
    int res = inflateEnd(&d->stream);
    if (res != Z_OK) {
      Log("DUMPER: inflateEnd returned %d\n", res);
    }
  }
  d->buffer.reset();
  d->blockCompressed = FALSE;
}

// Drops any open block and the position within the groups. The file, the group table and the
// header fields are kept. The stream must end first, while blockState still says whether it was
// deflating or inflating.
static void DumperResetState(Dumper *d) {
  DumperEndStream(d);
  d->pending.clear();
  d->currentGroup = nullptr;
  d->blockState = BLOCK_NONE;
  d->blockFailed = FALSE;
  d->remaining = 0;
}

static void DumperAllocBuffer(Dumper *d) {
  d->buffer.reset(new (std::nothrow) uint8[DUMPER_ZLIB_BUFFER_SIZE]);
  if (d->buffer == nullptr) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
}

const char *Dumper_ErrorText(DumperError err) {
  switch (err) {
  case DUMPER_SUCCESS:
    return "The operation completed successfully.";
  case DUMPER_NEED_KEY:
    return "Required key was not supplied.";
  case DUMPER_BAD_FORMAT:
    return "Unrecognized data format.";
  case DUMPER_IO_ERROR:
    return "I/O error.";
  case DUMPER_CRYPTO_FAILED:
    return "Cryptography failed.";
  case DUMPER_UNKNOWN_ERROR:
    return "Unknown error.";
  case DUMPER_OPEN_FAILED:
    return "Can't open the file";
  case DUMPER_BAD_MAGIC:
    return "Bad magic in the header";
  case DUMPER_NEWER_VERSION:
    return "Checkpoint is from a newer version";
  }
  return "Unknown dumper error.";
}

Dumper *Dumper_Alloc(void) {
  Dumper *d = new (std::nothrow) Dumper();
  if (d == nullptr) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  d->open = DumperOpenFile;
  d->ops = dumperDefaultOps;
  d->fileOffset = UNKNOWN_OFFSET;
  return d;
}

// Also the way to give up a save: an open stream is ended, the file is closed, and a replacement
// that was not committed is aborted.
void Dumper_Free(Dumper *d) {
  if (d == nullptr) {
    return;
  }
  DumperResetState(d);
  DumperCloseFile(d);
  FileReplace_Abort(d->replace);
  delete d;
}

// Passing null restores the default open function. The previous one is returned so the caller can
// put it back.
DumperOpenFn Dumper_SetOpenFunction(Dumper *d, DumperOpenFn open) {
  DumperOpenFn old = d->open;
  d->open = open != nullptr ? open : DumperOpenFile;
  return old;
}

// Missing members, or a null table, fall back to the defaults. These treat the handle's file as an
// EncFile, so a caller whose open function returns something else must supply every operation that
// will be used.
void Dumper_SetFileOps(Dumper *d, const DumperFileOps *ops) {
  DumperFileOps o = ops != nullptr ? *ops : DumperFileOps{};
  d->ops.close = o.close != nullptr ? o.close : dumperDefaultOps.close;
  d->ops.read = o.read != nullptr ? o.read : dumperDefaultOps.read;
  d->ops.write = o.write != nullptr ? o.write : dumperDefaultOps.write;
  d->ops.seek = o.seek != nullptr ? o.seek : dumperDefaultOps.seek;
  d->ops.setSize = o.setSize != nullptr ? o.setSize : dumperDefaultOps.setSize;
  d->ops.getSize = o.getSize != nullptr ? o.getSize : dumperDefaultOps.getSize;
}

const DumperFileOps *Dumper_GetFileOps(const Dumper *d) {
  return &d->ops;
}

void *Dumper_GetFile(const Dumper *d) {
  return d->file;
}

Bool Dumper_IsPlainWritable(const Dumper *d) {
  return d->plainWritable;
}

uint64 Dumper_GetPosition(const Dumper *d) {
  return d->position;
}

// Works without an open file too. A failed seek is not reported, because the offset is then
// unknown and the next transfer tries the seek again and fails visibly.
void Dumper_SetPosition(Dumper *d, uint64 position) {
  d->position = position;
  if (DumperIsOpen(d)) {
    DumperSeekFile(d);
  }
}

int Dumper_SetFileSize(Dumper *d, uint64 size) {
  if (!DumperIsOpen(d)) {
    return -1;
  }
  // Changing the size may move the file's own offset, so the next transfer has to seek. The
  // handle's position stays as it is.
  d->fileOffset = UNKNOWN_OFFSET;
  return DumperOps(d).setSize(d, size);
}

Bool Dumper_DeleteFile(const char *path) {
  if (!File_Exists(path)) {
    return FALSE;
  }
  if (File_Unlink(path) != 0) {
    Log("%s: %s\n", "DUMPER: failed to delete checkpoint file", LastErrnoString());
    return FALSE;
  }
  Log("DUMPER: Deleted checkpoint file %s\n", path);
  return TRUE;
}

// Opens through the handle's open operation; FALSE after logging why.
static Bool DumperOpen(Dumper *d, const char *path, Bool create, uint32 access, CryptoKey *key) {
  // Both are cleared before the open function runs, so one supplied by the caller that sets
  // neither leaves plainWritable FALSE and has its failure described from errno.
  d->openError.clear();
  d->plainWritable = FALSE;
  void *file = d->open(d, path, create, access, key);
  if (file == nullptr) {
    Log("%s: %s\n", "DUMPER: failed to open checkpoint file", DumperOpenErrorText(d));
    return FALSE;
  }
  d->file = file;
  d->fileOffset = UNKNOWN_OFFSET;
  return TRUE;
}

/*
 * Saving.
 */

Bool Dumper_BeginSave(Dumper *d, int maxGroups, const char *path, Bool wantVersion8,
                      int compressionLevel, CryptoKey *key) {
  // Compression level 0 means no compression; 1 to 9 are zlib's levels. A handle with an open file
  // or an uncommitted replacement is refused, as starting over would lose track of it.
  if (maxGroups < 0 || maxGroups > DUMPER_MAX_GROUPS || compressionLevel < 0 ||
      compressionLevel > 9 || DumperIsOpen(d) || d->replace != nullptr) {
    return FALSE;
  }
  // An existing file is replaced whole at the end: its old bytes never show
  // behind the new end marker and a failed save leaves it as it was.
  const char *writePath = path;
  if (File_Exists(path)) {
    Log("DUMPER: Modifying checkpoint file %s\n", path);
    int err = FileReplace_Begin(path, 0600, &d->replace);
    if (err != 0) {
      Log("%s: %s\n", "DUMPER: failed to open checkpoint file", ErrnoString(err));
      return FALSE;
    }
    writePath = FileReplace_TempName(d->replace);
  } else {
    Log("DUMPER: Creating checkpoint file %s\n", path);
  }
  if (!DumperOpen(d, writePath, TRUE, AccessWrite, key)) {
    FileReplace_Abort(d->replace);
    d->replace = nullptr;
    return FALSE;
  }
  // Cleared after the open, so a failed open leaves the block and group state untouched.
  DumperResetState(d);
  d->forWrite = TRUE;
  d->endMarkerWritten = FALSE;
  d->compressionLevel = compressionLevel;
  d->longFormat = wantVersion8 || compressionLevel > 0;
  // The header carries this magic until Dumper_EndSave sets the final one, so a save that was cut
  // short can be told from a finished one.
  d->magic = DUMPER_MAGIC_PARTIAL;
  d->version = d->longFormat ? 8 : 7;
  d->groupCount = 0;
  memset(d->groups, 0, sizeof d->groups);
  // Leaves room for the header and maxGroups descriptors, which are written last. For 10 groups
  // the first group starts at 12 + 10 * 80 = 812 in the newer layout and at 12 + 10 * 72 = 732 in
  // the older one.
  Dumper_SetPosition(d, HEADER_SIZE +
                            (uint64)maxGroups * (d->longFormat ? GROUP_DESC_V8 : GROUP_DESC_V7));
  return TRUE;
}

// Fills the next table slot without counting it. Until Dumper_EndGroup is called, another call
// simply reuses the same slot, so a group that failed does not appear in the file. Names are cut
// to 63 bytes.
Bool Dumper_BeginGroup(Dumper *d, const char *name) {
  if (d->groupCount >= DUMPER_MAX_GROUPS) {
    Log("DUMPER: Too many groups\n");
    return FALSE;
  }
  DumperGroup &g = d->groups[d->groupCount];
  memset(g.name, 0, sizeof g.name);
  strncpy(g.name, name, sizeof g.name - 1);
  g.position = d->position;
  g.size = 0;
  return TRUE;
}

// Writes a zero tag, which the reader takes as the end of the group, and counts it in the size: a
// group starting at 812 whose items end at 900 gets size 902 - 812 = 90.
Bool Dumper_EndGroup(Dumper *d) {
  if (d->groupCount >= DUMPER_MAX_GROUPS || !DumperWriteLE(d, 0, 2)) {
    return FALSE;
  }
  DumperGroup &g = d->groups[d->groupCount];
  g.size = d->position - g.position;
  d->groupCount++;
  return TRUE;
}

// Tag, name and the present indices.
static Bool DumperWriteItemHead(Dumper *d, const char *name, int32 i, int32 j, int type) {
  size_t nameLen = strlen(name);
  if (nameLen < 1 || nameLen > NAME_MAX_LEN) {
    Log("DUMPER: bad item name '%s'\n", name);
    return FALSE;
  }
  // Index -1 means absent and is not stored; the count in the tag tells the reader how many 4-byte
  // values follow the name.
  int32 indices[2];
  int count = 0;
  if (i != -1) {
    indices[count++] = i;
  }
  if (j != -1) {
    indices[count++] = j;
  }
  uint16 tag = (uint16)((type & 0x3F) | (count << 6) | (nameLen << 8));
  Bool ok = DumperWriteLE(d, tag, 2) && DumperWrite(d, name, nameLen) == nameLen;
  for (int k = 0; ok && k < count; k++) {
    ok = DumperWriteLE(d, (uint32)indices[k], 4);
  }
  return ok;
}

Bool Dumper_WriteItem(Dumper *d, const char *name, int32 i, int32 j, const void *data,
                      uint32 length) {
  if (length < 1 || length > INLINE_MAX) {
    Log("DUMPER: inline item %s of %u bytes\n", name, length);
    return FALSE;
  }
  // The length is passed as the type, which is how the reader learns the size of an inline value.
  return DumperWriteItemHead(d, name, i, j, (int)length) && DumperWrite(d, data, length) == length;
}

// The item head and block header of a block of size bytes; *dataOffset is where
// its data starts. Both u64 fields of the newer layout start out as size.
static Bool DumperWriteBlockHeader(Dumper *d, const char *name, int32 i, int32 j, uint64 size,
                                   uint32 alignMask, int type, uint64 *dataOffset) {
  if (!DumperWriteItemHead(d, name, i, j, type)) {
    return FALSE;
  }
  // The long header takes 18 bytes: stored length, full size and a 2-byte count of padding. At
  // position 100 with alignMask 15, p is 118, the data starts at 128 and the padding field holds
  // 10.
  if (d->longFormat) {
    d->blockHeaderPosition = d->position;
    uint64 p = d->position + 18;
    *dataOffset = (p + alignMask) & ~(uint64)alignMask;
    return DumperWriteLE(d, size, 8) && DumperWriteLE(d, size, 8) &&
           DumperWriteLE(d, *dataOffset - p, 2);
  }
  // The short header takes 8 bytes: the size and the absolute data offset, not a padding count. At
  // position 100 with alignMask 15, p is 108 and the offset is 112. A size or offset that does not
  // fit in 32 bits fails before either field is written.
  uint64 p = d->position + 8;
  *dataOffset = (p + alignMask) & ~(uint64)alignMask;
  return size <= 0xFFFFFFFFull && *dataOffset <= 0xFFFFFFFFull && DumperWriteLE(d, size, 4) &&
         DumperWriteLE(d, *dataOffset, 4);
}

Bool Dumper_BeginWriteBlock(Dumper *d, const char *name, int32 i, int32 j, uint64 size,
                            uint32 alignMask) {
  // The mask must be a power of two minus one: 15 & 16 is 0 and passes, 12 & 13 is 12 and is
  // refused. A mask of 0 means no alignment.
  if (!DumperIsOpen(d) || d->blockState != BLOCK_NONE || (alignMask & (alignMask + 1)) != 0) {
    return FALSE;
  }
  // Small blocks stay plain even when compression is on, and the short layout never compresses.
  Bool compress = d->longFormat && d->compressionLevel > 0 && size > DUMPER_COMPRESS_MIN_PLAIN;
  uint64 dataOffset;
  if (!DumperWriteBlockHeader(d, name, i, j, size, alignMask,
                              compress ? TYPE_COMPRESSED : TYPE_PLAIN, &dataOffset)) {
    return FALSE;
  }
  // Steps over the padding without writing it; the header already tells the reader where the data
  // starts.
  Dumper_SetPosition(d, dataOffset);
  d->blockDataStart = dataOffset;
  d->remaining = size;
  d->blockFailed = FALSE;
  d->blockCompressed = compress;
  if (compress) {
    d->stream = z_stream{};
    int res = deflateInit(&d->stream, d->compressionLevel);
    if (res != Z_OK) {
      Log("DUMPER: deflateInit %d\n", res);
      // The block state is still BLOCK_NONE here and no buffer exists, so there is no stream to
      // end later.
      d->blockCompressed = FALSE;
      return FALSE;
    }
    DumperAllocBuffer(d);
    d->stream.next_out = d->buffer.get();
    d->stream.avail_out = DUMPER_ZLIB_BUFFER_SIZE;
  }
  // Set last, so that a failure above leaves no block open.
  d->blockState = BLOCK_WRITE;
  return TRUE;
}

// Writes out the filled part of the work buffer.
static Bool DumperFlushDeflated(Dumper *d) {
  size_t filled = DUMPER_ZLIB_BUFFER_SIZE - d->stream.avail_out;
  Bool ok = filled == 0 || DumperWrite(d, d->buffer.get(), filled) == filled;
  d->stream.next_out = d->buffer.get();
  d->stream.avail_out = DUMPER_ZLIB_BUFFER_SIZE;
  return ok;
}

static Bool DumperDeflate(Dumper *d, const void *data, size_t length) {
  const uint8 *in = (const uint8 *)data;
  while (length > 0) {
    size_t piece = length < ZLIB_PIECE ? length : ZLIB_PIECE;
    d->stream.next_in = (Bytef *)in;
    d->stream.avail_in = (uInt)piece;
    while (d->stream.avail_in > 0) {
      int res = deflate(&d->stream, Z_NO_FLUSH);
      if (res != Z_OK) {
        Log("DUMPER: errWriteBlock = %d\n", res);
        return FALSE;
      }
      // Flushing as soon as the buffer is full means each deflate call has output space and can
      // make progress. A partly filled buffer waits for later data or for DumperFinishDeflate.
      if (d->stream.avail_out == 0 && !DumperFlushDeflated(d)) {
        return FALSE;
      }
    }
    in += piece;
    length -= piece;
  }
  return TRUE;
}

size_t Dumper_WriteBlockData(Dumper *d, const void *data, size_t length) {
  // Data that would run past the announced block size is refused whole, not cut short.
  if (d->blockState != BLOCK_WRITE || d->blockFailed || length > d->remaining) {
    return 0;
  }
  if (d->blockCompressed) {
    if (!DumperDeflate(d, data, length)) {
      // Part of the input may already be in the stream, so trying again would duplicate it. The
      // block is marked failed and Dumper_EndWriteBlock will report it.
      d->blockFailed = TRUE;
      return 0;
    }
    d->remaining -= length;
    return length;
  }
  size_t written = DumperWrite(d, data, length);
  d->remaining -= written;
  if (written != length) {
    d->blockFailed = TRUE;
  }
  return written;
}

// The request is limited to what remains in the block. A plain block just moves the position; a
// compressed one has no fixed relation between plain and stored offsets, so the bytes must pass
// through zlib in either direction.
Bool Dumper_SkipBlockData(Dumper *d, uint64 n) {
  n = n < d->remaining ? n : d->remaining;
  if (d->blockState == BLOCK_WRITE && d->blockCompressed) {
    // The hole goes into the stream as zeros.
    static const uint8 zeros[4096] = {};
    for (uint64 left = n; left > 0;) {
      size_t piece = left < sizeof zeros ? (size_t)left : sizeof zeros;
      if (Dumper_WriteBlockData(d, zeros, piece) != piece) {
        return FALSE;
      }
      left -= piece;
    }
    return TRUE;
  }
  if (d->blockState != BLOCK_WRITE && d->blockCompressed) {
    // Inflates the skipped bytes and throws them away, as the stream can be read in sequence only.
    uint8 sink[4096];
    for (uint64 left = n; left > 0;) {
      size_t piece = left < sizeof sink ? (size_t)left : sizeof sink;
      if (Dumper_ReadBlockData(d, sink, piece) != piece) {
        return FALSE;
      }
      left -= piece;
    }
    return TRUE;
  }
  d->position += n;
  d->remaining -= n;
  return TRUE;
}

// zlib may hold more output than one buffer takes. Z_OK then means that more is to come, and
// deflate is called with Z_FINISH until it reports the end of the stream. Each round is flushed
// before its result is judged, since the last one also carries output.
static Bool DumperFinishDeflate(Dumper *d) {
  for (;;) {
    int res = deflate(&d->stream, Z_FINISH);
    if (!DumperFlushDeflated(d)) {
      return FALSE;
    }
    if (res == Z_STREAM_END) {
      return TRUE;
    }
    if (res != Z_OK) {
      Log("DUMPER: Deflate unexpected err = %d (avail_out %d)\n", res, (int)d->stream.avail_out);
      return FALSE;
    }
  }
}

Bool Dumper_EndWriteBlock(Dumper *d) {
  if (d->blockState != BLOCK_WRITE) {
    return FALSE;
  }
  Bool ok = !d->blockFailed;
  if (d->blockCompressed) {
    ok = ok && DumperFinishDeflate(d);
    // Compressed output is written without gaps from blockDataStart on, so the distance covered
    // must equal zlib's own count. A difference makes the block fail.
    uint64 stored = d->position - d->blockDataStart;
    if (ok && stored != (uint64)d->stream.total_out) {
      Warning("DUMPER: Zlib thinks the block was %ld bytes long, while we think it is %llu bytes "
              "long.\n",
              (long)d->stream.total_out, (unsigned long long)stored);
      ok = FALSE;
    }
    if (ok) {
      uint64 end = d->position;
      // Overwrites the first field of the block header, the stored length, which was written as
      // the plain size because the compressed length was not known yet. The second field keeps the
      // plain size. The position then returns to the end of the data for the next item.
      Dumper_SetPosition(d, d->blockHeaderPosition);
      ok = DumperWriteLE(d, stored, 8);
      Dumper_SetPosition(d, end);
    }
    // Must come before blockState is reset, since that state selects deflateEnd.
    DumperEndStream(d);
  }
  d->blockState = BLOCK_NONE;
  d->blockFailed = FALSE;
  // A block that received fewer bytes than announced is a failure even if every write succeeded.
  return ok && d->remaining == 0;
}

// Writes the header of a plain block and moves past its data without writing any. No block is left
// open, so no matching end call is needed.
Bool Dumper_ReserveBlock(Dumper *d, const char *name, int32 i, int32 j, uint32 size,
                         uint32 alignMask) {
  if (!DumperIsOpen(d) || d->blockState != BLOCK_NONE || (alignMask & (alignMask + 1)) != 0) {
    return FALSE;
  }
  uint64 dataOffset;
  if (!DumperWriteBlockHeader(d, name, i, j, size, alignMask, TYPE_PLAIN, &dataOffset)) {
    return FALSE;
  }
  Dumper_SetPosition(d, dataOffset + size);
  return TRUE;
}

Bool Dumper_PartialSave(Dumper *d, int groupsExpected) {
  if (!DumperIsOpen(d)) {
    return FALSE;
  }
  // With the wrong number of groups nothing is written and the result is still TRUE;
  // Dumper_EndSave checks the count itself before relying on this call.
  if ((int)d->groupCount != groupsExpected) {
    Log("DUMPER: Ending save. #groups expected %d, got %d.  This means a group failed and could "
        "be an instance of bug 49917.\n",
        groupsExpected, (int)d->groupCount);
    return TRUE;
  }
  Bool ok = TRUE;
  // The marker goes behind the last group, at the current position, so it must be written before
  // the jump to the header. The flag keeps a later call from writing it again.
  if (!d->endMarkerWritten) {
    ok = DumperWriteLE(d, 0, 2);
    d->endMarkerWritten = TRUE;
  }
  Dumper_SetPosition(d, 0);
  // The earlier result comes last in the chain, so the header is attempted even when the end
  // marker failed, while that failure still counts.
  ok = DumperWriteLE(d, d->magic, 4) && DumperWriteLE(d, d->version, 4) &&
       DumperWriteLE(d, d->groupCount, 4) && ok;
  for (uint32 g = 0; g < d->groupCount; g++) {
    const DumperGroup &grp = d->groups[g];
    Bool wrote = DumperWrite(d, grp.name, sizeof grp.name) == sizeof grp.name;
    if (d->longFormat) {
      wrote = wrote && DumperWriteLE(d, grp.position, 8) && DumperWriteLE(d, grp.size, 8);
    } else {
      wrote = wrote && DumperWriteLE(d, grp.position & 0xFFFFFFFF, 4) &&
              DumperWriteLE(d, grp.size & 0xFFFFFFFF, 4);
    }
    if (!wrote) {
      Log("DUMPER: Dumper_PartialSave write groupdesc failure\n");
      ok = FALSE;
    }
  }
  return ok;
}

// Changes the magic to the final one, writes header and descriptors, closes the file and then puts
// it in place of an existing one. If it returns before the close, file and replacement stay with
// the handle until Dumper_Free drops them.
Bool Dumper_EndSave(Dumper *d, int groupsExpected) {
  if (!DumperIsOpen(d)) {
    return FALSE;
  }
  d->magic = d->longFormat ? DUMPER_MAGIC_V8 : DUMPER_MAGIC_V7;
  // A count other than the expected one leaves the file without a valid
  // header; that is a failed save.
  if ((int)d->groupCount != groupsExpected) {
    Dumper_PartialSave(d, groupsExpected);
    return FALSE;
  }
  if (!Dumper_PartialSave(d, groupsExpected)) {
    return FALSE;
  }
  // The new file has to be closed successfully before it takes over the path. If the close fails,
  // the commit is passed over and the replacement is aborted.
  Bool closed = DumperCloseFile(d);
  if (closed && d->replace != nullptr) {
    int err = FileReplace_Commit(d->replace);
    // Cleared whatever the commit returned, so that the abort below is not given the same object
    // again.
    d->replace = nullptr;
    if (err != 0) {
      // The commit returns its error code; it is put into errno for the LastErrnoString call
      // below.
      errno = err;
      closed = FALSE;
    }
  }
  FileReplace_Abort(d->replace);
  d->replace = nullptr;
  if (!closed) {
    Log("%s: %s\n", "DUMPER: Dumper_EndSave close failure ", LastErrnoString());
    return FALSE;
  }
  return TRUE;
}

/*
 * Restoring.
 */

DumperError Dumper_BeginRestore(Dumper *d, const char *path, Bool forWrite, Bool acceptUnfinished,
                                CryptoKey *key) {
  // The handle is busy; its current file is left open and unchanged.
  if (DumperIsOpen(d)) {
    return DUMPER_UNKNOWN_ERROR;
  }
  if (!DumperOpen(d, path, FALSE, forWrite ? (AccessRead | AccessWrite) : AccessRead, key)) {
    return DUMPER_OPEN_FAILED;
  }
  DumperResetState(d);
  d->forWrite = forWrite;
  DumperError err = DUMPER_SUCCESS;
  Dumper_SetPosition(d, 0);
  uint64 magic = 0, version = 0, count = 0;
  if (!DumperReadLE(d, &magic, 4) || !DumperReadLE(d, &version, 4) || !DumperReadLE(d, &count, 4)) {
    err = DUMPER_BAD_MAGIC;
  } else if (magic != DUMPER_MAGIC_V7 && magic != DUMPER_MAGIC_V8 &&
             !(magic == DUMPER_MAGIC_PARTIAL && acceptUnfinished)) {
    err = DUMPER_BAD_MAGIC;
  } else {
    Log("DUMPER: restoring checkpoint version %d\n", (int)version);
    if (version > 8) {
      err = DUMPER_NEWER_VERSION;
    } else if (count > DUMPER_MAX_GROUPS) {
      Log("DUMPER: Corrupted checkpoint file\n");
      err = DUMPER_BAD_FORMAT;
    }
  }
  if (err == DUMPER_SUCCESS) {
    d->magic = (uint32)magic;
    d->version = (uint32)version;
    d->groupCount = (uint32)count;
    // An unfinished file follows its version field: the writer of a version-7
    // file writes version-7 descriptors in its partial saves too.
    d->longFormat = magic == DUMPER_MAGIC_PARTIAL ? version >= 8 : magic != DUMPER_MAGIC_V7;
    memset(d->groups, 0, sizeof d->groups);
    for (uint32 g = 0; g < d->groupCount && err == DUMPER_SUCCESS; g++) {
      DumperGroup &grp = d->groups[g];
      int width = d->longFormat ? 8 : 4;
      if (DumperRead(d, grp.name, sizeof grp.name) != sizeof grp.name ||
          !DumperReadLE(d, &grp.position, width) || !DumperReadLE(d, &grp.size, width)) {
        Log("DUMPER: failure reading checkpoint group descriptors\n");
        err = DUMPER_IO_ERROR;
      }
      // The name comes from the file and may lack a terminator; strcmp in Dumper_BeginRestoreGroup
      // depends on one.
      grp.name[sizeof grp.name - 1] = '\0';
    }
  }
  if (err == DUMPER_SUCCESS) {
    // A group reaching past the end of the file is damage; trusting it would let
    // an item claim more bytes than the file holds.
    int64 fileSize = DumperOps(d).getSize(d);
    for (uint32 g = 0; g < d->groupCount && err == DUMPER_SUCCESS; g++) {
      const DumperGroup &grp = d->groups[g];
      // Comparing the size with the bytes left avoids position + size, which could wrap around.
      // With a file of 1000 bytes, a group at 900 of size 200 fails because 200 > 100. The sums in
      // DumperReadItemHeader rely on this check.
      if (fileSize < 0 || grp.position > (uint64)fileSize ||
          grp.size > (uint64)fileSize - grp.position) {
        Log("DUMPER: Corrupted checkpoint file\n");
        err = DUMPER_BAD_FORMAT;
      }
    }
  }
  if (err != DUMPER_SUCCESS) {
    if (!DumperCloseFile(d)) {
      Log("%s: %s\n", "DUMPER: Dumper_BeginRestore close failure", LastErrnoString());
    }
  }
  return err;
}

DumperError Dumper_BeginRestoreComplete(Dumper *d, const char *path, Bool forWrite,
                                        CryptoKey *key) {
  return Dumper_BeginRestore(d, path, forWrite, FALSE, key);
}

// Starting a group forgets the items left over from the previous one. If two groups share a name,
// the first in the table is used.
Bool Dumper_BeginRestoreGroup(Dumper *d, const char *name) {
  d->pending.clear();
  d->currentGroup = nullptr;
  for (uint32 g = 0; g < d->groupCount; g++) {
    if (strcmp(d->groups[g].name, name) == 0) {
      d->currentGroup = &d->groups[g];
      Dumper_SetPosition(d, d->currentGroup->position);
      return TRUE;
    }
  }
  Log("DUMPER: group %s not found\n", name);
  return FALSE;
}

// 1: an item was read and the position is behind it (behind a block's data);
// 0: the group has no further item; -1: a read failed.
static int DumperReadItemHeader(Dumper *d, DumperItem *item) {
  const DumperGroup *g = d->currentGroup;
  // Reaching the group's end counts as a normal end even without a zero tag.
  if (g == nullptr || d->position >= g->position + g->size) {
    return 0;
  }
  uint64 groupEnd = g->position + g->size;
  uint64 tag = 0;
  if (!DumperReadLE(d, &tag, 2)) {
    Log("DUMPER: Unexpected read errors dumping an item\n");
    return -1;
  }
  if (tag == 0) {
    return 0;
  }
  memset(item, 0, sizeof *item);
  item->tag = (uint16)tag;
  uint32 nameLen = (uint32)(tag >> 8);
  int type = ItemType(item->tag);
  int count = (int)((tag >> 6) & 3);
  // Each of these would break what follows: the name length bounds the write into item->name, the
  // index count bounds indices[2], and the inline length bounds item->value. Damage is reported as
  // the end of the group, not as a read error.
  if (nameLen < 1 || nameLen > NAME_MAX_LEN || type == 0 || count > 2 ||
      (type < TYPE_COMPRESSED && (uint32)type > INLINE_MAX)) {
    Log("DUMPER: Corrupted checkpoint file\n");
    return 0;
  }
  if (DumperRead(d, item->name, nameLen) != nameLen) {
    Log("DUMPER: Unexpected read errors dumping an item\n");
    return -1;
  }
  item->name[nameLen] = '\0';
  // Starting values for indices that are not stored, matching the -1 that the writer leaves out.
  int32 indices[2] = {-1, -1};
  for (int k = 0; k < count; k++) {
    uint64 v;
    if (!DumperReadLE(d, &v, 4)) {
      Log("DUMPER: Unexpected read errors dumping an item\n");
      return -1;
    }
    indices[k] = (int32)(uint32)v;
  }
  item->i = indices[0];
  item->j = indices[1];
  if (type < TYPE_COMPRESSED) {
    if (DumperRead(d, item->value, (size_t)type) != (size_t)type) {
      Log("DUMPER: Unexpected read errors dumping an item\n");
      return -1;
    }
    item->storedLength = (uint64)type;
    item->size = (uint64)type;
    return 1;
  }
  Bool ok;
  if (d->longFormat) {
    uint64 pad = 0;
    ok = DumperReadLE(d, &item->storedLength, 8) && DumperReadLE(d, &item->size, 8) &&
         DumperReadLE(d, &pad, 2);
    // The padding counts from behind the 18 header bytes, so this must follow all three reads.
    item->dataOffset = d->position + pad;
  } else {
    // The short layout has a single length, so a compressed type is refused. The offset in the
    // file is absolute.
    ok = type == TYPE_PLAIN && DumperReadLE(d, &item->size, 4) &&
         DumperReadLE(d, &item->dataOffset, 4);
    item->storedLength = item->size;
  }
  if (!ok) {
    Log("DUMPER: Unexpected read errors dumping an item\n");
    return -1;
  }
  // The data follows its own header (a stored offset pointing back would make
  // the scan go round for ever), lies inside the group, and a plain block holds
  // exactly the bytes it stores.
  // A zlib stream holds at most 1032 bytes per byte stored (and a few more):
  // a compressed block claiming more is damage, never a size to allocate for.
  if (item->dataOffset < d->position || item->dataOffset > groupEnd ||
      item->storedLength > groupEnd - item->dataOffset ||
      (type == TYPE_PLAIN && item->size != item->storedLength) ||
      (type == TYPE_COMPRESSED && item->size / 1032 > item->storedLength)) {
    Log("DUMPER: Corrupted checkpoint file\n");
    return 0;
  }
  // Jumps over the data, so that the next call finds the next item's header whether or not this
  // block is ever read.
  Dumper_SetPosition(d, item->dataOffset + item->storedLength);
  return 1;
}

static Bool DumperItemMatches(const DumperItem &item, const char *name, int32 i, int32 j) {
  return strcmp(item.name, name) == 0 && item.i == i && item.j == j;
}

// Takes a matching pending item; the one after it becomes the head, so the next
// lookup starts where this one succeeded.
static Bool DumperTakeCachedItem(Dumper *d, const char *name, int32 i, int32 j, DumperItem *out) {
  // The items before the match are moved to the back, then the match is removed: taking C from A B
  // C D leaves D A B. Items read in file order are therefore found at or near the head. The copy
  // is made first because pop_front destroys the entry.
  for (auto it = d->pending.begin(); it != d->pending.end(); ++it) {
    if (DumperItemMatches(*it, name, i, j)) {
      *out = *it;
      d->pending.splice(d->pending.end(), d->pending, d->pending.begin(), it);
      d->pending.pop_front();
      return TRUE;
    }
  }
  return FALSE;
}

// Reads on through the group, keeping the items passed over.
static Bool DumperScanFor(Dumper *d, const char *name, int32 i, int32 j, DumperItem *out) {
  for (;;) {
    DumperItem item;
    if (DumperReadItemHeader(d, &item) != 1) {
      return FALSE;
    }
    if (DumperItemMatches(item, name, i, j)) {
      *out = item;
      return TRUE;
    }
    d->pending.push_back(item);
  }
}

// Looks among the pending items first, then scans on. The item found is used up, even when its
// length does not match, so it cannot be read a second time.
Bool Dumper_ReadItem(Dumper *d, const char *name, int32 i, int32 j, void *buffer, uint32 length) {
  if (d->blockState != BLOCK_NONE) {
    return FALSE;
  }
  DumperItem item;
  if (!DumperTakeCachedItem(d, name, i, j, &item) && !DumperScanFor(d, name, i, j, &item)) {
    if (i <= 2 && j <= 2) {
      Log("DUMPER: Item %s [%d, %d] not found\n", name, i, j);
    }
    return FALSE;
  }
  // Inline lengths are at most 8, so requiring equality also keeps the copy inside item.value.
  if (ItemIsBlock(item) || item.storedLength != length) {
    Warning("Dumper_ReadItem(\"%s\", %d, %d) size mismatch: expecting %u, got %llu.\n", name, i, j,
            length, (unsigned long long)item.storedLength);
    return FALSE;
  }
  memcpy(buffer, item.value, length);
  return TRUE;
}

// Unlike Dumper_ReadItem this does not use the item up: one met during the scan joins the pending
// list, where the following read finds it. Not allowed while a block is open, as a scan would move
// the position inside it.
Bool Dumper_FindItem(Dumper *d, const char *name, int32 i, int32 j) {
  if (d->blockState != BLOCK_NONE) {
    return FALSE;
  }
  for (const DumperItem &item : d->pending) {
    if (DumperItemMatches(item, name, i, j)) {
      return TRUE;
    }
  }
  DumperItem item;
  if (DumperScanFor(d, name, i, j, &item)) {
    d->pending.push_back(item);
    return TRUE;
  }
  return FALSE;
}

// On entry *size is the number of bytes the caller wants, or DUMPER_SIZE_ANY. On return it is the
// smaller of that and the block's size, or the block's size for DUMPER_SIZE_ANY.
Bool Dumper_BeginReadBlock(Dumper *d, const char *name, int32 i, int32 j, uint64 *size) {
  if (d->blockState != BLOCK_NONE) {
    return FALSE;
  }
  DumperItem item;
  int state;
  // Taken before the scan. It is used only for a pending item, whose lookup does not move the
  // position, and so marks where the group scan has to continue.
  uint64 resume = d->position;
  if (DumperTakeCachedItem(d, name, i, j, &item)) {
    state = BLOCK_READ_PENDING;
  } else if (DumperScanFor(d, name, i, j, &item)) {
    state = BLOCK_READ_SCANNED;
  } else {
    Log("DUMPER: BlockItem %s [%d, %d] not found\n", name, i, j);
    return FALSE;
  }
  if (!ItemIsBlock(item)) {
    Log("DUMPER: BlockItem %s [%d, %d] not found\n", name, i, j);
    if (state == BLOCK_READ_PENDING) {
      Dumper_SetPosition(d, resume);
    }
    return FALSE;
  }
  Bool compressed = ItemType(item.tag) == TYPE_COMPRESSED;
  if (compressed) {
    d->stream = z_stream{};
    int res = inflateInit(&d->stream);
    if (res != Z_OK) {
      Log("DUMPER: inflateInit %d.\n", res);
      if (state == BLOCK_READ_PENDING) {
        Dumper_SetPosition(d, resume);
      }
      return FALSE;
    }
    DumperAllocBuffer(d);
    d->compressedRemaining = item.storedLength;
    d->streamEnded = FALSE;
  }
  d->blockCompressed = compressed;
  d->blockFailed = FALSE;
  d->blockState = state;
  d->savedPosition = state == BLOCK_READ_PENDING ? resume : 0;
  d->blockEnd = item.dataOffset + item.storedLength;
  Dumper_SetPosition(d, item.dataOffset);
  // Follows the block's real size, not the possibly smaller *size handed back, since DumperInflate
  // compares it to recognise the last bytes of the block.
  d->remaining = item.size;
  if (*size == DUMPER_SIZE_ANY) {
    *size = item.size;
  } else if (*size != item.size) {
    Log("DUMPER: requested %lld bytes, found %lld bytes\n", (long long)*size, (long long)item.size);
    *size = *size < item.size ? *size : item.size;
  }
  return TRUE;
}

// Reads the next piece of the stored stream into the work buffer; FALSE when
// nothing is left to read.
static Bool DumperInflateInput(Dumper *d) {
  size_t want = (size_t)(d->compressedRemaining < DUMPER_ZLIB_BUFFER_SIZE
                             ? d->compressedRemaining
                             : DUMPER_ZLIB_BUFFER_SIZE);
  // All stored bytes were used but the block still wants more, so the stream is shorter than it
  // should be.
  if (want == 0) {
    Log("DUMPER INFLATE: err %d.\n", Z_BUF_ERROR);
    return FALSE;
  }
  size_t got = DumperRead(d, d->buffer.get(), want);
  d->compressedRemaining -= want;
  if (got < want) {
    Log("DUMPER INFLATE: Wanted to read %d, but got %d.\n", (int)want, (int)got);
    // The file gave out early. No more reads are tried, but the bytes that did arrive are still
    // inflated.
    d->compressedRemaining = 0;
  }
  d->stream.next_in = d->buffer.get();
  d->stream.avail_in = (uInt)got;
  return got > 0;
}

// One inflate step; FALSE when the stream is damaged or ended before the block.
static Bool DumperInflateStep(Dumper *d) {
  if (d->stream.avail_in == 0 && !DumperInflateInput(d)) {
    return FALSE;
  }
  int res = inflate(&d->stream, Z_SYNC_FLUSH);
  if (res == Z_STREAM_END) {
    d->streamEnded = TRUE;
    return TRUE;
  }
  // Z_BUF_ERROR with no input left just means zlib needs more, and the next step supplies it. With
  // input left it means no output space, so the stream holds more data than the block announced,
  // and that is an error.
  if (res == Z_OK || (res == Z_BUF_ERROR && d->stream.avail_in == 0)) {
    return TRUE;
  }
  Log("DUMPER INFLATE: err %d.\n", res);
  return FALSE;
}

// Produces length bytes of the open compressed block; fewer when its stream is
// damaged or short. The last bytes of a block count only once the stream's
// check value has been read and matched.
static size_t DumperInflate(Dumper *d, void *buffer, size_t length) {
  uint8 *out = (uint8 *)buffer;
  size_t produced = 0;
  while (produced < length) {
    size_t piece = length - produced < ZLIB_PIECE ? length - produced : ZLIB_PIECE;
    d->stream.next_out = out + produced;
    d->stream.avail_out = (uInt)piece;
    while (d->stream.avail_out > 0) {
      // The stream ended before the block's size was reached; what was produced so far is returned
      // as a short count.
      if (d->streamEnded) {
        Log("DUMPER INFLATE: err %d.\n", Z_STREAM_END);
        return produced + (piece - d->stream.avail_out);
      }
      if (!DumperInflateStep(d)) {
        return produced + (piece - d->stream.avail_out);
      }
    }
    produced += piece;
  }
  // All the data is out, but zlib may not have read the check value yet. With avail_out at 0 the
  // remaining steps can only consume input; a mismatch, or a stream with further data, returns 0
  // for this call. The dummy byte is there because inflate rejects a null next_out.
  if (produced == d->remaining) {
    uint8 none;
    while (!d->streamEnded) {
      d->stream.next_out = &none;
      d->stream.avail_out = 0;
      if (!DumperInflateStep(d)) {
        return 0;
      }
    }
  }
  return produced;
}

size_t Dumper_ReadBlockData(Dumper *d, void *buffer, size_t length) {
  if ((d->blockState != BLOCK_READ_SCANNED && d->blockState != BLOCK_READ_PENDING) ||
      d->blockFailed) {
    return 0;
  }
  // Limits the request to the block, so reading past its end gives a short count and finally 0.
  length = length < d->remaining ? length : (size_t)d->remaining;
  size_t got = d->blockCompressed ? DumperInflate(d, buffer, length)
                                  : DumperRead(d, buffer, length);
  d->remaining -= got;
  if (got != length && d->blockCompressed) {
    // After a failure the inflate stream cannot be continued, so later reads of this block return
    // 0.
    d->blockFailed = TRUE;
  }
  return got;
}

// Changes the data of a plain block in place while restoring, sharing the position and remaining
// count with Dumper_ReadBlockData. The limit to the remaining bytes protects the next item's
// header. Compressed blocks are refused, as their stored bytes do not correspond to plain ones.
size_t Dumper_OverwriteBlockData(Dumper *d, const void *data, size_t length) {
  if ((d->blockState != BLOCK_READ_SCANNED && d->blockState != BLOCK_READ_PENDING) ||
      !d->forWrite || d->blockCompressed) {
    return 0;
  }
  length = length < d->remaining ? length : (size_t)d->remaining;
  size_t written = DumperWrite(d, data, length);
  d->remaining -= written;
  return written;
}

Bool Dumper_EndReadBlock(Dumper *d) {
  if (d->blockState != BLOCK_READ_SCANNED && d->blockState != BLOCK_READ_PENDING) {
    return FALSE;
  }
  // The stream is ended and the new position chosen while blockState still holds the read state;
  // both steps depend on it.
  DumperEndStream(d);
  // A block left half-read ends at its stored end, never inside it.
  Dumper_SetPosition(d, d->blockState == BLOCK_READ_PENDING ? d->savedPosition : d->blockEnd);
  d->blockState = BLOCK_NONE;
  d->blockFailed = FALSE;
  d->remaining = 0;
  return TRUE;
}

void Dumper_EndRestoreGroup(Dumper *d, const char *name) {
  // An open block is closed first, which puts the position back on an item boundary for the scan
  // below.
  if (d->blockState == BLOCK_READ_SCANNED || d->blockState == BLOCK_READ_PENDING) {
    Dumper_EndReadBlock(d);
  }
  if (DumperIsOpen(d) && d->currentGroup != nullptr) {
    DumperItem item;
    // Reads the rest of the group just to name the items that were not asked for. Those passed
    // over earlier are in the pending list and are logged afterwards.
    while (DumperReadItemHeader(d, &item) == 1) {
      Log("DUMPER: item %s [%d,%d] in group %s not used\n", item.name, item.i, item.j, name);
    }
    for (const DumperItem &p : d->pending) {
      Log("DUMPER: item %s [%d,%d] in group %s not used\n", p.name, p.i, p.j, name);
    }
  }
  d->pending.clear();
  d->currentGroup = nullptr;
}

Bool Dumper_EndRestore(Dumper *d, Bool invalidate) {
  if (!DumperIsOpen(d)) {
    return FALSE;
  }
  // Ends a block or group that was left open, so no separate end calls are needed before this one.
  DumperResetState(d);
  Bool ok = TRUE;
  if (invalidate) {
    d->magic = DUMPER_MAGIC_INVALIDATED;
    Log("DUMPER: Dumper_EndRestore: update hdr magic\n");
    // Rewrites just the 12 header bytes, with version and group count as they were read;
    // descriptors and data stay as they are.
    Dumper_SetPosition(d, 0);
    if (!DumperWriteLE(d, d->magic, 4) || !DumperWriteLE(d, d->version, 4) ||
        !DumperWriteLE(d, d->groupCount, 4)) {
      Log("DUMPER: Dumper_EndRestore: update hdr magic failure\n");
      ok = FALSE;
    }
  }
  // The file is closed even if the header could not be rewritten; either failure makes the result
  // FALSE.
  if (!DumperCloseFile(d)) {
    Log("%s: %s\n", "DUMPER: Dumper_EndRestore close failure", LastErrnoString());
    return FALSE;
  }
  return ok;
}
