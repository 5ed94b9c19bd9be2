// Peak memory of a convert against the capacity of the disk. A growable disk of
// 4, 64, 256 and 900 GB holds the same 256 MB of data (256 one-megabyte pieces
// spread evenly over its sectors) and is converted, as qorvex-tessel -r -t 0 and
// -t 1 do, in a fresh process whose peak resident size is the figure. The
// baseline is the same process that only starts the disk library and opens the
// source. The files are sparse: only the data written takes room on the disk.
// The time of one run is reported too, but the counters are the point.
// Folder: QORVEX_CONVERT_MEMORY_DIR (default /tmp).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/testing/tempDir.h"

extern char **environ;

namespace {

const uint64 GB = 2097152; // sectors
const uint64 MB = 2048;

std::string &Folder() {
  static std::string dir = [] {
    const char *base = getenv("QORVEX_CONVERT_MEMORY_DIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/convertMemoryXXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
      abort();
    }
    atexit([] { qtest::RemoveTree(Folder()); });
    return tmpl;
  }();
  return dir;
}

void Check(DiskLibError err) {
  if (DISKLIB_FAILED(err)) {
    fprintf(stderr, "disk library: %s\n", DiskLib_Err2String(err));
    abort();
  }
}

// The source disk of a capacity in GB, made once per run of the benchmark.
std::string Source(uint64 capacityGB) {
  std::string path = Folder() + "/src" + std::to_string(capacityGB) + ".qdsk";
  if (access(path.c_str(), F_OK) == 0) {
    return path;
  }
  DiskLib_Init();
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
  p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
  p.fileName = &path[0];
  p.capacity = capacityGB * GB;
  p.grainSize = 128;
  Check(DiskLib_Create(&p, nullptr, nullptr));
  DiskHandle *h = nullptr;
  Check(DiskLib_Open(path.c_str(), 0, nullptr, &h));
  std::vector<uint8> data(MB * 512);
  const uint64 pieces = 256;
  uint64 stride = p.capacity / pieces / MB * MB;
  for (uint64 i = 0; i < pieces; i++) {
    memset(data.data(), (int)(i + 1), data.size());
    Check(DiskLib_Write(h, i * stride, MB, data.data(), nullptr, nullptr));
  }
  Check(DiskLib_Close(h));
  DiskLib_Exit();
  return path;
}

// The work of the child process: convert (type != 0) or only open the source.
int Child(const char *src, const char *dst, uint32 type) {
  DiskLib_Init();
  DiskHandle *h = nullptr;
  Check(DiskLib_Open(src, 0x1E, nullptr, &h));
  if (type != 0) {
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
    p.createType = type;
    p.fileName = const_cast<char *>(dst);
    p.grainSize = 128;
    Check(DiskLib_Clone(h, &p, nullptr, nullptr));
  }
  Check(DiskLib_Close(h));
  DiskLib_Exit();
  // The peak of this process image alone (the resident size counted by wait4
  // would include the parent's from before the exec).
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmHWM:", 6) == 0) {
      fputs(line + 6, stdout);
    }
  }
  if (f != nullptr) {
    fclose(f);
  }
  return 0;
}

// Runs the child and answers its peak resident size in bytes.
double RunChild(const std::string &src, const std::string &dst, uint32 type) {
  std::string typeText = std::to_string(type);
  const char *argv[] = {"convertMemory_bench", "--child",        src.c_str(),
                        dst.c_str(),           typeText.c_str(), nullptr};
  std::string out = Folder() + "/peak.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, const_cast<char **>(argv), environ) !=
      0) {
    abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    abort();
  }
  FILE *f = fopen(out.c_str(), "r");
  long kb = 0;
  if (f == nullptr || fscanf(f, "%ld", &kb) != 1) {
    abort();
  }
  fclose(f);
  return (double)kb * 1024;
}

void RemoveDisk(const std::string &dst) {
  DiskLib_Init();
  DiskLib_Unlink(dst.c_str(), nullptr);
  DiskLib_Exit();
}

// range(0): capacity in GB; range(1): create type of the new disk, 0 for the
// baseline (open only).
void BM_ConvertPeakMemory(benchmark::State &state) {
  std::string src = Source((uint64)state.range(0));
  std::string dst = Folder() + "/dst.qdsk";
  double peak = 0;
  for (auto _ : state) {
    peak = RunChild(src, dst, (uint32)state.range(1));
    state.PauseTiming();
    if (state.range(1) != 0) {
      RemoveDisk(dst);
    }
    state.ResumeTiming();
  }
  state.counters["peakRSS_MB"] = peak / (1 << 20);
}
BENCHMARK(BM_ConvertPeakMemory)
    ->ArgsProduct({{4, 64, 256, 900},
                   {0, DISKLIB_CREATETYPE_MONOLITHICSPARSE,
                    DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv) {
  if (argc == 5 && strcmp(argv[1], "--child") == 0) {
    return Child(argv[2], argv[3], (uint32)atoi(argv[4]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
