// The panic entry of the tests and, until they have their own, of the programs:
// it formats nothing itself and hands everything to Panic_Report.
#include <cstdarg>

#include "lib/misc/panic.h"
#include "lib/user/log.h"

void Panic(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Panic_Report(fmt, args);
  // Panic_Report never returns; should it, panic the short way.
  va_end(args);
  Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
}
