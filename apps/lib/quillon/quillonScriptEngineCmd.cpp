// The script engine's command table and its handlers. A handler is called in
// state 3, where it resets the inner job, moves to state 4 and starts the
// row's operation on the inner job; and again in state 4, once that job
// completed without error, where it ends the command.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <string>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonDiscover.h"
#include "apps/lib/quillon/quillonGuest.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonScriptEngineInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "apps/lib/quillon/quillonVMPower.h"
#include "lib/file/fileLock.h"
#include "lib/misc/panic.h"
#include "lib/user/poll.h"

// Binds each command word to a handler and holds the handlers themselves. Most rows share one
// handler, which compares the row's name to pick the operation to start on the inner job; start,
// fileExists, regExists and upgradevm have handlers of their own because they check something
// before the start or after the job's end. default and set touch only the variables and end in the
// call that began them, without the inner job. Whichever way a command goes, it must end through
// the engine's Finish or Fail, called directly or from the next step after the inner job
// completes.
#define QUILLON_SCRIPT_START_OPTIONS QUILLON_POWEROP_ALLOW_HEADLESS

// Columns: word, fewest tokens with the command word counted, handler, row flags, open flags.
// getFile, for example, needs 3 tokens, and its 7 is 1 + 2 + 4: open the target, require it
// running, wait for the tools. The snapshot rows carry 1 alone, so they also work on a VM that is
// off. A new row that uses the shared handler also needs a branch in QuillonScriptEngineStartRow.
const QuillonScriptCommand quillonScriptCommandTable[] = {
    {"start", 2, QuillonScriptEngine_CmdStart, 1, 5},
    {"stop", 2, QuillonScriptEngine_RunCommand, 3, 1},
    {"suspend", 2, QuillonScriptEngine_RunCommand, 3, 1},
    {"reset", 2, QuillonScriptEngine_RunCommand, 3, 1},
    {"getFile", 3, QuillonScriptEngine_RunCommand, 7, 1},
    {"putFile", 3, QuillonScriptEngine_RunCommand, 7, 1},
    {"deleteFile", 2, QuillonScriptEngine_RunCommand, 7, 1},
    {"runProgram", 2, QuillonScriptEngine_RunCommand, 7, 1},
    {"fileExists", 2, QuillonScriptEngine_CmdExists, 7, 1},
    {"regExists", 2, QuillonScriptEngine_CmdExists, 7, 1},
    {"type", 2, QuillonScriptEngine_RunCommand, 7, 1},
    {"installTools", 2, QuillonScriptEngine_RunCommand, 3, 1},
    {"snapshot", 3, QuillonScriptEngine_RunCommand, 1, 1},
    {"listSnapshots", 2, QuillonScriptEngine_RunCommand, 1, 1},
    {"deleteSnapshot", 2, QuillonScriptEngine_RunCommand, 1, 1},
    {"revertToSnapshot", 2, QuillonScriptEngine_RunCommand, 1, 1},
    {"list", 1, QuillonScriptEngine_RunCommand, 0, 0},
    {"upgradevm", 2, QuillonScriptEngine_CmdUpgradeVM, 1, 4},
    {"writeRegistry", 2, QuillonScriptEngine_RunCommand, 7, 1},
    {"sleep", 2, QuillonScriptEngine_RunCommand, 0, 0},
    {"syncdriverFreeze", 2, QuillonScriptEngine_RunCommand, 7, 1},
    {"syncdriverThaw", 2, QuillonScriptEngine_RunCommand, 7, 1},
    {"editShare", 2, QuillonScriptEngine_RunCommand, 7, 1},
    {"addShare", 2, QuillonScriptEngine_RunCommand, 7, 1},
    {"removeShare", 2, QuillonScriptEngine_RunCommand, 7, 1},
    {"runScript", 2, QuillonScriptEngine_RunCommand, 7, 1},
    {"default", 2, QuillonScriptEngine_CmdDefault, 0, 1},
    {"set", 2, QuillonScriptEngine_CmdSet, 0, 1},
};
const int32 quillonScriptCommandCount =
    (int32)(sizeof quillonScriptCommandTable / sizeof quillonScriptCommandTable[0]);

// An exact compare is enough here: it looks at the name in the table row, not at the word as
// typed, whose case the lookup has already ignored.
static Bool QuillonScriptEngineIs(QuillonScriptEngine *e, const char *name) {
  return strcmp(e->command->name, name) == 0;
}

// An absent token counts as no, and so does each word other than yes.
static Bool QuillonScriptEngineIsYes(const char *word) {
  return word != NULL && strcasecmp(word, "yes") == 0;
}

// path with the last "/" component of from appended, when path is at least
// two characters long and ends in "/".
static char *QuillonScriptEngineIntoFolder(char *path, const char *from) {
  // A null path gets length 0 and is returned as it came, and so is a lone "/".
  size_t n = path != NULL ? strlen(path) : 0;
  if (n < 2 || path[n - 1] != '/' || from == NULL) {
    return path;
  }
  const char *slash = strrchr(from, '/');
  // "/tmp/" with "/home/a/b.txt" gives "/tmp/b.txt"; a from without a slash is appended whole.
  std::string joined = std::string(path) + (slash != NULL ? slash + 1 : from);
  // The old path is freed here, so the caller must store the returned pointer in place of the one
  // it passed.
  free(path);
  return Util_SafeStrdup(joined.c_str());
}

// Ready: reset the inner job and move on to "started".
static void QuillonScriptEngineBegin(QuillonScriptEngine *e) {
  // Both steps come before the operation starts: the job must not carry the previous command's
  // results, and a completion must already find the started state.
  QuillonJob_Reset(e->innerJob);
  e->state = QUILLON_SCRIPT_STATE_STARTED;
}

// --- sleep ------------------------------------------------------------------------

static void QuillonScriptEngineSleepDone(void *clientData) {
  // Sleep has no operation on the inner job, so the timer ends the command itself instead of going
  // through the handler's second call.
  QuillonScriptEngine *e = static_cast<QuillonScriptEngine *>(clientData);
  std::lock_guard<std::recursive_mutex> hold(e->mutex);
  QuillonScriptEngine_Finish(e, QUILLON_OK);
}

static void QuillonScriptEngineSleep(QuillonScriptEngine *e) {
  char *count = QuillonScriptEngine_Token(e, 2);
  int32 seconds = QuillonScriptEngine_ParseSeconds(count);
  free(count);
  // The parser answers -1 for text that is not a count in range, so no timer is set for it.
  if (seconds < 0) {
    QuillonScriptEngine_Finish(e, QUILLON_INVALID_ARG);
    return;
  }
  // The first command may start in the caller's thread, outside the poll loop, so the registration
  // takes the poll lock itself.
  QuillonAsyncOp_LockPoll();
  // The largest count, 2147, gives 2147000000 microseconds, still below the signed 32-bit limit of
  // 2147483647. A count of 0 also goes through the timer.
  Poll_Register(POLL_CS_MAIN, POLL_FLAG_TIMER, QuillonScriptEngineSleepDone, e, POLL_REALTIME,
                (int64)seconds * 1000000);
  QuillonAsyncOp_UnlockPoll();
}

// --- The operations of the table ---------------------------------------------------

static void QuillonScriptEnginePower(QuillonScriptEngine *e) {
  // Nothing to do counts as done: even reset succeeds on a target that is off, and no operation is
  // started.
  if (!QuillonScriptEngine_IsPoweredOn(e)) {
    QuillonScriptEngine_Finish(e, QUILLON_OK);
    return;
  }
  Bool team = e->targetType == QUILLON_HANDLETYPE_VMTEAM;
  if (QuillonScriptEngineIs(e, "stop")) {
    team ? QuillonScriptEngine_StartTeamPower(e, QUILLON_SCRIPT_TEAM_POWER_OFF)
         : QuillonVM_PowerOff(e->target, 0, e->innerJob);
  } else if (QuillonScriptEngineIs(e, "suspend")) {
    team ? QuillonScriptEngine_StartTeamPower(e, QUILLON_SCRIPT_TEAM_SUSPEND)
         : QuillonVM_Suspend(e->target, 0, e->innerJob);
  } else {
    // Only stop, suspend and reset are sent to this function, so what remains here is reset.
    team ? QuillonScriptEngine_StartTeamPower(e, QUILLON_SCRIPT_TEAM_RESET)
         : QuillonVM_Reset(e->target, 0, e->innerJob);
  }
}

static void QuillonScriptEngineWriteRegistry(QuillonScriptEngine *e) {
  char *key = QuillonScriptEngine_Token(e, 3);
  char *type = QuillonScriptEngine_Token(e, 4);
  char *value = QuillonScriptEngine_Token(e, 5);
  // The type word is matched in its exact case. A missing or different word starts no operation
  // and fails the command.
  if (type != NULL && strcmp(type, "int") == 0) {
    // The number is read as decimal up to the first character that does not fit, so "12ab" writes
    // 12; an absent value writes 0.
    QuillonVM_WriteGuestRegistryInt(
        e->target, key, value != NULL ? (int32)strtol(value, NULL, 10) : 0, e->innerJob);
  } else if (type != NULL && strcmp(type, "string") == 0) {
    QuillonVM_WriteGuestRegistryString(e->target, key, value, e->innerJob);
  } else {
    QuillonScriptEngine_Finish(e, QUILLON_FAIL);
  }
  free(key);
  free(type);
  free(value);
}

static void QuillonScriptEngineStartRow(QuillonScriptEngine *e) {
  // Token 1 is the command word and token 2 the target, so a command's own operands begin at 3.
  // Both strings are expanded copies owned by this function.
  char *t3 = QuillonScriptEngine_Token(e, 3);
  char *t4 = QuillonScriptEngine_Token(e, 4);
  QuillonHandle vm = e->target;
  QuillonHandle job = e->innerJob;
  if (QuillonScriptEngineIs(e, "stop") || QuillonScriptEngineIs(e, "suspend") ||
      QuillonScriptEngineIs(e, "reset")) {
    QuillonScriptEnginePower(e);
  } else if (QuillonScriptEngineIs(e, "getFile")) {
    // The line names the destination first and the guest's file second, while the call takes the
    // source first. A destination ending in "/" receives the guest file's own name.
    t3 = QuillonScriptEngineIntoFolder(t3, t4);
    QuillonVM_CopyFileFromGuest(vm, t4, t3, job);
  } else if (QuillonScriptEngineIs(e, "putFile")) {
    // Here the source comes first on the line, so it is the second operand that may be a folder to
    // complete.
    t4 = QuillonScriptEngineIntoFolder(t4, t3);
    QuillonVM_CopyFileToGuest(vm, t3, t4, job);
  } else if (QuillonScriptEngineIs(e, "deleteFile")) {
    QuillonVM_DeleteFileInGuest(vm, t3, job);
  } else if (QuillonScriptEngineIs(e, "runProgram")) {
    // A program given without arguments gets an empty string instead of a null pointer.
    QuillonVM_RunProgramInGuest(vm, t3, e->tokenCount < 4 ? "" : t4, 0, job);
  } else if (QuillonScriptEngineIs(e, "type")) {
    QuillonVM_TypeKeystrokes(vm, t3, job);
  } else if (QuillonScriptEngineIs(e, "installTools")) {
    QuillonVM_InstallTools(vm, 0, job);
  } else if (QuillonScriptEngineIs(e, "snapshot") || QuillonScriptEngineIs(e, "listSnapshots") ||
             QuillonScriptEngineIs(e, "deleteSnapshot") ||
             QuillonScriptEngineIs(e, "revertToSnapshot")) {
    QuillonScriptEngine_StartSnapshotCommand(e);
  } else if (QuillonScriptEngineIs(e, "list")) {
    QuillonScriptEngine_CmdList(e);
  } else if (QuillonScriptEngineIs(e, "writeRegistry")) {
    QuillonScriptEngineWriteRegistry(e);
  } else if (QuillonScriptEngineIs(e, "sleep")) {
    QuillonScriptEngineSleep(e);
  } else if (QuillonScriptEngineIs(e, "syncdriverFreeze")) {
    // The yes/no word follows the drive operand here, so it is token 4; thaw has no such operand
    // and reads it from token 3.
    QuillonVM_SyncDriverFreeze(vm, t3, QuillonScriptEngineIsYes(t4), job);
  } else if (QuillonScriptEngineIs(e, "syncdriverThaw")) {
    QuillonVM_SyncDriverThaw(vm, QuillonScriptEngineIsYes(t3), job);
  } else if (QuillonScriptEngineIs(e, "editShare")) {
    QuillonVM_EditSharedFolder(vm, t3, t4, 0, job);
  } else if (QuillonScriptEngineIs(e, "addShare")) {
    QuillonVM_AddSharedFolder(vm, t3, t4, 0, job);
  } else if (QuillonScriptEngineIs(e, "removeShare")) {
    QuillonVM_RemoveSharedFolder(vm, t3, 0, job);
  } else if (QuillonScriptEngineIs(e, "runScript")) {
    QuillonVM_RunScriptInGuest(vm, t3, t4, 0, job);
  } else {
    // Reached by a row that names the shared handler but has no branch above.
    QuillonScriptEngine_Finish(e, QUILLON_FAIL);
  }
  // Only locals are touched from here on, because a branch may already have ended the command and
  // moved the engine to another line.
  free(t3);
  free(t4);
}

// --- Handlers ---------------------------------------------------------------------

void QuillonScriptEngine_RunCommand(QuillonScriptEngine *e) {
  if (e->state == QUILLON_SCRIPT_STATE_READY) {
    QuillonScriptEngineBegin(e);
    QuillonScriptEngineStartRow(e);
  } else if (e->state == QUILLON_SCRIPT_STATE_STARTED) {
    QuillonScriptEngine_Finish(e, QUILLON_OK);
  } else {
    QuillonScriptEngine_Finish(e, QUILLON_FAIL);
  }
}

// A write lock on the configuration file can be taken and given back.
static Bool QuillonScriptEngineCanLock(QuillonScriptEngine *e) {
  char *cfg = NULL;
  // The chain stops at the first failure, so the unlock is tried only on a lock that was taken.
  // The lock is a probe and is not held when the VM is started.
  Bool ok = QuillonHandle_GetPathProperty(e->target, QUILLON_PROP_VM_CONFIG_PATH, &cfg) ==
                QUILLON_OK &&
            cfg != NULL && FileLock_Lock(cfg, FALSE) == 1 && FileLock_Unlock(cfg, FALSE) == 1;
  free(cfg);
  return ok;
}

void QuillonScriptEngine_CmdStart(QuillonScriptEngine *e) {
  // The started state is tested before the power state, so a completed start ends here without
  // asking the target again.
  if (e->state == QUILLON_SCRIPT_STATE_STARTED) {
    QuillonScriptEngine_Finish(e, QUILLON_OK);
    return;
  }
  if (e->state != QUILLON_SCRIPT_STATE_READY) {
    QuillonScriptEngine_Finish(e, QUILLON_FAIL);
    return;
  }
  // A target that already runs is a success, and it is neither locked nor launched again.
  if (QuillonScriptEngine_IsPoweredOn(e)) {
    QuillonScriptEngine_Finish(e, QUILLON_OK);
    return;
  }
  QuillonScriptEngineBegin(e);
  if (e->targetType == QUILLON_HANDLETYPE_VM) {
    // Only a command from the tool's arguments probes the lock; a script line goes straight to the
    // power-on.
    if (e->argumentMode && !QuillonScriptEngineCanLock(e)) {
      QuillonScriptEngine_Fail(e, QUILLON_FAIL, "Cannot lock VM: %s", e->targetName);
      return;
    }
    QuillonVM_PowerOn(e->target, QUILLON_SCRIPT_START_OPTIONS, e->programPath, QUILLON_LAUNCH_UI,
                      NULL, e->innerJob);
  } else if (e->targetType == QUILLON_HANDLETYPE_VMTEAM) {
    QuillonScriptEngine_StartTeamPower(e, QUILLON_SCRIPT_TEAM_POWER_ON);
  } else {
    QuillonScriptEngine_Finish(e, QUILLON_FAIL);
  }
}

void QuillonScriptEngine_CmdExists(QuillonScriptEngine *e) {
  if (e->state == QUILLON_SCRIPT_STATE_READY) {
    QuillonScriptEngineBegin(e);
    char *t3 = QuillonScriptEngine_Token(e, 3);
    if (QuillonScriptEngineIs(e, "fileExists")) {
      QuillonVM_FileExistsInGuest(e->target, t3, e->innerJob);
    } else {
      QuillonVM_RegistryKeyExistsInGuest(e->target, t3, e->innerJob);
    }
    free(t3);
    return;
  }
  if (e->state != QUILLON_SCRIPT_STATE_STARTED) {
    QuillonScriptEngine_Finish(e, QUILLON_FAIL);
    return;
  }
  int32 count = 0;
  QuillonJob_GetNumResults(e->innerJob, &count);
  for (int32 i = 0; i < count; i++) {
    // The error and the property read below belong to the result selected here, so each round must
    // select its own first.
    QuillonJob_SelectResult(e->innerJob, i);
    QuillonErrorCode err = QuillonJob_GetError(e->innerJob);
    if (err != QUILLON_OK) {
      QuillonScriptEngine_Finish(e, err);
      return;
    }
    Bool exists = FALSE;
    // An answer of "no" becomes an error of the command, so a script stops at the first file or
    // key that does not exist.
    if (QuillonHandle_GetProperties(e->innerJob, QUILLON_PROP_JOB_GUEST_EXISTS, &exists, 0) !=
            QUILLON_OK ||
        !exists) {
      QuillonScriptEngine_Finish(e, QUILLON_NOT_FOUND);
      return;
    }
  }
  QuillonScriptEngine_Finish(e, QUILLON_OK);
}

void QuillonScriptEngine_CmdUpgradeVM(QuillonScriptEngine *e) {
  if (e->state == QUILLON_SCRIPT_STATE_READY) {
    QuillonScriptEngineBegin(e);
    QuillonVM_Upgrade(e->target, 0, e->innerJob);
    return;
  }
  if (e->state != QUILLON_SCRIPT_STATE_STARTED) {
    QuillonScriptEngine_Finish(e, QUILLON_FAIL);
    return;
  }
  char *text = NULL;
  // The message is read from the VM handle, not from the inner job that ran the upgrade.
  QuillonErrorCode err = QuillonHandle_GetProperties(e->target, QUILLON_PROP_VM_UPGRADE_MESSAGE,
                                                     &text, 0);
  // Without a readable message, the text of the read's own error takes its place. The command
  // still ends with success, since the upgrade job itself completed without error.
  if (err != QUILLON_OK) {
    free(text);
    text = Quillon_GetErrorText(err);
  }
  QuillonJob_AppendResultString(e->innerJob, QUILLON_PROP_VM_UPGRADE_MESSAGE,
                                text != NULL ? text : "");
  free(text);
  QuillonScriptEngine_Finish(e, QUILLON_OK);
}

void QuillonScriptEngine_CmdList(QuillonScriptEngine *e) {
  int32 count = 0;
  Quillon_GetNumRunningVMs(e->host, &count);
  // The result is added before the count is looked at, so a host with no running VMs still gives a
  // successful, empty list.
  QuillonJob_AddResult(e->innerJob, 0, QUILLON_OK);
  if (count > 0) {
    // Zeroed entries let the loop below free the whole array, even where the listing filled fewer
    // than count.
    char **paths = static_cast<char **>(Util_SafeCalloc((size_t)count, sizeof(char *)));
    int32 listed = 0;
    // The range includes both ends: for 3 VMs it is 0 to 2.
    Quillon_ListRunningVMs(e->host, 0, count - 1, paths, &listed);
    // The set of running VMs may change between the two calls, so the loop is bounded by both
    // numbers.
    for (int32 i = 0; i < listed && i < count; i++) {
      QuillonJob_AppendResultString(e->innerJob, QUILLON_PROP_JOB_RUNNING_VMS, paths[i]);
    }
    for (int32 i = 0; i < count; i++) {
      free(paths[i]);
    }
    free(paths);
  }
  // The list is complete already; counting the job done is what brings the shared handler back in
  // the started state to end the command.
  QuillonJob_OpDone(e->innerJob);
}

void QuillonScriptEngine_CmdDefault(QuillonScriptEngine *e) {
  const char *name = e->tokens[1];
  // Only a null means unset. A variable defined as empty keeps its empty value.
  if (QuillonScriptEngine_GetVariable(e, name) == NULL) {
    // The value is stored raw, with its %NAME% parts intact, and a missing one is stored as an
    // empty string.
    QuillonScriptEngine_SetVariable(e, name, e->tokenCount >= 3 ? e->tokens[2] : "");
  }
  QuillonScriptEngine_Finish(e, QUILLON_OK);
}

void QuillonScriptEngine_CmdSet(QuillonScriptEngine *e) {
  // Unlike default, set stores the expanded text, so later changes to the variables named in it
  // have no effect on this one.
  char *value = QuillonScriptEngine_Token(e, 3);
  if (value != NULL) {
    QuillonScriptEngine_SetVariable(e, e->tokens[1], value);
  }
  free(value);
  QuillonScriptEngine_Finish(e, QUILLON_OK);
}
