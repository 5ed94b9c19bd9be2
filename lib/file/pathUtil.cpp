// Path utilities built on the file layer: file names derived from other file
// names, directories made and checked, the process's private temporary
// directory and temporary files in it. Strings handed back are the caller's to
// free.
#include "lib/file/pathUtil.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/misc/random.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/util.h"

#define PATHUTIL_PRODUCT_WORD "qorvex"
// Counts the random names tried after the plain one, so up to 251 directories are attempted before
// giving up.
#define PATHUTIL_SAFE_TMP_ATTEMPTS 250

char *Util_DeriveFileName(const char *source, const char *name, const char *ext) {
  if (source == NULL || (name == NULL && ext == NULL)) {
    Warning("invalid use of function\n");
    return NULL;
  }
  char *dirPart = NULL;
  char *basePart = NULL;
  File_GetPathName(source, &dirPart, &basePart);
  if (dirPart == NULL || basePart == NULL) {
    Warning("Util_DeriveFileName couldn't get path/base\n");
    free(dirPart);
    free(basePart);
    return NULL;
  }
  // Both parts are copied here so that the C strings can be freed at once and the later paths have
  // nothing to release.
  std::string dir = dirPart;
  std::string base = basePart;
  free(dirPart);
  free(basePart);
  // A "." directory counts as none, so "./a.rux" with extension "nvram" gives "a.nvram" rather
  // than "./a.nvram".
  Bool noDir = dir.empty() || dir == ".";

  std::string result;
  if (name != NULL) {
    if (Util_IsAbsolutePath(name) || noDir) {
      result = name;
    } else {
      result = dir + "/" + name;
    }
    // With a name given, the extension is appended and replaces nothing: "b.txt" with "log"
    // becomes "b.txt.log".
    if (ext != NULL) {
      result += std::string(".") + ext;
    }
  } else {
    // Only the last dot counts, so "a.b.rux" becomes "a.b" before the new extension is added. Here
    // ext can't be NULL, as the check at the top rejects a call with neither name nor ext.
    size_t dot = base.rfind('.');
    if (dot != std::string::npos) {
      base.resize(dot);
    }
    result = (noDir ? std::string() : dir + "/") + base + "." + ext;
  }
  return Util_SafeStrdup(result.c_str());
}

Bool Util_EnsureDirectory(const char *path, int mode) {
  char *expanded = Util_ExpandString(path);
  if (expanded == NULL) {
    return FALSE;
  }
  Bool ok = FALSE;
  // A directory made here still goes through the two checks below, so a mode that leaves this
  // process without access makes the call fail. mkdir creates one level only: a missing parent is
  // an error.
  if (!File_Exists(expanded) && mkdir(expanded, (mode_t)mode) != 0) {
    Msg_Append(MSG_MAGIC "(msg.util.msde.mkdir)Cannot create directory \"%s\": %s.\n", expanded,
               LastErrnoString());
  } else if (!File_IsDirectory(expanded)) {
    Msg_Append(MSG_MAGIC "(msg.util.msde.notDir)The path \"%s\" exists, but it is not a "
                         "directory.\n",
               expanded);
  } else if (FileIO_Access(expanded, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_EXEC |
                                         FILEIO_ACCESS_EXISTS) != FILEIO_SUCCESS) {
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
static Bool PathUtilIsPrivateDir(const std::string &path) {
  struct stat st;
  // lstat describes a link itself and not its target, so a link to a good directory fails S_ISDIR.
  // The mask 07777 takes in the set-id and sticky bits: 01700 is refused just as 0755 is.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 07777) == 0700;
}

// Goes once from null to a string that is then neither changed nor freed, which lets readers copy
// it without a lock.
static std::atomic<char *> pathUtilSafeTmpDir{nullptr};

char *Util_GetSafeTmpDir(Bool useConf) {
  // Acquire pairs with the release of the exchange below, so the string's bytes are visible along
  // with its pointer. Once a choice is stored, useConf no longer matters.
  char *chosen = pathUtilSafeTmpDir.load(std::memory_order_acquire);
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
  std::string prefix = std::string(base) + "/" + PATHUTIL_PRODUCT_WORD + "-" + user;
  free(base);
  free(user);

  std::string candidate = prefix;
  for (int attempt = 0;; attempt++) {
    // Creating first and examining only on EEXIST leaves no gap between a check and the creation.
    // It also lets a later process take up the plain-named directory again.
    if (mkdir(candidate.c_str(), 0700) == 0) {
      // Made here: the umask may have taken bits that the owner needs.
      if (chmod(candidate.c_str(), 0700) == 0 && PathUtilIsPrivateDir(candidate)) {
        break;
      }
    } else if (errno == EEXIST && PathUtilIsPrivateDir(candidate)) {
      break;
    }
    if (attempt >= PATHUTIL_SAFE_TMP_ATTEMPTS) {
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
    // Built from prefix, not from the last candidate, so names don't grow with each attempt.
    candidate = prefix + "-" + std::to_string(r);
  }

  char *mine = Util_SafeStrdup(candidate.c_str());
  char *expected = nullptr;
  // If another thread has published first, the exchange fails and puts that thread's pointer in
  // expected. This thread then drops its own string, and all callers get the same directory.
  if (!pathUtilSafeTmpDir.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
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
    // The directory part of a file directly under the root is empty, hence the "/".
    int fd = File_MakeTempEx(*dir == '\0' ? "/" : dir, base, path);
    free(dir);
    free(base);
    return fd;
  }
  char *dir = Util_GetSafeTmpDir(TRUE);
  if (dir == NULL) {
    return -1;
  }
  int fd = File_MakeTempEx(dir, tag != NULL ? tag : PATHUTIL_PRODUCT_WORD, path);
  free(dir);
  return fd;
}
