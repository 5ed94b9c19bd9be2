// Arrays and enumeration. Plain children come from the schema, in byte order of
// their names; array elements come from the stored paths and the open
// transaction, in byte order of their ids (so #10 lists before #2). An array
// declared as an alias also shows the elements of the array it stands for.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/user/log.h"
#include "lib/vmdb/vmdbInt.h"

// The element path (up to and with the component that follows arrayPath).
static std::string VmdbEnumCutElement(const char *key, size_t arrayLen) {
  // With arrayPath "/top/vm/" (length 8), the key "/top/vm/#1/name/" is cut to "/top/vm/#1/".
  const char *slash = strchr(key + arrayLen, '/');
  return slash != NULL ? std::string(key, (size_t)(slash - key) + 1) : std::string(key);
}

// The first element of arrayPath beyond after's subtree range; "" when none.
static std::string VmdbEnumNextOwnElement(VmdbCtx *ctx, const std::string &arrayPath,
                                          const char *after) {
  VmdbDb *db = ctx->db;
  size_t arrayLen = arrayPath.size();
  // For "/top/vm/#1/" the range end is "/top/vm/#10", which sorts after every key below #1 but not
  // after "/top/vm/#10/", so #10 is still found. The element in after need not exist for this to
  // work.
  std::string end = VmdbRangeEnd(after);
  std::string stored;
  PoolRbTree t;
  VmdbTree(db, db->header->tuples, &t);
  PoolRbTreeNode *n = PoolRbTree_LowerBound(&t, end.c_str());
  while (n != NULL) {
    const char *key = PoolRbTree_NodeKey(&t, n);
    if (!VmdbInRange(key, arrayPath.c_str(), arrayLen)) {
      break;
    }
    std::string elem = VmdbEnumCutElement(key, arrayLen);
    VmdbOp *op = VmdbCtxFindOp(ctx, elem.c_str());
    // Plain children of the array node are passed over, and so are elements that the open
    // transaction unsets. The search jumps past the whole subtree instead of stepping through its
    // tuples.
    if (key[arrayLen] != '#' || (op != NULL && op->kind == VMDB_ACTION_UNSET)) {
      n = PoolRbTree_LowerBound(&t, VmdbRangeEnd(elem.c_str()).c_str());
      continue;
    }
    stored = elem;
    break;
  }
  // A pending set anywhere below an element makes it visible: setting "/top/vm/#3/name/" is enough
  // to list #3. Pending unsets do not count. The operations are in byte order, so the first hit is
  // the smallest element.
  std::string pending;
  if (ctx->record->inTransaction) {
    PoolRbTree ops;
    VmdbTree(db, ctx->record->ops, &ops);
    for (PoolRbTreeNode *o = PoolRbTree_LowerBound(&ops, end.c_str()); o != NULL;
         o = PoolRbTree_Next(&ops, o)) {
      const char *key = PoolRbTree_NodeKey(&ops, o);
      if (!VmdbInRange(key, arrayPath.c_str(), arrayLen)) {
        break;
      }
      const VmdbOp *op = (const VmdbOp *)VmdbMem(db, VmdbNodeOffset(o));
      if (op->present && key[arrayLen] == '#') {
        pending = VmdbEnumCutElement(key, arrayLen);
        break;
      }
    }
  }
  if (stored.empty()) {
    return pending;
  }
  if (pending.empty()) {
    return stored;
  }
  // Both candidates lie beyond after, so the smaller one keeps the order. An element found in both
  // places is returned once, because the next call starts past its subtree.
  return pending < stored ? pending : stored;
}

// Merges the array's own elements with those of the array it is an alias of. after must begin with
// arrayPath, since its remainder is appended to the aliased path. With "/a/" standing for "/b/",
// the search after "/a/#1/" is made after "/b/#1/", and a found "/b/#2/" comes back as "/a/#2/".
// The depth limit ends a chain of aliases that leads back to itself.
static std::string VmdbEnumNextElement(VmdbCtx *ctx, const std::string &arrayPath,
                                       const char *after, int depth = 0) {
  std::string own = VmdbEnumNextOwnElement(ctx, arrayPath, after);
  VmdbSchemaNode *node = VmdbDbSchemaOf(ctx->db, arrayPath.c_str());
  std::string aliased;
  if (node != NULL && node->aliasLink != 0 && depth < 16 &&
      VmdbCtxAliasTarget(ctx->db, node, arrayPath.c_str(), &aliased)) {
    std::string translated = aliased + (after + arrayPath.size());
    std::string next = VmdbEnumNextElement(ctx, aliased, translated.c_str(), depth + 1);
    if (!next.empty()) {
      next = arrayPath + next.substr(aliased.size());
      if (own.empty() || next < own) {
        return next;
      }
    }
  }
  return own;
}

void VmdbCtxListElements(VmdbCtx *ctx, const char *arrayPath, const char *prefix,
                         std::vector<std::string> *elements) {
  std::string array(arrayPath);
  // The start need not be a real element. Prefix "#" on "/top/vm/" gives "/top/vm/#/", whose range
  // ends at "/top/vm/#0"; names with "##" sort below that and are left out.
  std::string cur = array + prefix + "/";
  for (;;) {
    std::string next = VmdbEnumNextElement(ctx, array, cur.c_str());
    if (next.empty()) {
      return;
    }
    elements->push_back(next);
    cur = next;
  }
}

// First child in schema order (0), or 1 when there is none.
static VmdbResult VmdbEnumFirstChild(VmdbCtx *ctx, const char *path, std::string *child) {
  char schemaPath[VMDB_MAX_PATH];
  VmdbPath_ToSchemaPath(path, schemaPath);
  PoolRbTree schema;
  VmdbTree(ctx->db, ctx->db->header->schema, &schema);
  // The upper bound skips the node's own key, so the first key left in its range belongs to the
  // first child. Only the schema's last component is taken over: for "/top/vm/#1/" the key
  // "/top/vm/#/bin/" gives "/top/vm/#1/bin/".
  PoolRbTreeNode *n = PoolRbTree_UpperBound(&schema, schemaPath);
  if (n == NULL) {
    return VMDB_S_FALSE;
  }
  const char *key = PoolRbTree_NodeKey(&schema, n);
  size_t len = strlen(schemaPath);
  if (!VmdbInRange(key, schemaPath, len)) {
    return VMDB_S_FALSE;
  }
  *child = path + VmdbEnumCutElement(key, len).substr(len);
  return VMDB_S_OK;
}

// Array elements are looked up in the store and the transaction, other nodes in the schema. A path
// without a parent, such as the root, simply has no sibling.
static VmdbResult VmdbEnumNextSibling(VmdbCtx *ctx, const char *path, std::string *sibling) {
  char parent[VMDB_MAX_PATH];
  if (VmdbPath_GetParent(path, parent) < 0) {
    return VMDB_S_FALSE;
  }
  if (VmdbPath_IsArrayElem(path)) {
    std::string next = VmdbEnumNextElement(ctx, parent, path);
    if (next.empty()) {
      return VMDB_S_FALSE;
    }
    *sibling = next;
    return VMDB_S_OK;
  }
  char schemaPath[VMDB_MAX_PATH];
  char schemaParent[VMDB_MAX_PATH];
  VmdbPath_ToSchemaPath(path, schemaPath);
  VmdbPath_ToSchemaPath(parent, schemaParent);
  PoolRbTree schema;
  VmdbTree(ctx->db, ctx->db->header->schema, &schema);
  // Starting at the range end passes over all descendants of the node: after "/top/vm/#/link/" the
  // search begins at "/top/vm/#/link0" and meets "/top/vm/#/mode/".
  PoolRbTreeNode *n = PoolRbTree_LowerBound(&schema, VmdbRangeEnd(schemaPath).c_str());
  size_t len = strlen(schemaParent);
  if (n == NULL || !VmdbInRange(PoolRbTree_NodeKey(&schema, n), schemaParent, len)) {
    return VMDB_S_FALSE;
  }
  *sibling = parent + VmdbEnumCutElement(PoolRbTree_NodeKey(&schema, n), len).substr(len);
  return VMDB_S_OK;
}

// The current path is part of the context's record, so callers hold the lock here.
static VmdbResult VmdbEnumRelative(VmdbCtx *ctx, const std::string &abs, char *out) {
  return VmdbPath_MakeRel(VmdbCtxCurrentPath(ctx), abs.c_str(), out);
}

// Resolves and follows cross-references under the held lock.
static VmdbResult VmdbEnumAbs(VmdbCtx *ctx, const char *path, char *out) {
  VmdbResult ret = VmdbCtxResolve(ctx, path, out);
  return ret < 0 ? ret : VmdbCtxFollowXrefs(ctx, out);
}

// Finds a free element name but creates nothing. What keeps two callers from getting the same name
// is the counter in the database header, which is advanced under the lock and not turned back. The
// last component of path only decides between "#" and "##"; the name is placed in its parent
// array.
VmdbResult Vmdb_NewArrayIndex(VmdbCtx *ctx, const char *path, char *out) {
  char p[VMDB_MAX_PATH];
  VmdbResult ret;
  {
    VmdbCtxLock lock(ctx);
    ret = VmdbEnumAbs(ctx, path, p);
    char array[VMDB_MAX_PATH];
    if (ret == VMDB_S_OK) {
      ret = VmdbPath_GetParent(p, array);
    }
    if (ret == VMDB_S_OK) {
      const char *prefix = VmdbPath_IsCmdArrayElem(p) ? "##" : "#";
      VmdbDbHeader *h = ctx->db->header;
      for (;;) {
        // The extra 32 bytes hold the prefix, up to 16 hex digits, the slash and the terminator,
        // so an overlong name arrives whole and the length check can see it.
        char candidate[VMDB_MAX_PATH + 32];
        h->arrayCounter++;
        snprintf(candidate, sizeof candidate, "%s%s%" PRIx64 "/", array, prefix, h->arrayCounter);
        if (strlen(candidate) >= VMDB_MAX_PATH) {
          ret = VMDB_E_BAD_PATH;
          break;
        }
        // A name may already be in use, for instance because it was set explicitly; the loop then
        // goes on to the next count. The count is written in hex, so 26 gives "#1a/".
        if (!VmdbCtxElementTaken(ctx, candidate)) {
          ret = VmdbEnumRelative(ctx, candidate, out);
          break;
        }
      }
    }
  }
  if (ret < 0) {
    Warning("Vmdb_NewArrayIndex failed: %s (%s)\n", path != NULL ? path : "(null)",
            Vmdb_GetErrorText(ret));
  }
  return ret;
}

// One step of a walk from path (first child, next sibling), answered relative
// to the current path; 1 when there is nowhere to go.
static VmdbResult VmdbEnumStep(VmdbCtx *ctx, const char *path, char *out,
                               VmdbResult (*step)(VmdbCtx *, const char *, std::string *)) {
  char p[VMDB_MAX_PATH];
  VmdbCtxLock lock(ctx);
  VmdbResult ret = VmdbEnumAbs(ctx, path, p);
  if (ret < 0) {
    return ret;
  }
  std::string to;
  // to is filled only when the step answers 0; with 1 or an error, out is left as it was.
  ret = step(ctx, p, &to);
  return ret == VMDB_S_OK ? VmdbEnumRelative(ctx, to, out) : ret;
}

// Answers from the schema, whether or not a value is stored. For an array this can be the template
// "#/", from which Vmdb_GetNextSibling moves on to the actual elements.
VmdbResult Vmdb_GetFirstChild(VmdbCtx *ctx, const char *path, char *out) {
  return VmdbEnumStep(ctx, path, out, VmdbEnumFirstChild);
}

VmdbResult Vmdb_GetNextSibling(VmdbCtx *ctx, const char *path, char *out) {
  return VmdbEnumStep(ctx, path, out, VmdbEnumNextSibling);
}

VmdbResult Vmdb_GetParentPath(VmdbCtx *ctx, const char *path, char *out) {
  char p[VMDB_MAX_PATH];
  VmdbCtxLock lock(ctx);
  VmdbResult ret = VmdbEnumAbs(ctx, path, p);
  if (ret < 0) {
    // Unlike in the other calls here, the specific reason for the failure is not passed on.
    return VMDB_E_BAD_PATH;
  }
  char parent[VMDB_MAX_PATH];
  ret = VmdbPath_GetParent(p, parent);
  return ret < 0 ? ret : VmdbEnumRelative(ctx, parent, out);
}

// Works in a local buffer, so out changes only on success and may be the same buffer as path.
VmdbResult Vmdb_GetAbsPath(VmdbCtx *ctx, const char *path, char *out) {
  char p[VMDB_MAX_PATH];
  VmdbCtxLock lock(ctx);
  VmdbResult ret = VmdbEnumAbs(ctx, path, p);
  if (ret == VMDB_S_OK) {
    memcpy(out, p, strlen(p) + 1);
  }
  return ret;
}

// path goes in as it stands: it is neither resolved nor are cross-references followed, so it
// should be absolute already.
VmdbResult Vmdb_GetRelPath(VmdbCtx *ctx, const char *path, char *out) {
  VmdbCtxLock lock(ctx);
  return VmdbPath_MakeRel(VmdbCtxCurrentPath(ctx), path, out);
}

// Resolves path to an array element and, under the lock, runs fn(element,
// array) with both absolute.
template <typename Fn>
static VmdbResult VmdbEnumAtElem(VmdbCtx *ctx, const char *path, Fn fn) {
  char p[VMDB_MAX_PATH];
  VmdbCtxLock lock(ctx);
  VmdbResult ret = VmdbEnumAbs(ctx, path, p);
  if (ret < 0) {
    return ret;
  }
  if (!VmdbPath_IsArrayElem(p)) {
    return VMDB_E_INVALID_ARG;
  }
  char parent[VMDB_MAX_PATH];
  VmdbPath_GetParent(p, parent);
  fn(p, parent);
  return VMDB_S_OK;
}

// Counts from path to the end of the array, not the whole array. With #1 and #2 stored, "#/" gives
// 0 + 2, #1 gives 1 + 1 and #2 gives 1. count is written only when path names an element or a
// template.
VmdbResult Vmdb_GetArraySize(VmdbCtx *ctx, const char *path, int32 *count) {
  return VmdbEnumAtElem(ctx, path, [&](const char *p, const char *parent) {
    std::string leaf(p + strlen(parent));
    Bool isTemplate = leaf == "#/" || leaf == "##/";
    int32 n = isTemplate ? 0 : 1;
    std::string cur(p);
    for (;;) {
      std::string next = VmdbEnumNextElement(ctx, parent, cur.c_str());
      if (next.empty()) {
        break;
      }
      n++;
      cur = next;
    }
    *count = n;
  });
}

VmdbResult Vmdb_IsLastArrayElem(VmdbCtx *ctx, const char *path, Bool *last) {
  return VmdbEnumAtElem(ctx, path, [&](const char *p, const char *parent) {
    *last = VmdbEnumNextElement(ctx, parent, p).empty();
  });
}

// The length tests come first because n - 3 or n - 4 would wrap around on a shorter path and make
// compare throw.
static Bool VmdbEnumIsTemplate(const std::string &path) {
  size_t n = path.size();
  return (n >= 3 && path.compare(n - 3, 3, "/#/") == 0) ||
         (n >= 4 && path.compare(n - 4, 4, "/##/") == 0);
}

// The walk does not hold its lock while fn runs; it takes the lock only to read a node and to find
// the next child. A negative answer from fn ends the whole walk, other answers are ignored.
static VmdbResult VmdbEnumWalk(VmdbCtx *ctx, const std::string &path, VmdbWalkFn fn, void *data,
                               Bool postOrder) {
  VmdbResult ret;
  if (!postOrder) {
    ret = fn(ctx, path.c_str(), data);
    if (ret < 0) {
      return ret;
    }
  }
  std::string selected;
  Bool oneOf = FALSE;
  std::string child;
  {
    VmdbCtxLock lock(ctx);
    VmdbSchemaNode *node = VmdbDbSchemaOf(ctx->db, path.c_str());
    // Only the branch named by the value is walked: with "done" in "/top/vm/#1/st/" that is
    // "/top/vm/#1/st/done/". When the value is empty or cannot be read, selected stays empty and
    // matches no child.
    if (node != NULL && node->type == VMDB_SCHEMA_ONEOF) {
      oneOf = TRUE;
      VmdbReadValue v;
      if (VmdbCtxReadOp(ctx, path.c_str(), &v) >= 0 && !v.text.empty()) {
        selected = path + v.text + "/";
      }
    }
    ret = VmdbEnumFirstChild(ctx, path.c_str(), &child);
  }
  while (ret == VMDB_S_OK) {
    // A template is not visited itself, but the loop still steps on from it, and that is how the
    // elements of an array are reached.
    if (!VmdbEnumIsTemplate(child) && (!oneOf || child == selected)) {
      VmdbResult r = VmdbEnumWalk(ctx, child, fn, data, postOrder);
      if (r < 0) {
        return r;
      }
    }
    // The lock is taken after the recursive call and dropped at the end of each round. The next
    // sibling is searched by path, so it is found even if fn has removed the values of this child.
    VmdbCtxLock lock(ctx);
    std::string next;
    ret = VmdbEnumNextSibling(ctx, child.c_str(), &next);
    child = next;
  }
  if (ret < 0) {
    return ret;
  }
  if (postOrder) {
    ret = fn(ctx, path.c_str(), data);
    if (ret < 0) {
      return ret;
    }
  }
  return VMDB_S_OK;
}

VmdbResult Vmdb_WalkTree(VmdbCtx *ctx, const char *path, VmdbWalkFn fn, void *data,
                         Bool postOrder) {
  if (ctx == NULL || path == NULL || fn == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  char p[VMDB_MAX_PATH];
  // The path must be in the schema but needs no stored value. Cross-references are followed first,
  // so fn sees the absolute paths of the target.
  if (Vmdb_GetAbsPath(ctx, path, p) < 0 || !Vmdb_SchemaHasPath(ctx->db, p)) {
    return VMDB_E_INVALID_ARG;
  }
  return VmdbEnumWalk(ctx, p, fn, data, postOrder);
}

VmdbResult Vmdb_CheckSchemaPath(VmdbCtx *ctx, const char *path) {
  char p[VMDB_MAX_PATH];
  if (path == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  // A relative path is resolved and its cross-references followed. An absolute one is only joined
  // to the root, so a reference in it is checked as written.
  if (path[0] != '/') {
    VmdbResult ret = Vmdb_GetAbsPath(ctx, path, p);
    if (ret < 0) {
      return ret;
    }
  } else if (VmdbPath_Join("/", path, p) < 0) {
    return VMDB_E_BAD_PATH;
  }
  return Vmdb_SchemaHasPath(ctx->db, p) ? VMDB_S_OK : VMDB_S_FALSE;
}

// Here 1 means yes and 0 means no, the reverse of Vmdb_CheckSchemaPath, where 0 means found. Only
// stored tuples are examined, not the open transaction. A path without an array component gives 0.
VmdbResult Vmdb_HoldsOnlyCmds(VmdbCtx *ctx, const char *path) {
  char p[VMDB_MAX_PATH];
  VmdbCtxLock lock(ctx);
  VmdbResult ret = VmdbEnumAbs(ctx, path, p);
  if (ret < 0) {
    return ret;
  }
  if (strstr(p, "/#") == NULL) {
    return 0;
  }
  PoolRbTree t;
  VmdbTree(ctx->db, ctx->db->header->tuples, &t);
  size_t len = strlen(p);
  for (PoolRbTreeNode *n = PoolRbTree_LowerBound(&t, p); n != NULL; n = PoolRbTree_Next(&t, n)) {
    const char *key = PoolRbTree_NodeKey(&t, n);
    if (!VmdbInRange(key, p, len)) {
      break;
    }
    // One key without "/##" settles the answer: "/top/vm/#1/name/" gives 0. If the range holds no
    // tuples at all, the answer is 1.
    if (strstr(key, "/##") == NULL) {
      return 0;
    }
  }
  return 1;
}
