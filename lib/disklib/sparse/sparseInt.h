// Internals of the sparse back end shared by its files and their tests: the two
// on-disk headers, the open extent's record, the table caches, and the entries
// between the open/close, I/O, write-back, utility, check and create files.
//
// Offsets in headers and tables are sector numbers from the start of the file;
// integers are little-endian and the headers are packed. An extent is used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <list>
#include <sys/uio.h>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskLink.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the sparse headers are read and written in host order");

#define SPARSE_LOG "DISKLIB-SPARSE: "
#define SPUTIL_LOG "DISKLIB-SPUTIL: "
#define SPARSECHK_LOG "DISKLIB-SPARSECHK: "
#define LEGCHK_LOG "DISKLIB-LEGCHK: "

#define SPARSE_MAGIC 0x564D444Bu        // "KDMV"
#define LEGACY_SPARSE_MAGIC 0x44574F43u // "COWD"
#define SPARSE_MAX_VERSION 2

// Bits of the hosted header's flags.
enum {
  SPARSEFLAG_VALID_NEWLINE_DETECTOR = 0x1,
  SPARSEFLAG_USE_REDUNDANT = 0x2,
  SPARSEFLAG_ZERO_GRAINS = 0x4,
};

// Bits of the legacy header's flags.
enum {
  LEGACYFLAG_ROOT = 0x1,
  LEGACYFLAG_CHECKCAPABLE = 0x2,
  LEGACYFLAG_INCONSISTENT = 0x4,
  LEGACYFLAG_BIG = 0x8,
  LEGACYFLAG_VERSIONED = 0x10,
};

#define LEGACY_GTES_PER_GT 512u
#define LEGACY_HEADER_SECTORS 4u
#define LEGACY_DEFAULT_MEMBER_SIZE 0x3FF800u
// The value in place of a chain that means: nothing to read the rest of a grain from.
#define SPARSE_NO_CHAIN ((DiskChain *)(uintptr_t)0xDEADBEEF)

#pragma pack(push, 1)
struct SparseExtentHeader {
  uint32 magicNumber;
  uint32 version;
  uint32 flags;
  uint64 capacity;
  uint64 grainSize;
  uint64 descriptorOffset;
  uint64 descriptorSize;
  uint32 numGTEsPerGT;
  uint64 rgdOffset;
  uint64 gdOffset;
  uint64 overHead;
  uint8 uncleanShutdown;
  uint8 singleEndLineChar;  // '\n'
  uint8 nonEndLineChar;     // ' '
  uint8 doubleEndLineChar1; // '\r'
  uint8 doubleEndLineChar2; // '\n'
  uint8 pad[435];
};

struct LegacySparseHeader {
  uint32 magicNumber;
  uint32 version;
  uint32 flags;
  uint32 numSectors;
  uint32 grainSize;
  uint32 rootOffset;
  uint32 numRootEntries;
  uint32 freeSector;
  union {
    struct {
      uint32 cylinders;
      uint32 heads;
      uint32 sectors;
    } root;
    struct {
      char parentFileName[1024];
      uint32 parentGeneration;
    } child;
  } u;
  uint32 generation;
  char name[60];
  char description[512];
  uint32 savedGeneration;
  char driveType[8];
  uint32 diskNum;
  uint32 numDisks;
  uint32 totalCylinders;
  uint32 totalHeads;
  uint32 totalSectors;
  uint32 totalCapacity;
  uint32 sequenceNumber;
  uint32 singleCOWDiskSize;
  uint32 virtualHWVersion;
  uint32 toolsVersion;
  uint8 reserved[360];
};
#pragma pack(pop)

static_assert(sizeof(SparseExtentHeader) == 512, "hosted header is one sector");
static_assert(offsetof(SparseExtentHeader, uncleanShutdown) == 72, "hosted header layout");
static_assert(sizeof(LegacySparseHeader) == 2048, "legacy header is four sectors");
static_assert(offsetof(LegacySparseHeader, generation) == 1060, "legacy header layout");
static_assert(offsetof(LegacySparseHeader, savedGeneration) == 1636, "legacy header layout");
static_assert(offsetof(LegacySparseHeader, toolsVersion) == 1684, "legacy header layout");

// ----- Table caches -----

// Slot store: one table-sized buffer per slot; the marker stands for a table of
// zeros shared by every slot that holds only zeros.
#define GCACHE_ZERO_MARKER ((uint8 *)(uintptr_t)0xDEADBEEF)

struct GCache {
  uint32 numSlots;
  uint32 slotSize;
  std::vector<uint8 *> slots; // NULL absent, marker, or an own buffer
  uint8 *zeroTable;           // made on first need
};

struct GTCacheWaiter {
  uint32 gtIndex;
  void (*callback)(void *data);
  void *data;
};

// Slot states (the loaded byte): absent slots are 0 with no buffer.
enum {
  GTSLOT_READING = 0,
  GTSLOT_LOADED = 1,
};

// The table cache holds at most a bounded number of own buffers: the sparse
// layer trims it before it reads another table in, taking back loaded tables
// that nothing waits for and that it may let go (clean ones, or dirty ones it has
// written first), the least recently used first (a clock over the buffers).
struct GTCache {
  GCache store;
  uint32 numSlots;
  std::vector<uint8> loaded;
  std::list<GTCacheWaiter> waiters; // oldest first
  std::vector<uint32> ring;         // the slots that hold an own buffer
  std::vector<uint32> ringPos;      // where each of those stands in ring
  std::vector<uint8> used;          // looked at since the clock last passed
  size_t hand;
  uint32 keepAll; // while not 0 nothing is taken back
};

enum GTLookup {
  GTLOOKUP_ABSENT = 0,
  GTLOOKUP_READING = 1,
  GTLOOKUP_LOADED = 2,
};

void *SparseAlignedAlloc(size_t bytes); // zeroed, 4096-aligned; free()
Bool Sparse_IsZero(const void *buf, size_t n);

void GCache_Init(GCache *c, uint32 numSlots, uint32 slotSize);
void GCache_Destroy(GCache *c);
Bool GCache_Present(const GCache *c, uint32 i);

void GTCache_Init(GTCache *c, uint32 numSlots, uint32 slotSize);
void GTCache_Destroy(GTCache *c);
// Slot i gets a fresh zeroed buffer (replacing whatever it held).
uint32 *GTCache_NewTable(GTCache *c, uint32 i);
// Slot i becomes absent again.
void GTCache_Drop(GTCache *c, uint32 i);
const uint32 *GTCache_TableForReading(GTCache *c, uint32 i);
uint32 *GTCache_TableForWriting(GTCache *c, uint32 i);
uint32 GTCache_Entry(GTCache *c, uint32 i, uint32 j);
void GTCache_SetEntry(GTCache *c, uint32 i, uint32 j, uint32 value);
void GTCache_Compress(GTCache *c, uint32 i);
Bool GTCache_IsLoaded(const GTCache *c, uint32 i);
void GTCache_SetLoaded(GTCache *c, uint32 i, Bool loaded);
GTLookup GTCache_State(const GTCache *c, uint32 i);
// Entry j of table i when the table is loaded (what GTCache_State and
// GTCache_Entry give together, in one call): TRUE with the entry, FALSE when the
// table is absent or still being read.
Bool GTCache_LoadedEntry(GTCache *c, uint32 i, uint32 j, uint32 *entry);
void GTCache_AddWaiter(GTCache *c, uint32 i, void (*callback)(void *), void *data);
Bool GTCache_HasWaiters(const GTCache *c, uint32 i);
// Runs the waiters of a loaded slot, oldest first.
void GTCache_RunWaiters(GTCache *c, uint32 i);
// Takes the waiters of slot i out, oldest first, whatever its state.
std::vector<GTCacheWaiter> GTCache_TakeWaiters(GTCache *c, uint32 i);
// Own table buffers held now.
uint32 GTCache_Resident(const GTCache *c);
// Takes back loaded tables without waiters until at most target buffers remain,
// asking mayDrop (which may write the table first) for each; FALSE when it could
// not get that low.
Bool GTCache_Trim(GTCache *c, uint32 target, Bool (*mayDrop)(void *data, uint32 i), void *data);

// ----- The open extent -----

struct DirtySet {
  std::vector<uint8> marks;
  uint32 count;
  uint32 lowest; // numGTs - 1 while none is set
};

enum {
  GTPOLICY_NODELAY = 0,
  GTPOLICY_DELAYTOFLUSH = 1,
  GTPOLICY_DELAYTOGTCHANGE = 2,
  GTPOLICY_DELAYTONCHANGES = 3,
  GTPOLICY_PERIODIC = 4,
};

struct GrainMetadata {
  uint32 numGTEsPerGT;
  uint64 grainSize;
  uint32 gtBytes;
  std::vector<uint32> gd; // the GD cache
  GTCache gtCache;
  uint64 gdOffset;
  DirtySet dirty[2]; // GT side, RGT side
  int64 lastGT;
  uint32 changes;
  uint32 maxChanges;
  uint32 gtPolicy;
  uint32 rgtPolicy;
  uint32 numGTs;
  Bool sharesBudget; // counted among the caches of the table budget
};

struct SparseAllocation;

struct SparseExtent {
  DiskExtent hdr;
  char *path;
  char *dir;
  AIOMgrHandle *aio;
  uint64 allocEnd; // the file size in sectors; grains and tables are appended here
  uint64 start;
  uint64 descSectors; // what the descriptor gives the extent; 0 for a direct open and
                      // during the open's own check
  GrainMetadata *gm;
  SparseExtentHeader *header;
  LegacySparseHeader *legacy;
  uint32 openFlags;
  uint64 diskCapacity;
  DataKey *key;
  // A table write that failed: later writes and the next flush report it until a
  // flush has written every table again.
  DiskLibError metaError;
  std::list<SparseAllocation *> *allocations; // in flight, newest first
};

static inline Bool Sparse_IsHosted(const SparseExtent *se) {
  return se->header != NULL;
}

// Geometry of the tables of an extent (from its header).
struct SparseGeometry {
  uint32 numGTEsPerGT;
  uint64 grainSize;
  uint32 numGDEs;
  uint64 gdSectors;
  uint64 gtSectors;
};
// FALSE when the header's numbers cannot describe tables (zero or absurd sizes).
Bool Sparse_Geometry(const SparseExtent *se, SparseGeometry *g);
uint64 Sparse_Capacity(const SparseExtent *se);
uint64 Sparse_CeilDiv(uint64 a, uint64 b);

// ----- Headers and synchronous transfers -----

DiskLibError SparseUtil_ReadHeader(AIOMgrHandle *aio, uint64 sector, SparseExtentHeader *h);
DiskLibError SparseUtil_ReadLegacyHeader(AIOMgrHandle *aio, LegacySparseHeader *h, Bool *present);
DiskLibError SparseUtil_WriteHeader(SparseExtent *se);
DiskLibError SparseUtil_Transfer(AIOMgrHandle *aio, uint64 bytes, Bool write, void *buf,
                                 uint64 offset);
DiskLibError SparseUtil_TransferV(AIOMgrHandle *aio, uint64 bytes, Bool write,
                                  const struct iovec *entries, int count, uint64 offset);
DiskLibError SparseUtil_RWDirectory(SparseExtent *se, Bool write, Bool redundant, void *buf);
DiskLibError SparseUtil_RWTables(SparseExtent *se, Bool write, uint64 sector, uint32 count,
                                 void *buf);
DiskLibError SparseUtil_SetEntry(SparseExtent *se, uint32 gdIndex, uint32 gtIndex, uint32 value);
typedef void (*SparseGTECallback)(SparseExtent *se, uint32 gdIndex, uint32 gtIndex, uint32 *table,
                                  void *data);
DiskLibError SparseUtil_ForEachGTE(SparseExtent *se, Bool useCache, SparseGTECallback cb,
                                   void *data);
void SparseUtil_DumpLegacyHeader(const char *path, const LegacySparseHeader *h);
void SparseUtil_DumpDirectory(const uint32 *entries, uint32 count);
void SparseUtil_DumpTable(uint32 index, uint64 sector, const uint32 *entries, uint32 count);
void SparseUtil_DumpExtent(SparseExtent *se);
void Sparse_FillLegacyHeader(LegacySparseHeader *h, const DiskLibExtentCreateParam *p);
void Sparse_FillHostedHeader(SparseExtentHeader *h, uint64 capacity, uint64 grainSize,
                             uint64 descriptorSize, uint32 numGTEsPerGT, Bool redundant);

// ----- Write-back -----

void Sparse_InitPolicies(GrainMetadata *gm, int mode);
void Sparse_WriteBack(SparseExtent *se, uint32 t);
DiskLibError Sparse_FlushAll(SparseExtent *se, Bool poll);
Bool Sparse_Poll(DiskExtent *extent);
DiskLibError Sparse_SetIOMode(DiskExtent *extent, int mode);
void Sparse_FlushMetadata(DiskExtent *extent);
// Writes table t (and its redundant copy) now if it is dirty; TRUE when the file
// holds it afterwards.
Bool Sparse_WriteTableNow(SparseExtent *se, uint32 t);
// Makes room in the extent's table cache before another table is read in: every
// open extent's cache together stays within a fixed budget (each keeps a few
// tables at least).
void Sparse_TrimTables(SparseExtent *se);
// The number of tables one extent may hold now, and the count of extents sharing
// the budget (changed by open and close).
uint32 Sparse_TableLimit(const GrainMetadata *gm);
void Sparse_CountTableCache(int delta);

// ----- I/O -----

// The internal form of RWv: with a route, each run goes to it instead of the link.
struct SparseRoute {
  void (*fn)(IOVector *run, SparseExtent *se, IOTracker *tracker, int presence, SparseRoute *route);
  void *data;
};
DiskLibError Sparse_RWv(DiskExtent *extent, DiskLink *link, DiskChain *chain, IOVector *piece,
                        IOTracker *tracker, IOHooks *hooks);
DiskLibError Sparse_RWvInternal(SparseExtent *se, DiskLink *link, DiskChain *chain, IOVector *piece,
                                IOTracker *tracker, IOHooks *hooks, SparseRoute *route);
DiskLibError Sparse_DoIO(DiskExtent *extent, DiskChain *chain, IOVector *piece, IOTracker *tracker);
void Sparse_FreeAllocations(SparseExtent *se);

// ----- Creation -----

DiskLibError Sparse_ValidateCreateParam(const DiskLibExtentCreateParam *p);
DiskLibError Sparse_GetSpaceNeeded(const DiskLibExtentCreateParam *p, DiskLibSpaceNeeded **list,
                                   Bool *fits);
DiskLibError Sparse_Create(const DiskLibExtentCreateParam *p, DataKey *key, uint64 start,
                           DiskLibProgress *progress);
char *Sparse_MakeDescriptorLine(const DiskLibExtentCreateParam *p, const char *dir);
uint64 Sparse_GetDescriptorOffset(const DiskLibExtentCreateParam *p);
uint64 Sparse_NewFileSectors(const DiskLibExtentCreateParam *p);

// ----- Defragmentation, shrinking and allocation reports -----

DiskLibError Sparse_GetFragmentation(DiskExtent *extent, uint64 *fragments, uint64 *allocated);
DiskLibError Sparse_MarkAllocated(DiskExtent *extent, uint64 blockSize, BitVector *bits,
                                  uint64 *metadataSectors);
DiskLibError Sparse_Defragment(DiskExtent *extent, IOTracker *tracker, DiskLibProgress *progress);
DiskLibError Sparse_Shrink(DiskExtent *extent, IOTracker *tracker, DiskLibProgress *progress,
                           Bool hasParent, uint32 flags);
// dst continues with src's file: its AIO handle, allocation end, open flags,
// tables and headers; src's record is freed.
void Sparse_TakeOver(SparseExtent *dst, SparseExtent *src);
// The extent keeps its name but can do no more I/O (NOIO).
void Sparse_DropMetadata(SparseExtent *se);

// ----- Checks -----

// Hosted form.
DiskLibError SparseCheck_Hosted(SparseExtent *se, DiskLibCheckInfo *info, void **result);
DiskLibError SparseCheck_HostedRepair(SparseExtent *se, void *result);
void SparseCheck_HostedFree(void *result);
// Legacy form.
DiskLibError SparseCheck_Legacy(SparseExtent *se, DiskLibCheckInfo *info, void **result);
DiskLibError SparseCheck_LegacyRepair(SparseExtent *se, void *result);
void SparseCheck_LegacyFree(void *result);
