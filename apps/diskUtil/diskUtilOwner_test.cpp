// qorvex-tessel with two runs on one disk, runs killed at known moments and
// Ctrl-C at the end: an operation owns its disk until it is done, a crash leaves
// a whole disk or none, the next operation takes back what a killed one left,
// and an operation that has finished keeps its answer. Every first run stops at
// a hold point of its own (tesselTestUtil.h), never after a delay.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "apps/diskUtil/tesselTestUtil.h"
#include "lib/disklib/diskLib.h"

using tessel::DiskView;
using tessel::HeldRun;
using tessel::Spot;
using tessel::ToolRun;

namespace {

const uint32 kSparse = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
const uint32 kSplitSparse = DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
const uint32 kFlat = DISKLIB_CREATETYPE_MONOLITHICFLAT;
const uint32 kSplitFlat = DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT;

const uint64 kSmall = 16384; // 8 MB
const std::vector<Spot> kSpots = {{0, 8}, {2000, 3}, {kSmall - 8, 8}};

// The files a disk named d of each type has at 8 MB and at 200 MB.
std::vector<std::string> FilesOf(uint32 type, const std::string &d, bool grown = false) {
  switch (type) {
  case kSparse:
    return {d + ".qdsk"};
  case kSplitSparse:
    return grown ? std::vector<std::string>{d + "-s001.qdsk", d + "-s002.qdsk", d + ".qdsk"}
                 : std::vector<std::string>{d + "-s001.qdsk", d + ".qdsk"};
  case kFlat:
    return {d + "-flat.qdsk", d + ".qdsk"};
  default:
    return grown ? std::vector<std::string>{d + "-f001.qdsk", d + "-f002.qdsk", d + ".qdsk"}
                 : std::vector<std::string>{d + "-f001.qdsk", d + ".qdsk"};
  }
}

// The create type of each -t id.
const uint32 kTypeOfId[] = {kSparse, kSplitSparse, kFlat, kSplitFlat};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return Sorted(a);
}

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The id of a process that has ended.
pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) {
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(WaitUntil_Process(pid, 10000, &status), 1);
  return pid;
}

class TesselOwner : public tessel::ToolTest {
 protected:
  TesselOwner() : ToolTest(true) {}

  ToolRun Tool(std::vector<std::string> args) {
    args.insert(args.begin(), "-q");
    return tessel::RunTool(args, disks_, home_);
  }
  std::unique_ptr<HeldRun> Hold(std::vector<std::string> args, const std::string &point,
                                uint64 count) {
    args.insert(args.begin(), "-q");
    return std::make_unique<HeldRun>(args, disks_, home_, point, count);
  }
  void Make(const std::string &name, uint32 type, uint64 capacity = kSmall,
            const std::vector<Spot> &spots = kSpots) {
    ASSERT_EQ(tessel::MakeDisk(Disk(name), type, DISKLIB_ADAPTER_IDE, capacity), 0u);
    ASSERT_EQ(tessel::WriteSpots(Disk(name), spots), 0u);
  }
  void Clear() {
    std::filesystem::remove_all(disks_);
    std::filesystem::create_directory(disks_);
  }
  // The names in the folder that are lock files.
  std::vector<std::string> LockFiles() const {
    std::vector<std::string> locks;
    for (const std::string &n : tessel::List(disks_)) {
      if (Contains(n, "LOCK")) {
        locks.push_back(n);
      }
    }
    return locks;
  }
};

TEST_F(TesselOwner, AnOperationOwnsItsDiskUntilItIsDone) {
  for (uint32 type : {kSparse, kSplitSparse, kFlat, kSplitFlat}) {
    SCOPED_TRACE("type " + std::to_string(type));
    Clear();
    Make("d.qdsk", type);
    Make("other.qdsk", kSparse);
    auto expand = Hold({"-x", "200Mb", "d.qdsk"}, "owned", 0);
    ASSERT_TRUE(expand->Held()) << [&] {
      ToolRun f = expand->Finish();
      return f.out + f.err + std::to_string(f.status);
    }();
    // Every file of the disk is write-locked before the grow changes any.
    for (const std::string &f : FilesOf(type, "d")) {
      EXPECT_TRUE(std::filesystem::exists(Disk(f + ".WRITELOCK"))) << f;
    }
    struct Other {
      std::vector<std::string> args;
      std::string line; // the operation's failure line
    };
    const Other others[] = {
        {{"-n", "d.qdsk", "r.qdsk"}, "Failed to rename: "},
        {{"-d", "d.qdsk"}, "Failed to defragment: "},
        {{"-x", "300Mb", "d.qdsk"}, "Failed to open disk 'd.qdsk' : "},
        {{"-r", "d.qdsk", "-t", "0", "c.qdsk"}, "Failed to open the disk 'd.qdsk' : "},
        // Names the grow will give new files are the grow's too.
        {{"-n", "other.qdsk", "d.qdsk"}, "Failed to rename: "},
    };
    for (const Other &o : others) {
      SCOPED_TRACE(o.args[0] + " " + o.args.back());
      ToolRun r = Tool(o.args);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(Contains(r.out, o.line)) << r.out;
      EXPECT_TRUE(Contains(r.out, "' is in use by another program.\n")) << r.out << r.err;
    }
    expand->Resume();
    ToolRun r = expand->Finish();
    EXPECT_EQ(r.status, 0) << r.out;
    // The grown disk and the other disk, nothing else: no lock, no copy.
    EXPECT_EQ(tessel::List(disks_), Joined(FilesOf(type, "d", true), {"other.qdsk"}));
    DiskView d(Disk("d.qdsk"));
    EXPECT_EQ(d.Capacity(), 409600u);
    EXPECT_TRUE(d.Holds(kSpots));
  }
}

TEST_F(TesselOwner, ADefragmentAndAConvertOwnTheirDisksToo) {
  // Grains written back to front, so that the defragment has work to do.
  const uint64 big = 6291456; // 3 GB: two pieces
  const uint64 split = DiskLib_GetSettings()->twoGBSparseExtentSize;
  const std::vector<Spot> spots = {{split + 4096, 512}, {split + 8, 256}, {4096, 512}, {8, 256}};
  Make("s.qdsk", kSplitSparse, big, spots);
  auto defrag = Hold({"-d", "s.qdsk"}, "Defragment", 1);
  ASSERT_TRUE(defrag->Held()) << defrag->Finish().out;
  ToolRun r = Tool({"-x", "4Gb", "s.qdsk"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "s.qdsk' is in use by another program.\n")) << r.out;
  defrag->Resume();
  r = defrag->Finish();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(DiskView(Disk("s.qdsk")).Holds(spots));

  // A convert owns the names of its new disk: no second disk is made there.
  Make("a.qdsk", kSparse);
  Make("b.qdsk", kSparse, kSmall, {{100, 1}});
  auto convert = Hold({"-r", "a.qdsk", "-t", "3", "r.qdsk"}, "Convert", 1);
  ASSERT_TRUE(convert->Held()) << convert->Finish().out;
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-r", "b.qdsk", "-t", "0", "r.qdsk"},
        std::vector<std::string>{"-n", "b.qdsk", "r.qdsk"}}) {
    r = Tool(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "r.qdsk' is in use by another program.\n")) << r.out;
  }
  convert->Resume();
  r = convert->Finish();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(DiskView(Disk("r.qdsk")).Holds(kSpots, true));
  EXPECT_TRUE(LockFiles().empty());
}

TEST_F(TesselOwner, AConvertKilledAtAnyMomentLeavesAWholeDiskOrNone) {
  struct Case {
    int id;
    const char *point;
    uint64 count;
    bool whole; // the crash came after the new disk was complete
  };
  const Case cases[] = {
      {0, "Convert", 50, false},     {1, "Convert", 50, false},     {2, "Convert", 50, false},
      {3, "Convert", 50, false},     {1, "convert-link", 1, false}, {2, "convert-link", 1, false},
      {3, "convert-link", 1, false}, {0, "convert-link", 1, true},  {2, "convert-link", 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " killed at " + c.point + " " + std::to_string(c.count));
    Clear();
    Make("from.qdsk", kSparse);
    std::vector<std::string> source = tessel::List(disks_);
    std::vector<std::string> files = FilesOf(kTypeOfId[c.id], "to");
    std::vector<std::string> args = {"-r", "from.qdsk", "-t", std::to_string(c.id), "to.qdsk"};
    auto run = Hold(args, c.point, c.count);
    ASSERT_TRUE(run->Held()) << run->Finish().out;
    run->Crash();
    if (c.whole) {
      DiskView to(Disk("to.qdsk"));
      EXPECT_EQ(to.Capacity(), kSmall);
      EXPECT_TRUE(to.Holds(kSpots, true));
    } else {
      // Nothing under the new disk's name: the disk does not exist.
      EXPECT_FALSE(std::filesystem::exists(Disk("to.qdsk")));
      EXPECT_FALSE(DiskView(Disk("to.qdsk")).Opened());
    }
    // The next operation on the disk's name takes back what the crash left.
    ToolRun r = c.whole ? Tool({"-d", "to.qdsk"}) : Tool(args);
    EXPECT_EQ(r.status, 0) << r.out;
    // (A read lock the killed run held on its source goes when the next run
    // that reads the source meets it.)
    std::vector<std::string> names = tessel::List(disks_);
    names.erase(std::remove(names.begin(), names.end(), "from.qdsk.READLOCK"), names.end());
    EXPECT_EQ(names, Joined(source, files));
    DiskView to(Disk("to.qdsk"));
    EXPECT_EQ(to.CreateType(), kTypeOfId[c.id]);
    EXPECT_TRUE(to.Holds(kSpots, true));
  }
}

TEST_F(TesselOwner, AKilledExpandIsUndoneByTheNextOperation) {
  struct Case {
    uint32 type;
    uint64 percent;
  };
  const Case cases[] = {{kFlat, 50}, {kSplitFlat, 50}};
  for (const Case &c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    Clear();
    Make("d.qdsk", c.type);
    auto before = tessel::Snapshot(disks_);
    auto run = Hold({"-x", "400Mb", "d.qdsk"}, "Grow", c.percent);
    ASSERT_TRUE(run->Held()) << run->Finish().out;
    run->Crash();
    // The next operation puts the disk back as it was before the grow.
    ToolRun r = Tool({"-d", "d.qdsk"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tessel::List(disks_), FilesOf(c.type, "d"));
    EXPECT_TRUE(tessel::Snapshot(disks_) == before);
    DiskView d(Disk("d.qdsk"));
    EXPECT_EQ(d.Capacity(), kSmall);
    EXPECT_TRUE(d.Holds(kSpots));
    // And it grows as if nothing had happened.
    r = Tool({"-x", "200Mb", "d.qdsk"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tessel::List(disks_), FilesOf(c.type, "d", true));
  }
}

TEST_F(TesselOwner, TemporariesOfDeadProcessesAreTakenBack) {
  Make("S0.qdsk", kSparse);
  const std::string live = "S0.qdsk." + std::to_string(getpid()) + ".dfgshkgrw-tmp";
  const std::string dead = "S0.qdsk." + std::to_string(DeadPid()) + ".dfgshkgrw-tmp";
  for (const std::string &name : {std::string("S0.qdsk.dfgshkgrw-tmp"), dead, live}) {
    tessel::WriteFile(Disk(name), std::string(118 * 1024, 'x'));
  }
  ToolRun r = Tool({"-x", "200Mb", "S0.qdsk"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The copy of a process that still runs stays; the others are gone.
  EXPECT_EQ(tessel::List(disks_), Sorted({"S0.qdsk", live}));
  EXPECT_TRUE(DiskView(Disk("S0.qdsk")).Holds(kSpots));
}

TEST_F(TesselOwner, AFinishedOperationKeepsItsAnswerWhateverSignalComes) {
  struct Case {
    std::vector<std::string> args;
    const char *done;
  };
  const Case cases[] = {
      {{"-x", "200Mb", "d.qdsk"}, "Disk expansion completed successfully.\n"},
      {{"-r", "d.qdsk", "-t", "0", "e.qdsk"}, "Virtual disk conversion successful.\n"},
      {{"-d", "d.qdsk"}, "Defragmentation completed successfully.\n"},
      {{"-n", "d.qdsk", "f.qdsk"}, "Renaming completed successfully.\n"},
  };
  Make("d.qdsk", kSparse);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto run = Hold(c.args, "done", 0);
    ASSERT_TRUE(run->Held()) << run->Finish().out;
    run->Signal(SIGINT);
    run->Resume();
    ToolRun r = run->Finish();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, c.done)) << r.out;
    EXPECT_FALSE(Contains(r.out, "Received signal")) << r.out;
  }
  EXPECT_EQ(tessel::List(disks_), Sorted({"e.qdsk", "f.qdsk"}));
  EXPECT_EQ(DiskView(Disk("f.qdsk")).Capacity(), 409600u);
}

TEST_F(TesselOwner, ACancelledDefragmentChangesNothingOrRunsToItsEnd) {
  const uint64 big = 6291456; // 3 GB: two pieces, both with grains out of order
  const uint64 split = DiskLib_GetSettings()->twoGBSparseExtentSize;
  const std::vector<Spot> spots = {{split + 4096, 512}, {split + 8, 512}, {4096, 512}, {8, 512}};
  for (uint64 percent : {1, 75}) {
    SCOPED_TRACE(percent);
    Clear();
    Make("s.qdsk", kSplitSparse, big, spots);
    auto before = tessel::Snapshot(disks_);
    auto run = Hold({"-d", "s.qdsk"}, "Defragment", percent);
    ASSERT_TRUE(run->Held()) << run->Finish().out;
    run->Signal(SIGINT);
    run->Resume();
    ToolRun r = run->Finish();
    if (r.status == 1) {
      // Cancelled: every piece as it was.
      EXPECT_TRUE(Contains(r.out, "Failed to defragment: ")) << r.out;
      EXPECT_TRUE(tessel::Snapshot(disks_) == before);
    } else {
      // Past the point of no return: the defragment ran to its end.
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(Contains(r.out, "Defragmentation completed successfully.\n")) << r.out;
    }
    EXPECT_EQ(tessel::List(disks_), FilesOf(kSplitSparse, "s", true));
    EXPECT_TRUE(DiskView(Disk("s.qdsk")).Holds(spots));
  }
}

} // namespace
