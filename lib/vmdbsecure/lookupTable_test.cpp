/*
 * Tests the slot table on a real region heap: reuse of freed ids, growth, iteration, ids outside
 * the array and use by two processes. The fixture builds a heap in its own buffer and passes one
 * allocator to the table calls, so the heap check after a destroy shows whether a block stayed
 * behind. The last test puts header and heap into one shared mapping and lets a child work on them
 * at another address, which exercises the offset link to the slots.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testing/testChild.h"
#include "lib/vmdb/regionHeap.h"
#include "lib/vmdbsecure/lookupTable.h"

namespace {

class LookupTableTest : public testing::Test {
 protected:
  void SetUp() override {
    // 8192 words of 8 bytes make a 64 KiB heap, and the uint64 elements keep its start aligned to
    // 8 bytes.
    words_.resize(1 << 13);
    ASSERT_TRUE(MemAllocator_InitRegionHeap(&a_, words_.data(), words_.size() * 8, nullptr));
  }
  // Rewinds the table's own cursor, so it must not be called in the middle of another iteration.
  std::vector<int32> UsedIds(LookupTable *t) {
    std::vector<int32> ids;
    int32 id;
    LookupTable_IterReset(t);
    while (LookupTable_IterNext(t, &id, &a_) != nullptr) {
      ids.push_back(id);
    }
    ids.push_back(id); // the end mark
    return ids;
  }
  std::vector<uint64> words_;
  MemAllocator a_;
};

TEST_F(LookupTableTest, ReusesTheLowestFreeSlot) {
  LookupTable t;
  ASSERT_TRUE(LookupTable_Init(&t, 2, &a_));
  EXPECT_EQ(LookupTable_Add(&t, 100, &a_), 0);
  EXPECT_EQ(LookupTable_Add(&t, 101, &a_), 1);
  EXPECT_EQ(LookupTable_Add(&t, 102, &a_), 2); // grows past the capacity
  EXPECT_EQ(t.capacity, 3);
  LookupTable_Remove(&t, 1, &a_);
  EXPECT_FALSE(LookupTable_IsUsed(&t, 1, &a_));
  EXPECT_EQ(LookupTable_Get(&t, 1, &a_), 0u);
  EXPECT_EQ(UsedIds(&t), (std::vector<int32>{0, 2, -1}));
  EXPECT_EQ(LookupTable_Add(&t, 103, &a_), 1);
  EXPECT_EQ(LookupTable_Get(&t, 1, &a_), 103u);
  EXPECT_EQ(LookupTable_Size(&t), 3);
  LookupTable_Destroy(&t, &a_);
  EXPECT_EQ(t.slots, 0u);
  RegionHeapStats s;
  ASSERT_EQ(RegionHeap_Check(words_.data(), &s), nullptr);
  // Covers the array that growth put in place of the first one as well.
  EXPECT_EQ(s.usedBlocks, 0u);
}

TEST_F(LookupTableTest, SetGrowsToTheId) {
  LookupTable t;
  ASSERT_TRUE(LookupTable_Init(&t, 50, &a_));
  LookupTable_Set(&t, 60, 7, &a_);
  // The size follows the highest id, not the number of used slots: one used slot at 60 gives 61.
  EXPECT_EQ(LookupTable_Size(&t), 61);
  EXPECT_GT(t.capacity, 60);
  struct Case {
    int32 id;
    bool used;
    UPtr value;
  };
  // 59 and 0 are free slots below the used one, 61 is just past the size, and -1 and 100000 lie
  // outside the array.
  const Case cases[] = {{60, true, 7},  {59, false, 0}, {0, false, 0},
                        {61, false, 0}, {-1, false, 0}, {100000, false, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(LookupTable_IsUsed(&t, c.id, &a_), c.used);
    EXPECT_EQ(LookupTable_Get(&t, c.id, &a_), c.value);
  }
  EXPECT_EQ(UsedIds(&t), (std::vector<int32>{60, -1}));
  EXPECT_EQ(LookupTable_Add(&t, 8, &a_), 0); // below the size first
  LookupTable_Destroy(&t, &a_);
}

void *NoMemory(MemAllocator *, size_t, size_t) {
  return nullptr;
}

TEST_F(LookupTableTest, ExhaustionEndsTheProgram) {
  // The failing calloc goes into a copy, so the fixture's allocator stays usable.
  MemAllocator broken = a_;
  broken.calloc = NoMemory;
  LookupTable t;
  EXPECT_DEATH(LookupTable_Init(&t, 4, &broken), "MEM_ALLOC lib/vmdbsecure/lookupTable:");
}

TEST(LookupTableShared, AnotherProcessAddsASlot) {
  const size_t size = 1 << 16;
  void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  // The table's header at the start, the heap behind it.
  LookupTable *t = (LookupTable *)mem;
  // The header takes 16 bytes (three int32 and a 32-bit offset), so 64 leaves room for it and
  // keeps the heap aligned.
  char *heap = (char *)mem + 64;
  MemAllocator a;
  ASSERT_TRUE(MemAllocator_InitRegionHeap(&a, heap, size - 64, nullptr));
  ASSERT_TRUE(LookupTable_Init(t, 1, &a));
  LookupTable_Add(t, 11, &a);
  LookupTable_Add(t, 12, &a);

  testChild::Child child = testChild::Child::Start([&](int, int) {
    // The same bytes at another address (a second mapping of the same pages).
    void *again = mremap(mem, 0, size, MREMAP_MAYMOVE);
    if (again == MAP_FAILED || again == mem) {
      return 2;
    }
    // With the first mapping gone, a raw address stored in the table would fault in the child.
    munmap(mem, size);
    LookupTable *mine = (LookupTable *)again;
    MemAllocator b;
    // Size 0 goes with a heap the parent has already built; reading 12 back needs its contents
    // intact.
    if (!MemAllocator_InitRegionHeap(&b, (char *)again + 64, 0, nullptr) ||
        LookupTable_Get(mine, 1, &b) != 12) {
      return 3;
    }
    return LookupTable_Add(mine, 13, &b) == 2 ? 0 : 4;
  });
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_EQ(LookupTable_Get(t, 2, &a), 13u);
  EXPECT_EQ(LookupTable_Size(t), 3);
  EXPECT_EQ(t->capacity, 3); // grown by the other process
  munmap(mem, size);
}

} // namespace
