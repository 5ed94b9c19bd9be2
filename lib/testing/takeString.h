// A string that a function hands to its caller, taken into a std::string (NULL
// becomes "(null)") and freed, so that tests can compare it in one expression.
#pragma once

#include <cstdlib>
#include <string>

namespace qtest {

inline std::string Take(char *s) {
  std::string text = s != nullptr ? s : "(null)";
  free(s);
  return text;
}

} // namespace qtest
