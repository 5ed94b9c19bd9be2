/*
 * Drives the socket stream pipe over one end of a local socket pair while the test acts as the
 * peer on the other end. The peer sees or writes raw wire bytes: each item is a hexadecimal
 * length, a space and its text, and a NUL ends the message. One group of tests holds one pipe per
 * test and checks framing, partial sends, bad lengths and ownership. The other runs the same case
 * over a wrapper, a plain descriptor and TLS, building and dropping a fresh pair for each kind.
 * Nothing moves in the background, so a test must flush, wait or call process for the pipe to make
 * headway.
 */
#include "lib/vmdbcnx/vmdbPipeStreams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "lib/misc/waitUntil.h"
#include "lib/runtime/fdUtil.h"
#include "lib/ssl/ssl.h"
#include "lib/ssl/sslTestInt.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/user/logCaptureTestInt.h"

namespace {

// One end in a stream pipe, the other a plain descriptor the test drives.
class StreamPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    // The wrapper owns fds_[0] and the pipe takes the wrapper, so releasing the pipe is what
    // closes this end; closing sock_ or fds_[0] as well would be a double close.
    sock_ = SSLSock_New(fds_[0], TRUE);
    pipe_ = VmdbPipe_AllocOnStreams(sock_, TRUE);
    ASSERT_NE(pipe_, nullptr);
  }
  void TearDown() override {
    if (pipe_ != nullptr) {
      pipe_->release(pipe_);
    }
    // A test that closes the peer end itself sets fds_[1] to -1, which keeps this from closing a
    // number that may be in use again.
    if (fds_[1] >= 0) {
      close(fds_[1]);
    }
  }

  // Everything the peer end can read within the time limit, up to a NUL.
  std::string PeerReadMessage() {
    std::string got;
    char c;
    // Reading a byte at a time leaves whatever follows the NUL in the socket. On a timeout or end
    // of stream the partial text is returned, so the caller's comparison fails instead of hanging.
    while (FdUtil_WaitReadable(fds_[1], 5000) && read(fds_[1], &c, 1) == 1) {
      got += c;
      if (c == '\0') {
        break;
      }
    }
    return got;
  }

  void PeerWrite(const std::string &bytes) {
    ASSERT_TRUE(FdUtil_WriteAll(fds_[1], bytes.data(), bytes.size(), nullptr, 5000));
  }

  int fds_[2] = {-1, -1};
  SSLSock *sock_ = nullptr;
  VmdbPipe *pipe_ = nullptr;
};

TEST_F(StreamPipeTest, SendsAndReceivesMessages) {
  EXPECT_EQ(pipe_->status(pipe_), (uint32)VMDB_PIPE_WRITABLE);
  // A flush with no item written returns before ending a message, so no lone NUL goes out; the
  // count of 12 sent bytes further down would show one.
  EXPECT_EQ(pipe_->flush(pipe_, VMDB_PIPE_WAIT_WRITABLE), 0); // nothing written yet
  EXPECT_EQ(pipe_->writeStr(pipe_, "VERSION"), 0);
  EXPECT_EQ(pipe_->writeStr(pipe_, nullptr), 0);
  EXPECT_EQ(pipe_->flush(pipe_, VMDB_PIPE_WAIT_WRITABLE), 0);
  // "7 VERSION" is 9 bytes, the null string goes out as an empty item "0 " of 2 bytes, and the
  // closing NUL makes 12.
  EXPECT_EQ(PeerReadMessage(), std::string("7 VERSION0 \0", 12));

  char item[16];
  EXPECT_EQ(pipe_->readStr(pipe_, item, sizeof item), VMDB_E_PIPE_WOULD_BLOCK);
  // The second item announces one byte that has not come, and there is no NUL yet, so the pipe
  // must hold these 6 bytes without reporting a message. The timeout that follows leaves the pipe
  // usable.
  PeerWrite("2 ab1 ");
  EXPECT_EQ(pipe_->timedWait(pipe_, VMDB_PIPE_WAIT_MESSAGE, 200), VMDB_E_TIMEOUT);
  EXPECT_EQ(pipe_->status(pipe_) & VMDB_PIPE_AVAILABLE, 0u);
  // The literal is split because "\01" would be read as a single octal escape. The 6 bytes finish
  // the first message with "c" and add a whole second message, "d".
  PeerWrite(std::string("c\0"
                        "1 d\0",
                        6));
  EXPECT_EQ(pipe_->timedWait(pipe_, VMDB_PIPE_WAIT_MESSAGE, 5000), 0);
  // "ab" needs 3 bytes with its terminator. A buffer that is too small neither breaks the pipe nor
  // consumes the item, so the next read returns the same one.
  EXPECT_EQ(pipe_->readStr(pipe_, item, 2), VMDB_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(pipe_->readStr(pipe_, item, sizeof item), 0);
  EXPECT_STREQ(item, "ab");
  EXPECT_EQ(pipe_->readStr(pipe_, item, sizeof item), 0); // the next message is here
  EXPECT_STREQ(item, "c");
  // The result is 1 only when the last buffered message has been read to its end. That also clears
  // the available bit, so the read after it would block.
  EXPECT_EQ(pipe_->readStr(pipe_, item, sizeof item), 1);
  EXPECT_STREQ(item, "d");
  EXPECT_EQ(pipe_->status(pipe_), (uint32)VMDB_PIPE_WRITABLE);
  EXPECT_EQ(pipe_->readStr(pipe_, item, sizeof item), VMDB_E_PIPE_WOULD_BLOCK);
  VmdbPipeStreamsStats stats;
  ASSERT_TRUE(VmdbPipe_GetStreamsStats(pipe_, &stats));
  EXPECT_EQ(stats.bytesSent, 12u);
  // 6 bytes came in each of the two peer writes.
  EXPECT_EQ(stats.bytesReceived, 12u);
  EXPECT_EQ(stats.peakReadBuffer, 1024u);
}

TEST_F(StreamPipeTest, WritesWaitWhileAMessageIsBeingSent) {
  // With a small send buffer the socket cannot take the 1 MiB message at once, so the flush
  // returns with a write still pending.
  int small = 4096;
  setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string big(1 << 20, 'x');
  EXPECT_EQ(pipe_->writeStr(pipe_, big.c_str()), 0);
  EXPECT_EQ(pipe_->flush(pipe_, VMDB_PIPE_NO_WAIT), 0);
  EXPECT_EQ(pipe_->status(pipe_) & VMDB_PIPE_WRITABLE, 0u);
  EXPECT_EQ(pipe_->writeStr(pipe_, "more"), VMDB_E_PIPE_WOULD_BLOCK);
  // The first flush already cleared the dirty mark, which is tested before the writable bit; the
  // result is therefore success and not a would-block error.
  EXPECT_EQ(pipe_->flush(pipe_, VMDB_PIPE_NO_WAIT), 0); // nothing new to end
  // The peer drains while the pipe finishes sending.
  size_t drained = 0;
  std::string chunk(65536, '\0');
  // Both conditions are needed: the pipe turns writable once its last bytes are in the socket,
  // when the peer may still have some of them to read.
  while ((pipe_->status(pipe_) & VMDB_PIPE_WRITABLE) == 0 || drained < big.size() + 8) {
    ASSERT_GE(pipe_->process(pipe_), 0);
    // A second without data ends the loop, and the checks below then report what is missing.
    if (WaitUntil_Fd(fds_[1], POLLIN, 1000, nullptr) != 1) {
      break;
    }
    ssize_t n = read(fds_[1], &chunk[0], chunk.size());
    ASSERT_GT(n, 0);
    drained += (size_t)n;
  }
  // The length is in hexadecimal: 1 << 20 is 100000, so the prefix takes 7 bytes and the NUL one
  // more.
  EXPECT_EQ(drained, big.size() + 8); // "100000 " + bytes + NUL
  EXPECT_NE(pipe_->status(pipe_) & VMDB_PIPE_WRITABLE, 0u);
  EXPECT_EQ(pipe_->writeStr(pipe_, "more"), 0);
}

TEST_F(StreamPipeTest, EndOfStreamBreaksThePipe) {
  PeerWrite(std::string("1 z\0", 4));
  close(fds_[1]);
  fds_[1] = -1;
  // One processing step reads the message and then meets the end of the stream. Since it made
  // progress it reports success, although the pipe is already marked broken.
  EXPECT_EQ(pipe_->timedWait(pipe_, VMDB_PIPE_WAIT_MESSAGE, 5000), 0);
  // What arrived before the end is still read.
  char item[4];
  // Reading looks at the available bit and not at the broken one, which is what keeps this last
  // message within reach.
  EXPECT_EQ(pipe_->readStr(pipe_, item, sizeof item), 1);
  EXPECT_STREQ(item, "z");
  EXPECT_NE(pipe_->status(pipe_) & VMDB_PIPE_BROKEN, 0u);
  EXPECT_EQ(pipe_->process(pipe_), VMDB_E_PIPE_BROKEN);
  EXPECT_EQ(pipe_->writeStr(pipe_, "x"), VMDB_E_PIPE_BROKEN);
  EXPECT_EQ(pipe_->timedWait(pipe_, VMDB_PIPE_WAIT_MESSAGE, 5000), VMDB_E_PIPE_BROKEN);
}

// A length that does not parse, or that announces an item above the item limit,
// breaks the pipe; an item too big for the caller's buffer does not.
TEST(StreamPipeItems, BadLengthsBreakThePipe) {
  struct Case {
    std::string bytes;
    VmdbResult code;
    bool broken;
  };
  // The explicit sizes keep the closing NUL, which a string built from the bare literal would
  // lose. Lengths are hexadecimal, so 1000001 announces 16777217 bytes; "abcde" needs 6 bytes with
  // its terminator and the buffer below has 4.
  const Case cases[] = {
      {std::string("q z\0", 4), VMDB_E_PIPE_READ_FAILED, true},
      {std::string("1000001 z\0", 10), VMDB_E_PIPE_BAD_TOKEN, true},
      {std::string("ffffffff z\0", 11), VMDB_E_PIPE_BAD_TOKEN, true},
      {std::string("5 abcde\0", 8), VMDB_E_BUFFER_TOO_SMALL, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(fds[0], TRUE), TRUE);
    ASSERT_NE(pipe, nullptr);
    ASSERT_TRUE(FdUtil_WriteAll(fds[1], c.bytes.data(), c.bytes.size(), nullptr, 5000));
    // The wait succeeds even for malformed bytes, because a message counts as arrived without its
    // lengths being judged; the error comes from the read.
    EXPECT_EQ(pipe->timedWait(pipe, VMDB_PIPE_WAIT_MESSAGE, 5000), 0);
    char item[4];
    EXPECT_EQ(pipe->readStr(pipe, item, sizeof item), c.code);
    EXPECT_EQ((pipe->status(pipe) & VMDB_PIPE_BROKEN) != 0, c.broken);
    pipe->release(pipe);
    close(fds[1]);
  }
}

TEST(StreamPipeOwnership, ClosesTheWrapperOnlyWhenHandedOver) {
  for (Bool handOver : {TRUE, FALSE}) {
    SCOPED_TRACE(handOver);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SSLSock *sock = SSLSock_New(fds[0], TRUE);
    VmdbPipe *pipe = VmdbPipe_AllocOnStreams(sock, handOver);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->getFd(pipe, VMDB_PIPE_FD_READ), fds[0]);
    EXPECT_EQ(pipe->getFd(pipe, VMDB_PIPE_FD_WRITE), fds[0]);
    // A direction that is neither read nor write has no descriptor to poll.
    EXPECT_EQ(pipe->getFd(pipe, 2), -1);
    // The count goes from 1 to 2 and back to 1, so this release must close nothing.
    pipe->addRef(pipe);
    pipe->release(pipe);
    EXPECT_GE(fcntl(fds[0], F_GETFD), 0); // still referenced
    pipe->release(pipe);
    // F_GETFD fails on a closed descriptor, which makes it a probe for whether the last release
    // closed fds[0].
    EXPECT_EQ(fcntl(fds[0], F_GETFD) >= 0, !handOver);
    // Without the hand-over the pipe ran on a wrapper of its own, so the caller's wrapper still
    // has to be closed here. After a hand-over it is already gone.
    if (!handOver) {
      SSLSock_Close(sock);
    }
    close(fds[1]);
  }
}

// The cases every kind of stream must show alike: a socket wrapper, a plain
// descriptor and a wrapper carrying TLS. The peer end is a wrapper the test
// drives (in TLS too when the pipe's stream is).
enum StreamKind { kWrapper, kDescriptor, kTLS };

const char *KindName(StreamKind kind) {
  return kind == kWrapper ? "wrapper" : kind == kDescriptor ? "descriptor" : "TLS";
}

// Tests call Make and Drop once per kind inside a loop. Make overwrites pipe_ and peer_, so Drop
// must come before the next Make or the earlier pair leaks.
class StreamKindsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.Start());
    ASSERT_TRUE(dir_.Make("/tmp/pipeKindsXXXXXX"));
    // The certificate is issued for localhost, the name Make connects to. The connecting side
    // finds the test authority through SSL_CERT_FILE and the accepting side uses the server
    // certificate and key, so both must be set before any handshake.
    ASSERT_TRUE(qtest::MakeTestCertificates(dir_.Dir() + "/", {"DNS:localhost"}, &certs_));
    env_.reset(new qtest::ScopedEnv("SSL_CERT_FILE", certs_.caCert.c_str()));
    SSLWrap_SetCertPaths(certs_.serverCert.c_str(), certs_.serverKey.c_str());
  }
  void TearDown() override {
    // Covers a test that stopped early on a failed assertion; after a normal run both pointers are
    // already null.
    Drop();
    SSLWrap_FreeCertPaths();
  }

  // A pipe of the kind and its peer; first, when given, is sent by the peer
  // inside the handshake's wake, and read up to its first "\n" by this side
  // before the pipe takes the stream (as a daemon's last reply line is).
  void Make(StreamKind kind, int sndBuf = 0, const std::string &first = "") {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (sndBuf > 0) {
      setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndBuf, sizeof sndBuf);
    }
    peer_ = SSLSock_New(fds[1], TRUE);
    SSLSock *mine = SSLSock_New(fds[0], TRUE);
    if (kind == kTLS) {
      bool accepted = false;
      // Each side of the handshake waits for the other, so the accepting side needs its own thread
      // while this one connects. The result is read only after the join.
      std::thread server([&] { accepted = SSLSock_Accept(peer_, 10000); });
      ASSERT_TRUE(SSLSock_Connect(mine, "localhost", 10000)) << SSLSock_GetErrorText(mine);
      server.join();
      ASSERT_TRUE(accepted);
    }
    if (!first.empty()) {
      ASSERT_EQ(SSLSock_Write(peer_, first.data(), first.size()), (ssize_t)first.size());
      char c = 0;
      // Single-byte reads stop exactly after the newline, so anything the peer sent behind it
      // stays for the pipe.
      while (c != '\n') {
        // Bytes already decrypted inside the wrapper do not make the descriptor readable, so the
        // wrapper is asked first; waiting on the descriptor alone could time out with data at
        // hand.
        ASSERT_TRUE(SSLSock_Pending(mine) > 0 || FdUtil_WaitReadable(fds[0], 5000));
        ASSERT_EQ(SSLSock_Read(mine, &c, 1), 1);
      }
    }
    if (kind == kDescriptor) {
      // The wrapper must let go of the descriptor before it is closed, since the pipe takes over
      // the bare fds[0].
      SSLSock_SetCloseFd(mine, FALSE);
      SSLSock_Close(mine);
      pipe_ = VmdbPipe_AllocOnFd(fds[0]);
    } else {
      pipe_ = VmdbPipe_AllocOnStreams(mine, TRUE);
    }
    ASSERT_NE(pipe_, nullptr);
    pipeFd_ = fds[0];
  }

  void Drop() {
    if (pipe_ != nullptr) {
      pipe_->release(pipe_);
      pipe_ = nullptr;
    }
    SSLSock_Close(peer_);
    peer_ = nullptr;
  }

  void PeerWrite(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ASSERT_TRUE(FdUtil_WaitWritable(SSLSock_GetFd(peer_), 5000));
      ssize_t n = SSLSock_Write(peer_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += (size_t)n;
    }
  }

  qtest::LogCapture log_;
  qtest::TempDir dir_;
  qtest::TestCertFiles certs_;
  std::unique_ptr<qtest::ScopedEnv> env_;
  VmdbPipe *pipe_ = nullptr;
  SSLSock *peer_ = nullptr;
  // Kept only for waiting on; the pipe owns the descriptor and closes it.
  int pipeFd_ = -1;
};

TEST_F(StreamKindsTest, FlushesAndWritesWhileSending) {
  for (StreamKind kind : {kWrapper, kDescriptor, kTLS}) {
    SCOPED_TRACE(KindName(kind));
    Make(kind, 4096);
    EXPECT_EQ(pipe_->flush(pipe_, VMDB_PIPE_NO_WAIT), 0); // nothing written: nothing sent
    // Even in the mode that waits for an answer, a flush with nothing written returns at once
    // instead of waiting for a message this peer never sends.
    EXPECT_EQ(pipe_->flush(pipe_, VMDB_PIPE_WAIT_MESSAGE), 0);
    std::string big(1 << 20, 'x');
    EXPECT_EQ(pipe_->writeStr(pipe_, big.c_str()), 0);
    EXPECT_EQ(pipe_->flush(pipe_, VMDB_PIPE_NO_WAIT), 0);
    ASSERT_EQ(pipe_->status(pipe_) & VMDB_PIPE_WRITABLE, 0u); // the peer reads nothing yet
    EXPECT_EQ(pipe_->writeStr(pipe_, "more"), VMDB_E_PIPE_WOULD_BLOCK);
    // The pipe is dropped with its write unfinished, so release has to cope with a pending
    // operation for each kind.
    Drop();
  }
}

TEST_F(StreamKindsTest, PeerCloseLogsTheEndThenBreaks) {
  for (StreamKind kind : {kWrapper, kDescriptor, kTLS}) {
    SCOPED_TRACE(KindName(kind));
    Make(kind);
    log_.Mark();
    SSLSock_Close(peer_);
    peer_ = nullptr;
    ASSERT_TRUE(FdUtil_WaitReadable(pipeFd_, 5000));
    // No bytes came before the end, so this step made no progress and reports the failure itself,
    // unlike a step that read a message first.
    EXPECT_EQ(pipe_->process(pipe_), VMDB_E_PIPE_READ_FAILED);
    EXPECT_NE(log_.Text().find("vmdbPipe_Streams read: OVL_STATUS_EOF"), std::string::npos)
        << log_.Text();
    EXPECT_EQ(pipe_->process(pipe_), VMDB_E_PIPE_BROKEN);
    EXPECT_EQ(pipe_->status(pipe_) & VMDB_PIPE_BROKEN, (uint32)VMDB_PIPE_BROKEN);
    Drop();
  }
}

TEST_F(StreamKindsTest, WritingToAGonePeerFails) {
  for (StreamKind kind : {kWrapper, kDescriptor, kTLS}) {
    SCOPED_TRACE(KindName(kind));
    Make(kind);
    // The shutdown goes to the descriptor beneath the wrapper, so with TLS no closing record is
    // sent either.
    shutdown(SSLSock_GetFd(peer_), SHUT_RDWR); // gone, without a word
    // Writing an item only fills the buffer, so the lost peer is not noticed until the flush tries
    // to send.
    EXPECT_EQ(pipe_->writeStr(pipe_, "x"), 0);
    EXPECT_EQ(pipe_->flush(pipe_, VMDB_PIPE_NO_WAIT), VMDB_E_PIPE_WRITE_FAILED);
    EXPECT_EQ(pipe_->process(pipe_), VMDB_E_PIPE_BROKEN);
    Drop();
  }
}

TEST_F(StreamKindsTest, WaitOnASilentPeerTimesOut) {
  for (StreamKind kind : {kWrapper, kDescriptor, kTLS}) {
    SCOPED_TRACE(KindName(kind));
    Make(kind);
    int64 start = WaitUntil_NowMs();
    EXPECT_EQ(pipe_->timedWait(pipe_, VMDB_PIPE_WAIT_MESSAGE, 1000), VMDB_E_TIMEOUT);
    int64 spent = WaitUntil_NowMs() - start;
    EXPECT_GE(spent, 900); // about ten polls of 100 ms
    EXPECT_LT(spent, 5000);
    Drop();
  }
}

// A message the peer sent right behind the last line read before the hand-over
// may already sit inside the wrapper, where no poll on the descriptor sees it.
TEST_F(StreamKindsTest, ReadsWhatTheWrapperHeldAtTheHandOver) {
  // The plain descriptor is left out because Make closes its wrapper, and any bytes held there
  // would go with it.
  for (StreamKind kind : {kWrapper, kTLS}) {
    SCOPED_TRACE(KindName(kind));
    // The line takes 13 bytes and the message 5. They are sent in one write, so under TLS reading
    // the first byte of the line can already decrypt the message too.
    Make(kind, 0,
         std::string("200 Connect\r\n"
                     "2 hi\0",
                     18));
    EXPECT_EQ(pipe_->timedWait(pipe_, VMDB_PIPE_WAIT_MESSAGE, 2000), 0);
    char item[8];
    EXPECT_EQ(pipe_->readStr(pipe_, item, sizeof item), 1);
    EXPECT_STREQ(item, "hi");
    // And both ways on the handed-over stream.
    EXPECT_EQ(pipe_->writeStr(pipe_, "ok"), 0);
    EXPECT_EQ(pipe_->flush(pipe_, VMDB_PIPE_WAIT_WRITABLE), 0);
    char buf[16];
    ASSERT_TRUE(FdUtil_WaitReadable(SSLSock_GetFd(peer_), 5000));
    EXPECT_EQ(SSLSock_Read(peer_, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), std::string("2 ok\0", 5));
    Drop();
  }
}

TEST(StreamPipeOwnership, RefusesToShareATLSWrapper) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SSLSock *sock = SSLSock_New(fds[0], TRUE);
  EXPECT_FALSE(SSLSock_Connect(sock, "", 100)); // a failed start still marks it TLS
  // The refusal comes before the pipe touches the stream, so the wrapper and its descriptor stay
  // with the caller, who closes them below.
  EXPECT_EQ(VmdbPipe_AllocOnStreams(sock, FALSE), nullptr);
  EXPECT_GE(fcntl(fds[0], F_GETFD), 0);
  SSLSock_Close(sock);
  close(fds[1]);
  EXPECT_EQ(VmdbPipe_AllocOnFd(-1), nullptr);
}

} // namespace
