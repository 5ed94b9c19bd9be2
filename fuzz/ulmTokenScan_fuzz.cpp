// The tokenizer's token level: operators from the input build the automaton,
// and the rest is scanned to its end. Whatever the bytes, scanning ends at the
// end of the input or with an exception of the library, never a fault; the
// table's transitions all lead to the start of a row, every token lies inside
// the input, and each token's id is a kind's, a reserved word's or an
// operator's.
//   byte 0: bit 0 registers the reserved words
//   up to the first line feed: operators separated by blanks (at most 32, of
//   at most 8 bytes each; longer ones are cut)
//   the rest: the text
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzzUtil.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmTokenizer.h"

namespace {

const int32 kKindBase = 1000;
const int32 kOperatorBase = 2000;
const int32 kReservedBase = 3000;
const size_t kMaxOperators = 32;
const size_t kMaxOperatorLength = 8;
const int kMaxTokens = 100000;

std::vector<std::string> TokenScanFuzzOperators(const std::string &line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= line.size() && out.size() < kMaxOperators) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) {
      end = line.size();
    }
    if (end > start) {
      out.push_back(line.substr(start, std::min(end - start, kMaxOperatorLength)));
    }
    start = end + 1;
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t flags = fuzz::TakeByte(&data, &size);
  std::string input = fuzz::Bytes(data, size);
  size_t lineEnd = input.find('\n');
  std::string line = lineEnd == std::string::npos ? input : input.substr(0, lineEnd);
  std::string text = lineEnd == std::string::npos ? "" : input.substr(lineEnd + 1);

  std::unique_ptr<ulm::TokenLib::Tokenizer> t(ulm::TokenLib::NewTokenizer());
  t->SetWhitespace(" \t\n\r");
  t->AddWordCharacters("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_%:-", "0123456789");
  t->SetQuoteCharacters("'", "\"");
  t->SetNumberCharacters("0123456789", "0123456789abcdefABCDEF");
  std::set<int32> ids;
  for (int32 kind = 0; kind < ulm::TokenLib::TOKEN_KINDS; kind++) {
    t->SetTokenId(kind, kKindBase + kind);
    ids.insert(kKindBase + kind);
  }
  if ((flags & 1) != 0) {
    static const char *const kWords[] = {"if", "while", "x", "0", ""};
    for (int32 i = 0; i < 5; i++) {
      t->AddReservedWord(kWords[i], kReservedBase + i);
      ids.insert(kReservedBase + i);
    }
  }
  std::vector<std::string> operators = TokenScanFuzzOperators(line);
  for (size_t i = 0; i < operators.size(); i++) {
    t->AddOperator(operators[i].c_str(), kOperatorBase + (int32)i);
    ids.insert(kOperatorBase + (int32)i);
  }
  t->BuildOperatorTable();

  const int32 *table = t->GetOperatorTable();
  int32 width = t->GetAlphabetSize();
  int32 length = t->GetOperatorTableLength();
  FUZZ_CHECK(length % width == 0);
  for (int32 i = 0; i < length; i++) {
    if (i % width != 0 && table[i] > 0) {
      FUZZ_CHECK(table[i] % width == 0 && table[i] < length);
    }
    FUZZ_CHECK(table[i] >= -(int32)operators.size() - 1);
  }

  std::unique_ptr<ulm::IO::Reader> reader(
      ulm::IO::NewStringReader(text.data(), (int32)text.size()));
  t->SetReader(reader.get());
  ulm::TokenLib::Token token;
  try {
    for (int i = 0; i < kMaxTokens; i++) {
      t->NextToken(token);
      FUZZ_CHECK(token.length >= 0 && (size_t)token.length <= text.size());
      FUZZ_CHECK(token.length <= token.capacity);
      FUZZ_CHECK(token.line >= 1 && token.column >= 1);
      FUZZ_CHECK(ids.count(token.id) == 1);
      if (token.id == kKindBase + ulm::TokenLib::TOKEN_END && token.length == 0) {
        break;
      }
    }
  } catch (ulm::Throwable *thrown) {
    ulm::Caught<> e(thrown);
    FUZZ_CHECK(e->GetMessage() != nullptr);
  }
  t->ClearToken(token);
  fuzz::EndInput();
  return 0;
}
