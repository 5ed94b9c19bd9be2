// Growable sparse disks through the disk library against a raw file with the
// same loops (the physical limit): a sequential write then read of a new disk in
// 64 KB blocks, sequential 64 KB and 1 MB reads of a disk written all over (as a
// raw file of the same bytes is read), and 4 KB random reads over a half-filled
// disk and over the full one; the memory the grain table caches hold is reported
// as counters. PairedReads runs the read rows of the full disk against the raw
// file side by side.
// Sizes: QORVEX_SPARSE_BENCH_SEQ_MB (default 64) and QORVEX_SPARSE_BENCH_RANDOM_MB
// (default 256) megabytes, in a temporary folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/benchDisk.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLib.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparseInt.h"
#include "lib/testing/tempDir.h"

namespace {

const uint64 BLOCK = 128; // sectors: 64 KB

using qbench::EnvMB;

qbench::DiskFolder &TheFolder() {
  static qbench::DiskFolder f("sparseBench");
  return f;
}

std::string NewDisk(const std::string &name, uint64 sectors) {
  std::string path = TheFolder().dir + "/" + name;
  unlink(path.c_str());
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
  p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
  p.fileName = const_cast<char *>(path.c_str());
  p.capacity = sectors;
  p.grainSize = 128;
  if (DISKLIB_FAILED(DiskLib_Create(&p, nullptr, nullptr))) {
    abort();
  }
  return path;
}

DiskHandle *Open(const std::string &path, uint32 flags) {
  DiskHandle *h = nullptr;
  if (DISKLIB_FAILED(DiskLib_Open(path.c_str(), flags, nullptr, &h))) {
    abort();
  }
  return h;
}

// Bytes the table caches of a disk's extents hold now.
uint64 TableCacheBytes(DiskHandle *h) {
  uint64 bytes = 0;
  for (DiskChainNode *n = h->chain->links; n != nullptr; n = n->next) {
    for (ExtentNode *e = n->link->extents; e != nullptr; e = e->next) {
      if (Extent_Ops(e->extent) != &sparseExtentOps) {
        continue;
      }
      const GrainMetadata *gm = reinterpret_cast<SparseExtent *>(e->extent)->gm;
      if (gm == nullptr) {
        continue;
      }
      bytes += gm->gd.size() * 4 + gm->gtCache.loaded.size() + 2 * gm->numGTs;
      bytes += gm->gtCache.store.slots.size() * sizeof(void *);
      for (uint8 *slot : gm->gtCache.store.slots) {
        if (slot != nullptr && slot != GCACHE_ZERO_MARKER) {
          bytes += gm->gtBytes;
        }
      }
      if (gm->gtCache.store.zeroTable != nullptr) {
        bytes += gm->gtBytes;
      }
    }
  }
  return bytes;
}

void SequentialSparse(benchmark::State &state) {
  uint64 sectors = EnvMB("QORVEX_SPARSE_BENCH_SEQ_MB", 64) * 2048;
  std::vector<uint8> buf(BLOCK * 512, 0x5A);
  uint64 cache = 0;
  for (auto _ : state) {
    std::string path = NewDisk("seq.qdsk", sectors);
    DiskHandle *h = Open(path, 0);
    for (uint64 s = 0; s < sectors; s += BLOCK) {
      if (DiskLib_Write(h, s, BLOCK, buf.data(), nullptr, nullptr) != 0) {
        abort();
      }
    }
    for (uint64 s = 0; s < sectors; s += BLOCK) {
      if (DiskLib_Read(h, s, BLOCK, buf.data(), nullptr, nullptr) != 0) {
        abort();
      }
    }
    cache = TableCacheBytes(h);
    DiskLib_Close(h);
  }
  state.SetBytesProcessed((int64)(state.iterations() * sectors * 512 * 2));
  state.counters["tableCacheBytes"] = (double)cache;
}
BENCHMARK(SequentialSparse)->Unit(benchmark::kMillisecond);

void SequentialRawFile(benchmark::State &state) {
  uint64 sectors = EnvMB("QORVEX_SPARSE_BENCH_SEQ_MB", 64) * 2048;
  std::vector<uint8> buf(BLOCK * 512, 0x5A);
  std::string path = TheFolder().dir + "/seq.raw";
  for (auto _ : state) {
    unlink(path.c_str()); // a new file each time, as the disk is
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    for (uint64 s = 0; s < sectors; s += BLOCK) {
      if (pwrite(fd, buf.data(), buf.size(), (off_t)(s * 512)) != (ssize_t)buf.size()) {
        abort();
      }
    }
    for (uint64 s = 0; s < sectors; s += BLOCK) {
      if (pread(fd, buf.data(), buf.size(), (off_t)(s * 512)) != (ssize_t)buf.size()) {
        abort();
      }
    }
    close(fd);
  }
  state.SetBytesProcessed((int64)(state.iterations() * sectors * 512 * 2));
}
BENCHMARK(SequentialRawFile)->Unit(benchmark::kMillisecond);

// The half-filled disk: every other 64 KB block written.
struct HalfFilled {
  std::string sparse;
  std::string raw;
  uint64 sectors;
  HalfFilled() {
    sectors = EnvMB("QORVEX_SPARSE_BENCH_RANDOM_MB", 256) * 2048;
    sparse = NewDisk("random.qdsk", sectors);
    raw = TheFolder().dir + "/random.raw";
    std::vector<uint8> buf(BLOCK * 512, 0xC3);
    DiskHandle *h = Open(sparse, 0);
    int fd = open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (ftruncate(fd, (off_t)(sectors * 512)) != 0) {
      abort();
    }
    for (uint64 s = 0; s < sectors; s += 2 * BLOCK) {
      DiskLib_Write(h, s, BLOCK, buf.data(), nullptr, nullptr);
      if (pwrite(fd, buf.data(), buf.size(), (off_t)(s * 512)) != (ssize_t)buf.size()) {
        abort();
      }
    }
    close(fd);
    DiskLib_Close(h);
  }
};

HalfFilled &TheHalfFilled() {
  static HalfFilled d;
  return d;
}

// A disk written all over, and a raw file of the same bytes.
struct FullDisk {
  std::string sparse;
  std::string raw;
  uint64 sectors;
  FullDisk() {
    sectors = EnvMB("QORVEX_SPARSE_BENCH_RANDOM_MB", 256) * 2048;
    sparse = NewDisk("full.qdsk", sectors);
    raw = TheFolder().dir + "/full.raw";
    std::vector<uint8> buf(BLOCK * 512, 0x69);
    DiskHandle *h = Open(sparse, 0);
    int fd = open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    for (uint64 s = 0; s < sectors; s += BLOCK) {
      DiskLib_Write(h, s, BLOCK, buf.data(), nullptr, nullptr);
      if (pwrite(fd, buf.data(), buf.size(), (off_t)(s * 512)) != (ssize_t)buf.size()) {
        abort();
      }
    }
    close(fd);
    DiskLib_Close(h);
  }
};

FullDisk &TheFullDisk() {
  static FullDisk d;
  return d;
}

// range(0): the read size in sectors.
void SequentialReadSparse(benchmark::State &state) {
  FullDisk &d = TheFullDisk();
  DiskHandle *h = Open(d.sparse, DISKLIB_OPEN_READONLY);
  uint64 n = (uint64)state.range(0);
  std::vector<uint8> buf(n * 512);
  for (auto _ : state) {
    for (uint64 s = 0; s + n <= d.sectors; s += n) {
      if (DiskLib_Read(h, s, n, buf.data(), nullptr, nullptr) != 0) {
        abort();
      }
    }
  }
  DiskLib_Close(h);
  state.SetBytesProcessed((int64)(state.iterations() * (d.sectors / n * n) * 512));
}
BENCHMARK(SequentialReadSparse)->Arg(128)->Arg(2048)->Unit(benchmark::kMillisecond);

void SequentialReadRawFile(benchmark::State &state) {
  FullDisk &d = TheFullDisk();
  int fd = open(d.raw.c_str(), O_RDONLY);
  uint64 n = (uint64)state.range(0);
  std::vector<uint8> buf(n * 512);
  for (auto _ : state) {
    for (uint64 s = 0; s + n <= d.sectors; s += n) {
      if (pread(fd, buf.data(), buf.size(), (off_t)(s * 512)) != (ssize_t)buf.size()) {
        abort();
      }
    }
  }
  close(fd);
  state.SetBytesProcessed((int64)(state.iterations() * (d.sectors / n * n) * 512));
}
BENCHMARK(SequentialReadRawFile)->Arg(128)->Arg(2048)->Unit(benchmark::kMillisecond);

void RandomRead4KSparse(benchmark::State &state) {
  HalfFilled &d = TheHalfFilled();
  DiskHandle *h = Open(d.sparse, DISKLIB_OPEN_READONLY);
  std::mt19937_64 rng(42);
  std::vector<uint8> buf(4096);
  for (auto _ : state) {
    uint64 s = (rng() % (d.sectors / 8)) * 8;
    if (DiskLib_Read(h, s, 8, buf.data(), nullptr, nullptr) != 0) {
      abort();
    }
  }
  state.counters["tableCacheBytes"] = (double)TableCacheBytes(h);
  DiskLib_Close(h);
  state.SetBytesProcessed((int64)state.iterations() * 4096);
}
BENCHMARK(RandomRead4KSparse);

void RandomRead4KRawFile(benchmark::State &state) {
  HalfFilled &d = TheHalfFilled();
  int fd = open(d.raw.c_str(), O_RDONLY);
  std::mt19937_64 rng(42);
  std::vector<uint8> buf(4096);
  for (auto _ : state) {
    uint64 s = (rng() % (d.sectors / 8)) * 8;
    if (pread(fd, buf.data(), buf.size(), (off_t)(s * 512)) != (ssize_t)buf.size()) {
      abort();
    }
  }
  close(fd);
  state.SetBytesProcessed((int64)state.iterations() * 4096);
}
BENCHMARK(RandomRead4KRawFile);

void RandomRead4KFullSparse(benchmark::State &state) {
  FullDisk &d = TheFullDisk();
  DiskHandle *h = Open(d.sparse, DISKLIB_OPEN_READONLY);
  std::mt19937_64 rng(42);
  std::vector<uint8> buf(4096);
  for (auto _ : state) {
    uint64 s = (rng() % (d.sectors / 8)) * 8;
    if (DiskLib_Read(h, s, 8, buf.data(), nullptr, nullptr) != 0) {
      abort();
    }
  }
  DiskLib_Close(h);
  state.SetBytesProcessed((int64)state.iterations() * 4096);
}
BENCHMARK(RandomRead4KFullSparse);

void RandomRead4KFullRawFile(benchmark::State &state) {
  FullDisk &d = TheFullDisk();
  int fd = open(d.raw.c_str(), O_RDONLY);
  std::mt19937_64 rng(42);
  std::vector<uint8> buf(4096);
  for (auto _ : state) {
    uint64 s = (rng() % (d.sectors / 8)) * 8;
    if (pread(fd, buf.data(), buf.size(), (off_t)(s * 512)) != (ssize_t)buf.size()) {
      abort();
    }
  }
  close(fd);
  state.SetBytesProcessed((int64)state.iterations() * 4096);
}
BENCHMARK(RandomRead4KFullRawFile);

// The same reads through the disk and from the raw file, in alternating batches
// of 64 with the same offsets, so that both see the same machine at the same
// moment: the counters give the time of one read each way and their ratio (disk
// / raw), steady where the separate rows above move with the load of the
// machine. range(0): the read size in sectors; range(1): 1 for random offsets, 0
// for a sequential walk; range(2): 1 with the data cache (as a disk opens by
// default), 0 without.
void PairedReads(benchmark::State &state) {
  FullDisk &d = TheFullDisk();
  DiskLibSettings *settings = DiskLib_GetSettings();
  uint64 cacheSize = settings->dataCacheMaxSize;
  if (state.range(2) == 0) {
    settings->dataCacheMaxSize = 0;
  }
  DiskHandle *h = Open(d.sparse, DISKLIB_OPEN_READONLY);
  settings->dataCacheMaxSize = cacheSize;
  int fd = open(d.raw.c_str(), O_RDONLY);
  uint64 n = (uint64)state.range(0);
  Bool random = state.range(1) != 0;
  std::vector<uint8> buf(n * 512);
  std::mt19937_64 rng(42);
  const int batch = 64;
  uint64 offsets[batch];
  uint64 next = 0;
  double diskNs = 0;
  double rawNs = 0;
  int64 reads = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; i++) {
      if (random) {
        offsets[i] = (rng() % (d.sectors / n)) * n;
      } else {
        offsets[i] = next;
        next = next + 2 * n <= d.sectors ? next + n : 0;
      }
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; i++) {
      if (DiskLib_Read(h, offsets[i], n, buf.data(), nullptr, nullptr) != 0) {
        abort();
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; i++) {
      if (pread(fd, buf.data(), buf.size(), (off_t)(offsets[i] * 512)) != (ssize_t)buf.size()) {
        abort();
      }
    }
    auto t2 = std::chrono::steady_clock::now();
    diskNs += (double)std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    rawNs += (double)std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count();
    reads += batch;
  }
  close(fd);
  DiskLib_Close(h);
  state.counters["diskNsPerRead"] = diskNs / (double)reads;
  state.counters["rawNsPerRead"] = rawNs / (double)reads;
  state.counters["diskOverRaw"] = rawNs > 0 ? diskNs / rawNs : 0;
  state.SetBytesProcessed((int64)(reads * (int64)n * 2 * 512));
}
BENCHMARK(PairedReads)
    ->Args({8, 1, 1})
    ->Args({8, 1, 0})
    ->Args({128, 0, 1})
    ->Args({128, 0, 0})
    ->Args({2048, 0, 1});

} // namespace
