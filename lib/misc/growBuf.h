// Growable byte buffers and arrays of fixed-width records on top of them, and a
// free-list pool of equal-sized objects. Running out of memory is reported as
// FALSE (the buffer keeps what it had); only the pool ends the program.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

struct GrowBuf {
  void *data;       // heap block, NULL when there is none
  uint32 size;      // bytes in use
  uint32 allocated; // bytes in the block
};

void GrowBuf_Init(GrowBuf *b);
void GrowBuf_Destroy(GrowBuf *b);
void *GrowBuf_Get(const GrowBuf *b);
uint32 GrowBuf_GetSize(const GrowBuf *b);
uint32 GrowBuf_GetAllocatedSize(const GrowBuf *b);
void GrowBuf_SetSize(GrowBuf *b, uint32 size);
void *GrowBuf_AllocGet(const GrowBuf *b);
void GrowBuf_Attach(GrowBuf *b, void *data, uint32 length);
void *GrowBuf_Detach(GrowBuf *b);
Bool GrowBuf_Resize(GrowBuf *b, uint32 newAllocated);
Bool GrowBuf_Enlarge(GrowBuf *b, uint32 minAllocated);
Bool GrowBuf_Append(GrowBuf *b, const void *data, size_t length);
Bool GrowBuf_Trim(GrowBuf *b);
Bool GrowBuf_Copy(GrowBuf *dst, const GrowBuf *src);

struct GrowArray {
  GrowBuf buffer;
  uint32 width;
};

Bool GrowArray_Init(GrowArray *a, uint32 count, uint32 width);
void GrowArray_Destroy(GrowArray *a);
uint32 GrowArray_Count(const GrowArray *a);
uint32 GrowArray_AllocCount(const GrowArray *a);
void *GrowArray_AddressOf(const GrowArray *a, uint32 i);
Bool GrowArray_SetCount(GrowArray *a, uint32 count);
Bool GrowArray_Trim(GrowArray *a);
void GrowArray_QSort(GrowArray *a, int (*compare)(const void *, const void *));
Bool GrowArray_Copy(GrowArray *dst, const GrowArray *src);

struct PoolBlock;
struct PoolCtx {
  uint32 objectSize;
  PoolBlock *freeList;
};

void PoolCtx_Init(PoolCtx *pool, uint32 objectSize);
void *PoolCtx_Alloc(PoolCtx *pool);
void PoolCtx_Free(void *object);
void PoolCtx_Destroy(PoolCtx *pool);
