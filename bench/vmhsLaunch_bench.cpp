// Starting a VM's process, against the stand-in process:
// - from fork to a connected socket, against the stand-in's own time from its
//   start to listening (the counter "standinListenMs" is the part of each run
//   that the stand-in spent before it listened, by the monotonic clock);
// - the CPU time this process spends in the hand-shake while the stand-in
//   waits 1 s before listening (counter "parentCpuMs"): the back-off keeps it
//   small where a spinning loop would burn the whole second.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/misc/waitUntil.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmhostsvcs/vmhs.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsLaunchInt.h"

namespace {

struct LaunchHost {
  qtest::TempDir dir;
  std::unique_ptr<qtest::ScopedEnv> home, tmp, log;
  VmdbTestPoll loop;
  VmdbDb *db = nullptr;
  VMHSState *vmhs = nullptr;

  LaunchHost() {
    dir.Make("/tmp/vmhsLaunchBenchXXXXXX");
    mkdir((dir.Dir() + "/home").c_str(), 0700);
    mkdir((dir.Dir() + "/tmp").c_str(), 0700);
    home.reset(new qtest::ScopedEnv("HOME", (dir.Dir() + "/home").c_str()));
    tmp.reset(new qtest::ScopedEnv("TMPDIR", (dir.Dir() + "/tmp").c_str()));
    log.reset(new qtest::ScopedEnv("QORVEX_RUX_STANDIN_LOG", Path("standin.log").c_str()));
    qtest::WriteFile(Path("vm.rux"), "config.version = \"8\"\nvirtualHW.version = \"4\"\n");
    Vmdb_AllocDb(&db);
    VMHS_Init(db, loop.poll(), nullptr, nullptr, VMHS_FLAG_SINGLE_USER | VMHS_FLAG_REDUCED, &vmhs,
              nullptr);
  }
  ~LaunchHost() {
    VMHS_Exit(vmhs);
    loop.RunUntilIdle();
    Vmdb_FreeDb(db);
  }
  std::string Path(const std::string &name) const { return dir.Dir() + "/" + name; }

  // One launch; false when it failed. Closes the connection and reaps.
  bool Launch(const std::vector<std::string> &extra, int64 *listenedAt) {
    unlink(Path("standin.log").c_str());
    VmdbPipe *pipe = nullptr;
    pid_t pid = -1;
    VmdbResult r = VMHSVMExecRUX(vmhs, QORVEX_RUX_STANDIN, extra, Path("vm.rux").c_str(), &pipe,
                                 &pid);
    if (pipe != nullptr) {
      pipe->release(pipe);
    }
    if (pid > 0) {
      WaitUntil_Process(pid, 10000, nullptr);
    }
    std::ifstream in(Path("standin.log"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, 11, "listenedAt ") == 0) {
        *listenedAt = atoll(line.c_str() + 11);
      }
    }
    return r == 0;
  }
};

double CpuMs() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

void BM_LaunchForkToConnected(benchmark::State &state) {
  LaunchHost host;
  double listenMs = 0;
  int runs = 0;
  for (auto _ : state) {
    int64 start = WaitUntil_NowMs();
    int64 listenedAt = 0;
    if (!host.Launch({}, &listenedAt)) {
      state.SkipWithError("the launch failed");
      break;
    }
    listenMs += (double)(listenedAt - start);
    runs++;
  }
  state.counters["standinListenMs"] = runs > 0 ? listenMs / runs : 0;
}
BENCHMARK(BM_LaunchForkToConnected)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LaunchWaitingCpu(benchmark::State &state) {
  LaunchHost host;
  double cpu = 0;
  int runs = 0;
  for (auto _ : state) {
    double before = CpuMs();
    int64 listenedAt = 0;
    if (!host.Launch({"--listen-after=1000"}, &listenedAt)) {
      state.SkipWithError("the launch failed");
      break;
    }
    cpu += CpuMs() - before;
    runs++;
  }
  state.counters["parentCpuMs"] = runs > 0 ? cpu / runs : 0;
}
BENCHMARK(BM_LaunchWaitingCpu)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
