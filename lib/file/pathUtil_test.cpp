// The path utilities built on the file layer: derived names, the private
// temporary directory (in fresh processes, as the choice is kept per process),
// temporary files and checked directories.
#include "lib/file/pathUtil.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/testing/scopedEnv.h"
#include "lib/testing/takeString.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"
#include "lib/user/msg.h"
#include "lib/user/util.h"

namespace {

// Any uid but the one running the tests would do. Giving a directory to it with chown needs root.
const uid_t kNobody = 65534;

using qtest::Take;

// Gives each test a new directory and an empty message list. The list is shared by the whole
// process, so it is cleared on both sides of a test.
class PathUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/utilXXXXXX"));
    Msg_Reset(FALSE);
  }
  void TearDown() override {
    ASSERT_TRUE(tmp_.Remove());
    Msg_Reset(FALSE);
  }
  std::string Path(const std::string &name) const { return tmp_.Path(name); }
  qtest::TempDir tmp_;
};

TEST(PathUtilNames, DerivedFileNames) {
  struct Case {
    const char *source, *name, *ext, *expected;
  };
  // Rows with a name take the source's directory, unless the name is absolute; rows with a null
  // name keep the source's base and swap its extension. The last two rows are misuse and expect
  // NULL.
  const Case cases[] = {
      {"/d/a.rux", "b", "log", "/d/b.log"},
      {"a.rux", "b", "log", "b.log"},
      {"/d/a.rux", nullptr, "nvram", "/d/a.nvram"},
      {"a.b.rux", nullptr, "nvram", "a.b.nvram"},
      {"./a.rux", nullptr, "nvram", "a.nvram"},
      {"/d/a.rux", "/abs/c", nullptr, "/abs/c"},
      {"/d/a.rux", "c", nullptr, "/d/c"},
      {"/a.rux", "c", "x", "c.x"}, // "/a.rux" has an empty directory part
      {nullptr, "b", "log", nullptr},
      {"/d/a.rux", nullptr, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source ? c.source : "(null)");
    char *got = Util_DeriveFileName(c.source, c.name, c.ext);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      EXPECT_EQ(Take(got), c.expected);
    }
  }
  EXPECT_TRUE(Util_IsAbsolutePath("/x"));
  EXPECT_FALSE(Util_IsAbsolutePath("x"));
  EXPECT_FALSE(Util_IsAbsolutePath(nullptr));
}

// Runs Util_GetSafeTmpDir in a fresh process (the choice is kept per process)
// with TMPDIR set to base; returns what it chose.
std::string SafeTmpDirIn(const std::string &base) {
  // The child's environment and its stored choice end with it, so each call starts with nothing
  // chosen. The lambda's return value comes back through Finish.
  testChild::Child c = testChild::Child::Start([&](int report, int) {
    setenv("TMPDIR", base.c_str(), 1);
    // Called before the threads start, so the choice is already stored and they exercise the path
    // that copies it.
    char *first = Util_GetSafeTmpDir(FALSE);
    // Several threads at once all get the published choice.
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (auto &s : seen) {
      // Each thread writes only its own element, and the vector isn't resized, so the references
      // hold until the joins.
      threads.emplace_back([&s] { s = Take(Util_GetSafeTmpDir(FALSE)); });
    }
    for (auto &t : threads) {
      t.join();
    }
    for (auto &s : seen) {
      // The null test has to come first, since comparing a std::string with a null pointer is
      // undefined.
      if (first == nullptr || s != first) {
        return 1;
      }
    }
    testChild::Report(report, first);
    free(first);
    return 0;
  });
  std::string chosen;
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
  // return. On failure chosen stays empty and the caller's checks fail too.
  EXPECT_TRUE(c.ReadLine(&chosen));
  EXPECT_EQ(c.Finish(), 0);
  return chosen;
}

TEST_F(PathUtilTest, PrivateTemporaryDirectory) {
  // The product word, a dash and the effective user's name, so these tests expect to run as root.
  const std::string mine = "qorvex-root";
  struct Case {
    const char *name;
    mode_t mode; // of a pre-made directory (0: none; 1: a link to a good one)
    uid_t owner;
    bool used; // the pre-made one is taken
  };
  // "fresh" has nothing made in advance but is marked used because the plain name should then be
  // created. "good" is taken as it stands. The other four each break one condition: the permission
  // bits, the sticky bit, the owner, or being a real directory.
  const Case cases[] = {
      {"fresh", 0, 0, true},       {"good", 0700, 0, true},           {"open", 0755, 0, false},
      {"sticky", 01700, 0, false}, {"foreign", 0700, kNobody, false}, {"link", 1, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = Path(c.name);
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    std::string premade = base + "/" + mine;
    if (c.mode == 1) {
      ASSERT_EQ(mkdir((base + "/real").c_str(), 0700), 0);
      ASSERT_EQ(symlink((base + "/real").c_str(), premade.c_str()), 0);
    } else if (c.mode != 0) {
      ASSERT_EQ(mkdir(premade.c_str(), c.mode), 0);
      // mkdir's mode is cut by the umask, so the exact bits, the sticky one included, are set
      // here.
      ASSERT_EQ(chmod(premade.c_str(), c.mode), 0);
      ASSERT_EQ(chown(premade.c_str(), c.owner, c.owner), 0);
    }
    std::string chosen = SafeTmpDirIn(base);
    if (c.used) {
      EXPECT_EQ(chosen, premade);
    } else {
      // rfind with position 0 tests for a prefix. The next check asks for at least one character
      // after the dash, the random number.
      EXPECT_EQ(chosen.rfind(premade + "-", 0), 0u) << chosen;
      EXPECT_GT(chosen.size(), premade.size() + 1);
    }
    struct stat st;
    ASSERT_EQ(lstat(chosen.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    // Leaves out "fresh" and "link", whose modes are markers and not permission bits.
    if (c.mode > 1) {
      ASSERT_EQ(lstat(premade.c_str(), &st), 0); // the rejected one is left alone
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
  }
}

TEST_F(PathUtilTest, SafeTemporaryFilesAndDirectories) {
  char *name = nullptr;
  // The tag is a full path, so the file is made beside it and the private directory isn't
  // involved.
  int fd = Util_MakeSafeTemp(Path("disk.qdsk").c_str(), &name);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Take(name), Path("disk.qdsk0"));
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(Path("disk.qdsk0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Run in a child so that the choice is made under this TMPDIR and isn't kept in the test
  // process.
  testChild::Child c = testChild::Child::Start([&](int report, int) {
    setenv("TMPDIR", tmp_.Dir().c_str(), 1);
    char *path = nullptr;
    int tfd = Util_MakeSafeTemp(nullptr, &path);
    if (tfd < 0) {
      return 1;
    }
    testChild::Report(report, path);
    return 0;
  });
  std::string temp;
  ASSERT_TRUE(c.ReadLine(&temp));
  EXPECT_EQ(c.Finish(), 0);
  // A null tag gives the private directory under TMPDIR, then the product word as file name with 0
  // after it.
  EXPECT_EQ(temp, tmp_.Path("qorvex-root/qorvex0"));

  // Makes "~" in the paths below stand for the fixture's directory.
  qtest::ScopedEnv home("HOME", tmp_.Dir().c_str());
  EXPECT_TRUE(Util_EnsureDirectory("~/made", 0750));
  ASSERT_EQ(stat(Path("made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(Util_EnsureDirectory("~/made", 0750)); // already there
  // This is the file made at the start of the test. It exists, so mkdir is skipped and the
  // directory check is what fails.
  EXPECT_FALSE(Util_EnsureDirectory("~/disk.qdsk0", 0750));
  EXPECT_NE(strstr(Msg_GetMessages(), "is not a directory"), nullptr);
  // Cleared so that the next search can't match text left by the failure above.
  Msg_Reset(FALSE);
  EXPECT_FALSE(Util_EnsureDirectory("~/no/such/parent", 0750));
  EXPECT_NE(strstr(Msg_GetMessages(), "Cannot create directory"), nullptr);

  // Needs "made" from the steps above, as realpath resolves every component, even one that ".."
  // then leaves. The expected side goes through realpath too, in case the temporary path itself
  // contains a link.
  EXPECT_EQ(Take(Util_GetCanonicalPath(tmp_.Path("made/../disk.qdsk0").c_str())),
            Take(realpath(Path("disk.qdsk0").c_str(), nullptr)));
  EXPECT_EQ(Util_GetCanonicalPath(Path("missing").c_str()), nullptr);
}

} // namespace
