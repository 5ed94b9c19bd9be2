// The stand-in's command line read into RuxStandinArgs; see the header for the
// form and what is refused.
#include "apps/ruxStandin/ruxStandinArgs.h"

#include <sys/un.h>

#include <cctype>
#include <cstring>

namespace {

// Reads an argument vector in two stages: controls are matched one by one until "-@", then the
// pipe argument and the configuration path are taken from the two places after it. Prefix matching
// hands the text after "=" to the number and pipe checks, which write their results only on
// success. The struct is reset first, yet a refusal midway leaves it partly filled, so only a true
// return makes it complete.
const char kPipePrefix[] = "pipe=";
const char kVmSeparator[] = ";vm=";

// A whole number of milliseconds from 0 to the limit, nothing around it.
bool RuxStandinArgsParseMs(const std::string &text, int *ms) {
  // Nine digits at most keep the sum within 999999999, which even a 32-bit long holds, so the
  // limit check below sees the true value. A small number padded to ten digits is refused too.
  if (text.empty() || text.size() > 9) {
    return false;
  }
  long value = 0;
  for (char ch : text) {
    if (!isdigit((unsigned char)ch)) {
      return false;
    }
    value = value * 10 + (ch - '0');
  }
  if (value > RUX_STANDIN_MAX_DELAY_MS) {
    return false;
  }
  *ms = (int)value;
  return true;
}

bool RuxStandinArgsStartsWith(const std::string &s, const char *prefix, std::string *rest) {
  size_t n = strlen(prefix);
  // A text shorter than the prefix compares unequal, so substr(n) never starts past the end.
  if (s.compare(0, n, prefix) != 0) {
    return false;
  }
  *rest = s.substr(n);
  return true;
}

} // namespace

bool RuxStandinArgs_ParsePipe(const std::string &arg, std::string *sockPath, std::string *vmId) {
  std::string rest;
  if (!RuxStandinArgsStartsWith(arg, kPipePrefix, &rest)) {
    return false;
  }
  // The id holds no ';', so the last separator is the one.
  size_t sep = rest.rfind(kVmSeparator);
  if (sep == std::string::npos) {
    return false;
  }
  std::string sock = rest.substr(0, sep);
  std::string id = rest.substr(sep + strlen(kVmSeparator));
  struct sockaddr_un addr;
  // The >= leaves room for the closing NUL; a NUL inside would cut the path short for C calls.
  if (sock.empty() || sock.size() >= sizeof addr.sun_path || sock.find('\0') != std::string::npos) {
    return false;
  }
  if (id.empty() || id.size() > RUX_STANDIN_MAX_ID) {
    return false;
  }
  for (char ch : id) {
    if (!isalnum((unsigned char)ch)) {
      return false;
    }
  }
  *sockPath = sock;
  *vmId = id;
  return true;
}

bool RuxStandinArgs_Parse(int argc, const char *const *argv, RuxStandinArgs *args,
                          std::string *err) {
  *args = RuxStandinArgs();
  int i = 1;
  for (; i < argc && strcmp(argv[i], "-@") != 0; i++) {
    std::string a = argv[i];
    std::string value;
    if (a == "--exit-before-listen") {
      args->exitBeforeListen = true;
    } else if (a == "--never-listen") {
      args->neverListen = true;
    } else if (a == "--listen-in-child") {
      args->listenInChild = true;
    } else if (a == "--drop-after-mount") {
      args->dropAfterMount = true;
    } else if (RuxStandinArgsStartsWith(a, "--fail-power-on=", &value)) {
      // Only the first colon splits, so the text may hold more; without one, npos makes the whole
      // value the id.
      size_t colon = value.find(':');
      args->failPowerOn = true;
      args->failId = value.substr(0, colon);
      args->failText = colon == std::string::npos ? "" : value.substr(colon + 1);
    } else if (RuxStandinArgsStartsWith(a, "--listen-after=", &value)) {
      if (!RuxStandinArgsParseMs(value, &args->listenAfterMs)) {
        *err = "bad control " + a;
        return false;
      }
    } else if (RuxStandinArgsStartsWith(a, "--delay=", &value)) {
      if (!RuxStandinArgsParseMs(value, &args->delayMs)) {
        *err = "bad control " + a;
        return false;
      }
    } else {
      args->others.push_back(a);
    }
  }
  // Without "-@" the loop runs to the end and this fails. With i = 1, argc must be at least 4;
  // arguments after the path are ignored.
  if (i + 2 >= argc) {
    *err = "usage: [controls] -@ pipe=SOCKET;vm=ID CONFIG";
    return false;
  }
  if (!RuxStandinArgs_ParsePipe(argv[i + 1], &args->sockPath, &args->vmId)) {
    *err = "bad pipe argument";
    return false;
  }
  args->cfgPath = argv[i + 2];
  if (args->cfgPath.empty()) {
    *err = "no configuration file";
    return false;
  }
  return true;
}
