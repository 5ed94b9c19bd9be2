/*
 * Runs Panic in forked death-test children and checks their stderr, their exit status and, in two
 * tests, the log file left behind. The fixture gives each test a temporary folder and an empty
 * settings store in memory. A child opens ui.log in that folder itself, so the state it changes
 * ends with it, and the parent reads the file by path once the child has exited.
 */
#include "lib/misc/panic.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "lib/testing/tempDir.h"
#include "lib/user/log.h"
#include "lib/user/logInt.h"
#include "lib/user/msg.h"
#include "lib/user/preference.h"
#include "lib/user/preferenceTestInt.h"

namespace {

using qtest::ReadFile;

class PanicTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/panicTestXXXXXX"));
    LogInt_Reset();
    Msg_Reset(FALSE);
    Msg_SetInteractive(FALSE);
    // Death-test children are forked here, so they write into this test's
    // folder (which the test then reads) and leave nothing behind.
    GTEST_FLAG_SET(death_test_style, "fast");
  }
  void TearDown() override {
    LogInt_Reset();
    EXPECT_TRUE(tmp_.Remove());
  }
  std::string LogPath() const { return tmp_.Path("ui.log"); }
  // Called inside the death-test statement, so the log opens in the child. A failed ASSERT_TRUE
  // returns from this helper only; the child carries on with its next statement.
  void OpenLog() const {
    ASSERT_TRUE(Log_InitEx(strdup(LogPath().c_str()), NULL, "ui", "Test App", "9.9", TRUE, FALSE, 0,
                           0, 0, FALSE, 0));
  }
  qtest::TempDir tmp_;
  prefTest::ScopedStore prefs_;
};

TEST_F(PanicTest, ReportsOnStderrAndExits) {
  // core tells three situations apart: nullptr for no core file, an empty string for one whose
  // place is unknown, and a path that the message quotes.
  struct Case {
    const char *label;
    bool withLog, post;
    const char *core;
    const char *stderrPattern;
  };
  const Case cases[] = {
      {"log, no core", true, true, nullptr,
       "^NOT_REACHED fake.cpp:42\n(.|\n)*"
       "Qorvex Tarnwell unrecoverable error: \\([^)]*\\)\nNOT_REACHED fake.cpp:42\n(.|\n)*"
       "A log file is available in \"[^\"]*/ui.log\"\\.  (.|\n)*"
       "include the contents of the log file\\.  (.|\n)*"
       "run qorvex-bundle\\.(.|\n)*support entitlement\\."},
      {"log, anonymous core", true, true, "",
       "A core file is available somewhere\\.  (.|\n)*log file and core file\\."},
      {"named core, no log", false, true, "/var/crash/core.1",
       "A core file is available in \"/var/crash/core\\.1\"\\.  (.|\n)*"
       "include the contents of the core file\\."},
      {"neither", false, true, nullptr, "Please request support\\.  (.|\n)*To collect files"},
      {"no message", true, false, nullptr, "^NOT_REACHED fake.cpp:42\n$"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Each case forks anew, so the post flag and core name of one case cannot reach the next.
    EXPECT_EXIT(
        {
          if (c.withLog) {
            OpenLog();
          }
          Panic_SetPostMessage(c.post);
          Panic_SetCoreFileName(c.core);
          Panic("NOT_REACHED %s:%d\n", "fake.cpp", 42);
        },
        testing::ExitedWithCode(255), c.stderrPattern);
  }
}

void RemoveLogAtExit(void) {
  Log_RemoveFile(FALSE);
}

TEST_F(PanicTest, LogKeepsThePanicEvenWhenRemovedAtExit) {
  EXPECT_EXIT(
      {
        Preference_SetBool(FALSE, "log.keep");
        OpenLog();
        atexit(RemoveLogAtExit);
        Panic_SetPostMessage(FALSE);
        Panic("ASSERT %s:%d bugNr=%d\n", "fake.cpp", 7, 1234);
      },
      testing::ExitedWithCode(255), "^ASSERT fake.cpp:7 bugNr=1234\n");
  std::string log = ReadFile(LogPath());
  EXPECT_NE(log.find("| ASSERT fake.cpp:7 bugNr=1234\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Backtrace"), std::string::npos) << log;
}

// The post callback panics while the first panic is still posting its message. The expected end is
// status 1, not 255, with the three texts in order.
TEST_F(PanicTest, PanicWhilePanickingEndsTheLoop) {
  EXPECT_EXIT(
      {
        OpenLog();
        MsgCallbacks callbacks = {};
        callbacks.post = [](MsgSeverity, const char *, const char *) {
          Panic("second %s\n", "panic");
        };
        Msg_SetCallbacks(&callbacks);
        Panic("first %d\n", 1);
      },
      testing::ExitedWithCode(1), "^first 1\nsecond panic\nPanic loop\n$");
  std::string log = ReadFile(LogPath());
  size_t first = log.find("| first 1\n");
  size_t second = log.find("| second panic\n");
  size_t loop = log.find("| Panic loop\n");
  // Needed besides the order checks: a missing text gives npos, the largest size_t, so a missing
  // last line would still compare as later.
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_NE(loop, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_LT(second, loop);
}

} // namespace
