// The configuration limits: the memory limits of all VMs for a host memory, the
// guest tables as published, and the memory rows that a host's memory picks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsHostInt.h"
#include "lib/vmhostsvcs/vmhsTestInt.h"

namespace {

// Checks the pure calculation with literal results, so the fixture tests further down can use the
// same function for their expected values.
TEST(VmhsLimitsAllVMs, MaximumIsTheLargerOfThreeQuartersAndTheRestAfterTheHost) {
  struct Case {
    int32 hostMb, maxMb;
  };
  // The rows sit around the two switches of the formula. Three quarters wins below 512 MB, where
  // host - 128 equals it (384); from there to 1280 MB host - 128 wins, and above that nine tenths
  // does, the two meeting at 1152.
  const Case cases[] = {
      {1024, 896},                // 768 against min(896, 921)
      {4096, 3686},               // 3072 against min(3968, 3686)
      {100, 75},                  // 75 against min(-28, 90)
      {0, 0},       {1280, 1152}, // min(1152, 1152)
      {3, 2},                     // 2.25 truncated
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hostMb);
    EXPECT_EQ(VmhsCfgLimitsAllVMMaxMb(c.hostMb), c.maxMb);
  }
}

class VmhsLimits : public VmhsFixture {
 protected:
  // A failed assertion here keeps the test body from running, so no test works with an empty
  // limits_.
  void SetUp() override {
    VmhsFixture::SetUp();
    ASSERT_EQ(Start(), 0);
    limits_ = host_ + "cfgLimits/";
  }
  // Publishes the limits again for a host of hostMb.
  void Publish(int32 hostMb) {
    // The size has to be in the database before the populate call, which gets only the context and
    // no memory argument. A failed ASSERT leaves just this helper, and the calling test goes on.
    ASSERT_EQ(Vmdb_SetInt(ctx(), (host_ + "info/memory/sizeMb/").c_str(), hostMb), 0);
    // Moves to a known current path, so that the check at the end proves populating leaves the
    // caller's path as it was.
    ASSERT_EQ(Vmdb_SetCurrentPath(ctx(), host_.c_str()), 0);
    ASSERT_EQ(VmhsCfgLimits_Populate(ctx()), 0);
    char now[VMDB_MAX_PATH];
    ASSERT_EQ(Vmdb_GetCurrentPath(ctx(), now), 0);
    EXPECT_EQ(std::string(now), host_);
  }
  // The flat list's element of a guest key (lower case), or empty.
  std::string Guest(const std::string &key) {
    for (const std::string &e : VmdbText_Elements(ctx(), limits_ + "guest/")) {
      if (Get(e + "key/") == key) {
        return e;
      }
    }
    return "";
  }
  bool IsUnset(const std::string &path) {
    // Demands the exact result VMDB_S_FALSE, so an error code does not pass for an unset path.
    return Vmdb_IsUnset(ctx(), path.c_str()) == VMDB_S_FALSE;
  }
  std::string limits_;
};

TEST_F(VmhsLimits, MemoryLimitsOfAllVMsFollowTheHost) {
  // The order matters: 100 comes last, and the check after the loop relies on it.
  for (int32 mb : {1024, 4096, 100}) {
    SCOPED_TRACE(mb);
    Publish(mb);
    std::string all = limits_ + "allVMMemoryLimit/";
    // Expected values come from the function itself, which shows only that its result is
    // published; the literal 75 at the end ties it to a number.
    EXPECT_EQ(Get(all + "maxMb/"), std::to_string(VmhsCfgLimitsAllVMMaxMb(mb)));
    EXPECT_EQ(Get(all + "defaultMb/"), std::to_string(VmhsCfgLimitsAllVMMaxMb(mb)));
    EXPECT_EQ(Get(all + "hostLimitMb/"), "4096");
    EXPECT_EQ(Get(all + "minMb/"), "16");
    EXPECT_EQ(Get(limits_ + "perVMMemoryLimit/vmLimitMb/"), "3600");
    EXPECT_EQ(Get(limits_ + "dev/scsiDev/maxCtlr/"), "4");
  }
  EXPECT_EQ(Get(limits_ + "allVMMemoryLimit/maxMb/"), "75");
}

TEST_F(VmhsLimits, ServerProductsGetMoreDevicesPerController) {
  struct Case {
    const char *type;
    const char *perCtlr, *nics;
  };
  // The type is matched with its case: "Tarnwell" gets the 7 and 3 of the other products, not the
  // 16 and 4 of "tarnwell".
  const Case cases[] = {
      {"tarnwell", "16", "4"}, {"lumo-server", "16", "4"}, {"brenn-server", "16", "4"},
      {"lumo", "7", "3"},      {"Tarnwell", "7", "3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    // Clears the previous case's output. Neighbouring rows expect equal values, so leftovers could
    // otherwise hide a publish that wrote nothing.
    ASSERT_EQ(Vmdb_Unset(ctx(), limits_.c_str()), 0);
    ASSERT_EQ(Set(host_ + "setup/product/type/", c.type), 0);
    Publish(1024);
    EXPECT_EQ(Get(limits_ + "dev/scsiDev/maxPerCtlr/"), c.perCtlr);
    EXPECT_EQ(Get(limits_ + "dev/nic/max/"), c.nics);
  }
}

TEST_F(VmhsLimits, FlatListHoldsTheNewestGenerationsGuestsInTableOrder) {
  Publish(1024);
  std::vector<std::string> guests = VmdbText_Elements(ctx(), limits_ + "guest/");
  // This is the sum of generation 8's families in the next test: 19 + 23 + 3 + 6 + 7.
  EXPECT_EQ(guests.size(), 58u);
  struct Case {
    const char *elem, *family, *key, *name;
    const char *scsi, *lsi, *usb, *diskBytes, *colour, *vcpus;
  };
  // Element names count in hexadecimal from zero. "#0013" is index 19, the first Linux guest after
  // 19 Windows ones, and "#0039" is index 57, the last of 58.
  const Case cases[] = {
      {"#0000", "windows", "win31", "Windows 3.1", "0", "0", "0", "8589934592", "8", "1"},
      {"#0006", "windows", "win2000serv", "Windows 2000 Server", "1", "0", "1", "8589934592", "8",
       "2"},
      {"#0011", "windows", "longhorn", "Windows Vista (experimental)", "1", "1", "1", "17179869184",
       "8", "1"},
      {"#0012", "windows", "longhorn-64", "Windows Vista x64 Edition (experimental)", "1", "1", "1",
       "25769803776", "8", "1"},
      {"#0013", "linux", "redhat", "Red Hat Linux", "1", "0", "1", "8589934592", "16", "2"},
      {"#0039", "other", "os2", "OS2", "0", "0", "0", "8589934592", "16", "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.elem);
    std::string at = limits_ + "guest/" + c.elem + "/";
    EXPECT_EQ(Get(at + "family/"), c.family);
    EXPECT_EQ(Get(at + "key/"), c.key);
    EXPECT_EQ(Get(at + "name/"), c.name);
    // Compared as a std::string because == on two char pointers would compare addresses. Among the
    // sampled guests only os2 is unsupported.
    EXPECT_EQ(Get(at + "supported/"), std::string(c.key) == "os2" ? "0" : "1");
    EXPECT_EQ(Get(at + "defaultScsiDisk/"), c.scsi);
    EXPECT_EQ(Get(at + "defaultLsiAdapter/"), c.lsi);
    EXPECT_EQ(Get(at + "defaultUsb/"), c.usb);
    EXPECT_EQ(Get(at + "defaultDiskSize/"), c.diskBytes);
    EXPECT_EQ(Get(at + "defaultColorDepth/"), c.colour);
    EXPECT_EQ(Get(at + "maxVcpuNum/"), c.vcpus);
  }
}

TEST_F(VmhsLimits, EachGenerationListsItsFamiliesAndGuests) {
  Publish(1024);
  struct Case {
    const char *record;
    size_t families;
    std::vector<size_t> guests; // per family
  };
  const Case cases[] = {
      {"#8", 5, {19, 23, 3, 6, 7}},
      {"#7", 5, {15, 11, 3, 5, 4}},
  };
  // Both arrays are indexed by family position and serve both generations, so the families must
  // keep one order in each.
  const char *const keys[] = {"windows", "linux", "netware", "solaris", "other"};
  const char *const defaults[] = {"win2000pro", "redhat", "netware5", "solaris9", "dos"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.record);
    std::string rec = limits_ + "gosinfos/" + c.record + "/";
    EXPECT_EQ(Get(rec + "defaultFamily/"), "windows");
    std::vector<std::string> fams = VmdbText_Elements(ctx(), rec + "families/");
    // Must stop the test on a mismatch, since the loop uses the index on keys, defaults and
    // c.guests, which hold five entries.
    ASSERT_EQ(fams.size(), c.families);
    for (size_t i = 0; i < fams.size(); i++) {
      // Family indexes have no padding here, unlike the guests' four digits; decimal agrees with
      // hexadecimal only while there are at most ten families.
      std::string fam = rec + "families/#" + std::to_string(i) + "/";
      EXPECT_EQ(Get(fam + "key/"), keys[i]);
      EXPECT_EQ(Get(fam + "defaultGuest/"), defaults[i]);
      EXPECT_EQ(VmdbText_Elements(ctx(), fam + "guests/").size(), c.guests[i]) << keys[i];
    }
  }
  // Generation 7 keeps the key as written beside the lower-case one; 8 does not.
  std::string xp7 = limits_ + "gosinfos/#7/families/#0/guests/#0009/";
  EXPECT_EQ(Get(xp7 + "key/"), "winxppro");
  EXPECT_EQ(Get(xp7 + "rawKey/"), "winXPPro");
  EXPECT_EQ(Get(xp7 + "family/"), "windows");
  EXPECT_EQ(Get(xp7 + "defaultDiskSize/"), "4294967296");
  EXPECT_EQ(Get(xp7 + "is64Bit/"), "0");
  std::string sbs7 = limits_ + "gosinfos/#7/families/#0/guests/#000d/";
  EXPECT_EQ(Get(sbs7 + "name/"), "Windows Small Business Server 2003");
  std::string xp8 = limits_ + "gosinfos/#8/families/#0/guests/#0009/";
  EXPECT_EQ(Get(xp8 + "key/"), "winxppro");
  EXPECT_TRUE(IsUnset(xp8 + "rawKey/"));
  std::string xp64 = limits_ + "gosinfos/#8/families/#0/guests/#000a/";
  EXPECT_EQ(Get(xp64 + "key/"), "winxppro-64");
  EXPECT_EQ(Get(xp64 + "is64Bit/"), "1");
  EXPECT_EQ(Get(xp64 + "defaultAudio/"), "0");
}

TEST_F(VmhsLimits, TheHostsMemoryPicksTheLastRowItReaches) {
  struct Case {
    int32 hostMb;
    const char *key;
    const char *minHost, *minMb, *defaultMb, *warning; // nullptr: unset
  };
  // Thresholds are inclusive: netware5 still warns at 300 MB and stops at exactly 512. At 48 MB
  // win98 reaches no row, so only minHostMb is set.
  const Case cases[] = {
      {256, "winxppro", "64", "128", "160", "0"},
      {256, "win2000serv", "64", "128", "176", "0"},
      {48, "win98", "64", nullptr, nullptr, nullptr},
      {64, "winnt", "64", "32", "32", "1"},
      {1024, "longhorn", "64", "512", "512", "0"},
      {300, "netware5", "64", "512", "512", "1"}, // the fifth threshold is 512
      {512, "netware5", "64", "512", "512", "0"},
      {384, "solaris10", "64", "256", "160", "1"},
      {32, "redhat", "32", "16", "16", "1"},
      {128, "sjds", "32", "32", "64", "1"},
      {128, "ubuntu", "32", "32", "64", "0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.hostMb) + " MB " + c.key);
    // Nothing is unset between cases, so values surviving from the 256 MB publish would fail the
    // unset checks at 48 MB.
    Publish(c.hostMb);
    std::string g = Guest(c.key);
    ASSERT_NE(g, "");
    std::string mem = g + "memory/";
    EXPECT_EQ(Get(mem + "minHostMb/"), c.minHost);
    // The two arrays run in parallel and must keep the same order.
    const char *values[] = {c.minMb, c.defaultMb, c.warning};
    const char *names[] = {"minMb/", "defaultMb/", "warning/"};
    for (int i = 0; i < 3; i++) {
      if (values[i] == nullptr) {
        EXPECT_TRUE(IsUnset(mem + names[i])) << names[i] << Get(mem + names[i]);
      } else {
        EXPECT_EQ(Get(mem + names[i]), values[i]) << names[i];
      }
    }
  }
}

} // namespace
