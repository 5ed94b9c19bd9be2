// What the files of the ulm library share among themselves: the constants made
// at start-up (lib/ulm/ulmInit.cpp) and the clock, which tests may replace.
#pragma once

#include <sys/time.h>

#include "lib/ulm/ulmString.h"

namespace ulm {

// "\n", which ends every log entry and trace line.
extern const StringLib::String NEWLINE;

// The level names of the logger in the order of their values, ended by an
// empty name.
struct LevelName {
  StringLib::String name;
  int32 value;
};
extern const LevelName LEVEL_NAMES[];

// The time of day that the clock readers of the library use (gettimeofday);
// null puts it back. For tests.
typedef void (*TimeOfDayFunc)(struct timeval *now);
void SetTimeOfDaySource(TimeOfDayFunc source);
void GetTimeOfDay(struct timeval *now);

} // namespace ulm
