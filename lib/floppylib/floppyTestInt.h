// What the floppy library's tests share: the I/O manager and the library started
// fresh for each test with the back ends the settings name (host drives on the
// fake driver of floppyFakeDriveTestInt.h), the log read back, and a controller
// record set up as the remote floppy glue sets it up, with one command at a time
// put into it. Header-only.
#pragma once

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/floppylib/floppyFakeDriveTestInt.h"
#include "lib/floppylib/floppylib.h"
#include "lib/floppylib/floppylibInt.h"
#include "lib/testing/tempDir.h"
#include "lib/user/configTestInt.h"
#include "lib/user/log.h"
#include "lib/user/logCaptureTestInt.h"
#include "lib/user/msg.h"

namespace floppyTest {

class FloppyTest : public testing::Test {
 protected:
  void SetUp() override {
    Warning_SetLogOnly(TRUE);
    if (!started_) {
      // Once per test, though a test may start over between its cases.
      ASSERT_TRUE(log_.Start());
      ASSERT_TRUE(tmp_.Make("/tmp/floppyTestXXXXXX"));
      started_ = true;
    }
    ASSERT_TRUE(AIOMgr_Init());
    drives_.reset(new FakeFloppyDrives());
    FloppyLibInt_Reset();
    config.Set("floppy.aiomgr", FakeBackendName());
    config.Set("floppy.image.aiomgr", "Simple");
    FloppyLib_Init(FALSE);
    fdc = static_cast<FloppyController *>(FloppyLib_AllocAligned(1, sizeof(FloppyController)));
    Msg_Reset(FALSE);
  }
  void TearDown() override {
    for (FloppyDevice &d : fdc->drives) {
      FloppyLibCloseHandle(&d);
    }
    free(fdc);
    drives_.reset();
    AIOMgr_Exit();
    FloppyLibInt_Reset();
    Msg_Reset(FALSE);
  }

  FakeFloppyDrives &Drives() { return *drives_; }
  std::string Path(const std::string &name) const { return tmp_.Path(name); }
  std::string Logged() const { return log_.Text(); }
  void MarkLog() { log_.Mark(); }

  // The unit's drive made current with the glue's starting geometry.
  FloppyDevice *Unit(const std::string &path, uint32 unit = 0) {
    for (uint32 i = 0; i < FLOPPY_MAX_DRIVES; i++) {
      FloppyDevice *d = &fdc->drives[i];
      d->unit = i;
      d->sectorsPerTrack = 18;
      d->heads = 2;
      d->cylinders = 80;
      d->changeState = FLOPPY_MEDIUM_NONE;
    }
    FloppyDevice *dev = &fdc->drives[unit];
    dev->present = TRUE;
    snprintf(dev->path, sizeof dev->path, "%s", path.c_str());
    fdc->current = dev;
    fdc->status = 0;
    return dev;
  }
  // A read or write command of count sectors at C/H/R, as the glue leaves it.
  void Command(uint8 opcode, uint32 c, uint32 h, uint32 r, uint32 count, uint32 direction,
               uint32 eot = 18, uint32 unit = 0) {
    memset(fdc->cmd, 0, sizeof fdc->cmd);
    fdc->cmd[0] = opcode;
    fdc->cmd[1] = (uint8)(unit | (h << 2));
    fdc->cmd[2] = (uint8)c;
    fdc->cmd[3] = (uint8)h;
    fdc->cmd[4] = (uint8)r;
    fdc->cmd[5] = 2;
    fdc->cmd[6] = (uint8)eot;
    fdc->byteCount = count * 512;
    fdc->direction = direction;
    FloppyDevice *dev = &fdc->drives[unit];
    dev->cylinder = c;
    dev->head = h;
    dev->sector = r;
  }
  std::vector<uint8_t> Result(size_t n = 7) const {
    return std::vector<uint8_t>(fdc->result, fdc->result + n);
  }

  FloppyController *fdc = nullptr;
  qtest::ScopedConfig config;

 private:
  qtest::LogCapture log_;
  qtest::TempDir tmp_;
  std::unique_ptr<FakeFloppyDrives> drives_;
  bool started_ = false;
};

// A file of the image's bytes: pattern(sector) fills each sector.
inline std::string SectorPattern(uint32 sectors, uint8 seed = 0) {
  std::string s;
  for (uint32 i = 0; i < sectors; i++) {
    s += std::string(512, (char)(i * 7 + seed + 1));
  }
  return s;
}

} // namespace floppyTest
