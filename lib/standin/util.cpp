// Path utilities in their least form: "~" and "$NAME" expansion and the per-user
// private temporary directory, until the full path utilities replace them.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/misc/panic.h"
#include "lib/misc/random.h"
#include "lib/user/log.h"
#include "lib/user/util.h"

static std::string UtilUserName(uid_t uid) {
  struct passwd pw, *result = NULL;
  char buf[4096];
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked. The
  // name points into buf and is copied out by the return.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &result) != 0 || result == NULL) {
    return std::string();
  }
  return pw.pw_name;
}

// Expands a leading "~" or "~user", then each "$NAME" in what follows. With HOME=/h and X=1,
// "~/a$X" becomes "/h/a1". Inserted values are not scanned again, so a "$" inside one stays. The
// caller frees the result.
char *Util_ExpandString(const char *str) {
  if (str == NULL) {
    return NULL;
  }
  std::string out;
  const char *p = str;
  if (*p == '~') {
    const char *end = strchr(p, '/');
    std::string user(p + 1, end ? (size_t)(end - p - 1) : strlen(p + 1));
    const char *home = NULL;
    struct passwd pw, *result = NULL;
    char buf[4096];
    if (user.empty()) {
      home = getenv("HOME");
    } else if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &result) == 0 && result) {
      home = pw.pw_dir;
    }
    // Without a known home, p still points at the "~", and the loop below copies it unchanged.
    if (home != NULL) {
      out = home;
      p = end ? end : p + strlen(p);
    }
  }
  while (*p != '\0') {
    if (*p != '$') {
      out += *p++;
      continue;
    }
    const char *q = p + 1;
    while (*q == '_' || (*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z') ||
           (*q >= '0' && *q <= '9')) {
      q++;
    }
    // A "$" with no name after it is kept as text, so "${X}" comes out unchanged.
    if (q == p + 1) {
      out += *p++;
      continue;
    }
    std::string name(p + 1, q - p - 1);
    const char *value = getenv(name.c_str());
    // The environment wins; PID and USER, in any case, are worked out only when no such variable
    // is set. Other unknown names expand to nothing, with a warning.
    if (value != NULL) {
      out += value;
    } else if (strcasecmp(name.c_str(), "PID") == 0) {
      out += std::to_string(getpid());
    } else if (strcasecmp(name.c_str(), "USER") == 0) {
      std::string u = UtilUserName(getuid());
      out += u.empty() ? "unknown" : u;
    } else {
      Warning("Environment variable '%s' not defined in '%s'.\n", name.c_str(), str);
    }
    p = q;
  }
  return Util_SafeStrdup(out.c_str());
}

// lstat does not follow a symbolic link, so a link to a suitable directory is refused. The mode
// must be exactly 0700, with no set-id or sticky bit.
static Bool UtilAcceptTmpDir(const std::string &dir) {
  struct stat st;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 07777) == 0700;
}

// The first success is kept for the life of the process, and callers get copies to free. A failure
// is not remembered, so the next call tries again.
char *Util_GetSafeTmpDir(Bool) {
  static std::atomic<char *> chosen{nullptr};
  char *dir = chosen.load();
  if (dir != NULL) {
    return Util_SafeStrdup(dir);
  }
  const char *base = getenv("TMPDIR");
  if (base == NULL || *base == '\0') {
    base = "/tmp";
  }
  std::string user = UtilUserName(geteuid());
  if (user.empty()) {
    Warning("Util_GetSafeTmpDir: UtilGetUserName failed.\n");
    return NULL;
  }
  std::string candidate = std::string(base) + "/qorvex-" + user;
  for (int tries = 0;; tries++) {
    if (mkdir(candidate.c_str(), 0700) == 0 ||
        (errno == EEXIST && UtilAcceptTmpDir(candidate))) {
      // A directory just made is checked as well, because the umask may have removed bits from
      // 0700.
      if (UtilAcceptTmpDir(candidate)) {
        break;
      }
    }
    // tries starts at 0, so the 252nd failed attempt is the last.
    if (tries > 250) {
      Warning("Util_GetSafeTmpDir: Failed to create a safe temporary directory, path "
              "\"%s\". The maximum number of attempts was exceeded.\n",
              candidate.c_str());
      return NULL;
    }
    uint32 r;
    if (!Random_Crypto(sizeof r, &r)) {
      Warning("Util_GetSafeTmpDir: Call to Random_Crypto failed.\n");
      return NULL;
    }
    candidate = std::string(base) + "/qorvex-" + user + "-" + std::to_string(r);
  }
  char *mine = Util_SafeStrdup(candidate.c_str());
  char *expected = nullptr;
  // If another thread stored its choice first, the exchange fails and puts that pointer in
  // expected; this copy is dropped so that all callers agree on one directory.
  if (!chosen.compare_exchange_strong(expected, mine)) {
    free(mine);
    mine = expected;
  }
  return Util_SafeStrdup(mine);
}

void Util_Backtrace(int bugNr) {
  void *frames[256];
  int n = backtrace(frames, ARRAYSIZE(frames));
  if (bugNr == -1) {
    Log("%s", "Backtrace:\n");
  } else {
    Log("Backtrace for bugNr=%d\n", bugNr);
  }
  // Frame 0 is this function itself, so the listing starts at frame 1 and numbers it 0.
  for (int i = 1; i < n; i++) {
    Log("Backtrace[%d] %#08lx eip %#08lx \n", i - 1, (unsigned long)0,
        (unsigned long)(uintptr_t)frames[i]);
  }
}
