// Inside qorvex-tessel: the guard that takes back what a failed or cancelled
// create left behind (it notes, before the operation runs, which of the files the
// operation would make exist already; afterwards only the others may be removed,
// so a file that was there before is never touched), the line that explains a
// failure, and the hold points of test runs.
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

// Ends a progress line that has no line break yet, so that what follows starts
// on a line of its own.
void DiskUtilEndProgress(void);
// The line printed after an operation's failure lines when they leave the user
// guessing: which file was at fault and why. An operation that knows the cause
// better sets the text itself.
void DiskUtilSetHint(const std::string &text);
void DiskUtilExplain(DiskLibError err);

// Test runs only: with DISKUTIL_TEST_HOLD_VAR set to "<point> <n> <notifyFd>
// <resumeFd>", the first hold point named <point> reached with a count of at
// least <n> writes a byte to notifyFd and waits (a minute at most) for one on
// resumeFd, so that a test acts on the run at a known moment. The points:
// "owned" (0) once expand, defragment or rename owns its disk, each progress
// label with its percentage, "convert-link" with the number of files of a new
// disk given their final names so far, and "done" (0) once the operation has
// returned.
#define DISKUTIL_TEST_HOLD_VAR "QORVEX_TESSEL_TEST_HOLD"
void DiskUtilTestHold(const char *point, uint64 count);
