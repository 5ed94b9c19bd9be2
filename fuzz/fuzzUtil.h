// What the harnesses share: the libFuzzer entry points, a fresh folder for the
// files of one input (removed with everything in it when the input is done, so
// a run leaves nothing behind), the bytes of an input as text, and the reset
// of process-wide state after each input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/testing/tempDir.h"
#include "lib/user/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace fuzz {

// The folders of the Scratch objects alive now, so that a failed check can
// remove them before the process ends.
inline std::vector<std::string> &LiveScratch() {
  static std::vector<std::string> dirs;
  return dirs;
}

inline void RemoveLiveScratch() {
  for (const std::string &dir : LiveScratch()) {
    qtest::RemoveTree(dir);
  }
  LiveScratch().clear();
}

// A failed promise of the code a harness drives (a round trip that differs, a
// repair that did not repair) ends the process as a finding, after removing
// the input's files. A sanitizer's finding ends it at once and may leave them.
#define FUZZ_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "%s:%d: harness check failed: %s\n", __FILE__, __LINE__, #cond);             \
      fuzz::RemoveLiveScratch();                                                                   \
      abort();                                                                                     \
    }                                                                                              \
  } while (0)

class Scratch {
 public:
  Scratch() {
    FUZZ_CHECK(dir_.Make(Base() + "/qorvexFuzzXXXXXX"));
    LiveScratch().push_back(dir_.Dir());
  }
  ~Scratch() {
    std::vector<std::string> &live = LiveScratch();
    live.erase(std::remove(live.begin(), live.end(), dir_.Dir()), live.end());
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;

  const std::string &Dir() const { return dir_.Dir(); }
  std::string Path(const std::string &name) const { return dir_.Path(name); }
  // Writes the bytes to name in the folder; the full path.
  std::string Write(const std::string &name, const void *data, size_t size) const {
    std::string path = Path(name);
    WriteAt(path, data, size);
    return path;
  }
  static void WriteAt(const std::string &path, const void *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(size == 0 || fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(fclose(f) == 0);
  }

 private:
  static std::string Base() {
    const char *dir = getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
  }
  qtest::TempDir dir_;
};

// The input as a string; NUL bytes kept.
inline std::string Bytes(const uint8_t *data, size_t size) {
  return std::string(reinterpret_cast<const char *>(data), size);
}

// The input up to its first NUL byte, as a C string reads it.
inline std::string Text(const uint8_t *data, size_t size) {
  std::string s = Bytes(data, size);
  return s.substr(0, s.find('\0'));
}

// Splits an input into its first byte (a choice for the harness) and the rest.
inline uint8_t TakeByte(const uint8_t **data, size_t *size) {
  if (*size == 0) {
    return 0;
  }
  uint8_t b = **data;
  (*data)++;
  (*size)--;
  return b;
}

// Forgets the messages that one input left pending, so that the next input
// starts as the first did.
inline void EndInput() {
  Msg_Reset(FALSE);
}

} // namespace fuzz
