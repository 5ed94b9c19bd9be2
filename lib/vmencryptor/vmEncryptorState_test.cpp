// The crypto-state words and what each state has, as one table, and new data
// keys with lists that open what they sealed.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/crypto/crypto.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/vmencryptor/vmEncryptor.h"

namespace {

// Each row parses a word and then checks the properties of the parsed state, so one table covers
// both functions and the way their results fit together.
TEST(VMEncryptorCryptoState, WordsAndWhatEachStateHas) {
  struct Case {
    const char *word;
    VMEncryptorCryptoState state;
    // Properties 0 to 8.
    bool has[9];
  };
  const Case cases[] = {
      {"none", VMENCRYPTOR_STATE_NONE, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"ENCRYPTED", VMENCRYPTOR_STATE_ENCRYPTED, {1, 0, 1, 1, 1, 1, 1, 1, 0}},
      {"obfuscated", VMENCRYPTOR_STATE_OBFUSCATED, {1, 1, 1, 0, 1, 1, 1, 1, 0}},
      {"encryptedobfuscated", VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED, {1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"sealed", VMENCRYPTOR_STATE_NONE, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {nullptr, VMENCRYPTOR_STATE_NONE, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word != nullptr ? c.word : "(null)");
    VMEncryptorCryptoState state = VMEncryptor_ParseCryptoState(c.word);
    EXPECT_EQ(state, c.state);
    // Runs to 8, one past the last known property, and the check after the loop takes -1, so both
    // sides of the range reach the default case.
    for (int p = 0; p < 9; p++) {
      EXPECT_EQ(VMEncryptor_CryptoStateHas(state, p) != FALSE, c.has[p]) << "property " << p;
    }
    EXPECT_FALSE(VMEncryptor_CryptoStateHas(state, -1));
  }
}

TEST(VMEncryptorDataKey, AListOfTheNewKeyOpensWhatItSealed) {
  EXPECT_EQ(VMEncryptor_CreateDataKey(nullptr, nullptr), VMENCRYPTOR_BAD_PARAM);
  CryptoKey *key = nullptr;
  KeySafeUserKeyList *keys = nullptr;
  ASSERT_EQ(VMEncryptor_CreateDataKey(&key, &keys), VMENCRYPTOR_SUCCESS);
  ASSERT_NE(key, nullptr);
  ASSERT_NE(keys, nullptr);
  EXPECT_STREQ(CryptoCipher_GetName(CryptoKey_GetCipher(key)), "AES-128");
  EXPECT_EQ(KeySafeUserKeyList_GetCount(keys), 1u);
  // An array without a given size includes the terminator, so sizeof secret is 14 for these 13
  // characters, and 14 bytes are expected back.
  const uint8 secret[] = "disk data key";
  KeySafe *safe = nullptr;
  ASSERT_EQ(KeySafe_Seal(keys, secret, sizeof secret, &safe), KEYSAFE_SUCCESS);
  // Asking for the list alone also covers the path on which the new key is released and just the
  // list is handed out.
  KeySafeUserKeyList *again = nullptr;
  ASSERT_EQ(VMEncryptor_CreateDataKey(nullptr, &again), VMENCRYPTOR_SUCCESS);
  // Locked again first, so that the outcome of each unseal depends on the list it is given and not
  // on what sealing left open.
  KeySafe_Relock(safe);
  EXPECT_NE(KeySafe_Unseal(nullptr, safe, again), KEYSAFE_SUCCESS) << "another key opens nothing";
  // Uses the same safe after the failed attempt, so a wrong list must not spoil it for the right
  // one.
  ASSERT_EQ(KeySafe_Unseal(nullptr, safe, keys), KEYSAFE_SUCCESS);
  const uint8 *data = nullptr;
  uint32 size = 0;
  ASSERT_EQ(KeySafe_GetData(safe, &data, &size), KEYSAFE_SUCCESS);
  ASSERT_EQ(size, sizeof secret);
  EXPECT_EQ(memcmp(data, secret, size), 0);
  KeySafe_Destroy(safe);
  KeySafeUserKeyList_Destroy(again);
  KeySafeUserKeyList_Destroy(keys);
  CryptoKey_Release(key);
}

} // namespace
