#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLib.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparseInt.h"
#include "lib/disklib/sparse/sparseTestDisk.h"

namespace {

TEST(GTCache, SlotsGoFromAbsentThroughReadingToLoadedAndShareTheZeroTable) {
  GTCache c;
  GTCache_Init(&c, 8, 512 * 4);
  EXPECT_EQ(GTCache_State(&c, 2), GTLOOKUP_ABSENT);
  uint32 *t = GTCache_NewTable(&c, 2);
  EXPECT_EQ(GTCache_State(&c, 2), GTLOOKUP_READING);
  GTCache_SetLoaded(&c, 2, TRUE);
  EXPECT_EQ(GTCache_State(&c, 2), GTLOOKUP_LOADED);
  EXPECT_EQ(t[511], 0u);

  // Empty tables become the shared zero table; writing one gives it its own
  // buffer again, with only that entry set.
  for (uint32 i : {2u, 3u, 4u}) {
    GTCache_NewTable(&c, i);
    GTCache_Compress(&c, i);
  }
  EXPECT_EQ(c.store.slots[2], GCACHE_ZERO_MARKER);
  EXPECT_EQ(GTCache_TableForReading(&c, 3), GTCache_TableForReading(&c, 4));
  EXPECT_EQ(GTCache_Entry(&c, 3, 7), 0u);
  GTCache_SetEntry(&c, 3, 7, 1234);
  EXPECT_NE(c.store.slots[3], GCACHE_ZERO_MARKER);
  EXPECT_EQ(GTCache_Entry(&c, 3, 7), 1234u);
  EXPECT_EQ(GTCache_Entry(&c, 3, 6), 0u);
  EXPECT_EQ(GTCache_Entry(&c, 4, 7), 0u);
  GTCache_Compress(&c, 3); // a table holding an entry keeps its buffer
  EXPECT_EQ(GTCache_Entry(&c, 3, 7), 1234u);
  GTCache_Drop(&c, 3);
  EXPECT_EQ(GTCache_State(&c, 3), GTLOOKUP_ABSENT);
  GTCache_Destroy(&c); // markers are not freed; the leak check sees the rest
}

TEST(GTCache, WaitersRunInTheOrderTheyCameOnlyForTheirLoadedTable) {
  GTCache c;
  GTCache_Init(&c, 8, 2048);
  std::vector<int> ran;
  struct Ctx {
    std::vector<int> *ran;
    int id;
  };
  auto run = [](void *data) {
    Ctx *x = static_cast<Ctx *>(data);
    x->ran->push_back(x->id);
  };
  Ctx a{&ran, 1}, b{&ran, 2}, d{&ran, 3}, other{&ran, 6};
  GTCache_NewTable(&c, 5);
  GTCache_AddWaiter(&c, 5, run, &a);
  GTCache_AddWaiter(&c, 6, run, &other);
  GTCache_AddWaiter(&c, 5, run, &b);
  GTCache_AddWaiter(&c, 5, run, &d);
  GTCache_RunWaiters(&c, 5); // not loaded yet: nothing runs
  EXPECT_TRUE(ran.empty());
  GTCache_SetLoaded(&c, 5, TRUE);
  GTCache_RunWaiters(&c, 5);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(GTCache_HasWaiters(&c, 5));
  EXPECT_TRUE(GTCache_HasWaiters(&c, 6));
  EXPECT_EQ(GTCache_TakeWaiters(&c, 6).size(), 1u);
  GTCache_Destroy(&c);
}

TEST(SparseZeroTest, LooksAtEveryByte) {
  std::vector<uint8> buf(11, 0);
  EXPECT_TRUE(Sparse_IsZero(buf.data(), buf.size()));
  for (size_t i = 0; i < buf.size(); i++) {
    SCOPED_TRACE(i);
    buf[i] = 1;
    EXPECT_FALSE(Sparse_IsZero(buf.data(), buf.size()));
    buf[i] = 0;
  }
}

} // namespace

namespace {

// The tables one open growable disk holds now.
uint32 ResidentTables(DiskHandle *h) {
  SparseExtent *se = reinterpret_cast<SparseExtent *>(h->chain->links->link->extents->extent);
  return GTCache_Resident(&se->gm->gtCache);
}

uint32 TableLimit(DiskHandle *h) {
  SparseExtent *se = reinterpret_cast<SparseExtent *>(h->chain->links->link->extents->extent);
  return Sparse_TableLimit(se->gm);
}

class TableBudget : public sparseTest::SparseDiskTest {};

// A disk with more grain tables than its budget: writing every table, reading
// them back and converting it (whose new disk keeps its tables dirty until the
// end) stay within the budget, and every table still reaches its file.
TEST_F(TableBudget, DisksWithMoreTablesThanTheBudgetStayWithinIt) {
  const uint32 tables = 3000;
  const uint64 coverage = 512 * 8; // sectors of one table with 4 KB grains
  std::string disk = Path("many.qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, tables * coverage,
                   DISKLIB_ADAPTER_LSILOGIC, FALSE, 8),
            0u);
  std::vector<uint8> buf(512);
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
  uint32 most = 0;
  for (uint32 t = 0; t < tables; t++) {
    memset(buf.data(), (int)(t % 251) + 1, buf.size());
    ASSERT_EQ(DiskLib_Write(h, t * coverage + t % coverage, 1, buf.data(), nullptr, nullptr), 0u)
        << t;
    most = std::max(most, ResidentTables(h));
  }
  EXPECT_LE(most, TableLimit(h));
  EXPECT_LT(TableLimit(h), tables);
  ASSERT_EQ(DiskLib_Close(h), 0u);

  std::string copy = Path("copy.qdsk");
  ASSERT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_PARENTS | DISKLIB_OPEN_READONLY, nullptr, &h),
            0u);
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
  p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
  p.fileName = const_cast<char *>(copy.c_str());
  p.grainSize = 8;
  ASSERT_EQ(DiskLib_Clone(h, &p, nullptr, nullptr), 0u);
  EXPECT_LE(ResidentTables(h), TableLimit(h));
  ASSERT_EQ(DiskLib_Close(h), 0u);

  for (const std::string &name : {disk, copy}) {
    SCOPED_TRACE(name);
    // A read-write open checks every table against the file.
    ASSERT_EQ(DiskLib_Open(name.c_str(), 0, nullptr, &h), 0u);
    most = 0;
    for (uint32 t = 0; t < tables; t++) {
      std::vector<uint8> two(1024, 0xEE);
      ASSERT_EQ(DiskLib_Read(h, t * coverage + t % coverage, 2, two.data(), nullptr, nullptr), 0u);
      ASSERT_EQ(two[0], (uint8)(t % 251 + 1)) << t;
      ASSERT_EQ(two[511], (uint8)(t % 251 + 1)) << t;
      ASSERT_EQ(two[512], 0) << t;
      most = std::max(most, ResidentTables(h));
    }
    EXPECT_LE(most, TableLimit(h));
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
}

} // namespace
