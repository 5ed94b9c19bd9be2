// The connection to a managed VM's process: the deferral switch that holds the
// VM context's deferrable watches back while the connection changes.
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsLaunchInt.h"

void VMHSVMSetDeferred(VMHSVMRecord *vm, Bool deferred) {
  bool want = deferred != FALSE;
  if (vm->callbacksDeferred == want) {
    return;
  }
  vm->callbacksDeferred = want;
  Vmdb_DeferCallbacks(vm->ctx, deferred);
}
