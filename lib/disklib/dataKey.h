// Data keys of encrypted disks and the sector-encryption transfer path. A data key
// is a reference-counted cipher key with an IV base; a key set gathers the data
// keys that the descriptors of one chain unlock, by key identifier. Its text form
// (an attribute list) is what a descriptor's key safe seals.
//
// Every sector is one CBC run of 512 bytes under the key, with an IV of its own:
// the key's encryption of the IV base whose first eight bytes are exclusive-ored
// with the sector number (big-endian). The sector number is the sector's place in
// the disk, so a sector keeps its ciphertext wherever a back end stores it.
//
// Key texts, plaintext bounce buffers and IV temporaries are wiped before they
// are freed, and nothing here logs a key or a key text.
#pragma once

#include <sys/uio.h>

#include "lib/aiomgr/aiomgr.h"
#include "lib/crypto/crypto.h"
#include "lib/disklib/diskLib.h"
#include "lib/misc/basicTypes.h"

struct CryptoAttrList;
struct KeySafe;
struct KeySafeUserKeyList;

struct DataKey {
  uint32 refCount;
  CryptoKey *key;
  uint8 *ivBase;
  uint32 ivBaseLength;
  // The key's CBC contexts, made at the first sector each way.
  CryptoCBCCtx *encryptCtx;
  CryptoCBCCtx *decryptCtx;
};

struct DataKeySetEntry {
  uint32 keyID;
  DataKey *key;
  DataKeySetEntry *next;
};

struct DataKeySet {
  DataKeySetEntry *head;
};

// What a create asks for: whether to encrypt, the cipher of new data keys (none:
// the settings' default cipher), the user keys that seal the data keys and open
// them again (the caller's), and the set a new key goes into (made and freed by
// the create itself, or by a child create that puts the keys of its chain there).
struct DiskLibCryptoParams {
  Bool encrypt;
  CryptoCipher *cipher;
  KeySafeUserKeyList *userKeys;
  DataKeySet *keySet;
};

// A new record with the settings' default cipher, no user keys and no set; NULL
// when that cipher is not known.
DiskLibCryptoParams *DiskLib_CreateCryptoParams(Bool encrypt);
// The list stays the caller's.
void DiskLib_SetCryptoParamsKeySafe(DiskLibCryptoParams *params, KeySafeUserKeyList *userKeys);
void DiskLib_FreeCryptoParams(DiskLibCryptoParams *params); // the record only; NULL is fine

// A fresh random key of cipher and a random IV base of one block. CRYPTO (detail
// 1) for a cipher that is not symmetric, CRYPTO with the crypto error for any
// other failure; nothing is left allocated then.
DiskLibError DataKey_Generate(CryptoCipher *cipher, DataKey **key);
DataKey *DataKey_New(CryptoKey *key, uint8 *ivBase, uint32 length); // takes both
DataKey *DataKey_Ref(DataKey *key);                                 // NULL is fine
void DataKey_Release(DataKey *key);                                 // NULL is fine
CryptoCipher *DataKey_GetCipher(const DataKey *key);
// One 512-byte sector from src to dst (which may be the same buffer).
void DataKey_CryptSector(Bool encrypt, DataKey *key, uint64 sector, const uint8 *src, uint8 *dst);

DataKeySet *DataKeySet_New(void);
void DataKeySet_Add(DataKeySet *set, uint32 keyID, DataKey *key);
DataKey *DataKeySet_Find(const DataKeySet *set, uint32 keyID); // a new reference
void DataKeySet_Free(DataKeySet *set);                         // NULL is fine
// A key identifier for a new link whose chain's keys are in set (NULL: none):
// never 0 and never one of set, so that no two links of a chain share one.
uint32 DataKeySet_NewKeyID(const DataKeySet *set);
// The text form: "dataKey%d.keyID" ("%08x"), "dataKey%d.key" (the key's export
// text) and "dataKey%d.iv" (base64) for N = 1, 2, ... from the head of the set,
// one attribute a line. The text is the caller's, to wipe and free; on failure
// it is NULL and the length 0.
CryptoError DataKeySet_ToText(const DataKeySet *set, char **text, uint32 *length);
// The number of keys added from the text form (0 when it does not parse). The
// scan ends at the first number without a key identifier; a number whose key or
// IV is damaged is skipped.
int DataKeySet_FromText(DataKeySet *set, const char *text, uint32 length);
int DataKeySet_FromAttrList(const CryptoAttrList *list, DataKeySet *set);
// The set's text sealed for the user keys; the safe comes back locked. NOKEY
// without user keys, CRYPTO when the text cannot be made, KEYSAFE with the key
// safe's error; *keySafe is NULL on failure.
DiskLibError DataKeySet_Seal(const KeySafeUserKeyList *userKeys, const DataKeySet *set,
                             KeySafe **keySafe);

// The extent back ends' one transfer entry: AIOMgr_Queue, encrypted under key
// (none: AIOMgr_Queue itself). offset and length are bytes of the file;
// firstSector is the disk sector of the transfer's first byte. A length that ends
// in part of a sector reads the file's whole last sector and, for a write, merges
// the new bytes into it. The callback gets at most length bytes. Without a
// callback the call drives the handle until the transfer is done and returns its
// status; with one it answers ASYNC.
AIOMgrError DiskLib_EncryptedRWv(DataKey *key, AIOMgrHandle *aio, const struct iovec *entries,
                                 int numEntries, Bool write, uint64 offset, uint64 length,
                                 AIOMgrCallback callback, void *data, uint64 firstSector);
// The most plaintext one encrypted write moves through its buffer at a time: a
// larger write goes down in transfers of this size, one after the other.
#define DATAKEY_WRITE_CHUNK_BYTES (1u << 20)
