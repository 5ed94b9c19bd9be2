/*
 * Runs whole-disk operations (clone, grow, rename, unlink, enumerate, reparent) on real files in a
 * scratch directory and checks both the disk contents and the set of files left behind. A typical
 * test creates a disk, fills it through the fixture while recording the same writes in a Model,
 * runs one operation, then reads the result back and compares it with that Model. Refused and
 * cancelled operations are checked the other way round: a snapshot of the file names, and often of
 * their bytes, is taken first and must still match afterwards.
 */
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/disklib/sparse/sparseTestDisk.h"

namespace {

using sparseTest::Fill;
using sparseTest::Model;

// The four types the disk manager converts between.
struct ToolType {
  const char *name;
  uint32 createType;
  Bool allocate;
};
// The order matters: the rename test picks entries by index, 0 to 3, and pairs each with the file
// names it expects. The allocate flag goes with the flat types only.
const ToolType toolTypes[] = {
    {"growable single file", DISKLIB_CREATETYPE_MONOLITHICSPARSE, FALSE},
    {"growable split", DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, FALSE},
    {"preallocated single file", DISKLIB_CREATETYPE_MONOLITHICFLAT, TRUE},
    {"preallocated split", DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT, TRUE},
};

const uint64 CAPACITY = 5000; // three split extents of 2048 sectors

// Shared helpers for the tests below. They open and close their own handles, so a test can pass
// paths around and no helper leaves a disk open for the next operation.
class WholeDiskTest : public sparseTest::SparseDiskTest {
 protected:
  void SetUp() override {
    SparseDiskTest::SetUp();
    // Small split extents, so that the split types have several files.
    DiskLib_GetSettings()->twoGBSparseExtentSize = 2048;
    // With CAPACITY at 5000 the split types get extents of 2048, 2048 and 904 sectors, which is
    // why the rename test expects parts 001 to 003.
    DiskLib_GetSettings()->twoGBFlatExtentSize = 2048;
  }

  // Returns bare names, not paths. The set is sorted, so two snapshots compare equal whatever
  // order readdir gives, and content lists built by walking one snapshot line up with a later
  // walk. A directory that cannot be opened yields an empty set.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    DIR *d = opendir(dir_.c_str());
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
        names.insert(e->d_name);
      }
    }
    if (d != nullptr) {
      closedir(d);
    }
    return names;
  }

  // Writes a few runs (one crossing a split boundary, one the last sector) and
  // records them in the model.
  void WritePattern(const std::string &disk, Model *model, uint64 seed) {
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
    // Pairs of start sector and length. 130 to 429 starts and ends inside 128-sector grains, 2040
    // to 2059 crosses the extent boundary at 2048, 4096 is the first sector of the third extent,
    // and 4999 is the last sector of the disk.
    const uint64 runs[][2] = {{0, 3}, {130, 300}, {2040, 20}, {4096, 128}, {CAPACITY - 1, 1}};
    for (const auto &r : runs) {
      std::vector<uint8> buf(r[1] * 512);
      // The start sector is added to the seed so that each run has a seed of its own; with seed
      // 1000 the runs use 1000, 1130, 3040, 5096 and 5999.
      Fill(&buf, seed + r[0]);
      ASSERT_EQ(DiskLib_Write(h, r[0], r[1], buf.data(), nullptr, nullptr), 0u);
      model->Write(r[0], buf);
    }
    // A database entry that the clone and grow tests look up again, to show that the database
    // travels with the data.
    ASSERT_EQ(DiskLib_DBSet(h, "uuid", "60 00 c2 9e"), 0u);
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }

  ::testing::AssertionResult Holds(const std::string &disk, const Model &model,
                                   uint64 capacity = CAPACITY) {
    // Opens with parents so that a child disk reads as the whole chain, then compares all sectors
    // from 0 up to capacity in one go. Callers that grew a disk must pass the new size, or the
    // added range is not looked at.
    DiskHandle *h = nullptr;
    DiskLibError err = DiskLib_Open(disk.c_str(), DISKLIB_OPEN_PARENTS, nullptr, &h);
    if (err != 0) {
      return ::testing::AssertionFailure() << "open " << disk << ": " << err;
    }
    std::vector<uint8> buf(capacity * 512);
    err = DiskLib_Read(h, 0, capacity, buf.data(), nullptr, nullptr);
    // Closed before the read error is looked at, so the handle is released on both paths.
    DiskLib_Close(h);
    if (err != 0) {
      return ::testing::AssertionFailure() << "read " << disk << ": " << err;
    }
    return model.Matches(0, buf);
  }

  // Clones with the source's parents open, which a child disk needs. Returns the error of the open
  // or of the clone, so callers can test for an expected failure.
  DiskLibError Clone(const std::string &from, const std::string &to, uint32 type, Bool allocate,
                     DiskLibProgressCB progress = nullptr, void *data = nullptr) {
    DiskHandle *h = nullptr;
    DiskLibError err = DiskLib_Open(from.c_str(), DISKLIB_OPEN_PARENTS, nullptr, &h);
    if (err != 0) {
      return err;
    }
    DiskLibCreateParam p = {};
    // Differs on purpose from the LSI Logic sources of the conversion test, which checks that the
    // clone keeps the source's adapter type.
    p.adapterType = DISKLIB_ADAPTER_IDE;
    p.createType = type;
    // The parameter struct takes a non-const pointer. It points into the caller's string, which
    // outlives the call.
    p.fileName = const_cast<char *>(to.c_str());
    p.grainSize = 128;
    p.allocate = allocate;
    err = DiskLib_Clone(h, &p, progress, data);
    DiskLib_Close(h);
    return err;
  }
};

// Runs all 16 pairs of the four types, including each type to itself. The counter n gives each
// pair its own file names and its own seed, so a clone cannot pass by matching data from an
// earlier pair.
TEST_F(WholeDiskTest, ConvertBetweenEveryPairKeepsBytesCIDAndDatabase) {
  int n = 0;
  for (const ToolType &from : toolTypes) {
    for (const ToolType &to : toolTypes) {
      SCOPED_TRACE(std::string(from.name) + " -> " + to.name);
      std::string src = Path("src" + std::to_string(n) + ".qdsk");
      std::string dst = Path("dst" + std::to_string(n) + ".qdsk");
      n++;
      ASSERT_EQ(Create(src, from.createType, CAPACITY, DISKLIB_ADAPTER_LSILOGIC, from.allocate),
                0u);
      Model model;
      WritePattern(src, &model, (uint64)n * 1000);
      ASSERT_EQ(Clone(src, dst, to.createType, to.allocate), 0u);
      EXPECT_TRUE(Holds(dst, model));
      EXPECT_EQ(CIDOf(dst), CIDOf(src));
      EXPECT_EQ(DBValue(dst, "uuid"), "60 00 c2 9e");
      EXPECT_EQ(DBValue(dst, "adapterType"), "lsilogic"); // the source's, not the param's
      EXPECT_EQ(DBValue(dst, "geometry.cylinders"), DBValue(src, "geometry.cylinders"));
      DiskHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(dst.c_str(), DISKLIB_OPEN_INFO_ONLY, nullptr, &h), 0u);
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
      // The result must stand alone, whatever its type: no parent, the requested create type and
      // the source's exact capacity, with no rounding to grains.
      EXPECT_EQ(info->parentCID, DISKLIB_NO_PARENT_CID);
      EXPECT_EQ(info->createType, to.createType);
      EXPECT_EQ(info->capacity, CAPACITY);
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
    }
  }
}

// Builds a base and a child, clones the child into one flat disk, then tries the same clone from a
// handle that lacks the parent.
TEST_F(WholeDiskTest, CloneFlattensAChainAndRefusesAPartialOne) {
  std::string base = Path("base.qdsk");
  std::string child = Path("child.qdsk");
  ASSERT_EQ(Create(base, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
  Model model;
  WritePattern(base, &model, 7);
  DiskHandle *p = nullptr;
  ASSERT_EQ(DiskLib_Open(base.c_str(), 0, nullptr, &p), 0u);
  DiskLibCreateParam cp;
  // This call fills in cp, which is why cp is not zeroed first.
  ASSERT_EQ(DiskLib_InitChildCreateParam(p, child.c_str(), &cp), 0u);
  ASSERT_EQ(DiskLib_CreateChild(p, &cp), 0u);
  DiskLib_Close(p);
  DiskHandle *c = nullptr;
  ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_OPEN_PARENTS, nullptr, &c), 0u);
  std::vector<uint8> buf(64 * 512);
  Fill(&buf, 99);
  // Sectors 100 to 163 overlap the base's run at 130 to 429. The clone must therefore take 130 to
  // 163 from the child and 164 to 429 from the base. The model gets the writes in the same order,
  // so there too the later one wins.
  ASSERT_EQ(DiskLib_Write(c, 100, 64, buf.data(), nullptr, nullptr), 0u);
  model.Write(100, buf);
  DiskLib_Close(c);

  std::string flat = Path("flat.qdsk");
  ASSERT_EQ(Clone(child, flat, DISKLIB_CREATETYPE_MONOLITHICFLAT, TRUE), 0u);
  EXPECT_TRUE(Holds(flat, model));
  EXPECT_EQ(CIDOf(flat), CIDOf(child));

  // Opened without its parent the child is no whole disk: nothing is created.
  ASSERT_EQ(DiskLib_Open(child.c_str(), 0, nullptr, &c), 0u);
  std::string partial = Path("partial.qdsk");
  DiskLibCreateParam pp = {};
  pp.adapterType = DISKLIB_ADAPTER_IDE;
  pp.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
  pp.fileName = const_cast<char *>(partial.c_str());
  pp.grainSize = 128;
  // Calls the library directly because the Clone helper would open the parents as well.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Clone(c, &pp, nullptr, nullptr)),
            (uint32)DISKLIBERR_PARTIALCHAIN);
  DiskLib_Close(c);
  EXPECT_EQ(Files().count("partial.qdsk"), 0u);
}

// Keeps the (done, total) pairs in call order, so the test can check that progress does not run
// backwards.
struct ProgressLog {
  std::vector<std::pair<uint64, uint64>> calls;
};

// TRUE lets the operation go on; FALSE, as in CancelProgress, asks it to stop.
Bool RecordProgress(void *data, uint64 done, uint64 total) {
  static_cast<ProgressLog *>(data)->calls.emplace_back(done, total);
  return TRUE;
}

// Stops at the first report that reaches half the total: with a total of 10000, 4999 goes on and
// 5000 cancels. For a preallocated clone that is where creation ends and copying begins, so there
// are files to clean up.
Bool CancelProgress(void *, uint64 done, uint64 total) {
  return done < total / 2;
}

TEST_F(WholeDiskTest, ProgressRunsThroughCreationAndCopyAndCancelLeavesNothing) {
  std::string src = Path("src.qdsk");
  ASSERT_EQ(Create(src, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
  Model model;
  WritePattern(src, &model, 3);
  ProgressLog log;
  ASSERT_EQ(Clone(src, Path("pre.qdsk"), DISKLIB_CREATETYPE_MONOLITHICFLAT, TRUE, RecordProgress,
                  &log),
            0u);
  ASSERT_FALSE(log.calls.empty());
  uint64 last = 0;
  for (const auto &c : log.calls) {
    // The total is 10000 for a 5000-sector disk because a preallocated target is counted twice,
    // once for creating it and once for copying into it.
    EXPECT_EQ(c.second, 2 * CAPACITY);
    // Equal values in a row are allowed; only a step back fails.
    EXPECT_GE(c.first, last);
    last = c.first;
  }
  EXPECT_EQ(last, 2 * CAPACITY);

  // Taken after the first clone, so it holds the source and the finished copy. Any descriptor or
  // extent file left by the cancelled clone would show up as an extra name.
  std::set<std::string> before = Files();
  EXPECT_EQ(DISKLIB_ERRCODE(Clone(src, Path("gone.qdsk"), DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT,
                                  TRUE, CancelProgress, nullptr)),
            (uint32)DISKLIBERR_CANCELLED);
  EXPECT_EQ(Files(), before);
}

TEST_F(WholeDiskTest, GrowKeepsDataZeroesTheNewRangeAndCopiesOnlySingleSparseFiles) {
  // Not a multiple of 128, so that sparse and flat types end up with different capacities.
  const uint64 grown = 7777;
  for (const ToolType &t : toolTypes) {
    SCOPED_TRACE(t.name);
    // The create type is part of the name, so the four disks can share the directory without
    // clashing.
    std::string disk = Path(std::string("g") + std::to_string(t.createType) + ".qdsk");
    ASSERT_EQ(Create(disk, t.createType, CAPACITY, DISKLIB_ADAPTER_LSILOGIC, t.allocate), 0u);
    Model model;
    WritePattern(disk, &model, t.createType);
    // Read after the pattern is written, so that only the grow could account for a difference
    // later.
    uint32 cid = CIDOf(disk);
    // The file that holds sector 0: replaced only for the single sparse file.
    std::string first = t.createType == DISKLIB_CREATETYPE_MONOLITHICSPARSE ? disk
                        : t.createType == DISKLIB_CREATETYPE_MONOLITHICFLAT
                            ? Path(std::string("g") + std::to_string(t.createType) + "-flat.qdsk")
                        : t.createType == DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE
                            ? Path(std::string("g") + std::to_string(t.createType) + "-s001.qdsk")
                            : Path(std::string("g") + std::to_string(t.createType) + "-f001.qdsk");
    struct stat before, after;
    ASSERT_EQ(stat(first.c_str(), &before), 0);
    ASSERT_EQ(DiskLib_Grow(disk.c_str(), nullptr, grown, nullptr, nullptr), 0u);
    ASSERT_EQ(stat(first.c_str(), &after), 0);
    // A new inode number means the file was replaced by a copy; the same number means it was grown
    // in place. Only the single sparse file may be replaced.
    EXPECT_EQ(before.st_ino != after.st_ino, t.createType == DISKLIB_CREATETYPE_MONOLITHICSPARSE);
    // Sparse types round up to whole 128-sector grains: (7777 + 127) / 128 is 61, times 128 gives
    // 7808. Flat types keep exactly 7777.
    uint64 expected = t.createType == DISKLIB_CREATETYPE_MONOLITHICSPARSE ||
                              t.createType == DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE
                          ? (grown + 127) / 128 * 128
                          : grown;
    EXPECT_TRUE(Holds(disk, model, expected));
    EXPECT_EQ(CIDOf(disk), cid);
    EXPECT_EQ(DBValue(disk, "uuid"), "60 00 c2 9e");
    // A grow that works through a copy must not leave a temporary file behind under any of these
    // names.
    for (const std::string &f : Files()) {
      EXPECT_EQ(f.find("tmp"), std::string::npos) << f;
    }
  }
  // A single sparse file with 128-sector grains grows to whole grains.
  std::string small = Path("small.qdsk");
  ASSERT_EQ(Create(small, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 4096), 0u);
  ASSERT_EQ(DiskLib_Grow(small.c_str(), nullptr, 5000, nullptr, nullptr), 0u);
  Model none;
  EXPECT_TRUE(Holds(small, none, 5120));
  // The disk already has 5120 sectors after rounding, so asking for 5120 is no growth and is
  // refused.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Grow(small.c_str(), nullptr, 5120, nullptr, nullptr)),
            (uint32)DISKLIBERR_INVAL);
  std::string legacy = Path("legacy.dsk");
  ASSERT_EQ(Create(legacy, DISKLIB_CREATETYPE_LEGACYSPARSE, 4096, DISKLIB_ADAPTER_IDE), 0u);
  // Here the new size is larger, so it is the legacy type itself that is refused.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Grow(legacy.c_str(), nullptr, 9000, nullptr, nullptr)),
            (uint32)DISKLIBERR_INVAL);
}

TEST_F(WholeDiskTest, RenameMovesEveryFileAndRefusesToOverwrite) {
  struct Case {
    const ToolType *type;
    std::vector<std::string> files; // of the renamed disk "b"
  };
  const Case cases[] = {
      {&toolTypes[0], {"b.qdsk"}},
      {&toolTypes[1], {"b.qdsk", "b-s001.qdsk", "b-s002.qdsk", "b-s003.qdsk"}},
      {&toolTypes[2], {"b.qdsk", "b-flat.qdsk"}},
      {&toolTypes[3], {"b.qdsk", "b-f001.qdsk", "b-f002.qdsk", "b-f003.qdsk"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type->name);
    // The quotes guard the directory name while the star stays outside them for the shell to
    // expand. Each case needs an empty directory because it reuses the names a and b and compares
    // the full file list.
    ASSERT_EQ(system(("rm -f '" + dir_ + "'/*").c_str()), 0);
    std::string a = Path("a.qdsk");
    std::string b = Path("b.qdsk");
    ASSERT_EQ(Create(a, c.type->createType, CAPACITY, DISKLIB_ADAPTER_LSILOGIC, c.type->allocate),
              0u);
    Model model;
    WritePattern(a, &model, 11);
    uint32 cid = CIDOf(a);
    // A bystander that neither the rename nor the unlink may touch; it is part of the expected
    // file set after both.
    Write(Path("other.txt"), "keep");

    // A file in the way stops the rename before anything moves.
    Write(b, "in the way");
    std::set<std::string> before = Files();
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Rename(a.c_str(), b.c_str(), nullptr)),
              (uint32)DISKLIBERR_FILEEXISTS);
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(Read(b), "in the way");
    EXPECT_TRUE(Holds(a, model));
    // A plain unlink, since this file is text and not a disk the library could delete.
    unlink(b.c_str());

    ASSERT_EQ(DiskLib_Rename(a.c_str(), b.c_str(), nullptr), 0u);
    std::set<std::string> want(c.files.begin(), c.files.end());
    want.insert("other.txt");
    EXPECT_EQ(Files(), want);
    EXPECT_TRUE(Holds(b, model));
    EXPECT_EQ(CIDOf(b), cid);

    std::vector<std::string> listed;
    // The callback captures nothing, so that it can convert to a plain function pointer; the list
    // reaches it through the data pointer.
    auto collect = [](void *data, const char *file, uint32, uint32) {
      static_cast<std::vector<std::string> *>(data)->push_back(file);
    };
    ASSERT_EQ(DiskLib_EnumerateFiles(b.c_str(), nullptr, collect, &listed), 0u);
    // Extent files are listed but a separate descriptor is not: the split disk with four files
    // gives 3. A single sparse file holds its own descriptor and is itself the one extent, hence
    // 1.
    EXPECT_EQ(listed.size(), c.files.size() == 1 ? 1u : c.files.size() - 1);

    ASSERT_EQ(DiskLib_Unlink(b.c_str(), nullptr), 0u);
    EXPECT_EQ(Files(), std::set<std::string>{"other.txt"});
  }
}

TEST_F(WholeDiskTest, EnumerateReparentAndDeviceDescriptorsOnly) {
  std::string a = Path("a.qdsk");
  ASSERT_EQ(Create(a, DISKLIB_CREATETYPE_MONOLITHICFLAT, 4096), 0u);
  struct Seen {
    std::string file;
    // The index starts at 9 so that the later check for 0 proves the callback has set it.
    uint32 count = 0, index = 9;
  } seen;
  auto collect = [](void *data, const char *file, uint32 count, uint32 index) {
    Seen *s = static_cast<Seen *>(data);
    s->file = file;
    s->count = count;
    s->index = index;
  };
  ASSERT_EQ(DiskLib_EnumerateFiles(a.c_str(), nullptr, collect, &seen), 0u);
  EXPECT_EQ(seen.file, Path("a-flat.qdsk"));
  EXPECT_EQ(seen.count, 1u);
  EXPECT_EQ(seen.index, 0u);

  // The test creates no file called elsewhere.qdsk, yet the call succeeds and the name is read
  // back as the parent hint.
  ASSERT_EQ(DiskLib_Reparent(a.c_str(), "elsewhere.qdsk", nullptr), 0u);
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(a.c_str(), DISKLIB_OPEN_INFO_ONLY, nullptr, &h), 0u);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  EXPECT_STREQ(info->parentFileNameHint, "elsewhere.qdsk");
  DiskLib_FreeInfo(info);
  DiskLib_Close(h);

  // A custom disk's files are not its own: only its descriptor goes.
  MakeExtentFile("data.bin", 16);
  Write(Path("custom.qdsk"), "# Disk DescriptorFile\nversion=1\nCID=00000001\n"
                             "parentCID=ffffffff\ncreateType=\"custom\"\n\n"
                             "RW 16 FLAT \"data.bin\" 0\n\n#DDB\n\n");
  ASSERT_EQ(DiskLib_Unlink(Path("custom.qdsk").c_str(), nullptr), 0u);
  EXPECT_EQ(Files().count("custom.qdsk"), 0u);
  EXPECT_EQ(Files().count("data.bin"), 1u);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Rename(nullptr, a.c_str(), nullptr)), (uint32)DISKLIBERR_INVAL);
}

} // namespace

namespace {

Bool StopHalfWay(void *, uint64 done, uint64 total) {
  return done < total / 2;
}

// A custom disk over files that exist: a clone fills it when it is large
// enough; a smaller one is refused and only its descriptor goes again.
TEST_F(WholeDiskTest, CloneIntoACustomDiskNeedsRoomForTheSource) {
  std::string src = Path("src.qdsk");
  ASSERT_EQ(Create(src, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
  Model model;
  WritePattern(src, &model, 21);
  struct Case {
    const char *name;
    uint64 sectors;
    uint32 code;
  };
  // The first target fits the 5000-sector source exactly; the second is one 128-sector grain
  // short, at 4872.
  const Case cases[] = {{"big", CAPACITY, DISKLIBERR_SUCCESS},
                        {"small", CAPACITY - 128, DISKLIBERR_RAWTOOSMALL}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = std::string(c.name) + ".bin";
    MakeExtentFile(data, c.sectors);
    std::string file = Path(data);
    std::string desc = Path(std::string(c.name) + ".qdsk");
    // The parameters hold plain pointers to e, file and desc, so these must stay alive until
    // DiskLib_Clone returns.
    DiskLibExtentCreateParam e = {};
    e.backingFile = const_cast<char *>(file.c_str());
    e.perm = DISKLIB_ACCESS_RW;
    e.length = c.sectors;
    e.type = EXTENT_TYPE_FLAT;
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_IDE;
    p.createType = DISKLIB_CREATETYPE_CUSTOM;
    // A custom disk is described by a descriptor file and a list of existing extents, in place of
    // the file name and grain size used for the other types.
    p.descriptorFile = const_cast<char *>(desc.c_str());
    p.numExtents = 1;
    p.extents = &e;
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(src.c_str(), DISKLIB_OPEN_PARENTS, nullptr, &h), 0u);
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Clone(h, &p, nullptr, nullptr)), c.code);
    DiskLib_Close(h);
    // The data file existed before the clone, so it must remain in both cases; the descriptor
    // remains only on success.
    EXPECT_EQ(Files().count(data), 1u);
    EXPECT_EQ(Files().count(std::string(c.name) + ".qdsk"), c.code == DISKLIBERR_SUCCESS);
    if (c.code == DISKLIBERR_SUCCESS) {
      EXPECT_TRUE(Holds(desc, model));
      EXPECT_EQ(CIDOf(desc), CIDOf(src));
    }
  }
}

// A grow that is cancelled part way (the tool's Ctrl-C) leaves the disk's
// files as they were; one that reports no progress (new sparse extents are
// written at once) may only finish, with a whole larger disk.
TEST_F(WholeDiskTest, ACancelledGrowLeavesTheDiskAsItWas) {
  for (const ToolType &t : toolTypes) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(system(("rm -f '" + dir_ + "'/*").c_str()), 0);
    std::string disk = Path("c.qdsk");
    ASSERT_EQ(Create(disk, t.createType, CAPACITY, DISKLIB_ADAPTER_LSILOGIC, t.allocate), 0u);
    Model model;
    WritePattern(disk, &model, 5);
    std::set<std::string> names = Files();
    // Contents are stored in the sorted order of names, so before[i++] in the later loop belongs
    // to the file being visited.
    std::vector<std::string> before;
    for (const std::string &f : names) {
      before.push_back(Read(Path(f)));
    }
    DiskLibError err = DiskLib_Grow(disk.c_str(), nullptr, 4 * CAPACITY, StopHalfWay, nullptr);
    // This type finishes despite the callback, so it is checked as a grown disk of 20000 sectors
    // and skips the checks for an unchanged one.
    if (t.createType == DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE) {
      ASSERT_EQ(err, 0u);
      EXPECT_TRUE(Holds(disk, model, 4 * CAPACITY));
      continue;
    }
    EXPECT_EQ(DISKLIB_ERRCODE(err), (uint32)DISKLIBERR_CANCELLED);
    EXPECT_EQ(Files(), names);
    size_t i = 0;
    for (const std::string &f : names) {
      // Comparing with == inside EXPECT_TRUE makes a mismatch print the file name and not two
      // whole disk images.
      EXPECT_TRUE(Read(Path(f)) == before[i++]) << f;
    }
    EXPECT_TRUE(Holds(disk, model));
  }
}

} // namespace

namespace {

// A damaged descriptor that names one extent file twice: a rename is refused
// before any file moves; a delete removes that file once and the descriptor.
TEST_F(WholeDiskTest, AFileNamedTwiceIsMovedOrDeletedOnce) {
  {
    // A single-file disk whose embedded descriptor has a second extent line.
    std::string disk = Path("m.qdsk");
    ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
    SparseExtentHeader h = Header(disk);
    std::string file = Read(disk);
    size_t at = file.find("RW 5000 SPARSE \"m.qdsk\"\n");
    ASSERT_NE(at, std::string::npos);
    std::string line = "RW 5000 SPARSE \"m.qdsk\"\n";
    // The second line is inserted in front of the first, then as many zero bytes are removed from
    // the padding after the text. The file keeps its length and everything behind the descriptor
    // area stays at its offset, so only the duplicate line is wrong.
    file.insert(at, line);
    file.erase(file.find('\0', at), line.size()); // the area's padding makes room
    // Makes sure the text that was found lies before the end of the descriptor area, not in later
    // disk data.
    ASSERT_LT(at, h.descriptorOffset * 512 + h.descriptorSize * 512);
    Write(disk, file);
    const std::string before = Read(disk);
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Rename(disk.c_str(), Path("n.qdsk").c_str(), nullptr)),
              (uint32)DISKLIBERR_INVAL);
    EXPECT_TRUE(Read(disk) == before);
    EXPECT_EQ(Files(), std::set<std::string>{"m.qdsk"});
  }
  const char *ops[] = {"rename", "unlink"};
  for (const char *op : ops) {
    SCOPED_TRACE(op);
    ASSERT_EQ(system(("rm -f '" + dir_ + "'/*").c_str()), 0);
    std::string disk = Path("d.qdsk");
    ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, CAPACITY), 0u);
    std::string text = Read(disk);
    size_t at = text.find("\"d-s001.qdsk\"");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of the name with its quotes, and the new name is equally long. The
    // descriptor now names part 002 twice and part 001 not at all.
    text.replace(at, 13, "\"d-s002.qdsk\"");
    Write(disk, text);
    std::set<std::string> names = Files();
    std::vector<std::string> before;
    for (const std::string &f : names) {
      before.push_back(Read(Path(f)));
    }
    if (strcmp(op, "rename") == 0) {
      EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Rename(disk.c_str(), Path("e.qdsk").c_str(), nullptr)),
                (uint32)DISKLIBERR_INVAL);
      EXPECT_EQ(Files(), names);
      size_t i = 0;
      for (const std::string &f : names) {
        EXPECT_TRUE(Read(Path(f)) == before[i++]) << f;
      }
    } else {
      // The second mention of part 002 refers to a file that is already gone by then, and the
      // delete must still report success.
      EXPECT_EQ(DiskLib_Unlink(disk.c_str(), nullptr), 0u);
      names.erase("d.qdsk");
      names.erase("d-s002.qdsk");
      names.erase("d-s003.qdsk");
      EXPECT_EQ(Files(), names); // the file no longer named stays
      EXPECT_EQ(names.count("d-s001.qdsk"), 1u);
    }
  }
}

} // namespace

namespace {

// A header whose descriptor area lies past the end of the file is a damaged
// disk: every whole-disk call refuses it and the file stays as it was.
TEST_F(WholeDiskTest, ADescriptorAreaOutsideTheFileIsRefused) {
  struct Case {
    const char *what;
    uint64 offset;
    uint64 size;
  };
  // Offsets and sizes are in 512-byte sectors. In the last case 2^56 times 512 is 2^65, which
  // becomes 0 in 64 bits, so a range check made after that multiplication would let it through.
  const Case cases[] = {{"size far past the end", 1, 0xFFFFFFFFull},
                        {"offset past the end", 1ull << 30, 20},
                        {"offset that wraps", 1ull << 56, 20}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string disk = Path("d.qdsk");
    ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
    SparseExtentHeader h = Header(disk);
    h.descriptorOffset = c.offset;
    h.descriptorSize = c.size;
    PutHeader(disk, h);
    const std::string before = Read(disk);
    // The four calls run one after another on the same file, which works only because each must
    // leave it alone; the comparison after the last one covers them all.
    DiskHandle *info = nullptr;
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_INFO_ONLY, nullptr, &info)),
              (uint32)DISKLIBERR_INVALIDDISK);
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Reparent(disk.c_str(), "p.qdsk", nullptr)),
              (uint32)DISKLIBERR_INVALIDDISK);
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Rename(disk.c_str(), Path("e.qdsk").c_str(), nullptr)),
              (uint32)DISKLIBERR_INVALIDDISK);
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Unlink(disk.c_str(), nullptr)),
              (uint32)DISKLIBERR_INVALIDDISK);
    EXPECT_TRUE(Read(disk) == before);
    EXPECT_EQ(Files(), std::set<std::string>{"d.qdsk"});
    // Removed directly because DiskLib_Unlink has to refuse this disk, and the next case creates
    // d.qdsk again.
    ASSERT_EQ(unlink(disk.c_str()), 0);
  }
}

} // namespace
