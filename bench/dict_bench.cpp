// Dictionaries against the plainest reader one could write: a 5,000-entry file
// loaded, read 5,000 times with a type and written once, next to std::getline
// into a std::unordered_map of the same file.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <unordered_map>

#include "lib/dict/dictionary.h"

namespace {

// Shared by the file writer and both read loops, so the indices asked for, 0 to 4999, are in the
// file.
const int kEntries = 5000;

// The destructor removes the two files before the folder, because rmdir succeeds only on an empty
// one. Without a write run there is no output file, and its failed unlink is ignored.
struct BenchFiles {
  std::string dir, input, output;
  BenchFiles() {
    // A local array, since mkdtemp overwrites the X characters in place.
    char tmpl[] = "/tmp/dictBenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      abort();
    }
    dir = tmpl;
    input = dir + "/in.rux";
    output = dir + "/out.rux";
    // The stream is flushed and closed when the constructor returns, before a benchmark can open
    // the file.
    std::ofstream out(input);
    out << "# generated for the benchmark\n\n";
    for (int i = 0; i < kEntries; i++) {
      // Entry 3 becomes device3.value = "21" followed by a comment, so a reader has to strip
      // quotes and a trailing comment.
      out << "device" << i << ".value = \"" << i * 7 << "\"   # entry " << i << "\n";
    }
  }
  ~BenchFiles() {
    unlink(input.c_str());
    unlink(output.c_str());
    rmdir(dir.c_str());
  }
};

// Built on the first call, which both benchmarks make ahead of their timed loop, and removed at
// program exit.
const BenchFiles &Files() {
  static BenchFiles files;
  return files;
}

void BM_Dictionary_LoadGetWrite(benchmark::State &state) {
  const BenchFiles &f = Files();
  for (auto _ : state) {
    Dictionary *dict = Dictionary_Create();
    if (!Dictionary_Load(dict, f.input.c_str(), 0)) {
      state.SkipWithError("load failed");
      break;
    }
    int64_t sum = 0;
    for (int i = 0; i < kEntries; i++) {
      // Asks for DEVICE where the file says device, so the lookup has to ignore case. The baseline
      // does the same work through Lower.
      sum += Dictionary_GetIntFmt(dict, 0, "DEVICE%d.value", i);
    }
    // Sets device0.value to 1 (it was 0 in the file), matching the baseline's change, so a written
    // dictionary differs from the loaded one.
    Dictionary_SetIntFmt(dict, 1, "device%d.value", 0);
    if (state.range(0) != 0 && !Dictionary_Write(dict, f.output.c_str())) {
      state.SkipWithError("write failed");
    }
    benchmark::DoNotOptimize(sum);
    Dictionary_Free(dict);
  }
}
BENCHMARK(BM_Dictionary_LoadGetWrite)
    ->ArgName("write")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// name = "value" with the quotes and comment dropped; no escapes, no checks.
void BM_Baseline_GetlineMap(benchmark::State &state) {
  const BenchFiles &f = Files();
  for (auto _ : state) {
    std::unordered_map<std::string, std::string> map;
    std::ifstream in(f.input);
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq == std::string::npos || line[0] == '#') {
        continue;
      }
      size_t ns = line.find_first_not_of(" \t");
      // For device3.value = "21" the name spans 0 to 12, eq is 14 and the quotes are at 16 and 19,
      // giving a 13-character name and the 2-character value 21.
      size_t ne = line.find_last_not_of(" \t", eq - 1);
      size_t q1 = line.find('"', eq);
      // A missing first quote is carried into q2, so the one test below covers both quotes.
      size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
      if (q2 == std::string::npos) {
        continue;
      }
      map.emplace(Lower(line.substr(ns, ne - ns + 1)), line.substr(q1 + 1, q2 - q1 - 1));
    }
    int64_t sum = 0;
    char name[64];
    for (int i = 0; i < kEntries; i++) {
      snprintf(name, sizeof name, "DEVICE%d.value", i);
      auto it = map.find(Lower(name));
      sum += it == map.end() ? 0 : strtol(it->second.c_str(), nullptr, 0);
    }
    map["device0.value"] = "1";
    if (state.range(0) != 0) {
      std::string text;
      for (const auto &kv : map) {
        text += kv.first + " = \"" + kv.second + "\"\n";
      }
      // The same durability as the dictionary's replacement: written, then synced.
      int fd = open(f.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size() || fsync(fd) != 0) {
        state.SkipWithError("write failed");
      }
      if (fd >= 0) {
        close(fd);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Baseline_GetlineMap)->ArgName("write")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
