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

struct DiskExtent;
// Where a read of sectors [sector, sector + count) of a sparse extent lies when
// the extent's own data path would move it with one transfer: one run of grains
// that this file holds back to back, under a table in memory, with no allocation
// in flight over them and no data key. TRUE with the file and the run's byte
// offset in it; FALSE when the read must take the extent's usual way. Nothing
// changes either way.
Bool Sparse_MapRead(DiskExtent *extent, uint64 sector, uint64 count, AIOMgrHandle **aio,
                    uint64 *offset);
