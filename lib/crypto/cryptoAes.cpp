// The AES back end of the three cipher records. The AES block work is libcrypto's;
// each key prepares its encryption and decryption contexts once and every
// operation runs on a private copy of them, so one key serves several threads.
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "lib/crypto/cryptoInt.h"
#include "lib/user/log.h"

namespace {

// Contexts whose key schedules are built once per key; operations copy them.
struct AesState {
  // Counter mode uses this context for both directions, because the keystream is made by
  // encrypting counter blocks whether the data is being encrypted or decrypted.
  EVP_CIPHER_CTX *ecbEncrypt;
  EVP_CIPHER_CTX *ecbDecrypt;
  EVP_CIPHER_CTX *cbcEncrypt;
  EVP_CIPHER_CTX *cbcDecrypt;
};

// A working copy of a prepared context, freed on every path.
class CipherCopy {
 public:
  // A failed allocation or copy leaves ctx_ null, so callers test get() before calling Update.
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
    const uint32 piece = 1u << 30; // a multiple of every block size
    while (size > 0) {
      int n = (int)(size < piece ? size : piece);
      int outLen = 0;
      // Padding is off in the prepared contexts, so whole blocks come out at once and outLen
      // equals n. A size that is not a multiple of 16 fails here: 20 bytes in give only 16 out.
      // Output already written stays in the buffer.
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

// keySize is in bytes. Any other size yields null, which makes AesPrepareOne fail in turn.
const EVP_CIPHER *AesEvp(uint32 keySize, Bool cbc) {
  switch (keySize) {
  case 16:
    return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
  case 24:
    return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
  case 32:
    return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  }
  return nullptr;
}

EVP_CIPHER_CTX *AesPrepareOne(const EVP_CIPHER *evp, const uint8 *keyData, int encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    return nullptr;
  }
  // This IV is only a starting value: AesCBC loads the caller's IV into its copy before any data
  // passes through, and ECB uses none.
  static const uint8 zeroIv[16] = {0};
  // With padding left on, decryption would hold back the final block and the length check in
  // CipherCopy::Update would fail.
  if (EVP_CipherInit_ex(ctx, evp, nullptr, keyData, zeroIv, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

CryptoError AesBlock(const EVP_CIPHER_CTX *prepared, const uint8 *in, uint8 *out, uint32 size) {
  CipherCopy ctx(prepared);
  if (ctx.get() == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  return ctx.Update(in, out, size) ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

// size must be a nonzero multiple of 16, since the last block is addressed at size - 16. iv is
// replaced only on success; after a failure it still holds the value passed in.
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
  // Null cipher and key keep the copied key schedule, and -1 keeps the direction, so this call
  // changes only the IV.
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, -1) != 1 ||
      !ctx.Update(in, out, size)) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // The next IV is the last ciphertext block, found in the output when encrypting and in the input
  // when decrypting. For 48 bytes that is bytes 32 to 47.
  memcpy(iv, encrypt ? out + size - 16 : lastIn, 16);
  return CRYPTO_ERROR_SUCCESS;
}

} // namespace

// Also cleans up a half-built state, as freeing a null context does nothing. Clearing
// key->prepared makes a second call harmless.
void CryptoAesFreeKey(CryptoKey *key) {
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

CryptoError CryptoAesPrepareKey(CryptoKey *key) {
  CryptoCipher *cipher = key->cipher;
  if (key->keyDataSize != cipher->keySize) {
    Log("can't use %u-bit key with %u-bit cipher\n", key->keyDataSize * 8, cipher->keySize * 8);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // Zeroed memory keeps contexts not yet made null, which the cleanup relies on.
  AesState *state = (AesState *)calloc(1, sizeof *state);
  if (state == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  // Attached to the key before the contexts exist, so that CryptoAesFreeKey can release whatever
  // was built if one of them fails.
  key->prepared = state;
  const EVP_CIPHER *ecb = AesEvp(cipher->keySize, FALSE);
  const EVP_CIPHER *cbc = AesEvp(cipher->keySize, TRUE);
  state->ecbEncrypt = AesPrepareOne(ecb, key->keyData, 1);
  state->ecbDecrypt = AesPrepareOne(ecb, key->keyData, 0);
  state->cbcEncrypt = AesPrepareOne(cbc, key->keyData, 1);
  state->cbcDecrypt = AesPrepareOne(cbc, key->keyData, 0);
  if (state->ecbEncrypt == nullptr || state->ecbDecrypt == nullptr ||
      state->cbcEncrypt == nullptr || state->cbcDecrypt == nullptr) {
    CryptoAesFreeKey(key);
    return CRYPTO_ERROR_NOMEM;
  }
  return CRYPTO_ERROR_SUCCESS;
}

// On success the caller owns the malloc'd key bytes; on failure the outputs are left untouched.
CryptoError CryptoAesGenerateKey(CryptoCipher *cipher, uint8 **keyData, uint32 *keyDataSize) {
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

CryptoError CryptoAesEncryptBlock(CryptoKey *key, const uint8 *in, uint8 *out) {
  return AesBlock(((AesState *)key->prepared)->ecbEncrypt, in, out, 16);
}

CryptoError CryptoAesDecryptBlock(CryptoKey *key, const uint8 *in, uint8 *out) {
  return AesBlock(((AesState *)key->prepared)->ecbDecrypt, in, out, 16);
}

CryptoError CryptoAesCBCEncrypt(CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out,
                                uint32 size) {
  return AesCBC(((AesState *)key->prepared)->cbcEncrypt, iv, in, out, size, TRUE);
}

CryptoError CryptoAesCBCDecrypt(CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out,
                                uint32 size) {
  return AesCBC(((AesState *)key->prepared)->cbcDecrypt, iv, in, out, size, FALSE);
}

// Counter mode over ECB encryption of many counter blocks at once.
CryptoError CryptoAesCTRCrypt(CryptoKey *key, uint64 offset, const uint8 *in, uint8 *out,
                              uint32 size) {
  const uint32 blocksPerRound = 256;
  CipherCopy ctx(((AesState *)key->prepared)->ecbEncrypt);
  uint8 *stream = (uint8 *)malloc(16 * blocksPerRound);
  if (ctx.get() == nullptr || stream == nullptr) {
    free(stream);
    return CRYPTO_ERROR_NOMEM;
  }
  // Offset 40 with size 5000 gives index 2 and skip 8. The first round makes 256 blocks and uses
  // 4096 - 8 = 4088 bytes; the second starts at index 258 and needs 57 blocks for the remaining
  // 912.
  uint64 index = offset / 16;
  uint32 skip = (uint32)(offset % 16);
  CryptoError err = CRYPTO_ERROR_SUCCESS;
  while (size > 0) {
    // Summed in 64 bits because skip plus a size near the 32-bit limit would wrap.
    uint64 want = (uint64)skip + size;
    uint32 blocks = want / 16 + (want % 16 != 0) > blocksPerRound
                        ? blocksPerRound
                        : (uint32)(want / 16 + (want % 16 != 0));
    for (uint32 i = 0; i < blocks; i++) {
      CryptoCounterBlock(stream + 16 * i, 16, index + i);
    }
    if (!ctx.Update(stream, stream, 16 * blocks)) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
      break;
    }
    uint32 n = 16 * blocks - skip;
    if (n > size) {
      n = size;
    }
    // Each input byte is read before its output byte is written, so in and out may be the same
    // buffer.
    for (uint32 i = 0; i < n; i++) {
      out[i] = in[i] ^ stream[skip + i];
    }
    in += n;
    out += n;
    size -= n;
    index += blocks;
    // Only the first round can begin inside a block.
    skip = 0;
  }
  // The keystream would turn the ciphertext back into plaintext, so it is wiped after a failed
  // round too.
  Crypto_Wipe(stream, 16 * blocksPerRound);
  free(stream);
  return err;
}

// Hands the caller its own copies to free, or on failure none at all. A null ecb means that only
// the CBC context is wanted; the ECB copy is an encrypting one whatever encrypt says.
Bool CryptoAesCopyContexts(CryptoKey *key, Bool encrypt, EVP_CIPHER_CTX **cbc,
                           EVP_CIPHER_CTX **ecb) {
  *cbc = nullptr;
  if (ecb != nullptr) {
    *ecb = nullptr;
  }
  // The function pointer identifies an AES key, and only then may key->prepared be cast to
  // AesState.
  if (key->cipher->cbcEncrypt != CryptoAesCBCEncrypt || key->prepared == nullptr) {
    return FALSE;
  }
  AesState *state = (AesState *)key->prepared;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX *e = ecb != nullptr ? EVP_CIPHER_CTX_new() : nullptr;
  if (c == nullptr ||
      EVP_CIPHER_CTX_copy(c, encrypt ? state->cbcEncrypt : state->cbcDecrypt) != 1 ||
      (ecb != nullptr && (e == nullptr || EVP_CIPHER_CTX_copy(e, state->ecbEncrypt) != 1))) {
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_CTX_free(e);
    return FALSE;
  }
  *cbc = c;
  if (ecb != nullptr) {
    *ecb = e;
  }
  return TRUE;
}
