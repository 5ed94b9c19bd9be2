// kandor as one command, against the same work done in one process that has
// the library running already. Stop: a VM process stand-in that answers at
// once is stopped by `kandor stop vm.rux` (the library started, the VM
// opened, one request and its reply, the library stopped and the process
// gone) against an open and a power off in this process. List: `kandor list`
// with 0, 10 and 100 running stand-ins, which must grow linearly.
//
// The tool runs as KandorMain in a forked child of the benchmark, which keeps
// the run directory the benchmark moves (as the tests do), so the numbers
// leave out exec and the loading of the program.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/kandor/kandor.h"
#include "apps/lib/quillon/quillonHost.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonVM.h"
#include "apps/lib/quillon/quillonVMMsgTestInt.h"
#include "apps/lib/quillon/quillonVMPower.h"
#include "lib/connect/cnxTestInt.h"

namespace {

// KandorMain in a child, in dir, its output thrown away; its exit status.
int RunKandor(const std::string &dir, std::vector<std::string> args) {
  args.insert(args.begin(), "kandor");
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || chdir(dir.c_str()) != 0) {
      _exit(126);
    }
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char *> argv;
    for (std::string &a : args) {
      argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    Kandor_SetHooks();
    _exit(KandorMain((int)args.size(), argv.data()) & 0xff);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

void BM_KandorStop(benchmark::State &state) {
  cnxTest::ScopedPlaces places;
  for (auto _ : state) {
    state.PauseTiming();
    qtest::VMProcess process;
    if (!process.Start(places, "vm.rux")) {
      state.SkipWithError("the stand-in did not start");
      break;
    }
    state.ResumeTiming();
    if (RunKandor(places.Dir(), {"stop", "vm.rux"}) != 0 || process.Wait() != 0) {
      state.SkipWithError("kandor stop failed");
      break;
    }
  }
}
BENCHMARK(BM_KandorStop)->Unit(benchmark::kMillisecond)->UseRealTime();

QuillonErrorCode Await(QuillonHandle job) {
  return QuillonJob_Wait(job);
}

// The same exchange with the library running in this process already.
void BM_InProcessStop(benchmark::State &state) {
  cnxTest::ScopedPlaces places;
  QuillonHandle host = 0;
  if (Quillon_Init(0, &host) != QUILLON_OK) {
    state.SkipWithError("the library did not start");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    qtest::VMProcess process;
    if (!process.Start(places, "vm.rux")) {
      state.SkipWithError("the stand-in did not start");
      break;
    }
    state.ResumeTiming();
    QuillonHandle job = 0, vm = 0;
    QuillonJob_Create(&job);
    QuillonVM_Open(host, nullptr, process.Cfg().c_str(), QUILLON_VMOPEN_OFFLINE, nullptr, job);
    QuillonErrorCode err = Await(job);
    QuillonHandle_GetProperties(job, QUILLON_PROP_JOB_HANDLE, &vm, 0);
    Quillon_ReleaseHandle(job);
    QuillonJob_Create(&job);
    QuillonVM_PowerOff(vm, 0, job);
    err = err != QUILLON_OK ? err : Await(job);
    Quillon_ReleaseHandle(job);
    Quillon_ReleaseHandle(vm);
    if (err != QUILLON_OK || process.Wait() != 0) {
      state.SkipWithError("the power off failed");
      break;
    }
  }
  Quillon_Exit(host);
}
BENCHMARK(BM_InProcessStop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KandorList(benchmark::State &state) {
  cnxTest::ScopedPlaces places;
  std::vector<std::unique_ptr<qtest::VMProcess>> running;
  for (int64_t i = 0; i < state.range(0); i++) {
    running.push_back(std::make_unique<qtest::VMProcess>());
    if (!running.back()->Start(places, "vm" + std::to_string(i) + ".rux")) {
      state.SkipWithError("a stand-in did not start");
      return;
    }
  }
  for (auto _ : state) {
    if (RunKandor(places.Dir(), {"list"}) != 0) {
      state.SkipWithError("kandor list failed");
      break;
    }
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_KandorList)
    ->Arg(0)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

} // namespace
