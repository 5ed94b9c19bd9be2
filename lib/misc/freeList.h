// A per-thread cache of blocks of one size, for the small records that an I/O
// request makes and frees on its way (request pieces, trackers, completion
// records): the allocator is asked only when the cache is empty, and a freed
// block goes back to the allocator only when the cache is full. A block may be
// freed on another thread than the one that took it; it then joins that
// thread's cache. Blocks are not zeroed.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "lib/misc/panic.h"

template <size_t Size, size_t Max = 64>
class FreeList {
 public:
  static void *Get() {
    if (count > 0) {
      return blocks[--count];
    }
    // A thread's first block: its cache is emptied when the thread ends.
    static thread_local Reaper reaper;
    (void)reaper;
    void *p = malloc(Size);
    if (p == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
    }
    return p;
  }
  static void Put(void *p) {
    if (p == NULL) {
      return;
    }
    if (count < Max) {
      blocks[count++] = p;
    } else {
      free(p);
    }
  }

 private:
  // Plain thread-local data (no guard on the fast path) and, apart, the object
  // whose destructor frees what is left at the thread's end.
  static thread_local void *blocks[Max];
  static thread_local size_t count;
  struct Reaper {
    ~Reaper() {
      while (count > 0) {
        free(blocks[--count]);
      }
    }
  };
};

template <size_t Size, size_t Max>
thread_local void *FreeList<Size, Max>::blocks[Max];
template <size_t Size, size_t Max>
thread_local size_t FreeList<Size, Max>::count = 0;
