// What the host's ls command takes from a client: a file-name filter (the
// bytes before the first NUL) and the names it is matched against (the rest,
// one per NUL). Every filter compiles, and it matches a name exactly when the
// name is the filter with each "*" standing for any run of bytes.
#include <cstring>
#include <string>

#include "fuzz/fuzzUtil.h"
#include "lib/vmhostsvcs/vmhsUtilFileInt.h"

namespace {

// The filter's meaning, without an expression: "*" any run, all else itself.
bool FuzzGlobMatches(const std::string &filter, const std::string &name) {
  size_t f = 0, n = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (f < filter.size() && filter[f] == '*') {
      star = f++;
      mark = n;
    } else if (f < filter.size() && filter[f] == name[n]) {
      f++;
      n++;
    } else if (star != std::string::npos) {
      f = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (f < filter.size() && filter[f] == '*') {
    f++;
  }
  return f == filter.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  size_t end = text.find('\0');
  std::string filter = text.substr(0, std::min(end, (size_t)512));
  regex_t re;
  std::string why;
  FUZZ_CHECK(VMHSUtilFileCompileFilter(filter, &re, &why) == VMDB_S_OK);
  while (end != std::string::npos) {
    size_t next = text.find('\0', end + 1);
    std::string name = text.substr(end + 1,
                                   next == std::string::npos ? std::string::npos : next - end - 1);
    bool matched = regexec(&re, name.c_str(), 0, nullptr, 0) == 0;
    FUZZ_CHECK(matched == FuzzGlobMatches(filter, name));
    end = next;
  }
  regfree(&re);
  fuzz::EndInput();
  return 0;
}
