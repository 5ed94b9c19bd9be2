/*
 * Exercises the thread table through its public calls: ids and names, watching, exit callbacks,
 * priorities and signals. The fixture registers the test's main thread, which then creates
 * threads, joins them and destroys their records so that the ids can be used again. Threads report
 * through structs on the test's stack, which stay valid because the test joins the thread before
 * they go out of scope. Where order matters, a gate holds the thread until the test has set up its
 * record. The death tests run their statements in child processes, since those statements end the
 * process.
 */
#include "lib/thread/vthread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A gate the test opens for its threads; waits are bounded.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  // An Open that comes before the wait is not lost, because the predicate is checked first.
  // Returns false when the gate is still closed after 10 seconds.
  bool Wait() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [this] { return open; });
  }
};

struct Seen {
  // -2 is neither a valid id nor VTHREAD_INVALID_ID, so a thread that never ran cannot pass for
  // one that did.
  VThreadID id = -2;
  std::string name;
  pid_t nativeId = 0;
  bool termBlocked = false;
};

void Record(void *arg) {
  Seen *s = static_cast<Seen *>(arg);
  s->id = VThread_CurrentId();
  s->name = VThread_CurrentName();
  s->nativeId = (pid_t)syscall(SYS_gettid);
  sigset_t mask;
  // With no new set given, this only reads the mask.
  pthread_sigmask(SIG_BLOCK, NULL, &mask);
  s->termBlocked = sigismember(&mask, SIGTERM) == 1;
}

class VThreadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { VThread_InitThread(VTHREAD_UI_ID, "vudo"); }
};

TEST_F(VThreadTest, ThreadsKnowTheirIdsAndNames) {
  EXPECT_EQ(VThread_CurrentId(), VTHREAD_UI_ID);
  EXPECT_STREQ(VThread_CurrentName(), "vudo");
  EXPECT_EQ(VThread_GetNativeId(VTHREAD_UI_ID), getpid());

  // Allowed because the caller's id, 2, is below the first free id. The automatic ids now start at
  // 6.
  VThread_Init(2); // ids 4 and 5 become fixed ones
  struct Case {
    VThreadID askFor;
    const char *name;
    VThreadID id;
    const char *seenName;
  };
  // The third case gets id 6 again because the first case's record was destroyed. Its name is cut
  // to 31 characters.
  const Case cases[] = {
      {VTHREAD_INVALID_ID, "worker", VTHREAD_FIRST_FREE_ID + 2, "worker"},
      {5, "fixed", 5, "fixed"},
      {VTHREAD_INVALID_ID, "a name far longer than thirty-one characters",
       VTHREAD_FIRST_FREE_ID + 2, "a name far longer than thirty-o"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    VThreadID id = VThread_CreateThread(Record, &seen, c.askFor, c.name);
    ASSERT_EQ(id, c.id);
    ASSERT_TRUE(VThread_Join(id));
    EXPECT_EQ(seen.id, id);
    EXPECT_EQ(seen.name, c.seenName);
    // Joining leaves the record in place, so the native id can still be read until the destroy
    // below.
    EXPECT_EQ(VThread_GetNativeId(id), seen.nativeId);
    EXPECT_TRUE(seen.termBlocked); // the per-thread signal set-up ran first
    VThread_DestroyThread(id);     // frees the id for the next case
  }
}

struct WatchedCase {
  Gate gate;
  bool clean;
  std::atomic<int> hookCalls{0};
};

// An exit callback receives only a status, so the case it should count for is passed through this
// global.
std::atomic<WatchedCase *> hookCase{nullptr};

void CountHook(int status) {
  if (status == 0 && hookCase.load() != nullptr) {
    hookCase.load()->hookCalls++;
  }
}

// Returning from here makes the thread's start routine call VThread_Exit(TRUE); the unclean case
// has to end the thread itself.
void EndWhenTold(void *arg) {
  WatchedCase *c = static_cast<WatchedCase *>(arg);
  VThread_SetExitHook(CountHook);
  c->gate.Wait();
  if (!c->clean) {
    VThread_Exit(FALSE);
  }
}

TEST_F(VThreadTest, AWatchedChildThatDiesUncleanIsNoticed) {
  struct Case {
    const char *name;
    bool watched, clean, expectAlive;
  };
  const Case cases[] = {
      {"watched, ends cleanly", true, true, true},
      {"watched, ends unclean", true, false, false},
      {"not watched, ends unclean", false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WatchedCase wc;
    wc.clean = c.clean;
    hookCase = &wc;
    VThreadID id = VThread_CreateThread(EndWhenTold, &wc, VTHREAD_INVALID_ID, "watched");
    ASSERT_NE(id, VTHREAD_INVALID_ID);
    // The child is still held at the gate. If it could end cleanly first, setting the flag
    // afterwards would make it look like a watched thread that died.
    VThread_SetWatched(id, c.watched);
    EXPECT_TRUE(VThread_CheckWatched()); // alive so far
    wc.gate.Open();
    ASSERT_TRUE(VThread_Join(id));
    EXPECT_EQ(VThread_CheckWatched(), c.expectAlive);
    // VThread_Exit runs the callback with status 0 for clean and unclean ends alike, so each case
    // counts one call.
    EXPECT_EQ(wc.hookCalls.load(), 1);
    VThread_DestroyThread(id);
    EXPECT_TRUE(VThread_CheckWatched()); // its record is gone
    hookCase = nullptr;
  }
}

struct Orphan {
  Gate gate;
  std::atomic<bool> survived{false};
};

void CheckParent(void *arg) {
  Orphan *o = static_cast<Orphan *>(arg);
  o->gate.Wait();
  VThread_ExitIfWatchedDied();
  o->survived = true;
}

TEST_F(VThreadTest, AThreadWhoseWatchedParentIsGoneEndsItself) {
  // Without a start function only the record is made. Its native id stays 0, so once watched it
  // counts as dead.
  VThreadID parent = VThread_CreateThread(NULL, NULL, VTHREAD_INVALID_ID, "never ran");
  ASSERT_NE(parent, VTHREAD_INVALID_ID);
  VThread_SetWatched(parent, TRUE);
  Orphan o;
  VThreadID child = VThread_CreateThread(CheckParent, &o, VTHREAD_INVALID_ID, "orphan");
  // Has to happen before the gate opens: until then the child's parent is its creator, the main
  // thread, which is not watched, and the child would survive.
  VThread_SetParent(child, parent);
  o.gate.Open();
  ASSERT_TRUE(VThread_Join(child));
  EXPECT_FALSE(o.survived.load());
  VThread_DestroyThread(child);
  VThread_DestroyThread(parent);
}

void WaitAtGate(void *arg) {
  static_cast<Gate *>(arg)->Wait();
}

TEST_F(VThreadTest, AdjustingCountersAppliesTheirNiceOffset) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "raising a thread's priority needs root";
  }
  errno = 0;
  int base = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  struct Case {
    int d0, d1, d2;
    int offset;
  };
  const Case cases[] = {{1, 1, 0, -15}, {1, 0, 0, -10}, {0, 3, 4, 0}, {1, 1, 1, -19}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.d0 << "," << c.d1 << "," << c.d2);
    Gate gate;
    VThreadID id = VThread_CreateThread(WaitAtGate, &gate, VTHREAD_INVALID_ID, "prio");
    ASSERT_NE(id, VTHREAD_INVALID_ID);
    // The record is new in each case, so the first counter equals its delta.
    EXPECT_EQ(VThread_AdjustPriority(id, c.d0, c.d1, c.d2), c.d0);
    errno = 0;
    // The closed gate keeps the thread alive while its nice value is read.
    EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)VThread_GetNativeId(id)), base + c.offset);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), base); // the process is untouched
    gate.Open();
    ASSERT_TRUE(VThread_Join(id));
    VThread_DestroyThread(id);
  }
}

TEST_F(VThreadTest, ThreadsThatAreGoneCannotBeSignalled) {
  VThreadID id = VThread_CreateThread(NULL, NULL, VTHREAD_INVALID_ID, "record only");
  // The native id is 0, so the call fails with ESRCH before any signal is sent.
  EXPECT_FALSE(VThread_Kill(id));
  EXPECT_FALSE(VThread_SetPriority(id, 0)); // would otherwise change the whole process
  VThread_DestroyThread(id);
}

// On the main thread VThread_Exit ends in exit() rather than pthread_exit(), so the clean flag
// becomes the process's exit code.
TEST(VThreadDeathTest, TheMainThreadEndsTheProcess) {
  EXPECT_EXIT(VThread_Exit(TRUE), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(VThread_Exit(FALSE), testing::ExitedWithCode(1), "");
}

TEST(VThreadDeathTest, ASecondExitHookIsAProgrammingError) {
  EXPECT_DEATH(
      {
        VThread_SetExitHook(CountHook);
        VThread_SetExitHook(CountHook);
      },
      "NOT_IMPLEMENTED");
}

} // namespace
