// The operation queue: workers on the console poll loop, starts and finishes,
// the embedded library, ids, and the waits on the loop.
#include "apps/lib/quillon/quillonAsyncOp.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "apps/lib/quillon/quillonAsyncOpInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "lib/user/poll.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace {

// What an operation's start and completion saw.
struct Trace {
  // A promise takes only one value, and a second set_value throws, so one Trace serves at most one
  // started operation.
  std::promise<std::thread::id> started;
  int completions = 0;
  // -1 stands for "no completion has run"; the case table of the watched command compares against
  // the same value.
  QuillonErrorCode error = -1;
};
// Starts and completions are plain function pointers without room for test data, so they reach the
// current Trace through this pointer. Set it before queueing, and keep the Trace alive until the
// operation has ended.
Trace *trace;

// The operation stays in the running list after this start, so the test itself must get it
// finished.
void StartAndStay(QuillonAsyncOp *op) {
  (void)op;
  trace->started.set_value(std::this_thread::get_id());
}
// The promise is set before the finish, so a thread released by it may run ahead of the
// completion. A test must wait for the job before it reads the completion count.
void StartAndFinish(QuillonAsyncOp *op) {
  trace->started.set_value(std::this_thread::get_id());
  QuillonAsyncOp_Finish(QUILLON_FILE_ERROR, op);
}
// The trace is written before the standard completion gives the job its result; a thread returning
// from QuillonJob_Wait therefore finds the count and error already in place.
void NoteCompletion(QuillonErrorCode error, QuillonAsyncOp *op, QuillonHandle job) {
  trace->completions++;
  trace->error = error;
  QuillonAsyncOp_StandardCompletion(error, op, job);
}

class QuillonAsyncOpTest : public qtest::QuillonWorkersTest {
 protected:
  void SetUp() override {
    workers_ = 0;
    QuillonWorkersTest::SetUp();
    trace = &trace_;
    ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
  }
  // Waiting first keeps a late completion from using trace_ or job_ after they go. A test that
  // leaves an operation running blocks here for good.
  void TearDown() override {
    QuillonAsyncOp_WaitAllEnded();
    QuillonHandle_Release(job_);
    QuillonWorkersTest::TearDown();
  }
  Trace trace_;
  QuillonHandle job_ = 0;
};

TEST_F(QuillonAsyncOpTest, ACountOfNoWorkersStartsOne) {
  EXPECT_EQ(QuillonAsyncOpInt_WorkerCount(), 1);
  EXPECT_TRUE(QuillonAsyncOp_IsStarted());
}

TEST_F(QuillonAsyncOpTest, AnOperationQueuedWhileTheLoopSleepsStartsOnAWorker) {
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_VM_HANDLE, StartAndFinish, NoteCompletion, 0,
                                            job_);
  std::future<std::thread::id> started = trace_.started.get_future();
  QuillonAsyncOp_Queue(op); // the worker sleeps in poll(): only pipe A wakes it
  ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // In the standalone library the start belongs to a worker, never to the thread that queued the
  // operation.
  EXPECT_NE(started.get(), std::this_thread::get_id());
  EXPECT_EQ(QuillonJob_Wait(job_), QUILLON_FILE_ERROR);
  EXPECT_EQ(trace_.completions, 1);
}

TEST_F(QuillonAsyncOpTest, AnOperationFinishedWhilePendingCallsNoCompletion) {
  QuillonAsyncOp_LockPoll(); // no turn runs meanwhile
  // The job is passed both as VM and as job, so the operation takes two references on one handle.
  // The count falling back to 1 at the end shows that both were given back.
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_VM_HANDLE, StartAndFinish, NoteCompletion,
                                            job_, job_);
  QuillonAsyncOp_Queue(op);
  EXPECT_FALSE(QuillonAsyncOp_IsRunning(op));
  QuillonAsyncOp_Finish(QUILLON_OK, op);
  QuillonAsyncOp_UnlockPoll();
  EXPECT_EQ(trace_.completions, 0);
  EXPECT_EQ(QuillonJob_GetError(job_), QUILLON_ERROR_BAD_VM_INDEX); // no result
  EXPECT_EQ(QuillonHandle_GetRefCount(job_), 1);                    // its references went with it
}

TEST_F(QuillonAsyncOpTest, FinishingTheLastOperationWakesTheWaiterForTheEnd) {
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_VM_HANDLE, StartAndStay, NoteCompletion, 0,
                                            job_);
  std::future<std::thread::id> started = trace_.started.get_future();
  QuillonAsyncOp_Queue(op);
  ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(QuillonAsyncOp_IsRunning(op));
  // The id is copied now because finishing frees the operation, and op must not be read after
  // that.
  uint32 id = op->id;
  EXPECT_NE(id, 0u);
  EXPECT_EQ(QuillonAsyncOp_FindById(id), op);
  EXPECT_EQ(QuillonAsyncOp_FindById(0), nullptr);
  std::future<void> ended = std::async(std::launch::async, [] { QuillonAsyncOp_WaitAllEnded(); });
  // The zero timeout only probes. Whether or not the new thread has reached its wait yet, it
  // cannot have returned while the operation is running.
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  QuillonAsyncOp_Finish(QUILLON_OK, op);
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(QuillonAsyncOp_FindById(id), nullptr); // an id of the past finds nothing
  EXPECT_EQ(trace_.completions, 1);
  EXPECT_EQ(QuillonJob_Wait(job_), QUILLON_OK);
}

TEST_F(QuillonAsyncOpTest, StoppingFinishesWhatIsLeftWithFail) {
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_VM_HANDLE, StartAndStay, NoteCompletion, 0,
                                            job_);
  std::future<std::thread::id> started = trace_.started.get_future();
  QuillonAsyncOp_Queue(op);
  ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The workers are joined before the leftovers are finished, all within this call, so the trace
  // can be read without further waiting.
  QuillonAsyncOp_StopWorkers();
  EXPECT_EQ(trace_.error, QUILLON_FAIL);
  EXPECT_FALSE(QuillonAsyncOp_IsStarted());
  // Without the machinery an operation fails at once.
  trace_.completions = 0;
  // Only the completion may run for this one: if StartAndStay ran again, it would set the same
  // promise twice and throw.
  QuillonAsyncOp *late = QuillonAsyncOp_Alloc(QUILLON_OP_VM_HANDLE, StartAndStay, NoteCompletion, 0,
                                              job_);
  QuillonAsyncOp_Queue(late);
  EXPECT_EQ(trace_.completions, 1);
  EXPECT_EQ(trace_.error, QUILLON_FAIL);
  ASSERT_EQ(QuillonAsyncOp_StartWorkers(1), QUILLON_OK); // for the fixture's stop
}

TEST_F(QuillonAsyncOpTest, CancellingAVmsOperationsSparesTheExemptAndTheGivenOne) {
  QuillonHandle vm = 0;
  ASSERT_NE(QuillonHandle_Alloc(QUILLON_HANDLETYPE_VM, nullptr, nullptr, &vm), nullptr);
  // Holding the poll mutex keeps all three operations pending. If workers started them, the shared
  // promise would be set more than once.
  QuillonAsyncOp_LockPoll();
  QuillonAsyncOp *ops[3];
  for (QuillonAsyncOp *&op : ops) {
    op = QuillonAsyncOp_Alloc(QUILLON_OP_VM_HANDLE, StartAndStay, NoteCompletion, vm, 0);
    QuillonAsyncOp_Queue(op);
  }
  ops[1]->flags |= QUILLON_OP_EXEMPT;
  QuillonAsyncOp_CancelForVM(vm, ops[2]); // ops[0] was pending: gone without completion
  // The two spared operations are still queued and valid. Discarding them empties the queue for
  // TearDown without a completion, so the count of 0 below covers both ways of removal.
  QuillonAsyncOp_Discard(ops[1]);
  QuillonAsyncOp_Discard(ops[2]);
  QuillonAsyncOp_UnlockPoll();
  EXPECT_EQ(trace_.completions, 0);
  QuillonHandle_Release(vm);
}

TEST_F(QuillonAsyncOpTest, AWaitOfTheDatabaseSpendsItsBudgetOnTurns) {
  int32 remaining = -1;
  QuillonAsyncOp_VmdbWait(&remaining);
  EXPECT_EQ(remaining, -1); // no limit: never lowered
  remaining = 0;
  QuillonAsyncOp_VmdbWait(&remaining);
  EXPECT_EQ(remaining, 0);
  remaining = 1000000;
  QuillonAsyncOp_VmdbWait(&remaining);
  EXPECT_LE(remaining, 1000000);
  // One turn sleeps at most 100 ms, so about 999900 is the expected rest; the margin of 60000
  // allows for a heavily loaded machine.
  EXPECT_GT(remaining, 1000000 - 60000);
}

// Embedded: the queue runs in the thread that fills it.
class QuillonAsyncOpEmbedded : public qtest::QuillonEmbeddedTest {};

TEST_F(QuillonAsyncOpEmbedded, AQueuedOperationHasRunBeforeQueueReturns) {
  Trace t;
  trace = &t;
  QuillonHandle job;
  ASSERT_EQ(QuillonJob_Create(&job), QUILLON_OK);
  std::future<std::thread::id> started = t.started.get_future();
  QuillonAsyncOp_Queue(
      QuillonAsyncOp_Alloc(QUILLON_OP_VM_HANDLE, StartAndFinish, NoteCompletion, 0, job));
  // A wait of zero seconds succeeds only if the start already ran inside QuillonAsyncOp_Queue.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(started.get(), std::this_thread::get_id());
  EXPECT_EQ(t.completions, 1);
  Bool complete = FALSE;
  QuillonJob_IsComplete(job, &complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(QuillonJob_GetError(job), QUILLON_FILE_ERROR);
  QuillonHandle_Release(job);
}

TEST_F(QuillonAsyncOpEmbedded, AWatchedCommandFinishesItsOperationByItsStatus) {
  VmdbScript db;
  ASSERT_EQ(db.Run("decl /cmd/ node\ndecl /cmd/##/ node\ndecl /cmd/##/status/ str\n"
                   "set /cmd/##1/status/ inProgress\n")
                .find("=> -"),
            std::string::npos);
  struct Case {
    const char *status;
    QuillonErrorCode error; // -1: still running
  };
  const Case cases[] = {{"inProgress", -1}, {"done", QUILLON_OK}, {"error", QUILLON_FAIL}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    Trace t;
    trace = &t;
    QuillonHandle job;
    ASSERT_EQ(QuillonJob_Create(&job), QUILLON_OK);
    QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_VM_HANDLE, StartAndStay, NoteCompletion, 0,
                                              job);
    // The context and the path must both be set before the watch is registered. The operation owns
    // them from here on, hence the strdup rather than a literal.
    ASSERT_EQ(Vmdb_AllocCtx(db.db(), &op->ctx), 0);
    op->commandPath = strdup("/cmd/##1/");
    op->keepCommand = TRUE;
    ASSERT_EQ(QuillonAsyncOp_WatchCommand(op), QUILLON_OK);
    QuillonAsyncOp_Queue(op);
    // The pointer is fetched while the operation is certainly alive: for "done" and "error" the
    // dispatch below finishes and frees it, so op is not touched again in those cases.
    VmdbCtx *ctx = op->ctx;
    db.Run(std::string("set /cmd/##1/status/ ") + c.status);
    VmdbCtxDispatchCallbacks(ctx);
    EXPECT_EQ(t.completions, c.error == -1 ? 0 : 1);
    EXPECT_EQ(t.error, c.error);
    if (c.error == -1) {
      // With "inProgress" the operation is still running and must end before t leaves scope, since
      // its completion writes through trace. The status is then put back for the next case.
      QuillonAsyncOp_Finish(QUILLON_OK, op);
      db.Run("set /cmd/##1/status/ inProgress");
    } else {
      EXPECT_EQ(QuillonJob_GetError(job), c.error);
    }
    QuillonHandle_Release(job);
  }
}

TEST(QuillonThreads, AThreadRunsItsFunctionAndStopsWhenJoined) {
  std::promise<void> ran;
  QuillonThread *t = QuillonThread_Create(
      [](QuillonThread *self) {
        static_cast<std::promise<void> *>(self->arg)->set_value();
        while (!self->stop.load()) {
          std::this_thread::yield();
        }
      },
      &ran);
  ASSERT_NE(t, nullptr);
  // Joining only after the function has signalled proves that it is the stop flag that ends its
  // loop. The join also keeps the promise on this stack alive for as long as the thread uses it.
  ran.get_future().wait();
  QuillonThread_Join(t);
}

} // namespace
