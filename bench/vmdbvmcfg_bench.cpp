// A VM's configuration file of 300 keys (40 of them mapped to the value
// node, every one copied into the raw key list) loaded into a VM node emptied
// before each run, and written back with one changed value, against
// Dictionary_Load and Dictionary_Write of the same file: the ratio is what the
// mapping and the tree cost over the file itself. The database with the host's
// schema is made once; emptying the VM node is not timed.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "lib/dict/dictionary.h"
#include "lib/testing/tempDir.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdbschema/vmhsSchema.h"
#include "lib/vmdbvmcfg/vmdbVmCfg.h"

namespace {

const char kVM[] = "/vm/#1/";
const char kCfgVal[] = "/vm/#1/rux/cfgState/val/";

struct Fixture {
  qtest::TempDir dir;
  std::string file;
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;

  Fixture() {
    dir.Make("/tmp/vmdbvmcfgBenchXXXXXX");
    file = dir.Path("bench.rux");
    std::string text = "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                       "displayName = \"Bench VM\"\nguestOS = \"other26xlinux\"\n"
                       "annotation = \"a\"\nautostart = \"poweron\"\nworkingDir = \"/work\"\n"
                       "priority.grabbed = \"idle\"\npowerType.reset = \"soft\"\n"
                       "sharedFolder.maxNum = \"4\"\n";
    int keys = 10;
    for (int i = 0; i < 4; i++, keys += 4) {
      char folder[256];
      snprintf(folder, sizeof folder,
               "sharedFolder%d.present = \"TRUE\"\nsharedFolder%d.hostPath = \"/share/%d\"\n"
               "sharedFolder%d.guestName = \"s%d\"\nsharedFolder%d.enabled = \"TRUE\"\n",
               i, i, i, i, i, i);
      text += folder;
    }
    static const char *const kIsolation[] = {"dnd",   "shfs",    "getMhz", "copy",
                                             "paste", "getTime", "log",    "getInfo"};
    for (const char *name : kIsolation) {
      text += std::string("isolation.tools.") + name + ".disable = \"TRUE\"\n";
      keys++;
    }
    static const char *const kOpt[] = {
        "gui.exitAtPowerOff",       "logging", "debug", "templateVM", "toolScripts.afterResume",
        "toolScripts.beforeSuspend"};
    for (const char *name : kOpt) {
      text += std::string(name) + " = \"TRUE\"\n";
      keys++;
    }
    for (int i = 0; keys < 300; i++, keys++) {
      text += "ethernet" + std::to_string(i / 10) + ".option" + std::to_string(i % 10) +
              " = \"value " + std::to_string(i) + "\"\n";
    }
    qtest::WriteFile(file, text);
    Vmdb_AllocDb(&db);
    VmdbSchema_RunTopLevel(db, VMDB_SCHEMA_START_REDUCED);
    Vmdb_AllocCtx(db, &ctx);
  }
  ~Fixture() {
    Vmdb_FreeCtx(ctx);
    Vmdb_FreeDb(db);
  }

  bool Load() {
    char *err = nullptr;
    VmdbResult ret = VmdbVmCfg_ReadVM(ctx, kVM, file.c_str(), nullptr, nullptr, &err);
    free(err);
    return ret >= 0;
  }
};

Fixture &TheFixture() {
  static Fixture f;
  return f;
}

void BM_LoadIntoFreshTree(benchmark::State &state) {
  Fixture &f = TheFixture();
  for (auto _ : state) {
    state.PauseTiming();
    Vmdb_Unset(f.ctx, kVM);
    state.ResumeTiming();
    if (!f.Load()) {
      state.SkipWithError("load failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 300);
}
BENCHMARK(BM_LoadIntoFreshTree)->Unit(benchmark::kMicrosecond);

void BM_DictionaryLoad(benchmark::State &state) {
  Fixture &f = TheFixture();
  for (auto _ : state) {
    Dictionary *dict = Dictionary_Create();
    if (!Dictionary_Load(dict, f.file.c_str(), 0)) {
      state.SkipWithError("load failed");
    }
    Dictionary_Free(dict);
  }
  state.SetItemsProcessed(state.iterations() * 300);
}
BENCHMARK(BM_DictionaryLoad)->Unit(benchmark::kMicrosecond);

// The annotation changes between two values, so every write-back writes.
void BM_WriteBackOneKey(benchmark::State &state) {
  Fixture &f = TheFixture();
  Vmdb_Unset(f.ctx, kVM);
  if (!f.Load()) {
    state.SkipWithError("load failed");
    return;
  }
  std::string annotation = std::string(kCfgVal) + "annotation";
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Vmdb_Set(f.ctx, annotation.c_str(), n++ % 2 == 0 ? "b" : "a");
    state.ResumeTiming();
    char *err = nullptr;
    VmdbResult ret = VmdbVmCfg_UpdateVMCfg(f.ctx, f.file.c_str(), TRUE, nullptr, nullptr, kCfgVal,
                                           NULL, 8, 4, &err);
    free(err);
    if (ret < 0) {
      state.SkipWithError("write-back failed");
      break;
    }
  }
}
BENCHMARK(BM_WriteBackOneKey)->Unit(benchmark::kMicrosecond);

// The baseline of the write-back: the file loaded, one value changed, the
// file written.
void BM_DictionaryLoadAndWrite(benchmark::State &state) {
  Fixture &f = TheFixture();
  int n = 0;
  for (auto _ : state) {
    Dictionary *dict = Dictionary_Create();
    Dictionary_Load(dict, f.file.c_str(), 0);
    Dictionary_SetStringFmt(dict, n++ % 2 == 0 ? "b" : "a", "%s", "annotation");
    if (!Dictionary_Write(dict, f.file.c_str())) {
      state.SkipWithError("write failed");
    }
    Dictionary_Free(dict);
  }
}
BENCHMARK(BM_DictionaryLoadAndWrite)->Unit(benchmark::kMicrosecond);

} // namespace
