/*
 * Checks the timed waits against real kernel objects: pipes for descriptors and a forked child for
 * processes. A table covers a pipe with data, one without a writer and one that stays silent; the
 * child test blocks its child on a pipe, so the parent decides when it ends and can see a time-out
 * first and a reaped status after. The deadline test reads the clock alone.
 */
#include "lib/misc/waitUntil.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Owns both ends of a pipe. A value of -1 marks an end that is already closed, so the destructor
// does not close a number that may since belong to another file.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) {
        close(f);
      }
    }
  }
  void CloseWriter() {
    close(fd[1]);
    fd[1] = -1;
  }
};

TEST(WaitUntilFd, ReportsReadinessHangUpAndTimeOut) {
  struct Case {
    const char *name;
    bool write, closeWriter;
    int timeoutMs;
    int result;
    short revents;
  };
  const Case cases[] = {
      {"data waiting", true, false, 1000, 1, POLLIN},
      {"writer gone", false, true, 1000, 1, POLLHUP},
      {"nothing within the limit", false, false, 20, 0, 0},
      {"nothing, no wait at all", false, false, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    if (c.write) {
      ASSERT_EQ(write(p.fd[1], "x", 1), 1);
    }
    if (c.closeWriter) {
      p.CloseWriter();
    }
    short revents = 0;
    EXPECT_EQ(WaitUntil_Fd(p.fd[0], POLLIN, c.timeoutMs, &revents), c.result);
    // POLLHUP arrives though only POLLIN was asked for, as poll reports it unrequested; other bits
    // are masked out.
    EXPECT_EQ(revents & (POLLIN | POLLHUP), c.revents);
  }
}

TEST(WaitUntilFd, AnInvalidDescriptorIsReported) {
  short revents = 0;
  EXPECT_EQ(WaitUntil_Fd(-5, POLLIN, 0, &revents), 0); // poll ignores negative descriptors
  Pipe p;
  int fd = p.fd[0];
  close(fd);
  p.fd[0] = -1;
  EXPECT_EQ(WaitUntil_Fd(fd, POLLIN, 1000, &revents), 1);
  EXPECT_TRUE(revents & POLLNVAL);
}

TEST(WaitUntilProcess, ReapsWithinTheLimitAndGivesUpAfterIt) {
  Pipe hold;
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    _exit(read(hold.fd[0], &c, 1) == 1 ? 7 : 8); // ends when told
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  EXPECT_EQ(WaitUntil_Process(pid, 30, &status), 0); // still running
  EXPECT_EQ(WaitUntil_Process(pid, 0, &status), 0);
  ASSERT_EQ(write(hold.fd[1], "x", 1), 1);
  ASSERT_EQ(WaitUntil_Process(pid, 10000, &status), 1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // Reaped: it is no child of this process any more.
  EXPECT_EQ(WaitUntil_Process(pid, 10, &status), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(WaitUntilDeadline, CountsDownToZero) {
  int64 now = WaitUntil_NowMs();
  EXPECT_EQ(WaitUntil_RemainingMs(now - 5), 0);
  int left = WaitUntil_RemainingMs(now + 60000);
  EXPECT_GT(left, 50000);
  EXPECT_LE(left, 60000);
}

} // namespace
