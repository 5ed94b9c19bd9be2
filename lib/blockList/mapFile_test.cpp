// Map text as it comes from map files and lunquery: extent lines, sections,
// properties and the program's first lines, with what the format's limits
// refuse.
#include "lib/blockList/mapFile.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "lib/testing/tempDir.h"
#include "lib/user/logCaptureTestInt.h"

namespace {

// A stream over text that the object keeps.
class TextStream {
 public:
  // fmemopen reads the characters in place, so the object keeps its own copy and opens the stream
  // on that, not on the argument.
  explicit TextStream(const std::string &text) : text_(text.empty() ? "\n" : text) {
    f_ = fmemopen(&text_[0], text.empty() ? 0 : text_.size(), "r");
  }
  // The stream is closed here, before the member text_ it reads from is destroyed.
  ~TextStream() {
    if (f_ != nullptr) {
      fclose(f_);
    }
  }
  FILE *Get() const { return f_; }

 private:
  std::string text_;
  FILE *f_;
};

// Each case feeds one line to MapFile_NextEntry together with the offset the walk would ask for.
// The wanted statuses are 0 for an extent, 1 for one at another offset and 14 for a line that is
// refused.
TEST(MapFileEntry, ReadsExtentLinesAndRefusesWhatTheFormatDoesNotAllow) {
  // The longest name allowed. It is declared outside the table because one case keeps a pointer to
  // its characters.
  const std::string name107(107, 'n');
  struct Case {
    const char *what;
    std::string line;
    uint64 offset;
    BlockListStatus want;
    const char *lun = nullptr;
    int protocol = 0;
    uint64 lunOffset = 0;
    uint64 length = 0;
  };
  // Some cases sit right at a limit. The fixed part of the long line has 32 characters, so 2048 -
  // 32 blanks make it one longer than the 2047 allowed. The protocol 4294967297 would become 1 if
  // cut to 32 bits. The line with the NUL byte gives its length of 33, since the string would
  // otherwise end at that byte.
  const Case cases[] = {
      {"plain", "[0:4096] --> [lun0/1:(0 --> 4096)]", 0, 0, "lun0", 1, 0, 4096},
      {"blanks before the LUN name", "[512:1024] --> [   lun1/3:(8192 --> 9216)]", 512, 0, "lun1",
       3, 8192, 1024},
      {"no blanks where the format has them", "[0:512]-->[x/2:(7-->519)]", 0, 0, "x", 2, 7, 512},
      {"107 characters of LUN name", "[0:512] --> [" + name107 + "/1:(0 --> 512)]", 0, 0,
       name107.c_str(), 1, 0, 512},
      {"skips ahead of the offset asked for", "[4096:512] --> [lun0/1:(0 --> 512)]", 0, 1},
      {"goes back behind it", "[0:512] --> [lun0/1:(0 --> 512)]", 512, 1},
      {"five values", "[0:4096] --> [lun0/1:(0)]", 0, 14},
      {"three values", "[0:4096] --> [lun0]", 0, 14},
      {"no values", "Mapping for file a (5 bytes in Size):", 0, 14},
      {"an empty line", "", 0, 14},
      {"108 characters of LUN name", "[0:512] --> [" + name107 + "n/1:(0 --> 512)]", 0, 14},
      {"only blanks for a LUN name", "[0:512] --> [   /1:(0 --> 512)]", 0, 14},
      {"zero length", "[0:0] --> [lun0/1:(0 --> 0)]", 0, 14},
      {"negative length", "[0:-512] --> [lun0/1:(0 --> 0)]", 0, 14},
      {"negative LUN offset", "[0:512] --> [lun0/1:(-512 --> 0)]", 0, 14},
      {"LUN end past the largest offset", "[0:9223372036854775807] --> [l/1:(1 --> 0)]", 0, 14},
      {"file end past the largest offset", "[9223372036854775000:1000] --> [l/1:(0 --> 1000)]",
       9223372036854775000ull, 14},
      {"a number too large", "[0:9223372036854775808] --> [l/1:(0 --> 0)]", 0, 14},
      {"a protocol number too large", "[0:512] --> [l/4294967297:(0 --> 512)]", 0, 14},
      {"a line of 2048 characters",
       "[0:512] --> [lun0/1:(0 --> 512)]" + std::string(2048 - 32, ' '), 0, 14},
      {"a NUL byte", std::string("[0:512] --> [lu\0n0/1:(0 --> 512)]", 33), 0, 14},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The line end is added here, so the 2048 characters are counted without it.
    TextStream s(c.line + "\n");
    MapperEntry e = {};
    ASSERT_EQ(MapFile_NextEntry(s.Get(), c.offset, &e), c.want);
    if (c.want == 0) {
      EXPECT_STREQ(e.lunName, c.lun);
      EXPECT_EQ(e.protocol, c.protocol);
      EXPECT_EQ(e.lunOffset, c.lunOffset);
      EXPECT_EQ(e.length, c.length);
    }
  }
}

// Checks the log texts apart from the statuses. The first line breaks off after the LUN offset, so
// five of the six values are counted; the second is well formed but starts at 512 where 0 was
// asked for.
TEST(MapFileEntry, LogsWhyALineIsRefused) {
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  MapperEntry e = {};
  TextStream five("[0:4096] --> [lun0/1:(0)]\n");
  EXPECT_EQ(MapFile_NextEntry(five.Get(), 0, &e), 14u);
  EXPECT_NE(log.Text().find("Unexpected value in mapping file.\n"), std::string::npos);
  EXPECT_NE(log.Text().find("Could only map 5 tokens (6 expected)\n"), std::string::npos);
  TextStream ahead("[512:512] --> [lun0/1:(0 --> 512)]\n");
  EXPECT_EQ(MapFile_NextEntry(ahead.Get(), 0, &e), 1u);
  EXPECT_NE(log.Text().find(
                "Non-sequential map queries are not handled by the file mapper engine.\n"),
            std::string::npos);
}

// Reading the first extent after the search proves where the stream stands: lunB can only come
// back if the search passed the whole first section and stopped right behind the second header.
TEST(MapFileSection, FindsASectionByNameAndStandsAtItsFirstExtent) {
  const std::string map = "Mapping for file a.qdsk (512 bytes in Size):\n"
                          "[0:512] --> [lunA/1:(0 --> 512)]\n"
                          "NUM_PROPERTIES: 0\n"
                          "\n"
                          "Mapping for file b.qdsk (1024 bytes in Size):\n"
                          "[0:1024] --> [lunB/1:(4096 --> 5120)]\n"
                          "NUM_PROPERTIES: 0\n";
  struct Case {
    const char *name;
    BlockListStatus want;
    uint64 size;
    const char *lun;
  };
  // "b" is only the beginning of "b.qdsk" and must not be found, as names are compared whole.
  const Case cases[] = {
      {"a.qdsk", 0, 512, "lunA"},
      {"b.qdsk", 0, 1024, "lunB"},
      {"b", 4, 0, nullptr},
      {"c.qdsk", 4, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new stream for each case, because a search moves forward only and would miss sections
    // already passed.
    TextStream s(map);
    uint64 size = 0;
    ASSERT_EQ(MapFile_FindSection(s.Get(), c.name, &size), c.want);
    if (c.want == 0) {
      EXPECT_EQ(size, c.size);
      MapperEntry e = {};
      ASSERT_EQ(MapFile_NextEntry(s.Get(), 0, &e), 0u);
      EXPECT_STREQ(e.lunName, c.lun);
    }
  }
  // The header matches, but its size cannot be held as an unsigned number, so the answer is 14 and
  // not 4.
  TextStream negative("Mapping for file a (-1 bytes in Size):\n");
  uint64 size = 0;
  EXPECT_EQ(MapFile_FindSection(negative.Get(), "a", &size), 14u);
  // The line of 3000 characters stops the search, although the section asked for comes right after
  // it.
  TextStream longLine(std::string(3000, 'x') + "\nMapping for file a (5 bytes in Size):\n");
  EXPECT_EQ(MapFile_FindSection(longLine.Get(), "a", &size), 14u);
}

TEST(MapFileProperties, ReadsTheCountedLines) {
  struct Case {
    const char *what;
    std::string text;
    BlockListStatus want;
    std::vector<std::string> keys, values;
  };
  // The count is not believed: with 2147483647 announced, reading fails at the second property,
  // where the text ends. In the case with lines left over, the unfinished "PROPERTY: c" does no
  // harm, because only one line was asked for.
  const Case cases[] = {
      {"none", "NUM_PROPERTIES: 0\n", 0, {}, {}},
      {"two",
       "NUM_PROPERTIES: 2\nPROPERTY: CID --- 1a\nPROPERTY: ddb.adapterType --- ide\n",
       0,
       {"CID", "ddb.adapterType"},
       {"1a", "ide"}},
      {"lines after the count are left",
       "NUM_PROPERTIES: 1\nPROPERTY: a --- b\nPROPERTY: c",
       0,
       {"a"},
       {"b"}},
      {"no count", "PROPERTY: a --- b\n", 14, {}, {}},
      {"a negative count", "NUM_PROPERTIES: -1\n", 14, {}, {}},
      {"fewer lines than counted", "NUM_PROPERTIES: 3\nPROPERTY: a --- b\n", 14, {}, {}},
      {"a count far beyond the text",
       "NUM_PROPERTIES: 2147483647\nPROPERTY: a --- b\n",
       14,
       {},
       {}},
      {"a line without its value", "NUM_PROPERTIES: 1\nPROPERTY: a ---\n", 14, {}, {}},
      {"a line without the dashes", "NUM_PROPERTIES: 1\nPROPERTY: a b\n", 14, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TextStream s(c.text);
    MapText t = {};
    ASSERT_EQ(MapFile_ReadProperties(s.Get(), &t), c.want);
    if (c.want == 0) {
      ASSERT_NE(t.keys, nullptr);
      ASSERT_EQ(t.numProperties, c.keys.size());
      for (size_t i = 0; i < c.keys.size(); i++) {
        EXPECT_EQ(t.keys[i], c.keys[i]);
        EXPECT_EQ(t.values[i], c.values[i]);
      }
      // Both arrays have one slot more than numProperties, and it holds the NULL that ends them.
      EXPECT_EQ(t.keys[c.keys.size()], nullptr);
      EXPECT_EQ(t.values[c.keys.size()], nullptr);
    } else {
      // The arrays are set only after the last line has parsed, so a record zeroed before the call
      // still has none.
      EXPECT_EQ(t.keys, nullptr);
    }
    // Frees the arrays only. The record's stream was never set, so the file stays for TextStream
    // to close.
    MapFile_Clear(&t);
  }
}

TEST(MapFileAnswers, ParsesTheProgramsFirstLines) {
  int result = -1;
  EXPECT_TRUE(MapFile_ParseResult("*RESULT* 4", &result));
  EXPECT_EQ(result, 4);
  EXPECT_TRUE(MapFile_ParseResult("*RESULT* 0", &result));
  EXPECT_EQ(result, 0);
  // The blank in the format may match nothing, so it is the missing number that fails here.
  EXPECT_FALSE(MapFile_ParseResult("*RESULT*", &result));
  EXPECT_FALSE(MapFile_ParseResult("RESULT 4", &result));
  // Fits 64 bits but not the int the result is read into.
  EXPECT_FALSE(MapFile_ParseResult("*RESULT* 99999999999", &result));
  uint32 first = 0;
  uint64 lease = 0;
  EXPECT_TRUE(MapFile_ParseHandle("Handle: 0x1 0x00000000000000aa", &first, &lease));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(lease, 0xaau);
  // The largest values of both widths, 32 and 64 bits, are still accepted.
  EXPECT_TRUE(MapFile_ParseHandle("Handle: 0xffffffff 0xffffffffffffffff", &first, &lease));
  EXPECT_EQ(lease, UINT64_MAX);
  EXPECT_FALSE(MapFile_ParseHandle("Handle: 0x1", &first, &lease));
  // One digit too many for the first number, and in the next line for the second.
  EXPECT_FALSE(MapFile_ParseHandle("Handle: 0x100000000 0x1", &first, &lease));
  EXPECT_FALSE(MapFile_ParseHandle("Handle: 0x1 0x10000000000000000", &first, &lease));
  EXPECT_FALSE(MapFile_ParseHandle("*RESULT* 0", &first, &lease));
}

} // namespace
