/*
 * Runs whole texts through a configured tokenizer and compares the token stream, written as one
 * string of ids and texts, with the expected one. Scanner does the set-up in the order the
 * tokenizer needs and turns a raised exception into the last item of that string. Further tests
 * read the operator table entry by entry and check the places stamped on tokens, the growth of the
 * buffers and the refusals.
 */
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/ulm/ulmTestInt.h"
#include "lib/ulm/ulmTokenizer.h"

namespace {

using ulm::TokenLib::Token;
using ulm::TokenLib::Tokenizer;

// Ids of the kinds: 100 + kind. Operators and reserved words get their own.
const int32 kKindBase = 100;

// A tokenizer set up as the XML loader sets up its classes, with an id for
// every kind and the given operators, over a text.
struct Scanner {
  // The reader is made over the member text, not the parameter, which may be a temporary. The
  // member is declared before reader and so is constructed first.
  Scanner(const std::string &text, const std::vector<std::pair<const char *, int32>> &operators)
      : text(text),
        reader(ulm::IO::NewStringReader(this->text.data(), (int32)this->text.size())),
        t(ulm::TokenLib::NewTokenizer()) {
    t->SetWhitespace(" \t\n\r");
    // The digits are given as word parts here and get their own class from SetNumberCharacters
    // below, which keeps the word-part flag. So "ab_1" is one word while "1" alone is a number.
    // "%", ":" and "-" start words, not operators.
    t->AddWordCharacters("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_%:-", "0123456789");
    t->SetQuoteCharacters("'", "\"");
    t->SetNumberCharacters("0123456789", "0123456789abcdefABCDEF");
    for (int32 kind = 0; kind < ulm::TokenLib::TOKEN_KINDS; kind++) {
      t->SetTokenId(kind, kKindBase + kind);
    }
    for (const auto &op : operators) {
      t->AddOperator(op.first, op.second);
    }
    // Must follow the last AddOperator, which empties the table.
    t->BuildOperatorTable();
    t->SetReader(reader.get());
  }
  // "id:text" per token up to the end, or up to what was raised ("!message").
  std::string All() {
    std::string out;
    Token token;
    // The bound turns a scan that makes no progress into a failed comparison instead of an endless
    // loop.
    for (int i = 0; i < 100; i++) {
      try {
        t->NextToken(token);
      } catch (ulm::Throwable *thrown) {
        ulm::Caught<> e(thrown);
        return out + "!" + e->GetMessage();
      }
      // Length alone does not mark the end: the literal "" and a bare "0x" are tokens with empty
      // text too.
      if (token.length == 0 && token.id == kKindBase + ulm::TokenLib::TOKEN_END) {
        return out;
      }
      out += (out.empty() ? "" : " ") + std::to_string(token.id) + ":" +
             std::string(token.text, (size_t)token.length);
    }
    return out + " (no end)";
  }
  std::string text;
  std::unique_ptr<ulm::IO::Reader> reader;
  std::unique_ptr<Tokenizer> t;
};

const std::vector<std::pair<const char *, int32>> kComparisons = {{"<", 1}, {"<=", 2}, {"<<", 3},
                                                                  {".", 4}, {"+", 5},  {"*", 6}};

TEST(UlmTokenScan, ScansWordsNumbersLiteralsAndOperators) {
  struct Case {
    const char *input;
    const char *tokens;
  };
  // Ids from 101 are kinds: 101 is a word, 103 an integer, 104 a long, 105 a float, 106 a real,
  // 107 and 108 the two quotes. In "1.2.3" the second point ends the real and begins ".3", and
  // "0x1.5" splits because a hexadecimal number takes no point.
  const Case cases[] = {
      {"0x1F", "103:1F"},
      {"0x1f 0x 0xx", "103:1f 103: 103: 101:x"},
      {"12L", "104:12L"},
      {"12l3", "104:12l 103:3"},
      {"1.5e-3", "106:1.5e-3"},
      {"1.5E-3", "106:1.5E-3"},
      {"1e5 2e+ 7", "106:1e5 106:2e+ 103:7"},
      {"1.5e3*2", "106:1.5e3 6:* 103:2"},
      {"1.5e3-2", "106:1.5e3 101:-2"}, // "-" starts words here
      {"3.0f", "105:3.0f"},
      {"3.0ff", "105:3.0f 101:f"},
      {"1.2.3", "106:1.2 106:.3"},
      {"0x1.5", "103:1 106:.5"},
      {"007", "103:007"},
      {". 5", "4:. 103:5"},
      {".", "4:."},
      {"ab_1 b-c", "101:ab_1 101:b-c"},
      {"\"a\\\"b\"", "108:a\"b"},
      {"'x\\n\\t\\\\y' \"\"", "107:x\n\t\\y 108:"},
      {"<= << < <x", "2:<= 3:<< 1:< 1:< 101:x"},
      {"<<<", "3:<< 1:<"},
      {"a<=b", "101:a 2:<= 101:b"},
      {"+1", "5:+ 103:1"},
      {"#", "!Bad character"},
      {"\xe9", "!Bad character"},
      {"'open", "!EOF in string literal"},
      {"'open\\", "!EOF in string literal"},
      {"", ""},
      {"   \n\t ", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(ulm::StringLib::Length(c.input) > 0 ? c.input : "(empty)");
    Scanner s(c.input, kComparisons);
    EXPECT_EQ(s.All(), c.tokens);
  }
}

// Reserved words play no part in the operator table, so they can be added after the Scanner has
// built it.
TEST(UlmTokenScan, ReservedWordsGetTheirIds) {
  Scanner s("while whilex If if", {});
  s.t->AddReservedWord("while", 7);
  s.t->AddReservedWord("if", 8);
  EXPECT_EQ(s.All(), "7:while 101:whilex 101:If 8:if");
}

TEST(UlmTokenScan, RefusesAMatchThatRanPastItsOperator) {
  struct Case {
    const char *input;
    const char *tokens;
  };
  // After "<<" the automaton is in a row that exists for "<<=" and has inherited the code of "<".
  // Whether a blank, the end or a letter follows, two characters are consumed for an operator of
  // one, and the match is refused.
  const Case cases[] = {
      {"<<= <", "2:<<= 1:<"},
      {"<< ", "!pushBack not implemented"},
      {"<<", "!pushBack not implemented"},
      {"<<x", "!pushBack not implemented"},
      {"=", "!Bad character"}, // in an operator, but starting none
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    Scanner s(c.input, {{"<", 1}, {"<<=", 2}});
    EXPECT_EQ(s.All(), c.tokens);
  }
}

TEST(UlmTokenScan, BuildsTheOperatorAutomatonRowByRow) {
  // Indices: < 1, = 2, > 3. Rows of 4 entries: 0 start, 4 after "<", 8 after
  // "<<" (made by "<<="; it inherits the accept code of "<").
  Scanner s("", {{"<", 1}, {"<<=", 2}, {"=", 3}, {"<>", 4}});
  ASSERT_EQ(s.t->GetAlphabetSize(), 4);
  EXPECT_EQ(s.t->GetOperatorIndex('<'), 1);
  EXPECT_EQ(s.t->GetOperatorIndex('='), 2);
  EXPECT_EQ(s.t->GetOperatorIndex('>'), 3);
  EXPECT_EQ(s.t->GetOperatorIndex('a'), 0);
  const std::vector<int32> expected = {
      0,  4, -3, 0,  // start: "<" goes to row 4, "=" is operator 2
      -1, 8, 0,  -4, // after "<": operator 0 ends here; "<" to row 8; ">" ends operator 3
      -1, 0, -2, 0,  // after "<<": inherited "<"; "=" ends operator 1
  };
  ASSERT_EQ(s.t->GetOperatorTableLength(), (int32)expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.t->GetOperatorTable()[i], expected[i]);
  }

  // The accept code of a row reached by an operator's last character is that
  // operator's, also when a longer one passed there first.
  Scanner late("", {{"<<", 1}, {"<", 2}});
  // Rows have 2 entries here. "<<" makes the row at 2 and puts its code -1 under the second "<";
  // adding "<" then finds that row and writes -2 into its first entry.
  const std::vector<int32> lateRows = {0, 2, -2, -1};
  ASSERT_EQ(late.t->GetOperatorTableLength(), (int32)lateRows.size());
  for (size_t i = 0; i < lateRows.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(late.t->GetOperatorTable()[i], lateRows[i]);
  }

  // Many operators: the arrays grow past their first ten.
  std::vector<std::pair<const char *, int32>> many;
  // These 18 operators make the arrays grow once, from 10 to 21. The input below avoids "-" and
  // "%", which Scanner treats as word starts.
  static const char *const kTexts[] = {"+", "-",  "*",  "/",  "%",  "^",  "&",  "|",  "!",
                                       "~", "==", "!=", "&&", "||", "->", "++", "--", "+="};
  for (int32 i = 0; i < (int32)(sizeof kTexts / sizeof kTexts[0]); i++) {
    many.push_back({kTexts[i], 200 + i});
  }
  Scanner big("a != b || ~c += d && e == f ++", many);
  EXPECT_EQ(big.All(),
            "101:a 211:!= 101:b 213:|| 209:~ 101:c 217:+= 101:d 212:&& 101:e 210:== 101:f 215:++");
}

TEST(UlmTokenScan, StampsPlacesAndCountsLinesInsideLiterals) {
  Scanner s("ab\n  'x\\ty' 12\n\"ab\ncd\"", {});
  Token token;
  struct Expected {
    int32 id;
    const char *text;
    int32 line, column;
  };
  const Expected expected[] = {
      {101, "ab", 1, 1},
      {107, "x\ty", 2, 3},
      {103, "12", 2, 10},
  };
  for (const Expected &e : expected) {
    SCOPED_TRACE(e.text);
    s.t->NextToken(token);
    EXPECT_EQ(token.id, e.id);
    EXPECT_EQ(std::string(token.text, (size_t)token.length), e.text);
    EXPECT_EQ(token.line, e.line);
    EXPECT_EQ(token.column, e.column);
    EXPECT_EQ(token.source, s.t->GetName());
    EXPECT_GE(token.capacity, 50);
  }
  ulmtest::Raised r =
      ulmtest::Raises<ulm::TokenLib::InputException>([&] { s.t->NextToken(token); });
  EXPECT_EQ(r.message, "Newline in string literal");
  EXPECT_EQ(s.t->GetLine(), 4) << "the raw line feed was counted";
  EXPECT_EQ(s.t->GetColumn(), 1);

  s.t->ClearToken(token);
  EXPECT_EQ(token.text, nullptr);
  EXPECT_EQ(token.capacity, 0);
  EXPECT_EQ(token.length, 0);
  EXPECT_EQ(token.id, 0);
}

TEST(UlmTokenScan, GrowsTheTextOfLongTokens) {
  // The text buffer grows 50, 80, 125, 192, 293, 444, 671 to hold this word. The literal after it
  // reuses the same buffer from length 0.
  std::string word(500, 'w');
  std::string literal = "'" + std::string(300, 'l') + "'";
  Scanner s(word + " " + literal, {});
  Token token;
  s.t->NextToken(token);
  EXPECT_EQ(std::string(token.text, (size_t)token.length), word);
  s.t->NextToken(token);
  EXPECT_EQ(token.length, 300);
  EXPECT_EQ(token.id, kKindBase + ulm::TokenLib::TOKEN_LITERAL_FIRST);
  // Kind 8, the second quote, is the last valid one, so 9 is the first that must be refused.
  EXPECT_TRUE(
      ulmtest::Raises<ulm::IndexOutOfBoundsException>([&] { s.t->SetTokenId(9, 1); }).raised);
}

} // namespace
