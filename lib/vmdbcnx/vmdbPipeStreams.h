// The stream pipe over a socket: items and messages of vmdbPipe.h carried by the
// overlapped-I/O runtime on a socket wrapper, so that neither reading nor
// writing ever blocks the poll loop. The bytes on the wire are the plain items
// (no compression).
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdbPipe.h"

struct SSLSock;

// A pipe with one reference, writable and with no message available, or NULL
// when memory or the overlapped-I/O handle fails (the wrapper is then left as
// it was). The socket is made non-blocking. With closeStream the pipe takes the
// wrapper and closes it when freed; without, the wrapper and its descriptor stay
// the caller's (the pipe works through a wrapper of its own on the descriptor).
VmdbPipe *VmdbPipe_AllocOnStreams(SSLSock *sock, Bool closeStream);

// What a socket stream pipe has moved, and the largest its buffers grew.
struct VmdbPipeStreamsStats {
  uint64 bytesSent;
  uint64 bytesReceived;
  uint32 peakReadBuffer;
  uint32 peakWriteBuffer;
};

// FALSE for a pipe that VmdbPipe_AllocOnStreams did not make.
Bool VmdbPipe_GetStreamsStats(VmdbPipe *pipe, VmdbPipeStreamsStats *stats);
