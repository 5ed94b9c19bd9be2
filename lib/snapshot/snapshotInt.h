// Inside the snapshot library: the in-memory form of a VM's configuration and
// snapshot dictionary (SnapshotConfigInfo), its snapshot tree, the typed access
// to either file, and the small file helpers the operations share.
//
// An info lives from SnapshotConfigInfoRead to SnapshotConfigInfoFree; with lock
// mode 1 or 2 it holds the snapshot dictionary's lock for its whole life.
#pragma once

#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/file/fileIO.h"
#include "lib/misc/basicTypes.h"
#include "lib/snapshot/snapshot.h"

struct CryptoKey;
struct Dictionary;
struct Dumper;
struct SnapshotDiskNode;

#define SNAPSHOT_LOG "SNAPSHOT:"
// The length of a file that does not exist.
#define SNAPSHOT_NO_LENGTH ((uint64)-1)
// The room behind the configuration stored in a checkpoint, for rewriting it in
// place with a longer text.
#define SNAPSHOT_CONFIG_ROOM 8192

enum {
  SNAPSHOT_LOCK_NONE = 0,
  SNAPSHOT_LOCK_SHARED = 1,
  SNAPSHOT_LOCK_EXCLUSIVE = 2,
};

enum {
  SNAPSHOT_DISKMODE_PERSISTENT = 0,
  SNAPSHOT_DISKMODE_INDEPENDENT_PERSISTENT = 1,
  SNAPSHOT_DISKMODE_INDEPENDENT_NONPERSISTENT = 2,
};

// One of the two files: its dictionary, or NULL for the global configuration
// hooks, and whether an effective set changed it since the last flush.
struct SnapshotConfigSource {
  Dictionary *dict;
  Bool changed;
};

struct SnapshotDiskEntry {
  char *node;     // "ide%d:%d" or "scsi%d:%d"
  char *fileName; // as stored, or a full path after expansion
  int mode;       // SNAPSHOT_DISKMODE_*
  SnapshotDiskNode *diskNode;
};

struct SnapshotNode {
  SnapshotNode *parent;
  SnapshotNode *nextSibling;
  SnapshotNode *firstChild;
  int uid;
  char *fileName; // the checkpoint file; NULL for the root
  char *displayName;
  char *description;
  int type;
  int numDisks;
  SnapshotDiskEntry *disks;
  uint64 createTime;
  StringList *clones;
};

struct SnapshotConfigInfo {
  char *configPath;
  char *vmsdPath;
  SnapshotConfigSource config;
  SnapshotConfigSource vmsd;
  int lockMode;
  FileIODescriptor configProbe;
  FileIODescriptor vmsdLock;
  char *vmName;
  char *vmDir;
  SnapshotNode *root;
  SnapshotNode *currentState;
  SnapshotNode *current;
  int lastUID;
  int mruCount;
  int *mru;
  char *workingDir;
  char *fileSearchPath;
  char *vmState;
  char *nvram;
  char *nvramPath;
  Bool vmStateReadOnly;
  Bool templateVM;
  StringList *cloneOf;
  char *displayName;
  StringList *sentinels;
  // The caller's (never freed here): the user keys that open the VM's encrypted
  // disks, for branches and clones of them; NULL when there are none.
  KeySafeUserKeyList *userKeys;
};

// Reading, expanding, writing and freeing an info.
SnapshotError SnapshotConfigInfoRead(const char *configPath, Bool useGlobalConfig, int lockMode,
                                     SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoExpand(SnapshotConfigInfo *info);
SnapshotError SnapshotConfigInfoExpandFiles(SnapshotConfigInfo *info);
// missing, when given, receives a copy of the first disk name not found.
SnapshotError SnapshotConfigInfoExpandDisks(SnapshotConfigInfo *info, Bool ignoreMissing,
                                            char **missing);
SnapshotError SnapshotConfigInfoReadAndExpand(const char *configPath, Bool useGlobalConfig,
                                              int lockMode, SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoGet(const char *configPath, int lockMode,
                                    SnapshotConfigInfo **info);
// Read as SnapshotConfigInfoGet does, with only the files expanded (no disks).
SnapshotError SnapshotConfigInfoGetFiles(const char *configPath, int lockMode,
                                         SnapshotConfigInfo **info);
// Stores the info in both files; each file is written only when a value in it
// changed. A file that cannot be written is a failure (the old file stays).
SnapshotError SnapshotConfigInfoWrite(SnapshotConfigInfo *info);
void SnapshotConfigInfoFree(SnapshotConfigInfo *info); // NULL is fine
void SnapshotConfigInfoCopyKeys(SnapshotConfigInfo *from, SnapshotConfigInfo *to);
void SnapshotConfigInfoAddDisk(SnapshotNode *node, const char *deviceNode, const char *fileName,
                               int mode);

// The snapshot tree.
SnapshotNode *SnapshotNode_New(void);
SnapshotNode *SnapshotNode_AddChild(SnapshotNode *parent); // appended as the last child
SnapshotNode *SnapshotNode_FindByUID(SnapshotNode *tree, int uid);
typedef SnapshotError (*SnapshotNodeWalkFn)(SnapshotNode *node, void *data);
// The node, then its later siblings' walks, then its children's; the first
// failure ends the walk. The function may free the node it is given.
SnapshotError SnapshotNode_Walk(SnapshotNode *tree, SnapshotNodeWalkFn fn, void *data);
void SnapshotNode_Remove(SnapshotNode *node);
void SnapshotNode_FreeTree(SnapshotNode *node); // the node, its siblings after it and below
void SnapshotNode_Free(SnapshotNode *node);     // one node's own fields and the node

// Typed access to a source, under printf-style keys.
int32 SnapshotConfigGetInt(SnapshotConfigSource *src, int32 def, const char *fmt, ...)
    PRINTF_DECL(3, 4);
Bool SnapshotConfigGetBool(SnapshotConfigSource *src, Bool def, const char *fmt, ...)
    PRINTF_DECL(3, 4);
// A new string, or NULL; an empty value reads as absent.
char *SnapshotConfigGetString(SnapshotConfigSource *src, const char *def, const char *fmt, ...)
    PRINTF_DECL(3, 4);
// The count key, then the items itemPrefix0 .. itemPrefix(count-1); the list keeps
// that order. Keys are plain text here (callers format the indexed ones).
StringList *SnapshotConfigGetStringList(SnapshotConfigSource *src, const char *countKey,
                                        const char *itemPrefix);
void SnapshotConfigSetInt(SnapshotConfigSource *src, int32 value, int32 def, const char *fmt, ...)
    PRINTF_DECL(4, 5);
void SnapshotConfigSetBool(SnapshotConfigSource *src, Bool value, Bool def, const char *fmt, ...)
    PRINTF_DECL(4, 5);
void SnapshotConfigSetString(SnapshotConfigSource *src, const char *value, const char *def,
                             const char *fmt, ...) PRINTF_DECL(4, 5);
void SnapshotConfigSetStringList(SnapshotConfigSource *src, const StringList *list,
                                 const char *countKey, const char *itemPrefix);

typedef void (*SnapshotConfigDiskFn)(SnapshotError *err, const char *deviceNode,
                                     const char *fileName, void *data);
// The first error a call of fn sets ends the walk and is returned.
SnapshotError SnapshotConfigForEachDisk(SnapshotConfigInfo *info, SnapshotConfigDiskFn fn,
                                        void *data);

// MRU lists: uids that name no snapshot are dropped, order kept, tail set to 0.
void SnapshotCompactMRU(SnapshotNode *root, int *mru, int count);

// File helpers.
void SnapshotStripConfigExtension(char *name);
char *SnapshotCutDiskExtension(char *name);
char *SnapshotBuildPath(const char *workingDir, const char *vmDir, const char *name);
char *SnapshotMemFileName(const char *checkpoint);
Bool SnapshotFindFile(const SnapshotConfigInfo *info, const char *name, char **fullPath);
Bool SearchPath_Contains(const char *searchPath, const char *dir);
char *SearchPath_Prepend(const char *searchPath, const char *dir);
// A length of all ones removes the file.
SnapshotError SnapshotWriteFileData(const char *path, const void *data, uint64 length);
// *data (new, the caller's even on a failed read) and *length; all ones when missing.
SnapshotError SnapshotReadFileData(const char *path, void **data, uint64 *length);
Bool SnapshotCheckpointFileItem(Dumper *d, Bool isWrite, const char *name, void **data,
                                uint64 *length, uint64 extra);
Bool SnapshotCheckpointRewriteItem(Dumper *d, const char *name, const void *data, uint64 length);
Bool SnapshotCheckpointIntItem(Dumper *d, Bool isWrite, const char *name, int32 *value);
// Branching: the name of a new child of the entry's open disk (a full path, new;
// NULL when none can be made), a new child of one disk that the entry then
// names, and new children of every persistent disk of the current state. A
// failed branch deletes the children it made; the caller discards the info.
char *SnapshotNewDiskName(SnapshotConfigInfo *info, const SnapshotDiskEntry *entry,
                          DiskHandle *disk, Bool forClone);
SnapshotError SnapshotBranchDisk(SnapshotConfigInfo *info, SnapshotDiskEntry *entry, Bool forClone);
SnapshotError SnapshotBranch(SnapshotConfigInfo *info, Bool forClone);
// The steps of a take: a new node (the current snapshot, uid lastUID + 1) with a
// copy of the current disk list and a free checkpoint name; its checkpoint
// (configuration and NVRAM, or the suspend state moved to it); the branch.
SnapshotError SnapshotCreateNode(SnapshotConfigInfo *info, const char *displayName,
                                 const char *description, int type, SnapshotNode **node);
SnapshotError SnapshotCreate(SnapshotConfigInfo *info, SnapshotNode *node);
SnapshotError SnapshotBranchNode(SnapshotConfigInfo *info, SnapshotNode *node, int *uid);
// Reverting: the snapshot's configuration and NVRAM written to new files, set
// to run from the snapshot (new children of its disks); the deletion of what
// only the current state (or a node) used.
SnapshotError SnapshotExtract(SnapshotConfigInfo *info, int uid, const char *newConfigPath,
                              const char *newNvramPath, int *type);
void SnapshotDiscardCurrentState(SnapshotConfigInfo *info);
void SnapshotDeleteUnusedDisks(SnapshotConfigInfo *info, SnapshotNode *node);
DiskLibError SnapshotCloneCreateParams(DiskHandle *disk, const char *destination,
                                       DiskLibCreateParam *params);

// The disk tree: one node per disk file of the current state and of every
// snapshot, below it the redo logs made from it. The root is an empty node; a
// base disk is a child of the root, a redo log a child of its parent disk.
// Each disk entry of the info records the node its file became; those links
// are good while the tree lives.
struct SnapshotDiskNode {
  SnapshotDiskNode *parent;
  SnapshotDiskNode *nextSibling;
  SnapshotDiskNode *firstChild;
  char *fileName;         // NULL for the root
  SnapshotNode *snapshot; // the state that lists the file as its own disk, or NULL
};

struct SnapshotDiskTreeOptions {
  Bool skipIndependent;         // leave out disks whose mode is not persistent
  Bool stopAtSentinels;         // a disk named in the info's sentinel list has no parent
  Bool checkWritable;           // persistent disks of the current state must be writable
  Bool ignoreErrors;            // log and skip a disk that cannot be added or a parent not found
  SnapshotMissingFile *missing; // or NULL: gets the first file that failed
};

// On failure the partial tree is freed and *root is left alone.
SnapshotError SnapshotDiskTree_Build(SnapshotConfigInfo *info,
                                     const SnapshotDiskTreeOptions *options,
                                     SnapshotDiskNode **root);
// Independent disks left out, sentinels stop the chain, nothing else.
SnapshotError SnapshotDiskTree_BuildDefault(SnapshotConfigInfo *info, SnapshotDiskNode **root);
// The node whose file is fileName (the same text or the same file), or NULL.
SnapshotDiskNode *SnapshotDiskTree_Find(SnapshotDiskNode *tree, const char *fileName);
typedef SnapshotError (*SnapshotDiskTreeWalkFn)(SnapshotDiskNode *node, void *data);
// The order and stop rule of SnapshotNode_Walk; fn may free the node it is given.
SnapshotError SnapshotDiskTree_Walk(SnapshotDiskNode *tree, SnapshotDiskTreeWalkFn fn, void *data);
void SnapshotDiskTree_Free(SnapshotDiskNode *tree); // NULL is fine
// A table of the nodes through Warning, in walk order.
void SnapshotDiskTree_Dump(SnapshotDiskNode *tree);

// The text picture of the snapshot tree (uids in 8-character columns); a new string.
char *SnapshotTreeDump(SnapshotNode *root);

// The walk of both trees (snapshot nodes and disk nodes): a node, then its
// next sibling's walk, then its children's, until fn answers a failure. The
// function may free the node: its links are taken before it runs. The walk
// keeps its own stack, so a tree read from a file, however long its sibling
// lists or deep its chains, never runs out of the thread's stack.
template <typename Node, typename Fn>
SnapshotError SnapshotWalkNodes(Node *tree, Fn fn, void *data) {
  std::vector<Node *> pending;
  if (tree != NULL) {
    pending.push_back(tree);
  }
  while (!pending.empty()) {
    Node *node = pending.back();
    pending.pop_back();
    Node *next = node->nextSibling;
    Node *child = node->firstChild;
    SnapshotError err = fn(node, data);
    if (!Snapshot_IsSuccess(err)) {
      return err;
    }
    // The sibling's whole walk comes before the children's.
    if (child != NULL) {
      pending.push_back(child);
    }
    if (next != NULL) {
      pending.push_back(next);
    }
  }
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// A VM's configuration and NVRAM files in memory.
struct SnapshotConfigData {
  void *configData;
  uint64 configLength;
  void *nvramData;    // NULL without an NVRAM file
  uint64 nvramLength; // SNAPSHOT_NO_LENGTH without an NVRAM file
};

// Reads the info's configuration and NVRAM files; a missing NVRAM file is none.
SnapshotError SnapshotConfigDataGet(SnapshotConfigInfo *info, SnapshotConfigData **data);
void SnapshotConfigData_Free(SnapshotConfigData *data); // NULL is fine
// The checkpoint key when checkpoints are to be encrypted ("snapshots.encrypt"),
// else NULL; FALSE only when the key cannot be had. The key stays the library's.
Bool SnapshotGetCheckpointKey(CryptoKey **key);
// Stores data in (isWrite) or reads it from the "Snapshot" group of a
// checkpoint. With a dumper the caller has the file open and no group begun;
// without one the file is opened and closed here. Reading fills *data's fields
// with new buffers.
SnapshotError SnapshotCheckpointConfig(Dumper *d, const char *checkpointPath,
                                       SnapshotConfigData *data, Bool isWrite);
// The console screenshot in a checkpoint, also of one still being written.
SnapshotError SnapshotReadScreenshot(const char *checkpointPath, void **data, uint64 *length);

// The progress of a job of numSteps disk operations, step the one running now.
struct SnapshotProgress {
  SnapshotProgressFunc progress;
  void *clientData;
  int numSteps;
  int step;
};

// The disk library's progress callback for one step of a job (data: the
// SnapshotProgress); the caller's answer goes back unchanged.
Bool SnapshotProgressAdapter(void *data, uint64 done, uint64 total);

// Consolidation: the runs (tip, base) below a disk-tree node, deepest files
// last; the merge of one run into its base; the re-pointing of the state and
// the children of the tip, then the deletion of the merged files.
struct SnapshotConsolidatePair {
  SnapshotDiskNode *tip;
  SnapshotDiskNode *base;
};
SnapshotError SnapshotConsolidateFillArray(SnapshotConfigInfo *info, SnapshotDiskNode *node,
                                           SnapshotDiskNode *base,
                                           std::vector<SnapshotConsolidatePair> *pairs);
SnapshotError SnapshotCombineDisks(SnapshotConfigInfo *info, SnapshotDiskNode *tip,
                                   SnapshotDiskNode *base, SnapshotProgress *progress);
SnapshotError SnapshotFixDisksAfterCombine(SnapshotConfigInfo *info, SnapshotDiskNode *tip,
                                           SnapshotDiskNode *base);
SnapshotError SnapshotConsolidate(SnapshotConfigInfo *info, SnapshotProgressFunc progress,
                                  void *clientData);
// The item's files as one chain: the first with flags, the others read-only,
// the base writable with its own parents. flags must not ask for parents.
DiskLibError SnapshotConsolidateOpenDisks(const SnapshotConsolidateWorkItem *item, uint32 flags,
                                          DiskHandle **handle);

// Cloning: the work on the open source; a search path with every relative
// entry made absolute against dir (a new string); the room a full copy of a
// disk entry's chain takes; copies of one or all current disks of the new VM.
SnapshotError SnapshotClone(SnapshotConfigInfo *info, int uid, Bool linked,
                            const char *newConfigPath, const char *displayName,
                            SnapshotProgressFunc progress, void *clientData);
char *SnapshotAbsoluteSearchPath(const char *searchPath, const char *dir);
SnapshotError SnapshotGetSpaceNeededForDisk(const SnapshotConfigInfo *info,
                                            const SnapshotDiskEntry *entry, uint64 *bytes);
SnapshotError SnapshotCloneDisk(SnapshotConfigInfo *info, SnapshotDiskEntry *entry,
                                SnapshotProgress *progress);
SnapshotError SnapshotCloneDisks(SnapshotConfigInfo *info, SnapshotProgress *progress);
// The free bytes of the file system that would hold a path (-1: not known);
// tests put a function of their own here, NULL gives File_GetFreeSpace back.
typedef int64 (*SnapshotFreeSpaceFn)(const char *path);
void SnapshotSetFreeSpaceFn(SnapshotFreeSpaceFn fn);
