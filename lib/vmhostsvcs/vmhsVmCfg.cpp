// The configuration file binding as host services call it: node ids, the
// layered host configuration, a VM's file in and out of its node, and the
// user's files. Every call goes through one table so that tests can stand in
// for the files of the host.
#include <string>

#include "lib/vmdbvmcfg/vmdbVmCfg.h"
#include "lib/vmdbvmcfg/vmdbVmCfgUtil.h"
#include "lib/vmhostsvcs/vmhsInt.h"

static std::string vmhsDefaultLibdir = "/usr/lib/qorvex";

void VMHSInt_SetDefaultLibdir(const char *libdir) {
  vmhsDefaultLibdir = libdir != nullptr ? libdir : "/usr/lib/qorvex";
}

const char *VMHSDefaultLibdir(void) {
  return vmhsDefaultLibdir.c_str();
}

char *VMHSHashString(const char *text) {
  return text != nullptr ? VmdbVmCfgHashStrings(text, nullptr) : nullptr;
}

char *VMHSHashFile(const char *path, const char *hostId) {
  return VmdbVmCfg_HashConfigFile(path, hostId);
}

VmdbResult VMHSVMNodePath(const char *cfgPath, const char *hostId, char *out) {
  return VmdbVmCfg_VMNodePath(cfgPath, hostId, out);
}

VmdbResult VMHSHostNodePath(const char *hostId, char *out) {
  return VmdbVmCfg_HostNodePath(hostId, out);
}

// ---- The binding

static VmdbResult VMHSCfgReadUserFiles(VmdbCtx *ctx, const char *hostPath, KeyLocatorCtx *keyLoc,
                                       char **errText) {
  VmdbResult ret = VmdbVmCfg_ReadKind(ctx, "/user/prefState/val/", keyLoc, nullptr,
                                      VMDBVMCFG_KIND_PREFS, errText);
  if (ret >= 0) {
    ret = VmdbVmCfg_ReadHostSettings(ctx, hostPath, keyLoc, nullptr, errText);
  }
  if (ret >= 0) {
    ret = VmdbVmCfg_ReadKind(ctx, "/user/prefState/val/", keyLoc, nullptr,
                             VMDBVMCFG_KIND_USER_CONFIG, errText);
  }
  if (ret >= 0) {
    ret = VmdbVmCfg_ReadKind(ctx, "/user/hintsState/val/", keyLoc, nullptr, VMDBVMCFG_KIND_HINTS,
                             errText);
  }
  return ret;
}

static const VMHSCfgOps vmhsRealCfgOps = {
    VMHSCfgReadUserFiles,
    VmdbVmCfg_GetDictionary,
    VmdbVmCfg_ReadVM,
    VmdbVmCfg_UpdateVMFromReq,
};

static const VMHSCfgOps *vmhsCfgOps = &vmhsRealCfgOps;

const VMHSCfgOps *VMHSCfg(void) {
  return vmhsCfgOps;
}

void VMHSInt_SetCfgOps(const VMHSCfgOps *ops) {
  vmhsCfgOps = ops != nullptr ? ops : &vmhsRealCfgOps;
}
