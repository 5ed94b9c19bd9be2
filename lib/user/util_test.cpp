/*
 * Checks the string, checksum, number, process and backtrace helpers against literal results or a
 * second source such as zlib, /proc or stat. Tables of inputs and results drive the pure
 * functions, and a trace or streamed value names the row that failed. Strings the library hands
 * back go through Take or are freed by hand. Tests that depend on environment variables hold
 * ScopedEnv objects for as long as the values matter, and the one that reads queued messages
 * resets the list before and after.
 */
#include "lib/user/util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "lib/testing/scopedEnv.h"
#include "lib/testing/takeString.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"
#include "lib/user/msg.h"

namespace {

const uid_t kNobody = 65534;

using qtest::Take;

// Gives a test its own temporary directory and an empty message list, and clears both afterwards.
class UtilTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/utilXXXXXX"));
    Msg_Reset(FALSE);
  }
  void TearDown() override {
    ASSERT_TRUE(tmp_.Remove());
    Msg_Reset(FALSE);
  }
  std::string Path(const std::string &name) const { return tmp_.Path(name); }
  qtest::TempDir tmp_;
};

TEST(UtilExpand, TildeAndVariables) {
  qtest::ScopedEnv home("HOME", "/home/tester");
  qtest::ScopedEnv var("UTIL_TEST_VAR", "value");
  qtest::ScopedEnv unset("UTIL_TEST_UNSET", nullptr);
  qtest::ScopedEnv pid("PID", nullptr);
  qtest::ScopedEnv user("USER", nullptr);
  const std::string myPid = std::to_string(getpid());
  struct Case {
    const char *in;
    std::string out;
  };
  // The "$USER" row expects "root", so the test has to run as root. The "$pid" row shows that the
  // name is matched without regard to case.
  const Case cases[] = {
      {"plain/path", "plain/path"},
      {"~", "/home/tester"},
      {"~/x", "/home/tester/x"},
      {"~root/x", "/root/x"},
      {"~nosuchuserfortest/x", "~nosuchuserfortest/x"}, // unknown user: unchanged
      {"$HOME/y", "/home/tester/y"},
      {"a$UTIL_TEST_VAR-b$UTIL_TEST_VAR", "avalue-bvalue"},
      {"$UTIL_TEST_UNSET/z", "/z"}, // unset: empty
      {"${HOME}", "${HOME}"},       // no braced form
      {"$PID.log", myPid + ".log"},
      {"$pid", myPid},
      {"$USER", "root"}, // the real user's name when USER is unset
      {"cost: $", "cost: $"},
      {"x/~/y", "x/~/y"}, // only a leading tilde
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Take(Util_ExpandString(c.in)), c.out);
  }
  EXPECT_EQ(Util_ExpandString(nullptr), nullptr);

  // This later object takes over from the one that left USER unset, so the same input now yields
  // the variable and not the account name.
  qtest::ScopedEnv userSet("USER", "someone");
  EXPECT_EQ(Take(Util_ExpandString("$USER")), "someone");
}

// Each variable reference counts as one chunk and so does a run of plain text: a hundred
// references still expand, while the added "/" is chunk 101 and turns the whole result into NULL
// with a message.
TEST(UtilExpand, AtMostAHundredChunks) {
  std::string hundred, more;
  for (int i = 0; i < 100; i++) {
    hundred += "$UTIL_TEST_VAR";
  }
  more = hundred + "/";
  qtest::ScopedEnv var("UTIL_TEST_VAR", "v");
  Msg_Reset(FALSE);
  EXPECT_EQ(Take(Util_ExpandString(hundred.c_str())), std::string(100, 'v'));
  EXPECT_FALSE(Msg_Present());
  EXPECT_EQ(Util_ExpandString(more.c_str()), nullptr);
  EXPECT_NE(strstr(Msg_GetMessages(), "has too many chunks"), nullptr);
  Msg_Reset(FALSE);
}

TEST_F(UtilTest, Crc32MatchesZlib) {
  std::string data;
  for (int i = 0; i < 100000; i++) {
    // The low byte of i * 7919 alone would repeat every 256 bytes; mixing in i >> 3 breaks that,
    // since at i = 256 it contributes 32 where i = 0 gave 0.
    data += (char)((i * 7919) ^ (i >> 3));
  }
  std::ofstream(Path("blob"), std::ios::binary) << data;
  std::ifstream in(Path("blob"), std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(back.size(), data.size());
  // The whole blob, one byte, a length that is not a multiple of four and one page's worth, so
  // that short tails and long runs are both compared with zlib.
  for (size_t len : {back.size(), (size_t)1, (size_t)3, (size_t)4096}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(Util_Crc32(back.data(), (int64)len),
              (uint32)crc32(0L, reinterpret_cast<const Bytef *>(back.data()), (uInt)len));
  }
  // The published check value of CRC-32 for these nine digits, which holds even if zlib and the
  // helper were to share a mistake. Zero and negative lengths both give 0.
  EXPECT_EQ(Util_Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Util_Crc32("x", 0), 0u);
  EXPECT_EQ(Util_Crc32("x", -1), 0u);
}

TEST(UtilNumbers, ChecksumsThrottleAndPrimes) {
  struct Sum {
    std::vector<unsigned char> bytes;
    uint32 sum;
  };
  // Full groups of four bytes are XORed as little-endian words, and a tail is moved to the top of
  // its word: {1} counts as 0x01000000. For five bytes that makes 0x04030201 ^ 0x05000000 =
  // 0x01030201.
  const Sum sums[] = {
      {{}, 0},
      {{1, 2, 3, 4}, 0x04030201},
      {{1}, 0x01000000},
      {{1, 2}, 0x02010000},
      {{1, 2, 3}, 0x01030200},
      {{1, 2, 3, 4, 5}, 0x04030201 ^ 0x05000000},
  };
  for (const Sum &s : sums) {
    SCOPED_TRACE(s.bytes.size());
    EXPECT_EQ(Util_Checksum(s.bytes.data(), s.bytes.size()), s.sum);
  }
  unsigned char a[4] = {1, 2, 3, 4}, b[3] = {1, 2, 3};
  struct iovec iov[2] = {{a, 4}, {b, 3}};
  // The sums of the two buffers are XORed together: 0x04030201 ^ 0x01030200 = 0x05000001.
  EXPECT_EQ(Util_ChecksumIov(iov, 2), 0x04030201u ^ 0x01030200u);

  // The rows pin a step that widens as the count grows: 99 passes as an early count, 200 as a
  // multiple of 100, but 10100, also a multiple of 100, no longer does.
  for (uint32 yes : {0u, 99u, 100u, 200u, 10000u, 2000000u}) {
    EXPECT_TRUE(Util_Throttle(yes)) << yes;
  }
  for (uint32 no : {101u, 10100u, 1000001u, 999999u}) {
    EXPECT_FALSE(Util_Throttle(no)) << no;
  }

  struct Prime {
    uint32 n, prime;
  };
  // The result is the smallest prime not below n, so 4 gives 5 and a prime gives itself.
  // 0xFFFFFFFB is the largest prime that fits in 32 bits; one above it there is no answer left,
  // hence the death test.
  const Prime primes[] = {
      {0, 2}, {2, 2}, {3, 3}, {4, 5}, {100, 101}, {7919, 7919}, {0xFFFFFFFBu, 0xFFFFFFFBu}};
  for (const Prime &p : primes) {
    EXPECT_EQ(Util_GetPrime(p.n), p.prime) << p.n;
  }
  EXPECT_DEATH(Util_GetPrime(0xFFFFFFFCu), "NOT_IMPLEMENTED");
}

TEST(UtilStrings, CombineHexAndTails) {
  char one[] = "a", empty[] = "", hash[] = "b#c";
  char *sources[] = {one, empty, hash};
  char *combined = Util_CombineStrings(sources, 3);
  // Each string ends in "#00" and a "#" inside one is written as its hex code, "#23". The empty
  // string is therefore the second "#00" straight after the first, and survives the way back.
  EXPECT_STREQ(combined, "a#00#00b#23c#00");
  int count = 0;
  char **parts = Util_SeparateStrings(combined, &count);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(parts[0], "a");
  EXPECT_STREQ(parts[1], "");
  EXPECT_STREQ(parts[2], "b#c");
  for (int i = 0; i < count; i++) {
    free(parts[i]);
  }
  free(parts);
  free(combined);

  const unsigned char bytes[] = {0xAB, 0x01, 0xFF};
  // A byte takes three characters, so two bytes and the NUL fill these 7 exactly; the third would
  // need 10. With a size of 2 not even one fits, and the call fails with an empty string.
  char hex[7];
  EXPECT_TRUE(Util_FormatHexBytes(hex, sizeof hex, bytes, 3));
  EXPECT_STREQ(hex, " AB 01"); // only whole ones fit
  char big[16];
  EXPECT_TRUE(Util_FormatHexBytes(big, sizeof big, bytes, 3));
  EXPECT_STREQ(big, " AB 01 FF");
  EXPECT_FALSE(Util_FormatHexBytes(hex, 2, bytes, 3));
  EXPECT_STREQ(hex, "");

  struct Tail {
    const char *src, *out;
  };
  const Tail tails[] = {{"short", "short"}, {"abcdefghijklmnop", "...klmnop"}, {"", ""}};
  for (const Tail &t : tails) {
    // Nine characters fit beside the NUL: "..." and the last six of the sixteen, "klmnop".
    char out[10];
    Util_CopyKeepingTail(out, t.src, sizeof out);
    EXPECT_STREQ(out, t.out) << t.src;
  }
}

TEST(UtilProcess, IdentityNamesAndThreads) {
  // On the main thread both ids are equal. The call also fills the remembered id, without which
  // the fork check below would prove nothing.
  EXPECT_EQ(Util_GetThreadId(), getpid());
  pid_t other = 0;
  std::thread([&] { other = Util_GetThreadId(); }).join();
  EXPECT_NE(other, getpid());
  EXPECT_GT(other, 0);
  // A forked child answers its own id, not the one its parent remembered.
  pid_t child = fork();
  if (child == 0) {
    // _exit keeps the child from running the test program's exit handlers or flushing its copied
    // output buffers.
    _exit(Util_GetThreadId() == getpid() ? 0 : 1);
  }
  int status = 0;
  ASSERT_TRUE(testChild::WaitChild(child, 10000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Util_IsSuperUser(), geteuid() == 0);

  EXPECT_EQ(Take(UtilGetUserName(0)), "root");
  EXPECT_EQ(Take(UtilGetUserName(kNobody)), "nobody");
  EXPECT_EQ(UtilGetUserName(4000000000u), nullptr);
  EXPECT_EQ(Take(UtilGetHomeDirectory("root")), "/root");
  EXPECT_EQ(UtilGetHomeDirectory("nosuchuserfortest"), nullptr);
  {
    qtest::ScopedEnv home("HOME", "/somewhere");
    EXPECT_EQ(Take(UtilGetHomeDirectory("")), "/somewhere");
  }

  // The kernel gives the bare process name here, as a second source for the one parsed from the
  // status file.
  std::ifstream comm("/proc/self/comm");
  std::string expected;
  std::getline(comm, expected);
  char name[64];
  ASSERT_TRUE(System_GetProcessName(getpid(), name, sizeof name));
  EXPECT_EQ(std::string(name), expected);
  char tiny[3];
  EXPECT_FALSE(System_GetProcessName(getpid(), tiny, sizeof tiny));
  // No process has a negative id, so /proc/-2/status cannot be opened.
  EXPECT_FALSE(System_GetProcessName(-2, name, sizeof name));

  int fd = Util_OpenSelfExecutable();
  ASSERT_GE(fd, 0);
  struct stat viaFd, viaPath;
  ASSERT_EQ(fstat(fd, &viaFd), 0);
  ASSERT_EQ(stat("/proc/self/exe", &viaPath), 0);
  EXPECT_EQ(viaFd.st_ino, viaPath.st_ino);
  close(fd);
}

// Filled by CollectLine, which ignores its data argument, so a test clears it before each
// backtrace.
std::vector<std::string> backtraceLines;
void CollectLine(void *, const char *fmt, ...) {
  char line[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  backtraceLines.push_back(line);
}

TEST(UtilBacktrace, LinesNameFramesAndReturnAddresses) {
  backtraceLines.clear();
  Util_BacktraceWithFunc(7, CollectLine, nullptr);
  ASSERT_GE(backtraceLines.size(), 3u);
  EXPECT_EQ(backtraceLines[0], "Backtrace for bugNr=7\n");
  unsigned long frame, eip;
  int index;
  for (size_t i = 1; i < backtraceLines.size(); i++) {
    SCOPED_TRACE(backtraceLines[i]);
    ASSERT_EQ(sscanf(backtraceLines[i].c_str(), "Backtrace[%d] %lx eip %lx", &index, &frame, &eip),
              3);
    EXPECT_EQ(index, (int)i - 1);
    EXPECT_NE(eip, 0u);
  }
  backtraceLines.clear();
  Util_BacktraceWithFunc(-1, CollectLine, nullptr);
  EXPECT_EQ(backtraceLines[0], "Backtrace:\n");
  // Both log forms run without harm, whatever the frames hold.
  Util_Backtrace(3);
  Util_BacktraceFromFrame(static_cast<const uintptr_t *>(__builtin_frame_address(0)));
}

} // namespace
