// Deleting a VM's files: what goes and what stays, files named outside the
// VM's folder, a linked clone leaving its parent's records, a disk held by
// another process, and the arguments.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/disklib/testDisk.h"
#include "lib/file/file.h"
#include "lib/snapshot/snapshot.h"
#include "lib/snapshot/snapshotTestVm.h"
#include "lib/user/logCaptureTestInt.h"

namespace {

using snapshotTest::Rux;

Bool NoProgress(void *, int) {
  return TRUE;
}

// Each test gets two sibling folders, "vm" for the VM and "elsewhere" for files that must survive.
// SetUp only fixes the path of web.rux; the tests write the file themselves, because its contents
// decide what is deleted.
class SnapshotDeleteVMTest : public snapshotTest::DiskVmFolder {
 protected:
  void SetUp() override {
    snapshotTest::DiskVmFolder::SetUp();
    ASSERT_TRUE(log_.Start());
    ASSERT_EQ(mkdir(Path("vm").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0755), 0);
    config_ = Path("vm/web.rux");
  }
  // Returns the new snapshot's uid, or 0 if the take failed without setting one, which the
  // callers' comparisons then catch.
  int Take() {
    int uid = 0;
    EXPECT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, &uid).code, 0u);
    return uid;
  }
  std::vector<std::string> Names(const std::string &dir) const {
    return testDisk::NamesIn(Path(dir));
  }
  qtest::LogCapture log_;
  std::string config_;
};

// The VM has two snapshots, a suspend state, logs, scripts and two files named outside its folder.
// Comparing whole folder listings catches both a file left behind and one deleted too many.
TEST_F(SnapshotDeleteVMTest, EveryFileTheVmNamesGoesAndNothingElse) {
  MakeDisk("vm/web.qdsk");
  MakeDisk("elsewhere/shared.qdsk");
  Write("vm/web.rux",
        Rux({"web.qdsk", Path("elsewhere/shared.qdsk").c_str()},
            "nvram = \"web.nvram\"\nlog.filename = \"vm.log\"\nquillonFile = \"web.quillon\"\n"
            "extendedConfigFile = \"" +
                Path("elsewhere/web.vmxf") + "\"\n"));
  Write("vm/web.nvram", "nvram");
  ASSERT_EQ(Take(), 1);
  // The memory files are written by hand so that the deletion has a partner to find for a
  // checkpoint and for the suspend state.
  Write("vm/web-Snapshot1.vmem", "memory");
  ASSERT_EQ(Take(), 2);
  Write("vm/web.vmss", "suspended");
  Write("vm/web.vmem", "memory");
  ASSERT_EQ(Snapshot_SetVMState(config_.c_str(), Path("vm/web.vmss").c_str(), FALSE).code, 0u);
  // 0 and 9 are the two ends of the range of numbered logs. notes.txt is named by no record and
  // must stay.
  for (const char *f : {"vm/vm.log", "vm/qorvex-0.log", "vm/qorvex-9.log", "vm/gmon.perf",
                        "vm/web.quillon", "vm/notes.txt", "elsewhere/web.vmxf"}) {
    Write(f, "x");
  }
  ASSERT_EQ(mkdir(Path("vm/scripts").c_str(), 0755), 0);
  // The upper-case extension checks that case is ignored; keep.sh has neither extension and so
  // holds the scripts folder in place.
  for (const char *f : {"vm/scripts/start.xml", "vm/scripts/stop.VMAC", "vm/scripts/keep.sh"}) {
    Write(f, "x");
  }

  char *parent = nullptr;
  ASSERT_EQ(Snapshot_DeleteVM(config_.c_str(), &parent).code, 0u);
  EXPECT_EQ(parent, nullptr);
  EXPECT_EQ(Names("vm"), (std::vector<std::string>{"notes.txt", "scripts"}));
  EXPECT_EQ(Names("vm/scripts"), std::vector<std::string>{"keep.sh"});
  EXPECT_EQ(Names("elsewhere"), (std::vector<std::string>{"shared.qdsk", "web.vmxf"}));
  std::string text = log_.Text();
  // notes.txt and scripts are still inside, so removing the VM's folder fails, yet the call above
  // returned success.
  EXPECT_NE(text.find("Couldn't remove directory `" + Path("vm") + "'.\n"), std::string::npos);
  EXPECT_NE(text.find("Couldn't remove directory `" + Path("vm/scripts") + "'.\n"),
            std::string::npos);
  EXPECT_NE(text.find("Not deleting disk " + Path("elsewhere/shared.qdsk") +
                      " because it's outside " + Path("vm") + ".\n"),
            std::string::npos);
  EXPECT_NE(text.find("SNAPSHOT: Deleting file: `" + Path("vm/web-Snapshot2.vmsn") + "'\n"),
            std::string::npos);
}

// The log is named by full path in another folder, so it is kept with a message. With nothing else
// left in "vm", the folder itself can go.
TEST_F(SnapshotDeleteVMTest, FilesNamedOutsideTheFolderAreKept) {
  MakeDisk("vm/web.qdsk");
  Write("elsewhere/web.log", "someone else's log");
  Write("vm/web.rux", Rux({"web.qdsk"}, "log.filename = \"" + Path("elsewhere/web.log") + "\"\n"));
  char *parent = nullptr;
  ASSERT_EQ(Snapshot_DeleteVM(config_.c_str(), &parent).code, 0u);
  EXPECT_TRUE(Exists("elsewhere/web.log"));
  EXPECT_NE(log_.Text().find("Not deleting file `" + Path("elsewhere/web.log") + "'"),
            std::string::npos);
  EXPECT_FALSE(Exists("vm")) << "the emptied folder goes";
}

// Deleting the clone must bring the parent's count of clones from 1 back to 0, hand back the
// parent's path, and leave the parent's snapshot and disk in place.
TEST_F(SnapshotDeleteVMTest, ALinkedCloneLeavesItsParentsRecords) {
  MakeDisk("vm/web.qdsk");
  Write("vm/web.rux", Rux({"web.qdsk"}));
  ASSERT_EQ(Take(), 1);
  ASSERT_EQ(mkdir(Path("c").c_str(), 0755), 0);
  std::string clone = Path("c/c.rux");
  ASSERT_EQ(
      Snapshot_Clone(config_.c_str(), 1, TRUE, clone.c_str(), nullptr, NoProgress, nullptr).code,
      0u);
  ASSERT_EQ(Value("vm/web.vmsd", "snapshot0.numClones"), "1");

  char *parent = nullptr;
  ASSERT_EQ(Snapshot_DeleteVM(clone.c_str(), &parent).code, 0u);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(std::string(parent), config_);
  // The path is the caller's to free.
  free(parent);
  EXPECT_FALSE(Exists("c")) << "every file of the clone went, and its folder";
  EXPECT_EQ(Value("vm/web.vmsd", "snapshot0.numClones"), "0");
  SnapshotTree *tree = nullptr;
  ASSERT_EQ(Snapshot_GetTree(config_.c_str(), &tree).code, 0u);
  ASSERT_EQ(tree->numSnapshots, 1);
  EXPECT_EQ(tree->snapshots[0].clones, nullptr);
  Snapshot_FreeTree(tree);
  EXPECT_TRUE(Exists("vm/web.qdsk")) << "the parent's disk";
  // This warning would mean that the walk over the parent's snapshots ended without finding the
  // clone.
  EXPECT_EQ(log_.Text().find("We couldn't find a refence"), std::string::npos);
}

// The held disk is the base that the snapshot left behind, not the disk the VM now writes to, so
// the check must cover the whole tree.
TEST_F(SnapshotDeleteVMTest, ADiskHeldElsewhereStopsItBeforeAnythingGoes) {
  MakeDisk("vm/web.qdsk");
  Write("vm/web.rux", Rux({"web.qdsk"}, "nvram = \"web.nvram\"\n"));
  Write("vm/web.nvram", "nvram");
  ASSERT_EQ(Take(), 1);
  std::vector<std::string> before = Names("vm");
  {
    // The holder lives only in this block, so the folder is listed without it both before and
    // after.
    snapshotTest::LockHolder holder(Path("vm/web.qdsk"));
    ASSERT_TRUE(holder.Held());
    char *parent = nullptr;
    log_.Mark();
    EXPECT_EQ(Snapshot_DeleteVM(config_.c_str(), &parent).code, (uint32)SNAPSHOT_DISKLOCKED);
    EXPECT_NE(log_.Text().find("Disk `" + Path("vm/web.qdsk") +
                               "' is locked, aborting deletion.\n"),
              std::string::npos);
  }
  EXPECT_EQ(Names("vm"), before);
}

// One parent variable serves the first three calls. It must still be NULL after each refusal, or
// the next call would fail on its arguments instead of giving the expected code.
TEST_F(SnapshotDeleteVMTest, RequestsThatCannotBeMet) {
  MakeDisk("vm/web.qdsk");
  Write("vm/web.rux", Rux({"web.qdsk"}, "templateVM = \"TRUE\"\n"));
  char *parent = nullptr;
  EXPECT_EQ(Snapshot_DeleteVM(config_.c_str(), &parent).code, (uint32)SNAPSHOT_TEMPLATE);
  // No such file exists; the not-found result from the preparation reaches the caller as
  // SNAPSHOT_INCONSISTENT.
  EXPECT_EQ(Snapshot_DeleteVM(Path("vm/none.rux").c_str(), &parent).code,
            (uint32)SNAPSHOT_INCONSISTENT);
  EXPECT_EQ(Snapshot_DeleteVM(nullptr, &parent).code, (uint32)SNAPSHOT_INVAL);
  // An output that already holds a pointer is refused, so the literal is neither overwritten nor
  // freed.
  char *set = const_cast<char *>("x");
  EXPECT_EQ(Snapshot_DeleteVM(config_.c_str(), &set).code, (uint32)SNAPSHOT_INVAL);
  EXPECT_TRUE(Exists("vm/web.rux"));
  EXPECT_TRUE(Exists("vm/web.qdsk"));
}

} // namespace
