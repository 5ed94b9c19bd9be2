/*
 * Exercises the public Ovl calls on real descriptors: a socket pair, a temporary file and
 * /dev/null. The fixture holds one runtime reference and a socket pair; one end goes into a
 * handle, and what the test does with the other end decides whether an operation completes, parks
 * or meets the end of the stream. No test polls: it makes the descriptor ready itself and then
 * calls Ovl_Finish. The last test does without the fixture because it needs the reference count to
 * start at 0.
 */
#include "lib/runtime/ovl.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "lib/ssl/ssl.h"

namespace {

class OvlTest : public testing::Test {
 protected:
  void SetUp() override {
    Ovl_Init();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv_), 0);
  }
  void TearDown() override {
    for (int fd : sv_) {
      if (fd >= 0) {
        close(fd);
      }
    }
    Ovl_Exit();
  }
  // A handle on our end; the handle owns it from here on.
  OvlHandle *Open(int mode) {
    OvlHandle *h = NULL;
    UPtr stream = mode == OVL_MODE_FD ? (UPtr)sv_[0] : (UPtr)SSLSock_New(sv_[0], TRUE);
    EXPECT_EQ(Ovl_Open(stream, mode, &h), OVL_STATUS_SUCCESS);
    // TearDown skips negative entries, so the descriptor now owned by the handle is not closed a
    // second time.
    sv_[0] = -1;
    return h;
  }
  int sv_[2] = {-1, -1};
};

TEST_F(OvlTest, AReadThatWouldBlockIsFinishedOnceDataArrives) {
  for (int mode : {OVL_MODE_FD, OVL_MODE_SSL}) {
    SCOPED_TRACE(mode);
    // The first pass uses the pair from SetUp and leaves both entries at -1, so the second pass
    // has to make its own.
    if (sv_[0] < 0) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv_), 0);
    }
    int peer = sv_[1];
    OvlHandle *h = Open(mode);
    int fd = -1;
    EXPECT_EQ(Ovl_GetPollFd(h, OVL_CHANNEL_READ, &fd), OVL_STATUS_SUCCESS);
    EXPECT_GE(fd, 0);

    char buf[16] = {0};
    size_t bytes = 99;
    EXPECT_EQ(Ovl_Start(h, OVL_CHANNEL_READ, buf, sizeof buf, &bytes), OVL_STATUS_PENDING);
    // The pending check comes before any transfer, so the request parked by the first start is
    // untouched.
    EXPECT_EQ(Ovl_Start(h, OVL_CHANNEL_READ, buf, sizeof buf, &bytes), OVL_STATUS_BUSY);
    EXPECT_EQ(Ovl_Finish(h, OVL_CHANNEL_READ, &bytes), OVL_STATUS_PENDING); // still nothing
    EXPECT_EQ(Ovl_Finish(h, OVL_CHANNEL_WRITE, &bytes), OVL_STATUS_NOTPENDING);

    ASSERT_EQ(write(peer, "hello", 5), 5);
    EXPECT_EQ(Ovl_Finish(h, OVL_CHANNEL_READ, &bytes), OVL_STATUS_SUCCESS);
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(Ovl_Finish(h, OVL_CHANNEL_READ, &bytes), OVL_STATUS_NOTPENDING);

    close(peer);
    sv_[1] = -1;
    EXPECT_EQ(Ovl_Start(h, OVL_CHANNEL_READ, buf, sizeof buf, &bytes), OVL_STATUS_EOF);
    EXPECT_EQ(Ovl_Close(h), OVL_STATUS_SUCCESS);
  }
}

TEST_F(OvlTest, AWriteIntoAFullSocketIsFinishedOnceThePeerReads) {
  OvlHandle *h = Open(OVL_MODE_FD);
  std::vector<char> chunk(65536, 'x');
  size_t bytes = 0, sent = 0;
  OvlStatus status;
  // Only completed writes count towards sent; the last chunk, which would block, stays parked and
  // is not included.
  while ((status = Ovl_Start(h, OVL_CHANNEL_WRITE, chunk.data(), chunk.size(), &bytes)) ==
         OVL_STATUS_SUCCESS) {
    sent += bytes;
  }
  ASSERT_EQ(status, OVL_STATUS_PENDING);
  int fd = -1;
  ASSERT_EQ(Ovl_GetPollFd(h, OVL_CHANNEL_WRITE, &fd), OVL_STATUS_SUCCESS);
  std::vector<char> sink(1 << 20);
  size_t drained = 0;
  // Stops at exactly the accepted bytes: one more read would find the socket empty, return -1 and
  // fail the assertion.
  while (drained < sent) {
    ssize_t n = read(sv_[1], sink.data(), sink.size());
    ASSERT_GT(n, 0);
    drained += (size_t)n;
  }
  EXPECT_EQ(Ovl_Finish(h, OVL_CHANNEL_WRITE, &bytes), OVL_STATUS_SUCCESS);
  // The retry may send only part of the 65536 bytes, so the exact count is left open.
  EXPECT_GT(bytes, 0u);
  Ovl_Close(h);
}

TEST_F(OvlTest, FilesReadAndWriteAtOnce) {
  char path[] = "/tmp/ovlTestXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file lives on without a name until its descriptor is closed, so nothing is left to clean
  // up.
  unlink(path);
  OvlHandle *h = NULL;
  ASSERT_EQ(Ovl_Open((UPtr)fd, OVL_MODE_FD, &h), OVL_STATUS_SUCCESS);
  size_t bytes = 0;
  char text[] = "line\n";
  EXPECT_EQ(Ovl_Start(h, OVL_CHANNEL_WRITE, text, 5, &bytes), OVL_STATUS_SUCCESS);
  EXPECT_EQ(bytes, 5u);
  // Reads and writes share one file offset, which is 5 after the write; without the rewind the
  // read would meet the end of the file.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  char buf[16];
  EXPECT_EQ(Ovl_Start(h, OVL_CHANNEL_READ, buf, sizeof buf, &bytes), OVL_STATUS_SUCCESS);
  EXPECT_EQ(bytes, 5u);
  EXPECT_EQ(Ovl_Start(h, OVL_CHANNEL_READ, buf, sizeof buf, &bytes), OVL_STATUS_EOF);
  EXPECT_EQ(Ovl_Close(h), OVL_STATUS_SUCCESS);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1); // closed with the handle
}

TEST_F(OvlTest, BadArgumentsAndErrorsHaveTheirCodes) {
  OvlHandle *h = NULL;
  // A refused open does not take the descriptor, so the same one can be opened properly on the
  // next line.
  EXPECT_EQ(Ovl_Open((UPtr)sv_[0], 2, &h), OVL_STATUS_BADARG);
  h = Open(OVL_MODE_FD);
  int fd = 7;
  EXPECT_EQ(Ovl_GetPollFd(h, 2, &fd), OVL_STATUS_BADARG);
  EXPECT_EQ(fd, -1);
  char buf[4];
  size_t bytes;
  EXPECT_EQ(Ovl_Start(h, 2, buf, sizeof buf, &bytes), OVL_STATUS_BADARG);
  EXPECT_EQ(Ovl_Finish(h, 2, &bytes), OVL_STATUS_BADARG);
  Ovl_Close(h);

  int ro = open("/dev/null", O_RDONLY);
  ASSERT_EQ(Ovl_Open((UPtr)ro, OVL_MODE_FD, &h), OVL_STATUS_SUCCESS);
  // The descriptor is no socket, so send gives way to write, which fails because it was opened
  // read-only.
  EXPECT_EQ(Ovl_Start(h, OVL_CHANNEL_WRITE, buf, sizeof buf, &bytes), OVL_STATUS_IOERROR);
  Ovl_Close(h);
}

TEST(OvlRuntime, EverythingWaitsForInit) {
  OvlHandle *h = NULL;
  EXPECT_EQ(Ovl_Open(0, OVL_MODE_FD, &h), OVL_STATUS_NOTINIT);
  Ovl_Init();
  Ovl_Init();
  Ovl_Exit();
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_EQ(Ovl_Open((UPtr)fd, OVL_MODE_FD, &h), OVL_STATUS_SUCCESS); // still counted once
  Ovl_Exit();
  size_t bytes;
  char c;
  EXPECT_EQ(Ovl_Start(h, OVL_CHANNEL_READ, &c, 1, &bytes), OVL_STATUS_NOTINIT);
  // Ovl_Close is refused too while the count is 0, so a new reference is needed to release the
  // handle.
  Ovl_Init();
  EXPECT_EQ(Ovl_Close(h), OVL_STATUS_SUCCESS);
  Ovl_Exit();
}

} // namespace
