/*
 * Checks the text that typed items produce, the order in which Format writes them, the layout of
 * trace lines and the conversion between seconds and local date records. The item and trace tests
 * write to a RecordingWriter, whose list of calls lets them compare the number of Write calls as
 * well as the joined text. The date tests set TZ for their own scope first, since local conversion
 * depends on it. The Berlin cases then take their expected text from the date command, so they do
 * not repeat the library's own arithmetic.
 */
#include "lib/ulm/ulmFormat.h"

#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/testing/command.h"
#include "lib/testing/scopedEnv.h"
#include "lib/ulm/ulmLog.h"
#include "lib/ulm/ulmTestInt.h"

namespace {

using ulm::StringLib::REFER;
using ulm::StringLib::String;
using ulmtest::RecordingWriter;

// What one item writes, as the one Write call it must make.
std::string Written(const ulm::IO::FormatArg &item) {
  RecordingWriter w;
  ulm::IO::Format(&w, item);
  // A formatter that split its text over two calls would still give the right Text, so the count
  // is checked separately.
  EXPECT_EQ(w.calls.size(), 1u);
  return w.Text();
}

TEST(UlmFormat, EachItemWritesItsText) {
  // Declared ahead of the table because the StringArg item only points at s, which must live until
  // the loop has written it.
  String s(REFER, "str", 3);
  const int64 h = 3600000;
  struct Case {
    const char *what;
    ulm::IO::FormatArg item;
    std::string text;
  };
  // 3723004 ms is 3600000 + 2 * 60000 + 3 * 1000 + 4, hence 01:02:03.004. The hours wrap at 100,
  // so 100 * h prints as zero and 100 * h - 1 is the longest duration shown in full.
  const Case cases[] = {
      {"bool true", ulm::IO::BoolArg(TRUE), "true"},
      {"bool false", ulm::IO::BoolArg(FALSE), "false"},
      {"int", ulm::IO::IntArg(-5), "-5"},
      {"int64", ulm::IO::Int64Arg(INT64_MIN), "-9223372036854775808"},
      {"hex", ulm::IO::HexArg(255), "000000ff"},
      {"hex64", ulm::IO::Hex64Arg(1), "0000000000000001"},
      {"c string", ulm::IO::CStringArg("abc"), "abc"},
      {"null c string", ulm::IO::CStringArg(nullptr), "(null)"},
      {"string", ulm::IO::StringArg(s), "str"},
      {"null object", ulm::IO::ObjectArg(nullptr), "(null)"},
      {"null pointer", ulm::IO::PointerArg(nullptr), "(null)"},
      {"duration 0", ulm::IO::DurationArg(0), "00:00:00.000"},
      {"duration 1:02:03.004", ulm::IO::DurationArg(3723004), "01:02:03.004"},
      {"duration 59999", ulm::IO::DurationArg(59999), "00:00:59.999"},
      {"duration 100 h", ulm::IO::DurationArg(100 * h), "00:00:00.000"},
      {"duration 99:59:59.999", ulm::IO::DurationArg(100 * h - 1), "99:59:59.999"},
      {"negative duration", ulm::IO::DurationArg(-1500), "-00:00:01.500"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Written(c.item), c.text);
  }
  // Any nonzero byte is true.
  ulm::IO::FormatArg odd = ulm::IO::BoolArg(FALSE);
  // Set in the item directly, so that WriteBool meets a byte other than 0 or 1 whatever BoolArg
  // stores.
  odd.value.b = 0x80;
  EXPECT_EQ(Written(odd), "true");

  // The address is known only at run time, so the expected texts are built with the same %8p form.
  // The object must live until both items are written, as they hold its pointer.
  ulm::IO::Writer *object = ulm::IO::NewStringWriter();
  char expected[64];
  snprintf(expected, sizeof expected, "StringWriterImpl@%8p", (void *)object);
  EXPECT_EQ(Written(ulm::IO::ObjectArg(object)), expected);
  snprintf(expected, sizeof expected, "%8p", (void *)object);
  EXPECT_EQ(Written(ulm::IO::PointerArg(object)), expected);
  ulm::Delete(object);
}

TEST(UlmFormat, FormatWritesItemsInOrder) {
  RecordingWriter w;
  // The result is 2, the length of "-5": Format returns the last formatter's result, not the total
  // of 5 bytes.
  EXPECT_EQ(ulm::IO::Format(&w, ulm::IO::CStringArg("abc"), ulm::IO::IntArg(-5)), 2);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"abc", "-5"}));
  RecordingWriter nine;
  // Nine is the most that Format's static_assert admits: the first item and eight more.
  ulm::IO::Format(&nine, ulm::IO::IntArg(1), ulm::IO::IntArg(2), ulm::IO::IntArg(3),
                  ulm::IO::IntArg(4), ulm::IO::IntArg(5), ulm::IO::IntArg(6), ulm::IO::IntArg(7),
                  ulm::IO::IntArg(8), ulm::IO::IntArg(9));
  EXPECT_EQ(nine.Text(), "123456789");
}

TEST(UlmFormat, TraceLines) {
  // The three entries cover three shapes of a frame: function with file and line, module with
  // offset, and function with offset when there is no file. Offsets are padded to eight hex
  // digits, so 16 becomes 00000010.
  auto *first = new ulm::Throwable::TraceEntry;
  first->function.Assign(REFER, "Run", 3);
  first->file.Assign(REFER, "a.cpp", 5);
  first->line = 42;
  first->next = new ulm::Throwable::TraceEntry;
  first->next->module.Assign(REFER, "m.so", 4);
  first->next->offset = 16;
  first->next->next = new ulm::Throwable::TraceEntry;
  first->next->next->function.Assign(REFER, "F", 1);
  first->next->next->offset = 0xabc;
  RecordingWriter w;
  ulm::IO::WriteTraceEntries(&w, first);
  EXPECT_EQ(w.Text(), "   at Run(a.cpp:42)\n   at m.so+00000010\n   at F+00000abc\n");
  delete first; // the whole chain
  RecordingWriter none;
  ulm::IO::WriteTraceEntries(&none, nullptr);
  ulm::RuntimeException e("no trace");
  ulm::IO::WriteTrace(&none, &e);
  EXPECT_TRUE(none.calls.empty());
}

// The date form of t as date(1) prints it in the zone of TZ.
std::string DateOf(int64 t) {
  // The child process must see the caller's TZ, so a ScopedEnv has to be in force before this
  // runs. "-d @" takes seconds since 1970.
  qtest::CommandResult r =
      qtest::RunCommand("date -d @" + std::to_string(t) + " '+%Y-%m-%d %H:%M:%S'");
  EXPECT_EQ(r.status, 0);
  if (!r.output.empty() && r.output.back() == '\n') {
    r.output.pop_back();
  }
  return r.output;
}

TEST(UlmTime, LocalDatesAgreeWithDateAndGoBack) {
  qtest::ScopedEnv tz("TZ", "Europe/Berlin");
  struct Case {
    const char *what;
    int64 t;
    Bool summer;
  };
  // The two March values are one second apart and straddle the jump from 01:59:59 to 03:00:00.
  // 2147483647 is the largest signed 32-bit second, and the 2100 case lies beyond it.
  const Case cases[] = {
      {"winter", 1173100029, FALSE},            // 2007-03-05 14:07:09 in Berlin
      {"summer", 1183644429, TRUE},             // July 2007
      {"before the change", 1174784399, FALSE}, // 2007-03-25 01:59:59
      {"after the change", 1174784400, TRUE},   // 2007-03-25 03:00:00
      {"epoch", 0, FALSE},
      {"2038", 2147483647, FALSE},
      {"far on", 4102444800, FALSE}, // 2100
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RecordingWriter w;
    // The extra 999 ms must be cut off, not rounded: 1174784399999 still has to print 01:59:59.
    ulm::IO::Format(&w, ulm::IO::TimeArg(c.t * 1000 + 999));
    EXPECT_EQ(w.Text(), DateOf(c.t));
    ulm::TimeLib::DateTime d;
    ulm::TimeLib::ToLocalTime(c.t, d);
    EXPECT_EQ(d.daylightSaving, c.summer);
    // The offset counts minutes to add to local time to reach UTC, so it is negative east of
    // Greenwich: -60 for UTC+1.
    EXPECT_EQ(d.zoneOffset, c.summer ? -120 : -60);
    EXPECT_STREQ(d.zoneName, c.summer ? "CEST" : "CET");
    EXPECT_EQ(d.reserved, 0);
    EXPECT_EQ(ulm::TimeLib::FromLocalTime(d), c.t);
    String text;
    ulm::IO::FormatDate(d, text);
    EXPECT_EQ(std::string(text.GetChars(), text.GetLength()), DateOf(c.t));
  }
  // Before 1970 is second 0.
  RecordingWriter w;
  ulm::IO::Format(&w, ulm::IO::TimeArg(-1));
  EXPECT_EQ(w.Text(), "1970-01-01 01:00:00");
  ulm::TimeLib::DateTime d;
  ulm::TimeLib::ToLocalTime(-1, d);
  // The year is stored in two parts, 19 and 70 for 1970. The hour is 1 because second 0 is 01:00
  // in Berlin.
  EXPECT_EQ(d.century, 19);
  EXPECT_EQ(d.year, 70);
  EXPECT_EQ(d.hour, 1);
}

TEST(UlmTime, DateRecordsOfTheirOwnZone) {
  qtest::ScopedEnv tz("TZ", "UTC");
  // Zeroing the record leaves zoneOffset at 0, so the fields below are read as UTC.
  ulm::TimeLib::DateTime d = {};
  d.century = 20;
  d.year = 7;
  d.month = 3;
  d.day = 5;
  d.hour = 14;
  d.minute = 7;
  d.second = 9;
  RecordingWriter w;
  ulm::IO::Format(&w, ulm::IO::DateArg(&d));
  EXPECT_EQ(w.Text(), "2007-03-05 14:07:09");
  EXPECT_EQ(ulm::TimeLib::FromLocalTime(d), 1173103629);
  d.zoneOffset = -60; // the same wall time an hour east
  // The record's own offset counts, although TZ is UTC: 1173103629 - 3600 is 1173100029, the
  // winter case of the Berlin test.
  EXPECT_EQ(ulm::TimeLib::FromLocalTime(d), 1173103629 - 3600);
}

} // namespace
