// Socket workers, blocking streams, the dispatcher and its acceptors.
//
// The dispatcher's loop thread holds the lock only to copy the armed set and
// to hand one ready descriptor to the pool. A handler's life: registered (in
// the table), armed (its bit set: watched), busy (a pool thread runs it). The
// loop clears the bit when it dispatches, so each arming gives one dispatch;
// the pool thread arms again (or unregisters) when its work ends. Close clears
// alive; whoever finds a handler neither alive nor busy disposes of it, after
// letting go of the lock. Arming from any thread writes a byte to a pipe the
// loop watches, so a newly armed socket is watched at once.
#include "lib/ulm/ulmSocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/misc/waitUntil.h"
#include "lib/ulm/ulmLog.h"
#include "lib/ulm/ulmPlatform.h"
#include "lib/ulm/ulmSocketInt.h"

namespace ulm {
namespace IO {

using StringLib::String;
using SystemEventLib::LEVEL_ERROR;
using SystemEventLib::LEVEL_INFO;
using SystemEventLib::LEVEL_TRIVIA;
using SystemEventLib::LEVEL_VERBOSE;
using SystemEventLib::LEVEL_WARNING;
using SystemEventLib::LogAt;

static const int32 kStreamWaitMs = 30000;
static const int32 kReapSeconds = 30;
static const int32 kPorts = 10;

static std::atomic<int32> streamWaitMs{kStreamWaitMs};
static std::atomic<int32> reapSeconds{kReapSeconds};
// Written by the SIGINT handler and Shutdown, read by every loop.
static volatile sig_atomic_t shutdownFlag = 0;

// A value of 0 or less brings back the default: SetSocketLimits(0, 5) gives a wait of 30000 ms and
// 5 seconds. Streams read the wait anew for each dispatch and connect, but Run reads the seconds
// once, when it starts the pool.
void SetSocketLimits(int32 waitMs, int32 seconds) {
  streamWaitMs.store(waitMs > 0 ? waitMs : kStreamWaitMs);
  reapSeconds.store(seconds > 0 ? seconds : kReapSeconds);
}

int32 StreamWaitMillis() {
  return streamWaitMs.load();
}

// The flag stays set after Run has returned; unless it is cleared, the next Run ends at its first
// idle turn.
void ClearShutdownFlag() {
  shutdownFlag = 0;
}

Bool IsShutdownFlagSet() {
  return shutdownFlag != 0;
}

// A descriptor the dispatcher's set and table can hold.
static Bool SocketFits(int fd) {
  // FD_SET and FD_ISSET do not check their argument, so a number outside 0 to FD_SETSIZE - 1 would
  // touch memory beyond the set.
  return fd >= 0 && fd < FD_SETSIZE;
}

static void SocketLogSystemError(int32 level, const char *prefix, int err) {
  String text;
  SystemErrorText(err, text);
  LogAt(level, CStringArg(prefix), StringArg(text));
}

// --- Workers --------------------------------------------------------------------------

int32 StandardSocketWorker::Read(void *buffer, int32 length, int32 &count) {
  ssize_t n;
  do {
    // A negative length asks for 0 bytes instead of turning into a huge size_t. A result of 0
    // counts as SOCKET_DONE, which is how the end of the stream reaches the caller; on failure
    // count is -1.
    n = read(fd, buffer, length < 0 ? 0 : (size_t)length);
  } while (n < 0 && errno == EINTR);
  count = (int32)n;
  if (n >= 0) {
    return SOCKET_DONE;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK ? SOCKET_WANT_READ : SOCKET_FAILED;
}

int32 StandardSocketWorker::Write(const void *bytes, int32 length, int32 &count) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    // MSG_DONTWAIT keeps this call from blocking even on a blocking descriptor, so the time limit
    // in SocketStream::Write holds without a look at the descriptor's mode.
    n = send(fd, bytes, length < 0 ? 0 : (size_t)length, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  count = (int32)n;
  if (n >= 0) {
    return SOCKET_DONE;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK ? SOCKET_WANT_WRITE : SOCKET_FAILED;
}

void StandardSocketWorker::Close() {
  // The -1 makes a second Close do nothing; the number may by then belong to another open file.
  if (fd != -1) {
    close(fd);
    fd = -1;
  }
}

int32 StandardSocketWorker::Pending() {
  return 0;
}

// --- Blocking streams ---------------------------------------------------------------

SocketStream::SocketStream(SocketWorker *worker) : worker(worker) {}

SocketStream::~SocketStream() {
  delete worker;
}

// Waits for the direction the worker asked for: SOCKET_WANT_READ polls for input, any other status
// for output. It returns only when the descriptor is ready and raises on a timeout or a failed
// wait.
void SocketStream::WaitReady(int32 status, int32 timeoutMs) {
  short events = status == SOCKET_WANT_READ ? POLLIN : POLLOUT;
  int ready = WaitUntil_Fd(worker->GetDescriptor(), events, timeoutMs, nullptr);
  if (ready == 0) {
    LogAt(LEVEL_INFO, CStringArg("StreamImpl::Read/Write: TIMEOUT"));
    throw new TimeoutException("Read/Write");
  }
  if (ready < 0) {
    // Saved before logging, which may change errno.
    int err = errno;
    LogAt(LEVEL_TRIVIA, CStringArg("StreamImpl::Read/Write: select ERROR"));
    throw NewIOException(err);
  }
}

// Returns after the first successful read, so the count may be less than length; 0 means the end
// of the stream, or a length of 0 or less. The time limit applies to each wait, not to the whole
// call.
int32 SocketStream::Read(void *buffer, int32 length, int32 timeoutMs) {
  if (length <= 0) {
    return 0;
  }
  // An adopted descriptor may block: its read waits for readiness first, so
  // that the time limit holds for it too.
  int flags = fcntl(worker->GetDescriptor(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
    WaitReady(SOCKET_WANT_READ, timeoutMs);
  }
  for (;;) {
    int32 count = 0;
    int32 status = worker->Read(buffer, length, count);
    if (status == SOCKET_DONE) {
      return count;
    }
    if (status == SOCKET_FAILED) {
      LogAt(LEVEL_TRIVIA, CStringArg("Stream::Read: ERROR"));
      throw new IOException("Read");
    }
    WaitReady(status, timeoutMs);
  }
}

// Returns only when all bytes are sent. If 6 of 10 bytes are taken, the next round sends 4 from p
// + 6. The time limit starts again with each wait, and when an exception ends the call, part of
// the bytes may already have gone out.
int32 SocketStream::Write(const void *bytes, int32 length, int32 timeoutMs) {
  if (length <= 0) {
    return length;
  }
  const char *p = static_cast<const char *>(bytes);
  int32 sent = 0;
  while (sent < length) {
    int32 count = 0;
    int32 status = worker->Write(p + sent, length - sent, count);
    if (status == SOCKET_DONE) {
      sent += count;
      continue;
    }
    if (status == SOCKET_FAILED) {
      LogAt(LEVEL_TRIVIA, CStringArg("Stream::Write: ERROR"));
      throw new IOException("Write");
    }
    WaitReady(status, timeoutMs);
  }
  return length;
}

// --- Streams of the dispatcher --------------------------------------------------------

StreamImpl::StreamImpl(DispatcherImpl *dispatcher, int fd, StreamHandler *handler)
    : SocketStream(new StandardSocketWorker(fd)),
      CompletionHandler(dispatcher),
      readSize(0),
      handler(handler) {}

// The base class deletes the worker after this body has run, so it is still there to be closed.
// Released comes last: the handler hears that the stream is finished once its descriptor is
// closed.
StreamImpl::~StreamImpl() {
  worker->Close();
  if (handler != nullptr) {
    handler->Released();
  }
}

void StreamImpl::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "StreamImpl");
}

Bool StreamImpl::StartReading(int32 size) {
  // Set before arming, because a pool thread may run HandleEvent as soon as the bit is set. Sizes
  // above kBufferSize are cut to the buffer.
  readSize = size < kBufferSize ? size : kBufferSize;
  dispatcher->Arm(this, FALSE);
  return TRUE;
}

// Unregister takes the handler out of the table and the set while it is still alive, so that call
// does not dispose of it. Retire then clears alive and may delete the object, so nothing may touch
// it afterwards. When the owner closes from inside a callback, busy is still set and the deletion
// waits for the end of that dispatch.
void CompletionHandler::CloseByOwner() {
  dispatcher->Unregister(this, FALSE);
  dispatcher->Retire(this);
}

void StreamImpl::Close() {
  CloseByOwner();
}

void StreamImpl::Dispose() {
  delete this;
}

int StreamImpl::GetFd() {
  return worker->GetDescriptor();
}

void StreamImpl::CloseDescriptor() {
  worker->Close();
}

// Runs on a pool thread with busy set. Each path ends in one call of Arm, Done or Unregister that
// clears busy; since that call may delete this object, it has to be the last step.
void StreamImpl::HandleEvent() {
  int32 n = 0;
  // With a readSize of 0 or less nothing is read: Received is called with n = 0 to report
  // readiness, and the bytes stay in the socket.
  if (readSize > 0) {
    try {
      n = SocketStream::Read(buffer, readSize, StreamWaitMillis());
    } catch (Throwable *thrown) {
      Caught<> e(thrown);
      if (handler != nullptr) {
        handler->Closed();
      }
      // The stream leaves the table here, but the object lives until its owner calls Close, unless
      // the owner has done so already.
      dispatcher->Unregister(this, TRUE);
      return;
    }
    if (n <= 0) {
      if (n == 0) {
        LogAt(LEVEL_VERBOSE, CStringArg("EOF on socket\n"));
      } else {
        SocketLogSystemError(LEVEL_ERROR, "read: ", errno);
      }
      if (handler != nullptr) {
        handler->Closed();
      }
      dispatcher->Unregister(this, TRUE);
      return;
    }
  }
  if (handler == nullptr) {
    dispatcher->Done(this);
    return;
  }
  try {
    int32 next = handler->Received(buffer, n);
    // A negative answer stops the watching, but the stream stays registered, and StartReading can
    // arm it again. An answer of 0 asks for readiness without a read, and 100 for up to 100 bytes
    // at the next event.
    if (next < 0) {
      dispatcher->Done(this);
    } else {
      readSize = next < kBufferSize ? next : kBufferSize;
      dispatcher->Arm(this, TRUE);
    }
  } catch (Throwable *thrown) {
    Caught<> e(thrown);
    SystemEventLib::LogException(LEVEL_ERROR, "Dispatcher: Exception: ", e.Get(), nullptr);
    handler->Closed();
    dispatcher->Unregister(this, TRUE);
  }
}

// --- Acceptors --------------------------------------------------------------------------

AcceptorImpl::AcceptorImpl(DispatcherImpl *dispatcher, int fd, AcceptHandler *handler)
    : CompletionHandler(dispatcher), handler(handler), fd(fd) {}

AcceptorImpl::~AcceptorImpl() {
  // Does nothing if Run has closed the descriptor already at shutdown, since fd is then -1.
  CloseDescriptor();
  if (handler != nullptr) {
    handler->Released();
  }
}

void AcceptorImpl::Close() {
  CloseByOwner();
}

void AcceptorImpl::Dispose() {
  delete this;
}

int AcceptorImpl::GetFd() {
  return fd;
}

void AcceptorImpl::CloseDescriptor() {
  if (fd != -1) {
    close(fd);
    fd = -1;
  }
}

// 0, or the errno value of the failure.
static int SocketSetNonBlocking(int fd) {
  // The present flags are read first so that setting O_NONBLOCK keeps the others.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return errno;
  }
  return 0;
}

// Takes one connection per dispatch. The acceptor's own bit stays clear until the Arm at the end,
// so connections of one acceptor are handed to Accepted one at a time; further ones wait in the
// system's queue.
void AcceptorImpl::HandleEvent() {
  struct sockaddr_in peer;
  socklen_t peerLength = sizeof peer;
  int newFd = accept4(fd, reinterpret_cast<struct sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
  if (newFd < 0) {
    int err = errno;
    // A connection that its peer gave up before it was taken is no reason to
    // stop accepting the others.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
      dispatcher->Arm(this, TRUE);
      return;
    }
    SocketLogSystemError(LEVEL_ERROR, "accept: ", err);
    handler->Closed();
    dispatcher->Unregister(this, TRUE);
    return;
  }
  // Such a connection is dropped at once, and the acceptor goes on with the next one.
  if (!SocketFits(newFd)) {
    close(newFd);
    SocketLogSystemError(LEVEL_ERROR, "accept: ", EMFILE);
    dispatcher->Arm(this, TRUE);
    return;
  }
  // The stream has no handler yet, so disposing of it on the two refusal paths below closes the
  // connection without a Released call.
  StreamImpl *stream = new StreamImpl(dispatcher, newFd, nullptr);
  StreamHandler *streamHandler = nullptr;
  int32 firstRead = 0;
  // A false result ends the whole acceptor, while a true one with a null streamHandler refuses
  // just this connection.
  if (!handler->Accepted(stream, &peer, (int32)peerLength, streamHandler, firstRead)) {
    stream->Dispose();
    handler->Closed();
    dispatcher->Unregister(this, TRUE);
    return;
  }
  if (streamHandler == nullptr) {
    LogAt(LEVEL_INFO, CStringArg("Refused accepted socket."));
    stream->Dispose();
    dispatcher->Arm(this, TRUE);
    return;
  }
  stream->SetHandler(streamHandler);
  int err = SocketSetNonBlocking(newFd);
  if (err != 0) {
    throw NewIOException(err);
  }
  // Registration comes before StartReading, because Arm sets no bit for a handler that is not
  // registered. With a firstRead of 0 or less the stream stays unwatched until StartReading is
  // called on it.
  dispatcher->Register(newFd, stream);
  if (firstRead > 0) {
    stream->StartReading(firstRead);
  }
  dispatcher->Arm(this, TRUE);
}

// --- Dispatcher ------------------------------------------------------------------------

static void DispatcherOnInterrupt(int) {
  // Setting a sig_atomic_t is all that happens in the signal handler; the loop notices the flag in
  // its own time.
  shutdownFlag = 1;
}

// An empty handler, unlike SIG_IGN, is reset to the default when the process executes another
// program, so children do not inherit an ignored SIGPIPE.
static void DispatcherIgnore(int) {}

static void DispatcherHandle(int signalNumber, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets interrupted reads and writes go on by themselves. select is not restarted, so
  // Run handles EINTR itself.
  action.sa_flags = SA_RESTART;
  sigaction(signalNumber, &action, nullptr);
}

DispatcherImpl::DispatcherImpl()
    : lock(ThreadLib::NewMutex()),
      highest(0),
      pool(ThreadLib::NewThreadPool()),
      wakeRead(-1),
      wakeWrite(-1) {
  FD_ZERO(&armed);
  for (CompletionHandler *&h : handlers) {
    h = nullptr;
  }
  int fds[2];
  // Both ends are non-blocking: the loop can drain the pipe until it is empty, and Wake cannot
  // block although Arm calls it under the lock. Without a pipe both stay -1, and a new arming is
  // noticed when the current select ends, within about a second.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wakeRead = fds[0];
    wakeWrite = fds[1];
  }
  DispatcherHandle(SIGINT, DispatcherOnInterrupt);
  DispatcherHandle(SIGPIPE, DispatcherIgnore);
}

DispatcherImpl::~DispatcherImpl() {
  // Tasks of the pool use the lock and the pipe, so the pool goes first.
  Delete(pool);
  if (wakeRead >= 0) {
    close(wakeRead);
    close(wakeWrite);
  }
  Delete(lock);
}

void DispatcherImpl::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "DispatcherImpl");
}

Dispatcher *NewDispatcher() {
  return new DispatcherImpl();
}

void DispatcherImpl::Wake() {
  if (wakeWrite >= 0) {
    char byte = 1;
    // A full pipe already holds a wake-up.
    (void)!write(wakeWrite, &byte, 1);
  }
}

// Only enters the handler in the table; it is not watched until Arm. A negative fd raises EBADF,
// one too large for the set EMFILE.
void DispatcherImpl::Register(int fd, CompletionHandler *handler) {
  if (!SocketFits(fd)) {
    throw NewIOException(fd < 0 ? EBADF : EMFILE);
  }
  ThreadLib::MutexHold hold(lock);
  handlers[fd] = handler;
  handler->registered = TRUE;
}

void DispatcherImpl::Arm(CompletionHandler *handler, Bool endOfDispatch) {
  Bool dispose = FALSE;
  {
    ThreadLib::MutexHold hold(lock);
    // Clearing busy and setting the bit happen under one hold of the lock, so the loop cannot see
    // the handler armed while its old dispatch still counts as running.
    if (endOfDispatch) {
      handler->busy = FALSE;
    }
    if (handler->registered) {
      int fd = handler->GetFd();
      FD_SET(fd, &armed);
      if (fd > highest) {
        highest = fd;
      }
      // The loop waits on a copy of the set, so without this byte the new bit would go unseen
      // until select returns for another reason.
      Wake();
    } else {
      dispose = !handler->alive && !handler->busy;
    }
  }
  // Dispose runs the destructor and with it the handler's Released, which could call back into the
  // dispatcher; hence the lock is free by now.
  if (dispose) {
    handler->Dispose();
  }
}

// The caller holds the lock. A second call does nothing, which lets CloseByOwner unregister
// through both its steps and lets owners close after Run has unregistered a handler. The
// descriptor must still be open in the object, since GetFd finds the table entry; a mismatch
// aborts.
void DispatcherImpl::UnregisterLocked(CompletionHandler *handler) {
  if (!handler->registered) {
    return;
  }
  int fd = handler->GetFd();
  if (!SocketFits(fd) || handlers[fd] != handler) {
    Abort();
  }
  handler->registered = FALSE;
  handlers[fd] = nullptr;
  FD_CLR(fd, &armed);
}

void DispatcherImpl::Unregister(CompletionHandler *handler, Bool endOfDispatch) {
  Bool dispose;
  {
    ThreadLib::MutexHold hold(lock);
    if (endOfDispatch) {
      handler->busy = FALSE;
    }
    UnregisterLocked(handler);
    // After the peer has closed, for instance, alive is still set and the object waits for its
    // owner's Close. If the owner closed it during the dispatch, alive is clear and the object
    // goes now.
    dispose = !handler->alive && !handler->busy;
  }
  if (dispose) {
    handler->Dispose();
  }
}

void DispatcherImpl::Retire(CompletionHandler *handler) {
  Bool dispose;
  {
    ThreadLib::MutexHold hold(lock);
    UnregisterLocked(handler);
    if (!handler->alive) {
      Abort(); // closed twice
    }
    handler->alive = FALSE;
    // While a pool thread runs the handler, the deletion is left to the Arm, Done or Unregister
    // that ends its dispatch.
    dispose = !handler->busy;
  }
  if (dispose) {
    handler->Dispose();
  }
}

// Ends a dispatch without arming: the handler stays in the table, unwatched, until someone arms or
// closes it.
void DispatcherImpl::Done(CompletionHandler *handler) {
  Bool dispose;
  {
    ThreadLib::MutexHold hold(lock);
    handler->busy = FALSE;
    dispose = !handler->alive;
  }
  if (dispose) {
    handler->Dispose();
  }
}

Bool DispatcherImpl::IsArmed(int fd) {
  ThreadLib::MutexHold hold(lock);
  return SocketFits(fd) && FD_ISSET(fd, &armed);
}

void DispatcherImpl::Schedule(ThreadLib::TaskFunc task, void *argument) {
  pool->Schedule(task, argument);
}

void DispatcherImpl::Shutdown() {
  // Only sets the flag, which all dispatchers of the process share. Run looks at it when a select
  // times out with nothing ready.
  shutdownFlag = 1;
}

static void DispatcherTask(void *handler) {
  static_cast<CompletionHandler *>(handler)->HandleEvent();
}

void DispatcherImpl::Run() {
  pool->Start(2, 10, reapSeconds.load());
  for (;;) {
    fd_set ready;
    int top;
    {
      ThreadLib::MutexHold hold(lock);
      // select overwrites the set it is given, so it works on a copy, and the lock is not held
      // during the wait.
      ready = armed;
      top = highest;
    }
    if (wakeRead >= 0) {
      FD_SET(wakeRead, &ready);
    }
    // select wants the highest number plus one: with top 3 and wakeRead 5 that is 6.
    int nfds = (top > wakeRead ? top : wakeRead) + 1;
    // Set anew in each turn, because select may change it on Linux. The one-second limit is also
    // what gives the shutdown flag its regular check.
    struct timeval wait = {1, 0};
    int n = select(nfds, &ready, nullptr, nullptr, &wait);
    if (n < 0) {
      if (errno != EINTR) {
        SocketLogSystemError(LEVEL_ERROR, "select: ", errno);
      }
      continue;
    }
    if (n == 0) {
      if (shutdownFlag) {
        break;
      }
      continue;
    }
    if (wakeRead >= 0 && FD_ISSET(wakeRead, &ready)) {
      char drain[64];
      // Several armings may have written a byte each; all are drained together, since the next
      // turn copies the whole set anyway.
      while (read(wakeRead, drain, sizeof drain) > 0) {
      }
      // The pipe is not counted among the sockets: with n = 3 including the pipe, the scan below
      // stops after 2.
      n--;
    }
    for (int fd = 0, seen = 0; fd <= top && seen < n; fd++) {
      if (fd == wakeRead || !FD_ISSET(fd, &ready)) {
        continue;
      }
      seen++;
      ThreadLib::MutexHold hold(lock);
      // Looked up again under the lock, because the handler may have been closed or unregistered
      // since the set was copied.
      if (FD_ISSET(fd, &armed) && handlers[fd] != nullptr) {
        // The bit has to go before the task runs; otherwise the next select would report the same
        // unread bytes and give the handler to a second thread. Setting busy under the same hold
        // keeps a Close from deleting the handler before its task has run.
        FD_CLR(fd, &armed);
        CompletionHandler *handler = handlers[fd];
        handler->busy = TRUE;
        pool->Schedule(DispatcherTask, handler);
      }
    }
  }
  LogAt(LEVEL_INFO, CStringArg("Shutting down"));
  {
    // The descriptors are closed through their objects, which their owners
    // still close later: a descriptor number is never closed twice.
    ThreadLib::MutexHold hold(lock);
    // Starts above the three standard descriptors. Handlers that are not armed are left to their
    // owners.
    for (int fd = 3; fd <= highest; fd++) {
      if (FD_ISSET(fd, &armed) && handlers[fd] != nullptr) {
        CompletionHandler *handler = handlers[fd];
        // Must come before CloseDescriptor: afterwards GetFd would give -1, and UnregisterLocked
        // would abort.
        UnregisterLocked(handler);
        handler->CloseDescriptor();
      }
    }
  }
  // Called without the lock, which tasks still running need to end their dispatch.
  pool->Stop();
}

// --- Listening and connecting -----------------------------------------------------------

static int SocketNew() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw NewIOException(errno);
  }
  if (!SocketFits(fd)) {
    close(fd);
    throw NewIOException(EMFILE);
  }
  return fd;
}

// Closes fd and raises the system's text for err.
[[noreturn]] static void SocketFail(int fd, int err) {
  // err was passed by value, so a change of errno by close does not matter.
  close(fd);
  throw NewIOException(err);
}

Acceptor *DispatcherImpl::Listen(int32 port, AcceptHandler *handler) {
  int fd = SocketNew();
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    SocketFail(fd, errno);
  }
  int32 bound = -1;
  int err = 0;
  // Tries kPorts ports in turn: 8000 stands for 8000 to 8009. If none can be bound, the error of
  // the last attempt is raised.
  for (int32 p = port; p < port + kPorts; p++) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons((uint16)p);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
      bound = p;
      break;
    }
    err = errno;
  }
  if (bound < 0) {
    SocketFail(fd, err);
  }
  LogAt(LEVEL_INFO, CStringArg("Bound to port "), IntArg(bound));
  if (listen(fd, 5) != 0) {
    SocketFail(fd, errno);
  }
  // A connection can vanish between select and accept4; on a blocking socket the pool thread would
  // then hang in accept4.
  err = SocketSetNonBlocking(fd);
  if (err != 0) {
    SocketFail(fd, err);
  }
  AcceptorImpl *acceptor = new AcceptorImpl(this, fd, handler);
  Register(fd, acceptor);
  Arm(acceptor, FALSE);
  return acceptor;
}

// An unknown host gives null, other failures raise. The stream comes back registered but not
// armed, so nothing is read until StartReading is called.
SocketStream *DispatcherImpl::Connect(const String &host, int32 port, StreamHandler *handler) {
  int fd = SocketNew();
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = nullptr;
  String name(StringLib::COPY, host); // NUL-terminated
  if (getaddrinfo(name.GetChars(), nullptr, &hints, &found) != 0 || found == nullptr) {
    LogAt(LEVEL_INFO, CStringArg("gethostbyname couldn't find "), StringArg(host));
    close(fd);
    return nullptr;
  }
  struct sockaddr_in address;
  memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  address.sin_port = htons((uint16)port);
  // Set before connect, so that the wait for the connection is bounded by StreamWaitMillis instead
  // of the system's own limit.
  int err = SocketSetNonBlocking(fd);
  if (err != 0) {
    SocketFail(fd, err);
  }
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      SocketFail(fd, errno);
    }
    int ready = WaitUntil_Fd(fd, POLLOUT, StreamWaitMillis(), nullptr);
    if (ready == 0) {
      SocketFail(fd, ETIMEDOUT);
    }
    if (ready < 0) {
      SocketFail(fd, errno);
    }
    // A writable descriptor only says that the attempt is over; SO_ERROR tells how it ended, such
    // as ECONNREFUSED, or 0 for success.
    int outcome = 0;
    socklen_t length = sizeof outcome;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) {
      SocketFail(fd, errno);
    }
    if (outcome != 0) {
      SocketFail(fd, outcome);
    }
  }
  StreamImpl *stream = new StreamImpl(this, fd, handler);
  Register(fd, stream);
  return stream;
}

SocketStream *DispatcherImpl::Adopt(int fd, StreamHandler *handler) {
  // Checked before a stream exists, so a rejected descriptor stays open and remains the caller's.
  if (!SocketFits(fd)) {
    throw NewIOException(fd < 0 ? EBADF : EMFILE);
  }
  StreamImpl *stream = new StreamImpl(this, fd, handler);
  Register(fd, stream);
  return stream;
}

// --- Names ---------------------------------------------------------------------------

Bool ResolveHostName(const String &host, String &result, Bool reverse) {
  String name(StringLib::COPY, host); // NUL-terminated
  const char *text = name.GetChars();
  if (host.GetLength() > 0 && text[0] >= '0' && text[0] <= '9') {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(text);
    char found[1025];
    // With flags 0, an address that has no name still succeeds and gives its numeric form.
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&address), sizeof address, found,
                    sizeof found, nullptr, 0, 0) != 0) {
      LogAt(LEVEL_WARNING, CStringArg("Unable to resolve host IP: "), StringArg(host));
      result.Assign(StringLib::COPY, host);
      return FALSE;
    }
    if (reverse) {
      result.Assign(StringLib::COPY, found, StringLib::Length(found));
      return TRUE;
    }
    result.Assign(StringLib::COPY, host);
    return FALSE;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo *found = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &found) != 0 || found == nullptr) {
    LogAt(LEVEL_WARNING, CStringArg("Unable to resolve host name: "), StringArg(host));
    result.Assign(StringLib::COPY, host);
    return FALSE;
  }
  const char *canonical = found->ai_canonname != nullptr ? found->ai_canonname : text;
  // canonical may point into the list, so it is copied before freeaddrinfo.
  result.Assign(StringLib::COPY, canonical, StringLib::Length(canonical));
  freeaddrinfo(found);
  return TRUE;
}

} // namespace IO
} // namespace ulm
