/*
 * Exercises the thread pool and the timer service with real threads and real time, through the
 * public calls and the pool's test-only getters. Gates order the steps: a task or timer opens one
 * when it has run and the test waits on it, while Eventually polls for state that workers change
 * on their own. The pool tests use a long reap interval and call ReapThreads themselves where they
 * need it. The timer service is one per process, so its executor and id counter carry over from
 * test to test, and the fixture sets the executor back to null.
 */
#include "lib/ulm/ulmThreadPool.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/ulm/ulmLog.h"
#include "lib/ulm/ulmServiceTestInt.h"
#include "lib/ulm/ulmSocket.h"
#include "lib/ulm/ulmThreadPoolInt.h"

namespace {

using ulm::ThreadLib::ThreadPoolImpl;
using ulmtest::Eventually;
using ulmtest::Gate;
using ulmtest::RecordedLog;

const int32 kNoReap = 3600; // seconds: the reaper stays out of the way

// A task that says it started and then waits until it may end.
struct Blocker {
  // One Blocker may serve many tasks: each opens started once, so waiting for i opens means i
  // tasks are running, and a single opening of release lets them all end.
  Gate started;
  Gate release;
  static void Run(void *self) {
    Blocker *b = static_cast<Blocker *>(self);
    b->started.Open();
    EXPECT_TRUE(b->release.WaitFor(1));
  }
};

// Grows the pool to n workers: the workers it has wait for work first, and
// each task waits until it runs, so that no worker is idle when the next one
// is scheduled.
void Grow(ThreadPoolImpl &pool, Blocker &b, int n) {
  // A pool started with 2 and grown to 6 gives its first two tasks to the idle workers; the other
  // four start one thread each. A new worker counts as idle only once it waits, hence the wait
  // here.
  ASSERT_TRUE(Eventually([&] { return pool.GetIdleCount() == pool.GetThreadCount(); }));
  for (int i = 1; i <= n; i++) {
    pool.Schedule(Blocker::Run, &b);
    // The idle count drops only when the signalled worker wakes. Scheduling again before that
    // would still see an idle worker and merely signal instead of starting a thread.
    ASSERT_TRUE(b.started.WaitFor(i)) << "task " << i;
  }
}

TEST(UlmThreadPool, StartsTheMinimumAndAtLeastOne) {
  struct Case {
    int32 min;
    int32 threads;
  };
  const Case cases[] = {{0, 1}, {-3, 1}, {1, 1}, {3, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.min);
    ThreadPoolImpl pool;
    pool.Start(c.min, 10, kNoReap);
    // Start counts the workers itself, so the number is exact at once; the idle count is reached
    // later, as each worker comes to its wait.
    EXPECT_EQ(pool.GetThreadCount(), c.threads);
    EXPECT_TRUE(Eventually([&] { return pool.GetIdleCount() == c.threads; }));
    EXPECT_TRUE(pool.HasReaper());
    pool.Stop();
    EXPECT_EQ(pool.GetThreadCount(), 0);
    EXPECT_FALSE(pool.HasReaper());
    pool.Stop(); // a second time returns at once
  }
  ThreadPoolImpl never;
  never.Stop();

  // A reap interval of 0 would keep the timer thread firing the reaper.
  ThreadPoolImpl eager;
  eager.Start(1, 1, 0);
  uint64 before = ulm::TimeLib::TimerTurns();
  Gate never_opened;
  // Nothing opens this gate; the wait only lets time pass while the turns are counted.
  EXPECT_FALSE(never_opened.WaitFor(1, 100));
  EXPECT_LT(ulm::TimeLib::TimerTurns() - before, 10u);
  eager.Stop();
}

TEST(UlmThreadPool, ReaperRetiresHalfTheLowestIdleCountNeverBelowTheMinimum) {
  struct Case {
    int32 lowIdle;
    int32 retired;
  };
  // Half rounded up, then limited by the minimum of 2 out of 6 threads: 5 gives 3; 9 gives 5,
  // which would leave 1, so 4 are retired; 1 gives 1; 0 retires none.
  const Case cases[] = {{5, 3}, {9, 4}, {1, 1}, {0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lowIdle);
    RecordedLog log(ulm::SystemEventLib::LEVEL_VERBOSE);
    ThreadPoolImpl pool;
    pool.Start(2, 10, kNoReap);
    Blocker b;
    Grow(pool, b, 6);
    ASSERT_EQ(pool.GetThreadCount(), 6);
    b.release.Open();
    ASSERT_TRUE(Eventually([&] { return pool.GetIdleCount() == 6; }));
    // Set by hand, because the workers' own waking has already lowered the value while the pool
    // grew.
    pool.SetLowIdle(c.lowIdle);
    pool.ReapThreads();
    EXPECT_TRUE(Eventually([&] { return pool.GetThreadCount() == 6 - c.retired; }));
    // Needs no polling: a retiring worker lowers the idle count before the thread count, so once
    // the latter is right the former is too.
    EXPECT_EQ(pool.GetIdleCount(), 6 - c.retired);
    EXPECT_EQ(pool.GetLowIdle(), 6 - c.retired)
        << "reset to the idle count of the reap, then lowered by each worker woken to exit";
    std::string killing = "Killing " + std::to_string(c.retired) + " threads \n";
    EXPECT_EQ(log.Has(killing), c.retired > 0) << log.Text();
    EXPECT_EQ(log.Has("Killing"), c.retired > 0);
    EXPECT_TRUE(pool.HasReaper()) << "the reaper is armed again";
    // The blocker is declared after the pool and so destroyed before it; stopping here ends the
    // workers while it still exists.
    pool.Stop();
  }
}

TEST(UlmThreadPool, ABusyPoolQueuesTasksAndStartsNoThreadBeyondItsMaximum) {
  ThreadPoolImpl pool;
  pool.Start(2, 10, kNoReap);
  Blocker b;
  Grow(pool, b, 10);
  Blocker late;
  // With no idle worker and 10 of 10 threads, Schedule only queues the item. The next worker to
  // finish finds the queue filled and takes it without waiting.
  pool.Schedule(Blocker::Run, &late);
  EXPECT_FALSE(late.started.WaitFor(1, 100)) << "waits in the queue";
  EXPECT_EQ(pool.GetThreadCount(), 10);
  b.release.Open();
  EXPECT_TRUE(late.started.WaitFor(1));
  EXPECT_EQ(pool.GetThreadCount(), 10);
  late.release.Open();
  pool.Stop();
}

TEST(UlmThreadPool, RunsTasksInOrderAndSurvivesTheirExceptions) {
  RecordedLog log(ulm::SystemEventLib::LEVEL_INFO);
  ThreadPoolImpl pool;
  pool.Start(1, 1, kNoReap);
  struct Recorder {
    std::mutex mutex;
    std::vector<int> order;
    Gate done;
  } r;
  // A member function of a local struct cannot use the enclosing function's automatic variables,
  // but it can use a static one.
  static Recorder *current;
  current = &r;
  struct Item {
    int n;
    static void Run(void *self) {
      int n = static_cast<Item *>(self)->n;
      {
        std::lock_guard<std::mutex> hold(current->mutex);
        current->order.push_back(n);
      }
      // Opened before the throw, so the raising task counts towards the three as well.
      current->done.Open();
      if (n == 1) {
        throw ulm::NewRuntimeException("boom");
      }
    }
  };
  Item items[3] = {{0}, {1}, {2}};
  for (Item &item : items) {
    pool.Schedule(Item::Run, &item);
  }
  ASSERT_TRUE(r.done.WaitFor(3));
  // Once Stop returns the worker has exited, so order can be read without the mutex.
  pool.Stop();
  EXPECT_EQ(r.order, (std::vector<int>{0, 1, 2})) << "one worker: first in, first out";
  EXPECT_TRUE(log.Has("info] ThreadPool::Run: Exception: boom\n\n")) << log.Text();
}

// --- Timers ---------------------------------------------------------------------------

class Recording : public ulm::TimeLib::Timer {
 public:
  Recording(const char *name, std::vector<std::string> *fired, std::mutex *mutex, Gate *gate)
      : name(name), fired(fired), mutex(mutex), gate(gate) {}
  void Fire() override {
    {
      std::lock_guard<std::mutex> hold(*mutex);
      fired->push_back(name);
    }
    // Opened after the name is stored, so a test that gets past the gate finds it in the list. The
    // exception follows later, so its log line has to be polled for.
    gate->Open();
    if (name == "raise") {
      throw ulm::NewRuntimeException("timer boom");
    }
  }
  std::string name;
  std::vector<std::string> *fired;
  std::mutex *mutex;
  Gate *gate;
};

struct UlmTimerTest : testing::Test {
  void SetUp() override { ASSERT_TRUE(ulm::TimeLib::StartTimers(nullptr)); }
  // Timers cannot be copied; the returned object is built directly in the caller's variable, so
  // its address stays valid for the service's list.
  Recording Make(const char *name) { return Recording(name, &fired, &mutex, &gate); }
  std::vector<std::string> Fired() {
    std::lock_guard<std::mutex> hold(mutex);
    return fired;
  }
  std::vector<std::string> fired;
  std::mutex mutex;
  Gate gate;
};

TEST_F(UlmTimerTest, TimersDueTogetherFireNewestFirst) {
  Recording a = Make("a"), b = Make("b"), c = Make("c");
  // Far enough ahead that a loaded machine adds all three before any is due.
  int64 due = ulm::TimeLib::NowMillis() + 500;
  uint64 ida = ulm::TimeLib::AddTimerAt(&a, due, FALSE);
  uint64 idb = ulm::TimeLib::AddTimerAt(&b, due, FALSE);
  // Added last but due 10 ms sooner, so it goes first by due time. Between equal times a new timer
  // is put in front, which gives c, b, a.
  ulm::TimeLib::AddTimerAt(&c, due - 10, FALSE);
  EXPECT_GE(ida, 1000u);
  EXPECT_EQ(idb, ida + 1);
  ASSERT_TRUE(gate.WaitFor(3));
  EXPECT_EQ(Fired(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_FALSE(ulm::TimeLib::CancelTimer(ida)) << "fired already";
}

TEST_F(UlmTimerTest, APastTimerFiresAtOnceAndACancelledOneNever) {
  Recording late = Make("late"), cancelled = Make("cancelled"), far = Make("far");
  uint64 id = ulm::TimeLib::AddTimerIn(&cancelled, 100, FALSE);
  ulm::TimeLib::AddTimerIn(&far, 30LL * 24 * 3600 * 1000, FALSE);
  EXPECT_TRUE(ulm::TimeLib::CancelTimer(id));
  EXPECT_FALSE(ulm::TimeLib::CancelTimer(id));
  int64 start = WaitUntil_NowMs();
  ulm::TimeLib::AddTimerAt(&late, ulm::TimeLib::NowMillis() - 5000, FALSE);
  ASSERT_TRUE(gate.WaitFor(1));
  EXPECT_LT(WaitUntil_NowMs() - start, 1000) << "no wait for the far timer first";
  Recording marker = Make("marker");
  // Due later than the cancelled timer would have been, so once the marker has fired, the other's
  // absence is proof.
  ulm::TimeLib::AddTimerIn(&marker, 200, FALSE);
  ASSERT_TRUE(gate.WaitFor(2));
  EXPECT_EQ(Fired(), (std::vector<std::string>{"late", "marker"}));
  // far is still pending; its destructor takes it off the list.
}

TEST_F(UlmTimerTest, FarTimersAreWaitedForInSlicesNeitherEarlyNorSpinning) {
  struct Case {
    int64 remaining;
    int32 wait;
  };
  // The fourth value is one more than an int32 holds: the limit must be applied before narrowing.
  // 3600001 waits one hour and leaves 1 ms for the next turn.
  const Case cases[] = {
      {1, 1},
      {3600000, 3600000},
      {3600001, 3600000},
      {2147483648LL, 3600000},
      {30LL * 24 * 3600 * 1000, 3600000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.remaining);
    EXPECT_EQ(ulm::TimeLib::TimerWaitMillis(c.remaining), c.wait);
  }
  Recording far = Make("far");
  ulm::TimeLib::AddTimerIn(&far, 40LL * 24 * 3600 * 1000, FALSE); // beyond 32 bits of ms
  uint64 before = ulm::TimeLib::TimerTurns();
  Recording marker = Make("marker");
  ulm::TimeLib::AddTimerIn(&marker, 300, FALSE);
  ASSERT_TRUE(gate.WaitFor(1));
  EXPECT_EQ(Fired(), (std::vector<std::string>{"marker"})) << "the far timer did not fire";
  EXPECT_LT(ulm::TimeLib::TimerTurns() - before, 10u) << "the thread waits, it does not spin";
  // Success shows that the far timer was still pending.
  EXPECT_TRUE(ulm::TimeLib::CancelTimer(far.GetId()));
}

TEST_F(UlmTimerTest, ATimerAddedAgainMovesAndExceptionsAreLogged) {
  RecordedLog log(ulm::SystemEventLib::LEVEL_INFO);
  Recording raise = Make("raise");
  uint64 first = ulm::TimeLib::AddTimerIn(&raise, 60000, FALSE);
  uint64 second = ulm::TimeLib::AddTimerIn(&raise, 10, FALSE);
  EXPECT_NE(first, second);
  EXPECT_FALSE(ulm::TimeLib::CancelTimer(first)) << "the old id is gone";
  ASSERT_TRUE(gate.WaitFor(1));
  // The line is written after Fire has been left, so this wait also keeps the timer alive until
  // then.
  EXPECT_TRUE(Eventually([&] { return log.Has("info] Unhandled timer exception: timer boom\n"); }))
      << log.Text();
  EXPECT_EQ(Fired().size(), 1u);
}

// An executor that runs pooled timers on a thread of its own.
class Executor : public ulm::IO::Dispatcher {
 public:
  void ToString(ulm::StringLib::String &) override {}
  ulm::IO::Acceptor *Listen(int32, ulm::IO::AcceptHandler *) override { return nullptr; }
  ulm::IO::SocketStream *Connect(const ulm::StringLib::String &, int32,
                                 ulm::IO::StreamHandler *) override {
    return nullptr;
  }
  ulm::IO::SocketStream *Adopt(int, ulm::IO::StreamHandler *) override { return nullptr; }
  void Run() override {}
  void Schedule(ulm::ThreadLib::TaskFunc task, void *argument) override {
    scheduled++;
    // Detached, so that the timer thread goes on at once.
    std::thread([task, argument] { task(argument); }).detach();
  }
  void Shutdown() override {}
  std::atomic<int> scheduled{0};
};

TEST_F(UlmTimerTest, PooledTimersFireOnTheExecutor) {
  static Executor executor; // outlives the detached thread
  RecordedLog log(ulm::SystemEventLib::LEVEL_INFO);
  ASSERT_TRUE(ulm::TimeLib::StartTimers(&executor));
  Recording raise = Make("raise");
  Recording plain = Make("plain");
  ulm::TimeLib::AddTimerIn(&raise, 0, TRUE);
  ulm::TimeLib::AddTimerIn(&plain, 0, FALSE);
  ASSERT_TRUE(gate.WaitFor(2));
  EXPECT_TRUE(Eventually([&] {
    // This wording comes from the task given to the executor; a timer raising on the timer thread
    // is logged as "Unhandled timer exception".
    return log.Has("info] Unhandled exception in timer: timer boom\n");
  })) << log.Text();
  EXPECT_EQ(executor.scheduled.load(), 1) << "only the pooled one";
  ASSERT_TRUE(ulm::TimeLib::StartTimers(nullptr));
}

} // namespace
