// The pipe on a poll object: a stream pipe (vmdbPipe.h) and a poll object
// (vmdbPoll.h) joined into the twelve operations a connection uses. Besides the
// blocking flush and wait it offers background ones: the caller's callback is
// registered on the pipe's descriptor and called by the poll loop each time the
// descriptor is ready, until a check or wait finds the event done (settling),
// which removes it again.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/memAlloc.h"
#include "lib/vmdb/vmdbPipe.h"
#include "lib/vmdb/vmdbPoll.h"
#include "lib/vmdb/vmdbResult.h"

// Status bits added to the stream's (VMDB_PIPE_AVAILABLE, _WRITABLE, _BROKEN).
enum {
  VMDB_POLLPIPE_UNFLUSHED = 8,      // items written since the last flush
  VMDB_POLLPIPE_READ_PENDING = 16,  // a read callback is registered
  VMDB_POLLPIPE_WRITE_PENDING = 32, // a write callback is registered
};

// Directions of checkAsync.
enum {
  VMDB_POLLPIPE_CHECK_WRITE = 0,
  VMDB_POLLPIPE_CHECK_READ = 1,
};

struct VmdbPollPipe {
  VmdbPollPipe *(*addRef)(VmdbPollPipe *pp);
  // At zero: removes registered callbacks, releases the stream and the poll object.
  void (*release)(VmdbPollPipe *pp);
  VmdbResult (*writeStr)(VmdbPollPipe *pp, const char *str);
  VmdbResult (*readStr)(VmdbPollPipe *pp, char *buf, uint32 size);
  VmdbResult (*allocReadStr)(VmdbPollPipe *pp, const MemAllocator *allocator, char **out);
  VmdbResult (*flushAndWait)(VmdbPollPipe *pp, uint32 timeoutMs);
  VmdbResult (*waitForMessage)(VmdbPollPipe *pp, uint32 timeoutMs);
  // 0 when already sent, 1 when the callback was registered for the write
  // descriptor; VMDB_E_INVALID_ARG without a callback, VMDB_E_IN_PROGRESS while
  // one is registered.
  VmdbResult (*flushAsync)(VmdbPollPipe *pp, VmdbPollCallback cb, UPtr data);
  // 0 when a message is here, 1 when the callback was registered for the read
  // descriptor; same failures.
  VmdbResult (*readAsync)(VmdbPollPipe *pp, VmdbPollCallback cb, UPtr data);
  // 0 when the background event is done, 1 when not yet; VMDB_E_BAD_STATE when
  // nothing of that direction is registered.
  VmdbResult (*checkAsync)(VmdbPollPipe *pp, int direction);
  VmdbResult (*waitForFlush)(VmdbPollPipe *pp, uint32 timeoutMs);
  uint32 (*status)(VmdbPollPipe *pp);

  int32 refCount; // 0 at creation: the creator adds the first reference
  VmdbPipe *pipe;
  VmdbPoll *poll;
  VmdbPollCallback writeCb;
  UPtr writeData;
  VmdbPollCallback readCb;
  UPtr readData;
  Bool unflushed;
};

// Holds a reference to each; NULL when memory fails.
VmdbPollPipe *VmdbPipeOnPoll_Alloc(VmdbPipe *pipe, VmdbPoll *poll);
