// The tokenizer's token level. Operators are matched by a table-driven
// automaton: one row per state, a column per operator character, built once
// from the registered operators. A state where no operator ends inherits the
// accept code of the state above it, so a match that runs past the end of the
// longest operator it passed is recognised, and refused, since the tokenizer
// cannot give characters back.
#include <cstring>

#include "lib/ulm/ulmTokenizer.h"

namespace ulm {
namespace TokenLib {

using StringLib::String;

static const int32 kTokenTextStart = 50;
static const int32 kOperatorsStart = 10;

// Arrays grow to truncation of needed × 1.5 + 5 entries.
static int32 TokenScanGrown(int32 needed) {
  // For example, a request for 11 entries yields 21.
  return (int32)(needed * 1.5 + 5);
}

// Character index 0 means "in no operator", which is why alphabetSize starts at 1. Column 0 of a
// table row is thereby free to hold the row's accept code.
void Tokenizer::InitTokenLevel() {
  memset(operatorIndex, 0, sizeof operatorIndex);
  static const int32 kClassToKind[7] = {TOKEN_END,           TOKEN_END,
                                        TOKEN_IDENTIFIER,    TOKEN_INTEGER,
                                        TOKEN_DECIMAL_POINT, TOKEN_LITERAL_FIRST,
                                        TOKEN_LITERAL_SECOND};
  memcpy(classToKind, kClassToKind, sizeof classToKind);
  // A kind that is given no id through SetTokenId reports -1.
  for (int32 &id : kindToId) {
    id = -1;
  }
  operatorTexts = new char *[kOperatorsStart];
  operatorIds = new int32[kOperatorsStart];
  operatorLengths = new int32[kOperatorsStart];
  operatorCapacity = kOperatorsStart;
  operatorCount = 0;
  alphabetSize = 1;
  reservedWords = StringLib::NewStringMap(4, 20, 0.75f);
  table = nullptr;
  tableCapacity = 0;
  tableLength = 0;
}

void Tokenizer::FreeTokenLevel() {
  for (int32 i = 0; i < operatorCount; i++) {
    delete[] operatorTexts[i];
  }
  delete[] operatorTexts;
  delete[] operatorIds;
  delete[] operatorLengths;
  Delete(reservedWords);
  delete[] table;
}

// --- Set-up -----------------------------------------------------------------------

void Tokenizer::SetTokenId(int32 kind, int32 id) {
  if (kind < 0 || kind >= TOKEN_KINDS) {
    String text;
    StringLib::FormatInt(kind, text);
    throw new IndexOutOfBoundsException(text);
  }
  kindToId[kind] = id;
}

void Tokenizer::AddReservedWord(const char *word, int32 id) {
  reservedWords->Put(String(StringLib::REFER, word, StringLib::Length(word)), &id);
}

// Adding an operator empties the table, so BuildOperatorTable has to run after the last one. Until
// then MatchOperator refuses operator characters as bad.
void Tokenizer::AddOperator(const char *text, int32 id) {
  if (operatorCount == operatorCapacity) {
    int32 grown = TokenScanGrown(operatorCount + 1);
    char **texts = new char *[(size_t)grown];
    int32 *ids = new int32[(size_t)grown];
    int32 *lengths = new int32[(size_t)grown];
    // The text pointers move to the larger array and the texts stay where they are, so just the
    // old arrays are freed.
    memcpy(texts, operatorTexts, sizeof(char *) * (size_t)operatorCount);
    memcpy(ids, operatorIds, sizeof(int32) * (size_t)operatorCount);
    memcpy(lengths, operatorLengths, sizeof(int32) * (size_t)operatorCount);
    delete[] operatorTexts;
    delete[] operatorIds;
    delete[] operatorLengths;
    operatorTexts = texts;
    operatorIds = ids;
    operatorLengths = lengths;
    operatorCapacity = grown;
  }
  int32 length = StringLib::Length(text);
  // The tokenizer keeps its own copy, which FreeTokenLevel deletes; the caller's text need not
  // outlive this call.
  operatorTexts[operatorCount] = StringLib::CopyRange(text, 0, length);
  operatorIds[operatorCount] = id;
  operatorLengths[operatorCount] = length;
  operatorCount++;
  // A table of the old alphabet would have rows too short for the new one.
  tableLength = 0;
  // A character gets the next free column when it first appears: after "<" and "<=", "<" has 1,
  // "=" has 2 and alphabetSize is 3. The cast keeps bytes above 127 from becoming negative
  // indices.
  for (int32 i = 0; i < length; i++) {
    uint8 c = (uint8)text[i];
    if (operatorIndex[c] == 0) {
      operatorIndex[c] = alphabetSize++;
    }
  }
}

// Appends a zero-filled row; its first entry.
int32 Tokenizer::TableRow() {
  // Rows are named by the offset of their first entry, not by a row number or pointer, because the
  // table may move when it grows. Code that holds an offset across this call stays correct.
  int32 row = tableLength;
  int32 needed = row + alphabetSize;
  if (needed > tableCapacity) {
    int32 grown = TokenScanGrown(needed);
    int32 *bigger = new int32[(size_t)grown];
    if (tableLength > 0) {
      memcpy(bigger, table, sizeof(int32) * (size_t)tableLength);
    }
    delete[] table;
    table = bigger;
    tableCapacity = grown;
  }
  memset(table + row, 0, sizeof(int32) * (size_t)alphabetSize);
  tableLength = needed;
  return row;
}

// Entries are coded by sign: a positive value is the offset of the next row, -(k + 1) says that
// operator k ends here, and 0 means no way on. Row 0 is the start state and no entry leads back to
// it, so 0 is free for that use.
void Tokenizer::BuildOperatorTable() {
  tableLength = 0;
  TableRow(); // the start state
  for (int32 k = 0; k < operatorCount; k++) {
    const char *text = operatorTexts[k];
    int32 length = operatorLengths[k];
    // An empty text has no last character to index below.
    if (length == 0) {
      continue;
    }
    int32 row = 0;
    for (int32 i = 0; i < length - 1; i++) {
      int32 entry = row + operatorIndex[(uint8)text[i]];
      int32 value = table[entry];
      if (value > 0) {
        row = value;
        continue;
      }
      // The prefix so far needs a row of its own. With "<" stored as -1 in the start row, adding
      // "<<=" makes a new row, moves the -1 into its column 0 and points the start entry at the
      // row.
      int32 next = TableRow();
      table[next] = value; // 0, or the accept code of an operator ending here
      table[entry] = next;
      row = next;
    }
    int32 entry = row + operatorIndex[(uint8)text[length - 1]];
    // If a longer operator has already made a row here, the code goes into that row's column 0 and
    // the way on is kept. When two operators have the same text, the later one wins.
    if (table[entry] > 0) {
      table[table[entry]] = -(k + 1);
    } else {
      table[entry] = -(k + 1);
    }
  }
  // Rows are made after the rows that lead to them, so one pass in creation
  // order hands accept codes all the way down.
  for (int32 row = alphabetSize; row < tableLength; row += alphabetSize) {
    // Column 0 is skipped because it holds an accept code, not a transition. With "<" and "<<=",
    // the row after "<<" has no code of its own and takes that of "<".
    for (int32 i = 1; i < alphabetSize; i++) {
      int32 child = table[row + i];
      if (child > 0 && table[child] == 0) {
        table[child] = table[row];
      }
    }
  }
}

// The text becomes null, so NextToken allocates a new buffer if the token is used again.
void Tokenizer::ClearToken(Token &token) {
  delete[] token.text;
  token.id = 0;
  token.text = nullptr;
  token.capacity = 0;
  token.length = 0;
}

// --- Scanning ---------------------------------------------------------------------

void Tokenizer::TokenAppend(Token &token, char c) {
  // The text carries no terminating zero; readers must go by length. Capacity runs 50, 80, 125 and
  // so on.
  if (token.length == token.capacity) {
    int32 grown = (int32)(token.capacity * 1.5 + 5);
    char *bigger = new char[(size_t)grown];
    memcpy(bigger, token.text, (size_t)token.length);
    delete[] token.text;
    token.text = bigger;
    token.capacity = grown;
  }
  token.text[token.length++] = c;
}

void Tokenizer::NextToken(Token &token) {
  // A token's buffer is reused from call to call, so text must be null or come from new char[].
  // The previous token's characters are overwritten.
  if (token.text == nullptr || token.capacity < kTokenTextStart) {
    delete[] token.text;
    token.text = new char[kTokenTextStart];
    token.capacity = kTokenTextStart;
  }
  token.length = 0;
  while (Refill() && classes[(uint8)input[position]] == CLASS_WHITESPACE) {
    Count(input[position++]);
  }
  // The place is taken after the whitespace and before the first character is counted, so it names
  // where the token begins.
  token.source = GetName();
  token.line = line;
  token.column = column;
  // At the end the token has length 0 and the id of TOKEN_END, and further calls give the same
  // result.
  if (!Refill()) {
    token.id = kindToId[TOKEN_END];
    return;
  }
  char c = input[position++];
  Count(c);
  uint32 cls = classes[(uint8)c] & CLASS_MASK;
  int32 kind = cls < 7 ? classToKind[cls] : TOKEN_END;
  // A provisional id from the class of the first character. Literals keep it, while reserved
  // words, numbers and operators replace it below.
  token.id = kindToId[kind];
  TokenAppend(token, c);
  switch (cls) {
  case CLASS_WORD_START: {
    while (Refill() && (classes[(uint8)input[position]] & FLAG_WORD_PART) != 0) {
      char part = input[position++];
      Count(part);
      TokenAppend(token, part);
    }
    int32 id;
    // The lookup takes the complete word, so "whilex" does not match a reserved "while".
    if (reservedWords->Get(String(StringLib::REFER, token.text, token.length), &id)) {
      token.id = id;
    }
    break;
  }
  case CLASS_QUOTE_FIRST:
  case CLASS_QUOTE_SECOND:
    // Drops the opening quote, which was appended above; ScanLiteral leaves out the closing one.
    token.length = 0;
    ScanLiteral(token, c);
    break;
  case CLASS_DIGIT:
  case CLASS_DECIMAL_POINT:
    ScanNumber(token, cls);
    break;
  default:
    MatchOperator(token, c);
    break;
  }
}

void Tokenizer::ScanLiteral(Token &token, char quote) {
  for (;;) {
    if (!Refill()) {
      throw NewInputException(this, "EOF in string literal");
    }
    char c = input[position++];
    if (c == quote) {
      Count(c);
      return;
    }
    if (c == '\\') {
      if (!Refill()) {
        // Counts the backslash already consumed, so that the exception gives the place after it.
        column++;
        throw NewInputException(this, "EOF in string literal");
      }
      char escaped = input[position++];
      column += 2;
      switch (escaped) {
      case 'n':
        escaped = '\n';
        break;
      case 'r':
        escaped = '\r';
        break;
      case 't':
        escaped = '\t';
        break;
      // Any other escaped character stands for itself, which is how a quote or a backslash gets
      // into a literal.
      default:
        break;
      }
      TokenAppend(token, escaped);
      continue;
    }
    // Counting comes before the newline test, so the exception reports column 1 of the following
    // line.
    Count(c);
    if (c == '\n') {
      throw NewInputException(this, "Newline in string literal");
    }
    TokenAppend(token, c);
  }
}

// The state is the kind the text has so far, and a character is consumed once it is known to
// belong. TOKEN_LONG and TOKEN_FLOAT have no branch below, so whatever follows their suffix ends
// the number: "12l3" gives "12l" and then "3".
void Tokenizer::ScanNumber(Token &token, uint32 startClass) {
  int32 state = startClass == CLASS_DIGIT ? TOKEN_INTEGER : TOKEN_DECIMAL_POINT;
  uint32 digitFlag = FLAG_DIGIT;
  Bool exponent = FALSE;
  for (;;) {
    if (!Refill()) {
      break;
    }
    char c = input[position];
    uint32 word = classes[(uint8)c];
    Bool belongs = FALSE;
    if (state == TOKEN_DECIMAL_POINT) {
      if ((word & FLAG_DIGIT) == 0) {
        break;
      }
      state = TOKEN_REAL;
      belongs = TRUE;
    } else if (state == TOKEN_INTEGER) {
      // The prefix is removed from the text: "0x1F" yields "1F", and a bare "0x" yields an integer
      // with empty text. The digitFlag test allows one prefix, so "0xx" stops at the second "x".
      if (c == 'x' && digitFlag == FLAG_DIGIT && token.length == 1 && token.text[0] == '0') {
        position++;
        Count(c);
        token.length = 0;
        digitFlag = FLAG_HEX_DIGIT;
        continue;
      }
      if (c == 'x') {
        break;
      }
      if (c == '.') {
        if (digitFlag == FLAG_HEX_DIGIT) {
          break;
        }
        state = TOKEN_REAL;
        // Digits are tested before the exponent because "e" is a digit in a hexadecimal number.
        belongs = TRUE;
      } else if ((word & digitFlag) != 0) {
        belongs = TRUE;
      } else if (c == 'e' || c == 'E') {
        state = TOKEN_REAL;
        exponent = TRUE;
        belongs = TRUE;
      } else if (c == 'l' || c == 'L') {
        state = TOKEN_LONG;
        belongs = TRUE;
      }
    } else if (state == TOKEN_REAL) {
      // There is a last character here, since each way into TOKEN_REAL has just appended one. A
      // sign belongs directly after the "e", so "1.5e3-2" ends before the "-".
      char last = token.text[token.length - 1];
      if (c == 'f' || c == 'F') {
        state = TOKEN_FLOAT;
        belongs = TRUE;
      } else if (exponent) {
        belongs = ((c == '+' || c == '-') && (last == 'e' || last == 'E')) ||
                  (word & FLAG_DIGIT) != 0;
      } else if (c == 'e' || c == 'E') {
        exponent = TRUE;
        belongs = TRUE;
      } else {
        belongs = (word & FLAG_DIGIT) != 0;
      }
    }
    if (!belongs) {
      break;
    }
    position++;
    Count(c);
    TokenAppend(token, c);
  }
  if (state == TOKEN_DECIMAL_POINT) {
    // A "." that no digit follows is no number.
    MatchOperator(token, token.text[0]);
    return;
  }
  token.id = kindToId[state];
}

// The caller has already consumed first and appended it to the token. The longest run of
// characters the table can follow is taken, then the code where it stopped decides.
void Tokenizer::MatchOperator(Token &token, char first) {
  int32 index = operatorIndex[(uint8)first];
  if (index == 0 || tableLength == 0) {
    throw new BadCharException(token.source, token.line, token.column, first);
  }
  int32 state = table[index];
  while (state > 0) {
    int32 next = 0;
    if (Refill()) {
      int32 nextIndex = operatorIndex[(uint8)input[position]];
      // Index 0 must not be looked up, as column 0 would return the row's accept code in place of
      // a transition.
      next = nextIndex == 0 ? 0 : table[state + nextIndex];
    }
    if (next == 0) {
      state = table[state];
      break;
    }
    char c = input[position++];
    Count(c);
    TokenAppend(token, c);
    state = next;
  }
  if (state == 0) {
    throw new BadCharException(token.source, token.line, token.column, first);
  }
  int32 k = -state - 1;
  // An inherited accept code belongs to an operator shorter than the text consumed. With "<" and
  // "<<=", the input "<<x" stops with two characters but the code of "<", whose length is 1.
  if (operatorLengths[k] < token.length) {
    throw NewRuntimeException("pushBack not implemented");
  }
  token.id = operatorIds[k];
}

} // namespace TokenLib
} // namespace ulm
