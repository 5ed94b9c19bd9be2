// The ulm thread pool against a plain mutex-and-condition queue: 1M empty tasks
// through four workers each, as tasks per second, with the allocations made
// while they run once warmed up. The producer keeps at most 4096 tasks
// waiting, a steady flow: the pool recycles its work items, so it allocates
// nothing once its queue has been that long.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "lib/ulm/ulmThreadPool.h"

namespace {

std::atomic<long> allocations{0};

const int kTasks = 1000000;
const int kWorkers = 4;

const int kWaiting = 4096;

// Counts the tasks that ran and lets the producer wait for the last one.
struct Finish {
  std::atomic<int> left{0};
  // Holds the producer back while more than kWaiting of its tasks wait.
  void Pace(int scheduled) {
    while (scheduled - (kTasks - left.load(std::memory_order_relaxed)) > kWaiting) {
      std::this_thread::yield();
    }
  }
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;

  void Reset(int n) {
    left = n;
    std::lock_guard<std::mutex> hold(mutex);
    finished = false;
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex);
    done.wait(hold, [&] { return finished; });
  }
  static void Task(void *self) {
    Finish *f = static_cast<Finish *>(self);
    if (--f->left == 0) {
      std::lock_guard<std::mutex> hold(f->mutex);
      f->finished = true;
      f->done.notify_one();
    }
  }
};

// One round: kTasks tasks through queue (a ThreadPool or the PlainQueue
// below); the allocations made meanwhile.
template <class Queue>
long RunRound(Queue &queue, Finish &finish) {
  long before = allocations.load();
  finish.Reset(kTasks);
  for (int i = 0; i < kTasks; i++) {
    finish.Pace(i);
    queue.Schedule(Finish::Task, &finish);
  }
  finish.Wait();
  return allocations.load() - before;
}

// Warm-up rounds until one allocates nothing (at most 5), then the measured
// ones.
template <class Queue>
void RunBenchmark(benchmark::State &state, Queue &queue) {
  Finish finish;
  for (int round = 0; round < 5 && RunRound(queue, finish) != 0; round++) {
  }
  long allocated = 0;
  for (auto _ : state) {
    allocated += RunRound(queue, finish);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  state.counters["allocations"] = (double)allocated / (double)state.iterations();
}

void BM_UlmThreadPool(benchmark::State &state) {
  std::unique_ptr<ulm::ThreadLib::ThreadPool> pool(ulm::ThreadLib::NewThreadPool());
  pool->Start(kWorkers, kWorkers, 3600);
  RunBenchmark(state, *pool);
  pool->Stop();
}
BENCHMARK(BM_UlmThreadPool)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: one deque under one mutex, workers waiting on one condition.
class PlainQueue {
 public:
  explicit PlainQueue(int workers) {
    for (int i = 0; i < workers; i++) {
      threads.emplace_back([this] { Work(); });
    }
  }
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      stopping = true;
    }
    ready.notify_all();
    for (std::thread &t : threads) {
      t.join();
    }
  }
  void Schedule(void (*task)(void *), void *argument) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      queue.emplace_back(task, argument);
    }
    ready.notify_one();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      ready.wait(hold, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) {
        return;
      }
      std::pair<void (*)(void *), void *> item = queue.front();
      queue.pop_front();
      hold.unlock();
      item.first(item.second);
      hold.lock();
    }
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<void (*)(void *), void *>> queue;
  std::vector<std::thread> threads;
  bool stopping = false;
};

void BM_PlainQueue(benchmark::State &state) {
  PlainQueue queue(kWorkers);
  RunBenchmark(state, queue);
}
BENCHMARK(BM_PlainQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// Every allocation of the process is counted.
void *operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  void *p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

void operator delete(void *p) noexcept {
  free(p);
}

void operator delete(void *p, size_t) noexcept {
  free(p);
}
