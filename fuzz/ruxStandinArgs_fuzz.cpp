// The stand-in per-VM process's command line. The first byte picks the form:
// 0 gives the rest as one pipe argument ("pipe=<socket>;vm=<id>", NUL bytes
// and all), anything else splits the rest at NUL bytes into the arguments
// after the program's name (at most 64). What the parser accepts holds: the
// socket path fits a socket address, the id is letters and digits, the parts
// make the argument again, and the delays stay within their bound.
#include <sys/un.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/ruxStandin/ruxStandinArgs.h"
#include "fuzz/fuzzUtil.h"

namespace {

void RuxStandinFuzzCheckPipe(const std::string &arg, const std::string &sock,
                             const std::string &id) {
  struct sockaddr_un addr;
  FUZZ_CHECK(!sock.empty() && sock.size() < sizeof addr.sun_path);
  FUZZ_CHECK(sock.find('\0') == std::string::npos);
  FUZZ_CHECK(!id.empty() && id.size() <= RUX_STANDIN_MAX_ID);
  for (char ch : id) {
    FUZZ_CHECK(isalnum((unsigned char)ch));
  }
  FUZZ_CHECK("pipe=" + sock + ";vm=" + id == arg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::string rest((const char *)data + 1, size - 1);
  if (data[0] == 0) {
    std::string sock;
    std::string id;
    if (RuxStandinArgs_ParsePipe(rest, &sock, &id)) {
      RuxStandinFuzzCheckPipe(rest, sock, id);
    }
    return 0;
  }
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= rest.size() && words.size() < 64) {
    size_t nul = rest.find('\0', start);
    if (nul == std::string::npos) {
      nul = rest.size();
    }
    words.push_back(rest.substr(start, nul - start));
    start = nul + 1;
  }
  std::vector<const char *> argv = {"qorvex-rux-standin"};
  for (const std::string &w : words) {
    argv.push_back(w.c_str());
  }
  RuxStandinArgs args;
  std::string err;
  if (RuxStandinArgs_Parse((int)argv.size(), argv.data(), &args, &err)) {
    RuxStandinFuzzCheckPipe("pipe=" + args.sockPath + ";vm=" + args.vmId, args.sockPath, args.vmId);
    FUZZ_CHECK(!args.cfgPath.empty());
    FUZZ_CHECK(args.delayMs >= 0 && args.delayMs <= RUX_STANDIN_MAX_DELAY_MS);
    FUZZ_CHECK(args.listenAfterMs >= 0 && args.listenAfterMs <= RUX_STANDIN_MAX_DELAY_MS);
  } else {
    FUZZ_CHECK(!err.empty());
  }
  return 0;
}
