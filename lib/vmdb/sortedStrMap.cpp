// Sorted string map. The array is resized to exactly capacity entries through the
// allocator; it grows by the growth step when full and shrinks back to the count
// once at least a growth step of entries is unused.
#include "lib/vmdb/sortedStrMap.h"

#include <cstring>

// The pointer is valid only until the next resize, which may move the array, so callers fetch it
// again after growing.
static SortedStrMapEntry *SortedStrMapEntries(const SortedStrMap *map) {
  return (SortedStrMapEntry *)MemAllocator_Ptr(&map->allocator, map->header->entries);
}

static const char *SortedStrMapKey(const SortedStrMap *map, const SortedStrMapEntry *e) {
  return (const char *)MemAllocator_Ptr(&map->allocator, e->key);
}

// Resizes the array to exactly capacity entries; FALSE leaves the map unchanged.
static Bool SortedStrMapResize(SortedStrMap *map, uint32 capacity) {
  // Keys are not released here, so capacity must be at least count or the entries cut off would
  // leak their key blocks. Callers pass count plus the step, or count itself after a removal.
  MemAllocator *a = &map->allocator;
  SortedStrMapHeader *h = map->header;
  if (capacity == 0) {
    a->free(a, MemAllocator_Ptr(a, h->entries));
    h->entries = 0;
    h->capacity = 0;
    return TRUE;
  }
  // Keeps the byte size within 32 bits: with 16-byte entries the largest capacity accepted is
  // 268435455, or 4294967280 bytes.
  if (capacity > 0xFFFFFFFFu / sizeof(SortedStrMapEntry)) {
    return FALSE;
  }
  void *p = a->realloc(a, MemAllocator_Ptr(a, h->entries), capacity * sizeof(SortedStrMapEntry));
  if (p == NULL) {
    return FALSE;
  }
  h->entries = MemAllocator_Offset(a, p);
  h->capacity = capacity;
  return TRUE;
}

// Needs map->allocator set beforehand and leaves the release functions and ownsRecord untouched.
// On failure header is NULL again, which makes a following Destroy skip the contents.
Bool SortedStrMap_Init(SortedStrMap *map, uint32 capacity, uint32 growthStep) {
  MemAllocator *a = &map->allocator;
  map->header = (SortedStrMapHeader *)a->calloc(a, 1, sizeof(SortedStrMapHeader));
  if (map->header == NULL) {
    return FALSE;
  }
  if (!SortedStrMapResize(map, capacity)) {
    a->free(a, map->header);
    map->header = NULL;
    return FALSE;
  }
  map->header->growthStep = growthStep;
  return TRUE;
}

SortedStrMap *SortedStrMap_NewWith(const MemAllocator *allocator, uint32 capacity,
                                   uint32 growthStep) {
  MemAllocator a = *allocator;
  SortedStrMap *map = (SortedStrMap *)a.calloc(&a, 1, sizeof *map);
  if (map == NULL) {
    return NULL;
  }
  map->allocator = a;
  // Set before Init so that Destroy on the failure path also frees the record.
  map->ownsRecord = TRUE;
  if (!SortedStrMap_Init(map, capacity, growthStep)) {
    SortedStrMap_Destroy(map);
    return NULL;
  }
  return map;
}

SortedStrMap *SortedStrMap_New(uint32 capacity, uint32 growthStep) {
  MemAllocator a;
  if (!MemAllocator_InitMalloc(&a)) {
    return NULL;
  }
  return SortedStrMap_NewWith(&a, capacity, growthStep);
}

void SortedStrMap_Attach(SortedStrMap *map, const MemAllocator *allocator, MemOffset headerOffset) {
  // Clearing the record matters because release functions belong to a record, not to the shared
  // header: removals through this one free keys but leave values alone until a function is set
  // here.
  memset(map, 0, sizeof *map);
  map->allocator = *allocator;
  map->header = (SortedStrMapHeader *)MemAllocator_Ptr(allocator, headerOffset);
}

MemOffset SortedStrMap_HeaderOffset(const SortedStrMap *map) {
  return MemAllocator_Offset(&map->allocator, map->header);
}

void SortedStrMap_Destroy(SortedStrMap *map) {
  if (map == NULL) {
    return;
  }
  // The allocator is copied out because the record that contains it may be freed below.
  MemAllocator a = map->allocator;
  if (map->header != NULL) {
    // Must come before the header is freed, since it releases values and keys through it. The
    // array can outlast it when capacity is below the growth step, so it is freed separately.
    SortedStrMap_RemoveAll(map);
    a.free(&a, MemAllocator_Ptr(&a, map->header->entries));
    a.free(&a, map->header);
    map->header = NULL;
  }
  if (map->ownsRecord) {
    a.free(&a, map);
  }
}

uint32 SortedStrMap_Count(const SortedStrMap *map) {
  return map->header->count;
}

uint32 SortedStrMap_Capacity(const SortedStrMap *map) {
  return map->header->capacity;
}

// Takes effect at the next insertion into a full map or the next removal. With 0 a full map
// refuses insertions and each removal trims the array to the count.
void SortedStrMap_SetGrowthStep(SortedStrMap *map, uint32 step) {
  map->header->growthStep = step;
}

// The two kinds of release function exclude each other. Only the previous function of this kind is
// returned; one set through SetValueFreeWithMap is dropped without being reported.
SortedStrMapValueFreeFn SortedStrMap_SetValueFree(SortedStrMap *map, SortedStrMapValueFreeFn fn) {
  SortedStrMapValueFreeFn old = map->valueFree;
  map->valueFree = fn;
  map->valueFreeWithMap = NULL;
  return old;
}

SortedStrMapValueFreeWithMapFn SortedStrMap_SetValueFreeWithMap(SortedStrMap *map,
                                                                SortedStrMapValueFreeWithMapFn fn) {
  SortedStrMapValueFreeWithMapFn old = map->valueFreeWithMap;
  map->valueFreeWithMap = fn;
  map->valueFree = NULL;
  return old;
}

Bool SortedStrMap_Insert(SortedStrMap *map, const char *key, UPtr value) {
  SortedStrMapHeader *h = map->header;
  if (h->count == h->capacity) {
    // The second test stops count plus step from wrapping around to a small capacity.
    if (h->growthStep == 0 || h->growthStep > 0xFFFFFFFFu - h->count ||
        !SortedStrMapResize(map, h->count + h->growthStep)) {
      return FALSE;
    }
  }
  SortedStrMapEntry *entries = SortedStrMapEntries(map);

  // The insertion point follows every entry with an equal key.
  int64 low = 0;
  // Signed 64-bit bounds let high become -1 for an empty map and keep low + high from overflowing.
  int64 high = (int64)h->count - 1;
  while (low <= high) {
    int64 middle = (low + high) / 2;
    if (strcmp(key, SortedStrMapKey(map, &entries[middle])) < 0) {
      high = middle - 1;
    } else {
      // Equality also moves right. Inserting "a" into a, b, c: middle 1 is "b", so high becomes 0;
      // middle 0 is equal, so low becomes 1 and the new entry lands after the old "a".
      low = middle + 1;
    }
  }
  uint32 at = (uint32)low;

  MemAllocator *a = &map->allocator;
  size_t len = strlen(key) + 1;
  // The key is copied before any entry moves, so a failure here leaves entries and count as they
  // were, though the array may already have grown.
  char *copy = (char *)a->alloc(a, len);
  if (copy == NULL) {
    return FALSE;
  }
  memcpy(copy, key, len);
  memmove(&entries[at + 1], &entries[at], (h->count - at) * sizeof *entries);
  entries[at].key = MemAllocator_Offset(a, copy);
  entries[at].reserved = 0;
  entries[at].value = value;
  h->count++;
  return TRUE;
}

// With equal keys the index is whichever one the search meets first, not necessarily the lowest:
// in a, a, b, c a search for "a" probes index 1 and stops there.
Bool SortedStrMap_Find(const SortedStrMap *map, const char *key, uint32 *index) {
  const SortedStrMapEntry *entries = SortedStrMapEntries(map);
  int64 low = 0;
  int64 high = (int64)map->header->count - 1;
  while (low <= high) {
    int64 middle = (low + high) / 2;
    int c = strcmp(key, SortedStrMapKey(map, &entries[middle]));
    if (c == 0) {
      if (index != NULL) {
        *index = (uint32)middle;
      }
      return TRUE;
    }
    if (c < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return FALSE;
}

const char *SortedStrMap_KeyAt(const SortedStrMap *map, uint32 index) {
  if (index >= map->header->count) {
    return NULL;
  }
  return SortedStrMapKey(map, &SortedStrMapEntries(map)[index]);
}

// A result of 0 can also be a stored value; compare index with the count to tell them apart.
UPtr SortedStrMap_ValueAt(const SortedStrMap *map, uint32 index) {
  if (index >= map->header->count) {
    return 0;
  }
  return SortedStrMapEntries(map)[index].value;
}

Bool SortedStrMap_SetValueAt(SortedStrMap *map, uint32 index, UPtr value) {
  if (index >= map->header->count) {
    return FALSE;
  }
  // The old value is overwritten without a call to the release function.
  SortedStrMapEntries(map)[index].value = value;
  return TRUE;
}

Bool SortedStrMap_RemoveRange(SortedStrMap *map, uint32 first, uint32 end) {
  SortedStrMapHeader *h = map->header;
  if (!(first < end && end <= h->count)) {
    return FALSE;
  }
  MemAllocator *a = &map->allocator;
  SortedStrMapEntry *entries = SortedStrMapEntries(map);
  // Entries and count stay unchanged until the loop ends, so a release function must not insert
  // into or remove from this map.
  for (uint32 i = first; i < end; i++) {
    if (map->valueFree != NULL) {
      map->valueFree(entries[i].value);
    } else if (map->valueFreeWithMap != NULL) {
      map->valueFreeWithMap(map, entries[i].value);
    }
    a->free(a, MemAllocator_Ptr(a, entries[i].key));
  }
  memmove(&entries[first], &entries[end], (h->count - end) * sizeof *entries);
  h->count -= end - first;
  // With capacity 8 and step 4, dropping to 5 entries keeps the array, while dropping to 4 resizes
  // it to 4.
  if (h->capacity - h->count >= h->growthStep) {
    SortedStrMapResize(map, h->count); // shrinking keeps the map valid if it fails
  }
  return TRUE;
}

Bool SortedStrMap_RemoveAt(SortedStrMap *map, uint32 index) {
  if (index >= map->header->count) {
    return FALSE;
  }
  return SortedStrMap_RemoveRange(map, index, index + 1);
}

void SortedStrMap_RemoveAll(SortedStrMap *map) {
  // RemoveRange refuses an empty range, so an empty map is left alone, including any array it
  // still has.
  if (map->header->count > 0) {
    SortedStrMap_RemoveRange(map, 0, map->header->count);
  }
}
