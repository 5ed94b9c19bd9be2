// Bitmap: a sparse set of bits over the whole 32-bit range, kept as a three-level
// tree whose subtrees collapse into "all clear" / "all set" markers, so that long
// runs cost nothing. BitVector: a plain dense bit array in one block.
//
// The root and level-1 slots may hold node addresses, so they are pointer-sized
// (docs/64bit.md rule 1); the level-2 words are the 32-bit words of the set.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

struct Bitmap;

Bitmap *Bitmap_Create(void);
void Bitmap_Destroy(Bitmap **bitmap); // frees the bitmap and clears the pointer; NULL is fine
Bool Bitmap_Test(const Bitmap *bitmap, uint32 bit);
// Sets or clears the bit; returns its previous value.
Bool Bitmap_Set(Bitmap *bitmap, uint32 bit, Bool value);
// The next bit after position that has the value; position itself when there is none.
uint32 Bitmap_FindNext(const Bitmap *bitmap, uint32 position, Bool value);
// The bytes the bitmap's nodes occupy.
size_t Bitmap_MemorySize(const Bitmap *bitmap);

struct BitVector {
  uint32 numBits; // a multiple of 32
  uint32 numWords;
  uint32 words[];
};

// A zeroed vector of numBits rounded up to a multiple of 32, or NULL when memory
// runs out or the count does not fit.
BitVector *BitVector_Alloc(uint32 numBits);
// Grows or shrinks *bv; added bits are clear. FALSE keeps the old vector.
Bool BitVector_Resize(BitVector **bv, uint32 numBits);
void BitVector_Free(BitVector *bv); // NULL is fine

static inline Bool BitVector_Test(const BitVector *bv, uint32 bit) {
  return (bv->words[bit >> 5] >> (bit & 31)) & 1;
}
static inline void BitVector_Set(BitVector *bv, uint32 bit) {
  bv->words[bit >> 5] |= 1u << (bit & 31);
}
static inline void BitVector_Clear(BitVector *bv, uint32 bit) {
  bv->words[bit >> 5] &= ~(1u << (bit & 31));
}
