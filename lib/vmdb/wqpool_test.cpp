// The work-queue pool on a test poll loop: posts run their item once on the
// owner's loop, from any thread; removals during a run wait for its end; only
// the owner attachment may remove items; and a pool freed while items remain is
// freed with the last of them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lib/vmdb/regionHeap.h"
#include "lib/vmdb/vmdbInt.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace {

uint64 PrivateBytesInUse() {
  RegionHeapStats stats;
  EXPECT_EQ(RegionHeap_Check(MemAllocator_PrivateRegion(), &stats), nullptr);
  return stats.usedBytes;
}

// What the items did, and what they are told to do when they run.
struct Item {
  VmdbWQPool *pool = nullptr;
  VmdbWQItem *item = nullptr;
  int runs = 0;
  std::vector<Item *> removeWhenRun; // may include this item itself
  static void Run(UPtr data) {
    Item *i = (Item *)data;
    i->runs++;
    for (Item *other : i->removeWhenRun) {
      EXPECT_EQ(VmdbWQPool_Unregister(i->pool, other->item), VMDB_S_OK);
      other->item = nullptr;
    }
    i->removeWhenRun.clear();
  }
};

class WQPoolTest : public testing::Test {
 protected:
  void SetUp() override {
    bytesBefore_ = PrivateBytesInUse();
    ASSERT_TRUE(MemAllocator_InitMalloc(&allocator_));
    ASSERT_EQ(VmdbWQPool_Create(&allocator_, nullptr, 1, &pool_), VMDB_S_OK);
  }
  void TearDown() override {
    VmdbWQPool_Destroy(&pool_);
    EXPECT_EQ(loop_.registrations(), 0u) << "every queue left the loop";
    EXPECT_EQ(PrivateBytesInUse(), bytesBefore_) << "pool, queues and items gave all back";
  }

  void Add(Item *i) {
    i->pool = &pool_;
    ASSERT_EQ(VmdbWQPool_Register(&pool_, loop_.poll(), &Item::Run, (UPtr)i, &i->item), VMDB_S_OK);
  }

  MemAllocator allocator_;
  VmdbWQPool pool_;
  VmdbTestPoll loop_;
  uint64 bytesBefore_ = 0;
};

TEST_F(WQPoolTest, PostsRunTheirItemOnceOnTheOwnersLoop) {
  Item a, b;
  Add(&a);
  Add(&b);
  EXPECT_EQ(loop_.registrations(), 1u) << "one queue per poll object";
  loop_.RunUntilIdle();
  EXPECT_EQ(a.runs + b.runs, 0) << "nothing posted, nothing runs";

  EXPECT_EQ(VmdbWQPool_Post(&pool_, a.item), VMDB_S_OK);
  EXPECT_EQ(VmdbWQPool_Post(&pool_, a.item), VMDB_S_OK);
  EXPECT_EQ(a.runs, 0) << "posting only wakes the loop";
  loop_.RunUntilIdle();
  EXPECT_EQ(a.runs, 1);
  EXPECT_EQ(b.runs, 0);

  // A post from another thread wakes this loop.
  std::thread poster([&] { EXPECT_EQ(VmdbWQPool_Post(&pool_, b.item), VMDB_S_OK); });
  poster.join();
  ASSERT_TRUE(loop_.RunOnce(5000));
  loop_.RunUntilIdle();
  EXPECT_EQ(a.runs, 1);
  EXPECT_EQ(b.runs, 1);

  VmdbPoll *poll = nullptr;
  ASSERT_EQ(VmdbWQPool_GetPoll(&pool_, a.item, &poll), VMDB_S_OK);
  EXPECT_EQ(poll, loop_.poll());
  poll->release(poll);

  EXPECT_EQ(VmdbWQPool_Unregister(&pool_, a.item), VMDB_S_OK);
  EXPECT_EQ(VmdbWQPool_Unregister(&pool_, b.item), VMDB_S_OK);
}

TEST_F(WQPoolTest, RemovalsDuringARunWaitForItsEnd) {
  const struct {
    const char *name;
    bool removeSelf;
    bool removeOther;
  } cases[] = {
      {"itself", true, false},
      {"another pending item", false, true},
      {"both", true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Item first, second;
    Add(&second);
    Add(&first); // the newest item runs first
    if (c.removeSelf) {
      first.removeWhenRun.push_back(&first);
    }
    if (c.removeOther) {
      first.removeWhenRun.push_back(&second);
    }
    VmdbWQPool_Post(&pool_, second.item);
    VmdbWQPool_Post(&pool_, first.item);
    loop_.RunUntilIdle();
    EXPECT_EQ(first.runs, 1);
    EXPECT_EQ(second.runs, c.removeOther ? 0 : 1) << "a removed item does not run";
    for (Item *i : {&first, &second}) {
      if (i->item != nullptr) {
        EXPECT_EQ(VmdbWQPool_Post(&pool_, i->item), VMDB_S_OK);
        loop_.RunUntilIdle();
        EXPECT_EQ(VmdbWQPool_Unregister(&pool_, i->item), VMDB_S_OK);
      }
    }
    EXPECT_EQ(loop_.registrations(), 0u);
  }
}

TEST_F(WQPoolTest, RefusesMissingArgumentsAndOtherAttachments) {
  Item a;
  VmdbWQItem *none = nullptr;
  EXPECT_EQ(VmdbWQPool_Register(nullptr, loop_.poll(), &Item::Run, 0, &none), VMDB_E_BAD_POINTER);
  EXPECT_EQ(VmdbWQPool_Register(&pool_, nullptr, &Item::Run, 0, &none), VMDB_E_BAD_POINTER);
  EXPECT_EQ(VmdbWQPool_Register(&pool_, loop_.poll(), nullptr, 0, &none), VMDB_E_BAD_POINTER);
  EXPECT_EQ(none, nullptr);

  Add(&a);
  VmdbWQPool other = pool_; // the same pool as a second attachment sees it
  other.owned = FALSE;
  other.attachment = 2;
  VmdbPoll *poll = nullptr;
  EXPECT_EQ(VmdbWQPool_Unregister(&other, a.item), VMDB_E_WRONG_PROCESS);
  EXPECT_EQ(VmdbWQPool_GetPoll(&other, a.item, &poll), VMDB_E_WRONG_PROCESS);
  // It may still post: the item runs at its owner.
  EXPECT_EQ(VmdbWQPool_Post(&other, a.item), VMDB_S_OK);
  loop_.RunUntilIdle();
  EXPECT_EQ(a.runs, 1);
  EXPECT_EQ(VmdbWQPool_Unregister(&pool_, a.item), VMDB_S_OK);
}

// Freeing the pool while items remain only marks it; the removal of the last
// item frees it, whether that happens outside a run or during one.
TEST_F(WQPoolTest, PoolFreedWithItemsGoesWithTheLastItem) {
  for (bool duringRun : {false, true}) {
    SCOPED_TRACE(duringRun ? "during a run" : "outside a run");
    Item a;
    Add(&a);
    VmdbWQPool view = pool_;
    VmdbWQPool_Destroy(&pool_);
    EXPECT_EQ(pool_.state, nullptr);
    if (duringRun) {
      a.pool = &view;
      a.removeWhenRun.push_back(&a);
      EXPECT_EQ(VmdbWQPool_Post(&view, a.item), VMDB_S_OK);
      loop_.RunUntilIdle();
      EXPECT_EQ(a.runs, 1);
    } else {
      EXPECT_EQ(VmdbWQPool_Unregister(&view, a.item), VMDB_S_OK);
    }
    EXPECT_EQ(loop_.registrations(), 0u);
    EXPECT_EQ(PrivateBytesInUse(), bytesBefore_);
    ASSERT_EQ(VmdbWQPool_Create(&allocator_, nullptr, 1, &pool_), VMDB_S_OK);
  }
}

} // namespace
