// The snapshot operations of VM handles. Each asynchronous call looks the VM
// up, composes one operation under the VM's lock and queues it; its start
// step runs under that lock too. A VM with a channel to its process (a
// running one) takes its snapshots and combines its disks there, asked with
// messages 38 and 39; any other VM is served here through the snapshot
// library, on its configuration file.
//
// A revert of a running VM passes through a power-off and, for a snapshot
// taken powered on, a power-on, both on an internal job whose completion
// drives the operation on; the operation is spared by the cancellation of its
// VM's operations, which the power-off causes. The job's callback carries the
// operation's id, never its address.
#include "apps/lib/quillon/quillonSnapshotOps.h"

#include <strings.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonError.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonSnapshotInt.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "apps/lib/quillon/quillonVMMsg.h"
#include "apps/lib/quillon/quillonVMPower.h"
#include "lib/misc/panic.h"
#include "lib/quillonMsg/quillonMsg.h"
#include "lib/snapshot/snapshot.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdb.h"

// Operation types, also the codes of the two messages.
enum {
  QUILLON_OP_TAKE_SNAPSHOT = 14,
  QUILLON_OP_REMOVE_SNAPSHOT = 15,
  QUILLON_OP_REVERT_SNAPSHOT = 16,
  QUILLON_OP_CONSOLIDATE = 24,
  QUILLON_OP_TAKE_SNAPSHOT_RUNNING = 38,
  QUILLON_OP_CONSOLIDATE_RUNNING = 39,
};

// --- Shared steps ------------------------------------------------------------------

// The VM of an operation, when its handle still names that VM; null otherwise.
static QuillonVMState *QuillonSnapshotOpsVM(const QuillonAsyncOp *op) {
  void *state = NULL;
  if (QuillonHandle_Lookup(op->vm, QUILLON_HANDLETYPE_VM, &state) == NULL || state != op->vmState) {
    return NULL;
  }
  return static_cast<QuillonVMState *>(state);
}

// The call's start: the job reset when it completed earlier, then the VM's
// record and state, locked; null (the job completed with 3) for an invalid VM.
static QuillonVMState *QuillonSnapshotOpsBegin(QuillonHandle vm, QuillonHandle job,
                                               QuillonHandleRecord **rec) {
  QuillonJob_ResetIfCompleted(job);
  void *state = NULL;
  *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, &state);
  if (*rec == NULL) {
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    return NULL;
  }
  QuillonHandle_Lock(*rec);
  return static_cast<QuillonVMState *>(state);
}

static void QuillonSnapshotOpsPutWord(std::string *body, size_t offset, uint32 value) {
  QuillonMsg_PutUint32(&(*body)[0], body->size(), offset, value);
}

// The start step of a message: the request goes out on the VM's channel.
static void QuillonSnapshotOpsSend(QuillonAsyncOp *op) {
  QuillonVMState *vm = QuillonSnapshotOpsVM(op);
  QuillonErrorCode error = QUILLON_INVALID_ARG;
  if (vm != NULL) {
    QuillonHandle_Lock(vm->handle);
    error = vm->channel == NULL
                ? QUILLON_VM_NOT_RUNNING
                : QuillonVMMsg_Send(static_cast<QuillonVMMsgChannel *>(vm->channel), op);
    QuillonHandle_Unlock(vm->handle);
  }
  if (error != QUILLON_OK) {
    QuillonAsyncOp_Finish(error, op);
  }
}

// A message of that code with the body, answering the job with the reply's
// error; not yet queued.
static QuillonAsyncOp *QuillonSnapshotOpsMessage(QuillonHandle vm, QuillonHandle job, int32 code,
                                                 const std::string &body) {
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(code, QuillonSnapshotOpsSend,
                                            QuillonAsyncOp_StandardCompletion, vm, job);
  uint32 total = QUILLONMSG_REQUEST_LENGTH + (uint32)body.size();
  op->message = QuillonMsg_NewRequest(total, (uint32)code, op->id, 0);
  op->messageLength = total;
  memcpy(op->message + QUILLONMSG_REQUEST_LENGTH, body.data(), body.size());
  return op;
}

// Message 39: the options and a 0.
static QuillonAsyncOp *QuillonSnapshotOpsConsolidateMessage(QuillonHandle vm, QuillonHandle job,
                                                            uint32 options) {
  std::string body(8, '\0');
  QuillonSnapshotOpsPutWord(&body, 0, options);
  return QuillonSnapshotOpsMessage(vm, job, QUILLON_OP_CONSOLIDATE_RUNNING, body);
}

static QuillonErrorCode QuillonSnapshotOpsConsolidateHere(const QuillonVMState *vm) {
  SnapshotError err = Snapshot_Consolidate(vm->configPath, NULL, NULL);
  return Quillon_ErrorFromSnapshot(err.code);
}

// Queues an operation of that type on a snapshot of the VM (a reference is
// held), with the options; a revert is spared by the cancellation of the
// VM's operations, which its own power-off causes.
static void QuillonSnapshotOpsQueueOnSnapshot(QuillonHandle vm, QuillonHandle snapshot,
                                              uint32 options, QuillonHandle job, int32 type,
                                              QuillonAsyncOpStartFn start,
                                              QuillonAsyncOpCompletionFn completion) {
  QuillonHandleRecord *rec = NULL;
  if (QuillonSnapshotOpsBegin(vm, job, &rec) == NULL) {
    return;
  }
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(type, start, completion, vm, job);
  if (type == QUILLON_OP_REVERT_SNAPSHOT) {
    op->flags |= QUILLON_OP_EXEMPT;
  }
  QuillonHandle_AddRef(snapshot);
  op->secondHandle = snapshot;
  op->number1 = (int32)options;
  QuillonHandle_Unlock(rec);
  QuillonAsyncOp_Queue(op);
}

// --- Taking ------------------------------------------------------------------------

// Message 38: the options, the bytes 0 and 1, the two lengths, then each
// string present with its NUL, in a body of 16 bytes more than the strings.
static std::string QuillonSnapshotOpsTakeBody(uint32 options, const char *name,
                                              const char *description) {
  size_t nameLength = name != NULL ? strlen(name) : 0;
  size_t descriptionLength = description != NULL ? strlen(description) : 0;
  std::string body(16 + nameLength + descriptionLength, '\0');
  QuillonSnapshotOpsPutWord(&body, 0, options);
  body[4] = 0;
  body[5] = 1;
  QuillonSnapshotOpsPutWord(&body, 6, (uint32)nameLength);
  QuillonSnapshotOpsPutWord(&body, 10, (uint32)descriptionLength);
  size_t at = 14;
  if (name != NULL) {
    memcpy(&body[at], name, nameLength);
    at += nameLength + 1;
  }
  if (description != NULL) {
    memcpy(&body[at], description, descriptionLength);
  }
  return body;
}

static void QuillonSnapshotOpsTakeStart(QuillonAsyncOp *op) {
  QuillonVMState *vm = QuillonSnapshotOpsVM(op);
  if (vm == NULL) {
    QuillonAsyncOp_Finish(QUILLON_INVALID_ARG, op);
    return;
  }
  SnapshotError err = Snapshot_Take(vm->configPath, op->string1, op->string2, NULL);
  QuillonAsyncOp_Finish(Quillon_ErrorFromSnapshot(err.code), op);
}

void QuillonVM_CreateSnapshot(QuillonHandle vm, const char *name, const char *description,
                              uint32 options, QuillonHandle job) {
  QuillonHandleRecord *rec = NULL;
  QuillonVMState *state = QuillonSnapshotOpsBegin(vm, job, &rec);
  if (state == NULL) {
    return;
  }
  QuillonAsyncOp *op;
  if (state->channel != NULL) {
    op = QuillonSnapshotOpsMessage(vm, job, QUILLON_OP_TAKE_SNAPSHOT_RUNNING,
                                   QuillonSnapshotOpsTakeBody(options, name, description));
  } else {
    op = QuillonAsyncOp_Alloc(QUILLON_OP_TAKE_SNAPSHOT, QuillonSnapshotOpsTakeStart,
                              QuillonAsyncOp_StandardCompletion, vm, job);
    op->string1 = name != NULL ? Util_SafeStrdup(name) : NULL;
    op->string2 = description != NULL ? Util_SafeStrdup(description) : NULL;
    op->number1 = (int32)options;
  }
  QuillonHandle_Unlock(rec);
  QuillonAsyncOp_Queue(op);
}

// --- Removing and combining --------------------------------------------------------

// number2 set: the job went to message 39, which answers it.
static void QuillonSnapshotOpsRemoveDone(QuillonErrorCode error, QuillonAsyncOp *op,
                                         QuillonHandle job) {
  if (op->number2 == 0) {
    QuillonJob_Complete(job, op->vm, error);
  }
}

static void QuillonSnapshotOpsRemoveStart(QuillonAsyncOp *op) {
  QuillonVMState *vm = QuillonSnapshotOpsVM(op);
  if (vm == NULL) {
    QuillonAsyncOp_Finish(QUILLON_INVALID_ARG, op);
    return;
  }
  QuillonHandle_Lock(vm->handle);
  QuillonErrorCode error = QuillonSnapshot_Delete(
      op->secondHandle, ((uint32)op->number1 & QUILLON_SNAPSHOT_REMOVE_CHILDREN) != 0);
  QuillonAsyncOp *message = NULL;
  if (error == QUILLON_OK && vm->channel != NULL) {
    message = QuillonSnapshotOpsConsolidateMessage(op->vm, op->job, 0);
    op->number2 = 1;
  } else if (error == QUILLON_OK) {
    error = QuillonSnapshotOpsConsolidateHere(vm);
  }
  QuillonHandle_Unlock(vm->handle);
  if (message != NULL) {
    QuillonAsyncOp_Queue(message);
  }
  QuillonAsyncOp_Finish(error, op);
}

void QuillonVM_RemoveSnapshot(QuillonHandle vm, QuillonHandle snapshot, uint32 options,
                              QuillonHandle job) {
  QuillonSnapshotOpsQueueOnSnapshot(vm, snapshot, options, job, QUILLON_OP_REMOVE_SNAPSHOT,
                                    QuillonSnapshotOpsRemoveStart, QuillonSnapshotOpsRemoveDone);
}

static void QuillonSnapshotOpsConsolidateStart(QuillonAsyncOp *op) {
  QuillonVMState *vm = QuillonSnapshotOpsVM(op);
  QuillonAsyncOp_Finish(vm != NULL ? QuillonSnapshotOpsConsolidateHere(vm) : QUILLON_INVALID_ARG,
                        op);
}

void QuillonVM_ConsolidateSnapshots(QuillonHandle vm, uint32 options, QuillonHandle job) {
  QuillonHandleRecord *rec = NULL;
  QuillonVMState *state = QuillonSnapshotOpsBegin(vm, job, &rec);
  if (state == NULL) {
    return;
  }
  QuillonAsyncOp *op = state->channel != NULL
                           ? QuillonSnapshotOpsConsolidateMessage(vm, job, options)
                           : QuillonAsyncOp_Alloc(QUILLON_OP_CONSOLIDATE,
                                                  QuillonSnapshotOpsConsolidateStart,
                                                  QuillonAsyncOp_StandardCompletion, vm, job);
  QuillonHandle_Unlock(rec);
  QuillonAsyncOp_Queue(op);
}

// --- Reverting ---------------------------------------------------------------------

// Steps of a running VM's revert (number2).
enum {
  QUILLON_REVERT_POWERING_OFF = 0,
  QUILLON_REVERT_POWERING_ON = 1,
  QUILLON_REVERT_AWAITING_UNMOUNT = 2,
};

// How long a revert waits for host services to let go of the VM's old
// process before it powers the VM on again.
#define QUILLON_SNAPSHOT_UNMOUNT_TIMEOUT_MS 30000

// The wait for that (the operation's target): a watch on the VM's
// "ruxMounted" and a timer on the library's poll object.
struct QuillonSnapshotOpsWait {
  VmdbPoll *poll; // a reference, while the timer is on it
  int timerFd;
};

static void QuillonSnapshotOpsOnUnmounted(QuillonVMState *vm, VmdbChange *changes);
static void QuillonSnapshotOpsOnWaitTimer(UPtr data);

// Host services serve a power request through the VM's process while they
// hold its tree mounted: one asked for before they have unmounted the tree of
// a process that is going would be lost with it.
static Bool QuillonSnapshotOpsIsMounted(QuillonHandleRecord *rec) {
  char value[8] = "";
  return rec->vmdbCtx != NULL && rec->vmdbPath != NULL &&
         Vmdb_SetCurrentPath(rec->vmdbCtx, rec->vmdbPath) >= 0 &&
         Vmdb_Get(rec->vmdbCtx, "ruxMounted/", value, sizeof value) >= 0 && strcmp(value, "1") == 0;
}

// Ends the wait of the operation, when it has one. Under the VM's lock.
static void QuillonSnapshotOpsStopWait(QuillonAsyncOp *op, QuillonHandleRecord *rec) {
  QuillonSnapshotOpsWait *wait = static_cast<QuillonSnapshotOpsWait *>(op->target);
  if (wait == NULL) {
    return;
  }
  op->target = NULL;
  if (rec != NULL && rec->vmdbCtx != NULL && rec->vmdbPath != NULL &&
      Vmdb_SetCurrentPath(rec->vmdbCtx, rec->vmdbPath) >= 0) {
    Vmdb_UnregisterCallback(rec->vmdbCtx, "ruxMounted/",
                            reinterpret_cast<void *>(QuillonSnapshotOpsOnUnmounted));
  }
  if (wait->poll != NULL) {
    QuillonAsyncOp_LockPoll();
    wait->poll->removeCallback(wait->poll, VMDB_POLL_READ, QuillonSnapshotOpsOnWaitTimer,
                               (UPtr)op->id);
    wait->poll->release(wait->poll);
    QuillonAsyncOp_UnlockPoll();
  }
  if (wait->timerFd >= 0) {
    close(wait->timerFd);
  }
  free(wait);
}

// The VM is powered on again, in launch mode 0 with the options it was last
// powered on with, under the internal job. Under the VM's lock.
static void QuillonSnapshotOpsPowerOnAgain(QuillonAsyncOp *op, QuillonVMState *vm) {
  QuillonSnapshotOpsStopWait(op, vm->handle);
  op->number2 = QUILLON_REVERT_POWERING_ON;
  QuillonVM_PowerOn(op->vm, vm->powerOnOptions, NULL, QUILLON_LAUNCH_VMDB, NULL, op->eventHandle);
}

// Waits for host services to unmount the old process's tree: FALSE when the
// watch or the timer cannot be set up (nothing then waits). Under the VM's
// lock.
static Bool QuillonSnapshotOpsStartWait(QuillonAsyncOp *op, QuillonHandleRecord *rec) {
  QuillonHost *host = QuillonHost_GetCurrent();
  if (host == NULL || host->poll == NULL || rec->vmdbCtx == NULL || rec->vmdbPath == NULL) {
    return FALSE;
  }
  QuillonSnapshotOpsWait *wait =
      static_cast<QuillonSnapshotOpsWait *>(Util_SafeCalloc(1, sizeof *wait));
  wait->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  op->target = wait;
  struct itimerspec limit = {};
  limit.it_value.tv_sec = QUILLON_SNAPSHOT_UNMOUNT_TIMEOUT_MS / 1000;
  Bool ok = wait->timerFd >= 0 && timerfd_settime(wait->timerFd, 0, &limit, NULL) == 0 &&
            Vmdb_SetCurrentPath(rec->vmdbCtx, rec->vmdbPath) >= 0 &&
            Vmdb_RegisterCallback(rec->vmdbCtx, "ruxMounted/", VMDB_CB_CHANGE_LIST,
                                  reinterpret_cast<void *>(QuillonSnapshotOpsOnUnmounted)) >= 0;
  if (ok) {
    QuillonAsyncOp_LockPoll();
    ok = host->poll->addCallback(host->poll, VMDB_POLL_READ, QuillonSnapshotOpsOnWaitTimer,
                                 (UPtr)op->id, wait->timerFd) >= 0;
    if (ok) {
      wait->poll = host->poll;
      wait->poll->addRef(wait->poll);
    }
    QuillonAsyncOp_UnlockPoll();
  }
  if (!ok) {
    QuillonSnapshotOpsStopWait(op, rec);
  }
  return ok;
}

// A change of the VM's "ruxMounted" (under the VM's lock): the revert waiting
// for it powers the VM on once the tree is unmounted.
static void QuillonSnapshotOpsOnUnmounted(QuillonVMState *vm, VmdbChange *changes) {
  (void)changes;
  QuillonAsyncOp *op = QuillonAsyncOp_Find(vm, QUILLON_OP_REVERT_SNAPSHOT, NULL);
  if (op != NULL && op->number2 == QUILLON_REVERT_AWAITING_UNMOUNT &&
      !QuillonSnapshotOpsIsMounted(vm->handle)) {
    QuillonSnapshotOpsPowerOnAgain(op, vm);
  }
}

// Host services did not let go of the old process in time.
static void QuillonSnapshotOpsOnWaitTimer(UPtr data) {
  QuillonAsyncOp *op = QuillonAsyncOp_FindById((uint32)data);
  QuillonVMState *vm = op != NULL ? QuillonSnapshotOpsVM(op) : NULL;
  if (vm == NULL) {
    return;
  }
  QuillonHandle_Lock(vm->handle);
  Bool waiting = op->number2 == QUILLON_REVERT_AWAITING_UNMOUNT && op->target != NULL;
  if (waiting) {
    Log("VM %s: the old process was still mounted %d ms after the revert's power-off.\n",
        vm->configPath != NULL ? vm->configPath : "", QUILLON_SNAPSHOT_UNMOUNT_TIMEOUT_MS);
    QuillonSnapshotOpsStopWait(op, vm->handle);
  }
  QuillonHandle_Unlock(vm->handle);
  if (waiting) {
    QuillonAsyncOp_Finish(QUILLON_VMDB_ERROR, op);
  }
}

static void QuillonSnapshotOpsRevertDone(QuillonErrorCode error, QuillonAsyncOp *op,
                                         QuillonHandle job) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(op->vm, QUILLON_LOOKUP_ANY, NULL);
  QuillonSnapshotOpsStopWait(op, rec);
  QuillonJob_Complete(job, op->vm, error);
}

// The internal job of a running VM's revert completed: after the power-off,
// the revert and, for a snapshot taken powered on, the power-on once host
// services have let go of the old process; after the power-on, the end.
static void QuillonSnapshotOpsOnRevertStep(QuillonHandle job, int32 kind, QuillonHandle extra,
                                           void *clientData) {
  (void)extra;
  QuillonAsyncOp *op = QuillonAsyncOp_FindById((uint32)(UPtr)clientData);
  if (kind != QUILLON_EVENT_JOB_COMPLETED || op == NULL || op->eventHandle != job ||
      op->number2 == QUILLON_REVERT_AWAITING_UNMOUNT) {
    return;
  }
  QuillonErrorCode error = QuillonJob_GetError(job);
  if (error == QUILLON_OK && op->number2 == QUILLON_REVERT_POWERING_OFF) {
    error = QuillonSnapshot_Revert(op->secondHandle);
    int32 taken = 0;
    if (error == QUILLON_OK &&
        QuillonHandle_GetProperties(op->secondHandle, QUILLON_PROP_SNAPSHOT_POWER_STATE, &taken,
                                    0) == QUILLON_OK &&
        (taken & QUILLON_VMPOWER_POWERED_ON) &&
        !((uint32)op->number1 & QUILLON_SNAPSHOT_REVERT_STAY_OFF)) {
      QuillonVMState *vm = QuillonSnapshotOpsVM(op);
      if (vm != NULL) {
        QuillonHandle_Lock(vm->handle);
        if (QuillonSnapshotOpsIsMounted(vm->handle) &&
            QuillonSnapshotOpsStartWait(op, vm->handle)) {
          op->number2 = QUILLON_REVERT_AWAITING_UNMOUNT;
          // It may have gone between the read and the watch.
          QuillonSnapshotOpsOnUnmounted(vm, NULL);
        } else {
          QuillonSnapshotOpsPowerOnAgain(op, vm);
        }
        QuillonHandle_Unlock(vm->handle);
        return;
      }
      error = QUILLON_INVALID_ARG;
    }
  }
  QuillonAsyncOp_Finish(error, op);
}

static void QuillonSnapshotOpsRevertStart(QuillonAsyncOp *op) {
  QuillonVMState *vm = QuillonSnapshotOpsVM(op);
  if (vm == NULL) {
    QuillonAsyncOp_Finish(QUILLON_INVALID_ARG, op);
    return;
  }
  QuillonHandle_Lock(vm->handle);
  Bool poweredOn = (vm->powerState & QUILLON_VMPOWER_POWERED_ON) != 0;
  QuillonHandle_Unlock(vm->handle);
  if (!poweredOn) {
    QuillonAsyncOp_Finish(QuillonSnapshot_Revert(op->secondHandle), op);
    return;
  }
  QuillonHandle job = 0;
  QuillonErrorCode error = QuillonJob_Create(&job);
  if (error == QUILLON_OK) {
    op->eventHandle = job; // released with the operation
    error = QuillonHandle_AddEventCallback(job, QUILLON_EVENT_JOB_COMPLETED,
                                           QuillonSnapshotOpsOnRevertStep,
                                           reinterpret_cast<void *>((UPtr)op->id));
  }
  if (error != QUILLON_OK) {
    QuillonAsyncOp_Finish(error, op);
    return;
  }
  // The operation may have finished once this returns.
  QuillonVM_PowerOff(op->vm, 0, job);
}

void QuillonVM_RevertToSnapshot(QuillonHandle vm, QuillonHandle snapshot, uint32 options,
                                QuillonHandle job) {
  QuillonSnapshotOpsQueueOnSnapshot(vm, snapshot, options, job, QUILLON_OP_REVERT_SNAPSHOT,
                                    QuillonSnapshotOpsRevertStart, QuillonSnapshotOpsRevertDone);
}

// --- Finding and listing -----------------------------------------------------------

// The VM's record, locked, and its tree: 0, or the error (3 for an invalid
// VM) with nothing locked or read.
static QuillonErrorCode QuillonSnapshotOpsReadTree(QuillonHandle vm, QuillonHandleRecord **rec,
                                                   SnapshotTree **tree) {
  *tree = NULL;
  void *state = NULL;
  *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, &state);
  if (*rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(*rec);
  SnapshotError err = Snapshot_GetTree(static_cast<QuillonVMState *>(state)->configPath, tree);
  if (!Snapshot_IsSuccess(err)) {
    Snapshot_FreeTree(*tree);
    *tree = NULL;
    QuillonHandle_Unlock(*rec);
    *rec = NULL;
    return Quillon_ErrorFromSnapshot(err.code);
  }
  return QUILLON_OK;
}

static void QuillonSnapshotOpsEndTree(QuillonHandleRecord *rec, SnapshotTree *tree) {
  Snapshot_FreeTree(tree);
  QuillonHandle_Unlock(rec);
}

// The names of a snapshot path: "/" and "\" separate them, runs of separators
// count as one.
static std::vector<std::string> QuillonSnapshotOpsSplitPath(const char *path) {
  std::vector<std::string> names;
  std::string name;
  for (const char *p = path;; p++) {
    if (*p == '\0' || *p == '/' || *p == '\\') {
      if (!name.empty()) {
        names.push_back(name);
        name.clear();
      }
      if (*p == '\0') {
        return names;
      }
    } else {
      name += *p;
    }
  }
}

static Bool QuillonSnapshotOpsNameIs(const SnapshotTreeNode &node, const char *name) {
  return node.displayName != NULL && strcasecmp(node.displayName, name) == 0;
}

// The entry the name gives: a display name that one snapshot alone has, else
// the path walked from the roots. -1 with *error set when none.
static int QuillonSnapshotOpsFindByName(const SnapshotTree *tree, const char *name,
                                        QuillonErrorCode *error) {
  *error = QUILLON_OK;
  int found = -1;
  int matches = 0;
  for (int i = 0; i < tree->numSnapshots; i++) {
    if (QuillonSnapshotOpsNameIs(tree->snapshots[i], name)) {
      found = i;
      matches++;
    }
  }
  if (matches == 1) {
    return found;
  }
  std::vector<std::string> names = QuillonSnapshotOpsSplitPath(name);
  int current = -1;
  for (const std::string &component : names) {
    int next = -1;
    matches = 0;
    for (int i = 0; i < tree->numSnapshots; i++) {
      if (tree->snapshots[i].parent == current &&
          QuillonSnapshotOpsNameIs(tree->snapshots[i], component.c_str())) {
        next = i;
        matches++;
      }
    }
    if (matches != 1) {
      *error = matches == 0 ? QUILLON_SNAPSHOT_NOTFOUND : QUILLON_SNAPSHOT_NONUNIQUE_NAME;
      return -1;
    }
    current = next;
  }
  if (current < 0) {
    *error = QUILLON_SNAPSHOT_NOTFOUND;
  }
  return current;
}

QuillonErrorCode QuillonVM_GetSnapshotByName(QuillonHandle vm, const char *name,
                                             QuillonHandle *snapshot) {
  if (snapshot != NULL) {
    *snapshot = 0;
  }
  if (name == NULL || snapshot == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandleRecord *rec = NULL;
  SnapshotTree *tree = NULL;
  QuillonErrorCode error = QuillonSnapshotOpsReadTree(vm, &rec, &tree);
  if (error != QUILLON_OK) {
    return error;
  }
  int at = QuillonSnapshotOpsFindByName(tree, name, &error);
  if (at >= 0) {
    error = QuillonSnapshot_Create(rec, tree->snapshots[at].uid, snapshot);
  }
  QuillonSnapshotOpsEndTree(rec, tree);
  return error;
}

QuillonErrorCode QuillonVM_GetNumRootSnapshots(QuillonHandle vm, int32 *count) {
  if (count == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *count = 0;
  QuillonHandleRecord *rec = NULL;
  SnapshotTree *tree = NULL;
  QuillonErrorCode error = QuillonSnapshotOpsReadTree(vm, &rec, &tree);
  if (error != QUILLON_OK) {
    return error;
  }
  for (int i = 0; i < tree->numSnapshots; i++) {
    *count += tree->snapshots[i].parent == -1;
  }
  QuillonSnapshotOpsEndTree(rec, tree);
  return QUILLON_OK;
}

QuillonErrorCode QuillonVM_GetRootSnapshot(QuillonHandle vm, int32 index, QuillonHandle *snapshot) {
  if (snapshot == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *snapshot = 0;
  QuillonHandleRecord *rec = NULL;
  SnapshotTree *tree = NULL;
  QuillonErrorCode error = QuillonSnapshotOpsReadTree(vm, &rec, &tree);
  if (error != QUILLON_OK) {
    return error;
  }
  int32 root = 0;
  for (int i = 0; i < tree->numSnapshots; i++) {
    if (tree->snapshots[i].parent != -1) {
      continue;
    }
    if (root++ == index) {
      error = QuillonSnapshot_Create(rec, tree->snapshots[i].uid, snapshot);
      break;
    }
  }
  QuillonSnapshotOpsEndTree(rec, tree);
  return error;
}

void QuillonVM_ListSnapshots(QuillonHandle vm, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  QuillonHandleRecord *rec = NULL;
  SnapshotTree *tree = NULL;
  QuillonErrorCode error = QuillonSnapshotOpsReadTree(vm, &rec, &tree);
  Bool valid = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, NULL) != NULL;
  QuillonJob_AddResult(job, valid ? vm : 0, error);
  if (error == QUILLON_OK) {
    for (int i = 0; i < tree->numSnapshots; i++) {
      QuillonJob_AppendResultString(job, QUILLON_PROP_JOB_SNAPSHOT_NAMES,
                                    tree->snapshots[i].displayName);
    }
    QuillonSnapshotOpsEndTree(rec, tree);
  }
  QuillonJob_OpDone(job);
}
