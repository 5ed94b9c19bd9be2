// The thread table: ids, names, parents and watching, exit callbacks and the
// priority counters. Records are changed by their own thread, or by the creator
// while the new thread waits to be registered; the fields other threads read
// are atomic.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/misc/panic.h"
#include "lib/thread/vthreadInt.h"
#include "lib/user/log.h"
#include "lib/user/sig.h"

VThreadRecord vthreadTable[VTHREAD_MAX_THREADS];
VThreadID vthreadNextId = VTHREAD_FIRST_FREE_ID;
int vthreadBasePriority = 0;

static std::atomic<bool> vthreadHaveBase{false};
static pthread_key_t vthreadKey;
static pthread_once_t vthreadKeyOnce = PTHREAD_ONCE_INIT;
static int vthreadKeyError = 0;

static void VThreadMakeKey(void) {
  // The id is stored in the pointer value itself, so the key needs no destructor.
  vthreadKeyError = pthread_key_create(&vthreadKey, NULL);
}

VThreadRecord *VThreadRecordOf(VThreadID id) {
  ASSERT_BUG(-1, id >= 0 && id < VTHREAD_MAX_THREADS);
  return &vthreadTable[id];
}

// After this the native id is 0, which VThreadIsAlive takes as not alive and VThread_SetPriority
// refuses. The zeroed name also gives later strncpy calls their terminator: they copy at most 31
// of the 32 bytes.
void VThreadClearRecord(VThreadRecord *r) {
  memset(r->name, 0, sizeof r->name);
  r->inUse = false;
  r->watched = false;
  r->allocated = false;
  r->parent = VTHREAD_INVALID_ID;
  r->exitCount = 0;
  r->exitFn = NULL;
  r->exiting = false;
  memset(r->priority, 0, sizeof r->priority);
  r->niceOffset = 0;
  r->nativeId = 0;
  r->handle = pthread_t();
  r->hasHandle = false;
}

pid_t VThreadNativeSelf(void) {
  long tid = syscall(SYS_gettid);
  return tid > 0 ? (pid_t)tid : getpid();
}

VThreadID VThread_CurrentId(void) {
  pthread_once(&vthreadKeyOnce, VThreadMakeKey);
  if (vthreadKeyError != 0) {
    return 0;
  }
  // Id 0 is stored as a null pointer, the same value an unregistered thread reads, so the two
  // cannot be told apart here.
  return (VThreadID)(intptr_t)pthread_getspecific(vthreadKey);
}

const char *VThread_CurrentName(void) {
  return vthreadTable[VThread_CurrentId()].name;
}

void VThreadRegisterSelf(VThreadID id) {
  VThreadRecord *r = VThreadRecordOf(id);
  pthread_once(&vthreadKeyOnce, VThreadMakeKey);
  if (vthreadKeyError != 0 || pthread_setspecific(vthreadKey, (void *)(intptr_t)id) != 0) {
    NOT_IMPLEMENTED();
  }
  // The handle is written before hasHandle is set, because VThread_Join tests the flag first and
  // then uses the handle.
  r->handle = pthread_self();
  r->hasHandle = true;
  r->nativeId = VThreadNativeSelf();
  if (!vthreadHaveBase.load()) {
    // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure from it.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    if (nice == -1 && errno != 0) {
      NOT_IMPLEMENTED();
    }
    vthreadBasePriority = nice;
    vthreadHaveBase = true;
  }
}

void VThread_InitThread(VThreadID id, const char *name) {
  VThreadRecord *r = VThreadRecordOf(id);
  VThreadClearRecord(r);
  strncpy(r->name, name != NULL ? name : "", VTHREAD_NAME_MAX);
  r->inUse = true;
  VThreadRegisterSelf(id);
}

void VThread_Init(int count) {
  // The caller's own record would be wiped.
  ASSERT_BUG(-1, VThread_CurrentId() < VTHREAD_FIRST_FREE_ID);
  // The upper limit is inclusive: a count of 60 moves vthreadNextId to 64, which leaves
  // VThread_CreateThread no id to choose itself.
  ASSERT_BUG(-1, count >= 0 && VTHREAD_FIRST_FREE_ID + count <= VTHREAD_MAX_THREADS);
  for (VThreadID id = VTHREAD_FIRST_FREE_ID; id < VTHREAD_MAX_THREADS; id++) {
    VThreadClearRecord(&vthreadTable[id]);
  }
  vthreadNextId = VTHREAD_FIRST_FREE_ID + count;
}

void VThread_SetParent(VThreadID id, VThreadID parent) {
  VThreadRecordOf(id)->parent = parent;
}

void VThread_SetWatched(VThreadID id, Bool watched) {
  VThreadRecordOf(id)->watched = watched;
}

void VThread_SetExitHook(VThreadExitFn fn) {
  // The callback goes into the caller's own record, so registered threads each have their own,
  // while unregistered ones share record 0. Replacing a callback takes a call with NULL first.
  VThreadRecord *r = VThreadRecordOf(VThread_CurrentId());
  if (fn != NULL && r->exitFn != NULL) {
    NOT_IMPLEMENTED();
  }
  r->exitFn = fn;
}

// Alive: it registered, the kernel still knows it, and it has not begun to exit.
static Bool VThreadIsAlive(const VThreadRecord *r) {
  pid_t tid = r->nativeId.load();
  if (tid == 0 || r->exiting.load()) {
    return FALSE;
  }
  // Signal 0 delivers nothing and only asks whether the thread exists in this process. EPERM also
  // proves that it exists.
  if (syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno == EPERM) {
    return TRUE;
  }
  if (errno == ESRCH) {
    return FALSE;
  }
  NOT_IMPLEMENTED();
}

// Looks both ways: at the caller's parent and at records naming the caller as parent. Joining a
// thread does not clear its record, so a watched child that ended unclean is reported until
// VThread_DestroyThread frees it.
Bool VThread_CheckWatched(void) {
  VThreadID me = VThread_CurrentId();
  VThreadID myParent = vthreadTable[me].parent;
  for (VThreadID id = 0; id < VTHREAD_MAX_THREADS; id++) {
    const VThreadRecord *r = &vthreadTable[id];
    if (id == me || !r->inUse.load() || !r->watched.load()) {
      continue;
    }
    if ((id == myParent || r->parent == me) && !VThreadIsAlive(r)) {
      Log("VTHREAD watched thread %d \"%s\" died\n", id, r->name);
      return FALSE;
    }
  }
  return TRUE;
}

void VThread_ExitIfWatchedDied(void) {
  if (!VThread_CheckWatched()) {
    VThread_Exit(FALSE);
  }
}

void VThread_Exit(Bool clean) {
  VThreadRecord *r = &vthreadTable[VThread_CurrentId()];
  // The count lets an exit callback call VThread_Exit itself: the nested call sees 2, skips the
  // callback and goes on to end the thread.
  if (++r->exitCount == 1) {
    if (r->exitFn != NULL) {
      r->exitFn(0);
    }
    if (clean) {
      // Cleared before exiting is set, so that a watcher does not take a clean end for a death.
      r->watched = false;
    }
  }
  r->exiting = true;
  Sig_BlockAll(NULL);
  // The main thread ending alone would leave the process running without it and
  // report success for a failed run: it ends the process instead.
  if (r->hasHandle.load() && pthread_equal(r->handle, pthread_self()) &&
      VThreadNativeSelf() != getpid()) {
    pthread_exit((void *)(intptr_t)(clean ? 0 : 1));
  }
  exit(clean ? 0 : 1);
}

// The counters add up over calls, and the first one gates the others. From zero, deltas 1, 1, 0
// give -15 and 1, 0, 0 give -10; 0, 3, 4 give 0 because the first counter is not positive.
int VThread_AdjustPriority(VThreadID id, int delta0, int delta1, int delta2) {
  VThreadRecord *r = VThreadRecordOf(id);
  r->priority[0] += delta0;
  r->priority[1] += delta1;
  r->priority[2] += delta2;
  int wanted;
  if (r->priority[0] <= 0) {
    wanted = 0;
  } else if (r->priority[2] > 0) {
    wanted = -19;
  } else if (r->priority[1] <= 0) {
    wanted = -10;
  } else {
    wanted = -15;
  }
  if (wanted != r->niceOffset) {
    VThread_SetPriority(id, wanted);
  }
  return r->priority[0];
}

pid_t VThread_GetNativeId(VThreadID id) {
  return VThreadRecordOf(id)->nativeId.load();
}

// Stores the kernel id of the calling thread, whatever id is passed, so it has to run on the
// thread that id stands for.
void VThread_SetNativeId(VThreadID id) {
  VThreadRecordOf(id)->nativeId = VThreadNativeSelf();
}
