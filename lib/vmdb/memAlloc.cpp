// The two allocators. The region heap one takes the caller's lock around each raw
// heap operation. The private one is a region heap too, over a window reserved
// once per process without committing memory; its blocks are poisoned for the
// address sanitizer while free, so use after release is still caught there.
#include "lib/vmdb/memAlloc.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <mutex>

#include "lib/sync/syncMutex.h"
#include "lib/vmdb/regionHeap.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MEM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define MEM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define MEM_POISON(p, n) ((void)(p), (void)(n))
#define MEM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

NORETURN static void MemAllocatorOutOfMemory(size_t size) {
  Panic("Out of memory trying to allocate %zu bytes.", size);
}

// count x size, ending the program when the product does not fit.
static size_t MemAllocatorArraySize(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    Panic("Out of memory trying to allocate %zu x %zu bytes.", count, size);
  }
  return total;
}

/*
 * Region heap allocator.
 */

static void MemAllocatorRegionLock(MemAllocator *a) {
  if (a->data != 0) {
    VERIFY(SyncMutex_Lock((SyncMutex *)a->data));
  }
}

static void MemAllocatorRegionUnlock(MemAllocator *a) {
  if (a->data != 0) {
    SyncMutex_Unlock((SyncMutex *)a->data);
  }
}

static void *MemAllocatorRegionAlloc(MemAllocator *a, size_t size) {
  MemAllocatorRegionLock(a);
  void *p = RegionHeap_Alloc((void *)a->base, size);
  MemAllocatorRegionUnlock(a);
  if (p == NULL) {
    MemAllocatorOutOfMemory(size);
  }
  return p;
}

static void *MemAllocatorRegionCalloc(MemAllocator *a, size_t count, size_t size) {
  size_t total = MemAllocatorArraySize(count, size);
  void *p = MemAllocatorRegionAlloc(a, total);
  memset(p, 0, total);
  return p;
}

static void *MemAllocatorRegionRealloc(MemAllocator *a, void *ptr, size_t size) {
  MemAllocatorRegionLock(a);
  void *p = RegionHeap_Realloc((void *)a->base, ptr, size);
  MemAllocatorRegionUnlock(a);
  if (p == NULL && size != 0) {
    MemAllocatorOutOfMemory(size);
  }
  return p;
}

static void MemAllocatorRegionFree(MemAllocator *a, void *ptr) {
  if (ptr == NULL) {
    return;
  }
  MemAllocatorRegionLock(a);
  RegionHeap_Free((void *)a->base, ptr);
  MemAllocatorRegionUnlock(a);
}

Bool MemAllocator_InitRegionHeap(MemAllocator *a, void *region, size_t size, SyncMutex *lock) {
  if (size != 0 && RegionHeap_Format(region, size) != 0) {
    return FALSE;
  }
  a->alloc = MemAllocatorRegionAlloc;
  a->calloc = MemAllocatorRegionCalloc;
  a->realloc = MemAllocatorRegionRealloc;
  a->free = MemAllocatorRegionFree;
  a->base = (VA)region;
  a->data = (UPtr)lock;
  return TRUE;
}

/*
 * Private allocator.
 */

static pthread_mutex_t memPrivateLock = PTHREAD_MUTEX_INITIALIZER;
static void *memPrivateRegion = NULL;
static std::once_flag memPrivateOnce;

// A forked child must not inherit the lock held by a thread that does not exist
// there.
static void MemPrivateForkPrepare(void) {
  pthread_mutex_lock(&memPrivateLock);
}

static void MemPrivateForkRelease(void) {
  pthread_mutex_unlock(&memPrivateLock);
}

static void MemPrivateReserve(void) {
  // Reserve as large a window as the system grants; pages are committed only as
  // the heap touches them.
  for (size_t size = REGION_HEAP_MAX_SIZE & ~(size_t)0xFFF; size >= ((size_t)16 << 20); size /= 2) {
    void *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) {
      continue;
    }
    if (RegionHeap_Format(p, size) != 0) {
      munmap(p, size);
      return;
    }
    memPrivateRegion = p;
    pthread_atfork(MemPrivateForkPrepare, MemPrivateForkRelease, MemPrivateForkRelease);
    return;
  }
}

static void *MemPrivateAlloc(MemAllocator *a, size_t size) {
  (void)a;
  pthread_mutex_lock(&memPrivateLock);
  void *p = RegionHeap_Alloc(memPrivateRegion, size);
  pthread_mutex_unlock(&memPrivateLock);
  if (p == NULL) {
    MemAllocatorOutOfMemory(size);
  }
  // The block is ours now: its payload becomes usable, its header stays closed.
  MEM_UNPOISON(p, RegionHeap_UsableSize(memPrivateRegion, p));
  MEM_POISON((char *)p - REGION_HEAP_BLOCK_HEADER_SIZE, REGION_HEAP_BLOCK_HEADER_SIZE);
  return p;
}

static void *MemPrivateCalloc(MemAllocator *a, size_t count, size_t size) {
  size_t total = MemAllocatorArraySize(count, size);
  void *p = MemPrivateAlloc(a, total);
  memset(p, 0, total);
  return p;
}

static void MemPrivateFree(MemAllocator *a, void *ptr) {
  (void)a;
  if (ptr == NULL) {
    return;
  }
  // Poisoned while still ours, so no later owner of these bytes is affected.
  MEM_POISON(ptr, RegionHeap_UsableSize(memPrivateRegion, ptr));
  pthread_mutex_lock(&memPrivateLock);
  RegionHeap_Free(memPrivateRegion, ptr);
  pthread_mutex_unlock(&memPrivateLock);
}

static void *MemPrivateRealloc(MemAllocator *a, void *ptr, size_t size) {
  if (ptr == NULL) {
    return MemPrivateAlloc(a, size);
  }
  if (size == 0) {
    MemPrivateFree(a, ptr);
    return NULL;
  }
  size_t usable = RegionHeap_UsableSize(memPrivateRegion, ptr);
  if (usable == size) {
    return ptr;
  }
  void *fresh = MemPrivateAlloc(a, size);
  memcpy(fresh, ptr, usable < size ? usable : size);
  MemPrivateFree(a, ptr);
  return fresh;
}

Bool MemAllocator_InitMalloc(MemAllocator *a) {
  std::call_once(memPrivateOnce, MemPrivateReserve);
  if (memPrivateRegion == NULL) {
    return FALSE;
  }
  a->alloc = MemPrivateAlloc;
  a->calloc = MemPrivateCalloc;
  a->realloc = MemPrivateRealloc;
  a->free = MemPrivateFree;
  a->base = (VA)memPrivateRegion;
  a->data = 0;
  return TRUE;
}

Bool MemAllocator_IsPrivate(const MemAllocator *a) {
  return a->alloc == MemPrivateAlloc;
}

void *MemAllocator_PrivateRegion(void) {
  std::call_once(memPrivateOnce, MemPrivateReserve);
  return memPrivateRegion;
}

char *MemAllocator_Strdup(MemAllocator *a, const char *s) {
  if (s == NULL) {
    return NULL;
  }
  size_t len = strlen(s) + 1;
  char *copy = (char *)a->alloc(a, len);
  if (copy != NULL) {
    memcpy(copy, s, len);
  }
  return copy;
}
