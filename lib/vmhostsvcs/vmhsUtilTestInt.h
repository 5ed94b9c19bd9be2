// The host's utility commands in a test: host services with the disk library
// started, commands written into a new element of a command table and run to
// their final status, and disks made by the library itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/vmhostsvcs/vmhsTestInt.h"

typedef std::vector<std::pair<std::string, std::string>> VmhsUtilInputs;

class VmhsUtilFixture : public VmhsFixture {
 protected:
  void SetUp() override {
    VmhsFixture::SetUp();
    ASSERT_TRUE(DiskLib_Init());
    ASSERT_EQ(Start(), 0);
  }
  void TearDown() override {
    VmhsFixture::TearDown();
    DiskLib_Exit();
  }
  // The absolute path of a new element of the array at array ("...cmd/##").
  std::string NewElement(const std::string &array) {
    char rel[VMDB_MAX_PATH];
    char abs[VMDB_MAX_PATH];
    EXPECT_EQ(Vmdb_NewArrayIndex(ctx(), array.c_str(), rel), 0);
    EXPECT_EQ(Vmdb_GetAbsPath(ctx(), rel, abs), 0);
    return abs;
  }
  // Runs the command op of the table below the host node at table ("util/disk/")
  // to its final status, and answers its element. in is relative to the op's
  // node, elemValues to the element; both go in with "op" in one transaction.
  std::string RunCmd(const std::string &table, const std::string &op, const VmhsUtilInputs &in,
                     const VmhsUtilInputs &elemValues = {}) {
    std::string cmd = NewElement(host_ + table + "cmd/##");
    EXPECT_EQ(Vmdb_BeginTransaction(ctx()), 0);
    EXPECT_EQ(Set(cmd + "op/", op), 0);
    for (const auto &kv : in) {
      EXPECT_EQ(Set(cmd + "op/" + op + "/" + kv.first, kv.second), 0) << kv.first;
    }
    for (const auto &kv : elemValues) {
      EXPECT_EQ(Set(cmd + kv.first, kv.second), 0) << kv.first;
    }
    EXPECT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
    EXPECT_TRUE(Until([&] {
      std::string s = Get(cmd + "status/");
      return s == "done" || s == "error";
    })) << op;
    return cmd;
  }
  // "done", or the error code.
  std::string Status(const std::string &cmd) {
    std::string s = Get(cmd + "status/");
    return s == "error" ? Get(cmd + "status/error/errCode/") : s;
  }
  // A disk of the test folder made by the library itself.
  void MakeDisk(const std::string &name, uint32 type = DISKLIB_CREATETYPE_MONOLITHICSPARSE,
                uint64 sectors = 2048, uint32 adapter = DISKLIB_ADAPTER_IDE) {
    std::string path = Path(name);
    DiskLibCreateParam p = {};
    p.adapterType = adapter;
    p.createType = type;
    p.fileName = &path[0];
    p.capacity = sectors;
    p.grainSize = type == DISKLIB_CREATETYPE_MONOLITHICSPARSE ||
                          type == DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE
                      ? 128
                      : 0;
    ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u) << name;
  }
};
