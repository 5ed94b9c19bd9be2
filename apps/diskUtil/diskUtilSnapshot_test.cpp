// The snapshot-chain safety check of qorvex-tessel, on VM folders made here: a
// configuration file and a snapshot dictionary beside the disks. A refusal must
// name the VM and leave every file as it was; a disk the check lets through is
// expanded, defragmented or renamed.
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "apps/diskUtil/tesselTestUtil.h"
#include "lib/disklib/diskLib.h"

using tessel::ToolRun;

namespace {

// For each test the fixture has the tool create base.qdsk and child.qdsk. The table test writes a
// case's configuration files beside them, runs the case's operations one by one and puts the
// folder back after each one that passes. The expected text of an operation serves twice: it must
// equal the output, and its ending tells whether the operation should have succeeded, which
// selects the exit status and the folder check. The other test looks for the check's reasoning in
// the log.
const char kCurrentRux[] = "config.version = \"8\"\n"
                           "ide0:0.present = \"TRUE\"\n"
                           "ide0:0.fileName = \"child.qdsk\"\n";

// Without a snapshot dictionary beside it, this makes base.qdsk the current disk and its only
// state. The case with a dangling current snapshot uses it too.
const char kNoSnapshotRux[] = "config.version = \"8\"\n"
                              "ide0:0.present = \"TRUE\"\n"
                              "ide0:0.fileName = \"base.qdsk\"\n";

// One snapshot whose disk is base.qdsk; the current state runs on child.qdsk.
const char kOneSnapshotVmsd[] = "snapshot.lastUID = \"1\"\n"
                                "snapshot.current = \"1\"\n"
                                "snapshot.numSnapshots = \"1\"\n"
                                "snapshot0.uid = \"1\"\n"
                                "snapshot0.filename = \"vm-Snapshot1.vmsn\"\n"
                                "snapshot0.displayName = \"first\"\n"
                                "snapshot0.numDisks = \"1\"\n"
                                "snapshot0.disk0.fileName = \"base.qdsk\"\n"
                                "snapshot0.disk0.node = \"ide0:0\"\n";

// Unlike the two texts above, this one has no config.version entry; its mode and redo entries are
// those DiskUtilCheckLegacyConfig reads.
std::string LegacyRux(const char *fileName, const char *mode, bool redo) {
  std::string text = "ide0:0.present = \"TRUE\"\n"
                     "ide0:0.fileName = \"" +
                     std::string(fileName) + "\"\nide0:0.mode = \"" + mode + "\"\n";
  // The redo log itself is not created by the tests: the check goes by the entry being non-empty,
  // not by the file.
  if (redo) {
    text += "ide0:0.redo = \"./base.qdsk.REDO_a01\"\n";
  }
  return text;
}

// The builders below spell out the program's messages to the last space. They take the
// configuration's name and print its full path, because the check does so too.
class TesselSnapshotCheck : public tessel::ToolTest {
 protected:
  TesselSnapshotCheck() : ToolTest(false, "vm") {}

  void SetUp() override {
    ToolTest::SetUp();
    // The two disks are separate creates; child.qdsk is a child of base.qdsk only in what the
    // configuration texts say. A failed create is a fatal failure in SetUp, so the test body does
    // not run without its disks.
    for (const char *name : {"base.qdsk", "child.qdsk"}) {
      ToolRun r = tessel::RunTool({"-q", "-c", "-s", "100Mb", "-a", "ide", "-t", "0", name}, disks_,
                                  home_);
      ASSERT_EQ(r.status, 0) << r.out;
    }
  }

  std::string Path(const std::string &name) const { return disks_ + "/" + name; }

  // What an operation prints once the check has let it through and it has run
  // (progress lines left out).
  static std::string Passed(const std::string &op) {
    // These numbers hold only for growing from 100Mb to 200Mb: with 16 * 63 = 1008 sectors per
    // cylinder, 204800 sectors give 203 cylinders and 409600 give 406.
    if (op == "-x") {
      return "The old geometry C/H/S of the disk is: 203/16/63\n"
             "The new geometry C/H/S of the disk is: 406/16/63\n" +
             std::string(tessel::kExpandDone);
    }
    if (op == "-d") {
      return "Defragmentation completed successfully.\n";
    }
    return "Renaming completed successfully.\n";
  }
  // The refusal for expand and rename, which need a disk without snapshots; it is the same for the
  // current disk and for an older one.
  std::string Chain(const std::string &config) const {
    return "This disk is part of a snapshot chain in '" + Path(config) +
           "'.\nThe selected operation can only be executed on a disk with no snapshots.\n";
  }
  // The refusal for defragment, which is allowed on the current disk of a chain. listCurrent is
  // false for legacy configurations, where no list of modifiable disks is expected.
  std::string ReadOnly(const std::string &config, bool listCurrent) const {
    std::string text = "This disk is read-only in the snapshot chain in '" + Path(config) + "'.\n";
    if (listCurrent) {
      // The list gives the full path, although the configuration holds only the bare name.
      text += "In this chain you may only modify the following disk(s):\n   - " +
              Path("child.qdsk") + "\n";
    }
    return text;
  }
  std::string Unanalysable(const std::string &config) const {
    return "Failed to analyze snapshot chain '" + Path(config) +
           "'. \nWill not be able to make an informed decision based on partial information.\n";
  }
};

TEST_F(TesselSnapshotCheck, RefusesToBreakAChainAndChangesNothing) {
  struct Op {
    std::vector<std::string> args; // the operation, without -q
    std::string expected;
  };
  struct Case {
    const char *name;
    std::map<std::string, std::string> files;
    // Run in this order, each one starting from the same folder contents.
    std::vector<Op> ops;
  };
  // Here the disk appears as typed on the command line, not as a full path.
  const std::string shared = "It appears that the disk 'base.qdsk' may be shared by more than "
                             "\none VM with different snapshot information.\n";
  // Some cases turn on one detail. The persistent legacy disk keeps its redo entry, yet passes
  // because its mode makes the entry irrelevant. The device without a file name is ide0:0, so the
  // search must print its complaint and still reach ide0:1. The names that are no configuration
  // differ from ".rux" by letter case, by a further ending or by the missing dot; were one of them
  // read, kCurrentRux would bring in a configuration the case must ignore.
  const Case cases[] = {
      {"a disk alone in its folder",
       {},
       {{{"-x", "200Mb", "base.qdsk"}, Passed("-x")},
        {{"-d", "base.qdsk"}, Passed("-d")},
        {{"-n", "base.qdsk", "new.qdsk"}, Passed("-n")}}},
      {"a VM without snapshots",
       {{"vm.rux", kNoSnapshotRux}},
       {{{"-x", "200Mb", "base.qdsk"}, Passed("-x")},
        {{"-d", "base.qdsk"}, Passed("-d")},
        {{"-n", "base.qdsk", "new.qdsk"}, Passed("-n")}}},
      {"a VM with one snapshot",
       {{"vm.rux", kCurrentRux}, {"vm.vmsd", kOneSnapshotVmsd}},
       {{{"-d", "child.qdsk"}, Passed("-d")},
        {{"-x", "200Mb", "child.qdsk"}, Chain("vm.rux")},
        {{"-n", "child.qdsk", "new.qdsk"}, Chain("vm.rux")},
        {{"-d", "base.qdsk"}, ReadOnly("vm.rux", true)},
        {{"-x", "200Mb", "base.qdsk"}, Chain("vm.rux")},
        {{"-n", "base.qdsk", "new.qdsk"}, Chain("vm.rux")}}},
      {"an undoable legacy disk with its redo log",
       {{"old.cfg", LegacyRux("base.qdsk", "undoable", true)}},
       {{{"-x", "200Mb", "base.qdsk"}, Chain("old.cfg")},
        {{"-d", "base.qdsk"}, ReadOnly("old.cfg", false)}}},
      {"a persistent legacy disk",
       {{"old.cfg", LegacyRux("base.qdsk", "persistent", true)}},
       {{{"-x", "200Mb", "base.qdsk"}, Passed("-x")}, {{"-d", "base.qdsk"}, Passed("-d")}}},
      {"a legacy name in other letter case",
       {{"old.rux", LegacyRux("BASE.QDSK", "independent-nonpersistent", true)}},
       {{{"-n", "base.qdsk", "new.qdsk"}, Chain("old.rux")}}},
      {"a legacy device without a file name",
       {{"old.rux", "ide0:0.present = \"TRUE\"\n"
                    "ide0:1.present = \"TRUE\"\n"
                    "ide0:1.fileName = \"base.qdsk\"\n"}},
       {{{"-d", "base.qdsk"},
         "fileName for ide0:0 is missing in the config file " + Path("old.rux") +
             ".\nThis probably means that the config file was wrongly modified.\n" +
             Passed("-d")}}},
      {"two VMs that list the disk",
       {{"a.rux", kNoSnapshotRux}, {"b.rux", kNoSnapshotRux}},
       {{{"-x", "200Mb", "base.qdsk"}, shared + Passed("-x")}}},
      {"names that are no configuration",
       {{"x.RUX", kCurrentRux},
        {"x.rux.bak", kCurrentRux},
        {"x.vmsd", "snapshot.current = \"9\"\n"},
        {"rux", kCurrentRux}},
       {{{"-x", "200Mb", "base.qdsk"}, Passed("-x")}}},
      {"a snapshot dictionary whose current snapshot is gone",
       {{"vm.rux", kNoSnapshotRux}, {"vm.vmsd", "snapshot.current = \"7\"\n"}},
       {{{"-x", "200Mb", "base.qdsk"}, Unanalysable("vm.rux")},
        {{"-d", "base.qdsk"}, Unanalysable("vm.rux")}}},
      {"a VM whose snapshot disk is missing",
       {{"vm.rux", kCurrentRux},
        {"vm.vmsd", std::regex_replace(kOneSnapshotVmsd, std::regex("base\\.qdsk"), "gone.qdsk")}},
       {{{"-d", "child.qdsk"}, Unanalysable("vm.rux")}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &f : c.files) {
      tessel::WriteFile(Path(f.first), f.second);
    }
    // Taken after the configuration files are written, so that they belong to the state compared
    // with and restored.
    auto before = tessel::Snapshot(disks_);
    for (const Op &op : c.ops) {
      std::vector<std::string> args = op.args;
      // The label is made before "-q" goes in front, giving for example "-n new.qdsk". For the
      // same reason the code below looks at op.args[0], not args[0].
      SCOPED_TRACE(args[0] + " " + args[args.size() - 1]);
      args.insert(args.begin(), "-q");
      ToolRun r = tessel::RunTool(args, disks_, home_);
      const std::string passed = Passed(op.args[0]);
      // Tests whether the expected text ends with the success text, so a warning in front of it
      // still counts as a pass: shared + Passed("-x") expects status 0, Chain("vm.rux") status 1.
      // The size comparison comes first to keep the subtraction from wrapping below zero.
      bool passes = op.expected.size() >= passed.size() &&
                    op.expected.compare(op.expected.size() - passed.size(), passed.size(),
                                        passed) == 0;
      EXPECT_EQ(r.status, passes ? 0 : 1);
      EXPECT_EQ(tessel::WithoutProgress(r.out), op.expected);
      if (passes) {
        // The operation ran; the folder goes back for the next one.
        if (op.args[0] != "-d") {
          // Expand and rename must leave a visible change, which shows that the operation really
          // ran. Defragment is exempt, as a newly created disk may need no change.
          EXPECT_FALSE(tessel::Snapshot(disks_) == before);
        }
        tessel::Restore(disks_, before);
      } else {
        // The check only reads: no lock file, no new snapshot dictionary, no change.
        EXPECT_TRUE(tessel::Snapshot(disks_) == before);
      }
    }
    // The next case must find the two disks alone, or a leftover configuration would join its
    // check.
    for (const auto &f : c.files) {
      std::filesystem::remove(Path(f.first));
    }
  }
}

// An expand of base.qdsk under one snapshot is refused, and the log must show why: the disk is in
// the tree but not current, and the states are 2, the snapshot and the current one.
TEST_F(TesselSnapshotCheck, LogsItsReasoning) {
  tessel::WriteFile(Path("vm.rux"), kCurrentRux);
  tessel::WriteFile(Path("vm.vmsd"), kOneSnapshotVmsd);
  ToolRun r = tessel::RunTool({"-x", "200Mb", "base.qdsk"}, disks_, home_);
  EXPECT_EQ(r.status, 1);
  std::string log = tessel::ReadFile(tessel::LogPath(home_));
  // Each line is searched for on its own, so neither their order nor other lines between them
  // matter.
  for (const std::string &line :
       {std::string("Scanning directory of file base.qdsk for rux files.\n"),
        "baseDir = '" + disks_ + "/', rux file = '" + Path("vm.rux") + "'\n",
        "Search start:      '" + Path("vm.rux") + "', baseDiskOnly [X]\n",
        std::string("Search result:     inTree [X], isCurrent [ ], isLegacy [ ], states: 2\n"),
        std::string("Search analysis:   disk file found in snapshot tree, not current state.\n")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

} // namespace
