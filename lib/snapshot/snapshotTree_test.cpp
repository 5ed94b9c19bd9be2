// The snapshot tree handed to callers, and its text picture.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/snapshot/snapshotInt.h"
#include "lib/snapshot/snapshotTestVm.h"

namespace {

using snapshotTest::Rux;

// A(A1(A1a, A1b), A2), B(B1) with uids 1, 2, 6, 7, 3, 4, 5; A1 is current.
std::string TreeVmsd() {
  struct S {
    int uid, parent;
  };
  // The position is the number in the key, not the uid: snapshot3 is uid 7 (A1b) and snapshot5 is
  // uid 4 (B). Parent 0 means top level.
  const S snaps[] = {{1, 0}, {2, 1}, {6, 2}, {7, 2}, {3, 1}, {4, 0}, {5, 4}};
  // The list of recent uids names 9 on purpose, which no entry below has.
  std::string text = "snapshot.numSnapshots = \"7\"\nsnapshot.current = \"2\"\n"
                     "snapshot.lastUID = \"7\"\n"
                     "snapshot.mru0.uid = \"5\"\nsnapshot.mru1.uid = \"9\"\n"
                     "snapshot.mru2.uid = \"3\"\n"
                     "snapshot3.numClones = \"1\"\nsnapshot3.clone0 = \"/vms/clone.rux\"\n"
                     "snapshot5.numDisks = \"1\"\nsnapshot5.disk0.fileName = \"a.qdsk\"\n"
                     "snapshot5.disk0.node = \"ide0:0\"\nsnapshot5.disk0.mode = \"1\"\n"
                     "snapshot5.displayName = \"B\"\nsnapshot5.createTimeHigh = \"1\"\n"
                     "snapshot5.createTimeLow = \"2\"\nsnapshot5.type = \"2\"\n";
  for (int n = 0; n < 7; n++) {
    std::string p = "snapshot" + std::to_string(n) + ".";
    text += p + "uid = \"" + std::to_string(snaps[n].uid) + "\"\n" + p + "parent = \"" +
            std::to_string(snaps[n].parent) + "\"\n" + p + "filename = \"s" +
            std::to_string(snaps[n].uid) + ".vmsn\"\n";
  }
  return text;
}

// The disks here are empty files, so the plain folder without the disk library is enough.
class SnapshotGetTree : public snapshotTest::VmFolder {};

TEST_F(SnapshotGetTree, AVmWithoutSnapshots) {
  // The configuration names a state file that is not there, so the VM must not count as suspended.
  std::string config = MakeVm(Rux({}, "checkpoint.vmState = \"gone.vmss\"\ndisplayName = \"x\"\n"));
  SnapshotTree *tree = nullptr;
  ASSERT_EQ(Snapshot_GetTree(config.c_str(), &tree).code, 0u);
  EXPECT_EQ(tree->numSnapshots, 0);
  EXPECT_EQ(tree->current, -1);
  EXPECT_FALSE(tree->hasSuspendState);
  // The list has four places even when nothing was used; 0 marks a free one.
  ASSERT_EQ(tree->mruCount, 4);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(tree->mru[i], 0);
  }
  Snapshot_FreeTree(tree);
  EXPECT_EQ(Snapshot_GetTree(nullptr, &tree).code, (uint32)SNAPSHOT_INVAL);
}

TEST_F(SnapshotGetTree, RecordsComeDepthFirstWithTheirLinks) {
  std::string config = MakeVm(Rux({"a.qdsk"}, "checkpoint.vmState = \"s.vmss\"\n"), TreeVmsd(),
                              {"a.qdsk", "s.vmss"});
  SnapshotTree *tree = nullptr;
  ASSERT_EQ(Snapshot_GetTree(config.c_str(), &tree).code, 0u);
  // The links are record indices, with -1 for none. The second row reads: uid 2, parent record 0
  // (uid 1), next sibling record 4 (uid 3), first child record 2 (uid 6).
  struct Want {
    int uid, parent, nextSibling, firstChild;
  };
  // A, A1, A1a, A1b, A2, B, B1
  const Want want[] = {{1, -1, 5, 1},  {2, 0, 4, 2},   {6, 1, 3, -1}, {7, 1, -1, -1},
                       {3, 0, -1, -1}, {4, -1, -1, 6}, {5, 5, -1, -1}};
  ASSERT_EQ(tree->numSnapshots, 7);
  for (int i = 0; i < 7; i++) {
    SCOPED_TRACE(i);
    const SnapshotTreeNode &r = tree->snapshots[i];
    EXPECT_EQ(r.uid, want[i].uid);
    EXPECT_EQ(r.parent, want[i].parent);
    EXPECT_EQ(r.nextSibling, want[i].nextSibling);
    EXPECT_EQ(r.firstChild, want[i].firstChild);
    EXPECT_EQ(std::string(r.fileName), "s" + std::to_string(r.uid) + ".vmsn");
  }
  // The dictionary gives the current snapshot as uid 2, which is record 1.
  EXPECT_EQ(tree->current, 1);
  EXPECT_TRUE(tree->hasSuspendState);
  // uid 9 names no snapshot: it goes and the rest close up.
  ASSERT_EQ(tree->mruCount, 4);
  EXPECT_EQ(std::vector<int>(tree->mru, tree->mru + 4), (std::vector<int>{5, 3, 0, 0}));
  const SnapshotTreeNode &b = tree->snapshots[5];
  EXPECT_STREQ(b.displayName, "B");
  EXPECT_EQ(b.type, SNAPSHOT_TYPE_SUSPENDED);
  // The two halves of the time are joined: high 1 and low 2 give 4294967296 + 2 = 4294967298.
  EXPECT_EQ(b.createTime, (1ull << 32) | 2);
  // Comes from the disk mode "1" of snapshot5; the configuration's own disk plays no part in it.
  EXPECT_TRUE(b.hasIndependentDisk);
  ASSERT_NE(tree->snapshots[3].clones, nullptr);
  EXPECT_STREQ(tree->snapshots[3].clones->string, "/vms/clone.rux");
  Snapshot_FreeTree(tree);
}

TEST_F(SnapshotGetTree, TextPictureOfTheTree) {
  std::string config = MakeVm(Rux({}), TreeVmsd(), {"a.qdsk"});
  SnapshotConfigInfo *info = nullptr;
  // Loads the internal nodes directly, since the picture is drawn from them and not from the
  // callers' records.
  ASSERT_EQ(SnapshotConfigInfoRead(config.c_str(), FALSE, SNAPSHOT_LOCK_NONE, &info).code, 0u);
  char *dump = SnapshotTreeDump(info->root);
  // The chain of first children 1, 2, 6 fills the first line. Then the siblings follow, deepest
  // first: 7 at level 2 behind 8 spaces, 3 at level 1, and 4 at level 0 on a line of its own with
  // its child 5.
  EXPECT_STREQ(dump, "1       2       6       \n"
                     "        +------>7       \n"
                     "+------>3       \n"
                     "4       5       \n");
  free(dump);
  SnapshotConfigInfoFree(info);
}

} // namespace
