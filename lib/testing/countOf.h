// How often a piece of text stands in a longer one, overlapping places
// counted ("\nx\n" stands twice in "\nx\nx\n"): for log lines in tests.
#pragma once

#include <cstddef>
#include <string>

namespace qtest {

inline size_t CountOf(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    n++;
  }
  return n;
}

} // namespace qtest
