// Watch registrations and their dispatch. A commit only collects changes into
// the registrations it reaches (the latest change per path survives) and wakes
// the watching contexts' poll registrations; the dispatcher then runs on each
// context's own poll loop and calls the callbacks without any lock held, one
// call per element instance for registrations on array paths.
#include <cstring>
#include <string>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdbInt.h"

// Keeps watch registrations, gathers changes for them and delivers those changes. Each
// registration is a VmdbCbEntry that owns a VmdbCallback; it hangs in its context's list and in
// the callback tree, linked by offsets. VmdbCallbackCollect fills the callback's change
// collection, and VmdbCtxDispatchCallbacks walks the list and lets VmdbDispatchOne take the
// changes out group by group. Unregistering during a dispatch only marks the callback, and the
// outermost dispatch frees it. The context state moves between idle, dispatching and dead by
// atomic exchange, so a context freed in its own callback is torn down after the walk.
void VmdbCallbackFree(VmdbDb *db, VmdbCallback *cb) {
  if (cb == NULL) {
    return;
  }
  if (cb->collected != 0) {
    PoolRbTree t;
    VmdbTree(db, cb->collected, &t);
    for (PoolRbTreeNode *n = PoolRbTree_First(&t); n != NULL; n = PoolRbTree_Next(&t, n)) {
      VmdbCollected *c = (VmdbCollected *)VmdbMem(db, VmdbNodeOffset(n));
      VmdbFreeText(db, c->value);
      VmdbFree(db, c);
    }
    PoolRbTree_Destroy(&t);
  }
  VmdbFree(db, cb);
}

// The entry owns its callback and path text. It must already be out of the tree and the context's
// list, since neither is touched here.
static void VmdbCbEntryFree(VmdbDb *db, VmdbCbEntry *e) {
  VmdbCallbackFree(db, (VmdbCallback *)VmdbMem(db, e->callback));
  VmdbFreeText(db, e->path);
  VmdbFree(db, e);
}

// Keeps one record per path and overwrites it, so setting /a/b/ to 1, 2 and 3 before a dispatch
// delivers only 3, and a set followed by an unset delivers only the unset. Without a change list,
// the pending flag alone is enough.
VmdbResult VmdbCallbackCollect(VmdbDb *db, VmdbCallback *cb, const VmdbChange *change) {
  cb->pending = 1;
  if ((cb->flags & VMDB_CB_CHANGE_LIST) == 0 || cb->collected == 0) {
    return VMDB_S_OK;
  }
  PoolRbTree t;
  VmdbTree(db, cb->collected, &t);
  PoolRbTreeNode *n = PoolRbTree_Find(&t, change->path);
  VmdbCollected *c;
  if (n != NULL) {
    c = (VmdbCollected *)VmdbMem(db, VmdbNodeOffset(n));
  } else {
    c = (VmdbCollected *)VmdbAlloc(db, sizeof *c);
    if (c == NULL || PoolRbTree_Insert(&t, change->path, VmdbOffset(db, c)) == NULL) {
      VmdbFree(db, c);
      return VMDB_E_NO_MEMORY;
    }
  }
  if (!VmdbReplaceText(db, &c->value, change->value, FALSE)) {
    return VMDB_E_NO_MEMORY;
  }
  c->action = change->action;
  c->version = change->seq;
  c->completionArg = change->completionArg;
  c->result = change->result;
  return VMDB_S_OK;
}

static VmdbResult VmdbRegister(VmdbCtx *ctx, const char *path, uint32 flags, void *cbId,
                               Bool completion) {
  char p[VMDB_MAX_PATH];
  VmdbDb *db = ctx->db;
  VmdbResult ret = VmdbCtxResolve(ctx, path, p);
  // p receives the raw path here only so that the warning below can print it.
  if (ret < 0) {
    snprintf(p, sizeof p, "%s", path != NULL ? path : "(null)");
  } else {
    VmdbCtxLock lock(ctx);
    VmdbCtxRecord *rec = ctx->record;
    if (VmdbDbSchemaOf(db, p) == NULL) {
      ret = VMDB_E_NOT_FOUND;
    } else {
      VmdbCallback *cb = (VmdbCallback *)VmdbAlloc(db, sizeof *cb);
      VmdbCbEntry *e = (VmdbCbEntry *)VmdbAlloc(db, sizeof *e);
      ret = cb != NULL && e != NULL ? VMDB_S_OK : VMDB_E_NO_MEMORY;
      if (ret == VMDB_S_OK) {
        cb->id = (UPtr)cbId;
        // Completion registrations need the list even if the caller did not ask for it: the
        // commit's argument and result travel in the collected changes.
        cb->flags = completion ? flags | VMDB_CB_CHANGE_LIST : flags;
        cb->completion = completion;
        if ((cb->flags & VMDB_CB_CHANGE_LIST) != 0) {
          cb->collected = VmdbNewTree(db);
        }
        e->callback = VmdbOffset(db, cb);
        e->path = VmdbDupTextOffset(db, p);
        e->pathLen = (uint32)strlen(p);
        if (e->path == 0 || ((cb->flags & VMDB_CB_CHANGE_LIST) != 0 && cb->collected == 0)) {
          ret = VMDB_E_NO_MEMORY;
        }
      }
      // The tree comes before the context's list, so a refused insert leaves nothing linked and
      // the entry can simply be freed.
      if (ret == VMDB_S_OK && !CbtreeInsert(db, p, e, rec)) {
        Warning("FAILED : CbtreeInsert for %s\n", p);
        ret = VMDB_E_NO_MEMORY;
      }
      if (ret == VMDB_S_OK) {
        // Pushing at the front makes dispatch serve the newest registration first.
        e->next = rec->callbacks;
        rec->callbacks = VmdbOffset(db, e);
      } else if (e != NULL) {
        // Set again because a failed allocation skips the assignment above; VmdbCbEntryFree then
        // releases whatever was built.
        e->callback = VmdbOffset(db, cb);
        VmdbCbEntryFree(db, e);
      } else {
        VmdbCallbackFree(db, cb);
      }
    }
  }
  if (ret < 0) {
    Warning("Vmdb_RegisterCallback failed: %s (%s)\n", p, Vmdb_GetErrorText(ret));
  }
  return ret;
}

VmdbResult Vmdb_RegisterCallback(VmdbCtx *ctx, const char *path, uint32 flags, void *cbId) {
  return VmdbRegister(ctx, path, flags, cbId, FALSE);
}

VmdbResult Vmdb_RegisterCompletionCallback(VmdbCtx *ctx, const char *path, uint32 flags,
                                           void *cbId) {
  return VmdbRegister(ctx, path, flags, cbId, TRUE);
}

// Detaches an entry from the callback tree and the context's list and frees it;
// FALSE (the entry stays) when the tree refused.
static Bool VmdbCallbackRemoveEntry(VmdbCtx *ctx, MemOffset *link) {
  VmdbDb *db = ctx->db;
  VmdbCbEntry *e = (VmdbCbEntry *)VmdbMem(db, *link);
  const char *path = VmdbText(db, e->path);
  if (!CbtreeRemove(db, path, e)) {
    Warning("FAILED : cbtree remove failed for %s\n", path);
    return FALSE;
  }
  *link = e->next;
  // *link already holds the next entry, so a caller walking the list goes on from the same link
  // without advancing.
  VmdbCbEntryFree(db, e);
  return TRUE;
}

// Removes at most one registration, the newest whose id, kind and resolved path all match. Returns
// VMDB_S_FALSE when there is none.
static VmdbResult VmdbUnregister(VmdbCtx *ctx, const char *path, void *cbId, Bool completion) {
  char p[VMDB_MAX_PATH];
  if (VmdbCtxResolve(ctx, path, p) < 0) {
    return VMDB_E_BAD_PATH;
  }
  VmdbDb *db = ctx->db;
  VmdbCtxLock lock(ctx);
  VmdbCtxRecord *rec = ctx->record;
  for (MemOffset *link = &rec->callbacks; *link != 0;
       link = &((VmdbCbEntry *)VmdbMem(db, *link))->next) {
    VmdbCbEntry *e = (VmdbCbEntry *)VmdbMem(db, *link);
    VmdbCallback *cb = (VmdbCallback *)VmdbMem(db, e->callback);
    if (cb->removed || cb->id != (UPtr)cbId || (cb->completion != 0) != (completion != 0) ||
        strcmp(VmdbText(db, e->path), p) != 0) {
      continue;
    }
    // The dispatcher reads the entry and its callback again after the call returns, so freeing
    // them during a dispatch would leave it on freed memory.
    if (rec->dispatchDepth > 0) {
      cb->removed = 1; // the running dispatch removes it when it ends
    } else {
      VmdbCallbackRemoveEntry(ctx, link);
    }
    return VMDB_S_OK;
  }
  return VMDB_S_FALSE;
}

VmdbResult Vmdb_UnregisterCallback(VmdbCtx *ctx, const char *path, void *cbId) {
  return VmdbUnregister(ctx, path, cbId, FALSE);
}

VmdbResult Vmdb_UnregisterCompletionCallback(VmdbCtx *ctx, const char *path, void *cbId) {
  return VmdbUnregister(ctx, path, cbId, TRUE);
}

void VmdbCtxRemoveAllCallbacks(VmdbCtx *ctx) {
  VmdbDb *db = ctx->db;
  VmdbCtxRecord *rec = ctx->record;
  // The tree goes first because it finds its nodes through the path text and next offsets of the
  // entries freed below.
  Cbtree_RemoveAll(db, rec->callbacks);
  while (rec->callbacks != 0) {
    VmdbCbEntry *e = (VmdbCbEntry *)VmdbMem(db, rec->callbacks);
    rec->callbacks = e->next;
    VmdbCbEntryFree(db, e);
  }
}

// The count is the number of distinct paths awaiting delivery. Registrations without a change list
// show 0 even when pending, so they appear only with verbose.
void VmdbCtxDumpCallbacks(VmdbDb *db, VmdbCtxRecord *rec, Bool verbose) {
  for (MemOffset off = rec->callbacks; off != 0;) {
    const VmdbCbEntry *e = (const VmdbCbEntry *)VmdbMem(db, off);
    off = e->next;
    const VmdbCallback *cb = (const VmdbCallback *)VmdbMem(db, e->callback);
    uint32 count = 0;
    if (cb->collected != 0) {
      PoolRbTree t;
      VmdbTree(db, cb->collected, &t);
      count = PoolRbTree_Count(&t);
    }
    if (count > 0 || verbose) {
      Warning("   updates=%-8d path=%s\n", (int)count, VmdbText(db, e->path));
    }
  }
}

VmdbResult Vmdb_DeferCallbacks(VmdbCtx *ctx, Bool raise) {
  VmdbCtxLock lock(ctx);
  VmdbCtxRecord *rec = ctx->record;
  if (raise) {
    rec->deferCount++;
    return VMDB_S_OK;
  }
  // Deferrals nest: after two raises, only the second lowering posts the context. Lowering at zero
  // does nothing. The post is needed because the held changes were already committed and may be
  // followed by no other wake-up.
  if (rec->deferCount > 0 && --rec->deferCount == 0 && rec->pollReg != 0) {
    // Held-back callbacks run on the next turn of the context's loop.
    VmdbWQPool pool;
    VmdbWQPool_View(ctx->db, &pool);
    rec->pending = 0;
    rec->woken = 1;
    VmdbWQPool_Post(&pool, (VmdbWQItem *)VmdbMem(ctx->db, rec->pollReg));
  }
  return VMDB_S_OK;
}

// The change list of one group: the collected changes below prefix, in path
// order, taken out of the collection.
static VmdbChange *VmdbCallbackTakeGroup(VmdbDb *db, VmdbCallback *cb, const std::string &prefix) {
  PoolRbTree t;
  VmdbTree(db, cb->collected, &t);
  VmdbChange *list = NULL;
  VmdbChange **tail = &list;
  // Keys are sorted, so the group is one contiguous run starting at the lower bound and ending at
  // the first key out of range.
  PoolRbTreeNode *n = PoolRbTree_LowerBound(&t, prefix.c_str());
  while (n != NULL && VmdbInRange(PoolRbTree_NodeKey(&t, n), prefix.c_str(), prefix.size())) {
    PoolRbTreeNode *next = PoolRbTree_Next(&t, n);
    VmdbCollected *c = (VmdbCollected *)VmdbMem(db, VmdbNodeOffset(n));
    VmdbChange *change = VmdbChangeNew(db, c->action, PoolRbTree_NodeKey(&t, n), NULL, TRUE);
    if (change == NULL) {
      break; // the rest stays collected for the next dispatch
    }
    // The text moves to the change without a copy, which is why only the record, not its value, is
    // freed below.
    change->value = (char *)VmdbMem(db, c->value);
    change->valueOffset = c->value;
    change->seq = c->version;
    change->completionArg = c->completionArg;
    change->result = c->result;
    *tail = change;
    tail = &change->next;
    VmdbFree(db, c);
    PoolRbTree_Remove(&t, n);
    n = next;
  }
  for (VmdbChange *c = list; c != NULL; c = c->next) {
    c->nextOffset = VmdbOffset(db, c->next);
  }
  return list;
}

static Bool VmdbCtxIsDead(VmdbCtxRecord *rec) {
  return __atomic_load_n(&rec->state, __ATOMIC_SEQ_CST) == VMDB_CTX_DEAD;
}

// Runs one registration's pending calls; FALSE when the context died in one.
static Bool VmdbDispatchOne(VmdbCtx *ctx, VmdbCbEntry *e) {
  VmdbDb *db = ctx->db;
  VmdbCtxRecord *rec = ctx->record;
  VmdbCallback *cb = (VmdbCallback *)VmdbMem(db, e->callback);
  void *id = (void *)cb->id;
  VmdbDb_Lock(db);
  Bool deferrable = (cb->flags & VMDB_CB_DEFERRABLE) != 0;
  // A deferred registration keeps its pending flag, so the dispatch after the deferral ends still
  // finds it.
  if (!cb->pending || cb->removed || (deferrable && rec->deferCount != 0)) {
    VmdbDb_Unlock(db);
    return TRUE;
  }
  // Cleared under the lock before any call, so a change that arrives during a call sets it again
  // and is not lost.
  cb->pending = 0;
  if ((cb->flags & VMDB_CB_CHANGE_LIST) == 0) {
    VmdbDb_Unlock(db);
    if (ctx->callbackFn != NULL) {
      ctx->callbackFn(ctx->callbackData, id, NULL);
    }
    return !VmdbCtxIsDead(rec);
  }
  const char *regPath = VmdbText(db, e->path);
  size_t depth = 0;
  // Counts slashes to get the depth: 1 for /, 3 for /vm/#/.
  for (const char *p = regPath; *p != '\0'; p++) {
    depth += *p == '/';
  }
  for (;;) {
    PoolRbTree t;
    // Attached anew each round, since commits may have changed the collection while the lock was
    // released for the call.
    VmdbTree(db, cb->collected, &t);
    PoolRbTreeNode *first = PoolRbTree_First(&t);
    if (first == NULL || cb->removed) {
      break;
    }
    // One call per instance of the registered path's components.
    const char *key = PoolRbTree_NodeKey(&t, first);
    // Cuts the key to as many components as the registered path has. For /vm/#/ and the key
    // /vm/#1/name/, the scan stops after two more slashes with cut at 7, giving the prefix
    // /vm/#1/. Changes to /vm/#2/ are left for the next round.
    size_t cut = 1, seen = 0;
    while (key[cut] != '\0' && seen + 1 < depth) {
      if (key[cut] == '/') {
        seen++;
      }
      cut++;
    }
    std::string prefix = depth <= 1 ? std::string("/") : std::string(key, cut);
    VmdbChange *list = VmdbCallbackTakeGroup(db, cb, prefix);
    if (list == NULL) {
      break;
    }
    VmdbDb_Unlock(db);
    if (cb->completion) {
      if (ctx->completionFn != NULL) {
        // One call covers the whole group, with the argument and result of its first change in
        // path order.
        ctx->completionFn(ctx->callbackData, id, list->completionArg, list->result);
      }
    } else if (ctx->callbackFn != NULL) {
      ctx->callbackFn(ctx->callbackData, id, list);
    }
    VmdbChangeFreeList(db, list, TRUE);
    if (VmdbCtxIsDead(rec)) {
      return FALSE;
    }
    VmdbDb_Lock(db);
    // The callback itself may have raised the deferral, so it is checked again between groups.
    if (rec->deferCount != 0 && deferrable) {
      cb->pending = 1; // the rest waits until callbacks are no longer deferred
      break;
    }
  }
  VmdbDb_Unlock(db);
  return TRUE;
}

// Returns 0 when the context has been freed and must not be used again, otherwise 1.
int VmdbCtxDispatchCallbacks(VmdbCtx *ctx) {
  VmdbDb *db = ctx->db;
  VmdbCtxRecord *rec = ctx->record;
  VmdbDb_Lock(db);
  rec->pending = 0;
  VmdbDb_Unlock(db);
  uint32 expected = VMDB_CTX_IDLE;
  // On failure, expected holds the state found. Dead means the context was freed before this
  // dispatch ran, so the free is finished here; dispatching means a nested call, which goes on.
  if (!__atomic_compare_exchange_n(&rec->state, &expected, (uint32)VMDB_CTX_DISPATCHING, FALSE,
                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) &&
      expected == VMDB_CTX_DEAD) {
    VmdbCtxFinishFree(ctx);
    return 0;
  }
  VmdbDb_Lock(db);
  rec->dispatchDepth++;
  // Entries registered by a callback go in ahead of this point, so this walk does not visit them.
  MemOffset off = rec->callbacks;
  VmdbDb_Unlock(db);

  while (off != 0) {
    VmdbCbEntry *e = (VmdbCbEntry *)VmdbMem(db, off);
    if (!VmdbDispatchOne(ctx, e)) {
      break;
    }
    VmdbDb_Lock(db);
    // Read only after the calls; the raised dispatchDepth keeps the entry allocated until then.
    off = e->next;
    VmdbDb_Unlock(db);
  }

  VmdbDb_Lock(db);
  if (--rec->dispatchDepth > 0) {
    VmdbDb_Unlock(db);
    return 1; // the outer dispatch finishes
  }
  for (MemOffset *link = &rec->callbacks; *link != 0;) {
    VmdbCbEntry *e = (VmdbCbEntry *)VmdbMem(db, *link);
    VmdbCallback *cb = (VmdbCallback *)VmdbMem(db, e->callback);
    // After a removal the link already leads to the next entry. If the tree refuses, the entry
    // stays marked and the next dispatch tries again.
    if (cb->removed && VmdbCallbackRemoveEntry(ctx, link)) {
      continue;
    }
    link = &e->next;
  }
  VmdbDb_Unlock(db);
  expected = VMDB_CTX_DISPATCHING;
  // Fails when a callback freed the context and the state is no longer dispatching. The teardown
  // was held back until the walk stopped using the record.
  if (!__atomic_compare_exchange_n(&rec->state, &expected, (uint32)VMDB_CTX_IDLE, FALSE,
                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    VmdbCtxFinishFree(ctx);
    return 0;
  }
  VmdbDb_Lock(db);
  rec->woken = 0;
  // A commit during the calls set pending again, so the context is posted for another turn of the
  // loop.
  if (rec->pending && rec->pollReg != 0) {
    rec->pending = 0;
    rec->woken = 1;
    VmdbWQPool pool;
    VmdbWQPool_View(db, &pool);
    VmdbWQPool_Post(&pool, (VmdbWQItem *)VmdbMem(db, rec->pollReg));
  }
  VmdbDb_Unlock(db);
  return 1;
}
