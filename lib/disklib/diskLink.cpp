// Links: opening a descriptor with its extents, splitting reads and writes over
// the extents, the parent check, link information and the disk database of one
// link, and creating and growing the files of a link. A link's content id
// changes, and its descriptor is written, before the first byte of data that
// is written through it.
#include "lib/disklib/diskLink.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "lib/disklib/blklst.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/ddb.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparse.h"
#include "lib/file/file.h"
#include "lib/file/fileReplace.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/freeList.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

#define LINK_LOG "DISKLIB-LINK  :"

// Room for the entries of a request copy without allocating.
#define LINK_INLINE_ENTRIES 128

// Builds one zeroed block that holds the object and, behind it, an area for the owner. Both sizes
// are rounded up to 16 so that the area keeps 16-byte alignment relative to the block: an object
// of 100 bytes with an area of 20 gives an area at offset 112 and a total of 144.
void *DiskObject_Alloc(uint32 kind, size_t objectSize, size_t ownerAreaSize, const void *ops) {
  size_t aligned = (objectSize + 15) & ~(size_t)15;
  size_t total = aligned + ((ownerAreaSize + 15) & ~(size_t)15);
  DiskObject *obj = static_cast<DiskObject *>(Util_SafeCalloc(1, total));
  obj->kind = kind;
  obj->allocSize = (uint32)total;
  obj->ops = ops;
  obj->ownerArea = ownerAreaSize > 0 ? reinterpret_cast<char *>(obj) + aligned : NULL;
  // The first pointer of the owner area leads back to the object, so an owner type must leave its
  // first pointer-sized field for it. Rounding gives even a 1-byte area 16 bytes, which is enough
  // for the pointer.
  if (obj->ownerArea != NULL) {
    *static_cast<void **>(obj->ownerArea) = obj;
  }
  return obj;
}

// One free releases the object and its owner area together, since both lie in the same block; what
// the object points to must be released before.
void DiskObject_Free(void *object) {
  free(object);
}

// ----- Request trackers -----

namespace {

// What a finished AIO has to report: how many bytes it settles, and on which tracker.
struct AioContext {
  uint64 bytes;
  IOTracker *tracker;
};

} // namespace

// Trackers and AIO completion records: one or more per request, from per-thread
// caches of blocks.
typedef FreeList<sizeof(IOTracker)> TrackerBlocks;
typedef FreeList<sizeof(AioContext)> AioContextBlocks;

// Starts a tracker that expects exactly the given number of bytes to be reported through
// IOTracker_Complete, in pieces of whatever size. The block comes from a cache and may have been
// used before, so it is cleared before the fields are set.
IOTracker *IOTracker_New(uint64 bytes, IOTrackerCallback callback, void *data, Bool freeWhenDone) {
  IOTracker *t = static_cast<IOTracker *>(TrackerBlocks::Get());
  memset(static_cast<void *>(t), 0, sizeof *t);
  t->outstanding = bytes;
  t->status = DISKLIBERR_SUCCESS;
  t->callback = callback;
  t->data = data;
  t->freeWhenDone = freeWhenDone;
  return t;
}

// Settles a part of the request. A tracker of 8192 bytes that gets two completions of 4096 runs
// its callback on the second one. A failed part is remembered while the others are still counted,
// so the callback runs once nothing is outstanding, and a later success does not hide an earlier
// failure; of several failures the last is reported.
void IOTracker_Complete(IOTracker *tracker, uint64 bytes, DiskLibError status) {
  if (DISKLIB_FAILED(status)) {
    tracker->status = status;
  }
  // The count is unsigned: settling more than is outstanding would wrap it to a huge value, and
  // the callback would never run.
  VERIFY(bytes <= tracker->outstanding);
  tracker->outstanding -= bytes;
  if (tracker->outstanding == 0) {
    // Read before the callback, because a callback may free a tracker that does not free itself,
    // after which the tracker must not be touched. With freeWhenDone set, the callback must leave
    // the freeing to this function.
    Bool freeIt = tracker->freeWhenDone;
    if (tracker->callback != NULL) {
      tracker->callback(tracker->data, tracker->status);
    }
    if (freeIt) {
      IOTracker_Free(tracker);
    }
  }
}

void IOTracker_Free(IOTracker *tracker) {
  TrackerBlocks::Put(tracker);
}

// Makes the record that IOTracker_AioDone takes as its data argument. That function gives the
// record back to the cache, so each record serves a single completion.
void *IOTracker_NewAioContext(uint64 bytes, IOTracker *tracker) {
  AioContext *c = static_cast<AioContext *>(AioContextBlocks::Get());
  c->bytes = bytes;
  c->tracker = tracker;
  return c;
}

// Completion callback for one AIO. The bytes settled are those stored in the context, not the
// count passed in by the AIO manager, so a failed transfer still settles its full share.
void IOTracker_AioDone(void *data, void *, uint64, AIOMgrError status) {
  AioContext *c = static_cast<AioContext *>(data);
  IOTracker *tracker = c->tracker;
  uint64 bytes = c->bytes;
  // The fields were copied out first, since the block can be handed out again as soon as it is
  // back in the cache, even by a request that the tracker's callback starts.
  AioContextBlocks::Put(c);
  IOTracker_Complete(tracker, bytes, DiskLib_MakeAioError(status));
}

// Makes a content id by folding a 64-bit tick count into 32 bits with xor: a count of
// 0x0000000100000003 gives 2. The value depends on time alone, so ids are very likely, but not
// certain, to differ.
uint32 DiskLink_NewCID(void) {
#if defined(__x86_64__) || defined(__i386__)
  uint64 tsc = __builtin_ia32_rdtsc();
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64 tsc = (uint64)ts.tv_sec * 1000000000ull + (uint64)ts.tv_nsec;
#endif
  uint32 cid = (uint32)(tsc >> 32) ^ (uint32)tsc;
  // 0xFFFFFFFF means "no parent" wherever a CID is compared.
  return cid == DISKLIB_NO_PARENT_CID ? 0xFFFFFFFEu : cid;
}

namespace {

ExtentNode *NodeOf(DiskExtent *extent) {
  return Extent_Node(extent);
}

} // namespace

// Turns a descriptor file into a link. On success the link owns the extent nodes, the descriptor
// and the reference to the data key, which DiskLinkClose gives up again; on failure the out
// parameter is not set. A path that cannot be examined by stat goes on to Descriptor_Open, whose
// error is then the one reported.
DiskLibError DiskLinkOpen(const char *fileName, uint32 flags, size_t ownerSize,
                          KeySafeUserKeyList *keys, DataKeySet *keySet, DiskLink **out) {
  const char *reason = "";
  DiskLibError err = DISKLIBERR_SUCCESS;
  DiskDescriptor *desc = NULL;
  ExtentNode *nodes = NULL;
  DataKey *key = NULL;
  struct stat st;
  if (stat(fileName, &st) == 0 && S_ISCHR(st.st_mode)) {
    reason = " Target fileName is a character device.";
    err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  } else if (stat(fileName, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    // A FIFO would block the first read (and leave its lock files behind);
    // nothing else holds a disk either. Refused before anything opens it.
    reason = " Target fileName is not a regular file.";
    err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
    DiskLib_SetLastFailure(fileName, "not a regular file");
  } else {
    err = Descriptor_Open(fileName, flags, keys, keySet, &nodes, &key, &desc);
  }
  if (DISKLIB_FAILED(err)) {
    Log(LINK_LOG " \"%s\" : failed to open (%s).  %s\n", fileName, DiskLib_Err2String(err), reason);
    return err;
  }
  // The descriptor's kind picks the operation table here, once for the life of the link; the two
  // tables differ in the disk database calls and the allocation map.
  DiskLink *link = static_cast<DiskLink *>(
      DiskObject_Alloc(DISKOBJ_LINK, sizeof(DiskLink), ownerSize,
                       desc->kind == DESC_KIND_BLKLST ? &diskLinkBlklstOps : &diskLinkOps));
  link->extents = nodes;
  link->desc = desc;
  link->openFlags = flags;
  link->dataKey = key;
  if (desc->kind == DESC_KIND_BLKLST && nodes != NULL) {
    link->blklstHandle = BlklstExtent_GetHandle(nodes->extent);
  }
  // Lays the extents end to end. Extents of 1000 and 500 sectors start at 0 and 1000, and the
  // capacity is 1500. The I/O paths rely on these starts being ascending and without gaps.
  uint64 start = 0;
  for (ExtentNode *n = nodes; n != NULL; n = n->next) {
    n->start = start;
    start += n->sectors;
  }
  link->capacity = start;
  if ((flags & DISKLIB_OPEN_INFO_ONLY) == 0) {
    char *type = DiskLib_CreateTypeName(desc->createType);
    // Up to 2048 sectors, which is 1 MB, the size is logged in kilobytes, above that in megabytes,
    // both rounded up: 3 sectors show as 2 Kb and 2049 sectors as 2 Mb.
    Bool kb = link->capacity <= 2048;
    Log(LINK_LOG " Opened '%s' (%#x): %s, %lld sectors / %lld %s.\n", fileName, flags,
        type != NULL ? type : "", (long long)link->capacity,
        kb ? (long long)((link->capacity + 1) / 2) : (long long)((link->capacity + 2047) / 2048),
        kb ? "Kb" : "Mb");
    free(type);
  }
  *out = link;
  return DISKLIBERR_SUCCESS;
}

// Writes the descriptor if the link is writable, then closes the extents and frees the link. A
// failure stops none of these steps, so the link is gone whatever is returned; when several steps
// fail, the last error is returned.
DiskLibError DiskLinkClose(DiskLink *link) {
  DiskLibError result = DISKLIBERR_SUCCESS;
  if ((link->openFlags & DISKLIB_OPEN_READONLY) == 0) {
    // Comes before the extents are closed, because the write is given the extent list. A change
    // that DiskLinkWriteDescriptor left for later also reaches the disk here.
    DiskLibError err = Descriptor_Write(link->desc, link->extents);
    if (DISKLIB_FAILED(err)) {
      result = err;
    }
  }
  ExtentNode *node = link->extents;
  while (node != NULL) {
    // The next pointer is fetched first, so that nothing is read from the node once its extent has
    // been closed.
    ExtentNode *next = node->next;
    DiskLibError err = Extent_Ops(node->extent)->close(node->extent);
    if (DISKLIB_FAILED(err)) {
      result = err;
    }
    node = next;
  }
  DataKey_Release(link->dataKey);
  Descriptor_Free(link->desc);
  DiskObject_Free(link);
  return result;
}

// Passes a piece from an extent to the chain. Extents count sectors from their own start and the
// chain counts from the start of the link, so the extent's start is added: sector 20 of an extent
// that begins at 1000 becomes 1020. DiskLinkExtentIO takes it off again on the way back.
DiskLibError DiskLinkRouteIO(DiskLink *link, DiskChain *chain, DiskExtent *extent, IOVector *piece,
                             IOTracker *tracker, int presence, IOHooks *hooks) {
  piece->startSector += NodeOf(extent)->start;
  return DiskChainDispatch(chain, link, extent, piece, tracker, presence, hooks);
}

// The counterpart of DiskLinkRouteIO: turns the link sector back into one relative to the extent,
// then has the extent carry out the transfer. The piece is changed in place, so the two
// conversions must stay paired.
DiskLibError DiskLinkExtentIO(DiskLink *, DiskChain *chain, DiskExtent *extent, IOVector *piece,
                              IOTracker *tracker) {
  piece->startSector -= NodeOf(extent)->start;
  return Extent_Ops(extent)->doIO(extent, chain, piece, tracker);
}

// Checks a request and hands each extent the part that falls into it. Failures found here are
// reported through the tracker, and the return value is then DISKLIBERR_ASYNC; a caller that
// handled the real error from the return value as well would settle the request twice.
DiskLibError DiskLinkRWv(DiskLink *link, DiskChain *chain, IOVector *request, IOTracker *tracker,
                         IOHooks *hooks, Bool changeCID) {
  DiskLibError err = DISKLIBERR_SUCCESS;
  uint64 start = request->startSector;
  uint64 count = request->numSectors;
  if (link->openFlags & DISKLIB_OPEN_INFO_ONLY) {
    err = DiskLib_MakeError(DISKLIBERR_NOIO, 0);
  } else if (!request->read && (link->openFlags & DISKLIB_OPEN_READONLY)) {
    // The count and the start are each tested against the capacity before their sum, so a huge
    // value in either is caught on its own. With a capacity of 1000, a request for 20 sectors at
    // 990 is refused because it would end at 1010.
    err = DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
  } else if (count > link->capacity || start >= link->capacity || start + count > link->capacity) {
    // Only the first write since the link was opened that asks for it changes the id; cidChanged
    // spares later writes the descriptor update.
    err = DiskLib_MakeError(DISKLIBERR_OUTOFRANGE, 0);
  } else if (!request->read && changeCID && !link->cidChanged) {
    // The new content id reaches the disk before any data does, so that no child
    // made from the old contents can attach to the changed ones.
    uint32 oldCID = link->desc->cid;
    link->desc->cid = DiskLink_NewCID();
    link->desc->dirty = TRUE;
    err = Descriptor_Write(link->desc, link->extents);
    if (DISKLIB_FAILED(err)) {
      // The old id is put back and cidChanged stays FALSE, so the next such write draws a new id
      // and tries again. No data has been written at this point.
      link->desc->cid = oldCID;
    } else {
      link->cidChanged = TRUE;
    }
  }
  if (DISKLIB_FAILED(err)) {
    Log(LINK_LOG " RWv failed : %s (%d).\n", DiskLib_Err2String(err), (int)err);
    // Nothing has been handed to an extent yet, so the whole request is settled with the error.
    IOTracker_Complete(tracker, request->numBytes, err);
    return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  }

  struct iovec inlineEntries[LINK_INLINE_ENTRIES];
  IOVector copy;
  // Splitting uses up the vector it works on, so a copy is split and the caller's request stays as
  // it was.
  IOVector_DuplicateInto(request, LINK_INLINE_ENTRIES, inlineEntries, &copy);
  Bool ignorePermissions = DiskLib_GetSettings()->ignorePermissions;
  DiskLibError result = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  // The copy always describes what is still to be handed out. With extents covering 0 to 999 and
  // 1000 to 1499, a request for 20 sectors at 990 becomes 10 sectors at 990 of the first extent,
  // and then 10 sectors at 0 of the second.
  for (ExtentNode *node = link->extents; node != NULL && copy.numSectors > 0; node = node->next) {
    uint64 nodeEnd = node->start + node->sectors;
    if (copy.startSector >= nodeEnd) {
      continue;
    }
    // An extent without access refuses reads and writes, a read-only one refuses writes, unless
    // the settings say to ignore permissions. The check comes before the split, so the refused
    // sectors are still part of the copy when the loop ends.
    if (!ignorePermissions && (node->access == DISKLIB_ACCESS_NOACCESS ||
                               (node->access == DISKLIB_ACCESS_RDONLY && !copy.read))) {
      err = DiskLib_MakeError(DISKLIBERR_PERMISSIONS, 0);
      break;
    }
    uint64 n = nodeEnd - copy.startSector;
    if (n > copy.numSectors) {
      n = copy.numSectors;
    }
    IOVector *piece = IOVector_Split(&copy, n, DISKLIB_SECTOR_SIZE);
    // Extents take sectors relative to their own start.
    piece->startSector -= node->start;
    result = Extent_Ops(node->extent)->rwv(node->extent, link, chain, piece, tracker, hooks);
  }
  if (DISKLIB_FAILED(err)) {
    Log(LINK_LOG " RWv failed : %s (%d).\n", DiskLib_Err2String(err), (int)err);
    // Pieces already handed to earlier extents settle their own bytes, so only the remainder is
    // settled here. Using the size of the whole request would exceed what is outstanding and trip
    // the check in IOTracker_Complete.
    IOTracker_Complete(tracker, copy.numBytes, err);
    result = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  }
  free(copy.allocEntries);
  return result;
}

// Looks up which file and offset hold a read, without performing it. It works only when the whole
// range lies in a single sparse extent that may be read; otherwise it returns FALSE. In an extent
// covering 1000 to 1499, 20 sectors at 1010 are looked up as sector 10 of the extent, while 20
// sectors at 1490 are turned down.
Bool DiskLink_MapRead(DiskLink *link, const IOVector *v, AIOMgrHandle **aio, uint64 *offset) {
  uint64 start = v->startSector;
  uint64 count = v->numSectors;
  if (!v->read || (link->openFlags & DISKLIB_OPEN_INFO_ONLY) || count == 0 || v->numEntries == 0 ||
      count > link->capacity || start >= link->capacity || start + count > link->capacity ||
      (v->entries[0].iov_base == IOVECTOR_PLACEHOLDER_BASE && v->entries[0].iov_len == 0)) {
    return FALSE;
  }
  ExtentNode *node = link->extents;
  while (node != NULL && start >= node->start + node->sectors) {
    node = node->next;
  }
  if (node == NULL || start + count > node->start + node->sectors ||
      (node->access == DISKLIB_ACCESS_NOACCESS && !DiskLib_GetSettings()->ignorePermissions) ||
      Extent_Ops(node->extent) != &sparseExtentOps) {
    return FALSE;
  }
  return Sparse_MapRead(node->extent, start - node->start, count, aio, offset);
}

// ----- Create parameters, creation and growth -----

DiskLibError DiskLinkValidateCreateParam(const DiskLibCreateParam *param) {
  if (param->extents == NULL) {
    Log(LINK_LOG " Invalid custom extent descriptor list\n");
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  if (param->numExtents == 0) {
    Log(LINK_LOG " Invalid # of custom extents\n");
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  Bool sawLegacy = FALSE;
  Bool sawNew = FALSE;
  for (uint32 i = 0; i < param->numExtents; i++) {
    const DiskLibExtentCreateParam *e = &param->extents[i];
    if (e->backingFile == NULL) {
      Log(LINK_LOG " Invalid backing file for extent %d\n", (int)i);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
    // A range test, which relies on the read-only value being the lowest access value and the
    // no-access value the highest.
    if (e->perm < DISKLIB_ACCESS_RDONLY || e->perm > DISKLIB_ACCESS_NOACCESS) {
      Log(LINK_LOG " Invalid permission for extent %d (%d)\n", (int)i, (int)e->perm);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
    if (e->length == 0) {
      Log(LINK_LOG " Invalid length for extent %d\n", (int)i);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
    const ExtentOps *ops = Extent_OpsForType(e->type);
    if (ops == NULL || e->type == EXTENT_TYPE_LEGACYQUARN) {
      Log(LINK_LOG " Invalid extent type for extent %d (%d)\n", (int)i, (int)e->type);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
    DiskLibError err = ops->validateCreateParam(e);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
    // A sparse extent counts as legacy unless its sparseLegacyType is 1; extents of other types
    // count as new. A disk must be entirely one or the other, and the two tests below catch a
    // mixture in either order: a legacy sparse extent followed by a flat one fails on the second.
    Bool legacy = e->type == EXTENT_TYPE_SPARSE && e->sparseLegacyType != 1;
    if (legacy && sawNew) {
      Log(LINK_LOG " Inconsistent legacy usage\n");
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
    if (!legacy && sawLegacy) {
      Log(LINK_LOG " Inconsistent legacy usage (%d, %d)\n", (int)e->type, (int)e->sparseLegacyType);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
    sawLegacy |= legacy;
    sawNew |= !legacy;
  }
  const DiskLibExtentCreateParam *first = &param->extents[0];
  // With no descriptor file, the first extent has to carry the description itself, either in an
  // embedded area of more than one sector or as a sparse extent of legacy type 2.
  if (param->descriptorFile == NULL) {
    Bool carries = (first->type == EXTENT_TYPE_SPARSE &&
                    (first->embeddedDescSize > 1 || first->sparseLegacyType == 2)) ||
                   first->type == EXTENT_TYPE_LEGACYQUARN;
    if (!carries) {
      Log(LINK_LOG " Invalid/ambiguous descriptor specified (%d, %d)\n", (int)first->type,
          (int)first->sparseLegacyType);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
  }
  // A disk must have one place for its descriptor. An embedded area is therefore accepted only in
  // the first extent, and only when no separate descriptor file is named.
  for (uint32 i = 0; i < param->numExtents; i++) {
    const DiskLibExtentCreateParam *e = &param->extents[i];
    if (e->type == EXTENT_TYPE_SPARSE && e->embeddedDescSize > 0 &&
        (i > 0 || param->descriptorFile != NULL)) {
      Log(LINK_LOG " Invalid/ambiguous descriptor specified (%d)\n", (int)e->type);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
  }
  return DISKLIBERR_SUCCESS;
}

// Adds what each file of the new disk needs to the list. An extent that does not fit is no error:
// it turns the fits result to FALSE and the loop goes on, so the list still covers the remaining
// extents.
DiskLibError DiskLinkGetSpaceNeeded(const DiskLibCreateParam *param, DiskLibSpaceNeeded **list,
                                    Bool *fits) {
  *fits = TRUE;
  if (param->descriptorFile != NULL) {
    DiskLib_AddSpaceNeeded(list, param->descriptorFile, 1);
  }
  for (uint32 i = 0; i < param->numExtents; i++) {
    const ExtentOps *ops = Extent_OpsForType(param->extents[i].type);
    Bool ok = TRUE;
    DiskLibError err = ops->getSpaceNeeded(&param->extents[i], list, &ok);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
    *fits = *fits && ok;
  }
  return DISKLIBERR_SUCCESS;
}

namespace {

// Gives the directory part of a path, or "." for a bare file name, so that the descriptor text is
// made against a usable directory.
std::string DescriptorDirOf(const char *path) {
  char *dir = NULL;
  File_GetPathName(path, &dir, NULL);
  std::string d = dir[0] != '\0' ? dir : ".";
  free(dir);
  return d;
}

// The creation text of a new link: for an encrypted one, its data key goes into
// the chain's key set under a new key identifier, and the set is sealed for the
// user keys.
DiskLibError DiskLinkFormatNewDescriptor(const DiskLibCreateParam *param, DataKey *key,
                                         const std::string &dir, GrowBuf *text) {
  uint32 keyID = 0;
  char *safeText = NULL;
  if (key != NULL) {
    DiskLibCryptoParams *crypto = param->cryptoParams;
    // A key set made here serves only to be sealed and is freed at once. A set passed in by the
    // caller stays and keeps the new key, so further links of the chain can be sealed together
    // with it.
    DataKeySet *own = crypto->keySet == NULL ? DataKeySet_New() : NULL;
    DataKeySet *set = own != NULL ? own : crypto->keySet;
    keyID = DataKeySet_NewKeyID(set);
    DataKeySet_Add(set, keyID, key);
    KeySafe *safe = NULL;
    DiskLibError err = DataKeySet_Seal(crypto->userKeys, set, &safe);
    DataKeySet_Free(own);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
    uint32 length = 0;
    KeySafeError kerr = KeySafe_ToText(safe, &safeText, &length);
    KeySafe_Destroy(safe);
    if (kerr != KEYSAFE_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
    }
  }
  // For an unencrypted link the key identifier is still 0 and the key safe text still NULL here.
  Descriptor_FormatCreation(param, dir.c_str(), keyID, safeText, text);
  free(safeText);
  return DISKLIBERR_SUCCESS;
}

// A disk without a descriptor file of its own keeps its descriptor in the first
// sparse extent's embedded area; a legacy sparse disk needs none (its headers
// carry what a descriptor would).
DiskLibError DiskLinkWriteEmbeddedDescriptor(const DiskLibCreateParam *param, DataKey *key) {
  const DiskLibExtentCreateParam *first = &param->extents[0];
  if (first->type != EXTENT_TYPE_SPARSE) {
    return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
  }
  if (first->sparseLegacyType == 2) {
    return DISKLIBERR_SUCCESS;
  }
  std::string dir = DescriptorDirOf(first->backingFile);
  GrowBuf text;
  GrowBuf_Init(&text);
  DiskLibError err = DiskLinkFormatNewDescriptor(param, key, dir, &text);
  if (DISKLIB_SUCCEEDED(err)) {
    const ExtentOps *ops = Extent_OpsForType(first->type);
    // The extent type gives the place of its descriptor area in sectors, while the write takes
    // bytes. The area's size is passed along as the room available for the text. The extent's file
    // must already exist, which is why DiskLinkCreate makes the extents first.
    uint64 offset = ops->getDescriptorOffset(first) * DISKLIB_SECTOR_SIZE;
    err = Descriptor_WriteFile(first->backingFile, offset,
                               first->embeddedDescSize * DISKLIB_SECTOR_SIZE, GrowBuf_Get(&text),
                               GrowBuf_GetSize(&text));
  }
  GrowBuf_Destroy(&text);
  if (DISKLIB_SUCCEEDED(err)) {
    Log(LINK_LOG " \"%s\" : creation successful.\n", first->backingFile);
  }
  return err;
}

DiskLibError DiskLinkWriteNewDescriptor(const DiskLibCreateParam *param, DataKey *key) {
  if (param->descriptorFile == NULL) {
    return DiskLinkWriteEmbeddedDescriptor(param, key);
  }
  std::string dir = DescriptorDirOf(param->descriptorFile);
  GrowBuf text;
  GrowBuf_Init(&text);
  // The text is completed before the file is opened, so a failure to seal the keys leaves no empty
  // descriptor behind.
  DiskLibError err = DiskLinkFormatNewDescriptor(param, key, dir, &text);
  if (DISKLIB_FAILED(err)) {
    GrowBuf_Destroy(&text);
    return err;
  }
  uint32 access = AccessRead | AccessWrite;
  if (DiskLib_GetSettings()->locking) {
    access |= AccessLock;
  }
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  // CreateNew makes the open fail if the file has appeared since the check in DiskLinkCreate. In
  // that case it belongs to someone else, and the unlink below is not reached.
  FileIOResult fres = FileIO_Open(&fd, param->descriptorFile, access, CreateNew);
  if (fres == FILEIO_SUCCESS) {
    fres = FileIO_Write(&fd, GrowBuf_Get(&text), GrowBuf_GetSize(&text), NULL);
    // A failed close counts like a failed write, because buffered data can still be lost at that
    // point; the incomplete file is then removed.
    if (FileIO_Close(&fd) != 0 && fres == FILEIO_SUCCESS) {
      fres = FILEIO_ERROR;
    }
    if (fres != FILEIO_SUCCESS) {
      File_Unlink(param->descriptorFile);
    }
  }
  GrowBuf_Destroy(&text);
  if (fres != FILEIO_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, AIOMgr_MakeError(AIOMGR_KIND_FILEIO, fres));
  }
  Log(LINK_LOG " \"%s\" : creation successful.\n", param->descriptorFile);
  return DISKLIBERR_SUCCESS;
}

// Returns NULL when there is no callback, and the extent operations get that NULL as their
// progress. The step is a thousandth of the total but at least 1: a total of 5000 gives 5, one of
// 300 gives 1. A total of 0 is raised to 1.
DiskLibProgress *NewProgress(uint64 total, Bool (*cb)(void *, uint64, uint64), void *data) {
  if (cb == NULL) {
    return NULL;
  }
  DiskLibProgress *p = static_cast<DiskLibProgress *>(Util_SafeCalloc(1, sizeof *p));
  p->total = total > 0 ? total : 1;
  p->step = p->total / 1000 > 0 ? p->total / 1000 : 1;
  p->callback = cb;
  p->data = data;
  return p;
}

} // namespace

// Tells whether creating this extent makes a new backing file. It decides which files must not
// exist beforehand and which are deleted after a failure, so a wrong TRUE for a new type could
// delete a file that was there before.
Bool DiskLink_ExtentMakesFile(const DiskLibExtentCreateParam *e) {
  switch (e->type) {
  case EXTENT_TYPE_FLAT:
    return e->create;
  case EXTENT_TYPE_ZERO:
  case EXTENT_TYPE_QUARN:
  case EXTENT_TYPE_QUARNSPARSE:
    return FALSE;
  default:
    return TRUE;
  }
}

// Makes the extents in order, then the descriptor, so a descriptor is written only once its
// extents exist. Name clashes and missing keys are found before the first file is made.
DiskLibError DiskLinkCreate(const DiskLibCreateParam *param,
                            Bool (*progressCb)(void *, uint64, uint64), void *progressData) {
  for (uint32 i = 0; i < param->numExtents; i++) {
    const DiskLibExtentCreateParam *e = &param->extents[i];
    if (DiskLink_ExtentMakesFile(e) && File_Exists(e->backingFile)) {
      Log(LINK_LOG " File '%s' already exists.\n", e->backingFile);
      DiskLib_SetLastFailedFile(e->backingFile);
      return DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_OPEN_ERROR_EXIST);
    }
  }
  if (param->descriptorFile != NULL && File_Exists(param->descriptorFile)) {
    Log(LINK_LOG " File '%s' already exists.\n", param->descriptorFile);
    DiskLib_SetLastFailedFile(param->descriptorFile);
    return DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_OPEN_ERROR_EXIST);
  }
  DataKey *key = NULL;
  const DiskLibCryptoParams *crypto = param->cryptoParams;
  if (crypto != NULL && crypto->encrypt) {
    const DiskLibExtentCreateParam *first = &param->extents[0];
    if (param->descriptorFile == NULL &&
        !(first->type == EXTENT_TYPE_SPARSE && first->sparseLegacyType != 2 &&
          first->embeddedDescSize > 0)) {
      // Without a descriptor the data keys would be kept nowhere.
      Log(LINK_LOG " Only a disk with a descriptor can be encrypted.\n");
      return DiskLib_MakeError(DISKLIBERR_NOTNORMAL, 0);
    }
    // The data key is stored sealed for the user keys, so without one there would be no way to
    // open the disk again.
    if (crypto->userKeys == NULL || KeySafeUserKeyList_IsEmpty(crypto->userKeys)) {
      return DiskLib_MakeError(DISKLIBERR_NOKEY, 0);
    }
    DiskLibError err = DataKey_Generate(crypto->cipher, &key);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
  }
  uint64 total = 0;
  for (uint32 i = 0; i < param->numExtents; i++) {
    total += param->extents[i].length;
  }
  DiskLibProgress *progress = NewProgress(total, progressCb, progressData);
  DiskLibError err = DISKLIBERR_SUCCESS;
  uint64 start = 0;
  uint32 made = 0;
  // The variable made counts the extents finished so far, and the cleanup below goes by it. Each
  // extent is also told the sector at which it begins within the link.
  for (; made < param->numExtents; made++) {
    const DiskLibExtentCreateParam *e = &param->extents[made];
    err = Extent_OpsForType(e->type)->create(e, key, start, progress);
    if (DISKLIB_FAILED(err)) {
      break;
    }
    start += e->length;
  }
  if (DISKLIB_SUCCEEDED(err)) {
    err = DiskLinkWriteNewDescriptor(param, key);
  }
  // Kept until now because both the extents and the sealed key set in the descriptor are made with
  // it. For an unencrypted disk it is NULL.
  DataKey_Release(key);
  if (DISKLIB_FAILED(err)) {
    // If the descriptor could not be written, made equals the number of extents and the files of
    // all of them go. File_IsFile keeps the unlink to regular files, so a backing path that is
    // something else stays.
    for (uint32 i = 0; i < made; i++) {
      const DiskLibExtentCreateParam *e = &param->extents[i];
      if (DiskLink_ExtentMakesFile(e) && File_IsFile(e->backingFile)) {
        File_Unlink(e->backingFile);
      }
    }
  }
  free(progress);
  return err;
}

// Makes further extents and writes a descriptor that lists them, either after the present ones or,
// with replace, instead of them. The extent nodes and the capacity of the open link are not
// changed, so the new size shows when the disk is opened again.
DiskLibError DiskLinkGrow(DiskLink *link, const DiskLibExtentCreateParam *extents, uint32 count,
                          Bool replace, Bool (*progressCb)(void *, uint64, uint64),
                          void *progressData) {
  DiskDescriptor *desc = link->desc;
  std::string dir = DescriptorDirOf(desc->fileName);
  for (uint32 i = 0; i < count; i++) {
    if (DiskLink_ExtentMakesFile(&extents[i]) && File_Exists(extents[i].backingFile)) {
      Log(LINK_LOG " '%s' already exists. Aborting the process.\n", extents[i].backingFile);
      DiskLib_SetLastFailedFile(extents[i].backingFile);
      return DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_OPEN_ERROR_EXIST);
    }
  }
  uint64 added = 0;
  for (uint32 i = 0; i < count; i++) {
    added += extents[i].length;
  }
  // When an extent takes the place of the first one, only the additional length counts as
  // progress: growing from 1000 to 1500 sectors reports a total of 500.
  if (replace && desc->numExtents > 0 && added > desc->extents[0].sectors) {
    added -= desc->extents[0].sectors;
  }
  // A file that is extended in place (the one file of a monolithic flat disk)
  // goes back to its old length when the grow does not finish.
  std::vector<int64> oldSizes(count, -1);
  for (uint32 i = 0; i < count; i++) {
    if (!DiskLink_ExtentMakesFile(&extents[i]) && extents[i].backingFile != NULL) {
      oldSizes[i] = File_GetSizeByName(extents[i].backingFile);
    }
  }
  DiskLibProgress *progress = NewProgress(added, progressCb, progressData);
  uint64 start = replace ? 0 : link->capacity;
  DiskLibError err = DISKLIBERR_SUCCESS;
  uint32 made = 0;
  std::vector<DescriptorExtent> grown;
  for (; made < count; made++) {
    const DiskLibExtentCreateParam *e = &extents[made];
    err = Extent_OpsForType(e->type)->create(e, link->dataKey, start, progress);
    if (DISKLIB_FAILED(err)) {
      Log(LINK_LOG " Failed to create '%s'\n.", e->backingFile);
      break;
    }
    // The descriptor line's text after the type word.
    char *line = Extent_OpsForType(e->type)->makeDescriptorLine(e, dir.c_str());
    std::string spec = line;
    free(line);
    size_t space = spec.find(' ');
    // Cuts off everything up to the first space, and the loop below removes the line end: a line
    // reading TYPE "a" 0 leaves "a" 0. A line without a space leaves an empty string.
    spec = space == std::string::npos ? "" : spec.substr(space + 1);
    while (!spec.empty() && (spec.back() == '\n' || spec.back() == '\r')) {
      spec.pop_back();
    }
    // The copied text belongs to the entry, and through it to grown, until the new list takes it
    // over.
    DescriptorExtent d = {e->type, e->perm, e->length, Util_SafeStrdup(spec.c_str())};
    grown.push_back(d);
    start += e->length;
  }
  free(progress);
  if (DISKLIB_SUCCEEDED(err)) {
    // The whole descriptor (content ids, create type, disk database) is written
    // again with the new extent list, replacing the old file in one rename.
    uint32 keep = replace ? 0 : desc->numExtents;
    uint32 total = keep + (uint32)grown.size();
    DescriptorExtent *list =
        static_cast<DescriptorExtent *>(Util_SafeCalloc(total, sizeof(DescriptorExtent)));
    // The kept entries get their own copies of the file text, so that either list can be freed
    // whole without harming the other.
    for (uint32 i = 0; i < keep; i++) {
      list[i] = desc->extents[i];
      list[i].fileSpec = Util_SafeStrdup(desc->extents[i].fileSpec);
    }
    for (size_t i = 0; i < grown.size(); i++) {
      list[keep + i] = grown[i];
    }
    // The new list now owns these strings. Were the entries left in grown, the loop after this
    // block would free them a second time.
    grown.clear();
    DescriptorExtent *oldList = desc->extents;
    uint32 oldCount = desc->numExtents;
    desc->extents = list;
    desc->numExtents = total;
    desc->dirty = TRUE;
    err = Descriptor_Write(desc, link->extents);
    // Exactly one of the two lists is dropped: the old one after a successful write, the new one
    // after a failed write.
    DescriptorExtent *drop = oldList;
    uint32 dropCount = oldCount;
    if (DISKLIB_FAILED(err)) {
      // The descriptor stays as it was, in memory as on disk.
      desc->extents = oldList;
      desc->numExtents = oldCount;
      desc->dirty = FALSE;
      drop = list;
      dropCount = total;
    }
    for (uint32 i = 0; i < dropCount; i++) {
      free(drop[i].fileSpec);
    }
    free(drop);
  }
  for (const DescriptorExtent &d : grown) {
    free(d.fileSpec);
  }
  if (DISKLIB_FAILED(err)) {
    // The range includes the extent whose creation failed, since it may have lengthened its file
    // already. That one only gets its length back; the finished ones before it also have their new
    // files deleted. If only the descriptor failed, made equals count and the first condition ends
    // the loop.
    for (uint32 i = 0; i < count && i <= made; i++) {
      if (i < made && DiskLink_ExtentMakesFile(&extents[i]) &&
          File_UnlinkIfExists(extents[i].backingFile) != 0) {
        Log(LINK_LOG " Failed to unlink '%s': (%d)\n", extents[i].backingFile, errno);
      }
      if (oldSizes[i] >= 0 && truncate(extents[i].backingFile, (off_t)oldSizes[i]) != 0) {
        Log(LINK_LOG " Failed to restore the length of '%s': (%d)\n", extents[i].backingFile,
            errno);
      }
    }
  }
  return err;
}

// ----- Parent check, information and the disk database -----

Bool Attach(DiskLink *parent, DiskLink *child) {
  if (parent->capacity != child->capacity) {
    Log(LINK_LOG " Attach: the capacity of each link is different (%lld != %lld).\n",
        (long long)parent->capacity, (long long)child->capacity);
    return FALSE;
  }
  DiskLinkInfo *info = NULL;
  // The id is taken from DiskLinkGetInfo and not from the descriptor, because for some legacy
  // types it is not the descriptor's value. For a plain legacy parent it is 0, so the child must
  // have recorded 0.
  if (DISKLIB_FAILED(DiskLinkGetInfo(parent, &info))) {
    Log(LINK_LOG " Attach: failed to get parent CID\n");
    return FALSE;
  }
  uint32 parentCID = info->cid;
  DiskLinkFreeInfo(info);
  if (child->desc->parentCID == DISKLIB_NO_PARENT_CID) {
    Log(LINK_LOG " Attach: can't attach 2 root links.\n");
    return FALSE;
  }
  if (child->desc->parentCID != parentCID) {
    Log(LINK_LOG " Attach: Content ID mismatch (%08x != %08x).\n", child->desc->parentCID,
        parentCID);
    return FALSE;
  }
  return TRUE;
}

// Collects a description of the link that the caller owns and gives back with DiskLinkFreeInfo.
// Strings are copied and the data key is referenced, so the result can outlive the link.
DiskLibError DiskLinkGetInfo(DiskLink *link, DiskLinkInfo **out) {
  DiskDescriptor *desc = link->desc;
  DiskLinkInfo *info = static_cast<DiskLinkInfo *>(Util_SafeCalloc(1, sizeof *info));
  info->fileName = Util_SafeStrdup(desc->fileName);
  info->capacity = link->capacity;
  info->createType = desc->createType;
  info->parentHint = desc->parentFileNameHint != NULL && desc->parentFileNameHint[0] != '\0'
                         ? Util_SafeStrdup(desc->parentFileNameHint)
                         : NULL;
  info->parentCID = desc->parentCID;
  info->keyID = desc->keyID;
  info->dataKey = DataKey_Ref(link->dataKey);
  info->hasKeys = desc->keySafe != NULL;
  info->encryptedDescriptor = desc->kind == DESC_KIND_ENCRYPTED;
  uint32 n = 0;
  for (ExtentNode *node = link->extents; node != NULL; node = node->next) {
    n++;
  }
  // At least one slot is allocated, so the array exists even for a link without extents.
  info->extents = static_cast<ExtentInfo **>(Util_SafeCalloc(n > 0 ? n : 1, sizeof(ExtentInfo *)));
  for (ExtentNode *node = link->extents; node != NULL; node = node->next) {
    ExtentInfo *ei = NULL;
    DiskLibError err = Extent_Ops(node->extent)->getInfo(node->extent, &ei);
    if (DISKLIB_FAILED(err)) {
      // The structure began zeroed, and numExtents counts only the entries already filled, so a
      // half-built result can be freed the normal way.
      DiskLinkFreeInfo(info);
      return err;
    }
    // The length and access come from the link's node and replace what the extent itself reported.
    ei->sectors = node->sectors;
    ei->access = node->access;
    info->hostBytes += ei->hostBytes;
    info->extents[info->numExtents++] = ei;
  }
  if (info->numExtents > 0) {
    info->firstExtentValue = info->extents[0]->typeValue;
  }
  // Where the content id comes from depends on the create type: plain legacy disks report 0,
  // DISKLIB_CREATETYPE_QUARNLEGACY uses the low 32 bits of the first extent's type value, and the
  // others use the descriptor's id.
  if (DiskLib_TypeIsPlainLegacy(desc->createType)) {
    info->cid = 0;
  } else if (desc->createType == DISKLIB_CREATETYPE_QUARNLEGACY) {
    info->cid = (uint32)info->firstExtentValue;
  } else {
    info->cid = desc->cid;
  }
  *out = info;
  return DISKLIBERR_SUCCESS;
}

void DiskLinkFreeInfo(DiskLinkInfo *info) {
  if (info == NULL) {
    return;
  }
  for (uint32 i = 0; i < info->numExtents; i++) {
    DiskLib_FreeExtentInfo(info->extents[i]);
  }
  free(info->extents);
  free(info->fileName);
  free(info->parentHint);
  DataKey_Release(info->dataKey);
  free(info);
}

namespace {

// Writes a changed descriptor back now, or leaves it dirty for the close when
// the link holds its descriptor.
DiskLibError DiskLinkWriteDescriptor(DiskLink *link) {
  // Only a text descriptor can be held back. The caller must have marked it dirty, as that mark is
  // what tells the later write in DiskLinkClose that something changed.
  if (link->holdDescriptor && link->desc->kind == DESC_KIND_TEXT) {
    return DISKLIBERR_SUCCESS;
  }
  return Descriptor_Write(link->desc, link->extents);
}

} // namespace

// Applies an edited description, such as one from DiskLinkGetInfo. Extents are matched by
// position, and surplus entries on either side are ignored. The descriptor's own fields change
// only after every matched extent has accepted its part.
DiskLibError DiskLinkSetInfo(DiskLink *link, const DiskLinkInfo *info) {
  DiskDescriptor *desc = link->desc;
  uint32 i = 0;
  for (ExtentNode *node = link->extents; node != NULL && i < info->numExtents;
       node = node->next, i++) {
    const ExtentOps *ops = Extent_Ops(node->extent);
    DiskLibError err = ops->setInfo(node->extent, info->extents[i]);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
    if (i < desc->numExtents) {
      // Applying the information may have changed the extent's file text, so the descriptor entry
      // is refreshed from it. The returned string either moves into the entry or is freed; an
      // empty one leaves the entry as it was.
      char *spec = ops->getFileSpec(node->extent);
      if (spec != NULL && spec[0] != '\0') {
        free(desc->extents[i].fileSpec);
        desc->extents[i].fileSpec = spec;
      } else {
        free(spec);
      }
    }
  }
  free(desc->parentFileNameHint);
  desc->parentFileNameHint = Util_SafeStrdup(info->parentHint);
  desc->createType = info->createType;
  desc->cid = info->cid;
  desc->parentCID = info->parentCID;
  desc->keyID = info->keyID;
  desc->dirty = TRUE;
  return DiskLinkWriteDescriptor(link);
}

namespace {

void DiskLinkDump(DiskLink *link) {
  Log("%s", link->desc->fileName);
}

DiskLibError DiskLinkDBGet(DiskLink *link, const char *key, char **value) {
  *value = DDB_Get(link->desc->ddb, key);
  return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkDBSet(DiskLink *link, const char *key, const char *value) {
  if (link->openFlags & DISKLIB_OPEN_READONLY) {
    return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
  }
  // The database is changed in memory first and marked dirty; whether it is written now or at
  // close is decided by DiskLinkWriteDescriptor.
  DDB_Set(link->desc->ddb, key, value);
  link->desc->dirty = TRUE;
  return DiskLinkWriteDescriptor(link);
}

// Refuses every change, whatever flags the link was opened with.
DiskLibError DiskLinkBlklstDBSet(DiskLink *, const char *, const char *) {
  return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
}

// A block-list disk's database is its map's "ddb." properties; what the
// descriptor was built with from the map (the geometry it works out when the
// map gives none) answers the keys the map lacks.
DiskLibError DiskLinkBlklstDBGet(DiskLink *link, const char *key, char **value) {
  *value = BlklstExtent_DBGet(static_cast<BlockListHandle *>(link->blklstHandle), key);
  if (*value == NULL) {
    *value = DDB_Get(link->desc->ddb, key);
  }
  return DISKLIBERR_SUCCESS;
}

// Merges two key lists without duplicates, the map's keys first. Map keys a and b with descriptor
// keys b and c give a, b, c. The strings move into the result, apart from the duplicate descriptor
// key, which is freed; afterwards only the two old arrays are freed.
char **DiskLinkBlklstDBGetKeys(DiskLink *link) {
  char **mapKeys = BlklstExtent_DBGetKeys(static_cast<BlockListHandle *>(link->blklstHandle));
  char **ddbKeys = DDB_GetKeys(link->desc->ddb);
  std::vector<char *> keys;
  for (char **k = mapKeys; *k != NULL; k++) {
    keys.push_back(*k);
  }
  for (char **k = ddbKeys; k != NULL && *k != NULL; k++) {
    Bool seen = FALSE;
    for (char **m = mapKeys; *m != NULL && !seen; m++) {
      seen = strcmp(*m, *k) == 0;
    }
    if (seen) {
      free(*k);
    } else {
      keys.push_back(*k);
    }
  }
  free(mapKeys);
  free(ddbKeys);
  // The extra zeroed slot is the NULL that ends the list.
  char **out = static_cast<char **>(Util_SafeCalloc(keys.size() + 1, sizeof(char *)));
  for (size_t i = 0; i < keys.size(); i++) {
    out[i] = keys[i];
  }
  return out;
}

char **DiskLinkDBGetKeys(DiskLink *link) {
  return DDB_GetKeys(link->desc->ddb);
}

// Adds up the counts of the extents. After a failure the outputs hold the sums of the extents
// before the failing one and should not be used.
DiskLibError DiskLinkGetFragmentation(DiskLink *link, uint64 *fragmented, uint64 *total) {
  *fragmented = 0;
  *total = 0;
  for (ExtentNode *n = link->extents; n != NULL; n = n->next) {
    uint64 f = 0;
    uint64 t = 0;
    DiskLibError err = Extent_Ops(n->extent)->getFragmentation(n->extent, &f, &t);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
    *fragmented += f;
    *total += t;
  }
  return DISKLIBERR_SUCCESS;
}

// Work of kind 0 is refused on a link opened read-only or for information only. An extent that
// returns FALSE adds nothing, so a TRUE result can come with a size of 0.
Bool DiskLinkGetWorkSize(int kind, DiskLink *link, uint64 *sectors) {
  if (kind == 0 && (link->openFlags & (DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY))) {
    return FALSE;
  }
  *sectors = 0;
  for (ExtentNode *n = link->extents; n != NULL; n = n->next) {
    uint64 s = 0;
    if (Extent_Ops(n->extent)->getWorkSize(kind, n->extent, &s)) {
      *sectors += s;
    }
  }
  return TRUE;
}

// Polls in rounds until a whole round finds no extent with something done, and tells whether any
// round did. An extent's poll must return FALSE once it is idle, or this would not end.
Bool DiskLinkPoll(DiskLink *link) {
  Bool any = FALSE;
  Bool round;
  do {
    round = FALSE;
    for (ExtentNode *n = link->extents; n != NULL; n = n->next) {
      if (Extent_Ops(n->extent)->poll(n->extent)) {
        round = TRUE;
      }
    }
    any |= round;
  } while (round);
  return any;
}

// Stops at the first extent that fails; those before it keep the new mode.
DiskLibError DiskLinkSetIOMode(DiskLink *link, int mode) {
  for (ExtentNode *n = link->extents; n != NULL; n = n->next) {
    DiskLibError err = Extent_Ops(n->extent)->setIOMode(n->extent, mode);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
  }
  return DISKLIBERR_SUCCESS;
}

void DiskLinkFlushMetadata(DiskLink *link) {
  for (ExtentNode *n = link->extents; n != NULL; n = n->next) {
    Extent_Ops(n->extent)->flushMetadata(n->extent);
  }
}

// The extents mark their allocated grains in the one shared bit vector, and their metadata sizes
// are added up. After a failure the vector may already hold marks from earlier extents.
DiskLibError DiskLinkGetAllocationMap(DiskLink *link, uint64 grainSize, BitVector *bits,
                                      uint64 *metadataSectors) {
  *metadataSectors = 0;
  for (ExtentNode *n = link->extents; n != NULL; n = n->next) {
    uint64 meta = 0;
    DiskLibError err = Extent_Ops(n->extent)->markAllocated(n->extent, grainSize, bits, &meta);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
    *metadataSectors += meta;
  }
  return DISKLIBERR_SUCCESS;
}

} // namespace

// The entries are matched to the fields of DiskLinkOps by position, so their order must follow
// that declaration; two neighbours with the same signature could be swapped without a compile
// error.
const DiskLinkOps diskLinkOps = {
    "link",
    DiskLinkOpen,
    DiskLinkClose,
    DiskLinkRouteIO,
    DiskLinkRWv,
    DiskLinkExtentIO,
    DiskLinkValidateCreateParam,
    DiskLinkGetSpaceNeeded,
    DiskLinkCreate,
    DiskLinkGrow,
    DiskLinkDump,
    Attach,
    DiskLinkGetInfo,
    DiskLinkSetInfo,
    DiskLinkFreeInfo,
    DiskLinkDBGet,
    DiskLinkDBSet,
    DiskLinkGetFragmentation,
    DiskLinkDefragment,
    DiskLinkShrink,
    DiskLinkRekey,
    DiskLinkReencryptDescriptor,
    DiskLinkGetWorkSize,
    DiskLinkDBGetKeys,
    DiskLinkCheck,
    DiskLinkRepair,
    DiskLinkFreeCheckResult,
    DiskLinkPoll,
    DiskLinkSetIOMode,
    DiskLinkFlushMetadata,
    DiskLinkGetAllocationMap,
};

// The table for block-list descriptors. The three database entries are replaced, and the last one,
// the allocation map, is NULL, so it has to be tested before it is called. Any new operation must
// be added at the same position in both tables.
const DiskLinkOps diskLinkBlklstOps = {
    "link",
    DiskLinkOpen,
    DiskLinkClose,
    DiskLinkRouteIO,
    DiskLinkRWv,
    DiskLinkExtentIO,
    DiskLinkValidateCreateParam,
    DiskLinkGetSpaceNeeded,
    DiskLinkCreate,
    DiskLinkGrow,
    DiskLinkDump,
    Attach,
    DiskLinkGetInfo,
    DiskLinkSetInfo,
    DiskLinkFreeInfo,
    DiskLinkBlklstDBGet,
    DiskLinkBlklstDBSet,
    DiskLinkGetFragmentation,
    DiskLinkDefragment,
    DiskLinkShrink,
    DiskLinkRekey,
    DiskLinkReencryptDescriptor,
    DiskLinkGetWorkSize,
    DiskLinkBlklstDBGetKeys,
    DiskLinkCheck,
    DiskLinkRepair,
    DiskLinkFreeCheckResult,
    DiskLinkPoll,
    DiskLinkSetIOMode,
    DiskLinkFlushMetadata,
    NULL,
};
