// The host's utility commands in a test: host services started on the test's
// database, a command written below the host node and run until it has a
// final status, and that status as one line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/vmhostsvcs/vmhsTestInt.h"

class VmhsUtilFixture : public VmhsFixture {
 protected:
  typedef std::vector<std::pair<std::string, std::string>> Inputs;

  void SetUp() override {
    VmhsFixture::SetUp();
    BeforeStart();
    ASSERT_EQ(Start(), 0);
  }
  // What a test writes before host services start (their configuration).
  virtual void BeforeStart() {}
  // Runs the command op of a group below the host ("util/file/cmd/##") with
  // its inputs (relative to the op node); the op node once the command has a
  // final status.
  std::string Do(const std::string &group, const std::string &op, const Inputs &in = {}) {
    std::string elem = Command(host_ + group, op, in);
    EXPECT_TRUE(Until([&] {
      std::string s = Get(elem + "status/");
      return s == "done" || s == "error";
    })) << op;
    elem_ = elem;
    return elem + "op/" + op + "/";
  }
  // "done", or "error <code> <text>", of the last command.
  std::string Status() {
    std::string s = Get(elem_ + "status/");
    if (s == "error") {
      s += " " + Get(elem_ + "status/error/errCode/") + " " + Get(elem_ + "status/error/errMsg/");
    }
    return s;
  }

  std::string elem_;
};
