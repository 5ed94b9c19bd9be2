// The connection to a managed VM's process. Once the launch has a database
// connection, the process's "rux" subtree and the launcher's extra subtrees
// are mounted into the VM's node; from then on the process serves the VM's
// requests. We hand it the request or job that caused the launch, watch the
// connection for breaks, unmount the process once it is idle (not powered on,
// nothing pending), and reload the node from the configuration file after.
//
// What must stay true:
// - The connection state moves 0 -> 1 (launch) -> 2 (mount posted) -> 3
//   (mounted) -> 4 (unmount posted) -> 0, or back to 0 from 1 or 2 on failure.
// - The deferral switch is raised whenever the state is 1, 2 or 4, so that
//   requests posted meanwhile wait until it is clear who serves them.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsHostInt.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsLaunchInt.h"
#include "lib/vmhostsvcs/vmhsSnapshot.h"

static const char kLostConnection[] =
    "Unexpectedly lost connection to the rux.  Please check virtual machine directory for logs "
    "corresponding to the crash\n";

void VMHSVMSetDeferred(VMHSVMRecord *vm, Bool deferred) {
  bool want = deferred != FALSE;
  if (vm->callbacksDeferred == want) {
    return;
  }
  vm->callbacksDeferred = want;
  Vmdb_DeferCallbacks(vm->ctx, deferred);
}

static VmdbResult VMHSMountWatch(VMHSVMRecord *vm, const std::string &path, uint32 flags,
                                 VMHSVMCbFn fn) {
  return Vmdb_RegisterCallback(vm->ctx, path.c_str(), flags, (void *)fn);
}

static void VMHSMountUnwatch(VMHSVMRecord *vm, const std::string &path, VMHSVMCbFn fn) {
  Vmdb_UnregisterCallback(vm->ctx, path.c_str(), (void *)fn);
}

static void VMHSVMCbDbConnectionError(VMHSVMRecord *vm, VmdbChange *changes);
static void VMHSVMCbMountStatus(VMHSVMRecord *vm, VmdbChange *changes);
static void VMHSVMCbPowerReqStatus(VMHSVMRecord *vm, VmdbChange *changes);
static void VMHSVMCbRuxIdle(VMHSVMRecord *vm, VmdbChange *changes);
static void VMHSVMCbMountStateVal(VMHSVMRecord *vm, VmdbChange *changes);

static const char *const kIdlePaths[] = {"rux/execState/val/", "rux/execState/new/",
                                         "rux/migrateState/status/", "rux/upgradeJob/#/"};

// Ends the pending power request and the pending job with a failure. The
// request is ended through a clone, so that our own watch on it (which ends
// its command) hears of it.
static void VMHSMountFailPending(VMHSVMRecord *vm, VmdbResult code, const char *text) {
  if (!vm->pendingPowerReq.empty()) {
    VmdbCtx *clone = nullptr;
    if (Vmdb_CloneCtx(vm->ctx, VMDB_CLONE_USER, &clone) < 0) {
      clone = nullptr;
    }
    VmdbCtx *writer = clone != nullptr ? clone : vm->ctx;
    VMHSSetReqResult(writer, vm->pendingPowerReq.c_str(), code, text);
    // Its command waits on it: end that too unless the request's end did.
    const std::string &cmd = vm->pendingCmdPath;
    std::string op = cmd.empty() ? "" : VmdbText_Get(writer, cmd + "op/");
    std::string status = op.empty() ? "" : VmdbText_Get(writer, cmd + "status/");
    if (!op.empty() && status != "done" && status != "error") {
      VMHSSetBusy(writer, vm->vmPath.c_str(), cmd.c_str(), FALSE);
      VMHSSetCmdResult(writer, (cmd + "op/" + op + "/").c_str(), code < 0 ? code : VMDB_E_FAIL,
                       text != nullptr ? text : Vmdb_GetErrorText(code));
    }
    Vmdb_FreeCtx(clone);
    vm->pendingPowerReq.clear();
    vm->hasPendingSoftOption = false;
    vm->pendingSoftOption.clear();
  }
  if (!vm->pendingJob.empty()) {
    VMHSSetJobResult(vm->ctx, vm->pendingJob.c_str(), code, text);
    vm->pendingJob.clear();
  }
}

// Forgets the connection: its watches, its entry (which ends it) and our copy.
static void VMHSMountDropConnection(VMHSVMRecord *vm) {
  if (vm->cnxPath.empty()) {
    return;
  }
  VMHSMountUnwatch(vm, vm->cnxPath + "lastError/", VMHSVMCbDbConnectionError);
  if (!vm->mountReq.empty()) {
    VMHSMountUnwatch(vm, vm->mountReq + "status/", VMHSVMCbMountStatus);
  }
  Vmdb_Unset(vm->ctx, vm->cnxPath.c_str());
  vm->cnxPath.clear();
  vm->mountReq.clear();
}

// A power request posted while the state changed waits, held back, for
// whoever serves the VM next: the request's absolute path, or empty when none
// waits. The one handed to the process is not among them (it is ended after
// the reload when the process never answered), nor one answered already.
static std::string VMHSMountHeldRequest(VMHSVMRecord *vm) {
  std::string link = vm->vmPath + "rux/execState/new/";
  std::string value = VmdbText_Get(vm->ctx, link);
  char abs[VMDB_MAX_PATH];
  if (value.empty() || VmdbPath_Join(link.c_str(), value.c_str(), abs) < 0) {
    return "";
  }
  std::string req = abs;
  if (req.back() != '/') {
    req += '/';
  }
  if (req == vm->pendingPowerReq || !VmdbText_Get(vm->ctx, req + "status/").empty()) {
    return "";
  }
  return req;
}

// Copies the subtree at from to to in one commit; with link, also points the
// VM's "rux/execState/new" at to, which posts it.
static VmdbResult VMHSMountCopyRequest(VmdbCtx *ctx, const std::string &from, const std::string &to,
                                       const std::string &link) {
  VmdbResult ret = Vmdb_BeginTransaction(ctx);
  if (ret < 0) {
    return ret;
  }
  ret = Vmdb_CopyTree(ctx, ctx, from.c_str(), to.c_str());
  if (ret >= 0 && !link.empty()) {
    ret = Vmdb_Set(ctx, link.c_str(), to.c_str());
  }
  VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
  return ret < 0 ? ret : end;
}

// Back to no process, with the node rebuilt from the configuration file. A
// power request that waits is ours to serve now; the reload would take it
// away with the old "rux", so it is kept aside and posted again after it,
// through a clone so that our watches hear of it.
static void VMHSMountBackToNone(VMHSVMRecord *vm) {
  std::string held = VMHSMountHeldRequest(vm);
  std::string save = "/appdata/Qorvex/vmhs" + held;
  std::string cmd = held.empty() ? "" : VmdbText_Get(vm->ctx, held + "param/cmdPath/");
  VmdbCtx *clone = nullptr;
  VmdbResult kept = VMDB_S_OK;
  if (!held.empty()) {
    kept = Vmdb_CloneCtx(vm->ctx, VMDB_CLONE_USER, &clone);
    if (kept >= 0) {
      kept = VMHSMountCopyRequest(clone, held, save, "");
    }
  }
  VMHSVMSetDeferred(vm, FALSE);
  vm->cnxState = VMHS_CNX_NONE;
  char *errText = nullptr;
  VmdbResult r = VMHSVMLoadConfig(vm, &errText);
  if (r < 0) {
    Log(VMHS_LOG "Reloading %s failed: %s\n", vm->cfgPath.c_str(),
        errText != nullptr ? errText : Vmdb_GetErrorText(r));
  }
  free(errText);
  if (held.empty()) {
    return;
  }
  if (kept >= 0) {
    kept = VMHSMountCopyRequest(clone, save, held, vm->vmPath + "rux/execState/new/");
  }
  VmdbCtx *writer = clone != nullptr ? clone : vm->ctx;
  char saved[VMDB_MAX_PATH];
  if (VmdbPath_Join(save.c_str(), "..", saved) >= 0) {
    Vmdb_Unset(writer, saved);
  }
  if (kept < 0) {
    // Its command would wait for ever: end it with the failure.
    Log(VMHS_LOG "Keeping the power request %s failed: %s\n", held.c_str(),
        Vmdb_GetErrorText(kept));
    std::string op = cmd.empty() ? "" : VmdbText_Get(writer, cmd + "op/");
    if (!op.empty() && VmdbText_Get(writer, cmd + "status/").empty()) {
      VMHSSetBusy(writer, vm->vmPath.c_str(), cmd.c_str(), FALSE);
      VMHSSetCmdResult(writer, (cmd + "op/" + op + "/").c_str(), kept, Vmdb_GetErrorText(kept));
    }
  }
  Vmdb_FreeCtx(clone);
}

VmdbResult VMHSVMConnectRux(VMHSVMRecord *vm, const char *cnxPath, const char *const *extras) {
  vm->cnxPath = cnxPath;
  VmdbCtx *ctx = vm->ctx;
  Vmdb_Unset(ctx, (vm->vmPath + "msg/").c_str());
  Vmdb_Unset(ctx, (vm->vmPath + "ruxDisconnectError/").c_str());
  std::string cnx = vm->cnxPath;
  VmdbResult ret = VMHSMountWatch(vm, cnx + "lastError/", VMDB_CB_CHANGE_LIST,
                                  VMHSVMCbDbConnectionError);
  std::string req;
  char rel[VMDB_MAX_PATH];
  char abs[VMDB_MAX_PATH];
  if (ret >= 0) {
    ret = Vmdb_NewArrayIndex(ctx, (cnx + "type/sub/mountState/req/#").c_str(), rel);
  }
  if (ret >= 0) {
    ret = Vmdb_GetAbsPath(ctx, rel, abs);
    req = abs;
  }
  std::vector<std::string> names = {"rux"};
  for (int i = 0; extras != nullptr && extras[i] != nullptr; i++) {
    names.push_back(extras[i]);
  }
  for (size_t i = 0; ret >= 0 && i < names.size(); i++) {
    std::string entry = req + "val/path/#" + std::to_string(i + 1) + "/";
    std::string path = vm->vmPath + names[i] + "/";
    ret = Vmdb_Set(ctx, (entry + "local/").c_str(), path.c_str());
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (entry + "remote/").c_str(), path.c_str());
    }
  }
  if (ret >= 0) {
    ret = VMHSMountWatch(vm, req + "status/", VMDB_CB_CHANGE_LIST, VMHSVMCbMountStatus);
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (cnx + "type/sub/mountState/new/").c_str(), req.c_str());
      if (ret < 0) {
        VMHSMountUnwatch(vm, req + "status/", VMHSVMCbMountStatus);
      }
    }
  }
  if (ret >= 0) {
    vm->mountReq = req;
    if (vm->cnxState == VMHS_CNX_NONE) {
      VMHSVMSetDeferred(vm, TRUE);
    }
    vm->cnxState = VMHS_CNX_MOUNTING;
    return VMDB_S_OK;
  }
  VMHSMountUnwatch(vm, cnx + "lastError/", VMHSVMCbDbConnectionError);
  Vmdb_Unset(ctx, cnx.c_str());
  vm->cnxPath.clear();
  VMHSMountFailPending(vm, ret, nullptr);
  vm->mountReq.clear();
  if (vm->cnxState != VMHS_CNX_NONE) {
    VMHSVMSetDeferred(vm, FALSE);
    vm->cnxState = VMHS_CNX_NONE;
  }
  return ret;
}

// The mount is in place: the process serves the VM from now on.
static VmdbResult VMHSMountConnected(VMHSVMRecord *vm) {
  VmdbCtx *ctx = vm->ctx;
  vm->mountReq.clear();
  VMHSVMSetDeferred(vm, FALSE);
  vm->cnxState = VMHS_CNX_CONNECTED;
  VmdbResult ret = VMDB_S_OK;
  for (const char *p : kIdlePaths) {
    uint32 flags = strcmp(p, "rux/upgradeJob/#/") == 0 ? VMDB_CB_SUBTREE : 0;
    if (ret >= 0) {
      ret = VMHSMountWatch(vm, vm->vmPath + p, flags, VMHSVMCbRuxIdle);
    }
  }
  if (ret >= 0) {
    ret = Vmdb_SetBool(ctx, (vm->vmPath + "ruxMounted/").c_str(), TRUE);
  }
  if (ret >= 0 && !vm->pendingPowerReq.empty()) {
    Bool restricted = FALSE;
    if (Vmdb_GetBool(ctx, "/appdata/Qorvex/VMHS/ruxRestrictedMode/", &restricted) == VMDB_S_OK &&
        restricted) {
      ret = Vmdb_SetBool(ctx, (vm->vmPath + "rux/restrictedMode/").c_str(), TRUE);
    }
    if (ret >= 0) {
      ret = VMHSVMResolveAutodetectDeviceBackings(ctx, vm->vmhs->hostPath.c_str(),
                                                  vm->vmPath.c_str());
    }
    // The request goes to the process through the mount, in one commit.
    const std::string &req = vm->pendingPowerReq;
    bool opened = ret >= 0 && Vmdb_BeginTransaction(ctx) == VMDB_S_OK;
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (req + "val/").c_str(), "poweredOn");
    }
    // The mount shows the process's tree: the request is made there anew.
    if (ret >= 0 && !vm->pendingCmdPath.empty()) {
      ret = Vmdb_Set(ctx, (req + "param/cmdPath/").c_str(), vm->pendingCmdPath.c_str());
    }
    if (ret >= 0 && vm->hasPendingSoftOption) {
      ret = Vmdb_Set(ctx, (req + "param/softOption/").c_str(), vm->pendingSoftOption.c_str());
    }
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (vm->vmPath + "rux/execState/new/").c_str(), req.c_str());
    }
    if (opened) {
      VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
      if (ret >= 0 && end < 0 && end != VMDB_E_DISTRIBUTED_COMMIT) {
        ret = end;
      }
    }
    if (ret >= 0) {
      ret = VMHSMountWatch(vm, req + "status/", VMDB_CB_CHANGE_LIST, VMHSVMCbPowerReqStatus);
    }
  }
  if (ret >= 0 && !vm->pendingJob.empty()) {
    ret = Vmdb_SetBool(ctx, (vm->pendingJob + "run/").c_str(), TRUE);
  }
  if (ret >= 0) {
    VMHSVMCallLaunchCallbacks(vm, TRUE, nullptr);
    vm->pendingJob.clear();
  }
  return ret;
}

static void VMHSVMCbMountStatus(VMHSVMRecord *vm, VmdbChange *changes) {
  if (changes == nullptr) {
    return;
  }
  VMHSMountUnwatch(vm, changes->path, VMHSVMCbMountStatus);
  if (vm->cnxState == VMHS_CNX_NONE) {
    return;
  }
  std::string status = changes->path;
  if (!status.empty() && status.back() != '/') {
    status += '/';
  }
  VmdbResult ret = VMDB_E_FAIL;
  if (changes->action != VMDB_ACTION_UNSET) {
    std::string value = VmdbText_Get(vm->ctx, status);
    if (value == "done") {
      ret = VMHSMountConnected(vm);
      if (ret >= 0) {
        return;
      }
    } else if (value == "error") {
      int32 code = VMDB_E_FAIL;
      Vmdb_GetInt(vm->ctx, (status + "error/").c_str(), &code);
      // An error without a failure code still failed: end it like one.
      ret = code < 0 ? code : VMDB_E_FAIL;
    } else {
      NOT_REACHED();
    }
  }
  VMHSMountFailPending(vm, ret, nullptr);
  if (vm->cnxState == VMHS_CNX_MOUNTING) {
    vm->mountReq.clear();
    VMHSMountDropConnection(vm);
    VMHSMountBackToNone(vm);
  } else {
    VMHSVMUnmountRux(vm);
  }
}

static void VMHSVMCbPowerReqStatus(VMHSVMRecord *vm, VmdbChange *changes) {
  if (changes != nullptr) {
    VMHSMountUnwatch(vm, changes->path, VMHSVMCbPowerReqStatus);
  }
  vm->pendingPowerReq.clear();
  vm->hasPendingSoftOption = false;
  vm->pendingSoftOption.clear();
}

static void VMHSVMCbDbConnectionError(VMHSVMRecord *vm, VmdbChange *changes) {
  if (changes == nullptr) {
    return;
  }
  int32 err = 0;
  if (Vmdb_GetInt(vm->ctx, changes->path, &err) != VMDB_S_OK || err == 0) {
    return;
  }
  Warning(VMHS_LOG "Connection to VM broken: cfg: %s; error: %s; state: %d\n", vm->cfgPath.c_str(),
          Vmdb_GetErrorText(err), (int)vm->cnxState);
  if (vm->cnxState == VMHS_CNX_MOUNTING) {
    VMHSMountFailPending(vm, err, kLostConnection);
    VMHSMountDropConnection(vm);
    VMHSMountBackToNone(vm);
  } else if (vm->cnxState == VMHS_CNX_CONNECTED) {
    VMHSVMUnmountRux(vm);
    Vmdb_SetBool(vm->ctx, (vm->vmPath + "ruxDisconnectError/").c_str(), TRUE);
  }
}

static void VMHSVMCbRuxIdle(VMHSVMRecord *vm, VmdbChange *) {
  if ((vm->manageFlags & VMHS_MANAGE_START) != 0 || vm->cnxState != VMHS_CNX_CONNECTED) {
    return;
  }
  VmdbCtx *ctx = vm->ctx;
  for (const std::string &job : VmdbText_Elements(ctx, vm->vmPath + "rux/upgradeJob/")) {
    Bool run = FALSE;
    if (Vmdb_GetBool(ctx, (job + "run/").c_str(), &run) == VMDB_S_OK && run) {
      return;
    }
  }
  if (!VmdbText_Get(ctx, vm->vmPath + "rux/migrateState/status/").empty() ||
      VmdbText_Get(ctx, vm->vmPath + "rux/execState/val/") == "poweredOn" ||
      !VmdbText_Get(ctx, vm->vmPath + "rux/execState/new/").empty()) {
    return;
  }
  VMHSVMUnmountRux(vm);
}

// The process is gone: back to none, the node reloaded, a request the process
// never answered ended.
static void VMHSMountFinishDisconnect(VMHSVMRecord *vm) {
  if (!vm->cnxPath.empty()) {
    Vmdb_Unset(vm->ctx, vm->cnxPath.c_str());
    vm->cnxPath.clear();
  }
  VMHSMountBackToNone(vm);
  VMHSSnapshot_OnVMDisconnect(vm);
  Vmdb_Unset(vm->ctx, (vm->vmPath + "rux/usbDev/").c_str());
  if (!vm->pendingPowerReq.empty()) {
    VmdbCtx *clone = nullptr;
    if (VmdbText_Get(vm->ctx, vm->pendingPowerReq + "status/").empty() &&
        Vmdb_CloneCtx(vm->ctx, VMDB_CLONE_USER, &clone) >= 0) {
      VMHSSetReqResult(clone, vm->pendingPowerReq.c_str(), VMDB_E_FAIL, nullptr);
      Vmdb_FreeCtx(clone);
    }
    vm->pendingPowerReq.clear();
    vm->hasPendingSoftOption = false;
    vm->pendingSoftOption.clear();
  }
}

VmdbResult VMHSVMUnmountRux(VMHSVMRecord *vm) {
  VmdbCtx *ctx = vm->ctx;
  for (const char *p : kIdlePaths) {
    VMHSMountUnwatch(vm, vm->vmPath + p, VMHSVMCbRuxIdle);
  }
  VMHSMountUnwatch(vm, vm->cnxPath + "lastError/", VMHSVMCbDbConnectionError);
  vm->cnxState = VMHS_CNX_UNMOUNTING;
  VMHSVMSetDeferred(vm, TRUE);
  std::string cnx = vm->cnxPath;
  char rel[VMDB_MAX_PATH];
  char abs[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_NewArrayIndex(ctx, (cnx + "type/sub/mountState/req/#").c_str(), rel);
  if (ret >= 0) {
    ret = Vmdb_GetAbsPath(ctx, rel, abs);
  }
  std::string req = abs;
  std::vector<std::string> entries;
  if (ret >= 0) {
    entries = VmdbText_Elements(ctx, req + "val/path/");
  }
  for (const std::string &e : entries) {
    if (ret < 0) {
      break;
    }
    std::string local = VmdbText_Get(ctx, e + "local/");
    ret = Vmdb_SetBool(ctx, (e + "present/").c_str(), FALSE);
    // The node keeps the last values of "rux" and "msg".
    std::string kind = local.size() > vm->vmPath.size() ? local.substr(vm->vmPath.size()) : "";
    if (ret >= 0 && (kind == "rux/" || kind == "msg/")) {
      ret = Vmdb_SetBool(ctx, (e + "doUnset/").c_str(), FALSE);
    }
  }
  if (ret >= 0 && !entries.empty()) {
    ret = VMHSMountWatch(vm, cnx + "type/sub/mountState/val/", VMDB_CB_SUBTREE,
                         VMHSVMCbMountStateVal);
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (cnx + "type/sub/mountState/new/").c_str(), req.c_str());
    }
  } else if (ret >= 0) {
    VMHSMountFinishDisconnect(vm);
  }
  if (ret < 0) {
    Panic("VMHSVMCbMountStateVal: ERROR! ret = %s\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}

static void VMHSVMCbMountStateVal(VMHSVMRecord *vm, VmdbChange *) {
  if (vm->cnxState != VMHS_CNX_UNMOUNTING ||
      !VmdbText_Elements(vm->ctx, vm->cnxPath + "type/sub/mountState/val/path/").empty()) {
    return;
  }
  VMHSMountUnwatch(vm, vm->cnxPath + "type/sub/mountState/val/", VMHSVMCbMountStateVal);
  VMHSMountFinishDisconnect(vm);
}
