// qorvex-tessel on a terminal: its progress lines, and Ctrl-C in the middle of a
// create or a convert, which must leave either a whole disk or nothing.
#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "apps/diskUtil/tesselTestUtil.h"
#include "lib/disklib/diskLib.h"

using tessel::ToolRun;

namespace {

class TesselTerminal : public tessel::ToolTest {
 protected:
  // Runs the program, holds it where it has shown "<label>: 1% done." and sends
  // it SIGINT there; the run must end as a cancelled one. The hold makes the
  // moment certain however fast the operation runs.
  void RunInterrupted(const std::vector<std::string> &args, const std::string &label) {
    tessel::HeldRun run(args, disks_, home_, label, 1);
    ASSERT_TRUE(run.Held());
    run.Signal(SIGINT);
    run.Resume();
    ToolRun r = run.Finish();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Received signal 2."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(label + ": 100% done."), std::string::npos) << r.out;
  }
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

// Each percentage once, rising, the last one 100 and followed by a line break,
// then the operation's closing line.
void ExpectProgress(const std::string &out, const std::string &label, const std::string &done) {
  std::vector<int> seen = Percentages(out, label);
  ASSERT_FALSE(seen.empty()) << out;
  for (size_t i = 1; i < seen.size(); i++) {
    EXPECT_LT(seen[i - 1], seen[i]) << "a percentage printed twice or out of order";
  }
  EXPECT_EQ(seen.back(), 100);
  // The terminal turns each line end into "\r\n".
  EXPECT_NE(out.find("\r  " + label + ": 100% done.\r\n" + done + "\r\n"), std::string::npos)
      << out;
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
    EXPECT_EQ(r.out.rfind("Using log file " + tessel::LogPath(home_) + "\r\n", 0), 0u) << r.out;
    ExpectProgress(r.out, "Create", "Virtual disk creation successful.");
    for (const std::string &f : tessel::List(disks_)) {
      std::filesystem::remove(disks_ + "/" + f);
    }
  }
}

TEST_F(TesselTerminal, EveryLongOperationShowsItsProgress) {
  ASSERT_EQ(tessel::RunTool({"-q", "-c", "-s", "200Mb", "-a", "ide", "-t", "0", "g.qdsk"}, disks_,
                            home_)
                .status,
            0);
  // Data written back to front: the grains lie out of order, so a defragment
  // has work to do.
  ASSERT_TRUE(DiskLib_Init());
  EXPECT_EQ(tessel::WriteSpots(disks_ + "/g.qdsk", {{400000, 128}, {200000, 128}, {0, 128}}), 0u);
  DiskLib_Exit();
  struct Case {
    std::vector<std::string> args;
    const char *label;
    const char *done;
  };
  const Case cases[] = {
      {{"-r", "g.qdsk", "-t", "2", "flat.qdsk"}, "Convert", "Virtual disk conversion successful."},
      {{"-x", "300Mb", "g.qdsk"}, "Grow", "The old geometry C/H/S of the disk is: 406/16/63"},
      {{"-d", "g.qdsk"}, "Defragment", "Defragmentation completed successfully."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ToolRun r = tessel::RunToolOnPty(c.args, disks_, home_);
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectProgress(r.out, c.label, c.done);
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
    RunInterrupted({"-q", "-c", "-s", c.size, "-a", "lsilogic", "-t", c.type, "big.qdsk"},
                   "Create");
    EXPECT_TRUE(tessel::List(disks_).empty());
  }
}

TEST_F(TesselTerminal, CtrlCDuringAConvertLeavesTheSourceAndNoDestination) {
  ASSERT_EQ(tessel::RunTool({"-q", "-c", "-s", "3Gb", "-a", "lsilogic", "-t", "0", "src.qdsk"},
                            disks_, home_)
                .status,
            0);
  const auto before = tessel::Snapshot(disks_);
  const char *types[] = {"2", "3"}; // into preallocated disks, which take long to write
  for (const char *type : types) {
    SCOPED_TRACE(type);
    RunInterrupted({"-q", "-r", "src.qdsk", "-t", type, "big.qdsk"}, "Convert");
    EXPECT_TRUE(tessel::Snapshot(disks_) == before);
  }
}

TEST_F(TesselTerminal, CtrlCDuringAnExpandLeavesTheDiskAsItWas) {
  // A preallocated disk grows by new zero-filled space, which takes a while.
  ASSERT_EQ(tessel::RunTool({"-q", "-c", "-s", "100Mb", "-a", "ide", "-t", "2", "flat.qdsk"},
                            disks_, home_)
                .status,
            0);
  const auto before = tessel::Snapshot(disks_);
  RunInterrupted({"-q", "-x", "3Gb", "flat.qdsk"}, "Grow");
  EXPECT_TRUE(tessel::Snapshot(disks_) == before);
}

} // namespace
