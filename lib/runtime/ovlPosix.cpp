// Overlapped I/O on non-blocking descriptors: an operation that would block is
// remembered on its channel and repeated by Ovl_Finish once the caller's poll
// says the descriptor is ready. The runtime checks the handle and the channel's
// state; the descriptor back end (ovlFd.cpp) does the transfers.
#include "lib/runtime/ovl.h"

#include <cstdlib>

#include "lib/runtime/ovlInt.h"
#include "lib/ssl/ssl.h"

static int ovlRefCount = 0;

void Ovl_Init(void) {
  if (ovlRefCount++ == 0) {
    OvlFd_Init();
  }
}

void Ovl_Exit(void) {
  if (ovlRefCount > 0) {
    ovlRefCount--;
  }
}

OvlStatus Ovl_Open(UPtr stream, int mode, OvlHandle **handle) {
  if (ovlRefCount == 0) {
    return OVL_STATUS_NOTINIT;
  }
  if (mode < 0 || mode > OVL_MODE_SSL || handle == NULL) {
    return OVL_STATUS_BADARG;
  }
  OvlHandle *h = static_cast<OvlHandle *>(calloc(1, sizeof(OvlHandle)));
  if (h == NULL) {
    return OVL_STATUS_NOMEM;
  }
  h->stream = stream;
  h->mode = mode;
  int fd = mode == OVL_MODE_FD ? (int)stream : SSLSock_GetFd(reinterpret_cast<SSLSock *>(stream));
  h->channel[OVL_CHANNEL_READ].pollFd = fd;
  h->channel[OVL_CHANNEL_WRITE].pollFd = fd;
  *handle = h;
  return OVL_STATUS_SUCCESS;
}

OvlStatus Ovl_Close(OvlHandle *handle) {
  if (ovlRefCount == 0) {
    return OVL_STATUS_NOTINIT;
  }
  if (handle == NULL) {
    return OVL_STATUS_BADARG;
  }
  OvlFd_Close(handle);
  free(handle);
  return OVL_STATUS_SUCCESS;
}

OvlStatus Ovl_GetPollFd(OvlHandle *handle, int channel, int *fd) {
  if (ovlRefCount == 0) {
    return OVL_STATUS_NOTINIT;
  }
  if (channel < 0 || channel > OVL_CHANNEL_WRITE || handle == NULL) {
    *fd = -1;
    return OVL_STATUS_BADARG;
  }
  *fd = handle->channel[channel].pollFd;
  return OVL_STATUS_SUCCESS;
}

OvlStatus Ovl_Start(OvlHandle *handle, int channel, void *buf, size_t length, size_t *bytes) {
  if (ovlRefCount == 0) {
    return OVL_STATUS_NOTINIT;
  }
  if (channel < 0 || channel > OVL_CHANNEL_WRITE || handle == NULL) {
    return OVL_STATUS_BADARG;
  }
  if (handle->channel[channel].pending) {
    return OVL_STATUS_BUSY;
  }
  return OvlFd_Transfer(handle, channel, buf, length, bytes);
}

OvlStatus Ovl_Finish(OvlHandle *handle, int channel, size_t *bytes) {
  if (ovlRefCount == 0) {
    return OVL_STATUS_NOTINIT;
  }
  if (channel < 0 || channel > OVL_CHANNEL_WRITE || handle == NULL) {
    return OVL_STATUS_BADARG;
  }
  if (!handle->channel[channel].pending) {
    return OVL_STATUS_NOTPENDING;
  }
  return OvlFd_RetryPending(handle, channel, bytes);
}
