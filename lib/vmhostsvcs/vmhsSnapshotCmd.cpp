// The snapshot operations of a managed VM: take, stun, unstun, revert, remove,
// rename, consolidate and fork. While the VM runs, most go to the VM process's
// own snapshot command table, or become power commands of the VM, and a watch
// carries the forwarded command's end back; otherwise the snapshot library
// does the work at once.
//
// What must stay true:
// - A VM has at most one snapshot command in progress; it holds a busy mark
//   for as long, and every path, the failing ones too, ends the client's
//   command and clears the mark, the watch and the record's fields together
//   (VMHSSnapshotEndCmd).
// - Everything here runs on the main thread.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/snapshot/snapshot.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsLaunchInt.h"
#include "lib/vmhostsvcs/vmhsSnapshotInt.h"

// Runs the snapshot commands of a VM from the client's request to its final status.
// VMHSSnapshot_Dispatch takes the busy mark, stores the op path in the record's snapshotCmd and
// calls the operation's function. That function either finishes through VMHSSnapshotEndCmd or uses
// VMHSSnapshotForward to write a new command element and watch its status. A watch callback later
// copies the outcome back to the client's command, and VMHSSnapshot_OnVMDisconnect takes over when
// the VM process goes away first. Reverting a powered-on VM passes through VMHSSnapshotRevert
// twice, before and after the power-off.
#define SNAP_MSG(id, text) "@&!*@*@(" id ")" text

// Each literal holds its message id and its text in one string, here
// "@&!*@*@(msg.snapshot.error.take)Error taking snapshot: ". The prefixes are used as formats by
// VMHSSnapshot_ErrorToVmdb, so a plain percent sign in one would have to be doubled. The library's
// message follows directly, hence the space at the end.
static const char kTakePrefix[] = SNAP_MSG("msg.snapshot.error.take", "Error taking snapshot: ");
static const char kRevertPrefix[] = SNAP_MSG("msg.snapshot.error.revert",
                                             "Error restoring snapshot: ");
static const char kRemovePrefix[] = SNAP_MSG("msg.snapshot.error.remove",
                                             "Error deleting snapshot: ");
static const char kSetInfoPrefix[] = SNAP_MSG("msg.snapshot.error.setinfo",
                                              "Error setting snapshot information: ");
static const char kTakePoweringOn[] =
    SNAP_MSG("msg.snapshot.take.poweringOn",
             "Please wait until the virtual machine is fully powered on to take a snapshot.");
static const char kRevertPoweringOn[] =
    SNAP_MSG("msg.snapshot.revert.poweringOn",
             "Please wait until the virtual machine is fully powered on to revert to a snapshot.");
static const char kConsolidatePoweringOn[] =
    SNAP_MSG("msg.snapshot.consolidate.poweringOn",
             "Please wait until the virtual machine is fully powered on or powered off to "
             "consolidate.");
static const char kForkNotRunning[] = SNAP_MSG("msg.snapshot.fork.notRunning",
                                               "You can only fork running virtual machines");
static const char kTakeFailPowerOn[] =
    SNAP_MSG("msg.snapshot.take.failPowerOn",
             "Error taking snapshot: The virtual machine powered off before the snapshot could be "
             "taken.");
static const char kRevertFailPowerOn[] =
    SNAP_MSG("msg.snapshot.revert.failPowerOn",
             "The virtual machine was unable to power on after restoring the snapshot.  The "
             "virtual machine will be left in a suspended state ready to resume from the "
             "snapshot.");
// The one %s takes the string made by VMHSSnapshotSizeString.
static const char kNoSpace[] = SNAP_MSG("msg.snapshot.nospace",
                                        "There is not enough space on the file system for the "
                                        "selected operation, free %s on the file system and try "
                                        "again");
// Unlike the messages above, this text has no id and is handed to the client directly.
static const char kInProgress[] = "An operation is already in progress.";

// VMHSSnapshotForward commits through this pointer. Its rollback calls Vmdb_EndTransaction
// directly, so a replacement sees commits only.
static VmdbResult (*vmhsSnapshotForwardCommit)(VmdbCtx *, Bool) = Vmdb_EndTransaction;

void VMHSSnapshotInt_SetForwardCommit(VmdbResult (*commit)(VmdbCtx *ctx, Bool commit)) {
  vmhsSnapshotForwardCommit = commit != nullptr ? commit : Vmdb_EndTransaction;
}

// Returns a copy and frees the string Msg_GetString made; a NULL becomes an empty string.
std::string VMHSSnapshotText(const char *literal) {
  char *text = Msg_GetString(literal);
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

// ---- Outcomes

char *VMHSSnapshotSizeString(uint64 bytes) {
  // Picks the largest unit in which the value is at least 1, and gives MB and GB fewer decimals as
  // the number grows: 1048576 bytes give "1.00 MB", 52428800 give "50.0 MB". The unit is chosen
  // before rounding, so 1048575 bytes come out as "1024 KB". The caller frees the string.
  double gb = (double)bytes / (1024.0 * 1024.0 * 1024.0);
  double mb = (double)bytes / (1024.0 * 1024.0);
  double kb = (double)bytes / 1024.0;
  char buf[256];
  if (gb >= 100) {
    snprintf(buf, sizeof buf, "%.0f GB", gb);
  } else if (gb >= 10) {
    snprintf(buf, sizeof buf, "%.1f GB", gb);
  } else if (gb >= 1) {
    snprintf(buf, sizeof buf, "%.2f GB", gb);
  } else if (mb >= 100) {
    snprintf(buf, sizeof buf, "%.0f MB", mb);
  } else if (mb >= 10) {
    snprintf(buf, sizeof buf, "%.1f MB", mb);
  } else if (mb >= 1) {
    snprintf(buf, sizeof buf, "%.2f MB", mb);
  } else if (kb >= 1) {
    snprintf(buf, sizeof buf, "%.0f KB", kb);
  } else {
    snprintf(buf, sizeof buf, "%.0f B", (double)bytes);
  }
  return strdup(buf);
}

// The checks run in order of precedence: a database result that already has its text, another
// database failure, library success, a cancel, and last a library error that needs a new text.
// errText itself must not be NULL, and *errText must be NULL or a string that free accepts.
VmdbResult VMHSSnapshot_ErrorToVmdb(SnapshotError err, VmdbResult ret, char **errText,
                                    const char *prefix, ...) {
  if (ret == VMDB_E_MESSAGE) {
    return ret;
  }
  // From here on the old text no longer fits the outcome. Clearing it means that each return other
  // than VMDB_E_MESSAGE leaves *errText NULL.
  free(*errText);
  *errText = nullptr;
  if (ret < 0) {
    return ret;
  }
  if (err.code == SNAPSHOT_SUCCESS) {
    return VMDB_S_OK;
  }
  if (Snapshot_ErrorIsCancel(err)) {
    return VMDB_E_CANCELLED;
  }
  std::string message;
  // For a disk library error the bits above the low 8 give the missing space in units of 65536
  // bytes: 16 units are 1048576 bytes, shown as "1.00 MB". With 0 units there is no amount to
  // name, so the library's general message is used.
  uint32 units = err.detail >> 8;
  if (err.code == SNAPSHOT_DISKLIB && DISKLIB_ERRCODE(err.detail) == DISKLIBERR_NOSPACE &&
      units != 0) {
    // The cast comes before the multiplication because 65536 units or more would overflow 32 bits.
    char *size = VMHSSnapshotSizeString((uint64)units * 65536);
    char *text = Msg_Format(kNoSpace, size);
    message = text != nullptr ? text : "";
    free(text);
    free(size);
  } else {
    message = VMHSSnapshotText(Snapshot_Err2MsgString(err));
  }
  va_list args;
  va_start(args, prefix);
  char *head = Msg_VFormat(prefix, args);
  va_end(args);
  // The library's message goes in as an argument and not as part of the format, so percent signs
  // in it stay as they are. The full stop is added here.
  char *text = Msg_Format("%s%s.", head != nullptr ? head : "", message.c_str());
  free(head);
  *errText = text;
  return VMDB_E_MESSAGE;
}

// ---- The VM and the record

bool VMHSSnapshotVMInfo::PoweredOn() const {
  return strcasecmp(execState.c_str(), "poweredOn") == 0;
}

// Everything is read into locals first, so *info changes only when the whole call succeeds.
// cmdPath may be any path below the VM, since only its "/vm/#/" prefix is used.
VmdbResult VMHSSnapshotGetVMInfo(VmdbCtx *ctx, const char *cmdPath, VMHSSnapshotVMInfo *info) {
  char vm[VMDB_MAX_PATH];
  VmdbResult ret = VmdbPath_MatchPrefix(cmdPath, "/vm/#/", vm);
  if (ret < 0) {
    return ret;
  }
  // A VM path of 254 characters is accepted, one of 255 is refused.
  if (strlen(vm) > 254) {
    return VMDB_E_BAD_PATH;
  }
  if (!VMHSSnapshot_IsSupported(ctx, vm)) {
    return VMDB_E_NOT_IMPLEMENTED;
  }
  VMHSSavedPath saved(ctx);
  ret = Vmdb_SetCurrentPath(ctx, vm);
  Bool disabled = FALSE;
  Bool readOnly = FALSE;
  if (ret >= 0) {
    ret = Vmdb_GetBool(ctx, "rux/cfgState/val/undopoint/disabled/", &disabled);
  }
  if (ret >= 0) {
    ret = Vmdb_GetBool(ctx, "rux/readOnlyCfg/", &readOnly);
  }
  char exec[255] = "";
  char cfg[VMDB_MAX_PATH] = "";
  if (ret >= 0) {
    ret = Vmdb_Get(ctx, "rux/execState/val/", exec, sizeof exec);
  }
  if (ret >= 0) {
    ret = Vmdb_Get(ctx, "cfgPath/", cfg, sizeof cfg);
  }
  if (ret < 0) {
    return ret;
  }
  info->vmPath = vm;
  info->disabled = disabled != FALSE;
  info->readOnlyCfg = readOnly != FALSE;
  info->execState = exec;
  info->cfgPath = cfg;
  return VMDB_S_OK;
}

// vmPath must end with a slash, since the rest is simply appended. A generation number that cannot
// be read is an error and is not started from 0.
VmdbResult VMHSSnapshotBumpGeneration(VmdbCtx *ctx, const char *vmPath) {
  std::string path = std::string(vmPath) + "rux/cfgState/val/generationNo/";
  int32 generation = 0;
  VmdbResult ret = Vmdb_GetInt(ctx, path.c_str(), &generation);
  if (ret >= 0) {
    ret = Vmdb_SetInt(ctx, path.c_str(), generation + 1);
  }
  return ret;
}

// Goes up two levels, from "<vm>cmd/##/op/createSnapshot/" to "<vm>cmd/##/", the element that
// holds the cancel flags and stands for the command in the busy mark. Empty when the path cannot
// be joined.
static std::string VMHSSnapshotCmdOf(const std::string &opPath) {
  char cmd[VMDB_MAX_PATH];
  return VmdbPath_Join(opPath.c_str(), "../../", cmd) >= 0 ? cmd : "";
}

// Registers on the record's own context, because the caller's may be a short-lived clone. The
// fields are set only after success, so VMHSSnapshotUnwatchStatus removes exactly what was
// registered. The record has room for one watch, so an earlier one must be gone by now.
VmdbResult VMHSSnapshotWatchStatus(VMHSVMRecord *vm, const char *statusPath, VMHSVMCbFn fn) {
  VmdbResult ret = Vmdb_RegisterCallback(vm->ctx, statusPath, VMDB_CB_CHANGE_LIST, (void *)fn);
  if (ret >= 0) {
    vm->snapshotWatchPath = statusPath;
    vm->snapshotWatchFn = fn;
  }
  return ret;
}

// May be called with no watch set; it then only clears the fields.
void VMHSSnapshotUnwatchStatus(VMHSVMRecord *vm) {
  if (vm->snapshotWatchFn != nullptr) {
    Vmdb_UnregisterCallback(vm->ctx, vm->snapshotWatchPath.c_str(), (void *)vm->snapshotWatchFn);
  }
  vm->snapshotWatchPath.clear();
  vm->snapshotWatchFn = nullptr;
}

// Does nothing when no command is in progress, so a second call is harmless. The operations rely
// on this: VMHSSnapshotForward ends a failed command itself, and some callers end it again with
// the returned result. A NULL text is replaced by the general text of the error code.
void VMHSSnapshotEndCmd(VmdbCtx *ctx, VMHSVMRecord *vm, VmdbResult result, const char *text) {
  if (vm->snapshotCmd.empty()) {
    return;
  }
  std::string op = vm->snapshotCmd;
  if (!Vmdb_NotInTransaction(ctx)) {
    Vmdb_EndTransaction(ctx, FALSE); // what failed is dropped; the status is committed
  }
  if (result < 0) {
    VMHSCmdFailed(ctx, op.c_str(), result, text != nullptr ? text : Vmdb_GetErrorText(result));
  } else {
    VMHSCmdSetDone(ctx, op.c_str());
  }
  VMHSSetBusy(ctx, vm->vmPath.c_str(), VMHSSnapshotCmdOf(op).c_str(), FALSE);
  VMHSSnapshotUnwatchStatus(vm);
  vm->snapshotCmd.clear();
}

// Ends with the text of a message literal.
static void VMHSSnapshotEndMsg(VmdbCtx *ctx, VMHSVMRecord *vm, const char *literal) {
  VMHSSnapshotEndCmd(ctx, vm, VMDB_E_MESSAGE, VMHSSnapshotText(literal).c_str());
}

// Ends with a library outcome.
static void VMHSSnapshotEndLib(VmdbCtx *ctx, VMHSVMRecord *vm, SnapshotError err, VmdbResult ret,
                               const char *prefix) {
  // Starts as NULL because VMHSSnapshot_ErrorToVmdb may free it. If ret already was VMDB_E_MESSAGE
  // it stays NULL, and the client gets the code's general text. The prefix is passed without
  // arguments, so it must contain no conversions.
  char *text = nullptr;
  ret = VMHSSnapshot_ErrorToVmdb(err, ret, &text, prefix);
  VMHSSnapshotEndCmd(ctx, vm, ret, text);
  free(text);
}

// A context of the VM's for a watch; NULL (logged) when none can be made.
static VmdbCtx *VMHSSnapshotClone(VMHSVMRecord *vm) {
  // The caller frees the context with Vmdb_FreeCtx.
  VmdbCtx *ctx = nullptr;
  VmdbResult ret = Vmdb_CloneCtx(vm->ctx, VMDB_CLONE_USER, &ctx);
  if (ret < 0) {
    Warning(VMHS_LOG "snapshot watch of %s: %s\n", vm->vmPath.c_str(), Vmdb_GetErrorText(ret));
    return nullptr;
  }
  return ctx;
}

// ---- Forwarding

// In one transaction: a new element of the command array (relative to the VM
// path, "rux/snapshot/cmd/##" or "cmd/##") with "op" and what fill writes
// below the op node, and the watch on its status. A failure ends the command.
static VmdbResult VMHSSnapshotForward(VmdbCtx *ctx, VMHSVMRecord *vm, const char *array,
                                      const char *op,
                                      const std::function<VmdbResult(const std::string &)> &fill,
                                      VMHSVMCbFn fn) {
  VMHSSavedPath saved(ctx);
  // All callers enter with the client's command in vm->snapshotCmd. On success it stays there
  // until a watch or a disconnect ends it; on failure it has been ended before this function
  // returns.
  VmdbResult ret = Vmdb_BeginTransaction(ctx);
  char rel[VMDB_MAX_PATH];
  char elem[VMDB_MAX_PATH];
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(ctx, vm->vmPath.c_str());
  }
  if (ret >= 0) {
    ret = Vmdb_NewArrayIndex(ctx, array, rel);
  }
  if (ret >= 0) {
    // The watch and the later clean-up need a path that holds whatever the current path is, so the
    // relative element path is made absolute.
    ret = Vmdb_GetAbsPath(ctx, rel, elem);
  }
  std::string e = ret >= 0 ? elem : "";
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (e + "op/").c_str(), op);
  }
  // fill gets the node "op/<op>/" of the new element and writes the inputs there. Operations
  // without inputs pass nullptr.
  if (ret >= 0 && fill) {
    ret = fill(e + "op/" + op + "/");
  }
  if (ret >= 0) {
    // The watch is in place before the commit makes the command visible, so even an immediate
    // answer is not missed.
    ret = VMHSSnapshotWatchStatus(vm, (e + "status/").c_str(), fn);
  }
  if (ret >= 0) {
    ret = vmhsSnapshotForwardCommit(ctx, TRUE);
  }
  if (ret < 0) {
    // A failed commit may already have closed the transaction, so it is rolled back only if still
    // open. This comes before the command is ended, so that the client's error status is not
    // dropped with the rest.
    if (!Vmdb_NotInTransaction(ctx)) {
      Vmdb_EndTransaction(ctx, FALSE);
    }
    VMHSSnapshotUnwatchStatus(vm);
    VMHSSnapshotEndCmd(ctx, vm, ret, nullptr);
  }
  return ret;
}

// The command element of a watched status path.
static std::string VMHSSnapshotElemOf(const char *statusPath) {
  // Turns "<vm>cmd/##/status/" into "<vm>cmd/##/".
  char elem[VMDB_MAX_PATH];
  return VmdbPath_Join(statusPath, "../", elem) >= 0 ? elem : "";
}

static VmdbResult VMHSSnapshotGetCode(VmdbCtx *ctx, const std::string &statusPath,
                                      std::string *text) {
  // Only a negative errCode is passed on. A missing code, 0 or a positive one becomes VMDB_E_FAIL,
  // so "error" can never end the client's command as done.
  int32 code = VMDB_E_FAIL;
  if (Vmdb_GetInt(ctx, (statusPath + "error/errCode/").c_str(), &code) < 0 || code >= 0) {
    code = VMDB_E_FAIL; // a failure reported as a success code stays a failure
  }
  *text = VmdbText_Get(ctx, statusPath + "error/errMsg/");
  return code;
}

// The final word of a change list on a status node: "done", "error", another
// word, or empty when the change is no set.
static std::string VMHSSnapshotStatusWord(const VmdbChange *c) {
  if (c == nullptr || c->action != VMDB_ACTION_SET || c->value == nullptr) {
    return "";
  }
  return c->value;
}

typedef std::function<void(VmdbCtx *ctx, const std::string &word, const std::string &status,
                           const std::string &elem)>
    VMHSSnapshotStatusFn;

// Runs fn with the first status word the change list sets, on a context of
// the VM's; with needCmd only while a snapshot command is in progress.
static void VMHSSnapshotOnStatus(VMHSVMRecord *vm, VmdbChange *changes, bool needCmd,
                                 const VMHSSnapshotStatusFn &fn) {
  for (VmdbChange *c = changes; c != nullptr; c = c->next) {
    std::string word = VMHSSnapshotStatusWord(c);
    // With needCmd, a status that arrives after the command has ended is ignored. Without it fn
    // runs anyway and has to check the record itself.
    if (word.empty() || (needCmd && vm->snapshotCmd.empty())) {
      continue;
    }
    VmdbCtx *ctx = VMHSSnapshotClone(vm);
    if (ctx != nullptr) {
      fn(ctx, word, c->path, VMHSSnapshotElemOf(c->path));
      Vmdb_FreeCtx(ctx);
    }
    // Later changes in the list are not looked at, even when no context could be made. One list
    // therefore runs fn at most once.
    return;
  }
}

// "done" ends the command with 0, "error" with the waited command's code and
// text; then the waited command leaves this database. FALSE for other words.
static bool VMHSSnapshotEndWith(VmdbCtx *ctx, VMHSVMRecord *vm, const std::string &word,
                                const std::string &status, const std::string &elem) {
  if (word != "done" && word != "error") {
    return false;
  }
  std::string text;
  // The code and text lie below the waited element, so they are read before it is removed. The
  // client's command ends in between, which also takes the watch off before the element goes.
  VmdbResult code = word == "done" ? VMDB_S_OK : VMHSSnapshotGetCode(ctx, status, &text);
  VMHSSnapshotEndCmd(ctx, vm, code, word == "done" ? nullptr : text.c_str());
  Vmdb_LocalArrayUnset(ctx, elem.c_str(), TRUE);
  return true;
}

// Watches both take and fork. The tree is published again at each status word and its result is
// ignored, so a failure there does not change how the command ends.
static void VMHSSnapshotTakeWatch(VMHSVMRecord *vm, VmdbChange *changes) {
  VMHSSnapshotOnStatus(vm, changes, true,
                       [vm](VmdbCtx *ctx, const std::string &word, const std::string &status,
                            const std::string &elem) {
                         VMHSSnapshotPublishTree(ctx, vm->vmPath.c_str(), nullptr);
                         if (word == "done") {
                           // The op name is read back from the element, so the output path fits
                           // "take" as well as "fork".
                           std::string op = VmdbText_Get(ctx, elem + "op/");
                           int32 uid = 0;
                           VmdbResult ret = Vmdb_GetInt(
                               ctx, (elem + "op/" + op + "/out/snapshotUID/").c_str(), &uid);
                           if (ret >= 0) {
                             // The uid must be in the client's command before that is marked done,
                             // or a client reacting to the status would not find it. If it cannot
                             // be read or copied, the command ends with that error.
                             ret = Vmdb_SetInt(ctx, (vm->snapshotCmd + "out/snapshotUID/").c_str(),
                                               uid);
                           }
                           if (ret < 0) {
                             VMHSSnapshotEndCmd(ctx, vm, ret, nullptr);
                             Vmdb_LocalArrayUnset(ctx, elem.c_str(), TRUE);
                             return;
                           }
                         }
                         VMHSSnapshotEndWith(ctx, vm, word, status, elem);
                       });
}

// Watches stun, unstun and both kinds of consolidation. Any word other than "done" and "error"
// counts as progress.
static void VMHSSnapshotProgressWatch(VMHSVMRecord *vm, VmdbChange *changes) {
  VMHSSnapshotOnStatus(
      vm, changes, true,
      [vm](VmdbCtx *ctx, const std::string &word, const std::string &status,
           const std::string &elem) {
        if (VMHSSnapshotEndWith(ctx, vm, word, status, elem)) {
          return;
        }
        // A status without a readable percentage is reported as 0 percent.
        int32 percent = 0;
        if (Vmdb_GetInt(ctx, (status + "inProgress/percentDone/").c_str(), &percent) < 0) {
          percent = 0;
        }
        std::string op = vm->snapshotCmd;
        VMHSCmdSetProgress(ctx, op.c_str(), percent);
        // The client's cancel flag is looked at only when a status change arrives, and is then
        // copied to the waited command. The client's command stays open until that one reports its
        // end.
        Bool cancel = FALSE;
        if (Vmdb_GetBool(ctx, (VMHSSnapshotCmdOf(op) + "cancel/").c_str(), &cancel) >= 0 &&
            cancel) {
          Vmdb_SetBool(ctx, (elem + "cancel/").c_str(), TRUE);
        }
      });
}

static void VMHSSnapshotPowerOffWatch(VMHSVMRecord *vm, VmdbChange *changes) {
  // Only noted inside the callback and acted on after it, when its context has been freed and the
  // power-off element removed.
  bool unmount = false;
  VMHSSnapshotOnStatus(vm, changes, false,
                       [&](VmdbCtx *ctx, const std::string &word, const std::string &status,
                           const std::string &elem) {
                         // This watch also runs without a command in progress, so it first checks
                         // that the record still waits for a power-off. If not, the element is
                         // only removed and no other command is touched.
                         bool waiting = !vm->snapshotCmd.empty() &&
                                        vm->snapshotWatchFn == VMHSSnapshotPowerOffWatch;
                         if (!waiting) {
                           Vmdb_LocalArrayUnset(ctx, elem.c_str(), TRUE);
                         } else if (word == "error") {
                           // The VM did not power off, so the revert ends with that error before
                           // the snapshot library has been called.
                           VMHSSnapshotEndWith(ctx, vm, word, status, elem);
                         } else if (word == "done") {
                           // The revert goes on once the process has gone.
                           Vmdb_LocalArrayUnset(ctx, elem.c_str(), TRUE);
                           unmount = true;
                         }
                       });
  // A VM managed to keep its process is never unmounted when idle: the revert
  // asks for the unmount it waits for.
  if (unmount && (vm->manageFlags & VMHS_MANAGE_START) != 0 && vm->cnxState == VMHS_CNX_CONNECTED) {
    VMHSVMUnmountRux(vm);
  }
}

// The files are already reverted at this point; a failed power-on is still reported as the failure
// of the revert command. Words other than "done" and "error" are skipped and the wait goes on.
static void VMHSSnapshotPowerOnWatch(VMHSVMRecord *vm, VmdbChange *changes) {
  VMHSSnapshotOnStatus(vm, changes, true,
                       [vm](VmdbCtx *ctx, const std::string &word, const std::string &status,
                            const std::string &elem) {
                         VMHSSnapshotEndWith(ctx, vm, word, status, elem);
                       });
}

// ---- The operations

struct VMHSSnapshotOpCtx {
  // What an operation needs while it runs. exec and cfgPath are copies taken at its start and do
  // not follow later changes, while Connected reads the record as it is now. ctx and vm are
  // borrowed.
  VmdbCtx *ctx;
  std::string op; // the op path
  VMHSVMRecord *vm;
  std::string exec;
  std::string cfgPath;
  bool PoweredOn() const { return strcasecmp(exec.c_str(), "poweredOn") == 0; }
  // Together with PoweredOn this gives the three cases most operations tell apart: powered on,
  // work is forwarded; connected but not powered on, the VM is in between and the command is
  // refused; neither, the work can be done without the VM process.
  bool Connected() const { return vm->cnxState == VMHS_CNX_CONNECTED; }
  std::string In(const char *name) const { return VmdbText_Get(ctx, op + "in/" + name + "/"); }
  // def is put back after a failed read, so the result does not depend on what the call left in v.
  Bool InBool(const char *name, Bool def) const {
    Bool v = def;
    if (Vmdb_GetBool(ctx, (op + "in/" + name + "/").c_str(), &v) < 0) {
      v = def;
    }
    return v;
  }
  // A missing or unreadable number reads as 0.
  int32 InInt(const char *name) const {
    int32 v = 0;
    if (Vmdb_GetInt(ctx, (op + "in/" + name + "/").c_str(), &v) < 0) {
      v = 0;
    }
    return v;
  }
  void End(VmdbResult result, const char *text = nullptr) const {
    VMHSSnapshotEndCmd(ctx, vm, result, text);
  }
};

static VMHSSnapshotOpCtx VMHSSnapshotOpOf(VmdbCtx *ctx, const char *opPath, VMHSVMRecord *vm) {
  VMHSSnapshotOpCtx o{ctx, opPath, vm, "", ""};
  // Cut to 254 characters, the most that fits the 255-byte buffer VMHSSnapshotGetVMInfo reads the
  // same node into.
  o.exec = VmdbText_Get(ctx, vm->vmPath + "rux/execState/val/").substr(0, 254);
  o.cfgPath = VmdbText_Get(ctx, vm->vmPath + "cfgPath/");
  return o;
}

static void VMHSSnapshotTake(VmdbCtx *ctx, const char *opPath, VMHSVMRecord *vm) {
  VMHSSnapshotOpCtx o = VMHSSnapshotOpOf(ctx, opPath, vm);
  std::string name = o.In("displayName");
  std::string description = o.In("description");
  Bool saveState = o.InBool("saveDeviceState", TRUE);
  if (o.PoweredOn()) {
    // The result can be ignored: on failure the command has already been ended, on success
    // VMHSSnapshotTakeWatch ends it.
    VMHSSnapshotForward(
        ctx, vm, "rux/snapshot/cmd/##", "take",
        [&](const std::string &node) {
          VmdbResult r = Vmdb_Set(ctx, (node + "in/displayName/").c_str(), name.c_str());
          if (r >= 0) {
            r = Vmdb_Set(ctx, (node + "in/description/").c_str(), description.c_str());
          }
          if (r >= 0) {
            r = Vmdb_SetBool(ctx, (node + "in/saveDeviceState/").c_str(), saveState);
          }
          return r;
        },
        VMHSSnapshotTakeWatch);
    return;
  }
  if (o.Connected()) {
    VMHSSnapshotEndMsg(ctx, vm, kTakePoweringOn);
    return;
  }
  int uid = 0;
  SnapshotError err = Snapshot_Take(o.cfgPath.c_str(), name.c_str(), description.c_str(), &uid);
  VmdbResult ret = VMDB_S_OK;
  if (Snapshot_IsSuccess(err)) {
    ret = Vmdb_SetInt(ctx, (o.op + "out/snapshotUID/").c_str(), uid);
  }
  // Whether or not the take worked, the files may have changed.
  VmdbResult bumped = VMHSSnapshotBumpGeneration(ctx, vm->vmPath.c_str());
  // An error from writing the uid is kept over one from the generation number.
  ret = ret < 0 ? ret : bumped;
  char *text = nullptr;
  // A failed reload is reported first, with its own text, even if the take itself failed.
  // Otherwise ret goes on to VMHSSnapshotEndLib, where a database failure again outranks the
  // library's error.
  VmdbResult reload = VMHSVMLoadConfig(vm, &text);
  if (reload < 0) {
    o.End(reload, text);
    free(text);
    return;
  }
  free(text);
  VMHSSnapshotEndLib(ctx, vm, err, ret, kTakePrefix);
}

// Serves beginCreateSnapshot (stun true) and cancelCreateSnapshot (stun false).
static void VMHSSnapshotStun(VmdbCtx *ctx, const char *opPath, VMHSVMRecord *vm, bool stun) {
  VMHSSnapshotOpCtx o = VMHSSnapshotOpOf(ctx, opPath, vm);
  if (o.PoweredOn()) {
    Bool stunned = FALSE;
    if (Vmdb_GetBool(ctx, (vm->vmPath + "rux/snapshot/stunned/").c_str(), &stunned) < 0) {
      stunned = FALSE;
    }
    // Already in the wanted state, so there is nothing to forward. An unreadable flag counts as
    // not stunned: a cancel then ends at once with success, while a begin is forwarded.
    if ((stunned != FALSE) == stun) {
      o.End(VMDB_S_OK);
      return;
    }
    VMHSSnapshotForward(ctx, vm, "rux/snapshot/cmd/##", stun ? "stun" : "unstun", nullptr,
                        VMHSSnapshotProgressWatch);
    return;
  }
  if (o.Connected()) {
    VMHSSnapshotEndMsg(ctx, vm, kTakePoweringOn);
    return;
  }
  // With no VM process there is nothing to stun, and the request counts as done.
  o.End(VMDB_S_OK);
}

static void VMHSSnapshotBeginTake(VmdbCtx *ctx, const char *opPath, VMHSVMRecord *vm) {
  VMHSSnapshotStun(ctx, opPath, vm, true);
}

static void VMHSSnapshotCancelTake(VmdbCtx *ctx, const char *opPath, VMHSVMRecord *vm) {
  VMHSSnapshotStun(ctx, opPath, vm, false);
}

// For a powered-on VM the first pass only starts a power-off and returns with the command still
// open. VMHSSnapshot_OnVMDisconnect calls this again with the same op path, the inputs are read
// afresh, and the second pass does the real revert below.
static void VMHSSnapshotRevert(VmdbCtx *ctx, const char *opPath, VMHSVMRecord *vm) {
  VMHSSnapshotOpCtx o = VMHSSnapshotOpOf(ctx, opPath, vm);
  int32 uid = o.InInt("snapshotUID");
  Bool suppress = o.InBool("suppressPowerOn", FALSE);
  if (o.PoweredOn()) {
    // The flag lives in the process's tree, the power command in ours: one
    // commit cannot span both.
    VmdbResult ret = Vmdb_SetBool(ctx, (vm->vmPath + "rux/snapshot/powerOffActionEnabled/").c_str(),
                                  FALSE);
    if (ret >= 0) {
      ret = VMHSSnapshotForward(
          ctx, vm, "cmd/##", "powerOff",
          [&](const std::string &node) {
            return Vmdb_Set(ctx, (node + "in/softOption/").c_str(), "hard");
          },
          VMHSSnapshotPowerOffWatch);
    }
    // Needed for a failure to set the flag. After a failed forward the command has already ended
    // and this does nothing.
    if (ret < 0) {
      o.End(ret);
    }
    return;
  }
  if (o.Connected()) {
    VMHSSnapshotEndMsg(ctx, vm, kRevertPoweringOn);
    return;
  }
  // Stays -1 if the library sets no type, which is published as "undefined" and starts no
  // power-on.
  int type = -1;
  SnapshotError err = Snapshot_RevertToSnapshot(o.cfgPath.c_str(), uid, &type);
  if (!Snapshot_IsSuccess(err)) {
    VMHSSnapshotEndLib(ctx, vm, err, VMDB_S_OK, kRevertPrefix);
    return;
  }
  VmdbResult ret = Vmdb_Set(ctx, (o.op + "out/snapshotType/").c_str(), VMHSSnapshotTypeWord(type));
  // The files are already reverted here, so a failure from now on ends the command with an error
  // but does not bring the old state back.
  if (ret >= 0) {
    ret = VMHSSnapshotBumpGeneration(ctx, vm->vmPath.c_str());
  }
  char *text = nullptr;
  if (ret >= 0) {
    ret = VMHSVMLoadConfig(vm, &text);
  }
  if (ret < 0) {
    o.End(ret, text);
    free(text);
    return;
  }
  free(text);
  // A snapshot of a running VM is completed by powering the VM on, unless the client suppressed
  // it. The command then stays open until VMHSSnapshotPowerOnWatch sees the outcome or the process
  // disconnects.
  if (!suppress && type == SNAPSHOT_TYPE_POWEREDON) {
    ret = VMHSSnapshotForward(ctx, vm, "cmd/##", "powerOn", nullptr, VMHSSnapshotPowerOnWatch);
    return;
  }
  o.End(VMDB_S_OK);
}

static void VMHSSnapshotRemove(VmdbCtx *ctx, const char *opPath, VMHSVMRecord *vm) {
  VMHSSnapshotOpCtx o = VMHSSnapshotOpOf(ctx, opPath, vm);
  std::vector<std::string> items = VmdbText_Elements(ctx, o.op + "in/list/");
  // An empty list is refused before the library is called.
  if (items.empty()) {
    o.End(VMDB_E_INVALID_ARG);
    return;
  }
  std::vector<int> uids;
  for (const std::string &item : items) {
    int32 uid = 0;
    // An element without a readable uid is passed on as 0 and not skipped, so the array has one
    // entry per list element.
    if (Vmdb_GetInt(ctx, (item + "snapshotUID/").c_str(), &uid) < 0) {
      uid = 0;
    }
    uids.push_back(uid);
  }
  // Deleting is not forwarded: the library does it for a running VM too and is told whether the VM
  // is powered on.
  SnapshotError err = Snapshot_Delete(o.cfgPath.c_str(), uids.data(), (unsigned)uids.size(),
                                      o.InBool("removeChildren", FALSE), o.PoweredOn());
  // Published whatever the outcome, so that clients see the tree as the library now reads it. The
  // result is dropped; the command reports only what the deletion returned.
  VMHSSnapshotPublishTree(ctx, vm->vmPath.c_str(), nullptr);
  VMHSSnapshotEndLib(ctx, vm, err, VMDB_S_OK, kRemovePrefix);
}

// Works through the library in any execution state. Name and description are both handed over on
// each call, so a client that changes one has to send the other as well.
static void VMHSSnapshotSetInfo(VmdbCtx *ctx, const char *opPath, VMHSVMRecord *vm) {
  VMHSSnapshotOpCtx o = VMHSSnapshotOpOf(ctx, opPath, vm);
  std::string name = o.In("displayName");
  std::string description = o.In("description");
  SnapshotError err = Snapshot_SetInfo(o.cfgPath.c_str(), o.InInt("snapshotUID"), name.c_str(),
                                       description.c_str());
  VMHSSnapshotPublishTree(ctx, vm->vmPath.c_str(), nullptr);
  VMHSSnapshotEndLib(ctx, vm, err, VMDB_S_OK, kSetInfoPrefix);
}

static void VMHSSnapshotConsolidate(VmdbCtx *ctx, const char *opPath, VMHSVMRecord *vm) {
  VMHSSnapshotOpCtx o = VMHSSnapshotOpOf(ctx, opPath, vm);
  // Set on the client's command before any work is forwarded, because VMHSSnapshotProgressWatch
  // later looks for the cancel flag on the same element.
  VmdbResult ret = Vmdb_SetBool(ctx, (VMHSSnapshotCmdOf(o.op) + "allowCancel/").c_str(), TRUE);
  if (ret < 0) {
    o.End(ret);
    return;
  }
  if (!o.PoweredOn()) {
    if (o.Connected()) {
      VMHSSnapshotEndMsg(ctx, vm, kConsolidatePoweringOn);
      return;
    }
    // Even without a running VM this goes through a command, here in the VM's own table "cmd/##"
    // and not the process's, so progress and cancel work the same way in both cases.
    ret = VMHSSnapshotForward(ctx, vm, "cmd/##", "poweredOffConsolidate", nullptr,
                              VMHSSnapshotProgressWatch);
  } else if (VmdbText_Get(ctx, vm->vmPath + "status/") == "busy") {
    // A powered-on VM whose status is "busy" is refused with the same text as one that is still
    // powering on.
    VMHSSnapshotEndMsg(ctx, vm, kConsolidatePoweringOn);
    return;
  } else {
    ret = VMHSSnapshotForward(ctx, vm, "rux/snapshot/cmd/##", "consolidate", nullptr,
                              VMHSSnapshotProgressWatch);
  }
  if (ret < 0) {
    o.End(ret);
  }
}

static void VMHSSnapshotFork(VmdbCtx *ctx, const char *opPath, VMHSVMRecord *vm) {
  VMHSSnapshotOpCtx o = VMHSSnapshotOpOf(ctx, opPath, vm);
  VMHSSnapshotVMInfo info;
  // Besides the execution state, this reports a VM below configuration version 8 as not
  // implemented and fails when a needed node cannot be read.
  VmdbResult ret = VMHSSnapshotGetVMInfo(ctx, opPath, &info);
  if (ret < 0) {
    o.End(ret);
    return;
  }
  if (!info.PoweredOn()) {
    VMHSSnapshotEndMsg(ctx, vm, kForkNotRunning);
    return;
  }
  Bool disconnect = o.InBool("disconnectRemovable", FALSE);
  std::vector<std::string> clones = VmdbText_Elements(ctx, o.op + "in/clones/");
  Log("vmhsSnapshot: preparing to fork off %d VMs\n", (int)clones.size());
  if (clones.empty()) {
    o.End(VMDB_E_INVALID_ARG);
    return;
  }
  struct Clone {
    std::string cfgFile;
    std::string displayName;
  };
  // The clients' inputs are copied before VMHSSnapshotForward opens its transaction and changes
  // the current path, so the fill step only has to write.
  std::vector<Clone> list;
  for (const std::string &c : clones) {
    list.push_back({VmdbText_Get(ctx, c + "cfgFile/"), VmdbText_Get(ctx, c + "displayName/")});
  }
  // Uses the watch of take, so a finished fork also publishes the tree again and must report a
  // snapshotUID.
  ret = VMHSSnapshotForward(
      ctx, vm, "rux/snapshot/cmd/##", "fork",
      [&](const std::string &node) {
        VmdbResult r = Vmdb_SetBool(ctx, (node + "in/disconnectRemovable/").c_str(), disconnect);
        // Each target gets an element of its own. Writing cfgFile claims the new index before the
        // next turn asks for another one. After a failure the remaining turns do nothing, and the
        // error makes the forward roll back.
        for (const Clone &c : list) {
          char rel[VMDB_MAX_PATH];
          char abs[VMDB_MAX_PATH];
          if (r >= 0) {
            r = Vmdb_NewArrayIndex(ctx, (node + "in/clones/#").c_str(), rel);
          }
          if (r >= 0) {
            r = Vmdb_GetAbsPath(ctx, rel, abs);
          }
          if (r >= 0) {
            r = Vmdb_Set(ctx, (std::string(abs) + "cfgFile/").c_str(), c.cfgFile.c_str());
          }
          if (r >= 0) {
            r = Vmdb_Set(ctx, (std::string(abs) + "displayName/").c_str(), c.displayName.c_str());
          }
        }
        return r;
      },
      VMHSSnapshotTakeWatch);
}

// ---- The dispatcher

typedef void (*VMHSSnapshotOpFn)(VmdbCtx *ctx, const char *opPath, VMHSVMRecord *vm);

// Maps the last part of the op path, compared without regard to case, to its function. A function
// in this table takes over the duty to end the command, at once or through a watch.
static const struct {
  const char *name;
  VMHSSnapshotOpFn fn;
} vmhsSnapshotOps[] = {
    {"beginCreateSnapshot", VMHSSnapshotBeginTake},
    {"cancelCreateSnapshot", VMHSSnapshotCancelTake},
    {"createSnapshot", VMHSSnapshotTake},
    {"revertToSnapshot", VMHSSnapshotRevert},
    {"removeSnapshot", VMHSSnapshotRemove},
    {"snapshotSetInfo", VMHSSnapshotSetInfo},
    {"snapshotConsolidate", VMHSSnapshotConsolidate},
    {"snapshotFork", VMHSSnapshotFork},
};

void VMHSSnapshot_Dispatch(VmdbCtx *ctx, const char *opPath, VMHSVMRecord *vm) {
  std::string cmd = VMHSSnapshotCmdOf(opPath);
  bool refuse = false;
  // The record's field catches a second snapshot command, the busy mark any other holder.
  // VMDB_S_FALSE is the only answer taken as not busy, so a failing check refuses too. The mark is
  // set only after both tests passed.
  if (!vm->snapshotCmd.empty()) {
    Log("Snapshot cmd %s in progress\n", vm->snapshotCmd.c_str());
    refuse = true;
  } else if (VMHSIsBusy(ctx, vm->vmPath.c_str()) != VMDB_S_FALSE ||
             VMHSSetBusy(ctx, vm->vmPath.c_str(), cmd.c_str(), TRUE) < 0) {
    refuse = true;
  }
  if (refuse) {
    // Fails the new command directly. VMHSSnapshotEndCmd would end the one already in progress,
    // since it works on vm->snapshotCmd.
    VMHSCmdFailed(ctx, opPath, VMDB_E_MESSAGE, kInProgress);
    return;
  }
  // Must be set before the handler runs, because VMHSSnapshotEndCmd does nothing while the field
  // is empty and the busy mark would then stay.
  vm->snapshotCmd = opPath;
  char leaf[VMDB_MAX_PATH] = "";
  VmdbPath_GetLeaf(opPath, leaf);
  for (const auto &row : vmhsSnapshotOps) {
    if (strcasecmp(row.name, leaf) == 0) {
      row.fn(ctx, opPath, vm);
      return;
    }
  }
  Log("No handler for %s.\n", opPath);
  // Goes through the normal end, because the busy mark is already held here.
  VMHSSnapshotEndCmd(ctx, vm, VMDB_E_NOT_IMPLEMENTED, nullptr);
}

void VMHSSnapshot_OnVMDisconnect(VMHSVMRecord *vm) {
  // Without a watch no forwarded command is being waited for.
  if (vm->snapshotCmd.empty() || vm->snapshotWatchFn == nullptr) {
    return;
  }
  VmdbCtx *ctx = VMHSSnapshotClone(vm);
  if (ctx == nullptr) {
    return;
  }
  VMHSVMCbFn fn = vm->snapshotWatchFn;
  // Also covers a fork, which uses the same watch and so ends with the same text.
  if (fn == VMHSSnapshotTakeWatch) {
    VMHSSnapshotEndMsg(ctx, vm, kTakeFailPowerOn);
  } else if (fn == VMHSSnapshotPowerOffWatch) {
    // Taken before the watch is removed, since that clears the path. Only the watch goes:
    // vm->snapshotCmd and the busy mark stay, so the revert goes on as the same command and no
    // other one can slip in.
    std::string elem = VMHSSnapshotElemOf(vm->snapshotWatchPath.c_str());
    Vmdb_LocalArrayUnset(ctx, elem.c_str(), TRUE);
    VMHSSnapshotUnwatchStatus(vm);
    std::string op = vm->snapshotCmd;
    Vmdb_SetCurrentPath(ctx, op.c_str());
    VMHSSnapshotRevert(ctx, op.c_str(), vm); // the VM is off now: through the library
  } else if (fn == VMHSSnapshotPowerOnWatch) {
    VMHSSnapshotEndMsg(ctx, vm, kRevertFailPowerOn);
  }
  Vmdb_FreeCtx(ctx);
}
