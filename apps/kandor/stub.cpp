// The run-time hooks that the libraries call and kandor answers for itself:
// the global-configuration lookups, the signal set-up of threads and the
// fatal-error entry. kandor keeps no global configuration: lookups answer the
// default they are given and changes go nowhere. Kandor_SetHooks sets them
// all, first thing in main.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "apps/kandor/kandor.h"
#include "lib/file/pathUtil.h"
#include "lib/ipc/ipc.h"
#include "lib/misc/miscLog.h"
#include "lib/misc/panic.h"
#include "lib/preference/preferenceLayers.h"
#include "lib/string/str.h"
#include "lib/thread/vthread.h"
#include "lib/user/config.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"
#include "lib/user/sig.h"
#include "lib/user/util.h"

#define KANDOR_PANIC_STATUS 255

static std::atomic<int> kandorPanicCount{0};

static void KandorPanic(const char *fmt, va_list args) {
  if (kandorPanicCount.fetch_add(1) > 0) {
    // A panic while reporting one: leave at once.
    _exit(KANDOR_PANIC_STATUS);
  }
  char text[1024];
  Str_VFormat(text, sizeof text, fmt, args);
  fflush(stdout);
  Warning("Panic: %s\n", text);
  Util_Backtrace(-1);
  _exit(KANDOR_PANIC_STATUS);
}

static Bool KandorConfigGetBool(Bool defaultValue, const char *, va_list) {
  return defaultValue;
}

static int32 KandorConfigGetLong(int32 defaultValue, const char *, va_list) {
  return defaultValue;
}

// Reached by the libraries (a question's configured answer, the snapshot and
// undo point settings read without a dictionary, the log file's name): the
// default, as the other lookups answer.
static char *KandorConfigGetString(const char *defaultValue, const char *, va_list) {
  return defaultValue != NULL ? Util_SafeStrdup(defaultValue) : NULL;
}

static char *KandorConfigGetPathName(const char *defaultValue, const char *, va_list) {
  return defaultValue != NULL ? Util_SafeStrdup(defaultValue) : NULL;
}

static void KandorConfigSetBool(Bool, const char *, va_list) {}

static void KandorConfigSetLong(int32, const char *, va_list) {}

static void KandorConfigSetString(const char *, const char *, va_list) {}

static Bool KandorConfigWrite(void) {
  return TRUE;
}

// No key of its own.
static Bool KandorConfigGetCryptoKey(const char *, CryptoKey **, KeySafe **) {
  return FALSE;
}

void Kandor_SetHooks(void) {
  Panic_SetEntry(KandorPanic);
  MiscLog_SetFunc(Log_VWrite);
  static const ConfigHooks configHooks = {
      KandorConfigGetString,   KandorConfigGetBool, KandorConfigGetLong,
      KandorConfigGetPathName, KandorConfigSetBool, KandorConfigSetLong,
      KandorConfigSetString,   KandorConfigWrite,   KandorConfigGetCryptoKey,
  };
  Config_SetHooks(&configHooks);
  // The library's worker threads set themselves up through the signal hooks
  // on every run: the command-line default, the handled signals left to the
  // main thread.
  Sig_SetHooks(NULL);
  static const LogHooks logHooks = {VThread_CurrentName, Util_GetSafeTmpDir, IPC_FindThread};
  Log_SetHooks(&logHooks);
  Preference_SetStore(Preference_LayerStore());
}
