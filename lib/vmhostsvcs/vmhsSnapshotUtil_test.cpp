// The snapshot utility commands of a managed VM with real disks: missing files
// found and supplied, the recent-snapshot list, screenshots, clones that leave
// nothing behind when they fail, the consolidation of a stopped VM with its
// cancel, and the defragmentation that knows the snapshots.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/snapshot/snapshot.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsSnapshotInt.h"
#include "lib/vmhostsvcs/vmhsSnapshotTestInt.h"

namespace {

// Names the one disk that SetUp creates. The display name matters too: the supply test expects
// "Util" back after the reload.
const char kVm[] = "config.version = \"8\"\nvirtualHW.version = \"4\"\ndisplayName = \"Util\"\n"
                   "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"disk.qdsk\"\n";

// Gives each test a managed, stopped VM with a real disk file. vm_ is its tree path with the
// closing slash, so tests append node names directly.
class VmhsSnapshotUtil : public VmhsSnapshotFixture {
 protected:
  void SetUp() override {
    VmhsSnapshotFixture::SetUp();
    // The disk library has to be up before MakeDisk, and the disk is there before the VM that
    // names it is managed.
    ASSERT_TRUE(DiskLib_Init());
    ASSERT_EQ(Start(), 0);
    MakeDisk("disk.qdsk");
    vm_ = Manage("vm.rux", kVm);
  }
  void TearDown() override {
    // The reverse of SetUp: the services go down first, as they may still use the disk library.
    VmhsSnapshotFixture::TearDown();
    DiskLib_Exit();
  }
  // Takes a snapshot, waits for its end and returns its UID. A failure is recorded but does not
  // stop the test; atoi then turns an unset output into 0.
  int Take(const std::string &name) {
    std::string cmd = Cmd("createSnapshot", {{"in/displayName/", name}});
    EXPECT_EQ(Await(cmd), "done") << ErrorOf(cmd);
    return atoi(Get(cmd + "op/createSnapshot/out/snapshotUID/").c_str());
  }
  // Lists the names directly in one folder, "." and ".." included, without going deeper. A folder
  // that cannot be opened gives an empty set, so the result is useful for comparing before and
  // after.
  std::set<std::string> Files(const std::string &dir = "") {
    std::set<std::string> out;
    DIR *d = opendir(Path(dir).c_str());
    for (struct dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
      out.insert(e->d_name);
    }
    if (d != nullptr) {
      closedir(d);
    }
    return out;
  }
};

TEST_F(VmhsSnapshotUtil, AMovedDiskIsFoundAndSupplied) {
  // The baseline: with the disk in place the command is done and names no file.
  std::string check = Cmd("checkMissingFiles");
  EXPECT_EQ(Await(check), "done") << ErrorOf(check);
  EXPECT_EQ(Get(check + "op/checkMissingFiles/out/filename/"), "(unset)");

  ASSERT_EQ(mkdir(Path("moved").c_str(), 0755), 0);
  // Renaming keeps the content, so the disk supplied later is the same one and differs only in its
  // path.
  ASSERT_EQ(rename(Path("disk.qdsk").c_str(), Path("moved/disk.qdsk").c_str()), 0);
  check = Cmd("checkMissingFiles");
  // A missing file still ends as done; only the two outputs tell.
  EXPECT_EQ(Await(check), "done") << ErrorOf(check);
  EXPECT_EQ(Get(check + "op/checkMissingFiles/out/filename/"), "disk.qdsk");
  EXPECT_EQ(Get(check + "op/checkMissingFiles/out/fileType/"), "disk");

  struct Refused {
    const char *name;
    const char *type;
    const char *exec;
    const char *code;
  };
  // Both requests name the right new file, so each is refused for one reason alone: the type gives
  // -6, the running VM -43. Neither may repair anything, or the supply below would prove nothing.
  for (const Refused &r : {Refused{"unknown type", "unknown", "poweredOff", "-6"},
                           Refused{"running", "disk", "poweredOn", "-43"}}) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(Set(vm_ + "rux/execState/val/", r.exec), 0);
    std::string bad = Cmd("supplyMissingFile", {{"in/filename/", "disk.qdsk"},
                                                {"in/fileType/", r.type},
                                                {"in/newFilename/", Path("moved/disk.qdsk")}});
    EXPECT_EQ(Await(bad), "error");
    EXPECT_EQ(Get(bad + "status/error/errCode/"), r.code) << ErrorOf(bad);
  }
  ASSERT_EQ(Set(vm_ + "rux/execState/val/", "poweredOff"), 0);

  int generation = atoi(Get(vm_ + "rux/cfgState/val/generationNo/").c_str());
  // Plants a name that only a reload from the configuration file can replace. Since it is checked
  // right after the command ends, it shows that the reload came before the end.
  ASSERT_EQ(Set(vm_ + "rux/cfgState/val/name/", "Stale"), 0);
  std::string supply = Cmd("supplyMissingFile", {{"in/filename/", "disk.qdsk"},
                                                 {"in/fileType/", "disk"},
                                                 {"in/newFilename/", Path("moved/disk.qdsk")}});
  EXPECT_EQ(Await(supply), "done") << ErrorOf(supply);
  EXPECT_EQ(Get(vm_ + "rux/cfgState/val/name/"), "Util") << "ended without the reload";
  // Exactly one step: the repair raises the generation once, and the refused tries before it are
  // not counted as they came before the number was read.
  EXPECT_EQ(atoi(Get(vm_ + "rux/cfgState/val/generationNo/").c_str()), generation + 1);
  check = Cmd("checkMissingFiles");
  EXPECT_EQ(Await(check), "done") << ErrorOf(check);
  EXPECT_EQ(Get(check + "op/checkMissingFiles/out/filename/"), "(unset)");
}

TEST_F(VmhsSnapshotUtil, TheRecentListSkipsPositionsOutsideIt) {
  int a = Take("a");
  int b = Take("b");
  int c = Take("c");
  // Four positions are asked for: 0, 1 and 3 are filled, 2 stays a hole, and 4 and -1 fall just
  // outside either end.
  std::string cmd = Cmd("snapshotSetMRU", {{"in/maxItems/", "4"},
                                           {"in/item/#1/index/", "0"},
                                           {"in/item/#1/snapshotUID/", std::to_string(c)},
                                           {"in/item/#2/index/", "1"},
                                           {"in/item/#2/snapshotUID/", std::to_string(b)},
                                           {"in/item/#3/index/", "3"},
                                           {"in/item/#3/snapshotUID/", std::to_string(a)},
                                           {"in/item/#4/index/", "4"},
                                           {"in/item/#4/snapshotUID/", "77"},
                                           {"in/item/#5/index/", "-1"},
                                           {"in/item/#5/snapshotUID/", "78"}});
  EXPECT_EQ(Await(cmd), "done") << ErrorOf(cmd);
  std::string vmsd = Read("vm.vmsd");
  // The library keeps the three in their order, without the hole.
  int i = 0;
  // In the file the oldest, a, moves from position 3 to 2, so the entries mru0 to mru2 are c, b
  // and a.
  for (int uid : {c, b, a}) {
    std::string line = "snapshot.mru" + std::to_string(i++) + ".uid = \"" + std::to_string(uid) +
                       "\"";
    EXPECT_NE(vmsd.find(line), std::string::npos) << line << "\n" << vmsd;
  }
  EXPECT_EQ(vmsd.find("\"77\""), std::string::npos);
  std::vector<std::string> items;
  for (const std::string &e : VmdbText_Elements(ctx(), vm_ + "snapshot/mru/item/")) {
    items.push_back(Get(e + "snapshotUID/"));
  }
  // The tree got the list as asked, {c, b, 0, a}; the items expected there end at the hole, so a
  // is absent although the file has it.
  EXPECT_EQ(items, (std::vector<std::string>{std::to_string(c), std::to_string(b)}));
}

TEST_F(VmhsSnapshotUtil, AScreenshotOfAnUnknownSnapshotFails) {
  // No snapshot was taken, so no UID can match. The check with rfind at position 0 is a test of
  // the prefix: code -44 followed by the command's own text.
  std::string cmd = Cmd("getScreenshot",
                        {{"in/type/", "snapshot"}, {"in/type/snapshot/snapshotUID/", "42"}});
  EXPECT_EQ(Await(cmd), "error");
  EXPECT_EQ(ErrorOf(cmd).rfind("-44 Error retrieving screenshot: ", 0), 0u) << ErrorOf(cmd);
}

TEST_F(VmhsSnapshotUtil, AClonePassesOrLeavesNothing) {
  int uid = Take("base");
  // Read after the snapshot, so that its files belong to the baseline and only what a clone leaves
  // behind counts as a difference.
  std::set<std::string> before = Files();
  struct Case {
    const char *name;
    std::string cfg;
    std::string uid;
    const char *code; // NULL: done
  };
  // The first case fails before any folder is made. The second fails in the library after "clones"
  // and "clones/one" exist, so it is the one that tests their removal; a leftover "clones" would
  // show up in Files().
  const Case cases[] = {
      {"no name", "", std::to_string(uid), "-6"},
      {"unknown snapshot", Path("clones/one/clone.rux"), "99", "-44"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = Cmd("snapshotClone", {{"in/newCfgFilename/", c.cfg},
                                            {"in/newDisplayname/", "Clone"},
                                            {"in/snapshotUID/", c.uid}});
    EXPECT_EQ(Await(cmd), "error");
    EXPECT_EQ(Get(cmd + "status/error/errCode/"), c.code) << ErrorOf(cmd);
    EXPECT_EQ(Files(), before) << "the clone left files";
    EXPECT_FALSE(Busy());
  }
  // The same target as the failed try, now with a real UID. createDir is not given, and its
  // default makes both folders again.
  std::string cmd = Cmd("snapshotClone", {{"in/newCfgFilename/", Path("clones/one/clone.rux")},
                                          {"in/newDisplayname/", "Clone"},
                                          {"in/snapshotUID/", std::to_string(uid)}});
  EXPECT_EQ(Await(cmd), "done") << ErrorOf(cmd);
  EXPECT_TRUE(qtest::Exists(Path("clones/one/clone.rux")));
  EXPECT_FALSE(Busy());
}

TEST_F(VmhsSnapshotUtil, ACloneGetsOffThePrivateNetworkAndMetadataIsRefused) {
  // Written before the snapshot is taken, because the clone is made from that snapshot and should
  // carry the adapter.
  Write("vm.rux", std::string(kVm) +
                      "ethernet0.present = \"TRUE\"\nethernet0.connectionType = \"pvn\"\n"
                      "ethernet0.pvnId = \"52 11\"\nethernet0.startConnected = \"TRUE\"\n");
  int uid = Take("net");
  std::string cmd = Cmd("snapshotClone", {{"in/newCfgFilename/", Path("net/clone.rux")},
                                          {"in/snapshotUID/", std::to_string(uid)}});
  ASSERT_EQ(Await(cmd), "done") << ErrorOf(cmd);
  std::string clone = qtest::ReadFile(Path("net/clone.rux"));
  // All three changes are needed: bridged, disconnected at start, and no pvnId left.
  EXPECT_NE(clone.find("ethernet0.connectionType = \"bridged\""), std::string::npos) << clone;
  EXPECT_NE(clone.find("ethernet0.startConnected = \"FALSE\""), std::string::npos) << clone;
  EXPECT_EQ(clone.find("pvnId"), std::string::npos) << clone;

  // The snapshot is still the earlier one, without this key: the refusal goes by the VM's present
  // configuration. It comes before the folders are made, so "meta" must not exist.
  Write("vm.rux", std::string(kVm) + "extendedConfigFile = \"vm.ruxf\"\n");
  cmd = Cmd("snapshotClone", {{"in/newCfgFilename/", Path("meta/clone.rux")},
                              {"in/snapshotUID/", std::to_string(uid)}});
  EXPECT_EQ(Await(cmd), "error");
  EXPECT_EQ(Get(cmd + "status/error/errCode/"), "-3");
  EXPECT_FALSE(qtest::Exists(Path("meta")));
  EXPECT_FALSE(Busy());
}

TEST_F(VmhsSnapshotUtil, AStoppedVMConsolidatesOnAWorkerAndCanBeCancelled) {
  // A deleted snapshot in the middle leaves a disk to fold into its parent.
  int a = Take("a");
  // The second snapshot makes a the middle one; without it, removing a would not leave a disk
  // between two others.
  Take("b");
  std::string remove = Cmd("removeSnapshot", {{"in/list/#1/snapshotUID/", std::to_string(a)}});
  ASSERT_EQ(Await(remove), "done") << ErrorOf(remove);

  std::string cancelled = Cmd("poweredOffConsolidate", {}, true);
  // The cancelled run ends with -48, not as done. allowCancel is 1 because the handler sets it
  // before the library starts.
  EXPECT_EQ(Await(cancelled), "error");
  EXPECT_EQ(Get(cancelled + "status/error/errCode/"), "-48") << ErrorOf(cancelled);
  EXPECT_EQ(Get(cancelled + "allowCancel/"), "1");

  // Only the state differs from a run that would be accepted, so -43 comes from the power check
  // alone.
  ASSERT_EQ(Set(vm_ + "rux/execState/val/", "poweredOn"), 0);
  std::string running = Cmd("poweredOffConsolidate");
  EXPECT_EQ(Await(running), "error");
  EXPECT_EQ(Get(running + "status/error/errCode/"), "-43");
  ASSERT_EQ(Set(vm_ + "rux/execState/val/", "poweredOff"), 0);

  // Runs after a cancelled and a refused try, so it also shows that neither of them spoiled the
  // disks for a later consolidation.
  std::string cmd = Cmd("snapshotConsolidate");
  EXPECT_EQ(Await(cmd), "done") << ErrorOf(cmd);
  EXPECT_FALSE(Busy());
}

TEST_F(VmhsSnapshotUtil, DefragmentationOfASnapshotVMRunsHere) {
  Take("a");
  // Builds the command by hand in the host's disk list, where defragmentDisk lives, and not under
  // the VM. Returns whether the call took the command, and the status with the error code as one
  // string, such as "error -6".
  auto defrag = [&](const std::vector<std::pair<std::string, std::string>> &in) {
    char rel[VMDB_MAX_PATH];
    char abs[VMDB_MAX_PATH];
    EXPECT_EQ(Vmdb_NewArrayIndex(ctx(), (host_ + "util/disk/cmd/##").c_str(), rel), 0);
    EXPECT_EQ(Vmdb_GetAbsPath(ctx(), rel, abs), 0);
    std::string op = std::string(abs) + "op/defragmentDisk/";
    // The transaction makes the operation and its inputs appear together; otherwise a handler
    // could start with half of them.
    EXPECT_EQ(Vmdb_BeginTransaction(ctx()), 0);
    EXPECT_EQ(Set(std::string(abs) + "op/", "defragmentDisk"), 0);
    for (const auto &kv : in) {
      EXPECT_EQ(Set(op + kv.first, kv.second), 0) << kv.first;
    }
    EXPECT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
    // The disk commands' own handler (on a worker) answers first: the
    // defragmentation here then writes the status alone.
    EXPECT_TRUE(Until([&] {
      std::string status = Get(std::string(abs) + "status/");
      return status == "done" || status == "error";
    }));
    Bool handled = VMHSSnapshot_Defragment(ctx(), op.c_str());
    return std::make_pair(handled != FALSE, Get(std::string(abs) + "status/") + " " +
                                                Get(std::string(abs) + "status/error/errCode/"));
  };
  // Its configuration version is 7 instead of 8, which makes it the VM that the snapshot commands
  // do not support.
  std::string old = Manage("old.rux", "config.version = \"7\"\n");
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> in;
    const char *exec;
    bool handled;
    std::string status;
  };
  // The first two cases must be left to the caller, the others taken here. "done " is compared as
  // a prefix of five characters, so whatever follows in place of an error code does not matter.
  const Case cases[] = {
      {"no VM", {{"in/node/", "ide0:0"}}, "poweredOff", false, ""},
      {"an older VM", {{"in/vmPath/", old}, {"in/node/", "ide0:0"}}, "poweredOff", false, ""},
      {"no node", {{"in/vmPath/", vm_}}, "poweredOff", true, "error -6"},
      {"running", {{"in/vmPath/", vm_}, {"in/node/", "ide0:0"}}, "poweredOn", true, "error -43"},
      {"stopped", {{"in/vmPath/", vm_}, {"in/node/", "ide0:0"}}, "poweredOff", true, "done "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Set(vm_ + "rux/execState/val/", c.exec), 0);
    auto got = defrag(c.in);
    EXPECT_EQ(got.first, c.handled);
    // If the command was not taken, its status is that of the disk commands' own handler and says
    // nothing about this function.
    if (c.handled) {
      EXPECT_EQ(got.second.substr(0, c.status.size()), c.status) << got.second;
    }
  }
}

} // namespace
