// Host services at scale:
// - managing 1,000 VMs of about 200 keys each, per VM, against Dictionary_Load
//   of the same files (the heap each managed VM keeps is the counter
//   "heapPerVM", which reads 0 in a build whose allocator the sanitizers
//   replace; "dbNodesPerVM" counts the database nodes of a managed VM);
// - publishing a 200-node snapshot tree, against reading the tree alone; the
//   counter "vmNodes" is the VM's node count after the runs, which stays that
//   of one tree when old elements are freed, and "heapGrowth" the heap the
//   runs left behind over one publication (0 too under the sanitizers);
// - an inline and a worker no-op command from its write to its final status,
//   against an empty commit that one watch sees and pthread_create plus join.
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/dict/dictionary.h"
#include "lib/snapshot/snapshot.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmhostsvcs/vmhs.h"
#include "lib/vmhostsvcs/vmhsCmd.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsSnapshot.h"

namespace {

std::string VmText(int n) {
  std::string text = "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                     "displayName = \"Bench VM " +
                     std::to_string(n) + "\"\nguestOS = \"other26xlinux\"\n";
  for (int i = 0; i < 196; i++) {
    text += "ethernet" + std::to_string(i / 10) + ".option" + std::to_string(i % 10) +
            " = \"value " + std::to_string(i) + "\"\n";
  }
  return text;
}

// Host services on a private database in a folder of their own.
struct Host {
  qtest::TempDir dir;
  std::unique_ptr<qtest::ScopedEnv> home;
  VmdbTestPoll loop;
  VmdbDb *db = nullptr;
  VMHSState *vmhs = nullptr;

  Host() {
    dir.Make("/tmp/vmhsBenchXXXXXX");
    mkdir((dir.Dir() + "/home").c_str(), 0700);
    home.reset(new qtest::ScopedEnv("HOME", (dir.Dir() + "/home").c_str()));
    Vmdb_AllocDb(&db);
    VMHS_Init(db, loop.poll(), nullptr, nullptr, VMHS_FLAG_SINGLE_USER, &vmhs, nullptr);
  }
  ~Host() {
    VMHS_Exit(vmhs);
    loop.RunUntilIdle();
    Vmdb_FreeDb(db);
  }
  std::string Path(const std::string &name) const { return dir.Dir() + "/" + name; }
};

void BM_ManageVMs(benchmark::State &state) {
  const int count = 1000;
  Host host;
  for (int i = 0; i < count; i++) {
    qtest::WriteFile(host.Path("vm" + std::to_string(i) + ".rux"), VmText(i));
  }
  size_t heap = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < count; i++) {
      char vm[VMDB_MAX_PATH];
      VMHS_ManageVM(host.vmhs, host.Path("vm" + std::to_string(i) + ".rux").c_str(), 0, 0, vm);
    }
    heap = mallinfo2().uordblks - before;
    state.PauseTiming();
    state.counters["dbNodesPerVM"] = (double)Vmdb_CountNodes(host.db, "/vm/", FALSE) / count;
    for (auto &kv : host.vmhs->vms) {
      VMHS_UnmanageVM(host.vmhs, kv.first.c_str(), TRUE);
    }
    host.loop.RunUntilIdle();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["heapPerVM"] = (double)heap / count;
}
BENCHMARK(BM_ManageVMs)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ManageVMs_DictionaryLoad(benchmark::State &state) {
  const int count = 1000;
  qtest::TempDir dir;
  dir.Make("/tmp/vmhsBenchXXXXXX");
  for (int i = 0; i < count; i++) {
    qtest::WriteFile(dir.Dir() + "/vm" + std::to_string(i) + ".rux", VmText(i));
  }
  size_t heap = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    std::vector<Dictionary *> dicts;
    for (int i = 0; i < count; i++) {
      Dictionary *d = Dictionary_Create();
      Dictionary_Load(d, (dir.Dir() + "/vm" + std::to_string(i) + ".rux").c_str(), 0);
      dicts.push_back(d);
    }
    heap = mallinfo2().uordblks - before;
    state.PauseTiming();
    for (Dictionary *d : dicts) {
      Dictionary_Free(d);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["heapPerVM"] = (double)heap / count;
}
BENCHMARK(BM_ManageVMs_DictionaryLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

// A chain of 200 snapshots, each the child of the one before.
std::string Vmsd(int count) {
  std::string text = "snapshot.lastUID = \"" + std::to_string(count) + "\"\nsnapshot.current = \"" +
                     std::to_string(count) + "\"\nsnapshot.numSnapshots = \"" +
                     std::to_string(count) + "\"\n";
  for (int i = 0; i < count; i++) {
    std::string s = "snapshot" + std::to_string(i) + ".";
    text += s + "uid = \"" + std::to_string(i + 1) + "\"\n" + s + "filename = \"s" +
            std::to_string(i + 1) + ".vmsn\"\n" + s + "displayName = \"Snapshot " +
            std::to_string(i + 1) + "\"\n";
    if (i > 0) {
      text += s + "parent = \"" + std::to_string(i) + "\"\n";
    }
  }
  return text;
}

void BM_PublishTree(benchmark::State &state) {
  Host host;
  qtest::WriteFile(host.Path("vm.rux"), "config.version = \"8\"\n");
  qtest::WriteFile(host.Path("vm.vmsd"), Vmsd(200));
  char vm[VMDB_MAX_PATH];
  VMHS_ManageVM(host.vmhs, host.Path("vm.rux").c_str(), 0, 0, vm);
  VmdbCtx *ctx = nullptr;
  Vmdb_AllocCtx(host.db, &ctx);
  VMHSSnapshotPublishTree(ctx, vm, nullptr);
  const size_t once = mallinfo2().uordblks;
  for (auto _ : state) {
    for (int i = 0; i < 100; i++) {
      VMHSSnapshotPublishTree(ctx, vm, nullptr);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.counters["vmNodes"] = Vmdb_CountNodes(host.db, vm, FALSE);
  state.counters["heapGrowth"] = (double)mallinfo2().uordblks - (double)once;
  Vmdb_FreeCtx(ctx);
}
BENCHMARK(BM_PublishTree)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PublishTree_SnapshotGetTree(benchmark::State &state) {
  qtest::TempDir dir;
  dir.Make("/tmp/vmhsBenchXXXXXX");
  qtest::WriteFile(dir.Dir() + "/vm.rux", "config.version = \"8\"\n");
  qtest::WriteFile(dir.Dir() + "/vm.vmsd", Vmsd(200));
  std::string cfg = dir.Dir() + "/vm.rux";
  for (auto _ : state) {
    for (int i = 0; i < 100; i++) {
      SnapshotTree *tree = nullptr;
      Snapshot_GetTree(cfg.c_str(), &tree);
      Snapshot_FreeTree(tree);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PublishTree_SnapshotGetTree)->Unit(benchmark::kMillisecond)->Iterations(2);

void BenchNoop(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdSetDone(ctx, opPath);
}

// One command at a time through the host's registry, until its status is final.
void RunCommands(benchmark::State &state, bool worker) {
  Host host;
  char hostPath[VMDB_MAX_PATH];
  VMHS_GetLocalHostPath(host.vmhs, hostPath);
  std::string base = std::string(hostPath) + "vms/cmd/##";
  VMHSCmd_RegisterHandler(host.vmhs->cmds, (base + "/op/register/").c_str(), BenchNoop, FALSE,
                          worker);
  VmdbCtx *ctx = nullptr;
  Vmdb_AllocCtx(host.db, &ctx);
  for (auto _ : state) {
    char rel[VMDB_MAX_PATH];
    char elem[VMDB_MAX_PATH];
    Vmdb_NewArrayIndex(ctx, base.c_str(), rel);
    Vmdb_GetAbsPath(ctx, rel, elem);
    std::string status = std::string(elem) + "status/";
    Vmdb_Set(ctx, (std::string(elem) + "op/").c_str(), "register");
    while (VmdbTestRead(ctx, status.c_str()) != "done") {
      host.loop.RunOnce(0);
    }
    Vmdb_Unset(ctx, elem);
  }
  Vmdb_FreeCtx(ctx);
}

void BM_CommandInline(benchmark::State &state) {
  RunCommands(state, false);
}
BENCHMARK(BM_CommandInline);

void BM_CommandWorker(benchmark::State &state) {
  RunCommands(state, true);
}
BENCHMARK(BM_CommandWorker);

int benchWatchCalls = 0;
void BenchWatch(void *, void *, VmdbChange *) {
  benchWatchCalls++;
}

void BM_CommandInline_EmptyCommitWithAWatch(benchmark::State &state) {
  VmdbTestPoll loop;
  VmdbScript s(loop.poll(), [&] { loop.RunUntilIdle(); });
  s.Run("decl /a/ node\ndecl /a/b/ str\n");
  VmdbCtx *watcher = nullptr;
  Vmdb_AllocCtx(s.db(), &watcher);
  Vmdb_SetCtxParam(watcher, VMDB_P_CALLBACK_FN, (UPtr)&BenchWatch);
  Vmdb_PollRegister(watcher, loop.poll());
  Vmdb_RegisterCallback(watcher, "/a/b/", VMDB_CB_CHANGE_LIST, nullptr);
  VmdbCtx *ctx = s.ctx("main");
  int n = 0;
  for (auto _ : state) {
    Vmdb_Set(ctx, "/a/b/", std::to_string(n++).c_str());
    int seen = benchWatchCalls;
    while (benchWatchCalls == seen) {
      loop.RunOnce(0);
    }
  }
  Vmdb_FreeCtx(watcher);
}
BENCHMARK(BM_CommandInline_EmptyCommitWithAWatch);

void *BenchThread(void *) {
  return nullptr;
}

void BM_CommandWorker_PthreadCreateJoin(benchmark::State &state) {
  for (auto _ : state) {
    pthread_t t;
    pthread_create(&t, nullptr, BenchThread, nullptr);
    pthread_join(t, nullptr);
  }
}
BENCHMARK(BM_CommandWorker_PthreadCreateJoin);

} // namespace
