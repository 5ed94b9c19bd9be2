// What the automation library's tests share: a fresh handle table for every
// test, and with it, for the tests that need them, the console poll loop and
// the worker threads that turn it, as the library's start makes them; or the
// library itself started, embedded on a test poll object or standalone, with
// a home and host defaults in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHost.h"
#include "apps/lib/quillon/quillonInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "lib/misc/waitUntil.h"
#include "lib/poll/pollDefault.h"
#include "lib/preference/preferenceLayersInt.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace qtest {

class QuillonTest : public testing::Test {
 protected:
  void SetUp() override {
    QuillonLib_SetInitFlags(0);
    ASSERT_EQ(QuillonHandleTypes_Init(), QUILLON_OK);
  }
  void TearDown() override {
    // Every test lets go of every handle it made.
    EXPECT_EQ(QuillonHandleInt_LiveCount(), 0);
  }
};

// Standalone: the console poll loop turned by workers.
class QuillonWorkersTest : public QuillonTest {
 protected:
  void SetUp() override {
    QuillonTest::SetUp();
    Poll_InitDefault();
    ASSERT_EQ(QuillonAsyncOp_StartWorkers(workers_), QUILLON_OK);
  }
  void TearDown() override {
    QuillonAsyncOp_WaitAllEnded();
    QuillonAsyncOp_StopWorkers();
    Poll_ExitDefault();
    QuillonTest::TearDown();
  }
  int32 workers_ = 1;
};

// Embedded: no workers, operations start in the thread that queues them.
class QuillonEmbeddedTest : public QuillonTest {
 protected:
  void SetUp() override {
    QuillonTest::SetUp();
    QuillonLib_SetInitFlags(QUILLON_INIT_EMBEDDED);
    ASSERT_EQ(QuillonAsyncOp_StartWorkers(0), QUILLON_OK);
  }
  void TearDown() override {
    QuillonAsyncOp_StopWorkers();
    QuillonLib_SetInitFlags(0);
    QuillonTest::TearDown();
  }
};

// A job for each operation in turn: Await waits for the current one, keeps it
// as last_ (its results stay readable there) and makes a fresh one, since a
// job's completion is counted at once but flagged later, on the workers, and
// only a flagged one is reset.
class JobSteps {
 protected:
  void MakeJob() { ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK); }
  void ReleaseJobs() {
    Quillon_ReleaseHandle(job_);
    Quillon_ReleaseHandle(last_);
    job_ = last_ = 0;
  }
  // The job's error once it completed, within the limit; -1 otherwise.
  QuillonErrorCode Await(int ms = 20000) {
    int64 deadline = WaitUntil_NowMs() + ms;
    int fd = QuillonJob_GetWakeupFd(job_);
    Bool complete = FALSE;
    while (QuillonJob_IsComplete(job_, &complete) == QUILLON_OK && !complete) {
      if (WaitUntil_RemainingMs(deadline) <= 0) {
        return -1;
      }
      WaitUntil_Fd(fd, POLLIN, WaitUntil_RemainingMs(deadline), nullptr);
    }
    QuillonErrorCode error = QuillonJob_GetError(job_);
    Quillon_ReleaseHandle(last_);
    last_ = job_;
    EXPECT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
    return error;
  }

  QuillonHandle job_ = 0;
  QuillonHandle last_ = 0; // the job of the operation awaited last
};

// The library started. Embedded (the default): no threads, every operation,
// completion and event at once in the calling thread. Standalone: the worker
// threads on the console loop. Host services start when asked for, on the
// caller's database when one is given. dir_ is the test's own folder.
class QuillonLibTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Make("/tmp/quillonLibXXXXXX"));
    chmod(dir_.Dir().c_str(), 0755);
    mkdir(dir_.Path("home").c_str(), 0755);
    home_ = std::make_unique<ScopedEnv>("HOME", dir_.Path("home").c_str());
    WriteFile(dir_.Path("config"), "libdir = \"" + dir_.Path("home") + "\"\n");
    PreferenceInt_SetHostFile(dir_.Path("config").c_str());
    uint32 flags = (hostServices_ ? 0 : QUILLON_INIT_NO_HOST_SERVICES) |
                   (standalone_ ? 0 : QUILLON_INIT_EMBEDDED);
    ASSERT_EQ(Quillon_InitEx(flags, standalone_ ? nullptr : loop_.poll(), db_, 1, &host_),
              QUILLON_OK);
  }
  void TearDown() override {
    Quillon_Exit(host_);
    PreferenceInt_SetHostFile(NULL);
    // Every test lets go of every handle it made.
    EXPECT_EQ(QuillonHandleInt_LiveCount(), 0);
  }
  // Embedded, a job completes while the loop runs; ten seconds at most.
  bool CompleteJob(QuillonHandle job) {
    int64 deadline = WaitUntil_NowMs() + 10000;
    Bool complete = FALSE;
    while (QuillonJob_IsComplete(job, &complete) == QUILLON_OK && !complete) {
      if (WaitUntil_RemainingMs(deadline) <= 0) {
        ADD_FAILURE() << "the job did not complete";
        return false;
      }
      loop_.RunOnce(20);
    }
    return complete;
  }
  bool standalone_ = false;
  bool hostServices_ = false; // started on the library's database
  VmdbDb *db_ = nullptr;      // the caller's database, or the library's own
  TempDir dir_;
  std::unique_ptr<ScopedEnv> home_;
  VmdbTestPoll loop_;
  QuillonHandle host_ = 0;
};

} // namespace qtest
