// The protocol against the stand-in VM peer, a real process that checks every
// byte it receives: the Hello, what bad headers, other versions, unknown types,
// a peer's Close and Error lead to, and the bound on announced payloads; the
// three ways of connecting (a handed-over socket, loopback TCP, the
// authentication daemon); bytes after a bad header read and dropped one by one
// while the Error waits to be sent; and the devices that cannot be opened.
#include "lib/remoteDevice/remoteDevice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/connect/cnxTestInt.h"
#include "lib/remoteDevice/remoteDeviceInt.h"
#include "lib/remoteDevice/remoteDeviceTestInt.h"
#include "lib/user/log.h"

namespace {

using remdevTest::CdromRequest;
using remdevTest::Header;
using remdevTest::Hello;
using remdevTest::Script;
using remdevTest::Tokens;

typedef std::vector<std::pair<int, int>> EndList;

class RemoteDeviceProtocolTest : public remdevTest::RemoteDeviceTest {
 protected:
  void SetUp() override {
    RemoteDeviceTest::SetUp();
    iso_ = Path("disc.iso");
    qtest::WriteFile(iso_, std::string(64 * 2048, 'c'));
  }
  RemoteDevice *Cdrom() { return Open(REMDEV_TYPE_CDROM_IMAGE, iso_); }
  // Ways of connecting: loopback TCP, the daemon on loopback, a handed-over socket.
  static RemoteDeviceConnectParams Tcp(const char *name, int port) {
    RemoteDeviceConnectParams params = {};
    params.mode = REMDEV_CONNECT_TCP;
    params.name = name;
    params.host = "127.0.0.1";
    params.port = (uint16)port;
    return params;
  }
  static RemoteDeviceConnectParams Daemon(const char *name, int port, const char *password) {
    RemoteDeviceConnectParams params = Tcp(name, port);
    params.mode = REMDEV_CONNECT_DAEMON;
    params.user = "alice";
    params.password = password;
    params.cfgPath = "/vms/a/a.rux";
    return params;
  }
  static RemoteDeviceConnectParams Fd(const char *name, int fd) {
    RemoteDeviceConnectParams params = {};
    params.mode = REMDEV_CONNECT_FD;
    params.name = name;
    params.fd = fd;
    return params;
  }
  std::string iso_;
};

TEST_F(RemoteDeviceProtocolTest, FramingAndEnds) {
  const uint32 tooLong = 304 + 1024 * 1024 + 1;
  struct Case {
    const char *name;
    Tokens send;
    Tokens reply; // empty: nothing comes back before the end
    EndList end;
  };
  const Case cases[] = {
      {"other version",
       Header(REMDEV_DATA, 0, 0, 2),
       Header(REMDEV_ERROR, 4, 0),
       {{REMDEV_END_ERROR_SENT, 4}}},
      {"hello received",
       Header(REMDEV_HELLO, 0, 0),
       Header(REMDEV_ERROR, 8, 0),
       {{REMDEV_END_ERROR_SENT, 8}}},
      {"type 7, with a payload",
       Header(7, 0, 3).Byte(1).Byte(2).Byte(3),
       Header(REMDEV_ERROR, 8, 0),
       {{REMDEV_END_ERROR_SENT, 8}}},
      {"bad magic",
       Header(REMDEV_DATA, 0, 0, 1, 0xFEEDF00E),
       Header(REMDEV_ERROR, 3, 0),
       {{REMDEV_END_ERROR_SENT, 3}}},
      {"payload beyond any record",
       Header(REMDEV_DATA, 0, tooLong),
       Header(REMDEV_ERROR, 7, 0),
       {{REMDEV_END_ERROR_SENT, 7}}},
      {"peer close", Header(REMDEV_CLOSE, 0, 0), Tokens(), {{REMDEV_END_PEER_CLOSED, 0}}},
      {"peer error", Header(REMDEV_ERROR, 9, 0), Tokens(), {{REMDEV_END_ERROR_RECEIVED, 9}}},
      {"data without a record",
       Header(REMDEV_DATA, 0, 0),
       Header(REMDEV_CLOSE, 0, 0),
       {{REMDEV_END_CLOSED, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ends.list.clear();
    Script script;
    // The Hello of a six-character name: length 7, the name and its NUL.
    script.Expect(Tokens().Le32(0xFEEDF00D).Le16(1).Le16(0).Le32(0).Le32(0).Le32(7));
    script.Expect(Tokens().Text("ide1:0").Byte(0));
    script.Send(c.send);
    if (!c.reply.Str().empty()) {
      script.Expect(c.reply);
    }
    script.ExpectEof();
    EXPECT_EQ(Serve(Cdrom(), script), "ok\n");
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(ends.list, c.end);
    EXPECT_EQ(RemoteDeviceInt_Count(), 0u);
  }
}

// Each kind of device takes payloads up to its own largest record: a floppy
// one byte beyond its record and track buffer, where a CD-ROM takes far more.
TEST_F(RemoteDeviceProtocolTest, FloppyPayloadsAreBoundedByItsRecord) {
  std::string image = Path("a.img");
  qtest::WriteFile(image, std::string(1474560, '\0'));
  Script script;
  script.Expect(Hello("floppy0"));
  script.Send(Header(REMDEV_DATA, 0, 112 + 36864 + 1));
  script.Expect(Header(REMDEV_ERROR, 7, 0));
  script.ExpectEof();
  EXPECT_EQ(Serve(Open(REMDEV_TYPE_FLOPPY, image, "file", 0), script, "floppy0"), "ok\n");
  EXPECT_EQ(ends.list, EndList({{REMDEV_END_ERROR_SENT, 7}}));
}

TEST_F(RemoteDeviceProtocolTest, ConnectsOverLoopbackTcp) {
  Script script;
  script.Expect(Hello("ide0:1"));
  script.Send(Header(REMDEV_DATA, 0, 304).Then(CdromRequest({0x00}, 0)));
  script.Expect(Header(REMDEV_DATA, 0, 304)
                    .Le32(1)
                    .Le32(0xA5A5A5A5)
                    .Zeros(12)
                    .Zeros(8)
                    .Le32(1)
                    .Zeros(256)
                    .Le32(1975)
                    .Any(8)
                    .Le32(0));
  script.Send(Header(REMDEV_CLOSE, 0, 0));
  script.ExpectEof();
  int port = peer.StartTcp(Dir(), script);
  ASSERT_GT(port, 0);
  RemoteDevice *device = Cdrom();
  ASSERT_NE(device, nullptr);
  RemoteDeviceConnectParams params = Tcp("ide0:1", port);
  RemoteDevice_Connect(&params, device, remdevTest::Ends::Fn, &ends);
  EXPECT_EQ(Run(), "ok\n");
  ASSERT_TRUE(AwaitEnd());
  EXPECT_EQ(ends.list, EndList({{REMDEV_END_PEER_CLOSED, 0}}));
}

TEST_F(RemoteDeviceProtocolTest, TcpConnectFailureEndsTheConnection) {
  int port = cnxTest::FreePort();
  RemoteDevice *device = Cdrom();
  ASSERT_NE(device, nullptr);
  RemoteDeviceConnectParams params = Tcp("ide0:1", port);
  RemoteDevice_Connect(&params, device, remdevTest::Ends::Fn, &ends);
  ASSERT_TRUE(AwaitEnd());
  ASSERT_EQ(ends.list.size(), 1u);
  EXPECT_EQ(ends.list[0].first, REMDEV_END_CONNECTION);
  EXPECT_NE(Logged().find("ConnectionError:"), std::string::npos);
}

TEST_F(RemoteDeviceProtocolTest, ConnectsThroughTheDaemon) {
  cnxTest::ScopedPlaces places;
  std::string sock = places.Dir() + "/vm.sock";
  Script script;
  script.Expect(Hello("sio0"));
  script.Send(Header(REMDEV_ERROR, 5, 0));
  script.ExpectEof();
  ASSERT_TRUE(peer.StartUnix(Dir(), script, sock));
  cnxTest::Authd authd;
  ASSERT_TRUE(authd.Start(
      places.Dir(), "password s3cret-pw\nkey q0rV3xAd\nservice remoteDevice unix:" + sock + "\n"));
  RemoteDevice *device = Cdrom();
  ASSERT_NE(device, nullptr);
  std::string password = "s3cret-pw";
  RemoteDeviceConnectParams params = Daemon("sio0", authd.Port(), password.c_str());
  RemoteDevice_Connect(&params, device, remdevTest::Ends::Fn, &ends);
  EXPECT_EQ(Run(), "ok\n");
  ASSERT_TRUE(AwaitEnd());
  EXPECT_EQ(ends.list, EndList({{REMDEV_END_ERROR_RECEIVED, 5}}));
  EXPECT_NE(authd.Record().find("< CONNECT /vms/a/a.rux remoteDevice"), std::string::npos)
      << authd.Record();
  EXPECT_NE(authd.Record().find("password s3cret-pw"), std::string::npos);
  // The password went to the daemon and nowhere else.
  EXPECT_EQ(Logged().find("s3cret-pw"), std::string::npos);
}

TEST_F(RemoteDeviceProtocolTest, DaemonRefusalEndsTheConnection) {
  cnxTest::ScopedPlaces places;
  cnxTest::Authd authd;
  ASSERT_TRUE(authd.Start(places.Dir(), "password right\n"));
  RemoteDevice *device = Cdrom();
  ASSERT_NE(device, nullptr);
  RemoteDeviceConnectParams params = Daemon("ide1:0", authd.Port(), "wrong");
  RemoteDevice_Connect(&params, device, remdevTest::Ends::Fn, &ends);
  EXPECT_EQ(ends.list, EndList({{REMDEV_END_CONNECTION, 0}}));
  EXPECT_EQ(RemoteDeviceInt_Count(), 0u);
}

TEST_F(RemoteDeviceProtocolTest, EncryptedHandedOverSocketIsRefused) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  RemoteDevice *device = Cdrom();
  ASSERT_NE(device, nullptr);
  RemoteDeviceConnectParams params = Fd("ide1:0", pair[0]);
  params.encrypted = 1;
  RemoteDevice_Connect(&params, device, remdevTest::Ends::Fn, &ends);
  EXPECT_EQ(ends.list, EndList({{REMDEV_END_CONNECTION, 0}}));
  char c;
  EXPECT_EQ(read(pair[1], &c, 1), 0); // closed, nothing sent
  close(pair[1]);
}

// Bytes after a bad header are read and dropped, one at a time, while the
// Error waits behind a reply the peer has not taken yet. The test plays the
// peer itself on a socketpair, so that it decides when the reply drains.
TEST_F(RemoteDeviceProtocolTest, BytesAfterABadHeaderAreDroppedUntilTheErrorIsSent) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  RemoteDevice *device = Cdrom();
  ASSERT_NE(device, nullptr);
  RemoteDeviceConnectParams params = Fd("ide1:0", pair[0]);
  RemoteDevice_Connect(&params, device, remdevTest::Ends::Fn, &ends);

  // A READ (10) of 32 blocks: a reply far larger than the socket takes.
  std::vector<uint8_t> request(20 + 304 + 65536, 0);
  uint32 v[] = {0xFEEDF00D, 1, REMDEV_DATA, 0, 304 + 65536};
  memcpy(request.data(), &v[0], 4);
  request[4] = 1;
  memcpy(request.data() + 8, &v[2], 12);
  uint8 *rec = request.data() + 20;
  rec[0] = 1;
  const uint8 cdb[] = {0x28, 0, 0, 0, 0, 0, 0, 0, 32};
  memcpy(rec + 8, cdb, sizeof cdb);
  rec[28] = 1;
  uint32 dataLen = 65536;
  memcpy(rec + 300, &dataLen, 4);
  std::vector<uint8_t> bad(20, 0xEE);
  std::vector<uint8_t> after = {0x11, 0x22, 0x33};
  auto writeAll = [&](const std::vector<uint8_t> &b) {
    size_t done = 0;
    for (int turn = 0; done < b.size() && turn < 10000; turn++) {
      ssize_t n = write(pair[1], b.data() + done, b.size() - done);
      if (n > 0) {
        done += (size_t)n;
      } else {
        // Our side reads when the loop turns.
        Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
      }
    }
    ASSERT_EQ(done, b.size());
  };
  fcntl(pair[1], F_SETFL, O_NONBLOCK);
  writeAll(request);
  writeAll(bad);
  writeAll(std::vector<uint8_t>(20, 0x44)); // taken whole by the first read
  writeAll(after);
  MarkLog();
  for (int turn = 0; turn < 50 && Logged().find("got 51") == std::string::npos; turn++) {
    Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
  }
  EXPECT_TRUE(ends.list.empty()); // the Error has not gone out yet
  std::string logged = Logged();
  size_t first = logged.find("REMDEV:receive spinning: got 68");
  size_t second = logged.find("REMDEV:receive spinning: got 17");
  size_t third = logged.find("REMDEV:receive spinning: got 34");
  size_t fourth = logged.find("REMDEV:receive spinning: got 51");
  EXPECT_NE(first, std::string::npos) << logged;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_LT(third, fourth);
  EXPECT_NE(fourth, std::string::npos) << logged;
  EXPECT_NE(logged.find("SOCKET "), std::string::npos);

  // Draining the reply lets the Error out; the connection ends with it.
  std::vector<uint8_t> got;
  uint8 buf[65536];
  int64 deadline = WaitUntil_NowMs() + 20000;
  while (WaitUntil_RemainingMs(deadline) > 0) {
    Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
    ssize_t n = read(pair[1], buf, sizeof buf);
    if (n > 0) {
      got.insert(got.end(), buf, buf + n);
    } else if (n == 0) {
      break;
    }
  }
  ASSERT_EQ(got.size(), 27u + 20 + 304 + 65536 + 20); // Hello, the reply, the Error
  const uint8 *error = got.data() + got.size() - 20;
  EXPECT_EQ(error[8], REMDEV_ERROR);
  EXPECT_EQ(error[12], REMDEV_ERR_MAGIC);
  EXPECT_EQ(ends.list, EndList({{REMDEV_END_ERROR_SENT, 3}}));
  close(pair[1]);
}

TEST_F(RemoteDeviceProtocolTest, OnlyDevicesThatOpen) {
  struct Case {
    uint32 type;
    std::string path;
    const char *fileType;
    const char *warning;
  };
  const Case cases[] = {
      {5, iso_, nullptr, "Invalid remoteDeviceType 5\n"},
      {REMDEV_TYPE_CDROM_IMAGE, Path("none.iso"), nullptr, "Unable to open remoteDevice\n"},
      {REMDEV_TYPE_FLOPPY, Path("none.img"), "file", "Unable to open remoteDevice\n"},
      {REMDEV_TYPE_FLOPPY, iso_, "tape", "Unable to open remoteDevice\n"},
      {REMDEV_TYPE_FLOPPY, std::string(600, 'a'), "file", "Unable to open remoteDevice\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    Warning_SetLogOnly(FALSE);
    testing::internal::CaptureStderr();
    RemoteDevice *device = Open(c.type, c.path, c.fileType);
    std::string err = testing::internal::GetCapturedStderr();
    Warning_SetLogOnly(TRUE);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(err, c.warning);
  }
  EXPECT_NE(Logged().find("fileType for floppy0 must be 'device' or 'file'."), std::string::npos);
}

TEST_F(RemoteDeviceProtocolTest, ConnectedDeviceIsListedUntilItsEnd) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  RemoteDevice *device = Cdrom();
  ASSERT_NE(device, nullptr);
  std::string key = "ide1:0";
  RemoteDeviceConnectParams params = Fd(key.c_str(), pair[0]);
  RemoteDevice_Connect(&params, device, remdevTest::Ends::Fn, &ends);
  key = "changed"; // the name was copied
  ASSERT_EQ(RemoteDeviceInt_Count(), 1u);
  const RemoteDeviceRecord *r = RemoteDeviceInt_Get(0);
  EXPECT_EQ(r->name, "ide1:0");
  EXPECT_EQ(r->type, (uint32)REMDEV_TYPE_CDROM_IMAGE);
  EXPECT_EQ(r->path, iso_);
  EXPECT_EQ(r->fd, pair[0]);
  EXPECT_TRUE(ends.list.empty());
  RemoteDeviceInt_EndAll(REMDEV_END_PEER_CLOSED, 0);
  EXPECT_EQ(ends.list, EndList({{REMDEV_END_PEER_CLOSED, 0}}));
  EXPECT_EQ(RemoteDeviceInt_Count(), 0u);
  char c;
  EXPECT_EQ(read(pair[1], &c, 1), 0); // closed before the Hello went out
  close(pair[1]);
}

TEST(RemoteDeviceDeathTest, UnknownWayOfConnectingIsAFault) {
  RemoteDeviceConnectParams connect = {};
  connect.mode = 3;
  connect.name = "x";
  EXPECT_DEATH(RemoteDevice_Connect(&connect, (RemoteDevice *)1, nullptr, nullptr), "NOT_REACHED");
}

} // namespace
