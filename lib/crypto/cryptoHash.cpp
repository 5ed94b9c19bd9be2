// Digests and keyed hashes, and SHA-1 in three steps. The SHA-1 and HMAC
// arithmetic is libcrypto's; the sizes and the truncated 128-bit forms are ours.
#define OPENSSL_SUPPRESS_DEPRECATED 1 // SHA_CTX carries the SHA1Context steps
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>

#include "lib/crypto/cryptoInt.h"
#include "lib/user/log.h"

// The record supplies the output size, while md does SHA-1 whichever record is given. Shorter
// forms are the leading bytes of the same 20-byte digest.
struct CryptoHashCtx {
  CryptoHash *hash;
  EVP_MD_CTX *md;
};

struct CryptoKeyedHashCtx {
  CryptoKeyedHash *keyedHash;
  EVP_MAC_CTX *mac;
};

namespace {

// An HMAC context with its digest chosen once; every keyed hash starts as a
// copy of it, which skips the parameter parsing and digest lookup per start.
EVP_MAC_CTX *HmacTemplate() {
  // A static local is initialized once, even with several threads. A failure is kept as well:
  // templ then stays NULL and later calls do not try again.
  static EVP_MAC_CTX *templ = [] {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac); // the context keeps its own reference
    char digestName[] = "SHA1";
    // Length 0 makes libcrypto measure the string itself. The name sits in a writable array
    // because the constructor takes a non-const pointer.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  return templ;
}

// A mismatch is an error with or without a buffer, but is logged only when there is one to fill.
CryptoError CheckOutputSize(const char *what, uint32 expected, const uint8 *out, uint32 outSize) {
  if (outSize == expected) {
    return CRYPTO_ERROR_SUCCESS;
  }
  if (out != nullptr) {
    Log("%s outputs %u bytes but buffer is %u bytes\n", what, expected, outSize);
  }
  return CRYPTO_ERROR_BAD_BUFFER_SIZE;
}

// Runs whole 64-byte blocks through libcrypto's SHA-1 from the context's chaining
// words, all of them in one call (its block loop takes many at once).
void Sha1Blocks(SHA1Context *ctx, const uint8 *blocks, size_t count) {
  SHA_CTX c;
  // Zero counters and an empty partial buffer make SHA1_Update compress the blocks directly. Its
  // length count does not matter, since the caller's context keeps the real one and does its own
  // padding.
  memset(&c, 0, sizeof c);
  c.h0 = ctx->state[0];
  c.h1 = ctx->state[1];
  c.h2 = ctx->state[2];
  c.h3 = ctx->state[3];
  c.h4 = ctx->state[4];
  SHA1_Update(&c, blocks, count * 64);
  ctx->state[0] = c.h0;
  ctx->state[1] = c.h1;
  ctx->state[2] = c.h2;
  ctx->state[3] = c.h3;
  ctx->state[4] = c.h4;
  Crypto_Wipe(&c, sizeof c);
}

} // namespace

CryptoHashCtx *CryptoHashCtx_Create(CryptoHash *hash) {
  CryptoHashCtx *ctx = (CryptoHashCtx *)calloc(1, sizeof *ctx);
  if (ctx == nullptr) {
    return nullptr;
  }
  ctx->hash = hash;
  ctx->md = EVP_MD_CTX_new();
  if (ctx->md == nullptr || EVP_DigestInit_ex(ctx->md, EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx->md);
    free(ctx);
    return nullptr;
  }
  return ctx;
}

void CryptoHashCtx_Update(CryptoHashCtx *ctx, const uint8 *data, uint32 size) {
  if (ctx != nullptr && size > 0) {
    EVP_DigestUpdate(ctx->md, data, size);
  }
}

// Ends and frees the context on success and failure alike, so ctx must not be used afterwards. A
// NULL out discards the digest.
CryptoError CryptoHashCtx_Final(CryptoHashCtx *ctx, uint8 *out, uint32 outSize) {
  CryptoError err = CheckOutputSize("hash", ctx->hash->outputSize, out, outSize);
  uint8 digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  // The digest goes to a full-size local buffer first, so a 16-byte output simply gets the first
  // 16 of the 20 bytes.
  if (EVP_DigestFinal_ex(ctx->md, digest, &digestSize) != 1) {
    err = CRYPTO_ERROR_OPERATION_FAILED;
  } else if (err == CRYPTO_ERROR_SUCCESS && out != nullptr) {
    memcpy(out, digest, outSize);
  }
  Crypto_Wipe(digest, sizeof digest);
  EVP_MD_CTX_free(ctx->md);
  free(ctx);
  return err;
}

CryptoError CryptoHash_Compute(CryptoHash *hash, const uint8 *data, uint32 size, uint8 *out,
                               uint32 outSize) {
  CryptoHashCtx *ctx = CryptoHashCtx_Create(hash);
  if (ctx == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoHashCtx_Update(ctx, data, size);
  return CryptoHashCtx_Final(ctx, out, outSize);
}

// Copies the shared template and sets the key on the copy, leaving the template without a key.
CryptoKeyedHashCtx *CryptoKeyedHashCtx_Create(CryptoKeyedHash *keyedHash, const uint8 *key,
                                              uint32 keySize) {
  EVP_MAC_CTX *templ = HmacTemplate();
  if (templ == nullptr) {
    return nullptr;
  }
  CryptoKeyedHashCtx *ctx = (CryptoKeyedHashCtx *)calloc(1, sizeof *ctx);
  if (ctx == nullptr) {
    return nullptr;
  }
  ctx->keyedHash = keyedHash;
  ctx->mac = EVP_MAC_CTX_dup(templ);
  // libcrypto reads a NULL key as "keep the earlier key", so an empty key needs a real pointer. A
  // NULL key must come with keySize 0, as there is just one byte behind this pointer.
  static const uint8 emptyKey[1] = {0};
  if (ctx->mac == nullptr ||
      EVP_MAC_init(ctx->mac, key != nullptr ? key : emptyKey, keySize, nullptr) != 1) {
    EVP_MAC_CTX_free(ctx->mac);
    free(ctx);
    return nullptr;
  }
  return ctx;
}

void CryptoKeyedHashCtx_Update(CryptoKeyedHashCtx *ctx, const uint8 *data, uint32 size) {
  if (ctx != nullptr && size > 0) {
    EVP_MAC_update(ctx->mac, data, size);
  }
}

// Common part of both finals. It leaves the context allocated, so the caller decides whether to
// free or restart it.
static CryptoError CryptoKeyedHashFinish(CryptoKeyedHashCtx *ctx, uint8 *out, uint32 outSize) {
  CryptoError err = CheckOutputSize("keyedHash", ctx->keyedHash->outputSize, out, outSize);
  uint8 mac[EVP_MAX_MD_SIZE];
  size_t macSize = 0;
  if (EVP_MAC_final(ctx->mac, mac, &macSize, sizeof mac) != 1) {
    err = CRYPTO_ERROR_OPERATION_FAILED;
  } else if (err == CRYPTO_ERROR_SUCCESS && out != nullptr) {
    memcpy(out, mac, outSize);
  }
  Crypto_Wipe(mac, sizeof mac);
  return err;
}

CryptoError CryptoKeyedHashCtx_Final(CryptoKeyedHashCtx *ctx, uint8 *out, uint32 outSize) {
  CryptoError err = CryptoKeyedHashFinish(ctx, out, outSize);
  CryptoKeyedHashCtx_Free(ctx);
  return err;
}

// Delivers the MAC and prepares the context for another message under the same key; the caller
// still owns it.
CryptoError CryptoKeyedHashCtx_FinalRestart(CryptoKeyedHashCtx *ctx, uint8 *out, uint32 outSize) {
  CryptoError err = CryptoKeyedHashFinish(ctx, out, outSize);
  // No key: the one set at the start is used again (its padded blocks are kept).
  if (EVP_MAC_init(ctx->mac, nullptr, 0, nullptr) != 1 && err == CRYPTO_ERROR_SUCCESS) {
    err = CRYPTO_ERROR_OPERATION_FAILED;
  }
  return err;
}

void CryptoKeyedHashCtx_Free(CryptoKeyedHashCtx *ctx) {
  if (ctx != nullptr) {
    EVP_MAC_CTX_free(ctx->mac);
    free(ctx);
  }
}

// One-shot form. Any failure to set up the context is reported as NOMEM.
CryptoError CryptoKeyedHash_Compute(CryptoKeyedHash *keyedHash, const uint8 *key, uint32 keySize,
                                    const uint8 *data, uint32 size, uint8 *out, uint32 outSize) {
  CryptoKeyedHashCtx *ctx = CryptoKeyedHashCtx_Create(keyedHash, key, keySize);
  if (ctx == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoKeyedHashCtx_Update(ctx, data, size);
  return CryptoKeyedHashCtx_Final(ctx, out, outSize);
}

void SHA1_Init(SHA1Context *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
  // Together a 64-bit count of message bits, with the low word in count[0].
  ctx->count[0] = ctx->count[1] = 0;
  memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// Fills a started block first, hashes whole blocks directly from data, and buffers the rest. With
// 10 bytes waiting, 200 new ones split into 54 to complete the block, 128 as two blocks, and 18
// kept.
void SHA1_Update(SHA1Context *ctx, const void *data, size_t size) {
  const uint8 *p = (const uint8 *)data;
  // Bits to bytes, modulo 64: the fill of the buffer is derived from the count and not stored
  // separately.
  uint32 used = (ctx->count[0] >> 3) & 63;
  uint64 bits = ((uint64)ctx->count[1] << 32 | ctx->count[0]) + ((uint64)size << 3);
  ctx->count[0] = (uint32)bits;
  ctx->count[1] = (uint32)(bits >> 32);
  if (used > 0) {
    size_t n = 64 - used < size ? 64 - used : size;
    memcpy(ctx->buffer + used, p, n);
    p += n;
    size -= n;
    used += (uint32)n;
    // The block is still incomplete; the count already includes the new bytes, so the next call
    // continues after them.
    if (used < 64) {
      return;
    }
    Sha1Blocks(ctx, ctx->buffer, 1);
  }
  if (size >= 64) {
    Sha1Blocks(ctx, p, size / 64);
    p += size / 64 * 64;
    size %= 64;
  }
  memcpy(ctx->buffer, p, size);
}

// Appends the padding and the message length, writes the digest with the high byte of each word
// first, and wipes the context, which needs SHA1_Init before reuse.
void SHA1_Final(uint8 digest[20], SHA1Context *ctx) {
  uint8 length[8];
  // The length is taken before the padding goes in, because SHA1_Update adds the pad bytes to
  // count.
  for (int i = 0; i < 4; i++) {
    length[i] = (uint8)(ctx->count[1] >> (24 - 8 * i));
    length[4 + i] = (uint8)(ctx->count[0] >> (24 - 8 * i));
  }
  static const uint8 pad[64] = {0x80};
  uint32 used = (ctx->count[0] >> 3) & 63;
  // Pads to 56 bytes modulo 64, leaving 8 for the length. With 3 bytes used, 53 pad bytes reach
  // 56; with 60 used there is no room left, so 60 pad bytes run on to 120 and the length ends a
  // second block.
  SHA1_Update(ctx, pad, used < 56 ? 56 - used : 120 - used);
  SHA1_Update(ctx, length, 8);
  for (int i = 0; i < 20; i++) {
    digest[i] = (uint8)(ctx->state[i / 4] >> (24 - 8 * (i % 4)));
  }
  Crypto_Wipe(ctx, sizeof *ctx);
}
