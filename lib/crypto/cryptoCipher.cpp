// What keys do with their ciphers: single blocks, CBC and counter mode (through
// the cipher's own routines where it has them, else generic loops over its block
// operations), padded CBC, the encrypt-with-MAC form that the stored data uses,
// and signatures. A failing operation wipes the output it had begun to fill.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/crypto/cryptoInt.h"
#include "lib/user/log.h"

// Writes the index lowest byte first and leaves the rest zero: index 258 (0x0102) gives the bytes
// 02 01 00 and so on. blockSize must be at least 8, because the loop writes eight bytes whatever
// the size.
void CryptoCounterBlock(uint8 *block, uint32 blockSize, uint64 index) {
  memset(block, 0, blockSize);
  for (int i = 0; i < 8; i++) {
    block[i] = (uint8)(index >> (8 * i));
  }
}

// Shared body of the two single-block calls. Size 0 succeeds without touching out; any other size
// must be exactly one block.
static CryptoError CryptoKeyBlock(CryptoKey *key, const uint8 *in, uint8 *out, uint32 size,
                                  Bool encrypt) {
  if (CryptoKeyIsPublic(key)) {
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

// CBC in either direction. iv is both input and output: after a successful generic run it holds
// the last ciphertext block, so a long text can be passed in several calls. A cipher's own
// cbcEncrypt must leave iv the same way, because EncryptWithPadding makes two calls that have to
// form one chain.
static CryptoError CryptoKeyCBC(CryptoKey *key, uint8 *iv, uint32 ivSize, const uint8 *in,
                                uint8 *out, uint32 size, Bool encrypt) {
  const char *who = encrypt ? "CryptoKey_CBCEncrypt" : "CryptoKey_CBCDecrypt";
  if (CryptoKeyIsPublic(key)) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  uint32 b = key->cipher->blockSize;
  // Tested before the return for empty text, so a wrong IV size is refused even when there is
  // nothing to process. EncryptWithPadding relies on this for texts shorter than a block.
  if (ivSize != b) {
    Log("%s: wrong IV size (expected %u bytes, got %u)\n", who, b, ivSize);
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
    // chain points at the ciphertext block just written to out, so no separate copy is kept. The
    // XOR result is encrypted in place, which means encryptBlock has to accept the same buffer for
    // in and out.
    const uint8 *chain = iv;
    for (uint32 off = 0; off < size && err == CRYPTO_ERROR_SUCCESS; off += b) {
      for (uint32 i = 0; i < b; i++) {
        out[off + i] = in[off + i] ^ chain[i];
      }
      err = key->cipher->encryptBlock(key, out + off, out + off);
      chain = out + off;
    }
    // After a failure iv keeps its old value. For 48 bytes in 16-byte blocks the next IV is taken
    // from offset 32.
    if (err == CRYPTO_ERROR_SUCCESS) {
      memmove(iv, out + size - b, b);
    }
  } else {
    // Room for two ciphertext blocks, the previous one and a copy of the current one; blocks of
    // more than 32 bytes take it from the heap.
    uint8 stackBlocks[2 * 32];
    uint8 *blocks = b <= 32 ? stackBlocks : (uint8 *)malloc(2 * (size_t)b);
    if (blocks == nullptr) {
      return CRYPTO_ERROR_NOMEM;
    }
    uint8 *prev = blocks, *saved = blocks + b;
    memcpy(prev, iv, b);
    err = CRYPTO_ERROR_SUCCESS;
    for (uint32 off = 0; off < size && err == CRYPTO_ERROR_SUCCESS; off += b) {
      // The copy must come before decryptBlock: when in and out are the same buffer, the plaintext
      // replaces the ciphertext that the next block still needs for its XOR.
      memcpy(saved, in + off, b);
      err = key->cipher->decryptBlock(key, in + off, out + off);
      for (uint32 i = 0; i < b; i++) {
        out[off + i] ^= prev[i];
      }
      // Swapping the pointers saves a copy: the block just saved becomes prev, and the old prev is
      // overwritten on the next pass. After the last pass prev is the final ciphertext block,
      // which becomes the new IV below.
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
  // Covers the cipher's own routine and both loops, so blocks finished before the failing one do
  // not stay in out.
  if (err != CRYPTO_ERROR_SUCCESS) {
    Crypto_Wipe(out, size);
  }
  return err;
}

// State for running one key through CBC many times in one direction. It holds a reference to the
// key, so the key stays alive as long as the context, and it owns both EVP contexts.
struct CryptoCBCCtx {
  CryptoKey *key;
  Bool encrypt;
  EVP_CIPHER_CTX *evp; // a working copy of the key's context; NULL: the key's own operations
  EVP_CIPHER_CTX *ecb; // the same for single blocks (encrypting contexts only)
};

CryptoCBCCtx *CryptoCBCCtx_Create(CryptoKey *key, Bool encrypt) {
  if (key == nullptr || CryptoKeyIsPublic(key)) {
    return nullptr;
  }
  // calloc leaves evp and ecb NULL, which Run and EncryptBlock take to mean the key's own
  // operations. That is why the result of the context copy below needs no check.
  CryptoCBCCtx *ctx = (CryptoCBCCtx *)calloc(1, sizeof *ctx);
  if (ctx == nullptr) {
    return nullptr;
  }
  ctx->key = CryptoKey_Ref(key);
  ctx->encrypt = encrypt;
  // Keys of other ciphers (and a failed copy) run through the key's own operations.
  CryptoAesCopyContexts(key, encrypt, &ctx->evp, encrypt ? &ctx->ecb : nullptr);
  return ctx;
}

// Runs whole 16-byte blocks through the working copy and advances iv on success, so the next call
// continues the chain.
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
  // With no cipher, no key and -1 for the direction, this loads the IV and keeps the rest of the
  // context's setup. The INT32_MAX test must precede the cast to int, which a larger size would
  // not fit. An outLen below size means that libcrypto held a block back, and counts as a failure.
  if (EVP_CipherInit_ex(ctx->evp, nullptr, nullptr, nullptr, iv, -1) != 1 ||
      size > (uint32)INT32_MAX || EVP_CipherUpdate(ctx->evp, out, &outLen, in, (int)size) != 1 ||
      outLen != (int)size) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // The next IV is the last ciphertext block, which is output when encrypting but input when
  // decrypting.
  memcpy(iv, ctx->encrypt ? out + size - 16 : lastIn, 16);
  return CRYPTO_ERROR_SUCCESS;
}

// Uses a context separate from the CBC one, so a block encrypted between two runs does not disturb
// evp. Decrypting contexts have no ecb and go through the key.
CryptoError CryptoCBCCtx_EncryptBlock(CryptoCBCCtx *ctx, const uint8 *in, uint8 *out, uint32 size) {
  int outLen = 0;
  if (ctx->ecb == nullptr || size != 16) {
    return CryptoKey_EncryptBlock(ctx->key, in, out, size);
  }
  return EVP_CipherUpdate(ctx->ecb, out, &outLen, in, 16) == 1 && outLen == 16
             ? CRYPTO_ERROR_SUCCESS
             : CRYPTO_ERROR_OPERATION_FAILED;
}

// Accepts NULL, and so does EVP_CIPHER_CTX_free for a context that was not copied. Drops the key
// reference taken in Create.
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

// Encrypts and decrypts alike, since both are the same XOR with the key stream. offset is a byte
// position in that stream and need not lie on a block boundary, so a piece of a longer text can be
// processed alone.
CryptoError CryptoKey_CTRCrypt(CryptoKey *key, uint64 offset, const uint8 *in, uint8 *out,
                               uint32 size) {
  if (CryptoKeyIsPublic(key)) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  if (size == 0) {
    return CRYPTO_ERROR_SUCCESS;
  }
  if (key->cipher->ctrCrypt != nullptr) {
    return key->cipher->ctrCrypt(key, offset, in, out, size);
  }
  uint32 b = key->cipher->blockSize;
  // The limit of 32 comes from the fixed counter and stream buffers below.
  if (b > 32 || key->cipher->encryptBlock == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  uint8 counter[32], stream[32];
  // With 16-byte blocks, offset 20 gives index 1 and skip 4. A text of 20 bytes then takes 12
  // bytes from key stream block 1 and 8 from block 2.
  uint64 index = offset / b;
  uint32 skip = (uint32)(offset % b);
  CryptoError err = CRYPTO_ERROR_SUCCESS;
  while (size > 0 && err == CRYPTO_ERROR_SUCCESS) {
    CryptoCounterBlock(counter, b, index++);
    err = key->cipher->encryptBlock(key, counter, stream);
    uint32 n = b - skip < size ? b - skip : size;
    for (uint32 i = 0; i < n; i++) {
      out[i] = in[i] ^ stream[skip + i];
    }
    in += n;
    out += n;
    size -= n;
    // Later blocks are used from their first byte; just the first one can start in the middle.
    skip = 0;
  }
  // The key stream is wiped because, XORed with the ciphertext, it would give the plaintext back.
  Crypto_Wipe(stream, sizeof stream);
  return err;
}

// Rounds up to a multiple of the block size that is greater than size, as there is at least one
// pad byte: with b 16, 20 gives 32 and 16 also gives 32. The sum is 32 bits wide and wraps near
// the top (0xFFFFFFF8 gives 0), so callers must treat a result below size as overflow.
uint32 CryptoKey_PaddedSize(const CryptoKey *key, uint32 size) {
  uint32 b = key->cipher->blockSize;
  return (size + b) / b * b;
}

// Encrypts the whole blocks straight from in, then one last block made of the remaining bytes and
// the padding. With b 16, 20 bytes split into 16 and 4, and the last block gets 12 pad bytes of
// value 12. The caller's iv stays unchanged, because both CBC calls work on a copy.
CryptoError EncryptWithPadding(CryptoKey *key, const uint8 *iv, uint32 ivSize, const uint8 *in,
                               uint32 inSize, uint8 *out, uint32 outSize) {
  uint32 b = key->cipher->blockSize;
  // The second test catches a padded size that wrapped around.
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
  // Copying at most b bytes keeps an oversized IV inside the work buffer. An ivSize other than b
  // is then refused by the first CBC call.
  memcpy(ivCopy, iv, ivSize < b ? ivSize : b);
  uint32 whole = inSize / b * b;
  uint32 tail = inSize - whole;
  uint8 pad = (uint8)(outSize - inSize);
  if (tail > 0) {
    memcpy(last, in + whole, tail);
  }
  memset(last + tail, pad, b - tail);
  // This call leaves its last ciphertext block in ivCopy, and the next call chains on from there.
  // When whole is 0, ivCopy still holds the original IV.
  CryptoError err = CryptoKey_CBCEncrypt(key, ivCopy, ivSize, in, out, whole);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoKey_CBCEncrypt(key, ivCopy, ivSize, last, out + whole, b);
  }
  // The work buffer held the end of the plaintext.
  Crypto_Wipe(work, 2 * (size_t)b);
  if (work != stackBuf) {
    free(work);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    Crypto_Wipe(out, outSize);
  }
  return err;
}

// *outSize is the capacity of out on entry and the plaintext length on return; it stays 0 on
// failure. The capacity must cover all of inSize, although the text is shorter, because the
// padding is decrypted into out before it is cut off.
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
  // The last byte tells the number of pad bytes, from 1 to b. With 32 bytes ending in 12, bytes 20
  // to 31 must all be 12 and the text is 20 bytes long. The range test must come first: a count
  // above inSize would make the loop's start wrap below zero.
  uint32 n = out[inSize - 1];
  if (n == 0 || n > b) {
    Log("DecryptWithPadding: bad number of pad bytes (%u)\n", n);
    Crypto_Wipe(out, inSize);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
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

namespace {

// Gives the caller NULL and 0 for the case that the operation fails before it has a result.
void ClearBuffer(uint8 **out, uint32 *outSize) {
  if (out != nullptr) {
    *out = nullptr;
  }
  if (outSize != nullptr) {
    *outSize = 0;
  }
}

// Builds one buffer: IV (b bytes), padded ciphertext, MAC (m bytes). With b 16 and m 20, a text of
// 20 bytes makes 16 + 32 + 20 = 68 bytes. On success the caller owns the buffer.
CryptoError SymmetricEncryptWithMAC(CryptoKey *key, CryptoKeyedHash *keyedHash, const uint8 *in,
                                    uint32 inSize, uint8 **out, uint32 *outSize) {
  uint32 b = key->cipher->blockSize;
  uint32 m = CryptoKeyedHash_GetOutputSize(keyedHash);
  uint32 padded = CryptoKey_PaddedSize(key, inSize);
  // The sum is taken in 64 bits so that it cannot wrap; padded is a 32-bit result and needs its
  // own test.
  uint64 total = (uint64)b + padded + m;
  if (padded < inSize || total > UINT32_MAX) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  uint8 *buf = (uint8 *)malloc((size_t)total);
  if (buf == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  // The random IV goes directly to the front of the output. EncryptWithPadding works on a copy of
  // it, so it stays there for decryption.
  CryptoError err = CryptoRandom_GetBytes(buf, b);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = EncryptWithPadding(key, buf, b, in, inSize, buf + b, padded);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    // The MAC covers the plaintext, not the IV or ciphertext, and is keyed with the same bytes as
    // the cipher. SymmetricDecryptWithMAC must match this exactly.
    err = CryptoKeyedHash_Compute(keyedHash, key->keyData, key->keyDataSize, in, inSize,
                                  buf + b + padded, m);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    CryptoWipeFree(buf, (uint32)total);
    return err;
  }
  *out = buf;
  *outSize = (uint32)total;
  return CRYPTO_ERROR_SUCCESS;
}

// Takes the layout apart from both ends: of 68 bytes with b 16 and m 20, the middle 32 are
// ciphertext. The MAC is over the plaintext, so it can be checked only after decryption, and *out
// is set only once it matches.
CryptoError SymmetricDecryptWithMAC(CryptoKey *key, CryptoKeyedHash *keyedHash, const uint8 *in,
                                    uint32 inSize, uint8 **out, uint32 *outSize) {
  uint32 b = key->cipher->blockSize;
  uint32 m = CryptoKeyedHash_GetOutputSize(keyedHash);
  // An IV, a MAC and at least one ciphertext block, since even an empty text is padded to a full
  // block.
  uint32 minimum = m + 2 * b;
  if (inSize < minimum) {
    Log("SymmetricDecryptWithMAC: inputSize (%u bytes) less than minimum (%u bytes)\n", inSize,
        minimum);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  uint32 middle = inSize - b - m;
  uint8 *plain = (uint8 *)malloc(middle);
  if (plain == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  uint32 plainSize = middle;
  CryptoError err = DecryptWithPadding(key, in, b, in + b, middle, plain, &plainSize);
  if (err == CRYPTO_ERROR_SUCCESS) {
    uint8 mac[64];
    if (m > sizeof mac) {
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
    } else {
      err = CryptoKeyedHash_Compute(keyedHash, key->keyData, key->keyDataSize, plain, plainSize,
                                    mac, m);
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike memcmp.
    if (err == CRYPTO_ERROR_SUCCESS && CRYPTO_memcmp(mac, in + b + middle, m) != 0) {
      Log("SymmetricDecryptWithMAC: MAC verification failed\n");
      err = CRYPTO_ERROR_OPERATION_FAILED;
    }
    Crypto_Wipe(mac, sizeof mac);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    // Wipes the full allocation, middle bytes, as plainSize is 0 after a failed decryption.
    CryptoWipeFree(plain, middle);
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
  // The MAC is fixed by name here and in PublicDecryptWithMAC; the two must agree or stored data
  // no longer verifies.
  err = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoKey_Generate(cipher, &messageKey);
  }
  uint8 *head = nullptr, *tail = nullptr;
  uint32 headSize = 0, tailSize = 0;
  if (err == CRYPTO_ERROR_SUCCESS) {
    // Only the short message key goes through the public-key operation; the data itself is
    // encrypted under that message key.
    err = key->cipher->publicEncrypt(key, messageKey->keyData, messageKey->keyDataSize, &head,
                                     &headSize);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = SymmetricEncryptWithMAC(messageKey, mac, in, inSize, &tail, &tailSize);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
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
  // head and tail were copied into the joined buffer, so they are released on success too.
  CryptoWipeFree(head, headSize);
  CryptoWipeFree(tail, tailSize);
  CryptoKey_Release(messageKey);
  return err;
}

// Recovers the message key from the front of the input, then treats the rest as the symmetric
// form.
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
  // Without this test inSize - consumed below could wrap to a huge length.
  if (err == CRYPTO_ERROR_SUCCESS && consumed > inSize) {
    err = CRYPTO_ERROR_OPERATION_FAILED;
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoKey_Create(cipher, keyBytes, keySize, &messageKey);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = SymmetricDecryptWithMAC(messageKey, mac, in + consumed, inSize - consumed, out, outSize);
  }
  CryptoWipeFree(keyBytes, keySize);
  CryptoKey_Release(messageKey);
  return err;
}

} // namespace

// For a public-key key the keyedHash argument is ignored. The caller owns the buffer returned in
// *out.
CryptoError CryptoKey_EncryptWithMAC(CryptoKey *key, CryptoKeyedHash *keyedHash, const uint8 *in,
                                     uint32 inSize, uint8 **out, uint32 *outSize) {
  ClearBuffer(out, outSize);
  if (CryptoKeyIsPublic(key)) {
    return PublicEncryptWithMAC(key, in, inSize, out, outSize);
  }
  return SymmetricEncryptWithMAC(key, keyedHash, in, inSize, out, outSize);
}

CryptoError CryptoKey_DecryptWithMAC(CryptoKey *key, CryptoKeyedHash *keyedHash, const uint8 *in,
                                     uint32 inSize, uint8 **out, uint32 *outSize) {
  ClearBuffer(out, outSize);
  if (CryptoKeyIsPublic(key)) {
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
  // Must precede the computation, because callers pass a fixed array of that maximum size.
  if (*digestSize > CRYPTO_SIGNED_DIGEST_MAX) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  return CryptoHash_Compute(hash, data, size, digest, *digestSize);
}

// Signs the digest of the data rather than the data itself; needs a public-key key that has its
// private part.
CryptoError CryptoKey_Sign(CryptoKey *key, const uint8 *data, uint32 size, CryptoHash *hash,
                           uint8 **signature, uint32 *signatureSize) {
  ClearBuffer(signature, signatureSize);
  if (!CryptoKeyIsPublic(key) || !key->privatePart || key->cipher->sign == nullptr) {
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

// Needs no private part. The hash must be the one used for signing, as the digest is computed anew
// here.
CryptoError CryptoKey_Verify(CryptoKey *key, const uint8 *data, uint32 size, CryptoHash *hash,
                             const uint8 *signature, uint32 signatureSize) {
  if (!CryptoKeyIsPublic(key) || key->cipher->verify == nullptr) {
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
