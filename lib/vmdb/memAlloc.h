// Allocator tables. Every structure the configuration database keeps allocates
// through a MemAllocator and links inside that memory by 32-bit offsets from the
// table's base (offset 0 is "none"), so the same bytes work in private memory and
// in a shared map that processes attach at different addresses. A table is six
// words, filled once and copied by value into every structure that uses it.
//
// docs/64bit.md: the table's words are pointer-sized (rule 1); offsets stay
// 32-bit (rule 2). For that, the private ("malloc") allocator does not hand out
// C-library addresses, which would not fit: it keeps every block inside one
// reserved window of at most 4 GB per process, and its base is that window's
// start. Both allocators end the program when memory runs out, so their
// functions never return NULL for a non-zero request.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"
#include "lib/misc/panic.h"

struct SyncMutex;

typedef uint32 MemOffset;

struct MemAllocator {
  void *(*alloc)(MemAllocator *a, size_t size);
  void *(*calloc)(MemAllocator *a, size_t count, size_t size);
  void *(*realloc)(MemAllocator *a, void *ptr, size_t size);
  void (*free)(MemAllocator *a, void *ptr); // NULL is ignored
  VA base;                                  // origin of every offset kept in this memory
  UPtr data; // region heap: its SyncMutex (or 0 for none); private: 0
};

// The process's private allocator. FALSE only when the window could not be
// reserved at all.
Bool MemAllocator_InitMalloc(MemAllocator *a);
// The region heap over [region, region + size), guarded by lock (NULL when the
// caller serialises every use itself). size 0 attaches to a region formatted
// before; otherwise the region is formatted first, and FALSE is returned when
// it is refused (see RegionHeap_Format).
Bool MemAllocator_InitRegionHeap(MemAllocator *a, void *region, size_t size, SyncMutex *lock);
// TRUE for tables filled by MemAllocator_InitMalloc.
Bool MemAllocator_IsPrivate(const MemAllocator *a);
// The private allocator's region, for heap walks in tests.
void *MemAllocator_PrivateRegion(void);
// A copy of s (its NUL included) in the allocator's memory; NULL for NULL, and
// NULL when the table's alloc answers NULL.
char *MemAllocator_Strdup(MemAllocator *a, const char *s);

static inline void *MemAllocator_Ptr(const MemAllocator *a, MemOffset off) {
  return off == 0 ? NULL : (void *)(a->base + off);
}

static inline MemOffset MemAllocator_Offset(const MemAllocator *a, const void *p) {
  if (p == NULL) {
    return 0;
  }
  VA distance = (VA)p - a->base;
  VERIFY(distance != 0 && distance <= 0xFFFFFFFFu); // memory of another allocator
  return (MemOffset)distance;
}
