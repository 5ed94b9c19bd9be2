// The mapper layer: the operations of the client's "file", "slave" and "brenn"
// slots, handed on to the mapper back end that bears the slot's name. FileMapper
// reads maps from a map file, SlaveMapper from the output of the mapping program
// lunquery; both read the same map text (mapFile.h). No back end is named
// "brenn", so that slot fails to initialise.
#pragma once

#include <cstddef>

#include "lib/blockList/blockListProto.h"

// The longest LUN name of the map text.
#define MAPPER_LUN_NAME_MAX 107

struct MapperEntry {
  char lunName[MAPPER_LUN_NAME_MAX + 1];
  int protocol;
  uint64 lunOffset;
  uint64 length;
};

// A back end. Its handle record (handleSize bytes, zeroed) is allocated by
// Mapper_GetMap and freed after release; release frees whatever the handle holds,
// whatever it answers.
struct MapperBackend {
  const char *name;
  BlockListStatus (*init)(const char *argument);
  BlockListStatus (*open)(const char *name, Bool virtualDisk, void *handle);
  BlockListStatus (*size)(void *handle, uint64 *size);
  BlockListStatus (*nextEntry)(void *handle, uint64 offset, MapperEntry *entry);
  BlockListStatus (*renew)(void *handle);
  // The keys stay the handle's; the value is a new string (NULL: no such key).
  BlockListStatus (*propertyKeys)(void *handle, char ***keys);
  BlockListStatus (*propertyValue)(void *handle, const char *key, char **value);
  BlockListStatus (*release)(void *handle);
  void (*done)(void);
  size_t handleSize;
};

extern const MapperBackend fileMapperBackend;
extern const MapperBackend slaveMapperBackend;

// Adds a back end in front of the others, so that its name is found first. The
// table stays the caller's and must outlive the registration.
void Mapper_RegisterBackend(const MapperBackend *backend);

// The protocol operations, in the client's slot order.
BlockListStatus Mapper_Init(const char *backendName, const char *argument, const char *,
                            const char *, void **state);
void Mapper_Done(void *state);
void Mapper_ReportError(BlockListStatus status, const char *label);
BlockListStatus Mapper_GetMap(void *state, int mapType, const char *name, BlockListMapRecord *map);
BlockListStatus Mapper_Release(void *state, BlockListMapRecord *map);
BlockListStatus Mapper_Renew(void *state, BlockListMapRecord *map);

extern const BlockListProtocolOps mapperProtocolOps;

// A map holds at most this many extents; a longer one is refused before any
// table is made for it.
#define MAPPER_MAX_EXTENTS (4u << 20)
