// Inside qorvex-tessel: the guard that takes back what a failed or cancelled
// create or convert left behind. It notes, before the operation runs, which of
// the files the operation would make exist already; afterwards only the others
// may be removed, so a file that was there before is never touched.
#pragma once

#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"

class DiskUtilNewFiles {
public:
  // params must hold the capacity the new disk will have.
  explicit DiskUtilNewFiles(const DiskLibCreateParam *params);
  // Removes the noted files that did not exist when the guard was made.
  void RemoveNew() const;

private:
  std::vector<std::string> files_;
  std::vector<bool> existed_;
};
