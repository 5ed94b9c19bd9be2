// Reverting VMs to their snapshots: the stored configuration and NVRAM in
// place, fresh children of the snapshot's disks, suspended snapshots, the keys
// the VM keeps, and what the abandoned state leaves behind.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/checkpointdumper/dumper.h"
#include "lib/disklib/testDisk.h"
#include "lib/snapshot/snapshot.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/snapshot/snapshotTestVm.h"
#include "lib/snapshot/snapshotWebVmTestInt.h"
#include "lib/user/logCaptureTestInt.h"

namespace {

using snapshotTest::Rux;

// Runs real takes and reverts on a VM folder and compares the files left there with what the
// snapshot held. Each test writes a configuration, takes snapshot 1, changes the VM as if it had
// run on, reverts through Snapshot_RevertToSnapshot and reads the folder back. The inherited
// fixture supplies the file helpers and config_, the path every call works on. Between them the
// tests cover what a revert brings back, what it keeps, what it deletes and what a failed one
// leaves alone.
class SnapshotRevertTest : public snapshotTest::WebVm {
 protected:
  // The tests rely on an absent key reading as an empty string, so "" stands for "not in the
  // configuration".
  std::string ConfigValue(const std::string &key) const { return Value("web.rux", key); }
};

TEST_F(SnapshotRevertTest, PoweredOffSnapshotComesBack) {
  std::string rux = Rux({"web.qdsk"}, "nvram = \"web.nvram\"\nuuid.bios = \"11 22\"\n");
  Write("web.rux", rux);
  Write("web.nvram", "nvram of the snapshot");
  ASSERT_EQ(Take(), 1);
  EXPECT_EQ(ConfigValue("ide0:0.fileName"), "web-000001.qdsk");

  // The VM runs on and changes.
  Write("web.rux", Read("web.rux") + "added = \"later\"\nmainMem.ioWait = \"40\"\n");
  // Editing uuid.bios gives the VM a value that differs from the stored one; with equal values the
  // check below could not tell a kept key from a reverted one.
  std::string rux2 = Read("web.rux");
  rux2.replace(rux2.find("11 22"), 5, "33 44");
  Write("web.rux", rux2);
  Write("web.nvram", "nvram of later");

  log_.Mark();
  int type = -1;
  ASSERT_EQ(Snapshot_RevertToSnapshot(config_.c_str(), 1, &type).code, 0u);
  EXPECT_EQ(type, (int)SNAPSHOT_TYPE_POWEREDOFF);
  EXPECT_EQ(Read("web.nvram"), "nvram of the snapshot");
  EXPECT_EQ(ConfigValue("added"), "");
  EXPECT_EQ(ConfigValue("uuid.bios"), "33 44") << "the VM's own keys stay";
  EXPECT_EQ(ConfigValue("mainMem.ioWait"), "40");
  EXPECT_EQ(ConfigValue("checkpoint.vmState"), "");
  // A fresh child of the snapshot's disk; the abandoned one is gone.
  EXPECT_EQ(ConfigValue("ide0:0.fileName"), "web-000002.qdsk");
  // The new child is number 2 because web-000001.qdsk still exists while the extract branches; the
  // abandoned disk is deleted only after the new configuration is in place.
  EXPECT_EQ(ParentHint("web-000002.qdsk"), "web.qdsk");
  EXPECT_EQ(Disks(), (std::vector<std::string>{"web-000002.qdsk", "web.qdsk"}));
  EXPECT_NE(log_.Text().find("Deleting " + Path("web-000001.qdsk") + "\n"), std::string::npos);
  for (const char *temp :
       {"web.tmpRevert", "web.tmpRevert.nvram", "web.tmpRevert.vmsd", "web.tmpRevert.oldNvram"}) {
    EXPECT_FALSE(Exists(temp)) << temp;
  }
  EXPECT_NE(Read("web.vmsd").find("snapshot.current = \"1\""), std::string::npos);

  // A second revert leaves one child again, and the next take is a child of 1.
  ASSERT_EQ(Snapshot_RevertToSnapshot(config_.c_str(), 1, &type).code, 0u);
  // Number 1 is free again after the first revert, so the new child takes it, and then
  // web-000002.qdsk is deleted as the abandoned one.
  EXPECT_EQ(Disks(), (std::vector<std::string>{"web-000001.qdsk", "web.qdsk"}));
  ASSERT_EQ(Take(), 2);
  SnapshotTree *tree = nullptr;
  ASSERT_EQ(Snapshot_GetTree(config_.c_str(), &tree).code, 0u);
  ASSERT_EQ(tree->numSnapshots, 2);
  // The parent is a position in the list, not a uid: snapshot 1 stands at index 0.
  EXPECT_EQ(tree->snapshots[1].parent, 0);
  Snapshot_FreeTree(tree);
}

// The configuration names an NVRAM file that does not exist at the take. The revert moves the
// later file aside, finds no temporary NVRAM to put in its place, and deletes the one set aside
// once the configuration has been moved.
TEST_F(SnapshotRevertTest, SnapshotWithoutNvramDeletesTheVmsNvram) {
  Write("web.rux", Rux({"web.qdsk"}, "nvram = \"web.nvram\"\n"));
  ASSERT_EQ(Take(), 1);
  Write("web.nvram", "made later");
  int type = -1;
  ASSERT_EQ(Snapshot_RevertToSnapshot(config_.c_str(), 1, &type).code, 0u);
  EXPECT_FALSE(Exists("web.nvram"));
}

TEST_F(SnapshotRevertTest, SuspendedSnapshotBecomesTheReadOnlySuspendState) {
  Write("web.rux", Rux({"web.qdsk"}, "checkpoint.vmState = \"web.vmss\"\n"));
  // The suspend state holds the configuration as a VM's process writes it.
  Dumper *d = Dumper_Alloc();
  // A suspended take moves this file instead of writing a checkpoint, so the configuration that
  // the revert will extract has to be inside it already.
  ASSERT_TRUE(Dumper_BeginSave(d, 2, Path("web.vmss").c_str(), TRUE, 1, nullptr));
  SnapshotConfigData data = {};
  std::string text = Read("web.rux");
  // Borrows the buffer of text, so text must outlive the call and data must not be freed.
  data.configData = &text[0];
  data.configLength = text.size();
  // Zeroed data would mean an NVRAM of length 0; this value says there is none.
  data.nvramLength = SNAPSHOT_NO_LENGTH;
  ASSERT_EQ(SnapshotCheckpointConfig(d, Path("web.vmss").c_str(), &data, TRUE).code, 0u);
  ASSERT_TRUE(Dumper_EndSave(d, 1));
  Dumper_Free(d);
  Write("web.vmem", "memory");
  ASSERT_EQ(Take(), 1);

  int type = -1;
  ASSERT_EQ(Snapshot_RevertToSnapshot(config_.c_str(), 1, &type).code, 0u);
  EXPECT_EQ(type, (int)SNAPSHOT_TYPE_SUSPENDED);
  // The take renamed web.vmss to the snapshot's file, and the reverted configuration resumes from
  // that same file. It is read-only because the snapshot still owns it.
  EXPECT_EQ(ConfigValue("checkpoint.vmState"), "web-Snapshot1.vmsn");
  EXPECT_EQ(ConfigValue("checkpoint.vmState.readOnly"), "TRUE");
  EXPECT_TRUE(Exists("web-Snapshot1.vmsn")) << "a snapshot's state is never discarded";
  EXPECT_TRUE(Exists("web-Snapshot1.vmem"));
}

TEST_F(SnapshotRevertTest, TheAbandonedSuspendStateIsDeleted) {
  Write("web.rux", Rux({"web.qdsk"}));
  ASSERT_EQ(Take(), 1);
  // The VM ran on and was suspended: the state is its own.
  Write("web.vmss", "own state");
  Write("web.vmem", "own memory");
  // FALSE marks the state as the VM's own, which is what lets the revert delete it together with
  // web.vmem.
  ASSERT_EQ(Snapshot_SetVMState(config_.c_str(), Path("web.vmss").c_str(), FALSE).code, 0u);
  int type = -1;
  ASSERT_EQ(Snapshot_RevertToSnapshot(config_.c_str(), 1, &type).code, 0u);
  EXPECT_FALSE(Exists("web.vmss"));
  EXPECT_FALSE(Exists("web.vmem"));
  EXPECT_EQ(ConfigValue("checkpoint.vmState"), "");
}

TEST_F(SnapshotRevertTest, DisksOutsideTheVmFolderAreNeverDeleted) {
  Write("web.rux", Rux({"web.qdsk"}));
  ASSERT_EQ(Take(), 1);
  ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0755), 0);
  MakeDisk("elsewhere/extra.qdsk");
  // The second disk belongs to the current state only, so after the revert nothing uses it. Its
  // folder alone keeps it from being deleted, while web-000001.qdsk in the VM's folder goes.
  Write("web.rux", Read("web.rux") + "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"" +
                       Path("elsewhere/extra.qdsk") + "\"\n");
  int type = -1;
  ASSERT_EQ(Snapshot_RevertToSnapshot(config_.c_str(), 1, &type).code, 0u);
  EXPECT_TRUE(Exists("elsewhere/extra.qdsk"));
  EXPECT_FALSE(Exists("web-000001.qdsk"));
}

TEST_F(SnapshotRevertTest, FailuresLeaveTheVmAsItWas) {
  Write("web.rux", Rux({"web.qdsk"}, "nvram = \"web.nvram\"\n"));
  Write("web.nvram", "stored");
  ASSERT_EQ(Take(), 1);
  Write("web.nvram", "own");
  std::string rux = Read("web.rux");
  struct Case {
    int uid;
    uint32 want;
  };
  // Uid 0 is refused before the configuration is read; uid 7 passes that check and fails in the
  // extract's search of the tree, before a temporary file is written.
  const Case cases[] = {{7, SNAPSHOT_NOTFOUND}, {0, SNAPSHOT_INVAL}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uid);
    int type = -1;
    EXPECT_EQ(Snapshot_RevertToSnapshot(config_.c_str(), c.uid, &type).code, c.want);
    EXPECT_EQ(Read("web.rux"), rux);
    EXPECT_EQ(Read("web.nvram"), "own");
    EXPECT_FALSE(Exists("web.tmpRevert"));
  }
  // A checkpoint whose configuration cannot be read.
  Write("web-Snapshot1.vmsn", "damaged");
  int type = -1;
  // The snapshot and its file are found this time, so the failure comes from reading the
  // checkpoint, one step before the temporary NVRAM and configuration are written.
  EXPECT_EQ(Snapshot_RevertToSnapshot(config_.c_str(), 1, &type).code, (uint32)SNAPSHOT_DUMPER);
  EXPECT_EQ(Read("web.rux"), rux);
  EXPECT_EQ(Read("web.nvram"), "own");
  EXPECT_FALSE(Exists("web.tmpRevert"));
  EXPECT_FALSE(Exists("web.tmpRevert.nvram"));
  // Branching comes after the checkpoint is read, so no web-000002.qdsk was made, and the
  // abandoned state's disk is still in use.
  EXPECT_EQ(Disks(), (std::vector<std::string>{"web-000001.qdsk", "web.qdsk"}));
}

} // namespace
