// Power commands of a managed VM end to end: a power-on starts the stand-in
// process and mounts it, the process serves the requests through the mount,
// and once it is off or suspended it is unmounted and the node reloaded.
#include <gtest/gtest.h>

#include "lib/vmhostsvcs/vmhsLaunchTestInt.h"

namespace {

const char kVm[] = "config.version = \"8\"\nvirtualHW.version = \"4\"\ndisplayName = \"Power\"\n";

class VmhsPower : public VmhsLaunchFixture {
 protected:
  void SetUp() override {
    VmhsLaunchFixture::SetUp();
    ASSERT_EQ(Start(), 0);
    vm_ = Manage("vm.rux", kVm);
  }
  std::string Cmd(const std::string &op) { return Command(vm_ + "cmd/##", op); }
  // Runs the loop until the command has a final status; that status.
  std::string Await(const std::string &cmd) {
    Until([&] {
      std::string s = Get(cmd + "status/");
      return s == "done" || s == "error";
    });
    return Get(cmd + "status/");
  }
  std::string ErrorOf(const std::string &cmd) {
    return Get(cmd + "status/error/errCode/") + " " + Get(cmd + "status/error/errMsg/");
  }
  uint32 State() { return Record(vm_)->cnxState; }
  std::string vm_;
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
  EXPECT_EQ(WaitStandin(), 0) << Log();
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
  EXPECT_EQ(VMHSGetExecState(ctx(), vm_.c_str()), 0);
  EXPECT_EQ(Get(vm_ + "rux/cfgState/val/name/"), "Power") << "the node was not reloaded";
}

} // namespace
