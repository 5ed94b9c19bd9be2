// Result texts, the cipher registry, keys, the block modes, padding, the
// encrypt-with-MAC form and the random source. The AES block work is libcrypto's;
// each key prepares its encryption and decryption contexts once and every
// operation runs on a private copy of them, so one key serves several threads.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/crypto/cryptoInt.h"
#include "lib/misc/panic.h"
#include "lib/misc/random.h"
#include "lib/user/log.h"

// Turns raw key bytes and a registry cipher into a reference-counted key, and runs single-block,
// CBC, CTR, padded and MAC-protected operations on it. Public calls check the key type and sizes
// first, then go through the function pointers of the key's cipher record, or through generic
// loops over single blocks where a CBC or CTR pointer is missing. AES keys carry four prepared
// contexts which each operation copies or which a CryptoCBCCtx holds ready. The padding calls sit
// on CBC, the MAC forms sit on padding, and IVs and generated keys draw on one replaceable random
// source. Failing paths wipe key bytes and decrypted text before freeing them.
const char *CryptoDefault_PerMessageEncryptCipher = "AES-128";
// Looked up separately from the encrypting default at each call. Both must name the same cipher
// for a composite public-key message to decrypt again.
const char *CryptoDefault_PerMessageDecryptCipher = "AES-128";
const char *CryptoDefault_PasswordWrapCipher = "AES-128";
const char *CryptoDefault_PhraseCipher = "AES-128";

namespace {

// Indexed directly by the CryptoError value, so the order must follow the error codes and a new
// code needs its text at the matching place. The part up to the closing parenthesis is a message
// key that CryptoError_ToMsgString strips.
const char *const cryptoErrorTexts[] = {
    "@&!*@*@(msg.crypto.success)The operation completed successfully",
    "@&!*@*@(msg.crypto.failed)Cryptographic operation failed",
    "@&!*@*@(msg.crypto.algorithm)The specified algorithm is unknown",
    "@&!*@*@(msg.crypto.buffer)Input or output buffer invalid size",
    "@&!*@*@(msg.crypto.invalid)Invalid operation",
    "@&!*@*@(msg.crypto.random)I/O error obtaining random bytes",
    "@&!*@*@(msg.crypto.mem)Memory exhausted",
    "@&!*@*@(msg.crypto.password)Password required for operation",
    "@&!*@*@(msg.crypto.badPass)Wrong password supplied",
    "@&!*@*@(msg.crypto.io)I/O error",
    "@&!*@*@(msg.crypto.unknown)Unknown error",
    "@&!*@*@(msg.crypto.name)Name not found in dictionary",
    "@&!*@*@(msg.crypto.noCrypto)Cryptography not supported",
};
// Returned for a code past the end of the table. It has the same parenthesised key, so stripping
// works on it too.
const char cryptoUnknownText[] =
    "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error";

// Contexts whose key schedules are built once per key; operations copy them.
struct AesState {
  // All four are owned by the key and treated as read-only once AesPrepareKey returns; operations
  // change their own copies.
  EVP_CIPHER_CTX *ecbEncrypt;
  EVP_CIPHER_CTX *ecbDecrypt;
  EVP_CIPHER_CTX *cbcEncrypt;
  EVP_CIPHER_CTX *cbcDecrypt;
};

// A working copy of a prepared context, freed on every path.
class CipherCopy {
 public:
  // A failed allocation and a failed copy both end as a null ctx_, so callers have one test to
  // make, on get(), before Update.
  explicit CipherCopy(const EVP_CIPHER_CTX *prepared) : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ != nullptr && EVP_CIPHER_CTX_copy(ctx_, prepared) != 1) {
      EVP_CIPHER_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~CipherCopy() { EVP_CIPHER_CTX_free(ctx_); }
  CipherCopy(const CipherCopy &) = delete;
  CipherCopy &operator=(const CipherCopy &) = delete;
  EVP_CIPHER_CTX *get() const { return ctx_; }

  // Runs the whole range through the context in pieces that fit an int.
  Bool Update(const uint8 *in, uint8 *out, uint32 size) {
    // EVP_CipherUpdate takes its length as an int, while size may reach 4 GiB. A piece of 2^30
    // bytes fits and keeps every cut on a block boundary, so the chaining carries over from piece
    // to piece.
    const uint32 piece = 1u << 30; // a multiple of every block size
    while (size > 0) {
      int n = (int)(size < piece ? size : piece);
      int outLen = 0;
      // With padding off and whole blocks given, each call must return as many bytes as it took. A
      // different count means that size was not a multiple of the block size and bytes were held
      // back in the context.
      if (EVP_CipherUpdate(ctx_, out, &outLen, in, n) != 1 || outLen != n) {
        return FALSE;
      }
      in += n;
      out += n;
      size -= (uint32)n;
    }
    return TRUE;
  }

 private:
  EVP_CIPHER_CTX *ctx_;
};

const EVP_CIPHER *AesEvp(uint32 keySize, Bool cbc) {
  switch (keySize) {
  case 16:
    return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
  case 24:
    return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
  case 32:
    return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  }
  // An unknown size yields no cipher. The registry uses only 16, 24 and 32, so adding a record
  // with another key size needs a case here.
  return nullptr;
}

// Returns a context with its key schedule built for one direction, owned by the caller, or null on
// failure.
EVP_CIPHER_CTX *AesPrepareOne(const EVP_CIPHER *evp, const uint8 *keyData, int encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    return nullptr;
  }
  // Only fills the IV slot while the key is set. ECB ignores it, and AesCBC and CryptoCBCCtx_Run
  // load the caller's IV before they process data.
  static const uint8 zeroIv[16] = {0};
  // Padding is switched off after the initialisation, which sets up the cipher that the setting
  // belongs to. Left on, decryption would hold back the last block and the length checks on each
  // update would fail.
  if (EVP_CipherInit_ex(ctx, evp, nullptr, keyData, zeroIv, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Also serves a half-built state: the struct comes zeroed from calloc, and EVP_CIPHER_CTX_free
// accepts null. Clearing prepared at the end makes a second call harmless.
void AesFreeKey(CryptoKey *key) {
  AesState *state = (AesState *)key->prepared;
  if (state != nullptr) {
    // Freeing a context wipes its key schedule.
    EVP_CIPHER_CTX_free(state->ecbEncrypt);
    EVP_CIPHER_CTX_free(state->ecbDecrypt);
    EVP_CIPHER_CTX_free(state->cbcEncrypt);
    EVP_CIPHER_CTX_free(state->cbcDecrypt);
    Crypto_Wipe(state, sizeof *state);
    free(state);
    key->prepared = nullptr;
  }
}

// Runs from CryptoKey_Create once the key bytes are in place. A failure must leave nothing in
// key->prepared, since CryptoKey_Create then frees the key without calling freeKey.
CryptoError AesPrepareKey(CryptoKey *key) {
  CryptoCipher *cipher = key->cipher;
  // The contexts read cipher->keySize bytes from keyData, so a shorter key would be read past its
  // end. For example, 24 bytes offered to AES-128 are logged as a 192-bit key with a 128-bit
  // cipher and refused.
  if (key->keyDataSize != cipher->keySize) {
    Log("can't use %u-bit key with %u-bit cipher\n", key->keyDataSize * 8,
        cipher->keySize * 8);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  AesState *state = (AesState *)calloc(1, sizeof *state);
  if (state == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  // Stored before the contexts exist so that AesFreeKey can find and release a partial set.
  key->prepared = state;
  const EVP_CIPHER *ecb = AesEvp(cipher->keySize, FALSE);
  const EVP_CIPHER *cbc = AesEvp(cipher->keySize, TRUE);
  state->ecbEncrypt = AesPrepareOne(ecb, key->keyData, 1);
  state->ecbDecrypt = AesPrepareOne(ecb, key->keyData, 0);
  state->cbcEncrypt = AesPrepareOne(cbc, key->keyData, 1);
  state->cbcDecrypt = AesPrepareOne(cbc, key->keyData, 0);
  if (state->ecbEncrypt == nullptr || state->ecbDecrypt == nullptr ||
      state->cbcEncrypt == nullptr || state->cbcDecrypt == nullptr) {
    AesFreeKey(key);
    return CRYPTO_ERROR_NOMEM;
  }
  return CRYPTO_ERROR_SUCCESS;
}

// On success the caller owns the malloc'ed bytes and has to wipe and free them, as
// CryptoKey_Generate does. On failure the outputs are left untouched.
CryptoError AesGenerateKey(CryptoCipher *cipher, uint8 **keyData, uint32 *keyDataSize) {
  uint8 *data = (uint8 *)malloc(cipher->keySize);
  if (data == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoError err = CryptoRandom_GetBytes(data, cipher->keySize);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Crypto_Wipe(data, cipher->keySize);
    free(data);
    return err;
  }
  *keyData = data;
  *keyDataSize = cipher->keySize;
  return CRYPTO_ERROR_SUCCESS;
}

// The size must be a whole number of 16-byte blocks. Each block is handled independently, so
// nothing has to be carried between calls.
CryptoError AesBlock(const EVP_CIPHER_CTX *prepared, const uint8 *in, uint8 *out,
                     uint32 size) {
  CipherCopy ctx(prepared);
  if (ctx.get() == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  return ctx.Update(in, out, size) ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError AesEncryptBlock(CryptoKey *key, const uint8 *in, uint8 *out) {
  return AesBlock(((AesState *)key->prepared)->ecbEncrypt, in, out, 16);
}

CryptoError AesDecryptBlock(CryptoKey *key, const uint8 *in, uint8 *out) {
  return AesBlock(((AesState *)key->prepared)->ecbDecrypt, in, out, 16);
}

// Expects a 16-byte iv and a size that is a non-zero multiple of 16; CryptoKeyCBC has checked both
// before it gets here. On success iv becomes the last ciphertext block, so a following call
// continues the chain; on failure iv keeps its value.
CryptoError AesCBC(const EVP_CIPHER_CTX *prepared, uint8 *iv, const uint8 *in, uint8 *out,
                   uint32 size, Bool encrypt) {
  CipherCopy ctx(prepared);
  if (ctx.get() == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  uint8 lastIn[16];
  if (!encrypt) {
    memcpy(lastIn, in + size - 16, 16); // the input may be overwritten in place
  }
  // Null cipher and key keep the copied key schedule, and -1 keeps the copied direction; only the
  // IV is replaced.
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, -1) != 1 ||
      !ctx.Update(in, out, size)) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // The last ciphertext block is at the end of out when encrypting, but at the end of the input
  // when decrypting, hence the copy saved above.
  memcpy(iv, encrypt ? out + size - 16 : lastIn, 16);
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError AesCBCEncrypt(CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out,
                          uint32 size) {
  return AesCBC(((AesState *)key->prepared)->cbcEncrypt, iv, in, out, size, TRUE);
}

CryptoError AesCBCDecrypt(CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out,
                          uint32 size) {
  return AesCBC(((AesState *)key->prepared)->cbcDecrypt, iv, in, out, size, FALSE);
}

// Writes the block number least significant byte first and leaves the rest zero: index 258 gives
// 2, 1, 0, 0 and so on. Eight bytes are written whatever blockSize is, so block needs room for
// them. Changing this layout would make existing CTR data unreadable.
void CounterBlock(uint8 *block, uint32 blockSize, uint64 index) {
  memset(block, 0, blockSize);
  for (int i = 0; i < 8; i++) {
    block[i] = (uint8)(index >> (8 * i));
  }
}

// Counter mode over ECB encryption of many counter blocks at once.
CryptoError AesCTRCrypt(CryptoKey *key, uint64 offset, const uint8 *in, uint8 *out,
                        uint32 size) {
  // Bounds the key stream buffer to 4096 bytes however large the request is, while still giving
  // libcrypto many blocks per call.
  const uint32 blocksPerRound = 256;
  CipherCopy ctx(((AesState *)key->prepared)->ecbEncrypt);
  uint8 *stream = (uint8 *)malloc(16 * blocksPerRound);
  // Both allocations are tested together; free accepts null, and the context copy cleans itself
  // up.
  if (ctx.get() == nullptr || stream == nullptr) {
    free(stream);
    return CRYPTO_ERROR_NOMEM;
  }
  // Any byte offset may be a starting point: offset 20 is block 1 with 4 key stream bytes to skip.
  uint64 index = offset / 16;
  uint32 skip = (uint32)(offset % 16);
  CryptoError err = CRYPTO_ERROR_SUCCESS;
  while (size > 0) {
    // Added in 64 bits because skip plus a size near 4 GiB would wrap in 32. With skip 4 and size
    // 5000, want is 5004, which rounds up to 313 blocks and is cut to 256 for this round.
    uint64 want = (uint64)skip + size;
    uint32 blocks = want / 16 + (want % 16 != 0) > blocksPerRound
                        ? blocksPerRound
                        : (uint32)(want / 16 + (want % 16 != 0));
    for (uint32 i = 0; i < blocks; i++) {
      CounterBlock(stream + 16 * i, 16, index + i);
    }
    if (!ctx.Update(stream, stream, 16 * blocks)) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
      break;
    }
    // The first round yields less than its blocks hold because of skip. In the same example it
    // covers 4096 - 4 = 4092 bytes, leaving 908 for a second round of 57 blocks starting at block
    // 257.
    uint32 n = 16 * blocks - skip;
    if (n > size) {
      n = size;
    }
    for (uint32 i = 0; i < n; i++) {
      out[i] = in[i] ^ stream[skip + i];
    }
    in += n;
    out += n;
    size -= n;
    index += blocks;
    // Only the first round can start inside a block; later ones begin on a boundary.
    skip = 0;
  }
  Crypto_Wipe(stream, 16 * blocksPerRound);
  free(stream);
  return err;
}

// The initialisers are positional and must stay in the member order of CryptoCipher. A nullptr
// stands for an operation these records do not provide.
#define AES_RECORD(name, keySize)                                                         \
  {                                                                                       \
    name, CRYPTO_CIPHER_SYMMETRIC, 16, keySize, AesPrepareKey, AesGenerateKey, nullptr,  \
        AesFreeKey, AesEncryptBlock, AesDecryptBlock, nullptr, nullptr, nullptr, nullptr, \
        nullptr, nullptr, AesCBCEncrypt, AesCBCDecrypt, AesCTRCrypt                       \
  }

// Lookups hand out pointers into this array, so cipher records live as long as the program, are
// shared by all keys and are never freed.
CryptoCipher cipherRegistry[] = {
    AES_RECORD("AES-128", 16),
    AES_RECORD("AES-192", 24),
    AES_RECORD("AES-256", 32),
};

CryptoError DefaultRandomBytes(CryptoRandomSource *source, uint8 *buffer, uint32 size) {
  return Default_GetRandomBytes(source, buffer, size);
}

CryptoRandomSource defaultRandomSource = {DefaultRandomBytes, DefaultRandomBytes, nullptr};
// Atomic so that the source can be swapped while other threads draw bytes. A thread may still be
// using the old source just after a swap, so the old one must not be destroyed until such calls
// have ended.
std::atomic<CryptoRandomSource *> installedRandomSource{&defaultRandomSource};

Bool IsPublicKey(const CryptoKey *key) {
  return key->cipher->type == CRYPTO_CIPHER_PUBLIC_KEY;
}

// Run at the start of the calls that return a buffer, so that the caller sees null and 0 if a
// later step fails.
void ClearBuffer(uint8 **out, uint32 *outSize) {
  if (out != nullptr) {
    *out = nullptr;
  }
  if (outSize != nullptr) {
    *outSize = 0;
  }
}

void WipeFree(uint8 *buf, uint32 size) {
  if (buf != nullptr) {
    Crypto_Wipe(buf, size);
    free(buf);
  }
}

// Lays out one buffer as IV, padded ciphertext, MAC. For 20 input bytes with AES and a 20-byte MAC
// that is 16 + 32 + 20 = 68 bytes. The MAC covers the plaintext without its padding. The caller
// owns the result.
CryptoError SymmetricEncryptWithMAC(CryptoKey *key, CryptoKeyedHash *keyedHash,
                                    const uint8 *in, uint32 inSize, uint8 **out,
                                    uint32 *outSize) {
  uint32 b = key->cipher->blockSize;
  uint32 m = CryptoKeyedHash_GetOutputSize(keyedHash);
  uint32 padded = CryptoKey_PaddedSize(key, inSize);
  uint64 total = (uint64)b + padded + m;
  // The padded size wraps to a small value for inputs near 4 GiB, which shows as padded < inSize.
  // The 64-bit total catches sums that no longer fit outSize.
  if (padded < inSize || total > UINT32_MAX) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  uint8 *buf = (uint8 *)malloc((size_t)total);
  if (buf == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoError err = CryptoRandom_GetBytes(buf, b);
  if (err == CRYPTO_ERROR_SUCCESS) {
    // EncryptWithPadding chains over its own copy of the IV, so the random IV at the start of buf
    // stays as it was and travels with the message.
    err = EncryptWithPadding(key, buf, b, in, inSize, buf + b, padded);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoKeyedHash_Compute(keyedHash, key->keyData, key->keyDataSize, in, inSize,
                                  buf + b + padded, m);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    WipeFree(buf, (uint32)total);
    return err;
  }
  *out = buf;
  *outSize = (uint32)total;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError SymmetricDecryptWithMAC(CryptoKey *key, CryptoKeyedHash *keyedHash,
                                    const uint8 *in, uint32 inSize, uint8 **out,
                                    uint32 *outSize) {
  uint32 b = key->cipher->blockSize;
  uint32 m = CryptoKeyedHash_GetOutputSize(keyedHash);
  // One block of IV, at least one block of ciphertext (padding never yields less) and the MAC.
  // Passing this test also keeps the subtraction for middle from wrapping.
  uint32 minimum = m + 2 * b;
  if (inSize < minimum) {
    Log("SymmetricDecryptWithMAC: inputSize (%u bytes) less than minimum (%u bytes)\n", inSize,
        minimum);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // What is left between IV and MAC: 68 bytes in give 68 - 16 - 20 = 32. A middle that is not
  // whole blocks is refused by DecryptWithPadding.
  uint32 middle = inSize - b - m;
  uint8 *plain = (uint8 *)malloc(middle);
  if (plain == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  // The buffer has to hold the padding as well, because it is decrypted in place with the text
  // before being removed; plainSize then drops to the true length, for example from 32 to 20.
  uint32 plainSize = middle;
  CryptoError err = DecryptWithPadding(key, in, b, in + b, middle, plain, &plainSize);
  if (err == CRYPTO_ERROR_SUCCESS) {
    uint8 mac[64];
    // The tag size comes from the keyed hash, so it is checked against the fixed array before
    // anything is written there.
    if (m > sizeof mac) {
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
    } else {
      err = CryptoKeyedHash_Compute(keyedHash, key->keyData, key->keyDataSize, plain,
                                    plainSize, mac, m);
    }
    // CRYPTO_memcmp takes the same time wherever the first difference lies, which memcmp does not
    // promise. The MAC can only be checked after decryption since it is made over the plaintext.
    if (err == CRYPTO_ERROR_SUCCESS && CRYPTO_memcmp(mac, in + b + middle, m) != 0) {
      Log("SymmetricDecryptWithMAC: MAC verification failed\n");
      err = CRYPTO_ERROR_OPERATION_FAILED;
    }
    Crypto_Wipe(mac, sizeof mac);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    // Text that failed a check never reaches the caller; the whole buffer is wiped, not just
    // plainSize bytes.
    WipeFree(plain, middle);
    return err;
  }
  *out = plain;
  *outSize = plainSize;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError LookupPerMessageCipher(const char *name, CryptoCipher **cipher) {
  CryptoError err = CryptoCipher_FromString(name, cipher);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Log("crypto: can't find `%s' cipher: %s.\n", name, CryptoError_ToString(err));
  }
  return err;
}

// The composite form of a public-key key: the encrypted per-message key, then the
// symmetric form of the data under it.
CryptoError PublicEncryptWithMAC(CryptoKey *key, const uint8 *in, uint32 inSize, uint8 **out,
                                 uint32 *outSize) {
  if (key->cipher->publicEncrypt == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  CryptoCipher *cipher;
  CryptoKeyedHash *mac;
  CryptoKey *messageKey = nullptr;
  CryptoError err = LookupPerMessageCipher(CryptoDefault_PerMessageEncryptCipher, &cipher);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  // The MAC is fixed for this form, and PublicDecryptWithMAC asks for the same name; the two have
  // to change together.
  err = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoKey_Generate(cipher, &messageKey);
  }
  uint8 *head = nullptr, *tail = nullptr;
  uint32 headSize = 0, tailSize = 0;
  if (err == CRYPTO_ERROR_SUCCESS) {
    // Only the short random message key goes through the public-key operation; the data itself is
    // encrypted symmetrically under that key.
    err = key->cipher->publicEncrypt(key, messageKey->keyData, messageKey->keyDataSize, &head,
                                     &headSize);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = SymmetricEncryptWithMAC(messageKey, mac, in, inSize, &tail, &tailSize);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    // A total beyond 32 bits is turned into a null buffer and so is reported as out of memory.
    uint64 total = (uint64)headSize + tailSize;
    uint8 *buf = total > UINT32_MAX ? nullptr : (uint8 *)malloc((size_t)total);
    if (buf == nullptr) {
      err = CRYPTO_ERROR_NOMEM;
    } else {
      memcpy(buf, head, headSize);
      memcpy(buf + headSize, tail, tailSize);
      *out = buf;
      *outSize = (uint32)total;
    }
  }
  // The single exit for success and failure: WipeFree and CryptoKey_Release both accept null, so
  // steps that never ran need no special case.
  WipeFree(head, headSize);
  WipeFree(tail, tailSize);
  CryptoKey_Release(messageKey);
  return err;
}

// Reverses PublicEncryptWithMAC: recovers the message key from the front of the input, then hands
// the remainder to the symmetric form.
CryptoError PublicDecryptWithMAC(CryptoKey *key, const uint8 *in, uint32 inSize, uint8 **out,
                                 uint32 *outSize) {
  if (!key->privatePart) {
    Log("CryptoKey_DecryptWithMAC: can't decrypt without private key\n");
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  if (key->cipher->privateDecrypt == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  CryptoCipher *cipher;
  CryptoKeyedHash *mac;
  CryptoError err = LookupPerMessageCipher(CryptoDefault_PerMessageDecryptCipher, &cipher);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  err = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
  uint8 *keyBytes = nullptr;
  uint32 keySize = 0, consumed = 0;
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = key->cipher->privateDecrypt(key, in, inSize, &keyBytes, &keySize, &consumed);
  }
  CryptoKey *messageKey = nullptr;
  // Keeps inSize - consumed from wrapping: 130 consumed of 128 would otherwise become a length
  // near 4 GiB.
  if (err == CRYPTO_ERROR_SUCCESS && consumed > inSize) {
    err = CRYPTO_ERROR_OPERATION_FAILED;
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    // The recovered bytes must match the key size of the per-message cipher; AesPrepareKey refuses
    // any other length.
    err = CryptoKey_Create(cipher, keyBytes, keySize, &messageKey);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = SymmetricDecryptWithMAC(messageKey, mac, in + consumed, inSize - consumed, out,
                                  outSize);
  }
  WipeFree(keyBytes, keySize);
  CryptoKey_Release(messageKey);
  return err;
}

} // namespace

// The bound keeps an unexpected code from reading past the table. The texts are static and must
// not be freed.
const char *CryptoError_ToString(CryptoError error) {
  return error < ARRAYSIZE(cryptoErrorTexts) ? cryptoErrorTexts[error] : cryptoUnknownText;
}

// Returns a pointer into the same static text just past the first closing parenthesis, for example
// "Wrong password supplied".
const char *CryptoError_ToMsgString(CryptoError error) {
  const char *text = CryptoError_ToString(error);
  const char *close = strchr(text, ')');
  return close != nullptr ? close + 1 : text;
}

// Matches the exact, case-sensitive name. A null name counts as unknown, and the output is null
// whenever no cipher is found.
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

uint32 CryptoCipher_GetKeySize(const CryptoCipher *cipher) {
  return cipher->keySize;
}

// Copies the key bytes, so the caller still owns its buffer. The new key starts with one
// reference, to be given back through CryptoKey_Release.
CryptoError CryptoKey_Create(CryptoCipher *cipher, const uint8 *keyData, uint32 keyDataSize,
                             CryptoKey **key) {
  *key = nullptr;
  CryptoKey *k = (CryptoKey *)calloc(1, sizeof *k);
  if (k == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  // calloc gives raw memory, so the atomic counter has to be constructed in place before use.
  new (&k->refCount) std::atomic<uint32>(1);
  k->cipher = cipher;
  // malloc(0) may return null, which would look like exhausted memory, so an empty key still gets
  // one byte.
  k->keyData = (uint8 *)malloc(keyDataSize == 0 ? 1 : keyDataSize);
  if (k->keyData == nullptr) {
    free(k);
    return CRYPTO_ERROR_NOMEM;
  }
  if (keyDataSize > 0) {
    memcpy(k->keyData, keyData, keyDataSize);
  }
  k->keyDataSize = keyDataSize;
  // Must come last: prepareKey reads the cipher, the key bytes and their size from the key.
  if (cipher->prepareKey != nullptr) {
    CryptoError err = cipher->prepareKey(k);
    if (err != CRYPTO_ERROR_SUCCESS) {
      WipeFree(k->keyData, keyDataSize);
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
  // CryptoKey_Create took its own copy, so this one is wiped whether or not the creation worked.
  WipeFree(data, size);
  return err;
}

CryptoKey *CryptoKey_Ref(CryptoKey *key) {
  // Relaxed order is enough because the caller already holds a reference; the count cannot reach
  // zero meanwhile.
  key->refCount.fetch_add(1, std::memory_order_relaxed);
  return key;
}

void CryptoKey_Release(CryptoKey *key) {
  if (key == nullptr) {
    return;
  }
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes other threads' earlier use of the key complete before it is wiped.
  if (key->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  if (key->cipher->freeKey != nullptr) {
    // Has to precede the wipes, because it finds the prepared state through the key.
    key->cipher->freeKey(key);
  }
  WipeFree(key->keyData, key->keyDataSize);
  Crypto_Wipe(key, sizeof *key);
  free(key);
}

CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key) {
  return key->cipher;
}

// Hands out the key's own bytes, not a copy; they stay valid only while the caller holds a
// reference.
void CryptoKey_GetKeyData(const CryptoKey *key, const uint8 **keyData, uint32 *keyDataSize) {
  *keyData = key->keyData;
  *keyDataSize = key->keyDataSize;
}

Bool CryptoKey_HasPrivatePart(const CryptoKey *key) {
  return key->privatePart;
}

// A symmetric key, or one without a private part, comes back as the same object with one more
// reference. The caller therefore has a reference to release in that case too.
CryptoError CryptoKey_GetPublic(CryptoKey *key, CryptoKey **publicKey) {
  *publicKey = nullptr;
  if (IsPublicKey(key) && key->privatePart && key->cipher->getPublic != nullptr) {
    return key->cipher->getPublic(key, publicKey);
  }
  *publicKey = CryptoKey_Ref(key);
  return CRYPTO_ERROR_SUCCESS;
}

// Handles exactly one block or nothing; an empty request succeeds without touching the cipher.
static CryptoError CryptoKeyBlock(CryptoKey *key, const uint8 *in, uint8 *out, uint32 size,
                                  Bool encrypt) {
  if (IsPublicKey(key)) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  if (size == 0) {
    return CRYPTO_ERROR_SUCCESS;
  }
  if (size != key->cipher->blockSize) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  auto op = encrypt ? key->cipher->encryptBlock : key->cipher->decryptBlock;
  if (op == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  return op(key, in, out);
}

CryptoError CryptoKey_EncryptBlock(CryptoKey *key, const uint8 *in, uint8 *out, uint32 size) {
  return CryptoKeyBlock(key, in, out, size, TRUE);
}

CryptoError CryptoKey_DecryptBlock(CryptoKey *key, const uint8 *in, uint8 *out, uint32 size) {
  return CryptoKeyBlock(key, in, out, size, FALSE);
}

// Shared body of both CBC directions. On success iv moves on to the last ciphertext block, so 64
// bytes in one call give the same result as 32 and then 32 with the same iv buffer. The size
// checks run before the empty case, so a wrong IV size is reported even for no data.
static CryptoError CryptoKeyCBC(CryptoKey *key, uint8 *iv, uint32 ivSize, const uint8 *in,
                                uint8 *out, uint32 size, Bool encrypt) {
  const char *who = encrypt ? "CryptoKey_CBCEncrypt" : "CryptoKey_CBCDecrypt";
  if (IsPublicKey(key)) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  uint32 b = key->cipher->blockSize;
  if (ivSize != b) {
    Log("%s: wrong IV size (expected %u bytes, got %u)\n", who, b, ivSize);
    // Clears the output so that a caller who ignores the result does not go on with stale bytes.
    // When in and out are the same buffer, the input is lost as well.
    Crypto_Wipe(out, size);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  if (size % b != 0) {
    Log("%s: text size (%u bytes) not a multiple of block size (%u bytes)\n", who, size, b);
    Crypto_Wipe(out, size);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  if (size == 0) {
    return CRYPTO_ERROR_SUCCESS;
  }
  auto own = encrypt ? key->cipher->cbcEncrypt : key->cipher->cbcDecrypt;
  CryptoError err;
  if (own != nullptr) {
    err = own(key, iv, in, out, size);
  } else if (encrypt) {
    // Generic chaining over the block operation.
    err = CRYPTO_ERROR_SUCCESS;
    // Points at the previous ciphertext block, at first the IV and then the block just written to
    // out. That block is final, so no copy is needed even when working in place.
    const uint8 *chain = iv;
    for (uint32 off = 0; off < size && err == CRYPTO_ERROR_SUCCESS; off += b) {
      for (uint32 i = 0; i < b; i++) {
        out[off + i] = in[off + i] ^ chain[i];
      }
      err = key->cipher->encryptBlock(key, out + off, out + off);
      chain = out + off;
    }
    if (err == CRYPTO_ERROR_SUCCESS) {
      memmove(iv, out + size - b, b);
    }
  } else {
    uint8 stackBlocks[2 * 32];
    // Blocks up to 32 bytes fit on the stack; larger ones need the heap, and the free below is
    // conditional for that reason.
    uint8 *blocks = b <= 32 ? stackBlocks : (uint8 *)malloc(2 * (size_t)b);
    if (blocks == nullptr) {
      return CRYPTO_ERROR_NOMEM;
    }
    uint8 *prev = blocks, *saved = blocks + b;
    memcpy(prev, iv, b);
    err = CRYPTO_ERROR_SUCCESS;
    for (uint32 off = 0; off < size && err == CRYPTO_ERROR_SUCCESS; off += b) {
      // Decrypting in place overwrites this ciphertext block, yet the next block still needs it
      // for its XOR.
      memcpy(saved, in + off, b);
      err = key->cipher->decryptBlock(key, in + off, out + off);
      for (uint32 i = 0; i < b; i++) {
        out[off + i] ^= prev[i];
      }
      // Swapping pointers makes the saved ciphertext the chain value for the next round and frees
      // the old buffer for reuse. After the loop prev is the last ciphertext block, which becomes
      // the new iv.
      uint8 *t = prev;
      prev = saved;
      saved = t;
    }
    if (err == CRYPTO_ERROR_SUCCESS) {
      memcpy(iv, prev, b);
    }
    Crypto_Wipe(blocks, 2 * (size_t)b);
    if (blocks != stackBlocks) {
      free(blocks);
    }
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    Crypto_Wipe(out, size);
  }
  return err;
}

// Spares repeated CBC calls the copy of a prepared context each time. Its contexts change with
// every run, so one object must not be used by two threads at once, though several may share a
// key.
struct CryptoCBCCtx {
  // A counted reference that keeps the key alive for the calls that fall back to it.
  CryptoKey *key;
  Bool encrypt;
  EVP_CIPHER_CTX *evp; // a working copy of the key's context; NULL: the key's own operations
  EVP_CIPHER_CTX *ecb; // the same for single blocks (encrypting contexts only)
};

// Returns null for a missing or public-key key and for failed allocations. The direction is fixed
// for the life of the object.
CryptoCBCCtx *CryptoCBCCtx_Create(CryptoKey *key, Bool encrypt) {
  if (key == nullptr || IsPublicKey(key)) {
    return nullptr;
  }
  CryptoCBCCtx *ctx = (CryptoCBCCtx *)calloc(1, sizeof *ctx);
  if (ctx == nullptr) {
    return nullptr;
  }
  ctx->key = CryptoKey_Ref(key);
  ctx->encrypt = encrypt;
  // prepared is an untyped pointer; only when the record uses AesCBCEncrypt is it known to be an
  // AesState. For other ciphers evp stays null and CryptoCBCCtx_Run goes through the key.
  if (key->cipher->cbcEncrypt == AesCBCEncrypt && key->prepared != nullptr) {
    AesState *state = (AesState *)key->prepared;
    ctx->evp = EVP_CIPHER_CTX_new();
    ctx->ecb = encrypt ? EVP_CIPHER_CTX_new() : nullptr;
    if (ctx->evp == nullptr ||
        EVP_CIPHER_CTX_copy(ctx->evp, encrypt ? state->cbcEncrypt : state->cbcDecrypt) != 1 ||
        (encrypt && (ctx->ecb == nullptr ||
                     EVP_CIPHER_CTX_copy(ctx->ecb, state->ecbEncrypt) != 1))) {
      // Works on a half-built object because calloc zeroed its pointers, and also drops the
      // reference taken above.
      CryptoCBCCtx_Free(ctx);
      return nullptr;
    }
  }
  return ctx;
}

CryptoError CryptoCBCCtx_Run(CryptoCBCCtx *ctx, uint8 *iv, uint32 ivSize, const uint8 *in,
                             uint8 *out, uint32 size) {
  if (ctx->evp == nullptr || ivSize != 16 || size % 16 != 0 || size == 0) {
    // Anything but the plain case takes the key's own road, with its checks.
    return CryptoKeyCBC(ctx->key, iv, ivSize, in, out, size, ctx->encrypt);
  }
  uint8 lastIn[16];
  if (!ctx->encrypt) {
    memcpy(lastIn, in + size - 16, 16); // the input may be overwritten in place
  }
  int outLen = 0;
  // Setting the IV anew restarts the chain, so nothing of an earlier run carries over except
  // through iv. The data goes through in one call with an int length, so a size above INT32_MAX is
  // refused.
  if (EVP_CipherInit_ex(ctx->evp, nullptr, nullptr, nullptr, iv, -1) != 1 ||
      size > (uint32)INT32_MAX ||
      EVP_CipherUpdate(ctx->evp, out, &outLen, in, (int)size) != 1 || outLen != (int)size) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  memcpy(iv, ctx->encrypt ? out + size - 16 : lastIn, 16);
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoCBCCtx_EncryptBlock(CryptoCBCCtx *ctx, const uint8 *in, uint8 *out,
                                      uint32 size) {
  int outLen = 0;
  // Decrypting contexts have no ecb, and odd sizes need the key's own checks, so both take the
  // ordinary route.
  if (ctx->ecb == nullptr || size != 16) {
    return CryptoKey_EncryptBlock(ctx->key, in, out, size);
  }
  // ECB keeps no chain between blocks, so the same context serves call after call without being
  // set up again.
  return EVP_CipherUpdate(ctx->ecb, out, &outLen, in, 16) == 1 && outLen == 16
             ? CRYPTO_ERROR_SUCCESS
             : CRYPTO_ERROR_OPERATION_FAILED;
}

void CryptoCBCCtx_Free(CryptoCBCCtx *ctx) {
  if (ctx != nullptr) {
    EVP_CIPHER_CTX_free(ctx->ecb);
    EVP_CIPHER_CTX_free(ctx->evp);
    CryptoKey_Release(ctx->key);
    free(ctx);
  }
}

CryptoError CryptoKey_CBCEncrypt(CryptoKey *key, uint8 *iv, uint32 ivSize, const uint8 *in,
                                 uint8 *out, uint32 size) {
  return CryptoKeyCBC(key, iv, ivSize, in, out, size, TRUE);
}

CryptoError CryptoKey_CBCDecrypt(CryptoKey *key, uint8 *iv, uint32 ivSize, const uint8 *in,
                                 uint8 *out, uint32 size) {
  return CryptoKeyCBC(key, iv, ivSize, in, out, size, FALSE);
}

// The key stream is XORed onto the data, so the same call encrypts and decrypts. offset is the
// byte position in the whole stream, which allows a range to be processed without what comes
// before it.
CryptoError CryptoKey_CTRCrypt(CryptoKey *key, uint64 offset, const uint8 *in, uint8 *out,
                               uint32 size) {
  if (IsPublicKey(key)) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  if (size == 0) {
    return CRYPTO_ERROR_SUCCESS;
  }
  if (key->cipher->ctrCrypt != nullptr) {
    return key->cipher->ctrCrypt(key, offset, in, out, size);
  }
  uint32 b = key->cipher->blockSize;
  // The fixed arrays below hold one block each, which limits this generic path to 32-byte blocks.
  if (b > 32 || key->cipher->encryptBlock == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  uint8 counter[32], stream[32];
  uint64 index = offset / b;
  // With 16-byte blocks, offset 35 starts in block 2 with 3 bytes skipped, so the first pass
  // yields at most 13 bytes.
  uint32 skip = (uint32)(offset % b);
  CryptoError err = CRYPTO_ERROR_SUCCESS;
  while (size > 0 && err == CRYPTO_ERROR_SUCCESS) {
    CounterBlock(counter, b, index++);
    err = key->cipher->encryptBlock(key, counter, stream);
    uint32 n = b - skip < size ? b - skip : size;
    for (uint32 i = 0; i < n; i++) {
      out[i] = in[i] ^ stream[skip + i];
    }
    in += n;
    out += n;
    size -= n;
    skip = 0;
  }
  Crypto_Wipe(stream, sizeof stream);
  return err;
}

// There is at least one padding byte, so a full block is added when size already fits: with
// 16-byte blocks 0 gives 16, 15 gives 16 and 16 gives 32. Near the top of the uint32 range the sum
// wraps, so callers compare the result with size.
uint32 CryptoKey_PaddedSize(const CryptoKey *key, uint32 size) {
  uint32 b = key->cipher->blockSize;
  return (size + b) / b * b;
}

// Encrypts the whole blocks straight from in, then one final block built from the remainder and
// the padding. The caller's IV is not changed.
CryptoError EncryptWithPadding(CryptoKey *key, const uint8 *iv, uint32 ivSize, const uint8 *in,
                               uint32 inSize, uint8 *out, uint32 outSize) {
  uint32 b = key->cipher->blockSize;
  if (outSize != CryptoKey_PaddedSize(key, inSize) || outSize < inSize) {
    Log("EncryptWithPadding: cipherTextSize (%u bytes) incorrect for plainTextSize (%u "
        "bytes)\n",
        outSize, inSize);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  uint8 stackBuf[2 * 32];
  uint8 *work = b <= 32 ? stackBuf : (uint8 *)malloc(2 * (size_t)b);
  if (work == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  uint8 *ivCopy = work, *last = work + b;
  // Copies no more than either buffer holds; a wrong ivSize is then reported by
  // CryptoKey_CBCEncrypt.
  memcpy(ivCopy, iv, ivSize < b ? ivSize : b);
  uint32 whole = inSize / b * b;
  uint32 tail = inSize - whole;
  // Each padding byte holds the padding length. For 20 input bytes and 16-byte blocks, whole is
  // 16, tail is 4, and the last block is those 4 bytes followed by twelve bytes of value 12.
  uint8 pad = (uint8)(outSize - inSize);
  if (tail > 0) {
    memcpy(last, in + whole, tail);
  }
  memset(last + tail, pad, b - tail);
  CryptoError err = CryptoKey_CBCEncrypt(key, ivCopy, ivSize, in, out, whole);
  if (err == CRYPTO_ERROR_SUCCESS) {
    // The first call left its last ciphertext block in ivCopy, so this block continues the chain.
    // If there were no whole blocks, ivCopy is still the original IV.
    err = CryptoKey_CBCEncrypt(key, ivCopy, ivSize, last, out + whole, b);
  }
  Crypto_Wipe(work, 2 * (size_t)b);
  if (work != stackBuf) {
    free(work);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    Crypto_Wipe(out, outSize);
  }
  return err;
}

// outSize is the capacity on entry and the text length on success; it is 0 after any failure. The
// capacity must cover the padding too, so it has to be at least inSize.
CryptoError DecryptWithPadding(CryptoKey *key, const uint8 *iv, uint32 ivSize, const uint8 *in,
                               uint32 inSize, uint8 *out, uint32 *outSize) {
  uint32 b = key->cipher->blockSize;
  uint32 capacity = *outSize;
  *outSize = 0;
  if (inSize == 0) {
    Log("DecryptWithPadding: null ciphertext\n");
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  if (inSize % b != 0) {
    Log("DecryptWithPadding: ciphertext (%u bytes) not a multiple of block size (%u bytes)\n",
        inSize, b);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  if (capacity < inSize) {
    Log("DecryptWithPadding: plainTextSize (%u bytes) < cipherTextSize (%u bytes)\n", capacity,
        inSize);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  uint8 stackIv[32];
  uint8 *ivCopy = b <= 32 ? stackIv : (uint8 *)malloc(b);
  if (ivCopy == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  memcpy(ivCopy, iv, ivSize < b ? ivSize : b);
  CryptoError err = CryptoKey_CBCDecrypt(key, ivCopy, ivSize, in, out, inSize);
  if (ivCopy != stackIv) {
    free(ivCopy);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  uint32 n = out[inSize - 1];
  // Valid padding is 1 to b bytes long. Since inSize is at least b here, this also keeps inSize -
  // n from wrapping below.
  if (n == 0 || n > b) {
    Log("DecryptWithPadding: bad number of pad bytes (%u)\n", n);
    Crypto_Wipe(out, inSize);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // Every padding byte must repeat the count. A 32-byte result ending in 12 must have the value 12
  // in bytes 20 to 31, and the text is then 20 bytes.
  for (uint32 i = inSize - n; i < inSize; i++) {
    if (out[i] != n) {
      Log("DecryptWithPadding: padding fails to verify\n");
      Crypto_Wipe(out, inSize);
      return CRYPTO_ERROR_OPERATION_FAILED;
    }
  }
  Crypto_Wipe(out + inSize - n, n);
  *outSize = inSize - n;
  return CRYPTO_ERROR_SUCCESS;
}

// For a public-key key keyedHash is not used; that form picks its own MAC. The caller owns the
// returned buffer.
CryptoError CryptoKey_EncryptWithMAC(CryptoKey *key, CryptoKeyedHash *keyedHash,
                                     const uint8 *in, uint32 inSize, uint8 **out,
                                     uint32 *outSize) {
  ClearBuffer(out, outSize);
  if (IsPublicKey(key)) {
    return PublicEncryptWithMAC(key, in, inSize, out, outSize);
  }
  return SymmetricEncryptWithMAC(key, keyedHash, in, inSize, out, outSize);
}

CryptoError CryptoKey_DecryptWithMAC(CryptoKey *key, CryptoKeyedHash *keyedHash,
                                     const uint8 *in, uint32 inSize, uint8 **out,
                                     uint32 *outSize) {
  ClearBuffer(out, outSize);
  if (IsPublicKey(key)) {
    return PublicDecryptWithMAC(key, in, inSize, out, outSize);
  }
  return SymmetricDecryptWithMAC(key, keyedHash, in, inSize, out, outSize);
}

// The digest that signatures are made over and checked against; digest has room
// for CRYPTO_SIGNED_DIGEST_MAX bytes.
#define CRYPTO_SIGNED_DIGEST_MAX 64
static CryptoError CryptoSignedDigest(CryptoHash *hash, const uint8 *data, uint32 size,
                                      uint8 *digest, uint32 *digestSize) {
  *digestSize = CryptoHash_GetOutputSize(hash);
  // Checked before hashing, because the callers pass arrays of exactly this many bytes.
  if (*digestSize > CRYPTO_SIGNED_DIGEST_MAX) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  return CryptoHash_Compute(hash, data, size, digest, *digestSize);
}

// Requires the private part, and passes the cipher only the digest of the data, never the data
// itself.
CryptoError CryptoKey_Sign(CryptoKey *key, const uint8 *data, uint32 size, CryptoHash *hash,
                           uint8 **signature, uint32 *signatureSize) {
  ClearBuffer(signature, signatureSize);
  if (!IsPublicKey(key) || !key->privatePart || key->cipher->sign == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  uint8 digest[CRYPTO_SIGNED_DIGEST_MAX];
  uint32 digestSize;
  CryptoError err = CryptoSignedDigest(hash, data, size, digest, &digestSize);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = key->cipher->sign(key, digest, digestSize, signature, signatureSize);
  }
  return err;
}

// Needs no private part. The hash must be the one used for signing, or the digests will differ.
CryptoError CryptoKey_Verify(CryptoKey *key, const uint8 *data, uint32 size, CryptoHash *hash,
                             const uint8 *signature, uint32 signatureSize) {
  if (!IsPublicKey(key) || key->cipher->verify == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  if (signature == nullptr) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  uint8 digest[CRYPTO_SIGNED_DIGEST_MAX];
  uint32 digestSize;
  CryptoError err = CryptoSignedDigest(hash, data, size, digest, &digestSize);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = key->cipher->verify(key, digest, digestSize, signature, signatureSize);
  }
  return err;
}

// The common type of a source's two byte functions, which lets CryptoRandomFill pick one through a
// pointer to member.
typedef CryptoError (*CryptoRandomGetter)(CryptoRandomSource *source, uint8 *buffer,
                                          uint32 size);

// Fills buffer through one of the installed source's functions; a failed
// source leaves no partial bytes behind.
static CryptoError CryptoRandomFill(CryptoRandomGetter CryptoRandomSource::*getter,
                                    uint8 *buffer, uint32 size) {
  // Loaded once, so the function and the source passed to it belong together even if another
  // thread swaps the source meanwhile.
  CryptoRandomSource *source = installedRandomSource.load();
  CryptoError err = (source->*getter)(source, buffer, size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Crypto_Wipe(buffer, size);
  }
  return err;
}

CryptoError CryptoRandom_GetBytes(uint8 *buffer, uint32 size) {
  return CryptoRandomFill(&CryptoRandomSource::getBytes, buffer, size);
}

// Draws through the source's second function; with the default source both lead to the same
// generator.
CryptoError CryptoRandom_GetBytes2(uint8 *buffer, uint32 size) {
  return CryptoRandomFill(&CryptoRandomSource::getBytes2, buffer, size);
}

// Null brings back the default. The return value is the source now installed, not the one
// replaced, and the replaced one is not destroyed.
CryptoRandomSource *CryptoRandom_SetSource(CryptoRandomSource *source) {
  installedRandomSource.store(source != nullptr ? source : &defaultRandomSource);
  return installedRandomSource.load();
}

// Reports the default source as null, so the result can be saved and later passed to
// CryptoRandom_SetSource to restore the earlier state.
CryptoRandomSource *CryptoRandom_GetSource(void) {
  CryptoRandomSource *source = installedRandomSource.load();
  return source == &defaultRandomSource ? nullptr : source;
}

// Only for sources with a destroy function, which the default lacks. It does not uninstall the
// source, so another one has to be set first.
void CryptoRandom_DestroySource(CryptoRandomSource *source) {
  if (source == nullptr || source->destroy == nullptr) {
    NOT_REACHED();
  }
  source->destroy(source);
}

CryptoError Default_GetRandomBytes(CryptoRandomSource *, uint8 *buffer, uint32 size) {
  if (!Random_Crypto(size, buffer)) {
    Log("Default_GetRandomBytes: could not obtain random bytes\n");
    return CRYPTO_ERROR_RANDOM_DEVICE;
  }
  return CRYPTO_ERROR_SUCCESS;
}

// OPENSSL_cleanse is used because a plain memset just before a free may be optimised away. Null
// and zero length are accepted, which the cleanup paths rely on.
void Crypto_Wipe(void *buffer, size_t size) {
  if (buffer != nullptr && size > 0) {
    OPENSSL_cleanse(buffer, size);
  }
}
