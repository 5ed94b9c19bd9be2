// The model's exception: its message is kept as given and returned by what().
#include "apps/lib/cui/cuiError.h"

namespace cui {

Error::Error(const std::string &message) : message(message) {}

Error::~Error() {}

const char *Error::what() const noexcept {
  return message.c_str();
}

} // namespace cui
