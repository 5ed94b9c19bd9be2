// What a protocol slot of the block-list client is made of: six operations and
// the map record that its get-map operation fills. The mappers (mapper.h) fill
// the "file", "slave" and "brenn" slots; a map service of another kind would
// register its own table with BlockList_RegisterProtocol.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/blockList/blockList.h"

struct BlockListMapExtent {
  uint64 fileOffset;
  uint64 lunOffset;
  uint64 length;
};

struct BlockListMapLun {
  std::string id;  // the LUN's name, a slash and its protocol number
  uint32 protocol; // the mappers set 1
  std::vector<BlockListMapExtent> extents;
};

struct BlockListMapRecord {
  BlockListStatus status = BLOCKLIST_SUCCESS;
  std::vector<std::pair<std::string, std::string>> properties; // in the map's order
  void *mapperHandle = nullptr;
  uint64 size = 0; // of the mapped file, bytes
  uint32 blockSize = 512;
  std::vector<BlockListMapLun> luns;
};

struct BlockListProtocolOps {
  BlockListStatus (*init)(const char *slotName, const char *host, const char *protocol,
                          const char *params, void **state);
  void (*done)(void *state);
  void (*reportError)(BlockListStatus status, const char *label);
  BlockListStatus (*getMap)(void *state, int mapType, const char *name, BlockListMapRecord *map);
  BlockListStatus (*release)(void *state, BlockListMapRecord *map);
  BlockListStatus (*renew)(void *state, BlockListMapRecord *map);
};
