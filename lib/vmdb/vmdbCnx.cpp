// Connection objects: a database joined to one peer through a pipe on a poll
// object, running the connection protocol in the subscriber or the publisher
// role. What must stay true:
//  - lock 1 serialises every piece of work on a connection; poll callbacks carry
//    the connection's id, never its address, and hold a reference while they
//    run, so a connection is torn down only once the last callback is done;
//  - work that an attachment other than the owner asks for (a commit under a
//    mount, the teardown when it drops the last reference) is handed to the
//    owner through the cross-process call: lock 3 admits one call, lock 2 is
//    the hand-off, and the owner's work-queue item runs it on its poll thread;
//  - nothing waits without a time limit: the pipe waits use the protocol's
//    180 s, and a requester whose call the owner never takes up gives up then.
#include "lib/vmdb/vmdbCnx.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/misc/waitUntil.h"
#include "lib/user/log.h"
#include "lib/vmdb/handleTable.h"
#include "lib/vmdb/vmdbCnxProto.h"

namespace {

const uint32 kTimeoutMs = VMDB_PIPE_TIMEOUT_MS;
const uint32 kStuckCheckUs = 120000000;

// ---- The process's connection table

VmdbHandleTable<uint32, VmdbCnx> &Table() {
  static auto *table = new VmdbHandleTable<uint32, VmdbCnx>; // lives as long as the process
  return *table;
}

uint32 CnxTableAdd(VmdbCnx *cnx) {
  return Table().Add(cnx);
}

void CnxTableRemove(uint32 id) {
  Table().Remove(id);
}

// The record of an id, without a reference: only for the owner's side of a
// cross-process call, whose requester holds the record alive.
VmdbCnx *CnxTableFind(uint32 id) {
  return Table().Find(id);
}

// The record of an id with a reference added, or NULL when it is gone or being
// torn down (a count of zero is never raised again).
VmdbCnx *CnxLookup(uint32 id) {
  return Table().Find(id, [](VmdbCnx *cnx) -> VmdbCnx * {
    int32 n = __atomic_load_n(&cnx->refCount, __ATOMIC_SEQ_CST);
    while (n > 0) {
      if (__atomic_compare_exchange_n(&cnx->refCount, &n, n + 1, FALSE, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
        return cnx;
      }
    }
    return NULL;
  });
}

// ---- Small helpers

void CnxLock(SyncMutex *m) {
  if (!SyncMutex_Lock(m)) {
    NOT_IMPLEMENTED();
  }
}

void CnxUnlock(SyncMutex *m) {
  if (!SyncMutex_Unlock(m)) {
    NOT_IMPLEMENTED();
  }
}

VmdbDb *CnxDb(VmdbCnx *cnx) {
  return Vmdb_GetDb(cnx->ctx);
}

uint32 CnxStatus(VmdbCnx *cnx) {
  return cnx->pipe != NULL ? cnx->pipe->status(cnx->pipe) : (uint32)VMDB_PIPE_BROKEN;
}

// Waits for the next message until the deadline of a whole exchange, so that
// a peer that keeps sending other sections cannot hold the wait for ever.
VmdbResult CnxWaitMessage(VmdbCnx *cnx, int64 deadline) {
  if ((CnxStatus(cnx) & VMDB_PIPE_AVAILABLE) != 0) {
    return VMDB_S_OK;
  }
  int left = WaitUntil_RemainingMs(deadline);
  if (left <= 0) {
    return VMDB_E_TIMEOUT;
  }
  VmdbResult r = cnx->pipe->waitForMessage(cnx->pipe, (uint32)left);
  if (r < 0 && (CnxStatus(cnx) & VMDB_PIPE_AVAILABLE) != 0) {
    // The peer's last message came with its hang-up: it is read first (a
    // refusal then reports its own code), and the next wait reports the break.
    return VMDB_S_OK;
  }
  return r;
}

char *CnxDup(VmdbCnx *cnx, const char *s) {
  return MemAllocator_Strdup(&cnx->allocator, s);
}

void CnxFreeText(VmdbCnx *cnx, char *s) {
  if (s != NULL) {
    cnx->allocator.free(&cnx->allocator, s);
  }
}

// A privileged context of the connection's database for bookkeeping writes.
VmdbCtx *CnxBookkeeper(VmdbCnx *cnx) {
  VmdbCtx *clone = NULL;
  if (Vmdb_CloneCtx(cnx->ctx, 0, &clone) < 0) {
    return NULL;
  }
  Vmdb_SetCtxParam(clone, VMDB_P_PRIVILEGED, 1);
  return clone;
}

Bool CnxEntryExists(VmdbCnx *cnx) {
  VmdbCtxLock lock(cnx->ctx);
  return VmdbCtxElementTaken(cnx->ctx, cnx->path);
}

// The sections a connection takes between its own exchanges.
uint32 CnxIdleMask(const VmdbCnx *cnx) {
  return cnx->mode == VMDB_CNX_SUB ? VMDB_CNX_MASK_SUB_IDLE : VMDB_CNX_MASK_PUB_IDLE;
}

void CnxDispatch(VmdbCnx *cnx) {
  if (cnx->dispatching || cnx->ctx == NULL) {
    return;
  }
  cnx->dispatching = TRUE;
  VmdbCtxDispatchCallbacks(cnx->ctx);
  cnx->dispatching = FALSE;
}

void CnxRelease(VmdbCnx *cnx, VmdbDb *db);
void CnxReadCb(UPtr data);
void CnxWriteCb(UPtr data);

// ---- Asynchronous updates

void CnxFreeUpdate(VmdbCnx *cnx, VmdbCnxAsyncUpdate *u, Bool withChanges) {
  if (withChanges) {
    VmdbChangeFreeList(CnxDb(cnx), u->changes, TRUE);
  }
  CnxFreeText(cnx, u->basePath);
  cnx->allocator.free(&cnx->allocator, u);
}

// Takes the oldest update off the queue.
VmdbCnxAsyncUpdate *CnxPopUpdate(VmdbCnx *cnx) {
  VmdbCnxAsyncUpdate *u = cnx->asyncHead;
  if (u != NULL) {
    cnx->asyncHead = u->next;
    if (cnx->asyncHead == NULL) {
      cnx->asyncTail = NULL;
    }
    cnx->updateInFlight = FALSE;
  }
  return u;
}

// An update that will never be applied: its changes reach the watchers, the
// committer included, with the code, and it is dropped.
void CnxFailUpdate(VmdbCnx *cnx, VmdbCnxAsyncUpdate *u, VmdbResult code) {
  VmdbDb *db = CnxDb(cnx);
  for (VmdbChange *c = u->changes; c != NULL; c = c->next) {
    c->result = code;
  }
  VmdbDb_NotifyChanges(db, u->changes, u->committer);
  CnxFreeUpdate(cnx, u, TRUE);
}

void CnxFailQueued(VmdbCnx *cnx, VmdbResult code) {
  for (VmdbCnxAsyncUpdate *u = CnxPopUpdate(cnx); u != NULL; u = CnxPopUpdate(cnx)) {
    CnxFailUpdate(cnx, u, code);
  }
}

// Sends the oldest queued update; 0, or the code that failed it. An update
// whose mount went away meanwhile is reported and dropped.
VmdbResult CnxSendOldest(VmdbCnx *cnx) {
  while (cnx->asyncHead != NULL && !cnx->updateInFlight) {
    VmdbCnxAsyncUpdate *u = cnx->asyncHead;
    VmdbResult r = VmdbCnxSendUpdate(cnx, u->basePath, u->changes);
    if (r == VMDB_S_OK) {
      cnx->updateInFlight = TRUE;
      return VMDB_S_OK;
    }
    if (r != VMDB_E_BAD_SUBSCRIPTION) {
      return r;
    }
    CnxFailUpdate(cnx, CnxPopUpdate(cnx), r);
  }
  return VMDB_S_OK;
}

// ---- Operations run under lock 1

// The change list of another attachment, rebuilt from its offsets with this
// process's pointers (the caller keeps its own list).
VmdbChange *CnxLocalizeChanges(VmdbDb *db, MemOffset head) {
  VmdbChange *list = NULL;
  VmdbChange **tail = &list;
  for (MemOffset off = head; off != 0;) {
    const VmdbChange *src = (const VmdbChange *)VmdbMem(db, off);
    VmdbChange *c = VmdbChangeNew(db, src->action, VmdbText(db, src->pathOffset),
                                  VmdbText(db, src->valueOffset), TRUE);
    c->local = src->local;
    c->testAndSet = src->testAndSet;
    c->seq = src->seq;
    c->ignored = src->ignored;
    c->result = src->result;
    c->completionArg = src->completionArg;
    *tail = c;
    tail = &c->next;
    off = src->nextOffset;
  }
  for (VmdbChange *c = list; c != NULL; c = c->next) {
    c->nextOffset = VmdbOffset(db, c->next);
  }
  return list;
}

VmdbResult CnxSyncUpdate(VmdbCnx *cnx, const char *base, VmdbChange *changes,
                         VmdbCtxRecord *committer) {
  if (cnx->pipe == NULL) {
    return VMDB_E_PIPE_BROKEN;
  }
  if (cnx->asyncHead != NULL) {
    return VMDB_E_ASYNC_COMMIT_PENDING;
  }
  // Items may be written only once a background flush has gone.
  VmdbResult r = cnx->pipe->waitForFlush(cnx->pipe, kTimeoutMs);
  if (r == VMDB_S_OK) {
    r = VmdbCnxSendUpdate(cnx, base, changes);
    if (r == VMDB_E_BAD_SUBSCRIPTION) {
      return r;
    }
  }
  if (r == VMDB_S_OK) {
    r = cnx->pipe->flushAndWait(cnx->pipe, kTimeoutMs);
  }
  uint32 section = 0;
  int64 deadline = WaitUntil_NowMs() + kTimeoutMs;
  while (r == VMDB_S_OK && section != VMDB_CNX_SEC_STATUS) {
    r = CnxWaitMessage(cnx, deadline);
    if (r == VMDB_S_OK) {
      r = VmdbCnxRecvSection(cnx, VMDB_CNX_MASK_SUB_UPDATE, &section);
    }
  }
  if (r == VMDB_E_TIMEOUT) {
    r = VMDB_E_PIPE_BROKEN;
  }
  if (r < 0) {
    VmdbCnxClose(cnx, r);
    return r;
  }
  VmdbResult code = cnx->lastStatus;
  VmdbResult result = code < 0 ? code : VmdbDb_ApplyLocal(CnxDb(cnx), changes, committer);
  VmdbCnxPump(cnx);
  return result;
}

VmdbResult CnxAsyncUpdate(VmdbCnx *cnx, const char *base, VmdbChange *changes,
                          VmdbCtxRecord *committer) {
  if (cnx->pipe == NULL) {
    return VMDB_E_PIPE_BROKEN;
  }
  VmdbDb *db = CnxDb(cnx);
  VmdbCnxAsyncUpdate *u = (VmdbCnxAsyncUpdate *)cnx->allocator.calloc(&cnx->allocator, 1,
                                                                      sizeof *u);
  u->basePath = CnxDup(cnx, base);
  u->committer = committer;
  u->changes = changes;

  // Every write goes out one version above what it will replace: the stored
  // tuple, or the last queued write of the same path.
  VmdbDb_Lock(db);
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    if ((c->action != VMDB_ACTION_SET && c->action != VMDB_ACTION_UNSET) || c->testAndSet) {
      continue;
    }
    VmdbTuple *t = VmdbDbFindTuple(db, c->path);
    c->seq = (t != NULL ? t->version : 0) + 1;
    for (VmdbCnxAsyncUpdate *q = cnx->asyncHead; q != NULL; q = q->next) {
      for (VmdbChange *qc = q->changes; qc != NULL; qc = qc->next) {
        if ((qc->action == VMDB_ACTION_SET || qc->action == VMDB_ACTION_UNSET) &&
            strcmp(qc->path, c->path) == 0) {
          c->seq = qc->seq + 1;
        }
      }
    }
  }
  VmdbDb_Unlock(db);

  Bool queued = cnx->asyncHead != NULL;
  if (cnx->asyncTail != NULL) {
    cnx->asyncTail->next = u;
  } else {
    cnx->asyncHead = u;
  }
  cnx->asyncTail = u;
  if (queued || (CnxStatus(cnx) & VMDB_POLLPIPE_WRITE_PENDING) != 0) {
    return VMDB_S_OK; // the pump sends it after the ones before it
  }
  VmdbResult r = VmdbCnxSendUpdate(cnx, base, changes);
  if (r == VMDB_S_OK) {
    cnx->updateInFlight = TRUE;
    r = cnx->pipe->flushAsync(cnx->pipe, CnxWriteCb, (UPtr)cnx->id);
    if (r >= 0) {
      return VMDB_S_OK;
    }
  }
  // Not sent: the commit keeps its list and reports the code.
  CnxFreeUpdate(cnx, CnxPopUpdate(cnx), FALSE);
  if (r != VMDB_E_BAD_SUBSCRIPTION) {
    VmdbCnxClose(cnx, r);
  }
  return r;
}

VmdbResult CnxPublisherFlush(VmdbCnx *cnx) {
  if (cnx->mode != VMDB_CNX_PUB) {
    return VMDB_S_FALSE;
  }
  if (cnx->pipe == NULL) {
    return VMDB_E_PIPE_BROKEN;
  }
  VmdbResult r = cnx->pipe->waitForFlush(cnx->pipe, kTimeoutMs);
  if (r == VMDB_S_OK && (CnxStatus(cnx) & VMDB_PIPE_WRITABLE) != 0) {
    r = VmdbCnxPump(cnx);
    if (r == VMDB_S_OK) {
      r = cnx->pipe->waitForFlush(cnx->pipe, kTimeoutMs);
    }
    if (r == VMDB_S_OK) {
      r = VmdbCnxPump(cnx);
    }
  } else if (r == VMDB_S_OK) {
    r = VMDB_E_FAIL;
  }
  if (r < 0) {
    VmdbCnxClose(cnx, r);
  }
  return r < 0 ? r : VMDB_S_OK;
}

void CnxFreeRecord(VmdbCnx *cnx) {
  VmdbDb *db = CnxDb(cnx);
  MemOffset self = VmdbOffset(db, cnx);
  VmdbDb_Lock(db);
  if (cnx->registered) {
    PoolRbTree t;
    VmdbTree(db, db->header->connections, &t);
    PoolRbTreeNode *n = PoolRbTree_Find(&t, cnx->path);
    if (n != NULL && (MemOffset)n->value == self) {
      PoolRbTree_Remove(&t, n);
    }
    cnx->registered = FALSE;
  }
  if (cnx->pendingSchema != 0) {
    PoolRbTree t;
    VmdbTree(db, cnx->pendingSchema, &t);
    PoolRbTree_Destroy(&t);
    cnx->pendingSchema = 0;
  }
  VmdbFreeText(db, cnx->user);
  cnx->user = 0;
  VmdbDb_Unlock(db);

  CnxFreeText(cnx, cnx->tag);
  CnxFreeText(cnx, cnx->rolePath);
  for (int32 i = 0; i < cnx->numPaths; i++) {
    CnxFreeText(cnx, cnx->localPaths[i]);
    if (cnx->remotePaths != NULL) {
      CnxFreeText(cnx, cnx->remotePaths[i]);
    }
  }
  cnx->allocator.free(&cnx->allocator, cnx->localPaths);
  cnx->allocator.free(&cnx->allocator, cnx->remotePaths);
  cnx->localPaths = cnx->remotePaths = NULL;
  cnx->numPaths = 0;
  if (cnx->pipe != NULL) {
    cnx->pipe->release(cnx->pipe);
    cnx->pipe = NULL;
  }
  if (cnx->wakeItem != NULL) {
    VmdbWQPool pool;
    VmdbWQPool_View(db, &pool);
    VmdbWQPool_Unregister(&pool, cnx->wakeItem);
    cnx->wakeItem = NULL;
    cnx->wakeItemOffset = 0;
  }
  if (cnx->poll != NULL) {
    cnx->poll->release(cnx->poll);
    cnx->poll = NULL;
  }
  int pending = 0;
  for (VmdbCnxAsyncUpdate *u = CnxPopUpdate(cnx); u != NULL; u = CnxPopUpdate(cnx)) {
    CnxFreeUpdate(cnx, u, TRUE);
    pending++;
  }
  if (pending > 0) {
    Warning("Destroyed VmdbCnx object with %d pending, async transactions.\n", pending);
  }
  VmdbCtx *ctx = cnx->ctx;
  Vmdb_PollUnregister(ctx);
  Vmdb_FreeCtx(ctx);
  cnx->ctx = NULL;
  cnx->ctxRecord = 0;
  // The cross-process call that runs the teardown frees the record itself.
  cnx->destroyed = TRUE;
}

VmdbResult CnxTeardown(VmdbCnx *cnx) {
  CnxTableRemove(cnx->id);
  VmdbCnxClose(cnx, VMDB_S_OK);
  std::vector<std::string> locals(cnx->localPaths, cnx->localPaths + cnx->numPaths);
  std::vector<const char *> list;
  for (const std::string &p : locals) {
    list.push_back(p.c_str());
  }
  VmdbCnxRemoveMounts(cnx, list.data(), (int32)list.size(), TRUE);
  Vmdb_UnregisterCallback(cnx->ctx, cnx->path, NULL);
  std::string newPath = std::string(cnx->rolePath) + "mountState/new/";
  Vmdb_UnregisterCallback(cnx->ctx, newPath.c_str(), NULL);
  VmdbCtx *keeper = CnxBookkeeper(cnx);
  if (keeper != NULL) {
    Vmdb_Unset(keeper, cnx->path);
    Vmdb_FreeCtx(keeper);
  }
  CnxFreeRecord(cnx);
  return VMDB_S_OK;
}

// Runs operation op; args are pointers of this process, or offsets when the
// call came from another attachment.
VmdbResult CnxRunOp(VmdbCnx *cnx, uint32 op, const UPtr *args, Bool offsets) {
  switch (op) {
  case VMDB_CNX_OP_SYNC_UPDATE:
  case VMDB_CNX_OP_ASYNC_UPDATE: {
    VmdbDb *db = CnxDb(cnx);
    const char *base;
    VmdbChange *changes;
    VmdbCtxRecord *committer;
    VmdbChange *copy = NULL;
    if (offsets) {
      base = VmdbText(db, (MemOffset)args[0]);
      copy = CnxLocalizeChanges(db, (MemOffset)args[1]);
      changes = copy;
      committer = (VmdbCtxRecord *)VmdbMem(db, (MemOffset)args[2]);
    } else {
      base = (const char *)args[0];
      changes = (VmdbChange *)args[1];
      committer = (VmdbCtxRecord *)args[2];
    }
    VmdbResult r = op == VMDB_CNX_OP_SYNC_UPDATE ? CnxSyncUpdate(cnx, base, changes, committer)
                                                 : CnxAsyncUpdate(cnx, base, changes, committer);
    if (copy != NULL && (op == VMDB_CNX_OP_SYNC_UPDATE || r < 0)) {
      VmdbChangeFreeList(db, copy, TRUE);
    }
    return r;
  }
  case VMDB_CNX_OP_TEARDOWN:
    return CnxTeardown(cnx);
  case VMDB_CNX_OP_FLUSH:
    return CnxPublisherFlush(cnx);
  default:
    NOT_REACHED();
  }
}

// ---- The cross-process call

// The owner's side: the connection's work-queue item, run on its poll thread.
void CnxCallItem(UPtr data) {
  VmdbCnx *cnx = CnxTableFind((uint32)data);
  if (cnx == NULL) {
    return;
  }
  uint32 expected = 1;
  if (!__atomic_compare_exchange_n(&cnx->callPending, &expected, 0, FALSE, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST)) {
    return; // no call waits, or its requester gave up
  }
  UPtr args[3] = {cnx->callArgs[0], cnx->callArgs[1], cnx->callArgs[2]};
  CnxLock(&cnx->lock1);
  VmdbResult r = CnxRunOp(cnx, cnx->callOp, args, TRUE);
  CnxUnlock(&cnx->lock1);
  cnx->callResult = r;
  CnxUnlock(&cnx->lock2);
}

VmdbResult CnxCall(VmdbCnx *cnx, VmdbDb *db, uint32 op, UPtr a0, UPtr a1, UPtr a2) {
  CnxLock(&cnx->lock3);
  cnx->callOp = op;
  VmdbResult result;
  if (db->attachment == cnx->ownerAttachment) {
    UPtr args[3] = {a0, a1, a2};
    CnxLock(&cnx->lock1);
    result = CnxRunOp(cnx, op, args, FALSE);
    CnxUnlock(&cnx->lock1);
  } else {
    CnxLock(&cnx->lock2);
    cnx->callArgs[0] = a0;
    cnx->callArgs[1] = a1;
    cnx->callArgs[2] = a2;
    cnx->callResult = VMDB_E_FAIL;
    __atomic_store_n(&cnx->callPending, 1, __ATOMIC_SEQ_CST);
    VmdbWQPool pool;
    VmdbWQPool_View(db, &pool);
    VmdbWQItem *item = (VmdbWQItem *)VmdbMem(db, cnx->wakeItemOffset);
    int taken = item != NULL && VmdbWQPool_Post(&pool, item) == VMDB_S_OK
                    ? SyncMutex_LockTimed(&cnx->lock2, (int32)kTimeoutMs)
                    : 0;
    if (taken < 0) {
      NOT_IMPLEMENTED();
    }
    if (taken == 0) {
      uint32 expected = 1;
      if (__atomic_compare_exchange_n(&cnx->callPending, &expected, 0, FALSE, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
        // The owner never took the call up: it is withdrawn.
        Log("VmdbCnx %s: the owner process did not answer a call\n", cnx->path);
        result = VMDB_E_PIPE_BROKEN;
      } else {
        CnxLock(&cnx->lock2); // the owner is running it and hands over at its end
        result = cnx->callResult;
      }
    } else {
      result = cnx->callResult;
    }
    CnxUnlock(&cnx->lock2);
  }
  cnx->callOp = 0;
  Bool destroyed = cnx->destroyed;
  CnxUnlock(&cnx->lock3);
  if (destroyed) {
    SyncMutex_Destroy(&cnx->lock1);
    SyncMutex_Destroy(&cnx->lock2);
    SyncMutex_Destroy(&cnx->lock3);
    VmdbFree(db, cnx);
    Vmdb_ReleaseDb(db); // the record's own reference
    if (op != VMDB_CNX_OP_TEARDOWN) {
      result = VMDB_E_PIPE_BROKEN;
    }
  }
  return result;
}

void CnxAddRef(VmdbCnx *cnx) {
  __atomic_add_fetch(&cnx->refCount, 1, __ATOMIC_SEQ_CST);
}

void CnxRelease(VmdbCnx *cnx, VmdbDb *db) {
  if (__atomic_sub_fetch(&cnx->refCount, 1, __ATOMIC_SEQ_CST) == 0) {
    CnxCall(cnx, db, VMDB_CNX_OP_TEARDOWN, 0, 0, 0);
  }
}

// ---- Poll callbacks

// Every poll callback: look the id up with a reference, work under lock 1,
// drop both. An id that is gone is ignored.
template <typename Work>
void CnxInCallback(UPtr data, Work work) {
  VmdbCnx *cnx = CnxLookup((uint32)data);
  if (cnx == NULL) {
    return;
  }
  VmdbDb *db = CnxDb(cnx);
  CnxLock(&cnx->lock1);
  work(cnx);
  CnxUnlock(&cnx->lock1);
  CnxRelease(cnx, db);
}

// The background read or flush of one direction moved: settle it and pump.
void CnxPipeReady(VmdbCnx *cnx, int direction) {
  if (cnx->pipe == NULL) {
    return;
  }
  VmdbResult r = cnx->pipe->checkAsync(cnx->pipe, direction);
  if (r < 0 && r != VMDB_E_BAD_STATE) {
    // Messages that came with the peer's hang-up are handled first.
    while (cnx->pipe != NULL && (CnxStatus(cnx) & VMDB_PIPE_AVAILABLE) != 0) {
      uint32 section = 0;
      VmdbResult s = VmdbCnxRecvSection(cnx, CnxIdleMask(cnx), &section);
      if (s < 0) {
        r = s;
        break;
      }
    }
    VmdbCnxClose(cnx, r);
  } else {
    VmdbCnxPump(cnx);
  }
}

void CnxReadCb(UPtr data) {
  CnxInCallback(data, [](VmdbCnx *cnx) { CnxPipeReady(cnx, VMDB_POLLPIPE_CHECK_READ); });
}

void CnxWriteCb(UPtr data) {
  CnxInCallback(data, [](VmdbCnx *cnx) { CnxPipeReady(cnx, VMDB_POLLPIPE_CHECK_WRITE); });
}

// The context's poll registration: a commit reached one of its watches.
void CnxWakeCb(UPtr data) {
  CnxInCallback(data, [](VmdbCnx *cnx) {
    if ((CnxStatus(cnx) & VMDB_POLLPIPE_WRITE_PENDING) != 0) {
      return; // the pump dispatches once the flush is done
    }
    // A closed connection still serves its entry: an unset destroys it and
    // mount requests get their answer.
    CnxDispatch(cnx);
    if (cnx->pipe != NULL && (CnxStatus(cnx) & VMDB_POLLPIPE_UNFLUSHED) != 0) {
      VmdbResult r = cnx->pipe->flushAsync(cnx->pipe, CnxWriteCb, (UPtr)cnx->id);
      if (r < 0) {
        VmdbCnxClose(cnx, r);
      }
    }
  });
}

void CnxStuckCb(UPtr data) {
  CnxInCallback(data, [](VmdbCnx *cnx) {
    if (cnx->pipe == NULL || (CnxStatus(cnx) & VMDB_POLLPIPE_WRITE_PENDING) == 0) {
      cnx->stuckWrites = 0; // only ticks in a row that find a send stuck count
    } else if (cnx->stuckWrites >= 2) {
      VmdbCnxClose(cnx, VMDB_E_TIMEOUT);
    } else {
      cnx->stuckWrites++;
    }
  });
}

// ---- The context callback

// Whether a schema path lies below a subscribed path. Subscriptions name
// concrete elements ("/vm/#1/") while the schema has their templates
// ("/vm/#/late/"), so the schema forms are compared. base, when given, gets the
// path the SCHEMA section carries it under: the subscribed path followed by the
// rest of the schema path ("/vm/#1/late/"), which the peer maps through its
// mount and whose schema form is the node again.
Bool CnxSchemaBelow(const char *subscribed, const char *schemaPath, std::string *base) {
  char form[VMDB_MAX_PATH];
  if (VmdbPath_ToSchemaPath(subscribed, form) < 0) {
    return FALSE;
  }
  size_t len = strlen(form);
  if (strncmp(schemaPath, form, len) != 0) {
    return FALSE;
  }
  if (base != NULL) {
    *base = std::string(subscribed) + (schemaPath + len);
  }
  return TRUE;
}

// A publisher sends what was committed below a subscribed path, after the
// schema declared there since its last update: one SCHEMA section for each
// subscribed path a pending node lies below.
VmdbResult CnxPushChanges(VmdbCnx *cnx, VmdbChange *changes) {
  if (changes == NULL) {
    return VMDB_S_OK;
  }
  VmdbDb *db = CnxDb(cnx);
  std::vector<std::string> schema;
  VmdbDb_Lock(db);
  if (cnx->pendingSchema != 0) {
    PoolRbTree t;
    VmdbTree(db, cnx->pendingSchema, &t);
    for (PoolRbTreeNode *n = PoolRbTree_First(&t); n != NULL; n = PoolRbTree_Next(&t, n)) {
      const char *key = PoolRbTree_NodeKey(&t, n);
      for (int32 i = 0; i < cnx->numPaths; i++) {
        std::string base;
        // A base too long for a path has no value below it to send.
        if (CnxSchemaBelow(cnx->localPaths[i], key, &base) && base.size() < VMDB_MAX_PATH) {
          schema.push_back(base);
        }
      }
    }
    PoolRbTree_Clear(&t);
  }
  VmdbDb_Unlock(db);
  std::vector<const char *> list;
  for (const std::string &s : schema) {
    list.push_back(s.c_str());
  }
  VmdbResult r = VmdbCnxSendSchema(cnx, list.data(), (int32)list.size());
  const char *base = NULL;
  for (int32 i = 0; i < cnx->numPaths && base == NULL; i++) {
    if (strncmp(changes->path, cnx->localPaths[i], strlen(cnx->localPaths[i])) == 0) {
      base = cnx->localPaths[i];
    }
  }
  if (r == VMDB_S_OK && base != NULL) {
    r = VmdbCnxSendUpdate(cnx, base, changes);
  }
  const char *user = VmdbText(db, cnx->user);
  if (r == VMDB_S_OK && user != NULL && CnxEntryExists(cnx)) {
    std::string userPath = std::string(cnx->path) + "user/";
    Vmdb_SetCtxParam(cnx->ctx, VMDB_P_PRIVILEGED, 1);
    VmdbResult u = Vmdb_SetIfChanged(cnx->ctx, userPath.c_str(), user, NULL);
    Vmdb_SetCtxParam(cnx->ctx, VMDB_P_PRIVILEGED, 0);
    if (u < 0) {
      r = u;
    }
  }
  return r;
}

void CnxCtxCallback(void *data, void *cbId, VmdbChange *changes) {
  VmdbCnx *cnx = CnxLookup((uint32)(UPtr)data);
  if (cnx == NULL) {
    return;
  }
  VmdbDb *db = CnxDb(cnx);
  if (cbId == NULL) {
    if (!CnxEntryExists(cnx)) {
      std::string path(cnx->path);
      VmdbCnx_Destroy(db, path.c_str());
    } else {
      std::string newPath = std::string(cnx->rolePath) + "mountState/new/";
      if (Vmdb_IsUnset(cnx->ctx, newPath.c_str()) == VMDB_S_OK) {
        VmdbCnxServeMountRequest(cnx);
      }
    }
  } else if (cnx->pipe != NULL) {
    VmdbResult r = CnxPushChanges(cnx, changes);
    if (r < 0) {
      VmdbCnxClose(cnx, r);
    }
  }
  CnxRelease(cnx, db);
}

// ---- The table for the store

Bool CnxHookIsRegistered(VmdbCnx *cnx) {
  return cnx->registered;
}

Bool CnxHookIsPublisher(VmdbCnx *cnx) {
  return cnx->mode == VMDB_CNX_PUB;
}

Bool CnxHookIsCheckOnly(VmdbCnx *) {
  return FALSE;
}

const char *CnxHookGetUser(VmdbCnx *cnx, VmdbDb *db) {
  return VmdbText(db, cnx->user);
}

// The connection's context keeps the empty user for "none": a context without
// any user would pass every policy check.
Bool CnxHookSetUser(VmdbCnx *cnx, VmdbDb *db, const char *user) {
  VmdbDb_Lock(db);
  VmdbCtxRecord *rec = (VmdbCtxRecord *)VmdbMem(db, cnx->ctxRecord);
  Bool ok = VmdbReplaceText(db, &cnx->user, user, FALSE);
  if (rec != NULL) {
    ok = VmdbReplaceText(db, &rec->user, user != NULL ? user : "", FALSE) && ok;
    rec->cookies[0] = rec->cookies[1] = 0;
  }
  if (!ok) {
    VmdbReplaceText(db, &cnx->user, NULL, FALSE);
    if (rec != NULL) {
      VmdbReplaceText(db, &rec->user, "", FALSE);
    }
  }
  VmdbDb_Unlock(db);
  return ok;
}

const char *CnxHookGetPath(VmdbCnx *cnx) {
  return cnx->path;
}

// Under the database lock (a schema declaration). Another attachment cannot
// read the owner's subscribed paths: it notes every path, and the owner sends
// only those below a subscription.
void CnxHookNoteSchema(VmdbCnx *cnx, VmdbDb *db, const char *path) {
  if (cnx->mode != VMDB_CNX_PUB || cnx->pendingSchema == 0) {
    return;
  }
  if (db->attachment == cnx->ownerAttachment) {
    Bool subscribed = FALSE;
    for (int32 i = 0; i < cnx->numPaths && !subscribed; i++) {
      subscribed = CnxSchemaBelow(cnx->localPaths[i], path, NULL);
    }
    if (!subscribed) {
      return;
    }
  }
  PoolRbTree t;
  VmdbTree(db, cnx->pendingSchema, &t);
  std::vector<std::string> below;
  size_t len = strlen(path);
  for (PoolRbTreeNode *n = PoolRbTree_First(&t); n != NULL; n = PoolRbTree_Next(&t, n)) {
    const char *key = PoolRbTree_NodeKey(&t, n);
    if (strncmp(path, key, strlen(key)) == 0) {
      return; // a path above it is already pending
    }
    if (strncmp(key, path, len) == 0) {
      below.push_back(key);
    }
  }
  for (const std::string &k : below) {
    PoolRbTree_Remove(&t, PoolRbTree_Find(&t, k.c_str()));
  }
  PoolRbTree_Insert(&t, path, 0);
}

const VmdbCnxHooks kCnxHooks = {
    CnxHookIsRegistered, CnxHookIsPublisher, CnxHookIsCheckOnly, CnxAddRef,
    CnxRelease,          VmdbCnx_Update,     VmdbCnx_Destroy,    CnxHookGetUser,
    CnxHookSetUser,      CnxHookGetPath,     CnxHookNoteSchema,
};

// ---- Creation

VmdbResult CnxHandshake(VmdbCnx *cnx) {
  VmdbResult r = VmdbCnxSendVersion(cnx);
  if (r == VMDB_S_OK) {
    r = cnx->pipe->flushAndWait(cnx->pipe, kTimeoutMs);
  }
  cnx->lastStatus = VMDB_S_OK;
  uint32 section = 0;
  int64 deadline = WaitUntil_NowMs() + kTimeoutMs;
  while (r == VMDB_S_OK && section != VMDB_CNX_SEC_STATUS) {
    r = CnxWaitMessage(cnx, deadline);
    if (r == VMDB_S_OK) {
      r = VmdbCnxRecvSection(cnx, VMDB_CNX_MASK_SUB_HANDSHAKE, &section);
    }
  }
  if (r == VMDB_S_OK && cnx->lastStatus < 0) {
    r = cnx->lastStatus;
  }
  return r;
}

VmdbResult CnxCreate(VmdbDb *db, int32 mode, VmdbPipe *pipe, VmdbPoll *poll, const char *user,
                     char *cnxPath) {
  if (cnxPath != NULL) {
    cnxPath[0] = '\0';
  }
  if (db == NULL || db->header == NULL || pipe == NULL || poll == NULL ||
      (mode != VMDB_CNX_SUB && mode != VMDB_CNX_PUB)) {
    return VMDB_E_INVALID_ARG;
  }
  VmdbCnx_InstallHooks();
  VmdbPollPipe *pp = VmdbPipeOnPoll_Alloc(pipe, poll);
  if (pp == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  pp->addRef(pp);
  // A connection without a user name acts as the empty user (see vmdbCnx.h).
  VmdbCtx *ctx = NULL;
  VmdbResult ret = Vmdb_AllocUserCtx(db, user != NULL ? user : "", &ctx);
  if (ret < 0) {
    pp->release(pp);
    return ret;
  }
  Vmdb_SetCtxParam(ctx, VMDB_P_PRIVILEGED, 1);
  char elem[VMDB_MAX_PATH];
  char path[VMDB_MAX_PATH];
  ret = Vmdb_BeginTransaction(ctx);
  if (ret == VMDB_S_OK) {
    ret = Vmdb_NewArrayIndex(ctx, "/db/connection/#", elem);
  }
  if (ret == VMDB_S_OK) {
    ret = Vmdb_GetAbsPath(ctx, elem, path);
  }
  if (ret == VMDB_S_OK) {
    ret = Vmdb_SetCurrentPath(ctx, path);
  }
  if (ret == VMDB_S_OK) {
    ret = Vmdb_Set(ctx, "type", mode == VMDB_CNX_SUB ? "sub" : "pub");
  }
  if (ret == VMDB_S_OK && user != NULL) {
    ret = Vmdb_Set(ctx, "user", user);
  }
  const char *hash = ret == VMDB_S_OK ? strrchr(path, '#') : NULL;
  if (ret == VMDB_S_OK && hash == NULL) {
    NOT_IMPLEMENTED(); // the element path always has its "#"
  }

  VmdbCnx *cnx = NULL;
  if (ret == VMDB_S_OK) {
    cnx = (VmdbCnx *)VmdbAlloc(db, sizeof *cnx);
    cnx->allocator = db->allocator;
    cnx->mode = mode;
    cnx->ownerAttachment = db->attachment;
    snprintf(cnx->path, sizeof cnx->path, "%s", path);
    cnx->user = user != NULL ? VmdbDupTextOffset(db, user) : 0;
    std::string role = std::string(path) + (mode == VMDB_CNX_SUB ? "type/sub/" : "type/pub/");
    cnx->rolePath = CnxDup(cnx, role.c_str());
    std::string tag(hash + 1);
    tag.pop_back(); // the final "/"
    tag += "_";
    cnx->tag = CnxDup(cnx, tag.c_str());
    cnx->pendingSchema = VmdbNewTree(db);
    const char *name = VmdbText(db, db->header->name);
    SyncMutex *locks[3] = {&cnx->lock1, &cnx->lock2, &cnx->lock3};
    int inited = 0;
    for (int i = 0; i < 3; i++) {
      char lockPath[SYNCWAITQ_PATH_SIZE];
      lockPath[0] = '\0';
      if (name != NULL) {
        snprintf(lockPath, sizeof lockPath, "%s/cnxRPCMX%d-%d.%p", name, i + 1, (int)db->attachment,
                 (void *)locks[i]);
      }
      if (!SyncMutex_Init(locks[i], lockPath)) {
        break;
      }
      inited++;
    }
    if (inited < 3 || cnx->pendingSchema == 0) {
      for (int i = 0; i < inited; i++) {
        SyncMutex_Destroy(locks[i]);
      }
      if (cnx->pendingSchema != 0) {
        PoolRbTree t;
        VmdbTree(db, cnx->pendingSchema, &t);
        PoolRbTree_Destroy(&t);
      }
      VmdbFreeText(db, cnx->user);
      CnxFreeText(cnx, cnx->rolePath);
      CnxFreeText(cnx, cnx->tag);
      VmdbFree(db, cnx);
      cnx = NULL;
      ret = VMDB_E_FAIL;
    }
  }
  if (cnx == NULL) {
    Vmdb_EndTransaction(ctx, FALSE);
    Vmdb_FreeCtx(ctx);
    pp->release(pp);
    return ret;
  }

  cnx->pipe = pp->addRef(pp);
  cnx->poll = poll->addRef(poll);
  cnx->ctx = ctx;
  cnx->ctxRecord = Vmdb_GetCtxRecordOffset(ctx);
  cnx->refCount = 1; // the creation reference, dropped by VmdbCnx_Destroy
  Vmdb_AddRefDb(db); // the record's own, dropped when it is freed
  VmdbDb_Lock(db);
  PoolRbTree cnxs;
  VmdbTree(db, db->header->connections, &cnxs);
  if (PoolRbTree_Insert(&cnxs, cnx->path, VmdbOffset(db, cnx)) != NULL) {
    cnx->registered = TRUE;
  } else {
    ret = VMDB_E_NO_MEMORY;
  }
  VmdbDb_Unlock(db);

  CnxLock(&cnx->lock1);
  cnx->id = CnxTableAdd(cnx);
  Bool committed = FALSE;
  if (ret == VMDB_S_OK) {
    Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_FN, (UPtr)CnxCtxCallback);
    Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, (UPtr)cnx->id);
    ret = Vmdb_EndTransaction(ctx, TRUE);
    committed = ret >= 0;
  }
  Vmdb_SetCtxParam(ctx, VMDB_P_PRIVILEGED, 0);
  if (ret >= 0) {
    VmdbWQPool pool;
    VmdbWQPool_View(db, &pool);
    ret = VmdbWQPool_Register(&pool, poll, CnxCallItem, (UPtr)cnx->id, &cnx->wakeItem);
    cnx->wakeItemOffset = ret == VMDB_S_OK ? VmdbOffset(db, cnx->wakeItem) : 0;
  }
  if (ret >= 0) {
    ret = Vmdb_PollRegisterFn(ctx, poll, CnxWakeCb, (UPtr)cnx->id);
  }
  if (ret >= 0) {
    ret = Vmdb_RegisterCallback(ctx, cnx->path, VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST, NULL);
  }
  if (ret >= 0) {
    std::string newPath = std::string(cnx->rolePath) + "mountState/new/";
    ret = Vmdb_RegisterCallback(ctx, newPath.c_str(), VMDB_CB_CHANGE_LIST, NULL);
  }
  if (ret >= 0 && mode == VMDB_CNX_PUB) {
    if (poll->addPeriodic != NULL && poll->removePeriodic != NULL &&
        poll->addPeriodic(poll, CnxStuckCb, (UPtr)cnx->id, kStuckCheckUs) == VMDB_S_OK) {
      cnx->stuckCheck = TRUE;
    }
    ret = VmdbCnxPump(cnx);
  } else if (ret >= 0) {
    ret = CnxHandshake(cnx);
    if (ret >= 0) {
      ret = VmdbCnxPump(cnx);
    }
  }
  if (ret < 0 && !committed) {
    Vmdb_EndTransaction(ctx, FALSE);
  }
  CnxUnlock(&cnx->lock1);
  pp->release(pp);
  if (ret < 0) {
    Log("VmdbCnx_Create failed: (%d) %s\n", (int)ret, Vmdb_GetErrorText(ret));
    // Its teardown removes the entry; an entry that never made it into the
    // table is torn down by dropping the creation reference directly.
    std::string p(cnx->path);
    if (VmdbCnx_Destroy(db, p.c_str()) != VMDB_S_OK) {
      CnxRelease(cnx, db);
    }
    return ret;
  }
  if (cnxPath != NULL) {
    snprintf(cnxPath, VMDB_MAX_PATH, "%s", cnx->path);
  }
  return VMDB_S_OK;
}

} // namespace

void VmdbCnx_InstallHooks(void) {
  vmdbCnxHooks = &kCnxHooks;
}

VmdbResult VmdbCnx_Create(VmdbDb *db, int32 mode, VmdbPipe *pipe, VmdbPoll *poll, const char *user,
                          char *cnxPath) {
  return CnxCreate(db, mode, pipe, poll, user, cnxPath);
}

VmdbResult VmdbCnx_CreateAnon(VmdbDb *db, int32 mode, VmdbPipe *pipe, VmdbPoll *poll,
                              char *cnxPath) {
  return CnxCreate(db, mode, pipe, poll, NULL, cnxPath);
}

VmdbResult VmdbCnx_Destroy(VmdbDb *db, const char *cnxPath) {
  if (db == NULL || db->header == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  if (cnxPath == NULL) {
    std::string last;
    for (;;) {
      std::string first;
      VmdbDb_Lock(db);
      PoolRbTree t;
      VmdbTree(db, db->header->connections, &t);
      PoolRbTreeNode *n = PoolRbTree_First(&t);
      if (n != NULL) {
        first = PoolRbTree_NodeKey(&t, n);
      }
      VmdbDb_Unlock(db);
      if (first.empty() || first == last) {
        return VMDB_S_OK;
      }
      last = first;
      VmdbCnx_Destroy(db, first.c_str());
    }
  }
  char p[VMDB_MAX_PATH];
  if (VmdbPath_Join("/", cnxPath, p) < 0) {
    return VMDB_E_BAD_PATH;
  }
  VmdbDb_Lock(db);
  PoolRbTree cnxs;
  VmdbTree(db, db->header->connections, &cnxs);
  PoolRbTreeNode *n = PoolRbTree_Find(&cnxs, p);
  if (n == NULL) {
    VmdbDb_Unlock(db);
    return VMDB_E_NOT_FOUND;
  }
  MemOffset self = (MemOffset)n->value;
  VmdbCnx *cnx = (VmdbCnx *)VmdbMem(db, self);
  PoolRbTree mounts;
  VmdbTree(db, db->header->mounts, &mounts);
  std::vector<std::string> served;
  for (PoolRbTreeNode *m = PoolRbTree_First(&mounts); m != NULL; m = PoolRbTree_Next(&mounts, m)) {
    if ((MemOffset)m->value == self) {
      served.push_back(PoolRbTree_NodeKey(&mounts, m));
    }
  }
  for (const std::string &s : served) {
    PoolRbTree_Remove(&mounts, PoolRbTree_Find(&mounts, s.c_str()));
  }
  PoolRbTree_Remove(&cnxs, n);
  cnx->registered = FALSE;
  VmdbDb_Unlock(db);
  CnxRelease(cnx, db);
  return VMDB_S_OK;
}

VmdbResult VmdbCnx_Flush(VmdbDb *db, const char *cnxPath) {
  if (db == NULL || db->header == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  if (cnxPath == NULL) {
    std::vector<std::string> all;
    VmdbDb_Lock(db);
    PoolRbTree t;
    VmdbTree(db, db->header->connections, &t);
    for (PoolRbTreeNode *n = PoolRbTree_First(&t); n != NULL; n = PoolRbTree_Next(&t, n)) {
      all.push_back(PoolRbTree_NodeKey(&t, n));
    }
    VmdbDb_Unlock(db);
    for (const std::string &p : all) {
      VmdbCnx_Flush(db, p.c_str());
    }
    return VMDB_S_OK;
  }
  char p[VMDB_MAX_PATH];
  if (VmdbPath_Join("/", cnxPath, p) < 0) {
    return VMDB_E_BAD_PATH;
  }
  VmdbDb_Lock(db);
  PoolRbTree cnxs;
  VmdbTree(db, db->header->connections, &cnxs);
  PoolRbTreeNode *n = PoolRbTree_Find(&cnxs, p);
  VmdbCnx *cnx = n != NULL ? (VmdbCnx *)VmdbMem(db, (MemOffset)n->value) : NULL;
  if (cnx == NULL || cnx->mode != VMDB_CNX_PUB) {
    VmdbDb_Unlock(db);
    return VMDB_S_FALSE;
  }
  CnxAddRef(cnx);
  VmdbDb_Unlock(db);
  VmdbResult r = CnxCall(cnx, db, VMDB_CNX_OP_FLUSH, 0, 0, 0);
  CnxRelease(cnx, db);
  return r;
}

VmdbResult VmdbCnx_GetMountCnxPath(VmdbDb *db, const char *path, char *cnxPath) {
  cnxPath[0] = '\0';
  char p[VMDB_MAX_PATH];
  if (db == NULL || db->header == NULL || VmdbPath_Join("/", path, p) < 0) {
    return VMDB_S_FALSE;
  }
  VmdbDb_Lock(db);
  VmdbCnx *cnx = VmdbDbFindMount(db, p, NULL);
  if (cnx != NULL) {
    snprintf(cnxPath, VMDB_MAX_PATH, "%s", cnx->path);
  }
  VmdbDb_Unlock(db);
  return cnx != NULL ? VMDB_S_OK : VMDB_S_FALSE;
}

VmdbResult VmdbCnx_Update(VmdbCnx *cnx, VmdbDb *db, const char *basePath, VmdbChange *changes,
                          VmdbCtxRecord *committer, Bool async) {
  uint32 op = async ? VMDB_CNX_OP_ASYNC_UPDATE : VMDB_CNX_OP_SYNC_UPDATE;
  if (db->attachment == cnx->ownerAttachment) {
    return CnxCall(cnx, db, op, (UPtr)basePath, (UPtr)changes, (UPtr)committer);
  }
  // Another attachment: the owner reads everything through offsets.
  char *base = VmdbDupText(db, basePath);
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    c->nextOffset = VmdbOffset(db, c->next);
    c->pathOffset = VmdbOffset(db, c->path);
    c->valueOffset = VmdbOffset(db, c->value);
  }
  VmdbResult r = CnxCall(cnx, db, op, VmdbOffset(db, base), VmdbOffset(db, changes),
                         VmdbOffset(db, committer));
  VmdbFree(db, base);
  if (async && r >= 0) {
    VmdbChangeFreeList(db, changes, TRUE); // the owner queued its own copy
  }
  return r;
}

void VmdbCnxClose(VmdbCnx *cnx, VmdbResult code) {
  VmdbPollPipe *pp = cnx->pipe;
  if (pp == NULL) {
    return; // closed before: the first code stays
  }
  if (cnx->stuckCheck) {
    cnx->poll->removePeriodic(cnx->poll, CnxStuckCb, (UPtr)cnx->id);
    cnx->stuckCheck = FALSE;
  }
  cnx->pipe = NULL;
  pp->release(pp);
  if (code < 0) {
    Log("VmdbCnx %s closed: (%d) %s\n", cnx->path, (int)code, Vmdb_GetErrorText(code));
  }
  // Updates still queued will never be answered: their committers learn it.
  CnxFailQueued(cnx, VMDB_E_PIPE_BROKEN);
  if (code < 0) {
    CnxDispatch(cnx);
  }
  if (code >= 0 && cnx->mode != VMDB_CNX_PUB) {
    return;
  }
  VmdbCtx *keeper = CnxBookkeeper(cnx);
  if (keeper == NULL) {
    return;
  }
  if (Vmdb_BeginTransaction(keeper) == VMDB_S_OK) {
    std::string lastError = std::string(cnx->path) + "lastError/";
    if (code < 0) {
      Vmdb_SetInt(keeper, lastError.c_str(), code);
    }
    if (cnx->mode == VMDB_CNX_PUB) {
      Vmdb_Unset(keeper, cnx->path);
    }
    Vmdb_EndTransaction(keeper, TRUE);
  }
  Vmdb_FreeCtx(keeper);
}

VmdbResult VmdbCnxPump(VmdbCnx *cnx) {
  uint32 idleMask = CnxIdleMask(cnx);
  for (;;) {
    while (cnx->pipe != NULL) {
      uint32 st = CnxStatus(cnx);
      if ((st & VMDB_PIPE_AVAILABLE) == 0 || (st & VMDB_POLLPIPE_WRITE_PENDING) != 0) {
        break;
      }
      uint32 section = 0;
      VmdbResult r = VmdbCnxRecvSection(cnx, idleMask, &section);
      if (r < 0) {
        VmdbCnxClose(cnx, r);
        return r;
      }
      if (section == VMDB_CNX_SEC_SUBSCRIBE || section == VMDB_CNX_SEC_END) {
        VmdbCnxUpdateMountStateVal(cnx);
      }
    }
    if (cnx->pipe == NULL) {
      return VMDB_E_PIPE_BROKEN;
    }
    if ((CnxStatus(cnx) & VMDB_POLLPIPE_WRITE_PENDING) == 0) {
      CnxDispatch(cnx); // a publisher sends its updates here
      if (cnx->pipe == NULL) {
        return VMDB_E_PIPE_BROKEN;
      }
      VmdbResult r = VMDB_S_OK;
      if (cnx->mode == VMDB_CNX_SUB) {
        r = CnxSendOldest(cnx);
      }
      if (r == VMDB_S_OK && (CnxStatus(cnx) & VMDB_POLLPIPE_UNFLUSHED) != 0) {
        r = cnx->pipe->flushAsync(cnx->pipe, CnxWriteCb, (UPtr)cnx->id);
      }
      if (r < 0) {
        VmdbCnxClose(cnx, r);
        return r;
      }
    }
    if ((CnxStatus(cnx) & VMDB_POLLPIPE_READ_PENDING) != 0) {
      return VMDB_S_OK;
    }
    VmdbResult r = cnx->pipe->readAsync(cnx->pipe, CnxReadCb, (UPtr)cnx->id);
    if (r < 0) {
      VmdbCnxClose(cnx, r);
      return r;
    }
    if (r == VMDB_S_FALSE || (CnxStatus(cnx) & VMDB_POLLPIPE_WRITE_PENDING) != 0) {
      return VMDB_S_OK;
    }
  }
}

VmdbResult VmdbCnxAddMount(VmdbCnx *cnx, const char *localPath, const char *remotePath) {
  MemAllocator *a = &cnx->allocator;
  size_t n = (size_t)cnx->numPaths + 1;
  cnx->localPaths = (char **)a->realloc(a, cnx->localPaths, n * sizeof(char *));
  if (cnx->mode == VMDB_CNX_SUB) {
    cnx->remotePaths = (char **)a->realloc(a, cnx->remotePaths, n * sizeof(char *));
    cnx->remotePaths[n - 1] = CnxDup(cnx, remotePath);
  }
  cnx->localPaths[n - 1] = CnxDup(cnx, localPath);
  cnx->numPaths = (int32)n;
  return VMDB_S_OK;
}
