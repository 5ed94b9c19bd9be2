// Ordered maps balanced as red-black trees whose header, nodes and key copies live
// in allocator memory (memAlloc.h) and link by offsets from its base, so a tree in
// a shared map serves every process that maps it. String keys are ordered by
// strcmp (equal keys allowed, a new one goes after those present); the integer
// family orders 32-bit keys by the sign of their wrapped difference.
//
// The descriptor (PoolRbTree) is private to its holder; anyone with the header's
// offset and the allocator rebuilds one with PoolRbTree_Attach. Nodes keep their
// addresses while in the tree; callers read keys and values and may overwrite
// values in place. The tree takes no lock.
//
// docs/64bit.md: links are 32-bit offsets (rule 2); the value word is
// pointer-sized (rule 3), so a node is 32 bytes.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/memAlloc.h"

struct PoolRbTreeHeader {
  MemOffset root; // the sentinel when empty
  MemOffset sentinel;
  uint32 count;
};

struct PoolRbTreeNode {
  MemOffset parent; // the sentinel for the root
  MemOffset left;   // the sentinel when missing
  MemOffset right;
  uint32 color; // 1 red, 0 black
  uint32 key;   // offset of the key's copy; the key itself in the integer family
  uint32 reserved;
  UPtr value; // never interpreted by the tree
};

static_assert(sizeof(PoolRbTreeHeader) == 12, "tree header layout");
static_assert(sizeof(PoolRbTreeNode) == 32, "tree node layout");

struct PoolRbTree;
typedef void (*PoolRbTreeValueFreeFn)(UPtr value);
typedef void (*PoolRbTreeValueFreeFnEx)(PoolRbTree *tree, UPtr value);

struct PoolRbTree {
  MemAllocator allocator;
  PoolRbTreeValueFreeFn valueFreeFn;
  PoolRbTreeValueFreeFnEx valueFreeFnEx;
  Bool ownsSelf;
  PoolRbTreeHeader *header;
};

// The integer-keyed family shares the descriptor and the layout.
typedef PoolRbTree PoolIntRbTree;

PoolRbTree *PoolRbTree_Create(void);
PoolRbTree *PoolRbTree_CreateEx(const MemAllocator *allocator);
Bool PoolRbTree_Init(PoolRbTree *tree);
// Rebuilds a descriptor (no callbacks, not owned) for a tree whose header lives
// at headerOffset in the allocator's memory.
void PoolRbTree_Attach(PoolRbTree *tree, const MemAllocator *allocator, MemOffset headerOffset);
MemOffset PoolRbTree_HeaderOffset(const PoolRbTree *tree);
void PoolRbTree_Destroy(PoolRbTree *tree);
uint32 PoolRbTree_Count(const PoolRbTree *tree);
PoolRbTreeValueFreeFn PoolRbTree_SetValueFreeFn(PoolRbTree *tree, PoolRbTreeValueFreeFn fn);
PoolRbTreeValueFreeFnEx PoolRbTree_SetValueFreeFnEx(PoolRbTree *tree, PoolRbTreeValueFreeFnEx fn);
PoolRbTreeNode *PoolRbTree_Insert(PoolRbTree *tree, const char *key, UPtr value);
void PoolRbTree_Remove(PoolRbTree *tree, PoolRbTreeNode *node);
void PoolRbTree_RemoveRange(PoolRbTree *tree, PoolRbTreeNode *first, PoolRbTreeNode *end);
void PoolRbTree_Clear(PoolRbTree *tree);
PoolRbTreeNode *PoolRbTree_Find(const PoolRbTree *tree, const char *key);
PoolRbTreeNode *PoolRbTree_LowerBound(const PoolRbTree *tree, const char *key);
PoolRbTreeNode *PoolRbTree_UpperBound(const PoolRbTree *tree, const char *key);
PoolRbTreeNode *PoolRbTree_First(const PoolRbTree *tree);
PoolRbTreeNode *PoolRbTree_Next(const PoolRbTree *tree, const PoolRbTreeNode *node);
// NULL gives the last node.
PoolRbTreeNode *PoolRbTree_Prev(const PoolRbTree *tree, const PoolRbTreeNode *node);
const char *PoolRbTree_NodeKey(const PoolRbTree *tree, const PoolRbTreeNode *node);

PoolIntRbTree *PoolIntRbTree_Create(void);
PoolIntRbTree *PoolIntRbTree_CreateEx(const MemAllocator *allocator);
Bool PoolIntRbTree_Init(PoolIntRbTree *tree);
void PoolIntRbTree_Destroy(PoolIntRbTree *tree);
uint32 PoolIntRbTree_Count(const PoolIntRbTree *tree);
PoolRbTreeValueFreeFn PoolIntRbTree_SetValueFreeFn(PoolIntRbTree *tree, PoolRbTreeValueFreeFn fn);
PoolRbTreeValueFreeFnEx PoolIntRbTree_SetValueFreeFnEx(PoolIntRbTree *tree,
                                                       PoolRbTreeValueFreeFnEx fn);
PoolRbTreeNode *PoolIntRbTree_Insert(PoolIntRbTree *tree, int32 key, UPtr value);
void PoolIntRbTree_Remove(PoolIntRbTree *tree, PoolRbTreeNode *node);
void PoolIntRbTree_RemoveRange(PoolIntRbTree *tree, PoolRbTreeNode *first, PoolRbTreeNode *end);
void PoolIntRbTree_Clear(PoolIntRbTree *tree);
PoolRbTreeNode *PoolIntRbTree_Find(const PoolIntRbTree *tree, int32 key);
PoolRbTreeNode *PoolIntRbTree_LowerBound(const PoolIntRbTree *tree, int32 key);
PoolRbTreeNode *PoolIntRbTree_UpperBound(const PoolIntRbTree *tree, int32 key);
PoolRbTreeNode *PoolIntRbTree_First(const PoolIntRbTree *tree);
PoolRbTreeNode *PoolIntRbTree_Next(const PoolIntRbTree *tree, const PoolRbTreeNode *node);
PoolRbTreeNode *PoolIntRbTree_Prev(const PoolIntRbTree *tree, const PoolRbTreeNode *node);

static inline int32 PoolIntRbTree_NodeKey(const PoolRbTreeNode *node) {
  return (int32)node->key;
}
