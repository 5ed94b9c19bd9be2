// The tests of the snapshot commands: commands to the VM vm_ written in one
// commit (with "cancel" when asked), their error as "<code> <text>", small
// disks, and whether anything of a snapshot command is left on the VM.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/vmhostsvcs/vmhsLaunchTestInt.h"

class VmhsSnapshotFixture : public VmhsLaunchFixture {
 protected:
  std::string ErrorOf(const std::string &cmd) {
    return Get(cmd + "status/error/errCode/") + " " + Get(cmd + "status/error/errMsg/");
  }
  // A new element of vm_'s command array, claimed once something is set in it.
  std::string NewElem() {
    char rel[VMDB_MAX_PATH];
    char abs[VMDB_MAX_PATH];
    EXPECT_EQ(Vmdb_NewArrayIndex(ctx(), (vm_ + "cmd/##").c_str(), rel), 0);
    EXPECT_EQ(Vmdb_GetAbsPath(ctx(), rel, abs), 0);
    return abs;
  }
  std::string Cmd(const std::string &op,
                  const std::vector<std::pair<std::string, std::string>> &in = {},
                  bool cancel = false) {
    EXPECT_EQ(Vmdb_BeginTransaction(ctx()), 0);
    std::string elem = NewElem();
    EXPECT_EQ(Set(elem + "op/", op), 0);
    for (const auto &kv : in) {
      EXPECT_EQ(Set(elem + "op/" + op + "/" + kv.first, kv.second), 0) << kv.first;
    }
    if (cancel) {
      EXPECT_EQ(Set(elem + "cancel/", "1"), 0);
    }
    EXPECT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
    return elem;
  }
  // A small sparse disk (the disk library must be started).
  void MakeDisk(const std::string &name) {
    std::string path = Path(name);
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_IDE;
    p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
    p.fileName = &path[0];
    p.capacity = 4096;
    p.grainSize = 128;
    ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u) << name;
  }
  bool Busy() { return VMHSIsBusy(ctx(), vm_.c_str()) == VMDB_S_OK; }
  void ExpectIdle() {
    EXPECT_FALSE(Busy());
    EXPECT_TRUE(Record(vm_)->snapshotCmd.empty());
    EXPECT_EQ(Record(vm_)->snapshotWatchFn, nullptr);
  }
};
