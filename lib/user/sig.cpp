// The signal hooks go to the program's pair, or to a command-line tool's where
// the program set none.
#include "lib/user/sig.h"

#include <atomic>
#include <pthread.h>

#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

// The signals a tool handles on its main thread.
static const int sigHandled[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,
                                 SIGUSR2, SIGPIPE, SIGALRM, SIGCHLD, SIGXCPU};

static std::atomic<void (*)(void)> sigInitThreadHook{nullptr};
static std::atomic<int (*)(sigset_t *)> sigBlockAllHook{nullptr};

void Sig_SetHooks(const SigHooks *hooks) {
  sigInitThreadHook.store(hooks != NULL ? hooks->initThread : nullptr);
  sigBlockAllHook.store(hooks != NULL ? hooks->blockAll : nullptr);
}

static int SigToolBlockAll(sigset_t *oldMask) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : sigHandled) {
    sigaddset(&set, sig);
  }
  int err = pthread_sigmask(SIG_BLOCK, &set, oldMask);
  if (err != 0) {
    Log("SIG sigprocmask failed: %s\n", ErrnoString(err));
    NOT_IMPLEMENTED();
  }
  return 0;
}

int Sig_BlockAll(sigset_t *oldMask) {
  int (*hook)(sigset_t *) = sigBlockAllHook.load();
  return hook != nullptr ? hook(oldMask) : SigToolBlockAll(oldMask);
}

void Sig_InitThread(void) {
  void (*hook)(void) = sigInitThreadHook.load();
  if (hook != nullptr) {
    hook();
  } else {
    SigToolBlockAll(NULL);
  }
}
