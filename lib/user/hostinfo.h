// What the system knows about the host it runs on and about its own process:
// the host's name, processors, kernel and user, the clocks, and starting other
// programs in a clean child process.
#pragma once

#include <sys/types.h>

#include "lib/misc/basicTypes.h"

typedef enum CpuVendor {
  CPUVENDOR_INTEL = 0,
  CPUVENDOR_AMD = 1,
  CPUVENDOR_OTHER = 2,
} CpuVendor;

struct HostCpuCount {
  CpuVendor vendor;
  // The processor signature of basic leaf 1 (base family, model, stepping, type).
  uint8 family, model, stepping, type;
  uint32 featuresEDX, featuresECX; // basic leaf 1
  uint32 packages, cores, logical;
};

// This host's fully qualified name, looked up once it succeeds and shared by all
// threads (not to be freed); NULL when the lookup fails (a later call tries again).
const char *Hostinfo_HostName(void);
// Logical processors listed in /proc/cpuinfo, or -1 (with a message posted).
int Hostinfo_CountLogicalCpus(void);
// Processor vendor, signature and topology; FALSE when they cannot be known.
Bool Hostinfo_CountCpus(HostCpuCount *count);
// TRUE when the processor runs in 64-bit long mode, so can run 64-bit guests.
Bool Hostinfo_CpuSupportsLongMode(void);
// Major (0), minor (1) and patch (2) number of the kernel release; 0 otherwise.
int Hostinfo_OSVersion(int index);
// TRUE when the kernel calls itself SMP in its version text.
Bool Hostinfo_OSIsSMP(void);
// New string with the real user's name, or NULL.
char *Hostinfo_GetUser(void);

// Wall-clock time in microseconds.
void Hostinfo_GetTimeOfDay(VmTimeType *time);
// A clock in microseconds that never goes back: the wall clock, re-based when
// the wall clock is set back.
VmTimeType Hostinfo_SystemTimerUS(void);

// In a freshly forked child before exec: default signal actions and an empty
// signal mask, every descriptor above 2 closed, the address-space limit raised
// to the hard limit, the I/O privilege level dropped.
void Hostinfo_ResetProcessState(void);
// Starts program (searched in PATH) with argv in a clean child. Without wait:
// 0 once started (the child is not this process's to reap). With wait: the
// child's wait status, 0 when it cannot be waited for (it was reaped
// elsewhere), -1 when it ran longer than the time limit (it is killed) or the
// wait failed. 1 for a NULL program, -1 when fork fails.
int Hostinfo_Execute(const char *program, char *const *argv, Bool wait);
// The waiting form with its own limit in milliseconds.
int Hostinfo_ExecuteTimeout(const char *program, char *const *argv, int timeoutMs);

// The number after name in text (blanks and tabs skipped); FALSE without one.
Bool Hostinfo_FindNumberInText(const char *text, const char *name, uint64 *value);
// The number after name in the first 4095 bytes of /proc/meminfo.
Bool Hostinfo_ReadMeminfoValue(const char *name, uint64 *value);
// Total and free physical memory in bytes.
Bool Hostinfo_GetPhysicalMemory(uint64 *totalBytes, uint64 *freeBytes);
// Memory in 4 KB pages: a fixed minimum, the total rounded up (to 8 MB below
// 128 MB, else to 32 MB), and what is free (free plus the page cache).
Bool Hostinfo_GetMemoryInfoInPages(uint32 *minPages, uint32 *maxPages, uint32 *currentPages);
// A word that keeps the first non-zero value it is given.
void Hostinfo_SetOnceWord(uint32 value);
uint32 Hostinfo_GetOnceWord(void);
// New string with the path of this program's executable, or NULL.
char *Hostinfo_GetModulePath(void);
// The hypervisor's guest interface is not used by this system: always 0.
uint32 Hostinfo_ProbeHypervisor(void);
// Logs the memory use of this process from /proc/self/statm.
void Hostinfo_LogResourceUsage(void);
