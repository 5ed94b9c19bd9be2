// The single-line reader and writer of dictionary files.
#include "lib/dict/dictll.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Holds copies of what the parser returned, except next, which points into the buffer given to
// Parse and may be used only while that buffer lives.
struct Parsed {
  std::string line;
  bool definition = false;
  std::string name, value;
  const char *next = nullptr;
};

// Copies the parser's strings and frees the originals. A definition is recognised by its name, so
// an empty value still counts as one; name and value must be both NULL or both set. A NULL line
// becomes "", which hides the difference between an empty line and no line.
Parsed Parse(const std::string &buf) {
  char *line, *name, *value;
  Parsed p;
  p.next = DictLL_ParseLine(buf.data(), buf.size(), &line, &name, &value);
  p.line = line != nullptr ? line : "";
  p.definition = name != nullptr;
  EXPECT_EQ(name == nullptr, value == nullptr);
  if (p.definition) {
    p.name = name;
    p.value = value;
  }
  free(line);
  free(name);
  free(value);
  return p;
}

// Takes the length from the buffer's size, so the comparison covers the whole output and does not
// rely on a terminating zero.
std::string Format(const char *name, const char *value) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  EXPECT_TRUE(DictLL_FormatLine(&buf, name, value));
  std::string s((const char *)GrowBuf_Get(&buf), GrowBuf_GetSize(&buf));
  GrowBuf_Destroy(&buf);
  return s;
}

TEST(DictLL, ParsesTheLineGrammar) {
  struct Case {
    const char *line;
    const char *name; // nullptr: not a definition
    const char *value;
  };
  // In "|41|7c|7C|" the three full escapes give A, | and |, and the last | stays because no hex
  // digits follow it: A|||. A quote matters only as the first byte of a value, and only the first
  // = splits the line. "a = b c" fails because the bare value ends at the blank and c is left
  // over.
  const Case cases[] = {
      {"  a = b  # note", "a", "b"},
      {"a=b", "a", "b"},
      {"\ta\t=\t\"b c\"\t", "a", "b c"},
      {"a = \"  inner  blanks  \"", "a", "  inner  blanks  "},
      {"x=", "x", ""},
      {"x = \"\"", "x", ""},
      {"x = \"\"#c", "x", ""},
      {"a.b-c:d = \"v=w\"", "a.b-c:d", "v=w"},
      {"a = b=c", "a", "b=c"},
      {"a = b\"c", "a", "b\"c"},
      {"a = \"x#y\"", "a", "x#y"},
      {"a = \"|41|7c|7C|\"", "a", "A|||"},
      {"a = |0|zz|4", "a", "|0|zz|4"},
      {"a = \"back\\slash\"", "a", "back\\slash"},
      {"a = b c", nullptr, nullptr},
      {"bad = \"open", nullptr, nullptr},
      {"a = \"b\" c", nullptr, nullptr},
      {"a b = c", nullptr, nullptr},
      {"= b", nullptr, nullptr},
      {"a", nullptr, nullptr},
      {"# a = b", nullptr, nullptr},
      {"a#b = c", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"   ", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Parsed p = Parse(c.line);
    EXPECT_EQ(p.line, c.line);
    EXPECT_EQ(p.definition, c.name != nullptr);
    if (c.name != nullptr) {
      EXPECT_EQ(p.name, c.name);
      EXPECT_EQ(p.value, c.value);
    }
  }
}

TEST(DictLL, ParsesOnlyTheFirstLine) {
  const std::string buf = "a = 1\r\nb = 2\nc = 3";
  Parsed p = Parse(buf);
  EXPECT_EQ(p.line, "a = 1");
  EXPECT_EQ(p.value, "1");
  // "a = 1" is 5 bytes and its CR LF 2 more, so the next line starts at offset 7.
  ASSERT_EQ(p.next, buf.data() + 7);

  Parsed last = Parse("c = 3");
  EXPECT_EQ(last.value, "3");

  char *line, *name, *value;
  // Called directly because Parse would turn the NULL line into "".
  EXPECT_EQ(DictLL_ParseLine(buf.data(), 0, &line, &name, &value), nullptr);
  EXPECT_EQ(line, nullptr);
}

TEST(DictLL, FormatsQuotedEscapedLines) {
  struct Case {
    const char *name;
    const char *value;
    const char *line;
  };
  // Without a name the value is written as it stands plus a newline, which is how comments and
  // blank lines get out. With a name, tab and bytes from 0x80 up stay literal, while newline
  // becomes |0A.
  const Case cases[] = {
      {"a", "b c", "a = \"b c\"\n"},
      {"a", "", "a = \"\"\n"},
      {"a", nullptr, "a = \"\"\n"},
      {"a", "l1\nl2", "a = \"l1|0Al2\"\n"},
      {"a", "say \"hi\"", "a = \"say |22hi|22\"\n"},
      {"a", "#|", "a = \"|23|7C\"\n"},
      {"a", "\x01\x1f\x7f\r", "a = \"|01|1F|7F|0D\"\n"},
      {"a", "tab\there \xc3\xa9", "a = \"tab\there \xc3\xa9\"\n"},
      {nullptr, "# comment", "# comment\n"},
      {nullptr, "", "\n"},
      {nullptr, nullptr, "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Format(c.name, c.value), c.line);
  }
}

// The value |41 is the telling one: it is written as |7C41 and reads back as |41, whereas an
// unescaped | would come back as A.
TEST(DictLL, FormattedValuesReadBackUnchanged) {
  const char *values[] = {"",     "plain", " lead and trail ", "a\nb\rc",
                          "\"#|", "|41",   "x = \"y\" # z",    "\x01\x02\x7f\xff"};
  for (const char *v : values) {
    SCOPED_TRACE(v);
    Parsed p = Parse(Format("name", v));
    ASSERT_TRUE(p.definition);
    EXPECT_EQ(p.name, "name");
    EXPECT_EQ(p.value, v);
  }
}

TEST(DictLL, ReadsAndPutsLinesOnStreams) {
  std::string text = "a = 1\r\n\n# c\nlast = \"x\"";
  FILE *in = fmemopen(&text[0], text.size(), "r");
  ASSERT_NE(in, nullptr);
  struct Expect {
    const char *line;
    const char *value;
  };
  const Expect expect[] = {{"a = 1", "1"}, {"", nullptr}, {"# c", nullptr}, {"last = \"x\"", "x"}};
  for (const Expect &e : expect) {
    SCOPED_TRACE(e.line);
    char *line, *name, *value;
    ASSERT_EQ(DictLL_ReadLine(in, &line, &name, &value), 2);
    EXPECT_STREQ(line, e.line);
    // EXPECT_STREQ accepts two NULL pointers as equal, so lines without a definition need no
    // branch.
    EXPECT_STREQ(value, e.value);
    free(line);
    free(name);
    free(value);
  }
  char *line, *name, *value;
  EXPECT_EQ(DictLL_ReadLine(in, &line, &name, &value), 1);
  fclose(in);

  char *out = nullptr;
  size_t outSize = 0;
  FILE *stream = open_memstream(&out, &outSize);
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(DictLL_PutLine(stream, "k", "v|"));
  EXPECT_TRUE(DictLL_PutLine(stream, nullptr, "# end"));
  // The stream must be closed before out and outSize are read, because open_memstream brings them
  // up to date only on a flush or close.
  fclose(stream);
  EXPECT_EQ(std::string(out, outSize), "k = \"v|7C\"\n# end\n");
  free(out);
}

} // namespace
