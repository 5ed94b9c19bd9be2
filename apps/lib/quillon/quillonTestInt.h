// What the automation library's tests share: a fresh handle table for every
// test, and with it, for the tests that need them, the console poll loop and
// the worker threads that turn it, as the library's start makes them.
#pragma once

#include <gtest/gtest.h>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonInt.h"
#include "lib/poll/pollDefault.h"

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

} // namespace qtest
