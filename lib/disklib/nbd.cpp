// NBD names and statuses, and the "nbd" extent back end. The client behind it
// answers every request "not implemented" on this host, so an NBD disk fails to
// open with that status; a client put behind the seam serves the extent's reads
// and writes, and its failures become the extent's statuses by one rule: a
// disk-library failure the client ran into is passed on as it is (an I/O
// manager failure as its AIO status), any other as the AIO status of kind NBD
// with the client's code.
#include "lib/disklib/nbd.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lib/disklib/diskLink.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

namespace {

// Adjacent literals join into the magic, an id in parentheses and the plain name:
// NBD_MSG(NBD_ERR_GENERIC) ends in "(msg.nbd.NBD_ERR_GENERIC)NBD_ERR_GENERIC". Nbd_Err2String
// relies on the text starting right after the closing parenthesis.
#define NBD_MSG(name) MSG_MAGIC "(msg.nbd." #name ")" #name

// Indexed directly by NbdError, so the order must follow the enum in nbd.h: entry 18 is
// NBD_ERR_NOT_IMPLEMENTED. A new code needs its entry at the same position, as the array's size is
// also the bound for valid codes.
const char *const nbdErrors[] = {
    NBD_MSG(NBD_ERR_SUCCESS),           NBD_MSG(NBD_ERR_GENERIC),
    NBD_MSG(NBD_ERR_INVALID_INPUT),     NBD_MSG(NBD_ERR_INSUFFICIENT_RESOURCES),
    NBD_MSG(NBD_ERR_SYSTEM_CALL),       NBD_MSG(NBD_ERR_MALFORMED_NAME),
    NBD_MSG(NBD_ERR_HANDSHAKE),         NBD_MSG(NBD_ERR_SOCKET_CREATION),
    NBD_MSG(NBD_ERR_HOSTNAME_LOOKUP),   NBD_MSG(NBD_ERR_NETWORK_CONNECT),
    NBD_MSG(NBD_ERR_SOCKET_IO),         NBD_MSG(NBD_ERR_DEVICE_SERVER),
    NBD_MSG(NBD_ERR_LOST_CONNECTION),   NBD_MSG(NBD_ERR_HASHFILE_VOLUME),
    NBD_MSG(NBD_ERR_HASHFILE_CREATION), NBD_MSG(NBD_ERR_HASHFILE_INIT),
    NBD_MSG(NBD_ERR_HASHFILE_IO),       NBD_MSG(NBD_ERR_WRITE_FAILED),
    NBD_MSG(NBD_ERR_NOT_IMPLEMENTED),   NBD_MSG(NBD_ERR_DISKLIB),
};

// hdr must stay the first member: open hands out &hdr as the DiskExtent, and AsNbd casts that
// pointer straight back to the whole struct.
struct NbdExtent {
  DiskExtent hdr;
  // Kept per extent so that a connection is read, written and disconnected by the client that made
  // it, even if Nbd_SetClient has since installed another.
  const NbdClientOps *client; // the table the extent was opened through
  void *connection;
  // Copied once at connect; the info calls answer from here without a request to the client.
  NbdDiskFacts facts;
  // Heap copy owned by the extent, replaced by NbdSetInfo and freed by NbdExtentClose.
  char *name;
};

const NbdClientOps nbdStubs = {NbdClient_Connect, NbdClient_Disconnect, NbdClient_Read,
                               NbdClient_Write};
// Never null, since Nbd_SetClient turns NULL into the stubs; NbdExtentOpen therefore uses the
// loaded pointer unchecked.
std::atomic<const NbdClientOps *> nbdClient{&nbdStubs};

NbdExtent *AsNbd(DiskExtent *e) {
  return reinterpret_cast<NbdExtent *>(e);
}

// The status of a connect or a disconnect.
DiskLibError NbdStatus(NbdError code, DiskLibError clientErr) {
  if (code == NBD_ERR_SUCCESS) {
    return DISKLIBERR_SUCCESS;
  }
  // The second test matters: a client may answer NBD_ERR_DISKLIB yet leave clientErr at success.
  // Returning that would turn a failed connect into a good one, so it falls through to the NBD
  // status with code 19.
  if (code == NBD_ERR_DISKLIB && DISKLIB_FAILED(clientErr)) {
    return clientErr;
  }
  return DiskLib_MakeNbdError(code);
}

DiskLibError NbdExtentOpen(uint32, uint32, const char *fileSpec, const char *, size_t ownerSize,
                           uint64 start, uint64 sectors, DataKey *key, DiskExtent **out) {
  if (start != 0 || sectors != 0 || key != NULL || fileSpec == NULL) {
    // An NBD address is always a whole disk without a key.
    Log("NBD: \"%s\" opens only as a whole disk without a key.\n",
        fileSpec != NULL ? fileSpec : "");
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  const NbdClientOps *client = nbdClient.load();
  void *connection = NULL;
  NbdDiskFacts facts = {};
  DiskLibError clientErr = DISKLIBERR_SUCCESS;
  // Connecting comes before the allocation, so a failed connect returns with nothing to free and
  // *out untouched.
  NbdError code = client->connect(fileSpec, &connection, &facts, &clientErr);
  DiskLibError err = NbdStatus(code, clientErr);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  NbdExtent *n = static_cast<NbdExtent *>(
      DiskObject_Alloc(DISKOBJ_EXTENT, sizeof(NbdExtent), ownerSize, &nbdExtentOps));
  n->client = client;
  n->connection = connection;
  n->facts = facts;
  n->name = Util_SafeStrdup(fileSpec);
  *out = &n->hdr;
  return DISKLIBERR_SUCCESS;
}

// The extent is freed whatever the disconnect answers. A failure status only reports; the caller
// must not use or close the extent again.
DiskLibError NbdExtentClose(DiskExtent *e) {
  NbdExtent *n = AsNbd(e);
  DiskLibError clientErr = DISKLIBERR_SUCCESS;
  NbdError code = n->client->disconnect(n->connection, &clientErr);
  DiskLibError err = NbdStatus(code, clientErr);
  free(n->name);
  DiskObject_Free(n);
  return err;
}

// The outcome travels through the tracker, not the return value, which is DISKLIBERR_ASYNC on both
// paths. The client call has already returned by then, so the tracker is completed before this
// method returns.
DiskLibError NbdExtentDoIO(DiskExtent *e, DiskChain *, IOVector *piece, IOTracker *tracker) {
  NbdExtent *n = AsNbd(e);
  // A piece whose first entry is the zero-length placeholder has no buffer to transfer. It is
  // completed as a success for its full numBytes without reaching the client.
  if (piece->numEntries > 0 && piece->entries[0].iov_base == IOVECTOR_PLACEHOLDER_BASE &&
      piece->entries[0].iov_len == 0) {
    IOTracker_Complete(tracker, piece->numBytes, DISKLIBERR_SUCCESS);
    return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  }
  uint32 word = 0;
  NbdError code = piece->read ? n->client->read(n->connection, piece, &word)
                              : n->client->write(n->connection, piece, &word);
  AIOMgrError status = AIOMgr_MakeError(AIOMGR_KIND_SUCCESS, 0);
  // The word carries a disk-library code in its low eight bits and, for DISKLIBERR_IOMGR, the AIO
  // status above them. If that status is no failure, the next branch reports kind NBD with code
  // 19, so the failed transfer does not complete as a success.
  if (code == NBD_ERR_DISKLIB && DISKLIB_ERRCODE(word) == DISKLIBERR_IOMGR &&
      AIOMGR_FAILED(word >> 8)) {
    status = word >> 8;
  } else if (code != NBD_ERR_SUCCESS) {
    status = AIOMgr_MakeError(AIOMGR_KIND_NBD, code);
  }
  IOTracker_Complete(tracker, piece->numBytes, DiskLib_MakeAioError(status));
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError NbdGetInfo(DiskExtent *e, ExtentInfo **out) {
  NbdExtent *n = AsNbd(e);
  ExtentInfo *info = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *info));
  info->fileName = Util_SafeStrdup(n->name);
  info->sectors = n->facts.sectors;
  info->hostBytes = n->facts.bytes;
  info->type = EXTENT_TYPE_NBD;
  *out = info;
  return DISKLIBERR_SUCCESS;
}

DiskLibError NbdSetInfo(DiskExtent *e, const ExtentInfo *info) {
  NbdExtent *n = AsNbd(e);
  // A null fileName leaves the name as it is. A new one changes only what NbdGetInfo reports; the
  // connection stays.
  if (info->fileName != NULL) {
    free(n->name);
    n->name = Util_SafeStrdup(info->fileName);
  }
  return DISKLIBERR_SUCCESS;
}

// Sizes and geometry come from the connect. The other values are constants, since NbdDiskFacts has
// no fields for them.
DiskLibError NbdGetLegacyInfo(DiskExtent *e, LegacyExtentInfo **out) {
  NbdExtent *n = AsNbd(e);
  LegacyExtentInfo *li = static_cast<LegacyExtentInfo *>(Util_SafeCalloc(1, sizeof *li));
  li->numExtents = 1;
  li->memberIndex = 0;
  li->capacity = n->facts.capacity;
  li->memberSize = n->facts.sectors;
  li->cid = 1;
  li->toolsVersion = 1;
  li->virtualHWVersion = 4;
  li->adapterType = DISKLIB_ADAPTER_BUSLOGIC;
  li->hasParent = FALSE;
  li->cylinders = n->facts.cylinders;
  li->heads = n->facts.heads;
  li->sectors = n->facts.sectorsPerTrack;
  *out = li;
  return DISKLIBERR_SUCCESS;
}

} // namespace

// The stubs leave their output arguments untouched. NbdStatus still gives a failure, because it
// looks at the client's status only for NBD_ERR_DISKLIB.
NbdError NbdClient_Connect(const char *, void **, NbdDiskFacts *, DiskLibError *) {
  return NBD_ERR_NOT_IMPLEMENTED;
}

NbdError NbdClient_Disconnect(void *, DiskLibError *) {
  return NBD_ERR_NOT_IMPLEMENTED;
}

NbdError NbdClient_Read(void *, IOVector *, uint32 *) {
  return NBD_ERR_NOT_IMPLEMENTED;
}

NbdError NbdClient_Write(void *, IOVector *, uint32 *) {
  return NBD_ERR_NOT_IMPLEMENTED;
}

void Nbd_SetClient(const NbdClientOps *client) {
  nbdClient.store(client != NULL ? client : &nbdStubs);
}

// Looking at the first at sign is enough, since a colon after a later one also follows the first.
// "a:b@c" fails because its only colon comes before the sign.
Bool NbdExtent_IsNbdName(const char *name) {
  const char *at = name != NULL ? strchr(name, '@') : NULL;
  return at != NULL && strchr(at + 1, ':') != NULL;
}

const char *Nbd_Err2MsgString(NbdError code) {
  // NbdError is unsigned, so this one comparison catches every code from 20 up.
  if (code >= ARRAYSIZE(nbdErrors)) {
    return MSG_MAGIC "(msg.nbd.invalid)invalid NBD error code";
  }
  return nbdErrors[code];
}

// The result points into the static message, so it is not the caller's to free. The search starts
// behind the magic: "(msg.nbd.invalid)invalid NBD error code" yields "invalid NBD error code".
const char *Nbd_Err2String(NbdError code) {
  const char *msg = Nbd_Err2MsgString(code);
  const char *close = strchr(msg + MSG_MAGIC_LEN, ')');
  return close != NULL ? close + 1 : msg;
}

// Starting from the defaults gives the operations not set here, such as poll, a usable entry.
const ExtentOps nbdExtentOps = [] {
  ExtentOps ops = ExtentOps_Defaults();
  ops.name = "nbd";
  ops.open = NbdExtentOpen;
  ops.close = NbdExtentClose;
  ops.doIO = NbdExtentDoIO;
  ops.getInfo = NbdGetInfo;
  ops.setInfo = NbdSetInfo;
  ops.getLegacyInfo = NbdGetLegacyInfo;
  return ops;
}();
