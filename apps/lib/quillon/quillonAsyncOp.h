// Asynchronous operations: every long operation of the library, and every
// deferred job completion and event callback, is one record that passes
// through one process-wide queue. It is queued as pending, started on the poll
// loop (standalone: by whichever worker thread holds the poll mutex for its
// turn; embedded: at once, in the thread that queues it), kept in the running
// list while it waits for its command, reply or thread, and finished exactly
// once, which calls its completion (as a rule: one result on its job). An
// operation finished while still pending is freed without its completion.
//
// Every operation has a 32-bit id, never 0 and unique while it lives: what a
// peer or a database callback carries back is that id, looked up in the running
// list, never an address.
//
// Locks: the poll mutex is a worker's outermost, held for a whole turn; inside
// it starts, completions and callbacks take handle locks and the operation
// mutex, which guards only the two queues and is never held while one of them
// runs.
#pragma once

#include <atomic>
#include <pthread.h>

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

struct QuillonAsyncOp;
struct VmdbCtx;

// Operation types (the Part that owns each operation runs it).
enum {
  QUILLON_OP_POWER_ON = 0,
  QUILLON_OP_POWER_OFF = 1,
  QUILLON_OP_RESET = 2,
  QUILLON_OP_SUSPEND = 3,
  QUILLON_OP_FIND_VM_FILES = 20,
  QUILLON_OP_DEFERRED = 21, // a job completion, an event callback or a destruction
  QUILLON_OP_UPGRADE_VM = 27,
  QUILLON_OP_CREATE_HOST_DISK = 29,
  QUILLON_OP_VM_HANDLE = 31,
  QUILLON_OP_REMOTE_HOST = 46,
};

// Flags.
enum {
  QUILLON_OP_STARTED = 0x1,
  QUILLON_OP_EXEMPT = 0x2, // spared by the cancellation of its VM's operations
};

typedef void (*QuillonAsyncOpStartFn)(QuillonAsyncOp *op);
typedef void (*QuillonAsyncOpCompletionFn)(QuillonErrorCode error, QuillonAsyncOp *op,
                                           QuillonHandle job);

struct QuillonAsyncOp {
  uint32 id; // non-zero, unique while the operation lives
  int32 type;
  QuillonAsyncOpStartFn start;
  QuillonAsyncOpCompletionFn completion;
  uint32 flags;
  VmdbCtx *ctx;      // watches the operation's command (owned), or null
  char *commandPath; // that command's path (owned), or null
  Bool keepCommand;  // set: the command node goes with Vmdb_Unset, else locally
  VmTimeType startTime;
  QuillonHandle vm;           // a reference is held
  void *vmState;              // the VM handle's private data
  QuillonHandle job;          // a reference is held
  QuillonHandle secondHandle; // a reference is held
  char *message;              // request to the VM process (owned)
  uint32 messageLength;
  char *errorText; // for the job's result (owned)
  // Operation-specific.
  QuillonHandle eventHandle; // deferred event: a reference is held
  int32 eventKind;
  QuillonHandle eventData; // deferred event: a reference is held
  void *target;            // deferred destruction: the record
  char *string1;           // owned
  char *string2;           // owned
  int32 number1;
  int32 number2;
  QuillonAsyncOp *next;
};

// Starts the machinery: 2 when a mutex, a pipe, the poll registration or a
// worker cannot be made. A count below 1 starts one worker; embedded, none.
QuillonErrorCode QuillonAsyncOp_StartWorkers(int32 workerCount);
// Joins the workers and finishes whatever is left with 1.
void QuillonAsyncOp_StopWorkers(void);
Bool QuillonAsyncOp_IsStarted(void);
// Blocks until no operation is pending or running.
void QuillonAsyncOp_WaitAllEnded(void);

// A new operation; it holds a reference on the VM handle (its private data is
// looked up) and on the job, each when not 0.
QuillonAsyncOp *QuillonAsyncOp_Alloc(int32 type, QuillonAsyncOpStartFn start,
                                     QuillonAsyncOpCompletionFn completion, QuillonHandle vm,
                                     QuillonHandle job);
// Resets the job when it completed earlier, then queues; embedded, the pending
// queue runs before this returns. Without the machinery the operation finishes
// at once with 1 (its completion runs).
void QuillonAsyncOp_Queue(QuillonAsyncOp *op);
void QuillonAsyncOp_Finish(QuillonErrorCode error, QuillonAsyncOp *op);
void QuillonAsyncOp_Unlink(QuillonAsyncOp *op);
void QuillonAsyncOp_Free(QuillonAsyncOp *op);
// Unlinks and frees without the completion.
void QuillonAsyncOp_Discard(QuillonAsyncOp *op);
// Starts every pending operation in queue order.
void QuillonAsyncOp_RunPending(void);

// The first running operation of the VM and type (-1: any), with that command
// path (null: any; compared without regard to case).
QuillonAsyncOp *QuillonAsyncOp_Find(void *vmState, int32 type, const char *commandPath);
// The running operation with that id, or null.
QuillonAsyncOp *QuillonAsyncOp_FindById(uint32 id);
Bool QuillonAsyncOp_IsRunning(QuillonAsyncOp *op);
// Finishes with 3006 every operation of the VM that is not exempt, but spare.
void QuillonAsyncOp_CancelForVM(QuillonHandle vm, QuillonAsyncOp *spare);
// The VM process has gone: running power offs and suspends finish with 0, the
// other operations of the VM that are not exempt with 3006.
void QuillonAsyncOp_FinishForVM(void *vmState);

// Completion: one result {the operation's VM, the error} on its job.
void QuillonAsyncOp_StandardCompletion(QuillonErrorCode error, QuillonAsyncOp *op,
                                       QuillonHandle job);
// Watches the operation's command (its ctx and commandPath, both set): the
// command's "status" reaching "done" finishes the operation with 0, "error"
// with 1. The context's callback data and the registration's id are the
// operation's id; the registration goes with the operation. 4 when the
// database refuses it.
QuillonErrorCode QuillonAsyncOp_WatchCommand(QuillonAsyncOp *op);
// The database callback of that watch.
void QuillonAsyncOp_OnCommandStatus(void *cbData, void *cbId, struct VmdbChange *changes);

// The poll mutex: whoever touches the poll interface outside a worker's turn
// takes it (recursive, so code inside a turn may take it again).
void QuillonAsyncOp_LockPoll(void);
void QuillonAsyncOp_UnlockPoll(void);
// The wait function of the library's database context: one turn of the loop
// for class 0 of at most 100 ms, then *remainingMs lowered by the time it took
// (not below 0; -1, no limit, stays).
void QuillonAsyncOp_VmdbWait(int32 *remainingMs);

// Threads of the library: joinable, with a 512 KB stack.
struct QuillonThread;
typedef void (*QuillonThreadFn)(QuillonThread *thread);
struct QuillonThread {
  pthread_t id;
  QuillonThreadFn fn;
  std::atomic<bool> stop;
  void *arg;
  struct CommonState *commonState; // null when embedded
};
QuillonThread *QuillonThread_Create(QuillonThreadFn fn, void *arg);
// Sets the stop flag, joins and frees the thread.
void QuillonThread_Join(QuillonThread *thread);

// The library's poll object for the database: descriptor callbacks in the
// automation class set on the poll interface. One reference.
struct VmdbPoll *QuillonPoll_Create(void);
