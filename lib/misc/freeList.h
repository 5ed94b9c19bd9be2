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
    Cache &c = Mine();
    if (c.count > 0) {
      return c.blocks[--c.count];
    }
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
    Cache &c = Mine();
    if (c.count < Max) {
      c.blocks[c.count++] = p;
    } else {
      free(p);
    }
  }

 private:
  struct Cache {
    void *blocks[Max];
    size_t count = 0;
    ~Cache() {
      while (count > 0) {
        free(blocks[--count]);
      }
    }
  };
  static Cache &Mine() {
    static thread_local Cache cache;
    return cache;
  }
};
