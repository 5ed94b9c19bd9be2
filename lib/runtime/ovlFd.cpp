// The descriptor back end of overlapped I/O: one non-blocking read or write on
// a plain descriptor or on a socket wrapper; a request that would block is
// parked on its channel for the runtime to repeat once the descriptor is ready.
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/runtime/ovlInt.h"
#include "lib/ssl/ssl.h"

Bool OvlFd_Init(void) {
  return TRUE; // nothing to set up on this platform
}

OvlStatus OvlFd_Transfer(OvlHandle *h, int channel, void *buf, size_t length, size_t *bytes) {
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
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return OVL_STATUS_IOERROR;
    }
    OvlChannel *c = &h->channel[channel];
    if (!c->pending) {
      c->pending = TRUE;
      c->buf = buf;
      c->length = length;
    }
    return OVL_STATUS_PENDING;
  }
  if (n == 0 && channel == OVL_CHANNEL_READ && length > 0) {
    return OVL_STATUS_EOF;
  }
  if (bytes != NULL) {
    *bytes = (size_t)n;
  }
  return OVL_STATUS_SUCCESS;
}

OvlStatus OvlFd_RetryPending(OvlHandle *h, int channel, size_t *bytes) {
  OvlChannel *c = &h->channel[channel];
  OvlStatus status = OvlFd_Transfer(h, channel, c->buf, c->length, bytes);
  if (status != OVL_STATUS_PENDING) {
    c->pending = FALSE;
    c->buf = NULL;
    c->length = 0;
  }
  return status;
}

OvlStatus OvlFd_Close(OvlHandle *h) {
  if (h->mode == OVL_MODE_SSL) {
    SSLSock_Close(reinterpret_cast<SSLSock *>(h->stream));
  } else {
    close((int)h->stream);
  }
  return OVL_STATUS_SUCCESS;
}
