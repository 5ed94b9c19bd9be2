// Disk chains: the top link (the disk that was named, which takes every write)
// over its parent, the parent's parent and so on to the base. Reads fall through
// to the first link that holds a sector; sectors no link holds read as zeros.
#pragma once

#include "lib/disklib/diskLink.h"

// A link's owner's area inside its chain.
struct DiskChainNode {
  DiskLink *link;
  DiskChainNode *next; // the parent
};

struct DiskChain {
  DiskObject hdr;
  DiskChainNode *links;
  uint64 capacity;
  Bool complete; // the base link has no parent
};

struct DiskChainInfo {
  uint32 numLinks;
  DiskLinkInfo **links; // top link first
};

// What a whole-disk walk passes with its requests; ordinary I/O passes none.
typedef DiskLibError (*IOHooksDispatch)(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                                        IOVector *piece, IOTracker *tracker, int presence,
                                        IOHooks *hooks);
struct IOHooks {
  int kind; // 0 combine, 2 copy
  IOHooksDispatch dispatch;
  void *data;
};

// A chain of links longer than this is refused (a loop of parent hints).
#define DISKCHAIN_MAX_LINKS 128

struct DiskChainOps {
  const char *name;
  DiskLibError (*open)(const char *fileName, uint32 flags, size_t ownerSize,
                       KeySafeUserKeyList *keys, DiskChain **chain);            // 1
  DiskLibError (*close)(DiskChain *chain);                                      // 2
  DiskLibError (*rwv)(DiskChain *chain, IOVector *request, IOTracker *tracker); // 3
  DiskLibError (*dispatch)(DiskChain *chain, DiskLink *link, DiskExtent *extent, IOVector *piece,
                           IOTracker *tracker, int presence,
                           IOHooks *hooks);                             // 4
  DiskLibError (*validateCreateParam)(const DiskLibCreateParam *param); // 5
  DiskLibError (*getSpaceNeeded)(const DiskLibCreateParam *param, DiskLibSpaceNeeded **list,
                                 Bool *fits); // 6
  DiskLibError (*create)(const DiskLibCreateParam *param, Bool (*progress)(void *, uint64, uint64),
                         void *progressData); // 7
  DiskLibError (*grow)(DiskChain *chain, const DiskLibExtentCreateParam *extents, uint32 count,
                       Bool replace, Bool (*progress)(void *, uint64, uint64),
                       void *progressData);                    // 8
  DiskLibError (*attach)(DiskChain *parent, DiskChain *child); // 9
  DiskLibError (*combine)(DiskChain *chain, uint32 first, uint32 count, uint32 reserved,
                          DiskLibProgressCB progress, void *progressData, DiskLibCompletionCB cb,
                          void *cbData); // 10
  DiskLibError (*copy)(DiskChain *source, DiskChain *dest, DiskLibProgressCB progress,
                       void *progressData, DiskLibCompletionCB cb, void *cbData); // 11
  DiskLibError (*getInfo)(DiskChain *chain, DiskChainInfo **info);                // 12
  DiskLibError (*setInfo)(DiskChain *chain, const DiskChainInfo *info);           // 13
  void (*freeInfo)(DiskChainInfo *info);                                          // 14
  DiskLibError (*dbGet)(DiskChain *chain, const char *key, char **value,
                        Bool requireComplete);                                 // 15
  DiskLibError (*dbSet)(DiskChain *chain, const char *key, const char *value); // 16
  DiskLibError (*getFragmentation)(DiskChain *chain, uint32 *percent);         // 17
  DiskLibError (*defragment)(DiskChain *chain, DiskLibProgressCB progress, void *progressData,
                             DiskLibCompletionCB cb, void *cbData); // 18
  DiskLibError (*shrink)(DiskChain *chain, DiskLibProgressCB progress, void *progressData,
                         DiskLibCompletionCB cb, void *cbData, uint32 flags);            // 19
  DiskLibError (*rekey)(DiskChain *chain, DataKeySet *keySet, KeySafeUserKeyList *keys); // 20
  DiskLibError (*reencryptDescriptor)(DiskChain *chain, KeySafeUserKeyList *keys);       // 21
  char **(*dbGetKeys)(DiskChain *chain);                                                 // 22
  DiskLibError (*check)(DiskChain *chain, DiskLibCheckInfo *checkInfo, void **result);   // 23
  DiskLibError (*repair)(DiskChain *chain, void *result);                                // 24
  void (*freeCheckResult)(void *result);                                                 // 25
  Bool (*poll)(DiskChain *chain);                                                        // 26
  DiskLibError (*setIOMode)(DiskChain *chain, int mode);                                 // 27
  void (*flushMetadata)(DiskChain *chain);                                               // 28
  DiskLibError (*getAllocationMap)(DiskChain *chain, uint32 first, uint32 count, uint64 grainSize,
                                   BitVector *bits,
                                   uint64 *metadataSectors); // 29
};

extern const DiskChainOps diskChainOps;

static inline const DiskChainOps *Chain_Ops(const DiskChain *chain) {
  return static_cast<const DiskChainOps *>(chain->hdr.ops);
}

DiskLibError DiskChainOpen(const char *fileName, uint32 flags, size_t ownerSize,
                           KeySafeUserKeyList *keys, DiskChain **chain);
DiskLibError DiskChainClose(DiskChain *chain);
DiskLibError DiskChainRWv(DiskChain *chain, IOVector *request, IOTracker *tracker);
DiskLibError DiskChainDispatch(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                               IOVector *piece, IOTracker *tracker, int presence, IOHooks *hooks);
// The dispatch without the hooks' own function: present ranges to the link's
// extent I/O, absent ones through the parent (with the hooks) or as zeros. It
// frees the piece.
DiskLibError DiskChainPlainDispatch(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                                    IOVector *piece, IOTracker *tracker, int presence,
                                    IOHooks *hooks);
// The link below link in its chain, or NULL.
static inline DiskLink *DiskChain_ParentOf(DiskLink *link) {
  DiskChainNode *node = static_cast<DiskChainNode *>(link->hdr.ownerArea);
  return node != NULL && node->next != NULL ? node->next->link : NULL;
}
static inline DiskChainNode *DiskChain_NodeOf(DiskLink *link) {
  return static_cast<DiskChainNode *>(link->hdr.ownerArea);
}
DiskLibError DiskChainAttach(DiskChain *parent, DiskChain *child);
DiskLibError DiskChainGetInfo(DiskChain *chain, DiskChainInfo **info);
DiskLibError DiskChainSetInfo(DiskChain *chain, const DiskChainInfo *info);
void DiskChainFreeInfo(DiskChainInfo *info);
DiskLibError DiskChainDBGet(DiskChain *chain, const char *key, char **value, Bool requireComplete);
DiskLibError DiskChainDBSet(DiskChain *chain, const char *key, const char *value);
char **DiskChainDBGetKeys(DiskChain *chain);
DiskLibError DiskChainGetFragmentation(DiskChain *chain, uint32 *percent);
DiskLibError DiskChainGetAllocationMap(DiskChain *chain, uint32 first, uint32 count,
                                       uint64 grainSize, BitVector *bits, uint64 *metadataSectors);
Bool DiskChainGetWorkSize(int kind, DiskChain *chain, uint64 *sectors);
uint32 DiskChainLinkCount(const DiskChain *chain);
Bool DiskChainPoll(DiskChain *chain);
DiskLibError DiskChainSetIOMode(DiskChain *chain, int mode);
void DiskChainFlushMetadata(DiskChain *chain);
void DiskChainDump(DiskChain *chain);
// Every link's check; the result lists the links that found something.
DiskLibError DiskChainCheck(DiskChain *chain, DiskLibCheckInfo *checkInfo, void **result);
DiskLibError DiskChainRepair(DiskChain *chain, void *result);
void DiskChainFreeCheckResult(void *result); // NULL is fine

// Whole-disk walks and chain-wide maintenance. The asynchronous ones answer
// ASYNC and report their final status once through the completion.
//
// Combine merges links first .. first + count - 1 (0 is the top) into the last
// of them; the range a link of the run shows as zeros reaches it as zeros, so
// the merged link reads exactly as the top of the run did.
DiskLibError DiskChainCombine(DiskChain *chain, uint32 first, uint32 count, uint32 reserved,
                              DiskLibProgressCB progress, void *progressData,
                              DiskLibCompletionCB cb, void *cbData);
// Copy puts every range any source link holds into the destination (the newest
// copy); ranges no source link holds become zeros in preallocated destination
// extents and stay unallocated in sparse ones.
DiskLibError DiskChainCopy(DiskChain *source, DiskChain *dest, DiskLibProgressCB progress,
                           void *progressData, DiskLibCompletionCB cb, void *cbData);
DiskLibError DiskChainDefragment(DiskChain *chain, DiskLibProgressCB progress, void *progressData,
                                 DiskLibCompletionCB cb, void *cbData);
DiskLibError DiskChainShrink(DiskChain *chain, DiskLibProgressCB progress, void *progressData,
                             DiskLibCompletionCB cb, void *cbData, uint32 flags);
DiskLibError DiskChainRekey(DiskChain *chain, DataKeySet *keySet, KeySafeUserKeyList *keys);
DiskLibError DiskChainReencryptDescriptor(DiskChain *chain, KeySafeUserKeyList *keys);
