// Checkpoint files (".vmsn", ".vmss"): a header, a table of named groups and the
// groups' items, each item a small inline value or a block of bytes, named by a
// string and up to two indices. One Dumper handle writes or reads one file front
// to back.
//
// This is the form the snapshot helpers need: plain files (no key), plain blocks.
// A compression level still selects the newer layout, but blocks are written
// uncompressed, which every reader accepts; a compressed block met while reading
// ends that read with a failure. Encrypted checkpoints are refused.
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

const char *Dumper_ErrorText(DumperError err);
static inline Bool Dumper_ErrorIsSuccess(DumperError err) {
  return err == DUMPER_SUCCESS;
}

Dumper *Dumper_Alloc(void);
void Dumper_Free(Dumper *d); // NULL is fine; an open file is closed
uint64 Dumper_GetPosition(const Dumper *d);
void Dumper_SetPosition(Dumper *d, uint64 position);
Bool Dumper_DeleteFile(const char *path);

// Writing: BeginSave, then per group BeginGroup, items, EndGroup; EndSave.
Bool Dumper_BeginSave(Dumper *d, int maxGroups, const char *path, Bool wantVersion8,
                      int compressionLevel, CryptoKey *key);
Bool Dumper_BeginGroup(Dumper *d, const char *name);
Bool Dumper_EndGroup(Dumper *d);
// An index of -1 is absent. Inline values carry 1 to 8 bytes.
Bool Dumper_WriteItem(Dumper *d, const char *name, int32 i, int32 j, const void *data,
                      uint32 length);
Bool Dumper_BeginWriteBlock(Dumper *d, const char *name, int32 i, int32 j, uint64 size,
                            uint32 alignMask);
size_t Dumper_WriteBlockData(Dumper *d, const void *data, size_t length);
Bool Dumper_SkipBlockData(Dumper *d, uint64 n);
Bool Dumper_EndWriteBlock(Dumper *d); // TRUE when exactly the announced size was written
Bool Dumper_PartialSave(Dumper *d, int groupsExpected);
Bool Dumper_EndSave(Dumper *d, int groupsExpected);

// Reading: BeginRestore, then per group BeginRestoreGroup, reads, EndRestoreGroup;
// EndRestore.
DumperError Dumper_BeginRestore(Dumper *d, const char *path, Bool forWrite, Bool acceptUnfinished,
                                CryptoKey *key);
DumperError Dumper_BeginRestoreComplete(Dumper *d, const char *path, Bool forWrite, CryptoKey *key);
Bool Dumper_BeginRestoreGroup(Dumper *d, const char *name);
void Dumper_EndRestoreGroup(Dumper *d, const char *name);
Bool Dumper_ReadItem(Dumper *d, const char *name, int32 i, int32 j, void *buffer, uint32 length);
Bool Dumper_FindItem(Dumper *d, const char *name, int32 i, int32 j);
// *size: the expected size, or DUMPER_SIZE_ANY for the stored one; on return the
// size that can be read.
Bool Dumper_BeginReadBlock(Dumper *d, const char *name, int32 i, int32 j, uint64 *size);
size_t Dumper_ReadBlockData(Dumper *d, void *buffer, size_t length);
Bool Dumper_EndReadBlock(Dumper *d);
// Over the block opened by Dumper_BeginReadBlock, on a handle restored for writing.
size_t Dumper_OverwriteBlockData(Dumper *d, const void *data, size_t length);
Bool Dumper_EndRestore(Dumper *d, Bool invalidate);
