#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "lib/vmdb/regionHeap.h"

namespace {

// An 8-aligned region of the given size.
struct Region {
  explicit Region(size_t size) : words((size + 7) / 8 + 1), size(size) {}
  void *Base() { return words.data(); }
  std::vector<uint64> words;
  size_t size;
};

RegionHeapStats Check(void *region) {
  RegionHeapStats s;
  const char *err = RegionHeap_Check(region, &s);
  EXPECT_EQ(err, nullptr) << err;
  return s;
}

TEST(RegionHeapFormat, RefusesWhatCannotHoldAHeap) {
  Region r(64);
  memset(r.Base(), 0xAB, 64);
  struct Case {
    const char *name;
    void *region;
    size_t size;
    int result;
  };
  const Case cases[] = {
      {"empty", r.Base(), 0, -1},
      {"32 bytes", r.Base(), 32, -1},
      {"misaligned", (char *)r.Base() + 4, 40, -1},
      {"over 4 GB", r.Base(), (size_t)1 << 33, -1},
      {"33 bytes", r.Base(), 33, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RegionHeap_Format(c.region, c.size), c.result);
  }
  // The last case formatted: one free block of 17 bytes, reserved bytes left alone.
  const RegionHeapHeader *h = (const RegionHeapHeader *)r.Base();
  EXPECT_EQ(h->size, 33u);
  EXPECT_EQ(h->firstFree, 16u);
  EXPECT_EQ(h->reserved[0], 0xABABABABu);
  EXPECT_EQ(h->reserved[1], 0xABABABABu);
  RegionHeapStats s = Check(r.Base());
  EXPECT_EQ(s.freeBlocks, 1u);
  EXPECT_EQ(s.largestFree, 1u);
  EXPECT_EQ(RegionHeap_Alloc(r.Base(), 1), nullptr); // rounds up past the one byte
  void *p = RegionHeap_Alloc(r.Base(), 0);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(RegionHeap_Alloc(r.Base(), 0), nullptr);
  RegionHeap_Free(r.Base(), p);
  Check(r.Base());
}

TEST(RegionHeapAlloc, EmptyRequestsGetDistinctBlocks) {
  Region r(4096);
  ASSERT_EQ(RegionHeap_Format(r.Base(), r.size), 0);
  void *a = RegionHeap_Alloc(r.Base(), 0);
  void *b = RegionHeap_Alloc(r.Base(), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(RegionHeap_UsableSize(r.Base(), a), 0u);
  EXPECT_EQ((VA)RegionHeap_Alloc(r.Base(), 5) % 8, 0u); // payloads stay 8-aligned
  EXPECT_EQ(RegionHeap_Alloc(r.Base(), (size_t)1 << 32), nullptr);
  EXPECT_EQ(RegionHeap_Alloc(r.Base(), 0xFFFFFFFFu), nullptr); // no wrap when rounding
  Check(r.Base());
}

// Three equal free blocks X1 < X2 < X3 between allocated separators; the free
// list order depends on the order in which they were released.
TEST(RegionHeapAlloc, TakesTheLowerOfTheFirstTwoFits) {
  struct Case {
    int freeOrder[3]; // indexes of X1..X3, released in this order
    int expect;       // the block the next allocation gets
  };
  const Case cases[] = {
      {{0, 2, 1}, 1}, // list X2, X3, X1: X2 beats X3, X1 is never looked at
      {{1, 0, 2}, 0}, // list X3, X1, X2: X1 beats X3
      {{0, 1, 2}, 1}, // list X3, X2, X1: X2
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.freeOrder[0] << c.freeOrder[1] << c.freeOrder[2]);
    Region r(4096);
    ASSERT_EQ(RegionHeap_Format(r.Base(), r.size), 0);
    void *x[3];
    for (void *&p : x) {
      p = RegionHeap_Alloc(r.Base(), 64);
      ASSERT_NE(RegionHeap_Alloc(r.Base(), 8), nullptr); // separator
    }
    // The tail block fits too, but it sits last in the list.
    for (int i : c.freeOrder) {
      RegionHeap_Free(r.Base(), x[i]);
    }
    EXPECT_EQ(RegionHeap_Alloc(r.Base(), 64), x[c.expect]);
    Check(r.Base());
  }
}

TEST(RegionHeapAlloc, SmallRemaindersStayWithTheBlock) {
  struct Case {
    size_t request;
    size_t usable;
  };
  const Case cases[] = {
      {64, 64}, {56, 64}, {48, 64},         // remainder 16 bytes or less: the whole block
      {41, 64}, {40, 40}, {33, 40}, {0, 0}, // larger remainders are cut off
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    Region r(4096);
    ASSERT_EQ(RegionHeap_Format(r.Base(), r.size), 0);
    void *hole = RegionHeap_Alloc(r.Base(), 64);
    ASSERT_NE(RegionHeap_Alloc(r.Base(), 8), nullptr);
    RegionHeap_Free(r.Base(), hole);
    void *p = RegionHeap_Alloc(r.Base(), c.request);
    EXPECT_EQ(p, hole); // the hole is the first fit and lies lower than the tail
    EXPECT_EQ(RegionHeap_UsableSize(r.Base(), p), c.usable);
    Check(r.Base());
  }
}

TEST(RegionHeapFree, AdjacentBlocksMergeInAnyOrder) {
  int order[3] = {0, 1, 2};
  do {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    Region r(4096);
    ASSERT_EQ(RegionHeap_Format(r.Base(), r.size), 0);
    void *b[3];
    for (void *&p : b) {
      p = RegionHeap_Alloc(r.Base(), 32);
    }
    ASSERT_NE(RegionHeap_Alloc(r.Base(), 8), nullptr); // keeps the tail apart
    for (int i : order) {
      RegionHeap_Free(r.Base(), b[i]);
      Check(r.Base());
    }
    RegionHeapStats s = Check(r.Base());
    EXPECT_EQ(s.freeBlocks, 2u);                      // the three as one, and the tail
    EXPECT_EQ(RegionHeap_Alloc(r.Base(), 128), b[0]); // 3 x 48 bytes less one header
  } while (std::next_permutation(order, order + 3));
}

TEST(RegionHeapFree, DoubleReleaseIsABug) {
  Region r(256);
  ASSERT_EQ(RegionHeap_Format(r.Base(), r.size), 0);
  void *p = RegionHeap_Alloc(r.Base(), 8);
  RegionHeap_Free(r.Base(), p);
  RegionHeap_Free(r.Base(), nullptr);
  EXPECT_DEATH(RegionHeap_Free(r.Base(), p), "ASSERT");
}

TEST(RegionHeapRealloc, MovesUnlessTheSizeIsExact) {
  Region r(4096);
  ASSERT_EQ(RegionHeap_Format(r.Base(), r.size), 0);
  char *p = (char *)RegionHeap_Realloc(r.Base(), nullptr, 24); // NULL allocates
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 24; i++) {
    p[i] = (char)i;
  }
  EXPECT_EQ(RegionHeap_Realloc(r.Base(), p, 24), p);

  char *smaller = (char *)RegionHeap_Realloc(r.Base(), p, 10);
  ASSERT_NE(smaller, nullptr);
  EXPECT_NE(smaller, p);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(smaller[i], (char)i);
  }
  char *larger = (char *)RegionHeap_Realloc(r.Base(), smaller, 200);
  ASSERT_NE(larger, nullptr);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(larger[i], (char)i);
  }
  // A move that cannot be made leaves the old block as it was.
  EXPECT_EQ(RegionHeap_Realloc(r.Base(), larger, 8192), nullptr);
  EXPECT_EQ(larger[9], 9);
  EXPECT_EQ(RegionHeap_Realloc(r.Base(), larger, 0), nullptr); // frees
  RegionHeapStats s = Check(r.Base());
  EXPECT_EQ(s.usedBlocks, 0u);
  EXPECT_EQ(s.freeBlocks, 1u);
}

// Seeded mix of allocations, releases and resizes; the walker checks the layout
// after every step and the contents of every live block are checked regularly.
TEST(RegionHeapRandom, KeepsItsInvariants) {
  Region r(1 << 16);
  ASSERT_EQ(RegionHeap_Format(r.Base(), r.size), 0);
  std::mt19937 rng(20240611);
  struct Live {
    size_t size;
    uint8 fill;
  };
  std::map<uint8 *, Live> live;
  auto fill = [](uint8 *p, const Live &l) { memset(p, l.fill, l.size); };
  auto intact = [](const uint8 *p, const Live &l, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (p[i] != l.fill) {
        return false;
      }
    }
    return true;
  };
  auto pick = [&]() {
    auto it = live.begin();
    std::advance(it, rng() % live.size());
    return it;
  };

  for (int step = 0; step < 10000; step++) {
    unsigned op = rng() % 10;
    size_t size = rng() % 3 == 0 ? rng() % 2000 : rng() % 100;
    if (op < 5 || live.empty()) {
      uint8 *p = (uint8 *)RegionHeap_Alloc(r.Base(), size);
      if (p != nullptr) {
        ASSERT_GE(RegionHeap_UsableSize(r.Base(), p), size);
        ASSERT_EQ(live.count(p), 0u);
        Live l = {size, (uint8)rng()};
        fill(p, l);
        live[p] = l;
      }
    } else if (op < 8) {
      auto it = pick();
      ASSERT_TRUE(intact(it->first, it->second, it->second.size));
      RegionHeap_Free(r.Base(), it->first);
      live.erase(it);
    } else {
      auto it = pick();
      uint8 *old = it->first;
      Live l = it->second;
      uint8 *p = (uint8 *)RegionHeap_Realloc(r.Base(), old, size);
      if (size == 0) {
        ASSERT_EQ(p, nullptr);
        live.erase(it);
      } else if (p != nullptr) {
        ASSERT_TRUE(intact(p, l, std::min(l.size, size)));
        live.erase(it);
        l.size = size;
        fill(p, l);
        live[p] = l;
      }
    }
    RegionHeapStats s;
    const char *err = RegionHeap_Check(r.Base(), &s);
    ASSERT_EQ(err, nullptr) << "step " << step << ": " << err;
    ASSERT_EQ(s.usedBlocks, live.size()) << "step " << step;
    if (step % 500 == 0) {
      for (const auto &e : live) {
        ASSERT_TRUE(intact(e.first, e.second, e.second.size)) << "step " << step;
      }
    }
  }
  for (const auto &e : live) {
    RegionHeap_Free(r.Base(), e.first);
  }
  RegionHeapStats s = Check(r.Base());
  EXPECT_EQ(s.freeBlocks, 1u);
  EXPECT_EQ(s.freeBytes, r.size - 32);
}

TEST(RegionHeapCheck, NamesABrokenLayout) {
  Region r(1024);
  ASSERT_EQ(RegionHeap_Format(r.Base(), r.size), 0);
  void *a = RegionHeap_Alloc(r.Base(), 64);
  ASSERT_NE(RegionHeap_Alloc(r.Base(), 64), nullptr);
  RegionHeapBlock *blk = (RegionHeapBlock *)((char *)a - 16);
  blk->size += 8;
  EXPECT_NE(RegionHeap_Check(r.Base(), nullptr), nullptr);
  blk->size -= 8;
  EXPECT_EQ(RegionHeap_Check(r.Base(), nullptr), nullptr);
  blk->next = 16; // half a free-list link
  EXPECT_NE(RegionHeap_Check(r.Base(), nullptr), nullptr);
}

} // namespace
