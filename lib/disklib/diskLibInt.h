// Internals of the disk library shared by its files and tests: the handle that a
// chain carries as its owner's area, and the library's shared state.
#pragma once

#include "lib/disklib/diskLib.h"
#include "lib/misc/growBuf.h"

struct DiskChain;
struct DataCache;

// The owner's area of an open disk's chain.
struct DiskHandle {
  DiskChain *chain; // back pointer: the first word of every owner's area
  uint32 openFlags;
  uint32 numIOs;
  uint32 numSplitIOs;
  uint32 numMergedIOs;
  DataCache *cache;
  PoolCtx requestPool;
  DiskHandle *next;
};

// Bytes of the shared zero buffer that reads of absent ranges point into.
#define DISKLIB_ZERO_BUFFER_SIZE 0xA0000u

Bool DiskLib_IsInitialized(void);
// The library's shared, never-written zero buffer.
const void *DiskLib_ZeroBuffer(void);
// The disk a chain belongs to.
DiskHandle *DiskLib_HandleOfChain(DiskChain *chain);
