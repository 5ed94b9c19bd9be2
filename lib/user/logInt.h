// Hooks into the log that its tests need: the microsecond clock behind
// throttling and timing, and a way back to the state a fresh process starts in.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/user/log.h"

typedef VmTimeType (*LogClockFn)(void);

// Replaces the clock that throttling and Log_Timing read; NULL restores the
// system's monotonic timer.
void LogInt_SetClock(LogClockFn clock);

// The hooks set last (Log_SetHooks), so that a test can put them back.
LogHooks LogInt_GetHooks(void);

// Closes the log file and returns every field of the log state to its initial
// value (as Log_Exit, and also the counters, the throttle and the keep flags).
void LogInt_Reset(void);
