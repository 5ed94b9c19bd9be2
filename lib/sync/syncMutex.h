// A mutex built on a wait queue, usable between threads (anonymous queue) or
// between processes that share its memory and its path (named queue). Not fair:
// a releasing holder may take it again before a woken waiter.
//
// Layout: the natural x86-64 layout, 296 bytes; a lock field in shared memory
// takes sizeof(SyncMutex) (docs/64bit.md rule 4).
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/sync/syncWaitQ.h"

struct SyncMutex {
  SyncWaitQ wq;
  uint32 unlocked; // 1 when free, 0 when held
};

static_assert(sizeof(SyncMutex) == 296, "the mutex's shared layout");

Bool SyncMutex_Init(SyncMutex *m, const char *path);
void SyncMutex_Destroy(SyncMutex *m);
// FALSE only when waiting failed.
Bool SyncMutex_Lock(SyncMutex *m);
// As SyncMutex_Lock within a time limit in milliseconds: 1 taken, 0 the limit
// passed (the mutex is not held), -1 waiting failed.
int SyncMutex_LockTimed(SyncMutex *m, int32 timeoutMs);
Bool SyncMutex_Unlock(SyncMutex *m);
