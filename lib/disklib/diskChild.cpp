// Redo-log children and chain maintenance: making a child disk of an open disk,
// joining two open chains, combining a run of links into one, the space a clone
// or a combine needs, and the chain-wide defragment, shrink, rekey, descriptor
// re-encryption and fragmentation figures. The data work is the chain's; here
// are the parameters, the order of the steps and the clean-up.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/disklib/dataCache.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/file/file.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

#define LIB_LOG "DISKLIB-LIB   :"

namespace {

DiskLibError Inval(void) {
  return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
}

// A missing list and an empty one count alike as "no keys", so callers need a single test before
// they refuse an encrypted or rekey request.
Bool HasKeys(const KeySafeUserKeyList *keys) {
  return keys != NULL && keys->numKeys > 0;
}

// Resolves path through File_FullPath and falls back to the path as given when that yields NULL,
// so callers get a usable string either way. The buffer is freed here and path itself must not be
// NULL.
std::string FullPath(const char *path) {
  char *full = File_FullPath(path);
  std::string s = full != NULL ? full : path;
  free(full);
  return s;
}

// The record of an asynchronous operation of a handle.
struct Operation {
  // NULL selects the synchronous form: the status then goes to *result instead of to a callback.
  DiskLibCompletionCB cb;
  void *cbData;
  // Needed at completion to put the handle's I/O mode back to 0.
  DiskHandle *handle;
  DiskLibError *result; // the synchronous form's word
};

// Completion passed to the chain for combine, defragment and shrink. It takes ownership of op, so
// a starter may delete op itself only when the chain answered something other than
// DISKLIBERR_ASYNC. A failure to reset the I/O mode is reported only if the operation succeeded;
// otherwise the operation's own error is kept.
void OperationDone(void *data, DiskLibError status) {
  Operation *op = static_cast<Operation *>(data);
  DiskLibError err = DiskLib_SetIOMode(op->handle, 0);
  if (DISKLIB_SUCCEEDED(status) && DISKLIB_FAILED(err)) {
    status = err;
  }
  // The fields are copied out and op is deleted before the callback runs, so nothing here touches
  // the record after control has passed to the caller's code.
  DiskLibCompletionCB cb = op->cb;
  void *cbData = op->cbData;
  DiskLibError *result = op->result;
  delete op;
  if (cb != NULL) {
    cb(cbData, status);
  } else {
    *result = status;
  }
}

// Waits for an operation started without a completion.
DiskLibError WaitFor(DiskHandle *h, DiskLibError started, DiskLibError *result) {
  // Anything but DISKLIBERR_ASYNC means that no completion is pending, so the start status is
  // already the final one.
  if (DISKLIB_ERRCODE(started) != DISKLIBERR_ASYNC) {
    return started;
  }
  // The starters preset *result to DISKLIBERR_ASYNC as a "not finished" mark. If OperationDone ran
  // before the start call returned, the mark is already gone and no wait is needed.
  if (DISKLIB_ERRCODE(*result) == DISKLIBERR_ASYNC) {
    DiskLib_Wait(h);
  }
  // Returning with the mark still in place would end the starter's stack frame while OperationDone
  // still holds a pointer to its result, so this stops the program instead.
  if (DISKLIB_ERRCODE(*result) == DISKLIBERR_ASYNC) {
    Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
  }
  return *result;
}

// Finds the smallest grain size, in sectors, among the sparse extents of links first to last, both
// included. Grains of 128 and 16 sectors give 16; a range without a sparse extent gives 128. The
// result is never 0, which matters because callers divide by it.
uint64 SmallestGrain(DiskChainInfo *ci, uint32 first, uint32 last) {
  uint64 g = 0;
  for (uint32 i = first; i <= last && i < ci->numLinks; i++) {
    DiskLinkInfo *li = ci->links[i];
    for (uint32 e = 0; e < li->numExtents; e++) {
      // Extents of other types count as 0 here and are passed over by the next test, as is a
      // sparse extent whose typeValue is 0.
      uint64 v = li->extents[e]->type == EXTENT_TYPE_SPARSE ? li->extents[e]->typeValue : 0;
      if (v != 0 && (g == 0 || v < g)) {
        g = v;
      }
    }
  }
  return g != 0 ? g : 128;
}

// Counts the bits set in a and clear in notB, or all set bits of a when notB is NULL. With a =
// 1110 and notB = 0110 the count is 1. The loop runs over a's words, so notB must have at least as
// many.
uint64 CountBits(const BitVector *a, const BitVector *notB) {
  uint64 n = 0;
  for (uint32 w = 0; w < a->numWords; w++) {
    uint32 bits = a->words[w] & (notB != NULL ? ~notB->words[w] : ~0u);
    n += (uint64)__builtin_popcount(bits);
  }
  return n;
}

// In sectors, because callers add it to sector counts before they multiply by DISKLIB_SECTOR_SIZE.
uint64 SafetyMargin(void) {
  return DiskLib_GetSettings()->createSpaceSafetyMargin;
}

// The cipher and the keys of an encrypted child: the parent's cipher unless one
// was asked for, and a set with the data key of every link of the parent's chain
// under its key identifier, so that the child's descriptor opens the whole chain.
DiskLibError DiskLibChildKeys(DiskHandle *parent, DiskLibCryptoParams *crypto, DataKeySet **set) {
  *set = NULL;
  // The chosen cipher is written into the caller's crypto parameters and stays there after the
  // child is made.
  if (crypto->cipher == NULL) {
    crypto->cipher = DiskLib_GetCipher(parent);
  }
  if (crypto->cipher == NULL) {
    // Reached when the parent has no cipher, as with an encrypted child of a plain parent: the
    // configured default applies, or AES-128 if none is configured.
    const char *name = DiskLib_GetSettings()->defaultCipher;
    CryptoError cerr = CryptoCipher_FromString(name != NULL ? name : "AES-128", &crypto->cipher);
    if (cerr != CRYPTO_ERROR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint32)cerr);
    }
  }
  // Without user keys there would be nothing to lock the child's data keys with, so this is
  // refused before the key set is built. On each error return *set is still NULL and the caller
  // has nothing to free.
  if (!HasKeys(crypto->userKeys)) {
    return DiskLib_MakeError(DISKLIBERR_NOKEY, 0);
  }
  DiskChainInfo *ci = NULL;
  DiskLibError err = DiskChainGetInfo(parent->chain, &ci);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  *set = DataKeySet_New();
  // Goes through the parent and all its ancestors; links without a data key are plain and add
  // nothing. The caller owns the finished set and frees it with DataKeySet_Free.
  for (uint32 i = 0; i < ci->numLinks; i++) {
    if (ci->links[i]->dataKey != NULL) {
      DataKeySet_Add(*set, ci->links[i]->keyID, ci->links[i]->dataKey);
    }
  }
  DiskChainFreeInfo(ci);
  return DISKLIBERR_SUCCESS;
}

} // namespace

// Fills param with defaults for a child of parent. The type follows the parent's family, the
// capacity is the parent's and the grain size comes from the settings. A caller may change fields,
// for example add cryptoParams, before handing param to DiskLib_CreateChild.
DiskLibError DiskLib_InitChildCreateParam(DiskHandle *parent, const char *childName,
                                          DiskLibCreateParam *param) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (param == NULL || childName == NULL) {
    return Inval();
  }
  // Clears whatever the caller's structure held, so cryptoParams is NULL and the child is plain
  // unless the caller sets it afterwards.
  memset(param, 0, sizeof *param);
  DiskLibInfo *info = NULL;
  DiskLibError err = DiskLib_GetInfo(parent, &info);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  uint32 type = info->createType;
  if (DiskLib_TypeIsQuarn(type)) {
    param->createType = DISKLIB_CREATETYPE_QUARNSPARSE;
  } else if (DiskLib_TypeIsLegacy(type)) {
    param->createType = DISKLIB_CREATETYPE_LEGACYSPARSE;
    param->dynamicAllocGT = FALSE;
  } else if (!DiskLib_TypeIsMonolithic(type)) {
    // A parent that is not a single file gets a split child as well, whatever its capacity.
    param->createType = DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
  } else if (info->capacity <= 0x400000ull || File_SupportsLargeFiles(childName)) {
    // One file is enough when the capacity is at most 0x400000 sectors (2 GiB at 512 bytes each)
    // or when the place of the child takes large files. Otherwise the child is split into extents.
    param->createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
  } else {
    param->createType = DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
  }
  param->grainSize = DiskLib_GetSettings()->redoGrainSize;
  // Stored without a copy, so childName must outlive param.
  param->fileName = const_cast<char *>(childName);
  param->capacity = info->capacity;
  DiskLib_FreeInfo(info);
  return DISKLIBERR_SUCCESS;
}

// Checks everything first, collecting the outcome in err, and creates files only if all checks
// passed. The new disk is then linked to its parent by DiskLibPostCreateChild; if that fails,
// DiskLib_CreateChildUnlink removes the files again and the linking error is returned.
DiskLibError DiskLib_CreateChild(DiskHandle *parent, DiskLibCreateParam *param) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (!DiskLib_IsOpenHandle(parent) || param == NULL) {
    Log(LIB_LOG " Invalid disk handle\n");
    return Inval();
  }
  DiskLibError err = DISKLIBERR_SUCCESS;
  uint32 type = param->createType;
  if (!DiskLib_TypeCanBeChild(type)) {
    Log(LIB_LOG " Child type makes no sense (%d)\n", (int)type);
    err = Inval();
  }
  DiskLibCryptoParams *crypto = param->cryptoParams;
  KeySafeUserKeyList *keys = crypto != NULL ? crypto->userKeys : NULL;
  DataKeySet *chainKeys = NULL;
  // Remembered because crypto belongs to the caller and its keySet is replaced for the time of the
  // creation.
  DataKeySet *callerSet = crypto != NULL ? crypto->keySet : NULL;
  if (DISKLIB_SUCCEEDED(err) && crypto != NULL && crypto->encrypt) {
    err = DiskLibChildKeys(parent, crypto, &chainKeys);
    if (DISKLIB_SUCCEEDED(err) && type == DISKLIB_CREATETYPE_LEGACYSPARSE) {
      // A legacy sparse disk has no descriptor to keep its keys in.
      Log(LIB_LOG " Child type makes no sense (%d)\n", (int)type);
      err = DiskLib_MakeError(DISKLIBERR_NOTNORMAL, 0);
    }
    if (DISKLIB_SUCCEEDED(err)) {
      crypto->keySet = chainKeys;
    }
  }
  DiskLibInfo *info = NULL;
  if (DISKLIB_SUCCEEDED(err)) {
    err = DiskLib_GetInfo(parent, &info);
  }
  // A legacy child is accepted only under a legacy parent; other sparse children have no such
  // restriction on this line.
  if (DISKLIB_SUCCEEDED(err) && DiskLib_TypeIsLegacy(type) &&
      !DiskLib_TypeIsLegacy(info->createType)) {
    Log(LIB_LOG " Invalid child type (%d)\n", (int)info->createType);
    err = Inval();
  }
  if (DISKLIB_SUCCEEDED(err) && param->fileName == NULL) {
    err = Inval();
  }
  if (DISKLIB_SUCCEEDED(err)) {
    // Changes are made to a copy, so the capacity, adapter type and grain size forced here don't
    // show up in the caller's param. The copy still shares the caller's cryptoParams, through
    // which the chain's key set reaches the creation.
    DiskLibCreateParam p = *param;
    p.capacity = info->capacity;
    p.adapterType = DISKLIB_ADAPTER_IDE;
    if (type == DISKLIB_CREATETYPE_LEGACYSPARSE) {
      char *a = NULL;
      DiskLib_DBGet(parent, "adapterType", &a);
      uint32 t = a != NULL ? DiskLib_AdapterTypeFromString(a) : 0;
      free(a);
      // A legacy child takes the adapter type recorded in the parent's database; a name that maps
      // to DISKLIB_ADAPTER_UNKNOWN becomes IDE.
      p.adapterType = t != DISKLIB_ADAPTER_UNKNOWN ? t : (uint32)DISKLIB_ADAPTER_IDE;
      err = DiskLib_CreateLegacyChild(&p);
    } else {
      // A caller that leaves the grain size at 0 gets 128 sectors, which is 64 KiB at 512 bytes
      // each.
      if (p.grainSize == 0) {
        p.grainSize = 128;
      }
      err = DiskLib_Create(&p, NULL, NULL);
    }
    if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibPostCreateChild(param->fileName, type, parent, keys);
      if (DISKLIB_FAILED(err)) {
        Log(LIB_LOG " Encountered error in DiskLibPostCreateChild: %s.\n", DiskLib_Err2String(err));
        // The clean-up status is only logged; err keeps the reason why the child could not be
        // linked.
        DiskLibError uerr = DiskLib_CreateChildUnlink(param, param->fileName, err);
        if (DISKLIB_FAILED(uerr)) {
          Log(LIB_LOG " We could not clean-up the failed ChildCreate: %s.\n",
              DiskLib_Err2String(uerr));
        }
      }
    }
  }
  DiskLib_FreeInfo(info);
  // Runs on success and failure alike. The caller's own set has to go back before chainKeys is
  // freed, or crypto->keySet would point at freed memory.
  if (chainKeys != NULL) {
    crypto->keySet = callerSet;
    DataKeySet_Free(chainKeys);
  }
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to create link.\n");
  }
  return err;
}

// Turns a freshly created disk into a child by rewriting its descriptor with the parent's CID, a
// hint to the parent's file and the child's type. The files must exist already, and userKeys must
// open the child if it is encrypted.
DiskLibError DiskLibPostCreateChild(const char *childName, uint32 childType, DiskHandle *parent,
                                    KeySafeUserKeyList *userKeys) {
  std::string child = FullPath(childName);
  std::string childDir = DiskLibDirOf(child);
  DiskChainInfo *ci = NULL;
  DiskLibError err = DiskChainGetInfo(parent->chain, &ci);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  // Link 0 is the top of the parent's chain, so a child of a disk that is itself a child points to
  // that disk and not to the base.
  std::string parentFile = FullPath(ci->links[0]->fileName);
  uint32 parentCID = ci->links[0]->cid;
  DiskChainFreeInfo(ci);
  DiskHandle *h = NULL;
  err = DiskLib_Open(childName, DISKLIB_OPEN_INFO_ONLY, userKeys, &h);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  DiskLibInfo *info = NULL;
  err = DiskLib_GetInfo(h, &info);
  if (DISKLIB_SUCCEEDED(err)) {
    // The child reads as unwritten: its CID equals the one it expects of its parent.
    info->cid = parentCID;
    info->parentCID = parentCID;
    // The info structure owns its hint string: the old one is freed and a heap copy put in its
    // place, which DiskLib_FreeInfo can release later.
    free(info->parentFileNameHint);
    // With both files in one folder the hint is the bare name, so the folder can be moved as a
    // whole. A parent /vm/base.qdsk gives "base.qdsk" for a child in /vm, and the full path for a
    // child in /other.
    std::string hint = strcasecmp(DiskLibDirOf(parentFile).c_str(), childDir.c_str()) == 0
                           ? DiskLibBaseOf(parentFile)
                           : parentFile;
    info->parentFileNameHint = Util_SafeStrdup(hint.c_str());
    info->createType = childType;
    err = DiskLib_SetInfo(h, info);
  }
  DiskLib_FreeInfo(info);
  // The handle is closed on the failure path too. A close error is returned only if everything
  // before it succeeded.
  DiskLibError cerr = DiskLib_Close(h);
  return DISKLIB_SUCCEEDED(err) ? cerr : err;
}

// Removes the files of a child whose creation failed with status. Usually DiskLib_Unlink does
// this; after DISKLIBERR_TOOMANYOPENFILES the files are instead deleted by name, without opening
// the disk.
DiskLibError DiskLib_CreateChildUnlink(const DiskLibCreateParam *param, const char *childName,
                                       DiskLibError status) {
  KeySafeUserKeyList *keys = param != NULL && param->cryptoParams != NULL
                                 ? param->cryptoParams->userKeys
                                 : NULL;
  if (DISKLIB_ERRCODE(status) != DISKLIBERR_TOOMANYOPENFILES) {
    return DiskLib_Unlink(childName, keys);
  }
  DiskLibError result = DISKLIBERR_SUCCESS;
  if (param != NULL && param->createType == DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE) {
    uint64 split = DiskLib_GetSettings()->twoGBSparseExtentSize;
    // Rounds up to whole extents: 9000 sectors split at 2048 give (9000 + 2047) / 2048 = 5. A
    // split size of 0 counts as one extent and avoids a division by zero.
    uint64 n = split != 0 ? (param->capacity + split - 1) / split : 1;
    for (uint64 i = 0; i < n; i++) {
      char *name = DiskLib_ExtentFileName(childName, (int)i, "s");
      // A missing or undeletable extent is noted in result and the loop goes on, so one failure
      // doesn't leave the remaining extents behind. The last failure is the one reported.
      if (!File_Exists(name)) {
        Log(LIB_LOG " Did not find file during clean-up '%s'.\n", name);
        result = DiskLib_MakeError(DISKLIBERR_FILENOTFOUND, 0);
      } else if (File_Unlink(name) != 0) {
        Log(LIB_LOG " Could not unlink '%s': %s.\n", name, strerror(errno));
        result = DiskLib_MakeErrnoError(errno != 0 ? errno : EIO);
      }
      free(name);
    }
  } else {
    Log(LIB_LOG " Too many files error occured on non-2GB sparse file. Unlinking only %s.\n",
        childName);
  }
  // The descriptor file goes after its extents and is tried even if some of them failed. An error
  // here takes precedence over an extent's.
  if (File_Unlink(childName) != 0) {
    Log(LIB_LOG " CreateChildUnlink failed: %s.\n", strerror(errno));
    return DiskLib_MakeErrnoError(errno != 0 ? errno : EIO);
  }
  return result;
}

// Puts parent's chain under child's. On success child stands for the joined chain and the parent
// handle must not be used or closed any more; on failure both handles remain open and the caller
// still closes both.
DiskLibError DiskLib_Attach(DiskHandle *parent, DiskHandle *child) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (parent == child || !DiskLib_IsOpenHandle(parent) || !DiskLib_IsOpenHandle(child)) {
    Log(LIB_LOG " Failed to attach %p to %p: %s.\n", (void *)child, (void *)parent,
        "One of the handles passed in is invalid");
    return Inval();
  }
  DataCacheParams childParams;
  DataCacheParams parentParams;
  // The cache parameters have to be read before DataCache_Exit, since they are needed to start the
  // caches again on either outcome.
  Bool childCache = DataCache_GetParams(child, &childParams);
  Bool parentCache = DataCache_GetParams(parent, &parentParams);
  DataCache_Exit(child);
  DataCache_Exit(parent);
  PoolCtx_Destroy(&child->requestPool);
  PoolCtx_Destroy(&parent->requestPool);
  // Taken off the list before the chains are joined, because a successful attach consumes this
  // handle.
  DiskLib_RemoveOpenHandle(parent);

  DiskLibError err = DiskChainAttach(parent->chain, child->chain);
  if (DISKLIB_SUCCEEDED(err)) {
    // The parent's handle went with its chain.
    PoolCtx_Init(&child->requestPool, DiskLib_RequestSize());
    if (childCache || parentCache) {
      // The joined chain has one cache: the child's settings win, and the parent's are used only
      // if the child had none. A cache that fails to start is logged and doesn't undo the attach.
      DataCacheParams p = childCache ? childParams : parentParams;
      if (DISKLIB_FAILED(DataCache_Init(child, &p))) {
        Log(LIB_LOG " Attach: the data cache could not be started again.\n");
      }
    }
    return DISKLIBERR_SUCCESS;
  }
  Log(LIB_LOG " Failed to attach %p to %p: %s.\n", (void *)child, (void *)parent,
      "Chain->attach failed");
  // Both disks stay open as they were: the parent goes back on the open-disk
  // list, so that it can still be used and closed.
  DiskLib_AddOpenHandle(parent);
  // Both pools and whichever caches ran before are set up again. The returned error stays that of
  // the attach, whatever the cache restarts give.
  PoolCtx_Init(&child->requestPool, DiskLib_RequestSize());
  PoolCtx_Init(&parent->requestPool, DiskLib_RequestSize());
  if (childCache) {
    DataCache_Init(child, &childParams);
  }
  if (parentCache) {
    DataCache_Init(parent, &parentParams);
  }
  return err;
}

// Estimates how many bytes the last link of the range may grow by when the links above it are
// combined into it. A count of 0 means all links from first down to the base.
DiskLibError DiskLib_GetCombineSpaceNeeded(DiskHandle *handle, uint32 first, uint32 count,
                                           uint64 *bytes) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (!DiskLib_IsOpenHandle(handle) || bytes == NULL) {
    return Inval();
  }
  *bytes = 0;
  DiskChainInfo *ci = NULL;
  DiskLibError err = DiskChainGetInfo(handle->chain, &ci);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  if (count == 0 && first < ci->numLinks) {
    count = ci->numLinks - first;
  }
  if (count == 0 || first + count > ci->numLinks) {
    DiskChainFreeInfo(ci);
    return Inval();
  }
  // The link of the range nearest the base; it receives the data.
  uint32 t = first + count - 1;
  // If the receiving link is not hosted sparse, the answer stays 0 bytes.
  if (!DiskLib_TypeIsHostedSparse(ci->links[t]->createType)) {
    DiskChainFreeInfo(ci);
    return DISKLIBERR_SUCCESS;
  }
  uint64 g = SmallestGrain(ci, first, t);
  uint64 capacity = handle->chain->capacity;
  DiskChainFreeInfo(ci);
  // One bit per unit of g sectors, rounded up so that a partial unit at the end has a bit: 8192
  // sectors at 128 need 64 bits, 8200 need 65. The limit below keeps the cast to uint32 from
  // losing bits.
  uint64 numBits = (capacity + g - 1) / g;
  if (numBits > 0xFFFFFFE0ull) {
    return Inval();
  }
  BitVector *a = BitVector_Alloc((uint32)numBits);
  BitVector *b = BitVector_Alloc((uint32)numBits);
  if (a == NULL || b == NULL) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  uint64 meta = 0;
  // Map a covers the links above the receiving one, map b that link alone. What b already holds is
  // overwritten in place and needs no new space.
  err = DiskChainGetAllocationMap(handle->chain, first, count - 1, g, a, &meta);
  if (DISKLIB_SUCCEEDED(err)) {
    err = DiskChainGetAllocationMap(handle->chain, t, 1, g, b, &meta);
  }
  // Ten units allocated above, four of them also in the receiving link, leave 6 * 128 = 768
  // sectors. With a margin of 0 that makes 393216 bytes.
  if (DISKLIB_SUCCEEDED(err)) {
    *bytes = (CountBits(a, b) * g + SafetyMargin()) * DISKLIB_SECTOR_SIZE;
  }
  BitVector_Free(a);
  BitVector_Free(b);
  return err;
}

// Estimates the bytes a full copy of the chain takes. The type of the base, the last link, decides
// whether capacity or allocated grains are counted.
DiskLibError DiskLib_GetCloneSpaceNeeded(DiskHandle *handle, uint64 *bytes) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (!DiskLib_IsOpenHandle(handle) || bytes == NULL) {
    return Inval();
  }
  *bytes = 0;
  DiskChainInfo *ci = NULL;
  DiskLibError err = DiskChainGetInfo(handle->chain, &ci);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  uint32 baseType = ci->links[ci->numLinks - 1]->createType;
  uint64 capacity = handle->chain->capacity;
  if (baseType == DISKLIB_CREATETYPE_QUARNSPARSE) {
    Log(LIB_LOG " Unexpected parent type quarnSparse found when cloning.\n");
    DiskChainFreeInfo(ci);
    return DISKLIBERR_SUCCESS;
  }
  // Any other base that is not hosted sparse is counted at full capacity, without the safety
  // margin: 8192 sectors give 4 MiB.
  if (!DiskLib_TypeIsHostedSparse(baseType)) {
    DiskChainFreeInfo(ci);
    *bytes = capacity * DISKLIB_SECTOR_SIZE;
    return DISKLIBERR_SUCCESS;
  }
  uint64 g = SmallestGrain(ci, 0, ci->numLinks - 1);
  uint32 n = ci->numLinks;
  DiskChainFreeInfo(ci);
  uint64 numBits = (capacity + g - 1) / g;
  if (numBits > 0xFFFFFFE0ull) {
    return Inval();
  }
  BitVector *a = BitVector_Alloc((uint32)numBits);
  if (a == NULL) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  uint64 meta = 0;
  // A single map collects all links, so a grain present in both parent and child is counted once.
  // The metadata figure is added in sectors along with the data.
  err = DiskChainGetAllocationMap(handle->chain, 0, n, g, a, &meta);
  if (DISKLIB_SUCCEEDED(err)) {
    *bytes = (CountBits(a, NULL) * g + meta + SafetyMargin()) * DISKLIB_SECTOR_SIZE;
  }
  BitVector_Free(a);
  return err;
}

// Merges count links from first into the last of them. With a cb it returns DISKLIBERR_ASYNC once
// started and cb gets the final status; with a NULL cb it waits and returns that status. Errors
// found before the start are returned directly and cb is not called for them.
DiskLibError DiskLib_Combine(DiskHandle *handle, uint32 first, uint32 count,
                             DiskLibProgressCB progress, void *progressData, DiskLibCompletionCB cb,
                             void *cbData) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  DiskLibError err = DISKLIBERR_SUCCESS;
  if (!DiskLib_IsOpenHandle(handle) || count < 2) {
    err = Inval();
  }
  uint64 needed = 0;
  if (DISKLIB_SUCCEEDED(err)) {
    // This also checks the range against the chain length, so first + count - 1 is a valid index
    // in the free-space test that follows.
    err = DiskLib_GetCombineSpaceNeeded(handle, first, count, &needed);
    if (DISKLIB_FAILED(err)) {
      Log(LIB_LOG " Combine: Failed to get space requirements.\n");
    }
  }
  if (DISKLIB_SUCCEEDED(err)) {
    DiskChainInfo *ci = NULL;
    err = DiskChainGetInfo(handle->chain, &ci);
    if (DISKLIB_SUCCEEDED(err)) {
      int64 freeBytes = File_GetFreeSpace(ci->links[first + count - 1]->fileName);
      if (freeBytes < 0) {
        Log(LIB_LOG " Combine: Could not get free space on disk.\n");
        err = DiskLib_MakeErrnoError(errno != 0 ? errno : EIO);
      } else if (needed > (uint64)freeBytes) {
        Log(LIB_LOG " Insufficient space for combine. Have %lld bytes, need %lld bytes.\n",
            (long long)freeBytes, (long long)needed);
        // The need travels in the error's second argument in units of 64 KiB, rounded up: 100000
        // bytes give 2.
        err = DiskLib_MakeError(DISKLIBERR_NOSPACE, (uint32)((needed + 65535) >> 16));
      }
      DiskChainFreeInfo(ci);
    }
  }
  if (DISKLIB_SUCCEEDED(err)) {
    Log(LIB_LOG " Combine %d links at offset %d in chain %p.\n", (int)count, (int)first,
        (void *)handle);
    err = DiskLib_SetIOMode(handle, 1);
  }
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to combine : %s (%d).\n", DiskLib_Err2String(err), (int)err);
    return err;
  }
  DiskLibError result = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  // With a cb this function can return while the operation still runs. The pointer to the local
  // result is then stale, but OperationDone writes through it only when cb is NULL.
  Operation *op = new Operation{cb, cbData, handle, &result};
  DiskLib_SetIOMode(handle, 3);
  err = Chain_Ops(handle->chain)
            ->combine(handle->chain, first, count, 36, progress, progressData, OperationDone, op);
  DiskLib_SetIOMode(handle, 2);
  // The chain didn't take the operation on, so OperationDone won't run: the record and the I/O
  // mode are cleaned up here.
  if (DISKLIB_ERRCODE(err) != DISKLIBERR_ASYNC) {
    delete op;
    DiskLib_SetIOMode(handle, 0);
  } else if (cb == NULL) {
    err = WaitFor(handle, err, &result);
  }
  // DISKLIBERR_ASYNC is excluded because for a caller with a cb it means a successful start.
  if (DISKLIB_FAILED(err) && DISKLIB_ERRCODE(err) != DISKLIBERR_ASYNC) {
    Log(LIB_LOG " Failed to combine : %s (%d).\n", DiskLib_Err2String(err), (int)err);
  }
  return err;
}

// Has no asynchronous form: the record carries a NULL cb, so the final status comes back through
// result and WaitFor.
DiskLibError DiskLib_Defragment(DiskHandle *handle, DiskLibProgressCB progress,
                                void *progressData) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (!DiskLib_IsOpenHandle(handle)) {
    return Inval();
  }
  DiskLibError err = DiskLib_SetIOMode(handle, 1);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  Log(LIB_LOG " Defragment chain %p.\n", (void *)handle);
  DiskLibError result = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  Operation *op = new Operation{NULL, NULL, handle, &result};
  err = Chain_Ops(handle->chain)
            ->defragment(handle->chain, progress, progressData, OperationDone, op);
  if (DISKLIB_ERRCODE(err) != DISKLIBERR_ASYNC) {
    delete op;
    DiskLib_SetIOMode(handle, 0);
    return err;
  }
  return WaitFor(handle, err, &result);
}

// Works like DiskLib_Combine, without a space check first. The option goes to the chain unchanged,
// and the choice between waiting and returning DISKLIBERR_ASYNC again depends on cb.
DiskLibError DiskLib_Shrink(DiskHandle *handle, DiskLibProgressCB progress, void *progressData,
                            DiskLibCompletionCB cb, void *cbData, uint32 option) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (!DiskLib_IsOpenHandle(handle)) {
    return Inval();
  }
  DiskLibError err = DiskLib_SetIOMode(handle, 1);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  Log(LIB_LOG " Shrink (%s) chain %p.\n", cb != NULL ? "Asynchronous" : "Synchronous",
      (void *)handle);
  DiskLibError result = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  Operation *op = new Operation{cb, cbData, handle, &result};
  DiskLib_SetIOMode(handle, 3);
  err = Chain_Ops(handle->chain)
            ->shrink(handle->chain, progress, progressData, OperationDone, op, option);
  DiskLib_SetIOMode(handle, 2);
  if (DISKLIB_ERRCODE(err) != DISKLIBERR_ASYNC) {
    delete op;
    DiskLib_SetIOMode(handle, 0);
    return err;
  }
  return cb != NULL ? err : WaitFor(handle, err, &result);
}

// An empty key list is refused before the chain is called, unlike in DiskLib_ReencryptDescriptor,
// which passes on whatever list it gets.
DiskLibError DiskLib_Rekey(DiskHandle *handle, KeySafeUserKeyList *userKeys) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (!DiskLib_IsOpenHandle(handle)) {
    return Inval();
  }
  if (!HasKeys(userKeys)) {
    return DiskLib_MakeError(DISKLIBERR_NOKEY, 0);
  }
  Log(LIB_LOG " Rekey chain %p.\n", (void *)handle);
  return Chain_Ops(handle->chain)->rekey(handle->chain, NULL, userKeys);
}

// NULL userKeys is deliberately let through to the chain: it asks for the descriptor to be written
// back in plain form.
DiskLibError DiskLib_ReencryptDescriptor(DiskHandle *handle, KeySafeUserKeyList *userKeys) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (!DiskLib_IsOpenHandle(handle)) {
    Log(LIB_LOG " incorrect ReencryptDescriptor operation\n");
    return Inval();
  }
  Log(LIB_LOG " ReencryptDescriptor\n");
  return Chain_Ops(handle->chain)->reencryptDescriptor(handle->chain, userKeys);
}

DiskLibError DiskLib_GetFragmentation(DiskHandle *handle, uint32 *percent) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (!DiskLib_IsOpenHandle(handle) || percent == NULL) {
    return Inval();
  }
  return Chain_Ops(handle->chain)->getFragmentation(handle->chain, percent);
}
