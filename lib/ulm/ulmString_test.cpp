/*
 * Exercises the string library and its exceptions: ownership, bounds, number parsing, Base64,
 * string maps, escaping and path splitting. Most tests run a table of cases, with SCOPED_TRACE
 * naming the failing one, and pass errors through Raises, which catches the thrown pointer, frees
 * it and keeps its class and message for the checks. Strings are compared by length through Text,
 * since many of them borrow characters that have no NUL behind them. The tests share no state,
 * though within one the order of steps often matters, because one string may borrow an array that
 * another owns.
 */
#include "lib/ulm/ulmString.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/testing/command.h"
#include "lib/testing/tempDir.h"
#include "lib/ulm/ulmException.h"
#include "lib/ulm/ulmStringInt.h"
#include "lib/ulm/ulmTestInt.h"

namespace {

using ulm::StringLib::ADOPT;
using ulm::StringLib::COPY;
using ulm::StringLib::REFER;
using ulm::StringLib::String;
using ulmtest::Raised;
using ulmtest::Raises;

// Builds from pointer and length, so borrowed text without a closing NUL is read correctly and
// embedded NUL bytes are kept.
std::string Text(const String &s) {
  return std::string(s.GetChars(), s.GetLength());
}

// --- Exceptions ------------------------------------------------------------------

class TestException : public ulm::Exception {
 public:
  // Passes no length, so the exception has to find it from the NUL that ends the array.
  void Adopt(char *array) { SetMessageAdopting(array); }
  // Takes a non-const String because the call changes it: the array moves to the exception and
  // text is left borrowing it.
  void Take(String &text) { SetMessage(text); }
};

TEST(UlmException, MessagesAreNeverNull) {
  std::unique_ptr<ulm::RuntimeException> a(ulm::NewRuntimeException(nullptr));
  std::unique_ptr<ulm::RuntimeException> b(ulm::NewRuntimeException(""));
  std::unique_ptr<ulm::IO::EOFException> c(new ulm::IO::EOFException());
  // The casts give the braced list one element type. The three pointers differ in class, and the
  // loop could not deduce a type from them.
  for (const ulm::Throwable *e :
       {(ulm::Throwable *)a.get(), (ulm::Throwable *)b.get(), (ulm::Throwable *)c.get()}) {
    ASSERT_NE(e->GetMessage(), nullptr);
    EXPECT_STREQ(e->GetMessage(), "");
    EXPECT_EQ(e->GetTrace(), nullptr) << "no stacks are recorded here";
  }
  // Prefix and text are joined by a colon and a space.
  std::unique_ptr<ulm::RuntimeException> p(ulm::NewRuntimeExceptionWithPrefix("open", "gone"));
  EXPECT_STREQ(p->GetMessage(), "open: gone");
  // The message is copied out of p, so the two exceptions hold separate arrays with equal text.
  std::unique_ptr<ulm::RuntimeException> f(ulm::NewRuntimeExceptionFrom(p.get()));
  EXPECT_STREQ(f->GetMessage(), "open: gone");
  EXPECT_NE(f->GetMessage(), p->GetMessage()) << "a copy, not the other's array";
}

TEST(UlmException, MessageFromAnOwnedStringTakesItsArray) {
  String text(COPY, "taken", 5);
  // Remembered before the move, so that the pointer comparisons below can tell a handed-over array
  // from an equal copy.
  const char *chars = text.GetChars();
  TestException e;
  e.Take(text);
  EXPECT_EQ(e.GetMessage(), chars) << "no copy";
  EXPECT_FALSE(text.IsOwned()) << "the string now only refers to the characters";
  EXPECT_EQ(text.GetChars(), chars);
  // The checks on text come before this step: text only borrows the array that the exception now
  // holds, and here that message is replaced.
  e.Adopt(ulm::StringLib::Duplicate("adopted"));
  EXPECT_STREQ(e.GetMessage(), "adopted");
  EXPECT_EQ(e.GetMessageLength(), 7);
}

TEST(UlmException, HandlersCatchByClassAndEndTheException) {
  // Thrown as the class, caught through its bases; the Caught owner frees it
  // (the leak checker sees any it does not).
  Raised r = Raises<ulm::NumberFormatException>([] { throw new ulm::NumberRangeException(); });
  EXPECT_TRUE(r.raised);
  // EOFException stands outside the IOException branch, so Raises takes its second handler, the
  // one for Throwable, and sets other instead of raised. Code that catches IOException will not
  // see the end of input.
  r = Raises<ulm::IO::IOException>([] { throw new ulm::IO::EOFException(); });
  EXPECT_FALSE(r.raised) << "end of input is no I/O error";
  EXPECT_TRUE(r.other);

  // Rethrow hands the same object on with its own class.
  Raised outer = Raises<ulm::IndexOutOfBoundsException>([] {
    try {
      throw new ulm::IndexOutOfBoundsException("7");
    } catch (ulm::Throwable *thrown) {
      // The owner is made first thing in the handler. Rethrow must pass the object on alive
      // although e goes out of scope, because the outer Raises still reads its message.
      ulm::Caught<> e(thrown);
      e.Rethrow();
    }
  });
  EXPECT_TRUE(outer.raised);
  EXPECT_EQ(outer.message, "7");
}

TEST(UlmException, ObjectNamesAreComplete) {
  struct Case {
    const void *address;
  };
  // Covers null, an address shorter than the field of eight, one just over it and a long one.
  const Case cases[] = {
      {nullptr}, {(const void *)0x1}, {(const void *)0x12345678}, {(const void *)0x7fffdeadbeef}};
  for (const Case &c : cases) {
    char expected[64];
    // The expected text comes from the C library itself, since the form of %p, above all for null,
    // is its own choice. The width of 8 pads short addresses on the left: 0x1 gets five spaces
    // before it.
    snprintf(expected, sizeof expected, "StringMapImpl@%8p", c.address);
    SCOPED_TRACE(expected);
    String out;
    ulm::StringLib::FormatObjectName(out, c.address, "StringMapImpl");
    EXPECT_EQ(Text(out), expected);
    EXPECT_TRUE(out.IsOwned());
  }
  String out;
  ulm::StringLib::FormatObjectName(out, (const void *)0x12345678, "StringMapImpl");
  // 13 letters of the name, the @ sign and the 10 characters of 0x12345678. That is wider than the
  // minimum of 8, so no padding is added.
  EXPECT_EQ(out.GetLength(), 13 + 1 + 10);
}

// --- Strings -----------------------------------------------------------------------

TEST(UlmString, SubstringsAndIndices) {
  String abcdef(REFER, "abcdef", 6);
  struct Case {
    // Both ends are inclusive: 2 and 4 give the three characters "cde", and 5 and 5 give one.
    int32 first, last;
    const char *text;    // the sub-string, or null
    const char *message; // the exception's message
  };
  // The failing rows fix which index is reported. With 4 and 2 both lie inside the text, but first
  // is past last, so the message is "4"; with 1 and 6 it is the end that lies outside, and with -1
  // and 2 the start.
  const Case cases[] = {
      {2, 4, "cde", nullptr}, {0, 5, "abcdef", nullptr}, {5, 5, "f", nullptr},
      {4, 2, nullptr, "4"},   {1, 6, nullptr, "6"},      {-1, 2, nullptr, "-1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    // Bounds must be checked alike in both modes; only the ownership of the result differs.
    for (int mode : {REFER, COPY}) {
      String sub;
      Raised r = Raises<ulm::IndexOutOfBoundsException>(
          [&] { sub.Substring(mode, abcdef, c.first, c.last); });
      if (c.text != nullptr) {
        EXPECT_FALSE(r.raised || r.other) << r.message;
        EXPECT_EQ(Text(sub), c.text);
        EXPECT_EQ(sub.IsOwned(), mode == COPY);
        if (mode == REFER) {
          EXPECT_EQ(sub.GetChars(), abcdef.GetChars() + c.first) << "refers into the source";
        }
      } else {
        EXPECT_TRUE(r.raised);
        EXPECT_EQ(r.message, c.message);
      }
    }
  }
  // An index equal to the length passes, so for six characters 6 is allowed as the position just
  // past the end and 7 is the first one refused.
  EXPECT_TRUE(Raises<ulm::IndexOutOfBoundsException>([&] { abcdef.CheckIndex(7); }).raised);
  EXPECT_FALSE(Raises<ulm::IndexOutOfBoundsException>([&] { abcdef.CheckIndex(6); }).raised);
}

TEST(UlmString, BorrowedTextNeedNotEndInNul) {
  // "cd" refers into "abcdXcdY" without a NUL after it: nothing may read on.
  const char text[] = {'a', 'b', 'c', 'd', 'X', 'c', 'd', 'Y'};
  String cd(REFER, text + 2, 2);
  String whole(REFER, text, 8);
  EXPECT_EQ(whole.IndexOf(cd), 2);
  EXPECT_EQ(whole.LastIndexOf(cd), 5);
  // The answer is the earliest position in the text, not that of the first character in the set: X
  // at 4 comes before Y at 7, although Y is listed first.
  EXPECT_EQ(whole.IndexOfAny(String(REFER, "YX", 2)), 4);
  // In the array an X does follow "cd", so a search that ran past the length would wrongly find
  // "dX" at 1. The LastIndexOf and RegionMatches checks below rely on the same trap.
  EXPECT_EQ(cd.IndexOf("dX"), -1);
  EXPECT_EQ(cd.IndexOf('d', 0), 1);
  EXPECT_EQ(cd.LastIndexOf('X'), -1);
  EXPECT_EQ(cd.IndexOf(""), 0);
  EXPECT_FALSE(cd.RegionMatches(1, "dX", 2));
  EXPECT_TRUE(cd.RegionMatches(0, "cd", 2));
  EXPECT_EQ(ulm::StringLib::ParseInt(String(REFER, "12345", 2)), 12) << "only its length counts";
  // The shorter string counts as having a 0 after its end: "cd" matches two characters, then 0
  // minus 'X' is the result. The X that really follows in the array must not be compared.
  EXPECT_EQ(ulm::StringLib::CompareN(cd, "cdX", 3), -(int)'X');
  // The copy is a new array that does end in NUL, and the caller frees it with delete[].
  std::unique_ptr<char[]> copy(cd.CopyChars());
  EXPECT_STREQ(copy.get(), "cd");
  // The start position is checked too: 3 is beyond the length of 2, so this raises instead of
  // returning -1.
  EXPECT_TRUE(Raises<ulm::IndexOutOfBoundsException>([&] { cd.IndexOf('c', 3); }).raised);
}

TEST(UlmString, OwnershipMovesAsTheModesSay) {
  String owned(COPY, "text", 4);
  ASSERT_TRUE(owned.IsOwned());
  String taken(ADOPT, owned);
  EXPECT_TRUE(taken.IsOwned());
  EXPECT_FALSE(owned.IsOwned()) << "the other keeps borrowing the array";
  EXPECT_EQ(owned.GetChars(), taken.GetChars());
  // The cast picks the constructor for constant strings. It may not change its source, so ADOPT
  // has to fall back to a copy here.
  String copied(ADOPT, (const String &)taken);
  EXPECT_NE(copied.GetChars(), taken.GetChars()) << "a constant string is never taken over";

  // Detach gives up ownership but leaves the string pointing at the array. The comparison must
  // come before the delete, and Clear after it drops the stale pointer; owned still borrows the
  // same array and is not read again.
  char *detached = taken.Detach();
  EXPECT_FALSE(taken.IsOwned());
  EXPECT_EQ(detached, taken.GetChars());
  delete[] detached;
  taken.Clear();

  // Assignments read their argument before freeing, so it may point into the
  // string itself.
  String self(COPY, "abcdef", 6);
  // Source and target overlap: the three characters from offset 2 have to be copied out before the
  // old array goes.
  self.Reset(COPY, self.GetChars() + 2, 3);
  EXPECT_EQ(Text(self), "cde");
  // REFER asks for a borrowed result, but the source is the string's own array, so the characters
  // are copied and the string stays the owner.
  self.Substring(REFER, self, 1, 2);
  EXPECT_EQ(Text(self), "de");
  EXPECT_TRUE(self.IsOwned()) << "borrowing its own freed array would dangle";
  // Target and both operands are one string. "de" must be read twice before the result replaces
  // it, which gives "dede".
  ulm::StringLib::Concat(self, self, self);
  EXPECT_EQ(Text(self), "dede");

  String empty;
  EXPECT_EQ(empty.GetLength(), 0);
  EXPECT_STREQ(empty.GetChars(), "");
  // A null pointer with length 0 is accepted and reads as "", so callers can use GetChars without
  // a null check.
  String fromNull(COPY, nullptr, 0);
  EXPECT_STREQ(fromNull.GetChars(), "");
}

TEST(UlmString, ComparesAndHashes) {
  struct Case {
    const char *a, *b;
    int sign;
  };
  // When one text is the start of the other, the shorter one sorts first, and the empty text sorts
  // before "a".
  const Case cases[] = {{"abc", "abc", 0}, {"ab", "abc", -1}, {"abc", "ab", 1},
                        {"abd", "abc", 1}, {"", "", 0},       {"", "a", -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int r = ulm::StringLib::Compare(String(REFER, c.a, (int32)strlen(c.a)),
                                    String(REFER, c.b, (int32)strlen(c.b)));
    // Reduces the result to -1, 0 or 1, because only its sign is promised and not its size.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
  const char e9 = (char)0xE9;
  // The result is never negative here: -23 with its sign bit cleared is 2147483648 - 23 =
  // 2147483625. Treating the byte as unsigned would give 233 instead.
  EXPECT_EQ(ulm::StringLib::Hash(&e9, 1), 2147483625) << "the byte counts as -23";
  // Each step multiplies the hash so far by 31 and adds the next byte: 97 * 31 + 98 = 3105.
  EXPECT_EQ(ulm::StringLib::Hash("ab", 2), 97 * 31 + 98);
  EXPECT_EQ(ulm::StringLib::Hash("", 0), 0);
}

// --- Numbers -----------------------------------------------------------------------

TEST(UlmString, ParsesNumbers) {
  enum Kind { INT, HEX, INT64, HEX64 };
  enum Outcome { VALUE, FORMAT, RANGE };
  struct Case {
    Kind kind;
    const char *text;
    int32 length; // -1: strlen
    Outcome outcome;
    int64 value;
    // For a format error, the text from the character that stopped the parser up to the given
    // length; empty for a range error.
    const char *message;
  };
  // The parsers differ on purpose in these rows. INT skips white space at both ends and refuses a
  // lone "+", while INT64 refuses a leading space and reads "+" as 0. INT raises on overflow, but
  // INT64 wraps: 18446744073709551617 is 2^64 + 1 and gives 1. HEX stops at 7fffffff, while HEX64
  // uses all 64 bits, so sixteen f digits read as -1. In "0x" the 0 is taken as a digit and the x
  // is the error. "12g4" with length 3 reports "g", not "g4".
  const Case cases[] = {
      {INT, " 42 \r\n", -1, VALUE, 42, ""},
      {INT, "42x", -1, FORMAT, 0, "x"},
      {INT, "42 x", -1, FORMAT, 0, " x"},
      {INT, "12345678901", -1, RANGE, 0, ""},
      {INT, "-2147483648", -1, VALUE, INT32_MIN, ""},
      {INT, "", -1, VALUE, 0, ""},
      {INT, "  ", -1, VALUE, 0, ""},
      {INT, "+", -1, FORMAT, 0, "+"},
      {HEX, "7fffffff", -1, VALUE, 2147483647, ""},
      {HEX, "80000000", -1, RANGE, 0, ""},
      {HEX, "0x1F", -1, VALUE, 31, ""},
      {INT64, "-0", -1, VALUE, 0, ""},
      {INT64, "+", -1, VALUE, 0, ""},
      {INT64, "12a", -1, FORMAT, 0, "a"},
      {INT64, "-9223372036854775808", -1, VALUE, INT64_MIN, ""},
      {INT64, "18446744073709551617", -1, VALUE, 1, ""}, // wraps
      {INT64, " 1", -1, FORMAT, 0, " 1"},
      {HEX64, "0x1F", -1, VALUE, 31, ""},
      {HEX64, "1F", -1, VALUE, 31, ""},
      {HEX64, "0x", -1, FORMAT, 0, "x"},
      {HEX64, "0X10", -1, FORMAT, 0, "X10"},
      {HEX64, "ffffffffffffffff", -1, VALUE, -1, ""},
      {HEX64, "", -1, VALUE, 0, ""},
      {HEX64, "12g4", 3, FORMAT, 0, "g"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" kind " + std::to_string(c.kind));
    // An explicit length lets a row end the text before its NUL.
    int32 length = c.length >= 0 ? c.length : (int32)strlen(c.text);
    int64 got = 0;
    auto parse = [&] {
      switch (c.kind) {
      case INT:
        got = ulm::StringLib::ParseInt(c.text, length);
        break;
      case HEX:
        got = ulm::StringLib::ParseHex(c.text, length);
        break;
      case INT64:
        got = ulm::StringLib::ParseInt64(c.text, length);
        break;
      case HEX64:
        got = (int64)ulm::StringLib::ParseHex64(c.text, length);
        break;
      }
    };
    // The same parse runs twice, once for each class. NumberRangeException is also caught as
    // NumberFormatException, so format.raised alone cannot tell the two apart; the range run
    // decides.
    Raised range = Raises<ulm::NumberRangeException>(parse);
    Raised format = Raises<ulm::NumberFormatException>(parse);
    switch (c.outcome) {
    case VALUE:
      // This covers range errors as well, since they count as format errors for Raises.
      EXPECT_FALSE(format.raised || format.other) << format.message;
      EXPECT_EQ(got, c.value);
      break;
    case FORMAT:
      EXPECT_TRUE(format.raised);
      EXPECT_FALSE(range.raised) << "a format error, not a range error";
      EXPECT_EQ(format.message, c.message);
      break;
    case RANGE:
      EXPECT_TRUE(range.raised);
      EXPECT_EQ(range.message, "");
      break;
    }
  }
}

TEST(UlmString, FormatsNumbers) {
  String out;
  // Hex output has a fixed width filled with zeros, 8 digits here and 16 for the 64-bit form. The
  // same out is reused throughout, so every call must replace the earlier text.
  ulm::StringLib::FormatHex(255, out);
  EXPECT_EQ(Text(out), "000000ff");
  ulm::StringLib::FormatHex64(1, out);
  EXPECT_EQ(Text(out), "0000000000000001");
  // The smallest value has no positive counterpart in 64 bits, so formatting by negating first
  // would overflow.
  ulm::StringLib::FormatInt64(INT64_MIN, out);
  EXPECT_EQ(Text(out), "-9223372036854775808");
  ulm::StringLib::FormatUnsigned(4294967295u, out);
  EXPECT_EQ(Text(out), "4294967295");
  ulm::StringLib::FormatFloat(1.5f, out);
  EXPECT_EQ(Text(out), "1.500000");
  ulm::StringLib::FormatFloat(3.0e38f, out);
  // 39 digits before the point, the point itself and 6 decimals make 46 characters.
  EXPECT_EQ(out.GetLength(), 46) << "the whole text of a large value";
}

// --- Base64 --------------------------------------------------------------------------

std::string Encode(const std::string &bytes) {
  int32 n = 0;
  ulm::StringLib::Base64Encode((const uint8 *)bytes.data(), (int32)bytes.size(), nullptr, n);
  std::string text(n, '?');
  ulm::StringLib::Base64Encode((const uint8 *)bytes.data(), (int32)bytes.size(), &text[0], n);
  text.resize(n);
  return text;
}

TEST(UlmBase64, CodesAndRefuses) {
  EXPECT_EQ(Encode("abc"), "YWJj");
  // The 16 bits are cut into 111111, 111111 and 1110 filled up to 111000, that is 63, 63 and 56,
  // which code as "//4" plus one pad character.
  EXPECT_EQ(Encode("\xFF\xFE"), "//4=");
  EXPECT_EQ(Encode("a"), "YQ==");
  EXPECT_EQ(Encode(""), "");

  // No NUL is written: a target of exactly the coded length is enough, and the
  // byte after it stays.
  char exact[5] = {0, 0, 0, 0, '#'};
  int32 room = 4;
  ulm::StringLib::Base64Encode((const uint8 *)"ab", 2, exact, room);
  EXPECT_EQ(std::string(exact, 5), "YWI=#");

  struct Case {
    const char *text;
    int32 room;        // -1: a size query
    const char *error; // null: decodes
    const char *bytes;
    int32 length;
  };
  // Room is checked against three bytes for every four characters, before padding is taken off. So
  // "YWI=" needs room for 3 although it decodes to 2, and a size query answers 3. Padding may
  // stand only at the very end, and at most two characters of it, which is why "YW==YWJj" and
  // "Y===" are refused.
  const Case cases[] = {
      {"YWI=", 3, nullptr, "ab", 2},
      {"YWI=", -1, nullptr, nullptr, 3},
      {"YWJjYQ==", 6, nullptr, "abca", 4},
      {"YW==YWJj", 6, "bad character", nullptr, 0},
      {"YWJ", 3, "sourceLen not a multiple of 4", nullptr, 0},
      {"YWJ", -1, "sourceLen not a multiple of 4", nullptr, 0},
      {"YWJj", 2, "target buffer too small", nullptr, 0},
      {"YWI=", 2, "target buffer too small", nullptr, 0},
      {"YW J", 3, "bad character", nullptr, 0},
      {"YW=J", 3, "bad character", nullptr, 0},
      {"Y===", 3, "bad character", nullptr, 0},
      {"", 0, nullptr, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " room " + std::to_string(c.room));
    uint8 target[16];
    memset(target, 0, sizeof target);
    // Goes in as the room and comes back as the number of bytes, or as the size needed when the
    // target is null.
    int32 n = c.room;
    Raised r = Raises<ulm::RuntimeException>([&] {
      ulm::StringLib::Base64Decode(c.text, (int32)strlen(c.text), c.room < 0 ? nullptr : target, n);
    });
    if (c.error != nullptr) {
      EXPECT_TRUE(r.raised);
      EXPECT_EQ(r.message, c.error);
      continue;
    }
    EXPECT_FALSE(r.raised || r.other) << r.message;
    EXPECT_EQ(n, c.length);
    // A size query writes no bytes, so its row has none to compare.
    if (c.bytes != nullptr) {
      EXPECT_EQ(std::string((const char *)target, n), c.bytes);
    }
  }
  // Four bytes code into eight characters, far more than the three there is room for.
  int32 small = 3;
  char target[4];
  EXPECT_EQ(Raises<ulm::RuntimeException>([&] {
              ulm::StringLib::Base64Encode((const uint8 *)"abcd", 4, target, small);
            }).message,
            "target buffer too small");
}

TEST(UlmBase64, EncodesAsCoreutilsDoes) {
  qtest::TempDir tmp;
  ASSERT_TRUE(tmp.Make("/tmp/ulmBase64XXXXXX"));
  // A fixed seed makes every run use the same inputs, so a reported input number can be
  // reproduced.
  std::mt19937 rng(45);
  std::string ours;
  std::string cmd;
  // One base64 run over many files: each input gives one line of output.
  const int kInputs = 300;
  for (int i = 0; i < kInputs; i++) {
    // Lengths run from 0 to 199, so the empty input and all three remainders modulo 3, and with
    // them each form of padding, can turn up.
    std::string bytes(rng() % 200, '\0');
    for (char &b : bytes) {
      b = (char)(rng() & 0xFF);
    }
    std::string name = tmp.Path(std::to_string(i));
    qtest::WriteFile(name, bytes);
    ours += Encode(bytes) + "\n";
    std::string text = Encode(bytes);
    // The decoder gives the bytes back.
    std::vector<uint8> back(text.size() / 4 * 3 + 1);
    int32 n = (int32)back.size();
    ulm::StringLib::Base64Decode(text.data(), (int32)text.size(), back.data(), n);
    ASSERT_EQ(std::string((const char *)back.data(), n), bytes) << "input " << i;
  }
  // With -w0 the tool neither wraps lines nor ends with a newline, so echo adds the one that ours
  // has after each input. The files are read in the order in which the loop wrote them.
  qtest::CommandResult r = qtest::RunCommand("cd " + tmp.Dir() + " && for i in $(seq 0 " +
                                             std::to_string(kInputs - 1) +
                                             "); do base64 -w0 $i; echo; done");
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.output, ours);
}

// --- String maps ---------------------------------------------------------------------

TEST(UlmStringMap, GrowsAtItsThreshold) {
  // Values are 4 bytes, the size of the int32 stored below. 20 buckets at a load of 0.75 give the
  // threshold of 15.
  std::unique_ptr<ulm::StringLib::_StringMap> map(ulm::StringLib::NewStringMap(4, 20, 0.75f));
  // Bucket count and threshold are read through the implementation class, which the interface
  // pointer has to be cast to.
  auto *impl = dynamic_cast<ulm::StringLib::StringMapImpl *>(map.get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->GetBucketCount(), 20);
  EXPECT_EQ(impl->GetThreshold(), 15);
  std::vector<std::string> keys;
  for (int i = 0; i < 32; i++) {
    keys.push_back("key" + std::to_string(i));
  }
  // Adds keys until count keys are in; returns the number of the key whose
  // adding grew the table (0: none did).
  auto fill = [&](int count) {
    int grewAt = 0;
    for (int i = 0; i < count; i++) {
      int32 before = impl->GetBucketCount();
      int32 v = i;
      EXPECT_FALSE(map->Put(String(REFER, keys[i].data(), (int32)keys[i].size()), &v));
      if (impl->GetBucketCount() != before && grewAt == 0) {
        grewAt = i + 1;
      }
    }
    for (int i = 0; i < count; i++) {
      int32 v = -1;
      EXPECT_TRUE(map->Get(String(REFER, keys[i].data(), (int32)keys[i].size()), &v));
      EXPECT_EQ(v, i);
    }
    return grewAt;
  };
  // Fifteen keys fit the threshold of 15, and the sixteenth makes the table grow. The new
  // threshold is 42 * 0.75 = 31.5, cut to 31.
  EXPECT_EQ(fill(16), 16);
  EXPECT_EQ(impl->GetBucketCount(), 42);
  EXPECT_EQ(impl->GetThreshold(), 31);
  map->Clear();
  EXPECT_EQ(impl->GetCount(), 0);
  EXPECT_EQ(impl->GetBucketCount(), 42) << "Clear keeps the buckets";
  // Because Clear kept the 42 buckets, growth now waits for key 32, the first beyond 31. Then 85 *
  // 0.75 = 63.75 is cut to 63.
  EXPECT_EQ(fill(32), 32);
  EXPECT_EQ(impl->GetBucketCount(), 85);
  EXPECT_EQ(impl->GetThreshold(), 63);
  EXPECT_EQ(impl->GetCount(), 32);
}

TEST(UlmStringMap, PutsGetsRemovesAndIterates) {
  // Three buckets and 8-byte values; v, old and value must all be int64 to match that size.
  std::unique_ptr<ulm::StringLib::_StringMap> map(ulm::StringLib::NewStringMap(8, 3, 0.75f));
  String a(REFER, "a", 1), b(REFER, "b", 1), c(REFER, "c", 1);
  int64 v = 1, old = 0;
  EXPECT_FALSE(map->Put(a, &v));
  v = 2;
  // Put on a present key returns true, stores the new value and hands the replaced one out through
  // old.
  EXPECT_TRUE(map->Put(a, &v, &old));
  EXPECT_EQ(old, 1);
  v = 3;
  map->Put(b, &v);
  EXPECT_TRUE(map->Remove(b, &old));
  EXPECT_EQ(old, 3);
  EXPECT_FALSE(map->Remove(b));
  EXPECT_FALSE(map->Get(c, nullptr));
  v = 4;
  map->Put(c, &v);

  std::unique_ptr<ulm::StringLib::_StringMapIterator> it(map->NewIterator());
  std::string seen;
  String key;
  int64 value;
  int64 sum = 0;
  while (it->Next(key, &value)) {
    seen += Text(key);
    sum += value;
  }
  // Checks which keys were seen but not their order, which a hash table does not promise. The sum
  // 2 + 4 also shows that the replaced 1 and the removed 3 are gone.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_NE(seen.find('a'), std::string::npos);
  EXPECT_NE(seen.find('c'), std::string::npos);
  EXPECT_EQ(sum, 6);
  EXPECT_FALSE(it->Next(key, &value)) << "and ever after";

  // Keys are copied: the caller's text may change afterwards.
  char buf[] = "kk";
  v = 9;
  map->Put(String(REFER, buf, 2), &v);
  buf[0] = 'x';
  // buf now reads "xk", so the lookup by "kk" succeeds only if the map kept its own characters.
  EXPECT_TRUE(map->Get(String(REFER, "kk", 2), &value));
  EXPECT_EQ(value, 9);
}

// --- Escaping and paths -----------------------------------------------------------------

TEST(UlmString, EscapesWithOneWritePerPiece) {
  ulmtest::RecordingWriter w;
  ulm::StringLib::WriteEscaped(&w, String(REFER, "a<b\x01", 4));
  // A run of plain characters goes out as one write, and each escaped character as a write of its
  // own.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"a", "&lt;", "b", "%01"}));

  struct Case {
    std::string in, out;
  };
  // Tab, line feed and carriage return pass unchanged, while the other control bytes below 0x20
  // become % and two hex digits. 0x7f and 0xe9 also pass. The last input needs an explicit length
  // because it starts with a NUL.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"<>&'\"", "&lt;&gt;&amp;&apos;&quot;"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {std::string("\0\x1f\x7f\xe9", 4), "%00%1f\x7f\xe9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    String out;
    ulm::StringLib::Escape(String(REFER, c.in.data(), (int32)c.in.size()), out);
    EXPECT_EQ(Text(out), c.out);
  }
}

TEST(UlmString, SplitsNodePaths) {
  struct Case {
    const char *path;
    const char *name;
    int32 index; // -7: left alone
    const char *rest;
    const char *last;
  };
  // A missing or empty index counts as 0, and leading or repeated slashes are skipped. With no
  // component at all, name and rest are empty and index is not written. The last component loses
  // its brackets too, so "a[]" gives "a".
  const Case cases[] = {
      {"config/vm[1]/name", "config", 0, "vm[1]/name", "name"},
      {"vm[2]/name", "vm", 2, "name", "name"},
      {"//a//b", "a", 0, "b", "b"},
      {"a[]", "a", 0, "", "a"},
      {"///", "", -7, "", ""},
      {"", "", -7, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    String path(REFER, c.path, (int32)strlen(c.path));
    String name, rest, last;
    // A value that no path here yields, so a row can tell an untouched index from one set to 0.
    int32 index = -7;
    ulm::StringLib::SplitPath(path, name, index, rest);
    EXPECT_EQ(Text(name), c.name);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(Text(rest), c.rest);
    ulm::StringLib::LastPathComponent(path, last);
    EXPECT_EQ(Text(last), c.last);
  }
  String name, rest;
  int32 index;
  // A missing closing bracket counts as a range error, whereas text that is no number, as in the
  // next check, gives a format error that names only what stands between the brackets.
  EXPECT_TRUE(Raises<ulm::NumberRangeException>([&] {
                ulm::StringLib::SplitPath(String(REFER, "vm[1", 4), name, index, rest);
              }).raised);
  EXPECT_EQ(Raises<ulm::NumberFormatException>([&] {
              ulm::StringLib::SplitPath(String(REFER, "vm[x]", 5), name, index, rest);
            }).message,
            "x");
  // A path that owns its text may receive the rest itself.
  String owned(COPY, "a/b/c", 5);
  // The rest overwrites the path while it is being split. The name is read after that, so it too
  // must outlive the old text.
  ulm::StringLib::SplitPath(owned, name, index, owned);
  EXPECT_EQ(Text(name), "a");
  EXPECT_EQ(Text(owned), "b/c");
}

} // namespace
