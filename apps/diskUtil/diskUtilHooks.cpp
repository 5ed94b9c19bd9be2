// The run-time hooks that the libraries call and each program answers for
// itself: the fatal-error entry, the global-configuration lookups and the
// signal set-up of threads. This tool is a console program with one thread, no
// global configuration file and nothing to write back: lookups answer their
// defaults, and whatever would need a configuration is a fatal stop.
//
// These are linked into the program itself, ahead of every library, so that no
// other answer to them can be chosen.
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "apps/diskUtil/diskUtil.h"
#include "lib/misc/panic.h"
#include "lib/user/config.h"
#include "lib/user/log.h"
#include "lib/user/sig.h"
#include "lib/user/util.h"

static std::atomic<int> diskUtilPanicCount{0};

static void DiskUtilWriteStderr(const char *text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, text, length);
    if (n <= 0) {
      return;
    }
    text += n;
    length -= (size_t)n;
  }
}

void Panic(const char *fmt, ...) {
  if (diskUtilPanicCount.fetch_add(1) > 0) {
    // A panic while reporting one: leave at once.
    DiskUtilWriteStderr("Panic loop\n");
    _exit(1);
  }
  char text[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  fflush(stdout);
  DiskUtilWriteStderr(text);
  if (diskUtilLogging && diskUtilLogPath != NULL) {
    printf("Logs can be found in '%s'.\n", diskUtilLogPath);
    fflush(stdout);
  }
  Log("%s", text);
  Util_Backtrace(-1);
  _exit(1);
}

Bool Config_GetBool(Bool defaultValue, const char *, ...) {
  return defaultValue;
}

int32 Config_GetLong(int32 defaultValue, const char *, ...) {
  return defaultValue;
}

char *Config_GetString(const char *, const char *, ...) {
  NOT_IMPLEMENTED();
}

char *Config_GetPathName(const char *, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_SetString(const char *, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_SetBool(Bool, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_SetLong(int32, const char *, ...) {
  NOT_IMPLEMENTED();
}

Bool Config_Write(void) {
  NOT_IMPLEMENTED();
}

// The tool holds no keys of its own.
Bool Config_GetCryptoKey(const char *, CryptoKey **, KeySafe **) {
  return FALSE;
}

// The tool handles SIGINT on its main thread; any other thread blocks it.
int Sig_BlockAll(sigset_t *oldMask) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  int err = pthread_sigmask(SIG_BLOCK, &set, oldMask);
  if (err != 0) {
    Log("SIG sigprocmask failed: %s\n", strerror(err));
    NOT_IMPLEMENTED();
  }
  return 0;
}

void Sig_InitThread(void) {
  Sig_BlockAll(NULL);
}

void DiskUtilNoOp(void) {}
