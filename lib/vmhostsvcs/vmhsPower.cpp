// Power commands of a managed VM and the requests that need its process. A
// command becomes a request on "rux/execState"; while the process is mounted
// it serves the request itself, otherwise we serve it here: a power-on starts
// the process, which gets the request once it is mounted. An upgrade job whose
// "run" is set starts the process the same way, and so does an incoming
// migration, whose command is kept aside until the process is mounted.
//
// What must stay true:
// - At most one power request is pending per VM: the check and the posting
//   happen in one transaction of the command's context.
// - A request we refuse, or one whose launch failed, ends with a status and
//   its "new" link cleared, so that the VM takes the next one.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsLaunchInt.h"

static const char kPowerOpInProgress[] =
    "@&!*@*@(msg.vmhsvm.powerOpInProgress)A power operation is already in progress";
static const char kPowerOpAlreadyOn[] =
    "@&!*@*@(msg.vmhsvm.powerOpAlreadyOn)The virtual machine is already powered on";
static const char kPowerOpNotOn[] =
    "@&!*@*@(msg.vmhsvm.powerOpNotOn)The virtual machine is not powered on";

static std::string VMHSPowerGet(VmdbCtx *ctx, const std::string &path, bool *set = nullptr) {
  char *v = nullptr;
  VmdbResult r = Vmdb_AllocGet(ctx, nullptr, path.c_str(), &v);
  std::string out = r == VMDB_S_OK && v != nullptr ? v : "";
  if (set != nullptr) {
    *set = r == VMDB_S_OK && v != nullptr && v[0] != '\0';
  }
  free(v);
  return out;
}

static std::string VMHSPowerText(const char *literal) {
  char *msg = Msg_GetString(literal);
  std::string out = msg != nullptr ? msg : "";
  free(msg);
  return out;
}

// ---- Starting the process on demand

VmdbResult VMHSVMStartProcess(VMHSVMRecord *vm, const char *jobPath) {
  VMHSState *vmhs = vm->vmhs;
  if (jobPath != nullptr) {
    vm->pendingJob = jobPath;
  }
  vm->cnxState = VMHS_CNX_LAUNCHING;
  VMHSVMSetDeferred(vm, TRUE);
  VmdbResult ret = vmhs->launch(vmhs, vm->vmPath.c_str(), vm->cfgPath.c_str(), vm->launchArg);
  if (ret < 0) {
    std::string text = ret == VMDB_E_MESSAGE && vmhs->hasLastError ? vmhs->lastError
                                                                   : Vmdb_GetErrorText(ret);
    if (!vm->pendingJob.empty()) {
      VMHSSetJobResult(vm->ctx, vm->pendingJob.c_str(), ret, nullptr);
      vm->pendingJob.clear();
    }
    VMHSLaunchFailed(vmhs, vm->vmPath.c_str(), ret, text.c_str());
  }
  return ret;
}

// ---- The power commands

void VMHSVMCbPower(VmdbCtx *ctx, const char *opPath) {
  std::string op = opPath;
  if (op.back() != '/') {
    op += '/';
  }
  char buf[VMDB_MAX_PATH];
  std::string cmdPath = VmdbPath_Join(op.c_str(), "../..", buf) >= 0 ? buf : "";
  if (!cmdPath.empty() && cmdPath.back() != '/') {
    cmdPath += '/';
  }
  std::string vmPath = VmdbPath_MatchPrefix(op.c_str(), "/vm/#/", buf) >= 0 ? buf : "";
  std::string name = VmdbPath_GetLeaf(op.c_str(), buf) >= 0 ? buf : "";
  std::string soft = VMHSPowerGet(ctx, op + "in/softOption/").substr(0, 63);
  VmdbResult ret = Vmdb_BeginTransaction(ctx);
  std::string text;
  std::string req;
  if (ret >= 0) {
    bool autoRevert = VMHSPowerGet(ctx, vmPath + "rux/cfgState/val/undopoint/action/") ==
                      "autoRevert";
    int state = VMHSGetExecState(ctx, vmPath.c_str());
    ret = Vmdb_NewArrayIndex(ctx, (vmPath + "rux/execState/req/#").c_str(), buf);
    char abs[VMDB_MAX_PATH];
    if (ret >= 0) {
      ret = Vmdb_GetAbsPath(ctx, buf, abs);
      req = abs;
    }
    bool pending = false;
    if (ret >= 0) {
      VMHSPowerGet(ctx, vmPath + "rux/execState/new/", &pending);
      if (pending) {
        ret = VMDB_E_BAD_STATE;
        text = VMHSPowerText(kPowerOpInProgress);
      }
    }
    bool reset = name == "reset";
    if (ret >= 0) {
      Log("VMHSVMCbPower: Setting state of VM %s to %s with option %s\n", vmPath.c_str(),
          name.c_str(), soft.c_str());
      // A command without an option keeps the request's default.
      if (!soft.empty()) {
        ret = Vmdb_Set(ctx, (req + "param/softOption/").c_str(), soft.c_str());
      }
    }
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (req + "param/cmdPath/").c_str(), cmdPath.c_str());
    }
    if (ret >= 0) {
      const char *val = nullptr;
      if (name == "powerOn" || name == "resume") {
        if (state == 1) {
          ret = VMDB_E_BAD_STATE;
          text = VMHSPowerText(kPowerOpAlreadyOn);
        }
        val = "poweredOn";
      } else if (name == "powerOff" || reset || name == "suspend") {
        if (state != 1) {
          ret = VMDB_E_BAD_STATE;
          text = VMHSPowerText(kPowerOpNotOn);
        }
        val = name == "suspend" ? "suspended" : "poweredOff";
      } else {
        ret = VMDB_E_NOT_IMPLEMENTED;
      }
      if (ret >= 0) {
        ret = Vmdb_Set(ctx, (req + "val/").c_str(), val);
      }
      if (ret >= 0 && name == "powerOff" && autoRevert &&
          !VMHSPowerGet(ctx, vmPath + "snapshot/current/").empty()) {
        ret = Vmdb_Set(ctx, (req + "param/softOption/").c_str(), "hard");
      }
    }
    if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, (req + "param/reset/").c_str(), reset);
    }
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (vmPath + "rux/execState/new/").c_str(), req.c_str());
    }
    if (ret >= 0) {
      ret = Vmdb_EndTransaction(ctx, TRUE);
      if (ret == VMDB_E_DISTRIBUTED_COMMIT) {
        ret = VMDB_S_OK;
      }
    } else {
      Vmdb_EndTransaction(ctx, FALSE);
    }
  }
  if (ret >= 0) {
    ret = VMHSSetBusy(ctx, vmPath.c_str(), cmdPath.c_str(), TRUE);
  }
  if (ret < 0) {
    if (text.empty()) {
      text = Vmdb_GetErrorText(ret);
    }
    Log("Cmd %s failed: %s\n", opPath, text.c_str());
    VMHSCmdSetError(ctx, opPath, ret, "%s", text.c_str());
  }
}

// ---- Requests served while no process is mounted

// The request a queue's "new" names, absolute with a final "/".
static std::string VMHSPowerRequestOf(const VmdbChange *c) {
  if (c->value == nullptr || c->value[0] == '\0') {
    return "";
  }
  char out[VMDB_MAX_PATH];
  if (VmdbPath_Join(c->path, c->value, out) < 0) {
    return "";
  }
  std::string req = out;
  if (req.back() != '/') {
    req += '/';
  }
  return req;
}

void VMHSVMCbExecStateNew(VMHSVMRecord *vm, VmdbChange *changes) {
  VmdbChange *c = changes;
  if (vm->cnxState == VMHS_CNX_CONNECTED || c == nullptr || c->action != VMDB_ACTION_SET) {
    return;
  }
  std::string req = VMHSPowerRequestOf(c);
  if (req.empty()) {
    return;
  }
  VmdbCtx *ctx = vm->ctx;
  Bool lockOut = FALSE;
  Vmdb_GetBool(ctx, (req + "param/lockOut/").c_str(), &lockOut);
  if (lockOut) {
    return;
  }
  if (VMHSPowerGet(ctx, req + "val/") != "poweredOn") {
    // Nobody else would end it, and its "new" link would block the VM.
    VMHSSetReqResult(ctx, req.c_str(), VMDB_E_INVALID_ARG, nullptr);
    VMHSLaunchFailed(vm->vmhs, vm->vmPath.c_str(), VMDB_E_INVALID_ARG,
                     Vmdb_GetErrorText(VMDB_E_INVALID_ARG));
    return;
  }
  bool hasSoft = false;
  std::string soft = VMHSPowerGet(ctx, req + "param/softOption/", &hasSoft);
  vm->pendingPowerReq = req;
  vm->pendingCmdPath = VMHSPowerGet(ctx, req + "param/cmdPath/");
  vm->hasPendingSoftOption = hasSoft;
  vm->pendingSoftOption = soft;
  VMHSVMStartProcess(vm, nullptr);
}

static std::string VMHSPowerJobOf(const char *runPath) {
  char job[VMDB_MAX_PATH];
  if (VmdbPath_Join(runPath, "..", job) < 0) {
    return "";
  }
  std::string path = job;
  if (path.back() != '/') {
    path += '/';
  }
  return path;
}

static bool VMHSPowerJobRuns(VmdbCtx *ctx, const std::string &job) {
  Bool run = FALSE;
  return Vmdb_GetBool(ctx, (job + "run/").c_str(), &run) == VMDB_S_OK && run;
}

// The database calls this once per job element, so jobs set in one commit
// arrive one by one, and those after the first are held back by the launch
// the first one starts. They are refused here, while they are still in our
// tree: the mount replaces it, and by the time they arrive they would be lost.
void VMHSVMCbUpgradeJobRun(VMHSVMRecord *vm, VmdbChange *changes) {
  if (vm->cnxState == VMHS_CNX_CONNECTED || changes == nullptr) {
    return;
  }
  VmdbCtx *ctx = vm->ctx;
  // A job refused or ended meanwhile has its "run" unset: it starts nothing.
  VmdbChange *first = changes;
  while (first != nullptr && (first->action != VMDB_ACTION_SET ||
                              !VMHSPowerJobRuns(ctx, VMHSPowerJobOf(first->path)))) {
    first = first->next;
  }
  if (first == nullptr) {
    return;
  }
  std::string started = VMHSPowerJobOf(first->path);
  std::vector<std::string> later;
  for (VmdbChange *c = first->next; c != nullptr; c = c->next) {
    std::string job = VMHSPowerJobOf(c->path);
    if (!job.empty()) {
      later.push_back(job);
    }
  }
  for (const std::string &job : VmdbText_Elements(ctx, vm->vmPath + "rux/upgradeJob/")) {
    if (job != started && VMHSPowerJobRuns(ctx, job) &&
        std::find(later.begin(), later.end(), job) == later.end()) {
      later.push_back(job);
    }
  }
  VMHSVMStartProcess(vm, started.c_str());
  for (const std::string &job : later) {
    if (vm->cnxState != VMHS_CNX_CONNECTED) {
      VMHSSetJobResult(ctx, job.c_str(), VMDB_E_BAD_STATE, nullptr);
    }
  }
}

// ---- Incoming migrations

VmdbResult VMHSVMSetCmdError(VmdbCtx *ctx, const char *cmdPath, Bool ownTransaction,
                             VmdbResult code, const char *fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  VMHSSavedPath saved(ctx);
  if (ownTransaction) {
    if (!Vmdb_NotInTransaction(ctx)) {
      return VMDB_E_IN_TRANSACTION;
    }
    VmdbResult begin = Vmdb_BeginTransaction(ctx);
    if (begin < 0) {
      return begin;
    }
  }
  std::string cmd = cmdPath;
  if (cmd.back() != '/') {
    cmd += '/';
  }
  VmdbResult ret = Vmdb_Set(ctx, (cmd + "status/").c_str(), "error");
  if (ret >= 0) {
    ret = Vmdb_SetInt(ctx, (cmd + "status/error/errCode/").c_str(), code);
  }
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (cmd + "status/error/errMsg/").c_str(), text);
  }
  if (ret >= 0) {
    ret = Vmdb_LocalArrayUnset(ctx, cmd.c_str(), FALSE);
  }
  if (ownTransaction) {
    VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
    if (ret >= 0) {
      ret = end;
    }
  }
  return ret;
}

// Where the op subtree of an incoming migration waits for the launch.
static std::string VMHSPowerMigrateSavePath(const std::string &op) {
  return "/appdata/Qorvex/vmhs" + op;
}

// The parent of a path, absolute with a final "/".
static std::string VMHSPowerParent(const std::string &path, const char *up) {
  char out[VMDB_MAX_PATH];
  if (VmdbPath_Join(path.c_str(), up, out) < 0) {
    Panic("VMHS: no parent of %s\n", path.c_str());
  }
  std::string p = out;
  if (p.back() != '/') {
    p += '/';
  }
  return p;
}

// The launch for an incoming migration ended: on success the command goes to
// the process, which is mounted now, from the copy we kept.
static void VMHSVMMigrateLaunched(VMHSVMRecord *vm, Bool success, const char *errText, void *arg) {
  std::unique_ptr<std::string> opCopy((std::string *)arg);
  const std::string &op = *opCopy;
  std::string cmd = VMHSPowerParent(op, "..");
  VmdbCtx *ctx = vm->ctx;
  if (!success) {
    VMHSVMSetCmdError(ctx, cmd.c_str(), TRUE, VMDB_E_FAIL,
                      "Failed to launch virtual machine process.  %s.",
                      errText != nullptr ? errText : "");
    return;
  }
  std::string save = VMHSPowerMigrateSavePath(op);
  // The copy is read through a context of its own: the transaction must hold
  // only paths of the mount, or the commit is refused as distributed.
  VmdbCtx *reader = nullptr;
  VmdbResult ret = Vmdb_CloneCtx(ctx, VMDB_CLONE_USER, &reader);
  if (ret >= 0) {
    ret = Vmdb_BeginTransaction(ctx);
  }
  if (ret >= 0) {
    ret = Vmdb_Unset(ctx, op.c_str());
    if (ret >= 0) {
      ret = Vmdb_CopyTree(reader, ctx, save.c_str(), op.c_str());
    }
    VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
    if (ret >= 0) {
      ret = end;
    }
  }
  Vmdb_FreeCtx(reader);
  if (ret >= 0) {
    Vmdb_Unset(ctx, VMHSPowerParent(save, "../..").c_str());
    return;
  }
  VMHSVMSetCmdError(ctx, cmd.c_str(), TRUE, ret,
                    "Failed to launch virtual machine process.  Error %d: %s.", (int)ret,
                    Vmdb_GetErrorText(ret));
}

void VMHSVMCbMigrateCmd(VMHSVMRecord *vm, VmdbChange *changes) {
  VmdbChange *c = changes;
  if (vm->cnxState == VMHS_CNX_CONNECTED || c == nullptr || c->action != VMDB_ACTION_SET) {
    return;
  }
  std::string op = c->path;
  if (op.back() != '/') {
    op += '/';
  }
  std::string cmd = VMHSPowerParent(op, "..");
  VmdbCtx *ctx = vm->ctx;
  if (c->value == nullptr || strcmp(c->value, "from") != 0) {
    VMHSVMSetCmdError(ctx, cmd.c_str(), TRUE, VMDB_E_FAIL,
                      "Virtual machine must be running in order to be migrated.");
    return;
  }
  // The command is kept aside: the mount replaces the VM's "rux" subtree.
  std::string save = VMHSPowerMigrateSavePath(op);
  VmdbResult ret = Vmdb_BeginTransaction(ctx);
  if (ret >= 0) {
    ret = Vmdb_CopyTree(ctx, ctx, op.c_str(), save.c_str());
    VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
    if (ret >= 0) {
      ret = end;
    }
  }
  if (ret >= 0) {
    ret = VMHSVMAddLaunchCallback(vm, VMHSVMMigrateLaunched, new std::string(op));
  }
  if (ret < 0) {
    VMHSVMSetCmdError(ctx, cmd.c_str(), TRUE, ret,
                      "Failed to launch virtual machine process.  Error %d: %s.", (int)ret,
                      Vmdb_GetErrorText(ret));
    return;
  }
  // A launch already under way runs the callback when it ends.
  if (vm->cnxState == VMHS_CNX_NONE) {
    VMHSVMStartProcess(vm, nullptr);
  }
}
