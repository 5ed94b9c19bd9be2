// Data keys and key sets, and the transfer entry of the extent back ends.
#include "lib/disklib/dataKey.h"

#include <cerrno>
#include <cstdlib>

#include "lib/crypto/crypto.h"
#include "lib/misc/panic.h"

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
  CryptoKey_Release(key->key);
  if (key->ivBase != NULL) {
    Crypto_Wipe(key->ivBase, key->ivBaseLength);
    free(key->ivBase);
  }
  free(key);
}

CryptoCipher *DataKey_GetCipher(const DataKey *key) {
  return key != NULL && key->key != NULL ? CryptoKey_GetCipher(key->key) : NULL;
}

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

int DataKeySet_FromText(DataKeySet *, const char *, uint32) {
  // The text form of key sets arrives with disk encryption; until then no key is
  // taken from it and encrypted disks ask for their key.
  return 0;
}

AIOMgrError DiskLib_EncryptedRWv(DataKey *key, AIOMgrHandle *aio, const struct iovec *entries,
                                 int numEntries, Bool write, uint64 offset, uint64 length,
                                 AIOMgrCallback callback, void *data, uint64) {
  if (key == NULL) {
    return AIOMgr_Queue(aio, entries, numEntries, write, offset, length, NULL, callback, data);
  }
  AIOMgrError err = AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, ENOSYS);
  if (callback == NULL) {
    return err;
  }
  callback(data, NULL, length, err);
  return AIOMgr_MakeError(AIOMGR_KIND_ASYNC, 0);
}
