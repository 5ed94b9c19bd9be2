// qorvex-tessel on a terminal: its progress lines, and Ctrl-C in the middle of a
// create, which must leave either a whole disk or nothing.
#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "apps/diskUtil/tesselTestUtil.h"

using tessel::ToolRun;

namespace {

class TesselTerminal : public testing::Test {
protected:
  void SetUp() override {
    disks_ = root_.File("disks");
    home_ = root_.File("home");
    std::filesystem::create_directory(disks_);
    std::filesystem::create_directory(home_);
  }

  tessel::TempDir root_;
  std::string disks_, home_;
};

// The percentages of every "Create: N% done." in the output, in order.
std::vector<int> Percentages(const std::string &out, const std::string &label) {
  std::vector<int> seen;
  std::regex line("\r  " + label + ": ([0-9]+)% done\\.");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    seen.push_back(std::stoi((*it)[1].str()));
  }
  return seen;
}

TEST_F(TesselTerminal, ProgressIsRewrittenInPlaceUntilDone) {
  struct Case {
    const char *type;
    const char *size;
  };
  const Case cases[] = {{"2", "300Mb"}, {"3", "200Mb"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    ToolRun r = tessel::RunToolOnPty({"-c", "-s", c.size, "-a", "ide", "-t", c.type, "p.qdsk"},
                                 disks_, home_);
    EXPECT_EQ(r.status, 0) << r.out;
    // The terminal turns each line end into "\r\n".
    EXPECT_EQ(r.out.rfind("Using log file " + tessel::LogPath(home_) + "\r\n", 0), 0u) << r.out;
    std::vector<int> seen = Percentages(r.out, "Create");
    ASSERT_FALSE(seen.empty()) << r.out;
    for (size_t i = 1; i < seen.size(); i++) {
      EXPECT_LT(seen[i - 1], seen[i]) << "a percentage printed twice or out of order";
    }
    EXPECT_EQ(seen.back(), 100);
    EXPECT_NE(r.out.find("\r  Create: 100% done.\r\nVirtual disk creation successful.\r\n"),
              std::string::npos)
        << r.out;
    for (const std::string &f : tessel::List(disks_)) {
      std::filesystem::remove(disks_ + "/" + f);
    }
  }
}

TEST_F(TesselTerminal, CtrlCDuringACreateLeavesNoHalfMadeDisk) {
  struct Case {
    const char *type;
    const char *size;
  };
  // Large preallocated disks: the create is still writing when the signal comes.
  const Case cases[] = {{"2", "2Gb"}, {"3", "3Gb"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    bool sent = false;
    ToolRun r = tessel::RunToolOnPty({"-q", "-c", "-s", c.size, "-a", "lsilogic", "-t", c.type,
                                  "big.qdsk"},
                                 disks_, home_, [&](pid_t pid, const std::string &out) {
                                   if (!sent && out.find("Create: 1% done.") != std::string::npos) {
                                     kill(pid, SIGINT);
                                     sent = true;
                                   }
                                 });
    ASSERT_TRUE(sent) << r.out;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Received signal 2."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Create: 100% done."), std::string::npos) << r.out;
    EXPECT_TRUE(tessel::List(disks_).empty()) << r.out;
  }
}

} // namespace
