// The disk tree of a VM built from real disks: one node per file, owners,
// parents found from hints (also hints written on other hosts), sentinels,
// independent disks, and the refusals with the file they name.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/snapshot/snapshotTestVm.h"
#include "lib/user/log.h"

namespace {

using snapshotTest::Rux;

// Snapshot 1 runs on base.qdsk; snapshot 2, its child, on c2.qdsk (a redo log
// of base.qdsk); the current state on c1.qdsk (another redo log of base.qdsk)
// and the independent ind.qdsk.
const char kVmsd[] = "snapshot.lastUID = \"2\"\nsnapshot.current = \"2\"\n"
                     "snapshot.numSnapshots = \"2\"\n"
                     "snapshot0.uid = \"1\"\nsnapshot0.filename = \"s1.vmsn\"\n"
                     "snapshot0.numDisks = \"1\"\n"
                     "snapshot0.disk0.fileName = \"base.qdsk\"\nsnapshot0.disk0.node = \"ide0:0\"\n"
                     "snapshot1.uid = \"2\"\nsnapshot1.parent = \"1\"\n"
                     "snapshot1.filename = \"s2.vmsn\"\n"
                     "snapshot1.numDisks = \"1\"\n"
                     "snapshot1.disk0.fileName = \"c2.qdsk\"\nsnapshot1.disk0.node = \"ide0:0\"\n";

const char kCurrent[] = "ide0:1.mode = \"independent-persistent\"\n";

// One tree node flattened to base names, so that the expected rows do not depend on where the test
// folder lies.
struct Row {
  std::string file, snapshot, child, parent; // base names, "" for none
};

// SetUp makes only the disks. Each test calls ReadVm itself, after any change to hints or disk
// files that the info has to see.
class SnapshotDiskTree : public snapshotTest::VmFolder {
 protected:
  void SetUp() override {
    snapshotTest::VmFolder::SetUp();
    // The access test runs as another user, who must be able to pass through the folder; otherwise
    // every path in it would fail before a file's own mode counted.
    chmod(dir_.c_str(), 0755);
    ASSERT_TRUE(DiskLib_Init());
    MakeDisk("base.qdsk");
    MakeDisk("ind.qdsk");
    MakeChild("base.qdsk", "c1.qdsk");
    MakeChild("base.qdsk", "c2.qdsk");
  }
  void TearDown() override {
    // This also runs when SetUp failed early; info_ is then still NULL, which the free accepts.
    SnapshotConfigInfoFree(info_);
    DiskLib_Exit();
  }

  void MakeDisk(const std::string &name) {
    std::string path = Path(name);
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_IDE;
    p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
    // The parameter takes a writable char pointer, hence the named string, which has to live until
    // DiskLib_Create returns.
    p.fileName = &path[0];
    p.capacity = 4096;
    p.grainSize = 128;
    // A failed ASSERT leaves only this helper, but a fatal failure inside SetUp still keeps the
    // test body from running.
    ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
  }
  void MakeChild(const std::string &parent, const std::string &name) {
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(Path(parent).c_str(), 0, nullptr, &h), 0u);
    std::string child = Path(name);
    DiskLibCreateParam cp;
    // EXPECT rather than ASSERT from here on, so that a failure still reaches the close of the
    // parent's handle.
    EXPECT_EQ(DiskLib_InitChildCreateParam(h, child.c_str(), &cp), 0u);
    EXPECT_EQ(DiskLib_CreateChild(h, &cp), 0u);
    DiskLib_Close(h);
  }
  // The parent hint stored in the disk itself, or "" when the disk cannot be opened or has none.
  // The gone.qdsk case needs this to work while the parent cannot be found.
  static std::string Hint(const std::string &path) {
    DiskHandle *h = nullptr;
    std::string hint;
    if (DiskLib_Open(path.c_str(), DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY, nullptr, &h) ==
        0) {
      DiskLibInfo *info = nullptr;
      if (DiskLib_GetInfo(h, &info) == 0 && info->parentFileNameHint != nullptr) {
        hint = info->parentFileNameHint;
      }
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
    }
    return hint;
  }

  // Writes the VM's files with extra appended to the snapshot dictionary and reads them into a
  // fresh info. It may be called again within a test; node and disk pointers taken from the former
  // info are dead afterwards.
  void ReadVm(const std::string &extra = "") {
    SnapshotConfigInfoFree(info_);
    // If an ASSERT below ends the function early, TearDown would otherwise free the old info a
    // second time.
    info_ = nullptr;
    std::string vmsd = kVmsd;
    if (extra.find("snapshot1.disk1.") != std::string::npos) {
      // A second disk of snapshot 2 needs its count raised to match. The last match belongs to
      // snapshot1, and 14 is the length of the replaced text numDisks = "1".
      vmsd.replace(vmsd.rfind("numDisks = \"1\""), 14, "numDisks = \"2\"");
    }
    std::string config = MakeVm(Rux({"c1.qdsk", "ind.qdsk"}, kCurrent), vmsd + extra,
                                {"s1.vmsn", "s2.vmsn"});
    ASSERT_EQ(SnapshotConfigInfoGet(config.c_str(), SNAPSHOT_LOCK_NONE, &info_).code, 0u);
  }

  // The part after the last slash, or the whole name without one. NULL gives "", which is how the
  // tree's root shows up as a parent.
  static std::string Base(const char *path) {
    if (path == nullptr) {
      return "";
    }
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
  }
  // The tree's nodes in walk order, by base names.
  static std::vector<Row> Rows(SnapshotDiskNode *tree) {
    std::vector<Row> rows;
    // The lambda captures nothing, so that it converts to the plain function pointer the walk
    // takes; the rows travel through the data argument.
    SnapshotDiskTree_Walk(
        tree,
        [](SnapshotDiskNode *n, void *data) {
          // Only the root has no file name. Skipping it also makes n->parent valid below, since
          // every other node hangs under some node.
          if (n->fileName != nullptr) {
            ((std::vector<Row> *)data)
                ->push_back({Base(n->fileName),
                             n->snapshot != nullptr ? Base(n->snapshot->fileName) : "",
                             n->firstChild != nullptr ? Base(n->firstChild->fileName) : "",
                             Base(n->parent->fileName)});
          }
          return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
        },
        &rows);
    return rows;
  }

  SnapshotConfigInfo *info_ = nullptr;
};

void ExpectRows(const std::vector<Row> &got, const std::vector<Row> &want) {
  // This has to be fatal: the loop indexes want by the size of got.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(want[i].file);
    EXPECT_EQ(got[i].file, want[i].file);
    EXPECT_EQ(got[i].snapshot, want[i].snapshot);
    EXPECT_EQ(got[i].child, want[i].child);
    EXPECT_EQ(got[i].parent, want[i].parent);
  }
}

TEST_F(SnapshotDiskTree, OneNodePerFileOwnedByTheFirstStateThatListsIt) {
  ReadVm();
  SnapshotDiskNode *tree = nullptr;
  ASSERT_EQ(SnapshotDiskTree_BuildDefault(info_, &tree).code, 0u);
  // base.qdsk is reached first as c1's parent, and then listed by snapshot 1.
  ExpectRows(Rows(tree), {{"base.qdsk", "s1.vmsn", "c1.qdsk", ""},
                          {"c1.qdsk", "currentState", "", "base.qdsk"},
                          {"c2.qdsk", "s2.vmsn", "", "base.qdsk"}});
  EXPECT_EQ(tree->fileName, nullptr);
  SnapshotDiskNode *base = SnapshotDiskTree_Find(tree, Path("base.qdsk").c_str());
  ASSERT_NE(base, nullptr);
  // Another spelling of the same path must lead to the same node, so the lookup cannot rest on
  // comparing text alone.
  EXPECT_EQ(SnapshotDiskTree_Find(tree, (dir_ + "/./base.qdsk").c_str()), base);
  EXPECT_EQ(SnapshotDiskTree_Find(tree, Path("ind.qdsk").c_str()), nullptr);
  EXPECT_EQ(info_->currentState->disks[0].diskNode, base->firstChild);
  EXPECT_EQ(info_->currentState->disks[1].diskNode, nullptr); // independent: left out
  EXPECT_EQ(info_->root->firstChild->disks[0].diskNode, base);
  // A build only overwrites the pointer on success, so the first tree has to be freed before the
  // variable is used again.
  SnapshotDiskTree_Free(tree);

  // With independent disks: ind.qdsk is a base of its own, owned by the current state.
  SnapshotDiskTreeOptions all = {};
  ASSERT_EQ(SnapshotDiskTree_Build(info_, &all, &tree).code, 0u);
  // ind.qdsk comes before c1.qdsk because the walk visits a node's siblings before its children.
  ExpectRows(Rows(tree), {{"base.qdsk", "s1.vmsn", "c1.qdsk", ""},
                          {"ind.qdsk", "currentState", "", ""},
                          {"c1.qdsk", "currentState", "", "base.qdsk"},
                          {"c2.qdsk", "s2.vmsn", "", "base.qdsk"}});
  SnapshotDiskTree_Free(tree);
}

TEST_F(SnapshotDiskTree, ParentHintsFromOtherHostsAreFoundAndRewritten) {
  struct Case {
    const char *hint;
    bool found;
  };
  const Case cases[] = {
      {"C:\\vms\\old\\base.qdsk", true},
      {"\\\\server\\share\\base.qdsk", true},
      {"/elsewhere/old/base.qdsk", true},
      {"C:\\vms\\old\\gone.qdsk", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hint);
    // Each round sets the hint anew, so the rewriting done in an earlier round does not matter to
    // the next one.
    ASSERT_EQ(DiskLib_Reparent(Path("c1.qdsk").c_str(), c.hint, nullptr), 0u);
    ReadVm();
    SnapshotMissingFile missing = {};
    SnapshotDiskTreeOptions o = {};
    o.skipIndependent = TRUE;
    o.missing = &missing;
    SnapshotDiskNode *tree = nullptr;
    SnapshotError err = SnapshotDiskTree_Build(info_, &o, &tree);
    if (!c.found) {
      EXPECT_EQ(err.code, (uint32)SNAPSHOT_NOTFOUND);
      // Compared without Base: the reported name itself has already lost its foreign directory
      // part.
      EXPECT_STREQ(missing.fileName, "gone.qdsk");
      EXPECT_EQ(missing.kind, SNAPSHOT_MISSING_DISK);
      // A failed build frees its partial tree, so no disk entry may still point into it.
      EXPECT_EQ(info_->currentState->disks[0].diskNode, nullptr);
      EXPECT_EQ(Hint(Path("c1.qdsk")), c.hint);
      free(missing.fileName);
      // Ignoring errors, the disk stands as a base of its own.
      o.ignoreErrors = TRUE;
      // The name in missing has just been freed, so the second build must not be handed that
      // struct.
      o.missing = nullptr;
      ASSERT_EQ(SnapshotDiskTree_Build(info_, &o, &tree).code, 0u);
      // With its parent gone, c1.qdsk hangs directly under the root. base.qdsk then enters through
      // snapshot 1, and its first child is c2.qdsk instead of c1.qdsk.
      ExpectRows(Rows(tree), {{"c1.qdsk", "currentState", "", ""},
                              {"base.qdsk", "s1.vmsn", "c2.qdsk", ""},
                              {"c2.qdsk", "s2.vmsn", "", "base.qdsk"}});
      SnapshotDiskTree_Free(tree);
      continue;
    }
    ASSERT_EQ(err.code, 0u);
    EXPECT_EQ(missing.fileName, nullptr);
    // Row 0 is base.qdsk and row 1 its first child, c1.qdsk.
    EXPECT_EQ(Rows(tree)[1].parent, "base.qdsk");
    EXPECT_EQ(Hint(Path("c1.qdsk")), Path("base.qdsk"));
    SnapshotDiskTree_Free(tree);
  }
}

TEST_F(SnapshotDiskTree, SentinelsEndTheChain) {
  ReadVm("numSentinels = \"1\"\nsentinel0 = \"c1.qdsk\"\n");
  SnapshotDiskNode *tree = nullptr;
  ASSERT_EQ(SnapshotDiskTree_BuildDefault(info_, &tree).code, 0u);
  EXPECT_EQ(Rows(tree)[0].file, "c1.qdsk");
  EXPECT_EQ(Rows(tree)[0].parent, "");
  SnapshotDiskTree_Free(tree);
  // stopAtSentinels stays off here, so the same info now gives the full chain: c1.qdsk moves from
  // row 0, a base of its own, to row 1 below base.qdsk.
  SnapshotDiskTreeOptions follow = {};
  follow.skipIndependent = TRUE;
  ASSERT_EQ(SnapshotDiskTree_Build(info_, &follow, &tree).code, 0u);
  EXPECT_EQ(Rows(tree)[1].file, "c1.qdsk");
  EXPECT_EQ(Rows(tree)[1].parent, "base.qdsk");
  SnapshotDiskTree_Free(tree);
}

TEST_F(SnapshotDiskTree, RefusalsNameTheFile) {
  // Snapshot 2 lists base.qdsk as its second disk.
  const std::string twice = "snapshot1.disk1.fileName = \"base.qdsk\"\n"
                            "snapshot1.disk1.node = \"ide0:1\"\n";
  // An independent disk may share a node with a persistent one.
  ReadVm(twice + "snapshot1.disk1.mode = \"1\"\n");
  // Zeroed options keep independent disks in, so the second listing of base.qdsk really reaches
  // the tree; with skipIndependent the sharing would not be tested.
  SnapshotDiskTreeOptions plain = {};
  SnapshotDiskNode *tree = nullptr;
  ASSERT_EQ(SnapshotDiskTree_Build(info_, &plain, &tree).code, 0u);
  // The second listing does not take the node over: snapshot 1 remains its owner.
  EXPECT_EQ(Rows(tree)[0].snapshot, "s1.vmsn");
  SnapshotDiskTree_Free(tree);

  // In the second case base.qdsk gets c2.qdsk as its parent, so the chain runs c1, base, c2 and
  // back to base. No single file is at fault there, and none is reported.
  struct Case {
    const char *name;
    std::function<void()> setUp;
    std::string extraVmsd;
    uint32 code;
    const char *missing; // base name
  };
  // In this order: each case keeps what the ones before it changed.
  const Case cases[] = {
      {"two snapshots own one persistent disk", nullptr, twice, SNAPSHOT_DUPLICATEDISK,
       "base.qdsk"},
      {"a chain that comes back to itself",
       [this] { ASSERT_EQ(DiskLib_Reparent(Path("base.qdsk").c_str(), "c2.qdsk", nullptr), 0u); },
       "", SNAPSHOT_INCONSISTENT, nullptr},
      {"a disk that is no disk", [this] { Write("c2.qdsk", "name = \"not a disk\"\n"); }, "",
       SNAPSHOT_DISKLIB, "c2.qdsk"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setUp) {
      c.setUp();
    }
    // Read after setUp has run, so that the info is built from the changed disks.
    ReadVm(c.extraVmsd);
    SnapshotMissingFile missing = {};
    SnapshotDiskTreeOptions o = {};
    o.missing = &missing;
    // The variable still holds an old address, and a refused build leaves it alone; only a reset
    // makes the NULL check below meaningful.
    tree = nullptr;
    SnapshotError err = SnapshotDiskTree_Build(info_, &o, &tree);
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(Base(missing.fileName), c.missing != nullptr ? c.missing : "");
    free(missing.fileName);
    for (int i = 0; i < info_->currentState->numDisks; i++) {
      EXPECT_EQ(info_->currentState->disks[i].diskNode, nullptr);
    }
  }
}

TEST_F(SnapshotDiskTree, AccessIsCheckedAsTheUser) {
  // Another user: c1.qdsk readable by all, base.qdsk by its owner only.
  chmod(Path("c1.qdsk").c_str(), 0644);
  // The two modes separate the checks. With checkWritable, c1.qdsk is refused because others
  // cannot write it; without, it passes as readable and the refusal comes from its parent,
  // base.qdsk.
  chmod(Path("base.qdsk").c_str(), 0600);
  ReadVm();
  // ReadVm builds the VM's files, so this mode is set after it.
  chmod(Path("vm.rux").c_str(), 0644);
  struct Case {
    bool checkWritable;
    const char *missing;
  };
  for (const Case &c : {Case{true, "c1.qdsk"}, Case{false, "base.qdsk"}}) {
    SCOPED_TRACE(c.missing);
    // The ids change in a child process, so later tests keep theirs. The group goes first, because
    // giving up the user id can take away the right to change groups. Exit status 0 means the
    // expected refusal, 1 another result.
    EXPECT_EXIT(
        {
          if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            // Switching ids needs root's rights; without them the status is 2 and the test fails
            // rather than passing unchecked.
            _exit(2);
          }
          SnapshotMissingFile missing = {};
          SnapshotDiskTreeOptions o = {};
          o.checkWritable = c.checkWritable;
          o.missing = &missing;
          SnapshotDiskNode *tree = nullptr;
          SnapshotError err = SnapshotDiskTree_Build(info_, &o, &tree);
          _exit(err.code == SNAPSHOT_NOPERM && Base(missing.fileName) == c.missing ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST_F(SnapshotDiskTree, PrintInfoShowsTheDiskTable) {
  ReadVm();
  // The table goes out through Warning, which has to reach stderr for the capture to see it.
  Warning_SetLogOnly(FALSE);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Snapshot_PrintInfo(Path("vm.rux").c_str()).code, 0u);
  std::string out = testing::internal::GetCapturedStderr();
  // Restored before the first ASSERT, so that an early return cannot leave warnings switched on
  // for later tests.
  Warning_SetLogOnly(TRUE);
  char header[256], row[512];
  // The formats both pad and cut: "currentState" gets 8 blanks to fill 20 columns, while a path of
  // 45 characters shows only its first 30.
  snprintf(header, sizeof header, "%-30.30s\t%-20.20s\t%-30.30s\t%-30.30s\n", "Filename",
           "Snapshot", "child", "parent");
  // Every disk, the independent one too; names cut to their columns.
  std::string c1 = Path("c1.qdsk"), base = Path("base.qdsk");
  snprintf(row, sizeof row, "%-30.30s\t%-20.20s\t%-30.30s\t%-30.30s\n", c1.c_str(), "currentState",
           "", base.c_str());
  // The rows are searched from the header on, so a path printed earlier in the output does not
  // count.
  size_t at = out.find(header);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(row, at), std::string::npos) << out;
  EXPECT_NE(out.find(Path("ind.qdsk").substr(0, 30), at), std::string::npos) << out;
}

} // namespace
