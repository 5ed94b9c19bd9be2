/*
 * Tests the character operations of the tokenizer against small texts held in memory. All tests
 * but the last build a Scanner, which owns a text, a reader over it and a tokenizer with its
 * character classes set, then consume the text step by step and check what came out and where the
 * tokenizer stands. Consumed characters do not come back, so the order of calls within a test
 * matters. NextToken is not called, so no token ids or operators are set up.
 */
#include "lib/ulm/ulmTokenizer.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "lib/ulm/ulmNode.h"
#include "lib/ulm/ulmNodeType.h"
#include "lib/ulm/ulmTestInt.h"

namespace {

using ulm::StringLib::String;
using ulm::TokenLib::Tokenizer;

// A tokenizer set up as the XML loader sets it up, over a text.
struct Scanner {
  // this->text is the member, not the parameter of the same name. Members are built in the order
  // text, reader, t and destroyed in reverse, so the bytes outlast the reader, and the reader
  // outlasts the tokenizer that borrows it.
  explicit Scanner(const std::string &text)
      : text(text),
        reader(ulm::IO::NewStringReader(this->text.data(), (int32)this->text.size())),
        t(ulm::TokenLib::NewTokenizer()) {
    t->SetWhitespace(" \t\n\r");
    t->AddWordCharacters("abcdefghijklmnopqrstuvwxyz_%:-", "0123456789");
    t->SetQuoteCharacters("'", "\"");
    t->SetNumberCharacters("0123456789", "0123456789abcdefABCDEF");
    t->SetReader(reader.get());
  }
  std::string text;
  std::unique_ptr<ulm::IO::Reader> reader;
  std::unique_ptr<Tokenizer> t;
};

// A character sink for ReadText and ReadUntil.
class Sink : public ulm::StringLib::StringBuffer {
 public:
  void ToString(String &) override {}
  void Append(char c) override { text += c; }
  std::string text;
};

std::string Str(const String &s) {
  return std::string(s.GetChars(), s.GetLength());
}

TEST(UlmTokenizer, CountsLinesAndColumnsOnlyWhereItConsumesByRuns) {
  Scanner s("\n\n x");
  s.t->SkipWhitespace();
  EXPECT_EQ(s.t->GetLine(), 3);
  EXPECT_EQ(s.t->GetColumn(), 2);
  EXPECT_EQ(s.t->ReadChar(), 'x');
  EXPECT_EQ(s.t->GetColumn(), 2) << "ReadChar leaves the place alone";
  EXPECT_FALSE(s.t->HasMore());
}

TEST(UlmTokenizer, ReadsRunsOfOneClass) {
  Scanner s("ab1\xe9 <");
  String out;
  s.t->ReadIdentifier(out);
  EXPECT_EQ(Str(out), "ab1") << "0xE9 ends an identifier";
  EXPECT_EQ(s.t->GetClass(0xE9), 0u);
  // 0xE9 has class 0, so SkipWhitespace would stop at it; Skip steps over it first. The "<" keeps
  // the white space from running into the end of the input, which would raise.
  s.t->Skip();
  s.t->SkipWhitespace();
  s.t->ReadWhile(ulm::TokenLib::FLAG_WORD_PART, out);
  EXPECT_EQ(Str(out), "");
  ulmtest::Raised r =
      ulmtest::Raises<ulm::TokenLib::InputException>([&] { s.t->ReadIdentifier(out); });
  EXPECT_EQ(r.message, "Missing identifier");
}

TEST(UlmTokenizer, ReadsQuotedTextAndLiterals) {
  Scanner s("'ab'c");
  String out;
  // ReadQuoted starts behind the opening quote, so that one is consumed here.
  EXPECT_EQ(s.t->ReadChar(), '\'');
  s.t->ReadQuoted('\'', out);
  EXPECT_EQ(Str(out), "ab");
  EXPECT_EQ(s.t->Peek(), 'c');
  EXPECT_TRUE(ulmtest::Raises<ulm::IO::EOFException>([&] { s.t->ReadQuoted('\'', out); }).raised);

  Scanner lit("x'");
  EXPECT_EQ(ulmtest::Raises<ulm::TokenLib::InputException>([&] {
              lit.t->ReadStringLiteral(out);
            }).message,
            "Expected quote for string literal");
  Scanner long_("\"line\nfeed\"");
  long_.t->ReadStringLiteral(out);
  EXPECT_EQ(Str(out), "line\nfeed");
  EXPECT_EQ(long_.t->GetLine(), 2);
}

TEST(UlmTokenizer, FindsADelimiterThatOverlapsItself) {
  struct Case {
    const char *input;
    const char *delimiter;
    const char *got;
  };
  // In "abababac!" five characters of the delimiter match before a "b" comes where "c" is due. The
  // last "aba" must then count as a new start, or the match at offset 2 is lost.
  const Case cases[] = {
      {"a]]]b]]>rest", "]]>", "a]]]b"},
      {" a - b -- c-->", "-->", " a - b -- c"},
      {"--->", "-->", "-"},
      {"abababac!", "ababac", "ab"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    Scanner s(c.input);
    Sink sink;
    s.t->ReadUntil(&sink, c.delimiter);
    EXPECT_EQ(sink.text, c.got);
  }
  Scanner open("a]]");
  Sink sink;
  EXPECT_TRUE(
      ulmtest::Raises<ulm::IO::EOFException>([&] { open.t->ReadUntil(&sink, "]]>"); }).raised);
}

TEST(UlmTokenizer, ExpectsALiteral) {
  Scanner s("?x");
  try {
    s.t->Expect("?>");
    FAIL() << "no exception";
  } catch (ulm::TokenLib::BadCharException *thrown) {
    ulm::Caught<ulm::TokenLib::BadCharException> e(thrown);
    EXPECT_EQ(e->GetChar(), 'x');
    EXPECT_STREQ(e->GetMessage(), "Bad character");
    // Column 3, not 2: the bad "x" is counted before the exception is made.
    EXPECT_EQ(e->GetColumn(), 3);
  }
}

TEST(UlmTokenizer, StopsTextAtMarkup) {
  Scanner s("one\ntwo&three<");
  Sink sink;
  s.t->ReadText(&sink);
  EXPECT_EQ(sink.text, "one\ntwo");
  EXPECT_EQ(s.t->Peek(), '&');
}

// A reader that reports its end at once, and counts how often it is asked.
class EmptyReader : public ulm::IO::ReaderImpl {
 public:
  int32 Read(void *, int32) override {
    reads++;
    return -1;
  }
  void Close() override {}
  int reads = 0;
};

TEST(UlmTokenizer, AsksAnEndedReaderNoMore) {
  EmptyReader r;
  std::unique_ptr<Tokenizer> t(ulm::TokenLib::NewTokenizer());
  t->SetReader(&r);
  EXPECT_FALSE(t->HasMore());
  EXPECT_FALSE(t->HasMore());
  EXPECT_TRUE(ulmtest::Raises<ulm::IO::EOFException>([&] { t->Peek(); }).raised);
  // One Read serves all three calls, as the tokenizer remembers the end after the first -1.
  EXPECT_EQ(r.reads, 1);
}

} // namespace
