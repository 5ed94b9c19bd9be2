// Helpers for the tests of the library's services (pool, timers, sockets): a
// gate that threads wait at with a time limit, waiting for a state with a time
// limit, and the library logger installed on a recording writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sched.h>
#include <string>
#include <time.h>

#include "lib/misc/waitUntil.h"
#include "lib/ulm/ulmLog.h"
#include "lib/ulm/ulmTestInt.h"

namespace ulmtest {

// A count that threads raise and wait for, each wait with a time limit.
class Gate {
 public:
  void Open(int by = 1) {
    std::lock_guard<std::mutex> hold(mutex);
    count += by;
    changed.notify_all();
  }
  // Whether the count reached at least n within ms.
  bool WaitFor(int n, int ms = 10000) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return count >= n; });
  }
  int Count() {
    std::lock_guard<std::mutex> hold(mutex);
    return count;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

// Waits for a state that no event announces, looking again every
// millisecond; whether it held within ms.
inline bool Eventually(const std::function<bool()> &holds, int ms = 10000) {
  int64 deadline = WaitUntil_NowMs() + ms;
  for (;;) {
    if (holds()) {
      return true;
    }
    if (WaitUntil_NowMs() >= deadline) {
      return false;
    }
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// The library logger on a recording writer at level, for one test.
class RecordedLog {
 public:
  explicit RecordedLog(int32 level) : writer(new LockedRecordingWriter) {
    logger = ulm::SystemEventLib::NewLogger(writer);
    std::string name = LevelName(level);
    logger->SetLevel(
        ulm::StringLib::String(ulm::StringLib::REFER, name.data(), (int32)name.size()));
    ulm::SystemEventLib::SetLogger(logger);
  }
  RecordedLog(const RecordedLog &) = delete;
  RecordedLog &operator=(const RecordedLog &) = delete;
  ~RecordedLog() {
    ulm::SystemEventLib::SetLogger(nullptr);
    logger->Release();
  }
  std::string Text() {
    std::lock_guard<std::mutex> hold(writer->mutex);
    return writer->Text();
  }
  bool Has(const std::string &part) { return Text().find(part) != std::string::npos; }

 private:
  // The logger serialises entries; Text reads while other threads log.
  class LockedRecordingWriter : public RecordingWriter {
   public:
    int32 Write(const void *bytes, int32 length) override {
      std::lock_guard<std::mutex> hold(mutex);
      return RecordingWriter::Write(bytes, length);
    }
    std::mutex mutex;
  };
  static std::string LevelName(int32 level) {
    static const char *const kNames[] = {"none",    "quiet", "panic",   "error",
                                         "warning", "info",  "verbose", "trivia"};
    return kNames[level];
  }
  LockedRecordingWriter *writer;
  ulm::SystemEventLib::Logger *logger;
};

} // namespace ulmtest
