// The disk commands of "util/disk" and the disk creation that createVM reuses.
#include "lib/vmhostsvcs/vmhsCmd.h"
#include "lib/vmhostsvcs/vmhsUtil.h"
#include "lib/vmhostsvcs/vmhsUtilInt.h"

void VMHSCbUtilDiskGetDiskInfo(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilDiskCreateDisk(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilDiskGetDiskPartitions(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilDiskDefragmentDisk(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

void VMHSCbUtilDiskReparentDisk(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

Bool VMHSDiskLibProgressFunc(void *, uint64, uint64) {
  return TRUE;
}

VmdbResult VMHSCreateDisk(VmdbCtx *, const char *, Bool (*)(void *, uint64, uint64), void *, Bool,
                          uint32 *diskLibErr) {
  if (diskLibErr != nullptr) {
    *diskLibErr = 0;
  }
  return VMDB_E_NOT_IMPLEMENTED;
}
