// The host settings mapping: the settings value below a host node and the host
// configuration file. The settings rows are not mapped yet: a load leaves the
// settings value as it is (every setting shows its default), and a write-back
// changes nothing, so the file is never rewritten.
#include "lib/vmdbvmcfg/vmdbVmCfgInt.h"

VmdbResult VmdbVmCfgReadSettings(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  (void)ctx;
  (void)ops;
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgWriteSettings(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  (void)ctx;
  (void)ops;
  (void)changed;
  return VMDB_S_OK;
}
