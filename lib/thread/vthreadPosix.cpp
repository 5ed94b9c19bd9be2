// Starting, joining, signalling and prioritising threads on POSIX threads.
//
// A new thread registers itself before anything else; its creator waits for
// that, so the record is complete when VThread_CreateThread returns.
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/thread/vthreadInt.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/sig.h"

// How long VThread_Join waits for a thread before giving up on it.
#define VTHREAD_JOIN_LIMIT_MS 30000

namespace {

struct VThreadStart {
  VThreadStartFn fn;
  void *arg;
  VThreadID id;
  struct itimerval profTimer;
  std::mutex mutex;
  std::condition_variable cond;
  bool registered = false;
};

} // namespace

static void *VThreadRun(void *data) {
  VThreadStart *start = static_cast<VThreadStart *>(data);
  VThreadID id = start->id;
  VThreadRegisterSelf(id);
  VThread_SetPriority(id, 0);
  // The kernel's own name for the thread (shown by debuggers and ps) is cut to
  // 15 characters.
  char shortName[16];
  strncpy(shortName, vthreadTable[id].name, sizeof shortName - 1);
  shortName[sizeof shortName - 1] = '\0';
  pthread_setname_np(pthread_self(), shortName);

  VThreadStartFn fn = start->fn;
  void *arg = start->arg;
  struct itimerval profTimer = start->profTimer;
  {
    std::lock_guard<std::mutex> lock(start->mutex);
    start->registered = true;
    start->cond.notify_one();
  }
  // start belongs to the creator from here on.

  Sig_InitThread();
  if (profTimer.it_interval.tv_sec != 0 || profTimer.it_interval.tv_usec != 0 ||
      profTimer.it_value.tv_sec != 0 || profTimer.it_value.tv_usec != 0) {
    setitimer(ITIMER_PROF, &profTimer, NULL);
  }
  fn(arg);
  VThread_Exit(TRUE);
}

VThreadID VThread_CreateThread(VThreadStartFn fn, void *arg, VThreadID id, const char *name) {
  if (id == VTHREAD_INVALID_ID) {
    for (VThreadID i = vthreadNextId; i < VTHREAD_MAX_THREADS; i++) {
      if (!vthreadTable[i].inUse.load()) {
        id = i;
        break;
      }
    }
    ASSERT_BUG(-1, id != VTHREAD_INVALID_ID); // all ids are taken
    VThreadClearRecord(&vthreadTable[id]);
    vthreadTable[id].allocated = true;
  } else {
    VThreadClearRecord(VThreadRecordOf(id));
  }
  VThreadRecord *r = &vthreadTable[id];
  r->inUse = true;
  strncpy(r->name, name != NULL ? name : "", VTHREAD_NAME_MAX);
  r->parent = VThread_CurrentId();
  r->niceOffset = 0;
  if (fn == NULL) {
    return id;
  }

  VThreadStart start;
  start.fn = fn;
  start.arg = arg;
  start.id = id;
  if (getitimer(ITIMER_PROF, &start.profTimer) != 0) {
    memset(&start.profTimer, 0, sizeof start.profTimer);
  }
  pthread_t handle;
  int err = pthread_create(&handle, NULL, VThreadRun, &start);
  if (err != 0) {
    Msg_Append("@&!*@*@(msg.vthreadPosix.createThreadFailed)Cannot start thread: %s\n",
               ErrnoString(err));
    VThreadClearRecord(r);
    return VTHREAD_INVALID_ID;
  }
  std::unique_lock<std::mutex> lock(start.mutex);
  start.cond.wait(lock, [&start] { return start.registered; });
  return id;
}

Bool VThread_Join(VThreadID id) {
  VThreadRecord *r = VThreadRecordOf(id);
  if (!r->hasHandle.load() || pthread_equal(r->handle, pthread_self())) {
    return TRUE;
  }
  if (r->nativeId.load() == getpid()) {
    return TRUE; // the main thread is never joined
  }
  struct timespec limit;
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += VTHREAD_JOIN_LIMIT_MS / 1000;
  int err = pthread_timedjoin_np(r->handle, NULL, &limit);
  if (err != 0) {
    Log("VTHREAD thread %d \"%s\" did not end: %s\n", id, r->name, ErrnoString(err));
    return FALSE;
  }
  r->hasHandle = false;
  return TRUE;
}

void VThread_DestroyThread(VThreadID id) {
  VThreadRecord *r = VThreadRecordOf(id);
  if (!pthread_equal(r->handle, pthread_self()) && !VThread_Join(id)) {
    return; // still running: its record stays
  }
  VThreadClearRecord(r);
}

Bool VThread_SetPriority(VThreadID id, int offset) {
  VThreadRecord *r = VThreadRecordOf(id);
  r->niceOffset = offset;
  pid_t tid = r->nativeId.load();
  if (tid == 0) {
    // Without a native id the call would change the whole process.
    errno = ESRCH;
    Log("VTHREAD setpriority failed: %s\n", ErrnoString(errno));
    return FALSE;
  }
  if (setpriority(PRIO_PROCESS, (id_t)tid, vthreadBasePriority + offset) != 0) {
    int err = errno;
    Log("VTHREAD setpriority failed: %s\n", ErrnoString(err));
    errno = err;
    return FALSE;
  }
  return TRUE;
}

// Sends sig to the thread id; 0 or an errno value.
static int VThreadSignal(VThreadID id, int sig) {
  pid_t tid = VThreadRecordOf(id)->nativeId.load();
  if (tid == 0) {
    return ESRCH;
  }
  return syscall(SYS_tgkill, getpid(), tid, sig) == 0 ? 0 : errno;
}

void VThread_Wake(VThreadID id) {
  VThreadSignal(id, SIGCONT);
}

Bool VThread_Kill(VThreadID id) {
  int err = VThreadSignal(id, SIGTERM);
  if (err != 0) {
    Log("VTHREAD cannot kill thread %d: %s\n", id, ErrnoString(err));
    return FALSE;
  }
  return VThread_Join(id);
}
