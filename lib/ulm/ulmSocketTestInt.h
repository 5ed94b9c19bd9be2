// Helpers for the tests of the dispatcher and the socket adapters: handlers
// that record what the dispatcher tells them, plain loopback sockets for the
// other end, and a dispatcher running on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/misc/waitUntil.h"
#include "lib/ulm/ulmServiceTestInt.h"
#include "lib/ulm/ulmSocket.h"
#include "lib/ulm/ulmSocketInt.h"

namespace ulmtest {

// A stream handler that records every call. reply decides what Received
// returns (4096 without one); it runs inside the handler's Received.
class RecordingHandler : public ulm::IO::StreamHandler {
 public:
  void Released() override { released.Open(); }
  int32 Received(char *buffer, int32 count) override {
    int now = ++inside;
    int seen = maxInside.load();
    while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
    }
    int32 result;
    {
      std::lock_guard<std::mutex> hold(mutex);
      counts.push_back(count);
      data.append(buffer, count > 0 ? (size_t)count : 0);
    }
    result = reply ? reply(buffer, count) : 4096;
    --inside;
    received.Open();
    return result;
  }
  void Closed() override {
    closed.Open();
    if (closeOnClosed && stream != nullptr) {
      stream->Close();
    }
  }
  std::vector<int32> Counts() {
    std::lock_guard<std::mutex> hold(mutex);
    return counts;
  }
  std::string Data() {
    std::lock_guard<std::mutex> hold(mutex);
    return data;
  }

  std::function<int32(char *, int32)> reply;
  ulm::IO::SocketStream *stream = nullptr;
  bool closeOnClosed = false;
  Gate received, closed, released;
  std::atomic<int> inside{0}, maxInside{0};

 private:
  std::mutex mutex;
  std::vector<int32> counts;
  std::string data;
};

// An accept handler: accept decides (by default every connection is kept
// with a new recording handler reading 4096 bytes).
class RecordingAcceptor : public ulm::IO::AcceptHandler {
 public:
  ~RecordingAcceptor() override {
    for (RecordingHandler *h : handlers) {
      delete h;
    }
  }
  void Released() override { released.Open(); }
  Bool Accepted(ulm::IO::SocketStream *stream, const struct sockaddr_in *, int32,
                ulm::IO::StreamHandler *&handler, int32 &firstReadSize) override {
    Bool keep = TRUE;
    if (accept) {
      keep = accept(stream, handler, firstReadSize);
    } else {
      RecordingHandler *h = NewHandler(stream);
      handler = h;
      firstReadSize = 4096;
    }
    accepted.Open();
    return keep;
  }
  void Closed() override { closed.Open(); }
  // Keeps every connection with a new recording handler whose Received
  // returns reply(handler), reading first bytes first.
  void KeepEach(std::function<int32(RecordingHandler *)> reply, int32 first,
                bool closeOnClosed = true) {
    accept = [this, reply, first, closeOnClosed](ulm::IO::SocketStream *stream,
                                                 ulm::IO::StreamHandler *&handler,
                                                 int32 &firstReadSize) {
      RecordingHandler *h = NewHandler(stream);
      h->closeOnClosed = closeOnClosed;
      h->reply = [h, reply](char *, int32) { return reply(h); };
      handler = h;
      firstReadSize = first;
      return TRUE;
    };
  }
  RecordingHandler *NewHandler(ulm::IO::SocketStream *stream) {
    RecordingHandler *h = new RecordingHandler;
    h->stream = stream;
    h->closeOnClosed = true;
    std::lock_guard<std::mutex> hold(mutex);
    handlers.push_back(h);
    return h;
  }
  RecordingHandler *Handler(size_t i) {
    std::lock_guard<std::mutex> hold(mutex);
    return i < handlers.size() ? handlers[i] : nullptr;
  }

  std::function<Bool(ulm::IO::SocketStream *, ulm::IO::StreamHandler *&, int32 &)> accept;
  Gate accepted, closed, released;

 private:
  std::mutex mutex;
  std::vector<RecordingHandler *> handlers;
};

// A plain listening socket on every address, at port (0: any free one).
inline int PlainListener(int port, int backlog = 5) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons((uint16_t)port);
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
      listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int PortOfDescriptor(int fd) {
  struct sockaddr_in a = {};
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &length);
  return ntohs(a.sin_port);
}

inline int PortOf(ulm::IO::Acceptor *acceptor) {
  return PortOfDescriptor(dynamic_cast<ulm::IO::CompletionHandler *>(acceptor)->GetFd());
}

// A blocking client connected to 127.0.0.1:port, or -1.
inline int PlainConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void WriteAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += (size_t)n;
  }
}

// Reads until count bytes or the end, each wait at most ms.
inline std::string ReadSome(int fd, size_t count, int ms = 10000) {
  std::string out;
  while (out.size() < count) {
    if (WaitUntil_Fd(fd, POLLIN, ms, nullptr) != 1) {
      break;
    }
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    out.append(buffer, (size_t)n);
  }
  return out;
}

// Whether the peer closed: the next read gives the end within ms.
inline bool SeesEnd(int fd, int ms = 10000) {
  if (WaitUntil_Fd(fd, POLLIN, ms, nullptr) != 1) {
    return false;
  }
  char c;
  return read(fd, &c, 1) == 0;
}

// A dispatcher whose loop runs on a thread of its own from Start to Stop.
class RunningDispatcher {
 public:
  RunningDispatcher() : dispatcher(new ulm::IO::DispatcherImpl) {}
  RunningDispatcher(const RunningDispatcher &) = delete;
  RunningDispatcher &operator=(const RunningDispatcher &) = delete;
  ~RunningDispatcher() {
    Stop();
    delete dispatcher;
  }
  void Start() {
    loop = std::thread([this] {
      dispatcher->Run();
      ended.Open();
    });
  }
  // Asks for the end and waits for it.
  void Stop() {
    if (loop.joinable()) {
      dispatcher->Shutdown();
      EXPECT_TRUE(ended.WaitFor(1, 20000));
      loop.join();
    }
  }
  ulm::IO::DispatcherImpl *operator->() { return dispatcher; }

  ulm::IO::DispatcherImpl *dispatcher;
  std::thread loop;
  Gate ended;
};

} // namespace ulmtest
