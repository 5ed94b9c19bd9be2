// Value conversions. The reader is written out rather than taken from the
// stream library so that "-5" does not wrap into a huge unsigned number.
#include "apps/lib/vmdbLayout/vmdbValue.h"

#include <cctype>
#include <limits>

#include "apps/lib/vmdbLayout/vmdbError.h"

namespace vmdb {

namespace {

// The signed decimal number at the start of text (after white space), as a
// sign and a magnitude; FALSE when there are no digits or the magnitude does
// not fit 64 bits.
bool ValueReadNumber(const std::string &text, bool *negative, uint64 *magnitude) {
  size_t i = 0;
  while (i < text.size() && isspace((unsigned char)text[i])) {
    i++;
  }
  *negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    *negative = text[i] == '-';
    i++;
  }
  if (i >= text.size() || !isdigit((unsigned char)text[i])) {
    return false;
  }
  uint64 n = 0;
  for (; i < text.size() && isdigit((unsigned char)text[i]); i++) {
    uint64 digit = (uint64)(text[i] - '0');
    if (n > (std::numeric_limits<uint64>::max() - digit) / 10) {
      return false;
    }
    n = n * 10 + digit;
  }
  *magnitude = n;
  return true;
}

template <typename T>
bool ValueConvert(const std::string &text, T *out) {
  bool negative;
  uint64 magnitude;
  if (!ValueReadNumber(text, &negative, &magnitude)) {
    return false;
  }
  const uint64 max = (uint64)std::numeric_limits<T>::max();
  if (!negative) {
    if (magnitude > max) {
      return false;
    }
    *out = (T)magnitude;
    return true;
  }
  if (!std::numeric_limits<T>::is_signed) {
    if (magnitude != 0) {
      return false;
    }
    *out = 0;
    return true;
  }
  if (magnitude > max + 1) {
    return false;
  }
  // -(max + 1) is the type's minimum; written so that nothing overflows.
  *out = magnitude == max + 1 ? std::numeric_limits<T>::min() : (T)(-(int64)magnitude);
  return true;
}

} // namespace

Value::Value(const char *text) : text(text != NULL ? text : "") {}

Value::Value(const std::string &text) : text(text) {}

Value::Value(int number) : text(std::to_string(number)) {}

Value::Value(int64 number) : text(std::to_string((long long)number)) {}

Value::Value(bool flag) : text(flag ? "1" : "0") {}

Value::operator std::string() const {
  return text;
}

Value::operator int() const {
  int n;
  if (!ValueConvert(text, &n)) {
    throw Error("Value::operator int(): unable to convert value '" + text + "' to int");
  }
  return n;
}

Value::operator unsigned() const {
  unsigned n;
  if (!ValueConvert(text, &n)) {
    throw Error("Value::operator unsigned int(): unable to convert value '" + text +
                "' to unsigned int");
  }
  return n;
}

Value::operator int64() const {
  int64 n;
  if (!ValueConvert(text, &n)) {
    throw Error("Value::operator int64(): unable to convert value '" + text + "' to int64");
  }
  return n;
}

Value::operator bool() const {
  return static_cast<int>(*this) != 0;
}

} // namespace vmdb
