// For tests that check what reaches the log: the log written to a file in a
// fresh folder for the life of the object, and the text logged since a mark.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/testing/tempDir.h"
#include "lib/user/log.h"
#include "lib/user/logInt.h"

namespace qtest {

class LogCapture {
 public:
  // FALSE when the folder or the log file cannot be made.
  bool Start() {
    if (!dir_.Make("/tmp/logCaptureXXXXXX")) {
      return false;
    }
    path_ = dir_.Dir() + "/test.log";
    if (!Log_InitEx(strdup(path_.c_str()), nullptr, "test", "logCapture", "1", TRUE, FALSE, 0, 0, 0,
                    FALSE, 0)) {
      return false;
    }
    Log_DisableThrottling();
    Mark();
    return true;
  }
  ~LogCapture() {
    if (!path_.empty()) {
      LogInt_Reset();
    }
  }
  // Forget what was logged so far.
  void Mark() { start_ = ReadFile(path_).size(); }
  // What was logged since the last mark.
  std::string Text() const { return ReadFile(path_).substr(start_); }

 private:
  TempDir dir_;
  std::string path_;
  size_t start_ = 0;
};

} // namespace qtest
