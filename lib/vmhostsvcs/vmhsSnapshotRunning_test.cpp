// Snapshot operations of a running VM, end to end with the stand-in process:
// forwarded into the process's snapshot table and ended when the forwarded
// command ends, or turned into power commands of the VM for a revert.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsSnapshotTestInt.h"

namespace {

const char kVm[] = "config.version = \"8\"\nvirtualHW.version = \"4\"\ndisplayName = \"Live\"\n";

class VmhsSnapshotRunning : public VmhsSnapshotFixture {
 protected:
  void SetUp() override {
    VmhsSnapshotFixture::SetUp();
    ASSERT_EQ(Start(), 0);
    vm_ = Manage("vm.rux", kVm);
  }
  void PowerOn() {
    std::string on = Cmd("powerOn");
    ASSERT_EQ(Await(on), "done") << ErrorOf(on) << Log();
    ASSERT_EQ(State(), (uint32)VMHS_CNX_CONNECTED);
  }
  // Waits for the process to exit and then for the connection to be dropped, so a following
  // PowerOn starts from a VM without a process.
  void PowerOff() {
    std::string off = Cmd("powerOff");
    ASSERT_EQ(Await(off), "done") << ErrorOf(off) << Log();
    EXPECT_EQ(WaitStandin(), 0) << Log();
    EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
  }
  std::set<int> Tree() {
    std::set<int> out;
    for (const std::string &e : VmdbText_Elements(ctx(), vm_ + "snapshot/tree/")) {
      out.insert(atoi(Get(e + "snapshotUID/").c_str()));
    }
    return out;
  }
  // Counts whole lines only, so "snapshot consolidate" is not found inside "snapshot consolidate
  // done". The added newline lets the first line match too.
  int Count(const std::string &line) {
    std::string log = "\n" + Log();
    int n = 0;
    // Moves on by one character because neighbouring lines share a newline: two "snapshot stun"
    // lines in a row match at 0 and 14, and skipping the whole match would lose the second.
    for (size_t at = log.find("\n" + line + "\n"); at != std::string::npos;
         at = log.find("\n" + line + "\n", at + 1)) {
      n++;
    }
    return n;
  }
};

TEST_F(VmhsSnapshotRunning, ATakeIsForwardedAndItsUidComesBack) {
  PowerOn();
  std::string take = Cmd("createSnapshot", {{"in/displayName/", "Running"}});
  ASSERT_EQ(Await(take), "done") << ErrorOf(take) << Log();
  int uid = atoi(Get(take + "op/createSnapshot/out/snapshotUID/").c_str());
  EXPECT_GT(uid, 0);
  EXPECT_TRUE(Logged("snapshot take " + std::to_string(uid))) << Log();
  EXPECT_EQ(Tree(), std::set<int>{uid}) << "the tree was not republished";
  for (const std::string &e : VmdbText_Elements(ctx(), vm_ + "rux/snapshot/cmd/")) {
    // The length is checked first, since size() - 4 would wrap around for a shorter path and
    // compare would throw.
    if (e.size() >= 4 && e.compare(e.size() - 4, 4, "/##/") == 0) {
      continue; // the template of a command array
    }
    ADD_FAILURE() << "the forwarded command stayed: " << e << " " << Get(e + "op/") << " "
                  << Get(e + "status/");
  }
  ExpectIdle();

  std::string fork = Cmd("snapshotFork", {{"in/clones/#1/cfgFile/", Path("clone/clone.rux")},
                                          {"in/clones/#1/displayName/", "Clone"}});
  ASSERT_EQ(Await(fork), "done") << ErrorOf(fork) << Log();
  // A fork takes a snapshot of its own, so its uid is higher than that of the take before it.
  EXPECT_GT(atoi(Get(fork + "op/snapshotFork/out/snapshotUID/").c_str()), uid);
  std::string none = Cmd("snapshotFork");
  EXPECT_EQ(Await(none), "error");
  EXPECT_EQ(Get(none + "status/error/errCode/"), "-6");
  ExpectIdle();
  PowerOff();

  // The clone list is filled in this time, so the refusal can only come from the VM being off.
  std::string off = Cmd("snapshotFork", {{"in/clones/#1/cfgFile/", Path("c.rux")}});
  EXPECT_EQ(Await(off), "error");
  EXPECT_EQ(ErrorOf(off), "-44 You can only fork running virtual machines");
  ExpectIdle();
}

TEST_F(VmhsSnapshotRunning, StunAndUnstunOnlyWhenTheStateChanges) {
  struct Step {
    const char *op;
    bool forwarded;
    const char *stunned; // "rux/snapshot/stunned" after it (NULL: not read)
  };
  struct Case {
    const char *name;
    bool running;
    // The steps build on each other: the second beginCreateSnapshot is not forwarded because the
    // first has already stunned the VM.
    std::vector<Step> steps;
  } cases[] = {
      {"off",
       false,
       {{"beginCreateSnapshot", false, nullptr}, {"cancelCreateSnapshot", false, nullptr}}},
      {"running",
       true,
       {{"cancelCreateSnapshot", false, "0"},
        {"beginCreateSnapshot", true, "1"},
        {"beginCreateSnapshot", false, "1"},
        {"cancelCreateSnapshot", true, "0"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.running) {
      PowerOn();
    }
    for (const Step &s : c.steps) {
      SCOPED_TRACE(s.op);
      bool stun = std::string(s.op) == "beginCreateSnapshot";
      std::string line = stun ? "snapshot stun" : "snapshot unstun";
      // The log keeps the lines of earlier steps, so only the difference shows whether this step
      // reached the process.
      int before = Count(line);
      std::string cmd = Cmd(s.op);
      EXPECT_EQ(Await(cmd), "done") << ErrorOf(cmd) << Log();
      EXPECT_EQ(Count(line), before + (s.forwarded ? 1 : 0)) << Log();
      if (s.stunned != nullptr) {
        EXPECT_EQ(Get(vm_ + "rux/snapshot/stunned/"), s.stunned);
      }
      ExpectIdle();
    }
    if (c.running) {
      PowerOff();
    }
  }
}

TEST_F(VmhsSnapshotRunning, AConsolidationFollowsItsStateAndItsCancel) {
  {
    // The VM's "status" is the process's own.
    qtest::ScopedEnv busy("QORVEX_RUX_STANDIN_SNAPSHOT", "statusBusy");
    PowerOn();
    // The status comes from the process and may arrive after the power-on is done, so the command
    // has to wait for it.
    ASSERT_TRUE(Until([&] { return Get(vm_ + "status/") == "busy"; }));
    std::string cmd = Cmd("snapshotConsolidate");
    EXPECT_EQ(Await(cmd), "error");
    EXPECT_EQ(ErrorOf(cmd), "-44 Please wait until the virtual machine is fully powered on or "
                            "powered off to consolidate.");
    // The refusal happens before anything is forwarded to the process.
    EXPECT_FALSE(Logged("snapshot consolidate")) << Log();
    ExpectIdle();
    PowerOff();
  }
  // Set only after the first process has ended, so the next PowerOn starts one that holds.
  qtest::ScopedEnv hold("QORVEX_RUX_STANDIN_SNAPSHOT", "holdConsolidate");
  PowerOn();

  // The process holds at half way until the command is cancelled.
  std::string cancelled = Cmd("snapshotConsolidate", {}, true);
  // The cancel was written in the same commit as the operation, so no timing between the two is
  // involved. The command ends with the cancel code and not as a message.
  EXPECT_EQ(Await(cancelled), "error") << Log();
  EXPECT_EQ(Get(cancelled + "status/error/errCode/"), "-48") << ErrorOf(cancelled);
  EXPECT_EQ(Get(cancelled + "allowCancel/"), "1");
  EXPECT_TRUE(Logged("snapshot consolidate cancelled")) << Log();
  ExpectIdle();
  PowerOff();
}

TEST_F(VmhsSnapshotRunning, AConsolidationOfARunningVMEndsWithTheProcess) {
  PowerOn();
  std::string cmd = Cmd("snapshotConsolidate");
  EXPECT_EQ(Await(cmd), "done") << ErrorOf(cmd) << Log();
  EXPECT_TRUE(Logged("snapshot consolidate done")) << Log();
  ExpectIdle();
  PowerOff();
}

TEST_F(VmhsSnapshotRunning, ARevertPowersOffRevertsAndPowersOnAgain) {
  struct Case {
    const char *name;
    bool suppress;
    const char *end; // the execution state once the command is done
  };
  const Case cases[] = {
      {"powered on again", false, "poweredOn"},
      {"power-on suppressed", true, "suspended"}, // ready to resume from the snapshot
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PowerOn();
    std::string take = Cmd("createSnapshot", {{"in/displayName/", c.name}});
    ASSERT_EQ(Await(take), "done") << ErrorOf(take) << Log();
    std::string uid = Get(take + "op/createSnapshot/out/snapshotUID/");
    // A new process has another pid, which is how the test tells a real power-on from a VM that
    // kept running.
    pid_t first = LastPid();
    // Counted after the take and before the revert, so the one extra element allowed at the end is
    // the revert command itself; its power-off and power-on commands must be gone.
    size_t cmds = VmdbText_Elements(ctx(), vm_ + "cmd/").size();
    std::string revert = Cmd("revertToSnapshot", {{"in/snapshotUID/", uid},
                                                  {"in/suppressPowerOn/", c.suppress ? "1" : "0"}});
    ASSERT_EQ(Await(revert), "done") << ErrorOf(revert) << Log();
    // The snapshot was taken while the VM ran, so its type is "poweredOn" even where the power-on
    // is suppressed.
    EXPECT_EQ(Get(revert + "op/revertToSnapshot/out/snapshotType/"), "poweredOn");
    EXPECT_TRUE(Logged("execState poweredOff")) << Log();
    EXPECT_EQ(Get(vm_ + "rux/execState/val/"), c.end);
    EXPECT_EQ(LastPid() != first, !c.suppress) << "no new process for the power-on";
    ExpectIdle();
    EXPECT_EQ(VmdbText_Elements(ctx(), vm_ + "cmd/").size(), cmds + 1)
        << "the power commands of the revert stayed";
    if (!c.suppress) {
      PowerOff();
    } else {
      // No process was started after the revert, so there is nothing to power off, only the old
      // one to wait for.
      EXPECT_EQ(WaitStandin(), 0) << Log();
    }
  }
}

TEST_F(VmhsSnapshotRunning, ARevertOfAVMThatKeepsItsProcessDoesNotWaitForever) {
  std::string vm = vm_;
  Write("kept.rux", kVm);
  char kept[VMDB_MAX_PATH] = "";
  // Managed with the start flag, this VM has a process before it is powered on and keeps it after
  // power-off.
  ASSERT_EQ(VMHS_ManageVM(vmhs_, Path("kept.rux").c_str(), VMHS_MANAGE_START, 0, kept), 0);
  vm_ = kept;
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_CONNECTED; })) << Log();
  PowerOn();
  std::string take = Cmd("createSnapshot", {{"in/displayName/", "kept"}});
  ASSERT_EQ(Await(take), "done") << ErrorOf(take) << Log();
  std::string revert = Cmd("revertToSnapshot",
                           {{"in/snapshotUID/", Get(take + "op/createSnapshot/out/snapshotUID/")},
                            {"in/suppressPowerOn/", "1"}});
  // The process stays connected here, so a revert that waited for the connection to close would
  // never end.
  ASSERT_EQ(Await(revert), "done") << ErrorOf(revert) << Log();
  EXPECT_EQ(Get(vm_ + "rux/execState/val/"), "suspended");
  ExpectIdle();
  // Powering off does not end this process, so the service is stopped before waiting for it.
  Stop();
  WaitStandin();
}

TEST_F(VmhsSnapshotRunning, AProcessThatEndsDuringATakeEndsTheCommand) {
  qtest::ScopedEnv exit("QORVEX_RUX_STANDIN_SNAPSHOT", "exitOnTake");
  PowerOn();
  std::string take = Cmd("createSnapshot", {{"in/displayName/", "lost"}});
  // The process is gone and cannot answer, so the command has to be ended on this side, with a
  // text that names the power-off as the cause.
  EXPECT_EQ(Await(take), "error") << Log();
  EXPECT_EQ(ErrorOf(take), "-44 Error taking snapshot: The virtual machine powered off before the "
                           "snapshot could be taken.");
  EXPECT_TRUE(Logged("snapshot take: exiting")) << Log();
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
  ExpectIdle();
  WaitStandin();
}

} // namespace
