// Creating a preallocated disk the way qorvex-tessel -c -t 2 does (a
// monolithicFlat disk through DiskLib_Create, zero-filled at creation) against
// writing the same bytes into one file with plain pwrite. Each run makes a fresh
// disk in a temporary folder and removes it; the Durable pair also syncs the
// data to the device before the clock stops.
//
// Converting a half-filled growable disk (monolithicSparse, the first half of
// its sectors written) into a preallocated one, as qorvex-tessel -r -t 2 does,
// is set against copying a file of the same size and the same data with plain
// read and write, the way cp copies a half-filled file with a hole at its end.
//
// The floor of a create is fallocate(2) of the same size (what fallocate -l does).
// Converting a growable disk that holds data in every other megabyte into a
// preallocated one is set against cp --sparse=always of a raw image of the same
// data (holes where the disk has none), the floor for a copy that must leave the
// same bytes.
//
// The size is QORVEX_TESSEL_BENCH_MB megabytes (default 256); the report's
// numbers are taken with 4096.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/disklib/diskLib.h"

extern char **environ;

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

// A growable disk of the bench size whose first half holds data.
std::string MakeHalfFilledSparse(const std::string &dir, uint64 bytes) {
  std::string name = dir + "/source.qdsk";
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
  p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
  p.fileName = &name[0];
  p.capacity = bytes / DISKLIB_SECTOR_SIZE;
  p.grainSize = 128;
  DiskHandle *h = nullptr;
  if (DISKLIB_FAILED(DiskLib_Create(&p, nullptr, nullptr)) ||
      DISKLIB_FAILED(DiskLib_Open(name.c_str(), 0, nullptr, &h))) {
    return "";
  }
  const uint64 chunk = 2048; // sectors
  std::vector<char> data(chunk * DISKLIB_SECTOR_SIZE, 'q');
  for (uint64 s = 0; s < p.capacity / 2; s += chunk) {
    if (DISKLIB_FAILED(DiskLib_Write(h, s, chunk, data.data(), nullptr, nullptr))) {
      DiskLib_Close(h);
      return "";
    }
  }
  DiskLib_Close(h);
  return name;
}

void BM_TesselConvertToPreallocated(benchmark::State &state) {
  uint64 bytes = BenchBytes();
  std::string dir = BenchDir();
  DiskLib_Init();
  std::string source = MakeHalfFilledSparse(dir, bytes);
  DiskHandle *h = nullptr;
  if (source.empty() ||
      DISKLIB_FAILED(DiskLib_Open(source.c_str(), DISKLIB_OPEN_PARENTS, nullptr, &h))) {
    state.SkipWithError("could not make the source disk");
  } else {
    for (auto _ : state) {
      std::string name = dir + "/dest.qdsk";
      DiskLibCreateParam p = {};
      p.createType = DISKLIB_CREATETYPE_MONOLITHICFLAT;
      p.fileName = &name[0];
      p.allocate = TRUE;
      if (DISKLIB_FAILED(DiskLib_Clone(h, &p, nullptr, nullptr))) {
        state.SkipWithError("DiskLib_Clone failed");
        break;
      }
      state.PauseTiming();
      std::filesystem::remove(name);
      std::filesystem::remove(dir + "/dest-flat.qdsk");
      state.ResumeTiming();
    }
    DiskLib_Close(h);
  }
  DiskLib_Exit();
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

void BM_PlainCopyHalfFilled(benchmark::State &state) {
  uint64 bytes = BenchBytes();
  std::string dir = BenchDir();
  std::string source = dir + "/source.bin";
  std::vector<char> buf(1 << 20, 'q');
  int in = open(source.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  bool ok = in >= 0;
  for (uint64 off = 0; ok && off < bytes / 2; off += buf.size()) {
    ok = pwrite(in, buf.data(), buf.size(), (off_t)off) == (ssize_t)buf.size();
  }
  ok = ok && ftruncate(in, (off_t)bytes) == 0;
  if (!ok) {
    state.SkipWithError("could not make the source file");
  }
  for (auto _ : state) {
    if (!ok) {
      break;
    }
    std::string name = dir + "/dest.bin";
    int out = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    for (uint64 off = 0; off < bytes; off += buf.size()) {
      ssize_t n = pread(in, buf.data(), buf.size(), (off_t)off);
      if (n <= 0 || pwrite(out, buf.data(), (size_t)n, (off_t)off) != n) {
        state.SkipWithError("copy failed");
        break;
      }
    }
    close(out);
    state.PauseTiming();
    std::filesystem::remove(name);
    state.ResumeTiming();
  }
  if (in >= 0) {
    close(in);
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

void BM_Fallocate(benchmark::State &state) {
  uint64 bytes = BenchBytes();
  std::string dir = BenchDir();
  for (auto _ : state) {
    std::string name = dir + "/plain.bin";
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || fallocate(fd, 0, 0, (off_t)bytes) != 0) {
      state.SkipWithError("fallocate failed");
      break;
    }
    close(fd);
    state.PauseTiming();
    std::filesystem::remove(name);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

// Every other megabyte of a growable disk holds data, and a raw image beside it
// holds the same bytes with holes in between.
struct EveryOtherMB {
  std::string dir;
  std::string disk;
  std::string raw;
  DiskHandle *handle = nullptr;
  explicit EveryOtherMB(uint64 bytes) {
    dir = BenchDir();
    disk = dir + "/source.qdsk";
    raw = dir + "/source.raw";
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
    p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
    p.fileName = &disk[0];
    p.capacity = bytes / DISKLIB_SECTOR_SIZE;
    p.grainSize = 128;
    DiskHandle *h = nullptr;
    int fd = open(raw.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ftruncate(fd, (off_t)bytes) != 0 ||
        DISKLIB_FAILED(DiskLib_Create(&p, nullptr, nullptr)) ||
        DISKLIB_FAILED(DiskLib_Open(disk.c_str(), 0, nullptr, &h))) {
      abort();
    }
    std::vector<char> data(1 << 20);
    for (uint64 off = 0; off < bytes; off += 2 << 20) {
      memset(data.data(), (int)(off >> 20) | 1, data.size());
      uint64 sectors = data.size() / DISKLIB_SECTOR_SIZE;
      if (DISKLIB_FAILED(DiskLib_Write(h, off / DISKLIB_SECTOR_SIZE, sectors, data.data(), nullptr,
                                       nullptr)) ||
          pwrite(fd, data.data(), data.size(), (off_t)off) != (ssize_t)data.size()) {
        abort();
      }
    }
    close(fd);
    DiskLib_Close(h);
    // As the tool opens the source of a conversion.
    if (DISKLIB_FAILED(DiskLib_Open(disk.c_str(), 0x1E, nullptr, &handle))) {
      abort();
    }
  }
  ~EveryOtherMB() {
    DiskLib_Close(handle);
    std::filesystem::remove_all(dir);
  }
};

void BM_TesselConvertEveryOtherMB(benchmark::State &state) {
  uint64 bytes = BenchBytes();
  DiskLib_Init();
  {
    EveryOtherMB src(bytes);
    for (auto _ : state) {
      std::string name = src.dir + "/dest.qdsk";
      DiskLibCreateParam p = {};
      p.createType = DISKLIB_CREATETYPE_MONOLITHICFLAT;
      p.fileName = &name[0];
      p.allocate = TRUE;
      if (DISKLIB_FAILED(DiskLib_Clone(src.handle, &p, nullptr, nullptr))) {
        state.SkipWithError("DiskLib_Clone failed");
        break;
      }
      state.PauseTiming();
      std::filesystem::remove(name);
      std::filesystem::remove(src.dir + "/dest-flat.qdsk");
      state.ResumeTiming();
    }
  }
  DiskLib_Exit();
  state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

void BM_CpSparseAlways(benchmark::State &state) {
  uint64 bytes = BenchBytes();
  DiskLib_Init();
  {
    EveryOtherMB src(bytes);
    std::string name = src.dir + "/dest.raw";
    const char *argv[] = {"cp", "--sparse=always", src.raw.c_str(), name.c_str(), nullptr};
    for (auto _ : state) {
      pid_t pid;
      int status = 0;
      if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char **>(argv), environ) != 0 ||
          waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("cp failed");
        break;
      }
      state.PauseTiming();
      std::filesystem::remove(name);
      state.ResumeTiming();
    }
  }
  DiskLib_Exit();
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
BENCHMARK(BM_Fallocate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TesselCreatePreallocatedDurable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPwriteDurable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TesselConvertToPreallocated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopyHalfFilled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TesselConvertEveryOtherMB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpSparseAlways)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
