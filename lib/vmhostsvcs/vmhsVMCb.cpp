// The commands and watches of one managed VM: the table registered when the VM
// is managed, the request bridge that copies a state request's progress and
// result into the command that posted it, the configuration commands served
// while no VM process is connected, the answer to a VM's question, and the
// loading of the VM's node from its configuration file.
//
// Operations that later parts of host services serve (power, snapshots, the
// VM's user commands) are registered already and end with "Not implemented",
// so a client always gets a final status.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsKeys.h"
#include "lib/vmhostsvcs/vmhsLaunchInt.h"
#include "lib/vmhostsvcs/vmhsSnapshot.h"

// Every step here works on the VM's node in the database, and the parts meet through paths rather
// than calls. A configuration command builds a request below a state queue and names it in the
// queue's "new"; the watch on "new" writes the file, reads it back, raises the generation and
// reports on the request; the watches on the request then finish the command and remove the
// request. The record adds what the tree does not hold: the connection state, which decides
// whether a request is served here, and the command path of each open request. Loading runs in one
// transaction, so a failure leaves the node as it was.
static const char kCfgChangeInProgress[] =
    "@&!*@*@(msg.vmhsvm.cfgStateChangeInProgress)A configuration state change operation is "
    "already in progress.\nYour changes will not be saved.";

// The value at path as a string; empty when unset or unreadable.
static std::string VMHSVMGet(VmdbCtx *ctx, const std::string &path, bool *set = nullptr) {
  char *v = nullptr;
  VmdbResult r = Vmdb_AllocGet(ctx, nullptr, path.c_str(), &v);
  std::string out = r >= 0 && v != nullptr ? v : ""; // 1: the schema's default
  // A schema default comes back as text with *set false. A caller that must tell "given" from
  // "defaulted" has to look at the flag, not at whether the string is empty.
  if (set != nullptr) {
    *set = r == VMDB_S_OK && v != nullptr;
  }
  free(v);
  return out;
}

static void VMHSVMCmdFailed(VmdbCtx *ctx, const char *opPath, VmdbResult code, const char *text) {
  VMHSCmdFailed(ctx, opPath, code, text);
}

// ---- Operations of later parts

static void VMHSVMCbNotImplemented(VmdbCtx *ctx, const char *opPath) {
  VMHSVMCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

// ---- Loading the VM's node

// What a VM's node holds before its file is read, at the VM path: an empty
// process subtree, the host, the file and a stopped VM.
static VmdbResult VMHSVMWriteDefaults(VmdbCtx *ctx, VMHSVMRecord *vm) {
  // This drops everything below "rux/", the generation and the execution state included, so a
  // caller that wants to keep such a value must read it first. All paths are relative: the context
  // has to stand at the VM path.
  VmdbResult ret = Vmdb_Unset(ctx, "rux/");
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, "host/", vm->vmhs->hostPath.c_str());
  }
  if (ret >= 0) {
    ret = Vmdb_SetBool(ctx, "present/", TRUE);
  }
  if (ret >= 0) {
    ret = Vmdb_SetBool(ctx, "ruxMounted/", FALSE);
  }
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, "cfgPath/", vm->cfgPath.c_str());
  }
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, "status/", "stopped");
  }
  return ret;
}

// Writes the defaults without reading the file, in a transaction of its own.
VmdbResult VMHSVMLoadConfigDefaults(VMHSVMRecord *vm) {
  VMHSState *vmhs = vm->vmhs;
  VmdbCtx *ctx = nullptr;
  VmdbResult ret = Vmdb_AllocUserCtx(vmhs->db, VMHSUser(vmhs), &ctx);
  if (ret >= 0) {
    ret = Vmdb_BeginTransaction(ctx);
  }
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(ctx, vm->vmPath.c_str());
    if (ret >= 0) {
      ret = VMHSVMWriteDefaults(ctx, vm);
    }
    // The flag commits only when each write succeeded, so the node never shows half of the
    // defaults. The first error is the one returned; the result of ending the transaction counts
    // only when nothing failed before it.
    VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
    ret = ret < 0 ? ret : end;
  }
  if (ret < 0) {
    Warning("VMHSVMLoadConfigDefaults failed: %s\n", Vmdb_GetErrorText(ret));
  }
  Vmdb_FreeCtx(ctx);
  return ret;
}

// Rebuilds the whole node from the file in one transaction. Two values live through the rebuild
// because they are read before the defaults are written: the generation, put back unchanged, and
// the execution state, which may be corrected at the end. The current path moves from the VM to
// "rux/cfgState/" and back, so the order of the steps decides what the relative paths mean.
VmdbResult VMHSVMLoadConfig(VMHSVMRecord *vm, char **errText) {
  VMHSState *vmhs = vm->vmhs;
  char *text = nullptr;
  VmdbCtx *ctx = nullptr;
  VmdbResult ret = Vmdb_AllocUserCtx(vmhs->db, VMHSUser(vmhs), &ctx);
  if (ret >= 0) {
    ret = Vmdb_BeginTransaction(ctx);
  }
  int32 generation = 0;
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(ctx, vm->vmPath.c_str());
  }
  // Has to come before the defaults, which unset "rux/". A VM loaded for the first time has no
  // number and starts at 0; one that stands at 3 gets 3 back after the read.
  if (ret >= 0 && Vmdb_GetInt(ctx, "rux/cfgState/val/generationNo/", &generation) < 0) {
    generation = 0;
  }
  // What the VM was last known to do, before the process subtree is rebuilt.
  std::string exec = ret >= 0 ? VMHSVMGet(ctx, "rux/execState/val/") : "";
  if (ret >= 0) {
    ret = VMHSVMWriteDefaults(ctx, vm);
  }
  if (ret >= 0 && VMHSIsSingleUser(vmhs)) {
    // A probe for write access: without O_CREAT and O_TRUNC the open leaves the file as it is, and
    // the descriptor is closed at once. Any failure to open only marks the configuration
    // read-only; it does not end the load.
    int fd = open(vm->cfgPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      ret = Vmdb_SetBool(ctx, "rux/readOnlyCfg/", TRUE);
    } else {
      close(fd);
    }
  }
  if (ret >= 0 && !exec.empty()) {
    ret = Vmdb_Set(ctx, "rux/execState/val/", exec.c_str());
  }
  if (ret >= 0) {
    // The configuration is read with the context standing at "rux/cfgState/". The steps after the
    // read use paths from the VM node, so the VM path has to be set again before them.
    ret = Vmdb_SetCurrentPath(ctx, "rux/cfgState/");
  }
  if (ret >= 0) {
    ret = VMHSCfg()->readVM(ctx, vm->vmPath.c_str(), vm->cfgPath.c_str(), vm->keyLoc, nullptr,
                            &text);
  }
  if (ret >= 0) {
    VMHSSaveKeyLocatorCache(ctx, vm);
    ret = Vmdb_SetCurrentPath(ctx, vm->vmPath.c_str());
  }
  if (ret >= 0) {
    // Written after the read, so that the kept number is the one that stands. Loading does not
    // count as a change; only a served request raises the generation.
    ret = Vmdb_SetInt(ctx, "rux/cfgState/val/generationNo/", generation);
  }
  if (ret >= 0 && VMHSSnapshot_IsSupported(ctx, vm->vmPath.c_str())) {
    // The read may have left a text although it succeeded. It is freed before the pointer is
    // handed out again, or it would leak.
    free(text);
    text = nullptr;
    ret = VMHSVMLoadSnapshot(ctx, vm, &text);
  }
  // The other branch of the same question: a VM without snapshot support gets its checkpoint state
  // loaded instead. A failed snapshot load leaves ret negative and skips this.
  if (ret >= 0 && !VMHSSnapshot_IsSupported(ctx, vm->vmPath.c_str())) {
    ret = VMHSVMLoadChkptState(ctx, vm);
  }
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, "cfgStatus/", "ok");
  }
  // With no connection to a VM process, a kept "poweredOn" is out of date and becomes
  // "poweredOff". Other values stay, and so does "poweredOn" while a connection exists in some
  // state.
  if (ret >= 0 && vm->cnxState == VMHS_CNX_NONE &&
      VMHSVMGet(ctx, "rux/execState/val/") == "poweredOn") {
    ret = Vmdb_Set(ctx, "rux/execState/val/", "poweredOff");
  }
  if (ret >= 0) {
    ret = Vmdb_EndTransaction(ctx, TRUE);
  }
  if (ret < 0) {
    Warning("VMHSVMLoadConfig failed: %s\n",
            errText != nullptr && text != nullptr ? text : Vmdb_GetErrorText(ret));
    // A failure can come before the context exists, before the transaction is open or from the
    // commit itself, so both are tested before rolling back.
    if (ctx != nullptr && !Vmdb_NotInTransaction(ctx)) {
      Vmdb_EndTransaction(ctx, FALSE);
    }
  }
  Vmdb_FreeCtx(ctx);
  // On failure the caller takes over the text and frees it. It may be null, so callers fall back
  // to the text of the result code. On success the caller gets null and the text is freed here.
  if (errText != nullptr) {
    *errText = ret < 0 ? text : nullptr;
    if (ret >= 0) {
      free(text);
    }
  } else {
    free(text);
  }
  return ret;
}

// ---- Configuration commands

// The VM element of a path below "/vm/#<id>/".
static std::string VMHSVMOf(const char *path) {
  char vm[VMDB_MAX_PATH];
  // For example "/vm/#a/cmd/##5/" gives "/vm/#a/", with the closing slash that callers rely on
  // when they append "rux/..." or "msg/". A path outside "/vm/" gives an empty string.
  return VmdbPath_MatchPrefix(path, "/vm/#/", vm) >= 0 ? vm : "";
}

// Turns the command into a request of the matching queue and leaves the file alone. On success it
// sets no status: the command stays open until the bridge sees the request's result. Only a
// failure to post the request ends the command here.
static void VMHSVMCbSetCfgState(VmdbCtx *ctx, const char *opPath) {
  char leaf[VMDB_MAX_PATH];
  char cmdPath[VMDB_MAX_PATH];
  // From ".../cmd/##5/op/setCfgState/" the leaf is "setCfgState", which tells the two commands
  // apart, and "../../" leads to ".../cmd/##5/", the command itself. The path comes from a
  // registered operation, so failing to split it is treated as impossible.
  VmdbResult ret = VmdbPath_GetLeaf(opPath, leaf);
  if (ret >= 0) {
    ret = VmdbPath_Join(opPath, "../../", cmdPath);
  }
  if (ret < 0) {
    NOT_REACHED();
  }
  bool raw = strcmp(leaf, "setRawCfgState") == 0;
  if (!raw && strcmp(leaf, "setCfgState") != 0) {
    VMHSVMCbNotImplemented(ctx, opPath);
    return;
  }
  std::string vm = VMHSVMOf(cmdPath);
  char *user = nullptr;
  Bool single = TRUE;
  // The sender's session is looked up only when the flag reads as false. Otherwise user stays null
  // and both contexts are allocated with a null user.
  if (Vmdb_GetBool(ctx, "/appdata/Qorvex/VMHS/singleUser/", &single) >= 0 && !single) {
    ret = VMHSGetCmdSession(ctx, cmdPath, &user);
    if (ret < 0) {
      VMHSVMCmdFailed(ctx, opPath, ret, Vmdb_GetErrorText(ret));
      return;
    }
  }
  VmdbDb *db = Vmdb_GetDb(ctx);
  // The writer carries the transaction and moves its current path into the new request; the reader
  // stays outside and is given absolute paths for the current value and the command's input.
  VmdbCtx *reader = nullptr;
  VmdbCtx *writer = nullptr;
  ret = Vmdb_AllocUserCtx(db, user, &reader);
  if (ret >= 0) {
    ret = Vmdb_AllocUserCtx(db, user, &writer);
  }
  free(user);
  std::string text;
  if (ret >= 0) {
    ret = Vmdb_BeginTransaction(writer);
  }
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(writer, vm.c_str());
  }
  char rel[VMDB_MAX_PATH];
  char req[VMDB_MAX_PATH];
  const char *queue = raw ? "rux/rawCfgState/req/#" : "rux/cfgState/req/#";
  if (ret >= 0) {
    ret = Vmdb_NewArrayIndex(writer, queue, rel);
  }
  if (ret >= 0) {
    // The absolute path is needed from here on: the current path moves into the request, and "new"
    // must name it in a way that its watch can follow from another context.
    ret = Vmdb_GetAbsPath(writer, rel, req);
  }
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(writer, req);
  }
  if (ret >= 0) {
    // The bridge finds the command through this value. A request without it is removed once it
    // ends, and no command hears of the result.
    ret = Vmdb_Set(writer, "param/cmdPath/", cmdPath);
  }
  std::string op(opPath);
  // The request holds the whole value: the current one, then the command's
  // changes over it. (Read through to the current value, a request's device
  // list is refused when the file is written.)
  std::string current = vm + (raw ? "rux/rawCfgState/val/" : "rux/cfgState/val/");
  if (ret >= 0) {
    ret = Vmdb_CopyTuples(reader, writer, current.c_str(), (std::string(req) + "val/").c_str());
  }
  if (ret >= 0) {
    // The second copy overwrites what the first one put there. With a current name "Old" and an
    // input that holds only the name "New", the request ends up with "New" and the other current
    // values.
    ret = Vmdb_CopyTuples(reader, writer, (op + "in/val/").c_str(),
                          (std::string(req) + "val/").c_str());
  }
  // The raw key list has no generation: it is not checked.
  if (ret >= 0 && !raw) {
    // The first copy brought the current generation along, which would match by itself. It is
    // replaced by the command's number, or by 0 when the command gives none, so such a command
    // passes only while the VM still stands at 0. A sender that wants no check gives -1.
    int32 generation = 0;
    if (Vmdb_GetInt(reader, (op + "in/val/generationNo/").c_str(), &generation) < 0) {
      generation = 0;
    }
    ret = Vmdb_SetInt(writer, "val/generationNo/", generation);
  }
  if (ret >= 0) {
    Bool update = FALSE;
    if (Vmdb_GetBool(reader, (op + "in/updateChkpt/").c_str(), &update) >= 0) {
      ret = Vmdb_SetBool(writer, "param/updateChkpt/", update);
    }
  }
  if (ret >= 0 && !raw) {
    ret = Vmdb_CopyTuples(reader, writer, (op + "in/remDev/").c_str(),
                          (std::string(req) + "param/remDev/").c_str());
  }
  if (ret >= 0) {
    // From ".../rux/cfgState/req/#7/" the path "../../new/" is the queue's own "new". VMDB_S_FALSE
    // is the answer for a path that holds nothing, despite the function's name. A queue takes one
    // pending change, so a "new" that is still set refuses this one.
    if (Vmdb_IsUnset(writer, "../../new/") == VMDB_S_FALSE) {
      ret = Vmdb_Set(writer, "../../new/", req);
      if (ret >= 0) {
        // The commit shows the request and its name in "new" together, so the watch finds a
        // complete request.
        ret = Vmdb_EndTransaction(writer, TRUE);
      }
    } else {
      ret = VMDB_E_BAD_STATE;
      char *msg = Msg_GetString(kCfgChangeInProgress);
      text = msg != nullptr ? msg : "";
      free(msg);
    }
  }
  if (ret < 0) {
    // Rolling back removes the half-built request. The error is reported through ctx, which is not
    // part of the writer's transaction, so it survives.
    if (writer != nullptr && !Vmdb_NotInTransaction(writer)) {
      Vmdb_EndTransaction(writer, FALSE);
    }
    VMHSVMCmdFailed(ctx, opPath, ret, text.empty() ? Vmdb_GetErrorText(ret) : text.c_str());
  }
  Vmdb_FreeCtx(reader);
  Vmdb_FreeCtx(writer);
}

// The request a queue's "new" names.
static void VMHSVMCbCfgStateNew(VMHSVMRecord *vm, VmdbChange *changes) {
  VmdbChange *c = changes;
  // Only the setting of "new" matters, not its clearing. While a VM process is connected, the
  // request is not served here.
  if (c == nullptr || c->action != VMDB_ACTION_SET || vm->cnxState == VMHS_CNX_CONNECTED) {
    return;
  }
  std::string req = VMHSRequestOf(c);
  if (req.empty()) {
    return;
  }
  // True for the queue of typed values. "rux/rawCfgState/new/" does not end in this text, since
  // the compared part starts with "rux/" and a small "c", so raw requests go without the
  // generation check.
  size_t len = strlen(c->path);
  const char *typed = "rux/cfgState/new/";
  bool isTyped = len >= strlen(typed) && strcmp(c->path + len - strlen(typed), typed) == 0;
  VmdbCtx *ctx = nullptr;
  char *text = nullptr;
  VmdbResult ret = Vmdb_CloneCtx(vm->ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH,
                                 &ctx);
  if (ret < 0) {
    Warning(VMHS_LOG "cannot serve %s: %s\n", req.c_str(), Vmdb_GetErrorText(ret));
    return;
  }
  ret = Vmdb_BeginTransaction(ctx);
  int32 generation = 0;
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(ctx, vm->vmPath.c_str());
  }
  if (ret >= 0 && Vmdb_GetInt(ctx, "rux/cfgState/val/generationNo/", &generation) < 0) {
    generation = 0;
  }
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(ctx, req.c_str());
  }
  if (ret >= 0 && isTyped) {
    // Both a missing number and an explicit -1 mean no check. With the VM at generation 1, a
    // request that asks for 0 or 41 is stale and is refused before the file is touched.
    int32 asked = -1;
    if (Vmdb_GetInt(ctx, "val/generationNo/", &asked) < 0) {
      asked = -1;
    }
    if (asked != -1 && asked != generation) {
      Warning("[VMHS] CfgState has been concurrently updated\n");
      ret = VMDB_E_STALE;
    }
  }
  if (ret >= 0) {
    ret = VMHSCfg()->updateVMFromReq(ctx, vm->vmPath.c_str(), vm->cfgPath.c_str(), TRUE, vm->keyLoc,
                                     nullptr, c->path, &text);
  }
  if (ret >= 0) {
    // The path is absolute because the context stands at the request. The values are then read
    // back from the file, so the node shows what was really written rather than what the request
    // asked for.
    ret = Vmdb_SetCurrentPath(ctx, (vm->vmPath + "rux/cfgState/").c_str());
  }
  if (ret >= 0) {
    free(text);
    text = nullptr;
    ret = VMHSCfg()->readVM(ctx, vm->vmPath.c_str(), vm->cfgPath.c_str(), vm->keyLoc, nullptr,
                            &text);
  }
  if (ret >= 0) {
    VMHSSaveKeyLocatorCache(ctx, vm);
    ret = Vmdb_SetCurrentPath(ctx, vm->vmPath.c_str());
  }
  if (ret >= 0) {
    // Raw changes raise the number too. A typed change prepared at generation 1 is therefore
    // refused when a raw change has moved the VM to 2 in the meantime.
    ret = Vmdb_SetInt(ctx, "rux/cfgState/val/generationNo/", generation + 1);
  }
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, "status/", "running");
  }
  if (ret >= 0) {
    ret = Vmdb_EndTransaction(ctx, TRUE);
  }
  // Still open only when a step failed. It has to end before the result is set, or the rollback
  // would take the error away with the rest.
  if (!Vmdb_NotInTransaction(ctx)) {
    Vmdb_EndTransaction(ctx, FALSE);
  }
  VMHSSetReqResult(ctx, req.c_str(), ret, text);
  free(text);
  Vmdb_FreeCtx(ctx);
}

// Loads the file again, ends its own command and, when the input names one, a second command that
// was waiting for the reload.
static void VMHSVMCbReloadCfgState(VmdbCtx *ctx, const char *opPath, UPtr arg) {
  VMHSVMRecord *vm = (VMHSVMRecord *)arg;
  std::string op(opPath);
  bool hasCmd = false;
  // This is an operation path such as ".../cmd/##50/op/snapshotClone/", not the path of the
  // command element, because it goes straight to the calls that set a final status.
  std::string other = VMHSVMGet(ctx, op + "in/cmd/", &hasCmd);
  int32 cmdRet = 0;
  if (Vmdb_GetInt(ctx, (op + "in/cmdRet/").c_str(), &cmdRet) < 0) {
    cmdRet = 0;
  }
  bool hasErrText = false;
  std::string cmdErrText = VMHSVMGet(ctx, op + "in/cmdErrText/", &hasErrText);
  char *text = nullptr;
  VmdbResult ret = VMHSVMLoadConfig(vm, &text);
  std::string failure = ret < 0 ? (text != nullptr ? text : Vmdb_GetErrorText(ret)) : "";
  free(text);
  if (ret < 0) {
    VMHSVMCmdFailed(ctx, opPath, ret, failure.c_str());
  } else {
    VMHSCmdSetDone(ctx, opPath);
  }
  if (hasCmd && !other.empty()) {
    // A failed reload outranks the result handed in. After a good reload, a cmdRet of -1 ends the
    // other command with -1 and the given text, or the code's own text when none was given; 0, a
    // missing number included, ends it as done.
    if (ret < 0) {
      VMHSCmdSetError(ctx, other.c_str(), ret, "%s", failure.c_str());
    } else if (cmdRet < 0) {
      VMHSCmdSetError(ctx, other.c_str(), cmdRet, "%s",
                      hasErrText ? cmdErrText.c_str() : Vmdb_GetErrorText(cmdRet));
    } else {
      VMHSCmdSetDone(ctx, other.c_str());
    }
    char elem[VMDB_MAX_PATH];
    // Two steps up from the operation is the reload's own command element. It is removed only when
    // it ended another command; a plain reload stays, so its sender can read the status.
    if (VmdbPath_Join(opPath, "../../", elem) >= 0) {
      Vmdb_LocalArrayUnset(ctx, elem, TRUE);
    }
  }
}

static void VMHSVMCbAnswerMsg(VmdbCtx *ctx, const char *opPath) {
  std::string op(opPath);
  bool hasChoice = false;
  bool hasData = false;
  // The flags keep a schema default from being written as if the sender had answered: choice and
  // data are copied only when given, while suppress and password are written each time, FALSE when
  // missing.
  std::string choice = VMHSVMGet(ctx, op + "in/choice/", &hasChoice);
  std::string data = VMHSVMGet(ctx, op + "in/data/", &hasData);
  Bool suppress = FALSE;
  Bool password = FALSE;
  Vmdb_GetBool(ctx, (op + "in/suppress/").c_str(), &suppress);
  Vmdb_GetBool(ctx, (op + "in/password/").c_str(), &password);
  std::string msgPath = VMHSVMGet(ctx, op + "in/msgPath/");
  // The answer goes into a question of this VM only: the command runs for any
  // sender, so a path elsewhere in the tree is refused.
  std::string vm = VMHSVMOf(opPath);
  char abs[VMDB_MAX_PATH];
  VmdbResult ret = msgPath.empty() ? VMDB_E_INVALID_ARG
                                   : Vmdb_GetAbsPath(ctx, msgPath.c_str(), abs);
  if (ret >= 0) {
    std::string below = vm + "msg/";
    std::string path = abs;
    // For "/vm/#a/" the path "/vm/#a/msg/event/#3/" passes. The bare "/vm/#a/msg/" names no
    // question, and "/vm/#a/msg/event/#3/../../../cfgPath/" has the right beginning but climbs out
    // to the VM's own values, which the prefix test alone would let through.
    if (vm.empty() || path.compare(0, below.size(), below) != 0 || path.size() == below.size() ||
        path.find("/../") != std::string::npos) {
      ret = VMDB_E_INVALID_ARG;
    }
  }
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(ctx, abs);
  }
  if (ret >= 0) {
    // One transaction, so that whoever watches the question sees the parts of the answer together.
    ret = Vmdb_BeginTransaction(ctx);
    if (ret >= 0) {
      if (hasChoice) {
        ret = Vmdb_Set(ctx, "input/choice/", choice.c_str());
      }
      if (ret >= 0) {
        ret = Vmdb_SetBool(ctx, "input/suppress/", suppress);
      }
      if (ret >= 0 && hasData) {
        ret = Vmdb_Set(ctx, "input/data/", data.c_str());
      }
      if (ret >= 0) {
        ret = Vmdb_SetBool(ctx, "input/password/", password);
      }
      VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
      ret = ret < 0 ? ret : end;
    }
  }
  if (ret < 0) {
    VMHSVMCmdFailed(ctx, opPath, ret, Vmdb_GetErrorText(ret));
  } else {
    VMHSCmdSetDone(ctx, opPath);
  }
}

// ---- The request bridge

static void VMHSVMCbReqStatus(VMHSVMRecord *vm, VmdbChange *changes) {
  VmdbChange *c = changes;
  if (c == nullptr || c->action != VMDB_ACTION_SET) {
    return;
  }
  VmdbCtx *ctx = nullptr;
  VmdbResult ret = Vmdb_CloneCtx(vm->ctx, VMDB_CLONE_USER, &ctx);
  char req[VMDB_MAX_PATH];
  if (ret >= 0) {
    // ".../req/#7/status/" gives ".../req/#7/", the request that the status belongs to.
    ret = VmdbPath_Join(c->path, "../", req);
  }
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(ctx, req);
  }
  if (ret >= 0) {
    std::string cmd = VMHSVMGet(ctx, "param/cmdPath/");
    std::string status = VMHSVMGet(ctx, "status/");
    // Nobody waits for a request without a command, so it is just removed when it is no longer in
    // progress.
    if (cmd.empty()) {
      if (status != "progress") {
        ret = Vmdb_Unset(ctx, req);
      }
    } else {
      // The busy mark goes before the command gets its final status, so a client that acts on that
      // status does not run into the mark.
      if (status != "progress") {
        VMHSSetBusy(ctx, VMHSVMOf(cmd.c_str()).c_str(), cmd.c_str(), FALSE);
      }
      // The value at "op/" is the operation's name: "powerOn" there makes ".../op/powerOn/", the
      // path that the status calls take.
      std::string opPath = cmd + "op/" + VMHSVMGet(ctx, cmd + "op/") + "/";
      if (status == "done") {
        VMHSCmdSetDone(ctx, opPath.c_str());
        // Removing the request also unsets its command path and so wakes VMHSVMCbReqUnset. The
        // status has to be set first, since that watch fails a command that has none.
        ret = Vmdb_Unset(ctx, req);
      } else if (status == "error") {
        // An id that is not a number, such as "errorText", becomes 0, and 0 would not be an error
        // code; both turn into VMDB_E_FAIL. A number such as "-46" is passed on.
        int code = atoi(VMHSVMGet(ctx, "status/error/id/").c_str());
        if (code == 0) {
          code = VMDB_E_FAIL;
        }
        bool hasText = false;
        std::string text = VMHSVMGet(ctx, "status/error/text/", &hasText);
        VMHSCmdSetError(ctx, opPath.c_str(), code, "%s",
                        hasText ? text.c_str() : Vmdb_GetErrorText(code));
        ret = Vmdb_Unset(ctx, req);
      } else if (status == "canceled") {
        // A canceled request ends its command as done, not as an error; only the log tells the
        // difference.
        VMHSCmdSetDone(ctx, opPath.c_str());
        Warning("VMHSVMCbReqStatus cancelled: %s\n", opPath.c_str());
        ret = Vmdb_Unset(ctx, req);
      } else if (status == "progress") {
        int32 percent = 0;
        Vmdb_GetInt(ctx, "status/progress/", &percent);
        VMHSCmdSetProgress(ctx, opPath.c_str(), percent);
      } else {
        // The status comes from a peer; a word outside the four is its fault.
        Warning("VMHSVMCbReqStatus: unknown status '%s' of %s\n", status.c_str(), req);
      }
    }
  }
  if (ret < 0) {
    Warning("VMHSVMCbReqStatus failed: %s\n", Vmdb_GetErrorText(ret));
  }
  Vmdb_FreeCtx(ctx);
}

// The watch sees every request's command path as it is set, and keeps it, so
// that it knows the command when the request goes.
static void VMHSVMCbReqUnset(VMHSVMRecord *vm, VmdbChange *changes) {
  VmdbCtx *ctx = nullptr;
  VmdbResult ret = Vmdb_CloneCtx(vm->ctx, VMDB_CLONE_USER, &ctx);
  // The whole list is walked, because one list can hold the paths of several requests.
  for (VmdbChange *c = changes; ret >= 0 && c != nullptr; c = c->next) {
    if (c->path == nullptr) {
      continue;
    }
    if (c->action == VMDB_ACTION_SET) {
      // The map is keyed by the path of the request's "param/cmdPath/". An empty value means that
      // no command waits, so an older entry must not stay behind.
      if (c->value != nullptr && c->value[0] != '\0') {
        vm->pendingReqs[c->path] = c->value;
      } else {
        vm->pendingReqs.erase(c->path);
      }
      continue;
    }
    auto it = vm->pendingReqs.find(c->path);
    if (c->action != VMDB_ACTION_UNSET || it == vm->pendingReqs.end()) {
      continue;
    }
    // Copied before the erase, which destroys the string that the iterator points to.
    std::string cmd = it->second;
    vm->pendingReqs.erase(it);
    // VMDB_S_OK stands for a value that is present, VMDB_S_FALSE for none. The command is failed
    // only if it still has its operation and no status yet; one that the bridge has just finished
    // is left alone.
    if (Vmdb_IsUnset(ctx, (cmd + "op/").c_str()) != VMDB_S_OK ||
        Vmdb_IsUnset(ctx, (cmd + "status/").c_str()) != VMDB_S_FALSE) {
      continue; // gone, or finished already
    }
    VMHSSetBusy(ctx, vm->vmPath.c_str(), cmd.c_str(), FALSE);
    std::string opPath = cmd + "op/" + VMHSVMGet(ctx, cmd + "op/") + "/";
    ret = VMHSCmdSetError(ctx, opPath.c_str(), VMDB_E_NO_PEER, "%s",
                          "Cannot find a valid peer process to connect to");
  }
  if (ret < 0) {
    Warning("VMHSVMCbReqUnset failed: %s\n", Vmdb_GetErrorText(ret));
  }
  Vmdb_FreeCtx(ctx);
}

// ---- The table

static VmdbResult VMHSVMWatch(VMHSVMRecord *vm, const char *path, uint32 flags, VMHSVMCbFn fn) {
  return Vmdb_RegisterCallback(vm->ctx, path, flags, (void *)fn);
}

// Both watches are needed: the first ends commands whose request reports a status, the second
// those whose request disappears without one.
static VmdbResult VMHSVMBridge(VMHSVMRecord *vm, const std::string &queue) {
  VmdbResult ret = VMHSVMWatch(vm, (queue + "req/#/status/").c_str(), VMDB_CB_CHANGE_LIST,
                               VMHSVMCbReqStatus);
  if (ret >= 0) {
    ret = VMHSVMWatch(vm, (queue + "req/#/param/cmdPath/").c_str(), VMDB_CB_CHANGE_LIST,
                      VMHSVMCbReqUnset);
  }
  return ret;
}

// How a command of the table runs: as its sender (when host services serve
// several users), with the record as its argument, and which state queue's
// bridge follows the commands up to it.
enum {
  VMHSVM_SINGLE_ONLY = 1,
  VMHSVM_IMPERSONATE = 2,
};

struct VMHSVMCmdRow {
  const char *op;
  // Each row of the table sets one of the two handlers. Registration looks at handlerWithArg
  // first, so in a row with both this one would be ignored.
  VMHSCmdHandler handler;
  VMHSCmdHandlerWithArg handlerWithArg; // gets the record
  uint32 flags;
  const char *bridge; // the queue whose bridge is registered right after, or NULL
};

// A bridge hangs on the last row of its queue's commands. A skipped row takes its bridge along:
// with several users "resume" is left out, and nothing then follows the requests of
// "rux/execState/".
static const VMHSVMCmdRow vmhsVMCmds[] = {
    {"powerOn", VMHSVMCbPower, nullptr, VMHSVM_SINGLE_ONLY, nullptr},
    {"powerOff", VMHSVMCbPower, nullptr, VMHSVM_SINGLE_ONLY, nullptr},
    {"reset", VMHSVMCbPower, nullptr, VMHSVM_SINGLE_ONLY, nullptr},
    {"suspend", VMHSVMCbPower, nullptr, VMHSVM_SINGLE_ONLY, nullptr},
    {"resume", VMHSVMCbPower, nullptr, VMHSVM_SINGLE_ONLY, "rux/execState/"},
    {"answerMsg", VMHSVMCbAnswerMsg, nullptr, 0, nullptr},
    {"setCfgState", VMHSVMCbSetCfgState, nullptr, VMHSVM_IMPERSONATE, "rux/cfgState/"},
    {"reloadCfgState", nullptr, VMHSVMCbReloadCfgState, VMHSVM_IMPERSONATE, nullptr},
    {"setRawCfgState", VMHSVMCbSetCfgState, nullptr, VMHSVM_IMPERSONATE, "rux/rawCfgState/"},
    {"createSnapshot", nullptr, VMHSVMCbSnapshot, VMHSVM_IMPERSONATE, nullptr},
    {"beginCreateSnapshot", nullptr, VMHSVMCbSnapshot, VMHSVM_IMPERSONATE, nullptr},
    {"cancelCreateSnapshot", nullptr, VMHSVMCbSnapshot, VMHSVM_IMPERSONATE, nullptr},
    {"revertToSnapshot", nullptr, VMHSVMCbSnapshot, VMHSVM_IMPERSONATE, nullptr},
    {"removeSnapshot", nullptr, VMHSVMCbSnapshot, VMHSVM_IMPERSONATE, nullptr},
    {"snapshotSetInfo", nullptr, VMHSVMCbSnapshot, VMHSVM_IMPERSONATE, nullptr},
    {"snapshotConsolidate", nullptr, VMHSVMCbSnapshot, VMHSVM_IMPERSONATE, nullptr},
    {"snapshotFork", nullptr, VMHSVMCbSnapshot, VMHSVM_IMPERSONATE, "rux/chkptState/"},
};

// Registers the queue watches, the table with its bridges, the snapshot callbacks and the user
// commands, in this order. The first failure skips the rest and is returned; what was registered
// by then is not undone here.
VmdbResult VMHSVMCb_RegisterCallbacks(VMHSVMRecord *vm) {
  const uint32 watch = VMDB_CB_CHANGE_LIST | VMDB_CB_DEFERRABLE;
  const struct {
    const char *path;
    VMHSVMCbFn fn;
  } watches[] = {
      {"rux/execState/new/", VMHSVMCbExecStateNew},
      {"rux/cfgState/new/", VMHSVMCbCfgStateNew},
      {"rux/rawCfgState/new/", VMHSVMCbCfgStateNew},
      {"rux/chkptState/new/", VMHSVMCbChkptStateNew},
      {"rux/upgradeJob/#/run/", VMHSVMCbUpgradeJobRun},
      {"rux/migrateState/cmd/##/op/", VMHSVMCbMigrateCmd},
  };
  bool single = VMHSIsSingleUser(vm->vmhs);
  VmdbResult ret = VMDB_S_OK;
  for (const auto &w : watches) {
    if (ret >= 0) {
      ret = VMHSVMWatch(vm, w.path, watch, w.fn);
    }
  }
  VMHSCmdRegistry *reg = vm->cmds;
  if (ret >= 0) {
    // The rows hold bare names that are completed from this path: "setCfgState" becomes
    // "cmd/##/op/setCfgState/" below the VM. The user commands move the path later, so the table
    // has to be registered first.
    ret = VMHSCmd_SetCurrentPath(reg, (vm->vmPath + "cmd/##/op/").c_str());
  }
  for (const VMHSVMCmdRow &row : vmhsVMCmds) {
    if (ret < 0 || ((row.flags & VMHSVM_SINGLE_ONLY) != 0 && !single)) {
      continue;
    }
    // In single-user mode the flag has no effect and the table's commands run without
    // impersonation.
    Bool imp = (row.flags & VMHSVM_IMPERSONATE) != 0 && !single;
    ret = row.handlerWithArg != nullptr
              ? VMHSCmd_RegisterHandlerWithArg(reg, row.op, row.handlerWithArg, imp, (UPtr)vm)
              : VMHSCmd_RegisterHandler(reg, row.op, row.handler, imp, FALSE);
    if (ret >= 0 && row.bridge != nullptr) {
      ret = VMHSVMBridge(vm, row.bridge);
    }
  }
  if (ret >= 0) {
    ret = VMHSSnapshot_RegisterCallbacks(vm);
  }
  if (ret >= 0) {
    ret = VMHSCmd_SetCurrentPath(reg, (vm->vmPath + "user/cmd/##/op/").c_str());
  }
  if (ret >= 0) {
    // Unlike the rows of the table, this one impersonates in single-user mode as well.
    ret = VMHSCmd_RegisterHandler(reg, "set", VMHSVMCbNotImplemented, TRUE, FALSE);
  }
  for (const char *op : {"unset", "check"}) {
    if (ret >= 0) {
      ret = VMHSCmd_RegisterHandler(reg, op, VMHSVMCbNotImplemented, FALSE, FALSE);
    }
  }
  if (ret < 0) {
    Log("VMHSVMCb_RegisterCallbacks failed: ret = %s\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}
