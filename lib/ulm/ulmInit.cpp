// Everything the ulm library makes before main, in one place and one order.
//
// The constant strings (the path separator, the newline, the level names) refer
// to literals and are constant-initialised: they hold their text before any
// code runs, so no start-up order can find them empty. The standard streams are
// objects: UlmStartUp makes them once, on the first use or during static
// initialisation of this file, whichever comes first, and registers their
// destruction at exit. Later start-up objects of the library join UlmStartUp.
#include <atomic>
#include <cstdlib>

#include "lib/ulm/ulmFileIO.h"
#include "lib/ulm/ulmFileIOInt.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmInt.h"

namespace ulm {

using StringLib::REFER;
using StringLib::String;

const String NEWLINE(REFER, "\n", 1);

const LevelName LEVEL_NAMES[] = {
    {String(REFER, "none", 4), 0},
    {String(REFER, "quiet", 5), 1},
    {String(REFER, "panic", 5), 2},
    {String(REFER, "error", 5), 3},
    {String(REFER, "warning", 7), 4},
    {String(REFER, "info", 4), 5},
    {String(REFER, "verbose", 7), 6},
    {String(REFER, "trivia", 6), 7},
    {String(), 0},
};

namespace IO {

const String SEPARATOR(REFER, "/", 1);

static Reader *standardInput; // zero before any code runs
static Writer *standardOutput;

} // namespace IO

static void UlmStartUp() {
  static const bool started = [] {
    IO::CreateStandardStreams();
    atexit(IO::DestroyStandardStreams);
    return true;
  }();
  (void)started;
}

static const bool ulmStartedBeforeMain = (UlmStartUp(), true);

namespace IO {

void CreateStandardStreams() {
  if (standardInput == nullptr) {
    standardInput = new StandardReader();
  }
  if (standardOutput == nullptr) {
    standardOutput = new StandardWriter();
  }
}

void DestroyStandardStreams() {
  Reader *in = standardInput;
  standardInput = nullptr;
  Delete(in);
  Writer *out = standardOutput;
  standardOutput = nullptr;
  Delete(out);
}

Reader *StandardInput() {
  UlmStartUp();
  return standardInput;
}

Writer *StandardOutput() {
  UlmStartUp();
  return standardOutput;
}

} // namespace IO

static void UlmSystemTimeOfDay(struct timeval *now) {
  gettimeofday(now, nullptr);
}

static std::atomic<TimeOfDayFunc> timeOfDaySource{UlmSystemTimeOfDay};

void SetTimeOfDaySource(TimeOfDayFunc source) {
  timeOfDaySource.store(source != nullptr ? source : UlmSystemTimeOfDay);
}

void GetTimeOfDay(struct timeval *now) {
  timeOfDaySource.load()(now);
}

} // namespace ulm
