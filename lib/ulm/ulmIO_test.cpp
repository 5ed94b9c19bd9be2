/*
 * Exercises the in-memory reader and writer, the buffered writer and the console-copy writer
 * through their factories. Where the interface hides a value, such as the capacity or the fill, a
 * test casts to the implementation class. The decorating writers are given a RecordingWriter as
 * inner writer, whose recorded calls, flushes and closes show what was passed on and when. The
 * decorator owns that inner writer, so the raw pointer is used only while the decorator lives.
 */
#include "lib/ulm/ulmIO.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "lib/ulm/ulmIOInt.h"
#include "lib/ulm/ulmTestInt.h"

namespace {

using ulm::StringLib::ADOPT;
using ulm::StringLib::COPY;
using ulm::StringLib::REFER;
using ulm::StringLib::String;

std::string Text(const String &s) {
  // Uses the String's own length rather than its NUL, so a wrong length shows up in the
  // comparison.
  return std::string(s.GetChars(), s.GetLength());
}

TEST(UlmStringReader, ReadsInPiecesThenEnds) {
  struct Case {
    std::string text;
    int32 request;
    std::vector<int32> results;
  };
  // Ten bytes in requests of 4 come as 4, 4 and 2. The repeated -1 checks that the end is lasting.
  const Case cases[] = {
      {"", 4, {-1, -1}},
      {"0123456789", 4, {4, 4, 2, -1, -1}},
      {"abc", 10, {3, -1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    // The reader borrows the bytes of c.text, which outlives it here.
    std::unique_ptr<ulm::IO::Reader> r(
        ulm::IO::NewStringReader(c.text.data(), (int32)c.text.size()));
    EXPECT_STREQ(r->GetName(), "<string>");
    std::string got;
    for (int32 expected : c.results) {
      char buf[16];
      int32 n = r->Read(buf, c.request);
      EXPECT_EQ(n, expected);
      if (n > 0) {
        got.append(buf, n);
      }
    }
    EXPECT_EQ(got, c.text);
  }
  std::string text = "abc";
  std::unique_ptr<ulm::IO::Reader> r(ulm::IO::NewStringReader(text.data(), 3));
  char buf[4];
  EXPECT_EQ(r->Read(buf, 0), 0) << "an empty request before the end";
  r->Close();
  EXPECT_EQ(r->Read(buf, 4), -1) << "nothing after Close";
}

TEST(UlmStringWriter, GrowsByHalfAndFive) {
  std::unique_ptr<ulm::IO::StringWriter> w(ulm::IO::NewStringWriter());
  // A dynamic_cast is required: StringWriter is a virtual base of StringWriterImpl, and
  // static_cast cannot go down from one.
  auto *impl = dynamic_cast<ulm::IO::StringWriterImpl *>(w.get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->GetCapacity(), 32);
  std::string bytes(32, 'x');
  w->Write(bytes.data(), 31);
  EXPECT_EQ(impl->GetCapacity(), 32) << "31 bytes leave room for the NUL";
  // Reset keeps the 32-byte buffer and only sets the length to 0, so the next write is measured
  // from an empty text.
  w->Reset();
  w->Write(bytes.data(), 32);
  EXPECT_EQ(impl->GetCapacity(), 53) << "48 truncated, and 5";
  // Growth starts from the bytes needed, not the old capacity: 53 * 1.5 is 79.5, cut to 79, and 5
  // more make 84.
  w->Write(bytes.data(), 21);
  EXPECT_EQ(impl->GetCapacity(), 84) << "32 + 21 reaches 53: 79 and 5";
}

TEST(UlmStringWriter, HandsItsTextOn) {
  std::unique_ptr<ulm::IO::StringWriter> w(ulm::IO::NewStringWriter(8));
  // Starts with a text so that GetString is seen to replace it with the empty string.
  String out(COPY, "old", 3);
  w->GetString(COPY, out);
  EXPECT_EQ(out.GetLength(), 0) << "nothing written: the empty string";
  EXPECT_EQ(w->GetLength(), 0);

  w->Write("first", 5);
  String referred;
  w->GetString(REFER, referred);
  EXPECT_EQ(Text(referred), "first");
  EXPECT_FALSE(referred.IsOwned());
  EXPECT_EQ(referred.GetChars()[5], '\0') << "the writer's buffer ends with a NUL";

  String first;
  w->GetString(ADOPT, first);
  EXPECT_TRUE(first.IsOwned());
  // The adopted buffer now belongs to first, so Reset allocates another and "second" cannot
  // overwrite "first".
  w->Reset();
  w->Write("second", 6);
  String second;
  w->GetString(COPY, second);
  EXPECT_EQ(Text(first), "first") << "the adopted text is independent of the writer";
  EXPECT_EQ(Text(second), "second");

  w->Close();
  EXPECT_EQ(w->GetLength(), 0);
  // No Reset comes between Close and this call; Write itself allocates the buffer, with 7 + 5 = 12
  // bytes for these 5.
  w->Write("after", 5);
  w->GetString(COPY, second);
  EXPECT_EQ(Text(second), "after") << "a write after Close starts a new buffer";
}

TEST(UlmBufferedWriter, PassesOnWholeBuffers) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> passed; // what the inner writer got before Flush
    int32 kept;
  };
  // With a buffer of 4, "ab" and "cd" fill it without passing anything on; only the "e" pushes
  // "abcd" out. In the last case 1 + 10 bytes split into 4, 4 and a kept 3.
  const Case cases[] = {
      {{"ab", "cd"}, {}, 4},
      {{"ab", "cd", "e"}, {"abcd"}, 1},
      {{"0123456789"}, {"0123", "4567"}, 2},
      {{"0123456789AB"}, {"0123", "4567"}, 4},
      {{"x", "0123456789"}, {"x012", "3456"}, 3},
  };
  for (const Case &c : cases) {
    std::string all;
    for (const std::string &s : c.writes) {
      all += s + "|";
    }
    SCOPED_TRACE(all);
    auto *inner = new ulmtest::RecordingWriter;
    std::unique_ptr<ulm::IO::Writer> w(ulm::IO::NewBufferedWriter(inner, 4));
    for (const std::string &s : c.writes) {
      w->Write(s.data(), (int32)s.size());
    }
    // Compared before Flush, which would add the rest as one more call.
    EXPECT_EQ(inner->calls, c.passed);
    EXPECT_EQ(dynamic_cast<ulm::IO::BufferedWriter *>(w.get())->GetFill(), c.kept);
    w->Flush();
    EXPECT_EQ(inner->flushes, 1);
    // Every case keeps at least one byte, so Flush makes a Write call and back() is that call.
    EXPECT_EQ((int32)inner->calls.back().size(), c.kept) << "Flush passes on the rest";
  }

  // The destructor drops what is buffered; Close passes it on first.
  auto *inner = new ulmtest::RecordingWriter;
  std::unique_ptr<ulm::IO::Writer> w(ulm::IO::NewBufferedWriter(inner));
  // Far below the default size of 1024, so nothing reaches inner until Close.
  w->Write("kept", 4);
  w->Close();
  EXPECT_EQ(inner->calls, std::vector<std::string>{"kept"});
  EXPECT_EQ(inner->closes, 1);
}

TEST(UlmBufferedWriter, AnInnerFailurePassesThrough) {
  auto *inner = new ulmtest::RecordingWriter;
  // Makes the very first inner Write raise.
  inner->failAfter = 0;
  std::unique_ptr<ulm::IO::Writer> w(ulm::IO::NewBufferedWriter(inner, 4));
  w->Write("abc", 3);
  // One byte of space is left, so "d" completes "abcd" and the inner Write raises before fill is
  // updated. The destructor does not write, so leaving the test causes no second failure.
  ulmtest::Raised r = ulmtest::Raises<ulm::IO::IOException>([&] { w->Write("de", 2); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(dynamic_cast<ulm::IO::BufferedWriter *>(w.get())->GetFill(), 3)
      << "the failed call leaves the fill";
}

TEST(UlmConsoleCopyWriter, CloseLeavesStandardOutputOpen) {
  auto *inner = new ulmtest::RecordingWriter;
  std::unique_ptr<ulm::IO::Writer> w(ulm::IO::NewConsoleCopyWriter(inner));
  testing::internal::CaptureStdout();
  w->Write("copied\n", 7);
  w->Close();
  ASSERT_NE(ulm::IO::StandardOutput(), nullptr);
  // Written straight to standard output after the copying writer's Close, which shows that only
  // inner was closed. It therefore appears in the capture but not in inner's text.
  ulm::IO::StandardOutput()->Write("still\n", 6);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "copied\nstill\n");
  EXPECT_EQ(inner->Text(), "copied\n");
  EXPECT_EQ(inner->closes, 1);
  EXPECT_STREQ(ulm::IO::StandardOutput()->GetName(), "<output>");
  EXPECT_STREQ(ulm::IO::StandardInput()->GetName(), "<input>");
}

} // namespace
