/*
 * Checks the sorted map's ordering, growth, value release, failure handling and sharing. The
 * fixture formats a fresh region heap for each test and wraps it in an allocator whose successful
 * calls are limited by a global counter. After each fixture test the heap must hold no used
 * blocks, so a test has to destroy its maps, and a leaked key, array, header or record fails it.
 * The last test stands outside the fixture and uses the private allocator instead.
 */
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/vmdb/regionHeap.h"
#include "lib/vmdb/sortedStrMap.h"

namespace {

// A region heap allocator that can be told to fail after some calls.
int allowance = 1 << 30;
void *TestAlloc(MemAllocator *a, size_t size) {
  // The counter drops on refused calls too, so once it runs out requests keep failing until a test
  // sets it again. Allocation, zeroed allocation and realloc each use up one; freeing uses none.
  return allowance-- > 0 ? RegionHeap_Alloc((void *)a->base, size) : nullptr;
}
void *TestCalloc(MemAllocator *a, size_t count, size_t size) {
  void *p = TestAlloc(a, count * size);
  if (p != nullptr) {
    memset(p, 0, count * size);
  }
  return p;
}
void *TestRealloc(MemAllocator *a, void *p, size_t size) {
  return allowance-- > 0 ? RegionHeap_Realloc((void *)a->base, p, size) : nullptr;
}
void TestFree(MemAllocator *a, void *p) {
  RegionHeap_Free((void *)a->base, p);
}

class SortedStrMapTest : public testing::Test {
 protected:
  void SetUp() override {
    // 16384 words of 8 bytes give a heap of 131072 bytes; uint64 elements keep its start aligned
    // for 8-byte data.
    words_.resize(1 << 14);
    ASSERT_EQ(RegionHeap_Format(words_.data(), words_.size() * 8), 0);
    a_ = {TestAlloc, TestCalloc, TestRealloc, TestFree, (VA)words_.data(), 0};
    allowance = 1 << 30;
  }
  void TearDown() override { EXPECT_EQ(UsedBlocks(), 0u); }
  uint32 UsedBlocks() {
    RegionHeapStats s;
    EXPECT_EQ(RegionHeap_Check(words_.data(), &s), nullptr);
    return s.usedBlocks;
  }
  // Joins each key and value in index order, so one string comparison checks order, keys and
  // values together.
  std::string Text(const SortedStrMap *m) {
    std::string s;
    for (uint32 i = 0; i < SortedStrMap_Count(m); i++) {
      s += std::string(SortedStrMap_KeyAt(m, i)) + std::to_string(SortedStrMap_ValueAt(m, i));
    }
    return s;
  }
  std::vector<uint64> words_;
  MemAllocator a_;
};

TEST_F(SortedStrMapTest, KeepsKeysSortedAndEqualOnesInOrder) {
  SortedStrMap *m = SortedStrMap_NewWith(&a_, 1, 1);
  ASSERT_NE(m, nullptr);
  for (const char *k : {"b", "a", "c"}) {
    ASSERT_TRUE(SortedStrMap_Insert(m, k, 1));
  }
  ASSERT_TRUE(SortedStrMap_Insert(m, "a", 2));
  EXPECT_EQ(Text(m), "a1a2b1c1");
  uint32 i = 99;
  EXPECT_TRUE(SortedStrMap_Find(m, "c", &i));
  EXPECT_EQ(i, 3u);
  EXPECT_TRUE(SortedStrMap_Find(m, "a", &i));
  // Either of the two equal keys, at index 0 or 1, is a valid hit.
  EXPECT_LT(i, 2u);
  EXPECT_FALSE(SortedStrMap_Find(m, "bb", &i));

  // Out-of-range indexes change nothing.
  EXPECT_EQ(SortedStrMap_KeyAt(m, 4), nullptr);
  EXPECT_EQ(SortedStrMap_ValueAt(m, 4), 0u);
  EXPECT_FALSE(SortedStrMap_SetValueAt(m, 4, 9));
  EXPECT_FALSE(SortedStrMap_RemoveAt(m, 4));
  EXPECT_FALSE(SortedStrMap_RemoveRange(m, 1, 1));
  EXPECT_FALSE(SortedStrMap_RemoveRange(m, 2, 1));
  EXPECT_FALSE(SortedStrMap_RemoveRange(m, 0, 5));
  EXPECT_TRUE(SortedStrMap_SetValueAt(m, 2, 7));
  EXPECT_EQ(Text(m), "a1a2b7c1");
  // The end is exclusive: indexes 1 and 2, a2 and b7, go.
  EXPECT_TRUE(SortedStrMap_RemoveRange(m, 1, 3));
  EXPECT_EQ(Text(m), "a1c1");
  SortedStrMap_Destroy(m);
}

TEST_F(SortedStrMapTest, GrowsAndShrinksByTheStep) {
  SortedStrMap *m = SortedStrMap_NewWith(&a_, 2, 3);
  const char *keys[] = {"d", "c", "b", "a"};
  // The first two keys fit the initial capacity of 2; the third finds the map full and grows it to
  // 2 + 3 = 5, which also holds the fourth.
  const uint32 capacityAfter[] = {2, 2, 5, 5};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(keys[i]);
    ASSERT_TRUE(SortedStrMap_Insert(m, keys[i], (UPtr)i));
    EXPECT_EQ(SortedStrMap_Capacity(m), capacityAfter[i]);
  }
  EXPECT_TRUE(SortedStrMap_RemoveAt(m, 0));
  EXPECT_EQ(SortedStrMap_Capacity(m), 5u); // 5 - 3 < 3
  EXPECT_TRUE(SortedStrMap_RemoveAt(m, 0));
  EXPECT_EQ(SortedStrMap_Capacity(m), 2u); // 5 - 2 >= 3
  EXPECT_EQ(Text(m), "c1d0");
  SortedStrMap_RemoveAll(m);
  EXPECT_EQ(SortedStrMap_Count(m), 0u);
  EXPECT_EQ(SortedStrMap_Capacity(m), 2u); // 2 - 0 < 3
  SortedStrMap_Destroy(m);

  m = SortedStrMap_NewWith(&a_, 0, 1);
  EXPECT_EQ(m->header->entries, 0u); // no array at capacity 0
  ASSERT_TRUE(SortedStrMap_Insert(m, "a", 1));
  EXPECT_EQ(SortedStrMap_Capacity(m), 1u);
  SortedStrMap_RemoveAt(m, 0);
  EXPECT_EQ(m->header->entries, 0u); // shrunk back to nothing
  SortedStrMap_Destroy(m);
}

// Kept at namespace scope because the release functions are plain function pointers, so the
// lambdas passed for them cannot capture anything.
std::vector<UPtr> released;

TEST_F(SortedStrMapTest, ReleasesValuesThroughTheSetFunction) {
  released.clear();
  SortedStrMap *m = SortedStrMap_NewWith(&a_, 4, 4);
  EXPECT_EQ(SortedStrMap_SetValueFree(m, [](UPtr v) { released.push_back(v); }), nullptr);
  SortedStrMap_Insert(m, "x", 1);
  SortedStrMap_Insert(m, "y", 2);
  SortedStrMap_Insert(m, "z", 3);
  SortedStrMap_RemoveAt(m, 1);
  EXPECT_EQ(released, (std::vector<UPtr>{2}));
  // Returns NULL although a plain function was set, because only an earlier function of the same
  // kind is reported.
  EXPECT_EQ(SortedStrMap_SetValueFreeWithMap(m, [](SortedStrMap *,
                                                   UPtr v) { released.push_back(v + 100); }),
            nullptr);
  EXPECT_EQ(m->valueFree, nullptr); // one kind at a time
  SortedStrMap_Destroy(m);
  // The added 100 shows which function ran: 2 came from the first, while x and z went through the
  // second in index order.
  EXPECT_EQ(released, (std::vector<UPtr>{2, 101, 103}));
}

TEST_F(SortedStrMapTest, FailedInsertLeavesTheMapAsItWas) {
  SortedStrMap *m = SortedStrMap_NewWith(&a_, 1, 1);
  ASSERT_TRUE(SortedStrMap_Insert(m, "m", 1));
  uint32 used = UsedBlocks();
  allowance = 0; // growing the array fails
  EXPECT_FALSE(SortedStrMap_Insert(m, "a", 2));
  allowance = 1; // the array grows, the key copy fails
  EXPECT_FALSE(SortedStrMap_Insert(m, "a", 2));
  allowance = 1 << 30;
  EXPECT_EQ(Text(m), "m1");
  // Blocks are counted, not bytes: the array did grow to 2 entries but is still one block.
  EXPECT_EQ(UsedBlocks(), used);
  SortedStrMap_Destroy(m);

  allowance = 2; // record and header, not the array
  EXPECT_EQ(SortedStrMap_NewWith(&a_, 4, 4), nullptr);
  allowance = 1 << 30;
}

TEST_F(SortedStrMapTest, SharedHeaderServesAFreshRecord) {
  SortedStrMap *m = SortedStrMap_NewWith(&a_, 8, 8);
  std::mt19937 rng(3);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; i++) {
    // 300 draws from 1000 possible numbers bring in repeated keys, and steps of 8 grow the array
    // many times, up to 304 entries.
    keys.push_back(std::to_string(rng() % 1000));
    ASSERT_TRUE(SortedStrMap_Insert(m, keys.back().c_str(), (UPtr)i));
  }
  SortedStrMap view;
  SortedStrMap_Attach(&view, &a_, SortedStrMap_HeaderOffset(m));
  // For digit strings std::string order agrees with strcmp, so the sorted list predicts the map's
  // order.
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(SortedStrMap_Count(&view), keys.size());
  for (uint32 i = 0; i < keys.size(); i++) {
    ASSERT_EQ(keys[i], SortedStrMap_KeyAt(&view, i));
    uint32 at;
    ASSERT_TRUE(SortedStrMap_Find(&view, keys[i].c_str(), &at));
    // Compares the key rather than the index, since a search for a repeated key may stop at
    // another copy.
    EXPECT_EQ(keys[i], SortedStrMap_KeyAt(&view, at));
  }
  SortedStrMap_Destroy(&view); // frees entries, keys and header, not m's record
  // The header m points to is gone by now, so only the record is freed; SortedStrMap_Destroy would
  // read the freed header.
  a_.free(&a_, m);
}

TEST(SortedStrMapPrivate, WorksOverThePrivateAllocator) {
  // Starting without an array makes the first insertion allocate one of 2 entries.
  SortedStrMap *m = SortedStrMap_New(0, 2);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(MemAllocator_IsPrivate(&m->allocator));
  ASSERT_TRUE(SortedStrMap_Insert(m, "k", 1));
  EXPECT_STREQ(SortedStrMap_KeyAt(m, 0), "k");
  SortedStrMap_Destroy(m);
}

} // namespace
