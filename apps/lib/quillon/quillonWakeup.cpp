// The wake-up pipe.
#include "apps/lib/quillon/quillonWakeup.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "lib/misc/waitUntil.h"

// Pairs a non-blocking pipe, which wakes a poll, with an atomic word that says whether a signal is
// pending.
Bool QuillonWakeup_Open(QuillonWakeup *w) {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return FALSE;
  }
  w->readFd = fds[0];
  w->writeFd = fds[1];
  w->signalled.store(0);
  w->open = TRUE;
  return TRUE;
}

void QuillonWakeup_Close(QuillonWakeup *w) {
  if (!w->open) {
    return;
  }
  close(w->readFd);
  close(w->writeFd);
  w->readFd = w->writeFd = -1;
  w->open = FALSE;
}

void QuillonWakeup_Signal(QuillonWakeup *w) {
  if (w->signalled.exchange(1) == 0) {
    const char byte = 'X';
    ssize_t n;
    do {
      n = write(w->writeFd, &byte, 1);
    } while (n < 0 && errno == EINTR);
  }
}

Bool QuillonWakeup_Drain(QuillonWakeup *w) {
  char byte;
  ssize_t n;
  do {
    n = read(w->readFd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  // Cleared after the read: in the other order a signal in between would lose its byte but leave
  // 1, and later signals would write nothing.
  return w->signalled.exchange(0) == 1;
}

void QuillonWakeup_Wait(QuillonWakeup *w) {
  for (;;) {
    // No limit: the job or the queue that is waited for ends by itself.
    WaitUntil_Fd(w->readFd, POLLIN, -1, NULL);
    // FALSE for a late byte, when an earlier drain ran between a signal's exchange and its write;
    // sleep again.
    if (QuillonWakeup_Drain(w)) {
      return;
    }
  }
}
