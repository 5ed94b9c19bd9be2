// The fixture the library's tests share: a log file in a fresh folder that the
// tests read back, the I/O manager and the library started fresh for every test
// (the settings of cdromTest::Config), the messages posted meanwhile, and the
// device a test connected, released when the test ends. Header-only.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "lib/aiomgr/aiomgr.h"
#include "lib/cdromlib/cdromTestInt.h"
#include "lib/cdromlib/cdromlibInt.h"
#include "lib/testing/tempDir.h"
#include "lib/user/log.h"

namespace cdromTest {

class LibraryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(Tmp().Make("/tmp/cdromTestXXXXXX"));
    ASSERT_TRUE(Log_InitEx(strdup(LogPath().c_str()), nullptr, "test", "cdrom", "1", TRUE, FALSE, 0,
                           0, 0, FALSE, 0));
  }
  static void TearDownTestSuite() {
    Log_Exit();
    ASSERT_TRUE(Tmp().Remove());
  }
  void SetUp() override {
    Warning_SetLogOnly(TRUE);
    ASSERT_TRUE(AIOMgr_Init());
    CDROMInt_Reset();
    Init(Config());
    logStart_ = qtest::ReadFile(LogPath()).size();
  }
  void TearDown() override {
    Release();
    CDROMInt_SetClock(NULL);
    CDROMInt_Reset();
    AIOMgr_Exit();
  }

  static qtest::TempDir &Tmp() {
    static qtest::TempDir tmp;
    return tmp;
  }
  static std::string Path(const std::string &name) { return Tmp().Path(name); }
  static std::string LogPath() { return Path("test.log"); }
  // What the log got since the test began.
  std::string Logged() const { return qtest::ReadFile(LogPath()).substr(logStart_); }
  void Init(CDROMConfig config) { CDROM_Init(&config); }
  Answer Cmd(const std::string &cdb, int32 dataLen, uint32 direction = CDROM_DIR_READ,
             CDROMStatus preset = CDROMStatus(),
             const std::vector<uint8_t> &toDevice = std::vector<uint8_t>()) {
    return Command(dev, cdb, dataLen, direction, preset, toDevice);
  }
  // Ends the test's device, whatever it holds.
  void Release() {
    if (dev != nullptr) {
      EXPECT_EQ(CDROM_Disconnect(&dev, CDROM_DISCONNECT_FORCE_ALL), CDROM_DISCONNECTED);
    }
  }

  CDROMDevice *dev = nullptr;
  MessageCapture messages;

 private:
  size_t logStart_ = 0;
};

} // namespace cdromTest
