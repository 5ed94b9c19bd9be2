// Opening a hierarchy of links with its parent checks, the dispatch of I/O
// between links, and the per-chain forms of the link operations.
//
// Parent hints come from the child's descriptor, which may come from anywhere:
// a relative hint is taken in the child's folder, the parent must be an existing
// regular file that holds a disk, a link may not name itself, and a hierarchy
// that comes back to a link already open (or grows beyond DISKCHAIN_MAX_LINKS)
// is refused instead of being followed for ever.
#include "lib/disklib/diskChain.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "lib/disklib/dataKey.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

// Keeps a chain as a singly linked list, top link first, whose nodes live in the owner areas of
// the links themselves, and runs the chain operations over that list. Opening builds the list one
// parent at a time and creates the chain object only when the whole walk has succeeded. A request
// enters at the top link's rwv; the dispatch functions then decide for one piece whether it goes
// to extent I/O, down to the parent or is answered as zeros. The other operations either walk the
// list and gather what the links answer, or address the top link alone. Capacity and the complete
// flag are cached in the chain, so code that changes the links has to keep them in step.
#define CHAIN_LOG "DISKLIB-CHAIN :"

namespace {

DiskChainNode *NodeOfLink(DiskLink *link) {
  return static_cast<DiskChainNode *>(link->hdr.ownerArea);
}

// Gives NULL both for a link without an owner area and for the last link of the list, so callers
// need a single test for "nothing below".
DiskLink *ParentOf(DiskLink *link) {
  DiskChainNode *node = NodeOfLink(link);
  return node != NULL && node->next != NULL ? node->next->link : NULL;
}

// Used when opening fails, where the first error is already known and the results of the closes
// are dropped. The next pointer is read before the close because the node is part of the link's
// own owner area and can't be used once the link is gone.
void CloseLinks(DiskChainNode *node) {
  while (node != NULL) {
    DiskChainNode *next = node->next;
    Link_Ops(node->link)->close(node->link);
    node = next;
  }
}

// Falls back to the path as given when no full path can be had, so the result is usable in either
// case but not guaranteed to be absolute.
std::string FullPathOf(const std::string &path) {
  char *full = File_FullPath(path.c_str());
  std::string s = full != NULL ? full : path;
  free(full);
  return s;
}

// Device and inode together identify a file whatever name, symbolic link or hard link leads to it.
// On FALSE the id is left as it was.
Bool FileIdOf(const std::string &path, std::pair<dev_t, ino_t> *id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return FALSE;
  }
  *id = std::make_pair(st.st_dev, st.st_ino);
  return TRUE;
}

} // namespace

// Opens the named disk and, with DISKLIB_OPEN_PARENTS, each parent in turn. Every exit from the
// loop goes through the same end: the key set is freed, then either all links opened so far are
// closed and the error returned, or the chain is built. The out pointer is written only on
// success.
DiskLibError DiskChainOpen(const char *fileName, uint32 flags, size_t ownerSize,
                           KeySafeUserKeyList *keys, DiskChain **out) {
  DataKeySet *keySet = DataKeySet_New();
  DiskChainNode *top = NULL;
  DiskChainNode *tail = NULL;
  DiskLink *prev = NULL;
  DiskLibError err = DISKLIBERR_SUCCESS;
  std::string current = fileName;
  std::vector<std::pair<dev_t, ino_t>> opened;

  for (uint32 depth = 0;; depth++) {
    // Depth 0 is the named disk, so with a limit of 128 the depths 0 to 127 may open and a 129th
    // link is refused before its file is touched.
    if (depth >= DISKCHAIN_MAX_LINKS) {
      Log(CHAIN_LOG " \"%s\" : too many levels of parents.\n", fileName);
      err = DiskLib_MakeError(DISKLIBERR_TOOMANYREDO, 0);
      break;
    }
    if (depth > 0) {
      struct stat st;
      // Since stat follows symbolic links, a link to a regular file passes, while folders and
      // devices don't. Only parents are tested; the named disk goes straight to DiskLinkOpen.
      if (stat(current.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Log(CHAIN_LOG "\"%s\": Failed to open parent \"%s\": %s.\n", prev->desc->fileName,
            current.c_str(), "not a disk file");
        err = DiskLib_MakeError(DISKLIBERR_OPENPARENT, 0);
        break;
      }
    }
    DiskLink *link = NULL;
    // Parents are opened read-only even when the disk itself is writable, because writes belong in
    // the top link and other children may depend on the same parent.
    uint32 linkFlags = flags | (depth > 0 ? DISKLIB_OPEN_READONLY : 0);
    err = DiskLinkOpen(current.c_str(), linkFlags, sizeof(DiskChainNode), keys, keySet, &link);
    if (DISKLIB_FAILED(err)) {
      // A missing key in a parent keeps its own error code so that the caller can tell it from a
      // parent that can't be opened; other parent failures become OPENPARENT. For the named disk
      // itself the error stays unchanged.
      if (depth > 0 && DISKLIB_ERRCODE(err) != DISKLIBERR_NEEDKEY) {
        Log(CHAIN_LOG "\"%s\": Failed to open parent \"%s\": %s.\n", prev->desc->fileName,
            current.c_str(), DiskLib_Err2String(err));
        err = DiskLib_MakeError(DISKLIBERR_OPENPARENT, 0);
      }
      break;
    }
    std::pair<dev_t, ino_t> id;
    if (FileIdOf(current, &id)) {
      opened.push_back(id);
    }
    DiskChainNode *node = NodeOfLink(link);
    node->next = NULL;
    // The link joins the list before anything else can fail, so that CloseLinks reaches it on each
    // later error path, a refused attach included.
    if (tail == NULL) {
      top = node;
    } else {
      tail->next = node;
    }
    tail = node;
    // Here link is the parent and prev its child; a refusal is reported as a content ID mismatch
    // between the two.
    if (depth > 0 && !Link_Ops(link)->attach(link, prev)) {
      err = DiskLib_MakeError(DISKLIBERR_CID_MISMATCH, 0);
      break;
    }
    prev = link;
    if ((flags & DISKLIB_OPEN_PARENTS) == 0) {
      break;
    }
    DiskLinkInfo *info = NULL;
    err = Link_Ops(link)->getInfo(link, &info);
    if (DISKLIB_FAILED(err)) {
      break;
    }
    // No hint is the normal end of the walk: err still holds success, and this link is the base of
    // the list.
    if (info->parentHint == NULL) {
      Link_Ops(link)->freeInfo(info);
      break;
    }
    std::string self = FullPathOf(current);
    std::string parent;
    if (File_IsFullPath(info->parentHint)) {
      parent = info->parentHint;
    } else {
      // Resolved against the child's folder, not the working directory: for a child /vm/b with the
      // hint "a" and the folder "/vm", the parent becomes /vm/a.
      char *dir = NULL;
      File_GetPathName(self.c_str(), &dir, NULL);
      parent = std::string(dir) + "/" + info->parentHint;
      free(dir);
    }
    // The hint belongs to info, so this has to wait until it has been copied into parent.
    Link_Ops(link)->freeInfo(info);
    if (parent == self || File_IsSameFile(parent.c_str(), self.c_str())) {
      Log(CHAIN_LOG " Disk %s points to itself as parent\n", self.c_str());
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      break;
    }
    // Catches longer loops: if A names B and B names A, the id of A is already in opened when B's
    // hint is looked up. A parent that can't be found skips this test and is refused by the stat
    // at the start of the next round.
    if (FileIdOf(parent, &id)) {
      for (const auto &o : opened) {
        if (o == id) {
          Log(CHAIN_LOG " Disk %s names a parent that is already open in its chain: %s\n",
              self.c_str(), parent.c_str());
          err = DiskLib_MakeError(DISKLIBERR_TOOMANYREDO, 0);
        }
      }
      // A break inside the search would leave only the inner loop, so the error is tested again
      // here to end the walk.
      if (DISKLIB_FAILED(err)) {
        break;
      }
    }
    current = parent;
  }
  DataKeySet_Free(keySet);

  if (DISKLIB_FAILED(err)) {
    Log(CHAIN_LOG " \"%s\" : failed to open (%s).\n", fileName, DiskLib_Err2String(err));
    CloseLinks(top);
    return err;
  }
  DiskChain *chain = static_cast<DiskChain *>(
      DiskObject_Alloc(DISKOBJ_CHAIN, sizeof(DiskChain), ownerSize, &diskChainOps));
  chain->links = top;
  chain->capacity = top->link->capacity;
  // Judged by the descriptor of the last link opened, not by how the walk ended: a child opened
  // without DISKLIB_OPEN_PARENTS still names a parent CID and gives an incomplete chain.
  chain->complete = tail->link->desc->parentCID == DISKLIB_NO_PARENT_CID;
  *out = chain;
  return DISKLIBERR_SUCCESS;
}

// Closes every link even after a failure and returns the last error seen. The chain is freed in
// any case and must not be used again, whatever the result.
DiskLibError DiskChainClose(DiskChain *chain) {
  DiskLibError result = DISKLIBERR_SUCCESS;
  DiskChainNode *node = chain->links;
  while (node != NULL) {
    DiskChainNode *next = node->next;
    DiskLibError err = Link_Ops(node->link)->close(node->link);
    if (DISKLIB_FAILED(err)) {
      result = err;
    }
    node = next;
  }
  DiskObject_Free(chain);
  return result;
}

// Passes no hooks, so pieces dispatched for this request take the plain path.
DiskLibError DiskChainRWv(DiskChain *chain, IOVector *request, IOTracker *tracker) {
  DiskLink *top = chain->links->link;
  return Link_Ops(top)->rwv(top, chain, request, tracker, NULL, TRUE);
}

// A hook's dispatch function replaces the plain one for the piece. It receives the same arguments,
// hooks included, so it can still call DiskChainPlainDispatch for the pieces it doesn't handle
// itself.
DiskLibError DiskChainDispatch(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                               IOVector *piece, IOTracker *tracker, int presence, IOHooks *hooks) {
  if (hooks != NULL && hooks->dispatch != NULL) {
    return hooks->dispatch(chain, link, extent, piece, tracker, presence, hooks);
  }
  return DiskChainPlainDispatch(chain, link, extent, piece, tracker, presence, hooks);
}

// Chooses by presence and direction. Present ranges go to the link itself; absent reads go to the
// parent or are zero-filled; absent writes allocate only when leaving the range absent would
// change what is read back. The piece is gone on return, whatever the status.
DiskLibError DiskChainPlainDispatch(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                                    IOVector *piece, IOTracker *tracker, int presence,
                                    IOHooks *hooks) {
  // Stays ASYNC in the branches that complete the tracker themselves, so the caller learns the
  // outcome from the tracker there as well.
  DiskLibError status = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  DiskLink *parent = ParentOf(link);
  // A placeholder base with length zero marks a piece that has a range but no buffers. Its entries
  // must not be filled or inspected, which is why noData is tested before the memset and before
  // IOVector_IsZero.
  Bool noData = piece->numEntries > 0 && piece->entries[0].iov_base == IOVECTOR_PLACEHOLDER_BASE &&
                piece->entries[0].iov_len == 0;
  if (presence == EXTENT_PRESENT) {
    status = Link_Ops(link)->extentIO(link, chain, extent, piece, tracker);
  } else if (piece->read) {
    if (presence == EXTENT_ABSENT_USE_PARENT && parent != NULL) {
      // The hooks travel along, so a whole-disk walk keeps its own handling in the links below.
      status = Link_Ops(parent)->rwv(parent, chain, piece, tracker, hooks, TRUE);
    } else {
      if (!noData) {
        for (uint32 i = 0; i < piece->numEntries; i++) {
          memset(piece->entries[i].iov_base, 0, piece->entries[i].iov_len);
        }
      }
      IOTracker_Complete(tracker, piece->numBytes, DISKLIBERR_SUCCESS);
    }
  } else if (!noData && !IOVector_IsZero(piece)) {
    status = Link_Ops(link)->extentIO(link, chain, extent, piece, tracker);
  } else if (presence == EXTENT_ABSENT_USE_PARENT && parent != NULL) {
    // Zeros must hide what the parent holds there.
    IOVector *zeros = DiskLib_NewZeroWrite(piece->startSector, piece->numSectors);
    status = Link_Ops(link)->extentIO(link, chain, extent, zeros, tracker);
    IOVector_Free(zeros);
  } else {
    // With nothing below to hide, an absent range already reads as zeros, so the write counts as
    // done in full without allocating anything.
    IOTracker_Complete(tracker, piece->numBytes, DISKLIBERR_SUCCESS);
  }
  IOVector_Free(piece);
  return status;
}

// Puts the child chain on top of the parent chain. On success the parent's links belong to the
// child and the parent pointer is dead; on failure neither list has been changed and the caller
// still owns both chains.
DiskLibError DiskChainAttach(DiskChain *parent, DiskChain *child) {
  DiskChainNode *base = child->links;
  while (base->next != NULL) {
    base = base->next;
  }
  DiskLink *parentTop = parent->links->link;
  // Only the two links that meet are checked, the parent's top against the child's base, and this
  // comes before any pointer is changed.
  if (!Link_Ops(parentTop)->attach(parentTop, base->link)) {
    Log(CHAIN_LOG " failed to attach \n");
    return DiskLib_MakeError(DISKLIBERR_CID_MISMATCH, 0);
  }
  base->next = parent->links;
  // Completeness is a matter of the lowest link, which now comes from the parent. The capacity
  // stays the child's, since its top link is still the top.
  child->complete = parent->complete;
  // Frees the chain object alone; the nodes sit in the links and live on in the child's list.
  DiskObject_Free(parent);
  return DISKLIBERR_SUCCESS;
}

uint32 DiskChainLinkCount(const DiskChain *chain) {
  uint32 n = 0;
  for (DiskChainNode *node = chain->links; node != NULL; node = node->next) {
    n++;
  }
  return n;
}

// The caller frees the result with DiskChainFreeInfo. numLinks grows only as entries are filled,
// so on failure the same function releases just the entries gathered so far.
DiskLibError DiskChainGetInfo(DiskChain *chain, DiskChainInfo **out) {
  DiskChainInfo *info = static_cast<DiskChainInfo *>(Util_SafeCalloc(1, sizeof *info));
  uint32 n = DiskChainLinkCount(chain);
  info->links = static_cast<DiskLinkInfo **>(Util_SafeCalloc(n, sizeof(DiskLinkInfo *)));
  for (DiskChainNode *node = chain->links; node != NULL; node = node->next) {
    DiskLinkInfo *li = NULL;
    DiskLibError err = Link_Ops(node->link)->getInfo(node->link, &li);
    if (DISKLIB_FAILED(err)) {
      DiskChainFreeInfo(info);
      return err;
    }
    info->links[info->numLinks++] = li;
  }
  *out = info;
  return DISKLIBERR_SUCCESS;
}

// Pairs entries with links by position from the top and stops at the shorter of the two. After a
// failure the links above keep their new info, while the cached capacity and flag keep their old
// values.
DiskLibError DiskChainSetInfo(DiskChain *chain, const DiskChainInfo *info) {
  uint32 i = 0;
  for (DiskChainNode *node = chain->links; node != NULL && i < info->numLinks;
       node = node->next, i++) {
    DiskLibError err = Link_Ops(node->link)->setInfo(node->link, info->links[i]);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
  }
  if (info->numLinks > 0) {
    chain->capacity = info->links[0]->capacity;
    chain->complete = info->links[info->numLinks - 1]->parentCID == DISKLIB_NO_PARENT_CID;
  }
  return DISKLIBERR_SUCCESS;
}

void DiskChainFreeInfo(DiskChainInfo *info) {
  if (info == NULL) {
    return;
  }
  for (uint32 i = 0; i < info->numLinks; i++) {
    DiskLinkFreeInfo(info->links[i]);
  }
  free(info->links);
  free(info);
}

// Searches from the top down, so a link's value hides the same key in its parents. An error in one
// link doesn't stop the search. If no link has a value, the last link's status is returned, which
// may be success with a NULL value.
DiskLibError DiskChainDBGet(DiskChain *chain, const char *key, char **value, Bool requireComplete) {
  *value = NULL;
  if (requireComplete && !chain->complete) {
    return DiskLib_MakeError(DISKLIBERR_PARTIALCHAIN, 0);
  }
  DiskLibError err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  for (DiskChainNode *node = chain->links; node != NULL; node = node->next) {
    err = Link_Ops(node->link)->dbGet(node->link, key, value);
    if (DISKLIB_SUCCEEDED(err) && *value != NULL) {
      return err;
    }
  }
  return err;
}

// Writes to the top link alone, where DiskChainDBGet looks first, so parents keep their own value
// for the key.
DiskLibError DiskChainDBSet(DiskChain *chain, const char *key, const char *value) {
  if (!chain->complete) {
    return DiskLib_MakeError(DISKLIBERR_PARTIALCHAIN, 0);
  }
  DiskLink *top = chain->links->link;
  return Link_Ops(top)->dbSet(top, key, value);
}

// The strings pass to the caller and only each link's array is freed here. A key held by two links
// appears twice. The extra zeroed slot ends the list, so an empty result is still an array with a
// NULL in it.
char **DiskChainDBGetKeys(DiskChain *chain) {
  std::vector<char *> all;
  for (DiskChainNode *node = chain->links; node != NULL; node = node->next) {
    char **keys = Link_Ops(node->link)->dbGetKeys(node->link);
    for (char **k = keys; k != NULL && *k != NULL; k++) {
      all.push_back(*k);
    }
    free(keys);
  }
  char **out = static_cast<char **>(Util_SafeCalloc(all.size() + 1, sizeof(char *)));
  for (size_t i = 0; i < all.size(); i++) {
    out[i] = all[i];
  }
  return out;
}

// Sums the counts before dividing, so large links weigh more: 5 of 10 and 5 of 90 give 10 * 100 /
// 100 = 10 percent, not the mean of the two ratios. The division rounds down, and a total of zero
// gives 0.
DiskLibError DiskChainGetFragmentation(DiskChain *chain, uint32 *percent) {
  uint64 fragmented = 0;
  uint64 total = 0;
  for (DiskChainNode *node = chain->links; node != NULL; node = node->next) {
    uint64 f = 0;
    uint64 t = 0;
    DiskLibError err = Link_Ops(node->link)->getFragmentation(node->link, &f, &t);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
    fragmented += f;
    total += t;
  }
  *percent = total == 0 ? 0 : (uint32)(fragmented * 100 / total);
  return DISKLIBERR_SUCCESS;
}

// Covers the links at positions first to first + count - 1, with 0 as the top, and hands the same
// bit vector to each. Links without a map function are passed over. metadataSectors receives the
// largest single link's figure, not the sum.
DiskLibError DiskChainGetAllocationMap(DiskChain *chain, uint32 first, uint32 count,
                                       uint64 grainSize, BitVector *bits, uint64 *metadataSectors) {
  *metadataSectors = 0;
  uint32 index = 0;
  for (DiskChainNode *node = chain->links; node != NULL; node = node->next, index++) {
    if (index < first || index >= first + count) {
      continue;
    }
    const DiskLinkOps *ops = Link_Ops(node->link);
    if (ops->getAllocationMap == NULL) {
      continue;
    }
    uint64 meta = 0;
    DiskLibError err = ops->getAllocationMap(node->link, grainSize, bits, &meta);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
    if (meta > *metadataSectors) {
      *metadataSectors = meta;
    }
  }
  return DISKLIBERR_SUCCESS;
}

// A copy (kind 2) is measured by the chain's capacity; other kinds add up what the links report.
// FALSE means that no link had a size to give, which differs from a size of 0.
Bool DiskChainGetWorkSize(int kind, DiskChain *chain, uint64 *sectors) {
  if (kind == 2) {
    *sectors = chain->capacity;
    return TRUE;
  }
  Bool any = FALSE;
  *sectors = 0;
  for (DiskChainNode *node = chain->links; node != NULL; node = node->next) {
    uint64 s = 0;
    if (Link_Ops(node->link)->getWorkSize(kind, node->link, &s)) {
      *sectors += s;
      any = TRUE;
    }
  }
  return any;
}

Bool DiskChainPoll(DiskChain *chain) {
  Bool any = FALSE;
  Bool round;
  // Work finished in one link may start more in another, so rounds go on until one passes with no
  // link reporting progress. The |= makes sure each link is polled in every round, even after one
  // has answered TRUE.
  do {
    round = FALSE;
    for (DiskChainNode *node = chain->links; node != NULL; node = node->next) {
      round |= Link_Ops(node->link)->poll(node->link);
    }
    any |= round;
  } while (round);
  return any;
}

// Stops at the first failure; links above the failing one have already switched to the new mode.
DiskLibError DiskChainSetIOMode(DiskChain *chain, int mode) {
  for (DiskChainNode *node = chain->links; node != NULL; node = node->next) {
    DiskLibError err = Link_Ops(node->link)->setIOMode(node->link, mode);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
  }
  return DISKLIBERR_SUCCESS;
}

void DiskChainFlushMetadata(DiskChain *chain) {
  for (DiskChainNode *node = chain->links; node != NULL; node = node->next) {
    Link_Ops(node->link)->flushMetadata(node->link);
  }
}

// Draws the base first and the top last. The nodes only point downwards, so the links are
// collected before being walked in reverse; the test i-- > 0 lets the unsigned index end after 0.
void DiskChainDump(DiskChain *chain) {
  std::vector<DiskLink *> links;
  for (DiskChainNode *node = chain->links; node != NULL; node = node->next) {
    links.push_back(node->link);
  }
  for (size_t i = links.size(); i-- > 0;) {
    Bool hasParent = i + 1 < links.size();
    Bool isParent = i > 0;
    Log(CHAIN_LOG " %s/----------------------------------------\n", hasParent ? "`" : " ");
    Log(CHAIN_LOG "  |  %s\n" CHAIN_LOG " %s\\----------------------------------------\n",
        links[i]->desc->fileName, isParent ? "," : " ");
    if (isParent) {
      Log(CHAIN_LOG " |\n");
    }
  }
}

namespace {

DiskLibError DiskChainCreate(const DiskLibCreateParam *param,
                             Bool (*progress)(void *, uint64, uint64), void *data) {
  return DiskLinkCreate(param, progress, data);
}

// Only the top link grows, and the chain's cached capacity isn't touched here.
DiskLibError DiskChainGrow(DiskChain *chain, const DiskLibExtentCreateParam *extents, uint32 count,
                           Bool replace, Bool (*progress)(void *, uint64, uint64), void *data) {
  DiskLink *top = chain->links->link;
  return Link_Ops(top)->grow(top, extents, count, replace, progress, data);
}

} // namespace

// Entries are matched to DiskChainOps by position alone, so a new operation must go in the same
// place in both. The extern declaration in the header is what makes this const table visible to
// other sources.
const DiskChainOps diskChainOps = {
    "chain",
    DiskChainOpen,
    DiskChainClose,
    DiskChainRWv,
    DiskChainDispatch,
    DiskLinkValidateCreateParam,
    DiskLinkGetSpaceNeeded,
    DiskChainCreate,
    DiskChainGrow,
    DiskChainAttach,
    DiskChainCombine,
    DiskChainCopy,
    DiskChainGetInfo,
    DiskChainSetInfo,
    DiskChainFreeInfo,
    DiskChainDBGet,
    DiskChainDBSet,
    DiskChainGetFragmentation,
    DiskChainDefragment,
    DiskChainShrink,
    DiskChainRekey,
    DiskChainReencryptDescriptor,
    DiskChainDBGetKeys,
    DiskChainCheck,
    DiskChainRepair,
    DiskChainFreeCheckResult,
    DiskChainPoll,
    DiskChainSetIOMode,
    DiskChainFlushMetadata,
    DiskChainGetAllocationMap,
};
