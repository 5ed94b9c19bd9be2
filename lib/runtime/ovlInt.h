// Inside the overlapped-I/O runtime: the handle with its two channels and the
// descriptor back end that the runtime calls. The runtime serialises the calls
// on one handle; the back end keeps no state of its own.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"
#include "lib/runtime/ovl.h"

struct OvlChannel {
  Bool pending; // a request that would block is parked here
  void *buf;
  size_t length;
  int pollFd;
};

struct OvlHandle {
  UPtr stream; // a descriptor (OVL_MODE_FD) or an SSLSock (OVL_MODE_SSL)
  int mode;
  OvlChannel channel[2];
};

// Called once, when the runtime's reference count goes from 0 to 1.
Bool OvlFd_Init(void);
// One read (channel 0) or write (channel 1). A transfer that would block parks
// the request on the channel, unless one is parked already, which stays, and
// gives OVL_STATUS_PENDING; a read of 0 bytes gives OVL_STATUS_EOF.
OvlStatus OvlFd_Transfer(OvlHandle *handle, int channel, void *buf, size_t length, size_t *bytes);
// Repeats the channel's parked request; anything but OVL_STATUS_PENDING clears it.
OvlStatus OvlFd_RetryPending(OvlHandle *handle, int channel, size_t *bytes);
// Closes the stream (an SSLSock through its wrapper); the handle stays.
OvlStatus OvlFd_Close(OvlHandle *handle);
