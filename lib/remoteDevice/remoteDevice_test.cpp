// Opening devices and handing them a connection: an unknown kind is refused
// with a warning, and a connected device keeps what it was given until its
// connection ends, which its end callback hears exactly once.
#include "lib/remoteDevice/remoteDevice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/remoteDevice/remoteDeviceInt.h"
#include "lib/user/log.h"

namespace {

TEST(RemoteDevice, OpensKnownKindsOnly) {
  struct Case {
    uint32 type;
    bool opens;
  };
  const Case cases[] = {{REMDEV_TYPE_CDROM, true}, {REMDEV_TYPE_FLOPPY, true}, {5, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    RemoteDeviceOpenParams open = {c.type, "/dev/cdrom", nullptr, 0};
    Warning_SetLogOnly(FALSE);
    testing::internal::CaptureStderr();
    RemoteDevice *device = RemoteDevice_Open(&open);
    std::string err = testing::internal::GetCapturedStderr();
    Warning_SetLogOnly(TRUE);
    EXPECT_EQ(device != nullptr, c.opens);
    EXPECT_EQ(err, c.opens ? "" : "Invalid remoteDeviceType 5\n");
    if (device != nullptr) {
      RemoteDeviceConnectParams connect = {};
      connect.mode = REMDEV_CONNECT_TCP;
      connect.name = "x";
      RemoteDevice_Connect(&connect, device, nullptr, nullptr);
      RemoteDeviceInt_EndAll(REMDEV_END_CLOSED, 0);
    }
  }
}

TEST(RemoteDevice, ConnectedDeviceKeepsItsSocketUntilTheEnd) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  RemoteDeviceOpenParams open = {REMDEV_TYPE_CDROM_IMAGE, "/images/a.iso", nullptr, 0};
  RemoteDevice *device = RemoteDevice_Open(&open);
  ASSERT_NE(device, nullptr);
  std::string key = "ide1:0";
  RemoteDeviceConnectParams connect = {};
  connect.mode = REMDEV_CONNECT_FD;
  connect.name = key.c_str();
  connect.fd = pair[0];
  std::vector<std::pair<int, int>> ends;
  RemoteDevice_Connect(
      &connect, device,
      [](void *data, int reason, int detail) {
        ((std::vector<std::pair<int, int>> *)data)->emplace_back(reason, detail);
      },
      &ends);
  key = "changed"; // the name was copied
  ASSERT_EQ(RemoteDeviceInt_Count(), 1u);
  const RemoteDeviceRecord *r = RemoteDeviceInt_Get(0);
  EXPECT_EQ(r->name, "ide1:0");
  EXPECT_EQ(r->type, (uint32)REMDEV_TYPE_CDROM_IMAGE);
  EXPECT_EQ(r->path, "/images/a.iso");
  EXPECT_EQ(r->fd, pair[0]);
  EXPECT_FALSE(r->encrypted);
  EXPECT_NE(fcntl(pair[0], F_GETFD), -1); // still open
  EXPECT_TRUE(ends.empty());

  RemoteDeviceInt_EndAll(REMDEV_END_PEER_CLOSED, 0);
  EXPECT_EQ(ends, (std::vector<std::pair<int, int>>{{REMDEV_END_PEER_CLOSED, 0}}));
  EXPECT_EQ(RemoteDeviceInt_Count(), 0u);
  char c;
  EXPECT_EQ(read(pair[1], &c, 1), 0); // this side's end was closed
  close(pair[1]);
}

TEST(RemoteDeviceDeathTest, UnknownWayOfConnectingIsAFault) {
  RemoteDeviceOpenParams open = {REMDEV_TYPE_CDROM, "auto detect", nullptr, 0};
  RemoteDeviceConnectParams connect = {};
  connect.mode = 3;
  connect.name = "x";
  EXPECT_DEATH(RemoteDevice_Connect(&connect, RemoteDevice_Open(&open), nullptr, nullptr),
               "NOT_REACHED");
}

} // namespace
