// The VM tree (about 2,000 nodes, "--vm" of the schema dump) declared by
// VmdbSchema_DeclVM into a fresh database, as host services' private-database
// utilities pay it for every VM they open, against a std::map filled with the
// same paths and records; and the 298 nodes of a configuration value read
// through an unset request entry (each read goes through the alias to the
// current value) against the same reads of the value itself.
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchSchema.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdbschema/vmSchema.h"

namespace {

VmdbDb *VMTreeDb() {
  VmdbDb *db = nullptr;
  Vmdb_AllocDb(&db);
  const VmdbSchemaBuilder builders[] = {VmdbSchema_DeclVM};
  VmdbSchema_Run(db, "/", builders, 1);
  return db;
}

// The paths and records the builder declares, in byte order.
std::vector<std::pair<std::string, qbench::SchemaRecord>> VMTreeRecords() {
  VmdbDb *db = VMTreeDb();
  std::vector<std::string> keys;
  qbench::SchemaPaths(db, "/vm/", &keys);
  qbench::SchemaPaths(db, "/access/", &keys);
  std::vector<std::pair<std::string, qbench::SchemaRecord>> out = qbench::SchemaRecords(db, keys);
  Vmdb_FreeDb(db);
  return out;
}

void BM_DeclVMIntoFreshDb(benchmark::State &state) {
  int32 nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    VmdbDb *db = nullptr;
    Vmdb_AllocDb(&db);
    int32 before = Vmdb_CountNodes(db, "/", TRUE);
    state.ResumeTiming();
    const VmdbSchemaBuilder builders[] = {VmdbSchema_DeclVM};
    if (VmdbSchema_Run(db, "/", builders, 1) < 0) {
      state.SkipWithError("declaration failed");
    }
    state.PauseTiming();
    nodes = Vmdb_CountNodes(db, "/", TRUE) - before;
    Vmdb_FreeDb(db);
    state.ResumeTiming();
  }
  state.counters["nodes"] = nodes;
}
BENCHMARK(BM_DeclVMIntoFreshDb)->Iterations(50)->Unit(benchmark::kMicrosecond);

void BM_SamePathsIntoStdMap(benchmark::State &state) {
  qbench::RecordsIntoStdMap(state, VMTreeRecords());
}
BENCHMARK(BM_SamePathsIntoStdMap)->Iterations(50)->Unit(benchmark::kMicrosecond);

// The paths of element "#1" below a value root, templates made concrete.
std::vector<std::string> ValuePaths(VmdbDb *db, const std::string &root) {
  std::vector<std::string> keys;
  qbench::SchemaPaths(db, "/vm/#/rux/cfgState/val/", &keys);
  std::vector<std::string> out;
  const std::string tpl = "/vm/#/rux/cfgState/val/";
  for (const std::string &k : keys) {
    if (k == tpl) {
      continue;
    }
    std::string rest = k.substr(tpl.size());
    for (size_t at = rest.find("#/"); at != std::string::npos; at = rest.find("#/", at + 3)) {
      rest.replace(at, 2, "#1/");
    }
    out.push_back(root + rest);
  }
  return out;
}

void ReadAll(benchmark::State &state, bool throughRequest) {
  VmdbDb *db = VMTreeDb();
  VmdbCtx *ctx = nullptr;
  Vmdb_AllocCtx(db, &ctx);
  Vmdb_Set(ctx, "/vm/#1/rux/cfgState/val/name/", "bench");
  Vmdb_Set(ctx, "/vm/#1/rux/cfgState/req/#1/param/cmdPath/", "/vm/#1/cmd/##1/");
  std::vector<std::string> paths = ValuePaths(db, throughRequest ? "/vm/#1/rux/cfgState/req/#1/val/"
                                                                 : "/vm/#1/rux/cfgState/val/");
  char buf[VMDB_MAX_PATH];
  for (auto _ : state) {
    for (const std::string &p : paths) {
      benchmark::DoNotOptimize(Vmdb_Get(ctx, p.c_str(), buf, sizeof buf));
    }
  }
  state.counters["reads"] = (double)paths.size();
  Vmdb_FreeCtx(ctx);
  Vmdb_FreeDb(db);
}

void BM_ConfigurationThroughUnsetRequest(benchmark::State &state) {
  ReadAll(state, true);
}
BENCHMARK(BM_ConfigurationThroughUnsetRequest)->Unit(benchmark::kMicrosecond);

void BM_ConfigurationValueDirectly(benchmark::State &state) {
  ReadAll(state, false);
}
BENCHMARK(BM_ConfigurationValueDirectly)->Unit(benchmark::kMicrosecond);

} // namespace
