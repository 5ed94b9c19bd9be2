// Host services: the instance, the local host's node and the table of managed
// VMs, projects and hot-fix packages. Node ids are the short SHA-1 id of the
// canonical file path followed by the host id, so one file gets one node on one
// host.
#include "lib/vmhostsvcs/vmhs.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/file/file.h"
#include "lib/user/log.h"
#include "lib/user/util.h"
#include "lib/vmdbschema/vmhsSchema.h"

#define VMHS_LOG "VMHS: "

namespace {

const char kHostId[] = "1";
const char kHostPath[] = "/host2/#1/";
const char kDefaultLibdir[] = "/usr/lib/qorvex";
const char kRuxEnv[] = "QORVEX_RUX_FULLPATH";

} // namespace

struct VMHSState {
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  VmdbPoll *poll = nullptr;
  VMHSLaunchFn launch = nullptr;
  std::string user;
  bool hasUser = false;
  uint32 flags = 0;
  std::string hostPath;
  std::string lastError;
  bool hasLastError = false;
  std::map<std::string, std::string> vms; // VM path -> configuration path
  std::map<std::string, std::string> projects;
  std::map<std::string, std::string> hotFixes;
  std::vector<std::string> extraArgs;
  VMHSProgressFn progress = nullptr;
  std::string locale;
};

static void VMHSSetLastError(VMHSState *vmhs, const char *fmt, ...) PRINTF_DECL(2, 3);

static void VMHSSetLastError(VMHSState *vmhs, const char *fmt, ...) {
  char text[4096];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  vmhs->lastError = text;
  vmhs->hasLastError = true;
}

static void VMHSClearLastError(VMHSState *vmhs) {
  vmhs->lastError.clear();
  vmhs->hasLastError = false;
}

static void VMHSFreeState(VMHSState *vmhs) {
  Vmdb_FreeCtx(vmhs->ctx);
  if (vmhs->poll != nullptr) {
    vmhs->poll->release(vmhs->poll);
  }
  delete vmhs;
}

// The node of a file below an array ("/vm/#", "/proj/#"): the id of its
// canonical path and the host id.
static VmdbResult VMHSNodePath(const char *array, const char *file, char *out) {
  if (file == nullptr || file[0] == '\0') {
    return VMDB_E_INVALID_ARG;
  }
  char *canonical = Util_GetCanonicalPath(file);
  std::string bytes = canonical != nullptr ? canonical : file;
  if (canonical == nullptr) {
    Log(VMHS_LOG "using input path in place of canonical path: %s\n", file);
  }
  free(canonical);
  bytes += kHostId;
  char id[17];
  SHA1_ShortId(bytes.data(), bytes.size(), id);
  if (snprintf(out, VMDB_MAX_PATH, "%s%s/", array, id) >= VMDB_MAX_PATH) {
    return VMDB_E_BAD_PATH;
  }
  return VMDB_S_OK;
}

// Where the per-VM executable and the library directory lie.
static VmdbResult VMHSPopulateSetup(VMHSState *vmhs) {
  std::string libdir = kDefaultLibdir;
  std::string release;
  const char *env = getenv(kRuxEnv);
  if (env != nullptr) {
    Warning("Using %s=%s\n", kRuxEnv, env);
    release = env;
  } else {
    release = libdir + "/bin/qorvex-rux";
  }
  VmdbResult ret = Vmdb_BeginTransaction(vmhs->ctx);
  if (ret < 0) {
    return ret;
  }
  ret = Vmdb_Set(vmhs->ctx, "setup/ruxFilePath/release/", release.c_str());
  if (ret >= 0) {
    ret = Vmdb_Set(vmhs->ctx, "setup/libdirPath/", libdir.c_str());
  }
  VmdbResult end = Vmdb_EndTransaction(vmhs->ctx, ret >= 0);
  return ret < 0 ? ret : end;
}

VmdbResult VMHS_Init(VmdbDb *db, VmdbPoll *poll, VMHSLaunchFn launch, const char *user,
                     uint32 flags, VMHSState **out, char **errText) {
  if (errText != nullptr) {
    *errText = nullptr;
  }
  if (out == nullptr || db == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  *out = nullptr;
  VMHSState *vmhs = new VMHSState;
  vmhs->db = db;
  vmhs->launch = launch;
  vmhs->flags = flags;
  if (user != nullptr) {
    vmhs->user = user;
    vmhs->hasUser = true;
  }
  if (poll != nullptr) {
    vmhs->poll = poll->addRef(poll);
  }
  VmdbResult ret = Vmdb_AllocUserCtx(db, user, &vmhs->ctx);
  if (ret >= 0) {
    vmhs->hostPath = kHostPath;
    ret = Vmdb_SetCurrentPath(vmhs->ctx, kHostPath);
  }
  if (ret >= 0) {
    ret = VMHSPopulateSetup(vmhs);
  }
  if (ret < 0) {
    Log(VMHS_LOG "VMHS_Init failed: %s\n", Vmdb_GetErrorText(ret));
    if (ret == VMDB_E_MESSAGE && errText != nullptr && vmhs->hasLastError) {
      *errText = strdup(vmhs->lastError.c_str());
    }
    VMHSFreeState(vmhs);
    return ret;
  }
  *out = vmhs;
  return VMDB_S_OK;
}

VmdbResult VMHS_InitDefault(VmdbDb *db, VmdbPoll *poll, VMHSLaunchFn launch, uint32 flags,
                            VMHSState **vmhs, char **errText) {
  if (errText != nullptr) {
    *errText = nullptr;
  }
  if (vmhs == nullptr || db == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  *vmhs = nullptr;
  VmdbResult ret = VmdbSchema_RunTopLevel(db, flags & VMDB_SCHEMA_START_REDUCED);
  if (ret < 0) {
    Log(VMHS_LOG "VMHS_InitDefault failed: %s\n", Vmdb_GetErrorText(ret));
    return ret;
  }
  return VMHS_Init(db, poll, launch, nullptr, flags, vmhs, errText);
}

void VMHS_Exit(VMHSState *vmhs) {
  if (vmhs != nullptr) {
    VMHSFreeState(vmhs);
  }
}

VmdbResult VMHS_GetLocalHostPath(VMHSState *vmhs, char *hostPath) {
  if (vmhs == nullptr || hostPath == nullptr || vmhs->hostPath.empty()) {
    return VMDB_E_BAD_POINTER;
  }
  snprintf(hostPath, VMDB_MAX_PATH, "%s", vmhs->hostPath.c_str());
  return VMDB_S_OK;
}

VmdbResult VMHS_GetVMPath(VMHSState *vmhs, const char *cfgPath, char *vmPath) {
  if (vmhs == nullptr) {
    return VMDB_S_FALSE;
  }
  return VMHSNodePath("/vm/#", cfgPath, vmPath);
}

VmdbResult VMHS_ManageVM(VMHSState *vmhs, const char *cfgPath, uint32 flags, uint32 launchArg,
                         char *vmPath) {
  if (vmhs == nullptr || vmPath == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  VMHSClearLastError(vmhs);
  if (cfgPath == nullptr || cfgPath[0] == '\0') {
    return VMDB_E_INVALID_ARG;
  }
  char *full = File_FullPath(cfgPath);
  if (full == nullptr) {
    return VMDB_E_NO_MEMORY;
  }
  std::string fullPath(full);
  free(full);
  VmdbResult ret = VMHSNodePath("/vm/#", fullPath.c_str(), vmPath);
  if (ret < 0) {
    return ret;
  }
  if (vmhs->vms.count(vmPath) != 0) {
    return VMDB_S_FALSE;
  }
  if (!File_Exists(fullPath.c_str())) {
    VMHSSetLastError(vmhs, "The configuration file \"%s\" does not exist.\n", cfgPath);
    Log(VMHS_LOG "VMHS_ManageVM failed: %s", vmhs->lastError.c_str());
    return VMDB_E_MESSAGE;
  }
  std::string vm(vmPath);
  ret = Vmdb_BeginTransaction(vmhs->ctx);
  if (ret >= 0) {
    ret = Vmdb_Set(vmhs->ctx, (vm + "cfgPath/").c_str(), fullPath.c_str());
    if (ret >= 0) {
      ret = Vmdb_Set(vmhs->ctx, (vm + "host/").c_str(), vmhs->hostPath.c_str());
    }
    if (ret >= 0) {
      ret = Vmdb_Set(vmhs->ctx, (vm + "cfgStatus/").c_str(), "ok");
    }
    if (ret >= 0) {
      ret = Vmdb_Set(vmhs->ctx, (vm + "rux/execState/val/").c_str(), "poweredOff");
    }
    VmdbResult end = Vmdb_EndTransaction(vmhs->ctx, ret >= 0);
    ret = ret < 0 ? ret : end;
  }
  if (ret < 0) {
    Log(VMHS_LOG "VMHS_ManageVM failed: ret = %s\n", Vmdb_GetErrorText(ret));
    return ret;
  }
  vmhs->vms[vm] = fullPath;
  if ((flags & VMHS_MANAGE_START) != 0 && vmhs->launch != nullptr) {
    vmhs->launch(vmhs, vm.c_str(), fullPath.c_str(), launchArg);
  }
  return VMDB_S_OK;
}

VmdbResult VMHS_UnmanageVM(VMHSState *vmhs, const char *vmPath, Bool unsetOnRemoval) {
  if (vmhs == nullptr || vmPath == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  auto it = vmhs->vms.find(vmPath);
  if (it == vmhs->vms.end()) {
    return VMDB_S_FALSE;
  }
  std::string vm = it->first;
  vmhs->vms.erase(it);
  VmdbResult ret = unsetOnRemoval ? Vmdb_Unset(vmhs->ctx, vm.c_str())
                                  : Vmdb_Set(vmhs->ctx, (vm + "cfgStatus/").c_str(), "unmanaged");
  if (ret < 0) {
    Warning(VMHS_LOG "Failed to remove %s: %s\n", vm.c_str(), Vmdb_GetErrorText(ret));
  }
  return VMDB_S_OK;
}

VmdbResult VMHS_UnlockVM(VMHSState *vmhs, const char *vmPath, const char *password) {
  (void)password;
  if (vmhs == nullptr || vmPath == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  if (vmhs->vms.count(vmPath) == 0) {
    return VMDB_E_NOT_FOUND;
  }
  return VMDB_S_FALSE; // nothing here is ever locked
}

static VmdbResult VMHSManageFile(VMHSState *vmhs, std::map<std::string, std::string> *table,
                                 const char *array, const char *file, char *outPath) {
  if (vmhs == nullptr || outPath == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  VMHSClearLastError(vmhs);
  VmdbResult ret = VMHSNodePath(array, file, outPath);
  if (ret < 0) {
    return ret;
  }
  if (table->count(outPath) != 0) {
    return VMDB_S_FALSE;
  }
  (*table)[outPath] = file;
  return VMDB_S_OK;
}

static VmdbResult VMHSUnmanageFile(VMHSState *vmhs, std::map<std::string, std::string> *table,
                                   const char *path) {
  if (vmhs == nullptr || path == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  return table->erase(path) != 0 ? VMDB_S_OK : VMDB_S_FALSE;
}

VmdbResult VMHS_ManageProj(VMHSState *vmhs, const char *projFile, uint32 flags, char *projPath) {
  (void)flags;
  return VMHSManageFile(vmhs, &vmhs->projects, "/proj/#", projFile, projPath);
}

VmdbResult VMHS_UnmanageProj(VMHSState *vmhs, const char *projPath, Bool unsetOnRemoval) {
  (void)unsetOnRemoval;
  return VMHSUnmanageFile(vmhs, &vmhs->projects, projPath);
}

VmdbResult VMHS_ManageHotFix(VMHSState *vmhs, const char *hotFixFile, uint32 flags,
                             char *hotFixPath) {
  (void)flags;
  return VMHSManageFile(vmhs, &vmhs->hotFixes, "/hotfix/#", hotFixFile, hotFixPath);
}

VmdbResult VMHS_UnmanageHotFix(VMHSState *vmhs, const char *hotFixPath, Bool unsetOnRemoval) {
  (void)unsetOnRemoval;
  return VMHSUnmanageFile(vmhs, &vmhs->hotFixes, hotFixPath);
}

const char *VMHS_GetLastError(VMHSState *vmhs) {
  return vmhs != nullptr && vmhs->hasLastError ? vmhs->lastError.c_str() : nullptr;
}

VmdbResult VMHS_SetRuxExtraArgs(VMHSState *vmhs, const char *const *args) {
  if (vmhs == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  vmhs->extraArgs.clear();
  size_t n = 0;
  while (args != nullptr && args[n] != nullptr) {
    n++;
  }
  if (n > VMHS_MAX_EXTRA_ARGS) {
    return VMDB_E_INVALID_ARG;
  }
  vmhs->extraArgs.assign(args, args + n);
  return VMDB_S_OK;
}

void VMHS_SetProgressCallback(VMHSState *vmhs, VMHSProgressFn progress) {
  if (vmhs != nullptr) {
    vmhs->progress = progress;
  }
}

void VMHS_SetLocale(VMHSState *vmhs, const char *locale) {
  if (vmhs != nullptr) {
    vmhs->locale = locale != nullptr ? locale : "";
  }
}
