// Contexts: a process's handle on a database, with its record in the database
// memory (current path, user, transaction, registrations, poll registration).
// The record's state moves idle -> dispatching -> idle, or to dead when the
// context is freed; only atomic exchange and compare-and-swap change it, so
// that a callback may free its own context and the dispatch that runs it
// finishes the release.
#include <cstring>
#include <string>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdbInt.h"

// Takes the database lock for the enclosing scope, unless the context was allocated with
// VMDB_CTX_NO_LOCK. In that case db_ stays NULL, which tells the destructor that there is nothing
// to release.
VmdbCtxLock::VmdbCtxLock(VmdbCtx *ctx) : db_(NULL) {
  if ((ctx->record->flags & VMDB_CTX_NO_LOCK) == 0) {
    db_ = ctx->db;
    VmdbDb_Lock(db_);
  }
}

VmdbCtxLock::~VmdbCtxLock() {
  if (db_ != NULL) {
    VmdbDb_Unlock(db_);
  }
}

// Falls back to the root when the record holds no path text. Otherwise the result points at the
// record's own text, which Vmdb_SetCurrentPath replaces, so a caller that needs it for longer
// takes a copy, as Vmdb_CloneCtx does.
const char *VmdbCtxCurrentPath(VmdbCtx *ctx) {
  const char *p = VmdbText(ctx->db, ctx->record->currentPath);
  return p != NULL ? p : "/";
}

VmdbResult VmdbCtxResolve(VmdbCtx *ctx, const char *path, char *out) {
  return VmdbPath_Join(VmdbCtxCurrentPath(ctx), path, out);
}

// Releases the record and its texts but not the operation tree behind rec->ops, which callers must
// destroy first while the record can still name it.
static void VmdbCtxFreeRecord(VmdbDb *db, VmdbCtxRecord *rec) {
  VmdbFreeText(db, rec->name);
  VmdbFreeText(db, rec->currentPath);
  VmdbFreeText(db, rec->user);
  VmdbFree(db, rec);
}

// Builds the handle and its record completely before linking the record into the database's list,
// so a walk of that list under the lock does not meet a half-built one. Once out is given, it is
// NULL after every failure.
VmdbResult Vmdb_AllocCtxEx(VmdbDb *db, uint32 flags, const char *user, VmdbCtx **out) {
  if (out != NULL) {
    *out = NULL;
  }
  if (db == NULL || out == NULL || db->header == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  VmdbCtx *ctx = (VmdbCtx *)VmdbAlloc(db, sizeof *ctx);
  VmdbCtxRecord *rec = (VmdbCtxRecord *)VmdbAlloc(db, sizeof *rec);
  // Either allocation can fail alone, so both pointers are handed back.
  if (ctx == NULL || rec == NULL) {
    VmdbFree(db, ctx);
    VmdbFree(db, rec);
    return VMDB_E_NO_MEMORY;
  }
  rec->flags = flags;
  rec->currentPath = VmdbDupTextOffset(db, "/");
  rec->ops = VmdbNewTree(db);
  Bool ok = rec->currentPath != 0 && rec->ops != 0;
  if (ok && user != NULL) {
    rec->user = VmdbDupTextOffset(db, user);
    ok = rec->user != 0;
  }
  // The handle has no db or record yet, so Vmdb_FreeCtx cannot be used and the parts are released
  // one by one, the tree only if it was created.
  if (!ok) {
    if (rec->ops != 0) {
      PoolRbTree t;
      VmdbTree(db, rec->ops, &t);
      PoolRbTree_Destroy(&t);
    }
    VmdbCtxFreeRecord(db, rec);
    VmdbFree(db, ctx);
    return VMDB_E_NO_MEMORY;
  }
  ctx->db = db;
  ctx->record = rec;
  // Tells VmdbCtxFinishFree that the handle itself came from database memory and must be freed
  // along with the record.
  ctx->ownedByLibrary = TRUE;
  // This reference is paired with the Vmdb_ReleaseDb at the end of VmdbCtxFinishFree.
  Vmdb_AddRefDb(db);
  VmdbDb_Lock(db);
  rec->next = db->header->contexts;
  db->header->contexts = VmdbOffset(db, rec);
  VmdbDb_Unlock(db);
  *out = ctx;
  return VMDB_S_OK;
}

VmdbResult Vmdb_AllocCtx(VmdbDb *db, VmdbCtx **ctx) {
  return Vmdb_AllocCtxEx(db, 0, NULL, ctx);
}

VmdbResult Vmdb_AllocUserCtx(VmdbDb *db, const char *user, VmdbCtx **ctx) {
  return Vmdb_AllocCtxEx(db, 0, user, ctx);
}

// The flags are copied in any case, while bits select the user, callbacks, path and poll
// registration. If a later step fails, the partly built clone is freed and *out stays NULL.
VmdbResult Vmdb_CloneCtx(VmdbCtx *src, uint32 bits, VmdbCtx **out) {
  *out = NULL;
  VmdbDb *db = src->db;
  const char *user = (bits & VMDB_CLONE_USER) != 0 ? VmdbText(db, src->record->user) : NULL;
  std::string userCopy(user != NULL ? user : "");
  VmdbCtx *ctx;
  // A source without a user passes NULL on, not the empty string that userCopy then holds, so the
  // clone has no user either.
  VmdbResult ret = Vmdb_AllocCtxEx(db, src->record->flags, user != NULL ? userCopy.c_str() : NULL,
                                   &ctx);
  if (ret < 0) {
    return ret;
  }
  // The callback data is copied as a pointer, so both contexts then share the same object. The
  // privilege and self-notify settings travel with this bit too.
  if ((bits & VMDB_CLONE_CALLBACKS) != 0) {
    ctx->callbackFn = src->callbackFn;
    ctx->completionFn = src->completionFn;
    ctx->callbackData = src->callbackData;
    ctx->waitFn = src->waitFn;
    ctx->record->noSelfNotify = src->record->noSelfNotify;
    ctx->record->privileged = src->record->privileged;
  }
  if ((bits & VMDB_CLONE_PATH) != 0) {
    std::string path(VmdbCtxCurrentPath(src));
    VmdbDb_Lock(db);
    Bool ok = VmdbReplaceText(db, &ctx->record->currentPath, path.c_str(), FALSE);
    VmdbDb_Unlock(db);
    if (!ok) {
      Vmdb_FreeCtx(ctx);
      return VMDB_E_NO_MEMORY;
    }
  }
  if ((bits & VMDB_CLONE_POLL) != 0) {
    ctx->waitFn = src->waitFn;
    // The clone gets its own registration on the same poll, with the default dispatch and itself
    // as data, even if the source registered another function. The poll obtained here is released
    // again after registering. A source without a registration leaves the clone without one, which
    // is no error.
    if (src->dispatchItem != 0) {
      VmdbWQPool pool;
      VmdbWQPool_View(db, &pool);
      VmdbPoll *poll = NULL;
      ret = VmdbWQPool_GetPoll(&pool, (VmdbWQItem *)src->dispatchItem, &poll);
      if (ret == VMDB_S_OK) {
        ret = Vmdb_PollRegister(ctx, poll);
        poll->release(poll);
      }
      if (ret < 0) {
        Vmdb_FreeCtx(ctx);
        return ret;
      }
    }
  }
  *out = ctx;
  return VMDB_S_OK;
}

// Does the actual release, once per context: from Vmdb_FreeCtx when the context was idle,
// otherwise from the dispatch that was running.
void VmdbCtxFinishFree(VmdbCtx *ctx) {
  VmdbDb *db = ctx->db;
  VmdbCtxRecord *rec = ctx->record;
  VmdbDb_Lock(db);
  VmdbCtxRemoveAllCallbacks(ctx);
  MemOffset off = VmdbOffset(db, rec);
  MemOffset *link = &db->header->contexts;
  // Walking the address of each link lets the head and later records be unlinked in the same way.
  // A record that is not in the list leaves it unchanged.
  while (*link != 0 && *link != off) {
    link = &((VmdbCtxRecord *)VmdbMem(db, *link))->next;
  }
  if (*link == off) {
    *link = rec->next;
  }
  // The pending operations go while rec->ops still names their tree, then the tree, then the
  // record that holds its offset.
  VmdbCtxFreeOps(ctx);
  PoolRbTree ops;
  VmdbTree(db, rec->ops, &ops);
  PoolRbTree_Destroy(&ops);
  VmdbCtxFreeRecord(db, rec);
  VmdbDb_Unlock(db);
  ctx->record = NULL;
  if (ctx->ownedByLibrary) {
    memset(ctx, 0, sizeof *ctx);
    VmdbFree(db, ctx);
  }
  // The release comes last because the steps above still use the database's memory and lock; db is
  // a local copy since the handle may already be wiped.
  Vmdb_ReleaseDb(db);
}

// The exchange makes one caller responsible for the release. If the previous state was idle, this
// call finishes it; if dispatching, the callback is freeing its own context and must not lose the
// record under the dispatch; if dead, an earlier call already took charge.
void Vmdb_FreeCtx(VmdbCtx *ctx) {
  if (ctx == NULL) {
    return;
  }
  VmdbCtxRecord *rec = ctx->record;
  if (__atomic_load_n(&rec->state, __ATOMIC_SEQ_CST) != VMDB_CTX_DEAD) {
    Vmdb_PollUnregister(ctx);
  }
  uint32 previous = __atomic_exchange_n(&rec->state, (uint32)VMDB_CTX_DEAD, __ATOMIC_SEQ_CST);
  if (previous == VMDB_CTX_DISPATCHING) {
    return; // the running dispatch finishes the release when it returns
  }
  if (previous == VMDB_CTX_DEAD) {
    return;
  }
  VmdbCtxFinishFree(ctx);
}

VmdbDb *Vmdb_GetDb(VmdbCtx *ctx) {
  return ctx->db;
}

// Gives 0 once the record has been released.
MemOffset Vmdb_GetCtxRecordOffset(VmdbCtx *ctx) {
  return ctx->record != NULL ? VmdbOffset(ctx->db, ctx->record) : 0;
}

// The buffer must have room for VMDB_MAX_PATH characters.
VmdbResult Vmdb_GetCurrentPath(VmdbCtx *ctx, char *out) {
  VmdbCtxLock lock(ctx);
  snprintf(out, VMDB_MAX_PATH, "%s", VmdbCtxCurrentPath(ctx));
  return VMDB_S_OK;
}

// Stores the path after following cross-references, so later relative paths start at the target
// and not at the link. The path only has to be declared, not hold a value, and on failure the old
// path stays.
VmdbResult Vmdb_SetCurrentPath(VmdbCtx *ctx, const char *path) {
  char p[VMDB_MAX_PATH];
  VmdbResult ret = VmdbCtxResolve(ctx, path, p);
  if (ret == VMDB_S_OK) {
    // One lock covers following links, checking the schema and storing, so the path that was
    // checked is the one that is stored.
    VmdbCtxLock lock(ctx);
    ret = VmdbCtxFollowXrefs(ctx, p);
    if (ret == VMDB_S_OK && VmdbDbSchemaOf(ctx->db, p) == NULL) {
      ret = VMDB_E_NOT_FOUND;
    }
    if (ret == VMDB_S_OK && !VmdbReplaceText(ctx->db, &ctx->record->currentPath, p, FALSE)) {
      ret = VMDB_E_NO_MEMORY;
    }
  }
  if (ret < 0) {
    VmdbDbRunFailureHook(ctx->db, 0);
    Warning("Vmdb_SetCurrentPath Failed: %s (%s)\n", path != NULL ? path : "(null)",
            Vmdb_GetErrorText(ret));
  }
  return ret;
}

VmdbResult Vmdb_SetCtxParam(VmdbCtx *ctx, int param, UPtr value) {
  switch (param) {
  case VMDB_P_CALLBACK_FN:
    ctx->callbackFn = (VmdbCallbackFn)value;
    return VMDB_S_OK;
  case VMDB_P_CALLBACK_CTX:
    ctx->callbackData = (void *)value;
    return VMDB_S_OK;
  case VMDB_P_NO_SELF_NOTIFY: {
    VmdbCtxLock lock(ctx);
    ctx->record->noSelfNotify = value != 0;
    return VMDB_S_OK;
  }
  case VMDB_P_WAIT_FN:
    ctx->waitFn = (VmdbWaitFn)value;
    return VMDB_S_OK;
  case VMDB_P_NAME: {
    VmdbCtxLock lock(ctx);
    return VmdbReplaceText(ctx->db, &ctx->record->name, (const char *)value, FALSE)
               ? VMDB_S_OK
               : VMDB_E_NO_MEMORY;
  }
  case VMDB_P_PRIVILEGED:
    ctx->record->privileged = value != 0 ? 1 : 0;
    return VMDB_S_OK;
  case VMDB_P_COMPLETION_FN:
    ctx->completionFn = (VmdbCompletionFn)value;
    return VMDB_S_OK;
  default:
    return VMDB_E_INVALID_ARG;
  }
}

// Hands values back as they are held: the name is a pointer to the record's text, not a copy for
// the caller to free. The completion function can be set but not read, so it ends in the default
// case.
VmdbResult Vmdb_GetCtxParam(VmdbCtx *ctx, int param, UPtr *value) {
  switch (param) {
  case VMDB_P_CALLBACK_FN:
    *value = (UPtr)ctx->callbackFn;
    return VMDB_S_OK;
  case VMDB_P_CALLBACK_CTX:
    *value = (UPtr)ctx->callbackData;
    return VMDB_S_OK;
  case VMDB_P_NO_SELF_NOTIFY:
    *value = ctx->record->noSelfNotify;
    return VMDB_S_OK;
  case VMDB_P_WAIT_FN:
    *value = (UPtr)ctx->waitFn;
    return VMDB_S_OK;
  case VMDB_P_NAME:
    *value = (UPtr)VmdbText(ctx->db, ctx->record->name);
    return VMDB_S_OK;
  case VMDB_P_PRIVILEGED:
    *value = ctx->record->privileged & 1;
    return VMDB_S_OK;
  default:
    return VMDB_E_INVALID_ARG;
  }
}

// A context without a user gives VMDB_S_OK and leaves *user untouched, so callers set it
// beforehand. The copy belongs to the caller and comes from allocDb's memory, or from strdup when
// allocDb is NULL.
VmdbResult Vmdb_GetCtxUser(VmdbCtx *ctx, VmdbDb *allocDb, char **user) {
  VmdbCtxLock lock(ctx);
  const char *name = VmdbText(ctx->db, ctx->record->user);
  if (name == NULL) {
    return VMDB_S_OK;
  }
  char *copy = allocDb != NULL ? VmdbDupText(allocDb, name) : strdup(name);
  if (copy == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  *user = copy;
  return VMDB_S_OK;
}

static void VmdbCtxPollDispatch(UPtr data) {
  VmdbCtxDispatchCallbacks((VmdbCtx *)data);
}

// Drops any earlier registration first, so a context has at most one. If registering then fails,
// the context is left with none.
VmdbResult Vmdb_PollRegisterFn(VmdbCtx *ctx, VmdbPoll *poll, VmdbPollCallback fn, UPtr data) {
  Vmdb_PollUnregister(ctx);
  VmdbWQPool pool;
  VmdbWQPool_View(ctx->db, &pool);
  VmdbWQItem *item = NULL;
  VmdbResult ret = VmdbWQPool_Register(&pool, poll, fn, data, &item);
  if (ret < 0) {
    return ret;
  }
  VmdbCtxLock lock(ctx);
  VmdbCtxRecord *rec = ctx->record;
  // The item is kept twice: Vmdb_PollUnregister finds it through the record's offset,
  // Vmdb_CloneCtx through the handle's pointer.
  rec->pollReg = VmdbOffset(ctx->db, item);
  ctx->dispatchPoll = poll;
  ctx->dispatchItem = (UPtr)item;
  if (rec->pending && !rec->woken) {
    // Changes arrived before the context could be woken.
    rec->pending = 0;
    rec->woken = 1;
    VmdbWQPool_Post(&pool, item);
  }
  return VMDB_S_OK;
}

VmdbResult Vmdb_PollRegister(VmdbCtx *ctx, VmdbPoll *poll) {
  return Vmdb_PollRegisterFn(ctx, poll, VmdbCtxPollDispatch, (UPtr)ctx);
}

// Clears the registration under the lock, so a second call returns early. The inner block ends the
// lock before the pool is asked to unregister the item.
void Vmdb_PollUnregister(VmdbCtx *ctx) {
  VmdbWQItem *item;
  {
    VmdbCtxLock lock(ctx);
    VmdbCtxRecord *rec = ctx->record;
    if (rec->pollReg == 0) {
      return;
    }
    item = (VmdbWQItem *)VmdbMem(ctx->db, rec->pollReg);
    rec->pollReg = 0;
    rec->woken = 0;
    ctx->dispatchPoll = NULL;
    ctx->dispatchItem = 0;
  }
  VmdbWQPool pool;
  VmdbWQPool_View(ctx->db, &pool);
  VmdbWQPool_Unregister(&pool, item);
}

// ---- Cross-references and one-of constraints

static size_t VmdbCtxCountComponents(const char *path) {
  size_t n = 0;
  for (const char *p = path + 1; *p != '\0'; p++) {
    n += *p == '/';
  }
  return n;
}

// The end of the first n components of an absolute path (after their "/").
static size_t VmdbCtxComponentsEnd(const char *path, size_t n) {
  // For "/a/x/name/" and n = 2 the result is 5, just past "/a/x/". A path with fewer components
  // ends the scan at its NUL.
  size_t i = 1;
  while (n > 0 && path[i] != '\0') {
    if (path[i] == '/') {
      n--;
    }
    i++;
  }
  return i;
}

// Rewrites path in place, one link per round, until no cross-reference lies above its last
// component. With "/a/x/" pointing at "/a/arr/#7/", "/a/x/name/" becomes "/a/arr/#7/name/". The
// caller's buffer must hold VMDB_MAX_PATH characters.
VmdbResult VmdbCtxFollowXrefs(VmdbCtx *ctx, char *path) {
  VmdbDb *db = ctx->db;
  // The bound turns links that lead back to themselves into VMDB_E_CIRCULAR_XREF instead of an
  // endless loop.
  for (int round = 0; round < 1000; round++) {
    char schemaPath[VMDB_MAX_PATH];
    VmdbPath_ToSchemaPath(path, schemaPath);
    PoolRbTreeNode *n = VmdbDbPrefixFind(db, db->header->xrefs, schemaPath);
    if (n == NULL) {
      return VMDB_S_OK;
    }
    PoolRbTree xrefs;
    VmdbTree(db, db->header->xrefs, &xrefs);
    // The key is a schema path, whose "#" is shorter than an element such as "#7", so the prefix
    // is measured in components and not in characters.
    size_t cut = VmdbCtxComponentsEnd(path, VmdbCtxCountComponents(PoolRbTree_NodeKey(&xrefs, n)));
    std::string prefix(path, cut);
    std::string rest(path + cut);
    if (rest.empty()) {
      return VMDB_S_OK; // the path names the cross-reference node itself
    }
    std::string link;
    // A text in the tree node is a target fixed by the declaration; without one, the target is the
    // value stored at the link.
    const char *fixed = VmdbText(db, VmdbNodeOffset(n));
    if (fixed != NULL) {
      link = fixed;
    } else {
      VmdbReadValue v;
      VmdbResult r = VmdbCtxReadOp(ctx, prefix.c_str(), &v);
      if (r < 0) {
        return r;
      }
      if (v.null || v.text.empty()) {
        return VMDB_E_NULL_XREF;
      }
      link = v.text; // reads yield the absolute target
    }
    char target[VMDB_MAX_PATH];
    // Joining with the prefix first lets a link be relative to its own node. prefix and rest are
    // copies, so the second join may overwrite path.
    if (VmdbPath_Join(prefix.c_str(), link.c_str(), target) < 0 ||
        VmdbPath_Join(target, rest.c_str(), path) < 0) {
      return VMDB_E_BAD_PATH;
    }
  }
  return VMDB_E_CIRCULAR_XREF;
}

// TRUE when the path holds a present value, in the open transaction or stored.
static Bool VmdbCtxHasValue(VmdbCtx *ctx, const char *path, std::string *value) {
  // A pending operation hides the stored tuple even when it is a removal, so the stored value is
  // not consulted then.
  VmdbOp *op = VmdbCtxFindOp(ctx, path);
  if (op != NULL) {
    if (value != NULL) {
      const char *v = VmdbText(ctx->db, op->value);
      *value = v != NULL ? v : "";
    }
    return op->present;
  }
  VmdbTuple *t = VmdbDbFindTuple(ctx->db, path);
  if (t == NULL || !t->present) {
    return FALSE;
  }
  if (value != NULL) {
    const char *v = VmdbText(ctx->db, t->value);
    *value = v != NULL ? v : "";
  }
  return TRUE;
}

// A path that already holds a value passes at once. Otherwise every one-of node above it must have
// selected the branch the path runs through, nested ones included.
VmdbResult VmdbCtxOneOfCheck(VmdbCtx *ctx, const char *path) {
  if (VmdbCtxHasValue(ctx, path, NULL)) {
    return VMDB_S_OK;
  }
  std::string child(path);
  char parent[VMDB_MAX_PATH];
  while (VmdbPath_GetParent(child.c_str(), parent) == VMDB_S_OK) {
    VmdbSchemaNode *node = VmdbDbSchemaOf(ctx->db, parent);
    if (node != NULL && node->type == VMDB_SCHEMA_ONEOF) {
      // Cuts out the branch name without its slash: child "/a/one/p/" below parent "/a/one/" gives
      // 9 - 7 - 1 = 1 character, "p".
      std::string name = child.substr(strlen(parent), child.size() - strlen(parent) - 1);
      std::string value;
      // A one-of with nothing selected fails just like one that selected another branch.
      if (!VmdbCtxHasValue(ctx, parent, &value) || value != name) {
        return VMDB_E_ONE_OF_VIOLATED;
      }
    }
    child = parent;
  }
  return VMDB_S_OK;
}
