/*
 * Checks the host information in two ways: against the running machine, with the system's own
 * tools and /proc as the reference, and against invented processors, cpuinfo files and clocks put
 * in through the hooks of hostinfoInt.h. The hooks and caches belong to the whole process, so
 * tests that replace a hook put the default back when they end. For an invented processor, a
 * case's leaf table is made current first, then the hook is set and the question asked. The
 * child-process tests start real programs, which leave what they saw in a temporary directory or a
 * pipe.
 */
#include "lib/user/hostinfo.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/misc/waitUntil.h"
#include "lib/testing/tempDir.h"
#include "lib/user/hostinfoInt.h"
#include "lib/user/msg.h"

namespace {

// The official name of this host as the resolver tool reports it.
std::string ResolvedName() {
  struct utsname un;
  if (uname(&un) != 0) {
    return "";
  }
  // The quotes keep the node name one word for the shell.
  std::string cmd = std::string("getent hosts '") + un.nodename + "'";
  FILE *p = popen(cmd.c_str(), "r");
  char line[1024] = {0};
  if (p == nullptr || fgets(line, sizeof line, p) == nullptr) {
    if (p != nullptr) {
      pclose(p);
    }
    return "";
  }
  pclose(p);
  // getent prints the address first and then the official name, with aliases after it, so the
  // second word is taken.
  std::istringstream in(line);
  std::string address, name;
  in >> address >> name;
  return name;
}

// If nothing has looked the name up yet, the threads race to publish it. The pointers are
// compared, not the texts, so a thread that kept its own copy would be noticed.
TEST(HostinfoHostName, IsTheResolvedNameSharedByAllThreads) {
  std::vector<const char *> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size already, so each thread can write to its own element without a
  // lock and the references stay valid.
  for (auto &s : seen) {
    threads.emplace_back([&s] { s = Hostinfo_HostName(); });
  }
  for (auto &t : threads) {
    t.join();
  }
  const char *name = Hostinfo_HostName();
  ASSERT_NE(name, nullptr);
  for (const char *s : seen) {
    EXPECT_EQ(s, name); // one published copy
  }
  EXPECT_EQ(std::string(name), ResolvedName());
}

// The first line a command prints, without its end of line.
std::string CommandOutput(const char *cmd) {
  FILE *p = popen(cmd, "r");
  char line[1024] = {0};
  if (p == nullptr) {
    return "";
  }
  if (fgets(line, sizeof line, p) == nullptr) {
    line[0] = '\0';
  }
  pclose(p);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Takes over a string the caller would have to free. NULL becomes a visible text, so a failed
// lookup shows up as a mismatch instead of a crash.
std::string Owned(char *s) {
  std::string text = s != nullptr ? s : "(null)";
  free(s);
  return text;
}

TEST(Hostinfo, AgreesWithTheSystemTools) {
  const char *host = Hostinfo_HostName();
  std::string version = std::to_string(Hostinfo_OSVersion(0)) + "." +
                        std::to_string(Hostinfo_OSVersion(1)) + "." +
                        std::to_string(Hostinfo_OSVersion(2));
  struct Case {
    const char *command;
    std::string ours;
    // The release a tool prints usually has a suffix after the three numbers, so only its
    // beginning can be compared.
    bool prefix; // ours is the start of what the tool prints
  };
  const Case cases[] = {
      {"hostname -f", host != nullptr ? host : "(null)", false},
      {"nproc --all", std::to_string(Hostinfo_CountLogicalCpus()), false},
      {"uname -r", version, true},
      {"id -un", Owned(Hostinfo_GetUser()), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    std::string theirs = CommandOutput(c.command);
    // A tool that is not installed prints nothing, and the test stops here instead of comparing
    // with an empty text.
    ASSERT_FALSE(theirs.empty());
    if (c.prefix) {
      EXPECT_EQ(theirs.compare(0, c.ours.size(), c.ours), 0) << theirs << " vs " << c.ours;
      // Without this, 6.18.4 would pass for a kernel 6.18.44. If the texts are equally long, the
      // index reaches the terminating zero, which is no digit.
      EXPECT_FALSE(isdigit((unsigned char)theirs[c.ours.size()])) << theirs;
    } else {
      EXPECT_EQ(theirs, c.ours);
    }
  }
  std::istringstream words(CommandOutput("uname -v"));
  std::string first, second;
  words >> first >> second;
  EXPECT_EQ(Hostinfo_OSIsSMP(), second == "SMP");
  // The first index past the patch number.
  EXPECT_EQ(Hostinfo_OSVersion(3), 0);
}

TEST(Hostinfo, ParsesKernelReleases) {
  struct Case {
    const char *release;
    bool ok;
    int v[3];
  };
  const Case cases[] = {
      {"2.6.9-11.ELsmp", true, {2, 6, 9}}, {"6.18.44-fc-v4990", true, {6, 18, 44}},
      {"5.10", true, {5, 10, 0}},          {"4", true, {4, 0, 0}},
      {"linux-5.1", false, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.release);
    // Starts at -1, so the zeros expected for missing parts must have been written by the parser.
    int v[3] = {-1, -1, -1};
    EXPECT_EQ(HostinfoInt_ParseRelease(c.release, v), c.ok);
    EXPECT_EQ(std::vector<int>(v, v + 3), std::vector<int>(c.v, c.v + 3));
  }
}

// This machine's packages and cores as the kernel lists them.
TEST(HostinfoCpus, CountsThisMachineAsTheKernelDoes) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // Each logical processor repeats its package's lines, so keying by package id keeps one core
  // count per package; the sum over the map is the machine's total.
  std::map<std::string, int> coresOfPackage;
  std::string package = "0";
  bool longMode = false;
  while (std::getline(in, line)) {
    // Skips the colon and the blank after it.
    auto value = [&line] { return line.substr(line.find(':') + 2); };
    if (line.rfind("physical id", 0) == 0) {
      package = value();
    } else if (line.rfind("cpu cores", 0) == 0) {
      coresOfPackage[package] = std::stoi(value());
    } else if (line.rfind("flags", 0) == 0) {
      // The added blanks let "lm" match only as a whole word, also at either end of the list, and
      // not as the end of "lahf_lm".
      longMode = (" " + value() + " ").find(" lm ") != std::string::npos;
    }
  }
  HostCpuCount count;
  ASSERT_TRUE(Hostinfo_CountCpus(&count));
  EXPECT_EQ(count.logical, (uint32)Hostinfo_CountLogicalCpus());
  // Not every kernel lists the cores, so packages and cores are compared only when it does.
  if (!coresOfPackage.empty()) {
    uint32 cores = 0;
    for (const auto &p : coresOfPackage) {
      cores += (uint32)p.second;
    }
    EXPECT_EQ(count.packages, coresOfPackage.size());
    EXPECT_EQ(count.cores, cores);
  }
  EXPECT_EQ(Hostinfo_CpuSupportsLongMode(), longMode);
#if defined(__x86_64__)
  EXPECT_TRUE(Hostinfo_CpuSupportsLongMode()); // a 64-bit process runs in long mode
#endif
}

// A processor made of a table of leaves; anything not listed reads as zeros.
struct FakeLeaf {
  uint32 leaf, subleaf;
  // In the order EAX, EBX, ECX, EDX.
  uint32 regs[4];
};
// The hook is a plain function pointer and cannot carry its table along, so the current one is
// kept here. It must be set before FakeCpuid is called, and the table must outlive the call.
const std::vector<FakeLeaf> *fakeCpu = nullptr;

void FakeCpuid(uint32 leaf, uint32 subleaf, uint32 regs[4]) {
  memset(regs, 0, 4 * sizeof(uint32));
  for (const FakeLeaf &l : *fakeCpu) {
    if (l.leaf == leaf && l.subleaf == subleaf) {
      memcpy(regs, l.regs, 4 * sizeof(uint32));
    }
  }
}

// Vendor strings as the leaf 0 registers EBX, EDX, ECX carry them.
const uint32 kIntel[3] = {0x756e6547, 0x49656e69, 0x6c65746e};
const uint32 kAmd[3] = {0x68747541, 0x69746e65, 0x444d4163};
const uint32 kOther[3] = {0x6f677948, 0x6e65476e, 0x656e6975};

// The vendor arrays are in reading order (EBX, EDX, ECX) but a leaf is in register order, so the
// last two words change places.
FakeLeaf Leaf0(uint32 maxBasic, const uint32 *v) {
  return {0, 0, {maxBasic, v[0], v[2], v[1]}};
}

// Gives each test a temporary directory for cpuinfo files and puts the real processor and the real
// file back afterwards.
class HostinfoFakeCpu : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/hostinfoCpuXXXXXX"));
    Msg_Reset(FALSE);
  }
  void TearDown() override {
    // The hook goes first, so that FakeCpuid can no longer be called once its table pointer is
    // cleared.
    HostinfoInt_SetCpuid(NULL);
    HostinfoInt_SetCpuinfoPath(NULL);
    fakeCpu = nullptr;
    EXPECT_TRUE(tmp_.Remove());
    Msg_Reset(FALSE);
  }
  // A cpuinfo file listing n processors.
  std::string Cpuinfo(int n) {
    std::string path = tmp_.Path("cpuinfo" + std::to_string(n));
    // The stream is closed on return, so the file is complete before the caller has it read.
    std::ofstream out(path);
    for (int i = 0; i < n; i++) {
      out << "processor\t: " << i << "\nflags\t\t: fpu\n\n";
    }
    return path;
  }
  qtest::TempDir tmp_;
};

TEST_F(HostinfoFakeCpu, CountsPackagesFromTheTopologyLeaves) {
  struct Case {
    const char *name;
    std::vector<FakeLeaf> leaves;
    int logical;
    // When this is false, only the vendor is checked and the figures after it are ignored.
    bool ok;
    CpuVendor vendor;
    uint32 packages, cores;
    uint8 family;
  };
  // The first case takes both counts from leaf 0xB: 32 / 16 is 2 packages and 32 / 2 is 16 cores.
  // The old Intel has only the legacy count of 2, hence 2 threads on one core and 4 / 2 packages.
  // The AMD case announces leaf 0xB by its range, but the leaf reads as zeros, so the extended
  // leaves decide: 7 + 1 threads per package and 1 + 1 per core give 2 packages and 8 cores.
  const Case cases[] = {
      {"current Intel: 2 packages of 8 cores with 2 threads",
       {Leaf0(0x16, kIntel),
        {1, 0, {0x000906ea, 0x10100800, 0, 0x178bfbff}},
        {4, 0, {0x1c004121, 0, 0, 0}},
        {0xB, 0, {1, 2, 0x100, 0}},
        {0xB, 1, {4, 16, 0x201, 0}}},
       32,
       true,
       CPUVENDOR_INTEL,
       2,
       16,
       6},
      {"old Intel with hyper-threading and no topology leaves",
       {Leaf0(2, kIntel), {1, 0, {0x00000f29, 0x00020800, 0, 0x1fcbfbff}}},
       4,
       true,
       CPUVENDOR_INTEL,
       2,
       2,
       15},
      {"AMD with 8 threads per package, 2 per core, no leaf 0xB",
       {Leaf0(0xD, kAmd),
        {1, 0, {0x00a10f11, 0x00080800, 0, 0x178bfbff}},
        {0x80000000, 0, {0x8000001E, 0, 0, 0}},
        {0x80000001, 0, {0, 0, 1u << 22, 1u << 29}},
        {0x80000008, 0, {0, 0, 7, 0}},
        {0x8000001E, 0, {0, 0x100, 0, 0}}},
       16,
       true,
       CPUVENDOR_AMD,
       2,
       8,
       15},
      {"single core without any topology",
       {Leaf0(1, kAmd), {1, 0, {0x00000f48, 0, 0, 0}}},
       1,
       true,
       CPUVENDOR_AMD,
       1,
       1,
       15},
      {"unknown vendor", {Leaf0(0xD, kOther)}, 4, false, CPUVENDOR_OTHER, 0, 0, 0},
      {"no identification at all", {Leaf0(0, kIntel)}, 4, false, CPUVENDOR_OTHER, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakeCpu = &c.leaves;
    HostinfoInt_SetCpuid(FakeCpuid);
    // Setting the path also drops the cached count; otherwise the second case would still see the
    // 32 processors of the first.
    HostinfoInt_SetCpuinfoPath(Cpuinfo(c.logical).c_str());
    HostCpuCount count;
    // The pattern makes a field that was not filled in stand out. The vendor is set separately
    // because a processor without identification leaves the structure untouched, and that case
    // expects CPUVENDOR_OTHER.
    memset(&count, 0xAA, sizeof count);
    count.vendor = CPUVENDOR_OTHER;
    ASSERT_EQ(Hostinfo_CountCpus(&count), c.ok);
    EXPECT_EQ(count.vendor, c.vendor);
    if (c.ok) {
      EXPECT_EQ(count.logical, (uint32)c.logical);
      EXPECT_EQ(count.packages, c.packages);
      EXPECT_EQ(count.cores, c.cores);
      EXPECT_EQ(count.family, c.family);
      // Relies on leaf 1 being the second entry of each table that is expected to succeed.
      EXPECT_EQ(count.featuresEDX, c.leaves[1].regs[3]);
    }
  }
}

TEST_F(HostinfoFakeCpu, LongModeIsTheArchitecturalBit) {
  struct Case {
    const char *name;
    std::vector<FakeLeaf> leaves;
    bool longMode;
  };
  // The case without extended leaves does set the bit in 0x80000001, but leaf 0x80000000 reads as
  // zero, so the bit must not be believed. The 32-bit processor is the reverse: the leaf is
  // announced and the bit is clear.
  const Case cases[] = {
      {"Intel without hardware virtualisation",
       {Leaf0(0x16, kIntel),
        {1, 0, {0x000906ea, 0, 0, 0}},
        {0x80000000, 0, {0x80000008, 0, 0, 0}},
        {0x80000001, 0, {0, 0, 0, 1u << 29}}},
       true},
      {"current AMD (extended family not 0)",
       {Leaf0(0x10, kAmd),
        {1, 0, {0x00a10f11, 0, 0, 0}},
        {0x80000000, 0, {0x80000021, 0, 0, 0}},
        {0x80000001, 0, {0x00a10f11, 0, 0, 1u << 29}}},
       true},
      {"32-bit processor",
       {Leaf0(0x16, kIntel), {0x80000000, 0, {0x80000008, 0, 0, 0}}, {0x80000001, 0, {}}},
       false},
      {"no extended leaves", {Leaf0(0x16, kIntel), {0x80000001, 0, {0, 0, 0, 1u << 29}}}, false},
      {"no identification", {Leaf0(0, kIntel)}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakeCpu = &c.leaves;
    HostinfoInt_SetCpuid(FakeCpuid);
    EXPECT_EQ(Hostinfo_CpuSupportsLongMode(), c.longMode);
  }
}

TEST_F(HostinfoFakeCpu, AnUnreadableCpuListIsReported) {
  struct Case {
    const char *name;
    std::string path;
    const char *message;
  };
  std::string empty = tmp_.Path("empty");
  // The unnamed stream is closed at the end of the statement, so the text is in the file before it
  // is read.
  std::ofstream(empty) << "flags\t: fpu\n";
  const Case cases[] = {
      {"missing", tmp_.Path("missing"), "Could not open /proc/cpuinfo."},
      {"no processor lines", empty, "Could not determine the number of processors"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HostinfoInt_SetCpuinfoPath(c.path.c_str());
    EXPECT_EQ(Hostinfo_CountLogicalCpus(), -1);
  }
  // After two failures a readable list must give its count again.
  HostinfoInt_SetCpuinfoPath(Cpuinfo(3).c_str());
  EXPECT_EQ(Hostinfo_CountLogicalCpus(), 3);
}

// The time FakeWall reports, in microseconds; the test moves it by hand.
VmTimeType fakeWall = 0;
VmTimeType FakeWall() {
  return fakeWall;
}

TEST(HostinfoTimer, NeverGoesBackWhenTheWallClockDoes) {
  HostinfoInt_SetWallClock(FakeWall);
  const VmTimeType hour = 3600LL * 1000000;
  struct Step {
    VmTimeType wall, timer;
  };
  // The third step re-bases on the earlier wall time and answers one more than the last value. The
  // fourth is 5 microseconds after that base, so 2000001 + 5. The fifth has the same reading,
  // which is not lower, so nothing is re-based.
  const Step steps[] = {
      {1000000, 1000000},
      {2000000, 2000000},
      {2000000 - hour, 2000001}, // set back by an hour
      {2000000 - hour + 5, 2000006},
      {2000000 - hour + 5, 2000006}, // standing still is fine
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.wall);
    fakeWall = s.wall;
    EXPECT_EQ(Hostinfo_SystemTimerUS(), s.timer);
  }
  // Back on the real clock with the history cleared, for the checks that follow.
  HostinfoInt_SetWallClock(NULL);
  VmTimeType a = Hostinfo_SystemTimerUS();
  VmTimeType now;
  Hostinfo_GetTimeOfDay(&now);
  EXPECT_LE(a, Hostinfo_SystemTimerUS());
  // time() counts whole seconds, so the two may differ by up to a second even when read together.
  EXPECT_NEAR((double)now / 1e6, (double)time(NULL), 2.0);
}

// Runs shell scripts through Hostinfo_Execute, with a temporary directory for what they write.
class HostinfoExecute : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.Make("/tmp/hostinfoExecXXXXXX")); }
  void TearDown() override { EXPECT_TRUE(tmp_.Remove()); }
  int Shell(const std::string &script, bool wait = true) {
    // argv wants writable characters, so the script is copied. The child gets its own copy of the
    // memory with the fork, so this one may go on return even without waiting.
    std::string copy = script;
    char *argv[] = {(char *)"sh", (char *)"-c", &copy[0], nullptr};
    return Hostinfo_Execute("/bin/sh", argv, wait);
  }
  qtest::TempDir tmp_;
};

TEST_F(HostinfoExecute, ChildrenStartClean) {
  // Descriptors, an ignored signal and a blocked one that the child must not inherit.
  int fd = open("/dev/null", O_RDONLY); // no close-on-exec
  ASSERT_GE(fd, 0);
  // A second descriptor far above the others, with a gap between, shows that closing does not stop
  // at the first unused number.
  ASSERT_EQ(dup2(fd, 300), 300);
  struct sigaction ignore = {}, old = {};
  // An ignored signal is used because exec would reset a handler anyway, and the test would prove
  // nothing.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &old);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &oldMask);

  // Each program looks at itself: ls holds descriptor 3 for the listing it reads.
  std::string fds = tmp_.Path("fds"), sigs = tmp_.Path("sigs");
  // With exec the shell turns into the program itself, so /proc/self describes the process that
  // was started.
  int status = Shell("exec ls /proc/self/fd > " + fds);
  int sigStatus = Shell("exec grep -E '^Sig(Blk|Ign)' /proc/self/status > " + sigs);
  // The test's own signal state is put back before the checks, because a failed ASSERT leaves the
  // function at once.
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGUSR2, &old, nullptr);
  close(300);
  close(fd);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(WIFEXITED(sigStatus) && WEXITSTATUS(sigStatus) == 0);
  // The three standard descriptors and the one ls opens; an inherited one would add a line.
  EXPECT_EQ(qtest::ReadFile(fds), "0\n1\n2\n3\n");
  // Only the standard signals count: the C library reserves the first real-time
  // ones, so a parent that inherited them ignored (make does that) cannot reset them.
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  std::string sigText = qtest::ReadFile(sigs);
  ASSERT_EQ(sscanf(sigText.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2);
  EXPECT_EQ(blocked, 0ULL);
  // Signal n is bit n - 1, so the mask covers signals 1 to 31.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0ULL) << std::hex << ignored;
}

TEST_F(HostinfoExecute, ReportsStatusAndFailuresToStart) {
  struct Case {
    const char *name;
    const char *program;
    int status; // -2: not a wait status but the result itself
    int result;
  };
  // A missing program is no failure to start for the caller: the fork succeeds and the failed exec
  // comes back as exit status 127. Only a NULL program is answered before the fork.
  const Case cases[] = {
      {"exit status", "/bin/false", 1, 0},
      {"missing program", "/nonexistent/program", 127, 0},
      {"no program", nullptr, -2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char *argv[] = {(char *)"x", nullptr};
    int r = Hostinfo_Execute(c.program, argv, TRUE);
    if (c.status == -2) {
      EXPECT_EQ(r, c.result);
    } else {
      ASSERT_TRUE(WIFEXITED(r));
      EXPECT_EQ(WEXITSTATUS(r), c.status);
    }
  }
}

TEST_F(HostinfoExecute, WaitsOnlyUpToItsLimit) {
  char *argv[] = {(char *)"sleep", (char *)"30", nullptr};
  int64 start = WaitUntil_NowMs();
  EXPECT_EQ(Hostinfo_ExecuteTimeout("sleep", argv, 50), -1);
  // The bound is well under the 30 seconds of the sleep, so passing means the child was stopped,
  // yet wide enough for a slow machine.
  EXPECT_LT(WaitUntil_NowMs() - start, 20000); // killed, not waited for
}

TEST_F(HostinfoExecute, AStartedProgramRunsOnAndLeavesNoZombie) {
  std::string fifo = tmp_.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened before the program starts, because the shell's open for writing waits for a reader.
  // Without O_NONBLOCK this open would itself wait for a writer.
  int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  EXPECT_EQ(Shell("echo started > " + fifo, false), 0);
  // The call without wait returns before the program has written, so the data is awaited here.
  ASSERT_EQ(WaitUntil_Fd(rd, POLLIN, 10000, nullptr), 1);
  char buf[16] = {0};
  EXPECT_EQ(read(rd, buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "started\n");
  close(rd);
  errno = 0;
  // The intermediate child was reaped by Hostinfo_Execute and the program is its child, not this
  // process's, so there is no child at all and the error is ECHILD.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // nothing left to reap here
  EXPECT_EQ(errno, ECHILD);
}

TEST(HostinfoMemory, ReadsNumbersAndFigures) {
  struct Case {
    const char *text, *name;
    bool ok;
    uint64 value;
  };
  // Blanks and tabs before the number are skipped, a name followed by something else is refused,
  // and so is a number that does not fit in 64 bits.
  const Case cases[] = {
      {"MemTotal: 100 kB\nCached:  \t 1234 kB\n", "Cached:", true, 1234},
      {"Cached:kB", "Cached:", false, 0},
      {"MemTotal: 100 kB\n", "Cached:", false, 0},
      {"Cached: 99999999999999999999999", "Cached:", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    uint64 v = 0;
    EXPECT_EQ(Hostinfo_FindNumberInText(c.text, c.name, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  uint64 total = 0, freeBytes = 0, memTotalKb = 0;
  ASSERT_TRUE(Hostinfo_GetPhysicalMemory(&total, &freeBytes));
  ASSERT_TRUE(Hostinfo_ReadMeminfoValue("MemTotal:", &memTotalKb));
  // The kernel prints this figure in kB, so the bytes are divided by 1024.
  EXPECT_EQ(total / 1024, memTotalKb);
  uint32 minPages, maxPages, curPages;
  ASSERT_TRUE(Hostinfo_GetMemoryInfoInPages(&minPages, &maxPages, &curPages));
  EXPECT_EQ(minPages, 128u);
  EXPECT_GE((uint64)maxPages * 4096, total);
  // Expects a machine with at least 128 MB, where the total is rounded up in steps of 32 MB.
  EXPECT_EQ((uint64)maxPages * 4096 % (32 << 20), 0u);
  EXPECT_LE(curPages, maxPages);
}

TEST(HostinfoProcess, KnowsItsProgramAndKeepsTheFirstWord) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  EXPECT_EQ(Owned(Hostinfo_GetModulePath()), self);
  EXPECT_EQ(Hostinfo_ProbeHypervisor(), 0u);
  // Zero is ignored, 5 is kept and 7 comes too late. The word cannot be cleared, so no other test
  // in this program may set it before.
  for (uint32 v : {0u, 5u, 7u}) {
    Hostinfo_SetOnceWord(v);
  }
  EXPECT_EQ(Hostinfo_GetOnceWord(), 5u);
}

} // namespace
