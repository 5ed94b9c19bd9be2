// kandor as a user runs it: the built program with LANG=C and a home of the
// test's own, its printed lines and exit status compared exactly. Runs that
// reach VM processes (the stand-ins) see the system's run directory inside a
// private mount namespace of the test's own. Where none can be made, the run
// directory is moved in this process, which a program of its own would not
// see: those runs then run KandorMain in a forked child of the test, with the
// same hooks, the same arguments and the same environment as the program.
#include "apps/kandor/kandor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonRunDirTestInt.h"
#include "apps/lib/quillon/quillonScript.h"
#include "apps/lib/quillon/quillonSnapshotOps.h"
#include "apps/lib/quillon/quillonTeam.h"
#include "apps/lib/quillon/quillonTeamPower.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "apps/lib/quillon/quillonVMMsgTestInt.h"
#include "lib/dict/dictionary.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/misc/waitUntil.h"
#include "lib/testing/countOf.h"
#include "lib/testing/hexBytes.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"
#include "lib/user/log.h"

namespace {

const char kUsage[] =
    "kandor version " KANDOR_VERSION_TEXT "\n"
    "\n"
    "Usage: kandor COMMAND [PARAMETERS]\n"
    "\n"
    "COMMAND          PARAMETERS                  DESCRIPTION\n"
    "list                                         List all running VMs\n"
    "start            Path to rux or vmtm file    Start a VM or Team\n"
    "stop             Path to rux or vmtm file    Stop a VM or Team\n"
    "reset            Path to rux or vmtm file    Reset a VM or Team\n"
    "suspend          Path to rux or vmtm file    Suspend a VM or Team\n"
    "upgradevm        Path to rux file            Upgrade VM file format, virtual hw\n"
    "installtools     Path to rux file            Install Tools in Guest OS\n"
    "listSnapshots    Path to rux file            List all snapshots in a VM\n"
    "snapshot         Path to rux file            Create a snapshot of a VM\n"
    "                 Snapshot name\n"
    "deleteSnapshot   Path to rux file            Remove a snapshot from a VM\n"
    "                 Snapshot name\n"
    "revertToSnapshot Path to rux file            Set VM state to a snapshot\n"
    "                 Snapshot name\n"
    "\n"
    "\n"
    "Examples:\n"
    "  kandor list\n"
    "  kandor reset myteam.vmtm\n"
    "  kandor upgradevm w2k.rux\n"
    "\n";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Hex(const std::string &s) {
  return qtest::ToHex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

class KandorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Make("/tmp/kandorXXXXXX"));
    chmod(dir_.Dir().c_str(), 0755);
    mkdir(dir_.Path("home").c_str(), 0700);
    cwd_ = dir_.Dir();
    env_ = {"LANG=C", "HOME=" + dir_.Path("home")};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (getenv(name) != nullptr) {
        AddEnv(name, getenv(name));
      }
    }
  }
  // Runs kandor with the arguments in the test's folder: the program itself,
  // or (inProcess_) KandorMain in a child of this test.
  Outcome Run(const std::vector<std::string> &args, int limitMs = 120000) {
    std::string outPath = dir_.Path("out.txt");
    std::string errPath = dir_.Path("err.txt");
    std::vector<std::string> argv = {KANDOR_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0 || chdir(cwd_.c_str()) != 0) {
        _exit(126);
      }
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      clearenv();
      for (const std::string &e : env_) {
        putenv(const_cast<char *>(e.c_str()));
      }
      std::vector<char *> cargv;
      for (const std::string &a : argv) {
        cargv.push_back(const_cast<char *>(a.c_str()));
      }
      cargv.push_back(nullptr);
      if (inProcess_) {
        Kandor_SetHooks();
        int status = KandorMain((int)argv.size(), cargv.data());
        fflush(stdout);
        _exit(status & 0xff);
      }
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    Outcome o;
    int status = 0;
    if (pid > 0 && testChild::WaitChild(pid, limitMs, &status) && WIFEXITED(status)) {
      o.status = WEXITSTATUS(status);
    }
    o.out = qtest::ReadFile(outPath);
    o.err = qtest::ReadFile(errPath);
    return o;
  }
  void Expect(const std::vector<std::string> &args, const std::string &out, int status) {
    std::string name;
    for (const std::string &a : args) {
      name += a + " ";
    }
    SCOPED_TRACE("kandor " + name);
    Outcome o = Run(args);
    EXPECT_EQ(o.out, out) << o.err;
    EXPECT_EQ(o.status, status) << o.err;
  }
  void AddEnv(const std::string &name, const std::string &value) {
    env_.push_back(name + "=" + value);
  }
  std::string WriteVM(const std::string &name) {
    std::string cfg = cwd_ + "/" + name;
    qtest::WriteFile(cfg, "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                          "guestOS = \"otherlinux\"\n");
    return cfg;
  }

  qtest::TempDir dir_;
  std::string cwd_; // where kandor runs
  bool inProcess_ = false;
  std::vector<std::string> env_;
};

TEST_F(KandorTest, TheUsageAndTheCommandLinesThatFailAtOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{}, kUsage, 1},
      {{"script"}, kUsage, 1},
      {{"SCRIPT"}, kUsage, 1},
      {{"bogus"}, "Error: Unrecognized command: bogus\n", 255},
      {{"stop"},
       "Error: Not enough arguments. Command: stop. Num args required 2. Num args provided: 1\n",
       255},
      {{"getFile", "vm.rux"},
       "Error: Not enough arguments. Command: getFile. Num args required 3. Num args provided: "
       "2\n",
       255},
      {{"stop", "vm.txt"}, "Error: Cannot open VM: " + dir_.Dir() + "/vm.txt\n", 255},
      {{"stop", "none.rux"}, "Error: Command failed: The virtual machine cannot be found\n", 255},
      {{"sleep", "0"}, "", 0},
      {{"sleep", "2148"}, "Error: One of the parameters was invalid.\n", 255},
      {{"sleep", "-1"}, "Error: One of the parameters was invalid.\n", 255},
      {{"sleep", "soon"}, "Error: One of the parameters was invalid.\n", 255},
      {{"script", "none.txt"}, "Error: A file was not found.\n", 255},
      {{"set", "X"}, "", 0},
  };
  for (const Case &c : cases) {
    Expect(c.args, c.out, c.status);
  }
}

TEST_F(KandorTest, SleepWaitsItsSeconds) {
  int64 start = WaitUntil_NowMs();
  Expect({"sleep", "2"}, "", 0);
  EXPECT_GE(WaitUntil_NowMs() - start, 2000);
}

TEST_F(KandorTest, AScriptWithDefinesCommentsAndVariables) {
  qtest::WriteFile(dir_.Path("s.txt"), "# waits for X seconds\n\n"
                                       "  set Y %X%\r\n"
                                       "default X 5   # already defined\n"
                                       "sleep %Y%\n");
  int64 start = WaitUntil_NowMs();
  Expect({"script", "s.txt", "-dX=1"}, "", 0);
  EXPECT_GE(WaitUntil_NowMs() - start, 1000);
  // The second line fails: one error line, the rest not run.
  qtest::WriteFile(dir_.Path("f.txt"), "sleep 0\nbogus %X%\nsleep 5\n");
  Expect({"script", "f.txt", "-dX=\"a b\""}, "Error: Unrecognized command: bogus\n", 255);
  qtest::WriteFile(dir_.Path("g.txt"), "stop %V%.txt\n");
  Expect({"script", "g.txt", "-DV=\"a b\""}, "Error: Cannot open VM: a b.txt\n", 255);
  Expect({"script", "g.txt", "-dV"}, "Error: Cannot open VM: .txt\n", 255);
}

// A script object file runs its Code; a Language other than ours does not run.
TEST_F(KandorTest, AScriptObjectFile) {
  struct Case {
    const char *file;
    const char *language;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"ours.vmac", "KANDOR", "Error: Unrecognized command: bogus\n", 255},
      {"theirs.VMAC", "other", "Error: Internal error.\n", 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    {
      qtest::ScopedEnv home("HOME", dir_.Path("home").c_str());
      QuillonHandle host = 0;
      ASSERT_EQ(Quillon_InitEx(QUILLON_INIT_NO_HOST_SERVICES, nullptr, nullptr, 1, &host),
                QUILLON_OK);
      QuillonHandle script = 0, copy = 0, job = 0;
      ASSERT_EQ(QuillonScript_Create(host, dir_.Path(c.file).c_str(), 0, &script), QUILLON_OK);
      ASSERT_EQ(QuillonHandle_BeginEdit(script, 0, &copy), QUILLON_OK);
      ASSERT_EQ(QuillonHandle_SetProperties(copy, 51000, c.language, 51002, "sleep 0\nbogus", 0),
                QUILLON_OK);
      ASSERT_EQ(QuillonJob_Create(&job), QUILLON_OK);
      QuillonHandle_CommitEdit(copy, 0, job);
      EXPECT_EQ(QuillonJob_Wait(job), QUILLON_OK);
      Quillon_ReleaseHandle(job);
      Quillon_ReleaseHandle(copy);
      Quillon_ReleaseHandle(script);
      Quillon_Exit(host);
    }
    Expect({c.file}, c.out, c.status);
    // The word script runs it whatever its extension.
    Expect({"script", c.file}, c.out, c.status);
  }
  qtest::WriteFile(dir_.Path("plain.vmac"), "sleep 0\n");
  Expect({"plain.vmac"}, "", 0);
}

TEST_F(KandorTest, TheDefinesOfTheCommandLine) {
  std::vector<std::string> args = {"kandor", "-dA=1",   "x",     "-DB=\"a b\"",
                                   "-dC",    "-dD=\"q", "-dE==", "-d"};
  std::vector<char *> argv;
  for (std::string &a : args) {
    argv.push_back(&a[0]);
  }
  int32 count = -1;
  char **names = nullptr, **values = nullptr;
  KandorCollectDefines((int)argv.size(), argv.data(), &count, &names, &values);
  const char *wantNames[] = {"A", "B", "C", "D", "E", ""};
  const char *wantValues[] = {"1", "a b", "", "q", "=", ""};
  ASSERT_EQ(count, 6);
  for (int32 i = 0; i < count; i++) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(names[i], wantNames[i]);
    EXPECT_STREQ(values[i], wantValues[i]);
  }
  KandorFreeDefines(count, names, values);
  KandorCollectDefines(1, argv.data(), &count, &names, &values);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(values, nullptr);
}

using KandorDeathTest = KandorTest;

TEST_F(KandorDeathTest, APanicLogsItsMessageAndEndsWith255) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  std::string longText(3000, 'x');
  EXPECT_EXIT(
      {
        Kandor_SetHooks();
        Warning_SetLogOnly(FALSE);
        Panic("NOT_IMPLEMENTED %s:%d\n", "apps/kandor/stub", 7);
      },
      testing::ExitedWithCode(255), "Panic: NOT_IMPLEMENTED apps/kandor/stub:7");
  // Formatted into 1024 bytes: the rest is cut, nothing overflows.
  EXPECT_EXIT(
      {
        Kandor_SetHooks();
        Warning_SetLogOnly(FALSE);
        Panic("%s", longText.c_str());
      },
      testing::ExitedWithCode(255), "Panic: (x{255}){4}xxx\n");
}

// --- With VM processes ---------------------------------------------------------------

class KandorVMTest : public KandorTest {
 protected:
  void SetUp() override {
    KandorTest::SetUp();
    cwd_ = places_.Dir(); // beside the VM processes' files
    inProcess_ = !places_.Private();
    AddEnv("QORVEX_RUX_FULLPATH", QORVEX_RUX_STANDIN);
  }
  // Waits, ms at most, until the file (written by a process that is no child
  // of ours, and perhaps not made yet) holds the text (at least `times` times);
  // each change in its folder is an inotify event.
  static bool AwaitInFile(const std::string &path, const std::string &text, int ms = 30000,
                          size_t times = 1) {
    std::string folder = path.substr(0, path.rfind('/'));
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0 ||
        inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) < 0) {
      if (fd >= 0) {
        close(fd);
      }
      return false;
    }
    int64 deadline = WaitUntil_NowMs() + ms;
    bool found = false;
    while (!(found = qtest::CountOf(qtest::ReadFile(path), text) >= times) &&
           WaitUntil_Fd(fd, POLLIN, WaitUntil_RemainingMs(deadline), nullptr) == 1) {
      char events[4096];
      while (read(fd, events, sizeof events) > 0) {
      }
    }
    close(fd);
    return found;
  }
  // When the VM process's log shows its first request of the operation (its
  // clock, in ms); -1 when it shows none.
  static int64 RequestAt(const std::string &log, uint32 op) {
    std::istringstream in(qtest::ReadFile(log));
    std::string line;
    while (std::getline(in, line)) {
      long long ms = 0;
      unsigned int logged = 0;
      if (sscanf(line.c_str(), "request %lld op %u ", &ms, &logged) == 2 && logged == op) {
        return ms;
      }
    }
    return -1;
  }
  // The snapshots of the snapshot dictionary by display name in its order,
  // joined with ",", the current one marked with "*".
  static std::string Snapshots(const std::string &vmsd) {
    Dictionary *dict = Dictionary_Create();
    std::string names;
    if (Dictionary_Load(dict, vmsd.c_str(), DICT_LEVEL_SET)) {
      int32 current = Dictionary_GetIntFmt(dict, 0, "snapshot.current");
      int32 count = Dictionary_GetIntFmt(dict, 0, "snapshot.numSnapshots");
      for (int32 i = 0; i < count; i++) {
        names += (i > 0 ? "," : "") +
                 std::string(Dictionary_GetAnyFmt(dict, "", "snapshot%d.displayName", i)) +
                 (Dictionary_GetIntFmt(dict, -1, "snapshot%d.uid", i) == current ? "*" : "");
      }
    }
    Dictionary_Free(dict);
    return names;
  }
  // The desktop stand-in as "qorvex" in the folder QORVEX_BINDIR names,
  // logging into desktopLog_, and the VM processes it starts each logging to
  // "<name>.rux.log" in logs_.
  void UseDesktopProgram() {
    std::string bin = dir_.Path("bin");
    mkdir(bin.c_str(), 0755);
    ASSERT_EQ(symlink(QORVEX_DESKTOP_STANDIN, (bin + "/qorvex").c_str()), 0);
    logs_ = dir_.Path("logs");
    mkdir(logs_.c_str(), 0755);
    desktopLog_ = dir_.Path("desktop.log");
    AddEnv("QORVEX_BINDIR", bin + "/");
    AddEnv("QORVEX_RUX_STANDIN_LOG", logs_);
    AddEnv("QORVEX_DESKTOP_STANDIN_LOG", desktopLog_);
    AddEnv("QORVEX_DESKTOP_STANDIN_RUN_DIR", places_.Run());
  }
  struct Member {
    std::string name; // the VM "<name>.rux" beside the team
    int32 group;
  };
  // A committed team at cwd_/name of new VMs, each in its start group; host
  // services of this process register the VMs while it is made.
  void MakeTeam(const std::string &name, const std::vector<Member> &members) {
    qtest::ScopedEnv home("HOME", dir_.Path("home").c_str());
    QuillonHandle host = 0, team = 0, copy = 0;
    ASSERT_EQ(Quillon_InitEx(0, nullptr, nullptr, 1, &host), QUILLON_OK);
    EXPECT_EQ(QuillonVMTeam_Create(host, (cwd_ + "/" + name).c_str(), &team), QUILLON_OK);
    EXPECT_EQ(QuillonHandle_BeginEdit(team, 0, &copy), QUILLON_OK);
    for (size_t i = 0; i < members.size(); i++) {
      SCOPED_TRACE(members[i].name);
      QuillonHandle vm = 0, member = 0;
      EXPECT_EQ(Await(
                    [&](QuillonHandle job) {
                      QuillonVM_Open(host, nullptr, WriteVM(members[i].name + ".rux").c_str(), 0,
                                     nullptr, job);
                    },
                    &vm),
                QUILLON_OK);
      EXPECT_EQ(QuillonVMTeam_AddVM(copy, vm), QUILLON_OK);
      EXPECT_EQ(QuillonVMTeam_GetVM(copy, (int32)i, &member), QUILLON_OK);
      EXPECT_EQ(QuillonVMTeam_SetVMStartOptions(copy, member, members[i].group, 1, 0), QUILLON_OK);
      Quillon_ReleaseHandle(member);
      Quillon_ReleaseHandle(vm);
    }
    EXPECT_EQ(Await([&](QuillonHandle job) { QuillonHandle_CommitEdit(copy, 0, job); }),
              QUILLON_OK);
    Quillon_ReleaseHandle(copy);
    Quillon_ReleaseHandle(team);
    Quillon_Exit(host);
  }
  // The call on a job of its own: the job's error once it completed, and
  // the handle of its result when asked.
  static QuillonErrorCode Await(const std::function<void(QuillonHandle job)> &call,
                                QuillonHandle *handle = nullptr) {
    QuillonHandle job = 0;
    if (QuillonJob_Create(&job) != QUILLON_OK) {
      return -1;
    }
    call(job);
    QuillonErrorCode err = QuillonJob_Wait(job);
    if (handle != nullptr &&
        QuillonHandle_GetProperties(job, QUILLON_PROP_JOB_HANDLE, handle, 0) != QUILLON_OK) {
      *handle = 0;
    }
    Quillon_ReleaseHandle(job);
    return err;
  }

  qtest::RunDir places_;
  std::string logs_, desktopLog_;
};

TEST_F(KandorVMTest, ListShowsTheRunningVMs) {
  QTEST_PRIVATE_RUN(places_);
  Expect({"list"}, "Total running VMs: 0\n", 0);
  qtest::VMProcess first, second;
  ASSERT_TRUE(first.Start(places_, "a.rux"));
  ASSERT_TRUE(second.Start(places_, "b.rux"));
  Outcome o = Run({"LIST"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Directory order: either VM first.
  EXPECT_TRUE(o.out == "Total running VMs: 2\n" + first.Cfg() + "\n" + second.Cfg() + "\n" ||
              o.out == "Total running VMs: 2\n" + second.Cfg() + "\n" + first.Cfg() + "\n")
      << o.out;
}

TEST_F(KandorVMTest, AVMThatDoesNotRunCannotBeStopped) {
  QTEST_PRIVATE_RUN(places_);
  WriteVM("vm.rux");
  for (const char *command : {"stop", "reset", "suspend", "installTools", "runProgram"}) {
    Expect({command, "vm.rux", "/bin/true"}, "Error: Cannot open VM: vm.rux\n", 255);
  }
}

TEST_F(KandorVMTest, ResetAndSuspendReachTheVMProcess) {
  QTEST_PRIVATE_RUN(places_);
  qtest::VMProcess process;
  ASSERT_TRUE(process.Start(places_, "vm.rux"));
  Expect({"reset", process.Cfg()}, "", 0);
  EXPECT_TRUE(process.Logged(" op 2 options 0 body 00000000\n")) << process.Log();
  Expect({"suspend", process.Cfg()}, "", 0);
  EXPECT_TRUE(process.Logged(" op 3 options 0 body 00000000\n")) << process.Log();
  EXPECT_EQ(process.Wait(), 0);
  Expect({"list"}, "Total running VMs: 0\n", 0);
  // Gone: the VM must run.
  Expect({"stop", process.Cfg()}, "Error: Cannot open VM: " + process.Cfg() + "\n", 255);
}

TEST_F(KandorVMTest, StopSendsOnePowerOff) {
  QTEST_PRIVATE_RUN(places_);
  qtest::VMProcess process;
  ASSERT_TRUE(process.Start(places_, "vm.rux"));
  Expect({"stop", "vm.rux"}, "", 0);
  EXPECT_EQ(qtest::CountOf(process.Log(), "\nrequest "), 1u) << process.Log();
  EXPECT_TRUE(process.Logged(" op 1 options 0 body 00000000\n")) << process.Log();
  EXPECT_EQ(process.Wait(), 0);
}

TEST_F(KandorVMTest, TheGuestCommandsWaitForTheToolsThenRunTheirRow) {
  QTEST_PRIVATE_RUN(places_);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> controls;
    std::string out;
    int status;
    const char *op;     // the row's request
    std::string inBody; // something its body carries
    bool waitsForTools;
  };
  const Case cases[] = {
      {{"runProgram", "vm.rux", "/bin/ls", "-l"},
       {"--automation-reply-hex=4:0000000000000000"},
       "",
       0,
       " op 4 ",
       Hex("/bin/ls"),
       true},
      {{"fileExists", "vm.rux", "/x"},
       {"--automation-reply-hex=19:00"},
       "Error: Invalid file - a required section of the file is missing.\n",
       255,
       " op 19 ",
       Hex("/x"),
       true},
      {{"fileExists", "vm.rux", "/x"},
       {"--automation-reply-hex=19:01"},
       "",
       0,
       " op 19 ",
       "",
       true},
      {{"getFile", "vm.rux", "out/", "C:/a/b.txt"}, {}, "", 0, " op 12 ", Hex("out/b.txt"), true},
      {{"getFile", "vm.rux", "out/"},
       {},
       "Error: Command failed: One of the parameters was invalid\n",
       255,
       nullptr,
       "",
       true},
      {{"installTools", "vm.rux"}, {}, "", 0, " op 25 ", "", false},
      {{"writeRegistry", "vm.rux", "k", "int", "5"}, {}, "", 0, " op 10 ", "05000000", true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    // A VM (and a log) of its own for each case.
    std::vector<std::string> args = c.args;
    args[1] = "vm" + std::to_string(++n) + ".rux";
    qtest::VMProcess process;
    ASSERT_TRUE(process.Start(places_, args[1], c.controls));
    Outcome o = Run(args);
    EXPECT_EQ(o.out, c.out) << o.err;
    EXPECT_EQ(o.status, c.status) << o.err;
    std::string log = process.Log();
    size_t tools = log.find(" op 37 options 0 body 2c010000");
    EXPECT_EQ(tools != std::string::npos, c.waitsForTools) << log;
    if (c.op != nullptr) {
      size_t row = log.find(c.op);
      ASSERT_NE(row, std::string::npos) << log;
      EXPECT_TRUE(!c.waitsForTools || tools < row) << log;
      EXPECT_NE(log.find(c.inBody, row), std::string::npos) << log;
    }
  }
}

} // namespace

namespace {

// start through the desktop program: ours, linked as "qorvex" into the folder
// QORVEX_BINDIR names; it brings the VM process up through host services.
TEST_F(KandorVMTest, StartOpensTheVMThroughTheDesktopProgram) {
  QTEST_PRIVATE_RUN(places_);
  std::string bin = dir_.Path("bin");
  mkdir(bin.c_str(), 0755);
  ASSERT_EQ(symlink(QORVEX_DESKTOP_STANDIN, (bin + "/qorvex").c_str()), 0);
  std::string desktopLog = dir_.Path("desktop.log");
  AddEnv("QORVEX_BINDIR", bin + "/");
  AddEnv("QORVEX_RUX_STANDIN_LOG", dir_.Path("rux.log"));
  AddEnv("QORVEX_DESKTOP_STANDIN_LOG", desktopLog);
  AddEnv("QORVEX_DESKTOP_STANDIN_RUN_DIR", places_.Run());
  std::string cfg = WriteVM("vm.rux");
  Expect({"start", "vm.rux"}, "", 0);
  EXPECT_NE(qtest::ReadFile(desktopLog).find("start " + cfg + "\nopen 0\n"), std::string::npos)
      << qtest::ReadFile(desktopLog);
  Expect({"list"}, "Total running VMs: 1\n" + cfg + "\n", 0);
  // Running already: done at once, without the program.
  Expect({"START", "vm.rux"}, "", 0);
  EXPECT_EQ(qtest::CountOf(qtest::ReadFile(desktopLog), "start "), 1u)
      << qtest::ReadFile(desktopLog);
  Expect({"stop", "vm.rux"}, "", 0);
  // The VM process ends, and with it the desktop program.
  EXPECT_TRUE(AwaitInFile(desktopLog, "poweredOff")) << qtest::ReadFile(desktopLog);
  Expect({"list"}, "Total running VMs: 0\n", 0);
}

// The power commands on a VM the desktop program started: reset and suspend
// reach its process, which writes its suspend state and ends, and the program
// with it; start then resumes the VM from that state in a new process through
// the program, and stop powers that one off. Each VM process appends its part
// to the one log.
TEST_F(KandorVMTest, ResetSuspendStartAndStopAStartedVM) {
  QTEST_PRIVATE_RUN(places_);
  ASSERT_NO_FATAL_FAILURE(UseDesktopProgram());
  std::string cfg = WriteVM("vm.rux");
  std::string log = logs_ + "/vm.rux.log";
  std::string run = "start " + cfg + "\nopen 0\npowerOn 0\n";
  Expect({"start", "vm.rux"}, "", 0);
  ASSERT_TRUE(AwaitInFile(desktopLog_, run)) << qtest::ReadFile(desktopLog_);
  Expect({"reset", "vm.rux"}, "", 0);
  EXPECT_TRUE(AwaitInFile(log, " op 2 options 0 body 00000000\n")) << qtest::ReadFile(log);
  Expect({"suspend", "vm.rux"}, "", 0);
  EXPECT_TRUE(AwaitInFile(log, " op 3 options 0 body 00000000\n")) << qtest::ReadFile(log);
  EXPECT_TRUE(AwaitInFile(log, "\ncheckpoint written\nautomation execState suspended\n"))
      << qtest::ReadFile(log);
  ASSERT_TRUE(AwaitInFile(log, "\nexit\n")) << qtest::ReadFile(log);
  ASSERT_TRUE(AwaitInFile(desktopLog_, run + "suspended\n")) << qtest::ReadFile(desktopLog_);
  Expect({"list"}, "Total running VMs: 0\n", 0);
  std::string first = qtest::ReadFile(log);
  EXPECT_TRUE(qtest::Exists(cwd_ + "/vm.vmss"));

  Expect({"start", "vm.rux"}, "", 0);
  ASSERT_TRUE(AwaitInFile(desktopLog_, run + "suspended\n" + run)) << qtest::ReadFile(desktopLog_);
  Expect({"list"}, "Total running VMs: 1\n" + cfg + "\n", 0);
  Expect({"stop", "vm.rux"}, "", 0);
  EXPECT_TRUE(AwaitInFile(log, first + "arg 0 ")) << qtest::ReadFile(log);
  EXPECT_TRUE(AwaitInFile(log, " op 1 options 0 body 00000000\n")) << qtest::ReadFile(log);
  EXPECT_TRUE(AwaitInFile(desktopLog_, run + "suspended\n" + run + "poweredOff\n"))
      << qtest::ReadFile(desktopLog_);
  EXPECT_TRUE(AwaitInFile(log, "\nexit\n", 30000, 2)) << qtest::ReadFile(log);
  Expect({"list"}, "Total running VMs: 0\n", 0);
  // The second process: a pid of its own, the VM powered on through its host,
  // and only the power off on its channel.
  std::string all = qtest::ReadFile(log);
  ASSERT_EQ(all.compare(0, first.size(), first), 0) << all;
  std::string second = all.substr(first.size());
  EXPECT_EQ(qtest::CountOf(all, "\npid "), 2u) << all;
  auto pidOf = [](const std::string &part) {
    size_t at = part.find("\npid ");
    return at == std::string::npos ? std::string() : part.substr(at, part.find('\n', at + 1) - at);
  };
  EXPECT_NE(pidOf(first), pidOf(second)) << all;
  // The automation side's lines may fall between those of the host's requests.
  size_t on = second.find("\nexecState poweredOn\n");
  EXPECT_NE(second.find("\nmounted\n"), std::string::npos) << second;
  EXPECT_NE(on, std::string::npos) << second;
  EXPECT_NE(second.find("\ncheckpoint cleared\n", on), std::string::npos) << second;
  EXPECT_FALSE(qtest::Exists(cwd_ + "/vm.vmss")) << "the resume used up the suspend state";
  EXPECT_EQ(qtest::CountOf(second, "\nrequest "), 1u) << second;
  EXPECT_NE(second.find(" op 1 options 0 body 00000000\nautomation execState poweredOff\n"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("\nexit\n"), std::string::npos) << second;
}

// The upgrade runs through host services; the VM need not run. Its last
// message (none here: nothing was asked) is the one result.
TEST_F(KandorVMTest, UpgradeVMPrintsItsResult) {
  QTEST_PRIVATE_RUN(places_);
  WriteVM("vm.rux");
  Expect({"upgradevm", "vm.rux"}, "Upgrade VM results: 1\n\n", 0);
}

// A team that is not powered on stops, resets and suspends at once, without
// reaching its VMs.
TEST_F(KandorVMTest, ATeamThatIsOffStopsAtOnce) {
  QTEST_PRIVATE_RUN(places_);
  ASSERT_NO_FATAL_FAILURE(UseDesktopProgram());
  ASSERT_NO_FATAL_FAILURE(MakeTeam("team.vmtm", {{"a", 0}, {"b", 1}}));
  for (const char *command : {"stop", "reset", "suspend"}) {
    Expect({command, "team.vmtm"}, "", 0);
  }
  EXPECT_FALSE(File_Exists((logs_ + "/a.rux.log").c_str()));
  EXPECT_FALSE(File_Exists(desktopLog_.c_str()));
  Expect({"stop", "none.vmtm"}, "Error: Cannot open VMTeam: " + cwd_ + "/none.vmtm\n", 255);
}

// start hands the team file to the desktop program and ends at once; the
// program powers the members on group by group. stop powers them off, the
// largest group first, and the program ends with them.
TEST_F(KandorVMTest, StartAndStopATeam) {
  QTEST_PRIVATE_RUN(places_);
  ASSERT_NO_FATAL_FAILURE(UseDesktopProgram());
  ASSERT_NO_FATAL_FAILURE(MakeTeam("team.vmtm", {{"a", 0}, {"b", 1}}));
  Expect({"start", "team.vmtm"}, "", 0);
  ASSERT_TRUE(AwaitInFile(desktopLog_, "powerOnTeam 0\n", 60000)) << qtest::ReadFile(desktopLog_);
  EXPECT_NE(qtest::ReadFile(desktopLog_).find("start " + cwd_ + "/team.vmtm\nopenTeam 0\n"),
            std::string::npos)
      << qtest::ReadFile(desktopLog_);
  Expect({"stop", "team.vmtm"}, "", 0);
  int64 offA = RequestAt(logs_ + "/a.rux.log", 1);
  int64 offB = RequestAt(logs_ + "/b.rux.log", 1);
  ASSERT_TRUE(offA >= 0 && offB >= 0)
      << qtest::ReadFile(logs_ + "/a.rux.log") << qtest::ReadFile(logs_ + "/b.rux.log");
  EXPECT_LT(offB, offA) << "group 0 was powered off before group 1";
  EXPECT_TRUE(AwaitInFile(desktopLog_, "poweredOff")) << qtest::ReadFile(desktopLog_);
  Expect({"list"}, "Total running VMs: 0\n", 0);
  // Off again: done at once.
  Expect({"stop", "team.vmtm"}, "", 0);
}

// Snapshots of a VM that is off, through the snapshot library in kandor's own
// process: taken, listed in tree order, reverted to and removed by name.
TEST_F(KandorVMTest, SnapshotsOfAVMThatIsOff) {
  QTEST_PRIVATE_RUN(places_);
  WriteVM("vm.rux");
  char *text = Quillon_GetErrorText(QUILLON_SNAPSHOT_NOTFOUND);
  std::string notFound = std::string("Error: ") + (text != nullptr ? text : "?") + ".\n";
  free(text);
  struct Step {
    std::vector<std::string> args;
    std::string out;
    int status;
    const char *tree; // the snapshots after it, the current one marked
  };
  const Step steps[] = {
      {{"snapshot", "vm.rux", "s1"}, "", 0, "s1*"},
      {{"listSnapshots", "vm.rux"}, "Total snapshots: 1\ns1\n", 0, "s1*"},
      {{"snapshot", "vm.rux", "s2", "the second"}, "", 0, "s1,s2*"},
      {{"listSnapshots", "vm.rux"}, "Total snapshots: 2\ns1\ns2\n", 0, "s1,s2*"},
      {{"revertToSnapshot", "vm.rux", "s1"}, "", 0, "s1*,s2"},
      {{"revertToSnapshot", "vm.rux", "s9"}, notFound, 255, "s1*,s2"},
      {{"deleteSnapshot", "vm.rux", "s9"}, notFound, 255, "s1*,s2"},
      {{"deleteSnapshot", "vm.rux", "S2"}, "", 0, "s1*"},
      {{"deleteSnapshot", "vm.rux", "s1"}, "", 0, ""},
      {{"listSnapshots", "vm.rux"}, "Total snapshots: 0\n", 0, ""},
  };
  for (const Step &step : steps) {
    Expect(step.args, step.out, step.status);
    SCOPED_TRACE(step.args[0] + " " + step.args.back());
    EXPECT_EQ(Snapshots(cwd_ + "/vm.vmsd"), step.tree);
  }
}

} // namespace
