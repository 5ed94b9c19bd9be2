// The plain stream wrapper: a descriptor and whether the wrapper owns it.
#include "lib/ssl/ssl.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/misc/panic.h"

struct SSLSock {
  int fd;
  Bool closeFd;
};

SSLSock *SSLSock_New(int fd, Bool closeFd) {
  SSLSock *sock = static_cast<SSLSock *>(calloc(1, sizeof(SSLSock)));
  ASSERT_MEM_ALLOC(sock);
  sock->fd = fd;
  sock->closeFd = closeFd;
  return sock;
}

ssize_t SSLSock_Read(SSLSock *sock, void *buf, size_t len) {
  return read(sock->fd, buf, len);
}

ssize_t SSLSock_Write(SSLSock *sock, const void *buf, size_t len) {
  // On a socket whose peer has gone the write fails with EPIPE instead of
  // raising SIGPIPE, which would end the process.
  ssize_t n = send(sock->fd, buf, len, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) {
    n = write(sock->fd, buf, len);
  }
  return n;
}

int SSLSock_Close(SSLSock *sock) {
  if (sock == NULL) {
    return 0;
  }
  int result = sock->closeFd ? close(sock->fd) : 0;
  free(sock);
  return result;
}

int SSLSock_Pending(const SSLSock *) {
  return 0;
}

int SSLSock_GetFd(const SSLSock *sock) {
  return sock->fd;
}
