// The schema: which paths may exist, with which type, default and flags. It only
// grows: nodes are added, compared and re-flagged, never removed. Every text of
// a node lives in the database memory; a cross-reference target is kept relative
// to its node, so that it holds for every element of an array above it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/user/log.h"
#include "lib/vmdb/vmdbInt.h"

// NULL and the empty text count as equal, so a declaration with the default "" agrees with a node
// that stores no default.
static Bool VmdbSchemaTextEq(const char *a, const char *b) {
  return strcmp(a != NULL ? a : "", b != NULL ? b : "") == 0;
}

// Takes off one closing slash, so "../cfg/" and "../cfg" get the same form; a lone "/" stays as it
// is.
static void VmdbSchemaStripSlash(std::string *s) {
  if (s->size() > 1 && s->back() == '/') {
    s->pop_back();
  }
}

// The stored form of a declared cross-reference target (seen from path).
static VmdbResult VmdbSchemaXrefTarget(const char *path, const char *target, std::string *out) {
  if (target == NULL || target[0] == '\0') {
    return VMDB_E_INVALID_ARG;
  }
  // An absolute target is rewritten relative to path, closing slash added first. A relative one is
  // kept as written apart from its closing slash, so two spellings of the same place are different
  // targets to VmdbSchemaEqual.
  if (target[0] == '/') {
    char rel[VMDB_MAX_PATH];
    std::string abs(target);
    if (abs.back() != '/') {
      abs.push_back('/');
    }
    VmdbResult r = VmdbPathMakeXrefRel(path, abs.c_str(), rel);
    if (r < 0) {
      return r;
    }
    *out = rel;
  } else {
    *out = target;
  }
  VmdbSchemaStripSlash(out);
  return VMDB_S_OK;
}

// Compares a stored node with a declaration; target must already be in the form
// VmdbSchemaXrefTarget gives. Flags are left out, so declaring a path again with other flags
// agrees with the node and does not change its flags. Enum words are compared in order: the same
// words in another order are a mismatch.
static Bool VmdbSchemaEqual(VmdbDb *db, const VmdbSchemaNode *n, const VmdbSchemaInfo *info,
                            const char *target) {
  if (n->type != (int32)info->type ||
      !VmdbSchemaTextEq(VmdbText(db, n->defaultValue), info->defaultValue) ||
      !VmdbSchemaTextEq(VmdbText(db, n->aliasLink), info->aliasLink) ||
      !VmdbSchemaTextEq(VmdbText(db, n->aliasBase), info->aliasBase) ||
      !VmdbSchemaTextEq(VmdbText(db, n->xrefTarget), target)) {
    return FALSE;
  }
  // A count without a word list means no words, here as in VmdbSchemaMakeNode.
  int32 count = info->enumWords != NULL ? info->enumCount : 0;
  if (n->enumCount != count) {
    return FALSE;
  }
  const MemOffset *words = (const MemOffset *)VmdbMem(db, n->enumWords);
  for (int32 i = 0; i < count; i++) {
    if (!VmdbSchemaTextEq(VmdbText(db, words[i]), info->enumWords[i])) {
      return FALSE;
    }
  }
  return TRUE;
}

// Gives back a node and every text it owns, but does not touch the schema tree, so a node that was
// inserted must be removed there first. It also takes a half-built node, whose enumCount covers
// just the words copied so far.
void VmdbSchemaFreeNode(VmdbDb *db, VmdbSchemaNode *n) {
  VmdbFreeText(db, n->defaultValue);
  VmdbFreeText(db, n->xrefTarget);
  VmdbFreeText(db, n->aliasLink);
  VmdbFreeText(db, n->aliasBase);
  MemOffset *words = (MemOffset *)VmdbMem(db, n->enumWords);
  for (int32 i = 0; words != NULL && i < n->enumCount; i++) {
    VmdbFreeText(db, words[i]);
  }
  VmdbFree(db, words);
  VmdbFree(db, n);
}

// With no text to copy the slot is left alone and the call succeeds, so the slot must already be
// 0. FALSE means that the copy could not be allocated.
static Bool VmdbSchemaCopyText(VmdbDb *db, MemOffset *slot, const char *s) {
  if (s == NULL) {
    return TRUE;
  }
  *slot = VmdbDupTextOffset(db, s);
  return *slot != 0;
}

// Builds a node that is not yet in the tree, or returns NULL after giving back everything it had
// allocated. The texts are copied, so info may go away afterwards.
static VmdbSchemaNode *VmdbSchemaMakeNode(VmdbDb *db, const VmdbSchemaInfo *info,
                                          const char *target) {
  VmdbSchemaNode *n = (VmdbSchemaNode *)VmdbAlloc(db, sizeof *n);
  if (n == NULL) {
    return NULL;
  }
  n->flags = info->flags;
  n->type = (int32)info->type;
  // An empty default is stored as none, and Vmdb_GetSchema then reports it as NULL.
  const char *def = info->defaultValue != NULL && info->defaultValue[0] != '\0' ? info->defaultValue
                                                                                : NULL;
  Bool ok = VmdbSchemaCopyText(db, &n->defaultValue, def) &&
            VmdbSchemaCopyText(db, &n->xrefTarget, target) &&
            VmdbSchemaCopyText(db, &n->aliasLink, info->aliasLink) &&
            VmdbSchemaCopyText(db, &n->aliasBase, info->aliasBase);
  int32 count = info->enumWords != NULL ? info->enumCount : 0;
  if (ok && count > 0) {
    MemOffset *words = (MemOffset *)VmdbAlloc(db, sizeof(MemOffset) * (size_t)count);
    ok = words != NULL;
    if (ok) {
      n->enumWords = VmdbOffset(db, words);
      for (int32 i = 0; i < count; i++) {
        words[i] = VmdbDupTextOffset(db, info->enumWords[i] != NULL ? info->enumWords[i] : "");
        if (words[i] == 0) {
          ok = FALSE;
          break;
        }
        // Counted word by word, so that when a later copy fails VmdbSchemaFreeNode frees exactly
        // the words that exist and does not read unset slots.
        n->enumCount = i + 1;
      }
    }
  }
  if (!ok) {
    VmdbSchemaFreeNode(db, n);
    return NULL;
  }
  return n;
}

// True when a component starts with "#", at the front as in "#/cfg" or further in as in
// "../dev/#"; a numbered element such as "#1" counts too.
static Bool VmdbSchemaHasArrayComponent(const std::string &s) {
  return s.compare(0, 1, "#") == 0 || s.find("/#") != std::string::npos;
}

// Adds one path or, with compareOnly, just checks it. A new path gives VMDB_S_OK. An equal
// existing one gives VMDB_S_FALSE when declaring and VMDB_S_OK when comparing; a different one
// gives VMDB_E_SCHEMA_MISMATCH and stays unchanged. A failed addition is undone step by step under
// the same lock, so other holders of the lock do not see half of it.
VmdbResult VmdbAddSchema(VmdbDb *db, const char *path, const VmdbSchemaInfo *info,
                         Bool compareOnly) {
  // The order matters: an empty path fails the test of its first character, so the index
  // strlen(path) - 1 is not reached with length 0.
  if (path == NULL || info == NULL || path[0] != '/' || path[strlen(path) - 1] != '/') {
    Warning("VmdbAddSchema failed: path: %s\n", path != NULL ? path : "(null)");
    return VMDB_E_INVALID_ARG;
  }
  if (strlen(path) >= VMDB_MAX_PATH) {
    Warning("VmdbAddSchema failed: path: %s\n", path);
    return VMDB_E_BAD_PATH;
  }
  VmdbDb_Lock(db);
  VmdbResult ret = VMDB_S_OK;
  std::string target;
  // The target is brought to its stored form before the lookup, because the comparison with an
  // existing node needs that form as well as a new node does.
  if (info->type == VMDB_SCHEMA_XREF) {
    ret = VmdbSchemaXrefTarget(path, info->xrefTarget, &target);
  }
  PoolRbTree schema;
  VmdbTree(db, db->header->schema, &schema);
  if (ret == VMDB_S_OK) {
    VmdbSchemaNode *existing = VmdbDbFindSchemaNode(db, path);
    const char *t = info->type == VMDB_SCHEMA_XREF ? target.c_str() : NULL;
    if (existing != NULL) {
      ret = VmdbSchemaEqual(db, existing, info, t) ? (compareOnly ? VMDB_S_OK : VMDB_S_FALSE)
                                                   : VMDB_E_SCHEMA_MISMATCH;
    } else if (compareOnly) {
      // An absent path is an ordinary answer to a comparison, so this returns before the warning
      // at the end and has to unlock for itself.
      VmdbDb_Unlock(db);
      return VMDB_E_NOT_FOUND;
    } else {
      char parent[VMDB_MAX_PATH];
      // Paths are declared from the top down: /vm/#/cfg/ needs /vm/#/ first. The root has no
      // parent and is exempt.
      if (strcmp(path, "/") != 0 &&
          (VmdbPath_GetParent(path, parent) < 0 || VmdbDbFindSchemaNode(db, parent) == NULL)) {
        ret = VMDB_E_NOT_FOUND;
      }
      VmdbSchemaNode *n = NULL;
      if (ret == VMDB_S_OK) {
        n = VmdbSchemaMakeNode(db, info, t);
        if (n == NULL) {
          ret = VMDB_E_NO_MEMORY;
        }
      }
      if (ret == VMDB_S_OK) {
        // The default must fit the node's own type. The check needs the finished node, since enum
        // words and the cross-reference target are read from it, and it runs before the insertion
        // so that a bad default leaves the tree untouched.
        ret = VmdbDbCheckDataType(db, n, path, VmdbText(db, n->defaultValue));
      }
      PoolRbTreeNode *inserted = NULL;
      if (ret == VMDB_S_OK) {
        inserted = PoolRbTree_Insert(&schema, path, VmdbOffset(db, n));
        if (inserted == NULL) {
          ret = VMDB_E_NO_MEMORY;
        }
      }
      if (ret == VMDB_S_OK && info->type == VMDB_SCHEMA_XREF) {
        // A target without array components is the link itself; otherwise the
        // link is the node's value.
        MemOffset fixed = 0;
        // For example "../cfg" is stored as a fixed link, while "../dev/#" stores 0, because the
        // element is not known until a value is set.
        if (!VmdbSchemaHasArrayComponent(target)) {
          fixed = VmdbDupTextOffset(db, target.c_str());
          if (fixed == 0) {
            ret = VMDB_E_NO_MEMORY;
          }
        }
        PoolRbTree xrefs;
        VmdbTree(db, db->header->xrefs, &xrefs);
        if (ret == VMDB_S_OK && PoolRbTree_Insert(&xrefs, path, fixed) == NULL) {
          VmdbFreeText(db, fixed);
          ret = VMDB_E_NO_MEMORY;
        }
        // The path is already in the schema tree at this point. Without the removal the tree would
        // keep an offset to the node that is freed just below.
        if (ret < 0) {
          PoolRbTree_Remove(&schema, inserted);
        }
      }
      if (ret < 0) {
        if (n != NULL) {
          VmdbSchemaFreeNode(db, n);
        }
      } else if (vmdbCnxHooks != NULL && vmdbCnxHooks->noteSchema != NULL) {
        // Reached only for a path that was really added, not for one found equal. Each connection
        // is told while the database lock is still held.
        PoolRbTree cnxs;
        VmdbTree(db, db->header->connections, &cnxs);
        for (PoolRbTreeNode *c = PoolRbTree_First(&cnxs); c != NULL;
             c = PoolRbTree_Next(&cnxs, c)) {
          vmdbCnxHooks->noteSchema((VmdbCnx *)VmdbMem(db, (MemOffset)c->value), db, path);
        }
      }
    }
  }
  VmdbDb_Unlock(db);
  if (ret < 0) {
    Warning("VmdbAddSchema failed: path: %s\n", path);
  }
  return ret;
}

// A result of VMDB_S_FALSE means that the same declaration was already there, so callers should
// test for a negative code and not for a nonzero one.
VmdbResult Vmdb_DeclareSchema(VmdbDb *db, const char *path, const VmdbSchemaInfo *info) {
  return VmdbAddSchema(db, path, info, FALSE);
}

// Changes nothing in the schema. VMDB_E_NOT_FOUND and VMDB_E_SCHEMA_MISMATCH tell an absent path
// from one declared differently.
VmdbResult Vmdb_CompareSchema(VmdbDb *db, const char *path, const VmdbSchemaInfo *info) {
  return VmdbAddSchema(db, path, info, TRUE);
}

// Declares under path a copy of the schema below target, which is resolved from path. It works in
// two passes: the source nodes are first collected under the lock, then declared one by one
// through Vmdb_DeclareSchema. Declaring during the walk would insert into the tree being walked.
// Copies keep the order of the walk, as a child is refused until its parent exists.
VmdbResult Vmdb_DeclareAlias(VmdbDb *db, const char *path, const char *target) {
  char root[VMDB_MAX_PATH];
  char base[VMDB_MAX_PATH];
  if (VmdbPath_Join("/", path, base) < 0 || VmdbPath_Join(base, target, root) < 0) {
    Warning("VmdbAddSchema failed: path: %s\n", path != NULL ? path : "(null)");
    return VMDB_E_BAD_PATH;
  }
  // Holds its own strings rather than pointers into database memory, because it is used after the
  // lock is released.
  struct Copy {
    std::string path;
    std::string xref; // absolute target of an XREF
    std::string def;
    Bool hasDef;
    std::vector<std::string> words;
    uint32 flags;
    int32 type;
  };
  std::vector<Copy> copies;
  VmdbDb_Lock(db);
  size_t rootLen = strlen(root);
  VmdbForRange(db, db->header->schema, root, [&](const char *key, PoolRbTreeNode *n) {
    const VmdbSchemaNode *x = (const VmdbSchemaNode *)VmdbMem(db, VmdbNodeOffset(n));
    Copy c;
    // Swaps the root for the alias path: with root /vm/#/ and base /a/, the key /vm/#/cfg/ becomes
    // /a/cfg/.
    c.path = std::string(base) + (key + rootLen);
    c.flags = x->flags;
    c.type = x->type;
    c.hasDef = x->defaultValue != 0;
    if (c.hasDef) {
      c.def = VmdbText(db, x->defaultValue);
    }
    const MemOffset *words = (const MemOffset *)VmdbMem(db, x->enumWords);
    for (int32 i = 0; words != NULL && i < x->enumCount; i++) {
      c.words.push_back(VmdbText(db, words[i]));
    }
    if (x->type == VMDB_SCHEMA_XREF && x->xrefTarget != 0) {
      char abs[VMDB_MAX_PATH];
      // The stored target is relative to the original node and would lead elsewhere from the copy.
      // Made absolute here, it is turned relative to the copy's path when declared, so the copy
      // refers to the same place as the original.
      if (VmdbPath_Join(key, VmdbText(db, x->xrefTarget), abs) == VMDB_S_OK) {
        c.xref = abs;
      }
    }
    copies.push_back(c);
    return true;
  });
  VmdbDb_Unlock(db);

  for (const Copy &c : copies) {
    char link[VMDB_MAX_PATH];
    char aliasBase[VMDB_MAX_PATH];
    // Both links are worked out from the copy's own path, one to the root of the source and one to
    // the root of the alias, so nodes at different depths store different texts.
    if (c.path.size() >= VMDB_MAX_PATH || VmdbPath_MakeRel(c.path.c_str(), root, link) < 0 ||
        VmdbPath_MakeRel(c.path.c_str(), base, aliasBase) < 0) {
      Warning("VmdbAddSchema failed: path: %s\n", c.path.c_str());
      break;
    }
    // The info fields are plain char pointers, hence the casts; the declaration only reads them
    // and copies the texts. The strings belong to copies, which outlives the call.
    std::vector<char *> words;
    for (const std::string &w : c.words) {
      words.push_back(const_cast<char *>(w.c_str()));
    }
    VmdbSchemaInfo info;
    memset(&info, 0, sizeof info);
    info.flags = c.flags;
    info.type = (VmdbSchemaType)c.type;
    info.defaultValue = c.hasDef ? const_cast<char *>(c.def.c_str()) : NULL;
    info.xrefTarget = c.xref.empty() ? NULL : const_cast<char *>(c.xref.c_str());
    info.enumWords = words.empty() ? NULL : words.data();
    info.enumCount = (int32)words.size();
    info.aliasLink = link;
    info.aliasBase = aliasBase;
    if (Vmdb_DeclareSchema(db, c.path.c_str(), &info) < 0) {
      break;
    }
  }
  return VMDB_S_OK;
}

// Turns a path as callers write it, with or without a leading slash, into the key of the schema
// tree: /vm/#1/cfg/ becomes /vm/#/cfg/. The caller's buffer must hold VMDB_MAX_PATH characters and
// is not written when the result is FALSE.
static Bool VmdbSchemaPathOf(const char *path, char *schemaPath) {
  char abs[VMDB_MAX_PATH];
  if (path == NULL || VmdbPath_Join("/", path, abs) < 0) {
    return FALSE;
  }
  VmdbPath_ToSchemaPath(abs, schemaPath);
  return TRUE;
}

VmdbResult Vmdb_SetSchemaFlags(VmdbDb *db, const char *path, uint32 flags) {
  char schemaPath[VMDB_MAX_PATH];
  if (!VmdbSchemaPathOf(path, schemaPath)) {
    return VMDB_E_BAD_PATH;
  }
  VmdbDb_Lock(db);
  // Covers the node and everything below it. The flags are replaced, not merged, and a path
  // without any schema node still ends in VMDB_S_OK.
  VmdbForRange(db, db->header->schema, schemaPath, [&](const char *, PoolRbTreeNode *n) {
    ((VmdbSchemaNode *)VmdbMem(db, VmdbNodeOffset(n)))->flags = flags;
    return true;
  });
  VmdbDb_Unlock(db);
  return VMDB_S_OK;
}

// Fills info with copies allocated from the database, which the caller gives back with
// Vmdb_FreeSchemaInfo. On failure info is left zeroed.
VmdbResult Vmdb_GetSchema(VmdbDb *db, const char *path, VmdbSchemaInfo *info) {
  memset(info, 0, sizeof *info);
  char schemaPath[VMDB_MAX_PATH];
  if (!VmdbSchemaPathOf(path, schemaPath)) {
    return VMDB_E_BAD_PATH;
  }
  VmdbDb_Lock(db);
  VmdbResult ret = VMDB_S_OK;
  const VmdbSchemaNode *n = VmdbDbFindSchemaNode(db, schemaPath);
  if (n == NULL) {
    ret = VMDB_E_NOT_FOUND;
  } else {
    info->flags = n->flags;
    info->type = (VmdbSchemaType)n->type;
    Bool ok = TRUE;
    // An unset text stays NULL and is no error. A failed copy clears ok, which later successful
    // copies do not set again, so one test at the end covers them all.
    auto copy = [&](MemOffset off) -> char * {
      if (off == 0) {
        return NULL;
      }
      char *c = VmdbDupText(db, VmdbText(db, off));
      ok = ok && c != NULL;
      return c;
    };
    info->defaultValue = copy(n->defaultValue);
    info->xrefTarget = copy(n->xrefTarget);
    info->aliasLink = copy(n->aliasLink);
    info->aliasBase = copy(n->aliasBase);
    if (n->enumCount > 0) {
      info->enumWords = (char **)VmdbAlloc(db, sizeof(char *) * (size_t)n->enumCount);
      ok = ok && info->enumWords != NULL;
      const MemOffset *words = (const MemOffset *)VmdbMem(db, n->enumWords);
      for (int32 i = 0; ok && i < n->enumCount; i++) {
        info->enumWords[i] = copy(words[i]);
        // Raised with each word so that, if a copy fails, the cleanup visits only slots that were
        // written.
        info->enumCount = i + 1;
      }
    }
    if (!ok) {
      Vmdb_FreeSchemaInfo(db, info);
      ret = VMDB_E_NO_MEMORY;
    }
  }
  VmdbDb_Unlock(db);
  return ret;
}

void Vmdb_FreeSchemaInfo(VmdbDb *db, VmdbSchemaInfo *info) {
  VmdbFree(db, info->defaultValue);
  VmdbFree(db, info->xrefTarget);
  VmdbFree(db, info->aliasLink);
  VmdbFree(db, info->aliasBase);
  for (int32 i = 0; info->enumWords != NULL && i < info->enumCount; i++) {
    VmdbFree(db, info->enumWords[i]);
  }
  VmdbFree(db, info->enumWords);
  // Clears the freed pointers and the count, so info holds nothing stale and can be filled again.
  memset(info, 0, sizeof *info);
}

Bool Vmdb_SchemaHasPath(VmdbDb *db, const char *path) {
  char schemaPath[VMDB_MAX_PATH];
  if (!VmdbSchemaPathOf(path, schemaPath)) {
    return FALSE;
  }
  VmdbDb_Lock(db);
  Bool has = VmdbDbFindSchemaNode(db, schemaPath) != NULL;
  VmdbDb_Unlock(db);
  return has;
}

VmdbResult Vmdb_CheckSchemaFlags(VmdbDb *db, const char *path, uint32 bits) {
  char schemaPath[VMDB_MAX_PATH];
  if (!VmdbSchemaPathOf(path, schemaPath)) {
    return VMDB_E_BAD_PATH;
  }
  VmdbDb_Lock(db);
  const VmdbSchemaNode *n = VmdbDbFindSchemaNode(db, schemaPath);
  // One shared bit is enough: flags 1 pass a request for bits 3. With bits 0 an existing node
  // gives VMDB_E_ACCESS_DENIED.
  VmdbResult ret = n == NULL                ? VMDB_E_NOT_FOUND
                   : (n->flags & bits) != 0 ? VMDB_S_OK
                                            : VMDB_E_ACCESS_DENIED;
  VmdbDb_Unlock(db);
  return ret;
}

// ---- Type checks

static Bool VmdbSchemaIsInt(const char *value) {
  long long n;
  // Only the start of the text has to be a number: "12abc" passes, while "" and "abc" do not.
  return sscanf(value, "%lld", &n) == 1;
}

// Decides whether value fits the node's type. NULL, meaning no value, is accepted by every known
// type, but the empty text is not: an integer or boolean refuses it, and an enum takes it only if
// it is one of its words.
static VmdbResult VmdbSchemaCheck(VmdbDb *db, const VmdbSchemaNode *node, const char *path,
                                  const char *value) {
  Bool none = value == NULL || value[0] == '\0';
  switch (node->type) {
  case VMDB_SCHEMA_NODE:
    return none ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH;
  case VMDB_SCHEMA_STR:
    return VMDB_S_OK;
  case VMDB_SCHEMA_INT:
    return value == NULL || VmdbSchemaIsInt(value) ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH;
  case VMDB_SCHEMA_BOOL:
    return value == NULL || strcmp(value, "1") == 0 || strcmp(value, "0") == 0
               ? VMDB_S_OK
               : VMDB_E_TYPE_MISMATCH;
  case VMDB_SCHEMA_ENUM: {
    if (value == NULL) {
      return VMDB_S_OK;
    }
    const MemOffset *words = (const MemOffset *)VmdbMem(db, node->enumWords);
    for (int32 i = 0; words != NULL && i < node->enumCount; i++) {
      if (strcmp(VmdbText(db, words[i]), value) == 0) {
        return VMDB_S_OK;
      }
    }
    return VMDB_E_TYPE_MISMATCH;
  }
  case VMDB_SCHEMA_XREF: {
    if (none) {
      return VMDB_S_OK;
    }
    if (node->xrefTarget == 0) {
      return VMDB_E_TYPE_MISMATCH;
    }
    char form[VMDB_MAX_PATH];
    // Checked before the conversion below, which writes into a buffer of fixed size.
    if (strlen(value) >= VMDB_MAX_PATH) {
      return VMDB_E_TYPE_MISMATCH;
    }
    // Elements are reduced to their array before comparing: for the target "../dev/#" the value
    // "../dev/#4/" becomes "../dev/#/", loses its slash and matches. The comparison is textual, so
    // a value must be spelled relative in the same way as the target.
    VmdbPath_ToSchemaPath(value, form);
    std::string v(form), t(VmdbText(db, node->xrefTarget));
    VmdbSchemaStripSlash(&v);
    VmdbSchemaStripSlash(&t);
    return v == t ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH;
  }
  case VMDB_SCHEMA_ONEOF: {
    if (none) {
      return VMDB_S_OK;
    }
    // The value names one direct child; a slash would let it reach further down.
    if (strchr(value, '/') != NULL) {
      return VMDB_E_TYPE_MISMATCH;
    }
    // With path /vm/#1/kind/ and value disk, the schema must know /vm/#1/kind/disk/. The path has
    // to end in a slash for this join to work.
    std::string child = std::string(path) + value + "/";
    if (child.size() >= VMDB_MAX_PATH) {
      return VMDB_E_TYPE_MISMATCH;
    }
    return VmdbDbSchemaOf(db, child.c_str()) != NULL ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH;
  }
  case VMDB_SCHEMA_BIN:
    return none || VmdbBase64_IsValid(value) ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH;
  default:
    // An unknown type has its own code, and since new nodes pass through this check, such a
    // declaration is refused.
    return VMDB_E_BAD_TYPE;
  }
}

// The entry point for the check: it adds a warning with path, value and reason, and hands the code
// on unchanged.
VmdbResult VmdbDbCheckDataType(VmdbDb *db, const VmdbSchemaNode *node, const char *path,
                               const char *value) {
  VmdbResult r = VmdbSchemaCheck(db, node, path, value);
  if (r < 0) {
    Warning("VmdbDbCheckDataType failed for path=%s and value=%s: (%d) %s\n", path,
            VmdbDbShowValue(db, path, value), r, Vmdb_GetErrorText(r));
  }
  return r;
}
