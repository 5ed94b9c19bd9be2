// The file layer against the plain system calls on one large file: copying with
// File_CopyFromFdToFd next to copy_file_range (what cp does) and a plain
// read/write loop, and FileIO sequential writes and reads next to one large
// pwrite and plain reads. The size in megabytes comes from QORVEX_FILE_BENCH_MB
// (default 64; 1024 for the 1 GB measurement). Data stays in the page cache, so
// the numbers show the cost of the layer, not of the disk.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"

namespace {

// The source file is also written in these units, and its size is a whole number of them.
const size_t kChunk = 1 << 20; // what the callers of FileIO hand over per call

size_t BenchBytes() {
  const char *mb = getenv("QORVEX_FILE_BENCH_MB");
  long n = mb != nullptr ? strtol(mb, nullptr, 10) : 64;
  // Unset, non-numeric, zero and negative settings fall back to 64. The shift turns megabytes into
  // bytes: 64 becomes 67108864.
  return (size_t)(n > 0 ? n : 64) << 20;
}

struct BenchFiles {
  std::string dir, source, target;
  size_t size;
  BenchFiles() : size(BenchBytes()) {
    const char *base = getenv("QORVEX_FILE_BENCH_DIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/fileBenchXXXXXX";
    // mkdtemp replaces the X characters inside the string's own buffer, so tmpl holds the real
    // folder name afterwards.
    if (mkdtemp(&tmpl[0]) == nullptr) {
      abort();
    }
    dir = tmpl;
    source = dir + "/source";
    target = dir + "/target";
    std::vector<char> buf(kChunk);
    for (size_t i = 0; i < buf.size(); i++) {
      // The first term repeats every 256 bytes; the second adds one per 512-byte block. Byte 0 is
      // 0 and byte 512 is 1, so neighbouring blocks differ.
      buf[i] = (char)(i * 31 + (i >> 9));
    }
    int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Ends exactly at size, because size is a multiple of the 1 MB buffer.
    for (size_t done = 0; done < size; done += buf.size()) {
      if (write(fd, buf.data(), buf.size()) != (ssize_t)buf.size()) {
        abort();
      }
    }
    close(fd);
  }
  ~BenchFiles() {
    unlink(source.c_str());
    unlink(target.c_str());
    rmdir(dir.c_str());
  }
};

// The first call writes the whole source file, so it has to come before timing starts; Prepare
// sees to that in each benchmark.
const BenchFiles &Files() {
  static BenchFiles files;
  return files;
}

int OpenTarget() {
  // O_TRUNC makes each pass write into an empty file instead of overwriting the last pass's data.
  return open(Files().target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

// Makes the files before the timed loop and starts without an old target.
void Prepare() {
  // Evaluating the argument is what creates the source file on first use. A missing target is
  // normal, so the result is ignored.
  unlink(Files().target.c_str());
}

void Finish(benchmark::State &state) {
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)Files().size);
}

void BM_File_CopyFromFdToFd(benchmark::State &state) {
  Prepare();
  for (auto _ : state) {
    FileIODescriptor src, dst;
    // If opening the source fails, the chain below skips the second open, and dst reaches
    // FileIO_Close just as FileIO_Invalidate left it.
    FileIO_Invalidate(&src);
    FileIO_Invalidate(&dst);
    if (FileIO_Open(&src, Files().source.c_str(), AccessRead, OpenExisting) != FILEIO_SUCCESS ||
        FileIO_Open(&dst, Files().target.c_str(), AccessWrite, CreateOrTruncate) !=
            FILEIO_SUCCESS ||
        !File_CopyFromFdToFd(src, dst)) {
      state.SkipWithError("copy failed");
    }
    FileIO_Close(&src);
    FileIO_Close(&dst);
  }
  Finish(state);
}

void BM_Baseline_CopyFileRange(benchmark::State &state) {
  Prepare();
  for (auto _ : state) {
    int in = open(Files().source.c_str(), O_RDONLY);
    int out = OpenTarget();
    ssize_t n;
    // With null offsets the call uses and advances both file positions. It may copy less than the
    // 1 GB asked for, so it repeats until it returns 0 at the end of the source.
    while ((n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)) > 0) {
    }
    if (n < 0) {
      state.SkipWithError("copy_file_range failed");
    }
    close(in);
    close(out);
  }
  Finish(state);
}

void BM_Baseline_ReadWriteLoop(benchmark::State &state) {
  Prepare();
  std::vector<char> buf(128 * 1024);
  for (auto _ : state) {
    int in = open(Files().source.c_str(), O_RDONLY);
    int out = OpenTarget();
    ssize_t n;
    while ((n = read(in, buf.data(), buf.size())) > 0) {
      if (write(out, buf.data(), (size_t)n) != n) {
        state.SkipWithError("write failed");
        // Leaves the inner loop alone, so both descriptors are still closed below.
        break;
      }
    }
    close(in);
    close(out);
  }
  Finish(state);
}

void BM_FileIO_SequentialWrite(benchmark::State &state) {
  Prepare();
  std::vector<char> buf(kChunk, 'w');
  for (auto _ : state) {
    FileIODescriptor f;
    FileIO_Invalidate(&f);
    if (FileIO_Open(&f, Files().target.c_str(), AccessWrite, CreateOrTruncate) != FILEIO_SUCCESS) {
      state.SkipWithError("open failed");
      break;
    }
    // Whole chunks add up to exactly the file size, so the byte count given to Finish matches what
    // was written.
    for (size_t done = 0; done < Files().size; done += kChunk) {
      if (FileIO_Write(&f, buf.data(), kChunk, nullptr) != FILEIO_SUCCESS) {
        state.SkipWithError("write failed");
        break;
      }
    }
    FileIO_Close(&f);
  }
  Finish(state);
}

void BM_Baseline_OneLargePwrite(benchmark::State &state) {
  Prepare();
  // Holds the whole file in memory, filled before timing so that the page faults of first touch
  // are not measured.
  std::vector<char> buf(Files().size, 'w');
  for (auto _ : state) {
    int fd = OpenTarget();
    size_t done = 0;
    // Linux moves at most slightly under 2 GB per call, so a larger size takes several calls, each
    // going on from done.
    while (done < buf.size()) {
      ssize_t n = pwrite(fd, buf.data() + done, buf.size() - done, (off_t)done);
      if (n <= 0) {
        state.SkipWithError("pwrite failed");
        break;
      }
      done += (size_t)n;
    }
    close(fd);
  }
  Finish(state);
}

void BM_FileIO_SequentialRead(benchmark::State &state) {
  Prepare();
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    FileIODescriptor f;
    FileIO_Invalidate(&f);
    if (FileIO_Open(&f, Files().source.c_str(), AccessRead, OpenExisting) != FILEIO_SUCCESS) {
      state.SkipWithError("open failed");
      break;
    }
    size_t got = 0;
    // Runs until a status other than FILEIO_SUCCESS, so it relies on the end of the file being
    // reported as a different status.
    while (FileIO_Read(&f, buf.data(), kChunk, &got) == FILEIO_SUCCESS) {
    }
    benchmark::DoNotOptimize(buf.data());
    FileIO_Close(&f);
  }
  Finish(state);
}

void BM_Baseline_ReadLoop(benchmark::State &state) {
  Prepare();
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    int fd = open(Files().source.c_str(), O_RDONLY);
    // A read of 0 bytes marks the end: with full reads, 64 MB takes 64 calls and one more that
    // returns 0.
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    benchmark::DoNotOptimize(buf.data());
    close(fd);
  }
  Finish(state);
}

// Real time is used here and below, so time spent waiting in the kernel counts as well as
// processor time.
BENCHMARK(BM_File_CopyFromFdToFd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_CopyFileRange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_ReadWriteLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileIO_SequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_OneLargePwrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileIO_SequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_ReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
