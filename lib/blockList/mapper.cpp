// The mapper layer: the registry of back ends, and the protocol operations that
// walk a back end's map from offset 0 to the file's size into the map record the
// client indexes. The walk is bounded: every entry must move the offset on, and
// a map of more than MAPPER_MAX_EXTENTS extents is refused.
#include "lib/blockList/mapper.h"
#include "lib/blockList/blockListInt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/user/log.h"

namespace {

// What the client holds as its opaque state. It points at the back end directly, so later changes
// to the registry do not affect a state already made; the table must outlive it.
struct MapperState {
  const MapperBackend *backend;
};

std::mutex mapperLock;

// Front first: what Mapper_RegisterBackend adds is found before the built-in ones.
std::vector<const MapperBackend *> &MapperBackends() {
  // Built on first use and shared by the whole process. The callers hold mapperLock while they use
  // the reference.
  static std::vector<const MapperBackend *> backends = {&fileMapperBackend, &slaveMapperBackend};
  return backends;
}

const MapperBackend *MapperFind(const char *name) {
  std::lock_guard<std::mutex> guard(mapperLock);
  for (const MapperBackend *b : MapperBackends()) {
    if (name != NULL && strcmp(b->name, name) == 0) {
      return b;
    }
  }
  return NULL;
}

const MapperBackend *MapperOf(void *state) {
  return static_cast<MapperState *>(state)->backend;
}

// Calls the back end in the order the map text has: size, extents, then properties. On failure the
// record may be partly filled; Mapper_GetMap clears its lists.
BlockListStatus MapperWalk(const MapperBackend *b, void *handle, BlockListMapRecord *map) {
  BlockListStatus st = b->size(handle, &map->size);
  if (st != BLOCKLIST_SUCCESS) {
    return st;
  }
  // Holds positions in map->luns rather than pointers, as the vector may move its elements when it
  // grows.
  std::map<std::string, size_t> lunIndex;
  uint64 offset = 0;
  size_t count = 0;
  while (offset < map->size) {
    if (count >= MAPPER_MAX_EXTENTS) {
      Log("MSW: Map holds more than %u extents.\n", (unsigned)MAPPER_MAX_EXTENTS);
      return BLOCKLIST_ERR_RPC;
    }
    MapperEntry e = {};
    st = b->nextEntry(handle, offset, &e);
    // A length of 0 would ask for the same offset again, and a sum beyond UINT64_MAX would wrap
    // back to a low one. An entry may still pass the file's size; that simply ends the loop.
    if (st == BLOCKLIST_SUCCESS && (e.length == 0 || e.length > UINT64_MAX - offset)) {
      Log("MSW: Map entry at %llu has a length of %llu.\n", (unsigned long long)offset,
          (unsigned long long)e.length);
      st = BLOCKLIST_ERR_RPC;
    }
    if (st != BLOCKLIST_SUCCESS) {
      Log("GetMap returned error %d: Map past end?\n", (int)st);
      return st;
    }
    // Ends the name whatever the back end wrote, before it is used as a string.
    e.lunName[sizeof e.lunName - 1] = '\0';
    // Room for 107 characters, the slash, an int of up to 11 characters and the NUL: 120 of 124
    // bytes.
    char id[sizeof e.lunName + 16];
    snprintf(id, sizeof id, "%s/%d", e.lunName, e.protocol);
    auto found = lunIndex.find(id);
    if (found == lunIndex.end()) {
      found = lunIndex.emplace(id, map->luns.size()).first;
      BlockListMapLun lun;
      lun.id = id;
      // The entry's own protocol number stays in the id only: "lunB/2" has protocol 1 here too.
      lun.protocol = 1;
      map->luns.push_back(lun);
    }
    map->luns[found->second].extents.push_back({offset, e.lunOffset, e.length});
    offset += e.length;
    count++;
  }
  char **keys = NULL;
  st = b->propertyKeys(handle, &keys);
  // Stops at the first value that fails, and that status becomes the result. A key without a value
  // is kept with an empty one.
  for (char **k = keys; st == BLOCKLIST_SUCCESS && k != NULL && *k != NULL; k++) {
    char *value = NULL;
    st = b->propertyValue(handle, *k, &value);
    if (st == BLOCKLIST_SUCCESS) {
      map->properties.emplace_back(*k, value != NULL ? value : "");
    }
    free(value);
  }
  return st;
}

} // namespace

void Mapper_RegisterBackend(const MapperBackend *backend) {
  std::lock_guard<std::mutex> guard(mapperLock);
  std::vector<const MapperBackend *> &backends = MapperBackends();
  backends.insert(backends.begin(), backend);
}

// Looks for the table's address, not its name, so a back end of the same name stays. FALSE means
// it was not registered.
Bool BlockListInt_UnregisterMapper(const MapperBackend *backend) {
  std::lock_guard<std::mutex> guard(mapperLock);
  std::vector<const MapperBackend *> &backends = MapperBackends();
  auto it = std::find(backends.begin(), backends.end(), backend);
  if (it == backends.end()) {
    return FALSE;
  }
  backends.erase(it);
  return TRUE;
}

// Sets *state only on success. Each state must later go to Mapper_Done once, which balances the
// back end's init.
BlockListStatus Mapper_Init(const char *backendName, const char *argument, const char *,
                            const char *, void **state) {
  const MapperBackend *b = MapperFind(backendName);
  if (b == NULL) {
    Log("No backend known with name %s\n", backendName != NULL ? backendName : "(none)");
    return BLOCKLIST_ERR_BADARG;
  }
  BlockListStatus st = b->init(argument);
  if (st != BLOCKLIST_SUCCESS) {
    Log("Could not initialize mapper backend\n");
    return st;
  }
  MapperState *s = new MapperState;
  s->backend = b;
  *state = s;
  return BLOCKLIST_SUCCESS;
}

void Mapper_Done(void *state) {
  if (state == NULL) {
    return;
  }
  // The back end is reached through the state, so done must run before the delete.
  MapperOf(state)->done();
  delete static_cast<MapperState *>(state);
}

// perror takes its text from errno, so the call must come before anything else changes it.
void Mapper_ReportError(BlockListStatus, const char *label) {
  perror(label);
}

// Resets the record first, so one that still holds a handle must be released before it is passed
// in again. On success the record keeps the handle for Mapper_Renew and Mapper_Release.
BlockListStatus Mapper_GetMap(void *state, int mapType, const char *name, BlockListMapRecord *map) {
  const MapperBackend *b = MapperOf(state);
  Log("MSW: Getting Map for %s\n", name);
  *map = BlockListMapRecord();
  map->blockSize = 512;
  // At least one byte is asked for, since a NULL mapperHandle means that there is no handle.
  void *handle = Util_SafeCalloc(1, b->handleSize > 0 ? b->handleSize : 1);
  BlockListStatus st = b->open(name, mapType == BLOCKLIST_MAP_VIRTDISK, handle);
  if (st == BLOCKLIST_SUCCESS) {
    st = MapperWalk(b, handle, map);
    if (st == BLOCKLIST_SUCCESS) {
      map->mapperHandle = handle;
      Log("MSW: Get Map returning status: %d\n", 0);
      return BLOCKLIST_SUCCESS;
    }
    // Release runs only after a successful open; a back end whose open fails has to clean up by
    // itself.
    b->release(handle);
  }
  free(handle);
  map->luns.clear();
  map->properties.clear();
  Log("MSW: Get Map returning status: %d after error\n", (int)st);
  map->status = st;
  return st;
}

BlockListStatus Mapper_Release(void *state, BlockListMapRecord *map) {
  if (map->mapperHandle == NULL) {
    return BLOCKLIST_ERR_BADHANDLE;
  }
  BlockListStatus st = MapperOf(state)->release(map->mapperHandle);
  if (st == BLOCKLIST_SUCCESS) {
    Log("MSW: Release request for handle %p processed\n", map->mapperHandle);
  }
  // The back end let go of everything the handle held, whatever it answered.
  free(map->mapperHandle);
  // A second release finds NULL and answers BLOCKLIST_ERR_BADHANDLE instead of freeing twice.
  map->mapperHandle = NULL;
  return st;
}

BlockListStatus Mapper_Renew(void *state, BlockListMapRecord *map) {
  if (map->mapperHandle == NULL) {
    return BLOCKLIST_ERR_BADHANDLE;
  }
  Log("Renewing lease for handle %p\n", map->mapperHandle);
  return MapperOf(state)->renew(map->mapperHandle);
}

const BlockListProtocolOps mapperProtocolOps = {
    Mapper_Init, Mapper_Done, Mapper_ReportError, Mapper_GetMap, Mapper_Release, Mapper_Renew,
};
