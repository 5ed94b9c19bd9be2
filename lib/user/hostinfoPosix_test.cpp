#include "lib/user/hostinfo.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/utsname.h>
#include <thread>
#include <vector>

namespace {

// The official name of this host as the resolver tool reports it.
std::string ResolvedName() {
  struct utsname un;
  if (uname(&un) != 0) {
    return "";
  }
  std::string cmd = std::string("getent hosts '") + un.nodename + "'";
  FILE *p = popen(cmd.c_str(), "r");
  char line[1024] = {0};
  if (p == nullptr || fgets(line, sizeof line, p) == nullptr) {
    if (p != nullptr) {
      pclose(p);
    }
    return "";
  }
  pclose(p);
  std::istringstream in(line);
  std::string address, name;
  in >> address >> name;
  return name;
}

TEST(HostinfoHostName, IsTheResolvedNameSharedByAllThreads) {
  std::vector<const char *> seen(8);
  std::vector<std::thread> threads;
  for (auto &s : seen) {
    threads.emplace_back([&s] { s = Hostinfo_HostName(); });
  }
  for (auto &t : threads) {
    t.join();
  }
  const char *name = Hostinfo_HostName();
  ASSERT_NE(name, nullptr);
  for (const char *s : seen) {
    EXPECT_EQ(s, name); // one published copy
  }
  EXPECT_EQ(std::string(name), ResolvedName());
}

} // namespace
