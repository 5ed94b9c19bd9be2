// A security policy for tests: it refuses every write of a path that holds a
// given text (none: nothing is refused) with a code of the test's choice, and
// lets every read pass. Install it with Vmdb_SetSecPolicy; it must outlive the
// database.
#pragma once

#include <cstring>
#include <mutex>
#include <string>

#include "lib/vmdb/vmdb.h"

struct VmdbTestRefusingPolicy {
  VmdbSecPolicy ops;
  std::recursive_mutex lock;
  std::string refused;
  VmdbResult code = VMDB_E_ACCESS_DENIED;

  VmdbTestRefusingPolicy() {
    memset(&ops, 0, sizeof ops);
    ops.addRef = [](VmdbSecPolicy *p) { return p; };
    ops.release = [](VmdbSecPolicy *) {};
    ops.lock = [](VmdbSecPolicy *p, Bool take) {
      std::recursive_mutex &m = Self(p)->lock;
      if (take) {
        m.lock();
      } else {
        m.unlock();
      }
    };
    ops.check = [](VmdbSecPolicy *p, const char *, const char *path, int op, const char *, uint32 *,
                   uint32 *) -> VmdbResult {
      VmdbTestRefusingPolicy *self = Self(p);
      return op != VMDB_ACTION_READ && !self->refused.empty() &&
                     strstr(path, self->refused.c_str()) != nullptr
                 ? self->code
                 : VMDB_S_OK;
    };
  }

 private:
  static VmdbTestRefusingPolicy *Self(VmdbSecPolicy *p) { return (VmdbTestRefusingPolicy *)p; }
};
