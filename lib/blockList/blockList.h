// The block-list client: the block map of a file or virtual disk that lies on
// shared storage, which byte ranges of the file are found at which offsets of
// which logical units (LUNs). A client talks to a map service through one of six
// protocol slots; the map it gets is checked to cover the file exactly, kept as a
// LUN table and an extent array sorted by file offset, and served by binary
// search. The caller opens and closes the LUNs through callbacks of its own, and
// renews or releases the map's lease through the client.
//
// A handle is used by one thread at a time; BlockList_Map may run beside
// BlockList_Renew, which touches only the handle's state.
#pragma once

#include <cstdint>

#include "lib/misc/basicTypes.h"

typedef uint32 BlockListStatus;
enum {
  BLOCKLIST_SUCCESS = 0,
  BLOCKLIST_ERR_GENERIC = 1,
  BLOCKLIST_ERR_CONNECT = 2,
  BLOCKLIST_ERR_PROTOCOL = 3,
  BLOCKLIST_ERR_NOFILE = 4,
  BLOCKLIST_ERR_LOCKED = 5,
  BLOCKLIST_ERR_TIMEOUT = 6,
  BLOCKLIST_ERR_BADHANDLE = 7,
  BLOCKLIST_ERR_BADREQUEST = 8,
  BLOCKLIST_ERR_EXPIRED = 9,
  BLOCKLIST_ERR_BADREPLY = 10,
  BLOCKLIST_ERR_INCOMPLETE = 11,
  BLOCKLIST_ERR_NOMEM = 12,
  BLOCKLIST_ERR_MAPTYPE = 13,
  BLOCKLIST_ERR_RPC = 14,
  BLOCKLIST_ERR_RENEW = 15,
  BLOCKLIST_ERR_NOTENDED = 16,
  BLOCKLIST_ERR_STARTED = 17,
  BLOCKLIST_ERR_LUNOPEN = 18,
  BLOCKLIST_ERR_LUNCLOSE = 19,
  BLOCKLIST_ERR_BEYONDEND = 20,
  BLOCKLIST_ERR_NOTHANDLED = 21,
  BLOCKLIST_ERR_COW = 22,
  BLOCKLIST_ERR_NOTINIT = 23,
  BLOCKLIST_ERR_BADARG = 24,
  BLOCKLIST_ERR_INITTWICE = 25,
  BLOCKLIST_ERR_SCSIID = 26,
};

// The long text of a status ("Unknown error code" outside 1-26) and the short one
// the client's log lines carry ("undefined error code" where there is none).
const char *BlockList_ErrorText(BlockListStatus status);
const char *BlockList_ShortText(BlockListStatus status);

// Protocol slots. Slot 0 picks the default: "corvel" when it has operations,
// else "slave".
enum {
  BLOCKLIST_PROTO_DEFAULT = 0,
  BLOCKLIST_PROTO_FILE = 1,
  BLOCKLIST_PROTO_ONC = 2,
  BLOCKLIST_PROTO_CORVEL = 3,
  BLOCKLIST_PROTO_SLAVE = 4,
  BLOCKLIST_PROTO_BRENN = 5,
  BLOCKLIST_PROTO_COUNT = 6,
};

enum {
  BLOCKLIST_MAP_FILE = 1,
  BLOCKLIST_MAP_VIRTDISK = 2,
};

struct BlockListClient;
struct BlockListHandle;
struct BlockListProtocolOps;

// The caller's LUN callbacks: lun is the LUN's identifying text (its name, a
// slash and its protocol number); 0 is success. Open stores the caller's handle
// for the LUN, which BlockList_Map hands back and close receives.
typedef uint32 (*BlockListLunOpenFunc)(BlockListHandle *handle, uint32 protocol, const char *lun,
                                       void **lunHandle);
typedef uint32 (*BlockListLunCloseFunc)(BlockListHandle *handle, uint32 protocol, const char *lun,
                                        void *lunHandle);

// 3 (logged "Protocol %s is already registered") when the slot has operations.
// The table stays the caller's and must outlive the registration.
BlockListStatus BlockList_RegisterProtocol(int slot, const BlockListProtocolOps *ops);

BlockListStatus BlockList_Init(int slot, const char *host, const char *protocol, const char *params,
                               BlockListClient **client);
void BlockList_Exit(BlockListClient *client); // NULL is fine

BlockListStatus BlockList_GetMap(BlockListClient *client, const char *name, int mapType,
                                 uintptr_t userData, BlockListLunOpenFunc openLun,
                                 BlockListLunCloseFunc closeLun, BlockListHandle **handle);
BlockListStatus BlockList_StartIO(BlockListHandle *handle);
BlockListStatus BlockList_EndIO(BlockListHandle *handle);
// Frees the handle unless it is refused (16 between StartIO and EndIO).
BlockListStatus BlockList_Release(BlockListClient *client, BlockListHandle *handle);
BlockListStatus BlockList_Renew(BlockListClient *client, BlockListHandle *handle);

// Where the byte at offset of the mapped file lies: the LUN's handle, the offset
// on the LUN and how many bytes from there on lie contiguously on it. 20 at or
// beyond the mapped size.
BlockListStatus BlockList_Map(const BlockListHandle *handle, uint64 offset, void **lunHandle,
                              uint64 *lunOffset, uint64 *length);

uint32 BlockList_GetBlockSize(const BlockListHandle *handle);
uint64 BlockList_GetSize(const BlockListHandle *handle);
uintptr_t BlockList_GetUserData(const BlockListHandle *handle);
// A null-terminated array of copies of every key, and a copy of the value of the
// first property with the key (NULL when there is none); the caller frees them.
char **BlockList_GetPropertyKeys(const BlockListHandle *handle);
char *BlockList_GetProperty(const BlockListHandle *handle, const char *key);
