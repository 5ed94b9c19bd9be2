// The registries: every cipher, digest, keyed hash and password-to-key derivation
// is a static record found by its exact name, in list order. The names travel
// inside stored data, so they never change; nothing registers records at run time.
#include <cstring>

#include "lib/crypto/cryptoInt.h"

// These defaults are names, not records, so each must match an entry of cipherRegistry exactly or
// its lookup fails.
const char *CryptoDefault_PerMessageEncryptCipher = "AES-128";
const char *CryptoDefault_PerMessageDecryptCipher = "AES-128";
const char *CryptoDefault_PasswordWrapCipher = "AES-128";
const char *CryptoDefault_PhraseCipher = "AES-128";

namespace {

// The values are positional and must follow the field order of CryptoCipher. A nullptr marks an
// operation AES doesn't have; callers such as CryptoKey_Generate and CryptoKey_Release test the
// pointer before they call.
#define AES_RECORD(name, keySize)                                                                  \
  {                                                                                                \
    name, CRYPTO_CIPHER_SYMMETRIC, 16, keySize, CryptoAesPrepareKey, CryptoAesGenerateKey,         \
        nullptr, CryptoAesFreeKey, CryptoAesEncryptBlock, CryptoAesDecryptBlock, nullptr, nullptr, \
        nullptr, nullptr, nullptr, nullptr, CryptoAesCBCEncrypt, CryptoAesCBCDecrypt,              \
        CryptoAesCTRCrypt                                                                          \
  }

// The second value is the key size in bytes: 192 bits are 24. The block size is 16 for each of the
// three.
CryptoCipher cipherRegistry[] = {
    AES_RECORD("AES-128", 16),
    AES_RECORD("AES-192", 24),
    AES_RECORD("AES-256", 32),
};

// Name, block size and output size in bytes. SHA-1-128 is SHA-1 cut to its first 16 bytes, so the
// block size stays 64.
CryptoHash hashRegistry[] = {
    {"SHA-1", 64, 20},
    {"SHA-1-128", 64, 16},
};

CryptoKeyedHash keyedHashRegistry[] = {
    {"HMAC-SHA-1", 20},
    {"HMAC-SHA-1-128", 16},
};

CryptoPass2Key pass2KeyRegistry[] = {
    {"PBKDF2-HMAC-SHA-1", CryptoPbkdf2HmacSha1},
};

// Leaves *record null for an unknown or null name. A found record is static: callers share it and
// must not free it.
template <typename Record>
CryptoError FindRecord(Record *registry, size_t count, const char *name, Record **record) {
  *record = nullptr;
  for (size_t i = 0; i < count; i++) {
    // strcmp makes the match case-sensitive, so "sha-1" does not find "SHA-1".
    if (name != nullptr && strcmp(registry[i].name, name) == 0) {
      *record = &registry[i];
      return CRYPTO_ERROR_SUCCESS;
    }
  }
  return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

} // namespace

// The same search as FindRecord, with a separate error for an empty table.
CryptoError CryptoCipher_FromString(const char *name, CryptoCipher **cipher) {
  *cipher = nullptr;
  if (ARRAYSIZE(cipherRegistry) == 0) {
    return CRYPTO_ERROR_NO_CRYPTO;
  }
  for (CryptoCipher &c : cipherRegistry) {
    if (name != nullptr && strcmp(c.name, name) == 0) {
      *cipher = &c;
      return CRYPTO_ERROR_SUCCESS;
    }
  }
  return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *CryptoCipher_GetName(const CryptoCipher *cipher) {
  return cipher->name;
}

CryptoCipherType CryptoCipher_GetType(const CryptoCipher *cipher) {
  return cipher->type;
}

uint32 CryptoCipher_GetBlockSize(const CryptoCipher *cipher) {
  return cipher->blockSize;
}

// In bytes. CryptoPass2Key_Compute uses it as the length of the key to derive.
uint32 CryptoCipher_GetKeySize(const CryptoCipher *cipher) {
  return cipher->keySize;
}

CryptoError CryptoHash_FromString(const char *name, CryptoHash **hash) {
  return FindRecord(hashRegistry, ARRAYSIZE(hashRegistry), name, hash);
}

const char *CryptoHash_GetName(const CryptoHash *hash) {
  return hash->name;
}

uint32 CryptoHash_GetBlockSize(const CryptoHash *hash) {
  return hash->blockSize;
}

uint32 CryptoHash_GetOutputSize(const CryptoHash *hash) {
  return hash->outputSize;
}

CryptoError CryptoKeyedHash_FromString(const char *name, CryptoKeyedHash **keyedHash) {
  return FindRecord(keyedHashRegistry, ARRAYSIZE(keyedHashRegistry), name, keyedHash);
}

const char *CryptoKeyedHash_GetName(const CryptoKeyedHash *keyedHash) {
  return keyedHash->name;
}

uint32 CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *keyedHash) {
  return keyedHash->outputSize;
}

// The record's derive function can be called directly for an output length of the caller's choice;
// CryptoPass2Key_Compute ties it to a cipher's key size.
CryptoError CryptoPass2Key_FromString(const char *name, CryptoPass2Key **pass2Key) {
  return FindRecord(pass2KeyRegistry, ARRAYSIZE(pass2KeyRegistry), name, pass2Key);
}

const char *CryptoPass2Key_GetName(const CryptoPass2Key *pass2Key) {
  return pass2Key->name;
}
