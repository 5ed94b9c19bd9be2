// strerror for every thread: the GNU strerror_r hands back a text that stays valid,
// either its own static one or the per-thread buffer below.
#include "lib/misc/errnoString.h"

#include <cerrno>
#include <cstring>

const char *ErrnoString(int err) {
  static thread_local char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

const char *LastErrnoString(void) {
  return ErrnoString(errno);
}
