// Where the base libraries' log lines go: the program's log once it has said
// so, standard error until then.
#include "lib/misc/miscLog.h"

#include <atomic>
#include <cstdio>

static std::atomic<MiscLogFunc> miscLogFunc{nullptr};

void MiscLog_SetFunc(MiscLogFunc func) {
  miscLogFunc.store(func);
}

void MiscLog_Write(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  MiscLogFunc func = miscLogFunc.load();
  if (func != nullptr) {
    func(fmt, args);
  } else {
    vfprintf(stderr, fmt, args);
  }
  va_end(args);
}
