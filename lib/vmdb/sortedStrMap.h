// A map from strings to values kept as one array sorted by strcmp and searched by
// binary search. Header, array and key copies live in allocator memory
// (lib/vmdb/memAlloc.h) and link by offsets from its base, so a map in a shared
// region works in every process that maps it. Equal keys may occur and keep their
// order of insertion. The map takes no lock.
//
// docs/64bit.md: offsets are 32-bit (rule 2), the value word is pointer-sized
// (rule 3), so an entry is 16 bytes.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/memAlloc.h"

struct SortedStrMapHeader {
  MemOffset entries; // 0 when there is none
  uint32 count;
  uint32 capacity;
  uint32 growthStep; // at least 1 for a map that can become full
};

struct SortedStrMapEntry {
  MemOffset key;
  uint32 reserved;
  UPtr value;
};

static_assert(sizeof(SortedStrMapHeader) == 16, "map header layout");
static_assert(sizeof(SortedStrMapEntry) == 16, "map entry layout");

struct SortedStrMap;
typedef void (*SortedStrMapValueFreeFn)(UPtr value);
typedef void (*SortedStrMapValueFreeWithMapFn)(SortedStrMap *map, UPtr value);

// The record is private to one user of the map.
struct SortedStrMap {
  MemAllocator allocator;
  SortedStrMapValueFreeFn valueFree;
  SortedStrMapValueFreeWithMapFn valueFreeWithMap;
  Bool ownsRecord;
  SortedStrMapHeader *header;
};

SortedStrMap *SortedStrMap_New(uint32 capacity, uint32 growthStep);
SortedStrMap *SortedStrMap_NewWith(const MemAllocator *allocator, uint32 capacity,
                                   uint32 growthStep);
Bool SortedStrMap_Init(SortedStrMap *map, uint32 capacity, uint32 growthStep);
// A record (no release functions, not owned) for the map whose header lives at
// headerOffset in the allocator's memory.
void SortedStrMap_Attach(SortedStrMap *map, const MemAllocator *allocator, MemOffset headerOffset);
MemOffset SortedStrMap_HeaderOffset(const SortedStrMap *map);
void SortedStrMap_Destroy(SortedStrMap *map);
uint32 SortedStrMap_Count(const SortedStrMap *map);
uint32 SortedStrMap_Capacity(const SortedStrMap *map);
void SortedStrMap_SetGrowthStep(SortedStrMap *map, uint32 step);
SortedStrMapValueFreeFn SortedStrMap_SetValueFree(SortedStrMap *map, SortedStrMapValueFreeFn fn);
SortedStrMapValueFreeWithMapFn SortedStrMap_SetValueFreeWithMap(SortedStrMap *map,
                                                                SortedStrMapValueFreeWithMapFn fn);
Bool SortedStrMap_Insert(SortedStrMap *map, const char *key, UPtr value);
Bool SortedStrMap_Find(const SortedStrMap *map, const char *key, uint32 *index);
const char *SortedStrMap_KeyAt(const SortedStrMap *map, uint32 index);
UPtr SortedStrMap_ValueAt(const SortedStrMap *map, uint32 index);
Bool SortedStrMap_SetValueAt(SortedStrMap *map, uint32 index, UPtr value);
Bool SortedStrMap_RemoveAt(SortedStrMap *map, uint32 index);
Bool SortedStrMap_RemoveRange(SortedStrMap *map, uint32 first, uint32 end);
void SortedStrMap_RemoveAll(SortedStrMap *map);
