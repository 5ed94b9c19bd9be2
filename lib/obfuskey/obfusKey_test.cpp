// The obfuscation key provider: random keys of the one cipher, and no platform
// key for any selector.
#include "lib/obfuskey/obfusKey.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/crypto/crypto.h"

namespace {

// Checks that generated keys are 16 bytes long and differ, and that asking for a platform key
// fails and clears the caller's pointer.
TEST(ObfusKey, GeneratesDistinctKeysOfTheCipher) {
  CryptoKey *a = nullptr;
  CryptoKey *b = nullptr;
  ASSERT_TRUE(ObfusKey_GenerateKey(&a));
  ASSERT_TRUE(ObfusKey_GenerateKey(&b));
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(CryptoCipher_GetName(CryptoKey_GetCipher(a)), "AES-128");
  const uint8 *ka = nullptr, *kb = nullptr;
  uint32 na = 0, nb = 0;
  CryptoKey_GetKeyData(a, &ka, &na);
  CryptoKey_GetKeyData(b, &kb, &nb);
  ASSERT_EQ(na, 16u);
  ASSERT_EQ(nb, 16u);
  // Two random 128-bit keys are practically never equal, so a match means the generator repeats
  // itself.
  EXPECT_NE(memcmp(ka, kb, na), 0);
  CryptoKey_Release(a);
  CryptoKey_Release(b);
  EXPECT_FALSE(ObfusKey_GenerateKey(nullptr));
}

TEST(ObfusKey, ThisPlatformHasNoKey) {
  for (int selector : {0, 1, 2, -1}) {
    SCOPED_TRACE(selector);
    // A non-null marker, never dereferenced, shows that the call itself writes NULL.
    CryptoKey *key = (CryptoKey *)1;
    EXPECT_FALSE(ObfusKey_GetKey(selector, &key));
    EXPECT_EQ(key, nullptr);
  }
  EXPECT_FALSE(ObfusKey_GetKey(0, nullptr));
}

} // namespace
