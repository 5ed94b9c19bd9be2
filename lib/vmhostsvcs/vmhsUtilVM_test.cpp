// The VM commands of the host: deleting a VM of either kind with what it
// leaves behind, configurations that name files elsewhere, new configuration
// files, and VMs created with their disks as the automation library asks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lib/disklib/testDisk.h"
#include "lib/file/file.h"
#include "lib/vmhostsvcs/vmhsUtil.h"
#include "lib/vmhostsvcs/vmhsUtilTestInt.h"
#include "lib/vmhostsvcs/vmhsUtilVMInt.h"

namespace {

// Exercises deletion and creation of virtual machines against real files in the test's folder.
// Deletion and configuration writing run as commands through the host services and are judged by
// their final status and by what is left on disk. Creation with disks is called directly on an op
// node filled by the test, and small helpers are checked on their own. The folder "vm" holds the
// machine, and "elsewhere" holds files that its configuration may name but must not cost.
typedef VmhsUtilInputs Inputs;

class VmhsUtilVM : public VmhsUtilFixture {
 protected:
  // The base must run first: it starts the library and the host services. The two folders are made
  // anew for each test.
  void SetUp() override {
    VmhsUtilFixture::SetUp();
    ASSERT_EQ(mkdir(Path("vm").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0755), 0);
  }
  std::string Run(const std::string &op, const Inputs &in) { return RunCmd("util/vm/", op, in); }
  std::vector<std::string> Names(const std::string &dir) { return testDisk::NamesIn(Path(dir)); }
  // A createVM op node below the host's VM commands, filled with in.
  std::string CreateVMNode(const Inputs &in) {
    std::string elem = NewElement(host_ + "util/vm/cmd/##");
    // No handler is registered for it: the automation library calls one itself.
    EXPECT_EQ(Set(elem + "op/", "createVM"), 0);
    std::string op = elem + "op/createVM/";
    for (const auto &kv : in) {
      EXPECT_EQ(Set(op + kv.first, kv.second), 0) << kv.first;
    }
    return op;
  }
};

// Lays out a machine with no version, which takes the older route, and a separate working folder.
// Files that must go are mixed with near misses that must stay.
TEST_F(VmhsUtilVM, ALegacyVMLeavesOnlyWhatItDoesNotName) {
  ASSERT_EQ(mkdir(Path("work").c_str(), 0755), 0);
  MakeDisk("vm/disk.qdsk");
  Write("vm/vm.rux", "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"disk.qdsk\"\n"
                     "log.fileName = \"vm.log\"\nnvram = \"vm.nvram\"\n"
                     "workingDir = \"" +
                         Path("work") + "\"\n");
  // The near misses are "vm-1000.log", one past the range of old logs, "notes.txt", which nothing
  // names, and "work/other.vmss", whose stem is not the configuration's. The gap between
  // "vm-0.log" and "vm-3.log" shows that the search does not stop at a missing number.
  for (const char *f :
       {"vm/vm.log",    "vm/vm-0.log",     "vm/vm-3.log",   "vm/vm-999.log", "vm/vm-1000.log",
        "vm/vm.nvram",  "vm/vm.nvram.sav", "vm/vm.vmem",    "vm/core",       "vm/qorvex-core1.gz",
        "vm/core.1234", "vm/gmon.perf",    "vm/vm.rux.bak", "vm/disk.vmss",  "vm/notes.txt",
        "work/vm.png",  "work/vm.png.sav", "work/vm.vmsn",  "work/vm.vmss",  "work/other.vmss"}) {
    Write(f, "x");
  }
  std::string cmd = Run("deleteVM", {{"in/cfgPath/", Path("vm/vm.rux")}});
  EXPECT_EQ(Status(cmd), "done") << Get(cmd + "status/error/errMsg/");
  // The remaining files also show that a folder that is not empty is kept and the command still
  // ends as "done".
  EXPECT_EQ(Names("vm"), (std::vector<std::string>{"notes.txt", "vm-1000.log"}));
  EXPECT_EQ(Names("work"), std::vector<std::string>{"other.vmss"});

  // A folder left empty goes too.
  ASSERT_EQ(mkdir(Path("empty").c_str(), 0755), 0);
  Write("empty/vm.rux", "displayName = \"x\"\n");
  EXPECT_EQ(Status(Run("deleteVM", {{"in/cfgPath/", Path("empty/vm.rux")}})), "done");
  EXPECT_FALSE(File_Exists(Path("empty").c_str()));
}

TEST_F(VmhsUtilVM, ACraftedConfigurationDeletesNothingOutside) {
  // The "my" files are what a wrong split would hit: for the configuration "my.vms/vm" the last
  // "." is in the folder's name, and cutting there would give "my.vmem" beside the folder.
  for (const char *f : {"elsewhere/victim.log", "elsewhere/victim.nvram", "elsewhere/victim.txt",
                        "elsewhere/secret", "my.vmem", "my.vmsn", "my.vmss", "my.png"}) {
    Write(f, "keep");
  }
  MakeDisk("elsewhere/shared.qdsk");
  // The link lies inside the folder but resolves outside, so it must be refused. As it is never
  // removed, it also keeps "vm" from becoming empty and being deleted between the cases.
  ASSERT_EQ(symlink(Path("elsewhere/secret").c_str(), Path("vm/link.log").c_str()), 0);
  ASSERT_EQ(mkdir(Path("my.vms").c_str(), 0755), 0);
  struct Case {
    const char *name;
    const char *cfg; // in the folder "vm"
    std::string text;
    const char *status;
  };
  const Case cases[] = {
      {"files by full path", "vm.rux",
       "log.fileName = \"" + Path("elsewhere/victim.log") + "\"\nnvram = \"" +
           Path("elsewhere/victim.nvram") + "\"\nmigrate.hostlog = \"" +
           Path("elsewhere/victim.txt") + "\"\n",
       "done"},
      {"files climbing out", "vm.rux",
       "log.fileName = \"../elsewhere/victim.log\"\nnvram = \"../elsewhere/victim.nvram\"\n"
       "migrate.hostlog = \"../elsewhere/victim.txt\"\n",
       "done"},
      {"a link inside to a file outside", "vm.rux", "log.fileName = \"link.log\"\n", "done"},
      {"a disk that is no disk", "vm.rux",
       "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"" + Path("elsewhere/victim.txt") + "\"\n",
       "-1"},
      {"names beside a folder with a dot", nullptr, "displayName = \"x\"\n", "done"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A null cfg selects the configuration "my.vms/vm", which has no extension.
    std::string cfg = c.cfg != nullptr ? "vm/" + std::string(c.cfg) : "my.vms/vm";
    Write(cfg, c.text);
    std::string cmd = Run("deleteVM", {{"in/cfgPath/", Path(cfg)}});
    // Files refused for their place are only logged, so those cases end as "done". A text file
    // named as a disk is refused by the disk library, and that fails the command with -1.
    EXPECT_EQ(Status(cmd), c.status) << Get(cmd + "status/error/errMsg/");
    EXPECT_EQ(Names("elsewhere"), (std::vector<std::string>{"secret", "shared.qdsk", "victim.log",
                                                            "victim.nvram", "victim.txt"}));
    for (const char *f : {"my.vmem", "my.vmsn", "my.vmss", "my.png", "elsewhere/secret"}) {
      EXPECT_EQ(Read(f), "keep") << f;
    }
    // After the refused disk the configuration is still there, because disks come before the other
    // files. In the other cases it is already gone and this call does nothing.
    unlink(Path(cfg).c_str());
  }
  // A disk elsewhere that is one goes, as the configuration asks.
  Write("vm/vm.rux",
        "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"" + Path("elsewhere/shared.qdsk") + "\"\n");
  // Disks are not bound to the machine's folders, in contrast to the logs above: what counts is
  // that the library accepts the file as a disk.
  EXPECT_EQ(Status(Run("deleteVM", {{"in/cfgPath/", Path("vm/vm.rux")}})), "done");
  EXPECT_FALSE(File_Exists(Path("elsewhere/shared.qdsk").c_str()));
}

TEST_F(VmhsUtilVM, DeleteVMArgumentsAndTheSnapshotRoute) {
  struct Case {
    Inputs in;
    const char *status;
    std::string text;
  };
  const Case cases[] = {
      {{}, "-6", "Invalid argument"},
      {{{"in/cfgPath/", Path("vm/none.rux")}},
       "-44",
       "DeleteVM couldn't open `" + Path("vm/none.rux") + "'."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string cmd = Run("deleteVM", c.in);
    EXPECT_EQ(Status(cmd), c.status);
    // The missing argument gets the general text of its code, while the file that cannot be opened
    // gets a text with its path.
    EXPECT_EQ(Get(cmd + "status/error/errMsg/"), c.text);
  }
  // A current VM: the snapshot library deletes it, folder and all.
  MakeDisk("vm/web.qdsk");
  // Version 8 sends this machine to the snapshot library instead of the file list.
  Write("vm/web.rux", "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                      "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"web.qdsk\"\n");
  Write("vm/vm.log", "x");
  std::string cmd = Run("deleteVM", {{"in/cfgPath/", Path("vm/web.rux")}});
  EXPECT_EQ(Status(cmd), "done") << Get(cmd + "status/error/errMsg/");
  EXPECT_FALSE(File_Exists(Path("vm/web.rux").c_str()));
  EXPECT_FALSE(File_Exists(Path("vm/web.qdsk").c_str()));
}

// Covers a name with two dots, where only the last part changes, a "." in the folder alone, no "."
// at all, and a name that ends in one.
TEST_F(VmhsUtilVM, ExtensionsChangeInTheLastNameOnly) {
  struct Case {
    const char *path, *ext, *want;
  };
  const Case cases[] = {
      {"/vms/web.rux", "vmem", "/vms/web.vmem"},
      {"/vms/web.old.rux", "vmss", "/vms/web.old.vmss"},
      {"/vms/my.vms/web", "png", "/vms/my.vms/webpng"},
      {"web", "vmsn", "webvmsn"},
      {"/vms/web.", "vmem", "/vms/web.vmem"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    char *got = VMHSReplaceExtension(c.path, c.ext);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.want);
    free(got);
  }
  // The result would have 1 + 4090 + 1 + 4 = 4096 characters, the first length that is refused.
  EXPECT_EQ(VMHSReplaceExtension(("/" + std::string(4090, 'a') + ".rux").c_str(), "vmem"), nullptr);
  EXPECT_EQ(VMHS_DeleteDisk("", nullptr), VMDB_E_INVALID_ARG);
  // No name is an error, but a disk that does not exist counts as deleted.
  EXPECT_EQ(VMHS_DeleteDisk(Path("vm/gone.qdsk").c_str(), nullptr), VMDB_S_OK);
}

TEST_F(VmhsUtilVM, CreateVMCfgWritesTheFile) {
  struct Case {
    const char *name;
    const char *version;
    const char *file;
    const char *wantVersion;
    const char *clientNvram;
    const char *nvram; // nullptr: none written
  };
  const Case cases[] = {
      {"version 7", "7", "a/seven.rux", "7", nullptr, nullptr},
      {"version 7 with the client's", "7", "a/own.rux", "7", "client.nvram", "client.nvram"},
      {"version 0", "0", "b/c/eight.rux", "8", nullptr, "eight.nvram"},
      {"the client's replaced", "8", "d/odd.cfgx", "8", "client.nvram", "odd.cfgx.nvram"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // No "createDir" is given here, yet the folders do not exist beforehand: the cases rely on it
    // being on unless a client turns it off, as the last check does.
    Inputs in = {{"in/file/", Path(c.file)},
                 {"in/cfgVal/cfgVersion/", c.version},
                 {"in/cfgVal/name/", "New VM"}};
    if (c.clientNvram != nullptr) {
      in.push_back({"in/cfgVal/nvramFileName/", c.clientNvram});
    }
    std::string cmd = Run("createVMCfg", in);
    ASSERT_EQ(Status(cmd), "done") << Get(cmd + "status/error/errMsg/");
    std::string text = Read(c.file);
    EXPECT_NE(text.find(std::string("config.version = \"") + c.wantVersion + "\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("displayName = \"New VM\""), std::string::npos) << text;
    if (c.nvram != nullptr) {
      EXPECT_NE(text.find(std::string("nvram = \"") + c.nvram + "\""), std::string::npos) << text;
    } else {
      // Below version 8 no name is derived, so without one from the client the file must not
      // mention it.
      EXPECT_EQ(text.find("nvram"), std::string::npos) << text;
    }
    struct stat st;
    ASSERT_EQ(stat(Path(c.file).c_str(), &st), 0);
    // The mask leaves just the permission bits of the mode, without the file type.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  EXPECT_EQ(Status(Run("createVMCfg", {})), "-6");
  // Without its folder and without leave to make it.
  EXPECT_NE(Status(Run("createVMCfg", {{"in/file/", Path("x/y.rux")}, {"in/createDir/", "0"}})),
            "done");
  EXPECT_FALSE(File_Exists(Path("x/y.rux").c_str()));
}

// The progress callback is a plain function and cannot capture, so it collects into this shared
// vector. A test must clear it before it counts on the contents.
std::vector<int> percents;
void Collect(void *, int percent) {
  percents.push_back(percent);
}

TEST_F(VmhsUtilVM, CreateVMMakesTheFileThenItsDisks) {
  auto disk = [&](const std::string &elem, const std::string &file, const char *size) {
    return Inputs{{"in/disks/" + elem + "/file/", Path(file)},
                  {"in/disks/" + elem + "/hostif/", "file"},
                  {"in/disks/" + elem + "/hostif/file/size/", size},
                  {"in/disks/" + elem + "/hostif/file/mono/", "1"},
                  {"in/disks/" + elem + "/hostif/file/flat/", "1"}};
  };
  // The second of three disks fails: the first and the file go again.
  Inputs in = {{"in/file/", Path("vm/new.rux")}, {"in/flags/", "2"}};
  // The size 1000 of the second disk is what makes it fail. By then the first disk and the
  // configuration exist, and the third is never tried.
  for (const Inputs &d : {disk("#1", "vm/a.qdsk", "1048576"), disk("#2", "vm/b.qdsk", "1000"),
                          disk("#3", "vm/c.qdsk", "1048576")}) {
    in.insert(in.end(), d.begin(), d.end());
  }
  std::string op = CreateVMNode(in);
  EXPECT_EQ(VMHSCbCreateVM(ctx(), op.c_str(), Collect, nullptr), VMDB_E_INVALID_ARG);
  // The empty folder proves the whole cleanup: the first disk with both of its files and the new
  // configuration are gone.
  EXPECT_EQ(Names("vm"), std::vector<std::string>{});

  // All three made, with progress that rises through them.
  percents.clear();
  // Only the refused size changes, so the success below rests on that value alone. A new op node
  // then takes the corrected inputs.
  for (auto &kv : in) {
    if (kv.first == "in/disks/#2/hostif/file/size/") {
      kv.second = "1048576";
    }
  }
  op = CreateVMNode(in);
  EXPECT_EQ(VMHSCbCreateVM(ctx(), op.c_str(), Collect, nullptr), VMDB_S_OK);
  // Each of these disks consists of two files, the named one and its "-flat" partner.
  EXPECT_EQ(Names("vm"), (std::vector<std::string>{"a-flat.qdsk", "a.qdsk", "b-flat.qdsk", "b.qdsk",
                                                   "c-flat.qdsk", "c.qdsk", "new.rux"}));
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  // An empty vector counts as sorted, so without this check the test would pass with no progress
  // reported; it also has to come before back().
  ASSERT_FALSE(percents.empty());
  // The upper bound is tested, not equality: with three disks the rounding ends at 66 + 33 = 99.
  EXPECT_LE(percents.back(), 100);

  // Without flag 2 the file alone; an existing file is refused.
  op = CreateVMNode({{"in/file/", Path("vm/only.rux")},
                     {"in/flags/", "0"},
                     {"in/disks/#1/file/", Path("vm/d.qdsk")}});
  EXPECT_EQ(VMHSCbCreateVM(ctx(), op.c_str(), nullptr, nullptr), VMDB_S_OK);
  EXPECT_TRUE(File_Exists(Path("vm/only.rux").c_str()));
  EXPECT_FALSE(File_Exists(Path("vm/d.qdsk").c_str()));
  // The same node is used again, and now the file from the first call is in the way.
  EXPECT_EQ(VMHSCbCreateVM(ctx(), op.c_str(), nullptr, nullptr), VMDB_E_EXISTS);
  op = CreateVMNode({{"in/file/", "relative.rux"}});
  EXPECT_EQ(VMHSCbCreateVM(ctx(), op.c_str(), nullptr, nullptr), VMDB_E_INVALID_ARG);
}

TEST_F(VmhsUtilVM, ALongEscapedNameIsRefused) {
  // The folder's own letters and slashes count: the rest makes 100 and 42 or 43.
  std::string base = dir_ + "/";
  int letters = 0, slashes = 0;
  for (char ch : base) {
    (ch == '/' ? slashes : letters)++;
  }
  // The sum holds only if the folder's path consists of slashes and characters that escaping
  // leaves as they are.
  ASSERT_EQ(base.find_first_not_of(
                "/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  // A letter counts 1 and an escaped slash 3: 100 + 42 * 3 = 226 is just allowed, and 100 + 43 * 3
  // = 229 is too long.
  for (int want : {42, 43}) {
    SCOPED_TRACE(want);
    std::string file = base;
    int l = letters, s = slashes;
    while (s < want) {
      // Each step adds one slash and one letter, so both counters move; the last name then fills
      // the letters up to 100.
      file += "a/";
      l++;
      s++;
    }
    file += std::string(100 - l, 'b');
    std::string op = CreateVMNode({{"in/file/", file}, {"in/createDir/", "1"}});
    EXPECT_EQ(VMHSCbCreateVM(ctx(), op.c_str(), nullptr, nullptr),
              want == 42 ? VMDB_S_OK : VMDB_E_INVALID_ARG);
    // The refusal must come before anything is written, so the file exists only in the shorter
    // case.
    EXPECT_EQ(File_Exists(file.c_str()), want == 42);
  }
}

TEST_F(VmhsUtilVM, CreateVMProgressSpreadsOverTheDisks) {
  struct Case {
    int32 count, index;
    uint64 done, total;
    int want;
  };
  // With a total of 0 the second of two disks reports its start, 50. The last case, 75 + 25 = 100,
  // uses a size of 2 to the 40th, which a calculation in 32 bits could not hold.
  const Case cases[] = {
      {3, 0, 0, 100, 0},     {3, 1, 50, 100, 49}, {3, 2, 100, 100, 99},
      {1, 0, 100, 100, 100}, {2, 1, 7, 0, 50},    {4, 3, 1ull << 40, 1ull << 40, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " of " + std::to_string(c.count));
    percents.clear();
    VMHSCreateVMProgress p = {c.count, c.index, Collect, nullptr};
    EXPECT_TRUE(VMHSCreateVMProgressFunc(&p, c.done, c.total));
    ASSERT_EQ(percents.size(), 1u);
    EXPECT_EQ(percents[0], c.want);
  }
  // Without a function to report to, the call must still return true, so that the disk's creation
  // goes on.
  VMHSCreateVMProgress none = {1, 0, nullptr, nullptr};
  EXPECT_TRUE(VMHSCreateVMProgressFunc(&none, 1, 2));
}

} // namespace
