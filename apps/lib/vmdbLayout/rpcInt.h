// What the command, request and job objects share: the clone flags of their
// contexts, the guard around client slots and the quiet final unset.
#pragma once

#include <exception>
#include <string>

#include "apps/lib/vmdbLayout/vmdbError.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdb.h"

namespace vmdbLayout {
namespace rpc {

// User name, wait function and poll registration.
const int kCloneForOperation = VMDB_CLONE_USER | VMDB_CLONE_POLL;
// Everything, the current path included.
const int kCloneAll = VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH | VMDB_CLONE_POLL;

// Runs client slots. These run inside a watch callback of the handle
// interface, so an exception they raise is logged here: the operation still
// completes, and nothing reaches the C layer.
template <typename Fn>
void RpcRunClientSlots(const char *where, Fn fn) {
  try {
    fn();
  } catch (const std::exception &e) {
    Warning("%s: uncaught exception: %s\n", where, e.what());
  } catch (...) {
    Warning("%s: uncaught exception.\n", where);
  }
}

// The unset at the end of an operation: a one-of violation or stale data
// means someone else removed the node first and is not reported.
template <typename Fn>
void RpcFinalUnset(const char *where, const std::string &path, Fn unset) {
  try {
    unset();
  } catch (const vmdb::Error &e) {
    if (e.GetCode() != VMDB_E_ONE_OF_VIOLATED && e.GetCode() != VMDB_E_STALE) {
      Warning("%s: unset of %s failed: %d %s\n", where, path.c_str(), e.GetCode(), e.what());
    }
  }
}

} // namespace rpc
} // namespace vmdbLayout
