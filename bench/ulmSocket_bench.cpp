// Echo round trips through the ulm dispatcher against a blocking socket pair:
// 64 bytes out and the same 64 back, 10,000 times, a client on a blocking
// loopback socket; the baseline's echo is a thread doing read and write on the
// other end of a socket pair.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "lib/ulm/ulmSocket.h"
#include "lib/ulm/ulmSocketInt.h"

namespace {

// Both benchmarks run the same client loop, Trips, on one connected descriptor, so they differ in
// the transport and in who echoes. In the first, a dispatcher runs on its own thread and
// EchoAcceptor gives each accepted stream an Echo that writes back what arrives. In the second, a
// thread loops on read and write. Connection setup and teardown stay outside the timed loop.
const int kTrips = 10000;
const int kBytes = 64;

// A stream socket may deliver the 64 bytes in pieces, so reads repeat until n have arrived; end of
// stream counts as failure, like an error.
bool ReadAll(int fd, char *buffer, size_t n) {
  for (size_t done = 0; done < n;) {
    ssize_t r = read(fd, buffer + done, n - done);
    if (r <= 0) {
      return false;
    }
    done += (size_t)r;
  }
  return true;
}

bool Trips(benchmark::State &state, int fd) {
  char out[kBytes];
  char back[kBytes];
  memset(out, 'e', sizeof out);
  for (int i = 0; i < kTrips; i++) {
    if (write(fd, out, sizeof out) != (ssize_t)sizeof out || !ReadAll(fd, back, sizeof back)) {
      state.SkipWithError("the echo broke off");
      return false;
    }
  }
  return true;
}

class Echo : public ulm::IO::StreamHandler {
 public:
  explicit Echo(ulm::IO::SocketStream *stream) : stream(stream) {}
  // Accepted allocates each Echo with new, and the object frees itself here, so nothing else may
  // delete it.
  void Released() override { delete this; }
  int32 Received(char *buffer, int32 count) override {
    stream->Write(buffer, count, 30000);
    return 4096;
  }
  void Closed() override { stream->Close(); }

 private:
  ulm::IO::SocketStream *stream;
};

class EchoAcceptor : public ulm::IO::AcceptHandler {
 public:
  // Nothing to free: the acceptor is a local of the benchmark function.
  void Released() override {}
  Bool Accepted(ulm::IO::SocketStream *stream, const struct sockaddr_in *, int32,
                ulm::IO::StreamHandler *&handler, int32 &firstReadSize) override {
    handler = new Echo(stream);
    firstReadSize = 4096;
    return TRUE;
  }
  void Closed() override {}
};

void BM_UlmDispatcherEcho(benchmark::State &state) {
  std::unique_ptr<ulm::IO::DispatcherImpl> dispatcher(new ulm::IO::DispatcherImpl);
  EchoAcceptor acceptance;
  ulm::IO::Acceptor *acceptor = dispatcher->Listen(0, &acceptance);
  struct sockaddr_in address = {};
  socklen_t length = sizeof address;
  getsockname(dynamic_cast<ulm::IO::CompletionHandler *>(acceptor)->GetFd(),
              reinterpret_cast<struct sockaddr *>(&address), &length);
  std::thread loop([&] { dispatcher->Run(); });
  int client = socket(AF_INET, SOCK_STREAM, 0);
  // Only the address is replaced; the port stays as getsockname reported it.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(client, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
    state.SkipWithError("no connection");
  } else {
    for (auto _ : state) {
      if (!Trips(state, client)) {
        break;
      }
    }
  }
  close(client);
  acceptor->Close();
  dispatcher->Shutdown();
  // Run must return before the join can, so Shutdown comes first.
  loop.join();
  ulm::IO::ClearShutdownFlag();
  state.SetItemsProcessed(state.iterations() * kTrips);
}
BENCHMARK(BM_UlmDispatcherEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockingSocketPairEcho(benchmark::State &state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::thread echo([&] {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fds[1], buffer, sizeof buffer);
      if (n <= 0 || write(fds[1], buffer, (size_t)n) != n) {
        return;
      }
    }
  });
  for (auto _ : state) {
    if (!Trips(state, fds[0])) {
      break;
    }
  }
  // Closing this end makes the echo thread's read return 0, which ends it; fds[1] stays open until
  // the join because the thread still uses it.
  close(fds[0]);
  echo.join();
  close(fds[1]);
  state.SetItemsProcessed(state.iterations() * kTrips);
}
BENCHMARK(BM_BlockingSocketPairEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
