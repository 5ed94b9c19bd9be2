// The database handle and header, the lock, the tuple table and the one path by
// which change lists reach the store: checks (versions, schema, protection,
// access), application and notification. Everything the header reaches lives
// in the allocator's memory and links by offsets, so a header built here can
// serve several processes once it sits in a shared map.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/vmdb/pathTree.h"
#include "lib/vmdb/vmdbInt.h"

// Keeps paths and values in a tuple table beside a schema table and moves changes into them as
// lists. VmdbDbApplyChanges takes the lock, finds whether a mounted connection serves the paths,
// runs the checks, and then either hands the list to that connection or stores it through
// VmdbDb_ApplyLocal, which writes every tuple before VmdbDb_NotifyChanges wakes contexts. The
// version number in each tuple ties this together: a change is accepted when its sequence number
// is one above it. A handle is private to its user while header, tables and reference count are
// shared, so table work happens under VmdbDb_Lock. This pointer is the link to the connection
// layer; while it is NULL, a list that names a connection is refused as a broken pipe.
const VmdbCnxHooks *vmdbCnxHooks = NULL;

// ---- Memory helpers

void *VmdbAlloc(VmdbDb *db, size_t size) {
  return db->allocator.calloc(&db->allocator, 1, size);
}

void VmdbFree(VmdbDb *db, void *p) {
  if (p != NULL) {
    db->allocator.free(&db->allocator, p);
  }
}

char *VmdbDupText(VmdbDb *db, const char *s) {
  return MemAllocator_Strdup(&db->allocator, s);
}

MemOffset VmdbDupTextOffset(VmdbDb *db, const char *s) {
  return VmdbOffset(db, VmdbDupText(db, s));
}

void VmdbFreeText(VmdbDb *db, MemOffset off) {
  VmdbFree(db, VmdbMem(db, off));
}

// Sets a text slot in shared memory and reports FALSE only when the copy can't be allocated, in
// which case the slot keeps its old text. NULL clears the slot; an empty string clears it too when
// emptyIsNone is set, otherwise it is stored as a text of its own.
Bool VmdbReplaceText(VmdbDb *db, MemOffset *slot, const char *s, Bool emptyIsNone) {
  const char *old = VmdbText(db, *slot);
  if (s == NULL || (emptyIsNone && s[0] == '\0')) {
    VmdbFreeText(db, *slot);
    *slot = 0;
    return TRUE;
  }
  if (old != NULL && strcmp(old, s) == 0) {
    return TRUE;
  }
  // The copy is made before the old text is freed, so s may even point into the old text.
  char *copy = VmdbDupText(db, s);
  if (copy == NULL) {
    return FALSE;
  }
  VmdbFreeText(db, *slot);
  *slot = VmdbOffset(db, copy);
  return TRUE;
}

// ---- Tables

MemOffset VmdbNewTree(VmdbDb *db) {
  PoolRbTree t;
  memset(&t, 0, sizeof t);
  t.allocator = db->allocator;
  if (!PoolRbTree_Init(&t)) {
    return 0;
  }
  return PoolRbTree_HeaderOffset(&t);
}

static void VmdbDbFreeTuple(VmdbDb *db, MemOffset off) {
  VmdbTuple *t = (VmdbTuple *)VmdbMem(db, off);
  if (t != NULL) {
    VmdbFreeText(db, t->value);
    VmdbFree(db, t);
  }
}

// Frees a table and what its values point to (kind: 0 none, 1 tuples, 2 schema
// nodes, 3 texts).
static void VmdbDbFreeTable(VmdbDb *db, MemOffset header, int kind) {
  if (header == 0) {
    return;
  }
  PoolRbTree t;
  VmdbTree(db, header, &t);
  // Only the values are freed during the walk. The nodes stay until PoolRbTree_Destroy, so
  // stepping to the next one remains valid.
  for (PoolRbTreeNode *n = PoolRbTree_First(&t); n != NULL; n = PoolRbTree_Next(&t, n)) {
    MemOffset v = VmdbNodeOffset(n);
    if (kind == 1) {
      VmdbDbFreeTuple(db, v);
    } else if (kind == 2 && v != 0) {
      VmdbSchemaFreeNode(db, (VmdbSchemaNode *)VmdbMem(db, v));
    } else if (kind == 3) {
      VmdbFreeText(db, v);
    }
  }
  PoolRbTree_Destroy(&t);
}

VmdbSchemaNode *VmdbDbFindSchemaNode(VmdbDb *db, const char *schemaPath) {
  PoolRbTree t;
  VmdbTree(db, db->header->schema, &t);
  PoolRbTreeNode *n = PoolRbTree_Find(&t, schemaPath);
  return n != NULL ? (VmdbSchemaNode *)VmdbMem(db, VmdbNodeOffset(n)) : NULL;
}

// Turns a concrete path into its schema form and looks that up. The length test must come first
// because the result is written to a fixed buffer of VMDB_MAX_PATH bytes.
VmdbSchemaNode *VmdbDbSchemaOf(VmdbDb *db, const char *path) {
  if (strlen(path) >= VMDB_MAX_PATH) {
    return NULL; // no declared path is that long (a peer's list may hold one)
  }
  char schemaPath[VMDB_MAX_PATH];
  VmdbPath_ToSchemaPath(path, schemaPath);
  return VmdbDbFindSchemaNode(db, schemaPath);
}

VmdbTuple *VmdbDbFindTuple(VmdbDb *db, const char *path) {
  PoolRbTree t;
  VmdbTree(db, db->header->tuples, &t);
  PoolRbTreeNode *n = PoolRbTree_Find(&t, path);
  return n != NULL ? (VmdbTuple *)VmdbMem(db, VmdbNodeOffset(n)) : NULL;
}

// ---- Secrets in warnings

Bool VmdbDbIsSecretPath(VmdbDb *db, const char *path) {
  static const char *const secretWords[] = {"passwd", "password", "passphrase", "key", "secret"};
  if (path == NULL) {
    return FALSE;
  }
  std::string leaf(path);
  if (!leaf.empty() && leaf.back() == '/') {
    leaf.pop_back();
  }
  size_t slash = leaf.rfind('/');
  if (slash != std::string::npos) {
    leaf.erase(0, slash + 1);
  }
  for (char &c : leaf) {
    c = (char)tolower((unsigned char)c);
  }
  for (const char *w : secretWords) {
    if (leaf.find(w) != std::string::npos) {
      return TRUE;
    }
  }
  if (db != NULL && db->header != NULL) {
    VmdbSchemaNode *node = VmdbDbSchemaOf(db, path);
    if (node != NULL && (node->flags & VMDB_SCHEMA_FLAG_READ) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// Returns either a literal or the caller's own pointer, so the result must not be freed and lives
// no longer than value does.
const char *VmdbDbShowValue(VmdbDb *db, const char *path, const char *value) {
  if (value == NULL) {
    return "(null)";
  }
  return VmdbDbIsSecretPath(db, path) ? "********" : value;
}

void VmdbDbRunFailureHook(VmdbDb *db, int32 threshold) {
  if (db->header != NULL && db->header->debugLevel > threshold && db->header->failureHook != 0) {
    ((VmdbFailureHook)db->header->failureHook)();
  }
}

// ---- Handle and header

void VmdbDb_InitHandle(VmdbDb *db, const MemAllocator *allocator, VmdbSecPolicy *policy,
                       MemOffset headerOffset, Bool ownsHandle) {
  db->allocator = *allocator;
  db->secPolicy = policy;
  if (policy != NULL) {
    policy->addRef(policy);
  }
  db->ownsHandle = ownsHandle;
  db->header = (VmdbDbHeader *)MemAllocator_Ptr(allocator, headerOffset);
  db->attachment = 0;
  if (db->header != NULL) {
    Vmdb_AddRefDb(db);
    db->attachment = __atomic_fetch_add(&db->header->attachCounter, 1, __ATOMIC_SEQ_CST);
  }
}

// Copes with a header that is only partly built: it comes zeroed from the allocator, and a zero
// offset means that the part was never made and is skipped.
static void VmdbDbDestroyHeader(VmdbDb *db) {
  VmdbDbHeader *h = db->header;
  if (h == NULL) {
    return;
  }
  if (h->callbackTree != 0) {
    Cbtree_Destroy(db, h->callbackTree);
  }
  VmdbDbFreeTable(db, h->tuples, 1);
  VmdbDbFreeTable(db, h->schema, 2);
  VmdbDbFreeTable(db, h->xrefs, 3);
  VmdbDbFreeTable(db, h->mounts, 0);
  VmdbDbFreeTable(db, h->connections, 0);
  if (h->workQueue != 0) {
    VmdbWQPool_FreeState(&db->allocator, h->workQueue);
  }
  VmdbFreeText(db, h->name);
  SyncRecMutex_Destroy(&h->lock);
  VmdbFree(db, h);
  db->header = NULL;
}

// Builds the header in the handle's memory. Allocation failures are gathered in ret instead of
// returning at once, so that one call to VmdbDbDestroyHeader near the end can undo whatever
// exists. The reference count is left at 0 for the caller to raise.
VmdbResult VmdbDb_CreateHeader(VmdbDb *db, const char *name) {
  VmdbDbHeader *h = (VmdbDbHeader *)VmdbAlloc(db, sizeof *h);
  if (h == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  db->header = h;
  h->commitMode = 1;
  h->tuples = VmdbNewTree(db);
  h->schema = VmdbNewTree(db);
  h->xrefs = VmdbNewTree(db);
  h->mounts = VmdbNewTree(db);
  h->connections = VmdbNewTree(db);
  h->callbackTree = Cbtree_Create(db);
  VmdbResult ret = VMDB_S_OK;
  if (VmdbWQPool_InitState(&db->allocator, name, db->attachment, &h->workQueue) != 0) {
    ret = VMDB_E_NO_MEMORY;
  }
  if (name != NULL) {
    h->name = VmdbDupTextOffset(db, name);
    if (h->name == 0) {
      ret = VMDB_E_NO_MEMORY;
    }
  }
  if (h->tuples == 0 || h->schema == 0 || h->xrefs == 0 || h->mounts == 0 || h->connections == 0 ||
      h->callbackTree == 0) {
    ret = VMDB_E_NO_MEMORY;
  }
  if (ret == VMDB_S_OK) {
    char lockPath[SYNCWAITQ_PATH_SIZE];
    lockPath[0] = '\0';
    // An unnamed database passes an empty path to the lock. A named one builds the path from its
    // name, the attachment number and the address of the lock.
    if (name != NULL) {
      snprintf(lockPath, sizeof lockPath, "%s/dbMx%d.%p", name, (int)db->attachment,
               (void *)&h->lock);
    }
    if (!SyncRecMutex_Init(&h->lock, lockPath)) {
      ret = VMDB_E_FAIL;
    }
  }
  if (ret == VMDB_S_OK) {
    VmdbSchemaInfo root;
    memset(&root, 0, sizeof root);
    root.flags = VMDB_SCHEMA_FLAG_READ;
    root.type = VMDB_SCHEMA_NODE;
    // The root is declared as a readable node before VmdbDbDeclSchema adds its own declarations.
    VmdbResult r = VmdbAddSchema(db, "/", &root, FALSE);
    if (r < 0) {
      ret = r;
    }
  }
  if (ret == VMDB_S_OK) {
    ret = VmdbDbDeclSchema(db);
  }
  if (ret < 0) {
    VmdbDbDestroyHeader(db);
    return ret;
  }
  // The counter starts at 0 in the zeroed header, so the creator becomes attachment 0 and the next
  // handle that attaches becomes 1.
  db->attachment = __atomic_fetch_add(&h->attachCounter, 1, __ATOMIC_SEQ_CST);
  return VMDB_S_OK;
}

// The offset can be given to VmdbDb_InitHandle to open another handle on the same header; 0 means
// there is none.
MemOffset VmdbDb_GetHeaderOffset(const VmdbDb *db) {
  return db->header != NULL ? VmdbOffset(db, db->header) : 0;
}

// Makes a database in ordinary heap memory. The handle comes from the same allocator as the data
// and is marked as owned, which is why the last Vmdb_ReleaseDb frees it too.
VmdbResult Vmdb_AllocDb(VmdbDb **out) {
  *out = NULL;
  MemAllocator a;
  if (!MemAllocator_InitMalloc(&a)) {
    return VMDB_E_NO_MEMORY;
  }
  VmdbDb *db = (VmdbDb *)a.calloc(&a, 1, sizeof *db);
  if (db == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  VmdbDb_InitHandle(db, &a, NULL, 0, TRUE);
  VmdbResult ret = VmdbDb_CreateHeader(db, NULL);
  if (ret < 0) {
    a.free(&a, db);
    return ret;
  }
  // VmdbDb_InitHandle ran before there was a header and so could not count this handle.
  Vmdb_AddRefDb(db);
  *out = db;
  return VMDB_S_OK;
}

// The count lives in the shared header, so it covers all handles attached to it. The handle must
// have a header.
int32 Vmdb_AddRefDb(VmdbDb *db) {
  return (int32)__atomic_add_fetch(&db->header->refCount, 1, __ATOMIC_SEQ_CST);
}

// Returns the references left. At 0 it detaches the policy, destroys the header and, for an owned
// handle, frees the handle itself, so db must not be used after a return of 0.
int32 Vmdb_ReleaseDb(VmdbDb *db) {
  int32 left = (int32)__atomic_sub_fetch(&db->header->refCount, 1, __ATOMIC_SEQ_CST);
  if (left != 0) {
    return left;
  }
  // The count is put back to 1 for the teardown: a reference taken and dropped meanwhile goes from
  // 1 to 2 and back to 1, and can't start a second teardown.
  __atomic_store_n(&db->header->refCount, 1, __ATOMIC_SEQ_CST);
  VmdbDb_Lock(db);
  VmdbSecPolicy *policy = db->secPolicy;
  db->secPolicy = NULL;
  // VmdbDb_Unlock won't do here: secPolicy is already NULL, so it would leave the policy's lock
  // held. The mutex is released directly and the policy's lock just below.
  SyncRecMutex_Unlock(&db->header->lock);
  if (policy != NULL) {
    policy->lock(policy, FALSE);
    policy->release(policy);
  }
  VmdbDbDestroyHeader(db);
  if (db->ownsHandle) {
    // The allocator is part of the handle that is about to be wiped and freed, so a copy has to
    // make the last call.
    MemAllocator a = db->allocator;
    memset(db, 0, sizeof *db);
    a.free(&a, db);
  }
  return 0;
}

void Vmdb_FreeDb(VmdbDb *db) {
  if (db == NULL) {
    return;
  }
  if (db->secPolicy != NULL) {
    db->secPolicy->release(db->secPolicy);
  }
  if (db->header != NULL) {
    Vmdb_ReleaseDb(db);
  }
}

void Vmdb_DestroyAllCnx(VmdbDb *db) {
  if (vmdbCnxHooks == NULL || vmdbCnxHooks->destroy == NULL) {
    return;
  }
  vmdbCnxHooks->destroy(db, NULL);
}

// ---- The lock: the policy's lock always before the database mutex.

void VmdbDb_Lock(VmdbDb *db) {
  for (;;) {
    VmdbSecPolicy *policy = db->secPolicy;
    if (policy != NULL) {
      policy->lock(policy, TRUE);
    }
    VERIFY(SyncRecMutex_Lock(&db->header->lock));
    if (db->secPolicy == policy) {
      return;
    }
    if (policy == NULL) {
      // A policy was attached meanwhile: start again, taking its lock first.
      SyncRecMutex_Unlock(&db->header->lock);
      continue;
    }
    NOT_IMPLEMENTED();
  }
}

void VmdbDb_Unlock(VmdbDb *db) {
  // Read while the mutex is still held, since another thread may change secPolicy as soon as it is
  // released.
  VmdbSecPolicy *policy = db->secPolicy;
  SyncRecMutex_Unlock(&db->header->lock);
  if (policy != NULL) {
    policy->lock(policy, FALSE);
  }
}

VmdbSecPolicy *Vmdb_GetSecPolicy(VmdbDb *db) {
  return db->secPolicy;
}

// Attaches a policy once; NULL or a second policy is not supported. The policy's lock is taken
// before the mutex, as VmdbDb_Lock does, and the closing VmdbDb_Unlock gives back both because
// secPolicy is set by then.
VmdbResult Vmdb_SetSecPolicy(VmdbDb *db, VmdbSecPolicy *policy) {
  if (policy == NULL) {
    NOT_IMPLEMENTED();
  }
  policy->lock(policy, TRUE);
  VERIFY(SyncRecMutex_Lock(&db->header->lock));
  if (db->secPolicy != NULL) {
    NOT_IMPLEMENTED();
  }
  policy->addRef(policy);
  db->secPolicy = policy;
  VmdbDb_Unlock(db);
  return VMDB_S_OK;
}

uint32 Vmdb_GetCommitMode(VmdbDb *db) {
  return db->header->commitMode;
}

void Vmdb_SetCommitMode(VmdbDb *db, uint32 mode) {
  db->header->commitMode = mode;
}

void Vmdb_SetDebugLevel(VmdbDb *db, int32 level) {
  Log("Debug level changing: Old: %d : New: %d\n", db->header->debugLevel, level);
  db->header->debugLevel = level;
}

void Vmdb_SetCtxDebugLevel(VmdbCtx *ctx, int32 level) {
  Vmdb_SetDebugLevel(ctx->db, level);
}

void Vmdb_SetFailureHook(VmdbDb *db, VmdbFailureHook hook) {
  db->header->failureHook = (UPtr)hook;
}

void Vmdb_SetCtxFailureHook(VmdbCtx *ctx, VmdbFailureHook hook) {
  Vmdb_SetFailureHook(ctx->db, hook);
}

static uint32 VmdbDbTableSize(VmdbDb *db, MemOffset header) {
  PoolRbTree t;
  VmdbTree(db, header, &t);
  return PoolRbTree_Count(&t);
}

void Vmdb_DumpStats(VmdbDb *db, Bool verbose) {
  VmdbDb_Lock(db);
  VmdbDbHeader *h = db->header;
  Warning("\n*********************************************************\n");
  Warning("Vmdb tuples=%d schema=%d xrefs=%d subs=%d cnxs=%d\n",
          (int)VmdbDbTableSize(db, h->tuples), (int)VmdbDbTableSize(db, h->schema),
          (int)VmdbDbTableSize(db, h->xrefs), (int)VmdbDbTableSize(db, h->mounts),
          (int)VmdbDbTableSize(db, h->connections));
  int i = 1;
  for (VmdbCtxRecord *r = (VmdbCtxRecord *)VmdbMem(db, h->contexts); r != NULL;
       r = (VmdbCtxRecord *)VmdbMem(db, r->next), i++) {
    const char *name = VmdbText(db, r->name);
    Warning("Context(%2d)=0x%08x stmts=%-8d name=%s\n", i, (unsigned)VmdbOffset(db, r),
            (int)VmdbDbTableSize(db, r->ops), name != NULL ? name : "(null)");
    VmdbCtxDumpCallbacks(db, r, verbose);
  }
  VmdbDb_Unlock(db);
}

// Counts the entries of the schema or tuple table in the range of the path, which is first joined
// to the root. A path that can't be joined gives 0. The callback doesn't look at the present mark,
// so tombstones are not told apart from live tuples.
int32 Vmdb_CountNodes(VmdbDb *db, const char *path, Bool schema) {
  char p[VMDB_MAX_PATH];
  if (VmdbPath_Join("/", path, p) < 0) {
    return 0;
  }
  VmdbDb_Lock(db);
  int32 count = 0;
  VmdbForRange(db, schema ? db->header->schema : db->header->tuples, p,
               [&](const char *, PoolRbTreeNode *) {
                 count++;
                 return true;
               });
  VmdbDb_Unlock(db);
  return count;
}

// Calls fn under the lock with a VmdbTuple or, for schema, a VmdbSchemaNode. A negative return
// from fn ends the walk early, yet the result is still VMDB_S_OK, so a callback must report its
// own errors through data.
VmdbResult VmdbDb_ForEach(VmdbDb *db, const char *path, Bool schema, VmdbForEachFn fn, void *data) {
  VmdbDb_Lock(db);
  VmdbForRange(db, schema ? db->header->schema : db->header->tuples, path,
               [&](const char *key, PoolRbTreeNode *n) {
                 return fn(data, path, key, VmdbMem(db, VmdbNodeOffset(n))) >= 0;
               });
  VmdbDb_Unlock(db);
  return VMDB_S_OK;
}

// ---- Tuples

static void VmdbDbRemoveTupleRange(VmdbDb *db, const char *path, Bool keepPresent) {
  PoolRbTree t;
  VmdbTree(db, db->header->tuples, &t);
  size_t len = strlen(path);
  PoolRbTreeNode *n = PoolRbTree_LowerBound(&t, path);
  while (n != NULL && VmdbInRange(PoolRbTree_NodeKey(&t, n), path, len)) {
    // The successor is fetched first because the current node may be removed below.
    PoolRbTreeNode *next = PoolRbTree_Next(&t, n);
    VmdbTuple *tuple = (VmdbTuple *)VmdbMem(db, VmdbNodeOffset(n));
    if (keepPresent && tuple->present) {
      // From version 0 the next accepted change has sequence number 1, the same as for a path that
      // has no tuple.
      tuple->version = 0;
    } else {
      VmdbDbFreeTuple(db, VmdbNodeOffset(n));
      PoolRbTree_Remove(&t, n);
    }
    n = next;
  }
}

// Values are rewritten in place while they fit their block, so that a value
// that keeps changing does not leave a trail of holes in the heap.
static Bool VmdbDbStoreValue(VmdbDb *db, VmdbTuple *tuple, const char *value) {
  // Empty and NULL are both stored as no block at all, so they can't be told apart by the value;
  // the present mark shows whether the tuple is set.
  if (value == NULL || value[0] == '\0') {
    VmdbFreeText(db, tuple->value);
    tuple->value = 0;
    tuple->valueSize = 0;
    return TRUE;
  }
  size_t needed = strlen(value) + 1;
  if (tuple->value != 0 && needed <= tuple->valueSize) {
    memcpy(VmdbMem(db, tuple->value), value, needed);
    return TRUE;
  }
  // "hello" needs 6 bytes and gets 8, so later values of up to 7 characters fit in place.
  size_t size = (needed + 7) & ~(size_t)7; // what the heap hands out anyway
  char *copy = (char *)db->allocator.alloc(&db->allocator, size);
  if (copy == NULL) {
    return FALSE;
  }
  memcpy(copy, value, needed);
  // The old block goes only after the new one is filled, so a failed allocation leaves the value
  // as it was.
  VmdbFreeText(db, tuple->value);
  tuple->value = VmdbOffset(db, copy);
  // The size field has 16 bits. A block of 65536 bytes is recorded as 0, which makes the next
  // non-empty value take a new block instead of trusting a truncated size.
  tuple->valueSize = size <= 0xFFFF ? (uint16)size : 0;
  return TRUE;
}

// Writes one change without any checks; those belong to VmdbDbApplyChanges. A read does nothing.
// An unset with version 0 sweeps tombstones from the range and resets live versions, an unset of
// an array element removes its whole range, and anything else updates or creates a single tuple.
VmdbResult VmdbDb_ApplyTuple(VmdbDb *db, int kind, const char *path, uint64 version,
                             const char *value) {
  if (kind == VMDB_ACTION_READ) {
    return VMDB_S_OK;
  }
  VmdbDb_Lock(db);
  VmdbResult ret = VMDB_S_OK;
  if (kind == VMDB_ACTION_UNSET && version == 0) {
    VmdbDbRemoveTupleRange(db, path, TRUE);
  } else if (kind == VMDB_ACTION_UNSET && VmdbPath_IsArrayElem(path)) {
    VmdbDbRemoveTupleRange(db, path, FALSE);
  } else {
    PoolRbTree t;
    VmdbTree(db, db->header->tuples, &t);
    PoolRbTreeNode *n = PoolRbTree_Find(&t, path);
    VmdbTuple *tuple;
    if (n == NULL) {
      tuple = (VmdbTuple *)VmdbAlloc(db, sizeof *tuple);
      if (tuple == NULL || PoolRbTree_Insert(&t, path, VmdbOffset(db, tuple)) == NULL) {
        // The tuple may be NULL here or allocated but not inserted; VmdbFree accepts both.
        VmdbFree(db, tuple);
        VmdbDb_Unlock(db);
        return VMDB_E_NO_MEMORY;
      }
    } else {
      tuple = (VmdbTuple *)VmdbMem(db, VmdbNodeOffset(n));
    }
    // An unset leaves a tombstone that keeps only the version.
    const char *stored = kind == VMDB_ACTION_SET ? value : NULL;
    if (!VmdbDbStoreValue(db, tuple, stored)) {
      ret = VMDB_E_NO_MEMORY;
    } else {
      // Version and present mark move only once the value is stored, so a failed store doesn't
      // pass for an applied change. A tombstone at version 5 lets the path be set again with
      // sequence number 6, not 1.
      tuple->version = version;
      tuple->present = kind == VMDB_ACTION_SET;
    }
  }
  VmdbDb_Unlock(db);
  return ret;
}

void VmdbDb_RemoveSubtree(VmdbDb *db, const char *path) {
  VmdbDb_Lock(db);
  VmdbDbRemoveTupleRange(db, path, FALSE);
  VmdbDb_Unlock(db);
}

// ---- Change records

VmdbChange *VmdbChangeNew(VmdbDb *db, uint32 action, const char *path, const char *value,
                          Bool copy) {
  VmdbChange *c = (VmdbChange *)VmdbAlloc(db, sizeof *c);
  if (c == NULL) {
    return NULL;
  }
  c->action = action;
  if (copy) {
    c->path = VmdbDupText(db, path);
    c->value = VmdbDupText(db, value);
    // A NULL copy of the value is an error only if there was a value to copy.
    if (c->path == NULL || (value != NULL && c->value == NULL)) {
      VmdbFree(db, c->path);
      VmdbFree(db, c->value);
      VmdbFree(db, c);
      return NULL;
    }
  } else {
    c->path = (char *)path;
    c->value = (char *)value;
  }
  c->pathOffset = VmdbOffset(db, c->path);
  c->valueOffset = VmdbOffset(db, c->value);
  return c;
}

void VmdbChangeFreeList(VmdbDb *db, VmdbChange *list, Bool ownsTexts) {
  while (list != NULL) {
    VmdbChange *next = list->next;
    if (ownsTexts) {
      VmdbFree(db, list->path);
      VmdbFree(db, list->value);
    }
    VmdbFree(db, list);
    list = next;
  }
}

// ---- Mounts

// Keys equal every path of which they are a whole-component prefix (and the
// other way round): mounts never nest.
static int VmdbDbPrefixCompare(const char *a, const char *b) {
  size_t i = 0;
  while (a[i] != '\0' && a[i] == b[i]) {
    i++;
  }
  if ((a[i] == '\0' || b[i] == '\0') && i > 0 && a[i - 1] == '/') {
    return 0;
  }
  return (unsigned char)a[i] - (unsigned char)b[i];
}

// Walks the tree's nodes directly so that VmdbDbPrefixCompare decides the direction. Links are
// offsets from the allocator's base, and the sentinel ends a branch.
PoolRbTreeNode *VmdbDbPrefixFind(VmdbDb *db, MemOffset header, const char *path) {
  PoolRbTree t;
  VmdbTree(db, header, &t);
  if (PoolRbTree_Count(&t) == 0) {
    return NULL;
  }
  const uint8 *base = (const uint8 *)db->allocator.base;
  MemOffset nil = t.header->sentinel;
  MemOffset cur = t.header->root;
  while (cur != nil) {
    PoolRbTreeNode *n = (PoolRbTreeNode *)(base + cur);
    const char *key = (const char *)(base + n->key);
    int cmp = VmdbDbPrefixCompare(path, key);
    // A path above a mount also compares equal: "/vm/" meets the key "/vm/#1/", but the key is
    // longer, so the answer is NULL.
    if (cmp == 0) {
      // Only an entry at or above the path holds it.
      return strlen(key) <= strlen(path) ? n : NULL;
    }
    cur = cmp < 0 ? n->left : n->right;
  }
  return NULL;
}

// Finds the connection mounted at or above the path. localPath, if given, must have room for
// VMDB_MAX_PATH bytes and is written only on success. No reference is taken, so a caller that
// drops the lock must add one first.
VmdbCnx *VmdbDbFindMount(VmdbDb *db, const char *path, char *localPath) {
  PoolRbTreeNode *n = VmdbDbPrefixFind(db, db->header->mounts, path);
  if (n == NULL) {
    return NULL;
  }
  if (localPath != NULL) {
    PoolRbTree t;
    VmdbTree(db, db->header->mounts, &t);
    snprintf(localPath, VMDB_MAX_PATH, "%s", PoolRbTree_NodeKey(&t, n));
  }
  return (VmdbCnx *)VmdbMem(db, (MemOffset)n->value);
}

// ---- Applying change lists

static const char *VmdbDbOpName(uint32 action) {
  return action == VMDB_ACTION_SET     ? "Vmdb_Set"
         : action == VMDB_ACTION_UNSET ? "Vmdb_Unset"
                                       : "Vmdb_Get";
}

// Compares every change, reads included, with the stored tuple and stops at the first mismatch. At
// version 4 only sequence number 5 passes, so a transaction fails if another commit touched
// something it read or wrote. Values in the warnings go through VmdbDbShowValue.
static VmdbResult VmdbDbCheckVersions(VmdbDb *db, VmdbChange *changes) {
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    VmdbTuple *tuple = VmdbDbFindTuple(db, c->path);
    if (tuple != NULL) {
      if (c->seq == tuple->version + 1) {
        continue;
      }
      const char *current = tuple->present ? VmdbText(db, tuple->value) : "_UNSET_";
      if (current == NULL) {
        current = "";
      }
      current = VmdbDbShowValue(db, c->path, current);
      const char *newValue = VmdbDbShowValue(db, c->path, c->value != NULL ? c->value : "");
      uint32 was = (uint32)tuple->version;
      uint32 now = (uint32)c->seq;
      if (c->action == VMDB_ACTION_UNSET) {
        Warning("[Vmdb_Unset] Stale data for path: %s (current value '%s') [%d->%d]\n", c->path,
                current, (int)was, (int)now);
      } else {
        Warning("[%s] Stale data for path: %s (current value '%s' -> new value '%s') "
                "[%d->%d]\n",
                VmdbDbOpName(c->action), c->path, current, newValue, (int)was, (int)now);
      }
      return VMDB_E_STALE;
    }
    // Without a tuple the stored version counts as 0, so 1 is the only sequence number that fits.
    if (c->seq == 1) {
      continue; // an unknown path fails the schema check
    }
    for (VmdbChange *l = changes; l != NULL; l = l->next) {
      Warning("%d %s = %s [%d]\n", (int)l->action, l->path, VmdbDbShowValue(db, l->path, l->value),
              (int)(uint32)l->seq);
    }
    const char *newValue = VmdbDbShowValue(db, c->path, c->value != NULL ? c->value : "");
    int now = (int)(uint32)c->seq;
    if (c->action == VMDB_ACTION_UNSET) {
      Warning("[Vmdb_Unset] Stale data for path: %s (current value unset) [0->%d]\n", c->path, now);
    } else {
      Warning("[%s] Stale data for path: %s (current value is unset -> new value '%s') "
              "[0->%d]\n",
              VmdbDbOpName(c->action), c->path, newValue, now);
    }
    return VMDB_E_STALE;
  }
  return VMDB_S_OK;
}

// Requires a declared node for each path and a fitting type for each value that is set. The
// protection flags bind only changes from a publisher connection. On a check-only connection an
// unknown path is marked ignored, and applying and notifying skip it; elsewhere it fails the whole
// list.
static VmdbResult VmdbDbCheckSchema(VmdbDb *db, VmdbChange *changes, VmdbCnx *cnx) {
  Bool publisher = cnx != NULL && vmdbCnxHooks != NULL && vmdbCnxHooks->isPublisher(cnx);
  Bool checkOnly = cnx != NULL && vmdbCnxHooks != NULL && vmdbCnxHooks->isCheckOnly(cnx);
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    VmdbSchemaNode *node = VmdbDbSchemaOf(db, c->path);
    if (node != NULL) {
      // Indexed by the action number, so the order must follow the actions; the comparison with
      // VMDB_ACTION_UNSET keeps the index inside the table.
      static const uint32 bits[] = {VMDB_SCHEMA_FLAG_READ, VMDB_SCHEMA_FLAG_SET,
                                    VMDB_SCHEMA_FLAG_UNSET};
      if (publisher && c->action <= VMDB_ACTION_UNSET && (node->flags & bits[c->action]) == 0) {
        Warning("Attempt to violate field protection bit: %s\n", c->path);
        return VMDB_E_ACCESS_DENIED;
      }
      if (c->action == VMDB_ACTION_SET) {
        VmdbResult r = VmdbDbCheckDataType(db, node, c->path, c->value);
        if (r < 0) {
          return r;
        }
      }
      continue;
    }
    if (checkOnly) {
      c->ignored = 1;
      continue;
    }
    if (c->action == VMDB_ACTION_SET) {
      Warning("[Vmdb_Set] Setting unknown path: %s to %s\n", c->path,
              VmdbDbShowValue(db, c->path, c->value));
    } else if (c->action == VMDB_ACTION_UNSET) {
      Warning("[Vmdb_Unset] Unsetting unknown path: %s\n", c->path);
    } else {
      Warning("[Vmdb_Get] Reading unknown path: %s\n", c->path);
    }
    return VMDB_E_NOT_FOUND;
  }
  return VMDB_S_OK;
}

// Nothing is checked without a context or a policy, or for a context that carries the no-lock flag
// or the lowest privileged bit. Otherwise the policy may judge the list as a whole, and if it
// leaves the matter open each change is checked on its own.
static VmdbResult VmdbDbCheckChangeAccess(VmdbDb *db, VmdbChange *changes, VmdbCtx *ctx) {
  if (ctx == NULL || db->secPolicy == NULL || (ctx->record->flags & VMDB_CTX_NO_LOCK) != 0 ||
      (ctx->record->privileged & 1) != 0) {
    return VMDB_S_OK;
  }
  VmdbSecPolicy *policy = db->secPolicy;
  if (policy->checkChanges != NULL) {
    for (VmdbChange *c = changes; c != NULL; c = c->next) {
      // The links are repeated as offsets before the list goes to the policy.
      c->nextOffset = VmdbOffset(db, c->next);
    }
    VmdbResult r = policy->checkChanges(policy, VmdbText(db, ctx->record->user),
                                        ctx->record->cookies, changes);
    if (r == VMDB_S_OK || r == VMDB_E_ACCESS_DENIED) {
      return r;
    }
    // 1 is the policy's answer for undecided and leads to the checks one by one; any other result
    // breaks the contract.
    if (r != 1) {
      NOT_REACHED();
    }
  }
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    VmdbResult r = VmdbCtxCheckAccess(ctx, NULL, c->path, (int)c->action, c->value);
    if (r < 0) {
      return r;
    }
  }
  return VMDB_S_OK;
}

// A connection that serves a list may hand it to its owner process or poll
// thread, which needs the lock: the caller's hold is given up completely
// meanwhile, however deep (a commit holds it around the whole transaction end).
static uint32 VmdbDbUnlockAll(VmdbDb *db) {
  uint32 depth = 0;
  while (__atomic_load_n(&db->header->lock.owner, __ATOMIC_SEQ_CST) ==
         SyncRecMutex_CurrentThread()) {
    VmdbDb_Unlock(db);
    depth++;
  }
  return depth;
}

static void VmdbDbRelock(VmdbDb *db, uint32 depth) {
  while (depth-- > 0) {
    VmdbDb_Lock(db);
  }
}

// cnx is the connection the list arrived on, or NULL for a local one. An empty list succeeds at
// once. Nothing is stored or forwarded until all checks pass, and appliedHere becomes TRUE only
// when the list succeeded in this store.
VmdbResult VmdbDbApplyChanges(VmdbDb *db, VmdbChange *changes, VmdbCtx *ctx, VmdbCnx *cnx,
                              Bool copying, Bool *appliedHere) {
  if (appliedHere != NULL) {
    *appliedHere = FALSE;
  }
  if (changes == NULL) {
    return VMDB_S_OK;
  }
  VmdbDb_Lock(db);
  VmdbResult ret = VMDB_S_OK;
  VmdbCnx *serving = NULL;
  Bool applied = FALSE;
  char mountPath[VMDB_MAX_PATH];
  mountPath[0] = '\0';

  if (cnx != NULL && (vmdbCnxHooks == NULL || !vmdbCnxHooks->isRegistered(cnx))) {
    ret = VMDB_E_PIPE_BROKEN;
  }
  if (ret == VMDB_S_OK) {
    VmdbCnx *first = VmdbDbFindMount(db, changes->path, mountPath);
    for (VmdbChange *c = changes->next; c != NULL && ret == VMDB_S_OK; c = c->next) {
      // All paths must lie under the same mount or all under none. One path under a mount and one
      // outside it already count as a distributed commit.
      if (VmdbDbFindMount(db, c->path, NULL) != first) {
        Warning("Distributed commit between %s and %s\n", changes->path, c->path);
        ret = VMDB_E_DISTRIBUTED_COMMIT;
      }
    }
    // A list that came from the serving connection itself is not sent back to it but applied here.
    if (ret == VMDB_S_OK && first != NULL && first != cnx && vmdbCnxHooks != NULL) {
      serving = first;
      vmdbCnxHooks->addRef(serving);
    }
  }
  // Versions are checked here only if this store has the say: not when another connection serves
  // the paths, and not for a list from a connection that isn't a publisher. A non-NULL cnx implies
  // that the hooks exist, as the registration test has failed otherwise.
  if (ret == VMDB_S_OK && serving == NULL && (cnx == NULL || vmdbCnxHooks->isPublisher(cnx))) {
    ret = VmdbDbCheckVersions(db, changes);
  }
  if (ret == VMDB_S_OK) {
    ret = VmdbDbCheckSchema(db, changes, cnx);
  }
  if (ret == VMDB_S_OK) {
    ret = VmdbDbCheckChangeAccess(db, changes, ctx);
  }
  if (ret == VMDB_S_OK) {
    // The local mark of the first change decides for the whole list.
    if (serving == NULL || changes->local) {
      ret = VmdbDb_ApplyLocal(db, changes, ctx != NULL ? ctx->record : NULL);
      applied = TRUE;
    } else {
      std::string mount(mountPath);
      // From here to VmdbDbRelock other threads may change the database. The reference added to
      // serving covers this stretch, and it is given back only after the final unlock.
      uint32 held = VmdbDbUnlockAll(db);
      ret = vmdbCnxHooks->update(serving, db, mount.c_str(), changes,
                                 ctx != NULL ? ctx->record : NULL, copying);
      VmdbDbRelock(db, held);
      // A lost subscription is reported as stale data, the same result that a version conflict
      // gives.
      if (ret == VMDB_E_BAD_SUBSCRIPTION) {
        ret = VMDB_E_STALE;
      }
    }
  }
  VmdbDb_Unlock(db);
  if (serving != NULL) {
    vmdbCnxHooks->release(serving, db);
  }
  if (appliedHere != NULL && ret >= 0) {
    *appliedHere = applied;
  }
  return ret;
}

// Stores the list and then notifies, all under one hold of the lock, so no other thread sees it
// half applied. Each sequence number becomes the tuple's version, which the next version check
// builds on.
VmdbResult VmdbDb_ApplyLocal(VmdbDb *db, VmdbChange *changes, VmdbCtxRecord *committer) {
  VmdbDb_Lock(db);
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    if (c->action == VMDB_ACTION_READ || c->ignored) {
      continue;
    }
    VmdbResult r = VmdbDb_ApplyTuple(db, (int)c->action, c->path, c->seq, c->value);
    if (r < 0) {
      VmdbDb_Unlock(db);
      return r;
    }
  }
  VmdbDb_NotifyChanges(db, changes, committer);
  VmdbDb_Unlock(db);
  return VMDB_S_OK;
}

// First matches every effective change against the callback tree, then posts the contexts that
// have something to do. The committer is passed along to Cbtree_Collect.
void VmdbDb_NotifyChanges(VmdbDb *db, VmdbChange *changes, VmdbCtxRecord *committer) {
  VmdbDb_Lock(db);
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    if (c->action == VMDB_ACTION_READ || c->ignored) {
      continue;
    }
    if (c->action == VMDB_ACTION_UNSET && strstr(c->path, "/##") != NULL) {
      continue; // removing a command slot wakes nobody
    }
    if (Cbtree_Collect(db, c, committer) < 0) {
      // A failure ends the matching only; contexts already marked are still woken below.
      break;
    }
  }
  VmdbWQPool pool;
  VmdbWQPool_View(db, &pool);
  for (VmdbCtxRecord *r = (VmdbCtxRecord *)VmdbMem(db, db->header->contexts); r != NULL;
       r = (VmdbCtxRecord *)VmdbMem(db, r->next)) {
    // A record without a poll registration keeps its pending mark until it
    // registers one.
    if (!r->woken && (r->pending || r->waiting) && r->pollReg != 0) {
      r->pending = 0;
      r->woken = 1;
      VmdbWQPool_Post(&pool, (VmdbWQItem *)VmdbMem(db, r->pollReg));
    }
  }
  VmdbDb_Unlock(db);
}
