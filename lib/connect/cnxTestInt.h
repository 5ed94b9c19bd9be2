// For the tests of daemon connections: the system folders and time limits moved
// into a fresh folder, the stand-in daemons (lib/connect/testAuthd.cpp,
// testServerd.cpp) started as real processes, and Debian's tinyproxy on
// loopback with a configuration file of the test's own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>
#include <vector>

#include "lib/connect/cnxInt.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"

namespace cnxTest {

// The folders and limits of CnxInt_Places inside a fresh folder, for one test.
class ScopedPlaces {
 public:
  explicit ScopedPlaces(int lineMs = 10000) {
    dir_.Make("/tmp/cnxPlacesXXXXXX");
    run_ = dir_.Dir() + "/run";
    lock_ = dir_.Dir() + "/log/authd_";
    authd_ = dir_.Dir() + "/no-such-authd";
    mkdir(run_.c_str(), 0755);
    mkdir((dir_.Dir() + "/log").c_str(), 0755);
    places_ = {run_.c_str(), lock_.c_str(), authd_.c_str(), lineMs, 10000, 10000, 10000, 10000};
    CnxInt_SetPlaces(&places_);
    CnxInt_ResetAuthdCache();
  }
  ~ScopedPlaces() {
    CnxInt_SetPlaces(nullptr);
    CnxInt_ResetAuthdCache();
  }
  const std::string &Dir() const { return dir_.Dir(); }
  const std::string &Run() const { return run_; }
  CnxPlaces &Places() { return places_; }

 private:
  qtest::TempDir dir_;
  std::string run_, lock_, authd_;
  CnxPlaces places_;
};

// A program started with a pipe on its standard output; killed and reaped at
// the end.
class Process {
 public:
  bool Start(const std::vector<std::string> &argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      return false;
    }
    std::vector<char *> args;
    for (const std::string &a : argv) {
      args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    return pid_ > 0;
  }
  // The next line it printed, within the limit.
  bool ReadLine(std::string *line, int timeoutMs = 10000) {
    return testChild::ReadLine(out_, line, timeoutMs);
  }
  // Reads lines until one begins with prefix.
  bool WaitFor(const std::string &prefix, std::string *line, int timeoutMs = 10000) {
    while (ReadLine(line, timeoutMs)) {
      if (line->compare(0, prefix.size(), prefix) == 0) {
        return true;
      }
    }
    return false;
  }
  // Its exit status after it ended by itself within the limit, else -1.
  int Wait(int timeoutMs = 10000) {
    int status = 0;
    bool ended = pid_ > 0 && testChild::WaitChild(pid_, timeoutMs, &status);
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      testChild::WaitChild(pid_, 10000, &status);
      pid_ = -1;
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }
  ~Process() { Stop(); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The stand-in authentication daemon on a loopback port, with a script.
class Authd {
 public:
  // concurrent: each connection in a child process of its own, so that several
  // run at once (Sync then says nothing about the others).
  bool Start(const std::string &dir, const std::string &script, bool concurrent = false) {
    scriptPath_ = dir + "/authd.script";
    recordPath_ = dir + "/authd.record";
    qtest::WriteFile(scriptPath_, script);
    qtest::WriteFile(recordPath_, "");
    scriptEnv_.reset();
    recordEnv_.reset();
    scriptEnv_.reset(new qtest::ScopedEnv("QORVEX_TEST_AUTHD_SCRIPT", scriptPath_.c_str()));
    recordEnv_.reset(new qtest::ScopedEnv("QORVEX_TEST_AUTHD_RECORD", recordPath_.c_str()));
    std::string line;
    std::vector<std::string> argv = {QORVEX_TEST_AUTHD, "--listen"};
    if (concurrent) {
      argv.push_back("--concurrent");
    }
    if (!process_.Start(argv) || !process_.WaitFor("port ", &line)) {
      return false;
    }
    port_ = atoi(line.c_str() + 5);
    return port_ > 0;
  }
  int Port() const { return port_; }
  std::string Record() const { return qtest::ReadFile(recordPath_); }
  // Waits until the stand-in has finished with every connection before: it
  // serves one at a time, so its banner on a new one says so.
  bool Sync() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port_);
    std::string banner;
    bool ok = fd >= 0 && connect(fd, (struct sockaddr *)&addr, sizeof addr) == 0 &&
              testChild::ReadLine(fd, &banner, 10000);
    if (fd >= 0) {
      close(fd);
    }
    return ok;
  }
  const std::string &RecordPath() const { return recordPath_; }
  void Stop() { process_.Stop(); }

 private:
  Process process_;
  std::string scriptPath_, recordPath_;
  std::unique_ptr<qtest::ScopedEnv> scriptEnv_, recordEnv_;
  int port_ = 0;
};

// A UNIX socket of this process listening at path; -1 on failure.
inline int ListenAt(const std::string &path, int backlog = 8) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A free loopback port (for a program that takes its port from a file).
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) == 0 &&
      getsockname(fd, (struct sockaddr *)&addr, &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// tinyproxy in the foreground on loopback, letting CONNECT through only to
// allowedPort. Start is false when tinyproxy is not installed or does not come up.
class TinyProxy {
 public:
  static const char *Program() { return "/usr/bin/tinyproxy"; }
  bool Start(const std::string &dir, int allowedPort) {
    if (access(Program(), X_OK) != 0) {
      return false;
    }
    for (int attempt = 0; attempt < 3; attempt++) {
      port_ = FreePort();
      std::string conf = dir + "/tinyproxy.conf";
      qtest::WriteFile(conf, "Port " + std::to_string(port_) +
                                 "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\n"
                                 "Allow 127.0.0.1\nConnectPort " +
                                 std::to_string(allowedPort) + "\nLogLevel Info\n");
      std::string line;
      if (process_.Start({Program(), "-d", "-c", conf}) && process_.WaitFor("INFO", &line) &&
          WaitListening()) {
        return true;
      }
      process_.Stop();
    }
    return false;
  }
  int Port() const { return port_; }

 private:
  // tinyproxy logs on standard output; "Accepting connections" means it listens.
  bool WaitListening() {
    std::string line;
    while (process_.ReadLine(&line)) {
      if (line.find("Accepting connections") != std::string::npos) {
        return true;
      }
      if (line.find("Could not create listening sockets") != std::string::npos) {
        return false;
      }
    }
    return false;
  }
  Process process_;
  int port_ = 0;
};

} // namespace cnxTest
