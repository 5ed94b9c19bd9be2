// A tree of named nodes addressed by separator-delimited paths, each node holding
// one value, built in allocator memory (memAlloc.h) with offset links only so it
// can live in a shared map. It knows the database's array syntax: "#" and "##"
// are templates; a longer name beginning with "#" is an instance ("##..." of
// "##", any other "#..." of "#"). Values added under a template reach every
// instance, a new instance starts as a copy of its template, and a lookup of an
// instance without a node of its own falls back to the template.
//
// Each node's child map is a SortedStrMap (lib/vmdb/sortedStrMap.h) in the same
// memory, from name to child offset. A node's count is the number of values added
// at it or below it and not removed. The tree takes no lock.
//
// docs/64bit.md: links are 32-bit offsets (rule 2); values and the default value
// are pointer-sized words (rule 3).
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/memAlloc.h"

struct PathTreeHeader {
  MemOffset root;
  uint32 nodeCount; // root included
  uint32 separator; // in the low byte
  uint32 reserved;
  UPtr defaultValue; // of nodes made on the way; never cloned when a template is copied
  uint32 childCapacity;
  uint32 childGrowth;
};

struct PathTreeNode {
  MemOffset parent;   // 0 for the root
  MemOffset children; // header of the child map, 0 until the first child
  MemOffset name;     // "" for the root
  uint32 count;
  UPtr value;
};

static_assert(sizeof(PathTreeHeader) == 32, "path tree header layout");
static_assert(sizeof(PathTreeNode) == 24, "path tree node layout");

struct PathTree;
typedef void (*PathTreeValueFreeFn)(UPtr value);
typedef void (*PathTreeValueFreeFnEx)(PathTree *tree, UPtr value);
typedef Bool (*PathTreeCloneValueFn)(PathTree *tree, UPtr value, UPtr *newValue);
typedef Bool (*PathTreeAddValueFn)(PathTree *tree, UPtr value, UPtr arg, UPtr *newValue);
// FALSE when there was nothing to take out.
typedef Bool (*PathTreeRemoveValueFn)(PathTree *tree, UPtr value, UPtr arg, UPtr *newValue);

struct PathTree {
  MemAllocator allocator;
  PathTreeValueFreeFn valueFreeFn;
  PathTreeValueFreeFnEx valueFreeFnEx;
  Bool ownsSelf;
  PathTreeHeader *header;
  PathTreeCloneValueFn cloneValueFn;
  PathTreeAddValueFn addValueFn;
  PathTreeRemoveValueFn removeValueFn;
};

PathTree *PathTree_Create(char separator, UPtr defaultValue, uint32 childCapacity,
                          uint32 childGrowth);
PathTree *PathTree_CreateEx(const MemAllocator *allocator, char separator, UPtr defaultValue,
                            uint32 childCapacity, uint32 childGrowth);
Bool PathTree_Init(PathTree *tree, char separator, UPtr defaultValue, uint32 childCapacity,
                   uint32 childGrowth);
// A descriptor (no callbacks, not owned) for the tree whose header lives at
// headerOffset in the allocator's memory.
void PathTree_Attach(PathTree *tree, const MemAllocator *allocator, MemOffset headerOffset);
MemOffset PathTree_HeaderOffset(const PathTree *tree);
void PathTree_Destroy(PathTree *tree);
uint32 PathTree_Count(const PathTree *tree);
PathTreeValueFreeFn PathTree_SetValueFreeFn(PathTree *tree, PathTreeValueFreeFn fn);
PathTreeValueFreeFnEx PathTree_SetValueFreeFnEx(PathTree *tree, PathTreeValueFreeFnEx fn);

PathTreeNode *PathTree_Root(const PathTree *tree);
PathTreeNode *PathTree_Parent(const PathTree *tree, const PathTreeNode *node);
const char *PathTree_NodeName(const PathTree *tree, const PathTreeNode *node);
UPtr PathTree_NodeValue(const PathTree *tree, const PathTreeNode *node);
void PathTree_SetNodeValue(PathTree *tree, PathTreeNode *node, UPtr value);
uint32 PathTree_NodeCount(const PathTree *tree, const PathTreeNode *node);
uint32 PathTree_ChildCount(const PathTree *tree, const PathTreeNode *node);
PathTreeNode *PathTree_ChildAt(const PathTree *tree, const PathTreeNode *node, uint32 index);
PathTreeNode *PathTree_FindChild(const PathTree *tree, const PathTreeNode *node, const char *name);
PathTreeNode *PathTree_AddChild(PathTree *tree, PathTreeNode *node, const char *name, UPtr value);
// Detaches the node and frees it with its subtree; the root stays.
void PathTree_RemoveNode(PathTree *tree, PathTreeNode *node);

Bool PathTree_IsTemplateName(const char *name);
Bool PathTree_IsInstanceName(const char *name);
const char *PathTree_TemplateOf(const char *name);

// Paths begin with the separator; a trailing separator adds nothing and empty
// components are skipped. A path that does not begin with the separator, or that
// cannot be copied, gives NULL / FALSE.
PathTreeNode *PathTree_AddPath(PathTree *tree, const char *path, UPtr value);
PathTreeNode *PathTree_FindPath(const PathTree *tree, const char *path);
PathTreeNode *PathTree_Lookup(const PathTree *tree, const char *path, Bool *exact);
PathTreeNode *PathTree_AddValue(PathTree *tree, const char *path, UPtr arg);
Bool PathTree_RemoveValue(PathTree *tree, const char *path, UPtr arg);
