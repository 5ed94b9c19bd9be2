// The programs the VM client starts (display clients, the compatibility
// program): found beside the per-VM executable, started with only the
// descriptors their command line names, and always reaped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/file/file.h"
#include "lib/misc/waitUntil.h"
#include "lib/user/log.h"
#include "lib/vmclient/vmclientInt.h"
#include "lib/vmdb/vmdbText.h"

namespace {

// In the child, between fork and exec: async-signal-safe calls only.
// keep[count - 1] is the status pipe, which stays close-on-exec.
void VMClientChildCloseOthers(const int *keep, size_t count) {
  // sysconf can return -1 for "no fixed limit" or a very large number; either way the loop is
  // capped at 65536 close calls. It starts at 3, so the child inherits stdin, stdout and stderr.
  int limit = (int)sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) {
    limit = 65536;
  }
  for (int fd = 3; fd < limit; fd++) {
    bool kept = false;
    for (size_t i = 0; i < count; i++) {
      kept = kept || keep[i] == fd;
    }
    if (!kept) {
      close(fd);
    }
  }
}

[[noreturn]] void VMClientChildExec(char *const *argv, const int *keep, size_t count) {
  // The signal mask and ignored signals survive exec, so without this reset the new program could
  // start with, say, SIGTERM blocked. signal() simply fails for SIGKILL and SIGSTOP.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
  for (int sig = 1; sig < NSIG; sig++) {
    signal(sig, SIG_DFL);
  }
  // Stops before the last entry: with keep = {7, 9, 12}, 7 and 9 lose close-on-exec and reach the
  // program, while 12, the status pipe, closes at exec and so reports success.
  for (size_t i = 0; i + 1 < count; i++) {
    fcntl(keep[i], F_SETFD, 0);
  }
  VMClientChildCloseOthers(keep, count);
  int statusFd = keep[count - 1];
  execv(argv[0], argv);
  int err = errno;
  ssize_t written = write(statusFd, &err, sizeof err);
  (void)written;
  // Skips the atexit handlers and stdio buffers copied from the parent, which exit() would run and
  // flush a second time.
  _exit(127);
}

} // namespace

// Swaps the file name in the per-VM executable's path: "/opt/q/bin/rux" has its last slash at 10,
// so the first 11 characters plus name form the result. An unknown host path or a value without a
// slash fails and leaves *path untouched.
VmdbResult VMClientProgramPath(VMClient *client, const char *name, std::string *path) {
  std::string host = VMClientLocalHostPath(client);
  std::string rux = host.empty() ? ""
                                 : VmdbText_Get(client->ctx, host + "setup/ruxFilePath/release/");
  size_t slash = rux.rfind('/');
  if (slash == std::string::npos) {
    return VMDB_E_FAIL;
  }
  *path = rux.substr(0, slash + 1) + name;
  return VMDB_S_OK;
}

// args[0] must be the program's path, since execv does no PATH search. Success means that exec
// itself worked, and the caller then has to reap *pid; on failure *pid stays 0 and the child is
// already killed and waited for here.
VmdbResult VMClientSpawn(VMClient *client, const char *who, const std::vector<std::string> &args,
                         const std::vector<int> &keep, pid_t *pid) {
  *pid = 0;
  if (!File_Exists(args[0].c_str())) {
    VMClientSetError(client, "Cannot find executable file \"%s\"", args[0].c_str());
    return VMDB_E_MESSAGE;
  }
  // Built before the fork because the child must not allocate. The pointers refer to the strings
  // in args.
  std::vector<char *> argv;
  for (const std::string &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(NULL);
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    VMClientSetError(client, "fork() failed: %s", strerror(errno));
    return VMDB_E_MESSAGE;
  }
  std::vector<int> keepAll = keep;
  keepAll.push_back(status[1]);
  pid_t child = fork();
  if (child < 0) {
    // Saved first, as close() may overwrite errno.
    int err = errno;
    close(status[0]);
    close(status[1]);
    VMClientSetError(client, "fork() failed: %s", strerror(err));
    return VMDB_E_MESSAGE;
  }
  if (child == 0) {
    close(status[0]);
    VMClientChildExec(argv.data(), keepAll.data(), keepAll.size());
  }
  // While the parent held its own write end, read() would never see end of file.
  close(status[1]);
  // The status pipe closes on a successful exec; a failed one sends its errno.
  int err = 0;
  // Ends as 0 when exec closed the pipe, sizeof err when the child sent its errno, and -1 when
  // nothing came in time.
  ssize_t n = -1;
  if (WaitUntil_Fd(status[0], POLLIN, VMCLIENT_EXEC_MS, NULL) == 1) {
    do {
      n = read(status[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
  }
  close(status[0]);
  if (n == 0) {
    *pid = child;
    return VMDB_S_OK;
  }
  // The pid cannot have been reused, as the child is not yet reaped, so the signal is harmless
  // even if it has already exited.
  kill(child, SIGKILL);
  int st = 0;
  WaitUntil_Process(child, VMCLIENT_CHILD_KILL_MS, &st);
  if (n == (ssize_t)sizeof err) {
    Warning("%s: execv(\"%s\") failed: %s\n", who, args[0].c_str(), strerror(err));
    VMClientSetError(client, "%s: execv(\"%s\") failed: %s", who, args[0].c_str(), strerror(err));
  } else {
    Warning("%s: \"%s\" did not start within %d ms\n", who, args[0].c_str(), VMCLIENT_EXEC_MS);
    VMClientSetError(client, "%s: \"%s\" did not start", who, args[0].c_str());
  }
  return VMDB_E_MESSAGE;
}

// Escalates in three bounded waits: for a voluntary exit, after SIGTERM, and after SIGKILL. It
// blocks the caller for up to the sum of them.
void VMClientReapChild(pid_t pid, const char *what) {
  if (pid <= 0) {
    return;
  }
  int st = 0;
  int r = WaitUntil_Process(pid, VMCLIENT_CHILD_EXIT_MS, &st);
  if (r < 0) {
    // ECHILD means there is no such child left to wait for, so it is not worth a warning.
    if (errno != ECHILD) {
      Warning("VMClient_DetachMKS waitpid failed: %s\n", strerror(errno));
    }
    return;
  }
  if (r == 1) {
    return;
  }
  if (strcmp(what, "MKS") == 0) {
    Warning("VMClient_DetachMKS: The MKS process %d did not exit within %d ms after "
            "disconnecting. Terminating it forcefully...\n",
            (int)pid, VMCLIENT_CHILD_EXIT_MS);
  } else {
    Warning(VMCLIENT_LOG "The %s process %d did not exit within %d ms after disconnecting. "
                         "Terminating it forcefully...\n",
            what, (int)pid, VMCLIENT_CHILD_EXIT_MS);
  }
  kill(pid, SIGTERM);
  if (WaitUntil_Process(pid, VMCLIENT_CHILD_TERM_MS, &st) == 0) {
    Warning(VMCLIENT_LOG "The %s process %d ignored SIGTERM; killing it.\n", what, (int)pid);
    kill(pid, SIGKILL);
    WaitUntil_Process(pid, VMCLIENT_CHILD_KILL_MS, &st);
  }
}

// Passes a descriptor over a Unix domain socket as SCM_RIGHTS data. The receiver gets its own
// duplicate, so the caller's fd stays open and remains the caller's to close.
Bool VMClientSendSocket(int controlFd, int fd) {
  // A stream socket needs at least one byte of ordinary data to carry the descriptor; its value is
  // unimportant.
  char byte = 0;
  struct iovec iov = {&byte, 1};
  char control[CMSG_SPACE(sizeof(int))];
  memset(control, 0, sizeof control);
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE includes: 20 against 24 bytes on
  // 64-bit Linux.
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  ssize_t n;
  do {
    // With MSG_NOSIGNAL a closed peer gives EPIPE here instead of a SIGPIPE that could end the
    // whole process.
    n = sendmsg(controlFd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    Log("Failed to send socket: %d %s\n", errno, strerror(errno));
    return FALSE;
  }
  return TRUE;
}
