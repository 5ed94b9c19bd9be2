// The dispatcher's own classes behind ulmSocket.h and the time limits tests may
// shorten, for the library's own files and tests.
#pragma once

#include <sys/select.h>

#include "lib/ulm/ulmSocket.h"
#include "lib/ulm/ulmThread.h"

namespace ulm {
namespace IO {

class DispatcherImpl;

// The record by which the dispatcher knows a socket. Its flags change only
// under the dispatcher's lock. Disposed of exactly once, when it is neither
// alive nor busy.
class CompletionHandler {
 public:
  explicit CompletionHandler(DispatcherImpl *dispatcher)
      : alive(TRUE), registered(FALSE), busy(FALSE), dispatcher(dispatcher) {}
  CompletionHandler(const CompletionHandler &) = delete;
  CompletionHandler &operator=(const CompletionHandler &) = delete;
  virtual int GetFd() = 0;
  // On a pool thread, once per dispatch.
  virtual void HandleEvent() = 0;
  // Frees the whole object.
  virtual void Dispose() = 0;
  // Closes the descriptor at the dispatcher's end, keeping the object.
  virtual void CloseDescriptor() = 0;
  // The owner's Close: out of the table, and disposed of once no pool thread
  // works on it.
  void CloseByOwner();

  Bool alive;      // until the owner closes it
  Bool registered; // in the dispatcher's table
  Bool busy;       // a pool thread works on it
  DispatcherImpl *dispatcher;

 protected:
  ~CompletionHandler() = default;
};

class StreamImpl : public virtual SocketStream, public virtual CompletionHandler {
 public:
  enum { kBufferSize = 4096 };
  StreamImpl(DispatcherImpl *dispatcher, int fd, StreamHandler *handler);
  // Closes the descriptor and tells the handler.
  ~StreamImpl() override;
  void ToString(StringLib::String &out) override;
  Bool StartReading(int32 readSize) override;
  void Close() override;
  void Dispose() override;
  int GetFd() override;
  void HandleEvent() override;
  void CloseDescriptor() override;

  void SetHandler(StreamHandler *h) { handler = h; }
  int32 GetReadSize() const { return readSize; }

 private:
  char buffer[kBufferSize];
  int32 readSize;
  StreamHandler *handler; // not owned; may be null
};

class AcceptorImpl : public virtual Acceptor, public virtual CompletionHandler {
 public:
  AcceptorImpl(DispatcherImpl *dispatcher, int fd, AcceptHandler *handler);
  // Closes the listening descriptor and tells the handler.
  ~AcceptorImpl() override;
  void Close() override;
  void Dispose() override;
  int GetFd() override;
  void HandleEvent() override;
  void CloseDescriptor() override;

 private:
  AcceptHandler *handler; // not owned
  int fd;
};

class DispatcherImpl : public virtual Dispatcher {
 public:
  DispatcherImpl();
  DispatcherImpl(const DispatcherImpl &) = delete;
  DispatcherImpl &operator=(const DispatcherImpl &) = delete;
  ~DispatcherImpl() override;
  void ToString(StringLib::String &out) override;
  Acceptor *Listen(int32 port, AcceptHandler *handler) override;
  SocketStream *Connect(const StringLib::String &host, int32 port, StreamHandler *handler) override;
  SocketStream *Adopt(int fd, StreamHandler *handler) override;
  void Run() override;
  void Schedule(ThreadLib::TaskFunc task, void *argument) override;
  void Shutdown() override;

  // The handler's life in the table; see ulmSocket.cpp.
  void Register(int fd, CompletionHandler *handler);
  void Arm(CompletionHandler *handler, Bool endOfDispatch);
  void Unregister(CompletionHandler *handler, Bool endOfDispatch);
  void Retire(CompletionHandler *handler);
  void Done(CompletionHandler *handler);

  ThreadLib::ThreadPool *GetPool() const { return pool; }
  // Whether fd is armed now, for tests.
  Bool IsArmed(int fd);

 private:
  void UnregisterLocked(CompletionHandler *handler);
  void Wake();

  ThreadLib::Mutex *lock;
  fd_set armed;
  int highest;
  CompletionHandler *handlers[FD_SETSIZE];
  ThreadLib::ThreadPool *pool;
  int wakeRead; // the self-pipe that interrupts the loop's select
  int wakeWrite;
};

// The time limits: every wait of a stream on its peer (30000 ms) and the
// dispatcher pool's reap interval (30 s). 0 puts the default back. For tests.
void SetSocketLimits(int32 streamWaitMs, int32 reapSeconds);
int32 StreamWaitMillis();
// Clears the process's shutdown flag, for tests that run several dispatchers.
void ClearShutdownFlag();
Bool IsShutdownFlagSet();

} // namespace IO
} // namespace ulm
