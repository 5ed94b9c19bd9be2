// Chained hash tables. Each bucket is a circular doubly linked chain whose head
// is its oldest entry, so searches and Hash_ToArray see insertion order within a
// bucket. The bucket functions are fixed: callers may rely on the order that
// Hash_ToArray gives, which follows from them.
#include "lib/misc/hash.h"

#include <cctype>
#include <cstdlib>
#include <strings.h>

#include "lib/misc/hashInt.h"
#include "lib/misc/panic.h"

struct HashEntry {
  HashEntry *next;
  HashEntry *prev;
  const void *key;
  void *value; // pointer-sized, docs/64bit.md rule 1
};

struct HashTable {
  uint32 numBuckets;
  uint32 bits;
  uint32 mask;
  int keyType;
  HashFreeEntryFn freeFn;
  HashEntry **buckets; // oldest entry of each chain
};

static uint32 HashStringBucket(const HashTable *ht, const char *key) {
  if (ht->mask == 0) {
    return 0; // folding by zero bits would never end
  }
  uint32 h = 0;
  for (const unsigned char *p = (const unsigned char *)key; *p != '\0'; p++) {
    h ^= (uint32)tolower(*p);
    h = (h << 5) | (h >> 27);
  }
  while (h > ht->mask) {
    h = (h >> ht->bits) ^ (h & ht->mask);
  }
  return h;
}

static uint32 HashIntBucket(const HashTable *ht, uint32 key) {
  return (key & ht->mask) ^ ((key >> ht->bits) & ht->mask);
}

uint32 HashKeyBucket(const HashTable *ht, const void *key) {
  if (ht->keyType == HASH_STRING_KEY) {
    return HashStringBucket(ht, (const char *)key);
  }
  return HashIntBucket(ht, (uint32)(uintptr_t)key);
}

static Bool HashKeysEqual(const HashTable *ht, const void *a, const void *b) {
  if (ht->keyType == HASH_STRING_KEY) {
    return strcasecmp((const char *)a, (const char *)b) == 0;
  }
  return (uint32)(uintptr_t)a == (uint32)(uintptr_t)b;
}

static HashEntry *HashFind(const HashTable *ht, const void *key, uint32 *bucketOut) {
  uint32 bucket = HashKeyBucket(ht, key);
  if (bucketOut != NULL) {
    *bucketOut = bucket;
  }
  HashEntry *head = ht->buckets[bucket];
  if (head == NULL) {
    return NULL;
  }
  HashEntry *e = head;
  do {
    if (HashKeysEqual(ht, e->key, key)) {
      return e;
    }
    e = e->next;
  } while (e != head);
  return NULL;
}

// Frees an entry that is off its chain, then hands its value to the table's
// free function (which may look at the table).
static void HashFreeEntry(const HashTable *ht, HashEntry *e) {
  void *value = e->value;
  free(e);
  if (ht->freeFn != NULL) {
    ht->freeFn(value);
  }
}

// Calls visit(entry) for every entry: bucket by bucket, oldest first in each.
template <typename Visit>
static void HashForEachEntry(const HashTable *ht, Visit visit) {
  for (uint32 i = 0; i < ht->numBuckets; i++) {
    const HashEntry *head = ht->buckets[i];
    if (head == NULL) {
      continue;
    }
    const HashEntry *e = head;
    do {
      visit(e);
      e = e->next;
    } while (e != head);
  }
}

HashTable *Hash_Alloc(uint32 numBuckets, HashFreeEntryFn freeFn, int keyType) {
  if (numBuckets == 0 || (numBuckets & (numBuckets - 1)) != 0) {
    Panic("Hash_Alloc only takes powers of 2 \n");
  }
  VERIFY(keyType == HASH_STRING_KEY || keyType == HASH_INT_KEY);
  HashTable *ht = (HashTable *)malloc(sizeof *ht);
  ASSERT_MEM_ALLOC(ht);
  ht->numBuckets = numBuckets;
  ht->bits = 0;
  while ((1u << ht->bits) < numBuckets) {
    ht->bits++;
  }
  ht->mask = numBuckets - 1;
  ht->keyType = keyType;
  ht->freeFn = freeFn;
  ht->buckets = (HashEntry **)calloc(numBuckets, sizeof *ht->buckets);
  ASSERT_MEM_ALLOC(ht->buckets);
  return ht;
}

HashTable *Hash_AllocStringKeys(uint32 numBuckets, HashFreeEntryFn freeFn) {
  return Hash_Alloc(numBuckets, freeFn, HASH_STRING_KEY);
}

HashTable *Hash_AllocIntKeys(uint32 numBuckets, HashFreeEntryFn freeFn) {
  return Hash_Alloc(numBuckets, freeFn, HASH_INT_KEY);
}

Bool Hash_Insert(HashTable *ht, const void *key, void *value) {
  uint32 bucket;
  if (HashFind(ht, key, &bucket) != NULL) {
    return FALSE;
  }
  HashEntry *e = (HashEntry *)malloc(sizeof *e);
  ASSERT_MEM_ALLOC(e);
  e->key = key;
  e->value = value;
  HashEntry *head = ht->buckets[bucket];
  if (head == NULL) {
    e->next = e->prev = e;
    ht->buckets[bucket] = e;
  } else {
    e->next = head;
    e->prev = head->prev;
    head->prev->next = e;
    head->prev = e;
  }
  return TRUE;
}

Bool Hash_Lookup(const HashTable *ht, const void *key, void **value) {
  HashEntry *e = HashFind(ht, key, NULL);
  if (e == NULL) {
    return FALSE;
  }
  if (value != NULL) {
    *value = e->value;
  }
  return TRUE;
}

Bool Hash_Delete(HashTable *ht, const void *key) {
  uint32 bucket;
  HashEntry *e = HashFind(ht, key, &bucket);
  if (e == NULL) {
    return FALSE;
  }
  if (e->next == e) {
    ht->buckets[bucket] = NULL;
  } else {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    if (ht->buckets[bucket] == e) {
      ht->buckets[bucket] = e->next;
    }
  }
  HashFreeEntry(ht, e);
  return TRUE;
}

void Hash_Clear(HashTable *ht) {
  for (uint32 i = 0; i < ht->numBuckets; i++) {
    HashEntry *head = ht->buckets[i];
    if (head == NULL) {
      continue;
    }
    // Unhook the whole chain first: a free callback may look at the table.
    ht->buckets[i] = NULL;
    head->prev->next = NULL;
    for (HashEntry *e = head; e != NULL;) {
      HashEntry *next = e->next;
      HashFreeEntry(ht, e);
      e = next;
    }
  }
}

void Hash_Free(HashTable *ht) {
  if (ht == NULL) {
    return;
  }
  Hash_Clear(ht);
  free(ht->buckets);
  free(ht);
}

void Hash_ToArray(const HashTable *ht, void ***array, size_t *count) {
  size_t n = 0;
  HashForEachEntry(ht, [&n](const HashEntry *) { n++; });
  *count = n;
  *array = NULL;
  if (n == 0) {
    return;
  }
  void **values = (void **)malloc(n * sizeof *values);
  ASSERT_MEM_ALLOC(values);
  size_t k = 0;
  HashForEachEntry(ht, [values, &k](const HashEntry *e) { values[k++] = e->value; });
  *array = values;
}
