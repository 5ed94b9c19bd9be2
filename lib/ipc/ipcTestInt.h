// What the tests of the IPC layer share: the layer set up as a program sets it
// up, a log file to read back, peers played by the test itself over a socket
// pair (raw bytes, so that a test can say anything a broken peer might), and
// the stand-in per-VM process.
#pragma once

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "lib/ipc/ipc.h"
#include "lib/ipc/ipcInt.h"
#include "lib/ipc/ruxTestInt.h"
#include "lib/ipc/ruxfer.h"
#include "lib/ipc/ruxferInt.h"
#include "lib/ipc/ruxferMessages.h"
#include "lib/misc/waitUntil.h"
#include "lib/poll/pollDefault.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"
#include "lib/user/log.h"

namespace ipcTest {

/*
 * Payload bytes, as the wire has them.
 */

inline std::string U32(uint32 v) {
  return std::string(reinterpret_cast<const char *>(&v), 4);
}
inline std::string U64(uint64 v) {
  return std::string(reinterpret_cast<const char *>(&v), 8);
}
inline std::string Double(double f) {
  uint64 bits;
  memcpy(&bits, &f, 8);
  return U64(bits);
}
// A string with its terminating NUL.
inline std::string Str(const std::string &s) {
  return U32((uint32)s.size() + 1) + s + std::string(1, '\0');
}

inline std::string Header(uint32 magic, uint32 length, uint32 sequence, uint16 type,
                          uint16 priority = 0, uint64 timeStamp = 0) {
  std::string h = U32(magic) + U32(length) + U32(sequence);
  h.append(reinterpret_cast<const char *>(&type), 2);
  h.append(reinterpret_cast<const char *>(&priority), 2);
  return h + U64(timeStamp);
}
inline std::string Message(uint16 type, const std::string &payload, uint32 sequence = 1,
                           uint16 priority = 0) {
  return Header(IPC_MAGIC, (uint32)payload.size(), sequence, type, priority) + payload;
}
inline std::string Reply(uint16 type, uint32 sequence, const std::string &payload) {
  return Message((uint16)(type | IPC_REPLY_BIT), payload, sequence);
}

struct WireMessage {
  IPCMessageHeader header;
  std::string payload;
};

/*
 * The log.
 */

class LogFile {
 public:
  void Open() {
    ASSERT_TRUE(dir_.Make("/tmp/ipcTestXXXXXX"));
    path_ = dir_.Path("test.log");
    ASSERT_TRUE(Log_InitEx(strdup(path_.c_str()), nullptr, "test", "ipc", "1", TRUE, FALSE, 0, 0, 0,
                           FALSE, 0));
  }
  void Close() { Log_Exit(); }
  std::string All() const { return qtest::ReadFile(path_); }
  bool Has(const std::string &text) const { return All().find(text) != std::string::npos; }
  size_t Count(const std::string &text) const {
    std::string all = All();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
      n++;
    }
    return n;
  }
  const std::string &Dir() const { return dir_.Dir(); }

 private:
  qtest::TempDir dir_;
  std::string path_;
};

/*
 * Turning the loop.
 */

// Turns the main class (every IPC socket and the queue) until done() holds;
// false when limitMs passed first.
template <typename Done>
bool TurnUntil(Done done, int limitMs = 10000) {
  int64 deadline = WaitUntil_NowMs() + limitMs;
  while (!done()) {
    if (WaitUntil_NowMs() > deadline) {
      return false;
    }
    Poll_LoopTimeout(FALSE, NULL, 0, 20000);
  }
  return true;
}

inline void Turns(int count) {
  for (int i = 0; i < count; i++) {
    Poll_LoopTimeout(FALSE, NULL, 0, 0);
  }
}

/*
 * Vanish callbacks that only take note.
 */

struct Vanish {
  int calls = 0;
  bool unexpected = false;
};
inline void NoteVanish(IPCThread *, void *data, Bool unexpected) {
  Vanish *v = static_cast<Vanish *>(data);
  v->calls++;
  v->unexpected = unexpected;
}

/*
 * A peer played by the test: one end of a socket pair is the peer's socket in
 * the layer, the other is the test's.
 */

struct RawPeer {
  int mine = -1;
  IPCThread *peer = nullptr;
  Vanish vanish;

  ~RawPeer() {
    if (mine >= 0) {
      close(mine);
    }
  }
  // Declared and read by the layer; sameBuild and negotiate as given.
  bool Declare(const char *name, uint32 typeSet, uint32 roleSet, uint8 negotiate,
               bool sameBuild = false, bool noteVanish = true) {
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) {
      return false;
    }
    mine = fd[1];
    IPCThreadDesc desc;
    IPC_InitThreadDesc(&desc, name, typeSet, roleSet, negotiate);
    IPCTransport *t = IPCTransport_Create(IPC_TRANSPORT_SOCKET, fd[0], sameBuild);
    peer = IPC_DeclareThread(&desc, t);
    if (peer == nullptr) {
      IPCTransport_Free(t);
      close(fd[0]);
      return false;
    }
    if (noteVanish) {
      IPC_SetVanishCallback(peer, NoteVanish, &vanish);
    }
    return IPC_PollThread(peer) == 0;
  }
  // Socket buffers far below a message of 1 MiB, so that writes queue up.
  void SmallBuffers() const {
    int size = 65536;
    setsockopt(IPC_GetThreadFd(peer), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(mine, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  void Write(const std::string &bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(mine, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += (size_t)n;
    }
  }
  // Exactly n bytes within the limit.
  bool ReadBytes(size_t n, std::string *out, int limitMs = 10000) const {
    out->clear();
    int64 deadline = WaitUntil_NowMs() + limitMs;
    while (out->size() < n) {
      if (WaitUntil_Fd(mine, POLLIN, WaitUntil_RemainingMs(deadline), nullptr) != 1) {
        return false;
      }
      char buf[65536];
      size_t want = n - out->size() < sizeof buf ? n - out->size() : sizeof buf;
      ssize_t got = read(mine, buf, want);
      if (got <= 0) {
        return false;
      }
      out->append(buf, (size_t)got);
    }
    return true;
  }
  bool Read(WireMessage *m, int limitMs = 10000) const {
    std::string bytes;
    if (!ReadBytes(IPC_HEADER_SIZE, &bytes, limitMs)) {
      return false;
    }
    memcpy(&m->header, bytes.data(), IPC_HEADER_SIZE);
    return ReadBytes(m->header.length, &m->payload, limitMs);
  }
  // Nothing to read just now.
  bool Quiet() const { return WaitUntil_Fd(mine, POLLIN, 0, nullptr) == 0; }
};

/*
 * The layer as a program sets it up: the console poll loop, the IPC state, the
 * message table, this process declared, and the layer's own handlers.
 */

// The layer before this process is declared.
class LayerStartTest : public testing::Test {
 protected:
  void SetUp() override {
    log.Open();
    Poll_InitDefault();
    IPC_Init(NULL);
    RUXfer_Init();
  }
  void TearDown() override {
    IPC_Free();
    Poll_ExitDefault();
    log.Close();
  }

  LogFile log;
};

class LayerTest : public LayerStartTest {
 protected:
  // This process is "MKS": its priority (6) lies above the stand-in's (4), so
  // that the stand-in takes its unsafe calls.
  void SetUp() override {
    LayerStartTest::SetUp();
    IPCThreadDesc self;
    IPC_InitThreadDesc(&self, "MKS", 8, IPC_ROLE_UI, 0);
    me = IPC_DeclareSelf(&self);
    RUXfer_SetVoidHandler(RUXFER_MSG_IPC_InitialMessage, 0, IPCInitialMessageHandler);
    RUXfer_SetVoidHandler(RUXFER_MSG_IPC_QueryInterface, 0, IPCQueryInterfaceHandler);
    RUXfer_SetVoidHandler(RUXFER_MSG_IPC_Farewell, 0, IPCFarewellHandler);
  }

  IPCThread *me = nullptr;
};

/*
 * The stand-in per-VM process, started on a socket pair; the test's end is
 * declared as the peer "RUX".
 */

struct StandIn {
  testChild::Child child;
  IPCThread *peer = nullptr;
  Vanish vanish;
  int mine = -1; // the test's end until it is declared
  int theirs = -1;

  ~StandIn() { Stop(); }

  bool Start(const std::vector<std::string> &args) {
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) {
      return false;
    }
    mine = fd[0];
    theirs = fd[1];
    std::vector<std::string> argv = {IPC_TEST_RUX, "--fd", std::to_string(STANDIN_FD)};
    argv.insert(argv.end(), args.begin(), args.end());
    int socketEnd = theirs;
    child = testChild::Child::Start([&](int report, int orders) {
      dup2(orders, STDIN_FILENO);
      dup2(report, STDOUT_FILENO);
      if (socketEnd == STANDIN_FD) {
        fcntl(STANDIN_FD, F_SETFD, 0);
      } else {
        dup2(socketEnd, STANDIN_FD);
      }
      std::vector<char *> cargv;
      for (std::string &a : argv) {
        cargv.push_back(&a[0]);
      }
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      return 127;
    });
    close(theirs);
    theirs = -1;
    return child.pid > 0;
  }
  // Declares the test's end with the desc (the stand-in's type set as the
  // test's rows need it), reads it, and notes its loss.
  bool Declare(uint32 typeSet = IPC_TYPE_RUX | 6, uint8 negotiate = 1, bool sameBuild = false) {
    IPCThreadDesc desc;
    IPC_InitThreadDesc(&desc, "RUX", typeSet, IPC_ROLE_RUX, negotiate);
    peer = IPC_DeclareThread(&desc, IPCTransport_Create(IPC_TRANSPORT_SOCKET, mine, sameBuild));
    if (peer == nullptr) {
      return false;
    }
    mine = -1; // the record has it
    IPC_SetVanishCallback(peer, NoteVanish, &vanish);
    return IPC_PollThread(peer) == 0;
  }
  // The next line it writes.
  std::string Line(int limitMs = 10000) {
    std::string line;
    if (!child.ReadLine(&line, limitMs)) {
      return "(no line)";
    }
    return line;
  }
  // Reads lines until one starts with prefix, turning the loop meanwhile.
  bool AwaitLine(const std::string &prefix, std::string *line = nullptr, int limitMs = 10000) {
    int64 deadline = WaitUntil_NowMs() + limitMs;
    std::string got;
    while (WaitUntil_NowMs() < deadline) {
      Poll_LoopTimeout(FALSE, NULL, 0, 0);
      if (testChild::WaitReadable(child.fromChild, 10) && child.ReadLine(&got, 1000)) {
        if (got.compare(0, prefix.size(), prefix) == 0) {
          if (line != nullptr) {
            *line = got;
          }
          return true;
        }
      }
    }
    return false;
  }
  // Ends it (closing its standard input) and its exit status, or -1.
  int Stop() {
    if (mine >= 0) {
      close(mine);
      mine = -1;
    }
    if (child.pid <= 0) {
      return -1;
    }
    return child.Finish(20000);
  }
};

} // namespace ipcTest
