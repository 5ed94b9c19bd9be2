// Time-limited waits. The deadline is taken once from the monotonic clock, so a
// wait interrupted by signals never lasts longer than asked.
#include "lib/misc/waitUntil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// How often a child is looked at when the kernel cannot hand out a process
// descriptor to wait on.
#define WAITUNTIL_CHILD_SLICE_MS 10

int64 WaitUntil_NowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int WaitUntil_RemainingMs(int64 deadlineMs) {
  int64 left = deadlineMs - WaitUntil_NowMs();
  return left <= 0 ? 0 : (int)std::min<int64>(left, INT_MAX);
}

// Polls one descriptor until the deadline (none when noLimit).
static int WaitUntilPoll(int fd, short events, Bool noLimit, int64 deadline, short *revents) {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, noLimit ? -1 : WaitUntil_RemainingMs(deadline));
    if (n > 0) {
      if (revents != NULL) {
        *revents = p.revents;
      }
      return 1;
    }
    if (n == 0) {
      if (noLimit || WaitUntil_RemainingMs(deadline) == 0) {
        return 0;
      }
      continue; // woke a little early: the clock is coarser than poll's
    }
    if (errno != EINTR) {
      return -1;
    }
  }
}

int WaitUntil_Fd(int fd, short events, int timeoutMs, short *revents) {
  return WaitUntilPoll(fd, events, timeoutMs < 0, WaitUntil_NowMs() + std::max(timeoutMs, 0),
                       revents);
}

static int WaitUntilReap(pid_t pid, int options, int *status) {
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid, &st, options);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    return -1;
  }
  if (r == 0) {
    return 0;
  }
  if (status != NULL) {
    *status = st;
  }
  return 1;
}

int WaitUntil_Process(pid_t pid, int timeoutMs, int *status) {
  Bool noLimit = timeoutMs < 0;
  int64 deadline = WaitUntil_NowMs() + std::max(timeoutMs, 0);

  int done = WaitUntilReap(pid, WNOHANG, status);
  if (done != 0 || timeoutMs == 0) {
    return done;
  }
  int pidFd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (pidFd >= 0) {
    int ready = WaitUntilPoll(pidFd, POLLIN, noLimit, deadline, NULL);
    int err = errno;
    close(pidFd);
    if (ready < 0) {
      errno = err;
      return -1;
    }
    return ready == 0 ? WaitUntilReap(pid, WNOHANG, status) : WaitUntilReap(pid, 0, status);
  }
  if (errno != ENOSYS) {
    return -1;
  }
  // Kernels without process descriptors: look again at short intervals.
  for (;;) {
    done = WaitUntilReap(pid, WNOHANG, status);
    if (done != 0) {
      return done;
    }
    int left = noLimit ? WAITUNTIL_CHILD_SLICE_MS : WaitUntil_RemainingMs(deadline);
    if (left == 0) {
      return 0;
    }
    struct timespec slice = {0, (long)std::min(left, WAITUNTIL_CHILD_SLICE_MS) * 1000000L};
    nanosleep(&slice, NULL);
  }
}
