// The query command: one query over 10, 100 and 1,000 "/vm/#" elements with
// four tuple paths, filed in a slot and answered by the module on the poll
// loop (without a filter, and with one that every element meets), against a
// plain loop of Vmdb_Get over the same elements and paths.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/vmdb/vmdbCmdMod.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace {

// Each benchmark builds a Tree, a database whose elements all carry the four tuples named here,
// and then times reading those tuples back. Tree::Query files a command in a new slot, commits,
// and runs the poll loop until it is idle, by which time the slot's status has to read "done".
// BM_PlainGetLoop uses the same Tree but asks for the paths itself, so the difference is the cost
// of going through the command.
const char *const kTuples[] = {"cfgPath", "name", "state", "host"};

struct Tree {
  VmdbTestPoll loop;
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  VmdbCmdMod *mod = nullptr;

  explicit Tree(int vms) {
    Vmdb_AllocDb(&db);
    Vmdb_AllocCtx(db, &ctx);
    for (const char *p : {"/vm/", "/vm/#/"}) {
      VmdbDecl_Node(db, "", p, 1, VMDB_SCHEMA_NODE, NULL);
    }
    for (const char *t : kTuples) {
      VmdbDecl_Node(db, "/vm/#/", t, 1, VMDB_SCHEMA_STR, NULL);
    }
    Vmdb_BeginTransaction(ctx);
    for (int i = 1; i <= vms; i++) {
      char vm[32];
      // The index is written in hexadecimal, so the tenth element is "/vm/#a/".
      snprintf(vm, sizeof vm, "/vm/#%x/", i);
      for (const char *t : kTuples) {
        Vmdb_Set(ctx, (std::string(vm) + t + "/").c_str(), (std::string(t) + "-value").c_str());
      }
    }
    Vmdb_EndTransaction(ctx, TRUE);
    VmdbCmdMod_Init(ctx, loop.poll(), &mod);
  }

  ~Tree() {
    // The module goes first and the loop is drained while the context and database still exist;
    // only then are those freed.
    VmdbCmdMod_Exit(mod);
    loop.RunUntilIdle();
    Vmdb_FreeCtx(ctx);
    Vmdb_FreeDb(db);
  }

  // One query, answered; the slot removed afterwards (not timed).
  bool Query(benchmark::State &state, const char *filter) {
    char elem[VMDB_MAX_PATH];
    // The slot and all its input are written in one transaction, so the query becomes visible as a
    // whole.
    Vmdb_BeginTransaction(ctx);
    Vmdb_NewArrayIndex(ctx, "/db/info/cmd/##/", elem);
    std::string slot = "/" + std::string(elem);
    std::string in = slot + "op/query/in/";
    Vmdb_Set(ctx, (slot + "op/").c_str(), "query");
    Vmdb_Set(ctx, (in + "searchPath/").c_str(), "/vm/#");
    if (filter != NULL) {
      Vmdb_Set(ctx, (in + "filter/").c_str(), filter);
    }
    int n = 1;
    for (const char *t : kTuples) {
      Vmdb_Set(ctx, (in + "tuplePath/#" + std::to_string(n++) + "/").c_str(), t);
    }
    Vmdb_EndTransaction(ctx, TRUE);
    loop.RunUntilIdle();
    state.PauseTiming();
    bool done = VmdbTestRead(ctx, (slot + "status/").c_str()) == "done";
    // Without this each iteration would leave a slot behind, and later queries would run beside a
    // growing number of old ones.
    Vmdb_Unset(ctx, slot.c_str());
    state.ResumeTiming();
    return done;
  }
};

void QueryBench(benchmark::State &state, const char *filter) {
  Tree tree((int)state.range(0));
  for (auto _ : state) {
    if (!tree.Query(state, filter)) {
      state.SkipWithError("the query failed");
      break;
    }
  }
  state.counters["elements"] = (double)state.range(0);
}

void BM_QueryCommand(benchmark::State &state) {
  QueryBench(state, NULL);
}
BENCHMARK(BM_QueryCommand)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_QueryCommandWithFilter(benchmark::State &state) {
  // This literal must match the value that Tree's constructor stores, the tuple name followed by
  // "-value".
  QueryBench(state, "$cfgPath = \"cfgPath-value\"");
}
BENCHMARK(BM_QueryCommandWithFilter)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_PlainGetLoop(benchmark::State &state) {
  Tree tree((int)state.range(0));
  // The path strings are made before the clock starts; 1,000 elements give 4,000 reads in each
  // iteration.
  std::vector<std::string> paths;
  for (int i = 1; i <= state.range(0); i++) {
    char vm[32];
    snprintf(vm, sizeof vm, "/vm/#%x/", i);
    for (const char *t : kTuples) {
      paths.push_back(std::string(vm) + t + "/");
    }
  }
  char buf[VMDB_MAX_PATH];
  for (auto _ : state) {
    for (const std::string &p : paths) {
      benchmark::DoNotOptimize(Vmdb_Get(tree.ctx, p.c_str(), buf, sizeof buf));
    }
  }
  state.counters["elements"] = (double)state.range(0);
}
BENCHMARK(BM_PlainGetLoop)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace
