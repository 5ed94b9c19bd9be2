// The region heap: a first-fit heap inside a caller's memory region, linked only
// by 32-bit offsets from the region start, so that processes mapping the region at
// different addresses share it. The raw operations take no lock; the allocator
// table (memAlloc.h) wraps them in the caller's lock.
//
// Shared layout (host byte order, docs/64bit.md "The region heap"):
//   region header, 16 bytes: region size; offset of the first free block
//     (0xFFFFFFFF when none); 8 reserved bytes that formatting leaves alone.
//   blocks back to back from offset 16, each with a 16-byte header: block size
//     (header included); size of the physically preceding block (0 for the
//     first); free-list next and previous offsets (0xFFFFFFFF ends the list),
//     both 0 while the block is allocated.
// Requests round up to a multiple of 8, so every payload is 8-aligned when the
// region start is; RegionHeap_Format refuses a region that is not.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

#define REGION_HEAP_HEADER_SIZE 16u
#define REGION_HEAP_BLOCK_HEADER_SIZE 16u
#define REGION_HEAP_ALIGNMENT 8u
#define REGION_HEAP_END 0xFFFFFFFFu
#define REGION_HEAP_MAX_SIZE 0xFFFFFFF8u

struct RegionHeapHeader {
  uint32 size;
  uint32 firstFree;
  uint32 reserved[2];
};

struct RegionHeapBlock {
  uint32 size;
  uint32 prevSize;
  uint32 next;
  uint32 prev;
};

// 0, or -1 when the region is 32 bytes or smaller, larger than
// REGION_HEAP_MAX_SIZE, or not 8-aligned (nothing is written then).
int RegionHeap_Format(void *region, size_t size);
// Payload pointer, or NULL when no free block fits.
void *RegionHeap_Alloc(void *region, size_t size);
// NULL ptr allocates; size 0 frees and gives NULL; a size equal to the block's
// usable size keeps the block; anything else moves the data. On failure NULL and
// the old block stays valid.
void *RegionHeap_Realloc(void *region, void *ptr, size_t size);
void RegionHeap_Free(void *region, void *ptr);
// Bytes a payload may use (at least what was asked for).
size_t RegionHeap_UsableSize(const void *region, const void *ptr);

struct RegionHeapStats {
  uint32 usedBlocks;
  uint32 freeBlocks;
  uint64 usedBytes; // payload bytes of allocated blocks
  uint64 freeBytes; // payload bytes of free blocks
  uint32 largestFree;
};

// Walks the whole region and its free list and checks every invariant of the
// layout. NULL when the heap is sound (stats filled when given), otherwise a
// static text naming the first broken rule.
const char *RegionHeap_Check(const void *region, RegionHeapStats *stats);
