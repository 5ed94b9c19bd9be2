// Disk geometry: the cylinder/head/sector shape a virtual disk shows the guest's
// BIOS, derived from the capacity (512-byte sectors) and the adapter type
// (1 ide, 2 buslogic, 3 lsilogic, 4 legacyBrenn).
#pragma once

#include "lib/misc/basicTypes.h"

struct DiskGeometry {
  uint32 cylinders;
  uint32 heads;
  uint32 sectors;
};

// FALSE when no cylinder fits, or for an adapter type outside 1-4.
Bool Geometry_Compute(uint32 adapterType, uint64 capacity, DiskGeometry *geometry);
// The legacy rules (ide and buslogic only; FALSE for any other type); the
// capacity cut down to whole cylinders goes to *wholeCapacity.
Bool Geometry_ComputeLegacy(uint32 adapterType, uint64 capacity, uint32 *wholeCapacity,
                            DiskGeometry *geometry);
