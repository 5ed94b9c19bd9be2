// Wait queues on pipes and FIFOs. The generation counter and the "waiters" flag
// make a wake-up impossible to miss: a waiter re-reads the generation after it has
// its descriptor, and a waiter that lost the race gets a descriptor that is
// readable at once. All shared words use sequentially consistent atomics.
#include "lib/sync/syncWaitQ.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/misc/panic.h"
#include "lib/sync/syncWaitQInt.h"
#include "lib/user/log.h"

void (*syncWaitQJoinHook)(SyncWaitQ *q) = NULL;

// FIFO names: the path, ".", up to 16 hex digits.
#define SYNCWAITQ_FIFO_NAME_SIZE (SYNCWAITQ_PATH_SIZE + 20)

static void SyncWaitQCheckFdExhaustion(int err) {
  if (err == EMFILE) {
    Panic("SyncWaitQ: Too many file descriptors are in use by the process.\n");
  }
  if (err == ENFILE) {
    Panic("SyncWaitQ: The system limit on the total number of open files has been reached.\n");
  }
}

static uint64 SyncWaitQLoad64(const uint64 *p) {
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

static void SyncWaitQSetWaiters(SyncWaitQ *q, uint32 v) {
  __atomic_store_n(&q->waiters, v, __ATOMIC_SEQ_CST);
}

static uint64 SyncWaitQPackPipe(int readFd, int writeFd) {
  return (uint64)(uint32)readFd | ((uint64)(uint32)writeFd << 32);
}

static int SyncWaitQReadEnd(uint64 pair) {
  return (int)(uint32)(pair & 0xFFFFFFFFu);
}

static int SyncWaitQWriteEnd(uint64 pair) {
  return (int)(uint32)(pair >> 32);
}

// A non-blocking pipe whose ends are not inherited by programs we start.
static Bool SyncWaitQMakePipe(int fds[2]) {
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    return TRUE;
  }
  SyncWaitQCheckFdExhaustion(errno);
  return FALSE;
}

static void SyncWaitQFifoName(const SyncWaitQ *q, uint64 generation, char *name) {
  // Generation 0 gives the path followed by "." alone.
  snprintf(name, SYNCWAITQ_FIFO_NAME_SIZE, "%s.%.llx", q->path, (unsigned long long)generation);
}

static Bool SyncWaitQIsNamed(const SyncWaitQ *q) {
  return q->path[0] != '\0';
}

// The directory that holds a named queue's FIFOs must be the user's own and
// closed to everyone else; otherwise another user could plant or swap FIFOs.
static Bool SyncWaitQCheckDirectory(const char *path) {
  std::string dir(path);
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir.resize(slash);
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    Warning("SyncWaitQ: cannot use the directory %s: %s\n", dir.c_str(), strerror(errno));
    return FALSE;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    Warning("SyncWaitQ: refusing %s: not a directory of this user with mode 0700\n", dir.c_str());
    return FALSE;
  }
  return TRUE;
}

// A FIFO we opened is used only when it is one of the user's own, private FIFOs.
static Bool SyncWaitQCheckFifo(int fd, const char *name) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return FALSE;
  }
  if (!S_ISFIFO(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    Warning("SyncWaitQ: refusing %s: not a private FIFO of this user\n", name);
    return FALSE;
  }
  return TRUE;
}

Bool SyncWaitQ_Init(SyncWaitQ *q, const char *path) {
  memset(q, 0, sizeof *q);
  if (path != NULL && path[0] != '\0') {
    if (strlen(path) >= sizeof q->path) {
      Warning("SyncWaitQ: path too long: %s\n", path);
      return FALSE;
    }
    if (!SyncWaitQCheckDirectory(path)) {
      return FALSE;
    }
    memcpy(q->path, path, strlen(path) + 1);
  } else {
    int fds[2];
    if (!SyncWaitQMakePipe(fds)) {
      return FALSE;
    }
    __atomic_store_n(&q->pipe, SyncWaitQPackPipe(fds[0], fds[1]), __ATOMIC_SEQ_CST);
  }
  __atomic_store_n(&q->initialized, 1, __ATOMIC_SEQ_CST);
  return TRUE;
}

void SyncWaitQ_Destroy(SyncWaitQ *q) {
  if (!__atomic_load_n(&q->initialized, __ATOMIC_SEQ_CST)) {
    return;
  }
  if (SyncWaitQIsNamed(q)) {
    char name[SYNCWAITQ_FIFO_NAME_SIZE];
    SyncWaitQFifoName(q, SyncWaitQLoad64(&q->generation), name);
    unlink(name);
  } else {
    uint64 pair = SyncWaitQLoad64(&q->pipe);
    close(SyncWaitQReadEnd(pair));
    close(SyncWaitQWriteEnd(pair));
  }
  __atomic_store_n(&q->initialized, 0, __ATOMIC_SEQ_CST);
}

uint64 SyncWaitQ_Generation(const SyncWaitQ *q) {
  return SyncWaitQLoad64(&q->generation);
}

// Opens (creating when needed) the FIFO of one generation for reading.
static int SyncWaitQOpenFifo(const SyncWaitQ *q, uint64 generation) {
  char name[SYNCWAITQ_FIFO_NAME_SIZE];
  SyncWaitQFifoName(q, generation, name);
  if (mkfifo(name, 0600) != 0 && errno != EEXIST) {
    return -1;
  }
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SyncWaitQCheckFdExhaustion(errno);
    return -1;
  }
  if (!SyncWaitQCheckFifo(fd, name)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A descriptor that is readable at once: the waiter raced with a wake-up.
static int SyncWaitQReadyDescriptor(void) {
  int fds[2];
  if (!SyncWaitQMakePipe(fds)) {
    return -1;
  }
  ssize_t n = write(fds[1], "X", 1);
  close(fds[1]);
  if (n != 1) {
    close(fds[0]);
    return -1;
  }
  return fds[0];
}

int SyncWaitQ_Add(SyncWaitQ *q) {
  if (!__atomic_load_n(&q->initialized, __ATOMIC_SEQ_CST)) {
    return -1;
  }
  SyncWaitQSetWaiters(q, 1);
  uint64 generation = SyncWaitQLoad64(&q->generation);

  int fd;
  if (SyncWaitQIsNamed(q)) {
    fd = SyncWaitQOpenFifo(q, generation);
  } else {
    fd = fcntl(SyncWaitQReadEnd(SyncWaitQLoad64(&q->pipe)), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      SyncWaitQCheckFdExhaustion(errno);
    }
  }

  if (syncWaitQJoinHook != NULL) {
    syncWaitQJoinHook(q);
  }
  if (SyncWaitQLoad64(&q->generation) == generation) {
    // A wake-up may have cleared the flag between our first store and now.
    SyncWaitQSetWaiters(q, 1);
    return fd;
  }

  // The generation was woken while we joined it.
  if (fd >= 0) {
    close(fd);
  }
  if (SyncWaitQIsNamed(q)) {
    char name[SYNCWAITQ_FIFO_NAME_SIZE];
    SyncWaitQFifoName(q, generation, name);
    unlink(name);
  }
  return SyncWaitQReadyDescriptor();
}

Bool SyncWaitQ_Remove(SyncWaitQ *q, int fd) {
  if (!__atomic_load_n(&q->initialized, __ATOMIC_SEQ_CST)) {
    return FALSE;
  }
  return close(fd) == 0;
}

static uint64 SyncWaitQAdvanceGeneration(SyncWaitQ *q) {
  uint64 old = SyncWaitQLoad64(&q->generation);
  while (!__atomic_compare_exchange_n(&q->generation, &old, old + 1, FALSE, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
  }
  return old;
}

static Bool SyncWaitQWakeUpAnon(SyncWaitQ *q) {
  int fds[2];
  if (!SyncWaitQMakePipe(fds)) {
    return FALSE;
  }
  uint64 fresh = SyncWaitQPackPipe(fds[0], fds[1]);
  uint64 old = SyncWaitQLoad64(&q->pipe);
  while (!__atomic_compare_exchange_n(&q->pipe, &old, fresh, FALSE, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
  }
  SyncWaitQAdvanceGeneration(q);

  // Every waiter holds its own duplicate of the old read end, which now reads as
  // ready.
  ssize_t ret = write(SyncWaitQWriteEnd(old), "X", 1);
  int err = errno;
  close(SyncWaitQWriteEnd(old));
  close(SyncWaitQReadEnd(old));
  if (ret != 1) {
    Warning("SyncWaitQWakeupAnon: write failed, ret = %d, errno = %d\n", (int)ret, err);
    return FALSE;
  }
  return TRUE;
}

// Writes the wake-up byte into a FIFO whose reader may have gone: the write then
// fails with EPIPE, and the SIGPIPE it raises must not end the process.
static ssize_t SyncWaitQWriteFifo(int fd, int *err) {
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  sigset_t pending;
  sigpending(&pending);
  Bool wasPending = sigismember(&pending, SIGPIPE);

  ssize_t ret = write(fd, "X", 1);
  *err = errno;
  if (ret < 0 && *err == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, NULL, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, NULL);
  return ret;
}

static Bool SyncWaitQWakeUpNamed(SyncWaitQ *q) {
  uint64 generation = SyncWaitQAdvanceGeneration(q);
  char name[SYNCWAITQ_FIFO_NAME_SIZE];
  SyncWaitQFifoName(q, generation, name);

  int fd = open(name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  int err = errno;
  unlink(name);
  if (fd < 0) {
    if (err == ENXIO || err == ENOENT) {
      return TRUE; // nobody reads this generation
    }
    SyncWaitQCheckFdExhaustion(err);
    Warning("SyncWaitQWakeUpNamed: open failed, errno = %d\n", err);
    return FALSE;
  }
  if (!SyncWaitQCheckFifo(fd, name)) {
    close(fd);
    return FALSE;
  }
  ssize_t ret = SyncWaitQWriteFifo(fd, &err);
  close(fd);
  if (ret == 1 || (ret < 0 && err == EPIPE)) {
    return TRUE;
  }
  Warning("SyncWaitQWakeUpNamed: write failed, ret = %d, errno = %d\n", (int)ret, err);
  return FALSE;
}

Bool SyncWaitQ_WakeUp(SyncWaitQ *q) {
  if (!__atomic_load_n(&q->initialized, __ATOMIC_SEQ_CST)) {
    return FALSE;
  }
  if (__atomic_load_n(&q->waiters, __ATOMIC_SEQ_CST) == 0) {
    return TRUE; // nobody joined since the last wake-up
  }
  SyncWaitQSetWaiters(q, 0);
  return SyncWaitQIsNamed(q) ? SyncWaitQWakeUpNamed(q) : SyncWaitQWakeUpAnon(q);
}
