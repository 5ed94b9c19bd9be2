// Autodetect device backings: which host CD-ROM each autodetect drive of a VM
// gets, with devices named explicitly, defaults from the preferences, too few
// candidates and paths in other letter case; then the same through a power-on
// of the stand-in VM process, where the choice reaches the process's tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/hostdeviceinfo/hostDeviceInfoInt.h"
#include "lib/hostdeviceinfo/hostDeviceNodeTestInt.h"
#include "lib/user/preferenceTestInt.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsHostInt.h"
#include "lib/vmhostsvcs/vmhsLaunchTestInt.h"

namespace {

const char kHead[] = "config.version = \"8\"\nvirtualHW.version = \"4\"\ndisplayName = \"Auto\"\n";

// A CD-ROM drive of the VM at slot ("ide0:0"): "auto" for an autodetect one,
// else the host device it names.
std::string Drive(const std::string &slot, const std::string &device, bool present = true) {
  std::string d = slot + ".present = \"" + (present ? "TRUE" : "FALSE") + "\"\n" + slot +
                  ".deviceType = \"atapi-cdrom\"\n";
  if (device == "auto") {
    return d + slot + ".fileName = \"auto detect\"\n" + slot + ".autodetect = \"TRUE\"\n";
  }
  return d + slot + ".fileName = \"" + device + "\"\n" + slot + ".autodetect = \"FALSE\"\n";
}

// Host CD-ROM A then B in the host's "dev/#" order, published through the
// discovery's hot-plug dispatch as a drive that comes would be.
class VmhsAutodetectBase : public VmhsLaunchFixture {
 protected:
  void StartWithDrives() {
    ASSERT_EQ(Start(), 0);
    for (const char *name : {"/dev/hdc", "/dev/hdd"}) {
      HostDeviceInfo *e = HostDeviceInfo_New(name, nullptr);
      HostDeviceInfoInt_Notify(HOSTDEVICE_KIND_CDROM, TRUE, e);
      HostDeviceInfo_FreeList(e);
    }
    // A published device of another kind is no CD-ROM candidate.
    HostDeviceInfo *disk = HostDeviceInfo_New("/dev/hda", nullptr);
    HostDeviceInfoInt_Notify(HOSTDEVICE_KIND_HARD_DISK, TRUE, disk);
    HostDeviceInfo_FreeList(disk);
    ASSERT_EQ(VmdbText_Elements(ctx(), host_ + "dev/").size(), 3u);
  }
  void TearDown() override {
    VmhsLaunchFixture::TearDown();
    HostDeviceInfoInt_Reset();
  }
  // The host device chosen for the VM's device of that key.
  std::string Chosen(const std::string &vm, const std::string &key) {
    return Get(vm + "rux/autodetect/#_" + key + "/hostdev/");
  }
  hostDeviceNodeTest::FakeNodes nodes_; // a host with no devices of its own
  prefTest::ScopedStore prefs_;
};

class VmhsAutodetect : public VmhsAutodetectBase {};

TEST_F(VmhsAutodetect, DrivesGetTheHostCDROMsNoOtherDeviceTakes) {
  StartWithDrives();
  const std::string A = "/dev/hdc", B = "/dev/hdd", none = "(unset)";
  struct Case {
    const char *name;
    std::string drives;
    std::vector<std::pair<const char *, const char *>> prefs;
    std::vector<std::pair<std::string, std::string>> chosen; // key, host device
  };
  const Case cases[] = {
      {"two autodetect drives: the first gets B, the second A",
       Drive("ide0:0", "auto") + Drive("ide1:0", "auto"),
       {},
       {{"ide0:0", B}, {"ide1:0", A}}},
      {"a drive naming B, later in order, leaves A to the autodetect one",
       Drive("ide0:0", "auto") + Drive("ide1:0", B),
       {},
       {{"ide0:0", A}, {"ide1:0", none}}},
      {"the default of the second drive serves it and is taken before the first is filled",
       Drive("ide0:0", "auto") + Drive("ide1:0", "auto"),
       {{"defaultDevice.cdrom1", "/dev/hdd"}},
       {{"ide0:0", A}, {"ide1:0", B}}},
      {"a default naming no published device is still written",
       Drive("ide0:0", "auto"),
       {{"defaultDevice.cdrom0", "/dev/sr9"}},
       {{"ide0:0", "/dev/sr9"}}},
      {"drives beyond the free candidates get nothing",
       Drive("ide0:0", "auto") + Drive("ide0:1", "auto") + Drive("ide1:0", "auto"),
       {},
       {{"ide0:0", B}, {"ide0:1", A}, {"ide1:0", none}}},
      {"paths compare without case",
       Drive("ide0:0", "auto") + Drive("ide1:0", "/DEV/HDD"),
       {},
       {{"ide0:0", A}}},
      {"a drive that is not present is left alone",
       Drive("ide0:0", "auto", false) + Drive("ide1:0", "auto"),
       {},
       {{"ide0:0", none}, {"ide1:0", B}}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    prefs_.Clear();
    for (const auto &p : c.prefs) {
      Preference_SetString(p.second, p.first);
    }
    std::string vm = Manage("vm" + std::to_string(n++) + ".rux", kHead + c.drives);
    ASSERT_NE(vm, "");
    ASSERT_EQ(VMHSVMResolveAutodetectDeviceBackings(ctx(), host_.c_str(), vm.c_str()), 0);
    for (const auto &k : c.chosen) {
      EXPECT_EQ(Chosen(vm, k.first), k.second) << k.first;
    }
  }
}

TEST_F(VmhsAutodetect, ThePoweredOnProcessGetsTheChoice) {
  StartWithDrives();
  vm_ = Manage("vm.rux", kHead + Drive("ide0:0", "auto") + Drive("ide1:0", "auto"));
  std::string cmd = Cmd("powerOn");
  EXPECT_EQ(Await(cmd), "done") << Log();
  ASSERT_EQ(State(), (uint32)VMHS_CNX_CONNECTED);
  // Read through the mount: the values stand in the process's tree.
  EXPECT_EQ(Chosen(vm_, "ide0:0"), "/dev/hdd");
  EXPECT_EQ(Chosen(vm_, "ide1:0"), "/dev/hdc");
  Cmd("powerOff");
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; })) << Log();
  EXPECT_EQ(WaitStandin(), 0);
}

// A drive named explicitly (in other letter case, later in order), a default
// for the second autodetect drive, and one drive more than there are free
// candidates, all through a power-on.
TEST_F(VmhsAutodetect, ThePoweredOnProcessGetsTheChoiceAroundNamedAndDefaultDrives) {
  StartWithDrives();
  Preference_SetString("/dev/sr9", "defaultDevice.cdrom1");
  vm_ = Manage("vm.rux", kHead + Drive("ide0:0", "auto") + Drive("ide0:1", "auto") +
                             Drive("ide1:0", "/DEV/HDC") + Drive("ide1:1", "auto"));
  EXPECT_EQ(Await(Cmd("powerOn")), "done") << Log();
  ASSERT_EQ(State(), (uint32)VMHS_CNX_CONNECTED);
  EXPECT_EQ(Chosen(vm_, "ide0:0"), "/dev/hdd");
  EXPECT_EQ(Chosen(vm_, "ide0:1"), "/dev/sr9");
  EXPECT_EQ(Chosen(vm_, "ide1:0"), "(unset)");
  EXPECT_EQ(Chosen(vm_, "ide1:1"), "(unset)");
  Cmd("powerOff");
  EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; })) << Log();
  EXPECT_EQ(WaitStandin(), 0);
}

} // namespace
