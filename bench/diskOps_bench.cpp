// Whole-disk operations and the data cache. Converting a half-filled growable
// disk to a preallocated one and back, against copying the same bytes from one
// plain file into another with read() and write() (the limit); and reads through
// a disk handle with the data cache on and off, sequential (64 KB) and random
// (4 KB); BM_PairedCacheReads runs the two side by side.
// Sizes: QORVEX_DISKOPS_BENCH_MB (default 128; the full measurement uses 2048)
// and QORVEX_DISKOPS_BENCH_CACHE_MB (default 64), in a temporary folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/benchDisk.h"
#include "lib/disklib/diskLib.h"
#include "lib/testing/tempDir.h"

namespace {

const uint64 MB = 2048; // sectors

using qbench::EnvMB;

qbench::DiskFolder &TheFolder() {
  static qbench::DiskFolder f("diskOpsBench");
  return f;
}

void Check(DiskLibError err) {
  if (DISKLIB_FAILED(err)) {
    abort();
  }
}

DiskHandle *Open(const std::string &path, uint32 flags) {
  DiskHandle *h = nullptr;
  Check(DiskLib_Open(path.c_str(), flags, nullptr, &h));
  return h;
}

void Create(const std::string &path, uint32 type, uint64 sectors, Bool allocate) {
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
  p.createType = type;
  p.fileName = const_cast<char *>(path.c_str());
  p.capacity = sectors;
  p.grainSize = 128;
  p.allocate = allocate;
  Check(DiskLib_Create(&p, nullptr, nullptr));
}

std::vector<uint8> Pattern(size_t bytes, uint64 seed) {
  std::vector<uint8> buf(bytes);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64 v = rng();
    memcpy(&buf[i], &v, 8);
  }
  return buf;
}

// The half-filled growable disk (every other megabyte written) and a plain file
// of the same bytes, made once.
struct Source {
  std::string disk;
  std::string raw;
  uint64 sectors;
  Source() {
    sectors = EnvMB("QORVEX_DISKOPS_BENCH_MB", 128) * MB;
    disk = TheFolder().Path("source.qdsk");
    raw = TheFolder().Path("source.raw");
    Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, sectors, FALSE);
    DiskHandle *h = Open(disk, 0);
    int fd = open(raw.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, (off_t)(sectors * 512)) != 0) {
      abort();
    }
    std::vector<uint8> chunk = Pattern(MB * 512, 7);
    for (uint64 s = 0; s < sectors; s += 2 * MB) {
      Check(DiskLib_Write(h, s, MB, chunk.data(), nullptr, nullptr));
      if (pwrite(fd, chunk.data(), chunk.size(), (off_t)(s * 512)) != (ssize_t)chunk.size()) {
        abort();
      }
    }
    close(fd);
    Check(DiskLib_Close(h));
  }
};

Source &TheSource() {
  static Source s;
  return s;
}

void Convert(const std::string &from, const std::string &to, uint32 type, Bool allocate) {
  DiskHandle *h = Open(from, DISKLIB_OPEN_PARENTS);
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
  p.createType = type;
  p.fileName = const_cast<char *>(to.c_str());
  p.grainSize = 128;
  p.allocate = allocate;
  Check(DiskLib_Clone(h, &p, nullptr, nullptr));
  Check(DiskLib_Close(h));
}

void BM_ConvertGrowableToPreallocated(benchmark::State &state) {
  Source &src = TheSource();
  std::string out = TheFolder().Path("prealloc.qdsk");
  for (auto _ : state) {
    Convert(src.disk, out, DISKLIB_CREATETYPE_MONOLITHICFLAT, TRUE);
    state.PauseTiming();
    Check(DiskLib_Unlink(out.c_str(), nullptr));
    state.ResumeTiming();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(src.sectors * 512));
}
BENCHMARK(BM_ConvertGrowableToPreallocated)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertPreallocatedToGrowable(benchmark::State &state) {
  Source &src = TheSource();
  std::string pre = TheFolder().Path("back-prealloc.qdsk");
  std::string out = TheFolder().Path("back-growable.qdsk");
  Convert(src.disk, pre, DISKLIB_CREATETYPE_MONOLITHICFLAT, TRUE);
  for (auto _ : state) {
    Convert(pre, out, DISKLIB_CREATETYPE_MONOLITHICSPARSE, FALSE);
    state.PauseTiming();
    Check(DiskLib_Unlink(out.c_str(), nullptr));
    state.ResumeTiming();
  }
  Check(DiskLib_Unlink(pre.c_str(), nullptr));
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(src.sectors * 512));
}
BENCHMARK(BM_ConvertPreallocatedToGrowable)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit: every byte of the disk read from one file and written to another.
void BM_PlainCopy(benchmark::State &state) {
  Source &src = TheSource();
  std::string out = TheFolder().Path("copy.raw");
  std::vector<uint8> buf(1 << 20);
  for (auto _ : state) {
    int in = open(src.raw.c_str(), O_RDONLY);
    int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ssize_t n;
    while ((n = read(in, buf.data(), buf.size())) > 0) {
      if (write(fd, buf.data(), (size_t)n) != n) {
        abort();
      }
    }
    close(in);
    close(fd);
    state.PauseTiming();
    unlink(out.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(src.sectors * 512));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// ----- The data cache -----

struct CacheDisk {
  std::string disk;
  uint64 sectors;
  CacheDisk() {
    sectors = EnvMB("QORVEX_DISKOPS_BENCH_CACHE_MB", 64) * MB;
    disk = TheFolder().Path("cache.qdsk");
    Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, sectors, FALSE);
    DiskHandle *h = Open(disk, 0);
    std::vector<uint8> chunk = Pattern(MB * 512, 11);
    for (uint64 s = 0; s < sectors; s += MB) {
      Check(DiskLib_Write(h, s, MB, chunk.data(), nullptr, nullptr));
    }
    Check(DiskLib_Close(h));
  }
};

CacheDisk &TheCacheDisk() {
  static CacheDisk d;
  return d;
}

DiskHandle *OpenCached(Bool cached) {
  DiskLibSettings *s = DiskLib_GetSettings();
  uint64 saved = s->dataCacheMaxSize;
  if (!cached) {
    s->dataCacheMaxSize = 0;
  }
  DiskHandle *h = Open(TheCacheDisk().disk, 0);
  s->dataCacheMaxSize = saved;
  return h;
}

// range(0): 1 with the cache, 0 without.
void BM_SequentialRead(benchmark::State &state) {
  CacheDisk &d = TheCacheDisk();
  DiskHandle *h = OpenCached(state.range(0) != 0);
  std::vector<uint8> buf(128 * 512);
  for (auto _ : state) {
    for (uint64 s = 0; s + 128 <= d.sectors; s += 128) {
      Check(DiskLib_Read(h, s, 128, buf.data(), nullptr, nullptr));
    }
  }
  Check(DiskLib_Close(h));
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(d.sectors * 512));
}
BENCHMARK(BM_SequentialRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RandomRead(benchmark::State &state) {
  CacheDisk &d = TheCacheDisk();
  DiskHandle *h = OpenCached(state.range(0) != 0);
  std::vector<uint8> buf(8 * 512);
  std::mt19937_64 rng(5);
  const int reads = 20000;
  for (auto _ : state) {
    for (int i = 0; i < reads; i++) {
      uint64 s = rng() % (d.sectors / 8) * 8;
      Check(DiskLib_Read(h, s, 8, buf.data(), nullptr, nullptr));
    }
  }
  Check(DiskLib_Close(h));
  state.SetItemsProcessed((int64_t)state.iterations() * reads);
}
BENCHMARK(BM_RandomRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads through a handle with the data cache and one without, in alternating
// batches of 64 (each handle first every other time), so that both see the same
// machine at the same moment; each handle reads its own offsets (another random
// stream, or a walk through the other half of the disk), as the one read second
// would otherwise find the data the first just brought into the processor's
// caches. The counters give the time of one read each way and their ratio (with /
// without). range(0): 1 for random 4 KB reads, 0 for sequential 64 KB reads.
void BM_PairedCacheReads(benchmark::State &state) {
  CacheDisk &d = TheCacheDisk();
  DiskLibSettings *s = DiskLib_GetSettings();
  uint64 saved = s->dataCacheMaxSize;
  DiskHandle *handles[2];
  handles[0] = Open(d.disk, DISKLIB_OPEN_READONLY); // with the cache
  s->dataCacheMaxSize = 0;
  handles[1] = Open(d.disk, DISKLIB_OPEN_READONLY);
  s->dataCacheMaxSize = saved;
  Bool random = state.range(0) != 0;
  uint64 n = random ? 8 : 128;
  uint64 half = d.sectors / 2 / n * n;
  std::vector<uint8> buf(n * 512);
  std::mt19937_64 rng[2] = {std::mt19937_64(5), std::mt19937_64(6)};
  uint64 next[2] = {0, half};
  double ns[2] = {0, 0};
  const int batch = 64;
  int64_t reads = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; k++) {
      int which = (int)((reads / batch + k) % 2);
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < batch; i++) {
        uint64 at = next[which];
        if (random) {
          at = rng[which]() % (d.sectors / n) * n;
        } else {
          next[which] = at + n < (uint64)which * half + half ? at + n : (uint64)which * half;
        }
        Check(DiskLib_Read(handles[which], at, n, buf.data(), nullptr, nullptr));
      }
      auto t1 = std::chrono::steady_clock::now();
      ns[which] += (double)std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    }
    reads += batch;
  }
  Check(DiskLib_Close(handles[0]));
  Check(DiskLib_Close(handles[1]));
  state.counters["cachedNsPerRead"] = reads > 0 ? ns[0] / (double)reads : 0;
  state.counters["plainNsPerRead"] = reads > 0 ? ns[1] / (double)reads : 0;
  state.counters["cachedOverPlain"] = ns[1] > 0 ? ns[0] / ns[1] : 0;
  state.SetBytesProcessed(reads * (int64_t)n * 2 * 512);
}
BENCHMARK(BM_PairedCacheReads)->Arg(1)->Arg(0);

} // namespace

BENCHMARK_MAIN();
