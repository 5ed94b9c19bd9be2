/*
 * Checks the vector operations on small buffers whose contents show where each byte came from. The
 * split tests compare both halves' counts and entries, then gather the halves to prove that no
 * byte is lost or moved. The copy tests cover ownership of entry arrays, offsets around an empty
 * entry, the zero check and overlapping sector ranges. The death tests expect a NULL buffer to end
 * the process with an assertion message.
 */
#include "lib/misc/iovector.h"

#include <cstring>
#include <gtest/gtest.h>
#include <numeric>
#include <vector>

namespace {

// Two 1024-byte buffers holding 0, 1, 2, ... so that every byte tells where it came from.
struct TwoBuffers {
  std::vector<unsigned char> a = std::vector<unsigned char>(1024);
  std::vector<unsigned char> b = std::vector<unsigned char>(1024);
  IOVector *v;
  TwoBuffers() {
    for (size_t i = 0; i < 1024; i++) {
      a[i] = (unsigned char)i;
      // The shift by 7 makes the two buffers differ at equal indexes, so mixing them up shows in a
      // comparison.
      b[i] = (unsigned char)(i + 7);
    }
    v = IOVector_Alloc(2);
    v->entries[0] = {a.data(), a.size()};
    v->entries[1] = {b.data(), b.size()};
    v->startSector = 10;
    // Four sectors of 512 bytes match the 2048 bytes of the two entries; the split tests rely on
    // this.
    v->numSectors = 4;
    v->numBytes = 2048;
    v->read = TRUE;
  }
  // Frees the record only; the vectors release the data. This still works after a split because v
  // itself stays at the same address.
  ~TwoBuffers() { IOVector_Free(v); }
};

TEST(IOVectorSplit, CutsAnEntryOrStopsAtABoundary) {
  struct Case {
    uint64 n;
    std::vector<size_t> firstLens;
    std::vector<size_t> restLens;
    size_t restOffsetInB; // where the rest's first entry starts inside b (if it is b)
  };
  const Case cases[] = {
      {3, {1024, 512}, {512}, 512}, // cut inside the second buffer
      {2, {1024}, {1024}, 0},       // exactly at the boundary: the rest is untouched
      {1, {512}, {512, 1024}, 0},   // cut inside the first buffer
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    // Each case needs a fresh vector, since a split changes the one it is given.
    TwoBuffers t;
    IOVector *first = IOVector_Split(t.v, c.n, 512);
    EXPECT_EQ(first->startSector, 10u);
    EXPECT_EQ(first->numSectors, c.n);
    EXPECT_EQ(first->numBytes, c.n * 512);
    // Ends the test on a wrong count, before the loop indexes entries that may not exist.
    ASSERT_EQ(first->numEntries, c.firstLens.size());
    for (size_t i = 0; i < c.firstLens.size(); i++) {
      EXPECT_EQ(first->entries[i].iov_len, c.firstLens[i]);
    }
    EXPECT_EQ(first->entries[0].iov_base, t.a.data());
    EXPECT_EQ(t.v->startSector, 10 + c.n);
    EXPECT_EQ(t.v->numSectors, 4 - c.n);
    EXPECT_EQ(t.v->numBytes, 2048 - c.n * 512);
    ASSERT_EQ(t.v->numEntries, c.restLens.size());
    for (size_t i = 0; i < c.restLens.size(); i++) {
      EXPECT_EQ(t.v->entries[i].iov_len, c.restLens[i]);
    }
    // A single remaining entry lies in b. In the n = 1 case the rest begins inside a, and the
    // comparison of the joined bytes covers it.
    if (c.restLens.size() == 1) {
      EXPECT_EQ(t.v->entries[0].iov_base, t.b.data() + c.restOffsetInB);
    }
    // Together the halves still hold every byte once, in order.
    std::vector<unsigned char> whole(2048), joined(2048);
    memcpy(whole.data(), t.a.data(), 1024);
    memcpy(whole.data() + 1024, t.b.data(), 1024);
    size_t got = IOVector_CopyToFlat(first->entries, first->numEntries, joined.data(), 2048);
    // The second gather continues where the first stopped, so a gap or a repeated byte between the
    // halves would show up.
    got += IOVector_CopyToFlat(t.v->entries, t.v->numEntries, joined.data() + got, 2048 - got);
    EXPECT_EQ(got, 2048u);
    EXPECT_EQ(joined, whole);
    IOVector_Free(first);
  }
}

TEST(IOVectorSplit, WholeVectorAndPlaceholders) {
  TwoBuffers t;
  // Taking all 4 sectors leaves v empty at sector 10 + 4 = 14.
  IOVector *all = IOVector_Split(t.v, 4, 512);
  EXPECT_EQ(all->numEntries, 2u);
  EXPECT_EQ(all->numBytes, 2048u);
  EXPECT_EQ(t.v->numEntries, 0u);
  EXPECT_EQ(t.v->numSectors, 0u);
  EXPECT_EQ(t.v->startSector, 14u);
  IOVector_Free(all);

  IOVector *p = IOVector_Alloc(1);
  p->entries[0] = {IOVECTOR_PLACEHOLDER_BASE, 0};
  p->startSector = 0;
  p->numSectors = 8;
  // Set from the sectors, since the entry's own length is 0. Splitting off 3 of the 8 must leave 5
  // * 512 bytes here.
  p->numBytes = 8 * 512;
  IOVector *head = IOVector_Split(p, 3, 512);
  EXPECT_EQ(head->numEntries, 1u);
  EXPECT_EQ(head->entries[0].iov_base, IOVECTOR_PLACEHOLDER_BASE);
  EXPECT_EQ(head->numBytes, 3u * 512);
  EXPECT_EQ(p->startSector, 3u);
  EXPECT_EQ(p->numSectors, 5u);
  EXPECT_EQ(p->numBytes, 5u * 512);
  EXPECT_EQ(p->entries[0].iov_base, IOVECTOR_PLACEHOLDER_BASE);
  IOVector_Free(head);
  IOVector_Free(p);
}

TEST(IOVectorCopy, CloneAndDuplicateOwnTheirEntries) {
  TwoBuffers t;
  IOVector *c = IOVector_Clone(t.v);
  c->entries[0].iov_len = 1;
  EXPECT_EQ(t.v->entries[0].iov_len, 1024u); // the clone's entries are its own
  // Only the entry array is copied; the data buffers stay shared.
  EXPECT_EQ(c->entries[1].iov_base, t.b.data());
  EXPECT_EQ(c->numBytes, 2048u);
  IOVector_Free(c);

  struct iovec room[2];
  IOVector fits;
  // Two entries in room for two is the largest count that still uses the caller's array.
  IOVector_DuplicateInto(t.v, 2, room, &fits);
  EXPECT_EQ(fits.entries, room);
  EXPECT_EQ(fits.allocEntries, nullptr);
  EXPECT_EQ(room[1].iov_len, 1024u);

  IOVector spills;
  IOVector_DuplicateInto(t.v, 1, room, &spills);
  EXPECT_NE(spills.entries, room);
  EXPECT_EQ(spills.entries, spills.allocEntries);
  EXPECT_EQ(spills.entries[1].iov_base, t.b.data());
  // The record lives on the stack, so only its separate array is freed, not the record through
  // IOVector_Free.
  free(spills.allocEntries);
}

TEST(IOVectorCopy, InOutAtOffsetsAndZeroTest) {
  unsigned char a[5] = {0}, b[0 + 1] = {0}, c[7] = {0};
  struct iovec e[3] = {{a, 5}, {b, 0}, {c, 7}}; // the empty entry is skipped
  const char *text = "abcdefghijkl";
  // 12 bytes fill a with 5 and c with 7.
  EXPECT_EQ(IOVector_CopyIn(text, 12, e, 3, 0), 12u);
  EXPECT_EQ(memcmp(a, "abcde", 5), 0);
  EXPECT_EQ(memcmp(c, "fghijkl", 7), 0);

  struct Case {
    size_t offset, len, expected;
    const char *bytes;
  };
  // The 12 bytes are read from inside a, from the start of c past the empty entry, at the last
  // byte, at the end and beyond it. Asking for 100 bytes at offset 5 yields the 7 that remain.
  const Case cases[] = {
      {3, 4, 4, "defg"}, {5, 100, 7, "fghijkl"}, {11, 1, 1, "l"}, {12, 1, 0, ""}, {40, 1, 0, ""}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.offset);
    // Zero filling ends the copied bytes with a terminator for the string comparison; at most 7 of
    // the 16 are written.
    char out[16] = {0};
    EXPECT_EQ(IOVector_CopyOut(e, 3, out, k.len, k.offset), k.expected);
    EXPECT_STREQ(out, k.bytes);
  }

  struct iovec one = {a, 5};
  IOVector v;
  // One sector of 5 bytes gives a whole word plus one tail byte, so both loops of the zero check
  // run.
  IOVector_InitSingle(&v, &one, 0, 1, 5, a, FALSE);
  EXPECT_FALSE(IOVector_IsZero(&v));
  memset(a, 0, sizeof a);
  EXPECT_TRUE(IOVector_IsZero(&v));
  a[4] = 1; // in the tail after the last whole word
  EXPECT_FALSE(IOVector_IsZero(&v));
}

TEST(IOVectorCopy, OverlapCopiesTheSharedSectors) {
  // Source: sectors 2..5 (4 x 4 bytes, shift 2), in two entries of 8 bytes.
  unsigned char s1[8], s2[8];
  for (int i = 0; i < 8; i++) {
    s1[i] = (unsigned char)('A' + i);
    s2[i] = (unsigned char)('a' + i);
  }
  IOVector *src = IOVector_Alloc(2);
  src->entries[0] = {s1, 8};
  src->entries[1] = {s2, 8};
  src->startSector = 2;
  src->numSectors = 4;
  src->numBytes = 16;
  // Destination: sectors 4..7 in one entry.
  unsigned char d[16];
  memset(d, '.', sizeof d);
  struct iovec de;
  IOVector dst;
  // The sector size of 4 agrees with the shift of 2 passed below.
  IOVector_InitSingle(&dst, &de, 4, 4, 4, d, TRUE);
  // Sectors 4 and 5 are shared, which are the 8 bytes of the source's second entry. They land at
  // the start of d, and its other 8 bytes stay dots.
  EXPECT_EQ(IOVector_CopyOverlap(src, &dst, 2), 8u);
  EXPECT_EQ(memcmp(d, "abcdefgh........", 16), 0);

  dst.startSector = 100; // nothing shared
  EXPECT_EQ(IOVector_CopyOverlap(src, &dst, 2), 0u);
  IOVector_Free(src);
}

TEST(IOVectorDeathTest, NullBuffersAreProgrammingErrors) {
  unsigned char a[4];
  struct iovec e = {a, 4};
  // Has a length but no base, so the copy reaches the check on the entry instead of skipping it as
  // empty.
  struct iovec hole = {nullptr, 4};
  EXPECT_DEATH(IOVector_CopyIn(nullptr, 4, &e, 1, 0), "ASSERT");
  EXPECT_DEATH(IOVector_CopyIn(a, 4, &hole, 1, 0), "ASSERT");
  EXPECT_DEATH(IOVector_CopyFromFlat(nullptr, 4, &e, 1), "ASSERT");
}

} // namespace
