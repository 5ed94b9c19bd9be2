#include "lib/misc/codeSet.h"

#include <clocale>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

typedef Bool (*Converter)(const char *, size_t, char **, size_t *);

// Runs a converter; on success checks the terminator of termSize zero bytes.
bool Convert(Converter f, const std::string &in, std::string *out, size_t termSize) {
  char *buf = reinterpret_cast<char *>(1);
  size_t n = 12345;
  if (!f(in.data(), in.size(), &buf, &n)) {
    EXPECT_EQ(buf, nullptr);
    return false;
  }
  EXPECT_NE(buf, nullptr);
  for (size_t i = 0; i < termSize; i++) {
    EXPECT_EQ(buf[n + i], '\0') << "terminator byte " << i;
  }
  out->assign(buf, n);
  free(buf);
  return true;
}

// Makes the calling thread use a locale for the duration of a test.
class ThreadLocale {
 public:
  explicit ThreadLocale(const char *name) {
    loc_ = newlocale(LC_ALL_MASK, name, (locale_t)0);
    if (loc_ != (locale_t)0) {
      old_ = uselocale(loc_);
    }
  }
  ~ThreadLocale() {
    if (loc_ != (locale_t)0) {
      uselocale(old_);
      freelocale(loc_);
    }
  }
  bool ok() const { return loc_ != (locale_t)0; }

 private:
  locale_t loc_;
  locale_t old_ = (locale_t)0;
};

const std::string kText = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"; // a, e acute, euro, emoji
const std::string kText16("a\0\xe9\0\xac\x20\x3d\xd8\x00\xde", 10);

} // namespace

TEST(CodeSet, Utf16leRoundTrip) {
  std::string out;
  ASSERT_TRUE(Convert(CodeSet_Utf8ToUtf16le, kText, &out, 4));
  EXPECT_EQ(out, kText16);
  ASSERT_TRUE(Convert(CodeSet_Utf16leToUtf8, kText16, &out, 1));
  EXPECT_EQ(out, kText);
  ASSERT_TRUE(Convert(CodeSet_Utf8ToUtf16le, "", &out, 4));
  EXPECT_EQ(out, "");

  // Much more output than the first block: the buffer has to grow repeatedly.
  std::string big;
  for (int i = 0; i < 3000; i++) {
    big += kText;
  }
  std::string big16;
  ASSERT_TRUE(Convert(CodeSet_Utf8ToUtf16le, big, &big16, 4));
  EXPECT_EQ(big16.size(), 3000 * kText16.size());
  ASSERT_TRUE(Convert(CodeSet_Utf16leToUtf8, big16, &out, 1));
  EXPECT_EQ(out, big);
}

TEST(CodeSet, StrictConversionsFailOnBadInput) {
  std::string out;
  const std::string bad8[] = {"ab\xff"
                              "cd",
                              "ab\xc3", "\xed\xa0\x80"};
  for (const std::string &in : bad8) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(Convert(CodeSet_Utf8ToUtf16le, in, &out, 4));
  }
  const std::string bad16[] = {std::string("a\0b", 3), std::string("a\0\x00\xdc", 4),
                               std::string("\x3d\xd8", 2)};
  for (const std::string &in : bad16) {
    EXPECT_FALSE(Convert(CodeSet_Utf16leToUtf8, in, &out, 1));
  }
}

TEST(CodeSet, CurrentCodeSetGivesThePartialResult) {
  // The C locale's code set is ASCII: everything from the first non-ASCII
  // character on is dropped, but the call succeeds.
  ThreadLocale c("C");
  ASSERT_TRUE(c.ok());
  std::string out;
  ASSERT_TRUE(Convert(CodeSet_Utf8ToCurrent,
                      "ab\xff"
                      "cd",
                      &out, 4));
  EXPECT_EQ(out, "ab");
  ASSERT_TRUE(Convert(CodeSet_Utf8ToCurrent, kText, &out, 4));
  EXPECT_EQ(out, "a");
  ASSERT_TRUE(Convert(CodeSet_CurrentToUtf8, "xy\xe9z", &out, 1));
  EXPECT_EQ(out, "xy");
  ASSERT_TRUE(Convert(CodeSet_CurrentToUtf8, "plain", &out, 1));
  EXPECT_EQ(out, "plain");
}

TEST(CodeSet, Utf8Locale) {
  ThreadLocale utf8("C.UTF-8");
  if (!utf8.ok()) {
    GTEST_SKIP() << "no UTF-8 locale installed";
  }
  std::string out;
  ASSERT_TRUE(Convert(CodeSet_Utf8ToCurrent, kText, &out, 4));
  EXPECT_EQ(out, kText);
  ASSERT_TRUE(Convert(CodeSet_CurrentToUtf8, kText, &out, 1));
  EXPECT_EQ(out, kText);
  ASSERT_TRUE(Convert(CodeSet_Utf8ToCurrent,
                      "ab\xff"
                      "cd",
                      &out, 4));
  EXPECT_EQ(out, "ab");

  // UTF-16 of unspecified order starts with a byte-order mark.
  ASSERT_TRUE(Convert(CodeSet_CurrentToUtf16, "A\xc3\xa9", &out, 4));
  ASSERT_EQ(out.size(), 6u);
  if (out.compare(0, 2, "\xff\xfe") == 0) {
    EXPECT_EQ(out.substr(2), std::string("A\0\xe9\0", 4));
  } else {
    EXPECT_EQ(out, std::string("\xfe\xff\0A\0\xe9", 6));
  }
}
