// Overlapped I/O on non-blocking descriptors: an operation that would block is
// remembered on its channel and repeated by Ovl_Finish once the caller's poll
// says the descriptor is ready.
#include "lib/runtime/ovl.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/ssl/ssl.h"

struct OvlChannel {
  Bool pending;
  void *buf;
  size_t length;
  int pollFd;
};

struct OvlHandle {
  UPtr stream;
  int mode;
  OvlChannel channel[2];
};

static int ovlRefCount = 0;

void Ovl_Init(void) {
  ovlRefCount++; // nothing else to set up on this platform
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
  if (handle->mode == OVL_MODE_SSL) {
    SSLSock_Close(reinterpret_cast<SSLSock *>(handle->stream));
  } else {
    close((int)handle->stream);
  }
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

// One read or write on the stream, repeated when a signal interrupts it.
static OvlStatus OvlDo(OvlHandle *h, int channel, void *buf, size_t length, size_t *bytes) {
  ssize_t n;
  do {
    if (h->mode == OVL_MODE_SSL) {
      SSLSock *sock = reinterpret_cast<SSLSock *>(h->stream);
      n = channel == OVL_CHANNEL_READ ? SSLSock_Read(sock, buf, length)
                                      : SSLSock_Write(sock, buf, length);
    } else {
      int fd = (int)h->stream;
      if (channel == OVL_CHANNEL_READ) {
        n = read(fd, buf, length);
      } else {
        // A socket whose peer has gone fails the write instead of raising
        // SIGPIPE, which would end the process.
        n = send(fd, buf, length, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) {
          n = write(fd, buf, length);
        }
      }
    }
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? OVL_STATUS_PENDING : OVL_STATUS_IOERROR;
  }
  if (n == 0 && channel == OVL_CHANNEL_READ && length > 0) {
    return OVL_STATUS_EOF;
  }
  if (bytes != NULL) {
    *bytes = (size_t)n;
  }
  return OVL_STATUS_SUCCESS;
}

OvlStatus Ovl_Start(OvlHandle *handle, int channel, void *buf, size_t length, size_t *bytes) {
  if (ovlRefCount == 0) {
    return OVL_STATUS_NOTINIT;
  }
  if (channel < 0 || channel > OVL_CHANNEL_WRITE || handle == NULL) {
    return OVL_STATUS_BADARG;
  }
  OvlChannel *c = &handle->channel[channel];
  if (c->pending) {
    return OVL_STATUS_BUSY;
  }
  OvlStatus status = OvlDo(handle, channel, buf, length, bytes);
  if (status == OVL_STATUS_PENDING) {
    c->pending = TRUE;
    c->buf = buf;
    c->length = length;
  }
  return status;
}

OvlStatus Ovl_Finish(OvlHandle *handle, int channel, size_t *bytes) {
  if (ovlRefCount == 0) {
    return OVL_STATUS_NOTINIT;
  }
  if (channel < 0 || channel > OVL_CHANNEL_WRITE || handle == NULL) {
    return OVL_STATUS_BADARG;
  }
  OvlChannel *c = &handle->channel[channel];
  if (!c->pending) {
    return OVL_STATUS_NOTPENDING;
  }
  OvlStatus status = OvlDo(handle, channel, c->buf, c->length, bytes);
  if (status != OVL_STATUS_PENDING) {
    c->pending = FALSE;
    c->buf = NULL;
    c->length = 0;
  }
  return status;
}
