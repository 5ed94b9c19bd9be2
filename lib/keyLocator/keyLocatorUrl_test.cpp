/*
 * Checks the text form of key locators by reading literal texts, writing them again and comparing
 * bytes or error codes. ToUrl and Reread carry most of the round trips, and the tables pair each
 * input with its expected text or result. The last test builds real keys and pairs, because
 * wrapped keys differ from run to run and can only be compared by prefix or after unwrapping. It
 * also changes the pass phrase setting for a moment, which is state outside the test.
 */
#include "lib/keyLocator/keyLocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/crypto/cryptoAttrList.h"
#include "lib/crypto/cryptoInt.h"
#include "lib/keyLocator/keyLocatorInt.h"
#include "lib/user/preference.h"

namespace {

// A failed write is recorded without stopping the test and gives an empty string, so the caller's
// own comparison then fails as well.
std::string ToUrl(const KeyLocator *l) {
  char *text = nullptr;
  EXPECT_EQ(KeyLocator_ToUrl(l, &text), 0);
  std::string s = text != nullptr ? text : "";
  free(text);
  return s;
}

// Reads a text and writes it again.
std::string Reread(const std::string &text, KeyLocatorError expect = KEYLOCATOR_SUCCESS) {
  KeyLocator *l = nullptr;
  EXPECT_EQ(KeyLocator_FromUrl(text.c_str(), &l), expect) << text;
  if (l == nullptr) {
    return "";
  }
  std::string s = ToUrl(l);
  KeyLocator_Destroy(l);
  return s;
}

TEST(KeyLocatorUrl, WritesAndReadsEveryKind) {
  // The expected null locator has its token escaped, since the writer passes it through as an
  // ordinary value. The first three cases show that three spellings of it lead to this one text.
  const std::string nullText = "qorvex:key/null/%3cQORVEX%2dEMPTYSTRING%3e";
  struct Case {
    std::string in, out;
  };
  // Input and output differ where the writer normalises: names lose their odd case, "-5x" keeps
  // only -5 and becomes %2d5, "x" becomes 0, and script data gains %00 for the terminator it is
  // read back with.
  const Case cases[] = {
      {nullText, nullText},
      {"qorvex:key/null/<QORVEX-EMPTYSTRING>", nullText},
      {"QORVEX:KEY/NULL/<qorvex-emptystring>", nullText},
      {"qorvex:key/list/()", "qorvex:key/list/()"},
      {"qorvex:key/list/(<QORVEX-EMPTYSTRING>)", "qorvex:key/list/()"},
      {"qorvex:key/role/id1/ADMINRECOVERY", "qorvex:key/role/id1/adminRecovery"},
      {"qorvex:key/ldap/a%3d/<QORVEX-NULL>/srv/-5x/true/cn%3dx",
       "qorvex:key/ldap/a%3d/<QORVEX-NULL>/srv/%2d5/TRUE/cn%3dx"},
      {"qorvex:key/ldap/a/%3cQORVEX%2dNULL%3e/%3cqorvex%2demptystring%3e/x/False/t",
       "qorvex:key/ldap/a/<QORVEX-NULL>/<QORVEX-EMPTYSTRING>/0/FALSE/t"},
      {"qorvex:key/script/s/%80%ff/abc", "qorvex:key/script/s/%80%ff/abc%00"},
      {"qorvex:key/phrase/u/rounds%3d1000", "qorvex:key/phrase/u/rounds%3d1000"},
      {"qorvex:key/list/(role/a/obfuscation,list/(null/<QORVEX-EMPTYSTRING>),role/b/"
       "adminIdent)",
       "qorvex:key/list/(role/a/obfuscation,list/(null/%3cQORVEX%2dEMPTYSTRING%3e),role/b/"
       "adminIdent)"},
      {"qorvex:key/role/id/obfuscation/anything after is ignored",
       "qorvex:key/role/id/obfuscation"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Reread(c.in), c.out);
  }

  KeyLocator *script;
  ASSERT_EQ(KeyLocator_FromUrl("qorvex:key/script/s/%80%ff/abc", &script), 0);
  const KeyLocatorIndirect *ind = KeyLocator_GetIndirect(script);
  EXPECT_STREQ(ind->u.script.path, "\x80\xff");
  EXPECT_EQ(ind->u.script.dataSize, 4u) << "the data comes back with its terminator";
  KeyLocator_Destroy(script);
}

TEST(KeyLocatorUrl, RejectsBadTexts) {
  // Each text breaks one rule of the reader, for instance an empty last field, text after a
  // closing parenthesis, a null token where a value is required, a cut-off escape, an unknown name
  // or a missing field.
  const char *const bad[] = {
      "qorvex:lock/null/<QORVEX-EMPTYSTRING>",
      "qorvex:key/nothing/x",
      "qorvex:key/null/x",
      "qorvex:key/null/",
      "qorvex:key/list/()x",
      "qorvex:key/list/(",
      "qorvex:key/list/(<QORVEX-NULL>)",
      "qorvex:key/role/id/%4",
      "qorvex:key/role/id/boss",
      "qorvex:key/role/<QORVEX-NULL>/obfuscation",
      "qorvex:key/ldap/a/b/c/1/maybe/t",
      "qorvex:key/ldap/a/b/c/1/TRUE",
      "qorvex:key/pair/(null/<QORVEX-EMPTYSTRING>,HMAC%2dSHA%2d1)",
      "qorvex:key",
      "",
  };
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    // Starts as a non-null dummy, so the check for nullptr below proves that KeyLocator_FromUrl
    // clears its output on failure.
    KeyLocator *l = (KeyLocator *)1;
    EXPECT_EQ(KeyLocator_FromUrl(text, &l), KEYLOCATOR_ERROR_BAD_LOCATOR);
    EXPECT_EQ(l, nullptr);
  }
  KeyLocator *l;
  // These two are well formed as text but fail on their contents, so the codes differ: an
  // unaccepted keyed hash is a crypto error, and "!!", which is not Base64, reports the
  // out-of-memory code.
  EXPECT_EQ(KeyLocator_FromUrl("qorvex:key/pair/(null/<QORVEX-EMPTYSTRING>,MD5,AAAA)", &l),
            KEYLOCATOR_ERROR_CRYPTO);
  EXPECT_EQ(KeyLocator_FromUrl("qorvex:key/pair/(null/<QORVEX-EMPTYSTRING>,HMAC%2dSHA%2d1,"
                               "%21%21)",
                               &l),
            KEYLOCATOR_ERROR_NOMEM);
}

// Lists inside lists: a text nesting deeper than any real one is refused, so a
// hostile text can neither exhaust the stack nor be rescanned once per level.
TEST(KeyLocatorUrl, NestingIsBounded) {
  auto nested = [](int levels) {
    std::string text = "qorvex:key/";
    for (int i = 0; i < levels; i++) {
      text += "list/(";
    }
    text += "null/<QORVEX-EMPTYSTRING>";
    return text + std::string(levels, ')');
  };
  struct Case {
    int levels;
    KeyLocatorError result;
  };
  // With 64 lists the innermost null locator sits at depth 64, the last one allowed; with 65
  // ReadLocator refuses it at depth 65. The 200000 case already fails in the first group scan, at
  // the 66th parenthesis.
  const Case cases[] = {
      {3, KEYLOCATOR_SUCCESS},
      {64, KEYLOCATOR_SUCCESS},
      {65, KEYLOCATOR_ERROR_BAD_LOCATOR},
      {200000, KEYLOCATOR_ERROR_BAD_LOCATOR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.levels);
    KeyLocator *l = nullptr;
    EXPECT_EQ(KeyLocator_FromUrl(nested(c.levels).c_str(), &l), c.result);
    EXPECT_EQ(l != nullptr, c.result == KEYLOCATOR_SUCCESS);
    KeyLocator_Destroy(l);
  }
}

// Values spelled like tokens are written escaped, yet the reader compares after unescaping. So the
// first comes back as NULL and the second as an empty string, not as the text put in.
TEST(KeyLocatorUrl, TokensCannotBeValues) {
  KeyLocator *l;
  ASSERT_EQ(KeyLocator_CreateLdap("<QORVEX-NULL>", "<QORVEX-EMPTYSTRING>", 7, FALSE, "t", &l), 0);
  std::string text = ToUrl(l);
  EXPECT_NE(text.find("/%3cQORVEX%2dNULL%3e/%3cQORVEX%2dEMPTYSTRING%3e/7/FALSE/t"),
            std::string::npos);
  KeyLocator_Destroy(l);
  ASSERT_EQ(KeyLocator_FromUrl(text.c_str(), &l), 0);
  EXPECT_EQ(KeyLocator_GetIndirect(l)->u.ldap.first, nullptr);
  EXPECT_STREQ(KeyLocator_GetIndirect(l)->u.ldap.second, "");
  KeyLocator_Destroy(l);
}

TEST(KeyLocatorUrl, RawKeysAndPairsRoundTrip) {
  CryptoCipher *cipher;
  ASSERT_EQ(CryptoCipher_FromString("AES-192", &cipher), 0u);
  CryptoKey *key;
  ASSERT_EQ(CryptoKey_Generate(cipher, &key), 0u);
  KeyLocator *raw, *safe, *pairA, *pairB, *role;
  ASSERT_EQ(KeyLocator_CreateRawKey(key, &raw), 0);
  std::string rawText = ToUrl(raw);
  EXPECT_EQ(rawText.find("qorvex:key/rawkey/type%3dwrappedData%3a"), 0u)
      << "a raw key travels wrapped";
  KeyLocator *back;
  ASSERT_EQ(KeyLocator_FromUrl(rawText.c_str(), &back), 0);
  ASSERT_EQ(KeyLocator_GetType(back), KEYLOCATOR_TYPE_RAWKEY);
  // An AES-192 key has 192 / 8 = 24 bytes.
  EXPECT_EQ(memcmp(back->u.key->keyData, key->keyData, 24), 0);
  KeyLocator_Destroy(back);
  // The wrapping pass phrase is a setting whose default is the fixed value.
  std::string wrapped;
  // Undoes the escaping by hand, without using the reader under test. A '%' takes two hex digits,
  // and i += 2 plus the loop's own step moves past all three characters.
  for (size_t i = strlen("qorvex:key/rawkey/"); i < rawText.size(); i++) {
    if (rawText[i] == '%') {
      wrapped += (char)std::stoi(rawText.substr(i + 1, 2), nullptr, 16);
      i += 2;
    } else {
      wrapped += rawText[i];
    }
  }
  // Spelled out here instead of using the macro, so a changed default makes the unwrap fail. The
  // 38 passed below is its length without the NUL.
  const char defaultPhrase[] = "{2E9B5D13-6C0A-4F7E-9D21-3A5C0E8F6B72}";
  uint8 *exported;
  uint32 exportedSize;
  ASSERT_EQ(Crypto_PasswordUnwrapData(defaultPhrase, 38, wrapped.data(), (uint32)wrapped.size(),
                                      &exported, &exportedSize),
            0u);
  EXPECT_EQ(std::string((char *)exported, exportedSize).find("type=key:cipher=AES-192:key="), 0u);
  Crypto_Wipe(exported, exportedSize);
  free(exported);
  // With another pass phrase in the setting, the text written earlier can no longer be imported.
  Preference_SetString("{11111111-1111-1111-1111-111111111111}", KEYLOCATOR_PASSPHRASE_SETTING);
  EXPECT_EQ(KeyLocator_FromUrl(rawText.c_str(), &back), KEYLOCATOR_ERROR_CRYPTO);
  Preference_SetString(nullptr, KEYLOCATOR_PASSPHRASE_SETTING);

  // The shape of a key safe: a list of pairs, in order.
  ASSERT_EQ(KeyLocator_CreateList(&safe), 0);
  ASSERT_EQ(KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_IDENT, &role), 0);
  ASSERT_EQ(KeyLocator_CreatePair(role, key, (const uint8 *)"first", 5, &pairA), 0);
  ASSERT_EQ(KeyLocator_CreatePair(raw, key, (const uint8 *)"second", 6, &pairB), 0);
  KeyLocator_ListAddLast(safe, pairA);
  KeyLocator_ListAddLast(safe, pairB);
  std::string text = ToUrl(safe);
  EXPECT_EQ(text.find("qorvex:key/list/(pair/(role/"), 0u);
  EXPECT_NE(text.find("/adminIdent,HMAC%2dSHA%2d1,"), std::string::npos);
  EXPECT_NE(text.find("),pair/(rawkey/"), std::string::npos);
  // The first parenthesis closes the last pair, the second the list.
  EXPECT_EQ(text.substr(text.size() - 2), "))");
  // A raw key is wrapped again with a new salt; everything before it is the same.
  size_t raw0 = text.find("rawkey/");
  // The compared prefix covers the whole first pair and the start of the second, so the locked
  // data of the first must survive byte for byte.
  EXPECT_EQ(Reread(text).substr(0, raw0), text.substr(0, raw0));
  ASSERT_EQ(KeyLocator_FromUrl(text.c_str(), &back), 0);
  const char *expected[] = {"first", "second"};
  int i = 0;
  for (KeyLocator *m = KeyLocator_ListFirst(back); m != nullptr;
       m = KeyLocator_ListNext(back, m), i++) {
    uint8 *data;
    uint32 size;
    // The key is handed in directly, so no context is needed to look one up.
    ASSERT_EQ(KeyLocator_UnwrapPair(nullptr, m, key, FALSE, &data, &size), 0);
    EXPECT_EQ(std::string((char *)data, size), expected[i]);
    free(data);
  }
  // Catches a list that came back too short, which the loop alone would accept.
  EXPECT_EQ(i, 2);
  KeyLocator_Destroy(back);
  // The list owns pairA and pairB, so they go with it. CreatePair took role and raw as const, and
  // they are still ours to destroy.
  KeyLocator_Destroy(safe);
  KeyLocator_Destroy(role);
  KeyLocator_Destroy(raw);
  CryptoKey_Release(key);
}

} // namespace
