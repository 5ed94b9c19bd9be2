// The host's utility commands in a test: host services with the disk library
// started on the test's database, a command written below the host node and
// run until it has a final status, that status as one line, and disks made by
// the library itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/vmhostsvcs/vmhsTestInt.h"

typedef std::vector<std::pair<std::string, std::string>> VmhsUtilInputs;

class VmhsUtilFixture : public VmhsFixture {
 protected:
  typedef VmhsUtilInputs Inputs;

  void SetUp() override {
    VmhsFixture::SetUp();
    ASSERT_TRUE(DiskLib_Init());
    BeforeStart();
    ASSERT_EQ(Start(), 0);
  }
  void TearDown() override {
    VmhsFixture::TearDown();
    DiskLib_Exit();
  }
  // What a test writes before host services start (their configuration).
  virtual void BeforeStart() {}

  // Waits until the command element cmd has a final status.
  void AwaitFinal(const std::string &cmd, const std::string &op) {
    EXPECT_TRUE(Until([&] {
      std::string s = Get(cmd + "status/");
      return s == "done" || s == "error";
    })) << op;
  }
  // Runs the command op of a group below the host ("util/file/cmd/##") with
  // its inputs (relative to the op node); the op node once the command has a
  // final status.
  std::string Do(const std::string &group, const std::string &op, const Inputs &in = {}) {
    std::string elem = Command(host_ + group, op, in);
    AwaitFinal(elem, op);
    elem_ = elem;
    return elem + "op/" + op + "/";
  }
  // "done", or "error <code> <text>", of the last command run by Do.
  std::string Status() {
    std::string s = Get(elem_ + "status/");
    if (s == "error") {
      s += " " + Get(elem_ + "status/error/errCode/") + " " + Get(elem_ + "status/error/errMsg/");
    }
    return s;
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
    AwaitFinal(cmd, op);
    return cmd;
  }
  // "done", or the error code, of the command element cmd.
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

  std::string elem_;
};
