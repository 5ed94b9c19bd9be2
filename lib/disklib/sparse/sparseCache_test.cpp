#include <gtest/gtest.h>
#include <vector>

#include "lib/disklib/sparse/sparseInt.h"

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
