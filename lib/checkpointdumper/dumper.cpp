// Checkpoint files, plain form. Numbers in the file are little-endian and every
// field is read and written byte by byte, never as a C structure. The handle keeps
// its own idea of the file offset and places every transfer there, so a jump is
// only a change of that number.
//
// What the reader finds in a damaged file (a bad name length, a tag of type 0, an
// inline value longer than 8 bytes, more groups than a handle holds, a group
// reaching past the end of the file, a block whose data offset points back or
// past the end of its group) ends the group or the restore in an orderly
// way; nothing is read into the handle's tables beyond their size.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/checkpointdumper/dumper.h"
#include "lib/user/log.h"

namespace {

const uint64 HEADER_SIZE = 12;
const uint64 GROUP_DESC_V8 = 80;
const uint64 GROUP_DESC_V7 = 72;
const uint32 NAME_MAX_LEN = 63;
const uint32 INLINE_MAX = 8;
const int TYPE_COMPRESSED = 62;
const int TYPE_PLAIN = 63;

enum {
  BLOCK_NONE = 0,
  BLOCK_READ_SCANNED = 1,
  BLOCK_READ_PENDING = 2,
  BLOCK_WRITE = 3,
};

struct DumperGroup {
  char name[64];
  uint64 position;
  uint64 size;
};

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

void PutLE(uint8 *p, uint64 value, int bytes) {
  for (int k = 0; k < bytes; k++) {
    p[k] = (uint8)(value >> (8 * k));
  }
}

uint64 GetLE(const uint8 *p, int bytes) {
  uint64 value = 0;
  for (int k = 0; k < bytes; k++) {
    value |= (uint64)p[k] << (8 * k);
  }
  return value;
}

} // namespace

struct Dumper {
  uint32 magic = 0;
  uint32 version = 0;
  uint32 groupCount = 0;
  DumperGroup groups[DUMPER_MAX_GROUPS] = {};
  DumperGroup *currentGroup = nullptr;
  std::list<DumperItem> pending;
  Bool plainWritable = FALSE;
  uint64 position = 0;
  uint64 remaining = 0;
  int blockState = BLOCK_NONE;
  uint64 blockHeaderPosition = 0;
  uint64 blockDataStart = 0;
  uint64 blockEnd = 0;
  uint64 savedPosition = 0;
  FileIODescriptor file;
  Bool longFormat = FALSE;
  int compressionLevel = 0;
  Bool endMarkerWritten = FALSE;
  Bool forWrite = FALSE;
};

static Bool DumperIsOpen(const Dumper *d) {
  return FileIO_IsValid(&d->file);
}

// Writes at the handle's position and moves it by the bytes requested.
static size_t DumperWrite(Dumper *d, const void *buf, size_t length) {
  size_t actual = 0;
  if (FileIO_Seek(&d->file, (int64)d->position, FILEIO_SEEK_BEGIN) == (int64)d->position) {
    FileIO_Write(&d->file, buf, length, &actual);
  }
  d->position += length;
  return actual;
}

static size_t DumperRead(Dumper *d, void *buf, size_t length) {
  size_t actual = 0;
  if (FileIO_Seek(&d->file, (int64)d->position, FILEIO_SEEK_BEGIN) == (int64)d->position) {
    FileIOResult res = FileIO_Read(&d->file, buf, length, &actual);
    if (res != FILEIO_SUCCESS && res != FILEIO_READ_ERROR_EOF) {
      Log("DUMPER: file read failed with %d", (int)res);
    }
  }
  d->position += length;
  return actual;
}

static Bool DumperWriteLE(Dumper *d, uint64 value, int bytes) {
  uint8 buf[8];
  PutLE(buf, value, bytes);
  return DumperWrite(d, buf, (size_t)bytes) == (size_t)bytes;
}

static Bool DumperReadLE(Dumper *d, uint64 *value, int bytes) {
  uint8 buf[8];
  if (DumperRead(d, buf, (size_t)bytes) != (size_t)bytes) {
    return FALSE;
  }
  *value = GetLE(buf, bytes);
  return TRUE;
}

static Bool DumperCloseFile(Dumper *d) {
  if (!DumperIsOpen(d)) {
    return TRUE;
  }
  return FileIO_Close(&d->file) == 0;
}

static Bool DumperOpenFile(Dumper *d, const char *path, Bool create, uint32 access) {
  FileIOResult res;
  mode_t old = umask(066);
  if (create && File_Exists(path)) {
    Log("DUMPER: Modifying checkpoint file %s\n", path);
    res = FileIO_Open(&d->file, path, access | AccessRead, OpenExisting);
  } else if (create) {
    Log("DUMPER: Creating checkpoint file %s\n", path);
    res = FileIO_Open(&d->file, path, access | AccessRead, CreateOrTruncate);
  } else {
    res = FileIO_Open(&d->file, path, access, OpenExisting);
  }
  umask(old);
  if (res != FILEIO_SUCCESS) {
    return FALSE;
  }
  d->plainWritable = (access & AccessWrite) != 0;
  return TRUE;
}

static void DumperResetState(Dumper *d) {
  d->pending.clear();
  d->currentGroup = nullptr;
  d->blockState = BLOCK_NONE;
  d->remaining = 0;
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
  FileIO_Invalidate(&d->file);
  return d;
}

void Dumper_Free(Dumper *d) {
  if (d == nullptr) {
    return;
  }
  DumperCloseFile(d);
  delete d;
}

uint64 Dumper_GetPosition(const Dumper *d) {
  return d->position;
}

void Dumper_SetPosition(Dumper *d, uint64 position) {
  d->position = position;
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

/*
 * Saving.
 */

Bool Dumper_BeginSave(Dumper *d, int maxGroups, const char *path, Bool wantVersion8,
                      int compressionLevel, CryptoKey *key) {
  if (key != NULL) {
    Log("DUMPER: encrypted checkpoint files are not supported: %s\n", path);
    return FALSE;
  }
  if (maxGroups < 0 || maxGroups > DUMPER_MAX_GROUPS || DumperIsOpen(d)) {
    return FALSE;
  }
  if (!DumperOpenFile(d, path, TRUE, AccessWrite)) {
    Log("%s: %s\n", "DUMPER: failed to open checkpoint file", LastErrnoString());
    return FALSE;
  }
  DumperResetState(d);
  d->endMarkerWritten = FALSE;
  d->compressionLevel = compressionLevel;
  d->longFormat = wantVersion8 || compressionLevel > 0;
  d->magic = DUMPER_MAGIC_PARTIAL;
  d->version = d->longFormat ? 8 : 7;
  d->groupCount = 0;
  memset(d->groups, 0, sizeof d->groups);
  d->position = HEADER_SIZE + (uint64)maxGroups * (d->longFormat ? GROUP_DESC_V8 : GROUP_DESC_V7);
  return TRUE;
}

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

Bool Dumper_EndGroup(Dumper *d) {
  if (!DumperWriteLE(d, 0, 2)) {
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
  return DumperWriteItemHead(d, name, i, j, (int)length) && DumperWrite(d, data, length) == length;
}

Bool Dumper_BeginWriteBlock(Dumper *d, const char *name, int32 i, int32 j, uint64 size,
                            uint32 alignMask) {
  if (!DumperWriteItemHead(d, name, i, j, TYPE_PLAIN)) {
    return FALSE;
  }
  Bool ok;
  uint64 dataOffset;
  if (d->longFormat) {
    d->blockHeaderPosition = d->position;
    ok = DumperWriteLE(d, size, 8) && DumperWriteLE(d, size, 8);
    uint64 p = d->position + 2;
    dataOffset = (p + alignMask) & ~(uint64)alignMask;
    ok = ok && DumperWriteLE(d, dataOffset - p, 2);
  } else {
    uint64 p = d->position + 8;
    dataOffset = (p + alignMask) & ~(uint64)alignMask;
    ok = size <= 0xFFFFFFFFull && dataOffset <= 0xFFFFFFFFull && DumperWriteLE(d, size, 4) &&
         DumperWriteLE(d, dataOffset, 4);
  }
  if (!ok) {
    return FALSE;
  }
  d->position = dataOffset;
  d->blockDataStart = dataOffset;
  d->remaining = size;
  d->blockState = BLOCK_WRITE;
  return TRUE;
}

size_t Dumper_WriteBlockData(Dumper *d, const void *data, size_t length) {
  if (d->blockState != BLOCK_WRITE || length > d->remaining) {
    return 0;
  }
  size_t written = DumperWrite(d, data, length);
  d->remaining -= written;
  return written;
}

Bool Dumper_SkipBlockData(Dumper *d, uint64 n) {
  n = n < d->remaining ? n : d->remaining;
  d->position += n;
  d->remaining -= n;
  return TRUE;
}

Bool Dumper_EndWriteBlock(Dumper *d) {
  Bool ok = d->blockState == BLOCK_WRITE && d->remaining == 0;
  d->blockState = BLOCK_NONE;
  return ok;
}

Bool Dumper_PartialSave(Dumper *d, int groupsExpected) {
  if (!DumperIsOpen(d)) {
    return FALSE;
  }
  if ((int)d->groupCount != groupsExpected) {
    Log("DUMPER: Ending save. #groups expected %d, got %d.  This means a group failed and could "
        "be an instance of bug 49917.\n",
        groupsExpected, (int)d->groupCount);
    return TRUE;
  }
  Bool ok = TRUE;
  if (!d->endMarkerWritten) {
    ok = DumperWriteLE(d, 0, 2);
    d->endMarkerWritten = TRUE;
  }
  d->position = 0;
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

Bool Dumper_EndSave(Dumper *d, int groupsExpected) {
  d->magic = d->longFormat ? DUMPER_MAGIC_V8 : DUMPER_MAGIC_V7;
  if (!Dumper_PartialSave(d, groupsExpected)) {
    return FALSE;
  }
  if (!DumperCloseFile(d)) {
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
  if (key != NULL) {
    Log("DUMPER: encrypted checkpoint files are not supported: %s\n", path);
    return DUMPER_CRYPTO_FAILED;
  }
  if (DumperIsOpen(d)) {
    return DUMPER_UNKNOWN_ERROR;
  }
  if (!DumperOpenFile(d, path, FALSE, forWrite ? (AccessRead | AccessWrite) : AccessRead)) {
    Log("%s: %s\n", "DUMPER: failed to open checkpoint file", LastErrnoString());
    return DUMPER_OPEN_FAILED;
  }
  DumperResetState(d);
  d->forWrite = forWrite;
  DumperError err = DUMPER_SUCCESS;
  d->position = 0;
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
    d->longFormat = magic != DUMPER_MAGIC_V7;
    memset(d->groups, 0, sizeof d->groups);
    for (uint32 g = 0; g < d->groupCount && err == DUMPER_SUCCESS; g++) {
      DumperGroup &grp = d->groups[g];
      int width = d->longFormat ? 8 : 4;
      if (DumperRead(d, grp.name, sizeof grp.name) != sizeof grp.name ||
          !DumperReadLE(d, &grp.position, width) || !DumperReadLE(d, &grp.size, width)) {
        Log("DUMPER: failure reading checkpoint group descriptors\n");
        err = DUMPER_IO_ERROR;
      }
      grp.name[sizeof grp.name - 1] = '\0';
    }
  }
  if (err == DUMPER_SUCCESS) {
    // A group reaching past the end of the file is damage; trusting it would let
    // an item claim more bytes than the file holds.
    int64 fileSize = FileIO_GetSize(&d->file);
    for (uint32 g = 0; g < d->groupCount && err == DUMPER_SUCCESS; g++) {
      const DumperGroup &grp = d->groups[g];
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
    FileIO_Invalidate(&d->file);
  }
  return err;
}

DumperError Dumper_BeginRestoreComplete(Dumper *d, const char *path, Bool forWrite,
                                        CryptoKey *key) {
  return Dumper_BeginRestore(d, path, forWrite, FALSE, key);
}

Bool Dumper_BeginRestoreGroup(Dumper *d, const char *name) {
  d->pending.clear();
  d->currentGroup = nullptr;
  for (uint32 g = 0; g < d->groupCount; g++) {
    if (strcmp(d->groups[g].name, name) == 0) {
      d->currentGroup = &d->groups[g];
      d->position = d->currentGroup->position;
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
    item->dataOffset = d->position + pad;
  } else {
    ok = DumperReadLE(d, &item->size, 4) && DumperReadLE(d, &item->dataOffset, 4);
    item->storedLength = item->size;
  }
  if (!ok) {
    Log("DUMPER: Unexpected read errors dumping an item\n");
    return -1;
  }
  // The data follows its own header (a stored offset pointing back would make
  // the scan go round for ever), lies inside the group, and a plain block holds
  // exactly the bytes it stores.
  if (item->dataOffset < d->position || item->dataOffset > groupEnd ||
      item->storedLength > groupEnd - item->dataOffset ||
      (type == TYPE_PLAIN && item->size != item->storedLength)) {
    Log("DUMPER: Corrupted checkpoint file\n");
    return 0;
  }
  d->position = item->dataOffset + item->storedLength;
  return 1;
}

static Bool DumperItemMatches(const DumperItem &item, const char *name, int32 i, int32 j) {
  return strcmp(item.name, name) == 0 && item.i == i && item.j == j;
}

// Takes a matching pending item; the one after it becomes the head, so the next
// lookup starts where this one succeeded.
static Bool DumperTakeCachedItem(Dumper *d, const char *name, int32 i, int32 j, DumperItem *out) {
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

Bool Dumper_ReadItem(Dumper *d, const char *name, int32 i, int32 j, void *buffer, uint32 length) {
  DumperItem item;
  if (!DumperTakeCachedItem(d, name, i, j, &item) && !DumperScanFor(d, name, i, j, &item)) {
    if (i <= 2 && j <= 2) {
      Log("DUMPER: Item %s [%d, %d] not found\n", name, i, j);
    }
    return FALSE;
  }
  if (ItemIsBlock(item) || item.storedLength != length) {
    Warning("Dumper_ReadItem(\"%s\", %d, %d) size mismatch: expecting %u, got %llu.\n", name, i, j,
            length, (unsigned long long)item.storedLength);
    return FALSE;
  }
  memcpy(buffer, item.value, length);
  return TRUE;
}

Bool Dumper_FindItem(Dumper *d, const char *name, int32 i, int32 j) {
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

Bool Dumper_BeginReadBlock(Dumper *d, const char *name, int32 i, int32 j, uint64 *size) {
  if (d->blockState != BLOCK_NONE) {
    return FALSE;
  }
  DumperItem item;
  int state;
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
    return FALSE;
  }
  if (ItemType(item.tag) == TYPE_COMPRESSED) {
    Log("DUMPER: compressed block %s [%d, %d] cannot be read here\n", name, i, j);
    return FALSE;
  }
  d->blockState = state;
  d->savedPosition = state == BLOCK_READ_PENDING ? resume : 0;
  d->blockEnd = item.dataOffset + item.storedLength;
  d->position = item.dataOffset;
  d->remaining = item.size;
  if (*size == DUMPER_SIZE_ANY) {
    *size = item.size;
  } else if (*size != item.size) {
    Log("DUMPER: requested %lld bytes, found %lld bytes\n", (long long)*size, (long long)item.size);
    *size = *size < item.size ? *size : item.size;
  }
  return TRUE;
}

size_t Dumper_ReadBlockData(Dumper *d, void *buffer, size_t length) {
  if (d->blockState != BLOCK_READ_SCANNED && d->blockState != BLOCK_READ_PENDING) {
    return 0;
  }
  length = length < d->remaining ? length : (size_t)d->remaining;
  size_t got = DumperRead(d, buffer, length);
  d->remaining -= got;
  return got;
}

size_t Dumper_OverwriteBlockData(Dumper *d, const void *data, size_t length) {
  if ((d->blockState != BLOCK_READ_SCANNED && d->blockState != BLOCK_READ_PENDING) ||
      !d->forWrite) {
    return 0;
  }
  length = length < d->remaining ? length : (size_t)d->remaining;
  size_t written = DumperWrite(d, data, length);
  d->remaining -= written;
  return written;
}

Bool Dumper_EndReadBlock(Dumper *d) {
  // A block left half-read ends at its stored end, never inside it.
  d->position = d->blockState == BLOCK_READ_PENDING ? d->savedPosition : d->blockEnd;
  d->blockState = BLOCK_NONE;
  d->remaining = 0;
  return TRUE;
}

void Dumper_EndRestoreGroup(Dumper *d, const char *name) {
  if (DumperIsOpen(d) && d->currentGroup != nullptr) {
    DumperItem item;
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
  Bool ok = TRUE;
  if (invalidate) {
    d->magic = DUMPER_MAGIC_INVALIDATED;
    Log("DUMPER: Dumper_EndRestore: update hdr magic\n");
    d->position = 0;
    if (!DumperWriteLE(d, d->magic, 4) || !DumperWriteLE(d, d->version, 4) ||
        !DumperWriteLE(d, d->groupCount, 4)) {
      Log("DUMPER: Dumper_EndRestore: update hdr magic failure\n");
      ok = FALSE;
    }
  }
  DumperResetState(d);
  if (!DumperCloseFile(d)) {
    Log("%s: %s\n", "DUMPER: Dumper_EndRestore close failure", LastErrnoString());
    return FALSE;
  }
  return ok;
}
