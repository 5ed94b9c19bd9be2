// Links and the extent interface. A link is one layer of a disk: one descriptor
// and the extents it lists, end to end in one address space of 512-byte sectors.
// Chains, links and extents are objects with a common header and a table of
// operations; a layer never looks inside an object of another layer, it calls the
// object's operations and keeps its own fields in the owner's area it reserved at
// the object's end.
//
// A request travels chain RWv -> link RWv -> extent RWv -> link RouteIO -> chain
// Dispatch -> link ExtentIO -> extent DoIO (or, for ranges a link does not hold,
// from the chain's Dispatch to the parent link's RWv). Every piece finishes its
// bytes on the request's IOTracker exactly once.
#pragma once

#include <cstddef>

#include "lib/disklib/diskLib.h"
#include "lib/misc/bitmap.h"
#include "lib/misc/iovector.h"

struct DataKey;
struct DataKeySet;
struct DiskDescriptor;
struct DiskChain;
struct DiskLink;
struct IOHooks;
struct KeySafeUserKeyList;

enum {
  DISKOBJ_CHAIN = 0,
  DISKOBJ_LINK = 1,
  DISKOBJ_EXTENT = 2,
};

// The first words of every chain, link and extent.
struct DiskObject {
  uint32 kind;
  uint32 allocSize;
  const void *ops;
  void *ownerArea; // its first word points back at the object
};

// Allocates objectSize bytes (which begin with a DiskObject) followed by a zeroed
// owner's area of ownerAreaSize bytes.
void *DiskObject_Alloc(uint32 kind, size_t objectSize, size_t ownerAreaSize, const void *ops);
void DiskObject_Free(void *object);

// Every extent back end's record begins with this.
struct DiskExtent {
  DiskObject hdr;
};

// The owner's area of an extent inside its link.
struct ExtentNode {
  DiskExtent *extent;
  uint32 access;
  ExtentNode *next;
  uint64 start;
  uint64 sectors;
};

// The completion record of one request, shared by all its pieces.
typedef void (*IOTrackerCallback)(void *data, DiskLibError status);
struct IOTracker {
  uint64 outstanding;
  DiskLibError status; // the most recent error, SUCCESS until then
  IOTrackerCallback callback;
  void *data;
  Bool freeWhenDone;
};

IOTracker *IOTracker_New(uint64 bytes, IOTrackerCallback callback, void *data, Bool freeWhenDone);
void IOTracker_Complete(IOTracker *tracker, uint64 bytes, DiskLibError status);
// Frees a tracker made with freeWhenDone FALSE (or one that never got its bytes).
void IOTracker_Free(IOTracker *tracker);
// The callback data of an AIO transfer of one piece; IOTracker_AioDone finishes the
// piece's bytes on the tracker and frees it.
void *IOTracker_NewAioContext(uint64 bytes, IOTracker *tracker);
void IOTracker_AioDone(void *data, void *token, uint64 bytes, AIOMgrError status);

// Presence values of a piece routed back by an extent.
enum {
  EXTENT_PRESENT = 0,
  EXTENT_ABSENT_USE_PARENT = 1,
  EXTENT_ABSENT = 2,
};

struct ExtentInfo {
  char *fileName;
  uint64 sectors;
  uint64 hostBytes;
  uint32 access;
  uint32 type;
  uint64 typeValue; // the grain size of a sparse extent; a content id for quarn legacy
  char *parentFileName;
  Bool ownsParentFileName;
};
void DiskLib_FreeExtentInfo(ExtentInfo *info); // NULL is fine

struct LegacyExtentInfo {
  uint32 numExtents;
  uint32 memberIndex;
  uint64 capacity;
  uint64 memberSize;
  uint32 cid;
  uint32 toolsVersion;
  uint32 virtualHWVersion;
  uint32 adapterType;
  uint32 hasParent;                 // readers test its low byte
  uint32 cylinders, heads, sectors; // without a parent
  uint32 parentCID;                 // with a parent
  char *parentFileName;
};

struct DiskLinkInfo {
  char *fileName;
  uint64 capacity;
  uint64 hostBytes;
  uint32 createType;
  char *parentHint;
  uint32 cid;
  uint32 parentCID;
  uint32 keyID;
  uint32 numExtents;
  ExtentInfo **extents;
  DataKey *dataKey;
  Bool hasKeys;
  Bool encryptedDescriptor;
  uint64 firstExtentValue;
};

// The extent interface: a name and 25 operations. A back end's table starts from
// ExtentOps_Defaults() and sets, by name, only the slots it does itself; every
// slot of such a table is set, so the callers call through any slot.
struct ExtentOps {
  const char *name;
  DiskLibError (*open)(uint32 flags, uint32 access, const char *fileSpec, const char *dir,
                       size_t ownerSize, uint64 start, uint64 sectors, DataKey *key,
                       DiskExtent **extent); // 1
  DiskLibError (*close)(DiskExtent *extent); // 2
  DiskLibError (*rwv)(DiskExtent *extent, DiskLink *link, DiskChain *chain, IOVector *piece,
                      IOTracker *tracker, IOHooks *hooks); // 3
  DiskLibError (*doIO)(DiskExtent *extent, DiskChain *chain, IOVector *piece,
                       IOTracker *tracker);                                   // 4
  DiskLibError (*validateCreateParam)(const DiskLibExtentCreateParam *param); // 5
  DiskLibError (*getSpaceNeeded)(const DiskLibExtentCreateParam *param, DiskLibSpaceNeeded **list,
                                 Bool *fits); // 6
  DiskLibError (*create)(const DiskLibExtentCreateParam *param, DataKey *key, uint64 start,
                         DiskLibProgress *progress);                                       // 7
  char *(*makeDescriptorLine)(const DiskLibExtentCreateParam *param, const char *dir);     // 8
  char *(*getFileSpec)(DiskExtent *extent);                                                // 9
  uint64 (*getDescriptorOffset)(const DiskLibExtentCreateParam *param);                    // 10
  DiskLibError (*getInfo)(DiskExtent *extent, ExtentInfo **info);                          // 11
  DiskLibError (*setInfo)(DiskExtent *extent, const ExtentInfo *info);                     // 12
  DiskLibError (*getFragmentation)(DiskExtent *extent, uint64 *fragmented, uint64 *total); // 13
  DiskLibError (*defragment)(DiskExtent *extent, IOTracker *tracker,
                             DiskLibProgress *progress); // 14
  DiskLibError (*shrink)(DiskExtent *extent, IOTracker *tracker, DiskLibProgress *progress,
                         Bool hasParent, uint32 flags);               // 15
  Bool (*getWorkSize)(int kind, DiskExtent *extent, uint64 *sectors); // 16
  DiskLibError (*check)(DiskExtent *extent, DiskLibCheckInfo *checkInfo,
                        void **result);                                            // 17
  DiskLibError (*repair)(DiskExtent *extent, void *result);                        // 18
  void (*freeCheckResult)(void *result);                                           // 19
  DiskLibError (*getLegacyInfo)(DiskExtent *extent, LegacyExtentInfo **info);      // 20
  DiskLibError (*setLegacyInfo)(DiskExtent *extent, const LegacyExtentInfo *info); // 21
  Bool (*poll)(DiskExtent *extent);                                                // 22
  DiskLibError (*setIOMode)(DiskExtent *extent, int mode);                         // 23
  void (*flushMetadata)(DiskExtent *extent);                                       // 24
  DiskLibError (*markAllocated)(DiskExtent *extent, uint64 grainSize, BitVector *bits,
                                uint64 *metadataSectors); // 25
};

static inline const ExtentOps *Extent_Ops(const DiskExtent *extent) {
  return static_cast<const ExtentOps *>(extent->hdr.ops);
}

static inline ExtentNode *Extent_Node(const DiskExtent *extent) {
  return static_cast<ExtentNode *>(extent->hdr.ownerArea);
}

// The shared defaults, one for each slot of the table. Open, DoIO and GetInfo
// answer NOTSUPPORTED and Close does nothing: a back end whose open can succeed
// sets all four itself.
DiskLibError ExtentDefaults_Open(uint32 flags, uint32 access, const char *fileSpec, const char *dir,
                                 size_t ownerSize, uint64 start, uint64 sectors, DataKey *key,
                                 DiskExtent **extent);
DiskLibError ExtentDefaults_Close(DiskExtent *extent);
// Routes the whole piece as present: the RWv of flat, zero, NBD and block-list.
DiskLibError ExtentDefaults_RouteWhole(DiskExtent *extent, DiskLink *link, DiskChain *chain,
                                       IOVector *piece, IOTracker *tracker, IOHooks *hooks);
// Finishes the piece's bytes on the tracker with NOTSUPPORTED.
DiskLibError ExtentDefaults_DoIO(DiskExtent *extent, DiskChain *chain, IOVector *piece,
                                 IOTracker *tracker);
DiskLibError ExtentDefaults_ValidateCreateParam(const DiskLibExtentCreateParam *param);
DiskLibError ExtentDefaults_GetSpaceNeeded(const DiskLibExtentCreateParam *param,
                                           DiskLibSpaceNeeded **list, Bool *fits);
DiskLibError ExtentDefaults_Create(const DiskLibExtentCreateParam *param, DataKey *key,
                                   uint64 start, DiskLibProgress *progress);
// Never asked of a back end that creates no descriptor lines.
char *ExtentDefaults_MakeDescriptorLine(const DiskLibExtentCreateParam *param, const char *dir);
char *ExtentDefaults_GetFileSpec(DiskExtent *extent);
// Never asked of a back end without an embedded descriptor.
uint64 ExtentDefaults_GetDescriptorOffset(const DiskLibExtentCreateParam *param);
DiskLibError ExtentDefaults_GetInfo(DiskExtent *extent, ExtentInfo **info);
DiskLibError ExtentDefaults_SetInfo(DiskExtent *extent, const ExtentInfo *info);
DiskLibError ExtentDefaults_GetFragmentation(DiskExtent *extent, uint64 *fragmented, uint64 *total);
DiskLibError ExtentDefaults_Defragment(DiskExtent *extent, IOTracker *tracker,
                                       DiskLibProgress *progress);
DiskLibError ExtentDefaults_Shrink(DiskExtent *extent, IOTracker *tracker,
                                   DiskLibProgress *progress, Bool hasParent, uint32 flags);
Bool ExtentDefaults_GetWorkSize(int kind, DiskExtent *extent, uint64 *sectors);
DiskLibError ExtentDefaults_Check(DiskExtent *extent, DiskLibCheckInfo *checkInfo, void **result);
DiskLibError ExtentDefaults_Repair(DiskExtent *extent, void *result);
void ExtentDefaults_FreeCheckResult(void *result);
// An extent without legacy headers: NOTSUPPORTED.
DiskLibError ExtentDefaults_GetLegacyInfo(DiskExtent *extent, LegacyExtentInfo **info);
DiskLibError ExtentDefaults_SetLegacyInfo(DiskExtent *extent, const LegacyExtentInfo *info);
// Nothing pending: FALSE.
Bool ExtentDefaults_Poll(DiskExtent *extent);
DiskLibError ExtentDefaults_SetIOMode(DiskExtent *extent, int mode);
void ExtentDefaults_FlushMetadata(DiskExtent *extent);
DiskLibError ExtentDefaults_MarkAllocated(DiskExtent *extent, uint64 grainSize, BitVector *bits,
                                          uint64 *metadataSectors);

// The table every back end starts from: each slot holds its shared default. It is
// a constant expression, so the tables built from it are set before any code runs.
constexpr ExtentOps ExtentOps_Defaults(void) {
  ExtentOps ops = {};
  ops.name = "";
  ops.open = ExtentDefaults_Open;
  ops.close = ExtentDefaults_Close;
  ops.rwv = ExtentDefaults_RouteWhole;
  ops.doIO = ExtentDefaults_DoIO;
  ops.validateCreateParam = ExtentDefaults_ValidateCreateParam;
  ops.getSpaceNeeded = ExtentDefaults_GetSpaceNeeded;
  ops.create = ExtentDefaults_Create;
  ops.makeDescriptorLine = ExtentDefaults_MakeDescriptorLine;
  ops.getFileSpec = ExtentDefaults_GetFileSpec;
  ops.getDescriptorOffset = ExtentDefaults_GetDescriptorOffset;
  ops.getInfo = ExtentDefaults_GetInfo;
  ops.setInfo = ExtentDefaults_SetInfo;
  ops.getFragmentation = ExtentDefaults_GetFragmentation;
  ops.defragment = ExtentDefaults_Defragment;
  ops.shrink = ExtentDefaults_Shrink;
  ops.getWorkSize = ExtentDefaults_GetWorkSize;
  ops.check = ExtentDefaults_Check;
  ops.repair = ExtentDefaults_Repair;
  ops.freeCheckResult = ExtentDefaults_FreeCheckResult;
  ops.getLegacyInfo = ExtentDefaults_GetLegacyInfo;
  ops.setLegacyInfo = ExtentDefaults_SetLegacyInfo;
  ops.poll = ExtentDefaults_Poll;
  ops.setIOMode = ExtentDefaults_SetIOMode;
  ops.flushMetadata = ExtentDefaults_FlushMetadata;
  ops.markAllocated = ExtentDefaults_MarkAllocated;
  return ops;
}

// The back-end tables.
extern const ExtentOps flatExtentOps;
extern const ExtentOps zeroExtentOps;
extern const ExtentOps quarnExtentOps;
extern const ExtentOps quarnSparseExtentOps;
extern const ExtentOps sparseExtentOps;
extern const ExtentOps vpcSparseExtentOps;
extern const ExtentOps vpcFlatExtentOps;
// The table of an extent type; NULL for a type without a back end.
const ExtentOps *Extent_OpsForType(uint32 type);

// The name an extent's file is written under in a descriptor of folder dir: its
// base name when it lies there, else its full path (a new string).
char *Extent_NameForDir(const char *path, const char *dir);

// Checks a file name taken from a descriptor before an extent opens it. Disks
// that are not device-backed (confined) keep their extents beside the
// descriptor: such a name must be relative, hold no ".." component and, with
// every symbolic link followed, name a regular file inside the descriptor's
// folder. Other disks may name devices, but never a FIFO, a socket or a folder,
// whose open would block or mean nothing. A name that does not exist passes (its
// open then fails). On success *openPath, when asked for, gets the path to open
// (a new string): for a confined extent whose name is a link, the link's target,
// so that the open can refuse links (AccessNoFollow). On failure *reason gets a
// constant text, and the path and reason become the library's last failure.
Bool Extent_NameIsSafe(const char *name, const char *dir, Bool confined, const char **reason,
                       char **openPath = NULL);

// An internal open flag: set by the descriptor layer for disks that are not
// device-backed, so that their extents may not leave the descriptor's folder.
#define DISKLIB_OPEN_CONFINED 0x10000

// The link's operation table: 30 slots (NULL is empty).
struct DiskLinkOps {
  const char *name;
  DiskLibError (*open)(const char *fileName, uint32 flags, size_t ownerSize,
                       KeySafeUserKeyList *keys, DataKeySet *keySet, DiskLink **link); // 1
  DiskLibError (*close)(DiskLink *link);                                               // 2
  DiskLibError (*routeIO)(DiskLink *link, DiskChain *chain, DiskExtent *extent, IOVector *piece,
                          IOTracker *tracker, int presence,
                          IOHooks *hooks); // 3
  DiskLibError (*rwv)(DiskLink *link, DiskChain *chain, IOVector *request, IOTracker *tracker,
                      IOHooks *hooks, Bool changeCID); // 4
  DiskLibError (*extentIO)(DiskLink *link, DiskChain *chain, DiskExtent *extent, IOVector *piece,
                           IOTracker *tracker);                         // 5
  DiskLibError (*validateCreateParam)(const DiskLibCreateParam *param); // 6
  DiskLibError (*getSpaceNeeded)(const DiskLibCreateParam *param, DiskLibSpaceNeeded **list,
                                 Bool *fits); // 7
  DiskLibError (*create)(const DiskLibCreateParam *param, Bool (*progress)(void *, uint64, uint64),
                         void *progressData); // 8
  DiskLibError (*grow)(DiskLink *link, const DiskLibExtentCreateParam *extents, uint32 count,
                       Bool replace, Bool (*progress)(void *, uint64, uint64),
                       void *progressData);                                            // 9
  void (*dump)(DiskLink *link);                                                        // 10
  Bool (*attach)(DiskLink *parent, DiskLink *child);                                   // 11
  DiskLibError (*getInfo)(DiskLink *link, DiskLinkInfo **info);                        // 12
  DiskLibError (*setInfo)(DiskLink *link, const DiskLinkInfo *info);                   // 13
  void (*freeInfo)(DiskLinkInfo *info);                                                // 14
  DiskLibError (*dbGet)(DiskLink *link, const char *key, char **value);                // 15
  DiskLibError (*dbSet)(DiskLink *link, const char *key, const char *value);           // 16
  DiskLibError (*getFragmentation)(DiskLink *link, uint64 *fragmented, uint64 *total); // 17
  DiskLibError (*defragment)(DiskLink *link, DiskLibProgress *progress, DiskLibCompletionCB cb,
                             void *cbData); // 18
  DiskLibError (*shrink)(DiskLink *link, DiskLibProgressCB progress, void *progressData,
                         DiskLibCompletionCB cb, void *cbData, uint32 flags);          // 19
  DiskLibError (*rekey)(DiskLink *link, DataKeySet *keySet, KeySafeUserKeyList *keys); // 20
  DiskLibError (*reencryptDescriptor)(DiskLink *link, KeySafeUserKeyList *keys);       // 21
  Bool (*getWorkSize)(int kind, DiskLink *link, uint64 *sectors);                      // 22
  char **(*dbGetKeys)(DiskLink *link);                                                 // 23
  DiskLibError (*check)(DiskLink *link, DiskLibCheckInfo *checkInfo, void **result);   // 24
  DiskLibError (*repair)(DiskLink *link, void *result);                                // 25
  void (*freeCheckResult)(void *result);                                               // 26
  Bool (*poll)(DiskLink *link);                                                        // 27
  DiskLibError (*setIOMode)(DiskLink *link, int mode);                                 // 28
  void (*flushMetadata)(DiskLink *link);                                               // 29
  DiskLibError (*getAllocationMap)(DiskLink *link, uint64 grainSize, BitVector *bits,
                                   uint64 *metadataSectors); // 30
};

struct DiskLink {
  DiskObject hdr;
  ExtentNode *extents;
  uint64 capacity;
  DiskDescriptor *desc;
  uint32 openFlags;
  Bool cidChanged;
  DataKey *dataKey;
  void *blklstHandle;
  // The changes to a text descriptor are kept in memory and written once, at the
  // close (a new disk being stamped with its final facts).
  Bool holdDescriptor;
};

static inline const DiskLinkOps *Link_Ops(const DiskLink *link) {
  return static_cast<const DiskLinkOps *>(link->hdr.ops);
}

extern const DiskLinkOps diskLinkOps;
extern const DiskLinkOps diskLinkBlklstOps;

DiskLibError DiskLinkOpen(const char *fileName, uint32 flags, size_t ownerSize,
                          KeySafeUserKeyList *keys, DataKeySet *keySet, DiskLink **link);
DiskLibError DiskLinkClose(DiskLink *link);
DiskLibError DiskLinkRouteIO(DiskLink *link, DiskChain *chain, DiskExtent *extent, IOVector *piece,
                             IOTracker *tracker, int presence, IOHooks *hooks);
DiskLibError DiskLinkRWv(DiskLink *link, DiskChain *chain, IOVector *request, IOTracker *tracker,
                         IOHooks *hooks, Bool changeCID);
DiskLibError DiskLinkExtentIO(DiskLink *link, DiskChain *chain, DiskExtent *extent, IOVector *piece,
                              IOTracker *tracker);
// Where a read lies that the link's own path would move with one transfer from one
// extent's file (a run of grains of a sparse extent, see Sparse_MapRead): TRUE with
// the file and the byte offset, and the caller moves it at once, without a request
// of its own. FALSE for every other read (and for one the link refuses): it takes
// DiskLinkRWv. Nothing changes either way.
Bool DiskLink_MapRead(DiskLink *link, const IOVector *v, AIOMgrHandle **aio, uint64 *offset);
DiskLibError DiskLinkValidateCreateParam(const DiskLibCreateParam *param);
DiskLibError DiskLinkGetSpaceNeeded(const DiskLibCreateParam *param, DiskLibSpaceNeeded **list,
                                    Bool *fits);
// TRUE when the link's create makes the extent's file: always, except for a flat
// extent over storage that exists already and for zero and quarn extents.
Bool DiskLink_ExtentMakesFile(const DiskLibExtentCreateParam *e);
DiskLibError DiskLinkCreate(const DiskLibCreateParam *param,
                            Bool (*progress)(void *, uint64, uint64), void *progressData);
DiskLibError DiskLinkGrow(DiskLink *link, const DiskLibExtentCreateParam *extents, uint32 count,
                          Bool replace, Bool (*progress)(void *, uint64, uint64),
                          void *progressData);
Bool Attach(DiskLink *parent, DiskLink *child);
DiskLibError DiskLinkGetInfo(DiskLink *link, DiskLinkInfo **info);
DiskLibError DiskLinkSetInfo(DiskLink *link, const DiskLinkInfo *info);
void DiskLinkFreeInfo(DiskLinkInfo *info);
// The content id a fresh write gives a link: the two halves of the processor's
// time-stamp counter, exclusive-ored.
uint32 DiskLink_NewCID(void);
// Check and repair of a link's extents: the result is a list of (extent, result)
// pairs, none when no extent found anything.
DiskLibError DiskLinkCheck(DiskLink *link, DiskLibCheckInfo *checkInfo, void **result);
DiskLibError DiskLinkRepair(DiskLink *link, void *result);
void DiskLinkFreeCheckResult(void *result); // NULL is fine
// Whole-link work: each extent in turn defragments or shrinks its share of the
// link; the completion gets the last error. Links opened without I/O or
// read-only have nothing to defragment (SUCCESS at once).
DiskLibError DiskLinkDefragment(DiskLink *link, DiskLibProgress *progress, DiskLibCompletionCB cb,
                                void *cbData);
DiskLibError DiskLinkShrink(DiskLink *link, DiskLibProgressCB progress, void *progressData,
                            DiskLibCompletionCB cb, void *cbData, uint32 flags);
DiskLibError DiskLinkRekey(DiskLink *link, DataKeySet *keySet, KeySafeUserKeyList *keys);
DiskLibError DiskLinkReencryptDescriptor(DiskLink *link, KeySafeUserKeyList *keys);
// A progress record over total sectors (0 counts as 1), a step of total / 1000.
DiskLibProgress *DiskLib_NewProgress(uint64 total, DiskLibProgressCB cb, void *data);
