// A recursive mutex on top of SyncMutex: the holding thread may take it again and
// releases it after as many unlocks. Threads are told apart by their system-wide
// thread id, so the mutex also works in memory shared between processes.
//
// Layout: natural x86-64 layout, 304 bytes (docs/64bit.md rule 4).
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/sync/syncMutex.h"

typedef int32 SyncThreadId;

#define SYNC_NO_OWNER ((SyncThreadId)-1)

struct SyncRecMutex {
  SyncMutex mutex;
  SyncThreadId owner; // SYNC_NO_OWNER when free
  uint32 depth;
};

static_assert(sizeof(SyncRecMutex) == 304, "the recursive mutex's shared layout");

Bool SyncRecMutex_Init(SyncRecMutex *m, const char *path);
void SyncRecMutex_Destroy(SyncRecMutex *m);
Bool SyncRecMutex_Lock(SyncRecMutex *m);
Bool SyncRecMutex_Unlock(SyncRecMutex *m);
// Replaces the owner and returns the previous one.
SyncThreadId SyncRecMutex_SetOwner(SyncRecMutex *m, SyncThreadId owner);
// The calling thread's id as the recursive mutex records it.
SyncThreadId SyncRecMutex_CurrentThread(void);
