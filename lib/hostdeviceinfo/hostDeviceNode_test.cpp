// The device-node calls on the host's own files and nodes, and the fake table
// that tests put in their place answering the same calls the same way.
#include "lib/hostdeviceinfo/hostDeviceNode.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/cdrom.h>
#include <set>
#include <string>
#include <sys/stat.h>

#include "lib/hostdeviceinfo/hostDeviceNodeTestInt.h"
#include "lib/testing/tempDir.h"

namespace {

// Checks the device-node calls twice: against real files and /dev/null, then against a table of
// fake nodes. List turns the caller-freed name array into a set, so the tests do not depend on
// listing order. On failure it leaves the array alone and hands back an empty set, with the -1 in
// count. The fake table holds only inside its own block, and the second test ends by asking the
// host again.
std::set<std::string> List(const char *path, int *count) {
  char **names = nullptr;
  *count = HostDeviceNode_ListDirectory(path, &names);
  std::set<std::string> out;
  if (*count >= 0) {
    for (int i = 0; names[i] != nullptr; i++) {
      out.insert(names[i]);
      free(names[i]);
    }
    free(names);
  }
  return out;
}

TEST(HostDeviceNode, HostCallsReachTheHostsFilesAndNodes) {
  qtest::TempDir tmp;
  ASSERT_TRUE(tmp.Make("/tmp/hostDeviceNodeXXXXXX"));
  qtest::WriteFile(tmp.Path("media"), "cdrom\n");
  qtest::WriteFile(tmp.Path("other"), "");
  int count = 0;
  EXPECT_EQ(List(tmp.Dir().c_str(), &count), (std::set<std::string>{"media", "other"}));
  EXPECT_EQ(count, 2);
  List(tmp.Path("nothing").c_str(), &count);
  EXPECT_EQ(count, -1);

  char buf[4] = {};
  // Three of the six bytes of "cdrom\n" are asked for, so the count is the buffer limit and not
  // the file's size.
  EXPECT_EQ(HostDeviceNode_ReadFile(tmp.Path("media").c_str(), buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "cdr");
  errno = 0;
  EXPECT_EQ(HostDeviceNode_ReadFile(tmp.Path("nothing").c_str(), buf, 3), -1);
  EXPECT_EQ(errno, ENOENT);

  struct stat st;
  ASSERT_EQ(HostDeviceNode_Stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // Linux gives /dev/null the character device number 1:3.
  EXPECT_EQ(HostDeviceNode_Major(st.st_rdev), 1u);
  EXPECT_EQ(HostDeviceNode_Minor(st.st_rdev), 3u);

  int fd = HostDeviceNode_Open("/dev/null", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(HostDeviceNode_Fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  errno = 0;
  // The null device knows no CD-ROM request, so the call must pass the driver's ENOTTY through
  // unchanged.
  EXPECT_EQ(HostDeviceNode_Ioctl(fd, CDROM_DRIVE_STATUS, (void *)CDSL_CURRENT), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(HostDeviceNode_Close(fd), 0);
}

TEST(HostDeviceNode, FakeNodesAnswerInTheHostsPlaceWhileTheyLive) {
  {
    hostDeviceNodeTest::FakeNodes fake;
    // No node is added for /proc/ide itself: the fake derives that folder from the paths below it.
    fake.File("/proc/ide/hdc/media", "cdrom\n");
    fake.File("/proc/ide/hda/media", "disk\n");
    fake.Device("/dev/hdc", S_IFBLK, 22, 0).ioctl = [](unsigned long request, void *) {
      // The comma expression sets errno and then yields -1, as the handler contract of the fake
      // asks.
      return request == CDROM_DRIVE_STATUS ? CDS_NO_DISC : (errno = EINVAL, -1);
    };
    // A relative target is joined to the link's own folder, so this resolves to /dev/hdc.
    fake.Link("/dev/cdrom", "hdc");

    int count = 0;
    EXPECT_EQ(List("/proc/ide", &count), (std::set<std::string>{"hda", "hdc"}));
    List("/proc/nothing", &count);
    EXPECT_EQ(count, -1);
    char buf[256];
    EXPECT_EQ(HostDeviceNode_ReadFile("/proc/ide/hdc/media", buf, sizeof buf), 6);
    struct stat st;
    ASSERT_EQ(HostDeviceNode_Stat("/dev/cdrom", &st), 0); // the link is followed
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(HostDeviceNode_Major(st.st_rdev), 22u);
    errno = 0;
    EXPECT_EQ(HostDeviceNode_Stat("/dev/hdd", &st), -1);
    EXPECT_EQ(errno, ENOENT);

    int fd = HostDeviceNode_Open("/dev/cdrom", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(HostDeviceNode_Ioctl(fd, CDROM_DRIVE_STATUS, (void *)CDSL_CURRENT), CDS_NO_DISC);
    errno = 0;
    EXPECT_EQ(HostDeviceNode_Ioctl(fd, CDROMEJECT, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fake.OpenCount(), 1u);
    EXPECT_EQ(HostDeviceNode_Close(fd), 0);
    EXPECT_EQ(fake.OpenCount(), 0u);
    EXPECT_EQ(fake.calls.back(), "close /dev/cdrom");
    // The last three notes are the status request, the eject request and the close, so the third
    // from the end is CDROM_DRIVE_STATUS, 0x5326. The note keeps the path as opened, not the
    // link's target.
    EXPECT_EQ(fake.calls[fake.calls.size() - 3], "ioctl /dev/cdrom 0x5326");
  }
  // Gone with the table: the host answers again.
  struct stat st;
  // The same path was a node in the fake table a moment ago, so a failure here shows that the host
  // is being asked.
  EXPECT_EQ(HostDeviceNode_Stat("/proc/ide/hdc/media", &st), -1);
  EXPECT_EQ(HostDeviceNode_Stat("/dev/null", &st), 0);
}

} // namespace
