/*
 * Drives the descriptor back end directly, without the runtime above it, on a socket pair, a pipe
 * and an invalid descriptor. Each test fills in an OvlHandle by hand, makes a transfer, and then
 * reads the channel's fields to see whether a request is parked there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "lib/runtime/ovlInt.h"
#include "lib/ssl/ssl.h"

namespace {

// A handle on a descriptor, made by hand: the back end needs no runtime.
OvlHandle HandleOn(int fd) {
  OvlHandle h = {};
  h.stream = (UPtr)fd;
  h.mode = OVL_MODE_FD;
  h.channel[0].pollFd = h.channel[1].pollFd = fd;
  return h;
}

TEST(OvlFd, AReadAfterThePeerClosedIsTheEndOfTheStream) {
  for (int mode : {OVL_MODE_FD, OVL_MODE_SSL}) {
    SCOPED_TRACE(mode == OVL_MODE_FD ? "descriptor" : "socket wrapper");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    close(sv[1]);
    OvlHandle h = HandleOn(sv[0]);
    if (mode == OVL_MODE_SSL) {
      h.stream = (UPtr)SSLSock_New(sv[0], TRUE);
      h.mode = OVL_MODE_SSL;
    }
    char buf[8];
    // 77 is a marker: the end-of-stream path returns before it stores a count, so the value must
    // survive the call.
    size_t bytes = 77;
    EXPECT_EQ(OvlFd_Transfer(&h, OVL_CHANNEL_READ, buf, sizeof buf, &bytes), OVL_STATUS_EOF);
    EXPECT_EQ(bytes, 77u);
    EXPECT_FALSE(h.channel[OVL_CHANNEL_READ].pending);
    EXPECT_EQ(OvlFd_Close(&h), OVL_STATUS_SUCCESS);
  }
}

TEST(OvlFd, AFullPipeParksTheFirstWriteUntilARetryCompletesIt) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  std::vector<char> filler(1 << 16, 'f');
  // Each write takes what still fits; the loop ends when the full pipe refuses with -1, so even 5
  // bytes will block below.
  while (write(p[1], filler.data(), filler.size()) > 0) {
  }
  OvlHandle h = HandleOn(p[1]);
  char first[] = "first";
  char second[] = "second!";
  size_t bytes = 0;
  EXPECT_EQ(OvlFd_Transfer(&h, OVL_CHANNEL_WRITE, first, 5, &bytes), OVL_STATUS_PENDING);
  EXPECT_TRUE(h.channel[OVL_CHANNEL_WRITE].pending);
  // Ovl_Start would refuse this as busy; calling the back end directly reaches its own rule that a
  // parked request is not overwritten.
  EXPECT_EQ(OvlFd_Transfer(&h, OVL_CHANNEL_WRITE, second, 7, &bytes), OVL_STATUS_PENDING);
  EXPECT_EQ(h.channel[OVL_CHANNEL_WRITE].buf, first) << "the second write replaced the first";
  EXPECT_EQ(h.channel[OVL_CHANNEL_WRITE].length, 5u);
  EXPECT_EQ(OvlFd_RetryPending(&h, OVL_CHANNEL_WRITE, &bytes), OVL_STATUS_PENDING);
  EXPECT_TRUE(h.channel[OVL_CHANNEL_WRITE].pending) << "a retry that would block keeps it";

  std::vector<char> sink(1 << 16);
  // Emptying the pipe makes room and removes the filler, so the read below sees only the 5 retried
  // bytes.
  while (read(p[0], sink.data(), sink.size()) > 0) {
  }
  EXPECT_EQ(OvlFd_RetryPending(&h, OVL_CHANNEL_WRITE, &bytes), OVL_STATUS_SUCCESS);
  EXPECT_EQ(bytes, 5u);
  EXPECT_FALSE(h.channel[OVL_CHANNEL_WRITE].pending);
  EXPECT_EQ(h.channel[OVL_CHANNEL_WRITE].buf, nullptr);
  char got[8] = {0};
  EXPECT_EQ(read(p[0], got, sizeof got), 5);
  EXPECT_STREQ(got, "first");
  EXPECT_EQ(OvlFd_Close(&h), OVL_STATUS_SUCCESS);
  close(p[0]);
}

TEST(OvlFd, ABrokenDescriptorIsAnIOErrorAndParksNothing) {
  // Reading from -1 fails with EBADF, which is not a would-block error, so the transfer returns
  // before it touches the channel.
  OvlHandle h = HandleOn(-1);
  char buf[4];
  size_t bytes = 0;
  EXPECT_EQ(OvlFd_Transfer(&h, OVL_CHANNEL_READ, buf, sizeof buf, &bytes), OVL_STATUS_IOERROR);
  EXPECT_FALSE(h.channel[OVL_CHANNEL_READ].pending);
  EXPECT_TRUE(OvlFd_Init());
}

} // namespace
