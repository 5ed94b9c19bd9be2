// Tests that run programs against the system's run directory
// ("/var/run/qorvex") without touching the host's: the current test runs again
// as a process of its own inside a private mount namespace (util-linux's
// unshare, mounts kept private), where a fresh tmpfs covers "/run" (and with
// it "/var/run") holding an empty "qorvex". Nothing mounted there is seen
// outside, and it all goes when that process ends. The same re-run works under
// any other wrapper program (strace, for one).
//
// A namespace needs the right to make one (root here); where none can be made,
// Available says why and the caller moves the run directory its own way.
// unshare(2) itself is never called from a test: a process with threads may
// not leave its mount namespace, and a gtest process has threads.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/testing/testChild.h"

namespace privateRun {

// The environment variable that tells the re-run test it is inside; its value
// names the mount namespace of the process that started it.
inline const char *ChildVar() {
  return "QORVEX_TEST_PRIVATE_RUN";
}

inline bool InChild() {
  return getenv(ChildVar()) != nullptr;
}

// The mount namespace this process is in ("mnt:[4026531840]"), or "".
inline std::string MountNamespace() {
  char buf[64];
  ssize_t n = readlink("/proc/self/ns/mnt", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, (size_t)n) : "";
}

using testChild::RerunCurrentTest;

// The words that start a program in a private mount namespace.
inline std::vector<std::string> Wrapper() {
  return {"unshare", "--mount", "--propagation", "private", "--"};
}

// Set, the tests behave as where no namespace can be made.
inline const char *OffVar() {
  return "QORVEX_TEST_NO_PRIVATE_RUN";
}

// Whether a private mount namespace with a tmpfs in it can be made here (tried
// once per process); otherwise *why says what failed.
inline bool Available(std::string *why = nullptr) {
  static int known = -1;
  static std::string reason;
  if (known < 0 && getenv(OffVar()) != nullptr) {
    known = 0;
    reason = std::string(OffVar()) + " is set";
  }
  if (known < 0) {
    std::vector<std::string> words = Wrapper();
    for (const char *w : {"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", "/mnt"}) {
      words.push_back(w);
    }
    std::vector<char *> argv;
    for (std::string &w : words) {
      argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);
    testChild::Child c = testChild::Child::Start([&](int report, int) {
      dup2(report, STDOUT_FILENO);
      dup2(report, STDERR_FILENO);
      execvp(argv[0], argv.data());
      return 127;
    });
    std::string said, line;
    while (c.pid > 0 && c.ReadLine(&line, 10000)) {
      said += line + " ";
    }
    int status = c.pid > 0 ? c.Finish(10000) : -1;
    known = status == 0;
    reason = status == 127 ? "unshare (util-linux) is not installed"
                           : "unshare cannot make a mount namespace here (exit " +
                                 std::to_string(status) + "): " + said;
  }
  if (why != nullptr && known == 0) {
    *why = reason;
  }
  return known == 1;
}

// Inside: a fresh tmpfs over "/run" with an empty "qorvex" folder, once it is
// sure that this process is not in the namespace of the one that started it.
// False, with *why, when that cannot be done.
inline bool Enter(std::string *why) {
  const char *outer = getenv(ChildVar());
  std::string ns = MountNamespace();
  if (outer == nullptr || ns.empty() || ns == outer) {
    *why = "not in a mount namespace of its own (" + ns + ")";
    return false;
  }
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") != 0) {
    *why = std::string("cannot mount a tmpfs over /run: ") + strerror(errno);
    return false;
  }
  if (mkdir("/run/qorvex", 0755) != 0) {
    *why = std::string("cannot make /run/qorvex: ") + strerror(errno);
    return false;
  }
  return true;
}

// Runs the current test again inside a private mount namespace; true when it
// ran there and held (failures are reported here, with what it printed).
inline bool RerunInside() {
  std::string output;
  int status = RerunCurrentTest(Wrapper(), ChildVar(), MountNamespace(), &output);
  EXPECT_EQ(status, 0) << "in a private mount namespace:\n" << output;
  return status == 0;
}

} // namespace privateRun
