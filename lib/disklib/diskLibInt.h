// Internals of the disk library shared by its files and tests: the handle that a
// chain carries as its owner's area, and the library's shared state.
#pragma once

#include <string>

#include "lib/disklib/diskLib.h"
#include "lib/misc/growBuf.h"

struct DiskChain;
struct DataCache;

// The owner's area of an open disk's chain.
struct DiskHandle {
  DiskChain *chain; // back pointer: the first word of every owner's area
  uint32 openFlags;
  uint32 numIOs;
  uint32 numSplitIOs;
  uint32 numMergedIOs;
  DataCache *cache;
  PoolCtx requestPool;
  DiskHandle *next;
};

// Bytes of the shared zero buffer that reads of absent ranges point into.
#define DISKLIB_ZERO_BUFFER_SIZE 0xA0000u

Bool DiskLib_IsInitialized(void);
// The library's shared, never-written zero buffer.
const void *DiskLib_ZeroBuffer(void);
// The disk a chain belongs to.
DiskHandle *DiskLib_HandleOfChain(DiskChain *chain);

// The space check of a create: TOOBIGFORFS when a file is too large for its file
// system, NOSPACE when a file system lacks the sectors (plus the safety margin).
DiskLibError DiskLib_CheckSpace(const DiskLibCreateParam *param);
// The request the disk handle hands to the chain: the path below the data cache.
DiskLibError DiskLib_ChainRWv(DiskHandle *handle, IOVector *v, DiskLibCompletionCB cb,
                              void *cbData);
// Lets every link of the handle's chain finish what it has outstanding.
void DiskLib_Drain(DiskHandle *handle);
// Puts the handle back on the open-disk list / takes it off (the attach of two
// open disks moves handles).
void DiskLib_AddOpenHandle(DiskHandle *handle);
void DiskLib_RemoveOpenHandle(DiskHandle *handle);
// The extents of a legacy sparse child (no whole-cylinder rounding, headers not
// marked root), without the stamp of a new base disk.
DiskLibError DiskLib_CreateLegacyChild(DiskLibCreateParam *param);
// Copies what the source's chain holds into the open destination through the
// chain's copy (ranges no source link holds are left to the destination's
// parent, or zeros without one), gives the destination's top link the content
// id cid and closes the destination.
DiskLibError DiskLib_CloneChain(DiskHandle *source, DiskHandle *dest, DiskLibProgressCB progress,
                                void *progressData, uint32 cid);
// The size of the request records of a handle's request pool.
uint32 DiskLib_RequestSize(void);
// One sector range as a new one-entry vector over buf (the placeholder base for a
// range without data); IOVector_Free releases it.
IOVector *DiskLib_NewVector(Bool read, uint64 start, uint64 sectors, void *buf);
// A new write of zeros over the range, its entries in the shared zero buffer.
IOVector *DiskLib_NewZeroWrite(uint64 start, uint64 sectors);
// The folder of a path ("" when it has none) and its last component.
std::string DiskLibDirOf(const std::string &path);
std::string DiskLibBaseOf(const std::string &path);
// Whether an owner of this process holds path (see DiskLibOwner): the library's
// opens of such a file take no lock of their own.
Bool DiskLib_IsOwnedFile(const char *path);
// Writes the journal of a grow of the disk descriptor beside it, synced, before
// the grow changes a file: the files it will add and those it will lengthen with
// their lengths now (NULL-terminated lists). *journal gets its name; the grow
// removes it when done.
DiskLibError DiskLib_WriteGrowJournal(const char *descriptor, const char *const *newFiles,
                                      const char *const *grownFiles, const uint64 *oldBytes,
                                      char **journal);
