// Judging file access for another user. The resolved path is walked from the
// root: every folder needs search permission, then the file itself the bits for
// the asked access. The class (owner, group, other) follows the kernel's rule:
// the owner gets only the owner bits, even when the group bits would give more.
// The superuser passes every permission test, except writing on a read-only
// file system.
#include "lib/vmdbsecure/fileAccess.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "lib/user/log.h"

static Bool FileAccessInGroup(const FileAccessUser *user, gid_t gid) {
  if (user->gid == gid) {
    return TRUE;
  }
  for (int i = 0; i < user->numGroups; i++) {
    if (user->groups[i] == gid) {
      return TRUE;
    }
  }
  return FALSE;
}

// TRUE when the file carries an access list beyond its mode bits, which this
// check cannot evaluate.
static Bool FileAccessHasAcl(const char *path) {
  ssize_t n = getxattr(path, "system.posix_acl_access", NULL, 0);
  return n > 0;
}

// bits: 4 read, 2 write, 1 search/execute.
static Bool FileAccessBits(const FileAccessUser *user, const char *path, const struct stat *st,
                           unsigned bits) {
  if (user->uid == 0) {
    return TRUE;
  }
  if (FileAccessHasAcl(path)) {
    Log("FileAccess: %s has an access list; refusing access for user %u\n", path,
        (unsigned)user->uid);
    return FALSE;
  }
  unsigned granted;
  if (st->st_uid == user->uid) {
    granted = (st->st_mode >> 6) & 7;
  } else if (FileAccessInGroup(user, st->st_gid)) {
    granted = (st->st_mode >> 3) & 7;
  } else {
    granted = st->st_mode & 7;
  }
  return (granted & bits) == bits;
}

Bool FileAccess_CheckForUser(const FileAccessUser *user, const char *path, int mode) {
  if (user == NULL || path == NULL || *path == '\0') {
    return FALSE;
  }
  char *resolved = realpath(path, NULL);
  if (resolved == NULL) {
    return FALSE;
  }
  std::string real(resolved);
  free(resolved);

  // Search permission on "/" and every folder down to the file's own.
  size_t slash = 0;
  while (slash != std::string::npos) {
    std::string dir = slash == 0 ? std::string("/") : real.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !FileAccessBits(user, dir.c_str(), &st, 1)) {
      return FALSE;
    }
    slash = real.find('/', slash + 1);
  }

  struct stat st;
  if (stat(real.c_str(), &st) != 0) {
    return FALSE;
  }
  if (mode == F_OK) {
    return TRUE;
  }
  unsigned bits = ((mode & R_OK) != 0 ? 4u : 0u) | ((mode & W_OK) != 0 ? 2u : 0u);
  if (bits == 0) {
    return FALSE;
  }
  if ((bits & 2) != 0) {
    struct statvfs vfs;
    if (statvfs(real.c_str(), &vfs) != 0 || (vfs.f_flag & ST_RDONLY) != 0) {
      return FALSE;
    }
  }
  return FileAccessBits(user, real.c_str(), &st, bits);
}
