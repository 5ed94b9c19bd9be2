/*
 * Exercises the thread layer through real threads, with semaphores, joins and a look at /proc
 * fixing the order of events so that the checks do not depend on timing. A second thread usually
 * puts a lock or condition into a known state, signals, and the main thread then checks what it
 * can see. Deadline arithmetic is tested apart from waiting, on a clock fed from fixedNow. The
 * lock misuse that aborts the process runs in death tests.
 */
#include "lib/ulm/ulmThread.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "lib/misc/waitUntil.h"

#include "lib/ulm/ulmInt.h"
#include "lib/ulm/ulmTestInt.h"
#include "lib/ulm/ulmThreadInt.h"

namespace {

using ulm::ThreadLib::Condition;
using ulm::ThreadLib::Mutex;
using ulmtest::Raises;

TEST(UlmMutex, TryLockOfAHeldMutexFails) {
  std::unique_ptr<Mutex> m(ulm::ThreadLib::NewMutex());
  auto *posix = m->GetPosixMutex();
  EXPECT_FALSE(posix->IsLocked());
  EXPECT_EQ(Raises<ulm::RuntimeException>([&] { m->CheckLock(); }).message, "CheckLock");

  // held tells the main thread that the lock is taken, and done keeps it taken until the checks
  // are over. Without the pair, TryLock could run before Lock or after Unlock.
  std::unique_ptr<ulm::ThreadLib::Semaphore> held(ulm::ThreadLib::NewSemaphore(0));
  std::unique_ptr<ulm::ThreadLib::Semaphore> done(ulm::ThreadLib::NewSemaphore(0));
  std::thread holder([&] {
    m->Lock();
    held->Post();
    done->Wait();
    m->Unlock();
  });
  held->Wait();
  EXPECT_FALSE(m->TryLock());
  EXPECT_TRUE(posix->IsLocked()) << "a failed TryLock leaves the flag";
  EXPECT_FALSE(Raises<ulm::RuntimeException>([&] { m->CheckLock(); }).raised)
      << "held by any thread passes";
  done->Post();
  // The holder unlocks after done is posted, so IsLocked can be relied on to be false only once
  // the thread has been joined.
  holder.join();
  EXPECT_FALSE(posix->IsLocked());
  EXPECT_TRUE(m->TryLock());
  EXPECT_TRUE(posix->IsLocked());
  m->Unlock();
}

struct timeval fixedNow;
void FixedTimeOfDay(struct timeval *now) {
  *now = fixedNow;
}

TEST(UlmCondition, DeadlinesCarryIntoTheSeconds) {
  struct Case {
    long usec;
    int32 ms;
    long sec, nsec;
  };
  // The first case carries twice over: 1000.9 s + 1.999 s = 1002.899 s, that is 1002 s and
  // 899000000 ns. In the third, 999999 us + 1 ms is 1000999 us, leaving 999 us or 999000 ns after
  // the carry.
  const Case cases[] = {
      {900000, 1999, 1002, 899000000}, {0, 0, 1000, 0},
      {999999, 1, 1001, 999000},       {500000, 500, 1001, 0},
      {0, 2500, 1002, 500000000},
  };
  ulm::SetTimeOfDaySource(FixedTimeOfDay);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.usec) + " us + " + std::to_string(c.ms) + " ms");
    fixedNow.tv_sec = 1000;
    fixedNow.tv_usec = c.usec;
    struct timespec d = ulm::ThreadLib::TimedWaitDeadline(c.ms);
    EXPECT_EQ(d.tv_sec, c.sec);
    EXPECT_EQ(d.tv_nsec, c.nsec);
  }
  ulm::SetTimeOfDaySource(nullptr);

  // 0 ms is already due.
  std::unique_ptr<Mutex> m(ulm::ThreadLib::NewMutex());
  std::unique_ptr<Condition> c(ulm::ThreadLib::NewCondition());
  m->Lock();
  // The wait has to give the mutex back locked, which CheckLock confirms; no other thread uses m
  // here.
  c->TimedWait(m.get(), 0);
  m->CheckLock();
  m->Unlock();
}

TEST(UlmCondition, WaitersWake) {
  std::unique_ptr<Mutex> m(ulm::ThreadLib::NewMutex());
  std::unique_ptr<Condition> c(ulm::ThreadLib::NewCondition());
  int ready = 0;
  std::thread waiters[3];
  std::atomic<int> woke{0};
  for (std::thread &t : waiters) {
    t = std::thread([&] {
      m->Lock();
      // The loop covers a waiter that first gets the mutex after ready was set, and one that wakes
      // without a broadcast.
      while (ready == 0) {
        c->Wait(m.get());
      }
      m->Unlock();
      woke++;
    });
  }
  m->Lock();
  // Setting ready under the mutex means a waiter has either not tested it yet or is already inside
  // Wait, so one broadcast is enough.
  ready = 1;
  c->Broadcast();
  m->Unlock();
  for (std::thread &t : waiters) {
    t.join();
  }
  EXPECT_EQ(woke.load(), 3);
}

// A new count stands for one reference: Inc makes two, the first Dec leaves one and returns false,
// the second reaches zero and returns true. From then on both calls raise.
TEST(UlmRefCount, CountsDownOnce) {
  ulm::ThreadLib::RefCount count;
  count.Inc();
  EXPECT_FALSE(count.Dec());
  EXPECT_TRUE(count.Dec());
  EXPECT_EQ(Raises<ulm::RuntimeException>([&] { count.Inc(); }).message, "RefCount::Inc");
  EXPECT_EQ(Raises<ulm::RuntimeException>([&] { count.Dec(); }).message, "RefCount::Dec");
  EXPECT_EQ(Raises<ulm::RuntimeException>([&] { count.Dec(); }).message, "RefCount::Dec")
      << "the lock was released on the way out";
}

// Waits (10 s at most) until thread tid of this process sleeps: blocked in a
// wait, not running.
bool WaitUntilSleeping(pid_t tid) {
  int64 deadline = WaitUntil_NowMs() + 10000;
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  while (WaitUntil_RemainingMs(deadline) > 0) {
    std::ifstream in(path);
    std::string stat;
    std::getline(in, stat);
    // The state letter stands two places after the parenthesis that closes the thread's name, as
    // in "12 (name) S". Searching from the right copes with a name that itself contains ")".
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') {
      return true;
    }
    sched_yield();
  }
  return false;
}

TEST(UlmReadWriteLock, ReadersShareWritersWait) {
  ulm::ThreadLib::ReadWriteLock lock;
  lock.ReadLock();
  lock.ReadLock();
  std::atomic<bool> written{false};
  std::atomic<pid_t> writerTid{0};
  std::thread writer([&] {
    writerTid = (pid_t)syscall(SYS_gettid);
    lock.WriteLock();
    written = true;
    lock.WriteUnlock();
  });
  // The id is stored before WriteLock is called, so a non-zero value shows that the writer has
  // started, not that it is blocked. The sleep check below settles that.
  while (writerTid.load() == 0) {
    sched_yield();
  }
  ASSERT_TRUE(WaitUntilSleeping(writerTid.load()));
  // A reader enters while the writer waits for the readers to leave.
  std::thread reader([&] {
    lock.ReadLock();
    lock.ReadUnlock();
  });
  // This join would hang if a waiting writer kept new readers out.
  reader.join();
  EXPECT_FALSE(written.load());
  lock.ReadUnlock();
  lock.ReadUnlock();
  writer.join();
  EXPECT_TRUE(written.load());
}

// EXPECT_EXIT runs its statement in a child process, so the abort ends the child and not the test
// program.
TEST(UlmReadWriteLockDeathTest, UnlockingWhatIsNotHeldAborts) {
  EXPECT_EXIT(
      {
        ulm::ThreadLib::ReadWriteLock lock;
        lock.ReadUnlock();
      },
      testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(
      {
        ulm::ThreadLib::ReadWriteLock lock;
        lock.ReadLock();
        lock.WriteUnlock();
      },
      testing::KilledBySignal(SIGABRT), "");
}

struct Body : ulm::ThreadLib::Thread {
  void Run() override {
    local->Set(this);
    seen = local->Get() == this;
    // Posted last, so that seen is already written when the main thread returns from its two
    // waits.
    done->Post();
  }
  ulm::ThreadLib::_ThreadLocal *local;
  ulm::ThreadLib::Semaphore *done;
  bool seen = false;
};

TEST(UlmThread, StartedThreadsRunWithTheirOwnValues) {
  std::unique_ptr<ulm::ThreadLib::_ThreadLocal> local(ulm::ThreadLib::NewThreadLocal());
  std::unique_ptr<ulm::ThreadLib::Semaphore> done(ulm::ThreadLib::NewSemaphore(0));
  int mine = 1;
  local->Set(&mine);
  Body a, b;
  a.local = b.local = local.get();
  a.done = b.done = done.get();
  ASSERT_TRUE(ulm::ThreadLib::StartThread(&a));
  ASSERT_TRUE(ulm::ThreadLib::StartThread(&b));
  done->Wait();
  done->Wait();
  EXPECT_TRUE(a.seen);
  EXPECT_TRUE(b.seen);
  EXPECT_EQ(local->Get(), &mine) << "the others' values are theirs";
  ulm::ThreadLib::Sleep(0);
  ulm::ThreadLib::Sleep(1);
}

} // namespace
