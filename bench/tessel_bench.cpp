// Creating a preallocated disk the way qorvex-tessel -c -t 2 does (a
// monolithicFlat disk through DiskLib_Create, zero-filled at creation) against
// writing the same bytes into one file with plain pwrite. Each run makes a fresh
// disk in a temporary folder and removes it; the Durable pair also syncs the
// data to the device before the clock stops.
//
// The size is QORVEX_TESSEL_BENCH_MB megabytes (default 256); the report's
// number is taken once with 4096.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/disklib/diskLib.h"

namespace {

uint64 BenchBytes() {
  const char *mb = getenv("QORVEX_TESSEL_BENCH_MB");
  return (uint64)(mb != nullptr ? atoll(mb) : 256) << 20;
}

std::string BenchDir() {
  char tmpl[] = "/tmp/tesselBenchXXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    abort();
  }
  return tmpl;
}

void Sync(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd >= 0) {
    fdatasync(fd);
    close(fd);
  }
}

void CreatePreallocated(benchmark::State &state, bool durable) {
  uint64 bytes = BenchBytes();
  std::string dir = BenchDir();
  DiskLib_Init();
  for (auto _ : state) {
    std::string name = dir + "/bench.qdsk";
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
    p.createType = DISKLIB_CREATETYPE_MONOLITHICFLAT;
    p.fileName = &name[0];
    p.capacity = bytes / DISKLIB_SECTOR_SIZE;
    p.allocate = TRUE;
    if (DISKLIB_FAILED(DiskLib_Create(&p, nullptr, nullptr))) {
      state.SkipWithError("DiskLib_Create failed");
      break;
    }
    if (durable) {
      Sync(dir + "/bench-flat.qdsk");
    }
    state.PauseTiming();
    std::filesystem::remove(name);
    std::filesystem::remove(dir + "/bench-flat.qdsk");
    state.ResumeTiming();
  }
  DiskLib_Exit();
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

void PlainPwrite(benchmark::State &state, bool durable) {
  uint64 bytes = BenchBytes();
  std::string dir = BenchDir();
  // The same write size as the disk library's flat allocation step.
  DiskLib_Init();
  std::vector<char> zeros(DiskLib_GetSettings()->flatAllocWriteSize * DISKLIB_SECTOR_SIZE, 0);
  DiskLib_Exit();
  for (auto _ : state) {
    std::string name = dir + "/plain.bin";
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    for (uint64 off = 0; off < bytes; off += zeros.size()) {
      size_t n = bytes - off < zeros.size() ? (size_t)(bytes - off) : zeros.size();
      if (pwrite(fd, zeros.data(), n, (off_t)off) != (ssize_t)n) {
        state.SkipWithError("pwrite failed");
        break;
      }
    }
    if (durable) {
      fdatasync(fd);
    }
    close(fd);
    state.PauseTiming();
    std::filesystem::remove(name);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

void BM_TesselCreatePreallocated(benchmark::State &state) {
  CreatePreallocated(state, false);
}
void BM_PlainPwrite(benchmark::State &state) {
  PlainPwrite(state, false);
}
void BM_TesselCreatePreallocatedDurable(benchmark::State &state) {
  CreatePreallocated(state, true);
}
void BM_PlainPwriteDurable(benchmark::State &state) {
  PlainPwrite(state, true);
}

BENCHMARK(BM_TesselCreatePreallocated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPwrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TesselCreatePreallocatedDurable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPwriteDurable)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
