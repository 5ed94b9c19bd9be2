// Snapshot commands of a VM whose configuration is older than version 8: it
// has legacy undo points instead of a snapshot tree. Its snapshot commands
// become requests on "rux/chkptState", which the VM process serves while it is
// connected and this file serves while it is not; the undo points are
// published into "rux/chkptState/val" whenever the VM's node is loaded, and
// undo-point work shows its progress in the VM's "status".
//
// What must stay true:
// - At most one checkpoint request is pending per VM ("rux/chkptState/new").
// - The undo-point library is asked to delete only the point it can delete
//   (number 1).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/undopoint/undopoint.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmdbsecure/impersonate.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsSnapshot.h"
#include "lib/vmhostsvcs/vmhsSnapshotInt.h"

// Turns a snapshot command on an old-format VM into a request node and, while no VM process is
// connected, carries that request out through the undo-point library. VMHSVMCbSnapshot checks the
// command and writes the items it wants; setting "rux/chkptState/new" leads to
// VMHSVMCbChkptStateNew, which hands the request to VMHSVMCbRuxChkptState to revert, take or
// delete. Configuration and points are then read again before the result is reported. After a
// revert to a point taken online, a power request is posted instead and its status callback
// reports. chkptProgressReq, chkptProgressText and chkptPowerOnCmd carry state between these steps
// and the callbacks.
#define LEGACY_MSG(id, text) "@&!*@*@(" id ")" text

static const char kDisabled[] = LEGACY_MSG("msg.vmhsvm.snapshotDisabled",
                                           "Snapshots are currently disabled.");
static const char kCantCreate[] =
    LEGACY_MSG("msg.vmhsvm.snapshotCantCreateWhilePoweredOn",
               "Can't create snapshot while powered on for this virtual machine.");
static const char kNoSnapshot[] = LEGACY_MSG("msg.vmhsvm.noSnapshot", "No snapshot");
static const char kInProgress[] = LEGACY_MSG("msg.vmhsvm.snapshotInProgress",
                                             "A snapshot operation is already in progress.");
static const char kPowerOpInProgress[] =
    LEGACY_MSG("msg.vmhsvm.snapshotCantTakeWhilePowerOpInProgress",
               "Can't take a snapshot while a power operation is in progress.");
static const char kCreating[] = LEGACY_MSG("msg.vmhsvm.undopointCreate", "Creating snapshot.");
static const char kDeleting[] = LEGACY_MSG("msg.vmhsvm.undopointDelete", "Deleting snapshot.");

// ---- The command entry

void VMHSVMCbSnapshot(VmdbCtx *ctx, const char *opPath, UPtr arg) {
  // The checks run from general to specific, and each later step is skipped once ret is negative,
  // so the first refusal decides the error. opPath has the form
  // "/vm/#x/cmd/##y/op/createSnapshot/"; two levels up is the command node "/vm/#x/cmd/##y/",
  // which goes into the request as its cmdPath.
  VMHSVMRecord *vm = (VMHSVMRecord *)arg;
  char cmdPath[VMDB_MAX_PATH];
  char vmPath[VMDB_MAX_PATH];
  char op[VMDB_MAX_PATH] = "";
  VmdbResult ret = VmdbPath_Join(opPath, "../../", cmdPath);
  if (ret >= 0) {
    ret = VmdbPath_MatchPrefix(opPath, "/vm/#/", vmPath);
  }
  if (ret >= 0) {
    ret = VmdbPath_GetLeaf(opPath, op);
  }
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(ctx, vmPath);
  }
  std::string text;
  // Tested before the choice between snapshot tree and undo points, so the refusal holds for newer
  // VMs too.
  Bool disabled = FALSE;
  if (ret >= 0 && Vmdb_GetBool(ctx, "rux/cfgState/val/undopoint/disabled/", &disabled) >= 0 &&
      disabled) {
    ret = VMDB_E_BAD_STATE;
    text = VMHSSnapshotText(kDisabled);
  }
  if (ret >= 0 && VMHSSnapshot_IsSupported(ctx, vmPath)) {
    // The current path was moved to the VM for the checks above; the dispatcher gets it at the
    // command's own node.
    Vmdb_SetCurrentPath(ctx, opPath);
    VMHSSnapshot_Dispatch(ctx, opPath, vm);
    return;
  }
  bool create = strcmp(op, "createSnapshot") == 0;
  if (ret >= 0) {
    // Text without a leading number gives 0 and so counts as older than 7. For such a VM, or one
    // with independent disks, a take needs the state "poweredOff" exactly: "suspended" is refused
    // as well.
    int version = atoi(VmdbText_Get(ctx, "rux/cfgVersion/").c_str());
    Bool independent = FALSE;
    Vmdb_GetBool(ctx, "rux/caps/hasIndependentDisks/", &independent);
    if ((version < 7 || independent) && create &&
        VmdbText_Get(ctx, "rux/execState/val/") != "poweredOff") {
      ret = VMDB_E_BAD_STATE;
      text = VMHSSnapshotText(kCantCreate);
    }
  }
  // Only a take can start without a point. With no point, any other command ends in "No snapshot",
  // even one that would be refused as not implemented further down.
  bool hasPoint = ret >= 0 &&
                  !VmdbText_Elements(ctx, std::string(vmPath) + "rux/chkptState/val/item/").empty();
  if (ret >= 0 && !hasPoint && !create) {
    ret = VMDB_E_BAD_STATE;
    text = VMHSSnapshotText(kNoSnapshot);
  }
  if (ret >= 0) {
    // The two pending checks and the write of "new/" share one transaction, so a refusal or a
    // failure in between leaves no half-built request behind.
    ret = Vmdb_BeginTransaction(ctx);
  }
  if (ret >= 0 && !VmdbText_Get(ctx, "rux/chkptState/new/").empty()) {
    ret = VMDB_E_BAD_STATE;
    text = VMHSSnapshotText(kInProgress);
  }
  if (ret >= 0 && !VmdbText_Get(ctx, "rux/execState/new/").empty()) {
    ret = VMDB_E_BAD_STATE;
    text = VMHSSnapshotText(kPowerOpInProgress);
  }
  char rel[VMDB_MAX_PATH];
  char req[VMDB_MAX_PATH] = "";
  if (ret >= 0) {
    ret = Vmdb_NewArrayIndex(ctx, "rux/chkptState/req/#", rel);
  }
  if (ret >= 0) {
    ret = Vmdb_GetAbsPath(ctx, rel, req);
  }
  std::string r = req;
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (r + "param/cmdPath/").c_str(), cmdPath);
  }
  // The request's items start as the current ones.
  if (ret >= 0 && hasPoint) {
    // Each item keeps its name and its ix, because whoever serves the request matches points by
    // ix. An item left at present TRUE means that the point stays.
    for (const std::string &item :
         VmdbText_Elements(ctx, std::string(vmPath) + "rux/chkptState/val/item/")) {
      char leaf[VMDB_MAX_PATH];
      int32 ix = -1;
      ret = VmdbPath_GetLeaf(item.c_str(), leaf);
      if (ret >= 0) {
        ret = Vmdb_GetInt(ctx, (item + "ix/").c_str(), &ix);
      }
      std::string copy = r + "val/item/" + leaf + "/";
      if (ret >= 0) {
        ret = Vmdb_SetInt(ctx, (copy + "ix/").c_str(), ix);
      }
      if (ret >= 0) {
        ret = Vmdb_SetBool(ctx, (copy + "present/").c_str(), TRUE);
      }
      if (ret < 0) {
        break;
      }
    }
  }
  if (ret >= 0 && create) {
    char item[VMDB_MAX_PATH];
    // The new item gets no ix. The serving side reads an absent ix as -1, and -1 together with
    // present means "create one".
    ret = Vmdb_NewArrayIndex(ctx, (r + "val/item/#").c_str(), item);
    if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, (std::string(item) + "present/").c_str(), TRUE);
    }
  }
  if (ret >= 0 && hasPoint) {
    // The newest point is the one with the highest ix. The item just added for a take has no ix,
    // keeps -1 and cannot win. With points 1 and 3, a revert asks for 3 and leaves both present; a
    // take sends 1 present, 3 not present and one new item, so the new point replaces the newest.
    int32 newest = -1;
    std::string newestItem;
    for (const std::string &item : VmdbText_Elements(ctx, r + "val/item/")) {
      int32 ix = -1;
      if (Vmdb_GetInt(ctx, (item + "ix/").c_str(), &ix) >= 0 && ix > newest) {
        newest = ix;
        newestItem = item;
      }
    }
    if (strcmp(op, "revertToSnapshot") == 0) {
      ret = Vmdb_SetInt(ctx, (r + "param/revertToChkptIx/").c_str(), newest);
    } else if (create || strcmp(op, "removeSnapshot") == 0) {
      if (!newestItem.empty()) {
        ret = Vmdb_SetBool(ctx, (newestItem + "present/").c_str(), FALSE);
      }
    } else {
      ret = VMDB_E_NOT_IMPLEMENTED;
    }
  }
  if (ret >= 0) {
    // Written last, when the request is complete: this value is what makes the serving side pick
    // it up.
    ret = Vmdb_Set(ctx, "rux/chkptState/new/", req);
  }
  if (ret >= 0) {
    ret = Vmdb_EndTransaction(ctx, TRUE);
  }
  if (ret < 0) {
    // A failure can come before the transaction was begun, hence the test. The rollback goes
    // first, so that the command's error is written outside the abandoned transaction.
    if (!Vmdb_NotInTransaction(ctx)) {
      Vmdb_EndTransaction(ctx, FALSE);
    }
    VMHSCmdFailed(ctx, opPath, ret, text.empty() ? Vmdb_GetErrorText(ret) : text.c_str());
  }
}

// ---- The undo-point library as host services use it

struct VMHSVMUndopointProgress {
  // Lives on the stack of VMHSVMModifyCheckpoints and is valid only during the library call that
  // reports through it.
  VMHSVMRecord *vm;
};

// Called by the library during a take or delete. It publishes the percentage in the VM's status
// and, if there is one, in the request named by chkptProgressReq. A failure to publish is only
// logged, and the undo-point work goes on.
static void VMHSVMUndopointProgressFunc(void *data, int percent) {
  VMHSVMRecord *vm = ((VMHSVMUndopointProgress *)data)->vm;
  VmdbCtx *ctx = nullptr;
  VmdbResult ret = Vmdb_CloneCtx(vm->ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH,
                                 &ctx);
  if (ret >= 0) {
    ret = Vmdb_BeginTransaction(ctx);
  }
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(ctx, vm->vmPath.c_str());
  }
  // Only the first report finds the status not yet "busy" and writes the operation and text; later
  // ones change just the percentage.
  if (ret >= 0 && VmdbText_Get(ctx, vm->vmPath + "status/") != "busy") {
    ret = Vmdb_Set(ctx, "status/", "busy");
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, "status/busy/op/", vm->chkptProgressReq.c_str());
    }
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, "status/busy/text/", vm->chkptProgressText.c_str());
    }
  }
  if (ret >= 0) {
    ret = Vmdb_SetInt(ctx, "status/busy/progress/", percent);
  }
  const std::string &req = vm->chkptProgressReq;
  if (ret >= 0 && !req.empty() && VmdbText_Get(ctx, req + "status/") != "progress") {
    ret = Vmdb_Set(ctx, (req + "status/").c_str(), "progress");
  }
  if (ret >= 0 && !req.empty()) {
    ret = Vmdb_SetInt(ctx, (req + "status/progress/").c_str(), percent);
  }
  if (ret >= 0) {
    ret = Vmdb_EndTransaction(ctx, TRUE);
  }
  if (ret < 0) {
    Warning("VMHSVMUndopointProgressFunc failed: ret = %s\n", Vmdb_GetErrorText(ret));
    if (ctx != nullptr && !Vmdb_NotInTransaction(ctx)) {
      Vmdb_EndTransaction(ctx, FALSE);
    }
  }
  Vmdb_FreeCtx(ctx);
  // Runs after the commit, so the host's progress function can read the percentage just published.
  // It is called even when publishing failed.
  if (vm->vmhs->progress != nullptr) {
    Vmdb_DeferCallbacks(vm->ctx, TRUE);
    vm->vmhs->progress();
    Vmdb_DeferCallbacks(vm->ctx, FALSE);
  }
}

// Outdated points are renamed before the listing. The list comes from the library as an allocated
// array that must be freed here. The result tells only whether the listing worked; record, if
// given, is asked for in either case, and its mask must be set by the caller.
static VmdbResult VMHSVMEnumUndopoints(VMHSVMRecord *vm, std::vector<int> *numbers,
                                       UndopointInfoRecord *record) {
  UndopointInfo *info = Undopoint_InitInfo(vm->cfgPath.c_str(), nullptr);
  if (info == nullptr) {
    return VMDB_E_FAIL;
  }
  Undopoint_RenameOutdated(info);
  int *list = nullptr;
  int count = 0;
  bool ok = Undopoint_Enumerate(info, &list, &count) != FALSE;
  if (ok) {
    numbers->assign(list, list + count);
  }
  free(list);
  if (record != nullptr) {
    Undopoint_GetInfo(info, record);
  }
  Undopoint_FreeInfo(info);
  return ok ? VMDB_S_OK : VMDB_E_FAIL;
}

// Reverts, then opens the information afresh to ask whether the point was taken online: the first
// handle was opened before the revert changed the files. With poweredOn null the second look is
// left out.
static VmdbResult VMHSVMRevertUndopoint(VMHSVMRecord *vm, int number, bool *poweredOn) {
  UndopointInfo *info = Undopoint_InitInfo(vm->cfgPath.c_str(), nullptr);
  if (info == nullptr) {
    return VMDB_E_FAIL;
  }
  bool ok = Undopoint_Revert(info, number) != FALSE;
  Undopoint_FreeInfo(info);
  if (!ok) {
    return VMDB_E_FAIL;
  }
  if (poweredOn != nullptr) {
    info = Undopoint_InitInfo(vm->cfgPath.c_str(), nullptr);
    if (info == nullptr) {
      return VMDB_E_FAIL;
    }
    *poweredOn = Undopoint_IsCheckpointedOnline(info) != FALSE;
    Undopoint_FreeInfo(info);
  }
  return VMDB_S_OK;
}

// Carries out at most one creation and one deletion. If both are asked for, only Undopoint_Take is
// called and the deletion's number is not passed on; the number matters only for a deletion alone,
// which must be 1.
static VmdbResult VMHSVMModifyCheckpoints(VMHSVMRecord *vm, const std::vector<int> &deletes,
                                          int creates, const char *reqPath) {
  if (deletes.size() > 1 || creates > 1) {
    return VMDB_E_NOT_IMPLEMENTED;
  }
  // The library deletes (commits) only the point numbered 1.
  if (creates == 0 && !deletes.empty() && deletes[0] != 1) {
    Log("VMHSVMModifyCheckpoints: cannot delete undo point %d\n", deletes[0]);
    return VMDB_E_NOT_IMPLEMENTED;
  }
  UndopointInfo *info = Undopoint_InitInfo(vm->cfgPath.c_str(), nullptr);
  if (info == nullptr) {
    return VMDB_S_OK;
  }
  if (!Undopoint_Exists(info) && !deletes.empty() && creates == 0) {
    Undopoint_FreeInfo(info);
    return VMDB_E_FAIL;
  }
  VmdbCtx *ctx = nullptr;
  VmdbResult ret = Vmdb_CloneCtx(vm->ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH,
                                 &ctx);
  if (ret >= 0) {
    // Both fields must be set before the library is called, since the progress function reads them
    // from the VM record.
    vm->chkptProgressText = VMHSSnapshotText(creates > 0 ? kCreating : kDeleting);
    vm->chkptProgressReq = reqPath;
    VMHSVMUndopointProgress progress = {vm};
    bool ok = creates > 0 ? Undopoint_Take(info, 0, VMHSVMUndopointProgressFunc, &progress) != FALSE
                          : Undopoint_Delete(info, deletes[0], VMHSVMUndopointProgressFunc,
                                             &progress) != FALSE;
    // Ends the "busy" that the progress function may have set. A failure of the library then
    // replaces the result of this write.
    ret = Vmdb_Set(ctx, (vm->vmPath + "status/").c_str(), ok ? "running" : "stopped");
    if (!ok) {
      ret = VMDB_E_FAIL;
    }
  }
  if (ret < 0) {
    Log("VMHSVMModifyCheckpoints failed: ret = %s\n", Vmdb_GetErrorText(ret));
  }
  // Cleared on success and failure alike, so that a later progress report does not write into a
  // finished request.
  vm->chkptProgressReq.clear();
  vm->chkptProgressText.clear();
  Vmdb_FreeCtx(ctx);
  Undopoint_FreeInfo(info);
  return ret;
}

// ---- Serving checkpoint requests while no VM process is connected

static void VMHSVMCbChkptPowerOnStatus(VMHSVMRecord *vm, VmdbChange *changes) {
  // Called when the status of the posted power request changes. Progress and empty values are
  // passed over; the first final word is copied to the checkpoint request and to the command, and
  // then the callback removes itself.
  VmdbChange *c = changes;
  if (c == nullptr || c->action != VMDB_ACTION_SET || c->value == nullptr) {
    return;
  }
  std::string word = c->value;
  if (word == "progress" || word.empty()) {
    return;
  }
  VmdbCtx *ctx = nullptr;
  if (Vmdb_CloneCtx(vm->ctx, VMDB_CLONE_USER, &ctx) < 0) {
    return;
  }
  std::string status = c->path;
  std::string req = vm->chkptProgressReq;
  std::string id;
  std::string text;
  std::string event;
  if (word == "error") {
    id = VmdbText_Get(ctx, status + "error/id/");
    text = VmdbText_Get(ctx, status + "error/text/");
    event = VmdbText_Get(ctx, status + "error/event/");
  }
  // The checkpoint request, while it is still there (a process that
  // connected since shows its own queues).
  if (!req.empty() && !VmdbText_Get(ctx, req + "param/cmdPath/").empty() &&
      Vmdb_BeginTransaction(ctx) >= 0) {
    if (word == "error") {
      Vmdb_Set(ctx, (req + "status/").c_str(), "error");
      Vmdb_Set(ctx, (req + "status/error/id/").c_str(), id.c_str());
      Vmdb_Set(ctx, (req + "status/error/text/").c_str(), text.c_str());
      Vmdb_Set(ctx, (req + "status/error/event/").c_str(), event.c_str());
    } else {
      Vmdb_Set(ctx, (req + "status/").c_str(), "done");
    }
    Vmdb_EndTransaction(ctx, TRUE); // what was written, even after a failing step
  }
  // And the command itself (the request bridge of the power request may have
  // ended it already; a final status is never overwritten).
  const std::string &cmd = vm->chkptPowerOnCmd;
  // cmd refers to the field in the VM record, so that field may be cleared only after the last use
  // below.
  if (!cmd.empty()) {
    std::string op = cmd + "op/" + VmdbText_Get(ctx, cmd + "op/") + "/";
    int code = word == "error" ? atoi(id.c_str()) : 0;
    // A failure must carry a negative code. An id such as "msg.x" gives 0 from atoi, which would
    // read as success, so 0 and positive numbers become VMDB_E_FAIL.
    if (word == "error" && code >= 0) {
      code = VMDB_E_FAIL;
    }
    VMHSSetCmdResult(ctx, op.c_str(), code, word == "error" ? text.c_str() : nullptr);
    VMHSSetBusy(ctx, vm->vmPath.c_str(), cmd.c_str(), FALSE);
  }
  // Removed from vm->ctx, the context it was registered on, and not from the clone used here.
  Vmdb_UnregisterCallback(vm->ctx, status.c_str(), (void *)VMHSVMCbChkptPowerOnStatus);
  vm->chkptProgressReq.clear();
  vm->chkptPowerOnCmd.clear();
  Vmdb_FreeCtx(ctx);
}

// Acts for the owner of the VM's file while host services serve several users.
static bool VMHSVMImpersonateOwner(VMHSVMRecord *vm) {
  // Returns true only if impersonation has begun; the caller must then call Impersonate_End, and
  // must not do so after false.
  if (VMHSIsSingleUser(vm->vmhs)) {
    return false;
  }
  struct stat st;
  if (stat(vm->cfgPath.c_str(), &st) != 0) {
    return false;
  }
  struct passwd pw;
  struct passwd *found = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 also when there is no such user, so found has to be tested too. The name
  // points into buf and is used before the function returns.
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return false;
  }
  return Impersonate_Begin(found->pw_name, nullptr) != FALSE;
}

// The VM's configuration and undo points read again after undo-point work.
// (A whole reload of the node would drop the request being served with the
// rest of "rux".)
static VmdbResult VMHSVMReloadLegacy(VmdbCtx *ctx, VMHSVMRecord *vm, char **errText) {
  VMHSSavedPath saved(ctx);
  VmdbResult ret = Vmdb_BeginTransaction(ctx);
  if (ret < 0) {
    return ret;
  }
  // Carried across the reading and written back afterwards, so this reload leaves the generation
  // number as it was; an absent one becomes 0.
  int32 generation = 0;
  if (Vmdb_GetInt(ctx, (vm->vmPath + "rux/cfgState/val/generationNo/").c_str(), &generation) < 0) {
    generation = 0;
  }
  ret = Vmdb_SetCurrentPath(ctx, (vm->vmPath + "rux/cfgState/").c_str());
  if (ret >= 0) {
    ret = VMHSCfg()->readVM(ctx, vm->vmPath.c_str(), vm->cfgPath.c_str(), vm->keyLoc, nullptr,
                            errText);
  }
  if (ret >= 0) {
    ret = Vmdb_SetInt(ctx, (vm->vmPath + "rux/cfgState/val/generationNo/").c_str(), generation);
  }
  // Must come before VMHSVMLoadChkptState, which replaces it with "suspended" if the undo points
  // record a saved state.
  if (ret >= 0 && vm->cnxState == VMHS_CNX_NONE) {
    ret = Vmdb_Set(ctx, (vm->vmPath + "rux/execState/val/").c_str(), "poweredOff");
  }
  if (ret >= 0) {
    ret = VMHSVMLoadChkptState(ctx, vm);
  }
  if (ret >= 0) {
    ret = Vmdb_EndTransaction(ctx, TRUE);
  }
  if (ret < 0 && !Vmdb_NotInTransaction(ctx)) {
    Vmdb_EndTransaction(ctx, FALSE);
  }
  return ret;
}

static void VMHSVMCbRuxChkptState(VMHSVMRecord *vm, const std::string &req) {
  VmdbCtx *ctx = nullptr;
  VmdbResult ret = Vmdb_CloneCtx(vm->ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH,
                                 &ctx);
  if (ret < 0) {
    Warning("VMHSVMCbRuxChkptState failed: ret = %s\n", Vmdb_GetErrorText(ret));
    return;
  }
  // -1 stands for "no revert", also when the parameter is absent.
  int32 revertTo = -1;
  if (Vmdb_GetInt(ctx, (req + "param/revertToChkptIx/").c_str(), &revertTo) < 0) {
    revertTo = -1;
  }
  std::string cmdPath = VmdbText_Get(ctx, req + "param/cmdPath/");
  bool impersonating = VMHSVMImpersonateOwner(vm);
  bool poweredOn = false;
  if (revertTo != -1) {
    ret = VMHSVMRevertUndopoint(vm, revertTo, &poweredOn);
  } else {
    std::vector<int> points;
    // The result is not looked at: after a failed listing points is empty, and then no deletion is
    // accepted.
    VMHSVMEnumUndopoints(vm, &points, nullptr);
    int creates = 0;
    std::vector<int> deletes;
    for (const std::string &item : VmdbText_Elements(ctx, req + "val/item/")) {
      int32 ix = -1;
      Bool present = TRUE;
      if (Vmdb_GetInt(ctx, (item + "ix/").c_str(), &ix) < 0) {
        ix = -1;
      }
      if (Vmdb_GetBool(ctx, (item + "present/").c_str(), &present) < 0) {
        present = TRUE;
      }
      // With points 1 and 3, the items "1 present, 3 not present, one without ix" give one
      // creation and the deletion of 3. The binary search relies on the library listing the
      // numbers in ascending order. Numbers it does not list are ignored.
      if (ix == -1 && present) {
        creates++;
      } else if (!present && std::binary_search(points.begin(), points.end(), ix)) {
        deletes.push_back(ix);
      }
    }
    if (creates > 0 || !deletes.empty()) {
      ret = VMHSVMModifyCheckpoints(vm, deletes, creates, req.c_str());
    }
  }
  char *errText = nullptr;
  // Done after a failure too, since the files may have changed by then; the earlier error is kept
  // over the reload's.
  VmdbResult reload = VMHSVMReloadLegacy(ctx, vm, &errText);
  if (ret >= 0) {
    ret = reload;
  }
  bool posted = false;
  if (ret >= 0 && poweredOn) {
    ret = Vmdb_BeginTransaction(ctx);
    char rel[VMDB_MAX_PATH];
    char power[VMDB_MAX_PATH] = "";
    std::string queue = vm->vmPath + "rux/execState/";
    if (ret >= 0) {
      ret = Vmdb_NewArrayIndex(ctx, (queue + "req/#").c_str(), rel);
    }
    if (ret >= 0) {
      ret = Vmdb_GetAbsPath(ctx, rel, power);
    }
    std::string p = power;
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (p + "val/").c_str(), "poweredOn");
    }
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (p + "param/cmdPath/").c_str(), cmdPath.c_str());
    }
    if (ret >= 0) {
      // Registered on vm->ctx because the clone is freed at the end of this function, and before
      // "new/" is set so that the first status change is not lost.
      ret = Vmdb_RegisterCallback(vm->ctx, (p + "status/").c_str(), VMDB_CB_CHANGE_LIST,
                                  (void *)VMHSVMCbChkptPowerOnStatus);
    }
    if (ret >= 0) {
      // The status callback reads these two, so they are filled before the commit that sets the
      // power request going.
      vm->chkptProgressReq = req;
      vm->chkptPowerOnCmd = cmdPath;
      ret = Vmdb_Set(ctx, (queue + "new/").c_str(), power);
    }
    if (ret >= 0) {
      // Takes the checkpoint request out of the pending slot in the same transaction that posts
      // the power request.
      ret = Vmdb_Unset(ctx, (vm->vmPath + "rux/chkptState/new/").c_str());
    }
    if (ret >= 0) {
      ret = Vmdb_EndTransaction(ctx, TRUE);
    }
    posted = ret >= 0;
    // Undoes the registration and the two fields, so that no later power status is taken for an
    // answer to this request.
    if (!posted && !p.empty()) {
      Vmdb_UnregisterCallback(vm->ctx, (p + "status/").c_str(), (void *)VMHSVMCbChkptPowerOnStatus);
      vm->chkptProgressReq.clear();
      vm->chkptPowerOnCmd.clear();
    }
  }
  if (impersonating) {
    Impersonate_End();
  }
  if (ret < 0) {
    Warning("VMHSVMCbRuxChkptState failed: ret = %s\n", Vmdb_GetErrorText(ret));
    if (!Vmdb_NotInTransaction(ctx)) {
      Vmdb_EndTransaction(ctx, FALSE);
    }
  }
  // Once the power request is posted, its status callback owes the answer; in all other cases it
  // is given here, for success as for failure.
  if (!posted) {
    VMHSSetReqResult(ctx, req.c_str(), ret, errText);
  }
  free(errText);
  Vmdb_FreeCtx(ctx);
}

// Watches "rux/chkptState/new". A connected VM process serves the request itself, and clearing the
// value is no request. The value may be absolute or relative to the changed node, and it gets a
// trailing slash because subpaths are appended to it directly.
void VMHSVMCbChkptStateNew(VMHSVMRecord *vm, VmdbChange *changes) {
  VmdbChange *c = changes;
  if (c == nullptr || c->action != VMDB_ACTION_SET || vm->cnxState == VMHS_CNX_CONNECTED ||
      c->value == nullptr || c->value[0] == '\0') {
    return;
  }
  std::string req;
  if (c->value[0] == '/') {
    req = c->value;
  } else {
    char abs[VMDB_MAX_PATH];
    if (VmdbPath_Join(c->path, c->value, abs) < 0) {
      return;
    }
    req = abs;
  }
  if (req.back() != '/') {
    req += '/';
  }
  VMHSVMCbRuxChkptState(vm, req);
}

// ---- Publishing the undo points

VmdbResult VMHSVMLoadChkptState(VmdbCtx *ctx, VMHSVMRecord *vm) {
  VMHSSavedPath saved(ctx);
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, (vm->vmPath + "rux/chkptState/val/").c_str());
  if (ret >= 0) {
    // Old items go first, so points that no longer exist vanish even if the listing below fails.
    ret = Vmdb_Unset(ctx, "item/");
  }
  if (ret < 0) {
    return ret;
  }
  std::vector<int> points;
  UndopointInfoRecord record = {};
  record.mask = UNDOPOINT_INFO_STATE | UNDOPOINT_INFO_UNDOABLES_HAVE_REDO |
                UNDOPOINT_INFO_HAS_INDEPENDENT_DISK | UNDOPOINT_INFO_AUTOREVERT |
                UNDOPOINT_INFO_SAVED_TIME;
  if (VMHSVMEnumUndopoints(vm, &points, &record) < 0) {
    Log(VMHS_LOG "No undo points of %s\n", vm->cfgPath.c_str());
    return VMDB_S_OK; // nothing to publish
  }
  // The current path is "rux/chkptState/val/", so two levels up is "rux/".
  ret = Vmdb_SetBool(ctx, "../../caps/forceAutoRevert/", record.autoRevert);
  if (ret >= 0) {
    ret = Vmdb_SetBool(ctx, "../../caps/hasIndependentDisks/", record.hasIndependentDisk);
  }
  if (ret >= 0) {
    ret = Vmdb_SetBool(ctx, "../../caps/runningDiskState/", record.undoablesHaveRedo);
  }
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, "lastSnapshotTime/", record.savedTime);
  }
  if (ret >= 0 && record.state != UNDOPOINT_STATE_NONE) {
    ret = Vmdb_Set(ctx, "../../execState/val/", "suspended");
  }
  for (int n : points) {
    char item[64];
    // The name holds the number as eight hex digits and the value holds it as an integer: point 10
    // becomes "item/#0000000a/ix/" with the value 10.
    snprintf(item, sizeof item, "item/#%.8x/ix/", (unsigned)n);
    if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, item, n);
    }
  }
  return ret;
}
