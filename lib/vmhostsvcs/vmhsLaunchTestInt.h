// Host services in a test that starts VM processes: the stand-in process as
// the executable, its log in the test's folder, and helpers that read the log
// and wait for the stand-in to end.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "lib/file/pathUtil.h"
#include "lib/vmhostsvcs/vmhsLaunchInt.h"
#include "lib/vmhostsvcs/vmhsTestInt.h"

class VmhsLaunchFixture : public VmhsFixture {
 protected:
  void SetUp() override {
    VmhsFixture::SetUp();
    log_.reset(new qtest::ScopedEnv("QORVEX_RUX_STANDIN_LOG", Path("standin.log").c_str()));
    rux_.reset(); // the old value comes back before the new one is set
    rux_.reset(new qtest::ScopedEnv("QORVEX_RUX_FULLPATH", QORVEX_RUX_STANDIN));
    // The private folder is chosen once per process, maybe in an earlier
    // test's folder, which is gone by now.
    char *safe = Util_GetSafeTmpDir(TRUE);
    std::string dir = safe != nullptr ? safe : "";
    free(safe);
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
      mkdir(dir.substr(0, slash).c_str(), 0700);
      if (slash == std::string::npos) {
        break;
      }
    }
    safeDir_ = dir;
  }

  std::string Log() const { return Read("standin.log"); }
  bool Logged(const std::string &line) const {
    return ("\n" + Log()).find("\n" + line + "\n") != std::string::npos;
  }
  // The pid of the stand-in started last, from its log; -1 when none.
  pid_t LastPid() const {
    std::string log = "\n" + Log();
    size_t at = log.rfind("\npid ");
    return at == std::string::npos ? -1 : (pid_t)atoi(log.c_str() + at + 5);
  }
  // Runs the loop until the last stand-in has ended and is reaped (by host
  // services or here): its exit status, or -1.
  int WaitStandin() {
    pid_t pid = LastPid();
    int status = -1;
    bool ended = Until([&] {
      return pid > 0 && (VMHSLaunchReaped(pid, &status) || waitpid(pid, &status, WNOHANG) == pid);
    });
    if (!ended) {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  VMHSVMRecord *Record(const std::string &vm) { return vmhs_->vms.at(vm); }

  // A command to the VM vm_; runs the loop until a command has a final
  // status, and gives that status; vm_'s connection state.
  std::string Cmd(const std::string &op) { return Command(vm_ + "cmd/##", op); }
  std::string Await(const std::string &cmd) {
    Until([&] {
      std::string s = Get(cmd + "status/");
      return s == "done" || s == "error";
    });
    return Get(cmd + "status/");
  }
  uint32 State() { return Record(vm_)->cnxState; }

  std::unique_ptr<qtest::ScopedEnv> log_;
  std::string safeDir_;
  std::string vm_;
};
