// VM power operations: power on (host services' "powerOn" command, or the
// desktop program started with "-q -x"), power off, reset and suspend as
// requests on the VM process's channel, the connection attempts to the VM
// process, the power state that the database reports, and the questions a
// running VM asks.
//
// A connection attempt runs on a thread of its own, which only connects and
// then hands its record back through a wake-up pipe; the poll loop consumes
// the record, joins the thread and finishes what waited for it. Every wait
// has a limit: one try waits at most 1 s for the process's pid, and the
// retries of a power-on in launch mode 1 stop after the setting's seconds,
// backing off between tries.
#include "apps/lib/quillon/quillonVMPower.h"
#include "apps/lib/quillon/quillonProxy.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonDiscover.h"
#include "apps/lib/quillon/quillonError.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonPropertyList.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "apps/lib/quillon/quillonVMMsg.h"
#include "apps/lib/quillon/quillonWakeup.h"
#include "lib/connect/cnxUnix.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/quillonMsg/quillonMsg.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdb/vmdbText.h"

#define QUILLON_PROP_VM_READ_ONLY 60007
#define QUILLON_VM_QUESTION_ANSWERED 4004
#define QUILLON_POWER_REQUEST_LENGTH 39
#define QUILLON_POWER_TEXT 1024
#define QUILLON_POWER_SHORT 64

// Host services' codes for a power-on the user was asked about.
#define QUILLON_POWER_VMDB_MESSAGE (-44)
#define QUILLON_POWER_VMDB_MESSAGE_SHOWN (-57)

/*
 * Connection attempts
 */

struct QuillonVMConnect {
  // Used by QuillonVMOnConnectDone only once a lookup of vmId has succeeded. Until then the
  // pointer is not followed on the poll side.
  QuillonVMState *vm;
  QuillonHandle vmId; // a reference is held
  // TRUE when opening the VM started the attempt. Such an attempt can complete an open but does
  // not finish a power-on by itself, even when done is set.
  Bool fromOpen;
  // Tells QuillonVMOnConnectDone that the power-on may finish together with this attempt. The
  // thread sets it for an attempt with a limit; for a single try, QuillonVMOnPowerOnStatus sets it
  // once host services have answered. It is read and written under the state's mutex.
  Bool done;
  QuillonThread *thread;
  QuillonErrorCode result;
  char *configPath;
  int limitMs; // 0: one try
  QuillonVMMsgOwner owner;
  // Link in the finished list, written under the state's mutex.
  QuillonVMConnect *next;
};

// Shared by the attempts of all VMs. The mutex m guards poll, active, finished and each record's
// done flag. Where the handle lock is needed too, it is taken first and m second, so new code must
// keep that order.
struct QuillonVMConnectState {
  std::mutex m;
  QuillonWakeup pipe;
  VmdbPoll *poll; // one reference while attempts run
  int active;     // attempts started and not yet consumed
  QuillonVMConnect *finished;
};

// A local static is constructed on first use, and the language makes that initialization
// thread-safe, so the first caller needs no setup step.
static QuillonVMConnectState &QuillonVMConnects(void) {
  static QuillonVMConnectState s;
  return s;
}

static Bool QuillonVMPowerOnReply(void *data, QuillonAsyncOp *op, const QuillonMsgReply *reply);
static void QuillonVMPowerOnClosed(void *data, QuillonVMMsgChannel *channel, Bool lost);
static void QuillonVMPowerCloseChannel(QuillonVMState *vm);
static void QuillonVMOnConnectDone(UPtr data);

static const QuillonVMChannelOps quillonVMPowerChannelOps = {QuillonVMPowerCloseChannel};

static void QuillonVMNotifyPower(QuillonVMState *vm) {
  QuillonHandle_NotifyEvent(vm->handle, QUILLON_EVENT_POWER_STATE_CHANGED, 0);
}

// Touches just the three resting states. Busy bits such as POWERING_ON stay as they are and are
// cleared where the operation ends.
static void QuillonVMSetPoweredOn(QuillonVMState *vm) {
  vm->powerState &= ~(QUILLON_VMPOWER_POWERED_OFF | QUILLON_VMPOWER_SUSPENDED);
  vm->powerState |= QUILLON_VMPOWER_POWERED_ON;
}

// Runs on the attempt's own thread and does nothing beyond connecting and handing the record back.
// Power state, notifications and job completion are left to QuillonVMOnConnectDone on the poll
// loop. The record's handle reference is released there too, after the thread has been joined.
static void QuillonVMConnectThread(QuillonThread *thread) {
  QuillonVMConnect *c = static_cast<QuillonVMConnect *>(thread->arg);
  // The channel goes where the VM keeps it, before its first callback runs.
  QuillonVMMsgChannel **channel = reinterpret_cast<QuillonVMMsgChannel **>(&c->vm->channel);
  // A positive limit selects the retrying call, which also gets the thread's stop flag; a limit of
  // 0 makes a single attempt.
  c->result = c->limitMs > 0 ? QuillonVMMsg_ConnectRetry(c->configPath, &c->owner, c->limitMs,
                                                         &thread->stop, channel)
                             : QuillonVMMsg_Connect(c->configPath, &c->owner, channel);
  QuillonVMConnectState &s = QuillonVMConnects();
  {
    std::lock_guard<std::mutex> hold(s.m);
    // A single try does not mark itself done, because the power-on behind it must also wait for
    // host services' answer.
    if (c->limitMs > 0) {
      c->done = TRUE;
    }
    // Records are pushed at the front, so when several attempts finish before the poll loop runs,
    // the latest one is consumed first. Nothing may rely on the order in which attempts were
    // started.
    c->next = s.finished;
    s.finished = c;
  }
  // The signal comes after the record is on the list, so the poll callback that it wakes finds the
  // record there.
  QuillonWakeup_Signal(&s.pipe);
}

// The channel is set where the VM keeps it, under the poll mutex, before its
// first callback; the ops go with it.
int QuillonVM_StartConnect(QuillonVMState *vm, Bool fromOpen) {
  // Returns 1 when the wake-up pipe cannot be opened and 2 when there is no poll loop to watch it.
  // A return of 0 does not prove that a thread was started: it is also the answer when an attempt
  // is already pending, a channel exists, or there is nothing to connect to.
  QuillonVMConnectState &s = QuillonVMConnects();
  QuillonHost *host = QuillonHost_GetCurrent();
  QuillonHandleRecord *rec = vm->handle;
  QuillonHandle_Lock(rec);
  Bool started = FALSE;
  int result = 0;
  // A VM has at most one attempt at a time and none while it has a channel. This check, made under
  // the handle lock, lets callers ask for a connection without testing for a pending attempt
  // first.
  if (vm->pendingConnect == NULL && vm->channel == NULL && vm->configPath != NULL) {
    // A VM whose process has no run-directory entry has nothing to connect
    // to: the open goes on at once instead of waiting for a thread.
    char *entry = fromOpen ? CnxUnixHashCfg(vm->configPath) : NULL;
    struct stat st;
    Bool present = !fromOpen || (entry != NULL && lstat(entry, &st) == 0);
    free(entry);
    std::lock_guard<std::mutex> hold(s.m);
    // The pipe is opened by the first attempt that needs it and stays open for later ones. The
    // poll callback, in contrast, is registered whenever active rises from 0 and removed when it
    // falls back to 0.
    if (present && !s.pipe.open && !QuillonWakeup_Open(&s.pipe)) {
      result = 1;
    } else if (present && s.active == 0 &&
               (host == NULL || host->poll == NULL ||
                host->poll->addCallback(host->poll, VMDB_POLL_READ, QuillonVMOnConnectDone, 0,
                                        s.pipe.readFd) < 0)) {
      result = 2;
    } else if (present) {
      // The first running attempt takes the poll reference for all of them. Later ones share it,
      // and the last one consumed gives it back.
      if (s.active == 0) {
        s.poll = host->poll;
        s.poll->addRef(s.poll);
      }
      QuillonVMConnect *c = static_cast<QuillonVMConnect *>(Util_SafeCalloc(1, sizeof *c));
      c->vm = vm;
      c->vmId = rec->id;
      c->fromOpen = fromOpen;
      // The thread works from its own copy of the path, so it does not read vm->configPath while
      // other code holds or changes the VM record.
      c->configPath = Util_SafeStrdup(vm->configPath);
      // Retries apply to a VM just launched through the desktop program, whose process may need
      // time to appear. A setting of 30 gives a limit of 30000 ms; values of 0 or less, or above
      // 3600, fall back to the default. The cap keeps the product at 3600000 or below, well within
      // an int.
      if (!fromOpen && vm->launchMode == QUILLON_LAUNCH_UI) {
        int32 seconds = Preference_GetInt(QUILLON_VM_CONNECT_TIMEOUT_DEFAULT,
                                          QUILLON_VM_PREF_CONNECT_TIMEOUT);
        if (seconds <= 0 || seconds > 3600) {
          seconds = QUILLON_VM_CONNECT_TIMEOUT_DEFAULT;
        }
        c->limitMs = seconds * 1000;
      }
      c->owner = {rec->id, vm, vm, QuillonVMPowerOnReply, QuillonVMPowerOnClosed};
      // Keeps the VM's handle alive until the record is consumed; QuillonVMOnConnectDone releases
      // it.
      QuillonHandle_AddRef(rec->id);
      vm->pendingConnect = c;
      // Counted before the thread exists, so that a failed thread creation is balanced by the same
      // decrement as a real attempt.
      s.active++;
      // Created while the mutex is held. The thread needs that mutex to hand its record back, so
      // c->thread is stored before the poll loop can take the record and join it.
      c->thread = QuillonThread_Create(QuillonVMConnectThread, c);
      if (c->thread == NULL) {
        // Handed back at once, as a failed attempt.
        c->result = QUILLON_ERROR_CANNOT_CONNECT_TO_VM;
        c->done = c->limitMs > 0;
        c->next = s.finished;
        s.finished = c;
        QuillonWakeup_Signal(&s.pipe);
      }
      started = TRUE;
    }
  }
  // An open is completed in exactly one of two places: here when no thread was started or the
  // caller asked not to wait, otherwise in QuillonVMOnConnectDone, which tests the same flag the
  // other way round.
  Bool finishOpen = fromOpen && (!started || (vm->openFlags & QUILLON_VMOPEN_NO_CONNECT_WAIT));
  QuillonHandle_Unlock(rec);
  // Called after both locks have been released, so finishing the open does not run under the
  // handle lock or the connect mutex.
  if (finishOpen) {
    QuillonVM_FinishOpen(vm);
  }
  return result;
}

static void QuillonVMPowerOnFinish(QuillonVMState *vm, QuillonErrorCode error, const char *text);

// Poll callback for the wake-up pipe. It takes finished records one by one, publishes the new
// channel on the VM, and then finishes the power-on or the open that waited. The mutex is held
// briefly for list and flag access, not while those completions run.
static void QuillonVMOnConnectDone(UPtr data) {
  (void)data;
  QuillonVMConnectState &s = QuillonVMConnects();
  // Drained before the list is read. A record added later signals again and brings a new callback,
  // whereas draining after the loop could swallow that signal and leave the record unconsumed.
  QuillonWakeup_Drain(&s.pipe);
  for (;;) {
    QuillonVMConnect *c = NULL;
    {
      std::lock_guard<std::mutex> hold(s.m);
      c = s.finished;
      if (c != NULL) {
        s.finished = c->next;
      }
    }
    if (c == NULL) {
      break;
    }
    // Joined before the record is used or freed, since the thread still works with c until it has
    // returned.
    QuillonThread_Join(c->thread);
    QuillonHandleRecord *rec = QuillonHandle_Lookup(c->vmId, QUILLON_LOOKUP_ANY, NULL);
    QuillonVMState *vm = c->vm;
    Bool finishOpen = FALSE;
    Bool finishPowerOn = FALSE;
    if (rec != NULL) {
      QuillonHandle_Lock(rec);
      // The channel itself decides, not c->result, because a channel that was connected may have
      // been closed again before this callback ran.
      if (vm->channel != NULL) {
        vm->channelOps = &quillonVMPowerChannelOps;
        QuillonVMSetPoweredOn(vm);
      }
      Bool done;
      {
        std::lock_guard<std::mutex> hold(s.m);
        done = c->done;
      }
      finishOpen = c->fromOpen && !(vm->openFlags & QUILLON_VMOPEN_NO_CONNECT_WAIT);
      // For a single try, done is still FALSE if host services have not answered yet. The power-on
      // then stays open, and QuillonVMOnPowerOnStatus finishes it later.
      finishPowerOn = done && !c->fromOpen;
      // Cleared before any further step, because QuillonVM_StartConnect refuses a VM with a
      // pending attempt and may be called again a few lines below.
      vm->pendingConnect = NULL;
      QuillonHandle_Unlock(rec);
      if (vm->channel != NULL) {
        QuillonVMNotifyPower(vm);
      }
      if (finishPowerOn) {
        QuillonVMPowerOnFinish(vm, c->result, NULL);
      } else {
        // An attempt of another kind was under way when a power-on in
        // launch mode 1 started: that power-on gets attempts of its own.
        QuillonAsyncOp *on = QuillonAsyncOp_Find(vm, QUILLON_OP_POWER_ON, NULL);
        if (on != NULL && on->number2 == QUILLON_LAUNCH_UI) {
          if (vm->channel != NULL) {
            QuillonVMPowerOnFinish(vm, QUILLON_OK, NULL);
          } else {
            QuillonVM_StartConnect(vm, FALSE);
          }
        }
      }
      if (finishOpen) {
        QuillonVM_FinishOpen(vm);
      }
    }
    QuillonHandle_Release(c->vmId);
    free(c->configPath);
    free(c);
    std::lock_guard<std::mutex> hold(s.m);
    // Comes last for each record, so an attempt started from this loop finds active above 0 and
    // reuses the registered callback. With two attempts running, the first one consumed leaves
    // active at 1 and the second removes the callback and drops the poll reference.
    if (--s.active == 0 && s.poll != NULL) {
      s.poll->removeCallback(s.poll, VMDB_POLL_READ, QuillonVMOnConnectDone, 0);
      s.poll->release(s.poll);
      s.poll = NULL;
    }
  }
}

/*
 * The channel's hooks
 */

static void QuillonVMPowerCloseChannel(QuillonVMState *vm) {
  // The VM forgets the channel before it is closed. If closing reports back through
  // QuillonVMPowerOnClosed, the comparison there no longer matches and the power state is left
  // alone.
  QuillonVMMsgChannel *channel = static_cast<QuillonVMMsgChannel *>(vm->channel);
  vm->channel = NULL;
  vm->channelOps = NULL;
  QuillonVMMsg_Close(channel);
}

// Reply hook of the channel. QuillonVM_UpdatePowerState works out the new state and whether the
// channel has to go; the return value passes that decision back to the channel code. Listeners are
// notified only if the state really changed.
static Bool QuillonVMPowerOnReply(void *data, QuillonAsyncOp *op, const QuillonMsgReply *reply) {
  QuillonVMState *vm = static_cast<QuillonVMState *>(data);
  // Operation types above suspend are not power operations and leave the power state untouched.
  if (op->type > QUILLON_OP_SUSPEND) {
    return FALSE;
  }
  Bool closeChannel = FALSE;
  uint32 before = vm->powerState;
  QuillonVM_UpdatePowerState(vm, op, reply->replyFlags, reply->error != 0, &closeChannel);
  if (vm->powerState != before) {
    QuillonVMNotifyPower(vm);
  }
  return closeChannel;
}

static void QuillonVMDropQuestions(QuillonVMState *vm);

static void QuillonVMPowerOnClosed(void *data, QuillonVMMsgChannel *channel, Bool lost) {
  QuillonVMState *vm = static_cast<QuillonVMState *>(data);
  // Ignores a report about a channel that the VM has already replaced or let go.
  if (vm->channel != channel) {
    return;
  }
  vm->channel = NULL;
  vm->channelOps = NULL;
  // A lost channel is taken to mean that the process is gone: pending questions are discarded and
  // the VM counts as powered off, unless it is suspended. After an orderly close the power bits
  // stay as they are, but listeners are notified all the same.
  if (lost) {
    QuillonVMDropQuestions(vm);
    vm->powerState &= ~(QUILLON_VMPOWER_POWERED_ON | QUILLON_VMPOWER_TOOLS_RUNNING);
    if (!(vm->powerState & QUILLON_VMPOWER_SUSPENDED)) {
      vm->powerState |= QUILLON_VMPOWER_POWERED_OFF;
    }
  }
  QuillonVMNotifyPower(vm);
}

/*
 * Completion and the shared steps
 */

static void QuillonVMPowerOpDone(QuillonErrorCode error, QuillonAsyncOp *op, QuillonHandle job) {
  // Completion of all local power operations, reached through QuillonAsyncOp_Finish. It clears the
  // operation's busy bit and then completes the job, so whoever waits for the job sees the settled
  // state.
  QuillonHandleRecord *rec = QuillonHandle_Lookup(op->vm, QUILLON_HANDLETYPE_VM, NULL);
  QuillonVMState *vm = static_cast<QuillonVMState *>(op->vmState);
  // The handle must still resolve to the same VM record before the state is touched. The job is
  // completed in either case, so its waiter is not left hanging.
  if (rec != NULL && vm != NULL && rec->privateData == vm) {
    // Indexed by operation type: power on is 0, power off 1, reset 2 and suspend 3. Renumbering
    // the types means reordering this table and the ones in QuillonVMPowerOpStart and
    // QuillonVMResolveOptions.
    static const uint32 busy[] = {QUILLON_VMPOWER_POWERING_ON, QUILLON_VMPOWER_POWERING_OFF,
                                  QUILLON_VMPOWER_RESETTING, QUILLON_VMPOWER_SUSPENDING};
    QuillonHandle_Lock(rec);
    if (op->type > QUILLON_OP_POWER_ON && op->type <= QUILLON_OP_SUSPEND) {
      vm->powerState &= ~busy[op->type];
    } else {
      // Later attempts (the database reports the VM on) try once.
      vm->launchMode = QUILLON_LAUNCH_VMDB;
      // Just the failure case clears the bit here; when host services report success,
      // QuillonVMOnPowerOnStatus has already cleared it.
      if (error != QUILLON_OK) {
        vm->powerState &= ~QUILLON_VMPOWER_POWERING_ON;
      }
    }
    QuillonHandle_Unlock(rec);
  }
  if (error != QUILLON_OK && op->errorText != NULL) {
    QuillonJob_CompleteWithString(job, op->vm, error, QUILLON_PROP_JOB_ERROR_TEXT, op->errorText);
  } else {
    QuillonJob_Complete(job, op->vm, error);
  }
}

// The VM record of a VM handle with the handle's lock taken, or null.
static QuillonVMState *QuillonVMPowerLock(QuillonHandle vm, QuillonHandleRecord **rec) {
  void *state = NULL;
  *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, &state);
  // On failure nothing is locked and *rec is null. On success the caller owns the lock and must
  // release it through *rec on every path.
  if (*rec == NULL || state == NULL) {
    *rec = NULL;
    return NULL;
  }
  QuillonHandle_Lock(*rec);
  return static_cast<QuillonVMState *>(state);
}

// The running power-on of the VM finishes (text: host services' message).
static void QuillonVMPowerOnFinish(QuillonVMState *vm, QuillonErrorCode error, const char *text) {
  QuillonAsyncOp *op = QuillonAsyncOp_Find(vm, QUILLON_OP_POWER_ON, NULL);
  // Connection attempts also run without a power-on, for example after the database reports the VM
  // on, so finding no operation is normal.
  if (op == NULL) {
    return;
  }
  // Kept on the operation so that QuillonVMPowerOpDone can attach it to the job; it is used there
  // only together with an error.
  if (text != NULL && text[0] != '\0') {
    free(op->errorText);
    op->errorText = Util_SafeStrdup(text);
  }
  QuillonAsyncOp_Finish(error, op);
}

/*
 * Power on
 */

char *QuillonVM_FindUIProgram(void) {
  // Tried in this order, and the first one that is set and not empty decides; whether the program
  // exists there is not checked. With QORVEX_BINDIR set to "/opt/q/bin/", the result is
  // "/opt/q/bin/qorvex". The caller frees the string.
  const char *from[] = {getenv("QORVEX_BINDIR"), QuillonHost_GetProgramPath(), getenv("VMINSTALL")};
  for (const char *path : from) {
    if (path == NULL || path[0] == '\0') {
      continue;
    }
    char *dir = NULL;
    File_SplitName(path, NULL, &dir, NULL);
    // The parts are joined without a separator, so this counts on the directory part ending with
    // its slash.
    std::string found = std::string(dir != NULL ? dir : "") + "qorvex";
    free(dir);
    return Util_SafeStrdup(found.c_str());
  }
  return NULL;
}

// Success means that the program was spawned and a connection is being sought, not that the VM is
// on. The operation stays open until QuillonVMOnConnectDone finishes it. If an attempt of another
// kind is already pending, that function starts the retrying one afterwards.
static QuillonErrorCode QuillonVMPowerOnByLaunch(QuillonVMState *vm) {
  char *program = QuillonVM_FindUIProgram();
  if (program == NULL) {
    return QUILLON_ERROR_CANNOT_CONNECT_TO_VM;
  }
  char q[] = "-q";
  char x[] = "-x";
  char *argv[] = {program, q, x, vm->configPath, NULL};
  Bool spawned = Quillon_SpawnProgram(program, argv, FALSE, TRUE);
  free(program);
  if (!spawned) {
    return QUILLON_FAIL;
  }
  switch (QuillonVM_StartConnect(vm, FALSE)) {
  case 0:
    return QUILLON_OK;
  case 1:
    return QUILLON_FAIL;
  default:
    return QUILLON_FAIL;
  }
}

static void QuillonVMOnPowerOnStatus(QuillonVMState *vm, VmdbChange *changes);

// Writes a "powerOn" command below the VM's database node in one transaction. The variable r
// carries the first failure, and each later step is skipped once it is negative. QUILLON_OK means
// the command was submitted; its outcome arrives in QuillonVMOnPowerOnStatus.
static QuillonErrorCode QuillonVMPowerOnByVmdb(QuillonHandleRecord *rec, uint32 options,
                                               Bool headless) {
  VmdbCtx *ctx = rec->vmdbCtx;
  if (ctx == NULL || rec->vmdbPath == NULL) {
    return QUILLON_VMDB_ERROR;
  }
  char soft[QUILLON_POWER_SHORT] = "default";
  VmdbResult r = Vmdb_BeginTransaction(ctx);
  if (r >= 0) {
    r = Vmdb_SetCurrentPath(ctx, rec->vmdbPath);
  }
  // An explicit soft wins over an explicit hard, and both win over the VM's setting. With the
  // power-type option alone and a setting of "hard", "hard" is sent; if the tool-script option is
  // set as well, the setting is not read and "default" is sent.
  if (options & QUILLON_POWEROP_SOFT) {
    strcpy(soft, "soft");
  } else if (options & QUILLON_POWEROP_HARD) {
    strcpy(soft, "hard");
  } else if (r >= 0 && (options & QUILLON_POWEROP_BY_POWER_TYPE) &&
             !(options & QUILLON_POWEROP_BY_TOOL_SCRIPT)) {
    if (Vmdb_Get(ctx, "rux/cfgState/val/powerType/powerOn/", soft, sizeof soft) < 0) {
      // Restores the default in case the failed read left something else in the buffer.
      strcpy(soft, "default");
    }
  }
  if (r >= 0 && headless) {
    r = Vmdb_SetBool(ctx, "rux/allowHeadless/", TRUE);
  }
  char rel[VMDB_MAX_PATH];
  char cmd[VMDB_MAX_PATH];
  if (r >= 0) {
    // The new element's path comes back relative to the VM's node. It is made absolute before the
    // current path moves into the command, so the remaining writes can use short paths.
    r = Vmdb_NewArrayIndex(ctx, "cmd/##", rel);
  }
  if (r >= 0) {
    r = Vmdb_GetAbsPath(ctx, rel, cmd);
  }
  if (r >= 0) {
    r = Vmdb_SetCurrentPath(ctx, cmd);
  }
  if (r >= 0) {
    // Registered within the same transaction and ahead of the command itself, so the answer cannot
    // arrive before someone listens for it.
    r = Vmdb_RegisterCallback(ctx, "status/", VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST,
                              reinterpret_cast<void *>(QuillonVMOnPowerOnStatus));
  }
  if (r >= 0) {
    r = Vmdb_Set(ctx, "op/", "powerOn");
  }
  if (r >= 0) {
    r = Vmdb_Set(ctx, "op/powerOn/in/softOption/", soft);
  }
  // Commits if every step worked, otherwise rolls back. The extra test covers a failed begin,
  // where there is no transaction to end.
  if (r >= 0) {
    r = Vmdb_EndTransaction(ctx, TRUE);
  } else if (!Vmdb_NotInTransaction(ctx)) {
    Vmdb_EndTransaction(ctx, FALSE);
  }
  return r < 0 ? QUILLON_VMDB_ERROR : QUILLON_OK;
}

static void QuillonVMPowerOnStart(QuillonAsyncOp *op) {
  QuillonHandleRecord *rec = NULL;
  QuillonVMState *vm = QuillonVMPowerLock(op->vm, &rec);
  if (vm == NULL) {
    QuillonAsyncOp_Finish(QUILLON_INVALID_ARG, op);
    return;
  }
  uint32 options = (uint32)op->number1;
  Bool headless = options >= QUILLON_POWEROP_ALLOW_HEADLESS;
  vm->powerState |= QUILLON_VMPOWER_POWERING_ON;
  vm->launchMode = op->number2;
  QuillonErrorCode err = QUILLON_OK;
  // The launch path runs without the handle lock, since it spawns a program and
  // QuillonVM_StartConnect takes the lock itself. The database path holds the lock across its
  // whole transaction.
  QuillonHandle_Unlock(rec);
  if (op->number2 == QUILLON_LAUNCH_UI) {
    err = QuillonVMPowerOnByLaunch(vm);
  } else {
    QuillonHandle_Lock(rec);
    err = QuillonVMPowerOnByVmdb(rec, options, headless);
    QuillonHandle_Unlock(rec);
  }
  // Only a failed start finishes the operation here. Otherwise QuillonVMPowerOnFinish ends it when
  // the connection or host services' answer arrives.
  if (err != QUILLON_OK) {
    QuillonAsyncOp_Finish(err, op);
  }
}

void QuillonVM_PowerOn(QuillonHandle vm, uint32 options, const char *programPath, int32 launchMode,
                       const char *extra, QuillonHandle job) {
  // Makes a job that was used before ready for another wait.
  QuillonJob_ResetIfCompleted(job);
  QuillonHandleRecord *rec = NULL;
  QuillonVMState *vmState = QuillonVMPowerLock(vm, &rec);
  if (vmState == NULL) {
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    return;
  }
  if (QuillonRemote_IsRemoteVM(vmState)) {
    // A remote host's VM powers on through its proxy connection.
    QuillonHandle_Unlock(rec);
    QuillonRemote_PowerOn(rec, vmState, options, programPath, launchMode, const_cast<char *>(extra),
                          job);
    return;
  }
  QuillonErrorCode err = QUILLON_OK;
  // A VM with a channel is already running, so the job completes at once with success, and the
  // checks below, including the one on the launch mode, are not made.
  Bool connected = vmState->channel != NULL;
  // The order of the checks decides which error is reported when several apply. Launch modes 0 and
  // 1 pass, mode 2 passes only without extra, and mode 3 or anything outside the range is an
  // invalid argument.
  if (!connected) {
    Bool readOnly = FALSE;
    if (options & QUILLON_POWEROP_CONNECTED_ONLY) {
      err = QUILLON_VM_NOT_RUNNING;
    } else if (QuillonHandle_GetBoolProperty(rec, QUILLON_PROP_VM_READ_ONLY, &readOnly) ==
                   QUILLON_OK &&
               readOnly) {
      err = QUILLON_CANNOT_START_READ_ONLY_VM;
    } else if (vmState->configPath == NULL) {
      err = QUILLON_VM_NOT_FOUND;
    } else if (launchMode == 3 || (launchMode == 2 && extra != NULL) || launchMode < 0 ||
               launchMode > 3) {
      err = QUILLON_INVALID_ARG;
    } else {
      // Set before the operation is queued, so that the VM shows as powering on at once, and the
      // notification after the unlock reports it.
      vmState->powerState |= QUILLON_VMPOWER_POWERING_ON;
    }
  }
  QuillonHandle_Unlock(rec);
  if (connected || err != QUILLON_OK) {
    QuillonJob_Complete(job, vm, err);
    return;
  }
  QuillonVMNotifyPower(vmState);
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_POWER_ON, QuillonVMPowerOnStart,
                                            QuillonVMPowerOpDone, vm, job);
  op->number1 = (int32)options;
  // Mode 1 goes through the desktop program; the other accepted modes, 0 and 2, both use host
  // services.
  op->number2 = launchMode == 1 ? QUILLON_LAUNCH_UI : QUILLON_LAUNCH_VMDB;
  op->string1 = programPath != NULL ? Util_SafeStrdup(programPath) : NULL;
  QuillonAsyncOp_Queue(op);
}

// Host services' answer to the "powerOn" command.
static void QuillonVMOnPowerOnStatus(QuillonVMState *vm, VmdbChange *changes) {
  // Runs for changes below the command's "status/" node and acts on the first final status, "done"
  // or "error". Other statuses are passed over and the callback stays registered for the next
  // change.
  QuillonHandleRecord *rec = vm->handle;
  VmdbCtx *ctx = rec->vmdbCtx;
  if (ctx == NULL) {
    return;
  }
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    size_t n = c->path != NULL ? strlen(c->path) : 0;
    char status[QUILLON_POWER_TEXT];
    if (c->action == VMDB_ACTION_UNSET || n < 8 || strcasecmp(c->path + n - 8, "/status/") != 0 ||
        Vmdb_Get(ctx, c->path, status, sizeof status) < 0) {
      continue;
    }
    QuillonErrorCode error = QUILLON_OK;
    char text[QUILLON_POWER_TEXT] = "";
    // The status path ends with "/", so the error details are found by appending to it, as in
    // ".../status/error/errMsg/".
    if (strcasecmp(status, "error") == 0) {
      std::string base = c->path;
      int32 code = 0;
      Vmdb_Get(ctx, (base + "error/errMsg/").c_str(), text, sizeof text);
      Vmdb_GetInt(ctx, (base + "error/errCode/").c_str(), &code);
      // These two codes say just that a message was involved, so the message text is searched for
      // a more precise error, with QUILLON_FAIL as the fallback.
      if (code == QUILLON_POWER_VMDB_MESSAGE || code == QUILLON_POWER_VMDB_MESSAGE_SHOWN) {
        error = QUILLON_FAIL;
        QuillonErrorCode better = QUILLON_FAIL;
        if (Quillon_ErrorFromMessageText(text, &better)) {
          error = better;
        }
      } else {
        error = Quillon_ErrorFromVmdb(code);
        // An "error" status must not complete the job as a success, even if the code is 0 or maps
        // to QUILLON_OK.
        if (error == QUILLON_OK) {
          error = QUILLON_FAIL;
        }
      }
      QuillonVMDropQuestions(vm);
    } else if (strcasecmp(status, "done") != 0) {
      continue;
    }
    // Cuts the 7 characters of "status/". For "/vm/cmd/#3/status/", n is 18, and the first 11
    // characters, "/vm/cmd/#3/", remain.
    std::string cmd = std::string(c->path, n - 7); // the command, with its "/"
    vm->powerState &= ~QUILLON_VMPOWER_POWERING_ON;
    if (error == QUILLON_OK) {
      if (vm->channel == NULL) {
        QuillonVM_StartConnect(vm, FALSE);
      }
      QuillonVMSetPoweredOn(vm);
    }
    QuillonVMConnectState &s = QuillonVMConnects();
    Bool attempt = FALSE;
    // With an attempt under way, including one started just above, the power-on waits for the
    // connection: marking the record done lets QuillonVMOnConnectDone finish it with the attempt's
    // result. Without one, it is finished at the end of this function.
    if (vm->pendingConnect != NULL) {
      std::lock_guard<std::mutex> hold(s.m);
      static_cast<QuillonVMConnect *>(vm->pendingConnect)->done = TRUE;
      attempt = TRUE;
    }
    // The callback goes before the command is removed, so that the removal is not reported to this
    // function as another change.
    Vmdb_UnregisterCallback(ctx, (cmd + "status/").c_str(),
                            reinterpret_cast<void *>(QuillonVMOnPowerOnStatus));
    Vmdb_Unset(ctx, cmd.c_str());
    QuillonVMNotifyPower(vm);
    if (!attempt) {
      QuillonVMPowerOnFinish(vm, error, text);
    }
    return;
  }
}

/*
 * Power off, reset and suspend
 */

// A VM's boolean or string setting at path below its node; FALSE when it
// cannot be read.
static Bool QuillonVMPowerRead(QuillonHandleRecord *rec, const char *path, char *out, size_t size) {
  // Leaves the database's current path on the VM's node. A caller that relies on another current
  // path has to set it again.
  return rec->vmdbCtx != NULL && rec->vmdbPath != NULL &&
         Vmdb_SetCurrentPath(rec->vmdbCtx, rec->vmdbPath) >= 0 &&
         Vmdb_Get(rec->vmdbCtx, path, out, size) >= 0;
}

// The options as sent: 4 becomes soft, soft or hard cancel the choices by
// setting, which the VM's settings then resolve. 3008 when the power type
// cannot be read.
static QuillonErrorCode QuillonVMResolveOptions(QuillonHandleRecord *rec, QuillonVMState *vm,
                                                int32 type, uint32 *options) {
  // Both tables are indexed by operation type. Slot 0 is empty because a power-on does not pass
  // through here.
  static const char *const powerType[] = {NULL, "rux/cfgState/val/powerType/powerOff/",
                                          "rux/cfgState/val/powerType/reset/",
                                          "rux/cfgState/val/powerType/suspend/"};
  static const char *const toolScript[] = {NULL, "rux/cfgState/val/toolScripts/beforePowerOff/",
                                           "rux/cfgState/val/toolScripts/afterPowerOn/",
                                           "rux/cfgState/val/toolScripts/beforeSuspend/"};
  uint32 o = *options;
  // A request with both try-soft and hard goes out as soft alone, because hard is cleared in the
  // same step.
  if (o & QUILLON_POWEROP_TRY_SOFT) {
    o = (o | QUILLON_POWEROP_SOFT) & ~(QUILLON_POWEROP_HARD | QUILLON_POWEROP_TRY_SOFT);
  }
  if (o & (QUILLON_POWEROP_SOFT | QUILLON_POWEROP_HARD)) {
    o &= ~(QUILLON_POWEROP_BY_TOOL_SCRIPT | QUILLON_POWEROP_BY_POWER_TYPE);
  }
  // For a VM opened offline the settings are not consulted and the options go out as they stand.
  if (!(vm->openFlags & QUILLON_VMOPEN_OFFLINE)) {
    char value[QUILLON_POWER_SHORT];
    if (o & QUILLON_POWEROP_BY_POWER_TYPE) {
      if (!QuillonVMPowerRead(rec, powerType[type], value, sizeof value)) {
        return QUILLON_ERROR_CANNOT_CONNECT_TO_VM;
      }
      // A power type other than "hard" or "soft" hands the choice to the tool-script setting. For
      // a power-off with the type "default" and beforePowerOff "TRUE", soft is added; with
      // "FALSE", hard is added.
      o |= strcmp(value, "hard") == 0   ? QUILLON_POWEROP_HARD
           : strcmp(value, "soft") == 0 ? QUILLON_POWEROP_SOFT
                                        : QUILLON_POWEROP_BY_TOOL_SCRIPT;
    }
    if (o & QUILLON_POWEROP_BY_TOOL_SCRIPT) {
      // Unlike the power type, an unreadable script setting is no error: neither soft nor hard is
      // added.
      if (QuillonVMPowerRead(rec, toolScript[type], value, sizeof value)) {
        o |= strcasecmp(value, "TRUE") == 0 ? QUILLON_POWEROP_SOFT : QUILLON_POWEROP_HARD;
      }
    }
  }
  *options = o;
  return QUILLON_OK;
}

static void QuillonVMPowerOpStart(QuillonAsyncOp *op) {
  static const uint32 busy[] = {0, QUILLON_VMPOWER_POWERING_OFF, QUILLON_VMPOWER_RESETTING,
                                QUILLON_VMPOWER_SUSPENDING};
  QuillonAsyncOp_CancelForVM(op->vm, op);
  QuillonHandleRecord *rec = NULL;
  QuillonVMState *vm = QuillonVMPowerLock(op->vm, &rec);
  if (vm == NULL) {
    QuillonAsyncOp_Finish(QUILLON_INVALID_ARG, op);
    return;
  }
  // Shown to listeners before the request is sent. Whether the request succeeds, fails or cannot
  // be sent, QuillonVMPowerOpDone clears the bit when the operation finishes.
  vm->powerState |= busy[op->type];
  uint32 options = (uint32)op->number1;
  QuillonErrorCode err = QuillonVMResolveOptions(rec, vm, op->type, &options);
  op->number1 = (int32)options;
  QuillonHandle_Unlock(rec);
  QuillonVMNotifyPower(vm);
  if (err == QUILLON_OK) {
    // The request carries the operation type and id, followed by one 32-bit options value placed
    // right after the request header.
    op->message = QuillonMsg_NewRequest(QUILLON_POWER_REQUEST_LENGTH, (uint32)op->type, op->id, 0);
    op->messageLength = QUILLON_POWER_REQUEST_LENGTH;
    QuillonMsg_PutUint32(op->message, QUILLON_POWER_REQUEST_LENGTH, QUILLONMSG_REQUEST_LENGTH,
                         options);
    // The channel is read and used under the handle lock, the same lock that
    // QuillonVMOnConnectDone holds when it sets the channel's ops.
    QuillonHandle_Lock(rec);
    QuillonVMMsgChannel *channel = static_cast<QuillonVMMsgChannel *>(vm->channel);
    err = QuillonVMMsg_Send(channel, op);
    QuillonHandle_Unlock(rec);
  }
  if (err != QUILLON_OK) {
    QuillonAsyncOp_Finish(err, op);
  }
}

// What a request of that type does to a VM in that state: TRUE to queue it,
// else the job completes at once with *error.
static Bool QuillonVMPowerDecide(QuillonVMState *vm, int32 type, QuillonErrorCode *error) {
  uint32 p = vm->powerState;
  Bool connected = vm->channel != NULL;
  *error = QUILLON_OK;
  switch (type) {
  case QUILLON_OP_POWER_OFF:
    // Returning FALSE while *error is still QUILLON_OK completes the job as a success without
    // sending anything. Powering off a VM that is already off, or that is powering off, therefore
    // succeeds at once.
    return (p & (QUILLON_VMPOWER_POWERING_ON | QUILLON_VMPOWER_POWERED_ON)) && connected &&
           !(p & (QUILLON_VMPOWER_POWERING_OFF | QUILLON_VMPOWER_POWERED_OFF));
  case QUILLON_OP_RESET:
    if (!(p & QUILLON_VMPOWER_POWERED_ON)) {
      *error = QUILLON_VM_NOT_RUNNING;
      return FALSE;
    }
    // The guest starts again after a reset, so its tools no longer count as running until they are
    // reported anew.
    vm->powerState &= ~QUILLON_VMPOWER_TOOLS_RUNNING;
    return TRUE;
  default: // suspend
    if (!(p & QUILLON_VMPOWER_POWERED_ON)) {
      *error = QUILLON_VM_NOT_RUNNING;
      return FALSE;
    }
    return connected;
  }
}

static void QuillonVMPowerRequest(QuillonHandle vm, int32 type, uint32 options, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  QuillonHandleRecord *rec = NULL;
  QuillonVMState *vmState = QuillonVMPowerLock(vm, &rec);
  if (vmState == NULL) {
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    return;
  }
  QuillonErrorCode error = QUILLON_OK;
  // A remote host's VM takes the request through its proxy connection.
  Bool remote = QuillonRemote_IsRemoteVM(vmState);
  // For a remote VM the decision function is not called at all, so its local power bits neither
  // block the request nor get changed here.
  Bool queue = remote || QuillonVMPowerDecide(vmState, type, &error);
  QuillonHandle_Unlock(rec);
  if (!queue) {
    QuillonJob_Complete(job, vm, error);
    return;
  }
  QuillonAsyncOp *op = remote ? QuillonAsyncOp_Alloc(type, QuillonRemote_StartPowerOp,
                                                     QuillonAsyncOp_StandardCompletion, vm, job)
                              : QuillonAsyncOp_Alloc(type, QuillonVMPowerOpStart,
                                                     QuillonVMPowerOpDone, vm, job);
  op->number1 = (int32)options;
  QuillonAsyncOp_Queue(op);
}

void QuillonVM_PowerOff(QuillonHandle vm, uint32 options, QuillonHandle job) {
  QuillonVMPowerRequest(vm, QUILLON_OP_POWER_OFF, options, job);
}

void QuillonVM_Reset(QuillonHandle vm, uint32 options, QuillonHandle job) {
  QuillonVMPowerRequest(vm, QUILLON_OP_RESET, options, job);
}

void QuillonVM_Suspend(QuillonHandle vm, uint32 options, QuillonHandle job) {
  QuillonVMPowerRequest(vm, QUILLON_OP_SUSPEND, options, job);
}

/*
 * The power state from the database
 */

void QuillonVM_OnPowerStateChange(QuillonVMState *vm, VmdbChange *changes) {
  // Each changed path is matched by its ending, and the value is read afresh from the database.
  // Several changes in one batch lead to a single notification at the end, and only if the
  // resulting state differs from the initial one.
  QuillonHandleRecord *rec = vm->handle;
  VmdbCtx *ctx = rec->vmdbCtx;
  uint32 before = vm->powerState;
  for (VmdbChange *c = changes; ctx != NULL && c != NULL; c = c->next) {
    char value[QUILLON_POWER_TEXT];
    size_t n = c->path != NULL ? strlen(c->path) : 0;
    if (c->action == VMDB_ACTION_UNSET || n == 0 ||
        Vmdb_Get(ctx, c->path, value, sizeof value) < 0) {
      continue;
    }
    static const char execState[] = "rux/execState/val/";
    static const char tools[] = "rux/guestTools/runningStatus/";
    if (n >= sizeof execState - 1 && strcmp(c->path + n - (sizeof execState - 1), execState) == 0) {
      // The comparison covers a prefix. Nine characters are enough to tell "poweredOn" from
      // "poweredOff", which differ at the ninth. Any other value gives 0 and leaves the state as
      // it was.
      uint32 bits = strncasecmp(value, "poweredOn", 9) == 0     ? QUILLON_VMPOWER_POWERED_ON
                    : strncasecmp(value, "poweredOff", 10) == 0 ? QUILLON_VMPOWER_POWERED_OFF
                    : strncasecmp(value, "suspended", 9) == 0   ? QUILLON_VMPOWER_SUSPENDED
                                                                : 0;
      if (bits != 0) {
        // The mask 0xbf clears bits 0 to 5 and bit 7, while 0x40 and everything above 0xff keep
        // their values. The question bit is put back explicitly, since it is maintained by
        // QuillonVM_UpdateQuestionFlag and not by the execution state.
        vm->powerState = (vm->powerState & ~0xbfu) | bits |
                         (vm->powerState & QUILLON_VMPOWER_QUESTION);
        // Catches a VM that was started by someone else. If an attempt is already pending,
        // QuillonVM_StartConnect does nothing.
        if (bits == QUILLON_VMPOWER_POWERED_ON && vm->channel == NULL) {
          QuillonVM_StartConnect(vm, FALSE);
        }
      }
    } else if (n >= sizeof tools - 1 && strcmp(c->path + n - (sizeof tools - 1), tools) == 0) {
      if (strcmp(value, "running") == 0) {
        vm->powerState |= QUILLON_VMPOWER_TOOLS_RUNNING;
      } else if (strcmp(value, "notRunning") == 0) {
        vm->powerState &= ~QUILLON_VMPOWER_TOOLS_RUNNING;
      }
    }
  }
  if (vm->powerState != before) {
    QuillonVMNotifyPower(vm);
  }
}

/*
 * Questions
 */

struct QuillonVMQuestion {
  // Of these, eventPath identifies the question in the database and prevents duplicates, while
  // messageId is the key that callers of QuillonVM_AnswerQuestion pass.
  std::string text, type, choiceType, prompt, questionId, choices, messageId, eventPath;
  int32 defaultChoice = 0;
  QuillonHandle list = 0; // one reference
};

typedef std::vector<QuillonVMQuestion *> QuillonVMQuestions;

// Whether the value at path is set (an unset one reads as empty).
static Bool QuillonVMPowerIsSet(VmdbCtx *ctx, const std::string &path) {
  char *value = NULL;
  Bool set = Vmdb_AllocGet(ctx, NULL, path.c_str(), &value) >= 0 && value != NULL;
  free(value);
  return set;
}

// The list is created on the first question. With make FALSE the result may be null, and callers
// must treat that as an empty list.
static QuillonVMQuestions *QuillonVMQuestionList(QuillonVMState *vm, Bool make) {
  if (vm->questions == NULL && make) {
    vm->questions = new QuillonVMQuestions();
  }
  return static_cast<QuillonVMQuestions *>(vm->questions);
}

// Discards the questions without answering them. Property lists already given out by
// QuillonVM_GetPendingQuestions stay valid through their own references.
static void QuillonVMDropQuestions(QuillonVMState *vm) {
  QuillonVMQuestions *list = QuillonVMQuestionList(vm, FALSE);
  if (list == NULL) {
    return;
  }
  for (QuillonVMQuestion *q : *list) {
    QuillonHandle_Release(q->list);
    delete q;
  }
  delete list;
  vm->questions = NULL;
}

void QuillonVM_FreeQuestions(QuillonVMState *vm) {
  QuillonVMDropQuestions(vm);
}

// The choices of a question, a number line and a label line each.
static std::string QuillonVMChoices(VmdbCtx *ctx, const std::string &event, const char *type,
                                    int32 cancelChoice) {
  static const struct {
    const char *type;
    const char *choices;
  } fixed[] = {{"ok", "0\nOk\n"},
               {"yesNo", "0\nYes\n1\nNo\n"},
               {"okCancel", "0\nOk\n1\nCancel\n"},
               {"retryCancel", "0\nRetry\n1\nCancel\n"},
               {"retryAbort", "0\nRetry\n1\nAbort\n"}};
  // For a "yesNo" question the result is four lines: 0, Yes, 1, No. Types outside this table and
  // other than "custom" have no choices and give an empty string.
  for (const auto &f : fixed) {
    if (strcmp(type, f.type) == 0) {
      return f.choices;
    }
  }
  if (strcmp(type, "custom") != 0) {
    return "";
  }
  std::string out;
  Bool cancelListed = FALSE;
  for (const std::string &elem : VmdbText_Elements(ctx, event + "choiceType/custom/choice/")) {
    int32 id = 0;
    char label[QUILLON_POWER_TEXT] = "";
    Vmdb_GetInt(ctx, (elem + "id/").c_str(), &id);
    Vmdb_Get(ctx, (elem + "text/").c_str(), label, sizeof label);
    out += std::to_string(id) + "\n" + label + "\n";
    cancelListed = cancelListed || id == cancelChoice;
  }
  if (cancelChoice != -1 && !cancelListed) {
    out += std::to_string(cancelChoice) + "\nCancel\n";
  }
  return out;
}

// Writing "input/choice/" below the event is what answers the question. On QUILLON_OK the question
// has been removed from the list and deleted, so the caller must not use q again; on any error it
// stays listed and unchanged.
static QuillonErrorCode QuillonVMAnswer(QuillonVMState *vm, QuillonVMQuestion *q, int32 choice) {
  VmdbCtx *ctx = vm->handle->vmdbCtx;
  if (ctx == NULL) {
    return QUILLON_VMDB_ERROR;
  }
  // An answer may have been written by another client of the database, and it is not overwritten.
  if (QuillonVMPowerIsSet(ctx, q->eventPath + "input/choice/")) {
    return QUILLON_VM_QUESTION_ANSWERED;
  }
  if (Vmdb_SetInt(ctx, (q->eventPath + "input/choice/").c_str(), choice) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  QuillonVMQuestions *list = QuillonVMQuestionList(vm, FALSE);
  for (auto it = list != NULL ? list->begin() : QuillonVMQuestions::iterator();
       list != NULL && it != list->end(); ++it) {
    if (*it == q) {
      list->erase(it);
      // Stops at once, because erasing invalidates the iterator.
      break;
    }
  }
  QuillonHandle_Release(q->list);
  delete q;
  return QUILLON_OK;
}

// One new question event below the node at event (ending with "/").
static void QuillonVMTakeQuestion(QuillonVMState *vm, const std::string &event) {
  QuillonHandleRecord *rec = vm->handle;
  VmdbCtx *ctx = rec->vmdbCtx;
  QuillonVMQuestions *known = QuillonVMQuestionList(vm, FALSE);
  // The same event can be reported again by a later change, and a question already on the list
  // must not be announced twice.
  for (size_t i = 0; known != NULL && i < known->size(); i++) {
    if ((*known)[i]->eventPath == event) {
      return;
    }
  }
  char text[QUILLON_POWER_TEXT], id[QUILLON_POWER_TEXT], type[32], choiceType[32];
  int32 defaultChoice = 0, cancelChoice = -1;
  Bool prompt = FALSE;
  // All seven fields must be readable and the event still unanswered; otherwise it is skipped
  // without an entry or a callback.
  if (Vmdb_Get(ctx, (event + "text/").c_str(), text, sizeof text) < 0 ||
      Vmdb_Get(ctx, (event + "id/").c_str(), id, sizeof id) < 0 ||
      Vmdb_Get(ctx, (event + "type/").c_str(), type, sizeof type) < 0 ||
      Vmdb_GetInt(ctx, (event + "defaultChoice/").c_str(), &defaultChoice) < 0 ||
      Vmdb_GetInt(ctx, (event + "cancelChoice/").c_str(), &cancelChoice) < 0 ||
      Vmdb_Get(ctx, (event + "choiceType/").c_str(), choiceType, sizeof choiceType) < 0 ||
      Vmdb_GetBool(ctx, (event + "prompt/").c_str(), &prompt) < 0 ||
      QuillonVMPowerIsSet(ctx, event + "input/choice/")) {
    return;
  }
  QuillonVMQuestion *q = new QuillonVMQuestion();
  q->text = text;
  q->type = type;
  q->choiceType = choiceType;
  q->questionId = id;
  q->defaultChoice = defaultChoice;
  q->prompt = prompt ? "TRUE" : "FALSE";
  q->choices = QuillonVMChoices(ctx, event, choiceType, cancelChoice);
  // Taken from a counter on the VM that is raised for each question, so a later question does not
  // get the id of an earlier one.
  q->messageId = std::to_string(++vm->questionCounter);
  q->eventPath = event;
  // Property ids and values alternate up to the closing 0. Two of them carry the reply of an event
  // callback: 64006 says whether it answered and starts as FALSE, and 64005 holds its choice and
  // starts as the default.
  QuillonPropertyList_CreateWithProperties(&q->list, 64000, q->text.c_str(), 64001, q->type.c_str(),
                                           64002, q->choiceType.c_str(), 64007,
                                           q->questionId.c_str(), 64009, q->messageId.c_str(),
                                           64008, q->choices.c_str(), 64003, defaultChoice, 64004,
                                           (int32)prompt, 64005, defaultChoice, 64006, FALSE, 0);
  QuillonVMQuestions *list = QuillonVMQuestionList(vm, TRUE);
  // Newest first, which is also the order in which QuillonVM_GetPendingQuestions returns them.
  list->insert(list->begin(), q);

  Bool handled = FALSE;
  int32 answer = defaultChoice;
  // With a lent database connection, an unhandled question is left open instead of being given its
  // default answer.
  Bool leaveOpen = (rec->flags & QUILLON_HANDLE_VMDB_LENT) != 0;
  if (QuillonHandle_CountEventCallbacks(rec, QUILLON_EVENT_VM_MESSAGE) > 0) {
    if (QuillonHandle_NotifyEvent(rec, QUILLON_EVENT_VM_MESSAGE, q->list) == QUILLON_OK) {
      // Once a callback has accepted the event, an unanswered question stays on the list for a
      // later QuillonVM_AnswerQuestion.
      leaveOpen = TRUE;
      Bool answered = FALSE;
      if (QuillonPropertyList_GetProperties(q->list, 64006, &answered, 0) == QUILLON_OK &&
          answered) {
        handled = TRUE;
        if (QuillonPropertyList_GetProperties(q->list, 64005, &answer, 0) != QUILLON_OK) {
          answer = defaultChoice;
        }
      }
    }
  }
  // Nobody took the question and the connection is not lent, so the default choice is written and
  // the VM does not wait for an answer that nobody would give.
  if (!handled && !leaveOpen) {
    handled = TRUE;
    answer = defaultChoice;
  }
  if (handled) {
    QuillonVMAnswer(vm, q, answer);
  }
}

// Watch on "msg/" and "mks/msg/": new question events, and the question bit.
void QuillonVM_OnQuestion(QuillonVMState *vm, VmdbChange *changes) {
  QuillonHandleRecord *rec = vm->handle;
  VmdbCtx *ctx = rec->vmdbCtx;
  if (ctx == NULL || rec->vmdbPath == NULL) {
    return;
  }
  static const char typeEnd[] = "/type/";
  // The events are gathered first and handled after the change list has been read, because
  // handling one can run application callbacks and write to the database.
  std::vector<std::string> events;
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    if (c->action != VMDB_ACTION_SET || c->path == NULL) {
      continue;
    }
    std::string path = c->path;
    // One search serves both watched nodes, since "mks/msg/event/" contains "msg/event/" as well.
    size_t at = path.find("msg/event/");
    if (at == std::string::npos || path.size() < sizeof typeEnd ||
        path.compare(path.size() - (sizeof typeEnd - 1), sizeof typeEnd - 1, typeEnd) != 0) {
      continue;
    }
    // Removes "type/" but keeps the slash before it: "msg/event/#1/type/" becomes "msg/event/#1/".
    // The check below then finds the next slash at index 12, the last character; for
    // "msg/event/#1/x/type/" it is not the last one, and the path is skipped.
    std::string event = path.substr(0, path.size() - (sizeof typeEnd - 2));
    // Only the event's own "type", right below its element.
    if (event.find('/', at + 10) != event.size() - 1) {
      continue;
    }
    events.push_back(event);
  }
  for (const std::string &event : events) {
    QuillonVMTakeQuestion(vm, event);
  }
  // Comes after the questions are handled, so one that has just received its default answer no
  // longer counts as waiting.
  QuillonVM_UpdateQuestionFlag(vm);
}

void QuillonVM_UpdateQuestionFlag(QuillonVMState *vm) {
  QuillonHandleRecord *rec = vm->handle;
  VmdbCtx *ctx = rec->vmdbCtx;
  if (ctx == NULL || rec->vmdbPath == NULL) {
    return;
  }
  // Counts unanswered events in the database rather than entries in the VM's own list, so the bit
  // also follows answers from other clients and events that were not taken.
  int waiting = 0;
  for (const char *base : {"msg/event/", "mks/msg/event/"}) {
    for (const std::string &elem : VmdbText_Elements(ctx, std::string(rec->vmdbPath) + base)) {
      if (!QuillonVMPowerIsSet(ctx, elem + "input/choice/")) {
        waiting++;
      }
    }
  }
  uint32 before = vm->powerState;
  if (waiting > 0) {
    vm->powerState |= QUILLON_VMPOWER_QUESTION;
  } else {
    vm->powerState &= ~QUILLON_VMPOWER_QUESTION;
  }
  if (vm->powerState != before) {
    QuillonVMNotifyPower(vm);
  }
}

QuillonErrorCode QuillonVM_GetPendingQuestions(QuillonHandle vm, QuillonHandle **lists,
                                               int32 *count) {
  // The count is required and the array is optional: with lists null, the caller learns just how
  // many questions are pending. Both outputs are reset before the VM is looked up, so they are
  // defined on later errors too.
  if (count == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *count = 0;
  if (lists != NULL) {
    *lists = NULL;
  }
  QuillonHandleRecord *rec = NULL;
  QuillonVMState *vmState = QuillonVMPowerLock(vm, &rec);
  if (vmState == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonVMQuestions *list = QuillonVMQuestionList(vmState, FALSE);
  int32 n = list != NULL ? (int32)list->size() : 0;
  // With no pending questions *lists stays null. Otherwise the caller receives an allocated array
  // to free and one reference per handle to release.
  if (lists != NULL && n > 0) {
    *lists = static_cast<QuillonHandle *>(Util_SafeCalloc(n, sizeof **lists));
    for (int32 i = 0; i < n; i++) {
      QuillonHandle_AddRef((*list)[i]->list);
      (*lists)[i] = (*list)[i]->list;
    }
  }
  *count = n;
  QuillonHandle_Unlock(rec);
  return QUILLON_OK;
}

QuillonErrorCode QuillonVM_AnswerQuestion(QuillonHandle vm, const char *messageId, int32 choice) {
  QuillonHandleRecord *rec = NULL;
  // A null message id skips the lookup, so no lock is taken and the early return has nothing to
  // release.
  QuillonVMState *vmState = messageId != NULL ? QuillonVMPowerLock(vm, &rec) : NULL;
  if (vmState == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonVMQuestions *list = QuillonVMQuestionList(vmState, FALSE);
  QuillonVMQuestion *found = NULL;
  for (size_t i = 0; list != NULL && i < list->size() && found == NULL; i++) {
    // The id is compared as text, so it must be exactly the string given out as property 64009. An
    // unknown id, including that of a question already answered through this library, gives
    // QUILLON_INVALID_ARG.
    if ((*list)[i]->messageId == messageId) {
      found = (*list)[i];
    }
  }
  QuillonErrorCode err = found != NULL ? QuillonVMAnswer(vmState, found, choice)
                                       : QUILLON_INVALID_ARG;
  QuillonHandle_Unlock(rec);
  return err;
}
