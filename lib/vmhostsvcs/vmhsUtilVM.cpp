// The VM commands of "util/vm": deleting a VM with its files, writing a new
// configuration, and creating a VM for the automation library.
#include "lib/vmhostsvcs/vmhsCmd.h"
#include "lib/vmhostsvcs/vmhsUtil.h"
#include "lib/vmhostsvcs/vmhsUtilInt.h"

void VMHSCbUtilVMDeleteVM(VmdbCtx *ctx, const char *opPath, UPtr) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilVMCreateVMCfg(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

VmdbResult VMHSCbCreateVM(VmdbCtx *, const char *, void (*)(void *, int), void *) {
  return VMDB_E_NOT_IMPLEMENTED;
}
