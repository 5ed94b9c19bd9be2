// Test helpers for qorvex-tessel: a fresh folder per test, running the built
// program with its output caught (through pipes, or on a pseudo-terminal),
// looking at the files it made, and disks made and read through the disk
// library (the caller has it initialised). Every wait has a time limit.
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
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/disklib/diskLib.h"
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

// The environment of a run: this process's, with its own TMPDIR and HOME.
inline std::vector<std::string> ToolEnvironment(const std::string &home) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; e++) {
    if (strncmp(*e, "TMPDIR=", 7) != 0 && strncmp(*e, "HOME=", 5) != 0) {
      env.push_back(*e);
    }
  }
  env.push_back("TMPDIR=" + home);
  env.push_back("HOME=" + home);
  return env;
}

inline std::vector<char *> Pointers(std::vector<std::string> &strings) {
  std::vector<char *> p;
  for (std::string &s : strings) {
    p.push_back(&s[0]);
  }
  p.push_back(nullptr);
  return p;
}

// Runs the program in cwd; its stdout and stderr go to unnamed files that are
// read once it has ended. It is spawned, not forked, so that a test process
// with a large heap does not copy its page tables for every run.
inline ToolRun RunTool(const std::vector<std::string> &args, const std::string &cwd,
                       const std::string &home) {
  ToolRun run;
  FILE *out = tmpfile();
  FILE *err = tmpfile();
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "tmpfile: " << strerror(errno);
    return run;
  }
  std::vector<std::string> argv = {ToolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = ToolEnvironment(home);
  std::vector<char *> argp = Pointers(argv), envp = Pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(out), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  fflush(stdout);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << strerror(rc);
    fclose(out);
    fclose(err);
    return run;
  }
  run.status = WaitStatus(pid, WaitUntil_NowMs() + kRunLimitMs);
  run.out = ReadAll(out);
  run.err = ReadAll(err);
  return run;
}

// A run of the program that stops at a hold point of its own (a progress label
// with a percentage, "convert-link" with a count, "done"; see diskUtilInt.h), so
// that a test acts on it at a known moment: Held() waits until it stands there,
// then the test resumes it, signals it or kills it, and Finish() collects it.
// Every wait has the run's time limit; a run still going at the end is killed.
class HeldRun {
 public:
  HeldRun(const std::vector<std::string> &args, const std::string &cwd, const std::string &home,
          const std::string &point, uint64 count)
      : deadline_(WaitUntil_NowMs() + kRunLimitMs) {
    out_ = tmpfile();
    err_ = tmpfile();
    if (out_ == nullptr || err_ == nullptr || pipe2(notify_, O_CLOEXEC) != 0 ||
        pipe2(resume_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot set up a held run: " << strerror(errno);
      return;
    }
    std::vector<std::string> argv = {ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = ToolEnvironment(home);
    env.push_back("QORVEX_TESSEL_TEST_HOLD=" + point + " " + std::to_string(count) + " " +
                  std::to_string(kNotifyFd) + " " + std::to_string(kResumeFd));
    std::vector<char *> argp = Pointers(argv), envp = Pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(out_), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(err_), STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, notify_[1], kNotifyFd);
    posix_spawn_file_actions_adddup2(&actions, resume_[0], kResumeFd);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    fflush(stdout);
    int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << strerror(rc);
      pid_ = -1;
    }
    close(notify_[1]);
    close(resume_[0]);
    notify_[1] = resume_[0] = -1;
  }
  ~HeldRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      WaitStatus(pid_, WaitUntil_NowMs() + 5000);
    }
    for (int fd : {notify_[0], resume_[1]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    if (out_ != nullptr) {
      fclose(out_);
    }
    if (err_ != nullptr) {
      fclose(err_);
    }
  }
  HeldRun(const HeldRun &) = delete;
  HeldRun &operator=(const HeldRun &) = delete;

  // True once the run stands at its hold point.
  bool Held() {
    char byte;
    return pid_ > 0 &&
           WaitUntil_Fd(notify_[0], POLLIN, WaitUntil_RemainingMs(deadline_), nullptr) == 1 &&
           read(notify_[0], &byte, 1) == 1;
  }
  void Resume() {
    char byte = 'r';
    EXPECT_EQ(write(resume_[1], &byte, 1), 1);
  }
  void Signal(int sig) {
    if (pid_ > 0) {
      kill(pid_, sig);
    }
  }
  // Kills the run where it stands, as a crash would end it.
  void Crash() {
    Signal(SIGKILL);
    Finish();
  }
  ToolRun Finish() {
    ToolRun run;
    if (pid_ > 0) {
      run.status = WaitStatus(pid_, deadline_);
      pid_ = -1;
    }
    run.out = out_ != nullptr ? ReadAll(out_) : "";
    run.err = err_ != nullptr ? ReadAll(err_) : "";
    out_ = err_ = nullptr;
    return run;
  }

 private:
  static const int kNotifyFd = 100;
  static const int kResumeFd = 101;
  int64 deadline_;
  pid_t pid_ = -1;
  FILE *out_ = nullptr;
  FILE *err_ = nullptr;
  int notify_[2] = {-1, -1};
  int resume_[2] = {-1, -1};
};

// Runs another program, found on the PATH, with a time limit: its exit status,
// or -1 when it could not be started or did not end by itself. Its output goes
// to *out when asked for, else nowhere.
inline int RunProgram(const std::vector<std::string> &args, std::string *out = nullptr) {
  FILE *log = tmpfile();
  if (log == nullptr) {
    return -1;
  }
  std::vector<std::string> argv = args;
  std::vector<char *> argp = Pointers(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(log), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fileno(log), STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fclose(log);
    return -1;
  }
  int status = WaitStatus(pid, WaitUntil_NowMs() + kRunLimitMs);
  std::string text = ReadAll(log);
  if (out != nullptr) {
    *out = text;
  }
  return status;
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

// The output without its progress lines ("\r  Convert: N% done." and the
// line break after the last one), as a reader of the final text sees it.
inline std::string WithoutProgress(const std::string &out) {
  std::string text;
  size_t at = 0;
  while (at < out.size()) {
    size_t cr = out.find('\r', at);
    if (cr == std::string::npos) {
      text += out.substr(at);
      break;
    }
    text += out.substr(at, cr - at);
    size_t end = out.find_first_of("\r\n", cr + 1);
    at = end == std::string::npos ? out.size() : end;
    if (at < out.size() && out[at] == '\n') {
      at++;
    }
  }
  return text;
}

// Puts a folder back as Snapshot saw it: files made since go, the others get
// their old contents.
inline void Restore(const std::string &dir, const std::map<std::string, std::string> &files) {
  for (const auto &f : Snapshot(dir)) {
    if (files.count(f.first) == 0) {
      std::filesystem::remove(f.first);
    }
  }
  for (const auto &f : files) {
    WriteFile(f.first, f.second);
  }
}

// The log file the program writes with this home as its temporary folder.
inline std::string LogPath(const std::string &home) {
  const struct passwd *pw = getpwuid(geteuid());
  return home + "/qorvex-" + (pw != nullptr ? pw->pw_name : "") + "/tessel.log";
}

// ----- Disks -----

// A run of sectors that a test writes and later expects back.
struct Spot {
  uint64 start;
  uint64 count;
};

// The bytes a spot holds: every sector names its own number, so data that
// lands at another place never reads as right.
inline std::string SpotBytes(uint64 start, uint64 count) {
  std::string bytes;
  for (uint64 s = start; s < start + count; s++) {
    std::string sector(DISKLIB_SECTOR_SIZE, '\0');
    std::string tag = "sector " + std::to_string(s) + ";";
    for (size_t i = 0; i + tag.size() <= sector.size(); i += tag.size()) {
      sector.replace(i, tag.size(), tag);
    }
    bytes += sector;
  }
  return bytes;
}

// A new disk made by the disk library (sizes below the program's range too).
inline DiskLibError MakeDisk(const std::string &path, uint32 createType, uint32 adapter,
                             uint64 capacity) {
  DiskLibCreateParam p = {};
  p.adapterType = adapter;
  p.createType = createType;
  p.fileName = const_cast<char *>(path.c_str());
  p.capacity = capacity;
  if (createType == DISKLIB_CREATETYPE_MONOLITHICSPARSE ||
      createType == DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE) {
    p.grainSize = 128;
  } else {
    p.allocate = TRUE;
  }
  DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
  DiskHandle *h = nullptr;
  if (DISKLIB_SUCCEEDED(err)) {
    err = DiskLib_Open(path.c_str(), 0, nullptr, &h);
  }
  if (DISKLIB_SUCCEEDED(err)) {
    err = DiskLib_DBSet(h, "virtualHWVersion", "4");
    DiskLib_Close(h);
  }
  return err;
}

inline DiskLibError WriteSpots(const std::string &disk, const std::vector<Spot> &spots) {
  DiskHandle *h = nullptr;
  DiskLibError err = DiskLib_Open(disk.c_str(), DISKLIB_OPEN_PARENTS, nullptr, &h);
  for (const Spot &s : spots) {
    if (DISKLIB_SUCCEEDED(err)) {
      std::string bytes = SpotBytes(s.start, s.count);
      err = DiskLib_Write(h, s.start, s.count, bytes.data(), nullptr, nullptr);
    }
  }
  if (h != nullptr) {
    DiskLib_Close(h);
  }
  return err;
}

// What a disk (with its parents) shows: its capacity and the bytes of some
// ranges; "" for a range that cannot be read.
class DiskView {
 public:
  explicit DiskView(const std::string &disk) {
    if (DISKLIB_SUCCEEDED(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_PARENTS | DISKLIB_OPEN_READONLY,
                                       nullptr, &h_))) {
      DiskLibInfo *info = nullptr;
      if (DISKLIB_SUCCEEDED(DiskLib_GetInfo(h_, &info))) {
        capacity_ = info->capacity;
        createType_ = info->createType;
      }
      DiskLib_FreeInfo(info);
    }
  }
  ~DiskView() {
    if (h_ != nullptr) {
      DiskLib_Close(h_);
    }
  }
  DiskView(const DiskView &) = delete;
  DiskView &operator=(const DiskView &) = delete;

  bool Opened() const { return h_ != nullptr; }
  uint64 Capacity() const { return capacity_; }
  uint32 CreateType() const { return createType_; }
  std::string Read(uint64 start, uint64 count) const {
    std::string bytes(count * DISKLIB_SECTOR_SIZE, '\0');
    if (h_ == nullptr || start + count > capacity_ ||
        DISKLIB_FAILED(DiskLib_Read(h_, start, count, &bytes[0], nullptr, nullptr))) {
      return "";
    }
    return bytes;
  }
  std::string DB(const char *key) const {
    char *value = nullptr;
    std::string text;
    if (h_ != nullptr && DISKLIB_SUCCEEDED(DiskLib_DBGet(h_, key, &value)) && value != nullptr) {
      text = value;
    }
    free(value);
    return text;
  }
  std::string Geometry() const {
    return DB("geometry.cylinders") + "/" + DB("geometry.heads") + "/" + DB("geometry.sectors");
  }

  // What the range should read: the bytes of the spots in it, zeros elsewhere.
  static std::string Expected(const std::vector<Spot> &spots, uint64 start, uint64 count) {
    std::string want(count * DISKLIB_SECTOR_SIZE, '\0');
    for (const Spot &p : spots) {
      uint64 from = std::max(start, p.start);
      uint64 to = std::min(start + count, p.start + p.count);
      if (from < to) {
        want.replace((from - start) * DISKLIB_SECTOR_SIZE, (to - from) * DISKLIB_SECTOR_SIZE,
                     SpotBytes(from, to - from));
      }
    }
    return want;
  }

  // Each spot reads back as written and the sectors around it (as many as it
  // has, on each side) read as zeros; so does the last sector. With whole, the
  // whole disk is read.
  testing::AssertionResult Holds(const std::vector<Spot> &spots, bool whole = false) const {
    if (h_ == nullptr) {
      return testing::AssertionFailure() << "the disk does not open";
    }
    std::vector<Spot> ranges;
    if (whole) {
      for (uint64 s = 0; s < capacity_; s += 2048) {
        ranges.push_back({s, std::min<uint64>(2048, capacity_ - s)});
      }
    } else {
      for (const Spot &p : spots) {
        uint64 from = p.start - std::min(p.start, p.count);
        uint64 to = std::min(capacity_, p.start + 2 * p.count);
        ranges.push_back({from, to - from});
      }
      ranges.push_back({capacity_ - 1, 1});
    }
    for (const Spot &r : ranges) {
      std::string got = Read(r.start, r.count);
      std::string want = Expected(spots, r.start, r.count);
      if (got != want) {
        uint64 bad = 0;
        while (got.size() == want.size() &&
               got.compare(bad * DISKLIB_SECTOR_SIZE, DISKLIB_SECTOR_SIZE, want,
                           bad * DISKLIB_SECTOR_SIZE, DISKLIB_SECTOR_SIZE) == 0) {
          bad++;
        }
        return testing::AssertionFailure()
               << (got.empty() ? "cannot read sectors from " : "wrong data in sector ")
               << r.start + bad;
      }
    }
    return testing::AssertionSuccess();
  }

 private:
  DiskHandle *h_ = nullptr;
  uint64 capacity_ = 0;
  uint32 createType_ = 0;
};

// What an expand prints after the new geometry.
const char kExpandDone[] =
    "Disk expansion completed successfully.\n"
    "\n"
    "WARNING: If the virtual disk is partitioned, you must use a third-party\n"
    "         utility in the virtual machine to expand the size of the\n"
    "         partitions. For more information, see:\n"
    "         https://docs.qorvex.org/tessel/resizing-partitions\n";

// A test of the program: a folder for the disks and a home of its own (log
// file and preferences); with the disk library, for tests that make and read
// disks themselves.
class ToolTest : public testing::Test {
 protected:
  explicit ToolTest(bool withDiskLib = false, const char *disksName = "disks")
      : withDiskLib_(withDiskLib), disks_(root_.File(disksName)), home_(root_.File("home")) {}

  void SetUp() override {
    if (withDiskLib_) {
      ASSERT_TRUE(DiskLib_Init());
    }
    std::filesystem::create_directory(disks_);
    std::filesystem::create_directory(home_);
  }
  void TearDown() override {
    if (withDiskLib_) {
      DiskLib_Exit();
    }
  }

  std::string Disk(const std::string &name) const { return disks_ + "/" + name; }

  bool withDiskLib_;
  TempDir root_;
  std::string disks_, home_;
};

} // namespace tessel
