// The library body of the panic entry: say what went wrong on standard error and
// in the log, keep the log, tell the user, and end the process.
//
// A panic raised while the first one is being handled (while logging, posting
// the message or running exit handlers) goes the short way: it notes the loop and
// ends the process at once instead of recursing.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/util.h"

#define PANIC_FORMAT_SIZE 1024
#define PANIC_LOOP_TEXT "Panic loop\n"

static Bool panicPostMessage = TRUE;
// Set only from a debugger: the first panic waits until it is cleared again.
static volatile Bool panicWaitForDebugger = FALSE;
static char *panicCoreFileName = NULL;
static std::atomic<int> panicCount{0};

static void PanicWriteStderr(const char *text, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, text, length);
    if (n <= 0) {
      return;
    }
    text += n;
    length -= (size_t)n;
  }
}

static void PanicPostMessage(const char *text) {
  const char *thread = Log_ThreadName();
  Msg_Append("@&!*@*@(msg.log.error.unrecoverable)%s%s unrecoverable error: (%s)\n%s",
             Msg_Present() ? "\n" : "", PRODUCT_TITLE, thread != NULL ? thread : "", text);

  const char *logFile = Log_GetFileName();
  if (logFile != NULL) {
    Msg_Append("@&!*@*@(msg.panic.haveLog)A log file is available in \"%s\".  ", logFile);
  }
  const char *core = panicCoreFileName;
  if (core != NULL) {
    if (*core != '\0') {
      Msg_Append("@&!*@*@(msg.panic.haveCore)A core file is available in \"%s\".  ", core);
    } else {
      Msg_Append("@&!*@*@(msg.panic.haveCoreAnon)A core file is available somewhere.  ");
    }
  }
  if (logFile != NULL && core != NULL) {
    Msg_Append("@&!*@*@(msg.panic.requestSupport.withLogAndCore)Please request support and "
               "include the contents of the log file and core file.  ");
  } else if (core != NULL) {
    Msg_Append("@&!*@*@(msg.panic.requestSupport.withCore)Please request support and include "
               "the contents of the core file.  ");
  } else if (logFile != NULL) {
    Msg_Append("@&!*@*@(msg.panic.requestSupport.withLog)Please request support and include "
               "the contents of the log file.  ");
  } else {
    Msg_Append("@&!*@*@(msg.panic.requestSupport.withoutLog)Please request support.  ");
  }
  Msg_Append("@&!*@*@(msg.panic.requestSupport.linux)\nTo collect files to submit to Qorvex "
             "support, run qorvex-bundle.\n");
  Msg_Post(MSG_ERROR, "@&!*@*@(msg.panic.response)We will respond on the basis of your support "
                      "entitlement.\n");
}

void Panic_Report(const char *fmt, va_list args) {
  int earlier = panicCount.fetch_add(1);

  // Formatted by the C library itself, so that formatting cannot panic again.
  char text[PANIC_FORMAT_SIZE];
  vsnprintf(text, sizeof text, fmt, args);
  PanicWriteStderr(text, strlen(text));

  if (earlier == 0) {
    Log_DisableThrottling();
    Log("%s", text);
    Util_Backtrace(-1);
    Log_SetAlwaysKeep(TRUE);
    if (panicWaitForDebugger) {
      char looping[64];
      snprintf(looping, sizeof looping, "Looping pid=%d\n", (int)getpid());
      PanicWriteStderr(looping, strlen(looping));
      while (panicWaitForDebugger) {
        sleep(1);
      }
    }
    if (panicPostMessage) {
      PanicPostMessage(text);
    }
    Util_ExitProcess(-1);
  }

  if (earlier == 1) {
    Log_DisableThrottling();
    Log("%s", text);
    Log("%s", PANIC_LOOP_TEXT);
  }
  PanicWriteStderr(PANIC_LOOP_TEXT, sizeof PANIC_LOOP_TEXT - 1);
  // The first panic may be inside exit() already; running the exit handlers a
  // second time is what failed, so leave without them.
  _exit(1);
}

void Panic_SetPostMessage(Bool post) {
  panicPostMessage = post;
}

void Panic_SetCoreFileName(const char *name) {
  char *copy = Util_SafeStrdup(name);
  free(panicCoreFileName);
  panicCoreFileName = copy;
}

void Util_ExitProcess(int status) {
  exit(status);
}
