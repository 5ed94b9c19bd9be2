// Small runtime services in their least form: the monotonic clock, thread names
// and the IPC peer lookup (this process has no IPC state yet).
#include <pthread.h>
#include <time.h>

#include "lib/ipc/ipc.h"
#include "lib/misc/panic.h"
#include "lib/thread/vthread.h"
#include "lib/user/hostinfo.h"

VmTimeType Hostinfo_SystemTimerUS(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    Panic("%s", "gettimeofday failed!\n");
  }
  return (VmTimeType)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

const char *VThread_CurrentName(void) {
  static thread_local char name[32];
  if (name[0] == '\0' && pthread_getname_np(pthread_self(), name, sizeof name) != 0) {
    name[0] = '\0';
  }
  return name;
}

IPCThread *IPC_FindThread(uint32) {
  return NULL;
}
