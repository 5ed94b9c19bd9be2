// Work on threads of the library's own: a thread pool whose workers grow with
// demand and are retired when they stay idle, and the process's timer service,
// one thread that fires timers at their due time, on itself or on the thread
// pool of a socket dispatcher (lib/ulm/ulmSocket.h).
//
// A pool starts its minimum of workers and a reaper timer. A task scheduled
// while no worker is idle starts a new one, up to the maximum; otherwise it
// waits in the queue, first in, first out. Every reap interval the reaper
// retires half (rounded up) of the lowest idle count seen since the last reap,
// never going below the minimum. Work items are recycled, so a steady flow of
// tasks allocates nothing after warm-up. A library exception (ulm::Throwable)
// that a task raises is logged and deleted; the worker goes on.
//
// Timers are the caller's: the service links them into its list and never
// deletes them, so a timer must stay alive until it has fired or been
// cancelled. A fired timer is off the list; to fire again it is added again.
// Among timers due at the same time the one added last fires first.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmException.h"

namespace ulm {

namespace IO {
class Dispatcher;
}

namespace ThreadLib {

typedef void (*TaskFunc)(void *argument);

class ThreadPool {
 public:
  virtual ~ThreadPool() = default;
  // Starts minThreads workers (0 counts as 1) and the reaper, which runs every
  // reapSeconds (at least 1). Raises RuntimeException "Can't create minimum threads" (the
  // pool stopped again) when a worker cannot be started. Once per pool.
  virtual void Start(int32 minThreads, int32 maxThreads, int32 reapSeconds) = 0;
  // Retires every worker and waits until all have exited, then removes the
  // reaper. Tasks queued behind the workers' exit are not run. Stopping a pool
  // never started, or stopped already, returns at once.
  virtual void Stop() = 0;
  // Queues task(argument) for some worker.
  virtual void Schedule(TaskFunc task, void *argument) = 0;
};

// A pool without threads; deleting it stops it first.
ThreadPool *NewThreadPool();

} // namespace ThreadLib

namespace TimeLib {

class Timer {
 public:
  Timer();
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;
  // A timer deleted while pending is taken off the list first.
  virtual ~Timer();
  // The timer's action: on the timer thread, or on the executor's pool when
  // runInPool is set. It may add or cancel timers, itself included.
  virtual void Fire() = 0;

  // Milliseconds since 1970 (NowMillis); set before AddTimer.
  int64 dueTime;
  Bool runInPool;
  // Given by each AddTimer.
  uint64 GetId() const { return id; }

 private:
  friend struct TimerList;
  Timer *previous;
  Timer *next;
  uint64 id;
  Bool pending;
};

// Starts the timer thread, or when it runs already only sets the executor
// whose Schedule runs pooled timers (null: they fire on the timer thread).
// FALSE when the thread cannot be started (a "pthread_create" line on
// standard error). Timers added before it wait for it.
Bool StartTimers(IO::Dispatcher *executor);
// Adds a timer whose dueTime and runInPool are set; its id, from 1000 on. A
// timer that is pending already moves to its new due time with a new id.
uint64 AddTimer(Timer *timer);
// Due now + delay, or at the given time.
uint64 AddTimerIn(Timer *timer, int64 delayMs, Bool runInPool);
uint64 AddTimerAt(Timer *timer, int64 dueMs, Bool runInPool);
// Takes the pending timer with that id off the list; FALSE when none is
// pending (it fired, is firing, or was cancelled).
Bool CancelTimer(uint64 id);

} // namespace TimeLib
} // namespace ulm
