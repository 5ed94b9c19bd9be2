// Opening a VM whose process already runs, with its own tree attached: the
// stand-in VM process (apps/ruxStandin) runs without a host and serves
// "rux-vmdb" beside its automation socket; the library reaches it through a
// local daemon (lib/connect's stand-in, relaying to that socket), and its host
// services mount the VM's subtrees below the VM's node. Closing the VM lets
// go of the mount and the connection; a tree that cannot be attached leaves
// the VM's state to be had elsewhere.
#include "apps/lib/quillon/quillonVM.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonRunDirTestInt.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/connect/cnxUnix.h"
#include "lib/misc/waitUntil.h"
#include "lib/testing/scopedEnv.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmhostsvcs/vmhs.h"

namespace {

const char kStatusText[] = "Mounted from the running VM.";

class QuillonVMAttachTest : public qtest::QuillonLibTest, public qtest::JobSteps {
 protected:
  QuillonVMAttachTest() {
    standalone_ = true;
    hostServices_ = true;
  }
  void SetUp() override {
    QuillonLibTest::SetUp();
    MakeJob();
    if (places_.Dir().empty()) {
      return; // the outer run of a private one
    }
    cfg_ = places_.Dir() + "/vm.rux";
    qtest::WriteFile(cfg_, "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                           "guestOS = \"otherlinux\"\n");
    char node[VMDB_MAX_PATH];
    ASSERT_EQ(VMHS_GetVMPath(QuillonHost_GetCurrent()->vmhs, cfg_.c_str(), node), 0);
    node_ = node;
    log_ = places_.Dir() + "/rux.log";
    record_ = places_.Dir() + "/authd.record";
    script_ = places_.Dir() + "/authd.script";
    env_.emplace_back(new qtest::ScopedEnv("QORVEX_TEST_AUTHD_SCRIPT", script_.c_str()));
    env_.emplace_back(new qtest::ScopedEnv("QORVEX_TEST_AUTHD_RECORD", record_.c_str()));
    Cnx_SetAuthdPath(QORVEX_TEST_AUTHD);
  }
  void TearDown() override {
    Quillon_ReleaseHandle(vm_);
    ReleaseJobs();
    QuillonLibTest::TearDown();
    Cnx_SetAuthdPath(nullptr);
    process_.Stop();
  }
  // The VM process, running on its own, with the controls; true once it
  // listens. The local daemon relays "rux-vmdb" to the socket beside its
  // automation socket, whether that is served or not.
  bool StartVM(const std::vector<std::string> &controls) {
    std::string id = node_.substr(node_.find('#') + 1);
    id.pop_back();
    qtest::ScopedEnv logEnv("QORVEX_RUX_STANDIN_LOG", log_.c_str());
    std::vector<std::string> argv = {QORVEX_RUX_STANDIN, "--automation-dir=" + places_.Run(),
                                     "--without-host"};
    argv.insert(argv.end(), controls.begin(), controls.end());
    argv.insert(argv.end(), {"-@", "pipe=" + places_.Dir() + "/unused.pipe;vm=" + id, cfg_});
    std::string line;
    if (!process_.Start(argv) || !process_.WaitFor("automation listening", &line, 30000)) {
      return false;
    }
    bool serves = false;
    for (const std::string &c : controls) {
      serves = serves || c == "--vmdb-service";
    }
    if (serves && !process_.WaitFor("vmdb listening", &line, 30000)) {
      return false;
    }
    char *entry = CnxUnixHashCfg(cfg_.c_str());
    char folder[PATH_MAX];
    ssize_t n = entry != nullptr ? readlink(entry, folder, sizeof folder - 1) : -1;
    free(entry);
    if (n <= 0) {
      return false;
    }
    folder_ = std::string(folder, (size_t)n);
    Script("");
    return true;
  }
  void Script(const std::string &more) {
    qtest::WriteFile(script_, "service rux-vmdb unix:" + folder_ + "/rux-vmdb\n" + more);
  }
  void OpenAttached() {
    QuillonVM_Open(host_, nullptr, cfg_.c_str(), QUILLON_VMOPEN_ATTACH_RUNNING, nullptr, job_);
    ASSERT_EQ(Await(40000), QUILLON_OK) << qtest::ReadFile(log_);
    ASSERT_EQ(QuillonHandle_GetProperties(last_, QUILLON_PROP_JOB_HANDLE, &vm_, 0), QUILLON_OK);
  }
  // Lets go of the VM: the open's job holds it too.
  void CloseVM() {
    Quillon_ReleaseHandle(vm_);
    vm_ = 0;
    Quillon_ReleaseHandle(last_);
    last_ = 0;
  }
  QuillonVMState *State() {
    void *state = nullptr;
    EXPECT_NE(QuillonHandle_Lookup(vm_, QUILLON_HANDLETYPE_VM, &state), nullptr);
    return static_cast<QuillonVMState *>(state);
  }
  std::string Read(const std::string &path) {
    QuillonAsyncOp_LockPoll();
    std::string v = VmdbTestRead(QuillonHost_GetCurrent()->ctx, path.c_str());
    QuillonAsyncOp_UnlockPoll();
    return v;
  }
  // The library's connections to other databases.
  int32 Connections() {
    QuillonAsyncOp_LockPoll();
    int32 n = 0;
    char elem[VMDB_MAX_PATH];
    VmdbCtx *ctx = QuillonHost_GetCurrent()->ctx;
    VmdbResult r = Vmdb_GetFirstChild(ctx, "/db/connection/", elem);
    while (r == VMDB_S_OK) {
      n += std::string(elem) != "db/connection/#/";
      std::string cur(elem);
      r = Vmdb_GetNextSibling(ctx, cur.c_str(), elem);
    }
    QuillonAsyncOp_UnlockPoll();
    return n;
  }

  qtest::RunDir places_;
  QuillonHandle vm_ = 0;
  std::string cfg_, node_, log_, record_, script_, folder_;
  std::vector<std::unique_ptr<qtest::ScopedEnv>> env_;
  cnxTest::Process process_;
};

TEST_F(QuillonVMAttachTest, TheRunningVMsTreeIsMountedAndLetGoAtTheClose) {
  QTEST_PRIVATE_RUN(places_);
  ASSERT_TRUE(StartVM({"--vmdb-service", std::string("--vmdb-status=") + kStatusText}))
      << qtest::ReadFile(log_);
  ASSERT_NO_FATAL_FAILURE(OpenAttached());
  QuillonVMState *vm = State();
  EXPECT_EQ(vm->attachFlags, (uint32)(QUILLON_VMATTACH_CONNECTION | QUILLON_VMATTACH_MOUNTED));
  EXPECT_FALSE(vm->stateNotFromVmdb);
  ASSERT_NE(vm->cnxPath, nullptr);
  std::string cnx = vm->cnxPath;
  // Through the daemon, to the VM's own service.
  std::string record = qtest::ReadFile(record_);
  EXPECT_NE(record.find("< CONNECT " + cfg_ + " rux-vmdb\n"), std::string::npos) << record;
  EXPECT_NE(record.find("service rux-vmdb\n"), std::string::npos) << record;
  // What the VM process wrote is below the VM's node here, and the state
  // came from it.
  EXPECT_EQ(Read(node_ + "ruxMounted/"), "1");
  EXPECT_EQ(Read(node_ + "status/"), "busy");
  EXPECT_EQ(Read(node_ + "status/busy/text/"), kStatusText);
  EXPECT_EQ(Read(node_ + "rux/execState/val/"), "poweredOn");
  int32 power = 0;
  EXPECT_EQ(QuillonHandle_GetProperties(vm_, 60029, &power, 0), QUILLON_OK);
  EXPECT_TRUE(power & QUILLON_VMPOWER_POWERED_ON);
  EXPECT_EQ(Connections(), 1);
  std::string log = qtest::ReadFile(log_);
  EXPECT_NE(log.find("vmdb connection "), std::string::npos) << log;
  EXPECT_NE(log.find("\nmounted\n"), std::string::npos) << log;

  // The close lets go of the tree and the connection (host services, asked to
  // remove the VM, close it first); the VM process, left without a peer,
  // ends.
  CloseVM();
  int64 deadline = WaitUntil_NowMs() + 30000;
  while (Connections() != 0 && WaitUntil_RemainingMs(deadline) > 0) {
    sched_yield();
  }
  EXPECT_EQ(Connections(), 0);
  EXPECT_EQ(Read(cnx), "(unset)");
  EXPECT_EQ(process_.Wait(30000), 0);
  log = qtest::ReadFile(log_);
  EXPECT_NE(log.find("\nclosed\nexit\n"), std::string::npos) << log;
  EXPECT_EQ(Read(node_ + "status/"), "(unset)");
  EXPECT_NE(Read(node_ + "ruxMounted/"), "1");
}

TEST_F(QuillonVMAttachTest, ATreeThatCannotBeAttachedLeavesTheStateToTheVMFile) {
  QTEST_PRIVATE_RUN(places_);
  struct Case {
    const char *name;
    std::vector<std::string> controls;
    const char *script; // more of the daemon's script
  };
  const Case cases[] = {
      {"the VM process serves no tree", {}, ""},
      {"the daemon refuses the service", {"--vmdb-service"}, "reply CONNECT 550 No such service\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    process_.Stop();
    ASSERT_TRUE(StartVM(c.controls)) << qtest::ReadFile(log_);
    Script(c.script);
    ASSERT_NO_FATAL_FAILURE(OpenAttached());
    QuillonVMState *vm = State();
    EXPECT_TRUE(vm->stateNotFromVmdb);
    EXPECT_EQ(vm->attachFlags, 0u);
    EXPECT_EQ(vm->cnxPath, nullptr);
    EXPECT_NE(qtest::ReadFile(record_).find("< CONNECT " + cfg_ + " rux-vmdb\n"),
              std::string::npos);
    // Nothing of the VM process's tree, and no connection left over.
    EXPECT_NE(Read(node_ + "ruxMounted/"), "1");
    EXPECT_NE(Read(node_ + "status/"), "busy");
    EXPECT_EQ(Connections(), 0);
    // Closed, and gone from host services, before the next open.
    QuillonHandle closed = vm_;
    CloseVM();
    int64 deadline = WaitUntil_NowMs() + 30000;
    while ((QuillonHandle_Lookup(closed, QUILLON_HANDLETYPE_VM, nullptr) != nullptr ||
            Read(node_ + "cfgPath/") != "(unset)") &&
           WaitUntil_RemainingMs(deadline) > 0) {
      sched_yield();
    }
    qtest::WriteFile(record_, "");
  }
}

} // namespace
