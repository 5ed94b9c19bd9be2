// A node value as the database holds it: text. The typed views are computed
// from the text at every conversion; numbers are written in decimal and
// booleans as "1" and "0". A text that does not read as the asked type raises
// a vmdb::Error (code -1) naming the text.
#pragma once

#include <string>

#include "lib/misc/basicTypes.h"

namespace vmdb {

class Value {
 public:
  Value(const char *text); // NULL is the empty text
  Value(const std::string &text);
  Value(int number);
  Value(int64 number);
  Value(bool flag);

  operator std::string() const;
  // Leading white space is skipped, then a sign and decimal digits are read;
  // whatever follows the digits is ignored. No digits, or a number outside the
  // type's range, raises.
  operator int() const;
  operator unsigned() const;
  operator int64() const;
  // Through operator int: not 0.
  operator bool() const;

 private:
  std::string text;
};

} // namespace vmdb
