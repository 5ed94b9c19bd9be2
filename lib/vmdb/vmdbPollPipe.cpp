// The pipe on a poll object. A background callback is registered at most once
// per direction and removed only by settling, so the poll loop may call it any
// number of times while its event is still pending.
#include "lib/vmdb/vmdbPollPipe.h"

#include <cstdlib>
#include <initializer_list>

namespace {

// One direction of the pipe: the status bit that says its event is done, the
// descriptor and poll condition to wait on, and where its callback is kept.
struct VmdbPollPipeSide {
  uint32 doneBit;
  int fdKind;
  int cond;
  // These point into the VmdbPollPipe itself, so the shared helpers change its own fields; a NULL
  // *cb means that nothing is registered on this side.
  VmdbPollCallback *cb;
  UPtr *data;
};

VmdbPollPipeSide VmdbPollPipeReadSide(VmdbPollPipe *pp) {
  return {VMDB_PIPE_AVAILABLE, VMDB_PIPE_FD_READ, VMDB_POLL_READ, &pp->readCb, &pp->readData};
}

VmdbPollPipeSide VmdbPollPipeWriteSide(VmdbPollPipe *pp) {
  return {VMDB_PIPE_WRITABLE, VMDB_PIPE_FD_WRITE, VMDB_POLL_WRITE, &pp->writeCb, &pp->writeData};
}

// Hands removeCallback the same condition, callback and data that VmdbPollPipeArm registered, so
// the fields may be cleared only after the call.
void VmdbPollPipeDisarm(VmdbPollPipe *pp, const VmdbPollPipeSide &side) {
  pp->poll->removeCallback(pp->poll, side.cond, *side.cb, *side.data);
  *side.cb = NULL;
  *side.data = 0;
}

// Whether a background callback may be registered for the side.
VmdbResult VmdbPollPipeMayArm(const VmdbPollPipeSide &side, VmdbPollCallback cb) {
  if (cb == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  // A registration still in place refuses a second one even if its event is done already; a check
  // or wait has to settle it first.
  return *side.cb != NULL ? VMDB_E_IN_PROGRESS : VMDB_S_OK;
}

// 0 when the side's event is done already; 1 once cb waits for it on the poll
// object.
VmdbResult VmdbPollPipeArm(VmdbPollPipe *pp, const VmdbPollPipeSide &side, VmdbPollCallback cb,
                           UPtr data) {
  if ((pp->pipe->status(pp->pipe) & side.doneBit) != 0) {
    return VMDB_S_OK;
  }
  int fd = pp->pipe->getFd(pp->pipe, side.fdKind);
  // The callback is recorded only after addCallback succeeded, so a failed registration leaves the
  // side free and gives a later disarm nothing to remove.
  VmdbResult r = pp->poll->addCallback(pp->poll, side.cond, cb, data, fd);
  if (r < 0) {
    return r;
  }
  *side.cb = cb;
  *side.data = data;
  return VMDB_S_FALSE;
}

// Removes the callbacks whose events are done; -14 once the stream broke.
VmdbResult VmdbPollPipeSettle(VmdbPollPipe *pp) {
  // One reading of the status serves both sides, so a wait for one direction can also remove the
  // other's callback. Breakage is reported after the loop, so that finished callbacks go even
  // then.
  uint32 st = pp->pipe->status(pp->pipe);
  for (const VmdbPollPipeSide &side : {VmdbPollPipeWriteSide(pp), VmdbPollPipeReadSide(pp)}) {
    if ((st & side.doneBit) != 0 && *side.cb != NULL) {
      VmdbPollPipeDisarm(pp, side);
    }
  }
  return (st & VMDB_PIPE_BROKEN) != 0 ? VMDB_E_PIPE_BROKEN : VMDB_S_OK;
}

VmdbPollPipe *VmdbPollPipeAddRef(VmdbPollPipe *pp) {
  pp->refCount++;
  return pp;
}

void VmdbPollPipeRelease(VmdbPollPipe *pp) {
  // The creator's addRef takes the count from 0 to 1. With a second holder it is 2: the first
  // release leaves 1 and returns, the next one tears everything down.
  if (--pp->refCount > 0) {
    return;
  }
  // Disarming goes through pp->poll, so it has to come before that reference is given back.
  for (const VmdbPollPipeSide &side : {VmdbPollPipeWriteSide(pp), VmdbPollPipeReadSide(pp)}) {
    if (*side.cb != NULL) {
      VmdbPollPipeDisarm(pp, side);
    }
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

VmdbResult VmdbPollPipeAllocReadStr(VmdbPollPipe *pp, const MemAllocator *allocator, char **out) {
  return pp->pipe->allocReadStr(pp->pipe, allocator, out);
}

VmdbResult VmdbPollPipeFlushAndWait(VmdbPollPipe *pp, uint32 timeoutMs) {
  // The flush is told not to wait; timeoutMs covers the wait for writability that follows. A
  // failure of either leaves unflushed set.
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
  VmdbPollPipeSide side = VmdbPollPipeWriteSide(pp);
  VmdbResult r = VmdbPollPipeMayArm(side, cb);
  if (r < 0) {
    return r;
  }
  r = pp->pipe->flush(pp->pipe, VMDB_PIPE_NO_WAIT);
  if (r < 0) {
    return r;
  }
  // Unlike the blocking flush, this clears the flag before the event is done; a callback
  // registered next then shows as VMDB_POLLPIPE_WRITE_PENDING.
  pp->unflushed = FALSE;
  return VmdbPollPipeArm(pp, side, cb, data);
}

VmdbResult VmdbPollPipeReadAsync(VmdbPollPipe *pp, VmdbPollCallback cb, UPtr data) {
  VmdbPollPipeSide side = VmdbPollPipeReadSide(pp);
  VmdbResult r = VmdbPollPipeMayArm(side, cb);
  if (r < 0) {
    return r;
  }
  // Processing comes before the status is read, so arming decides on the state after it; the
  // settle in between ends the call if the stream broke.
  r = pp->pipe->process(pp->pipe);
  if (r < 0) {
    return r;
  }
  r = VmdbPollPipeSettle(pp);
  if (r < 0) {
    return r;
  }
  return VmdbPollPipeArm(pp, side, cb, data);
}

VmdbResult VmdbPollPipeCheckAsync(VmdbPollPipe *pp, int direction) {
  VmdbPollPipeSide side = direction == VMDB_POLLPIPE_CHECK_READ ? VmdbPollPipeReadSide(pp)
                                                                : VmdbPollPipeWriteSide(pp);
  if (*side.cb == NULL) {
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
  // Settling may just have removed the callback, so the answer comes from the status bit and not
  // from *side.cb. After such a 0, another check of this direction gives VMDB_E_BAD_STATE until
  // something is registered again.
  return (pp->pipe->status(pp->pipe) & side.doneBit) != 0 ? VMDB_S_OK : VMDB_S_FALSE;
}

VmdbResult VmdbPollPipeWaitForFlush(VmdbPollPipe *pp, uint32 timeoutMs) {
  // With no write callback registered there is no background flush to wait for, so this returns 0
  // at once, even while items are unflushed.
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
  // The added bits come from this object's own fields: unflushed items with a pending read add 8 +
  // 16 = 24 to the stream's bits.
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
  // These references are given back in VmdbPollPipeRelease. calloc has left refCount at 0 and both
  // callbacks NULL, the state in which nothing is registered.
  pp->pipe = pipe->addRef(pipe);
  pp->poll = poll->addRef(poll);
  return pp;
}
