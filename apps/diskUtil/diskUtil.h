// qorvex-tessel, the offline disk manager: one run performs one operation
// (create, convert, expand, defragment or rename) on a disk that no VM is
// running, prints what it does on standard output and exits 0 on success, 1 on
// any failure. Before it changes an existing disk it asks the snapshot-chain
// check whether a VM's snapshots still depend on the disk.
#pragma once

#include "lib/disklib/diskLib.h"
#include "lib/misc/basicTypes.h"

#define DISKUTIL_PRODUCT_TITLE "Qorvex Virtual Disk Manager"
#define DISKUTIL_PROGRAM_NAME "qorvex-tessel"
#define DISKUTIL_BUILD_NUMBER 56455
#define DISKUTIL_LOG_NAME "tessel.log"
#define DISKUTIL_LOG_APP_NAME "Qorvex Tarnwell"
#define DISKUTIL_LOG_VERSION "5.5.5"

// Disk open flags: read-write with locking for every disk the tool changes or
// inspects, read-only for the source of a conversion.
#define DISKUTIL_OPEN_RW 0x18
#define DISKUTIL_OPEN_RO 0x1E

// Capacity range of create and expand, in sectors (100 MB to 950 GB).
#define DISKUTIL_MIN_CAPACITY 204800ull
#define DISKUTIL_MAX_CAPACITY 1992294400ull
#define DISKUTIL_MAX_GB 950

// Read by the tool's Panic: logging is on unless -q, and the log file's path.
extern Bool diskUtilLogging;
extern char *diskUtilLogPath;

struct DiskUtilGeometry {
  int32 cylinders;
  int32 heads;
  int32 sectors;
};

// Points every run-time hook of the libraries at the tool's own answers; main
// calls it before anything else.
void DiskUtil_SetHooks(void);

// The program: parses the command line, runs the operation, ends the process.
NORETURN void DiskUtilMain(int argc, char **argv);
NORETURN void DiskUtilUsage(void);

DiskLibError DiskUtilCreateOrConvert(const char *source, const char *target, const char *typeText,
                                     uint32 adapterType, uint64 capacity);
DiskLibError DiskUtilExpand(const char *diskName, uint64 capacity);
DiskLibError DiskUtilDefragment(const char *diskName);
DiskLibError DiskUtilRename(const char *source, const char *destination);

DiskLibError DiskUtilOpenDisk(const char *path, uint32 flags, DiskHandle **handle);
DiskLibError DiskUtilGetGeometry(DiskHandle *handle, DiskUtilGeometry *geometry);
DiskLibError DiskUtilSetGeometry(DiskHandle *handle, const DiskUtilGeometry *geometry);
// The capacity in sectors; a text that holds no number ends the process.
uint64 DiskUtilParseCapacity(const char *text);
Bool DiskUtilCheckCapacity(uint64 capacity, uint32 adapterType);
// The disk library's progress callback; data is the label ("Create", ...).
Bool DiskUtilProgress(void *data, uint64 done, uint64 total);
Bool DiskUtilIsExtentFile(const char *path, Bool suggest);
Bool DiskUtilSetSignalHandlers(void);

// Snapshot-chain safety check: TRUE when the operation may go on. baseDiskOnly is
// TRUE for operations that need a disk with no snapshots (expand, rename),
// FALSE for those that only need it writable in its chain (defragment).
Bool DiskUtilCheckSnapshotUse(const char *diskPath, Bool baseDiskOnly);
Bool DiskUtilCheckConfigFile(const char *configPath, const char *diskFullPath, Bool baseDiskOnly,
                             Bool *inTree);
struct Dictionary;
Bool DiskUtilCheckLegacyConfig(const char *configPath, const char *diskFullPath, Bool *uses,
                               Bool *hasRedo);
char *DiskUtilFindDiskDevice(Dictionary *dict, const char *diskFullPath, const char *configPath);
void DiskUtilListModifiableDisks(const char *configPath);

// The whole-disk steps of convert, expand, defragment and rename. Each reports
// its own failure cause; the caller prints the operation's failure line.
DiskLibError DiskUtilCloneDisk(DiskHandle *source, DiskLibCreateParam *params);
DiskLibError DiskUtilGrowDisk(const char *fullPath, uint64 capacity);
DiskLibError DiskUtilDefragmentDisk(DiskHandle *handle);
DiskLibError DiskUtilRenameDisk(const char *source, const char *destination);
// Takes the names a rename of source would give its files for this run.
DiskLibError DiskUtilOwnRenameTarget(DiskLibOwner *owner, const char *source,
                                     const char *destination);

// The hook the IPC layer's message-queue wait calls after each poll pass.
void DiskUtilNoOp(void);
