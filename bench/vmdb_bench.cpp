// The region heap against malloc/free on one million mixed allocations and
// releases, and the wait-queue mutex against pthread_mutex under four contending
// threads, with the 50th and 99th percentile of the time to take the lock.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/sync/syncMutex.h"
#include "lib/testing/tempDir.h"
#include "lib/vmdb/memAlloc.h"
#include "lib/vmdb/regionHeap.h"

namespace {

// With 1,000,000 steps over 4,096 slots, a slot is picked about 244 times per pass, alternating
// between allocate and free.
const int kOps = 1000000;
const int kSlots = 4096;

// One fixed script of (slot, size) steps: a step frees the slot when it is
// taken, else allocates size bytes into it.
struct Script {
  // Entry i of both lists belongs to step i. A size is drawn for a freeing step too and then
  // ignored.
  std::vector<uint32> slot;
  std::vector<uint32> size;
  Script() {
    // The fixed seed gives each heap the same sequence, so their times are comparable.
    std::mt19937 rng(42);
    for (int i = 0; i < kOps; i++) {
      slot.push_back(rng() % kSlots);
      // About one step in eight asks for 256 to 2303 bytes, the rest for 8 to 127.
      size.push_back(rng() % 8 == 0 ? 256 + rng() % 2048 : 8 + rng() % 120);
    }
  }
};

const Script &TheScript() {
  static Script s;
  return s;
}

template <typename Alloc, typename Free>
void RunScript(benchmark::State &state, Alloc alloc, Free release) {
  // Fetched before the timed loop, so building the script on first use is not measured.
  const Script &s = TheScript();
  std::vector<void *> slots(kSlots, nullptr);
  for (auto _ : state) {
    for (int i = 0; i < kOps; i++) {
      // A reference, so the assignments below update the table that later steps consult.
      void *&p = slots[s.slot[i]];
      if (p != nullptr) {
        release(p);
        p = nullptr;
      } else {
        p = alloc(s.size[i]);
        *(volatile char *)p = 1;
      }
    }
    // Releases what the script left allocated, so the next iteration starts from empty slots and
    // repeats the same steps. This is timed but not counted as items.
    for (void *&p : slots) {
      if (p != nullptr) {
        release(p);
        p = nullptr;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}

void BM_HeapMalloc(benchmark::State &state) {
  RunScript(
      state, [](size_t n) { return malloc(n); }, [](void *p) { free(p); });
}

void BM_HeapRegionRaw(benchmark::State &state) {
  const size_t size = 64 << 20;
  // 64-bit words keep the region 8-byte aligned. Even with all 4,096 slots holding 2,303 bytes,
  // the live payload is about 9.4 MB of the 64 MiB.
  std::vector<uint64> words(size / 8);
  RegionHeap_Format(words.data(), size);
  void *r = words.data();
  RunScript(
      state, [r](size_t n) { return RegionHeap_Alloc(r, n); },
      [r](void *p) { RegionHeap_Free(r, p); });
}

// The allocator table as the database uses it, with its lock.
void BM_HeapRegionLocked(benchmark::State &state) {
  const size_t size = 64 << 20;
  std::vector<uint64> words(size / 8);
  // Only one thread runs here, so the lock adds its uncontended cost. It is destroyed after
  // RunScript has released the last block.
  SyncMutex lock;
  SyncMutex_Init(&lock, nullptr);
  MemAllocator a;
  MemAllocator_InitRegionHeap(&a, words.data(), size, &lock);
  RunScript(
      state, [&a](size_t n) { return a.alloc(&a, n); }, [&a](void *p) { a.free(&a, p); });
  SyncMutex_Destroy(&lock);
}

void BM_HeapPrivate(benchmark::State &state) {
  MemAllocator a;
  MemAllocator_InitMalloc(&a);
  RunScript(
      state, [&a](size_t n) { return a.alloc(&a, n); }, [&a](void *p) { a.free(&a, p); });
}

BENCHMARK(BM_HeapMalloc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeapRegionRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeapRegionLocked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeapPrivate)->Unit(benchmark::kMillisecond);

const int kThreads = 4;
const int kAcquisitions = 20000;

// Each thread takes the lock kAcquisitions times, works a little inside and
// outside, and records how long each take lasted.
template <typename Lock, typename Unlock>
void RunContended(benchmark::State &state, Lock lock, Unlock unlock) {
  std::vector<double> all;
  for (auto _ : state) {
    // One list per thread, so recording a wait needs no synchronisation.
    std::vector<std::vector<double>> waits(kThreads);
    std::atomic<int> ready{0};
    // Changed only under the lock; volatile keeps the compiler from folding the loop that
    // increments it.
    volatile uint64 shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        waits[t].reserve(kAcquisitions);
        ready++;
        // Spins until all four threads have started and reserved their lists, so they contend from
        // the first acquisition.
        while (ready < kThreads) {
        }
        for (int i = 0; i < kAcquisitions; i++) {
          auto start = std::chrono::steady_clock::now();
          lock();
          auto got = std::chrono::steady_clock::now();
          for (int k = 0; k < 100; k++) {
            shared = shared + 1;
          }
          unlock();
          for (volatile int k = 0; k < 100; k++) {
          }
          // Stored after the unlock, so recording does not lengthen the time the lock is held.
          waits[t].push_back(std::chrono::duration<double, std::micro>(got - start).count());
        }
      });
    }
    for (std::thread &th : threads) {
      th.join();
    }
    for (const auto &w : waits) {
      all.insert(all.end(), w.begin(), w.end());
    }
  }
  // The percentiles are read by index from the sorted waits of all iterations: three iterations
  // give 240,000 samples, so p50 is entry 120,000 and p99 entry 237,600. At least one sample must
  // exist.
  std::sort(all.begin(), all.end());
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[all.size() * 99 / 100];
  state.counters["max_us"] = all.back();
  state.SetItemsProcessed(state.iterations() * kThreads * kAcquisitions);
}

void BM_ContendedSyncMutex(benchmark::State &state) {
  SyncMutex m;
  SyncMutex_Init(&m, nullptr);
  RunContended(
      state, [&m] { SyncMutex_Lock(&m); }, [&m] { SyncMutex_Unlock(&m); });
  SyncMutex_Destroy(&m);
}

void BM_ContendedNamedSyncMutex(benchmark::State &state) {
  // Declared before the mutex so that the directory outlives it.
  qtest::TempDir dir;
  if (!dir.Make("/tmp/qorvex-mutex-bench-XXXXXX")) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string path = dir.Path("mx");
  SyncMutex m;
  SyncMutex_Init(&m, path.c_str());
  RunContended(
      state, [&m] { SyncMutex_Lock(&m); }, [&m] { SyncMutex_Unlock(&m); });
  SyncMutex_Destroy(&m);
}

void BM_ContendedPthreadMutex(benchmark::State &state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  RunContended(
      state, [&m] { pthread_mutex_lock(&m); }, [&m] { pthread_mutex_unlock(&m); });
}

// The work happens in spawned threads, so rates use wall-clock time, not the CPU time of the main
// thread, which mostly waits in join. The fixed iteration count bounds the samples kept.
BENCHMARK(BM_ContendedSyncMutex)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ContendedNamedSyncMutex)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ContendedPthreadMutex)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
