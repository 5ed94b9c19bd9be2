// Whether a given user (not the process) could open or look up a file, decided
// from the file's owner, group and mode bits and from search permission on every
// folder above it. The security policies use it to grant rights to users other
// than the one the process runs as, which the process cannot simply try for them.
// Whatever cannot be judged from those bits (a file with an access control list
// beyond its mode, a file that cannot be resolved) is refused: a right is granted
// only when it is certain.
#pragma once

#include <sys/types.h>

#include "lib/misc/basicTypes.h"

struct FileAccessUser {
  uid_t uid;
  gid_t gid;           // the primary group
  const gid_t *groups; // supplementary groups (may repeat gid)
  int numGroups;
};

// mode: R_OK or W_OK (open for reading or writing), or F_OK (the file's status
// can be read). TRUE only when the user is certain to succeed.
Bool FileAccess_CheckForUser(const FileAccessUser *user, const char *path, int mode);
