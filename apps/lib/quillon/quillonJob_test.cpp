// Jobs: counting with and without a hold, results and their lists, progress,
// waiting, and where the completion event runs.
#include "apps/lib/quillon/quillonJob.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonTestInt.h"

namespace {

// Counts completion events for the tests that run embedded, where the callback fires at once
// inside the reporting call, so a plain int can be checked right after it. SetUp zeroes it before
// it registers the callback, so every test starts from 0.
int completions;
void CountCompletion(QuillonHandle, int32 kind, QuillonHandle, void *) {
  // The comparison adds 1 for the completion event and 0 for any other kind.
  completions += kind == QUILLON_EVENT_JOB_COMPLETED;
}

// Gives each test a fresh job with the counting callback attached. The job is created after the
// base class has set up and released before the base class tears down.
class QuillonJobTest : public qtest::QuillonEmbeddedTest {
 protected:
  void SetUp() override {
    QuillonEmbeddedTest::SetUp();
    completions = 0;
    ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
    QuillonHandle_AddEventCallback(job_, QUILLON_EVENT_JOB_COMPLETED, CountCompletion, nullptr);
  }
  void TearDown() override {
    QuillonHandle_Release(job_);
    QuillonEmbeddedTest::TearDown();
  }
  Bool Complete() {
    // Starts as FALSE, so a call that fails without writing reads as not complete.
    Bool complete = FALSE;
    EXPECT_EQ(QuillonJob_IsComplete(job_, &complete), QUILLON_OK);
    return complete;
  }
  QuillonHandle job_ = 0;
};

TEST_F(QuillonJobTest, AHeldJobCompletesOnceWhenTheHoldEnds) {
  ASSERT_EQ(QuillonJob_BeginHold(job_), QUILLON_OK);
  // The hold starts at 0 expected operations, so the two calls raise it to 2.
  QuillonJob_ExpectMore(job_);
  QuillonJob_ExpectMore(job_);
  QuillonJob_Complete(job_, 0, QUILLON_OK);
  QuillonJob_Complete(job_, 0, QUILLON_FILE_NOT_FOUND);
  // Two of two operations have reported by now, so the hold alone keeps the job from completing.
  EXPECT_FALSE(Complete());
  EXPECT_EQ(completions, 0);
  ASSERT_EQ(QuillonJob_EndHold(job_), QUILLON_OK);
  EXPECT_TRUE(Complete());
  EXPECT_EQ(completions, 1);
  int32 count = 0;
  EXPECT_EQ(QuillonJob_GetNumResults(job_, &count), QUILLON_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(QuillonJob_GetError(job_), QUILLON_OK); // the first result is current
  EXPECT_EQ(QuillonJob_SelectResult(job_, 1), QUILLON_OK);
  EXPECT_EQ(QuillonJob_GetCurrentResultIndex(job_), 1);
  EXPECT_EQ(QuillonJob_GetError(job_), QUILLON_FILE_NOT_FOUND);
  // With two results the valid indexes are 0 and 1, so 2 is refused, while -3 falls back to the
  // first result.
  EXPECT_EQ(QuillonJob_SelectResult(job_, 2), QUILLON_ERROR_BAD_VM_INDEX);
  EXPECT_EQ(QuillonJob_SelectResult(job_, -3), QUILLON_OK);
  EXPECT_EQ(QuillonJob_GetCurrentResultIndex(job_), 0);
  EXPECT_EQ(QuillonJob_Wait(job_), QUILLON_OK); // complete already: at once
}

TEST_F(QuillonJobTest, AReusedJobLosesItsOldResults) {
  QuillonHandle list;
  ASSERT_EQ(QuillonPropertyList_Create(&list), QUILLON_OK);
  ASSERT_EQ(QuillonJob_CompleteWithString(job_, list, QUILLON_OK, 63005, "old"), QUILLON_OK);
  // One reference belongs to this test and one to the job's result; the reset below drops the
  // result and takes the count back to 1.
  EXPECT_EQ(QuillonHandle_GetRefCount(list), 2); // the result holds the handle
  ASSERT_EQ(QuillonJob_ResetIfCompleted(job_), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_GetRefCount(list), 1);
  EXPECT_EQ(QuillonJob_GetError(job_), QUILLON_ERROR_BAD_VM_INDEX);
  EXPECT_EQ(QuillonJob_GetCurrentResultIndex(job_), -1);
  EXPECT_FALSE(Complete());
  ASSERT_EQ(QuillonJob_Complete(job_, list, QUILLON_FILE_ERROR), QUILLON_OK);
  QuillonHandle about = 0;
  int32 error = 0;
  // Starts non-null, so the null check further down proves that the failed read wrote to it.
  char *text = (char *)"untouched";
  EXPECT_EQ(QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_HANDLE, &about,
                                        QUILLON_PROP_JOB_ERROR, &error, 0),
            QUILLON_OK);
  EXPECT_EQ(about, list);
  EXPECT_EQ(error, QUILLON_FILE_ERROR);
  EXPECT_EQ(QuillonHandle_GetProperties(job_, 63005, &text, 0), QUILLON_UNRECOGNIZED_PROPERTY);
  EXPECT_EQ(text, nullptr);
  // Reading the handle property gave out a reference of its own, which is released in addition to
  // the one from creating the list.
  QuillonHandle_Release(about);
  QuillonHandle_Release(list);
  // One completion came before the reset and one after it: the callback stays registered when the
  // results are dropped.
  EXPECT_EQ(completions, 2);
}

TEST_F(QuillonJobTest, EveryTypeOfResultReadsBackThroughTheJob) {
  ASSERT_EQ(QuillonJob_AddResult(job_, 0, QUILLON_OK), QUILLON_OK);
  // The value needs more than 32 bits; cut to 32 it would read back as 0x23456789.
  ASSERT_EQ(QuillonJob_SetResultInt64(job_, 63027, 0x123456789ll), QUILLON_OK);
  ASSERT_EQ(QuillonJob_SetResultBool(job_, 63033, TRUE), QUILLON_OK);
  // Adding a result does not count as a report. This call is the one report the job expects, and
  // it completes the job.
  ASSERT_EQ(QuillonJob_OpDone(job_), QUILLON_OK);
  int64 big = 0;
  Bool flag = FALSE;
  EXPECT_EQ(QuillonHandle_GetProperties(job_, 63027, &big, 63033, &flag, 0), QUILLON_OK);
  EXPECT_EQ(big, 0x123456789ll);
  EXPECT_TRUE(flag);
  // A 64-bit result the job does not hold.
  EXPECT_EQ(QuillonHandle_GetProperties(job_, 63028, &big, 0), QUILLON_UNRECOGNIZED_PROPERTY);
}

TEST_F(QuillonJobTest, ProgressNeverFalls) {
  QuillonJob_SetProgressTotal(job_, 10);
  int32 percent = -1;
  QuillonJob_SetProgressDone(job_, 5);
  EXPECT_EQ(QuillonJob_GetProgress(job_, &percent), QUILLON_OK);
  EXPECT_EQ(percent, 50);
  // 4 of 10 would be 40, below the 50 already given, so the answer stays at 50.
  QuillonJob_SetProgressDone(job_, 4);
  EXPECT_EQ(QuillonJob_GetProgress(job_, &percent), QUILLON_OK);
  EXPECT_EQ(percent, 50);
  QuillonJob_SetProgressDone(job_, 10);
  EXPECT_EQ(QuillonJob_GetProgress(job_, &percent), QUILLON_OK);
  EXPECT_EQ(percent, 50); // done is not below the total: no figure
  QuillonJob_Complete(job_, 0, QUILLON_OK);
  EXPECT_EQ(QuillonJob_GetProgress(job_, &percent), QUILLON_OK);
  EXPECT_EQ(percent, 100);
}

TEST_F(QuillonJobTest, ResultListsMoveBetweenJobs) {
  QuillonHandle other;
  ASSERT_EQ(QuillonJob_Create(&other), QUILLON_OK);
  EXPECT_EQ(QuillonJob_CopyResultList(job_, 63035, other), QUILLON_INVALID_ARG); // no results
  QuillonJob_AddResult(job_, 0, QUILLON_OK);
  QuillonJob_AppendResultString(job_, 63035, "one");
  QuillonJob_AppendResultString(job_, 63035, "two");
  QuillonJob_AddResult(other, 0, QUILLON_OK);
  QuillonJob_AppendResultString(other, 63035, "zero");
  // The source's "one" and "two" go behind the destination's "zero", which leaves the source list
  // empty and puts "two" at index 2.
  EXPECT_EQ(QuillonJob_CopyResultList(job_, 63035, other), QUILLON_OK);
  EXPECT_EQ(QuillonJob_GetResultListCount(job_, 63035), 0);
  ASSERT_EQ(QuillonJob_GetResultListCount(other, 63035), 3);
  char *s = nullptr;
  EXPECT_EQ(QuillonJob_GetResultListString(other, 63035, 2, &s), QUILLON_OK);
  EXPECT_STREQ(s, "two");
  free(s);
  // The count has no error code to return, so an invalid job reads as an empty list.
  EXPECT_EQ(QuillonJob_GetResultListCount(12345, 63035), 0);
  QuillonHandle_Release(other);
}

TEST_F(QuillonJobTest, InvalidJobsAreRefused) {
  QuillonHandle list;
  ASSERT_EQ(QuillonPropertyList_Create(&list), QUILLON_OK);
  // Three ways to be invalid: zero, a number no handle was given for, and a live handle of another
  // type.
  for (QuillonHandle bad : {0, 12345, list}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(QuillonJob_GetError(bad), QUILLON_INVALID_ARG);
    EXPECT_EQ(QuillonJob_Wait(bad), QUILLON_INVALID_ARG);
    EXPECT_EQ(QuillonJob_GetWakeupFd(bad), -1);
    EXPECT_EQ(QuillonJob_Complete(bad, 0, 0), QUILLON_INVALID_ARG);
  }
  QuillonHandle_Release(list);
  EXPECT_EQ(QuillonJob_Create(nullptr), QUILLON_INVALID_ARG);
}

using QuillonJobOnWorkers = qtest::QuillonWorkersTest;

// Carries the id of the callback's thread back to the test. A promise takes a value only once, so
// the job it is registered on may complete only once.
struct Seen {
  std::promise<std::thread::id> thread;
};
void NoteThread(QuillonHandle, int32, QuillonHandle, void *data) {
  static_cast<Seen *>(data)->thread.set_value(std::this_thread::get_id());
}

TEST_F(QuillonJobOnWorkers, ACompletionByTheCallersThreadFiresOnAWorker) {
  QuillonHandle job;
  ASSERT_EQ(QuillonJob_Create(&job), QUILLON_OK);
  Seen seen;
  std::future<std::thread::id> where = seen.thread.get_future();
  QuillonHandle_AddEventCallback(job, QUILLON_EVENT_JOB_COMPLETED, NoteThread, &seen);
  int fd = QuillonJob_GetWakeupFd(job);
  EXPECT_GE(fd, 0);
  ASSERT_EQ(QuillonJob_Complete(job, 0, QUILLON_VM_NOT_RUNNING), QUILLON_OK);
  // The time limit turns a lost event into a failure instead of a hang. Once the future is ready
  // the callback has stored its value in the local object.
  ASSERT_EQ(where.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id());
  EXPECT_EQ(QuillonJob_Wait(job), QUILLON_VM_NOT_RUNNING);
  QuillonHandle_Release(job);
}

TEST_F(QuillonJobOnWorkers, WaitReturnsOnceTheLastOperationHasReported) {
  QuillonHandle job;
  ASSERT_EQ(QuillonJob_Create(&job), QUILLON_OK);
  QuillonJob_BeginHold(job);
  QuillonJob_ExpectMore(job);
  QuillonJob_ExpectMore(job);
  // Ending the hold completes nothing here, because 0 of the 2 expected operations have reported;
  // the second report from the other thread does.
  QuillonJob_EndHold(job);
  std::thread reporter([job] {
    QuillonJob_Complete(job, 0, QUILLON_OK);
    QuillonJob_Complete(job, 0, QUILLON_FILE_ERROR);
  });
  EXPECT_EQ(QuillonJob_Wait(job), QUILLON_OK); // the current result is the first
  int32 count = 0;
  QuillonJob_GetNumResults(job, &count);
  EXPECT_EQ(count, 2);
  // Wait can return while the reporter is still inside its last call, so the thread is joined
  // before the job is released.
  reporter.join();
  QuillonHandle_Release(job);
}

// A job reused as soon as Wait has returned starts empty, also before its
// completion has run on a worker.
TEST_F(QuillonJobOnWorkers, AJobReusedRightAfterItsWaitStartsEmpty) {
  QuillonHandle job;
  ASSERT_EQ(QuillonJob_Create(&job), QUILLON_OK);
  // Many rounds vary the timing between the worker's handling of a completion and the next reset.
  // The error alternates, so a result left from the round before would show up as the wrong code
  // as well as a count of 2.
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE(round);
    // In the first round the job is new and not complete, so this call has nothing to drop.
    ASSERT_EQ(QuillonJob_ResetIfCompleted(job), QUILLON_OK);
    ASSERT_EQ(QuillonJob_Complete(job, 0, round % 2 == 0 ? QUILLON_OK : QUILLON_FILE_ERROR),
              QUILLON_OK);
    EXPECT_EQ(QuillonJob_Wait(job), round % 2 == 0 ? QUILLON_OK : QUILLON_FILE_ERROR);
    int32 count = 0;
    QuillonJob_GetNumResults(job, &count);
    ASSERT_EQ(count, 1) << "an old result stayed";
  }
  QuillonHandle_Release(job);
}

} // namespace
