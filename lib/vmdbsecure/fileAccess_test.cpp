// File access judged for a user other than the process, and impersonation by
// record: the process may be root, the answer is the user's.
#include "lib/vmdbsecure/fileAccess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/vmdbsecure/impersonate.h"
#include "lib/vmdbsecure/vmuserTestInt.h"

namespace {

// Compares the answers for a given user with the expected ones, on real files whose owner, group
// and mode are chosen by the test. The first test passes user records straight to
// FileAccess_CheckForUser; the second lets Impersonate_Begin look the user up and asks through
// Impersonate_Access. Both skip unless the effective user is root.
TEST(FileAccess, OwnerGroupAndModeDecide) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the files need other owners (chown needs root)";
  }
  vmuserTest::TempDir dir;
  const uid_t uid = 54321;
  const gid_t gid = 54321;
  const gid_t extra[] = {54400};
  FileAccessUser user = {uid, gid, extra, 1};
  FileAccessUser root = {0, 0, nullptr, 0};

  struct Case {
    const char *name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const FileAccessUser *who;
    int access;
    bool allowed;
  };
  // The third row shows that classes do not add up: the user owns the file, so only the owner
  // digit 0 counts, and 0 & 4 is 0 although group and other have 6. The supplementary group row
  // passes only through extra, where the group digit gives 6 & 2 = 2.
  const Case cases[] = {
      {"owner reads", uid, 0, 0600, &user, R_OK, true},
      {"owner writes", uid, 0, 0600, &user, W_OK, true},
      {"owner bits only", uid, gid, 0066, &user, R_OK, false},
      {"group reads", 0, gid, 0640, &user, R_OK, true},
      {"group may not write", 0, gid, 0640, &user, W_OK, false},
      {"supplementary group", 0, 54400, 0660, &user, W_OK, true},
      {"other reads", 0, 0, 0644, &user, R_OK, true},
      {"other may not write", 0, 0, 0644, &user, W_OK, false},
      {"nothing for other", 0, 0, 0600, &user, R_OK, false},
      {"status of a closed file", 0, 0, 0600, &user, F_OK, true},
      {"root reads anything", uid, gid, 0000, &root, R_OK, true},
      {"root writes anything", uid, gid, 0000, &root, W_OK, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("f" + std::to_string(n++), c.owner, c.group, c.mode);
    EXPECT_EQ(FileAccess_CheckForUser(c.who, path.c_str(), c.access) != FALSE, c.allowed);
  }

  // A folder without search permission hides what is inside, status included.
  std::string closed = dir.path() + "/closed";
  // The user falls in the other class of this 0700 folder, which lacks the search bit, so the walk
  // fails before the mode of the file inside is tested.
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  std::string inner = dir.File("closed/f", uid, gid, 0644);
  EXPECT_FALSE(FileAccess_CheckForUser(&user, inner.c_str(), F_OK));
  EXPECT_FALSE(FileAccess_CheckForUser(&user, inner.c_str(), R_OK));
  EXPECT_TRUE(FileAccess_CheckForUser(&root, inner.c_str(), R_OK));
  EXPECT_FALSE(FileAccess_CheckForUser(&user, (dir.path() + "/missing").c_str(), F_OK));
  EXPECT_FALSE(FileAccess_CheckForUser(nullptr, inner.c_str(), F_OK));
}

TEST(Impersonate, FileTestsAreTheImpersonatedUsers) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the test compares root with another user";
  }
  vmuserTest::TempDir dir;
  std::string secret = dir.File("secret", 0, 0, 0600);
  ASSERT_TRUE(Impersonate_Access(secret.c_str(), R_OK)) << "the process itself (root)";

  ASSERT_TRUE(Impersonate_Begin("nobody", nullptr));
  // The refused second Begin leaves the first record in place, so the next checks are still
  // answered for nobody.
  EXPECT_FALSE(Impersonate_Begin("root", nullptr)) << "no nesting";
  EXPECT_FALSE(Impersonate_Access(secret.c_str(), R_OK));
  EXPECT_TRUE(Impersonate_Access(secret.c_str(), F_OK));
  EXPECT_TRUE(Impersonate_End());
  EXPECT_FALSE(Impersonate_End());

  EXPECT_FALSE(Impersonate_Begin("qvx-no-such-user", nullptr));
  EXPECT_FALSE(Impersonate_Begin(nullptr, nullptr));
  // Neither failed Begin marked the thread as acting for someone, so there is nothing to end.
  EXPECT_FALSE(Impersonate_End());
}

} // namespace
