/*
 * Pins the exact bytes of attribute lists, exported keys, wrapped data and key files, then checks
 * that they read back. List tests build or parse a text and walk it with the iterator; key tests
 * go through export, import or a file and compare the raw key bytes. For the wrapped form a
 * counting random source makes salt and IV predictable, so the openssl tool can derive the key and
 * decrypt without the library's help. The counter is a shared global, so that test resets it first
 * and removes the source right after wrapping.
 */
#include "lib/crypto/cryptoAttrList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/testing/command.h"
#include "lib/testing/hexBytes.h"
#include "lib/testing/tempDir.h"

namespace {

using qtest::ReadFile;
using qtest::ToHex;

// EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this function has
// to return a string. A command that did not start counts as -1, so it fails too.
std::string RunCommand(const std::string &cmd) {
  qtest::CommandResult r = qtest::RunCommand(cmd);
  EXPECT_EQ(r.started ? r.status : -1, 0) << cmd;
  return r.output;
}

// Random bytes 0, 1, 2, ... so that salts and IVs are known.
uint8 nextRandom;
CryptoError CountingBytes(CryptoRandomSource *, uint8 *buffer, uint32 size) {
  for (uint32 i = 0; i < size; i++) {
    buffer[i] = nextRandom++;
  }
  return CRYPTO_ERROR_SUCCESS;
}
// Both functions draw on one counter, so the bytes run on without a break whichever is called.
// After 255 the uint8 starts at 0 again.
CryptoRandomSource countingSource = {CountingBytes, CountingBytes, nullptr};

// Bytes run first, first + 1, and so on. 32 are filled, enough for AES-256; AES-128 uses only the
// first 16. The caller releases the key.
CryptoKey *KeyOf(const char *cipherName, uint8 first) {
  CryptoCipher *cipher;
  EXPECT_EQ(CryptoCipher_FromString(cipherName, &cipher), 0u);
  uint8 bytes[32];
  for (int i = 0; i < 32; i++) {
    bytes[i] = (uint8)(first + i);
  }
  CryptoKey *key = nullptr;
  EXPECT_EQ(CryptoKey_Create(cipher, bytes, CryptoCipher_GetKeySize(cipher), &key), 0u);
  return key;
}

std::string KeyBytes(CryptoKey *key) {
  const uint8 *data;
  uint32 size;
  CryptoKey_GetKeyData(key, &data, &size);
  return ToHex(data, size);
}

TEST(CryptoAttrList, WritesEscapesInOrder) {
  CryptoAttrList *list;
  ASSERT_EQ(CryptoAttrList_Create(&list), 0u);
  ASSERT_EQ(CryptoAttrList_Set(list, "a:b", "x=y%"), 0u);
  // Space (0x20) and '~' (0x7e) are the two ends of the plain range and stay as they are, while
  // 0x01, 0x7f and 0xff are escaped.
  ASSERT_EQ(CryptoAttrList_Set(list, "ctl", "\x01 \x7f\xff~"), 0u);
  ASSERT_EQ(CryptoAttrList_SetUInt(list, "n", 4294967295u), 0u);
  ASSERT_EQ(CryptoAttrList_Set(list, "a:b", "again"), 0u); // keeps its place
  char *text;
  uint32 length;
  ASSERT_EQ(CryptoAttrList_ToText(list, FALSE, &text, &length), 0u);
  EXPECT_STREQ(text, "a%3ab=again:ctl=%01 %7f%ff~:n=4294967295");
  EXPECT_EQ(length, strlen(text));
  free(text);
  ASSERT_EQ(CryptoAttrList_Set(list, "a:b", "x=y%"), 0u);
  ASSERT_EQ(CryptoAttrList_ToText(list, TRUE, &text, &length), 0u);
  EXPECT_STREQ(text, "a%3ab=x%3dy%25\nctl=%01 %7f%ff~\nn=4294967295\n");
  free(text);

  CryptoAttrListIter *it = CryptoAttrListIter_Create(list);
  const char *name, *value;
  std::vector<std::string> names;
  // The iterator gives unescaped names, so the first is "a:b", not "a%3ab".
  while (CryptoAttrListIter_Next(it, &name, &value)) {
    names.push_back(name);
  }
  CryptoAttrListIter_Free(it);
  EXPECT_EQ(names, (std::vector<std::string>{"a:b", "ctl", "n"}));
  CryptoAttrList_Free(list);

  ASSERT_EQ(CryptoAttrList_Create(&list), 0u);
  ASSERT_EQ(CryptoAttrList_ToText(list, FALSE, &text, &length), 0u);
  EXPECT_STREQ(text, "");
  free(text);
  CryptoAttrList_Free(list);
}

TEST(CryptoAttrList, ParsesBothModes) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // The cases cover an item without '=', empty items, CR LF, escapes cut short or with a wrong
  // digit, uppercase hex, a repeated name and a second '='.
  const Case cases[] = {
      {"x", {{"x", ""}}},
      {"a=1::b=2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"a%3ab=x%3dy%25", {{"a:b", "x=y%"}}},
      {"v=%4", {{"v", "%4"}}},
      {"v=%4g%", {{"v", "%4g%"}}},
      {"v=%%41", {{"v", "%A"}}},
      {"v=%7E%7e", {{"v", "~~"}}},
      {"a=1\nb=2\na=3\n", {{"a", "3"}, {"b", "2"}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    CryptoAttrList *list;
    ASSERT_EQ(CryptoAttrList_Parse(c.text.data(), (uint32)c.text.size(), &list), 0u);
    CryptoAttrListIter *it = CryptoAttrListIter_Create(list);
    std::vector<std::pair<std::string, std::string>> got;
    const char *name, *value;
    while (CryptoAttrListIter_Next(it, &name, &value)) {
      got.emplace_back(name, value);
    }
    CryptoAttrListIter_Free(it);
    EXPECT_EQ(got, c.pairs);
    CryptoAttrList_Free(list);
  }
}

TEST(CryptoAttrList, TypedGetters) {
  const std::string text = "dec=1000:hex=0x3e8:oct=01750:sp=  7:bad=12a:empty=:neg=-1:"
                           "big=4294967296:b64=AAECAw%3d%3d:junk=%21%21";
  CryptoAttrList *list;
  ASSERT_EQ(CryptoAttrList_Parse(text.data(), (uint32)text.size(), &list), 0u);
  struct Case {
    const char *name;
    CryptoError err;
    uint32 value;
  };
  // The codes are the numbers behind the names in the getters: 1 is CRYPTO_ERROR_OPERATION_FAILED
  // and 11 is CRYPTO_ERROR_NAME_NOT_FOUND. "-1" is accepted and wraps to the largest uint32.
  const Case cases[] = {
      {"dec", 0, 1000}, {"hex", 0, 1000}, {"oct", 0, 1000}, {"sp", 0, 7},      {"bad", 1, 0},
      {"empty", 1, 0},  {"neg", 0, ~0u},  {"big", 1, 0},    {"absent", 11, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value no case expects, so a getter that fails without clearing it shows up.
    uint32 v = 99;
    EXPECT_EQ(CryptoAttrList_GetUInt(list, c.name, &v), c.err);
    EXPECT_EQ(v, c.value);
  }
  EXPECT_STREQ(CryptoAttrList_Get(list, "absent"), "");
  uint8 *bytes;
  uint32 size;
  EXPECT_EQ(CryptoAttrList_GetBase64(list, "absent", &bytes, &size), 11u);
  EXPECT_EQ(CryptoAttrList_GetBase64(list, "junk", &bytes, &size), 1u);
  ASSERT_EQ(CryptoAttrList_GetBase64(list, "b64", &bytes, &size), 0u);
  EXPECT_EQ(ToHex(bytes, size), "00010203");
  free(bytes);
  // Failed reads leave the flag alone; it records failed additions.
  EXPECT_FALSE(CryptoAttrList_GetError(list));
  CryptoAttrList_Free(list);
}

TEST(CryptoKeyExport, PlainTextIsExactAndImports) {
  CryptoKey *key = KeyOf("AES-128", 0);
  char *text;
  uint32 length;
  ASSERT_EQ(CryptoKey_Export(key, nullptr, &text, &length), 0u);
  // 16 bytes make 22 base-64 digits and two '=', each written as "%3d".
  EXPECT_STREQ(text, "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d");
  // A password given for an unwrapped key is ignored, so both rounds have to succeed.
  for (const char *password : {(const char *)nullptr, "unused"}) {
    SCOPED_TRACE(password != nullptr ? password : "none");
    CryptoKey *back;
    ASSERT_EQ(CryptoKey_Import(text, length, password, &back), 0u);
    EXPECT_EQ(KeyBytes(back), KeyBytes(key));
    EXPECT_EQ(CryptoKey_GetCipher(back), CryptoKey_GetCipher(key));
    CryptoKey_Release(back);
  }
  free(text);

  struct Case {
    const char *text;
  };
  // In turn: no type, an unknown type, an unknown cipher, 16 key bytes where AES-256 needs 32, and
  // no key at all.
  const Case bad[] = {{"cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d"},
                      {"type=pubkey"},
                      {"type=key:cipher=AES-999:key=AAECAwQFBgcICQoLDA0ODw%3d%3d"},
                      {"type=key:cipher=AES-256:key=AAECAwQFBgcICQoLDA0ODw%3d%3d"},
                      {"type=key:cipher=AES-128"}};
  for (const Case &c : bad) {
    SCOPED_TRACE(c.text);
    // Not null, so the check below proves that a failed import clears it.
    CryptoKey *back = (CryptoKey *)1;
    // ImportStandard has other codes for some of these, but CryptoKey_Import goes on to the
    // ciphers' own importers and ends with 1.
    EXPECT_EQ(CryptoKey_Import(c.text, (uint32)strlen(c.text), nullptr, &back), 1u);
    EXPECT_EQ(back, nullptr);
  }
  CryptoKey_Release(key);
}

// The wrapped form, opened independently with the openssl tool.
TEST(CryptoKeyExport, PasswordWrappedFormOpensWithOpenssl) {
  nextRandom = 0;
  CryptoRandom_SetSource(&countingSource);
  const char data[] = "secret bytes";
  char *text;
  uint32 length;
  ASSERT_EQ(Crypto_PasswordWrapData("pw", 2, (const uint8 *)data, 12, &text, &length), 0u);
  CryptoRandom_SetSource(nullptr);
  const std::string s(text, length);
  // Salt = bytes 0..7, then the IV = bytes 8..23.
  const std::string prefix = "type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:"
                             "rounds=1000:salt=AAECAwQFBgc%3d:mac=HMAC-SHA-1:data=";
  ASSERT_EQ(s.substr(0, prefix.size()), prefix);
  std::string b64 = s.substr(prefix.size());
  for (size_t p; (p = b64.find("%3d")) != std::string::npos;) {
    b64.replace(p, 3, "=");
  }
  // The tool prints hex digits with colons, which are removed below to fit the -K option. 16 bytes
  // is the AES-128 key size.
  std::string key = RunCommand("openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt pass:pw "
                               "-kdfopt hexsalt:0001020304050607 -kdfopt iter:1000 PBKDF2");
  key.erase(std::remove(key.begin(), key.end(), ':'), key.end());
  key.erase(key.find_last_not_of("\n") + 1);
  qtest::TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/wrapXXXXXX"));
  std::string blob = dir.Path("blob");
  std::ofstream(blob) << b64;
  std::string sealed = RunCommand("openssl base64 -d -A -in " + blob);
  // The layout is 16 bytes of IV, the 12 data bytes padded to one 16-byte block, and 20 bytes of
  // HMAC-SHA-1.
  ASSERT_EQ(sealed.size(), 16u + 16u + 20u);
  EXPECT_EQ(ToHex((const uint8 *)sealed.data(), 16), "08090a0b0c0d0e0f1011121314151617");
  std::ofstream(blob, std::ios::binary).write(sealed.data() + 16, 16);
  EXPECT_EQ(RunCommand("openssl enc -d -aes-128-cbc -K " + key + " -iv " +
                       ToHex((const uint8 *)sealed.data(), 16) + " -in " + blob),
            "secret bytes");
  ASSERT_TRUE(dir.Remove());

  uint8 *back;
  uint32 backLength;
  ASSERT_EQ(Crypto_PasswordUnwrapData("pw", 2, text, length, &back, &backLength), 0u);
  EXPECT_EQ(std::string((char *)back, backLength), "secret bytes");
  free(back);
  // One letter in the other case gives another key; 8 is CRYPTO_ERROR_BAD_PASSWORD.
  EXPECT_EQ(Crypto_PasswordUnwrapData("pW", 2, text, length, &back, &backLength), 8u);
  EXPECT_EQ(back, nullptr);

  // The round count comes from the text: a huge one is refused, not derived.
  for (const char *rounds : {"rounds=1000001", "rounds=2147483647"}) {
    SCOPED_TRACE(rounds);
    std::string hostile = s;
    // Both counts pass the INT32_MAX test in Crypto_PasswordUnwrapData, 2147483647 being the limit
    // itself, so the refusal has to come from the key derivation.
    hostile.replace(hostile.find("rounds=1000"), strlen("rounds=1000"), rounds);
    EXPECT_EQ(Crypto_PasswordUnwrapData("pw", 2, hostile.data(), (uint32)hostile.size(), &back,
                                        &backLength),
              CRYPTO_ERROR_OPERATION_FAILED);
    EXPECT_EQ(back, nullptr);
  }
  free(text);
}

TEST(CryptoKeyExport, WrappedKeyNeedsTheRightPassword) {
  CryptoKey *key = KeyOf("AES-256", 5);
  char *text;
  uint32 length;
  ASSERT_EQ(CryptoKey_Export(key, "open sesame", &text, &length), 0u);
  EXPECT_EQ(std::string(text).find("type=wrappedData:"), 0u);
  CryptoKey *back;
  ASSERT_EQ(CryptoKey_Import(text, length, "open sesame", &back), 0u);
  EXPECT_EQ(KeyBytes(back), KeyBytes(key));
  CryptoKey_Release(back);
  // Import reports 1 for a wrong and for a missing password, because its fall-back replaces the
  // first error. ImportEncryptedKey keeps them apart as 8 and 7.
  EXPECT_EQ(CryptoKey_Import(text, length, "wrong", &back), 1u);
  EXPECT_EQ(CryptoKey_Import(text, length, nullptr, &back), 1u);
  EXPECT_EQ(ImportEncryptedKey(text, length, nullptr, &back), 7u);
  EXPECT_EQ(ImportEncryptedKey(text, length, "wrong", &back), 8u);

  // Wrapped twice: the inner text needs a password the import does not pass on.
  char *outer;
  uint32 outerLength;
  ASSERT_EQ(Crypto_PasswordWrapData("p", 1, (const uint8 *)text, length, &outer, &outerLength), 0u);
  // "p" opens the outer layer, the inner type is wrappedData again, and ImportStandard reaches it
  // with a null password, hence 7.
  EXPECT_EQ(ImportEncryptedKey(outer, outerLength, "p", &back), 7u);
  free(outer);
  free(text);
  CryptoKey_Release(key);
}

class KeyFileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.Make("/tmp/keyFileXXXXXX")); }
  void TearDown() override { ASSERT_TRUE(tmp_.Remove()); }
  qtest::TempDir tmp_;
};

TEST_F(KeyFileTest, WritesOwnerOnlyAndReadsBack) {
  CryptoKey *key = KeyOf("AES-128", 0);
  std::string path = tmp_.Path("vm.key");
  // An existing file keeps its mode when merely reopened, so this older one at 0644 shows that
  // writing really ends with 0600.
  std::ofstream(path) << "an older, world-readable file\n";
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(CryptoKey_WriteToFile(key, nullptr, path.c_str()), 0u);
  EXPECT_EQ(ReadFile(path), "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  CryptoKey *back;
  ASSERT_EQ(CryptoKey_ReadFromFile(path.c_str(), nullptr, &back), 0u);
  EXPECT_EQ(KeyBytes(back), KeyBytes(key));
  CryptoKey_Release(back);

  std::string wrapped = tmp_.Path("wrapped.key");
  ASSERT_EQ(CryptoKey_WriteToFile(key, "pw", wrapped.c_str()), 0u);
  std::string contents = ReadFile(wrapped);
  EXPECT_EQ(contents.find('\n'), contents.size() - 1) << "exactly one newline, at the end";
  ASSERT_EQ(stat(wrapped.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(CryptoKey_ReadFromFile(wrapped.c_str(), "pw", &back), 0u);
  EXPECT_EQ(KeyBytes(back), KeyBytes(key));
  CryptoKey_Release(back);
  EXPECT_EQ(CryptoKey_ReadFromFile(wrapped.c_str(), "other", &back), 1u);

  // A missing file and a missing directory share the code 9, which keeps them apart from the 1 of
  // a wrong password.
  EXPECT_EQ(CryptoKey_ReadFromFile(tmp_.Path("missing").c_str(), nullptr, &back), 9u);
  EXPECT_EQ(CryptoKey_WriteToFile(key, nullptr, tmp_.Path("no/such/dir/k").c_str()), 9u);
  CryptoKey_Release(key);
}

} // namespace
