/*
 * Tests the prefix table on a region heap: deepest match without regard to case, exact group
 * fields after inserts and removals, a cursor that follows its entries, and use by two processes.
 * The fixture starts each of its tests with room for one entry, so growth is exercised on the way,
 * and ends it by destroying the table and checking that the heap is empty. The shared test lets a
 * child look up and insert at another address, then reads the child's entry in the parent.
 */
#include <strings.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testing/testChild.h"
#include "lib/vmdb/regionHeap.h"
#include "lib/vmdbsecure/pathInfoTable.h"

namespace {

class PathInfoTableTest : public testing::Test {
 protected:
  void SetUp() override {
    words_.resize(1 << 13);
    ASSERT_TRUE(MemAllocator_InitRegionHeap(&a_, words_.data(), words_.size() * 8, nullptr));
    ASSERT_TRUE(PathInfoTable_Init(&t_, 1, &a_));
  }
  // An entry array or key copy that was not freed shows up here as a used block, whatever the test
  // did before.
  void TearDown() override {
    PathInfoTable_Destroy(&t_, &a_);
    RegionHeapStats s;
    ASSERT_EQ(RegionHeap_Check(words_.data(), &s), nullptr);
    EXPECT_EQ(s.usedBlocks, 0u);
  }
  // Keys in table order; checks the grouping rules on the way.
  std::string Keys() {
    std::string s;
    PathInfoEntry *e = (PathInfoEntry *)MemAllocator_Ptr(&a_, t_.entries);
    for (int32 i = 0; i < t_.count; i++) {
      const char *key = PathInfoTable_Key(&e[i], &a_);
      s += std::string(key) + " ";
      // The index in group leads back to the group's first entry, which the other members are
      // compared with.
      int32 start = i - (int32)e[i].indexInGroup;
      EXPECT_GE(start, 0);
      EXPECT_EQ(e[start].indexInGroup, 0u) << key;
      EXPECT_EQ(e[i].groupSize, e[start].groupSize) << key;
      EXPECT_EQ(e[i].depth, e[start].depth) << key;
      // Neighbours of one depth must be in order with consecutive indexes. Any other step must go
      // to a greater depth and start again at index 0.
      if (i > 0 && e[i - 1].depth == e[i].depth) {
        EXPECT_LE(strcasecmp(PathInfoTable_Key(&e[i - 1], &a_), key), 0) << key;
        EXPECT_EQ(e[i].indexInGroup, e[i - 1].indexInGroup + 1) << key;
      } else if (i > 0) {
        EXPECT_LT(e[i - 1].depth, e[i].depth) << key;
        EXPECT_EQ(e[i].indexInGroup, 0u) << key;
      }
    }
    return s;
  }
  std::vector<uint64> words_;
  MemAllocator a_;
  PathInfoTable t_;
};

// The keys go in out of order. Their depths are 1 for "/", 4 for the two keys ending in "util/",
// and 5 for those ending in "me/" and "vm/".
TEST_F(PathInfoTableTest, FindsTheDeepestPrefix) {
  PathInfoTable_Insert(&t_, "/host2/#/util/vm/", 5, &a_);
  PathInfoTable_Insert(&t_, "/", 1, &a_);
  PathInfoTable_Insert(&t_, "/host2/#/util/", 4, &a_);
  PathInfoTable_Insert(&t_, "/host2/#/users/me/", 6, &a_);
  PathInfoTable_Insert(&t_, "/host1/#/util/", 3, &a_);
  EXPECT_EQ(Keys(), "/ /host1/#/util/ /host2/#/util/ /host2/#/users/me/ /host2/#/util/vm/ ");

  struct Case {
    const char *path;
    UPtr value; // 0: nothing found
    size_t len;
  };
  // "/host2/#/users/" has depth 4, so the depth 5 key below it is never tried and only "/" is
  // left, with length 1. "host2" and the empty path have depth 0, less than the first group's 1,
  // and find nothing.
  const Case cases[] = {
      {"/host2/#/util/vm/cmd/", 5, 17},
      {"/host2/#/users/", 1, 1},
      {"/HOST2/#/UTIL/x", 4, 14},
      {"/host1/#/util/", 3, 14},
      {"/host2/#/users/me/x/", 6, 18},
      {"host2", 0, 0},
      {"", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    size_t len = 999;
    // A hit must overwrite this, or the address computed from it below would not match the entry.
    int32 index = -7;
    PathInfoEntry *e = PathInfoTable_Lookup(&t_, c.path, &len, &index, &a_);
    if (c.value == 0) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, c.value);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(e, (PathInfoEntry *)MemAllocator_Ptr(&a_, t_.entries) + index);
  }
}

TEST_F(PathInfoTableTest, GroupsStayExactThroughInsertAndRemove) {
  const char *keys[] = {"/m/", "/B/", "/a/", "/z/", "/a/x/", "/C/", "/b/y/", "/"};
  for (const char *k : keys) {
    int32 at = PathInfoTable_Insert(&t_, k, 1, &a_);
    // The returned index is checked at once, because a later insert may shift the entry.
    EXPECT_STREQ(PathInfoTable_Key((PathInfoEntry *)MemAllocator_Ptr(&a_, t_.entries) + at, &a_),
                 k);
  }
  // Case is ignored in the order: "/B/" stands between "/a/" and "/C/", where a plain byte
  // comparison would put the capitals first.
  EXPECT_EQ(Keys(), "/ /a/ /B/ /C/ /m/ /z/ /a/x/ /b/y/ ");
  EXPECT_GE(t_.capacity, 8);
  PathInfoTable_Remove(&t_, 2, &a_); // "/B/" from the middle of its group
  EXPECT_EQ(Keys(), "/ /a/ /C/ /m/ /z/ /a/x/ /b/y/ ");
  PathInfoTable_Remove(&t_, 0, &a_); // a group of one
  EXPECT_EQ(Keys(), "/a/ /C/ /m/ /z/ /a/x/ /b/y/ ");
  // Index 5 is "/b/y/", the last entry, so nothing has to move, but "/a/x/" must drop to a group
  // size of 1.
  PathInfoTable_Remove(&t_, 5, &a_);
  EXPECT_EQ(Keys(), "/a/ /C/ /m/ /z/ /a/x/ ");
}

TEST_F(PathInfoTableTest, IterationFollowsTheEntries) {
  PathInfoTable_Insert(&t_, "/b/", 2, &a_);
  PathInfoTable_Insert(&t_, "/d/", 4, &a_);
  int32 index;
  PathInfoTable_IterReset(&t_);
  ASSERT_EQ(PathInfoTable_IterNext(&t_, &index, &a_)->value, 2u);
  // "/a/" takes index 0 and the cursor goes from 1 to 2, where "/d/" now stands.
  PathInfoTable_Insert(&t_, "/a/", 1, &a_); // in front of the cursor
  ASSERT_EQ(PathInfoTable_IterNext(&t_, &index, &a_)->value, 4u);
  EXPECT_EQ(index, 2);
  // "/e/" goes in at 3, where the cursor stands, so the cursor stays. Removing index 0 then takes
  // both down to 2, and "/e/" comes next.
  PathInfoTable_Insert(&t_, "/e/", 5, &a_);
  PathInfoTable_Remove(&t_, 0, &a_); // in front of the cursor
  ASSERT_EQ(PathInfoTable_IterNext(&t_, &index, &a_)->value, 5u);
  EXPECT_EQ(PathInfoTable_IterNext(&t_, &index, &a_), nullptr);
}

TEST(PathInfoTableShared, AnotherProcessLooksUp) {
  const size_t size = 1 << 16;
  void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  PathInfoTable *t = (PathInfoTable *)mem;
  MemAllocator a;
  ASSERT_TRUE(MemAllocator_InitRegionHeap(&a, (char *)mem + 64, size - 64, nullptr));
  ASSERT_TRUE(PathInfoTable_Init(t, 2, &a));
  PathInfoTable_Insert(t, "/", 1, &a);
  PathInfoTable_Insert(t, "/vm/#/", 2, &a);

  testChild::Child child = testChild::Child::Start([&](int, int) {
    void *again = mremap(mem, 0, size, MREMAP_MAYMOVE);
    if (again == MAP_FAILED || again == mem) {
      return 2;
    }
    munmap(mem, size);
    PathInfoTable *mine = (PathInfoTable *)again;
    MemAllocator b;
    MemAllocator_InitRegionHeap(&b, (char *)again + 64, 0, nullptr);
    PathInfoEntry *e = PathInfoTable_Lookup(mine, "/VM/#/x/", nullptr, nullptr, &b);
    if (e == nullptr || e->value != 2) {
      return 3;
    }
    // The table is full with two entries, so this insert also moves the child's new array and key
    // copy into the shared heap, where the parent must find them by offset.
    PathInfoTable_Insert(mine, "/vm/#/cfg/", 3, &b);
    return 0;
  });
  EXPECT_EQ(child.Finish(), 0);
  size_t len;
  // The path and "/vm/#/cfg/" both have depth 4, so the child's group is still searched and its
  // 10-character key wins over "/vm/#/" and "/".
  PathInfoEntry *e = PathInfoTable_Lookup(t, "/vm/#/cfg/x", &len, nullptr, &a);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value, 3u);
  EXPECT_EQ(len, 10u);
  PathInfoTable_Destroy(t, &a);
  munmap(mem, size);
}

} // namespace
