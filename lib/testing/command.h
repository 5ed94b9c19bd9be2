// Running a shell command from a test and collecting everything it prints on
// standard output, for checks against independent tools.
#pragma once

#include <cstdio>
#include <string>

namespace qtest {

struct CommandResult {
  bool started = false; // popen worked
  int status = -1;      // pclose's wait status once started
  std::string output;
};

inline CommandResult RunCommand(const std::string &cmd) {
  CommandResult r;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return r;
  }
  r.started = true;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    r.output.append(buf, n);
  }
  r.status = pclose(p);
  return r;
}

} // namespace qtest
