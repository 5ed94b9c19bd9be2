// Deleting snapshots: the files only the snapshot needed, children moving up,
// the current snapshot, recursive deletes, checks of the uid list, a locked
// memory file and a suspend state that is a snapshot's checkpoint.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/disklib/testDisk.h"
#include "lib/file/file.h"
#include "lib/snapshot/snapshot.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/snapshot/snapshotTestVm.h"
#include "lib/snapshot/snapshotWebVmTestInt.h"
#include "lib/user/logCaptureTestInt.h"

namespace {

using snapshotTest::Rux;

// The helpers wrap the calls on the VM in config_. Shape turns the snapshot tree into one string,
// so a single comparison checks uids, parents, order and the current snapshot.
class SnapshotDeleteTest : public snapshotTest::WebVm {
 protected:
  // A VM on web.qdsk alone, without snapshots.
  void Reset() {
    // Removing every other plain file also drops the snapshot records and the child disks, so a
    // case run in a loop starts from the same names again. Folders are left alone.
    for (const std::string &n : testDisk::NamesIn(dir_)) {
      if (n != "web.qdsk" && n != "web.rux" && !File_IsDirectory(Path(n).c_str())) {
        File_Unlink(Path(n).c_str());
      }
    }
    Write("web.rux", Rux({"web.qdsk"}));
  }
  // A fatal assertion leaves only this helper, not the test that called it.
  void Revert(int uid) {
    int type = 0;
    ASSERT_EQ(Snapshot_RevertToSnapshot(config_.c_str(), uid, &type).code, 0u);
  }
  uint32 Delete(std::vector<int> uids, bool recursive = false, bool poweredOn = false) {
    return Snapshot_Delete(config_.c_str(), uids.data(), (unsigned)uids.size(), recursive,
                           poweredOn)
        .code;
  }
  // "uid:parent" of every snapshot in tree order, and the current one.
  std::string Shape() const {
    SnapshotTree *tree = nullptr;
    EXPECT_EQ(Snapshot_GetTree(config_.c_str(), &tree).code, 0u);
    std::string s;
    for (int i = 0; tree != nullptr && i < tree->numSnapshots; i++) {
      // The tree links parents by index, negative for none. Indexes shift when snapshots go, so
      // they are translated to uids, with 0 for no parent: 3 taken on top of 1 gives "1:0 3:1
      // current 3".
      int p = tree->snapshots[i].parent;
      s += std::to_string(tree->snapshots[i].uid) + ":" +
           std::to_string(p < 0 ? 0 : tree->snapshots[p].uid) + " ";
    }
    if (tree != nullptr) {
      s += "current " + std::to_string(tree->current < 0 ? 0 : tree->snapshots[tree->current].uid);
    }
    Snapshot_FreeTree(tree);
    return s;
  }
};

TEST_F(SnapshotDeleteTest, ALeafLosesItsFilesInTheVmFolderOnly) {
  // Snapshot 2 is a leaf beside the current state: the VM went back to 1.
  MakeDisk("own.qdsk");
  Write("web.rux", Rux({"own.qdsk"}));
  ASSERT_EQ(Take(), 1);
  ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0755), 0);
  MakeDisk("elsewhere/extra.qdsk");
  // The configuration is rewritten between the two takes, so snapshot 2 uses disks that snapshot 1
  // does not. Once the VM is back at 1, nothing but snapshot 2 needs web.qdsk.
  Write("web.rux", Rux({"web.qdsk", Path("elsewhere/extra.qdsk").c_str()}));
  ASSERT_EQ(Take(), 2);
  Write("web-Snapshot2.vmem", "memory");
  Revert(1);

  log_.Mark();
  ASSERT_EQ(Delete({2}), 0u);
  EXPECT_FALSE(Exists("web-Snapshot2.vmsn"));
  EXPECT_FALSE(Exists("web-Snapshot2.vmem"));
  EXPECT_FALSE(Exists("web.qdsk"));
  // The snapshot needed this disk alone too, but its place outside the folder keeps it.
  EXPECT_TRUE(Exists("elsewhere/extra.qdsk")) << "outside the VM folder";
  EXPECT_TRUE(Exists("web-Snapshot1.vmsn"));
  EXPECT_TRUE(Exists("own.qdsk"));
  EXPECT_EQ(Shape(), "1:0 current 1");
}

// Deleting 1 from the tree 1(2, 3) makes 2 and 3 top-level snapshots. Only the checkpoint of 1
// goes; its disk remains the base of both branches.
TEST_F(SnapshotDeleteTest, ChildrenMoveUpAndKeepTheirDisks) {
  ASSERT_EQ(Take(), 1);
  ASSERT_EQ(Take(), 2);
  Revert(1);
  ASSERT_EQ(Take(), 3); // 1(2, 3)
  std::vector<std::string> disks = Disks();
  ASSERT_EQ(Delete({1}), 0u);
  EXPECT_EQ(Disks(), disks) << "both branches still build on the disks";
  EXPECT_FALSE(Exists("web-Snapshot1.vmsn"));
  EXPECT_EQ(Shape(), "2:0 3:0 current 3");
}

TEST_F(SnapshotDeleteTest, DeletingTheCurrentSnapshotMakesItsParentCurrent) {
  ASSERT_EQ(Take(), 1);
  ASSERT_EQ(Take(), 2);
  ASSERT_EQ(Delete({2}), 0u);
  EXPECT_EQ(Shape(), "1:0 current 1");
  // The uid 2 is free again but is not reused; the next snapshot gets 3.
  EXPECT_EQ(Take(), 3);
  EXPECT_EQ(Shape(), "1:0 3:1 current 3");
}

TEST_F(SnapshotDeleteTest, RecursiveDeleteTakesTheSubtreeChildrenFirst) {
  struct Case {
    const char *what;
    std::vector<int> uids;
  };
  // The uids are relative to the first snapshot of the round. In {1, 3} the third snapshot has
  // already gone with the subtree of the first when its turn comes, which must not count as an
  // error.
  const Case cases[] = {{"one uid", {1}}, {"a later uid went with the subtree", {1, 3}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    int base = Take(); // A(A1(A2)), and the VM back at A
    ASSERT_EQ(Take(), base + 1);
    ASSERT_EQ(Take(), base + 2);
    Revert(base);
    std::vector<int> uids;
    for (int u : c.uids) {
      // With base 4, the relative uid 3 becomes 4 - 1 + 3 = 6, which is base + 2. The test thus
      // holds whatever number Take starts from after a Reset.
      uids.push_back(base - 1 + u);
    }
    log_.Mark();
    ASSERT_EQ(Delete(uids, true), 0u);
    EXPECT_EQ(Shape(), "current 0");
    EXPECT_EQ(Disks().size(), 2u) << "web.qdsk and the current child";
    EXPECT_TRUE(Exists("web.qdsk"));
    for (int u = base; u <= base + 2; u++) {
      EXPECT_FALSE(Exists("web-Snapshot" + std::to_string(u) + ".vmsn")) << u;
    }
    std::string text = log_.Text();
    EXPECT_EQ(text.find("SNAPSHOT:SnapshotDelete failed"), std::string::npos);
    // web-000002.qdsk was created on top of web-000001.qdsk, so the log must name the child before
    // its parent.
    EXPECT_LT(text.find("Deleting " + Path("web-000002.qdsk")),
              text.find("Deleting " + Path("web-000001.qdsk")));
  }
}

// The list is checked as a whole before any work. In {3, 0} and {3, 99} the valid uid comes first,
// so checking one uid at a time would already have deleted snapshot 3.
TEST_F(SnapshotDeleteTest, ABadListDeletesNothing) {
  ASSERT_EQ(Take(), 1);
  ASSERT_EQ(Take(), 2);
  ASSERT_EQ(Take(), 3);
  std::string vmsd = Read("web.vmsd");
  struct Case {
    std::vector<int> uids;
    uint32 want;
  };
  const Case cases[] = {
      {{3, 0}, SNAPSHOT_INVAL}, {{3, 99}, SNAPSHOT_NOTFOUND}, {{}, SNAPSHOT_INVAL}};
  for (const Case &c : cases) {
    // Labels the case by its second uid, or -1 for the empty list, which has none.
    SCOPED_TRACE(c.uids.size() > 1 ? c.uids[1] : -1);
    EXPECT_EQ(Delete(c.uids), c.want);
    EXPECT_EQ(Read("web.vmsd"), vmsd);
    EXPECT_TRUE(Exists("web-Snapshot3.vmsn"));
  }
  Write("web.rux", Read("web.rux") + "templateVM = \"TRUE\"\n");
  EXPECT_EQ(Delete({3}), (uint32)SNAPSHOT_TEMPLATE);
  EXPECT_EQ(Read("web.vmsd"), vmsd);
}

// The snapshots form the chain 1(2(3)). The recursive delete removes 2, which moves 3 up under 1,
// and then stops at the held memory file of 3. What was done up to there stays done, so a failed
// call can leave a smaller tree.
TEST_F(SnapshotDeleteTest, ALockedMemoryFileStopsTheDeleteAfterWhatWasStored) {
  ASSERT_EQ(Take(), 1);
  ASSERT_EQ(Take(), 2);
  ASSERT_EQ(Take(), 3);
  Revert(1);
  Write("web-Snapshot3.vmem", "memory");
  snapshotTest::LockHolder holder(Path("web-Snapshot3.vmem"));
  ASSERT_TRUE(holder.Held());
  log_.Mark();
  EXPECT_EQ(Delete({1}, true), (uint32)SNAPSHOT_LOCKED);
  EXPECT_NE(log_.Text().find("SNAPSHOT:SnapshotDelete failed 14\n"), std::string::npos);
  // Snapshot 2 went first and was stored; 3 and 1 stay.
  EXPECT_EQ(Shape(), "1:0 3:1 current 1");
  EXPECT_FALSE(Exists("web-Snapshot2.vmsn"));
  EXPECT_TRUE(Exists("web-Snapshot3.vmsn"));
  EXPECT_TRUE(Exists("web-Snapshot3.vmem"));
}

// The VM's suspend state is the very file that the snapshot uses as its checkpoint. For a
// suspended VM the file must outlive the snapshot; for a running one it goes with it.
TEST_F(SnapshotDeleteTest, ASuspendStateThatIsTheCheckpointStaysUnlessTheVmRuns) {
  for (bool poweredOn : {false, true}) {
    SCOPED_TRACE(poweredOn ? "powered on" : "suspended");
    Reset();
    int uid = Take();
    std::string checkpoint = "web-Snapshot" + std::to_string(uid) + ".vmsn";
    // TRUE marks the state as read-only, since the file belongs to the snapshot at this point. The
    // delete has to clear that mark when it leaves the file to the VM.
    ASSERT_EQ(Snapshot_SetVMState(config_.c_str(), Path(checkpoint).c_str(), TRUE).code, 0u);
    ASSERT_EQ(Delete({uid}, false, poweredOn), 0u);
    EXPECT_EQ(Exists(checkpoint), !poweredOn);
    char *state = nullptr;
    Bool readOnly = TRUE;
    ASSERT_EQ(Snapshot_GetVMState(config_.c_str(), &state, &readOnly).code, 0u);
    if (!poweredOn) {
      // The state was set by full path, but the configuration holds the bare name.
      EXPECT_EQ(Value("web.rux", "checkpoint.vmState"), checkpoint);
      EXPECT_FALSE(readOnly) << "the state is the VM's own now";
    }
    free(state);
  }
}

TEST_F(SnapshotDeleteTest, ASnapshotWithClonesGoesAfterTheWarning) {
  ASSERT_EQ(Take(), 1);
  // The clone is entered in the records by hand; no such VM is needed, because the delete only
  // warns about it.
  Write("web.vmsd", Read("web.vmsd") + "snapshot0.numClones = \"1\"\n"
                                       "snapshot0.clone0 = \"/vms/c/c.rux\"\n");
  log_.Mark();
  ASSERT_EQ(Delete({1}), 0u);
  std::string text = log_.Text();
  size_t at = text.find("Deleting a snapshot with these depending clones:\n");
  EXPECT_NE(at, std::string::npos);
  // Searching from the heading onwards makes sure the clone is listed beneath it.
  EXPECT_NE(text.find("| /vms/c/c.rux\n", at), std::string::npos);
  EXPECT_EQ(Shape(), "current 0");
}

} // namespace
