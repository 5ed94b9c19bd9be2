// Change callbacks through the work-queue pool on a poll(2) loop: which
// registrations a commit reaches, grouping per element, coalescing, deferral,
// no-self-notify, and registrations and contexts that go away inside their own
// callbacks (the sanitizers watch for use after free).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lib/vmdb/vmdbCallbackCasesInt.h"
#include "lib/vmdb/vmdbInt.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace {

const char *kSchema = kVmdbCallbackSchema;

TEST(VmdbCallback, WhatACommitReaches) {
  VmdbRunCallbackCases(kVmdbCallbackReach);
}

TEST(VmdbCallback, DeferralAndRemoval) {
  VmdbRunCallbackCases(kVmdbCallbackRemoval);
}

TEST(VmdbCallback, CallbacksRunWithoutLocks) {
  VmdbScript s;
  s.Run(kSchema);
  int calls = 0;
  bool held = false;
  s.onCallback = [&](const std::string &) {
    calls++;
    SyncRecMutex *lock = &s.db()->header->lock;
    held = held || __atomic_load_n(&lock->owner, __ATOMIC_SEQ_CST) == SyncRecMutex_CurrentThread();
  };
  // The callback may write through its own context; that commit wakes the
  // other watcher, not a nested dispatch of its own.
  s.Run("ctx W\nW: register /a/b/ - w\nregister /a/c/ - m\nset /a/b/ 1\nrun\n");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(held);
  s.onCallback = [&](const std::string &name) {
    calls++;
    if (name == "W") {
      Vmdb_Set(s.ctx("W"), "/a/c/", "from callback");
    }
  };
  EXPECT_EQ(s.Run("set /a/b/ 2\nrun\nget /a/c/\n"), "set /a/b/ 2 => 0\n"
                                                    "  W.w: -\n"
                                                    "  main.m: -\n"
                                                    "get /a/c/ => 0 \"from callback\"\n");
}

TEST(VmdbCallback, CommitsFromAnotherThreadWakeTheLoop) {
  VmdbTestPoll poll;
  VmdbScript s(poll.poll(), [&poll] { poll.RunUntilIdle(); });
  s.Run(kSchema);
  s.Run("ctx W\nW: register /a/ sl w\n");
  VmdbCtx *writer = NULL;
  ASSERT_EQ(Vmdb_AllocCtx(s.db(), &writer), 0);
  std::thread t([writer] {
    for (int i = 0; i < 50; i++) {
      Vmdb_SetInt(writer, "/a/b/", i);
    }
  });
  // The loop sleeps on its descriptor (with a time limit) until a commit of the
  // other thread wakes it; changes coalesce, so the last value always arrives.
  std::string seen;
  for (int round = 0; round < 100 && seen.find("\"49\"") == std::string::npos; round++) {
    poll.RunOnce(5000);
    seen += s.Run("");
  }
  t.join();
  poll.RunUntilIdle();
  seen += s.Run("");
  EXPECT_NE(seen.find("  W.w: set /a/b/ = \"49\"\n"), std::string::npos) << seen;
  Vmdb_FreeCtx(writer);
}

TEST(VmdbCallback, CopyingIdenticalTreesWritesNothing) {
  VmdbScript s;
  s.Run(kSchema);
  s.Run("set /vm/#1/name/ n\nset /vm/#2/name/ n\nctx W\nW: register /vm/ sl w\n");
  VmdbCtx *c = s.ctx("main");
  EXPECT_EQ(Vmdb_CopyTree(c, c, "/vm/#1/", "/vm/#2/"), 0);
  EXPECT_EQ(s.Run("run\n"), "");
  EXPECT_EQ(Vmdb_CopyTree(c, c, "/vm/#1/", "/vm/#3/"), 0);
  EXPECT_EQ(s.Run("run\n"), "  W.w: set /vm/#3/name/ = \"n\"\n");
}

TEST(VmdbCallback, StatsDumpAndPollRegistrations) {
  VmdbTestPoll poll;
  VmdbScript s(poll.poll(), [&poll] { poll.RunUntilIdle(); });
  s.Run(kSchema);
  // One queue per poll object: every context shares one descriptor.
  s.Run("ctx W\nctx X\n");
  EXPECT_EQ(poll.registrations(), 1u);
  Vmdb_PollUnregister(s.ctx("W"));
  Vmdb_PollUnregister(s.ctx("X"));
  Vmdb_PollUnregister(s.ctx("main"));
  EXPECT_EQ(poll.registrations(), 0u);
  // Changes that arrive before a context registers are delivered once it does.
  s.Run("W: register /a/ s w\nset /a/b/ 1\n");
  Vmdb_PollRegister(s.ctx("W"), poll.poll());
  EXPECT_EQ(s.Run("run\n"), "  W.w: -\n");
}

} // namespace
