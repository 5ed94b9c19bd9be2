// Power commands of a managed VM end to end: a power-on starts the stand-in
// process and mounts it, the process serves the requests through the mount,
// and once it is off or suspended it is unmounted and the node reloaded.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsLaunchTestInt.h"

namespace {

// The tests depend on these values. The name "Power" is read back from the node to show that it
// was reloaded from the file, and hardware version 4 is what the upgrade test expects to find
// raised to 7.
const char kVm[] = "config.version = \"8\"\nvirtualHW.version = \"4\"\ndisplayName = \"Power\"\n";

// Each test begins with host services started and one VM managed but not powered on. vm_ is the
// VM's path in the database and ends in a slash, so relative keys such as "cmd/##" are appended to
// it directly.
class VmhsPower : public VmhsLaunchFixture {
 protected:
  // The start is asserted rather than expected because a fatal failure in SetUp makes gtest skip
  // the test body, so no test runs against a host that did not come up.
  void SetUp() override {
    VmhsLaunchFixture::SetUp();
    ASSERT_EQ(Start(), 0);
    vm_ = Manage("vm.rux", kVm);
  }
  // Joins the code and message with one space so that a single comparison covers both, as in "-43
  // The virtual machine is not powered on". The command path must end in a slash.
  std::string ErrorOf(const std::string &cmd) {
    return Get(cmd + "status/error/errCode/") + " " + Get(cmd + "status/error/errMsg/");
  }
  // The executable the host starts for a VM; NULL: the stand-in.
  VmdbResult UseRux(const char *exe) {
    return Set(host_ + "setup/ruxFilePath/release/", exe != nullptr ? exe : QORVEX_RUX_STANDIN);
  }
  // Sets "run" of the jobs #1 to #count in one commit; the first job's path.
  std::string RunJobs(int count) {
    // One commit makes the host see all the jobs together, which is what lets the later ones
    // compete with the first. The checks use EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    EXPECT_EQ(Vmdb_BeginTransaction(ctx()), 0);
    for (int i = 1; i <= count; i++) {
      std::string job = vm_ + "rux/upgradeJob/#" + std::to_string(i) + "/";
      EXPECT_EQ(Vmdb_SetBool(ctx(), (job + "run/").c_str(), TRUE), 0);
    }
    EXPECT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
    return vm_ + "rux/upgradeJob/#1/";
  }
};

TEST_F(VmhsPower, PowerOnMountsTheProcessAndPowerOffEndsIt) {
  std::string on = Cmd("powerOn");
  EXPECT_EQ(Await(on), "done") << ErrorOf(on) << Log();
  EXPECT_EQ(State(), (uint32)VMHS_CNX_CONNECTED);
  EXPECT_EQ(Get(vm_ + "rux/execState/val/"), "poweredOn");
  EXPECT_EQ(Get(vm_ + "ruxMounted/"), "1");
  EXPECT_TRUE(Logged("execState poweredOn")) << Log();

  std::string off = Cmd("powerOff");
  EXPECT_EQ(Await(off), "done") << ErrorOf(off) << Log();
  // The command is done before the process has ended and been let go, so the exit is waited for
  // first and the unmounted state is then polled. The node's own content can be read only after
  // that.
  EXPECT_EQ(WaitStandin(), 0) << Log();
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
  EXPECT_EQ(VMHSGetExecState(ctx(), vm_.c_str()), 0);
  EXPECT_EQ(Get(vm_ + "rux/cfgState/val/name/"), "Power") << "the node was not reloaded";
}

TEST_F(VmhsPower, EachCommandEndsInTheStateItAsksFor) {
  struct Step {
    const char *op;
    const char *state; // "rux/execState/val" once the command is done (NULL: not checked)
    bool ends;         // the process ends and the node is reloaded
  };
  // All cases run on the same VM, one after the other. A new case must therefore end with a step
  // that leaves the VM off, or the next case's "powerOn" would be refused.
  struct Case {
    const char *name;
    std::vector<Step> steps;
  } cases[] = {
      {"power off", {{"powerOn", "poweredOn", false}, {"powerOff", "poweredOff", true}}},
      {"suspend and resume",
       {{"powerOn", "poweredOn", false},
        {"suspend", "suspended", true},
        {"resume", "poweredOn", false},
        {"powerOff", "poweredOff", true}}},
      {"reset",
       {{"powerOn", "poweredOn", false},
        {"reset", "poweredOn", false},
        {"powerOff", "poweredOff", true}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const Step &step : c.steps) {
      SCOPED_TRACE(step.op);
      // Taken before the command is issued so that a reset can be shown to keep its process. For
      // the other commands the value is not used.
      pid_t before = LastPid();
      std::string cmd = Cmd(step.op);
      ASSERT_EQ(Await(cmd), "done") << ErrorOf(cmd) << Log();
      // A command that ends the process is followed through to the unmount here, before the
      // execution state is compared below. That way the value compared comes from the reloaded
      // node and not from the mount that is going away.
      if (step.ends) {
        EXPECT_EQ(WaitStandin(), 0) << Log();
        EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
        EXPECT_EQ(Get(vm_ + "rux/cfgState/val/name/"), "Power") << "the node was not reloaded";
      } else {
        EXPECT_EQ(State(), (uint32)VMHS_CNX_CONNECTED);
        EXPECT_EQ(Get(vm_ + "ruxMounted/"), "1");
      }
      if (step.state != nullptr) {
        EXPECT_EQ(Get(vm_ + "rux/execState/val/"), step.state);
      }
      if (std::string(step.op) == "reset") {
        EXPECT_EQ(LastPid(), before) << "a reset started another process";
        EXPECT_TRUE(Logged("execState poweredOff reset")) << Log();
      }
      EXPECT_EQ(VMHSIsBusy(ctx(), vm_.c_str()), VMDB_S_FALSE);
    }
  }
}

TEST_F(VmhsPower, ASuspendedVMIsStillSuspendedWhenReloaded) {
  ASSERT_EQ(Await(Cmd("powerOn")), "done") << Log();
  ASSERT_EQ(Await(Cmd("suspend")), "done") << Log();
  // The process must be gone and unmounted before the file is loaded again below; otherwise the
  // "suspended" that is read could still come from the process rather than from the file.
  EXPECT_EQ(WaitStandin(), 0) << Log();
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
  EXPECT_NE(Read("vm.rux").find("checkpoint.vmState = \"vm.vmss\""), std::string::npos)
      << Read("vm.rux");
  EXPECT_TRUE(qtest::Exists(Path("vm.vmss")));
  // The file alone decides: a new host reading it sees the suspended VM.
  ASSERT_EQ(VMHSVMLoadConfig(Record(vm_), nullptr), VMDB_S_OK);
  EXPECT_EQ(Get(vm_ + "rux/execState/val/"), "suspended");

  // The resumed process starts suspended and uses the state up.
  std::string resume = Cmd("resume");
  ASSERT_EQ(Await(resume), "done") << ErrorOf(resume) << Log();
  EXPECT_TRUE(Logged("checkpoint cleared")) << Log();
  // Both halves of the saved state must go: the reference in the configuration and the file it
  // names. This is also why the VM reads "poweredOff" and not "suspended" after the last reload.
  EXPECT_EQ(Read("vm.rux").find("checkpoint.vmState"), std::string::npos) << Read("vm.rux");
  EXPECT_FALSE(qtest::Exists(Path("vm.vmss")));
  ASSERT_EQ(Await(Cmd("powerOff")), "done") << Log();
  EXPECT_EQ(WaitStandin(), 0) << Log();
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
  EXPECT_EQ(Get(vm_ + "rux/execState/val/"), "poweredOff");
}

TEST_F(VmhsPower, AnEndedProcessIsReapedWithoutHelp) {
  struct Case {
    const char *name;
    const char *end; // the command that ends the process
    // Handed over as a plain pointer, so the list must end in a null pointer. A list holding
    // nothing else means no extra arguments and replaces those of the case before.
    std::vector<const char *> args;
  } cases[] = {
      {"powered off", "powerOff", {nullptr}},
      {"suspended", "suspend", {nullptr}},
      {"connection dropped", nullptr, {"--drop-after-mount", nullptr}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VMHS_SetRuxExtraArgs(vmhs_, c.args.data());
    std::string on = Cmd("powerOn");
    std::string answer = Await(on);
    // Error -51 is accepted only in the case where the process itself drops the connection. In the
    // other two cases the power-on has to succeed.
    if (c.end == nullptr && answer != "done") {
      // The drop right after the answer may reach the command first: a lost peer.
      ASSERT_EQ(answer + " " + Get(on + "status/error/errCode/"), "error -51") << Log();
    } else {
      ASSERT_EQ(answer, "done") << Log();
    }
    pid_t pid = LastPid();
    ASSERT_GT(pid, 0);
    if (c.end != nullptr) {
      ASSERT_EQ(Await(Cmd(c.end)), "done") << Log();
    }
    // Only the host's loop runs here: nobody else waits for the child.
    int status = -1;
    EXPECT_TRUE(Until([&] { return VMHSLaunchReaped(pid, &status) != FALSE; })) << Log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A child that has exited keeps its /proc entry until its parent waits for it, so a missing
    // entry shows that the host really collected it.
    EXPECT_FALSE(qtest::Exists("/proc/" + std::to_string(pid))) << "a zombie is left";
    EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
    // This case leaves the VM suspended, while the next one begins with "powerOn" and expects a VM
    // that is off. Resuming and powering off brings it back to that state.
    if (std::string(c.name) == "suspended") {
      ASSERT_EQ(Await(Cmd("resume")), "done") << Log();
      ASSERT_EQ(Await(Cmd("powerOff")), "done") << Log();
      EXPECT_EQ(WaitStandin(), 0) << Log();
      EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
    }
  }
}

TEST_F(VmhsPower, CommandsThatDoNotFitTheStateAreRefused) {
  std::string off = Cmd("powerOff");
  EXPECT_EQ(Await(off), "error");
  EXPECT_EQ(ErrorOf(off), "-43 The virtual machine is not powered on");
  EXPECT_EQ(Get(vm_ + "rux/execState/new/"), "(unset)") << "the refused request stayed";

  // The second command arrives while the first waits for its process.
  VMHS_SetRuxExtraArgs(vmhs_, std::vector<const char *>{"--delay=300", nullptr}.data());
  std::string first = Cmd("powerOn");
  // Both commands are written before either is awaited. Awaiting the first one here would complete
  // the power-on, and the second would then get the "already powered on" refusal that is checked
  // further down.
  std::string second = Cmd("powerOn");
  EXPECT_EQ(Await(second), "error");
  EXPECT_EQ(ErrorOf(second), "-43 A power operation is already in progress");
  EXPECT_EQ(Await(first), "done") << ErrorOf(first) << Log();
  std::string again = Cmd("powerOn");
  EXPECT_EQ(Await(again), "error");
  EXPECT_EQ(ErrorOf(again), "-43 The virtual machine is already powered on");
  EXPECT_EQ(Await(Cmd("powerOff")), "done");
  EXPECT_EQ(WaitStandin(), 0) << Log();
}

TEST_F(VmhsPower, AProcessThatCannotStartFailsTheCommand) {
  struct Case {
    const char *name;
    const char *exe; // NULL: the stand-in
    std::vector<const char *> extra;
    std::string want;
  } cases[] = {
      {"ends before listening",
       nullptr,
       {"--exit-before-listen"},
       "-46 Failed to launch peer process"},
      {"missing executable", "/nonexistent/qorvex-rux", {}, "-46 Failed to launch peer process"},
      {"power-on refused",
       nullptr,
       {"--fail-power-on=errorText:No room for this VM"},
       "-1 No room for this VM"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(UseRux(c.exe), 0);
    std::vector<const char *> extra = c.extra;
    // The table leaves out the terminating null pointer, so it is added to a copy. An empty list
    // thus becomes a valid list without arguments and clears the previous case's option.
    extra.push_back(nullptr);
    ASSERT_EQ(VMHS_SetRuxExtraArgs(vmhs_, extra.data()), 0);
    std::string cmd = Cmd("powerOn");
    EXPECT_EQ(Await(cmd), "error");
    // Compares only the beginning of the text, with the length of the wanted string, so a message
    // that goes on after "Failed to launch peer process" still matches.
    EXPECT_EQ(ErrorOf(cmd).compare(0, c.want.size(), c.want), 0) << ErrorOf(cmd);
    if (std::string(c.name) == "power-on refused") {
      EXPECT_EQ(Await(Cmd("powerOff")), "error") << "the process stayed mounted after its refusal";
      EXPECT_EQ(WaitStandin(), 0) << Log();
    }
    EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
    // A failed launch must leave nothing that would block the next command: the VM is not busy, no
    // state request is pending and its callbacks are no longer deferred. The next case relies on
    // this, as it uses the same VM.
    EXPECT_EQ(VMHSIsBusy(ctx(), vm_.c_str()), VMDB_S_FALSE);
    EXPECT_EQ(Get(vm_ + "rux/execState/new/"), "(unset)");
    EXPECT_FALSE(Record(vm_)->callbacksDeferred);
  }
}

TEST_F(VmhsPower, AConnectionDroppedAfterTheMountIsNoticed) {
  const char *const extra[] = {"--drop-after-mount", nullptr};
  ASSERT_EQ(VMHS_SetRuxExtraArgs(vmhs_, extra), 0);
  std::string cmd = Cmd("powerOn");
  // The process drops the connection right after it answers: the answer may
  // reach the command first, or the break, which ends it as a lost peer.
  std::string status = Await(cmd);
  if (status != "done") {
    EXPECT_EQ(status + " " + Get(cmd + "status/error/errCode/"), "error -51") << Log();
  }
  // The lost connection must be recorded whichever came first, the answer or the break, so this is
  // checked for both outcomes of the command.
  EXPECT_TRUE(Until([&] { return Get(vm_ + "ruxDisconnectError/") == "1"; })) << Log();
  EXPECT_EQ(WaitStandin(), 0) << Log();
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
  EXPECT_EQ(Get(vm_ + "rux/cfgState/val/name/"), "Power") << "the node was not reloaded";
  EXPECT_FALSE(Record(vm_)->callbacksDeferred);
}

// A client powers the VM on again as soon as it reads it off, while host
// services still let go of the old process ("ruxMounted" still 1). The
// request waits for the unmount and is then served: a new process starts.
TEST_F(VmhsPower, APowerOnWhileTheOldProcessIsLetGoGetsAnAnswer) {
  struct Case {
    const char *name;
    const char *end;     // the command that ends the process; NULL: it is killed
    const char *refusal; // the power-on may end with this error; NULL: done
  } cases[] = {
      {"powered off", "powerOff", nullptr},
      {"suspended", "suspend", nullptr},
      // Until the reload the node may still read what the process last wrote.
      {"killed", nullptr, "-43 The virtual machine is already powered on"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string on = Cmd("powerOn");
    ASSERT_EQ(Await(on), "done") << ErrorOf(on) << Log();
    pid_t old = LastPid();
    ASSERT_GT(old, 0);
    if (c.end != nullptr) {
      ASSERT_EQ(Await(Cmd(c.end)), "done") << Log();
    } else {
      kill(old, SIGKILL);
    }
    // The power-on has to be issued in this passing state. Waiting until the unmount is complete
    // would test an ordinary power-on instead, so the mounted flag is checked once more before the
    // command is written.
    ASSERT_TRUE(Until([&] { return State() == VMHS_CNX_UNMOUNTING; })) << Log();
    ASSERT_EQ(Get(vm_ + "ruxMounted/"), "1");
    std::string again = Cmd("powerOn");
    std::string status = Await(again);
    // Only the killed case may be refused, since the process had no chance to write that it is
    // off. Once the unmount is complete the node no longer shows the old state, and a second
    // power-on must succeed.
    if (c.refusal != nullptr && status != "done") {
      EXPECT_EQ(status + " " + ErrorOf(again), std::string("error ") + c.refusal) << Log();
      EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
      again = Cmd("powerOn");
      status = Await(again);
    }
    ASSERT_EQ(status, "done") << ErrorOf(again) << Log();
    // "poweredOn" alone could be what the old process left in the node. A different pid shows that
    // the request was served by a process started for it.
    EXPECT_NE(LastPid(), old) << "no new process was started";
    EXPECT_EQ(State(), (uint32)VMHS_CNX_CONNECTED);
    EXPECT_EQ(Get(vm_ + "rux/execState/val/"), "poweredOn");
    EXPECT_EQ(Get(vm_ + "ruxMounted/"), "1");
    EXPECT_EQ(VMHSIsBusy(ctx(), vm_.c_str()), VMDB_S_FALSE);
    // Released once the new process's first answer is seen, maybe a turn later.
    EXPECT_TRUE(Until([&] { return Record(vm_)->pendingPowerReq.empty(); }));
    // The copy is kept under a fixed prefix followed by the VM's own path. Counting the elements
    // of its "req" array shows that the whole entry is gone, and not just its value.
    EXPECT_EQ(VmdbText_Elements(ctx(), "/appdata/Qorvex/vmhs" + vm_ + "rux/execState/req/").size(),
              0u)
        << "the kept copy stayed";
    ASSERT_EQ(Await(Cmd("powerOff")), "done") << Log();
    EXPECT_EQ(WaitStandin(), 0) << Log();
    EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
    EXPECT_EQ(Get(vm_ + "rux/execState/val/"), "poweredOff");
  }
}

TEST_F(VmhsPower, AStateRequestOtherThanPowerOnWithoutAProcessIsRefused) {
  char rel[VMDB_MAX_PATH];
  char req[VMDB_MAX_PATH];
  ASSERT_EQ(Vmdb_NewArrayIndex(ctx(), (vm_ + "rux/execState/req/#").c_str(), rel), 0);
  ASSERT_EQ(Vmdb_GetAbsPath(ctx(), rel, req), 0);
  // The request's value and the pointer to it in "new" are committed together, so the host cannot
  // see a pointer to a request that is still empty.
  ASSERT_EQ(Vmdb_BeginTransaction(ctx()), 0);
  ASSERT_EQ(Set(std::string(req) + "val/", "suspended"), 0);
  ASSERT_EQ(Set(vm_ + "rux/execState/new/", req), 0);
  ASSERT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
  // The host clears "new" when it has dealt with the request. The request itself remains at its
  // own path, which is why the status can still be read from there.
  EXPECT_TRUE(Until([&] { return Get(vm_ + "rux/execState/new/") == "(unset)"; }));
  EXPECT_EQ(Get(std::string(req) + "status/"), "error");
  EXPECT_EQ(Get(std::string(req) + "status/error/id/"), "-6");
  EXPECT_EQ(State(), (uint32)VMHS_CNX_NONE);
}

TEST_F(VmhsPower, ARunningVMsConfigurationChangesReachTheFile) {
  ASSERT_EQ(Await(Cmd("powerOn")), "done") << Log();
  struct Case {
    const char *name;
    const char *op;
    std::vector<std::pair<std::string, std::string>> in; // "GEN": the current generation
    const char *code;                                    // NULL: done
    const char *written;                                 // then the file's display name
  } cases[] = {
      {"a change of the current generation",
       "setCfgState",
       {{"in/val/name/", "Running"}, {"in/val/generationNo/", "GEN"}},
       nullptr,
       "Running"},
      {"an unchecked change",
       "setCfgState",
       {{"in/val/name/", "Unchecked"}, {"in/val/generationNo/", "-1"}},
       nullptr,
       "Unchecked"},
      {"a stale change",
       "setCfgState",
       {{"in/val/name/", "Stale"}, {"in/val/generationNo/", "41"}},
       "-20",
       nullptr},
      {"a raw change",
       "setRawCfgState",
       {{"in/val/all/#_displayName/value/", "Raw"}},
       nullptr,
       "Raw"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for every case because an accepted change raises it by one. Starting from n, the
    // first change leaves n+1 and the unchecked one n+2; the stale one leaves it there and the raw
    // one makes it n+3.
    std::string gen = Get(vm_ + "rux/cfgState/val/generationNo/");
    std::vector<std::pair<std::string, std::string>> in = c.in;
    // The placeholder is replaced in a copy of the table's list, since the generation is known
    // only at run time. The stale case keeps its literal 41, which works as long as the current
    // generation is a different number.
    for (auto &kv : in) {
      if (kv.second == "GEN") {
        kv.second = gen;
      }
    }
    std::string before = Read("vm.rux");
    std::string cmd = Command(vm_ + "cmd/##", c.op, in);
    if (c.code == nullptr) {
      ASSERT_EQ(Await(cmd), "done") << ErrorOf(cmd) << Log();
      std::string line = std::string("displayName = \"") + c.written + "\"";
      EXPECT_NE(Read("vm.rux").find(line), std::string::npos) << Read("vm.rux");
      // Read back by the process, through the mount.
      EXPECT_EQ(Get(vm_ + "rux/cfgState/val/generationNo/"), std::to_string(std::stoi(gen) + 1));
      EXPECT_EQ(Get(vm_ + "rux/cfgState/val/name/"), c.written);
      EXPECT_EQ(Get(vm_ + "rux/rawCfgState/val/all/#_displayName/value/"), c.written);
    } else {
      ASSERT_EQ(Await(cmd), "error") << Log();
      EXPECT_EQ(Get(cmd + "status/error/errCode/"), c.code);
      EXPECT_EQ(Read("vm.rux"), before) << "the file's bytes stay";
      EXPECT_EQ(Get(vm_ + "rux/cfgState/val/generationNo/"), gen);
    }
    // Both request pointers must be cleared after a refused change as well as after an accepted
    // one, whichever of the two commands was used.
    EXPECT_EQ(Get(vm_ + "rux/cfgState/new/"), "(unset)");
    EXPECT_EQ(Get(vm_ + "rux/rawCfgState/new/"), "(unset)");
    EXPECT_EQ(State(), (uint32)VMHS_CNX_CONNECTED);
    EXPECT_EQ(VMHSIsBusy(ctx(), vm_.c_str()), VMDB_S_FALSE);
  }
  EXPECT_TRUE(Logged("rawCfgState done")) << Log();
  ASSERT_EQ(Await(Cmd("powerOff")), "done") << Log();
  EXPECT_EQ(WaitStandin(), 0) << Log();
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
  // "Raw" is the last accepted change, so reading it after the unmount shows that the changes
  // reached the file and did not live only in the process.
  EXPECT_EQ(Get(vm_ + "rux/cfgState/val/name/"), "Raw") << "the node was not reloaded";
}

TEST_F(VmhsPower, AnUpgradeJobRunsInTheProcessItStarts) {
  // The later jobs of one commit are refused while the first one's process
  // starts: their results are seen as they are written, before the mount
  // replaces the subtree that holds them.
  s_.Run("ctx watch\nwatch: register " + vm_ + "rux/upgradeJob/#/status/ sl jobs");
  // The watch above has to be registered before this commit, or the refusals of #2 and #3 could be
  // written without being seen.
  std::string job = RunJobs(3);
  EXPECT_TRUE(Until([&] { return Logged("upgradeJob done"); })) << Log();
  EXPECT_TRUE(Logged("upgradeJob " + job)) << Log();
  EXPECT_EQ(WaitStandin(), 0) << Log();
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
  std::string seen = s_.Run("");
  for (const char *later : {"#2", "#3"}) {
    SCOPED_TRACE(later);
    std::string status = vm_ + "rux/upgradeJob/" + later + "/status/";
    EXPECT_NE(seen.find("set " + status + " = \"error\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("set " + status + "error/id/ = \"-43\""), std::string::npos) << seen;
  }
  // Only one process started, and it ran only the first job.
  std::string log = Log();
  // The first job line in the log has to be the one of #1 and also the last one of #1, so that job
  // was taken first and run once. The later "upgradeJob done" line does not disturb this, as the
  // left side looks for the first match.
  EXPECT_EQ(log.find("upgradeJob "), log.rfind("upgradeJob " + job)) << log;
  size_t pids = 0;
  // Counts the log lines that begin with "pid ". Searching on from one past the last match keeps
  // the same line from being found twice.
  for (size_t at = log.find("\npid "); at != std::string::npos; at = log.find("\npid ", at + 1)) {
    pids++;
  }
  EXPECT_EQ(pids, 1u) << log;
  // The process moved the file to its hardware; the reload shows it.
  EXPECT_NE(Read("vm.rux").find("virtualHW.version = \"7\""), std::string::npos) << Read("vm.rux");
  EXPECT_EQ(Get(vm_ + "rux/hwVersion/"), "7");
  EXPECT_EQ(Get(vm_ + "rux/cfgState/val/name/"), "Power");
  EXPECT_FALSE(Record(vm_)->callbacksDeferred);
  EXPECT_EQ(Record(vm_)->pendingJob, "");
}

TEST_F(VmhsPower, JobsWhoseProcessCannotStartFail) {
  const char *const extra[] = {"--exit-before-listen", nullptr};
  ASSERT_EQ(VMHS_SetRuxExtraArgs(vmhs_, extra), 0);
  std::string job = RunJobs(3);
  std::string base = vm_ + "rux/upgradeJob/";
  EXPECT_TRUE(Until([&] {
    return Get(job + "status/") == "error" && Get(base + "#2/status/") == "error" &&
           Get(base + "#3/status/") == "error";
  })) << Log();
  // Gives the loop another run after all three jobs have failed, so that anything still waiting to
  // be delivered is handled before the log is searched for a second process.
  Run();
  // The codes tell the jobs apart: #1 fails with -46 because its process did not start, while #2
  // and #3 are refused with -43 because a launch was already under way.
  EXPECT_EQ(Get(job + "status/error/id/"), "-46");
  for (const char *later : {"#2/", "#3/"}) {
    SCOPED_TRACE(later);
    EXPECT_EQ(Get(base + later + "status/error/id/"), "-43");
    EXPECT_EQ(Get(base + later + "run/"), "0");
  }
  EXPECT_EQ(Get(job + "run/"), "0");
  // The refused jobs, delivered once the launch is over, start nothing.
  std::string log = Log();
  // Needed along with the next check: in a log without a pid line both searches would return npos
  // and compare equal. Together they prove exactly one launch.
  EXPECT_NE(log.find("\npid "), std::string::npos) << log;
  EXPECT_EQ(log.find("\npid "), log.rfind("\npid ")) << log;
  EXPECT_EQ(State(), (uint32)VMHS_CNX_NONE);
  EXPECT_FALSE(Record(vm_)->callbacksDeferred);
  EXPECT_EQ(Record(vm_)->pendingJob, "");
}

// Adds a migration command to the same started host and managed VM. The tests of the base fixture
// are not run again for it, because TEST_F ties a test to the fixture it names.
class VmhsMigrate : public VmhsPower {
 protected:
  // An incoming migration command ("from" or another op) in one commit.
  std::string Migrate(const std::string &op) {
    return Command(vm_ + "rux/migrateState/cmd/##", op, {{"in/uuid/", "56 4d 12"}});
  }
};

TEST_F(VmhsMigrate, AnIncomingVMStartsTheProcessAndRunsThere) {
  std::string cmd = Migrate("from");
  ASSERT_EQ(Await(cmd), "done") << ErrorOf(cmd) << Log();
  EXPECT_TRUE(Logged("migrate from")) << Log();
  EXPECT_EQ(State(), (uint32)VMHS_CNX_CONNECTED);
  EXPECT_EQ(Get(vm_ + "rux/execState/val/"), "poweredOn");
  EXPECT_EQ(Get(vm_ + "rux/migrateState/lastStatus/type/"), "from");
  EXPECT_EQ(Get(vm_ + "rux/migrateState/lastStatus/uuid/"), "56 4d 12");
  // The copy kept for the launch is gone.
  std::string saved = "/appdata/Qorvex/vmhs" + vm_ + "rux/migrateState/cmd/";
  // Takes the command's own index from its path: a path ending in "cmd/##3/" gives "##3/", which
  // is looked up under the prefix where the copy was kept.
  EXPECT_EQ(Get(saved + cmd.substr(cmd.rfind("##")) + "op/"), "(unset)");
  ASSERT_EQ(Await(Cmd("powerOff")), "done") << Log();
  EXPECT_EQ(WaitStandin(), 0) << Log();
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
}

TEST_F(VmhsMigrate, MigrationsThatCannotRunEndTheirCommand) {
  struct Case {
    const char *name;
    const char *op;
    const char *exe; // NULL: the stand-in
    const char *text;
  } cases[] = {
      {"sent away while off", "to", nullptr,
       "Virtual machine must be running in order to be migrated."},
      {"no process to receive it", "from", "/nonexistent/qorvex-rux",
       "Failed to launch virtual machine process.  Failed to launch peer process."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(UseRux(c.exe), 0);
    std::string cmd = Migrate(c.op);
    EXPECT_EQ(Await(cmd), "error");
    EXPECT_EQ(ErrorOf(cmd), std::string("-1 ") + c.text);
    EXPECT_EQ(State(), (uint32)VMHS_CNX_NONE);
    EXPECT_FALSE(Record(vm_)->callbacksDeferred);
    // With no process to hand the command to, the callbacks registered for the launch must be
    // released too, or a later launch could still find them.
    EXPECT_EQ(Record(vm_)->launchCallbacks, nullptr);
  }
  EXPECT_FALSE(Logged("migrate from")) << Log();
}

TEST_F(VmhsMigrate, TheCommandErrorWriterKeepsTheCallersTransaction) {
  std::string cmd = vm_ + "cmd/##9/";
  ASSERT_EQ(Set(cmd + "op/", "powerOn"), 0);
  // Set to something other than the root so that the check at the end can show that the error
  // writer leaves the caller's current path alone.
  ASSERT_EQ(Vmdb_SetCurrentPath(ctx(), vm_.c_str()), 0);
  ASSERT_EQ(Vmdb_BeginTransaction(ctx()), 0);
  // With TRUE the call is turned away inside an open transaction; with FALSE it writes as part of
  // the caller's. The text read after the commit is "code 5", so the rejected call left no
  // "refused" behind.
  EXPECT_EQ(VMHSVMSetCmdError(ctx(), cmd.c_str(), TRUE, -5, "%s", "refused"),
            VMDB_E_IN_TRANSACTION);
  EXPECT_EQ(VMHSVMSetCmdError(ctx(), cmd.c_str(), FALSE, -5, "code %d", 5), VMDB_S_OK);
  ASSERT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
  EXPECT_EQ(ErrorOf(cmd), "-5 code 5");
  char cur[VMDB_MAX_PATH];
  ASSERT_EQ(Vmdb_GetCurrentPath(ctx(), cur), 0);
  EXPECT_EQ(std::string(cur), vm_);
  ASSERT_EQ(Vmdb_SetCurrentPath(ctx(), "/"), 0);
}

// Derives from the launch fixture directly, without the setup that manages a VM, because these
// tests choose for themselves when to start the host and how the VM is managed.
class VmhsPowerStarted : public VmhsLaunchFixture {};

TEST_F(VmhsPowerStarted, AVMManagedToStartStaysConnectedWhenOff) {
  ASSERT_EQ(Start(), 0);
  Write("vm.rux", kVm);
  char vm[VMDB_MAX_PATH] = "";
  // With the start flag the process is launched and mounted without any power command, and the
  // VM's path is returned in the last argument.
  ASSERT_EQ(VMHS_ManageVM(vmhs_, Path("vm.rux").c_str(), VMHS_MANAGE_START, 0, vm), 0);
  EXPECT_TRUE(Until([&] { return Record(vm)->cnxState == VMHS_CNX_CONNECTED; })) << Log();
  std::string on = Command(std::string(vm) + "cmd/##", "powerOn");
  EXPECT_TRUE(Until([&] { return Get(on + "status/") == "done"; })) << Log();
  std::string off = Command(std::string(vm) + "cmd/##", "powerOff");
  EXPECT_TRUE(Until([&] { return Get(off + "status/") == "done"; })) << Log();
  // Lets the loop run on after the power-off is done. An unmount still on its way would show up
  // here, before the connection is checked to be kept.
  Run();
  EXPECT_EQ(Record(vm)->cnxState, (uint32)VMHS_CNX_CONNECTED);
  EXPECT_EQ(Get(std::string(vm) + "rux/execState/val/"), "poweredOff");
  // The power-off did not end this process, so the host has to be stopped first; only then is its
  // exit waited for.
  Stop();
  EXPECT_EQ(WaitStandin(), 0) << Log();
}

// The pid descriptors of this process that watch another one.
int PidDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; fd++) {
    char link[64];
    char target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, target, sizeof target - 1);
    if (len > 0 && std::string(target, (size_t)len) == "anon_inode:[pidfd]") {
      n++;
    }
  }
  return n;
}

TEST_F(VmhsPowerStarted, AnInstanceThatGoesFirstLeavesNoWatchBehind) {
  ASSERT_EQ(Start(), 0);
  // Measured after the host has started but before the VM is managed, so that descriptors opened
  // for other reasons cancel out and the process adds exactly one.
  int before = PidDescriptors();
  Write("vm.rux", kVm);
  char vm[VMDB_MAX_PATH] = "";
  ASSERT_EQ(VMHS_ManageVM(vmhs_, Path("vm.rux").c_str(), VMHS_MANAGE_START, 0, vm), 0);
  EXPECT_TRUE(Until([&] { return Record(vm)->cnxState == VMHS_CNX_CONNECTED; })) << Log();
  EXPECT_EQ(PidDescriptors(), before + 1) << "the process is not watched";
  Stop(); // while the process still runs
  // The watch must be closed by the stop itself, so the count is compared before the process's
  // exit is waited for.
  EXPECT_EQ(PidDescriptors(), before);
  EXPECT_EQ(WaitStandin(), 0) << Log();
  Run(); // the loop no longer calls the watch
}

TEST_F(VmhsPowerStarted, AJobSetToRunStartsTheProcess) {
  ASSERT_EQ(Start(), 0);
  std::string vm = Manage("vm.rux", kVm);
  // Only the "run" flag is set, with no power command and no start flag, so a mounted process can
  // have come from the job alone.
  ASSERT_EQ(Set(vm + "rux/upgradeJob/#1/run/", "1"), 0);
  EXPECT_TRUE(Until([&] { return Record(vm)->cnxState == VMHS_CNX_CONNECTED; })) << Log();
  EXPECT_TRUE(Logged("mounted")) << Log();
  Stop();
  EXPECT_EQ(WaitStandin(), 0) << Log();
}

} // namespace
