// The sparse bitmap keeps, in every node, how many of its 512 slots are uniform
// ("all clear" or "all set"). When a change makes a count reach 512 the node is
// freed and its parent slot becomes the marker, so a region that fills up (or
// empties) again takes no memory.
//
// A bit number b splits into i0 = b >> 23, i1 = (b >> 14) & 511,
// i2 = (b >> 5) & 511 and the bit b & 31.
#include "lib/misc/bitmap.h"

#include <cstdlib>
#include <cstring>

#include "lib/misc/panic.h"

namespace {

// The tree spends 9 + 9 + 9 index bits and 5 bits within a word, 32 in total, so the shifts 23, 14
// and 5 and the mask 511 hold only while this stays 512.
const uint32 kSlots = 512;
const UPtr kClearMarker = 0;
// Nodes are aligned for their members, so a child address is never odd and cannot equal this
// value, even where UPtr is 64 bits wide.
const UPtr kSetMarker = 0xFFFFFFFF;
const uint32 kClearWord = 0;
const uint32 kSetWord = 0xFFFFFFFF;

enum Kind { KIND_CLEAR = 0, KIND_SET = 1 };

// Root and level-1 nodes: each slot is a marker or the address of a child.
struct InnerNode {
  // Indexed by Kind. A slot with a child counts in neither, so both stay under 512 while a child
  // exists.
  uint16 count[2]; // slots that are the clear / the set marker
  UPtr slots[kSlots];
};

// Level-2 nodes: each slot is a word of the set.
struct LeafNode {
  uint16 count[2]; // words that are all 0 / all 1
  uint32 words[kSlots];
};

inline Bool IsMarker(UPtr slot) {
  return slot == kClearMarker || slot == kSetMarker;
}

inline UPtr Marker(Bool value) {
  return value ? kSetMarker : kClearMarker;
}

// The new node stands for the same bits as the marker it replaces, so one count starts at 512.
// When Bitmap_Set expands a marker, it changes a slot at once and so lowers that count.
InnerNode *NewInner(UPtr marker) {
  InnerNode *n = static_cast<InnerNode *>(Util_SafeMalloc(sizeof(InnerNode)));
  for (uint32 i = 0; i < kSlots; i++) {
    n->slots[i] = marker;
  }
  n->count[KIND_CLEAR] = marker == kClearMarker ? kSlots : 0;
  n->count[KIND_SET] = marker == kSetMarker ? kSlots : 0;
  return n;
}

LeafNode *NewLeaf(UPtr marker) {
  LeafNode *n = static_cast<LeafNode *>(Util_SafeMalloc(sizeof(LeafNode)));
  uint32 word = marker == kSetMarker ? kSetWord : kClearWord;
  for (uint32 i = 0; i < kSlots; i++) {
    n->words[i] = word;
  }
  n->count[KIND_CLEAR] = marker == kClearMarker ? kSlots : 0;
  n->count[KIND_SET] = marker == kSetMarker ? kSlots : 0;
  return n;
}

} // namespace

struct Bitmap {
  InnerNode *root;
};

Bitmap *Bitmap_Create(void) {
  Bitmap *b = static_cast<Bitmap *>(Util_SafeMalloc(sizeof(Bitmap)));
  b->root = NewInner(kClearMarker);
  return b;
}

void Bitmap_Destroy(Bitmap **bitmap) {
  if (bitmap == NULL || *bitmap == NULL) {
    return;
  }
  InnerNode *root = (*bitmap)->root;
  for (uint32 i0 = 0; i0 < kSlots; i0++) {
    if (IsMarker(root->slots[i0])) {
      continue;
    }
    InnerNode *level1 = reinterpret_cast<InnerNode *>(root->slots[i0]);
    for (uint32 i1 = 0; i1 < kSlots; i1++) {
      if (!IsMarker(level1->slots[i1])) {
        free(reinterpret_cast<LeafNode *>(level1->slots[i1]));
      }
    }
    free(level1);
  }
  free(root);
  free(*bitmap);
  *bitmap = NULL;
}

// A marker answers for its whole range, 2^23 bits at the root and 2^14 at level 1, so the walk can
// end before it reaches a word.
Bool Bitmap_Test(const Bitmap *bitmap, uint32 bit) {
  UPtr s0 = bitmap->root->slots[bit >> 23];
  if (IsMarker(s0)) {
    return s0 == kSetMarker;
  }
  UPtr s1 = reinterpret_cast<InnerNode *>(s0)->slots[(bit >> 14) & 511];
  if (IsMarker(s1)) {
    return s1 == kSetMarker;
  }
  uint32 word = reinterpret_cast<LeafNode *>(s1)->words[(bit >> 5) & 511];
  return (word >> (bit & 31)) & 1;
}

Bool Bitmap_Set(Bitmap *bitmap, uint32 bit, Bool value) {
  uint32 i0 = bit >> 23;
  uint32 i1 = (bit >> 14) & 511;
  uint32 i2 = (bit >> 5) & 511;
  uint32 mask = 1u << (bit & 31);
  InnerNode *root = bitmap->root;

  // A reference, so that the expansion here and the collapse at the end both write the parent's
  // slot.
  UPtr &s0 = root->slots[i0];
  if (IsMarker(s0)) {
    if (s0 == Marker(value)) {
      return value;
    }
    // The slot stops being uniform; its count must drop while s0 still holds the marker that tells
    // which one.
    root->count[s0 == kSetMarker ? KIND_SET : KIND_CLEAR]--;
    s0 = reinterpret_cast<UPtr>(NewInner(s0));
  }
  InnerNode *level1 = reinterpret_cast<InnerNode *>(s0);

  UPtr &s1 = level1->slots[i1];
  if (IsMarker(s1)) {
    if (s1 == Marker(value)) {
      return value;
    }
    level1->count[s1 == kSetMarker ? KIND_SET : KIND_CLEAR]--;
    s1 = reinterpret_cast<UPtr>(NewLeaf(s1));
  }
  LeafNode *leaf = reinterpret_cast<LeafNode *>(s1);

  uint32 &word = leaf->words[i2];
  // A uniform word that changes leaves its count. One flipped bit of 32 cannot make it uniform the
  // other way, so no collapse is possible here.
  if ((word == kClearWord && value) || (word == kSetWord && !value)) {
    leaf->count[word == kSetWord ? KIND_SET : KIND_CLEAR]--;
    word ^= mask;
    return !value;
  }
  if (((word & mask) != 0) == value) {
    return value;
  }
  word ^= mask;
  if (word != kClearWord && word != kSetWord) {
    return !value;
  }

  // The word became uniform: collapse upwards as far as the counts allow.
  Kind kind = word == kSetWord ? KIND_SET : KIND_CLEAR;
  if (++leaf->count[kind] < kSlots) {
    return !value;
  }
  // s1 lies in level1 and s0 in the root, so each can still be written after the node it pointed
  // to is freed.
  free(leaf);
  s1 = kind == KIND_SET ? kSetMarker : kClearMarker;
  if (++level1->count[kind] < kSlots) {
    return !value;
  }
  free(level1);
  s0 = kind == KIND_SET ? kSetMarker : kClearMarker;
  // The slot held a child until now and counted in neither, so there must be room for one more.
  // The root itself stays even when its count reaches 512.
  ASSERT_BUG(-1, root->count[kind] < kSlots);
  root->count[kind]++;
  return !value;
}

uint32 Bitmap_FindNext(const Bitmap *bitmap, uint32 position, Bool value) {
  const uint32 boring = value ? kClearWord : kSetWord;
  const UPtr boringMarker = value ? kClearMarker : kSetMarker;
  // 64 bits wide, so that position 0xFFFFFFFF gives 2^32 and skips the loop instead of wrapping to
  // bit 0.
  uint64 bit = (uint64)position + 1;
  while (bit <= 0xFFFFFFFFull) {
    UPtr s0 = bitmap->root->slots[bit >> 23];
    if (IsMarker(s0)) {
      if (s0 != boringMarker) {
        return (uint32)bit;
      }
      bit = ((bit >> 23) + 1) << 23;
      continue;
    }
    UPtr s1 = reinterpret_cast<const InnerNode *>(s0)->slots[(bit >> 14) & 511];
    if (IsMarker(s1)) {
      if (s1 != boringMarker) {
        return (uint32)bit;
      }
      bit = ((bit >> 14) + 1) << 14;
      continue;
    }
    uint32 word = reinterpret_cast<const LeafNode *>(s1)->words[(bit >> 5) & 511];
    // Ones mark bits with the wanted value at or after bit. For position 69 and FALSE with only
    // bit 70 set, the word is 0x40 and diff is 0xFFFFFFBF & 0xFFFFFFC0 = 0xFFFFFF80; its lowest
    // one is bit 7, giving 64 + 7 = 71.
    uint32 diff = (word ^ boring) & (kSetWord << (bit & 31));
    if (diff != 0) {
      return (uint32)((bit & ~31ull) + (uint64)__builtin_ctz(diff));
    }
    bit = ((bit >> 5) + 1) << 5;
  }
  return position;
}

size_t Bitmap_MemorySize(const Bitmap *bitmap) {
  size_t size = sizeof(InnerNode);
  const InnerNode *root = bitmap->root;
  for (uint32 i0 = 0; i0 < kSlots; i0++) {
    if (IsMarker(root->slots[i0])) {
      continue;
    }
    size += sizeof(InnerNode);
    const InnerNode *level1 = reinterpret_cast<const InnerNode *>(root->slots[i0]);
    for (uint32 i1 = 0; i1 < kSlots; i1++) {
      if (!IsMarker(level1->slots[i1])) {
        size += sizeof(LeafNode);
      }
    }
  }
  return size;
}

// BitVector: words are allocated together with the header.
static Bool BitVectorRoundedWords(uint32 numBits, uint32 *numWords) {
  // Summed in 64 bits, so counts above 0xFFFFFFE0 show up as 2^32 rather than wrapping to 0.
  uint64 rounded = ((uint64)numBits + 31) & ~31ull;
  if (rounded > 0xFFFFFFFFull) {
    return FALSE;
  }
  *numWords = (uint32)(rounded / 32);
  return TRUE;
}

BitVector *BitVector_Alloc(uint32 numBits) {
  uint32 numWords;
  if (!BitVectorRoundedWords(numBits, &numWords)) {
    return NULL;
  }
  BitVector *bv =
      static_cast<BitVector *>(calloc(1, sizeof(BitVector) + (size_t)numWords * sizeof(uint32)));
  if (bv == NULL) {
    return NULL;
  }
  bv->numWords = numWords;
  bv->numBits = numWords * 32;
  return bv;
}

Bool BitVector_Resize(BitVector **bv, uint32 numBits) {
  uint32 numWords;
  if (!BitVectorRoundedWords(numBits, &numWords)) {
    return FALSE;
  }
  BitVector *old = *bv;
  if (numWords == old->numWords) {
    return TRUE;
  }
  BitVector *n =
      static_cast<BitVector *>(realloc(old, sizeof(BitVector) + (size_t)numWords * sizeof(uint32)));
  // A failed realloc leaves the old block alone, so *bv stays valid.
  if (n == NULL) {
    return FALSE;
  }
  // realloc kept the old header, so n->numWords is still the old count and the added words start
  // there.
  if (numWords > n->numWords) {
    memset(n->words + n->numWords, 0, (size_t)(numWords - n->numWords) * sizeof(uint32));
  }
  n->numWords = numWords;
  n->numBits = numWords * 32;
  *bv = n;
  return TRUE;
}

void BitVector_Free(BitVector *bv) {
  free(bv);
}
