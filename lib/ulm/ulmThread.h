// The thread layer of the ulm library: a thread body, mutex, condition,
// semaphore and per-thread value behind factories, a reference counter and a
// readers-writer lock with their own locks, and helpers that start, end and
// pause threads. Objects from the factories belong to the caller (ulm::Delete).
// Errors the system reports for mutex, condition and semaphore calls are
// ignored; every operation may be called from any thread.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmException.h"
#include "lib/ulm/ulmString.h"

namespace ulm {
namespace ThreadLib {

// A thread body. It must stay valid while its thread runs; a body made for its
// thread frees itself at the end of Run.
class Thread {
 public:
  virtual void Run() = 0;

 protected:
  ~Thread() = default;
};

class PosixMutex;

// Not recursive: a second Lock from the holder blocks for ever.
class Mutex : public virtual Interface {
 public:
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual Bool TryLock() = 0;
  // Raises RuntimeException "CheckLock" when no thread holds the mutex.
  virtual void CheckLock() = 0;
  virtual PosixMutex *GetPosixMutex() = 0;
};

class Condition : public virtual Interface {
 public:
  // The caller holds mutex.
  virtual void Wait(Mutex *mutex) = 0;
  // Waits at most milliseconds; says nothing of why it returned, so callers
  // check their own state again.
  virtual void TimedWait(Mutex *mutex, int32 milliseconds) = 0;
  virtual void Signal() = 0;
  virtual void Broadcast() = 0;
};

class Semaphore : public virtual Interface {
 public:
  virtual void Wait() = 0;
  virtual void Post() = 0;
};

// One value per thread; the library never frees a value, its owner does.
class _ThreadLocal {
 public:
  virtual ~_ThreadLocal() = default;
  // Raises RuntimeException with the system's text when the system refuses.
  virtual void Set(void *value) = 0;
  // Null until the calling thread sets a value.
  virtual void *Get() = 0;
};

Mutex *NewMutex();
Condition *NewCondition();
Semaphore *NewSemaphore(int32 initialCount);
_ThreadLocal *NewThreadLocal();

// Starts a detached thread that runs body->Run(). FALSE (with a
// "pthread_create: ..." line on standard error) when it cannot be started.
Bool StartThread(Thread *body);
// Ends the calling thread.
[[noreturn]] void ExitThread();
void Sleep(int32 milliseconds);

// Holds a mutex for one scope, also when an exception leaves it.
class MutexHold {
 public:
  explicit MutexHold(Mutex *mutex) : mutex(mutex) { mutex->Lock(); }
  MutexHold(const MutexHold &) = delete;
  MutexHold &operator=(const MutexHold &) = delete;
  ~MutexHold() { mutex->Unlock(); }

 private:
  Mutex *mutex;
};

// A shared count with its own lock, 1 when made.
class RefCount {
 public:
  RefCount();
  RefCount(const RefCount &) = delete;
  RefCount &operator=(const RefCount &) = delete;
  ~RefCount();
  // Raise RuntimeException "RefCount::Inc" or "RefCount::Dec" when the count
  // is not positive. Dec returns TRUE when the count became 0: the caller
  // then destroys the shared object.
  void Inc();
  Bool Dec();

 private:
  Mutex *lock;
  int32 count;
};

// Readers share, a writer excludes everyone; a waiting writer does not hold
// new readers back. Unlocking what is not held aborts the process.
class ReadWriteLock {
 public:
  ReadWriteLock();
  ReadWriteLock(const ReadWriteLock &) = delete;
  ReadWriteLock &operator=(const ReadWriteLock &) = delete;
  ~ReadWriteLock();
  void ReadLock();
  void ReadUnlock();
  void WriteLock();
  void WriteUnlock();

 private:
  Mutex *lock;
  Condition *changed;
  int32 readers;
  Bool writer;
};

} // namespace ThreadLib
} // namespace ulm
