// Checkpoint files (".vmsn", ".vmss"): a header, a table of named groups and the
// groups' items, each item a small inline value or a block of bytes, named by a
// string and up to two indices. Blocks are stored plain or, in the version-8
// layout above compression level 0, as one zlib stream. One Dumper handle writes
// or reads one file front to back, with a few controlled jumps.
//
// Every byte goes through the handle's file operations. The defaults are the
// encrypted-file layer (lib/encFile): a file is enciphered exactly when a key is
// given, and a file written with a key opens only with it.
//
// Saving over an existing file writes a new file beside it that Dumper_EndSave
// renames over the old one, so a failed save keeps the old file and no old byte
// stays behind the new end marker. A new file is made at its own name (mode
// 0600), where a reader can follow a save in progress (Dumper_PartialSave).
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

struct CryptoKey;
struct Dumper;

enum DumperError {
  DUMPER_SUCCESS = 0,
  DUMPER_NEED_KEY = 1,
  DUMPER_BAD_FORMAT = 2,
  DUMPER_IO_ERROR = 3,
  DUMPER_CRYPTO_FAILED = 4,
  DUMPER_UNKNOWN_ERROR = 5,
  DUMPER_OPEN_FAILED = 6,
  DUMPER_BAD_MAGIC = 7,
  DUMPER_NEWER_VERSION = 8,
};

#define DUMPER_MAGIC_PARTIAL 0xBED3BED3u
#define DUMPER_MAGIC_V8 0xBED2BED2u
#define DUMPER_MAGIC_V7 0xBED0BED0u
#define DUMPER_MAGIC_INVALIDATED 0xBAD1BAD1u
#define DUMPER_MAX_GROUPS 192
#define DUMPER_SIZE_ANY ((uint64)-1) // Dumper_BeginReadBlock: the stored size
// Blocks of this many bytes or fewer are never compressed.
#define DUMPER_COMPRESS_MIN_PLAIN 10000u
// The zlib work buffer of an open compressed block.
#define DUMPER_ZLIB_BUFFER_SIZE 0x40000u

const char *Dumper_ErrorText(DumperError err);
static inline Bool Dumper_ErrorIsSuccess(DumperError err) {
  return err == DUMPER_SUCCESS;
}

// File operations; each takes the handle first and reaches the file through
// Dumper_GetFile. open answers the new file, or NULL; access holds the FileIO
// access bits (AccessRead, AccessWrite).
typedef void *(*DumperOpenFn)(Dumper *d, const char *path, Bool create, uint32 access,
                              CryptoKey *key);
struct DumperFileOps {
  Bool (*close)(Dumper *d);                                   // TRUE on success; the file is gone
  size_t (*read)(Dumper *d, void *buf, size_t length);        // bytes delivered
  size_t (*write)(Dumper *d, const void *buf, size_t length); // bytes written
  Bool (*seek)(Dumper *d, uint64 offset);                     // from the start of the file
  int (*setSize)(Dumper *d, uint64 size);                     // 0 on success
  int64 (*getSize)(Dumper *d);                                // bytes, -1 when unknown
};

Dumper *Dumper_Alloc(void); // its open operation is the default
// NULL is fine. An open file is closed; a save over an old file that was not
// ended leaves the old file as it was.
void Dumper_Free(Dumper *d);
// Installs an open operation (NULL: the default) and answers the one it
// replaces. An installed open installs no other operation; the default installs
// the encrypted-file ones after every successful open.
DumperOpenFn Dumper_SetOpenFunction(Dumper *d, DumperOpenFn open);
// The other operations; an empty field means the encrypted-file default.
void Dumper_SetFileOps(Dumper *d, const DumperFileOps *ops);
const DumperFileOps *Dumper_GetFileOps(const Dumper *d);
void *Dumper_GetFile(const Dumper *d);        // the default open's is an EncFile
Bool Dumper_IsPlainWritable(const Dumper *d); // opened for writing without a key
uint64 Dumper_GetPosition(const Dumper *d);
void Dumper_SetPosition(Dumper *d, uint64 position); // and seeks there
int Dumper_SetFileSize(Dumper *d, uint64 size);      // the setSize operation's answer
Bool Dumper_DeleteFile(const char *path);            // FALSE when it does not exist

// Writing: BeginSave, then per group BeginGroup, items, EndGroup; EndSave.
// compressionLevel is 0 (none) or a zlib level from 1 to 9; above 0, or with
// wantVersion8, the file has the version-8 layout.
Bool Dumper_BeginSave(Dumper *d, int maxGroups, const char *path, Bool wantVersion8,
                      int compressionLevel, CryptoKey *key);
Bool Dumper_BeginGroup(Dumper *d, const char *name);
Bool Dumper_EndGroup(Dumper *d);
// An index of -1 is absent. Inline values carry 1 to 8 bytes.
Bool Dumper_WriteItem(Dumper *d, const char *name, int32 i, int32 j, const void *data,
                      uint32 length);
// A block of more than DUMPER_COMPRESS_MIN_PLAIN bytes is compressed when the
// handle has a level. alignMask: the alignment of the data less one (0: none).
Bool Dumper_BeginWriteBlock(Dumper *d, const char *name, int32 i, int32 j, uint64 size,
                            uint32 alignMask);
size_t Dumper_WriteBlockData(Dumper *d, const void *data, size_t length);
// Passes over n bytes of the open block: a hole of zeros when writing, bytes
// not delivered when reading.
Bool Dumper_SkipBlockData(Dumper *d, uint64 n);
Bool Dumper_EndWriteBlock(Dumper *d); // TRUE when exactly the announced size was written
// The header of a plain block of size bytes; the position moves past its data,
// which the caller writes later (Dumper_SetPosition and the write operation).
Bool Dumper_ReserveBlock(Dumper *d, const char *name, int32 i, int32 j, uint32 size,
                         uint32 alignMask);
// Writes the header and the table of the groups ended so far (magic
// DUMPER_MAGIC_PARTIAL) and leaves the position behind the table. When the count
// of ended groups is not groupsExpected it writes nothing and answers TRUE.
Bool Dumper_PartialSave(Dumper *d, int groupsExpected);
// The final header, then the file is closed (and renamed over the old one). A
// count of ended groups other than groupsExpected is a failure, as is any write;
// after a failure the handle keeps its file until Dumper_Free drops the save.
Bool Dumper_EndSave(Dumper *d, int groupsExpected);

// Reading: BeginRestore, then per group BeginRestoreGroup, reads in any order,
// EndRestoreGroup; EndRestore. An unfinished file (DUMPER_MAGIC_PARTIAL) opens
// only with acceptUnfinished; its layout follows its version field.
DumperError Dumper_BeginRestore(Dumper *d, const char *path, Bool forWrite, Bool acceptUnfinished,
                                CryptoKey *key);
DumperError Dumper_BeginRestoreComplete(Dumper *d, const char *path, Bool forWrite, CryptoKey *key);
Bool Dumper_BeginRestoreGroup(Dumper *d, const char *name);
void Dumper_EndRestoreGroup(Dumper *d, const char *name); // nothing without a group
// Inline items only; a stored length other than length delivers nothing.
Bool Dumper_ReadItem(Dumper *d, const char *name, int32 i, int32 j, void *buffer, uint32 length);
Bool Dumper_FindItem(Dumper *d, const char *name, int32 i, int32 j);
// *size: the expected size, or DUMPER_SIZE_ANY for the stored one; on return the
// size that can be read.
Bool Dumper_BeginReadBlock(Dumper *d, const char *name, int32 i, int32 j, uint64 *size);
// Fewer bytes than asked for when the block ends, or its stream is damaged or
// short (the block then delivers nothing more).
size_t Dumper_ReadBlockData(Dumper *d, void *buffer, size_t length);
// The reading goes on at the block's stored end, however much of it was read.
Bool Dumper_EndReadBlock(Dumper *d);
// Over a plain block opened by Dumper_BeginReadBlock, on a handle restored for
// writing.
size_t Dumper_OverwriteBlockData(Dumper *d, const void *data, size_t length);
Bool Dumper_EndRestore(Dumper *d, Bool invalidate);
