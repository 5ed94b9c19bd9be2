// For the tests of the configuration file binding: a database declared as host
// services declare theirs, a context on it, a fresh folder that is the user's
// HOME (with its ".qorvex"), the system files moved into the folder, and the
// small steps the tests repeat (reading values, posting a request the way a
// client does, loading and writing back a VM's file).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/file/fileLock.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"
#include "lib/user/msg.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdbschema/vmhsSchema.h"
#include "lib/vmdbvmcfg/vmdbVmCfg.h"
#include "lib/vmdbvmcfg/vmdbVmCfgInt.h"

namespace vmcfgtest {

// The VM node, its value and raw nodes.
constexpr const char *kVM = "/vm/#1/";
constexpr const char *kCfgVal = "/vm/#1/rux/cfgState/val/";
constexpr const char *kRawVal = "/vm/#1/rux/rawCfgState/val/";
constexpr const char *kPrefVal = "/user/prefState/val/";
constexpr const char *kHintsVal = "/user/hintsState/val/";

// A child process that holds the write lock of path until it is finished;
// *held tells whether it got the lock.
inline testChild::Child HoldWriteLock(const std::string &path, bool *held) {
  testChild::Child holder = testChild::Child::Start([path](int report, int orders) {
    int locked = FileLock_Lock(path.c_str(), FALSE);
    testChild::Report(report, locked > 0 ? "locked" : "failed");
    testChild::AwaitOrder(orders);
    FileLock_Unlock(path.c_str(), FALSE);
    return 0;
  });
  std::string line;
  *held = holder.ReadLine(&line) && line == "locked";
  return holder;
}

class VmCfgTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Make("/tmp/vmdbVmCfgXXXXXX"));
    home_.reset(new qtest::ScopedEnv("HOME", dir_.Dir().c_str()));
    ASSERT_EQ(mkdir(Path(".qorvex").c_str(), 0700), 0);
    ASSERT_TRUE(
        VmdbVmCfgInt_SetSystemFile(VMDBVMCFG_KIND_HOST_SETTINGS, Path("etc-config").c_str()));
    ASSERT_TRUE(
        VmdbVmCfgInt_SetSystemFile(VMDBVMCFG_KIND_SITE_SETTINGS, Path("site-settings").c_str()));
    ASSERT_TRUE(
        VmdbVmCfgInt_SetSystemFile(VMDBVMCFG_KIND_SITE_CONFIG, Path("site-config").c_str()));
    ASSERT_EQ(Vmdb_AllocDb(&db_), VMDB_S_OK);
    ASSERT_GE(VmdbSchema_RunTopLevel(db_, VMDB_SCHEMA_START_REDUCED), 0);
    ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), VMDB_S_OK);
    Msg_Reset(FALSE);
  }
  void TearDown() override {
    Vmdb_FreeCtx(ctx_);
    Vmdb_FreeDb(db_);
    VmdbVmCfgInt_SetSystemFile(VMDBVMCFG_KIND_HOST_SETTINGS, nullptr);
    VmdbVmCfgInt_SetSystemFile(VMDBVMCFG_KIND_SITE_SETTINGS, nullptr);
    VmdbVmCfgInt_SetSystemFile(VMDBVMCFG_KIND_SITE_CONFIG, nullptr);
    Msg_Reset(FALSE);
  }

  std::string Path(const std::string &name) const { return dir_.Path(name); }
  std::string Prefs() const { return Path(".qorvex/preferences"); }
  static void WriteFile(const std::string &path, const std::string &text) {
    qtest::WriteFile(path, text);
  }
  static std::string ReadFile(const std::string &path) { return qtest::ReadFile(path); }

  // A value as text; "(unset)" for a node without a stored value and "(error N)".
  std::string Get(const std::string &path) {
    VmdbResult unset = Vmdb_IsUnset(ctx_, path.c_str());
    if (unset < 0) {
      return "(error " + std::to_string(unset) + ")";
    }
    char *value = nullptr;
    VmdbResult ret = Vmdb_AllocGet(ctx_, nullptr, path.c_str(), &value);
    std::string text = ret < 0      ? "(error " + std::to_string(ret) + ")"
                       : unset == 1 ? "(unset)"
                                    : (value != nullptr ? value : "");
    free(value);
    return text;
  }
  // What the tree shows: the stored value, else the schema default.
  std::string Show(const std::string &path) {
    char *value = nullptr;
    VmdbResult ret = Vmdb_AllocGet(ctx_, nullptr, path.c_str(), &value);
    std::string text = ret < 0 ? "(error " + std::to_string(ret) + ")"
                               : (value != nullptr ? value : "");
    free(value);
    return text;
  }
  void Set(const std::string &path, const char *value) {
    ASSERT_GE(Vmdb_Set(ctx_, path.c_str(), value), 0) << path;
  }

  // Every path of values below base shows its text (Show()).
  typedef std::vector<std::pair<std::string, std::string>> Values;
  void ExpectShown(const std::string &base, const Values &values) {
    for (const auto &v : values) {
      EXPECT_EQ(Show(base + v.first), v.second) << v.first;
    }
  }
  // Sets every path of values below base; unset stands for "remove the node".
  void SetAll(const std::string &base, const Values &values, const char *unset = nullptr) {
    for (const auto &v : values) {
      if (unset != nullptr && v.second == unset) {
        ASSERT_GE(Vmdb_Unset(ctx_, (base + v.first).c_str()), 0) << v.first;
      } else {
        Set(base + v.first, v.second.c_str());
      }
    }
  }

  // Posts the state's value, changed by edit, as its pending request the way a
  // client does: a new element of "req/#" holding a copy of "val", named by
  // "new". Returns the request's value node.
  std::string PostRequest(const std::string &state,
                          const std::function<void(const std::string &)> &edit = nullptr) {
    char rel[VMDB_MAX_PATH];
    char req[VMDB_MAX_PATH];
    EXPECT_EQ(Vmdb_NewArrayIndex(ctx_, (state + "req/#").c_str(), rel), VMDB_S_OK);
    EXPECT_EQ(Vmdb_GetAbsPath(ctx_, rel, req), VMDB_S_OK);
    std::string request = req;
    EXPECT_EQ(Vmdb_BeginTransaction(ctx_), VMDB_S_OK);
    EXPECT_GE(Vmdb_CopyTuples(ctx_, ctx_, (state + "val/").c_str(), (request + "val/").c_str()), 0);
    EXPECT_GE(Vmdb_Set(ctx_, (state + "new/").c_str(), request.c_str()), 0);
    EXPECT_GE(Vmdb_EndTransaction(ctx_, TRUE), 0);
    if (edit) {
      edit(request + "val/");
    }
    return request + "val/";
  }

  // A VM's file into the VM node; the result and, on failure, the text.
  VmdbResult LoadVM(const std::string &file, std::string *err = nullptr) {
    char *text = nullptr;
    VmdbResult ret = VmdbVmCfg_ReadVM(ctx_, kVM, file.c_str(), nullptr, nullptr, &text);
    if (err != nullptr) {
      *err = text != nullptr ? text : "";
    }
    free(text);
    return ret;
  }
  // The VM's value node back into its file with the versions the load found.
  VmdbResult SaveVM(const std::string &file, std::string *err = nullptr) {
    int32 cfgVersion = 0, hwVersion = 0;
    EXPECT_GE(Vmdb_GetInt(ctx_, (std::string(kVM) + "rux/cfgVersion").c_str(), &cfgVersion), 0);
    EXPECT_GE(Vmdb_GetInt(ctx_, (std::string(kVM) + "rux/hwVersion").c_str(), &hwVersion), 0);
    char *text = nullptr;
    VmdbResult ret = VmdbVmCfg_UpdateVMCfg(ctx_, file.c_str(), FALSE, nullptr, nullptr, kCfgVal,
                                           nullptr, (uint32)cfgVersion, (uint32)hwVersion, &text);
    if (err != nullptr) {
      *err = text != nullptr ? text : "";
    }
    free(text);
    return ret;
  }

  std::string CurrentPath() {
    char path[VMDB_MAX_PATH];
    Vmdb_GetCurrentPath(ctx_, path);
    return path;
  }

  qtest::TempDir dir_;
  std::unique_ptr<qtest::ScopedEnv> home_;
  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
};

} // namespace vmcfgtest
