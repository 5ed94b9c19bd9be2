// The stream wrapper through which the socket layers read and write. In this
// system it carries no encryption: every call acts on the plain descriptor and
// the wrapper never holds buffered bytes. Callers still ask SSLSock_Pending, so
// that a wrapper with its own buffer could stand in without changing them.
#pragma once

#include <sys/types.h>

#include "lib/misc/basicTypes.h"

struct SSLSock;

// A new wrapper of fd; with closeFd the wrapper owns the descriptor and closes it
// in SSLSock_Close. Running out of memory ends the program.
SSLSock *SSLSock_New(int fd, Bool closeFd);
// As read(2) and write(2) on the descriptor: a byte count, 0 at end of stream
// (read), or -1 with errno set. Writing to a socket whose peer has gone fails
// with EPIPE and never raises SIGPIPE.
ssize_t SSLSock_Read(SSLSock *sock, void *buf, size_t len);
ssize_t SSLSock_Write(SSLSock *sock, const void *buf, size_t len);
// Closes the descriptor when owned (close's result, else 0) and frees the wrapper.
int SSLSock_Close(SSLSock *sock);
// Bytes held in the wrapper's own buffer: always 0 here.
int SSLSock_Pending(const SSLSock *sock);
int SSLSock_GetFd(const SSLSock *sock);
