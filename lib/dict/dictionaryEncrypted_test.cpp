// Encrypted dictionaries (lib/dict/dictionaryEncrypted.cpp), tested here because
// they need the crypto library linked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "lib/crypto/cryptoTestInt.h"
#include "lib/dict/dictionary.h"
#include "lib/dict/dictionaryInt.h"
#include "lib/dict/dictll.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/growBuf.h"
#include "lib/testing/tempDir.h"
#include "lib/user/msg.h"

namespace {

using qtest::ReadFile;
using qtest::WriteFile;

class EncryptedDictTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/encDictXXXXXX"));
    CryptoCipher *cipher;
    ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0u);
    ASSERT_EQ(CryptoKey_Generate(cipher, &userKey_), 0u);
    ASSERT_EQ(KeySafeUserKeyList_Create(&keys_), 0);
    ASSERT_EQ(KeySafeUserKeyList_AddKey(keys_, userKey_), 0);
    ASSERT_EQ(KeySafeUserKeyList_AddPassword(keys_, "pw"), 0);
  }
  void TearDown() override {
    for (Dictionary *d : dicts_) {
      DictionaryReleaseKeys(d);
      Dictionary_Free(d);
    }
    KeySafeUserKeyList_Destroy(keys_);
    CryptoKey_Release(userKey_);
    ASSERT_TRUE(tmp_.Remove());
  }
  Dictionary *New() {
    dicts_.push_back(Dictionary_Create());
    return dicts_.back();
  }
  Dictionary *Load(const std::string &path) {
    Dictionary *d = New();
    EXPECT_TRUE(Dictionary_Load(d, path.c_str(), 0));
    return d;
  }
  // What the dictionary writer puts in an encrypted file: the leading comments,
  // the header entries, then the encrypted part.
  std::string EncryptedText(Dictionary *d) {
    GrowBuf out;
    GrowBuf_Init(&out);
    for (DictionaryLine *l = d->firstLine; l != nullptr && l->length > 0 && l->text[0] == '#';
         l = l->next) {
      GrowBuf_Append(&out, l->text, l->length);
      GrowBuf_Append(&out, "\n", 1);
    }
    for (DictionaryEntry *e = d->firstEntry; e != nullptr; e = e->next) {
      if (e->header) {
        char *value = DictionaryFileValueText(e);
        DictLL_FormatLine(&out, e->name, value);
        free(value);
      }
    }
    EXPECT_TRUE(DictionaryAppendEncryptedPart(d, &out));
    std::string s((const char *)GrowBuf_Get(&out), GrowBuf_GetSize(&out));
    GrowBuf_Destroy(&out);
    return s;
  }
  std::string Path(const char *name) const { return tmp_.Path(name); }
  static std::string Get(Dictionary *d, const char *name) {
    char *v = Dictionary_GetStringFmt(d, nullptr, "%s", name);
    std::string s = v != nullptr ? v : "<none>";
    free(v);
    return s;
  }
  // An encrypted file holding a comment, a header entry, a plain entry and two
  // secret entries.
  std::string MakeEncryptedFile() {
    WriteFile(Path("vm.rux"), "# made by the test\nconfig.version = \"8\"\nname = \"dev box\"\n"
                              "secret = \"s3cr3t\"\n");
    Dictionary *d = Load(Path("vm.rux"));
    const char *version = "8", *name = "dev box";
    Dictionary_Set(d, &version, DICT_STRING | DICT_HEADER, "config.version");
    Dictionary_Set(d, &name, DICT_STRING | DICT_PLAIN, "displayName");
    EXPECT_TRUE(Dictionary_Rekey(d, keys_));
    EXPECT_TRUE(Dictionary_IsEncrypted(d));
    std::string text = EncryptedText(d);
    WriteFile(Path("enc.rux"), text);
    return text;
  }
  qtest::TempDir tmp_;
  CryptoKey *userKey_ = nullptr;
  KeySafeUserKeyList *keys_ = nullptr;
  std::vector<Dictionary *> dicts_;
};

TEST_F(EncryptedDictTest, ClearPartStaysReadable) {
  std::string text = MakeEncryptedFile();
  EXPECT_EQ(text.find("# made by the test\nconfig.version = \"8\"\ndisplayName = \"dev box\"\n"
                      "encryption.keySafe = \"qorvex:key/list/(pair/("),
            0u);
  EXPECT_NE(text.find("\nencryption.data = \""), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << "secrets never appear in the clear";

  Dictionary *d = Load(Path("enc.rux"));
  EXPECT_TRUE(Dictionary_IsEncrypted(d));
  EXPECT_EQ(Dictionary_GetKeySafe(d), nullptr);
  EXPECT_EQ(Get(d, "secret"), "<none>");
  EXPECT_FALSE(Dictionary_Unlock(d, nullptr, nullptr, 0));
  EXPECT_FALSE(Dictionary_Rekey(d, nullptr)) << "a locked dictionary cannot be rekeyed";
  EXPECT_TRUE(Dictionary_IsDefined(d, "encryption.data")) << "and its data is kept";
  EXPECT_TRUE(Dictionary_IsDefined(d, "encryption.keySafe"));
}

TEST_F(EncryptedDictTest, UnlocksWithKeyOrPassword) {
  MakeEncryptedFile();
  KeySafeUserKeyList *keyOnly, *other;
  ASSERT_EQ(KeySafeUserKeyList_Create(&keyOnly), 0);
  ASSERT_EQ(KeySafeUserKeyList_AddKey(keyOnly, userKey_), 0);
  ASSERT_EQ(KeySafeUserKeyList_Create(&other), 0);
  CryptoKey *stranger;
  CryptoCipher *cipher;
  ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0u);
  ASSERT_EQ(CryptoKey_Generate(cipher, &stranger), 0u);
  ASSERT_EQ(KeySafeUserKeyList_AddKey(other, stranger), 0);
  struct Case {
    const char *name;
    KeySafeUserKeyList *keys;
    const char *password;
    Bool ok;
  };
  const Case cases[] = {
      {"user key", keyOnly, nullptr, TRUE},          {"password", nullptr, "pw", TRUE},
      {"wrong password", nullptr, "PW", FALSE},      {"other key", other, nullptr, FALSE},
      {"other key and password", other, "pw", TRUE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Dictionary *d = Load(Path("enc.rux"));
    EXPECT_EQ(Dictionary_Unlock(d, c.keys, c.password, 0), c.ok);
    if (c.ok) {
      EXPECT_NE(Dictionary_GetKeySafe(d), nullptr);
      EXPECT_EQ(Get(d, "secret"), "s3cr3t");
      EXPECT_EQ(Get(d, "name"), "dev box");
      EXPECT_FALSE(Dictionary_IsDefined(d, "encryption.data"));
      EXPECT_TRUE(Dictionary_Unlock(d, nullptr, nullptr, 0)) << "already unlocked";
    } else {
      EXPECT_EQ(Dictionary_GetKeySafe(d), nullptr);
      EXPECT_TRUE(Dictionary_IsDefined(d, "encryption.data"));
      EXPECT_EQ(Get(d, "secret"), "<none>");
    }
  }
  KeySafeUserKeyList_Destroy(keyOnly);
  KeySafeUserKeyList_Destroy(other);
  CryptoKey_Release(stranger);
}

// A key-locator context opens the key safe through its prompt: the pass phrase
// it answers (or declines to answer) decides, without any user key.
TEST_F(EncryptedDictTest, UnlocksThroughAKeyLocatorContext) {
  MakeEncryptedFile();
  struct Case {
    const char *name;
    const char *answer; // nullptr: the prompt declines
    Bool ok;
  };
  const Case cases[] = {
      {"right pass phrase", "pw", TRUE},
      {"wrong pass phrase", "PW", FALSE},
      {"prompt declines", nullptr, FALSE},
  };
  auto prompt = [](KeyLocatorCtx *, void *data, const KeyLocatorIndirect *, uint8 **output,
                   uint32 *size) -> Bool {
    const char *answer = (const char *)data;
    if (answer == nullptr) {
      return FALSE;
    }
    *size = (uint32)strlen(answer);
    *output = (uint8 *)malloc(*size);
    memcpy(*output, answer, *size);
    return TRUE;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KeyLocatorCtx *ctx = nullptr;
    ASSERT_TRUE(KeyLocator_CreateCtx(prompt, (void *)c.answer, &ctx));
    Dictionary *d = New();
    EXPECT_EQ(Dictionary_LoadAndUnlockWithCtx(d, Path("enc.rux").c_str(), ctx, nullptr, 0), c.ok);
    EXPECT_EQ(Get(d, "secret"), c.ok ? "s3cr3t" : "<none>");
    KeyLocator_DestroyCtx(ctx);
  }
  Dictionary *d = Load(Path("enc.rux"));
  EXPECT_FALSE(Dictionary_UnlockWithCtx(d, nullptr, nullptr, 0)) << "no context and no keys";
}

TEST_F(EncryptedDictTest, ChangedValueRoundTrips) {
  std::string first = MakeEncryptedFile();
  Dictionary *d = Load(Path("enc.rux"));
  ASSERT_TRUE(Dictionary_Unlock(d, nullptr, "pw", 0));
  // The program marks its header and plain entries again, as it did when making
  // the file.
  const char *version = "8", *name = "dev box";
  Dictionary_Set(d, &version, DICT_STRING | DICT_HEADER, "config.version");
  Dictionary_Set(d, &name, DICT_STRING | DICT_PLAIN, "displayName");
  Dictionary_SetStringFmt(d, "changed", "secret");
  std::string second = EncryptedText(d);
  size_t clearEnd = first.find("encryption.data");
  EXPECT_EQ(second.substr(0, clearEnd), first.substr(0, clearEnd))
      << "the same comments, header and key safe";
  EXPECT_NE(second.substr(clearEnd), first.substr(clearEnd));
  WriteFile(Path("enc2.rux"), second);
  Dictionary *again = New();
  ASSERT_TRUE(Dictionary_LoadAndUnlock(again, Path("enc2.rux").c_str(), keys_, nullptr, 0));
  EXPECT_EQ(Get(again, "secret"), "changed");
  EXPECT_EQ(Get(again, "name"), "dev box");

  // Rekey without keys: the contents go back in the clear.
  ASSERT_TRUE(Dictionary_Rekey(again, nullptr));
  EXPECT_FALSE(Dictionary_IsEncrypted(again));
  GrowBuf body;
  GrowBuf_Init(&body);
  ASSERT_TRUE(DictionaryAppendBody(again, &body, FALSE));
  std::string plain((const char *)GrowBuf_Get(&body), GrowBuf_GetSize(&body));
  GrowBuf_Destroy(&body);
  EXPECT_NE(plain.find("secret = \"changed\""), std::string::npos);
}

TEST_F(EncryptedDictTest, DamagedDataKeepsTheDictionaryLocked) {
  std::string text = MakeEncryptedFile();
  struct Case {
    const char *name;
    std::string from, to;
  };
  size_t data = text.find("encryption.data = \"") + 19;
  const Case cases[] = {
      {"bad base64", text.substr(data, 4), "!!!!"},
      {"MAC mismatch", text.substr(data, 30),
       std::string(text.substr(data, 29)) + (text[data + 29] == 'A' ? "B" : "A")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = text;
    bad.replace(data, c.from.size(), c.to);
    WriteFile(Path("bad.rux"), bad);
    Dictionary *d = Load(Path("bad.rux"));
    EXPECT_FALSE(Dictionary_Unlock(d, keys_, nullptr, 0));
    EXPECT_EQ(Dictionary_GetKeySafe(d), nullptr);
    EXPECT_TRUE(Dictionary_IsDefined(d, "encryption.data"));
    EXPECT_TRUE(Dictionary_IsDefined(d, "encryption.keySafe"));
  }

  // A file without a key safe is plain and unlocks without keys.
  WriteFile(Path("plain.rux"), "a = \"1\"\n");
  Dictionary *d = Load(Path("plain.rux"));
  EXPECT_FALSE(Dictionary_IsEncrypted(d));
  EXPECT_TRUE(Dictionary_Unlock(d, nullptr, nullptr, 0));
}

// Through the dictionary's own writer (temporary file and rename).
TEST_F(EncryptedDictTest, WriteEncryptsThroughTheDictionaryWriter) {
  std::string text = MakeEncryptedFile();
  Dictionary *d = Load(Path("enc.rux"));
  ASSERT_TRUE(Dictionary_Unlock(d, keys_, nullptr, 0));
  // A second name for the old file shows that the new one was renamed into
  // place rather than written over it.
  WriteFile(Path("written.rux"), "old contents\n");
  ASSERT_EQ(link(Path("written.rux").c_str(), Path("old.rux").c_str()), 0);
  ASSERT_TRUE(Dictionary_Write(d, Path("written.rux").c_str()));
  EXPECT_EQ(ReadFile(Path("old.rux")), "old contents\n");
  std::string written = ReadFile(Path("written.rux"));
  EXPECT_EQ(written.find("secret"), std::string::npos);
  Dictionary *back = New();
  ASSERT_TRUE(Dictionary_LoadAndUnlock(back, Path("written.rux").c_str(), nullptr, "pw", 0));
  EXPECT_EQ(Get(back, "secret"), "s3cr3t");
}

// What a file holds in the clear: everything before the key safe.
std::string ClearPart(const std::string &text) {
  size_t end = text.find("encryption.keySafe = ");
  return end == std::string::npos ? "<no key safe>" : text.substr(0, end);
}

// Only the comments that began the file when it was first encrypted stay in the
// clear; a comment of the encrypted part stays inside it however often the file
// is rewritten, also once it has become the first line of the encrypted part.
TEST_F(EncryptedDictTest, CommentsOfTheEncryptedPartStayEncrypted) {
  struct Case {
    const char *what;
    const char *plain;    // the file before it was encrypted
    const char *unset;    // unset after the first unlock
    const char *clear;    // what every rewrite keeps in the clear
    const char *contents; // the whole file once written in the clear again
  };
  const Case cases[] = {
      {"a comment after the first entry",
       "# public header comment\na = \"1\"\n# secret comment\nb = \"2\"\n", "a",
       "# public header comment\n", "# public header comment\n# secret comment\nb = \"2\"\n"},
      {"no comment in the clear", "a = \"1\"\n# secret comment\nb = \"2\"\n", "a", "",
       "# secret comment\nb = \"2\"\n"},
      {"an encrypted part left with only a comment",
       "# public\n# also public\na = \"1\"\n# secret\n", "a", "# public\n# also public\n",
       "# public\n# also public\n# secret\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Path("plain.rux"), c.plain);
    Dictionary *d = Load(Path("plain.rux"));
    ASSERT_TRUE(Dictionary_Rekey(d, keys_));
    ASSERT_TRUE(Dictionary_Write(d, Path("enc.rux").c_str()));
    EXPECT_EQ(ClearPart(ReadFile(Path("enc.rux"))), c.clear) << "first encryption";
    for (int rewrite = 1; rewrite <= 3; rewrite++) {
      SCOPED_TRACE("rewrite " + std::to_string(rewrite));
      d = New();
      ASSERT_TRUE(Dictionary_LoadAndUnlock(d, Path("enc.rux").c_str(), keys_, nullptr, 0));
      if (rewrite == 1) {
        Dictionary_Unset(d, c.unset);
      }
      ASSERT_TRUE(Dictionary_Write(d, Path("enc.rux").c_str()));
      std::string text = ReadFile(Path("enc.rux"));
      EXPECT_EQ(ClearPart(text), c.clear);
      EXPECT_EQ(text.find("secret"), std::string::npos);
    }
    d = New();
    ASSERT_TRUE(Dictionary_LoadAndUnlock(d, Path("enc.rux").c_str(), keys_, nullptr, 0));
    ASSERT_TRUE(Dictionary_Rekey(d, nullptr));
    ASSERT_TRUE(Dictionary_Write(d, Path("back.rux").c_str()));
    EXPECT_EQ(ReadFile(Path("back.rux")), c.contents) << "every line is kept, in its place";
  }
}

// The entries and comments of the clear part are kept by unlocking, so that a
// caller that only changes a secret writes the same clear part back.
TEST_F(EncryptedDictTest, UnlockingKeepsTheClearPart) {
  std::string first = MakeEncryptedFile();
  Msg_Reset(FALSE);
  Dictionary *d = Load(Path("enc.rux"));
  ASSERT_TRUE(Dictionary_Unlock(d, nullptr, "pw", 0));
  EXPECT_STREQ(Msg_GetMessagesAndReset(), "") << "the clear copy of config.version is no duplicate";
  EXPECT_EQ(Get(d, "config.version"), "8");
  EXPECT_EQ(Get(d, "displayName"), "dev box");
  ASSERT_TRUE(Dictionary_Write(d, Path("same.rux").c_str()));
  std::string same = ReadFile(Path("same.rux"));
  size_t dataAt = first.find("encryption.data");
  EXPECT_EQ(same.substr(0, dataAt), first.substr(0, dataAt))
      << "the same comment, entries and key safe";

  // A name kept in both parts takes the encrypted copy's value, which the MAC
  // vouches for, not one edited in the clear.
  std::string edited = first;
  edited.replace(edited.find("config.version = \"8\""), 20, "config.version = \"6\"");
  WriteFile(Path("edited.rux"), edited);
  Dictionary *e = New();
  ASSERT_TRUE(Dictionary_LoadAndUnlock(e, Path("edited.rux").c_str(), keys_, nullptr, 0));
  EXPECT_EQ(Get(e, "config.version"), "8");

  // Values of the clear part change in the clear.
  Dictionary_SetStringFmt(d, "9", "config.version");
  Dictionary_SetStringFmt(d, "build box", "displayName");
  Dictionary_SetStringFmt(d, "changed", "secret");
  ASSERT_TRUE(Dictionary_Write(d, Path("changed.rux").c_str()));
  std::string changed = ReadFile(Path("changed.rux"));
  EXPECT_EQ(ClearPart(changed),
            "# made by the test\nconfig.version = \"9\"\ndisplayName = \"build box\"\n");
  EXPECT_EQ(changed.find("changed"), std::string::npos);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "unlocked" : "unlocked and written again");
    Dictionary *back = New();
    ASSERT_TRUE(Dictionary_LoadAndUnlock(back, Path("changed.rux").c_str(), keys_, nullptr, 0));
    EXPECT_STREQ(Msg_GetMessagesAndReset(), "");
    EXPECT_EQ(Get(back, "config.version"), "9");
    EXPECT_EQ(Get(back, "displayName"), "build box");
    EXPECT_EQ(Get(back, "secret"), "changed");
    EXPECT_EQ(Get(back, "name"), "dev box");
    ASSERT_TRUE(Dictionary_Write(back, Path("changed.rux").c_str()));
    EXPECT_EQ(ReadFile(Path("changed.rux")).substr(0, changed.find("encryption.data")),
              changed.substr(0, changed.find("encryption.data")));
  }
}

// The decrypted text and the text that is encrypted are wiped before their
// buffers are freed.
TEST_F(EncryptedDictTest, PlaintextBuffersAreWipedBeforeTheyAreFreed) {
  using cryptoTest::FreedSecretWatch;
  if (!FreedSecretWatch::Available()) {
    GTEST_SKIP() << "needs the sanitizer runtime's release hook";
  }
  MakeEncryptedFile();
  Dictionary *d = Load(Path("enc.rux"));
  const std::vector<std::string> secrets = {"secret = \"s3cr3t\""};
  FreedSecretWatch::Arm(secrets);
  ASSERT_TRUE(Dictionary_Unlock(d, keys_, nullptr, 0));
  // Many entries after the secret's line, so the text grows past it.
  const std::string filler(200, 'f');
  for (int i = 0; i < 100; i++) {
    const char *value = filler.c_str();
    Dictionary_Set(d, &value, DICT_STRING, ("filler" + std::to_string(i)).c_str());
  }
  ASSERT_TRUE(Dictionary_Write(d, Path("again.rux").c_str()));
  EXPECT_EQ(FreedSecretWatch::Disarm(), 0) << "a freed buffer still held the plaintext";
  EXPECT_EQ(Get(d, "secret"), "s3cr3t");
}

TEST_F(EncryptedDictTest, AChangedSecretLeavesNoCopyInFreedMemory) {
  using cryptoTest::FreedSecretWatch;
  if (!FreedSecretWatch::Available()) {
    GTEST_SKIP() << "needs the sanitizer runtime's release hook";
  }
  MakeEncryptedFile();
  Dictionary *d = Load(Path("enc.rux"));
  ASSERT_TRUE(Dictionary_Unlock(d, keys_, nullptr, 0));
  // The new value needs escapes, so it is copied on its way into the file.
  const char *value = "n3wS3cr3t|\"quoted\"";
  const std::vector<std::string> secrets = {"n3wS3cr3t", "s3cr3t"};
  FreedSecretWatch::Arm(secrets);
  Dictionary_Set(d, &value, DICT_STRING, "secret");
  ASSERT_TRUE(Dictionary_Write(d, Path("again.rux").c_str()));
  const char *other = "plain";
  Dictionary_Set(d, &other, DICT_STRING, "secret"); // the old value is freed
  EXPECT_EQ(FreedSecretWatch::Disarm(), 0) << "a freed buffer still held the secret";
}

} // namespace
