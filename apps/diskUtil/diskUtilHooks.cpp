// The run-time hooks that the libraries call and each program answers for
// itself: the fatal-error entry, the global-configuration lookups, the signal
// set-up of threads, and where the log and the settings of the libraries go.
// This tool is a console program with one thread, no global configuration file
// and nothing to write back: lookups answer their defaults, and whatever would
// need a configuration is a fatal stop. DiskUtil_SetHooks sets them all, first
// thing in main.
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "apps/diskUtil/diskUtil.h"
#include "lib/file/pathUtil.h"
#include "lib/ipc/ipc.h"
#include "lib/misc/miscLog.h"
#include "lib/misc/panic.h"
#include "lib/preference/preferenceLayers.h"
#include "lib/thread/vthread.h"
#include "lib/user/config.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"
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

static void DiskUtilPanic(const char *fmt, va_list args) {
  if (diskUtilPanicCount.fetch_add(1) > 0) {
    // A panic while reporting one: leave at once.
    DiskUtilWriteStderr("Panic loop\n");
    _exit(1);
  }
  char text[1024];
  vsnprintf(text, sizeof text, fmt, args);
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

static Bool DiskUtilConfigGetBool(Bool defaultValue, const char *, va_list) {
  return defaultValue;
}

static int32 DiskUtilConfigGetLong(int32 defaultValue, const char *, va_list) {
  return defaultValue;
}

static char *DiskUtilConfigGetString(const char *, const char *, va_list) {
  NOT_IMPLEMENTED();
}

static char *DiskUtilConfigGetPathName(const char *, const char *, va_list) {
  NOT_IMPLEMENTED();
}

static void DiskUtilConfigSetString(const char *, const char *, va_list) {
  NOT_IMPLEMENTED();
}

static void DiskUtilConfigSetBool(Bool, const char *, va_list) {
  NOT_IMPLEMENTED();
}

static void DiskUtilConfigSetLong(int32, const char *, va_list) {
  NOT_IMPLEMENTED();
}

static Bool DiskUtilConfigWrite(void) {
  NOT_IMPLEMENTED();
}

// The tool holds no keys of its own.
static Bool DiskUtilConfigGetCryptoKey(const char *, CryptoKey **, KeySafe **) {
  return FALSE;
}

// The tool handles SIGINT on its main thread; any other thread blocks it.
static int DiskUtilSigBlockAll(sigset_t *oldMask) {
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

static void DiskUtilSigInitThread(void) {
  DiskUtilSigBlockAll(NULL);
}

void DiskUtilNoOp(void) {}

void DiskUtil_SetHooks(void) {
  Panic_SetEntry(DiskUtilPanic);
  MiscLog_SetFunc(Log_VWrite);
  static const ConfigHooks configHooks = {
      DiskUtilConfigGetString,   DiskUtilConfigGetBool, DiskUtilConfigGetLong,
      DiskUtilConfigGetPathName, DiskUtilConfigSetBool, DiskUtilConfigSetLong,
      DiskUtilConfigSetString,   DiskUtilConfigWrite,   DiskUtilConfigGetCryptoKey,
  };
  Config_SetHooks(&configHooks);
  static const SigHooks sigHooks = {DiskUtilSigInitThread, DiskUtilSigBlockAll};
  Sig_SetHooks(&sigHooks);
  static const LogHooks logHooks = {VThread_CurrentName, Util_GetSafeTmpDir, IPC_FindThread};
  Log_SetHooks(&logHooks);
  Preference_SetStore(Preference_LayerStore());
}
