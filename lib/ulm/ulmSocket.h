// The TCP layer of the ulm library. A socket worker makes single non-blocking
// reads and sends and says how they went; a socket stream turns them into
// blocking reads and writes with a time limit; a dispatcher watches every
// socket registered with it from one thread and hands each ready one to a
// thread of its pool (at most 10), which reads at most 4096 bytes into the
// stream's own buffer and passes them to the stream's handler. An acceptor
// listens on a port and makes a stream of every connection.
//
// Arming is one-shot: a socket is watched again only when its handler's work
// for the last readiness has ended, so one socket's handler never runs on two
// threads at once. A stream or acceptor that the dispatcher made is never
// deleted by its user: Close ends it, and the object goes when no pool thread
// works on it any more (Released then tells the handler). Closing one twice
// ends the process.
//
// Descriptors of FD_SETSIZE (1024) and above do not fit the dispatcher and are
// refused with IOException; every descriptor made here is close-on-exec.
// Exceptions are thrown as pointers (lib/ulm/ulmException.h); log entries go
// to the library's logger (lib/ulm/ulmLog.h).
#pragma once

#include <netinet/in.h>

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmException.h"
#include "lib/ulm/ulmString.h"
#include "lib/ulm/ulmThreadPool.h"

namespace ulm {
namespace IO {

// How a worker's read or send went.
enum {
  SOCKET_DONE = 0,       // count holds the result; a read of 0 is the end
  SOCKET_FAILED = 1,     // errno says why
  SOCKET_WANT_READ = 2,  // would block: retry when readable
  SOCKET_WANT_WRITE = 3, // would block: retry when writable
};

class SocketWorker {
 public:
  explicit SocketWorker(int fd) : fd(fd) {}
  SocketWorker(const SocketWorker &) = delete;
  SocketWorker &operator=(const SocketWorker &) = delete;
  // Does not close the descriptor.
  virtual ~SocketWorker() = default;
  virtual int32 Read(void *buffer, int32 length, int32 &count) = 0;
  virtual int32 Write(const void *bytes, int32 length, int32 &count) = 0;
  // Closes the descriptor once; it is -1 afterwards.
  virtual void Close() = 0;
  // Bytes held inside the worker.
  virtual int32 Pending() = 0;
  int GetDescriptor() const { return fd; }

 protected:
  int fd;
};

// read(2) and send(2) on the descriptor; a send never blocks, also on a
// blocking descriptor, and to a closed peer it fails without SIGPIPE.
// Interrupted calls are repeated.
class StandardSocketWorker : public SocketWorker {
 public:
  using SocketWorker::SocketWorker;
  int32 Read(void *buffer, int32 length, int32 &count) override;
  int32 Write(const void *bytes, int32 length, int32 &count) override;
  void Close() override;
  int32 Pending() override;
};

class Stream : public virtual Interface {
 public:
  // Makes the dispatcher read at most readSize (and at most 4096) bytes at
  // the socket's next readiness and hand them to the handler. Never from the
  // handler's own Received: its result arms the next read.
  virtual Bool StartReading(int32 readSize) = 0;
  // Waits at most timeoutMs for each step, also on a blocking descriptor.
  // Read returns the count, 0 at the end of the stream; Write sends everything and returns length.
  // A failure raises IOException "Read" or "Write", a time-out TimeoutException "Read/Write", a
  // failed wait IOException with the system's text.
  virtual int32 Read(void *buffer, int32 length, int32 timeoutMs) = 0;
  virtual int32 Write(const void *bytes, int32 length, int32 timeoutMs) = 0;
  virtual void Close() = 0;
};

class SocketStream : public virtual Stream {
 public:
  // Takes worker.
  explicit SocketStream(SocketWorker *worker);
  SocketStream(const SocketStream &) = delete;
  SocketStream &operator=(const SocketStream &) = delete;
  ~SocketStream() override;
  int32 Read(void *buffer, int32 length, int32 timeoutMs) override;
  int32 Write(const void *bytes, int32 length, int32 timeoutMs) override;
  // Waits until the worker's descriptor is readable (SOCKET_WANT_READ) or
  // writable (any other status), as Read and Write do.
  virtual void WaitReady(int32 status, int32 timeoutMs);
  SocketWorker *GetWorker() const { return worker; }

 protected:
  SocketWorker *worker;
};

// What a stream's user implements. The dispatcher calls it on pool threads.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // The stream is being destroyed.
  virtual void Released() = 0;
  // count bytes arrived in buffer (0 when the last result was 0). Returns the
  // most to read at the next readiness (0: read nothing, call again with 0),
  // or a negative value to stop reading. Library exceptions it raises are
  // logged and end the stream as a failure does.
  virtual int32 Received(char *buffer, int32 count) = 0;
  // The stream ended or failed; it is no longer watched.
  virtual void Closed() = 0;
};

class Acceptor {
 public:
  // Stops listening; the acceptor goes once no pool thread works on it.
  virtual void Close() = 0;

 protected:
  virtual ~Acceptor() = default;
};

class AcceptHandler {
 public:
  virtual ~AcceptHandler() = default;
  // The acceptor is being destroyed.
  virtual void Released() = 0;
  // A new connection from peer. FALSE stops accepting (the connection is
  // closed). TRUE with a handler keeps the stream, registered with the
  // dispatcher and reading firstReadSize bytes when that is above 0; TRUE
  // without one closes the connection and goes on accepting.
  virtual Bool Accepted(SocketStream *stream, const struct sockaddr_in *peer, int32 peerLength,
                        StreamHandler *&handler, int32 &firstReadSize) = 0;
  // Accepting has stopped.
  virtual void Closed() = 0;
};

class Dispatcher : public virtual Interface {
 public:
  // Listens on the first free port of port to port + 9 (logging "Bound to
  // port N"); raises IOException with the system's text when none is free or
  // another call fails.
  virtual Acceptor *Listen(int32 port, AcceptHandler *handler) = 0;
  // Connects to host (an IPv4 name or dotted address), waiting at most 30
  // seconds; null (after an info entry) when the name is not found, and
  // IOException with the system's text on a failure. Not reading yet.
  virtual SocketStream *Connect(const StringLib::String &host, int32 port,
                                StreamHandler *handler) = 0;
  // Makes a stream of a descriptor as it is (its blocking mode kept). A
  // descriptor that does not fit raises IOException and stays the caller's.
  virtual SocketStream *Adopt(int fd, StreamHandler *handler) = 0;
  // Starts the pool and watches the sockets until the shutdown flag (SIGINT
  // or Shutdown, for the whole process, never cleared) is seen after a quiet
  // second; then closes the armed descriptors above 2 and stops the pool.
  // Once per dispatcher.
  virtual void Run() = 0;
  // Runs task(argument) on the pool.
  virtual void Schedule(ThreadLib::TaskFunc task, void *argument) = 0;
  virtual void Shutdown() = 0;
};

// A new dispatcher; it installs the process's handlers of SIGINT (sets the
// shutdown flag) and SIGPIPE (ignored). Deleting it stops its pool; its
// streams and acceptors are to be closed first.
Dispatcher *NewDispatcher();

// The canonical name of a host. A text that starts with a digit is a dotted
// IPv4 address: with reverse the answer is TRUE and result its name, else
// FALSE and result the text. Any other text is looked up: TRUE with its
// canonical name. A failed look-up logs a warning and gives FALSE with the
// text itself.
Bool ResolveHostName(const StringLib::String &host, StringLib::String &result, Bool reverse);

} // namespace IO
} // namespace ulm
