// VMDB errors: the code's fixed text unless a message is given.
#include "apps/lib/vmdbLayout/vmdbError.h"

#include "lib/vmdb/vmdbResult.h"

namespace vmdb {

Error::Error(int code) : cui::Error(Vmdb_GetErrorText(code)), code(code) {}

Error::Error(const std::string &message) : cui::Error(message), code(VMDB_E_FAIL) {}

Error::Error(int code, const std::string &message)
    : cui::Error(message.empty() ? std::string(Vmdb_GetErrorText(code)) : message), code(code) {}

Error::~Error() {}

int Error::GetCode() const {
  return code;
}

} // namespace vmdb
