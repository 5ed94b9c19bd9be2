// Transactions: reads, sets and unsets of a context are collected as pending
// operations keyed by path, each remembering the version the store held when the
// path was first touched. The commit turns them into one change list, unsets
// first, and hands it to the store, which refuses the whole list when any of
// those versions moved (optimistic concurrency).
#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdbInt.h"

// Keeps at most one pending operation per path in a tree in the database's memory: reads, sets and
// unsets look it up with VmdbCtxFindOp and change it in place, or add it with VmdbCtxAddOp. The
// operation functions take no lock of their own, so their callers hold the context's lock. Stored
// tuples stay untouched until VmdbTransEnd runs VmdbTransCommit; after a commit, a failed commit
// or a drop alike it clears the flags and frees the operations. Vmdb_CopySubtree goes past the
// operations and hands the store a list of its own.
VmdbOp *VmdbCtxFindOp(VmdbCtx *ctx, const char *path) {
  if (!ctx->record->inTransaction) {
    return NULL;
  }
  PoolRbTree ops;
  VmdbTree(ctx->db, ctx->record->ops, &ops);
  if (PoolRbTree_Count(&ops) == 0) {
    return NULL;
  }
  PoolRbTreeNode *n = PoolRbTree_Find(&ops, path);
  return n != NULL ? (VmdbOp *)VmdbMem(ctx->db, VmdbNodeOffset(n)) : NULL;
}

// The caller has already looked for an operation at path and found none. version is the number the
// path's next change would carry: the stored version plus one, or 1 when no tuple exists. On
// failure the operation and its text are freed again, so the tree holds complete entries only.
static VmdbResult VmdbCtxAddOp(VmdbCtx *ctx, const char *path, uint32 kind, const char *value,
                               uint64 version, Bool present, Bool local) {
  VmdbDb *db = ctx->db;
  VmdbOp *op = (VmdbOp *)VmdbAlloc(db, sizeof *op);
  if (op == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  op->kind = kind;
  op->version = version;
  op->present = present;
  op->local = local;
  if (value != NULL) {
    op->value = VmdbDupTextOffset(db, value);
    if (op->value == 0) {
      VmdbFree(db, op);
      return VMDB_E_NO_MEMORY;
    }
  }
  PoolRbTree ops;
  VmdbTree(db, ctx->record->ops, &ops);
  if (PoolRbTree_Insert(&ops, path, VmdbOffset(db, op)) == NULL) {
    VmdbFreeText(db, op->value);
    VmdbFree(db, op);
    return VMDB_E_NO_MEMORY;
  }
  return VMDB_S_OK;
}

void VmdbCtxFreeOps(VmdbCtx *ctx) {
  VmdbDb *db = ctx->db;
  PoolRbTree ops;
  VmdbTree(db, ctx->record->ops, &ops);
  for (PoolRbTreeNode *n = PoolRbTree_First(&ops); n != NULL; n = PoolRbTree_Next(&ops, n)) {
    VmdbOp *op = (VmdbOp *)VmdbMem(db, VmdbNodeOffset(n));
    VmdbFreeText(db, op->value);
    VmdbFree(db, op);
  }
  // Comes last, because the nodes hold the only offsets by which the operations can be found.
  PoolRbTree_Clear(&ops);
}

// The path of the node an alias copy stands for.
Bool VmdbCtxAliasTarget(VmdbDb *db, const VmdbSchemaNode *node, const char *path,
                        std::string *target) {
  char root[VMDB_MAX_PATH];
  char base[VMDB_MAX_PATH];
  const char *aliasBase = VmdbText(db, node->aliasBase);
  // Link and base are both resolved against path, and what follows the base is appended to the
  // root. With path "/a/b/c/", base "/a/b/" and root "/x/" the target is "/x/c/". The prefix test
  // must pass first, or the tail would be cut at a wrong place.
  if (VmdbPath_Join(path, VmdbText(db, node->aliasLink), root) < 0 ||
      VmdbPath_Join(path, aliasBase != NULL ? aliasBase : "", base) < 0 ||
      strncmp(path, base, strlen(base)) != 0) {
    return FALSE;
  }
  *target = std::string(root) + (path + strlen(base));
  // Both joins can fit while the root plus the tail is too long again.
  return target->size() < VMDB_MAX_PATH;
}

// VMDB_S_OK means that the node has a value of its own (or is a plain node, which reads as null);
// VMDB_S_FALSE means that the text in out comes from an alias target or the schema's default. A
// pending operation hides the stored tuple.
VmdbResult VmdbCtxReadOp(VmdbCtx *ctx, const char *path, VmdbReadValue *out) {
  VmdbDb *db = ctx->db;
  VmdbSchemaNode *node = VmdbDbSchemaOf(db, path);
  if (node == NULL) {
    return VMDB_E_NOT_FOUND;
  }
  VmdbOp *op = VmdbCtxFindOp(ctx, path);
  VmdbTuple *tuple = NULL;
  const char *value = NULL;
  Bool present = FALSE;
  uint64 version = 1;
  if (op != NULL) {
    value = VmdbText(db, op->value);
    present = op->present;
  } else {
    tuple = VmdbDbFindTuple(db, path);
    if (tuple != NULL) {
      // A tuple at version 4 gives 5, the number a change made now would carry. If another context
      // commits first, the tuple itself reaches 5 and the recorded number no longer fits.
      version = tuple->version + 1;
      present = tuple->present;
      value = present ? VmdbText(db, tuple->value) : NULL;
    }
  }
  // Checked before the read is recorded, so a refused read leaves no operation behind.
  VmdbResult ret = VmdbCtxCheckAccess(ctx, tuple, path, VMDB_ACTION_READ, value);
  if (ret < 0) {
    return ret;
  }
  // The first read in a transaction is recorded with its value. Later reads of the path then
  // return the same value whatever other contexts commit, and the commit can check the version.
  // Outside a transaction nothing is recorded.
  if (op == NULL && ctx->record->inTransaction) {
    ret = VmdbCtxAddOp(ctx, path, VMDB_ACTION_READ, value, version, present, FALSE);
    if (ret < 0) {
      return ret;
    }
  }
  if (present) {
    out->Set(value);
    if (node->type == VMDB_SCHEMA_XREF && value != NULL) {
      // Stored relative to the node; readers see the absolute target.
      char abs[VMDB_MAX_PATH];
      if (VmdbPath_Join(path, value, abs) == VMDB_S_OK) {
        out->Set(abs);
      }
    }
    return VMDB_S_OK;
  }
  out->Set(NULL);
  if (node->type == VMDB_SCHEMA_NODE) {
    return VMDB_S_OK;
  }
  if (node->aliasLink != 0) {
    std::string target;
    if (!VmdbCtxAliasTarget(db, node, path, &target)) {
      return VMDB_E_BAD_PATH;
    }
    // The target goes through the whole read again, so it gets its own access check and, in a
    // transaction, its own recorded operation.
    ret = VmdbCtxReadOp(ctx, target.c_str(), out);
    if (ret < 0) {
      return ret;
    }
    return node->type == VMDB_SCHEMA_XREF && !out->null ? VMDB_S_OK : VMDB_S_FALSE;
  }
  out->Set(VmdbText(db, node->defaultValue));
  return VMDB_S_FALSE;
}

VmdbResult VmdbCtxSetOp(VmdbCtx *ctx, const char *path, const char *value, Bool local) {
  VmdbDb *db = ctx->db;
  VmdbCtxRecord *rec = ctx->record;
  if (!rec->inTransaction) {
    return VMDB_E_NOT_IN_TRANSACTION;
  }
  VmdbSchemaNode *node = VmdbDbSchemaOf(db, path);
  if (node == NULL) {
    return VMDB_E_NOT_FOUND;
  }
  // Declared outside the block because value points into it until the operation has copied the
  // text.
  char rel[VMDB_MAX_PATH];
  if (node->type == VMDB_SCHEMA_XREF && value != NULL && value[0] == '/') {
    std::string abs(value);
    // The relative form is computed from paths that end in "/", so a missing one is added.
    // VmdbCtxReadOp turns the stored form back into an absolute path.
    if (abs.back() != '/') {
      abs.push_back('/');
    }
    if (VmdbPathMakeXrefRel(path, abs.c_str(), rel) < 0) {
      return VMDB_E_BAD_PATH;
    }
    value = rel;
  }
  VmdbResult ret = VmdbDbCheckDataType(db, node, path, value);
  if (ret < 0) {
    return ret;
  }
  VmdbOp *op = VmdbCtxFindOp(ctx, path);
  if (op != NULL) {
    // Changing the kind would lose the fact that the path was read first, so it is kept in
    // testAndSet. The version is left alone: the commit still checks against what the store held
    // at the first touch.
    if (op->kind == VMDB_ACTION_READ) {
      op->testAndSet = 1;
    }
    if (!VmdbReplaceText(db, &op->value, value, FALSE)) {
      return VMDB_E_NO_MEMORY;
    }
    op->kind = VMDB_ACTION_SET;
    op->present = 1;
    op->local = local;
  } else {
    VmdbTuple *tuple = VmdbDbFindTuple(db, path);
    ret = VmdbCtxAddOp(ctx, path, VMDB_ACTION_SET, value, tuple != NULL ? tuple->version + 1 : 1,
                       TRUE, local);
    if (ret < 0) {
      return ret;
    }
  }
  rec->modified = 1;
  return VMDB_S_OK;
}

VmdbResult VmdbCtxUnsetOp(VmdbCtx *ctx, const char *path, Bool local) {
  VmdbDb *db = ctx->db;
  VmdbCtxRecord *rec = ctx->record;
  if (!rec->inTransaction) {
    return VMDB_E_NOT_IN_TRANSACTION;
  }
  if (VmdbDbSchemaOf(db, path) == NULL) {
    return VMDB_E_NOT_FOUND;
  }
  VmdbOp *op = VmdbCtxFindOp(ctx, path);
  if (op != NULL) {
    if (op->kind == VMDB_ACTION_READ) {
      op->testAndSet = 1;
    }
    // The text stays in the operation; present = 0 is what makes later reads in this transaction
    // see no value.
    op->kind = VMDB_ACTION_UNSET;
    op->present = 0;
    op->local = local;
  } else {
    VmdbTuple *tuple = VmdbDbFindTuple(db, path);
    // An array element may have no tuple of its own while paths below it are stored, so its unset
    // is recorded even then.
    if (tuple == NULL && !VmdbPath_IsArrayElem(path)) {
      return VMDB_S_OK; // nothing stored, nothing to remove
    }
    const char *value = tuple != NULL && tuple->present ? VmdbText(db, tuple->value) : NULL;
    VmdbResult ret = VmdbCtxAddOp(ctx, path, VMDB_ACTION_UNSET, value,
                                  tuple != NULL ? tuple->version + 1 : 1, FALSE, local);
    if (ret < 0) {
      return ret;
    }
  }
  rec->modified = 1;
  return VMDB_S_OK;
}

VmdbResult VmdbCtxCheckAccess(VmdbCtx *ctx, VmdbTuple *tuple, const char *path, int kind,
                              const char *value) {
  VmdbCtxRecord *rec = ctx->record;
  VmdbDb *db = ctx->db;
  if ((rec->flags & VMDB_CTX_NO_LOCK) != 0 || (rec->privileged & 1) != 0 || db->secPolicy == NULL) {
    return VMDB_S_OK;
  }
  VmdbCtxLock lock(ctx);
  VmdbSecPolicy *policy = db->secPolicy;
  // Looked at again under the lock, since the policy may have been removed after the first test,
  // which ran without it.
  if (policy == NULL) {
    return VMDB_S_OK;
  }
  if (tuple == NULL) {
    tuple = VmdbDbFindTuple(db, path);
  }
  return policy->check(policy, VmdbText(db, rec->user), path, kind, value, rec->cookies,
                       tuple != NULL ? tuple->pathCookie : NULL);
}

// ---- Beginning and ending

VmdbResult Vmdb_BeginTransaction(VmdbCtx *ctx) {
  VmdbCtxLock lock(ctx);
  if (ctx->record->inTransaction) {
    return VMDB_E_IN_TRANSACTION;
  }
  // No snapshot is taken here. A path's version is noted when the path is first touched, so what
  // other contexts commit between the begin and that touch is no conflict.
  ctx->record->inTransaction = 1;
  ctx->record->modified = 0;
  return VMDB_S_OK;
}

Bool Vmdb_NotInTransaction(VmdbCtx *ctx) {
  return !ctx->record->inTransaction;
}

// Which of the four commit groups a change belongs to.
static int VmdbTransGroup(const VmdbChange *c) {
  // Tested first, so a local unset lands in the last group and not among the other unsets. Groups
  // 0 and 1 keep unsets of ordinary paths ahead of those of array elements, whose own unset
  // removes the stored subtree. Group 2 holds sets and also reads, which travel along for their
  // version check.
  if (c->local) {
    return 3;
  }
  if (c->action == VMDB_ACTION_UNSET) {
    return VmdbPath_IsArrayElem(c->path) ? 1 : 0;
  }
  return 2;
}

static VmdbResult VmdbTransCommit(VmdbCtx *ctx, Bool copying, uint32 completionArg) {
  VmdbDb *db = ctx->db;
  VmdbCtxRecord *rec = ctx->record;
  if (!rec->modified) {
    return VMDB_S_OK; // reads alone never fail
  }
  VmdbChange *heads[4] = {NULL, NULL, NULL, NULL};
  // Each tail points at the link to fill next, so appending keeps the tree's path order within a
  // group.
  VmdbChange **tails[4] = {&heads[0], &heads[1], &heads[2], &heads[3]};
  VmdbResult ret = VMDB_S_OK;
  PoolRbTree ops;
  VmdbTree(db, rec->ops, &ops);
  for (PoolRbTreeNode *n = PoolRbTree_First(&ops); n != NULL; n = PoolRbTree_Next(&ops, n)) {
    const VmdbOp *op = (const VmdbOp *)VmdbMem(db, VmdbNodeOffset(n));
    VmdbChange *c = VmdbChangeNew(db, op->kind, PoolRbTree_NodeKey(&ops, n),
                                  VmdbText(db, op->value), copying);
    if (c == NULL) {
      ret = VMDB_E_NO_MEMORY;
      break;
    }
    c->local = op->local;
    c->testAndSet = op->testAndSet;
    c->seq = op->version;
    c->completionArg = copying ? completionArg : 0;
    int g = VmdbTransGroup(c);
    *tails[g] = c;
    tails[g] = &c->next;
  }
  // The groups are joined even after a failed allocation, so that the changes built so far can be
  // freed as one list. Empty groups are skipped: with changes in groups 0 and 2 only, the last
  // link of group 0 leads straight to the head of group 2.
  VmdbChange *list = NULL;
  VmdbChange **tail = &list;
  for (int g = 0; g < 4; g++) {
    if (heads[g] != NULL) {
      *tail = heads[g];
      tail = tails[g];
    }
  }
  for (VmdbChange *c = list; c != NULL; c = c->next) {
    c->nextOffset = VmdbOffset(db, c->next);
  }
  Bool applied = FALSE;
  if (ret == VMDB_S_OK) {
    ret = VmdbDbApplyChanges(db, list, ctx, NULL, copying, &applied);
  }
  // A list that a connection took in copying mode is the connection's now.
  if (applied || ret < 0 || !copying) {
    VmdbChangeFreeList(db, list, copying);
  }
  return ret;
}

// The callers pass mode as a plain number that must match the enum: 0 drops, 1 commits, 2 commits
// in copying mode. Ending a transaction that is not open is an error for a commit but only
// VMDB_S_FALSE for a drop.
static VmdbResult VmdbTransEnd(VmdbCtx *ctx, int mode, uint32 completionArg) {
  enum { DROP, COMMIT, COPYING };
  VmdbCtxLock lock(ctx);
  VmdbCtxRecord *rec = ctx->record;
  if (!rec->inTransaction) {
    return mode == DROP ? VMDB_S_FALSE : VMDB_E_NOT_IN_TRANSACTION;
  }
  VmdbResult ret = VMDB_S_OK;
  if (mode != DROP) {
    ret = VmdbTransCommit(ctx, mode == COPYING, completionArg);
  }
  // Done whatever the commit returned. After a stale commit the caller has to begin again and
  // repeat its reads.
  rec->inTransaction = 0;
  rec->modified = 0;
  VmdbCtxFreeOps(ctx);
  return ret;
}

VmdbResult Vmdb_EndTransaction(VmdbCtx *ctx, Bool commit) {
  if (ctx->db->header->commitMode == 1) {
    return VmdbTransEnd(ctx, commit ? 1 : 0, 0);
  }
  return Vmdb_EndTransactionEx(ctx, commit, 0);
}

VmdbResult Vmdb_EndTransactionEx(VmdbCtx *ctx, Bool commit, uint32 completionArg) {
  return VmdbTransEnd(ctx, commit ? 2 : 0, completionArg);
}

// ---- Copies of stored values

VmdbResult VmdbCtxAbsPaths(VmdbCtx *src, VmdbCtx *dst, const char *srcPath, const char *dstPath,
                           char *from, char *to) {
  VmdbResult ret = Vmdb_GetAbsPath(src, srcPath, from);
  return ret < 0 ? ret : Vmdb_GetAbsPath(dst, dstPath, to);
}

typedef std::vector<std::pair<std::string, std::string>> VmdbTransValues;

// The present stored values below srcBase (under the lock), each with its path
// moved below dstBase.
static VmdbTransValues VmdbTransPresentValues(VmdbDb *db, const char *srcBase,
                                              const char *dstBase) {
  VmdbTransValues values;
  size_t len = strlen(srcBase);
  VmdbForRange(db, db->header->tuples, srcBase, [&](const char *key, PoolRbTreeNode *n) {
    const VmdbTuple *tuple = (const VmdbTuple *)VmdbMem(db, VmdbNodeOffset(n));
    if (tuple->present) {
      const char *v = VmdbText(db, tuple->value);
      // With srcBase "/a/b/" and dstBase "/c/" the key "/a/b/x/" becomes "/c/x/". A present tuple
      // without text is copied as the empty string.
      values.emplace_back(std::string(dstBase) + (key + len), v != NULL ? v : "");
    }
    return true;
  });
  return values;
}

VmdbResult Vmdb_CopyTuples(VmdbCtx *src, VmdbCtx *dst, const char *srcPath, const char *dstPath) {
  char from[VMDB_MAX_PATH];
  char to[VMDB_MAX_PATH];
  VmdbResult ret = VmdbCtxAbsPaths(src, dst, srcPath, dstPath, from, to);
  if (ret < 0) {
    return ret;
  }
  VmdbTransValues values;
  {
    // The values are copied out and this lock is released before dst is locked, so the function
    // does not hold both locks at once.
    VmdbCtxLock lock(src);
    values = VmdbTransPresentValues(src->db, from, to);
  }
  VmdbCtxLock lock(dst);
  if (!dst->record->inTransaction) {
    return VMDB_E_NOT_IN_TRANSACTION;
  }
  // An error on the way returns at once and leaves the operations recorded so far in the
  // transaction of dst, for its owner to drop.
  for (const auto &pv : values) {
    if (pv.first.size() >= VMDB_MAX_PATH) {
      return VMDB_E_BAD_PATH;
    }
    VmdbOp *op = VmdbCtxFindOp(dst, pv.first.c_str());
    if (op != NULL) {
      if (!VmdbReplaceText(dst->db, &op->value, pv.second.c_str(), FALSE)) {
        return VMDB_E_NO_MEMORY;
      }
      op->kind = VMDB_ACTION_SET;
      op->present = 1;
      op->version = 1;
      continue;
    }
    ret = VmdbCtxAddOp(dst, pv.first.c_str(), VMDB_ACTION_SET, pv.second.c_str(), 1, TRUE, FALSE);
    if (ret < 0) {
      return ret;
    }
  }
  return VMDB_S_OK;
}

// Both paths are used as given, without resolving them against the current path. Values and
// versions are read and the list is applied under one lock. The list is built in the database's
// memory but applied without copying mode, so it stays this function's and is freed here on
// success and failure.
VmdbResult Vmdb_CopySubtree(VmdbCtx *ctx, const char *srcPath, const char *dstPath) {
  if (ctx->record->inTransaction) {
    return VMDB_E_IN_TRANSACTION;
  }
  VmdbDb *db = ctx->db;
  VmdbCtxLock lock(ctx);
  VmdbChange *list = NULL;
  VmdbChange **tail = &list;
  VmdbResult ret = VMDB_S_OK;
  VmdbTransValues values = VmdbTransPresentValues(db, srcPath, dstPath);
  for (const auto &pv : values) {
    if (pv.first.size() >= VMDB_MAX_PATH) {
      ret = VMDB_E_BAD_PATH;
      break;
    }
    VmdbChange *c = VmdbChangeNew(db, VMDB_ACTION_SET, pv.first.c_str(), pv.second.c_str(), TRUE);
    if (c == NULL) {
      ret = VMDB_E_NO_MEMORY;
      break;
    }
    VmdbTuple *existing = VmdbDbFindTuple(db, pv.first.c_str());
    c->seq = existing != NULL ? existing->version + 1 : 1;
    *tail = c;
    tail = &c->next;
  }
  if (ret == VMDB_S_OK) {
    ret = VmdbDbApplyChanges(db, list, ctx, NULL, FALSE, NULL);
  }
  VmdbChangeFreeList(db, list, TRUE);
  return ret;
}
