#include "lib/vmdb/vmdbLog.h"
#include "lib/file/pathUtil.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/testing/tempDir.h"
#include "lib/user/util.h"

namespace {

using qtest::ReadFile;

// Every case gets a fresh directory to serve as TMPDIR; the log's choice is
// made once per process, so every case runs in a child of its own. The child
// (death tests run the test again in a fresh process) removes its directory
// and exits 0 when everything held, else with the failed check.
#define CHECK_OR_EXIT(n, cond)                                                                     \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      qtest::RemoveTree(tmp);                                                                      \
      exit(n);                                                                                     \
    }                                                                                              \
  } while (0)

TEST(VmdbLog, WritesThePrivateTemporaryDirectory) {
  qtest::TempDir dir;
  EXPECT_TRUE(dir.Make("/tmp/vmdbLogTest.XXXXXX"));
  const std::string &tmp = dir.Dir();
  EXPECT_EXIT(
      {
        setenv("TMPDIR", tmp.c_str(), 1);
        VmdbLogOpen("hello %d\n", 5);
        VmdbLogCnx(TRUE, "SUBSCRIBE", "/db/connection/#1/");
        VmdbLogCnx(FALSE, "PUBLISH", "/db/connection/#1/");
        char *path = VmdbLog_GetPath();
        char *dir = Util_GetSafeTmpDir(TRUE);
        CHECK_OR_EXIT(1, path != nullptr && dir != nullptr);
        char name[64];
        snprintf(name, sizeof name, "/vmdb-%d.log", (int)Util_GetThreadId());
        CHECK_OR_EXIT(2, std::string(path) == std::string(dir) + name);
        CHECK_OR_EXIT(3, std::string(dir).compare(0, tmp.size() + 1, tmp + "/") == 0);
        struct stat st;
        CHECK_OR_EXIT(4, stat(path, &st) == 0 && (st.st_mode & 0777) == 0600);
        CHECK_OR_EXIT(5, stat(dir, &st) == 0 && (st.st_mode & 0777) == 0700);
        CHECK_OR_EXIT(6, ReadFile(path) == "hello 5\n> SUBSCRIBE /db/connection/#1/ \n"
                                           "< PUBLISH /db/connection/#1/ \n");
        // Nothing was put straight into the shared directory.
        CHECK_OR_EXIT(7, access((tmp + name).c_str(), F_OK) != 0);
        free(path);
        free(dir);
        CHECK_OR_EXIT(0, false);
      },
      testing::ExitedWithCode(0), "");
}

TEST(VmdbLog, NeverFollowsALinkPlantedAtItsName) {
  qtest::TempDir dir;
  EXPECT_TRUE(dir.Make("/tmp/vmdbLogTest.XXXXXX"));
  const std::string &tmp = dir.Dir();
  std::string victim = tmp + "/victim";
  EXPECT_EXIT(
      {
        setenv("TMPDIR", tmp.c_str(), 1);
        qtest::WriteFile(victim, "keep");
        char *dir = Util_GetSafeTmpDir(TRUE);
        CHECK_OR_EXIT(1, dir != nullptr);
        char name[64];
        snprintf(name, sizeof name, "/vmdb-%d.log", (int)Util_GetThreadId());
        CHECK_OR_EXIT(2, symlink(victim.c_str(), (std::string(dir) + name).c_str()) == 0);
        VmdbLogOpen("to standard error %s\n", "instead");
        CHECK_OR_EXIT(3, VmdbLog_GetPath() == nullptr);
        CHECK_OR_EXIT(4, ReadFile(victim) == "keep");
        free(dir);
        CHECK_OR_EXIT(0, false);
      },
      testing::ExitedWithCode(0), "to standard error instead");
}

} // namespace
