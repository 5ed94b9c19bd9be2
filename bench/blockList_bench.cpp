// Offset translation of the block-list client: BlockList_Map over a map of
// 100,000 extents (of uneven lengths, spread over 16 LUNs) against
// std::upper_bound over the same sorted start offsets, the search it is built
// on. Both look up the same pseudo-random offsets in the same order.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <vector>

#include "lib/blockList/blockList.h"
#include "lib/blockList/blockListInt.h"
#include "lib/blockList/blockListProto.h"

namespace {

// Registers a stub protocol whose callbacks hand the client a synthetic extent map, so the lookups
// need no server or real LUN. One static map, built on first use, feeds both benchmarks: the
// client copies its record through the get-map callback, the plain search reads its start offsets,
// and both use its probes. The client side must register the protocol, initialize and get the map
// before looking up, then undo those steps in reverse.
const size_t kExtents = 100000;
const size_t kLuns = 16;
const size_t kProbes = 4096;

struct BenchMap {
  BlockListMapRecord record;
  std::vector<uint64> starts;
  std::vector<uint64> probes;
  BenchMap() {
    record.luns.resize(kLuns);
    for (size_t i = 0; i < kLuns; i++) {
      record.luns[i].id = "lun" + std::to_string(i) + "/1";
      record.luns[i].protocol = 1;
    }
    // Extents lie end to end from offset 0, so starts is ascending and the map has no gaps. Extent
    // i goes to LUN i % 16, which leaves 6,250 on each.
    uint64 offset = 0;
    uint64 seed = 12345;
    for (size_t i = 0; i < kExtents; i++) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // The low bits of such a generator repeat quickly, so higher ones are taken. The remainder,
      // 0 to 63, gives lengths of 512 to 32,768 bytes.
      uint64 length = 512 * (1 + (seed >> 33) % 64);
      record.luns[i % kLuns].extents.push_back({offset, offset * 2, length});
      starts.push_back(offset);
      offset += length;
    }
    record.size = offset;
    for (size_t i = 0; i < kProbes; i++) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // The remainder keeps each probe below the mapped size, inside some extent.
      probes.push_back((seed >> 11) % offset);
    }
  }
};

const BenchMap &Map() {
  static BenchMap map;
  return map;
}

BlockListStatus BenchInit(const char *, const char *, const char *, const char *, void **state) {
  *state = nullptr;
  return 0;
}
void BenchDone(void *) {}
void BenchReportError(BlockListStatus, const char *) {}
BlockListStatus BenchGetMap(void *, int, const char *, BlockListMapRecord *map) {
  *map = Map().record;
  return 0;
}
BlockListStatus BenchRelease(void *, BlockListMapRecord *) {
  return 0;
}
const BlockListProtocolOps benchOps = {BenchInit,   BenchDone,    BenchReportError,
                                       BenchGetMap, BenchRelease, BenchRelease};

uint32 BenchOpenLun(BlockListHandle *, uint32, const char *, void **handle) {
  *handle = nullptr;
  return 0;
}
uint32 BenchCloseLun(BlockListHandle *, uint32, const char *, void *) {
  return 0;
}

void BM_BlockListMap(benchmark::State &state) {
  const BenchMap &map = Map();
  BlockList_RegisterProtocol(BLOCKLIST_PROTO_CORVEL, &benchOps);
  BlockListClient *client = nullptr;
  BlockListHandle *h = nullptr;
  if (BlockList_Init(BLOCKLIST_PROTO_CORVEL, "", "", "", &client) != 0 ||
      BlockList_GetMap(client, "bench", BLOCKLIST_MAP_VIRTDISK, 0, BenchOpenLun, BenchCloseLun,
                       &h) != 0) {
    state.SkipWithError("no map");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    void *lun = nullptr;
    uint64 lunOffset = 0, length = 0;
    BlockList_Map(h, map.probes[i++ % kProbes], &lun, &lunOffset, &length);
    benchmark::DoNotOptimize(lunOffset);
    benchmark::DoNotOptimize(length);
  }
  BlockList_Release(client, h);
  BlockList_Exit(client);
  // Google Benchmark may call this function several times to settle the iteration count, and each
  // call registers the ops anew.
  BlockListInt_UnregisterProtocol(BLOCKLIST_PROTO_CORVEL);
}
BENCHMARK(BM_BlockListMap);

void BM_UpperBound(benchmark::State &state) {
  const BenchMap &map = Map();
  size_t i = 0;
  for (auto _ : state) {
    uint64 offset = map.probes[i++ % kProbes];
    // With starts 0, 512 and 2048, offset 512 finds 2048 and steps back to 512. The first start is
    // 0, so the step never leaves the array.
    auto it = std::upper_bound(map.starts.begin(), map.starts.end(), offset) - 1;
    uint64 into = offset - *it;
    benchmark::DoNotOptimize(into);
  }
}
BENCHMARK(BM_UpperBound);

} // namespace
