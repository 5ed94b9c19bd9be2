// Password-to-key derivation: PBKDF2 with HMAC-SHA-1 (libcrypto's arithmetic),
// the salt made when the caller has none, and the round limit that keeps a hostile
// stored text from holding its reader for hours.
#include <openssl/evp.h>

#include <cstdlib>

#include "lib/crypto/cryptoInt.h"
#include "lib/user/log.h"

CryptoError CryptoPbkdf2HmacSha1(int32 rounds, const uint8 *password, uint32 passwordSize,
                                 const uint8 *salt, uint32 saltSize, uint8 *out, uint32 outSize) {
  if (rounds < 1) {
    Log("PBKDF2: at least one round required (%d requested)\n", rounds);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // libcrypto takes these sizes as int, so a larger value would turn negative in the casts below.
  if (passwordSize > INT32_MAX || saltSize > INT32_MAX || outSize > INT32_MAX) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  // Stands in for a null password or salt. It holds a single byte, so a null pointer must come
  // with size 0.
  static const uint8 empty[1] = {0};
  if (PKCS5_PBKDF2_HMAC_SHA1((const char *)(password != nullptr ? password : empty),
                             (int)passwordSize, salt != nullptr ? salt : empty, (int)saltSize,
                             rounds, (int)outSize, out) != 1) {
    Crypto_Wipe(out, outSize);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  return CRYPTO_ERROR_SUCCESS;
}

// Derives as many bytes as the cipher's key size, 16 for AES-128. A null *salt asks for a new
// random one of 8 bytes; on success the caller frees both *salt and *keyData.
CryptoError CryptoPass2Key_Compute(CryptoPass2Key *pass2Key, CryptoCipher *cipher, int32 rounds,
                                   const uint8 *password, uint32 passwordSize, uint8 **salt,
                                   uint32 *saltSize, uint8 **keyData, uint32 *keyDataSize) {
  *keyData = nullptr;
  *keyDataSize = 0;
  // Remembers that the salt was made here, so the error path frees that one and leaves a caller's
  // own salt alone.
  uint8 *madeSalt = nullptr;
  if (*salt == nullptr) {
    madeSalt = (uint8 *)malloc(8);
    if (madeSalt == nullptr) {
      return CRYPTO_ERROR_NOMEM;
    }
    CryptoError err = CryptoRandom_GetBytes(madeSalt, 8);
    if (err != CRYPTO_ERROR_SUCCESS) {
      free(madeSalt);
      return err;
    }
    *salt = madeSalt;
    *saltSize = 8;
  }
  CryptoError err = CRYPTO_ERROR_SUCCESS;
  uint32 size = CryptoCipher_GetKeySize(cipher);
  uint8 *out = nullptr;
  if (rounds < 1) {
    Log("CryptoPass2Key_Compute: at least one round required (%d requested)\n", rounds);
    err = CRYPTO_ERROR_OPERATION_FAILED;
  } else if (rounds > CRYPTO_PASS2KEY_MAX_ROUNDS) {
    Log("CryptoPass2Key_Compute: too many rounds (%d requested)\n", rounds);
    err = CRYPTO_ERROR_OPERATION_FAILED;
  } else if ((out = (uint8 *)malloc(size == 0 ? 1 : size)) == nullptr) {
    err = CRYPTO_ERROR_NOMEM;
  } else {
    // The round limits are checked here and not in derive, which has no upper limit of its own
    // when it is CryptoPbkdf2HmacSha1.
    err = pass2Key->derive(rounds, password, passwordSize, *salt, *saltSize, out, size);
  }
  // Puts the outputs back as they were: a salt made here is withdrawn, so a caller that passed
  // null sees null again and has nothing to free.
  if (err != CRYPTO_ERROR_SUCCESS) {
    if (out != nullptr) {
      Crypto_Wipe(out, size);
      free(out);
    }
    if (madeSalt != nullptr) {
      Crypto_Wipe(madeSalt, 8);
      free(madeSalt);
      *salt = nullptr;
      *saltSize = 0;
    }
    return err;
  }
  *keyData = out;
  *keyDataSize = size;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoPass2Key_MakeKey(CryptoPass2Key *pass2Key, CryptoCipher *cipher, int32 rounds,
                                   const uint8 *password, uint32 passwordSize, uint8 **salt,
                                   uint32 *saltSize, CryptoKey **key) {
  *key = nullptr;
  uint8 *keyData;
  uint32 keyDataSize;
  CryptoError err = CryptoPass2Key_Compute(pass2Key, cipher, rounds, password, passwordSize, salt,
                                           saltSize, &keyData, &keyDataSize);
  // Compute leaves keyData null when it fails, so there is nothing to wipe or free.
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  err = CryptoKey_Create(cipher, keyData, keyDataSize, key);
  // The key holds its own copy by now, or was never made; the derived bytes are wiped either way.
  Crypto_Wipe(keyData, keyDataSize);
  free(keyData);
  return err;
}
