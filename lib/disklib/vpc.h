// Virtual PC images as read-only disk extents: "vpcSparse" for dynamic images
// (a block allocation table and one bitmap per allocated block) and "vpcFlat"
// for fixed images (the sectors one to one, a footer in the last sector). The
// descriptor layer asks the probes whether a bare file is such an image and
// opens it as a one-extent disk. Every write is refused with RDONLY.
//
// The images are outside input: the dynamic header's table offset and block
// size are read (never assumed), and differencing images, images whose current
// size differs from their original size, and tables that do not cover the disk
// or lie outside the file are refused when the extent opens.
#pragma once

#include "lib/aiomgr/aiomgr.h"
#include "lib/misc/basicTypes.h"

struct DiskGeometry;

// TRUE when the file is at least 1024 bytes long and starts with a footer copy
// ("conectix") followed by a dynamic header ("cxsparse").
Bool VpcSparse_IsVpcSparse(AIOMgrHandle *aio);
// TRUE when the file is at least 512 bytes long and its last sector is the
// footer of a fixed image (disk type 2).
Bool VpcFlat_IsVpcFlat(AIOMgrHandle *aio);
// The C/H/S geometry Virtual PC gives a disk of capacity sectors.
void Vpc_Geometry(uint64 capacity, DiskGeometry *geometry);
