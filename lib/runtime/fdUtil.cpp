// Descriptor helpers on top of the shared time-limited wait. A limit is a
// deadline for the whole call, however many reads or writes it takes.
#include "lib/runtime/fdUtil.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "lib/misc/waitUntil.h"

// Waits until fd is ready for reading (or writing) before deadlineMs.
static Bool FdUtilWait(int fd, Bool forWrite, int64 deadlineMs) {
  if (WaitUntil_NowMs() > deadlineMs) {
    return FALSE;
  }
  short revents = 0;
  if (WaitUntil_Fd(fd, forWrite ? POLLOUT : POLLIN, WaitUntil_RemainingMs(deadlineMs), &revents) !=
      1) {
    return FALSE;
  }
  if (revents & (POLLERR | POLLNVAL)) {
    return FALSE;
  }
  return (revents & ((forWrite ? POLLOUT : POLLIN) | POLLHUP)) != 0;
}

Bool FdUtil_WaitReadable(int fd, int timeoutMs) {
  return FdUtilWait(fd, FALSE, WaitUntil_NowMs() + timeoutMs);
}

Bool FdUtil_WaitWritable(int fd, int timeoutMs) {
  return FdUtilWait(fd, TRUE, WaitUntil_NowMs() + timeoutMs);
}

// Reads (or writes) all length bytes of buf, waiting for the descriptor before
// each call; *moved tells how far it got by the deadline.
static Bool FdUtilTransfer(int fd, char *buf, size_t length, Bool forWrite, size_t *moved,
                           int timeoutMs) {
  int64 deadline = WaitUntil_NowMs() + timeoutMs;
  size_t done = 0;
  Bool ok = TRUE;
  while (done < length) {
    if (!FdUtilWait(fd, forWrite, deadline)) {
      ok = FALSE;
      break;
    }
    ssize_t n = forWrite ? write(fd, buf + done, length - done)
                         : read(fd, buf + done, length - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      ok = FALSE;
      break;
    }
    done += (size_t)n;
  }
  *moved = done;
  return ok;
}

Bool FdUtil_ReadAll(int fd, void *buf, size_t length, size_t *bytesRead, int timeoutMs) {
  return FdUtilTransfer(fd, static_cast<char *>(buf), length, FALSE, bytesRead, timeoutMs);
}

Bool FdUtil_WriteAll(int fd, const void *buf, size_t length, size_t *bytesWritten, int timeoutMs) {
  size_t done;
  // Writing only reads from the buffer.
  Bool ok = FdUtilTransfer(fd, const_cast<char *>(static_cast<const char *>(buf)), length, TRUE,
                           &done, timeoutMs);
  if (bytesWritten != NULL) {
    *bytesWritten = done;
  }
  return ok;
}

Bool FdUtil_SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
