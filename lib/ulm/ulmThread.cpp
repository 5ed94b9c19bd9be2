// POSIX threads behind the thread layer's interfaces. The mutex's locked flag
// records that some thread holds it, for CheckLock; it is atomic because
// CheckLock reads it without the lock.
#include "lib/ulm/ulmThread.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "lib/ulm/ulmInt.h"
#include "lib/ulm/ulmPlatform.h"
#include "lib/ulm/ulmThreadInt.h"

namespace ulm {
namespace ThreadLib {

using StringLib::String;

// --- Mutex ---------------------------------------------------------------------

PosixMutex::PosixMutex() : locked(false) {
  // Default attributes: a thread that holds the mutex must not lock it again.
  pthread_mutex_init(&mutex, nullptr);
}

PosixMutex::~PosixMutex() {
  pthread_mutex_destroy(&mutex);
}

void PosixMutex::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "PosixMutex");
}

void PosixMutex::Lock() {
  pthread_mutex_lock(&mutex);
  // Set only once the mutex is held, so a thread still waiting for it never marks it as locked.
  locked.store(true, std::memory_order_relaxed);
}

void PosixMutex::Unlock() {
  // Cleared before the release. Done afterwards, it could wipe out the mark of a thread that took
  // the mutex in between.
  locked.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex);
}

Bool PosixMutex::TryLock() {
  // Every failure counts as not acquired, and the flag is left as it was, since it may belong to
  // the current holder.
  if (pthread_mutex_trylock(&mutex) != 0) {
    return FALSE;
  }
  locked.store(true, std::memory_order_relaxed);
  return TRUE;
}

void PosixMutex::CheckLock() {
  if (!locked.load(std::memory_order_relaxed)) {
    throw NewRuntimeException("CheckLock");
  }
}

// Lets a condition get from the Mutex interface to the pthread mutex it has to wait with.
PosixMutex *PosixMutex::GetPosixMutex() {
  return this;
}

Mutex *NewMutex() {
  return new PosixMutex();
}

// --- Condition -----------------------------------------------------------------

PosixCondition::PosixCondition() {
  pthread_cond_init(&condition, nullptr);
}

PosixCondition::~PosixCondition() {
  pthread_cond_destroy(&condition);
}

void PosixCondition::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "PosixCondition");
}

// The caller must hold the mutex; it is released for the wait and held again on return. Wake-ups
// without a signal are possible, so callers test their condition in a loop, as ReadLock does.
void PosixCondition::Wait(Mutex *mutex) {
  pthread_cond_wait(&condition, mutex->GetPosixMutex()->GetSystemMutex());
}

// Turns a relative wait into the absolute time that pthread_cond_timedwait expects. At 0.9 s past
// a second, 1250 ms adds 1 s and gives 1150000000 ns, which is carried to 2 s and 150000000 ns.
// One carry is enough, because both parts are below a second. A negative wait counts as 0.
struct timespec TimedWaitDeadline(int32 milliseconds) {
  if (milliseconds < 0) {
    milliseconds = 0;
  }
  struct timeval now;
  GetTimeOfDay(&now);
  struct timespec deadline;
  deadline.tv_sec = now.tv_sec + milliseconds / 1000;
  long nanoseconds = (long)now.tv_usec * 1000 + (long)(milliseconds % 1000) * 1000000;
  if (nanoseconds >= 1000000000) {
    deadline.tv_sec += 1;
    nanoseconds -= 1000000000;
  }
  deadline.tv_nsec = nanoseconds;
  return deadline;
}

// Does not report whether time ran out, so the caller has to test its condition again.
void PosixCondition::TimedWait(Mutex *mutex, int32 milliseconds) {
  struct timespec deadline = TimedWaitDeadline(milliseconds);
  pthread_cond_timedwait(&condition, mutex->GetPosixMutex()->GetSystemMutex(), &deadline);
}

void PosixCondition::Signal() {
  pthread_cond_signal(&condition);
}

void PosixCondition::Broadcast() {
  pthread_cond_broadcast(&condition);
}

Condition *NewCondition() {
  return new PosixCondition();
}

// --- Semaphore -----------------------------------------------------------------

PosixSemaphore::PosixSemaphore(int32 initialCount) {
  // The 0 keeps the semaphore within this process. A negative count starts at 0 instead of turning
  // into a huge unsigned one.
  sem_init(&semaphore, 0, initialCount < 0 ? 0 : (unsigned)initialCount);
}

PosixSemaphore::~PosixSemaphore() {
  sem_destroy(&semaphore);
}

void PosixSemaphore::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "PosixSemaphore");
}

void PosixSemaphore::Wait() {
  // A signal ends the wait without taking a count: wait again.
  while (sem_wait(&semaphore) != 0 && errno == EINTR) {
  }
}

void PosixSemaphore::Post() {
  sem_post(&semaphore);
}

Semaphore *NewSemaphore(int32 initialCount) {
  return new PosixSemaphore(initialCount);
}

// --- Per-thread values ---------------------------------------------------------

static void ThreadLocalKeep(void *) {
  // The owner of the values frees them.
}

ThreadLocalImpl::ThreadLocalImpl() {
  pthread_key_create(&key, ThreadLocalKeep);
}

ThreadLocalImpl::~ThreadLocalImpl() {
  // Deleting the key runs no destructors, so values still set in threads stay with their owner.
  pthread_key_delete(key);
}

void ThreadLocalImpl::Set(void *value) {
  // The pthread calls return the error number instead of setting errno.
  int err = pthread_setspecific(key, value);
  if (err != 0) {
    String text;
    SystemErrorText(err, text);
    throw new RuntimeException(text);
  }
}

void *ThreadLocalImpl::Get() {
  // Null in a thread that has not set a value.
  return pthread_getspecific(key);
}

_ThreadLocal *NewThreadLocal() {
  return new ThreadLocalImpl();
}

// --- Threads -------------------------------------------------------------------

static void *ThreadStart(void *body) {
  // The body is not freed here, so its owner must keep it alive until Run ends.
  static_cast<Thread *>(body)->Run();
  return nullptr;
}

Bool StartThread(Thread *body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody can join the thread; the system reclaims it when it ends. Code that needs to know when
  // Run is done must arrange its own signal.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, ThreadStart, body);
  pthread_attr_destroy(&attr);
  // On failure Run is never called, and the caller learns of it from FALSE.
  if (err != 0) {
    String text;
    SystemErrorText(err, text);
    fprintf(stderr, "pthread_create: %s\n", text.GetChars());
    return FALSE;
  }
  return TRUE;
}

void ExitThread() {
  // Ends only the calling thread; the process goes on while others run.
  pthread_exit(nullptr);
}

void Sleep(int32 milliseconds) {
  if (milliseconds <= 0) {
    return;
  }
  struct timespec left;
  left.tv_sec = milliseconds / 1000;
  left.tv_nsec = (long)(milliseconds % 1000) * 1000000;
  // An interrupted sleep stores the remaining time in left, so the next round sleeps only for the
  // rest.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// --- Reference counter -----------------------------------------------------------

RefCount::RefCount() : lock(NewMutex()), count(1) {}

RefCount::~RefCount() {
  Delete(lock);
}

// Raises once the count has reached 0: a released object cannot be revived. The hold frees the
// lock on the throw as well.
void RefCount::Inc() {
  MutexHold hold(lock);
  if (count <= 0) {
    throw NewRuntimeException("RefCount::Inc");
  }
  count++;
}

// TRUE goes to the one caller that drops the last reference. From the initial 1, an Inc and two
// Decs return FALSE, then TRUE; a further Dec raises.
Bool RefCount::Dec() {
  MutexHold hold(lock);
  if (count <= 0) {
    throw NewRuntimeException("RefCount::Dec");
  }
  return --count == 0;
}

// --- Readers-writer lock ---------------------------------------------------------

ReadWriteLock::ReadWriteLock()
    : lock(NewMutex()), changed(NewCondition()), readers(0), writer(FALSE) {}

ReadWriteLock::~ReadWriteLock() {
  Delete(changed);
  Delete(lock);
}

// The inner mutex guards only the counters and is free again while the caller reads, so readers
// can overlap. A waiting writer does not hold back new readers.
void ReadWriteLock::ReadLock() {
  MutexHold hold(lock);
  while (writer) {
    changed->Wait(lock);
  }
  readers++;
}

void ReadWriteLock::ReadUnlock() {
  MutexHold hold(lock);
  if (readers < 1) {
    Abort();
  }
  // Only writers wait for readers to leave, so there is nobody to wake before the last one goes.
  if (--readers == 0) {
    changed->Broadcast();
  }
}

void ReadWriteLock::WriteLock() {
  MutexHold hold(lock);
  // A thread that still holds a read lock would wait here for itself.
  while (readers > 0 || writer) {
    changed->Wait(lock);
  }
  writer = TRUE;
}

void ReadWriteLock::WriteUnlock() {
  MutexHold hold(lock);
  if (!writer) {
    Abort();
  }
  writer = FALSE;
  // Wakes everyone, since all waiting readers may enter together; waiters that still cannot go on
  // wait again in their loops.
  changed->Broadcast();
}

} // namespace ThreadLib
} // namespace ulm
