// Team handles on VMs registered with real host services: the new team file,
// one handle per file, the start options an added VM gets and those a team
// file leaves out, members added and taken out through a working copy, the
// VMs that cannot join, the membership each member's metadata file shows
// after the commit, finding a member by path, and deleting a team.
#include "apps/lib/quillon/quillonTeam.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonTeamInt.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "lib/dict/dictionary.h"
#include "lib/file/file.h"
#include "lib/misc/waitUntil.h"
#include "lib/vmdb/vmdb.h"

namespace {

using qtest::Xml;

// Adds two readers to the registered-VM fixture: one looks inside a handle's state, the other
// reads what a commit or create wrote to disk, so a test can compare both sides of an edit.
class QuillonTeamTest : public qtest::QuillonRegisteredVMTest {
 protected:
  // Gives direct access to a team's record, for the pending and member lists of a working copy.
  // The pointer belongs to the handle, so it is read while the handle is still held and never
  // freed here.
  QuillonTeamState *State(QuillonHandle team) {
    void *state = nullptr;
    QuillonHandle_Lookup(team, QUILLON_HANDLETYPE_VMTEAM, &state);
    return static_cast<QuillonTeamState *>(state);
  }
  // Takes the identifier from the file and not from a handle, so it proves what was really
  // written.
  std::string TeamId(const std::string &teamFile) {
    return Xml(teamFile, "/Quillon/VMTeam/VMTeamId");
  }
};

TEST_F(QuillonTeamTest, ANewTeamFileHasTheObjectFileLayout) {
  std::string path = dir_.Path("teams/new/t.vmtm"); // its folders are made
  QuillonHandle team = 0;
  ASSERT_EQ(QuillonVMTeam_Create(host_, path.c_str(), &team), QUILLON_OK);
  // The identifier is 16 hex bytes in two groups of eight joined by a dash. regex_match needs the
  // whole text to fit, so an extra element, a changed line break or a trailing newline fails the
  // test.
  static const std::regex layout(
      "<Quillon version=\"1\">\n<VMTeam>\n"
      "<VMTeamId type=\"string\">([0-9a-f]{2} ){7}[0-9a-f]{2}-([0-9a-f]{2} ){7}[0-9a-f]{2}"
      "</VMTeamId>\n<ClientMetaData>\n<clientMetaDataAttributes/>\n<HistoryEventList/>"
      "</ClientMetaData>\n<NetworkList/>\n<VMList/></VMTeam></Quillon>");
  // Kept until the end of the test, where the refused create over this same path must have left
  // the file byte for byte as it was.
  std::string text = qtest::ReadFile(path);
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  EXPECT_TRUE(File_IsDirectory(dir_.Path("teams/new/scripts").c_str()));
  char *url = nullptr;
  // The property hands out an allocated string, which the caller frees.
  ASSERT_EQ(QuillonHandle_GetProperties(team, 61000, &url, 0), QUILLON_OK);
  EXPECT_STREQ(url, path.c_str());
  free(url);
  int32 count = -1;
  EXPECT_EQ(QuillonVMTeam_GetNumVMs(team, &count), QUILLON_OK);
  EXPECT_EQ(count, 0);

  // The out flag chooses between a real out pointer and a null one. The last case passes an open
  // handle of the wrong kind, so the host argument is tested for its type and not just for being
  // nonzero.
  struct Case {
    const char *name;
    QuillonHandle host;
    const char *path;
    bool out;
    QuillonErrorCode want;
  } cases[] = {
      {"over an existing file", host_, path.c_str(), true, QUILLON_FILE_ALREADY_EXISTS},
      {"no out", host_, nullptr, false, QUILLON_INVALID_ARG},
      {"a team for a host", team, nullptr, true, QUILLON_INVALID_ARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at 0 on each pass, so the check after the call shows that a failed create hands out
    // no handle.
    QuillonHandle other = 0;
    EXPECT_EQ(QuillonVMTeam_Create(c.host, c.path, c.out ? &other : nullptr), c.want);
    EXPECT_EQ(other, 0);
  }
  EXPECT_EQ(qtest::ReadFile(path), text);
  Quillon_ReleaseHandle(team);
}

TEST_F(QuillonTeamTest, OpeningAFileTwiceGivesOneHandle) {
  std::string path = dir_.Path("t.vmtm");
  QuillonHandle made = 0;
  ASSERT_EQ(QuillonVMTeam_Create(host_, path.c_str(), &made), QUILLON_OK);
  // Let go of before the opens, so that the count of 2 below comes from the two opens alone.
  Quillon_ReleaseHandle(made);

  QuillonHandle first = 0, second = 0;
  ASSERT_EQ(QuillonVMTeam_OpenDefault(host_, path.c_str(), &first), QUILLON_OK);
  // The "./" makes the path text differ from the first open, so getting the same handle back means
  // the two spellings are matched as one file.
  ASSERT_EQ(QuillonVMTeam_Open(host_, dir_.Path("./t.vmtm").c_str(), 0, &second), QUILLON_OK);
  EXPECT_EQ(first, second);
  // Each open adds a reference to the shared handle, so each one needs its own release.
  EXPECT_EQ(QuillonHandle_GetRefCount(first), 2);
  Quillon_ReleaseHandle(second);
  Quillon_ReleaseHandle(first);

  // Well-formed XML with the right root element, but holding a VM where a team is expected: the
  // error is about the kind of file, not about parsing.
  qtest::WriteFile(dir_.Path("v.ruxf"), "<Quillon version=\"1\"><VM/></Quillon>");
  QuillonHandle other = 0;
  EXPECT_EQ(QuillonVMTeam_Open(host_, dir_.Path("v.ruxf").c_str(), 0, &other),
            QUILLON_ERROR_INCORRECT_FILE_TYPE);
  EXPECT_EQ(other, 0);
}

TEST_F(QuillonTeamTest, StartOptionsOfATeamFileAndOfAddedVMs) {
  QuillonHandle a = MakeVM("a"), b = MakeVM("b"), c = MakeVM("c");
  ASSERT_NE(c, 0);
  // A "VM" element without start options, and one whose VM is gone.
  std::string path = dir_.Path("hand.vmtm");
  qtest::WriteFile(path, "<Quillon version=\"1\"><VMTeam><VMTeamId type=\"string\">x</VMTeamId>"
                         "<VMList><VM><URL type=\"string\">" +
                             Meta("a") + "</URL></VM><VM><URL type=\"string\">" +
                             dir_.Path("gone.ruxf") + "</URL></VM></VMList></VMTeam></Quillon>");
  QuillonHandle hand = 0;
  ASSERT_EQ(QuillonVMTeam_Open(host_, path.c_str(), 0, &hand), QUILLON_OK);
  int32 count = 0;
  ASSERT_EQ(QuillonVMTeam_GetNumVMs(hand, &count), QUILLON_OK);
  // The entry whose VM is gone still counts and keeps its index; only asking for that VM fails.
  ASSERT_EQ(count, 2);
  QuillonHandle member = 0;
  ASSERT_EQ(QuillonVMTeam_GetVM(hand, 0, &member), QUILLON_OK);
  EXPECT_EQ(member, a);
  Quillon_ReleaseHandle(member);
  int32 group = -1, completion = -1, delay = -1;
  ASSERT_EQ(QuillonVMTeam_GetVMStartOptions(hand, a, &group, &completion, &delay), QUILLON_OK);
  // An entry that names no options reads as group 1, completion 1, delay 0. This differs from a VM
  // added through AddVM, which gets 1 and 10 for the last two, as checked further down.
  EXPECT_EQ((std::vector<int32>{group, completion, delay}), (std::vector<int32>{1, 1, 0}));
  char *vmPath = nullptr;
  // Index 1 is in the list but its VM cannot be found, while index 2 is past the end of a
  // two-entry list. The two errors let a caller tell a lost member from a bad index.
  EXPECT_EQ(QuillonVMTeam_GetVMPath(hand, 1, &vmPath), QUILLON_VM_NOT_FOUND);
  EXPECT_EQ(QuillonVMTeam_GetVMPath(hand, 2, &vmPath), QUILLON_NOT_FOUND);
  ASSERT_EQ(QuillonVMTeam_GetVMPath(hand, 0, &vmPath), QUILLON_OK);
  EXPECT_EQ(vmPath, Config("a"));
  free(vmPath);
  // A valid VM that is not a member gives "not found"; a handle that is no VM is an invalid
  // argument.
  EXPECT_EQ(QuillonVMTeam_GetVMStartOptions(hand, b, &group, nullptr, nullptr), QUILLON_NOT_FOUND);
  EXPECT_EQ(QuillonVMTeam_GetVMStartOptions(hand, 0, &group, nullptr, nullptr),
            QUILLON_INVALID_ARG);
  // The opened handle refuses changes; they go through the working copy that BeginEdit returns.
  EXPECT_EQ(QuillonVMTeam_SetVMStartOptions(hand, a, 1, 1, 1), QUILLON_HANDLE_NOT_EDITING);
  EXPECT_EQ(QuillonVMTeam_AddVM(hand, b), QUILLON_HANDLE_NOT_EDITING);
  Quillon_ReleaseHandle(hand);

  // Added VMs: group 0 in an empty team, then one above the highest.
  QuillonHandle team = 0, copy = 0;
  ASSERT_EQ(QuillonVMTeam_Create(host_, dir_.Path("t.vmtm").c_str(), &team), QUILLON_OK);
  ASSERT_EQ(QuillonHandle_BeginEdit(team, 0, &copy), QUILLON_OK);
  // wantGroup is what AddVM assigns, checked before setGroup is applied. The first VM gets 0, the
  // second 0 + 1 = 1 and is then moved to 2, so the third gets 2 + 1 = 3: the gap at 1 is not
  // filled, and the member count is not used.
  struct Step {
    const char *name;
    QuillonHandle vm;
    int32 setGroup; // -1: kept
    int32 wantGroup;
  } steps[] = {
      {"first member", a, -1, 0},
      {"second, moved to group 2", b, 2, 1},
      {"beside groups 0 and 2", c, -1, 3},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.name);
    ASSERT_EQ(QuillonVMTeam_AddVM(copy, st.vm), QUILLON_OK);
    // Adding a VM to a team's copy opens a working copy of the VM too, and the options are asked
    // for with that handle. The call returns a reference, released at the end of each pass.
    QuillonHandle vmCopy = QuillonHandle_GetWorkingCopy(st.vm);
    ASSERT_NE(vmCopy, 0);
    ASSERT_EQ(QuillonVMTeam_GetVMStartOptions(copy, vmCopy, &group, &completion, &delay),
              QUILLON_OK);
    EXPECT_EQ((std::vector<int32>{group, completion, delay}),
              (std::vector<int32>{st.wantGroup, 1, 10}));
    if (st.setGroup >= 0) {
      // A delay of 5000 is above the maximum. The call succeeds and stores the maximum, which
      // shows up as 2147 in the committed file.
      ASSERT_EQ(QuillonVMTeam_SetVMStartOptions(copy, vmCopy, st.setGroup, 1, 5000), QUILLON_OK);
      // Null out pointers are accepted for the values not wanted.
      ASSERT_EQ(QuillonVMTeam_GetVMStartOptions(copy, vmCopy, nullptr, nullptr, &delay),
                QUILLON_OK);
      EXPECT_EQ(delay, QUILLON_VMTEAM_MAX_START_DELAY);
    }
    Quillon_ReleaseHandle(vmCopy);
  }
  EXPECT_EQ(QuillonVMTeam_AddVM(copy, a), QUILLON_VM_IS_IN_VMTEAM); // once is enough
  ASSERT_EQ(Commit(copy), QUILLON_OK);
  std::string file = dir_.Path("t.vmtm");
  // Reads, in order, the groups of the first and second members, the second's capped delay and the
  // third's group.
  EXPECT_EQ(Xml(file, "concat(/Quillon/VMTeam/VMList/VM[1]/StartGroup,\" \","
                      "/Quillon/VMTeam/VMList/VM[2]/StartGroup,\" \","
                      "/Quillon/VMTeam/VMList/VM[2]/StartDelay,\" \","
                      "/Quillon/VMTeam/VMList/VM[3]/StartGroup)"),
            "0 2 2147 3");
  Quillon_ReleaseHandle(team);
}

TEST_F(QuillonTeamTest, AVMTakenOutOfTheCopyThatAddedItLeavesNothingBehind) {
  QuillonHandle a = MakeVM("a");
  QuillonHandle team = 0, copy = 0;
  ASSERT_EQ(QuillonVMTeam_Create(host_, dir_.Path("t.vmtm").c_str(), &team), QUILLON_OK);
  ASSERT_EQ(QuillonHandle_BeginEdit(team, 0, &copy), QUILLON_OK);
  ASSERT_EQ(QuillonVMTeam_AddVM(copy, a), QUILLON_OK);
  ASSERT_EQ(QuillonVMTeam_RemoveVM(copy, a, 0), QUILLON_OK);
  // The add and the removal cancel out, so the commit has no change left to make for this VM.
  EXPECT_TRUE(State(copy)->pending.empty());
  EXPECT_TRUE(State(copy)->members.empty());
  EXPECT_EQ(QuillonHandle_GetWorkingCopy(a), 0); // discarded
  EXPECT_EQ(QuillonVMTeam_RemoveVM(copy, a, 0), QUILLON_NOT_FOUND);
  ASSERT_EQ(Commit(copy), QUILLON_OK);
  // Empty, since the VM's metadata was never touched. A VM that leaves a committed team reads
  // "NONE" instead, as the second half of this test shows.
  EXPECT_EQ(Xml(Meta("a"), "/Quillon/VM/VMTeamId"), "");
  EXPECT_EQ(Xml(dir_.Path("t.vmtm"), "count(/Quillon/VMTeam/VMList/VM)"), "0");

  // A member of the committed team that goes is a pending change until the commit.
  QuillonHandle_Release(team);
  team = MakeTeam(dir_.Path("u.vmtm"), {a});
  ASSERT_EQ(QuillonHandle_BeginEdit(team, 0, &copy), QUILLON_OK);
  ASSERT_EQ(QuillonVMTeam_RemoveVM(copy, a, 0), QUILLON_OK);
  EXPECT_EQ(State(copy)->pending.size(), 1u);
  // and may come back in the same copy.
  ASSERT_EQ(QuillonVMTeam_AddVM(copy, a), QUILLON_OK);
  EXPECT_TRUE(State(copy)->pending.empty());
  // Taken out again, because the add just before cancelled the removal and the commit would
  // otherwise keep the member.
  ASSERT_EQ(QuillonVMTeam_RemoveVM(copy, a, 0), QUILLON_OK);
  ASSERT_EQ(Commit(copy), QUILLON_OK);
  EXPECT_EQ(Xml(Meta("a"), "/Quillon/VM/VMTeamId"), "NONE");
  // The identifier stays as "NONE", but the element with the team's path is removed altogether.
  EXPECT_EQ(Xml(Meta("a"), "count(/Quillon/VM/ParentVMTeamPathName)"), "0");
  int32 count = -1;
  // Asked of the original handle, which must show the committed state without being reopened.
  ASSERT_EQ(QuillonVMTeam_GetNumVMs(team, &count), QUILLON_OK);
  EXPECT_EQ(count, 0);
  Quillon_ReleaseHandle(team);
}

TEST_F(QuillonTeamTest, VMsThatCannotJoin) {
  QuillonHandle templ = MakeVM("templ", "templateVM = \"TRUE\"\n");
  // The configuration flag alone marks the VM as taken; no team file in this test lists it.
  QuillonHandle member = MakeVM("member", "inVMTeam = \"TRUE\"\n");
  ASSERT_NE(member, 0);
  QuillonHandle team = 0, copy = 0;
  ASSERT_EQ(QuillonVMTeam_Create(host_, dir_.Path("t.vmtm").c_str(), &team), QUILLON_OK);
  ASSERT_EQ(QuillonHandle_BeginEdit(team, 0, &copy), QUILLON_OK);
  struct Case {
    const char *name;
    QuillonHandle vm;
    QuillonErrorCode want;
  } cases[] = {
      {"a template", templ, QUILLON_TEMPLATE_VM},
      {"a VM of another team", member, QUILLON_VM_IS_IN_VMTEAM},
      {"no VM", job_, QUILLON_INVALID_ARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuillonVMTeam_AddVM(copy, c.vm), c.want);
    // A refused add must not leave the VM open for editing, or a later BeginEdit on it would be
    // blocked.
    EXPECT_EQ(QuillonHandle_GetWorkingCopy(c.vm), 0);
  }
  EXPECT_TRUE(State(copy)->members.empty());
  EXPECT_EQ(QuillonHandle_DiscardEdit(copy), QUILLON_OK);
  // Discarding ends the edit but does not drop the caller's reference, so the copy is still
  // released.
  Quillon_ReleaseHandle(copy);
  Quillon_ReleaseHandle(team);
}

TEST_F(QuillonTeamTest, AfterTheCommitEveryMemberNamesTheTeam) {
  QuillonHandle a = MakeVM("a"), b = MakeVM("b"), loner = MakeVM("loner");
  ASSERT_NE(loner, 0);
  std::string path = dir_.Path("teams/t.vmtm");
  QuillonHandle team = MakeTeam(path, {a, b});
  std::string id = TeamId(path);
  // Two groups of 23 characters (eight hex pairs and seven spaces) and the dash: 23 + 1 + 23 = 47.
  ASSERT_EQ(id.size(), 47u) << id;
  for (const char *name : {"a", "b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Xml(Meta(name), "/Quillon/VM/VMTeamId"), id);
    EXPECT_EQ(Xml(Meta(name), "/Quillon/VM/ParentVMTeamPathName"), path);
    Dictionary *dict = Dictionary_Create();
    ASSERT_TRUE(Dictionary_Load(dict, Config(name).c_str(), DICT_LEVEL_SET));
    // The default is FALSE, so a missing key fails here just as a false one does.
    EXPECT_TRUE(Dictionary_GetBoolFmt(dict, FALSE, "%s", "inVMTeam"));
    Dictionary_Free(dict);
  }
  // The list keeps the order in which the members were given.
  EXPECT_EQ(Xml(path, "concat(/Quillon/VMTeam/VMList/VM[1]/URL,\" \","
                      "/Quillon/VMTeam/VMList/VM[2]/URL)"),
            Meta("a") + " " + Meta("b"));
  EXPECT_EQ(Xml(path, "/Quillon/VMTeam/VMList/VM[2]/VMId"), Xml(Meta("b"), "/Quillon/VM/VMId"));
  int32 count = 0;
  ASSERT_EQ(QuillonVMTeam_GetNumVMs(team, &count), QUILLON_OK);
  EXPECT_EQ(count, 2);
  QuillonHandle found = 0;
  ASSERT_EQ(QuillonVMTeam_GetVM(team, 1, &found), QUILLON_OK);
  EXPECT_EQ(found, b);
  Quillon_ReleaseHandle(found);

  // Found through a path with a doubled and a trailing slash.
  ASSERT_EQ(QuillonVMTeam_FindVM(team, (dir_.Path("vms") + "//b.rux/").c_str(), &found),
            QUILLON_OK);
  EXPECT_EQ(found, b);
  Quillon_ReleaseHandle(found);
  // Set to a value that is no result, so the 0 below must have been written by the call: a path
  // that matches no member is a success with handle 0, not an error.
  found = -1;
  ASSERT_EQ(QuillonVMTeam_FindVM(team, Config("loner").c_str(), &found), QUILLON_OK);
  EXPECT_EQ(found, 0);
  // An overlong path is treated as one more miss.
  EXPECT_EQ(QuillonVMTeam_FindVM(team, std::string(600, 'x').c_str(), &found), QUILLON_OK);
  EXPECT_EQ(found, 0);

  // A VM finds its team; one of no team finds none.
  QuillonHandle parent = -1;
  ASSERT_EQ(QuillonVM_GetParentTeam(a, &parent), QUILLON_OK);
  EXPECT_EQ(parent, team);
  Quillon_ReleaseHandle(parent);
  // parent still holds the team's old handle value, so 0 here shows that the call overwrites it.
  ASSERT_EQ(QuillonVM_GetParentTeam(loner, &parent), QUILLON_OK);
  EXPECT_EQ(parent, 0);
  // A member joins no second team.
  QuillonHandle other = 0, copy = 0;
  ASSERT_EQ(QuillonVMTeam_Create(host_, dir_.Path("other.vmtm").c_str(), &other), QUILLON_OK);
  ASSERT_EQ(QuillonHandle_BeginEdit(other, 0, &copy), QUILLON_OK);
  EXPECT_EQ(QuillonVMTeam_AddVM(copy, a), QUILLON_VM_IS_IN_VMTEAM);
  EXPECT_EQ(QuillonHandle_DiscardEdit(copy), QUILLON_OK);
  Quillon_ReleaseHandle(copy);
  Quillon_ReleaseHandle(other);

  // Opened again, the team finds its members.
  Quillon_ReleaseHandle(team);
  // The earlier reference is dropped first, and the member found must be the very handle the test
  // already holds for that VM.
  ASSERT_EQ(QuillonVMTeam_Open(host_, path.c_str(), 0, &team), QUILLON_OK);
  ASSERT_EQ(QuillonVMTeam_GetVM(team, 0, &found), QUILLON_OK);
  EXPECT_EQ(found, a);
  Quillon_ReleaseHandle(found);
  Quillon_ReleaseHandle(team);
}

TEST_F(QuillonTeamTest, DeletingATeam) {
  QuillonHandle a = MakeVM("a"), b = MakeVM("b"), c = MakeVM("c");
  ASSERT_NE(c, 0);

  // Members that can be edited leave the team.
  std::string path = dir_.Path("one/t.vmtm");
  QuillonHandle team = MakeTeam(path, {c});
  QuillonVMTeam_Delete(team, 0, job_);
  ASSERT_TRUE(Complete());
  EXPECT_EQ(QuillonJob_GetError(job_), QUILLON_OK);
  EXPECT_FALSE(File_Exists(path.c_str()));
  EXPECT_FALSE(File_Exists(dir_.Path("one").c_str()));
  // Deleting closes the handle, yet the test's reference remains and is released as usual.
  EXPECT_TRUE(QuillonHandle_IsClosed(team));
  EXPECT_EQ(Xml(Meta("c"), "/Quillon/VM/VMTeamId"), "NONE");
  Quillon_ReleaseHandle(team);

  // Members that cannot be edited: one's metadata file is gone, the other
  // is being edited by someone else. The team goes all the same.
  path = dir_.Path("two/t.vmtm");
  team = MakeTeam(path, {a, b});
  ASSERT_EQ(unlink(Meta("a").c_str()), 0);
  QuillonHandle held = 0;
  // An open working copy keeps others from editing the VM, so the delete cannot update this
  // member.
  ASSERT_EQ(QuillonHandle_BeginEdit(b, 0, &held), QUILLON_OK);
  QuillonVMTeam_Delete(team, 0, job_);
  ASSERT_TRUE(Complete());
  EXPECT_EQ(QuillonJob_GetError(job_), QUILLON_OK);
  EXPECT_FALSE(File_Exists(path.c_str()));
  EXPECT_FALSE(File_Exists(dir_.Path("two").c_str()));
  // The held copy outlives the team's deletion and can still be discarded normally.
  EXPECT_EQ(QuillonHandle_DiscardEdit(held), QUILLON_OK);
  Quillon_ReleaseHandle(held);
  Quillon_ReleaseHandle(team);

  // What cannot be deleted.
  team = MakeTeam(dir_.Path("three/t.vmtm"), {});
  QuillonHandle copy = 0;
  ASSERT_EQ(QuillonHandle_BeginEdit(team, 0, &copy), QUILLON_OK);
  // No wait here: a refusal completes the job before the call returns, so its error can be read at
  // once.
  QuillonVMTeam_Delete(copy, 0, job_);
  EXPECT_EQ(QuillonJob_GetError(job_), QUILLON_HANDLE_IS_WORKING_COPY);
  QuillonVMTeam_Delete(a, 0, job_);
  EXPECT_EQ(QuillonJob_GetError(job_), QUILLON_INVALID_ARG);
  // Neither refusal may have touched the file.
  EXPECT_TRUE(File_Exists(dir_.Path("three/t.vmtm").c_str()));
  EXPECT_EQ(QuillonHandle_DiscardEdit(copy), QUILLON_OK);
  Quillon_ReleaseHandle(copy);
  Quillon_ReleaseHandle(team);
}

} // namespace
