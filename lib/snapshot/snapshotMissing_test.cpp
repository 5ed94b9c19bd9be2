// The missing-file check and its fix: a complete VM, a moved parent VM (first
// even with disks missing), a deleted checkpoint, a moved parent disk found
// again through the search path, and a disk the user may not write.
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "lib/file/file.h"
#include "lib/snapshot/snapshot.h"
#include "lib/snapshot/snapshotTestVm.h"

namespace {

using snapshotTest::Rux;

// Fixture for tests that build a real VM folder, break one thing in it and compare both the result
// code and the record. config_ is the VM that Check and Fix work on; a test may point it
// elsewhere, as the clone test does.
class SnapshotMissingTest : public snapshotTest::DiskVmFolder {
 protected:
  void SetUp() override {
    snapshotTest::DiskVmFolder::SetUp();
    config_ = Path("web.rux");
  }
  // The check's result, "kind:name" of its record (or "none") in *record.
  uint32 Check(std::string *record, Bool checkWritable = FALSE) const {
    SnapshotMissingFile *missing = nullptr;
    uint32 code = Snapshot_CheckMissingFiles(config_.c_str(), checkWritable, &missing).code;
    *record = missing == nullptr ? "none" : std::to_string(missing->kind) + ":" + missing->fileName;
    // The name is already copied into *record; with no record this passes nullptr.
    Snapshot_FreeMissingFile(missing);
    return code;
  }
  // The record borrows the characters of name instead of owning a copy, so it is never given to
  // Snapshot_FreeMissingFile. The cast only satisfies the field's type; the fix takes the record
  // as const.
  uint32 Fix(int kind, const std::string &name, const std::string &newPath) const {
    SnapshotMissingFile missing = {kind, const_cast<char *>(name.c_str())};
    return Snapshot_FixMissingFile(config_.c_str(), &missing, newPath.c_str()).code;
  }
  std::string config_;
};

TEST_F(SnapshotMissingTest, ACompleteVmHasNoRecord) {
  MakeDisk("web.qdsk");
  Write("web.rux", Rux({"web.qdsk"}));
  int uid = 0;
  // The snapshot gives the node walk a checkpoint file to find.
  ASSERT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, &uid).code, 0u);
  std::string record;
  EXPECT_EQ(Check(&record, TRUE), 0u);
  EXPECT_EQ(record, "none");
  // Both pointers are refused before anything is read or written.
  EXPECT_EQ(Snapshot_CheckMissingFiles(nullptr, FALSE, nullptr).code, (uint32)SNAPSHOT_INVAL);
}

// Progress callback for Snapshot_Clone; it ignores its arguments and always returns TRUE.
Bool NoProgress(void *, int) {
  return TRUE;
}

TEST_F(SnapshotMissingTest, AMovedParentVmComesFirstAndIsReplaced) {
  // A linked clone c/c.rux of snapshot 1 of vm/web.rux; then the parent's folder moves.
  ASSERT_EQ(mkdir(Path("vm").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("c").c_str(), 0755), 0);
  MakeDisk("vm/web.qdsk");
  Write("vm/web.rux", Rux({"web.qdsk"}));
  std::string parent = Path("vm/web.rux");
  int uid = 0;
  ASSERT_EQ(Snapshot_Take(parent.c_str(), nullptr, nullptr, &uid).code, 0u);
  // From here on Check and Fix work on the clone, not on its parent.
  config_ = Path("c/c.rux");
  ASSERT_EQ(
      Snapshot_Clone(parent.c_str(), 1, TRUE, config_.c_str(), nullptr, NoProgress, nullptr).code,
      0u);
  std::string record;
  // A clean result before the move shows that the later failure comes from the rename alone.
  ASSERT_EQ(Check(&record, TRUE), 0u);
  ASSERT_EQ(rename(Path("vm").c_str(), Path("moved").c_str()), 0);

  // The parent's disks are gone from where the clone looks too.
  EXPECT_EQ(Check(&record), (uint32)SNAPSHOT_NOTFOUND);
  // Kind 2 is the parent VM, 1 a checkpoint and 0 a disk. The parent VMs are looked at before the
  // disks are expanded, so the VM is named although its disks moved with it.
  EXPECT_EQ(record, "2:" + parent);
  // The first path is refused for being relative, the second because no such file exists.
  EXPECT_EQ(Fix(2, parent, "moved/web.rux"), (uint32)SNAPSHOT_NOTPATH);
  EXPECT_EQ(Fix(2, parent, Path("moved/none.rux")), (uint32)SNAPSHOT_NOTPATH);
  ASSERT_EQ(Fix(2, parent, Path("moved/web.rux")), 0u);
  EXPECT_EQ(Value("c/c.rux", "cloneOf0"), Path("moved/web.rux"));
  // Position 0 means the new folder stands in front of whatever the path held before.
  EXPECT_EQ(Value("c/c.rux", "fileSearchPath").find(Path("moved") + ";"), 0u)
      << "the new folder is searched first";
  // One fix cures both losses: the parent VM by its new name, its disks through the search path.
  EXPECT_EQ(Check(&record, TRUE), 0u) << record;
  EXPECT_EQ(record, "none");
}

TEST_F(SnapshotMissingTest, ADeletedCheckpointIsNamedAsStored) {
  MakeDisk("web.qdsk");
  Write("web.rux", Rux({"web.qdsk"}));
  int uid = 0;
  ASSERT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, &uid).code, 0u);
  ASSERT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, &uid).code, 0u);
  // Only the second snapshot's checkpoint goes; the first one is still found.
  ASSERT_EQ(File_Unlink(Path("web-Snapshot2.vmsn").c_str()), 0);
  std::string record;
  EXPECT_EQ(Check(&record), (uint32)SNAPSHOT_NOTFOUND);
  // The record carries the bare stored name, not a full path.
  EXPECT_EQ(record, "1:web-Snapshot2.vmsn");
}

TEST_F(SnapshotMissingTest, AMovedParentDiskIsFoundAfterTheFix) {
  MakeDisk("web.qdsk");
  MakeChild("web.qdsk", "web-000001.qdsk");
  Write("web.rux", Rux({"web-000001.qdsk"}));
  ASSERT_EQ(mkdir(Path("moved").c_str(), 0755), 0);
  // The VM's own disk stays in place, so the loss shows up only when the parent chain is followed.
  ASSERT_TRUE(File_Move(Path("web.qdsk").c_str(), Path("moved/web.qdsk").c_str()));
  std::string record;
  EXPECT_EQ(Check(&record), (uint32)SNAPSHOT_NOTFOUND);
  EXPECT_EQ(record, "0:web.qdsk");
  ASSERT_EQ(Fix(0, "web.qdsk", Path("moved/web.qdsk")), 0u);
  EXPECT_EQ(Check(&record, TRUE), 0u);
  EXPECT_EQ(record, "none");
  // The child disk now refers to its parent by the full new path.
  EXPECT_EQ(ParentHint("web-000001.qdsk"), Path("moved/web.qdsk"));
}

// The test runs twice: the outer run builds the VM and starts itself again as an unprivileged
// user, since file modes would not stop root from writing. The inner run does the checks.
TEST_F(SnapshotMissingTest, ADiskTheUserMayNotWriteIsNamed) {
  // The inner run has a folder of its own, so the outer run's folder is taken from the
  // environment.
  if (testChild::IsNobodyChild()) {
    config_ = std::string(getenv(testChild::ChildVar())) + "/web.rux";
    std::string record;
    // Reading is allowed, so without the write check nothing is wrong.
    EXPECT_EQ(Check(&record, FALSE), 0u);
    EXPECT_EQ(Check(&record, TRUE), (uint32)SNAPSHOT_NOPERM);
    EXPECT_EQ(record, "0:" + std::string(getenv(testChild::ChildVar())) + "/web.qdsk");
    return;
  }
  MakeDisk("web.qdsk");
  Write("web.rux", Rux({"web.qdsk"}));
  Write("web.vmsd", "");
  // Others may enter the folder and read the files, but only the owner may write them.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  for (const char *f : {"web.qdsk", "web.rux", "web.vmsd"}) {
    ASSERT_EQ(chmod(Path(f).c_str(), 0644), 0);
  }
  std::string output;
  EXPECT_EQ(testChild::RunCurrentTestAsNobody(dir_, &output), 0) << output;
}

} // namespace
