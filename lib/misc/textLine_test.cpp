/*
 * Writes given content to a file in a temporary directory, reads it back with TextLine_Read until
 * the result is no longer a line, and compares the lines and the final result with tables of
 * expected values. The fixture makes the directory before a test and removes it afterwards, and
 * its ReadAll runs the loop and checks the outputs on the way. The last test hands over a stream
 * open for writing alone, to see a read error reported.
 */
#include "lib/misc/textLine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/testing/tempDir.h"

namespace {

class TextLine : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/textLineXXXXXX"));
    path_ = tmp_.Path("data");
  }
  void TearDown() override { tmp_.Remove(); }

  FILE *OpenWith(const std::string &content) {
    FILE *f = fopen(path_.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    fclose(f);
    return fopen(path_.c_str(), "rb");
  }

  // Every line of the content, then the final result.
  std::vector<std::string> ReadAll(const std::string &content, size_t max, int *last) {
    std::vector<std::string> lines;
    FILE *f = OpenWith(content);
    for (;;) {
      // Both outputs start as junk, so the checks below show that TextLine_Read itself sets the
      // line to NULL at the end and on an error, and stores the length.
      char *line = reinterpret_cast<char *>(1);
      size_t len = 12345;
      *last = TextLine_Read(f, &line, max, &len);
      if (*last != TEXTLINE_LINE) {
        EXPECT_EQ(line, nullptr);
        break;
      }
      EXPECT_EQ(line[len], '\0');
      lines.emplace_back(line, len);
      free(line);
    }
    fclose(f);
    return lines;
  }

  qtest::TempDir tmp_;
  std::string path_;
};

} // namespace

TEST_F(TextLine, ReadsEveryLine) {
  const std::string a3000(3000, 'a');
  const std::string b1022(1022, 'b'); // its "\r" ends the first read, its "\n" starts the next
  struct Case {
    const char *name;
    std::string content;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"two", "one\ntwo\n", {"one", "two"}},
      {"no final newline", "one\r\ntwo", {"one", "two"}},
      {"blank lines", "\n\r\n\n", {"", "", ""}},
      {"inner carriage return", "x\ry\n", {"x\ry"}},
      {"carriage return at the end of the file", "abc\r", {"abc\r"}},
      {"NUL bytes",
       std::string("ab\0cd\n\0\nz\0", 10),
       {std::string("ab\0cd", 5), std::string("\0", 1), std::string("z\0", 2)}},
      {"long CRLF line", a3000 + "\r\nend\n", {a3000, "end"}},
      {"CRLF across reads", b1022 + "\r\n", {b1022}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int last = -1;
    EXPECT_EQ(ReadAll(c.content, 0, &last), c.lines);
    EXPECT_EQ(last, TEXTLINE_EOF);
  }
}

TEST_F(TextLine, RefusesLinesOverTheMaximum) {
  const std::string x3000(3000, 'x');
  struct Case {
    std::string content;
    size_t max;
    std::vector<std::string> lines;
    int last;
  };
  // The limit counts neither "\n" nor "\r\n": six letters pass with a maximum of 6 and fail with
  // 5. A line of exactly 3000 passes at 3000 and fails at 2999, also without a final newline.
  const Case cases[] = {
      {"abcdef\r\n", 6, {"abcdef"}, TEXTLINE_EOF},
      {"abcdef\n", 5, {}, TEXTLINE_ERROR},
      {"ok\n" + x3000 + "\n", 100, {"ok"}, TEXTLINE_ERROR},
      {"ok\n" + x3000, 3000, {"ok", x3000}, TEXTLINE_EOF},
      {"ok\n" + x3000, 2999, {"ok"}, TEXTLINE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content.substr(0, 10) + " max " + std::to_string(c.max));
    int last = -1;
    errno = 0;
    EXPECT_EQ(ReadAll(c.content, c.max, &last), c.lines);
    EXPECT_EQ(last, c.last);
    if (c.last == TEXTLINE_ERROR) {
      EXPECT_EQ(errno, E2BIG);
    }
  }
}

TEST_F(TextLine, ReportsReadErrors) {
  FILE *f = OpenWith("");
  fclose(f);
  f = fopen(path_.c_str(), "w"); // not readable
  ASSERT_NE(f, nullptr);
  char *line = nullptr;
  errno = 0;
  // The NULL length also covers callers that do not want it.
  EXPECT_EQ(TextLine_Read(f, &line, 0, nullptr), TEXTLINE_ERROR);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(line, nullptr);
  fclose(f);
}
