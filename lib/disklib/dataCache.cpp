#include "lib/disklib/dataCache.h"

DiskLibError DataCache_Init(DiskHandle *, const DataCacheParams *) {
  return DISKLIBERR_SUCCESS;
}

void DataCache_Exit(DiskHandle *) {}
