// Seams of the host-information module for its tests: a processor to ask
// instead of the real one, another cpuinfo file, another wall clock, and a way
// back to a fresh process's caches.
#pragma once

#include "lib/misc/basicTypes.h"

// Fills regs (EAX, EBX, ECX, EDX) for leaf and subleaf.
typedef void (*HostinfoCpuidFn)(uint32 leaf, uint32 subleaf, uint32 regs[4]);
typedef VmTimeType (*HostinfoClockFn)(void);

// NULL restores the processor's own answers.
void HostinfoInt_SetCpuid(HostinfoCpuidFn fn);
// NULL restores "/proc/cpuinfo"; the logical count is looked up again.
void HostinfoInt_SetCpuinfoPath(const char *path);
// The wall clock behind Hostinfo_SystemTimerUS (microseconds); NULL restores it.
// Setting it also forgets the timer's history.
void HostinfoInt_SetWallClock(HostinfoClockFn fn);
// Parses a kernel release "%d.%d.%d%s"; FALSE when it does not begin with a number.
Bool HostinfoInt_ParseRelease(const char *release, int version[3]);
