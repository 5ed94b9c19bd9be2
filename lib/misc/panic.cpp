// Panic hands its message to the program's fatal entry. The entry is set once at
// start-up; until then, and should an entry ever return, the message goes to
// standard error and the process aborts.
#include "lib/misc/panic.h"

#include <atomic>
#include <cstdio>

static std::atomic<PanicEntry> panicEntry{nullptr};

void Panic_SetEntry(PanicEntry entry) {
  panicEntry.store(entry);
}

void Panic(const char *fmt, ...) {
  PanicEntry entry = panicEntry.load();
  if (entry != nullptr) {
    va_list args;
    va_start(args, fmt);
    entry(fmt, args);
    va_end(args);
  }
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  abort();
}
