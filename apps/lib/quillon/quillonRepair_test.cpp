// Check and repair on VMs registered with real host services: a configuration
// that went away and its new place, a clean check remembered, repairs with
// nothing to mend or the wrong kind, a team file that no longer lists its VM,
// a VM leaving its team, a team member whose VM is gone and found again, a
// member whose entry names another VM dropped, and the handles that are never
// checked.
#include "apps/lib/quillon/quillonRepair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonTeam.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "lib/file/file.h"

namespace {

using qtest::Xml;

struct Check {
  int32 kind;
  std::string path; // "(none)" for no path
  int32 second;
};

class QuillonRepairTest : public qtest::QuillonRegisteredVMTest {
 protected:
  QuillonErrorCode Result() {
    return Complete() ? QuillonJob_GetError(job_) : (QuillonErrorCode)-1;
  }
  Check CheckOf(QuillonHandle h, Bool keep) {
    char *path = nullptr;
    int32 second = 77;
    Check c;
    c.kind = QuillonHandle_CheckRepair(h, keep, 0, &path, &second);
    c.path = path != nullptr ? path : "(none)";
    c.second = second;
    free(path);
    return c;
  }
  QuillonErrorCode Repair(QuillonHandle h, int32 mode, const std::string &path, int32 flags = 0) {
    QuillonHandle_Repair(h, mode, flags, path.empty() ? nullptr : path.c_str(), job_);
    return Result();
  }
};

#define EXPECT_CHECK(h, keep, wantKind, wantPath, wantSecond)                                      \
  do {                                                                                             \
    Check got = CheckOf(h, keep);                                                                  \
    EXPECT_EQ(got.kind, wantKind);                                                                 \
    EXPECT_EQ(got.path, wantPath);                                                                 \
    EXPECT_EQ(got.second, wantSecond);                                                             \
  } while (0)

TEST_F(QuillonRepairTest, AMovedConfigurationIsFoundAndItsNewPlaceSaved) {
  QuillonHandle vm = MakeVM("a");
  ASSERT_NE(vm, 0);
  EXPECT_CHECK(vm, FALSE, 0, "(none)", 0);
  // Nothing to mend after a clean check.
  EXPECT_EQ(Repair(vm, QUILLON_REPAIR_VM_CONFIG_MOVED, Config("a")), QUILLON_NOTHING_TO_REPAIR);

  std::string moved = dir_.Path("elsewhere/a.rux");
  mkdir(dir_.Path("elsewhere").c_str(), 0755);
  ASSERT_EQ(rename(Config("a").c_str(), moved.c_str()), 0);
  // The clean check is remembered: no file is read.
  EXPECT_CHECK(vm, TRUE, 0, "(none)", 0);
  EXPECT_CHECK(vm, FALSE, QUILLON_REPAIR_CONFIG_MISSING, Config("a"), 0);

  struct Case {
    const char *name;
    int32 mode;
    std::string path;
  } wrong[] = {
      {"a new place where nothing is", QUILLON_REPAIR_VM_CONFIG_MOVED, dir_.Path("none.rux")},
      {"no new place", QUILLON_REPAIR_VM_CONFIG_MOVED, ""},
      {"a mode no VM has", 4, moved},
      {"a team file that is not there", QUILLON_REPAIR_VM_RELINK_TEAM, dir_.Path("t.vmtm")},
  };
  for (const Case &c : wrong) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Repair(vm, c.mode, c.path), QUILLON_NEED_DIFFERENT_REPAIR);
  }
  std::string before = qtest::ReadFile(Meta("a"));
  EXPECT_NE(before.find("<ruxPathName type=\"string\">a.rux<"), std::string::npos) << before;

  // The handle stays marked until a repair mends it.
  EXPECT_EQ(Repair(vm, QUILLON_REPAIR_VM_CONFIG_MOVED, dir_.Path("elsewhere//a.rux")), QUILLON_OK);
  EXPECT_EQ(Xml(Meta("a"), "/Quillon/VM/ruxPathName"), moved);
  char *config = nullptr;
  ASSERT_EQ(QuillonHandle_GetPathProperty(vm, QUILLON_PROP_VM_CONFIG_PATH, &config), QUILLON_OK);
  EXPECT_STREQ(config, moved.c_str());
  free(config);
  EXPECT_CHECK(vm, FALSE, 0, "(none)", 0);
  EXPECT_EQ(Repair(vm, QUILLON_REPAIR_VM_CONFIG_MOVED, moved), QUILLON_NOTHING_TO_REPAIR);
}

TEST_F(QuillonRepairTest, ATeamFileThatNoLongerListsItsVMs) {
  QuillonHandle a = MakeVM("a"), b = MakeVM("b");
  ASSERT_NE(b, 0);
  std::string path = dir_.Path("t.vmtm");
  QuillonHandle team = MakeTeam(path, {a, b});
  vms_.push_back(team);
  EXPECT_CHECK(a, FALSE, 0, "(none)", 0);
  EXPECT_CHECK(team, FALSE, 0, "(none)", -1);

  // A copy of the team as it was, and the team file with its members gone.
  std::string text = qtest::ReadFile(path);
  std::string copy = dir_.Path("copy.vmtm");
  qtest::WriteFile(copy, text);
  qtest::WriteFile(path, std::regex_replace(text, std::regex("<VM>[\\s\\S]*?</VM>"), ""));
  EXPECT_CHECK(a, FALSE, QUILLON_REPAIR_NOT_IN_TEAM, path, 0);
  EXPECT_CHECK(b, FALSE, QUILLON_REPAIR_NOT_IN_TEAM, path, 0);

  // Relinking needs a team file that lists the VM.
  EXPECT_EQ(Repair(a, QUILLON_REPAIR_VM_RELINK_TEAM, path), QUILLON_NEED_DIFFERENT_REPAIR);
  EXPECT_EQ(Repair(a, QUILLON_REPAIR_VM_RELINK_TEAM, copy), QUILLON_OK);
  EXPECT_EQ(Xml(Meta("a"), "/Quillon/VM/ParentVMTeamPathName"), copy);
  EXPECT_CHECK(a, FALSE, 0, "(none)", 0);

  // Leaving the team: the metadata forgets it, the configuration too, once
  // the commit has completed.
  EXPECT_EQ(Repair(b, QUILLON_REPAIR_VM_LEAVE_TEAM, ""), QUILLON_OK);
  EXPECT_EQ(Xml(Meta("b"), "/Quillon/VM/VMTeamId"), "");
  EXPECT_EQ(Xml(Meta("b"), "/Quillon/VM/ParentVMTeamPathName"), "");
  Bool inTeam = TRUE;
  ASSERT_EQ(QuillonHandle_GetProperties(b, 60028, &inTeam, 0), QUILLON_OK);
  EXPECT_FALSE(inTeam);
  EXPECT_CHECK(b, FALSE, 0, "(none)", 0);
}

TEST_F(QuillonRepairTest, ATeamMemberWithoutVMIsFoundAgain) {
  QuillonHandle a = MakeVM("a"), b = MakeVM("b");
  ASSERT_NE(b, 0);
  std::string path = dir_.Path("t.vmtm");
  // The member's metadata file "moved": the team names a place where it is not.
  std::string gone = dir_.Path("gone/a.ruxf");
  ASSERT_TRUE(MakeTeamFile(path, {a}, Meta("a"), gone));

  QuillonHandle team = 0;
  ASSERT_EQ(QuillonVMTeam_OpenDefault(host_, path.c_str(), &team), QUILLON_OK);
  vms_.push_back(team);
  QuillonHandle member = 77;
  ASSERT_EQ(QuillonVMTeam_GetVM(team, 0, &member), QUILLON_OK);
  EXPECT_EQ(member, 0);
  EXPECT_CHECK(team, FALSE, QUILLON_REPAIR_TEAM_MEMBER_MISSING, gone, 0);
  EXPECT_CHECK(team, TRUE, QUILLON_REPAIR_TEAM_MEMBER_MISSING, gone, 0);

  // A VM of no team is not that member; the repair ran, so the mark is gone.
  EXPECT_EQ(Repair(team, QUILLON_REPAIR_TEAM_FIND_VM, Meta("b")), QUILLON_NEED_DIFFERENT_REPAIR);
  EXPECT_EQ(Repair(team, QUILLON_REPAIR_TEAM_FIND_VM, Meta("a")), QUILLON_NOTHING_TO_REPAIR);
  EXPECT_CHECK(team, FALSE, QUILLON_REPAIR_TEAM_MEMBER_MISSING, gone, 0);
  EXPECT_EQ(Repair(team, QUILLON_REPAIR_TEAM_FIND_VM, Meta("a")), QUILLON_OK);
  EXPECT_EQ(Xml(path, "/Quillon/VMTeam/VMList/VM/URL"), Meta("a"));
  ASSERT_EQ(QuillonVMTeam_GetVM(team, 0, &member), QUILLON_OK);
  EXPECT_EQ(member, a);
  Quillon_ReleaseHandle(member);
  EXPECT_CHECK(team, FALSE, 0, "(none)", -1);
}

TEST_F(QuillonRepairTest, AMemberOfAnotherVMIsDroppedFromItsTeam) {
  QuillonHandle a = MakeVM("a"), b = MakeVM("b");
  ASSERT_NE(b, 0);
  std::string path = dir_.Path("t.vmtm");
  // The first member's entry names another VM than the one at its URL.
  ASSERT_TRUE(MakeTeamFile(path, {a, b}, Xml(Meta("a"), "/Quillon/VM/VMId"), "another VM"));

  QuillonHandle team = 0;
  ASSERT_EQ(QuillonVMTeam_OpenDefault(host_, path.c_str(), &team), QUILLON_OK);
  vms_.push_back(team);
  EXPECT_CHECK(team, FALSE, QUILLON_REPAIR_TEAM_MEMBER_FOREIGN, Meta("a"), 0);
  QuillonHandle member = 77;
  ASSERT_EQ(QuillonVMTeam_GetVM(team, 0, &member), QUILLON_OK);
  EXPECT_EQ(member, 0); // the member lets go of that VM
  EXPECT_EQ(Repair(team, QUILLON_REPAIR_TEAM_DROP_MEMBER, ""), QUILLON_OK);
  int32 count = 0;
  ASSERT_EQ(QuillonVMTeam_GetNumVMs(team, &count), QUILLON_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Xml(path, "count(/Quillon/VMTeam/VMList/VM)"), "1");
  EXPECT_EQ(Xml(path, "/Quillon/VMTeam/VMList/VM/URL"), Meta("b"));
  EXPECT_CHECK(team, FALSE, 0, "(none)", -1);
}

TEST_F(QuillonRepairTest, HandlesThatAreNotVMsOrTeamsCheckClean) {
  struct Case {
    const char *name;
    int32 type;
  } cases[] = {
      {"a snapshot", QUILLON_HANDLETYPE_SNAPSHOT},
      {"a LAN segment", QUILLON_HANDLETYPE_LAN_SEGMENT},
      {"a script", QUILLON_HANDLETYPE_SCRIPT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QuillonHandle h = 0;
    QuillonHandleRecord *rec = QuillonHandle_Alloc(c.type, nullptr, nullptr, &h);
    ASSERT_NE(rec, nullptr);
    rec->needsRepair = 1;
    EXPECT_CHECK(h, TRUE, 0, "(none)", -1);
    EXPECT_EQ(rec->needsRepair, 0);
    EXPECT_EQ(Repair(h, QUILLON_REPAIR_VM_CONFIG_MOVED, ""), QUILLON_NOTHING_TO_REPAIR);
    Quillon_ReleaseHandle(h);
  }
  EXPECT_CHECK(0, FALSE, 0, "(none)", -1);
  EXPECT_EQ(QuillonHandle_CheckRepair(0, FALSE, 0, nullptr, nullptr), 0);
  EXPECT_EQ(Repair(0, QUILLON_REPAIR_VM_CONFIG_MOVED, ""), QUILLON_INVALID_ARG);
}

} // namespace
