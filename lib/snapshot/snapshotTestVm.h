// Test helper of the snapshot library: a VM folder in a fresh temporary folder,
// with its configuration file, snapshot dictionary and disk files written from
// text, and read back.
#pragma once

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "lib/testing/tempDir.h"

namespace snapshotTest {

class VmFolder : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.Make("/tmp/snapshotTestXXXXXX"));
    char real[PATH_MAX];
    ASSERT_NE(realpath(temp_.Dir().c_str(), real), nullptr);
    dir_ = real;
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  void Write(const std::string &name, const std::string &text) const {
    qtest::WriteFile(Path(name), text);
  }
  std::string Read(const std::string &name) const { return qtest::ReadFile(Path(name)); }
  bool Exists(const std::string &name) const { return qtest::Exists(Path(name)); }
  ino_t Inode(const std::string &name) const {
    struct stat st;
    return stat(Path(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // A VM: the configuration (vm.rux), the snapshot dictionary (vm.vmsd, when
  // given) and empty files for the disks the test names.
  std::string MakeVm(const std::string &rux, const std::string &vmsd = "",
                     std::initializer_list<const char *> files = {}) const {
    Write("vm.rux", rux);
    if (!vmsd.empty()) {
      Write("vm.vmsd", vmsd);
    }
    for (const char *f : files) {
      Write(f, "");
    }
    return Path("vm.rux");
  }

  qtest::TempDir temp_;
  std::string dir_; // its real path
};

// A configuration of the current version whose current state uses these disks
// on ide0:0, ide0:1 and so on.
inline std::string Rux(std::initializer_list<const char *> disks, const std::string &extra = "") {
  std::string text = "config.version = \"8\"\n";
  int n = 0;
  for (const char *d : disks) {
    std::string node = "ide" + std::to_string(n / 2) + ":" + std::to_string(n % 2);
    text += node + ".present = \"TRUE\"\n" + node + ".fileName = \"" + d + "\"\n";
    n++;
  }
  return text + extra;
}

} // namespace snapshotTest
