#include "lib/ssl/ssl.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool IsOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(SSLSock, PassesReadsAndWritesThrough) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  SSLSock *a = SSLSock_New(sv[0], TRUE);
  SSLSock *b = SSLSock_New(sv[1], FALSE);
  EXPECT_EQ(SSLSock_GetFd(a), sv[0]);
  EXPECT_EQ(SSLSock_Pending(a), 0);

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
  SSLSock *pw = SSLSock_New(p[1], TRUE);
  EXPECT_EQ(SSLSock_Write(pw, "ab", 2), 2);
  EXPECT_EQ(read(p[0], buf, sizeof buf), 2);
  SSLSock_Close(pw);
  close(p[0]);
}

} // namespace
