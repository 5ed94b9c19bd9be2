// For the tests that talk to VM processes: the run directory moved into a
// fresh folder (lib/connect's test places), and stand-in VM processes
// (apps/ruxStandin) serving only their automation socket there, each with a
// configuration file of its own and a log.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonTestInt.h"
#include "lib/connect/cnxTestInt.h"
#include "lib/file/pathUtil.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"

namespace qtest {

class VMProcess {
 public:
  // Starts the stand-in for dir/name with the controls; true once it listens.
  // places: lib/connect's test places, or a qtest::RunDir.
  template <typename Places>
  bool Start(const Places &places, const std::string &name,
             const std::vector<std::string> &controls = {}) {
    cfg_ = places.Dir() + "/" + name;
    log_ = cfg_ + ".log";
    WriteFile(cfg_, "config.version = \"8\"\nvirtualHW.version = \"4\"\n");
    ScopedEnv logEnv("QORVEX_RUX_STANDIN_LOG", log_.c_str());
    std::vector<std::string> argv = {QORVEX_RUX_STANDIN, "--automation-dir=" + places.Run(),
                                     "--automation-only"};
    argv.insert(argv.end(), controls.begin(), controls.end());
    argv.insert(argv.end(), {"-@", "pipe=" + cfg_ + ".pipe;vm=1", cfg_});
    std::string line;
    return process_.Start(argv) && process_.WaitFor("automation listening", &line, 30000);
  }
  const std::string &Cfg() const { return cfg_; }
  std::string Log() const { return ReadFile(log_); }
  bool Logged(const std::string &text) const { return Log().find(text) != std::string::npos; }
  // Its exit status once it ended by itself, else -1.
  int Wait() { return process_.Wait(20000); }

 private:
  std::string cfg_, log_;
  cnxTest::Process process_;
};

} // namespace qtest
