// Data keys of encrypted disks and the sector-encryption transfer path. A data key
// is a reference-counted cipher key with an IV base; a key set gathers the data
// keys that the descriptors of one chain unlock, by key identifier.
//
// The sector encryption itself is not built yet: DiskLib_EncryptedRWv moves
// plain data when no key is given and refuses any transfer under a key, so that
// nothing is ever written unencrypted where encryption was asked for.
#pragma once

#include <sys/uio.h>

#include "lib/aiomgr/aiomgr.h"
#include "lib/misc/basicTypes.h"

struct CryptoKey;
struct CryptoCipher;
struct KeySafe;
struct KeySafeUserKeyList;

struct DataKey {
  uint32 refCount;
  CryptoKey *key;
  uint8 *ivBase;
  uint32 ivBaseLength;
};

struct DataKeySetEntry {
  uint32 keyID;
  DataKey *key;
  DataKeySetEntry *next;
};

struct DataKeySet {
  DataKeySetEntry *head;
};

// What a create asks for: a cipher, the user keys that seal the data keys, and the
// set a new key goes into.
struct DiskLibCryptoParams {
  CryptoCipher *cipher;
  KeySafeUserKeyList *userKeys;
  DataKeySet *keySet;
};

DataKey *DataKey_New(CryptoKey *key, uint8 *ivBase, uint32 length); // takes both
DataKey *DataKey_Ref(DataKey *key);                                 // NULL is fine
void DataKey_Release(DataKey *key);                                 // NULL is fine
CryptoCipher *DataKey_GetCipher(const DataKey *key);

DataKeySet *DataKeySet_New(void);
void DataKeySet_Add(DataKeySet *set, uint32 keyID, DataKey *key);
DataKey *DataKeySet_Find(const DataKeySet *set, uint32 keyID); // a new reference
void DataKeySet_Free(DataKeySet *set);
// The number of keys added from the text form of a key set.
int DataKeySet_FromText(DataKeySet *set, const char *text, uint32 length);

// The extent back ends' one transfer entry: AIOMgr_Queue, encrypted under key.
AIOMgrError DiskLib_EncryptedRWv(DataKey *key, AIOMgrHandle *aio, const struct iovec *entries,
                                 int numEntries, Bool write, uint64 offset, uint64 length,
                                 AIOMgrCallback callback, void *data, uint64 firstSector);
