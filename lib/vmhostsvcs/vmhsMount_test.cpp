// The connection states of a VM's process where the process misbehaves: a
// peer that breaks the connection while the host waits for its mount, a mount
// that ends in an error without a failure code, and a process that dies while
// a request waits for its answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "lib/ssl/ssl.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"
#include "lib/vmdbschema/vmhsSchema.h"
#include "lib/vmhostsvcs/vmhsLaunchTestInt.h"

namespace {

const char kVm[] = "config.version = \"8\"\nvirtualHW.version = \"4\"\ndisplayName = \"Mount\"\n";

// The far end of the connection the silent launch made: a publisher that
// shakes hands and then never runs its loop, so a mount is never answered.
struct SilentPeer {
  VmdbDb *db = nullptr;
  VmdbTestPoll poll;
  int fd = -1;
  char cnxPath[VMDB_MAX_PATH] = "";
  std::thread breaker;
  ~SilentPeer() {
    if (breaker.joinable()) {
      breaker.join();
    }
    if (db != nullptr) {
      VmdbCnx_Destroy(db, nullptr);
      Vmdb_FreeDb(db);
    }
  }
  // Ends the connection as a dying process would, once the host has asked
  // for something (the mount, which it waits for).
  void BreakOnRequest() {
    breaker = std::thread([this] {
      WaitUntil_Fd(fd, POLLIN, 10000, nullptr);
      shutdown(fd, SHUT_RDWR);
    });
  }
};
std::unique_ptr<SilentPeer> silentPeer;
bool breakOnMount = false;

VmdbResult VmhsSilentLaunch(VMHSState *vmhs, const char *vmPath, const char *, uint32) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return VMDB_E_LAUNCH_FAILED;
  }
  for (int fd : fds) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  silentPeer.reset(new SilentPeer);
  SilentPeer *peer = silentPeer.get();
  peer->fd = fds[1];
  VmdbResult peerResult = VMDB_E_FAIL;
  std::thread publisher([peer, &peerResult] {
    if (Vmdb_AllocDb(&peer->db) != 0 || VmdbSchema_RunTopLevel(peer->db, 0) < 0) {
      close(peer->fd);
      return;
    }
    VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(peer->fd, TRUE), TRUE);
    peerResult = VmdbCnx_Create(peer->db, VMDB_CNX_MODE_PUB, pipe, peer->poll.poll(), "",
                                peer->cnxPath);
    pipe->release(pipe);
  });
  VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(fds[0], TRUE), TRUE);
  char cnxPath[VMDB_MAX_PATH] = "";
  VmdbResult r = VmdbCnx_Create(vmhs->db, VMDB_CNX_MODE_SUB, pipe, vmhs->poll, VMHSUser(vmhs),
                                cnxPath);
  pipe->release(pipe);
  publisher.join();
  if (breakOnMount) {
    peer->BreakOnRequest();
  }
  if (r >= 0 && peerResult < 0) {
    r = peerResult;
  }
  if (r >= 0) {
    r = VMHS_ConnectVM(vmhs, vmPath, cnxPath, nullptr);
  }
  return r < 0 ? r : VMDB_S_OK;
}

// A launch whose connection nobody serves: the mount request stays pending
// until the test answers it.
VmdbResult VmhsUnservedLaunch(VMHSState *vmhs, const char *vmPath, const char *, uint32) {
  const char cnx[] = "/db/connection/#unserved/";
  VmdbResult r = Vmdb_Set(vmhs->ctx, (std::string(cnx) + "type/").c_str(), "sub");
  return r < 0 ? r : VMHS_ConnectVM(vmhs, vmPath, cnx, nullptr);
}

class VmhsMount : public VmhsLaunchFixture {
 protected:
  void SetUp() override {
    VmhsLaunchFixture::SetUp();
    silentPeer.reset();
  }
  void TearDown() override {
    VmhsLaunchFixture::TearDown();
    silentPeer.reset();
  }
  void StartSilent() {
    ASSERT_EQ(VMHS_Init(s_.db(), loop_.poll(), VmhsSilentLaunch, nullptr, VMHS_FLAG_SINGLE_USER,
                        &vmhs_, nullptr),
              0);
    vm_ = Manage("vm.rux", kVm);
  }
  // The node is back to no process: state, deferral, busy mark, reloaded.
  void ExpectBackToNone() {
    EXPECT_EQ(State(), (uint32)VMHS_CNX_NONE);
    EXPECT_FALSE(Record(vm_)->callbacksDeferred);
    EXPECT_EQ(Record(vm_)->cnxPath, "");
    EXPECT_EQ(Get(vm_ + "rux/cfgState/val/name/"), "Mount") << "the node was not reloaded";
  }
};

TEST_F(VmhsMount, ABreakWhileMountingFailsThePendingRequest) {
  StartSilent();
  breakOnMount = true;
  std::string cmd = Cmd("powerOn");
  EXPECT_EQ(Await(cmd), "error");
  breakOnMount = false;
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
  // The mount waits on the pipe, so the break reaches us as the mount's
  // failure: the command ends with the pipe's error, not hanging busy.
  EXPECT_EQ(Get(cmd + "status/error/errMsg/"), "Pipe: Read failed");
  EXPECT_LT(atoi(Get(cmd + "status/error/errCode/").c_str()), 0);
  ExpectBackToNone();
  EXPECT_EQ(Record(vm_)->pendingPowerReq, "");
  EXPECT_EQ(Get(vm_ + "rux/execState/new/"), "(unset)");
  EXPECT_EQ(VMHSIsBusy(ctx(), vm_.c_str()), VMDB_S_FALSE);
}

TEST_F(VmhsMount, AMountErrorWithoutAFailureCodeEndsLikeAFailedMount) {
  ASSERT_EQ(VMHS_Init(s_.db(), loop_.poll(), VmhsUnservedLaunch, nullptr, VMHS_FLAG_SINGLE_USER,
                      &vmhs_, nullptr),
            0);
  vm_ = Manage("vm.rux", kVm);
  struct Case {
    const char *name;
    const char *code; // below the status "error"
    bool job;         // a job started the launch, else a power-on
  } cases[] = {
      {"code 0 for a power-on", "0", false},
      {"a positive code for a power-on", "5", false},
      {"code 0 for a job", "0", true},
      {"a failure code for a power-on", "-45", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd;
    std::string job = vm_ + "rux/upgradeJob/#1/";
    if (c.job) {
      ASSERT_EQ(Set(job + "run/", "1"), 0);
    } else {
      cmd = Cmd("powerOn");
    }
    ASSERT_TRUE(Until([&] { return State() == VMHS_CNX_MOUNTING; }))
        << Get(cmd + "status/error/errCode/") << Get(cmd + "status/error/errMsg/");
    std::string req = Record(vm_)->mountReq;
    ASSERT_NE(req, "");
    ASSERT_EQ(Vmdb_BeginTransaction(ctx()), 0);
    ASSERT_EQ(Set(req + "status/", "error"), 0);
    ASSERT_EQ(Set(req + "status/error/", c.code), 0);
    ASSERT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
    EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
    ExpectBackToNone();
    EXPECT_EQ(Record(vm_)->mountReq, "");
    EXPECT_EQ(Record(vm_)->pendingPowerReq, "");
    EXPECT_EQ(Record(vm_)->pendingJob, "");
    std::string want = atoi(c.code) < 0 ? c.code : "-1";
    if (c.job) {
      // Not left set to run: the reload rebuilt "rux" from the file.
      EXPECT_EQ(Get(job + "run/"), "0");
    } else {
      EXPECT_EQ(Await(cmd), "error");
      EXPECT_EQ(Get(cmd + "status/error/errCode/"), want);
      EXPECT_EQ(Get(vm_ + "rux/execState/new/"), "(unset)");
      EXPECT_EQ(VMHSIsBusy(ctx(), vm_.c_str()), VMDB_S_FALSE);
    }
  }
}

TEST_F(VmhsMount, APowerOnPostedWhileAMountFailsIsServedAfterTheReload) {
  ASSERT_EQ(VMHS_Init(s_.db(), loop_.poll(), VmhsUnservedLaunch, nullptr, VMHS_FLAG_SINGLE_USER,
                      &vmhs_, nullptr),
            0);
  vm_ = Manage("vm.rux", kVm);
  // A job starts the process; a power-on arrives while its mount is pending.
  ASSERT_EQ(Set(vm_ + "rux/upgradeJob/#1/run/", "1"), 0);
  ASSERT_TRUE(Until([&] { return State() == VMHS_CNX_MOUNTING; }));
  std::string first = Record(vm_)->mountReq;
  std::string cmd = Cmd("powerOn");
  Run();
  auto failMount = [&](const std::string &req) {
    ASSERT_EQ(Vmdb_BeginTransaction(ctx()), 0);
    ASSERT_EQ(Set(req + "status/", "error"), 0);
    ASSERT_EQ(Set(req + "status/error/", "-45"), 0);
    ASSERT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
  };
  failMount(first);
  // Served by us once the node is reloaded: a launch of its own.
  ASSERT_TRUE(Until([&] { return State() == VMHS_CNX_MOUNTING && Record(vm_)->mountReq != first; }))
      << Get(cmd + "status/") << " " << Get(cmd + "status/error/errCode/");
  EXPECT_NE(Record(vm_)->pendingPowerReq, "");
  EXPECT_EQ(Get(cmd + "status/"), "(unset)");
  failMount(Record(vm_)->mountReq);
  EXPECT_EQ(Await(cmd), "error");
  EXPECT_EQ(Get(cmd + "status/error/errCode/"), "-45");
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
  ExpectBackToNone();
  EXPECT_EQ(Record(vm_)->pendingPowerReq, "");
  EXPECT_EQ(Get(vm_ + "rux/execState/new/"), "(unset)");
  EXPECT_EQ(VMHSIsBusy(ctx(), vm_.c_str()), VMDB_S_FALSE);
  EXPECT_EQ(VmdbText_Elements(ctx(), "/appdata/Qorvex/vmhs" + vm_ + "rux/execState/req/").size(),
            0u)
      << "the kept copy stayed";
}

TEST_F(VmhsMount, ARequestStillPendingWhenTheProcessGoesEndsWithAFailure) {
  ASSERT_EQ(Start(), 0);
  vm_ = Manage("vm.rux", kVm);
  // The process takes its time over the power-on and dies meanwhile.
  const char *const extra[] = {"--delay=3000", nullptr};
  ASSERT_EQ(VMHS_SetRuxExtraArgs(vmhs_, extra), 0);
  std::string cmd = Cmd("powerOn");
  ASSERT_TRUE(Until([&] { return State() == VMHS_CNX_CONNECTED; })) << Log();
  std::string req = Record(vm_)->pendingPowerReq;
  ASSERT_NE(req, "");
  ASSERT_TRUE(Until([&] { return Logged("execState poweredOn"); })) << Log();
  pid_t pid = LastPid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; })) << Log();
  EXPECT_EQ(Record(vm_)->pendingPowerReq, "");
  EXPECT_EQ(Get(vm_ + "ruxDisconnectError/"), "1");
  // The connection's own failure ends the request before the unmount would.
  EXPECT_EQ(Await(cmd), "error");
  EXPECT_EQ(Get(cmd + "status/error/errCode/"), std::to_string(VMDB_E_NO_PEER));
  EXPECT_EQ(VMHSIsBusy(ctx(), vm_.c_str()), VMDB_S_FALSE);
  EXPECT_EQ(WaitStandin(), 128 + SIGKILL);
}

} // namespace
