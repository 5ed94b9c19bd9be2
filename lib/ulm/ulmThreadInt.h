// The POSIX implementations behind the thread layer's factories, for the
// library's own files and tests.
#pragma once

#include <atomic>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>

#include "lib/ulm/ulmThread.h"

namespace ulm {
namespace ThreadLib {

class PosixMutex : public virtual Mutex {
 public:
  PosixMutex();
  ~PosixMutex() override;
  void ToString(StringLib::String &out) override;
  void Lock() override;
  void Unlock() override;
  Bool TryLock() override;
  void CheckLock() override;
  PosixMutex *GetPosixMutex() override;

  pthread_mutex_t *GetSystemMutex() { return &mutex; }
  // That some thread holds the mutex, not which one.
  Bool IsLocked() const { return locked.load(std::memory_order_relaxed); }

 private:
  pthread_mutex_t mutex;
  std::atomic<bool> locked;
};

class PosixCondition : public virtual Condition {
 public:
  PosixCondition();
  ~PosixCondition() override;
  void ToString(StringLib::String &out) override;
  void Wait(Mutex *mutex) override;
  void TimedWait(Mutex *mutex, int32 milliseconds) override;
  void Signal() override;
  void Broadcast() override;

 private:
  pthread_cond_t condition;
};

class PosixSemaphore : public virtual Semaphore {
 public:
  explicit PosixSemaphore(int32 initialCount);
  ~PosixSemaphore() override;
  void ToString(StringLib::String &out) override;
  void Wait() override;
  void Post() override;

 private:
  sem_t semaphore;
};

class ThreadLocalImpl : public _ThreadLocal {
 public:
  ThreadLocalImpl();
  ~ThreadLocalImpl() override;
  void Set(void *value) override;
  void *Get() override;

 private:
  pthread_key_t key;
};

// The deadline of a TimedWait of milliseconds from now (the library's time of
// day): whole seconds, and the rest carried into the nanoseconds.
struct timespec TimedWaitDeadline(int32 milliseconds);

} // namespace ThreadLib
} // namespace ulm
