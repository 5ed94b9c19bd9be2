// Floppies, CD-ROM checks, tips, VM access, memory limits, printers, projects,
// host settings, and the watches that keep preference, hint and settings requests.
#include "lib/vmhostsvcs/vmhsCmd.h"
#include "lib/vmhostsvcs/vmhsUtil.h"
#include "lib/vmhostsvcs/vmhsUtilInt.h"

void VMHSCbUtilFloppyCreateFloppy(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilCdromGetRawSupport(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilTipGetNextTip(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilAccessGetVmAccess(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilAccessSetVmAccess(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilAccessHasAdminPriv(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilMemoryGetVmMaxMb(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilPrinterEnumPrinters(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilPrinterGetDefaultPrinter(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilPrinterSharePrinter(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilProjCreateProj(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbSetHostSettings(VmdbCtx *ctx, const char *opPath, UPtr) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbSettingsStateChanged(VMHSState *, VmdbChange *) {}

void VMHSCbPrefStateChanged(VMHSState *, VmdbChange *) {}
