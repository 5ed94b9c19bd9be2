/*
 * Exercises the plain and the recursive mutex within one thread, between threads and between two
 * processes. Where a blocked party is wanted, the test takes the lock first, watches the queue's
 * waiter count until someone has joined, and then releases. The counting tests change an ordinary
 * integer under the lock, so a lost update shows up as a wrong total. The wait queue's generation
 * is read as evidence of wake-ups.
 */
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/misc/waitUntil.h"
#include "lib/sync/syncMutex.h"
#include "lib/sync/syncRecMutex.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"

namespace {

class MutexTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running without its directory; the named mutex
    // puts its path there.
    ASSERT_TRUE(tmp_.Make("/tmp/qorvex-mutex-XXXXXX"));
    dir_ = tmp_.Dir();
  }
  void TearDown() override { ASSERT_TRUE(tmp_.Remove()); }
  qtest::TempDir tmp_;
  std::string dir_;
};

// Waits (with a limit) until a thread has joined the mutex's wait queue.
bool AwaitWaiter(SyncMutex *m) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A thread joins the queue after its first try has failed. It may not be asleep yet, but that is
  // enough: it tries again after joining, so a release from now on is not missed.
  while (__atomic_load_n(&m->wq.waiters, __ATOMIC_SEQ_CST) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

TEST_F(MutexTest, FreeMutexNeverTouchesTheQueue) {
  SyncMutex m;
  ASSERT_TRUE(SyncMutex_Init(&m, nullptr));
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(SyncMutex_Lock(&m));
    EXPECT_EQ(m.unlocked, 0u);
    EXPECT_TRUE(SyncMutex_Unlock(&m));
    EXPECT_EQ(m.unlocked, 1u);
  }
  EXPECT_EQ(m.wq.waiters, 0u);
  // Each unlock calls the wake-up, yet with nobody queued the generation has to stay at 0.
  EXPECT_EQ(SyncWaitQ_Generation(&m.wq), 0u);
  SyncMutex_Destroy(&m);
}

TEST_F(MutexTest, BlockedThreadProceedsOnUnlock) {
  SyncMutex m;
  ASSERT_TRUE(SyncMutex_Init(&m, nullptr));
  ASSERT_TRUE(SyncMutex_Lock(&m));
  std::atomic<bool> took{false};
  std::thread waiter([&] {
    EXPECT_TRUE(SyncMutex_Lock(&m));
    took = true;
    SyncMutex_Unlock(&m);
  });
  ASSERT_TRUE(AwaitWaiter(&m));
  EXPECT_FALSE(took);
  EXPECT_TRUE(SyncMutex_Unlock(&m));
  // Until the join the waiter may still be using m, and took may not be set yet.
  waiter.join();
  EXPECT_TRUE(took);
  // The waiter was released by the wake-up, not by its time slice.
  EXPECT_GE(SyncWaitQ_Generation(&m.wq), 1u);
  SyncMutex_Destroy(&m);
}

TEST_F(MutexTest, TwoProcessesCountUnderANamedMutex) {
  struct Shared {
    SyncMutex mutex;
    uint64 counter;
  };
  // MAP_SHARED keeps a single mutex and counter across a fork; a private mapping would give each
  // process its own copy.
  void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1,
                   0);
  ASSERT_NE(mem, MAP_FAILED);
  Shared *s = static_cast<Shared *>(mem);
  ASSERT_TRUE(SyncMutex_Init(&s->mutex, (dir_ + "/countMx").c_str()));
  s->counter = 0;

  const int kRounds = 100000;
  // Both processes run this, so failure is a return value: the child's comes back through Finish.
  auto count = [s]() {
    for (int i = 0; i < kRounds; i++) {
      if (!SyncMutex_Lock(&s->mutex)) {
        return 1;
      }
      // With two holders at once, both could read 5 and both store 6, losing a round.
      uint64 v = s->counter; // a plain read-modify-write: only the lock protects it
      if (i % 64 == 0) {
        sched_yield(); // let the other process run into the held lock
      }
      s->counter = v + 1;
      if (!SyncMutex_Unlock(&s->mutex)) {
        return 1;
      }
    }
    return 0;
  };
  testChild::Child child = testChild::Child::Start([&](int, int orders) {
    testChild::AwaitOrder(orders);
    return count();
  });
  // The child starts while this process holds the lock, so its first lock
  // waits: the two contend at least once however the machine schedules them.
  ASSERT_TRUE(SyncMutex_Lock(&s->mutex));
  child.CloseWrite();
  // The limit prevents a hang if no waiter appears; the test then continues, and the generation
  // check near the end still demands contention.
  int64 deadline = WaitUntil_NowMs() + 30000;
  while (__atomic_load_n(&s->mutex.wq.waiters, __ATOMIC_ACQUIRE) == 0 &&
         WaitUntil_RemainingMs(deadline) > 0) {
    sched_yield();
  }
  ASSERT_TRUE(SyncMutex_Unlock(&s->mutex));
  int mine = count();
  EXPECT_EQ(child.Finish(60000), 0);
  EXPECT_EQ(mine, 0);
  // Read after Finish, since the child may still be counting when this process is done. Two times
  // 100000 rounds gives 200000.
  EXPECT_EQ(s->counter, 2u * kRounds);
  EXPECT_GT(SyncWaitQ_Generation(&s->mutex.wq), 0u); // they did contend
  SyncMutex_Destroy(&s->mutex);
  munmap(mem, sizeof(Shared));
}

TEST_F(MutexTest, ThreadsCountUnderANestedRecursiveMutex) {
  SyncRecMutex m;
  ASSERT_TRUE(SyncRecMutex_Init(&m, nullptr));
  uint64 counter = 0;
  const int kThreads = 4;
  const int kRounds = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        // A failed ASSERT returns from the lambda, ending this thread's work but not the test
        // itself.
        ASSERT_TRUE(SyncRecMutex_Lock(&m));
        ASSERT_TRUE(SyncRecMutex_Lock(&m));
        counter++;
        ASSERT_TRUE(SyncRecMutex_Unlock(&m));
        // Depth is back to 1 here. If the inner unlock had released the mutex, this increment
        // would race and the total of 2 * 4 * 50000 = 400000 could fall short.
        counter++;
        ASSERT_TRUE(SyncRecMutex_Unlock(&m));
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(counter, 2u * kThreads * kRounds);
  EXPECT_EQ(m.owner, SYNC_NO_OWNER);
  EXPECT_EQ(m.depth, 0u);
  SyncRecMutex_Destroy(&m);
}

TEST_F(MutexTest, RecursiveMutexNeedsEveryUnlock) {
  SyncRecMutex m;
  ASSERT_TRUE(SyncRecMutex_Init(&m, nullptr));
  ASSERT_TRUE(SyncRecMutex_Lock(&m));
  ASSERT_TRUE(SyncRecMutex_Lock(&m));
  EXPECT_EQ(m.owner, SyncRecMutex_CurrentThread());
  EXPECT_EQ(m.depth, 2u);

  std::atomic<bool> took{false};
  std::thread other([&] {
    EXPECT_TRUE(SyncRecMutex_Lock(&m));
    took = true;
    // The last unlock brings depth to 0 before it releases the inner mutex, so the next owner
    // starts counting from there.
    EXPECT_EQ(m.depth, 1u);
    EXPECT_TRUE(SyncRecMutex_Unlock(&m));
  });
  // The recursive mutex has no queue of its own; its waiters join that of the inner mutex.
  ASSERT_TRUE(AwaitWaiter(&m.mutex));
  EXPECT_TRUE(SyncRecMutex_Unlock(&m));
  EXPECT_EQ(m.mutex.unlocked, 0u); // still held after the first unlock
  EXPECT_FALSE(took);
  EXPECT_TRUE(SyncRecMutex_Unlock(&m));
  other.join();
  EXPECT_TRUE(took);

  // SetOwner swaps the owner field and nothing else, so 42 need not be a live thread. The second
  // call returns it and restores the free state before the mutex is destroyed.
  EXPECT_EQ(SyncRecMutex_SetOwner(&m, 42), SYNC_NO_OWNER);
  EXPECT_EQ(SyncRecMutex_SetOwner(&m, SYNC_NO_OWNER), 42);
  SyncRecMutex_Destroy(&m);
}

TEST_F(MutexTest, UnlockWithoutLockIsABug) {
  SyncRecMutex m;
  ASSERT_TRUE(SyncRecMutex_Init(&m, nullptr));
  // Depth is unsigned, so the check must come before the decrement, or 0 would wrap. The child
  // process dies; this one's mutex is unchanged and can be destroyed normally.
  EXPECT_DEATH(SyncRecMutex_Unlock(&m), "ASSERT");
  SyncRecMutex_Destroy(&m);
}

} // namespace
