/*
 * Checks how the key of a named dictionary item is read back, against a dictionary built anew for
 * each test around one freshly generated key. The fixture exports that key to text and stores it
 * under one item, next to entries that hold no usable key. One test shows that unusable or absent
 * entries report success and leave the outputs untouched. The other reads the good entry with each
 * allowed choice of outputs, then proves the returned list by opening something sealed for the
 * original key.
 */
#include "lib/vmencryptor/vmEncryptor.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/dict/dictionary.h"
#include "lib/keyLocator/keySafe.h"

namespace {

// The exported text of a key ("" for none).
std::string TextOf(CryptoKey *key) {
  if (key == nullptr) {
    return "";
  }
  char *text = nullptr;
  uint32 length = 0;
  // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and so
  // works only in void functions.
  EXPECT_EQ(CryptoKey_Export(key, nullptr, &text, &length), CRYPTO_ERROR_SUCCESS);
  std::string s(text != nullptr ? text : "", length);
  free(text);
  return s;
}

class ReadKeyFileTest : public testing::Test {
 protected:
  void SetUp() override {
    CryptoCipher *cipher = nullptr;
    ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), CRYPTO_ERROR_SUCCESS);
    ASSERT_EQ(CryptoKey_Generate(cipher, &key_), CRYPTO_ERROR_SUCCESS);
    keyText_ = TextOf(key_);
    dict_ = Dictionary_Create();
    std::string text = "scsi0:1.key = \"" + keyText_ + "\"\n" +
                       "ide0:0.key = \"type=key:cipher=AES-128:key=bm90IGEga2V5\"\n" +
                       "ide0:1.key = \"\"\n";
    ASSERT_TRUE(Dictionary_LoadFromString(dict_, text.c_str(), 18, FALSE));
  }
  void TearDown() override {
    Dictionary_Free(dict_);
    CryptoKey_Release(key_);
  }

  // Starts as null because TearDown also runs when an ASSERT in SetUp stopped it early.
  CryptoKey *key_ = nullptr;
  std::string keyText_;
  Dictionary *dict_ = nullptr;
};

TEST_F(ReadKeyFileTest, ItemsWithoutAUsableKeyLeaveTheOutputsAlone) {
  // An absent entry, a text of the key form that does not import and an empty
  // one: no key and no error.
  for (const char *name : {"ide1:0", "ide0:0", "ide0:1"}) {
    SCOPED_TRACE(name);
    // The two marker addresses are never dereferenced. They differ from null and from each other,
    // so writing NULL or swapping the outs would be noticed.
    CryptoKey *sentinelKey = reinterpret_cast<CryptoKey *>(0x1);
    KeySafeUserKeyList *sentinelList = reinterpret_cast<KeySafeUserKeyList *>(0x2);
    CryptoKey *key = sentinelKey;
    KeySafeUserKeyList *list = sentinelList;
    EXPECT_EQ(VMEncryptor_ReadKeyFile(dict_, name, &key, &list), VMENCRYPTOR_SUCCESS);
    EXPECT_EQ(key, sentinelKey);
    EXPECT_EQ(list, sentinelList);
  }
  // The entry named here holds a good key, so the error can come only from the two missing outs.
  EXPECT_EQ(VMEncryptor_ReadKeyFile(dict_, "scsi0:1", nullptr, nullptr), VMENCRYPTOR_BAD_PARAM);
}

TEST_F(ReadKeyFileTest, HandsOutTheKeyAndAListThatOpensWhatItSealed) {
  struct Case {
    const char *what;
    bool wantKey, wantList;
  };
  const Case cases[] = {
      {"both", true, true}, {"key only", true, false}, {"list only", false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CryptoKey *key = nullptr;
    KeySafeUserKeyList *list = nullptr;
    // The entry was stored as "scsi0:1", so the capitals also check that the lookup ignores case.
    ASSERT_EQ(VMEncryptor_ReadKeyFile(dict_, "SCSI0:1", c.wantKey ? &key : nullptr,
                                      c.wantList ? &list : nullptr),
              VMENCRYPTOR_SUCCESS);
    if (c.wantKey) {
      // Keys are compared by their exported text, since the key read back is a different object
      // from key_.
      EXPECT_EQ(TextOf(key), keyText_);
    }
    // In the "list only" case the key itself was not handed out, so opening the safe shows that
    // the list works without the caller holding the key.
    if (c.wantList) {
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(KeySafeUserKeyList_GetCount(list), 1u);
      // A safe sealed for the original key opens with the list read back.
      KeySafeUserKeyList *original = nullptr;
      ASSERT_EQ(KeySafeUserKeyList_Create(&original), KEYSAFE_SUCCESS);
      ASSERT_EQ(KeySafeUserKeyList_AddKey(original, key_), KEYSAFE_SUCCESS);
      CryptoKey *dataKey = nullptr;
      KeySafe *safe = nullptr;
      char *safeText = nullptr;
      uint32 safeLength = 0;
      // Sealing makes a new data key and the text of a safe around it, using a list built straight
      // from key_ and not from the dictionary.
      ASSERT_EQ(KeySafe_SealKey(original, &dataKey, &safe, &safeText, &safeLength),
                KEYSAFE_SUCCESS);
      KeySafe *opened = nullptr;
      CryptoKey *openedKey = nullptr;
      // Opens from the text with the list that was read back; equal exports then show that the
      // same data key came out.
      EXPECT_EQ(KeySafe_UnsealKeyFromText(nullptr, safeText, safeLength, list, &opened, &openedKey),
                KEYSAFE_SUCCESS);
      EXPECT_EQ(TextOf(openedKey), TextOf(dataKey));
      CryptoKey_Release(openedKey);
      KeySafe_Destroy(opened);
      free(safeText);
      KeySafe_Destroy(safe);
      CryptoKey_Release(dataKey);
      KeySafeUserKeyList_Destroy(original);
    }
    CryptoKey_Release(key);
    KeySafeUserKeyList_Destroy(list);
  }
}

} // namespace
