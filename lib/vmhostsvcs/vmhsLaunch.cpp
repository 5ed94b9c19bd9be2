// Starting a managed VM's process. The process gets the name of a UNIX socket
// on its command line; we connect as soon as it listens there and check that
// the peer is the child we started, then run a database connection over it.
//
// What must stay true:
// - Between fork and exec the child calls only async-signal-safe functions:
//   the argument vector, the environment and the password entry are made
//   before the fork, and an exec failure travels back through a close-on-exec
//   pipe.
// - The hand-shake never spins: it backs off from 1 ms to 50 ms and ends after
//   the preference's limit, killing and reaping the child.
// - A process that got connected is reaped as soon as it ends: its pid
//   descriptor wakes the loop, so no zombie is left and no signal handler is
//   needed. When the instance goes first, its watches leave the poll and their
//   descriptors are closed; the process is reaped once it is seen ended (at
//   the next launch or the next instance's end).
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "lib/file/file.h"
#include "lib/file/pathUtil.h"
#include "lib/misc/panic.h"
#include "lib/misc/waitUntil.h"
#include "lib/ssl/ssl.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsLaunchInt.h"

extern char **environ;

struct VMHSVMLaunchCallback {
  VMHSVMLaunchCbFn fn;
  void *arg;
  VMHSVMLaunchCallback *next;
};

// ---- The daemon's temporary directory

// A directory of ours that nobody else may enter: not a link, our owner, and
// exactly 0700 once the set-group-id bit is ignored.
static bool VMHSDaemonDirUsable(const char *path) {
  if (mkdir(path, 0700) == 0) {
    return true;
  }
  if (errno != EEXIST) {
    return false;
  }
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 07777 & ~S_ISGID) == 0700;
}

char *VMHSGetSafeTmpDirDaemon(void) {
  char *base = File_GetTmpDir(TRUE);
  if (base == nullptr) {
    Warning("GetSafeTmpDirDaemon: Out of memory error.\n");
    return nullptr;
  }
  std::string candidate = std::string(base) + "/vmhsdaemon-" + std::to_string(geteuid());
  for (int counter = -1; counter < 100; counter++) {
    std::string path = candidate;
    if (counter >= 0) {
      path += "-" + std::to_string(counter);
    }
    if (VMHSDaemonDirUsable(path.c_str())) {
      free(base);
      return strdup(path.c_str());
    }
  }
  free(base);
  return nullptr;
}

// ---- The executable

VmdbResult VMHSGetRUX(VMHSState *vmhs, const char *cfgPath, Bool *debug, char **path) {
  *debug = FALSE;
  *path = nullptr;
  VmdbCtx *ctx = nullptr;
  VmdbResult ret = Vmdb_CloneCtx(vmhs->ctx, VMDB_CLONE_USER | VMDB_CLONE_PATH, &ctx);
  char vmPath[VMDB_MAX_PATH];
  if (ret >= 0) {
    ret = VMHSVMNodePath(cfgPath, vmhs->hostId.c_str(), vmPath);
  }
  if (ret >= 0) {
    Bool flag = FALSE;
    std::string opt = std::string(vmPath) + "rux/cfgState/val/opt/runWithDebugInfo/";
    if (Vmdb_GetBool(ctx, opt.c_str(), &flag) == VMDB_S_OK) {
      *debug = flag;
    }
    std::string exe = VmdbText_Get(ctx, vmhs->hostPath + (*debug ? "setup/ruxFilePath/debug/"
                                                                 : "setup/ruxFilePath/release/"));
    if (exe.empty()) {
      Warning("VMHSGetRUX failed: Empty ruxFilePath\n");
      ret = VMDB_E_FAIL;
    } else {
      *path = strdup(exe.c_str());
      ret = *path != nullptr ? VMDB_S_OK : VMDB_E_NO_MEMORY;
    }
  }
  Vmdb_FreeCtx(ctx);
  return ret;
}

// ---- The process start

// Everything the child needs, made before the fork.
struct VMHSExecPlan {
  std::string exe;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char *> argv;
  std::vector<char *> envp;
  bool daemon = false; // flag bit 2: own session, null streams, our user's environment
  int nullFd = -1;
  int errFd = -1; // write end of the close-on-exec pipe
  struct rlimit as;
};

// The environment with USER, HOME and SHELL of the effective user.
static void VMHSExecUserEnv(VMHSExecPlan *plan) {
  for (char **e = environ; e != nullptr && *e != nullptr; e++) {
    plan->env.push_back(*e);
  }
  struct passwd pw;
  struct passwd *found = nullptr;
  std::vector<char> buf(8192);
  int err = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
  if (err != 0 || found == nullptr) {
    Warning("Failed to lookup user with uid: %d. Reason: %s\n", (int)geteuid(),
            err != 0 ? strerror(err) : "no such user");
    return;
  }
  const std::pair<const char *, const char *> vars[] = {
      {"USER=", pw.pw_name}, {"HOME=", pw.pw_dir}, {"SHELL=", pw.pw_shell}};
  for (const auto &v : vars) {
    size_t n = strlen(v.first);
    for (auto it = plan->env.begin(); it != plan->env.end();) {
      it = it->compare(0, n, v.first) == 0 ? plan->env.erase(it) : it + 1;
    }
    plan->env.push_back(std::string(v.first) + (v.second != nullptr ? v.second : ""));
  }
}

// The child between fork and exec: async-signal-safe calls only.
[[noreturn]] static void VMHSExecChild(const VMHSExecPlan *plan) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) {
    sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setrlimit(RLIMIT_AS, &plan->as);
  if (plan->daemon) {
    if (geteuid() != getuid()) {
      setresuid(geteuid(), (uid_t)-1, (uid_t)-1);
    }
    for (int fd = 0; fd <= 2; fd++) {
      if (plan->nullFd < 0 || dup2(plan->nullFd, fd) < 0) {
        close(fd);
      }
    }
    setsid();
  }
  if (plan->errFd > 3) {
    close_range(3, (unsigned)plan->errFd - 1, 0);
  }
  close_range((unsigned)plan->errFd + 1, ~0u, 0);
  execve(plan->exe.c_str(), plan->argv.data(), plan->envp.data());
  int err = errno;
  ssize_t n = write(plan->errFd, &err, sizeof err);
  (void)n;
  _exit(1);
}

// Kills the child and waits for it; the launch has given up on it.
static void VMHSExecKill(pid_t pid) {
  kill(pid, SIGKILL);
  WaitUntil_Process(pid, 5000, nullptr);
}

// Connects to the socket once the child listens there. 0 with the descriptor.
static VmdbResult VMHSExecHandshake(VMHSState *vmhs, pid_t pid, const struct sockaddr_un *addr,
                                    const char *sockPath, int *fdOut) {
  int limitMs = Preference_GetInt(VMHS_LAUNCH_TIMEOUT_DEFAULT, VMHS_PREF_LAUNCH_TIMEOUT) * 1000;
  int64 deadline = WaitUntil_NowMs() + (limitMs > 0 ? limitMs : 0);
  int delayMs = 1;
  bool socketWarned = false;
  for (;;) {
    int status = 0;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w < 0) {
      Warning("waitpid failed errno = %s\n", strerror(errno));
      return VMDB_E_CONNECT_FAILED;
    }
    if (w > 0) {
      Warning("The RUX process died prematurely\n");
      return VMDB_E_LAUNCH_FAILED;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && !socketWarned) {
      Warning("VMHSVMExecRUX: socket[%s]: %s\n", sockPath, strerror(errno));
      socketWarned = true;
    }
    if (fd >= 0 && connect(fd, (const struct sockaddr *)addr, sizeof *addr) == 0) {
      *fdOut = fd;
      return VMDB_S_OK;
    }
    if (fd >= 0) {
      close(fd);
    }
    if (vmhs->progress != nullptr) {
      vmhs->progress();
    }
    int left = WaitUntil_RemainingMs(deadline);
    if (left <= 0) {
      Warning("VMHSVMExecRUX: the RUX process did not listen on %s within %d s\n", sockPath,
              limitMs / 1000);
      VMHSExecKill(pid);
      return VMDB_E_CONNECT_FAILED;
    }
    poll(nullptr, 0, delayMs < left ? delayMs : left);
    delayMs = delayMs * 2 < 50 ? delayMs * 2 : 50;
  }
}

// The peer of a connected socket must be the child, running as us.
static bool VMHSExecPeerIsChild(int fd, pid_t pid) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == pid &&
         cred.uid == geteuid();
}

VmdbResult VMHSVMExecRUX(VMHSState *vmhs, const char *exe, const std::vector<std::string> &extra,
                         const char *cfgPath, VmdbPipe **pipeOut, pid_t *pidOut) {
  *pipeOut = nullptr;
  if (pidOut != nullptr) {
    *pidOut = -1;
  }
  std::unique_ptr<char, decltype(&free)> id(VMHSHashFile(cfgPath, vmhs->hostId.c_str()), free);
  if (id == nullptr) {
    return VMDB_E_NO_MEMORY;
  }
  bool daemon = (vmhs->flags & VMHS_FLAG_REDUCED) != 0;
  std::unique_ptr<char, decltype(&free)> dir(
      daemon ? VMHSGetSafeTmpDirDaemon() : Util_GetSafeTmpDir(TRUE), free);
  if (dir == nullptr) {
    return VMDB_E_NO_MEMORY;
  }
  std::string sockPath = std::string(dir.get()) + "/rux" + id.get();
  std::string pipeArg = "pipe=" + sockPath + ";vm=" + id.get();
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (sockPath.size() + 1 > sizeof addr.sun_path || pipeArg.size() > 511) {
    Warning("VMHSVMExecRUX: the UNIX socket name is too long\n");
    return VMDB_E_CONNECT_FAILED;
  }
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);

  VMHSExecPlan plan;
  plan.exe = exe;
  plan.daemon = daemon;
  plan.args.push_back(exe);
  plan.args.insert(plan.args.end(), extra.begin(), extra.end());
  plan.args.push_back("-@");
  plan.args.push_back(pipeArg);
  plan.args.push_back(cfgPath);
  for (std::string &a : plan.args) {
    plan.argv.push_back(&a[0]);
  }
  plan.argv.push_back(nullptr);
  if (daemon) {
    VMHSExecUserEnv(&plan);
    for (std::string &e : plan.env) {
      plan.envp.push_back(&e[0]);
    }
    plan.envp.push_back(nullptr);
    plan.nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  } else {
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
      plan.envp.push_back(*e);
    }
    plan.envp.push_back(nullptr);
  }
  if (getrlimit(RLIMIT_AS, &plan.as) == 0) {
    plan.as.rlim_cur = plan.as.rlim_max;
  }
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    Warning("VMHSVMExecRUX: unable to fork(): %s\n", strerror(errno));
    if (plan.nullFd >= 0) {
      close(plan.nullFd);
    }
    return VMDB_E_LAUNCH_FAILED;
  }
  plan.errFd = errPipe[1];

  Log(VMHS_LOG "Exec()'ing %s\n", exe);
  pid_t pid = fork();
  if (pid == 0) {
    VMHSExecChild(&plan);
  }
  int forkErr = errno;
  close(errPipe[1]);
  if (plan.nullFd >= 0) {
    close(plan.nullFd);
  }
  if (pid < 0) {
    close(errPipe[0]);
    Warning("VMHSVMExecRUX: unable to fork(): %s\n", strerror(forkErr));
    return VMDB_E_LAUNCH_FAILED;
  }
  if (pidOut != nullptr) {
    *pidOut = pid;
  }
  // The pipe closes when exec succeeds, or carries the exec's errno.
  int execErr = 0;
  ssize_t n;
  do {
    n = WaitUntil_Fd(errPipe[0], POLLIN, 10000, nullptr) == 1
            ? read(errPipe[0], &execErr, sizeof execErr)
            : -2;
  } while (n == -1 && errno == EINTR);
  close(errPipe[0]);
  if (n == (ssize_t)sizeof execErr) {
    Warning("VMHSVMExecRUX: unable to exec the RUX process: %s\n", strerror(execErr));
  }

  int fd = -1;
  VmdbResult ret = VMHSExecHandshake(vmhs, pid, &addr, sockPath.c_str(), &fd);
  if (ret >= 0 && !VMHSExecPeerIsChild(fd, pid)) {
    Warning("VMHSVMExecRUX: the peer on %s is not the RUX process\n", sockPath.c_str());
    close(fd);
    VMHSExecKill(pid);
    ret = VMDB_E_CONNECT_FAILED;
  }
  if (ret < 0) {
    return ret;
  }
  int fl = fcntl(fd, F_GETFL);
  VERIFY(fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0);
  VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(fd, TRUE), TRUE);
  if (pipe == nullptr) {
    Warning("VMHSVMExecRUX: VmdbPipe_AllocOnStreams failed\n");
    close(fd);
    return VMDB_E_NO_MEMORY;
  }
  *pipeOut = pipe;
  return VMDB_S_OK;
}

// ---- Reaping the process

struct VMHSReapWatch {
  uint64 seq; // the poll registration's data
  pid_t pid;
  int fd; // the pid descriptor
  VmdbPoll *poll;
  VMHSState *vmhs; // the instance that started the process
};

enum { VMHS_REAPED_KEPT = 16 };

static std::mutex vmhsReapLock;
static std::vector<VMHSReapWatch> vmhsReapWatches;
static uint64 vmhsReapNextSeq = 1;
static std::deque<std::pair<pid_t, int>> vmhsReaped; // the last few, newest last
// Processes whose instance went before they ended: reaped when seen ended.
static std::vector<pid_t> vmhsReapOrphans;

// Keeps a reaped process's status for VMHSLaunchReaped; under vmhsReapLock.
static void VMHSReapNote(pid_t pid, int status) {
  Log(VMHS_LOG "The RUX process %d ended with status 0x%x\n", (int)pid, (unsigned)status);
  vmhsReaped.emplace_back(pid, status);
  if (vmhsReaped.size() > VMHS_REAPED_KEPT) {
    vmhsReaped.pop_front();
  }
}

static void VMHSReapReady(UPtr data) {
  VMHSReapWatch w = {0, -1, -1, nullptr, nullptr};
  {
    std::lock_guard<std::mutex> guard(vmhsReapLock);
    for (auto it = vmhsReapWatches.begin(); it != vmhsReapWatches.end(); ++it) {
      if (it->seq == (uint64)data) {
        w = *it;
        break;
      }
    }
  }
  if (w.pid < 0) {
    return;
  }
  int status = 0;
  pid_t r = waitpid(w.pid, &status, WNOHANG);
  if (r == 0) {
    return; // not ended after all: keep watching
  }
  std::lock_guard<std::mutex> guard(vmhsReapLock);
  for (auto it = vmhsReapWatches.begin(); it != vmhsReapWatches.end(); ++it) {
    if (it->seq == w.seq) {
      vmhsReapWatches.erase(it);
      break;
    }
  }
  w.poll->removeCallback(w.poll, VMDB_POLL_READ, VMHSReapReady, data);
  close(w.fd);
  if (r == w.pid) {
    VMHSReapNote(w.pid, status);
  }
}

// Reaps the orphans that have ended by now; under vmhsReapLock.
static void VMHSReapOrphansLocked(void) {
  for (auto it = vmhsReapOrphans.begin(); it != vmhsReapOrphans.end();) {
    int status = 0;
    pid_t r = waitpid(*it, &status, WNOHANG);
    if (r == 0) {
      ++it;
      continue;
    }
    if (r == *it) {
      VMHSReapNote(*it, status);
    }
    it = vmhsReapOrphans.erase(it);
  }
}

void VMHSLaunchForgetProcesses(VMHSState *vmhs) {
  std::vector<VMHSReapWatch> mine;
  {
    std::lock_guard<std::mutex> guard(vmhsReapLock);
    for (auto it = vmhsReapWatches.begin(); it != vmhsReapWatches.end();) {
      if (it->vmhs == vmhs) {
        mine.push_back(*it);
        it = vmhsReapWatches.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const VMHSReapWatch &w : mine) {
    w.poll->removeCallback(w.poll, VMDB_POLL_READ, VMHSReapReady, (UPtr)w.seq);
    close(w.fd);
  }
  std::lock_guard<std::mutex> guard(vmhsReapLock);
  for (const VMHSReapWatch &w : mine) {
    vmhsReapOrphans.push_back(w.pid);
  }
  VMHSReapOrphansLocked();
}

// Reaps the process once it ends, from the loop of vmhs's poll.
static void VMHSReapWhenEnded(VMHSState *vmhs, pid_t pid) {
  int fd = (int)syscall(SYS_pidfd_open, pid, 0); // close-on-exec by default
  if (fd < 0) {
    Warning(VMHS_LOG "Cannot watch the RUX process %d: %s\n", (int)pid, strerror(errno));
    return;
  }
  uint64 seq;
  {
    std::lock_guard<std::mutex> guard(vmhsReapLock);
    VMHSReapOrphansLocked();
    seq = vmhsReapNextSeq++;
    vmhsReapWatches.push_back({seq, pid, fd, vmhs->poll, vmhs});
  }
  if (vmhs->poll->addCallback(vmhs->poll, VMDB_POLL_READ, VMHSReapReady, (UPtr)seq, fd) < 0) {
    Warning(VMHS_LOG "Cannot watch the RUX process %d\n", (int)pid);
    std::lock_guard<std::mutex> guard(vmhsReapLock);
    vmhsReapWatches.pop_back();
    close(fd);
  }
}

Bool VMHSLaunchReaped(pid_t pid, int *status) {
  std::lock_guard<std::mutex> guard(vmhsReapLock);
  for (auto it = vmhsReaped.rbegin(); it != vmhsReaped.rend(); ++it) {
    if (it->first == pid) {
      if (status != nullptr) {
        *status = it->second;
      }
      return TRUE;
    }
  }
  return FALSE;
}

// ---- The launch

VmdbResult VMHSLaunchVM(VMHSState *vmhs, const char *vmPath, const char *cfgPath, uint32) {
  uint32 manageFlags = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(vmhs->vmLock);
    auto it = vmhs->vms.find(vmPath);
    if (it != vmhs->vms.end()) {
      manageFlags = it->second->manageFlags;
    }
  }
  Bool debug = FALSE;
  char *exe = nullptr;
  VmdbPipe *pipe = nullptr;
  char cnxPath[VMDB_MAX_PATH] = "";
  VmdbResult ret = VMHSGetRUX(vmhs, cfgPath, &debug, &exe);
  if (ret >= 0) {
    pid_t pid = -1;
    ret = VMHSVMExecRUX(vmhs, exe, vmhs->extraArgs, cfgPath, &pipe, &pid);
    if (ret >= 0) {
      VMHSReapWhenEnded(vmhs, pid);
    }
  }
  if (ret >= 0) {
    ret = VmdbCnx_Create(vmhs->db, VMDB_CNX_MODE_SUB, pipe, vmhs->poll, VMHSUser(vmhs), cnxPath);
  }
  if (ret >= 0) {
    static const char *const withMks[] = {"mks", "msg", "led", "guest", "status", nullptr};
    const char *const *subtrees = (manageFlags & VMHS_MANAGE_NO_MKS) != 0 ? withMks + 1 : withMks;
    ret = VMHS_ConnectVM(vmhs, vmPath, cnxPath, subtrees);
    if (ret > 0) {
      ret = VMDB_S_OK;
    }
  }
  free(exe);
  if (pipe != nullptr) {
    pipe->release(pipe);
  }
  if (ret < 0) {
    Warning("VMHSLaunchVM failed: %s\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}

// ---- A launch that failed, and the callbacks waiting for a launch

// Whether the last component of a path names a command element ("##...").
static bool VMHSLaunchIsCmdElement(const std::string &path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') {
    p.pop_back();
  }
  size_t slash = p.rfind('/');
  return p.compare(slash == std::string::npos ? 0 : slash + 1, 2, "##") == 0;
}

VmdbResult VMHSLaunchFailed(VMHSState *vmhs, const char *vmPath, VmdbResult code,
                            const char *errText) {
  auto it = vmhs->vms.find(vmPath);
  if (it == vmhs->vms.end()) {
    return VMDB_S_OK;
  }
  VMHSVMRecord *vm = it->second;
  switch (vm->cnxState) {
  case VMHS_CNX_LAUNCHING:
    VMHSVMSetDeferred(vm, FALSE);
    vm->cnxState = VMHS_CNX_NONE;
    break;
  case VMHS_CNX_NONE:
    break;
  case VMHS_CNX_MOUNTING:
    Log("Launch Error: VM state was mount\n");
    break;
  case VMHS_CNX_CONNECTED:
    break;
  case VMHS_CNX_UNMOUNTING:
    Log("Launch error: VM state was unmount\n");
    break;
  default:
    NOT_REACHED();
  }
  if (vm->cnxState <= VMHS_CNX_MOUNTING && !vm->pendingPowerReq.empty()) {
    VmdbCtx *ctx = vm->ctx;
    char saved[VMDB_MAX_PATH] = "";
    Vmdb_GetCurrentPath(ctx, saved);
    VMHSSetReqResult(ctx, vm->pendingPowerReq.c_str(), code, errText);
    std::string cmdPath = VmdbText_Get(ctx, vm->pendingPowerReq + "param/cmdPath/");
    if (!cmdPath.empty() && VMHSLaunchIsCmdElement(cmdPath)) {
      VMHSSetBusy(ctx, vm->vmPath.c_str(), cmdPath.c_str(), FALSE);
      VmdbCtx *clone = nullptr;
      if (Vmdb_CloneCtx(ctx, 15, &clone) < 0) {
        Log("Unable to complete command in separate context.  Hoping for the best.\n");
        clone = nullptr;
      }
      VMHSSetCmdResult(clone != nullptr ? clone : ctx, (cmdPath + "op/powerOn/").c_str(), code,
                       errText);
      Vmdb_FreeCtx(clone);
    }
    Vmdb_SetCurrentPath(ctx, saved);
    vm->pendingPowerReq.clear();
    vm->hasPendingSoftOption = false;
    vm->pendingSoftOption.clear();
  }
  VMHSVMCallLaunchCallbacks(vm, FALSE, errText);
  return VMDB_S_OK;
}

VmdbResult VMHSVMAddLaunchCallback(VMHSVMRecord *vm, VMHSVMLaunchCbFn fn, void *arg) {
  if (vm->cnxState >= VMHS_CNX_MOUNTING) {
    return VMDB_E_BAD_STATE;
  }
  VMHSVMLaunchCallback *entry = new VMHSVMLaunchCallback{fn, arg, nullptr};
  VMHSVMLaunchCallback **tail = &vm->launchCallbacks;
  while (*tail != nullptr) {
    tail = &(*tail)->next;
  }
  *tail = entry;
  return VMDB_S_OK;
}

void VMHSVMCallLaunchCallbacks(VMHSVMRecord *vm, Bool success, const char *errText) {
  while (vm->launchCallbacks != nullptr) {
    VMHSVMLaunchCallback *entry = vm->launchCallbacks;
    vm->launchCallbacks = entry->next;
    entry->fn(vm, success, errText, entry->arg);
    delete entry;
  }
}
