// The host agent on a started library with host services: the createVM
// command run at once and removed again, its progress in the log, and the
// host's default VM folder.
#include "apps/lib/quillon/quillonHostAgent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "apps/lib/quillon/quillonHostAgentInt.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/logInt.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmhostsvcs/vmhs.h"

namespace {

// Runs the host agent against a started library with host services on, and judges it by the files
// it makes, the log and the host's database context. SetUp looks up the local host's node once.
// The tests and CommandLeft append relative paths to it with no separator, so hostPath must
// already end in a slash. The creation tests call CommandLeft after each attempt, because a
// command must be gone after a failure as well as after a success.
class QuillonHostAgentTest : public qtest::QuillonLibTest {
 protected:
  // Set in the constructor so that it is in place before the base class's SetUp runs.
  QuillonHostAgentTest() { hostServices_ = true; }
  void SetUp() override {
    qtest::QuillonLibTest::SetUp();
    host = QuillonHost_GetCurrent();
    ASSERT_NE(host, nullptr);
    ASSERT_NE(host->vmhs, nullptr);
    ASSERT_EQ(VMHS_GetLocalHostPath(host->vmhs, hostPath), 0);
  }
  // TRUE while a command element is left below the host's node.
  bool CommandLeft() {
    char first[VMDB_MAX_PATH];
    // Only the status matters; the name written to first is not used.
    return Vmdb_GetNextSibling(host->ctx, (std::string(hostPath) + "util/vm/cmd/##").c_str(),
                               first) == VMDB_S_OK;
  }
  QuillonHost *host = nullptr;
  char hostPath[VMDB_MAX_PATH] = "";
};

TEST_F(QuillonHostAgentTest, CreatesTheFileAndLeavesNoCommand) {
  std::string path = dir_.Path("new/n.rux");
  EXPECT_EQ(QuillonHostAgent_CreateVM(path.c_str(), 8, 4), QUILLON_OK);
  EXPECT_TRUE(File_Exists(path.c_str()));
  EXPECT_NE(qtest::ReadFile(path).find("config.version = \"8\""), std::string::npos);
  EXPECT_FALSE(CommandLeft());
}

TEST_F(QuillonHostAgentTest, TheHandlersProgressIsNinetyPercentOfTheWhole) {
  std::string log = dir_.Path("agent.log");
  ASSERT_TRUE(Log_Init(Util_SafeStrdup(log.c_str()), nullptr, nullptr));
  // 99 is the case with a fraction: 90 % of it is 89.1, which must be logged as 89.
  for (int percent : {100, 50, 99, 0}) {
    QuillonHostAgentInt_Progress(nullptr, percent);
  }
  LogInt_Reset();
  std::string text = qtest::ReadFile(log);
  for (const char *line : {"CreateVm Progress 90 %\n", "CreateVm Progress 45 %\n",
                           "CreateVm Progress 89 %\n", "CreateVm Progress 0 %\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  // A handler that is done stands at 90 of the whole, so a 100 in the log would mean the
  // percentage went through unscaled.
  EXPECT_EQ(text.find("Progress 100"), std::string::npos) << text;
}

TEST_F(QuillonHostAgentTest, FailuresGiveFourOrThreeAndLeaveNoCommand) {
  std::string path = dir_.Path("n.rux");
  qtest::WriteFile(path, "config.version = \"8\"\n");
  struct Case {
    const char *name;
    const char *path;
    QuillonErrorCode want;
  } cases[] = {
      {"no path", nullptr, QUILLON_INVALID_ARG},
      {"the file is there", path.c_str(), QUILLON_VMDB_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuillonHostAgent_CreateVM(c.path, 8, 4), c.want);
    EXPECT_FALSE(CommandLeft());
  }
  // The whole text is compared, so a refused creation may neither replace the file that was there
  // nor add to it.
  EXPECT_EQ(qtest::ReadFile(path), "config.version = \"8\"\n");
}

TEST_F(QuillonHostAgentTest, ReadsTheDefaultVMFolderAndKeepsTheCurrentPath) {
  char before[VMDB_MAX_PATH];
  ASSERT_EQ(Vmdb_GetCurrentPath(host->ctx, before), VMDB_S_OK);
  // Any status from 0 up counts as a successful set, not just VMDB_S_OK.
  ASSERT_GE(Vmdb_Set(host->ctx,
                     (std::string(hostPath) + "settingsState/val/defaultVMPath/").c_str(),
                     "/vms/here"),
            0);
  char *path = nullptr;
  ASSERT_EQ(QuillonHostAgent_GetDefaultVMPath(&path), QUILLON_OK);
  EXPECT_STREQ(path, "/vms/here");
  free(path);
  char after[VMDB_MAX_PATH];
  ASSERT_EQ(Vmdb_GetCurrentPath(host->ctx, after), VMDB_S_OK);
  // The context belongs to the host and is used by others too, so the agent must leave its current
  // path where it found it.
  EXPECT_STREQ(after, before);
  EXPECT_EQ(QuillonHostAgent_GetDefaultVMPath(nullptr), QUILLON_INVALID_ARG);
}

} // namespace
