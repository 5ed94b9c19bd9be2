// Slot table. Growth adds a quarter of the capacity and one more; the new slots
// are cleared. Running out of memory ends the program.
#include "lib/vmdbsecure/lookupTable.h"

#include <cstring>

#include "lib/misc/panic.h"

// Stores values in an array of slots and hands out their indexes as ids. The table keeps the array
// as an offset, turned into a pointer through the allocator when needed, so a pointer taken before
// growth must be fetched again. Size is one past the highest id used since Init, not a count of
// live entries: Remove frees a slot for reuse by Add but does not lower it.
#define LOOKUPTABLE_FILE "lib/vmdbsecure/lookupTable"
#define LOOKUPTABLE_CHECK_ALLOC(p)                                                                 \
  ((p) != NULL ? (void)0 : Panic("MEM_ALLOC %s:%d\n", LOOKUPTABLE_FILE, __LINE__))

static LookupTableSlot *LookupTableSlots(const LookupTable *t, const MemAllocator *a) {
  return (LookupTableSlot *)MemAllocator_Ptr(a, t->slots);
}

static void LookupTableGrow(LookupTable *t, MemAllocator *a) {
  // The extra one lets an empty table grow: 0 becomes 1, and 8 becomes 8 + 2 + 1 = 11.
  int64 capacity = (int64)t->capacity + t->capacity / 4 + 1;
  if (capacity > 0x7FFFFFFF) {
    Panic("MEM_ALLOC %s:%d\n", LOOKUPTABLE_FILE, __LINE__);
  }
  void *p = a->realloc(a, MemAllocator_Ptr(a, t->slots),
                       (size_t)capacity * sizeof(LookupTableSlot));
  LOOKUPTABLE_CHECK_ALLOC(p);
  LookupTableSlot *slots = (LookupTableSlot *)p;
  // realloc leaves the added slots undefined, and LookupTable_Set can raise size past slots that
  // were never written; those must read as unused.
  memset(&slots[t->capacity], 0, (size_t)(capacity - t->capacity) * sizeof *slots);
  t->slots = MemAllocator_Offset(a, p);
  t->capacity = (int32)capacity;
}

Bool LookupTable_Init(LookupTable *t, int32 capacity, MemAllocator *a) {
  if (capacity < 0) {
    capacity = 0;
  }
  void *p = a->calloc(a, (size_t)capacity, sizeof(LookupTableSlot));
  LOOKUPTABLE_CHECK_ALLOC(p);
  t->size = 0;
  t->capacity = capacity;
  t->cursor = 0;
  t->slots = MemAllocator_Offset(a, p);
  return TRUE;
}

void LookupTable_Destroy(LookupTable *t, MemAllocator *a) {
  a->free(a, MemAllocator_Ptr(a, t->slots));
  memset(t, 0, sizeof *t);
}

int32 LookupTable_Add(LookupTable *t, UPtr value, MemAllocator *a) {
  LookupTableSlot *slots = LookupTableSlots(t, a);
  int32 id = 0;
  while (id < t->size && slots[id].used) {
    id++;
  }
  if (id == t->size) {
    if (t->size >= t->capacity) {
      LookupTableGrow(t, a);
      slots = LookupTableSlots(t, a);
    }
    t->size++;
  }
  slots[id].used = 1;
  slots[id].value = value;
  return id;
}

void LookupTable_Set(LookupTable *t, int32 id, UPtr value, MemAllocator *a) {
  VERIFY(id >= 0);
  // One step may not reach id: from capacity 0, id 5 takes the steps 1, 2, 3, 4, 6.
  while (id >= t->capacity) {
    LookupTableGrow(t, a);
  }
  if (id >= t->size) {
    t->size = id + 1;
  }
  LookupTableSlot *slots = LookupTableSlots(t, a);
  slots[id].used = 1;
  slots[id].value = value;
}

void LookupTable_Remove(LookupTable *t, int32 id, MemAllocator *a) {
  if (id < 0 || id >= t->capacity) {
    return;
  }
  LookupTableSlot *slots = LookupTableSlots(t, a);
  slots[id].used = 0;
  slots[id].value = 0;
}

Bool LookupTable_IsUsed(const LookupTable *t, int32 id, const MemAllocator *a) {
  return id >= 0 && id < t->size && LookupTableSlots(t, a)[id].used;
}

// A free slot also gives 0, so LookupTable_IsUsed is needed to tell it from a stored 0.
UPtr LookupTable_Get(const LookupTable *t, int32 id, const MemAllocator *a) {
  if (id < 0 || id >= t->capacity) {
    return 0;
  }
  return LookupTableSlots(t, a)[id].value;
}

void LookupTable_IterReset(LookupTable *t) {
  t->cursor = 0;
}

LookupTableSlot *LookupTable_IterNext(LookupTable *t, int32 *id, MemAllocator *a) {
  LookupTableSlot *slots = LookupTableSlots(t, a);
  while (t->cursor < t->size) {
    // The cursor moves on before the slot is returned, so the caller may remove that entry and go
    // on iterating.
    int32 i = t->cursor++;
    if (slots[i].used) {
      *id = i;
      return &slots[i];
    }
  }
  *id = -1;
  return NULL;
}

int32 LookupTable_Size(const LookupTable *t) {
  return t->size;
}
