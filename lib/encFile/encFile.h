// Encrypted data files: a file-like handle over a file encrypted block by block
// with AES in CBC mode and authenticated block by block with "HMAC-SHA-1-128", so
// any part of a large file can be read or rewritten alone. Block 0 holds the
// header (magic 0x8943dd9e, little-endian fields); every block on disk is 4096
// bytes with AES, 4064 of them plaintext, followed by the block's IV and MAC.
// Without a key the same calls go straight to the FileIO layer.
// A handle belongs to one thread at a time.
#pragma once

#include <cstddef>

#include "lib/crypto/crypto.h"
#include "lib/file/fileIO.h"
#include "lib/misc/basicTypes.h"

#define ENCFILE_MAGIC 0x8943dd9e
#define ENCFILE_VERSION 1
#define ENCFILE_HEADER_SIZE 32

// Results: the FileIOResult codes 0 to 10 pass through; these are added.
typedef int EncFileResult;
constexpr EncFileResult ENCFILE_ERROR_BAD_MAGIC = 11;
constexpr EncFileResult ENCFILE_ERROR_BAD_VERSION = 12;
constexpr EncFileResult ENCFILE_ERROR_BAD_MAC = 13;
constexpr EncFileResult ENCFILE_ERROR_NOMEM = 14;
constexpr EncFileResult ENCFILE_ERROR_CORRUPT = 15;
constexpr EncFileResult ENCFILE_ERROR_CRYPTO = 16;
constexpr EncFileResult ENCFILE_ERROR_NEED_KEY = 17;

struct EncFile;
struct EncFileRekey;

// Read access is always added. key NULL opens a plain file (and refuses an
// encrypted one with ENCFILE_ERROR_NEED_KEY). The handle takes its own key
// reference.
EncFileResult EncFile_Open(EncFile **handle, const char *path, uint32 access,
                           FileIOOpenAction action, CryptoKey *key);
// 0, or -1 when writing back or closing failed; the handle is gone either way.
int EncFile_Close(EncFile *handle); // NULL is fine
// A read that meets the end of the plaintext copies what there is, counts it and
// returns FILEIO_READ_ERROR_EOF.
EncFileResult EncFile_Read(EncFile *handle, void *buf, size_t length, size_t *bytesRead);
EncFileResult EncFile_Write(EncFile *handle, const void *buf, size_t length, size_t *bytesWritten);
// Origins FILEIO_SEEK_BEGIN, _CURRENT, _END. The new position, or -1.
int64 EncFile_Seek(EncFile *handle, int64 offset, int origin);
int64 EncFile_GetSize(EncFile *handle);
Bool EncFile_Truncate(EncFile *handle, uint64 size);
FileIODescriptor *EncFile_GetDescriptor(EncFile *handle);

// 0 when the file starts with the magic, ENCFILE_ERROR_BAD_MAGIC when not, or the
// FileIO error of opening or reading.
EncFileResult EncFile_CheckSignature(const char *path);
const char *EncFile_ErrorText(EncFileResult result);
const char *EncFile_MsgError(EncFileResult result);

// Re-encryption: the file is copied under the new key (NULL: plain) into a
// temporary file beside it, which Commit moves over the file.
EncFileResult EncFile_BeginRekey(const char *path, CryptoKey *currentKey, CryptoKey *newKey,
                                 EncFileRekey **rekey);
EncFileResult EncFile_CommitRekey(EncFileRekey *rekey);
void EncFile_AbortRekey(EncFileRekey *rekey);
// Copies the plaintext of source into target. With replace the target is written
// beside the old one and renamed over it; without, it must not exist yet. A
// failed copy leaves no target behind (and never touches a file that was there).
EncFileResult EncFile_Copy(const char *sourcePath, CryptoKey *sourceKey, const char *targetPath,
                           CryptoKey *targetKey, Bool replace);
