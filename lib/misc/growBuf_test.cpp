/*
 * Drives the growable buffers, the fixed-width arrays and the object pool through their real
 * functions and checks sizes, addresses and contents after the calls. Each test builds its own
 * objects on the stack and shares no state with the others. Blocks pass by hand between buffers
 * and locals, so the closing destroy and free calls follow who owns what at that point. Most
 * expected capacities come from the growth rule: the larger of the size asked for and twice the
 * block, or 1024 when there is none.
 */
#include "lib/misc/growBuf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string Contents(const GrowBuf &b) {
  return std::string((const char *)GrowBuf_Get(&b), GrowBuf_GetSize(&b));
}

TEST(GrowBuf, AppendGrowsByTheRule) {
  // Each step appends `length` bytes; `allocated` is the block size after it.
  struct Step {
    size_t length;
    uint32 allocated;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  };
  // In the second case 1100 bytes double 1024 to 2048, and 3100 double that to 4096. In the third,
  // 10 + 4990 = 5000 is more than twice 1024, so the block becomes exactly 5000; the next byte
  // needs 5001 and doubling gives 10000.
  const Case cases[] = {
      {"first block is 1024", {{10, 1024}, {1014, 1024}}},
      {"doubling", {{1000, 1024}, {100, 2048}, {2000, 4096}}},
      {"one big request wins over doubling", {{10, 1024}, {4990, 5000}, {1, 10000}}},
      {"big first request", {{3000, 3000}}},
      {"zero bytes allocate nothing", {{0, 0}, {0, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GrowBuf b;
    GrowBuf_Init(&b);
    std::string expected;
    for (const Step &s : c.steps) {
      // The letter depends on the bytes so far, so a misplaced chunk shows: in the doubling case
      // the chunks start at 0, 1000 and 1100 and consist of 'a', 'm' and 'i'.
      std::string chunk(s.length, (char)('a' + expected.size() % 26));
      ASSERT_TRUE(GrowBuf_Append(&b, chunk.data(), chunk.size()));
      expected += chunk;
      EXPECT_EQ(GrowBuf_GetAllocatedSize(&b), s.allocated);
      EXPECT_EQ(GrowBuf_GetSize(&b), expected.size());
    }
    if (expected.empty()) {
      EXPECT_EQ(GrowBuf_Get(&b), nullptr);
    } else {
      EXPECT_EQ(Contents(b), expected);
    }
    GrowBuf_Destroy(&b);
    EXPECT_EQ(GrowBuf_Get(&b), nullptr);
  }
}

TEST(GrowBuf, EnlargeNeverShrinks) {
  GrowBuf b;
  GrowBuf_Init(&b);
  ASSERT_TRUE(GrowBuf_Enlarge(&b, 1));
  EXPECT_EQ(GrowBuf_GetAllocatedSize(&b), 1024u);
  // 512 fits in the block, so Enlarge returns at once; Resize below takes its argument as the
  // exact size and does shrink.
  ASSERT_TRUE(GrowBuf_Enlarge(&b, 512));
  EXPECT_EQ(GrowBuf_GetAllocatedSize(&b), 1024u);
  ASSERT_TRUE(GrowBuf_Resize(&b, 100));
  EXPECT_EQ(GrowBuf_GetAllocatedSize(&b), 100u);
  GrowBuf_Destroy(&b);
}

TEST(GrowBuf, RefusesSizesBeyond32Bits) {
  GrowBuf b;
  GrowBuf_Init(&b);
  ASSERT_TRUE(GrowBuf_Append(&b, "abcd", 4));
  void *block = GrowBuf_Get(&b);
  // A used size close to the limit: the refusal must come before any copy.
  GrowBuf_SetSize(&b, UINT32_MAX - 2);
  // Only 2 more bytes fit in a 32-bit size, and 4 are asked for. Adding first would wrap the sum
  // to 1, which seems to fit.
  EXPECT_FALSE(GrowBuf_Append(&b, "abcd", 4));
  EXPECT_EQ(GrowBuf_GetSize(&b), UINT32_MAX - 2);
  EXPECT_EQ(GrowBuf_Get(&b), block);
  EXPECT_EQ(GrowBuf_GetAllocatedSize(&b), 1024u);
  GrowBuf_SetSize(&b, 0);
  // With a 32-bit size_t the length below would wrap to 0, which Append accepts as nothing to do.
  if (sizeof(size_t) > 4) {
    EXPECT_FALSE(GrowBuf_Append(&b, "x", (size_t)UINT32_MAX + 1));
    EXPECT_EQ(GrowBuf_GetSize(&b), 0u);
  }
  GrowBuf_Destroy(&b);
}

TEST(GrowBuf, TrimAllocGetDetachAttach) {
  GrowBuf b;
  GrowBuf_Init(&b);
  ASSERT_TRUE(GrowBuf_Append(&b, "hello", 6));
  ASSERT_TRUE(GrowBuf_Trim(&b));
  EXPECT_EQ(GrowBuf_GetAllocatedSize(&b), 6u);
  EXPECT_STREQ((const char *)GrowBuf_Get(&b), "hello");

  char *copy = (char *)GrowBuf_AllocGet(&b);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, GrowBuf_Get(&b));
  EXPECT_STREQ(copy, "hello");

  // The block now belongs to the test. Detach clears only the pointer, so Init zeroes both sizes
  // before the block is attached again.
  char *detached = (char *)GrowBuf_Detach(&b);
  EXPECT_EQ(GrowBuf_Get(&b), nullptr);
  EXPECT_STREQ(detached, "hello");
  GrowBuf_Init(&b);
  GrowBuf_Attach(&b, detached, 6);
  EXPECT_EQ(GrowBuf_GetSize(&b), 6u);
  EXPECT_EQ(GrowBuf_GetAllocatedSize(&b), 6u);
  // Attaching over a block frees the old one (the leak check would notice).
  GrowBuf_Attach(&b, copy, 6);
  EXPECT_EQ(GrowBuf_Get(&b), copy);

  // An empty buffer gives its block back on trim.
  GrowBuf_SetSize(&b, 0);
  ASSERT_TRUE(GrowBuf_Trim(&b));
  EXPECT_EQ(GrowBuf_Get(&b), nullptr);
  EXPECT_EQ(GrowBuf_GetAllocatedSize(&b), 0u);
  void *empty = GrowBuf_AllocGet(&b);
  EXPECT_NE(empty, nullptr);
  free(empty);
  GrowBuf_Destroy(&b);
}

TEST(GrowBuf, CopyIsIndependent) {
  GrowBuf src, dst;
  GrowBuf_Init(&src);
  ASSERT_TRUE(GrowBuf_Append(&src, "abc", 3));
  // dst needs no Init: Copy sets it up without freeing what it held, so a block still in it would
  // leak.
  ASSERT_TRUE(GrowBuf_Copy(&dst, &src));
  EXPECT_NE(GrowBuf_Get(&dst), GrowBuf_Get(&src));
  EXPECT_EQ(GrowBuf_GetAllocatedSize(&dst), 1024u);
  ASSERT_TRUE(GrowBuf_Append(&dst, "def", 3));
  EXPECT_EQ(Contents(src), "abc");
  EXPECT_EQ(Contents(dst), "abcdef");
  GrowBuf_Destroy(&src);
  GrowBuf_Destroy(&dst);

  GrowBuf_Init(&src);
  ASSERT_TRUE(GrowBuf_Copy(&dst, &src));
  EXPECT_EQ(GrowBuf_Get(&dst), nullptr);
  EXPECT_EQ(GrowBuf_GetSize(&dst), 0u);
}

int CompareInt(const void *a, const void *b) {
  int x = *(const int *)a, y = *(const int *)b;
  return (x > y) - (x < y);
}

TEST(GrowArray, CountsCapacityAndBounds) {
  GrowArray a;
  ASSERT_TRUE(GrowArray_Init(&a, 3, sizeof(int)));
  EXPECT_EQ(GrowArray_Count(&a), 3u);
  // Three ints need less than the first block, so the capacity is what 1024 bytes hold: 256 when
  // an int has 4.
  EXPECT_EQ(GrowArray_AllocCount(&a), 1024 / sizeof(int));
  EXPECT_NE(GrowArray_AddressOf(&a, 2), nullptr);
  EXPECT_EQ(GrowArray_AddressOf(&a, 3), nullptr);

  const int values[] = {5, -1, 9};
  for (uint32 i = 0; i < 3; i++) {
    *(int *)GrowArray_AddressOf(&a, i) = values[i];
  }
  EXPECT_EQ((char *)GrowArray_AddressOf(&a, 1) - (char *)GrowArray_AddressOf(&a, 0),
            (ptrdiff_t)sizeof(int));
  GrowArray_QSort(&a, CompareInt);
  EXPECT_EQ(*(int *)GrowArray_AddressOf(&a, 0), -1);
  EXPECT_EQ(*(int *)GrowArray_AddressOf(&a, 2), 9);

  GrowArray copy;
  ASSERT_TRUE(GrowArray_Copy(&copy, &a));
  EXPECT_EQ(GrowArray_Count(&copy), 3u);
  EXPECT_EQ(*(int *)GrowArray_AddressOf(&copy, 1), 5);

  // Shrinking keeps the memory; trimming releases it.
  ASSERT_TRUE(GrowArray_SetCount(&a, 1));
  EXPECT_EQ(GrowArray_Count(&a), 1u);
  EXPECT_EQ(GrowArray_AddressOf(&a, 1), nullptr);
  EXPECT_EQ(GrowArray_AllocCount(&a), 1024 / sizeof(int));
  ASSERT_TRUE(GrowArray_Trim(&a));
  EXPECT_EQ(GrowArray_AllocCount(&a), 1u);
  EXPECT_EQ(*(int *)GrowArray_AddressOf(&a, 0), -1);

  // count x width beyond 32 bits is refused and changes nothing.
  EXPECT_FALSE(GrowArray_SetCount(&a, UINT32_MAX / 2));
  EXPECT_EQ(GrowArray_Count(&a), 1u);
  EXPECT_EQ(GrowArray_AllocCount(&a), 1u);

  GrowArray_Destroy(&a);
  GrowArray_Destroy(&copy);

  GrowArray wide;
  // 2^20 records of 2^13 bytes make 2^33 bytes. Init empties the buffer before it refuses, so
  // Destroy has a valid state to work on.
  EXPECT_FALSE(GrowArray_Init(&wide, 1u << 20, 1u << 13));
  GrowArray_Destroy(&wide);
}

TEST(PoolCtx, ReusesFreedObjectsNewestFirst) {
  struct Record {
    double d;
    char name[20];
  };
  PoolCtx pool;
  PoolCtx_Init(&pool, sizeof(Record));
  Record *a = (Record *)PoolCtx_Alloc(&pool);
  Record *b = (Record *)PoolCtx_Alloc(&pool);
  ASSERT_NE(a, b);
  EXPECT_EQ((uintptr_t)a % alignof(std::max_align_t), 0u);
  strcpy(a->name, "first");
  strcpy(b->name, "second");

  PoolCtx_Free(a);
  PoolCtx_Free(b);
  // The free list is a stack, so b, freed last, comes back first. Once a is out too the list is
  // empty and c needs a new block.
  EXPECT_EQ(PoolCtx_Alloc(&pool), b);
  EXPECT_EQ(PoolCtx_Alloc(&pool), a);
  Record *c = (Record *)PoolCtx_Alloc(&pool);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);

  // Two pools: an object goes back to the pool it came from.
  PoolCtx other;
  PoolCtx_Init(&other, 8);
  void *o = PoolCtx_Alloc(&other);
  // Free is not told the pool; it reads it from the header before the object. Had o joined the
  // first pool, the later check on it would fail.
  PoolCtx_Free(o);
  PoolCtx_Free(c);
  EXPECT_EQ(PoolCtx_Alloc(&pool), c);
  EXPECT_EQ(PoolCtx_Alloc(&other), o);

  // Destroy releases what is on the free lists (the leak check sees the rest).
  PoolCtx_Free(a);
  PoolCtx_Free(b);
  PoolCtx_Free(c);
  PoolCtx_Free(o);
  // Destroy walks only the free list, so an object still handed out at this point would leak.
  PoolCtx_Destroy(&pool);
  PoolCtx_Destroy(&other);
  EXPECT_EQ(pool.freeList, nullptr);
}

} // namespace
