// What the remote device tests share: the bytes of headers and records as the
// stand-in VM peer's script tokens (remoteDeviceTestPeer.cpp), the peer started
// as a real process on one end of a socketpair, on loopback TCP or on a UNIX
// socket, and the console poll loop turned until the peer has finished its
// script. Header-only.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "lib/misc/waitUntil.h"
#include "lib/remoteDevice/remoteDevice.h"
#include "lib/remoteDevice/remoteDeviceInt.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"
#include "lib/user/poll.h"

namespace remdevTest {

// Script tokens, built up byte field by byte field.
class Tokens {
 public:
  Tokens &Byte(unsigned v) { return Add(Hex2(v)); }
  Tokens &Le16(unsigned v) { return Add("le16:" + std::to_string(v)); }
  Tokens &Le32(uint32_t v) { return Add("le32:" + std::to_string(v)); }
  Tokens &Le64(uint64_t v) { return Add("le64:" + std::to_string(v)); }
  Tokens &Zeros(size_t n) { return n == 0 ? *this : Add("z:" + std::to_string(n)); }
  Tokens &Any(size_t n) { return n == 0 ? *this : Add("x:" + std::to_string(n)); }
  Tokens &Text(const std::string &s) { return Add("s:" + s); }
  Tokens &File(const std::string &path, size_t offset, size_t length) {
    return Add("f:" + path + ":" + std::to_string(offset) + ":" + std::to_string(length));
  }
  Tokens &Bytes(const std::vector<uint8_t> &bytes) {
    for (uint8_t b : bytes) {
      Byte(b);
    }
    return *this;
  }
  Tokens &Then(const Tokens &more) { return Add(more.text_); }
  const std::string &Str() const { return text_; }

 private:
  static std::string Hex2(unsigned v) {
    char b[3];
    snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
  }
  Tokens &Add(const std::string &t) {
    if (!t.empty()) {
      text_ += text_.empty() ? t : " " + t;
    }
    return *this;
  }
  std::string text_;
};

inline Tokens Header(uint32_t type, uint32_t param, uint32_t length, unsigned version = 1,
                     uint32_t magic = REMDEV_MAGIC) {
  return Tokens().Le32(magic).Le16(version).Le16(0).Le32(type).Le32(param).Le32(length);
}

inline Tokens Hello(const std::string &name) {
  return Header(REMDEV_HELLO, 0, (uint32_t)name.size() + 1).Text(name).Byte(0);
}

// A CD-ROM request: version, the CDB, direction, the data length and the data
// to the device (zeros after it).
inline Tokens CdromRequest(const std::vector<uint8_t> &cdb, uint32_t dataLen,
                           uint32_t direction = 1, uint32_t version = 1,
                           const std::vector<uint8_t> &data = {}) {
  std::vector<uint8_t> c = cdb;
  c.resize(12, 0);
  Tokens t;
  t.Le32(version).Le32(0xA5A5A5A5).Bytes(c).Zeros(8).Le32(direction).Zeros(256).Zeros(4);
  t.Zeros(8).Le32(dataLen).Bytes(data).Zeros(dataLen - data.size());
  return t;
}

// The reply to a CD-ROM request: the record with its status block, the result
// code, any time, the data length and then what data holds.
inline Tokens CdromReply(const std::vector<uint8_t> &cdb, const std::vector<uint8_t> &sense,
                         uint16_t count, uint32_t result, uint32_t dataLen, const Tokens &data,
                         uint32_t direction = 1) {
  std::vector<uint8_t> c = cdb;
  c.resize(12, 0);
  Tokens t;
  t.Le32(1).Le32(0xA5A5A5A5).Bytes(c).Bytes(sense).Byte(0).Le16(count).Zeros(2).Le32(direction);
  t.Zeros(256).Le32(result).Any(8).Le32(dataLen).Then(data);
  return t;
}

// The script as lines, one per step.
class Script {
 public:
  Script &Send(const Tokens &t) { return Line("send " + t.Str()); }
  Script &Expect(const Tokens &t) { return Line("expect " + t.Str()); }
  Script &ExpectEof() { return Line("expect-eof"); }
  Script &Close() { return Line("close"); }
  const std::string &Str() const { return text_; }

 private:
  Script &Line(const std::string &l) {
    text_ += l + "\n";
    return *this;
  }
  std::string text_;
};

// The stand-in VM peer as a real process.
class Peer {
 public:
  ~Peer() { Stop(); }

  // The peer on one end of a new socketpair; the other end is returned, for
  // RemoteDevice_Connect.
  int StartPair(const std::string &dir, const Script &script) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return -1;
    }
    bool ok = Start(dir, script, {"--fd", std::to_string(pair[1])}, pair[1]);
    close(pair[1]);
    if (!ok) {
      close(pair[0]);
      return -1;
    }
    return pair[0];
  }
  // On loopback TCP: its port, or 0.
  int StartTcp(const std::string &dir, const Script &script) {
    std::string line;
    if (!Start(dir, script, {"--tcp"}, -1) || !testChild::ReadLine(out_, &line, 10000) ||
        line.compare(0, 5, "port ") != 0) {
      return 0;
    }
    return atoi(line.c_str() + 5);
  }
  // Listening on a UNIX socket at path.
  bool StartUnix(const std::string &dir, const Script &script, const std::string &path) {
    std::string line;
    return Start(dir, script, {"--unix", path}, -1) && testChild::ReadLine(out_, &line, 10000) &&
           line == "listening";
  }

  // Turns the poll loop until the peer has ended (within the limit); what it
  // printed after its start line.
  std::string Finish(int limitMs = 20000) {
    done_ = false;
    Poll_Register(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, OnOutput, this, POLL_DEVICE,
                  out_);
    int64 deadline = WaitUntil_NowMs() + limitMs;
    while (!done_ && WaitUntil_RemainingMs(deadline) > 0) {
      Poll_LoopTimeout(FALSE, &done_, 0, 100000);
    }
    Poll_Unregister(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, OnOutput, this);
    int status = 0;
    exited_ = done_ && testChild::WaitChild(pid_, 10000, &status) && WIFEXITED(status);
    exitStatus_ = exited_ ? WEXITSTATUS(status) : -1;
    if (exited_) {
      pid_ = -1;
    }
    return output_;
  }
  bool Passed() const { return exited_ && exitStatus_ == 0 && output_ == "ok\n"; }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status;
      testChild::WaitChild(pid_, 10000, &status);
      pid_ = -1;
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }

 private:
  bool Start(const std::string &dir, const Script &script, std::vector<std::string> args,
             int keepFd) {
    Stop();
    output_.clear();
    exited_ = false;
    exitStatus_ = -1;
    std::string path = dir + "/peer.script";
    qtest::WriteFile(path, script.Str());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      return false;
    }
    std::vector<std::string> argv = {QORVEX_TEST_REMDEV_PEER, "--script", path};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      if (keepFd >= 0) {
        fcntl(keepFd, F_SETFD, 0);
      }
      std::vector<char *> a;
      for (std::string &s : argv) {
        a.push_back(&s[0]);
      }
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    return pid_ > 0;
  }
  static void OnOutput(void *data) {
    Peer *p = static_cast<Peer *>(data);
    char buf[512];
    for (;;) {
      ssize_t n = read(p->out_, buf, sizeof buf);
      if (n > 0) {
        p->output_.append(buf, (size_t)n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        p->done_ = TRUE;
      }
      return;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  Bool done_ = FALSE;
  bool exited_ = false;
  int exitStatus_ = -1;
  std::string output_;
};

// The ends a device's callback heard.
struct Ends {
  std::vector<std::pair<int, int>> list;
  static void Fn(void *data, int reason, int detail) {
    static_cast<Ends *>(data)->list.emplace_back(reason, detail);
  }
};

} // namespace remdevTest

#include <gtest/gtest.h>

#include "lib/aiomgr/aiomgr.h"
#include "lib/poll/pollDefault.h"
#include "lib/user/log.h"
#include "lib/user/logCaptureTestInt.h"

namespace remdevTest {

// The console poll loop, the I/O manager and a log read back, for one test; the
// connections still open at its end are ended.
class RemoteDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    Warning_SetLogOnly(TRUE);
    ASSERT_TRUE(log_.Start());
    ASSERT_TRUE(tmp_.Make("/tmp/remdevTestXXXXXX"));
    Poll_InitDefault();
    ASSERT_TRUE(AIOMgr_Init());
  }
  void TearDown() override {
    peer.Stop();
    RemoteDeviceInt_EndAll(REMDEV_END_CLOSED, 0);
    AIOMgr_Exit();
    Poll_ExitDefault();
  }

  std::string Dir() const { return tmp_.Dir(); }
  std::string Path(const std::string &name) const { return tmp_.Path(name); }
  std::string Logged() const { return log_.Text(); }
  void MarkLog() { log_.Mark(); }

  RemoteDevice *Open(uint32 type, const std::string &path, const char *fileType = nullptr,
                     uint32 unit = 0) {
    RemoteDeviceOpenParams params = {type, path.c_str(), fileType, unit};
    return RemoteDevice_Open(&params);
  }
  // Connects the device on a socketpair to the peer that runs the script.
  bool ConnectPeer(RemoteDevice *device, const Script &script, const std::string &name = "ide1:0",
                   uint8 encrypted = 0) {
    int fd = peer.StartPair(Dir(), script);
    if (fd < 0) {
      return false;
    }
    RemoteDeviceConnectParams params = {};
    params.mode = REMDEV_CONNECT_FD;
    params.name = name.c_str();
    params.fd = fd;
    params.encrypted = encrypted;
    RemoteDevice_Connect(&params, device, Ends::Fn, &ends);
    return true;
  }
  // Runs the peer's script to its end: what it printed.
  std::string Run() { return peer.Finish(); }
  // Turns the loop until the device's end was heard.
  bool AwaitEnd(int limitMs = 10000) {
    int64 deadline = WaitUntil_NowMs() + limitMs;
    while (ends.list.empty() && WaitUntil_RemainingMs(deadline) > 0) {
      Poll_LoopTimeout(FALSE, nullptr, 0, 10000);
    }
    return !ends.list.empty();
  }
  // Serves the peer's script on the device until the device's end: what the
  // peer printed, or "" when the device is missing, did not connect or its end
  // was not heard.
  std::string Serve(RemoteDevice *device, const Script &script,
                    const std::string &name = "ide1:0") {
    if (device == nullptr || !ConnectPeer(device, script, name)) {
      return "";
    }
    std::string out = Run();
    return AwaitEnd() ? out : "";
  }

  Peer peer;
  Ends ends;

 private:
  qtest::LogCapture log_;
  qtest::TempDir tmp_;
};

} // namespace remdevTest

namespace remdevTest {

// A floppy request, field by field, with the controller words the glue carries
// unchanged set to marks of their own.
struct FloppyRequest {
  uint32_t version = 1;
  uint32_t op = 0;
  uint8_t stateFlag = 1;
  uint32_t words[9] = {0, 0x1111, 0, 0, 0x2222, 1, 0x3333, 0x4444, 512};
  uint8_t cmd[16] = {};
  uint32_t desc = 4; // READ DATA in the glue's command table
  std::vector<uint8_t> data;
  uint32_t dataLen = 0;

  uint32_t &Direction() { return words[5]; }
  uint32_t &ByteCount() { return words[8]; }
  // A read or write of sectors at C/H/R (R from 1), track end eot.
  FloppyRequest &Transfer(uint32_t operation, uint8_t opcode, uint32_t c, uint32_t h, uint32_t r,
                          uint32_t sectors, uint32_t eot = 18) {
    op = operation;
    memset(cmd, 0, sizeof cmd);
    cmd[0] = opcode;
    cmd[1] = (uint8_t)(h << 2);
    cmd[2] = (uint8_t)c;
    cmd[3] = (uint8_t)h;
    cmd[4] = (uint8_t)r;
    cmd[5] = 2;
    cmd[6] = (uint8_t)eot;
    Direction() = operation == 1 ? 2 : 1;
    ByteCount() = sectors * 512;
    desc = operation == 1 ? 3 : 4;
    return *this;
  }
  uint32_t Length() const { return 112 + (uint32_t)data.size(); }
  Tokens Message() const {
    Tokens t = Header(REMDEV_DATA, 0, Length());
    t.Le32(version).Le32(0x5A5A5A5A).Le32(op).Byte(stateFlag).Zeros(15);
    for (uint32_t w : words) {
      t.Le32(w);
    }
    t.Bytes(std::vector<uint8_t>(cmd, cmd + 16)).Zeros(16).Le32(desc).Zeros(8).Le32(dataLen);
    return t.Bytes(data);
  }
};

// The reply to a request with the state flag set: the controller words as the
// operation left them (status and the byte count given), the drive's result and
// error detail, the result bytes and, for a read, the data.
inline Tokens FloppyReply(const FloppyRequest &req, uint32_t status, int32_t result,
                          uint8_t changeState, const std::vector<uint8_t> &resultBytes,
                          const Tokens &data, uint32_t count, uint32_t errorDetail = 0) {
  Tokens t = Header(REMDEV_DATA, 0, 112 + count);
  t.Le32(req.version).Le32(0x5A5A5A5A).Le32(req.op).Byte(req.stateFlag).Zeros(3);
  t.Le32((uint32_t)result).Le32(errorDetail).Byte(changeState).Zeros(3);
  t.Le32(status);
  for (int i = 1; i < 9; i++) {
    t.Le32(req.words[i]);
  }
  std::vector<uint8_t> r = resultBytes;
  r.resize(16, 0);
  t.Bytes(std::vector<uint8_t>(req.cmd, req.cmd + 16)).Bytes(r).Le32(req.desc).Any(8);
  t.Le32(count).Then(data);
  return t;
}

} // namespace remdevTest
