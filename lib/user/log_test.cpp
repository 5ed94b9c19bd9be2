/*
 * Drives the process-wide log through its public calls and judges it by what lands on disk, on
 * stderr and in the pending messages. The fixture gives a test its own folder, answers the log's
 * hooks with fixed values and returns the log to its initial state before and after the test.
 * Tests that loop over a table of cases call the same reset between cases, because an open log,
 * its directory and the preferences would otherwise carry over. Throttling and timing run on a
 * hand-moved microsecond clock, so their results do not depend on real time. The last test needs
 * none of this and checks the module-state block alone.
 */
#include "lib/user/log.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/testing/tempDir.h"
#include "lib/user/commonState.h"
#include "lib/user/logInt.h"
#include "lib/user/msg.h"
#include "lib/user/preference.h"
#include "lib/user/preferenceTestInt.h"
#include "lib/user/util.h"

namespace {

using qtest::Exists;
using qtest::ReadFile;
using qtest::WriteFile;

// The log asks the floors above it for the thread's name and the private
// temporary folder; these tests answer both themselves.
const char kThreadName[] = "log.test";
// Filled in by PrivateDirEnvironment before the first test runs and read by TestSafeTmpDir; it is
// empty until then.
std::string privateDir;

const char *TestThreadName(void) {
  return kThreadName;
}
// Hands out a fresh heap copy on each call, since the safeTmpDir hook must return a new string.
// The useConf argument makes no difference here.
char *TestSafeTmpDir(Bool) {
  return Util_SafeStrdup(privateDir.c_str());
}

// Keeps one private folder for the whole run, unlike the per-test folder in LogTest. Logs with a
// temporary name land here, so tests that make them must delete them themselves.
class PrivateDirEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(root_.Make("/tmp/logTestRootXXXXXX"));
    privateDir = root_.Path("private");
    ASSERT_EQ(mkdir(privateDir.c_str(), 0700), 0);
  }
  void TearDown() override { EXPECT_TRUE(root_.Remove()); }

 private:
  qtest::TempDir root_;
};

// The variable exists only so that registration runs during static initialisation, before main
// starts the tests. GoogleTest takes ownership of the environment and deletes it.
testing::Environment *const privateDirEnvironment =
    testing::AddGlobalTestEnvironment(new PrivateDirEnvironment);

// Time in microseconds, moved only by the tests. The fixture does not set it back, so its value
// carries from one test to the next.
VmTimeType fakeNow = 0;
VmTimeType FakeClock(void) {
  return fakeNow;
}

const VmTimeType kSecond = 1000000;

// Fixture holding the test's folder, a scoped preference store and the hooks that were set before
// the test.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/logTestXXXXXX"));
    // The previous hooks must be read before Log_SetHooks replaces them, or TearDown would have
    // nothing to put back.
    savedHooks_ = LogInt_GetHooks();
    LogHooks hooks = {TestThreadName, TestSafeTmpDir, NULL};
    Log_SetHooks(&hooks);
    Fresh();
  }
  void TearDown() override {
    // Closes the log first, so that no log file is open in the folder when it is removed below.
    Fresh();
    LogInt_SetClock(NULL);
    Log_SetHooks(&savedHooks_);
    EXPECT_TRUE(tmp_.Remove());
  }
  // A log state as at process start, and no preferences set.
  static void Fresh() {
    LogInt_Reset();
    prefTest::Values().clear();
    Msg_Reset(FALSE);
  }
  // Lines without prefixes; every setting the log reads is given, so that no
  // lookup before the preference layers exist writes a line of its own.
  static void PlainLines() {
    Preference_SetBool(FALSE, "log.timeStamp");
    Preference_SetBool(FALSE, "log.threadName");
    Preference_SetTriState(TRISTATE_DEFAULT, "log.keep");
  }
  std::string Path(const std::string &name) const { return tmp_.Path(name); }

  // Opens a named log with logging on, append off and no size limit; by default it neither rotates
  // nor throttles. The path is duplicated because the log takes ownership of the string it is
  // given.
  static Bool Open(const std::string &path, Bool rotate = FALSE, int keepOld = 0,
                   uint32 threshold = 0, uint32 rate = 0) {
    return Log_InitEx(Util_SafeStrdup(path.c_str()), NULL, "ui", "Test App", "9.9", TRUE, FALSE,
                      keepOld, threshold, rate, rotate, 0);
  }
  // Splits without the newlines. A final newline adds no empty entry, and empty text gives an
  // empty list, which the zero-length hex dump case relies on.
  static std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  // The expected first line, without its newline. Title and version must match the arguments
  // passed to Log_InitEx in these tests.
  static std::string Header() {
    return "Log for Test App pid=" + std::to_string(getpid()) +
           " version=9.9 build=" QORVEX_BUILD_NAME " option=Release";
  }
  // Text after the header line.
  static std::string Body(const std::string &path) {
    std::string text = ReadFile(path);
    size_t nl = text.find('\n');
    return nl == std::string::npos ? std::string() : text.substr(nl + 1);
  }

  qtest::TempDir tmp_;
  prefTest::ScopedStore prefs_;
  LogHooks savedHooks_;
};

// Three calls give five lines plus the header. "start " opens a line and gets the prefix; "end"
// only finishes that line, so the prefix must not show up in the middle of it, while "next" begins
// a new line with its own.
TEST_F(LogTest, HeaderAndOneStampPerLine) {
  std::string path = Path("ui.log");
  ASSERT_TRUE(Open(path));
  EXPECT_STREQ(Log_GetFileName(), path.c_str());
  Log("one\ntwo\nthree\n");
  Log("start ");
  Log("end\nnext\n");

  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], Header());

  std::string name = kThreadName;
  // Group 1 is the whole prefix and group 2 the text. The inner replace escapes regex characters
  // in the thread name, turning "log.test" into "log\.test", so that the dot matches only a dot.
  std::regex stamped("([A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: " +
                     std::regex_replace(name, std::regex(R"([\^$.|?*+()\[\]{}\\])"), R"(\$&)") +
                     R"(\| )(.*))");
  const char *const texts[] = {"one", "two", "three", "start end", "next"};
  std::string firstPrefix;
  for (size_t i = 1; i < lines.size(); i++) {
    SCOPED_TRACE(lines[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamped));
    EXPECT_EQ(m[2].str(), texts[i - 1]) << "the piece that finishes a line has no prefix";
    if (i == 1) {
      firstPrefix = m[1].str();
    } else if (i <= 3) {
      EXPECT_EQ(m[1].str(), firstPrefix) << "one stamp for all lines of a message";
    }
  }
}

TEST_F(LogTest, PrefixFollowsPreferences) {
  struct Case {
    bool timeStamp, threadName;
    const char *pattern; // %s: the thread name
  };
  const Case cases[] = {
      {false, false, "^hello$"},
      {true, false, "^[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: hello$"},
      {false, true, "^%s\\| hello$"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern);
    Fresh();
    Preference_SetBool(c.timeStamp, "log.timeStamp");
    Preference_SetBool(c.threadName, "log.threadName");
    std::string path = Path("prefix.log");
    unlink(path.c_str());
    ASSERT_TRUE(Open(path));
    Log("hello\n");
    std::string pattern = c.pattern;
    size_t at = pattern.find("%s");
    if (at != std::string::npos) {
      // This is kThreadName with its dot escaped by hand; a change to that constant must be
      // repeated here.
      pattern.replace(at, 2, "log\\.test");
    }
    std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(pattern))) << lines[1];
  }
}

// Both rounds must reach the file, so the body ends up with two copies, while stderr gets only the
// one sent with log-only off. Log-only is expected to be on right after opening.
TEST_F(LogTest, WarningReachesStderrUnlessLogOnly) {
  PlainLines();
  std::string path = Path("w.log");
  ASSERT_TRUE(Open(path));
  EXPECT_TRUE(Warning_IsLogOnly());
  for (bool logOnly : {true, false}) {
    SCOPED_TRACE(logOnly);
    Warning_SetLogOnly(logOnly);
    testing::internal::CaptureStderr();
    Warning("careful %d\n", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), logOnly ? "" : "careful 7\n");
  }
  Warning_SetLogOnly(TRUE);
  EXPECT_EQ(Body(path), "careful 7\ncareful 7\n");
}

// With logging off, Log_InitEx still reports success, but no file is created and no name is
// reported.
TEST_F(LogTest, NothingWrittenWhileDisabled) {
  std::string path = Path("off.log");
  ASSERT_TRUE(Log_InitEx(Util_SafeStrdup(path.c_str()), NULL, "ui", "Test App", "9.9", FALSE, FALSE,
                         0, 0, 0, FALSE, 0));
  Log("hidden\n");
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Log_GetFileName(), nullptr);
}

// With keepOld 3, each file moves up one number: current becomes 0, 0 becomes 1, 1 becomes 2, and
// the old 2 ("earlier 2") is lost. In the cases that do not rotate, the numbered files stay
// untouched, yet the current log is still emptied.
TEST_F(LogTest, KeepOldRotation) {
  enum Source { EXPLICIT, DIRECTORY, TEMPORARY };
  struct Case {
    const char *label;
    Source source;
    const char *stem; // the log name without ".log", in the test folder
    const char *ext;
    int keepOld;
    bool rotated;
  };
  const Case cases[] = {
      {"explicit name, keep 3", EXPLICIT, "ui", ".log", 3, true},
      {"explicit name, keep 0", EXPLICIT, "ui", ".log", 0, false},
      {"dot only in the folder name", EXPLICIT, "logs.d/ui", "", 3, true},
      {"log directory, keep 3", DIRECTORY, "qorvex-ui", ".log", 3, true},
      {"temporary name, keep 3", TEMPORARY, nullptr, ".log", 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Fresh();
    // This deletes the test folder itself, not just its contents; creating "logs.d" on the next
    // line brings the folder back as its parent. Fresh has already closed the previous case's log.
    std::filesystem::remove_all(tmp_.Dir());
    std::filesystem::create_directories(Path("logs.d"));
    std::string stem;
    if (c.source == TEMPORARY) {
      stem = privateDir + "/ui-" + std::to_string(getpid());
    } else {
      stem = Path(c.stem);
    }
    auto numbered = [&](int i) { return stem + "-" + std::to_string(i) + c.ext; };
    std::string current = stem + c.ext;
    WriteFile(current, "current\n");
    for (int i = 0; i < 3; i++) {
      WriteFile(numbered(i), "earlier " + std::to_string(i) + "\n");
    }

    Bool ok;
    switch (c.source) {
    case EXPLICIT:
      ok = Open(current, TRUE, c.keepOld);
      break;
    case DIRECTORY:
      // With no file name given, the log builds "qorvex-ui.log" in this directory from the prefix.
      Log_SetDirectory(tmp_.Dir().c_str());
      ok = Log_InitEx(NULL, "log.fileName", "ui", "Test App", "9.9", TRUE, FALSE, c.keepOld, 0, 0,
                      TRUE, 0);
      break;
    // The call is the same as for DIRECTORY; only the missing log directory sends the log to the
    // private folder, under a name holding the process id. That works because Fresh dropped the
    // directory set by the case before.
    case TEMPORARY:
      ok = Log_InitEx(NULL, "log.fileName", "ui", "Test App", "9.9", TRUE, FALSE, c.keepOld, 0, 0,
                      TRUE, 0);
      break;
    }
    ASSERT_TRUE(ok);
    EXPECT_STREQ(Log_GetFileName(), current.c_str());
    EXPECT_EQ(ReadFile(current), Header() + "\n") << "the log starts empty";
    if (c.rotated) {
      EXPECT_EQ(ReadFile(numbered(0)), "current\n");
      EXPECT_EQ(ReadFile(numbered(1)), "earlier 0\n");
      EXPECT_EQ(ReadFile(numbered(2)), "earlier 1\n");
    } else {
      for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ReadFile(numbered(i)), "earlier " + std::to_string(i) + "\n");
      }
    }
    EXPECT_FALSE(Exists(numbered(3)));
    // The log is closed before its files are deleted. Deleting by name matters for the temporary
    // case, whose files lie outside the folder that is emptied for each case.
    Fresh();
    unlink(current.c_str());
    for (int i = 0; i < 3; i++) {
      unlink(numbered(i).c_str());
    }
  }
}

// Opens a second log while the first is still open. With rotation the old text moves into the new
// file, which keeps a single header; without it, each file has its own header and the first keeps
// its text.
TEST_F(LogTest, SecondInitMovesOrLeavesTheCurrentLog) {
  // A folder on another file system makes the move a copy.
  char otherTmpl[] = "/dev/shm/logTestXXXXXX";
  std::string other = mkdtemp(otherTmpl) != nullptr ? otherTmpl : "";
  struct stat a, b;
  // Different device numbers prove that a rename between the two folders cannot work. If /dev/shm
  // is unusable or on the same file system, the copy case is skipped rather than failed.
  bool otherFs = !other.empty() && stat(other.c_str(), &a) == 0 &&
                 stat(tmp_.Dir().c_str(), &b) == 0 && a.st_dev != b.st_dev;
  struct Case {
    const char *label;
    bool acrossFileSystems, rotate;
  };
  const Case cases[] = {
      {"rotate: renamed", false, true},
      {"rotate: copied", true, true},
      {"no rotate: both stay", false, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.acrossFileSystems && !otherFs) {
      continue;
    }
    Fresh();
    PlainLines();
    n++;
    // The counter gives each case new file names, so nothing left by an earlier case is found in
    // its files.
    std::string first = (c.acrossFileSystems ? other : tmp_.Dir()) + "/a" + std::to_string(n) +
                        ".log";
    std::string second = Path("b" + std::to_string(n) + ".log");
    ASSERT_TRUE(Open(first));
    Log("before\n");
    ASSERT_TRUE(Open(second, c.rotate));
    Log("after\n");
    EXPECT_STREQ(Log_GetFileName(), second.c_str());
    if (c.rotate) {
      EXPECT_FALSE(Exists(first));
      EXPECT_EQ(ReadFile(second), Header() + "\nbefore\nafter\n");
    } else {
      EXPECT_EQ(ReadFile(first), Header() + "\nbefore\n");
      EXPECT_EQ(ReadFile(second), Header() + "\nafter\n");
    }
  }
  if (!other.empty()) {
    // This folder lies outside tmp_, so the fixture's clean-up does not reach it.
    std::filesystem::remove_all(other);
  }
}

TEST_F(LogTest, RotatesBySize) {
  PlainLines();
  std::string path = Path("size.log");
  // The limit is 150 bytes with one old file kept, and the rotate argument is FALSE, so size
  // rotation works without it. The 151-byte line below passes the limit whatever the header's
  // length; it stays whole in the old file, and the line after it opens a new file with a fresh
  // header.
  ASSERT_TRUE(Log_InitEx(Util_SafeStrdup(path.c_str()), NULL, "ui", "Test App", "9.9", TRUE, FALSE,
                         1, 0, 0, FALSE, 150));
  Log("first\n");
  Log("%s\n", std::string(150, 'y').c_str()); // passes the limit: the next line starts anew
  Log("second\n");
  EXPECT_EQ(ReadFile(Path("size-0.log")), Header() + "\nfirst\n" + std::string(150, 'y') + "\n");
  EXPECT_EQ(ReadFile(path), Header() + "\nsecond\n");
}

TEST_F(LogTest, ThrottlesAboveTheRateAndRecovers) {
  PlainLines();
  LogInt_SetClock(FakeClock);
  std::string path = Path("t.log");
  const std::string line(99, 'x');
  // Threshold 1,000 bytes, rate 100 bytes a second. The filler lines below are cut to exactly 100
  // bytes with their newline, which makes the totals easy to follow.
  ASSERT_TRUE(Open(path, FALSE, 0, 1000, 100));

  fakeNow = 100 * kSecond;
  for (int i = 0; i < 10; i++) {
    Log("%s\n", line.c_str()); // reaches the threshold: rate 10 bytes/s, fine
  }
  fakeNow = 103 * kSecond;
  for (int i = 0; i < 20; i++) {
    // "burst 00 " takes 9 characters, so 90 of the filler follow and the newline makes 100; twenty
    // lines add 2,000 bytes. At 103 s only 3 s have passed since the last batch, so they are all
    // written although they far exceed the rate.
    Log("burst %02d %s\n", i, line.c_str() + 9); // inside the 5 s window
  }
  fakeNow = 106 * kSecond;
  Log("trigger\n"); // 2,000+ bytes over 6 s: throttled, replaced by the marker
  fakeNow = 110 * kSecond;
  for (int i = 0; i < 70; i++) {
    Log("dropped %s\n", line.c_str() + 8);
  }
  // 60.5 s after the trigger, 7,000 bytes make about 116 bytes a second, still above 100. The two
  // steps after this show the edge: exactly 60 s later a line is still dropped, and one
  // microsecond more lets the log recover.
  fakeNow = 166 * kSecond + kSecond / 2;
  Log("still throttled\n"); // 7,000+ bytes over 60 s: stays throttled, no new marker
  fakeNow += 60 * kSecond;
  Log("at the window edge\n");
  fakeNow += 1;
  Log("recovered\n");
  Log("normal again\n");

  std::string body = Body(path);
  const std::string marker = "\n<<< Log Throttled >>>\n";
  size_t at = body.find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(body.find(marker, at + 1), std::string::npos) << "the marker is written once";
  EXPECT_NE(body.find("burst 19"), std::string::npos);
  for (const char *gone : {"trigger", "dropped", "still throttled", "at the window edge"}) {
    EXPECT_EQ(body.find(gone), std::string::npos) << gone;
  }
  // "recovered" must follow the marker directly, which proves that nothing was written in between
  // and that the recovering line itself is kept.
  EXPECT_NE(body.find(marker + "recovered\nnormal again\n"), std::string::npos) << body;

  // The clock stands still here, so 10,000 bytes arrive in no time at all. The exact file size
  // (header, its newline, the earlier body, 100 lines of 100 bytes) shows that none of them was
  // dropped.
  Log_DisableThrottling();
  for (int i = 0; i < 100; i++) {
    Log("%s\n", line.c_str());
  }
  EXPECT_EQ(ReadFile(path).size(), Header().size() + 1 + body.size() + 100 * 100);
}

// Precedence, strongest first: force removes the file, alwaysKeep keeps it, then "log.keep"
// decides, and without that only a temporary log is removed.
TEST_F(LogTest, RemoveFileHonoursKeep) {
  struct Case {
    const char *label;
    const char *keep; // "log.keep", or nullptr
    bool temporary, alwaysKeep, force, removed;
  };
  const Case cases[] = {
      {"default keeps a named log", nullptr, false, false, false, false},
      {"default drops a temporary log", nullptr, true, false, false, true},
      {"keep FALSE", "FALSE", false, false, false, true},
      {"keep TRUE, temporary", "TRUE", true, false, false, false},
      {"kept after a panic", "FALSE", true, true, false, false},
      {"forced after a panic", "FALSE", false, true, true, true},
      {"forced over keep TRUE", "TRUE", false, false, true, true},
  };
  EXPECT_TRUE(Log_RemoveFile(TRUE)) << "not initialised: nothing to do";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Fresh();
    if (c.keep != nullptr) {
      Preference_SetString(c.keep, "log.keep");
    }
    if (c.temporary) {
      ASSERT_TRUE(
          Log_InitEx(NULL, "log.fileName", "ui", "Test App", "9.9", TRUE, FALSE, 0, 0, 0, TRUE, 0));
    } else {
      ASSERT_TRUE(Open(Path("keep.log")));
    }
    // Copied into a string because the log gives no name any more once the file is removed, and
    // the checks below still need the path.
    std::string path = Log_GetFileName();
    Log_SetAlwaysKeep(c.alwaysKeep);
    // The call returns TRUE whether or not it removes the file, so removal is judged by the file
    // and the reported name.
    EXPECT_TRUE(Log_RemoveFile(c.force));
    EXPECT_EQ(!Exists(path), c.removed);
    EXPECT_EQ(Log_GetFileName() == nullptr, c.removed);
    unlink(path.c_str());
  }
}

TEST_F(LogTest, SymlinkedNameIsRefusedAndOldLogStays) {
  std::string path = Path("ui.log");
  std::string link = Path("link.log");
  std::string target = Path("target.log");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // A working log must be open before the link is tried: a refusal with no log to fall back on
  // ends the program, as the next test shows.
  ASSERT_TRUE(Open(path));

  EXPECT_FALSE(Open(link));
  std::string pending = Msg_GetMessages();
  EXPECT_NE(pending.find("Log file '" + link + "' is a symbolic link.\n"), std::string::npos)
      << pending;
  EXPECT_NE(pending.find("The current log file is still '" + path + "'."), std::string::npos)
      << pending;
  EXPECT_FALSE(Exists(target)) << "the link is not followed";
  EXPECT_STREQ(Log_GetFileName(), path.c_str());
  Log("still here\n");
  EXPECT_NE(ReadFile(path).find("still here"), std::string::npos);
}

TEST_F(LogTest, SymlinkedNameAtStartEndsTheProgram) {
  // The "fast" style forks at the statement itself, so the child shares this test's folder. The
  // "threadsafe" style would run the test again from its start and make another folder.
  GTEST_FLAG_SET(death_test_style, "fast"); // the child leaves no folder behind
  Msg_SetInteractive(FALSE);
  std::string link = Path("link.log");
  ASSERT_EQ(symlink(Path("target.log").c_str(), link.c_str()), 0);
  // A dot does not match a newline, so "(.|\n)*" lets the two messages stand on different lines of
  // stderr.
  EXPECT_EXIT(Open(link), testing::ExitedWithCode(1),
              "is a symbolic link(.|\n)*Unable to proceed without a log file");
}

TEST_F(LogTest, HexDump) {
  const std::string full = "hd: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0123456789abcdef";
  // A byte takes three columns, so the 15 missing ones leave 45 spaces plus the one after "7f", 46
  // in all. The unprintable 0x7f shows as a dot, and the text column is padded to 16 characters.
  const std::string part = "hd: 7f" + std::string(46, ' ') + "." + std::string(15, ' ');
  struct Case {
    size_t length;
    std::vector<std::string> lines;
  };
  const Case cases[] = {{0, {}}, {16, {full}}, {17, {full, part}}};
  const char data[] = "0123456789abcdef\x7f";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    Fresh();
    PlainLines();
    std::string path = Path("hex" + std::to_string(c.length) + ".log");
    ASSERT_TRUE(Open(path));
    Log_HexDump("hd: ", data, c.length);
    std::vector<std::string> lines = Lines(Body(path));
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(LogTest, TimingAndHistogramLines) {
  PlainLines();
  LogInt_SetClock(FakeClock);
  std::string path = Path("th.log");
  ASSERT_TRUE(Open(path));

  // A count of 0 only starts the timing. The third call reports 1,000 us, not 2,500, so each call
  // measures from the one before; the count of 3 adds the average, 1000 / 3 = 333.33.
  VmTimeType record = 0;
  fakeNow = 5 * kSecond;
  Log_Timing(&record, 0, "t");
  fakeNow += 1500;
  Log_Timing(&record, 1, "t");
  fakeNow += 1000;
  Log_Timing(&record, 3, "t");

  // The nines are junk that must vanish: a sample count of 0 makes the first call clear the
  // buckets. The sixth sample reaches the limit, which prints the histogram and sets the count
  // back to 0.
  uint32 buckets[6] = {9, 9, 9, 9, 9, 9};
  int samples = 0;
  for (uint32 v : {0u, 1u, 2u, 3u, 5u, 1000u}) {
    Log_Histogram(v, buckets, 6, "h", &samples, 6);
  }
  EXPECT_EQ(samples, 0);

  char line1[128], line2[128];
  // Buckets are labelled by their lower power of two, four to a line: 0 and 1 count under 1, 2 and
  // 3 under 2, and 5 under 4. 1000 is beyond the last bucket and is counted there, under 32.
  snprintf(line1, sizeof line1, "%s: %8u,%-5d %8u,%-5d %8u,%-5d %8u,%-5d", "h", 1u, 2, 2u, 2, 4u, 1,
           8u, 0);
  snprintf(line2, sizeof line2, "%s: %8u,%-5d %8u,%-5d", "h", 16u, 0, 32u, 1);
  std::vector<std::string> expected = {"t: start timing", "t: elapsed time 1500us",
                                       "t: elapsed time 1000us / 3 = 333.33us", line1, line2};
  EXPECT_EQ(Lines(Body(path)), expected);
}

// The module-state block lives beside the log's own process-wide state.
TEST(CommonState, BlocksStartZeroedAndAreAdoptedOrAllocated) {
  CommonState *own = CommonState_Alloc();
  ASSERT_NE(own, nullptr);
  for (void *slot : own->slot) {
    EXPECT_EQ(slot, nullptr);
  }
  CommonState_Set(own);
  EXPECT_EQ(CommonState_Get(), own) << "a given block becomes the process's";
  int marker;
  // Only the address matters, as a value that a new block must not contain; it is never read
  // through.
  own->slot[COMMONSTATE_PREFERENCE] = &marker;

  CommonState_Set(NULL);
  CommonState *fresh = CommonState_Get();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, own) << "NULL allocates a new block";
  EXPECT_EQ(fresh->slot[COMMONSTATE_PREFERENCE], nullptr);
  // The block is released only after it has been replaced as the process's block. The fresh one is
  // still in use by the process, so it is not freed.
  free(own);
}

} // namespace
