// The data cache between a disk handle and its chain: whole pages of the disk
// kept in memory, reads served from them, read-ahead for sequential streams, and
// every write passed straight through to the disk (write-through) while the
// cached pages are kept equal to what the disk holds. Sizes are in 512-byte
// sectors.
#pragma once

#include "lib/disklib/diskLib.h"
#include "lib/misc/iovector.h"

struct DataCacheParams {
  uint64 maxSize;  // cache capacity; 0 = no cache
  uint32 pageSize; // a power of two from 1 to 128
  uint32 minReadAhead;
  uint32 maxReadAhead;          // 0 = no read-ahead
  uint32 maxSeqReadAhead;       // runs one issue may split into; 0 = no limit
  uint32 maxReadAheadBusyCount; // read-ahead I/Os in flight; 0 is taken as 1
  uint32 seqThreshold;
  uint32 extraReadAhead;
  uint32 updateFrequency; // copied, never read
};

struct DataCachePage;

// Validates the parameters, builds the cache and attaches it to the handle. The
// page size may be lowered (to a sparse disk's grain) and is written back.
DiskLibError DataCache_Init(DiskHandle *handle, DataCacheParams *params);
// Every request answers ASYNC; the completion gets the request's status.
DiskLibError DataCache_RWv(DiskHandle *handle, IOVector *v, DiskLibCompletionCB cb, void *cbData);
// DataCache_RWv in two steps. DataCache_Judge decides once (and counts, as the
// cache counts every request it sees) how the request goes: out of range, served
// by the cache, or passed by to the layer below, which is the handle's chain
// itself (TO_CHAIN) or one a test put in (PASS). DataCache_RWvJudged then takes it
// that way. A caller that moves a TO_CHAIN read through the chain itself does
// what the cache would have done with it.
enum DataCacheWay {
  DATACACHE_SERVE,
  DATACACHE_PASS,
  DATACACHE_TO_CHAIN,
  DATACACHE_OUTOFRANGE,
};
DataCacheWay DataCache_Judge(DiskHandle *handle, const IOVector *v);
DiskLibError DataCache_RWvJudged(DiskHandle *handle, IOVector *v, DataCacheWay way,
                                 DiskLibCompletionCB cb, void *cbData);
// Detaches and frees the cache (pending read-ahead is dropped, the layer below
// drained). A handle without a cache is fine.
void DataCache_Exit(DiskHandle *handle);
// The parameters the handle's cache was built with; FALSE without a cache.
Bool DataCache_GetParams(DiskHandle *handle, DataCacheParams *params);
void DataCache_Dump(DiskHandle *handle, DataCachePage *page, const char *label);

// The layer below the cache (the handle's chain); tests put one in that
// completes requests later, to see the cache with I/O in flight. NULL puts the
// chain back.
typedef DiskLibError (*DataCacheLowerRWv)(DiskHandle *handle, IOVector *v, DiskLibCompletionCB cb,
                                          void *cbData);
void DataCache_SetLower(DataCacheLowerRWv lower);
