// The "blklst" extent back end: a whole disk read from the LUNs its block map
// names. The open asks the host's LUN service to start, gets the map through
// the block-list client's default protocol, opens every LUN (a real one through
// the service's reservation and the "UnbufSAN" AIO back end) and registers the
// lease renewal; any failure undoes what was done and answers BLKLST with the
// block-list status. A request is split where the map's contiguous runs end;
// once a renewal has failed every request fails with BLKLST.
#include "lib/disklib/blklst.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/blockList/blockList.h"
#include "lib/disklib/diskLink.h"
#include "lib/file/fileIO.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

#define BLKLST_LOG "DISKLIB-BLKLST:"

namespace {

// How often the map's lease is renewed, in seconds.
const int BLKLST_RENEWAL_PERIOD = 150;
// One AIO request moves at most this many sectors.
const uint64 BLKLST_MAX_TRANSFER_SECTORS = 1ull << 21;

// Shared between the renewal callback, which writes status, and the I/O path, which reads it. It
// is an object of its own because the callback is registered before the extent exists, and it must
// outlive that registration.
struct BlklstRenewal {
  BlockListClient *client;
  BlockListHandle *handle;
  std::atomic<uint32> status; // 0 while the lease is held
};

// The extent owns client, handle, name and renewal until close. hdr must stay the first member,
// since AsBlklst casts between the two types.
struct BlklstExtent {
  DiskExtent hdr;
  BlockListClient *client;
  BlockListHandle *handle;
  char *name;
  uint32 blockSize;
  uint64 blocks;
  int renewalId;
  BlklstRenewal *renewal;
};

// Used while no LUN service is set: an open fails here, before it asks for any map.
uint32 BlklstNoStart(void) {
  Log(BLKLST_LOG " SCSI device enumeration is not available on this host.\n");
  return BLOCKLIST_ERR_GENERIC;
}
void BlklstNoStop(void) {}
Bool BlklstNoReserve(const char *, char **) {
  return FALSE;
}
void BlklstNoRelease(const char *) {}
// -1 is the answer that the open treats as a failed registration.
int BlklstNoRenewal(int, void (*)(void *), void *) {
  return -1;
}
void BlklstNoStopRenewal(int) {}

const BlklstLunService blklstUnavailable = {BlklstNoStart,   BlklstNoStop,    BlklstNoReserve,
                                            BlklstNoRelease, BlklstNoRenewal, BlklstNoStopRenewal};
// Never NULL, because BlklstExtent_SetLunService replaces NULL with blklstUnavailable; callers
// therefore use the loaded pointer unchecked.
std::atomic<const BlklstLunService *> blklstService{&blklstUnavailable};

BlklstExtent *AsBlklst(DiskExtent *e) {
  return reinterpret_cast<BlklstExtent *>(e);
}

// Compares only the prefix, so a name with more text after "<ZERO>" counts too.
Bool BlklstIsZeroLun(const char *lun) {
  return strncmp(lun, "<ZERO>", 6) == 0;
}

// Callback that BlockList_GetMap gets for opening LUNs; the open flags reach it as the map's user
// data. Success with a NULL *lunHandle means a zero LUN, which BlklstQueue later recognises by
// that NULL.
uint32 BlklstOpenLun(BlockListHandle *handle, uint32, const char *lun, void **lunHandle) {
  uint32 flags = (uint32)BlockList_GetUserData(handle);
  *lunHandle = NULL;
  // Tested before the zero LUN, so even a map of nothing but zero LUNs opens only read-only.
  if ((flags & DISKLIB_OPEN_READONLY) == 0) {
    return AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, EACCES);
  }
  if (BlklstIsZeroLun(lun)) {
    return 0;
  }
  const BlklstLunService *service = blklstService.load();
  char *path = NULL;
  if (!service->reserve(lun, &path) || path == NULL) {
    Log(BLKLST_LOG " No device for LUN %s.\n", lun);
    free(path);
    return AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, EINVAL);
  }
  // The flat extent's access: read, synchronous writes, write unless
  // read-only (never here), the lock with the setting.
  uint32 access = AccessRead;
  if (flags & DISKLIB_OPEN_SYNC) {
    access |= AccessSync;
  }
  if ((flags & DISKLIB_OPEN_READONLY) == 0) {
    access |= AccessWrite;
  }
  if (DiskLib_GetSettings()->locking && (flags & DISKLIB_OPEN_LOCK)) {
    access |= AccessLock;
  }
  AIOMgrHandle *aio = NULL;
  AIOMgrError err = AIOMgr_Open(&aio, path, access, OpenExisting, "UnbufSAN");
  if (AIOMGR_FAILED(err)) {
    Log(BLKLST_LOG " LUN %s: cannot open \"%s\": %s.\n", lun, path, AIOMgr_Err2String(err));
    // The LUN was reserved above; this failure hands out no handle, so the reservation has to be
    // given back here.
    service->release(lun);
    free(path);
    return err;
  }
  free(path);
  *lunHandle = aio;
  return 0;
}

uint32 BlklstCloseLun(BlockListHandle *, uint32, const char *lun, void *lunHandle) {
  AIOMgr_Close(static_cast<AIOMgrHandle *>(lunHandle));
  // Zero LUNs were never reserved, so only real ones are released, and only after their handle is
  // closed.
  if (!BlklstIsZeroLun(lun)) {
    blklstService.load()->release(lun);
  }
  return 0;
}

// Runs from the service's periodic renewal with the BlklstRenewal as context. It cannot return an
// error, so it leaves the failure in status, where the next request finds it.
void BlklstRenew(void *context) {
  BlklstRenewal *r = static_cast<BlklstRenewal *>(context);
  BlockListStatus st = BlockList_Renew(r->client, r->handle);
  if (st != BLOCKLIST_SUCCESS) {
    Log(BLKLST_LOG " Lease renewal failed: %s (%u).\n", BlockList_ErrorText(st), (unsigned)st);
    uint32 none = 0;
    // Stores only over 0, so the first failure is the one reported. A later successful renewal
    // does not clear it: the extent stays failed until it is closed.
    r->status.compare_exchange_strong(none, st);
  }
}

DiskLibError BlklstFail(BlockListStatus st) {
  return DiskLib_MakeError(DISKLIBERR_BLKLST, st);
}

// The four parts of a block-list name, for the length of one open.
struct BlklstNameParts {
  // All start as NULL so that the destructor also works when the name is refused and nothing was
  // filled in.
  char *disk = NULL, *host = NULL, *protocol = NULL, *params = NULL;
  ~BlklstNameParts() {
    free(disk);
    free(host);
    free(protocol);
    free(params);
  }
};

// Each step runs only while st is still success, so the first failure falls through to the single
// cleanup block below. The extent is allocated last, which spares that block from having to free
// one.
DiskLibError BlklstExtentOpen(uint32 flags, uint32, const char *fileSpec, const char *,
                              size_t ownerSize, uint64 start, uint64 sectors, DataKey *key,
                              DiskExtent **out) {
  BlklstNameParts n;
  if (start != 0 || sectors != 0 || key != NULL ||
      !BlklstExtent_SplitName(fileSpec, &n.disk, &n.host, &n.protocol, &n.params)) {
    // A block-list disk is always a whole disk without a key.
    Log(BLKLST_LOG " \"%s\" opens only as a whole disk without a key.\n",
        fileSpec != NULL ? fileSpec : "");
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  // Loaded once, so that start, startRenewal and a stop after failure go to the same service.
  const BlklstLunService *service = blklstService.load();
  BlockListStatus st = service->start();
  if (st != BLOCKLIST_SUCCESS) {
    return BlklstFail(st);
  }
  BlockListClient *client = NULL;
  BlockListHandle *handle = NULL;
  Bool started = FALSE;
  BlklstRenewal *renewal = NULL;
  int renewalId = -1;
  // The lock flag is removed before the flags become user data, so BlklstOpenLun does not add
  // AccessLock.
  uintptr_t userData = flags & ~(uint32)DISKLIB_OPEN_LOCK;
  st = BlockList_Init(BLOCKLIST_PROTO_DEFAULT, n.host, n.protocol, n.params, &client);
  if (st == BLOCKLIST_SUCCESS) {
    st = BlockList_GetMap(client, n.disk, BLOCKLIST_MAP_VIRTDISK, userData, BlklstOpenLun,
                          BlklstCloseLun, &handle);
  }
  // Requests are counted in sectors and blocks is reported as a sector count, so any other block
  // size would give wrong offsets and sizes.
  if (st == BLOCKLIST_SUCCESS && BlockList_GetBlockSize(handle) != DISKLIB_SECTOR_SIZE) {
    Log(BLKLST_LOG " \"%s\": block size %u is not a sector.\n", fileSpec,
        (unsigned)BlockList_GetBlockSize(handle));
    st = BLOCKLIST_ERR_BADREPLY;
  }
  if (st == BLOCKLIST_SUCCESS) {
    st = BlockList_StartIO(handle);
    started = st == BLOCKLIST_SUCCESS;
  }
  if (st == BLOCKLIST_SUCCESS) {
    // Filled in completely before registration, because the callback uses client and handle as
    // soon as it runs.
    renewal = new BlklstRenewal;
    renewal->client = client;
    renewal->handle = handle;
    renewal->status = 0;
    renewalId = service->startRenewal(BLKLST_RENEWAL_PERIOD, BlklstRenew, renewal);
    if (renewalId == -1) {
      Log(BLKLST_LOG " \"%s\": the lease renewal could not be registered.\n", fileSpec);
      st = BLOCKLIST_ERR_RENEW;
    }
  }
  if (st != BLOCKLIST_SUCCESS) {
    Log(BLKLST_LOG " \"%s\": %s (%u).\n", fileSpec, BlockList_ErrorText(st), (unsigned)st);
    // Undoes the steps in reverse order. started tells whether StartIO succeeded, since a map can
    // exist without it.
    if (started) {
      BlockList_EndIO(handle);
    }
    if (handle != NULL) {
      BlockList_Release(client, handle);
    }
    BlockList_Exit(client);
    service->stop();
    delete renewal;
    return BlklstFail(st);
  }
  BlklstExtent *b = static_cast<BlklstExtent *>(
      DiskObject_Alloc(DISKOBJ_EXTENT, sizeof(BlklstExtent), ownerSize, &blklstExtentOps));
  b->client = client;
  b->handle = handle;
  b->name = Util_SafeStrdup(fileSpec);
  b->blockSize = BlockList_GetBlockSize(handle);
  // The map's size is in bytes; a partial block at the end is not counted.
  b->blocks = BlockList_GetSize(handle) / b->blockSize;
  b->renewalId = renewalId;
  b->renewal = renewal;
  *out = &b->hdr;
  return DISKLIBERR_SUCCESS;
}

// The renewal is stopped first because its callback uses client, handle and renewal, which are all
// torn down below. The service stops only after the map is released, as closing LUNs still calls
// it.
DiskLibError BlklstExtentClose(DiskExtent *e) {
  BlklstExtent *b = AsBlklst(e);
  const BlklstLunService *service = blklstService.load();
  service->stopRenewal(b->renewalId);
  BlockList_EndIO(b->handle);
  BlockList_Release(b->client, b->handle);
  BlockList_Exit(b->client);
  service->stop();
  delete b->renewal;
  free(b->name);
  DiskObject_Free(b);
  return DISKLIBERR_SUCCESS;
}

// One piece that lies on one LUN.
void BlklstQueue(void *lun, uint64 lunOffset, IOVector *v, IOTracker *tracker) {
  if (lun == NULL) {
    // A "<ZERO>" LUN: reads are zeros, writes go nowhere.
    if (v->read) {
      for (uint32 i = 0; i < v->numEntries; i++) {
        memset(v->entries[i].iov_base, 0, v->entries[i].iov_len);
      }
    }
    IOTracker_Complete(tracker, v->numBytes, DISKLIBERR_SUCCESS);
    return;
  }
  // The byte count and the tracker travel in this context to IOTracker_AioDone, which reports the
  // piece when the transfer ends.
  void *ctx = IOTracker_NewAioContext(v->numBytes, tracker);
  AIOMgr_Queue(static_cast<AIOMgrHandle *>(lun), v->entries, (int)v->numEntries, !v->read,
               lunOffset, v->numBytes, NULL, IOTracker_AioDone, ctx);
}

// Returns ASYNC on every path; the real result, failures included, goes to the tracker. Each byte
// of the piece must be reported there once, either directly or through a queued part.
DiskLibError BlklstExtentDoIO(DiskExtent *e, DiskChain *, IOVector *piece, IOTracker *tracker) {
  BlklstExtent *b = AsBlklst(e);
  // Checked once per request, so parts already queued are not called back when the lease is lost
  // in the meantime.
  uint32 lost = b->renewal->status.load();
  if (lost != 0) {
    IOTracker_Complete(tracker, piece->numBytes, BlklstFail(lost));
    return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  }
  // A placeholder entry carries no memory to fill or write, so the request is reported as done in
  // full without touching a LUN.
  if (piece->numEntries > 0 && piece->entries[0].iov_base == IOVECTOR_PLACEHOLDER_BASE &&
      piece->entries[0].iov_len == 0) {
    IOTracker_Complete(tracker, piece->numBytes, DISKLIBERR_SUCCESS);
    return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  }
  // Each round handles the front of the piece and leaves the rest for the next. On one long run,
  // 5000000 sectors go out as 2097152, 2097152 and 805696.
  while (piece->numSectors > 0) {
    void *lun = NULL;
    uint64 lunOffset = 0, length = 0;
    uint64 offset = piece->startSector * DISKLIB_SECTOR_SIZE;
    if (BlockList_Map(b->handle, offset, &lun, &lunOffset, &length) != BLOCKLIST_SUCCESS ||
        length < DISKLIB_SECTOR_SIZE) {
      // Past the map, or a run shorter than a sector: no sector of it can be moved.
      Log(BLKLST_LOG " \"%s\": offset %llu cannot be mapped.\n", b->name,
          (unsigned long long)offset);
      // Reports only what is left of the piece; parts split off earlier report for themselves.
      IOTracker_Complete(tracker, piece->numBytes, DiskLib_MakeError(DISKLIBERR_INVAL, 0));
      break;
    }
    // length counts the bytes from this offset to the end of the contiguous run; only its whole
    // sectors are used.
    uint64 n = length / DISKLIB_SECTOR_SIZE;
    if (n > BLKLST_MAX_TRANSFER_SECTORS) {
      n = BLKLST_MAX_TRANSFER_SECTORS;
    }
    // With equality included, a run that ends exactly with the request is queued whole instead of
    // being split with an empty rest.
    if (piece->numSectors <= n) {
      BlklstQueue(lun, lunOffset, piece, tracker);
      break;
    }
    IOVector *part = IOVector_Split(piece, n, DISKLIB_SECTOR_SIZE);
    BlklstQueue(lun, lunOffset, part, tracker);
    IOVector_Free(part);
  }
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

// The caller gets a new structure with its own copy of the name. blocks can serve as the sector
// count because the open accepts only sector-sized blocks.
DiskLibError BlklstGetInfo(DiskExtent *e, ExtentInfo **out) {
  BlklstExtent *b = AsBlklst(e);
  ExtentInfo *info = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *info));
  info->fileName = Util_SafeStrdup(b->name);
  info->sectors = b->blocks;
  info->hostBytes = b->blocks * b->blockSize;
  info->type = EXTENT_TYPE_BLKLST;
  *out = info;
  return DISKLIBERR_SUCCESS;
}

// Only the name can change, and NULL keeps the old one. The name serves log messages and
// BlklstGetInfo; the open map is not affected.
DiskLibError BlklstSetInfo(DiskExtent *e, const ExtentInfo *info) {
  BlklstExtent *b = AsBlklst(e);
  if (info->fileName != NULL) {
    // Freed before the copy is made, so info->fileName must not be b->name itself; BlklstGetInfo
    // hands out a copy for that reason or any other use.
    free(b->name);
    b->name = Util_SafeStrdup(info->fileName);
  }
  return DISKLIBERR_SUCCESS;
}

// A property of the map as a number of base 10 or 16 that fits in 32 bits;
// FALSE when it is missing or is not one.
Bool BlklstNumber(BlockListHandle *handle, const char *key, int base, uint32 *value) {
  char *text = BlockList_GetProperty(handle, key);
  Bool ok = FALSE;
  // strtoull accepts a sign and would turn a negative number into a large positive one, so a
  // leading sign is refused beforehand.
  if (text != NULL && text[0] != '\0' && text[0] != '-' && text[0] != '+') {
    errno = 0;
    char *end = NULL;
    unsigned long long v = strtoull(text, &end, base);
    // errno catches numbers beyond 64 bits, *end catches trailing text, and the last test catches
    // values such as 4294967296 that parse but do not fit.
    if (errno == 0 && *end == '\0' && v <= UINT32_MAX) {
      *value = (uint32)v;
      ok = TRUE;
    }
  }
  free(text);
  return ok;
}

uint32 BlklstNumberOr(BlockListHandle *handle, const char *key, int base, uint32 fallback) {
  uint32 v = 0;
  return BlklstNumber(handle, key, base, &v) ? v : fallback;
}

// Describes the disk as a single extent without a parent, from the map's properties. A missing or
// malformed number gets its default without an error; CID is read as hexadecimal, the others as
// decimal.
DiskLibError BlklstGetLegacyInfo(DiskExtent *e, LegacyExtentInfo **out) {
  BlklstExtent *b = AsBlklst(e);
  LegacyExtentInfo *li = static_cast<LegacyExtentInfo *>(Util_SafeCalloc(1, sizeof *li));
  li->numExtents = 1;
  li->memberIndex = 0;
  li->capacity = b->blocks;
  li->memberSize = b->blocks;
  li->cid = BlklstNumberOr(b->handle, "CID", 16, 1);
  li->toolsVersion = BlklstNumberOr(b->handle, "ddb.toolsVersion", 10, 0);
  li->virtualHWVersion = BlklstNumberOr(b->handle, "ddb.virtualHWVersion", 10, 0);
  char *adapter = BlockList_GetProperty(b->handle, "ddb.adapterType");
  li->adapterType = adapter != NULL ? DiskLib_AdapterTypeFromString(adapter)
                                    : (uint32)DISKLIB_ADAPTER_BUSLOGIC;
  free(adapter);
  li->hasParent = FALSE;
  li->cylinders = BlklstNumberOr(b->handle, "ddb.geometry.cylinders", 10, 0);
  li->heads = BlklstNumberOr(b->handle, "ddb.geometry.heads", 10, 0);
  li->sectors = BlklstNumberOr(b->handle, "ddb.geometry.sectors", 10, 0);
  // One missing or zero dimension discards all three, so stored and derived values never mix. A
  // derived cylinder has 8 * 64 = 512 sectors, so 1048576 sectors give 2048 cylinders.
  if (li->cylinders == 0 || li->heads == 0 || li->sectors == 0) {
    uint64 cylinders = b->blocks / 512;
    li->heads = 8;
    li->sectors = 64;
    li->cylinders = cylinders > UINT32_MAX ? UINT32_MAX : (uint32)cylinders;
  }
  *out = li;
  return DISKLIBERR_SUCCESS;
}

} // namespace

// The prefix matches in any case, and an @ must follow somewhere; BlklstExtent_SplitName relies on
// both.
Bool BlklstExtent_IsBlklstName(const char *name) {
  return name != NULL && strncasecmp(name, "blklst://", 9) == 0 && strchr(name, '@') != NULL;
}

Bool BlklstExtent_SplitName(const char *name, char **disk, char **host, char **protocol,
                            char **params) {
  if (!BlklstExtent_IsBlklstName(name)) {
    return FALSE;
  }
  std::string rest = name + 9;
  // Always found: the name check saw an @, and the nine skipped bytes contain none. The first @
  // splits, so a disk name cannot hold one.
  size_t at = rest.find('@');
  std::string d = rest.substr(0, at);
  std::string after = rest.substr(at + 1);
  size_t question = after.find('?');
  // Without a ? the position is npos, and substr then takes everything as the host.
  std::string h = after.substr(0, question);
  std::string p, q;
  if (question != std::string::npos) {
    std::string tail = after.substr(question + 1);
    size_t slash = tail.find('/');
    p = tail.substr(0, slash);
    q = slash != std::string::npos ? tail.substr(slash + 1) : "";
  }
  *disk = Util_SafeStrdup(d.c_str());
  *host = Util_SafeStrdup(h.c_str());
  *protocol = Util_SafeStrdup(p.c_str());
  *params = Util_SafeStrdup(q.c_str());
  return TRUE;
}

const char *Blklst_ErrorText(uint32 status) {
  return BlockList_ErrorText(status);
}

// The address of the ops table identifies the back end; other extents and NULL give NULL. The
// handle still belongs to the extent and ends with its close.
BlockListHandle *BlklstExtent_GetHandle(DiskExtent *extent) {
  return extent != NULL && Extent_Ops(extent) == &blklstExtentOps ? AsBlklst(extent)->handle : NULL;
}

// Takes the key without its prefix: "adapterType" looks up "ddb.adapterType".
char *BlklstExtent_DBGet(BlockListHandle *handle, const char *key) {
  if (handle == NULL || key == NULL) {
    return NULL;
  }
  return BlockList_GetProperty(handle, (std::string("ddb.") + key).c_str());
}

// Returns the "ddb." keys without that prefix, in the form BlklstExtent_DBGet expects. The result
// is an array even for a NULL handle, and the caller frees the strings and the array.
char **BlklstExtent_DBGetKeys(BlockListHandle *handle) {
  std::vector<char *> keys;
  char **all = handle != NULL ? BlockList_GetPropertyKeys(handle) : NULL;
  for (char **k = all; k != NULL && *k != NULL; k++) {
    if (strncmp(*k, "ddb.", 4) == 0) {
      keys.push_back(Util_SafeStrdup(*k + 4));
    }
    free(*k);
  }
  free(all);
  // The extra zeroed slot is the NULL that ends the list.
  char **out = static_cast<char **>(Util_SafeCalloc(keys.size() + 1, sizeof(char *)));
  for (size_t i = 0; i < keys.size(); i++) {
    out[i] = keys[i];
  }
  return out;
}

// Keeps the pointer, not a copy, so the service must outlive its use. Closing an extent loads the
// service anew, so change it only while no extent is open; otherwise stopRenewal and release reach
// a service that did not hand out the id or the reservation.
void BlklstExtent_SetLunService(const BlklstLunService *service) {
  blklstService.store(service != NULL ? service : &blklstUnavailable);
}

// Starts from the defaults, so operations not set here keep the general behaviour.
const ExtentOps blklstExtentOps = [] {
  ExtentOps ops = ExtentOps_Defaults();
  ops.name = "blklst";
  ops.open = BlklstExtentOpen;
  ops.close = BlklstExtentClose;
  ops.doIO = BlklstExtentDoIO;
  ops.getInfo = BlklstGetInfo;
  ops.setInfo = BlklstSetInfo;
  ops.getLegacyInfo = BlklstGetLegacyInfo;
  return ops;
}();
