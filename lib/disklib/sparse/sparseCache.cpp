// The table caches of an open sparse extent: one buffer per table in memory that
// holds anything, and one shared zero table for all the tables that hold only
// zeros. The buffers are bounded: the sparse layer trims the cache (a clock over
// the buffers) before it reads another table in.
#include <cstdlib>
#include <cstring>

#include "lib/disklib/sparse/sparseInt.h"
#include "lib/misc/panic.h"

// Holds grain tables in slots, each of which is NULL for absent, GCACHE_ZERO_MARKER for all zeros,
// or a buffer that the slot owns. Beside the slots, loaded tells whether a table's contents have
// arrived, waiters lists callbacks for tables still being read, and ring lists the slots with
// their own buffer, which GTCache_Trim walks with hand and used. Any change between a buffer and
// another state must go through GTCacheHold or GTCacheLetGo to keep ring true. Nothing here locks,
// so callers must not overlap.
void *SparseAlignedAlloc(size_t bytes) {
  void *p = NULL;
  if (posix_memalign(&p, 4096, bytes == 0 ? 1 : bytes) != 0 || p == NULL) {
    Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
  }
  memset(p, 0, bytes);
  return p;
}

// Goes by 4-byte words, copied out so that buf needs no alignment, and then by single bytes. For n
// = 10 that is two words and bytes 8 and 9. An empty buffer counts as zero.
Bool Sparse_IsZero(const void *buf, size_t n) {
  const uint8 *b = static_cast<const uint8 *>(buf);
  size_t words = n / 4;
  for (size_t i = 0; i < words; i++) {
    uint32 w;
    memcpy(&w, b + i * 4, 4);
    if (w != 0) {
      return FALSE;
    }
  }
  for (size_t i = words * 4; i < n; i++) {
    if (b[i] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// ----- Slot store -----

void GCache_Init(GCache *c, uint32 numSlots, uint32 slotSize) {
  c->numSlots = numSlots;
  c->slotSize = slotSize;
  c->slots.assign(numSlots, NULL);
  c->zeroTable = NULL;
}

void GCache_Destroy(GCache *c) {
  for (uint8 *p : c->slots) {
    // The marker is not an allocated buffer and must never reach free.
    if (p != NULL && p != GCACHE_ZERO_MARKER) {
      free(p);
    }
  }
  c->slots.clear();
  free(c->zeroTable);
  c->zeroTable = NULL;
}

Bool GCache_Present(const GCache *c, uint32 i) {
  return c->slots[i] != NULL;
}

namespace {

uint8 *GCacheZeroTable(GCache *c) {
  if (c->zeroTable == NULL) {
    c->zeroTable = static_cast<uint8 *>(SparseAlignedAlloc(c->slotSize));
  }
  return c->zeroTable;
}

void GCacheRelease(GCache *c, uint32 i) {
  if (c->slots[i] != NULL && c->slots[i] != GCACHE_ZERO_MARKER) {
    free(c->slots[i]);
  }
  c->slots[i] = NULL;
}

// Slot i got an own buffer.
void GTCacheHold(GTCache *c, uint32 i) {
  c->ringPos[i] = (uint32)c->ring.size();
  c->ring.push_back(i);
  c->used[i] = 1;
}

// Slot i's own buffer goes (or became the marker).
void GTCacheLetGo(GTCache *c, uint32 i) {
  // Looks at the slot's pointer to see whether it is in the ring, so it must run before the slot
  // is cleared or given the marker.
  uint8 *p = c->store.slots[i];
  if (p == NULL || p == GCACHE_ZERO_MARKER) {
    return;
  }
  // The last entry fills the gap, which avoids shifting the rest. Taking slot 4 out of ring 4, 7,
  // 9 leaves 9, 7, with ringPos[9] now 0.
  uint32 at = c->ringPos[i];
  uint32 last = c->ring.back();
  c->ring[at] = last;
  c->ringPos[last] = at;
  c->ring.pop_back();
  if (c->hand >= c->ring.size()) {
    c->hand = 0;
  }
}

} // namespace

// ----- Grain table cache -----

void GTCache_Init(GTCache *c, uint32 numSlots, uint32 slotSize) {
  GCache_Init(&c->store, numSlots, slotSize);
  c->numSlots = numSlots;
  c->loaded.assign(numSlots, 0);
  c->waiters.clear();
  c->ring.clear();
  c->ringPos.assign(numSlots, 0);
  c->used.assign(numSlots, 0);
  c->hand = 0;
  c->keepAll = 0;
}

void GTCache_Destroy(GTCache *c) {
  GCache_Destroy(&c->store);
  c->loaded.clear();
  c->waiters.clear();
  c->ring.clear();
  c->ringPos.clear();
  c->used.clear();
}

// Pointers to the slot's former buffer become invalid. The new table is all zeros, and loaded is
// not touched, so the caller has to set it.
uint32 *GTCache_NewTable(GTCache *c, uint32 i) {
  GTCacheLetGo(c, i);
  GCacheRelease(&c->store, i);
  c->store.slots[i] = static_cast<uint8 *>(SparseAlignedAlloc(c->store.slotSize));
  GTCacheHold(c, i);
  return reinterpret_cast<uint32 *>(c->store.slots[i]);
}

void GTCache_Drop(GTCache *c, uint32 i) {
  GTCacheLetGo(c, i);
  GCacheRelease(&c->store, i);
  c->loaded[i] = 0;
}

// The slot must be present. A marked slot yields the zero table that all such slots share, so
// writing through this pointer would change every one of them.
const uint32 *GTCache_TableForReading(GTCache *c, uint32 i) {
  uint8 *p = c->store.slots[i];
  VERIFY(p != NULL);
  c->used[i] = 1;
  return reinterpret_cast<const uint32 *>(p == GCACHE_ZERO_MARKER ? GCacheZeroTable(&c->store) : p);
}

uint32 *GTCache_TableForWriting(GTCache *c, uint32 i) {
  uint8 *p = c->store.slots[i];
  VERIFY(p != NULL);
  // The first write to an all-zero table gives the slot a zeroed buffer of its own, and other
  // marked slots keep the shared one.
  if (p == GCACHE_ZERO_MARKER) {
    p = static_cast<uint8 *>(SparseAlignedAlloc(c->store.slotSize));
    c->store.slots[i] = p;
    GTCacheHold(c, i);
  }
  c->used[i] = 1;
  return reinterpret_cast<uint32 *>(p);
}

uint32 GTCache_Entry(GTCache *c, uint32 i, uint32 j) {
  return GTCache_TableForReading(c, i)[j];
}

void GTCache_SetEntry(GTCache *c, uint32 i, uint32 j, uint32 value) {
  GTCache_TableForWriting(c, i)[j] = value;
}

void GTCache_Compress(GTCache *c, uint32 i) {
  uint8 *p = c->store.slots[i];
  if (p == NULL || p == GCACHE_ZERO_MARKER) {
    return;
  }
  if (Sparse_IsZero(p, c->store.slotSize)) {
    // The order counts: the slot leaves the ring while it still points to its buffer, and only
    // then is the buffer freed and replaced by the marker.
    GTCacheLetGo(c, i);
    free(p);
    c->store.slots[i] = GCACHE_ZERO_MARKER;
    GCacheZeroTable(&c->store);
  }
}

Bool GTCache_IsLoaded(const GTCache *c, uint32 i) {
  return c->loaded[i] == GTSLOT_LOADED;
}

void GTCache_SetLoaded(GTCache *c, uint32 i, Bool loaded) {
  c->loaded[i] = loaded ? GTSLOT_LOADED : GTSLOT_READING;
}

GTLookup GTCache_State(const GTCache *c, uint32 i) {
  if (!GCache_Present(&c->store, i)) {
    return GTLOOKUP_ABSENT;
  }
  return c->loaded[i] == GTSLOT_LOADED ? GTLOOKUP_LOADED : GTLOOKUP_READING;
}

// Unlike GTCache_Entry this accepts an absent or unfinished table: it returns FALSE and leaves the
// entry unwritten.
Bool GTCache_LoadedEntry(GTCache *c, uint32 i, uint32 j, uint32 *entry) {
  uint8 *p = c->store.slots[i];
  if (p == NULL || c->loaded[i] != GTSLOT_LOADED) {
    return FALSE;
  }
  c->used[i] = 1;
  *entry = p == GCACHE_ZERO_MARKER ? 0 : reinterpret_cast<const uint32 *>(p)[j];
  return TRUE;
}

void GTCache_AddWaiter(GTCache *c, uint32 i, void (*callback)(void *), void *data) {
  c->waiters.push_back(GTCacheWaiter{i, callback, data});
}

Bool GTCache_HasWaiters(const GTCache *c, uint32 i) {
  for (const GTCacheWaiter &w : c->waiters) {
    if (w.gtIndex == i) {
      return TRUE;
    }
  }
  return FALSE;
}

void GTCache_RunWaiters(GTCache *c, uint32 i) {
  if (!GTCache_IsLoaded(c, i)) {
    return;
  }
  // One at a time: a waiter may add new waiters or run the list itself.
  for (;;) {
    auto it = c->waiters.begin();
    while (it != c->waiters.end() && it->gtIndex != i) {
      ++it;
    }
    if (it == c->waiters.end()) {
      return;
    }
    // The waiter is copied and erased before its callback runs, since the callback may change the
    // list and make the iterator invalid.
    GTCacheWaiter w = *it;
    c->waiters.erase(it);
    w.callback(w.data);
  }
}

// Removes the slot's waiters in their order without calling them, whether or not the table is
// loaded; the caller must deal with them.
std::vector<GTCacheWaiter> GTCache_TakeWaiters(GTCache *c, uint32 i) {
  std::vector<GTCacheWaiter> out;
  for (auto it = c->waiters.begin(); it != c->waiters.end();) {
    if (it->gtIndex == i) {
      out.push_back(*it);
      it = c->waiters.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

uint32 GTCache_Resident(const GTCache *c) {
  return (uint32)c->ring.size();
}

Bool GTCache_Trim(GTCache *c, uint32 target, Bool (*mayDrop)(void *data, uint32 i), void *data) {
  // Each buffer is passed at most twice: once to clear its mark, once to take it.
  size_t budget = 2 * c->ring.size();
  // With three marked buffers and target 2 the budget is 6: three steps clear the marks, the hand
  // wraps, and the fourth drops a buffer. The budget also ends the loop when no buffer may go.
  while (c->ring.size() > target && c->keepAll == 0 && budget-- > 0) {
    if (c->hand >= c->ring.size()) {
      c->hand = 0;
    }
    uint32 i = c->ring[c->hand];
    if (c->used[i] != 0) {
      c->used[i] = 0;
      c->hand++;
      continue;
    }
    // A table that is still being read or has waiters stays, and so does one that mayDrop refuses.
    if (c->loaded[i] != GTSLOT_LOADED || GTCache_HasWaiters(c, i) || !mayDrop(data, i)) {
      c->hand++;
      continue;
    }
    GTCache_Drop(c, i); // the last buffer moves into the hand's place
  }
  // FALSE tells the caller that more buffers than the target remain, which happens when keepAll is
  // set or too few could be dropped.
  return c->ring.size() <= target;
}
