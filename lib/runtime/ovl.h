// Overlapped I/O: start a read or a write on a descriptor or a stream wrapper
// without blocking, poll the channel's descriptor, and finish it later. Used from
// the poll loop's thread only.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

struct OvlHandle;
struct SSLSock;

typedef enum OvlStatus {
  OVL_STATUS_SUCCESS = 0, // done; the byte count is returned
  OVL_STATUS_PENDING = 1, // would block: poll the channel's descriptor, then finish
  OVL_STATUS_BUSY = 2,    // an operation is already pending on that channel
  OVL_STATUS_NOTPENDING = 3,
  OVL_STATUS_EOF = 4, // a read returned 0 bytes
  OVL_STATUS_NOMEM = 5,
  OVL_STATUS_BADARG = 6,  // mode or channel above 1
  OVL_STATUS_NOTINIT = 7, // Ovl_Init has not been called
  OVL_STATUS_IOERROR = 9,
} OvlStatus;

enum {
  OVL_MODE_FD = 0,  // the stream is a descriptor (an int)
  OVL_MODE_SSL = 1, // the stream is an SSLSock
};

enum {
  OVL_CHANNEL_READ = 0,
  OVL_CHANNEL_WRITE = 1,
};

// Reference-counted start and stop of the runtime.
void Ovl_Init(void);
void Ovl_Exit(void);

// stream: for OVL_MODE_FD the descriptor (cast to a pointer-sized word), for
// OVL_MODE_SSL the SSLSock.
OvlStatus Ovl_Open(UPtr stream, int mode, OvlHandle **handle);
// Closes the stream (an SSLSock through its wrapper) and frees the handle.
OvlStatus Ovl_Close(OvlHandle *handle);
OvlStatus Ovl_GetPollFd(OvlHandle *handle, int channel, int *fd);
// One read (channel 0) or write (channel 1) of at most length bytes. On
// OVL_STATUS_PENDING the buffer must stay valid until Ovl_Finish completes.
OvlStatus Ovl_Start(OvlHandle *handle, int channel, void *buf, size_t length, size_t *bytes);
OvlStatus Ovl_Finish(OvlHandle *handle, int channel, size_t *bytes);
