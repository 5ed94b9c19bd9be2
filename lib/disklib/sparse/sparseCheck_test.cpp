/*
 * Builds small sparse disks, damages their bytes on purpose, and tests what opening, checking,
 * repairing and reading back make of the damage. The cases share one path: a disk is written
 * through DiskLib and closed, the damage goes straight into the file, the open code and the
 * check's flags are compared, and then the repair runs with the info the check returned. A Model
 * records what each sector should hold, and a grain the repair gives up is overwritten with zeros
 * in it before the last comparison. After a refused repair, most tests also compare the file byte
 * for byte. The small-disk tests at the end do the same for layouts where one wrong header field
 * moves whole tables.
 */
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/disklib/sparse/sparseTestDisk.h"

namespace {

using sparseTest::Fill;
using sparseTest::Model;
using sparseTest::SparseDiskTest;

// In sectors: one grain takes 128 * 512 = 65536 bytes of the file, which is the amount a dropped
// orphan takes off its size.
const uint64 GRAIN = 128;
const int GRAINS = 4; // written in order: grain k holds sectors [k*128, (k+1)*128)

// Expected values of the check's findings, filled by position in the case tables, so the order of
// the members matters. The legacy test compares the first three and leaves headerUnusable out.
struct Flags {
  Bool needsRepair, unrepairable, damaged, headerUnusable;
};

// Fixture with the steps the tests are put together from. Each helper opens the disk by path and
// closes it again, so a test may edit the file between any two of them.
class SparseCheckTest : public SparseDiskTest {
 protected:
  // A disk whose first GRAINS grains were written in order, one write each.
  std::string MakeDisk(const std::string &name, uint32 type, uint64 capacity, Model *model) {
    // Writing the grains in order fixes where they lie: grain k starts at sector overHead + k *
    // GRAIN of a hosted extent. The tests compute table entries from that, so a change of the
    // write order would make their damage hit other grains.
    std::string disk = Path(name);
    EXPECT_EQ(Create(disk, type, capacity,
                     type == DISKLIB_CREATETYPE_LEGACYSPARSE ? DISKLIB_ADAPTER_IDE
                                                             : DISKLIB_ADAPTER_LSILOGIC),
              0u);
    DiskHandle *h = nullptr;
    EXPECT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
    for (int k = 0; k < GRAINS; k++) {
      std::vector<uint8> data(GRAIN * 512);
      Fill(&data, k);
      EXPECT_EQ(DiskLib_Write(h, k * GRAIN, GRAIN, data.data(), nullptr, nullptr), 0u);
      // The model gets the same bytes as the disk, so Holds can later compare the two without
      // knowing how they were made.
      model->Write(k * GRAIN, data);
    }
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return disk;
  }

  // The caller owns the returned info and gives it back with DiskLib_FreeCheckInfo. It starts as
  // null, so the tests look at err or the pointer before they use its members.
  DiskLibCheckInfo *Check(const std::string &disk, DiskLibError *err) {
    DiskLibCheckInfo *info = nullptr;
    *err = DiskLib_Check(disk.c_str(), nullptr, &info);
    return info;
  }

  // Opens with flags 0, for writing, and reduces the result to its error code. A disk that does
  // open is closed at once, so the call leaves no handle behind.
  uint32 OpenCode(const std::string &disk) {
    DiskHandle *h = nullptr;
    DiskLibError err = DiskLib_Open(disk.c_str(), 0, nullptr, &h);
    if (DISKLIB_SUCCEEDED(err)) {
      EXPECT_EQ(DiskLib_Close(h), 0u);
    }
    return DISKLIB_ERRCODE(err);
  }

  ::testing::AssertionResult Holds(const std::string &disk, const Model &model, uint64 sectors) {
    // Reads the sectors from 0 on in one request through a read-only open, so comparing does not
    // need an open for writing. The handle is closed before the read's result is looked at, which
    // covers the failing path too.
    DiskHandle *h = nullptr;
    if (DiskLib_Open(disk.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h) != 0) {
      return ::testing::AssertionFailure() << "cannot open";
    }
    std::vector<uint8> buf(sectors * 512);
    DiskLibError err = DiskLib_Read(h, 0, sectors, buf.data(), nullptr, nullptr);
    DiskLib_Close(h);
    if (err != 0) {
      return ::testing::AssertionFailure() << "read failed " << err;
    }
    return model.Matches(0, buf);
  }
};

// The place of entry j of the first grain table and of its redundant copy.
struct Places {
  // Both are ready for PutWord, which takes a position in bytes, while the header gives its
  // offsets in sectors.
  uint64 gte, rgte; // byte offsets
  uint64 overHead;
};

// Takes the table to start one sector after its directory, with entries of 4 bytes: entry 3 lies
// 12 bytes into sector gdOffset + 1, and its copy 12 bytes into sector rgdOffset + 1. The header
// passed in has to hold the true offsets, so it is read before a test damages them.
Places PlacesOf(const SparseExtentHeader &h, uint32 j) {
  Places p;
  p.gte = (h.gdOffset + 1) * 512 + j * 4;
  p.rgte = (h.rgdOffset + 1) * 512 + j * 4;
  p.overHead = h.overHead;
  return p;
}

// Each case gets a disk of its own and runs through open, check and repair. A repaired disk must
// then open, pass a second check and hold the model's data; a refused one must be left as the
// damage made it.
TEST_F(SparseCheckTest, HostedFindingsAreFlaggedAndRepaired) {
  struct Case {
    const char *what;
    // Gets the path of the extent, which for the split disk is not the path the disk is opened by.
    std::function<void(const std::string &, SparseDiskTest *)> damage;
    uint32 openCode;
    Flags flags;
    uint32 repairCode;
    int lostGrain;    // a grain whose data is gone after the repair (-1: none)
    int64 sizeChange; // of the file after the repair, in bytes
  };
  // Leaves the header as a writer that never closed the disk would. The three cases that use it
  // expect needsRepair without damaged, since an interrupted write accounts for what they find.
  auto unclean = [](const std::string &f) {
    SparseExtentHeader h = Header(f);
    h.uncleanShutdown = 1;
    PutHeader(f, h);
  };
  // A failed ASSERT_EQ in here returns from the lambda alone; the case itself goes on and fails at
  // its later comparisons.
  auto cut = [](const std::string &f, uint64 bytes) {
    ASSERT_EQ(truncate(f.c_str(), (off_t)(SizeOf(f) - bytes)), 0);
  };
  const std::vector<Case> cases = {
      {"clean",
       [](const std::string &, SparseDiskTest *) {},
       DISKLIBERR_SUCCESS,
       {FALSE, FALSE, FALSE, FALSE},
       DISKLIBERR_SUCCESS,
       -1,
       0},
      {"100 extra bytes at the end",
       [](const std::string &f, SparseDiskTest *) {
         // 100 bytes are less than a sector, so they can belong to no grain, and the repair is
         // expected to cut off exactly these.
         std::string extra(100, 'x');
         PutBytes(f, SizeOf(f), extra.data(), extra.size());
       },
       DISKLIBERR_NEEDSREPAIR,
       {TRUE, FALSE, FALSE, FALSE},
       DISKLIBERR_SUCCESS,
       -1,
       -100},
      {"tables written, grain not appended, after a crash",
       [&](const std::string &f, SparseDiskTest *) {
         // Both tables still name grain 3, but the file now ends where that grain would begin. The
         // size is measured after this cut, so a repair that just clears the entries changes it by
         // 0.
         cut(f, GRAIN * 512);
         unclean(f);
       },
       DISKLIBERR_NEEDSREPAIR,
       {TRUE, FALSE, FALSE, FALSE},
       DISKLIBERR_SUCCESS,
       3,
       0},
      {"only the redundant table written, after a crash",
       [&](const std::string &f, SparseDiskTest *) {
         // The redundant table is written ahead of the primary one, so a crash between them leaves
         // the primary entry 0 while the copy already names a grain that has no data.
         PutWord(f, PlacesOf(Header(f), 3).gte, 0);
         cut(f, GRAIN * 512);
         unclean(f);
       },
       DISKLIBERR_NEEDSREPAIR,
       {TRUE, FALSE, FALSE, FALSE},
       DISKLIBERR_SUCCESS,
       3,
       0},
      {"grain appended, tables not written, after a crash",
       [&](const std::string &f, SparseDiskTest *) {
         // With both entries 0 nothing names the last 65536 bytes. The orphan is at the end of the
         // file, so dropping it moves no other grain.
         Places p = PlacesOf(Header(f), 3);
         PutWord(f, p.gte, 0);
         PutWord(f, p.rgte, 0);
         unclean(f);
       },
       DISKLIBERR_NEEDSREPAIR,
       {TRUE, FALSE, FALSE, FALSE},
       DISKLIBERR_SUCCESS,
       3,
       -(int64)(GRAIN * 512)},
      {"an orphan in the middle is filled with the last grain",
       [](const std::string &f, SparseDiskTest *) {
         // Grain 1 loses its entries and leaves a hole between grains 0 and 2. Grain 3 is moved
         // into it and the file gets one grain shorter; the model loses grain 1 alone, so the test
         // also proves that entry 3 follows its data.
         Places p = PlacesOf(Header(f), 1);
         PutWord(f, p.gte, 0);
         PutWord(f, p.rgte, 0);
       },
       DISKLIBERR_NEEDSREPAIR,
       {TRUE, FALSE, TRUE, FALSE},
       DISKLIBERR_SUCCESS,
       1,
       -(int64)(GRAIN * 512)},
      {"a grain shared by a half-written entry and a whole one goes to the whole one",
       [](const std::string &f, SparseDiskTest *) {
         // Entry 1 now claims grain 3 through the primary table alone, while entry 3 names it in
         // both tables and keeps it. Grain 1's old place is left without an owner, which is why
         // the file still shrinks by one grain.
         SparseExtentHeader h = Header(f);
         Places p1 = PlacesOf(h, 1);
         PutWord(f, p1.gte, (uint32)(h.overHead + 3 * GRAIN));
         PutWord(f, p1.rgte, 0);
       },
       DISKLIBERR_NEEDSREPAIR,
       {TRUE, FALSE, TRUE, FALSE},
       DISKLIBERR_SUCCESS,
       1,
       -(int64)(GRAIN * 512)},
      {"a table and its copy name different grains",
       [](const std::string &f, SparseDiskTest *) {
         // Entry 1 names grain 1 in the primary table and grain 2 in the copy. Entry 2 is cleared
         // so that grain 2 has no other claimant, which leaves two equally plausible answers and
         // nothing to choose by.
         SparseExtentHeader h = Header(f);
         Places p1 = PlacesOf(h, 1);
         Places p2 = PlacesOf(h, 2);
         PutWord(f, p1.rgte, (uint32)(h.overHead + 2 * GRAIN));
         PutWord(f, p2.gte, 0);
         PutWord(f, p2.rgte, 0);
       },
       DISKLIBERR_NEEDSREPAIR,
       {TRUE, TRUE, TRUE, FALSE},
       DISKLIBERR_INVAL,
       -1,
       0},
      {"a capacity of 2^32 sectors",
       [](const std::string &f, SparseDiskTest *) {
         // The value is one more than a uint32 can hold, and 1ull is needed for the shift to be
         // done in 64 bits.
         SparseExtentHeader h = Header(f);
         h.capacity = 1ull << 32;
         PutHeader(f, h);
       },
       DISKLIBERR_NEEDSREPAIR,
       {TRUE, TRUE, TRUE, TRUE},
       DISKLIBERR_INVAL,
       -1,
       0},
      {"a grain size of 0",
       [](const std::string &f, SparseDiskTest *) {
         // No number of grains follows from a capacity divided by 0, so the check has to answer
         // from the header alone, without working out a layout.
         SparseExtentHeader h = Header(f);
         h.grainSize = 0;
         PutHeader(f, h);
       },
       DISKLIBERR_NEEDSREPAIR,
       {TRUE, TRUE, TRUE, TRUE},
       DISKLIBERR_INVAL,
       -1,
       0},
      {"a copy through newline conversion",
       [](const std::string &f, SparseDiskTest *) {
         // Both files of a split disk went through the conversion.
         for (std::string file : {f, f.substr(0, f.size() - 10) + ".qdsk"}) {
           // The descriptor's name is the extent's without its last ten characters, the length of
           // -s001.qdsk: h10-s001.qdsk gives h10.qdsk.
           std::string converted;
           for (char c : Read(file)) {
             // Each byte equal to a newline becomes two, in binary data as well as in text, so
             // whatever follows it in the file moves by one more byte.
             converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
           }
           Write(file, converted);
         }
       },
       DISKLIBERR_NEEDSREPAIR,
       {TRUE, TRUE, FALSE, TRUE},
       DISKLIBERR_INVAL,
       -1,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Model model;
    // The last case is a split disk (descriptor file and extent), the others
    // keep their descriptor inside the extent.
    Bool split = &c == &cases.back();
    // The distance of the case from the start of the vector is its index, which gives each case
    // its own file, from h0.qdsk on. The split type hangs on being last, so a new case belongs
    // before the newline one.
    std::string disk = MakeDisk(std::string("h") + std::to_string(&c - cases.data()) + ".qdsk",
                                split ? DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE
                                      : DISKLIB_CREATETYPE_MONOLITHICSPARSE,
                                8192, &model);
    // Dropping the five characters of .qdsk and adding the extent's suffix turns h10.qdsk into
    // h10-s001.qdsk. The damage and the size are both taken on this file.
    std::string extent = split ? disk.substr(0, disk.size() - 5) + "-s001.qdsk" : disk;
    c.damage(extent, this);
    disk = split ? disk : extent;
    // Taken after the damage: this is the state that the open and a refused repair must both leave
    // alone.
    std::string damaged = Read(extent);
    EXPECT_EQ(OpenCode(disk), c.openCode);
    EXPECT_EQ(Read(extent), damaged); // a refused open writes nothing
    DiskLibError err;
    DiskLibCheckInfo *info = Check(disk, &err);
    ASSERT_EQ(err, 0u);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->needsRepair, (bool)c.flags.needsRepair);
    EXPECT_EQ(info->unrepairable, (bool)c.flags.unrepairable);
    EXPECT_EQ(info->damaged, (bool)c.flags.damaged);
    EXPECT_EQ(info->headerUnusable, (bool)c.flags.headerUnusable);
    // A plan is expected along with any finding, also where unrepairable is set; the refusal then
    // comes from DiskLib_Repair and not from a missing plan.
    EXPECT_EQ(info->repairPlan != nullptr, (bool)c.flags.needsRepair);
    // Measured between damage and repair, so sizeChange counts what the repair does and not what
    // the damage did.
    uint64 before = SizeOf(extent);
    // The repair works from the info of the check, so that is freed after it. For the clean disk
    // there is no plan, and the call must succeed and change nothing.
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Repair(disk.c_str(), nullptr, info)), c.repairCode);
    DiskLib_FreeCheckInfo(info);
    if (c.repairCode != DISKLIBERR_SUCCESS) {
      EXPECT_EQ(Read(extent), damaged);
      continue;
    }
    // Both sizes are cast to signed values because a repair may shrink the file: a dropped grain
    // has to come out as -65536 and not as a huge unsigned number.
    EXPECT_EQ((int64)SizeOf(extent) - (int64)before, c.sizeChange);
    EXPECT_EQ(OpenCode(disk), DISKLIBERR_SUCCESS);
    // The second check shows that the repair left nothing behind for a later one to find.
    info = Check(disk, &err);
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->needsRepair);
    DiskLib_FreeCheckInfo(info);
    if (c.lostGrain >= 0) {
      // A grain without an entry reads as zeros. For lostGrain 3 these are the sectors 384 to 511.
      model.Write(c.lostGrain * GRAIN, std::vector<uint8>(GRAIN * 512, 0));
    }
    // Reads 4 * 128 + 128 = 640 sectors. The last 128 were never written, so a repair that gave
    // them some other grain's data would show up here.
    EXPECT_TRUE(Holds(disk, model, GRAINS * GRAIN + GRAIN));
  }
}

// A read-only open accepts a file with a flaw at its end unless the header says the disk was not
// closed or the setting forces the check. One damaged disk serves all cases, as none of them
// repairs it.
TEST_F(SparseCheckTest, ReadOnlyOpensCheckOnlyAfterACrashOrWhenForced) {
  struct Case {
    uint8 unclean;
    uint32 force;
    uint32 code;
  };
  const Case cases[] = {
      {0, 0, DISKLIBERR_SUCCESS},
      {1, 0, DISKLIBERR_NEEDSREPAIR},
      {0, 1, DISKLIBERR_NEEDSREPAIR},
  };
  Model model;
  std::string disk = MakeDisk("ro.qdsk", DISKLIB_CREATETYPE_MONOLITHICSPARSE, 8192, &model);
  // These bytes are the flaw that each case has in common; what varies is whether the open looks
  // for it.
  std::string extra(100, 'x');
  PutBytes(disk, SizeOf(disk), extra.data(), extra.size());
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.unclean) + "/" + std::to_string(c.force));
    SparseExtentHeader h = Header(disk);
    // Set in each round, also to 0, because the header still holds the value of the round before.
    h.uncleanShutdown = c.unclean;
    PutHeader(disk, h);
    DiskLib_GetSettings()->sparseOpenForceCheck = c.force;
    DiskHandle *ro = nullptr;
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_READONLY, nullptr, &ro)),
              c.code);
    // In the cases that are refused the handle stays null, and there is nothing to read or close.
    if (ro != nullptr) {
      EXPECT_TRUE(Holds(disk, model, GRAINS * GRAIN));
      EXPECT_EQ(DiskLib_Close(ro), 0u);
    }
  }
}

// Without redundant metadata the copies are meant to be all 0, and a nonzero one is damage even if
// the primary table is whole.
TEST_F(SparseCheckTest, StrayRedundantEntriesAreZeroed) {
  // Has to be set before MakeDisk, because it is the creation of the disk that takes it up.
  DiskLib_GetSettings()->redundantGrainMetadata = FALSE;
  Model model;
  std::string disk = MakeDisk("s.qdsk", DISKLIB_CREATETYPE_MONOLITHICSPARSE, 8192, &model);
  SparseExtentHeader h = Header(disk);
  // Entry 7 was never written, so its primary word is 0. The stray copy names grain 0, which entry
  // 0 owns, and the repair must clear the copy without touching that grain.
  PutWord(disk, PlacesOf(h, 7).rgte, (uint32)h.overHead);
  EXPECT_EQ(OpenCode(disk), (uint32)DISKLIBERR_NEEDSREPAIR);
  DiskLibError err;
  DiskLibCheckInfo *info = Check(disk, &err);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->damaged);
  EXPECT_EQ(DiskLib_Repair(disk.c_str(), nullptr, info), 0u);
  DiskLib_FreeCheckInfo(info);
  // The whole run of 512 words from the first redundant table on is compared, which is 2048 bytes
  // or 4 sectors, and not just the word that was damaged.
  EXPECT_EQ(Words(disk, h.rgdOffset + 1, 512), std::vector<uint32>(512, 0));
  EXPECT_EQ(OpenCode(disk), (uint32)DISKLIBERR_SUCCESS);
  EXPECT_TRUE(Holds(disk, model, GRAINS * GRAIN));
}

// On a disk without redundant tables, a stray copy that names a grain its own
// entry no longer names: reads never see that grain, and zeroing the copies
// leaves it to nothing, so the check counts it an orphan at once. Counted as
// used, the repair answered success and left an orphan for the next check.
TEST_F(SparseCheckTest, AGrainOnlyAStrayRedundantEntryNamesIsAnOrphan) {
  struct Case {
    const char *what;
    // Also the grain that the model loses, since reads go by the primary entry.
    int grain; // whose table entry is zeroed and named by its stray copy instead
  };
  const Case cases[] = {
      {"a grain in the middle: the last grain fills its place", 1},
      {"the last grain: dropped", GRAINS - 1},
  };
  DiskLib_GetSettings()->redundantGrainMetadata = FALSE;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Model model;
    std::string disk = MakeDisk("o" + std::to_string(&c - cases) + ".qdsk",
                                DISKLIB_CREATETYPE_MONOLITHICSPARSE, 8192, &model);
    SparseExtentHeader h = Header(disk);
    // Makes sure that the setting reached the header. With redundancy in use, the same two words
    // would be a half-written entry and a different finding.
    ASSERT_EQ(h.flags & SPARSEFLAG_USE_REDUNDANT, 0u);
    Places p = PlacesOf(h, c.grain);
    // For grain 1 the primary word becomes 0 and the copy becomes overHead + 128, so that the
    // stray word is all that still names the grain.
    PutWord(disk, p.gte, 0);
    PutWord(disk, p.rgte, (uint32)(h.overHead + c.grain * GRAIN));
    // The grain is zeroed in the model before the repair and not after it: its data is out of
    // reach as soon as the primary entry is 0.
    model.Write(c.grain * GRAIN, std::vector<uint8>(GRAIN * 512, 0));
    ASSERT_TRUE(Holds(disk, model, GRAINS * GRAIN + GRAIN)) << "what reads before the repair";
    DiskLibError err;
    DiskLibCheckInfo *info = Check(disk, &err);
    ASSERT_EQ(err, 0u);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->needsRepair);
    EXPECT_FALSE(info->unrepairable);
    EXPECT_TRUE(info->damaged);
    uint64 before = SizeOf(disk);
    EXPECT_EQ(DiskLib_Repair(disk.c_str(), nullptr, info), 0u);
    DiskLib_FreeCheckInfo(info);
    // One grain goes in both cases, either by cutting off the last one or by moving the last one
    // into the gap and cutting off its old place.
    EXPECT_EQ(SizeOf(disk), before - GRAIN * 512) << "the orphan's place is given back";
    EXPECT_EQ(Words(disk, h.rgdOffset + 1, 512), std::vector<uint32>(512, 0));
    info = Check(disk, &err);
    ASSERT_EQ(err, 0u);
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->needsRepair) << "a repaired disk checks clean";
    DiskLib_FreeCheckInfo(info);
    EXPECT_EQ(OpenCode(disk), (uint32)DISKLIBERR_SUCCESS);
    EXPECT_TRUE(Holds(disk, model, GRAINS * GRAIN + GRAIN));
  }
}

// The same course for legacy extents, which have another header and a single set of tables to go
// by. Here a shared grain has no copy that could settle the matter.
TEST_F(SparseCheckTest, LegacyFindingsAreFlaggedAndRepaired) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> damage;
    uint32 openCode;
    Flags flags;
    uint32 repairCode;
    int lostGrain;
  };
  const std::vector<Case> cases = {
      {"as created",
       [](const std::string &) {},
       DISKLIBERR_SUCCESS,
       {FALSE, FALSE, FALSE, FALSE},
       DISKLIBERR_SUCCESS,
       -1},
      {"cut in the middle of its last grain",
       [](const std::string &f) {
         // Takes off 64 of the last grain's 128 sectors. The half that is left is not kept: the
         // whole of grain 3 is expected to read as zeros afterwards.
         ASSERT_EQ(truncate(f.c_str(), (off_t)(SizeOf(f) - 64 * 512)), 0);
       },
       DISKLIBERR_NEEDSREPAIR,
       {TRUE, FALSE, FALSE, FALSE},
       DISKLIBERR_SUCCESS,
       3},
      {"two entries naming one grain",
       [](const std::string &f) {
         // Follows the layout by hand: the first word at rootOffset is the sector of the first
         // table, and that table's second word, 4 bytes in, is overwritten with its first. Entries
         // 0 and 1 then name the same grain.
         LegacySparseHeader h = LegacyHeader(f);
         uint32 gt = Words(f, h.rootOffset, 1)[0];
         PutWord(f, (uint64)gt * 512 + 4, Words(f, gt, 1)[0]);
       },
       DISKLIBERR_NEEDSREPAIR,
       {TRUE, TRUE, FALSE, FALSE},
       DISKLIBERR_INVAL,
       -1},
      {"a header whose geometry does not give its capacity",
       [](const std::string &f) {
         // The heads are one factor of the geometry, so changing them alone leaves a product that
         // differs from the stored capacity. Neither number can be shown to be the right one.
         LegacySparseHeader h = LegacyHeader(f);
         h.u.root.heads = 3;
         PutBytes(f, 0, &h, sizeof h);
       },
       DISKLIBERR_NEEDSREPAIR,
       {TRUE, TRUE, TRUE, FALSE},
       DISKLIBERR_INVAL,
       -1},
      {"a grain directory inside the header",
       [](const std::string &f) {
         LegacySparseHeader h = LegacyHeader(f);
         // The last sector of the header itself, so the directory would be read out of header
         // bytes.
         h.rootOffset = LEGACY_HEADER_SECTORS - 1;
         PutBytes(f, 0, &h, sizeof h);
       },
       DISKLIBERR_NEEDSREPAIR,
       {TRUE, TRUE, TRUE, FALSE},
       DISKLIBERR_INVAL,
       -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Model model;
    std::string disk = MakeDisk(std::string("l") + std::to_string(&c - cases.data()) + ".dsk",
                                DISKLIB_CREATETYPE_LEGACYSPARSE, 204800, &model);
    c.damage(disk);
    std::string damaged = Read(disk);
    EXPECT_EQ(OpenCode(disk), c.openCode);
    DiskLibError err;
    DiskLibCheckInfo *info = Check(disk, &err);
    ASSERT_EQ(err, 0u);
    EXPECT_EQ(info->needsRepair, (bool)c.flags.needsRepair);
    EXPECT_EQ(info->unrepairable, (bool)c.flags.unrepairable);
    EXPECT_EQ(info->damaged, (bool)c.flags.damaged);
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Repair(disk.c_str(), nullptr, info)), c.repairCode);
    DiskLib_FreeCheckInfo(info);
    // A refused case ends here, since the disk still does not open for writing and has nothing
    // more to compare.
    if (c.repairCode != DISKLIBERR_SUCCESS) {
      continue;
    }
    EXPECT_EQ(OpenCode(disk), DISKLIBERR_SUCCESS);
    if (c.lostGrain >= 0) {
      model.Write(c.lostGrain * GRAIN, std::vector<uint8>(GRAIN * 512, 0));
    }
    EXPECT_TRUE(Holds(disk, model, GRAINS * GRAIN + GRAIN));
    // The header's freeSector has to agree with the end of the file after the repair too. After
    // the cut in the middle of a grain, both must have moved.
    EXPECT_EQ(+LegacyHeader(disk).freeSector * 512ull, SizeOf(disk));
  }
}

// Findings for which no choice is right. The repair has to refuse as a whole, even if some of the
// findings could be mended on their own.
TEST_F(SparseCheckTest, FindingsWithoutARepairMarkTheExtentUnrepairable) {
  struct Case {
    const char *what;
    // The header is read before the damage and handed in, so the lambdas can work out grain
    // sectors from it.
    std::function<void(const std::string &, const SparseExtentHeader &)> damage;
  };
  const std::vector<Case> cases = {
      {"two entries of the best priority share a grain",
       [](const std::string &f, const SparseExtentHeader &h) {
         // Entries 0, 5 and 6 now all name grain 0 in both of their tables, so no claim is better
         // than another.
         for (uint32 j : {5u, 6u}) {
           PutWord(f, PlacesOf(h, j).gte, (uint32)h.overHead);
           PutWord(f, PlacesOf(h, j).rgte, (uint32)h.overHead);
         }
       }},
      {"one entry shares two grains, one through each table",
       [](const std::string &f, const SparseExtentHeader &h) {
         // Entry 5 takes grain 0 through the primary table and grain 1 through the copy, so it
         // collides with entry 0 and entry 1 at once.
         PutWord(f, PlacesOf(h, 5).gte, (uint32)h.overHead);
         PutWord(f, PlacesOf(h, 5).rgte, (uint32)(h.overHead + GRAIN));
       }},
      {"an entry without a repair and an orphan",
       [](const std::string &f, const SparseExtentHeader &h) {
         // Grains begin at overHead plus a multiple of 128, so overHead + 5 is the start of none,
         // and as the copy says the same it offers no way out. Clearing entry 3 adds an orphan,
         // which would be repairable alone but must stay where it is here.
         PutWord(f, PlacesOf(h, 5).gte, (uint32)h.overHead + 5);
         PutWord(f, PlacesOf(h, 5).rgte, (uint32)h.overHead + 5);
         PutWord(f, PlacesOf(h, 3).gte, 0);
         PutWord(f, PlacesOf(h, 3).rgte, 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Model model;
    std::string disk = MakeDisk("u" + std::to_string(&c - cases.data()) + ".qdsk",
                                DISKLIB_CREATETYPE_MONOLITHICSPARSE, 8192, &model);
    c.damage(disk, Header(disk));
    std::string damaged = Read(disk);
    EXPECT_EQ(OpenCode(disk), (uint32)DISKLIBERR_NEEDSREPAIR);
    DiskLibError err;
    DiskLibCheckInfo *info = Check(disk, &err);
    ASSERT_EQ(err, 0u);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->needsRepair);
    EXPECT_TRUE(info->unrepairable);
    EXPECT_TRUE(info->damaged);
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Repair(disk.c_str(), nullptr, info)),
              (uint32)DISKLIBERR_INVAL);
    DiskLib_FreeCheckInfo(info);
    EXPECT_EQ(Read(disk), damaged); // nothing was touched
  }
}

TEST_F(SparseCheckTest, OutsizedAndDamagedFilesNeverStopTheProgram) {
  // One model can serve the three disks because MakeDisk writes the same data to the same sectors
  // each time.
  Model model;
  // A legacy file of 2^32 sectors is more than its check handles.
  std::string big = MakeDisk("big.dsk", DISKLIB_CREATETYPE_LEGACYSPARSE, 204800, &model);
  // Grows the file to 2^41 bytes, or 2 TiB, as a hole, so the file system must allow files of that
  // size.
  ASSERT_EQ(truncate(big.c_str(), (off_t)((1ull << 32) * 512)), 0);
  EXPECT_EQ(OpenCode(big), (uint32)DISKLIBERR_NOTSUPPORTED);
  DiskLibError err;
  DiskLibCheckInfo *info = Check(big, &err);
  EXPECT_EQ(DISKLIB_ERRCODE(err), (uint32)DISKLIBERR_NOTSUPPORTED);
  DiskLib_FreeCheckInfo(info);
  // Removed at once, so the huge file does not stay around for the rest of the test.
  ASSERT_EQ(unlink(big.c_str()), 0);

  // Two entries sharing a grain: the check reports it, nothing stops.
  std::string shared = MakeDisk("d.qdsk", DISKLIB_CREATETYPE_MONOLITHICSPARSE, 8192, &model);
  SparseExtentHeader h = Header(shared);
  Places p = PlacesOf(h, 5);
  // Entry 5 is given grain 0 in both tables, the same claim that entry 0 has.
  PutWord(shared, p.gte, (uint32)h.overHead);
  PutWord(shared, p.rgte, (uint32)h.overHead);
  info = Check(shared, &err);
  ASSERT_EQ(err, 0u);
  EXPECT_TRUE(info->needsRepair);
  EXPECT_TRUE(info->damaged);
  DiskLib_FreeCheckInfo(info);

  // Tables read through a directory that points past the end of the file.
  std::string wild = MakeDisk("w.qdsk", DISKLIB_CREATETYPE_MONOLITHICSPARSE, 8192, &model);
  h = Header(wild);
  // Overwrites the first word of the primary directory with a sector far beyond the file. The
  // redundant directory stays whole, and that is what lets the repair below succeed and the data
  // come back.
  PutWord(wild, h.gdOffset * 512, 0x7FFFFFF0u);
  EXPECT_EQ(OpenCode(wild), (uint32)DISKLIBERR_NEEDSREPAIR);
  DiskHandle *ro = nullptr;
  // The disk was closed properly and no check is forced, so a read-only open gets through, and the
  // bad directory shows at the first read, which must fail and not make up data.
  ASSERT_EQ(DiskLib_Open(wild.c_str(), DISKLIB_OPEN_READONLY, nullptr, &ro), 0u);
  std::vector<uint8> buf(512);
  EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Read(ro, 0, 1, buf.data(), nullptr, nullptr)));
  EXPECT_EQ(DiskLib_Close(ro), 0u);
  info = Check(wild, &err);
  EXPECT_EQ(DiskLib_Repair(wild.c_str(), nullptr, info), 0u);
  DiskLib_FreeCheckInfo(info);
  EXPECT_TRUE(Holds(wild, model, GRAINS * GRAIN));
}

// A single-file growable disk of 2048 sectors in grains of 8 with 16 entries per
// table, four runs of 8 sectors written: its tables are small enough that one
// more of them runs into the next area.
class SparseLayoutTest : public SparseCheckTest {
 protected:
  // 2048 / 8 = 256 grains, and 256 / 16 = 16 tables in each area. A table is 16 * 4 = 64 bytes, so
  // it fits into one sector.
  static const uint64 SECTORS = 2048;

  std::string MakeSmallDisk(const std::string &name, Model *model) {
    // Has to come before Create, which lays out the tables by it.
    DiskLib_GetSettings()->defaultGTEsPerGT = 16;
    std::string disk = Path(name);
    EXPECT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, SECTORS, DISKLIB_ADAPTER_LSILOGIC,
                     FALSE, 8),
              0u);
    DiskHandle *h = nullptr;
    EXPECT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
    // The runs start at grains 0, 65, 160 and 255, which fall into tables 0, 4, 10 and 15. The
    // first and the last table are thus both in use, and damage at either end of the area costs
    // data that the tests can see.
    for (uint64 start : {0u, 520u, 1280u, 2040u}) {
      std::vector<uint8> data(8 * 512);
      Fill(&data, start);
      EXPECT_EQ(DiskLib_Write(h, start, 8, data.data(), nullptr, nullptr), 0u);
      model->Write(start, data);
    }
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return disk;
  }

  // What every sector that can be read holds, through a read-only open.
  static std::map<uint64, std::string> Readable(const std::string &disk) {
    // A sector that cannot be read is missing from the map, which keeps it apart from one that
    // reads as zeros. If the disk does not open at all, the map is empty.
    std::map<uint64, std::string> out;
    DiskHandle *h = nullptr;
    if (DiskLib_Open(disk.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h) != 0) {
      return out;
    }
    std::vector<uint8> buf(8 * 512);
    for (uint64 s = 0; s < SECTORS; s += 8) {
      // Tries a whole grain first to save calls. If that fails, its sectors are read one by one
      // below, so a single bad sector does not hide the other seven.
      if (DiskLib_Read(h, s, 8, buf.data(), nullptr, nullptr) == 0) {
        for (uint64 k = 0; k < 8; k++) {
          out[s + k].assign((const char *)buf.data() + k * 512, 512);
        }
        continue;
      }
      for (uint64 k = 0; k < 8; k++) {
        if (DiskLib_Read(h, s + k, 1, buf.data(), nullptr, nullptr) == 0) {
          out[s + k].assign((const char *)buf.data(), 512);
        }
      }
    }
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return out;
  }
};

// One byte of the capacity, 2048 to 2049, asks for a seventeenth table in each
// area; laid out from the redundant directory, that table is the primary
// directory itself, and zeroing it as a table lost every grain. The check now
// refuses the layout, and nothing is written.
TEST_F(SparseLayoutTest, ACapacityThatNeedsOneMoreTableIsNotRepaired) {
  Model model;
  std::string disk = MakeSmallDisk("d.qdsk", &model);
  SparseExtentHeader h = Header(disk);
  ASSERT_EQ(+h.capacity, 2048u);
  // 2049 sectors need 257 grains, and 257 entries of 16 per table need 17 tables where the file
  // has room for 16.
  h.capacity = 2049;
  PutHeader(disk, h);
  const std::string damaged = Read(disk);
  ASSERT_TRUE(Holds(disk, model, SECTORS)) << "every sector still reads back";

  DiskLibError err;
  DiskLibCheckInfo *info = Check(disk, &err);
  ASSERT_EQ(err, 0u);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->needsRepair);
  EXPECT_TRUE(info->unrepairable);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Repair(disk.c_str(), nullptr, info)), (uint32)DISKLIBERR_INVAL);
  DiskLib_FreeCheckInfo(info);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both files in full, as EXPECT_EQ
  // would.
  EXPECT_TRUE(Read(disk) == damaged) << "the repair wrote nothing";
  EXPECT_TRUE(Holds(disk, model, SECTORS));
}

// Damage to one field of the header: either the repair is refused and the file
// stays as it was, or it answers success, a second check finds nothing and every
// sector that could be read before reads the same.
TEST_F(SparseLayoutTest, ARepairOfOneDamagedHeaderFieldKeepsWhatWasReadable) {
  struct Case {
    const char *what;
    // Changes the header in memory; the loop writes it to the disk afterwards.
    std::function<void(SparseExtentHeader *)> damage;
  };
  // The table gives no expected result, as the loop accepts a refusal or a full repair. The sizes
  // move the number of tables from 16 to 17 for capacity 2176, to 32 for capacity 4096 or 8
  // entries per table, and to 8 for 32 entries per table or grain size 16.
  const std::vector<Case> cases = {
      {"capacity 2049", [](SparseExtentHeader *h) { h->capacity = 2049; }},
      {"capacity 2176", [](SparseExtentHeader *h) { h->capacity = 2176; }},
      {"capacity 4096", [](SparseExtentHeader *h) { h->capacity = 4096; }},
      {"8 entries per table", [](SparseExtentHeader *h) { h->numGTEsPerGT = 8; }},
      {"32 entries per table", [](SparseExtentHeader *h) { h->numGTEsPerGT = 32; }},
      {"grain size 16", [](SparseExtentHeader *h) { h->grainSize = 16; }},
      {"first grain a grain earlier", [](SparseExtentHeader *h) { h->overHead -= 8; }},
      {"first grain a grain later", [](SparseExtentHeader *h) { h->overHead += 8; }},
      {"redundant directory on the primary one",
       [](SparseExtentHeader *h) { h->rgdOffset = h->gdOffset; }},
      {"primary directory on the redundant one",
       [](SparseExtentHeader *h) { h->gdOffset = h->rgdOffset; }},
      {"primary directory a sector early", [](SparseExtentHeader *h) { h->gdOffset -= 1; }},
      {"descriptor area over the redundant tables",
       [](SparseExtentHeader *h) { h->descriptorSize += 10; }},
      {"redundancy flag cleared",
       [](SparseExtentHeader *h) { h->flags &= ~(uint32)SPARSEFLAG_USE_REDUNDANT; }},
  };
  // Counts the repairs that went through. Without it, a repair that refused everything would pass
  // each case.
  int repaired = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Model model;
    std::string disk = MakeSmallDisk("h" + std::to_string(&c - cases.data()) + ".qdsk", &model);
    SparseExtentHeader h = Header(disk);
    c.damage(&h);
    PutHeader(disk, h);
    const std::string damaged = Read(disk);
    // The measure is what the damaged disk still gives, and not the model: a repair need not bring
    // back what the damage had already hidden.
    const std::map<uint64, std::string> before = Readable(disk);
    DiskLibError err;
    DiskLibCheckInfo *info = Check(disk, &err);
    ASSERT_EQ(err, 0u);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->needsRepair);
    DiskLibError repair = DiskLib_Repair(disk.c_str(), nullptr, info);
    DiskLib_FreeCheckInfo(info);
    if (repair != DISKLIBERR_SUCCESS) {
      EXPECT_EQ(DISKLIB_ERRCODE(repair), (uint32)DISKLIBERR_INVAL);
      EXPECT_TRUE(Read(disk) == damaged) << "a refused repair writes nothing";
      continue;
    }
    repaired++;
    info = Check(disk, &err);
    ASSERT_EQ(err, 0u);
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->needsRepair) << "a repaired disk checks clean";
    DiskLib_FreeCheckInfo(info);
    const std::map<uint64, std::string> after = Readable(disk);
    size_t changed = 0;
    uint64 first = 0;
    for (const auto &sector : before) {
      auto it = after.find(sector.first);
      // The counter moves on for each sector that is missing or different, and its old value is 0
      // just once, so first keeps the lowest such sector. Sectors that became readable through the
      // repair are not counted.
      if ((it == after.end() || it->second != sector.second) && changed++ == 0) {
        first = sector.first;
      }
    }
    EXPECT_EQ(changed, 0u) << "sectors that read differently, the first " << first;
  }
  EXPECT_GT(repaired, 0) << "some of these damages have a repair";
}

// A descriptor that gives the extent more sectors than its header holds opens
// with the larger capacity, and reads past the header fail. The check finds it;
// which of the two numbers is wrong cannot be told, so it is not repaired.
TEST_F(SparseLayoutTest, ADescriptorLargerThanTheHeaderIsFoundAndNotRepaired) {
  struct Case {
    const char *what;
    // Takes the place of the original text in the descriptor, so it must have the same length.
    const char *extentLine;
    uint64 capacity;
    Bool found;
  };
  const Case cases[] = {
      {"as made", "RW 2048 SPARSE", 2048, FALSE},
      {"600 sectors more", "RW 2648 SPARSE", 2648, TRUE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Model model;
    std::string disk = MakeSmallDisk("e" + std::to_string(&c - cases) + ".qdsk", &model);
    std::string bytes = Read(disk);
    size_t at = bytes.find("RW 2048 SPARSE");
    ASSERT_NE(at, std::string::npos);
    // Both texts are 14 characters long, so the header and tables behind the descriptor stay at
    // their offsets.
    bytes.replace(at, strlen(c.extentLine), c.extentLine);
    Write(disk, bytes);
    ASSERT_TRUE(Holds(disk, model, SECTORS));
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
    DiskLibInfo *diskInfo = nullptr;
    ASSERT_EQ(DiskLib_GetInfo(h, &diskInfo), 0u);
    // The capacity comes from the descriptor: 2648 is the header's 2048 plus 600.
    EXPECT_EQ(diskInfo->capacity, c.capacity);
    DiskLib_FreeInfo(diskInfo);
    std::vector<uint8> buf(512);
    // Sector 2100 lies past the header's 2048 in both cases. In the second it is within the
    // capacity the disk reports, and the read has to fail all the same.
    EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Read(h, 2100, 1, buf.data(), nullptr, nullptr)));
    EXPECT_EQ(DiskLib_Close(h), 0u);

    DiskLibError err;
    DiskLibCheckInfo *info = Check(disk, &err);
    ASSERT_EQ(err, 0u);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->needsRepair, (bool)c.found);
    EXPECT_EQ(info->unrepairable, (bool)c.found);
    EXPECT_EQ(info->repairPlan != nullptr, (bool)c.found);
    // Without a finding the repair has nothing to do and answers success; with one it refuses. In
    // both cases the file must stay as it is.
    DiskLibError repair = DiskLib_Repair(disk.c_str(), nullptr, info);
    DiskLib_FreeCheckInfo(info);
    EXPECT_EQ(DISKLIB_ERRCODE(repair),
              c.found ? (uint32)DISKLIBERR_INVAL : (uint32)DISKLIBERR_SUCCESS);
    EXPECT_TRUE(Read(disk) == bytes) << "nothing was written";
    EXPECT_TRUE(Holds(disk, model, SECTORS));
  }
}

} // namespace
