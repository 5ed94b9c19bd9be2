// Path and process utilities that ask the system: canonical paths, user names
// and homes, process names and thread ids.
#include "lib/user/util.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

// The result is a heap copy of the stack buffer, for the caller to free. realpath resolves every
// component, so a path that does not exist gives NULL; UUID_MakeLocation then goes on with the
// path as given.
char *Util_GetCanonicalPath(const char *path) {
  char resolved[PATH_MAX];
  if (path == NULL || realpath(path, resolved) == NULL) {
    Log("Could not get canonical path for %s: %s\n", path != NULL ? path : "(null)",
        LastErrnoString());
    return NULL;
  }
  return Util_SafeStrdup(resolved);
}

// The password database's record of uid or name in buf (grown on demand).
static Bool UtilLookupUser(uid_t uid, const char *name, struct passwd *pw, std::vector<char> *buf) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) {
    if (name == NULL) {
      Warning("UtilGetUserName: sysconf(_SC_GETPW_R_SIZE_MAX) failed.\n");
    }
    size = 16384;
  }
  buf->resize((size_t)size);
  // ERANGE means the record did not fit, so the buffer doubles and the lookup runs again. From the
  // default of 16384 that is at most six doublings, up to 1048576 bytes; ERANGE at that size ends
  // the loop as a failed lookup.
  for (;;) {
    struct passwd *result = NULL;
    int err = name == NULL ? getpwuid_r(uid, pw, buf->data(), buf->size(), &result)
                           : getpwnam_r(name, pw, buf->data(), buf->size(), &result);
    if (err == ERANGE && buf->size() < (1u << 20)) {
      buf->resize(buf->size() * 2);
      continue;
    }
    // A missing entry is no error to these calls: they return 0 and leave result NULL, so both are
    // tested.
    return err == 0 && result != NULL;
  }
}

char *UtilGetUserName(uid_t uid) {
  struct passwd pw;
  std::vector<char> buf;
  if (!UtilLookupUser(uid, NULL, &pw, &buf)) {
    Warning("UtilGetUserName: Unable to retrieve the username associated with user ID %u.\n",
            (unsigned int)uid);
    return NULL;
  }
  // pw_name points into buf, which goes away on return, so the name is copied out first.
  return Util_SafeStrdup(pw.pw_name);
}

char *UtilGetHomeDirectory(const char *name) {
  if (name == NULL || *name == '\0') {
    return Util_SafeStrdup(getenv("HOME"));
  }
  struct passwd pw;
  std::vector<char> buf;
  if (!UtilLookupUser(0, name, &pw, &buf)) {
    return NULL;
  }
  return Util_SafeStrdup(pw.pw_dir);
}

Bool System_GetProcessName(pid_t pid, char *buf, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Log("System_GetProcessName: Error: cannot open %s\n", path);
    return FALSE;
  }
  char text[130];
  ssize_t n;
  do {
    // Reading at most 129 bytes leaves the last byte of text for the NUL that sscanf needs.
    n = read(fd, text, 129);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) {
    Log("System_GetProcessName: Error: could not read %s\n", path);
    return FALSE;
  }
  text[n] = '\0';
  char name[129];
  if (sscanf(text, "Name:   %128s\n", name) != 1) {
    Log("System_GetProcessName: Error, could not parse contents of %s\n", path);
    return FALSE;
  }
  size_t len = strlen(name);
  // The NUL counts too: a name of 3 characters needs a size of at least 4. On each failure path
  // buf is left untouched.
  if (len + 1 > size) {
    Log("System_GetProcessName: Error, process name (%d bytes) is larger than output buffer\n",
        (int)len);
    return FALSE;
  }
  memcpy(buf, name, len + 1);
  return TRUE;
}

int Util_OpenSelfExecutable(void) {
  // The process reads its own executable with the rights it has.
  return open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
}

// The id is asked of the kernel once per thread; a forked child starts with a
// fresh answer, since its one thread has a new id.
static thread_local pid_t utilThreadId = 0;

// Runs in the child on the thread that called fork, the only one there, so clearing its own
// thread-local copy is enough.
static void UtilForgetThreadId(void) {
  utilThreadId = 0;
}

pid_t Util_GetThreadId(void) {
  static std::atomic<bool> noGettid{false};
  static std::once_flag atFork;
  if (utilThreadId != 0) {
    return utilThreadId;
  }
  // Handlers add up with each pthread_atfork call, hence the once flag. Registration comes before
  // an id is first stored, so that a remembered id is cleared in a forked child.
  std::call_once(atFork, [] { pthread_atfork(NULL, NULL, UtilForgetThreadId); });
  if (!noGettid.load(std::memory_order_relaxed)) {
    long tid = syscall(SYS_gettid);
    if (tid >= 0) {
      utilThreadId = (pid_t)tid;
      return utilThreadId;
    }
    noGettid.store(true, std::memory_order_relaxed);
  }
  // The process id stands in when the system call fails. It is not stored in utilThreadId, but
  // noGettid spares later calls the attempt.
  return getpid();
}

Bool Util_IsSuperUser(void) {
  return geteuid() == 0;
}
