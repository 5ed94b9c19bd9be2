/*
 * Checks the byte escapes in both directions and the URL form with its fixed-size output. Encode
 * and Decode hold the heap results in a unique_ptr that frees them, check the terminator at the
 * reported length and copy exactly that many bytes into a string, so embedded NULs survive the
 * comparison. Three tests run tables of input and expected output, and one encodes every byte
 * value and decodes it again.
 */
#include "lib/misc/escape.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

struct FreeDeleter {
  // The results come from malloc or realloc, so the default delete would not match.
  void operator()(char *p) const { free(p); }
};

std::string Encode(char esc, const int *table, const std::string &in) {
  size_t n = 12345;
  std::unique_ptr<char, FreeDeleter> out(Escape_Encode(esc, table, in.data(), in.size(), &n));
  EXPECT_NE(out, nullptr);
  if (out == nullptr) {
    return "";
  }
  EXPECT_EQ(out.get()[n], '\0');
  return std::string(out.get(), n);
}

std::string Decode(char esc, const std::string &in) {
  size_t n = 12345;
  std::unique_ptr<char, FreeDeleter> out(Escape_Decode(esc, in.data(), in.size(), &n));
  EXPECT_NE(out, nullptr);
  if (out == nullptr) {
    return "";
  }
  EXPECT_EQ(out.get()[n], '\0');
  return std::string(out.get(), n);
}

} // namespace

TEST(Escape, EncodesMarkedBytesAsUpperCaseHex) {
  int table[256] = {};
  table[(unsigned char)'|'] = 1;
  table[(unsigned char)'\n'] = 1;
  table[0] = 1;
  // Bytes index the table as unsigned char, so \xfe finds entry 254 even where char is signed.
  table[0xFE] = 1;
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"|", "|7C"},           {"a|b\nc", "a|7Cb|0Ac"}, {std::string("x\0y", 3), "x|00y"},
      {"\xfe\xfe", "|FE|FE"}, {"plain", "plain"},      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Encode('|', table, c.in), c.out);
  }
  // Long input crosses several buffer enlargements.
  std::string big(5000, '|');
  // Each escaped byte becomes three: 5000 * 3 = 15000.
  EXPECT_EQ(Encode('|', table, big).size(), 15000u);
}

TEST(Escape, DecodeKeepsAnythingThatIsNotAWholeEscape) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"|7C", "|"},
      {"|7c", "|"},
      {"a|41b|62", "aAbb"},
      {"|00", std::string("\0", 1)},
      {"|7", "|7"}, // cut off by the end
      {"|", "|"},
      {"|G1", "|G1"},
      {"||7C", "||7C"}, // the byte after the escape is not a
                        // new escape
      {"|7|7C", "|7|7C"},
      {"|7C|7C", "||"},
      {"%20", "%20"}, // another escape byte is plain text
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Decode('|', c.in), c.out);
  }
  EXPECT_EQ(Decode('%', "a%2fb%2F"), "a/b/");
}

TEST(Escape, RoundTripsEveryByte) {
  int table[256] = {};
  for (int i = 0; i < 256; i++) {
    // The rest is printable ASCII, so the encoded text holds only 0x20 to 0x7E. '|' is escaped
    // too, as a plain one before two hex digits would be decoded.
    table[i] = i < 0x20 || i >= 0x7F || i == '|';
  }
  std::string all;
  for (int i = 0; i < 256; i++) {
    all += static_cast<char>(i);
  }
  std::string encoded = Encode('|', table, all);
  for (char c : encoded) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7F);
  }
  EXPECT_EQ(Decode('|', encoded), all);
}

TEST(Escape, UrlComponentEscapesAllButLettersAndDigits) {
  struct Case {
    const char *src;
    size_t size;
    const char *out;
  };
  // A byte is written only while more than four bytes are left: with size 7, a, b and c go in at
  // 7, 6 and 5 left, then 4 stops the copy.
  const Case cases[] = {
      {"a b", 64, "a%20b"}, {"/x/y.log", 64, "%2fx%2fy%2elog"},
      {"Az09", 64, "Az09"}, {"\xc3\xa9", 64, "%c3%a9"},
      {"abc", 4, ""}, // no more than four bytes of room: only the NUL
      {"abc", 5, "a"},      {"/abc", 5, "%2f"},
      {"abcdef", 7, "abc"}, {"x", 1, ""},
      {"", 8, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.src) + " in " + std::to_string(c.size));
    std::vector<char> dst(c.size, 'Z'); // exact size, so ASan sees any overrun
    Escape_UrlComponent(c.src, dst.data(), dst.size());
    EXPECT_STREQ(dst.data(), c.out);
  }
}
