// Lines per second through Log (time stamp, thread name, one writev per line)
// against a plain write(2) of the same bytes to a file, in one run.
#include <benchmark/benchmark.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "lib/misc/panic.h"
#include "lib/thread/vthread.h"
#include "lib/user/log.h"
#include "lib/user/logInt.h"

namespace {

const char kText[] = "VMHS: Power operation 'on' of /vm/1/ finished with status 0\n";

std::string TempDir() {
  char tmpl[] = "/tmp/logBenchXXXXXX";
  return mkdtemp(tmpl) != nullptr ? std::string(tmpl) : std::string();
}

// The line as Log writes it: "Dec 21 22:07:23: thread| " and the text.
std::string PrefixedLine() {
  time_t now = time(NULL);
  struct tm tm;
  char stamp[64];
  strftime(stamp, sizeof stamp, "%b %d %H:%M:%S: ", localtime_r(&now, &tm));
  return std::string(stamp) + VThread_CurrentName() + "| " + kText;
}

void BM_Log(benchmark::State &state) {
  std::string dir = TempDir();
  LogInt_Reset();
  if (dir.empty() || !Log_InitEx(Util_SafeStrdup((dir + "/bench.log").c_str()), NULL, "bench",
                                 "Bench", "1", TRUE, FALSE, 0, 0, 0, FALSE, 0)) {
    state.SkipWithError("cannot open the log");
    return;
  }
  for (auto _ : state) {
    Log("%s", kText);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)PrefixedLine().size());
  LogInt_Reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Log);

void BM_RawWrite(benchmark::State &state) {
  std::string dir = TempDir();
  int fd = dir.empty() ? -1 : open((dir + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) {
    state.SkipWithError("cannot open the file");
    return;
  }
  std::string line = PrefixedLine();
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)line.size());
  close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWrite);

} // namespace
