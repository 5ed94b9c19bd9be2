// The automation library's failures as the object layers see them: an
// exception that carries the library's error code beside the code's text, so
// that a caller that catches cui::Error shows the text and one that needs the
// code asks for it.
#pragma once

#include <string>

#include "apps/lib/cui/cuiError.h"
#include "lib/misc/basicTypes.h"

namespace quillon {

// The code's text in the current locale; a code the library has no text for
// reads as its generic failure, "Internal error".
std::string GetErrorText(int code);

class Error : public cui::Error {
 public:
  // The message is the code's text; the code is kept as given, also when it
  // has no text of its own.
  explicit Error(int code);
  // Code 1, the library's generic failure.
  explicit Error(const std::string &message);
  ~Error() override;

  virtual int GetCode() const;

 private:
  int32 code;
};

} // namespace quillon
