// Asynchronous sockets on the poll interface. Every read and write goes through
// the stream wrapper; every callback into the owner holds a reference, so a
// socket closed inside its own callback is freed when the callback returns.
//
// Poll registrations carry the socket's class set and extra flags; descriptor
// callbacks add POLL_FLAG_SOCKET. The periodic read callback is registered only
// while a receive is wanted, so unread data never keeps the loop busy.
#include "lib/asyncsocket/asyncsocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "lib/misc/panic.h"
#include "lib/misc/waitUntil.h"
#include "lib/ssl/ssl.h"
#include "lib/user/log.h"
#include "lib/user/poll.h"

// How long a host name may take to resolve before connecting gives up.
#define ASOCK_RESOLVE_LIMIT_MS 10000

// One pending AsyncSocket_Send, a node in a singly linked queue. The data itself is not copied, so
// buf has to stay valid until sendFn gets it back, either fully written or cut short by a close.
// The node is freed right after that call.
struct AsyncSocketSendBuffer {
  AsyncSocketSendBuffer *next;
  void *buf;
  int len;
  AsyncSocketSendFn sendFn;
  void *clientData;
};

// Allocated with calloc and released with free, so zero bytes must be a valid start for each
// member, and none may need a constructor or destructor.
struct AsyncSocket {
  int id;
  AsyncSocketState state;
  int fd;
  // Closed together with fd in AsyncSocket_Close, which then leaves NULL here and -1 in fd while a
  // callback further up the stack may still hold the struct.
  SSLSock *stream;
  AsyncSocketType type;
  // Detail of the last failure: an errno value or an ASOCK_ code. Functions return the coarser
  // ASOCKERR_ result and leave the cause here. A later success does not clear it.
  int error;
  // The owner's reference counts as 1, and running callbacks and blocking calls add their own. It
  // is a plain int without locking, so one socket must not be used from two threads at once.
  int refCount;
  AsyncSocketErrorFn errorFn;
  void *errorClientData;
  AsyncSocketConnectFn connectFn;
  AsyncSocketRecvFn recvFn;
  AsyncSocketRecvFromFn recvFromFn;
  // One slot shared by the connect, accept and receive callbacks: a successful AsyncSocket_Recv or
  // AsyncSocket_RecvFrom replaces what connecting or accepting stored. Send and error callbacks
  // have pointers of their own.
  void *clientData;
  AsyncSocketPollParams pollParams;
  // On a stream, NULL means that no receive is wanted, and it is cleared just before recvFn runs.
  // On a datagram socket it stays set, so one request serves datagram after datagram.
  void *recvBuf;
  // Bytes already placed in recvBuf. A stream request completes when this reaches recvLen.
  int recvPos;
  int recvLen;
  Bool recvCbRegistered;
  // Set while a 0-delay timer waits to deliver bytes the stream wrapper has already buffered; it
  // stops a second Recv from adding the same timer again.
  Bool recvTimerRegistered;
  // Oldest unsent buffer. New ones go to the tail, so data leaves in the order of the Send calls.
  AsyncSocketSendBuffer *sendHead;
  // Bytes of the head buffer already written. Later buffers have not been started, so one counter
  // serves the whole queue.
  int sendPos;
  Bool sendCbRegistered;
  Bool sendCbIsTimer; // the pending send callback is the 0-delay timer form
  // Tells which form of the connect callback was registered: the timer for a connect that
  // succeeded at once, or the write callback for one in progress. Removal has to name the same
  // form.
  Bool connectCbIsTimer;
  Bool dataMoved;
  // TRUE while AsyncSocketFillRecvBuffer runs. A Recv made from recvFn then needs no timer,
  // because the loop itself goes on to the remaining buffered bytes.
  Bool inRecvLoop;
};

// Incremented before use, so the first socket gets id 1. It is atomic so that sockets created on
// different threads still get distinct ids.
static std::atomic<int> asockNextId{0};

#define ASOCK_LOG(a, fmt, ...) Log("SOCKET %d " fmt, (a)->id, ##__VA_ARGS__)
#define ASOCK_WARN(a, fmt, ...) Warning("SOCKET %d " fmt, (a)->id, ##__VA_ARGS__)

static void AsyncSocketRecvCallback(void *data);
static void AsyncSocketRecvFromCallback(void *data);
static void AsyncSocketSendCallback(void *data);
static void AsyncSocketConnectCallback(void *data);
static void AsyncSocketAcceptCallback(void *data);

/*
 * References and poll registrations
 */

static void AsyncSocketAddRef(AsyncSocket *asock) {
  asock->refCount++;
}

static void AsyncSocketRelease(AsyncSocket *asock) {
  // The struct is gone after the last release, so callers must not touch asock afterwards. The
  // stream and descriptor are not closed here; AsyncSocket_Close has done that before it drops the
  // owner's reference.
  if (--asock->refCount == 0) {
    ASOCK_LOG(asock, "Final release; freeing asock struct\n");
    free(asock);
  }
}

// Adding and removing both compute their flags here, so that a removal matches its registration.
// For the same reason pollParams must not change while a callback is registered.
static uint32 AsyncSocketFlags(const AsyncSocket *asock, Bool device, uint32 flags) {
  return flags | (device ? POLL_FLAG_SOCKET : 0) | asock->pollParams.flags;
}

// A descriptor callback on the socket's descriptor, or (device FALSE) a 0-delay
// one-shot timer. 0 or ASOCK_EPOLL.
static int AsyncSocketPollAdd(AsyncSocket *asock, Bool device, uint32 flags, PollerFunction cb) {
  // The last argument is the descriptor for a device callback and the delay for a timer, here 0,
  // which makes the callback run from the poll loop soon after the current call has returned.
  int r = Poll_Register(asock->pollParams.classSet, AsyncSocketFlags(asock, device, flags), cb,
                        asock, device ? POLL_DEVICE : POLL_REALTIME, device ? asock->fd : 0);
  return r == 0 ? 0 : ASOCK_EPOLL;
}

static Bool AsyncSocketPollRemove(AsyncSocket *asock, Bool device, uint32 flags,
                                  PollerFunction cb) {
  // The device and flags arguments must equal those given to AsyncSocketPollAdd, otherwise the
  // entry is not found and may later fire with a stale asock.
  return Poll_Unregister(asock->pollParams.classSet, AsyncSocketFlags(asock, device, flags), cb,
                         asock);
}

// An asynchronous failure: the owner's error callback, or closing the socket.
static void AsyncSocketHandleError(AsyncSocket *asock, int error) {
  if (asock->state == AsyncSocketClosed) {
    return; // closed by its owner already
  }
  // With an error callback set, the socket is left open, and closing it is up to the owner. The
  // callback gets the ASOCKERR_ value and can read the cause with AsyncSocket_GetError. Callers
  // hold a reference, since either branch may drop the owner's.
  if (asock->errorFn != NULL) {
    asock->errorFn(error, asock, asock->errorClientData);
  } else {
    AsyncSocket_Close(asock);
  }
}

/*
 * Creating sockets
 */

static void AsyncSocketSetOutError(int *outError, int error) {
  if (outError != NULL) {
    *outError = error;
  }
}

// Takes over a connected stream. On success the socket owns both stream and descriptor and
// AsyncSocket_Close closes them; on failure both remain the caller's to clean up. outError may be
// NULL.
AsyncSocket *AsyncSocket_AttachToStream(SSLSock *stream, const AsyncSocketPollParams *pollParams,
                                        int *outError) {
  int fd = SSLSock_GetFd(stream);
  int flags = fcntl(fd, F_GETFL);
  // The loops here read and write until they get EAGAIN, so a blocking descriptor would stall the
  // whole poll loop. Existing flags are fetched first so that only O_NONBLOCK is added.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // errno is saved first, because the logging call may change it before the value is handed to
    // the caller.
    int err = errno;
    Warning("SOCKET failed to make fd %d non-blocking!: %d, %s\n", fd, err, strerror(err));
    AsyncSocketSetOutError(outError, err);
    return NULL;
  }
  AsyncSocket *asock = static_cast<AsyncSocket *>(calloc(1, sizeof(AsyncSocket)));
  if (asock == NULL) {
    Warning("SOCKET failed to allocate memory for AsyncSocket object\n");
    AsyncSocketSetOutError(outError, ASOCK_ENOMEM);
    return NULL;
  }
  asock->id = ++asockNextId;
  // Connected is the default for attached and accepted sockets. Listen and ConnectAddress
  // overwrite it once their callback is registered.
  asock->state = AsyncSocketConnected;
  asock->fd = fd;
  asock->stream = stream;
  asock->type = ASYNCSOCKET_STREAM;
  asock->refCount = 1;
  if (pollParams != NULL) {
    asock->pollParams = *pollParams;
  } else {
    asock->pollParams.flags = 0;
    asock->pollParams.classSet = POLL_CS_MAIN;
  }
  return asock;
}

// On failure the wrapper made here is closed, but the caller still has to close fd, as
// AsyncSocketNewSocket and AsyncSocketAcceptInternal do.
AsyncSocket *AsyncSocket_AttachToFd(int fd, const AsyncSocketPollParams *pollParams,
                                    int *outError) {
  SSLSock *stream = SSLSock_New(fd, FALSE);
  if (stream == NULL) {
    AsyncSocketSetOutError(outError, ASOCK_ENOMEM);
    return NULL;
  }
  AsyncSocket *asock = AsyncSocket_AttachToStream(stream, pollParams, outError);
  if (asock == NULL) {
    SSLSock_Close(stream);
  }
  return asock;
}

// Undoes a socket that never reached its owner.
static AsyncSocket *AsyncSocketAbandon(AsyncSocket *asock, int fd, int *outError, int error) {
  // Frees directly instead of through AsyncSocket_Close, so it suits only a socket with no poll
  // callback registered and nothing queued. That holds at its call sites, which come before
  // registration or after it failed.
  if (asock != NULL) {
    SSLSock_Close(asock->stream);
    free(asock);
  }
  if (fd >= 0) {
    close(fd);
  }
  AsyncSocketSetOutError(outError, error);
  return NULL;
}

// A new IPv4 socket of the type, wrapped; failureFormat (error number and
// text) is the warning when the system gives no socket.
static AsyncSocket *AsyncSocketNewSocket(int sockType, const AsyncSocketPollParams *pollParams,
                                         int *outError, const char *failureFormat) {
  // SOCK_CLOEXEC is set in the same call that creates the socket, so a program started by another
  // thread cannot inherit the descriptor in between.
  int fd = socket(AF_INET, sockType | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    Warning(failureFormat, err, strerror(err));
    AsyncSocketSetOutError(outError, err);
    return NULL;
  }
  // outError has been filled in by the attach when it returns NULL; only the descriptor is left to
  // close.
  AsyncSocket *asock = AsyncSocket_AttachToFd(fd, pollParams, outError);
  if (asock == NULL) {
    close(fd);
  }
  return asock;
}

// A new socket of the type, bound to port of all local addresses.
static AsyncSocket *AsyncSocketCreateBound(int sockType, unsigned short port,
                                           const AsyncSocketPollParams *pollParams, int *outError) {
  AsyncSocket *asock = AsyncSocketNewSocket(sockType, pollParams, outError,
                                            "SOCKET could not create new socket, error %d: %s\n");
  if (asock == NULL) {
    return NULL;
  }
  int fd = asock->fd;
  int on = 1;
  if (sockType == SOCK_DGRAM) {
    asock->type = ASYNCSOCKET_DATAGRAM;
    // Without this option, sends to a broadcast address are refused. Failure is only a warning, as
    // the socket still works for other addresses.
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      Warning("SOCKET could not set SO_BROADCAST, error %d: %s\n", errno, strerror(errno));
    }
  } else {
    // A restarted listener may take its port back while old connections linger.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  Log("SOCKET creating new listening socket on port %d\n", port);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // A port of 0 lets the system choose one; AsyncSocket_GetPort then reports which.
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    int err = errno;
    Warning("could not bind socket, error %d: %s\n", err, strerror(err));
    return AsyncSocketAbandon(asock, fd, outError, err);
  }
  return asock;
}

// acceptFn is stored as connectFn and runs once per accepted connection with the new socket, not
// the listening one. The listening socket's clientData is passed along with it.
AsyncSocket *AsyncSocket_Listen(unsigned short port, AsyncSocketConnectFn acceptFn,
                                void *clientData, const AsyncSocketPollParams *pollParams,
                                int *outError) {
  if (acceptFn == NULL) {
    Warning("SOCKET invalid arguments to listen!\n");
    AsyncSocketSetOutError(outError, ASOCK_EINVAL);
    return NULL;
  }
  AsyncSocket *asock = AsyncSocketCreateBound(SOCK_STREAM, port, pollParams, outError);
  if (asock == NULL) {
    return NULL;
  }
  if (listen(asock->fd, 5) != 0) {
    int err = errno;
    Warning("could not bind socket, error %d: %s\n", err, strerror(err));
    return AsyncSocketAbandon(asock, asock->fd, outError, err);
  }
  // Callback and data are stored before the registration, so an accept notification finds them in
  // place.
  asock->connectFn = acceptFn;
  asock->clientData = clientData;
  // Periodic, because one listening socket yields many connections. Each notification accepts one,
  // and a connection still waiting keeps the descriptor readable.
  if (AsyncSocketPollAdd(asock, TRUE, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                         AsyncSocketAcceptCallback) != 0) {
    Warning("could not register accept callback!\n");
    return AsyncSocketAbandon(asock, asock->fd, outError, ASOCK_EPOLL);
  }
  asock->state = AsyncSocketListening;
  return asock;
}

// Creates the socket but registers nothing: datagrams are read only after AsyncSocket_RecvFrom
// supplies a buffer. Connected here just means ready for use, as there is no peer.
AsyncSocket *AsyncSocket_BindDatagram(unsigned short port, void *clientData,
                                      const AsyncSocketPollParams *pollParams, int *outError) {
  AsyncSocket *asock = AsyncSocketCreateBound(SOCK_DGRAM, port, pollParams, outError);
  if (asock != NULL) {
    asock->clientData = clientData;
    asock->state = AsyncSocketConnected;
  }
  return asock;
}

// ip and port are in host byte order and are converted below. NULL means that connecting failed
// right away; later failures arrive through the error callback.
AsyncSocket *AsyncSocket_ConnectAddress(uint32 ip, unsigned short port,
                                        AsyncSocketConnectFn connectFn, void *clientData,
                                        const AsyncSocketPollParams *pollParams, int *outError) {
  Log("SOCKET creating new socket, connecting to %d:%d\n", (int)ip, port);
  if (connectFn == NULL) {
    Warning("SOCKET invalid arguments to connect!\n");
    AsyncSocketSetOutError(outError, ASOCK_EINVAL);
    return NULL;
  }
  AsyncSocket *asock = AsyncSocketNewSocket(SOCK_STREAM, pollParams, outError,
                                            "SOCKET failed to create socket, error %d: %s\n");
  if (asock == NULL) {
    return NULL;
  }
  int fd = asock->fd;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(ip);
  addr.sin_port = htons(port);
  int r;
  do {
    r = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  asock->connectFn = connectFn;
  asock->clientData = clientData;
  int reg;
  if (r == 0) {
    // An immediate success is still reported from a timer, so connectFn never runs before this
    // function has returned the socket to its caller.
    asock->connectCbIsTimer = TRUE;
    reg = AsyncSocketPollAdd(asock, FALSE, 0, AsyncSocketConnectCallback);
  } else if (errno == EINPROGRESS) {
    // The system signals the end of a pending connect, good or bad, by making the descriptor
    // writable. The callback tells the two apart through SO_ERROR.
    asock->connectCbIsTimer = FALSE;
    reg = AsyncSocketPollAdd(asock, TRUE, POLL_FLAG_WRITE, AsyncSocketConnectCallback);
  } else {
    int err = errno;
    Warning("SOCKET connect failed, error %d: %s\n", err, strerror(err));
    return AsyncSocketAbandon(asock, fd, outError, err);
  }
  if (reg != 0) {
    Warning("failed to register callback in connect!\n");
    return AsyncSocketAbandon(asock, fd, outError, ASOCK_EPOLL);
  }
  asock->state = AsyncSocketConnecting;
  return asock;
}

// The first IPv4 address of host, resolved within the time limit; 0 or a
// getaddrinfo error code.
static int AsyncSocketResolve(const char *host, unsigned short port, uint32 *ip) {
  std::string service = std::to_string(port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;

  // The request lives on the heap: a lookup still running at the time limit
  // writes into it later, so it is only freed once the lookup has finished.
  struct Request {
    struct gaicb cb;
    struct addrinfo hints;
    std::string host, service;
  };
  Request *req = new Request();
  // Both hints and strings are copied into the request, as the lookup thread reads them after the
  // locals of this function may be gone.
  req->hints = hints;
  req->host = host;
  req->service = service;
  // These pointers lead into the strings of the request itself, so host and service must not be
  // changed from here on.
  req->cb.ar_name = req->host.c_str();
  req->cb.ar_service = req->service.c_str();
  req->cb.ar_request = &req->hints;
  struct gaicb *list[1] = {&req->cb};
  // GAI_NOWAIT starts the lookup in the background, which makes it possible to stop waiting for
  // it. A plain getaddrinfo has no time limit.
  int err = getaddrinfo_a(GAI_NOWAIT, list, 1, NULL);
  if (err != 0) {
    delete req;
    return err;
  }
  int64 deadline = WaitUntil_NowMs() + ASOCK_RESOLVE_LIMIT_MS;
  while ((err = gai_error(&req->cb)) == EAI_INPROGRESS) {
    // Recomputed on each turn, so early wakeups of gai_suspend do not extend the total wait.
    int left = WaitUntil_RemainingMs(deadline);
    if (left == 0) {
      if (gai_cancel(&req->cb) != EAI_CANCELED) {
        return EAI_AGAIN; // still running: the request is left to it
      }
      delete req;
      return EAI_AGAIN;
    }
    // Splits milliseconds into seconds and nanoseconds: 2500 left gives 2 s and 500 * 1000000 =
    // 500000000 ns. The result of the wait is ignored because the loop condition asks gai_error
    // again.
    struct timespec ts = {left / 1000, (long)(left % 1000) * 1000000L};
    const struct gaicb *wait[1] = {&req->cb};
    gai_suspend(wait, 1, &ts);
  }
  if (err == 0) {
    // Assumed until an IPv4 entry turns up, so a lookup that succeeds without one still ends as an
    // error and leaves *ip untouched.
    err = EAI_NONAME;
    for (struct addrinfo *ai = req->cb.ar_result; ai != NULL; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        *ip = ntohl(reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr);
        err = 0;
        break;
      }
    }
    freeaddrinfo(req->cb.ar_result);
  }
  delete req;
  return err;
}

// Resolves the name and goes on with AsyncSocket_ConnectAddress. The lookup blocks the caller for
// up to ASOCK_RESOLVE_LIMIT_MS, 10 seconds; only the connect after it is asynchronous.
AsyncSocket *AsyncSocket_Connect(const char *hostname, unsigned short port,
                                 AsyncSocketConnectFn connectFn, void *clientData,
                                 const AsyncSocketPollParams *pollParams, int *outError) {
  Log("SOCKET creating new socket, connecting to %s:%d\n", hostname != NULL ? hostname : "(NULL)",
      port);
  if (connectFn == NULL || hostname == NULL) {
    Warning("SOCKET invalid arguments to connect!\n");
    AsyncSocketSetOutError(outError, ASOCK_EINVAL);
    return NULL;
  }
  uint32 ip = 0;
  int err = AsyncSocketResolve(hostname, port, &ip);
  if (err != 0) {
    Log("SOCKET getaddrinfo failed for host %s: %s\n", hostname, gai_strerror(err));
    // Resolver codes are a number range of their own and would be mistaken for errno values, so
    // the caller gets the generic error and the text goes to the log.
    AsyncSocketSetOutError(outError, ASOCKERR_GENERIC);
    return NULL;
  }
  return AsyncSocket_ConnectAddress(ip, port, connectFn, clientData, pollParams, outError);
}

/*
 * Connecting and accepting
 */

// Finishes a connection whose completion was signalled (or waited for).
static void AsyncSocketConnectInternal(AsyncSocket *asock) {
  int sockErr = 0;
  socklen_t len = sizeof sockErr;
  // A writable descriptor says only that the connect has ended. SO_ERROR holds its outcome, 0 for
  // success, and reading it also clears it in the system.
  if (getsockopt(asock->fd, SOL_SOCKET, SO_ERROR, &sockErr, &len) != 0) {
    Warning("SOCKET getsockopt for connect on fd %d failed!\n", asock->fd);
    asock->error = ASOCK_ECONNECT_UNKNOWN;
    AsyncSocketHandleError(asock, ASOCKERR_GENERIC);
    return;
  }
  if (sockErr != 0) {
    Warning("SOCKET SO_ERROR for connect on fd %d:\n\t%s\n", asock->fd, strerror(sockErr));
    asock->error = sockErr;
    AsyncSocketHandleError(asock, ASOCKERR_GENERIC);
    return;
  }
  // Set before connectFn runs, so that the callback can already call Recv and Send, which demand
  // the connected state.
  asock->state = AsyncSocketConnected;
  asock->connectFn(asock, asock->clientData);
}

static void AsyncSocketConnectCallback(void *data) {
  AsyncSocket *asock = static_cast<AsyncSocket *>(data);
  // connectFn or the error path may close the socket. The extra reference keeps the struct alive
  // until the Release below.
  AsyncSocketAddRef(asock);
  AsyncSocketConnectInternal(asock);
  AsyncSocketRelease(asock);
}

// One accept on a listening socket: 0 when a connection was handed over.
static int AsyncSocketAcceptInternal(AsyncSocket *asock) {
  int fd = accept4(asock->fd, NULL, NULL, SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // The listening descriptor is non-blocking, so a connection that vanished between notification
    // and accept shows up here. That is no failure of the listener, and the error callback is not
    // called.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      ASOCK_WARN(asock, "spurious accept notification\n");
      return ASOCKERR_CLOSED;
    }
    if (err == ECONNABORTED) {
      ASOCK_LOG(asock, "accept: new connection was aborted\n");
      return ASOCKERR_CLOSED;
    }
    ASOCK_WARN(asock, "accept failed on fd %d, error %d: %s\n", asock->fd, err, strerror(err));
    asock->error = err;
    AsyncSocketHandleError(asock, ASOCKERR_GENERIC);
    return ASOCKERR_GENERIC;
  }
  int error = 0;
  // The new socket inherits the listener's poll class set and flags, so its callbacks run in the
  // same loops. The attach also makes the accepted descriptor non-blocking.
  AsyncSocket *newsock = AsyncSocket_AttachToFd(fd, &asock->pollParams, &error);
  if (newsock == NULL) {
    close(fd);
    asock->error = error;
    return ASOCKERR_GENERIC;
  }
  newsock->connectFn = asock->connectFn;
  newsock->clientData = asock->clientData;
  // The new socket now belongs to the callback. The callback may also close the listening socket,
  // which is why callers of this function hold a reference.
  asock->connectFn(newsock, asock->clientData);
  return ASOCKERR_SUCCESS;
}

static void AsyncSocketAcceptCallback(void *data) {
  AsyncSocket *asock = static_cast<AsyncSocket *>(data);
  AsyncSocketAddRef(asock);
  // The result can be ignored: hard accept errors have already gone to the error handler, and the
  // periodic callback remains for the next connection.
  AsyncSocketAcceptInternal(asock);
  AsyncSocketRelease(asock);
}

/*
 * Receiving
 */

// Leaves the periodic read callback registered only while a receive is wanted.
static void AsyncSocketStopReadingIfIdle(AsyncSocket *asock) {
  // Checked after the loop rather than when a buffer fills, because recvFn commonly asks for more
  // at once. This way a steady reader keeps one registration instead of removing and adding it per
  // message. A closed socket is skipped, its callbacks being gone.
  if (asock->state == AsyncSocketConnected && asock->recvBuf == NULL && asock->recvCbRegistered) {
    AsyncSocketPollRemove(asock, TRUE, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                          AsyncSocketRecvCallback);
    asock->recvCbRegistered = FALSE;
  }
}

// The receive loop of a stream socket: 0, ASOCKERR_GENERIC or ASOCKERR_CLOSED.
static int AsyncSocketFillRecvBuffer(AsyncSocket *asock) {
  int result = ASOCKERR_SUCCESS;
  asock->inRecvLoop = TRUE;
  int pending = 0;
  do {
    if (asock->recvBuf == NULL) {
      break; // nothing asked for
    }
    int needed = asock->recvLen - asock->recvPos;
    // After the first turn, reads are capped at what the wrapper has buffered. With 100 wanted, 40
    // received and 10 pending, needed falls from 60 to 10.
    if (pending > 0 && pending < needed) {
      needed = pending;
    }
    ssize_t n = SSLSock_Read(asock->stream, static_cast<char *>(asock->recvBuf) + asock->recvPos,
                             (size_t)needed);
    if (n == 0) {
      ASOCK_LOG(asock, "client closed connection\n");
      result = ASOCKERR_CLOSED;
      break;
    }
    if (n < 0) {
      int err = errno;
      // These three only mean that nothing can be read now. The partial data stays in recvBuf and
      // the next notification continues at recvPos.
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        ASOCK_WARN(asock, "recv error %d: %s\n", err, strerror(err));
        asock->error = err;
        result = ASOCKERR_GENERIC;
      }
      break;
    }
    asock->dataMoved = TRUE;
    asock->recvPos += (int)n;
    if (asock->recvPos == asock->recvLen) {
      // Cleared before the callback so that recvFn can call AsyncSocket_Recv with a new buffer.
      // Clearing it afterwards would wipe out that new request.
      void *buf = asock->recvBuf;
      asock->recvBuf = NULL;
      asock->recvFn(buf, asock->recvLen, asock, asock->clientData);
      // Must come before the loop condition, since a closed socket has a NULL stream.
      // AsyncSocketHandleError ignores the returned code for a closed socket, so the owner sees no
      // error for its own close.
      if (asock->state == AsyncSocketClosed) {
        ASOCK_LOG(asock, "client closed connection in recv callback\n");
        result = ASOCKERR_CLOSED;
        break;
      }
    }
  } while ((pending = SSLSock_Pending(asock->stream)) > 0);
  asock->inRecvLoop = FALSE;
  return result;
}

static void AsyncSocketRecvCallback(void *data) {
  AsyncSocket *asock = static_cast<AsyncSocket *>(data);
  AsyncSocketAddRef(asock);
  int result = AsyncSocketFillRecvBuffer(asock);
  if (result != ASOCKERR_SUCCESS) {
    AsyncSocketHandleError(asock, result);
  } else {
    AsyncSocketStopReadingIfIdle(asock);
  }
  AsyncSocketRelease(asock);
}

static void AsyncSocketRecvTimerCallback(void *data) {
  // The timer is one-shot and has fired. Clearing the flag first lets recvFn arm a new one later
  // and keeps a close from removing an entry that no longer exists.
  static_cast<AsyncSocket *>(data)->recvTimerRegistered = FALSE;
  AsyncSocketRecvCallback(data);
}

static void AsyncSocketRecvFromCallback(void *data) {
  AsyncSocket *asock = static_cast<AsyncSocket *>(data);
  AsyncSocketAddRef(asock);
  struct sockaddr_storage addr;
  // 16 bytes is the size of an IPv4 sockaddr_in, the only family sockets are created with here.
  // recvfrom replaces it with the actual length.
  socklen_t addrLen = 16;
  // A datagram is read straight from the descriptor, not through the stream wrapper. What does not
  // fit into recvLen bytes is discarded by the system.
  ssize_t n = recvfrom(asock->fd, asock->recvBuf, (size_t)asock->recvLen, 0,
                       reinterpret_cast<struct sockaddr *>(&addr), &addrLen);
  if (n >= 0) {
    // recvLen stays what the owner asked for: a short datagram must not
    // shrink the buffer that later ones may fill.
    asock->dataMoved = TRUE;
    asock->recvPos = (int)n;
    // Runs for empty datagrams too: 0 bytes is a valid message here, not the end of a connection
    // as on a stream.
    asock->recvFromFn(asock->recvBuf, (int)n, asock, asock->clientData,
                      reinterpret_cast<struct sockaddr *>(&addr), (int)addrLen);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    asock->error = errno;
    AsyncSocketHandleError(asock, ASOCKERR_GENERIC);
  }
  AsyncSocketRelease(asock);
}

// The common part of both receive requests.
static int AsyncSocketRecvRequest(AsyncSocket *asock, void *buf, int len, Bool haveCallback,
                                  AsyncSocketType type) {
  // Wrong arguments are a programming error and end in NOT_REACHED, whereas a wrong type or state
  // is returned as an error the caller can handle.
  if (asock == NULL || buf == NULL || !haveCallback || len < 1) {
    Warning("SOCKET Recv called with invalid arguments!\n");
    NOT_REACHED();
  }
  if (asock->type != type) {
    asock->error = ASOCK_EINVAL;
    return ASOCKERR_GENERIC;
  }
  if (asock->state != AsyncSocketConnected) {
    ASOCK_WARN(asock, "recv called but state is not connected!\n");
    asock->error = ASOCK_ENOTCONN;
    return ASOCKERR_GENERIC;
  }
  // May still be registered from the previous request, for example when called from recvFn; the
  // existing periodic callback then serves the new buffer.
  if (!asock->recvCbRegistered) {
    PollerFunction cb = type == ASYNCSOCKET_STREAM ? AsyncSocketRecvCallback
                                                   : AsyncSocketRecvFromCallback;
    if (AsyncSocketPollAdd(asock, TRUE, POLL_FLAG_PERIODIC | POLL_FLAG_READ, cb) != 0) {
      ASOCK_WARN(asock, "failed to install recv callback!\n");
      asock->error = ASOCK_EPOLL;
      return ASOCKERR_GENERIC;
    }
    asock->recvCbRegistered = TRUE;
  }
  // The descriptor may stay silent although the wrapper holds data from an earlier read, so a
  // timer starts the receive loop instead. Without it the request could wait until the peer sends
  // more.
  if (type == ASYNCSOCKET_STREAM && SSLSock_Pending(asock->stream) > 0 && !asock->inRecvLoop &&
      !asock->recvTimerRegistered) {
    if (AsyncSocketPollAdd(asock, FALSE, 0, AsyncSocketRecvTimerCallback) == 0) {
      asock->recvTimerRegistered = TRUE;
    }
  }
  // Stored only after the checks and the registration, so a failed call leaves an earlier request
  // as it was. A successful one replaces it and starts counting from 0.
  asock->recvBuf = buf;
  asock->recvLen = len;
  asock->recvPos = 0;
  return ASOCKERR_SUCCESS;
}

int AsyncSocket_Recv(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn recvFn,
                     void *clientData) {
  int r = AsyncSocketRecvRequest(asock, buf, len, recvFn != NULL, ASYNCSOCKET_STREAM);
  if (r == ASOCKERR_SUCCESS) {
    asock->recvFn = recvFn;
    asock->clientData = clientData;
  }
  return r;
}

int AsyncSocket_RecvFrom(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFromFn recvFromFn,
                         void *clientData) {
  int r = AsyncSocketRecvRequest(asock, buf, len, recvFromFn != NULL, ASYNCSOCKET_DATAGRAM);
  if (r == ASOCKERR_SUCCESS) {
    asock->recvFromFn = recvFromFn;
    asock->clientData = clientData;
  }
  return r;
}

/*
 * Sending
 */

// Writes queued buffers until the socket would block: 0, ASOCKERR_GENERIC or
// ASOCKERR_CLOSED.
static int AsyncSocketWriteBuffers(AsyncSocket *asock) {
  if (asock->sendHead == NULL) {
    return ASOCKERR_SUCCESS;
  }
  if (asock->state != AsyncSocketConnected) {
    ASOCK_WARN(asock, "write buffers on a disconnected socket (%d)!\n", asock->state);
    return ASOCKERR_GENERIC;
  }
  int result = ASOCKERR_SUCCESS;
  // sendFn may close the socket, and the loop condition reads asock after that call.
  AsyncSocketAddRef(asock);
  while (asock->sendHead != NULL && asock->state == AsyncSocketConnected) {
    AsyncSocketSendBuffer *head = asock->sendHead;
    int left = head->len - asock->sendPos;
    ssize_t n = SSLSock_Write(asock->stream, static_cast<char *>(head->buf) + asock->sendPos,
                              (size_t)left);
    if (n > 0) {
      asock->dataMoved = TRUE;
      asock->sendPos += (int)n;
      // A partial write leaves the head in place: with len 100 and 60 written, sendPos is 60 and
      // the next turn offers the remaining 40.
      if (asock->sendPos == head->len) {
        // Unlinked before sendFn runs, so that a close from inside the callback does not report
        // and free the same buffer again. head stays valid for the free below.
        asock->sendHead = head->next;
        asock->sendPos = 0;
        if (head->sendFn != NULL) {
          head->sendFn(head->buf, head->len, asock, head->clientData);
        }
        free(head);
      }
    } else if (n == 0) {
      ASOCK_LOG(asock, "client closed connection\n");
      result = ASOCKERR_CLOSED;
      break;
    } else {
      int err = errno;
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        ASOCK_WARN(asock, "send error %d: %s\n", err, strerror(err));
        asock->error = err;
        result = ASOCKERR_GENERIC;
      }
      break;
    }
  }
  AsyncSocketRelease(asock);
  return result;
}

static void AsyncSocketSendCallback(void *data) {
  AsyncSocket *asock = static_cast<AsyncSocket *>(data);
  AsyncSocketAddRef(asock);
  // Both forms of this callback are one-shot, so it is no longer registered once it runs. Clearing
  // the flag first lets a Send made from sendFn register a new one.
  asock->sendCbRegistered = FALSE;
  int result = AsyncSocketWriteBuffers(asock);
  if (result != ASOCKERR_SUCCESS) {
    // Data left over means that the socket would block, so wait for it to become writable. The
    // flag is tested again because a Send from within sendFn may already have registered a timer.
    AsyncSocketHandleError(asock, result);
  } else if (asock->sendHead != NULL && asock->state == AsyncSocketConnected &&
             !asock->sendCbRegistered) {
    if (AsyncSocketPollAdd(asock, TRUE, POLL_FLAG_WRITE, AsyncSocketSendCallback) != 0) {
      NOT_IMPLEMENTED();
    }
    asock->sendCbRegistered = TRUE;
    asock->sendCbIsTimer = FALSE;
  }
  AsyncSocketRelease(asock);
}

// Only queues the data; writing happens later from the poll loop or a blocking call. sendFn may be
// NULL. It gets the buffer back with the number of bytes sent, which is less than len if the
// socket is closed first.
int AsyncSocket_Send(AsyncSocket *asock, void *buf, int len, AsyncSocketSendFn sendFn,
                     void *clientData) {
  if (asock == NULL || buf == NULL || len < 1) {
    Warning("SOCKET Send called with invalid arguments!\n");
    NOT_REACHED();
  }
  if (asock->state != AsyncSocketConnected) {
    ASOCK_WARN(asock, "send called but state is not connected!\n");
    asock->error = ASOCK_ENOTCONN;
    return ASOCKERR_GENERIC;
  }
  // A non-empty queue needs no new callback: one is pending, or AsyncSocketSendCallback is running
  // and registers itself again for what remains. The timer form lets several Sends in a row queue
  // up before the first write.
  if (asock->sendHead == NULL && !asock->sendCbRegistered) {
    if (AsyncSocketPollAdd(asock, FALSE, 0, AsyncSocketSendCallback) != 0) {
      asock->error = ASOCK_EPOLL;
      return ASOCKERR_GENERIC;
    }
    asock->sendCbRegistered = TRUE;
    asock->sendCbIsTimer = TRUE;
  }
  AsyncSocketSendBuffer *b =
      static_cast<AsyncSocketSendBuffer *>(calloc(1, sizeof(AsyncSocketSendBuffer)));
  // The callback registered above may then find an empty queue, which AsyncSocketWriteBuffers
  // treats as success.
  if (b == NULL) {
    ASOCK_WARN(asock, "failed to allocate memory for send!\n");
    asock->error = ASOCK_ENOMEM;
    return ASOCKERR_GENERIC;
  }
  b->buf = buf;
  b->len = len;
  b->sendFn = sendFn;
  b->clientData = clientData;
  AsyncSocketSendBuffer **tail = &asock->sendHead;
  while (*tail != NULL) {
    tail = &(*tail)->next;
  }
  *tail = b;
  return ASOCKERR_SUCCESS;
}

/*
 * Blocking operations
 */

// Waits until the socket is readable (or writable) within the time limit.
static int AsyncSocketPoll(AsyncSocket *asock, Bool read, int timeoutMs) {
  // Data buffered in the wrapper is invisible to poll, so waiting on the descriptor could time out
  // although a read would succeed at once.
  if (read && SSLSock_Pending(asock->stream) > 0) {
    return ASOCKERR_SUCCESS;
  }
  short revents = 0;
  int r = WaitUntil_Fd(asock->fd, read ? POLLIN : POLLOUT, timeoutMs, &revents);
  if (r == 0) {
    return ASOCKERR_TIMEOUT;
  }
  if (r < 0) {
    asock->error = errno;
    return ASOCKERR_GENERIC;
  }
  // POLLHUP is not counted as an error: unread data may remain, and the read that follows reports
  // the end of the connection itself.
  if (revents & (POLLERR | POLLNVAL)) {
    ASOCK_WARN(asock, "AsyncSocketPoll on fd %d failed\n", asock->fd);
    int sockErr = 0;
    socklen_t len = sizeof sockErr;
    if (getsockopt(asock->fd, SOL_SOCKET, SO_ERROR, &sockErr, &len) != 0) {
      int err = errno;
      asock->error = err;
      ASOCK_WARN(asock, "getsockopt failed, error %d: %s\n", err, strerror(err));
    } else if (sockErr == 0) {
      asock->error = ASOCK_ECONNECT_UNKNOWN;
      ASOCK_WARN(asock, "getsockopt error lookup: no errors!\n");
    } else {
      asock->error = sockErr;
      ASOCK_WARN(asock, "getsockopt error lookup returned %d: %s\n", sockErr, strerror(sockErr));
    }
    return ASOCKERR_GENERIC;
  }
  return ASOCKERR_SUCCESS;
}

// Time left of a blocking call: -1 for no limit.
static int AsyncSocketLeft(int timeoutMs, int64 deadline) {
  // Examples: a timeout of -1 stays -1 however much time has passed, while one of 500 yields what
  // is left until the deadline.
  return timeoutMs < 0 ? -1 : WaitUntil_RemainingMs(deadline);
}

// Reads until len bytes have arrived, bypassing recvBuf and the receive callback. received must
// not be NULL; on timeout, error or close it tells how many bytes are already in buf. A negative
// timeoutMs waits without limit.
int AsyncSocket_RecvBlocking(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMs) {
  if (asock == NULL || buf == NULL || len < 1) {
    Warning("SOCKET Recv called with invalid arguments!\n");
    NOT_REACHED();
  }
  *received = 0;
  if (asock->state != AsyncSocketConnected) {
    ASOCK_WARN(asock, "recv called but state is not connected!\n");
    asock->error = ASOCK_ENOTCONN;
    return ASOCKERR_GENERIC;
  }
  int64 deadline = WaitUntil_NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    int r = AsyncSocketPoll(asock, TRUE, AsyncSocketLeft(timeoutMs, deadline));
    if (r != ASOCKERR_SUCCESS) {
      return r;
    }
    // Continues behind what has arrived: with len 10 and 4 received, up to 6 bytes go to buf + 4.
    ssize_t n = SSLSock_Read(asock->stream, static_cast<char *>(buf) + *received,
                             (size_t)(len - *received));
    if (n == 0) {
      ASOCK_LOG(asock, "client closed connection\n");
      return ASOCKERR_CLOSED;
    }
    if (n < 0) {
      int err = errno;
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        ASOCK_WARN(asock, "recv error %d: %s\n", err, strerror(err));
        asock->error = err;
        return ASOCKERR_GENERIC;
      }
    } else {
      asock->dataMoved = TRUE;
      *received += (int)n;
      if (*received == len) {
        return ASOCKERR_SUCCESS;
      }
    }
    // A timeout of 0 makes one attempt and returns what was available. The deadline is also
    // checked here, so a peer sending single bytes cannot stretch the call beyond it.
    if (timeoutMs == 0 || (timeoutMs > 0 && WaitUntil_RemainingMs(deadline) == 0)) {
      return ASOCKERR_TIMEOUT;
    }
  }
}

// Writes out the send queue and runs the sendFn callbacks before returning. A send callback still
// registered afterwards does no harm, as it finds the queue empty.
int AsyncSocket_Flush(AsyncSocket *asock, int timeoutMs) {
  if (asock == NULL) {
    Warning("SOCKET Flush called with invalid arguments!\n");
    NOT_REACHED();
  }
  if (asock->state != AsyncSocketConnected) {
    ASOCK_WARN(asock, "flush called but state is not connected!\n");
    return ASOCKERR_CLOSED;
  }
  int64 deadline = WaitUntil_NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  int result = ASOCKERR_SUCCESS;
  AsyncSocketAddRef(asock);
  // Also ends when a sendFn closes the socket, because AsyncSocket_Close empties the queue.
  while (asock->sendHead != NULL) {
    int r = AsyncSocketPoll(asock, FALSE, AsyncSocketLeft(timeoutMs, deadline));
    if (r != ASOCKERR_SUCCESS) {
      ASOCK_WARN(asock, "flush failed\n");
      result = r;
      break;
    }
    r = AsyncSocketWriteBuffers(asock);
    if (r != ASOCKERR_SUCCESS) {
      result = r;
      break;
    }
    if (asock->sendHead != NULL && timeoutMs >= 0 && WaitUntil_RemainingMs(deadline) == 0) {
      ASOCK_WARN(asock, "flush timed out\n");
      result = ASOCKERR_TIMEOUT;
      break;
    }
  }
  AsyncSocketRelease(asock);
  return result;
}

// Waits for one incoming connection on a listening socket or for a pending connect to finish.
// connectFn runs inside this call, before it returns.
int AsyncSocket_WaitForConnection(AsyncSocket *asock, int timeoutMs) {
  if (asock == NULL ||
      (asock->state != AsyncSocketListening && asock->state != AsyncSocketConnecting)) {
    return ASOCKERR_GENERIC;
  }
  int64 deadline = WaitUntil_NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  Bool read = asock->state == AsyncSocketListening;
  int result;
  AsyncSocketAddRef(asock);
  for (;;) {
    result = AsyncSocketPoll(asock, read, AsyncSocketLeft(timeoutMs, deadline));
    if (result != ASOCKERR_SUCCESS) {
      ASOCK_WARN(asock, "wait for connection failed\n");
      break;
    }
    if (!read) {
      // The pending callback is removed before the connect is finished by hand; otherwise the poll
      // loop would run connectFn a second time.
      Bool removed = asock->connectCbIsTimer
                         ? AsyncSocketPollRemove(asock, FALSE, 0, AsyncSocketConnectCallback)
                         : AsyncSocketPollRemove(asock, TRUE, POLL_FLAG_WRITE,
                                                 AsyncSocketConnectCallback);
      (void)removed;
      AsyncSocketConnectInternal(asock);
      // Judged by the state, because both the error path and connectFn may have closed the socket.
      // A close inside connectFn therefore counts as failure.
      result = asock->state == AsyncSocketConnected ? ASOCKERR_SUCCESS : ASOCKERR_GENERIC;
      break;
    }
    result = AsyncSocketAcceptInternal(asock);
    if (result == ASOCKERR_SUCCESS) {
      break;
    }
    ASOCK_WARN(asock, "wait for connection: accept failed\n");
    // A failed accept is retried while time remains, since a connection may simply have been
    // aborted. A closed socket ends the loop, its descriptor being -1 by then.
    if (asock->state == AsyncSocketClosed || timeoutMs == 0 ||
        (timeoutMs > 0 && WaitUntil_RemainingMs(deadline) == 0)) {
      break;
    }
  }
  AsyncSocketRelease(asock);
  return result;
}

// Waits for readiness and then performs one round of receiving or sending, for callers that drive
// the socket without the poll loop. Stream errors are returned only, without calling the error
// callback or closing the socket.
int AsyncSocket_DoOneMsg(AsyncSocket *asock, Bool read, int timeoutMs) {
  int result = AsyncSocketPoll(asock, read, timeoutMs);
  if (result != ASOCKERR_SUCCESS) {
    if (result == ASOCKERR_GENERIC) {
      // strerror expects a positive errno value, so EIO stands in for the text when the stored
      // code is not positive.
      ASOCK_WARN(asock, "DoOneMsg failed, error %d: %s\n", asock->error,
                 strerror(asock->error > 0 ? asock->error : EIO));
    }
    return result;
  }
  AsyncSocketAddRef(asock);
  if (read && asock->type == ASYNCSOCKET_DATAGRAM) {
    // Without a buffer from AsyncSocket_RecvFrom the datagram stays queued in the system. Receive
    // errors go to the error handler and the result remains success.
    if (asock->recvBuf != NULL) {
      AsyncSocketRecvFromCallback(asock);
    }
  } else if (read) {
    result = AsyncSocketFillRecvBuffer(asock);
  } else {
    result = AsyncSocketWriteBuffers(asock);
  }
  AsyncSocketRelease(asock);
  return result;
}

/*
 * Settings and closing
 */

int AsyncSocket_SetErrorFn(AsyncSocket *asock, AsyncSocketErrorFn errorFn, void *clientData) {
  if (asock == NULL) {
    return ASOCKERR_GENERIC;
  }
  asock->errorFn = errorFn;
  asock->errorClientData = clientData;
  return ASOCKERR_SUCCESS;
}

int AsyncSocket_UseNodelay(AsyncSocket *asock, Bool nodelay) {
  int on = nodelay ? 1 : 0;
  if (asock == NULL || setsockopt(asock->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return ASOCKERR_GENERIC;
  }
  return ASOCKERR_SUCCESS;
}

// Removes the callbacks for the current state, returns unsent buffers, closes stream and
// descriptor and drops the owner's reference. Outside a callback that frees the struct at once, so
// the pointer must not be used again.
int AsyncSocket_Close(AsyncSocket *asock) {
  if (asock == NULL) {
    return ASOCKERR_GENERIC;
  }
  if (asock->state == AsyncSocketClosed) {
    Warning("AsyncSocket_Close() called on already closed asock!\n");
    return ASOCKERR_CLOSED;
  }
  ASOCK_LOG(asock, "closing socket\n");
  AsyncSocketState old = asock->state;
  // Set before any sendFn runs below, so that a Send or second Close made from it is turned away
  // rather than working on a half-closed socket.
  asock->state = AsyncSocketClosed;
  switch (old) {
  case AsyncSocketConnecting:
    if (asock->connectCbIsTimer) {
      AsyncSocketPollRemove(asock, FALSE, 0, AsyncSocketConnectCallback);
    } else {
      AsyncSocketPollRemove(asock, TRUE, POLL_FLAG_WRITE, AsyncSocketConnectCallback);
    }
    break;
  case AsyncSocketConnected: {
    // Only what is still registered gets removed. A one-shot callback that is running now has
    // already cleared its own flag.
    if (asock->recvCbRegistered) {
      PollerFunction cb = asock->type == ASYNCSOCKET_DATAGRAM ? AsyncSocketRecvFromCallback
                                                              : AsyncSocketRecvCallback;
      AsyncSocketPollRemove(asock, TRUE, POLL_FLAG_PERIODIC | POLL_FLAG_READ, cb);
      asock->recvCbRegistered = FALSE;
    }
    if (asock->recvTimerRegistered) {
      AsyncSocketPollRemove(asock, FALSE, 0, AsyncSocketRecvTimerCallback);
      asock->recvTimerRegistered = FALSE;
    }
    if (asock->sendCbRegistered) {
      if (asock->sendCbIsTimer) {
        AsyncSocketPollRemove(asock, FALSE, 0, AsyncSocketSendCallback);
      } else {
        AsyncSocketPollRemove(asock, TRUE, POLL_FLAG_WRITE, AsyncSocketSendCallback);
      }
      asock->sendCbRegistered = FALSE;
    }
    // Only the head can be partly written. With sendPos 30 and three buffers queued, their
    // callbacks report 30, 0 and 0.
    int sent = asock->sendPos;
    while (asock->sendHead != NULL) {
      AsyncSocketSendBuffer *b = asock->sendHead;
      asock->sendHead = b->next;
      if (b->sendFn != NULL) {
        b->sendFn(b->buf, sent, asock, b->clientData);
      }
      sent = 0;
      free(b);
    }
    asock->sendPos = 0;
    break;
  }
  case AsyncSocketListening:
    AsyncSocketPollRemove(asock, TRUE, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                          AsyncSocketAcceptCallback);
    break;
  default:
    break;
  }
  SSLSock_Close(asock->stream);
  asock->stream = NULL;
  // Comes after the poll entries are gone: the system may give the same descriptor number to the
  // next file opened, and an old entry would then fire for it.
  close(asock->fd);
  asock->fd = -1;
  AsyncSocketRelease(asock);
  return ASOCKERR_SUCCESS;
}

int AsyncSocket_GetState(const AsyncSocket *asock) {
  return asock != NULL ? (int)asock->state : -1;
}

int AsyncSocket_GetID(const AsyncSocket *asock) {
  return asock != NULL ? asock->id : -1;
}

int AsyncSocket_GetError(const AsyncSocket *asock) {
  if (asock == NULL) {
    Warning("SOCKET last error requested for invalid socket!\n");
    return ASOCK_EINVAL;
  }
  return asock->error;
}

int AsyncSocket_GetFd(const AsyncSocket *asock) {
  return asock != NULL ? asock->fd : -1;
}

// Asks the system rather than remembering the port, so it is also right when the system picked it.
// Returns -1 for NULL, a closed socket or a failed query.
int AsyncSocket_GetPort(const AsyncSocket *asock) {
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  if (asock == NULL || asock->fd < 0 ||
      getsockname(asock->fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
    return -1;
  }
  return ntohs(addr.sin_port);
}

void AsyncSocket_Init(void) {}
