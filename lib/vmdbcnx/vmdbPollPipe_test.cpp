/*
 * Tests an asynchronous message pipe over a real Unix socket pair: the pipe works on one end, and
 * the test plays the peer with raw bytes at the other. readAsync and flushAsync return 0 when the
 * work is already done, or 1 after registering a callback with the test poll object. RunOnce then
 * dispatches, the callback asks checkAsync for the outcome, and a result of 0 settles the wait and
 * drops its registration. A message on the wire is its length in hex, a space, the text and a NUL.
 */
#include "lib/vmdb/vmdbPollPipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lib/runtime/fdUtil.h"
#include "lib/ssl/ssl.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"

namespace {

class PollPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    VmdbPipe *stream = VmdbPipe_AllocOnStreams(SSLSock_New(fds_[0], TRUE), TRUE);
    ASSERT_NE(stream, nullptr);
    pp_ = VmdbPipeOnPoll_Alloc(stream, poll_.poll());
    stream->release(stream); // the pipe on the poll object holds it now
    ASSERT_NE(pp_, nullptr);
    // A new pipe starts with a count of 0, so the fixture takes its own reference before any test
    // uses or releases it.
    EXPECT_EQ(pp_->refCount, 0);
    pp_->addRef(pp_);
  }
  // The checks come after the release: no wait may leave a registration behind, and the poll
  // object's count must be back at 1. Only the peer's end is closed here, since SetUp handed
  // fds_[0] to the socket object.
  void TearDown() override {
    if (pp_ != nullptr) {
      pp_->release(pp_);
    }
    EXPECT_EQ(poll_.registrations(), 0u);
    EXPECT_EQ(poll_.poll()->refCount, 1);
    close(fds_[1]);
  }

  // A callback that checks its background event, as a connection's does.
  static void OnReady(UPtr data) {
    PollPipeTest *t = (PollPipeTest *)data;
    t->calls_++;
    t->lastCheck_ = t->pp_->checkAsync(t->pp_, t->direction_);
  }

  VmdbTestPoll poll_;
  int fds_[2] = {-1, -1};
  VmdbPollPipe *pp_ = nullptr;
  int calls_ = 0;
  int direction_ = VMDB_POLLPIPE_CHECK_READ;
  // Starts at neither 0 nor 1, so a test that expects one of these cannot pass unless the callback
  // has run.
  VmdbResult lastCheck_ = 99;
};

TEST_F(PollPipeTest, ReadsInTheBackground) {
  EXPECT_EQ(pp_->readAsync(pp_, nullptr, 0), VMDB_E_INVALID_ARG);
  EXPECT_EQ(pp_->checkAsync(pp_, VMDB_POLLPIPE_CHECK_READ), VMDB_E_BAD_STATE);
  EXPECT_EQ(pp_->readAsync(pp_, OnReady, (UPtr)this), 1);
  EXPECT_EQ(pp_->readAsync(pp_, OnReady, (UPtr)this), VMDB_E_IN_PROGRESS);
  EXPECT_EQ(pp_->status(pp_), (uint32)(VMDB_PIPE_WRITABLE | VMDB_POLLPIPE_READ_PENDING));
  EXPECT_EQ(poll_.registrations(), 1u);

  // Half a message wakes the callback but does not finish the wait.
  ASSERT_TRUE(FdUtil_WriteAll(fds_[1], "2 h", 3, nullptr, 5000));
  ASSERT_TRUE(poll_.RunOnce(5000));
  EXPECT_EQ(calls_, 1);
  // 1 means still waiting. The registration has to survive a partial message, or the remaining
  // bytes would wake nobody.
  EXPECT_EQ(lastCheck_, 1);
  EXPECT_EQ(poll_.registrations(), 1u);
  ASSERT_TRUE(FdUtil_WriteAll(fds_[1], "i\0", 2, nullptr, 5000));
  ASSERT_TRUE(poll_.RunOnce(5000));
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(lastCheck_, 0);
  EXPECT_EQ(poll_.registrations(), 0u); // settled
  char item[8];
  EXPECT_EQ(pp_->readStr(pp_, item, sizeof item), 1);
  EXPECT_STREQ(item, "hi");

  // A message already here answers at once.
  ASSERT_TRUE(FdUtil_WriteAll(fds_[1], "1 x\0", 4, nullptr, 5000));
  EXPECT_EQ(pp_->waitForMessage(pp_, 5000), 0);
  EXPECT_EQ(pp_->readAsync(pp_, OnReady, (UPtr)this), 0);
  EXPECT_EQ(poll_.registrations(), 0u);
}

TEST_F(PollPipeTest, FlushesInTheBackground) {
  int small = 4096;
  setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  direction_ = VMDB_POLLPIPE_CHECK_WRITE;
  EXPECT_EQ(pp_->writeStr(pp_, "short"), 0);
  EXPECT_NE(pp_->status(pp_) & VMDB_POLLPIPE_UNFLUSHED, 0u);
  EXPECT_EQ(pp_->flushAsync(pp_, OnReady, (UPtr)this), 0); // sent at once
  EXPECT_EQ(pp_->status(pp_) & VMDB_POLLPIPE_UNFLUSHED, 0u);
  char sink[65536];
  // "5 short" and its NUL: 1 + 1 + 5 + 1 = 8 bytes.
  ASSERT_EQ(read(fds_[1], sink, sizeof sink), 8);

  std::string big(1 << 19, 'b');
  EXPECT_EQ(pp_->writeStr(pp_, big.c_str()), 0);
  EXPECT_EQ(pp_->flushAsync(pp_, nullptr, 0), VMDB_E_INVALID_ARG);
  EXPECT_EQ(pp_->flushAsync(pp_, OnReady, (UPtr)this), 1);
  EXPECT_EQ(pp_->flushAsync(pp_, OnReady, (UPtr)this), VMDB_E_IN_PROGRESS);
  EXPECT_NE(pp_->status(pp_) & VMDB_POLLPIPE_WRITE_PENDING, 0u);
  size_t drained = 0;
  // The peer has to read between poll rounds, because 524288 bytes do not fit the small send
  // buffer and the flush goes on only as room appears. When it settles, the last bytes can still
  // sit in the socket, so a second loop collects them before the total is compared.
  while (poll_.registrations() > 0 && FdUtil_WaitReadable(fds_[1], 5000)) {
    ssize_t n = read(fds_[1], sink, sizeof sink);
    ASSERT_GT(n, 0);
    drained += (size_t)n;
    poll_.RunOnce(1000);
  }
  EXPECT_EQ(lastCheck_, 0);
  EXPECT_EQ(pp_->status(pp_), (uint32)VMDB_PIPE_WRITABLE);
  EXPECT_EQ(pp_->waitForFlush(pp_, 5000), 0);
  while (FdUtil_WaitReadable(fds_[1], 0)) {
    ssize_t n = read(fds_[1], sink, sizeof sink);
    ASSERT_GT(n, 0);
    drained += (size_t)n;
  }
  EXPECT_EQ(drained, big.size() + 7); // "80000 " + bytes + NUL
}

TEST_F(PollPipeTest, ReleaseRemovesRegistrations) {
  EXPECT_EQ(pp_->readAsync(pp_, OnReady, (UPtr)this), 1);
  EXPECT_EQ(poll_.registrations(), 1u);
  pp_->release(pp_);
  // Keeps TearDown from releasing the pipe a second time.
  pp_ = nullptr;
  EXPECT_EQ(poll_.registrations(), 0u);
}

TEST_F(PollPipeTest, BrokenStreamSettlesWithPipeBroken) {
  EXPECT_EQ(pp_->readAsync(pp_, OnReady, (UPtr)this), 1);
  // Half-closing the peer gives the pipe an end of file on reading while its own sending direction
  // stays open.
  shutdown(fds_[1], SHUT_WR);
  ASSERT_TRUE(poll_.RunOnce(5000));
  EXPECT_EQ(lastCheck_, VMDB_E_PIPE_READ_FAILED);
  // The callback has already taken the read error; from then on reading and flushing alike report
  // the broken pipe.
  EXPECT_EQ(pp_->checkAsync(pp_, VMDB_POLLPIPE_CHECK_READ), VMDB_E_PIPE_BROKEN);
  EXPECT_EQ(pp_->flushAndWait(pp_, 1000), VMDB_E_PIPE_BROKEN);
}

} // namespace
