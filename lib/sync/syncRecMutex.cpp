// Recursive mutex. Only the owner writes depth; owner is read by other threads
// (which can never find their own id there unless they hold the mutex), so it is
// accessed atomically.
#include "lib/sync/syncRecMutex.h"

#include "lib/misc/panic.h"
#include "lib/user/util.h"

SyncThreadId SyncRecMutex_CurrentThread(void) {
  return (SyncThreadId)Util_GetThreadId();
}

static SyncThreadId SyncRecMutexOwner(const SyncRecMutex *m) {
  return __atomic_load_n(&m->owner, __ATOMIC_SEQ_CST);
}

Bool SyncRecMutex_Init(SyncRecMutex *m, const char *path) {
  Bool ok = SyncMutex_Init(&m->mutex, path);
  m->depth = 0;
  __atomic_store_n(&m->owner, SYNC_NO_OWNER, __ATOMIC_SEQ_CST);
  return ok;
}

void SyncRecMutex_Destroy(SyncRecMutex *m) {
  SyncMutex_Destroy(&m->mutex);
}

Bool SyncRecMutex_Lock(SyncRecMutex *m) {
  SyncThreadId self = SyncRecMutex_CurrentThread();
  if (SyncRecMutexOwner(m) != self) {
    if (!SyncMutex_Lock(&m->mutex)) {
      return FALSE;
    }
    __atomic_store_n(&m->owner, self, __ATOMIC_SEQ_CST);
  }
  m->depth++;
  return TRUE;
}

Bool SyncRecMutex_Unlock(SyncRecMutex *m) {
  VERIFY(m->depth > 0); // one unlock per lock
  if (--m->depth > 0) {
    return TRUE;
  }
  __atomic_store_n(&m->owner, SYNC_NO_OWNER, __ATOMIC_SEQ_CST);
  return SyncMutex_Unlock(&m->mutex);
}

SyncThreadId SyncRecMutex_SetOwner(SyncRecMutex *m, SyncThreadId owner) {
  return __atomic_exchange_n(&m->owner, owner, __ATOMIC_SEQ_CST);
}
