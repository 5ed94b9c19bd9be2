// The registry records, the key object and the helpers that the files of the
// crypto library share, for those files and their tests. Records are static and
// read-only; only a key's reference count ever changes after creation.
#pragma once

#include <openssl/evp.h>

#include <atomic>

#include "lib/crypto/crypto.h"

struct CryptoCipher {
  const char *name;
  CryptoCipherType type;
  uint32 blockSize; // also the IV size
  uint32 keySize;
  // Each operation may be absent.
  CryptoError (*prepareKey)(CryptoKey *key);
  CryptoError (*generateKey)(CryptoCipher *cipher, uint8 **keyData, uint32 *keyDataSize);
  CryptoError (*getPublic)(CryptoKey *key, CryptoKey **publicKey);
  void (*freeKey)(CryptoKey *key);
  CryptoError (*encryptBlock)(CryptoKey *key, const uint8 *in, uint8 *out);
  CryptoError (*decryptBlock)(CryptoKey *key, const uint8 *in, uint8 *out);
  CryptoError (*publicEncrypt)(CryptoKey *key, const uint8 *in, uint32 inSize, uint8 **out,
                               uint32 *outSize);
  // Reports in *consumed how many input bytes the encrypted key took.
  CryptoError (*privateDecrypt)(CryptoKey *key, const uint8 *in, uint32 inSize, uint8 **out,
                                uint32 *outSize, uint32 *consumed);
  CryptoError (*sign)(CryptoKey *key, const uint8 *digest, uint32 digestSize, uint8 **signature,
                      uint32 *signatureSize);
  CryptoError (*verify)(CryptoKey *key, const uint8 *digest, uint32 digestSize,
                        const uint8 *signature, uint32 signatureSize);
  CryptoError (*importKey)(const char *text, uint32 size, const char *password, CryptoKey **key);
  CryptoError (*exportKey)(CryptoKey *key, const char *password, char **text, uint32 *size);
  CryptoError (*cbcEncrypt)(CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out, uint32 size);
  CryptoError (*cbcDecrypt)(CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out, uint32 size);
  CryptoError (*ctrCrypt)(CryptoKey *key, uint64 offset, const uint8 *in, uint8 *out, uint32 size);
};

struct CryptoKey {
  std::atomic<uint32> refCount;
  CryptoCipher *cipher;
  uint8 *keyData;
  uint32 keyDataSize;
  void *prepared; // the cipher's state (for AES: the prepared encrypt and decrypt contexts)
  Bool privatePart;
};

struct CryptoHash {
  const char *name;
  uint32 blockSize;
  uint32 outputSize;
};

struct CryptoKeyedHash {
  const char *name;
  uint32 outputSize;
};

struct CryptoPass2Key {
  const char *name;
  CryptoError (*derive)(int32 rounds, const uint8 *password, uint32 passwordSize, const uint8 *salt,
                        uint32 saltSize, uint8 *out, uint32 outSize);
};

inline Bool CryptoKeyIsPublic(const CryptoKey *key) {
  return key->cipher->type == CRYPTO_CIPHER_PUBLIC_KEY;
}

// Wipes and frees a buffer that held key bytes or plaintext; NULL is fine.
void CryptoWipeFree(uint8 *buf, uint32 size);

// The counter block of counter mode: the block index as a 64-bit little-endian
// number followed by zeros.
void CryptoCounterBlock(uint8 *block, uint32 blockSize, uint64 index);

// The operations of the AES records (cryptoAes.cpp).
CryptoError CryptoAesPrepareKey(CryptoKey *key);
CryptoError CryptoAesGenerateKey(CryptoCipher *cipher, uint8 **keyData, uint32 *keyDataSize);
void CryptoAesFreeKey(CryptoKey *key);
CryptoError CryptoAesEncryptBlock(CryptoKey *key, const uint8 *in, uint8 *out);
CryptoError CryptoAesDecryptBlock(CryptoKey *key, const uint8 *in, uint8 *out);
CryptoError CryptoAesCBCEncrypt(CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out,
                                uint32 size);
CryptoError CryptoAesCBCDecrypt(CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out,
                                uint32 size);
CryptoError CryptoAesCTRCrypt(CryptoKey *key, uint64 offset, const uint8 *in, uint8 *out,
                              uint32 size);
// Working copies of a prepared AES key's libcrypto contexts, for a caller that
// runs the key many times: the CBC context of the given direction and, when
// ecb is given, the single-block encrypting one. FALSE when the key is not a
// prepared AES key or a copy fails (nothing is handed out then).
Bool CryptoAesCopyContexts(CryptoKey *key, Bool encrypt, EVP_CIPHER_CTX **cbc,
                           EVP_CIPHER_CTX **ecb);

// The derive operation of the "PBKDF2-HMAC-SHA-1" record (cryptoPass2Key.cpp).
CryptoError CryptoPbkdf2HmacSha1(int32 rounds, const uint8 *password, uint32 passwordSize,
                                 const uint8 *salt, uint32 saltSize, uint8 *out, uint32 outSize);
