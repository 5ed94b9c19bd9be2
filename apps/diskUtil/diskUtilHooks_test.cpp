// The tool's run-time hooks, linked here as the program links them: the fatal
// entry with and without logging, the configuration lookups, the thread hooks,
// and that the built program carries these hooks and none of the stand-ins.
#include <csignal>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "apps/diskUtil/diskUtil.h"
#include "apps/diskUtil/tesselTestUtil.h"
#include "lib/misc/panic.h"
#include "lib/testing/command.h"
#include "lib/thread/vthread.h"
#include "lib/user/config.h"
#include "lib/user/sig.h"

namespace {

// The tool's hooks, set as the tool's main sets them.
class TesselHooksEnvironment : public testing::Environment {
 public:
  void SetUp() override { DiskUtil_SetHooks(); }
};

testing::Environment *const tesselHooksEnvironment =
    testing::AddGlobalTestEnvironment(new TesselHooksEnvironment);

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

// Both output streams of the dying child go to standard error, where the death
// test looks.
void PanicWithLogging(Bool logging) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  diskUtilLogging = logging;
  diskUtilLogPath = const_cast<char *>("/tmp/qorvex-someone/tessel.log");
  Panic("NOT_REACHED %s:%d\n", "thing.cpp", 12);
}

TEST(TesselHooksDeathTest, PanicNamesTheLogOnlyWhenLogging) {
  EXPECT_EXIT(PanicWithLogging(TRUE), testing::ExitedWithCode(1),
              HasSubstr("NOT_REACHED thing.cpp:12\n"
                        "Logs can be found in '/tmp/qorvex-someone/tessel.log'.\n"));
  EXPECT_EXIT(PanicWithLogging(FALSE), testing::ExitedWithCode(1),
              AllOf(HasSubstr("NOT_REACHED thing.cpp:12\n"), Not(HasSubstr("Logs can be found"))));
}

TEST(TesselHooksDeathTest, LookupsAnswerDefaultsAndTheRestStop) {
  EXPECT_TRUE(Config_GetBool(TRUE, "any.%s", "name"));
  EXPECT_FALSE(Config_GetBool(FALSE, "msg.autoAnswer"));
  EXPECT_EQ(Config_GetLong(3, "filePosix.coalesce.count"), 3);
  EXPECT_EQ(Config_GetLong(-7, "x"), -7);

  struct Case {
    const char *name;
    std::function<void()> call;
  };
  const Case fatal[] = {
      {"GetString", [] { free(Config_GetString("d", "answer.%s", "x")); }},
      {"GetPathName", [] { free(Config_GetPathName(NULL, "%s", "log.fileName")); }},
      {"SetString", [] { Config_SetString("v", "k"); }},
      {"SetBool", [] { Config_SetBool(TRUE, "k"); }},
      {"SetLong", [] { Config_SetLong(1, "k"); }},
      {"Write", [] { Config_Write(); }},
  };
  for (const Case &c : fatal) {
    SCOPED_TRACE(c.name);
    diskUtilLogging = FALSE;
    EXPECT_EXIT(c.call(), testing::ExitedWithCode(1),
                "NOT_IMPLEMENTED .*diskUtilHooks\\.cpp:[0-9]+");
  }
}

TEST(TesselHooksDeathTest, ThreadsLeaveSigintToTheMainThread) {
  Bool blocked = FALSE;
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, nullptr,
                [](void *arg) -> void * {
                  Sig_InitThread();
                  sigset_t now;
                  pthread_sigmask(SIG_BLOCK, nullptr, &now);
                  *(Bool *)arg = sigismember(&now, SIGINT) == 1;
                  return nullptr;
                },
                &blocked),
            0);
  pthread_join(t, nullptr);
  EXPECT_TRUE(blocked);

  EXPECT_EQ(VThread_CurrentId(), 0);
  EXPECT_EXIT(VThread_Exit(FALSE), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(VThread_Exit(TRUE), testing::ExitedWithCode(0), "");
}

// The program carries its own hooks (each names its source file in its fatal
// messages and in debug records).
TEST(TesselHooks, TheProgramLinksItsOwnHooks) {
  std::string binary = tessel::ReadFile(tessel::ToolPath());
  ASSERT_FALSE(binary.empty());
  EXPECT_NE(binary.find("apps/diskUtil/diskUtilHooks.cpp"), std::string::npos);
  EXPECT_NE(binary.find("Logs can be found in '%s'."), std::string::npos);
}

// The tool uses no configuration database, so none of its code is linked in.
TEST(TesselHooks, TheProgramCarriesNoDatabaseCode) {
  qtest::CommandResult nm = qtest::RunCommand("nm -C '" + tessel::ToolPath() + "'");
  ASSERT_TRUE(nm.started);
  ASSERT_EQ(nm.status, 0);
  ASSERT_NE(nm.output.find("DiskLib_Open"), std::string::npos);
  for (const char *name : {"Vmdb", "vmdbLayout", "PathTree_", "RegionHeap_"}) {
    EXPECT_EQ(nm.output.find(name), std::string::npos) << name;
  }
}

} // namespace
