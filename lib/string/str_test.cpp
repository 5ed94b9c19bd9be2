/*
 * Pins the edges of the bounded string operations: the largest text that fits, the first that does
 * not, and what the buffer holds afterwards. Table tests run one operation per row and compare its
 * result as well as its text, while a filler character shows writes beyond the size. Calls that
 * must end the program run as death tests, in a child process, and are matched against one shared
 * message pattern. The allocating formatters get short, long and unconvertible text, and their
 * blocks go back through free.
 */
#include "lib/string/str.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// The line number and the caller's address change with edits and builds, so the pattern fixes only
// their form, along with the file name and the wording.
const char kTooSmall[] = "str\\.cpp:[0-9]+ Buffer too small 0x[0-9a-f]+";

TEST(StrFormat, ReportsTruncationAndKeepsTheTruncatedText) {
  struct Case {
    size_t size;
    int value;
    int result;
    const char *text;
  };
  // 1234 needs five bytes with its NUL: size 5 answers 4, while size 4 keeps "123" and answers -1.
  // The sign takes a byte too, so -42 in size 3 leaves "-4".
  const Case cases[] = {
      {4, 1234, -1, "123"}, {5, 1234, 4, "1234"}, {1, 7, -1, ""},
      {2, 7, 1, "7"},       {3, -42, -1, "-4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " into " << c.size);
    char buf[16];
    // The filler makes the byte at index size a sentinel; the largest size is 5, so it lies inside
    // the 16 bytes.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(Str_Format(buf, c.size, "%d", c.value), c.result);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(buf[c.size], 'x') << "wrote past the size";
  }
  char untouched[2] = {'q', '\0'};
  // Size 0 has no slot even for a NUL, so the formatter must answer before it writes anything.
  EXPECT_EQ(Str_Format(untouched, 0, "%d", 1), -1);
  EXPECT_EQ(untouched[0], 'q');
}

TEST(StrChecked, FitsUpToTheLastByte) {
  char buf[10];
  // Nine characters and the NUL fill all ten bytes; the append below reaches the same limit with 3
  // + 6.
  EXPECT_EQ(Str_FormatChecked(buf, sizeof buf, "%s-%d", "abcd", 1234), 9);
  EXPECT_STREQ(buf, "abcd-1234");
  EXPECT_EQ(Str_CopyChecked(buf, "123456789", sizeof buf), buf);
  EXPECT_STREQ(buf, "123456789");
  Str_CopyChecked(buf, "abc", sizeof buf);
  EXPECT_EQ(Str_AppendChecked(buf, "defghi", sizeof buf), buf);
  EXPECT_STREQ(buf, "abcdefghi");
}

TEST(StrChecked, AppendNCountsOnlyWhatIsAppended) {
  struct Case {
    const char *dst;
    size_t size;
    const char *src;
    size_t n;
    const char *result;
  };
  // In the first row 2 + min(2, source length) = 4 is below 5, so the long source does no harm. In
  // the third, size 1 has room for the NUL alone, which is enough because n is 0.
  const Case cases[] = {
      {"ab", 5, "a much longer source", 2, "aba "},
      {"ab", 5, "x", 100, "abx"},
      {"", 1, "anything", 0, ""},
      {"abc", 8, "defgh", 4, "abcdefg"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.dst << " + " << c.n << " of " << c.src);
    char buf[16];
    strcpy(buf, c.dst);
    EXPECT_EQ(Str_AppendNChecked(buf, c.size, c.src, c.n), buf);
    EXPECT_STREQ(buf, c.result);
  }
}

TEST(StrCheckedDeathTest, OverflowEndsTheProgram) {
  char buf[10];
  EXPECT_DEATH(Str_CopyChecked(buf, "0123456789", sizeof buf), kTooSmall);
  EXPECT_DEATH(Str_FormatChecked(buf, sizeof buf, "%d", 1234567890), kTooSmall);
  // The death statements above ran in a child and left nothing in this buffer. From "abc", both
  // appends come to 3 + 7 = 10, which is not below 10; n caps the nine-character source at 7.
  strcpy(buf, "abc");
  EXPECT_DEATH(Str_AppendChecked(buf, "defghij", sizeof buf), kTooSmall);
  EXPECT_DEATH(Str_AppendNChecked(buf, sizeof buf, "defghijkl", 7), kTooSmall);
  // A destination that already fills its size cannot take even nothing more.
  char full[4] = {'a', 'b', 'c', 'd'};
  // The bounded length scan stops at 4, and 4 + 0 is not below 4.
  EXPECT_DEATH(Str_AppendChecked(full, "", sizeof full), kTooSmall);
}

TEST(StrAllocFormat, ExactBlockAndLength) {
  size_t length = 99;
  char *s = Str_AllocFormat(&length, "%s=%05d", "key", 42);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "key=00042");
  EXPECT_EQ(length, 9u);
  free(s);

  std::string big(5000, 'z');
  // The length pointer is optional. The text is measured before the block is allocated, so 5002
  // characters need no preset limit.
  s = Str_AllocFormat(NULL, "[%s]", big.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), "[" + big + "]");
  free(s);
}

TEST(StrCase, ChangesOnlyAsciiLetters) {
  struct Case {
    const char *in;
    const char *lower;
    const char *upper;
  };
  // The characters @ [ ` { stand directly outside the ranges A-Z and a-z, so a bound that is off
  // by one would change them. Bytes above 0x7f must pass through untouched.
  const Case cases[] = {
      {"MiXeD 123", "mixed 123", "MIXED 123"},
      {"\xC3\x89t\xC3\xA9 @[`{", "\xC3\x89t\xC3\xA9 @[`{", "\xC3\x89T\xC3\xA9 @[`{"},
      {"", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    std::string lower = c.in, upper = c.in;
    EXPECT_EQ(Str_ToLower(&lower[0]), &lower[0]);
    EXPECT_EQ(lower, c.lower);
    Str_ToUpper(&upper[0]);
    EXPECT_EQ(upper, c.upper);
  }
}

TEST(StrWide, TruncationLeavesAWideNulInTheLastSlot) {
  struct Case {
    size_t size;
    const wchar_t *arg;
    int result;
    const wchar_t *text;
  };
  const Case cases[] = {
      {4, L"abcd", -1, L"abc"}, // needs exactly n characters
      {4, L"abc", 3, L"abc"},
      {4, L"abcdefgh", -1, L"abc"},
      {1, L"", 0, L""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.arg << " into " << c.size);
    wchar_t buf[8];
    wmemset(buf, L'x', 8);
    EXPECT_EQ(Str_WideFormat(buf, c.size, L"%ls", c.arg), c.result);
    // Every row fills its size, so the NUL belongs in the last slot whether the text fitted or was
    // cut.
    EXPECT_EQ(buf[c.size - 1], L'\0');
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(buf[c.size], L'x');
  }
}

TEST(StrWide, CopyAndAppendCountWideCharacters) {
  wchar_t buf[6];
  // The size is 6 wide characters; sizeof buf would count bytes and permit writes past the array.
  EXPECT_EQ(Str_WideFormatChecked(buf, 6, L"%d%ls", 12, L"ab"), 4);
  EXPECT_STREQ(buf, L"12ab");
  Str_WideCopyChecked(buf, L"abcde", 6);
  EXPECT_STREQ(buf, L"abcde");
  Str_WideCopyChecked(buf, L"ab", 6);
  Str_WideAppendChecked(buf, L"cd", 6);
  EXPECT_STREQ(buf, L"abcd");
  Str_WideAppendNChecked(buf, 6, L"efghijk", 1);
  EXPECT_STREQ(buf, L"abcde");
}

TEST(StrWideDeathTest, OverflowEndsTheProgram) {
  wchar_t buf[4];
  EXPECT_DEATH(Str_WideFormatChecked(buf, 4, L"%ls", L"abcd"), kTooSmall);
  EXPECT_DEATH(Str_WideCopyChecked(buf, L"abcd", 4), kTooSmall);
  Str_WideCopyChecked(buf, L"ab", 4);
  // 2 + 2 = 4 leaves no slot for the NUL; the next call gets the same sum from n.
  EXPECT_DEATH(Str_WideAppendChecked(buf, L"cd", 4), kTooSmall);
  EXPECT_DEATH(Str_WideAppendNChecked(buf, 4, L"cdef", 2), kTooSmall);
}

TEST(StrAllocWideFormat, GrowsUntilTheTextFits) {
  // The five-character format gives a first capacity of 10, and the 3002 characters plus NUL need
  // 3003. Doubling passes 2560, still too small, and succeeds at 5120.
  std::wstring big(3000, L'w');
  size_t length = 0;
  wchar_t *s = Str_AllocWideFormat(&length, L"<%ls>", big.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(length, big.size() + 2);
  EXPECT_EQ(std::wstring(s), L"<" + big + L">");
  free(s);

  // Twice an empty format's length is 0, which is raised to 1 so that the NUL has a slot.
  s = Str_AllocWideFormat(&length, L"");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_STREQ(s, L"");
  free(s);
}

TEST(StrAllocWideFormat, UnconvertibleTextFailsInsteadOfGrowingForever) {
  // In the C locale a byte above 0x7f is no character: the formatter fails
  // however large the buffer.
  size_t length = 77;
  // The narrow argument must be converted to wide characters. That error ends the loop, the buffer
  // is freed, and length keeps its old value because it is written on success only.
  wchar_t *s = Str_AllocWideFormat(&length, L"%s", "bad \xff byte");
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(length, 77u);
}

} // namespace
