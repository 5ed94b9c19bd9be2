// Inside the thread table: the record of each thread id, shared by the
// user-level half (ids, names, watching, exits) and the POSIX half (starting,
// priorities, signals) of the module.
#pragma once

#include <atomic>
#include <pthread.h>
#include <sys/types.h>

#include "lib/thread/vthread.h"

struct VThreadRecord {
  char name[VTHREAD_NAME_MAX + 1];
  std::atomic<bool> inUse;
  std::atomic<bool> watched;
  bool allocated;   // chosen by VThread_CreateThread, freed with it
  VThreadID parent; // VTHREAD_INVALID_ID for none
  int exitCount;
  VThreadExitFn exitFn;
  std::atomic<bool> exiting;
  int32 priority[3];
  int niceOffset;
  std::atomic<pid_t> nativeId; // 0 until the thread registered
  pthread_t handle;
  std::atomic<bool> hasHandle; // handle is set and not joined yet
};

extern VThreadRecord vthreadTable[VTHREAD_MAX_THREADS];

// The record of an id, or a fatal error for an id out of range.
VThreadRecord *VThreadRecordOf(VThreadID id);
// Makes the calling thread id's thread: key, POSIX handle, native id and, for
// the first thread, the base priority. Failures end the program.
void VThreadRegisterSelf(VThreadID id);
// The kernel's id of the calling thread (the process id without gettid).
pid_t VThreadNativeSelf(void);
// Clears a record to free.
void VThreadClearRecord(VThreadRecord *r);

// The first id VThread_CreateThread may hand out (VThread_Init moves it).
extern VThreadID vthreadNextId;
// The process's nice value when the first thread registered.
extern int vthreadBasePriority;
