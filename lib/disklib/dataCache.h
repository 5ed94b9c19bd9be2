// The data cache between a disk handle and its chain. The page cache itself
// arrives with its own module; until then DataCache_Init attaches no cache and
// every request goes straight to the chain.
#pragma once

#include "lib/disklib/diskLib.h"

struct DataCacheParams {
  uint64 maxSize;
  uint32 pageSize;
  uint32 minReadAhead;
  uint32 maxReadAhead;
  uint32 maxSeqReadAhead;
  uint32 maxReadAheadBusyCount;
  uint32 seqThreshold;
  uint32 extraReadAhead;
  uint32 updateFrequency;
};

DiskLibError DataCache_Init(DiskHandle *handle, const DataCacheParams *params);
void DataCache_Exit(DiskHandle *handle);
