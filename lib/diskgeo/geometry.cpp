// Geometry rules: IDE disks use 16 heads and 63 sectors with at most 16383
// cylinders; SCSI disks step from 64/32 to 128/32 to 255/63 while the cylinders
// would reach 1024.
#include "lib/diskgeo/geometry.h"

namespace {

enum { GEO_IDE = 1, GEO_BUSLOGIC = 2, GEO_LSILOGIC = 3, GEO_LEGACYBRENN = 4 };

// Clamps while still in 64 bits; narrowing first would wrap a huge quotient into a small cylinder
// count.
uint32 GeometryCylinders(uint64 capacity, uint64 perCylinder, uint64 limit) {
  uint64 c = capacity / perCylinder;
  return c > limit ? (uint32)limit : (uint32)c;
}

// Tries each shape in turn: 2097152 sectors give 1024 cylinders at 64/32, so 128/32 is used with
// 512. The last shape has no further step, so its count may pass 1024.
void GeometryScsi(uint64 capacity, DiskGeometry *g) {
  g->heads = 64;
  g->sectors = 32;
  uint64 c = capacity / 2048;
  if (c >= 1024) {
    g->heads = 128;
    c = capacity / 4096;
    if (c >= 1024) {
      g->heads = 255;
      g->sectors = 63;
      c = capacity / 16065;
    }
  }
  g->cylinders = c > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32)c;
}

} // namespace

Bool Geometry_Compute(uint32 adapterType, uint64 capacity, DiskGeometry *g) {
  switch (adapterType) {
  case GEO_IDE:
    g->heads = 16;
    g->sectors = 63;
    g->cylinders = GeometryCylinders(capacity, 1008, 16383);
    break;
  case GEO_BUSLOGIC:
  case GEO_LSILOGIC:
  case GEO_LEGACYBRENN:
    GeometryScsi(capacity, g);
    break;
  default:
    return FALSE;
  }
  // Heads and sectors are already set when this fails; an unknown adapter type leaves g untouched.
  if (g->cylinders == 0) {
    return FALSE;
  }
  return (uint64)g->cylinders * g->heads * g->sectors <= capacity;
}

Bool Geometry_ComputeLegacy(uint32 adapterType, uint64 capacity, uint32 *wholeCapacity,
                            DiskGeometry *g) {
  switch (adapterType) {
  case GEO_IDE:
    // 0xFBFC10 is 16383 * 1008. From there on the cylinders stay at 16383 and the capacity is
    // reported uncut; below it, 2000000 becomes 1984 cylinders and 1999872 sectors.
    if (capacity >= 0xFBFC10ull) {
      g->cylinders = 16383;
      g->heads = 16;
      g->sectors = 63;
      *wholeCapacity = (uint32)capacity;
      return TRUE;
    }
    g->heads = 16;
    g->sectors = 63;
    g->cylinders = (uint32)(capacity / 1008);
    break;
  case GEO_BUSLOGIC:
    GeometryScsi(capacity, g);
    break;
  default:
    return FALSE;
  }
  *wholeCapacity = (uint32)((uint64)g->heads * g->cylinders * g->sectors);
  return g->cylinders != 0;
}
