// Snapshot commands of a VM of configuration version 7: checkpoint requests
// served by host services while no process runs (undo points taken, replaced,
// reverted and published), by the process while it runs, and refused while
// snapshots are disabled or the request asks the library for what it cannot.
#include <gtest/gtest.h>

#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsSnapshotTestInt.h"

namespace {

const char kVm[] = "config.version = \"7\"\nvirtualHW.version = \"4\"\ndisplayName = \"Old\"\n"
                   "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"disk.qdsk\"\n";

// What the VM showed while the undo-point library reported progress.
struct Seen {
  VmdbCtx *ctx = nullptr;
  std::string vm;
  std::vector<std::string> statuses;
};
Seen *seen = nullptr;

void SeeProgress() {
  if (seen != nullptr) {
    seen->statuses.push_back(VmdbText_Get(seen->ctx, seen->vm + "status/") + " " +
                             VmdbText_Get(seen->ctx, seen->vm + "status/busy/progress/"));
  }
}

class VmhsLegacySnapshot : public VmhsSnapshotFixture {
 protected:
  void SetUp() override {
    VmhsSnapshotFixture::SetUp();
    ASSERT_TRUE(DiskLib_Init());
    ASSERT_EQ(Start(), 0);
    MakeDisk("disk.qdsk");
  }
  void TearDown() override {
    seen = nullptr;
    VmhsSnapshotFixture::TearDown();
    DiskLib_Exit();
  }
  std::vector<std::string> Points() {
    std::vector<std::string> out;
    for (const std::string &e : VmdbText_Elements(ctx(), vm_ + "rux/chkptState/val/item/")) {
      out.push_back(Get(e + "ix/"));
    }
    return out;
  }
};

TEST_F(VmhsLegacySnapshot, ATakeReplacesTheUndoPointAndShowsItsProgress) {
  vm_ = Manage("vm.rux", kVm);
  EXPECT_TRUE(Points().empty());
  Seen s{ctx(), vm_, {}};
  seen = &s;
  VMHS_SetProgressCallback(vmhs_, SeeProgress);

  std::string take = Cmd("createSnapshot");
  ASSERT_EQ(Await(take), "done") << ErrorOf(take);
  std::vector<std::string> first = Points();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Get(vm_ + "status/"), "running");
  EXPECT_EQ(Get(vm_ + "rux/chkptState/new/"), "(unset)");

  // What the VM wrote since: a redo log over its disk.
  DiskHandle *disk = nullptr;
  ASSERT_EQ(DiskLib_Open(Path("disk.qdsk").c_str(), 0, nullptr, &disk), 0u);
  std::string redo = Path("disk.qdsk.REDO_a");
  DiskLibCreateParam cp;
  ASSERT_EQ(DiskLib_InitChildCreateParam(disk, redo.c_str(), &cp), 0u);
  ASSERT_EQ(DiskLib_CreateChild(disk, &cp), 0u);
  DiskLib_Close(disk);
  ASSERT_EQ(DiskLib_Open(redo.c_str(), DISKLIB_OPEN_PARENTS, nullptr, &disk), 0u);
  std::string data(64 * 512, 'r');
  EXPECT_EQ(DiskLib_Write(disk, 0, 64, data.data(), nullptr, nullptr), 0u);
  DiskLib_Close(disk);

  // The second take asks for a new point and drops the old one in one request:
  // the old one is committed into the disks first, which shows its progress.
  std::string again = Cmd("createSnapshot");
  ASSERT_EQ(Await(again), "done") << ErrorOf(again);
  EXPECT_EQ(Points().size(), first.size());
  EXPECT_FALSE(s.statuses.empty()) << "no progress was shown";
  for (const std::string &st : s.statuses) {
    EXPECT_EQ(st.rfind("busy ", 0), 0u) << st;
  }
  EXPECT_EQ(Get(vm_ + "status/"), "running");
  std::string revert = Cmd("revertToSnapshot");
  EXPECT_EQ(Await(revert), "done") << ErrorOf(revert);
  EXPECT_EQ(Get(vm_ + "rux/execState/val/"), "poweredOff");
  VMHS_SetProgressCallback(vmhs_, nullptr);
}

TEST_F(VmhsLegacySnapshot, APointTakenWhileRunningIsPoweredOnAfterTheRevert) {
  vm_ = Manage("vm.rux", kVm);
  std::string take = Cmd("createSnapshot");
  ASSERT_EQ(Await(take), "done") << ErrorOf(take);
  // As a take inside the running VM's process records it.
  std::string saved = Read("vm.rux.sav");
  ASSERT_FALSE(saved.empty());
  Write("vm.rux.sav", saved + "undopoint.checkpointedOnline = \"TRUE\"\n");
  std::string revert = Cmd("revertToSnapshot");
  EXPECT_EQ(Await(revert), "done") << ErrorOf(revert) << Log();
  EXPECT_TRUE(Logged("execState poweredOn")) << Log();
  EXPECT_EQ(State(), (uint32)VMHS_CNX_CONNECTED);
  EXPECT_EQ(Get(vm_ + "rux/execState/val/"), "poweredOn");
  EXPECT_TRUE(Record(vm_)->chkptProgressReq.empty());
  std::string off = Cmd("powerOff");
  ASSERT_EQ(Await(off), "done") << ErrorOf(off);
  EXPECT_EQ(WaitStandin(), 0) << Log();
}

TEST_F(VmhsLegacySnapshot, TheProcessServesTheRequestsOfARunningVM) {
  vm_ = Manage("vm.rux", kVm);
  // The process's own list: points 1 and 3.
  qtest::ScopedEnv points("QORVEX_RUX_STANDIN_SNAPSHOT", "undoPoints=1/3");
  std::string on = Cmd("powerOn");
  ASSERT_EQ(Await(on), "done") << ErrorOf(on) << Log();
  ASSERT_TRUE(Until([&] { return Points().size() == 2; }));
  std::string revert = Cmd("revertToSnapshot");
  EXPECT_EQ(Await(revert), "done") << ErrorOf(revert) << Log();
  EXPECT_TRUE(Logged("chkptState revert 3 items 1:1 3:1")) << Log();
  // A take asks for a new point and drops the newest one, in one request.
  std::string take = Cmd("createSnapshot");
  EXPECT_EQ(Await(take), "done") << ErrorOf(take) << Log();
  EXPECT_TRUE(Logged("chkptState revert -1 items 1:1 3:0 -1:1")) << Log();

  std::string other = Cmd("snapshotSetInfo");
  EXPECT_EQ(Await(other), "error");
  EXPECT_EQ(Get(other + "status/error/errCode/"), "-3");
  std::string off = Cmd("powerOff");
  ASSERT_EQ(Await(off), "done") << ErrorOf(off);
  EXPECT_EQ(WaitStandin(), 0) << Log();
}

TEST_F(VmhsLegacySnapshot, RefusalsBeforeAnyRequest) {
  struct Case {
    const char *name;
    std::string cfg;
    const char *op;
    std::string error;
  };
  const Case cases[] = {
      {"disabled", std::string(kVm) + "undopoint.disableSnapshots = \"TRUE\"\n", "createSnapshot",
       "-43 Snapshots are currently disabled."},
      {"disabled, a newer VM", "config.version = \"8\"\nsnapshot.disabled = \"TRUE\"\n",
       "revertToSnapshot", "-43 Snapshots are currently disabled."},
      {"no point", kVm, "revertToSnapshot", "-43 No snapshot"},
      {"older still, running", "config.version = \"6\"\n", "createSnapshot",
       "-43 Can't create snapshot while powered on for this virtual machine."},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vm_ = Manage("vm" + std::to_string(n++) + ".rux", c.cfg);
    if (std::string(c.name) == "older still, running") {
      ASSERT_EQ(Set(vm_ + "rux/execState/val/", "suspended"), 0);
    }
    std::string cmd = Cmd(c.op);
    EXPECT_EQ(Await(cmd), "error");
    EXPECT_EQ(ErrorOf(cmd), c.error);
    EXPECT_EQ(Get(vm_ + "rux/chkptState/new/"), "(unset)");
  }
}

TEST_F(VmhsLegacySnapshot, ARequestToDeleteAPointTheLibraryCannotIsRefused) {
  vm_ = Manage("vm.rux", kVm);
  std::string take = Cmd("createSnapshot");
  ASSERT_EQ(Await(take), "done") << ErrorOf(take);
  // A VM whose undo points were numbered further: the current one is 2.
  Write("vm.rux", Read("vm.rux") + "undopoints.seqNum = \"1\"\n");
  ASSERT_EQ(VMHSVMLoadConfig(Record(vm_), nullptr), 0);
  std::vector<std::string> points = Points();
  ASSERT_EQ(points, std::vector<std::string>{"2"});
  // A request (as a peer could post it) to delete that point.
  std::string bad = "2";
  // The command the request answers, so that its result can be read.
  char rel[VMDB_MAX_PATH];
  char cmd[VMDB_MAX_PATH];
  ASSERT_EQ(Vmdb_NewArrayIndex(ctx(), (vm_ + "cmd/##").c_str(), rel), 0);
  ASSERT_EQ(Vmdb_GetAbsPath(ctx(), rel, cmd), 0);
  ASSERT_EQ(Set(std::string(cmd) + "op/", "decryptVM"), 0); // nothing here serves it
  char req[VMDB_MAX_PATH];
  ASSERT_EQ(Vmdb_NewArrayIndex(ctx(), (vm_ + "rux/chkptState/req/#").c_str(), rel), 0);
  ASSERT_EQ(Vmdb_GetAbsPath(ctx(), rel, req), 0);
  std::string r = req;
  ASSERT_EQ(Vmdb_BeginTransaction(ctx()), 0);
  ASSERT_EQ(Set(r + "param/cmdPath/", cmd), 0);
  ASSERT_EQ(Set(r + "val/item/#1/ix/", bad), 0);
  ASSERT_EQ(Set(r + "val/item/#1/present/", "0"), 0);
  ASSERT_EQ(Set(vm_ + "rux/chkptState/new/", r), 0);
  ASSERT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
  EXPECT_TRUE(Until([&] { return Get(std::string(cmd) + "status/") == "error"; }));
  EXPECT_EQ(Get(std::string(cmd) + "status/error/errCode/"), "-3");
  EXPECT_EQ(Get(vm_ + "rux/chkptState/new/"), "(unset)");
  EXPECT_EQ(Points().size(), points.size()) << "a point went";
  EXPECT_TRUE(qtest::Exists(Path("disk.qdsk")));
}

} // namespace
