// The stream pipe over a socket: items and messages of vmdbPipe.h carried by the
// overlapped-I/O runtime on a socket wrapper, so that neither reading nor
// writing ever blocks the poll loop. The bytes on the wire are the plain items
// (no compression). The stream is a socket wrapper (lib/ssl/ssl.h, plain or TLS)
// or a plain descriptor (one end of a socket pair to a local process).
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdbPipe.h"

struct SSLSock;

// A pipe with one reference, writable and with no message available, or NULL
// when memory or the overlapped-I/O handle fails (the wrapper is then left as
// it was). The socket is made non-blocking. With closeStream the pipe takes the
// wrapper and closes it when freed; without, the wrapper and its descriptor stay
// the caller's (the pipe works through a wrapper of its own on the descriptor).
// A wrapper that carries TLS must be handed over (closeStream): its connection
// cannot be shared with a second wrapper, so NULL otherwise.
VmdbPipe *VmdbPipe_AllocOnStreams(SSLSock *sock, Bool closeStream);
// The plain-descriptor kind: the pipe takes fd (made non-blocking) and closes it
// with close(2) when freed. NULL when memory or the overlapped-I/O handle fails
// (fd stays the caller's).
VmdbPipe *VmdbPipe_AllocOnFd(int fd);

// What a socket stream pipe has moved, and the largest its buffers grew.
struct VmdbPipeStreamsStats {
  uint64 bytesSent;
  uint64 bytesReceived;
  uint32 peakReadBuffer;
  uint32 peakWriteBuffer;
};

// FALSE for a pipe that VmdbPipe_AllocOnStreams did not make.
Bool VmdbPipe_GetStreamsStats(VmdbPipe *pipe, VmdbPipeStreamsStats *stats);
