// Host floppy drives on the fake floppy driver: which nodes and drives open,
// the raw-command layout settled by the first command, a disk swap seen through
// the disk generation, the driver's DMA replies and a write-protected disk; and
// a loop device refused by the real kernel.
#include <gtest/gtest.h>
#include <linux/fd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "lib/floppylib/floppyTestInt.h"
#include "lib/testing/command.h"
#include "lib/testing/tempDir.h"

namespace {

using floppyTest::FakeFloppyDrive;
using floppyTest::SectorPattern;

const char *const kNode = "/dev/fd0";

// A test calls Drive first, so that a fake drive and its disk exist, adjusts the fake, and then
// calls Open. The reference from Drive belongs to the fixture's set of drives, which TearDown
// destroys.
class FloppyLinuxTest : public floppyTest::FloppyTest {
 protected:
  // A drive with a 1.44 MB disk of numbered sectors.
  FakeFloppyDrive &Drive(unsigned minor = 0, const std::string &name = "a.img") {
    FakeFloppyDrive &d = Drives().Add(kNode, minor);
    d.disk = Path(name);
    // 2880 sectors of 512 bytes make 1474560 bytes. Sector i, counted from 0, is filled with the
    // low byte of i * 7 + 1, so neighbouring sectors differ.
    qtest::WriteFile(d.disk, SectorPattern(2880));
    return d;
  }
  uint32 Open() {
    Unit(kNode);
    FloppyLinux_Open(fdc);
    if ((fdc->status & FLOPPY_STATUS_OPEN_FAILED) == 0) {
      fdc->current->connected = TRUE;
    }
    return fdc->status;
  }
};

TEST_F(FloppyLinuxTest, OpensOnlyUsableFloppyDrives) {
  struct Case {
    const char *name;
    unsigned minor;
    void (*setUp)(FakeFloppyDrive &d, qtest::ScopedConfig &config);
    uint32 status;
    const char *logged;
  };
  const Case cases[] = {
      {"fixed format node", 4, nullptr, 48, "Device /dev/fd0 does not support direct access."},
      {"held exclusively", 0,
       [](FakeFloppyDrive &d, qtest::ScopedConfig &) { d.exclusiveHolder = true; }, 64, ""},
      {"no drive type", 0, [](FakeFloppyDrive &d, qtest::ScopedConfig &) { d.typeName = "(null)"; },
       48, "floppy drive '/dev/fd0' does not exist."},
      {"reset fails", 0,
       [](FakeFloppyDrive &d, qtest::ScopedConfig &) { d.failures[FDRESET] = EIO; }, 48,
       "FDC reset on /dev/fd0 failed: "},
      {"reset fails, not checked", 0,
       [](FakeFloppyDrive &d, qtest::ScopedConfig &config) {
         d.failures[FDRESET] = EIO;
         config.Set("floppy.allowInvalid", "TRUE");
       },
       0, "Floppy drive /dev/fd0 is not checked."},
      {"no physical drive", 0,
       [](FakeFloppyDrive &d, qtest::ScopedConfig &) { d.noPhysicalDrive = true; }, 48,
       "There is no physical drive /dev/fd0."},
      {"bogus drive", 0,
       [](FakeFloppyDrive &d, qtest::ScopedConfig &) { d.failures[FDPOLLDRVSTAT] = ENXIO; }, 48,
       "Bogus floppy drive file /dev/fd0."},
      {"usable", 0, nullptr, 0, "Detected Geometry: 18 Sect/Track, 80 Tracks, 2 Heads"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp, so each round first ends the running library and then starts a
    // new one; gtest's own TearDown ends the last. Two SetUps in a row would lose the first
    // controller record.
    TearDown();
    SetUp();
    // config is a fixture member that TearDown does not reset. Without this line, the setting made
    // by the unchecked case would still hold in the two refusals that follow it.
    config.Clear("floppy.allowInvalid");
    FakeFloppyDrive &d = Drive(c.minor);
    if (c.setUp != nullptr) {
      c.setUp(d, config);
    }
    MarkLog();
    EXPECT_EQ(Open(), c.status);
    EXPECT_NE(Logged().find(c.logged), std::string::npos) << Logged();
    // A refused drive keeps no handle open.
    EXPECT_EQ(d.openHandles, c.status == 0 ? 1 : 0);
  }
}

TEST_F(FloppyLinuxTest, FirstRawCommandSettlesTheLayout) {
  for (bool reject : {true, false}) {
    SCOPED_TRACE(reject ? "kernel wants the other layout" : "kernel takes this layout");
    // Starting over calls FloppyLibInt_Reset, which forgets the raw layout; otherwise the second
    // round would begin with the layout the first one settled.
    TearDown();
    SetUp();
    FakeFloppyDrive &d = Drive();
    d.rejectCurrentLayout = reject;
    ASSERT_EQ(Open(), 0u);
    EXPECT_EQ(FloppyLinuxInt_RawLayout(), reject ? 2 : 1);
    // A SENSE INTERRUPT STATUS passed through afterwards.
    FloppyCmdDesc desc = {0x08, 1, 2};
    fdc->desc = &desc;
    fdc->unit = 0;
    memset(fdc->cmd, 0, sizeof fdc->cmd);
    fdc->cmd[0] = 0x08;
    FloppyLib_PassThrough(fdc, nullptr, nullptr);
    EXPECT_EQ(fdc->status, (uint32)FLOPPY_STATUS_RESULT);
    // With a refusal the open accounts for two entries, the refused try and its repeat in the
    // other layout, and the pass-through for the third. Without one, each accounts for a single
    // entry.
    ASSERT_EQ(d.raws.size(), reject ? 3u : 2u);
    if (reject) {
      EXPECT_FALSE(d.raws[0].alternative);
      EXPECT_TRUE(d.raws[1].alternative);
      EXPECT_TRUE(d.raws[2].alternative); // never the current layout again
    } else {
      EXPECT_FALSE(d.raws[0].alternative);
      EXPECT_FALSE(d.raws[1].alternative);
    }
    EXPECT_EQ(d.raws.back().cmd, std::vector<uint8_t>({0x08}));
  }
}

TEST_F(FloppyLinuxTest, DiskSwapIsSeenByTheNextRead) {
  FakeFloppyDrive &d = Drive();
  ASSERT_EQ(Open(), 0u);
  Command(0xE6, 0, 0, 1, 1, FLOPPY_DIR_READ);
  FloppyLib_Read(fdc, nullptr, nullptr);
  EXPECT_EQ(fdc->status, (uint32)FLOPPY_STATUS_DATA_KEPT);
  EXPECT_EQ(fdc->buffer[0], (uint8)1);
  EXPECT_EQ(fdc->current->changeState, (uint8)FLOPPY_MEDIUM_SAME);

  std::string b = Path("b.img");
  // With seed 100 the first sector is filled with 0 * 7 + 100 + 1 = 101, where the first disk has
  // 1.
  qtest::WriteFile(b, SectorPattern(2880, 100));
  d.sectors = 21; // a different format
  d.Swap(b);
  int opens = d.opens;
  int prm = d.Count(FDGETPRM);
  MarkLog();
  // No new Command is given, so this asks for the same cylinder 0, head 0, sector 1; a different
  // first byte can come only from the other disk.
  FloppyLib_Read(fdc, nullptr, nullptr);
  EXPECT_EQ(fdc->status, (uint32)FLOPPY_STATUS_DATA_KEPT);
  EXPECT_EQ(fdc->buffer[0], (uint8)101); // the new disk's first sector
  EXPECT_EQ(fdc->current->changeState, (uint8)FLOPPY_MEDIUM_CHANGED);
  // The counters were taken after the swap, so the difference is the work of this read alone: one
  // geometry query and two opens, which still leave a single handle open.
  EXPECT_EQ(d.Count(FDGETPRM), prm + 1);
  EXPECT_EQ(fdc->current->sectorsPerTrack, 21u);
  EXPECT_EQ(d.opens, opens + 2); // for reading only, then as at open
  EXPECT_EQ(d.openHandles, 1);
  EXPECT_NE(Logged().find("Detected Geometry: 21 Sect/Track"), std::string::npos);

  // The same disk afterwards is no change.
  FloppyLib_ClearChange(fdc, nullptr, nullptr);
  EXPECT_EQ(fdc->current->result, 0);
  EXPECT_EQ(fdc->current->changeState, (uint8)FLOPPY_MEDIUM_SAME);
}

TEST_F(FloppyLinuxTest, DmaRepliesOfReadDataReachTheVmClean) {
  struct Case {
    const char *name;
    std::vector<uint8_t> reply;
    std::vector<uint8_t> result;
  };
  // Bytes 0 to 2 are status, the rest cylinder, head, sector and size code. The first two replies
  // lose the 0x40 of byte 0 and the whole of byte 1, while the unit bit stays: 0x41 becomes 0x01.
  // The third must come through unchanged.
  const Case cases[] = {
      {"no data", {0x40, 0x04, 0x00, 0, 0, 1, 2}, {0x00, 0x00, 0x00, 0, 0, 1, 2}},
      {"overrun", {0x41, 0x10, 0x00, 0, 0, 1, 2}, {0x01, 0x00, 0x00, 0, 0, 1, 2}},
      {"other error", {0x40, 0x20, 0x20, 0, 0, 1, 2}, {0x40, 0x20, 0x20, 0, 0, 1, 2}},
  };
  FakeFloppyDrive &d = Drive();
  ASSERT_EQ(Open(), 0u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    floppyTest::RawAnswer a;
    a.reply = c.reply;
    d.answers.push_back(a);
    FloppyCmdDesc desc = {0x06, 9, 7};
    fdc->desc = &desc;
    fdc->unit = 0;
    Command(0xE6, 0, 0, 1, 1, FLOPPY_DIR_READ);
    FloppyLib_PassThrough(fdc, nullptr, nullptr);
    EXPECT_EQ(Result(), c.result);
    EXPECT_EQ(desc.resultLen, 7);
    EXPECT_EQ(fdc->status, (uint32)FLOPPY_STATUS_RESULT);
  }
}

TEST_F(FloppyLinuxTest, WriteProtectedDiskAnswersNotWritable) {
  FakeFloppyDrive &d = Drive();
  d.writable = false;
  ASSERT_EQ(Open(), 0u);
  Command(0xC5, 0, 0, 1, 1, FLOPPY_DIR_WRITE);
  FloppyLib_Write(fdc, nullptr, nullptr);
  EXPECT_EQ(fdc->status, (uint32)FLOPPY_STATUS_DATA);
  // These are the bytes of FloppyLibResultWriteProtected: 0x40 with unit 0, then 0x02 and 0, then
  // the command's cylinder 0, head 0 and sector 1, and the fixed size code 2.
  EXPECT_EQ(Result(), std::vector<uint8_t>({0x40, 0x02, 0x00, 0, 0, 1, 2}));
  EXPECT_NE(Logged().find("Attempt to write to read-only disk."), std::string::npos);
  // Sense drive status says so too.
  FloppyLib_SenseDriveStatus(fdc);
  EXPECT_EQ(fdc->result[0], 0x68);
}

TEST_F(FloppyLinuxTest, ClosedDriveAnswersWithoutTheDriver) {
  Drive();
  Unit(kNode);
  // Unit leaves ops null, and with no table the dispatcher would answer by itself; setting it
  // makes the Linux back end's own handling of a missing handle run.
  fdc->current->ops = &floppyLinuxOps; // opened once, since disconnected
  Command(0xE6, 0, 0, 1, 1, FLOPPY_DIR_READ);
  FloppyLib_Read(fdc, nullptr, nullptr);
  EXPECT_EQ(Result(), std::vector<uint8_t>({0x40, 0x01, 0x01, 0, 0, 1, 2}));
  EXPECT_EQ(fdc->current->result, FLOPPY_RESULT_ERROR);
  FloppyCmdDesc desc = {0x06, 9, 7};
  fdc->desc = &desc;
  FloppyLib_PassThrough(fdc, nullptr, nullptr);
  EXPECT_EQ(fdc->result[0], 0x80);
  EXPECT_EQ(desc.resultLen, 1);
  FloppyLib_ClearChange(fdc, nullptr, nullptr);
  EXPECT_EQ(fdc->current->result, FLOPPY_MEDIUM_NONE);
}

// The real kernel: a loop device is a block device the floppy driver does not
// serve, so its reset fails and it is no floppy drive.
TEST(FloppyLinuxKernel, LoopDeviceIsNoFloppyDrive) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root makes loop devices";
  }
  qtest::TempDir tmp;
  ASSERT_TRUE(tmp.Make("/tmp/floppyLoopXXXXXX"));
  std::string image = tmp.Path("loop.img");
  qtest::WriteFile(image, std::string(1474560, '\0'));
  qtest::CommandResult r = qtest::RunCommand("losetup -f --show " + image + " 2>/dev/null");
  std::string node = r.output.substr(0, r.output.find('\n'));
  if (r.status != 0 || node.empty()) {
    GTEST_SKIP() << "no loop device can be made here";
  }
  struct stat st;
  ASSERT_EQ(stat(node.c_str(), &st), 0);
  // Bits 2 to 6 of the minor number must be clear, or the node could be refused as a fixed format
  // one, like minor 4 above, and the reset would not be what is tested. Minor 3 passes; minor 5
  // gives 5 & 0x7C = 4 and is skipped.
  if ((minor(st.st_rdev) & 0x7C) != 0) {
    qtest::RunCommand("losetup -d " + node);
    GTEST_SKIP() << node << " has a minor number a floppy node would not have";
  }
  ASSERT_TRUE(AIOMgr_Init());
  // This test has no fixture, so it starts the library itself. The reset must come first, because
  // FloppyLib_Init does nothing once the library is initialised; TRUE then chooses the Simple back
  // end instead of the fake one.
  FloppyLibInt_Reset();
  FloppyLib_Init(TRUE);
  FloppyController *fdc =
      static_cast<FloppyController *>(FloppyLib_AllocAligned(1, sizeof(FloppyController)));
  FloppyDevice *dev = &fdc->drives[0];
  snprintf(dev->path, sizeof dev->path, "%s", node.c_str());
  dev->sectorsPerTrack = 18;
  dev->heads = 2;
  dev->cylinders = 80;
  fdc->current = dev;
  FloppyLinux_Open(fdc);
  EXPECT_EQ(fdc->status, (uint32)FLOPPY_STATUS_NO_DRIVE);
  EXPECT_EQ(dev->handle, nullptr);
  free(fdc);
  AIOMgr_Exit();
  FloppyLibInt_Reset();
  qtest::RunCommand("losetup -d " + node);
}

} // namespace
