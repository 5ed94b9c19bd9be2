/*
 * Pins where the tokenizer leaves its cursor and when a converted integer counts as valid. Split
 * carries one cursor through repeated calls until NULL, so a row can check the tokens and the path
 * between them. The conversion is tested alone first, then through a token list that shares a
 * cursor in the same way.
 */
#include "lib/strutil/strutil.h"

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Every token of str, and the cursor after each call (the last is the one
// that answered NULL).
struct Tokens {
  std::vector<std::string> tokens;
  std::vector<unsigned int> cursors;
};

Tokens Split(const char *str, const char *delimiters) {
  Tokens t;
  unsigned int index = 0;
  for (;;) {
    char *token = StrUtil_GetNextToken(&index, str, delimiters);
    // Recorded before the NULL test, so there is one more cursor than there are tokens.
    t.cursors.push_back(index);
    if (token == NULL) {
      return t;
    }
    t.tokens.push_back(token);
    free(token);
  }
}

TEST(StrUtilGetNextToken, SkipsDelimiterRunsAndStopsOnTheDelimiter) {
  struct Case {
    const char *str;
    const char *delimiters;
    std::vector<std::string> tokens;
    std::vector<unsigned int> cursors;
  };
  // In the first row the cursor skips two commas and stops at 3 after "a", then at 6 after "b";
  // the last call skips the final comma to 7 and finds the end. With no delimiters the whole
  // string is one token.
  const Case cases[] = {
      {",,a,,b,", ",", {"a", "b"}, {3, 6, 7}},
      {"/vm/#1/name", "/", {"vm", "#1", "name"}, {3, 6, 11, 11}},
      {"a b\tc", " \t", {"a", "b", "c"}, {1, 3, 5, 5}},
      {"word", ",", {"word"}, {4, 4}},
      {",,,", ",", {}, {3}},
      {"", ",", {}, {0}},
      {"a,b", "", {"a,b"}, {3, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.str << "\" by \"" << c.delimiters << '"');
    Tokens t = Split(c.str, c.delimiters);
    EXPECT_EQ(t.tokens, c.tokens);
    EXPECT_EQ(t.cursors, c.cursors);
  }
  // A cursor beyond the end is left alone.
  unsigned int index = 10;
  EXPECT_EQ(StrUtil_GetNextToken(&index, "abc", ","), nullptr);
  EXPECT_EQ(index, 10u);
}

TEST(StrUtilStrToInt, ValidOnlyWhenTheWholeStringIsANumber) {
  struct Case {
    const char *str;
    int32 value;
    Bool valid;
  };
  // Base 0 lets the prefix choose: "010" is octal 8, while "08" stops at the 8 and is invalid. An
  // empty string ends at its NUL at once, so it counts as valid.
  const Case cases[] = {
      {"0x1F", 31, TRUE},
      {"12abc", 12, FALSE},
      {"", 0, TRUE},
      {"-17", -17, TRUE},
      {"010", 8, TRUE},
      {"08", 0, FALSE},
      {"0x", 0, FALSE},
      {"2147483647", INT32_MAX, TRUE},
      {"-2147483648", INT32_MIN, TRUE},
      // Beyond 32 bits the value saturates instead of wrapping.
      {"4294967296", INT32_MAX, TRUE},
      {"99999999999999999999", INT32_MAX, TRUE},
      {"-4294967297", INT32_MIN, TRUE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.str);
    // Starts as the opposite of the expected answer, so a call that left it unset would fail.
    Bool valid = !c.valid;
    EXPECT_EQ(StrUtil_StrToInt(&valid, c.str), c.value);
    EXPECT_EQ(valid, c.valid);
  }
}

TEST(StrUtilGetNextIntToken, ConvertsEachTokenAndFailsAtTheEnd) {
  const char *str = " 10, 0x20 ,x3,";
  unsigned int index = 0;
  Bool valid = FALSE;
  EXPECT_EQ(StrUtil_GetNextIntToken(&valid, &index, str, ", "), 10);
  EXPECT_TRUE(valid);
  EXPECT_EQ(StrUtil_GetNextIntToken(&valid, &index, str, ", "), 32);
  EXPECT_TRUE(valid);
  EXPECT_EQ(StrUtil_GetNextIntToken(&valid, &index, str, ", "), 0);
  EXPECT_FALSE(valid);
  // Reset because the previous call left FALSE; the 0 returned at the end looks like a real zero,
  // and only this flag tells them apart.
  valid = TRUE;
  EXPECT_EQ(StrUtil_GetNextIntToken(&valid, &index, str, ", "), 0);
  EXPECT_FALSE(valid);
}

} // namespace
