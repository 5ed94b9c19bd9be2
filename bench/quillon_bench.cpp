// Object files: loading and saving generated team files of 1 MB and 10 MB with
// our loader and writer, against libxml2's xmlReadMemory on the same bytes in
// the same binary (MB/s; peakRSS_MB is the process's peak so far), and reading
// 10,000 "VM" groups by index against walking a std::vector of the same count.
// The runtime: a million handle lookups against a vector indexed under a
// mutex, and the time from an operation finished on a worker thread to the
// return of QuillonJob_Wait against a round trip through two pipes. The start
// and stop of the standalone library, the fixed cost of every command-line run,
// against allocating and freeing a bare database.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHost.h"
#include "apps/lib/quillon/quillonInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "lib/poll/pollDefault.h"
#include "lib/testing/tempDir.h"
#include "lib/ulm/ulmNode.h"
#include "lib/vmdb/vmdb.h"

#ifdef QORVEX_HAVE_LIBXML2
#include <libxml/parser.h>
#endif

namespace {

using ulm::NodeLib::Node;

// A team file of about size bytes: one "VM" group per member.
std::string TeamFile(size_t size, int *members = nullptr) {
  std::string s = "<Quillon version=\"1\">\n<VMTeam>\n<VMTeamId type=\"string\">52 9d 4c 3a 8e 0f "
                  "11 d2-a4 5b 00 c0 4f 8e 7a 21</VMTeamId>\n<VMList>";
  int n = 0;
  // The size is tested before each group goes in, so the text passes the target by less than one
  // group plus the closing tags. A size at or below the length of the header gives a team with no
  // members.
  while (s.size() < size) {
    std::string i = std::to_string(n++);
    // The reference &#x26; is an ampersand in XML, so each URL holds a character that cannot stand
    // raw in the text and a parser has an escape to decode per member.
    s += "\n<VM>\n<VMId type=\"string\">vm-" + i + "</VMId>\n<URL type=\"string\">/vms/" + i +
         "/a&#x26;b.ruxf</URL>\n<StartGroup type=\"integer\">" + i +
         "</StartGroup>\n<StartDelay type=\"integer\">10</StartDelay></VM>";
  }
  s += "</VMList></VMTeam></Quillon>";
  if (members != nullptr) {
    *members = n;
  }
  return s;
}

// Linux gives ru_maxrss in kilobytes, hence the division by 1024. It is a high-water mark that
// never falls, so a benchmark run after a larger one reports at least that one's peak; run one
// benchmark alone to get its own figure.
double PeakRssMb() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_maxrss / 1024.0;
}

struct BenchFolder {
  BenchFolder() { dir.Make("/tmp/quillonBenchXXXXXX"); }
  qtest::TempDir dir;
};

// Made on the first call and kept until the process exits, so the load and save benchmarks share
// one directory. They stay apart by using different file names in it.
BenchFolder &Folder() {
  static BenchFolder f;
  return f;
}

void BM_QuillonLoad(benchmark::State &state) {
  // The argument counts MiB: 1 becomes 1,048,576 bytes and 10 becomes 10,485,760. The cast comes
  // first so that the shift is done in size_t.
  std::string text = TeamFile((size_t)state.range(0) << 20);
  std::string path = Folder().dir.Path("load.vmtm");
  qtest::WriteFile(path, text);
  for (auto _ : state) {
    QuillonFile *f = nullptr;
    if (QuillonFile_Load(nullptr, path.c_str(), &f, nullptr) != QUILLON_OK) {
      state.SkipWithError("load failed");
      break;
    }
    // Released inside the timed loop, so a pass covers building and freeing the tree, and only one
    // tree is alive at a time.
    QuillonFile_Release(f);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
  state.counters["peakRSS_MB"] = PeakRssMb();
}
BENCHMARK(BM_QuillonLoad)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_QuillonSave(benchmark::State &state) {
  std::string text = TeamFile((size_t)state.range(0) << 20);
  std::string path = Folder().dir.Path("save.vmtm");
  qtest::WriteFile(path, text);
  QuillonFile *f = nullptr;
  if (QuillonFile_Load(nullptr, path.c_str(), &f, nullptr) != QUILLON_OK) {
    state.SkipWithError("load failed");
    return;
  }
  // One loaded object is saved again and again with no edit in between. The figure stands for full
  // writes only as long as QuillonFile_Save does not skip an unchanged object.
  for (auto _ : state) {
    if (QuillonFile_Save(f) != QUILLON_OK) {
      state.SkipWithError("save failed");
      break;
    }
  }
  QuillonFile_Release(f);
  // Counts the bytes of the generated text, not of what the writer puts out, so the rate has the
  // same base as the load benchmarks even if the writer lays the file out differently.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
  state.counters["peakRSS_MB"] = PeakRssMb();
}
BENCHMARK(BM_QuillonSave)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

#ifdef QORVEX_HAVE_LIBXML2
void BM_Libxml2ReadMemory(benchmark::State &state) {
  std::string text = TeamFile((size_t)state.range(0) << 20);
  for (auto _ : state) {
    // Parses straight from memory, while BM_QuillonLoad also opens and reads a file. The name
    // passed here serves only as the document's base URL and no such file is read.
    xmlDocPtr doc = xmlReadMemory(text.data(), (int)text.size(), "team.vmtm", nullptr, 0);
    if (doc == nullptr) {
      state.SkipWithError("libxml2 refused the file");
      break;
    }
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
  state.counters["peakRSS_MB"] = PeakRssMb();
}
BENCHMARK(BM_Libxml2ReadMemory)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
#endif

const int kGroups = 10000;

void BM_QuillonGroupsByIndex(benchmark::State &state) {
  QuillonFile *f = nullptr;
  QuillonFile_Create(nullptr, nullptr, QUILLON_OBJECT_VMTEAM, &f);
  Node *team = nullptr, *list = nullptr;
  QuillonFile_AddGroup(f, nullptr, "VMTeam", -1, &team);
  QuillonFile_AddGroup(f, team, "VMList", -1, &list);
  for (int i = 0; i < kGroups; i++) {
    Node *vm = nullptr;
    QuillonFile_AddGroup(f, list, "VM", -1, &vm);
    QuillonFile_SetInteger(f, vm, "StartGroup", nullptr, 0, i);
  }
  for (auto _ : state) {
    int64_t sum = 0;
    int32 count = QuillonFile_CountChildren(f, list, "VM");
    // Each group is fetched by its index from scratch. If a lookup walked from the first child,
    // one pass would take about 50 million steps (0 + 1 + ... + 9,999 = 49,995,000), so a loss of
    // fast indexing shows up here at once.
    for (int32 i = 0; i < count; i++) {
      Node *vm = nullptr;
      QuillonFile_GetGroup(f, list, "VM", i, &vm);
      benchmark::DoNotOptimize(vm);
      sum += i;
    }
    benchmark::DoNotOptimize(sum);
  }
  QuillonFile_Release(f);
  state.SetItemsProcessed((int64_t)state.iterations() * kGroups);
}
BENCHMARK(BM_QuillonGroupsByIndex)->Unit(benchmark::kMillisecond);

void BM_VectorByIndex(benchmark::State &state) {
  std::vector<std::string> groups;
  for (int i = 0; i < kGroups; i++) {
    groups.push_back("VM" + std::to_string(i));
  }
  for (auto _ : state) {
    int64_t sum = 0;
    for (size_t i = 0; i < groups.size(); i++) {
      // Keeps the compiler from dropping the element access, which would leave only the sum to
      // compute.
      benchmark::DoNotOptimize(groups[i].data());
      sum += (int64_t)i;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed((int64_t)state.iterations() * kGroups);
}
BENCHMARK(BM_VectorByIndex)->Unit(benchmark::kMillisecond);

// --- The runtime -------------------------------------------------------------------

constexpr int kLookups = 1000000;
constexpr int kHandles = 64;

void BM_QuillonHandleLookup(benchmark::State &state) {
  // Comes before the first QuillonHandle_Alloc. The framework may call this function several times
  // while it settles the iteration count, so the call has to bear being repeated in one process.
  QuillonHandleTypes_Init();
  std::vector<QuillonHandle> ids(kHandles);
  for (QuillonHandle &id : ids) {
    QuillonHandle_Alloc(QUILLON_HANDLETYPE_HOST, nullptr, nullptr, &id);
  }
  for (auto _ : state) {
    for (int i = 0; i < kLookups; i++) {
      // The index cycles through the 64 handles, so a pass looks each one up 15,625 times and the
      // working set stays small.
      benchmark::DoNotOptimize(
          QuillonHandle_Lookup(ids[i % kHandles], QUILLON_LOOKUP_OPEN, nullptr));
    }
  }
  for (QuillonHandle id : ids) {
    QuillonHandle_Release(id);
  }
  state.SetItemsProcessed((int64_t)state.iterations() * kLookups);
}
BENCHMARK(BM_QuillonHandleLookup)->Unit(benchmark::kMillisecond);

void BM_VectorLookupUnderMutex(benchmark::State &state) {
  struct Record {
    int32 id;
    int32 type;
  };
  // Twice as many records as ids: only slots 64 to 127 are handed out, so ids[1] is 65. Slot 0 is
  // never looked up, which fits the test below that takes an id of 0 as invalid.
  std::vector<Record> records(2 * kHandles);
  std::vector<int32> ids;
  for (int32 i = 0; i < (int32)records.size(); i++) {
    records[i] = {i, QUILLON_HANDLETYPE_HOST};
    if (i >= kHandles) {
      ids.push_back(i);
    }
  }
  std::mutex m;
  for (auto _ : state) {
    for (int i = 0; i < kLookups; i++) {
      // Declared inside the loop body, so the mutex is taken and released once per lookup. With a
      // single thread it is never contended.
      std::lock_guard<std::mutex> hold(m);
      int32 id = ids[i % kHandles];
      const Record *r = id > 0 && id < (int32)records.size() && records[id].type != 0 ? &records[id]
                                                                                      : nullptr;
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed((int64_t)state.iterations() * kLookups);
}
BENCHMARK(BM_VectorLookupUnderMutex)->Unit(benchmark::kMillisecond);

// The operation's start function: it reports success right away, so the benchmark times the
// hand-over between threads and no work.
void QuillonBenchFinishAtOnce(QuillonAsyncOp *op) {
  QuillonAsyncOp_Finish(QUILLON_OK, op);
}

// Queue, start on the worker, finish there, complete the job on the poll loop,
// wake the waiter.
void BM_QuillonJobWaitAfterWorkerFinish(benchmark::State &state) {
  QuillonLib_SetInitFlags(0);
  QuillonHandleTypes_Init();
  Poll_InitDefault();
  QuillonAsyncOp_StartWorkers(1);
  QuillonHandle job = 0;
  // One job serves all the iterations. Each queues a single operation on it and waits before
  // queuing the next, so two operations never overlap.
  QuillonJob_Create(&job);
  for (auto _ : state) {
    QuillonAsyncOp_Queue(QuillonAsyncOp_Alloc(QUILLON_OP_VM_HANDLE, QuillonBenchFinishAtOnce,
                                              QuillonAsyncOp_StandardCompletion, 0, job));
    benchmark::DoNotOptimize(QuillonJob_Wait(job));
  }
  // Outstanding operations are drained before the job handle they were given is released and the
  // worker stopped. The poll loop goes last, since completions run on it.
  QuillonAsyncOp_WaitAllEnded();
  QuillonHandle_Release(job);
  QuillonAsyncOp_StopWorkers();
  Poll_ExitDefault();
}
BENCHMARK(BM_QuillonJobWaitAfterWorkerFinish)->Unit(benchmark::kMicrosecond);

// One byte to a thread and back, through two pipes.
void BM_PipeRoundTrip(benchmark::State &state) {
  int there[2], back[2];
  if (pipe(there) != 0 || pipe(back) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread echo([&] {
    char c;
    // Ends on the byte 'q' or on a failed read.
    while (read(there[0], &c, 1) == 1 && c != 'q') {
      if (write(back[1], &c, 1) != 1) {
        break;
      }
    }
  });
  for (auto _ : state) {
    char c = 'x';
    if (write(there[1], &c, 1) != 1 || read(back[0], &c, 1) != 1) {
      state.SkipWithError("pipe");
      break;
    }
  }
  // Sent even after the loop above broke off. The write end stays open in this process, so the
  // echo thread would never see end of file and the join would block forever.
  char q = 'q';
  if (write(there[1], &q, 1) != 1) {
    state.SkipWithError("pipe");
  }
  echo.join();
  // Closed only after the join, because the echo thread uses these descriptors through references
  // to the local arrays.
  for (int fd : {there[0], there[1], back[0], back[1]}) {
    close(fd);
  }
}
BENCHMARK(BM_PipeRoundTrip)->Unit(benchmark::kMicrosecond);

// --- Start and stop --------------------------------------------------------------

void BM_QuillonInitExitStandalone(benchmark::State &state) {
  for (auto _ : state) {
    QuillonHandle host = 0;
    if (Quillon_Init(0, &host) != QUILLON_OK) {
      state.SkipWithError("Quillon_Init failed");
      break;
    }
    // Each start is paired with a stop before the next one, so the benchmark also relies on the
    // library being able to start again in the same process.
    Quillon_Exit(host);
  }
}
BENCHMARK(BM_QuillonInitExitStandalone)->Unit(benchmark::kMillisecond);

void BM_BareDatabaseAllocFree(benchmark::State &state) {
  for (auto _ : state) {
    VmdbDb *db = NULL;
    // Negative results are errors. No schema is declared and no context allocated, which keeps
    // this to the bare cost of a database.
    if (Vmdb_AllocDb(&db) < 0) {
      state.SkipWithError("Vmdb_AllocDb failed");
      break;
    }
    Vmdb_ReleaseDb(db);
  }
}
BENCHMARK(BM_BareDatabaseAllocFree)->Unit(benchmark::kMillisecond);

} // namespace
