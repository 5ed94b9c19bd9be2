// The host agent: a VM's configuration made through host services' createVM
// handler, and the host's default VM folder. Both work on a clone of the
// library's database context, so the library's own current path is never
// changed under another caller.
#include "apps/lib/quillon/quillonHostAgent.h"

#include <cstdlib>
#include <string>

#include "apps/lib/quillon/quillonHostAgentInt.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmhostsvcs/vmhs.h"
#include "lib/vmhostsvcs/vmhsUtil.h"

// The longest default VM folder taken from the database.
#define QUILLON_HOSTAGENT_DEFAULT_PATH_MAX 254

// A clone of the library's context and the local host's node: FALSE when the
// library, host services or the database cannot give them.
static Bool QuillonHostAgentContext(VmdbCtx **ctx, char *hostPath) {
  QuillonHost *host = QuillonHost_GetCurrent();
  *ctx = NULL;
  if (host == NULL || host->vmhs == NULL || host->ctx == NULL ||
      VMHS_GetLocalHostPath(host->vmhs, hostPath) < 0) {
    return FALSE;
  }
  return Vmdb_CloneCtx(host->ctx, VMDB_CLONE_USER, ctx) >= 0;
}

void QuillonHostAgentInt_Progress(void *data, int percent) {
  (void)data;
  Log("CreateVm Progress %d %%\n", (int)(percent * 0.9));
}

QuillonErrorCode QuillonHostAgent_CreateVM(const char *configPath, int32 cfgVersion,
                                           int32 hwVersion) {
  if (configPath == NULL) {
    return QUILLON_INVALID_ARG;
  }
  char hostPath[VMDB_MAX_PATH];
  VmdbCtx *ctx = NULL;
  if (!QuillonHostAgentContext(&ctx, hostPath)) {
    return QUILLON_VMDB_ERROR;
  }
  char rel[VMDB_MAX_PATH];
  char cmd[VMDB_MAX_PATH] = "";
  std::string op;
  VmdbResult r = Vmdb_BeginTransaction(ctx);
  if (r >= 0) {
    r = Vmdb_SetCurrentPath(ctx, hostPath);
  }
  if (r >= 0) {
    r = Vmdb_NewArrayIndex(ctx, "util/vm/cmd/##", rel);
  }
  if (r >= 0) {
    r = Vmdb_GetAbsPath(ctx, rel, cmd);
  }
  if (r >= 0) {
    r = Vmdb_SetCurrentPath(ctx, cmd);
  }
  if (r >= 0) {
    r = Vmdb_Set(ctx, "op/", "createVM");
  }
  if (r >= 0) {
    op = std::string(cmd) + "op/createVM/";
    r = Vmdb_SetCurrentPath(ctx, op.c_str());
  }
  if (r >= 0) {
    r = Vmdb_SetBool(ctx, "in/createDir/", TRUE);
  }
  if (r >= 0) {
    r = Vmdb_Set(ctx, "in/file/", configPath);
  }
  if (r >= 0) {
    r = Vmdb_SetInt(ctx, "in/cfgVal/cfgVersion/", cfgVersion);
  }
  if (r >= 0) {
    r = Vmdb_SetInt(ctx, "in/cfgVal/hwVersion/", hwVersion);
  }
  if (r >= 0) {
    r = Vmdb_EndTransaction(ctx, TRUE);
  } else if (!Vmdb_NotInTransaction(ctx)) {
    Vmdb_EndTransaction(ctx, FALSE);
  }
  if (r >= 0) {
    r = VMHSCbCreateVM(ctx, op.c_str(), QuillonHostAgentInt_Progress, NULL);
  }
  if (cmd[0] != '\0') {
    Vmdb_Unset(ctx, cmd);
  }
  Vmdb_FreeCtx(ctx);
  return r < 0 ? QUILLON_VMDB_ERROR : QUILLON_OK;
}

QuillonErrorCode QuillonHostAgent_GetDefaultVMPath(char **path) {
  if (path == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *path = NULL;
  char hostPath[VMDB_MAX_PATH];
  VmdbCtx *ctx = NULL;
  if (!QuillonHostAgentContext(&ctx, hostPath)) {
    return QUILLON_VMDB_ERROR;
  }
  char value[QUILLON_HOSTAGENT_DEFAULT_PATH_MAX + 1];
  VmdbResult r = Vmdb_SetCurrentPath(ctx, hostPath);
  if (r >= 0) {
    r = Vmdb_Get(ctx, "settingsState/val/defaultVMPath/", value, sizeof value);
  }
  Vmdb_FreeCtx(ctx);
  if (r < 0) {
    return QUILLON_VMDB_ERROR;
  }
  *path = Util_SafeStrdup(value);
  return QUILLON_OK;
}
