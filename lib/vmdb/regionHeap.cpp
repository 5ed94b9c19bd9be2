// First-fit region heap. Allocation walks the free list only until its second
// fitting block and takes the lower of the two; release pushes the block at the
// head of the list and merges it with free physical neighbours in constant time
// through the preceding-size words, so no two adjacent blocks are ever both free.
//
// The private allocator poisons free blocks for the address sanitizer; the heap's
// own bookkeeping reads and writes block headers inside such memory, so none of
// the functions here is instrumented.
#include "lib/vmdb/regionHeap.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/misc/panic.h"

// The attribute covers only the function it is written on, so a new helper that touches block
// headers needs it as well.
#define REGION_HEAP_NO_ASAN __attribute__((no_sanitize_address))

// Offsets are computed from the constants while fields are reached through the structs, so the two
// must agree.
static_assert(sizeof(RegionHeapHeader) == REGION_HEAP_HEADER_SIZE, "region header layout");
static_assert(sizeof(RegionHeapBlock) == REGION_HEAP_BLOCK_HEADER_SIZE, "block header layout");

REGION_HEAP_NO_ASAN static inline RegionHeapHeader *RegionHeapHdr(void *region) {
  return (RegionHeapHeader *)region;
}

// Does no range check; callers compare with REGION_HEAP_END or the region size first.
REGION_HEAP_NO_ASAN static inline RegionHeapBlock *RegionHeapBlk(void *region, uint32 off) {
  return (RegionHeapBlock *)((char *)region + off);
}

REGION_HEAP_NO_ASAN static inline Bool RegionHeapIsFree(const RegionHeapBlock *b) {
  // Offset 0 is the region header, so no link to a block is ever 0, and list ends hold
  // REGION_HEAP_END. Even the only free block thus has nonzero links, and two zeros mark an
  // allocated one.
  return b->next != 0 || b->prev != 0;
}

// Leaves the block's own links as they were, so it still reads as free until the caller clears or
// absorbs it.
REGION_HEAP_NO_ASAN static void RegionHeapUnlink(void *region, uint32 off) {
  RegionHeapBlock *b = RegionHeapBlk(region, off);
  if (b->prev == REGION_HEAP_END) {
    RegionHeapHdr(region)->firstFree = b->next;
  } else {
    RegionHeapBlk(region, b->prev)->next = b->next;
  }
  if (b->next != REGION_HEAP_END) {
    RegionHeapBlk(region, b->next)->prev = b->prev;
  }
}

// second lies physically right behind first; both are free.
REGION_HEAP_NO_ASAN static void RegionHeapMerge(void *region, uint32 first, uint32 second) {
  // second's header turns into payload of first, so it must leave the list while its links still
  // count; first keeps its list position.
  RegionHeapUnlink(region, second);
  RegionHeapBlock *f = RegionHeapBlk(region, first);
  f->size += RegionHeapBlk(region, second)->size;
  uint32 behind = first + f->size;
  // Merging 48 bytes at 16 with 48 at 64 gives 96, and the block at 112 must then record 96 to
  // find its neighbour. The last block has none behind it.
  if (behind < RegionHeapHdr(region)->size) {
    RegionHeapBlk(region, behind)->prevSize = f->size;
  }
}

REGION_HEAP_NO_ASAN int RegionHeap_Format(void *region, size_t size) {
  // The two headers take 32 bytes, so a larger size leaves some payload. The upper limit keeps
  // block offsets below REGION_HEAP_END, and the tests see the full size_t before the casts below
  // shorten it.
  if (size <= 32 || size > REGION_HEAP_MAX_SIZE || ((VA)region % REGION_HEAP_ALIGNMENT) != 0) {
    return -1;
  }
  RegionHeapHeader *h = RegionHeapHdr(region);
  h->size = (uint32)size;
  h->firstFree = REGION_HEAP_HEADER_SIZE;
  RegionHeapBlock *b = RegionHeapBlk(region, REGION_HEAP_HEADER_SIZE);
  b->size = (uint32)size - REGION_HEAP_HEADER_SIZE;
  // Zero marks the first block and stops RegionHeap_Free from looking in front of it.
  b->prevSize = 0;
  b->next = REGION_HEAP_END;
  b->prev = REGION_HEAP_END;
  return 0;
}

REGION_HEAP_NO_ASAN void *RegionHeap_Alloc(void *region, size_t size) {
  RegionHeapHeader *h = RegionHeapHdr(region);
  if (size > h->size) {
    return NULL; // also keeps the rounding below from wrapping
  }
  // 13 becomes 16; 0 stays 0 and yields a block that is only a header.
  uint32 r = ((uint32)size + (REGION_HEAP_ALIGNMENT - 1)) & ~(REGION_HEAP_ALIGNMENT - 1);

  uint32 chosen = REGION_HEAP_END;
  for (uint32 off = h->firstFree; off != REGION_HEAP_END;) {
    RegionHeapBlock *b = RegionHeapBlk(region, off);
    if (b->size - REGION_HEAP_BLOCK_HEADER_SIZE >= r) {
      if (chosen == REGION_HEAP_END) {
        chosen = off;
      } else {
        // With fits listed at 400, 112 and 16, this takes 112 and never looks at 16.
        chosen = std::min(chosen, off);
        break;
      }
    }
    off = b->next;
  }
  if (chosen == REGION_HEAP_END) {
    return NULL;
  }

  // Split when the remainder is more than a bare header; it takes the block's
  // place in the free list.
  RegionHeapBlock *b = RegionHeapBlk(region, chosen);
  uint32 cut = r + REGION_HEAP_BLOCK_HEADER_SIZE;
  // For an 80-byte block, a request of 40 cuts at 56 and leaves 24, which is split off; 41 rounds
  // to 48, cuts at 64 and would leave just 16, so the whole block is handed out.
  if (cut < b->size - REGION_HEAP_BLOCK_HEADER_SIZE) {
    uint32 restOff = chosen + cut;
    RegionHeapBlock *rest = RegionHeapBlk(region, restOff);
    rest->size = b->size - cut;
    rest->prevSize = cut;
    rest->prev = chosen;
    rest->next = b->next;
    if (b->next != REGION_HEAP_END) {
      RegionHeapBlk(region, b->next)->prev = restOff;
    }
    // The block behind now follows the remainder; with the old size it would look too far back
    // when released.
    uint32 behind = restOff + rest->size;
    if (behind < h->size) {
      RegionHeapBlk(region, behind)->prevSize = rest->size;
    }
    b->next = restOff;
    b->size = cut;
  }
  // Serves both cases: after a split, next is the remainder, which moves up to this position, even
  // to the list head.
  RegionHeapUnlink(region, chosen);
  // Cleared only after unlinking, which reads both words; two zeros mark the block allocated.
  b->next = 0;
  b->prev = 0;
  return (char *)region + chosen + REGION_HEAP_BLOCK_HEADER_SIZE;
}

REGION_HEAP_NO_ASAN void RegionHeap_Free(void *region, void *ptr) {
  if (ptr == NULL) {
    return;
  }
  RegionHeapHeader *h = RegionHeapHdr(region);
  uint32 off = (uint32)((char *)ptr - (char *)region) - REGION_HEAP_BLOCK_HEADER_SIZE;
  RegionHeapBlock *b = RegionHeapBlk(region, off);
  VERIFY(!RegionHeapIsFree(b)); // a block is released once

  // Listed before any merge, because RegionHeapMerge unlinks its second block and expects the
  // first to stay listed.
  b->prev = REGION_HEAP_END;
  b->next = h->firstFree;
  if (h->firstFree != REGION_HEAP_END) {
    RegionHeapBlk(region, h->firstFree)->prev = off;
  }
  h->firstFree = off;

  // The rear merge comes first because it keeps b's header; the front merge absorbs b, after which
  // off names no block.
  uint32 behind = off + b->size;
  if (behind < h->size && RegionHeapIsFree(RegionHeapBlk(region, behind))) {
    RegionHeapMerge(region, off, behind);
  }
  if (b->prevSize != 0) {
    // A block at 112 with prevSize 48 has its neighbour at 64. One step each way is enough, as
    // free blocks are never adjacent.
    uint32 front = off - b->prevSize;
    if (RegionHeapIsFree(RegionHeapBlk(region, front))) {
      RegionHeapMerge(region, front, off);
    }
  }
}

REGION_HEAP_NO_ASAN size_t RegionHeap_UsableSize(const void *region, const void *ptr) {
  const RegionHeapBlock *b =
      (const RegionHeapBlock *)((const char *)ptr - REGION_HEAP_BLOCK_HEADER_SIZE);
  (void)region;
  // Can exceed the request through rounding or an uncut remainder: 48 bytes placed in an 80-byte
  // block give 64.
  return b->size - REGION_HEAP_BLOCK_HEADER_SIZE;
}

REGION_HEAP_NO_ASAN void *RegionHeap_Realloc(void *region, void *ptr, size_t size) {
  if (ptr == NULL) {
    return RegionHeap_Alloc(region, size);
  }
  if (size == 0) {
    RegionHeap_Free(region, ptr);
    return NULL;
  }
  size_t usable = RegionHeap_UsableSize(region, ptr);
  // Compares the unrounded request: a block asked for 10 bytes has at least 16 usable, so asking
  // for 10 again still moves it.
  if (usable == size) {
    return ptr;
  }
  // The old block is held until the copy is done, so the region needs room for both at once.
  void *fresh = RegionHeap_Alloc(region, size);
  if (fresh == NULL) {
    return NULL;
  }
  // Byte copy: the sanitizer must not check the heap's own copying.
  const char *from = (const char *)ptr;
  char *to = (char *)fresh;
  for (size_t i = 0, n = std::min(usable, size); i < n; i++) {
    to[i] = from[i];
  }
  RegionHeap_Free(region, ptr);
  return fresh;
}

REGION_HEAP_NO_ASAN const char *RegionHeap_Check(const void *regionIn, RegionHeapStats *stats) {
  void *region = const_cast<void *>(regionIn);
  const RegionHeapHeader *h = RegionHeapHdr(region);
  if (h->size <= 32 || h->size > REGION_HEAP_MAX_SIZE) {
    return "region size out of range";
  }
  RegionHeapStats s;
  memset(&s, 0, sizeof s);

  std::vector<uint32> freeBlocks;
  uint32 prevSize = 0;
  Bool prevFree = FALSE;
  uint32 off = REGION_HEAP_HEADER_SIZE;
  while (off < h->size) {
    const RegionHeapBlock *b = RegionHeapBlk(region, off);
    // The lower bound makes the walk advance; the upper one is a subtraction because off plus a
    // damaged size could wrap.
    if (b->size < REGION_HEAP_BLOCK_HEADER_SIZE || b->size > h->size - off) {
      return "block size runs outside the region";
    }
    if (off % REGION_HEAP_ALIGNMENT != 0) {
      return "block not aligned";
    }
    if (b->prevSize != prevSize) {
      return "preceding-size word disagrees with the block in front";
    }
    Bool isFree = RegionHeapIsFree(b);
    uint32 payload = b->size - REGION_HEAP_BLOCK_HEADER_SIZE;
    if (isFree) {
      // RegionHeapIsFree needs just one nonzero link, so a half-cleared pair ends up here.
      if (b->next == 0 || b->prev == 0) {
        return "free block with a zero link word";
      }
      if (prevFree) {
        return "two adjacent free blocks";
      }
      // The walk goes upward, so the list is sorted as the binary search below requires.
      freeBlocks.push_back(off);
      s.freeBlocks++;
      s.freeBytes += payload;
      s.largestFree = std::max(s.largestFree, payload);
    } else {
      s.usedBlocks++;
      s.usedBytes += payload;
    }
    prevFree = isFree;
    prevSize = b->size;
    off += b->size;
  }
  if (off != h->size) {
    return "blocks do not end at the region's end";
  }

  uint32 listed = 0;
  uint32 expectPrev = REGION_HEAP_END;
  for (uint32 f = h->firstFree; f != REGION_HEAP_END;) {
    // Checked before the block is read, so a damaged link is never followed.
    if (!std::binary_search(freeBlocks.begin(), freeBlocks.end(), f)) {
      return "free list names a block that is not free";
    }
    // More entries than free blocks means one was visited twice; this bounds the loop.
    if (++listed > freeBlocks.size()) {
      return "free list has a cycle";
    }
    const RegionHeapBlock *b = RegionHeapBlk(region, f);
    if (b->prev != expectPrev) {
      return "free list previous link is wrong";
    }
    expectPrev = f;
    f = b->next;
  }
  if (listed != freeBlocks.size()) {
    return "a free block is missing from the free list";
  }
  // Filled only on success; the error returns leave the caller's stats untouched.
  if (stats != NULL) {
    *stats = s;
  }
  return NULL;
}
