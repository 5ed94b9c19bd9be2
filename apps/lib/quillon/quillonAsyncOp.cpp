// The queue of asynchronous operations, the worker threads that turn the poll
// loop, the library's threads and its poll object for the database.
//
// Pipe A tells the loop that operations are pending; its callback drains it
// only while holding the operation mutex and finding the queue empty, so a
// queue that fills meanwhile always leaves a signal behind. Pipe B tells
// QuillonAsyncOp_WaitAllEnded that both queues have emptied.
#include "apps/lib/quillon/quillonAsyncOp.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <unordered_set>
#include <vector>

#include "apps/lib/quillon/quillonAsyncOpInt.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonWakeup.h"
#include "lib/misc/panic.h"
#include "lib/user/commonState.h"
#include "lib/user/hostinfo.h"
#include "lib/user/poll.h"
#include "lib/user/sig.h"
#include "lib/vmdb/vmdb.h"

// A worker's turn waits at most this long for its descriptors.
#define QUILLON_TURN_US 1000000
// A synchronous database request runs turns of at most this long.
#define QUILLON_VMDB_WAIT_TURN_US 100000
#define QUILLON_THREAD_STACK 0x80000

struct QuillonOpQueue {
  QuillonAsyncOp *head;
  QuillonAsyncOp *tail; // pending queue only
};

struct QuillonAsyncState {
  std::recursive_mutex opMutex;
  std::recursive_mutex pollMutex;
  std::atomic<int> pollWaiters{0}; // threads waiting in QuillonAsyncOp_LockPoll
  QuillonOpQueue pending;
  QuillonAsyncOp *running; // newest first
  QuillonWakeup pipeA;     // operations are pending
  QuillonWakeup pipeB;     // every operation has ended
  std::vector<QuillonThread *> workers;
  int32 workerCount;
  Bool started;
  Bool embedded;
  uint32 nextId;
  std::unordered_set<uint32> liveIds;
};

// Lives as long as the process: workers and late callbacks may still reach it.
static QuillonAsyncState &QuillonAsync(void) {
  static QuillonAsyncState *state = new QuillonAsyncState();
  return *state;
}

// --- Threads -----------------------------------------------------------------------

static void *QuillonThreadMain(void *arg) {
  QuillonThread *t = static_cast<QuillonThread *>(arg);
  if (t->commonState != NULL) {
    CommonState_Set(t->commonState);
  }
  Sig_InitThread();
  t->fn(t);
  return NULL;
}

QuillonThread *QuillonThread_Create(QuillonThreadFn fn, void *arg) {
  QuillonThread *t = new QuillonThread();
  t->fn = fn;
  t->arg = arg;
  t->stop.store(false);
  t->commonState = QuillonLib_IsEmbedded() ? NULL : CommonState_Get();
  pthread_attr_t attr;
  Bool ok = pthread_attr_init(&attr) == 0;
  ok = ok && pthread_attr_setstacksize(&attr, QUILLON_THREAD_STACK) == 0;
  ok = ok && pthread_create(&t->id, &attr, QuillonThreadMain, t) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    delete t;
    return NULL;
  }
  return t;
}

void QuillonThread_Join(QuillonThread *thread) {
  if (thread == NULL) {
    return;
  }
  thread->stop.store(true);
  pthread_join(thread->id, NULL);
  delete thread;
}

// --- The poll mutex and the workers ------------------------------------------------

// The mutex is not fair: a worker that lets it go and takes it back at once
// would starve another thread. A waiter is counted, wakes the sleeping worker,
// and the workers stand back until it holds the mutex.
void QuillonAsyncOp_LockPoll(void) {
  QuillonAsyncState &s = QuillonAsync();
  if (s.pollMutex.try_lock()) {
    return;
  }
  s.pollWaiters.fetch_add(1);
  {
    std::lock_guard<std::recursive_mutex> hold(s.opMutex);
    if (!s.embedded && s.pipeA.open) {
      QuillonWakeup_Signal(&s.pipeA);
    }
  }
  s.pollMutex.lock();
  s.pollWaiters.fetch_sub(1);
}

void QuillonAsyncOp_UnlockPoll(void) {
  QuillonAsync().pollMutex.unlock();
}

// Holds the poll mutex for a scope, as a thread other than the workers takes it.
struct QuillonPollHold {
  QuillonPollHold() { QuillonAsyncOp_LockPoll(); }
  ~QuillonPollHold() { QuillonAsyncOp_UnlockPoll(); }
  QuillonPollHold(const QuillonPollHold &) = delete;
  QuillonPollHold &operator=(const QuillonPollHold &) = delete;
};

static void QuillonAsyncOpWorkerMain(QuillonThread *thread) {
  QuillonAsyncState &s = QuillonAsync();
  while (!thread->stop.load()) {
    s.pollMutex.lock();
    Poll_LoopTimeout(FALSE, NULL, 0, QUILLON_TURN_US);
    s.pollMutex.unlock();
    while (s.pollWaiters.load() > 0 && !thread->stop.load()) {
      std::this_thread::yield();
    }
  }
  // A worker still asleep in poll() wakes and finds its own stop flag.
  QuillonWakeup_Signal(&s.pipeA);
}

static void QuillonAsyncOpPipeACallback(void *clientData) {
  (void)clientData;
  QuillonAsyncOp_RunPending();
}

int32 QuillonAsyncOpInt_WorkerCount(void) {
  return (int32)QuillonAsync().workers.size();
}

Bool QuillonAsyncOp_IsStarted(void) {
  QuillonAsyncState &s = QuillonAsync();
  std::lock_guard<std::recursive_mutex> hold(s.opMutex);
  return s.started;
}

QuillonErrorCode QuillonAsyncOp_StartWorkers(int32 workerCount) {
  QuillonAsyncState &s = QuillonAsync();
  if (!QuillonWakeup_Open(&s.pipeA)) {
    return QUILLON_OUT_OF_MEMORY;
  }
  if (!QuillonWakeup_Open(&s.pipeB)) {
    QuillonWakeup_Close(&s.pipeA);
    return QUILLON_OUT_OF_MEMORY;
  }
  {
    std::lock_guard<std::recursive_mutex> hold(s.opMutex);
    s.pending.head = s.pending.tail = NULL;
    s.running = NULL;
    s.workerCount = workerCount < 1 ? 1 : workerCount;
    s.embedded = QuillonLib_IsEmbedded();
    s.started = TRUE;
  }
  if (s.embedded) {
    return QUILLON_OK;
  }
  {
    QuillonPollHold hold;
    if (Poll_Register(POLL_CS_AUTOMATION, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                      QuillonAsyncOpPipeACallback, NULL, POLL_DEVICE, s.pipeA.readFd) != 0) {
      QuillonAsyncOp_StopWorkers();
      return QUILLON_OUT_OF_MEMORY;
    }
  }
  for (int32 i = 0; i < s.workerCount; i++) {
    QuillonThread *t = QuillonThread_Create(QuillonAsyncOpWorkerMain, NULL);
    if (t == NULL) {
      QuillonAsyncOp_StopWorkers();
      return QUILLON_OUT_OF_MEMORY;
    }
    s.workers.push_back(t);
  }
  return QUILLON_OK;
}

void QuillonAsyncOp_StopWorkers(void) {
  QuillonAsyncState &s = QuillonAsync();
  // Every worker is told first, and the sleeping one woken, so that none
  // waits out its turn before it sees its flag.
  for (QuillonThread *t : s.workers) {
    t->stop.store(true);
  }
  if (s.pipeA.open) {
    QuillonWakeup_Signal(&s.pipeA);
  }
  for (QuillonThread *t : s.workers) {
    QuillonThread_Join(t);
  }
  s.workers.clear();
  if (!s.embedded && s.pipeA.open) {
    QuillonPollHold hold;
    if (Poll_IsInitialized()) {
      Poll_Unregister(POLL_CS_AUTOMATION, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                      QuillonAsyncOpPipeACallback, NULL);
    }
  }
  {
    std::lock_guard<std::recursive_mutex> hold(s.opMutex);
    // From here on nothing defers to a loop that no longer turns; a completion
    // that queues more work sees it fail at once.
    s.started = FALSE;
    s.workerCount = 0;
    while (s.pending.head != NULL || s.running != NULL) {
      QuillonAsyncOp_Finish(QUILLON_FAIL, s.pending.head != NULL ? s.pending.head : s.running);
    }
  }
  QuillonWakeup_Close(&s.pipeA);
  QuillonWakeup_Close(&s.pipeB);
}

void QuillonAsyncOp_WaitAllEnded(void) {
  QuillonAsyncState &s = QuillonAsync();
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> hold(s.opMutex);
      if (s.pending.head == NULL && s.running == NULL) {
        return;
      }
    }
    QuillonWakeup_Wait(&s.pipeB);
  }
}

// --- Records -----------------------------------------------------------------------

// Under the operation mutex: the next id that no living operation has.
static uint32 QuillonAsyncOpNewId(QuillonAsyncState &s) {
  for (;;) {
    uint32 id = ++s.nextId;
    if (id != 0 && s.liveIds.insert(id).second) {
      return id;
    }
  }
}

QuillonAsyncOp *QuillonAsyncOp_Alloc(int32 type, QuillonAsyncOpStartFn start,
                                     QuillonAsyncOpCompletionFn completion, QuillonHandle vm,
                                     QuillonHandle job) {
  QuillonAsyncState &s = QuillonAsync();
  QuillonAsyncOp *op = static_cast<QuillonAsyncOp *>(Util_SafeCalloc(1, sizeof *op));
  op->type = type;
  op->start = start;
  op->completion = completion;
  if (vm != 0) {
    void *vmState = NULL;
    if (QuillonHandle_Lookup(vm, QUILLON_LOOKUP_ANY, &vmState) != NULL) {
      op->vmState = vmState;
    }
    QuillonHandle_AddRef(vm);
    op->vm = vm;
  }
  if (job != 0) {
    QuillonHandle_AddRef(job);
    op->job = job;
  }
  std::lock_guard<std::recursive_mutex> hold(s.opMutex);
  op->id = QuillonAsyncOpNewId(s);
  return op;
}

// Under the operation mutex; FALSE when the operation is in no queue.
static Bool QuillonAsyncOpUnlinkLocked(QuillonAsyncState &s, QuillonAsyncOp *op) {
  QuillonAsyncOp *prev = NULL;
  for (QuillonAsyncOp *o = s.pending.head; o != NULL; prev = o, o = o->next) {
    if (o == op) {
      (prev != NULL ? prev->next : s.pending.head) = op->next;
      if (s.pending.tail == op) {
        s.pending.tail = prev;
      }
      op->next = NULL;
      return TRUE;
    }
  }
  prev = NULL;
  for (QuillonAsyncOp *o = s.running; o != NULL; prev = o, o = o->next) {
    if (o == op) {
      (prev != NULL ? prev->next : s.running) = op->next;
      op->next = NULL;
      return TRUE;
    }
  }
  return FALSE;
}

void QuillonAsyncOp_Unlink(QuillonAsyncOp *op) {
  QuillonAsyncState &s = QuillonAsync();
  std::lock_guard<std::recursive_mutex> hold(s.opMutex);
  QuillonAsyncOpUnlinkLocked(s, op);
}

void QuillonAsyncOp_Free(QuillonAsyncOp *op) {
  if (op == NULL) {
    return;
  }
  QuillonAsyncState &s = QuillonAsync();
  if (op->ctx != NULL) {
    if (op->commandPath != NULL) {
      std::string status = std::string(op->commandPath) + "status/";
      Vmdb_UnregisterCallback(op->ctx, status.c_str(), reinterpret_cast<void *>((UPtr)op->id));
      if (op->keepCommand) {
        Vmdb_Unset(op->ctx, op->commandPath);
      } else {
        Vmdb_LocalArrayUnset(op->ctx, op->commandPath, FALSE);
      }
    }
    Vmdb_FreeCtx(op->ctx);
  }
  QuillonHandle_Release(op->vm);
  QuillonHandle_Release(op->job);
  QuillonHandle_Release(op->secondHandle);
  QuillonHandle_Release(op->eventHandle);
  QuillonHandle_Release(op->eventData);
  free(op->commandPath);
  free(op->message);
  free(op->errorText);
  free(op->string1);
  free(op->string2);
  {
    std::lock_guard<std::recursive_mutex> hold(s.opMutex);
    s.liveIds.erase(op->id);
  }
  free(op);
}

void QuillonAsyncOp_Discard(QuillonAsyncOp *op) {
  QuillonAsyncOp_Unlink(op);
  QuillonAsyncOp_Free(op);
}

// --- Queue, start, finish ----------------------------------------------------------

void QuillonAsyncOp_Queue(QuillonAsyncOp *op) {
  QuillonAsyncState &s = QuillonAsync();
  if (op->job != 0) {
    QuillonJob_ResetIfCompleted(op->job);
  }
  Bool started;
  Bool embedded;
  {
    std::lock_guard<std::recursive_mutex> hold(s.opMutex);
    started = s.started;
    embedded = s.embedded;
    op->next = NULL;
    if (!started) {
      // Nothing would ever start it: it fails at once, and its job hears so.
      op->flags |= QUILLON_OP_STARTED;
      op->next = s.running;
      s.running = op;
    } else if (s.pending.tail != NULL) {
      s.pending.tail->next = op;
      s.pending.tail = op;
    } else {
      s.pending.head = s.pending.tail = op;
    }
  }
  if (!started) {
    QuillonAsyncOp_Finish(QUILLON_FAIL, op);
  } else if (embedded) {
    QuillonAsyncOp_RunPending();
  } else {
    QuillonWakeup_Signal(&s.pipeA);
  }
}

void QuillonAsyncOp_RunPending(void) {
  QuillonAsyncState &s = QuillonAsync();
  for (;;) {
    QuillonAsyncOp *op;
    {
      std::lock_guard<std::recursive_mutex> hold(s.opMutex);
      op = s.pending.head;
      if (op == NULL) {
        if (s.pipeA.open) {
          QuillonWakeup_Drain(&s.pipeA);
        }
        return;
      }
      s.pending.head = op->next;
      if (s.pending.tail == op) {
        s.pending.tail = NULL;
      }
      op->flags |= QUILLON_OP_STARTED;
      op->next = s.running;
      s.running = op;
      Hostinfo_GetTimeOfDay(&op->startTime);
    }
    QuillonHandleRecord *vm = op->vm != 0 ? QuillonHandle_Lookup(op->vm, QUILLON_LOOKUP_ANY, NULL)
                                          : NULL;
    if (vm != NULL) {
      QuillonHandle_Lock(vm);
    }
    if (op->start != NULL) {
      op->start(op);
    } else {
      QuillonAsyncOp_Finish(QUILLON_FAIL, op);
    }
    if (vm != NULL) {
      QuillonHandle_Unlock(vm);
    }
  }
}

void QuillonAsyncOp_Finish(QuillonErrorCode error, QuillonAsyncOp *op) {
  QuillonAsyncState &s = QuillonAsync();
  {
    std::lock_guard<std::recursive_mutex> hold(s.opMutex);
    QuillonAsyncOpUnlinkLocked(s, op);
    if (s.pending.head == NULL && s.running == NULL && s.pipeB.open) {
      QuillonWakeup_Signal(&s.pipeB);
    }
  }
  QuillonHandleRecord *vm = NULL;
  if (op->vm != 0 && op->type != QUILLON_OP_POWER_OFF && op->type != QUILLON_OP_SUSPEND) {
    vm = QuillonHandle_Lookup(op->vm, QUILLON_LOOKUP_ANY, NULL);
  }
  if (vm != NULL) {
    QuillonHandle_Lock(vm);
  }
  if ((op->flags & QUILLON_OP_STARTED) && op->completion != NULL) {
    op->completion(error, op, op->job);
  }
  QuillonAsyncOp_Free(op);
  if (vm != NULL) {
    QuillonHandle_Unlock(vm);
  }
}

void QuillonAsyncOp_StandardCompletion(QuillonErrorCode error, QuillonAsyncOp *op,
                                       QuillonHandle job) {
  QuillonJob_Complete(job, op->vm, error);
}

// --- Searches and cancellation -----------------------------------------------------

QuillonAsyncOp *QuillonAsyncOp_Find(void *vmState, int32 type, const char *commandPath) {
  QuillonAsyncState &s = QuillonAsync();
  std::lock_guard<std::recursive_mutex> hold(s.opMutex);
  for (QuillonAsyncOp *op = s.running; op != NULL; op = op->next) {
    if (op->vmState == vmState && (type == -1 || op->type == type) &&
        (commandPath == NULL ||
         (op->commandPath != NULL && strcasecmp(op->commandPath, commandPath) == 0))) {
      return op;
    }
  }
  return NULL;
}

QuillonAsyncOp *QuillonAsyncOp_FindById(uint32 id) {
  QuillonAsyncState &s = QuillonAsync();
  std::lock_guard<std::recursive_mutex> hold(s.opMutex);
  for (QuillonAsyncOp *op = s.running; id != 0 && op != NULL; op = op->next) {
    if (op->id == id) {
      return op;
    }
  }
  return NULL;
}

Bool QuillonAsyncOp_IsRunning(QuillonAsyncOp *op) {
  QuillonAsyncState &s = QuillonAsync();
  std::lock_guard<std::recursive_mutex> hold(s.opMutex);
  for (QuillonAsyncOp *o = s.running; o != NULL; o = o->next) {
    if (o == op) {
      return TRUE;
    }
  }
  return FALSE;
}

// Takes one operation of the queues that match at a time, under the mutex, and
// finishes it outside it; the queues may change while a completion runs.
template <typename Pick>
static void QuillonAsyncOpFinishEach(Pick pick) {
  QuillonAsyncState &s = QuillonAsync();
  for (;;) {
    QuillonAsyncOp *found = NULL;
    QuillonErrorCode error = QUILLON_OK;
    {
      std::lock_guard<std::recursive_mutex> hold(s.opMutex);
      for (QuillonAsyncOp *list : {s.running, s.pending.head}) {
        for (QuillonAsyncOp *op = list; op != NULL && found == NULL; op = op->next) {
          if (pick(op, list == s.running, &error)) {
            found = op;
          }
        }
      }
    }
    if (found == NULL) {
      return;
    }
    QuillonAsyncOp_Finish(error, found);
  }
}

void QuillonAsyncOp_CancelForVM(QuillonHandle vm, QuillonAsyncOp *spare) {
  QuillonAsyncOpFinishEach([&](QuillonAsyncOp *op, Bool, QuillonErrorCode *error) {
    *error = QUILLON_VM_NOT_RUNNING;
    return vm != 0 && op->vm == vm && op != spare && !(op->flags & QUILLON_OP_EXEMPT);
  });
}

void QuillonAsyncOp_FinishForVM(void *vmState) {
  QuillonAsyncOpFinishEach([&](QuillonAsyncOp *op, Bool running, QuillonErrorCode *error) {
    if (vmState == NULL || op->vmState != vmState) {
      return false;
    }
    if (running) {
      if (op->flags & QUILLON_OP_EXEMPT) {
        return false;
      }
      // The VM went away as it was asked to.
      *error = op->type == QUILLON_OP_POWER_OFF || op->type == QUILLON_OP_SUSPEND
                   ? QUILLON_OK
                   : QUILLON_VM_NOT_RUNNING;
      return true;
    }
    *error = QUILLON_VM_NOT_RUNNING;
    return true;
  });
}

// --- The database: command status and synchronous waits ----------------------------

void QuillonAsyncOp_OnCommandStatus(void *cbData, void *cbId, VmdbChange *changes) {
  (void)cbId;
  uint32 id = (uint32) reinterpret_cast<UPtr>(cbData);
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    // The id came back from the database: only a living operation answers it.
    QuillonAsyncOp *op = QuillonAsyncOp_FindById(id);
    if (op == NULL || op->ctx == NULL || c->path == NULL) {
      return;
    }
    char status[256];
    status[0] = '\0';
    if (Vmdb_SetCurrentPath(op->ctx, c->path) < 0 || Vmdb_SetCurrentPath(op->ctx, "..") < 0 ||
        Vmdb_Get(op->ctx, "status", status, sizeof status) < 0) {
      continue;
    }
    if (strcmp(status, "done") == 0) {
      QuillonAsyncOp_Finish(QUILLON_OK, op);
      return;
    }
    if (strcmp(status, "error") == 0) {
      QuillonAsyncOp_Finish(QUILLON_FAIL, op);
      return;
    }
  }
}

QuillonErrorCode QuillonAsyncOp_WatchCommand(QuillonAsyncOp *op) {
  if (op->ctx == NULL || op->commandPath == NULL) {
    return QUILLON_INVALID_ARG;
  }
  std::string status = std::string(op->commandPath) + "status/";
  UPtr id = op->id;
  if (Vmdb_SetCtxParam(op->ctx, VMDB_P_CALLBACK_FN,
                       reinterpret_cast<UPtr>(QuillonAsyncOp_OnCommandStatus)) < 0 ||
      Vmdb_SetCtxParam(op->ctx, VMDB_P_CALLBACK_CTX, id) < 0 ||
      Vmdb_RegisterCallback(op->ctx, status.c_str(), VMDB_CB_CHANGE_LIST,
                            reinterpret_cast<void *>(id)) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  return QUILLON_OK;
}

void QuillonAsyncOp_VmdbWait(int32 *remainingMs) {
  VmTimeType before = Hostinfo_SystemTimerUS();
  {
    QuillonPollHold hold;
    Poll_LoopTimeout(FALSE, NULL, 0, QUILLON_VMDB_WAIT_TURN_US);
  }
  if (remainingMs == NULL || *remainingMs == -1) {
    return;
  }
  int64 tookMs = (Hostinfo_SystemTimerUS() - before) / 1000;
  *remainingMs = tookMs >= *remainingMs ? 0 : *remainingMs - (int32)tookMs;
}

// --- The poll object ---------------------------------------------------------------

// One descriptor callback of the database, registered on the poll interface
// through this record (the interface passes a pointer, the database a word).
// The poll object's registrations word holds the list of them.
struct QuillonPollRegistration {
  int condition;
  VmdbPollCallback cb;
  UPtr data;
};

typedef std::vector<QuillonPollRegistration *> QuillonPollRegistrations;

static QuillonPollRegistrations *QuillonPollList(VmdbPoll *poll) {
  return static_cast<QuillonPollRegistrations *>(poll->registrations);
}

static void QuillonPollFire(void *clientData) {
  QuillonPollRegistration *r = static_cast<QuillonPollRegistration *>(clientData);
  r->cb(r->data);
}

static uint32 QuillonPollFlags(int condition) {
  return POLL_FLAG_PERIODIC | ((condition & VMDB_POLL_READ) ? POLL_FLAG_READ : 0) |
         ((condition & VMDB_POLL_WRITE) ? POLL_FLAG_WRITE : 0);
}

static VmdbPoll *QuillonPollAddRef(VmdbPoll *poll) {
  poll->refCount++;
  return poll;
}

static VmdbPoll *QuillonPollRelease(VmdbPoll *poll) {
  if (--poll->refCount > 0) {
    return poll;
  }
  QuillonPollRegistrations *list = QuillonPollList(poll);
  for (QuillonPollRegistration *r : *list) {
    QuillonPollHold hold;
    Poll_Unregister(POLL_CS_AUTOMATION, QuillonPollFlags(r->condition), QuillonPollFire, r);
    delete r;
  }
  delete list;
  delete poll;
  return NULL;
}

static VmdbResult QuillonPollAddCallback(VmdbPoll *poll, int condition, VmdbPollCallback cb,
                                         UPtr data, int fd) {
  QuillonPollRegistration *r = new QuillonPollRegistration{condition, cb, data};
  QuillonPollHold hold;
  if (Poll_Register(POLL_CS_AUTOMATION, QuillonPollFlags(condition), QuillonPollFire, r,
                    POLL_DEVICE, fd) != 0) {
    delete r;
    return VMDB_E_NO_MEMORY;
  }
  QuillonPollList(poll)->push_back(r);
  return VMDB_S_OK;
}

static void QuillonPollRemoveCallback(VmdbPoll *poll, int condition, VmdbPollCallback cb,
                                      UPtr data) {
  QuillonPollRegistrations *list = QuillonPollList(poll);
  QuillonPollHold hold;
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    QuillonPollRegistration *r = *it;
    if (r->condition == condition && r->cb == cb && r->data == data) {
      Poll_Unregister(POLL_CS_AUTOMATION, QuillonPollFlags(condition), QuillonPollFire, r);
      list->erase(std::next(it).base());
      delete r;
      return;
    }
  }
}

VmdbPoll *QuillonPoll_Create(void) {
  VmdbPoll *poll = new VmdbPoll();
  poll->addRef = QuillonPollAddRef;
  poll->release = QuillonPollRelease;
  poll->addCallback = QuillonPollAddCallback;
  poll->removeCallback = QuillonPollRemoveCallback;
  poll->refCount = 1;
  poll->registrations = new QuillonPollRegistrations();
  return poll;
}
