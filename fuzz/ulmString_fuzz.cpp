// The string parsers of the ulm library: numbers in decimal and hexadecimal (32
// and 64 bits), base64 and node paths, each given the whole input as a borrowed
// string of exactly its length (so that a read past the length is seen). They
// raise only the exceptions they name, and what they give back holds:
// a number formatted again parses to itself, decoded bytes encode and decode to
// themselves, and the parts of a path refer into the path.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzUtil.h"
#include "lib/ulm/ulmException.h"
#include "lib/ulm/ulmString.h"

using ulm::StringLib::REFER;
using ulm::StringLib::String;

namespace {

// Runs call; TRUE when it returned, FALSE when it raised an E (or a subclass).
// Any other exception is a fault of the parser.
template <class E, class F>
bool UlmFuzzRuns(F call) {
  try {
    call();
    return true;
  } catch (E *thrown) {
    ulm::Caught<E> e(thrown);
    FUZZ_CHECK(e->GetMessage() != nullptr);
    return false;
  } catch (ulm::Throwable *thrown) {
    ulm::Caught<> e(thrown);
    fprintf(stderr, "an exception the parser does not name: %s\n", e->GetMessage());
    const bool namedException = false;
    FUZZ_CHECK(namedException);
  }
  return false;
}

std::string UlmFuzzText(const String &s) {
  return std::string(s.GetChars(), (size_t)s.GetLength());
}

// A part of a path lies inside the path's characters.
bool UlmFuzzInside(const String &part, const char *chars, int32 length) {
  return part.IsEmpty() ||
         (part.GetChars() >= chars && part.GetChars() + part.GetLength() <= chars + length);
}

void UlmFuzzNumbers(const char *chars, int32 length) {
  int32 v32 = 0;
  if (UlmFuzzRuns<ulm::NumberFormatException>(
          [&] { v32 = ulm::StringLib::ParseInt(chars, length); })) {
    String printed;
    ulm::StringLib::FormatInt(v32, printed);
    FUZZ_CHECK(ulm::StringLib::ParseInt(printed) == v32);
  }
  if (UlmFuzzRuns<ulm::NumberFormatException>(
          [&] { v32 = ulm::StringLib::ParseHex(chars, length); })) {
    String printed;
    ulm::StringLib::FormatHex((uint32)v32, printed);
    // "%08x" of a negative value reads back beyond the 32-bit range.
    if (v32 >= 0) {
      FUZZ_CHECK(ulm::StringLib::ParseHex(printed) == v32);
    }
  }
  int64 v64 = 0;
  if (UlmFuzzRuns<ulm::NumberFormatException>(
          [&] { v64 = ulm::StringLib::ParseInt64(chars, length); })) {
    String printed;
    ulm::StringLib::FormatInt64(v64, printed);
    FUZZ_CHECK(ulm::StringLib::ParseInt64(printed.GetChars(), printed.GetLength()) == v64);
  }
  uint64 h64 = 0;
  if (UlmFuzzRuns<ulm::NumberFormatException>(
          [&] { h64 = ulm::StringLib::ParseHex64(chars, length); })) {
    String printed;
    ulm::StringLib::FormatHex64(h64, printed);
    FUZZ_CHECK(ulm::StringLib::ParseHex64(printed.GetChars(), printed.GetLength()) == h64);
  }
}

void UlmFuzzBase64(const char *chars, int32 length) {
  int32 room = 0;
  if (!UlmFuzzRuns<ulm::RuntimeException>(
          [&] { ulm::StringLib::Base64Decode(chars, length, nullptr, room); })) {
    return;
  }
  FUZZ_CHECK(room == length / 4 * 3);
  // Exactly the room the size query asked for, and one byte less.
  std::vector<uint8> bytes((size_t)room + (room == 0 ? 1 : 0));
  int32 got = room;
  if (!UlmFuzzRuns<ulm::RuntimeException>(
          [&] { ulm::StringLib::Base64Decode(chars, length, bytes.data(), got); })) {
    return;
  }
  FUZZ_CHECK(got >= 0 && got <= room && got + 2 >= room);
  if (room > 0) {
    std::vector<uint8> small((size_t)room - 1);
    int32 less = room - 1;
    FUZZ_CHECK(!UlmFuzzRuns<ulm::RuntimeException>(
        [&] { ulm::StringLib::Base64Decode(chars, length, small.data(), less); }));
  }
  // Encoded again and decoded, the bytes come back.
  int32 need = 0;
  ulm::StringLib::Base64Encode(bytes.data(), got, nullptr, need);
  FUZZ_CHECK(need == (got + 2) / 3 * 4);
  std::string text((size_t)need, '\0');
  ulm::StringLib::Base64Encode(bytes.data(), got, &text[0], need);
  std::vector<uint8> back((size_t)need / 4 * 3 + 1);
  int32 backLength = (int32)back.size();
  ulm::StringLib::Base64Decode(text.data(), need, back.data(), backLength);
  FUZZ_CHECK(backLength == got && memcmp(back.data(), bytes.data(), (size_t)got) == 0);
}

void UlmFuzzPath(const char *chars, int32 length) {
  String path(REFER, chars, length);
  String name, rest;
  int32 index = -1;
  if (UlmFuzzRuns<ulm::NumberFormatException>(
          [&] { ulm::StringLib::SplitPath(path, name, index, rest); })) {
    FUZZ_CHECK(UlmFuzzInside(name, chars, length) && UlmFuzzInside(rest, chars, length));
    FUZZ_CHECK(name.IsEmpty() || memchr(name.GetChars(), '/', (size_t)name.GetLength()) == nullptr);
    FUZZ_CHECK(rest.IsEmpty() || rest.GetChars()[0] != '/');
  }
  String last;
  bool walked = UlmFuzzRuns<ulm::NumberFormatException>(
      [&] { ulm::StringLib::LastPathComponent(path, last); });
  if (walked) {
    FUZZ_CHECK(UlmFuzzInside(last, chars, length));
  }
  // The same on an owned copy that receives its own results.
  String owned(ulm::StringLib::COPY, chars, length);
  int32 ownedIndex = -1;
  UlmFuzzRuns<ulm::NumberFormatException>(
      [&] { ulm::StringLib::SplitPath(owned, name, ownedIndex, owned); });
  String again(ulm::StringLib::COPY, chars, length);
  if (UlmFuzzRuns<ulm::NumberFormatException>(
          [&] { ulm::StringLib::LastPathComponent(again, again); })) {
    FUZZ_CHECK(walked && UlmFuzzText(again) == UlmFuzzText(last));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A String's length is an int32.
  int32 length = size > (size_t)INT32_MAX ? INT32_MAX : (int32)size;
  const char *chars = reinterpret_cast<const char *>(data);
  UlmFuzzNumbers(chars, length);
  UlmFuzzBase64(chars, length);
  UlmFuzzPath(chars, length);
  fuzz::EndInput();
  return 0;
}
