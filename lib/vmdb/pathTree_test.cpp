/*
 * Exercises the path tree through its public calls over a region heap. The fixture builds one
 * tree, installs callbacks that treat values as bit sets, and counts clone and release calls in
 * globals that it resets before each test. Most checks compare a text dump of the whole tree,
 * values and counts together, so a stray or missing node shows up as well as a wrong value.
 * Tearing down destroys the tree and then asks the heap whether every block came back, which makes
 * each fixture test a leak check too.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/vmdb/pathTree.h"
#include "lib/vmdb/regionHeap.h"

namespace {

// Values are bit sets: adding sets the argument's bit, removing clears it.
int clones;
int releases;
// When TRUE, CloneBits reports failure, which makes copying a template fail partway through.
Bool refuseClone;

// Counts the call before deciding, so refused clones are counted as well.
Bool CloneBits(PathTree *, UPtr value, UPtr *out) {
  clones++;
  *out = value;
  return !refuseClone;
}
Bool AddBit(PathTree *, UPtr value, UPtr arg, UPtr *out) {
  *out = value | arg;
  return arg != 0; // 0 stands for a value the owner refuses
}
// Returns FALSE when none of the argument's bits are set, which the tree must take as "nothing
// removed" and so leave counts and nodes alone.
Bool RemoveBit(PathTree *, UPtr value, UPtr arg, UPtr *out) {
  if ((value & arg) == 0) {
    return FALSE;
  }
  *out = value & ~arg;
  return TRUE;
}
void CountRelease(UPtr) {
  releases++;
}

class PathTreeTest : public testing::Test {
 protected:
  void SetUp() override {
    words_.resize(1 << 15);
    // The vector of uint64 gives the heap 8-byte aligned memory; 1 << 15 words of 8 bytes make
    // 262144 bytes.
    ASSERT_TRUE(MemAllocator_InitRegionHeap(&a_, words_.data(), words_.size() * 8, nullptr));
    // The child capacity of 2 is deliberately tiny, so a third child under one node already has to
    // grow the map.
    tree_ = PathTree_CreateEx(&a_, '/', 0, 2, 2);
    ASSERT_NE(tree_, nullptr);
    tree_->cloneValueFn = CloneBits;
    tree_->addValueFn = AddBit;
    tree_->removeValueFn = RemoveBit;
    // The counters are globals shared by the tests, so they are reset here; otherwise counts from
    // an earlier test would leak in.
    clones = releases = 0;
    refuseClone = FALSE;
  }
  void TearDown() override {
    // Destroying must come before the heap check, since the check expects no used blocks. A test
    // that destroyed the tree itself leaves NULL here.
    PathTree_Destroy(tree_);
    RegionHeapStats s;
    ASSERT_EQ(RegionHeap_Check(words_.data(), &s), nullptr);
    EXPECT_EQ(s.usedBlocks, 0u);
  }

  // "path=value(count)" for every node below the root, in name order.
  std::string Dump(const PathTreeNode *n = nullptr, const std::string &prefix = "/") {
    if (n == nullptr) {
      n = PathTree_Root(tree_);
    }
    std::string s;
    for (uint32 i = 0; i < PathTree_ChildCount(tree_, n); i++) {
      const PathTreeNode *c = PathTree_ChildAt(tree_, n, i);
      std::string path = prefix + PathTree_NodeName(tree_, c) + "/";
      s += path + "=" + std::to_string(PathTree_NodeValue(tree_, c)) + "(" +
           std::to_string(PathTree_NodeCount(tree_, c)) + ") ";
      s += Dump(c, path);
    }
    return s;
  }
  uint32 RootCount() { return PathTree_NodeCount(tree_, PathTree_Root(tree_)); }

  std::vector<uint64> words_;
  MemAllocator a_;
  PathTree *tree_ = nullptr;
};

TEST(PathTreeNames, TemplatesAndInstances) {
  struct Case {
    const char *name;
    bool isTemplate;
    const char *templ;
  };
  const Case cases[] = {
      {"#", true, nullptr},   {"##", true, nullptr},  {"#1f", false, "#"},
      {"##3_7", false, "##"}, {"###", false, "##"},   {"#_", false, "#"},
      {"a", false, nullptr},  {"a#", false, nullptr}, {"", false, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PathTree_IsTemplateName(c.name), c.isTemplate);
    EXPECT_EQ(PathTree_IsInstanceName(c.name), c.templ != nullptr);
    if (c.templ == nullptr) {
      EXPECT_EQ(PathTree_TemplateOf(c.name), nullptr);
    } else {
      EXPECT_STREQ(PathTree_TemplateOf(c.name), c.templ);
    }
  }
}

TEST_F(PathTreeTest, NewTreeHoldsOnlyTheRoot) {
  EXPECT_EQ(PathTree_Count(tree_), 1u);
  PathTreeNode *root = PathTree_Root(tree_);
  EXPECT_STREQ(PathTree_NodeName(tree_, root), "");
  EXPECT_EQ(PathTree_Parent(tree_, root), nullptr);
  EXPECT_EQ(PathTree_ChildCount(tree_, root), 0u);
  EXPECT_EQ(PathTree_FindPath(tree_, "/"), root);
  EXPECT_EQ(PathTree_FindPath(tree_, "no/slash"), nullptr);
  EXPECT_EQ(PathTree_AddPath(tree_, "relative/", 1), nullptr);
  EXPECT_EQ(PathTree_AddValue(tree_, "", 1), nullptr);
  EXPECT_EQ(PathTree_AddValue(tree_, "/", 1), root); // the root takes values too
  EXPECT_EQ(RootCount(), 1u);
}

TEST_F(PathTreeTest, TemplateValuesReachEveryInstance) {
  ASSERT_NE(PathTree_AddPath(tree_, "/a/#1/", 0), nullptr);
  ASSERT_NE(PathTree_AddPath(tree_, "/a/#2", 0), nullptr);
  ASSERT_NE(PathTree_AddValue(tree_, "/a/#/b/", 1), nullptr);
  // One add under the template lands in "#", "#1" and "#2", so "/a/" counts 3 although AddValue
  // was called once.
  EXPECT_EQ(Dump(), "/a/=0(3) /a/#/=0(1) /a/#/b/=1(1) /a/#1/=0(1) /a/#1/b/=1(1) "
                    "/a/#2/=0(1) /a/#2/b/=1(1) ");
  EXPECT_EQ(RootCount(), 3u);

  // A new instance starts as a copy of its template; only non-default values
  // are cloned.
  ASSERT_NE(PathTree_AddValue(tree_, "/a/#3/c", 2), nullptr);
  // Of the copied template nodes only "b" holds a non-default value, hence one clone. Adding to
  // the existing instances above went through AddBit and cloned nothing.
  EXPECT_EQ(clones, 1);
  EXPECT_EQ(Dump(), "/a/=0(5) /a/#/=0(1) /a/#/b/=1(1) /a/#1/=0(1) /a/#1/b/=1(1) "
                    "/a/#2/=0(1) /a/#2/b/=1(1) /a/#3/=0(2) /a/#3/b/=1(1) /a/#3/c/=2(1) ");
  EXPECT_EQ(RootCount(), 5u);

  struct Case {
    const char *path;
    const char *found; // the node's path, as Dump writes it
    bool exact;
  };
  const Case cases[] = {
      {"/a/#9/b/", "/a/#/b/", true}, // falls back to the template
      {"/a/#3/b", "/a/#3/b/", true}, // has a node of its own
      {"/a/x/y/", "/a/", false},     // stops where nothing matches
      {"/a/#9/zz/", "/a/#/", false}, {"/", "/", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // Seeded with the opposite of the expected answer, so the check fails if the lookup never
    // writes it.
    Bool exact = !c.exact;
    PathTreeNode *n = PathTree_Lookup(tree_, c.path, &exact);
    EXPECT_EQ(n, PathTree_FindPath(tree_, c.found));
    EXPECT_EQ(exact, c.exact);
  }
}

TEST_F(PathTreeTest, RemovingFromATemplatePrunesItsInstances) {
  PathTree_AddPath(tree_, "/a/#1/", 0);
  PathTree_AddPath(tree_, "/a/#2/", 0);
  PathTree_AddValue(tree_, "/a/#/b/", 1);
  PathTree_AddValue(tree_, "/a/#3/c/", 2);
  uint32 nodes = PathTree_Count(tree_);

  // Taking out what was never added changes nothing.
  // (#1 holds just what its template gives, yet stays: nothing was taken out.)
  const char *never[] = {"/a/#/zz/", "/a/#1/zz/", "/a/#3/b/x/", "/q/r/", "/a/#3/"};
  // Removing what is absent still returns TRUE; the node count is what shows that nothing was
  // pruned or created on the way.
  for (const char *p : never) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(PathTree_RemoveValue(tree_, p, 1));
    EXPECT_EQ(PathTree_Count(tree_), nodes);
  }
  EXPECT_TRUE(PathTree_RemoveValue(tree_, "/a/#/b/", 4)); // a bit nobody has
  EXPECT_EQ(PathTree_Count(tree_), nodes);

  EXPECT_TRUE(PathTree_RemoveValue(tree_, "/a/#/b/", 1));
  // "#", "#1" and "#2" held nothing but "b" and go with it; "#3" survives because of its own "c".
  // The four nodes left are the root, "a", "#3" and "c".
  EXPECT_EQ(Dump(), "/a/=0(1) /a/#3/=0(1) /a/#3/c/=2(1) ");
  EXPECT_EQ(RootCount(), 1u);
  EXPECT_EQ(PathTree_Count(tree_), 4u);

  // An instance that only holds what its template gives is pruned too.
  PathTree_AddValue(tree_, "/a/#/b/", 1);
  // The add above rebuilt "#" and also gave "#3" a "b". Once "c" is gone, "#3" equals its
  // template, so it is dropped and the count of "/a/" falls to the template's 1.
  EXPECT_TRUE(PathTree_RemoveValue(tree_, "/a/#3/c/", 2));
  EXPECT_EQ(Dump(), "/a/=0(1) /a/#/=0(1) /a/#/b/=1(1) ");
  EXPECT_EQ(RootCount(), 1u);
  EXPECT_TRUE(PathTree_RemoveValue(tree_, "/a/#/b/", 1));
  EXPECT_EQ(Dump(), "");
  EXPECT_EQ(RootCount(), 0u);
  EXPECT_EQ(PathTree_Count(tree_), 1u);
}

TEST_F(PathTreeTest, CommandSlotsAndArraysSideBySide) {
  PathTree_AddPath(tree_, "/x/#1/", 0);
  PathTree_AddPath(tree_, "/x/##1_2/", 0);
  PathTree_AddPath(tree_, "/x/#2/", 0);
  PathTree_AddValue(tree_, "/x/##/", 1);
  PathTree_AddValue(tree_, "/x/#/", 2);
  // "##..." names sort between "#" and "#1": each template still reaches
  // exactly its own instances.
  EXPECT_EQ(Dump(), "/x/=0(5) /x/#/=2(1) /x/##/=1(1) /x/##1_2/=1(1) /x/#1/=2(1) /x/#2/=2(1) ");
  EXPECT_EQ(RootCount(), 5u);
}

TEST_F(PathTreeTest, RefusalsLeaveNothingHalfDone) {
  PathTree_AddValue(tree_, "/a/#/b/", 1);
  EXPECT_EQ(PathTree_AddValue(tree_, "/a/#/b/", 0), nullptr); // the owner refuses
  EXPECT_EQ(RootCount(), 1u);

  refuseClone = TRUE;
  uint32 nodes = PathTree_Count(tree_);
  // Making "#5" needs a copy of the template's "b", which is refused; the nodes already made for
  // the path must be taken back, so the node count stays as it was.
  EXPECT_EQ(PathTree_AddValue(tree_, "/a/#5/c/", 2), nullptr);
  EXPECT_EQ(PathTree_Count(tree_), nodes);
  EXPECT_EQ(PathTree_FindPath(tree_, "/a/#5/"), nullptr);
  EXPECT_EQ(RootCount(), 1u);

  // Without value functions the tree still stores and finds paths.
  PathTree plain;
  // The second descriptor shares the header but has no callbacks. That is why AddValue fails
  // through it, while a path added through it is visible through tree_.
  PathTree_Attach(&plain, &a_, PathTree_HeaderOffset(tree_));
  EXPECT_EQ(PathTree_AddValue(&plain, "/a/#/b/", 1), nullptr);
  EXPECT_NE(PathTree_AddPath(&plain, "/p/q/", 9), nullptr);
  EXPECT_EQ(PathTree_NodeValue(tree_, PathTree_FindPath(tree_, "/p/q")), 9u);
}

TEST_F(PathTreeTest, NodesByHand) {
  PathTreeNode *root = PathTree_Root(tree_);
  PathTreeNode *c = PathTree_AddChild(tree_, root, "c", 3);
  PathTreeNode *a = PathTree_AddChild(tree_, root, "a", 1);
  PathTreeNode *b = PathTree_AddChild(tree_, root, "b", 2); // grows the child map
  PathTree_AddChild(tree_, b, "deep", 4);
  // Children come back in name order, not in the order they were added: c, a, b are read as a, b,
  // c.
  EXPECT_EQ(PathTree_ChildAt(tree_, root, 0), a);
  EXPECT_EQ(PathTree_ChildAt(tree_, root, 2), c);
  EXPECT_EQ(PathTree_ChildAt(tree_, root, 3), nullptr);
  EXPECT_EQ(PathTree_FindChild(tree_, root, "b"), b);
  EXPECT_EQ(PathTree_Parent(tree_, b), root);
  PathTree_SetNodeValue(tree_, b, 20);
  EXPECT_EQ(PathTree_NodeValue(tree_, PathTree_FindPath(tree_, "/b")), 20u);
  EXPECT_EQ(PathTree_Count(tree_), 5u);

  PathTree_SetValueFreeFn(tree_, CountRelease);
  PathTree_RemoveNode(tree_, b);
  EXPECT_EQ(releases, 2); // b and its child
  EXPECT_EQ(PathTree_Count(tree_), 3u);
  EXPECT_EQ(PathTree_FindChild(tree_, root, "b"), nullptr);
  PathTree_RemoveNode(tree_, root); // the root stays
  EXPECT_EQ(PathTree_Count(tree_), 3u);
}

TEST_F(PathTreeTest, DestroyReleasesEveryValue) {
  PathTree_AddValue(tree_, "/a/#/b/", 1);
  PathTree_AddValue(tree_, "/a/#1/c/", 2);
  // Seven nodes: the root, "a", "#", its "b", "#1", the copied "b" and "c". Default values are
  // released like the others.
  uint32 nodes = PathTree_Count(tree_);
  PathTree_SetValueFreeFn(tree_, CountRelease);
  PathTree_Destroy(tree_);
  // Keeps TearDown from destroying the tree a second time.
  tree_ = nullptr;
  EXPECT_EQ((uint32)releases, nodes); // the root's value included
}

TEST(PathTreePrivate, WorksOverThePrivateAllocator) {
  PathTree *t = PathTree_Create('.', 0, 10, 10);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(PathTree_AddPath(t, ".host.info", 5), nullptr);
  // Stored without a trailing separator and found with one: both spell the same path. The count of
  // 3 is the root, "host" and "info".
  EXPECT_EQ(PathTree_NodeValue(t, PathTree_FindPath(t, ".host.info.")), 5u);
  EXPECT_EQ(PathTree_Count(t), 3u);
  PathTree_Destroy(t);
}

} // namespace
