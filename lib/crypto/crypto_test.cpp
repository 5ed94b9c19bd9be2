/*
 * Tests the crypto library in three ways: against published answers for AES, SHA-1, HMAC and
 * PBKDF2, against the openssl command for the stored form, and against itself for modes, padding,
 * contexts and error results. Small helpers look up algorithms by name and hold keys, so most
 * tests start from a key made of fixed bytes. The random-source test swaps a process-wide source
 * and must put the default back. The last test arms a watch over freed memory around each
 * operation and expects no freed block to hold a secret, and first proves that the watch can see
 * one.
 */
#include "lib/crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/crypto/cryptoAttrList.h"
#include "lib/crypto/cryptoInt.h"
#include "lib/crypto/cryptoTestInt.h"
#include "lib/misc/base64.h"
#include "lib/testing/command.h"
#include "lib/testing/hexBytes.h"
#include "lib/testing/tempDir.h"

namespace {

typedef std::vector<uint8> Bytes;

using qtest::FromHex;
using qtest::ToHex;

// Takes the characters without a terminating zero, so sizes match the published messages.
Bytes Text(const std::string &s) {
  return Bytes(s.begin(), s.end());
}

// Returns null after a failed lookup, because EXPECT records the failure and carries on. The
// record is static and is not freed.
CryptoCipher *Cipher(const char *name) {
  CryptoCipher *c = nullptr;
  EXPECT_EQ(CryptoCipher_FromString(name, &c), CRYPTO_ERROR_SUCCESS) << name;
  return c;
}

CryptoKeyedHash *KeyedHash(const char *name) {
  CryptoKeyedHash *k = nullptr;
  EXPECT_EQ(CryptoKeyedHash_FromString(name, &k), CRYPTO_ERROR_SUCCESS) << name;
  return k;
}

// Releases the key when the scope ends, also when an ASSERT returns early. A holder that was never
// filled is fine, since Release accepts null; a copied holder would release its key twice, so it
// is passed by reference.
struct KeyHolder {
  CryptoKey *key = nullptr;
  ~KeyHolder() { CryptoKey_Release(key); }
};

// The returned pointer is borrowed from h and dies with it. Create overwrites h.key without
// releasing it, so use one holder for one key.
CryptoKey *MakeKey(KeyHolder &h, const char *cipher, const Bytes &bytes) {
  EXPECT_EQ(CryptoKey_Create(Cipher(cipher), bytes.data(), (uint32)bytes.size(), &h.key),
            CRYPTO_ERROR_SUCCESS);
  return h.key;
}

std::string RunCommand(const std::string &cmd) {
  qtest::CommandResult r = qtest::RunCommand(cmd);
  // The exit status is checked only when the command could be started; the output is returned in
  // either case and the callers compare it.
  if (r.started) {
    EXPECT_EQ(r.status, 0) << cmd;
  }
  return r.output;
}

// One block under each key size, with the example keys and plaintext of FIPS 197.
TEST(CryptoKnownAnswer, AesBlockFips197) {
  struct Case {
    const char *cipher, *key, *cipherText;
  };
  const Case cases[] = {
      {"AES-128", "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cipher);
    KeyHolder h;
    CryptoKey *key = MakeKey(h, c.cipher, FromHex(c.key));
    ASSERT_NE(key, nullptr);
    Bytes buf = plain;
    // Input and output are the same buffer here and below, so the test also covers working in
    // place.
    ASSERT_EQ(CryptoKey_EncryptBlock(key, buf.data(), buf.data(), 16), CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(buf), c.cipherText);
    ASSERT_EQ(CryptoKey_DecryptBlock(key, buf.data(), buf.data(), 16), CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(buf, plain);
    // The buffer has room for 16 bytes; 15 is refused because it is not a whole number of blocks,
    // while 0 counts as whole and succeeds.
    EXPECT_EQ(CryptoKey_EncryptBlock(key, buf.data(), buf.data(), 15),
              CRYPTO_ERROR_BAD_BUFFER_SIZE);
    EXPECT_EQ(CryptoKey_EncryptBlock(key, buf.data(), buf.data(), 0), CRYPTO_ERROR_SUCCESS);
  }
}

TEST(CryptoKnownAnswer, Sha1) {
  struct Case {
    std::string input;
    const char *digest;
  };
  // The 56-byte message is chosen for its padding: 56 bytes, one marker byte and the 8-byte length
  // make 65, one more than a block, so a second block is needed. The million bytes fill exactly
  // 15625 blocks, which leaves the padding a block of its own.
  const Case cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  CryptoHash *sha1, *sha1short;
  ASSERT_EQ(CryptoHash_FromString("SHA-1", &sha1), CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoHash_FromString("SHA-1-128", &sha1short), CRYPTO_ERROR_SUCCESS);
  for (const Case &c : cases) {
    // Cut to 20 characters so that a failure doesn't print the million-byte message.
    SCOPED_TRACE(c.input.substr(0, 20));
    const uint8 *data = (const uint8 *)c.input.data();
    uint8 out[20];
    ASSERT_EQ(CryptoHash_Compute(sha1, data, (uint32)c.input.size(), out, 20),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(out, 20), c.digest);

    uint8 shortOut[16];
    ASSERT_EQ(CryptoHash_Compute(sha1short, data, (uint32)c.input.size(), shortOut, 16),
              CRYPTO_ERROR_SUCCESS);
    // 32 hex digits are 16 bytes: the short hash must equal the start of the full SHA-1 digest.
    EXPECT_EQ(ToHex(shortOut, 16), std::string(c.digest, 32));

    // The three-step form, fed in uneven pieces.
    SHA1Context ctx;
    SHA1_Init(&ctx);
    size_t pos = 0, step = 1;
    // The pieces grow as 1, 4, 13, 40, 121 and so on, the last one cut to what is left. The
    // 56-byte message goes in as 1, 4, 13 and 38; in the long one the fifth piece runs from byte
    // 58 to 179, across block borders. For the empty message the loop doesn't run, so Final
    // directly follows Init.
    while (pos < c.input.size()) {
      size_t n = std::min(step, c.input.size() - pos);
      SHA1_Update(&ctx, data + pos, n);
      pos += n;
      step = step * 3 + 1;
    }
    uint8 digest[20];
    SHA1_Final(digest, &ctx);
    EXPECT_EQ(ToHex(digest, 20), c.digest);
    EXPECT_EQ(ctx.state[0], 0u) << "the context is wiped";
  }
  uint8 out[20];
  // The output size must equal the hash's own size: 20 is refused for the 16-byte hash although
  // the buffer is large enough.
  EXPECT_EQ(CryptoHash_Compute(sha1short, (const uint8 *)"abc", 3, out, 20),
            CRYPTO_ERROR_BAD_BUFFER_SIZE);
  // A null output is accepted and reported as success.
  EXPECT_EQ(CryptoHash_Compute(sha1, (const uint8 *)"abc", 3, nullptr, 20), CRYPTO_ERROR_SUCCESS);
}

TEST(CryptoKnownAnswer, HmacSha1Rfc2202) {
  struct Case {
    Bytes key;
    Bytes data;
    const char *mac;
  };
  // The fourth case's key, the bytes 1 to 25.
  Bytes key4;
  for (int i = 1; i <= 25; i++) {
    key4.push_back((uint8)i);
  }
  // The 80-byte keys are longer than SHA-1's 64-byte block, so HMAC hashes them down to 20 bytes
  // first; the shorter keys are used as they are.
  const Case cases[] = {
      {Bytes(20, 0x0b), Text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Text("Jefe"), Text("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key4, Bytes(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Bytes(20, 0x0c), Text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Bytes(80, 0xaa),
       Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  CryptoKeyedHash *hmac = KeyedHash("HMAC-SHA-1");
  CryptoKeyedHash *hmac128 = KeyedHash("HMAC-SHA-1-128");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mac);
    uint8 out[20];
    ASSERT_EQ(CryptoKeyedHash_Compute(hmac, c.key.data(), (uint32)c.key.size(), c.data.data(),
                                      (uint32)c.data.size(), out, 20),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(out, 20), c.mac);
    // The same message again in two pieces, through a context and with the 16-byte variant, so
    // both the splitting and the cut are checked against one published value.
    CryptoKeyedHashCtx *ctx = CryptoKeyedHashCtx_Create(hmac128, c.key.data(),
                                                        (uint32)c.key.size());
    ASSERT_NE(ctx, nullptr);
    CryptoKeyedHashCtx_Update(ctx, c.data.data(), 5);
    // The shortest message, "Hi There", has 8 bytes, so the subtraction leaves at least 3 and
    // can't wrap around.
    CryptoKeyedHashCtx_Update(ctx, c.data.data() + 5, (uint32)c.data.size() - 5);
    // No Free follows Final here, unlike the contexts that are finished with FinalRestart.
    ASSERT_EQ(CryptoKeyedHashCtx_Final(ctx, out, 16), CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(out, 16), std::string(c.mac, 32));
  }
  uint8 out[20];
  EXPECT_EQ(CryptoKeyedHash_Compute(hmac128, (const uint8 *)"k", 1, (const uint8 *)"d", 1, out, 20),
            CRYPTO_ERROR_BAD_BUFFER_SIZE);
}

TEST(CryptoKnownAnswer, Pbkdf2HmacSha1Rfc6070) {
  struct Case {
    std::string password, salt;
    int32 rounds;
    uint32 length;
    const char *key;
  };
  // The 25-byte case needs more than one 20-byte HMAC output, so a second block is derived and cut
  // to 5 bytes. The last case has zero bytes inside password and salt; the explicit lengths 9 and
  // 5 keep them, and derive must go by the sizes rather than stop at a zero.
  const Case cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  CryptoPass2Key *p2k;
  ASSERT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &p2k), CRYPTO_ERROR_SUCCESS);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    Bytes out(c.length);
    // Calls derive directly, because the key-sized interface yields only the ciphers' 16, 24 or 32
    // bytes and the published results have 20 and 25.
    ASSERT_EQ(p2k->derive(c.rounds, (const uint8 *)c.password.data(), (uint32)c.password.size(),
                          (const uint8 *)c.salt.data(), (uint32)c.salt.size(), out.data(),
                          c.length),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(out), c.key);
  }

  // Through the key-sized interface: the first 16 bytes of the first case.
  uint8 *salt = (uint8 *)malloc(4);
  memcpy(salt, "salt", 4);
  uint32 saltSize = 4;
  uint8 *keyData;
  uint32 keySize;
  ASSERT_EQ(CryptoPass2Key_Compute(p2k, Cipher("AES-128"), 1, (const uint8 *)"password", 8, &salt,
                                   &saltSize, &keyData, &keySize),
            CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(ToHex(keyData, keySize), "0c60c80f961f0e71f3a9b524af601206");
  free(keyData);
  free(salt);

  // No salt: a new 8-byte one comes back. Rounds below one fail.
  salt = nullptr;
  // A 32-byte key also takes two HMAC outputs, 20 bytes and 12 of the next. The salt that comes
  // back belongs to the caller.
  ASSERT_EQ(CryptoPass2Key_Compute(p2k, Cipher("AES-256"), 10, (const uint8 *)"pw", 2, &salt,
                                   &saltSize, &keyData, &keySize),
            CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(saltSize, 8u);
  EXPECT_EQ(keySize, 32u);
  free(keyData);
  free(salt);
  // Needs the reset: the pointer just freed would otherwise be taken for a caller's salt.
  salt = nullptr;
  // The round count is rejected after a salt has been made, so this goes through the path that
  // takes the salt back.
  EXPECT_EQ(CryptoPass2Key_Compute(p2k, Cipher("AES-128"), 0, (const uint8 *)"pw", 2, &salt,
                                   &saltSize, &keyData, &keySize),
            CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(salt, nullptr) << "a salt made for a failed derivation is not handed out";
  EXPECT_EQ(keyData, nullptr);
}

// Stored data carries these names, so the lookup must be exact: another letter case is unknown,
// and the result pointer is cleared.
TEST(CryptoRegistry, NamesAndErrors) {
  CryptoCipher *c;
  EXPECT_EQ(CryptoCipher_FromString("aes-128", &c), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(CryptoCipher_FromString("RSA", &c), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  CryptoHash *h;
  EXPECT_EQ(CryptoHash_FromString("sha-1", &h), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  ASSERT_EQ(CryptoCipher_FromString("AES-192", &c), CRYPTO_ERROR_SUCCESS);
  EXPECT_STREQ(CryptoCipher_GetName(c), "AES-192");
  EXPECT_EQ(CryptoCipher_GetBlockSize(c), 16u);
  EXPECT_EQ(CryptoCipher_GetType(c), CRYPTO_CIPHER_SYMMETRIC);

  // ToString puts a message identifier in front of the text and ToMsgString gives the text alone.
  // The numbers are used as such, so the test also pins the value 8 for a wrong password; 13 and
  // 99 have no message of their own and get the unknown one.
  EXPECT_STREQ(CryptoError_ToString(8), "@&!*@*@(msg.crypto.badPass)Wrong password supplied");
  EXPECT_STREQ(CryptoError_ToMsgString(8), "Wrong password supplied");
  EXPECT_STREQ(CryptoError_ToString(13),
               "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error");
  EXPECT_STREQ(CryptoError_ToMsgString(99), "Unknown cryptographic error");
}

TEST(CryptoKey, CreateChecksSizeAndCounts) {
  CryptoKey *key;
  Bytes sixteen(16, 7);
  // Create itself doesn't compare sizes; the cipher's prepareKey refuses 16 bytes for AES-256, and
  // Create then undoes its work and leaves the key null.
  EXPECT_EQ(CryptoKey_Create(Cipher("AES-256"), sixteen.data(), 16, &key),
            CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(key, nullptr);

  ASSERT_EQ(CryptoKey_Generate(Cipher("AES-256"), &key), CRYPTO_ERROR_SUCCESS);
  const uint8 *data;
  uint32 size;
  // data points into the key, so it may be used only until the final Release below.
  CryptoKey_GetKeyData(key, &data, &size);
  EXPECT_EQ(size, 32u);
  EXPECT_FALSE(CryptoKey_HasPrivatePart(key));
  CryptoKey *pub;
  ASSERT_EQ(CryptoKey_GetPublic(key, &pub), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(pub, key) << "a symmetric key is its own public part";
  // GetPublic returned the same object with a new reference, so this takes the count from 2 back
  // to 1 and the key lives on.
  CryptoKey_Release(pub);
  EXPECT_EQ(CryptoKey_Ref(key), key);
  CryptoKey_Release(key);
  // Ref made it 2 and Release 1 again, which leaves exactly the reference that Generate gave.
  EXPECT_EQ(key->refCount.load(), 1u);
  uint8 *sig;
  uint32 sigSize;
  CryptoHash *sha1;
  ASSERT_EQ(CryptoHash_FromString("SHA-1", &sha1), CRYPTO_ERROR_SUCCESS);
  // An AES key has no signing operations, so both calls must say so instead of calling through a
  // null pointer.
  EXPECT_EQ(CryptoKey_Sign(key, data, 4, sha1, &sig, &sigSize), CRYPTO_ERROR_INVALID_OPERATION);
  EXPECT_EQ(CryptoKey_Verify(key, data, 4, sha1, data, 4), CRYPTO_ERROR_INVALID_OPERATION);
  CryptoKey_Release(key);
}

// Checks CBC against published blocks, then the rule that the IV buffer is updated by each call,
// and last the size errors.
TEST(CryptoModes, CbcChainsAndChecksSizes) {
  KeyHolder h;
  CryptoKey *key = MakeKey(h, "AES-128", FromHex("2b7e151628aed2a6abf7158809cf4f3c"));
  // SP 800-38A F.2.1, three blocks.
  const Bytes plain = FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                              "30c81c46a35ce411e5fbc1191a0a52ef");
  const std::string expect = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                             "73bed6b8e3c1743b7116e69e22229516";
  const Bytes iv0 = FromHex("000102030405060708090a0b0c0d0e0f");

  Bytes iv = iv0, out(48);
  ASSERT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, plain.data(), out.data(), 48),
            CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(ToHex(out), expect);
  // 48 bytes are 96 hex digits, so position 64 starts the third and last block.
  EXPECT_EQ(ToHex(iv), expect.substr(64)) << "the IV ends as the last ciphertext block";

  // 32 bytes then 16 bytes with one IV buffer continue one chain.
  iv = iv0;
  Bytes split(48);
  // This works because the first call leaves the second ciphertext block in iv, which is just what
  // the third block is chained to.
  ASSERT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, plain.data(), split.data(), 32), 0u);
  ASSERT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, plain.data() + 32, split.data() + 32, 16), 0u);
  EXPECT_EQ(split, out);

  // In place decryption.
  iv = iv0;
  // split is both input and output, so each ciphertext block must be kept for the next step before
  // it is overwritten.
  ASSERT_EQ(CryptoKey_CBCDecrypt(key, iv.data(), 16, split.data(), split.data(), 48), 0u);
  EXPECT_EQ(split, plain);

  // Size errors zero the output; zero bytes leave the IV alone.
  Bytes junk(15, 0x55);
  iv = iv0;
  // The 0x55 fill makes the clearing visible: without it, zeros in junk would prove nothing.
  EXPECT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, plain.data(), junk.data(), 15),
            CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(junk, Bytes(15, 0));
  junk.assign(16, 0x55);
  // Here the data size is a whole block and the IV size of 8 is what is wrong.
  EXPECT_EQ(CryptoKey_CBCDecrypt(key, iv.data(), 8, plain.data(), junk.data(), 16),
            CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(junk, Bytes(16, 0));
  EXPECT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, plain.data(), junk.data(), 0), 0u);
  EXPECT_EQ(iv, iv0);
}

// A context made once gives, run after run, what the key's own CBC calls give,
// and takes their road (with their checks) for anything but whole blocks.
TEST(CryptoModes, ReusedCbcContextsMatchTheKeysCalls) {
  // enc and dec are made once and used for both rounds, so state left over from an earlier run, a
  // refused one included, would show up as a difference.
  KeyHolder h;
  CryptoKey *key = MakeKey(h, "AES-128", FromHex("2b7e151628aed2a6abf7158809cf4f3c"));
  CryptoCBCCtx *enc = CryptoCBCCtx_Create(key, TRUE);
  CryptoCBCCtx *dec = CryptoCBCCtx_Create(key, FALSE);
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(dec, nullptr);
  struct Case {
    uint32 size;
    uint32 ivSize;
  };
  // Whole blocks from 1 to 254 (4064 / 16), then no data, a partial block and an IV of the wrong
  // size; for the last three the context must give the same error, output and IV as the key's
  // call.
  const Case cases[] = {{16, 16}, {48, 16}, {4064, 16}, {0, 16}, {15, 16}, {32, 8}};
  for (int round = 0; round < 2; round++) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.ivSize));
      Bytes plain(c.size);
      for (uint32 i = 0; i < c.size; i++) {
        // The round number changes both data and IV, so the second round can't pass by repeating
        // the first one's output.
        plain[i] = (uint8)(i * 13 + round);
      }
      Bytes iv1(16, (uint8)(7 + round)), iv2 = iv1;
      // Both outputs start with the same fill, so comparing them also shows whether the two calls
      // clear or leave the buffer alike.
      Bytes want(c.size, 0x55), got(c.size, 0x55);
      CryptoError e1 = CryptoKey_CBCEncrypt(key, iv1.data(), c.ivSize, plain.data(), want.data(),
                                            c.size);
      CryptoError e2 = CryptoCBCCtx_Run(enc, iv2.data(), c.ivSize, plain.data(), got.data(),
                                        c.size);
      EXPECT_EQ(e2, e1);
      EXPECT_EQ(got, want);
      EXPECT_EQ(iv2, iv1);
      if (e1 == 0) {
        // Decryption needs the starting IV again, because the runs above have moved iv1 and iv2
        // on.
        Bytes back = got, iv3(16, (uint8)(7 + round));
        ASSERT_EQ(CryptoCBCCtx_Run(dec, iv3.data(), 16, back.data(), back.data(), c.size), 0u);
        EXPECT_EQ(back, plain) << "in place";
      }
    }
  }
  Bytes block = FromHex("6bc1bee22e409f96e93d7e117393172a"), out(16), want(16);
  ASSERT_EQ(CryptoKey_EncryptBlock(key, block.data(), want.data(), 16), 0u);
  // A single block through a context that has already chained data must come out as the bare
  // cipher gives it, with no IV mixed in.
  ASSERT_EQ(CryptoCBCCtx_EncryptBlock(enc, block.data(), out.data(), 16), 0u);
  EXPECT_EQ(out, want);
  CryptoCBCCtx_Free(enc);
  CryptoCBCCtx_Free(dec);
  // Freeing null is allowed and does nothing that the test could notice.
  CryptoCBCCtx_Free(nullptr);
}

// A keyed hash finished and started again under its key gives every message the
// MAC it gets alone.
TEST(CryptoMac, KeyedHashesRestartUnderTheirKey) {
  CryptoKeyedHash *mac;
  ASSERT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1-128", &mac), 0u);
  const Bytes key(16, 0x0b);
  CryptoKeyedHashCtx *ctx = CryptoKeyedHashCtx_Create(mac, key.data(), 16);
  ASSERT_NE(ctx, nullptr);
  // The messages have 100, 150 and 200 bytes with different contents, so bytes left from one
  // message would change the next MAC.
  for (int m = 0; m < 3; m++) {
    SCOPED_TRACE(m);
    Bytes data(100 + m * 50, (uint8)m);
    Bytes want(16), got(16);
    ASSERT_EQ(CryptoKeyedHash_Compute(mac, key.data(), 16, data.data(), (uint32)data.size(),
                                      want.data(), 16),
              0u);
    CryptoKeyedHashCtx_Update(ctx, data.data(), 10);
    CryptoKeyedHashCtx_Update(ctx, data.data() + 10, (uint32)data.size() - 10);
    // Gives the MAC and leaves the context ready for the next message under the same key; Create
    // is not called again.
    ASSERT_EQ(CryptoKeyedHashCtx_FinalRestart(ctx, got.data(), 16), 0u);
    EXPECT_EQ(got, want);
  }
  Bytes wrong(20);
  // The size must be this hash's 16 bytes, not SHA-1's 20.
  EXPECT_EQ(CryptoKeyedHashCtx_FinalRestart(ctx, wrong.data(), 20), CRYPTO_ERROR_BAD_BUFFER_SIZE);
  // FinalRestart keeps the context alive, even when it fails, so it has to be freed here.
  CryptoKeyedHashCtx_Free(ctx);
  CryptoKeyedHashCtx_Free(nullptr);
}

TEST(CryptoModes, CounterModeDefinition) {
  KeyHolder h;
  CryptoKey *key = MakeKey(h, "AES-128", FromHex("000102030405060708090a0b0c0d0e0f"));
  // Counter mode XORs the data with a key stream, so encrypting zeros yields the stream itself.
  // 5000 bytes are 312 blocks and 8 bytes more, so the end falls inside a block.
  Bytes zeros(5000, 0), stream(5000);
  ASSERT_EQ(CryptoKey_CTRCrypt(key, 0, zeros.data(), stream.data(), 5000), 0u);
  // Block i of the stream is the encryption of i as 64-bit little-endian.
  for (uint64 i : {0ull, 1ull, 255ull, 256ull, 300ull}) {
    SCOPED_TRACE(i);
    Bytes counter(16, 0);
    // Writes i with its lowest byte first: 300 becomes 2c 01 and then zeros. The step from 255 to
    // 256 shows that the carry goes to the second byte; bytes 8 to 15 stay zero.
    for (int b = 0; b < 8; b++) {
      counter[b] = (uint8)(i >> (8 * b));
    }
    ASSERT_EQ(CryptoKey_EncryptBlock(key, counter.data(), counter.data(), 16), 0u);
    EXPECT_EQ(ToHex(counter), ToHex(stream.data() + 16 * i, 16));
  }
  struct Case {
    uint64 offset;
    uint32 size;
  };
  // Each part must equal the same range of the full stream. Offset 20 starts 4 bytes into block 1
  // and ends within it, 15 with 2 bytes crosses from block 0 to block 1, 4000 is the start of
  // block 250, and 1 with 4099 is a long run off the block grid.
  const Case cases[] = {{20, 10}, {0, 1}, {15, 2}, {4000, 1000}, {1, 4099}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    Bytes part(c.size);
    ASSERT_EQ(CryptoKey_CTRCrypt(key, c.offset, zeros.data(), part.data(), c.size), 0u);
    EXPECT_EQ(part, Bytes(stream.begin() + c.offset, stream.begin() + c.offset + c.size));
  }
  Bytes data = stream;
  // XORing with the same stream a second time cancels it, which gives back the zeros.
  ASSERT_EQ(CryptoKey_CTRCrypt(key, 0, data.data(), data.data(), 5000), 0u);
  EXPECT_EQ(data, zeros) << "the same call decrypts";
}

TEST(CryptoModes, PaddingSizesAndRoundTrips) {
  KeyHolder h;
  CryptoKey *key = MakeKey(h, "AES-128", Bytes(16, 1));
  // Padding adds at least one byte, so 15 bytes fill one block but 16 need a whole block more.
  EXPECT_EQ(CryptoKey_PaddedSize(key, 0), 16u);
  EXPECT_EQ(CryptoKey_PaddedSize(key, 15), 16u);
  EXPECT_EQ(CryptoKey_PaddedSize(key, 16), 32u);
  Bytes iv(16, 9);
  // The sizes lie around the block border; they pad to 16, 16, 16, 32, 32 and 112 bytes.
  for (uint32 n : {0u, 1u, 15u, 16u, 17u, 100u}) {
    SCOPED_TRACE(n);
    Bytes plain(n, 0x41), cipher(CryptoKey_PaddedSize(key, n));
    ASSERT_EQ(EncryptWithPadding(key, iv.data(), 16, plain.data(), n, cipher.data(),
                                 (uint32)cipher.size()),
              0u);
    EXPECT_EQ(iv, Bytes(16, 9)) << "the caller's IV is not changed";
    Bytes back(cipher.size());
    // backSize goes in as the room in back and comes out as the size without padding.
    uint32 backSize = (uint32)back.size();
    ASSERT_EQ(DecryptWithPadding(key, iv.data(), 16, cipher.data(), (uint32)cipher.size(),
                                 back.data(), &backSize),
              0u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + backSize), plain);
  }
  Bytes small(16);
  // 16 bytes of plaintext pad to 32, so an output of 16 is too small and nothing can be stored.
  EXPECT_EQ(EncryptWithPadding(key, iv.data(), 16, small.data(), 16, small.data(), 16),
            CRYPTO_ERROR_OPERATION_FAILED);
  uint32 cap = 8;
  // Room for 8 bytes is refused as a size error, before the padding of this block becomes a
  // question.
  EXPECT_EQ(DecryptWithPadding(key, iv.data(), 16, small.data(), 16, small.data(), &cap),
            CRYPTO_ERROR_BAD_BUFFER_SIZE);
}

// The stored form, checked against an independent tool.
TEST(CryptoMac, EncryptWithMacLayoutMatchesOpenssl) {
  KeyHolder h;
  const Bytes keyBytes = FromHex("00112233445566778899aabbccddeeff");
  CryptoKey *key = MakeKey(h, "AES-128", keyBytes);
  CryptoKeyedHash *hmac = KeyedHash("HMAC-SHA-1");
  qtest::TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/cryptoMacXXXXXX"));
  // No data, less than a block, exactly a block and many blocks, which covers each way the padding
  // can fall.
  for (size_t n : {0u, 5u, 16u, 1000u}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    for (size_t i = 0; i < n; i++) {
      plain[i] = (uint8)('a' + i % 26);
    }
    uint8 *out;
    uint32 outSize;
    ASSERT_EQ(CryptoKey_EncryptWithMAC(key, hmac, plain.data(), (uint32)n, &out, &outSize), 0u);
    // 16 bytes of IV, the padded ciphertext and 20 bytes of MAC: for 5 bytes 16 + 16 + 20 = 52,
    // for 1000 bytes 16 + 1008 + 20 = 1044.
    ASSERT_EQ(outSize, 16 + 16 * (n / 16 + 1) + 20);
    std::string ctPath = dir.Path("ct"), ptPath = dir.Path("pt");
    // Skips the IV and leaves out the MAC, together 36 bytes. The temporary stream is closed at
    // the end of the statement, so the file is complete before openssl reads it.
    std::ofstream((ctPath).c_str()).write((const char *)out + 16, outSize - 36);
    std::ofstream((ptPath).c_str()).write((const char *)plain.data(), n);
    std::string decrypted = RunCommand("openssl enc -d -aes-128-cbc -K " + ToHex(keyBytes) +
                                       " -iv " + ToHex(out, 16) + " -in " + ctPath);
    EXPECT_EQ(decrypted, std::string(plain.begin(), plain.end()));
    // The MAC is computed over the plaintext file with the key that also encrypts, which pins what
    // the stored MAC covers. With -r the digest comes first, so the first 40 characters are its
    // hex digits.
    std::string mac = RunCommand("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + ToHex(keyBytes) +
                                 " -r " + ptPath);
    EXPECT_EQ(mac.substr(0, 40), ToHex(out + outSize - 20, 20));

    uint8 *back;
    uint32 backSize;
    ASSERT_EQ(CryptoKey_DecryptWithMAC(key, hmac, out, outSize, &back, &backSize), 0u);
    EXPECT_EQ(Bytes(back, back + backSize), plain);
    free(back);
    // Flipping one bit of the MAC must fail the whole call, with no plaintext handed out and both
    // outputs cleared.
    out[outSize - 1] ^= 1;
    EXPECT_EQ(CryptoKey_DecryptWithMAC(key, hmac, out, outSize, &back, &backSize),
              CRYPTO_ERROR_OPERATION_FAILED);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(backSize, 0u);
    free(out);
  }
  ASSERT_TRUE(dir.Remove());
}

TEST(CryptoMac, DecryptRejectsBadPaddingAndShortInput) {
  KeyHolder h;
  CryptoKey *key = MakeKey(h, "AES-128", Bytes(16, 3));
  CryptoKeyedHash *hmac = KeyedHash("HMAC-SHA-1");
  struct Case {
    const char *name;
    Bytes lastBlock;
  };
  // A valid last byte gives the count of padding bytes, 1 to 16, and each of those bytes holds
  // that count. 0 and 17 are out of range. With count 3, byte 13 should be 3 but is 4; with count
  // 4, byte 14 should be 4 but is 5.
  Bytes countZero(16, 0x41), countBig(16, 0x41), firstWrong(16, 0x41), oneWrong(16, 0x41);
  countZero[15] = 0;
  countBig[15] = 17;
  firstWrong[13] = 4, firstWrong[14] = 3, firstWrong[15] = 3;
  oneWrong[12] = 4, oneWrong[13] = 4, oneWrong[14] = 5, oneWrong[15] = 4;
  const Case cases[] = {{"count 0", countZero},
                        {"count 17", countBig},
                        {"first pad byte wrong", firstWrong},
                        {"inner pad byte wrong", oneWrong}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input(16, 0x22);
    // A copy is used because CBCEncrypt overwrites the IV, while input must keep the original as
    // its first block.
    Bytes iv = input, block(16);
    // Plain CBC adds no padding, so the crafted block reaches the decryption unchanged.
    ASSERT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, c.lastBlock.data(), block.data(), 16), 0u);
    input.insert(input.end(), block.begin(), block.end());
    // 20 zero bytes fill the place of the MAC, which gives the input the proper length of 52.
    input.resize(input.size() + 20, 0);
    // Starts as a non-null value so that the check below proves the call cleared it.
    uint8 *out = (uint8 *)1;
    uint32 outSize = 1;
    EXPECT_EQ(CryptoKey_DecryptWithMAC(key, hmac, input.data(), (uint32)input.size(), &out,
                                       &outSize),
              CRYPTO_ERROR_OPERATION_FAILED);
    EXPECT_EQ(out, nullptr);
  }
  // One byte less than the shortest possible form: 16 for the IV, 16 for one block and 20 for the
  // MAC.
  Bytes shortInput(51);
  uint8 *out;
  uint32 outSize;
  EXPECT_EQ(CryptoKey_DecryptWithMAC(key, hmac, shortInput.data(), 51, &out, &outSize),
            CRYPTO_ERROR_OPERATION_FAILED);
}

// Writes bytes before it fails, so the test can tell that the caller wiped them.
CryptoError FailingBytes(CryptoRandomSource *, uint8 *buffer, uint32 size) {
  memset(buffer, 0xee, size);
  return CRYPTO_ERROR_RANDOM_DEVICE;
}

TEST(CryptoRandom, SourcesAndFailures) {
  // The default source is reported as null.
  EXPECT_EQ(CryptoRandom_GetSource(), nullptr);
  CryptoRandomSource failing = {FailingBytes, FailingBytes, nullptr};
  // failing lives on this test's stack while a global pointer refers to it, so the default must be
  // back before the test ends.
  EXPECT_EQ(CryptoRandom_SetSource(&failing), &failing);
  uint8 buf[8];
  EXPECT_EQ(CryptoRandom_GetBytes(buf, 8), CRYPTO_ERROR_RANDOM_DEVICE);
  EXPECT_EQ(ToHex(buf, 8), "0000000000000000") << "a failure leaves zeros";
  CryptoKey *key;
  // Generate must pass the source's error on and make no key from the wiped bytes.
  EXPECT_EQ(CryptoKey_Generate(Cipher("AES-128"), &key), CRYPTO_ERROR_RANDOM_DEVICE);
  EXPECT_EQ(key, nullptr);
  CryptoRandom_SetSource(nullptr);
  EXPECT_EQ(CryptoRandom_GetSource(), nullptr);
  EXPECT_EQ(CryptoRandom_GetBytes2(buf, 8), CRYPTO_ERROR_SUCCESS);
  // Setting null returns the default source itself, whose destroy function is null, so destroying
  // it must panic. The death test runs the statement in a child process.
  EXPECT_DEATH(CryptoRandom_DestroySource(CryptoRandom_SetSource(nullptr)), "NOT_REACHED");
}

// Every path that handles key bytes, pass phrases or plaintext wipes its buffers
// before freeing them: no block freed during the call still holds the secret.
TEST(CryptoWipe, SecretsAreGoneFromEveryFreedBuffer) {
  using cryptoTest::FreedSecretWatch;
  if (!FreedSecretWatch::Available()) {
    GTEST_SKIP() << "needs the sanitizer runtime's release hook";
  }
  // Exactly 16 characters, and the longer text below exactly 32, because they serve directly as
  // AES-128 and AES-256 keys.
  const std::string keyText = "K3y-Bytes-Secret";
  const Bytes keyBytes(keyText.begin(), keyText.end());
  char b64[64];
  size_t b64Size;
  ASSERT_TRUE(Base64_Encode(keyBytes.data(), 16, b64, sizeof b64, &b64Size));
  const std::string longKeyText = "Longer-K3y-Bytes-For-AES-256-Key";
  const Bytes longKeyBytes(longKeyText.begin(), longKeyText.end());
  char longB64[64];
  size_t longB64Size;
  ASSERT_TRUE(Base64_Encode(longKeyBytes.data(), 32, longB64, sizeof longB64, &longB64Size));
  // Together with the two keys and their base64 forms these make six patterns, as many as the
  // watch holds; Arm would skip a seventh without a word. 20 base64 characters stand for the first
  // 15 key bytes.
  const std::string password = "pass-phrase-42", plain = "the-plaintext-secret";
  // The keys' base64 without the '=' fill, as it stands in export texts.
  const std::vector<std::string> secrets = {keyText,     std::string(b64, 20),    password, plain,
                                            longKeyText, std::string(longB64, 20)};
  qtest::TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/cryptoWipeXXXXXX"));
  const std::string keyFile = dir.Path("k"), wrappedFile = dir.Path("w");
  CryptoCipher *aes = Cipher("AES-128");
  CryptoKeyedHash *hmac = KeyedHash("HMAC-SHA-1");

  struct Case {
    const char *name;
    // A failed ASSERT inside run returns from that function only, so the loop below still reaches
    // Disarm.
    std::function<void()> run;
  };
  const Case cases[] = {
      {"key create and release",
       [&] {
         CryptoKey *k;
         ASSERT_EQ(CryptoKey_Create(aes, keyBytes.data(), 16, &k), 0u);
         CryptoKey_Release(k);
       }},
      {"export and import, plain and wrapped",
       [&] {
         CryptoKey *k, *back;
         ASSERT_EQ(CryptoKey_Create(aes, keyBytes.data(), 16, &k), 0u);
         // Null exports the plain text and the password the wrapped one, so both forms pass
         // through the same steps.
         for (const char *pw : {(const char *)nullptr, password.c_str()}) {
           char *text;
           uint32 length;
           ASSERT_EQ(CryptoKey_Export(k, pw, &text, &length), 0u);
           ASSERT_EQ(CryptoKey_Import(text, length, pw, &back), 0u);
           CryptoKey_Release(back);
           // The export text belongs to the caller, so the test has to wipe it too, or its own
           // free would count as a hit.
           Crypto_Wipe(text, length);
           free(text);
         }
         CryptoKey_Release(k);
         ASSERT_EQ(CryptoKey_Create(Cipher("AES-256"), longKeyBytes.data(), 32, &k), 0u);
         char *text;
         uint32 length;
         ASSERT_EQ(CryptoKey_Export(k, nullptr, &text, &length), 0u);
         Crypto_Wipe(text, length);
         free(text);
         CryptoKey_Release(k);
       }},
      {"key files",
       [&] {
         CryptoKey *k, *back;
         ASSERT_EQ(CryptoKey_Create(aes, keyBytes.data(), 16, &k), 0u);
         ASSERT_EQ(CryptoKey_WriteToFile(k, nullptr, keyFile.c_str()), 0u);
         ASSERT_EQ(CryptoKey_WriteToFile(k, password.c_str(), wrappedFile.c_str()), 0u);
         ASSERT_EQ(CryptoKey_ReadFromFile(keyFile.c_str(), nullptr, &back), 0u);
         CryptoKey_Release(back);
         ASSERT_EQ(CryptoKey_ReadFromFile(wrappedFile.c_str(), password.c_str(), &back), 0u);
         CryptoKey_Release(back);
         CryptoKey_Release(k);
       }},
      {"password wrapping",
       [&] {
         char *text;
         uint32 length;
         uint8 *back;
         uint32 backSize;
         ASSERT_EQ(Crypto_PasswordWrapData(password.c_str(), (uint32)password.size(),
                                           (const uint8 *)plain.data(), (uint32)plain.size(), &text,
                                           &length),
                   0u);
         ASSERT_EQ(Crypto_PasswordUnwrapData(password.c_str(), (uint32)password.size(), text,
                                             length, &back, &backSize),
                   0u);
         Crypto_Wipe(back, backSize);
         free(back);
         // The wrong password is tried under the watch as well, since the error path frees buffers
         // of its own.
         EXPECT_EQ(Crypto_PasswordUnwrapData("wrong", 5, text, length, &back, &backSize), 8u);
         // Holds wrapped data and not the plaintext, so it may be freed without a wipe.
         free(text);
       }},
      {"encrypt with MAC and keyed hashes",
       [&] {
         CryptoKey *k;
         ASSERT_EQ(CryptoKey_Create(aes, keyBytes.data(), 16, &k), 0u);
         uint8 *sealed, *back;
         uint32 sealedSize, backSize;
         ASSERT_EQ(CryptoKey_EncryptWithMAC(k, hmac, (const uint8 *)plain.data(),
                                            (uint32)plain.size(), &sealed, &sealedSize),
                   0u);
         ASSERT_EQ(CryptoKey_DecryptWithMAC(k, hmac, sealed, sealedSize, &back, &backSize), 0u);
         Crypto_Wipe(back, backSize);
         free(back);
         // The MAC covers the plaintext, so the data must be decrypted before the mismatch can
         // show; the failing call then has to wipe that plaintext itself.
         sealed[sealedSize - 1] ^= 1;
         EXPECT_NE(CryptoKey_DecryptWithMAC(k, hmac, sealed, sealedSize, &back, &backSize), 0u);
         free(sealed);
         uint8 mac[20];
         ASSERT_EQ(CryptoKeyedHash_Compute(hmac, keyBytes.data(), 16, (const uint8 *)plain.data(),
                                           (uint32)plain.size(), mac, 20),
                   0u);
         CryptoKey_Release(k);
       }},
  };
  // The watch itself sees an unwiped block.
  FreedSecretWatch::Arm(secrets);
  // One block is freed with the plaintext still in it, so the count must be exactly 1. Without
  // this step a hook that never ran would let the cases below pass.
  free(strdup(plain.c_str()));
  ASSERT_EQ(FreedSecretWatch::Disarm(), 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Arm starts the count from zero, so a hit belongs to the case named in the trace.
    FreedSecretWatch::Arm(secrets);
    c.run();
    EXPECT_EQ(FreedSecretWatch::Disarm(), 0) << "freed blocks still held a secret";
  }
  ASSERT_TRUE(dir.Remove());
}

} // namespace
