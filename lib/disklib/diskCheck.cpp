// Checking and repairing a disk: every extent's check fills the check record's
// flags and leaves a result where it found something; the results, kept by the
// place of their link and extent, are the repair plan. The repair opens the disk
// again, so the plan names extents by position, never by pointer.
#include <cstdlib>
#include <vector>

#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

// Runs the checks from disk to link to extent and collects what they find in a tree of the same
// shape, which later steers the repair down the same path. Entries exist only for extents that
// reported something, so a disk with no findings yields a NULL plan, which the repair and free
// functions accept. DiskLib_Check hands the plan to the caller inside the check record;
// DiskLib_Repair reads it without using it up, and DiskLib_FreeCheckInfo releases both.
#define LIB_LOG "DISKLIB-LIB   :"

namespace {

// The ops table is kept beside the result for two uses: it frees the result without an extent at
// hand, and it shows at repair time whether the extent at that position is still of the same kind.
struct ExtentResult {
  uint32 index;
  const ExtentOps *ops;
  void *result;
};

struct LinkResult {
  std::vector<ExtentResult> extents;
};

struct ChainResultEntry {
  uint32 index;
  LinkResult *result;
};

struct ChainResult {
  std::vector<ChainResultEntry> links;
};

} // namespace

// Returns success with a NULL result when no extent left one. With three extents and a finding in
// the last, the result holds a single entry with index 2. If a check fails, the results gathered
// before it are freed and none is returned.
DiskLibError DiskLinkCheck(DiskLink *link, DiskLibCheckInfo *checkInfo, void **result) {
  *result = NULL;
  LinkResult *lr = new LinkResult();
  uint32 index = 0;
  for (ExtentNode *n = link->extents; n != NULL; n = n->next, index++) {
    const ExtentOps *ops = Extent_Ops(n->extent);
    void *r = NULL;
    DiskLibError err = ops->check(n->extent, checkInfo, &r);
    if (DISKLIB_FAILED(err)) {
      DiskLinkFreeCheckResult(lr);
      return err;
    }
    if (r != NULL) {
      lr->extents.push_back(ExtentResult{index, ops, r});
    }
  }
  if (lr->extents.empty()) {
    delete lr;
  } else {
    *result = lr;
  }
  return DISKLIBERR_SUCCESS;
}

// Applies the entries in the order they were found and stops at the first error; repairs made
// before that point stay in place.
DiskLibError DiskLinkRepair(DiskLink *link, void *result) {
  LinkResult *lr = static_cast<LinkResult *>(result);
  if (lr == NULL) {
    return DISKLIBERR_SUCCESS;
  }
  // Refused before the first extent is reached, so a read-only link is never partly repaired.
  if (link->openFlags & DISKLIB_OPEN_READONLY) {
    return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
  }
  for (const ExtentResult &er : lr->extents) {
    ExtentNode *n = link->extents;
    // Index 2 means two steps from the head; a list that has become shorter leaves n NULL, which
    // the next test catches.
    for (uint32 i = 0; n != NULL && i < er.index; i++) {
      n = n->next;
    }
    // Each result is private to the extent kind that made it, so it may only go to an extent with
    // the same ops table.
    if (n == NULL || Extent_Ops(n->extent) != er.ops) {
      Log(LIB_LOG " The disk changed since it was checked.\n");
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
    DiskLibError err = er.ops->repair(n->extent, er.result);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
  }
  return DISKLIBERR_SUCCESS;
}

void DiskLinkFreeCheckResult(void *result) {
  LinkResult *lr = static_cast<LinkResult *>(result);
  if (lr == NULL) {
    return;
  }
  for (const ExtentResult &er : lr->extents) {
    er.ops->freeCheckResult(er.result);
  }
  delete lr;
}

// Numbers links from the top as 0. The index advances in the loop header, so links skipped for
// having no check function still count and the repair arrives at the right link.
DiskLibError DiskChainCheck(DiskChain *chain, DiskLibCheckInfo *checkInfo, void **result) {
  *result = NULL;
  ChainResult *cr = new ChainResult();
  uint32 index = 0;
  for (DiskChainNode *node = chain->links; node != NULL; node = node->next, index++) {
    const DiskLinkOps *ops = Link_Ops(node->link);
    if (ops->check == NULL) {
      continue;
    }
    void *r = NULL;
    DiskLibError err = ops->check(node->link, checkInfo, &r);
    if (DISKLIB_FAILED(err)) {
      DiskChainFreeCheckResult(cr);
      return err;
    }
    if (r != NULL) {
      // The cast fixes a rule for link kinds: a check function in DiskLinkOps must return a
      // LinkResult, as DiskLinkCheck does, since DiskLinkFreeCheckResult will free it.
      cr->links.push_back(ChainResultEntry{index, static_cast<LinkResult *>(r)});
    }
  }
  if (cr->links.empty()) {
    delete cr;
  } else {
    *result = cr;
  }
  return DISKLIBERR_SUCCESS;
}

// Finds each link again by its position in the newly opened chain. A missing link, or one without
// a repair function, ends the repair with INVAL.
DiskLibError DiskChainRepair(DiskChain *chain, void *result) {
  ChainResult *cr = static_cast<ChainResult *>(result);
  if (cr == NULL) {
    return DISKLIBERR_SUCCESS;
  }
  for (const ChainResultEntry &e : cr->links) {
    DiskChainNode *node = chain->links;
    for (uint32 i = 0; node != NULL && i < e.index; i++) {
      node = node->next;
    }
    if (node == NULL || Link_Ops(node->link)->repair == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
    DiskLibError err = Link_Ops(node->link)->repair(node->link, e.result);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
  }
  return DISKLIBERR_SUCCESS;
}

void DiskChainFreeCheckResult(void *result) {
  ChainResult *cr = static_cast<ChainResult *>(result);
  if (cr == NULL) {
    return;
  }
  for (const ChainResultEntry &e : cr->links) {
    DiskLinkFreeCheckResult(e.result);
  }
  delete cr;
}

// Once the disk has been opened, the caller gets a check record and must free it with
// DiskLib_FreeCheckInfo, even if an error is returned. Before that point the out pointer is NULL
// or, with bad arguments or no initialization, untouched.
DiskLibError DiskLib_Check(const char *fileName, KeySafeUserKeyList *userKeys,
                           DiskLibCheckInfo **out) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (out == NULL || fileName == NULL) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  *out = NULL;
  DiskHandle *h = NULL;
  // Read-only, so a check can't alter the disk it looks at.
  DiskLibError err = DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY,
                                  userKeys, &h);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  DiskLibCheckInfo *info = static_cast<DiskLibCheckInfo *>(Util_SafeCalloc(1, sizeof *info));
  *out = info;
  err = DiskChainCheck(h->chain, info, &info->repairPlan);
  // The plan has to outlive this handle, which it can because it holds positions and ops tables
  // but no links or extents. A failed close is only logged, so the check's own status is what the
  // caller sees.
  DiskLibError cerr = DiskLib_Close(h);
  if (DISKLIB_FAILED(cerr)) {
    Log(LIB_LOG " Failed to close disk '%s' after check: %s (%d).\n", fileName,
        DiskLib_Err2String(cerr), (int)cerr);
  }
  return err;
}

// Does nothing and succeeds when there is no plan or no repair is needed; this comes before the
// initialization test, so such a call works even without the library being set up.
DiskLibError DiskLib_Repair(const char *fileName, KeySafeUserKeyList *userKeys,
                            DiskLibCheckInfo *info) {
  if (info == NULL || info->repairPlan == NULL || !info->needsRepair) {
    return DISKLIBERR_SUCCESS;
  }
  if (info->unrepairable) {
    Log(LIB_LOG " Can't repair unrepairable disk\n");
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  DiskHandle *h = NULL;
  // Opened without the read-only flag that the check uses, because DiskLinkRepair refuses
  // read-only links.
  DiskLibError err = DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY, userKeys, &h);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  err = DiskChainRepair(h->chain, info->repairPlan);
  DiskLibError cerr = DiskLib_Close(h);
  if (DISKLIB_FAILED(cerr)) {
    Log(LIB_LOG " Failed to close disk '%s' after repair : %s (%d).\n", fileName,
        DiskLib_Err2String(cerr), (int)cerr);
  }
  return err;
}

// The plan goes first, as the record holds the only pointer to it.
void DiskLib_FreeCheckInfo(DiskLibCheckInfo *info) {
  if (info == NULL) {
    return;
  }
  DiskChainFreeCheckResult(info->repairPlan);
  free(info);
}
