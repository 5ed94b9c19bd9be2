// The slot table: hands out small integer ids (the lowest free one first) and maps
// them to values. The header sits wherever its owner keeps it; the slot array
// lives in allocator memory (lib/vmdb/memAlloc.h), linked by its offset, so a
// table in a shared region works in every process that maps it. Every operation
// that reaches the slots takes the allocator as its last argument. No lock.
//
// docs/64bit.md: the slot's value word is pointer-sized (rule 3), so a slot is
// 16 bytes; the array offset is 32-bit (rule 2).
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/memAlloc.h"

struct LookupTable {
  int32 size; // one more than the highest id ever taken
  int32 capacity;
  int32 cursor; // iteration
  MemOffset slots;
};

struct LookupTableSlot {
  UPtr value;
  uint8 used;
  uint8 reserved[7];
};

static_assert(sizeof(LookupTableSlot) == 16, "slot layout");

Bool LookupTable_Init(LookupTable *t, int32 capacity, MemAllocator *a);
void LookupTable_Destroy(LookupTable *t, MemAllocator *a);
int32 LookupTable_Add(LookupTable *t, UPtr value, MemAllocator *a);
void LookupTable_Set(LookupTable *t, int32 id, UPtr value, MemAllocator *a);
void LookupTable_Remove(LookupTable *t, int32 id, MemAllocator *a);
Bool LookupTable_IsUsed(const LookupTable *t, int32 id, const MemAllocator *a);
// The slot's value; 0 for a free slot or an id outside the array.
UPtr LookupTable_Get(const LookupTable *t, int32 id, const MemAllocator *a);
void LookupTable_IterReset(LookupTable *t);
// The next used slot in id order, or NULL with *id = -1 at the end.
LookupTableSlot *LookupTable_IterNext(LookupTable *t, int32 *id, MemAllocator *a);
int32 LookupTable_Size(const LookupTable *t);
