// What the block-list harnesses share: a map is asked for, and when the client
// keeps it, its LUNs are opened and closed, offsets across it are mapped and its
// properties read, with the checks the client promises: every byte of the file
// maps to a run that ends within the file, the last byte to a run of one, and
// nothing at or past the end.
#pragma once

#include <cstdlib>

#include "fuzz/fuzzUtil.h"
#include "lib/blockList/blockList.h"

namespace fuzz {

inline uint32 BlockListOpenLun(BlockListHandle *, uint32, const char *, void **handle) {
  *handle = nullptr;
  return 0;
}

inline uint32 BlockListCloseLun(BlockListHandle *, uint32, const char *, void *) {
  return 0;
}

inline void BlockListDrive(BlockListClient *client, const char *name, int mapType) {
  BlockListHandle *h = nullptr;
  if (BlockList_GetMap(client, name, mapType, 0, BlockListOpenLun, BlockListCloseLun, &h) !=
      BLOCKLIST_SUCCESS) {
    return;
  }
  FUZZ_CHECK(BlockList_StartIO(h) == BLOCKLIST_SUCCESS);
  uint64 size = BlockList_GetSize(h);
  FUZZ_CHECK(size > 0);
  const uint64 probes[] = {0, size / 3, size / 2, size - 1, size, size + 1, UINT64_MAX};
  for (uint64 offset : probes) {
    void *lun = nullptr;
    uint64 lunOffset = 0, length = 0;
    BlockListStatus st = BlockList_Map(h, offset, &lun, &lunOffset, &length);
    if (offset >= size) {
      FUZZ_CHECK(st == BLOCKLIST_ERR_BEYONDEND);
      continue;
    }
    FUZZ_CHECK(st == BLOCKLIST_SUCCESS);
    FUZZ_CHECK(length >= 1 && length <= size - offset);
    FUZZ_CHECK(offset != size - 1 || length == 1);
  }
  char **keys = BlockList_GetPropertyKeys(h);
  for (char **k = keys; *k != nullptr; k++) {
    char *value = BlockList_GetProperty(h, *k);
    FUZZ_CHECK(value != nullptr);
    free(value);
    free(*k);
  }
  free(keys);
  FUZZ_CHECK(BlockList_EndIO(h) == BLOCKLIST_SUCCESS);
  BlockList_Release(client, h);
}

} // namespace fuzz
