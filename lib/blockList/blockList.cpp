// The block-list client: protocol slots, the checks and tables that turn a map
// service's answer into a handle, the LUN life cycle through the caller's
// callbacks, offset translation, and the status texts.
//
// A map is kept only when its extents, sorted by file offset, start at 0, follow
// each other without a gap or an overlap and end exactly at the mapped size;
// BlockList_Map relies on that and searches the sorted start offsets.
#include "lib/blockList/blockList.h"
#include "lib/blockList/blockListInt.h"
#include "lib/blockList/blockListProto.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/blockList/mapper.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

namespace {

// A handle starts as MAPPED. StartIO moves MAPPED or ENDED to STARTED, and EndIO moves STARTED or
// CLOSED to ENDED, so I/O can be started again. A failed StartIO or a failed renewal leads to
// CLOSED, from which EndIO is the way back.
enum {
  BLOCKLIST_STATE_MAPPED = 0,
  BLOCKLIST_STATE_STARTED = 1,
  BLOCKLIST_STATE_ENDED = 2,
  BLOCKLIST_STATE_CLOSED = 3,
};

// A NULL shortText makes BlockList_ShortText answer with its fallback text.
struct BlockListText {
  const char *longText;
  const char *shortText;
};

// Indexed by the status value, so the order of the rows is fixed by the numbers of the status
// codes, and a new code needs its row at the same position.
const BlockListText blockListTexts[] = {
    {"", "success"},
    {"Unspecified error", "generic error"},
    {"Connect to RPC server failed", "could not connect to server"},
    {"RPC Protocol version mismatch", "protocol version mismatch"},
    {"No file/virt. disk/datastore with the specified name exists", "no such file or virtual disk"},
    {"Specified file/virt disk is locked exclusively by another process or virtual machine",
     "file or virtual disk is locked"},
    {"Operation timed out", "RPC request timed out"},
    {"Invalid block list handle", "invalid block list handle"},
    {"The specified request is invalid", NULL},
    {"Block list lease expired already", "block lease has expired"},
    {"Invalid RPC reply received", "invalid reply from server"},
    {"Block map does not describe all blocks", "server returned an incomplete block map"},
    {"Out of memory", "out of memory"},
    {"Invalid map type (file or virt. disk expected)", "invalid map type (file/raw/virtdisk)"},
    {"RPC communication failure", "generic RPC failure"},
    {"Lease renewal failed", "could not renew block list"},
    {"Need to call EndIO before attempting this operation",
     "block list I/O not ended (call endio)"},
    {"StartIO has been called successfully on this handle already",
     "block list I/O was already started"},
    {"One LUN could not be opened", "one or more LUNs could not be opened"},
    {"One LUN could not be closed", "one or more LUNs could not be closed"},
    {"Specified offset is beyond the end of the file/virt. disk",
     "mapping attempt beyond the end of the map"},
    {"Attempt to map a file that is not handled by the halcor (no Fs_FileHandleID for it)", NULL},
    {"Could not open entire COW hierarchy (redo logs/base disk missing or corrupted?)",
     "not a valid COW hierarchy"},
    {"Backend is not initialized", NULL},
    {"Invalid argument in initialization", NULL},
    {"Attempt to initialize more than once", NULL},
    {"Invalid SCSI disk ID specified", NULL},
};

// Indexed by slot, in step with blockListSlots. The name is also handed to the protocol's init
// function.
const char *const blockListSlotNames[BLOCKLIST_PROTO_COUNT] = {
    "empty", "file", "onc", "corvel", "slave", "brenn",
};

// Guards blockListSlots. It is not recursive, so code that holds it must read the array directly
// and not call BlockListSlotOps.
std::mutex slotLock;
// NULL marks a slot without a protocol: BlockList_Init refuses it, and BlockList_RegisterProtocol
// can fill it if it lies above BLOCKLIST_PROTO_DEFAULT.
const BlockListProtocolOps *blockListSlots[BLOCKLIST_PROTO_COUNT] = {
    NULL, &mapperProtocolOps, NULL, NULL, &mapperProtocolOps, &mapperProtocolOps,
};

struct BlockListLunEntry {
  uint32 protocol;
  std::string id;
  void *handle;
  // Decides whether the LUN gets closed. The handle cannot tell, since its value is up to the open
  // callback.
  bool open;
};

// One run of bytes: length bytes at fileOffset in the file lie at lunOffset of the LUN whose index
// in the handle's luns is lun.
struct BlockListExtentEntry {
  uint64 fileOffset;
  uint64 lunOffset;
  uint64 length;
  uint32 lun;
};

Bool BlockListSlotValid(int slot) {
  return slot >= 0 && slot < BLOCKLIST_PROTO_COUNT;
}

// Accepts numbers out of range, so that a refused slot can still be logged.
const char *BlockListSlotName(int slot) {
  return BlockListSlotValid(slot) ? blockListSlotNames[slot] : "unknown";
}

// The pointer is used after the lock is released, and clients hold on to it, so a registered ops
// table has to stay valid until the last client using it has exited.
const BlockListProtocolOps *BlockListSlotOps(int slot) {
  std::lock_guard<std::mutex> guard(slotLock);
  return BlockListSlotValid(slot) ? blockListSlots[slot] : NULL;
}

} // namespace

// Keeps its own ops pointer from BlockList_Init on, so unregistering the slot later does not
// change an existing client. The protocol's init fills state, and the other operations get it
// back.
struct BlockListClient {
  int slot;
  const BlockListProtocolOps *ops;
  void *state;
};

struct BlockListHandle {
  BlockListLunOpenFunc openLun;
  BlockListLunCloseFunc closeLun;
  // Kept after the tables are built, because renewing and releasing pass the record back to the
  // protocol.
  BlockListMapRecord map;
  std::vector<BlockListLunEntry> luns;
  // Entry i is extents[i].fileOffset; both lists must stay sorted and of equal length.
  std::vector<uint64> starts; // the extents' file offsets, for the search
  std::vector<BlockListExtentEntry> extents;
  std::atomic<int> state{BLOCKLIST_STATE_MAPPED};
  uintptr_t userData = 0;
  // keys[i] belongs to values[i].
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

namespace {

// The tables of a map the service answered with; the reason of a refusal.
BlockListStatus BlockListBuild(BlockListHandle *h, const char **reason) {
  // Every refusal sets the reason for the caller to log. The handle may then be partly filled, and
  // the caller deletes it.
  const BlockListMapRecord &map = h->map;
  if (map.luns.empty()) {
    Log("Protocol Error detected (No mappings specified)\n");
    *reason = "Could not build LUN table";
    return BLOCKLIST_ERR_BADREPLY;
  }
  // Counted over all LUNs first, so that the limit is checked before any table is allocated.
  size_t count = 0;
  for (const BlockListMapLun &lun : map.luns) {
    count += lun.extents.size();
  }
  if (count > MAPPER_MAX_EXTENTS || map.blockSize == 0) {
    *reason = "Could not build extent table";
    return BLOCKLIST_ERR_BADREPLY;
  }
  h->luns.reserve(map.luns.size());
  h->extents.reserve(count);
  for (const BlockListMapLun &lun : map.luns) {
    // The position this LUN is about to take. Sorting moves the extents but not the LUNs, so the
    // index stays right.
    uint32 index = (uint32)h->luns.size();
    h->luns.push_back({lun.protocol, lun.id, NULL, false});
    for (const BlockListMapExtent &e : lun.extents) {
      h->extents.push_back({e.fileOffset, e.lunOffset, e.length, index});
    }
  }
  // The service may list extents LUN by LUN, in any file order. The check below needs them by file
  // offset.
  std::sort(h->extents.begin(), h->extents.end(),
            [](const BlockListExtentEntry &a, const BlockListExtentEntry &b) {
              return a.fileOffset != b.fileOffset ? a.fileOffset < b.fileOffset
                                                  : a.length < b.length;
            });
  // The end of what is covered so far, which the next extent must start at. With a size of 150,
  // extents of 100 bytes at 0 and 50 at 100 move it from 0 to 100 to 150 and pass. A second extent
  // at 120 would leave a gap and one at 80 would overlap, so both are refused.
  uint64 end = 0;
  for (const BlockListExtentEntry &e : h->extents) {
    // The two comparisons with UINT64_MAX keep the sums from wrapping: fileOffset + length just
    // below, and the LUN offset that BlockList_Map computes later.
    if (e.fileOffset != end || e.length == 0 || e.length > UINT64_MAX - e.fileOffset ||
        e.length > UINT64_MAX - e.lunOffset) {
      *reason = "Incomplete mapping received";
      return BLOCKLIST_ERR_INCOMPLETE;
    }
    end = e.fileOffset + e.length;
  }
  // A map of size 0 is refused too: it has either no extents or an end above 0.
  if (h->extents.empty() || end != map.size) {
    *reason = "Incomplete mapping received";
    return BLOCKLIST_ERR_INCOMPLETE;
  }
  h->starts.reserve(h->extents.size());
  for (const BlockListExtentEntry &e : h->extents) {
    h->starts.push_back(e.fileOffset);
  }
  for (const auto &p : map.properties) {
    h->keys.push_back(p.first);
    h->values.push_back(p.second);
  }
  return BLOCKLIST_SUCCESS;
}

// Closes the LUNs that are open, from the last one down.
void BlockListCloseBack(BlockListHandle *h, size_t below) {
  // The index is lowered inside the test, since an unsigned one can never be below 0. With below =
  // 3 it visits 2, 1 and 0; with below = 0 it visits nothing.
  for (size_t i = below; i-- > 0;) {
    BlockListLunEntry &lun = h->luns[i];
    if (lun.open) {
      h->closeLun(h, lun.protocol, lun.id.c_str(), lun.handle);
      // Keeps a later EndIO from closing this LUN a second time.
      lun.open = false;
    }
  }
}

} // namespace

const char *BlockList_ErrorText(BlockListStatus status) {
  // Status 0 is left out, so success has no long text and gets the fallback, whereas
  // BlockList_ShortText answers "success".
  if (status >= 1 && status < ARRAYSIZE(blockListTexts)) {
    return blockListTexts[status].longText;
  }
  return "Unknown error code";
}

const char *BlockList_ShortText(BlockListStatus status) {
  if (status < ARRAYSIZE(blockListTexts) && blockListTexts[status].shortText != NULL) {
    return blockListTexts[status].shortText;
  }
  return "undefined error code";
}

BlockListStatus BlockList_RegisterProtocol(int slot, const BlockListProtocolOps *ops) {
  std::lock_guard<std::mutex> guard(slotLock);
  // The range is checked before the slot is used as an index, here and in the log call further
  // down.
  if (slot <= BLOCKLIST_PROTO_DEFAULT || slot >= BLOCKLIST_PROTO_COUNT || ops == NULL) {
    Log("Protocol %s is not supported\n", BlockListSlotName(slot));
    return BLOCKLIST_ERR_PROTOCOL;
  }
  // A taken slot is not replaced; it has to be unregistered first.
  if (blockListSlots[slot] != NULL) {
    Log("Protocol %s is already registered\n", blockListSlotNames[slot]);
    return BLOCKLIST_ERR_PROTOCOL;
  }
  blockListSlots[slot] = ops;
  return BLOCKLIST_SUCCESS;
}

Bool BlockListInt_UnregisterProtocol(int slot) {
  std::lock_guard<std::mutex> guard(slotLock);
  // The slots served by the built-in mapper protocol cannot be emptied.
  if (!BlockListSlotValid(slot) || blockListSlots[slot] == NULL ||
      blockListSlots[slot] == &mapperProtocolOps) {
    return FALSE;
  }
  blockListSlots[slot] = NULL;
  return TRUE;
}

BlockListStatus BlockList_Init(int slot, const char *host, const char *protocol, const char *params,
                               BlockListClient **client) {
  // The default means the corvel slot if a protocol is registered there, and the slave slot
  // otherwise.
  if (slot == BLOCKLIST_PROTO_DEFAULT) {
    slot = BlockListSlotOps(BLOCKLIST_PROTO_CORVEL) != NULL ? BLOCKLIST_PROTO_CORVEL
                                                            : BLOCKLIST_PROTO_SLAVE;
  }
  const BlockListProtocolOps *ops = BlockListSlotOps(slot);
  if (ops == NULL) {
    Log("Protocol %s is not supported\n", BlockListSlotName(slot));
    return BLOCKLIST_ERR_PROTOCOL;
  }
  BlockListClient *c = new BlockListClient;
  c->slot = slot;
  c->ops = ops;
  c->state = NULL;
  // If this fails, done is not called and the caller's pointer is left untouched, so init has to
  // clean up after itself.
  BlockListStatus st = ops->init(blockListSlotNames[slot], host, protocol, params, &c->state);
  if (st != BLOCKLIST_SUCCESS) {
    delete c;
    return st;
  }
  *client = c;
  return BLOCKLIST_SUCCESS;
}

void BlockList_Exit(BlockListClient *client) {
  if (client == NULL) {
    return;
  }
  // Releasing or renewing a handle needs the client's ops and state, so handles must be released
  // before this.
  client->ops->done(client->state);
  delete client;
}

BlockListStatus BlockList_GetMap(BlockListClient *client, const char *name, int mapType,
                                 uintptr_t userData, BlockListLunOpenFunc openLun,
                                 BlockListLunCloseFunc closeLun, BlockListHandle **handle) {
  const char *reason = NULL;
  BlockListStatus st = BLOCKLIST_SUCCESS;
  BlockListHandle *h = NULL;
  if (mapType != BLOCKLIST_MAP_FILE && mapType != BLOCKLIST_MAP_VIRTDISK) {
    reason = "Invalid map type";
    st = BLOCKLIST_ERR_MAPTYPE;
  } else {
    h = new BlockListHandle;
    h->openLun = openLun;
    h->closeLun = closeLun;
    h->userData = userData;
    // A failure here means there is no map to give back, so release is called only when a map
    // arrived and was then refused.
    st = client->ops->getMap(client->state, mapType, name, &h->map);
    if (st != BLOCKLIST_SUCCESS) {
      Log("%s: %s.\n", "Could not get block layout", BlockList_ShortText(st));
      reason = "RPC call failed";
    } else {
      st = BlockListBuild(h, &reason);
      if (st != BLOCKLIST_SUCCESS) {
        // The service holds a lease on a map nobody will use.
        client->ops->release(client->state, &h->map);
      }
    }
  }
  if (st != BLOCKLIST_SUCCESS) {
    Log("%s.\n", reason);
    // h is still NULL if the map type was refused, and deleting NULL does nothing. The caller's
    // handle is not written on this path.
    delete h;
    return st;
  }
  h->state = BLOCKLIST_STATE_MAPPED;
  *handle = h;
  return BLOCKLIST_SUCCESS;
}

BlockListStatus BlockList_StartIO(BlockListHandle *h) {
  int state = h->state;
  if (state != BLOCKLIST_STATE_MAPPED && state != BLOCKLIST_STATE_ENDED) {
    Log("Invalid status for StartIO\n");
    return BLOCKLIST_ERR_STARTED;
  }
  // Set before the callbacks run, so an open callback that looks at the handle's state through
  // this code finds it started.
  h->state = BLOCKLIST_STATE_STARTED;
  for (size_t i = 0; i < h->luns.size(); i++) {
    BlockListLunEntry &lun = h->luns[i];
    uint32 err = h->openLun(h, lun.protocol, lun.id.c_str(), &lun.handle);
    if (err != 0) {
      Log("Opening LUN #%d, protocol %d name %s failed with error %d\n", (int)i, (int)lun.protocol,
          lun.id.c_str(), (int)err);
      lun.handle = NULL;
      // If LUN 2 fails, LUNs 1 and 0 are closed again in that order. LUN 2 itself was never marked
      // open.
      BlockListCloseBack(h, i);
      // StartIO is refused from here on until EndIO has been called.
      h->state = BLOCKLIST_STATE_CLOSED;
      return BLOCKLIST_ERR_LUNOPEN;
    }
    lun.open = true;
  }
  return BLOCKLIST_SUCCESS;
}

BlockListStatus BlockList_EndIO(BlockListHandle *h) {
  int state = h->state;
  // CLOSED is accepted because a renewal can fail during I/O, and the LUNs open at that time still
  // need closing.
  if (state != BLOCKLIST_STATE_STARTED && state != BLOCKLIST_STATE_CLOSED) {
    Log("Invalid status for EndIO\n");
    return BLOCKLIST_ERR_BADREQUEST;
  }
  h->state = BLOCKLIST_STATE_ENDED;
  // A StartIO that failed closed its LUNs already: only open ones are closed.
  for (BlockListLunEntry &lun : h->luns) {
    if (!lun.open) {
      continue;
    }
    // Cleared before the callback, so a close that fails is not tried a second time.
    lun.open = false;
    if (h->closeLun(h, lun.protocol, lun.id.c_str(), lun.handle) != 0) {
      return BLOCKLIST_ERR_LUNCLOSE;
    }
  }
  return BLOCKLIST_SUCCESS;
}

BlockListStatus BlockList_Renew(BlockListClient *client, BlockListHandle *h) {
  BlockListStatus st = client->ops->renew(client->state, &h->map);
  if (st != BLOCKLIST_SUCCESS) {
    // Blocks a new StartIO whatever the state was. LUNs that are open stay open until EndIO. A
    // successful renewal leaves the state alone.
    h->state = BLOCKLIST_STATE_CLOSED;
  }
  return st;
}

// Refuses during I/O and leaves the handle usable. In the other states the handle is deleted even
// if the service reports an error, so the caller may go on using it only after
// BLOCKLIST_ERR_NOTENDED.
BlockListStatus BlockList_Release(BlockListClient *client, BlockListHandle *h) {
  if (h->state == BLOCKLIST_STATE_STARTED) {
    Log("Call close first before calling done.\n");
    return BLOCKLIST_ERR_NOTENDED;
  }
  BlockListStatus st = client->ops->release(client->state, &h->map);
  h->state = BLOCKLIST_STATE_CLOSED;
  delete h;
  return st;
}

BlockListStatus BlockList_Map(const BlockListHandle *h, uint64 offset, void **lunHandle,
                              uint64 *lunOffset, uint64 *length) {
  // Also keeps the search below in range: past this test the size is above 0 and there is an
  // extent covering offset.
  if (offset >= h->map.size) {
    return BLOCKLIST_ERR_BEYONDEND;
  }
  // The last extent that starts at or before offset; the first starts at 0.
  size_t i =
      (size_t)(std::upper_bound(h->starts.begin(), h->starts.end(), offset) - h->starts.begin()) -
      1;
  const BlockListExtentEntry &e = h->extents[i];
  // With starts 0 and 100, offset 130 finds index 2 - 1 = 1. If that extent has 50 bytes at LUN
  // offset 5000, then into is 30, the LUN offset 5030 and the length 20. The length runs to the
  // end of the extent, so a caller continues at offset + length.
  uint64 into = offset - e.fileOffset;
  *lunHandle = h->luns[e.lun].handle;
  *lunOffset = e.lunOffset + into;
  *length = e.length - into;
  return BLOCKLIST_SUCCESS;
}

uint32 BlockList_GetBlockSize(const BlockListHandle *h) {
  return h->map.blockSize;
}

uint64 BlockList_GetSize(const BlockListHandle *h) {
  return h->map.size;
}

// The open and close callbacks receive the handle, and through this they can reach the caller's
// own data.
uintptr_t BlockList_GetUserData(const BlockListHandle *h) {
  return h->userData;
}

char **BlockList_GetPropertyKeys(const BlockListHandle *h) {
  // The extra zeroed entry ends the list, so a map without properties gives an array holding just
  // NULL. The array and its strings are copies that belong to the caller.
  char **keys = static_cast<char **>(Util_SafeCalloc(h->keys.size() + 1, sizeof(char *)));
  for (size_t i = 0; i < h->keys.size(); i++) {
    keys[i] = Util_SafeStrdup(h->keys[i].c_str());
  }
  return keys;
}

// Returns a copy that the caller owns, or NULL for a NULL or unknown key. If a key occurs twice,
// the first one counts.
char *BlockList_GetProperty(const BlockListHandle *h, const char *key) {
  for (size_t i = 0; key != NULL && i < h->keys.size(); i++) {
    if (h->keys[i] == key) {
      return Util_SafeStrdup(h->values[i].c_str());
    }
  }
  return NULL;
}
