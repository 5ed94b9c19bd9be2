// One managed VM's commands with no VM process: configuration changes written
// into the file with their generation check, a second pending change refused,
// reloads that end another command, answers to the VM's questions, the bridge
// from state requests to commands, and the table as a whole.
#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "lib/dict/dictionary.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/vmhostsvcs/vmhsTestInt.h"

namespace {

// The tests act as clients of one freshly managed VM: they post a command or write a request into
// the database, let the fixture run the pending work, and compare the command's status, the VM's
// node and the bytes of the file. No VM process exists, so configuration requests are served by
// host services themselves, and the bridge tests write the status that a process would report. The
// last tests look at the registered table and at an encrypted file. Nothing is expected of a
// command before Run has been called.
const char kVm[] = "config.version = \"8\"\nvirtualHW.version = \"4\"\ndisplayName = \"Old\"\n";

// Each test starts with its own VM, made from kVm. vm_ is the path of its node and ends in a
// slash, so that the tests can append to it.
class VmhsVM : public VmhsFixture {
 protected:
  void SetUp() override {
    VmhsFixture::SetUp();
    ASSERT_EQ(Start(), 0);
    vm_ = Manage("vm.rux", kVm);
  }
  std::string Cmd(const std::string &op,
                  const std::vector<std::pair<std::string, std::string>> &in = {}) {
    // Returns the path of the new command, again with a closing slash. The names of the inputs are
    // relative to the operation, so "in/val/name/" lands where the handler reads it.
    return Command(vm_ + "cmd/##", op, in);
  }
  std::string vm_;
};

TEST_F(VmhsVM, AConfigurationChangeReachesTheFile) {
  EXPECT_EQ(Get(vm_ + "rux/cfgState/val/name/"), "Old");
  // Sent along with the change, because a command without a number is compared as 0.
  std::string gen = Get(vm_ + "rux/cfgState/val/generationNo/");
  std::string cmd = Cmd("setCfgState", {{"in/val/name/", "New"}, {"in/val/generationNo/", gen}});
  Run();
  EXPECT_EQ(Get(cmd + "status/"), "done") << Get(cmd + "status/error/errMsg/");
  EXPECT_NE(Read("vm.rux").find("displayName = \"New\""), std::string::npos) << Read("vm.rux");
  EXPECT_EQ(Get(vm_ + "rux/cfgState/val/name/"), "New");
  // One change raises the number by exactly one; the handler compares against it the next time.
  EXPECT_EQ(Get(vm_ + "rux/cfgState/val/generationNo/"), std::to_string(std::stoi(gen) + 1));
  EXPECT_EQ(Get(vm_ + "status/"), "running");
  // The queue has to be free again, or the next change would be refused as already pending.
  EXPECT_EQ(Get(vm_ + "rux/cfgState/new/"), "(unset)");

  // A reload keeps the generation.
  std::string reload = Cmd("reloadCfgState");
  Run();
  EXPECT_EQ(Get(reload + "status/"), "done");
  EXPECT_EQ(Get(vm_ + "rux/cfgState/val/generationNo/"), std::to_string(std::stoi(gen) + 1));
}

// The cases build on each other and must keep their order. The VM starts at 0, so 41 is stale; -1
// skips the check and raises the VM to 1; only then is 0 stale too. Run first, the last case would
// pass the check and change the file.
TEST_F(VmhsVM, StaleChangesLeaveTheFileAlone) {
  struct Case {
    const char *name;
    const char *generation;
    const char *status;
    const char *code;
  };
  const Case cases[] = {
      {"stale", "41", "error", "-20"},
      {"unchecked", "-1", "done", "(unset)"},
      {"the first generation", "0", "error", "-20"}, // the file is at 1 now
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = Read("vm.rux");
    std::string cmd = Cmd("setCfgState",
                          {{"in/val/name/", c.name}, {"in/val/generationNo/", c.generation}});
    Run();
    EXPECT_EQ(Get(cmd + "status/"), c.status);
    if (std::string(c.status) == "error") {
      EXPECT_EQ(Get(cmd + "status/error/errCode/"), c.code);
      // The check comes before the update, so a refused change must not even rewrite the file with
      // equal contents in another layout.
      EXPECT_EQ(Read("vm.rux"), before) << "the file's bytes stay";
    } else {
      EXPECT_NE(Read("vm.rux").find(std::string("displayName = \"") + c.name + "\""),
                std::string::npos);
    }
  }
}

// The input addresses the file's key by name and carries no generation. The change goes through
// all the same, shows up in the typed value after the read-back and raises the typed generation by
// one.
TEST_F(VmhsVM, ARawChangeReachesTheFileWithoutAGenerationCheck) {
  std::string gen = Get(vm_ + "rux/cfgState/val/generationNo/");
  std::string cmd = Cmd("setRawCfgState", {{"in/val/all/#_displayName/value/", "Raw"}});
  Run();
  EXPECT_EQ(Get(cmd + "status/"), "done") << Get(cmd + "status/error/errMsg/");
  EXPECT_NE(Read("vm.rux").find("displayName = \"Raw\""), std::string::npos) << Read("vm.rux");
  EXPECT_EQ(Get(vm_ + "rux/cfgState/val/name/"), "Raw");
  EXPECT_EQ(Get(vm_ + "rux/cfgState/val/generationNo/"), std::to_string(std::stoi(gen) + 1));
  EXPECT_EQ(Get(vm_ + "rux/rawCfgState/new/"), "(unset)");
}

TEST_F(VmhsVM, OnePendingChangeAtATime) {
  // A request that nobody serves yet: the queue's "new" is taken.
  ASSERT_EQ(Set(vm_ + "rux/cfgState/req/#77/param/cmdPath/", ""), 0);
  ASSERT_EQ(Set(vm_ + "rux/cfgState/new/", vm_ + "rux/cfgState/req/#77/"), 0);
  std::string before = Read("vm.rux");
  std::string cmd = Cmd("setCfgState", {{"in/val/name/", "Second"}});
  Run();
  EXPECT_EQ(Get(cmd + "status/"), "error");
  // The code of VMDB_E_BAD_STATE. The expected text is the message without its leading identifier,
  // which belongs to the message lookup and must not reach the client.
  EXPECT_EQ(Get(cmd + "status/error/errCode/"), "-43");
  EXPECT_EQ(Get(cmd + "status/error/errMsg/"),
            "A configuration state change operation is already in progress.\n"
            "Your changes will not be saved.");
  EXPECT_EQ(Read("vm.rux"), before);
}

TEST_F(VmhsVM, AReloadEndsTheCommandItNames) {
  // A command that a worker served, waiting for the reload to end it.
  std::string other = vm_ + "cmd/##50/";
  // The table has no handler for this operation, so the command stays open until the reload ends
  // it.
  ASSERT_EQ(Set(other + "op/", "snapshotClone"), 0);
  std::string otherOp = other + "op/snapshotClone/";
  std::string reload =
      Cmd("reloadCfgState",
          {{"in/cmd/", otherOp}, {"in/cmdRet/", "-1"}, {"in/cmdErrText/", "the worker failed"}});
  Run();
  EXPECT_EQ(Get(other + "status/"), "error");
  // The reload itself succeeds, so the result and the text handed in decide how the other command
  // ends.
  EXPECT_EQ(Get(other + "status/error/errCode/"), "-1");
  EXPECT_EQ(Get(other + "status/error/errMsg/"), "the worker failed");
  EXPECT_EQ(Get(reload + "op/"), "(unset)") << "the reload removes itself";
}

TEST_F(VmhsVM, AnswersGoOnlyIntoThisVMsQuestions) {
  std::string other = Manage("other.rux", kVm);
  std::string msg = vm_ + "msg/event/#3/";
  ASSERT_EQ(Set(msg + "text/", "Continue?"), 0);
  // The same question exists in a second VM. An answer that slipped past the check would become
  // visible there.
  ASSERT_EQ(Set(other + "msg/event/#3/text/", "Continue?"), 0);
  struct Case {
    std::string path;
    const char *status;
  };
  // The last path begins like a question of this VM but leads to its cfgPath, so a comparison of
  // the beginning alone is not enough to refuse it.
  const Case cases[] = {
      {msg, "done"},
      {other + "msg/event/#3/", "error"},
      {host_ + "setup/", "error"},
      {vm_ + "msg/event/#3/../../../cfgPath/", "error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    std::string cmd = Cmd("answerMsg", {{"in/choice/", "1"}, {"in/msgPath/", c.path}});
    Run();
    EXPECT_EQ(Get(cmd + "status/"), c.status);
  }
  EXPECT_EQ(Get(msg + "input/choice/"), "1");
  EXPECT_EQ(Get(other + "msg/event/#3/input/choice/"), "(unset)");
}

// A request of the execution queue posted as a power command would, with its
// command waiting and its busy mark set.
TEST_F(VmhsVM, TheBridgeCopiesARequestIntoItsCommand) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> status;
    const char *cmdStatus;
    const char *code;
    const char *text;
    bool requestStays;
  };
  // "errorText" is not a number and becomes the general error -1, while "-46" is kept. That case
  // gives no text of its own, so none is compared. Only the request in progress may stay in the
  // queue.
  const Case cases[] = {
      {"progress",
       {{"status/", "progress"}, {"status/progress/", "40"}},
       "inProgress",
       nullptr,
       nullptr,
       true},
      {"done", {{"status/", "done"}}, "done", nullptr, nullptr, false},
      {"error text",
       {{"status/", "error"}, {"status/error/id/", "errorText"}, {"status/error/text/", "no disk"}},
       "error",
       "-1",
       "no disk",
       false},
      {"cannot start",
       {{"status/", "error"}, {"status/error/id/", "-46"}},
       "error",
       "-46",
       nullptr,
       false},
      {"canceled", {{"status/", "canceled"}}, "done", nullptr, nullptr, false},
  };
  int n = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The first case uses command ##101 with request #1, the second ##102 with #2. Fresh numbers
    // keep the leftovers of one case out of the next.
    std::string cmd = vm_ + "cmd/##" + std::to_string(100 + n) + "/";
    std::string req = vm_ + "rux/execState/req/#" + std::to_string(n++) + "/";
    ASSERT_EQ(Set(cmd + "op/", "getScreenshot"), 0); // no handler: the request serves it
    ASSERT_EQ(Set(req + "param/cmdPath/", cmd), 0);
    ASSERT_EQ(VMHSSetBusy(ctx(), vm_.c_str(), cmd.c_str(), TRUE), 0);
    // Lets the watch on the command path note the command before the status arrives.
    Run();
    // The bridge reads the error's id and text, or the percentage, as soon as it sees the status.
    // Written together, they are there when it looks.
    ASSERT_EQ(Vmdb_BeginTransaction(ctx()), 0);
    for (const auto &kv : c.status) {
      ASSERT_EQ(Set(req + kv.first, kv.second), 0);
    }
    ASSERT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
    Run();
    EXPECT_EQ(Get(cmd + "status/"), c.cmdStatus);
    if (std::string(c.cmdStatus) == "inProgress") {
      EXPECT_EQ(Get(cmd + "status/inProgress/percentDone/"), "40");
      // Progress is not an end: the VM stays busy until the request finishes.
      EXPECT_EQ(VMHSIsBusy(ctx(), vm_.c_str()), VMDB_S_OK);
    } else {
      EXPECT_EQ(VMHSIsBusy(ctx(), vm_.c_str()), VMDB_S_FALSE);
    }
    if (c.code != nullptr) {
      EXPECT_EQ(Get(cmd + "status/error/errCode/"), c.code);
    }
    if (c.text != nullptr) {
      EXPECT_EQ(Get(cmd + "status/error/errMsg/"), c.text);
    }
    EXPECT_EQ(Get(req + "param/cmdPath/") != "(unset)", c.requestStays);
    ASSERT_EQ(Vmdb_Unset(ctx(), req.c_str()), 0);
    Run();
    // Needed after the progress case. Its command already has a status, so the watch on vanished
    // requests passes it over and does not clear the mark.
    ASSERT_EQ(VMHSSetBusy(ctx(), vm_.c_str(), cmd.c_str(), FALSE), 0);
  }
}

TEST_F(VmhsVM, ARequestThatVanishesFailsItsCommand) {
  std::string cmd = vm_ + "cmd/##200/";
  std::string req = vm_ + "rux/execState/req/#9/";
  ASSERT_EQ(Set(cmd + "op/", "decryptVM"), 0); // an operation that nothing here serves yet
  ASSERT_EQ(Set(req + "param/cmdPath/", cmd), 0);
  ASSERT_EQ(VMHSSetBusy(ctx(), vm_.c_str(), cmd.c_str(), TRUE), 0);
  // Without this step the watch might not have the command path when the request goes, and after
  // that the request can no longer be asked for it.
  Run();
  ASSERT_EQ(Vmdb_Unset(ctx(), req.c_str()), 0);
  Run();
  EXPECT_EQ(Get(cmd + "status/"), "error");
  // The code of VMDB_E_NO_PEER. The command had no status yet, which is what makes the watch end
  // it.
  EXPECT_EQ(Get(cmd + "status/error/errCode/"), "-51");
  EXPECT_EQ(Get(cmd + "status/error/errMsg/"), "Cannot find a valid peer process to connect to");
  EXPECT_EQ(VMHSIsBusy(ctx(), vm_.c_str()), VMDB_S_FALSE);
}

// The fixture runs in single-user mode, so the table's rows show no impersonation, even those that
// carry the flag; the user command "set" impersonates regardless.
TEST_F(VmhsVM, TheTableIsRegisteredWhole) {
  struct Case {
    const char *op;
    bool impersonate;
  };
  const Case cases[] = {
      {"cmd/##/op/powerOn/", false},        {"cmd/##/op/resume/", false},
      {"cmd/##/op/answerMsg/", false},      {"cmd/##/op/setCfgState/", false},
      {"cmd/##/op/reloadCfgState/", false}, {"cmd/##/op/setRawCfgState/", false},
      {"cmd/##/op/createSnapshot/", false}, {"cmd/##/op/snapshotFork/", false},
      {"user/cmd/##/op/set/", true},        {"user/cmd/##/op/check/", false},
  };
  VMHSVMRecord *vm = vmhs_->vms[vm_];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.op);
    // Both start as the opposite of what is expected, so a lookup that leaves them untouched fails
    // the test.
    Bool imp = !c.impersonate, worker = TRUE;
    EXPECT_TRUE(VMHSCmd_IsRegistered(vm->cmds, (vm_ + c.op).c_str(), &imp, &worker));
    EXPECT_EQ(imp != FALSE, c.impersonate);
    EXPECT_FALSE(worker);
  }
  // Every operation of the table ends: a snapshot of the stopped VM is taken,
  // the VM's user commands are not implemented.
  std::string cmd = Cmd("createSnapshot");
  Run();
  EXPECT_EQ(Get(cmd + "status/"), "done");
  std::string user = Command(vm_ + "user/cmd/##", "check");
  Run();
  // The code of VMDB_E_NOT_IMPLEMENTED: the command ends with an error instead of staying open.
  EXPECT_EQ(Get(user + "status/error/errCode/"), "-3");
}

// The table under a flags word for several users, which start-up refuses: the
// power commands stay out, and the commands that act for their sender
// impersonate.
TEST_F(VmhsVM, TheTableForSeveralUsers) {
  // Registration looks at the mode while the VM is being managed, so the flag is cleared just
  // around that call and set again for everything after it.
  vmhs_->flags &= ~VMHS_FLAG_SINGLE_USER;
  std::string multi = Manage("multi.rux", kVm);
  vmhs_->flags |= VMHS_FLAG_SINGLE_USER;
  struct Case {
    const char *op;
    bool registered;
    bool impersonate;
  };
  const Case cases[] = {
      {"cmd/##/op/powerOn/", false, false},      {"cmd/##/op/resume/", false, false},
      {"cmd/##/op/answerMsg/", true, false},     {"cmd/##/op/setCfgState/", true, true},
      {"cmd/##/op/reloadCfgState/", true, true}, {"cmd/##/op/snapshotFork/", true, true},
      {"user/cmd/##/op/set/", true, true},       {"user/cmd/##/op/check/", true, false},
  };
  VMHSVMRecord *vm = vmhs_->vms[multi];
  // The record is used in the loop below, so a VM that was not entered ends the test here.
  ASSERT_NE(vm, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.op);
    Bool imp = !c.impersonate, worker = TRUE;
    EXPECT_EQ(VMHSCmd_IsRegistered(vm->cmds, (multi + c.op).c_str(), &imp, &worker) != FALSE,
              c.registered);
    // An operation that was left out has no impersonation to compare.
    if (c.registered) {
      EXPECT_EQ(imp != FALSE, c.impersonate);
    }
  }
}

TEST_F(VmhsVM, AnEncryptedVMWithoutItsKeyStaysLocked) {
  CryptoCipher *cipher = nullptr;
  CryptoKey *key = nullptr;
  KeySafeUserKeyList *keys = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0u);
  ASSERT_EQ(CryptoKey_Generate(cipher, &key), 0u);
  ASSERT_EQ(KeySafeUserKeyList_Create(&keys), 0);
  ASSERT_EQ(KeySafeUserKeyList_AddKey(keys, key), 0);
  ASSERT_TRUE(WriteEncrypted("locked.rux", "8", keys));
  // The keys are gone before the VM is managed, and the call below is not given any.
  KeySafeUserKeyList_Destroy(keys);
  CryptoKey_Release(key);

  char vm[VMDB_MAX_PATH];
  // Managing a locked VM succeeds. The node then holds the defaults, such as the path of the file,
  // and the status "locked", but no value from the encrypted configuration.
  ASSERT_EQ(VMHS_ManageVM(vmhs_, Path("locked.rux").c_str(), 0, 0, vm), 0);
  EXPECT_EQ(Get(std::string(vm) + "cfgStatus/"), "locked");
  EXPECT_EQ(Get(std::string(vm) + "cfgPath/"), Path("locked.rux"));
  EXPECT_EQ(Get(std::string(vm) + "rux/cfgState/val/name/"), "(unset)");
}

} // namespace
