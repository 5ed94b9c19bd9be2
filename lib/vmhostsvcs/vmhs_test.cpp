// Host services as far as they stand: the start publishes where the per-VM
// executable and the library directory lie, node paths follow the canonical
// file, managing writes the VM's node and unmanaging leaves it "unmanaged" or
// removes it, and the setters keep their limits.
#include "lib/vmhostsvcs/vmhs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace {

// The nodes host services write here (the host and VM trees' builders declare
// them in the programs).
const char *const kNodes[][2] = {
    {"/host2/", "node"},
    {"/host2/#/", "node"},
    {"/host2/#/setup/", "node"},
    {"/host2/#/setup/libdirPath/", "str"},
    {"/host2/#/setup/ruxFilePath/", "node"},
    {"/host2/#/setup/ruxFilePath/release/", "str"},
    {"/vm/", "node"},
    {"/vm/#/", "node"},
    {"/vm/#/cfgPath/", "str"},
    {"/vm/#/host/", "str"},
    {"/vm/#/cfgStatus/", "str"},
    {"/vm/#/rux/", "node"},
    {"/vm/#/rux/execState/", "node"},
    {"/vm/#/rux/execState/val/", "str"},
};

class VmhsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Make("/tmp/vmhsXXXXXX"));
    std::string decl;
    for (const auto &n : kNodes) {
      decl += std::string("decl ") + n[0] + " " + n[1] + "\n";
    }
    ASSERT_EQ(s_.Run(decl).find("=> -"), std::string::npos);
  }
  void TearDown() override { VMHS_Exit(vmhs_); }

  VmdbResult Start() {
    return VMHS_Init(s_.db(), loop_.poll(), nullptr, "tester", 1, &vmhs_, nullptr);
  }
  std::string Get(const std::string &path) { return VmdbTestRead(s_.ctx("main"), path.c_str()); }

  qtest::TempDir dir_;
  VmdbTestPoll loop_;
  VmdbScript s_;
  VMHSState *vmhs_ = nullptr;
};

TEST_F(VmhsTest, PublishesTheLocalHostsSetup) {
  struct Case {
    const char *env;
    const char *release;
  };
  const Case cases[] = {
      {nullptr, "/usr/lib/qorvex/bin/qorvex-rux"},
      {"/opt/stand-in/qorvex-rux", "/opt/stand-in/qorvex-rux"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.release);
    qtest::ScopedEnv env("QORVEX_RUX_FULLPATH", c.env);
    ASSERT_EQ(Start(), 0);
    char host[VMDB_MAX_PATH];
    ASSERT_EQ(VMHS_GetLocalHostPath(vmhs_, host), 0);
    EXPECT_STREQ(host, "/host2/#1/");
    EXPECT_EQ(Get("/host2/#1/setup/ruxFilePath/release/"), c.release);
    EXPECT_EQ(Get("/host2/#1/setup/libdirPath/"), "/usr/lib/qorvex");
    VMHS_Exit(vmhs_);
    vmhs_ = nullptr;
  }
  EXPECT_EQ(VMHS_GetLocalHostPath(nullptr, nullptr), VMDB_E_BAD_POINTER);
}

TEST(VmhsStart, FailsWithoutTheHostTree) {
  VmdbScript s;
  VMHSState *vmhs = (VMHSState *)1;
  EXPECT_LT(VMHS_Init(s.db(), nullptr, nullptr, nullptr, 1, &vmhs, nullptr), 0);
  EXPECT_EQ(vmhs, nullptr);
}

// A bare database of the program's own gets the whole schema, then the host's
// node; the reduced start declares no projects.
TEST(VmhsStart, DeclaresItsSchemaOnABareDatabase) {
  const uint32 modes[] = {1, 1 | VMHS_FLAG_REDUCED};
  for (uint32 mode : modes) {
    SCOPED_TRACE(mode);
    VmdbDb *db = nullptr;
    ASSERT_EQ(Vmdb_AllocDb(&db), 0);
    VMHSState *vmhs = nullptr;
    ASSERT_EQ(VMHS_InitDefault(db, nullptr, nullptr, mode, &vmhs, nullptr), 0);
    char host[VMDB_MAX_PATH];
    ASSERT_EQ(VMHS_GetLocalHostPath(vmhs, host), 0);
    VmdbCtx *ctx = nullptr;
    ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
    EXPECT_EQ(VmdbTestRead(ctx, (std::string(host) + "setup/libdirPath/").c_str()),
              "/usr/lib/qorvex");
    EXPECT_EQ(Vmdb_SchemaHasPath(db, "/proj/"), !(mode & VMHS_FLAG_REDUCED));
    Vmdb_FreeCtx(ctx);
    VMHS_Exit(vmhs);
    Vmdb_ReleaseDb(db);
  }
  VMHSState *vmhs = (VMHSState *)1;
  EXPECT_EQ(VMHS_InitDefault(nullptr, nullptr, nullptr, 1, &vmhs, nullptr), VMDB_E_BAD_POINTER);
}

TEST_F(VmhsTest, ManagesAVMOnceAndLetsItGo) {
  ASSERT_EQ(Start(), 0);
  std::string cfg = dir_.Dir() + "/a.rux";
  qtest::WriteFile(cfg, "config.version = \"8\"\n");
  ASSERT_EQ(symlink(cfg.c_str(), (dir_.Dir() + "/link.rux").c_str()), 0);
  char vm[VMDB_MAX_PATH], same[VMDB_MAX_PATH], other[VMDB_MAX_PATH];
  ASSERT_EQ(VMHS_ManageVM(vmhs_, cfg.c_str(), 0, 0, vm), 0);
  std::string vmPath(vm);
  EXPECT_EQ(vmPath.size(), strlen("/vm/#") + 16 + 1) << vmPath;
  EXPECT_EQ(Get(vmPath + "cfgPath/"), cfg);
  EXPECT_EQ(Get(vmPath + "host/"), "/host2/#1/");
  EXPECT_EQ(Get(vmPath + "cfgStatus/"), "ok");
  EXPECT_EQ(Get(vmPath + "rux/execState/val/"), "poweredOff");

  // One file, one node, however it is named.
  ASSERT_EQ(VMHS_GetVMPath(vmhs_, (dir_.Dir() + "/link.rux").c_str(), same), 0);
  EXPECT_EQ(vmPath, same);
  EXPECT_EQ(VMHS_ManageVM(vmhs_, (dir_.Dir() + "/link.rux").c_str(), 0, 0, same), VMDB_S_FALSE);
  ASSERT_EQ(VMHS_GetVMPath(vmhs_, (dir_.Dir() + "/b.rux").c_str(), other), 0);
  EXPECT_NE(vmPath, other);
  EXPECT_EQ(VMHS_GetVMPath(nullptr, cfg.c_str(), other), VMDB_S_FALSE);
  EXPECT_EQ(VMHS_GetVMPath(vmhs_, nullptr, other), VMDB_E_INVALID_ARG);

  // A file that is not there is not managed, and says so.
  EXPECT_EQ(VMHS_ManageVM(vmhs_, (dir_.Dir() + "/b.rux").c_str(), 0, 0, other), VMDB_E_MESSAGE);
  EXPECT_NE(std::string(VMHS_GetLastError(vmhs_)).find("b.rux"), std::string::npos);
  EXPECT_EQ(Get(std::string(other) + "cfgStatus/"), "(unset)");

  EXPECT_EQ(VMHS_UnmanageVM(vmhs_, vm, FALSE), 0);
  EXPECT_EQ(Get(vmPath + "cfgStatus/"), "unmanaged");
  EXPECT_EQ(VMHS_UnmanageVM(vmhs_, vm, FALSE), VMDB_S_FALSE);
  ASSERT_EQ(VMHS_ManageVM(vmhs_, cfg.c_str(), 0, 0, vm), 0);
  EXPECT_EQ(VMHS_UnmanageVM(vmhs_, vm, TRUE), 0);
  EXPECT_EQ(Get(vmPath + "cfgPath/"), "(unset)");
}

TEST_F(VmhsTest, ExtraArgumentsKeepTheirLimit) {
  ASSERT_EQ(Start(), 0);
  std::vector<std::string> words(VMHS_MAX_EXTRA_ARGS + 1, "-x");
  std::vector<const char *> args;
  for (const std::string &w : words) {
    args.push_back(w.c_str());
  }
  args.push_back(nullptr);
  EXPECT_EQ(VMHS_SetRuxExtraArgs(vmhs_, args.data() + 1), 0); // exactly the limit
  EXPECT_EQ(VMHS_SetRuxExtraArgs(vmhs_, args.data()), VMDB_E_INVALID_ARG);
  EXPECT_EQ(VMHS_SetRuxExtraArgs(vmhs_, nullptr), 0);
}

} // namespace
