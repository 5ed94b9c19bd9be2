// The remote floppy against the stand-in VM peer, on an image that mformat made:
// reads checked against dd, a write that mtype and fsck.fat see, the result
// bytes of transfers across tracks, a request without controller state, the
// requests the record cannot serve, a read-only image, and a host drive on the
// fake floppy driver.
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/floppylib/floppyFakeDriveTestInt.h"
#include "lib/floppylib/floppylibInt.h"
#include "lib/remoteDevice/remoteDeviceInt.h"
#include "lib/remoteDevice/remoteDeviceTestInt.h"
#include "lib/testing/command.h"
#include "lib/testing/testChild.h"
#include "lib/user/configTestInt.h"

namespace {

using remdevTest::FloppyReply;
using remdevTest::FloppyRequest;
using remdevTest::Header;
using remdevTest::Hello;
using remdevTest::Script;
using remdevTest::Tokens;

typedef std::vector<std::pair<int, int>> EndList;

const std::vector<uint8_t> kNoData = {0x40, 0x01, 0x01};

class RemoteFloppyTest : public remdevTest::RemoteDeviceTest {
 protected:
  void SetUp() override {
    RemoteDeviceTest::SetUp();
    FloppyLibInt_Reset();
  }
  void TearDown() override {
    RemoteDeviceTest::TearDown();
    FloppyLibInt_Reset();
  }
  // A formatted 1.44 MB image holding HELLO.TXT; the byte offset of its data.
  size_t MakeImage(const std::string &image, const std::string &text = "old content") {
    qtest::CommandResult r = qtest::RunCommand("mformat -C -f 1440 -i " + image + " :: 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    std::string file = Path("hello.txt");
    qtest::WriteFile(file, text);
    r = qtest::RunCommand("mcopy -i " + image + " " + file + " ::HELLO.TXT 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return qtest::ReadFile(image).find(text);
  }
  // dd of count sectors from lba.
  std::string Sectors(const std::string &image, uint32 lba, uint32 count) {
    std::string out = Path("dd-" + std::to_string(lba) + "-" + std::to_string(count));
    qtest::CommandResult r =
        qtest::RunCommand("dd if=" + image + " of=" + out + " bs=512 skip=" + std::to_string(lba) +
                          " count=" + std::to_string(count) + " status=none 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return out;
  }
  static std::vector<uint8_t> Success(uint8 st0, uint32 c, uint32 h, uint32 r) {
    return {st0, 0, 0, (uint8)c, (uint8)h, (uint8)r, 2, 0x1B, 0xFF};
  }
  static std::vector<uint8_t> NoData(uint8 st0, const FloppyRequest &req) {
    return {st0, 0x01, 0x01, req.cmd[2], req.cmd[3], req.cmd[4], 2, 0x1B, 0xFF};
  }
  // Runs the requests' script on a device of the image; the peer's output.
  std::string Serve(const std::string &path, const char *fileType, const Script &script) {
    return RemoteDeviceTest::Serve(Open(REMDEV_TYPE_FLOPPY, path, fileType, 0), script, "floppy0");
  }
};

TEST_F(RemoteFloppyTest, ReadsAndWritesAFormattedImage) {
  std::string image = Path("a.img");
  size_t offset = MakeImage(image);
  ASSERT_NE(offset, std::string::npos);
  ASSERT_EQ(offset % 512, 0u);
  uint32 lba = (uint32)(offset / 512);
  uint32 c = lba / 36, h = lba % 36 / 18, r = lba % 18 + 1;

  Script s;
  s.Expect(Hello("floppy0"));
  // The file's sector, read: 112 bytes and the sector, equal to dd's.
  FloppyRequest read;
  read.Transfer(0, 0xE6, c, h, r, 1);
  s.Send(read.Message());
  s.Expect(FloppyReply(read, 14, 512, FLOPPY_MEDIUM_CHANGED, Success((uint8)(h << 2), c, h, r + 1),
                       Tokens().File(Sectors(image, lba, 1), 0, 512), 512));
  // New text over it, of the same length.
  FloppyRequest write;
  write.Transfer(1, 0xC5, c, h, r, 1);
  std::string sector = qtest::ReadFile(image).substr(offset, 512);
  sector.replace(0, 11, "new content");
  write.data.assign(sector.begin(), sector.end());
  write.dataLen = 512;
  s.Send(write.Message());
  s.Expect(FloppyReply(write, 14, 512, FLOPPY_MEDIUM_CHANGED, Success((uint8)(h << 2), c, h, r + 1),
                       Tokens(), 0));
  // Without the state flag: only the result bytes come from the record.
  FloppyRequest sense;
  sense.op = 5;
  sense.stateFlag = 0;
  s.Send(sense.Message());
  s.Expect(Header(REMDEV_DATA, 0, 112)
               .Le32(1)
               .Le32(0x5A5A5A5A)
               .Le32(5)
               .Byte(0)
               .Zeros(3)
               .Le32(0)
               .Le32(0)
               .Byte(FLOPPY_MEDIUM_CHANGED)
               .Zeros(3)
               .Zeros(36 + 16)
               .Byte(0x28 | (h << 2))
               .Zeros(15)
               .Le32(0xFFFFFFFF)
               .Any(8)
               .Le32(0));
  s.Send(Header(REMDEV_CLOSE, 0, 0));
  s.ExpectEof();
  // "File" names the image open too: the word is compared without case.
  EXPECT_EQ(Serve(image, "File", s), "ok\n");
  EXPECT_EQ(ends.list, EndList({{REMDEV_END_PEER_CLOSED, 0}}));

  qtest::CommandResult typed = qtest::RunCommand("mtype -i " + image + " ::HELLO.TXT 2>&1");
  EXPECT_EQ(typed.status, 0);
  EXPECT_EQ(typed.output, "new content");
  qtest::CommandResult fsck = qtest::RunCommand("fsck.fat -n " + image + " 2>&1");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST_F(RemoteFloppyTest, TransfersAcrossTracks) {
  std::string image = Path("a.img");
  MakeImage(image);
  struct Case {
    const char *name;
    uint8 opcode;
    uint32 c, h, r, sectors;
    std::vector<uint8_t> result;
  };
  const Case cases[] = {
      {"multi-track onto head 1", 0xE6, 2, 0, 10, 12, Success(0x00, 2, 1, 4)},
      {"without multi-track", 0x66, 2, 0, 10, 12, Success(0x00, 3, 0, 4)},
      {"multi-track from head 1", 0xE6, 2, 1, 10, 12, Success(0x04, 3, 0, 4)},
      {"a whole cylinder", 0xE6, 5, 0, 1, 36, Success(0x00, 6, 0, 1)},
  };
  Script s;
  s.Expect(Hello("floppy0"));
  for (const Case &c : cases) {
    FloppyRequest req;
    req.Transfer(0, c.opcode, c.c, c.h, c.r, c.sectors);
    uint32 lba = (c.c * 2 + c.h) * 18 + c.r - 1;
    uint32 bytes = c.sectors * 512;
    s.Send(req.Message());
    s.Expect(FloppyReply(req, 14, (int32)bytes, FLOPPY_MEDIUM_CHANGED, c.result,
                         Tokens().File(Sectors(image, lba, c.sectors), 0, bytes), bytes));
  }
  s.Send(Header(REMDEV_CLOSE, 0, 0));
  s.ExpectEof();
  EXPECT_EQ(Serve(image, "file", s), "ok\n");
}

TEST_F(RemoteFloppyTest, RequestsTheRecordCannotServeFindNoData) {
  std::string image = Path("a.img");
  MakeImage(image);
  std::string before = qtest::ReadFile(image);
  struct Case {
    const char *name;
    FloppyRequest req;
    uint8 st0;
  };
  std::vector<Case> cases;
  {
    Case c{"byte count beyond the track buffer", FloppyRequest(), 0x40};
    c.req.Transfer(0, 0xE6, 0, 0, 1, 1);
    c.req.ByteCount() = 36865;
    c.req.Direction() = 2; // no data comes back
    cases.push_back(c);
  }
  {
    Case c{"write longer than its payload", FloppyRequest(), 0x40};
    c.req.Transfer(1, 0xC5, 0, 0, 1, 1);
    c.req.data.assign(100, 0xAB);
    c.req.dataLen = 512;
    cases.push_back(c);
  }
  {
    Case c{"sector 0", FloppyRequest(), 0x40};
    c.req.Transfer(0, 0xE6, 0, 0, 0, 1);
    c.req.Direction() = 2;
    cases.push_back(c);
  }
  {
    Case c{"another drive", FloppyRequest(), 0x41};
    c.req.Transfer(0, 0xE6, 0, 0, 1, 1);
    c.req.cmd[1] = 1;
    c.req.Direction() = 2;
    cases.push_back(c);
  }
  {
    Case c{"operation 6", FloppyRequest(), 0x40};
    c.req.Transfer(0, 0xE6, 0, 0, 1, 1);
    c.req.op = 6;
    c.req.Direction() = 2;
    cases.push_back(c);
  }
  {
    Case c{"write without data to write", FloppyRequest(), 0x40};
    c.req.Transfer(1, 0xC5, 0, 0, 1, 1);
    c.req.Direction() = 0;
    cases.push_back(c);
  }
  Script s;
  s.Expect(Hello("floppy0"));
  for (const Case &c : cases) {
    s.Send(c.req.Message());
    // The other drive was never opened: its state is the glue's start.
    s.Expect(FloppyReply(c.req, 2, 0, c.st0 == 0x41 ? FLOPPY_MEDIUM_NONE : FLOPPY_MEDIUM_CHANGED,
                         NoData(c.st0, c.req), Tokens(), 0));
  }
  s.Send(Header(REMDEV_CLOSE, 0, 0));
  s.ExpectEof();
  std::string out = Serve(image, "file", s);
  EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(qtest::ReadFile(image), before); // nothing was written
}

// As the user nobody, so that the image can only be opened for reading.
TEST_F(RemoteFloppyTest, ReadOnlyImageIsWriteProtected) {
  std::string image;
  if (!testChild::IsNobodyChild()) {
    if (geteuid() != 0) {
      image = Path("ro.img");
      MakeImage(image);
      chmod(image.c_str(), 0444);
    } else {
      image = Path("ro.img");
      MakeImage(image);
      chmod(image.c_str(), 0444);
      chmod(Dir().c_str(), 0755);
      std::string output;
      EXPECT_EQ(testChild::RunCurrentTestAsNobody(image, &output), 0) << output;
      return;
    }
  } else {
    image = getenv(testChild::ChildVar());
  }
  std::string before = qtest::ReadFile(image);
  Script s;
  s.Expect(Hello("floppy0"));
  FloppyRequest write;
  write.Transfer(1, 0xC5, 0, 0, 1, 1);
  write.data.assign(512, 0xAB);
  write.dataLen = 512;
  s.Send(write.Message());
  // The detail is why the image could not be opened for writing.
  s.Expect(FloppyReply(write, 2, -1, FLOPPY_MEDIUM_CHANGED,
                       {0x40, 0x02, 0x00, 0, 0, 1, 2, 0x1B, 0xFF}, Tokens(), 0, EACCES));
  FloppyRequest sense;
  sense.op = 5;
  sense.cmd[1] = 0;
  sense.Direction() = 0;
  sense.desc = 2;
  s.Send(sense.Message());
  s.Expect(FloppyReply(sense, 2, 0, FLOPPY_MEDIUM_CHANGED, {0x68}, Tokens(), 0, EACCES));
  s.Send(Header(REMDEV_CLOSE, 0, 0));
  s.ExpectEof();
  EXPECT_EQ(Serve(image, "file", s), "ok\n");
  EXPECT_EQ(qtest::ReadFile(image), before);
}

TEST_F(RemoteFloppyTest, HostDriveOnTheFakeDriver) {
  qtest::ScopedConfig config;
  config.Set("floppy.aiomgr", floppyTest::FakeBackendName());
  config.Set("floppy.image.aiomgr", "Simple");
  FloppyLib_Init(FALSE);
  floppyTest::FakeFloppyDrives drives;
  floppyTest::FakeFloppyDrive &drive = drives.Add("/dev/fd0");
  drive.disk = Path("disk.img");
  MakeImage(drive.disk);
  Script s;
  s.Expect(Hello("floppy0"));
  FloppyRequest read;
  read.Transfer(0, 0xE6, 0, 0, 1, 2);
  s.Send(read.Message());
  s.Expect(FloppyReply(read, 14, 1024, FLOPPY_MEDIUM_SAME, Success(0x00, 0, 0, 3),
                       Tokens().File(Sectors(drive.disk, 0, 2), 0, 1024), 1024));
  s.Send(Header(REMDEV_CLOSE, 0, 0));
  s.ExpectEof();
  EXPECT_EQ(Serve("/dev/fd0", "DEVICE", s), "ok\n");
  EXPECT_EQ(drive.openHandles, 0); // disconnected at the end
}

// A Data message without a payload reads as a record of zeros: no controller
// state, and a read of sector 0 that finds no data.
TEST_F(RemoteFloppyTest, EmptyRecordFindsNoData) {
  std::string image = Path("a.img");
  MakeImage(image);
  Script s;
  s.Expect(Hello("floppy0"));
  s.Send(Header(REMDEV_DATA, 0, 0));
  s.Expect(Header(REMDEV_DATA, 0, 112)
               .Zeros(16)
               .Le32(0)
               .Le32(0)
               .Byte(FLOPPY_MEDIUM_CHANGED)
               .Zeros(3)
               .Zeros(36 + 16)
               .Bytes({0x40, 0x01, 0x01, 0, 0, 0, 2, 0x1B, 0xFF})
               .Zeros(7)
               .Le32(0xFFFFFFFF)
               .Any(8)
               .Le32(0));
  s.Send(Header(REMDEV_CLOSE, 0, 0));
  s.ExpectEof();
  EXPECT_EQ(Serve(image, "file", s), "ok\n");
}

} // namespace
