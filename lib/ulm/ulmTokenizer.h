// The tokenizer: the bytes of a reader as characters, read in blocks of 8192
// bytes, with a line and column and a table of 256 character classes that the
// user fills. The XML loader drives the character operations directly. The
// token level (NextToken, lib/ulm/ulmTokenScan.cpp) builds on them: identifiers
// with reserved words, numbers with their suffixes, quoted literals with
// backslash escapes, and operators matched by a table built from the
// registered ones.
//
// Position: SkipWhitespace, ReadWhile, ReadQuoted, Expect, ReadText, ReadUntil
// and NextToken count every character they consume (a line feed starts the
// next line at column 1, anything else adds a column); Peek, ReadChar,
// NextPeek and Skip leave the position alone. After an exception what was
// consumed stays consumed. One thread uses a tokenizer and its reader.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmException.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmString.h"

namespace ulm {
namespace TokenLib {

class Tokenizer;

// Input that breaks the grammar, at a place: the reader's name (borrowed from
// the tokenizer, valid while it keeps that name), line and column.
class InputException : public IO::IOException {
 public:
  InputException(const char *source, int32 line, int32 column, const char *message);
  ~InputException() override;
  const char *GetSource() const { return source; }
  int32 GetLine() const { return line; }
  int32 GetColumn() const { return column; }

 private:
  const char *source;
  int32 line;
  int32 column;
};

// An unexpected character; the message is always "Bad character".
class BadCharException : public InputException {
 public:
  BadCharException(const char *source, int32 line, int32 column, char c);
  ~BadCharException() override;
  char GetChar() const { return badChar; }

 private:
  char badChar;
};

// New exceptions at the tokenizer's place; the caller throws them.
InputException *NewInputException(Tokenizer *tokenizer, const char *message);
BadCharException *NewBadCharException(Tokenizer *tokenizer, char c);

// The class word of a byte: bits 0-3 the class, then three flags.
enum {
  CLASS_NONE = 0,
  CLASS_WHITESPACE = 1,
  CLASS_WORD_START = 2,
  CLASS_DIGIT = 3,
  CLASS_DECIMAL_POINT = 4,
  CLASS_QUOTE_FIRST = 5,
  CLASS_QUOTE_SECOND = 6,
  CLASS_MASK = 15,
  FLAG_WORD_PART = 16,
  FLAG_DIGIT = 32,
  FLAG_HEX_DIGIT = 64,
};

// The kinds of tokens; each gets the id that SetTokenId gives it (-1 until
// then). A decimal point is never delivered as such: a "." without a digit
// after it is matched as an operator.
enum {
  TOKEN_END = 0,
  TOKEN_IDENTIFIER = 1,
  TOKEN_DECIMAL_POINT = 2,
  TOKEN_INTEGER = 3,        // decimal digits, or hexadecimal ones after "0x" (the text without it)
  TOKEN_LONG = 4,           // an integer with "l" or "L"
  TOKEN_FLOAT = 5,          // a real with "f" or "F"
  TOKEN_REAL = 6,           // digits with "." or an exponent
  TOKEN_LITERAL_FIRST = 7,  // in a quote of the first kind, without the quotes
  TOKEN_LITERAL_SECOND = 8, // in a quote of the second kind
  TOKEN_KINDS = 9,
};

// One token as NextToken fills it. The text is the token's own (new[]), not
// NUL-terminated; the source is the tokenizer's name, borrowed.
struct Token {
  Token() = default;
  Token(const Token &) = delete;
  Token &operator=(const Token &) = delete;
  ~Token() { delete[] text; }

  int32 id = 0;
  char *text = nullptr;
  int32 capacity = 0;
  int32 length = 0;
  const char *source = nullptr;
  int32 line = 0; // where the token starts
  int32 column = 0;
};

class Tokenizer {
 public:
  Tokenizer();
  Tokenizer(const Tokenizer &) = delete;
  Tokenizer &operator=(const Tokenizer &) = delete;
  ~Tokenizer();

  // Set-up. Bytes 0x80-0xFF keep class 0 unless set here.
  void SetWhitespace(const char *characters);
  // Start characters get class 2 and the word-part flag, part characters the
  // flag only; either may be null.
  void AddWordCharacters(const char *start, const char *part);
  void SetNumberCharacters(const char *digits, const char *hexDigits);
  void SetQuoteCharacters(const char *first, const char *second);
  uint32 GetClass(uint8 c) const { return classes[c]; }

  // Borrows reader, copies its name and starts reading it from line 1, column 1.
  void SetReader(IO::Reader *reader);
  void ClearReader();
  IO::Reader *GetReader() const { return reader; }
  const char *GetName() const { return name.GetChars(); }
  int32 GetLine() const { return line; }
  int32 GetColumn() const { return column; }

  // Characters. Those that need one raise IO::EOFException (empty message)
  // at the end of the input.
  Bool HasMore();
  char Peek();
  char ReadChar();
  // Consumes the current character and returns the one after it.
  char NextPeek();
  // Consumes the current character; another must follow.
  void Skip();
  // Consumes characters whose class word is exactly white space; the input
  // must not end inside them.
  void SkipWhitespace();
  // The longest run of characters whose class word has flag (16, 32 or 64):
  // out becomes an owned copy, or empty. The end of the input ends the run.
  void ReadWhile(uint32 flag, StringLib::String &out);
  // ReadWhile(FLAG_WORD_PART); an empty run raises InputException "Missing
  // identifier".
  void ReadIdentifier(StringLib::String &out);
  // Everything up to the next quote, which is consumed and not included.
  void ReadQuoted(char quote, StringLib::String &out);
  // A quote (either kind) and ReadQuoted with it; another character raises
  // InputException "Expected quote for string literal".
  void ReadStringLiteral(StringLib::String &out);
  // Each character of text must come next; another raises BadCharException.
  void Expect(const char *text);
  // Appends every character before the next "<" or "&" to sink; the end of
  // the input ends it.
  void ReadText(StringLib::StringBuffer *sink);
  // Appends every character before the first occurrence of delimiter to sink
  // and consumes the delimiter; each character goes to sink once, in order.
  void ReadUntil(StringLib::StringBuffer *sink, const char *delimiter);

  // Token level. The id that tokens of kind receive; a kind outside 0-8
  // raises IndexOutOfBoundsException.
  void SetTokenId(int32 kind, int32 id);
  // Identifiers equal to word get id instead of the identifier id.
  void AddReservedWord(const char *word, int32 id);
  // Registers an operator (text copied); an empty text never matches. Until
  // the next BuildOperatorTable no operator matches.
  void AddOperator(const char *text, int32 id);
  // Builds the operator table; after the last AddOperator, before NextToken.
  void BuildOperatorTable();
  // Frees the token's text and sets id, text, capacity and length to 0.
  void ClearToken(Token &token);
  // Fills token with the next token; at the end of the input the id of kind 0
  // and length 0. Raises InputException "Newline in string literal" (the line
  // counted) and "EOF in string literal", BadCharException "Bad character"
  // for a character that starts nothing (no class, no operator, or operator
  // characters that form no registered operator), RuntimeException
  // "pushBack not implemented" when the longest match read characters beyond
  // the operator it found, and whatever the reader raises.
  void NextToken(Token &token);
  // The operator table's rows of GetAlphabetSize entries each: entry 0 a
  // state's accept code, entry i the transition for the character of index i
  // (0 none, > 0 the next row's first entry, -(k + 1) operator k ends there).
  const int32 *GetOperatorTable() const { return table; }
  int32 GetOperatorTableLength() const { return tableLength; }
  int32 GetAlphabetSize() const { return alphabetSize; }
  int32 GetOperatorIndex(uint8 c) const { return operatorIndex[c]; }

 private:
  void InitTokenLevel();
  void FreeTokenLevel();
  void TokenAppend(Token &token, char c);
  void ScanNumber(Token &token, uint32 startClass);
  void ScanLiteral(Token &token, char quote);
  void MatchOperator(Token &token, char first);
  int32 TableRow();

  Bool Refill();
  void Count(char c);
  void ResetInput();
  void Need();
  void AppendScratch(char c);

  uint32 classes[256];
  StringLib::String name;
  IO::Reader *reader;
  Bool more;
  char *input;
  int32 inputCapacity;
  int32 position;
  int32 fill;
  int32 line;
  int32 column;
  char *scratch;
  int32 scratchCapacity;
  int32 scratchLength;

  // Token level (ulmTokenScan.cpp).
  int32 operatorIndex[256]; // 0: in no operator
  int32 classToKind[7];
  int32 kindToId[TOKEN_KINDS];
  char **operatorTexts; // new[] each
  int32 *operatorIds;
  int32 *operatorLengths;
  int32 operatorCapacity;
  int32 operatorCount;
  int32 alphabetSize;
  StringLib::_StringMap *reservedWords; // word -> 4-byte id
  int32 *table;
  int32 tableCapacity;
  int32 tableLength;
};

// A new tokenizer with empty tables and no input; the caller's.
Tokenizer *NewTokenizer();

} // namespace TokenLib
} // namespace ulm
