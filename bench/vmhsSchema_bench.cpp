// The top-level run of host services (VmdbSchema_RunTopLevel) into a fresh
// database, full (about 26,800 nodes) and reduced (about 11,300, without the
// projects and hot-fixes), 20 runs each: time, nodes per second and the
// database memory the run adds, against a std::map filled with the same paths
// and records. And one alias copy of the project value alone (about 5,200
// nodes: the "val" of a request on a project's state, with its words set over
// the copy), as the request queue's builder makes it. Creating and freeing
// the databases is not timed.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchSchema.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdbschema/projSchema.h"
#include "lib/vmdbschema/vmhsSchema.h"

namespace {

// The paths and records a run declares, in byte order.
std::vector<std::pair<std::string, qbench::SchemaRecord>> RunRecords(uint32 startFlags) {
  VmdbDb *db = nullptr;
  Vmdb_AllocDb(&db);
  std::vector<std::string> fresh;
  qbench::SchemaPaths(db, "/", &fresh);
  const std::set<std::string> before(fresh.begin(), fresh.end());
  VmdbSchema_RunTopLevel(db, startFlags);
  std::vector<std::string> all;
  qbench::SchemaPaths(db, "/", &all);
  std::vector<std::string> keys;
  for (const std::string &k : all) {
    if (before.count(k) == 0) {
      keys.push_back(k);
    }
  }
  std::vector<std::pair<std::string, qbench::SchemaRecord>> out = qbench::SchemaRecords(db, keys);
  Vmdb_FreeDb(db);
  return out;
}

// Per iteration a fresh database, prepare(db) untimed, then timed(db), which
// answers FALSE on a failure; the counters give what timed added.
template <typename Prepare, typename Timed>
void OnFreshDbs(benchmark::State &state, Prepare prepare, Timed timed) {
  int32 nodes = 0;
  uint64 bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    VmdbDb *db = nullptr;
    Vmdb_AllocDb(&db);
    prepare(db);
    int32 before = Vmdb_CountNodes(db, "/", TRUE);
    uint64 used = qbench::PrivateBytesInUse();
    state.ResumeTiming();
    Bool ok = timed(db);
    state.PauseTiming();
    if (!ok) {
      state.SkipWithError("declaration failed");
    }
    nodes = Vmdb_CountNodes(db, "/", TRUE) - before;
    bytes = qbench::PrivateBytesInUse() - used;
    Vmdb_FreeDb(db);
    state.ResumeTiming();
  }
  qbench::SetNodeCounters(state, nodes);
  state.counters["dbBytes"] = (double)bytes;
  state.counters["bytesPerNode"] = nodes > 0 ? (double)bytes / nodes : 0;
}

void TopLevelRun(benchmark::State &state, uint32 startFlags) {
  OnFreshDbs(
      state, [](VmdbDb *) {},
      [startFlags](VmdbDb *db) { return VmdbSchema_RunTopLevel(db, startFlags) >= 0; });
}

void BM_FullRun(benchmark::State &state) {
  TopLevelRun(state, 0);
}
BENCHMARK(BM_FullRun)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ReducedRun(benchmark::State &state) {
  TopLevelRun(state, VMDB_SCHEMA_START_REDUCED);
}
BENCHMARK(BM_ReducedRun)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_FullPathsIntoStdMap(benchmark::State &state) {
  qbench::RecordsIntoStdMap(state, RunRecords(0));
}
BENCHMARK(BM_FullPathsIntoStdMap)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ReducedPathsIntoStdMap(benchmark::State &state) {
  qbench::RecordsIntoStdMap(state, RunRecords(VMDB_SCHEMA_START_REDUCED));
}
BENCHMARK(BM_ReducedPathsIntoStdMap)->Iterations(20)->Unit(benchmark::kMillisecond);

// "/p/val/" with a whole project value and "/p/req/#/" beside it, as a
// project's state stands when its request queue is declared.
const VmdbSchemaRow kStateRows[] = {
    VMDB_ROW("p", NODE, VMDB_INH, NULL),
    VMDB_ROW("p/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("p/val/", VMDB_INH, &vmdbSchemaProjValTable),
    VMDB_ROW("p/req", NODE, 7, NULL),
    VMDB_ROW("p/req/#", NODE, 7, NULL),
};
const VmdbSchemaTable kState = VMDB_SCHEMA_TABLE(kStateRows, VMDB_INH);

void BM_ProjectValueAliasCopy(benchmark::State &state) {
  VmdbDeclCtx ctx;
  OnFreshDbs(
      state,
      [&ctx](VmdbDb *db) {
        VmdbDeclCtx_Init(&ctx, db, "/");
        VmdbSchema_RunTable(&ctx, &kState);
        strcpy(ctx.path, "/p/req/#/");
      },
      [&ctx](VmdbDb *) {
        VMDB_DECL_ALIAS(&ctx, "val", "../../../val");
        VmdbDeclCtx_SetSubtreeFlags(&ctx, 7);
        return ctx.status >= 0;
      });
}
BENCHMARK(BM_ProjectValueAliasCopy)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
