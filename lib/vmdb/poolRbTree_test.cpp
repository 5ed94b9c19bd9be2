/*
 * Tests the red-black tree through its public calls and, by following the stored offsets directly,
 * through its links and colours. The parameterized cases run twice, over the private allocator and
 * over a region heap, and a heap walk before and after each one compares the number of allocated
 * blocks, so a leaked node or key copy fails the case. A seeded random run compares the tree with
 * std::multimap. The failure case swaps in an allocator that refuses after a set number of calls
 * and counts the blocks left behind.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/vmdb/poolRbTree.h"
#include "lib/vmdb/regionHeap.h"

namespace {

// Accepts the sentinel's offset too, so the checks below can read its colour without a special
// case.
PoolRbTreeNode *Node(const PoolRbTree *t, MemOffset off) {
  return (PoolRbTreeNode *)(t->allocator.base + off);
}

// Checks the red-black rules and the links below off; the black height or -1.
int BlackHeight(const PoolRbTree *t, MemOffset off, MemOffset parent) {
  MemOffset nil = t->header->sentinel;
  // The sentinel counts as one black level: an empty tree gives 1 and a lone black root 2, both
  // above the 0 that Sound compares with.
  if (off == nil) {
    return 1;
  }
  const PoolRbTreeNode *n = Node(t, off);
  // Each child must name the node it was reached from; a rotation that missed a parent link fails
  // here even when the key order is still right.
  if (n->parent != parent) {
    return -1;
  }
  // A red node may have no red child. A missing child is the sentinel, which passes because it is
  // black; Sound checks that colour first.
  if (n->color == 1 && (Node(t, n->left)->color == 1 || Node(t, n->right)->color == 1)) {
    return -1;
  }
  int l = BlackHeight(t, n->left, off);
  int r = BlackHeight(t, n->right, off);
  // A failure on the right needs no test of its own: l is positive by then, so r = -1 makes the
  // two differ.
  if (l < 0 || l != r) {
    return -1;
  }
  return l + (n->color == 0 ? 1 : 0);
}

bool Sound(const PoolRbTree *t) {
  const PoolRbTreeNode *root = Node(t, t->header->root);
  const PoolRbTreeNode *nil = Node(t, t->header->sentinel);
  return root->color == 0 && nil->color == 0 &&
         BlackHeight(t, t->header->root, t->header->sentinel) > 0;
}

// Copies the keys, so the result stays usable after nodes are removed.
std::vector<std::string> Keys(const PoolRbTree *t) {
  std::vector<std::string> keys;
  for (PoolRbTreeNode *n = PoolRbTree_First(t); n != nullptr; n = PoolRbTree_Next(t, n)) {
    keys.push_back(PoolRbTree_NodeKey(t, n));
  }
  return keys;
}

// Trees over the private allocator and over a region heap in plain memory.
class RbTreeTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      // uint64 elements give the region the 8-byte alignment the heap requires; 65536 of them make
      // 512 KiB.
      words_.resize(1 << 16);
      ASSERT_TRUE(MemAllocator_InitRegionHeap(&a_, words_.data(), words_.size() * 8, nullptr));
    } else {
      ASSERT_TRUE(MemAllocator_InitMalloc(&a_));
    }
    RegionHeapStats s;
    ASSERT_EQ(RegionHeap_Check((void *)a_.base, &s), nullptr);
    // The baseline is measured rather than taken as 0, as an allocator may hold blocks of its own
    // before the first tree.
    usedBefore_ = s.usedBlocks;
  }
  void TearDown() override {
    // Every tree was destroyed: nothing may stay allocated.
    RegionHeapStats s;
    ASSERT_EQ(RegionHeap_Check((void *)a_.base, &s), nullptr);
    EXPECT_EQ(s.usedBlocks, usedBefore_);
  }
  MemAllocator a_;
  std::vector<uint64> words_;
  uint32 usedBefore_ = 0;
};

TEST_P(RbTreeTest, EqualKeysAndBounds) {
  PoolRbTree *t = PoolRbTree_CreateEx(&a_);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(PoolRbTree_First(t), nullptr);
  EXPECT_EQ(PoolRbTree_Prev(t, nullptr), nullptr);
  PoolRbTreeNode *b1 = PoolRbTree_Insert(t, "b", 1);
  PoolRbTreeNode *a = PoolRbTree_Insert(t, "a", 2);
  PoolRbTreeNode *b2 = PoolRbTree_Insert(t, "b", 3);
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"a", "b", "b"}));
  EXPECT_EQ(PoolRbTree_Next(t, a), b1);
  EXPECT_EQ(PoolRbTree_Next(t, b1), b2); // the later "b" comes second
  EXPECT_EQ(PoolRbTree_Next(t, b2), nullptr);
  EXPECT_EQ(PoolRbTree_Prev(t, nullptr), b2);
  EXPECT_EQ(PoolRbTree_Prev(t, a), nullptr);

  struct Case {
    const char *key;
    PoolRbTreeNode *lower;
    PoolRbTreeNode *upper;
  };
  // The lower bound is the first key not below the argument, the upper bound the first key above
  // it. "ab" falls between "a" and "b", so both give b1; for "b" the upper bound skips both equal
  // nodes and finds nothing.
  const Case cases[] = {
      {"b", b1, nullptr}, {"ab", b1, b1}, {"a", a, b1}, {"", a, a}, {"c", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(PoolRbTree_LowerBound(t, c.key), c.lower);
    EXPECT_EQ(PoolRbTree_UpperBound(t, c.key), c.upper);
  }
  PoolRbTreeNode *found = PoolRbTree_Find(t, "b");
  // Which of several equal nodes Find returns is left open; callers needing the first one use the
  // lower bound.
  EXPECT_TRUE(found == b1 || found == b2);
  EXPECT_EQ(PoolRbTree_Find(t, "x"), nullptr);
  EXPECT_EQ(PoolRbTree_Count(t), 3u);
  PoolRbTree_Destroy(t);
}

TEST_P(RbTreeTest, RemovalKeepsOtherNodesInPlace) {
  PoolRbTree *t = PoolRbTree_CreateEx(&a_);
  std::map<std::string, PoolRbTreeNode *> nodes;
  // Plain search-tree insertion in this order is already balanced, with m above f and t, so m
  // should have two children; the assertions below confirm it.
  for (const char *k : {"m", "f", "t", "c", "h", "p", "w"}) {
    nodes[k] = PoolRbTree_Insert(t, k, 0);
  }
  PoolRbTreeNode *m = nodes["m"];
  ASSERT_NE(Node(t, m->left), Node(t, t->header->sentinel)); // two children
  ASSERT_NE(Node(t, m->right), Node(t, t->header->sentinel));
  // Copying the successor "p" into m's node would keep the order but move "p" to another address,
  // and callers hold node pointers. The loop below therefore compares addresses.
  PoolRbTree_Remove(t, m);
  nodes.erase("m");
  for (const auto &e : nodes) {
    EXPECT_EQ(PoolRbTree_Find(t, e.first.c_str()), e.second) << e.first;
  }
  EXPECT_TRUE(Sound(t));

  // Ranges: first == end removes nothing; a null end runs to the last node.
  PoolRbTree_RemoveRange(t, nodes["h"], nodes["h"]);
  EXPECT_EQ(PoolRbTree_Count(t), 6u);
  // The end node is excluded: of c, f, h, p, t, w this takes f, h and p, and t stays valid as the
  // start of the next range.
  PoolRbTree_RemoveRange(t, nodes["f"], nodes["t"]);
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"c", "t", "w"}));
  PoolRbTree_RemoveRange(t, nodes["t"], nullptr);
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"c"}));
  PoolRbTree_Clear(t);
  EXPECT_EQ(PoolRbTree_Count(t), 0u);
  EXPECT_EQ(PoolRbTree_First(t), nullptr);
  PoolRbTree_Insert(t, "again", 0); // a cleared tree is usable
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"again"}));
  PoolRbTree_Destroy(t);
}

// Shared by both callbacks, which get no context argument to record into; a test using it clears
// it first.
std::vector<UPtr> freed;
void RecordFree(UPtr v) {
  freed.push_back(v);
}
void RecordFreeEx(PoolRbTree *, UPtr v) {
  // The added 1000 shows which of the two callback forms ran.
  freed.push_back(v + 1000);
}

TEST_P(RbTreeTest, ValueCallbacksRunOncePerNode) {
  freed.clear();
  PoolRbTree *t = PoolRbTree_CreateEx(&a_);
  EXPECT_EQ(PoolRbTree_SetValueFreeFn(t, RecordFree), nullptr);
  PoolRbTreeNode *x = PoolRbTree_Insert(t, "x", 7);
  PoolRbTree_Insert(t, "y", 8);
  PoolRbTree_Insert(t, "z", 9);
  PoolRbTree_Remove(t, x);
  EXPECT_EQ(freed, (std::vector<UPtr>{7}));
  // Setting the two-argument form clears the other.
  EXPECT_EQ(PoolRbTree_SetValueFreeFnEx(t, RecordFreeEx), nullptr);
  EXPECT_EQ(t->valueFreeFn, nullptr);
  PoolRbTree_Destroy(t);
  // Sorted because the order in which Destroy visits nodes is not part of the test. Values 8 and 9
  // arrive as 1008 and 1009, and 7, released earlier, must not appear again.
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(freed, (std::vector<UPtr>{7, 1008, 1009}));
}

// A seeded mix of inserts and removals against std::multimap, with the red-black
// rules checked after every step.
TEST_P(RbTreeTest, RandomOperationsMatchAMultimap) {
  PoolRbTree *t = PoolRbTree_CreateEx(&a_);
  std::multimap<std::string, PoolRbTreeNode *> model;
  std::mt19937 rng(7);
  for (int step = 0; step < 3000; step++) {
    // Only 200 different keys over 3000 steps, so equal keys are common.
    std::string key = "k" + std::to_string(rng() % 200);
    // About two steps in three insert, so the tree grows to roughly a thousand nodes while
    // removals keep happening.
    if (rng() % 3 != 0 || model.empty()) {
      PoolRbTreeNode *n = PoolRbTree_Insert(t, key.c_str(), (UPtr)step);
      ASSERT_NE(n, nullptr);
      // A multimap puts a new equal key after those present, the same rule as the tree's, which
      // lets the final walk compare node addresses one by one.
      model.emplace(key, n);
    } else {
      // Picks the oldest node with this key, else one with the next larger key, wrapping to the
      // smallest. Erasing by iterator later drops that one entry and not its equals.
      auto it = model.lower_bound(key);
      if (it == model.end()) {
        it = model.begin();
      }
      PoolRbTree_Remove(t, it->second);
      model.erase(it);
    }
    ASSERT_TRUE(Sound(t)) << "step " << step;
    ASSERT_EQ(PoolRbTree_Count(t), model.size());
  }
  // Same order, and equal keys in insertion order.
  auto it = model.begin();
  for (PoolRbTreeNode *n = PoolRbTree_First(t); n != nullptr; n = PoolRbTree_Next(t, n), ++it) {
    ASSERT_EQ(n, it->second);
  }
  // "k" sorts before every stored key and "k99x" after all of them, since strcmp puts "k199" below
  // "k99".
  for (const char *k : {"k5", "k50", "k199", "k", "k99x"}) {
    SCOPED_TRACE(k);
    auto lb = model.lower_bound(k);
    auto ub = model.upper_bound(k);
    EXPECT_EQ(PoolRbTree_LowerBound(t, k), lb == model.end() ? nullptr : lb->second);
    EXPECT_EQ(PoolRbTree_UpperBound(t, k), ub == model.end() ? nullptr : ub->second);
  }
  PoolRbTree_Destroy(t);
}

TEST_P(RbTreeTest, IntegerKeys) {
  PoolIntRbTree *t = PoolIntRbTree_CreateEx(&a_);
  for (int32 k : {7, -5, 0, 7, 100000}) {
    ASSERT_NE(PoolIntRbTree_Insert(t, k, (UPtr)(k + 10)), nullptr);
  }
  std::vector<int32> keys;
  for (PoolRbTreeNode *n = PoolIntRbTree_First(t); n != nullptr; n = PoolIntRbTree_Next(t, n)) {
    keys.push_back(PoolIntRbTree_NodeKey(n));
  }
  // -5 is stored as a large unsigned word; its place at the front shows that keys are not compared
  // as unsigned.
  EXPECT_EQ(keys, (std::vector<int32>{-5, 0, 7, 7, 100000}));
  EXPECT_EQ(PoolIntRbTree_Find(t, -5)->value, 5u);
  EXPECT_EQ(PoolIntRbTree_Find(t, 3), nullptr);
  EXPECT_EQ(PoolIntRbTree_NodeKey(PoolIntRbTree_LowerBound(t, 1)), 7);
  EXPECT_EQ(PoolIntRbTree_NodeKey(PoolIntRbTree_UpperBound(t, 7)), 100000);
  EXPECT_EQ(PoolIntRbTree_NodeKey(PoolIntRbTree_Prev(t, nullptr)), 100000);
  PoolIntRbTree_Remove(t, PoolIntRbTree_Find(t, 0));
  EXPECT_EQ(PoolIntRbTree_Count(t), 4u);
  PoolIntRbTree_Destroy(t);
}

INSTANTIATE_TEST_SUITE_P(Memory, RbTreeTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "RegionHeap" : "Private";
                         });

// A region heap allocator that fails after a number of successful calls.
int allowance;
// Each call uses up one unit, and the count goes on falling below zero, so every later call fails
// too until a test sets it again.
void *FailingAlloc(MemAllocator *a, size_t size) {
  return allowance-- > 0 ? RegionHeap_Alloc((void *)a->base, size) : nullptr;
}
void *FailingCalloc(MemAllocator *a, size_t count, size_t size) {
  // Going through FailingAlloc makes a zeroed allocation cost one unit like any other.
  void *p = FailingAlloc(a, count * size);
  if (p != nullptr) {
    memset(p, 0, count * size);
  }
  return p;
}
void *FailingRealloc(MemAllocator *a, void *p, size_t size) {
  return allowance-- > 0 ? RegionHeap_Realloc((void *)a->base, p, size) : nullptr;
}
void FailingFree(MemAllocator *a, void *p) {
  RegionHeap_Free((void *)a->base, p);
}

TEST(RbTreeFailures, NothingStaysAllocated) {
  std::vector<uint64> words(4096);
  // A freshly formatted heap has no allocated block, so the counts below compare with 0 instead of
  // a baseline.
  ASSERT_EQ(RegionHeap_Format(words.data(), words.size() * 8), 0);
  MemAllocator a = {FailingAlloc, FailingCalloc, FailingRealloc, FailingFree, (VA)words.data(), 0};
  auto used = [&] {
    RegionHeapStats s;
    EXPECT_EQ(RegionHeap_Check(words.data(), &s), nullptr);
    return s.usedBlocks;
  };
  for (int n = 0; n < 3; n++) {
    SCOPED_TRACE(n);
    // Creation needs three blocks, so 0, 1 and 2 make each of them fail in turn, and those already
    // obtained must be given back.
    allowance = n; // object, header, sentinel
    EXPECT_EQ(PoolRbTree_CreateEx(&a), nullptr);
    EXPECT_EQ(used(), 0u);
  }
  PoolRbTree t = {};
  t.allocator = a;
  // The descriptor is a local here, so Init needs only the header and the sentinel; one unit fails
  // at the sentinel.
  allowance = 1;
  EXPECT_FALSE(PoolRbTree_Init(&t));
  EXPECT_EQ(used(), 0u);

  allowance = 2;
  ASSERT_TRUE(PoolRbTree_Init(&t));
  allowance = 1; // the key copy, not the node
  EXPECT_EQ(PoolRbTree_Insert(&t, "key", 1), nullptr);
  EXPECT_EQ(PoolRbTree_Count(&t), 0u);
  // The two blocks are the header and the sentinel, so the key copy was released when the node
  // failed.
  EXPECT_EQ(used(), 2u);
  PoolRbTree_Destroy(&t);
  EXPECT_EQ(used(), 0u);
}

} // namespace
