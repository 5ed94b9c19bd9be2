// The thread pool behind NewThreadPool and the timer service's internals, for
// the library's own files and tests.
#pragma once

#include "lib/ulm/ulmThread.h"
#include "lib/ulm/ulmThreadPool.h"

namespace ulm {
namespace ThreadLib {

struct WorkItem {
  WorkItem *next;
  TaskFunc function; // null: one worker exits
  void *argument;
};

class ThreadPoolTimer;

class ThreadPoolImpl : public ThreadPool {
 public:
  ThreadPoolImpl();
  ThreadPoolImpl(const ThreadPoolImpl &) = delete;
  ThreadPoolImpl &operator=(const ThreadPoolImpl &) = delete;
  ~ThreadPoolImpl() override;
  void Start(int32 minThreads, int32 maxThreads, int32 reapSeconds) override;
  void Stop() override;
  void Schedule(TaskFunc task, void *argument) override;

  // A worker's loop: runs tasks until it takes an exit item.
  void Run();
  // The reaper's work, on the timer thread.
  void ReapThreads();

  // Under the lock, for tests.
  int32 GetThreadCount();
  int32 GetIdleCount();
  int32 GetLowIdle();
  void SetLowIdle(int32 value);
  Bool HasReaper();

 private:
  void Append(TaskFunc task, void *argument);
  Bool StartWorker();

  Mutex *lock;
  Condition *workAvailable;
  Condition *done;
  WorkItem *queueHead;
  WorkItem *queueTail;
  WorkItem *freeList;
  int32 minThreads;
  int32 maxThreads;
  int32 threadCount;
  int32 idleCount;
  int32 lowIdle;
  int32 reapSeconds;
  ThreadPoolTimer *reaper;
  Bool stopping;
};

} // namespace ThreadLib

namespace TimeLib {

// How long the timer thread waits for a head timer due remainingMs from now:
// all of it, or a slice of at most an hour for one further away, after which
// it looks at the list again. Never longer than remainingMs.
int32 TimerWaitMillis(int64 remainingMs);
// How many times the timer thread has looked at its list, for tests.
uint64 TimerTurns();

} // namespace TimeLib
} // namespace ulm
