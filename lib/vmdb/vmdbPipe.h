// The stream pipe: the eleven operations through which a VMDB connection moves
// items and messages over a byte stream without blocking its poll loop. A pipe
// is one writer and one reader of messages (see vmdbPipeBuf.h for the bytes);
// it is writable while no message of ours is being sent, and has a message
// available once a whole one has arrived. Any failure other than "would block"
// and "buffer too small" marks it broken for good.
//
// The socket-backed pipe is VmdbPipe_AllocOnStreams (lib/vmdbcnx/vmdbPipeStreams.h).
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/memAlloc.h"
#include "lib/vmdb/vmdbResult.h"

// Status bits.
enum {
  VMDB_PIPE_AVAILABLE = 1, // a complete message is buffered
  VMDB_PIPE_WRITABLE = 2,  // no message of ours is being sent
  VMDB_PIPE_BROKEN = 4,
};

// Wait and flush modes.
enum {
  VMDB_PIPE_NO_WAIT = 0,
  VMDB_PIPE_WAIT_WRITABLE = 1,
  VMDB_PIPE_WAIT_MESSAGE = 2,
};

enum {
  VMDB_PIPE_FD_READ = 0,
  VMDB_PIPE_FD_WRITE = 1,
};

#define VMDB_PIPE_TIMEOUT_MS 180000u
#define VMDB_PIPE_FOREVER 0xFFFFFFFFu

struct VmdbPipe {
  VmdbPipe *(*addRef)(VmdbPipe *pipe);
  void (*release)(VmdbPipe *pipe); // freed at zero
  // One item (NULL is the empty item); VMDB_E_PIPE_WOULD_BLOCK while a message
  // is being sent.
  VmdbResult (*writeStr)(VmdbPipe *pipe, const char *str);
  // Ends the message and starts sending it, then waits as the mode says (up to
  // VMDB_PIPE_TIMEOUT_MS each). 0 at once when nothing was written.
  VmdbResult (*flush)(VmdbPipe *pipe, int mode);
  VmdbResult (*wait)(VmdbPipe *pipe, int mode);
  // VMDB_E_TIMEOUT after timeoutMs without progress; VMDB_PIPE_FOREVER waits on.
  VmdbResult (*timedWait)(VmdbPipe *pipe, int mode, uint32 timeoutMs);
  uint32 (*status)(VmdbPipe *pipe);
  // As VmdbPipeBuf_ReadStr and VmdbPipeBuf_AllocReadStr;
  // VMDB_E_PIPE_WOULD_BLOCK when no complete message is here.
  VmdbResult (*readStr)(VmdbPipe *pipe, char *buf, uint32 size);
  VmdbResult (*allocReadStr)(VmdbPipe *pipe, const MemAllocator *allocator, char **out);
  int (*getFd)(VmdbPipe *pipe, int direction); // -1 when none
  // Moves bytes once: 0 progress, 1 nothing happened, negative on failure
  // (VMDB_E_PIPE_BROKEN once broken).
  VmdbResult (*process)(VmdbPipe *pipe);
  int32 refCount;
};

// The wait every stream pipe shares: polls the pipe's descriptors in slices of
// 100 ms and processes the pipe after each; the time limit counts slices
// without progress.
VmdbResult VmdbPipe_TimedWait(VmdbPipe *pipe, int mode, uint32 timeoutMs);
