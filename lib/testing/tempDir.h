// Folders and files for tests: a fresh folder made from a mkdtemp template and
// removed with everything below it, and the whole-file reads and writes that
// tests make there. Header-only, for tests and benchmarks; removing a folder
// runs no shell, so no name can change what it does.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace qtest {

// Removes path and, for a folder, everything below it; links are removed, never
// followed. True when nothing of it is left (a path that was not there is fine).
inline bool RemoveTree(const std::string &path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

// A fresh folder: Make it from a template ("/tmp/fileIOXXXXXX"), and Remove it
// with its contents when done. Whatever is left is removed with the object, but
// only by the process that made it: a forked child (a death test) that ends
// through exit() leaves its parent's folder alone.
class TempDir {
 public:
  TempDir() = default;
  ~TempDir() {
    if (maker_ == getpid()) {
      Remove();
    }
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  // False when mkdtemp fails; a folder made before is removed first.
  bool Make(const std::string &tmpl) {
    Remove();
    std::string name = tmpl;
    if (mkdtemp(&name[0]) == nullptr) {
      return false;
    }
    dir_ = name;
    maker_ = getpid();
    return true;
  }
  // True when the folder is gone (or none was made).
  bool Remove() {
    if (dir_.empty()) {
      return true;
    }
    bool removed = RemoveTree(dir_);
    dir_.clear();
    return removed;
  }
  const std::string &Dir() const { return dir_; }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  pid_t maker_ = -1;
};

// The file's bytes; "" when it cannot be read.
inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or truncates the file and writes the bytes.
inline void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Follows links: a link to nothing does not exist.
inline bool Exists(const std::string &path) {
  return access(path.c_str(), F_OK) == 0;
}

} // namespace qtest
