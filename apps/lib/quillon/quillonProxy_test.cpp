// The remote host proxy against a loopback listener of the test's own, which
// reads the library's requests off the wire and writes the replies: the host
// connect and its refusals, the open request's bytes, power requests, what the
// reader skips, the limit on a message and the limit on a connect.
#include "apps/lib/quillon/quillonProxy.h"
#include "apps/lib/quillon/quillonVMPower.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonProxyInt.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/misc/waitUntil.h"
#include "lib/quillonMsg/quillonMsg.h"
#include "lib/user/preference.h"

namespace {

#define RESULT_HOST 63026

// A TCP listener on a free loopback port.
class Listener {
 public:
  explicit Listener(int backlog = 4) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) == 0 && listen(fd_, backlog) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Listener() {
    for (int fd : fill_) {
      close(fd);
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  int port() const { return port_; }
  // The next connection, within ten seconds; -1 without.
  int Accept() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
      return -1;
    }
    return accept(fd_, nullptr, nullptr);
  }
  // Connections of its own that fill the accept queue, so that the next
  // connect waits for an answer that never comes.
  void FillQueue() {
    for (int i = 0; i < 8; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons((uint16)port_);
      connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
      fill_.push_back(fd);
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fill_;
};

// Exactly n bytes from fd within ten seconds (fewer when it closes or times out).
std::vector<uint8> ReadBytes(int fd, size_t n) {
  std::vector<uint8> out;
  int64 deadline = WaitUntil_NowMs() + 10000;
  while (out.size() < n) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)std::max<int64>(WaitUntil_RemainingMs(deadline), 0)) != 1) {
      break;
    }
    uint8 buf[4096];
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) {
      break;
    }
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

void WriteBytes(int fd, const void *data, size_t n) {
  ASSERT_EQ(write(fd, data, n), (ssize_t)n);
}

uint32 Word(const std::vector<uint8> &msg, size_t offset) {
  uint32 v = 0;
  EXPECT_TRUE(QuillonMsg_GetUint32(msg.data(), msg.size(), offset, &v)) << offset;
  return v;
}

// A reply to request with that error and body.
void Reply(int fd, const std::vector<uint8> &request, uint32 error, const void *body,
           uint32 bodyLength) {
  uint32 size = 0;
  char *reply = QuillonMsg_NewReply(request.data(), error, 0, 0, bodyLength, body, &size);
  WriteBytes(fd, reply, size);
  free(reply);
}

class QuillonProxyTest : public qtest::QuillonLibTest {
 protected:
  QuillonProxyTest() { standalone_ = true; }
  void SetUp() override {
    qtest::QuillonLibTest::SetUp();
    ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
  }
  void TearDown() override {
    for (int fd : peers_) {
      close(fd);
    }
    QuillonHandle_Release(remote_);
    QuillonHandle_Release(job_);
    QuillonAsyncOp_WaitAllEnded();
    qtest::QuillonLibTest::TearDown();
  }
  // A fresh job for the next operation: a completed job reports complete
  // before its deferred completion has run, so it is not reused at once.
  QuillonHandle Job() {
    QuillonHandle_Release(job_);
    job_ = 0;
    EXPECT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
    return job_;
  }
  // The job's error once complete (within ten seconds), and *handle its
  // property id (when asked: a new reference).
  QuillonErrorCode Result(int32 id = 0, QuillonHandle *handle = nullptr) {
    int fd = QuillonJob_GetWakeupFd(job_);
    int64 deadline = WaitUntil_NowMs() + 10000;
    Bool complete = FALSE;
    while (QuillonJob_IsComplete(job_, &complete) == QUILLON_OK && !complete &&
           WaitUntil_RemainingMs(deadline) > 0) {
      pollfd p = {fd, POLLIN, 0};
      poll(&p, 1, (int)WaitUntil_RemainingMs(deadline));
    }
    if (!complete) {
      ADD_FAILURE() << "the job did not complete";
      return -1;
    }
    if (handle != nullptr) {
      *handle = -1;
      EXPECT_EQ(QuillonHandle_GetProperties(job_, id, handle, 0), QUILLON_OK);
    }
    return QuillonJob_GetError(job_);
  }
  // A remote host handle for the listener, its connection accepted.
  void ConnectHost(Listener &l) {
    QuillonRemote_ConnectHost("127.0.0.1", l.port(), nullptr, nullptr, 0, Job());
    int fd = l.Accept();
    ASSERT_GE(fd, 0);
    peers_.push_back(fd);
    ASSERT_EQ(Result(RESULT_HOST, &remote_), QUILLON_OK);
    ASSERT_EQ(QuillonHandle_GetType(remote_), QUILLON_HANDLETYPE_HOST);
  }
  // Opens configPath through the proxy: the VM's own connection and the open
  // request read from it.
  int OpenVM(Listener &l, const char *configPath, std::vector<uint8> *request) {
    QuillonVM_Open(remote_, nullptr, configPath, 0, nullptr, Job());
    int fd = l.Accept();
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      peers_.push_back(fd);
      *request = ReadBytes(fd, 41 + strlen(configPath));
    }
    return fd;
  }
  // The VM of a completed open, a reference of the test's own.
  QuillonHandle OpenedVM() {
    QuillonHandle vm = 0;
    EXPECT_EQ(Result(QUILLON_PROP_JOB_OPENED_HANDLE, &vm), QUILLON_OK);
    return vm;
  }
  // Through the VM's own power-on, which hands a remote VM to its proxy.
  void PowerOn(QuillonHandle vm, uint32 options) {
    QuillonVM_PowerOn(vm, options, nullptr, 0, nullptr, Job());
  }
  uint32 PowerState(QuillonHandle vm) {
    void *state = nullptr;
    QuillonHandleRecord *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, &state);
    if (rec == nullptr) {
      return 0xFFFFFFFF;
    }
    QuillonHandle_Lock(rec);
    uint32 bits = static_cast<QuillonVMState *>(state)->powerState;
    QuillonHandle_Unlock(rec);
    return bits;
  }
  QuillonHandle job_ = 0;
  QuillonHandle remote_ = 0;
  std::vector<int> peers_;
};

TEST_F(QuillonProxyTest, AConnectWithoutAHostOrWithLoginArgumentsIsRefused) {
  struct Case {
    const char *name;
    const char *host;
    int32 port;
    const char *user;
    const char *password;
    int32 options;
  } cases[] = {
      {"no host", nullptr, 902, nullptr, nullptr, 0},
      {"a user name", "127.0.0.1", 902, "root", nullptr, 0},
      {"a password", "127.0.0.1", 902, nullptr, "secret", 0},
      {"options", "127.0.0.1", 902, nullptr, nullptr, 1},
      {"a port beyond 16 bits", "127.0.0.1", 0x10000 + 902, nullptr, nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QuillonRemote_ConnectHost(c.host, c.port, c.user, c.password, c.options, Job());
    QuillonHandle host = -1;
    EXPECT_EQ(Result(RESULT_HOST, &host), QUILLON_INVALID_ARG);
    EXPECT_EQ(host, 0);
  }
}

TEST_F(QuillonProxyTest, AHostThatRefusesGivesCannotConnectToHost) {
  int port = 0;
  {
    Listener gone;
    port = gone.port();
  }
  QuillonRemote_ConnectHost("127.0.0.1", port, nullptr, nullptr, 0, Job());
  QuillonHandle host = -1;
  EXPECT_EQ(Result(RESULT_HOST, &host), QUILLON_ERROR_CANNOT_CONNECT_TO_HOST);
  EXPECT_EQ(host, 0);
}

TEST_F(QuillonProxyTest, AnOpenWithoutMetadataPathIs41BytesPlusThePathThenPowerOn) {
  Listener l;
  ASSERT_NO_FATAL_FAILURE(ConnectHost(l));
  std::vector<uint8> request;
  const char *path = "/vm/a.rux";
  int fd = OpenVM(l, path, &request);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(request.size(), 41 + strlen(path));
  EXPECT_EQ(QuillonMsg_CheckRequest(request.data(), request.size()), 0u);
  EXPECT_EQ(Word(request, QUILLONMSG_OFF_BODY_LENGTH), 6 + strlen(path));
  EXPECT_EQ(Word(request, QUILLONMSG_OFF_OP), 46u);
  EXPECT_EQ(Word(request, 35), 0u); // the open flags
  EXPECT_EQ(request[39], 0);        // an empty metadata path
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&request[40])), path);
  // Nothing more follows the request.
  EXPECT_EQ(request.back(), 0);

  uint32 state = QUILLON_VMPOWER_POWERED_OFF;
  Reply(fd, request, 0, &state, sizeof state);
  QuillonHandle vm = OpenedVM();
  EXPECT_EQ(QuillonHandle_GetType(vm), QUILLON_HANDLETYPE_VM);
  EXPECT_EQ(PowerState(vm), (uint32)QUILLON_VMPOWER_POWERED_OFF);

  PowerOn(vm, 4);
  std::vector<uint8> power = ReadBytes(fd, 39);
  ASSERT_EQ(power.size(), 39u);
  EXPECT_EQ(QuillonMsg_CheckRequest(power.data(), power.size()), 0u);
  EXPECT_EQ(Word(power, QUILLONMSG_OFF_OP), 0u);
  EXPECT_EQ(Word(power, 35), 4u);
  Reply(fd, power, 0, nullptr, 0);
  EXPECT_EQ(Result(), QUILLON_OK);
  EXPECT_TRUE(PowerState(vm) & QUILLON_VMPOWER_POWERED_ON);

  // Reset and power off go the same way, each with its own code.
  struct Case {
    const char *name;
    void (*op)(QuillonHandle vm, uint32 options, QuillonHandle job);
    uint32 code;
  } cases[] = {{"reset", QuillonVM_Reset, 2}, {"power off", QuillonVM_PowerOff, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.op(vm, 0, Job());
    std::vector<uint8> req = ReadBytes(fd, 39);
    ASSERT_EQ(req.size(), 39u);
    EXPECT_EQ(Word(req, QUILLONMSG_OFF_OP), c.code);
    EXPECT_EQ(Word(req, 35), 0u);
    Reply(fd, req, 0, nullptr, 0);
    EXPECT_EQ(Result(), QUILLON_OK);
  }
  EXPECT_TRUE(PowerState(vm) & QUILLON_VMPOWER_POWERED_OFF);
  QuillonHandle_Release(vm);
}

TEST_F(QuillonProxyTest, RequestsStrangersAndBadHeadersAreSkippedAndReadingGoesOn) {
  Listener l;
  ASSERT_NO_FATAL_FAILURE(ConnectHost(l));
  std::vector<uint8> request;
  int fd = OpenVM(l, "/vm/b.rux", &request);
  ASSERT_GE(fd, 0);
  // A request from the remote side, with a body: read whole and ignored.
  char *req = QuillonMsg_NewRequest(35 + 8, 1, Word(request, QUILLONMSG_OFF_REQ_COOKIE), 0);
  WriteBytes(fd, req, 35 + 8);
  free(req);
  // A reply for an operation that does not run.
  std::vector<uint8> stranger = request;
  QuillonMsg_PutUint32(stranger.data(), stranger.size(), QUILLONMSG_OFF_REQ_COOKIE, 0x7fff0001);
  uint32 bogus = 0xFFFF;
  Reply(fd, stranger, 0, &bogus, sizeof bogus);
  // Fifteen bytes of a bad magic.
  uint8 junk[15] = {1, 2, 3};
  WriteBytes(fd, junk, sizeof junk);
  uint32 state = QUILLON_VMPOWER_SUSPENDED;
  Reply(fd, request, 0, &state, sizeof state);
  QuillonHandle vm = OpenedVM();
  EXPECT_EQ(PowerState(vm), (uint32)QUILLON_VMPOWER_SUSPENDED);
  QuillonHandle_Release(vm);
}

TEST_F(QuillonProxyTest, AMessageOverOneMebibyteDropsTheConnection) {
  Listener l;
  ASSERT_NO_FATAL_FAILURE(ConnectHost(l));
  std::vector<uint8> request;
  int fd = OpenVM(l, "/vm/c.rux", &request);
  ASSERT_GE(fd, 0);
  uint32 state = QUILLON_VMPOWER_POWERED_OFF;
  Reply(fd, request, 0, &state, sizeof state);
  QuillonHandle vm = OpenedVM();

  PowerOn(vm, 0);
  std::vector<uint8> power = ReadBytes(fd, 39);
  ASSERT_EQ(power.size(), 39u);
  uint32 size = 0;
  char *huge = QuillonMsg_NewReply(power.data(), 0, 0, 0, 0, nullptr, &size);
  QuillonMsg_PutUint32(huge, size, QUILLONMSG_OFF_BODY_LENGTH, QUILLON_REMOTE_MAX_MESSAGE);
  WriteBytes(fd, huge, size);
  free(huge);
  EXPECT_EQ(Result(), QUILLON_ERROR_CANNOT_CONNECT_TO_VM);
  // The library closed its end.
  EXPECT_TRUE(ReadBytes(fd, 1).empty());
  // Later requests find no connection.
  PowerOn(vm, 0);
  EXPECT_EQ(Result(), QUILLON_ERROR_CANNOT_CONNECT_TO_VM);
  QuillonHandle_Release(vm);
}

TEST_F(QuillonProxyTest, ConnectsEndAfterTheSettingsTime) {
  Preference_SetInt(300, QUILLON_REMOTE_PREF_CONNECT_TIMEOUT);
  Listener l(0);
  ASSERT_NO_FATAL_FAILURE(ConnectHost(l));
  l.FillQueue();
  int64 before = WaitUntil_NowMs();
  QuillonVM_Open(remote_, nullptr, "/vm/d.rux", 0, nullptr, Job());
  EXPECT_EQ(Result(), QUILLON_ERROR_CANNOT_CONNECT_TO_VM);
  int64 took = WaitUntil_NowMs() - before;
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 5000);

  Listener full(0);
  full.FillQueue();
  QuillonRemote_ConnectHost("127.0.0.1", full.port(), nullptr, nullptr, 0, Job());
  QuillonHandle host = -1;
  EXPECT_EQ(Result(RESULT_HOST, &host), QUILLON_ERROR_CANNOT_CONNECT_TO_HOST);
  EXPECT_EQ(host, 0);
  Preference_SetString(nullptr, QUILLON_REMOTE_PREF_CONNECT_TIMEOUT);
}

// The reader alone: what it asks for, and what it makes of each message.
TEST(QuillonRemoteReaderTest, ReadsWholeMessagesAndRefusesLongOnes) {
  struct Case {
    const char *name;
    std::vector<uint8> bytes;
    QuillonRemoteReadResult want;
  };
  uint32 size = 0;
  char *r = QuillonMsg_NewReply(nullptr, 0, 0, 0, 4, "abcd", &size);
  std::vector<uint8> reply(r, r + size);
  free(r);
  char *q = QuillonMsg_NewRequest(39, 2, 1, 0);
  std::vector<uint8> request(q, q + 39);
  free(q);
  std::vector<uint8> bad = reply;
  bad[0] ^= 0xFF;
  std::vector<uint8> tooLong = reply;
  QuillonMsg_PutUint32(tooLong.data(), tooLong.size(), QUILLONMSG_OFF_BODY_LENGTH,
                       QUILLON_REMOTE_MAX_MESSAGE - 42);
  std::vector<uint8> justFits = reply;
  QuillonMsg_PutUint32(justFits.data(), justFits.size(), QUILLONMSG_OFF_BODY_LENGTH,
                       QUILLON_REMOTE_MAX_MESSAGE - 43);
  std::vector<uint8> headerOnly = reply;
  QuillonMsg_PutUint32(headerOnly.data(), headerOnly.size(), QUILLONMSG_OFF_HEADER_LENGTH, 15);
  QuillonMsg_PutUint32(headerOnly.data(), headerOnly.size(), QUILLONMSG_OFF_BODY_LENGTH, 0);
  headerOnly.resize(15);
  std::vector<Case> cases = {
      {"a reply", reply, QUILLON_REMOTE_READ_REPLY},
      {"a request", request, QUILLON_REMOTE_READ_IGNORED},
      {"a bad magic", bad, QUILLON_REMOTE_READ_DROPPED},
      {"a message over the limit", tooLong, QUILLON_REMOTE_READ_TOO_LONG},
      {"a message of the limit", justFits, QUILLON_REMOTE_READ_MORE},
      {"a header alone", headerOnly, QUILLON_REMOTE_READ_IGNORED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QuillonRemoteReader reader;
    QuillonRemoteReader_Init(&reader);
    size_t used = 0;
    QuillonRemoteReadResult got = QUILLON_REMOTE_READ_MORE;
    while (got == QUILLON_REMOTE_READ_MORE && used < c.bytes.size()) {
      uint8 *buf;
      uint32 len;
      QuillonRemoteReader_Want(&reader, &buf, &len);
      ASSERT_GT(len, 0u);
      if (len > c.bytes.size() - used) {
        break; // the rest has not arrived
      }
      memcpy(buf, c.bytes.data() + used, len);
      used += len;
      got = QuillonRemoteReader_Got(&reader);
    }
    EXPECT_EQ(got, c.want);
    QuillonRemoteReader_Destroy(&reader);
  }
}

} // namespace
