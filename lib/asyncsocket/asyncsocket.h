// Asynchronous sockets: non-blocking IPv4 TCP (stream) and UDP (datagram)
// sockets driven by poll callbacks (lib/user/poll.h). The owner asks to
// connect, to listen, to receive exactly n bytes or to send a buffer, and is
// called back once that has happened, without blocking the loop. A few blocking
// operations (wait for a connection, receive with a time-out, flush, one step)
// serve callers that must wait; their time-outs are milliseconds, and a
// negative one waits without limit.
//
// Sockets are reference counted so that a callback may close its own socket:
// it is freed once the callback returns. They are used on the poll loop's
// thread only.
#pragma once

#include <sys/socket.h>

#include "lib/misc/basicTypes.h"

struct AsyncSocket;
struct SSLSock;

// Results of the operations.
#define ASOCKERR_SUCCESS 0
#define ASOCKERR_GENERIC (-1) // details in AsyncSocket_GetError
#define ASOCKERR_TIMEOUT (-2)
#define ASOCKERR_CLOSED (-3) // peer closed, connection aborted, not connected or closed

// Errors kept in the socket besides errno values.
#define ASOCK_EINVAL 22
#define ASOCK_ENOMEM 12
#define ASOCK_ENOTCONN 107
#define ASOCK_ECONNECT_UNKNOWN 88 // connecting failed without a reason to give
#define ASOCK_EPOLL (-1)          // a poll registration failed

typedef enum AsyncSocketState {
  AsyncSocketListening = 0,
  AsyncSocketConnecting = 1,
  AsyncSocketConnected = 2,
  AsyncSocketClosed = 3,
} AsyncSocketState;

typedef enum AsyncSocketType {
  ASYNCSOCKET_STREAM = 1,
  ASYNCSOCKET_DATAGRAM = 2,
} AsyncSocketType;

// The poll class set and extra poll flags of a socket's registrations; NULL
// where taken means the main class and no extra flags.
struct AsyncSocketPollParams {
  uint32 flags;
  uint32 classSet;
};

// Connected (or, for a listening socket, accepted: asock is the new socket).
typedef void (*AsyncSocketConnectFn)(AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketRecvFn)(void *buf, int len, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketRecvFromFn)(void *buf, int len, AsyncSocket *asock, void *clientData,
                                      struct sockaddr *addr, int addrLen);
// A queued buffer is done with: len bytes of it were sent.
typedef void (*AsyncSocketSendFn)(void *buf, int len, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketErrorFn)(int error, AsyncSocket *asock, void *clientData);

void AsyncSocket_Init(void);

// A TCP socket listening on port of all local addresses (0 picks a free port).
AsyncSocket *AsyncSocket_Listen(unsigned short port, AsyncSocketConnectFn acceptFn,
                                void *clientData, const AsyncSocketPollParams *pollParams,
                                int *outError);
// A UDP socket bound to port, connected from the start.
AsyncSocket *AsyncSocket_BindDatagram(unsigned short port, void *clientData,
                                      const AsyncSocketPollParams *pollParams, int *outError);
// Starts a TCP connection; connectFn runs on a later loop turn, never inside.
// Host names are resolved within a time limit.
AsyncSocket *AsyncSocket_Connect(const char *hostname, unsigned short port,
                                 AsyncSocketConnectFn connectFn, void *clientData,
                                 const AsyncSocketPollParams *pollParams, int *outError);
// ip in host byte order.
AsyncSocket *AsyncSocket_ConnectAddress(uint32 ip, unsigned short port,
                                        AsyncSocketConnectFn connectFn, void *clientData,
                                        const AsyncSocketPollParams *pollParams, int *outError);
// Wraps a connected descriptor or stream wrapper; AsyncSocket_Close closes both.
AsyncSocket *AsyncSocket_AttachToFd(int fd, const AsyncSocketPollParams *pollParams, int *outError);
AsyncSocket *AsyncSocket_AttachToStream(SSLSock *stream, const AsyncSocketPollParams *pollParams,
                                        int *outError);

// Receives exactly len bytes into buf, then calls recvFn once; a new call
// replaces a request that has not completed. For stream sockets.
int AsyncSocket_Recv(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn recvFn,
                     void *clientData);
// Receives datagrams of at most len bytes into buf, calling recvFromFn for each.
int AsyncSocket_RecvFrom(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFromFn recvFromFn,
                         void *clientData);
// Queues buf (which must stay valid until sendFn runs) behind earlier sends.
int AsyncSocket_Send(AsyncSocket *asock, void *buf, int len, AsyncSocketSendFn sendFn,
                     void *clientData);

int AsyncSocket_RecvBlocking(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMs);
int AsyncSocket_Flush(AsyncSocket *asock, int timeoutMs);
int AsyncSocket_WaitForConnection(AsyncSocket *asock, int timeoutMs);
int AsyncSocket_DoOneMsg(AsyncSocket *asock, Bool read, int timeoutMs);

int AsyncSocket_SetErrorFn(AsyncSocket *asock, AsyncSocketErrorFn errorFn, void *clientData);
int AsyncSocket_UseNodelay(AsyncSocket *asock, Bool nodelay);

int AsyncSocket_Close(AsyncSocket *asock);
int AsyncSocket_GetState(const AsyncSocket *asock); // -1 for NULL
int AsyncSocket_GetID(const AsyncSocket *asock);    // -1 for NULL
int AsyncSocket_GetError(const AsyncSocket *asock);
int AsyncSocket_GetFd(const AsyncSocket *asock); // -1 for NULL
// The local port the socket is bound to, or -1.
int AsyncSocket_GetPort(const AsyncSocket *asock);
