// The configuration file and snapshot dictionary in memory: what is read, what
// is refused, what a write touches, and the snapshot tree's own operations.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/snapshot/snapshotInt.h"
#include "lib/snapshot/snapshotTestVm.h"

namespace {

using snapshotTest::Rux;

// Fixture for tests that need a virtual machine folder on disk. They check both what a call
// returns and what it leaves in the folder.
class SnapshotConfig : public snapshotTest::VmFolder {
 protected:
  // A successful read hands out an info that the caller must give to SnapshotConfigInfoFree, which
  // also drops the lock taken for lockMode.
  SnapshotError ReadInfo(const std::string &config, int lockMode, SnapshotConfigInfo **info) {
    return SnapshotConfigInfoGet(config.c_str(), lockMode, info);
  }
};

// Uids of a tree in walk order.
SnapshotError RecordUid(SnapshotNode *node, void *data) {
  ((std::vector<int> *)data)->push_back(node->uid);
  // Success lets the walk go on to the next node; StopAtUid4 below shows how an error code ends
  // it.
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// The file name is derived from the uid, such as vm-Snapshot2.vmsn for uid 2. Tests that write the
// tree depend on it, because a record without a file name is dropped or makes the write fail. The
// named file need not exist.
SnapshotNode *AddSnapshot(SnapshotNode *parent, int uid) {
  SnapshotNode *n = SnapshotNode_AddChild(parent);
  n->uid = uid;
  n->fileName = strdup(("vm-Snapshot" + std::to_string(uid) + ".vmsn").c_str());
  return n;
}

// Without a dictionary the tree is just its root, which is also the current position, and the
// disks come from the configuration alone. A read without a lock must not create the dictionary as
// a side effect.
TEST_F(SnapshotConfig, AVmWithoutSnapshotDictionary) {
  std::string config = MakeVm(Rux({"a.qdsk"}), "", {"a.qdsk"});
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(ReadInfo(config, SNAPSHOT_LOCK_NONE, &info).code, 0u);
  EXPECT_EQ(info->root->firstChild, nullptr);
  EXPECT_EQ(info->current, info->root);
  EXPECT_EQ(info->lastUID, 0);
  ASSERT_EQ(info->mruCount, 4);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(info->mru[i], 0);
  }
  ASSERT_EQ(info->currentState->numDisks, 1);
  EXPECT_STREQ(info->currentState->disks[0].node, "ide0:0");
  // The configuration names the disk relative to its folder, while the info holds the full path.
  EXPECT_EQ(info->currentState->disks[0].fileName, Path("a.qdsk"));
  EXPECT_EQ(std::string(info->vmsdPath), Path("vm.vmsd"));
  SnapshotConfigInfoFree(info);
  EXPECT_FALSE(Exists("vm.vmsd"));

  // Taking a lock makes an empty snapshot dictionary; freeing the info drops the
  // lock and leaves nothing else behind.
  for (int mode : {SNAPSHOT_LOCK_SHARED, SNAPSHOT_LOCK_EXCLUSIVE}) {
    // The second pass finds the empty dictionary left by the first and must accept it as one
    // without snapshots.
    ASSERT_EQ(ReadInfo(config, mode, &info).code, 0u);
    SnapshotConfigInfoFree(info);
    EXPECT_EQ(Read("vm.vmsd"), "");
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted first. Comparing the exact
    // list also catches a lock or temporary file left behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.qdsk", "vm.rux", "vm.vmsd"}));
  }
}

// Accepted inputs sit beside refused ones to mark the border: version 7 alone is refused, but
// passes once snapshot.version is present.
TEST_F(SnapshotConfig, RefusesWhatItCannotRead) {
  struct Case {
    const char *name;
    std::string rux;
    std::string vmsd;
    uint32 code;
  };
  // A complete record without a count. The string below adds a count of 1, while the case with
  // 2000000000 brings its own count, so no dictionary text holds that key twice.
  const std::string snap0 = "snapshot0.uid = \"1\"\nsnapshot0.filename = \"s.vmsn\"\n";
  const std::string one = snap0 + "snapshot.numSnapshots = \"1\"\n";
  const Case cases[] = {
      {"current version", Rux({}), "", SNAPSHOT_SUCCESS},
      {"version 7", "config.version = \"7\"\n", "", SNAPSHOT_VERSION},
      {"no version", "displayName = \"x\"\n", "", SNAPSHOT_VERSION},
      {"version 7 allowed snapshots", "config.version = \"7\"\nsnapshot.version = \"2\"\n", "",
       SNAPSHOT_SUCCESS},
      {"undoable disk", Rux({"a.qdsk"}, "ide0:0.mode = \"undoable\"\n"), "", SNAPSHOT_CONFIG},
      {"nonpersistent disk", Rux({"a.qdsk"}, "ide0:0.mode = \"nonpersistent\"\n"), "",
       SNAPSHOT_CONFIG},
      {"independent disk", Rux({"a.qdsk"}, "ide0:0.mode = \"Independent-Persistent\"\n"), "",
       SNAPSHOT_SUCCESS},
      {"current names no snapshot", Rux({}), one + "snapshot.current = \"7\"\n", SNAPSHOT_CONFIG},
      {"parent names no snapshot", Rux({}), one + "snapshot0.parent = \"5\"\n", SNAPSHOT_CONFIG},
      {"two snapshots with one uid", Rux({}),
       "snapshot.numSnapshots = \"2\"\nsnapshot0.uid = \"1\"\nsnapshot1.uid = \"1\"\n",
       SNAPSHOT_CONFIG},
      {"count past the snapshots", Rux({}), snap0 + "snapshot.numSnapshots = \"2000000000\"\n",
       SNAPSHOT_CONFIG},
      {"snapshot disk without file", Rux({}), one + "snapshot0.numDisks = \"1\"\n",
       SNAPSHOT_CONFIG},
      {"negative MRU count", Rux({}), "snapshot.mru.maxNum = \"-3\"\n", SNAPSHOT_SUCCESS},
      {"missing disk", Rux({"gone.qdsk"}), "", SNAPSHOT_NOTFOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // MakeVm writes no dictionary for an empty text, so one left from the previous case would be
    // read instead.
    std::filesystem::remove(Path("vm.vmsd"));
    std::string config = MakeVm(c.rux, c.vmsd, {"a.qdsk"});
    // A non-null start value proves that a failed read clears the pointer itself; starting from
    // null, the check below would pass even if the call left it alone.
    SnapshotConfigInfo *info = reinterpret_cast<SnapshotConfigInfo *>(1);
    SnapshotError err = ReadInfo(config, SNAPSHOT_LOCK_NONE, &info);
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(info == nullptr, c.code != SNAPSHOT_SUCCESS);
    // This also runs for the refused cases, so freeing a null info has to be allowed.
    SnapshotConfigInfoFree(info);
  }
  SnapshotConfigInfo *info = nullptr;
  EXPECT_EQ(ReadInfo(Path("none.rux"), SNAPSHOT_LOCK_NONE, &info).code, (uint32)SNAPSHOT_NOTFOUND);
}

// Inode numbers show whether a file was replaced: a new file renamed into place changes the
// number. The content could not tell, since a needless rewrite would give the same text.
TEST_F(SnapshotConfig, WritesOnlyTheFilesThatChanged) {
  std::string vmsd = "snapshot.lastUID = \"1\"\nsnapshot.current = \"1\"\n"
                     "snapshot.numSnapshots = \"1\"\nsnapshot0.uid = \"1\"\n"
                     "snapshot0.filename = \"s.vmsn\"\nsnapshot0.numDisks = \"1\"\n"
                     "snapshot0.disk0.fileName = \"a.qdsk\"\nsnapshot0.disk0.node = \"ide0:0\"\n";
  std::string config = MakeVm(Rux({"b.qdsk"}, "numCloneOf = \"2\"\ncloneOf0 = \"/x.rux\"\n"
                                              "cloneOf1 = \"/y.rux\"\n"),
                              vmsd, {"a.qdsk", "b.qdsk"});
  ino_t ruxInode = Inode("vm.rux"), vmsdInode = Inode("vm.vmsd");
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(ReadInfo(config, SNAPSHOT_LOCK_EXCLUSIVE, &info).code, 0u);
  ASSERT_NE(info->cloneOf, nullptr);
  // The cloneOf keys are read into a list whose head is cloneOf0.
  EXPECT_STREQ(info->cloneOf->string, "/x.rux");
  // Nothing has changed since the read, so neither file may be replaced, even though the exclusive
  // lock would permit it.
  EXPECT_EQ(SnapshotConfigInfoWrite(info).code, 0u);
  EXPECT_EQ(Inode("vm.rux"), ruxInode);
  EXPECT_EQ(Inode("vm.vmsd"), vmsdInode);

  // One change in the snapshot dictionary rewrites it alone.
  info->lastUID = 5;
  EXPECT_EQ(SnapshotConfigInfoWrite(info).code, 0u);
  SnapshotConfigInfoFree(info);
  EXPECT_EQ(Inode("vm.rux"), ruxInode);
  EXPECT_NE(Inode("vm.vmsd"), vmsdInode); // a new file renamed over the old one
  EXPECT_NE(Read("vm.vmsd").find("snapshot.lastUID = \"5\""), std::string::npos);
  EXPECT_EQ(Read("vm.vmsd").find("mru"), std::string::npos); // defaults are not written

  // An older configuration that may take snapshots is raised to the current version.
  Write("vm.rux", "config.version = \"7\"\nsnapshot.version = \"2\"\n");
  ASSERT_EQ(ReadInfo(config, SNAPSHOT_LOCK_EXCLUSIVE, &info).code, 0u);
  // The test changes no field here; the raised version alone is reason enough to write vm.rux.
  EXPECT_EQ(SnapshotConfigInfoWrite(info).code, 0u);
  SnapshotConfigInfoFree(info);
  EXPECT_NE(Read("vm.rux").find("config.version = \"8\""), std::string::npos);
}

// The info is read while the dictionary is a plain file and written after a folder has taken its
// name, so the failure falls in the write and not in the read.
TEST_F(SnapshotConfig, AFailedWriteIsReportedAndKeepsTheOldFile) {
  std::string config = MakeVm(Rux({}), "snapshot.lastUID = \"2\"\n");
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(ReadInfo(config, SNAPSHOT_LOCK_NONE, &info).code, 0u);
  info->lastUID = 3;
  // The dictionary cannot be replaced while its name is a non-empty folder.
  std::filesystem::rename(Path("vm.vmsd"), Path("old.vmsd"));
  std::filesystem::create_directory(Path("vm.vmsd"));
  Write("vm.vmsd/keep", "x");
  EXPECT_NE(SnapshotConfigInfoWrite(info).code, 0u);
  SnapshotConfigInfoFree(info);
  EXPECT_EQ(Read("vm.vmsd/keep"), "x");
  // The dictionary that was moved aside must still hold 2, not the 3 set in memory.
  EXPECT_EQ(Read("old.vmsd"), "snapshot.lastUID = \"2\"\n");
  // Nothing half-written stays beside them.
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir_)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"old.vmsd", "vm.rux", "vm.vmsd"}));
}

// A snapshot record without its file is not written back; a write that would
// then leave the current snapshot or a child's parent unnamed is refused and
// keeps the old dictionary, any other drops just that record.
TEST_F(SnapshotConfig, AWriteNeverLeavesADictionaryItCannotRead) {
  // Uids 3 and 7 differ from the record numbers 0 and 1, so mixing up the two would show. Each
  // case below leaves out one of the two filename lines.
  const std::string head = "snapshot.lastUID = \"7\"\nsnapshot.numSnapshots = \"2\"\n"
                           "snapshot0.uid = \"3\"\nsnapshot1.uid = \"7\"\n";
  struct Case {
    const char *what;
    std::string vmsd;
    uint32 code;
    const char *shape; // uids after the write, in walk order
  };
  const Case cases[] = {
      {"the current snapshot has no file",
       head + "snapshot.current = \"7\"\nsnapshot0.filename = \"s3.vmsn\"\n"
              "snapshot1.parent = \"3\"\n",
       SNAPSHOT_CONFIG, nullptr},
      {"a child's parent has no file",
       head + "snapshot.current = \"7\"\nsnapshot1.filename = \"s7.vmsn\"\n"
              "snapshot1.parent = \"3\"\n",
       SNAPSHOT_CONFIG, nullptr},
      {"a leaf that is not current has no file",
       head + "snapshot.current = \"3\"\nsnapshot0.filename = \"s3.vmsn\"\n"
              "snapshot1.parent = \"3\"\n",
       SNAPSHOT_SUCCESS, "0 3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string config = MakeVm(Rux({}), c.vmsd);
    SnapshotConfigInfo *info = nullptr;
    ASSERT_EQ(ReadInfo(config, SNAPSHOT_LOCK_NONE, &info).code, 0u);
    // An unchanged dictionary is not written at all, so without this change the write would never
    // meet the missing file name.
    info->lastUID = 8;
    EXPECT_EQ(SnapshotConfigInfoWrite(info).code, c.code);
    SnapshotConfigInfoFree(info);
    if (c.shape == nullptr) {
      // After a refusal the text must match to the byte, so lastUID is still 7 and not 8.
      EXPECT_EQ(Read("vm.vmsd"), c.vmsd);
      continue;
    }
    // Reading the file back proves that the reader accepts what was written. In the third case
    // record 7 is gone, so the walk gives the root's 0 and then 3.
    ASSERT_EQ(ReadInfo(config, SNAPSHOT_LOCK_NONE, &info).code, 0u);
    std::vector<int> uids;
    SnapshotNode_Walk(info->root, RecordUid, &uids);
    std::string shape;
    for (int uid : uids) {
      shape += (shape.empty() ? "" : " ") + std::to_string(uid);
    }
    EXPECT_EQ(shape, c.shape);
    SnapshotConfigInfoFree(info);
  }
}

// The root has children 1 and 4; 1 has 2 and 3, and 4 has 5. The walk visits a node, then its
// later siblings with what hangs below them, and then its own children, so records 0 to 4 hold
// uids 1, 4, 5, 2 and 3. The root gets no record.
TEST_F(SnapshotConfig, WriterNumbersTheTreeInWalkOrder) {
  std::string config = MakeVm(Rux({}), "", {"d1.qdsk"});
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(ReadInfo(config, SNAPSHOT_LOCK_EXCLUSIVE, &info).code, 0u);
  SnapshotNode *a = AddSnapshot(info->root, 1);
  AddSnapshot(a, 2);
  AddSnapshot(a, 3);
  SnapshotNode *b = AddSnapshot(info->root, 4);
  SnapshotNode *b1 = AddSnapshot(b, 5);
  SnapshotConfigInfoAddDisk(b1, "ide0:0", Path("d1.qdsk").c_str(), 0);
  info->current = b1;
  info->lastUID = 5;
  ASSERT_EQ(SnapshotConfigInfoWrite(info).code, 0u);
  SnapshotConfigInfoFree(info);

  std::string vmsd = Read("vm.vmsd");
  const int order[][2] = {{1, 0}, {4, 0}, {5, 4}, {2, 1}, {3, 1}}; // uid, parent
  for (int n = 0; n < 5; n++) {
    // Row n of the table is what record n must hold: for n = 2 that is uid 5 with parent 4.
    std::string prefix = "snapshot" + std::to_string(n) + ".";
    EXPECT_NE(vmsd.find(prefix + "uid = \"" + std::to_string(order[n][0]) + "\""),
              std::string::npos)
        << n;
    // A parent of 0 is the default, which is not written.
    EXPECT_EQ(vmsd.find(prefix + "parent = \"" + std::to_string(order[n][1]) + "\"") !=
                  std::string::npos,
              order[n][1] != 0)
        << n;
  }
  EXPECT_NE(vmsd.find("snapshot.numSnapshots = \"5\""), std::string::npos);
  EXPECT_NE(vmsd.find("snapshot.current = \"5\""), std::string::npos);
  // A disk the search path finds by its base name is stored by it.
  EXPECT_NE(vmsd.find("snapshot2.disk0.fileName = \"d1.qdsk\""), std::string::npos);

  ASSERT_EQ(ReadInfo(config, SNAPSHOT_LOCK_NONE, &info).code, 0u);
  std::vector<int> uids;
  SnapshotNode_Walk(info->root, RecordUid, &uids);
  // The round trip must rebuild the same shape, including the order of siblings, with the root's 0
  // in front.
  EXPECT_EQ(uids, (std::vector<int>{0, 1, 4, 5, 2, 3}));
  EXPECT_EQ(info->current->uid, 5);
  // The disk was stored as d1.qdsk and is resolved to its full path again on reading.
  EXPECT_EQ(info->current->disks[0].fileName, Path("d1.qdsk"));
  SnapshotConfigInfoFree(info);
}

// A walk whose function frees every node it is given, clearing its links first
// as a freed node's memory may be by then: the walk must have taken each node's
// links before the function ran, or it stops short (or reads freed memory).
SnapshotError FreeAndCount(SnapshotNode *node, void *data) {
  (*(int *)data)++;
  node->nextSibling = nullptr;
  node->firstChild = nullptr;
  SnapshotNode_Free(node);
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// The uid is recorded before the result is chosen, so the node that ends the walk is in the list
// too.
SnapshotError StopAtUid4(SnapshotNode *node, void *data) {
  ((std::vector<int> *)data)->push_back(node->uid);
  return Snapshot_MakeError(node->uid == 4 ? SNAPSHOT_INVAL : SNAPSHOT_SUCCESS, 0);
}

TEST(SnapshotTree, WalkOrderStopAndFreeingCallbacks) {
  // The tree is built by a function because the freeing walk destroys the first one and the
  // removal test needs another.
  auto build = [] {
    SnapshotNode *root = SnapshotNode_New();
    SnapshotNode *a = AddSnapshot(root, 1);
    AddSnapshot(a, 2);
    AddSnapshot(a, 3);
    AddSnapshot(AddSnapshot(root, 4), 5);
    return root;
  };
  SnapshotNode *root = build();
  std::vector<int> seen;
  // The callback's own code must come back from the walk, and uids 5, 2 and 3, which would follow
  // 4, must not be visited.
  EXPECT_EQ(SnapshotNode_Walk(root, StopAtUid4, &seen).code, (uint32)SNAPSHOT_INVAL);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 4}));
  EXPECT_EQ(SnapshotNode_FindByUID(root, 3)->parent->uid, 1);
  EXPECT_EQ(SnapshotNode_FindByUID(root, 9), nullptr);
  int freed = 0;
  EXPECT_EQ(SnapshotNode_Walk(root, FreeAndCount, &freed).code, 0u);
  // Five snapshots and the root. The root is freed as well, so the pointer must not be used until
  // the next build.
  EXPECT_EQ(freed, 6);

  // Removing a node puts its children in its place, in order.
  root = build();
  // The top level goes from 1, 4 to 2, 3, 4, and the two moved nodes must also get the root as
  // their parent.
  SnapshotNode_Remove(SnapshotNode_FindByUID(root, 1));
  std::vector<int> top;
  for (SnapshotNode *n = root->firstChild; n != nullptr; n = n->nextSibling) {
    top.push_back(n->uid);
    EXPECT_EQ(n->parent, root);
  }
  EXPECT_EQ(top, (std::vector<int>{2, 3, 4}));
  SnapshotNode_FreeTree(root);
}

// A snapshot dictionary may describe any number of snapshots: a chain or a
// sibling list far longer than the thread's stack could recurse through.
TEST(SnapshotTree, LongChainsAndSiblingListsAreWalked) {
  // The same number of nodes is lined up once through firstChild and once through nextSibling,
  // since recursion could run deep along either link.
  const int n = 300000;
  for (bool chain : {true, false}) {
    SCOPED_TRACE(chain ? "chain" : "siblings");
    SnapshotNode *root = SnapshotNode_New();
    SnapshotNode *last = root;
    for (int uid = 1; uid <= n; uid++) {
      SnapshotNode *node = SnapshotNode_New();
      node->uid = uid;
      // In both shapes the first node hangs from the root's firstChild, because last is still the
      // root. After that a chain grows through firstChild and a sibling list through nextSibling.
      node->parent = chain ? last : root;
      (chain || last == root ? last->firstChild : last->nextSibling) = node;
      last = node;
    }
    // The highest uid belongs to the node at the far end, so the search has to cross the whole
    // line.
    EXPECT_EQ(SnapshotNode_FindByUID(root, n), last);
    int freed = 0;
    EXPECT_EQ(SnapshotNode_Walk(root, FreeAndCount, &freed).code, 0u);
    // The extra one is the root. This walk also disposes of the tree, so no SnapshotNode_FreeTree
    // follows.
    EXPECT_EQ(freed, n + 1);
  }
}

TEST_F(SnapshotConfig, CountsOnlyDiskDevices) {
  // Two of these devices count. ide0:0 has a file and no type, and scsi0:3 has a hard disk type
  // and a present controller. The others fail on one point each: ide0:1 is a CD-ROM image, ide1:0
  // has no file, ide1:1 is not present, and scsi1:0 sits on a controller that is not marked
  // present.
  std::string rux = "config.version = \"8\"\n"
                    "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.qdsk\"\n"
                    "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"cd.iso\"\n"
                    "ide0:1.deviceType = \"cdrom-image\"\n"
                    "ide1:0.present = \"TRUE\"\n"
                    "ide1:1.present = \"FALSE\"\nide1:1.fileName = \"b.qdsk\"\n"
                    "scsi0.present = \"TRUE\"\nscsi0:3.present = \"TRUE\"\n"
                    "scsi0:3.fileName = \"b.qdsk\"\nscsi0:3.deviceType = \"SCSI-HardDisk\"\n"
                    "scsi1:0.present = \"TRUE\"\nscsi1:0.fileName = \"b.qdsk\"\n";
  std::string config = MakeVm(rux, "", {"a.qdsk", "b.qdsk", "cd.iso"});
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(ReadInfo(config, SNAPSHOT_LOCK_NONE, &info).code, 0u);
  std::vector<std::string> nodes;
  for (int i = 0; i < info->currentState->numDisks; i++) {
    nodes.push_back(info->currentState->disks[i].node);
  }
  EXPECT_EQ(nodes, (std::vector<std::string>{"ide0:0", "scsi0:3"}));
  SnapshotConfigInfoFree(info);
}

TEST_F(SnapshotConfig, CopiesTheCarriedKeys) {
  std::string from = MakeVm(Rux({}, "uuid.bios = \"56 4d\"\nmainMem.ioWait = \"30\"\n"
                                    "mainMem.traceSave = \"FALSE\"\n"));
  Write("to.rux", Rux({}));
  SnapshotConfigInfo *src = nullptr, *dst = nullptr;
  ASSERT_EQ(ReadInfo(from, SNAPSHOT_LOCK_NONE, &src).code, 0u);
  ASSERT_EQ(ReadInfo(Path("to.rux"), SNAPSHOT_LOCK_NONE, &dst).code, 0u);
  // The copy changes the target in memory; to.rux gets the keys through the write that follows.
  SnapshotConfigInfoCopyKeys(src, dst);
  ASSERT_EQ(SnapshotConfigInfoWrite(dst).code, 0u);
  SnapshotConfigInfoFree(src);
  SnapshotConfigInfoFree(dst);
  std::string to = Read("to.rux");
  EXPECT_NE(to.find("uuid.bios = \"56 4d\""), std::string::npos);
  EXPECT_NE(to.find("mainMem.ioWait = \"30\""), std::string::npos);
  EXPECT_NE(to.find("mainMem.traceSave = \"FALSE\""), std::string::npos);
  EXPECT_EQ(to.find("mainMem.prefetchMB"), std::string::npos); // equal to its default
}

} // namespace
