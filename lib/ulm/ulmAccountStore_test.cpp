/*
 * Runs the account store against real files in a temporary folder and checks both what its calls
 * return and what they leave on disk: the store's text, file modes, links and certificate files.
 * The fixture points HOME at a new folder before it makes the store, so each test built on it
 * starts without a store file. Some tests write through the store and then look at the raw file;
 * others put a file or a link there first to see how the store takes it. The last test sets HOME
 * itself and changes the current folder of the whole process.
 */
#include "lib/ulm/ulmAccountStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/testing/command.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/ulm/ulmTestInt.h"
#include "lib/ulm/ulmTokenizer.h"

namespace {

using ulm::Crypto::AccountStore;
using ulm::StringLib::String;

// lstat looks at a link itself, so a link cannot pass with the mode of its target. The mask keeps
// the set-id and sticky bits as well, and the -1 for a path that cannot be examined equals no real
// mode.
int ModeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

class UlmAccountStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.Make("/tmp/ulmStoreXXXXXX"));
    env.reset(new qtest::ScopedEnv("HOME", home.Dir().c_str()));
    store.reset(ulm::Crypto::NewAccountStore());
  }
  std::string StorePath() { return home.Path(".ulm-passwd"); }
  // "(none)" stands for FALSE, which keeps a missing entry apart from one that holds empty data.
  std::string Get(const char *name) {
    String data;
    return store->GetAccount(name, nullptr, data) ? ulmtest::Str(data) : std::string("(none)");
  }

  // Members are destroyed in reverse order: the store first, then the HOME setting, and the folder
  // last.
  qtest::TempDir home;
  std::unique_ptr<qtest::ScopedEnv> env;
  std::unique_ptr<AccountStore> store;
};

TEST_F(UlmAccountStoreTest, KeepsAccountsUnderTheNameWithoutItsFirstCharacter) {
  ASSERT_TRUE(store->SetAccount("xbob", nullptr, ulmtest::Copy("secret")));
  EXPECT_EQ(ModeOf(StorePath()), 0600);
  std::string file = qtest::ReadFile(StorePath());
  // rfind from position 0 can match only at the very start, so the file has to begin with these
  // elements.
  EXPECT_EQ(file.rfind("<ulm><AccountInfo><bob>", 0), 0u) << file;
  EXPECT_EQ(file.find("secret"), std::string::npos) << "the data is scrambled";
  EXPECT_EQ(Get("ybob"), "secret");
  EXPECT_EQ(Get("bob"), "(none)") << "ob is another name";

  qtest::CommandResult lint = qtest::RunCommand("xmllint --noout '" + StorePath() + "' 2>&1");
  EXPECT_EQ(lint.status, 0) << lint.output;

  ASSERT_TRUE(store->SetAccount("zbob", nullptr, ulmtest::Copy("second")));
  EXPECT_EQ(Get("xbob"), "second");
  // The first and the last match fall on the same place only if the element occurs once; the read
  // before has shown that it is there.
  EXPECT_EQ(qtest::ReadFile(StorePath()).find("<bob>"), qtest::ReadFile(StorePath()).rfind("<bob>"))
      << "one entry";
  ASSERT_TRUE(store->SetAccount("xbob", nullptr, ulmtest::Copy("")));
  EXPECT_EQ(Get("xbob"), "second") << "empty data leaves the entry";
  EXPECT_EQ(ModeOf(StorePath()), 0600);

  String name;
  store->ToString(name);
  EXPECT_EQ(ulmtest::Str(name).rfind("PosixAccountStore@", 0), 0u);
}

TEST_F(UlmAccountStoreTest, EveryByteAndNameReadsBack) {
  std::string all;
  // The counter is an int because a char could not reach 256 to end the loop. The first byte is
  // NUL, so the data reads back whole only if its length is carried along.
  for (int c = 0; c < 256; c++) {
    all += (char)c;
  }
  struct Case {
    std::string name;
    std::string data;
  };
  // The names cover bytes that have to be escaped. "x%2e" is stored under "%2e", which is also how
  // a "." is written, so its own "%" must be escaped for the name to read back. In the last name
  // the "t" also ends the hexadecimal escape before it.
  const Case cases[] = {
      {"xall", all},       {"x<&>", "<b>&amp;</b>"},      {"xa.b:c/d e", "\n"},
      {"x%2e", "percent"}, {"x\xe9t\xe9", "caf\xc3\xa9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->SetAccount(c.name.c_str(), nullptr, ulmtest::Copy(c.data)));
  }
  // Reading starts only after all the entries are written, so an entry lost in a later rewrite, or
  // two names falling together, would show here.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Get(c.name.c_str()), c.data);
  }
}

TEST_F(UlmAccountStoreTest, ShortNamesAndMissingEntriesLeaveTheFileAlone) {
  EXPECT_EQ(Get("xb"), "(none)");
  EXPECT_FALSE(store->RemoveAccount("xb"));
  String data;
  EXPECT_FALSE(store->SetAccount("xb", nullptr, ulmtest::Copy("d")));
  EXPECT_FALSE(qtest::Exists(StorePath())) << "two characters: the file is not touched";

  EXPECT_EQ(Get("xnobody"), "(none)");
  EXPECT_TRUE(qtest::Exists(StorePath())) << "a missing store is made";
  EXPECT_EQ(qtest::ReadFile(StorePath()), "");
  EXPECT_EQ(ModeOf(StorePath()), 0600);

  // The store file is empty at this point, so this also checks that a first entry can be added to
  // an empty file.
  ASSERT_TRUE(store->SetAccount("xbob", nullptr, ulmtest::Copy("d")));
  std::string before = qtest::ReadFile(StorePath());
  EXPECT_FALSE(store->RemoveAccount("xnever"));
  EXPECT_EQ(qtest::ReadFile(StorePath()), before);
  EXPECT_TRUE(store->RemoveAccount("ybob"));
  EXPECT_EQ(Get("xbob"), "(none)");
  EXPECT_FALSE(store->RemoveAccount("ybob"));
}

TEST_F(UlmAccountStoreTest, WritesCertificatesBesideTheStoreAndRecordsOnlyTheirPath) {
  std::string cert = "-----BEGIN CERTIFICATE-----\n\x01\x02\xff\n";
  qtest::WriteFile(home.Path("server.pem"), "old");
  // The mode is set explicitly because the one a new file gets depends on the umask; 0644 differs
  // from the 0600 expected after the write.
  ASSERT_EQ(chmod(home.Path("server.pem").c_str(), 0644), 0);
  ASSERT_TRUE(store->SetCertificate("server.pem", reinterpret_cast<const uint8 *>(cert.data()),
                                    (int32)cert.size()));
  EXPECT_EQ(qtest::ReadFile(home.Path("server.pem")), cert);
  EXPECT_EQ(ModeOf(home.Path("server.pem")), 0600) << "made again with 0600";
  std::string file = qtest::ReadFile(StorePath());
  EXPECT_NE(file.find("<CertInfo>"), std::string::npos) << file;
  EXPECT_EQ(file.find(home.Path("server.pem")), std::string::npos) << "the path is scrambled";
  EXPECT_EQ(file.find("BEGIN"), std::string::npos) << "the certificate is not in the store";

  uint8 *bytes = nullptr;
  int32 length = 0;
  ASSERT_TRUE(store->GetCertificate("server.pem", bytes, length));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), (size_t)length), cert);
  delete[] bytes;
  EXPECT_FALSE(store->GetCertificate("other.pem", bytes, length));
  ASSERT_EQ(unlink(home.Path("server.pem").c_str()), 0);
  // The entry is still in the store here; only the file it points to was removed.
  EXPECT_FALSE(store->GetCertificate("server.pem", bytes, length)) << "its file is gone";

  // "a..b" would stay inside the folder, but the rule refuses ".." anywhere in a name.
  for (const char *bad : {"../escape.pem", "a/b.pem", ".hidden", "", "a..b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(store->SetCertificate(bad, reinterpret_cast<const uint8 *>("x"), 1));
    EXPECT_FALSE(store->GetCertificate(bad, bytes, length));
  }
  EXPECT_FALSE(qtest::Exists(home.Dir() + "/../escape.pem"));
  EXPECT_FALSE(qtest::Exists(home.Path(".hidden")));
}

TEST_F(UlmAccountStoreTest, RefusesLinksInThePlaceOfItsFiles) {
  qtest::WriteFile(home.Path("target"), "keep");
  // The link's target is relative, so it resolves beside the link, to the file holding "keep". Had
  // a write followed the link, that text would have changed.
  ASSERT_EQ(symlink("target", StorePath().c_str()), 0);
  EXPECT_FALSE(store->SetAccount("xbob", nullptr, ulmtest::Copy("d")));
  EXPECT_EQ(Get("xbob"), "(none)");
  EXPECT_EQ(qtest::ReadFile(home.Path("target")), "keep");
  // With the store's link gone, the refusal below can come only from the link in the certificate's
  // place.
  ASSERT_EQ(unlink(StorePath().c_str()), 0);

  ASSERT_EQ(symlink("target", home.Path("cert.pem").c_str()), 0);
  EXPECT_FALSE(store->SetCertificate("cert.pem", reinterpret_cast<const uint8 *>("x"), 1));
  EXPECT_EQ(qtest::ReadFile(home.Path("target")), "keep");
}

TEST_F(UlmAccountStoreTest, ReadsAStoreWithADeclarationAndPassesLoaderErrorsOn) {
  qtest::WriteFile(StorePath(), "<?xml version='1.0'?>\n<ulm><AccountInfo/></ulm>");
  ASSERT_TRUE(store->SetAccount("xbob", nullptr, ulmtest::Copy("d")));
  EXPECT_EQ(Get("xbob"), "d");
  std::string file = qtest::ReadFile(StorePath());
  EXPECT_EQ(file.rfind("<?xml", 0), 0u) << file;
  // The line break between the declaration and the root element has to survive the rewrite too.
  EXPECT_NE(file.find("\n<ulm><AccountInfo><bob>"), std::string::npos) << file;

  // Raw control bytes, as a store written elsewhere may hold them, stay as
  // they read through the next write.
  qtest::WriteFile(StorePath(), "<ulm><AccountInfo><carol>a\x03"
                                "b&amp;<!--c-->\x7f</carol>"
                                "</AccountInfo></ulm>");
  // Each byte comes back combined with 1: "a" (0x61) gives 0x60, 0x03 gives 0x02, "b" gives "c",
  // the "&" from its reference (0x26) gives 0x27, and 0x7f gives 0x7e. The XML comment adds
  // nothing. The literals are split because "b" and "c" would otherwise be read as further digits
  // of the escape before them.
  std::string carol = Get("xcarol");
  EXPECT_EQ(carol, "`\x02"
                   "c'~");
  // The first write starts from the text made by hand, the second from what the store itself
  // wrote.
  ASSERT_TRUE(store->SetAccount("xbob", nullptr, ulmtest::Copy("d")));
  EXPECT_EQ(Get("xcarol"), carol);
  ASSERT_TRUE(store->SetAccount("xdave", nullptr, ulmtest::Copy("e")));
  EXPECT_EQ(Get("xcarol"), carol);

  qtest::WriteFile(StorePath(), "<ulm><AccountInfo>");
  // The loader's exception must pass through GetAccount; a FALSE would have made Get return
  // "(none)".
  ulmtest::Raised r = ulmtest::Raises<ulm::TokenLib::InputException>([&] { Get("xbob"); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.message, "Premature EOF");
}

// Does without the fixture, whose SetUp would set HOME.
TEST(UlmAccountStore, WithoutHomeTheStoreIsInTheCurrentFolder) {
  qtest::TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/ulmStoreCwdXXXXXX"));
  char *cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.Dir().c_str()), 0);
  // The cast gives both list elements the same type, without which the loop's list could not be
  // deduced.
  for (const char *home : {(const char *)nullptr, ""}) {
    SCOPED_TRACE(home == nullptr ? "unset" : "empty");
    qtest::ScopedEnv env("HOME", home);
    std::unique_ptr<AccountStore> store(ulm::Crypto::NewAccountStore());
    // The checks in this loop are EXPECTs because a failed ASSERT would return at once and leave
    // the process in the temporary folder.
    EXPECT_TRUE(store->SetAccount("xbob", nullptr, ulmtest::Copy("here")));
    EXPECT_TRUE(qtest::Exists(dir.Path(".ulm-passwd")));
    EXPECT_TRUE(store->SetCertificate("c.pem", reinterpret_cast<const uint8 *>("c"), 1));
    EXPECT_EQ(qtest::ReadFile(dir.Path("c.pem")), "c");
    uint8 *bytes = nullptr;
    int32 length = 0;
    EXPECT_TRUE(store->GetCertificate("c.pem", bytes, length));
    delete[] bytes;
  }
  // The process must leave the folder before dir is destroyed, and later tests rely on the old
  // current folder.
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
}

} // namespace
