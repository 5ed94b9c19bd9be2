// Host services in a test: an instance on a private database with the test
// poll loop, HOME and TMPDIR in a fresh folder, and helpers that write
// configuration files, set values, run the loop and read results.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>

#include "lib/dict/dictionary.h"
#include "lib/misc/waitUntil.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmdbvmcfg/vmdbVmCfgInt.h"
#include "lib/vmhostsvcs/vmhs.h"
#include "lib/vmhostsvcs/vmhsInt.h"

class VmhsFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.Make("/tmp/vmhsXXXXXX"));
    char real[PATH_MAX];
    ASSERT_NE(realpath(temp_.Dir().c_str(), real), nullptr);
    dir_ = real;
    ASSERT_EQ(mkdir((dir_ + "/home").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/tmp").c_str(), 0700), 0);
    home_.reset(new qtest::ScopedEnv("HOME", (dir_ + "/home").c_str()));
    tmp_.reset(new qtest::ScopedEnv("TMPDIR", (dir_ + "/tmp").c_str()));
    rux_.reset(new qtest::ScopedEnv("QORVEX_RUX_FULLPATH", nullptr));
    // The host's and the site's files stand in folders of the test.
    for (VmdbVmCfgFileKind k :
         {VMDBVMCFG_KIND_HOST_SETTINGS, VMDBVMCFG_KIND_SITE_SETTINGS, VMDBVMCFG_KIND_SITE_CONFIG}) {
      VmdbVmCfgInt_SetSystemFile(k, (dir_ + "/system-" + std::to_string(k)).c_str());
    }
  }
  void TearDown() override {
    Stop();
    VMHSInt_SetCfgOps(nullptr);
    for (VmdbVmCfgFileKind k :
         {VMDBVMCFG_KIND_HOST_SETTINGS, VMDBVMCFG_KIND_SITE_SETTINGS, VMDBVMCFG_KIND_SITE_CONFIG}) {
      VmdbVmCfgInt_SetSystemFile(k, nullptr);
    }
  }

  VmdbResult Start(uint32 flags = VMHS_FLAG_SINGLE_USER, char **errText = nullptr) {
    VmdbResult r = VMHS_Init(s_.db(), loop_.poll(), nullptr, nullptr, flags, &vmhs_, errText);
    if (r >= 0) {
      char host[VMDB_MAX_PATH];
      VMHS_GetLocalHostPath(vmhs_, host);
      host_ = host;
    }
    return r;
  }
  void Stop() {
    VMHS_Exit(vmhs_);
    vmhs_ = nullptr;
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  void Write(const std::string &name, const std::string &text) const {
    qtest::WriteFile(Path(name), text);
  }
  std::string Read(const std::string &name) const { return qtest::ReadFile(Path(name)); }

  VmdbCtx *ctx() { return s_.ctx("main"); }
  std::string Get(const std::string &path) { return VmdbTestRead(ctx(), path.c_str()); }
  VmdbResult Set(const std::string &path, const std::string &value) {
    return Vmdb_Set(ctx(), path.c_str(), value.c_str());
  }
  void Run() { loop_.RunUntilIdle(); }
  // Runs the loop until done() holds: FALSE when ten seconds passed first.
  bool Until(const std::function<bool()> &done) {
    int64 deadline = WaitUntil_NowMs() + 10000;
    while (!done()) {
      if (WaitUntil_RemainingMs(deadline) <= 0) {
        return false;
      }
      loop_.RunOnce(20);
    }
    return true;
  }

  // A configuration file encrypted for keys, with its version and name.
  bool WriteEncrypted(const std::string &name, const char *version,
                      const KeySafeUserKeyList *keys) {
    Dictionary *dict = Dictionary_Create();
    Dictionary_SetStringFmt(dict, version, "%s", "config.version");
    Dictionary_SetStringFmt(dict, "Secret", "%s", "displayName");
    bool ok = Dictionary_Rekey(dict, keys) && Dictionary_Write(dict, Path(name).c_str());
    Dictionary_Free(dict);
    return ok;
  }

  // A managed VM of a new configuration file; its node path.
  std::string Manage(const std::string &name, const std::string &text) {
    Write(name, text);
    char vm[VMDB_MAX_PATH] = "";
    EXPECT_EQ(VMHS_ManageVM(vmhs_, Path(name).c_str(), 0, 0, vm), 0) << name;
    return vm;
  }

  // Writes a command into a new element of the array at base ("<vm>cmd/##")
  // in one transaction: the inputs (relative to the op's node), then "op".
  std::string Command(const std::string &base, const std::string &op,
                      const std::vector<std::pair<std::string, std::string>> &in = {},
                      const std::string &id = "") {
    std::string elem;
    if (id.empty()) {
      char rel[VMDB_MAX_PATH];
      EXPECT_EQ(Vmdb_NewArrayIndex(ctx(), base.c_str(), rel), 0);
      char abs[VMDB_MAX_PATH];
      EXPECT_EQ(Vmdb_GetAbsPath(ctx(), rel, abs), 0);
      elem = abs;
    } else {
      elem = base + id + "/";
    }
    EXPECT_EQ(Vmdb_BeginTransaction(ctx()), 0);
    EXPECT_EQ(Set(elem + "op/", op), 0);
    for (const auto &kv : in) {
      EXPECT_EQ(Set(elem + "op/" + op + "/" + kv.first, kv.second), 0) << kv.first;
    }
    EXPECT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
    return elem;
  }

  qtest::TempDir temp_;
  std::string dir_;
  std::unique_ptr<qtest::ScopedEnv> home_, tmp_, rux_;
  VmdbTestPoll loop_;
  VmdbScript s_{loop_.poll(), [this] { loop_.RunUntilIdle(); }};
  VMHSState *vmhs_ = nullptr;
  std::string host_;
};
