// Snapshot operations of a managed VM that is off: taken, reverted, removed and
// renamed through the snapshot library, with the tree republished and the
// configuration reloaded; one operation at a time; outcomes as command errors.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "lib/dict/dictionary.h"
#include "lib/disklib/diskLib.h"
#include "lib/snapshot/snapshot.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsSnapshotInt.h"
#include "lib/vmhostsvcs/vmhsSnapshotTestInt.h"

namespace {

// Drives snapshot commands on a VM without a process and compares the command's outcome with what
// is left in the database, in vm.vmsd and in the VM's record. The fixture starts the service and
// manages vm.rux made from this text; the tests then write a command element, wait for its status
// and look at the tree, the generation number and the busy mark. MarkType edits the snapshot file
// between two commands, so a revert can meet snapshot types that a take of a stopped VM does not
// produce. The last test needs no VM and calls the size and error conversions directly.
const char kVm[] = "config.version = \"8\"\nvirtualHW.version = \"4\"\ndisplayName = \"Snap\"\n";

class VmhsSnapshotCmd : public VmhsSnapshotFixture {
 protected:
  void SetUp() override {
    VmhsSnapshotFixture::SetUp();
    ASSERT_EQ(Start(), 0);
    // The path kept in vm_ ends in a slash, since the tests append names such as "snapshot/tree/"
    // straight to it.
    vm_ = Manage("vm.rux", kVm);
  }
  // A snapshot taken by a command: its uid.
  int Take(const std::string &name) {
    std::string cmd = Cmd("createSnapshot", {{"in/displayName/", name}});
    // A method that returns a value cannot use ASSERT, so a failed take goes on to the return.
    // There atoi turns text without a leading number into 0, and callers tell that from a real uid
    // by asking for more than 0.
    EXPECT_EQ(Await(cmd), "done") << ErrorOf(cmd);
    return atoi(Get(cmd + "op/createSnapshot/out/snapshotUID/").c_str());
  }
  // The uids of the published tree.
  std::set<int> Tree() {
    std::set<int> out;
    for (const std::string &e : VmdbText_Elements(ctx(), vm_ + "snapshot/tree/")) {
      out.insert(atoi(Get(e + "snapshotUID/").c_str()));
    }
    return out;
  }
  // Tests read this just before a command and compare the difference, so the starting value does
  // not matter.
  int Generation() { return atoi(Get(vm_ + "rux/cfgState/val/generationNo/").c_str()); }
  // Marks a snapshot as one of a running VM, as a take inside its process does.
  void MarkType(int uid, int type) {
    // Works on a private copy of vm.vmsd, so the new type counts only once the file is written
    // back, and the published tree is not touched.
    Dictionary *dict = Dictionary_Create();
    ASSERT_TRUE(Dictionary_Load(dict, Path("vm.vmsd").c_str(), DICT_LEVEL_SET));
    for (int i = 0; i < 16; i++) {
      // A slot that is not in the file reads as -1, which no uid from a take equals, so gaps and
      // unused slots are passed over.
      if (Dictionary_GetIntFmt(dict, -1, "snapshot%d.uid", i) == uid) {
        Dictionary_SetIntFmt(dict, type, "snapshot%d.type", i);
      }
    }
    ASSERT_TRUE(Dictionary_Write(dict, Path("vm.vmsd").c_str()));
    Dictionary_Free(dict);
  }
};

TEST_F(VmhsSnapshotCmd, ATakeOfAStoppedVMIsRecordedAndPublished) {
  int before = Generation();
  int uid = Take("First");
  EXPECT_GT(uid, 0);
  EXPECT_NE(Read("vm.vmsd").find("displayName = \"First\""), std::string::npos) << Read("vm.vmsd");
  EXPECT_EQ(Tree(), std::set<int>{uid});
  // Exactly one more: a command that raised the number twice would fail here as well as one that
  // forgot it.
  EXPECT_EQ(Generation(), before + 1);
  EXPECT_FALSE(Busy());
  EXPECT_TRUE(Record(vm_)->snapshotCmd.empty());
}

TEST_F(VmhsSnapshotCmd, AFailedTakeStillRaisesTheGenerationAndReloads) {
  int first = Take("First");
  ASSERT_GT(first, 0);
  // Back in a suspended snapshot, the VM's state is the snapshot's own, which
  // a take may not move: the library refuses it.
  MarkType(first, SNAPSHOT_TYPE_SUSPENDED);
  std::string revert = Cmd("revertToSnapshot", {{"in/snapshotUID/", std::to_string(first)}});
  ASSERT_EQ(Await(revert), "done") << ErrorOf(revert);
  // Read after the revert, which raises the number itself, so the difference below belongs to the
  // failed take alone.
  int before = Generation();
  // This name exists only in the database while vm.rux still says "Snap", so the old name can come
  // back only through a reload.
  ASSERT_EQ(Set(vm_ + "rux/cfgState/val/name/", "Stale"), 0);
  std::string cmd = Cmd("createSnapshot", {{"in/displayName/", "Again"}});
  EXPECT_EQ(Await(cmd), "error");
  EXPECT_EQ(Get(cmd + "status/error/errCode/"), "-44");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test and leaves the library's own wording open.
  EXPECT_EQ(Get(cmd + "status/error/errMsg/").rfind("Error taking snapshot: ", 0), 0u)
      << ErrorOf(cmd);
  EXPECT_EQ(Generation(), before + 1);
  EXPECT_EQ(Get(vm_ + "rux/cfgState/val/name/"), "Snap") << "the configuration was not reloaded";
  EXPECT_FALSE(Busy());
}

TEST_F(VmhsSnapshotCmd, ARevertReportsTheTypeAndPowersOnOnlyForARunningSnapshot) {
  struct Case {
    const char *name;
    int type;
    bool suppress;
    const char *word;
    bool poweredOn; // the VM runs once the command is done
  };
  // The reported word follows the stored type even when the power-on is suppressed. Type 7 is
  // outside the known types and shows the fallback word, with the VM left off.
  const Case cases[] = {
      {"powered off", SNAPSHOT_TYPE_POWEREDOFF, false, "poweredOff", false},
      {"suspended", SNAPSHOT_TYPE_SUSPENDED, false, "suspended", false},
      {"running, power-on suppressed", SNAPSHOT_TYPE_POWEREDON, true, "poweredOn", false},
      {"running", SNAPSHOT_TYPE_POWEREDON, false, "poweredOn", true},
      {"a type the library should not report", 7, false, "undefined", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh from kVm, so nothing the preceding revert left in vm.rux carries over into
    // the next take.
    Write("vm.rux", std::string(kVm) + "annotation = \"" + c.name + "\"\n");
    int uid = Take(c.name);
    // Has to come between the take, which creates the slot, and the revert, which reads the type
    // from it.
    MarkType(uid, c.type);
    int before = Generation();
    std::string cmd = Cmd("revertToSnapshot", {{"in/snapshotUID/", std::to_string(uid)},
                                               {"in/suppressPowerOn/", c.suppress ? "1" : "0"}});
    EXPECT_EQ(Await(cmd), "done") << ErrorOf(cmd) << Log();
    EXPECT_EQ(Get(cmd + "op/revertToSnapshot/out/snapshotType/"), c.word);
    if (!c.poweredOn) { // else the process's own tree is mounted
      EXPECT_EQ(Generation(), before + 1);
    }
    // Comparing two truth values checks both directions: the running case must be connected, and
    // the others must not be.
    EXPECT_EQ(State() == VMHS_CNX_CONNECTED, c.poweredOn);
    EXPECT_EQ(Get(vm_ + "rux/execState/val/") == "poweredOn", c.poweredOn);
    EXPECT_FALSE(Busy());
    if (c.poweredOn) {
      EXPECT_TRUE(Logged("execState poweredOn")) << Log();
      // The next case again takes a snapshot of a stopped VM, so the process has to be gone and
      // its connection closed before the loop goes on.
      ASSERT_EQ(Await(Cmd("powerOff")), "done");
      EXPECT_EQ(WaitStandin(), 0) << Log();
      EXPECT_TRUE(Until([&] { return State() == VMHS_CNX_NONE; }));
    }
  }
}

TEST_F(VmhsSnapshotCmd, RemoveAndRenameChangeTheTree) {
  int a = Take("A");
  int b = Take("B");
  ASSERT_EQ(Tree(), (std::set<int>{a, b}));

  // Without a list there is nothing to remove, which is an error and not an empty success.
  std::string empty = Cmd("removeSnapshot");
  EXPECT_EQ(Await(empty), "error");
  EXPECT_EQ(Get(empty + "status/error/errCode/"), "-6");

  std::string rename = Cmd("snapshotSetInfo", {{"in/snapshotUID/", std::to_string(b)},
                                               {"in/displayName/", "Renamed"},
                                               {"in/description/", "after all"}});
  EXPECT_EQ(Await(rename), "done") << ErrorOf(rename);
  bool found = false;
  for (const std::string &e : VmdbText_Elements(ctx(), vm_ + "snapshot/tree/")) {
    // The uid is the key here because the rename changes the name but not the uid.
    if (Get(e + "snapshotUID/") == std::to_string(b)) {
      found = true;
      EXPECT_EQ(Get(e + "displayName/"), "Renamed");
      EXPECT_EQ(Get(e + "description/"), "after all");
    }
  }
  EXPECT_TRUE(found);

  std::string remove = Cmd("removeSnapshot", {{"in/list/#1/snapshotUID/", std::to_string(a)}});
  EXPECT_EQ(Await(remove), "done") << ErrorOf(remove);
  // B was taken after A, yet removing A leaves B in the tree under its old uid.
  EXPECT_EQ(Tree(), std::set<int>{b});

  std::string unknown = Cmd("snapshotSetInfo", {{"in/snapshotUID/", "99"}});
  EXPECT_EQ(Await(unknown), "error");
  EXPECT_EQ(ErrorOf(unknown).rfind("-44 Error setting snapshot information: ", 0), 0u)
      << ErrorOf(unknown);
  EXPECT_FALSE(Busy());
}

TEST_F(VmhsSnapshotCmd, ASecondOperationWaitsForNone) {
  // The consolidation of a stopped VM runs on a worker, so the first command
  // is still in progress when the second arrives in the same commit.
  ASSERT_EQ(Vmdb_BeginTransaction(ctx()), 0);
  std::string first = NewElem();
  ASSERT_EQ(Set(first + "op/", "snapshotConsolidate"), 0);
  std::string second = NewElem();
  ASSERT_EQ(Set(second + "op/", "createSnapshot"), 0);
  ASSERT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
  // The refused command is awaited first because it ends at once, without waiting for the
  // consolidation.
  EXPECT_EQ(Await(second), "error");
  EXPECT_EQ(ErrorOf(second), "-44 An operation is already in progress.");
  EXPECT_EQ(Await(first), "done") << ErrorOf(first);
  EXPECT_EQ(Get(first + "allowCancel/"), "1");
  EXPECT_FALSE(Busy());
  EXPECT_TRUE(Record(vm_)->snapshotCmd.empty());
  // The refusal must not disturb the marks of the first command, and the end of the first must
  // clear them all: busy mark, command path and watch.
  EXPECT_EQ(Record(vm_)->snapshotWatchFn, nullptr);
  // And the next one runs.
  EXPECT_GT(Take("after"), 0);
}

TEST_F(VmhsSnapshotCmd, AnOperationOutsideTheTableIsNotImplemented) {
  std::string elem = NewElem();
  // The new index is claimed only once something is set in it, so a cancel of 0 makes the element
  // exist without asking for anything.
  ASSERT_EQ(Set(elem + "cancel/", "0"), 0);
  // Called directly and not through a commit, so the status can be read right after the return
  // without Await.
  VMHSSnapshot_Dispatch(ctx(), (elem + "op/snapshotNothing/").c_str(), Record(vm_));
  EXPECT_EQ(Get(elem + "status/"), "error");
  EXPECT_EQ(Get(elem + "status/error/errCode/"), "-3");
  EXPECT_FALSE(Busy());
  EXPECT_TRUE(Record(vm_)->snapshotCmd.empty());
}

TEST_F(VmhsSnapshotCmd, AFailingForwardStillEndsTheCommand) {
  // Stands in for a commit that fails: it rolls the transaction back, so none stays open on the
  // context, and then reports the error.
  VMHSSnapshotInt_SetForwardCommit([](VmdbCtx *c, Bool) {
    Vmdb_EndTransaction(c, FALSE);
    return (VmdbResult)VMDB_E_DISTRIBUTED_COMMIT;
  });
  std::string cmd = Cmd("snapshotConsolidate");
  EXPECT_EQ(Await(cmd), "error");
  // Puts the real commit back before the Take below, which has to succeed.
  VMHSSnapshotInt_SetForwardCommit(nullptr);
  // The code of the failed commit reaches the command unchanged.
  EXPECT_EQ(Get(cmd + "status/error/errCode/"), std::to_string(VMDB_E_DISTRIBUTED_COMMIT));
  EXPECT_FALSE(Busy());
  EXPECT_EQ(Record(vm_)->snapshotWatchFn, nullptr);
  EXPECT_GT(Take("after"), 0);
}

TEST(VmhsSnapshotOutcome, SizesAndLibraryErrorsBecomeTexts) {
  struct Size {
    uint64 bytes;
    const char *text;
  };
  // The unit is chosen from the exact byte count and the number rounded afterwards: 1048575 bytes
  // are still below 1 MB, and 1023.999 KB rounds to "1024 KB". MB and GB keep three digits, as in
  // 1.00, 10.0 and 100, and sizes beyond 1024 GB stay in GB.
  const Size sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1024 * 1024 - 1, "1024 KB"},
      {1024 * 1024, "1.00 MB"},
      {10ull * 1024 * 1024, "10.0 MB"},
      {100ull * 1024 * 1024, "100 MB"},
      {1024ull * 1024 * 1024, "1.00 GB"},
      {10ull * 1024 * 1024 * 1024, "10.0 GB"},
      {100ull * 1024 * 1024 * 1024, "100 GB"},
      {5000ull * 1024 * 1024 * 1024, "5000 GB"},
  };
  for (const Size &s : sizes) {
    SCOPED_TRACE(s.bytes);
    // The text is allocated for the caller, who frees it.
    char *text = VMHSSnapshotSizeString(s.bytes);
    EXPECT_STREQ(text, s.text);
    free(text);
  }

  // The part up to the closing parenthesis is the message id, which must not show up in the
  // expected texts.
  const char prefix[] = "@&!*@*@(msg.snapshot.error.take)Error taking snapshot: ";
  struct Case {
    const char *name;
    SnapshotError err;
    VmdbResult in;
    VmdbResult out;
    std::string text; // "" none; a prefix of the text otherwise
  };
  const std::string nospace =
      "Error taking snapshot: There is not enough space on the file system for the selected "
      "operation, free ";
  // The disk library's detail counts units of 64 KB: 16 of them are 1 MB, and 65536 are 4 GB, a
  // byte count that no longer fits in 32 bits. A cancellation gets its own result without a text,
  // and a failure that came in earlier wins over the snapshot error.
  const Case cases[] = {
      {"success", {SNAPSHOT_SUCCESS, 0}, VMDB_S_OK, VMDB_S_OK, ""},
      {"1 MB short",
       {SNAPSHOT_DISKLIB, DiskLib_MakeError(DISKLIBERR_NOSPACE, 16)},
       VMDB_S_OK,
       VMDB_E_MESSAGE,
       nospace + "1.00 MB on the file system and try again."},
      {"4 GB short",
       {SNAPSHOT_DISKLIB, DiskLib_MakeError(DISKLIBERR_NOSPACE, 65536)},
       VMDB_S_OK,
       VMDB_E_MESSAGE,
       nospace + "4.00 GB on the file system and try again."},
      {"cancelled",
       {SNAPSHOT_DISKLIB, DiskLib_MakeError(DISKLIBERR_CANCELLED, 0)},
       VMDB_S_OK,
       VMDB_E_CANCELLED,
       ""},
      {"not found", {SNAPSHOT_NOTFOUND, 0}, VMDB_S_OK, VMDB_E_MESSAGE, "Error taking snapshot: "},
      {"an earlier failure", {SNAPSHOT_NOTFOUND, 0}, VMDB_E_BAD_STATE, VMDB_E_BAD_STATE, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with an old text to show that it is replaced, or reset to NULL where the result
    // carries none.
    char *text = strdup("old");
    EXPECT_EQ(VMHSSnapshot_ErrorToVmdb(c.err, c.in, &text, prefix), c.out);
    if (c.text.empty()) {
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text).rfind(c.text, 0), 0u) << text;
      EXPECT_EQ(std::string(text).back(), '.');
    }
    free(text);
  }
  // A message result keeps its text.
  char *text = strdup("ready for the user");
  // Unlike the earlier failure in the table, whose text is dropped, this result says that the text
  // is already meant for the user, so the snapshot error adds nothing.
  EXPECT_EQ(VMHSSnapshot_ErrorToVmdb({SNAPSHOT_NOTFOUND, 0}, VMDB_E_MESSAGE, &text, prefix),
            VMDB_E_MESSAGE);
  EXPECT_STREQ(text, "ready for the user");
  free(text);
}

} // namespace
