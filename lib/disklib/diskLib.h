// The disk library: the one entry to virtual disks. A disk is opened by name into
// a DiskHandle (a chain of links from the named disk down to its base), read and
// written in 512-byte sectors, queried and closed. Every operation of the library
// and of the layers under it answers a DiskLibError: the code in the low byte
// (success exactly when it is 0) and a detail above it.
//
// Strings and records handed out are the caller's to free with the function
// named beside them. The settings block's string words and pointer words are
// pointer-sized (docs/64bit.md rule 1).
#pragma once

#include <sys/uio.h>

#include "lib/aiomgr/aiomgr.h"
#include "lib/misc/basicTypes.h"
#include "lib/misc/iovector.h"

typedef uint32 DiskLibError;

enum DiskLibErrorCode {
  DISKLIBERR_SUCCESS = 0,
  DISKLIBERR_INVAL = 1,
  DISKLIBERR_NOINIT = 2,
  DISKLIBERR_ASYNC = 3,
  DISKLIBERR_NOIO = 4,
  DISKLIBERR_PARTIALCHAIN = 5,
  DISKLIBERR_RDONLY = 6,
  DISKLIBERR_IOMGR = 7,
  DISKLIBERR_FILEIO = 8,
  DISKLIBERR_SYSTEM = 9,
  DISKLIBERR_CRYPTO = 10,
  DISKLIBERR_KEYSAFE = 11,
  DISKLIBERR_TOOBIGFORFS = 12,
  DISKLIBERR_NOSPACE = 13,
  DISKLIBERR_NEEDSREPAIR = 14,
  DISKLIBERR_INVALIDDISK = 15,
  DISKLIBERR_PERMISSIONS = 16,
  DISKLIBERR_OUTOFRANGE = 17,
  DISKLIBERR_CID_MISMATCH = 18,
  DISKLIBERR_CANTSHRINK = 19,
  DISKLIBERR_INVALIDDEVICE = 20,
  DISKLIBERR_PARTMISMATCH = 21,
  DISKLIBERR_UNSUPPORTEDDISKVERSION = 22,
  DISKLIBERR_OPENPARENT = 23,
  DISKLIBERR_NOTSUPPORTED = 24,
  DISKLIBERR_FILENOTFOUND = 25,
  DISKLIBERR_NEEDKEY = 26,
  DISKLIBERR_NOKEYOVERRIDE = 27,
  DISKLIBERR_NOTENCRYPTED = 28,
  DISKLIBERR_NOKEY = 29,
  DISKLIBERR_INVALIDPARTITIONTABLE = 30,
  DISKLIBERR_NOTNORMAL = 31,
  DISKLIBERR_NOTENCDESC = 32,
  DISKLIBERR_CANCELLED = 33,
  DISKLIBERR_NBD = 34,
  DISKLIBERR_NOTQUARN = 35,
  DISKLIBERR_BLKLST = 36,
  DISKLIBERR_RAWTOOBIG = 37,
  DISKLIBERR_FILENOPERMISSION = 38,
  DISKLIBERR_FILEEXISTS = 39,
  DISKLIBERR_TOOMANYOPENFILES = 40,
  DISKLIBERR_TOOMANYREDO = 41,
  DISKLIBERR_RAWTOOSMALL = 42,
  DISKLIBERR_INVALIDCHAIN = 43,
  DISKLIBERR_V2I = 44,
  DISKLIBERR_MAX = 44,
};

#define DISKLIB_ERRCODE(err) ((uint32)(err)&0xFF)
#define DISKLIB_SUCCEEDED(err) (DISKLIB_ERRCODE(err) == DISKLIBERR_SUCCESS)
#define DISKLIB_FAILED(err) (!DISKLIB_SUCCEEDED(err))

// Open flags.
enum {
  DISKLIB_OPEN_INFO_ONLY = 0x1, // no I/O, no checks; the library adds BUFFERED
  DISKLIB_OPEN_PARENTS = 0x2,   // open the whole chain
  DISKLIB_OPEN_READONLY = 0x4,
  DISKLIB_OPEN_LOCK = 0x8,      // lock files (when the "disk.locking" setting is on)
  DISKLIB_OPEN_BUFFERED = 0x10, // the default simple AIO back end
  DISKLIB_OPEN_SYNC = 0x20,     // synchronous writes
};

// Create types (rows of the create-type table); 0 is no type.
enum DiskLibCreateType {
  DISKLIB_CREATETYPE_NONE = 0,
  DISKLIB_CREATETYPE_CUSTOM = 1,
  DISKLIB_CREATETYPE_MONOLITHICSPARSE = 2,
  DISKLIB_CREATETYPE_MONOLITHICFLAT = 3,
  DISKLIB_CREATETYPE_LEGACYSPARSE = 4,
  DISKLIB_CREATETYPE_LEGACYPLAIN = 5,
  DISKLIB_CREATETYPE_LEGACYSAFERAW = 6,
  DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE = 7,
  DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT = 8,
  DISKLIB_CREATETYPE_FULLDEVICE = 9,
  DISKLIB_CREATETYPE_PARTITIONEDDEVICE = 10,
  DISKLIB_CREATETYPE_QUARN = 11,
  DISKLIB_CREATETYPE_QUARNSPARSE = 12,
  DISKLIB_CREATETYPE_QUARNLEGACY = 13,
  DISKLIB_CREATETYPE_MAX = 13,
};

enum DiskLibAdapterType {
  DISKLIB_ADAPTER_UNKNOWN = 0,
  DISKLIB_ADAPTER_IDE = 1,
  DISKLIB_ADAPTER_BUSLOGIC = 2,
  DISKLIB_ADAPTER_LSILOGIC = 3,
  DISKLIB_ADAPTER_LEGACYBRENN = 4,
};

// Extent types (the type word of a descriptor's extent line).
enum {
  EXTENT_TYPE_SPARSE = 0,
  EXTENT_TYPE_FLAT = 1,
  EXTENT_TYPE_ZERO = 2,
  EXTENT_TYPE_QUARN = 3,
  EXTENT_TYPE_VPCSPARSE = 4,
  EXTENT_TYPE_NBD = 5,
  EXTENT_TYPE_VPCFLAT = 6,
  EXTENT_TYPE_LEGACYQUARN = 7,
  EXTENT_TYPE_QUARNSPARSE = 8,
  EXTENT_TYPE_BLKLST = 9,
  EXTENT_TYPE_V2I = 10,
};

// Extent access.
enum {
  DISKLIB_ACCESS_RDONLY = 1,
  DISKLIB_ACCESS_RW = 2,
  DISKLIB_ACCESS_NOACCESS = 3,
};

#define DISKLIB_SECTOR_SIZE 512
#define DISKLIB_NO_PARENT_CID 0xFFFFFFFFu

struct DiskHandle;
struct CryptoCipher;
struct DiskLibCryptoParams;
struct KeySafeUserKeyList;
struct PartitionList;

typedef void (*DiskLibCompletionCB)(void *data, DiskLibError status);
// Progress of a long operation in sectors; FALSE asks it to stop (CANCELLED).
typedef Bool (*DiskLibProgressCB)(void *data, uint64 done, uint64 total);

// Tuning values, in settings-word order. Host services overwrite them before disks
// are opened; the string words point at storage the setter keeps alive.
struct DiskLibSettings {
  uint64 flatAllocWriteSize;            // 0-1
  uint64 createSpaceSafetyMargin;       // 2-3
  uint64 defaultEmbeddedDescSize;       // 4-5
  uint64 twoGBSparseExtentSize;         // 6-7
  uint64 twoGBFlatExtentSize;           // 8-9
  uint32 defaultGTEsPerGT;              // 10
  uint32 gtCacheMode;                   // 11
  uint32 gtCacheSize;                   // 12
  const char *defaultSimpleAioMgr;      // 13
  const char *defaultUnbufAioMgr;       // 14
  const char *tmpShrinkDefragExtension; // 15
  const char *tmpDirectory;             // 16
  Bool locking;                         // 17, byte 0
  Bool redundantGrainMetadata;          // 17, byte 1
  uint32 maxUnsyncedWrites;             // 18
  Bool disableSparseChecker;            // 19, byte 0
  Bool ignorePermissions;               // 19, byte 1
  uint32 traceLevel;                    // 20
  uint32 dataCachePageSize;             // 21
  uint32 dataCacheMinReadAheadSize;     // 22
  uint32 dataCacheMaxReadAheadSize;     // 23
  uint32 dataCacheMaxSeqRA;             // 24
  uint32 dataCacheMaxRABusyCnt;         // 25
  uint32 dataCacheUseExtraRA;           // 26
  uint32 dataCacheSeqThreshold;         // 27
  uint64 dataCacheMaxSize;              // 28-29
  uint32 dataCacheUpdateFrequency;      // 30
  uint32 bufferedMigrate;               // 31
  uint32 gtWritePolicy;                 // 32
  uint32 rgtWritePolicy;                // 33
  uint32 maxChangesBeforeFlush;         // 34
  uint32 bigJobGTWritePolicy;           // 35
  uint32 bigJobRGTWritePolicy;          // 36
  uint32 bigJobMaxChangesBeforeFlush;   // 37
  uint32 bigJobMaxDirtyGTEs;            // 38
  uint32 grainCoalescing;               // 39
  uint32 maxNumGrainsCoalesced;         // 40
  uint32 sparseRFPWriteSizeThreshold;   // 41
  uint32 cloneStepSectors;              // 42
  const char *defaultCipher;            // 43
  uint32 sparseSplitStress;             // 44
  uint32 legacyCheckerTolerateHoles;    // 45
  uint32 redoGrainSize;                 // 46
  uint32 sparseOpenForceCheck;          // 47
};

// Filled by DiskLib_GetInfo, freed by DiskLib_FreeInfo.
struct DiskLibInfo {
  uint64 capacity;          // top link, sectors
  uint32 createType;        // base link
  char *parentFileNameHint; // base link, may be NULL
  uint32 cid;               // top link
  uint32 parentCID;         // base link
  uint32 keyId;             // top link
  uint32 numLinks;
  uint64 spaceUsed;             // top link, bytes
  Bool unwritten;               // the top link's CID equals its parent CID
  PartitionList *partitionList; // partitioned devices only
  char *deviceName;
  void *spare;
  uint32 openFlags;
  CryptoCipher *cipher;    // NULL when not encrypted
  uint32 *linkExtentTypes; // base link first, numLinks entries
  uint32 numIOs;
  uint32 numMergedIOs;
  uint32 numSplitIOs;
};

// The facts a new legacy sparse ("COWD") extent's header takes.
struct DiskLibLegacyMagic {
  Bool isRoot;
  char driveType[8];       // "ide" or "scsi"
  uint32 virtualHWVersion; // 0: the default
  uint32 toolsVersion;
  uint32 generation;
  uint32 totalCylinders, totalHeads, totalSectors; // a root's whole-disk geometry
  uint32 parentGeneration;                         // a child's
  char parentFileName[1024];
  uint32 diskNum;
  uint32 numDisks;
  uint32 totalCapacity;
  uint32 singleCOWDiskSize; // 0: the default
};

// One extent of a custom disk.
struct DiskLibExtentCreateParam {
  char *backingFile;
  uint32 perm;   // DISKLIB_ACCESS_*
  uint64 length; // sectors
  uint32 type;   // EXTENT_TYPE_*
  // SPARSE
  uint64 grainSize;
  uint64 embeddedDescSize;
  uint32 sparseLegacyType; // 1 new, 2 legacy
  DiskLibLegacyMagic *legacyMagic;
  Bool dynamicAllocGT;
  // FLAT
  Bool allocate;            // zero-fill at creation
  Bool create;              // make the file
  uint64 backingFileOffset; // sectors
};

struct DiskLibCreateParam {
  uint32 adapterType;
  uint32 createType;
  DiskLibCryptoParams *cryptoParams;
  // custom
  char *descriptorFile; // NULL: the first extent's file names the disk
  uint32 numExtents;
  DiskLibExtentCreateParam *extents;
  // the single-file create types
  char *fileName;
  uint64 capacity;
  uint64 grainSize;
  Bool allocate;
  Bool dynamicAllocGT;
  char *devicePath;
  // partitionedDevice: the device's partition list (GetPartitionList) with the
  // partitions to map marked selected; the caller's. The create marks the others
  // hidden in the list's saved tables, which become the disk's tables.
  PartitionList *partitions;
};

struct DiskLibProgress {
  uint64 total; // sectors
  uint64 done;
  uint64 step;
  Bool (*callback)(void *data, uint64 done, uint64 total); // FALSE cancels
  void *data;
  Bool cancelled;
  // Set once the operation has made a change it cannot take back: from then on
  // an answer of FALSE no longer cancels, the operation runs to its end.
  Bool committed;
};

// A list of (file, sectors needed) pairs gathered before a create.
// Entries are per file system: a need for a path on a file system already listed
// adds to that entry.
struct DiskLibSpaceNeeded {
  char *fileName;
  uint64 sectors;
  DiskLibSpaceNeeded *next;
  char *fileSystem; // the mount device of the path
};
void DiskLib_AddSpaceNeeded(DiskLibSpaceNeeded **list, const char *fileName, uint64 sectors);
void DiskLib_FreeSpaceNeeded(DiskLibSpaceNeeded *list);

// Status words.
DiskLibError DiskLib_MakeError(uint32 code, uint32 detail);
DiskLibError DiskLib_MakeAioError(AIOMgrError err);
DiskLibError DiskLib_MakeFileIOError(uint32 fileIOResult);
DiskLibError DiskLib_MakeErrnoError(int err);
DiskLibError DiskLib_MakeNbdError(uint32 nbdError);
const char *DiskLib_Err2MsgString(DiskLibError err);
const char *DiskLib_Err2String(DiskLibError err);
const char *DiskLib_ErrName(uint8 code);

// Life of the library.
Bool DiskLib_Init(void);
void DiskLib_Exit(void);
DiskLibSettings *DiskLib_GetSettings(void);

DiskLibError DiskLib_Open(const char *fileName, uint32 flags, KeySafeUserKeyList *userKeys,
                          DiskHandle **handle);
DiskLibError DiskLib_Close(DiskHandle *handle);
Bool DiskLib_IsOpenHandle(const DiskHandle *handle);

// With a callback the call answers ASYNC and the callback gets the result.
DiskLibError DiskLib_Read(DiskHandle *handle, uint64 startSector, uint64 numSectors, void *buf,
                          DiskLibCompletionCB cb, void *cbData);
DiskLibError DiskLib_Write(DiskHandle *handle, uint64 startSector, uint64 numSectors,
                           const void *buf, DiskLibCompletionCB cb, void *cbData);
DiskLibError DiskLib_RWv(DiskHandle *handle, IOVector *v, DiskLibCompletionCB cb, void *cbData);
DiskLibError DiskLib_Wait(DiskHandle *handle);
DiskLibError DiskLib_SetIOMode(DiskHandle *handle, int mode);

DiskLibError DiskLib_GetInfo(DiskHandle *handle, DiskLibInfo **info);
DiskLibError DiskLib_SetInfo(DiskHandle *handle, const DiskLibInfo *info);
void DiskLib_FreeInfo(DiskLibInfo *info); // NULL is fine
uint32 DiskLib_GetCID(DiskHandle *handle);
uint32 DiskLib_GetKeyId(DiskHandle *handle);
CryptoCipher *DiskLib_GetCipher(DiskHandle *handle);

// Disk database: a key no link has gives success and *value NULL.
DiskLibError DiskLib_DBGet(DiskHandle *handle, const char *key, char **value);
DiskLibError DiskLib_DBSet(DiskHandle *handle, const char *key, const char *value);
char **DiskLib_DBGetKeys(DiskHandle *handle); // NULL-terminated; free each and the array

// Tables. An unknown name gives 0 (DISKLIB_CREATETYPE_NONE, DISKLIB_ADAPTER_UNKNOWN).
uint32 DiskLib_CreateTypeFromString(const char *name);
char *DiskLib_CreateTypeName(uint32 createType); // new string; NULL for 0
uint32 DiskLib_AdapterTypeFromString(const char *name);
char *DiskLib_AdapterTypeName(uint32 adapterType); // new string
Bool DiskLib_TypeIsLegacy(uint32 createType);
Bool DiskLib_TypeCanBeChild(uint32 createType);
Bool DiskLib_TypeIsHostedSparse(uint32 createType);
Bool DiskLib_TypeCanGrow(uint32 createType);
Bool DiskLib_TypeOwnsFiles(uint32 createType);
Bool DiskLib_TypeIsMonolithic(uint32 createType);
Bool DiskLib_TypeIsFlat(uint32 createType);
Bool DiskLib_TypeIsQuarn(uint32 createType);
Bool DiskLib_TypeIsPlainLegacy(uint32 createType);
// Device-backed types may name host devices and files anywhere in their extents.
Bool DiskLib_TypeIsDeviceBacked(uint32 createType);

void DiskLib_DumpCreateParam(const DiskLibCreateParam *param);
void DiskLib_DumpExtentCreateParam(const DiskLibExtentCreateParam *extent);

// What a check found: the four flags that the extents' checks set (never clear),
// the sectors the legacy check counts as affected, and the repair plan (the
// chain's check results) that DiskLib_Repair carries out.
struct DiskLibCheckInfo {
  Bool needsRepair;    // inconsistent: a read-write open refuses the disk
  Bool unrepairable;   // the repair must not be attempted
  Bool damaged;        // more than an interrupted write leaves behind
  Bool headerUnusable; // the check stopped at an extent's header
  uint64 affectedSectors;
  void *repairPlan;
};

// Creating disks. DiskLib_Create writes back the capacity a create type rounds
// to (whole cylinders of a legacy disk). Extent file names are new strings.
DiskLibError DiskLib_Create(DiskLibCreateParam *param,
                            Bool (*progress)(void *data, uint64 done, uint64 total),
                            void *progressData);
// The files DiskLib_Create(param) would make, in order: the descriptor file when
// the disk has one of its own, then each extent's file once (a partitioned
// device's saved-tables file among them; a device or a zero extent makes no
// file). The create's own layout names them, and nothing is created or changed.
// The adapter type and the crypto parameters name no file and are not checked.
// *files is NULL-terminated; free each and the array.
DiskLibError DiskLib_ListCreateFiles(const DiskLibCreateParam *param, char ***files);
DiskLibError DiskLib_CreateFromParam(const DiskLibCreateParam *param,
                                     Bool (*progress)(void *data, uint64 done, uint64 total),
                                     void *progressData);
char *DiskLib_ExtentFileName(const char *path, int index, const char *suffix);
char *DiskLib_LegacyExtentName(const char *path, int index);
struct DiskGeometry;
DiskLibError DiskLib_SetGeometryKeys(DiskHandle *handle, const DiskGeometry *geometry, Bool bios);
DiskLibError DiskLib_StampNewDisk(const char *fileName, uint32 adapterType, uint64 capacity,
                                  const DiskGeometry *geometry, const DiskGeometry *biosGeometry,
                                  uint32 createType, KeySafeUserKeyList *userKeys);

// Checking and repairing a disk by name; the record is the caller's, freed with
// DiskLib_FreeCheckInfo.
DiskLibError DiskLib_Check(const char *fileName, KeySafeUserKeyList *userKeys,
                           DiskLibCheckInfo **info);
DiskLibError DiskLib_Repair(const char *fileName, KeySafeUserKeyList *userKeys,
                            DiskLibCheckInfo *info);
void DiskLib_FreeCheckInfo(DiskLibCheckInfo *info); // NULL is fine

// ----- Whole disks -----
//
// Clone copies an open, complete disk (its parent CID is DISKLIB_NO_PARENT_CID)
// into a new disk of the param's create type: the same bytes, the source's
// content id and disk database. The param's capacity becomes the source's (with
// keepCapacity the param's own is kept; it must not be smaller). A failed clone
// leaves no destination behind.
DiskLibError DiskLib_Clone(DiskHandle *source, DiskLibCreateParam *param,
                           DiskLibProgressCB progress, void *progressData);
DiskLibError DiskLib_CloneEx(DiskHandle *source, DiskLibCreateParam *param,
                             DiskLibProgressCB progress, void *progressData, Bool keepCapacity);
// Grows the disk to newCapacity sectors: a monolithicSparse disk by a copy that
// then replaces the old file, the other growable types in place. Old data stays,
// the new range reads as zeros.
DiskLibError DiskLib_Grow(const char *fileName, KeySafeUserKeyList *userKeys, uint64 newCapacity,
                          DiskLibProgressCB progress, void *progressData);
// Moves every file of a one-link disk to the new name and rewrites its
// descriptor. A file already at a new name is never overwritten (FILEEXISTS).
DiskLibError DiskLib_Rename(const char *oldName, const char *newName, KeySafeUserKeyList *userKeys);
// Deletes the files the disk owns and its descriptor; raw devices and the files of
// custom and legacySafeRaw disks are left alone.
DiskLibError DiskLib_Unlink(const char *fileName, KeySafeUserKeyList *userKeys);
typedef void (*DiskLibEnumerateCB)(void *data, const char *extentFile, uint32 count, uint32 index);
DiskLibError DiskLib_EnumerateFiles(const char *fileName, KeySafeUserKeyList *userKeys,
                                    DiskLibEnumerateCB cb, void *data);
DiskLibError DiskLib_Reparent(const char *fileName, const char *newParentHint,
                              KeySafeUserKeyList *userKeys);
// "%.1f Gb", "%Ld Mb" or "%Ld Kb" of a byte count (a new string).
char *DiskLib_FormatSize(uint64 bytes);

// ----- Redo-log children and chain maintenance -----
//
// Link positions count from 0 at the top of the chain towards the base.
DiskLibError DiskLib_InitChildCreateParam(DiskHandle *parent, const char *childName,
                                          DiskLibCreateParam *param);
DiskLibError DiskLib_CreateChild(DiskHandle *parent, DiskLibCreateParam *param);
DiskLibError DiskLibPostCreateChild(const char *childName, uint32 childCreateType,
                                    DiskHandle *parent, KeySafeUserKeyList *userKeys);
DiskLibError DiskLib_CreateChildUnlink(const DiskLibCreateParam *param, const char *childName,
                                       DiskLibError status);
// Puts the parent's chain under the child's; the parent handle is used up on
// success. On failure both handles stay open and usable.
DiskLibError DiskLib_Attach(DiskHandle *parent, DiskHandle *child);
// Merges links first .. first + count - 1 into the last of them. Without a
// completion the call waits and returns the result.
DiskLibError DiskLib_Combine(DiskHandle *handle, uint32 first, uint32 count,
                             DiskLibProgressCB progress, void *progressData, DiskLibCompletionCB cb,
                             void *cbData);
DiskLibError DiskLib_GetCombineSpaceNeeded(DiskHandle *handle, uint32 first, uint32 count,
                                           uint64 *bytes);
DiskLibError DiskLib_GetCloneSpaceNeeded(DiskHandle *handle, uint64 *bytes);
// Rewrites the sparse extents of every writable link with their grains in the
// disk's sector order.
DiskLibError DiskLib_Defragment(DiskHandle *handle, DiskLibProgressCB progress, void *progressData);
// option: 0 or 2 shrink by copying (dropping grains that hold only zeros), 1 in
// place.
DiskLibError DiskLib_Shrink(DiskHandle *handle, DiskLibProgressCB progress, void *progressData,
                            DiskLibCompletionCB cb, void *cbData, uint32 option);
DiskLibError DiskLib_Rekey(DiskHandle *handle, KeySafeUserKeyList *userKeys);
DiskLibError DiskLib_ReencryptDescriptor(DiskHandle *handle, KeySafeUserKeyList *userKeys);
DiskLibError DiskLib_GetFragmentation(DiskHandle *handle, uint32 *percent);

// ----- Migration and re-encryption -----
//
// Migration turns a disk of a legacy create type into one of the current types
// under the same name (monolithic chooses monolithicSparse over
// twoGbMaxExtentSparse for sparse disks). Re-encryption writes a copy of a disk
// under new crypto parameters beside it ("<name>-reencrypttmp"); committing puts
// the copy in the disk's place, aborting throws it away. Both work on temporary
// names beside the disk ("-migratetmp", "-parenttmp", "-reencrypttmp") and put
// the new disk in place only after the old one has left its name for a
// temporary one ("-migrateold", "-reencryptold"), deleting the old last; a
// failing step puts the old disk back, so the name always carries a whole disk.
DiskLibError DiskLib_Migrate(const char *fileName, Bool monolithic, DiskLibProgressCB progress,
                             void *progressData);
// Holds copies of both user-key lists and the two names until committed or
// aborted.
struct DiskLibReencryptContext;
// *context is set on success, NULL on failure (when no temporary file is left).
DiskLibError DiskLib_Reencrypt(const char *fileName, KeySafeUserKeyList *oldKeys,
                               DiskLibCryptoParams *newParams, DiskLibProgressCB progress,
                               void *progressData, DiskLibReencryptContext **context);
// Frees the context on success. A failure to take the old disk out of its name
// aborts (the copy is deleted); a failure to put the copy in its place puts the
// old disk back and keeps the context for another commit or an abort.
DiskLibError DiskLib_ReencryptCommit(DiskLibReencryptContext *context);
// Deletes the copy and frees the context.
void DiskLib_ReencryptAbort(DiskLibReencryptContext *context);
// Copies every disk database key of source into dest: the status of the last
// failing write, or success.
DiskLibError DiskLib_CopyDB(DiskHandle *source, DiskHandle *dest);

// ----- Owning a disk for one operation -----
// An operation that changes a disk owns it from before its first change until
// its last rename is done: it holds the write lock (lock files) of the disk's
// descriptor and of every extent file, so that another program that opens the
// disk, or another operation on it, is refused at once. The library's own opens
// of owned files take no lock of their own meanwhile.
//
// Temporary files of the operations carry their process id in their name (see
// DiskLib_TempName): the copies of grow and defragment, the folder in which a
// convert makes a new disk under its final base names, and the journal of a grow
// that adds or lengthens extent files. DiskLib_RemoveLeftovers takes back what
// such a file of a process that no longer runs stands for: copies go; a new disk
// goes with its folder unless its descriptor was linked to its final name (the
// disk was complete); a grow's new files go and a lengthened file is cut back
// unless the descriptor names them.
struct DiskLibOwner;
DiskLibOwner *DiskLib_NewOwner(void);
// Takes the write lock of the disk fileName: of its descriptor first, then of
// every extent file of its top link. A disk that does not open (or does not exist
// yet) gets the lock of its descriptor name only; its operation's own open then
// reports what is wrong. FILEIO with the FileIO lock failure when a file is in
// use by another program or cannot be locked; the last failure names the file.
DiskLibError DiskLib_OwnDisk(DiskLibOwner *owner, const char *fileName);
// Takes the write lock of every file a create with param would make.
DiskLibError DiskLib_OwnNewDisk(DiskLibOwner *owner, const DiskLibCreateParam *param);
// Removes the temporary files of dead processes beside the owned files.
void DiskLib_RemoveLeftovers(DiskLibOwner *owner);
// Releases every lock and frees the owner; NULL is fine.
void DiskLib_FreeOwner(DiskLibOwner *owner);
// The temporary name of this process for path: path, ".", the process id and
// the setting tmpShrinkDefragExtension (a new string).
char *DiskLib_TempName(const char *path);

void DiskLib_SetLastFailedFile(const char *path);
const char *DiskLib_GetLastFailedFile(void);
// The file of the last refused or failed file step with why it failed, for the
// caller to tell the user which file was at fault. The reason is "" when the
// failure gave none; DiskLib_SetLastFailedFile clears it.
void DiskLib_SetLastFailure(const char *path, const char *reason);
const char *DiskLib_GetLastFailedReason(void);
DiskLibError DiskLib_FlushAllMetadata(void);
void DiskLib_ProgressAdd(DiskLibProgress *progress, uint64 bytes);
