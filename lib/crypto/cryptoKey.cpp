// Key objects: a copy of the key bytes, the cipher's prepared state and an atomic
// reference count, so one key may be shared between threads. The wiping that every
// buffer of key bytes, passwords or plaintext gets before it is freed lives here too.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/crypto/cryptoInt.h"

// The key bytes are copied, so the caller keeps its own buffer and must wipe it itself. On failure
// *key stays null.
CryptoError CryptoKey_Create(CryptoCipher *cipher, const uint8 *keyData, uint32 keyDataSize,
                             CryptoKey **key) {
  *key = nullptr;
  CryptoKey *k = (CryptoKey *)calloc(1, sizeof *k);
  if (k == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  new (&k->refCount) std::atomic<uint32>(1);
  k->cipher = cipher;
  // A size of 0 still asks for one byte, so a null result can mean nothing but lack of memory.
  k->keyData = (uint8 *)malloc(keyDataSize == 0 ? 1 : keyDataSize);
  if (k->keyData == nullptr) {
    free(k);
    return CRYPTO_ERROR_NOMEM;
  }
  if (keyDataSize > 0) {
    memcpy(k->keyData, keyData, keyDataSize);
  }
  k->keyDataSize = keyDataSize;
  // Runs last because prepareKey takes the filled-in key; it can still refuse the bytes, and then
  // both the copy and the object are wiped.
  if (cipher->prepareKey != nullptr) {
    CryptoError err = cipher->prepareKey(k);
    if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoWipeFree(k->keyData, keyDataSize);
      Crypto_Wipe(k, sizeof *k);
      free(k);
      return err;
    }
  }
  *key = k;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoKey_Generate(CryptoCipher *cipher, CryptoKey **key) {
  *key = nullptr;
  if (cipher->generateKey == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  uint8 *data = nullptr;
  uint32 size = 0;
  CryptoError err = cipher->generateKey(cipher, &data, &size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  err = CryptoKey_Create(cipher, data, size, key);
  // Create took its own copy, so the generated bytes are wiped here whether it succeeded or not.
  CryptoWipeFree(data, size);
  return err;
}

// Relaxed order is enough: the caller already holds a reference, so the count can't reach zero
// meanwhile.
CryptoKey *CryptoKey_Ref(CryptoKey *key) {
  key->refCount.fetch_add(1, std::memory_order_relaxed);
  return key;
}

void CryptoKey_Release(CryptoKey *key) {
  if (key == nullptr) {
    return;
  }
  // fetch_sub returns the count before the drop: 2 means another holder remains, 1 means this was
  // the last. acq_rel makes the other holders' writes visible before the teardown.
  if (key->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  // Must come before the wipe, which also clears the cipher pointer and the rest of the object.
  if (key->cipher->freeKey != nullptr) {
    key->cipher->freeKey(key);
  }
  CryptoWipeFree(key->keyData, key->keyDataSize);
  Crypto_Wipe(key, sizeof *key);
  free(key);
}

CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key) {
  return key->cipher;
}

// Hands out the key's own buffer, valid until the last reference is released.
void CryptoKey_GetKeyData(const CryptoKey *key, const uint8 **keyData, uint32 *keyDataSize) {
  *keyData = key->keyData;
  *keyDataSize = key->keyDataSize;
}

Bool CryptoKey_HasPrivatePart(const CryptoKey *key) {
  return key->privatePart;
}

CryptoError CryptoKey_GetPublic(CryptoKey *key, CryptoKey **publicKey) {
  *publicKey = nullptr;
  if (CryptoKeyIsPublic(key) && key->privatePart && key->cipher->getPublic != nullptr) {
    return key->cipher->getPublic(key, publicKey);
  }
  *publicKey = CryptoKey_Ref(key);
  return CRYPTO_ERROR_SUCCESS;
}

void CryptoWipeFree(uint8 *buf, uint32 size) {
  if (buf != nullptr) {
    Crypto_Wipe(buf, size);
    free(buf);
  }
}

void Crypto_Wipe(void *buffer, size_t size) {
  if (buffer != nullptr && size > 0) {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is freed
    // right after.
    OPENSSL_cleanse(buffer, size);
  }
}
