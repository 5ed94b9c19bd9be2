// The host's ls command over a folder of 10,000 files with the filter "*",
// from the command's write to its final status, against a readdir and stat
// loop over the same folder that keeps the names and kinds in a vector.
// Counters: "items" the entries listed (".." and "." included), "dbNodes" the
// database nodes the listing holds, and "dbBytesPerItem" the bytes of the
// database's heap the listing keeps per entry, beside "heapPerItem", the heap
// of the loop's vector (0 in a build whose allocator the sanitizers replace).
#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/vmdb/memAlloc.h"
#include "lib/vmdb/regionHeap.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmhostsvcs/vmhs.h"

namespace {

const int kEntries = 10000;

// A folder of kEntries files with names like the files of a VM folder.
struct Folder {
  qtest::TempDir dir;
  std::string path;
  Folder() {
    dir.Make("/tmp/vmhsLsBenchXXXXXX");
    path = dir.Dir() + "/vms";
    mkdir(path.c_str(), 0755);
    for (int i = 0; i < kEntries; i++) {
      char name[64];
      snprintf(name, sizeof name, "/vm%05d-s%03d.qdsk", i, i % 1000);
      qtest::WriteFile(path + name, "");
    }
  }
};

Folder &TheFolder() {
  static Folder folder;
  return folder;
}

// The payload bytes in use in the heap that holds this process's databases.
double DbBytes() {
  RegionHeapStats stats = {};
  RegionHeap_Check(MemAllocator_PrivateRegion(), &stats);
  return (double)stats.usedBytes;
}

void BM_Ls(benchmark::State &state) {
  Folder &folder = TheFolder();
  qtest::TempDir home;
  home.Make("/tmp/vmhsLsHomeXXXXXX");
  qtest::ScopedEnv homeEnv("HOME", home.Dir().c_str());
  VmdbTestPoll loop;
  VmdbDb *db = nullptr;
  Vmdb_AllocDb(&db);
  VMHSState *vmhs = nullptr;
  VMHS_Init(db, loop.poll(), nullptr, nullptr, VMHS_FLAG_SINGLE_USER, &vmhs, nullptr);
  char hostPath[VMDB_MAX_PATH];
  VMHS_GetLocalHostPath(vmhs, hostPath);
  std::string base = std::string(hostPath) + "util/file/cmd/##";
  VmdbCtx *ctx = nullptr;
  Vmdb_AllocCtx(db, &ctx);
  double nodes = 0;
  double heap = 0;
  for (auto _ : state) {
    state.PauseTiming();
    double before = DbBytes();
    state.ResumeTiming();
    char rel[VMDB_MAX_PATH];
    char elem[VMDB_MAX_PATH];
    Vmdb_NewArrayIndex(ctx, base.c_str(), rel);
    Vmdb_GetAbsPath(ctx, rel, elem);
    std::string op = std::string(elem) + "op/ls/";
    Vmdb_BeginTransaction(ctx);
    Vmdb_Set(ctx, (std::string(elem) + "op/").c_str(), "ls");
    Vmdb_Set(ctx, (op + "in/dir/").c_str(), folder.path.c_str());
    Vmdb_Set(ctx, (op + "in/filter/").c_str(), "*");
    Vmdb_EndTransaction(ctx, TRUE);
    std::string status = std::string(elem) + "status/";
    while (VmdbTestRead(ctx, status.c_str()) != "done") {
      loop.RunOnce(10);
    }
    state.PauseTiming();
    heap = DbBytes() - before;
    nodes = Vmdb_CountNodes(db, (op + "out/item/").c_str(), FALSE);
    Vmdb_Unset(ctx, elem);
    loop.RunUntilIdle();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kEntries + 2));
  state.counters["items"] = kEntries + 2;
  state.counters["dbNodes"] = nodes;
  state.counters["dbBytesPerItem"] = heap / (kEntries + 2);
  Vmdb_FreeCtx(ctx);
  VMHS_Exit(vmhs);
  loop.RunUntilIdle();
  Vmdb_FreeDb(db);
}
BENCHMARK(BM_Ls)->Unit(benchmark::kMillisecond)->Iterations(5);

struct Entry {
  std::string name;
  bool isDir;
};

void BM_Ls_ReaddirStat(benchmark::State &state) {
  Folder &folder = TheFolder();
  double heap = 0;
  size_t items = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    std::vector<Entry> entries;
    DIR *d = opendir(folder.path.c_str());
    for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
      struct stat st;
      bool isDir = stat((folder.path + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      entries.push_back({e->d_name, isDir});
    }
    closedir(d);
    heap = (double)mallinfo2().uordblks - (double)before;
    items = entries.size();
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.counters["items"] = (double)items;
  state.counters["heapPerItem"] = heap / (double)items;
}
BENCHMARK(BM_Ls_ReaddirStat)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
