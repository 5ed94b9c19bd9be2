// The command framework: the worker limit and what happens past it, commands
// inside a mounted subtree, final statuses that remove elements made through a
// connection, the result writers that never overwrite a final status, and the
// request texts of failed starts.
#include "lib/vmhostsvcs/vmhsCmd.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "lib/user/msg.h"
#include "lib/vmdbcnx/vmdbCnxTestInt.h"
#include "lib/vmdbschema/vmhsSchema.h"
#include "lib/vmhostsvcs/vmhsTestInt.h"

namespace {

// Workers that wait until the test lets them go.
struct Gate {
  // Guards the two counters below, which the worker threads and the test both change.
  std::mutex lock;
  std::condition_variable cv;
  // Workers now inside the gate; it falls again when one is let go, so it is not a total of
  // starts.
  int running = 0;
  int permits = 0; // workers that may end
};
Gate gate;

// Counts itself in, sleeps until a permit is there, takes exactly one and only then reports done.
// With permits = 1 and ten sleepers, one leaves and nine go back to sleep.
void VmhsTestBlockingWorker(VmdbCtx *ctx, const char *opPath) {
  std::unique_lock<std::mutex> l(gate.lock);
  gate.running++;
  gate.cv.notify_all();
  // The predicate makes a permit given before the wait count too, and keeps wake-ups meant for the
  // test from letting a worker through.
  gate.cv.wait(l, [] { return gate.permits > 0; });
  gate.permits--;
  gate.running--;
  // The gate is released before the database call, so a slow status write holds up neither the
  // test nor the other workers.
  l.unlock();
  VMHSCmdSetDone(ctx, opPath);
}

using VmhsCmd = VmhsFixture;

TEST_F(VmhsCmd, TheEleventhWorkerWaitsForNoOne) {
  ASSERT_EQ(Start(), 0);
  gate.permits = 0;
  // The last two arguments are impersonate and worker. Worker must be TRUE: run inline, the first
  // handler would block the poll loop with no permit ever given.
  ASSERT_EQ(VMHSCmd_RegisterHandler(vmhs_->cmds, (host_ + "vms/cmd/##/op/register/").c_str(),
                                    VmhsTestBlockingWorker, FALSE, TRUE),
            0);
  std::vector<std::string> cmds;
  for (int i = 0; i < 10; i++) {
    cmds.push_back(Command(host_ + "vms/cmd/##", "register"));
  }
  Run();
  {
    std::unique_lock<std::mutex> l(gate.lock);
    // With no permits given, none of the ten can leave, so a count of 10 proves that they all run
    // at the same time.
    ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(10), [] { return gate.running == 10; }));
  }
  std::string eleventh = Command(host_ + "vms/cmd/##", "register");
  Run();
  // All ten still hold their places here, so an error already written shows that the command was
  // refused at once and not queued.
  EXPECT_EQ(Get(eleventh + "status/"), "error");
  EXPECT_EQ(Get(eleventh + "status/error/errCode/"), "-43");
  EXPECT_EQ(Get(eleventh + "status/error/errMsg/"),
            "Too many concurrent operations in progress. Please try again later");
  // One worker ends: the next command takes its place while nine still run.
  {
    std::lock_guard<std::mutex> l(gate.lock);
    gate.permits = 1;
  }
  gate.cv.notify_all();
  // Waits for workerCount and not gate.running, which falls before the worker has written its
  // status and given up its place; a command sent in between could still be refused.
  ASSERT_TRUE(Until([this] {
    std::lock_guard<std::mutex> l(vmhs_->workerLock);
    return vmhs_->workerCount == 9;
  }));
  std::string next = Command(host_ + "vms/cmd/##", "register");
  Run();
  {
    std::unique_lock<std::mutex> l(gate.lock);
    ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(10), [] { return gate.running == 10; }))
        << "the next command runs";
  }
  EXPECT_NE(Get(next + "status/"), "error");
  {
    std::lock_guard<std::mutex> l(gate.lock);
    // Far more permits than the ten sleepers need, so every one leaves. The surplus stays in the
    // global gate, which is why this test sets permits to 0 at its start.
    gate.permits = 1000;
  }
  gate.cv.notify_all();
  ASSERT_TRUE(Until([this] {
    std::lock_guard<std::mutex> l(vmhs_->workerLock);
    return vmhs_->workerCount == 0;
  }));
  for (const std::string &c : cmds) {
    EXPECT_EQ(Get(c + "status/"), "done") << c;
  }
  ASSERT_TRUE(Until([&] { return Get(next + "status/") == "done"; }));
}

// Needs no lock: its handler is registered with worker FALSE and so runs on the poll loop, not on
// a worker thread.
int inlineCalls = 0;
void VmhsTestInline(VmdbCtx *ctx, const char *opPath) {
  inlineCalls++;
  VMHSCmdSetDone(ctx, opPath);
}

TEST_F(VmhsCmd, FinalStatusRemovesOnlyWhatAPeerMade) {
  ASSERT_EQ(Start(), 0);
  inlineCalls = 0;
  ASSERT_EQ(VMHSCmd_RegisterHandler(vmhs_->cmds, (host_ + "vms/cmd/##/op/register/").c_str(),
                                    VmhsTestInline, FALSE, FALSE),
            0);
  std::string local = Command(host_ + "vms/cmd/##", "register");
  // The id "##1_1" marks the element as made through a connection; the one above is local.
  std::string peer = Command(host_ + "vms/cmd/##", "register", {}, "##1_1");
  Run();
  // Both handlers ran, so the missing peer element below was removed after its command and not
  // merely overlooked.
  EXPECT_EQ(inlineCalls, 2);
  EXPECT_EQ(Get(local + "status/"), "done");
  EXPECT_EQ(Get(peer + "op/"), "(unset)") << "the peer keeps its own copy";
  // An operation nobody registered is left alone.
  std::string other = Command(host_ + "vms/cmd/##", "unregister");
  Run();
  EXPECT_EQ(Get(other + "status/"), "(unset)");
  EXPECT_EQ(inlineCalls, 2);
}

// A VM of another database, mounted into this one: its commands are its
// owner's, even where a registry of this database watches the same paths.
TEST_F(VmhsCmd, CommandsInsideAMountAreLeftToTheirOwner) {
  ASSERT_EQ(Start(), 0);
  inlineCalls = 0;
  VmdbTestPublisher publisher;
  ASSERT_TRUE(publisher.Start([](VmdbDb *db, VmdbCtx *ctx, VmdbPoll *) {
    // The path set here gives the test a value to wait for once the subtree is mounted.
    return VmdbSchema_RunTopLevel(db, VMDB_SCHEMA_START_REDUCED) >= 0 &&
           Vmdb_Set(ctx, "/vm/#1/cfgPath/", "/elsewhere/vm.rux") >= 0;
  }));
  char cnx[VMDB_MAX_PATH];
  VmdbTestUseWait(ctx(), &loop_);
  ASSERT_EQ(VmdbTestConnectFd(s_.db(), VMDB_CNX_MODE_SUB, loop_.poll(), publisher.TakeFd(0),
                              "tester", cnx),
            0);
  ASSERT_EQ(VmdbMnt_Mount(ctx(), cnx, "/vm/#1/", "/vm/#aa/", 10000), 0);
  // The mounted content arrives through the connection, so the test waits for it before it
  // registers handlers and sends commands there.
  ASSERT_TRUE(Until([this] { return Get("/vm/#aa/cfgPath/") == "/elsewhere/vm.rux"; }));
  // Both VMs get the same handler and flags, which leaves the mount as the only difference that
  // can explain a command not running.
  for (const char *vm : {"/vm/#aa/", "/vm/#bb/"}) {
    ASSERT_EQ(VMHSCmd_RegisterHandler(vmhs_->cmds,
                                      (std::string(vm) + "cmd/##/op/getScreenshot/").c_str(),
                                      VmhsTestInline, FALSE, FALSE),
              0);
  }
  std::string mounted = Command("/vm/#aa/cmd/##", "getScreenshot", {}, "##5");
  std::string local = Command("/vm/#bb/cmd/##", "getScreenshot", {}, "##5");
  // The owner holds it under the id its connection gives it.
  ASSERT_TRUE(Until([&] {
    return publisher.Ask("children /vm/#1/cmd/").find("_##5/") != std::string::npos;
  })) << "the command reached its owner";
  Run();
  // Counted from the 0 set at the start: two commands were sent, and a dispatcher that ignored the
  // mount would make this 2.
  EXPECT_EQ(inlineCalls, 1) << "only the local command ran here";
  EXPECT_EQ(Get(local + "status/"), "done");
  VmdbCnx_Destroy(s_.db(), nullptr);
  Run();
  EXPECT_EQ(publisher.Quit(), 0);
}

TEST_F(VmhsCmd, ResultWritersKeepAFinalStatus) {
  ASSERT_EQ(Start(), 0);
  std::string vm = Manage("a.rux", "config.version = \"8\"\n");
  // A command element of the VM and a request of its configuration queue.
  std::string cmd = vm + "cmd/##9/";
  ASSERT_EQ(Set(cmd + "op/", "setCfgState"), 0);
  std::string req = vm + "rux/cfgState/req/#9/";
  ASSERT_EQ(Set(req + "param/cmdPath/", cmd), 0);
  ASSERT_EQ(Set(vm + "rux/cfgState/new/", req), 0);
  VmdbCtx *c = ctx();
  // The writer takes the operation path, "cmd/##9/op/setCfgState/" below the VM, but the status
  // lands beside "op/", at "cmd/##9/status/".
  std::string op = cmd + "op/setCfgState/";

  EXPECT_EQ(VMHSSetCmdResult(c, op.c_str(), 0, nullptr), 0);
  EXPECT_EQ(Get(cmd + "status/"), "done");
  // A late result is dropped, yet the call returns 0: callers do not see it as a failure.
  EXPECT_EQ(VMHSSetCmdResult(c, op.c_str(), -1, "late"), 0);
  EXPECT_EQ(Get(cmd + "status/"), "done");

  EXPECT_EQ(VMHSSetReqResult(c, req.c_str(), 0, nullptr), 0);
  EXPECT_EQ(Get(req + "status/"), "done");
  EXPECT_EQ(Get(vm + "rux/cfgState/new/"), "(unset)");
  EXPECT_EQ(VMHSSetReqResult(c, req.c_str(), VMDB_E_FAIL, "late"), 0);
  EXPECT_EQ(Get(req + "status/"), "done");
}

TEST_F(VmhsCmd, FailedRequestsSayWhy) {
  ASSERT_EQ(Start(), 0);
  std::string vm = Manage("a.rux", "config.version = \"8\"\n");
  struct Case {
    VmdbResult code;
    // Handed to the writer; null in the two cases where the writer has to supply the wording
    // itself.
    const char *text;
    // Expected in "status/error/id/": the code as decimal text, except that VMDB_E_MESSAGE gives
    // the word "errorText".
    const char *id;
    const char *shown; // a part of the text shown
  };
  const Case cases[] = {
      {VMDB_E_MESSAGE, "the file is bad", "errorText", "the file is bad"},
      {VMDB_E_LAUNCH_FAILED, nullptr, "-46",
       "The virtual machine could not start. Make sure Qorvex Tarnwell is installed correctly and "
       "you have rights to run the software and access all directories it uses, including "
       "directories in which the software is installed, directories containing the virtual disk "
       "and configuration files, and directories for temporary files."},
      {VMDB_E_CONNECT_FAILED, nullptr, "-45", "Qorvex Tarnwell cannot connect"},
      {VMDB_E_STALE, "Stale data", "-20", "Stale data"},
  };
  int n = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    // Each case takes a fresh request, #1 to #4, because a final status is not overwritten: a
    // shared one would keep the first case's error.
    std::string req = vm + "rux/execState/req/#" + std::to_string(n++) + "/";
    // "progress" is not a final status, so the error may replace it.
    ASSERT_EQ(Set(req + "status/", "progress"), 0);
    EXPECT_EQ(VMHSSetReqResult(ctx(), req.c_str(), c.code, c.text), 0);
    EXPECT_EQ(Get(req + "status/"), "error");
    EXPECT_EQ(Get(req + "status/error/id/"), c.id);
    EXPECT_NE(Get(req + "status/error/text/").find(c.shown), std::string::npos)
        << Get(req + "status/error/text/");
  }
}

// The text of a start that failed comes from the message catalogue.
const char *VmhsTestLookup(void *, const char *id) {
  // The %s is filled with the product's name, as the expected text of the test below shows. Other
  // ids get null, meaning no entry.
  return strcmp(id, "msg.vmhs.vmCannotStart") == 0 ? "%s would not start here." : nullptr;
}

TEST_F(VmhsCmd, TheCannotStartTextIsTheCatalogues) {
  ASSERT_EQ(Start(), 0);
  std::string vm = Manage("a.rux", "config.version = \"8\"\n");
  static int data;
  MsgCatalog catalog = {&data, VmhsTestLookup, nullptr};
  Msg_SetCatalog(&catalog, "en");
  std::string req = vm + "rux/execState/req/#1/";
  ASSERT_EQ(Set(req + "status/", "progress"), 0);
  EXPECT_EQ(VMHSSetReqResult(ctx(), req.c_str(), VMDB_E_LAUNCH_FAILED, nullptr), 0);
  // The catalogue is global, so it is taken out again for the tests that follow. The text is
  // already stored in the request, and the checks below still find it.
  Msg_SetCatalog(nullptr, nullptr);
  EXPECT_EQ(Get(req + "status/error/id/"), "-46");
  EXPECT_EQ(Get(req + "status/error/text/"), "Qorvex Tarnwell would not start here.");
}

TEST_F(VmhsCmd, BusyMarksAndExecutionState) {
  ASSERT_EQ(Start(), 0);
  std::string vm = Manage("a.rux", "config.version = \"7\"\n");
  std::string cmd = vm + "cmd/##3/";
  // Reads backwards as a truth value: VMDB_S_FALSE is 1 and means idle, VMDB_S_OK is 0 and means
  // busy. Compare with the constants, not with a plain if.
  EXPECT_EQ(VMHSIsBusy(ctx(), vm.c_str()), VMDB_S_FALSE);
  // The mark is set inside an open transaction to show that VMHSSetBusy does not end one that its
  // caller began.
  ASSERT_EQ(Vmdb_BeginTransaction(ctx()), 0);
  EXPECT_EQ(VMHSSetBusy(ctx(), vm.c_str(), cmd.c_str(), TRUE), 0);
  EXPECT_FALSE(Vmdb_NotInTransaction(ctx())) << "the caller's transaction stays open";
  ASSERT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
  EXPECT_EQ(VMHSIsBusy(ctx(), vm.c_str()), VMDB_S_OK);
  // The same command path names the mark to clear, this time with no transaction open around the
  // call.
  EXPECT_EQ(VMHSSetBusy(ctx(), vm.c_str(), cmd.c_str(), FALSE), 0);
  EXPECT_EQ(VMHSIsBusy(ctx(), vm.c_str()), VMDB_S_FALSE);
  struct Case {
    const char *word;
    int state;
  };
  // An unreadable state also gives 0, so it is the 1 and the 2 that prove the stored word is
  // really read.
  for (const Case &c : {Case{"poweredOff", 0}, Case{"poweredOn", 1}, Case{"suspended", 2}}) {
    ASSERT_EQ(Set(vm + "rux/execState/val/", c.word), 0);
    EXPECT_EQ(VMHSGetExecState(ctx(), vm.c_str()), c.state) << c.word;
  }
}

} // namespace
