// qorvex-tessel's convert, expand, defragment and rename on disks with data,
// looked at through the disk library: the data stays where it was, the files
// are the ones the disk type makes, and a refused or failed run changes nothing.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "apps/diskUtil/diskUtilInt.h"
#include "apps/diskUtil/tesselTestUtil.h"
#include "lib/disklib/diskLib.h"

using tessel::DiskView;
using tessel::Spot;
using tessel::ToolRun;

namespace {

const uint32 kSparse = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
const uint32 kSplitSparse = DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
const uint32 kFlat = DISKLIB_CREATETYPE_MONOLITHICFLAT;
const uint32 kSplitFlat = DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT;
// The create type of each -t id.
const uint32 kTypeOfId[] = {kSparse, kSplitSparse, kFlat, kSplitFlat};

// Disks below the create range: convert does not check it, expand only checks
// the new capacity.
const uint64 kSmall = 16384; // 8 MB
const uint64 kTiny = 4096;   // 2 MB

using tessel::WithoutProgress;

// Fixture for these tests: the disks are made straight through the disk library, the tool then
// runs on them, and the library looks at the result. That way a fault in the tool's own create
// cannot hide one in convert, expand, defragment or rename.
class TesselWholeDisk : public tessel::ToolTest {
 protected:
  TesselWholeDisk() : ToolTest(true) {}

  // Puts -q in front, so the output holds no "Using log file" line and can be compared as a whole.
  // The arguments are taken by value because the list is changed here.
  ToolRun Tool(std::vector<std::string> args) {
    args.insert(args.begin(), "-q");
    return tessel::RunTool(args, disks_, home_);
  }
  // The disk must exist before its spots are written. An ASSERT in a helper leaves only the
  // helper: the calling test goes on, with the failure already recorded.
  void Make(const std::string &name, uint32 type, uint32 adapter, uint64 capacity,
            const std::vector<Spot> &spots) {
    ASSERT_EQ(tessel::MakeDisk(Disk(name), type, adapter, capacity), 0u);
    ASSERT_EQ(tessel::WriteSpots(Disk(name), spots), 0u);
  }
  // Makes a redo log over a disk that already exists and then writes the spots into the child
  // alone. The parent is closed before the child is opened for writing.
  void MakeChild(const std::string &parentName, const std::string &name,
                 const std::vector<Spot> &spots) {
    DiskHandle *parent = nullptr;
    ASSERT_EQ(DiskLib_Open(Disk(parentName).c_str(), 0, nullptr, &parent), 0u);
    // Kept in a named string so that the pointer handed to the create parameters stays valid until
    // DiskLib_CreateChild has run.
    std::string child = Disk(name);
    DiskLibCreateParam cp;
    // EXPECT rather than ASSERT here: an ASSERT would return at once and skip the DiskLib_Close
    // below, leaving the parent open.
    EXPECT_EQ(DiskLib_InitChildCreateParam(parent, child.c_str(), &cp), 0u);
    EXPECT_EQ(DiskLib_CreateChild(parent, &cp), 0u);
    DiskLib_Close(parent);
    ASSERT_EQ(tessel::WriteSpots(child, spots), 0u);
  }
  // Starts a case with an empty folder. The folder itself is made again because the tool runs with
  // it and the file lists are taken from it.
  void Clear() {
    std::filesystem::remove_all(disks_);
    std::filesystem::create_directory(disks_);
  }
};

// Runs all sixteen pairs of source and destination type, a type to itself included. Each pair
// checks the output, the files on disk, the contents and the disk database.
TEST_F(TesselWholeDisk, ConvertsBetweenAllTypesKeepingTheContents) {
  // Data at the first sector, a short run, a longer run over sectors 2000 to 2199, and the last
  // five sectors, 4091 to 4095. The long run crosses two boundaries in grains of 128 sectors (2048
  // and 2176), and the last one shows a copy that stops early.
  const std::vector<Spot> spots = {{0, 8}, {300, 3}, {2000, 200}, {kTiny - 5, 5}};
  const char *const lines[] = {"Creating a monolithic growable disk 'to.qdsk'\n",
                               "Creating a split disk 'to.qdsk'\n",
                               "Creating monolithic preallocated disk 'to.qdsk'\n",
                               "Creating a split preallocated disk 'to.qdsk'\n"};
  const std::vector<std::string> files[] = {{"to.qdsk"},
                                            {"to-s001.qdsk", "to.qdsk"},
                                            {"to-flat.qdsk", "to.qdsk"},
                                            {"to-f001.qdsk", "to.qdsk"}};
  for (uint32 from : kTypeOfId) {
    // The id is the -t argument and also the index into lines, files and kTypeOfId, so these three
    // must keep the same order.
    for (int id = 0; id < 4; id++) {
      SCOPED_TRACE("from type " + std::to_string(from) + " to -t " + std::to_string(id));
      Clear();
      Make("from.qdsk", from, DISKLIB_ADAPTER_BUSLOGIC, kTiny, spots);
      // Read before the convert, to be compared with the new disk's geometry at the end: a convert
      // carries the geometry over and does not work out a new one.
      std::string geometry = DiskView(Disk("from.qdsk")).Geometry();
      auto source = tessel::Snapshot(disks_);
      ToolRun r = Tool({"-r", "from.qdsk", "-t", std::to_string(id), "to.qdsk"});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(WithoutProgress(r.out),
                std::string(lines[id]) + "Virtual disk conversion successful.\n");
      // The source is as it was; the new disk has exactly its type's files.
      for (const auto &f : source) {
        EXPECT_EQ(tessel::ReadFile(f.first), f.second) << f.first;
      }
      std::vector<std::string> names = tessel::List(disks_);
      // The expected list is the new type's files plus the source's, by bare name since the
      // snapshot is keyed by path. It is sorted to match the listing, and a leftover temporary
      // file would make the two differ.
      std::vector<std::string> want = files[id];
      for (const auto &f : source) {
        want.push_back(std::filesystem::path(f.first).filename().string());
      }
      std::sort(want.begin(), want.end());
      EXPECT_EQ(names, want);
      DiskView to(Disk("to.qdsk"));
      EXPECT_EQ(to.CreateType(), kTypeOfId[id]);
      EXPECT_EQ(to.Capacity(), kTiny);
      EXPECT_TRUE(to.Holds(spots, true));
      EXPECT_EQ(to.DB("adapterType"), "buslogic");
      EXPECT_EQ(to.DB("virtualHWVersion"), "4");
      EXPECT_EQ(to.Geometry(), geometry);
    }
  }
}

// Two sources that are spread over several files: a child with its base, and a split disk large
// enough to need more than one extent.
TEST_F(TesselWholeDisk, ConvertsChainsAndDisksOfSeveralFiles) {
  // A redo log over its base: the new disk holds what the chain shows.
  Make("base.qdsk", kSparse, DISKLIB_ADAPTER_IDE, kSmall, {{0, 16}, {5000, 8}});
  // Sectors 8 to 15 are in both files, so the expected spot {0, 16} is read half from the base and
  // half from the child. Sector 5000 is only in the base and sector 9000 only in the child.
  MakeChild("base.qdsk", "child.qdsk", {{8, 8}, {9000, 1}});
  // The "flat" in the name means one disk without a parent. Its type is that of -t 0, monolithic
  // sparse, as checked below.
  ToolRun r = Tool({"-r", "child.qdsk", "-t", "0", "flat.qdsk"});
  EXPECT_EQ(r.status, 0) << r.out;
  DiskView whole(Disk("flat.qdsk"));
  EXPECT_EQ(whole.CreateType(), kSparse);
  EXPECT_TRUE(whole.Holds({{0, 16}, {5000, 8}, {9000, 1}}, true));

  // A split disk of three files, with data on both sides of each file's end.
  Clear();
  const uint64 big = 6291456; // 3 GB
  const uint64 split = DiskLib_GetSettings()->twoGBSparseExtentSize;
  // The second spot has two sectors on each side of the first extent's end. The third starts at
  // 6291456 / 3 * 2 + 7 = 4194311, just past 2 GB, and the last one ends with the disk.
  const std::vector<Spot> spots = {{0, 4}, {split - 2, 4}, {big / 3 * 2 + 7, 9}, {big - 3, 3}};
  Make("split.qdsk", kSplitSparse, DISKLIB_ADAPTER_LSILOGIC, big, spots);
  for (const char *id : {"0", "1"}) {
    SCOPED_TRACE(id);
    // A convert does not replace a file, so the result of the round before has to go first.
    // Removing a name that does not exist is no error, which the first round relies on.
    std::filesystem::remove(Disk("to.qdsk"));
    for (const char *f : {"to-s001.qdsk", "to-s002.qdsk"}) {
      std::filesystem::remove(Disk(f));
    }
    r = Tool({"-r", "split.qdsk", "-t", id, "to.qdsk"});
    EXPECT_EQ(r.status, 0) << r.out;
    DiskView to(Disk("to.qdsk"));
    EXPECT_EQ(to.Capacity(), big);
    EXPECT_TRUE(to.Holds(spots));
  }
}

// Expands one small disk per case and compares the whole output, the file list, the contents and
// the geometry stored in the disk.
TEST_F(TesselWholeDisk, ExpandKeepsTheDataAndReportsTheGeometry) {
  struct Case {
    uint32 type;
    uint32 adapter;
    const char *size;
    uint64 sectors;
    const char *oldGeometry;
    const char *newGeometry; // nullptr: the old one is kept
    std::vector<std::string> files;
  };
  // Cylinders are the capacity divided by heads times sectors, rounded down: 204800 / (16 * 63)
  // gives 203 and 409600 / (64 * 32) gives 200. The 2 GB and 3 GB cases keep the old geometry. A
  // split disk gets new extents after its old one: at 100 MB the split flat disk has two files,
  // the first still of 16384 sectors and the second for the other 188416.
  const Case cases[] = {
      {kSparse, DISKLIB_ADAPTER_IDE, "100Mb", 204800, "16/16/63", "203/16/63", {"d.qdsk"}},
      {kFlat,
       DISKLIB_ADAPTER_LSILOGIC,
       "200Mb",
       409600,
       "8/64/32",
       "200/64/32",
       {"d-flat.qdsk", "d.qdsk"}},
      {kSparse, DISKLIB_ADAPTER_LSILOGIC, "2Gb", 4194304, "8/64/32", nullptr, {"d.qdsk"}},
      {kSplitSparse,
       DISKLIB_ADAPTER_BUSLOGIC,
       "3Gb",
       6291456,
       "8/64/32",
       nullptr,
       {"d-s001.qdsk", "d-s002.qdsk", "d-s003.qdsk", "d.qdsk"}},
      {kSplitFlat,
       DISKLIB_ADAPTER_IDE,
       "102400Kb",
       204800,
       "16/16/63",
       "203/16/63",
       {"d-f001.qdsk", "d-f002.qdsk", "d.qdsk"}},
  };
  // The last spot fills sectors 16376 to 16383, right up to the old end, where a wrong join
  // between old and new space would show first.
  const std::vector<Spot> spots = {{0, 8}, {2000, 3}, {kSmall - 8, 8}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " to " + c.size);
    Clear();
    Make("d.qdsk", c.type, c.adapter, kSmall, spots);
    ToolRun r = Tool({"-x", c.size, "d.qdsk"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The tool prints the old geometry, then either the new one or the line saying that the old
    // one is kept, then the closing text. Only the progress is taken out before comparing.
    std::string expected =
        std::string("The old geometry C/H/S of the disk is: ") + c.oldGeometry + "\n" +
        (c.newGeometry != nullptr
             ? std::string("The new geometry C/H/S of the disk is: ") + c.newGeometry + "\n"
             : std::string("Preserving old geometry.\n")) +
        tessel::kExpandDone;
    EXPECT_EQ(WithoutProgress(r.out), expected);
    EXPECT_EQ(tessel::List(disks_), c.files);
    DiskView d(Disk("d.qdsk"));
    EXPECT_EQ(d.Capacity(), c.sectors);
    EXPECT_EQ(d.CreateType(), c.type);
    // What was printed must also be what the disk now stores, so the geometry is read back and not
    // just matched in the output.
    EXPECT_EQ(d.Geometry(), c.newGeometry != nullptr ? c.newGeometry : c.oldGeometry);
    EXPECT_EQ(d.DB("virtualHWVersion"), "4");
    // The old data, and zeros from the old end to the new.
    EXPECT_TRUE(d.Holds(spots));
    EXPECT_TRUE(d.Holds({}));
  }
}

TEST_F(TesselWholeDisk, AnExpandThatCannotBeDoneChangesNothing) {
  // 204800 sectors is exactly 100 MB, the size asked for in the first round: equal is refused just
  // as smaller is.
  Make("d.qdsk", kSparse, DISKLIB_ADAPTER_IDE, 204800, {{0, 8}});
  // The error text comes from the library, so the test does not carry a second copy of its
  // wording.
  std::string inval = DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_INVAL, 0));
  auto before = tessel::Snapshot(disks_);
  // 102399 Kb is 204798 sectors, which is smaller than the disk and also below the 100 MB minimum.
  // Its message is therefore not compared here, only the status and the unchanged files.
  for (const char *size : {"100Mb", "102399Kb"}) {
    SCOPED_TRACE(size);
    ToolRun r = Tool({"-x", size, "d.qdsk"});
    EXPECT_EQ(r.status, 1);
    if (std::string(size) == "100Mb") {
      EXPECT_EQ(r.out, "Failed to expand the disk 'd.qdsk': " + inval +
                           " (1).\nThe new capacity must be larger than the disk's current "
                           "capacity (100 Mb).\n");
    }
    EXPECT_EQ(tessel::Snapshot(disks_), before);
  }
}

// Returns the library's fragmentation figure for a disk opened read-only. The start value 1000 is
// no possible percentage, so a disk that fails to open cannot pass for one with no fragmentation.
uint32 Fragmentation(const std::string &disk) {
  DiskHandle *h = nullptr;
  uint32 percent = 1000;
  if (DiskLib_Open(disk.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h) == 0) {
    EXPECT_EQ(DiskLib_GetFragmentation(h, &percent), 0u);
    DiskLib_Close(h);
  }
  return percent;
}

TEST_F(TesselWholeDisk, DefragmentKeepsTheContents) {
  // Grains written from the end backwards: the file holds them in reverse.
  std::vector<Spot> spots;
  // The counter is unsigned, so it is tested before it is decremented: the body sees 59 down to 0
  // and the loop ends there. Each spot stays inside its own 128-sector grain, as the offset is at
  // most 6 and 6 + 100 is below 128. For g = 59 it starts at 7552 + 3 = 7555.
  for (uint64 g = 60; g-- > 0;) {
    spots.push_back({g * 128 + g % 7, 100});
  }
  struct Case {
    uint32 type;
    std::vector<std::string> files;
  };
  // A flat disk has no grains to reorder. The run must still succeed and keep the contents, but
  // its fragmentation is not measured.
  const Case cases[] = {
      {kSparse, {"d.qdsk"}},
      {kSplitSparse, {"d-s001.qdsk", "d.qdsk"}},
      {kFlat, {"d-flat.qdsk", "d.qdsk"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    Clear();
    Make("d.qdsk", c.type, DISKLIB_ADAPTER_LSILOGIC, kSmall, spots);
    // Makes sure the disk really is fragmented beforehand, since otherwise the zero checked after
    // the run would prove nothing.
    if (c.type != kFlat) {
      EXPECT_GT(Fragmentation(Disk("d.qdsk")), 0u);
    }
    ToolRun r = Tool({"-d", "d.qdsk"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(WithoutProgress(r.out), "Defragmentation completed successfully.\n");
    EXPECT_EQ(tessel::List(disks_), c.files);
    DiskView d(Disk("d.qdsk"));
    EXPECT_TRUE(d.Holds(spots, true));
    if (c.type != kFlat) {
      EXPECT_EQ(Fragmentation(Disk("d.qdsk")), 0u);
    }
  }

  // A redo log is defragmented on its own; its base stays as it was.
  Clear();
  // Sector 12800 lies beyond the child's last spot, which ends at 7654. Nothing in the child
  // covers it, so the chain shows the child's spots and this one together.
  Make("base.qdsk", kSparse, DISKLIB_ADAPTER_LSILOGIC, kSmall, {{12800, 64}});
  MakeChild("base.qdsk", "child.qdsk", spots);
  // The base's bytes are kept whole, to show that the run on the child wrote nothing into it.
  std::string base = tessel::ReadFile(Disk("base.qdsk"));
  EXPECT_GT(Fragmentation(Disk("child.qdsk")), 0u);
  ToolRun r = Tool({"-d", "child.qdsk"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tessel::ReadFile(Disk("base.qdsk")), base);
  EXPECT_EQ(Fragmentation(Disk("child.qdsk")), 0u);
  std::vector<Spot> both = spots;
  both.push_back({12800, 64});
  EXPECT_TRUE(DiskView(Disk("child.qdsk")).Holds(both, true));
  EXPECT_EQ(tessel::List(disks_), (std::vector<std::string>{"base.qdsk", "child.qdsk"}));
}

// Renames each type within its folder and into a subfolder, then checks that the old names are
// gone, the new ones are there and the descriptor points to them.
TEST_F(TesselWholeDisk, RenameMovesEveryFileAndRewritesTheDescriptor) {
  std::filesystem::create_directory(Disk("sub"));
  struct Case {
    uint32 type;
    uint64 capacity;
    std::vector<std::string> from, to; // the files before and after
  };
  // The split sparse disk is 3 GB so that it has two extents to move; 8 MB is enough for the other
  // types.
  const Case cases[] = {
      {kSparse, kSmall, {"a.qdsk"}, {"b.qdsk"}},
      {kSplitSparse,
       6291456,
       {"a-s001.qdsk", "a-s002.qdsk", "a.qdsk"},
       {"b-s001.qdsk", "b-s002.qdsk", "b.qdsk"}},
      {kFlat, kSmall, {"a-flat.qdsk", "a.qdsk"}, {"b-flat.qdsk", "b.qdsk"}},
      {kSplitFlat, kSmall, {"a-f001.qdsk", "a.qdsk"}, {"b-f001.qdsk", "b.qdsk"}},
  };
  const std::vector<Spot> spots = {{0, 8}, {kSmall - 4, 4}};
  for (const Case &c : cases) {
    for (const std::string &into : {std::string(""), std::string("sub/")}) {
      SCOPED_TRACE(std::to_string(c.type) + " into '" + into + "'");
      // Empties both folders by hand, because Clear would take "sub" away too. The files of the
      // last round must go, as a rename does not replace a file.
      for (const std::string &f : tessel::List(disks_)) {
        if (f != "sub") {
          std::filesystem::remove(Disk(f));
        }
      }
      for (const std::string &f : tessel::List(Disk("sub"))) {
        std::filesystem::remove(Disk("sub/" + f));
      }
      Make("a.qdsk", c.type, DISKLIB_ADAPTER_IDE, c.capacity, spots);
      ToolRun r = Tool({"-n", "a.qdsk", into + "b.qdsk"});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, "Renaming completed successfully.\n");
      // After a move into "sub" only that folder itself is left here. After a rename in place it
      // stands among the new names, hence the sort.
      std::vector<std::string> here = into.empty() ? c.to : std::vector<std::string>{};
      here.push_back("sub");
      std::sort(here.begin(), here.end());
      EXPECT_EQ(tessel::List(disks_), here);
      EXPECT_EQ(tessel::List(Disk("sub")), into.empty() ? std::vector<std::string>{} : c.to);
      std::string moved = Disk(into + "b.qdsk");
      // The descriptor names the new files only.
      std::string descriptor = tessel::ReadFile(moved).substr(0, 1 << 16);
      // Looks for a quoted name that starts with "a", as the old extents' names do. The text
      // searched is the first 64 KB at most, since a monolithic sparse disk has its descriptor
      // inside the same file as its data.
      EXPECT_EQ(descriptor.find("\"a"), std::string::npos);
      for (const std::string &f : c.to) {
        // The disk's own file is passed over: the check is for the extents it refers to. A
        // monolithic sparse disk has none besides itself.
        if (f != "b.qdsk") {
          EXPECT_NE(descriptor.find("\"" + f + "\""), std::string::npos) << f;
        }
      }
      DiskView d(moved);
      EXPECT_EQ(d.Capacity(), c.capacity);
      EXPECT_TRUE(d.Holds(spots));
    }
  }
}

// Takes first the new descriptor's name and then the new extent's. In either case the rename must
// leave both files of the old disk where they were, and the file in the way too.
TEST_F(TesselWholeDisk, ARenameNeverReplacesAFile) {
  Make("a.qdsk", kSplitFlat, DISKLIB_ADAPTER_IDE, kSmall, {{0, 8}});
  for (const char *taken : {"b.qdsk", "b-f001.qdsk"}) {
    SCOPED_TRACE(taken);
    tessel::WriteFile(Disk(taken), "precious");
    auto before = tessel::Snapshot(disks_);
    ToolRun r = Tool({"-n", "a.qdsk", "b.qdsk"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 only matches at the start, so this asks whether the output begins with
    // the message.
    EXPECT_EQ(r.out.rfind("Failed to rename: ", 0), 0u) << r.out;
    EXPECT_EQ(tessel::Snapshot(disks_), before);
    EXPECT_TRUE(DiskView(Disk("a.qdsk")).Holds({{0, 8}}));
    // Frees the name again, so that the second round is refused because of the extent's name
    // alone.
    std::filesystem::remove(Disk(taken));
  }
}

// The guard of a create or convert takes back every file the create made, split
// files included, and never a file that was there before it.
TEST_F(TesselWholeDisk, TheGuardTakesBackWhatTheCreateMadeAndNothingElse) {
  struct Case {
    const char *what;
    uint32 type;
  };
  const Case cases[] = {{"single growable", kSparse},
                        {"split growable", kSplitSparse},
                        {"preallocated", kFlat},
                        {"split preallocated", kSplitFlat}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    // Small split files, so that the disk has several.
    DiskLib_GetSettings()->twoGBSparseExtentSize = 2048;
    DiskLib_GetSettings()->twoGBFlatExtentSize = 2048;
    tessel::WriteFile(Disk("other.qdsk"), "not the new disk's");
    const auto before = tessel::Snapshot(disks_);
    std::string target = Disk("new.qdsk");
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
    p.createType = c.type;
    // The parameter field is a plain char pointer, so target has to live as long as both creates
    // and both guards that use p.
    p.fileName = const_cast<char *>(target.c_str());
    p.capacity = 5000;
    // Grain size goes with the sparse types and allocation with the flat ones; the fields not set
    // here stay zero from the initialiser.
    p.grainSize = c.type == kSparse || c.type == kSplitSparse ? 128 : 0;
    p.allocate = c.type == kFlat || c.type == kSplitFlat;
    // Set up before the create: only then can files that were already there be told from those the
    // create adds.
    DiskUtilNewFiles guard(&p);
    ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
    Bool split = c.type == kSplitSparse || c.type == kSplitFlat;
    // 5000 sectors in extents of 2048 make three files (2048, 2048 and 904). With the descriptor
    // and other.qdsk that is five; a disk that is not split gives at least two.
    EXPECT_GE(tessel::List(disks_).size(), split ? 5u : 2u);
    guard.RemoveNew();
    EXPECT_TRUE(tessel::Snapshot(disks_) == before);

    // A file in the new disk's place stays as it was.
    tessel::WriteFile(target, "the user's own file");
    const auto taken = tessel::Snapshot(disks_);
    // The same parameters again, now with the target already there. The create fails, and taking
    // back its files must not remove the one that made it fail.
    DiskUtilNewFiles second(&p);
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Create(&p, nullptr, nullptr)), (uint32)DISKLIBERR_FILEEXISTS);
    second.RemoveNew();
    EXPECT_TRUE(tessel::Snapshot(disks_) == taken);
  }
}

// Virtual PC images as another tool makes them convert into disks that read
// exactly as that tool reads the image.
TEST_F(TesselWholeDisk, VirtualPcImagesConvert) {
  std::string out;
  // Without qemu-img the test fails and is not skipped, so a machine that lacks it does not pass
  // unnoticed.
  ASSERT_EQ(tessel::RunProgram({"qemu-img", "--version"}, &out), 0)
      << "qemu-img (Debian qemu-utils) is needed for this test: " << out;
  // A raw image with data at the start, in the middle (across a 2 MB block
  // boundary) and at the end; the rest stays zero.
  const uint64 sectors = 20480; // 10 MB
  // 20480 sectors of zeros. The spot at 4090 runs to sector 4101 and so crosses sector 4096, which
  // is 2 MB.
  std::string raw(sectors * DISKLIB_SECTOR_SIZE, '\0');
  for (const Spot &s : std::vector<Spot>{{0, 8}, {4090, 12}, {sectors - 9, 9}}) {
    raw.replace(s.start * DISKLIB_SECTOR_SIZE, s.count * DISKLIB_SECTOR_SIZE,
                tessel::SpotBytes(s.start, s.count));
  }
  tessel::WriteFile(Disk("data.raw"), raw);
  for (const char *subformat : {"dynamic", "fixed"}) {
    for (const char *id : {"0", "2"}) {
      SCOPED_TRACE(std::string(subformat) + " to -t " + id);
      std::string vhd = Disk(std::string(subformat) + ".vhd");
      // The image turned back to raw by qemu-img is the reference, not data.raw: a VHD's size can
      // be rounded to fit its geometry, so the two may differ in length.
      std::string back = Disk(std::string(subformat) + ".back.raw");
      std::filesystem::remove(vhd);
      std::filesystem::remove(back);
      ASSERT_EQ(tessel::RunProgram({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o",
                                    std::string("subformat=") + subformat, Disk("data.raw"), vhd},
                                   &out),
                0)
          << out;
      ASSERT_EQ(
          tessel::RunProgram({"qemu-img", "convert", "-f", "vpc", "-O", "raw", vhd, back}, &out), 0)
          << out;
      std::string want = tessel::ReadFile(back);
      ASSERT_GT(want.size(), 0u);
      auto before = tessel::ReadFile(vhd);
      // The name holds both the subformat and the id, so the four results do not get in each
      // other's way.
      std::string to = std::string("v") + subformat + id + ".qdsk";
      ToolRun r = Tool({"-r", std::filesystem::path(vhd).filename().string(), "-t", id, to});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("Virtual disk conversion successful.\n"), std::string::npos) << r.out;
      // The image itself is only read.
      EXPECT_TRUE(tessel::ReadFile(vhd) == before);
      DiskView d(Disk(to));
      ASSERT_TRUE(d.Opened());
      // An ASSERT, because comparing the contents below makes sense only when both have the same
      // length.
      ASSERT_EQ(d.Capacity() * DISKLIB_SECTOR_SIZE, (uint64)want.size());
      EXPECT_TRUE(d.Read(0, d.Capacity()) == want);
      // The geometry is written as C/H/S, so three empty values would read "//".
      EXPECT_NE(d.Geometry(), "//");
    }
  }
}

} // namespace
