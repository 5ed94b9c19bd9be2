// The socket stream pipe, on a socket wrapper (plain or TLS) or on a plain
// descriptor. One read is kept going on the socket in chunks of
// 4096 bytes; a flush ends the message and sends the write buffer until it is
// gone, then resets the buffer. While a write is pending the buffer's bytes are
// the runtime's, so no item may be added until the pipe is writable again.
#include "lib/vmdbcnx/vmdbPipeStreams.h"

#include <cstdlib>

#include "lib/runtime/fdUtil.h"
#include "lib/runtime/ovl.h"
#include "lib/ssl/ssl.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdbPipeBuf.h"

namespace {

const uint32 kChunk = 4096;
// Chunks read by one processing step at most, so that a peer that keeps sending
// cannot hold the loop.
const int kChunksPerStep = 64;

struct VmdbStreamPipe {
  VmdbPipe ops; // first: the interface the connection holds
  OvlHandle *ovl;
  SSLSock *sock; // the wrapper of a wrapper pipe, NULL on a plain descriptor
  VmdbPipeBuf *in;
  VmdbPipeBuf *out;
  uint32 status;
  Bool dirty;   // items written since the last flush
  Bool reading; // a read is pending in the runtime
  Bool writing; // a write is pending in the runtime
  uint64 bytesSent;
  uint64 bytesReceived;
  char chunk[kChunk];
};

VmdbStreamPipe *Self(VmdbPipe *p) {
  return reinterpret_cast<VmdbStreamPipe *>(p);
}

void VmdbStreamBreak(VmdbStreamPipe *p) {
  p->status |= VMDB_PIPE_BROKEN;
}

// Sends what the write buffer holds; *progress is set when bytes went.
VmdbResult VmdbStreamSend(VmdbStreamPipe *p, Bool *progress) {
  for (;;) {
    uint32 len = VmdbPipeBuf_GetReadLen(p->out);
    if (len == 0 && !p->writing) {
      VmdbPipeBuf_Reset(p->out, 0, 0);
      p->status |= VMDB_PIPE_WRITABLE;
      return VMDB_S_OK;
    }
    size_t sent = 0;
    OvlStatus s = p->writing ? Ovl_Finish(p->ovl, OVL_CHANNEL_WRITE, &sent)
                             : Ovl_Start(p->ovl, OVL_CHANNEL_WRITE,
                                         (void *)VmdbPipeBuf_GetReadPtr(p->out), len, &sent);
    if (s == OVL_STATUS_PENDING) {
      p->writing = TRUE;
      return VMDB_S_OK;
    }
    Bool wasPending = p->writing;
    p->writing = FALSE;
    if (s != OVL_STATUS_SUCCESS) {
      Warning("vmdbPipe_Streams: %s\n",
              wasPending ? "Couldn't complete write" : "Couldn't initiate write");
      VmdbStreamBreak(p);
      return VMDB_E_PIPE_WRITE_FAILED;
    }
    VmdbPipeBuf_Consume(p->out, (uint32)sent);
    p->bytesSent += sent;
    if (sent > 0) {
      *progress = TRUE;
    }
  }
}

VmdbResult VmdbStreamProcess(VmdbPipe *pipe) {
  VmdbStreamPipe *p = Self(pipe);
  if (p->status & VMDB_PIPE_BROKEN) {
    return VMDB_E_PIPE_BROKEN;
  }
  Bool progress = FALSE;
  if ((p->status & VMDB_PIPE_WRITABLE) == 0) {
    VmdbResult r = VmdbStreamSend(p, &progress);
    if (r < 0) {
      return r;
    }
  }
  // Bytes that TLS decrypted already cannot wake a poll on the descriptor: they
  // are read in this step whatever the chunk limit.
  for (int i = 0; i < kChunksPerStep || (p->sock != NULL && SSLSock_Pending(p->sock) > 0); i++) {
    size_t got = 0;
    OvlStatus s = p->reading ? Ovl_Finish(p->ovl, OVL_CHANNEL_READ, &got)
                             : Ovl_Start(p->ovl, OVL_CHANNEL_READ, p->chunk, kChunk, &got);
    if (s == OVL_STATUS_PENDING) {
      p->reading = TRUE;
      break;
    }
    p->reading = FALSE;
    if (s == OVL_STATUS_SUCCESS) {
      progress = TRUE;
      p->bytesReceived += got;
      VmdbResult r = VmdbPipeBuf_PutRaw(p->in, p->chunk, (uint32)got);
      if (r < 0) {
        VmdbStreamBreak(p);
        return r;
      }
      if (r == VMDB_S_OK) {
        p->status |= VMDB_PIPE_AVAILABLE;
      }
      continue;
    }
    if (s == OVL_STATUS_EOF) {
      Log("vmdbPipe_Streams %s: OVL_STATUS_EOF\n", "read");
    } else {
      Warning("vmdbPipe_Streams: %s\n", "Couldn't read");
    }
    VmdbStreamBreak(p);
    // What arrived before the end stays readable; the failure shows next time.
    return progress ? VMDB_S_OK : VMDB_E_PIPE_READ_FAILED;
  }
  return progress ? VMDB_S_OK : VMDB_S_FALSE;
}

VmdbPipe *VmdbStreamAddRef(VmdbPipe *pipe) {
  pipe->refCount++;
  return pipe;
}

void VmdbStreamRelease(VmdbPipe *pipe) {
  if (--pipe->refCount > 0) {
    return;
  }
  VmdbStreamPipe *p = Self(pipe);
  Ovl_Close(p->ovl);
  Ovl_Exit();
  VmdbPipeBuf_Free(p->in);
  VmdbPipeBuf_Free(p->out);
  free(p);
}

VmdbResult VmdbStreamWriteStr(VmdbPipe *pipe, const char *str) {
  VmdbStreamPipe *p = Self(pipe);
  if (p->status & VMDB_PIPE_BROKEN) {
    return VMDB_E_PIPE_BROKEN;
  }
  if ((p->status & VMDB_PIPE_WRITABLE) == 0) {
    return VMDB_E_PIPE_WOULD_BLOCK;
  }
  VmdbResult r = VmdbPipeBuf_WriteStr(p->out, str);
  if (r < 0) {
    VmdbStreamBreak(p);
    return r;
  }
  p->dirty = TRUE;
  return VMDB_S_OK;
}

VmdbResult VmdbStreamFlush(VmdbPipe *pipe, int mode) {
  VmdbStreamPipe *p = Self(pipe);
  if (p->status & VMDB_PIPE_BROKEN) {
    return VMDB_E_PIPE_BROKEN;
  }
  if (!p->dirty) {
    return VMDB_S_OK;
  }
  if ((p->status & VMDB_PIPE_WRITABLE) == 0) {
    return VMDB_E_PIPE_WOULD_BLOCK;
  }
  VmdbResult r = VmdbPipeBuf_EndMessage(p->out);
  if (r < 0) {
    VmdbStreamBreak(p);
    return r;
  }
  p->dirty = FALSE;
  p->status &= ~(uint32)VMDB_PIPE_WRITABLE;
  Bool progress = FALSE;
  r = VmdbStreamSend(p, &progress);
  if (r < 0 || mode == VMDB_PIPE_NO_WAIT) {
    return r;
  }
  r = VmdbPipe_TimedWait(pipe, VMDB_PIPE_WAIT_WRITABLE, VMDB_PIPE_TIMEOUT_MS);
  if (r < 0 || mode == VMDB_PIPE_WAIT_WRITABLE) {
    return r;
  }
  return VmdbPipe_TimedWait(pipe, VMDB_PIPE_WAIT_MESSAGE, VMDB_PIPE_TIMEOUT_MS);
}

VmdbResult VmdbStreamWait(VmdbPipe *pipe, int mode) {
  return VmdbPipe_TimedWait(pipe, mode, VMDB_PIPE_FOREVER);
}

uint32 VmdbStreamStatus(VmdbPipe *pipe) {
  return Self(pipe)->status;
}

// After reading an item: the end of the last buffered message clears the
// available bit; a malformed item breaks the pipe.
VmdbResult VmdbStreamAfterRead(VmdbStreamPipe *p, VmdbResult r) {
  if (r == VMDB_S_FALSE) {
    p->status &= ~(uint32)VMDB_PIPE_AVAILABLE;
  } else if (r < 0 && r != VMDB_E_BUFFER_TOO_SMALL) {
    VmdbStreamBreak(p);
  }
  return r;
}

VmdbResult VmdbStreamReadStr(VmdbPipe *pipe, char *buf, uint32 size) {
  VmdbStreamPipe *p = Self(pipe);
  if ((p->status & VMDB_PIPE_AVAILABLE) == 0) {
    return VMDB_E_PIPE_WOULD_BLOCK;
  }
  return VmdbStreamAfterRead(p, VmdbPipeBuf_ReadStr(p->in, buf, size));
}

VmdbResult VmdbStreamAllocReadStr(VmdbPipe *pipe, const MemAllocator *allocator, char **out) {
  VmdbStreamPipe *p = Self(pipe);
  *out = NULL;
  if ((p->status & VMDB_PIPE_AVAILABLE) == 0) {
    return VMDB_E_PIPE_WOULD_BLOCK;
  }
  return VmdbStreamAfterRead(p, VmdbPipeBuf_AllocReadStr(p->in, allocator, out));
}

int VmdbStreamGetFd(VmdbPipe *pipe, int direction) {
  int fd = -1;
  if (Ovl_GetPollFd(Self(pipe)->ovl, direction, &fd) != OVL_STATUS_SUCCESS) {
    return -1;
  }
  return fd;
}

// A pipe on stream, opened in the runtime's mode; NULL (the stream left as it
// was) when memory or the runtime fails.
VmdbPipe *VmdbStreamAlloc(UPtr stream, int mode, SSLSock *sock) {
  VmdbStreamPipe *p = (VmdbStreamPipe *)calloc(1, sizeof *p);
  if (p == NULL) {
    return NULL;
  }
  p->in = VmdbPipeBuf_Alloc(VMDB_PIPEBUF_READ, FALSE);
  p->out = VmdbPipeBuf_Alloc(VMDB_PIPEBUF_WRITE, FALSE);
  Ovl_Init();
  if (p->in == NULL || p->out == NULL || Ovl_Open(stream, mode, &p->ovl) != OVL_STATUS_SUCCESS) {
    Ovl_Exit();
    VmdbPipeBuf_Free(p->in);
    VmdbPipeBuf_Free(p->out);
    free(p);
    return NULL;
  }
  p->sock = sock;
  p->ops.addRef = VmdbStreamAddRef;
  p->ops.release = VmdbStreamRelease;
  p->ops.writeStr = VmdbStreamWriteStr;
  p->ops.flush = VmdbStreamFlush;
  p->ops.wait = VmdbStreamWait;
  p->ops.timedWait = VmdbPipe_TimedWait;
  p->ops.status = VmdbStreamStatus;
  p->ops.readStr = VmdbStreamReadStr;
  p->ops.allocReadStr = VmdbStreamAllocReadStr;
  p->ops.getFd = VmdbStreamGetFd;
  p->ops.process = VmdbStreamProcess;
  p->ops.refCount = 1;
  p->status = VMDB_PIPE_WRITABLE;
  return &p->ops;
}

} // namespace

VmdbPipe *VmdbPipe_AllocOnStreams(SSLSock *sock, Bool closeStream) {
  if (sock == NULL) {
    return NULL;
  }
  // A TLS connection lives in its one wrapper: a second wrapper on the
  // descriptor would read the encrypted bytes.
  if (!closeStream && SSLSock_UsesTLS(sock)) {
    Warning("vmdbPipe_Streams: %s\n", "a TLS stream must be handed over to the pipe");
    return NULL;
  }
  int fd = SSLSock_GetFd(sock);
  FdUtil_SetNonBlocking(fd);
  // Closing the pipe closes the wrapper it runs on: the caller's own when it was
  // handed over, else one of ours that leaves the descriptor open.
  SSLSock *stream = closeStream ? sock : SSLSock_New(fd, FALSE);
  VmdbPipe *pipe = VmdbStreamAlloc((UPtr)stream, OVL_MODE_SSL, stream);
  if (pipe == NULL && !closeStream) {
    SSLSock_Close(stream);
  }
  return pipe;
}

VmdbPipe *VmdbPipe_AllocOnFd(int fd) {
  if (fd < 0) {
    return NULL;
  }
  FdUtil_SetNonBlocking(fd);
  return VmdbStreamAlloc((UPtr)fd, OVL_MODE_FD, NULL);
}

Bool VmdbPipe_GetStreamsStats(VmdbPipe *pipe, VmdbPipeStreamsStats *stats) {
  if (pipe == NULL || pipe->process != VmdbStreamProcess) {
    return FALSE;
  }
  VmdbStreamPipe *p = Self(pipe);
  stats->bytesSent = p->bytesSent;
  stats->bytesReceived = p->bytesReceived;
  stats->peakReadBuffer = p->in->peakCapacity;
  stats->peakWriteBuffer = p->out->peakCapacity;
  return TRUE;
}
