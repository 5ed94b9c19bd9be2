// Encrypted data files. One cached block per handle turns sequential small reads
// and writes into one block read and one block write each; a whole-block
// overwrite is not read first, and the descriptor's position is remembered so
// consecutive blocks need no seek. Block k's MAC covers k and the block's data
// and IV, so blocks cannot be swapped or replayed at another position.
//
// Each block written gets a fresh IV: the running chain (the last ciphertext
// block written) passed through the block cipher, so no IV can be predicted by
// someone who sees the file but not the key. Readers only use the stored IV.
#include "lib/encFile/encFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/file/file.h"
#include "lib/file/fileReplace.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

namespace {

const char *const encFileErrorTexts[] = {
    "@&!*@*@(msg.encfile.badMagic)Encrypted data file signature bytes missing.",
    "@&!*@*@(msg.encfile.badversion)Unsupported encrypted file version.",
    "@&!*@*@(msg.encfile.badmac)Message authentication code mismatch.",
    "@&!*@*@(msg.encfile.nomem)Memory exhausted.",
    "@&!*@*@(msg.encfile.corrupt)Encrypted data file corrupt.",
    "@&!*@*@(msg.encfile.crypto)Cryptographic operation failed.",
    "@&!*@*@(msg.encfile.needkey)Cannot open encrypted file without key.",
};

const uint64 kUnknownPosition = ~0ull;
const uint32 kBlockTarget = 4096;
// Whole blocks a read or write moves to or from the file with one call.
const uint32 kBatchBlocks = 16;

struct EncFileHeader {
  uint32 magic;
  uint32 version;
  uint32 dataSize; // D
  uint32 ivSize;
  uint32 macSize;
  uint32 reserved; // R
  uint64 plainSize;
};

void PutLE(uint8 *p, uint64 v, int bytes) {
  for (int i = 0; i < bytes; i++) {
    p[i] = (uint8)(v >> (8 * i));
  }
}

uint64 GetLE(const uint8 *p, int bytes) {
  uint64 v = 0;
  for (int i = bytes - 1; i >= 0; i--) {
    v = v << 8 | p[i];
  }
  return v;
}

void HeaderWrite(const EncFileHeader &h, uint8 *p) {
  PutLE(p + 0, h.magic, 4);
  PutLE(p + 4, h.version, 4);
  PutLE(p + 8, h.dataSize, 4);
  PutLE(p + 12, h.ivSize, 4);
  PutLE(p + 16, h.macSize, 4);
  PutLE(p + 20, h.reserved, 4);
  PutLE(p + 24, h.plainSize, 8);
}

void HeaderRead(const uint8 *p, EncFileHeader *h) {
  h->magic = (uint32)GetLE(p + 0, 4);
  h->version = (uint32)GetLE(p + 4, 4);
  h->dataSize = (uint32)GetLE(p + 8, 4);
  h->ivSize = (uint32)GetLE(p + 12, 4);
  h->macSize = (uint32)GetLE(p + 16, 4);
  h->reserved = (uint32)GetLE(p + 20, 4);
  h->plainSize = GetLE(p + 24, 8);
}

void WipeFree(void *p, size_t size) {
  if (p != nullptr) {
    Crypto_Wipe(p, size);
    free(p);
  }
}

} // namespace

struct EncFileBlockCache {
  Bool valid;
  Bool dirty;
  uint64 block;
  uint8 *plain; // D bytes
  uint8 *disk;  // S bytes: data, IV, MAC, reserved
};

struct EncFile {
  FileIODescriptor fd; // first, so the handle can stand for it
  uint64 filePos;      // the descriptor's position, or kUnknownPosition
  uint64 pos;          // the logical position
  CryptoKey *key;      // NULL for a plain file
  CryptoKeyedHash *mac;
  uint8 *ivChain; // one cipher block
  EncFileHeader header;
  Bool headerDirty;
  uint64 blockSize;  // S
  uint64 blockCount; // block 0 included
  EncFileBlockCache cache;
  // Made once per handle for its key (NULL: the key's own operations per block).
  CryptoCBCCtx *encrypt;
  CryptoCBCCtx *decrypt;
  CryptoKeyedHashCtx *macCtx;
  uint8 *batch; // on-disk blocks of a run of whole blocks (kBatchBlocks of them)
};

namespace {

uint32 D(const EncFile *f) {
  return f->header.dataSize;
}

// The MAC of block k from its first D + IV size bytes on disk.
EncFileResult EncFileMac(EncFile *f, uint64 block, const uint8 *disk, uint8 *out) {
  uint8 number[8];
  PutLE(number, block, 8);
  if (f->macCtx != nullptr) {
    CryptoKeyedHashCtx_Update(f->macCtx, number, 8);
    CryptoKeyedHashCtx_Update(f->macCtx, disk, D(f) + f->header.ivSize);
    CryptoError err = CryptoKeyedHashCtx_FinalRestart(f->macCtx, out, f->header.macSize);
    return err == CRYPTO_ERROR_SUCCESS ? FILEIO_SUCCESS : ENCFILE_ERROR_CRYPTO;
  }
  const uint8 *keyData;
  uint32 keySize;
  CryptoKey_GetKeyData(f->key, &keyData, &keySize);
  CryptoKeyedHashCtx *ctx = CryptoKeyedHashCtx_Create(f->mac, keyData, keySize);
  if (ctx == nullptr) {
    Log("EncFileReadBlock: memory allocation failed.\n");
    return ENCFILE_ERROR_NOMEM;
  }
  CryptoKeyedHashCtx_Update(ctx, number, 8);
  CryptoKeyedHashCtx_Update(ctx, disk, D(f) + f->header.ivSize);
  CryptoError err = CryptoKeyedHashCtx_Final(ctx, out, f->header.macSize);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return ENCFILE_ERROR_CRYPTO;
  }
  return FILEIO_SUCCESS;
}

// Checks block k (k >= 0) as read from the file and puts its plaintext in plain.
EncFileResult EncFileOpenBlock(EncFile *f, uint64 k, uint8 *disk, uint8 *plain) {
  uint8 mac[64];
  EncFileResult err = EncFileMac(f, k, disk, mac);
  if (err != FILEIO_SUCCESS) {
    if (err == ENCFILE_ERROR_CRYPTO) {
      Log("EncFileReadBlock: MAC failed: %s\n", EncFile_MsgError(err));
    }
    return err;
  }
  if (memcmp(mac, disk + D(f) + f->header.ivSize, f->header.macSize) != 0) {
    return ENCFILE_ERROR_BAD_MAC;
  }
  if (k == 0) {
    memcpy(plain, disk, D(f));
  } else {
    uint8 iv[64];
    memcpy(iv, disk + D(f), f->header.ivSize);
    CryptoError cerr = f->decrypt != nullptr
                           ? CryptoCBCCtx_Run(f->decrypt, iv, f->header.ivSize, disk, plain, D(f))
                           : CryptoKey_CBCDecrypt(f->key, iv, f->header.ivSize, disk, plain, D(f));
    if (cerr != CRYPTO_ERROR_SUCCESS) {
      Log("EncFileReadBlock: crypto failed: %s\n", CryptoError_ToMsgString(cerr));
      return ENCFILE_ERROR_CRYPTO;
    }
    uint32 tail = (uint32)(f->header.plainSize % D(f));
    if (k == f->blockCount - 1 && tail != 0) {
      memset(plain + tail, 0, D(f) - tail);
    }
  }
  return FILEIO_SUCCESS;
}

// Encrypts the D plaintext bytes of block k >= 1 into its on-disk form: a fresh IV
// from the chain, the data under it, the MAC.
EncFileResult EncFileSeal(EncFile *f, uint64 k, const uint8 *plain, uint8 *disk) {
  uint32 ivSize = f->header.ivSize;
  CryptoError cerr;
  if (f->encrypt != nullptr) {
    cerr = CryptoCBCCtx_EncryptBlock(f->encrypt, f->ivChain, f->ivChain, ivSize);
  } else {
    cerr = CryptoKey_EncryptBlock(f->key, f->ivChain, f->ivChain, ivSize);
  }
  if (cerr == CRYPTO_ERROR_SUCCESS) {
    memcpy(disk + D(f), f->ivChain, ivSize);
    cerr = f->encrypt != nullptr
               ? CryptoCBCCtx_Run(f->encrypt, f->ivChain, ivSize, plain, disk, D(f))
               : CryptoKey_CBCEncrypt(f->key, f->ivChain, ivSize, plain, disk, D(f));
  }
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    Log("EncFileWriteBlock: crypto failed: %s.\n", CryptoError_ToMsgString(cerr));
    return ENCFILE_ERROR_CRYPTO;
  }
  EncFileResult err = EncFileMac(f, k, disk, disk + D(f) + ivSize);
  if (err != FILEIO_SUCCESS) {
    Log("EncFileWriteBlock: MAC failed: %s.\n", EncFile_MsgError(err));
  }
  return err;
}

EncFileResult EncFileReadBlock(EncFile *f, uint64 k) {
  EncFileBlockCache &c = f->cache;
  c.valid = FALSE;
  uint64 offset = k * f->blockSize;
  if (f->filePos != offset) {
    if (FileIO_Seek(&f->fd, (int64)offset, FILEIO_SEEK_BEGIN) != (int64)offset) {
      Log("EncFileReadBlock: seek failed.\n");
      f->filePos = kUnknownPosition;
      return FILEIO_ERROR;
    }
    f->filePos = offset;
  }
  FileIOResult res = FileIO_Read(&f->fd, c.disk, f->blockSize, nullptr);
  if (res != FILEIO_SUCCESS) {
    Log("EncFileReadBlock: read failed: %s.\n", FileIO_MsgError(res));
    f->filePos = kUnknownPosition;
    return res;
  }
  f->filePos += f->blockSize;
  EncFileResult err = EncFileOpenBlock(f, k, c.disk, c.plain);
  if (err != FILEIO_SUCCESS) {
    return err;
  }
  c.valid = TRUE;
  c.dirty = FALSE;
  c.block = k;
  return FILEIO_SUCCESS;
}

EncFileResult EncFileWriteBlock(EncFile *f, uint64 k) {
  EncFileBlockCache &c = f->cache;
  uint32 ivSize = f->header.ivSize;
  if (k == 0) {
    memcpy(c.disk, c.plain, D(f));
    memset(c.disk + D(f), 0, ivSize);
    EncFileResult err = EncFileMac(f, k, c.disk, c.disk + D(f) + ivSize);
    if (err != FILEIO_SUCCESS) {
      Log("EncFileWriteBlock: MAC failed: %s.\n", EncFile_MsgError(err));
      return err;
    }
  } else {
    EncFileResult err = EncFileSeal(f, k, c.plain, c.disk);
    if (err != FILEIO_SUCCESS) {
      return err;
    }
  }
  uint64 offset = k * f->blockSize;
  if (f->filePos != offset) {
    if (FileIO_Seek(&f->fd, (int64)offset, FILEIO_SEEK_BEGIN) != (int64)offset) {
      Log("EncFileWriteBlock: seek failed.\n");
      f->filePos = kUnknownPosition;
      return FILEIO_ERROR;
    }
    f->filePos = offset;
  }
  FileIOResult res = FileIO_Write(&f->fd, c.disk, f->blockSize, nullptr);
  if (res != FILEIO_SUCCESS) {
    Log("EncFileWriteBlock: write failed: %s.\n", FileIO_MsgError(res));
    f->filePos = kUnknownPosition;
    return res;
  }
  f->filePos += f->blockSize;
  c.dirty = FALSE;
  return FILEIO_SUCCESS;
}

// The buffer for a run of whole blocks, made on first need; NULL without memory
// (the blocks then go one at a time through the cache).
uint8 *EncFileBatch(EncFile *f) {
  if (f->batch == nullptr) {
    f->batch = (uint8 *)calloc(kBatchBlocks, (size_t)f->blockSize);
  }
  return f->batch;
}

// Puts the descriptor at the start of block k, unless it is there.
Bool EncFilePlace(EncFile *f, uint64 k) {
  uint64 offset = k * f->blockSize;
  if (f->filePos != offset) {
    if (FileIO_Seek(&f->fd, (int64)offset, FILEIO_SEEK_BEGIN) != (int64)offset) {
      f->filePos = kUnknownPosition;
      return FALSE;
    }
    f->filePos = offset;
  }
  return TRUE;
}

// Reads blocks k to k + m - 1 into the batch buffer; the number that arrived whole.
uint64 EncFileReadRun(EncFile *f, uint64 k, uint64 m) {
  size_t got = 0;
  if (!EncFilePlace(f, k) ||
      FileIO_Read(&f->fd, f->batch, (size_t)(m * f->blockSize), &got) != FILEIO_SUCCESS) {
    f->filePos = kUnknownPosition;
    return got / f->blockSize;
  }
  f->filePos += got;
  return m;
}

// Writes the m sealed blocks of the batch buffer from block k on; with lead, the
// cached block k - 1, sealed already, goes first in the same call and is clean
// once written.
EncFileResult EncFileWriteRun(EncFile *f, uint64 k, uint64 m, Bool lead) {
  uint64 first = lead ? k - 1 : k;
  if (!EncFilePlace(f, first)) {
    Log("EncFileWriteBlock: seek failed.\n");
    return FILEIO_ERROR;
  }
  struct iovec entries[2];
  int n = 0;
  if (lead) {
    entries[n++] = {f->cache.disk, (size_t)f->blockSize};
  }
  if (m > 0) {
    entries[n++] = {f->batch, (size_t)(m * f->blockSize)};
  }
  size_t total = (size_t)((m + (lead ? 1 : 0)) * f->blockSize);
  FileIOResult res = FileIO_Writev(&f->fd, entries, n, total, nullptr);
  if (res != FILEIO_SUCCESS) {
    Log("EncFileWriteBlock: write failed: %s.\n", FileIO_MsgError(res));
    f->filePos = kUnknownPosition;
    return res;
  }
  f->filePos += total;
  if (lead) {
    f->cache.dirty = FALSE;
  }
  return FILEIO_SUCCESS;
}

// The dirty cached block goes to the file before blocks around it move past the
// cache.
EncFileResult EncFileCleanCache(EncFile *f) {
  if (f->cache.valid && f->cache.dirty) {
    return EncFileWriteBlock(f, f->cache.block);
  }
  return FILEIO_SUCCESS;
}

EncFileResult EncFileFlush(EncFile *f) {
  EncFileResult result = FILEIO_SUCCESS;
  if (f->cache.valid && f->cache.dirty) {
    result = EncFileWriteBlock(f, f->cache.block);
  }
  if (f->headerDirty) {
    memset(f->cache.plain, 0, D(f));
    HeaderWrite(f->header, f->cache.plain);
    f->cache.valid = TRUE;
    f->cache.block = 0;
    EncFileResult err = EncFileWriteBlock(f, 0);
    if (err == FILEIO_SUCCESS) {
      f->headerDirty = FALSE;
    } else if (result == FILEIO_SUCCESS) {
      result = err;
    }
  }
  return result;
}

Bool EncFileAllocCache(EncFile *f) {
  f->cache.plain = (uint8 *)calloc(1, D(f));
  f->cache.disk = (uint8 *)calloc(1, f->blockSize);
  return f->cache.plain != nullptr && f->cache.disk != nullptr;
}

void EncFileFree(EncFile *f) {
  CryptoCBCCtx_Free(f->encrypt);
  CryptoCBCCtx_Free(f->decrypt);
  CryptoKeyedHashCtx_Free(f->macCtx);
  WipeFree(f->batch, (size_t)kBatchBlocks * f->blockSize);
  CryptoKey_Release(f->key);
  WipeFree(f->ivChain, 64);
  if (f->key != nullptr || f->cache.plain != nullptr) {
    WipeFree(f->cache.plain, D(f));
    WipeFree(f->cache.disk, f->blockSize);
  }
  free(f);
}

uint64 BlocksFor(uint64 plainSize, uint32 d) {
  return plainSize / d + (plainSize % d != 0) + 1;
}

EncFileResult EncFileOpenKeyed(EncFile *f, const char *path, uint32 access,
                               FileIOOpenAction action) {
  CryptoCipher *cipher = CryptoKey_GetCipher(f->key);
  uint32 ivSize = CryptoCipher_GetBlockSize(cipher);
  if (ivSize > 64 || CryptoKeyedHash_FromString("HMAC-SHA-1-128", &f->mac) != 0) {
    return ENCFILE_ERROR_CRYPTO;
  }
  f->ivChain = (uint8 *)calloc(1, 64);
  if (f->ivChain == nullptr) {
    return ENCFILE_ERROR_NOMEM;
  }
  // Contexts for every block this handle seals or opens; without them each block
  // makes its own.
  const uint8 *keyData;
  uint32 keySize;
  CryptoKey_GetKeyData(f->key, &keyData, &keySize);
  f->encrypt = CryptoCBCCtx_Create(f->key, TRUE);
  f->decrypt = CryptoCBCCtx_Create(f->key, FALSE);
  f->macCtx = CryptoKeyedHashCtx_Create(f->mac, keyData, keySize);
  if (CryptoRandom_GetBytes(f->ivChain, ivSize) != CRYPTO_ERROR_SUCCESS) {
    return ENCFILE_ERROR_CRYPTO;
  }
  FileIOResult res = FileIO_Open(&f->fd, path, access, action);
  if (res != FILEIO_SUCCESS) {
    return res;
  }
  int64 fileSize = FileIO_GetSize(&f->fd);
  if (fileSize < 0) {
    return FILEIO_ERROR;
  }
  uint32 macSize = CryptoKeyedHash_GetOutputSize(f->mac);
  EncFileHeader &h = f->header;
  if (fileSize == 0) {
    h.magic = ENCFILE_MAGIC;
    h.version = ENCFILE_VERSION;
    h.dataSize = kBlockTarget - ivSize - macSize;
    if (h.dataSize < 32 || h.dataSize > kBlockTarget) {
      h.dataSize = 32;
    }
    h.ivSize = ivSize;
    h.macSize = macSize;
    h.reserved = 0;
    h.plainSize = 0;
    f->blockSize = (uint64)h.dataSize + ivSize + macSize;
    f->blockCount = 1;
    f->headerDirty = TRUE;
    if (!EncFileAllocCache(f)) {
      return ENCFILE_ERROR_NOMEM;
    }
    return EncFileFlush(f);
  }
  uint8 raw[ENCFILE_HEADER_SIZE];
  res = FileIO_Pread(&f->fd, raw, sizeof raw, 0);
  if (res != FILEIO_SUCCESS) {
    return res;
  }
  HeaderRead(raw, &h);
  if (h.magic != ENCFILE_MAGIC) {
    return ENCFILE_ERROR_BAD_MAGIC;
  }
  if (h.version != ENCFILE_VERSION) {
    return ENCFILE_ERROR_BAD_VERSION;
  }
  if (h.ivSize != ivSize || h.macSize != macSize) {
    return ENCFILE_ERROR_BAD_MAC;
  }
  // A block too small or too large is damage, not a foreign layout.
  if (h.dataSize < 16 || h.dataSize > 262144 || h.reserved > 4096) {
    return ENCFILE_ERROR_CORRUPT;
  }
  if (h.dataSize % ivSize != 0) {
    return ENCFILE_ERROR_BAD_MAC;
  }
  // Block 0's data holds the whole header, so a block smaller than the header is
  // damage too (writing the header back would overrun it).
  if (h.dataSize < ENCFILE_HEADER_SIZE) {
    return ENCFILE_ERROR_CORRUPT;
  }
  f->blockSize = (uint64)h.dataSize + h.ivSize + h.macSize + h.reserved;
  uint64 wholeBlocks = (uint64)fileSize / f->blockSize;
  if (wholeBlocks < 1 || h.plainSize > (wholeBlocks - 1) * h.dataSize) {
    return ENCFILE_ERROR_CORRUPT;
  }
  f->blockCount = BlocksFor(h.plainSize, h.dataSize);
  if (!EncFileAllocCache(f)) {
    return ENCFILE_ERROR_NOMEM;
  }
  return EncFileReadBlock(f, 0);
}

// Makes block b the cached block, as a write needs it.
EncFileResult EncFileTakeBlock(EncFile *f, uint64 b, uint32 o, size_t n) {
  EncFileBlockCache &c = f->cache;
  if (c.valid && c.block == b) {
    return FILEIO_SUCCESS;
  }
  if (c.valid && c.dirty) {
    EncFileResult err = EncFileWriteBlock(f, c.block);
    if (err != FILEIO_SUCCESS) {
      Log("EncFile_Write: error 1.\n");
      return err;
    }
  }
  c.valid = FALSE;
  if (b >= f->blockCount) {
    memset(c.plain, 0, D(f));
    for (uint64 m = f->blockCount; m < b; m++) {
      c.block = m;
      EncFileResult err = EncFileWriteBlock(f, m);
      if (err != FILEIO_SUCCESS) {
        Log("EncFile_Write: error 2.\n");
        return err;
      }
      f->blockCount = m + 1;
    }
    f->blockCount = b + 1;
  } else if (o != 0 || n != D(f)) {
    EncFileResult err = EncFileReadBlock(f, b);
    if (err != FILEIO_SUCCESS) {
      Log("EncFile_Write: error 3.\n");
      return err;
    }
  }
  c.valid = TRUE;
  c.block = b;
  return FILEIO_SUCCESS;
}

// Before the plaintext grows past a partial last block, that block's bytes past
// the old end must read as zeros: after a truncation they may still hold old data
// on disk. The block is loaded (which zeroes them) and marked to be written back.
EncFileResult EncFileZeroTail(EncFile *f) {
  if (f->header.plainSize % D(f) == 0 || f->blockCount < 2) {
    return FILEIO_SUCCESS;
  }
  uint64 last = f->blockCount - 1;
  EncFileBlockCache &c = f->cache;
  if (!c.valid || c.block != last) {
    if (c.valid && c.dirty) {
      EncFileResult err = EncFileWriteBlock(f, c.block);
      if (err != FILEIO_SUCCESS) {
        return err;
      }
    }
    EncFileResult err = EncFileReadBlock(f, last);
    if (err != FILEIO_SUCCESS) {
      return err;
    }
  }
  c.dirty = TRUE;
  return FILEIO_SUCCESS;
}

EncFileResult EncFileCopyData(EncFile *src, EncFile *dst, uint64 size) {
  size_t piece = src->key != nullptr ? D(src) : dst->key != nullptr ? D(dst) : 16384;
  uint8 *buf = (uint8 *)malloc(piece);
  if (buf == nullptr) {
    return ENCFILE_ERROR_NOMEM;
  }
  EncFileResult err = FILEIO_SUCCESS;
  for (uint64 done = 0; done < size && err == FILEIO_SUCCESS;) {
    size_t n = size - done < piece ? (size_t)(size - done) : piece;
    err = EncFile_Read(src, buf, n, nullptr);
    if (err == FILEIO_SUCCESS) {
      err = EncFile_Write(dst, buf, n, nullptr);
    }
    done += n;
  }
  WipeFree(buf, piece);
  return err;
}

} // namespace

EncFileResult EncFile_Open(EncFile **handle, const char *path, uint32 access,
                           FileIOOpenAction action, CryptoKey *key) {
  *handle = nullptr;
  access |= AccessRead;
  EncFile *f = (EncFile *)calloc(1, sizeof *f);
  if (f == nullptr) {
    return ENCFILE_ERROR_NOMEM;
  }
  FileIO_Invalidate(&f->fd);
  f->filePos = kUnknownPosition;
  EncFileResult err;
  if (key != nullptr) {
    f->key = CryptoKey_Ref(key);
    err = EncFileOpenKeyed(f, path, access, action);
  } else {
    err = FileIO_Open(&f->fd, path, access, action);
    if (err == FILEIO_SUCCESS) {
      uint8 magic[4];
      size_t got = 0;
      FileIOResult res = FileIO_Read(&f->fd, magic, 4, &got);
      if (res != FILEIO_SUCCESS && res != FILEIO_READ_ERROR_EOF) {
        err = res;
      } else if (got == 4 && GetLE(magic, 4) == ENCFILE_MAGIC) {
        err = ENCFILE_ERROR_NEED_KEY;
      } else if (FileIO_Seek(&f->fd, 0, FILEIO_SEEK_BEGIN) != 0) {
        err = FILEIO_ERROR;
      }
    }
  }
  if (err != FILEIO_SUCCESS) {
    EncFile_Close(f);
    return err;
  }
  *handle = f;
  return FILEIO_SUCCESS;
}

int EncFile_Close(EncFile *handle) {
  if (handle == nullptr) {
    return 0;
  }
  int result = 0;
  if (handle->key != nullptr && handle->cache.plain != nullptr && FileIO_IsValid(&handle->fd) &&
      EncFileFlush(handle) != FILEIO_SUCCESS) {
    result = -1;
  }
  if (FileIO_IsValid(&handle->fd) && FileIO_Close(&handle->fd) != 0) {
    result = -1;
  }
  EncFileFree(handle);
  return result;
}

EncFileResult EncFile_Read(EncFile *f, void *buf, size_t length, size_t *bytesRead) {
  if (f->key == nullptr) {
    return FileIO_Read(&f->fd, buf, length, bytesRead);
  }
  size_t done = 0;
  EncFileResult err = FILEIO_SUCCESS;
  uint8 *out = (uint8 *)buf;
  while (done < length) {
    uint64 b = f->pos / D(f) + 1;
    uint32 o = (uint32)(f->pos % D(f));
    size_t n = D(f) - o < length - done ? D(f) - o : length - done;
    if (b >= f->blockCount - 1) {
      if (b >= f->blockCount) {
        err = FILEIO_READ_ERROR_EOF;
        break;
      }
      uint32 valid = (uint32)(f->header.plainSize % D(f));
      if (valid == 0) {
        valid = D(f);
      }
      if (o >= valid) {
        err = FILEIO_READ_ERROR_EOF;
        break;
      }
      if (n > valid - o) {
        n = valid - o;
      }
    }
    if (o == 0 && n == D(f) && b + 1 < f->blockCount && !(f->cache.valid && f->cache.block == b) &&
        EncFileBatch(f) != nullptr) {
      // Whole blocks before the last: read together, each checked and decrypted
      // straight into the caller's buffer. A block that did not arrive whole goes
      // the single way below, which reports what is wrong with it.
      uint64 m = std::min<uint64>({kBatchBlocks, (length - done) / D(f), f->blockCount - 1 - b});
      if ((err = EncFileCleanCache(f)) != FILEIO_SUCCESS) {
        break;
      }
      uint64 whole = EncFileReadRun(f, b, m);
      for (uint64 i = 0; i < whole && err == FILEIO_SUCCESS; i++) {
        err = EncFileOpenBlock(f, b + i, f->batch + i * f->blockSize, out + done);
        if (err == FILEIO_SUCCESS) {
          f->pos += D(f);
          done += D(f);
        }
      }
      if (err != FILEIO_SUCCESS) {
        break;
      }
      if (whole > 0) {
        continue;
      }
    }
    if (!f->cache.valid || f->cache.block != b) {
      if (f->cache.valid && f->cache.dirty &&
          (err = EncFileWriteBlock(f, f->cache.block)) != FILEIO_SUCCESS) {
        break;
      }
      if ((err = EncFileReadBlock(f, b)) != FILEIO_SUCCESS) {
        break;
      }
    }
    memcpy(out + done, f->cache.plain + o, n);
    f->pos += n;
    done += n;
  }
  if (bytesRead != nullptr) {
    *bytesRead = done;
  }
  return err;
}

EncFileResult EncFile_Write(EncFile *f, const void *buf, size_t length, size_t *bytesWritten) {
  if (f->key == nullptr) {
    return FileIO_Write(&f->fd, buf, length, bytesWritten);
  }
  size_t done = 0;
  EncFileResult err = FILEIO_SUCCESS;
  const uint8 *in = (const uint8 *)buf;
  if (length > 0 && f->pos + length > f->header.plainSize &&
      (err = EncFileZeroTail(f)) != FILEIO_SUCCESS) {
    if (bytesWritten != nullptr) {
      *bytesWritten = 0;
    }
    return err;
  }
  while (done < length) {
    uint64 b = f->pos / D(f) + 1;
    uint32 o = (uint32)(f->pos % D(f));
    size_t n = D(f) - o < length - done ? D(f) - o : length - done;
    if (o == 0 && n == D(f) && b <= f->blockCount && EncFileBatch(f) != nullptr) {
      // Whole blocks, none past a gap: sealed from the caller's buffer and written
      // together, in the order the cache would have written them.
      uint64 m = std::min<uint64>(kBatchBlocks, (length - done) / D(f));
      // The dirty block just before the run (the one an earlier write left
      // partly filled) is sealed first, as the cache would write it, and leads the
      // run in the same call.
      Bool lead = f->cache.valid && f->cache.dirty && f->cache.block != 0 &&
                  f->cache.block + 1 == b;
      if (f->cache.valid && f->cache.block >= b && f->cache.block < b + m) {
        f->cache.valid = FALSE; // every byte of it is written anew
        f->cache.dirty = FALSE;
      } else if (lead) {
        if ((err = EncFileSeal(f, b - 1, f->cache.plain, f->cache.disk)) != FILEIO_SUCCESS) {
          break;
        }
      } else if ((err = EncFileCleanCache(f)) != FILEIO_SUCCESS) {
        Log("EncFile_Write: error 1.\n");
        break;
      }
      for (uint64 i = 0; i < m && err == FILEIO_SUCCESS; i++) {
        err = EncFileSeal(f, b + i, in + done + i * D(f), f->batch + i * f->blockSize);
      }
      if (err != FILEIO_SUCCESS) {
        if (lead) {
          EncFileWriteRun(f, b, 0, TRUE); // the block sealed already, as it would have been
        }
        break;
      }
      if ((err = EncFileWriteRun(f, b, m, lead)) != FILEIO_SUCCESS) {
        break;
      }
      f->blockCount = std::max(f->blockCount, b + m);
      f->pos += m * D(f);
      done += (size_t)(m * D(f));
      if (f->pos > f->header.plainSize) {
        f->header.plainSize = f->pos;
        f->headerDirty = TRUE;
      }
      continue;
    }
    if ((err = EncFileTakeBlock(f, b, o, n)) != FILEIO_SUCCESS) {
      break;
    }
    memcpy(f->cache.plain + o, in + done, n);
    f->cache.dirty = TRUE;
    f->pos += n;
    done += n;
    if (f->pos > f->header.plainSize) {
      f->header.plainSize = f->pos;
      f->headerDirty = TRUE;
    }
  }
  if (bytesWritten != nullptr) {
    *bytesWritten = done;
  }
  return err;
}

int64 EncFile_Seek(EncFile *f, int64 offset, int origin) {
  if (f->key == nullptr) {
    return FileIO_Seek(&f->fd, offset, origin);
  }
  uint64 base;
  switch (origin) {
  case FILEIO_SEEK_BEGIN:
    base = 0;
    break;
  case FILEIO_SEEK_CURRENT:
    base = f->pos;
    break;
  case FILEIO_SEEK_END:
    base = f->header.plainSize;
    break;
  default:
    NOT_REACHED();
  }
  if (offset < 0 && (uint64) - (offset + 1) + 1 > base) {
    f->pos = 0;
    return 0;
  }
  if (offset > 0 && base + (uint64)offset > (uint64)INT64_MAX) {
    return -1;
  }
  f->pos = offset < 0 ? base - ((uint64) - (offset + 1) + 1) : base + (uint64)offset;
  return (int64)f->pos;
}

int64 EncFile_GetSize(EncFile *f) {
  if (f->key == nullptr) {
    return FileIO_GetSize(&f->fd);
  }
  return (int64)f->header.plainSize;
}

Bool EncFile_Truncate(EncFile *f, uint64 size) {
  if (f->key == nullptr) {
    return FileIO_Truncate(&f->fd, size);
  }
  if (size == f->header.plainSize) {
    return TRUE;
  }
  if (size < f->header.plainSize) {
    f->header.plainSize = size;
    f->blockCount = BlocksFor(size, D(f));
    f->headerDirty = TRUE;
    EncFileBlockCache &c = f->cache;
    if (c.valid && c.block >= f->blockCount) {
      c.valid = FALSE;
      c.dirty = FALSE;
    } else if (c.valid && c.block >= 1 && c.block == f->blockCount - 1) {
      uint32 tail = (uint32)(size % D(f));
      if (tail != 0) {
        memset(c.plain + tail, 0, D(f) - tail);
      }
    }
    return TRUE;
  }
  if (size - 1 > (uint64)INT64_MAX) {
    return FALSE;
  }
  uint64 saved = f->pos;
  f->pos = size - 1;
  uint8 zero = 0;
  EncFileResult err = EncFile_Write(f, &zero, 1, nullptr);
  f->pos = saved;
  return err == FILEIO_SUCCESS;
}

FileIODescriptor *EncFile_GetDescriptor(EncFile *handle) {
  return &handle->fd;
}

EncFileResult EncFile_CheckSignature(const char *path) {
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult res = FileIO_Open(&fd, path, AccessRead, OpenExisting);
  if (res != FILEIO_SUCCESS) {
    return res;
  }
  uint8 magic[4];
  res = FileIO_Read(&fd, magic, 4, nullptr);
  FileIO_Close(&fd);
  if (res != FILEIO_SUCCESS) {
    return res;
  }
  return GetLE(magic, 4) == ENCFILE_MAGIC ? FILEIO_SUCCESS : ENCFILE_ERROR_BAD_MAGIC;
}

const char *EncFile_ErrorText(EncFileResult result) {
  if (result >= ENCFILE_ERROR_BAD_MAGIC && result <= ENCFILE_ERROR_NEED_KEY) {
    return encFileErrorTexts[result - ENCFILE_ERROR_BAD_MAGIC];
  }
  return FileIO_ErrorText((FileIOResult)result);
}

const char *EncFile_MsgError(EncFileResult result) {
  const char *text = EncFile_ErrorText(result);
  const char *close = strchr(text, ')');
  return close != nullptr ? close + 1 : text;
}

EncFileResult EncFile_Copy(const char *sourcePath, CryptoKey *sourceKey, const char *targetPath,
                           CryptoKey *targetKey, Bool replace) {
  EncFile *src, *dst = nullptr;
  EncFileResult err = EncFile_Open(&src, sourcePath, AccessRead, OpenExisting, sourceKey);
  if (err != FILEIO_SUCCESS) {
    return err;
  }
  int64 size = EncFile_GetSize(src);
  if (size < 0) {
    EncFile_Close(src);
    return FILEIO_ERROR;
  }
  // Replacing writes beside the old target and renames over it; otherwise the
  // target must be new, and only a target made here is ever removed.
  FileReplace *replacement = nullptr;
  const char *writePath = targetPath;
  if (replace) {
    int sysErr = FileReplace_Begin(targetPath, 0600, &replacement);
    if (sysErr != 0) {
      Log("EncFile_Copy: cannot start replacing %s: %s.\n", targetPath, strerror(sysErr));
      EncFile_Close(src);
      return FILEIO_ERROR;
    }
    writePath = FileReplace_TempName(replacement);
  }
  err = EncFile_Open(&dst, writePath, AccessRead | AccessWrite, replace ? OpenExisting : CreateNew,
                     targetKey);
  Bool created = err == FILEIO_SUCCESS;
  if (err == FILEIO_SUCCESS) {
    err = EncFileCopyData(src, dst, (uint64)size);
  }
  if (EncFile_Close(src) != 0 && err == FILEIO_SUCCESS) {
    err = FILEIO_ERROR;
  }
  if (EncFile_Close(dst) != 0 && err == FILEIO_SUCCESS) {
    err = FILEIO_ERROR;
  }
  if (replacement != nullptr) {
    if (err == FILEIO_SUCCESS) {
      if (FileReplace_Commit(replacement) != 0) {
        err = FILEIO_ERROR;
      }
    } else {
      FileReplace_Abort(replacement);
    }
  } else if (err != FILEIO_SUCCESS && created) {
    File_Unlink(targetPath);
  }
  return err;
}

struct EncFileRekey {
  char *path;
  char *tempPath;
};

EncFileResult EncFile_BeginRekey(const char *path, CryptoKey *currentKey, CryptoKey *newKey,
                                 EncFileRekey **rekey) {
  *rekey = nullptr;
  uint8 bytes[4];
  if (CryptoRandom_GetBytes(bytes, 4) != CRYPTO_ERROR_SUCCESS) {
    return ENCFILE_ERROR_CRYPTO;
  }
  EncFileRekey *r = (EncFileRekey *)calloc(1, sizeof *r);
  size_t n = strlen(path) + 16;
  char *temp = (char *)malloc(n);
  char *copy = strdup(path);
  if (r == nullptr || temp == nullptr || copy == nullptr) {
    free(r);
    free(temp);
    free(copy);
    return ENCFILE_ERROR_NOMEM;
  }
  snprintf(temp, n, "%s.tmp%08lx", path, (unsigned long)GetLE(bytes, 4));
  EncFileResult err = EncFile_Copy(path, currentKey, temp, newKey, FALSE);
  if (err != FILEIO_SUCCESS) {
    free(r);
    free(temp);
    free(copy);
    return err;
  }
  r->path = copy;
  r->tempPath = temp;
  *rekey = r;
  return FILEIO_SUCCESS;
}

EncFileResult EncFile_CommitRekey(EncFileRekey *rekey) {
  EncFileResult err = FILEIO_SUCCESS;
  if (!File_Move(rekey->tempPath, rekey->path)) {
    File_Unlink(rekey->tempPath);
    err = FILEIO_ERROR;
  }
  free(rekey->path);
  free(rekey->tempPath);
  free(rekey);
  return err;
}

void EncFile_AbortRekey(EncFileRekey *rekey) {
  if (rekey != nullptr) {
    File_Unlink(rekey->tempPath);
    free(rekey->path);
    free(rekey->tempPath);
    free(rekey);
  }
}
