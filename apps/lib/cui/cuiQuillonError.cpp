// Automation errors: the library's text of the code, kept with the code.
#include "apps/lib/cui/cuiQuillonError.h"

#include <cstdlib>

#include "apps/lib/quillon/quillonError.h"

namespace quillon {

std::string GetErrorText(int code) {
  char *text = Quillon_GetErrorText(code);
  std::string result = text != NULL ? text : "";
  free(text);
  return result;
}

Error::Error(int code) : cui::Error(GetErrorText(code)), code(code) {}

Error::Error(const std::string &message) : cui::Error(message), code(QUILLON_FAIL) {}

Error::~Error() {}

int Error::GetCode() const {
  return code;
}

} // namespace quillon
