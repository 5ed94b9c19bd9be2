// Path and process utilities that ask the system: the private temporary
// directory, temporary files, checked directories, user names and homes, process
// names and thread ids.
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

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/misc/random.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

#define UTIL_PRODUCT_WORD "qorvex"
#define UTIL_SAFE_TMP_ATTEMPTS 250

char *Util_GetCanonicalPath(const char *path) {
  char resolved[PATH_MAX];
  if (path == NULL || realpath(path, resolved) == NULL) {
    Log("Could not get canonical path for %s: %s\n", path != NULL ? path : "(null)",
        LastErrnoString());
    return NULL;
  }
  return Util_SafeStrdup(resolved);
}

Bool Util_EnsureDirectory(const char *path, int mode) {
  char *expanded = Util_ExpandString(path);
  if (expanded == NULL) {
    return FALSE;
  }
  Bool ok = FALSE;
  if (!File_Exists(expanded) && mkdir(expanded, (mode_t)mode) != 0) {
    Msg_Append(MSG_MAGIC "(msg.util.msde.mkdir)Cannot create directory \"%s\": %s.\n", expanded,
               LastErrnoString());
  } else if (!File_IsDirectory(expanded)) {
    Msg_Append(MSG_MAGIC "(msg.util.msde.notDir)The path \"%s\" exists, but it is not a "
                         "directory.\n",
               expanded);
  } else if (FileIO_Access(expanded, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE |
                                         FILEIO_ACCESS_EXEC | FILEIO_ACCESS_EXISTS) !=
             FILEIO_SUCCESS) {
    Msg_Append(MSG_MAGIC "(msg.util.msde.noAccess)Directory \"%s\" is not accessible: %s.\n",
               expanded, LastErrnoString());
  } else {
    ok = TRUE;
  }
  free(expanded);
  return ok;
}

// A directory of ours alone: a real directory (not a link), owned by the
// effective user, with exactly the permission bits 0700.
static Bool UtilIsPrivateDir(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 07777) == 0700;
}

static std::atomic<char *> utilSafeTmpDir{nullptr};

char *Util_GetSafeTmpDir(Bool useConf) {
  char *chosen = utilSafeTmpDir.load(std::memory_order_acquire);
  if (chosen != NULL) {
    return Util_SafeStrdup(chosen);
  }
  char *base = File_GetTmpDir(useConf);
  if (base == NULL) {
    Warning("Util_GetSafeTmpDir: File_GetUnsafeTmpDir failed.\n");
    return NULL;
  }
  char *user = UtilGetUserName(geteuid());
  if (user == NULL) {
    Warning("Util_GetSafeTmpDir: UtilGetUserName failed.\n");
    free(base);
    return NULL;
  }
  std::string prefix = std::string(base) + "/" + UTIL_PRODUCT_WORD + "-" + user;
  free(base);
  free(user);

  std::string candidate = prefix;
  for (int attempt = 0;; attempt++) {
    if (mkdir(candidate.c_str(), 0700) == 0) {
      // Made here: the umask may have taken bits that the owner needs.
      if (chmod(candidate.c_str(), 0700) == 0 && UtilIsPrivateDir(candidate)) {
        break;
      }
    } else if (errno == EEXIST && UtilIsPrivateDir(candidate)) {
      break;
    }
    if (attempt >= UTIL_SAFE_TMP_ATTEMPTS) {
      Warning("Util_GetSafeTmpDir: Failed to create a safe temporary directory, path \"%s\". The "
              "maximum number of attempts was exceeded.\n",
              candidate.c_str());
      return NULL;
    }
    uint32 r;
    if (!Random_Crypto(sizeof r, &r)) {
      Warning("Util_GetSafeTmpDir: Call to Random_Crypto failed.\n");
      return NULL;
    }
    candidate = prefix + "-" + std::to_string(r);
  }

  char *mine = Util_SafeStrdup(candidate.c_str());
  char *expected = nullptr;
  if (!utilSafeTmpDir.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    free(mine);
    mine = expected;
  }
  return Util_SafeStrdup(mine);
}

int Util_MakeSafeTemp(const char *tag, char **path) {
  *path = NULL;
  if (tag != NULL && File_IsFullPath(tag)) {
    char *dir;
    char *base;
    File_GetPathName(tag, &dir, &base);
    int fd = File_MakeTempEx(*dir == '\0' ? "/" : dir, base, path);
    free(dir);
    free(base);
    return fd;
  }
  char *dir = Util_GetSafeTmpDir(TRUE);
  if (dir == NULL) {
    return -1;
  }
  int fd = File_MakeTempEx(dir, tag != NULL ? tag : UTIL_PRODUCT_WORD, path);
  free(dir);
  return fd;
}

// The password database's record of uid or name in buf (grown on demand).
static Bool UtilLookupUser(uid_t uid, const char *name, struct passwd *pw,
                           std::vector<char> *buf) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) {
    if (name == NULL) {
      Warning("UtilGetUserName: sysconf(_SC_GETPW_R_SIZE_MAX) failed.\n");
    }
    size = 16384;
  }
  buf->resize((size_t)size);
  for (;;) {
    struct passwd *result = NULL;
    int err = name == NULL ? getpwuid_r(uid, pw, buf->data(), buf->size(), &result)
                           : getpwnam_r(name, pw, buf->data(), buf->size(), &result);
    if (err == ERANGE && buf->size() < (1u << 20)) {
      buf->resize(buf->size() * 2);
      continue;
    }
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

static void UtilForgetThreadId(void) {
  utilThreadId = 0;
}

pid_t Util_GetThreadId(void) {
  static std::atomic<bool> noGettid{false};
  static std::once_flag atFork;
  if (utilThreadId != 0) {
    return utilThreadId;
  }
  std::call_once(atFork, [] { pthread_atfork(NULL, NULL, UtilForgetThreadId); });
  if (!noGettid.load(std::memory_order_relaxed)) {
    long tid = syscall(SYS_gettid);
    if (tid >= 0) {
      utilThreadId = (pid_t)tid;
      return utilThreadId;
    }
    noGettid.store(true, std::memory_order_relaxed);
  }
  return getpid();
}

Bool Util_IsSuperUser(void) {
  return geteuid() == 0;
}
