// Consolidating disk chains: the runs that deleted snapshots leave are merged
// into their base with the content the deepest file showed, in one call or by
// an outside consolidator's loop; what is no run, a cancel and a locked disk
// change nothing.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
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

// Fixture for chains that hold a run: neighbouring disk files that no snapshot owns any more, down
// to the file of the current state. The tests compare content as read through the deepest file,
// because a merge has to keep that while the files beneath it change.
class SnapshotConsolidateTest : public snapshotTest::WebVm {
 protected:
  // Reads the name from web.rux afresh on each call, so it follows the switch to a new file after
  // every Take() and the switch back to the base after a merge.
  std::string Current(const char *node = "ide0:0") const {
    return Value("web.rux", std::string(node) + ".fileName");
  }
  // Deletes this one node without its subtree, for a VM that is powered off. A failed ASSERT here
  // leaves only the helper, not the calling test.
  void Delete(int uid) {
    ASSERT_EQ(Snapshot_Delete(config_.c_str(), &uid, 1, FALSE, FALSE).code, 0u);
  }
  // Snapshots A, B and C with new data in each disk, then B and C deleted:
  // web.qdsk (A) -> -000001 -> -000002 -> -000003 (current) for every disk.
  void MakeRun(std::initializer_list<const char *> nodes = {"ide0:0"}) {
    // The letter moves on with each write, so no two writes look alike. With two disks, the first
    // take writes a and b, the second c and d, the third e and f.
    char fill = 'a';
    for (int take = 0; take < 3; take++) {
      for (const char *node : nodes) {
        // Current() is asked anew per take because the previous Take() moved the VM to another
        // file. Offsets 0, 8 and 16 put each take's data in its own file of the chain.
        Fill(Current(node), 8 * take, 8, fill++);
      }
      ASSERT_EQ(Take(), take + 1);
    }
    for (const char *node : nodes) {
      // Offsets 4 and 5 already hold the first take's letter in the base disk, so the current file
      // hides older data. A merge that let the older data win would show up in the content.
      Fill(Current(node), 4, 2, 'z');
    }
    // Deleting the current snapshot skips SnapshotDeleteUnusedDisks and makes its parent current.
    // So 3 and then 2 leave the tree while their disk files stay behind as the run.
    Delete(3);
    Delete(2);
  }
};

TEST_F(SnapshotConsolidateTest, ARunMergesIntoItsBase) {
  MakeRun();
  ASSERT_EQ(Current(), "web-000003.qdsk");
  // Taken before the merge, since web-000003.qdsk is gone afterwards. The two checks below keep
  // the later comparison meaningful: the content is not empty, and the base does not show it
  // already.
  std::string tip = Content("web-000003.qdsk");
  ASSERT_FALSE(tip.empty());
  ASSERT_TRUE(tip != Content("web-000001.qdsk"));

  log_.Mark();
  ASSERT_EQ(Snapshot_Consolidate(config_.c_str(), nullptr, nullptr).code, 0u);
  EXPECT_NE(log_.Text().find("Consolidating from " + Path("web-000003.qdsk") + " to " +
                             Path("web-000001.qdsk") + "\n"),
            std::string::npos);
  // The configuration must name the surviving base. web.qdsk still belongs to snapshot 1, so it
  // stays outside the run and remains the parent of web-000001.qdsk.
  EXPECT_EQ(Current(), "web-000001.qdsk");
  EXPECT_EQ(Disks(), (std::vector<std::string>{"web-000001.qdsk", "web.qdsk"}));
  EXPECT_TRUE(Content("web-000001.qdsk") == tip);
  EXPECT_EQ(ParentHint("web-000001.qdsk"), "web.qdsk");

  // Nothing is left to merge.
  std::string vmsd = Read("web.vmsd");
  // A call with nothing to merge succeeds and must leave both the dictionary and the configuration
  // as they were, byte for byte.
  std::string rux = Read("web.rux");
  ASSERT_EQ(Snapshot_Consolidate(config_.c_str(), nullptr, nullptr).code, 0u);
  EXPECT_EQ(Read("web.vmsd"), vmsd);
  EXPECT_EQ(Read("web.rux"), rux);
  SnapshotConsolidateWorkItem *item = nullptr;
  ASSERT_EQ(Snapshot_GetConsolidateList(config_.c_str(), &item).code, 0u);
  ASSERT_NE(item, nullptr);
  // Having no work is not an error: the call succeeds and still hands out an item, marked not
  // valid, which the caller has to free.
  EXPECT_FALSE(item->valid);
  EXPECT_EQ(item->numFiles, 0);
  EXPECT_EQ(item->configPath, nullptr);
  Snapshot_FreeConsolidateWorkItem(item);
}

// Walks the protocol for a caller that merges by itself: fetch an item, open its disks, combine
// them, close the handle, report the item done, free it, and repeat until an item comes back not
// valid.
TEST_F(SnapshotConsolidateTest, AnOutsideConsolidatorMergesTheSameWay) {
  MakeRun();
  std::string tip = Content("web-000003.qdsk");
  int rounds = 0;
  for (;;) {
    SnapshotConsolidateWorkItem *item = nullptr;
    ASSERT_EQ(Snapshot_GetConsolidateList(config_.c_str(), &item).code, 0u);
    if (!item->valid) {
      Snapshot_FreeConsolidateWorkItem(item);
      break;
    }
    // Stops the test in a third round, should finished work be offered again and again. The exact
    // count of one is checked after the loop.
    ASSERT_LT(++rounds, 3);
    EXPECT_TRUE(item->affectsCurrent);
    EXPECT_STREQ(item->currentNode, "ide0:0");
    // Distance 0 means that the merge starts at the current file itself. The three links are
    // -000003, -000002 and -000001, listed deepest first with the base last.
    EXPECT_EQ(item->currentDistance, 0);
    EXPECT_EQ(item->numLinks, 3);
    ASSERT_EQ(item->numFiles, 3);
    EXPECT_EQ(std::string(item->files[0]), Path("web-000003.qdsk"));
    EXPECT_EQ(std::string(item->files[2]), Path("web-000001.qdsk"));
    DiskHandle *h = nullptr;
    // Asking for the parents to be opened as well is refused as an invalid argument; the same item
    // then opens with the lock flag alone.
    ASSERT_EQ(SnapshotConsolidateOpenDisks(item, DISKLIB_OPEN_PARENTS, &h),
              (uint32)DISKLIBERR_INVAL);
    ASSERT_EQ(SnapshotConsolidateOpenDisks(item, DISKLIB_OPEN_LOCK, &h), 0u);
    EXPECT_EQ(DiskLib_Combine(h, item->currentDistance, item->numLinks, nullptr, nullptr, nullptr,
                              nullptr),
              0u);
    DiskLib_Close(h);
    // The combine sees only a disk handle and knows nothing of the VM, so the configuration's move
    // to the base is left to this call.
    EXPECT_EQ(Snapshot_ConsolidateWorkItemDone(item).code, 0u);
    Snapshot_FreeConsolidateWorkItem(item);
  }
  EXPECT_EQ(rounds, 1);
  EXPECT_EQ(Current(), "web-000001.qdsk");
  EXPECT_EQ(Disks(), (std::vector<std::string>{"web-000001.qdsk", "web.qdsk"}));
  EXPECT_TRUE(Content("web-000001.qdsk") == tip);
  EXPECT_EQ(Snapshot_ConsolidateWorkItemDone(nullptr).code, (uint32)SNAPSHOT_INVAL);
}

TEST_F(SnapshotConsolidateTest, AnOrphanWithTwoChildrenStartsNoRun) {
  ASSERT_EQ(Take(), 1); // web.qdsk
  ASSERT_EQ(Take(), 2); // -000001
  ASSERT_EQ(Take(), 3); // -000002
  int type = 0;
  ASSERT_EQ(Snapshot_RevertToSnapshot(config_.c_str(), 2, &type).code, 0u);
  // Merging either child into -000001 would change what the other child reads through it, so the
  // file has to stay although no snapshot owns it.
  Delete(2); // -000001 is left with the branches of 3 and of the current state
  std::vector<std::string> disks = Disks();
  std::string rux = Read("web.rux");
  ASSERT_EQ(Snapshot_Consolidate(config_.c_str(), nullptr, nullptr).code, 0u);
  EXPECT_EQ(Disks(), disks);
  EXPECT_EQ(Read("web.rux"), rux);
}

TEST_F(SnapshotConsolidateTest, ASnapshotWithLinkedClonesKeepsItsParent) {
  struct Case {
    const char *what;
    bool clones;
  };
  const Case cases[] = {{"no clones", false}, {"linked clones", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts over with only the base disk and the configuration, so that uids and disk
    // numbers begin at 1 again.
    for (const std::string &n : testDisk::NamesIn(dir_)) {
      if (n != "web.qdsk" && n != "web.rux") {
        File_Unlink(Path(n).c_str());
      }
    }
    Write("web.rux", Rux({"web.qdsk"}));
    ASSERT_EQ(Take(), 1);
    ASSERT_EQ(Take(), 2);
    ASSERT_EQ(Take(), 3); // web.qdsk (1) -> -000001 (2) -> -000002 (3) -> -000003
    if (c.clones) {
      // The keys count from zero, so snapshot2 is the entry of uid 3. Once uid 2 is deleted that
      // entry moves up to snapshot1, which is the key read below.
      Write("web.vmsd", Read("web.vmsd") + "snapshot2.numClones = \"1\"\n"
                                           "snapshot2.clone0 = \"/vms/c/c.rux\"\n");
    }
    Delete(2);
    std::string content = Content("web-000003.qdsk");
    ASSERT_EQ(Snapshot_Consolidate(config_.c_str(), nullptr, nullptr).code, 0u);
    // Without clones, -000002 merges into -000001 and snapshot 3 takes over the base's name. With
    // a clone recorded, the file and both references to it stay.
    EXPECT_EQ(Exists("web-000002.qdsk"), c.clones);
    EXPECT_EQ(Value("web.vmsd", "snapshot1.disk0.fileName"),
              c.clones ? "web-000002.qdsk" : "web-000001.qdsk");
    // The grandchild is re-pointed at the base by its full name.
    EXPECT_EQ(ParentHint("web-000003.qdsk"),
              c.clones ? "web-000002.qdsk" : Path("web-000001.qdsk"));
    EXPECT_TRUE(Content("web-000003.qdsk") == content);
  }
}

struct Progress {
  std::vector<int> seen;
  int cancelAt = -1;
};

// The current report is counted before the test, so cancelAt 1 cancels on the very first report. A
// negative cancelAt lets the job run to its end.
Bool RecordProgress(void *data, int percent) {
  Progress *p = (Progress *)data;
  p->seen.push_back(percent);
  return p->cancelAt < 0 || (int)p->seen.size() < p->cancelAt;
}

TEST_F(SnapshotConsolidateTest, TwoRunsShareTheProgress) {
  MakeDisk("db.qdsk");
  Write("web.rux", Rux({"web.qdsk", "db.qdsk"}));
  MakeRun({"ide0:0", "ide0:1"});
  Progress p;
  ASSERT_EQ(Snapshot_Consolidate(config_.c_str(), RecordProgress, &p).code, 0u);
  EXPECT_EQ(Current("ide0:0"), "web-000001.qdsk");
  EXPECT_EQ(Current("ide0:1"), "db-000001.qdsk");
  ASSERT_FALSE(p.seen.empty());
  // Each disk's run is one of two equal steps: the first covers 0 to 50 and the second 50 to 100,
  // and the percentage must not fall where they meet.
  EXPECT_LT(p.seen.front(), 50);
  EXPECT_EQ(p.seen.back(), 100);
  bool half = false;
  for (size_t i = 0; i < p.seen.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_LE(p.seen[i], 100);
    if (i > 0) {
      EXPECT_GE(p.seen[i], p.seen[i - 1]);
    }
    half = half || p.seen[i] == 50;
  }
  EXPECT_TRUE(half) << "the first run ends at 50";
}

TEST_F(SnapshotConsolidateTest, ACancelOrALockedDiskChangesNothing) {
  MakeRun();
  std::string rux = Read("web.rux");
  std::vector<std::string> disks = Disks();
  std::string tip = Content("web-000003.qdsk");

  Progress p;
  p.cancelAt = 1;
  SnapshotError err = Snapshot_Consolidate(config_.c_str(), RecordProgress, &p);
  // A cancel arrives as a disk library error, so only Snapshot_ErrorIsCancel tells it from a real
  // failure.
  EXPECT_EQ(err.code, (uint32)SNAPSHOT_DISKLIB);
  EXPECT_TRUE(Snapshot_ErrorIsCancel(err));
  EXPECT_EQ(Read("web.rux"), rux);
  EXPECT_EQ(Disks(), disks);

  {
    // The lock is on the middle file of the run, so checking the current file or the base alone
    // would not notice it.
    snapshotTest::LockHolder holder(Path("web-000002.qdsk"));
    ASSERT_TRUE(holder.Held());
    err = Snapshot_Consolidate(config_.c_str(), nullptr, nullptr);
    EXPECT_EQ(err.code, (uint32)SNAPSHOT_DISKLOCKED);
    EXPECT_FALSE(Snapshot_ErrorIsCancel(err));
  }
  EXPECT_EQ(Read("web.rux"), rux);
  EXPECT_EQ(Disks(), disks);
  EXPECT_TRUE(Content("web-000003.qdsk") == tip);
  EXPECT_EQ(Snapshot_Consolidate(nullptr, nullptr, nullptr).code, (uint32)SNAPSHOT_INVAL);
}

TEST_F(SnapshotConsolidateTest, AConfigurationThatCannotBeWrittenKeepsTheRun) {
  MakeRun();
  // The configuration is a link into a folder where it cannot be replaced.
  ASSERT_EQ(mkdir(Path("sealed").c_str(), 0755), 0);
  ASSERT_TRUE(File_Move(config_.c_str(), Path("sealed/web.rux").c_str()));
  // The old path still leads to the configuration, so it can be read as before, but replacing it
  // needs write access to the sealed folder.
  ASSERT_EQ(symlink(Path("sealed/web.rux").c_str(), config_.c_str()), 0);
  std::string rux = Read("web.rux");
  std::vector<std::string> disks = Disks();
  if (!snapshotTest::Seal(Path("sealed"), true)) {
    GTEST_SKIP() << "no folder can be sealed here";
  }
  SnapshotError err = Snapshot_Consolidate(config_.c_str(), nullptr, nullptr);
  // Unsealed before the results are checked, so that a failed expectation does not leave a sealed
  // folder behind.
  ASSERT_TRUE(snapshotTest::Seal(Path("sealed"), false));
  EXPECT_EQ(err.code, (uint32)SNAPSHOT_DICTIONARY);
  EXPECT_EQ(Read("web.rux"), rux);
  EXPECT_EQ(Disks(), disks) << "no file the configuration still names is deleted";
}

TEST(SnapshotProgressAdapterTest, StepsShareTheWholeJob) {
  struct Case {
    int numSteps, step;
    uint64 done, total;
    int want;
  };
  // The result is (step + done / total) / numSteps in percent: step 1 of 2, half done, gives 1.5 /
  // 2 = 75. Zero steps count as one, giving 50 for 5 of 10, and a total of zero adds nothing,
  // leaving step 1 of 2 at 50.
  const Case cases[] = {
      {2, 0, 0, 10, 0},    {2, 0, 10, 10, 50}, {2, 1, 5, 10, 75},
      {3, 2, 10, 10, 100}, {0, 0, 5, 10, 50},  {2, 1, 5, 0, 50},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.numSteps) + " " + std::to_string(c.step) + " " +
                 std::to_string(c.done) + "/" + std::to_string(c.total));
    Progress seen;
    SnapshotProgress p = {RecordProgress, &seen, c.numSteps, c.step};
    EXPECT_TRUE(SnapshotProgressAdapter(&p, c.done, c.total));
    ASSERT_EQ(seen.seen.size(), 1u);
    EXPECT_EQ(seen.seen[0], c.want);
  }
}

} // namespace
