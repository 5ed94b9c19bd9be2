// Host services' start and managed VMs: the host node that the host
// configuration names, the setup values, the refused flag words, and managing a
// VM once however it is named, against a file locked elsewhere, and across an
// unmanage that the poll loop has not carried out yet.
#include "lib/vmhostsvcs/vmhs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "lib/disklib/diskLib.h"
#include "lib/file/fileLock.h"
#include "lib/msgCatalog/msgCatalog.h"
#include "lib/user/logCaptureTestInt.h"
#include "lib/user/msg.h"
#include "lib/user/preferenceTestInt.h"
#include "lib/vmhostsvcs/vmhsTestInt.h"

namespace {

using VmhsStart = VmhsFixture;

// Start reads the configuration, so the file has to be in place first. The host node's name comes
// from hostId: "abc" must yield exactly the sixteen hex digits compared here, and a change in how
// the id is hashed shows up as a mismatch.
TEST_F(VmhsStart, PublishesTheHostOfTheConfiguration) {
  ASSERT_EQ(mkdir(Path("home/.qorvex").c_str(), 0755), 0);
  Write("home/.qorvex/config", "hostId = \"abc\"\n");
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(host_, "/host2/#6a810647363e99a9/");
  struct Case {
    const char *node;
    const char *value;
  };
  const Case cases[] = {
      {"uuid/", "abc"},
      {"setup/libdirPath/", "/usr/lib/qorvex"},
      {"setup/ruxFilePath/release/", "/usr/lib/qorvex/bin/qorvex-rux"},
      {"setup/ruxFilePath/debug/", "/usr/lib/qorvex/bin-debug/qorvex-rux"},
      {"setup/secpolicyPath/", "(unset)"},
      {"setup/product/type/", "tarnwell"},
      {"setup/product/name/", "Qorvex Tarnwell"},
      {"setup/product/versionString/", "5.5.5 build-56455"},
      {"setup/product/versionDotted/", "5.5.5"},
      {"setup/product/buildNum/", "56455"},
      {"setup/product/uiVersion/", "5"},
      {"remoteCaps/deleteVM/", "1"},
      {"/appdata/Qorvex/VMHS/singleUser/", "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.node);
    // A node that begins with '/' is read as an absolute path, the others below the host node:
    // "uuid/" becomes "/host2/#6a810647363e99a9/uuid/".
    EXPECT_EQ(Get(c.node[0] == '/' ? c.node : host_ + c.node), c.value);
  }
  EXPECT_EQ(Get("/db/info/cmdEnabled/"), "1");
}

TEST_F(VmhsStart, FlagsAndEnvironmentShapeTheSetup) {
  struct Case {
    const char *name;
    uint32 flags;
    const char *env;
    const char *release;
    bool product;
  };
  // Bit 1 is in every row because a start without it is refused as one for several users; 5 adds
  // bit 4 for the reduced start. The nodes of one start outlast Stop, so the reduced row, which
  // expects no product or help nodes, would find those of a full start if it came later.
  const Case cases[] = {
      {"reduced", 5, nullptr, "/opt/q/bin/qorvex-rux", false}, // first: one database
      {"full", 1, nullptr, "/opt/q/bin/qorvex-rux", true},
      {"environment", 1, "/stand/in/qorvex-rux", "/stand/in/qorvex-rux", true},
  };
  VMHSInt_SetDefaultLibdir("/opt/q");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qtest::ScopedEnv env("QORVEX_RUX_FULLPATH", c.env);
    qtest::LogCapture log;
    ASSERT_TRUE(log.Start());
    ASSERT_EQ(Start(c.flags), 0);
    EXPECT_EQ(Get(host_ + "setup/ruxFilePath/release/"), c.release);
    // The environment variable replaces the release path alone; the debug path is still built from
    // the library directory, "/opt/q" plus "/bin-debug/qorvex-rux", in each of the three cases.
    EXPECT_EQ(Get(host_ + "setup/ruxFilePath/debug/"), "/opt/q/bin-debug/qorvex-rux");
    EXPECT_EQ(Get(host_ + "setup/product/name/"), c.product ? "Qorvex Tarnwell" : "(unset)");
    EXPECT_EQ(Vmdb_CountNodes(s_.db(), (host_ + "setup/product/").c_str(), FALSE) > 0, c.product);
    // One help link per information topic.
    EXPECT_EQ(Vmdb_CountNodes(s_.db(), (host_ + "setup/help/url/").c_str(), FALSE) > 0, c.product);
    if (c.product) {
      // Links are counted twice, by distinct id in the map and one by one in elements. Had the
      // second full start added its 44 links again, the map would still hold 44 ids while elements
      // reached 88.
      std::map<std::string, std::string> names; // id -> name
      size_t elements = 0;
      char rel[VMDB_MAX_PATH];
      // The walk passes rel both as the current child and as the buffer for the next one, and ends
      // at the first result other than VMDB_S_OK.
      for (VmdbResult r = Vmdb_GetFirstChild(ctx(), (host_ + "setup/help/url/").c_str(), rel);
           r == VMDB_S_OK; r = Vmdb_GetNextSibling(ctx(), rel, rel)) {
        char abs[VMDB_MAX_PATH];
        ASSERT_EQ(Vmdb_GetAbsPath(ctx(), rel, abs), 0);
        std::string elem(abs);
        // A real element has its index after the '#', as in "/host2/#6a810647363e99a9/", so a bare
        // "/#/" in the path marks the template, which must not be counted as a link.
        if (elem.find("/#/") == std::string::npos) { // not the template
          names[Get(elem + "id/")] = Get(elem + "name/");
          elements++;
          if (Get(elem + "id/") == "2") {
            EXPECT_EQ(Get(elem + "address/"), "http://www.qorvex.com/info?id=2");
          }
        }
      }
      EXPECT_EQ(names.size(), 44u);
      EXPECT_EQ(elements, 44u); // a second start on the database adds none
      EXPECT_EQ(names["1"], "qorvex");
      EXPECT_EQ(names["2"], "support");
      EXPECT_EQ(names["127"], "topic127");
    }
    // Without a variable the text searched for is just the prefix "Using QORVEX_RUX_FULLPATH=", so
    // a line naming any path at all would fail the two cases that set none.
    EXPECT_EQ(log.Text().find(std::string("Using QORVEX_RUX_FULLPATH=") +
                              (c.env != nullptr ? c.env : "")) != std::string::npos,
              c.env != nullptr);
    Stop();
  }
  // The directory is a static of the module and outlives the fixture. Null puts back
  // "/usr/lib/qorvex", which other tests here expect to read.
  VMHSInt_SetDefaultLibdir(nullptr);
}

TEST_F(VmhsStart, LoadsTheTipsCatalogue) {
  Write("tips.vmsg", "msg.tip.first = \"Snapshots keep a VM's past\"\n");
  struct Case {
    const char *name;
    std::string setting; // "tips.fileName"; empty: the locale's message file
    const char *text;
  };
  const Case cases[] = {
      {"named by the setting", "~/../tips.vmsg", "Snapshots keep a VM's past"},
      {"the locale's file, missing", "", "First tip"},
  };
  // The first case reaches the file through "~/..", one level above the home directory, which is
  // where Write put it. The second has no setting and no message file under the library directory,
  // so the text falls back to the default.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    prefTest::ScopedStore prefs;
    prefTest::SetString(c.setting.empty() ? nullptr : c.setting.c_str(), "tips.fileName");
    prefTest::SetString(Path("lib").c_str(), "libdir");
    // The message catalogue is state of the whole process. It is reset before each start so that
    // the tip loaded by the first case cannot answer for the second, and once more after the loop
    // for the tests that follow.
    Msg_SetLocale(nullptr, nullptr);
    ASSERT_EQ(Start(), 0);
    // The string carries its message id in the parentheses and its default text after them: a
    // catalogue with msg.tip.first replaces the text, otherwise "First tip" comes back. The result
    // is the caller's to free.
    char *text = Msg_GetString("@&!*@*@(msg.tip.first)First tip");
    EXPECT_STREQ(text, c.text);
    free(text);
    Stop();
  }
  Msg_SetLocale(nullptr, nullptr);
}

TEST_F(VmhsStart, RefusesWhatItCannotServe) {
  ASSERT_EQ(mkdir(Path("home/.qorvex").c_str(), 0755), 0);
  struct Case {
    const char *name;
    uint32 flags;
    const char *config;
    VmdbResult code;
    const char *text;
  };
  const Case cases[] = {
      {"several users", 0, "", VMDB_E_NOT_IMPLEMENTED, "several users"},
      {"reduced, several users", 4, "", VMDB_E_NOT_IMPLEMENTED, "several users"},
      {"SELinux", 1, "useSELinux = \"TRUE\"\n", VMDB_E_NOT_IMPLEMENTED, "useSELinux"},
      {"missing policy", 1, "secpolicy.fileName = \"/nonexistent/policy\"\n", VMDB_E_FAIL,
       "could not open security policy file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the whole configuration, so the useSELinux line of the third is gone
    // when the fourth tests the missing policy file.
    Write("home/.qorvex/config", c.config);
    qtest::LogCapture log;
    ASSERT_TRUE(log.Start());
    // A non-null start value makes the check below mean something: it passes only if VMHS_Init
    // itself clears the pointer when it refuses.
    VMHSState *vmhs = (VMHSState *)1;
    EXPECT_EQ(VMHS_Init(s_.db(), loop_.poll(), nullptr, nullptr, c.flags, &vmhs, nullptr), c.code);
    EXPECT_EQ(vmhs, nullptr);
    EXPECT_NE(log.Text().find(c.text), std::string::npos) << log.Text();
  }
}

// The counterpart of the "(unset)" secpolicyPath in the first test: with the key set, the path
// must appear in the host node and the policy must also be attached to the database, which are
// separate effects of the start.
TEST_F(VmhsStart, AttachesThePolicyOfTheSetup) {
  ASSERT_EQ(mkdir(Path("home/.qorvex").c_str(), 0755), 0);
  Write("policy", "allow = \"users admins W\"\n");
  Write("home/.qorvex/config", "secpolicy.fileName = \"" + Path("policy") + "\"\n");
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(Get(host_ + "setup/secpolicyPath/"), Path("policy"));
  EXPECT_NE(Vmdb_GetSecPolicy(s_.db()), nullptr);
}

// A bare database of the program's own gets the whole schema, then the host's
// node; the reduced start declares no projects.
TEST_F(VmhsStart, DeclaresItsSchemaOnABareDatabase) {
  const uint32 modes[] = {1, 1 | VMHS_FLAG_REDUCED};
  for (uint32 mode : modes) {
    SCOPED_TRACE(mode);
    VmdbDb *db = nullptr;
    ASSERT_EQ(Vmdb_AllocDb(&db), 0);
    VMHSState *vmhs = nullptr;
    ASSERT_EQ(VMHS_InitDefault(db, nullptr, nullptr, mode, &vmhs, nullptr), 0);
    char host[VMDB_MAX_PATH];
    ASSERT_EQ(VMHS_GetLocalHostPath(vmhs, host), 0);
    // The values are read through a context of the test's own on the same database, so what is
    // seen is what the services published there.
    VmdbCtx *ctx = nullptr;
    ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
    EXPECT_EQ(VmdbTestRead(ctx, (std::string(host) + "setup/libdirPath/").c_str()),
              "/usr/lib/qorvex");
    EXPECT_EQ(Vmdb_SchemaHasPath(db, "/proj/"), !(mode & VMHS_FLAG_REDUCED));
    // Teardown runs from the users of the database to the database: the context and the services
    // were both made on db, so db is released last.
    Vmdb_FreeCtx(ctx);
    VMHS_Exit(vmhs);
    Vmdb_ReleaseDb(db);
  }
  VMHSState *vmhs = (VMHSState *)1;
  EXPECT_EQ(VMHS_InitDefault(nullptr, nullptr, nullptr, 1, &vmhs, nullptr), VMDB_E_BAD_POINTER);
}

TEST_F(VmhsStart, WritePolicyWords) {
  struct Case {
    const char *word;
    int policy;
    bool logged;
  };
  // Words match whatever their case. An unknown word gives 0, the noDelay policy named in the log
  // line, while a null word leaves the policy alone without logging.
  const Case cases[] = {
      {"DELAYTOFLUSH", 1, false}, {"delayToGT", 2, false}, {"periodic", 4, false},
      {"sometimes", 0, true},     {nullptr, 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word != nullptr ? c.word : "(none)");
    qtest::LogCapture log;
    ASSERT_TRUE(log.Start());
    // No word in the table gives 3, so finding 3 afterwards proves the null word left the value
    // untouched.
    int policy = 3;
    VmhsHostSetupParseWritePolicy(&policy, c.word, "GT");
    EXPECT_EQ(policy, c.policy);
    std::string line = std::string("RUX Config: GT metadata write policy '") +
                       (c.word != nullptr ? c.word : "") + "' unknown, assume 'noDelay'";
    EXPECT_EQ(log.Text().find(line) != std::string::npos, c.logged) << log.Text();
  }
}

// The same words read from the host configuration at start-up.
TEST_F(VmhsStart, TheHostConfigurationSetsTheDiskWritePolicies) {
  ASSERT_EQ(mkdir(Path("home/.qorvex").c_str(), 0755), 0);
  Write("home/.qorvex/config", "disklib.sparse.gtWritePolicy = \"DELAYTOFLUSH\"\n"
                               "disklib.sparse.rgtWritePolicy = \"sometimes\"\n");
  DiskLibSettings *settings = DiskLib_GetSettings();
  const DiskLibSettings saved = *settings;
  // The presets differ from what the two configured keys should give, 1 and 0, so a key that was
  // ignored would show as 3. The big job policy has no key in the file and must stay 2.
  settings->gtWritePolicy = 3;
  settings->rgtWritePolicy = 3;
  settings->bigJobGTWritePolicy = 2;
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  ASSERT_EQ(Start(), 0);
  // The settings belong to the whole process, so the results are copied out and the saved values
  // put back before the checks.
  const uint32 gt = settings->gtWritePolicy, rgt = settings->rgtWritePolicy;
  const uint32 bigJob = settings->bigJobGTWritePolicy;
  settings->gtWritePolicy = saved.gtWritePolicy;
  settings->rgtWritePolicy = saved.rgtWritePolicy;
  settings->bigJobGTWritePolicy = saved.bigJobGTWritePolicy;
  EXPECT_EQ(gt, 1u);
  EXPECT_EQ(rgt, 0u);
  EXPECT_EQ(bigJob, 2u) << "a key that is not set keeps the policy";
  EXPECT_NE(log.Text().find("RUX Config: RGT metadata write policy 'sometimes' unknown, assume "
                            "'noDelay'"),
            std::string::npos)
      << log.Text();
  // The RGT warning does not match this search, because "GT" must come straight after "RUX Config:
  // ". A known word such as DELAYTOFLUSH logs nothing.
  EXPECT_EQ(log.Text().find("RUX Config: GT metadata"), std::string::npos) << log.Text();
}

using VmhsManage = VmhsFixture;

// A VM's node follows the file and not the name used for it: the symbolic link leads to the same
// path as a.rux, and managing through either name a second time gives VMDB_S_FALSE instead of
// another node.
TEST_F(VmhsManage, OneFileOneNode) {
  ASSERT_EQ(Start(), 0);
  std::string vm = Manage("a.rux", "config.version = \"7\"\n");
  ASSERT_EQ(symlink(Path("a.rux").c_str(), Path("link.rux").c_str()), 0);
  // The path is "/vm/#", sixteen characters of id and a closing slash: 5 + 16 + 1 = 22.
  EXPECT_EQ(vm.size(), strlen("/vm/#") + 16 + 1) << vm;
  EXPECT_EQ(Get(vm + "cfgPath/"), Path("a.rux"));
  EXPECT_EQ(Get(vm + "host/"), host_);
  EXPECT_EQ(Get(vm + "cfgStatus/"), "ok");
  EXPECT_EQ(Get(vm + "present/"), "1");
  EXPECT_EQ(Get(vm + "rux/cfgVersion/"), "7");

  char same[VMDB_MAX_PATH], other[VMDB_MAX_PATH];
  ASSERT_EQ(VMHS_GetVMPath(vmhs_, Path("link.rux").c_str(), same), 0);
  EXPECT_EQ(vm, same);
  EXPECT_EQ(VMHS_ManageVM(vmhs_, Path("a.rux").c_str(), 0, 0, same), VMDB_S_FALSE);
  EXPECT_EQ(VMHS_ManageVM(vmhs_, Path("link.rux").c_str(), 0, 0, same), VMDB_S_FALSE);
  EXPECT_EQ(vm, same);
  EXPECT_EQ(VMHS_GetVMPath(nullptr, Path("a.rux").c_str(), other), VMDB_S_FALSE);
  EXPECT_EQ(VMHS_GetVMPath(vmhs_, nullptr, other), VMDB_E_INVALID_ARG);

  // A file that is not there is not managed, and says so.
  EXPECT_EQ(VMHS_ManageVM(vmhs_, Path("b.rux").c_str(), 0, 0, other), VMDB_E_MESSAGE);
  // VMDB_E_MESSAGE means that the explanation is kept in the services' state, to be fetched with
  // VMHS_GetLastError; here it has to name the file.
  EXPECT_NE(std::string(VMHS_GetLastError(vmhs_)).find("b.rux"), std::string::npos);
  EXPECT_EQ(Get(std::string(other) + "cfgStatus/"), "(unset)");
}

TEST_F(VmhsManage, UnmanagingWaitsForThePollLoop) {
  ASSERT_EQ(Start(), 0);
  std::string vm = Manage("a.rux", "config.version = \"7\"\n");
  EXPECT_EQ(VMHS_UnmanageVM(vmhs_, vm.c_str(), FALSE), 0);
  EXPECT_EQ(Get(vm + "cfgStatus/"), "ok"); // only marked
  char again[VMDB_MAX_PATH];
  // The result is 0 and not VMDB_S_FALSE, although the node still says "ok": managing a VM that is
  // marked for unmanaging counts as managing it anew, and withdraws the mark, so the Run that
  // follows changes nothing.
  EXPECT_EQ(VMHS_ManageVM(vmhs_, Path("a.rux").c_str(), 0, 0, again), 0);
  Run();
  EXPECT_EQ(Get(vm + "cfgStatus/"), "ok") << "managed again before the loop turned";
  // FileLock_Lock gives 1 when it takes the lock and 0 when the lock is already held, so 0 shows
  // that the cancelled unmanage did not let go of it.
  EXPECT_EQ(FileLock_Lock(Path("a.rux").c_str(), FALSE), 0) << "the lock is still held";

  EXPECT_EQ(VMHS_UnmanageVM(vmhs_, vm.c_str(), FALSE), 0);
  Run();
  EXPECT_EQ(Get(vm + "cfgStatus/"), "unmanaged");
  EXPECT_EQ(VMHS_UnmanageVM(vmhs_, vm.c_str(), FALSE), VMDB_S_FALSE);
  ASSERT_EQ(VMHS_ManageVM(vmhs_, Path("a.rux").c_str(), 0, 0, again), 0);
  // With FALSE the node stays behind with the status "unmanaged"; with TRUE the node's contents go
  // too, so even cfgPath reads as unset once the loop has run.
  EXPECT_EQ(VMHS_UnmanageVM(vmhs_, vm.c_str(), TRUE), 0);
  Run();
  EXPECT_EQ(Get(vm + "cfgPath/"), "(unset)");
}

TEST_F(VmhsManage, AFileLockedElsewhereIsNotManaged) {
  ASSERT_EQ(Start(), 0);
  Write("a.rux", "config.version = \"8\"\n");
  // The lock must be held by another process, so a child takes it. It reports over ready and then
  // blocks on done, which keeps the lock held for as long as the parent is checking.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = FileLock_Lock(Path("a.rux").c_str(), FALSE) == 1 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    FileLock_Unlock(Path("a.rux").c_str(), FALSE);
    // _exit ends the child here, without running the rest of the test or the exit handlers it
    // inherited from the parent.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  char vm[VMDB_MAX_PATH];
  EXPECT_EQ(VMHS_ManageVM(vmhs_, Path("a.rux").c_str(), 0, 0, vm), VMDB_E_MESSAGE);
  EXPECT_EQ(std::string(VMHS_GetLastError(vmhs_)),
            "Failed to obtain a write lock on the virtual machine's configuration file:\n" +
                Path("a.rux") + "\n\nThis virtual machine may already be in use.\n");
  EXPECT_EQ(Get(std::string(vm) + "cfgPath/"), "(unset)");
  EXPECT_EQ(Get(std::string(vm) + "cfgStatus/"), "(unset)");
  (void)!write(done[1], "x", 1);
  int status = 0;
  // Waiting for the child guarantees that its unlock has happened; the lock attempt that follows
  // can then fail only because of a lock left by the refused VMHS_ManageVM.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(FileLock_Lock(Path("a.rux").c_str(), FALSE), 1) << "no lock of ours stayed";
  FileLock_Unlock(Path("a.rux").c_str(), FALSE);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) {
    close(fd);
  }
}

// Read-only for this process: by its mode, and for the superuser, whom modes
// do not stop, by the file system's immutable flag. FALSE when neither holds.
bool MakeReadOnly(const std::string &path, bool on) {
  if (geteuid() == 0) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Only the immutable bit is changed and the file's other flags are written back as read. If
    // the read failed, ok is false and the short circuit below skips the write, so flags that were
    // not read never reach the file.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) {
      close(fd);
    }
    return ok;
  }
  return chmod(path.c_str(), on ? 0444 : 0644) == 0;
}

TEST_F(VmhsManage, LoadingShowsWhatTheFileAllows) {
  ASSERT_EQ(Start(), 0);
  Write("ro.rux", "config.version = \"7\"\n");
  if (!MakeReadOnly(Path("ro.rux"), true)) {
    GTEST_SKIP() << "no way to make a file read-only for this process";
  }
  char vm[VMDB_MAX_PATH];
  VmdbResult managed = VMHS_ManageVM(vmhs_, Path("ro.rux").c_str(), 0, 0, vm);
  // The node is read and the file made writable again before the first assertion on the result,
  // since an assertion that fails leaves the test at once and an immutable file cannot be deleted,
  // even by the superuser.
  std::string readOnly = Get(std::string(vm) + "rux/readOnlyCfg/");
  ASSERT_TRUE(MakeReadOnly(Path("ro.rux"), false));
  ASSERT_EQ(managed, 0);
  EXPECT_EQ(readOnly, "1");
  std::string rw = Manage("rw.rux", "config.version = \"7\"\n");
  EXPECT_EQ(Get(rw + "rux/readOnlyCfg/"), "0");

  // A VM last seen running loads as powered off while no process serves it.
  ASSERT_EQ(Set(rw + "rux/execState/val/", "poweredOn"), 0);
  ASSERT_EQ(VMHS_UnmanageVM(vmhs_, rw.c_str(), FALSE), 0);
  // The loop must turn before the VM is managed again. Otherwise the second call would merely
  // withdraw the unmanage mark, and the stored "poweredOn" would not go through a fresh load.
  Run();
  ASSERT_EQ(VMHS_ManageVM(vmhs_, Path("rw.rux").c_str(), 0, 0, vm), 0);
  EXPECT_EQ(Get(rw + "rux/execState/val/"), "poweredOff");
}

TEST_F(VmhsManage, ExtraArgumentsKeepTheirLimit) {
  ASSERT_EQ(Start(), 0);
  // One word more than the limit lets a single array serve both cases: from its second element it
  // holds exactly VMHS_MAX_EXTRA_ARGS words, from its first one too many. The pointers refer into
  // words, which must not change while args is in use.
  std::vector<std::string> words(VMHS_MAX_EXTRA_ARGS + 1, "-x");
  std::vector<const char *> args;
  for (const std::string &w : words) {
    args.push_back(w.c_str());
  }
  // The list is passed without a count, so the null pointer marks its end and is not one of the
  // words held against the limit.
  args.push_back(nullptr);
  EXPECT_EQ(VMHS_SetRuxExtraArgs(vmhs_, args.data() + 1), 0); // exactly the limit
  EXPECT_EQ(VMHS_SetRuxExtraArgs(vmhs_, args.data()), VMDB_E_INVALID_ARG);
  EXPECT_EQ(VMHS_SetRuxExtraArgs(vmhs_, nullptr), 0);
}

} // namespace
