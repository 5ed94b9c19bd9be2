// Reading and writing values through a context: path resolution against the
// current path, cross-reference following, the one-of check, then the recorded
// operation of the open transaction (or a transaction of its own for writes).
// Failures are logged with the operation, the path and the error text; values
// of secret nodes are masked in those lines.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdbInt.h"

// Resolve, then under the lock follow cross-references and check one-of
// constraints; the caller holds the lock for the result to stay valid.
static VmdbResult VmdbValuePrepare(VmdbCtx *ctx, char *path) {
  // Following references may rewrite path in place, so it has to come first for the one-of check
  // to see the path that will really be used.
  VmdbResult ret = VmdbCtxFollowXrefs(ctx, path);
  return ret < 0 ? ret : VmdbCtxOneOfCheck(ctx, path);
}

// Resolves path into p and, under the lock once it is prepared, runs op().
template <typename Fn>
static VmdbResult VmdbValueAt(VmdbCtx *ctx, const char *path, char *p, Fn op) {
  VmdbResult ret = VmdbCtxResolve(ctx, path, p);
  // A result other than VMDB_S_OK from resolving or preparing is returned as it is, and op does
  // not run.
  if (ret == VMDB_S_OK) {
    VmdbCtxLock lock(ctx);
    ret = VmdbValuePrepare(ctx, p);
    if (ret == VMDB_S_OK) {
      ret = op();
    }
  }
  return ret;
}

// Callers use the result's sign for failure and VMDB_S_FALSE to tell a default or alias value from
// the node's own. value is filled in by VmdbCtxReadOp under the lock, and used by the callers
// after it is released.
VmdbResult VmdbCtxGet(VmdbCtx *ctx, const char *path, VmdbReadValue *value) {
  char p[VMDB_MAX_PATH];
  VmdbResult ret = VmdbValueAt(ctx, path, p, [&] { return VmdbCtxReadOp(ctx, p, value); });
  // A one-of violation is passed back without a log line and without the failure hook. For a bad
  // path the caller's own text is printed, because p may not hold a resolved path then.
  if (ret < 0 && ret != VMDB_E_ONE_OF_VIOLATED) {
    VmdbDbRunFailureHook(ctx->db, 1);
    Warning("VmdbCtxGet: Failed to get %s (%s)\n", ret == VMDB_E_BAD_PATH && path ? path : p,
            Vmdb_GetErrorText(ret));
  }
  return ret;
}

VmdbResult Vmdb_Get(VmdbCtx *ctx, const char *path, char *buf, int32 size) {
  if (size < 0) {
    return VMDB_E_INVALID_ARG;
  }
  VmdbReadValue v;
  VmdbResult ret = VmdbCtxGet(ctx, path, &v);
  // With size 0 the caller gets only the status and buf is not touched, so it may be NULL.
  if (ret < 0 || size == 0) {
    return ret;
  }
  // Room for the terminator is required; the text is not cut to fit, and buf is left as it was.
  if (v.text.size() + 1 > (size_t)size) {
    return VMDB_E_BUFFER_TOO_SMALL;
  }
  memcpy(buf, v.text.c_str(), v.text.size() + 1);
  return ret;
}

// A result that is not negative may still leave *value NULL, when the path has no value. With
// allocDb the copy lives in that database's memory; without it the copy comes from strdup and is
// released with free.
VmdbResult Vmdb_AllocGet(VmdbCtx *ctx, VmdbDb *allocDb, const char *path, char **value) {
  *value = NULL;
  VmdbReadValue v;
  VmdbResult ret = VmdbCtxGet(ctx, path, &v);
  if (ret < 0 || v.null) {
    return ret;
  }
  char *copy = allocDb != NULL ? VmdbDupText(allocDb, v.text.c_str()) : strdup(v.text.c_str());
  if (copy == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  *value = copy;
  return ret;
}

// Runs a write in a transaction of its own when none is open.
template <typename Fn>
static VmdbResult VmdbValueInTransaction(VmdbCtx *ctx, Bool ex, Fn fn) {
  // The open transaction belongs to the caller: fn only records operations, and a failure neither
  // drops the transaction nor takes back what was recorded before.
  if (ctx->record->inTransaction) {
    return fn();
  }
  VmdbResult ret = Vmdb_BeginTransaction(ctx);
  if (ret < 0) {
    return ret;
  }
  ret = fn();
  if (ret < 0) {
    Vmdb_EndTransaction(ctx, FALSE);
    return ret;
  }
  // Vmdb_EndTransactionEx commits in copying mode whatever the header says; Vmdb_EndTransaction
  // looks at the header's commitMode first.
  return ex ? Vmdb_EndTransactionEx(ctx, TRUE, 0) : Vmdb_EndTransaction(ctx, TRUE);
}

static VmdbResult VmdbValueUnsetIn(VmdbCtx *ctx, const char *path);

static VmdbResult VmdbValueSetIn(VmdbCtx *ctx, const char *path, const char *value) {
  char p[VMDB_MAX_PATH];
  VmdbResult ret = VmdbCtxResolve(ctx, path, p);
  if (ret < 0) {
    // p may hold nothing usable after a failed resolve, yet the warning below prints it.
    snprintf(p, sizeof p, "%s", path != NULL ? path : "(null)");
  } else {
    VmdbCtxLock lock(ctx);
    ret = VmdbValuePrepare(ctx, p);
    VmdbSchemaNode *node = NULL;
    if (ret == VMDB_S_OK) {
      node = VmdbDbSchemaOf(ctx->db, p);
      if (node == NULL) {
        ret = VMDB_E_NOT_FOUND;
      }
    }
    if (ret == VMDB_S_OK && node->type == VMDB_SCHEMA_ONEOF) {
      // Switching branches removes the old branch in the same commit.
      VmdbReadValue current;
      ret = VmdbCtxReadOp(ctx, p, &current);
      if (ret >= 0) {
        ret = VMDB_S_OK;
        // Setting the branch that is already chosen keeps the values stored in it. For a new
        // choice the unset has to be recorded before the set: it marks p itself as unset, and
        // VmdbCtxSetOp then turns that same operation into a set while the paths below stay unset.
        // Both functions lock ctx, here one inside the other.
        if (current.text != (value != NULL ? value : "")) {
          ret = VmdbValueUnsetIn(ctx, p);
        }
      }
    }
    if (ret == VMDB_S_OK) {
      ret = VmdbCtxSetOp(ctx, p, value, FALSE);
    }
  }
  if (ret < 0) {
    VmdbDbRunFailureHook(ctx->db, 1);
    // The value passes through VmdbDbShowValue, with the path it belongs to, so that secret nodes
    // print masked.
    Warning("Vmdb_Set: Failed to set %s to %s (%s)\n", p, VmdbDbShowValue(ctx->db, p, value),
            Vmdb_GetErrorText(ret));
  }
  return ret;
}

VmdbResult Vmdb_Set(VmdbCtx *ctx, const char *path, const char *value) {
  return VmdbValueInTransaction(ctx, FALSE, [&] { return VmdbValueSetIn(ctx, path, value); });
}

VmdbResult Vmdb_SetEx(VmdbCtx *ctx, const char *path, const char *value) {
  return VmdbValueInTransaction(ctx, TRUE, [&] { return VmdbValueSetIn(ctx, path, value); });
}

// Equal text returns VMDB_S_OK without a write, even when it comes only from the default, and a
// NULL value counts as the empty text. In an open transaction the comparison is a recorded read,
// so the path's version is checked at the commit although nothing was set.
VmdbResult Vmdb_SetIfChanged(VmdbCtx *ctx, const char *path, const char *value, Bool *changed) {
  if (changed != NULL) {
    *changed = FALSE;
  }
  VmdbResult ret = Vmdb_TestEqual(ctx, path, value);
  if (ret != VMDB_S_FALSE) {
    return ret;
  }
  ret = Vmdb_Set(ctx, path, value);
  if (ret >= 0 && changed != NULL) {
    *changed = TRUE;
  }
  return ret;
}

// Records an unset for every stored or pending path at or below p and for every
// array element they lie in.
static VmdbResult VmdbValueUnsetSubtree(VmdbCtx *ctx, const char *p, Bool local) {
  VmdbDb *db = ctx->db;
  // Paths are collected first because recording an unset inserts into the tree of operations,
  // which must not change while it is being walked. The set also drops paths that are both stored
  // and pending.
  std::set<std::string> paths;
  size_t len = strlen(p);
  paths.insert(p);
  auto addWithElements = [&](const char *key, PoolRbTreeNode *) {
    paths.insert(key);
    // For p "/v/arr/" and the key "/v/arr/#1/x/" the scan starts at "#1" and adds "/v/arr/#1/".
    // Starting at len leaves out elements that p itself lies in; these must survive.
    for (size_t i = len; key[i] != '\0'; i++) {
      if (key[i] == '#' && key[i - 1] == '/') {
        const char *end = strchr(key + i, '/');
        if (end != NULL) {
          paths.insert(std::string(key, (size_t)(end - key) + 1));
        }
      }
    }
    return true;
  };
  VmdbForRange(db, db->header->tuples, p, addWithElements);
  VmdbForRange(db, ctx->record->ops, p, addWithElements);
  // p is always among the paths. If it is no array element and has neither a tuple nor a pending
  // operation, VmdbCtxUnsetOp records nothing for it.
  for (const std::string &path : paths) {
    VmdbResult ret = VmdbCtxUnsetOp(ctx, path.c_str(), local);
    if (ret < 0) {
      return ret;
    }
  }
  return VMDB_S_OK;
}

// An unset of a known path where nothing is stored succeeds; only a path without a schema node is
// VMDB_E_NOT_FOUND.
static VmdbResult VmdbValueUnsetIn(VmdbCtx *ctx, const char *path) {
  char p[VMDB_MAX_PATH];
  VmdbResult ret = VmdbValueAt(ctx, path, p, [&] {
    return VmdbDbSchemaOf(ctx->db, p) != NULL ? VmdbValueUnsetSubtree(ctx, p, FALSE)
                                              : VMDB_E_NOT_FOUND;
  });
  if (ret < 0) {
    VmdbDbRunFailureHook(ctx->db, 1);
    Warning("Vmdb_Unset failed: %s (%s)\n", path != NULL ? path : "(null)", Vmdb_GetErrorText(ret));
  }
  return ret;
}

VmdbResult Vmdb_Unset(VmdbCtx *ctx, const char *path) {
  return VmdbValueInTransaction(ctx, FALSE, [&] { return VmdbValueUnsetIn(ctx, path); });
}

// The first "##" component's id, or NULL when the path has none.
static Bool VmdbValueCmdId(const char *path, std::string *id) {
  const char *p = strstr(path, "/##");
  if (p == NULL) {
    return FALSE;
  }
  // Skips "/##", so "/a/##12_3/b/" gives "12_3".
  p += 3;
  const char *end = strchr(p, '/');
  *id = end != NULL ? std::string(p, (size_t)(end - p)) : std::string(p);
  return TRUE;
}

VmdbResult Vmdb_LocalArrayUnset(VmdbCtx *ctx, const char *path, Bool force) {
  char p[VMDB_MAX_PATH];
  if (VmdbCtxResolve(ctx, path, p) < 0) {
    Warning("Vmdb_LocalArrayUnset failed: %s (%s)\n", path != NULL ? path : "(null)",
            Vmdb_GetErrorText(VMDB_E_BAD_PATH));
    return VMDB_E_BAD_PATH;
  }
  std::string id;
  // An underscore in the id marks a command that belongs to a connection. Without one, and without
  // force, the call reports success but removes nothing.
  if (!force && VmdbValueCmdId(p, &id) && id.find('_') == std::string::npos) {
    return VMDB_S_OK; // a command of this database: peers must see its removal
  }
  VmdbResult ret = VmdbValueInTransaction(ctx, FALSE, [&]() -> VmdbResult {
    if (!VmdbPath_IsCmdArrayElem(p)) {
      return VMDB_E_BAD_PATH;
    }
    VmdbCtxLock lock(ctx);
    VmdbResult r = VmdbValuePrepare(ctx, p);
    if (r == VMDB_S_OK) {
      // The element's own unset removes its whole stored subtree; unsets of
      // the paths below it would apply after it and leave tombstones behind.
      r = VmdbCtxUnsetOp(ctx, p, TRUE);
    }
    return r;
  });
  if (ret < 0) {
    Warning("Vmdb_LocalArrayUnset failed: %s (%s)\n", p, Vmdb_GetErrorText(ret));
  }
  return ret;
}

// An element is free when nothing is stored or pending at or below it (a
// pending unset of the element itself frees it).
Bool VmdbCtxElementTaken(VmdbCtx *ctx, const char *elem) {
  VmdbDb *db = ctx->db;
  size_t len = strlen(elem);
  if (ctx->record->inTransaction) {
    PoolRbTree ops;
    VmdbTree(db, ctx->record->ops, &ops);
    for (PoolRbTreeNode *n = PoolRbTree_LowerBound(&ops, elem); n != NULL;
         n = PoolRbTree_Next(&ops, n)) {
      if (!VmdbInRange(PoolRbTree_NodeKey(&ops, n), elem, len)) {
        break;
      }
      const VmdbOp *op = (const VmdbOp *)VmdbMem(db, VmdbNodeOffset(n));
      // A pending set anywhere in the element makes it taken, even if the element itself has a
      // pending unset, so this loop must run before the test of own. Pending reads do not count.
      if (op->kind == VMDB_ACTION_SET) {
        return TRUE;
      }
    }
    VmdbOp *own = VmdbCtxFindOp(ctx, elem);
    // The pending unset will remove what is stored, so the stored tuples must not be asked any
    // more.
    if (own != NULL && own->kind == VMDB_ACTION_UNSET) {
      return FALSE;
    }
  }
  PoolRbTree t;
  VmdbTree(db, db->header->tuples, &t);
  PoolRbTreeNode *n = PoolRbTree_LowerBound(&t, elem);
  for (; n != NULL; n = PoolRbTree_Next(&t, n)) {
    if (!VmdbInRange(PoolRbTree_NodeKey(&t, n), elem, len)) {
      return FALSE;
    }
    // Tuples that are not present are passed over; an element that has only such tuples is free.
    if (((const VmdbTuple *)VmdbMem(db, VmdbNodeOffset(n)))->present) {
      return TRUE;
    }
  }
  return FALSE;
}

// Returns 1 when unset, 0 when set and a negative error, so callers must not treat it as a plain
// Bool. An array element is judged by its whole subtree, other paths by their own operation or
// tuple.
VmdbResult Vmdb_IsUnset(VmdbCtx *ctx, const char *path) {
  char p[VMDB_MAX_PATH];
  VmdbResult ret = VmdbCtxResolve(ctx, path, p);
  if (ret < 0) {
    return ret;
  }
  VmdbCtxLock lock(ctx);
  ret = VmdbValuePrepare(ctx, p);
  if (ret < 0) {
    return ret;
  }
  if (VmdbDbSchemaOf(ctx->db, p) == NULL) {
    return VMDB_E_NOT_FOUND;
  }
  if (VmdbPath_IsArrayElem(p)) {
    return VmdbCtxElementTaken(ctx, p) ? 0 : 1;
  }
  VmdbOp *op = VmdbCtxFindOp(ctx, p);
  if (op != NULL) {
    // A pending read counts as set here, whatever it found, and the tuple is not consulted.
    return op->kind == VMDB_ACTION_UNSET ? 1 : 0;
  }
  VmdbTuple *t = VmdbDbFindTuple(ctx->db, p);
  return t != NULL && t->present ? 0 : 1;
}

// Compares text only: VMDB_S_OK means equal and VMDB_S_FALSE different, so VMDB_S_FALSE does not
// stand for a default here as it does in the reads.
VmdbResult Vmdb_TestEqual(VmdbCtx *ctx, const char *path, const char *value) {
  VmdbReadValue v;
  VmdbResult ret = VmdbCtxGet(ctx, path, &v);
  if (ret < 0) {
    if (ret != VMDB_E_ONE_OF_VIOLATED) {
      Warning("Vmdb_TestEqual failed: %s (%s)\n", path != NULL ? path : "(null)",
              Vmdb_GetErrorText(ret));
    }
    return ret;
  }
  return v.text == (value != NULL ? value : "") ? VMDB_S_OK : VMDB_S_FALSE;
}

// ---- Typed values

VmdbResult Vmdb_GetInt64(VmdbCtx *ctx, const char *path, int64 *value) {
  char buf[40];
  // A value of more than 39 characters fails with VMDB_E_BUFFER_TOO_SMALL before it is parsed.
  VmdbResult ret = Vmdb_Get(ctx, path, buf, sizeof buf);
  if (ret < 0) {
    return ret;
  }
  long long n;
  // Text that does not begin with a number, the empty text included, is a type mismatch.
  if (sscanf(buf, "%lld", &n) != 1) {
    return VMDB_E_TYPE_MISMATCH;
  }
  *value = (int64)n;
  return ret;
}

VmdbResult Vmdb_GetInt(VmdbCtx *ctx, const char *path, int32 *value) {
  int64 v;
  VmdbResult ret = Vmdb_GetInt64(ctx, path, &v);
  if (ret < 0) {
    return ret;
  }
  // The high half is 0 for small positive numbers and -1 for small negative ones; a positive high
  // half is refused. 4294967296 has high half 1 and fails, while 4294967295 has 0 and is returned
  // as -1.
  if ((int32)((uint64)v >> 32) > 0) {
    return VMDB_E_TYPE_MISMATCH;
  }
  *value = (int32)(uint32)((uint64)v & 0xFFFFFFFFu);
  return ret;
}

VmdbResult Vmdb_SetInt64(VmdbCtx *ctx, const char *path, int64 value) {
  char buf[32];
  snprintf(buf, sizeof buf, "%lld", (long long)value);
  return Vmdb_Set(ctx, path, buf);
}

VmdbResult Vmdb_SetInt(VmdbCtx *ctx, const char *path, int32 value) {
  return Vmdb_SetInt64(ctx, path, (int64)value);
}

VmdbResult Vmdb_SetIntIfChanged(VmdbCtx *ctx, const char *path, int32 value, Bool *changed) {
  char buf[32];
  snprintf(buf, sizeof buf, "%d", value);
  return Vmdb_SetIfChanged(ctx, path, buf, changed);
}

// Any number but 0 is true. On failure *value is left as it was.
VmdbResult Vmdb_GetBool(VmdbCtx *ctx, const char *path, Bool *value) {
  int32 v;
  VmdbResult ret = Vmdb_GetInt(ctx, path, &v);
  if (ret >= 0) {
    *value = v != 0;
  }
  return ret;
}

VmdbResult Vmdb_SetBool(VmdbCtx *ctx, const char *path, Bool value) {
  return Vmdb_Set(ctx, path, value ? "1" : "0");
}

VmdbResult Vmdb_SetBoolIfChanged(VmdbCtx *ctx, const char *path, Bool value, Bool *changed) {
  return Vmdb_SetIfChanged(ctx, path, value ? "1" : "0", changed);
}

// *size is the room in buf on entry and the byte count on success. When the room is too small it
// becomes the size needed, so a caller can ask first, allocate and call again; that case is not
// logged.
VmdbResult Vmdb_GetBinary(VmdbCtx *ctx, const char *path, void *buf, uint32 *size) {
  VmdbReadValue v;
  VmdbResult ret = VmdbCtxGet(ctx, path, &v);
  if (ret >= 0 && v.text.empty()) {
    *size = 0;
    return VMDB_S_OK;
  }
  if (ret >= 0) {
    uint32 needed = VmdbBase64_DecodedLength(v.text.c_str());
    if (needed > *size) {
      *size = needed;
      return VMDB_E_BUFFER_TOO_SMALL;
    }
    int32 n = VmdbBase64_Decode(v.text.c_str(), buf, *size);
    if (n < 0) {
      ret = VMDB_E_FAIL;
    } else {
      *size = (uint32)n;
      return VMDB_S_OK;
    }
  }
  Warning("Vmdb_GetBinary: Failed to get %s (%s)\n", path != NULL ? path : "(null)",
          Vmdb_GetErrorText(ret));
  return ret;
}

VmdbResult Vmdb_SetBinary(VmdbCtx *ctx, const char *path, const void *bytes, uint32 length) {
  uint32 size = VmdbBase64_EncodedSize(length);
  char *text = (char *)malloc(size);
  if (text == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  // The buffer was sized by VmdbBase64_EncodedSize for this very length, so the encoder has room
  // for its output.
  if (VmdbBase64_Encode(bytes, length, text, size) < 0) {
    NOT_REACHED();
  }
  VmdbResult ret = Vmdb_Set(ctx, path, text);
  free(text);
  return ret;
}

// ---- Waiting

VmdbResult Vmdb_WaitForValue(VmdbCtx *ctx, const char *path, const char *value, Bool untilEqual,
                             int32 timeoutMs) {
  if (ctx->waitFn == NULL) {
    return VMDB_E_NO_CALLBACK;
  }
  char p[VMDB_MAX_PATH];
  VmdbResult ret = VmdbCtxResolve(ctx, path, p);
  if (ret < 0) {
    return ret;
  }
  std::string lastError;
  {
    VmdbCtxLock lock(ctx);
    VmdbCnx *cnx = VmdbDbFindMount(ctx->db, p, NULL);
    // lastError stays empty when the path lies under no mount or the connection hooks are missing;
    // the loop then skips the connection test.
    if (cnx != NULL && vmdbCnxHooks != NULL && vmdbCnxHooks->getPath != NULL) {
      lastError = std::string(vmdbCnxHooks->getPath(cnx)) + "lastError/";
    }
  }
  // Other code runs inside waitFn and may move the context's current path. It is saved here and
  // put back after the loop, on every way out of it.
  std::string saved(VmdbCtxCurrentPath(ctx));
  ctx->record->waiting = 1;
  int32 remaining = timeoutMs < 0 ? 0 : timeoutMs;
  for (;;) {
    ret = Vmdb_TestEqual(ctx, p, value);
    if (ret < 0) {
      break;
    }
    // Both sides are reduced to a truth value, so one test serves waiting until equal and waiting
    // until different.
    if ((ret == VMDB_S_OK) == (untilEqual != 0)) {
      ret = VMDB_S_OK;
      break;
    }
    // The loop does not measure time itself; it relies on waitFn to lower remaining. A timeout of
    // 0 or less still allows one wait.
    ctx->waitFn(&remaining);
    if (!lastError.empty()) {
      char entry[VMDB_MAX_PATH];
      VmdbPath_GetParent(lastError.c_str(), entry);
      int32 code = 0;
      // Not 0 covers both an entry that is unset and a failed query. A code that cannot be read,
      // or a negative one, also ends the wait.
      if (Vmdb_IsUnset(ctx, entry) != 0 || Vmdb_GetInt(ctx, lastError.c_str(), &code) < 0 ||
          code < 0) {
        ret = VMDB_E_PIPE_BROKEN;
        break;
      }
    }
    if (remaining <= 0) {
      ret = VMDB_S_FALSE;
      break;
    }
  }
  ctx->record->waiting = 0;
  {
    VmdbCtxLock lock(ctx);
    VmdbReplaceText(ctx->db, &ctx->record->currentPath, saved.c_str(), FALSE);
  }
  return ret;
}

// ---- Access

VmdbResult Vmdb_CheckAccess(VmdbCtx *ctx, const char *path, int kind) {
  char p[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_GetAbsPath(ctx, path, p);
  VmdbCtx *reader = NULL;
  if (ret == VMDB_S_OK) {
    ret = Vmdb_AllocCtx(ctx->db, &reader);
  }
  VmdbReadValue v;
  if (ret == VMDB_S_OK) {
    Vmdb_SetCtxParam(reader, VMDB_P_PRIVILEGED, 1);
    ret = VmdbCtxGet(reader, p, &v);
  }
  if (ret >= 0) {
    ret = VmdbCtxCheckAccess(ctx, NULL, p, kind, v.null ? NULL : v.text.c_str());
  }
  Vmdb_FreeCtx(reader);
  // A refusal is an expected answer and is not logged, unlike other errors.
  if (ret == VMDB_E_ACCESS_DENIED) {
    return ret;
  }
  if (ret < 0) {
    Warning("Unexpected error while checking access: %d\n", ret);
    return ret;
  }
  return VMDB_S_OK;
}

// ---- Command authentication and connection tags

static VmdbCnx *VmdbValueFindCnx(VmdbDb *db, const std::string &cnxId) {
  std::string key = "/db/connection/#" + cnxId + "/";
  PoolRbTree t;
  VmdbTree(db, db->header->connections, &t);
  PoolRbTreeNode *n = PoolRbTree_Find(&t, key.c_str());
  return n != NULL ? (VmdbCnx *)VmdbMem(db, (MemOffset)n->value) : NULL;
}

static Bool VmdbValueCnxId(const char *path, std::string *cnxId) {
  std::string id;
  if (!VmdbValueCmdId(path, &id)) {
    return FALSE;
  }
  // "12_3" belongs to connection "12". An id without an underscore gives the empty string and
  // still returns TRUE, because the path does name a command.
  size_t us = id.find('_');
  *cnxId = us == std::string::npos ? std::string() : id.substr(0, us);
  return TRUE;
}

// pair[0] receives the user of the connection and pair[1] the value of "user/" below path. Both
// are allocated in allocDb, or with strdup when it is NULL, and belong to the caller.
VmdbResult Vmdb_GetCmdAuthInfo(VmdbCtx *ctx, VmdbDb *allocDb, const char *path, char *pair[2]) {
  char p[VMDB_MAX_PATH];
  std::string cnxId;
  pair[0] = pair[1] = NULL;
  if (VmdbCtxResolve(ctx, path, p) < 0 || !VmdbValueCnxId(p, &cnxId)) {
    return VMDB_E_INVALID_ARG;
  }
  std::string user = std::string(p) + "user/";
  VmdbResult ret = Vmdb_AllocGet(ctx, allocDb, user.c_str(), &pair[1]);
  if (ret < 0) {
    return ret;
  }
  VmdbCtxLock lock(ctx);
  VmdbCnx *cnx = VmdbValueFindCnx(ctx->db, cnxId);
  if (cnx == NULL || vmdbCnxHooks == NULL) {
    Warning("[Vmdb_GetCmdAuthInfo] No connection\n");
    // Not negative, so callers see no error: pair[1] is already filled in by now and pair[0] stays
    // NULL.
    return 2;
  }
  const char *cnxUser = vmdbCnxHooks->getUser(cnx, ctx->db);
  if (cnxUser != NULL) {
    pair[0] = allocDb != NULL ? VmdbDupText(allocDb, cnxUser) : strdup(cnxUser);
    if (pair[0] == NULL) {
      return VMDB_E_NO_MEMORY;
    }
  }
  return VMDB_S_OK;
}

// Only pair[0] is used; the user recorded below the command's path is not changed.
VmdbResult Vmdb_SetCmdAuthInfo(VmdbCtx *ctx, const char *path, char *const pair[2]) {
  char p[VMDB_MAX_PATH];
  std::string cnxId;
  if (VmdbCtxResolve(ctx, path, p) < 0 || !VmdbValueCnxId(p, &cnxId)) {
    return VMDB_E_INVALID_ARG;
  }
  VmdbCtxLock lock(ctx);
  VmdbCnx *cnx = VmdbValueFindCnx(ctx->db, cnxId);
  if (cnx == NULL || vmdbCnxHooks == NULL) {
    Warning("[Vmdb_SetCmdAuthInfo] No connection\n");
    return VMDB_E_NOT_FOUND;
  }
  return vmdbCnxHooks->setUser(cnx, ctx->db, pair[0]) ? VMDB_S_OK : VMDB_E_NO_MEMORY;
}

static VmdbResult VmdbValueTagPath(VmdbCtx *ctx, const char *path, std::string *tag) {
  char p[VMDB_MAX_PATH];
  std::string cnxId;
  if (VmdbCtxResolve(ctx, path, p) < 0 || !VmdbValueCnxId(p, &cnxId)) {
    return VMDB_E_INVALID_ARG;
  }
  *tag = "/db/connection/#" + cnxId + "/tag/";
  return VMDB_S_OK;
}

// path names a command; the tag is kept at the connection the command came through, so commands of
// one connection share it. For "##12_3" it is "/db/connection/#12/tag/".
VmdbResult Vmdb_SetCnxTag(VmdbCtx *ctx, const char *path, const char *value) {
  std::string tag;
  VmdbResult ret = VmdbValueTagPath(ctx, path, &tag);
  return ret < 0 ? ret : Vmdb_Set(ctx, tag.c_str(), value);
}

VmdbResult Vmdb_GetCnxTag(VmdbCtx *ctx, VmdbDb *allocDb, const char *path, char **value) {
  std::string tag;
  VmdbResult ret = VmdbValueTagPath(ctx, path, &tag);
  return ret < 0 ? ret : Vmdb_AllocGet(ctx, allocDb, tag.c_str(), value);
}

// Works on the text alone, without a context, so path has to contain the "##" component itself.
// Returns 1 for a local command, 0 for one of a connection and a negative error for any other
// path.
VmdbResult Vmdb_IsLocalCmd(const char *path) {
  std::string id;
  if (path == NULL || !VmdbValueCmdId(path, &id)) {
    return VMDB_E_INVALID_ARG;
  }
  return id.find('_') == std::string::npos ? 1 : 0;
}
