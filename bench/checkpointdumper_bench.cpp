// Checkpoint blocks against zlib and the file system alone: one large block
// written at levels 0, 1 and 6 and read back, next to compress2/uncompress of
// the same bytes in memory and one plain file write. The size in megabytes
// comes from QORVEX_DUMPER_BENCH_MB (default 256). Data stays in the page
// cache, so the numbers show the cost of the layer and of zlib.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "lib/checkpointdumper/dumper.h"

namespace {

// Times saving and restoring one block through the dumper, then the same bytes through zlib alone
// and through plain writes. A static buffer and its temporary folder, made on first use and
// removed at exit, serve all the benchmarks. Each rate counts uncompressed bytes, so the figures
// compare directly whatever the compression level.
const size_t kChunk = 1 << 20;

size_t BenchBytes() {
  const char *mb = getenv("QORVEX_DUMPER_BENCH_MB");
  long n = mb != nullptr ? strtol(mb, nullptr, 10) : 256;
  // The result is a whole number of megabytes, which the chunk loops rely on: they pass a full
  // kChunk each time and would run past the buffer on a partial last piece. Zero, negative or
  // non-numeric text falls back to 256, while "64" gives 67,108,864 bytes.
  return (size_t)(n > 0 ? n : 256) << 20;
}

// Memory-image-like bytes: runs of zeros, repeated words and some noise.
struct BenchData {
  std::string dir, path;
  std::vector<unsigned char> bytes;
  BenchData() : bytes(BenchBytes()) {
    uint32_t x = 7;
    for (size_t i = 0; i < bytes.size(); i++) {
      x = x * 1103515245u + 12345u;
      // Pages of 4,096 bytes take turns in threes: zeros, a ramp of 0 to 63, then noise from the
      // generator's top byte. Byte 4161 is on page 1 and gets 4161 & 0x3F = 1; byte 8192 starts
      // the first noise page.
      size_t page = i >> 12;
      bytes[i] = page % 3 == 0   ? 0
                 : page % 3 == 1 ? (unsigned char)(i & 0x3F)
                                 : (unsigned char)(x >> 24);
    }
    std::string tmpl = "/tmp/dumperBenchXXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
      abort();
    }
    dir = tmpl;
    path = dir + "/bench.vmss";
  }
  ~BenchData() {
    // The file goes first because rmdir removes only an empty folder.
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

BenchData &Data() {
  static BenchData data;
  return data;
}

// Saves the whole buffer as one block in one group, at the given level. The block's full size is
// declared before its data, and block, group and save are closed in the reverse of the order they
// were opened.
void WriteCheckpoint(int level) {
  BenchData &b = Data();
  Dumper *d = Dumper_Alloc();
  unlink(b.path.c_str());
  if (!Dumper_BeginSave(d, 1, b.path.c_str(), TRUE, level, nullptr) ||
      !Dumper_BeginGroup(d, "MainMem") ||
      !Dumper_BeginWriteBlock(d, "mem", -1, -1, b.bytes.size(), 0)) {
    abort();
  }
  for (size_t at = 0; at < b.bytes.size(); at += kChunk) {
    if (Dumper_WriteBlockData(d, b.bytes.data() + at, kChunk) != kChunk) {
      abort();
    }
  }
  if (!Dumper_EndWriteBlock(d) || !Dumper_EndGroup(d) || !Dumper_EndSave(d, 1)) {
    abort();
  }
  Dumper_Free(d);
}

void BM_DumperWrite(benchmark::State &state) {
  Data(); // made before the clock runs
  for (auto _ : state) {
    WriteCheckpoint((int)state.range(0));
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)Data().bytes.size());
}
BENCHMARK(BM_DumperWrite)->Arg(0)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

void BM_DumperRead(benchmark::State &state) {
  // The file is saved once at the level under test, outside the timed loop. Doing it here also
  // means the benchmark doesn't depend on what another one left at the shared path.
  WriteCheckpoint((int)state.range(0));
  std::vector<unsigned char> out(kChunk);
  for (auto _ : state) {
    Dumper *d = Dumper_Alloc();
    // Passed by address to the block's opening call; the loop below then reads up to the size
    // found here.
    uint64 size = DUMPER_SIZE_ANY;
    if (Dumper_BeginRestoreComplete(d, Data().path.c_str(), FALSE, nullptr) != DUMPER_SUCCESS ||
        !Dumper_BeginRestoreGroup(d, "MainMem") ||
        !Dumper_BeginReadBlock(d, "mem", -1, -1, &size)) {
      abort();
    }
    for (uint64 at = 0; at < size; at += kChunk) {
      if (Dumper_ReadBlockData(d, out.data(), kChunk) != kChunk) {
        abort();
      }
    }
    Dumper_EndReadBlock(d);
    Dumper_EndRestoreGroup(d, "MainMem");
    Dumper_EndRestore(d, FALSE);
    Dumper_Free(d);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)Data().bytes.size());
}
BENCHMARK(BM_DumperRead)->Arg(0)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

// The baselines: zlib on the whole buffer, and the bytes written to a file.
void BM_ZlibCompress2(benchmark::State &state) {
  BenchData &b = Data();
  std::vector<unsigned char> z(compressBound(b.bytes.size()));
  for (auto _ : state) {
    // compress2 takes the room in z through n and overwrites it with the compressed length, so n
    // must be set again each round. With compressBound bytes of room the output always fits.
    uLongf n = z.size();
    if (compress2(z.data(), &n, b.bytes.data(), b.bytes.size(), (int)state.range(0)) != Z_OK) {
      abort();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)b.bytes.size());
}
BENCHMARK(BM_ZlibCompress2)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

void BM_ZlibUncompress(benchmark::State &state) {
  BenchData &b = Data();
  std::vector<unsigned char> z(compressBound(b.bytes.size()));
  uLongf zn = z.size();
  if (compress2(z.data(), &zn, b.bytes.data(), b.bytes.size(), (int)state.range(0)) != Z_OK) {
    abort();
  }
  std::vector<unsigned char> out(b.bytes.size());
  for (auto _ : state) {
    // Also both input and output: the room in out before the call, the restored length after it.
    // zn is passed by value and stays valid for every round.
    uLongf n = out.size();
    if (uncompress(out.data(), &n, z.data(), zn) != Z_OK) {
      abort();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)b.bytes.size());
}
BENCHMARK(BM_ZlibUncompress)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

void BM_PlainFileWrite(benchmark::State &state) {
  BenchData &b = Data();
  for (auto _ : state) {
    // Truncating the previous round's file is part of the timed work. If open fails, fd is -1 and
    // the first write aborts the run.
    int fd = open(b.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t at = 0; at < b.bytes.size(); at += kChunk) {
      if (write(fd, b.bytes.data() + at, kChunk) != (ssize_t)kChunk) {
        abort();
      }
    }
    close(fd);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)b.bytes.size());
}
BENCHMARK(BM_PlainFileWrite)->Unit(benchmark::kMillisecond);

} // namespace
