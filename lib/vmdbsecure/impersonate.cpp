// Impersonation by record: the thread's user, primary group and supplementary
// groups are looked up once at Begin and used for every file test until End.
#include "lib/vmdbsecure/impersonate.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/user/log.h"
#include "lib/vmdbsecure/fileAccess.h"

namespace {

// Holds, per thread, the identity that file tests are answered for. Begin fills the record from
// the user and group databases and sets active last, so a failed lookup leaves it unchanged; End
// clears active and the groups. Access uses the record while active is set and otherwise asks the
// system about the process.
struct ImpersonateState {
  bool active = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

thread_local ImpersonateState impersonateState;

} // namespace

Bool Impersonate_Begin(const char *user, void *reserved) {
  (void)reserved;
  ImpersonateState &s = impersonateState;
  if (user == NULL || *user == '\0' || s.active) {
    return FALSE;
  }
  std::vector<char> buf(8192);
  struct passwd pw;
  struct passwd *found = NULL;
  int err;
  while ((err = getpwnam_r(user, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (err != 0 || found == NULL) {
    Log("Impersonate: no such user: %s (%s)\n", user, err != 0 ? strerror(err) : "not found");
    return FALSE;
  }
  std::vector<gid_t> groups(32);
  int count = (int)groups.size();
  // A negative result means the array was too small, with count normally set to the number needed:
  // for 40 groups the first call fails at 32 and the second has room for 40.
  while (getgrouplist(user, pw.pw_gid, groups.data(), &count) < 0) {
    if (count <= (int)groups.size()) {
      count = (int)groups.size() * 2;
    }
    if (count > 65536) {
      Log("Impersonate: cannot list the groups of %s\n", user);
      return FALSE;
    }
    groups.resize((size_t)count);
  }
  // Drops the unused tail: with 3 groups found, the other 29 entries are zero and would count as
  // membership of group 0.
  groups.resize((size_t)count);
  s.uid = pw.pw_uid;
  s.gid = pw.pw_gid;
  s.groups = groups;
  s.active = true;
  return TRUE;
}

Bool Impersonate_End(void) {
  ImpersonateState &s = impersonateState;
  if (!s.active) {
    return FALSE;
  }
  s.active = false;
  s.groups.clear();
  return TRUE;
}

Bool Impersonate_Access(const char *path, int mode) {
  const ImpersonateState &s = impersonateState;
  if (path == NULL) {
    return FALSE;
  }
  if (!s.active) {
    // AT_EACCESS tests with the effective ids; without it the real ids would decide.
    return faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0;
  }
  FileAccessUser user;
  user.uid = s.uid;
  user.gid = s.gid;
  user.groups = s.groups.data();
  user.numGroups = (int)s.groups.size();
  return FileAccess_CheckForUser(&user, path, mode);
}
