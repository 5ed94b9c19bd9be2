// Test helpers for cases that need other processes: a forked child that reports
// through a pipe, waits with time limits (never sleeps), and re-running the
// current test under a wrapper program, as the unprivileged user "nobody"
// through setpriv for one. The waits are
// the shared time-limited ones of lib/misc/waitUntil.h.
#pragma once

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/misc/waitUntil.h"

namespace testChild {

// The environment variable that tells a re-run test that it is the child.
inline const char *ChildVar() {
  return "QORVEX_TEST_AS_NOBODY";
}

inline bool IsNobodyChild() {
  return getenv(ChildVar()) != nullptr;
}

// True when fd has something to read (or its writer is gone) within the limit.
inline bool WaitReadable(int fd, int timeoutMs) {
  return WaitUntil_Fd(fd, POLLIN, timeoutMs, nullptr) == 1;
}

// Waits for the child with a time limit; on timeout it is killed and reaped.
// Returns true when it ended by itself; *status gets the wait status.
inline bool WaitChild(pid_t pid, int timeoutMs, int *status) {
  if (WaitUntil_Process(pid, timeoutMs, status) == 1) {
    return true;
  }
  kill(pid, SIGKILL);
  WaitUntil_Process(pid, -1, status);
  return false;
}

// Reads one "\n"-ended line from fd within the time limit.
inline bool ReadLine(int fd, std::string *line, int timeoutMs) {
  line->clear();
  for (;;) {
    if (!WaitReadable(fd, timeoutMs)) {
      return false;
    }
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) {
      return false;
    }
    if (c == '\n') {
      return true;
    }
    *line += c;
  }
}

// A child process running body(writeFd, readFd): it reports on writeFd and may
// wait for orders on readFd. Its exit status is body's return value.
struct Child {
  pid_t pid = -1;
  int fromChild = -1; // the parent reads what the child reports
  int toChild = -1;   // the parent writes orders

  static Child Start(const std::function<int(int report, int orders)> &body) {
    int up[2], down[2];
    Child c;
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) {
      return c;
    }
    c.pid = fork();
    if (c.pid == 0) {
      close(up[0]);
      close(down[1]);
      _exit(body(up[1], down[0]));
    }
    close(up[1]);
    close(down[0]);
    c.fromChild = up[0];
    c.toChild = down[1];
    return c;
  }

  bool ReadLine(std::string *line, int timeoutMs = 10000) const {
    return testChild::ReadLine(fromChild, line, timeoutMs);
  }

  // Kills the child with the signal and reaps it.
  void Kill(int sig) {
    if (pid > 0) {
      kill(pid, sig);
      int status;
      WaitChild(pid, 10000, &status);
      pid = -1;
    }
    CloseFds();
  }

  // Waits for the child's end (killing it after the time limit); its exit status or -1.
  int Finish(int timeoutMs = 10000) {
    CloseWrite();
    int status = 0;
    bool ended = pid > 0 && WaitChild(pid, timeoutMs, &status);
    pid = -1;
    CloseFds();
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void CloseWrite() {
    if (toChild >= 0) {
      close(toChild);
      toChild = -1;
    }
  }

  void CloseFds() {
    CloseWrite();
    if (fromChild >= 0) {
      close(fromChild);
      fromChild = -1;
    }
  }
};

// Writes a line for the parent from inside a child.
inline void Report(int fd, const std::string &text) {
  std::string line = text + "\n";
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
}

// Blocks the child until the parent writes or closes its end (or 20 s pass).
inline void AwaitOrder(int fd) {
  if (WaitReadable(fd, 20000)) {
    char c;
    ssize_t n = read(fd, &c, 1);
    (void)n;
  }
}

// Runs the current test again as a new process: the wrapper's words, this
// program, a filter naming only this test; with var=value added to its
// environment. A wrapper that traces the test (strace) turns its leak checks
// off: they cannot run under a tracer. Its exit status (0 when its one test
// ran and held; -2 when no test ran, -1 when it could not be started or did
// not end within the limit) and what it printed.
inline int RerunCurrentTest(const std::vector<std::string> &wrapper, const std::string &var,
                            const std::string &value, std::string *output, bool traced = false,
                            int timeoutMs = 120000) {
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." +
                       info->name();
  char self[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) {
    return -1;
  }
  self[len] = '\0';
  std::vector<std::string> words = wrapper;
  words.push_back(self);
  words.push_back(filter);
  std::vector<char *> argv;
  for (std::string &w : words) {
    argv.push_back(&w[0]);
  }
  argv.push_back(nullptr);
  const char *asan = getenv("ASAN_OPTIONS");
  std::string asanOptions = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  Child c = Child::Start([&](int report, int) {
    dup2(report, STDOUT_FILENO);
    dup2(report, STDERR_FILENO);
    setenv(var.c_str(), value.c_str(), 1);
    if (traced) {
      setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    }
    execvp(argv[0], argv.data());
    return 127;
  });
  if (c.pid <= 0) {
    return -1;
  }
  output->clear();
  int64 deadline = WaitUntil_NowMs() + timeoutMs;
  while (WaitReadable(c.fromChild, WaitUntil_RemainingMs(deadline))) {
    char buf[4096];
    ssize_t n = read(c.fromChild, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    output->append(buf, (size_t)n);
  }
  int status = c.Finish(WaitUntil_RemainingMs(deadline) + 1000);
  // A filter that matched nothing would pass without running the case.
  if (status == 0 && output->find("[  PASSED  ] 1 test.") == std::string::npos) {
    return -2;
  }
  return status;
}

// Runs the current test again in a new process as user nobody (group nogroup, no
// supplementary groups), with the child variable set to childValue. Returns the
// child's exit status (0 when its one test ran and its assertions held) and its
// output in *output.
inline int RunCurrentTestAsNobody(const std::string &childValue, std::string *output) {
  return RerunCurrentTest({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
                          ChildVar(), childValue, output, false, 30000);
}

} // namespace testChild
