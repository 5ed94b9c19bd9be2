// For tests that check what a module warns about: everything Warning writes
// from the construction of a WarningCapture until Take(), as one text.
// Warnings reach standard error meanwhile even where they are log-only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/user/log.h"

class WarningCapture {
 public:
  WarningCapture() : logOnly_(Warning_IsLogOnly()) {
    Warning_SetLogOnly(FALSE);
    testing::internal::CaptureStderr();
  }
  ~WarningCapture() {
    if (!taken_) {
      Take();
    }
  }
  WarningCapture(const WarningCapture &) = delete;
  WarningCapture &operator=(const WarningCapture &) = delete;

  std::string Take() {
    taken_ = true;
    std::string err = testing::internal::GetCapturedStderr();
    Warning_SetLogOnly(logOnly_);
    return err;
  }

 private:
  Bool logOnly_;
  bool taken_ = false;
};
