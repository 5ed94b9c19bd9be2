// Internals of the hash tables that their tests look at.
#pragma once

#include "lib/misc/hash.h"

// The bucket that a key of this table's kind lands in.
uint32 HashKeyBucket(const HashTable *ht, const void *key);
