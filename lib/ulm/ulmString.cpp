// Strings that own or borrow their characters, and the functions on them. A
// borrowed string may end without a NUL at its length, so every search and
// comparison here is bounded by lengths, and strtol reads a NUL-terminated copy.
#include "lib/ulm/ulmString.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/misc/base64.h"
#include "lib/ulm/ulmIO.h"

namespace ulm {
namespace StringLib {

// --- String ---------------------------------------------------------------

void String::MakeCopy(const char *from, int32 count) {
  // The old array is not freed here: the caller must have freed it or kept its pointer, as Take
  // does. count must not be negative. The extra byte makes a copied string end in a NUL, which a
  // borrowed or adopted one need not do.
  char *a = new char[(size_t)count + 1];
  memcpy(a, from, (size_t)count);
  a[count] = '\0';
  state = ADOPT;
  array = a;
  chars = a;
  length = count;
}

// Frees what the string owns and leaves it empty.
void String::Release() {
  if (state == ADOPT) {
    delete[] array;
  }
  state = REFER;
  chars = "";
  array = nullptr;
  length = 0;
}

// The common step of every assignment: the new text is made before the old one
// is freed, so from may point into this string. mode ADOPT takes the array over
// when adoptIsOwning, else copies; REFER borrows; anything else copies.
void String::Take(int mode, const char *from, int32 count, Bool adoptIsOwning) {
  if (from == nullptr || count <= 0) {
    // When from is this string's own array, Release below frees it; freeing it here too would do
    // so twice.
    if (mode == ADOPT && adoptIsOwning && from != nullptr && from != array) {
      delete[] from; // an adopted empty array is still ours to free
    }
    Release();
    return;
  }
  if (mode == ADOPT && adoptIsOwning) {
    // Adopting the array already owned only changes the length; Release would free the text that
    // is being kept.
    if (from != array) {
      Release();
    }
    state = ADOPT;
    array = const_cast<char *>(from);
    chars = from;
    length = count;
    return;
  }
  if (mode == REFER) {
    if (state == ADOPT && from >= array && from < array + length) {
      // Borrowing our own array would leave nobody owning it: keep a copy.
      mode = COPY;
    } else {
      Release();
      chars = from;
      length = count;
      return;
    }
  }
  char *old = state == ADOPT ? array : nullptr;
  MakeCopy(from, count);
  delete[] old;
}

// Starts empty through String(), so that Take finds a valid state. After an ADOPT from an owner,
// other still shows the same text but only borrows it, so it must not be read once this string has
// freed the array. If other is itself a borrower, there is nothing to take over and ADOPT copies.
String::String(int mode, String &other) : String() {
  if (mode == ADOPT && other.state == ADOPT) {
    // Take the array; other keeps referring to it.
    state = ADOPT;
    array = other.array;
    chars = other.chars;
    length = other.length;
    other.state = REFER;
    other.array = nullptr;
    return;
  }
  Take(mode == REFER ? REFER : COPY, other.chars, other.length, FALSE);
}

String::String(int mode, const String &other) : String() {
  Take(mode == REFER ? REFER : COPY, other.chars, other.length, FALSE);
}

String::String(const String &other) : String() {
  Take(COPY, other.chars, other.length, FALSE);
}

String::String(String &&other) noexcept
    : state(other.state), chars(other.chars), array(other.array), length(other.length) {
  other.state = REFER;
  other.chars = "";
  other.array = nullptr;
  other.length = 0;
}

String &String::operator=(const String &other) {
  if (this != &other) {
    Take(COPY, other.chars, other.length, FALSE);
  }
  return *this;
}

String &String::operator=(String &&other) noexcept {
  if (this != &other) {
    // Frees the old array first, so other must not borrow from this string. SplitPath makes copies
    // for that reason when an output is also its input.
    Release();
    state = other.state;
    chars = other.chars;
    array = other.array;
    length = other.length;
    other.state = REFER;
    other.chars = "";
    other.array = nullptr;
    other.length = 0;
  }
  return *this;
}

String::~String() {
  if (state == ADOPT) {
    delete[] array;
  }
}

// An ADOPT array must come from new[], since delete[] frees it, and it is taken over even if count
// is 0. Reset does the same.
void String::Init(int mode, const char *from, int32 count) {
  Take(mode, from, count, TRUE);
}

void String::Reset(int mode, const char *from, int32 count) {
  Take(mode, from, count, TRUE);
}

// Does not take the array over: ADOPT copies, and the caller still has to free its own.
void String::Assign(int mode, const char *from, int32 count) {
  Take(mode == REFER ? REFER : COPY, from, count, FALSE);
}

void String::Assign(int mode, String &other) {
  if (this == &other) {
    return;
  }
  if (mode == ADOPT && other.state == ADOPT) {
    Release();
    state = ADOPT;
    array = other.array;
    chars = other.chars;
    length = other.length;
    other.state = REFER;
    other.array = nullptr;
    return;
  }
  Take(mode == REFER ? REFER : COPY, other.chars, other.length, FALSE);
}

void String::Assign(int mode, const String &other) {
  if (this == &other) {
    return;
  }
  Take(mode == REFER ? REFER : COPY, other.chars, other.length, FALSE);
}

void String::Clear() {
  Release();
}

void String::CheckIndex(int32 index) const {
  // length itself is allowed: it is the place just past the last character, from which a search
  // finds nothing.
  if (index < 0 || index > length) {
    throw new IndexOutOfBoundsException();
  }
}

static IndexOutOfBoundsException *StringIndexException(int32 index) {
  char text[16];
  snprintf(text, sizeof text, "%d", index);
  return new IndexOutOfBoundsException(text);
}

// last is inclusive: 1 to 3 of "hello" is "ell", 3 - 1 + 1 characters. The checks leave at least
// one character, so an empty range cannot be asked for, and an empty source raises. source may be
// this string, because Take copes with a from inside its own array.
void String::Substring(int mode, const String &source, int32 first, int32 last) {
  if (first < 0 || first > last) {
    throw StringIndexException(first);
  }
  if (last >= source.length) {
    throw StringIndexException(last);
  }
  Take(mode == REFER ? REFER : COPY, source.chars + first, last - first + 1, FALSE);
}

// An owner hands over its array without copying and keeps a borrowed view of it, valid until the
// caller frees the array. A borrower hands out a copy. Either way the caller owns the result and
// frees it with DeleteArray.
char *String::Detach() {
  if (state == ADOPT) {
    state = REFER;
    char *a = array;
    array = nullptr;
    return a;
  }
  return CopyChars();
}

char *String::CopyChars() const {
  return CopyRange(chars, 0, length);
}

int32 String::IndexOf(char c) const {
  return IndexOf(c, 0);
}

int32 String::IndexOf(char c, int32 from) const {
  CheckIndex(from);
  const void *hit = memchr(chars + from, (unsigned char)c, (size_t)(length - from));
  return hit == nullptr ? -1 : (int32)((const char *)hit - chars);
}

// The first position at or after from where needle (count bytes) matches.
static int32 StringFind(const char *chars, int32 length, const char *needle, int32 count) {
  // An empty needle matches at 0. The test also keeps needle[0] below from being read when there
  // is no first byte.
  if (count == 0) {
    return 0;
  }
  for (int32 i = 0; i + count <= length; i++) {
    if (chars[i] == needle[0] && memcmp(chars + i, needle, (size_t)count) == 0) {
      return i;
    }
  }
  return -1;
}

static int32 StringFindLast(const char *chars, int32 length, const char *needle, int32 count) {
  // A needle longer than the text gives a negative start and so -1. An empty needle matches at
  // length, not at 0 as in StringFind.
  for (int32 i = length - count; i >= 0; i--) {
    if (memcmp(chars + i, needle, (size_t)count) == 0) {
      return i;
    }
  }
  return -1;
}

static int32 StringFindAny(const char *chars, int32 length, const char *set, int32 count) {
  for (int32 i = 0; i < length; i++) {
    if (memchr(set, (unsigned char)chars[i], (size_t)count) != nullptr) {
      return i;
    }
  }
  return -1;
}

int32 String::IndexOf(const char *needle) const {
  return StringFind(chars, length, needle, Length(needle));
}

int32 String::IndexOf(const String &needle) const {
  return StringFind(chars, length, needle.chars, needle.length);
}

int32 String::IndexOfAny(const char *set) const {
  return StringFindAny(chars, length, set, Length(set));
}

int32 String::IndexOfAny(const String &set) const {
  return StringFindAny(chars, length, set.chars, set.length);
}

int32 String::LastIndexOf(char c) const {
  for (int32 i = length - 1; i >= 0; i--) {
    if (chars[i] == c) {
      return i;
    }
  }
  return -1;
}

int32 String::LastIndexOf(const char *needle) const {
  return StringFindLast(chars, length, needle, Length(needle));
}

int32 String::LastIndexOf(const String &needle) const {
  return StringFindLast(chars, length, needle.chars, needle.length);
}

Bool String::RegionMatches(int32 offset, const char *text, int32 count) const {
  // The sum is made in 64 bits: offset 2147483647 with count 1 would overflow 32 bits. text may be
  // shorter than count, since strncmp stops at its NUL.
  if (offset < 0 || count < 0 || (int64)offset + count > length) {
    return FALSE;
  }
  return strncmp(chars + offset, text, (size_t)count) == 0;
}

// --- NUL-terminated strings -----------------------------------------------------

int32 Length(const char *s) {
  return s == nullptr ? 0 : (int32)strlen(s);
}

Bool Equals(const char *a, const char *b) {
  return strcmp(a, b) == 0;
}

int Compare(const char *a, const char *b) {
  return strcmp(a, b);
}

// strncmp over count bytes of a (aLength bytes) and b (bLength bytes), where
// a string ends at its length as if a NUL stood there.
static int StringCompareBounded(const char *a, int32 aLength, const char *b, int32 bLength,
                                int32 count) {
  for (int32 i = 0; i < count; i++) {
    // Bytes are compared unsigned, so 0x80 sorts after 'z'. Past its length a string reads as 0:
    // "ab" against "abc" with count 3 gives 0 - 'c', which is negative.
    unsigned char ca = i < aLength ? (unsigned char)a[i] : 0;
    unsigned char cb = i < bLength ? (unsigned char)b[i] : 0;
    if (ca != cb) {
      return ca - cb;
    }
    if (ca == 0) {
      return 0;
    }
  }
  return 0;
}

int Compare(const String &a, const String &b) {
  // Only the common part is compared first, and length decides a tie: "ab" and "abc" agree over 2
  // bytes, so the shorter one gives -1.
  int32 shorter = a.GetLength() < b.GetLength() ? a.GetLength() : b.GetLength();
  int r = StringCompareBounded(a.GetChars(), a.GetLength(), b.GetChars(), b.GetLength(), shorter);
  if (r != 0 || a.GetLength() == b.GetLength()) {
    return r;
  }
  return a.GetLength() < b.GetLength() ? -1 : 1;
}

int CompareN(const String &a, const String &b, int32 count) {
  return StringCompareBounded(a.GetChars(), a.GetLength(), b.GetChars(), b.GetLength(), count);
}

int CompareN(const String &a, const char *b, int32 count) {
  int32 bLength = (int32)strnlen(b, count < 0 ? 0 : (size_t)count);
  return StringCompareBounded(a.GetChars(), a.GetLength(), b, bLength, count);
}

char *NewArray(int32 size) {
  return new char[size < 1 ? 1 : (size_t)size];
}

char *NewZeroedArray(int32 size) {
  return new char[size < 1 ? 1 : (size_t)size]();
}

void DeleteArray(char *array) {
  delete[] array;
}

char *Duplicate(const char *s) {
  return CopyRange(s, 0, Length(s));
}

char *CopyRange(const char *chars, int32 offset, int32 count) {
  char *a = new char[(size_t)count + 1];
  if (count > 0) {
    memcpy(a, chars + offset, (size_t)count);
  }
  a[count] = '\0';
  return a;
}

static char *StringJoin(const char *a, int32 aLength, const char *b, int32 bLength) {
  char *r = new char[(size_t)aLength + bLength + 1];
  if (aLength > 0) {
    memcpy(r, a, (size_t)aLength);
  }
  if (bLength > 0) {
    memcpy(r + aLength, b, (size_t)bLength);
  }
  r[aLength + bLength] = '\0';
  return r;
}

char *Concat(const char *a, const char *b) {
  return StringJoin(a, Length(a), b, Length(b));
}

char *Concat(const String &a, const String &b) {
  return StringJoin(a.GetChars(), a.GetLength(), b.GetChars(), b.GetLength());
}

static void StringJoinInto(String &out, const char *a, int32 aLength, const char *b,
                           int32 bLength) {
  // The text is joined before out is touched, so out may be a or b, as in Concat(s, s, "x"). ADOPT
  // then passes the new array on without a second copy.
  char *joined = StringJoin(a, aLength, b, bLength);
  int32 n = aLength + bLength;
  if (n == 0) {
    delete[] joined;
    out.Clear();
    return;
  }
  out.Reset(ADOPT, joined, n);
}

void Concat(String &out, const char *a, const String &b) {
  StringJoinInto(out, a, Length(a), b.GetChars(), b.GetLength());
}

void Concat(String &out, const String &a, const char *b) {
  StringJoinInto(out, a.GetChars(), a.GetLength(), b, Length(b));
}

void Concat(String &out, const String &a, const String &b) {
  StringJoinInto(out, a.GetChars(), a.GetLength(), b.GetChars(), b.GetLength());
}

void Concat(String &out, const char *a, const char *b) {
  StringJoinInto(out, a, Length(a), b, Length(b));
}

int32 IndexOf(const char *s, char c) {
  const char *hit = strchr(s, c);
  return hit == nullptr ? -1 : (int32)(hit - s);
}

int32 LastIndexOf(const char *s, char c) {
  const char *hit = strrchr(s, c);
  return hit == nullptr ? -1 : (int32)(hit - s);
}

int32 IndexOf(const char *s, const char *needle) {
  const char *hit = strstr(s, needle);
  return hit == nullptr ? -1 : (int32)(hit - s);
}

int32 LastIndexOf(const char *s, const char *needle) {
  return StringFindLast(s, Length(s), needle, Length(needle));
}

int32 Hash(const char *chars, int32 length) {
  uint32 h = 0;
  for (int32 i = 0; i < length; i++) {
    // int8 makes the result the same whether char is signed or not, and uint32 lets the product
    // wrap. "ab" gives 97 * 31 + 98 = 3105. The mask below clears the sign bit, so the hash is not
    // negative.
    h = h * 31 + (uint32)(int32)(int8)chars[i];
  }
  return (int32)(h & 0x7FFFFFFF);
}

// --- Numbers --------------------------------------------------------------------

static Bool StringIsTrailingBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static int32 StringParseLong(const char *chars, int32 length, int base) {
  std::string text(chars, length < 0 ? 0 : (size_t)length);
  const char *start = text.c_str();
  char *end = nullptr;
  // strtol sets errno only on failure, so an old ERANGE would otherwise be taken for an overflow.
  errno = 0;
  long value = strtol(start, &end, base);
  Bool overflow = errno == ERANGE;
  const char *p = end;
  // strtol stops at the first character it cannot use, or at a NUL within the text. If that is
  // before stop, the rest must be blanks: "12 \n" gives 12, "12a" raises NumberFormatException. An
  // empty text leaves nothing over and gives 0.
  const char *stop = start + text.size();
  while (p < stop && StringIsTrailingBlank(*p)) {
    p++;
  }
  // Where long has 64 bits, strtol accepts 3000000000 without ERANGE, so the int32 range is tested
  // as well. Range comes before format: "99999999999x" raises NumberRangeException.
  if (overflow || value < INT32_MIN || value > INT32_MAX) {
    throw new NumberRangeException();
  }
  if (p < stop) {
    throw new NumberFormatException(end);
  }
  return (int32)value;
}

int32 ParseInt(const char *chars, int32 length) {
  return StringParseLong(chars, length, 10);
}

int32 ParseHex(const char *chars, int32 length) {
  return StringParseLong(chars, length, 16);
}

int32 ParseInt(const String &text) {
  return ParseInt(text.GetChars(), text.GetLength());
}

int32 ParseHex(const String &text) {
  return ParseHex(text.GetChars(), text.GetLength());
}

int64 ParseInt64(const char *chars, int32 length) {
  int32 i = 0;
  Bool negative = FALSE;
  if (length > 0 && (chars[0] == '+' || chars[0] == '-')) {
    negative = chars[0] == '-';
    i = 1;
  }
  // Collected as an unsigned value because the magnitude of the smallest int64,
  // 9223372036854775808, does not fit in an int64. 0 - value then wraps to the negative number.
  uint64 value = 0;
  for (; i < length; i++) {
    char c = chars[i];
    if (c < '0' || c > '9') {
      throw new NumberFormatException(chars + i, length - i);
    }
    value = value * 10 + (uint64)(c - '0');
  }
  return (int64)(negative ? 0 - value : value);
}

uint64 ParseHex64(const char *chars, int32 length) {
  int32 i = 0;
  // The prefix is skipped only when a character follows it: "0x1f" gives 31, while "0x" raises at
  // its x. "0X" is not accepted.
  if (length >= 3 && chars[0] == '0' && chars[1] == 'x') {
    i = 2;
  }
  uint64 value = 0;
  for (; i < length; i++) {
    char c = chars[i];
    uint64 digit;
    if (c >= '0' && c <= '9') {
      digit = (uint64)(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = (uint64)(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = (uint64)(c - 'A' + 10);
    } else {
      throw new NumberFormatException(chars + i, length - i);
    }
    value = value * 16 + digit;
  }
  return value;
}

static void StringPrintInto(String &out, const char *fmt, ...) PRINTF_DECL(2, 3);

static void StringPrintInto(String &out, const char *fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  // vsnprintf returns the length the text needs, even if it was cut. A result of 512 or more
  // therefore leads to a second run into an array of that length plus one.
  int n = vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (n < 0) {
    n = 0;
  }
  if ((size_t)n < sizeof text) {
    out.Reset(COPY, text, n);
    return;
  }
  // Only "%f" of a huge value gets here.
  char *big = new char[(size_t)n + 1];
  va_start(args, fmt);
  vsnprintf(big, (size_t)n + 1, fmt, args);
  va_end(args);
  out.Reset(ADOPT, big, n);
}

void FormatInt(int32 value, String &out) {
  StringPrintInto(out, "%d", value);
}

void FormatHex(uint32 value, String &out) {
  StringPrintInto(out, "%08x", value);
}

void FormatPointer(const void *value, String &out) {
  StringPrintInto(out, "%8p", value);
}

void FormatUnsigned(uint32 value, String &out) {
  StringPrintInto(out, "%u", value);
}

void FormatInt64(int64 value, String &out) {
  StringPrintInto(out, "%lld", (long long)value);
}

void FormatHex64(uint64 value, String &out) {
  StringPrintInto(out, "%016llx", (unsigned long long)value);
}

void FormatFloat(float value, String &out) {
  StringPrintInto(out, "%f", (double)value);
}

void FormatObjectName(String &out, const void *address, const char *className) {
  StringPrintInto(out, "%s@%8p", className, address);
}

// --- Base64 ---------------------------------------------------------------------

void Base64Encode(const uint8 *source, int32 sourceLength, char *target, int32 &targetLength) {
  if (sourceLength < 0) {
    sourceLength = 0;
  }
  // Each started group of 3 bytes becomes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8. The sum
  // is made in 64 bits, because the text of a long source exceeds an int32.
  int64 need = ((int64)sourceLength + 2) / 3 * 4;
  if (need > INT32_MAX) {
    throw NewRuntimeException("target buffer too small");
  }
  if (target == nullptr) {
    targetLength = (int32)need;
    return;
  }
  if (targetLength < need) {
    throw NewRuntimeException("target buffer too small");
  }
  if (sourceLength > 0) {
    // The coder ends its text with a NUL, for which target need not have
    // room: the last group goes through a small buffer.
    int32 tail = sourceLength % 3 == 0 ? 3 : sourceLength % 3;
    // tail is 1 to 3 bytes, not 0, so head is a multiple of 3 and its text needs no padding. For 4
    // bytes head is 3 and tail 1: the first call writes 4 characters and a NUL, and memcpy puts
    // the last 4 over that NUL.
    int32 head = sourceLength - tail;
    size_t n;
    if (head > 0) {
      Base64_Encode(source, (size_t)head, target, (size_t)need, &n);
    }
    char last[5];
    Base64_Encode(source + head, (size_t)tail, last, sizeof last, &n);
    memcpy(target + need - 4, last, 4);
  }
  targetLength = (int32)need;
}

void Base64Decode(const char *source, int32 sourceLength, uint8 *target, int32 &targetLength) {
  if (sourceLength < 0 || sourceLength % 4 != 0) {
    throw NewRuntimeException("sourceLen not a multiple of 4");
  }
  // The size before padding is taken off: "TWE=" holds 2 bytes, yet target must have room for 3.
  // targetLength is set to the bytes really decoded at the end.
  int32 decoded = sourceLength / 4 * 3;
  if (target == nullptr) {
    targetLength = decoded;
    return;
  }
  if (targetLength < decoded) {
    throw NewRuntimeException("target buffer too small");
  }
  // "=" ends the text: only the last one or two characters may be padding.
  int32 pad = 0;
  if (sourceLength > 0 && source[sourceLength - 1] == '=') {
    pad = source[sourceLength - 2] == '=' ? 2 : 1;
  }
  // The second test refuses an '=' before the padding, as in "TQ==TWE=".
  if (!Base64_IsValid(source, (size_t)sourceLength) ||
      memchr(source, '=', (size_t)(sourceLength - pad)) != nullptr) {
    throw NewRuntimeException("bad character");
  }
  size_t n = 0;
  if (sourceLength > 0) {
    std::string text(source, (size_t)sourceLength);
    Base64_Decode(text.c_str(), target, (size_t)targetLength, &n);
  }
  targetLength = (int32)n;
}

// --- Node paths -----------------------------------------------------------------

void SplitPath(const String &path, String &name, int32 &index, String &rest) {
  // For "/a[2]/b" the leading slash is skipped, name is "a", index 2 and rest "b". Without
  // brackets index is 0. An empty path or one of slashes only clears name and rest but leaves
  // index as it was.
  const char *p = path.GetChars();
  int32 length = path.GetLength();
  int32 i = 0;
  while (i < length && p[i] == '/') {
    i++;
  }
  if (i == length) {
    name.Clear();
    rest.Clear();
    return;
  }
  int32 start = i;
  while (i < length && p[i] != '/' && p[i] != '[') {
    i++;
  }
  // name and rest may be path itself: read everything before either changes.
  int32 nameLength = i - start;
  int32 value = 0;
  if (i < length && p[i] == '[') {
    int32 open = i + 1;
    int32 close = open;
    while (close < length && p[close] != ']') {
      close++;
    }
    if (close == length) {
      throw new NumberRangeException();
    }
    value = ParseInt(p + open, close - open);
    i = close + 1;
  }
  while (i < length && p[i] == '/') {
    i++;
  }
  // Outputs that are path itself and own it cannot refer into it.
  int mode = path.IsOwned() && (&name == &path || &rest == &path) ? COPY : REFER;
  // With REFER both results point into path's characters, so they are good only as long as that
  // text lives. Assigning an output that is an owning path frees its array, hence both results are
  // copied then, not only the aliased one.
  String newName(mode, p + start, nameLength);
  String newRest(mode, p + i, length - i);
  index = value;
  name = std::move(newName);
  rest = std::move(newRest);
}

void LastPathComponent(const String &path, String &name) {
  Bool aliased = &name == &path;
  String own;
  if (aliased) {
    own = path; // name changes below; keep the text the steps refer to
  }
  String rest(REFER, aliased ? own : path);
  String step, last;
  int32 index = 0;
  // Each round drops one component and moves rest on, until the final one is left in last:
  // "a/b[1]/" gives "a", then "b". The index is parsed but not passed on.
  while (!rest.IsEmpty()) {
    SplitPath(rest, step, index, rest);
    last = std::move(step);
  }
  // last refers into own, which dies at the return, so an aliased name needs a copy. Otherwise
  // name borrows from path and must not outlive its text.
  if (aliased) {
    name.Assign(COPY, last);
  } else {
    name = std::move(last);
  }
}

// --- XML escaping ---------------------------------------------------------------

void WriteEscaped(IO::Writer *writer, const String &text) {
  static const char kHex[] = "0123456789abcdef";
  const char *p = text.GetChars();
  int32 length = text.GetLength();
  int32 run = 0; // start of the pending run of unchanged bytes
  for (int32 i = 0; i < length; i++) {
    unsigned char c = (unsigned char)p[i];
    const char *ref = nullptr;
    char escape[3];
    switch (c) {
    case '<':
      ref = "&lt;";
      break;
    case '>':
      ref = "&gt;";
      break;
    case '&':
      ref = "&amp;";
      break;
    case '\'':
      ref = "&apos;";
      break;
    case '"':
      ref = "&quot;";
      break;
    default:
      if (c >= 32 || c == '\t' || c == '\n' || c == '\r') {
        continue;
      }
      escape[0] = '%';
      escape[1] = kHex[c >> 4];
      escape[2] = kHex[c & 0xF];
      break;
    }
    // The run before the escaped character goes out first: for "a<b" the writes are "a", "&lt;"
    // and, after the loop, "b".
    if (i > run) {
      writer->Write(p + run, i - run);
    }
    if (ref != nullptr) {
      writer->Write(ref, (int32)strlen(ref));
    } else {
      writer->Write(escape, 3);
    }
    run = i + 1;
  }
  if (length > run) {
    writer->Write(p + run, length - run);
  }
}

void Escape(const String &text, String &out) {
  std::unique_ptr<IO::StringWriter> writer(IO::NewStringWriter((int32)(text.GetLength() * 1.2)));
  WriteEscaped(writer.get(), text);
  // out is set only after text has been read to its end, so both may be the same string.
  writer->GetString(ADOPT, out);
}

} // namespace StringLib

// For a chain A, B, C the destructor of A deletes B with its next set to null and then C the same
// way, so each nested destructor finds nothing to do.
Throwable::TraceEntry::~TraceEntry() {
  // Unlink each follower before destroying it, so a long chain never recurses.
  while (next != nullptr) {
    TraceEntry *e = next;
    next = e->next;
    e->next = nullptr;
    delete e;
  }
}

} // namespace ulm
