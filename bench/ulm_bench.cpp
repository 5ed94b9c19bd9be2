// The ulm library's string map against std::unordered_map<std::string, int>
// (1M distinct keys inserted, then each looked up once), and its string writer
// against std::string::append (10 MB in 20-byte pieces), in one run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmString.h"

namespace {

// Four timed loops form two pairs, and the two loops of a pair do the same work so that their
// rates can be compared. Keys() makes the key strings once, before either map loop starts its
// clock, and both loops only read them. Each iteration builds its container or text from empty and
// destroys it again, so growth and teardown are part of the time.
const int kKeys = 1000000;
const size_t kTextBytes = 10 * 1024 * 1024;
const int kPiece = 20;

const std::vector<std::string> &Keys() {
  // Built on the first call and kept until the program exits, so the pointers into these strings
  // that the REFER arguments carry outlive every map. Index 42 gives "/vm/42/config/name".
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    k.reserve(kKeys);
    for (int i = 0; i < kKeys; i++) {
      k.push_back("/vm/" + std::to_string(i) + "/config/name");
    }
    return k;
  }();
  return keys;
}

void BM_StringMapImpl(benchmark::State &state) {
  const std::vector<std::string> &keys = Keys();
  for (auto _ : state) {
    std::unique_ptr<ulm::StringLib::_StringMap> map(ulm::StringLib::NewStringMap(4, 20, 0.75f));
    for (int i = 0; i < kKeys; i++) {
      int32 v = i;
      map->Put(ulm::StringLib::String(ulm::StringLib::REFER, keys[i].data(), (int32)keys[i].size()),
               &v);
    }
    // The values 0 to 999,999 add up to 499,999,500,000, which needs more than 32 bits.
    int64_t sum = 0;
    for (int i = 0; i < kKeys; i++) {
      int32 v = 0;
      map->Get(ulm::StringLib::String(ulm::StringLib::REFER, keys[i].data(), (int32)keys[i].size()),
               &v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kKeys);
}
BENCHMARK(BM_StringMapImpl)->Unit(benchmark::kMillisecond);

void BM_UnorderedMap(benchmark::State &state) {
  const std::vector<std::string> &keys = Keys();
  for (auto _ : state) {
    std::unordered_map<std::string, int> map;
    for (int i = 0; i < kKeys; i++) {
      // operator[] stores its own copy of each key, and with no reserve the table rehashes as it
      // grows.
      map[keys[i]] = i;
    }
    int64_t sum = 0;
    for (int i = 0; i < kKeys; i++) {
      auto it = map.find(keys[i]);
      sum += it != map.end() ? it->second : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kKeys);
}
BENCHMARK(BM_UnorderedMap)->Unit(benchmark::kMillisecond);

void BM_StringWriter(benchmark::State &state) {
  const char piece[kPiece + 1] = "0123456789abcdefghij";
  for (auto _ : state) {
    std::unique_ptr<ulm::IO::StringWriter> w(ulm::IO::NewStringWriter());
    // 10,485,760 bytes divide evenly by 20, so this makes 524,288 writes and the total is exactly
    // kTextBytes.
    for (size_t n = 0; n < kTextBytes; n += kPiece) {
      w->Write(piece, kPiece);
    }
    ulm::StringLib::String text;
    w->GetString(ulm::StringLib::ADOPT, text);
    benchmark::DoNotOptimize(text.GetChars());
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)kTextBytes);
}
BENCHMARK(BM_StringWriter)->Unit(benchmark::kMillisecond);

void BM_StdStringAppend(benchmark::State &state) {
  const char piece[kPiece + 1] = "0123456789abcdefghij";
  for (auto _ : state) {
    // Nothing is reserved, so the reallocations while the string grows are timed.
    std::string text;
    for (size_t n = 0; n < kTextBytes; n += kPiece) {
      text.append(piece, kPiece);
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)kTextBytes);
}
BENCHMARK(BM_StdStringAppend)->Unit(benchmark::kMillisecond);

} // namespace
