// The CD-ROM check over fake nodes (what it opens, which nodes are sent the
// request, that every descriptor is closed) and over the real kernel's nodes.
#include "lib/hostdeviceinfo/hostDeviceInfo.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <linux/cdrom.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/hostdeviceinfo/hostDeviceNodeTestInt.h"
#include "lib/testing/command.h"
#include "lib/testing/tempDir.h"
#include "lib/user/log.h"

namespace {

using hostDeviceNodeTest::FakeNodes;

// Warnings written meanwhile (they also reach standard error when not log-only).
class WarningCapture {
 public:
  WarningCapture() {
    Warning_SetLogOnly(FALSE);
    testing::internal::CaptureStderr();
  }
  std::string Take() {
    std::string out = testing::internal::GetCapturedStderr();
    Warning_SetLogOnly(TRUE);
    return out;
  }
};

int AnswerBufferSize(unsigned long request, void *) {
  if (request == CDROMAUDIOBUFSIZ) {
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

TEST(CDROMRawVerify, OpensTheNamedNodeAndSendsTheRequestOnlyToABlockDevice) {
  struct Case {
    const char *name;
    bool expected;
    std::vector<std::string> calls;
    const char *warning;
  };
  const Case cases[] = {
      {"/dev/sr0",
       true,
       {"open /dev/sr0", "fstat /dev/sr0", "ioctl /dev/sr0 0x5382", "close /dev/sr0"},
       ""},
      {"AUTO DETECT",
       true,
       {"open /dev/cdrom", "fstat /dev/cdrom", "ioctl /dev/cdrom 0x5382", "close /dev/cdrom"},
       ""},
      // A drive whose driver does not know the request.
      {"/dev/hdc",
       false,
       {"open /dev/hdc", "fstat /dev/hdc", "ioctl /dev/hdc 0x5382", "close /dev/hdc"},
       ""},
      // Not a block device: never sent the request.
      {"/dev/ttyS0", false, {"open /dev/ttyS0", "fstat /dev/ttyS0", "close /dev/ttyS0"}, ""},
      {"/dev/sr1",
       false,
       {"open /dev/sr1"},
       "CDROM_RawVerify: could not open device '/dev/sr1': No such file or directory.\n"},
      {"/dev/busy",
       false,
       {"open /dev/busy"},
       "CDROM_RawVerify: could not open device '/dev/busy': Permission denied.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeNodes fake;
    fake.Device("/dev/sr0", S_IFBLK, 11, 0).ioctl = AnswerBufferSize;
    fake.Link("/dev/cdrom", "sr0");
    fake.Device("/dev/hdc", S_IFBLK, 22, 0);
    fake.Device("/dev/ttyS0", S_IFCHR, 4, 64).ioctl = AnswerBufferSize;
    fake.Device("/dev/busy", S_IFBLK, 11, 2).openErrno = EACCES;
    WarningCapture warnings;
    EXPECT_EQ(CDROM_RawVerify(c.name), c.expected);
    EXPECT_EQ(warnings.Take(), c.warning);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(fake.OpenCount(), 0u);
  }
}

// A loop device is a block device whose driver knows no CD-ROM request.
TEST(CDROMRawVerify, RealLoopDeviceAndCharacterDeviceAreNoCDROMs) {
  EXPECT_FALSE(CDROM_RawVerify("/dev/null"));
  if (geteuid() != 0 || access("/dev/loop-control", W_OK) != 0) {
    GTEST_SKIP() << "making a loop device needs root";
  }
  qtest::TempDir tmp;
  ASSERT_TRUE(tmp.Make("/tmp/rawVerifyXXXXXX"));
  qtest::WriteFile(tmp.Path("backing"), std::string(1 << 20, '\0'));
  qtest::CommandResult r = qtest::RunCommand("losetup --find --show " + tmp.Path("backing"));
  if (r.status != 0 || r.output.empty()) {
    GTEST_SKIP() << "losetup could not make a loop device here";
  }
  std::string node = r.output.substr(0, r.output.find('\n'));
  EXPECT_FALSE(CDROM_RawVerify(node.c_str()));
  EXPECT_EQ(qtest::RunCommand("losetup -d " + node).status, 0);
}

} // namespace
