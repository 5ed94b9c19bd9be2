// Growable byte buffers, arrays of fixed-width records and the object pool.
// Sizes are 32-bit (docs/64bit.md rule 6): a request whose byte count does not
// fit is refused with FALSE. A failed allocation leaves the buffer exactly as it
// was, so a caller may keep using what it had appended so far.
#include "lib/misc/growBuf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/misc/panic.h"

namespace {

// Below this nothing is worth allocating: the first block of a buffer.
constexpr uint32 kGrowBufFirstBlock = 1024;

// Reallocates the block to exactly newAllocated bytes. Zero releases it.
Bool GrowBufRealloc(GrowBuf *b, uint32 newAllocated) {
  if (newAllocated == 0) {
    free(b->data);
    b->data = NULL;
    b->allocated = 0;
    b->size = 0;
    return TRUE;
  }
  void *data = realloc(b->data, newAllocated);
  if (data == NULL) {
    return FALSE;
  }
  b->data = data;
  b->allocated = newAllocated;
  if (b->size > newAllocated) {
    b->size = newAllocated;
  }
  return TRUE;
}

} // namespace

void GrowBuf_Init(GrowBuf *b) {
  b->data = NULL;
  b->size = 0;
  b->allocated = 0;
}

void GrowBuf_Destroy(GrowBuf *b) {
  free(b->data);
  GrowBuf_Init(b);
}

void *GrowBuf_Get(const GrowBuf *b) {
  return b->data;
}

uint32 GrowBuf_GetSize(const GrowBuf *b) {
  return b->size;
}

uint32 GrowBuf_GetAllocatedSize(const GrowBuf *b) {
  return b->allocated;
}

void GrowBuf_SetSize(GrowBuf *b, uint32 size) {
  b->size = size;
}

void *GrowBuf_AllocGet(const GrowBuf *b) {
  // Never ask malloc for 0 bytes: its NULL would read as "out of memory".
  void *copy = malloc(b->size == 0 ? 1 : b->size);
  if (copy != NULL && b->size != 0) {
    memcpy(copy, b->data, b->size);
  }
  return copy;
}

void GrowBuf_Attach(GrowBuf *b, void *data, uint32 length) {
  free(b->data);
  b->data = data;
  b->size = length;
  b->allocated = length;
}

void *GrowBuf_Detach(GrowBuf *b) {
  void *data = b->data;
  b->data = NULL;
  return data;
}

Bool GrowBuf_Resize(GrowBuf *b, uint32 newAllocated) {
  return GrowBufRealloc(b, newAllocated);
}

Bool GrowBuf_Enlarge(GrowBuf *b, uint32 minAllocated) {
  if (minAllocated <= b->allocated) {
    return TRUE;
  }
  uint32 grown;
  if (b->allocated == 0) {
    grown = kGrowBufFirstBlock;
  } else if (b->allocated > UINT32_MAX / 2) {
    grown = UINT32_MAX;
  } else {
    grown = 2 * b->allocated;
  }
  return GrowBufRealloc(b, grown > minAllocated ? grown : minAllocated);
}

Bool GrowBuf_Append(GrowBuf *b, const void *data, size_t length) {
  if (length == 0) {
    return TRUE;
  }
  if (length > UINT32_MAX - b->size) {
    return FALSE;
  }
  uint32 newSize = b->size + (uint32)length;
  if (newSize > b->allocated && !GrowBuf_Enlarge(b, newSize)) {
    return FALSE;
  }
  memcpy((char *)b->data + b->size, data, length);
  b->size = newSize;
  return TRUE;
}

Bool GrowBuf_Trim(GrowBuf *b) {
  // An empty buffer gives its block back and is left with none.
  return GrowBufRealloc(b, b->size);
}

Bool GrowBuf_Copy(GrowBuf *dst, const GrowBuf *src) {
  // The destination is taken as fresh storage: whatever it held is not freed.
  GrowBuf_Init(dst);
  if (src->allocated == 0 || src->data == NULL) {
    return TRUE;
  }
  void *data = malloc(src->allocated);
  if (data == NULL) {
    return FALSE;
  }
  memcpy(data, src->data, src->size);
  dst->data = data;
  dst->size = src->size;
  dst->allocated = src->allocated;
  return TRUE;
}

Bool GrowArray_Init(GrowArray *a, uint32 count, uint32 width) {
  VERIFY(width != 0);
  GrowBuf_Init(&a->buffer);
  a->width = width;
  return GrowArray_SetCount(a, count);
}

void GrowArray_Destroy(GrowArray *a) {
  GrowBuf_Destroy(&a->buffer);
}

uint32 GrowArray_Count(const GrowArray *a) {
  return a->buffer.size / a->width;
}

uint32 GrowArray_AllocCount(const GrowArray *a) {
  return a->buffer.allocated / a->width;
}

void *GrowArray_AddressOf(const GrowArray *a, uint32 i) {
  if (i >= GrowArray_Count(a)) {
    return NULL;
  }
  return (char *)a->buffer.data + (size_t)i * a->width;
}

Bool GrowArray_SetCount(GrowArray *a, uint32 count) {
  uint64 needed = (uint64)count * a->width;
  if (needed > UINT32_MAX) {
    return FALSE;
  }
  if (needed > a->buffer.allocated && !GrowBuf_Enlarge(&a->buffer, (uint32)needed)) {
    return FALSE;
  }
  a->buffer.size = (uint32)needed;
  return TRUE;
}

Bool GrowArray_Trim(GrowArray *a) {
  return GrowBuf_Trim(&a->buffer);
}

void GrowArray_QSort(GrowArray *a, int (*compare)(const void *, const void *)) {
  uint32 count = GrowArray_Count(a);
  if (count > 1) {
    qsort(a->buffer.data, count, a->width, compare);
  }
}

Bool GrowArray_Copy(GrowArray *dst, const GrowArray *src) {
  dst->width = src->width;
  return GrowBuf_Copy(&dst->buffer, &src->buffer);
}

// Every pooled object sits behind this header; the alignment keeps the object
// as aligned as malloc's own blocks.
struct alignas(alignof(std::max_align_t)) PoolBlock {
  PoolBlock *next;
  PoolCtx *pool;
};

static PoolBlock *PoolCtxBlockOf(void *object) {
  return (PoolBlock *)((char *)object - sizeof(PoolBlock));
}

void PoolCtx_Init(PoolCtx *pool, uint32 objectSize) {
  pool->objectSize = objectSize;
  pool->freeList = NULL;
}

void *PoolCtx_Alloc(PoolCtx *pool) {
  PoolBlock *block = pool->freeList;
  if (block != NULL) {
    pool->freeList = block->next;
  } else {
    block = (PoolBlock *)Util_SafeMalloc(sizeof(PoolBlock) + (size_t)pool->objectSize);
    block->pool = pool;
  }
  block->next = NULL;
  return block + 1;
}

void PoolCtx_Free(void *object) {
  if (object == NULL) {
    return;
  }
  PoolBlock *block = PoolCtxBlockOf(object);
  block->next = block->pool->freeList;
  block->pool->freeList = block;
}

void PoolCtx_Destroy(PoolCtx *pool) {
  PoolBlock *block = pool->freeList;
  while (block != NULL) {
    PoolBlock *next = block->next;
    memset(block + 1, 0, pool->objectSize);
    free(block);
    block = next;
  }
  pool->freeList = NULL;
}
