// The wait shared by stream pipes. Waiting never blocks longer than one slice
// of 100 ms without processing the pipe, so a peer that sends while we wait to
// write (or the other way round) is served in the same loop.
#include "lib/vmdb/vmdbPipe.h"

#include <poll.h>

#include <cerrno>

VmdbResult VmdbPipe_TimedWait(VmdbPipe *pipe, int mode, uint32 timeoutMs) {
  if (mode == VMDB_PIPE_NO_WAIT) {
    return VMDB_S_OK;
  }
  uint32 wanted = mode == VMDB_PIPE_WAIT_WRITABLE ? VMDB_PIPE_WRITABLE : VMDB_PIPE_AVAILABLE;
  uint32 idle = 0;
  for (;;) {
    uint32 st = pipe->status(pipe);
    if ((st & wanted) != 0) {
      return VMDB_S_OK;
    }
    if ((st & VMDB_PIPE_BROKEN) != 0) {
      return VMDB_E_PIPE_BROKEN;
    }
    VmdbResult r = pipe->process(pipe);
    if (r < 0) {
      return r;
    }
    if (r == VMDB_S_OK) {
      idle = 0;
      continue;
    }
    idle++;
    if (timeoutMs != VMDB_PIPE_FOREVER && idle > timeoutMs / 100) {
      return VMDB_E_TIMEOUT;
    }
    struct pollfd fds[2];
    nfds_t n = 0;
    int rfd = pipe->getFd(pipe, VMDB_PIPE_FD_READ);
    if (rfd >= 0) {
      fds[n].fd = rfd;
      fds[n].events = POLLIN;
      fds[n].revents = 0;
      n++;
    }
    int wfd = pipe->getFd(pipe, VMDB_PIPE_FD_WRITE);
    if (wfd >= 0 && (st & VMDB_PIPE_WRITABLE) == 0) {
      fds[n].fd = wfd;
      fds[n].events = POLLOUT;
      fds[n].revents = 0;
      n++;
    }
    if (poll(fds, n, 100) < 0 && errno != EINTR) {
      return VMDB_E_PIPE_BROKEN;
    }
  }
}
