// Ciphers, digests, keyed hashes and password-to-key derivation, reached by name
// through static registries, and the reference-counted key object. Algorithm names
// ("AES-128", "SHA-1", "HMAC-SHA-1", "PBKDF2-HMAC-SHA-1") travel inside stored data,
// so they never change. Every buffer that held key bytes, passwords or plaintext is
// wiped before it is freed; a failing operation clears its outputs.
// Sizes are 32-bit byte counts; buffers handed out through outputs are the caller's.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

typedef uint32 CryptoError;

constexpr CryptoError CRYPTO_ERROR_SUCCESS = 0;
constexpr CryptoError CRYPTO_ERROR_OPERATION_FAILED = 1;
constexpr CryptoError CRYPTO_ERROR_UNKNOWN_ALGORITHM = 2;
constexpr CryptoError CRYPTO_ERROR_BAD_BUFFER_SIZE = 3;
constexpr CryptoError CRYPTO_ERROR_INVALID_OPERATION = 4;
constexpr CryptoError CRYPTO_ERROR_RANDOM_DEVICE = 5;
constexpr CryptoError CRYPTO_ERROR_NOMEM = 6;
constexpr CryptoError CRYPTO_ERROR_NEED_PASSWORD = 7;
constexpr CryptoError CRYPTO_ERROR_BAD_PASSWORD = 8;
constexpr CryptoError CRYPTO_ERROR_IOERROR = 9;
constexpr CryptoError CRYPTO_ERROR_UNKNOWN_ERROR = 10;
constexpr CryptoError CRYPTO_ERROR_NAME_NOT_FOUND = 11;
constexpr CryptoError CRYPTO_ERROR_NO_CRYPTO = 12;

// The message literal of a code, and the same text without its message id.
const char *CryptoError_ToString(CryptoError error);
const char *CryptoError_ToMsgString(CryptoError error);

struct CryptoCipher;
struct CryptoKey;
struct CryptoHash;
struct CryptoHashCtx;
struct CryptoKeyedHash;
struct CryptoKeyedHashCtx;
struct CryptoPass2Key;

typedef enum CryptoCipherType {
  CRYPTO_CIPHER_SYMMETRIC = 0,
  CRYPTO_CIPHER_PUBLIC_KEY = 1,
} CryptoCipherType;

// The cipher names used where a caller does not choose one: the per-message key of
// the public-key encrypt-with-MAC form (encrypting and decrypting), password
// wrapping, and new "phrase" locators. All start as "AES-128".
extern const char *CryptoDefault_PerMessageEncryptCipher;
extern const char *CryptoDefault_PerMessageDecryptCipher;
extern const char *CryptoDefault_PasswordWrapCipher;
extern const char *CryptoDefault_PhraseCipher;

// Registries. Names compare exactly.
CryptoError CryptoCipher_FromString(const char *name, CryptoCipher **cipher);
const char *CryptoCipher_GetName(const CryptoCipher *cipher);
CryptoCipherType CryptoCipher_GetType(const CryptoCipher *cipher);
uint32 CryptoCipher_GetBlockSize(const CryptoCipher *cipher);
uint32 CryptoCipher_GetKeySize(const CryptoCipher *cipher);

CryptoError CryptoHash_FromString(const char *name, CryptoHash **hash);
const char *CryptoHash_GetName(const CryptoHash *hash);
uint32 CryptoHash_GetBlockSize(const CryptoHash *hash);
uint32 CryptoHash_GetOutputSize(const CryptoHash *hash);

CryptoError CryptoKeyedHash_FromString(const char *name, CryptoKeyedHash **keyedHash);
const char *CryptoKeyedHash_GetName(const CryptoKeyedHash *keyedHash);
uint32 CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *keyedHash);

CryptoError CryptoPass2Key_FromString(const char *name, CryptoPass2Key **pass2Key);
const char *CryptoPass2Key_GetName(const CryptoPass2Key *pass2Key);

// Keys. A key never changes after creation; its reference count is atomic, so a
// key may be shared between threads. Create copies the bytes.
CryptoError CryptoKey_Create(CryptoCipher *cipher, const uint8 *keyData, uint32 keyDataSize,
                             CryptoKey **key);
CryptoError CryptoKey_Generate(CryptoCipher *cipher, CryptoKey **key);
CryptoKey *CryptoKey_Ref(CryptoKey *key);
void CryptoKey_Release(CryptoKey *key); // NULL is fine
CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key);
// The bytes stay the key's.
void CryptoKey_GetKeyData(const CryptoKey *key, const uint8 **keyData, uint32 *keyDataSize);
Bool CryptoKey_HasPrivatePart(const CryptoKey *key);
CryptoError CryptoKey_GetPublic(CryptoKey *key, CryptoKey **publicKey);

// Block, CBC and counter mode. Input and output may be the same buffer. CBC leaves
// the last ciphertext block in iv, so consecutive calls continue one chain.
CryptoError CryptoKey_EncryptBlock(CryptoKey *key, const uint8 *in, uint8 *out, uint32 size);
CryptoError CryptoKey_DecryptBlock(CryptoKey *key, const uint8 *in, uint8 *out, uint32 size);
CryptoError CryptoKey_CBCEncrypt(CryptoKey *key, uint8 *iv, uint32 ivSize, const uint8 *in,
                                 uint8 *out, uint32 size);
CryptoError CryptoKey_CBCDecrypt(CryptoKey *key, uint8 *iv, uint32 ivSize, const uint8 *in,
                                 uint8 *out, uint32 size);
// The counter block is the block index (offset / block size) as a 64-bit
// little-endian number followed by zeros; the same call encrypts and decrypts.
CryptoError CryptoKey_CTRCrypt(CryptoKey *key, uint64 offset, const uint8 *in, uint8 *out,
                               uint32 size);

// A CBC context made once for a key and run many times, each run under its own IV
// with the results of CryptoKey_CBCEncrypt or CryptoKey_CBCDecrypt: for callers
// that encrypt block after block with one key (the key's contexts are not copied
// for every run). The context holds a reference to the key; NULL when memory runs
// out or the key is a public-key key.
struct CryptoCBCCtx;
CryptoCBCCtx *CryptoCBCCtx_Create(CryptoKey *key, Bool encrypt);
CryptoError CryptoCBCCtx_Run(CryptoCBCCtx *ctx, uint8 *iv, uint32 ivSize, const uint8 *in,
                             uint8 *out, uint32 size);
// The key's block cipher on one block, as CryptoKey_EncryptBlock (a context made
// for encrypting).
CryptoError CryptoCBCCtx_EncryptBlock(CryptoCBCCtx *ctx, const uint8 *in, uint8 *out, uint32 size);
void CryptoCBCCtx_Free(CryptoCBCCtx *ctx); // NULL is fine

// Padded CBC: always 1 to block-size bytes of padding, each holding the count.
uint32 CryptoKey_PaddedSize(const CryptoKey *key, uint32 size);
CryptoError EncryptWithPadding(CryptoKey *key, const uint8 *iv, uint32 ivSize, const uint8 *in,
                               uint32 inSize, uint8 *out, uint32 outSize);
// *outSize: the capacity on entry, the plaintext size on return.
CryptoError DecryptWithPadding(CryptoKey *key, const uint8 *iv, uint32 ivSize, const uint8 *in,
                               uint32 inSize, uint8 *out, uint32 *outSize);

// The stored form: IV | padded CBC text | keyed hash of the plaintext under the
// key's raw bytes.
CryptoError CryptoKey_EncryptWithMAC(CryptoKey *key, CryptoKeyedHash *keyedHash, const uint8 *in,
                                     uint32 inSize, uint8 **out, uint32 *outSize);
CryptoError CryptoKey_DecryptWithMAC(CryptoKey *key, CryptoKeyedHash *keyedHash, const uint8 *in,
                                     uint32 inSize, uint8 **out, uint32 *outSize);

CryptoError CryptoKey_Sign(CryptoKey *key, const uint8 *data, uint32 size, CryptoHash *hash,
                           uint8 **signature, uint32 *signatureSize);
CryptoError CryptoKey_Verify(CryptoKey *key, const uint8 *data, uint32 size, CryptoHash *hash,
                             const uint8 *signature, uint32 signatureSize);

// Digests. Final frees the context in every case; a NULL output discards the digest.
CryptoError CryptoHash_Compute(CryptoHash *hash, const uint8 *data, uint32 size, uint8 *out,
                               uint32 outSize);
CryptoHashCtx *CryptoHashCtx_Create(CryptoHash *hash);
void CryptoHashCtx_Update(CryptoHashCtx *ctx, const uint8 *data, uint32 size);
CryptoError CryptoHashCtx_Final(CryptoHashCtx *ctx, uint8 *out, uint32 outSize);

CryptoError CryptoKeyedHash_Compute(CryptoKeyedHash *keyedHash, const uint8 *key, uint32 keySize,
                                    const uint8 *data, uint32 size, uint8 *out, uint32 outSize);
CryptoKeyedHashCtx *CryptoKeyedHashCtx_Create(CryptoKeyedHash *keyedHash, const uint8 *key,
                                              uint32 keySize);
void CryptoKeyedHashCtx_Update(CryptoKeyedHashCtx *ctx, const uint8 *data, uint32 size);
CryptoError CryptoKeyedHashCtx_Final(CryptoKeyedHashCtx *ctx, uint8 *out, uint32 outSize);
// Finishes the message as Final does and starts the next one under the same key,
// keeping the context (for one keyed hash over many messages); Free ends it.
CryptoError CryptoKeyedHashCtx_FinalRestart(CryptoKeyedHashCtx *ctx, uint8 *out, uint32 outSize);
void CryptoKeyedHashCtx_Free(CryptoKeyedHashCtx *ctx); // NULL is fine

// Password to key. When *salt is NULL a new 8-byte salt is made and returned
// through salt and saltSize (the caller's). The derived length is the cipher's key
// size. Stored texts carry their own round count (ours write 1000); more rounds
// than the maximum are refused, so a hostile text cannot hold its reader for hours.
#define CRYPTO_PASS2KEY_MAX_ROUNDS 1000000
CryptoError CryptoPass2Key_Compute(CryptoPass2Key *pass2Key, CryptoCipher *cipher, int32 rounds,
                                   const uint8 *password, uint32 passwordSize, uint8 **salt,
                                   uint32 *saltSize, uint8 **keyData, uint32 *keyDataSize);
CryptoError CryptoPass2Key_MakeKey(CryptoPass2Key *pass2Key, CryptoCipher *cipher, int32 rounds,
                                   const uint8 *password, uint32 passwordSize, uint8 **salt,
                                   uint32 *saltSize, CryptoKey **key);

// The random source. One is installed at a time; the default draws from the
// kernel and has no destroy operation.
struct CryptoRandomSource {
  CryptoError (*getBytes)(CryptoRandomSource *source, uint8 *buffer, uint32 size);
  CryptoError (*getBytes2)(CryptoRandomSource *source, uint8 *buffer, uint32 size);
  void (*destroy)(CryptoRandomSource *source);
};

// On failure the buffer is zeroed.
CryptoError CryptoRandom_GetBytes(uint8 *buffer, uint32 size);
CryptoError CryptoRandom_GetBytes2(uint8 *buffer, uint32 size);
// NULL reinstalls the default. Returns the installed source.
CryptoRandomSource *CryptoRandom_SetSource(CryptoRandomSource *source);
// The installed source, NULL while it is the default.
CryptoRandomSource *CryptoRandom_GetSource(void);
void CryptoRandom_DestroySource(CryptoRandomSource *source);
CryptoError Default_GetRandomBytes(CryptoRandomSource *source, uint8 *buffer, uint32 size);

// SHA-1 in three steps. Final takes the digest buffer first and wipes the context.
struct SHA1Context {
  uint32 state[5];
  uint32 count[2]; // message length in bits, low word first
  uint8 buffer[64];
};

void SHA1_Init(SHA1Context *ctx);
void SHA1_Update(SHA1Context *ctx, const void *data, size_t size);
void SHA1_Final(uint8 digest[20], SHA1Context *ctx);

void Crypto_Wipe(void *buffer, size_t size);
