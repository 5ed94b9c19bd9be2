// Host information from the system: the host's fully qualified name, the
// processors (counted from /proc/cpuinfo, described by CPUID), the kernel
// release, the user, the clocks, clean child processes and a few memory figures.
//
// Processor topology and 64-bit support are read from the architectural CPUID
// leaves, which every current processor fills in, not from per-family rules.
#include "lib/user/hostinfo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <sys/io.h>
#endif

#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/misc/textLine.h"
#include "lib/misc/waitUntil.h"
#include "lib/user/hostinfoInt.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

#define HOSTINFO_CPUINFO "/proc/cpuinfo"
#define HOSTINFO_MEMINFO "/proc/meminfo"
// How long Hostinfo_Execute waits for a child it was asked to wait for.
#define HOSTINFO_EXECUTE_WAIT_MS (10 * 60 * 1000)
// How long the intermediate child of a started program may take to go.
#define HOSTINFO_DETACH_WAIT_MS 10000

// Published once with a compare-and-swap; a thread that loses the race frees its
// own copy and uses the winner's.
static std::atomic<char *> hostinfoCachedName{nullptr};

const char *Hostinfo_HostName(void) {
  // The acquire load pairs with the release half of the exchange below, so a thread that sees the
  // pointer also sees the finished text behind it.
  char *cached = hostinfoCachedName.load(std::memory_order_acquire);
  if (cached != NULL) {
    return cached;
  }
  struct utsname un;
  if (uname(&un) != 0) {
    return NULL;
  }
  struct hostent he, *result = NULL;
  // The reentrant lookup stores the strings that result points to in this buffer, so the name has
  // to be copied before the function returns.
  std::vector<char> buf(8192);
  int herr = 0;
  if (gethostbyname_r(un.nodename, &he, buf.data(), buf.size(), &result, &herr) != 0 ||
      result == NULL || result->h_name == NULL) {
    return NULL;
  }
  char *mine = Util_SafeStrdup(result->h_name);
  char *expected = nullptr;
  // A failed exchange writes the published pointer into expected, which is how the loser gets the
  // winner's copy without a second load.
  if (!hostinfoCachedName.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    free(mine);
    return expected;
  }
  return mine;
}

/*
 * Processors
 */

static std::mutex hostinfoCpuMutex;
// Guarded by hostinfoCpuMutex together with the count below.
static std::string hostinfoCpuinfoPath = HOSTINFO_CPUINFO;
static int hostinfoLogicalCpus = 0; // cached once positive
static HostinfoCpuidFn hostinfoCpuid = NULL;

void HostinfoInt_SetCpuid(HostinfoCpuidFn fn) {
  hostinfoCpuid = fn;
}

void HostinfoInt_SetCpuinfoPath(const char *path) {
  std::lock_guard<std::mutex> lock(hostinfoCpuMutex);
  hostinfoCpuinfoPath = path != NULL ? path : HOSTINFO_CPUINFO;
  // Zero means not counted yet, so the next Hostinfo_CountLogicalCpus reads the file again.
  hostinfoLogicalCpus = 0;
}

// All register access goes through here, so a test's processor replaces the real one for each
// question. On other architectures the registers read as zero, which makes the highest basic leaf
// 0 and lets the callers answer FALSE.
static void HostinfoCpuid(uint32 leaf, uint32 subleaf, uint32 regs[4]) {
  if (hostinfoCpuid != NULL) {
    hostinfoCpuid(leaf, subleaf, regs);
    return;
  }
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
#else
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

// The mutex covers only the cached count and the path, not the reading of the file, so several
// first callers may each count for themselves. A failure is not cached and the next call tries
// again.
int Hostinfo_CountLogicalCpus(void) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(hostinfoCpuMutex);
    if (hostinfoLogicalCpus > 0) {
      return hostinfoLogicalCpus;
    }
    path = hostinfoCpuinfoPath;
  }
  // The "e" flag sets close-on-exec, so a program started by another thread meanwhile does not
  // inherit the file.
  FILE *f = fopen(path.c_str(), "re");
  if (f == NULL) {
    Msg_Post(MSG_ERROR, "@&!*@*@(msg.hostlinux.opencpuinfo)Could not open /proc/cpuinfo.\n");
    return -1;
  }
  int count = 0;
  char *line = NULL;
  size_t length;
  while (TextLine_Read(f, &line, 0, &length) == TEXTLINE_LINE) {
    // Only the start of the line is compared: "processor : 0" counts, "flags : fpu" does not.
    if (strncmp(line, "processor", 9) == 0) {
      count++;
    }
    free(line);
    line = NULL;
  }
  fclose(f);
  if (count == 0) {
    Msg_Post(MSG_ERROR, "@&!*@*@(msg.hostlinux.readcpuinfo)Could not determine the number of "
                        "processors from /proc/cpuinfo.\n");
    return -1;
  }
  std::lock_guard<std::mutex> lock(hostinfoCpuMutex);
  hostinfoLogicalCpus = count;
  return count;
}

namespace {

// The leaves every question about the processor starts from.
struct HostinfoCpuLeaves {
  uint32 maxBasic, maxExt;
  // Twelve characters from three registers and the terminating zero.
  char vendor[13];
  uint32 leaf1[4], ext1[4];
};

} // namespace

static void HostinfoReadLeaves(HostinfoCpuLeaves *l) {
  uint32 r[4];
  HostinfoCpuid(0, 0, r);
  l->maxBasic = r[0];
  // The vendor text runs through EBX, EDX, ECX, while the array is ordered EAX, EBX, ECX, EDX. The
  // indexes therefore go 1, 3, 2.
  memcpy(l->vendor, &r[1], 4);     // EBX
  memcpy(l->vendor + 4, &r[3], 4); // EDX
  memcpy(l->vendor + 8, &r[2], 4); // ECX
  l->vendor[12] = '\0';
  // Zeroed first, so a processor without these leaves reads as one with no features rather than as
  // stack garbage.
  memset(l->leaf1, 0, sizeof l->leaf1);
  memset(l->ext1, 0, sizeof l->ext1);
  if (l->maxBasic >= 1) {
    HostinfoCpuid(1, 0, l->leaf1);
  }
  HostinfoCpuid(0x80000000, 0, r);
  // A processor without extended leaves may answer with unrelated data. Only 0x80000000 to
  // 0x8000FFFF is accepted as a highest leaf, and 0 makes every later test of maxExt fail.
  l->maxExt = r[0] >= 0x80000000 && r[0] < 0x80010000 ? r[0] : 0;
  if (l->maxExt >= 0x80000001) {
    HostinfoCpuid(0x80000001, 0, l->ext1);
  }
}

// Logical processors per package and per core. The extended topology leaf
// describes both on every processor that has it; older ones are read from the
// vendor's leaves.
static void HostinfoTopology(const HostinfoCpuLeaves &l, CpuVendor vendor,
                             uint32 *threadsPerPackage, uint32 *threadsPerCore) {
  uint32 r[4];
  uint32 perPackage = 0, perCore = 0;
  if (l.maxBasic >= 0xB) {
    // Levels run from the inside out. With type 1 and count 2, then type 2 and count 16, a core
    // has 2 threads and the package 16. A level of type 0 ends the list, and the limit of 8 ends
    // the loop should none appear.
    for (uint32 sub = 0; sub < 8; sub++) {
      HostinfoCpuid(0xB, sub, r);
      // The level type is in bits 8 to 15 of ECX, and the number of logical processors at that
      // level in the low 16 bits of EBX.
      uint32 levelType = (r[2] >> 8) & 0xff;
      uint32 count = r[1] & 0xffff;
      if (levelType == 0 || count == 0) {
        break;
      }
      if (levelType == 1) {
        perCore = count;
      }
      perPackage = count; // the last level counts the whole package
    }
  }
  // Also reached when leaf 0xB is within range but its first level is empty.
  if (perPackage == 0) {
    // The count in bits 16 to 23 of EBX means something only when this feature bit is set;
    // otherwise the package has one logical processor. A count of zero is raised to 1 because the
    // results are used as divisors.
    Bool htt = (l.leaf1[3] >> 28) & 1;
    uint32 legacyPerPackage = htt ? std::max<uint32>((l.leaf1[1] >> 16) & 0xff, 1) : 1;
    if (vendor == CPUVENDOR_INTEL) {
      uint32 coresPerPackage = 1;
      if (l.maxBasic >= 4) {
        HostinfoCpuid(4, 0, r);
        // The field holds the number of cores minus one: an EAX of 0x1c004121 has 7 there, so 8
        // cores.
        coresPerPackage = ((r[0] >> 26) & 0x3f) + 1;
      }
      // The larger figure wins because a package cannot have fewer threads than cores. With a
      // legacy count of 1 and 8 cores it gives 8 threads per package and 1 per core.
      perPackage = std::max(legacyPerPackage, coresPerPackage);
      perCore = std::max<uint32>(perPackage / coresPerPackage, 1);
    } else {
      perPackage = legacyPerPackage;
      if (l.maxExt >= 0x80000008) {
        HostinfoCpuid(0x80000008, 0, r);
        // This leaf also stores its count minus one, so 7 means 8 threads; it replaces the legacy
        // figure.
        perPackage = (r[2] & 0xff) + 1;
      }
      perCore = 1;
      Bool topologyExtensions = (l.ext1[2] >> 22) & 1;
      // Both the feature bit and the leaf range must agree before the leaf is read. Its field is
      // threads per core minus one, so an EBX of 0x100 means 2.
      if (topologyExtensions && l.maxExt >= 0x8000001E) {
        HostinfoCpuid(0x8000001E, 0, r);
        perCore = ((r[1] >> 8) & 0xff) + 1;
      }
    }
  }
  // Leaf 0xB may list levels without one of type 1. Callers divide by this value, so it must not
  // stay zero.
  if (perCore == 0) {
    perCore = 1;
  }
  *threadsPerPackage = std::max(perPackage, perCore);
  *threadsPerCore = perCore;
}

// CPUID tells the shape of one package and /proc/cpuinfo how many logical processors there are;
// dividing one by the other gives packages and cores. On FALSE the structure is left untouched,
// except that an unknown vendor sets the vendor field.
Bool Hostinfo_CountCpus(HostCpuCount *count) {
  HostinfoCpuLeaves l;
  HostinfoReadLeaves(&l);
  if (l.maxBasic == 0) {
    Warning("HOSTINFO: No CPUID information available.\n");
    return FALSE;
  }
  CpuVendor vendor;
  if (strcmp(l.vendor, "GenuineIntel") == 0) {
    vendor = CPUVENDOR_INTEL;
  } else if (strcmp(l.vendor, "AuthenticAMD") == 0) {
    vendor = CPUVENDOR_AMD;
  } else {
    Log("HOSTINFO: Unknown CPU vendor \"%s\" seen.\n", l.vendor);
    count->vendor = CPUVENDOR_OTHER;
    return FALSE;
  }
  uint32 threadsPerPackage, threadsPerCore;
  HostinfoTopology(l, vendor, &threadsPerPackage, &threadsPerCore);
  uint32 coresPerPackage = std::max<uint32>(threadsPerPackage / threadsPerCore, 1);
  Log(vendor == CPUVENDOR_INTEL
          ? "HOSTINFO: Seeing Intel CPU, numCoresPerCPU %u numThreadsPerCore %u.\n"
          : "HOSTINFO: Seeing AMD CPU, numCoresPerCPU %u numThreadsPerCore %u.\n",
      coresPerPackage, threadsPerCore);

  int logical = Hostinfo_CountLogicalCpus();
  if (logical == -1) {
    Log("HOSTINFO: Failed to get logical CPU count.\n");
    return FALSE;
  }
  // 32 logical processors in packages of 8 cores with 2 threads give 2 packages and 16 cores. The
  // division rounds down, so a system that is shown only 4 processors of such a package gets 0
  // here, which is then raised to 1.
  uint32 packages = (uint32)logical / (coresPerPackage * threadsPerCore);
  if (packages == 0) {
    Log("HOSTINFO: numPhysCPUs is 0, bumping to 1.\n");
    packages = 1;
  }
  uint32 cores = (uint32)logical / threadsPerCore;
  if (cores == 0) {
    Log("HOSTINFO: numCores is 0, bumping to 1.\n");
    cores = 1;
  }
  Log("HOSTINFO: This machine has %u physical CPUS, %u total cores, and %u logical CPUs.\n",
      packages, cores, (uint32)logical);
  // Only the base fields are taken, without the extended family and model bits: 0x00a10f11 gives
  // family 15, model 1, stepping 1.
  uint32 signature = l.leaf1[0];
  count->vendor = vendor;
  count->family = (uint8)((signature >> 8) & 0xf);
  count->model = (uint8)((signature >> 4) & 0xf);
  count->stepping = (uint8)(signature & 0xf);
  count->type = (uint8)((signature >> 12) & 0x3);
  count->featuresEDX = l.leaf1[3];
  count->featuresECX = l.leaf1[2];
  count->packages = packages;
  count->cores = cores;
  count->logical = (uint32)logical;
  return TRUE;
}

Bool Hostinfo_CpuSupportsLongMode(void) {
  HostinfoCpuLeaves l;
  HostinfoReadLeaves(&l);
  // The long-mode bit is architectural: it means the same on every vendor.
  return l.maxBasic != 0 && l.maxExt >= 0x80000001 && ((l.ext1[3] >> 29) & 1) != 0;
}

/*
 * Kernel and user
 */

Bool HostinfoInt_ParseRelease(const char *release, int version[3]) {
  // Cleared first because the scan stops at the first part that is missing: "5.10" leaves the
  // patch number 0, and "4" the minor number too. One number is enough for TRUE.
  version[0] = version[1] = version[2] = 0;
  char rest[256];
  return release != NULL &&
         sscanf(release, "%d.%d.%d%255s", &version[0], &version[1], &version[2], rest) >= 1;
}

// The version and the SMP flag are read together on first use. Every reader passes through
// call_once first, so the values need no lock afterwards.
static std::once_flag hostinfoOSOnce;
static int hostinfoOSVersion[3];
static Bool hostinfoOSIsSMP = FALSE;

static void HostinfoReadOSVersion(void) {
  struct utsname un;
  if (uname(&un) != 0) {
    Warning("HOSTINFO: Unable to get host OS version (uname): %s\n", LastErrnoString());
    NOT_IMPLEMENTED();
  }
  if (!HostinfoInt_ParseRelease(un.release, hostinfoOSVersion)) {
    Warning("HOSTINFO: Unable to parse host OS version string: %s\n", un.release);
    NOT_IMPLEMENTED();
  }
  // Each buffer is as large as the whole version field, so no single word of it can overrun one.
  // In a text such as "#1 SMP PREEMPT" the second word decides.
  char first[sizeof un.version], second[sizeof un.version];
  hostinfoOSIsSMP = sscanf(un.version, "%s %s", first, second) == 2 && strcmp(second, "SMP") == 0;
}

int Hostinfo_OSVersion(int index) {
  std::call_once(hostinfoOSOnce, HostinfoReadOSVersion);
  return index >= 0 && index < 3 ? hostinfoOSVersion[index] : 0;
}

Bool Hostinfo_OSIsSMP(void) {
  std::call_once(hostinfoOSOnce, HostinfoReadOSVersion);
  return hostinfoOSIsSMP;
}

// Asks for the real user id, not the effective one. The USER variable is used only when the user
// database has no entry or cannot be read.
char *Hostinfo_GetUser(void) {
  struct passwd pw, *result = NULL;
  std::vector<char> buf(8192);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != NULL &&
      result->pw_name != NULL) {
    return Util_SafeStrdup(result->pw_name);
  }
  return Util_SafeStrdup(getenv("USER"));
}

/*
 * Clocks
 */

static VmTimeType HostinfoWallClock(void) {
  struct timeval tv;
  if (gettimeofday(&tv, NULL) != 0) {
    Panic("gettimeofday failed!\n");
  }
  return (VmTimeType)tv.tv_sec * 1000000 + tv.tv_usec;
}

void Hostinfo_GetTimeOfDay(VmTimeType *time) {
  *time = HostinfoWallClock();
}

namespace {

// An answer is wall - base + offset: base is the wall reading at the last re-base, offset the
// answer given at that moment, and last the most recent answer.
struct HostinfoTimer {
  std::mutex mutex;
  HostinfoClockFn clock = NULL;
  VmTimeType base = 0, offset = 0, last = 0;
};

HostinfoTimer &HostinfoTimerState() {
  static HostinfoTimer *timer = new HostinfoTimer; // lives through exit handlers
  return *timer;
}

} // namespace

void HostinfoInt_SetWallClock(HostinfoClockFn fn) {
  HostinfoTimer &t = HostinfoTimerState();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.clock = fn;
  // With the history at zero, the next answer is the reading of the new clock itself.
  t.base = t.offset = t.last = 0;
}

VmTimeType Hostinfo_SystemTimerUS(void) {
  HostinfoTimer &t = HostinfoTimerState();
  // Held across the clock reading as well as the update. Otherwise two threads could read the
  // clock in one order and store in the other, and an ordinary delay would look like a clock set
  // back.
  std::lock_guard<std::mutex> lock(t.mutex);
  VmTimeType wall = t.clock != NULL ? t.clock() : HostinfoWallClock();
  VmTimeType value = wall - t.base + t.offset;
  if (value < t.last) {
    // The wall clock was set back: carry on from just after the last answer.
    t.base = wall;
    // If the last answer was 2000000, this one is 2000001 whatever the wall clock says, and a
    // reading 5 microseconds later gives 2000006. An unchanged reading just repeats the last
    // answer.
    t.offset = t.last + 1;
    value = t.last + 1;
  }
  t.last = value;
  return value;
}

/*
 * Child processes
 */

static void HostinfoCloseFrom(int lowest) {
#if defined(SYS_close_range)
  // The build headers may know this call while the running kernel does not, so a failure falls
  // through to the loop.
  if (syscall(SYS_close_range, (unsigned)lowest, ~0U, 0) == 0) {
    return;
  }
#endif
  // Kernels before close_range: every descriptor up to the limit.
  long max = sysconf(_SC_OPEN_MAX);
  // No limit, or one beyond an int, is replaced by a bound the loop can work through.
  if (max < 0 || max > INT_MAX) {
    max = 65536;
  }
  // Errors from close are ignored, since numbers that are not open are tried too.
  for (int fd = (int)max - 1; fd >= lowest; fd--) {
    close(fd);
  }
}

void Hostinfo_ResetProcessState(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // Exec resets handlers to the default by itself but keeps ignored signals ignored, so they have
  // to be reset here.
  for (int sig = 1; sig <= 64; sig++) {
    sigaction(sig, &sa, NULL); // SIGKILL, SIGSTOP and the C library's own refuse
  }
  // A program started from a thread that blocks signals would inherit its mask.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);

  // Descriptors opened without close-on-exec would otherwise live on in the new program. Standard
  // input, output and error are kept.
  HostinfoCloseFrom(STDERR_FILENO + 1);

  struct rlimit rl;
  // This limit survives exec too. Raising the soft limit as far as the hard one needs no
  // privilege.
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_AS, &rl);
  }

#if defined(__x86_64__) || defined(__i386__)
  // Lowering the level needs no privilege; a kernel or sandbox that refuses the
  // call cannot have raised it either.
  if (iopl(0) != 0 && errno != EPERM && errno != ENOSYS) {
    NOT_IMPLEMENTED();
  }
#endif
}

// In the child: the clean state, then the program.
static NORETURN void HostinfoExecChild(const char *program, char *const *argv) {
  Hostinfo_ResetProcessState();
  execvp(program, argv);
  // Reached only when exec failed; 127 is what a shell reports for a command it cannot find. _exit
  // skips the exit handlers and stdio buffers copied from the parent, which would otherwise run or
  // be written twice.
  _exit(127);
}

// The result is a raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS: a program
// that exits with 1 gives 256 on Linux, not 1.
int Hostinfo_ExecuteTimeout(const char *program, char *const *argv, int timeoutMs) {
  if (program == NULL) {
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    return -1;
  }
  if (pid == 0) {
    HostinfoExecChild(program, argv);
  }
  int status = 0;
  switch (WaitUntil_Process(pid, timeoutMs, &status)) {
  case 1:
    return status;
  case 0:
    Warning("HOSTINFO: %s did not end within %d ms; stopping it.\n", program, timeoutMs);
    kill(pid, SIGKILL);
    // A killed child still has to be reaped or it stays a zombie. This wait has its own limit, and
    // its status is dropped.
    WaitUntil_Process(pid, HOSTINFO_DETACH_WAIT_MS, &status);
    return -1;
  default:
    return errno == ECHILD ? 0 : -1;
  }
}

// Without wait, 0 does not prove that the program could be run: a failed exec ends the grandchild
// with 127, which nobody here sees.
int Hostinfo_Execute(const char *program, char *const *argv, Bool wait) {
  if (wait) {
    return Hostinfo_ExecuteTimeout(program, argv, HOSTINFO_EXECUTE_WAIT_MS);
  }
  if (program == NULL) {
    return 1;
  }
  // The program runs in a grandchild: the intermediate child ends at once and is
  // reaped here, so a program that nobody waits for never stays a zombie.
  pid_t pid = fork();
  if (pid < 0) {
    return -1;
  }
  if (pid == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      HostinfoExecChild(program, argv);
    }
    // The exit status carries the outcome of the second fork back to the caller.
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  if (WaitUntil_Process(pid, HOSTINFO_DETACH_WAIT_MS, &status) == 1 && WIFEXITED(status) &&
      WEXITSTATUS(status) == 1) {
    return -1; // the second fork failed
  }
  return 0;
}

/*
 * Memory and the process
 */

Bool Hostinfo_FindNumberInText(const char *text, const char *name, uint64 *value) {
  // The first occurrence wins, even in the middle of a word. In /proc/meminfo the "Cached:" line
  // comes before "SwapCached:", whose end would match as well.
  const char *p = text != NULL && name != NULL ? strstr(text, name) : NULL;
  if (p == NULL) {
    return FALSE;
  }
  p += strlen(name);
  while (*p == ' ' || *p == '\t') {
    p++;
  }
  // strtoull would itself accept a sign and turn "-1" into a huge number, so a digit is required
  // first.
  if (*p < '0' || *p > '9') {
    return FALSE;
  }
  // strtoull reports overflow only through errno and does not clear it on success. On failure the
  // caller's value stays as it was.
  errno = 0;
  char *end;
  unsigned long long v = strtoull(p, &end, 10);
  if (errno != 0 || end == p) {
    return FALSE;
  }
  *value = (uint64)v;
  return TRUE;
}

Bool Hostinfo_ReadMeminfoValue(const char *name, uint64 *value) {
  int fd = open(HOSTINFO_MEMINFO, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Warning("HOSTINFO: Hostinfo_HasBigMem: Unable to open /proc/meminfo\n");
    return FALSE;
  }
  char buf[4096];
  size_t got = 0;
  for (;;) {
    // A read may return less than was asked for, so it is repeated until the end of the file or a
    // full buffer. One byte is kept for the terminating zero.
    ssize_t n = read(fd, buf + got, sizeof buf - 1 - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += (size_t)n;
    if (got == sizeof buf - 1) {
      break;
    }
  }
  close(fd);
  buf[got] = '\0';
  return Hostinfo_FindNumberInText(buf, name, value);
}

Bool Hostinfo_GetPhysicalMemory(uint64 *totalBytes, uint64 *freeBytes) {
  struct sysinfo si;
  if (sysinfo(&si) != 0) {
    return FALSE;
  }
  // The kernel gives its figures in multiples of mem_unit; a zero is taken as single bytes.
  uint64 unit = si.mem_unit != 0 ? si.mem_unit : 1;
  *totalBytes = (uint64)si.totalram * unit;
  *freeBytes = (uint64)si.freeram * unit;
  return TRUE;
}

Bool Hostinfo_GetMemoryInfoInPages(uint32 *minPages, uint32 *maxPages, uint32 *currentPages) {
  uint64 total, freeBytes;
  if (!Hostinfo_GetPhysicalMemory(&total, &freeBytes)) {
    return FALSE;
  }
  const uint64 mb = 1024 * 1024;
  // 100 MB is rounded up to 104 MB, and 1000 MB to 1024 MB, which is 262144 pages.
  uint64 round = total < 128 * mb ? 8 * mb : 32 * mb;
  uint64 rounded = (total + round - 1) / round * round;
  uint64 cachedKb = 0;
  // The result may be ignored: without the figure cachedKb stays 0 and only free memory is
  // counted.
  Hostinfo_ReadMeminfoValue("Cached:", &cachedKb);
  *minPages = 128;
  *maxPages = (uint32)std::min<uint64>(rounded / 4096, UINT32_MAX);
  *currentPages = (uint32)std::min<uint64>((freeBytes + cachedKb * 1024) / 4096, UINT32_MAX);
  return TRUE;
}

// Zero stands for not set yet, so it cannot be stored as a value.
static std::atomic<uint32> hostinfoOnceWord{0};

void Hostinfo_SetOnceWord(uint32 value) {
  uint32 expected = 0;
  if (value != 0) {
    // The exchange succeeds only while the word is still zero, so of several threads exactly one
    // sets it and later values are dropped.
    hostinfoOnceWord.compare_exchange_strong(expected, value);
  }
}

uint32 Hostinfo_GetOnceWord(void) {
  return hostinfoOnceWord.load();
}

char *Hostinfo_GetModulePath(void) {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so one byte is left for it.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) {
    Warning("HOSTINFO: GetModulePath: readlink failed: %s\n", LastErrnoString());
    return NULL;
  }
  path[n] = '\0';
  return Util_SafeStrdup(path);
}

uint32 Hostinfo_ProbeHypervisor(void) {
  return 0;
}

void Hostinfo_LogResourceUsage(void) {
  FILE *f = fopen("/proc/self/statm", "re");
  if (f == NULL) {
    return;
  }
  int v[7];
  // The figures are counted in pages. Nothing is logged unless all seven could be read.
  if (fscanf(f, "%d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) == 7) {
    Log("RUSAGE size=%d resident=%d share=%d trs=%d lrs=%d drs=%d dt=%d\n", v[0], v[1], v[2], v[3],
        v[4], v[5], v[6]);
  }
  fclose(f);
}
