// The private run directory of the tests: what the re-run test finds inside,
// that none of it reaches the host, and that nothing is mounted anywhere but
// in a namespace of the test's own.
#include "lib/testing/privateRun.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <string>

#include "lib/testing/tempDir.h"

namespace {

const char kMarker[] = "/var/run/qorvex/privateRunTestMarker";

TEST(PrivateRun, InsideAFreshRunDirectoryThatStaysInside) {
  if (!privateRun::InChild()) {
    std::string why;
    if (!privateRun::Available(&why)) {
      GTEST_SKIP() << why;
    }
    std::string before = privateRun::MountNamespace();
    EXPECT_TRUE(privateRun::RerunInside());
    // Nothing of it is left out here.
    EXPECT_EQ(access(kMarker, F_OK), -1);
    EXPECT_EQ(privateRun::MountNamespace(), before);
    return;
  }
  std::string why;
  ASSERT_TRUE(privateRun::Enter(&why)) << why;
  struct statfs fs;
  ASSERT_EQ(statfs("/var/run", &fs), 0);
  EXPECT_EQ(fs.f_type, (decltype(fs.f_type))TMPFS_MAGIC);
  struct stat st;
  ASSERT_EQ(stat("/var/run/qorvex", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_nlink, 2u); // empty
  qtest::WriteFile(kMarker, "inside\n");
  EXPECT_EQ(qtest::ReadFile(kMarker), "inside\n");
}

TEST(PrivateRun, NothingIsMountedInTheNamespaceThatStartedTheTest) {
  struct stat before;
  ASSERT_EQ(stat("/run", &before), 0);
  // As if the variable had come along from outside: the namespace is this
  // process's own, so nothing is mounted.
  setenv(privateRun::ChildVar(), privateRun::MountNamespace().c_str(), 1);
  std::string why;
  EXPECT_FALSE(privateRun::Enter(&why));
  EXPECT_NE(why.find("not in a mount namespace of its own"), std::string::npos) << why;
  unsetenv(privateRun::ChildVar());
  struct stat after;
  ASSERT_EQ(stat("/run", &after), 0);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(PrivateRun, SwitchedOffItSaysWhy) {
  if (getenv(privateRun::OffVar()) != nullptr) {
    std::string why;
    EXPECT_FALSE(privateRun::Available(&why));
    EXPECT_EQ(why, std::string(privateRun::OffVar()) + " is set");
    return;
  }
  // A fresh process, which asks for the first time.
  std::string output;
  EXPECT_EQ(privateRun::RerunCurrentTest({}, privateRun::OffVar(), "1", &output), 0) << output;
}

} // namespace
