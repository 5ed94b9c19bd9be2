// Running VMs listed from the run directory, the tests of one VM, and
// spawning programs without touching how the process reaps its children.
#include "apps/lib/quillon/quillonDiscover.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonRunDirTestInt.h"
#include "apps/lib/quillon/quillonVMMsgTestInt.h"
#include "lib/misc/waitUntil.h"

namespace {

// Lists into a fixed array of 8, enough for the few VMs a test starts, and frees each string after
// copying it. The count stays with the caller, so a test can compare it with the size of the
// result.
std::vector<std::string> List(int32 first, int32 last, int32 *count) {
  char *paths[8] = {};
  EXPECT_EQ(Quillon_ListRunningVMs(0, first, last, paths, count), QUILLON_OK);
  std::vector<std::string> out;
  for (int32 i = 0; i < *count && i < 8; i++) {
    out.push_back(paths[i]);
    free(paths[i]);
  }
  return out;
}

TEST(QuillonDiscover, ListsTheAnsweringVMsInTheRangeAsked) {
  qtest::RunDir places;
  QTEST_PRIVATE_RUN(places);
  qtest::VMProcess vms[3];
  std::vector<std::string> cfgs;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(vms[i].Start(places, "vm" + std::to_string(i) + ".rux"));
    cfgs.push_back(vms[i].Cfg());
  }
  // Starts at a value no successful listing gives, so a call that left the count alone would show.
  int32 count = -1;
  std::vector<std::string> all = List(0, -1, &count);
  EXPECT_EQ(count, 3);
  // readdir promises no order, so only the sorted list can be compared with the names. The
  // unsorted one is kept, as the ranges below number the VMs in directory order.
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, cfgs);
  struct Case {
    int32 first, last;
    std::vector<std::string> want;
  };
  // The range 2 to 5 runs past the last VM and yields just the third, while 3 to 3 starts beyond
  // it and yields nothing. Neither is an error.
  const Case cases[] = {
      {1, 1, {all[1]}}, {0, 1, {all[0], all[1]}}, {2, 5, {all[2]}}, {3, 3, {}},
      {1, -1, all}, // -1: every one
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    EXPECT_EQ(List(c.first, c.last, &count), c.want);
    EXPECT_EQ(count, (int32)c.want.size());
  }
  EXPECT_EQ(Quillon_GetNumRunningVMs(0, &count), QUILLON_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Quillon_ListRunningVMs(0, 0, -1, nullptr, nullptr), QUILLON_INVALID_ARG);
}

TEST(QuillonDiscover, ListsNothingForAFileOrALinkWhoseVMDoesNotAnswer) {
  qtest::RunDir places;
  QTEST_PRIVATE_RUN(places);
  // The name decodes to a proper path, so only the check for a symbolic link keeps this plain file
  // out.
  qtest::WriteFile(places.Run() + "/%2fvm%2fplain%2erux", "");
  // The link to this folder passes the link check, but there is no socket inside, so the
  // connection fails.
  mkdir((places.Dir() + "/silent").c_str(), 0700);
  ASSERT_EQ(
      symlink((places.Dir() + "/silent").c_str(), (places.Run() + "/%2fvm%2fb%2erux").c_str()), 0);
  int32 count = -1;
  EXPECT_TRUE(List(0, -1, &count).empty());
  EXPECT_EQ(count, 0);
  // No run directory at all: nothing either.
  ASSERT_TRUE(qtest::RemoveTree(places.Run()));
  EXPECT_EQ(Quillon_GetNumRunningVMs(0, &count), QUILLON_OK);
  EXPECT_EQ(count, 0);
}

// A listening socket of this test in a folder that entries link to.
TEST(QuillonDiscover, AnEntryNameIsItsConfigurationPathEscaped) {
  qtest::RunDir places;
  QTEST_PRIVATE_RUN(places);
  std::string folder = places.Dir() + "/vm";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  int lfd = cnxTest::ListenAt(folder + "/testAutomation-fd");
  ASSERT_GE(lfd, 0);
  // Upper-case escapes and a plain dot decode as well as our own names; the
  // socket is found through the entry our own naming gives.
  ASSERT_EQ(symlink(folder.c_str(), (places.Run() + "/%2Fvm%2Fa.rux").c_str()), 0);
  ASSERT_EQ(symlink(folder.c_str(), (places.Run() + "/%2fvm%2fa%2erux").c_str()), 0);
  int32 count = -1;
  // Both entries decode to the same path and each is listed: the listing does not remove
  // duplicates.
  EXPECT_EQ(List(0, -1, &count), (std::vector<std::string>{"/vm/a.rux", "/vm/a.rux"}));
  EXPECT_TRUE(QuillonVM_ProcessAnswers("/vm/a.rux"));
  EXPECT_FALSE(QuillonVM_ProcessAnswers("/vm/b.rux"));
  close(lfd);
}

TEST(QuillonDiscover, AVMWhoseProcessSendsNoPidIsNotRunning) {
  qtest::RunDir places;
  QTEST_PRIVATE_RUN(places);
  qtest::VMProcess quiet, talking;
  ASSERT_TRUE(quiet.Start(places, "quiet.rux", {"--automation-no-pid"}));
  ASSERT_TRUE(talking.Start(places, "talking.rux"));
  EXPECT_TRUE(QuillonVM_IsRunning(talking.Cfg().c_str()));
  EXPECT_TRUE(QuillonVM_ProcessAnswers(quiet.Cfg().c_str()));
  int64 start = WaitUntil_NowMs();
  EXPECT_FALSE(QuillonVM_IsRunning(quiet.Cfg().c_str()));
  // The wait for the pid lasts one second; 900 ms leaves slack for timer rounding and still proves
  // that the call waited.
  EXPECT_GE(WaitUntil_NowMs() - start, 900);
  EXPECT_FALSE(QuillonVM_IsRunning((places.Dir() + "/none.rux").c_str()));
}

class QuillonSpawn : public testing::Test {
 protected:
  void SetUp() override {
    dir_.Make("/tmp/quillonSpawnXXXXXX");
    // Zeroed flags matter too: with SA_NOCLDWAIT set, the kernel would drop ended children and the
    // waits below would find no status. The old action is kept for TearDown.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, &old_);
  }
  void TearDown() override { sigaction(SIGCHLD, &old_, nullptr); }
  bool SigchldIsDefault() {
    struct sigaction now;
    // A null new action only reads the current one.
    sigaction(SIGCHLD, nullptr, &now);
    return now.sa_handler == SIG_DFL;
  }
  qtest::TempDir dir_;
  struct sigaction old_;
};

TEST_F(QuillonSpawn, WaitsOnlyWhenAskedAndLeavesNoChildAndOtherWaitsAlone) {
  // A child of the process's own (as host services have their VM processes),
  // which the spawns must not reap or let the kernel drop.
  pid_t own = fork();
  if (own == 0) {
    _exit(3);
  }
  std::string done = dir_.Path("done");
  std::string stop = dir_.Path("stop");
  std::string waitScript = "echo ran > " + done;
  char sh[] = "/bin/sh", c[] = "-c";
  // argv wants writable strings, hence the address of the first character; the std::string must
  // outlive the call.
  char *waitArgv[] = {sh, c, &waitScript[0], nullptr};
  ASSERT_TRUE(Quillon_SpawnProgram("/bin/sh", waitArgv, TRUE, FALSE));
  EXPECT_EQ(qtest::ReadFile(done), "ran\n"); // it had ended
  // Without wait: back before the program ends, with nothing left to reap.
  std::string later = "while [ ! -e " + stop + " ]; do sleep 0.05; done; echo late > " + done;
  char *laterArgv[] = {sh, c, &later[0], nullptr};
  // The first script left this file behind; it must go before its absence can show that the second
  // is still running.
  unlink(done.c_str());
  ASSERT_TRUE(Quillon_SpawnProgram("/bin/sh", laterArgv, FALSE, TRUE));
  // The script loops until the stop file exists, so this cannot race with a fast program.
  EXPECT_NE(access(done.c_str(), F_OK), 0);
  EXPECT_TRUE(SigchldIsDefault());
  int status = 0;
  // Status 3 is still there to collect, so neither spawn reaped this child.
  EXPECT_EQ(WaitUntil_Process(own, 10000, &status), 1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  // With the own child collected, ECHILD shows that the spawns left no child, running or ended.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Lets the looping program end.
  qtest::WriteFile(stop, "");
}

TEST_F(QuillonSpawn, AProgramThatCannotRunStillCountsAsStarted) {
  std::string missing = dir_.Path("missing");
  char *argv[] = {&missing[0], nullptr};
  // The exec fails in the child, which ends with 127; the fork worked, and that is all the result
  // reports.
  EXPECT_TRUE(Quillon_SpawnProgram(missing.c_str(), argv, TRUE, TRUE));
  // Here the first child exits with 0 as soon as its own fork works, before the outcome of the
  // exec is known.
  EXPECT_TRUE(Quillon_SpawnProgram(missing.c_str(), argv, FALSE, TRUE));
  EXPECT_TRUE(SigchldIsDefault());
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

} // namespace
