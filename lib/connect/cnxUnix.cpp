// Local daemons and UNIX-domain sockets. Nothing here raises the process's
// rights: the server daemon is reached with our own, and trusted only when the
// kernel names it root or this user and its socket folder is safe from others.
#include "lib/connect/cnxUnix.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "lib/connect/cnxInt.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileLock.h"
#include "lib/misc/panic.h"
#include "lib/misc/waitUntil.h"
#include "lib/runtime/fdUtil.h"
#include "lib/user/hostinfo.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"

// Turns configuration paths into run-directory entries and lock files, connects to the sockets
// those entries link to, and passes descriptors over them. A path is escaped, joined to a prefix,
// read as a link to a folder, and the socket name is added to that folder. Cnx_HandOffToServerd
// puts the pieces together: connect, check the peer, make a socket pair, send one end and keep the
// other. Cnx_StartLocalDaemon instead starts a program on a blocking socket pair, at a path that
// is looked up once and cached in file-level strings. Functions that return a descriptor report
// failure as a negative value.
#define CNX_NAME_MAX 4096
#define CNX_PASS_RECORD_MAX 1024
#define CNX_PASS_WAIT_MS 20000

/*
 * Names
 */

// The escaped form of path, or FALSE when it (with its NUL) would not fit in
// CNX_NAME_MAX bytes.
static Bool CnxUnixEscape(const char *path, std::string *out) {
  static const char hex[] = "0123456789abcdef";
  out->clear();
  // The bytes are read as unsigned so that 0xc3 gives the hex indexes 12 and 3 and becomes "%c3";
  // a signed char would index the table with a negative number. "/" becomes "%2f", which keeps a
  // whole path within one file name, and "%" itself becomes "%25", so two different paths cannot
  // share an escaped form.
  for (const unsigned char *p = (const unsigned char *)path; *p != '\0'; p++) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) {
      *out += (char)*p;
    } else {
      *out += '%';
      *out += hex[*p >> 4];
      *out += hex[*p & 0xf];
    }
    // Checked after each byte, so a huge path stops early. 1365 dots give 4095 bytes, which still
    // leaves room for the NUL; one more gives 4098 and is refused.
    if (out->size() >= CNX_NAME_MAX) {
      return FALSE;
    }
  }
  return TRUE;
}

// prefix + separator + the escaped name, refused whole when too long.
static char *CnxUnixJoin(const char *prefix, const char *separator, const char *path) {
  std::string escaped;
  std::string joined;
  if (CnxUnixEscape(path, &escaped)) {
    joined = std::string(prefix) + separator + escaped;
  }
  // An empty result stands for a failed escape. The second test is needed because the prefix can
  // push an escaped name that fitted by itself over the limit.
  if (joined.empty() || joined.size() >= CNX_NAME_MAX) {
    Log("CNX: the name for %.200s would exceed %d bytes\n", path, CNX_NAME_MAX);
    return NULL;
  }
  return Util_SafeStrdup(joined.c_str());
}

char *CnxUnixHashCfg(const char *configPath) {
  if (configPath == NULL) {
    return NULL;
  }
  struct stat st;
  char *canonical = NULL;
  // A regular file or folder is resolved first, so "/vms/./a.rux" and "/vms/a.rux" share one
  // entry. Other names, such as that of the server daemon, are escaped as given.
  if (stat(configPath, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    canonical = realpath(configPath, NULL);
    // There is no fall-back to the unresolved spelling here, since that would name a different
    // entry for the same file.
    if (canonical == NULL) {
      Warning("CnxUnixHashCfg : %s\n", strerror(errno));
      return NULL;
    }
  }
  char *entry = CnxUnixJoin(CnxInt_Places()->runDir, "/",
                            canonical != NULL ? canonical : configPath);
  free(canonical);
  return entry;
}

char *VMAuthdConfigLockPath(const char *configPath) {
  if (configPath == NULL) {
    return NULL;
  }
  // The path is not made canonical, so locking and unlocking must use the same spelling to reach
  // the same lock file. The caller frees the result.
  return CnxUnixJoin(CnxInt_Places()->lockPrefix, "", configPath);
}

static void CnxUnixSleepMs(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
  // nanosleep writes the time still left into ts when a signal interrupts it, so the loop goes on
  // with the remainder instead of starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

Bool VMAuthdLockConfig(const char *configPath, int seconds) {
  char *lockPath = VMAuthdConfigLockPath(configPath);
  if (lockPath == NULL) {
    return FALSE;
  }
  int waited = 0;
  // The lock is tried before the time is checked, so seconds of 0 still makes one attempt. With 3
  // seconds there are up to 13: at 0, 100 and so on to 1000 ms, then at 2000 and 3000. Only the
  // requested sleeps are counted, not the time spent inside FileLock_Lock.
  for (;;) {
    if (FileLock_Lock(lockPath, FALSE) > 0) {
      Log("Acquired lock for %s\n", lockPath);
      free(lockPath);
      return TRUE;
    }
    if (waited >= seconds * 1000) {
      Log("Unable to acquire lock for %s: %s.\n", lockPath, strerror(errno));
      free(lockPath);
      return FALSE;
    }
    Log("Retrying to get lock for %s.\n", configPath);
    int delay = waited < 1000 ? 100 : 1000;
    waited += delay;
    CnxUnixSleepMs(delay);
  }
}

Bool VMAuthdUnlockConfig(const char *configPath) {
  char *lockPath = VMAuthdConfigLockPath(configPath);
  if (lockPath == NULL) {
    return FALSE;
  }
  Bool ok = FileLock_Unlock(lockPath, FALSE) > 0;
  if (ok) {
    Log("released lock for %s\n", lockPath);
  } else {
    Log("Unable to release lock for %s : %s.\n", lockPath, strerror(errno));
  }
  free(lockPath);
  return ok;
}

/*
 * Sockets
 */

// The folder the entry of configPath links to: 0, -ENOENT or -1.
static int CnxUnixLinkTarget(const char *configPath, std::string *target) {
  if (configPath == NULL) {
    return -ENOENT;
  }
  char *entry = CnxUnixHashCfg(configPath);
  if (entry == NULL) {
    return -ENOENT;
  }
  char buf[CNX_NAME_MAX];
  // readlink adds no NUL, so the length it returns is what marks the end of the target.
  ssize_t n = readlink(entry, buf, sizeof buf);
  if (n < 0) {
    Log("readlink %s: %s\n", entry, strerror(errno));
    free(entry);
    return -1;
  }
  free(entry);
  // A completely filled buffer may hold a cut target, which could name another folder, so it
  // counts as too long.
  if (n >= (ssize_t)sizeof buf) {
    Log("readlink: the link names a path of %d bytes or more\n", CNX_NAME_MAX);
    return -1;
  }
  target->assign(buf, (size_t)n);
  return 0;
}

int CnxUnix_Connect(const char *configPath, const char *socketName, int domain) {
  std::string target;
  int r = CnxUnixLinkTarget(configPath, &target);
  if (r < 0) {
    return r;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Counts the folder, the slash and the name, and needs one more byte for the NUL. With the 108
  // bytes Linux gives sun_path, a folder of 90 characters takes a name of up to 16.
  if (target.size() + 1 + strlen(socketName) >= sizeof addr.sun_path) {
    Log("Pathname too long %s/%s\n", target.c_str(), socketName);
    return -ENOENT;
  }
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", target.c_str(), socketName);
  int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -ENOENT;
  }
  // Set before connect, so that the connect cannot block. The caller may therefore get a socket
  // that is still connecting and has to wait on it before use.
  if (!FdUtil_SetNonBlocking(fd)) {
    close(fd);
    return -ENOENT;
  }
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 ||
      errno == EINPROGRESS || errno == EAGAIN) {
    return fd;
  }
  // Saved at once, because the calls below may change errno.
  int err = errno;
  if (domain == AF_UNIX && err == ENOENT) {
    Log("connect to %s: File not found\n", addr.sun_path);
  } else {
    Log("connect to %s: %s\n", addr.sun_path, strerror(err));
  }
  close(fd);
  return -1;
}

int CnxUnix_ConnectVMSocket(const char *configPath, const char *socketName) {
  return CnxUnix_Connect(configPath, socketName, AF_UNIX);
}

// CnxUnix_ConnectWaitPid, giving the process id the peer sent.
static int CnxUnixConnectWaitPid(const char *configPath, const char *socketName, int seconds,
                                 int32 *peerPid) {
  int fd = CnxUnix_Connect(configPath, socketName, AF_UNIX);
  if (fd < 0) {
    return fd;
  }
  int32 pid = 0;
  size_t got = 0;
  // The pid arrives as four raw bytes in host order. Fewer than four within the time limit count
  // as no answer, and then peerPid is left unset.
  if (!FdUtil_ReadAll(fd, &pid, sizeof pid, &got, seconds * 1000)) {
    close(fd);
    Log("Failed to connect to path %s:%s.\n", configPath, socketName);
    return -ENOENT;
  }
  Log("Connected to %s:%s, remote end sent pid: %d\n", configPath, socketName, pid);
  *peerPid = pid;
  return fd;
}

int CnxUnix_ConnectWaitPid(const char *configPath, const char *socketName, int seconds) {
  int32 pid;
  return CnxUnixConnectWaitPid(configPath, socketName, seconds, &pid);
}

const char *CnxUnix_RunDir(void) {
  return CnxInt_Places()->runDir;
}

// The real user's name from the user database (never the environment), or NULL.
static char *CnxUnixRealUserName(void) {
  struct passwd pw, *result = NULL;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
  // pw_name points into buf and has to be copied before the vector goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == NULL ||
      result->pw_name == NULL) {
    return NULL;
  }
  return Util_SafeStrdup(result->pw_name);
}

// The message of one byte that carries a descriptor, into buffers of the caller.
union CnxUnixFdControl {
  // Not used by name; it gives buf the alignment that a cmsghdr needs.
  struct cmsghdr hdr;
  char buf[CMSG_SPACE(sizeof(int))];
};

static void CnxUnixFdMessage(struct msghdr *msg, struct iovec *iov, char *byte,
                             CnxUnixFdControl *control) {
  iov->iov_base = byte;
  // A stream socket needs at least one byte of ordinary data to carry a descriptor along. The
  // receiver uses the same layout, so its read takes just this byte and leaves the strings behind
  // it in the stream.
  iov->iov_len = 1;
  memset(control, 0, sizeof *control);
  memset(msg, 0, sizeof *msg);
  // msg keeps pointers to iov, byte and control, so the caller's variables must live until sendmsg
  // or recvmsg is done.
  msg->msg_iov = iov;
  msg->msg_iovlen = 1;
  msg->msg_control = control->buf;
  msg->msg_controllen = sizeof control->buf;
}

int CnxUnix_PassFd(int sock, int fd, const char *origin, Bool ssl, Bool proxy, const char *extra) {
  // The socket may be non-blocking and still connecting, so wait until it can take data.
  if (!FdUtil_WaitWritable(sock, CNX_PASS_WAIT_MS)) {
    Log("Error waiting to sendmsg() on virtual machine socket.\n");
    return -1;
  }
  char byte = 0;
  struct iovec iov;
  CnxUnixFdControl control;
  struct msghdr msg;
  CnxUnixFdMessage(&msg, &iov, &byte, &control);
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
    // the process.
    sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != 1) {
    Log("sendmsg() on virtual machine socket: %s\n", strerror(errno));
    return -1;
  }
  // From here on the peer may already hold the descriptor. A failure below cannot be retried on
  // the same socket, since that would send a second descriptor; the caller should close the
  // socket.
  char *user = CnxUnixRealUserName();
  if (user == NULL) {
    Log("CnxUnix_PassFd: Failed to get username\n");
    return -1;
  }
  // Empty strings are sent too, so each field keeps its place. User "dave" with no options gives
  // "dave", "local" and three empty strings: 5 + 6 + 1 + 1 + 1 = 14 bytes with the NULs.
  const char *strings[5] = {user, origin != NULL ? origin : "local", ssl ? "SSL" : "",
                            proxy ? "PROXY" : "", extra != NULL ? extra : ""};
  std::string record;
  for (const char *s : strings) {
    record.append(s, strlen(s) + 1);
  }
  free(user);
  if (record.size() > CNX_PASS_RECORD_MAX) {
    Log("CnxUnix_PassFd: the connection data (%u bytes) exceed %d bytes\n", (unsigned)record.size(),
        CNX_PASS_RECORD_MAX);
    return -1;
  }
  if (!FdUtil_WriteAll(sock, record.data(), record.size(), NULL, CNX_PASS_WAIT_MS)) {
    int err = errno;
    Log("Failed to send connection data over virtual machine socket.  Error %d: %s\n", err,
        strerror(err));
    return -1;
  }
  return 0;
}

int CnxUnix_ReceiveFd(int sock) {
  char byte = 0;
  struct iovec iov;
  CnxUnixFdControl control;
  struct msghdr msg;
  CnxUnixFdMessage(&msg, &iov, &byte, &control);
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps this from blocking even on a blocking socket. MSG_CMSG_CLOEXEC marks the
    // descriptor as it is created, so a fork and exec in another thread cannot inherit it in
    // between.
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return -EAGAIN;
  }
  if (n == 0) {
    return -EPIPE;
  }
  // A negative n other than the would-block case also ends here: cmsg becomes NULL and the result
  // is -1.
  struct cmsghdr *cmsg = n == 1 ? CMSG_FIRSTHDR(&msg) : NULL;
  if (cmsg == NULL || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS ||
      cmsg->cmsg_len != CMSG_LEN(sizeof(int))) {
    return -1;
  }
  int fd;
  // Copied rather than read through a cast, as CMSG_DATA need not be aligned for an int. The
  // caller now owns the descriptor.
  memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  return fd;
}

Bool CnxUnix_SocketPair(int *first, int *second) {
  int sv[2];
  *first = *second = -1;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
    return FALSE;
  }
  *first = sv[0];
  *second = sv[1];
  return TRUE;
}

/*
 * The local authentication daemon
 */

namespace {

std::string cnxAuthdExplicit;
std::string cnxAuthdCache;

} // namespace

void CnxInt_ResetAuthdCache(void) {
  // Forgets the explicit path as well as the cached answer, so a path meant to apply after a reset
  // must be set after it.
  cnxAuthdCache.clear();
  cnxAuthdExplicit.clear();
}

void Cnx_SetAuthdPath(const char *path) {
  // The cached answer stays as it is, so a new path has no effect once Cnx_FindAuthd has run,
  // until the cache is reset.
  cnxAuthdExplicit = path != NULL ? path : "";
}

Bool Cnx_FindAuthd(char *buf, size_t size) {
  if (cnxAuthdCache.empty()) {
    // An explicit path hides the setting altogether: when it is unusable the search goes straight
    // to the default, not to the setting.
    char *candidate = cnxAuthdExplicit.empty() ? Preference_GetPathName(NULL, "authd.fullpath")
                                               : Util_SafeStrdup(cnxAuthdExplicit.c_str());
    if (candidate != NULL && strlen(candidate) < size &&
        FileIO_Access(candidate, FILEIO_ACCESS_EXEC) == FILEIO_SUCCESS) {
      cnxAuthdCache = candidate;
    } else {
      // The default is taken without a look at the disk; a missing program shows up in the access
      // check of Cnx_SpawnAuthd.
      cnxAuthdCache = CnxInt_Places()->authdDefault;
    }
    free(candidate);
  }
  snprintf(buf, size, "%s", cnxAuthdCache.c_str());
  return TRUE;
}

Bool Cnx_SpawnAuthd(CnxConnection *cnx, const char *path, char *const *argv) {
  // Checked before forking, because a failed exec in the grandchild does not reach the caller as
  // an error: the function still returns TRUE and the working socket then reads end of file.
  if (path == NULL || access(path, X_OK) != 0) {
    CnxSetError(cnx, CNX_ERR_AUTHD, "%s (qorvex-authd) does not exist or is not executable",
                path != NULL ? path : "");
    return FALSE;
  }
  // Everything the grandchild needs is made here: after a fork in a process
  // with threads only plain system calls are safe.
  std::vector<char *> args;
  for (char *const *a = argv; a != NULL && *a != NULL; a++) {
    args.push_back(*a);
  }
  args.push_back(NULL);
  int sv[2];
  // Without SOCK_NONBLOCK, unlike CnxUnix_SocketPair, so the daemon gets ordinary blocking
  // standard streams.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    CnxSetError(cnx, CNX_ERR_AUTHD, "Socketpair call failed. Reason %s", strerror(errno));
    return FALSE;
  }
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(sv[0]);
    close(sv[1]);
    CnxSetError(cnx, CNX_ERR_AUTHD, "Could not fork: %s", strerror(err));
    return FALSE;
  }
  if (child == 0) {
    pid_t grandchild = fork();
    // The first child leaves at once, so the daemon is orphaned and adopted by the system instead
    // of becoming a zombie of ours. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    if (grandchild != 0) {
      _exit(grandchild > 0 ? 0 : 1);
    }
    // dup2 leaves the copies open across exec; every other descriptor goes.
    if (dup2(sv[1], STDIN_FILENO) < 0) {
      _exit(1);
    }
    if (dup2(sv[1], STDOUT_FILENO) < 0) {
      _exit(1);
    }
    Hostinfo_ResetProcessState();
    close(STDERR_FILENO);
    execvp(path, args.data());
    _exit(1);
  }
  int status = 0;
  // Reaps the first child. A timeout is just logged, and the connection goes on.
  if (WaitUntil_Process(child, 10000, &status) != 1) {
    Log("CNX: the daemon's first child did not end in time\n");
  }
  // Our copy of the daemon's end must go, or the working socket would not see end of file when the
  // daemon exits.
  close(sv[1]);
  cnx->workingFd = sv[0];
  return TRUE;
}

Bool Cnx_StartLocalDaemon(CnxParams *params, CnxConnection *cnx) {
  char path[CNX_NAME_MAX];
  if (!Cnx_FindAuthd(path, sizeof path)) {
    CnxSetError(cnx, CNX_ERR_AUTHD, "Could not locate qorvex-authd executable.");
    return FALSE;
  }
  // Writable arrays, because exec takes an array of non-const char pointers and string literals
  // are const.
  char arg0[] = "qorvex-authd", argN[] = "-n", argP[] = "-p";
  char *withUser[] = {arg0, argP, NULL};
  char *withoutUser[] = {arg0, argN, argP, NULL};
  return Cnx_SpawnAuthd(cnx, path, params->user != NULL ? withUser : withoutUser);
}

/*
 * The server daemon
 */

// Whether the peer on sock (who names "the server daemon" or "the VM process"
// in the log), and the folder its socket lives in, may be trusted with our
// socket: the peer root or this user, the folder the peer's, no directory
// others may write; with a pid other than 0, the peer that process.
static Bool CnxUnixPeerTrusted(int sock, const std::string &folder, const char *who, int32 pid) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials itself; for a listening socket they are those of the
  // process that called listen, not of one that later accepts.
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    Log("CNX: cannot tell who serves %s: %s\n", folder.c_str(), strerror(errno));
    return FALSE;
  }
  if (cred.uid != 0 && cred.uid != getuid()) {
    Log("CNX: %s's socket in %s belongs to uid %u, neither root nor us\n", who, folder.c_str(),
        (unsigned)cred.uid);
    return FALSE;
  }
  // A pid of 0 leaves this comparison out, which is how Cnx_HandOffToServerd calls it.
  if (pid != 0 && cred.pid != (pid_t)pid) {
    Log("CNX: %s's socket in %s is served by pid %d, not by pid %d that it named\n", who,
        folder.c_str(), (int)cred.pid, (int)pid);
    return FALSE;
  }
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Log("CNX: %s is no folder\n", folder.c_str());
    return FALSE;
  }
  // Tying the folder to the peer's uid means a root peer in a folder owned by uid 1000 is refused
  // too. Mode 0755 passes, while 0777 and the sticky 01777 both have the write bit for others and
  // fail.
  if (st.st_uid != cred.uid || (st.st_mode & S_IWOTH) != 0) {
    Log("CNX: %s's folder %s is not its own or others may write it\n", who, folder.c_str());
    return FALSE;
  }
  return TRUE;
}

int CnxUnix_ConnectTrusted(const char *configPath, const char *socketName, int seconds) {
  int32 pid = 0;
  int sock = CnxUnixConnectWaitPid(configPath, socketName, seconds, &pid);
  std::string folder;
  // The pid test has to come first: a peer that sent 0 would otherwise switch off the pid
  // comparison in CnxUnixPeerTrusted.
  if (sock >= 0 && (pid <= 0 || CnxUnixLinkTarget(configPath, &folder) != 0 ||
                    !CnxUnixPeerTrusted(sock, folder, "the VM process", pid))) {
    if (pid <= 0) {
      Log("CNX: the VM process of %s sent no valid pid (%d)\n", configPath, (int)pid);
    }
    close(sock);
    return -1;
  }
  return sock;
}

Bool Cnx_HandOffToServerd(CnxParams *params, CnxConnection *cnx) {
  static const char serverd[] = "qorvex-serverd";
  std::string name = std::string(params->service != NULL ? params->service : "") + "-fd";
  int sock = CnxUnix_ConnectWaitPid(serverd, name.c_str(), 20);
  std::string folder;
  // The peer is checked before the descriptor is sent, since a sent descriptor cannot be taken
  // back.
  if (sock >= 0 && (CnxUnixLinkTarget(serverd, &folder) != 0 ||
                    !CnxUnixPeerTrusted(sock, folder, "the server daemon", 0))) {
    close(sock);
    sock = -1;
  }
  if (sock < 0) {
    Log("Problems connecting to serverd.\n");
    CnxSetError(cnx, CNX_ERR_CONNECT, "Failed to connect to serverd's socket.");
    return FALSE;
  }
  int mine, theirs;
  // CnxUnix_SocketPair sets both ends to -1 before it can fail, so the tests before the closes
  // below hold on that path too.
  Bool ok = CnxUnix_SocketPair(&mine, &theirs) &&
            CnxUnix_PassFd(sock, theirs, NULL, FALSE, FALSE, NULL) == 0;
  if (theirs >= 0) {
    // The passed descriptor is a duplicate, so ours is closed whether or not sending worked. Left
    // open, it would keep mine from seeing end of file when the daemon closes its end.
    close(theirs);
  }
  close(sock);
  if (!ok) {
    if (mine >= 0) {
      close(mine);
    }
    CnxSetError(cnx, CNX_ERR_SERVERD, "Failed to pass socket to serverd.");
    return FALSE;
  }
  // The connection takes over this end, which is non-blocking.
  cnx->fd = mine;
  cnx->displayProtocols = CNX_DISPLAY_VNC;
  return TRUE;
}
