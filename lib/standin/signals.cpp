// Signal hooks as a command-line tool has them: the process's handled signals
// are taken by its main thread, so every other thread blocks them from its
// start. The desktop program supplies its own pair.
#include <csignal>
#include <pthread.h>

#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/sig.h"

// The signals a tool handles on its main thread.
static const int sigHandled[] = {SIGHUP, SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,
                                 SIGUSR2, SIGPIPE, SIGALRM, SIGCHLD, SIGXCPU};

int Sig_BlockAll(sigset_t *oldMask) {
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

void Sig_InitThread(void) {
  Sig_BlockAll(NULL);
}
