// The thread pool and the timer service. Every pool field is guarded by the
// pool's lock and every timer link by the service's; a timer fires without the
// service lock, so it may add or cancel timers. Lock order: pool, then service
// (Start and ReapThreads add the reaper, Stop cancels it); never the reverse.
//
// Stopping a pool while its reaper fires: CancelTimer fails, Stop marks the
// pool stopping and waits on done; the reaper, which waits for the pool lock,
// then sees the mark, frees itself and signals done. So a pool is never freed
// under a firing reaper.
#include "lib/ulm/ulmThreadPool.h"

#include <vector>

#include "lib/ulm/ulmLog.h"
#include "lib/ulm/ulmSocket.h"
#include "lib/ulm/ulmThreadPoolInt.h"

namespace ulm {

using SystemEventLib::LEVEL_ERROR;
using SystemEventLib::LEVEL_INFO;
using SystemEventLib::LEVEL_TRIVIA;
using SystemEventLib::LEVEL_VERBOSE;
using SystemEventLib::LogAt;

namespace TimeLib {
static void TimerServiceEnsureStarted();
}

namespace ThreadLib {

class ThreadPoolTimer : public TimeLib::Timer {
 public:
  explicit ThreadPoolTimer(ThreadPoolImpl *pool) : pool(pool) {}
  void Fire() override { pool->ReapThreads(); }

 private:
  ThreadPoolImpl *pool;
};

// One worker; it frees itself when its loop ends.
class TPThreadImpl final : public Thread {
 public:
  explicit TPThreadImpl(ThreadPoolImpl *pool) : pool(pool) {}
  void Run() override {
    LogAt(LEVEL_TRIVIA, IO::CStringArg("ThreadPoolImpl: Starting new thread"));
    pool->Run();
    delete this;
    ExitThread();
  }

 private:
  ThreadPoolImpl *pool;
};

ThreadPoolImpl::ThreadPoolImpl()
    : lock(NewMutex()),
      workAvailable(NewCondition()),
      done(NewCondition()),
      queueHead(nullptr),
      queueTail(nullptr),
      freeList(nullptr),
      minThreads(0),
      maxThreads(0),
      threadCount(0),
      idleCount(0),
      lowIdle(0),
      reapSeconds(0),
      reaper(nullptr),
      stopping(FALSE) {}

static void PoolFreeChain(WorkItem *item) {
  while (item != nullptr) {
    WorkItem *next = item->next;
    delete item;
    item = next;
  }
}

ThreadPoolImpl::~ThreadPoolImpl() {
  Stop();
  PoolFreeChain(queueHead);
  PoolFreeChain(freeList);
  Delete(done);
  Delete(workAvailable);
  Delete(lock);
}

ThreadPool *NewThreadPool() {
  return new ThreadPoolImpl();
}

// Under the lock.
void ThreadPoolImpl::Append(TaskFunc task, void *argument) {
  WorkItem *item = freeList;
  if (item != nullptr) {
    freeList = item->next;
  } else {
    item = new WorkItem;
  }
  item->next = nullptr;
  item->function = task;
  item->argument = argument;
  if (queueTail == nullptr) {
    queueHead = item;
  } else {
    queueTail->next = item;
  }
  queueTail = item;
}

// Under the lock.
Bool ThreadPoolImpl::StartWorker() {
  TPThreadImpl *worker = new TPThreadImpl(this);
  if (!StartThread(worker)) {
    delete worker;
    return FALSE;
  }
  threadCount++;
  return TRUE;
}

void ThreadPoolImpl::Start(int32 min, int32 max, int32 seconds) {
  minThreads = min <= 0 ? 1 : min;
  maxThreads = max;
  // A reaper due at once would fire again and again: the timer thread would
  // never rest.
  reapSeconds = seconds < 1 ? 1 : seconds;
  idleCount = 0;
  lowIdle = 0;
  TimeLib::TimerServiceEnsureStarted();
  lock->Lock();
  for (int32 i = 0; i < minThreads; i++) {
    if (!StartWorker()) {
      lock->Unlock();
      Stop();
      throw NewRuntimeException("Can't create minimum threads");
    }
  }
  reaper = new ThreadPoolTimer(this);
  TimeLib::AddTimerIn(reaper, (int64)reapSeconds * 1000, FALSE);
  lock->Unlock();
}

void ThreadPoolImpl::Run() {
  lock->Lock();
  WorkItem *item;
  for (;;) {
    while (queueHead == nullptr) {
      idleCount++;
      workAvailable->Wait(lock);
      idleCount--;
      if (idleCount < lowIdle) {
        lowIdle = idleCount;
      }
    }
    item = queueHead;
    queueHead = item->next;
    if (queueHead == nullptr) {
      queueTail = nullptr;
    }
    if (item->function == nullptr) {
      break;
    }
    TaskFunc task = item->function;
    void *argument = item->argument;
    item->next = freeList;
    freeList = item;
    lock->Unlock();
    try {
      task(argument);
    } catch (Throwable *thrown) {
      Caught<> e(thrown);
      SystemEventLib::LogException(LEVEL_INFO, "ThreadPool::Run: Exception: ", e.Get(), "\n");
    }
    lock->Lock();
  }
  LogAt(LEVEL_VERBOSE, IO::CStringArg("ThreadPool thread exiting "), IO::IntArg(idleCount));
  // Logged before the count drops: once it is 0, Stop may return and the
  // program may take its logger down while this thread still ends.
  LogAt(LEVEL_TRIVIA, IO::CStringArg("ThreadPoolImpl: Thread exiting"));
  item->next = freeList;
  freeList = item;
  if (--threadCount == 0) {
    done->Broadcast();
  }
  lock->Unlock();
}

void ThreadPoolImpl::Schedule(TaskFunc task, void *argument) {
  ThreadLib::MutexHold hold(lock);
  Append(task, argument);
  if (idleCount == 0 && threadCount < maxThreads) {
    if (!StartWorker()) {
      LogAt(LEVEL_ERROR, IO::CStringArg("ThreadPoolImpl::Schedule: Couldn't create thread"));
    }
  } else {
    workAvailable->Signal();
  }
}

void ThreadPoolImpl::ReapThreads() {
  ThreadLib::MutexHold hold(lock);
  LogAt(LEVEL_TRIVIA, IO::CStringArg("ReapThreads: "), IO::IntArg(lowIdle));
  if (lowIdle > 0 && minThreads < threadCount) {
    int32 n = (lowIdle + 1) / 2;
    if (threadCount - n < minThreads) {
      n = threadCount - minThreads;
    }
    LogAt(LEVEL_VERBOSE, IO::CStringArg("Killing "), IO::IntArg(n), IO::CStringArg(" threads "));
    for (int32 i = 0; i < n; i++) {
      Append(nullptr, nullptr);
      workAvailable->Signal();
    }
  }
  lowIdle = idleCount;
  if (reaper == nullptr) {
    return;
  }
  if (!stopping) {
    TimeLib::AddTimerIn(reaper, (int64)reapSeconds * 1000, FALSE);
  } else {
    delete reaper;
    reaper = nullptr;
    done->Broadcast();
  }
}

void ThreadPoolImpl::Stop() {
  ThreadLib::MutexHold hold(lock);
  for (int32 i = 0; i < threadCount; i++) {
    Append(nullptr, nullptr);
  }
  workAvailable->Broadcast();
  while (threadCount > 0) {
    done->Wait(lock);
  }
  lowIdle = 0;
  maxThreads = 0;
  minThreads = 0;
  if (reaper != nullptr) {
    if (TimeLib::CancelTimer(reaper->GetId())) {
      delete reaper;
      reaper = nullptr;
    } else {
      stopping = TRUE;
      while (reaper != nullptr) {
        done->Wait(lock);
      }
    }
  }
  PoolFreeChain(freeList);
  freeList = nullptr;
}

int32 ThreadPoolImpl::GetThreadCount() {
  ThreadLib::MutexHold hold(lock);
  return threadCount;
}

int32 ThreadPoolImpl::GetIdleCount() {
  ThreadLib::MutexHold hold(lock);
  return idleCount;
}

int32 ThreadPoolImpl::GetLowIdle() {
  ThreadLib::MutexHold hold(lock);
  return lowIdle;
}

void ThreadPoolImpl::SetLowIdle(int32 value) {
  ThreadLib::MutexHold hold(lock);
  lowIdle = value;
}

Bool ThreadPoolImpl::HasReaper() {
  ThreadLib::MutexHold hold(lock);
  return reaper != nullptr;
}

} // namespace ThreadLib

// --- Timers ---------------------------------------------------------------------------

namespace TimeLib {

static const int32 kTimerSliceMs = 3600 * 1000;

// The process's one timer service. Made on first use and never freed: its
// thread runs to the end of the process.
struct TimerList {
  ThreadLib::Mutex *lock = ThreadLib::NewMutex();
  ThreadLib::Condition *changed = ThreadLib::NewCondition();
  IO::Dispatcher *executor = nullptr;
  Timer *head = nullptr;
  Timer *tail = nullptr;
  uint64 nextId = 1000;
  Bool started = FALSE;
  uint64 turns = 0;
  ThreadLib::Thread *thread = nullptr;
  std::vector<Timer *> expired; // the timer thread's, reused each turn

  // Under the lock.
  void Unlink(Timer *timer) {
    if (timer->previous != nullptr) {
      timer->previous->next = timer->next;
    } else {
      head = timer->next;
    }
    if (timer->next != nullptr) {
      timer->next->previous = timer->previous;
    } else {
      tail = timer->previous;
    }
    timer->previous = nullptr;
    timer->next = nullptr;
    timer->pending = FALSE;
  }

  void Insert(Timer *timer) {
    Timer *after = head;
    while (after != nullptr && after->dueTime < timer->dueTime) {
      after = after->next;
    }
    timer->next = after;
    if (after == nullptr) {
      timer->previous = tail;
      if (tail != nullptr) {
        tail->next = timer;
      } else {
        head = timer;
      }
      tail = timer;
    } else {
      timer->previous = after->previous;
      if (after->previous != nullptr) {
        after->previous->next = timer;
      } else {
        head = timer;
      }
      after->previous = timer;
    }
    timer->pending = TRUE;
  }

  // The due time and the pool flag are set under the lock, since the timer
  // may be pending already and the timer thread reads them.
  uint64 Add(Timer *timer, const int64 *dueMs, const Bool *runInPool) {
    ThreadLib::MutexHold hold(lock);
    if (timer->pending) {
      Unlink(timer);
    }
    if (dueMs != nullptr) {
      timer->dueTime = *dueMs;
      timer->runInPool = *runInPool;
    }
    timer->id = nextId++;
    Insert(timer);
    changed->Signal();
    return timer->id;
  }

  Bool Cancel(uint64 id) {
    ThreadLib::MutexHold hold(lock);
    for (Timer *t = head; t != nullptr; t = t->next) {
      if (t->id == id) {
        Unlink(t);
        return TRUE;
      }
    }
    return FALSE;
  }

  void Forget(Timer *timer) {
    ThreadLib::MutexHold hold(lock);
    if (timer->pending) {
      Unlink(timer);
    }
  }

  // Takes the timers due by now off the list, in list order.
  void TakeExpired() {
    expired.clear();
    int64 now = NowMillis();
    while (head != nullptr && head->dueTime <= now) {
      Timer *t = head;
      Unlink(t);
      expired.push_back(t);
    }
  }
};

static TimerList &Timers() {
  static TimerList *list = new TimerList;
  return *list;
}

int32 TimerWaitMillis(int64 remainingMs) {
  return remainingMs > kTimerSliceMs ? kTimerSliceMs : (int32)remainingMs;
}

uint64 TimerTurns() {
  TimerList &list = Timers();
  ThreadLib::MutexHold hold(list.lock);
  return list.turns;
}

static void TimerPoolTask(void *argument) {
  try {
    static_cast<Timer *>(argument)->Fire();
  } catch (Throwable *thrown) {
    Caught<> e(thrown);
    SystemEventLib::LogException(LEVEL_INFO, "Unhandled exception in timer: ", e.Get(), nullptr);
  }
}

class TimerThread final : public ThreadLib::Thread {
 public:
  void Run() override {
    TimerList &list = Timers();
    std::vector<Timer *> firing;
    for (;;) {
      list.lock->Lock();
      list.turns++;
      if (list.head == nullptr) {
        list.changed->Wait(list.lock);
      } else {
        int64 remaining = list.head->dueTime - NowMillis();
        if (remaining > 0) {
          list.changed->TimedWait(list.lock, TimerWaitMillis(remaining));
        }
      }
      list.TakeExpired();
      firing.swap(list.expired);
      IO::Dispatcher *executor = list.executor;
      list.lock->Unlock();
      for (Timer *t : firing) {
        if (t->runInPool && executor != nullptr) {
          executor->Schedule(TimerPoolTask, t);
          continue;
        }
        try {
          t->Fire();
        } catch (Throwable *thrown) {
          Caught<> e(thrown);
          SystemEventLib::LogException(LEVEL_INFO, "Unhandled timer exception: ", e.Get(), nullptr);
        }
      }
      firing.clear();
    }
  }
};

// Under the lock.
static Bool TimerStartThread(TimerList &list) {
  if (list.started) {
    return TRUE;
  }
  TimerThread *thread = new TimerThread;
  if (!ThreadLib::StartThread(thread)) {
    delete thread;
    return FALSE;
  }
  list.thread = thread;
  list.started = TRUE;
  return TRUE;
}

static void TimerServiceEnsureStarted() {
  TimerList &list = Timers();
  ThreadLib::MutexHold hold(list.lock);
  TimerStartThread(list);
}

Bool StartTimers(IO::Dispatcher *executor) {
  TimerList &list = Timers();
  ThreadLib::MutexHold hold(list.lock);
  list.executor = executor;
  return TimerStartThread(list);
}

Timer::Timer()
    : dueTime(0), runInPool(FALSE), previous(nullptr), next(nullptr), id(0), pending(FALSE) {}

Timer::~Timer() {
  Timers().Forget(this);
}

uint64 AddTimer(Timer *timer) {
  return Timers().Add(timer, nullptr, nullptr);
}

uint64 AddTimerIn(Timer *timer, int64 delayMs, Bool runInPool) {
  int64 due = NowMillis() + delayMs;
  return Timers().Add(timer, &due, &runInPool);
}

uint64 AddTimerAt(Timer *timer, int64 dueMs, Bool runInPool) {
  return Timers().Add(timer, &dueMs, &runInPool);
}

Bool CancelTimer(uint64 id) {
  return Timers().Cancel(id);
}

} // namespace TimeLib
} // namespace ulm
