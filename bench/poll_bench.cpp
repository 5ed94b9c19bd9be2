// The console poll loop: one turn over 64 ready descriptors (each with a
// periodic read entry) against a bare poll() of the same 64 descriptors.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "lib/poll/pollDefault.h"
#include "lib/user/poll.h"

namespace {

constexpr int kDescriptors = 64;

// 64 descriptors that stay readable: duplicates of a socket with a byte in it.
struct ReadyDescriptors {
  ReadyDescriptors() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || write(pair[1], "x", 1) != 1) {
      return;
    }
    for (int i = 0; i < kDescriptors; i++) {
      fds.push_back(dup(pair[0]));
    }
  }
  ~ReadyDescriptors() {
    for (int fd : fds) {
      close(fd);
    }
    close(pair[0]);
    close(pair[1]);
  }
  int pair[2] = {-1, -1};
  std::vector<int> fds;
};

int fired;
void CountFire(void *) {
  fired++;
}

void BM_PollTurn64(benchmark::State &state) {
  ReadyDescriptors ready;
  Poll_InitDefault();
  for (int fd : ready.fds) {
    Poll_Register(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, CountFire, &ready, POLL_DEVICE,
                  fd);
  }
  fired = 0;
  for (auto _ : state) {
    Poll_LoopTimeout(FALSE, NULL, 0, 0);
  }
  for (size_t i = 0; i < ready.fds.size(); i++) {
    Poll_Unregister(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, CountFire, &ready);
  }
  Poll_ExitDefault();
  if (fired != (int)state.iterations() * kDescriptors) {
    state.SkipWithError("not every callback fired");
  }
}
BENCHMARK(BM_PollTurn64)->Unit(benchmark::kMicrosecond);

void BM_BarePoll64(benchmark::State &state) {
  ReadyDescriptors ready;
  std::vector<struct pollfd> fds;
  for (int fd : ready.fds) {
    fds.push_back({fd, POLLIN, 0});
  }
  for (auto _ : state) {
    int n = poll(fds.data(), fds.size(), 0);
    for (int i = 0; i < n && i < (int)fds.size(); i++) {
      benchmark::DoNotOptimize(fds[i].revents);
    }
  }
}
BENCHMARK(BM_BarePoll64)->Unit(benchmark::kMicrosecond);

} // namespace
