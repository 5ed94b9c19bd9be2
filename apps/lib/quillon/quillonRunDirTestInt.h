// Where the tests' VM processes announce themselves: the system's run
// directory itself, inside a private mount namespace of the test's own
// (lib/testing/privateRun.h), or, where no namespace can be made, a run
// directory moved into a fresh folder through lib/connect's test places (said
// once on standard error). It answers as those places do (Dir, Run), so that
// a test runs the same either way. A test that uses it begins with
// QTEST_PRIVATE_RUN(runDir): in the outer process that runs the test again
// inside and ends it there with the inner run's result.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "lib/connect/cnxInt.h"
#include "lib/connect/cnxTestInt.h"
#include "lib/testing/privateRun.h"
#include "lib/testing/tempDir.h"

namespace qtest {

class RunDir {
 public:
  RunDir() {
    std::string why;
    if (privateRun::InChild()) {
      inside_ = privateRun::Enter(&why);
      if (!inside_) {
        ADD_FAILURE() << why;
      }
      dir_.Make("/tmp/quillonRunXXXXXX");
      CnxInt_ResetAuthdCache();
    } else if (privateRun::Available(&why)) {
      outer_ = true;
    } else {
      static bool said = false;
      if (!said) {
        fprintf(stderr, "No private mount namespace (%s): the tests move the run directory.\n",
                why.c_str());
        said = true;
      }
      places_ = std::make_unique<cnxTest::ScopedPlaces>();
    }
  }
  ~RunDir() {
    if (inside_) {
      CnxInt_ResetAuthdCache();
    }
  }
  // In the outer process of a private run: runs the test again inside and
  // reports its result; true when the caller is to end the test.
  bool RanInside() { return outer_ && (privateRun::RerunInside(), true); }
  // True inside a private mount namespace, false with moved places.
  bool Private() const { return places_ == nullptr; }
  // A fresh folder for the test's files.
  const std::string &Dir() const { return places_ != nullptr ? places_->Dir() : dir_.Dir(); }
  // The run directory the VM processes and the library use.
  std::string Run() const { return places_ != nullptr ? places_->Run() : "/var/run/qorvex"; }

 private:
  bool outer_ = false;
  bool inside_ = false;
  TempDir dir_;
  std::unique_ptr<cnxTest::ScopedPlaces> places_;
};

} // namespace qtest

// The first line of a test that runs VM processes in its own run directory.
#define QTEST_PRIVATE_RUN(runDir)                                                                  \
  do {                                                                                             \
    if ((runDir).RanInside()) {                                                                    \
      return;                                                                                      \
    }                                                                                              \
  } while (0)
