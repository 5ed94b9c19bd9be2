// The configuration file binding as host services call it: node ids, the
// layered host configuration, a VM's file in and out of its node, and the
// user's files. Every call goes through one table so that tests can stand in
// for the files of the host.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/dict/dictionary.h"
#include "lib/user/log.h"
#include "lib/user/util.h"
#include "lib/vmhostsvcs/vmhsInt.h"

static std::string vmhsDefaultLibdir = "/usr/lib/qorvex";

void VMHSInt_SetDefaultLibdir(const char *libdir) {
  vmhsDefaultLibdir = libdir != nullptr ? libdir : "/usr/lib/qorvex";
}

const char *VMHSDefaultLibdir(void) {
  return vmhsDefaultLibdir.c_str();
}

char *VMHSHashString(const char *text) {
  if (text == nullptr) {
    return nullptr;
  }
  char id[17];
  SHA1_ShortId(text, strlen(text), id);
  return strdup(id);
}

char *VMHSHashFile(const char *path, const char *hostId) {
  if (path == nullptr) {
    return nullptr;
  }
  char *canonical = Util_GetCanonicalPath(path);
  std::string bytes = canonical != nullptr ? canonical : path;
  if (canonical == nullptr) {
    Log(VMHS_LOG "using input path in place of canonical path: %s\n", path);
  }
  free(canonical);
  if (hostId != nullptr) {
    bytes += hostId;
  }
  return VMHSHashString(bytes.c_str());
}

static VmdbResult VMHSNodeOf(const char *array, char *id, char *out) {
  if (id == nullptr) {
    return VMDB_E_INVALID_ARG;
  }
  int n = snprintf(out, VMDB_MAX_PATH, "%s%s/", array, id);
  free(id);
  return n >= VMDB_MAX_PATH ? VMDB_E_BAD_PATH : VMDB_S_OK;
}

VmdbResult VMHSVMNodePath(const char *cfgPath, const char *hostId, char *out) {
  return VMHSNodeOf("/vm/#", VMHSHashFile(cfgPath, hostId), out);
}

VmdbResult VMHSHostNodePath(const char *hostId, char *out) {
  return VMHSNodeOf("/host2/#", VMHSHashString(hostId), out);
}

// ---- The binding

// The host's configuration files, each overriding the ones before it.
static VmdbResult VMHSCfgGetDictionary(KeyLocatorCtx *, Dictionary **dict, char **errText) {
  *dict = Dictionary_Create();
  if (*dict == nullptr) {
    return VMDB_E_NO_MEMORY;
  }
  const char *const files[] = {"/usr/lib/qorvex/config", "/etc/qorvex/config", "~/.qorvex/config",
                               "~/.qorvex/preferences", "/usr/lib/qorvex/settings"};
  for (const char *f : files) {
    char *path = Util_ExpandString(f);
    if (path == nullptr || access(path, F_OK) != 0) {
      free(path);
      continue;
    }
    Dictionary *layer = Dictionary_Create();
    bool ok = layer != nullptr && Dictionary_Load(layer, path, 0);
    if (ok) {
      Dictionary_Merge(*dict, layer);
    } else if (errText != nullptr) {
      std::string text = std::string("Cannot read the configuration file \"") + path + "\".";
      *errText = strdup(text.c_str());
    }
    Dictionary_Free(layer);
    free(path);
    if (!ok) {
      Dictionary_Free(*dict);
      *dict = nullptr;
      return VMDB_E_MESSAGE;
    }
  }
  return VMDB_S_OK;
}

static VmdbResult VMHSCfgReadVM(VmdbCtx *ctx, const char *vmNode, const char *filePath,
                                KeyLocatorCtx *, const KeySafeUserKeyList *, char **errText) {
  Dictionary *dict = Dictionary_Create();
  if (dict == nullptr) {
    return VMDB_E_NO_MEMORY;
  }
  VmdbResult ret = VMDB_S_OK;
  if (!Dictionary_Load(dict, filePath, 0)) {
    ret = VMDB_E_RUX_CORRUPT;
    if (errText != nullptr) {
      std::string text = std::string("Cannot read the configuration file \"") + filePath + "\".";
      *errText = strdup(text.c_str());
    }
  } else {
    std::string node(vmNode);
    ret = Vmdb_SetInt(ctx, (node + "rux/cfgVersion/").c_str(),
                      Dictionary_GetIntFmt(dict, 0, "config.version"));
    if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, (node + "rux/hwVersion/").c_str(),
                        Dictionary_GetIntFmt(dict, 0, "virtualHW.version"));
    }
  }
  Dictionary_Free(dict);
  return ret;
}

static VmdbResult VMHSCfgUpdateVMFromReq(VmdbCtx *, const char *, const char *, Bool,
                                         KeyLocatorCtx *, const KeySafeUserKeyList *, const char *,
                                         char **) {
  return VMDB_E_NOT_IMPLEMENTED;
}

static VmdbResult VMHSCfgReadUserFiles(VmdbCtx *, const char *, KeyLocatorCtx *, char **) {
  return VMDB_S_OK;
}

static const VMHSCfgOps vmhsRealCfgOps = {
    VMHSCfgReadUserFiles,
    VMHSCfgGetDictionary,
    VMHSCfgReadVM,
    VMHSCfgUpdateVMFromReq,
};

static const VMHSCfgOps *vmhsCfgOps = &vmhsRealCfgOps;

const VMHSCfgOps *VMHSCfg(void) {
  return vmhsCfgOps;
}

void VMHSInt_SetCfgOps(const VMHSCfgOps *ops) {
  vmhsCfgOps = ops != nullptr ? ops : &vmhsRealCfgOps;
}
