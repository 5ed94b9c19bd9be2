// Prefix table. Inserting keeps the group bookkeeping (size and index in group)
// of every member exact, and the iteration cursor moves with the entries it
// points behind. Running out of memory ends the program.
#include "lib/vmdbsecure/pathInfoTable.h"

#include <strings.h>

#include <cstring>

#include "lib/misc/panic.h"

#define PATHINFOTABLE_FILE "lib/vmdbsecure/pathInfoTable"
// Ends the program when p is NULL, so the code after it needs no error path.
#define PATHINFOTABLE_CHECK_ALLOC(p)                                                               \
  ((p) != NULL ? (void)0 : Panic("MEM_ALLOC %s:%d\n", PATHINFOTABLE_FILE, __LINE__))

// The address is good until an insert grows the array, because realloc may move it.
static PathInfoEntry *PathInfoTableEntries(const PathInfoTable *t, const MemAllocator *a) {
  return (PathInfoEntry *)MemAllocator_Ptr(a, t->entries);
}

// "/" has depth 1, "/host2/#/util/" has depth 4, and a string without a slash has depth 0.
static uint32 PathInfoTableDepth(const char *s) {
  uint32 depth = 0;
  for (; *s != '\0'; s++) {
    depth += *s == '/';
  }
  return depth;
}

const char *PathInfoTable_Key(const PathInfoEntry *e, const MemAllocator *a) {
  return (const char *)MemAllocator_Ptr(a, e->key);
}

Bool PathInfoTable_Init(PathInfoTable *t, int32 capacity, MemAllocator *a) {
  if (capacity < 0) {
    capacity = 0;
  }
  void *p = a->calloc(a, (size_t)capacity, sizeof(PathInfoEntry));
  PATHINFOTABLE_CHECK_ALLOC(p);
  t->count = 0;
  t->capacity = capacity;
  t->cursor = 0;
  t->entries = MemAllocator_Offset(a, p);
  return TRUE;
}

// Removing from the back moves no entries, and Remove frees each key copy while the array that
// holds its offset still exists.
void PathInfoTable_Destroy(PathInfoTable *t, MemAllocator *a) {
  while (t->count > 0) {
    PathInfoTable_Remove(t, t->count - 1, a);
  }
  a->free(a, MemAllocator_Ptr(a, t->entries));
  memset(t, 0, sizeof *t);
}

int32 PathInfoTable_Insert(PathInfoTable *t, const char *key, UPtr value, MemAllocator *a) {
  if (t->count == t->capacity) {
    // Grows by a quarter but at least by one: 0 becomes 1, 2 becomes 3, 8 becomes 10. The sum is
    // 64-bit so that it can be held against the int32 limit before it is narrowed.
    int64 capacity = (int64)t->capacity + (t->capacity / 4 > 0 ? t->capacity / 4 : 1);
    if (capacity > 0x7FFFFFFF) {
      Panic("MEM_ALLOC %s:%d\n", PATHINFOTABLE_FILE, __LINE__);
    }
    void *p = a->realloc(a, MemAllocator_Ptr(a, t->entries),
                         (size_t)capacity * sizeof(PathInfoEntry));
    PATHINFOTABLE_CHECK_ALLOC(p);
    t->entries = MemAllocator_Offset(a, p);
    t->capacity = (int32)capacity;
  }
  // Fetched only after the growth, which may have moved the array.
  PathInfoEntry *e = PathInfoTableEntries(t, a);
  uint32 depth = PathInfoTableDepth(key);

  int32 i = 0;
  // Jumps from group to group by the size in each first entry, and stops at the first group at
  // least as deep as the key.
  while (i < t->count && e[i].depth < depth) {
    i += (int32)e[i].groupSize;
  }
  int32 pos = i;
  uint32 indexInGroup = 0;
  uint32 groupSize = 1;
  if (i < t->count && e[i].depth == depth) {
    int32 start = i;
    int32 members = (int32)e[start].groupSize;
    pos = start + members;
    // One pass raises every member's group size, finds the first member that sorts after the key,
    // and raises the index from there on. Putting "/C/" into "/a/", "/B/", "/m/", "/z/" stops at
    // "/m/", whose index goes from 2 to 3; the new entry gets index 2 and size 5. A key equal to a
    // member goes behind it.
    for (int32 j = start; j < start + members; j++) {
      e[j].groupSize++;
      if (pos == start + members && strcasecmp(PathInfoTable_Key(&e[j], a), key) > 0) {
        pos = j;
      }
      if (j >= pos) {
        e[j].indexInGroup++;
      }
    }
    indexInGroup = (uint32)(pos - start);
    groupSize = (uint32)members + 1;
  }

  char *copy = MemAllocator_Strdup(a, key);
  PATHINFOTABLE_CHECK_ALLOC(copy);

  memmove(&e[pos + 1], &e[pos], (size_t)(t->count - pos) * sizeof *e);
  e[pos].value = value;
  e[pos].key = MemAllocator_Offset(a, copy);
  e[pos].depth = depth;
  e[pos].indexInGroup = indexInGroup;
  e[pos].groupSize = groupSize;
  t->count++;
  // An insert at the cursor itself leaves it alone, so the new entry is the next one returned.
  if (t->cursor > pos) {
    t->cursor++;
  }
  return pos;
}

void PathInfoTable_Remove(PathInfoTable *t, int32 index, MemAllocator *a) {
  if (index < 0 || index >= t->count) {
    return;
  }
  PathInfoEntry *e = PathInfoTableEntries(t, a);
  a->free(a, MemAllocator_Ptr(a, e[index].key));
  // Start and end come from the entry's own fields, so they must be read, and the group corrected,
  // before the memmove overwrites it.
  int32 start = index - (int32)e[index].indexInGroup;
  int32 end = start + (int32)e[index].groupSize;
  for (int32 j = start; j < end; j++) {
    if (j == index) {
      continue;
    }
    e[j].groupSize--;
    if (j > index) {
      e[j].indexInGroup--;
    }
  }
  memmove(&e[index], &e[index + 1], (size_t)(t->count - index - 1) * sizeof *e);
  t->count--;
  // Removing the entry last returned also lands here: with index 2 and cursor 3 the cursor goes
  // back to 2, where the following entry now stands.
  if (t->cursor > index) {
    t->cursor--;
  }
}

PathInfoEntry *PathInfoTable_Lookup(const PathInfoTable *t, const char *path, size_t *matchedLen,
                                    int32 *index, const MemAllocator *a) {
  PathInfoEntry *e = PathInfoTableEntries(t, a);
  uint32 depth = PathInfoTableDepth(path);
  if (t->count == 0 || e[0].depth > depth) {
    return NULL;
  }
  int32 best = -1;
  size_t bestLen = 0;
  // Deeper groups are searched later, so their hit replaces a shallower one. The loop ends at the
  // path's own depth, since a key with more slashes than the path cannot be its prefix.
  for (int32 i = 0; i < t->count && e[i].depth <= depth; i += (int32)e[i].groupSize) {
    int32 low = i;
    int32 high = i + (int32)e[i].groupSize - 1;
    while (low <= high) {
      int32 middle = low + (high - low) / 2;
      const char *key = PathInfoTable_Key(&e[middle], a);
      size_t len = strlen(key);
      // Compares only as many characters as the key has, so 0 means the key is a prefix; the sign
      // otherwise picks the half to search.
      int c = strncasecmp(path, key, len);
      if (c == 0) {
        best = middle;
        bestLen = len;
        break;
      }
      if (c < 0) {
        high = middle - 1;
      } else {
        low = middle + 1;
      }
    }
  }
  if (best < 0) {
    return NULL;
  }
  if (matchedLen != NULL) {
    *matchedLen = bestLen;
  }
  if (index != NULL) {
    *index = best;
  }
  return &e[best];
}

void PathInfoTable_IterReset(PathInfoTable *t) {
  t->cursor = 0;
}

PathInfoEntry *PathInfoTable_IterNext(PathInfoTable *t, int32 *index, MemAllocator *a) {
  if (t->cursor >= t->count) {
    if (index != NULL) {
      *index = -1;
    }
    return NULL;
  }
  int32 i = t->cursor++;
  if (index != NULL) {
    *index = i;
  }
  return &PathInfoTableEntries(t, a)[i];
}
