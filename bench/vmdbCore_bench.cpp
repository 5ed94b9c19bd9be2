// The database core on 100,000 tuples against std::map<std::string, std::string>:
// a get, a set in a transaction of its own, and one commit of 1,000 sets; the
// database memory per tuple; and commits per second, each delivered to 1 or 10
// watching contexts on a poll loop.
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/vmdb/regionHeap.h"
#include "lib/vmdb/vmdbInt.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace {

// The benchmarks share one Data object, which TheData() builds on first use and which holds the
// same tuples in a database and in a map. The get and set loops walk d.order with an index that
// wraps, so the database and the map are visited in the same shuffled sequence. Sets change the
// shared values, so a later benchmark finds what an earlier one left, though the paths stay the
// same. The memory per tuple is worked out while Data is built, and the watcher benchmark adds its
// own contexts to that database for its duration.
const int kTuples = 100000;

std::string TuplePath(int i) {
  char buf[64];
  // Indexes are hexadecimal and start at 1: i = 0 gives "/bench/#1/value/" and i = 99,999 gives
  // "/bench/#186a0/value/".
  snprintf(buf, sizeof buf, "/bench/#%x/value/", i + 1);
  return buf;
}

std::string TupleValue(int i) {
  return "value-" + std::to_string(i);
}

// Bytes of database memory in use, block headers included.
uint64 PrivateBytesInUse(uint32 *freeBlocks = nullptr) {
  RegionHeapStats stats;
  // A non-NULL result yields 0 bytes and leaves *freeBlocks as it was, so the caller sets it
  // beforehand.
  if (RegionHeap_Check(MemAllocator_PrivateRegion(), &stats) != NULL) {
    return 0;
  }
  if (freeBlocks != nullptr) {
    *freeBlocks = stats.freeBlocks;
  }
  return stats.usedBytes + (uint64)stats.usedBlocks * REGION_HEAP_BLOCK_HEADER_SIZE;
}

// One database and one map with the same 100,000 tuples, built once.
struct Data {
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  std::map<std::string, std::string> map;
  std::vector<std::string> paths;
  std::vector<int> order; // a fixed random visiting order
  double bytesPerTuple = 0;
  double freshDbBytes = 0; // a new database with one context

  Data() {
    uint64 before = PrivateBytesInUse();
    Vmdb_AllocDb(&db);
    Vmdb_AllocCtx(db, &ctx);
    uint64 empty = PrivateBytesInUse();
    VmdbSchemaInfo info = {};
    info.flags = 7;
    info.type = VMDB_SCHEMA_NODE;
    Vmdb_DeclareSchema(db, "/bench/", &info);
    Vmdb_DeclareSchema(db, "/bench/#/", &info);
    info.type = VMDB_SCHEMA_STR;
    Vmdb_DeclareSchema(db, "/bench/#/value/", &info);
    // Taken after the schema and before the first tuple, so that bytesPerTuple leaves the
    // declarations out.
    uint64 declared = PrivateBytesInUse();
    for (int i = 0; i < kTuples; i++) {
      paths.push_back(TuplePath(i));
    }
    // This makes 100 transactions of 1,000 sets; kTuples has to stay a multiple of 1,000 or the
    // inner loop would run past the end of paths.
    for (int i = 0; i < kTuples; i += 1000) {
      Vmdb_BeginTransaction(ctx);
      for (int j = i; j < i + 1000; j++) {
        Vmdb_Set(ctx, paths[j].c_str(), TupleValue(j).c_str());
      }
      Vmdb_EndTransaction(ctx, TRUE);
    }
    bytesPerTuple = (double)(PrivateBytesInUse() - declared) / kTuples;
    freshDbBytes = (double)(empty - before);
    for (int i = 0; i < kTuples; i++) {
      map[paths[i]] = TupleValue(i);
      order.push_back(i);
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
  }
};

Data &TheData() {
  static Data d;
  return d;
}

void BM_VmdbGet(benchmark::State &state) {
  Data &d = TheData();
  char buf[64];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Vmdb_Get(d.ctx, d.paths[d.order[i]].c_str(), buf, sizeof buf));
    i = (i + 1) % kTuples;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VmdbGet);

void BM_MapGet(benchmark::State &state) {
  Data &d = TheData();
  size_t i = 0;
  for (auto _ : state) {
    // The result is used without a test for end() because every path in paths was put in the map
    // by Data's constructor.
    auto it = d.map.find(d.paths[d.order[i]]);
    benchmark::DoNotOptimize(it->second.data());
    i = (i + 1) % kTuples;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapGet);

void BM_VmdbSetOwnTransaction(benchmark::State &state) {
  Data &d = TheData();
  size_t i = 0;
  uint64 n = 0;
  for (auto _ : state) {
    // The counter gives each set of a run a different value, so a tuple reached again after the
    // index wraps gets a new one.
    std::string v = "s" + std::to_string(n++);
    benchmark::DoNotOptimize(Vmdb_Set(d.ctx, d.paths[d.order[i]].c_str(), v.c_str()));
    i = (i + 1) % kTuples;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VmdbSetOwnTransaction);

void BM_MapSet(benchmark::State &state) {
  Data &d = TheData();
  size_t i = 0;
  uint64 n = 0;
  for (auto _ : state) {
    d.map[d.paths[d.order[i]]] = "s" + std::to_string(n++);
    i = (i + 1) % kTuples;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapSet);

void BM_VmdbCommit1000Sets(benchmark::State &state) {
  Data &d = TheData();
  size_t i = 0;
  uint64 n = 0;
  for (auto _ : state) {
    Vmdb_BeginTransaction(d.ctx);
    for (int j = 0; j < 1000; j++) {
      std::string v = "c" + std::to_string(n++);
      Vmdb_Set(d.ctx, d.paths[d.order[i]].c_str(), v.c_str());
      i = (i + 1) % kTuples;
    }
    benchmark::DoNotOptimize(Vmdb_EndTransaction(d.ctx, TRUE));
  }
  // An item is one set, not one commit, which makes the rate comparable with BM_Map1000Sets.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_VmdbCommit1000Sets)->Unit(benchmark::kMicrosecond);

void BM_Map1000Sets(benchmark::State &state) {
  Data &d = TheData();
  size_t i = 0;
  uint64 n = 0;
  for (auto _ : state) {
    for (int j = 0; j < 1000; j++) {
      d.map[d.paths[d.order[i]]] = "c" + std::to_string(n++);
      i = (i + 1) % kTuples;
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Map1000Sets)->Unit(benchmark::kMicrosecond);

void BM_VmdbBytesPerTuple(benchmark::State &state) {
  Data &d = TheData();
  // Nothing is measured here: the single iteration only lets the figures stored in Data be
  // reported.
  for (auto _ : state) {
    benchmark::DoNotOptimize(&d);
  }
  state.counters["bytesPerTuple"] = d.bytesPerTuple;
  state.counters["freshDbBytes"] = d.freshDbBytes;
}
BENCHMARK(BM_VmdbBytesPerTuple)->Iterations(1);

void WatchCallback(void *data, void *, VmdbChange *changes) {
  uint64 *seen = static_cast<uint64 *>(data);
  // One call may carry several changes, so the list is counted rather than the calls.
  for (VmdbChange *c = changes; c != nullptr; c = c->next) {
    (*seen)++;
  }
}

// One commit of one set, delivered to every watcher before the next one.
void BM_VmdbCommitWatched(benchmark::State &state) {
  Data &d = TheData();
  VmdbTestPoll poll;
  std::vector<VmdbCtx *> watchers;
  uint64 seen = 0;
  for (int w = 0; w < state.range(0); w++) {
    VmdbCtx *c;
    Vmdb_AllocCtx(d.db, &c);
    Vmdb_SetCtxParam(c, VMDB_P_CALLBACK_FN, (UPtr)&WatchCallback);
    // Every watcher adds to the same counter, which the callback receives as its data argument.
    Vmdb_SetCtxParam(c, VMDB_P_CALLBACK_CTX, (UPtr)&seen);
    Vmdb_PollRegister(c, poll.poll());
    Vmdb_RegisterCallback(c, "/bench/#/", VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST, nullptr);
    watchers.push_back(c);
  }
  size_t i = 0;
  uint64 n = 0;
  for (auto _ : state) {
    std::string v = "w" + std::to_string(n++);
    Vmdb_Set(d.ctx, d.paths[d.order[i]].c_str(), v.c_str());
    poll.RunUntilIdle();
    i = (i + 1) % kTuples;
  }
  uint32 freeBlocks = 0;
  PrivateBytesInUse(&freeBlocks);
  state.counters["heapFreeBlocks"] = freeBlocks;
  state.SetItemsProcessed(state.iterations());
  // kIsRate divides the total by the measured time, giving changes delivered per second over all
  // watchers.
  state.counters["deliveries"] = benchmark::Counter((double)seen, benchmark::Counter::kIsRate);
  // The contexts are freed here while poll and seen, which they were given, are still alive.
  for (VmdbCtx *c : watchers) {
    Vmdb_FreeCtx(c);
  }
}
BENCHMARK(BM_VmdbCommitWatched)->Arg(1)->Arg(10);

} // namespace
