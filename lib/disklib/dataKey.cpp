// Data keys, key sets and their sealed text form, the per-sector IV, and the
// encrypted transfer of the extent back ends.
//
// A transfer under a key keeps the caller's buffers for its reads: the file's
// bytes land where the caller wants them and are decrypted in place, sector by
// sector; only a sector that straddles two vector entries goes through a
// 512-byte bounce buffer. A write encrypts into a buffer of its own, at most
// DATAKEY_WRITE_CHUNK_BYTES at a time, so a large write needs no buffer of its
// size. A length that ends inside a sector reads the file's whole last sector
// (a read into a pad behind the caller's bytes; a write merges its bytes into the
// decrypted sector and encrypts it again).
#include "lib/disklib/dataKey.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/disklib/diskLink.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/freeList.h"
#include "lib/misc/panic.h"

namespace {

const uint32 SECTOR = DISKLIB_SECTOR_SIZE;

// IVs of ciphers with blocks up to this size stay on the stack.
const uint32 DATAKEY_STACK_IV = 32;

// The write buffers of encrypted transfers, one size for all (smaller writes use
// the front of one), cached per thread.
typedef FreeList<DATAKEY_WRITE_CHUNK_BYTES, 2> ChunkBuffers;

void WipeFree(void *p, size_t size) {
  if (p != NULL) {
    Crypto_Wipe(p, size);
    free(p);
  }
}

std::string AttrName(uint32 n, const char *field) {
  char name[48];
  snprintf(name, sizeof name, "dataKey%u.%s", n, field);
  return name;
}

CryptoCBCCtx *DataKeyCtx(DataKey *key, Bool encrypt) {
  CryptoCBCCtx **slot = encrypt ? &key->encryptCtx : &key->decryptCtx;
  if (*slot == NULL) {
    // A key without a context of its own (another cipher) runs through the
    // key's own operations, below.
    *slot = CryptoCBCCtx_Create(key->key, encrypt);
  }
  return *slot;
}

} // namespace

// ----- Crypto parameters -----

DiskLibCryptoParams *DiskLib_CreateCryptoParams(Bool encrypt) {
  const char *name = DiskLib_GetSettings()->defaultCipher;
  CryptoCipher *cipher = NULL;
  if (CryptoCipher_FromString(name != NULL ? name : "AES-128", &cipher) != CRYPTO_ERROR_SUCCESS) {
    return NULL;
  }
  DiskLibCryptoParams *p = static_cast<DiskLibCryptoParams *>(Util_SafeCalloc(1, sizeof *p));
  p->encrypt = encrypt;
  p->cipher = cipher;
  return p;
}

void DiskLib_SetCryptoParamsKeySafe(DiskLibCryptoParams *params, KeySafeUserKeyList *userKeys) {
  params->userKeys = userKeys;
}

void DiskLib_FreeCryptoParams(DiskLibCryptoParams *params) {
  free(params);
}

// ----- Data keys -----

DiskLibError DataKey_Generate(CryptoCipher *cipher, DataKey **out) {
  *out = NULL;
  if (cipher == NULL || CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_SYMMETRIC) {
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, CRYPTO_ERROR_OPERATION_FAILED);
  }
  uint32 length = CryptoCipher_GetBlockSize(cipher);
  CryptoKey *key = NULL;
  CryptoError cerr = CryptoKey_Generate(cipher, &key);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
  }
  uint8 *iv = static_cast<uint8 *>(Util_SafeMalloc(length));
  cerr = CryptoRandom_GetBytes(iv, length);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    WipeFree(iv, length);
    CryptoKey_Release(key);
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
  }
  *out = DataKey_New(key, iv, length);
  return DISKLIBERR_SUCCESS;
}

DataKey *DataKey_New(CryptoKey *key, uint8 *ivBase, uint32 length) {
  DataKey *dk = static_cast<DataKey *>(Util_SafeCalloc(1, sizeof *dk));
  dk->refCount = 1;
  dk->key = key;
  dk->ivBase = ivBase;
  dk->ivBaseLength = length;
  return dk;
}

DataKey *DataKey_Ref(DataKey *key) {
  if (key != NULL) {
    key->refCount++;
  }
  return key;
}

void DataKey_Release(DataKey *key) {
  if (key == NULL || --key->refCount > 0) {
    return;
  }
  CryptoCBCCtx_Free(key->encryptCtx);
  CryptoCBCCtx_Free(key->decryptCtx);
  CryptoKey_Release(key->key);
  WipeFree(key->ivBase, key->ivBaseLength);
  Crypto_Wipe(key, sizeof *key);
  free(key);
}

CryptoCipher *DataKey_GetCipher(const DataKey *key) {
  return key != NULL && key->key != NULL ? CryptoKey_GetCipher(key->key) : NULL;
}

void DataKey_CryptSector(Bool encrypt, DataKey *key, uint64 sector, const uint8 *src, uint8 *dst) {
  uint32 n = key->ivBaseLength;
  uint8 stackIV[DATAKEY_STACK_IV];
  uint8 *iv = n <= DATAKEY_STACK_IV ? stackIV : static_cast<uint8 *>(Util_SafeMalloc(n));
  memcpy(iv, key->ivBase, n);
  // The sector number, big-endian, over the first eight bytes.
  for (uint32 i = 0; i < 8 && i < n; i++) {
    iv[i] ^= (uint8)(sector >> (8 * (7 - i)));
  }
  CryptoCBCCtx *ectx = DataKeyCtx(key, TRUE);
  CryptoCBCCtx *ctx = encrypt ? ectx : DataKeyCtx(key, FALSE);
  CryptoError cerr = ectx != NULL ? CryptoCBCCtx_EncryptBlock(ectx, iv, iv, n)
                                  : CryptoKey_EncryptBlock(key->key, iv, iv, n);
  if (cerr == CRYPTO_ERROR_SUCCESS) {
    if (ctx != NULL) {
      cerr = CryptoCBCCtx_Run(ctx, iv, n, src, dst, SECTOR);
    } else if (encrypt) {
      cerr = CryptoKey_CBCEncrypt(key->key, iv, n, src, dst, SECTOR);
    } else {
      cerr = CryptoKey_CBCDecrypt(key->key, iv, n, src, dst, SECTOR);
    }
  }
  Crypto_Wipe(iv, n);
  if (iv != stackIV) {
    free(iv);
  }
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    // A valid key on whole blocks cannot fail.
    Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
  }
}

// ----- Key sets -----

DataKeySet *DataKeySet_New(void) {
  return static_cast<DataKeySet *>(Util_SafeCalloc(1, sizeof(DataKeySet)));
}

void DataKeySet_Add(DataKeySet *set, uint32 keyID, DataKey *key) {
  DataKeySetEntry *e = static_cast<DataKeySetEntry *>(Util_SafeCalloc(1, sizeof *e));
  e->keyID = keyID;
  e->key = DataKey_Ref(key);
  e->next = set->head;
  set->head = e;
}

DataKey *DataKeySet_Find(const DataKeySet *set, uint32 keyID) {
  for (DataKeySetEntry *e = set != NULL ? set->head : NULL; e != NULL; e = e->next) {
    if (e->keyID == keyID) {
      return DataKey_Ref(e->key);
    }
  }
  return NULL;
}

void DataKeySet_Free(DataKeySet *set) {
  if (set == NULL) {
    return;
  }
  DataKeySetEntry *e = set->head;
  while (e != NULL) {
    DataKeySetEntry *next = e->next;
    DataKey_Release(e->key);
    Crypto_Wipe(e, sizeof *e);
    free(e);
    e = next;
  }
  free(set);
}

uint32 DataKeySet_NewKeyID(const DataKeySet *set) {
  for (;;) {
    // Drawn as a content id is: the processor's counter, never twice the same.
    uint32 id = DiskLink_NewCID();
    DataKey *taken = id != 0 ? DataKeySet_Find(set, id) : NULL;
    if (id != 0 && taken == NULL) {
      return id;
    }
    DataKey_Release(taken);
  }
}

CryptoError DataKeySet_ToText(const DataKeySet *set, char **text, uint32 *length) {
  *text = NULL;
  *length = 0;
  CryptoAttrList *list = NULL;
  CryptoError err = CryptoAttrList_Create(&list);
  uint32 n = 1;
  for (DataKeySetEntry *e = set != NULL ? set->head : NULL;
       e != NULL && err == CRYPTO_ERROR_SUCCESS; e = e->next, n++) {
    char id[16];
    snprintf(id, sizeof id, "%08x", e->keyID);
    err = CryptoAttrList_Set(list, AttrName(n, "keyID").c_str(), id);
    char *exported = NULL;
    uint32 exportedLength = 0;
    if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Export(e->key->key, NULL, &exported, &exportedLength);
    }
    if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoAttrList_Set(list, AttrName(n, "key").c_str(), exported);
    }
    WipeFree(exported, exportedLength);
    if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoAttrList_SetBase64(list, AttrName(n, "iv").c_str(), e->key->ivBase,
                                     e->key->ivBaseLength);
    }
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoAttrList_ToText(list, TRUE, text, length);
  }
  CryptoAttrList_Free(list);
  if (err != CRYPTO_ERROR_SUCCESS) {
    WipeFree(*text, *length);
    *text = NULL;
    *length = 0;
  }
  return err;
}

int DataKeySet_FromAttrList(const CryptoAttrList *list, DataKeySet *set) {
  int added = 0;
  for (uint32 n = 1;; n++) {
    unsigned int id = 0;
    const char *idText = CryptoAttrList_Get(list, AttrName(n, "keyID").c_str());
    if (sscanf(idText, "%8x", &id) != 1) {
      break;
    }
    const char *keyText = CryptoAttrList_Get(list, AttrName(n, "key").c_str());
    CryptoKey *key = NULL;
    if (CryptoKey_Import(keyText, (uint32)strlen(keyText), NULL, &key) != CRYPTO_ERROR_SUCCESS) {
      continue;
    }
    CryptoCipher *cipher = CryptoKey_GetCipher(key);
    if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_SYMMETRIC) {
      CryptoKey_Release(key);
      continue;
    }
    uint8 *iv = NULL;
    uint32 ivLength = 0;
    if (CryptoAttrList_GetBase64(list, AttrName(n, "iv").c_str(), &iv, &ivLength) !=
            CRYPTO_ERROR_SUCCESS ||
        ivLength != CryptoCipher_GetBlockSize(cipher)) {
      WipeFree(iv, ivLength);
      CryptoKey_Release(key);
      continue;
    }
    DataKey *dk = DataKey_New(key, iv, ivLength);
    DataKeySet_Add(set, (uint32)id, dk);
    DataKey_Release(dk);
    added++;
  }
  return added;
}

int DataKeySet_FromText(DataKeySet *set, const char *text, uint32 length) {
  CryptoAttrList *list = NULL;
  if (text == NULL || CryptoAttrList_Parse(text, length, &list) != CRYPTO_ERROR_SUCCESS) {
    return 0;
  }
  int added = DataKeySet_FromAttrList(list, set);
  CryptoAttrList_Free(list);
  return added;
}

DiskLibError DataKeySet_Seal(const KeySafeUserKeyList *userKeys, const DataKeySet *set,
                             KeySafe **keySafe) {
  *keySafe = NULL;
  if (userKeys == NULL || KeySafeUserKeyList_IsEmpty(userKeys)) {
    return DiskLib_MakeError(DISKLIBERR_NOKEY, 0);
  }
  char *text = NULL;
  uint32 length = 0;
  CryptoError cerr = DataKeySet_ToText(set, &text, &length);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
  }
  KeySafeError kerr = KeySafe_Seal(userKeys, reinterpret_cast<const uint8 *>(text), length,
                                   keySafe);
  WipeFree(text, length);
  if (kerr != KEYSAFE_SUCCESS) {
    KeySafe_Destroy(*keySafe);
    *keySafe = NULL;
    return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
  }
  // Handed out locked: the keys' text stays in memory no longer than needed.
  KeySafe_Relock(*keySafe);
  return DISKLIBERR_SUCCESS;
}

// ----- The encrypted transfer -----

namespace {

// A cursor over a vector's entries that hands out one sector at a time: where it
// lies whole in one entry, or gathered from several into a bounce buffer.
struct SectorWalk {
  const struct iovec *entries;
  size_t numEntries;
  size_t index;  // the entry of the next byte
  size_t offset; // within it

  void Skip() {
    while (index < numEntries && offset >= entries[index].iov_len) {
      index++;
      offset = 0;
    }
  }
  // The next sector's bytes where they lie, or NULL when it straddles entries
  // (then Gather or Scatter moves it).
  uint8 *Whole() {
    Skip();
    if (index < numEntries && entries[index].iov_len - offset >= SECTOR) {
      uint8 *p = static_cast<uint8 *>(entries[index].iov_base) + offset;
      offset += SECTOR;
      return p;
    }
    return NULL;
  }
  // Copies the next n bytes out of (or into) the entries.
  void Move(uint8 *buf, size_t n, Bool out) {
    size_t done = 0;
    while (done < n) {
      Skip();
      if (index >= numEntries) {
        break;
      }
      size_t k = entries[index].iov_len - offset;
      if (k > n - done) {
        k = n - done;
      }
      uint8 *p = static_cast<uint8 *>(entries[index].iov_base) + offset;
      if (out) {
        memcpy(buf + done, p, k);
      } else {
        memcpy(p, buf + done, k);
      }
      done += k;
      offset += k;
    }
    if (out && done < n) {
      memset(buf + done, 0, n - done);
    }
  }
  void Gather(uint8 *buf, size_t n) { Move(buf, n, TRUE); }
  void Scatter(uint8 *buf, size_t n) { Move(buf, n, FALSE); }
};

struct CryptRequest {
  DataKey *key;
  AIOMgrHandle *aio;
  Bool write;
  uint64 offset;
  uint64 length;
  uint64 firstSector;
  std::vector<struct iovec> entries; // the caller's; a read adds the pad behind them
  AIOMgrCallback callback;
  void *data;
  AIOMgrError status;
  uint64 reported;   // bytes the transfers gave back
  SectorWalk walk;   // writes: over the caller's entries
  uint64 pos;        // writes: bytes of the caller's handed down so far
  uint8 *buffer;     // writes: the encrypted bytes of one chunk
  uint64 chunkBytes; // the bytes of the transfer in flight
  Bool readingTail;  // the read of a write's last, partial sector is in flight
  Bool inFlight;
  Bool pumping;
  Bool finished;
  uint8 bounce[SECTOR];
  uint8 tail[SECTOR];
};

void CryptFinish(CryptRequest *req);
void CryptPump(CryptRequest *req);
void CryptDone(void *data, void *token, uint64 bytes, AIOMgrError status);

// One transfer of the request. A back end that refuses a request without
// calling back has still answered it.
void CryptQueue(CryptRequest *req, const struct iovec *entries, int numEntries, Bool write,
                uint64 offset, uint64 length) {
  req->inFlight = TRUE;
  AIOMgrError err = AIOMgr_Queue(req->aio, entries, numEntries, write, offset, length, NULL,
                                 CryptDone, req);
  if (req->inFlight && AIOMGR_KIND(err) != AIOMGR_KIND_ASYNC) {
    CryptDone(req, NULL, 0,
              AIOMGR_SUCCEEDED(err) ? AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, EIO) : err);
  }
}

// Encrypts the next n bytes of the caller's entries (whole sectors) into dst.
void CryptEncryptRun(CryptRequest *req, uint8 *dst, uint64 n) {
  for (uint64 done = 0; done < n; done += SECTOR) {
    uint64 sector = req->firstSector + (req->pos + done) / SECTOR;
    uint8 *src = req->walk.Whole();
    if (src == NULL) {
      req->walk.Gather(req->bounce, SECTOR);
      src = req->bounce;
    }
    DataKey_CryptSector(TRUE, req->key, sector, src, dst + done);
  }
}

void CryptDone(void *data, void *, uint64 bytes, AIOMgrError status) {
  CryptRequest *req = static_cast<CryptRequest *>(data);
  req->inFlight = FALSE;
  if (req->readingTail) {
    // The file's last sector of a write that ends inside it: its other bytes
    // stay. Beyond the end of the file there are none, and the sector is new.
    req->readingTail = FALSE;
    uint64 whole = req->length / SECTOR * SECTOR;
    uint64 sector = req->firstSector + whole / SECTOR;
    if (AIOMGR_SUCCEEDED(status) && bytes >= SECTOR) {
      DataKey_CryptSector(FALSE, req->key, sector, req->tail, req->tail);
    } else if (AIOMGR_SUCCEEDED(status) || AIOMGR_KIND(status) == AIOMGR_KIND_ENDOFFILE) {
      memset(req->tail, 0, SECTOR);
    } else {
      req->status = status;
    }
    if (AIOMGR_SUCCEEDED(req->status)) {
      uint64 run = whole - req->pos;
      CryptEncryptRun(req, req->buffer, run);
      req->walk.Gather(req->tail, req->length - whole);
      DataKey_CryptSector(TRUE, req->key, sector, req->tail, req->buffer + run);
      Crypto_Wipe(req->tail, SECTOR);
      req->chunkBytes = run + SECTOR;
    }
    CryptPump(req);
    return;
  }
  if (AIOMGR_FAILED(status)) {
    req->status = status;
  }
  req->reported += bytes < req->chunkBytes ? bytes : req->chunkBytes;
  if (!req->write) {
    if (AIOMGR_SUCCEEDED(status)) {
      SectorWalk w = {req->entries.data(), req->entries.size(), 0, 0};
      uint64 sectors = req->chunkBytes / SECTOR;
      for (uint64 i = 0; i < sectors; i++) {
        uint8 *p = w.Whole();
        if (p != NULL) {
          DataKey_CryptSector(FALSE, req->key, req->firstSector + i, p, p);
        } else {
          size_t at = w.index;
          size_t off = w.offset;
          w.Gather(req->bounce, SECTOR);
          DataKey_CryptSector(FALSE, req->key, req->firstSector + i, req->bounce, req->bounce);
          w.index = at;
          w.offset = off;
          w.Scatter(req->bounce, SECTOR);
        }
      }
    }
    req->pos = req->length;
  } else {
    req->pos += req->chunkBytes;
    if (req->pos > req->length) {
      req->pos = req->length;
    }
    req->chunkBytes = 0;
  }
  CryptPump(req);
}

// Starts the next transfer of the request, or finishes it; transfers that
// complete inside the queue call come back here through the loop, not by
// recursion, so a long write takes no stack for its chunks.
void CryptPump(CryptRequest *req) {
  if (req->pumping) {
    return;
  }
  req->pumping = TRUE;
  while (!req->inFlight) {
    if (AIOMGR_FAILED(req->status) || req->pos >= req->length) {
      req->pumping = FALSE;
      CryptFinish(req);
      return;
    }
    if (!req->write) {
      uint64 bytes = (req->length + SECTOR - 1) / SECTOR * SECTOR;
      req->chunkBytes = bytes;
      CryptQueue(req, req->entries.data(), (int)req->entries.size(), FALSE, req->offset, bytes);
      continue;
    }
    if (req->chunkBytes == 0) {
      // The next chunk: whole sectors, and a last one that ends inside its sector
      // reads that sector first.
      uint64 whole = req->length / SECTOR * SECTOR;
      uint64 run = whole - req->pos;
      if (run > DATAKEY_WRITE_CHUNK_BYTES) {
        run = DATAKEY_WRITE_CHUNK_BYTES;
      }
      Bool last = req->pos + run == whole;
      if (last && whole < req->length && run + SECTOR > DATAKEY_WRITE_CHUNK_BYTES) {
        run -= SECTOR; // room for the merged sector in this buffer
        last = FALSE;
      }
      if (last && whole < req->length) {
        req->readingTail = TRUE;
        struct iovec v = {req->tail, SECTOR};
        CryptQueue(req, &v, 1, FALSE, req->offset + whole, SECTOR);
        continue;
      }
      CryptEncryptRun(req, req->buffer, run);
      req->chunkBytes = run;
    }
    struct iovec v = {req->buffer, (size_t)req->chunkBytes};
    CryptQueue(req, &v, 1, TRUE, req->offset + req->pos, req->chunkBytes);
  }
  req->pumping = FALSE;
}

void CryptFinish(CryptRequest *req) {
  req->finished = TRUE;
  Crypto_Wipe(req->bounce, SECTOR);
  Crypto_Wipe(req->tail, SECTOR);
  if (req->buffer != NULL) {
    ChunkBuffers::Put(req->buffer);
    req->buffer = NULL;
  }
  uint64 bytes = req->reported < req->length ? req->reported : req->length;
  if (AIOMGR_FAILED(req->status)) {
    bytes = req->length;
  }
  DataKey_Release(req->key);
  req->key = NULL;
  if (req->callback != NULL) {
    AIOMgrCallback cb = req->callback;
    void *data = req->data;
    AIOMgrError status = req->status;
    delete req;
    cb(data, NULL, bytes, status);
  }
}

} // namespace

AIOMgrError DiskLib_EncryptedRWv(DataKey *key, AIOMgrHandle *aio, const struct iovec *entries,
                                 int numEntries, Bool write, uint64 offset, uint64 length,
                                 AIOMgrCallback callback, void *data, uint64 firstSector) {
  if (key == NULL) {
    return AIOMgr_Queue(aio, entries, numEntries, write, offset, length, NULL, callback, data);
  }
  CryptRequest *req = new CryptRequest();
  req->key = DataKey_Ref(key);
  req->aio = aio;
  req->write = write;
  req->offset = offset;
  req->length = length;
  req->firstSector = firstSector;
  req->entries.assign(entries, entries + (numEntries > 0 ? numEntries : 0));
  req->callback = callback;
  req->data = data;
  req->status = AIOMgr_MakeError(AIOMGR_KIND_SUCCESS, 0);
  if (write) {
    req->walk = {req->entries.data(), req->entries.size(), 0, 0};
    req->buffer = static_cast<uint8 *>(ChunkBuffers::Get());
  } else if (length % SECTOR != 0) {
    struct iovec pad = {req->tail, (size_t)(SECTOR - length % SECTOR)};
    req->entries.push_back(pad);
  }
  if (callback != NULL) {
    CryptPump(req);
    return AIOMgr_MakeError(AIOMGR_KIND_ASYNC, 0);
  }
  CryptPump(req);
  while (!req->finished) {
    AIOMgr_Poll(aio, NULL, NULL);
  }
  AIOMgrError status = req->status;
  delete req;
  return status;
}
