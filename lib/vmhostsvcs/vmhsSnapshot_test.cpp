// Snapshot trees published from the snapshot dictionary of a VM: the nodes with
// their references into the newest publication, the most-recently-used list up
// to its first 0, and the execution state a tree implies for a stopped VM.
#include "lib/vmhostsvcs/vmhsSnapshot.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/snapshot/snapshot.h"
#include "lib/vmhostsvcs/vmhsTestInt.h"

namespace {

// Snapshot 3 at the top with the children 7 and 9; 7 is current.
const char kVmsd[] = "snapshot.lastUID = \"9\"\nsnapshot.current = \"7\"\n"
                     "snapshot.numSnapshots = \"3\"\n"
                     "snapshot0.uid = \"3\"\nsnapshot0.filename = \"s3.vmsn\"\n"
                     "snapshot0.type = \"1\"\n"
                     "snapshot1.uid = \"7\"\nsnapshot1.parent = \"3\"\n"
                     "snapshot1.filename = \"s7.vmsn\"\n"
                     "snapshot2.uid = \"9\"\nsnapshot2.parent = \"3\"\n"
                     "snapshot2.filename = \"s9.vmsn\"\nsnapshot2.type = \"7\"\n";

// The array's template "#/", which the listing of an array's children holds.
bool IsTemplate(const std::string &path) {
  // The size check comes first because size() - 3 is unsigned: for a shorter path it would wrap to
  // a huge position, and compare() throws on a position past the end. "a/#/" matches by its last
  // three characters, "a/1/" does not.
  return path.size() >= 3 && path.compare(path.size() - 3, 3, "/#/") == 0;
}

// Fixture with one managed VM whose snapshot dictionary holds kVmsd. The tests publish it through
// VMHSSnapshotPublishTree or VMHSSnapshotPublishMRU and read the result back from the database
// below vm_, the VM's node path, which ends with "/" so that relative paths can be appended
// directly.
class VmhsSnapshot : public VmhsFixture {
 protected:
  void SetUp() override {
    VmhsFixture::SetUp();
    // The instance has to run before Manage(), which hands vmhs_ to VMHS_ManageVM.
    ASSERT_EQ(Start(), 0);
    Write("vm.vmsd", kVmsd);
    for (const char *f : {"s3.vmsn", "s7.vmsn", "s9.vmsn"}) {
      Write(f, "");
    }
    vm_ = Manage("vm.rux", "config.version = \"8\"\n");
    // Written through the snapshot library, as a snapshot command would.
    ASSERT_EQ(Snapshot_SetInfo(Path("vm.rux").c_str(), 7, "Seven", "after the update").code, 0u);
  }

  // uid -> element path of the published tree.
  std::map<std::string, std::string> Elements() {
    // Keyed by uid, so two elements with the same uid would collapse into one entry; the size
    // checks in the tests therefore also prove that the uids differ.
    std::map<std::string, std::string> out;
    char rel[VMDB_MAX_PATH];
    std::string tree = vm_ + "snapshot/tree/";
    VmdbResult r = Vmdb_GetFirstChild(ctx(), tree.c_str(), rel);
    while (r == VMDB_S_OK) {
      char abs[VMDB_MAX_PATH];
      Vmdb_GetAbsPath(ctx(), rel, abs);
      if (!IsTemplate(abs)) {
        out[Get(std::string(abs) + "snapshotUID/")] = abs;
      }
      // The same buffer is the current position and the result, so the walk moves on in place and
      // ends at the first result other than VMDB_S_OK.
      r = Vmdb_GetNextSibling(ctx(), rel, rel);
    }
    return out;
  }

  std::string vm_;
};

// Publishes the same dictionary twice. A uid must get a different element path the second time,
// and the references must lead to elements of the second publication, not to those of the first.
TEST_F(VmhsSnapshot, EveryPublicationMakesNewElements) {
  ASSERT_EQ(VMHSSnapshotPublishTree(ctx(), vm_.c_str(), nullptr), 0);
  std::map<std::string, std::string> first = Elements();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(Get(first["7"] + "displayName/"), "Seven");
  EXPECT_EQ(Get(first["7"] + "description/"), "after the update");
  ASSERT_EQ(VMHSSnapshotPublishTree(ctx(), vm_.c_str(), nullptr), 0);
  std::map<std::string, std::string> second = Elements();
  ASSERT_EQ(second.size(), 3u);
  for (const auto &kv : first) {
    EXPECT_NE(kv.second, second[kv.first]) << "uid " << kv.first;
  }
  struct Case {
    std::string at;
    std::string to;
  };
  // Snapshot 3 is the top, so its parent is unset; its first child is 7, whose sibling 9 ends the
  // chain. The types come from kVmsd: "1" reads as poweredOn, the missing type of 7 as poweredOff
  // and the "7" of snapshot 9 as undefined.
  const Case cases[] = {
      {vm_ + "snapshot/current/", second["7"]}, {vm_ + "snapshot/top/", second["3"]},
      {second["7"] + "parent/", second["3"]},   {second["9"] + "parent/", second["3"]},
      {second["3"] + "parent/", "(unset)"},     {second["3"] + "firstChild/", second["7"]},
      {second["7"] + "sibling/", second["9"]},  {second["9"] + "sibling/", "(unset)"},
      {second["3"] + "type/", "poweredOn"},     {second["7"] + "type/", "poweredOff"},
      {second["9"] + "type/", "undefined"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(Get(c.at), c.to);
  }
}

// "full" has no 0 and ends at maxItems; "hole" publishes only 9, because the 7 stands behind a 0;
// "none" publishes nothing although its array holds a uid. The cases share one VM, so a shorter
// list must also remove the items of the longer one before it.
TEST_F(VmhsSnapshot, TheListOfRecentSnapshotsEndsAtItsFirstZero) {
  struct Case {
    const char *name;
    int32 maxItems;
    std::vector<int> uids;
    std::vector<std::string> published;
  };
  const Case cases[] = {
      {"full", 3, {9, 7, 3}, {"9", "7", "3"}},
      {"short", 4, {9, 7, 0, 0}, {"9", "7"}},
      {"hole", 4, {9, 0, 7, 0}, {"9"}},
      {"none", 0, {9}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(VMHSSnapshotPublishMRU(ctx(), vm_.c_str(), c.maxItems, c.uids.data()), 0);
    EXPECT_EQ(Get(vm_ + "snapshot/mru/maxItems/"), std::to_string(c.maxItems));
    std::vector<std::string> got;
    char rel[VMDB_MAX_PATH];
    VmdbResult r = Vmdb_GetFirstChild(ctx(), (vm_ + "snapshot/mru/item/").c_str(), rel);
    while (r == VMDB_S_OK) {
      char abs[VMDB_MAX_PATH];
      Vmdb_GetAbsPath(ctx(), rel, abs);
      if (!IsTemplate(abs)) {
        // got.size() is the number of items seen so far, so the indexes must count up from 0 in
        // listing order.
        EXPECT_EQ(Get(std::string(abs) + "index/"), std::to_string(got.size()));
        got.push_back(Get(std::string(abs) + "snapshotUID/"));
      }
      r = Vmdb_GetNextSibling(ctx(), rel, rel);
    }
    EXPECT_EQ(got, c.published);
  }
  // Through the snapshot library's own list.
  int uids[] = {9, 7, 0, 0};
  // The last case left maxItems at 0, so the 4 read below can only come from publishing the tree,
  // which publishes the stored list too.
  ASSERT_EQ(Snapshot_SetMRU(Path("vm.rux").c_str(), 4, uids).code, 0u);
  ASSERT_EQ(VMHSSnapshotPublishTree(ctx(), vm_.c_str(), nullptr), 0);
  EXPECT_EQ(Get(vm_ + "snapshot/mru/maxItems/"), "4");
  EXPECT_TRUE(VMHSSnapshot_HasCurrent(ctx(), vm_.c_str()));
}

TEST_F(VmhsSnapshot, AStoppedVMTakesTheStateOfItsTree) {
  Write("vm.vmss", "");
  Write("vm.rux", "config.version = \"8\"\ncheckpoint.vmState = \"vm.vmss\"\n");
  struct Case {
    const char *before;
    const char *after;
  };
  for (const Case &c : {Case{"poweredOff", "suspended"}, Case{"poweredOn", "poweredOn"}}) {
    SCOPED_TRACE(c.before);
    // Set anew in both rounds, since the first publication turns the state into suspended. With a
    // state file named in the configuration, only a VM that is powered off changes; one that is
    // powered on keeps its state.
    ASSERT_EQ(Set(vm_ + "rux/execState/val/", c.before), 0);
    ASSERT_EQ(VMHSSnapshotPublishTree(ctx(), vm_.c_str(), nullptr), 0);
    EXPECT_EQ(Get(vm_ + "rux/execState/val/"), c.after);
  }
}

TEST_F(VmhsSnapshot, OlderVMsAndBrokenDictionaries) {
  std::string old = Manage("old.rux", "config.version = \"7\"\n");
  EXPECT_FALSE(VMHSSnapshot_IsSupported(ctx(), old.c_str()));
  EXPECT_EQ(Get(old + "snapshot/mru/maxItems/"), "4") << "the schema's default: nothing written";
  EXPECT_TRUE(VMHSSnapshot_IsSupported(ctx(), vm_.c_str()));

  ASSERT_EQ(VMHSSnapshotPublishTree(ctx(), vm_.c_str(), nullptr), 0);
  std::map<std::string, std::string> before = Elements();
  // The only snapshot names itself as its parent, a loop that the reader has to refuse.
  Write("vm.vmsd",
        "snapshot.numSnapshots = \"1\"\nsnapshot0.uid = \"3\"\nsnapshot0.parent = \"3\"\n");
  char *text = nullptr;
  EXPECT_EQ(VMHSSnapshotPublishTree(ctx(), vm_.c_str(), &text), VMDB_E_MESSAGE);
  EXPECT_NE(text, nullptr);
  free(text);
  // A successful publication makes new elements, so equal paths show that none took place.
  EXPECT_EQ(Elements(), before) << "a failed read changes nothing";
}

} // namespace
