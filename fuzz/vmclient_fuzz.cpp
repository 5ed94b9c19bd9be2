// What the VM client takes apart from outside: the URL of a server as the user
// gives it (the first line), and host and VM paths as a server names them (the
// other lines). A URL either fails with a status or normalises to a form that
// parses to itself.
#include <string>

#include "fuzz/fuzzUtil.h"
#include "lib/vmclient/vmclientInt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  size_t nl = text.find('\n');
  std::string url = text.substr(0, nl);
  VMClient client;
  VMClientUrl u;
  if (url.find('\0') == std::string::npos && VMClientParseUrl(&client, url.c_str(), &u) >= 0 &&
      u.given) {
    VMClientUrl again;
    FUZZ_CHECK(VMClientParseUrl(&client, u.normalised.c_str(), &again) == VMDB_S_OK);
    FUZZ_CHECK(again.normalised == u.normalised);
    FUZZ_CHECK(again.port > 0 && again.port <= 65535);
  }
  while (nl != std::string::npos) {
    size_t next = text.find('\n', nl + 1);
    std::string path = text.substr(nl + 1,
                                   next == std::string::npos ? std::string::npos : next - nl - 1);
    if (VMClientIsHexElem(path, "/vm/")) {
      FUZZ_CHECK(path.compare(0, 5, "/vm/#") == 0 && path.find("..") == std::string::npos);
    }
    VMClientIsHexElem(path, "/host2/");
    nl = next;
  }
  fuzz::EndInput();
  return 0;
}
