/*
 * Checks the sparse bitmap and the dense bit vector through their public functions alone. The
 * bitmap tests share a fixture that makes a new empty bitmap for each test and records its memory
 * size; since nodes come and go with non-uniform ranges, later sizes are compared with that
 * baseline to see expansion and collapse from outside. Many bit numbers sit at the edges of words,
 * level-1 slots and root slots, where the index split changes. The bit vector test needs no
 * fixture and takes one vector through growing, shrinking and a refused resize.
 */
#include "lib/misc/bitmap.h"

#include <gtest/gtest.h>

namespace {

class BitmapTest : public testing::Test {
 protected:
  void SetUp() override {
    b_ = Bitmap_Create();
    // The size of the root alone, as a new bitmap has no other node.
    empty_ = Bitmap_MemorySize(b_);
  }
  void TearDown() override {
    Bitmap_Destroy(&b_);
    EXPECT_EQ(b_, nullptr);
  }
  Bitmap *b_;
  size_t empty_;
};

TEST_F(BitmapTest, SetTestAndPreviousValueAtTheEdges) {
  // Pairs on both sides of a word (31, 32), a level-1 slot (16383, 16384) and a root slot (2^23 -
  // 1, 2^23), plus both ends of the range.
  const uint32 bits[] = {0,        31,          32,         16383, 16384, (1u << 23) - 1,
                         1u << 23, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (uint32 bit : bits) {
    SCOPED_TRACE(bit);
    EXPECT_FALSE(Bitmap_Test(b_, bit));
    EXPECT_FALSE(Bitmap_Set(b_, bit, TRUE));
    EXPECT_TRUE(Bitmap_Set(b_, bit, TRUE));
    EXPECT_TRUE(Bitmap_Test(b_, bit));
  }
  for (uint32 bit : bits) {
    SCOPED_TRACE(bit);
    EXPECT_TRUE(Bitmap_Set(b_, bit, FALSE));
    EXPECT_FALSE(Bitmap_Test(b_, bit));
  }
  // Every node went away again with the last bit of its range.
  EXPECT_EQ(Bitmap_MemorySize(b_), empty_);
}

TEST_F(BitmapTest, FullRangeCollapsesIntoAMarkerAndExpandsAgain) {
  const uint32 base = 5u << 14; // the range of one level-1 slot: 16384 bits
  for (uint32 i = 0; i < 16384; i++) {
    Bitmap_Set(b_, base + i, TRUE);
  }
  // The level-2 node is gone; only the root and the level-1 node remain.
  size_t collapsed = Bitmap_MemorySize(b_);
  // Root and level-1 node have the same size, so the sum is 2 * empty_; a leaf's 512 words alone
  // take 2048 bytes and would exceed the margin of 64.
  EXPECT_LT(collapsed, 2 * empty_ + 64);
  EXPECT_TRUE(Bitmap_Test(b_, base));
  EXPECT_TRUE(Bitmap_Test(b_, base + 16383));
  EXPECT_FALSE(Bitmap_Test(b_, base - 1));
  EXPECT_FALSE(Bitmap_Test(b_, base + 16384));

  // Clearing one bit turns the marker into a leaf of all-ones words, so the other 16383 bits must
  // still read as set.
  EXPECT_TRUE(Bitmap_Set(b_, base + 100, FALSE));
  EXPECT_GT(Bitmap_MemorySize(b_), collapsed); // a level-2 node again
  for (uint32 i = 0; i < 16384; i++) {
    ASSERT_EQ(Bitmap_Test(b_, base + i), i != 100) << i;
  }
  EXPECT_EQ(Bitmap_FindNext(b_, base + 50, FALSE), base + 100);
  EXPECT_EQ(Bitmap_FindNext(b_, base + 100, FALSE), base + 16384);
  EXPECT_EQ(Bitmap_FindNext(b_, base - 1, TRUE), base);
  EXPECT_EQ(Bitmap_FindNext(b_, base + 99, TRUE), base + 101);
}

TEST_F(BitmapTest, WholeRootSlotCollapsesToTheRoot) {
  const uint32 base = 3u << 23; // one root slot: 2^23 bits
  for (uint32 i = 0; i < (1u << 23); i++) {
    Bitmap_Set(b_, base + i, TRUE);
  }
  EXPECT_EQ(Bitmap_MemorySize(b_), empty_);
  EXPECT_TRUE(Bitmap_Test(b_, base + 12345));
  EXPECT_EQ(Bitmap_FindNext(b_, 0, TRUE), base);
  // The search skips the set marker in root slot 3 in one step and lands on the first bit of slot
  // 4.
  EXPECT_EQ(Bitmap_FindNext(b_, base, FALSE), base + (1u << 23));
  EXPECT_TRUE(Bitmap_Set(b_, base + 7, FALSE));
  EXPECT_FALSE(Bitmap_Test(b_, base + 7));
  EXPECT_TRUE(Bitmap_Test(b_, base + 8));
}

TEST_F(BitmapTest, FindNextAtTheLimits) {
  struct Case {
    uint32 position;
    Bool value;
    uint32 expected;
  };
  // Empty bitmap: no set bit anywhere, every bit clear.
  const Case empty[] = {
      {0, TRUE, 0},
      {12345, TRUE, 12345},
      {0xFFFFFFFFu, TRUE, 0xFFFFFFFFu},
      {0, FALSE, 1},
      {0xFFFFFFFEu, FALSE, 0xFFFFFFFFu},
      {0xFFFFFFFFu, FALSE, 0xFFFFFFFFu},
  };
  for (const Case &c : empty) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(Bitmap_FindNext(b_, c.position, c.value), c.expected);
  }
  Bitmap_Set(b_, 0xFFFFFFFFu, TRUE);
  Bitmap_Set(b_, 70, TRUE);
  EXPECT_EQ(Bitmap_FindNext(b_, 0, TRUE), 70u);
  EXPECT_EQ(Bitmap_FindNext(b_, 70, TRUE), 0xFFFFFFFFu);
  EXPECT_EQ(Bitmap_FindNext(b_, 69, FALSE), 71u);
}

TEST(BitVector, RoundsResizesAndClearsNewBits) {
  struct Case {
    uint32 bits, rounded;
  };
  const Case cases[] = {{0, 0}, {1, 32}, {32, 32}, {33, 64}, {65535, 65536}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bits);
    BitVector *bv = BitVector_Alloc(c.bits);
    ASSERT_NE(bv, nullptr);
    EXPECT_EQ(bv->numBits, c.rounded);
    EXPECT_EQ(bv->numWords, c.rounded / 32);
    BitVector_Free(bv);
  }
  EXPECT_EQ(BitVector_Alloc(0xFFFFFFFFu), nullptr); // does not round into 32 bits

  // 40 rounds up to 64 bits, which is why bit 63 may be set.
  BitVector *bv = BitVector_Alloc(40);
  BitVector_Set(bv, 0);
  BitVector_Set(bv, 63);
  EXPECT_TRUE(BitVector_Resize(&bv, 33)); // same word count: unchanged
  EXPECT_TRUE(BitVector_Test(bv, 63));
  EXPECT_TRUE(BitVector_Resize(&bv, 1000));
  EXPECT_EQ(bv->numBits, 1024u);
  EXPECT_TRUE(BitVector_Test(bv, 0));
  EXPECT_TRUE(BitVector_Test(bv, 63));
  for (uint32 i = 64; i < 1024; i++) {
    ASSERT_FALSE(BitVector_Test(bv, i)) << i;
  }
  EXPECT_TRUE(BitVector_Resize(&bv, 1));
  EXPECT_EQ(bv->numWords, 1u);
  BitVector_Clear(bv, 0);
  EXPECT_FALSE(BitVector_Test(bv, 0));
  // A refused resize must leave the one-word vector as it was.
  EXPECT_FALSE(BitVector_Resize(&bv, 0xFFFFFFFFu));
  EXPECT_EQ(bv->numWords, 1u);
  BitVector_Free(bv);
}

} // namespace
