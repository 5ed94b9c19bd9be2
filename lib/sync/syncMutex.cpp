// Taking the mutex: one compare-and-swap when it is free; otherwise join the wait
// queue, test again, and sleep on the descriptor. A waiter joins before its second
// test, so a release between the two is never missed; the 5-second slice only
// bounds the wait should a wake-up fail in the system.
#include "lib/sync/syncMutex.h"

#include <poll.h>

#include "lib/misc/waitUntil.h"

#define SYNCMUTEX_SLICE_MS 5000

static Bool SyncMutexTryTake(SyncMutex *m) {
  uint32 expected = 1;
  return __atomic_compare_exchange_n(&m->unlocked, &expected, 0, FALSE, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

Bool SyncMutex_Init(SyncMutex *m, const char *path) {
  Bool ok = SyncWaitQ_Init(&m->wq, path);
  __atomic_store_n(&m->unlocked, 1, __ATOMIC_SEQ_CST);
  return ok;
}

void SyncMutex_Destroy(SyncMutex *m) {
  SyncWaitQ_Destroy(&m->wq);
}

Bool SyncMutex_Lock(SyncMutex *m) {
  if (SyncMutexTryTake(m)) {
    return TRUE;
  }
  for (;;) {
    int fd = SyncWaitQ_Add(&m->wq);
    if (fd < 0) {
      return FALSE;
    }
    if (SyncMutexTryTake(m)) {
      return SyncWaitQ_Remove(&m->wq, fd);
    }
    int ret = WaitUntil_Fd(fd, POLLIN, SYNCMUTEX_SLICE_MS, NULL);
    if (ret < 0) {
      SyncWaitQ_Remove(&m->wq, fd);
      return FALSE;
    }
    if (!SyncWaitQ_Remove(&m->wq, fd)) {
      return FALSE;
    }
  }
}

int SyncMutex_LockTimed(SyncMutex *m, int32 timeoutMs) {
  if (SyncMutexTryTake(m)) {
    return 1;
  }
  int64 deadline = WaitUntil_NowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int fd = SyncWaitQ_Add(&m->wq);
    if (fd < 0) {
      return -1;
    }
    if (SyncMutexTryTake(m)) {
      return SyncWaitQ_Remove(&m->wq, fd) ? 1 : -1;
    }
    int left = WaitUntil_RemainingMs(deadline);
    int ret = left > 0 ? WaitUntil_Fd(fd, POLLIN, left, NULL) : 0;
    if (!SyncWaitQ_Remove(&m->wq, fd) || ret < 0) {
      return -1;
    }
    if (ret == 0) {
      return SyncMutexTryTake(m) ? 1 : 0;
    }
  }
}

Bool SyncMutex_Unlock(SyncMutex *m) {
  __atomic_store_n(&m->unlocked, 1, __ATOMIC_SEQ_CST);
  return SyncWaitQ_WakeUp(&m->wq);
}
