// VM power operations against stand-in VM processes: requests on the channel
// and what their replies leave, a power-on in launch mode 1 that starts the
// desktop program (ours, or one that starts nothing), a power-on in mode 0
// through host services, and the questions a running VM asks.
#include "apps/lib/quillon/quillonVMPower.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonPropertyList.h"
#include "apps/lib/quillon/quillonRunDirTestInt.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "apps/lib/quillon/quillonVMMsgTestInt.h"
#include "lib/connect/cnxUnix.h"
#include "lib/file/pathUtil.h"
#include "lib/misc/waitUntil.h"
#include "lib/preference/preferenceLayers.h"
#include "lib/testing/countOf.h"
#include "lib/user/preference.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmhostsvcs/vmhs.h"

namespace {

// The library standalone, as the command-line tool runs it, with a run
// directory of the test's own.
class QuillonVMPowerTest : public qtest::QuillonLibTest, public qtest::JobSteps {
 protected:
  // Set in the constructor because gtest calls SetUp only after construction, so the base SetUp
  // already finds the flag.
  QuillonVMPowerTest() { standalone_ = true; }
  void SetUp() override {
    QuillonLibTest::SetUp();
    MakeJob();
  }
  // Handles go before the library does: first the VM, then the jobs, then the base class teardown.
  // In a test that fails before its open, vm_ is still 0 here.
  void TearDown() override {
    Quillon_ReleaseHandle(vm_);
    ReleaseJobs();
    QuillonLibTest::TearDown();
  }
  // Opens cfg offline; the open connects to its process when one runs.
  void OpenOffline(const std::string &cfg) {
    // After Await the finished job's results are read through last_, while job_ is what the next
    // operation is given. An ASSERT in this helper returns only from the helper, which is why
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    QuillonVM_Open(host_, nullptr, cfg.c_str(), QUILLON_VMOPEN_OFFLINE, nullptr, job_);
    ASSERT_EQ(Await(), QUILLON_OK);
    ASSERT_EQ(QuillonHandle_GetProperties(last_, QUILLON_PROP_JOB_HANDLE, &vm_, 0), QUILLON_OK);
  }
  // Takes no lock itself. The pointer leads to state the library's workers also change, so a
  // caller locks the handle's record before reading fields through it, as HasChannel does.
  QuillonVMState *State() {
    void *state = nullptr;
    EXPECT_NE(QuillonHandle_Lookup(vm_, QUILLON_HANDLETYPE_VM, &state), nullptr);
    return static_cast<QuillonVMState *>(state);
  }
  bool HasChannel() {
    // The handle is looked up twice: here for the record to lock, then inside State() for the VM
    // state. The second lookup runs with the lock held, so the channel pointer is tested under the
    // lock, and only the resulting bool leaves it.
    QuillonHandleRecord *rec = QuillonHandle_Lookup(vm_, QUILLON_HANDLETYPE_VM, nullptr);
    QuillonHandle_Lock(rec);
    bool has = State()->channel != nullptr;
    QuillonHandle_Unlock(rec);
    return has;
  }
  // The property is read as a signed int32 and handed back unsigned so that tests can mask it with
  // the QUILLON_VMPOWER_ bits. Several bits can be set together, so tests check bits rather than
  // compare the whole value.
  uint32 Power() {
    int32 power = 0;
    EXPECT_EQ(QuillonHandle_GetProperties(vm_, 60029, &power, 0), QUILLON_OK);
    return (uint32)power;
  }
  // Waits until the VM has no channel (the process closed it), 20 s at most.
  bool AwaitNoChannel() {
    // The channel is checked before the time, so a close that arrives during the last turn still
    // counts as success. False means that the channel was still there once the 20 s had run out.
    int64 deadline = WaitUntil_NowMs() + 20000;
    while (HasChannel()) {
      if (WaitUntil_RemainingMs(deadline) <= 0) {
        return false;
      }
      QuillonAsyncOp_LockPoll(); // one turn of the workers in between
      QuillonAsyncOp_UnlockPoll();
      sched_yield();
    }
    return true;
  }
  static bool EntryExists(const std::string &cfg) {
    // The entry's path is derived from the configuration path and belongs to the caller, hence the
    // free. lstat does not follow links, so an entry that is a symbolic link counts as present
    // even when its target is gone. A null path counts as absent.
    char *entry = CnxUnixHashCfg(cfg.c_str());
    struct stat st;
    bool exists = entry != nullptr && lstat(entry, &st) == 0;
    free(entry);
    return exists;
  }

  QuillonHandle vm_ = 0;
  qtest::RunDir places_;
};

TEST_F(QuillonVMPowerTest, APowerOffSendsOneRequestAndTheProcessGoes) {
  struct Case {
    const char *name;
    uint32 options;
    const char *body; // the 4-byte options as sent
  };
  // The body is the options word as hex bytes, lowest byte first. Option 0x4 is replaced by 0x1
  // before sending, giving 01000000, while 0x1 | 0x2 goes out unchanged as 3, giving 03000000.
  const Case cases[] = {
      {"options 0", 0, "00000000"},
      {"soft when possible becomes soft", QUILLON_POWEROP_TRY_SOFT, "01000000"},
      {"soft and hard stay as given", QUILLON_POWEROP_SOFT | QUILLON_POWEROP_HARD, "03000000"},
  };
  QTEST_PRIVATE_RUN(places_);
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qtest::VMProcess process;
    // Each case gets its own process and its own configuration, vm0.rux to vm2.rux, so the entry
    // and log checked below belong to this case alone.
    ASSERT_TRUE(process.Start(places_, "vm" + std::to_string(n++) + ".rux"));
    // Drops the handle of the previous case. Zeroing vm_ matters when the open below fails:
    // TearDown would otherwise release the same handle a second time.
    Quillon_ReleaseHandle(vm_);
    vm_ = 0;
    ASSERT_NO_FATAL_FAILURE(OpenOffline(process.Cfg()));
    ASSERT_TRUE(HasChannel()) << process.Log();
    // Masking both bits and comparing with one of them checks two things at once: powered on is
    // set and powered off is clear.
    EXPECT_EQ(Power() & (QUILLON_VMPOWER_POWERED_ON | QUILLON_VMPOWER_POWERED_OFF),
              (uint32)QUILLON_VMPOWER_POWERED_ON);

    QuillonVM_PowerOff(vm_, c.options, job_);
    EXPECT_EQ(Await(), QUILLON_OK);
    EXPECT_EQ(process.Wait(), 0);
    // The process's exit and the library's noticing of it are separate events. The wait comes
    // before the entry and power checks so that they see the state after the channel has closed.
    EXPECT_TRUE(AwaitNoChannel());
    EXPECT_FALSE(EntryExists(process.Cfg()));
    std::string log = process.Log();
    // The leading newline ties the match to the start of a log line, so the word "request"
    // elsewhere in a line is not counted.
    EXPECT_EQ(qtest::CountOf(log, "\nrequest "), 1u) << log;
    EXPECT_NE(log.find(std::string(" op 1 options 0 body ") + c.body + "\n"), std::string::npos)
        << log;
    EXPECT_TRUE(Power() & QUILLON_VMPOWER_POWERED_OFF);
    EXPECT_FALSE(Power() & (QUILLON_VMPOWER_POWERED_ON | QUILLON_VMPOWER_POWERING_OFF));

    // Powered off already: done at once, without a request.
    QuillonVM_PowerOff(vm_, 0, job_);
    EXPECT_EQ(Await(), QUILLON_OK);
    EXPECT_EQ(qtest::CountOf(process.Log(), "\nrequest "), 1u);
    // Neither reset nor suspend run on a VM that is off.
    QuillonVM_Reset(vm_, 0, job_);
    EXPECT_EQ(Await(), QUILLON_VM_NOT_RUNNING);
    QuillonVM_Suspend(vm_, 0, job_);
    EXPECT_EQ(Await(), QUILLON_VM_NOT_RUNNING);
  }
}

TEST_F(QuillonVMPowerTest, AResetAndASuspendThatKeepsTheChannel) {
  QTEST_PRIVATE_RUN(places_);
  qtest::VMProcess process;
  // The control reads as operation:flags, so 3:1 gives flags 1 to replies to operation 3, the
  // suspend logged below. The reset is operation 2 and gets its ordinary reply.
  ASSERT_TRUE(process.Start(places_, "vm.rux", {"--automation-reply-flags=3:1"}));
  ASSERT_NO_FATAL_FAILURE(OpenOffline(process.Cfg()));
  ASSERT_TRUE(HasChannel());

  QuillonVM_Reset(vm_, 0, job_);
  EXPECT_EQ(Await(), QUILLON_OK);
  EXPECT_TRUE(HasChannel());
  EXPECT_TRUE(process.Logged(" op 2 options 0 body 00000000\n")) << process.Log();
  EXPECT_TRUE(Power() & QUILLON_VMPOWER_POWERED_ON);
  EXPECT_FALSE(Power() & QUILLON_VMPOWER_RESETTING);

  // A suspend whose reply carries bit 0 of the reply flags keeps it too.
  QuillonVM_Suspend(vm_, 0, job_);
  EXPECT_EQ(Await(), QUILLON_OK);
  EXPECT_TRUE(process.Logged(" op 3 options 0 body 00000000\n")) << process.Log();
  EXPECT_TRUE(HasChannel());
  EXPECT_TRUE(EntryExists(process.Cfg()));
  EXPECT_TRUE(Power() & QUILLON_VMPOWER_SUSPENDED);
  EXPECT_FALSE(Power() & (QUILLON_VMPOWER_POWERED_ON | QUILLON_VMPOWER_SUSPENDING));

  // A power-on with option 0x100 succeeds only while connected.
  QuillonVM_PowerOn(vm_, QUILLON_POWEROP_CONNECTED_ONLY, nullptr, 0, nullptr, job_);
  EXPECT_EQ(Await(), QUILLON_OK);
}

TEST_F(QuillonVMPowerTest, PowerOnArgumentsThatAreRefused) {
  QTEST_PRIVATE_RUN(places_);
  std::string cfg = dir_.Path("off.rux");
  // Only the configuration file exists and no VM process is started for it, so the offline open
  // finds nothing to connect to and the VM has no channel in the cases below.
  qtest::WriteFile(cfg, "config.version = \"8\"\n");
  ASSERT_NO_FATAL_FAILURE(OpenOffline(cfg));
  struct Case {
    const char *name;
    uint32 options;
    int32 mode;
    const char *extra;
    QuillonErrorCode want;
  };
  const Case cases[] = {
      {"not connected, option 0x100", QUILLON_POWEROP_CONNECTED_ONLY, 1, nullptr,
       QUILLON_VM_NOT_RUNNING},
      {"launch mode 3", 0, 3, nullptr, QUILLON_INVALID_ARG},
      {"launch mode 2 with an extra argument", 0, 2, "x", QUILLON_INVALID_ARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QuillonVM_PowerOn(vm_, c.options, nullptr, c.mode, c.extra, job_);
    EXPECT_EQ(Await(), c.want);
    // A refused power-on must not leave the powering-on bit behind, or the VM would look busy with
    // an operation that has already reported its error.
    EXPECT_FALSE(Power() & QUILLON_VMPOWER_POWERING_ON);
  }
  QuillonVM_PowerOn(0, 0, nullptr, 1, nullptr, job_);
  EXPECT_EQ(Await(), QUILLON_INVALID_ARG);
}

// Mode 1: the desktop program in QORVEX_BINDIR.
class QuillonVMLaunchTest : public QuillonVMPowerTest {
 protected:
  void SetUp() override {
    // The base SetUp comes first because bin_ is made inside its temporary directory. The variable
    // is given with a trailing slash, yet the tests expect the program as bin_ + "/qorvex" with a
    // single slash.
    QuillonVMPowerTest::SetUp();
    bin_ = dir_.Path("bin");
    mkdir(bin_.c_str(), 0755);
    bindir_ = std::make_unique<qtest::ScopedEnv>("QORVEX_BINDIR", (bin_ + "/").c_str());
    Preference_Init();
  }
  void TearDown() override {
    // The timeout is cleared while preferences are still initialized, so the short limit one test
    // sets does not carry over to the next.
    Preference_SetString(nullptr, QUILLON_VM_PREF_CONNECT_TIMEOUT);
    Preference_Exit();
    QuillonVMPowerTest::TearDown();
  }
  // A "qorvex" that writes its arguments, one a line, and ends.
  void RecordingProgram(const std::string &args) {
    // The script writes to a ".part" file and then renames it, so a reader of args finds either no
    // file or the complete list. "$0" comes first, which lets tests check the path the program was
    // started by as well as its arguments.
    std::string script = bin_ + "/qorvex";
    qtest::WriteFile(script, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > " + args +
                                 ".part\nmv " + args + ".part " + args + "\n");
    chmod(script.c_str(), 0755);
  }
  std::string bin_;
  std::unique_ptr<qtest::ScopedEnv> bindir_;
};

TEST_F(QuillonVMLaunchTest, AProgramThatStartsNothingGivesUpAfterTheLimitUsingLittleCPU) {
  QTEST_PRIVATE_RUN(places_);
  std::string cfg = dir_.Path("vm.rux");
  qtest::WriteFile(cfg, "config.version = \"8\"\n");
  std::string args = dir_.Path("args");
  RecordingProgram(args);
  ASSERT_NO_FATAL_FAILURE(OpenOffline(cfg));
  // Two seconds in place of the default 30 keeps the test short. The upper bound of 10 s below
  // also shows that the setting was used, since the default would run well past it.
  Preference_SetInt(2, QUILLON_VM_PREF_CONNECT_TIMEOUT);
  struct rusage before, after;
  // RUSAGE_SELF covers all threads of this process but not its children, so the workers' polling
  // is measured and the started script is not.
  getrusage(RUSAGE_SELF, &before);
  int64 start = WaitUntil_NowMs();
  QuillonVM_PowerOn(vm_, 0, nullptr, 1, nullptr, job_);
  // Read right after the call, before Await: the powering-on bit has to be set by the time the
  // call returns, and it must be gone again after the failure.
  EXPECT_TRUE(Power() & QUILLON_VMPOWER_POWERING_ON);
  EXPECT_EQ(Await(), QUILLON_ERROR_CANNOT_CONNECT_TO_VM);
  int64 took = WaitUntil_NowMs() - start;
  getrusage(RUSAGE_SELF, &after);
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 10000);
  double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
               (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
               (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
               (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
  // For a wait of 2000 ms the limit is 0.5 * 2000 / 1000 = 1 s of CPU. A loop that retried without
  // sleeping would use about 2 s on one core and fail.
  EXPECT_LT(cpu, 0.5 * took / 1000.0) << cpu << " s of CPU in " << took << " ms";
  EXPECT_FALSE(Power() & QUILLON_VMPOWER_POWERING_ON);
  // It was started as the desktop program with "-q", "-x" and the path.
  EXPECT_EQ(qtest::ReadFile(args), bin_ + "/qorvex\n-q\n-x\n" + cfg + "\n");
}

// Whether strace can follow a program here (a tracer may be refused); else
// *why says what it printed.
bool StraceWorks(std::string *why) {
  // The child sends both output streams into the report pipe, so strace's own error messages can
  // end up in *why. execlp returns only on failure, and the 127 that follows tells a missing
  // strace from one that ran but was refused.
  testChild::Child c = testChild::Child::Start([](int report, int) {
    dup2(report, STDOUT_FILENO);
    dup2(report, STDERR_FILENO);
    execlp("strace", "strace", "-f", "-qq", "-e", "trace=execve", "-o", "/dev/null", "true",
           (char *)nullptr);
    return 127;
  });
  std::string line;
  while (c.pid > 0 && c.ReadLine(&line, 10000)) {
    *why += line + " ";
  }
  int status = c.pid > 0 ? c.Finish(10000) : -1;
  if (status == 127) {
    *why = "strace is not installed";
  }
  return status == 0;
}

// What the library executes for a power-on in mode 1, as the kernel saw it:
// the test runs again under strace, following every process it starts.
TEST_F(QuillonVMLaunchTest, ThePowerOnExecutesTheDesktopProgramWithTheAbsolutePath) {
  QTEST_PRIVATE_RUN(places_);
  // The variable separates the two passes. The outer pass finds it unset, reruns the test under
  // strace with it set, and checks the trace; the inner pass does the actual power-on.
  const char *inner = getenv("QORVEX_TEST_UNDER_STRACE");
  if (inner == nullptr) {
    std::string why;
    if (!StraceWorks(&why)) {
      GTEST_SKIP() << "strace cannot follow programs here: " << why;
    }
    // One file a process ("execve.<pid>"), so that no call is split in two.
    std::string trace = dir_.Path("execve");
    std::string output;
    // strace cuts strings at 32 characters by default, so -s 4096 is needed for long temporary
    // paths to appear whole and match the expected call.
    int status = privateRun::RerunCurrentTest({"strace", "-ff", "-qq", "-s", "4096", "-e",
                                               "trace=execve", "-o", trace, "--"},
                                              "QORVEX_TEST_UNDER_STRACE", "1", &output, true);
    ASSERT_EQ(status, 0) << output;
    // The inner run names its program and configuration.
    size_t at = output.find("\nprogram ");
    size_t cfgAt = output.find("\nconfig ");
    ASSERT_NE(at, std::string::npos) << output;
    ASSERT_NE(cfgAt, std::string::npos) << output;
    // "\nprogram " is 9 characters and "\nconfig " is 8, hence the offsets. With at = 0 and the
    // path /b/qorvex, the next newline is at 18, so the length is 18 - 0 - 9 = 9, the path without
    // its line end.
    std::string program = output.substr(at + 9, output.find('\n', at + 1) - at - 9);
    std::string cfg = output.substr(cfgAt + 8, output.find('\n', cfgAt + 1) - cfgAt - 8);
    ASSERT_EQ(cfg[0], '/');
    // Spelled the way strace prints the call: the path, then the argument list. It stops after the
    // list because the environment that follows varies.
    std::string want = "execve(\"" + program + "\", [\"" + program + "\", \"-q\", \"-x\", \"" +
                       cfg + "\"], ";
    std::string lines;
    for (const auto &entry : std::filesystem::directory_iterator(dir_.Dir())) {
      if (entry.path().filename().string().compare(0, 7, "execve.") == 0) {
        lines += qtest::ReadFile(entry.path().string());
      }
    }
    size_t found = lines.find(want);
    ASSERT_NE(found, std::string::npos) << want << "\n" << lines;
    EXPECT_EQ(lines.find(want, found + 1), std::string::npos) << "executed twice:\n" << lines;
    std::string line = lines.substr(found, lines.find('\n', found) - found);
    // The call must also have succeeded: strace records failed attempts too, with -1 as the
    // result.
    EXPECT_NE(line.find(") = 0"), std::string::npos) << line;
    return;
  }
  // Inside: a relative path given to the open still reaches the program whole.
  std::string cfg = dir_.Path("vm.rux");
  qtest::WriteFile(cfg, "config.version = \"8\"\n");
  std::string args = dir_.Path("args");
  RecordingProgram(args);
  // The outer pass searches for these lines, so each begins after a newline. They carry absolute
  // paths, although the open below is given only "vm.rux".
  printf("\nprogram %s/qorvex\nconfig %s\n", bin_.c_str(), cfg.c_str());
  fflush(stdout);
  ASSERT_EQ(chdir(dir_.Dir().c_str()), 0);
  QuillonVM_Open(host_, nullptr, "vm.rux", QUILLON_VMOPEN_OFFLINE, nullptr, job_);
  ASSERT_EQ(Await(), QUILLON_OK);
  ASSERT_EQ(QuillonHandle_GetProperties(last_, QUILLON_PROP_JOB_HANDLE, &vm_, 0), QUILLON_OK);
  Preference_SetInt(1, QUILLON_VM_PREF_CONNECT_TIMEOUT);
  QuillonVM_PowerOn(vm_, 0, nullptr, QUILLON_LAUNCH_UI, nullptr, job_);
  EXPECT_EQ(Await(), QUILLON_ERROR_CANNOT_CONNECT_TO_VM);
  EXPECT_EQ(qtest::ReadFile(args), bin_ + "/qorvex\n-q\n-x\n" + cfg + "\n");
}

TEST_F(QuillonVMLaunchTest, WithoutADirectoryThereIsNoProgram) {
  QTEST_PRIVATE_RUN(places_);
  // The fixture's setting is dropped before the local one is made, so the two do not overlap. The
  // locals end with the test body, before TearDown runs.
  bindir_.reset();
  qtest::ScopedEnv noBindir("QORVEX_BINDIR", nullptr);
  qtest::ScopedEnv noInstall("VMINSTALL", nullptr);
  char *found = QuillonVM_FindUIProgram();
  EXPECT_EQ(found, nullptr);
  free(found);
  std::string cfg = dir_.Path("vm.rux");
  qtest::WriteFile(cfg, "config.version = \"8\"\n");
  ASSERT_NO_FATAL_FAILURE(OpenOffline(cfg));
  QuillonVM_PowerOn(vm_, 0, nullptr, 1, nullptr, job_);
  EXPECT_EQ(Await(), QUILLON_ERROR_CANNOT_CONNECT_TO_VM);
  // Only the directory of VMINSTALL matters: the last component, "other", is replaced by "qorvex".
  qtest::ScopedEnv install("VMINSTALL", "/opt/x/bin/other");
  found = QuillonVM_FindUIProgram();
  EXPECT_STREQ(found, "/opt/x/bin/qorvex");
  free(found);
}

} // namespace

namespace {

// Host services in the library's process, which start the stand-in VM process
// with its automation side in the test's run directory.
class QuillonVMHostedTest : public QuillonVMPowerTest {
 protected:
  QuillonVMHostedTest() { hostServices_ = true; }
  void SetUp() override {
    // Set before the base SetUp, so that the path is in place for anything started during setup.
    // The log path has to wait until after it because it lies in the test's directory.
    rux_ = std::make_unique<qtest::ScopedEnv>("QORVEX_RUX_FULLPATH", QORVEX_RUX_STANDIN);
    QuillonVMPowerTest::SetUp();
    log_ = dir_.Path("rux.log");
    ruxLog_ = std::make_unique<qtest::ScopedEnv>("QORVEX_RUX_STANDIN_LOG", log_.c_str());
    qtest::MakeSafeTmpDir();
    cfg_ = dir_.Path("vm.rux");
    qtest::WriteFile(cfg_, "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                           "guestOS = \"otherlinux\"\n");
  }
  void TearDown() override {
    // The library is shut down first, while both variables are still set, and only then are they
    // dropped.
    QuillonVMPowerTest::TearDown();
    ruxLog_.reset();
    rux_.reset();
  }
  // The stand-in's controls, then the run directory.
  void Controls(std::vector<std::string> controls) {
    controls.push_back("--automation-dir=" + places_.Run());
    // argv holds pointers into these strings. Keeping them in a member makes them last as long as
    // the fixture rather than just this call; the pointer array itself is local and ends with a
    // null.
    args_ = controls;
    std::vector<const char *> argv;
    for (const std::string &a : args_) {
      argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    ASSERT_EQ(VMHS_SetRuxExtraArgs(QuillonHost_GetCurrent()->vmhs, argv.data()), 0);
  }
  void OpenRegistered() {
    QuillonVM_Open(host_, nullptr, cfg_.c_str(), 0, nullptr, job_);
    ASSERT_EQ(Await(), QUILLON_OK);
    ASSERT_EQ(QuillonHandle_GetProperties(last_, QUILLON_PROP_JOB_HANDLE, &vm_, 0), QUILLON_OK);
  }
  std::string Text() {
    // Stays null when the job has no text, which then reads as an empty string. The text is copied
    // before it is freed.
    char *text = nullptr;
    QuillonHandle_GetProperties(last_, QUILLON_PROP_JOB_ERROR_TEXT, &text, 0);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
  }

  std::unique_ptr<qtest::ScopedEnv> rux_, ruxLog_;
  std::vector<std::string> args_;
  std::string cfg_, log_;
};

TEST_F(QuillonVMHostedTest, APowerOnThroughHostServicesEndsConnected) {
  QTEST_PRIVATE_RUN(places_);
  ASSERT_NO_FATAL_FAILURE(Controls({}));
  ASSERT_NO_FATAL_FAILURE(OpenRegistered());
  EXPECT_FALSE(HasChannel());
  QuillonVM_PowerOn(vm_, 0, nullptr, QUILLON_LAUNCH_VMDB, nullptr, job_);
  EXPECT_EQ(Await(), QUILLON_OK) << qtest::ReadFile(log_);
  EXPECT_TRUE(HasChannel());
  EXPECT_TRUE(Power() & QUILLON_VMPOWER_POWERED_ON);
  EXPECT_FALSE(Power() & (QUILLON_VMPOWER_POWERING_ON | QUILLON_VMPOWER_POWERED_OFF));
  EXPECT_NE(qtest::ReadFile(log_).find("automation channel"), std::string::npos);

  QuillonVM_PowerOff(vm_, 0, job_);
  EXPECT_EQ(Await(), QUILLON_OK);
  EXPECT_TRUE(AwaitNoChannel());
  EXPECT_TRUE(Power() & QUILLON_VMPOWER_POWERED_OFF);
}

TEST_F(QuillonVMHostedTest, AFailedPowerOnGivesTheMappedCodeAndTheText) {
  QTEST_PRIVATE_RUN(places_);
  const char text[] = "The configuration file does not specify a guest operating system.";
  // The control carries a host services error and its text, separated by a colon. The job must
  // turn -44 into the library's own code and pass the text on, so both are checked.
  ASSERT_NO_FATAL_FAILURE(Controls({std::string("--fail-power-on=-44:") + text}));
  ASSERT_NO_FATAL_FAILURE(OpenRegistered());
  QuillonVM_PowerOn(vm_, 0, nullptr, QUILLON_LAUNCH_VMDB, nullptr, job_);
  EXPECT_EQ(Await(), QUILLON_ERROR_NO_GUEST_OS_INSTALLED);
  EXPECT_NE(Text().find(text), std::string::npos) << Text();
  EXPECT_FALSE(Power() & (QUILLON_VMPOWER_POWERING_ON | QUILLON_VMPOWER_POWERED_ON));
}

// Mode 1 with our desktop program as "qorvex": it powers the VM on through
// host services of its own, and the power-on here ends once the VM process
// answers.
TEST_F(QuillonVMLaunchTest, TheDesktopProgramBringsUpTheVMProcess) {
  QTEST_PRIVATE_RUN(places_);
  std::string cfg = dir_.Path("vm.rux");
  qtest::WriteFile(cfg, "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                        "guestOS = \"otherlinux\"\n");
  ASSERT_EQ(symlink(QORVEX_DESKTOP_STANDIN, (bin_ + "/qorvex").c_str()), 0);
  std::string desktopLog = dir_.Path("desktop.log");
  // These variables are set in this process before the power-on because the desktop program, and
  // the VM process it starts in turn, inherit them.
  qtest::ScopedEnv rux("QORVEX_RUX_FULLPATH", QORVEX_RUX_STANDIN);
  qtest::ScopedEnv ruxLog("QORVEX_RUX_STANDIN_LOG", dir_.Path("rux.log").c_str());
  qtest::ScopedEnv log("QORVEX_DESKTOP_STANDIN_LOG", desktopLog.c_str());
  qtest::ScopedEnv run("QORVEX_DESKTOP_STANDIN_RUN_DIR", places_.Run().c_str());
  ASSERT_NO_FATAL_FAILURE(OpenOffline(cfg));
  QuillonVM_PowerOn(vm_, 0, nullptr, QUILLON_LAUNCH_UI, nullptr, job_);
  // The wait is longer than the library's default limit of 30 s, so a failed connection shows up
  // as the library's own error and not as the test giving up first.
  EXPECT_EQ(Await(40000), QUILLON_OK) << qtest::ReadFile(desktopLog);
  EXPECT_TRUE(HasChannel());
  EXPECT_TRUE(Power() & QUILLON_VMPOWER_POWERED_ON);
  EXPECT_NE(qtest::ReadFile(desktopLog).find("start " + cfg + "\nopen 0\n"), std::string::npos)
      << qtest::ReadFile(desktopLog);
  // Powered off from here, the VM process ends, and with it the program.
  QuillonVM_PowerOff(vm_, 0, job_);
  EXPECT_EQ(Await(), QUILLON_OK);
  EXPECT_TRUE(AwaitNoChannel());
}

} // namespace

namespace {

// Counts callback runs. It is a global because the callback is registered with null client data.
int questionsSeen = 0;
void SeeQuestion(QuillonHandle, int32, QuillonHandle, void *) {
  questionsSeen++; // leaves the question to the client
}

class QuillonVMQuestionTest : public QuillonVMHostedTest {
 protected:
  std::string Node() {
    char *path = nullptr;
    EXPECT_EQ(QuillonHandle_GetVmdb(vm_, nullptr, &path, nullptr), QUILLON_OK);
    std::string out = path != nullptr ? path : "";
    free(path);
    return out;
  }
  // Posts a question event below the VM's node in one commit; its path.
  std::string Ask(const char *choiceType, int32 defaultChoice) {
    // All fields are written in one transaction, so a watcher sees the event only once it is
    // complete. The new index is created relative to the VM's node and then made absolute; the
    // field names are appended directly, so the path has to end in a slash.
    VmdbCtx *ctx = QuillonHost_GetCurrent()->ctx;
    char rel[VMDB_MAX_PATH];
    char event[VMDB_MAX_PATH];
    EXPECT_EQ(Vmdb_SetCurrentPath(ctx, Node().c_str()), 0);
    EXPECT_GE(Vmdb_BeginTransaction(ctx), 0);
    EXPECT_GE(Vmdb_NewArrayIndex(ctx, "msg/event/#", rel), 0);
    EXPECT_GE(Vmdb_GetAbsPath(ctx, rel, event), 0);
    std::string e = event;
    Vmdb_Set(ctx, (e + "text/").c_str(), "Go on?");
    Vmdb_Set(ctx, (e + "id/").c_str(), "msg.question.goOn");
    Vmdb_SetInt(ctx, (e + "defaultChoice/").c_str(), defaultChoice);
    Vmdb_SetInt(ctx, (e + "cancelChoice/").c_str(), -1);
    Vmdb_Set(ctx, (e + "choiceType/").c_str(), choiceType);
    Vmdb_SetBool(ctx, (e + "prompt/").c_str(), TRUE);
    Vmdb_Set(ctx, (e + "type/").c_str(), "question");
    EXPECT_GE(Vmdb_EndTransaction(ctx, TRUE), 0);
    return e;
  }
  // The question's choice once one is set, within 20 s; "(unset)" otherwise.
  std::string AwaitChoice(const std::string &event, bool expectOne) {
    // When no choice is expected, half a second without one is taken as proof; the full 20 s would
    // be spent on every successful run. The value is read at least once, and any choice that
    // appears ends the wait early.
    int64 deadline = WaitUntil_NowMs() + (expectOne ? 20000 : 500);
    std::string choice;
    do {
      QuillonAsyncOp_LockPoll(); // the watch runs in a turn of the workers
      QuillonAsyncOp_UnlockPoll();
      choice = VmdbTestRead(QuillonHost_GetCurrent()->ctx, (event + "input/choice/").c_str());
    } while (choice == "(unset)" && WaitUntil_RemainingMs(deadline) > 0 && (sched_yield(), true));
    return choice;
  }
};

TEST_F(QuillonVMQuestionTest, AQuestionNobodyTakesGetsItsDefaultAndAnAnswerComesOnce) {
  QTEST_PRIVATE_RUN(places_);
  ASSERT_NO_FATAL_FAILURE(Controls({}));
  ASSERT_NO_FATAL_FAILURE(OpenRegistered());
  std::string first = Ask("yesNo", 1);
  EXPECT_EQ(AwaitChoice(first, true), "1");
  int32 count = -1;
  // Passing null for the lists asks for the count alone. Starting from -1 shows that the call
  // really wrote the 0, which the polling loop further down also needs in order to start.
  EXPECT_EQ(QuillonVM_GetPendingQuestions(vm_, nullptr, &count), QUILLON_OK);
  EXPECT_EQ(count, 0);

  // With a client taking VM messages, the question waits for its answer.
  ASSERT_EQ(QuillonHandle_AddEventCallback(vm_, QUILLON_EVENT_VM_MESSAGE, SeeQuestion, nullptr),
            QUILLON_OK);
  questionsSeen = 0;
  std::string second = Ask("okCancel", 0);
  int64 deadline = WaitUntil_NowMs() + 20000;
  while (count == 0 && WaitUntil_RemainingMs(deadline) > 0) {
    QuillonAsyncOp_LockPoll();
    QuillonAsyncOp_UnlockPoll();
    QuillonVM_GetPendingQuestions(vm_, nullptr, &count);
  }
  QuillonHandle *lists = nullptr;
  ASSERT_EQ(QuillonVM_GetPendingQuestions(vm_, &lists, &count), QUILLON_OK);
  // Fatal on purpose: lists[0] is read next and exists only when there is a question.
  ASSERT_EQ(count, 1);
  EXPECT_EQ(questionsSeen, 1);
  char *messageId = nullptr;
  char *choices = nullptr;
  EXPECT_EQ(QuillonPropertyList_GetProperties(lists[0], 64009, &messageId, 64008, &choices, 0),
            QUILLON_OK);
  // This is the second question put to the VM. The first, though already answered by its default,
  // still counts in the numbering.
  EXPECT_STREQ(messageId, "2");
  // Each choice takes two lines, its number and then its label, so OK/Cancel gives 0 with Ok and 1
  // with Cancel.
  EXPECT_STREQ(choices, "0\nOk\n1\nCancel\n");
  // The caller owns both the reference to each list and the array. Releasing them does not answer
  // the question, which is addressed by its message id below.
  Quillon_ReleaseHandle(lists[0]);
  free(lists);
  // The default here is 0, so an automatic answer would show up as "0" and not as "(unset)".
  EXPECT_EQ(AwaitChoice(second, false), "(unset)");
  EXPECT_TRUE(Power() & QUILLON_VMPOWER_QUESTION);

  EXPECT_EQ(QuillonVM_AnswerQuestion(vm_, "7", 0), QUILLON_INVALID_ARG);
  // Answered elsewhere meanwhile: a second answer is refused.
  ASSERT_EQ(Vmdb_SetInt(QuillonHost_GetCurrent()->ctx, (second + "input/choice/").c_str(), 1), 0);
  EXPECT_EQ(QuillonVM_AnswerQuestion(vm_, messageId, 0), 4004);
  // The refused answer was 0, so a remaining "1" shows that the earlier choice was not
  // overwritten.
  EXPECT_EQ(VmdbTestRead(QuillonHost_GetCurrent()->ctx, (second + "input/choice/").c_str()), "1");
  free(messageId);
  free(choices);
}

} // namespace
