// The configuration database: a typed tree of text values addressed by path.
// A database holds its tuples, schema, contexts, registrations and queues in one
// allocator's memory (memAlloc.h), linked by 32-bit offsets, so that the same
// bytes can later live in a shared map. Everything goes through a context: a
// handle with a current path, an optional user, a transaction and callback
// registrations. Changes are collected in transactions and committed with a
// version check; committed changes reach the callbacks of watching contexts
// when their poll loop runs the dispatcher.
//
// Paths: components each ending in "/"; absolute paths begin with "/", relative
// ones resolve against the context's current path (leading ".." climbs); a
// resolved path has at most 253 characters and is passed in 254-byte buffers.
// "#" and "##" are array element templates in schema paths; elements are "#" or
// "##" followed by an id (lower-case hex of a per-database counter).
//
// Every operation returns a VmdbResult: 0 success, 1 "not found"/"false" where
// stated, negative codes of vmdbResult.h. Texts handed to callers are theirs to
// free: with free() when no allocator database was given, else with that
// database's allocator.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/memAlloc.h"
#include "lib/vmdb/vmdbPoll.h"
#include "lib/vmdb/vmdbResult.h"

#define VMDB_MAX_PATH 254

struct VmdbDbHeader;
struct VmdbCtx;
struct VmdbCnx;

typedef enum {
  VMDB_SCHEMA_NODE = 0,
  VMDB_SCHEMA_STR = 1,
  VMDB_SCHEMA_INT = 2,
  VMDB_SCHEMA_BOOL = 3,
  VMDB_SCHEMA_ENUM = 4,
  VMDB_SCHEMA_XREF = 5,
  VMDB_SCHEMA_ONEOF = 6,
  VMDB_SCHEMA_BIN = 7,
} VmdbSchemaType;

// Bits of a schema node's flags: what peers of a connection may do.
typedef enum {
  VMDB_SCHEMA_FLAG_READ = 1,
  VMDB_SCHEMA_FLAG_SET = 2,
  VMDB_SCHEMA_FLAG_UNSET = 4,
} VmdbSchemaFlags;

// Kinds of operation and change.
enum {
  VMDB_ACTION_READ = 0,
  VMDB_ACTION_SET = 1,
  VMDB_ACTION_UNSET = 2,
};

// One record of a change list. Records live in the database memory; the
// pointer fields serve the owning process, the offsets every attached one.
struct VmdbChange {
  VmdbChange *next;
  uint32 action;
  uint8 local;
  uint8 testAndSet;
  char *path;
  char *value;
  MemOffset nextOffset;
  MemOffset pathOffset;
  MemOffset valueOffset;
  uint64 seq;
  uint8 ignored;
  VmdbResult result;
  uint32 completionArg;
};

// A database security policy. Cookies are two words kept by the caller (per
// user with the context, per path with the stored value): a policy may rewrite
// them at every check and must accept any stale or zero value.
struct VmdbSecPolicy {
  VmdbSecPolicy *(*addRef)(VmdbSecPolicy *policy);
  void (*release)(VmdbSecPolicy *policy);
  void (*lock)(VmdbSecPolicy *policy, Bool lock);
  VmdbResult (*check)(VmdbSecPolicy *policy, const char *user, const char *path, int op,
                      const char *value, uint32 *userCookie, uint32 *pathCookie);
  // Optional: 0 allows the whole list, VMDB_E_ACCESS_DENIED refuses it, 1 asks
  // for the per-change check.
  VmdbResult (*checkChanges)(VmdbSecPolicy *policy, const char *user, uint32 *userCookie,
                             VmdbChange *changes);
};

// The schema record of one declared path (texts are plain pointers here).
struct VmdbSchemaInfo {
  uint32 flags;
  VmdbSchemaType type;
  char *defaultValue;
  char *xrefTarget;
  char **enumWords;
  int32 enumCount;
  char *aliasLink;
  char *aliasBase;
};

// The database handle, private to the process that holds it.
struct VmdbDb {
  MemAllocator allocator;
  VmdbSecPolicy *secPolicy;
  Bool ownsHandle;
  uint32 attachment;
  VmdbDbHeader *header;
};

typedef void (*VmdbFailureHook)(void);
typedef void (*VmdbCallbackFn)(void *cbData, void *cbId, VmdbChange *changes);
typedef void (*VmdbCompletionFn)(void *cbData, void *cbId, uint32 completionArg, VmdbResult result);
// Runs while Vmdb_WaitForValue waits; lowers *remainingMs by the time it took.
typedef void (*VmdbWaitFn)(int32 *remainingMs);
typedef VmdbResult (*VmdbWalkFn)(VmdbCtx *ctx, const char *path, void *data);
// Visitor of VmdbDb_ForEach: the entry is a tuple or a schema node record.
typedef int (*VmdbForEachFn)(void *data, const char *path, const char *entryPath,
                             const void *entry);

// Context parameters.
enum {
  VMDB_P_CALLBACK_FN = 1,
  VMDB_P_CALLBACK_CTX = 2,
  VMDB_P_NO_SELF_NOTIFY = 3,
  VMDB_P_WAIT_FN = 4,
  VMDB_P_NAME = 5,
  VMDB_P_PRIVILEGED = 6,
  VMDB_P_COMPLETION_FN = 7,
};

// Context allocation flags.
enum {
  VMDB_CTX_NO_LOCK = 1, // never takes the database lock: for code that holds it
};

// Clone selection bits.
enum {
  VMDB_CLONE_USER = 1,
  VMDB_CLONE_CALLBACKS = 2,
  VMDB_CLONE_PATH = 4,
  VMDB_CLONE_POLL = 8,
};

// Callback registration flags.
enum {
  VMDB_CB_SUBTREE = 1,
  VMDB_CB_CHANGE_LIST = 2,
  VMDB_CB_DEFERRABLE = 4,
};

// ---- Database and handle

VmdbResult Vmdb_AllocDb(VmdbDb **db);
void VmdbDb_InitHandle(VmdbDb *db, const MemAllocator *allocator, VmdbSecPolicy *policy,
                       MemOffset headerOffset, Bool ownsHandle);
VmdbResult VmdbDb_CreateHeader(VmdbDb *db, const char *name);
MemOffset VmdbDb_GetHeaderOffset(const VmdbDb *db);
int32 Vmdb_AddRefDb(VmdbDb *db);
int32 Vmdb_ReleaseDb(VmdbDb *db);
void Vmdb_FreeDb(VmdbDb *db);
void Vmdb_DestroyAllCnx(VmdbDb *db);
void VmdbDb_Lock(VmdbDb *db);
void VmdbDb_Unlock(VmdbDb *db);
VmdbSecPolicy *Vmdb_GetSecPolicy(VmdbDb *db);
VmdbResult Vmdb_SetSecPolicy(VmdbDb *db, VmdbSecPolicy *policy);
uint32 Vmdb_GetCommitMode(VmdbDb *db);
void Vmdb_SetCommitMode(VmdbDb *db, uint32 mode);
void Vmdb_SetDebugLevel(VmdbDb *db, int32 level);
void Vmdb_SetCtxDebugLevel(VmdbCtx *ctx, int32 level);
void Vmdb_SetFailureHook(VmdbDb *db, VmdbFailureHook hook);
void Vmdb_SetCtxFailureHook(VmdbCtx *ctx, VmdbFailureHook hook);
void Vmdb_DumpStats(VmdbDb *db, Bool verbose);
int32 Vmdb_CountNodes(VmdbDb *db, const char *path, Bool schema);

// ---- Schema

VmdbResult VmdbAddSchema(VmdbDb *db, const char *path, const VmdbSchemaInfo *info,
                         Bool compareOnly);
VmdbResult Vmdb_DeclareSchema(VmdbDb *db, const char *path, const VmdbSchemaInfo *info);
VmdbResult Vmdb_CompareSchema(VmdbDb *db, const char *path, const VmdbSchemaInfo *info);
VmdbResult Vmdb_DeclareAlias(VmdbDb *db, const char *path, const char *target);
VmdbResult Vmdb_SetSchemaFlags(VmdbDb *db, const char *path, uint32 flags);
// The copies are made with the database allocator: free with Vmdb_FreeSchemaInfo.
VmdbResult Vmdb_GetSchema(VmdbDb *db, const char *path, VmdbSchemaInfo *info);
void Vmdb_FreeSchemaInfo(VmdbDb *db, VmdbSchemaInfo *info);
Bool Vmdb_SchemaHasPath(VmdbDb *db, const char *path);
VmdbResult Vmdb_CheckSchemaFlags(VmdbDb *db, const char *path, uint32 bits);
VmdbResult VmdbDb_ForEach(VmdbDb *db, const char *path, Bool schema, VmdbForEachFn fn, void *data);

// ---- Schema declaration helpers (declaration path buffers are 254 bytes)

VmdbResult VmdbDecl_PathJoin(char *path, const char *name);
VmdbResult VmdbDecl_Enter(char *path, const char *name);
VmdbResult VmdbDecl_Leave(char *path);
VmdbResult VmdbDecl_Check(const char *file, int line, VmdbResult code);
// typeOrWords: a VmdbSchemaType, or (65536 and above) a NULL-terminated list of
// words that makes the node an ENUM.
VmdbResult VmdbDecl_Node(VmdbDb *db, const char *path, const char *name, uint32 flags,
                         UPtr typeOrWords, const char *defaultValue);
VmdbResult VmdbDecl_Xref(VmdbDb *db, const char *path, const char *name, uint32 flags,
                         const char *target);
VmdbResult VmdbDecl_Alias(VmdbDb *db, const char *path, const char *name, const char *target);
VmdbResult VmdbDecl_SetFlags(VmdbDb *db, const char *path, const char *name, uint32 flags);

#define VMDB_DECL_CHECK(code) VmdbDecl_Check(__FILE__, __LINE__, (code))

// ---- Paths (no context, no lock; outputs are 254-byte buffers, may alias inputs)

VmdbResult VmdbPath_Join(const char *base, const char *path, char *out);
VmdbResult VmdbPath_MakeRel(const char *base, const char *path, char *out);
VmdbResult VmdbPath_GetParent(const char *path, char *out);
VmdbResult VmdbPath_GetLeaf(const char *path, char *out);
VmdbResult VmdbPath_ToSchemaPath(const char *path, char *out);
VmdbResult VmdbPath_MatchPrefix(const char *path, const char *pattern, char *out);
Bool VmdbPath_IsArrayElem(const char *path);
Bool VmdbPath_IsCmdArrayElem(const char *path);

// ---- Contexts

VmdbResult Vmdb_AllocCtx(VmdbDb *db, VmdbCtx **ctx);
VmdbResult Vmdb_AllocUserCtx(VmdbDb *db, const char *user, VmdbCtx **ctx);
VmdbResult Vmdb_AllocCtxEx(VmdbDb *db, uint32 flags, const char *user, VmdbCtx **ctx);
VmdbResult Vmdb_CloneCtx(VmdbCtx *src, uint32 bits, VmdbCtx **ctx);
void Vmdb_FreeCtx(VmdbCtx *ctx);
VmdbDb *Vmdb_GetDb(VmdbCtx *ctx);
MemOffset Vmdb_GetCtxRecordOffset(VmdbCtx *ctx);
VmdbResult Vmdb_GetCurrentPath(VmdbCtx *ctx, char *out);
VmdbResult Vmdb_SetCurrentPath(VmdbCtx *ctx, const char *path);
// Function parameters travel as pointer-sized words.
VmdbResult Vmdb_SetCtxParam(VmdbCtx *ctx, int param, UPtr value);
VmdbResult Vmdb_GetCtxParam(VmdbCtx *ctx, int param, UPtr *value);
VmdbResult Vmdb_GetCtxUser(VmdbCtx *ctx, VmdbDb *allocDb, char **user);
VmdbResult Vmdb_PollRegisterFn(VmdbCtx *ctx, VmdbPoll *poll, VmdbPollCallback fn, UPtr data);
VmdbResult Vmdb_PollRegister(VmdbCtx *ctx, VmdbPoll *poll);
void Vmdb_PollUnregister(VmdbCtx *ctx);
VmdbResult Vmdb_DeferCallbacks(VmdbCtx *ctx, Bool raise);

// ---- Values

VmdbResult Vmdb_Get(VmdbCtx *ctx, const char *path, char *buf, int32 size);
VmdbResult Vmdb_AllocGet(VmdbCtx *ctx, VmdbDb *allocDb, const char *path, char **value);
VmdbResult Vmdb_Set(VmdbCtx *ctx, const char *path, const char *value);
VmdbResult Vmdb_SetEx(VmdbCtx *ctx, const char *path, const char *value);
VmdbResult Vmdb_SetIfChanged(VmdbCtx *ctx, const char *path, const char *value, Bool *changed);
VmdbResult Vmdb_Unset(VmdbCtx *ctx, const char *path);
VmdbResult Vmdb_LocalArrayUnset(VmdbCtx *ctx, const char *path, Bool force);
VmdbResult Vmdb_IsUnset(VmdbCtx *ctx, const char *path);
VmdbResult Vmdb_TestEqual(VmdbCtx *ctx, const char *path, const char *value);
VmdbResult Vmdb_GetInt64(VmdbCtx *ctx, const char *path, int64 *value);
VmdbResult Vmdb_GetInt(VmdbCtx *ctx, const char *path, int32 *value);
VmdbResult Vmdb_SetInt64(VmdbCtx *ctx, const char *path, int64 value);
VmdbResult Vmdb_SetInt(VmdbCtx *ctx, const char *path, int32 value);
VmdbResult Vmdb_SetIntIfChanged(VmdbCtx *ctx, const char *path, int32 value, Bool *changed);
VmdbResult Vmdb_GetBool(VmdbCtx *ctx, const char *path, Bool *value);
VmdbResult Vmdb_SetBool(VmdbCtx *ctx, const char *path, Bool value);
VmdbResult Vmdb_SetBoolIfChanged(VmdbCtx *ctx, const char *path, Bool value, Bool *changed);
VmdbResult Vmdb_GetBinary(VmdbCtx *ctx, const char *path, void *buf, uint32 *size);
VmdbResult Vmdb_SetBinary(VmdbCtx *ctx, const char *path, const void *bytes, uint32 length);

// ---- Arrays, enumeration and path forms (results relative to the current path,
// except Vmdb_GetAbsPath)

VmdbResult Vmdb_NewArrayIndex(VmdbCtx *ctx, const char *path, char *out);
VmdbResult Vmdb_GetFirstChild(VmdbCtx *ctx, const char *path, char *out);
VmdbResult Vmdb_GetNextSibling(VmdbCtx *ctx, const char *path, char *out);
VmdbResult Vmdb_GetParentPath(VmdbCtx *ctx, const char *path, char *out);
VmdbResult Vmdb_GetAbsPath(VmdbCtx *ctx, const char *path, char *out);
VmdbResult Vmdb_GetRelPath(VmdbCtx *ctx, const char *path, char *out);
VmdbResult Vmdb_GetArraySize(VmdbCtx *ctx, const char *path, int32 *count);
VmdbResult Vmdb_IsLastArrayElem(VmdbCtx *ctx, const char *path, Bool *last);
VmdbResult Vmdb_WalkTree(VmdbCtx *ctx, const char *path, VmdbWalkFn fn, void *data, Bool postOrder);
VmdbResult Vmdb_CheckSchemaPath(VmdbCtx *ctx, const char *path);
VmdbResult Vmdb_HoldsOnlyCmds(VmdbCtx *ctx, const char *path);

// ---- Waiting, access and commands

VmdbResult Vmdb_WaitForValue(VmdbCtx *ctx, const char *path, const char *value, Bool untilEqual,
                             int32 timeoutMs);
VmdbResult Vmdb_CheckAccess(VmdbCtx *ctx, const char *path, int kind);
// pair[0]: the connection's user, pair[1]: the command's user.
VmdbResult Vmdb_GetCmdAuthInfo(VmdbCtx *ctx, VmdbDb *allocDb, const char *path, char *pair[2]);
VmdbResult Vmdb_SetCmdAuthInfo(VmdbCtx *ctx, const char *path, char *const pair[2]);
VmdbResult Vmdb_SetCnxTag(VmdbCtx *ctx, const char *path, const char *value);
VmdbResult Vmdb_GetCnxTag(VmdbCtx *ctx, VmdbDb *allocDb, const char *path, char **value);
VmdbResult Vmdb_IsLocalCmd(const char *path);

// ---- Transactions and callbacks

VmdbResult Vmdb_BeginTransaction(VmdbCtx *ctx);
VmdbResult Vmdb_EndTransaction(VmdbCtx *ctx, Bool commit);
VmdbResult Vmdb_EndTransactionEx(VmdbCtx *ctx, Bool commit, uint32 completionArg);
Bool Vmdb_NotInTransaction(VmdbCtx *ctx);
VmdbResult Vmdb_RegisterCallback(VmdbCtx *ctx, const char *path, uint32 flags, void *cbId);
VmdbResult Vmdb_RegisterCompletionCallback(VmdbCtx *ctx, const char *path, uint32 flags,
                                           void *cbId);
VmdbResult Vmdb_UnregisterCallback(VmdbCtx *ctx, const char *path, void *cbId);
VmdbResult Vmdb_UnregisterCompletionCallback(VmdbCtx *ctx, const char *path, void *cbId);
int VmdbCtxDispatchCallbacks(VmdbCtx *ctx);
VmdbResult Vmdb_CopyTuples(VmdbCtx *src, VmdbCtx *dst, const char *srcPath, const char *dstPath);
VmdbResult Vmdb_CopySubtree(VmdbCtx *ctx, const char *srcPath, const char *dstPath);

// ---- Subtree copy and comparison, questions, predicates, binary text

VmdbResult Vmdb_CopyTree(VmdbCtx *src, VmdbCtx *dst, const char *srcPath, const char *dstPath);
VmdbResult Vmdb_CompareTree(VmdbCtx *first, VmdbCtx *second, const char *firstPath,
                            const char *secondPath);
// *answer is a new string (free()) or NULL.
VmdbResult Vmdb_GetAnswerText(VmdbCtx *ctx, char **answer);
Bool Vmdb_PathIsSchemaPath(VmdbCtx *ctx, const char *path, const char *schemaPath);
Bool Vmdb_PathIsSet(VmdbCtx *ctx, const char *path);

// Base64 as binary values store it. Encode: characters written (NUL excluded)
// or -1 when the buffer is too small. Decode: bytes written or -1.
int32 VmdbBase64_Encode(const void *bytes, uint32 count, char *text, uint32 size);
int32 VmdbBase64_Decode(const char *text, void *bytes, uint32 size);
Bool VmdbBase64_IsValid(const char *text);
uint32 VmdbBase64_DecodedLength(const char *text);
uint32 VmdbBase64_EncodedSize(uint32 count); // NUL included
