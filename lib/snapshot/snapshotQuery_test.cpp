// Queries and small changes on a VM's snapshot records.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/snapshot/snapshot.h"
#include "lib/snapshot/snapshotTestVm.h"

namespace {

using snapshotTest::Rux;

// Copies the list from its head on, so the result shows the last added string first; nullptr gives
// an empty vector.
std::vector<std::string> Strings(const StringList *list) {
  std::vector<std::string> v;
  for (; list != nullptr; list = list->next) {
    v.push_back(list->string);
  }
  return v;
}

// Two snapshots, 3 (the parent) and 7; snapshot 3 has two disks, the current
// state runs on cur.qdsk and shares base.qdsk with snapshot 3.
const char kVmsd[] = "snapshot.lastUID = \"7\"\nsnapshot.current = \"7\"\n"
                     "snapshot.numSnapshots = \"2\"\n"
                     "snapshot0.uid = \"3\"\nsnapshot0.filename = \"s3.vmsn\"\n"
                     "snapshot0.numDisks = \"2\"\n"
                     "snapshot0.disk0.fileName = \"base.qdsk\"\nsnapshot0.disk0.node = \"ide0:0\"\n"
                     "snapshot0.disk1.fileName = \"old.qdsk\"\nsnapshot0.disk1.node = \"ide0:1\"\n"
                     "snapshot1.uid = \"7\"\nsnapshot1.parent = \"3\"\n"
                     "snapshot1.filename = \"s7.vmsn\"\n";

// Gives each test a fresh VM built from kVmsd. Two files are chosen on purpose: s7.vmsn is named
// in the records but not created, and other.qdsk exists but belongs to no state. Tests add files
// or rewrite vm.rux where they need another case.
class SnapshotQuery : public snapshotTest::VmFolder {
 protected:
  void SetUp() override {
    snapshotTest::VmFolder::SetUp();
    config_ = MakeVm(Rux({"cur.qdsk", "base.qdsk"}), kVmsd,
                     {"cur.qdsk", "base.qdsk", "old.qdsk", "s3.vmsn", "other.qdsk"});
  }
  std::string config_;
};

TEST_F(SnapshotQuery, FilesOfASnapshot) {
  StringList *list = nullptr;
  int count = 0;
  ASSERT_EQ(Snapshot_GetFiles(config_.c_str(), 3, &list, &count).code, 0u);
  // The checkpoint and two disks; no memory file exists yet.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Strings(list),
            (std::vector<std::string>{Path("old.qdsk"), Path("base.qdsk"), Path("s3.vmsn")}));
  StringList_Free(list);

  // The name follows from s3.vmsn. The memory file is added right after the checkpoint, so in the
  // reversed list it comes just before it, at index 2.
  Write("s3.vmem", "");
  list = nullptr;
  ASSERT_EQ(Snapshot_GetFiles(config_.c_str(), 3, &list, &count).code, 0u);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(Strings(list)[2], Path("s3.vmem"));
  StringList_Free(list);

  struct Case {
    int uid;
    uint32 code;
  };
  // Uid 0 is refused as an argument, 9 is in no record, and 7 is recorded but its checkpoint file
  // is absent.
  const Case failing[] = {{0, SNAPSHOT_INVAL}, {9, SNAPSHOT_NOTFOUND}, {7, SNAPSHOT_NOTFOUND}};
  for (const Case &c : failing) {
    SCOPED_TRACE(c.uid);
    list = nullptr;
    EXPECT_EQ(Snapshot_GetFiles(config_.c_str(), c.uid, &list, &count).code, c.code);
    // A failed call leaves the caller's pointer as it was.
    EXPECT_EQ(list, nullptr);
  }
}

TEST_F(SnapshotQuery, WhereADiskStands) {
  struct Case {
    const char *disk;
    bool inVM, isCurrent;
  };
  const Case cases[] = {
      {"base.qdsk", true, true}, // the current state wins over the snapshot
      {"old.qdsk", true, false},
      {"cur.qdsk", true, true},
      {"other.qdsk", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.disk);
    // Both start as the opposite of what is expected, so an output that is never written fails the
    // test.
    Bool inVM = !c.inVM, isCurrent = !c.isCurrent;
    int count = 0;
    ASSERT_EQ(
        Snapshot_FindDisk(config_.c_str(), Path(c.disk).c_str(), &inVM, &isCurrent, &count).code,
        0u);
    EXPECT_EQ(inVM, c.inVM);
    EXPECT_EQ(isCurrent, c.isCurrent);
    // Snapshots 3 and 7 plus the current state, whichever disk is asked for.
    EXPECT_EQ(count, 3);
  }
  char **names = nullptr;
  int count = 0;
  ASSERT_EQ(Snapshot_GetCurrentDisks(config_.c_str(), &names, &count).code, 0u);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::string(names[0]), Path("cur.qdsk"));
  EXPECT_EQ(std::string(names[1]), Path("base.qdsk"));
  // The names and the array are separate allocations, and both belong to the caller.
  for (int i = 0; i < count; i++) {
    free(names[i]);
  }
  free(names);
}

TEST_F(SnapshotQuery, DisksOfASnapshot) {
  struct Case {
    int uid;
    uint32 code;
    std::vector<std::string> nodes;
  };
  // Uid 0 is accepted here and finds a node without disks, while Snapshot_GetFiles refuses it.
  // Snapshot 7 has no disks in its record, which is no error either.
  const Case cases[] = {
      {3, 0, {"ide0:1", "ide0:0"}},
      {0, 0, {}},
      {7, 0, {}},
      {99, SNAPSHOT_INVAL, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uid);
    StringList *nodes = nullptr, *files = nullptr;
    EXPECT_EQ(Snapshot_GetDisks(config_.c_str(), c.uid, &nodes, &files).code, c.code);
    EXPECT_EQ(Strings(nodes), c.nodes);
    // The two lists must be equally long, since their entries belong together by position.
    EXPECT_EQ(Strings(files).size(), c.nodes.size());
    StringList_Free(nodes);
    StringList_Free(files);
  }
}

TEST_F(SnapshotQuery, LogAndSuspendFiles) {
  // Copy 1 is left out to show that a gap does not end the search. Copy 3 lies beyond the default
  // of three, which covers 0 to 2, so it must not be listed.
  for (const char *f : {"qorvex.log", "qorvex-0.log", "qorvex-2.log", "qorvex-3.log"}) {
    Write(f, "");
  }
  StringList *list = nullptr;
  int count = 0;
  ASSERT_EQ(Snapshot_GetLogFiles(config_.c_str(), &list, &count).code, 0u);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Strings(list), (std::vector<std::string>{Path("qorvex-2.log"), Path("qorvex-0.log"),
                                                     Path("qorvex.log")}));
  StringList_Free(list);

  // A name without '.' keeps an empty extension after the number.
  Write("vm.rux", Rux({"cur.qdsk"}, "log.filename = \"runlog\"\nlog.keepold = \"2\"\n"));
  for (const char *f : {"runlog", "runlog-0.", "runlog-1."}) {
    Write(f, "");
  }
  // The log query adds to the list it is given, so the freed pointer has to be cleared first.
  list = nullptr;
  ASSERT_EQ(Snapshot_GetLogFiles(config_.c_str(), &list, &count).code, 0u);
  EXPECT_EQ(count, 3);
  StringList_Free(list);

  // No suspend state is configured at this point, which is a success with nothing listed. This
  // query overwrites list without reading it, so no reset is needed.
  ASSERT_EQ(Snapshot_GetSuspendFiles(config_.c_str(), &list, &count).code, 0u);
  EXPECT_EQ(count, 0);
  Write("vm.rux", Rux({"cur.qdsk"}, "checkpoint.vmState = \"vm.vmss\"\n"));
  Write("vm.vmss", "");
  // The state file exists but its memory file does not.
  EXPECT_EQ(Snapshot_GetSuspendFiles(config_.c_str(), &list, &count).code,
            (uint32)SNAPSHOT_NOTFOUND);
  Write("vm.vmem", "");
  ASSERT_EQ(Snapshot_GetSuspendFiles(config_.c_str(), &list, &count).code, 0u);
  EXPECT_EQ(Strings(list), (std::vector<std::string>{Path("vm.vmem"), Path("vm.vmss")}));
  StringList_Free(list);

  Write("nvram", "");
  // Needed again, because the configuration query also adds to an existing list.
  list = nullptr;
  ASSERT_EQ(Snapshot_GetConfigFiles(config_.c_str(), &list, &count).code, 0u);
  EXPECT_EQ(Strings(list), (std::vector<std::string>{Path("vm.vmsd"), Path("nvram")}));
  StringList_Free(list);
}

TEST_F(SnapshotQuery, RenamingASnapshotAndStoringTheMRU) {
  ASSERT_EQ(Snapshot_SetInfo(config_.c_str(), 7, "Seven", "after the update").code, 0u);
  // A uid that is not recorded and the refused uid 0 give different errors.
  EXPECT_EQ(Snapshot_SetInfo(config_.c_str(), 8, "x", nullptr).code, (uint32)SNAPSHOT_NOTFOUND);
  EXPECT_EQ(Snapshot_SetInfo(config_.c_str(), 0, "x", nullptr).code, (uint32)SNAPSHOT_INVAL);

  // 9 has no snapshot and 0 is no snapshot's uid; the call turns both places into 0 in this very
  // array and keeps the length of 4.
  int uids[] = {7, 3, 9, 0};
  ASSERT_EQ(Snapshot_SetMRU(config_.c_str(), 4, uids).code, 0u);
  EXPECT_EQ(std::vector<int>(uids, uids + 4), (std::vector<int>{7, 3, 0, 0}));

  SnapshotTree *tree = nullptr;
  // Loads the VM again, so the checks below see what was written to disk and not what the calls
  // held in memory.
  ASSERT_EQ(Snapshot_GetTree(config_.c_str(), &tree).code, 0u);
  ASSERT_EQ(tree->numSnapshots, 2);
  // Index 1 is snapshot 7, the child of snapshot 3.
  EXPECT_STREQ(tree->snapshots[1].displayName, "Seven");
  EXPECT_STREQ(tree->snapshots[1].description, "after the update");
  EXPECT_EQ(std::vector<int>(tree->mru, tree->mru + tree->mruCount),
            (std::vector<int>{7, 3, 0, 0}));
  Snapshot_FreeTree(tree);
  // Shortened names stay as they were stored.
  EXPECT_NE(Read("vm.vmsd").find("snapshot0.disk0.fileName = \"base.qdsk\""), std::string::npos);
}

} // namespace
