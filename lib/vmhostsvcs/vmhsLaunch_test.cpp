// Starting a VM's process: the command line it gets, the executable chosen for
// a VM, the daemon's socket directory, and the hand-shake with a stand-in that
// listens, ends first, never listens or lets another process answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "lib/file/pathUtil.h"
#include "lib/misc/waitUntil.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"
#include "lib/vmhostsvcs/vmhsLaunchTestInt.h"

namespace {

const char kVm[] =
    "config.version = \"8\"\nvirtualHW.version = \"4\"\ndisplayName = \"Launched\"\n";

class VmhsLaunch : public VmhsLaunchFixture {
 protected:
  // The time limit set by a test is a preference of the whole process, so it is cleared here;
  // otherwise a limit of 1 second could carry over to the next test.
  void TearDown() override {
    Preference_SetString(nullptr, VMHS_PREF_LAUNCH_TIMEOUT);
    VmhsLaunchFixture::TearDown();
  }

  // Starts the stand-in for the VM file; the pid (-1 when none started).
  VmdbResult Exec(const std::vector<std::string> &extra, pid_t *pid, VmdbPipe **pipe) {
    // On success the pipe carries one reference that belongs to the test; Finish gives it back.
    return VMHSVMExecRUX(vmhs_, QORVEX_RUX_STANDIN, extra, Path("vm.rux").c_str(), pipe, pid);
  }
  // Closes our end and waits for the stand-in to end: its exit status.
  int Finish(pid_t pid, VmdbPipe *pipe) {
    if (pipe != nullptr) {
      pipe->release(pipe);
    }
    int status = -1;
    if (WaitUntil_Process(pid, 10000, &status) != 1) {
      kill(pid, SIGKILL);
      WaitUntil_Process(pid, 10000, &status);
      return -1;
    }
    // Death by a signal is reported as 128 plus its number: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static std::vector<std::string> Cmdline(pid_t pid) {
    // The kernel ends each argument here with a NUL byte, so splitting at NUL keeps an argument
    // with spaces whole. The process must still be running: for a zombie the file reads as empty.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) {
      args.push_back(arg);
    }
    return args;
  }
  std::string Id() {
    // The id is a hash made from the configuration path and the host id, so repeated launches of
    // the same VM share one id and one socket name.
    char *id = VMHSHashFile(Path("vm.rux").c_str(), vmhs_->hostId.c_str());
    std::string out = id != nullptr ? id : "";
    free(id);
    return out;
  }
};

TEST_F(VmhsLaunch, TheProcessGetsItsArgumentsInOrder) {
  ASSERT_EQ(Start(), 0);
  Manage("vm.rux", kVm);
  struct Case {
    const char *name;
    std::vector<std::string> extra;
  } cases[] = {
      {"no extra arguments", {}},
      {"two extra arguments", {"--delay=0", "with space"}},
  };
  // Without the daemon flags the socket lies in the private folder that SetUp recreated.
  std::string dir = safeDir_;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = -1;
    VmdbPipe *pipe = nullptr;
    ASSERT_EQ(Exec(c.extra, &pid, &pipe), 0);
    std::vector<std::string> want = {QORVEX_RUX_STANDIN};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    want.push_back("-@");
    want.push_back("pipe=" + dir + "/rux" + Id() + ";vm=" + Id());
    want.push_back(Path("vm.rux"));
    EXPECT_EQ(Cmdline(pid), want);
    EXPECT_EQ(Finish(pid, pipe), 0);
  }
}

TEST_F(VmhsLaunch, TheDebugFlagOfAVMChoosesTheDebugExecutable) {
  ASSERT_EQ(Start(), 0);
  std::string vm = Manage("vm.rux", kVm);
  ASSERT_EQ(Set(host_ + "setup/ruxFilePath/release/", "/opt/q/release/rux"), 0);
  ASSERT_EQ(Set(host_ + "setup/ruxFilePath/debug/", "/opt/q/debug/rux"), 0);
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "release");
    ASSERT_EQ(Set(vm + "rux/cfgState/val/opt/runWithDebugInfo/", debug ? "1" : "0"), 0);
    // Starts as the opposite of the expected value, so the check below passes only if the call
    // writes the flag.
    Bool flag = !debug;
    char *exe = nullptr;
    ASSERT_EQ(VMHSGetRUX(vmhs_, Path("vm.rux").c_str(), &flag, &exe), 0);
    EXPECT_EQ(flag != FALSE, debug);
    EXPECT_STREQ(exe, debug ? "/opt/q/debug/rux" : "/opt/q/release/rux");
    free(exe);
  }
  // The loop ended with the debug option on, so the emptied debug path is the one looked up; the
  // release path is still set but is not used instead.
  ASSERT_EQ(Set(host_ + "setup/ruxFilePath/debug/", ""), 0);
  Bool flag = FALSE;
  char *exe = nullptr;
  EXPECT_EQ(VMHSGetRUX(vmhs_, Path("vm.rux").c_str(), &flag, &exe), VMDB_E_FAIL);
  EXPECT_EQ(exe, nullptr);
}

TEST_F(VmhsLaunch, TheDaemonDirectorySkipsNamesOthersCouldReach) {
  std::string base = Path("tmp") + "/vmhsdaemon-" + std::to_string(geteuid());
  struct Case {
    const char *name;
    // Where a case needs exact mode bits it calls chmod after mkdir, because the umask can take
    // bits away from the mode given to mkdir.
    std::function<void()> make; // what lies at the first name beforehand
    std::string want;
  } cases[] = {
      {"nothing there", [] {}, base},
      {"our own directory", [&] { mkdir(base.c_str(), 0700); }, base},
      {"set-group-id is ignored", [&] { mkdir(base.c_str(), 0700), chmod(base.c_str(), 02700); },
       base},
      {"a link to a good directory",
       [&] {
         mkdir(Path("elsewhere").c_str(), 0700);
         symlink(Path("elsewhere").c_str(), base.c_str());
       },
       base + "-0"},
      {"mode 0755", [&] { mkdir(base.c_str(), 0700), chmod(base.c_str(), 0755); }, base + "-0"},
      {"a plain file", [&] { qtest::WriteFile(base, "x"); }, base + "-0"},
      {"the first two taken",
       [&] {
         mkdir(base.c_str(), 0700), chmod(base.c_str(), 0711);
         qtest::WriteFile(base + "-0", "x");
       },
       base + "-1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    char *dir = VMHSGetSafeTmpDirDaemon();
    EXPECT_EQ(dir != nullptr ? dir : "(null)", c.want);
    struct stat st;
    // lstat does not follow links, so a link to a directory would fail the check below.
    ASSERT_EQ(lstat(c.want.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    free(dir);
    // Clears the names a case can have used, so that the next one starts from nothing. A link
    // counts as no directory here and is unlinked, which leaves its target alone.
    for (const std::string &p : {base, base + "-0", base + "-1"}) {
      if (lstat(p.c_str(), &st) == 0) {
        S_ISDIR(st.st_mode) ? rmdir(p.c_str()) : unlink(p.c_str());
      }
    }
  }
  // Only root can give a directory away, so this case is left out for other users. The mode is a
  // good 0700, so the owner alone makes the name unusable.
  if (geteuid() == 0) {
    SCOPED_TRACE("a directory of another user");
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(chown(base.c_str(), 65534, 65534), 0);
    char *dir = VMHSGetSafeTmpDirDaemon();
    EXPECT_EQ(dir != nullptr ? dir : "(null)", base + "-0");
    free(dir);
  }
}

TEST_F(VmhsLaunch, TheDaemonFlagGivesTheProcessASessionAndNullStreams) {
  ASSERT_EQ(Start(VMHS_FLAG_SINGLE_USER | VMHS_FLAG_REDUCED), 0);
  Manage("vm.rux", kVm);
  pid_t pid = -1;
  VmdbPipe *pipe = nullptr;
  ASSERT_EQ(Exec({}, &pid, &pipe), 0);
  std::string dir = Path("tmp") + "/vmhsdaemon-" + std::to_string(geteuid());
  std::vector<std::string> args = Cmdline(pid);
  // With no extra arguments there are four: the executable, "-@", the pipe argument and the
  // configuration path; index 2 is thus the pipe argument.
  ASSERT_EQ(args.size(), 4u) << testing::PrintToString(args) << Read("standin.log");
  EXPECT_EQ(args[2], "pipe=" + dir + "/rux" + Id() + ";vm=" + Id());
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Finish(pid, pipe), 0);
  std::string log = Read("standin.log");
  EXPECT_NE(log.find("session own\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("stream /dev/null\nstream /dev/null\nstream /dev/null\n") != std::string::npos,
            true)
      << log;
}

TEST_F(VmhsLaunch, AProcessThatDoesNotAnswerEndsTheLaunch) {
  ASSERT_EQ(Start(VMHS_FLAG_SINGLE_USER | VMHS_FLAG_REDUCED), 0);
  Manage("vm.rux", kVm);
  struct Case {
    const char *name;
    // 30 seconds is only an upper bound for the cases that should fail on their own; the one that
    // never listens has to use up its limit, so it gets 1.
    const char *limit; // seconds
    const char *exe;
    std::vector<std::string> extra;
    VmdbResult want;
    const char *warning;
  } cases[] = {
      {"ends before listening",
       "30",
       QORVEX_RUX_STANDIN,
       {"--exit-before-listen"},
       VMDB_E_LAUNCH_FAILED,
       "The RUX process died prematurely\n"},
      {"missing executable",
       "30",
       "/nonexistent/qorvex-rux",
       {},
       VMDB_E_LAUNCH_FAILED,
       "unable to exec the RUX process: No such file or directory\n"},
      {"never listens",
       "1",
       QORVEX_RUX_STANDIN,
       {"--never-listen"},
       VMDB_E_CONNECT_FAILED,
       "did not listen on"},
      {"another process answers",
       "30",
       QORVEX_RUX_STANDIN,
       {"--listen-in-child"},
       VMDB_E_CONNECT_FAILED,
       "is not the RUX process\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Preference_SetString(c.limit, VMHS_PREF_LAUNCH_TIMEOUT);
    pid_t pid = -1;
    VmdbPipe *pipe = nullptr;
    Bool logOnly = Warning_IsLogOnly();
    // Warnings have to reach stderr to be captured; the old setting is put back before the first
    // check.
    Warning_SetLogOnly(FALSE);
    testing::internal::CaptureStderr();
    VmdbResult r = VMHSVMExecRUX(vmhs_, c.exe, c.extra, Path("vm.rux").c_str(), &pipe, &pid);
    std::string err = testing::internal::GetCapturedStderr();
    Warning_SetLogOnly(logOnly);
    EXPECT_EQ(r, c.want) << Read("standin.log");
    EXPECT_EQ(pipe, nullptr);
    EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    // Holds for the missing executable too: the child is started first and the exec fails inside
    // it.
    ASSERT_GT(pid, 0);
    errno = 0;
    // -1 with ECHILD means the launch has already reaped the child; 0 would mean it still runs,
    // and its pid that it was a zombie until now.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the child was left unreaped";
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(VmhsLaunch, ASocketNameTooLongIsRefusedBeforeAnythingStarts) {
  std::string deep = Path("tmp");
  // Each pass adds 14 characters and creates one level, until the directory alone has at least
  // 120; a Unix socket address on Linux holds 108 bytes.
  while (deep.size() < 120) {
    deep += "/deeper-folder";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep;
  }
  // The old override has to end before the new one begins; in a single reset the new value would
  // be set first and then undone by the old object's destructor.
  tmp_.reset();
  tmp_.reset(new qtest::ScopedEnv("TMPDIR", deep.c_str()));
  ASSERT_EQ(Start(VMHS_FLAG_SINGLE_USER | VMHS_FLAG_REDUCED), 0);
  Manage("vm.rux", kVm);
  // Starts at 0 so that the -1 checked below must come from the call, which shows that no process
  // was started.
  pid_t pid = 0;
  VmdbPipe *pipe = nullptr;
  EXPECT_EQ(Exec({}, &pid, &pipe), VMDB_E_CONNECT_FAILED);
  EXPECT_EQ(pid, -1);
}

} // namespace
