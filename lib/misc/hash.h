// Chained hash tables with case-insensitive string keys or 32-bit integer keys.
// String keys are the caller's pointers: they stay alive and unchanged while in
// the table. Values are pointer-sized (docs/64bit.md).
#pragma once

#include "lib/misc/basicTypes.h"

struct HashTable;

typedef void (*HashFreeEntryFn)(void *value);

enum {
  HASH_STRING_KEY = 0, // compared without regard to case
  HASH_INT_KEY = 1,
};

HashTable *Hash_Alloc(uint32 numBuckets, HashFreeEntryFn freeFn, int keyType);
HashTable *Hash_AllocStringKeys(uint32 numBuckets, HashFreeEntryFn freeFn);
HashTable *Hash_AllocIntKeys(uint32 numBuckets, HashFreeEntryFn freeFn);

// Keys are passed as pointers: a string, or an integer cast with HASH_INT_AS_KEY.
#define HASH_INT_AS_KEY(i) ((const void *)(uintptr_t)(uint32)(i))

Bool Hash_Insert(HashTable *ht, const void *key, void *value);
Bool Hash_Lookup(const HashTable *ht, const void *key, void **value);
Bool Hash_Delete(HashTable *ht, const void *key);
void Hash_Clear(HashTable *ht);
void Hash_Free(HashTable *ht); // NULL is fine
// New array of all values (caller frees); *array is NULL when the table is empty.
void Hash_ToArray(const HashTable *ht, void ***array, size_t *count);
