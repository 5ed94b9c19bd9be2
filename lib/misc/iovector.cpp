// Scatter/gather requests. A split never copies data: both halves point into the
// caller's buffers, the cut entry being shortened in place for the first half and
// rewritten as the rest for the second.
#include "lib/misc/iovector.h"

#include <cstring>

#include "lib/misc/freeList.h"
#include "lib/misc/miscLog.h"
#include "lib/misc/panic.h"

// Records carry their room for entries in a header before them. The small ones,
// which every request and its pieces take and give back, come from a per-thread
// cache of blocks of one size.
struct IOVectorHeader {
  // Decides in IOVector_Free where the block goes back to. It is kept apart from numEntries
  // because a split lowers that count while the block keeps its size.
  uint32 capacity;
  uint32 pad[3];
};
static_assert(sizeof(IOVectorHeader) == 16, "the record stays aligned");

// A request for 0 to 8 entries gets room for 8, so these blocks are interchangeable. With 16-byte
// iovecs the entries take 8 * 16 = 128 bytes of each block.
const uint32 IOVECTOR_SMALL_ENTRIES = 8;
const size_t IOVECTOR_SMALL_BLOCK = sizeof(IOVectorHeader) + sizeof(IOVector) +
                                    IOVECTOR_SMALL_ENTRIES * sizeof(struct iovec);
typedef FreeList<IOVECTOR_SMALL_BLOCK> IOVectorBlocks;

// Lays out one block as header, record, entries, and points entries at the space right behind the
// record. Asking for 3 gives capacity 8 from the cache; asking for 9 gives capacity 9 from malloc.
static IOVector *IOVectorAllocInline(uint32 numEntries) {
  uint32 capacity = numEntries <= IOVECTOR_SMALL_ENTRIES ? IOVECTOR_SMALL_ENTRIES : numEntries;
  size_t size = sizeof(IOVectorHeader) + sizeof(IOVector) + (size_t)capacity * sizeof(struct iovec);
  void *block = capacity == IOVECTOR_SMALL_ENTRIES ? IOVectorBlocks::Get() : Util_SafeMalloc(size);
  // Both sources may hand over old bytes. allocEntries in particular must start as NULL, because
  // IOVector_Free passes it to free().
  memset(block, 0, size);
  static_cast<IOVectorHeader *>(block)->capacity = capacity;
  IOVector *v = reinterpret_cast<IOVector *>(static_cast<IOVectorHeader *>(block) + 1);
  v->entries = reinterpret_cast<struct iovec *>(v + 1);
  v->numEntries = numEntries;
  return v;
}

IOVector *IOVector_Alloc(uint32 numEntries) {
  return IOVectorAllocInline(numEntries);
}

// The record only points at entry and buf, so both must outlive it. No header precedes such a
// record, so it must not go to IOVector_Free.
void IOVector_InitSingle(IOVector *v, struct iovec *entry, uint64 startSector, uint64 numSectors,
                         uint32 sectorSize, void *buf, Bool read) {
  entry->iov_base = buf;
  entry->iov_len = (size_t)(numSectors * sectorSize);
  v->read = read;
  v->startSector = startSector;
  v->numSectors = numSectors;
  v->numBytes = numSectors * sectorSize;
  v->numEntries = 1;
  v->entries = entry;
  v->allocEntries = NULL;
}

void IOVector_DuplicateInto(const IOVector *src, uint32 capacity, struct iovec *entries,
                            IOVector *dst) {
  *dst = *src;
  // The struct copy also brought over src's allocEntries; clearing it keeps one array from having
  // two owners.
  dst->allocEntries = NULL;
  // Two entries with capacity 2 use the caller's array; with capacity 1, or with no array at all,
  // they go into a new allocation.
  if (src->numEntries <= capacity && entries != NULL) {
    dst->entries = entries;
  } else {
    dst->allocEntries = static_cast<struct iovec *>(
        Util_SafeMalloc((size_t)src->numEntries * sizeof(struct iovec)));
    dst->entries = dst->allocEntries;
  }
  // With no entries, src->entries may be NULL, which memcpy does not accept even for zero bytes.
  if (src->numEntries > 0) {
    memcpy(dst->entries, src->entries, (size_t)src->numEntries * sizeof(struct iovec));
  }
}

// The clone gets its own entry array, but the entries still point into the same data buffers as
// v's.
IOVector *IOVector_Clone(const IOVector *v) {
  IOVector *c = IOVectorAllocInline(v->numEntries);
  // The struct assignment below overwrites entries with v's pointer, so the clone's own array is
  // remembered first and put back afterwards.
  struct iovec *inlineEntries = c->entries;
  *c = *v;
  c->entries = inlineEntries;
  c->allocEntries = NULL;
  if (v->numEntries > 0) {
    memcpy(c->entries, v->entries, (size_t)v->numEntries * sizeof(struct iovec));
  }
  return c;
}

// Releases the record and its entry arrays, not the data buffers. The header is found from v
// itself, so it does not matter that a split has moved v->entries forward.
void IOVector_Free(IOVector *v) {
  if (v != NULL) {
    free(v->allocEntries);
    IOVectorHeader *block = reinterpret_cast<IOVectorHeader *>(v) - 1;
    if (block->capacity == IOVECTOR_SMALL_ENTRIES) {
      IOVectorBlocks::Put(block);
    } else {
      free(block);
    }
  }
}

// Walks the entries until they cover n sectors, then hands those to a new record and moves v past
// them. With 512-byte sectors, two 1024-byte entries and n = 3, splitBytes is 1536: the second
// entry is cut into 512 bytes for each half.
IOVector *IOVector_Split(IOVector *v, uint64 n, uint32 sectorSize) {
  // A vector emptied by an earlier whole split has no entries left, so splitting it again ends the
  // program here.
  VERIFY(n > 0 && n <= v->numSectors && v->numEntries > 0);
  uint64 splitBytes = n * sectorSize;
  IOVector *first = IOVectorAllocInline(v->numEntries);
  first->read = v->read;
  first->startSector = v->startSector;
  first->numSectors = n;

  // A placeholder has length 0, so the walk below would find no bytes to cut. Only the sector and
  // byte counts are divided, and both halves keep a placeholder entry.
  if (v->entries[0].iov_base == IOVECTOR_PLACEHOLDER_BASE && v->entries[0].iov_len == 0) {
    first->numEntries = 1;
    first->entries[0].iov_base = IOVECTOR_PLACEHOLDER_BASE;
    first->entries[0].iov_len = 0;
    first->numBytes = splitBytes;
    v->startSector += n;
    v->numSectors -= n;
    v->numBytes -= splitBytes;
    return first;
  }

  // Taking everything leaves v with no entries, positioned just after its old last sector.
  if (n == v->numSectors) {
    memcpy(first->entries, v->entries, (size_t)v->numEntries * sizeof(struct iovec));
    first->numEntries = v->numEntries;
    first->numBytes = v->numBytes;
    v->startSector += n;
    v->numSectors = 0;
    v->numBytes = 0;
    v->numEntries = 0;
    return first;
  }

  v->startSector += n;
  v->numSectors -= n;
  uint64 total = 0;
  uint32 i = 0;
  for (; i < v->numEntries; i++) {
    total += v->entries[i].iov_len;
    // Using >= makes a split at an entry's end stop in that entry, so neither half receives an
    // empty piece of it.
    if (total >= splitBytes) {
      break;
    }
  }
  VERIFY(i < v->numEntries); // the entries cover fewer bytes than the sectors say
  uint32 taken = i + 1;
  if (total == splitBytes) {
    memcpy(first->entries, v->entries, (size_t)taken * sizeof(struct iovec));
    v->entries += taken;
    v->numEntries -= taken;
  } else {
    // Both halves use the cut entry's slot in turn: shorten it, copy it to first, then rewrite it
    // as the rest. The base is saved and the copy made before the rewrite, or first would get the
    // wrong piece.
    size_t rest = (size_t)(total - splitBytes);
    size_t part = v->entries[i].iov_len - rest;
    void *base = v->entries[i].iov_base;
    v->entries[i].iov_len = part;
    memcpy(first->entries, v->entries, (size_t)taken * sizeof(struct iovec));
    v->entries += i;
    v->entries[0].iov_base = static_cast<char *>(base) + part;
    v->entries[0].iov_len = rest;
    // The cut entry counts in both halves, so v loses one entry fewer than first takes.
    v->numEntries -= taken - 1;
  }
  first->numEntries = taken;
  first->numBytes = splitBytes;
  v->numBytes -= splitBytes;
  return first;
}

// Gives TRUE when there are no bytes to look at, so a placeholder counts as zero and its base is
// never read.
Bool IOVector_IsZero(const IOVector *v) {
  for (uint32 i = 0; i < v->numEntries; i++) {
    const unsigned char *p = static_cast<const unsigned char *>(v->entries[i].iov_base);
    size_t len = v->entries[i].iov_len;
    size_t words = len / 4;
    for (size_t w = 0; w < words; w++) {
      uint32 word;
      // memcpy reads the word without requiring the buffer to be aligned.
      memcpy(&word, p + w * 4, sizeof word);
      if (word != 0) {
        return FALSE;
      }
    }
    for (size_t b = words * 4; b < len; b++) {
      if (p[b] != 0) {
        return FALSE;
      }
    }
  }
  return TRUE;
}

// Stops at whichever ends first, the entries or len. Entries of 5, 0 and 7 bytes with len 6 give 5
// bytes, then 1.
size_t IOVector_CopyToFlat(const struct iovec *entries, uint32 numEntries, void *buf, size_t len) {
  char *out = static_cast<char *>(buf);
  size_t done = 0;
  for (uint32 i = 0; i < numEntries && done < len; i++) {
    size_t n = entries[i].iov_len < len - done ? entries[i].iov_len : len - done;
    if (n > 0) {
      memcpy(out + done, entries[i].iov_base, n);
    }
    done += n;
  }
  return done;
}

size_t IOVector_CopyFromFlat(const void *buf, size_t len, const struct iovec *entries,
                             uint32 numEntries) {
  // Checked before len is looked at, so a NULL buf ends the program even for an empty copy.
  ASSERT_BUG(-1, buf != NULL);
  const char *in = static_cast<const char *>(buf);
  size_t done = 0;
  for (uint32 i = 0; i < numEntries && done < len; i++) {
    size_t n = entries[i].iov_len < len - done ? entries[i].iov_len : len - done;
    if (n > 0) {
      memcpy(entries[i].iov_base, in + done, n);
    }
    done += n;
  }
  return done;
}

// Index of the entry that holds byte offset, and the offset within it; FALSE when
// the offset lies at or beyond the end of the entries.
static Bool IOVectorFindOffset(const struct iovec *entries, uint32 numEntries, size_t offset,
                               uint32 *index, size_t *within, const char *file, int line) {
  size_t start = 0;
  uint32 i = 0;
  for (; i < numEntries; i++) {
    // An empty entry can never match. With lengths 5, 0 and 7, offset 5 passes the first two and
    // lands in the third at 0.
    if (offset < start + entries[i].iov_len) {
      *index = i;
      *within = offset - start;
      return TRUE;
    }
    start += entries[i].iov_len;
  }
  // By now start is the total length of the entries. The file and line are the caller's, which
  // tells a copy out from a copy in.
  MiscLog_Write("%s:%d i %d (of %d), offsets: entry %d, iov %d invalid iov offset\n", file, line,
                (int)i, (int)numEntries, (int)start, (int)offset);
  return FALSE;
}

size_t IOVector_CopyOut(const struct iovec *entries, uint32 numEntries, void *dst, size_t len,
                        size_t offset) {
  ASSERT_BUG(-1, dst != NULL);
  uint32 i;
  size_t within;
  // Testing len first keeps an empty copy from logging an invalid offset.
  if (len == 0 ||
      !IOVectorFindOffset(entries, numEntries, offset, &i, &within, __FILE__, __LINE__)) {
    return 0;
  }
  char *out = static_cast<char *>(dst);
  size_t done = 0;
  // Only the first entry is entered part way; the loop step resets within for those that follow.
  for (; i < numEntries && done < len; i++, within = 0) {
    if (entries[i].iov_len == 0) {
      continue;
    }
    size_t avail = entries[i].iov_len - within;
    size_t n = avail < len - done ? avail : len - done;
    memcpy(out + done, static_cast<const char *>(entries[i].iov_base) + within, n);
    done += n;
  }
  return done;
}

size_t IOVector_CopyIn(const void *src, size_t len, const struct iovec *entries, uint32 numEntries,
                       size_t offset) {
  ASSERT_BUG(-1, src != NULL);
  uint32 i;
  size_t within;
  if (len == 0 ||
      !IOVectorFindOffset(entries, numEntries, offset, &i, &within, __FILE__, __LINE__)) {
    return 0;
  }
  const char *in = static_cast<const char *>(src);
  size_t done = 0;
  for (; i < numEntries && done < len; i++, within = 0) {
    if (entries[i].iov_len == 0) {
      continue;
    }
    // Comes after the empty-entry test, so only an entry that should receive bytes needs a base.
    ASSERT_BUG(-1, entries[i].iov_base != NULL);
    size_t avail = entries[i].iov_len - within;
    size_t n = avail < len - done ? avail : len - done;
    memcpy(static_cast<char *>(entries[i].iov_base) + within, in + done, n);
    done += n;
  }
  return done;
}

// Works in byte ranges with exclusive ends. With shift 2, 16 bytes from sector 2 are 8..24 and 16
// bytes from sector 4 are 16..32, so 16..24 is shared: srcOffset 8, dstOffset 0, remaining 8.
uint64 IOVector_CopyOverlap(const IOVector *src, const IOVector *dst, uint32 sectorShift) {
  uint64 srcStart = src->startSector << sectorShift;
  uint64 srcEnd = srcStart + src->numBytes;
  uint64 dstStart = dst->startSector << sectorShift;
  uint64 dstEnd = dstStart + dst->numBytes;
  uint64 start = srcStart > dstStart ? srcStart : dstStart;
  uint64 end = srcEnd < dstEnd ? srcEnd : dstEnd;
  // Ranges that merely touch give end == start and count as no overlap.
  if (end <= start) {
    MiscLog_Write("%s:%d iov [%Lu:%Lu] and [%Lu:%Lu] - no overlap!\n", __FILE__, __LINE__,
                  (unsigned long long)src->startSector, (unsigned long long)src->numSectors,
                  (unsigned long long)dst->startSector, (unsigned long long)dst->numSectors);
    return 0;
  }

  uint64 srcOffset = start - srcStart; // where the overlap begins in src's bytes
  uint64 dstOffset = start - dstStart;
  uint64 remaining = end - start;
  uint64 copied = 0;
  uint64 entryStart = 0;
  for (uint32 i = 0; i < src->numEntries && remaining > 0; i++) {
    uint64 len = src->entries[i].iov_len;
    // Passes over entries that end before the overlap begins: with srcOffset 8, a first entry of 8
    // bytes is skipped.
    if (srcOffset >= entryStart + len) {
      entryStart += len;
      continue;
    }
    uint64 within = srcOffset > entryStart ? srcOffset - entryStart : 0;
    uint64 n = len - within < remaining ? len - within : remaining;
    // CopyIn looks up the destination position afresh each time, so one source entry may spread
    // over several destination entries.
    size_t moved = IOVector_CopyIn(static_cast<const char *>(src->entries[i].iov_base) + within,
                                   (size_t)n, dst->entries, dst->numEntries,
                                   (size_t)(dstOffset + copied));
    if (moved == 0) {
      break;
    }
    copied += moved;
    remaining -= moved;
    entryStart += len;
  }
  return copied;
}
