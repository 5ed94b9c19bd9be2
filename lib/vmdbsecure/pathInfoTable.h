// The prefix table: finds the deepest key that is a prefix of a path, without
// regard to case. Entries are ordered by depth (the number of "/" in the key);
// the entries of one depth form a group ordered by strcasecmp, and each member
// carries the group's size and its own index in it, so a lookup jumps from group
// to group and binary-searches each. The header sits wherever its owner keeps it;
// the entry array and key copies live in allocator memory (lib/vmdb/memAlloc.h).
// Every operation that reaches the entries takes the allocator last. No lock.
//
// docs/64bit.md: the entry's value word is pointer-sized (rule 3), so an entry is
// 24 bytes; offsets are 32-bit (rule 2).
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/memAlloc.h"

struct PathInfoTable {
  int32 count;
  int32 capacity;
  int32 cursor; // iteration
  MemOffset entries;
};

struct PathInfoEntry {
  UPtr value;
  MemOffset key; // the key's own NUL-terminated copy
  uint32 indexInGroup;
  uint32 groupSize;
  uint32 depth;
};

static_assert(sizeof(PathInfoEntry) == 24, "prefix table entry layout");

Bool PathInfoTable_Init(PathInfoTable *t, int32 capacity, MemAllocator *a);
void PathInfoTable_Destroy(PathInfoTable *t, MemAllocator *a);
// The index at which the entry now stands.
int32 PathInfoTable_Insert(PathInfoTable *t, const char *key, UPtr value, MemAllocator *a);
void PathInfoTable_Remove(PathInfoTable *t, int32 index, MemAllocator *a);
// The entry of the deepest key that is a prefix of path, with the key's length and
// the entry's index; NULL when none.
PathInfoEntry *PathInfoTable_Lookup(const PathInfoTable *t, const char *path, size_t *matchedLen,
                                    int32 *index, const MemAllocator *a);
const char *PathInfoTable_Key(const PathInfoEntry *e, const MemAllocator *a);
void PathInfoTable_IterReset(PathInfoTable *t);
PathInfoEntry *PathInfoTable_IterNext(PathInfoTable *t, int32 *index, MemAllocator *a);
