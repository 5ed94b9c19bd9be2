/*
 * Checks the logger through its public calls against recorded output. The fixture replaces the
 * library's clock with a number the tests set, so expected headers can be written out in full;
 * where two threads race, the real clock is put back. A RecordingWriter keeps the text, counts
 * flushes and can be told to fail. The logger owns its writer, so a test reads the recording
 * before it drops the last reference.
 */
#include "lib/ulm/ulmLog.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/ulm/ulmInt.h"
#include "lib/ulm/ulmTestInt.h"

namespace {

using ulm::IO::CStringArg;
using ulm::IO::IntArg;
using ulm::StringLib::REFER;
using ulm::StringLib::String;
using ulm::SystemEventLib::Logger;
using ulmtest::RecordingWriter;

// The library's clock, set by the test: 2007-03-05 14:07:09 UTC and on.
const int64 kStart = 1173103629;
// Milliseconds since 1970 that the library sees as now; it moves only when a test sets it.
int64 nowMs;
void TestTimeOfDay(struct timeval *now) {
  now->tv_sec = nowMs / 1000;
  now->tv_usec = (nowMs % 1000) * 1000;
}

class UlmLogTest : public testing::Test {
 protected:
  void SetUp() override {
    nowMs = kStart * 1000;
    ulm::SetTimeOfDaySource(TestTimeOfDay);
  }
  void TearDown() override {
    ulm::SetTimeOfDaySource(nullptr);
    // The installed logger belongs to the test that made it, so it must not stay installed for the
    // next one.
    ulm::SystemEventLib::SetLogger(nullptr);
  }
  // UTC keeps the expected dates independent of the host's zone.
  qtest::ScopedEnv tz{"TZ", "UTC"};
};

TEST_F(UlmLogTest, HeadersCarryTheDateOnceAnHour) {
  auto *w = new RecordingWriter;
  Logger *log = ulm::SystemEventLib::NewLogger(w);
  struct Case {
    int64 afterMs; // since the start
    const char *line;
  };
  // The cases run in order on one logger, since a header depends on the date stamp before it. 60
  // minutes is still within the interval; 61 minutes is past it and stamps anew, so 1234 ms more
  // reads 00:00:01.234. The last case lies 60000 ms before that stamp.
  const Case cases[] = {
      {0, "[DATE 2007-03-05 14:07:09 info] hi\n"},
      {59 * 60000, "[00:59:00.000 info] hi\n"},
      {60 * 60000, "[01:00:00.000 info] hi\n"},
      {61 * 60000, "[DATE 2007-03-05 15:08:09 info] hi\n"},
      {61 * 60000 + 1234, "[00:00:01.234 info] hi\n"},
      {60 * 60000, "[DATE 2007-03-05 15:07:09 info] hi\n"}, // the clock went back
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    w->calls.clear();
    nowMs = kStart * 1000 + c.afterMs;
    log->BeginEntry(ulm::SystemEventLib::LEVEL_INFO);
    ulm::SystemEventLib::LogItems(log, CStringArg("hi"));
    EXPECT_EQ(w->Text(), c.line);
    EXPECT_GE(w->flushes, 1) << "every entry is flushed";
  }
  log->Release();
}

TEST_F(UlmLogTest, LevelsFilterBeforeTheEntryBegins) {
  auto *w = new RecordingWriter;
  Logger *log = ulm::SystemEventLib::NewLogger(w);
  ulm::SystemEventLib::SetLogger(log);
  EXPECT_EQ(log->GetLevel(), ulm::SystemEventLib::LEVEL_INFO);
  EXPECT_FALSE(log->SetLevel(String(REFER, "ERROR", 5))) << "names are exact";
  EXPECT_FALSE(log->SetLevel(String(REFER, "err", 3)));
  EXPECT_TRUE(log->SetLevel(String(REFER, "error", 5)));
  EXPECT_EQ(log->GetLevel(), 3);
  EXPECT_STREQ(log->GetLevelName().GetChars(), "error");

  ulm::SystemEventLib::LogAt(ulm::SystemEventLib::LEVEL_INFO, CStringArg("dropped"));
  EXPECT_TRUE(w->calls.empty()) << "no header: BeginEntry was not called";
  ulm::SystemEventLib::LogAt(ulm::SystemEventLib::LEVEL_ERROR, CStringArg("kept "), IntArg(3));
  EXPECT_EQ(w->Text(), "[DATE 2007-03-05 14:07:09 error] kept 3\n");

  // A copy starts at its source's level and keeps its own from then on.
  Logger *copy = ulm::SystemEventLib::CopyLogger(log);
  EXPECT_EQ(copy->GetLevel(), 3);
  log->SetLevel(String(REFER, "trivia", 6));
  EXPECT_EQ(copy->GetLevel(), 3);
  copy->BeginEntry(ulm::SystemEventLib::LEVEL_WARNING);
  ulm::SystemEventLib::LogItems(copy, CStringArg("via copy"));
  EXPECT_EQ(w->calls.back(), "\n");
  // The clock has not moved since the root's entry, so a shared stamp shows as zero elapsed time;
  // a stamp of the copy's own would show a date.
  EXPECT_NE(w->Text().find("[00:00:00.000 warning] via copy\n"), std::string::npos)
      << "the copy shares the root's writer and date stamp";

  ulm::SystemEventLib::SetLogger(nullptr);
  // With a logger installed this entry would abort the test; without one it must do nothing.
  ulm::SystemEventLib::LogAt(ulm::SystemEventLib::LEVEL_PANIC, CStringArg("no logger"));
  // The root lives until its copy is gone.
  log->Release();
  copy->Release();
}

TEST_F(UlmLogTest, AFailingWriterClosesTheEntry) {
  auto *w = new RecordingWriter;
  Logger *log = ulm::SystemEventLib::NewLogger(w);
  // Header writes succeed, the first item fails.
  w->failAfter = 5;
  // The header is five items here: "[DATE ", the time, a space, the level name and "] ". A writer
  // that fails after 5 therefore fails on the text.
  log->BeginEntry(ulm::SystemEventLib::LEVEL_INFO);
  ulmtest::Raised r = ulmtest::Raises<ulm::IO::IOException>(
      [&] { ulm::SystemEventLib::LogItems(log, CStringArg("lost")); });
  EXPECT_TRUE(r.raised) << "the writer's exception passes on";
  EXPECT_EQ(ulmtest::Raises<ulm::RuntimeException>([&] { log->EndEntry(); }).message,
            "Missing log level")
      << "no entry is left open";

  // Another thread can log at once: it would wait for ever on an open entry.
  w->failAfter = -1;
  w->calls.clear();
  std::thread other([&] {
    log->BeginEntry(ulm::SystemEventLib::LEVEL_INFO);
    ulm::SystemEventLib::LogItems(log, CStringArg("after"));
  });
  other.join();
  // The lost entry's header was written, so its date stamp counts and this entry shows the time
  // since it.
  EXPECT_EQ(w->Text(), "[00:00:00.000 info] after\n");

  // A header that fails closes the entry too.
  w->failAfter = 0;
  EXPECT_TRUE(ulmtest::Raises<ulm::IO::IOException>([&] {
                log->BeginEntry(ulm::SystemEventLib::LEVEL_INFO);
              }).raised);
  w->failAfter = -1;
  {
    ulm::SystemEventLib::LogEntry entry(log, ulm::SystemEventLib::LEVEL_INFO);
    // left without End: the scope closes it
  }
  // Would wait for ever if either of the two entries before had stayed open.
  log->BeginEntry(ulm::SystemEventLib::LEVEL_INFO);
  log->EndEntry();
  log->Release();
}

TEST_F(UlmLogTest, EntriesOfTwoThreadsNeverInterleave) {
  // With the real clock a thread that waited may have a time just before the last date stamp, so
  // the pattern below takes either header form.
  ulm::SetTimeOfDaySource(nullptr);
  auto *w = new RecordingWriter;
  Logger *log = ulm::SystemEventLib::NewLogger(w);
  Logger *copy = ulm::SystemEventLib::CopyLogger(log);
  const int kEntries = 2000;
  auto logMany = [&](Logger *l, const char *tag) {
    for (int i = 0; i < kEntries; i++) {
      l->BeginEntry(ulm::SystemEventLib::LEVEL_INFO);
      ulm::SystemEventLib::LogItems(l, CStringArg(tag), IntArg(i), CStringArg(tag),
                                    CStringArg(tag));
    }
  };
  std::thread a(logMany, log, "A");
  std::thread b(logMany, copy, "B");
  a.join();
  b.join();
  std::istringstream lines(w->Text());
  // An entry is its tag, a number and the tag twice, as in A12AA, so a piece of the other thread's
  // entry breaks the match.
  std::regex entry(R"(\[(DATE \d{4}-\d\d-\d\d \d\d:\d\d:\d\d|\d\d:\d\d:\d\d\.\d{3}) info\] )"
                   R"((A\d+AA|B\d+BB))");
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(std::regex_match(line, entry)) << line;
    count++;
  }
  EXPECT_EQ(count, 2 * kEntries);
  copy->Release();
  log->Release();
}

TEST_F(UlmLogTest, PanicEntriesAbort) {
  // The statement runs in a child process, so neither the abort nor the installed logger reaches
  // the other tests.
  EXPECT_EXIT(
      {
        Logger *log = ulm::SystemEventLib::NewLogger(new RecordingWriter);
        ulm::SystemEventLib::SetLogger(log);
        ulm::SystemEventLib::LogAt(ulm::SystemEventLib::LEVEL_PANIC, CStringArg("fatal"));
      },
      testing::KilledBySignal(SIGABRT), "");
}

TEST_F(UlmLogTest, ReferencesAndLevelNames) {
  Logger *log = ulm::SystemEventLib::NewLogger(new RecordingWriter);
  log->AddRef();
  log->Release();
  const char *names[] = {"none", "quiet", "panic", "error", "warning", "info", "verbose", "trivia"};
  // The index in names is also the level's value, so the order here has to follow the LEVEL_
  // constants.
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(log->SetLevel(String(REFER, names[i], (int32)strlen(names[i]))));
    EXPECT_EQ(log->GetLevel(), i);
    EXPECT_STREQ(log->GetLevelName().GetChars(), names[i]);
  }
  log->Release();
}

TEST_F(UlmLogTest, TraceWriterLogsEachCall) {
  auto *sink = new RecordingWriter;
  Logger *log = ulm::SystemEventLib::NewLogger(sink);
  auto *inner = new RecordingWriter;
  std::unique_ptr<ulm::IO::Writer> trace(
      ulm::SystemEventLib::NewTraceWriter(log, ulm::SystemEventLib::LEVEL_INFO, inner));
  trace->Write("ab", 2);
  trace->Flush();
  trace->Close();
  EXPECT_EQ(inner->Text(), "ab");
  EXPECT_EQ(inner->flushes, 1);
  EXPECT_EQ(inner->closes, 1);
  EXPECT_EQ(sink->Text(), "[DATE 2007-03-05 14:07:09 info] TraceWriter: \"ab\"\n"
                          "[00:00:00.000 info] TraceWriter::Flush\n"
                          "[00:00:00.000 info] TraceWriter::Close\n");

  sink->calls.clear();
  // verbose is 6 and the logger stands at info, 5, so nothing may be logged.
  std::unique_ptr<ulm::IO::Writer> quiet(ulm::SystemEventLib::NewTraceWriter(
      log, ulm::SystemEventLib::LEVEL_VERBOSE, new RecordingWriter));
  quiet->Write("x", 1);
  quiet->Flush();
  EXPECT_TRUE(sink->calls.empty()) << "a level above the logger's only forwards";
  // Both trace writers live on until the end of the test; that works because their destructor
  // deletes inner and leaves the logger alone.
  log->Release();
}

TEST_F(UlmLogTest, LogFilesAndTheRolloverWriter) {
  qtest::TempDir tmp;
  ASSERT_TRUE(tmp.Make("/tmp/ulmLogXXXXXX"));
  std::string base = tmp.Path("ulm");
  qtest::WriteFile(base + ".log", "earlier\n");
  // Append goes first, so that the truncating round starts with a file that has text to lose. The
  // logger is new in each round and so starts with a date header.
  for (Bool append : {TRUE, FALSE}) {
    SCOPED_TRACE(append ? "append" : "truncate");
    Logger *log =
        ulm::SystemEventLib::NewLogger(ulm::SystemEventLib::OpenLogFile(base.c_str(), append));
    log->BeginEntry(ulm::SystemEventLib::LEVEL_INFO);
    ulm::SystemEventLib::LogItems(log, CStringArg("line"));
    log->Close();
    log->Release();
    std::string expected = std::string(append ? "earlier\n" : "") +
                           "[DATE 2007-03-05 14:07:09 info] line\n";
    EXPECT_EQ(qtest::ReadFile(base + ".log"), expected);
  }
  std::unique_ptr<ulm::IO::Writer> roll(
      ulm::SystemEventLib::NewRolloverWriter(base.c_str(), "roll", 10, 2));
  EXPECT_STREQ(roll->GetName(), "roll");
  EXPECT_EQ(roll->Write("gone", 4), 4);
  roll->Flush();
  roll->Close();
}

} // namespace
