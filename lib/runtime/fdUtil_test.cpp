/*
 * Checks the descriptor helpers against real socket pairs and a pipe, so that partial transfers,
 * hang-ups and full buffers come from the kernel. The read tests queue or trickle bytes from the
 * peer end and compare both the answer and the count reached. The write test fills a pipe until
 * the deadline, then drains it from a second thread. The last test covers the bare readiness
 * waits.
 */
#include "lib/runtime/fdUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ClosePeer marks its end -1 so that the destructor does not close that number again, when it may
// already belong to another descriptor.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) {
        close(f);
      }
    }
  }
  void ClosePeer() {
    close(fd[1]);
    fd[1] = -1;
  }
};

TEST(FdUtilReadAll, StopsAtTheDeadlineOrTheEndOfTheStream) {
  struct Case {
    const char *name;
    const char *sent;
    bool peerCloses;
    int timeoutMs;
    bool ok;
    size_t read;
  };
  const Case cases[] = {
      {"everything there", "0123456789", false, 1000, true, 10},
      {"peer closes after half", "01234", true, 1000, false, 5},
      {"peer goes quiet after half", "01234", false, 30, false, 5},
      {"negative limit fails at once", "0123456789", false, -1, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_EQ(write(p.fd[1], c.sent, strlen(c.sent)), (ssize_t)strlen(c.sent));
    if (c.peerCloses) {
      p.ClosePeer();
    }
    char buf[10];
    // No case expects 99, so a call that failed without storing its count would show.
    size_t got = 99;
    EXPECT_EQ(FdUtil_ReadAll(p.fd[0], buf, sizeof buf, &got, c.timeoutMs), c.ok);
    EXPECT_EQ(got, c.read);
  }
}

TEST(FdUtilReadAll, GathersPiecesThatArriveSeparately) {
  Pair p;
  std::thread writer([&p] {
    for (const char *piece : {"abc", "defg", "hij"}) {
      FdUtil_WriteAll(p.fd[1], piece, strlen(piece), NULL, 5000);
    }
  });
  char buf[10];
  size_t got = 0;
  EXPECT_TRUE(FdUtil_ReadAll(p.fd[0], buf, sizeof buf, &got, 5000));
  writer.join();
  EXPECT_EQ(std::string(buf, got), "abcdefghij");
}

TEST(FdUtilWriteAll, FillsAPeerThatDoesNotReadOnlyUntilTheDeadline) {
  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  // A blocking write of 1 MiB would sit in the kernel past the 30 ms limit; non-blocking, it takes
  // what fits and the wait then times out.
  ASSERT_TRUE(FdUtil_SetNonBlocking(pfd[1]));
  EXPECT_TRUE(fcntl(pfd[1], F_GETFL) & O_NONBLOCK);
  std::vector<char> data(1 << 20, 'q');
  size_t written = 0;
  EXPECT_FALSE(FdUtil_WriteAll(pfd[1], data.data(), data.size(), &written, 30));
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, data.size());

  // With a reader draining it, everything goes. The reader knows the total
  // before it starts: `written` changes under it once the second call returns.
  const size_t expected = written + data.size();
  // The first call's bytes are still in the pipe, so the reader must drain them too.
  std::thread reader([&, expected] {
    std::vector<char> sink(1 << 16);
    size_t total = 0;
    while (total < expected) {
      if (!FdUtil_WaitReadable(pfd[0], 5000)) {
        break;
      }
      ssize_t n = read(pfd[0], sink.data(), sink.size());
      if (n <= 0) {
        break;
      }
      total += (size_t)n;
    }
  });
  EXPECT_TRUE(FdUtil_WriteAll(pfd[1], data.data(), data.size(), &written, 5000));
  EXPECT_EQ(written, data.size());
  reader.join();
  close(pfd[0]);
  close(pfd[1]);
}

TEST(FdUtilWait, ReadinessHangUpAndBadDescriptors) {
  Pair p;
  EXPECT_FALSE(FdUtil_WaitReadable(p.fd[0], 0));
  EXPECT_FALSE(FdUtil_WaitReadable(p.fd[0], -1));
  EXPECT_TRUE(FdUtil_WaitWritable(p.fd[0], 0));
  // The limit of -1 puts the deadline in the past, so even a writable socket fails.
  EXPECT_FALSE(FdUtil_WaitWritable(p.fd[0], -1));
  p.ClosePeer();
  EXPECT_TRUE(FdUtil_WaitReadable(p.fd[0], 1000)); // hang-up counts as readable
  int dead = dup(p.fd[0]);
  close(dead);
  EXPECT_FALSE(FdUtil_WaitReadable(dead, 1000));
}

} // namespace
