/*
 * Exercises the socket wrapper over local socket pairs and a pipe, in its plain form and with TLS
 * running on both ends of a pair. The plain test checks descriptor ownership and errno values, and
 * the state test takes the process-wide certificate paths through setting, replacing and freeing.
 * The TLS tests share a fixture that makes two certificate authorities, trusts one through
 * SSL_CERT_FILE and runs the accepting side on a thread while the test connects. Each handshake
 * fills client_ and server_; a test that closes them itself must reset them to null, because
 * TearDown closes whatever is left.
 */
#include "lib/ssl/ssl.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "lib/misc/waitUntil.h"
#include "lib/ssl/sslTestInt.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"

namespace {

// fcntl fails with EBADF once the descriptor is closed. The answer means something only until the
// process opens another descriptor, since the kernel reuses the lowest free number.
bool IsOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(SSLSock, PassesReadsAndWritesThrough) {
  int sv[2];
  // The non-blocking mode lets the second read below return EAGAIN; on a blocking pair it would
  // hang the test.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  SSLSock *a = SSLSock_New(sv[0], TRUE);
  // b does not own sv[1], so the descriptor outlives b and can be read directly and then wrapped
  // again as orphan.
  SSLSock *b = SSLSock_New(sv[1], FALSE);
  EXPECT_EQ(SSLSock_GetFd(a), sv[0]);
  EXPECT_EQ(SSLSock_Pending(a), 0);
  EXPECT_FALSE(SSLSock_UsesTLS(a));

  EXPECT_EQ(SSLSock_Write(a, "hello", 5), 5);
  char buf[16];
  EXPECT_EQ(SSLSock_Read(b, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(SSLSock_Read(b, buf, sizeof buf), -1); // nothing more yet
  EXPECT_EQ(errno, EAGAIN);

  // Only the owning wrapper closes its descriptor.
  EXPECT_EQ(SSLSock_Close(b), 0);
  EXPECT_TRUE(IsOpen(sv[1]));
  EXPECT_EQ(SSLSock_Close(a), 0);
  EXPECT_FALSE(IsOpen(sv[0]));
  EXPECT_EQ(read(sv[1], buf, sizeof buf), 0); // the peer sees the end of the stream

  // Writing to the closed peer is an error, not a signal that ends the process.
  SSLSock *orphan = SSLSock_New(sv[1], TRUE);
  EXPECT_EQ(SSLSock_Write(orphan, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  SSLSock_Close(orphan);

  // Descriptors that are not sockets are written as they are.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // send(2) refuses a pipe with ENOTSOCK, so this passes only if the wrapper writes such a
  // descriptor another way.
  SSLSock *pw = SSLSock_New(p[1], TRUE);
  EXPECT_EQ(SSLSock_Write(pw, "ab", 2), 2);
  EXPECT_EQ(read(p[0], buf, sizeof buf), 2);
  SSLSock_Close(pw);
  close(p[0]);
}

TEST(SSLSockInit, KeepsItsStateRules) {
  // The paths belong to the whole process, so state left by an earlier test in this binary is
  // dropped first.
  SSLWrap_FreeCertPaths();
  EXPECT_FALSE(SSLSock_IsInitialized());
  int asked = 0;
  // SSLLibDirFunc is a plain function pointer, and only a lambda without captures converts to one;
  // the static pointer lets it reach the local counter.
  static int *askedPtr;
  askedPtr = &asked;
  SSLLibDirFunc dirFunc = [](const char *libdir, const char *key) -> char * {
    (*askedPtr)++;
    EXPECT_STREQ(libdir, "/usr/lib/qorvex");
    EXPECT_STREQ(key, "libdir");
    return strdup("/usr/lib/qorvex");
  };
  SSLSock_Init(dirFunc, "/usr/lib/qorvex", "libdir");
  EXPECT_TRUE(SSLSock_IsInitialized());
  EXPECT_EQ(asked, 1);
  EXPECT_STREQ(SSLWrap_GetCertPath(), "/etc/qorvex/ssl/rui.crt");
  EXPECT_STREQ(SSLWrap_GetKeyPath(), "/etc/qorvex/ssl/rui.key");

  SSLWrap_SetCertPaths("/tmp/a.crt", "/tmp/a.key");
  SSLSock_Init(dirFunc, "/usr/lib/qorvex", "libdir"); // loaded already: nothing happens
  EXPECT_EQ(asked, 1);
  EXPECT_STREQ(SSLWrap_GetCertPath(), "/tmp/a.crt");

  SSLWrap_FreeCertPaths();
  EXPECT_FALSE(SSLSock_IsInitialized());
  EXPECT_EQ(SSLWrap_GetCertPath(), nullptr);
  SSLWrap_FreeCertPaths(); // unloaded: nothing to do
  SSLSock_Init(NULL, NULL, NULL);
  EXPECT_TRUE(SSLSock_IsInitialized());
  EXPECT_STREQ(SSLWrap_GetCertPath(), "/etc/qorvex/ssl/rui.crt");
  SSLWrap_FreeCertPaths();
}

// A socket pair with TLS started on both ends: the server on a thread of its
// own, the client here.
class TLSPairTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Make("/tmp/sslTestXXXXXX"));
    ASSERT_TRUE(qtest::MakeTestCertificates(dir_.Dir() + "/", {"DNS:localhost", "IP:127.0.0.1"},
                                            &trusted_));
    // Both authorities have the same subject name and both server certificates the same host
    // names, so only the keys differ. A client that compared names without checking the signature
    // would wrongly accept this set.
    ASSERT_TRUE(qtest::MakeTestCertificates(dir_.Dir() + "/other-",
                                            {"DNS:localhost", "IP:127.0.0.1"}, &untrusted_));
    env_.reset(new qtest::ScopedEnv("SSL_CERT_FILE", trusted_.caCert.c_str()));
  }
  void TearDown() override {
    // A failed assertion leaves a test early, so either wrapper may be null or still open here;
    // SSLSock_Close accepts null.
    SSLSock_Close(client_);
    SSLSock_Close(server_);
    SSLWrap_FreeCertPaths();
  }

  // Handshakes with the server serving files; the client's result.
  bool Start(const qtest::TestCertFiles &files, const char *hostName, bool *serverOk) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    client_ = SSLSock_New(sv[0], TRUE);
    server_ = SSLSock_New(sv[1], TRUE);
    // The accepting side reads these process-wide paths, so they must be set before its thread
    // starts.
    SSLWrap_SetCertPaths(files.serverCert.c_str(), files.serverKey.c_str());
    bool accepted = false;
    // Each side of a handshake waits for messages from the other, so with blocking calls the two
    // cannot run one after the other on a single thread.
    std::thread serverSide([&] {
      accepted = SSLSock_Accept(server_, 10000);
      if (!accepted) {
        // The client must not wait for a server that gave up.
        shutdown(SSLSock_GetFd(server_), SHUT_RDWR);
      }
    });
    bool connected = SSLSock_Connect(client_, hostName, 10000);
    // Shutting down the socket wakes a server still waiting for handshake data; otherwise the join
    // could last until its 10000 ms timeout.
    if (!connected) {
      shutdown(SSLSock_GetFd(client_), SHUT_RDWR);
    }
    // Only after the join may accepted be read, since the thread writes it without any other
    // synchronization.
    serverSide.join();
    *serverOk = accepted;
    return connected;
  }

  qtest::TempDir dir_;
  qtest::TestCertFiles trusted_, untrusted_;
  std::unique_ptr<qtest::ScopedEnv> env_;
  SSLSock *client_ = nullptr;
  SSLSock *server_ = nullptr;
};

TEST_F(TLSPairTest, ChecksTheServerAndNeverFallsBackToClearText) {
  struct Case {
    const char *name;
    bool trusted;
    const char *hostName;
    bool ok;
    const char *reason;
  };
  const Case cases[] = {
      {"trusted, by name", true, "localhost", true, ""},
      {"trusted, by address", true, "127.0.0.1", true, ""},
      {"untrusted authority", false, "localhost", false, "certificate verify failed"},
      {"wrong host name", true, "elsewhere.example", false, "certificate verify failed"},
      {"wrong address", true, "127.0.0.2", false, "certificate verify failed"},
      {"no host name", true, "", false, "no host name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool serverOk = false;
    bool ok = Start(c.trusted ? trusted_ : untrusted_, c.hostName, &serverOk);
    EXPECT_EQ(ok, c.ok) << SSLSock_GetErrorText(client_);
    EXPECT_NE(std::string(SSLSock_GetErrorText(client_)).find(c.reason), std::string::npos)
        << SSLSock_GetErrorText(client_);
    // This holds after a failed handshake too: the wrapper counts as TLS from then on, which keeps
    // later reads and writes off the bare descriptor.
    EXPECT_TRUE(SSLSock_UsesTLS(client_));
    char buf[8];
    if (ok) {
      EXPECT_TRUE(serverOk);
      EXPECT_EQ(SSLSock_Write(client_, "ping", 4), 4);
      EXPECT_EQ(SSLSock_Read(server_, buf, sizeof buf), 4);
      EXPECT_EQ(std::string(buf, 4), "ping");
    } else {
      // The failed wrapper moves no byte in clear text.
      EXPECT_EQ(SSLSock_Write(client_, "ping", 4), -1);
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(SSLSock_Read(client_, buf, sizeof buf), -1);
      EXPECT_FALSE(SSLSock_Connect(client_, "localhost", 1000)); // and starts nothing again
    }
    SSLSock_Close(client_);
    SSLSock_Close(server_);
    client_ = server_ = nullptr;
  }
}

TEST_F(TLSPairTest, PendingBytesAreInvisibleToPoll) {
  bool serverOk = false;
  ASSERT_TRUE(Start(trusted_, "localhost", &serverOk));
  ASSERT_TRUE(serverOk);
  // 10000 bytes fit in one TLS record, which holds at most 16384. A record can be decrypted only
  // as a whole, so reading 100 bytes takes it all off the socket and leaves 10000 - 100 = 9900 in
  // the wrapper.
  std::string record(10000, 'r');
  ASSERT_EQ(SSLSock_Write(server_, record.data(), record.size()), (ssize_t)record.size());
  char buf[100];
  ASSERT_EQ(SSLSock_Read(client_, buf, sizeof buf), 100);
  // The rest of the record is decrypted and waits in the wrapper, not on the socket.
  EXPECT_EQ(SSLSock_Pending(client_), 9900);
  EXPECT_EQ(WaitUntil_Fd(SSLSock_GetFd(client_), POLLIN, 0, nullptr), 0);
  size_t got = 100;
  // The socket is blocking, so the loop must stop when nothing is pending; one more read would
  // wait for a record that never comes.
  while (SSLSock_Pending(client_) > 0) {
    ssize_t n = SSLSock_Read(client_, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got += (size_t)n;
  }
  EXPECT_EQ(got, record.size());
}

TEST_F(TLSPairTest, EndsOfStream) {
  struct Case {
    const char *name;
    bool notice; // the server closes TLS properly
    ssize_t result;
    int error;
  };
  const Case cases[] = {
      {"close notice", true, 0, 0},
      {"cut stream", false, -1, ECONNRESET},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool serverOk = false;
    ASSERT_TRUE(Start(trusted_, "localhost", &serverOk));
    if (c.notice) {
      SSLSock_Close(server_);
    } else {
      // With the socket shut down first, the close notice that SSLSock_Close would send can no
      // longer reach the client, which sees the stream end without one.
      shutdown(SSLSock_GetFd(server_), SHUT_RDWR);
      SSLSock_Close(server_);
    }
    server_ = nullptr;
    char buf[8];
    // Cleared so that an ECONNRESET left by an earlier call cannot pass for this read's error.
    errno = 0;
    EXPECT_EQ(SSLSock_Read(client_, buf, sizeof buf), c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, c.error);
    }
    SSLSock_Close(client_);
    client_ = nullptr;
  }
}

TEST(SSLSockHandshake, GivesUpOnASilentPeer) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SSLSock *client = SSLSock_New(sv[0], TRUE);
  int64 start = WaitUntil_NowMs();
  // sv[1] stays open but nobody answers on it. Closing it earlier would end the handshake with a
  // stream error instead of the timeout under test.
  EXPECT_FALSE(SSLSock_Connect(client, "localhost", 300));
  // The bound is 50 ms below the timeout to allow for coarse timers.
  EXPECT_GE(WaitUntil_NowMs() - start, 250);
  EXPECT_STREQ(SSLSock_GetErrorText(client), "the handshake timed out");
  // The descriptor keeps the blocking mode it had.
  EXPECT_EQ(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
  SSLSock_Close(client);
  close(sv[1]);
}

} // namespace
