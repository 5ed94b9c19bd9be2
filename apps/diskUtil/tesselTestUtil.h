// Test helpers for qorvex-tessel: a fresh folder per test, running the built
// program with its output caught (through pipes, or on a pseudo-terminal), and
// looking at the files it made. Every wait has a time limit.
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/misc/waitUntil.h"
#include "lib/testing/tempDir.h"

namespace tessel {

const int kRunLimitMs = 60000;

inline std::string ToolPath() {
  return QORVEX_TESSEL_PATH;
}

// A fresh folder, named by its real path (the program prints real paths),
// removed with everything in it at the end.
class TempDir {
public:
  TempDir() {
    EXPECT_TRUE(dir_.Make("/tmp/tesselTestXXXXXX"));
    char real[PATH_MAX];
    path_ = realpath(dir_.Dir().c_str(), real) != nullptr ? real : dir_.Dir();
  }
  const std::string &Path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
  qtest::TempDir dir_;
  std::string path_;
};

using qtest::ReadFile;
using qtest::WriteFile;

// The names in a folder, sorted.
inline std::vector<std::string> List(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every regular file below a folder with its contents: a folder's whole state.
inline std::map<std::string, std::string> Snapshot(const std::string &dir) {
  std::map<std::string, std::string> files;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      files[e.path().string()] = ReadFile(e.path().string());
    }
  }
  return files;
}

struct ToolRun {
  int status = -1; // exit status; -1 when it did not end by itself
  std::string out;
  std::string err;
};

// The child's side: folder, environment (its own TMPDIR and HOME, so that the
// log and the preferences stay in the test's folder), then the program.
inline void ExecTool(const std::vector<std::string> &args, const std::string &cwd,
                     const std::string &home) {
  if (chdir(cwd.c_str()) != 0) {
    _exit(126);
  }
  setenv("TMPDIR", home.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  std::string tool = ToolPath();
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(tool.c_str()));
  for (const std::string &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  execv(tool.c_str(), argv.data());
  _exit(127);
}

inline int WaitStatus(pid_t pid, int64 deadline) {
  int status = 0;
  if (WaitUntil_Process(pid, WaitUntil_RemainingMs(deadline), &status) != 1) {
    kill(pid, SIGKILL);
    WaitUntil_Process(pid, 5000, &status);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadAll(FILE *f) {
  std::string data;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    data.append(buf, n);
  }
  fclose(f);
  return data;
}

// Runs the program in cwd; its stdout and stderr go to unnamed files that are
// read once it has ended.
inline ToolRun RunTool(const std::vector<std::string> &args, const std::string &cwd,
                   const std::string &home) {
  ToolRun run;
  FILE *out = tmpfile();
  FILE *err = tmpfile();
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "tmpfile: " << strerror(errno);
    return run;
  }
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    ExecTool(args, cwd, home);
  }
  run.status = WaitStatus(pid, WaitUntil_NowMs() + kRunLimitMs);
  run.out = ReadAll(out);
  run.err = ReadAll(err);
  return run;
}

// Runs the program on a pseudo-terminal. onOutput sees everything read so far
// and may act on the child (send it a signal); output is what the terminal got.
inline ToolRun RunToolOnPty(const std::vector<std::string> &args, const std::string &cwd,
                        const std::string &home,
                        const std::function<void(pid_t, const std::string &)> &onOutput = {}) {
  ToolRun run;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << strerror(errno);
    return run;
  }
  if (pid == 0) {
    ExecTool(args, cwd, home);
  }
  int64 deadline = WaitUntil_NowMs() + kRunLimitMs;
  for (;;) {
    int ready = WaitUntil_Fd(master, POLLIN, WaitUntil_RemainingMs(deadline), nullptr);
    if (ready != 1) {
      break;
    }
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) {
      break; // EIO once the child has closed the terminal
    }
    run.out.append(buf, (size_t)n);
    if (onOutput) {
      onOutput(pid, run.out);
    }
  }
  close(master);
  run.status = WaitStatus(pid, deadline);
  return run;
}

// The log file the program writes with this home as its temporary folder.
inline std::string LogPath(const std::string &home) {
  const struct passwd *pw = getpwuid(geteuid());
  return home + "/qorvex-" + (pw != nullptr ? pw->pw_name : "") + "/tessel.log";
}

} // namespace tessel
