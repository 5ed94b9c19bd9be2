// The host settings mapping through the binding: the host configuration file
// (moved into the test's folder) loaded below a host node, a change request
// posted as a client posts one, and the file written back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "lib/testing/command.h"
#include "lib/vmdbvmcfg/vmdbVmCfgTestInt.h"

namespace {

// Pairs of a path below the settings value and the text expected there.
typedef std::vector<std::pair<std::string, std::string>> Values;

// The three paths end in a slash so that names can be appended directly. Loads and stores take the
// host node, requests are posted at kSettings, and kVal is the host's own value, whose generation
// number a write-back is checked against.
constexpr const char *kHost = "/host2/#h/";
constexpr const char *kSettings = "/host2/#h/settingsState/";
constexpr const char *kVal = "/host2/#h/settingsState/val/";

// Load and Store hand back the result instead of asserting on it, because a refused store is an
// expected outcome in one of the tests.
class VmCfgSettingsTest : public vmcfgtest::VmCfgTest {
 protected:
  std::string Config() const { return Path("etc-config"); }
  // Each successful load raises the host's generation by one, so a request posted before it can no
  // longer be stored. Tests therefore load first and post afterwards.
  VmdbResult Load() {
    char *err = nullptr;
    VmdbResult ret = VmdbVmCfg_ReadHostSettings(ctx_, kHost, nullptr, nullptr, &err);
    free(err);
    return ret;
  }
  VmdbResult Store() {
    char *err = nullptr;
    VmdbResult ret = VmdbVmCfg_UpdateHostSettings(ctx_, kHost, nullptr, nullptr, &err);
    free(err);
    return ret;
  }
  void ExpectValues(const Values &values) { ExpectShown(kVal, values); }
  std::string Sha256(const std::string &file) {
    // The output holds the file name after the digest, which does no harm as long as both sums
    // compared are of the same path. The path is put in single quotes and so must not contain one
    // itself.
    return qtest::RunCommand("sha256sum '" + file + "'").output;
  }
};

TEST_F(VmCfgSettingsTest, Reading) {
  struct Case {
    const char *name;
    const char *file;
    // Only the values listed are checked; a row says nothing about the others.
    Values read;
  };
  // The limit is a one-of chosen by a boolean that defaults to TRUE: without the key the tree
  // shows "useDefault", and with "FALSE" it shows "sizeMb", whose size is 32 unless the file gives
  // one. Priorities are translated on reading, so "idle" in the file shows as "low".
  const Case cases[] = {
      {"an empty file gives the defaults",
       "",
       {{"allVMMemoryLimit", "useDefault"},
        {"minVmMemPct", "50"},
        {"autoStartEnabled", "1"},
        {"autoStartDefaultStartDelay", "180"},
        {"autoStartDefaultStopDelay", "180"},
        {"autoStartDefaultContinueWhenToolsRun", "1"},
        {"lockoutEnabled", "0"},
        {"lockoutPassword", ""},
        {"defaultVMPath", ""},
        {"rux/snapshot/lazySave", "1"},
        {"rux/snapshot/lazyRestore", "1"},
        {"rux/priority/grabbed", "default"}}},
      {"a memory limit of its own",
       "prefrux.useRecommendedLockedMemSize = \"FALSE\"\nprefrux.allVMMemoryLimit = \"512\"\n",
       {{"allVMMemoryLimit", "sizeMb"}, {"allVMMemoryLimit/sizeMb", "512"}}},
      {"the limit's default size",
       "prefrux.useRecommendedLockedMemSize = \"FALSE\"\n",
       {{"allVMMemoryLimit", "sizeMb"}, {"allVMMemoryLimit/sizeMb", "32"}}},
      {"key names in other capitals",
       "autoStart.DefaultContinueWhenToolsRun = \"FALSE\"\nLockout.Enabled = \"TRUE\"\n",
       {{"autoStartDefaultContinueWhenToolsRun", "0"}, {"lockoutEnabled", "1"}}},
      {"every value given",
       "prefrux.minVmMemPct = \"75\"\nlockout.createVM = \"TRUE\"\nlockout.editVM = \"TRUE\"\n"
       "lockout.manageNetworks = \"TRUE\"\nlockout.passwordHashed = \"TRUE\"\n"
       "lockout.password = \"c2VjcmV0\"\nautoStart.enabled = \"FALSE\"\n"
       "autoStart.defaultStartDelay = \"10\"\nautoStart.defaultStopDelay = \"20\"\n"
       "defaultVMPath = \"/vms\"\nmainMem.partialLazySave = \"FALSE\"\n"
       "mainMem.partialLazyRestore = \"FALSE\"\npriority.grabbed = \"idle\"\n"
       "priority.ungrabbed = \"high\"\n",
       {{"minVmMemPct", "75"},
        {"lockoutCreateVM", "1"},
        {"lockoutEditVM", "1"},
        {"lockoutManageNetworks", "1"},
        {"lockoutPasswordHashed", "1"},
        {"lockoutPassword", "c2VjcmV0"},
        {"autoStartEnabled", "0"},
        {"autoStartDefaultStartDelay", "10"},
        {"autoStartDefaultStopDelay", "20"},
        {"defaultVMPath", "/vms"},
        {"rux/snapshot/lazySave", "0"},
        {"rux/snapshot/lazyRestore", "0"},
        {"rux/priority/grabbed", "low"},
        {"rux/priority/ungrabbed", "high"}}},
  };
  int generation = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Config(), c.file);
    ASSERT_GE(Load(), 0);
    ExpectValues(c.read);
    // Incremented before the comparison, so the first load must give 1 and the fifth row 5. The
    // count runs on across the rows because they share one context.
    EXPECT_EQ(Show(std::string(kVal) + "generationNo"), std::to_string(++generation))
        << "every load raises the generation";
    EXPECT_EQ(CurrentPath(), "/");
  }
  // A missing file reads as an empty one.
  ASSERT_EQ(unlink(Config().c_str()), 0);
  // The row before left minVmMemPct at 75, so reading 50 here shows that the load replaced the old
  // value with the default.
  ASSERT_GE(Load(), 0);
  ExpectValues({{"allVMMemoryLimit", "useDefault"}, {"minVmMemPct", "50"}});
}

TEST_F(VmCfgSettingsTest, WritingBack) {
  WriteFile(Config(), "# host settings\nprefrux.minVmMemPct = \"60\"\n"
                      "autoStart.DefaultContinueWhenToolsRun = \"FALSE\"\n");
  ASSERT_GE(Load(), 0);
  // The request is posted after the load and so carries the current generation. "sizeMb" is chosen
  // before the size is set below it.
  PostRequest(kSettings, [&](const std::string &v) {
    Set(v + "minVmMemPct", "40");
    Set(v + "allVMMemoryLimit", "sizeMb");
    Set(v + "allVMMemoryLimit/sizeMb", "256");
    Set(v + "lockoutPassword", "aGFzaA==");
    Set(v + "rux/priority/ungrabbed", "low");
  });
  EXPECT_EQ(Store(), VMDB_S_OK);
  // Keys already in the file are changed in place, and the comment and the unusual capitals
  // survive. New keys follow after a blank line in the order they are written: memory limit,
  // password, then priority, with "low" turned back into "idle". Values equal to their defaults,
  // such as lockout.enabled, are not added.
  EXPECT_EQ(ReadFile(Config()), "# host settings\nprefrux.minVmMemPct = \"40\"\n"
                                "autoStart.DefaultContinueWhenToolsRun = \"FALSE\"\n\n"
                                "prefrux.useRecommendedLockedMemSize = \"FALSE\"\n"
                                "prefrux.allVMMemoryLimit = \"256\"\n"
                                "lockout.password = \"aGFzaA==\"\n"
                                "priority.ungrabbed = \"idle\"\n");
  EXPECT_EQ(CurrentPath(), "/");

  // Nothing changed: the memory limit is set all the same, so the file is
  // written again.
  ASSERT_GE(Load(), 0);
  PostRequest(kSettings);
  std::string before = ReadFile(Config());
  // The contents are the same before and after, so only the inode can show that a write took
  // place: the store puts a new file in place of the old one.
  struct stat old, now;
  ASSERT_EQ(stat(Config().c_str(), &old), 0);
  EXPECT_EQ(Store(), VMDB_S_OK);
  ASSERT_EQ(stat(Config().c_str(), &now), 0);
  EXPECT_NE(now.st_ino, old.st_ino) << "rewritten";
  EXPECT_EQ(ReadFile(Config()), before);

  // Back to the recommended size.
  ASSERT_GE(Load(), 0);
  // With "useDefault" the store sets the boolean and skips the size, so only the boolean's line is
  // checked.
  PostRequest(kSettings, [&](const std::string &v) { Set(v + "allVMMemoryLimit", "useDefault"); });
  EXPECT_EQ(Store(), VMDB_S_OK);
  EXPECT_NE(ReadFile(Config()).find("prefrux.useRecommendedLockedMemSize = \"TRUE\"\n"),
            std::string::npos);
}

// The host's command input holds the settings value itself: it carries the
// host's generation and is written from "val" below the current path.
TEST_F(VmCfgSettingsTest, WritingFromTheCommandInput) {
  WriteFile(Config(), "prefrux.minVmMemPct = \"60\"\n");
  ASSERT_GE(Load(), 0);
  // Set directly in the host's value, with no request posted, so the change can reach the file
  // only through the command input.
  Set(std::string(kVal) + "lockoutEnabled", "1");
  const std::string cmd = std::string(kHost) + "cmd/##1/op/";
  // The operation has to be chosen before the current path can be moved to the input below it.
  Set(cmd, "setHostSettings");
  ASSERT_GE(Vmdb_SetCurrentPath(ctx_, (cmd + "setHostSettings/in/").c_str()), 0);
  char *err = nullptr;
  // No path is passed, so the call depends on the current path set just above.
  EXPECT_EQ(VmdbVmCfg_UpdateKindAtVal(ctx_, NULL, nullptr, nullptr, VMDBVMCFG_KIND_HOST_SETTINGS,
                                      &err),
            VMDB_S_OK);
  free(err);
  // The path must be back at the command input, not at the root, since that is where the call
  // began.
  EXPECT_EQ(CurrentPath(), cmd + "setHostSettings/in/");
  EXPECT_EQ(ReadFile(Config()), "prefrux.minVmMemPct = \"60\"\n\n"
                                "prefrux.useRecommendedLockedMemSize = \"TRUE\"\n"
                                "lockout.enabled = \"TRUE\"\n");
}

// A request prepared before the last load is refused and the file stays as it
// was, byte for byte.
TEST_F(VmCfgSettingsTest, StaleWriteBack) {
  WriteFile(Config(), "prefrux.minVmMemPct = \"60\"\n");
  ASSERT_GE(Load(), 0);
  // This request carries generation 1. The load that follows raises the host to 2, so the store
  // finds 1 against 2 and refuses before it copies anything.
  PostRequest(kSettings, [&](const std::string &v) { Set(v + "minVmMemPct", "10"); });
  ASSERT_GE(Load(), 0);
  std::string sum = Sha256(Config());
  // If the command gave no output, two empty strings would compare equal and the check below would
  // prove nothing.
  ASSERT_FALSE(sum.empty());
  EXPECT_EQ(Store(), VMDB_E_STALE);
  EXPECT_EQ(Sha256(Config()), sum);
  // The current path is restored on the refused call too.
  EXPECT_EQ(CurrentPath(), "/");

  // One that carries the host's generation goes through.
  PostRequest(kSettings, [&](const std::string &v) { Set(v + "minVmMemPct", "10"); });
  EXPECT_EQ(Store(), VMDB_S_OK);
  EXPECT_NE(ReadFile(Config()).find("prefrux.minVmMemPct = \"10\"\n"), std::string::npos);
}

} // namespace
