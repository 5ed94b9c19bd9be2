/*
 * Feeds tables of adapter type and capacity to the two geometry functions and compares the result
 * flag and the shape. Each table row starts from a zeroed DiskGeometry, so a failing row also
 * shows which fields were set before the failure. Adapter types that a function refuses are
 * checked apart from the tables, by their result alone.
 */
#include "lib/diskgeo/geometry.h"

#include <gtest/gtest.h>

namespace {

TEST(Geometry, ComputeForEachAdapterFamily) {
  struct Case {
    uint32 adapter;
    uint64 capacity;
    Bool ok;
    uint32 c, h, s;
  };
  // The sizes sit on the edges: 1007 is one sector short of an IDE cylinder, and 2097152 is the
  // first size that leaves 64/32.
  const Case cases[] = {
      {1, 1007, FALSE, 0, 16, 63},          {1, 1008, TRUE, 1, 16, 63},
      {1, 33554432, TRUE, 16383, 16, 63},   // clamped
      {1, 1ull << 45, TRUE, 16383, 16, 63}, // beyond 32 bits, clamped too
      {3, 2047, FALSE, 0, 64, 32},          {3, 2048, TRUE, 1, 64, 32},
      {3, 2097152, TRUE, 512, 128, 32},     {3, 16777216, TRUE, 1044, 255, 63},
      {2, 16777216, TRUE, 1044, 255, 63},   {4, 4096, TRUE, 2, 64, 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.adapter << "/" << c.capacity);
    DiskGeometry g = {};
    EXPECT_EQ(Geometry_Compute(c.adapter, c.capacity, &g), c.ok);
    EXPECT_EQ(g.cylinders, c.c);
    EXPECT_EQ(g.heads, c.h);
    EXPECT_EQ(g.sectors, c.s);
  }
  DiskGeometry g;
  EXPECT_FALSE(Geometry_Compute(0, 1 << 20, &g));
  EXPECT_FALSE(Geometry_Compute(5, 1 << 20, &g));
}

TEST(Geometry, ComputeLegacyCutsToWholeCylinders) {
  struct Case {
    uint32 adapter;
    uint64 capacity;
    Bool ok;
    uint32 whole, c, h, s;
  };
  const Case cases[] = {
      {1, 20000000, TRUE, 20000000, 16383, 16, 63},
      {1, 2000000, TRUE, 1999872, 1984, 16, 63},
      {1, 1000, FALSE, 0, 0, 16, 63},
      {2, 2097152, TRUE, 2097152, 512, 128, 32},
      {2, 5000, TRUE, 4096, 2, 64, 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.adapter << "/" << c.capacity);
    DiskGeometry g = {};
    // Starts at a value no row expects, so the row with 0 proves that the function stored it.
    uint32 whole = 7;
    EXPECT_EQ(Geometry_ComputeLegacy(c.adapter, c.capacity, &whole, &g), c.ok);
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(g.cylinders, c.c);
    EXPECT_EQ(g.heads, c.h);
    EXPECT_EQ(g.sectors, c.s);
  }
  uint32 whole;
  DiskGeometry g;
  EXPECT_FALSE(Geometry_ComputeLegacy(3, 1 << 20, &whole, &g));
}

} // namespace
