// The pipe on a poll object. A background callback is registered at most once
// per direction and removed only by settling, so the poll loop may call it any
// number of times while its event is still pending.
#include "lib/vmdb/vmdbPollPipe.h"

#include <cstdlib>

namespace {

// Removes the callbacks whose events are done; -14 once the stream broke.
VmdbResult VmdbPollPipeSettle(VmdbPollPipe *pp) {
  uint32 st = pp->pipe->status(pp->pipe);
  if ((st & VMDB_PIPE_WRITABLE) != 0 && pp->writeCb != NULL) {
    pp->poll->removeCallback(pp->poll, VMDB_POLL_WRITE, pp->writeCb, pp->writeData);
    pp->writeCb = NULL;
    pp->writeData = 0;
  }
  if ((st & VMDB_PIPE_AVAILABLE) != 0 && pp->readCb != NULL) {
    pp->poll->removeCallback(pp->poll, VMDB_POLL_READ, pp->readCb, pp->readData);
    pp->readCb = NULL;
    pp->readData = 0;
  }
  return (st & VMDB_PIPE_BROKEN) != 0 ? VMDB_E_PIPE_BROKEN : VMDB_S_OK;
}

VmdbPollPipe *VmdbPollPipeAddRef(VmdbPollPipe *pp) {
  pp->refCount++;
  return pp;
}

void VmdbPollPipeRelease(VmdbPollPipe *pp) {
  if (--pp->refCount > 0) {
    return;
  }
  if (pp->writeCb != NULL) {
    pp->poll->removeCallback(pp->poll, VMDB_POLL_WRITE, pp->writeCb, pp->writeData);
  }
  if (pp->readCb != NULL) {
    pp->poll->removeCallback(pp->poll, VMDB_POLL_READ, pp->readCb, pp->readData);
  }
  pp->pipe->release(pp->pipe);
  pp->poll->release(pp->poll);
  free(pp);
}

VmdbResult VmdbPollPipeWriteStr(VmdbPollPipe *pp, const char *str) {
  VmdbResult r = pp->pipe->writeStr(pp->pipe, str);
  if (r == VMDB_S_OK) {
    pp->unflushed = TRUE;
  }
  return r;
}

VmdbResult VmdbPollPipeReadStr(VmdbPollPipe *pp, char *buf, uint32 size) {
  return pp->pipe->readStr(pp->pipe, buf, size);
}

VmdbResult VmdbPollPipeAllocReadStr(VmdbPollPipe *pp, const MemAllocator *allocator,
                                    char **out) {
  return pp->pipe->allocReadStr(pp->pipe, allocator, out);
}

VmdbResult VmdbPollPipeFlushAndWait(VmdbPollPipe *pp, uint32 timeoutMs) {
  VmdbResult r = pp->pipe->flush(pp->pipe, VMDB_PIPE_NO_WAIT);
  if (r < 0) {
    return r;
  }
  r = pp->pipe->timedWait(pp->pipe, VMDB_PIPE_WAIT_WRITABLE, timeoutMs);
  if (r < 0) {
    return r;
  }
  pp->unflushed = FALSE;
  return VmdbPollPipeSettle(pp);
}

VmdbResult VmdbPollPipeWaitForMessage(VmdbPollPipe *pp, uint32 timeoutMs) {
  VmdbResult r = pp->pipe->timedWait(pp->pipe, VMDB_PIPE_WAIT_MESSAGE, timeoutMs);
  if (r < 0) {
    return r;
  }
  return VmdbPollPipeSettle(pp);
}

VmdbResult VmdbPollPipeFlushAsync(VmdbPollPipe *pp, VmdbPollCallback cb, UPtr data) {
  if (cb == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  if (pp->writeCb != NULL) {
    return VMDB_E_IN_PROGRESS;
  }
  VmdbResult r = pp->pipe->flush(pp->pipe, VMDB_PIPE_NO_WAIT);
  if (r < 0) {
    return r;
  }
  pp->unflushed = FALSE;
  if ((pp->pipe->status(pp->pipe) & VMDB_PIPE_WRITABLE) != 0) {
    return VMDB_S_OK;
  }
  int fd = pp->pipe->getFd(pp->pipe, VMDB_PIPE_FD_WRITE);
  r = pp->poll->addCallback(pp->poll, VMDB_POLL_WRITE, cb, data, fd);
  if (r < 0) {
    return r;
  }
  pp->writeCb = cb;
  pp->writeData = data;
  return VMDB_S_FALSE;
}

VmdbResult VmdbPollPipeReadAsync(VmdbPollPipe *pp, VmdbPollCallback cb, UPtr data) {
  if (cb == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  if (pp->readCb != NULL) {
    return VMDB_E_IN_PROGRESS;
  }
  VmdbResult r = pp->pipe->process(pp->pipe);
  if (r < 0) {
    return r;
  }
  r = VmdbPollPipeSettle(pp);
  if (r < 0) {
    return r;
  }
  if ((pp->pipe->status(pp->pipe) & VMDB_PIPE_AVAILABLE) != 0) {
    return VMDB_S_OK;
  }
  int fd = pp->pipe->getFd(pp->pipe, VMDB_PIPE_FD_READ);
  r = pp->poll->addCallback(pp->poll, VMDB_POLL_READ, cb, data, fd);
  if (r < 0) {
    return r;
  }
  pp->readCb = cb;
  pp->readData = data;
  return VMDB_S_FALSE;
}

VmdbResult VmdbPollPipeCheckAsync(VmdbPollPipe *pp, int direction) {
  Bool read = direction == VMDB_POLLPIPE_CHECK_READ;
  if ((read ? pp->readCb : pp->writeCb) == NULL) {
    return VMDB_E_BAD_STATE;
  }
  VmdbResult r = pp->pipe->process(pp->pipe);
  if (r < 0) {
    return r;
  }
  r = VmdbPollPipeSettle(pp);
  if (r < 0) {
    return r;
  }
  uint32 st = pp->pipe->status(pp->pipe);
  uint32 bit = read ? VMDB_PIPE_AVAILABLE : VMDB_PIPE_WRITABLE;
  return (st & bit) != 0 ? VMDB_S_OK : VMDB_S_FALSE;
}

VmdbResult VmdbPollPipeWaitForFlush(VmdbPollPipe *pp, uint32 timeoutMs) {
  if (pp->writeCb == NULL) {
    return VMDB_S_OK;
  }
  VmdbResult r = pp->pipe->timedWait(pp->pipe, VMDB_PIPE_WAIT_WRITABLE, timeoutMs);
  if (r < 0) {
    return r;
  }
  return VmdbPollPipeSettle(pp);
}

uint32 VmdbPollPipeStatus(VmdbPollPipe *pp) {
  uint32 st = pp->pipe->status(pp->pipe);
  if (pp->unflushed) {
    st |= VMDB_POLLPIPE_UNFLUSHED;
  }
  if (pp->readCb != NULL) {
    st |= VMDB_POLLPIPE_READ_PENDING;
  }
  if (pp->writeCb != NULL) {
    st |= VMDB_POLLPIPE_WRITE_PENDING;
  }
  return st;
}

} // namespace

VmdbPollPipe *VmdbPipeOnPoll_Alloc(VmdbPipe *pipe, VmdbPoll *poll) {
  VmdbPollPipe *pp = (VmdbPollPipe *)calloc(1, sizeof *pp);
  if (pp == NULL) {
    return NULL;
  }
  pp->addRef = VmdbPollPipeAddRef;
  pp->release = VmdbPollPipeRelease;
  pp->writeStr = VmdbPollPipeWriteStr;
  pp->readStr = VmdbPollPipeReadStr;
  pp->allocReadStr = VmdbPollPipeAllocReadStr;
  pp->flushAndWait = VmdbPollPipeFlushAndWait;
  pp->waitForMessage = VmdbPollPipeWaitForMessage;
  pp->flushAsync = VmdbPollPipeFlushAsync;
  pp->readAsync = VmdbPollPipeReadAsync;
  pp->checkAsync = VmdbPollPipeCheckAsync;
  pp->waitForFlush = VmdbPollPipeWaitForFlush;
  pp->status = VmdbPollPipeStatus;
  pp->pipe = pipe->addRef(pipe);
  pp->poll = poll->addRef(poll);
  return pp;
}
