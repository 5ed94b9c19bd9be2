// Taking snapshots of VMs that are not running: the new node, its checkpoint,
// the branched disks, suspended VMs, leftover names, and the undo of a take
// whose files cannot be written.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/checkpointdumper/checkpointReaderTestInt.h"
#include "lib/dict/dictionary.h"
#include "lib/snapshot/snapshot.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/snapshot/snapshotTestVm.h"
#include "lib/user/config.h"

namespace {

using snapshotTest::Rux;

// Takes snapshots of a VM in a temporary folder and checks the result from the outside: the text
// of the configuration and dictionary, the parent hints of the disks, and a separate checkpoint
// reader. SetUp provides one real disk, web.qdsk, but no configuration, so a test has to write
// web.rux before its first library call. The failure tests compare the folder before and after a
// take that must be undone. The derived in-process fixture adds configuration hooks and a
// process-wide flag, which it has to take back before the next test.
class SnapshotTakeTest : public snapshotTest::DiskVmFolder {
 protected:
  void SetUp() override {
    // The base must run first: it makes the folder that Path uses and initializes the disk library
    // that MakeDisk needs.
    snapshotTest::DiskVmFolder::SetUp();
    MakeDisk("web.qdsk");
    config_ = Path("web.rux");
  }
  // The one disk lands on ide0:0, which is why the tests look up ide0:0.fileName. The extra lines
  // are appended after the disk entries.
  void MakeWeb(const std::string &extra = "") { Write("web.rux", Rux({"web.qdsk"}, extra)); }
  // Reads the file on disk, so a change that was made in memory but not written does not show. A
  // missing key gives "".
  std::string ConfigValue(const std::string &key) const { return Value("web.rux", key); }
  // A failing reader marks the test as failed but still returns its output, so the caller's own
  // search runs and can print it.
  std::string Independent(const std::string &name) {
    qtest::CommandResult r = qtest::ReadCheckpointIndependently(Path("reader.py"), Path(name),
                                                                dir_);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
  std::string config_;
};

TEST_F(SnapshotTakeTest, FirstSnapshotOfAPoweredOffVm) {
  MakeWeb();
  // Kept to show that the take leaves the old disk byte for byte as it was: it becomes the parent,
  // and later writes belong in the child.
  std::string disk = Read("web.qdsk");
  int uid = 0;
  ASSERT_EQ(Snapshot_Take(config_.c_str(), "first", nullptr, &uid).code, 0u);
  EXPECT_EQ(uid, 1);
  ASSERT_TRUE(Exists("web-Snapshot1.vmsn"));
  std::string lines = Independent("web-Snapshot1.vmsn");
  EXPECT_NE(lines.find("item Snapshot cfgFile"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("nvramFile"), std::string::npos) << "no NVRAM, no item";
  EXPECT_EQ(ConfigValue("ide0:0.fileName"), "web-000001.qdsk");
  EXPECT_EQ(ParentHint("web-000001.qdsk"), "web.qdsk");
  EXPECT_EQ(Read("web.qdsk"), disk);

  SnapshotTree *tree = nullptr;
  ASSERT_EQ(Snapshot_GetTree(config_.c_str(), &tree).code, 0u);
  ASSERT_EQ(tree->numSnapshots, 1);
  EXPECT_EQ(tree->snapshots[0].uid, 1);
  EXPECT_EQ(tree->snapshots[0].type, (int)SNAPSHOT_TYPE_POWEREDOFF);
  EXPECT_STREQ(tree->snapshots[0].displayName, "first");
  EXPECT_GT(tree->snapshots[0].createTime, 0u);
  // current is an index into the records, not a uid: uid 1 sits in record 0.
  EXPECT_EQ(tree->current, 0);
  Snapshot_FreeTree(tree);
  StringList *nodes = nullptr, *files = nullptr;
  ASSERT_EQ(Snapshot_GetDisks(config_.c_str(), 1, &nodes, &files).code, 0u);
  ASSERT_NE(files, nullptr);
  // Compares the part after the last slash. Without a slash rfind gives npos, npos + 1 wraps to 0,
  // and the whole string is compared.
  EXPECT_EQ(std::string(files->string).substr(std::string(files->string).rfind('/') + 1),
            "web.qdsk");
  StringList_Free(nodes);
  StringList_Free(files);

  // The second is the child of the first and branches the child.
  ASSERT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, &uid).code, 0u);
  EXPECT_EQ(uid, 2);
  EXPECT_EQ(ConfigValue("ide0:0.fileName"), "web-000002.qdsk");
  // The chain is now web-000002.qdsk, web-000001.qdsk, web.qdsk.
  EXPECT_EQ(ParentHint("web-000002.qdsk"), "web-000001.qdsk");
  ASSERT_EQ(Snapshot_GetTree(config_.c_str(), &tree).code, 0u);
  ASSERT_EQ(tree->numSnapshots, 2);
  // parent is a record index too: record 0 is the snapshot with uid 1.
  EXPECT_EQ(tree->snapshots[1].parent, 0);
  EXPECT_EQ(tree->snapshots[tree->current].uid, 2);
  Snapshot_FreeTree(tree);
}

TEST_F(SnapshotTakeTest, LeftoverCheckpointNameIsPassedOver) {
  MakeWeb();
  // The last uid 3 makes the next one 4, so the first choice of name is web-Snapshot4.vmsn, which
  // the next line occupies.
  Write("web.vmsd", "snapshot.lastUID = \"3\"\n");
  Write("web-Snapshot4.vmsn", "leftover");
  int uid = 0;
  ASSERT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, &uid).code, 0u);
  EXPECT_EQ(uid, 4);
  // The file in the way is kept, and the new checkpoint gets the suffix -1 while its uid stays 4.
  // The dictionary must therefore record the real name, as it cannot be derived from the uid.
  EXPECT_EQ(Read("web-Snapshot4.vmsn"), "leftover");
  EXPECT_TRUE(Exists("web-Snapshot4-1.vmsn"));
  EXPECT_NE(Read("web.vmsd").find("snapshot0.filename = \"web-Snapshot4-1.vmsn\""),
            std::string::npos);
}

TEST_F(SnapshotTakeTest, SuspendedVmGivesItsStateToTheSnapshot) {
  // The VM counts as suspended because its configuration names a state file that exists; the
  // memory file shares its stem, web.
  MakeWeb("checkpoint.vmState = \"web.vmss\"\n");
  Write("web.vmss", "suspend state");
  Write("web.vmem", "memory");
  int uid = 0;
  ASSERT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, &uid).code, 0u);
  // The state is moved, not copied: the old names are gone and the same bytes are found under the
  // snapshot's name.
  EXPECT_FALSE(Exists("web.vmss"));
  EXPECT_FALSE(Exists("web.vmem"));
  EXPECT_EQ(Read("web-Snapshot1.vmsn"), "suspend state");
  EXPECT_EQ(Read("web-Snapshot1.vmem"), "memory");
  char *state = nullptr;
  Bool readOnly = FALSE;
  ASSERT_EQ(Snapshot_GetVMState(config_.c_str(), &state, &readOnly).code, 0u);
  // Building a std::string from a null pointer is undefined, so null becomes "" and fails the
  // comparison instead.
  EXPECT_EQ(std::string(state != nullptr ? state : ""), Path("web-Snapshot1.vmsn"));
  // The state file now belongs to the snapshot, so the VM may use it but has to leave it as it is.
  EXPECT_TRUE(readOnly);
  free(state);
  SnapshotTree *tree = nullptr;
  ASSERT_EQ(Snapshot_GetTree(config_.c_str(), &tree).code, 0u);
  EXPECT_EQ(tree->snapshots[0].type, (int)SNAPSHOT_TYPE_SUSPENDED);
  Snapshot_FreeTree(tree);

  // Nothing ran since: the same state cannot be taken again, and nothing changes.
  std::string rux = Read("web.rux"), vmsd = Read("web.vmsd");
  EXPECT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, &uid).code, (uint32)SNAPSHOT_NOCHANGE);
  EXPECT_EQ(Read("web.rux"), rux);
  EXPECT_EQ(Read("web.vmsd"), vmsd);
  // The refusal has to come before new files are made: neither the next checkpoint nor the next
  // child disk may appear.
  EXPECT_FALSE(Exists("web-Snapshot2.vmsn"));
  EXPECT_FALSE(Exists("web-000002.qdsk"));
}

// Both cases use the same folder and expect the same names, so the second also depends on the
// first having been undone completely. In the powered off case web.vmss and web.vmem are not
// referenced and must simply survive.
TEST_F(SnapshotTakeTest, FailedWriteUndoesTheTake) {
  struct Case {
    const char *what;
    const char *extra;
  };
  const Case cases[] = {
      {"powered off", ""},
      {"suspended", "checkpoint.vmState = \"web.vmss\"\n"},
  };
  ASSERT_EQ(mkdir(Path("sealed").c_str(), 0755), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The configuration is a link to a file in a folder where it cannot be
    // replaced; the snapshot dictionary can be written.
    unlink(Path("web.rux").c_str());
    // Needs the folder unsealed, which the end of the previous round ensures.
    Write("sealed/web.rux", Rux({"web.qdsk"}, c.extra));
    ASSERT_EQ(symlink(Path("sealed/web.rux").c_str(), Path("web.rux").c_str()), 0);
    Write("web.vmss", "suspend state");
    Write("web.vmem", "memory");
    std::string rux = Read("web.rux");
    // Sealing comes after all the setup writes, since nothing can be made in the folder
    // afterwards.
    if (!snapshotTest::Seal(Path("sealed"), true)) {
      GTEST_SKIP() << "no folder can be sealed here";
    }
    int uid = 0;
    SnapshotError err = Snapshot_Take(config_.c_str(), nullptr, nullptr, &uid);
    // Unsealed before the results are checked, so a failed check does not leave behind a folder
    // that cannot be cleaned up.
    ASSERT_TRUE(snapshotTest::Seal(Path("sealed"), false));
    EXPECT_EQ(err.code, (uint32)SNAPSHOT_DICTIONARY);
    EXPECT_EQ(Read("web.rux"), rux);
    // The dictionary, written before the failure, is written back.
    SnapshotTree *tree = nullptr;
    ASSERT_EQ(Snapshot_GetTree(config_.c_str(), &tree).code, 0u);
    EXPECT_EQ(tree->numSnapshots, 0);
    Snapshot_FreeTree(tree);
    // The uid counter must go back as well, not just the snapshot's entry; otherwise the next take
    // would get uid 2.
    EXPECT_EQ(Read("web.vmsd").find("snapshot.lastUID = \"1\""), std::string::npos);
    EXPECT_FALSE(Exists("web-Snapshot1.vmsn"));
    EXPECT_FALSE(Exists("web-Snapshot1.vmem"));
    EXPECT_FALSE(Exists("web-000001.qdsk"));
    // In the suspended case these files may already have been moved to the snapshot's names, so
    // the undo has to bring them back under the old ones.
    EXPECT_EQ(Read("web.vmss"), "suspend state");
    EXPECT_EQ(Read("web.vmem"), "memory");
  }
}

TEST_F(SnapshotTakeTest, FailedBranchUndoesTheTake) {
  Write("two.qdsk", "not a disk\n"); // found, but no disk to branch
  struct Case {
    const char *what;
    const char *extra;
  };
  const Case cases[] = {
      {"powered off", ""},
      {"suspended", "checkpoint.vmState = \"web.vmss\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The order matters: web.qdsk on ide0:0 can be branched and two.qdsk on ide0:1 cannot, so a
    // child of the first may already exist when the second fails.
    Write("web.rux", Rux({"web.qdsk", "two.qdsk"}, c.extra));
    Write("web.vmss", "suspend state");
    Write("web.vmem", "memory");
    std::string rux = Read("web.rux");
    std::string two = Read("two.qdsk");
    int uid = 0;
    EXPECT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, &uid).code,
              (uint32)SNAPSHOT_DISKLIB);
    EXPECT_EQ(Read("web.rux"), rux);
    EXPECT_FALSE(Exists("web-Snapshot1.vmsn"));
    EXPECT_FALSE(Exists("web-Snapshot1.vmem"));
    EXPECT_FALSE(Exists("web-000001.qdsk"));
    EXPECT_EQ(Read("web.vmss"), "suspend state");
    EXPECT_EQ(Read("web.vmem"), "memory");
    EXPECT_EQ(Read("two.qdsk"), two);
    // The dictionary may be absent or present after the undo; the check fails if it exists and
    // still mentions the checkpoint.
    EXPECT_FALSE(Exists("web.vmsd") && Read("web.vmsd").find("web-Snapshot1") != std::string::npos);
  }
}

TEST_F(SnapshotTakeTest, InProcessStepsNeedTheVmProcess) {
  MakeWeb();
  std::string rux = Read("web.rux");
  char *path = nullptr;
  SnapshotTakeHandle *handle = nullptr;
  // This fixture does not set the in-process flag, so the stepwise calls are refused even though
  // the VM itself is in order.
  EXPECT_EQ(Snapshot_BeginTake(config_.c_str(), nullptr, nullptr, SNAPSHOT_TYPE_POWEREDON, &path,
                               &handle)
                .code,
            (uint32)SNAPSHOT_INVAL);
  // A refused begin hands out nothing, so there is no path to free and no handle to end.
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(Snapshot_EndTake(nullptr, TRUE, nullptr).code, (uint32)SNAPSHOT_INVAL);
  EXPECT_EQ(Snapshot_SaveConfigToCheckpoint(config_.c_str(), Path("x.vmsn").c_str()).code,
            (uint32)SNAPSHOT_INVAL);
  EXPECT_FALSE(Exists("x.vmsn"));
  EXPECT_EQ(Read("web.rux"), rux);
  EXPECT_FALSE(Exists("web.vmsd"));

  // Branching the current disks and setting the suspend state need no VM process.
  ASSERT_EQ(Snapshot_BranchCurrentDisks(config_.c_str()).code, 0u);
  EXPECT_EQ(ConfigValue("ide0:0.fileName"), "web-000001.qdsk");
  Write("saved.vmss", "s");
  // Given as a full path, stored relative to the VM folder, and returned as a full path again by
  // Snapshot_GetVMState.
  ASSERT_EQ(Snapshot_SetVMState(config_.c_str(), Path("saved.vmss").c_str(), TRUE).code, 0u);
  EXPECT_EQ(ConfigValue("checkpoint.vmState"), "saved.vmss");
  char *state = nullptr;
  Bool readOnly = FALSE;
  ASSERT_EQ(Snapshot_GetVMState(config_.c_str(), &state, &readOnly).code, 0u);
  EXPECT_STREQ(state, Path("saved.vmss").c_str());
  EXPECT_TRUE(readOnly);
  free(state);
}

// A stand-in of the VM process's global configuration: its configuration file
// loaded in a dictionary that the configuration hooks read, change and write.
Dictionary *gVmConfig;
// Where VmWrite saves the dictionary; SetUp points it at the test's web.rux, so the file checks
// see what the hooks wrote.
std::string gVmConfigPath;

// Expands the key once. The hooks pass the result on through "%s", so a percent sign in an
// expanded key is not read as a format again.
std::string VmKey(const char *fmt, va_list args) {
  char key[1024];
  // The buffer bounds the key: anything past 1023 characters is cut off.
  vsnprintf(key, sizeof key, fmt, args);
  return key;
}
char *VmGetString(const char *def, const char *fmt, va_list args) {
  return Dictionary_GetStringFmt(gVmConfig, def, "%s", VmKey(fmt, args).c_str());
}
Bool VmGetBool(Bool def, const char *fmt, va_list args) {
  return Dictionary_GetBoolFmt(gVmConfig, def, "%s", VmKey(fmt, args).c_str());
}
int32 VmGetLong(int32 def, const char *fmt, va_list args) {
  return Dictionary_GetIntFmt(gVmConfig, def, "%s", VmKey(fmt, args).c_str());
}
void VmSetBool(Bool value, const char *fmt, va_list args) {
  Dictionary_SetBoolFmt(gVmConfig, value, "%s", VmKey(fmt, args).c_str());
}
void VmSetLong(int32 value, const char *fmt, va_list args) {
  Dictionary_SetIntFmt(gVmConfig, value, "%s", VmKey(fmt, args).c_str());
}
void VmSetString(const char *value, const char *fmt, va_list args) {
  Dictionary_SetStringFmt(gVmConfig, value, "%s", VmKey(fmt, args).c_str());
}
Bool VmWrite(void) {
  return Dictionary_Write(gVmConfig, gVmConfigPath.c_str());
}

class SnapshotInProcessTest : public SnapshotTakeTest {
 protected:
  void SetUp() override {
    SnapshotTakeTest::SetUp();
    // The configuration has to exist before it is loaded into the dictionary below.
    MakeWeb();
    gVmConfig = Dictionary_Create();
    gVmConfigPath = config_;
    ASSERT_TRUE(Dictionary_Load(gVmConfig, config_.c_str(), DICT_LEVEL_SET));
    // Zeroed first, so a hook that is not assigned here is null rather than garbage.
    ConfigHooks hooks = {};
    hooks.getString = VmGetString;
    hooks.getPathName = VmGetString;
    hooks.getBool = VmGetBool;
    hooks.getLong = VmGetLong;
    hooks.setBool = VmSetBool;
    hooks.setLong = VmSetLong;
    hooks.setString = VmSetString;
    hooks.write = VmWrite;
    Config_SetHooks(&hooks);
    Snapshot_SetInVMProcess(TRUE);
  }
  // Undone in reverse: the flag and the hooks go before the dictionary, so no hook can reach freed
  // memory. A flag left set would also change the tests that expect the stepwise calls to be
  // refused.
  void TearDown() override {
    Snapshot_SetInVMProcess(FALSE);
    Config_SetHooks(nullptr);
    Dictionary_Free(gVmConfig);
    gVmConfig = nullptr;
    SnapshotTakeTest::TearDown();
  }
};

TEST_F(SnapshotInProcessTest, TakeInSteps) {
  char *path = nullptr;
  SnapshotTakeHandle *handle = nullptr;
  // Begin chooses the checkpoint name and returns it with a handle; the caller writes that file,
  // and then the end call completes or drops the take.
  ASSERT_EQ(Snapshot_BeginTake(config_.c_str(), "running", nullptr, SNAPSHOT_TYPE_POWEREDON, &path,
                               &handle)
                .code,
            0u);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), Path("web-Snapshot1.vmsn"));
  // The VM's process writes the checkpoint: here only its configuration.
  ASSERT_EQ(Snapshot_SaveConfigToCheckpoint(config_.c_str(), path).code, 0u);
  int uid = 0;
  ASSERT_EQ(Snapshot_EndTake(handle, TRUE, &uid).code, 0u);
  EXPECT_EQ(uid, 1);
  EXPECT_NE(Independent("web-Snapshot1.vmsn").find("item Snapshot cfgFile"), std::string::npos);
  EXPECT_EQ(ConfigValue("ide0:0.fileName"), "web-000001.qdsk");
  EXPECT_EQ(ParentHint("web-000001.qdsk"), "web.qdsk");
  // The path belongs to the caller and is freed here because the next begin overwrites the
  // pointer.
  free(path);

  // Ended without success: nothing is stored, the process's file stays.
  ASSERT_EQ(Snapshot_BeginTake(config_.c_str(), nullptr, nullptr, SNAPSHOT_TYPE_POWEREDON, &path,
                               &handle)
                .code,
            0u);
  EXPECT_EQ(std::string(path), Path("web-Snapshot2.vmsn"));
  Write("web-Snapshot2.vmsn", "written by the VM");
  // Read after the begin, so the comparison covers what the end call alone does to the dictionary.
  std::string vmsd = Read("web.vmsd");
  // Giving up a take is a normal outcome and returns success, not an error.
  ASSERT_EQ(Snapshot_EndTake(handle, FALSE, nullptr).code, 0u);
  EXPECT_EQ(Read("web.vmsd"), vmsd);
  EXPECT_TRUE(Exists("web-Snapshot2.vmsn"));
  EXPECT_FALSE(Exists("web-000002.qdsk"));
  free(path);
}

} // namespace
