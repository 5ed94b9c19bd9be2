// The snapshot library: the saved states of a VM, kept as a tree in the snapshot
// dictionary (".vmsd") beside the VM's configuration file. A VM is named by the
// path of its configuration file; every operation reads the two files afresh,
// works, writes back what changed and reports one SnapshotError.
//
// Lists, arrays, trees and strings handed out belong to the caller, who frees
// them with the function named beside them (string lists: StringList_Free).
#pragma once

#include "lib/misc/basicTypes.h"

enum SnapshotErrorCode {
  SNAPSHOT_SUCCESS = 0,
  SNAPSHOT_INVAL = 1,
  SNAPSHOT_MEM = 2,
  SNAPSHOT_FILEIO = 3, // detail: the FileIOResult
  SNAPSHOT_DUMPER = 4,
  SNAPSHOT_DISKLIB = 5, // detail: the whole DiskLibError
  SNAPSHOT_DICTIONARY = 6,
  SNAPSHOT_NOTFOUND = 7,
  SNAPSHOT_EXISTS = 8,
  SNAPSHOT_VERSION = 9,
  SNAPSHOT_NOPERM = 10,
  SNAPSHOT_CONFIG = 11,
  SNAPSHOT_NOCHANGE = 12,
  SNAPSHOT_CHECKPOINT = 13,
  SNAPSHOT_LOCKED = 14,
  SNAPSHOT_INCONSISTENT = 15,
  SNAPSHOT_NAMETOOLONG = 16,
  SNAPSHOT_NOTPATH = 17,
  SNAPSHOT_QUILLONFILE = 18,
  SNAPSHOT_TEMPLATE = 19,
  SNAPSHOT_DISKLOCKED = 20,
  SNAPSHOT_DUPLICATEDISK = 21,
  SNAPSHOT_MAX_ERROR = 21,
};

// Returned by value. The detail is 0 except for FILEIO and DISKLIB.
struct SnapshotError {
  uint32 code;
  uint32 detail;
};

static inline Bool Snapshot_IsSuccess(SnapshotError err) {
  return err.code == SNAPSHOT_SUCCESS;
}

// The kind of state a snapshot holds.
enum SnapshotType {
  SNAPSHOT_TYPE_POWEREDOFF = 0,
  SNAPSHOT_TYPE_POWEREDON = 1,
  SNAPSHOT_TYPE_SUSPENDED = 2,
};

// Singly linked list of owned strings; NULL is the empty list.
struct StringList {
  char *string;
  StringList *next;
};

void StringList_Add(StringList **list, const char *string); // in front, a copy
void StringList_Free(StringList *list);                     // NULL is fine
Bool StringList_Contains(const StringList *list, const char *string);
Bool StringList_Remove(StringList **list, const char *string);

// Status words.
SnapshotError Snapshot_MakeError(uint32 code, uint32 detail);
Bool Snapshot_ErrorIsCancel(SnapshotError err);
// A constant message literal; never freed.
const char *Snapshot_Err2MsgString(SnapshotError err);
// The English text of the literal.
const char *Snapshot_Err2String(SnapshotError err);
const char *SnapshotMsgStripId(const char *string);

// TRUE when the library runs inside the VM's own process: the configuration is
// then read and written through the global configuration hooks.
void Snapshot_SetInVMProcess(Bool inVMProcess);
Bool Snapshot_IsInVMProcess(void);

struct SnapshotTreeNode {
  int uid;
  char *fileName;
  char *displayName; // may be NULL
  char *description; // may be NULL
  StringList *clones;
  int type;          // SnapshotType
  uint64 createTime; // microseconds
  Bool hasIndependentDisk;
  int parent; // record indices, -1 for none
  int nextSibling;
  int firstChild;
};

// One allocation holding the header and the records; freed by Snapshot_FreeTree.
struct SnapshotTree {
  Bool hasSuspendState;
  Bool currentHasIndependentDisk;
  StringList *cloneOf;
  int current; // record index of the current snapshot, -1 for none
  int mruCount;
  int *mru; // mruCount uids, NULL when mruCount is 0
  int numSnapshots;
  SnapshotTreeNode *snapshots; // depth-first order
};

// The first file a VM depends on that could not be reached.
enum SnapshotMissingFileKind {
  SNAPSHOT_MISSING_DISK = 0,       // a disk, a parent disk, or a file the disk library failed on
  SNAPSHOT_MISSING_CHECKPOINT = 1, // a snapshot's checkpoint file
  SNAPSHOT_MISSING_PARENT_VM = 2,  // the configuration file of a parent VM
};

struct SnapshotMissingFile {
  int kind;       // SnapshotMissingFileKind
  char *fileName; // as the VM records it; NULL while nothing is missing
};

void Snapshot_FreeMissingFile(SnapshotMissingFile *missing); // NULL is fine

// Whether every file the VM depends on can be reached: its parent VMs, every
// disk of every state with its parents (writable ones for writing when
// checkWritable), every checkpoint. *missing (when the result is NOTFOUND,
// NOPERM, DUPLICATEDISK or a disk-library failure on a missing or forbidden
// file) names the first that cannot; else it is NULL.
SnapshotError Snapshot_CheckMissingFiles(const char *configPath, Bool checkWritable,
                                         SnapshotMissingFile **missing);
// Points the VM at the full path where a missing file was found: a parent VM's
// entry is replaced, and the path's folder is searched first from then on.
SnapshotError Snapshot_FixMissingFile(const char *configPath, const SnapshotMissingFile *missing,
                                      const char *newPath);

SnapshotError Snapshot_GetTree(const char *configPath, SnapshotTree **tree);
void Snapshot_FreeTree(SnapshotTree *tree); // NULL is fine
SnapshotError Snapshot_PrintInfo(const char *configPath);

// Queries, file lists and small changes. Lists come out in the reverse of the
// order in which their entries are found (each is added in front).
SnapshotError Snapshot_GetFiles(const char *configPath, int uid, StringList **list, int *count);
SnapshotError Snapshot_GetConfigFiles(const char *configPath, StringList **list, int *count);
SnapshotError Snapshot_GetLogFiles(const char *configPath, StringList **list, int *count);
SnapshotError Snapshot_GetSuspendFiles(const char *configPath, StringList **list, int *count);
SnapshotError Snapshot_GetDisks(const char *configPath, int uid, StringList **nodes,
                                StringList **files);
// *names: a new array of *count new strings (free each, then the array).
SnapshotError Snapshot_GetCurrentDisks(const char *configPath, char ***names, int *count);
// inVM: a state of the VM lists the disk; isCurrent: that state is the current
// one (it wins over snapshots); count: snapshots plus one for the current state.
SnapshotError Snapshot_FindDisk(const char *configPath, const char *diskFile, Bool *inVM,
                                Bool *isCurrent, int *count);
SnapshotError Snapshot_SetInfo(const char *configPath, int uid, const char *displayName,
                               const char *description);
// uids is compacted in place (uids that name no snapshot go, the tail becomes 0).
SnapshotError Snapshot_SetMRU(const char *configPath, int count, int *uids);

// Checkpoint contents. Screenshots are the console images saved with a snapshot
// taken of a running VM, or with its suspend state; *data is new (NULL with a
// length of 0 when there is none, as for a snapshot of a powered-off VM).
SnapshotError Snapshot_GetSnapshotScreenshot(const char *configPath, int uid, void **data,
                                             uint64 *length);
SnapshotError Snapshot_GetSuspendedScreenshot(const char *configPath, void **data, uint64 *length);
// Replaces the configuration stored in a snapshot's checkpoint, in place: the
// new text must fit in the stored room (its old length plus 8192 bytes).
SnapshotError Snapshot_SetConfig(const char *configPath, int uid, const char *configText);

// Taking a snapshot of a VM that is not running: *uid (when given) gets the new
// snapshot's uid. A failed take leaves the VM as it was.
SnapshotError Snapshot_Take(const char *configPath, const char *displayName,
                            const char *description, int *uid);

// Taking a snapshot in steps from inside the VM's own process (and only there):
// BeginTake holds the VM's lock and names the checkpoint file the process
// writes; EndTake branches the disks and stores the snapshot (success), or drops
// it. A failed EndTake leaves the handle to be ended again.
struct SnapshotTakeHandle;
SnapshotError Snapshot_BeginTake(const char *configPath, const char *displayName,
                                 const char *description, int type, char **checkpointPath,
                                 SnapshotTakeHandle **handle);
SnapshotError Snapshot_EndTake(SnapshotTakeHandle *handle, Bool success, int *uid);
void SnapshotTakeHandle_Free(SnapshotTakeHandle *handle); // NULL is fine
SnapshotError Snapshot_SaveConfigToCheckpoint(const char *configPath, const char *checkpointPath);
SnapshotError Snapshot_BranchCurrentDisks(const char *configPath);
// The VM's suspend-state file (NULL: none) and whether it belongs to a snapshot.
SnapshotError Snapshot_SetVMState(const char *configPath, const char *vmStatePath, Bool readOnly);
SnapshotError Snapshot_GetVMState(const char *configPath, char **vmStatePath, Bool *readOnly);

// Makes a snapshot's state the VM's current state: its stored configuration and
// NVRAM, fresh children of its disks, its suspend state (read-only) when it has
// one. *type gets the snapshot's SnapshotType. What only the abandoned state
// used (disks in the VM's folder, its own suspend state) is deleted.
SnapshotError Snapshot_RevertToSnapshot(const char *configPath, int uid, int *type);

// Deletes snapshots (with recursive, each one's whole subtree first): their
// checkpoint and memory files and the disks nothing else uses; children move
// up to the parent. The list is checked before anything is deleted; a failure
// part-way keeps what was deleted. vmPoweredOn: the VM runs, so a suspend state
// that is a deleted snapshot's checkpoint is not kept as the VM's own.
SnapshotError Snapshot_Delete(const char *configPath, const int *uids, unsigned count,
                              Bool recursive, Bool vmPoweredOn);

// Progress of a job of several disk operations, in percent of the whole job;
// FALSE asks the job to stop, which then ends with a cancel
// (Snapshot_ErrorIsCancel).
typedef Bool (*SnapshotProgressFunc)(void *clientData, int percent);

// Merges every run of disk files that no snapshot owns and that have one child
// each (what deleted snapshots leave) into the file nearest the base, points
// the state that used the deepest file at it and deletes the merged files.
SnapshotError Snapshot_Consolidate(const char *configPath, SnapshotProgressFunc progress,
                                   void *clientData);

// One run as a work item, for a process that combines the disks itself (the
// VM's own, while it runs: SnapshotConsolidateOpenDisks) and then reports it done. valid is FALSE
// when there is nothing to merge.
struct SnapshotConsolidateWorkItem {
  char *configPath;
  Bool valid;
  int numFiles;
  char **files;        // from the first file to open up through parents to the run's base
  int numLinks;        // files from the run's tip to its base, both included
  Bool affectsCurrent; // a current-state disk lies at the tip or below it
  int currentDistance; // parent steps from that disk up to the tip
  char *currentNode;   // its device node
};

SnapshotError Snapshot_GetConsolidateList(const char *configPath,
                                          SnapshotConsolidateWorkItem **item);
SnapshotError Snapshot_ConsolidateWorkItemDone(const SnapshotConsolidateWorkItem *item);
void Snapshot_FreeConsolidateWorkItem(SnapshotConsolidateWorkItem *item); // NULL is fine

// Defragments the disk on a device of the current state (such as scsi0:0) and
// the parent files it builds on: each file more than threshold percent
// fragmented is rewritten in sector order, the device's own file first. The
// VM must not be running.
SnapshotError Snapshot_Defragment(const char *configPath, const char *deviceNode, int threshold,
                                  SnapshotProgressFunc progress, void *clientData);

// Makes a new VM at newConfigPath from snapshot uid (0: the current state): a
// full clone gets copies of every disk, a linked clone (of a snapshot only)
// new children of the snapshot's disks, the source recorded as its parent. The
// new VM gets the source's configuration and NVRAM, the display name, a
// cleared BIOS UUID and no team; no file of that name may exist before. A
// failed clone leaves no file it made. progress is required.
SnapshotError Snapshot_Clone(const char *configPath, int uid, Bool linked,
                             const char *newConfigPath, const char *displayName,
                             SnapshotProgressFunc progress, void *clientData);

// Deletes a VM's files: every checkpoint and memory file, the suspend state,
// the disks in its folder, its profiling, log and auxiliary files, the NVRAM,
// the snapshot dictionary and the configuration, then the folder when it is
// empty. Only files in the VM's folder or its working folder are deleted;
// others are logged and kept. A disk locked by another process stops it before
// anything goes. *parentConfigPath must be NULL; it gets a new copy of the
// parent's configuration path when the VM is a linked clone (which is then
// taken off its parent's clone list).
SnapshotError Snapshot_DeleteVM(const char *configPath, char **parentConfigPath);
