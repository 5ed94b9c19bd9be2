/*
 * Seals byte strings under raw keys and pass phrases, takes the sealed text apart, and checks
 * which key lists or contexts open it again. The tests share a fixture holding three raw keys and
 * a register of user-key lists that are destroyed after each test. A usual path runs from a key
 * list through sealing to text, then back through parsing to a locked safe, which is unsealed and
 * compared. Other tests export key lists and unpack the nested attribute lists by hand, import
 * damaged texts, and watch freed memory for plain secrets.
 */
#include "lib/keyLocator/keySafe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/crypto/cryptoAttrList.h"
#include "lib/crypto/cryptoInt.h"
#include "lib/crypto/cryptoTestInt.h"
#include "lib/user/preference.h"

namespace {

using cryptoTest::NewKey;

// Folds lock state and contents into one string, so a single comparison checks both. The bytes are
// copied, so the result stays valid after the safe is relocked or destroyed.
std::string Data(const KeySafe *safe) {
  const uint8 *data;
  uint32 size;
  if (KeySafe_GetData(safe, &data, &size) != KEYSAFE_SUCCESS) {
    return "<locked>";
  }
  return std::string((const char *)data, size);
}

// A user-key list of raw keys, destroyed with the fixture.
class KeySafeTest : public testing::Test {
 protected:
  void SetUp() override {
    a_ = NewKey();
    b_ = NewKey();
    c_ = NewKey();
  }
  // List entries hold their own key references, so the three released here are only the ones the
  // fixture got in SetUp.
  void TearDown() override {
    for (KeySafeUserKeyList *l : lists_) {
      KeySafeUserKeyList_Destroy(l);
    }
    CryptoKey_Release(a_);
    CryptoKey_Release(b_);
    CryptoKey_Release(c_);
  }
  // The list is entered in lists_, which owns it from then on. Tests can therefore pass the result
  // straight into a call and must not destroy it themselves.
  KeySafeUserKeyList *Keys(std::initializer_list<CryptoKey *> keys) {
    KeySafeUserKeyList *l;
    EXPECT_EQ(KeySafeUserKeyList_Create(&l), 0);
    for (CryptoKey *k : keys) {
      EXPECT_EQ(KeySafeUserKeyList_AddKey(l, k), 0);
    }
    lists_.push_back(l);
    return l;
  }
  // Entries follow the order of the phrases. Ownership is as in Keys: the fixture destroys the
  // list. A context given here is handed on to each entry as it is made.
  KeySafeUserKeyList *Passwords(std::initializer_list<const char *> phrases,
                                KeyLocatorCtx *ctx = nullptr) {
    KeySafeUserKeyList *l;
    EXPECT_EQ(KeySafeUserKeyList_Create(&l), 0);
    for (const char *p : phrases) {
      EXPECT_EQ(KeySafeUserKeyList_AddPassword(l, p, ctx), 0);
    }
    lists_.push_back(l);
    return l;
  }
  // Takes data by reference and copies only the sealed text. keys may be null, which seals to an
  // empty list. The text is copied by its returned length and then freed, and the safe is gone on
  // return, so callers have to parse the text to get a safe back.
  std::string SealedText(const KeySafeUserKeyList *keys, const std::string &data) {
    KeySafe *safe;
    EXPECT_EQ(KeySafe_Seal(keys, (const uint8 *)data.data(), (uint32)data.size(), &safe), 0);
    char *text;
    uint32 length;
    EXPECT_EQ(KeySafe_ToText(safe, &text, &length), 0);
    std::string s(text, length);
    free(text);
    KeySafe_Destroy(safe);
    return s;
  }
  CryptoKey *a_, *b_, *c_;
  std::vector<KeySafeUserKeyList *> lists_;
};

TEST_F(KeySafeTest, SealedForTwoKeysOpensWithEither) {
  std::string text = SealedText(Keys({a_, b_}), "the data key");
  EXPECT_EQ(text.find("qorvex:key/list/(pair/(null/%3cQORVEX%2dEMPTYSTRING%3e,HMAC%2dSHA%2d1,"), 0u)
      << "raw user keys are never written: their pairs name a null locator";

  KeySafe *safe;
  ASSERT_EQ(KeySafe_FromText(text.data(), (uint32)text.size(), &safe), 0);
  // The last key added comes first.
  KeyLocator *first = KeyLocator_ListFirst(KeySafe_GetLocator(safe));
  uint8 *data;
  uint32 size;
  // Opening one pair by hand hands the bytes to the caller, who frees them. The safe itself is not
  // changed by this, so it must still read as locked below.
  ASSERT_EQ(KeyLocator_UnwrapPair(nullptr, first, b_, FALSE, &data, &size), 0);
  free(data);
  EXPECT_EQ(Data(safe), "<locked>");
  // New pairs can only be made from the unsealed bytes, so a locked safe refuses the change even
  // when the new key list is good.
  EXPECT_EQ(KeySafe_ChangeUserKeys(safe, Keys({c_})), KEYSAFE_ERROR_LOCKED);
  KeySafe_Destroy(safe);

  struct Case {
    const char *name;
    KeySafeUserKeyList *keys;
    KeySafeError err;
  };
  // "c then a" shows that a key which opens no pair does not end the search: a_ is still tried
  // after c_. With neither a list nor a context, the answer is the same as for a wrong key.
  const Case cases[] = {
      {"a", Keys({a_}), KEYSAFE_SUCCESS},
      {"b", Keys({b_}), KEYSAFE_SUCCESS},
      {"c then a", Keys({c_, a_}), KEYSAFE_SUCCESS},
      {"c", Keys({c_}), KEYSAFE_ERROR_NEED_KEY},
      {"none", nullptr, KEYSAFE_ERROR_NEED_KEY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case parses the text anew, because a safe opened by an earlier case would already be
    // unlocked.
    ASSERT_EQ(KeySafe_FromText(text.data(), (uint32)text.size(), &safe), 0);
    EXPECT_EQ(KeySafe_Unseal(nullptr, safe, c.keys), c.err);
    EXPECT_EQ(Data(safe), c.err == 0 ? "the data key" : "<locked>");
    KeySafe_Destroy(safe);
  }

  // Sealing for nobody succeeds and drops the data. Unsealing then reports that there are no
  // locators, not that a key is needed, since no key could help.
  std::string empty = SealedText(nullptr, "x");
  EXPECT_EQ(empty, "qorvex:key/list/()");
  ASSERT_EQ(KeySafe_FromText(empty.data(), (uint32)empty.size(), &safe), 0);
  EXPECT_EQ(KeySafe_Unseal(nullptr, safe, Keys({a_})), KEYSAFE_ERROR_NO_LOCATORS);
  KeySafe_Destroy(safe);
  // The text is a readable locator of 17 characters, but a null locator instead of a list, so it
  // is refused while parsing.
  EXPECT_EQ(KeySafe_FromText("qorvex:key/null/x", 17, &safe), KEYSAFE_ERROR_LOCATOR);
}

TEST_F(KeySafeTest, PasswordsAndDataKeys) {
  CryptoKey *dataKey = nullptr;
  char *text;
  uint32 length;
  // A null dataKey on entry asks for a new key, and the null safe argument says that only the text
  // is wanted.
  ASSERT_EQ(KeySafe_SealKey(Passwords({"correct horse"}), &dataKey, nullptr, &text, &length), 0);
  ASSERT_NE(dataKey, nullptr);
  EXPECT_EQ(std::string(text).find("qorvex:key/list/(pair/(phrase/"), 0u);

  struct Case {
    const char *password;
    KeySafeError err;
  };
  const Case cases[] = {{"correct horse", 0}, {"wrong", KEYSAFE_ERROR_NEED_KEY}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.password);
    // Both results start as a non-null junk pointer, so the wrong pass phrase case proves that a
    // failed call resets them to null. If it did not, the release and destroy calls below would
    // run on address 1.
    CryptoKey *back = (CryptoKey *)1;
    KeySafe *safe = (KeySafe *)1;
    EXPECT_EQ(KeySafe_UnsealKeyFromText(nullptr, text, length, Passwords({c.password}), &safe,
                                        &back),
              c.err);
    if (c.err == 0) {
      // 16 bytes is the whole of an AES-128 key, the kind made when no data key is given.
      EXPECT_EQ(memcmp(back->keyData, dataKey->keyData, 16), 0);
      EXPECT_NE(safe, nullptr);
    } else {
      EXPECT_EQ(back, nullptr);
      EXPECT_EQ(safe, nullptr);
    }
    CryptoKey_Release(back);
    KeySafe_Destroy(safe);
  }
  free(text);
  CryptoKey_Release(dataKey);
}

// Context callback that answers phrase locators only and counts its answers through data, which
// the tests point at an int. The size leaves out the NUL: 6 for "secret".
Bool GiveSecret(KeyLocatorCtx *, void *data, const KeyLocatorIndirect *ind, uint8 **out,
                uint32 *size) {
  if (ind->type != KEYLOCATOR_TYPE_PHRASE) {
    return FALSE;
  }
  ++*(int *)data;
  *out = (uint8 *)strdup("secret");
  *size = 6;
  return TRUE;
}

// The phrase entry is added first and a_ second, so their indexes are 0 and 1 in the export and
// after the import. The payload is sealed before the export, while the list still holds its pass
// phrase.
TEST_F(KeySafeTest, ExportedUserKeysCarryNoPassPhrases) {
  KeySafeUserKeyList *keys = Passwords({"secret"});
  ASSERT_EQ(KeySafeUserKeyList_AddKey(keys, a_), 0);
  EXPECT_EQ(KeySafeUserKeyList_GetCount(keys), 2u);
  std::string text = SealedText(keys, "payload");

  char *exported;
  uint32 length;
  ASSERT_EQ(KeySafeUserKeyList_Export(keys, &exported, &length), 0);
  CryptoAttrList *attrs;
  ASSERT_EQ(CryptoAttrList_Parse(exported, length, &attrs), 0u);
  EXPECT_STREQ(CryptoAttrList_Get(attrs, "numkeys"), "2");
  uint8 *entry;
  uint32 entrySize;
  // Entries are numbered from 0, so this is a_. Its value is base64 of a second attribute list,
  // which in turn holds the wrapped key and the locator as base64.
  ASSERT_EQ(CryptoAttrList_GetBase64(attrs, "userkey1", &entry, &entrySize), 0u);
  CryptoAttrList *entryAttrs;
  ASSERT_EQ(CryptoAttrList_Parse((char *)entry, entrySize, &entryAttrs), 0u);
  uint8 *locatorText;
  uint32 locatorSize;
  // The entry's key is wrapped with the user-key pass phrase setting, whose
  // default is the fixed value.
  uint8 *wrappedKey, *keyText;
  uint32 wrappedSize, keyTextSize;
  ASSERT_EQ(CryptoAttrList_GetBase64(entryAttrs, "key", &wrappedKey, &wrappedSize), 0u);
  ASSERT_EQ(Crypto_PasswordUnwrapData("{b3E1f09A-7c2D-4e6B-a8F5-1d9C0e37B2a4}", 38,
                                      (const char *)wrappedKey, wrappedSize, &keyText,
                                      &keyTextSize),
            0u);
  EXPECT_EQ(std::string((char *)keyText, keyTextSize).find("type=key:cipher=AES-128:key="), 0u);
  // This buffer holds the key's export text in the clear, so it is wiped before it is freed.
  Crypto_Wipe(keyText, keyTextSize);
  free(keyText);
  free(wrappedKey);
  ASSERT_EQ(CryptoAttrList_GetBase64(entryAttrs, "locator", &locatorText, &locatorSize), 0u);
  // The locator text has 42 characters, and 43 takes in its NUL. The explicit length is needed,
  // since a string built from the literal alone would stop before the NUL and never match.
  EXPECT_EQ(std::string((char *)locatorText, locatorSize),
            std::string("qorvex:key/null/%3cQORVEX%2dEMPTYSTRING%3e", 43))
      << "a raw key's entry names a null locator, NUL included";
  free(locatorText);
  CryptoAttrList_Free(entryAttrs);
  free(entry);
  CryptoAttrList_Free(attrs);

  KeySafeUserKeyList *imported;
  ASSERT_EQ(KeySafeUserKeyList_Import(exported, length, &imported), 0);
  lists_.push_back(imported);
  EXPECT_EQ(KeySafeUserKeyList_GetCount(imported), 2u);
  CryptoKey *k;
  // With two entries the valid indexes are 0 and 1, so -1 and 2 are the nearest values outside on
  // either side.
  EXPECT_EQ(KeySafeUserKeyList_GetKey(imported, -1, &k), KEYSAFE_ERROR_BAD_PARAM);
  EXPECT_EQ(KeySafeUserKeyList_GetKey(imported, 2, &k), KEYSAFE_ERROR_BAD_PARAM);
  ASSERT_EQ(KeySafeUserKeyList_GetKey(imported, 1, &k), 0);
  EXPECT_EQ(memcmp(k->keyData, a_->keyData, 16), 0);
  CryptoKey_Release(k);

  // The phrase entry alone cannot open the phrase pair any more; a context can.
  KeySafeUserKeyList *phraseOnly;
  ASSERT_EQ(KeySafeUserKeyList_Create(&phraseOnly), 0);
  lists_.push_back(phraseOnly);
  ASSERT_EQ(KeySafeUserKeyList_Import(exported, length, &imported), 0);
  KeySafeUserKeyList *first;
  ASSERT_EQ(KeySafeUserKeyList_Create(&first), 0);
  lists_.push_back(first);
  lists_.push_back(imported);
  KeySafe *safe;
  ASSERT_EQ(KeySafe_FromText(text.data(), (uint32)text.size(), &safe), 0);
  // The links run in insertion order, so the one after the list head is the phrase entry. It stays
  // owned by imported.
  KeySafeUserKey *entry0 = CIRCLIST_CONTAINER(imported->keys.next, KeySafeUserKey, links);
  KeySafeUserKeyList_AddWithLocator(first, entry0->locator, entry0->key);
  // Only the locator and key were passed on, without a pass phrase. The failed attempt leaves the
  // safe usable, and the same one is opened through the context next.
  EXPECT_EQ(KeySafe_Unseal(nullptr, safe, first), KEYSAFE_ERROR_NEED_KEY);
  int asked = 0;
  KeyLocatorCtx *ctx;
  ASSERT_TRUE(KeyLocator_CreateCtx(GiveSecret, &asked, &ctx));
  EXPECT_EQ(KeySafe_Unseal(ctx, safe, first), 0);
  // One question is enough to open the safe; a second would mean the callback's answer was asked
  // for again.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Data(safe), "payload");
  KeySafe_Destroy(safe);
  KeyLocator_DestroyCtx(ctx);

  // Another user-key pass phrase setting cannot read the export.
  Preference_SetString("{22222222-2222-2222-2222-222222222222}",
                       KEYSAFE_USERKEY_PASSPHRASE_SETTING);
  KeySafeUserKeyList *none = nullptr;
  // The same text imported twice above, so the setting in force at the time of the import decides,
  // not the one seen at first use.
  EXPECT_EQ(KeySafeUserKeyList_Import(exported, length, &none), KEYSAFE_ERROR_CRYPTO);
  EXPECT_EQ(none, nullptr);
  Preference_SetString(nullptr, KEYSAFE_USERKEY_PASSPHRASE_SETTING);
  free(exported);
}

TEST_F(KeySafeTest, BadUserKeyTexts) {
  char *exported;
  uint32 length;
  ASSERT_EQ(KeySafeUserKeyList_Export(Keys({a_, b_}), &exported, &length), 0);
  std::string good(exported, length);
  free(exported);
  std::string three = good;
  // The count now promises a third entry that the text does not have. The import fails as a whole
  // and hands back no list with the two good entries.
  three.replace(three.find("numkeys=2"), 9, "numkeys=3");
  KeySafeUserKeyList *l = nullptr;
  EXPECT_EQ(KeySafeUserKeyList_Import(three.data(), (uint32)three.size(), &l),
            KEYSAFE_ERROR_CRYPTO);
  EXPECT_EQ(l, nullptr);

  // A locator whose bytes do not end in NUL.
  KeySafeUserKeyList *keys = Keys({a_});
  KeySafeUserKey *entry = CIRCLIST_CONTAINER(keys->keys.next, KeySafeUserKey, links);
  char *entryText;
  uint32 entryLength;
  ASSERT_EQ(KeySafeUserKey_Export(entry, &entryText, &entryLength), 0);
  CryptoAttrList *attrs;
  ASSERT_EQ(CryptoAttrList_Parse(entryText, entryLength, &attrs), 0u);
  const char *noNul = "qorvex:key/list/()";
  // 18 is the length without the NUL. Only the locator is replaced; the wrapped key stays good,
  // and the unchanged text imports below, so the missing NUL alone causes the failure.
  ASSERT_EQ(CryptoAttrList_SetBase64(attrs, "locator", (const uint8 *)noNul, 18), 0u);
  char *badText;
  uint32 badLength;
  ASSERT_EQ(CryptoAttrList_ToText(attrs, FALSE, &badText, &badLength), 0u);
  KeySafeUserKey *back = nullptr;
  EXPECT_EQ(KeySafeUserKey_Import(badText, badLength, &back), KEYSAFE_ERROR_BAD_FORMAT);
  ASSERT_EQ(KeySafeUserKey_Import(entryText, entryLength, &back), 0);
  EXPECT_EQ(memcmp(back->key->keyData, a_->keyData, 16), 0);
  EXPECT_EQ(back->passPhrase, nullptr);
  KeySafeUserKey_Destroy(back);
  free(badText);
  free(entryText);
  CryptoAttrList_Free(attrs);

  // The first form carries a message identifier in front of the English text, the second gives the
  // text alone. 11 is one past the last defined code and takes the fallback.
  EXPECT_STREQ(KeySafeError_ToString(7), "@&!*@*@(msg.keysafe.empty)Key safe contains no locators");
  EXPECT_STREQ(KeySafeError_ToMsgString(6), "Operation not valid on locked key safe");
  EXPECT_STREQ(KeySafeError_ToMsgString(11), "Unknown KeySafe error");
}

TEST_F(KeySafeTest, ChangeAndRecoverUserKeys) {
  KeySafe *safe;
  ASSERT_EQ(KeySafe_Seal(Keys({a_}), (const uint8 *)"d", 1, &safe), 0);
  // This works without an unseal because a freshly sealed safe still holds its bytes.
  ASSERT_EQ(KeySafe_ChangeUserKeys(safe, Keys({b_})), 0);
  char *text;
  uint32 length;
  ASSERT_EQ(KeySafe_ToText(safe, &text, &length), 0);
  KeySafe_Destroy(safe);
  // Both keys must open the safe: the change gives b_ a pair and keeps the one for a_.
  for (CryptoKey *k : {a_, b_}) {
    ASSERT_EQ(KeySafe_FromText(text, length, &safe), 0);
    EXPECT_EQ(KeySafe_Unseal(nullptr, safe, Keys({k})), 0);
    KeySafe *copy;
    // Cloning an open safe gives an open copy, which can be relocked and destroyed apart from its
    // source.
    ASSERT_EQ(KeySafe_Clone(safe, &copy), 0);
    EXPECT_EQ(Data(copy), "d");
    KeySafe_Relock(copy);
    EXPECT_EQ(Data(copy), "<locked>");
    KeySafe_Destroy(copy);
    KeySafe_Destroy(safe);
  }
  free(text);

  // Recovering user keys through a context: phrase pairs whose pass phrase it knows.
  int asked = 0;
  KeyLocatorCtx *ctx;
  ASSERT_TRUE(KeyLocator_CreateCtx(GiveSecret, &asked, &ctx));
  // The cache has to be on before Passwords runs, because making the entry is what fills it.
  // GetUserKeys then finds the key there and the callback count stays 0.
  KeyLocator_EnableKeyCache(ctx);
  ASSERT_EQ(KeySafe_Seal(Passwords({"secret"}, ctx), (const uint8 *)"d", 1, &safe), 0);
  EXPECT_EQ(asked, 0) << "the given pass phrase was used, not the context's";
  KeySafeUserKeyList *recovered;
  ASSERT_EQ(KeySafe_GetUserKeys(safe, ctx, &recovered), 0);
  lists_.push_back(recovered);
  EXPECT_EQ(KeySafeUserKeyList_GetCount(recovered), 1u);
  EXPECT_EQ(asked, 0) << "the key was cached when the entry was made";
  KeySafe_Destroy(safe);
  KeyLocator_DestroyCtx(ctx);
}

// The sealed data (a data key's export text in practice) and the pass phrases
// are wiped from every buffer the safe frees.
TEST_F(KeySafeTest, SealingAndUnsealingLeaveNoSecretsInFreedMemory) {
  using cryptoTest::FreedSecretWatch;
  if (!FreedSecretWatch::Available()) {
    GTEST_SKIP() << "needs the sanitizer runtime's release hook";
  }
  const std::string data = "data-key-export-text-secret", phrase = "pass-phrase-of-the-user";
  KeySafeUserKeyList *keys = Keys({a_});
  KeySafeUserKeyList *phrases = Passwords({phrase.c_str()});
  const std::vector<std::string> secrets = {data, phrase};
  // The lists and the secrets vector are built before this, so buffers freed while making them are
  // not watched. SealedText takes data by reference, so no plain copy of the test's own is freed
  // during the watch.
  FreedSecretWatch::Arm(secrets);
  // The two rounds cover pairs made from a raw key and pairs made from a pass phrase.
  for (KeySafeUserKeyList *l : {keys, phrases}) {
    std::string text = SealedText(l, data);
    KeySafe *safe;
    ASSERT_EQ(KeySafe_FromText(text.data(), (uint32)text.size(), &safe), 0);
    ASSERT_EQ(KeySafe_Unseal(nullptr, safe, l), KEYSAFE_SUCCESS);
    KeySafe_Destroy(safe);
  }
  // The fixture destroys its lists only after the watch has ended, so a clone is destroyed here to
  // have the freeing of a stored pass phrase watched too.
  KeySafeUserKeyList *clone;
  ASSERT_EQ(KeySafeUserKeyList_Clone(phrases, &clone), 0);
  KeySafeUserKeyList_Destroy(clone);
  EXPECT_EQ(FreedSecretWatch::Disarm(), 0) << "a freed buffer still held a secret";
}

} // namespace
