// The binding's exception: a VMDB result code with its English text, or a
// message of the binding itself (code -1, "VMDB failure").
#pragma once

#include <string>

#include "apps/lib/cui/cuiError.h"
#include "lib/misc/basicTypes.h"

namespace vmdb {

class Error : public cui::Error {
 public:
  // The message is the code's text.
  explicit Error(int code);
  // Code -1.
  explicit Error(const std::string &message);
  // An empty message takes the code's text.
  Error(int code, const std::string &message);
  ~Error() override;

  virtual int GetCode() const;

 private:
  int32 code;
};

} // namespace vmdb
