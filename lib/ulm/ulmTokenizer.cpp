// The tokenizer's character operations over a block buffer. The runs that
// ReadWhile and ReadQuoted collect go through a scratch buffer that grows by
// half when full.
#include "lib/ulm/ulmTokenizer.h"

#include <cstring>
#include <vector>

namespace ulm {
namespace TokenLib {

using StringLib::COPY;
using StringLib::String;

static const int32 kInputBlock = 8192;
static const int32 kScratchStart = 20;

// --- Exceptions -------------------------------------------------------------------

InputException::InputException(const char *source, int32 line, int32 column, const char *message)
    : IO::IOException(message), source(source), line(line), column(column) {}

InputException::~InputException() = default;

BadCharException::BadCharException(const char *source, int32 line, int32 column, char c)
    : InputException(source, line, column, "Bad character"), badChar(c) {}

BadCharException::~BadCharException() = default;

// The place is where the tokenizer stands now, after whatever has been consumed and counted.
// MatchOperator builds its exception from the token instead, to name the place where the token
// began.
InputException *NewInputException(Tokenizer *tokenizer, const char *message) {
  return new InputException(tokenizer->GetName(), tokenizer->GetLine(), tokenizer->GetColumn(),
                            message);
}

BadCharException *NewBadCharException(Tokenizer *tokenizer, char c) {
  return new BadCharException(tokenizer->GetName(), tokenizer->GetLine(), tokenizer->GetColumn(),
                              c);
}

static IO::EOFException *TokenizerEnd() {
  return new IO::EOFException();
}

// --- Set-up -----------------------------------------------------------------------

Tokenizer::Tokenizer()
    : reader(nullptr),
      more(FALSE),
      input(nullptr),
      inputCapacity(0),
      position(0),
      fill(0),
      line(1),
      column(1),
      scratch(nullptr),
      scratchCapacity(0),
      scratchLength(0) {
  // Class word 0 means that a character has neither a class nor flags. NextToken hands such
  // characters to MatchOperator.
  memset(classes, 0, sizeof classes);
  InitTokenLevel();
}

Tokenizer::~Tokenizer() {
  FreeTokenLevel();
  // The reader is not deleted here: the tokenizer merely borrows it, and the caller must keep it
  // alive while it is set.
  delete[] input;
  delete[] scratch;
}

Tokenizer *NewTokenizer() {
  return new Tokenizer();
}

// The class setters replace the class bits and keep the flags, so if two of them name the same
// character, the later call decides its class. A null string adds nothing.
void Tokenizer::SetWhitespace(const char *characters) {
  for (const char *p = characters; p != nullptr && *p != '\0'; p++) {
    uint8 c = (uint8)*p;
    classes[c] = (classes[c] & ~(uint32)CLASS_MASK) | CLASS_WHITESPACE;
  }
}

void Tokenizer::AddWordCharacters(const char *start, const char *part) {
  for (const char *p = start; p != nullptr && *p != '\0'; p++) {
    uint8 c = (uint8)*p;
    classes[c] = (classes[c] & ~(uint32)CLASS_MASK) | CLASS_WORD_START | FLAG_WORD_PART;
  }
  // Part characters gain a flag and keep their class, so a digit can continue a word and still
  // start a number.
  for (const char *p = part; p != nullptr && *p != '\0'; p++) {
    classes[(uint8)*p] |= FLAG_WORD_PART;
  }
}

void Tokenizer::SetNumberCharacters(const char *digits, const char *hexDigits) {
  classes[(uint8)'.'] = (classes[(uint8)'.'] & ~(uint32)CLASS_MASK) | CLASS_DECIMAL_POINT;
  for (const char *p = digits; p != nullptr && *p != '\0'; p++) {
    uint8 c = (uint8)*p;
    classes[c] = (classes[c] & ~(uint32)CLASS_MASK) | CLASS_DIGIT | FLAG_DIGIT;
  }
  // Just a flag is added, so "a" to "f" can go on starting words while ScanNumber accepts them
  // after "0x".
  for (const char *p = hexDigits; p != nullptr && *p != '\0'; p++) {
    classes[(uint8)*p] |= FLAG_HEX_DIGIT;
  }
}

void Tokenizer::SetQuoteCharacters(const char *first, const char *second) {
  for (const char *p = first; p != nullptr && *p != '\0'; p++) {
    uint8 c = (uint8)*p;
    classes[c] = (classes[c] & ~(uint32)CLASS_MASK) | CLASS_QUOTE_FIRST;
  }
  for (const char *p = second; p != nullptr && *p != '\0'; p++) {
    uint8 c = (uint8)*p;
    classes[c] = (classes[c] & ~(uint32)CLASS_MASK) | CLASS_QUOTE_SECOND;
  }
}

void Tokenizer::ResetInput() {
  delete[] input;
  input = new char[kInputBlock];
  inputCapacity = kInputBlock;
  position = 0;
  fill = 0;
  more = TRUE;
  line = 1;
  column = 1;
  delete[] scratch;
  scratch = new char[kScratchStart];
  scratchCapacity = kScratchStart;
  scratchLength = 0;
}

void Tokenizer::SetReader(IO::Reader *newReader) {
  reader = newReader;
  const char *readerName = reader != nullptr ? reader->GetName() : nullptr;
  name.Assign(COPY, readerName, StringLib::Length(readerName));
  ResetInput();
}

void Tokenizer::ClearReader() {
  name.Clear();
  reader = nullptr;
  ResetInput();
}

// --- Input ------------------------------------------------------------------------

Bool Tokenizer::Refill() {
  // A new block is read once the current one is used up, and it overwrites the old one. Callers
  // therefore consume characters one by one and cannot step back.
  if (position < fill) {
    return TRUE;
  }
  if (!more || reader == nullptr) {
    more = FALSE;
    return FALSE;
  }
  for (;;) {
    // A read of 0 characters is tried again; -1 is the end. It is remembered in more, so the
    // reader is not asked again after that.
    int32 n = reader->Read(input, inputCapacity);
    if (n == -1) {
      more = FALSE;
      return FALSE;
    }
    if (n > 0) {
      fill = n;
      position = 0;
      return TRUE;
    }
  }
}

void Tokenizer::Need() {
  if (!Refill()) {
    throw TokenizerEnd();
  }
}

// Counts bytes: a tab or a carriage return moves the column by one like any other character.
void Tokenizer::Count(char c) {
  if (c == '\n') {
    line++;
    column = 1;
  } else {
    column++;
  }
}

void Tokenizer::AppendScratch(char c) {
  if (scratchLength == scratchCapacity) {
    // Runs 20, 30, 45 and so on. The start size comes from ResetInput and must be at least 2,
    // since 1 * 1.5 truncates back to 1.
    int32 grown = (int32)(scratchCapacity * 1.5);
    char *bigger = new char[(size_t)grown];
    memcpy(bigger, scratch, (size_t)scratchLength);
    delete[] scratch;
    scratch = bigger;
    scratchCapacity = grown;
  }
  scratch[scratchLength++] = c;
}

Bool Tokenizer::HasMore() {
  return Refill();
}

char Tokenizer::Peek() {
  Need();
  return input[position];
}

char Tokenizer::ReadChar() {
  Need();
  return input[position++];
}

// Needs two characters, the current one and the one returned. On the last character it raises the
// end-of-input exception with the position already moved on.
char Tokenizer::NextPeek() {
  Need();
  position++;
  Need();
  return input[position];
}

void Tokenizer::Skip() {
  Need();
  position++;
  Need();
}

void Tokenizer::SkipWhitespace() {
  for (;;) {
    // The end of input raises here, whereas NextToken skips whitespace with Refill and reports the
    // end as a token.
    Need();
    char c = input[position];
    if (classes[(uint8)c] != CLASS_WHITESPACE) {
      return;
    }
    position++;
    Count(c);
  }
}

void Tokenizer::ReadWhile(uint32 flag, String &out) {
  scratchLength = 0;
  // The end of input simply ends the run. The character that stops it stays unread for the next
  // call.
  while (Refill()) {
    char c = input[position];
    if ((classes[(uint8)c] & flag) == 0) {
      break;
    }
    position++;
    Count(c);
    AppendScratch(c);
  }
  if (scratchLength == 0) {
    out.Clear();
    return;
  }
  // Copied, because the next ReadWhile or ReadQuoted overwrites the scratch buffer.
  out.Assign(COPY, scratch, scratchLength);
}

void Tokenizer::ReadIdentifier(String &out) {
  ReadWhile(FLAG_WORD_PART, out);
  // An empty result means that no character was consumed, so the exception names the place where
  // the identifier was expected.
  if (out.IsEmpty()) {
    throw NewInputException(this, "Missing identifier");
  }
}

// The caller has already consumed the opening quote. Unlike ScanLiteral, this gives a backslash no
// meaning and lets line feeds through; the closing quote is consumed and left out of the result.
void Tokenizer::ReadQuoted(char quote, String &out) {
  scratchLength = 0;
  for (;;) {
    Need();
    char c = input[position++];
    Count(c);
    if (c == quote) {
      break;
    }
    AppendScratch(c);
  }
  if (scratchLength == 0) {
    out.Clear();
    return;
  }
  out.Assign(COPY, scratch, scratchLength);
}

void Tokenizer::ReadStringLiteral(String &out) {
  char c = ReadChar();
  if (c != '"' && c != '\'') {
    throw NewInputException(this, "Expected quote for string literal");
  }
  ReadQuoted(c, out);
}

void Tokenizer::Expect(const char *text) {
  for (const char *p = text; *p != '\0'; p++) {
    Need();
    char c = input[position++];
    Count(c);
    // The character that differs is already consumed and counted, so the exception's place lies
    // just after it and the matched ones are gone too.
    if (c != *p) {
      throw NewBadCharException(this, c);
    }
  }
}

void Tokenizer::ReadText(StringLib::StringBuffer *sink) {
  while (Refill()) {
    char c = input[position];
    // The "<" or "&" is left for the caller to read. The end of input also returns quietly, unlike
    // in ReadUntil.
    if (c == '<' || c == '&') {
      return;
    }
    position++;
    Count(c);
    sink->Append(c);
  }
}

void Tokenizer::ReadUntil(StringLib::StringBuffer *sink, const char *delimiter) {
  // A streaming search: the characters of a partial match are held back (they
  // are the delimiter's first matched ones) until the match fails, then
  // released up to the longest suffix that still begins the delimiter.
  int32 length = StringLib::Length(delimiter);
  if (length == 0) {
    return;
  }
  // Entry i is the length of the longest proper prefix of the delimiter that also ends at position
  // i. For "]]>" the entries are 0, 1, 0.
  std::vector<int32> fallback((size_t)length, 0);
  for (int32 i = 1, k = 0; i < length; i++) {
    while (k > 0 && delimiter[i] != delimiter[k]) {
      k = fallback[(size_t)k - 1];
    }
    if (delimiter[i] == delimiter[k]) {
      k++;
    }
    fallback[(size_t)i] = k;
  }
  int32 matched = 0;
  for (;;) {
    Need();
    char c = input[position++];
    Count(c);
    // With "]]>" and the input "a]]]>", the third "]" fails against ">" with 2 matched. The
    // fallback keeps 1, so one "]" goes to the sink, and the new "]" then matches again. The sink
    // ends up with "a]".
    while (matched > 0 && delimiter[matched] != c) {
      int32 keep = fallback[(size_t)matched - 1];
      for (int32 i = 0; i < matched - keep; i++) {
        sink->Append(delimiter[i]);
      }
      matched = keep;
    }
    if (delimiter[matched] == c) {
      // The delimiter is consumed in full and does not reach the sink.
      if (++matched == length) {
        return;
      }
    } else {
      sink->Append(c);
    }
  }
}

} // namespace TokenLib
} // namespace ulm
