// Sparse extents (hosted "KDMV" and legacy "COWD"): the header probes that the
// descriptor layer asks, and the "sparse" extent back end (sparseExtentOps in
// diskLink.h). The file format and the back end's internals are in sparseInt.h.
#pragma once

#include "lib/aiomgr/aiomgr.h"
#include "lib/misc/basicTypes.h"

// TRUE and the embedded descriptor area (bytes) and capacity (sectors) when the
// hosted header at sector reads and carries its magic.
Bool SparseUtil_GetEmbeddedDescriptorArea(AIOMgrHandle *aio, uint64 sector, uint64 *offset,
                                          uint64 *size, uint64 *capacity);
// TRUE when the file starts with a legacy sparse header.
Bool SparseUtil_IsLegacySparse(AIOMgrHandle *aio, uint32 *diskNum, uint32 *numDisks);
