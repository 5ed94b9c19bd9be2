// A served CD-ROM image: READ (10) requests of 32 blocks sent over a socketpair
// by the benchmark, playing the remote VM's side, each answered through the
// remote-device protocol and the CD-ROM library on the poll loop, next to a
// plain copy of the same bytes (pread of the blocks, then through a socketpair
// and out again): the cost of serving over the copies every reply makes. The
// image is 32 MB in the page cache, read front to back.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bench/benchCdImage.h"
#include "lib/aiomgr/aiomgr.h"
#include "lib/misc/waitUntil.h"
#include "lib/poll/pollDefault.h"
#include "lib/remoteDevice/remoteDevice.h"
#include "lib/user/poll.h"

namespace {

const uint32 kBlocks = 32;
const uint32 kBlockSize = qbench::kCdBlockSize;
const uint32 kImageBlocks = qbench::kCdImageBlocks;
const size_t kHeader = 20;
const size_t kRecord = 304;
const size_t kData = kBlocks * kBlockSize;
const size_t kHelloLen = kHeader + 7; // "ide1:0" and its NUL
const uint32 kDone = 1975;
const int kLimitMs = 10000;

void Put32(uint8 *p, uint32 v) {
  memcpy(p, &v, 4); // little-endian, as the wire
}

uint32 Get32(const uint8 *p) {
  uint32 v;
  memcpy(&v, p, 4);
  return v;
}

// One Data message holding a READ (10) of the blocks from lba.
void Request(std::vector<uint8> *m, uint32 lba) {
  m->assign(kHeader + kRecord + kData, 0);
  uint8 *h = m->data();
  Put32(h, 0xFEEDF00D);
  h[4] = 1;
  Put32(h + 8, 3);
  Put32(h + 16, (uint32)(kRecord + kData));
  uint8 *r = h + kHeader;
  Put32(r, 1);
  const uint8 cdb[] = {
      0x28, 0, (uint8)(lba >> 24), (uint8)(lba >> 16), (uint8)(lba >> 8), (uint8)lba,
      0,    0, (uint8)kBlocks};
  memcpy(r + 8, cdb, sizeof cdb);
  Put32(r + 28, 1);
  Put32(r + 300, (uint32)kData);
}

// Moves bytes from fd into buf (up to want) without waiting; the count.
size_t ReadSome(int fd, uint8 *buf, size_t want) {
  ssize_t n = read(fd, buf, want);
  return n > 0 ? (size_t)n : 0;
}

void OnEnd(void *data, int, int) {
  *static_cast<bool *>(data) = true;
}

void BM_ServeRead10(benchmark::State &state) {
  Poll_InitDefault();
  AIOMgr_Init();
  RemoteDeviceOpenParams open = {REMDEV_TYPE_CDROM_IMAGE, qbench::TheCdImage().path.c_str(),
                                 nullptr, 0};
  RemoteDevice *device = RemoteDevice_Open(&open);
  int pair[2];
  if (device == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("the image did not open");
    AIOMgr_Exit();
    Poll_ExitDefault();
    return;
  }
  fcntl(pair[1], F_SETFL, O_NONBLOCK);
  RemoteDeviceConnectParams params = {};
  params.mode = REMDEV_CONNECT_FD;
  params.name = "ide1:0";
  params.fd = pair[0];
  bool ended = false;
  RemoteDevice_Connect(&params, device, OnEnd, &ended);
  std::vector<uint8> reply(kHeader + kRecord + kData);
  std::vector<uint8> req;
  size_t got = 0;
  int64 deadline = WaitUntil_NowMs() + kLimitMs;
  while (got < kHelloLen && !ended && WaitUntil_RemainingMs(deadline) > 0) {
    Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
    got += ReadSome(pair[1], reply.data() + got, kHelloLen - got);
  }
  if (got < kHelloLen) {
    state.SkipWithError("no Hello");
  }
  uint32 lba = 0;
  for (auto _ : state) {
    if (got < kHelloLen) {
      break;
    }
    Request(&req, lba);
    lba = (lba + kBlocks) % kImageBlocks;
    size_t sent = 0;
    size_t in = 0;
    deadline = WaitUntil_NowMs() + kLimitMs;
    while (in < reply.size() && !ended && WaitUntil_RemainingMs(deadline) > 0) {
      if (sent < req.size()) {
        ssize_t n = write(pair[1], req.data() + sent, req.size() - sent);
        sent += n > 0 ? (size_t)n : 0;
      }
      Poll_LoopTimeout(FALSE, nullptr, 0, 0);
      in += ReadSome(pair[1], reply.data() + in, reply.size() - in);
    }
    if (in < reply.size() || Get32(reply.data() + kHeader + 288) != kDone) {
      state.SkipWithError("a read failed");
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kData);
  // The peer goes: the device ends and lets the image go.
  close(pair[1]);
  deadline = WaitUntil_NowMs() + kLimitMs;
  while (!ended && WaitUntil_RemainingMs(deadline) > 0) {
    Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
  }
  AIOMgr_Exit();
  Poll_ExitDefault();
}
BENCHMARK(BM_ServeRead10);

void BM_PlainSocketCopy(benchmark::State &state) {
  int fd = open(qbench::TheCdImage().path.c_str(), O_RDONLY | O_CLOEXEC);
  int pair[2];
  if (fd < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("the image did not open");
    return;
  }
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  fcntl(pair[1], F_SETFL, O_NONBLOCK);
  std::vector<uint8> message(kHeader + kRecord + kData), out(message.size());
  uint32 lba = 0;
  for (auto _ : state) {
    if (pread(fd, message.data() + kHeader + kRecord, kData, (off_t)lba * kBlockSize) !=
        (ssize_t)kData) {
      state.SkipWithError("pread failed");
      break;
    }
    lba = (lba + kBlocks) % kImageBlocks;
    size_t sent = 0, got = 0;
    while (got < out.size()) {
      if (sent < message.size()) {
        ssize_t n = write(pair[0], message.data() + sent, message.size() - sent);
        sent += n > 0 ? (size_t)n : 0;
      }
      got += ReadSome(pair[1], out.data() + got, out.size() - got);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kData);
  close(fd);
  close(pair[0]);
  close(pair[1]);
}
BENCHMARK(BM_PlainSocketCopy);

} // namespace
