// Internals of the database shared by its files and tests. Every record below
// except VmdbCtx lives in the database allocator's memory and links by 32-bit
// offsets from its base (0 is none), so the same bytes serve every process that
// maps them (docs/64bit.md rule 2); words that may hold addresses of the owning
// process (callback ids, function words) are pointer-sized (rule 3).
//
// Locking: the database lock (VmdbDb_Lock: the policy's lock first, then the
// header's recursive mutex) guards every table, record and list here. Callback
// functions run with neither held.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "lib/sync/syncRecMutex.h"
#include "lib/vmdb/poolRbTree.h"
#include "lib/vmdb/vmdb.h"

// ---- Stored records

struct VmdbTuple {
  MemOffset value; // 0: none (an empty value is stored as none)
  uint8 present;   // 0: a tombstone that keeps the version
  uint8 reserved;
  uint16 valueSize; // bytes the value's block holds, 0 when unknown

  uint64 version;
  uint32 pathCookie[2];
};

struct VmdbSchemaNode {
  uint32 flags;
  int32 type;
  MemOffset defaultValue;
  MemOffset xrefTarget; // relative to the node, without its final "/"
  MemOffset enumWords;  // array of enumCount text offsets
  int32 enumCount;
  MemOffset aliasLink; // from this node to the root of the aliased subtree
  MemOffset aliasBase; // from this node to the root of the alias copy
};

struct VmdbWQPoolState;

struct VmdbDbHeader {
  MemOffset tuples;       // path -> VmdbTuple
  MemOffset schema;       // schema path -> VmdbSchemaNode
  MemOffset xrefs;        // schema path of an XREF node -> fixed target text or 0
  MemOffset mounts;       // local mount path -> connection
  MemOffset connections;  // connection path -> connection
  MemOffset callbackTree; // PathTree of registrations
  MemOffset contexts;     // first VmdbCtxRecord
  MemOffset workQueue;    // VmdbWQPoolState
  uint64 arrayCounter;
  SyncRecMutex lock;
  MemOffset name;
  uint32 refCount;
  uint32 attachCounter;
  int32 debugLevel;
  UPtr failureHook;
  uint32 commitMode;
};

enum {
  VMDB_CTX_IDLE = 0,
  VMDB_CTX_DISPATCHING = 1,
  VMDB_CTX_DEAD = 2,
};

struct VmdbCtxRecord {
  MemOffset name;
  MemOffset currentPath;
  int32 deferCount;
  int32 dispatchDepth;
  uint32 state; // atomic exchange and compare-and-swap only
  MemOffset next;
  uint8 inTransaction;
  uint8 modified;
  uint8 noSelfNotify;
  uint8 waiting;
  MemOffset ops;       // tree header: path -> VmdbOp
  MemOffset callbacks; // first VmdbCbEntry, newest first
  uint8 woken;
  uint8 pending;
  uint8 reserved[2];
  MemOffset pollReg; // the work-queue item
  uint32 flags;
  uint32 privileged;
  uint32 cookies[2];
  MemOffset user;
};

struct VmdbOp {
  uint32 kind;
  MemOffset value;
  uint64 version; // the store must hold version - 1 at commit
  uint8 present;
  uint8 local;
  uint8 testAndSet;
};

struct VmdbCallback {
  UPtr id;
  uint32 flags;
  uint8 completion;
  uint8 pending;
  uint8 removed;
  uint8 reserved;
  MemOffset collected; // tree header: path -> VmdbCollected (flag 2 only)
};

// An entry of a context's registration list.
struct VmdbCbEntry {
  MemOffset callback;
  MemOffset path;
  uint32 pathLen;
  MemOffset next;
};

// A change a callback collected for one path.
struct VmdbCollected {
  uint32 action;
  MemOffset value;
  uint64 version;
  uint32 completionArg;
  int32 result;
};

// ---- The process's handle on a context

struct VmdbCtx {
  VmdbDb *db;
  VmdbCallbackFn callbackFn;
  VmdbCompletionFn completionFn;
  void *callbackData;
  VmdbWaitFn waitFn;
  VmdbPoll *dispatchPoll; // dispatch state: the poll object registered on
  UPtr dispatchItem;      // and the work-queue item (its address)
  Bool ownedByLibrary;
  VmdbCtxRecord *record;
};

// ---- Memory helpers

static inline void *VmdbMem(const VmdbDb *db, MemOffset off) {
  return MemAllocator_Ptr(&db->allocator, off);
}

static inline MemOffset VmdbOffset(const VmdbDb *db, const void *p) {
  return MemAllocator_Offset(&db->allocator, p);
}

static inline const char *VmdbText(const VmdbDb *db, MemOffset off) {
  return (const char *)VmdbMem(db, off);
}

void *VmdbAlloc(VmdbDb *db, size_t size); // zeroed
void VmdbFree(VmdbDb *db, void *p);
char *VmdbDupText(VmdbDb *db, const char *s); // NULL for NULL
MemOffset VmdbDupTextOffset(VmdbDb *db, const char *s);
void VmdbFreeText(VmdbDb *db, MemOffset off);
// Replaces *slot with a copy of s (none for NULL or, when emptyIsNone, "").
Bool VmdbReplaceText(VmdbDb *db, MemOffset *slot, const char *s, Bool emptyIsNone);

// A new empty path-ordered tree in the database memory; its header offset or 0.
MemOffset VmdbNewTree(VmdbDb *db);

static inline void VmdbTree(const VmdbDb *db, MemOffset header, PoolRbTree *tree) {
  PoolRbTree_Attach(tree, &db->allocator, header);
}

static inline MemOffset VmdbNodeOffset(const PoolRbTreeNode *node) {
  return (MemOffset)node->value;
}

// The exclusive end of a path's subtree range: its final "/" replaced by "0".
std::string VmdbRangeEnd(const char *path);
// The cross-reference form of a path seen from base (vmdbPath.cpp).
VmdbResult VmdbPathMakeXrefRel(const char *base, const char *path, char *out);
Bool VmdbInRange(const char *key, const char *path, size_t pathLen);

// Visits the entries of a table in a path's subtree range, in key order, while
// fn(key, node) answers true.
template <typename Fn>
void VmdbForRange(const VmdbDb *db, MemOffset header, const char *path, Fn fn) {
  PoolRbTree t;
  VmdbTree(db, header, &t);
  size_t len = strlen(path);
  for (PoolRbTreeNode *n = PoolRbTree_LowerBound(&t, path); n != NULL; n = PoolRbTree_Next(&t, n)) {
    const char *key = PoolRbTree_NodeKey(&t, n);
    if (!VmdbInRange(key, path, len) || !fn(key, n)) {
      break;
    }
  }
}

// ---- Database internals

VmdbSchemaNode *VmdbDbFindSchemaNode(VmdbDb *db, const char *schemaPath);
// Frees a schema node record with the texts and enumeration words it owns.
void VmdbSchemaFreeNode(VmdbDb *db, VmdbSchemaNode *node);
// The node of a concrete path's schema form.
VmdbSchemaNode *VmdbDbSchemaOf(VmdbDb *db, const char *path);
VmdbTuple *VmdbDbFindTuple(VmdbDb *db, const char *path);
VmdbResult VmdbDbCheckDataType(VmdbDb *db, const VmdbSchemaNode *node, const char *path,
                               const char *value);
// The text warnings may print for a value of the path: the value itself, or a
// mask for secrets (nodes peers may not read, names like password or key).
const char *VmdbDbShowValue(VmdbDb *db, const char *path, const char *value);
Bool VmdbDbIsSecretPath(VmdbDb *db, const char *path);
VmdbResult VmdbDbDeclSchema(VmdbDb *db);
void VmdbDbRunFailureHook(VmdbDb *db, int32 threshold);

VmdbResult VmdbDb_ApplyTuple(VmdbDb *db, int kind, const char *path, uint64 version,
                             const char *value);
void VmdbDb_RemoveSubtree(VmdbDb *db, const char *path);
VmdbResult VmdbDbApplyChanges(VmdbDb *db, VmdbChange *changes, VmdbCtx *ctx, VmdbCnx *cnx,
                              Bool copying, Bool *appliedHere);
VmdbResult VmdbDb_ApplyLocal(VmdbDb *db, VmdbChange *changes, VmdbCtxRecord *committer);
void VmdbDb_NotifyChanges(VmdbDb *db, VmdbChange *changes, VmdbCtxRecord *committer);
// The connection serving the mount that holds the path, or NULL; localPath (254
// bytes, may be NULL) gets the mount's local path.
// The entry of a path-prefix table (mounts, cross-references) whose key is the
// path or one of its ancestors.
PoolRbTreeNode *VmdbDbPrefixFind(VmdbDb *db, MemOffset header, const char *path);
VmdbCnx *VmdbDbFindMount(VmdbDb *db, const char *path, char *localPath);

// Change records in the database memory.
VmdbChange *VmdbChangeNew(VmdbDb *db, uint32 action, const char *path, const char *value,
                          Bool copy);
void VmdbChangeFreeList(VmdbDb *db, VmdbChange *list, Bool ownsTexts);

// What connections provide to the store; NULL until the connection module
// installs its table. The tables of mounts and connections hold the offset of
// the connection record (so that every attachment of a shared database finds
// it); operations that may have to reach the owner process or allocate take the
// caller's database handle.
struct VmdbCnxHooks {
  Bool (*isRegistered)(VmdbCnx *cnx);
  Bool (*isPublisher)(VmdbCnx *cnx);
  Bool (*isCheckOnly)(VmdbCnx *cnx);
  void (*addRef)(VmdbCnx *cnx);
  void (*release)(VmdbCnx *cnx, VmdbDb *db);
  VmdbResult (*update)(VmdbCnx *cnx, VmdbDb *db, const char *mountPath, VmdbChange *changes,
                       VmdbCtxRecord *committer, Bool async);
  // Every connection of the database when cnxPath is NULL.
  VmdbResult (*destroy)(VmdbDb *db, const char *cnxPath);
  const char *(*getUser)(VmdbCnx *cnx, VmdbDb *db);
  Bool (*setUser)(VmdbCnx *cnx, VmdbDb *db, const char *user);
  const char *(*getPath)(VmdbCnx *cnx);
  void (*noteSchema)(VmdbCnx *cnx, VmdbDb *db, const char *path);
};
extern const VmdbCnxHooks *vmdbCnxHooks;

// ---- Context internals

// Takes the database lock unless the context never locks.
class VmdbCtxLock {
 public:
  explicit VmdbCtxLock(VmdbCtx *ctx);
  ~VmdbCtxLock();
  VmdbCtxLock(const VmdbCtxLock &) = delete;
  VmdbCtxLock &operator=(const VmdbCtxLock &) = delete;

 private:
  VmdbDb *db_;
};

const char *VmdbCtxCurrentPath(VmdbCtx *ctx);
VmdbResult VmdbCtxResolve(VmdbCtx *ctx, const char *path, char *out);
// The absolute forms of a source path seen from src and a destination path
// seen from dst (copies and comparisons between contexts).
VmdbResult VmdbCtxAbsPaths(VmdbCtx *src, VmdbCtx *dst, const char *srcPath, const char *dstPath,
                           char *from, char *to);
// Under the lock.
VmdbResult VmdbCtxFollowXrefs(VmdbCtx *ctx, char *path);
VmdbResult VmdbCtxOneOfCheck(VmdbCtx *ctx, const char *path);
void VmdbCtxFinishFree(VmdbCtx *ctx);
VmdbResult VmdbCtxCheckAccess(VmdbCtx *ctx, VmdbTuple *tuple, const char *path, int kind,
                              const char *value);

// What a read saw.
struct VmdbReadValue {
  Bool null = TRUE;
  std::string text;
  void Set(const char *s) {
    null = s == NULL;
    text = s != NULL ? s : "";
  }
};

// The recorded operations (under the lock, after resolution, cross-reference
// following and the one-of check).
// The concrete path of the node that an alias copy at path stands for.
Bool VmdbCtxAliasTarget(VmdbDb *db, const VmdbSchemaNode *node, const char *path,
                        std::string *target);
VmdbOp *VmdbCtxFindOp(VmdbCtx *ctx, const char *path);
VmdbResult VmdbCtxReadOp(VmdbCtx *ctx, const char *path, VmdbReadValue *value);
VmdbResult VmdbCtxSetOp(VmdbCtx *ctx, const char *path, const char *value, Bool local);
VmdbResult VmdbCtxUnsetOp(VmdbCtx *ctx, const char *path, Bool local);
// The full read: resolve, follow, check, read (takes the lock).
VmdbResult VmdbCtxGet(VmdbCtx *ctx, const char *path, VmdbReadValue *value);
void VmdbCtxFreeOps(VmdbCtx *ctx);
// TRUE when a present value is stored or a set is pending at or below an array
// element (a pending unset of the element itself frees it).
Bool VmdbCtxElementTaken(VmdbCtx *ctx, const char *elem);
// Elements of an array node (concrete path ending in "/"), from the store and
// the open transaction, in byte order of their ids.
void VmdbCtxListElements(VmdbCtx *ctx, const char *arrayPath, const char *prefix,
                         std::vector<std::string> *elements);

// ---- Callbacks

void VmdbCtxRemoveAllCallbacks(VmdbCtx *ctx);
void VmdbCallbackFree(VmdbDb *db, VmdbCallback *cb);
// Records a change in a reached callback (flag 2 keeps the latest per path).
VmdbResult VmdbCallbackCollect(VmdbDb *db, VmdbCallback *cb, const VmdbChange *change);
void VmdbCtxDumpCallbacks(VmdbDb *db, VmdbCtxRecord *rec, Bool verbose);

// The callback path tree.
MemOffset Cbtree_Create(VmdbDb *db);
void Cbtree_Destroy(VmdbDb *db, MemOffset header);
Bool CbtreeInsert(VmdbDb *db, const char *path, VmdbCbEntry *entry, VmdbCtxRecord *rec);
Bool CbtreeRemove(VmdbDb *db, const char *path, VmdbCbEntry *entry);
void Cbtree_RemoveAll(VmdbDb *db, MemOffset firstEntry);
VmdbResult Cbtree_Collect(VmdbDb *db, const VmdbChange *change, VmdbCtxRecord *committer);
void Cbtree_Dump(VmdbDb *db);

// ---- Work-queue pool

struct VmdbWQItem;

// A user's view of a pool.
struct VmdbWQPool {
  MemAllocator allocator;
  Bool owned;
  uint32 attachment;
  VmdbWQPoolState *state;
};

// Pool state for a new database header.
VmdbResult VmdbWQPool_InitState(const MemAllocator *allocator, const char *name, uint32 attachment,
                                MemOffset *state);
void VmdbWQPool_FreeState(const MemAllocator *allocator, MemOffset state);
// A stand-alone pool that owns its state.
VmdbResult VmdbWQPool_Create(const MemAllocator *allocator, const char *name, uint32 attachment,
                             VmdbWQPool *pool);
void VmdbWQPool_Destroy(VmdbWQPool *pool);
void VmdbWQPool_View(VmdbDb *db, VmdbWQPool *pool);
VmdbResult VmdbWQPool_Register(VmdbWQPool *pool, VmdbPoll *poll, VmdbPollCallback fn, UPtr data,
                               VmdbWQItem **item);
VmdbResult VmdbWQPool_Unregister(VmdbWQPool *pool, VmdbWQItem *item);
VmdbResult VmdbWQPool_Post(VmdbWQPool *pool, VmdbWQItem *item);
VmdbResult VmdbWQPool_GetPoll(VmdbWQPool *pool, VmdbWQItem *item, VmdbPoll **poll);
