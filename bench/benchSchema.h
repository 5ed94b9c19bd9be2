// Shared pieces of the schema benchmarks: the database memory in use, and the
// paths and records a declaration added, for the std::map baselines.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/vmdb/memAlloc.h"
#include "lib/vmdb/regionHeap.h"
#include "lib/vmdb/vmdb.h"

namespace qbench {

struct SchemaRecord {
  uint32 flags;
  int32 type;
  std::string def;
};

// Bytes of database memory in use, block headers included.
inline uint64 PrivateBytesInUse() {
  RegionHeapStats stats;
  if (RegionHeap_Check(MemAllocator_PrivateRegion(), &stats) != NULL) {
    return 0;
  }
  return stats.usedBytes + (uint64)stats.usedBlocks * REGION_HEAP_BLOCK_HEADER_SIZE;
}

// The schema paths below path, in byte order, appended to keys.
inline void SchemaPaths(VmdbDb *db, const char *path, std::vector<std::string> *keys) {
  VmdbDb_ForEach(
      db, path, TRUE,
      [](void *data, const char *, const char *key, const void *) {
        ((std::vector<std::string> *)data)->push_back(key);
        return 0;
      },
      keys);
}

// The records of the given schema paths.
inline std::vector<std::pair<std::string, SchemaRecord>>
SchemaRecords(VmdbDb *db, const std::vector<std::string> &keys) {
  std::vector<std::pair<std::string, SchemaRecord>> out;
  for (const std::string &k : keys) {
    VmdbSchemaInfo info;
    if (Vmdb_GetSchema(db, k.c_str(), &info) == VMDB_S_OK) {
      out.push_back({k, {info.flags, info.type, info.defaultValue ? info.defaultValue : ""}});
      Vmdb_FreeSchemaInfo(db, &info);
    }
  }
  return out;
}

// "nodes", and "nodesPerSecond" over the timed part of all iterations.
inline void SetNodeCounters(benchmark::State &state, int32 nodes) {
  state.counters["nodes"] = nodes;
  state.counters["nodesPerSecond"] = benchmark::Counter((double)nodes * (double)state.iterations(),
                                                        benchmark::Counter::kIsRate);
}

// The baseline of a declaration: the same paths and records into a map.
inline void RecordsIntoStdMap(benchmark::State &state,
                              const std::vector<std::pair<std::string, SchemaRecord>> &records) {
  for (auto _ : state) {
    std::map<std::string, SchemaRecord> map;
    for (const auto &r : records) {
      map.emplace(r.first, r.second);
    }
    benchmark::DoNotOptimize(map);
  }
  SetNodeCounters(state, (int32)records.size());
}

} // namespace qbench
