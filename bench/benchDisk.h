// Shared pieces of the disk benchmarks: sizes read from the environment, and one
// temporary folder per run with the disk library started in it.
#pragma once

#include <cstdlib>
#include <string>

#include "lib/disklib/diskLib.h"
#include "lib/testing/tempDir.h"

namespace qbench {

// A size in megabytes from the environment; dflt when unset or not positive.
inline uint64 EnvMB(const char *name, uint64 dflt) {
  const char *v = getenv(name);
  return v != nullptr && atoll(v) > 0 ? (uint64)atoll(v) : dflt;
}

// A fresh folder under /tmp named after the benchmark, removed with the disk
// library stopped at the end of the run.
struct DiskFolder {
  std::string dir;
  explicit DiskFolder(const char *prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
      abort();
    }
    dir = tmpl;
    DiskLib_Init();
  }
  ~DiskFolder() {
    DiskLib_Exit();
    if (!qtest::RemoveTree(dir)) {
      abort();
    }
  }
  std::string Path(const std::string &name) const { return dir + "/" + name; }
};

} // namespace qbench
