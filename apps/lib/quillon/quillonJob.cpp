// Jobs: their state, counting and completion, the wake-up pipe and the result
// accessors. The job's handle lock guards all of its state; completion runs
// with it held.
#include "apps/lib/quillon/quillonJob.h"

#include <cstdlib>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonInt.h"
#include "apps/lib/quillon/quillonJobInt.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonWakeup.h"
#include "lib/misc/panic.h"

// One operation's outcome: a property list holding at least the handle and error that
// QuillonJobAddResult stores. The node owns its list, and the job's chain owns the node until a
// reset or the job's destruction drops both.
struct QuillonJobResult {
  QuillonPropertyList *list;
  QuillonJobResult *next;
};

// The counters decide when the job is complete, and the result chain holds what it reports.
// Property getters and the error read the current result, while the setters write to the newest
// one, so with several results these can be different nodes.
struct QuillonJobState {
  // Back pointer to the owning record, needed to fire the completion event and to add a reference
  // for a deferred completion.
  QuillonHandleRecord *rec;
  // Oldest result first. head, newest and current are either all null or all point into the same
  // chain.
  QuillonJobResult *head;
  QuillonJobResult *newest;
  QuillonJobResult *current;
  // While set, the job can't be complete whatever the counters say, so operations may finish while
  // others are still being added.
  Bool held;
  int32 expected;
  // Can pass expected when more operations report than were announced, hence the >= in
  // QuillonJobIsComplete.
  int32 done;
  void *clientData;
  // Set once the event has been started, which on the poll loop can be later than the moment the
  // counters match. It keeps the event from firing twice before a reset.
  Bool completed;
  // The wake-up is opened on the first Wait or GetWakeupFd, and completion signals it only if this
  // is set.
  Bool wakeupOpened;
  QuillonWakeup wakeup;
  int32 progressTotal;
  int32 progressDone;
  // Highest percentage reported since the last reset, a floor for the next answer.
  int32 lastPercent;
};

// The job's record (locked) and state, or null for an invalid job.
class QuillonJobAccess {
 public:
  // Takes the lock for the lifetime of the object, so a method that declares one at its top can
  // return from anywhere and still unlock.
  explicit QuillonJobAccess(QuillonHandle job) {
    void *data = NULL;
    rec_ = QuillonHandle_Lookup(job, QUILLON_HANDLETYPE_JOB, &data);
    state_ = static_cast<QuillonJobState *>(data);
    if (rec_ != NULL) {
      QuillonHandle_Lock(rec_);
    }
  }
  ~QuillonJobAccess() {
    if (rec_ != NULL) {
      QuillonHandle_Unlock(rec_);
    }
  }
  // A copy would unlock the same record a second time in its destructor.
  QuillonJobAccess(const QuillonJobAccess &) = delete;
  QuillonJobAccess &operator=(const QuillonJobAccess &) = delete;

  // Also null for a valid handle whose state isn't attached yet, since QuillonJob_Create allocates
  // the record first. Callers therefore test the state, not the record.
  QuillonJobState *State() const { return rec_ != NULL ? state_ : NULL; }
  QuillonHandleRecord *Record() const { return rec_; }

 private:
  QuillonHandleRecord *rec_;
  QuillonJobState *state_;
};

// Frees the nodes with their lists and clears all three pointers together, so that current and
// newest can't refer to freed nodes.
static void QuillonJobDropResults(QuillonJobState *s) {
  QuillonJobResult *r = s->head;
  while (r != NULL) {
    // Read before the node is freed.
    QuillonJobResult *next = r->next;
    QuillonPropertyList_FreeData(r->list);
    free(r);
    r = next;
  }
  s->head = s->newest = s->current = NULL;
}

// Works from the counters alone and ignores the completed flag. With expected 2 and done 1 it is
// false; at done 2 it turns true, unless the job is held.
static Bool QuillonJobIsComplete(const QuillonJobState *s) {
  return !s->held && s->done >= s->expected;
}

// --- Completion --------------------------------------------------------------------

// Completion proper: the flag, event 2, the wake-up. With the job's lock held.
static void QuillonJobFinishCompletion(QuillonJobState *s) {
  // Set before the event fires, so a completion check made from inside a callback finds the job
  // completed and does not start another.
  s->completed = TRUE;
  QuillonHandle_FireEvent(s->rec, QUILLON_EVENT_JOB_COMPLETED, 0);
  if (s->wakeupOpened) {
    QuillonWakeup_Signal(&s->wakeup);
  }
}

// Runs on the poll loop and checks the state afresh under the lock, because counts and resets may
// have happened since the operation was queued. Several of these can be queued for one job; the
// first sets completed and the others do nothing.
static void QuillonJobDeferredCompletion(QuillonAsyncOp *op) {
  QuillonJobAccess access(op->secondHandle);
  QuillonJobState *s = access.State();
  // A reset in between took the completion back; another one came first.
  if (s != NULL && QuillonJobIsComplete(s) && !s->completed) {
    QuillonJobFinishCompletion(s);
  }
  QuillonAsyncOp_Finish(QUILLON_OK, op); // drops the job's reference
}

// Run whenever a count changes or a hold ends, with the job's lock held. A job
// completes once: further counts change nothing until it is reset. Standalone,
// the completion runs on the poll loop; when nothing runs the loop, and
// embedded, at once.
static void QuillonJobCheckComplete(QuillonJobState *s) {
  if (!QuillonJobIsComplete(s) || s->completed) {
    return;
  }
  if (!QuillonLib_IsEmbedded() && QuillonAsyncOp_IsStarted()) {
    QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_DEFERRED, QuillonJobDeferredCompletion,
                                              NULL, 0, 0);
    // The queued operation outlives this call, so it holds its own reference to keep the job alive
    // until the deferred completion has run.
    QuillonHandle_AddRef(s->rec->id);
    op->secondHandle = s->rec->id;
    QuillonAsyncOp_Queue(op);
    return;
  }
  QuillonJobFinishCompletion(s);
}

// Starts a new round: one expected operation, no results, no hold. The client data and an opened
// wake-up survive, so a descriptor handed out earlier remains in use.
static void QuillonJobResetState(QuillonJobState *s) {
  QuillonJobDropResults(s);
  s->held = FALSE;
  s->completed = FALSE;
  s->expected = 1;
  s->done = 0;
  s->progressTotal = s->progressDone = s->lastPercent = 0;
  // Removes the signal of the finished round, which would otherwise wake the next waiter at once.
  if (s->wakeupOpened) {
    QuillonWakeup_Drain(&s->wakeup);
  }
}

// --- The type ----------------------------------------------------------------------

static void QuillonJobDestroy(void *data) {
  QuillonJobState *s = static_cast<QuillonJobState *>(data);
  QuillonJobDropResults(s);
  QuillonWakeup_Close(&s->wakeup);
  free(s);
}

// The selected result's list, or null if the job has no result or its state isn't attached yet.
// The typed getters below turn that null into QUILLON_ERROR_BAD_VM_INDEX.
static QuillonPropertyList *QuillonJobCurrentList(QuillonHandleRecord *rec) {
  QuillonJobState *s = static_cast<QuillonJobState *>(rec->privateData);
  return s != NULL && s->current != NULL ? s->current->list : NULL;
}

// Like the other getters here, asks for index 0, the first value under the id. Further values of a
// repeated id are reached through QuillonJob_GetResultListString.
static QuillonErrorCode QuillonJobGetString(QuillonHandleRecord *rec, int32 id, char **out) {
  QuillonPropertyList *list = QuillonJobCurrentList(rec);
  return list != NULL ? QuillonPropertyList_GetString(list, id, 0, out)
                      : QUILLON_ERROR_BAD_VM_INDEX;
}

static QuillonErrorCode QuillonJobGetInt(QuillonHandleRecord *rec, int32 id, int32 *out) {
  QuillonPropertyList *list = QuillonJobCurrentList(rec);
  return list != NULL ? QuillonPropertyList_GetInt(list, id, 0, out) : QUILLON_ERROR_BAD_VM_INDEX;
}

static QuillonErrorCode QuillonJobGetBool(QuillonHandleRecord *rec, int32 id, Bool *out) {
  QuillonPropertyList *list = QuillonJobCurrentList(rec);
  return list != NULL ? QuillonPropertyList_GetBool(list, id, 0, out) : QUILLON_ERROR_BAD_VM_INDEX;
}

static QuillonErrorCode QuillonJobGetHandle(QuillonHandleRecord *rec, int32 id,
                                            QuillonHandle *out) {
  QuillonPropertyList *list = QuillonJobCurrentList(rec);
  return list != NULL ? QuillonPropertyList_GetHandle(list, id, 0, out)
                      : QUILLON_ERROR_BAD_VM_INDEX;
}

static QuillonErrorCode QuillonJobGetInt64(QuillonHandleRecord *rec, int32 id, int64 *out) {
  QuillonPropertyList *list = QuillonJobCurrentList(rec);
  return list != NULL ? QuillonPropertyList_GetInt64(list, id, 0, out) : QUILLON_ERROR_BAD_VM_INDEX;
}

// The table through which generic handle code reaches a job. Entries not set here stay null from
// the initializer.
QuillonHandleOps QuillonJobInt_TypeOps(void) {
  QuillonHandleOps ops = {};
  ops.getString = QuillonJobGetString;
  ops.getInt = QuillonJobGetInt;
  ops.getBool = QuillonJobGetBool;
  ops.getHandle = QuillonJobGetHandle;
  ops.getInt64 = QuillonJobGetInt64;
  ops.destroy = QuillonJobDestroy;
  return ops;
}

// Creates a job that expects one operation, so without a hold a single QuillonJob_Complete or
// QuillonJob_OpDone completes it. The handle is written to out only after the state is attached;
// on failure out is left untouched.
QuillonErrorCode QuillonJob_Create(QuillonHandle *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle id = 0;
  QuillonHandleRecord *rec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_JOB, NULL, NULL, &id);
  if (rec == NULL) {
    return QUILLON_TOO_MANY_HANDLES;
  }
  QuillonJobState *s = static_cast<QuillonJobState *>(Util_SafeCalloc(1, sizeof *s));
  s->rec = rec;
  s->expected = 1;
  // The zeroed allocation would leave descriptor 0, which is a valid one. The destructor closes
  // the wake-up whether or not it was opened, so unopened must be distinguishable.
  s->wakeup.readFd = s->wakeup.writeFd = -1;
  rec->privateData = s;
  *out = id;
  return QUILLON_OK;
}

// --- Waiting and questions ---------------------------------------------------------

static QuillonErrorCode QuillonJobErrorOf(QuillonJobState *s) {
  int32 error;
  if (s->current == NULL || QuillonPropertyList_GetInt(s->current->list, QUILLON_PROP_JOB_ERROR, 0,
                                                       &error) != QUILLON_OK) {
    return QUILLON_ERROR_BAD_VM_INDEX;
  }
  return error;
}

// Opens the wake-up on first use and reuses it afterwards. A failed open leaves the flag false, so
// a later call tries again.
static Bool QuillonJobOpenWakeup(QuillonJobState *s) {
  if (!s->wakeupOpened) {
    s->wakeupOpened = QuillonWakeup_Open(&s->wakeup);
  }
  return s->wakeupOpened;
}

// Blocks until the counters say complete, then returns the selected result's error. Standalone, it
// can return before the deferred completion has fired the event, because it tests the counters and
// not the completed flag.
QuillonErrorCode QuillonJob_Wait(QuillonHandle job) {
  void *data = NULL;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(job, QUILLON_HANDLETYPE_JOB, &data);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonJobState *s = static_cast<QuillonJobState *>(data);
  QuillonHandle_Lock(rec);
  // Opened under the lock and before the first check: a completion signals only an opened wake-up,
  // so one that came between check and open would go unnoticed.
  if (!QuillonJobOpenWakeup(s)) {
    QuillonHandle_Unlock(rec);
    return QUILLON_FAIL;
  }
  while (!QuillonJobIsComplete(s)) {
    // Drained while the lock is still held. A completion needs that lock, so its signal lands
    // after the drain and ends the wait below, even if it arrives before the wait begins.
    QuillonWakeup_Drain(&s->wakeup);
    // The lock must be free during the wait, or no other thread could report an operation. The
    // counters are checked again once it is retaken, as a wake-up by itself doesn't prove
    // completion.
    QuillonHandle_Unlock(rec);
    QuillonWakeup_Wait(&s->wakeup);
    QuillonHandle_Lock(rec);
  }
  QuillonErrorCode err = QuillonJobErrorOf(s);
  QuillonHandle_Unlock(rec);
  return err;
}

// Can report TRUE before the completion event has been delivered, for the same reason as
// QuillonJob_Wait.
QuillonErrorCode QuillonJob_IsComplete(QuillonHandle job, Bool *complete) {
  QuillonJobAccess a(job);
  if (a.State() == NULL || complete == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *complete = QuillonJobIsComplete(a.State());
  return QUILLON_OK;
}

// Gives the caller's own poll loop the read end of the wake-up, opening it if needed. The job
// keeps ownership and closes it when destroyed.
int QuillonJob_GetWakeupFd(QuillonHandle job) {
  QuillonJobAccess a(job);
  if (a.State() == NULL || !QuillonJobOpenWakeup(a.State())) {
    return -1;
  }
  return a.State()->wakeup.readFd;
}

QuillonErrorCode QuillonJob_GetClientData(QuillonHandle job, void **clientData) {
  QuillonJobAccess a(job);
  if (a.State() == NULL || clientData == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *clientData = a.State()->clientData;
  return QUILLON_OK;
}

QuillonErrorCode QuillonJob_SetClientData(QuillonHandle job, void *clientData) {
  QuillonJobAccess a(job);
  if (a.State() == NULL) {
    return QUILLON_INVALID_ARG;
  }
  a.State()->clientData = clientData;
  return QUILLON_OK;
}

QuillonErrorCode QuillonJob_GetError(QuillonHandle job) {
  QuillonJobAccess a(job);
  return a.State() != NULL ? QuillonJobErrorOf(a.State()) : QUILLON_INVALID_ARG;
}

// Reports the done counter, not the length of the result chain. QuillonJob_OpDone raises it
// without adding a result, and QuillonJob_AddResult adds a result without raising it.
QuillonErrorCode QuillonJob_GetNumResults(QuillonHandle job, int32 *count) {
  QuillonJobAccess a(job);
  if (a.State() == NULL || count == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *count = a.State()->done;
  return QUILLON_OK;
}

// Chooses the result that the property getters and QuillonJob_GetError read. An index past the end
// fails and keeps the earlier selection.
QuillonErrorCode QuillonJob_SelectResult(QuillonHandle job, int32 index) {
  QuillonJobAccess a(job);
  QuillonJobState *s = a.State();
  if (s == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonJobResult *r = s->head;
  for (int32 i = 0; i < index && r != NULL; i++) {
    r = r->next;
  }
  if (r == NULL) {
    return QUILLON_ERROR_BAD_VM_INDEX;
  }
  s->current = r;
  return QUILLON_OK;
}

// Finds the zero-based position by walking the chain, the same numbering QuillonJob_SelectResult
// takes; -1 for an invalid job or one without results.
int32 QuillonJob_GetCurrentResultIndex(QuillonHandle job) {
  QuillonJobAccess a(job);
  QuillonJobState *s = a.State();
  if (s == NULL || s->current == NULL) {
    return -1;
  }
  int32 index = 0;
  for (QuillonJobResult *r = s->head; r != NULL && r != s->current; r = r->next) {
    index++;
  }
  return index;
}

// Percentage that doesn't go backwards between resets. 50 of 200 gives 25; if the total then grows
// to 400 the quotient is 12, but 25 is reported again.
QuillonErrorCode QuillonJob_GetProgress(QuillonHandle job, int32 *percent) {
  QuillonJobAccess a(job);
  QuillonJobState *s = a.State();
  if (s == NULL || percent == NULL) {
    return QUILLON_INVALID_ARG;
  }
  int32 p = 0;
  // 100 is kept for a complete job. When progressDone reaches the total earlier, p stays 0 and the
  // floor below repeats the last reported value.
  if (QuillonJobIsComplete(s)) {
    p = 100;
  } else if (s->progressTotal > 0 && s->progressDone < s->progressTotal) {
    // Multiplied in 64 bits, since progressDone * 100 exceeds an int32 from about 21.5 million on.
    p = (int32)((int64)s->progressDone * 100 / s->progressTotal);
  }
  if (p < s->lastPercent) {
    p = s->lastPercent;
  }
  s->lastPercent = p;
  *percent = p;
  return QUILLON_OK;
}

QuillonErrorCode QuillonJob_SetProgressTotal(QuillonHandle job, int32 total) {
  QuillonJobAccess a(job);
  if (a.State() == NULL) {
    return QUILLON_INVALID_ARG;
  }
  a.State()->progressTotal = total;
  return QUILLON_OK;
}

QuillonErrorCode QuillonJob_SetProgressDone(QuillonHandle job, int32 done) {
  QuillonJobAccess a(job);
  if (a.State() == NULL) {
    return QUILLON_INVALID_ARG;
  }
  a.State()->progressDone = done;
  return QUILLON_OK;
}

// --- Counting ----------------------------------------------------------------------

QuillonErrorCode QuillonJob_Reset(QuillonHandle job) {
  QuillonJobAccess a(job);
  if (a.State() == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonJobResetState(a.State());
  return QUILLON_OK;
}

// Lets a caller reuse a finished job while leaving one in progress alone, with its counts and
// results.
QuillonErrorCode QuillonJob_ResetIfCompleted(QuillonHandle job) {
  QuillonJobAccess a(job);
  if (a.State() == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // Standalone, a job whose operations have all reported reads as complete
  // before its deferred completion has run; it is reused all the same.
  if (a.State()->completed || QuillonJobIsComplete(a.State())) {
    // A deferred completion still queued from the old round finds the reset counters unmet and
    // fires nothing.
    QuillonJobResetState(a.State());
  }
  return QUILLON_OK;
}

// Opens a round with an unknown number of operations: call this, then QuillonJob_ExpectMore for
// each operation, then QuillonJob_EndHold. With two announced and one done during the hold,
// EndHold sees 1 of 2 and waits; the second report completes the job.
QuillonErrorCode QuillonJob_BeginHold(QuillonHandle job) {
  QuillonJobAccess a(job);
  QuillonJobState *s = a.State();
  if (s == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonJobResetState(s);
  s->held = TRUE;
  // Overrides the reset's default of 1, as each operation is announced separately.
  s->expected = 0;
  s->done = 0;
  return QUILLON_OK;
}

// Announce an operation before it can report, and before the hold ends; otherwise the counters may
// match too early. Raising the count doesn't clear the flag of a job that has already completed.
QuillonErrorCode QuillonJob_ExpectMore(QuillonHandle job) {
  QuillonJobAccess a(job);
  if (a.State() == NULL) {
    return QUILLON_INVALID_ARG;
  }
  a.State()->expected++;
  return QUILLON_OK;
}

QuillonErrorCode QuillonJob_EndHold(QuillonHandle job) {
  QuillonJobAccess a(job);
  QuillonJobState *s = a.State();
  if (s == NULL) {
    return QUILLON_INVALID_ARG;
  }
  s->held = FALSE;
  // Operations may all have finished during the hold, in which case no later report would trigger
  // the check. With none announced, 0 >= 0 completes the job here.
  QuillonJobCheckComplete(s);
  return QUILLON_OK;
}

// Ends the round without waiting for outstanding operations, by ending any hold and setting the
// counter to its target. No result is added, so the error is that of whatever result is already
// selected.
QuillonErrorCode QuillonJob_CompleteAll(QuillonHandle job) {
  QuillonJobAccess a(job);
  QuillonJobState *s = a.State();
  if (s == NULL) {
    return QUILLON_INVALID_ARG;
  }
  s->held = FALSE;
  s->done = s->expected;
  QuillonJobCheckComplete(s);
  return QUILLON_OK;
}

// Counts an operation that has no result of its own to add; those with one go through
// QuillonJob_Complete.
QuillonErrorCode QuillonJob_OpDone(QuillonHandle job) {
  QuillonJobAccess a(job);
  QuillonJobState *s = a.State();
  if (s == NULL) {
    return QUILLON_INVALID_ARG;
  }
  s->done++;
  QuillonJobCheckComplete(s);
  return QUILLON_OK;
}

// --- Results -----------------------------------------------------------------------

static void QuillonJobAddResult(QuillonJobState *s, QuillonHandle handle, QuillonErrorCode error) {
  QuillonJobResult *r = static_cast<QuillonJobResult *>(Util_SafeCalloc(1, sizeof *r));
  r->list = QuillonPropertyList_New();
  QuillonPropertyList_SetHandle(r->list, QUILLON_PROP_JOB_HANDLE, handle);
  QuillonPropertyList_SetInt(r->list, QUILLON_PROP_JOB_ERROR, error);
  if (s->newest != NULL) {
    s->newest->next = r;
  } else {
    s->head = r;
  }
  s->newest = r;
  // The first result is selected automatically, so a job with one result needs no
  // QuillonJob_SelectResult. Later ones leave the selection where it is.
  if (s->current == NULL) {
    s->current = r;
  }
}

// Adds a result without counting it. Properties can then be filled in with the setters below, and
// QuillonJob_OpDone called last, so that completion finds the result whole.
QuillonErrorCode QuillonJob_AddResult(QuillonHandle job, QuillonHandle handle,
                                      QuillonErrorCode error) {
  QuillonJobAccess a(job);
  if (a.State() == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonJobAddResult(a.State(), handle, error);
  return QUILLON_OK;
}

// The newest result's list (null without result) of a locked job.
#define QUILLON_JOB_NEWEST(a)                                                                      \
  ((a).State() != NULL && (a).State()->newest != NULL ? (a).State()->newest->list : NULL)

// Lets set fill in one property of the newest result; nothing without one.
template <typename Set>
static QuillonErrorCode QuillonJobSetNewest(QuillonHandle job, Set set) {
  QuillonJobAccess a(job);
  if (a.State() == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonPropertyList *list = QUILLON_JOB_NEWEST(a);
  // The setter runs under the job's lock and before this returns, which is why the lambdas below
  // may capture their arguments by reference.
  return list != NULL ? set(list) : QUILLON_OK;
}

QuillonErrorCode QuillonJob_SetResultInt(QuillonHandle job, QuillonPropertyId id, int32 value) {
  return QuillonJobSetNewest(job, [&](QuillonPropertyList *list) {
    return QuillonPropertyList_SetInt(list, id, value);
  });
}

QuillonErrorCode QuillonJob_SetResultString(QuillonHandle job, QuillonPropertyId id,
                                            const char *value) {
  return QuillonJobSetNewest(job, [&](QuillonPropertyList *list) {
    return QuillonPropertyList_SetString(list, id, value);
  });
}

QuillonErrorCode QuillonJob_SetResultBool(QuillonHandle job, QuillonPropertyId id, Bool value) {
  return QuillonJobSetNewest(job, [&](QuillonPropertyList *list) {
    return QuillonPropertyList_SetBool(list, id, value);
  });
}

QuillonErrorCode QuillonJob_SetResultHandle(QuillonHandle job, QuillonPropertyId id,
                                            QuillonHandle value) {
  return QuillonJobSetNewest(job, [&](QuillonPropertyList *list) {
    return QuillonPropertyList_SetHandle(list, id, value);
  });
}

QuillonErrorCode QuillonJob_SetResultInt64(QuillonHandle job, QuillonPropertyId id, int64 value) {
  return QuillonJobSetNewest(job, [&](QuillonPropertyList *list) {
    return QuillonPropertyList_SetInt64(list, id, value);
  });
}

QuillonErrorCode QuillonJob_SetResultBlob(QuillonHandle job, QuillonPropertyId id, int32 size,
                                          const uint8 *data) {
  return QuillonJobSetNewest(job, [&](QuillonPropertyList *list) {
    return QuillonPropertyList_SetBlob(list, id, size, data);
  });
}

// Adds another value under the id, building a list that QuillonJob_GetResultListCount and
// QuillonJob_GetResultListString read back by index.
QuillonErrorCode QuillonJob_AppendResultString(QuillonHandle job, QuillonPropertyId id,
                                               const char *value) {
  QuillonJobAccess a(job);
  if (a.State() == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonPropertyList *list = QUILLON_JOB_NEWEST(a);
  if (list != NULL) {
    QuillonPropertyEntry *e;
    QuillonPropertyList_Append(list, id, QUILLON_PROPTYPE_STRING, &e);
    // The entry gets its own copy, so the caller's string needn't outlive the call.
    e->value.s = Util_SafeStrdup(value);
  }
  return QUILLON_OK;
}

QuillonErrorCode QuillonJob_Complete(QuillonHandle job, QuillonHandle handle,
                                     QuillonErrorCode error) {
  QuillonJobAccess a(job);
  QuillonJobState *s = a.State();
  if (s == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // The result goes in before the count: the check may fire the event at once, and its callback or
  // a waiter must find the result there.
  QuillonJobAddResult(s, handle, error);
  s->done++;
  QuillonJobCheckComplete(s);
  return QUILLON_OK;
}

// Adds the result, lets set fill in one property, and counts the operation.
template <typename Set>
static QuillonErrorCode QuillonJobCompleteWith(QuillonHandle job, QuillonHandle handle,
                                               QuillonErrorCode error, Set set) {
  QuillonJobAccess a(job);
  QuillonJobState *s = a.State();
  if (s == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // After this call newest is the node just added, so set fills in this operation's result and not
  // an earlier one. It must run before the count for the same reason as in QuillonJob_Complete.
  QuillonJobAddResult(s, handle, error);
  set(s->newest->list);
  s->done++;
  QuillonJobCheckComplete(s);
  return QUILLON_OK;
}

QuillonErrorCode QuillonJob_CompleteWithInt(QuillonHandle job, QuillonHandle handle,
                                            QuillonErrorCode error, QuillonPropertyId id,
                                            int32 value) {
  return QuillonJobCompleteWith(job, handle, error, [&](QuillonPropertyList *list) {
    QuillonPropertyList_SetInt(list, id, value);
  });
}

QuillonErrorCode QuillonJob_CompleteWithString(QuillonHandle job, QuillonHandle handle,
                                               QuillonErrorCode error, QuillonPropertyId id,
                                               const char *value) {
  return QuillonJobCompleteWith(job, handle, error, [&](QuillonPropertyList *list) {
    QuillonPropertyList_SetString(list, id, value);
  });
}

QuillonErrorCode QuillonJob_CompleteWithBool(QuillonHandle job, QuillonHandle handle,
                                             QuillonErrorCode error, QuillonPropertyId id,
                                             Bool value) {
  return QuillonJobCompleteWith(job, handle, error, [&](QuillonPropertyList *list) {
    QuillonPropertyList_SetBool(list, id, value);
  });
}

QuillonErrorCode QuillonJob_CompleteWithHandle(QuillonHandle job, QuillonHandle handle,
                                               QuillonErrorCode error, QuillonPropertyId id,
                                               QuillonHandle value) {
  return QuillonJobCompleteWith(job, handle, error, [&](QuillonPropertyList *list) {
    QuillonPropertyList_SetHandle(list, id, value);
  });
}

// Passes the id's entries from the source's newest result to the destination's, through a move and
// not a copy, so don't count on the source still having them. Unlike the setters, it reports an
// error if either job lacks a result.
QuillonErrorCode QuillonJob_CopyResultList(QuillonHandle source, QuillonPropertyId id,
                                           QuillonHandle destination) {
  QuillonJobAccess from(source);
  QuillonJobAccess to(destination);
  QuillonPropertyList *fromList = QUILLON_JOB_NEWEST(from);
  QuillonPropertyList *toList = QUILLON_JOB_NEWEST(to);
  if (fromList == NULL || toList == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonPropertyList_MoveEntries(fromList, id, toList);
  return QUILLON_OK;
}

// An invalid job, a job without results and an id that isn't present all give 0.
int32 QuillonJob_GetResultListCount(QuillonHandle job, QuillonPropertyId id) {
  QuillonJobAccess a(job);
  QuillonPropertyList *list = QUILLON_JOB_NEWEST(a);
  return list != NULL ? QuillonPropertyList_CountId(list, id) : 0;
}

// Reads from the newest result, not the selected one, so QuillonJob_SelectResult has no influence
// here. A job without results gives QUILLON_ERROR_BAD_VM_INDEX, an invalid job
// QUILLON_INVALID_ARG.
QuillonErrorCode QuillonJob_GetResultListString(QuillonHandle job, QuillonPropertyId id,
                                                int32 index, char **out) {
  QuillonJobAccess a(job);
  if (a.State() == NULL || out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonPropertyList *list = QUILLON_JOB_NEWEST(a);
  if (list == NULL) {
    return QUILLON_ERROR_BAD_VM_INDEX;
  }
  return QuillonPropertyList_GetString(list, id, index, out);
}
