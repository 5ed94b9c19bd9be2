// The disk tree of a VM: every disk of the current state and of each snapshot,
// with the chain of parent disks each descriptor names. A file has one node
// however many states reach it; the node belongs to the first state that lists
// the file as its own disk. A persistent disk that two states list as their own
// is an inconsistent VM and stops the build.
//
// A parent hint that names no file here may come from another host (a drive
// letter or a share path): its last component is looked up through the VM's
// search path, and the disk is pointed at the file found.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/user/log.h"

// Open flags of a disk read only for its parent hint.
#define SNAPSHOT_DISKTREE_OPEN_RO 21
#define SNAPSHOT_DISKTREE_OPEN_RW 17
// More parents than a chain can hold mean a loop the names did not show.
#define SNAPSHOT_DISKTREE_MAX_DEPTH 256

namespace {

SnapshotError Ok(void) {
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

SnapshotDiskNode *NewDiskNode(SnapshotDiskNode *parent, const char *fileName) {
  SnapshotDiskNode *node = (SnapshotDiskNode *)Util_SafeCalloc(1, sizeof *node);
  node->parent = parent;
  node->fileName = fileName != NULL ? Util_SafeStrdup(fileName) : NULL;
  if (parent != NULL) {
    SnapshotDiskNode **link = &parent->firstChild;
    while (*link != NULL) {
      link = &(*link)->nextSibling;
    }
    *link = node;
  }
  return node;
}

Bool SameFile(const char *a, const char *b) {
  return strcmp(a, b) == 0 || File_IsSameFile(a, b);
}

struct FindData {
  const char *fileName;
  SnapshotDiskNode *found;
};

SnapshotError FindFn(SnapshotDiskNode *node, void *data) {
  FindData *find = (FindData *)data;
  if (node->fileName != NULL && SameFile(node->fileName, find->fileName)) {
    find->found = node;
    return Snapshot_MakeError(SNAPSHOT_EXISTS, 0); // ends the walk
  }
  return Ok();
}

SnapshotError FreeFn(SnapshotDiskNode *node, void *) {
  free(node->fileName);
  free(node);
  return Ok();
}

struct Builder {
  SnapshotConfigInfo *info;
  const SnapshotDiskTreeOptions *options;
  SnapshotDiskNode *root;
  std::vector<std::string> adding; // the files whose parents are being added
};

void NoteMissing(Builder *b, const char *fileName) {
  SnapshotMissingFile *missing = b->options->missing;
  if (missing != NULL && missing->fileName == NULL && fileName != NULL) {
    missing->kind = SNAPSHOT_MISSING_DISK;
    missing->fileName = Util_SafeStrdup(fileName);
  }
}

std::string DirOf(const char *path) {
  char *dir = NULL;
  File_GetPathName(path, &dir, NULL);
  std::string d = dir != NULL ? dir : "";
  free(dir);
  return d;
}

std::string BaseOf(const char *path) {
  char *base = NULL;
  File_GetPathName(path, NULL, &base);
  std::string b = base != NULL ? base : path;
  free(base);
  return b;
}

Bool IsSentinel(const Builder *b, const char *fileName) {
  std::string base = BaseOf(fileName);
  return StringList_Contains(b->info->sentinels, base.c_str());
}

// The parent hint a disk's descriptor names, or "" for none.
SnapshotError ReadParentHint(Builder *b, const char *fileName, Bool writable, std::string *hint) {
  hint->clear();
  if (b->options->stopAtSentinels && IsSentinel(b, fileName)) {
    return Ok();
  }
  DiskLib_SetLastFailedFile(NULL);
  DiskHandle *h = NULL;
  DiskLibError err = DiskLib_Open(
      fileName, writable ? SNAPSHOT_DISKTREE_OPEN_RW : SNAPSHOT_DISKTREE_OPEN_RO, NULL, &h);
  if (DISKLIB_FAILED(err)) {
    const char *failed = DiskLib_GetLastFailedFile();
    NoteMissing(b, failed != NULL && *failed != '\0' ? failed : fileName);
    return Snapshot_MakeError(SNAPSHOT_DISKLIB, err);
  }
  DiskLibInfo *info = NULL;
  err = DiskLib_GetInfo(h, &info);
  if (DISKLIB_SUCCEEDED(err) && info->parentFileNameHint != NULL) {
    *hint = info->parentFileNameHint;
  }
  DiskLib_FreeInfo(info);
  DiskLib_Close(h);
  if (DISKLIB_FAILED(err)) {
    return Snapshot_MakeError(SNAPSHOT_DISKLIB, err);
  }
  return Ok();
}

// The path of a disk's parent, found from its hint; "" when the disk is to be
// treated as having none.
SnapshotError ResolveParent(Builder *b, const char *fileName, const std::string &hint,
                            std::string *parent) {
  *parent = File_IsFullPath(hint.c_str()) ? hint : DirOf(fileName) + "/" + hint;
  if (File_Exists(parent->c_str())) {
    return Ok();
  }
  // A hint written on another host: a drive letter or share path, or a path
  // of this kind that no longer leads here.
  size_t cut = std::string::npos;
  if ((hint.size() > 1 && hint[1] == ':') || hint.compare(0, 2, "\\\\") == 0) {
    cut = hint.rfind('\\');
  } else {
    cut = hint.rfind('/');
  }
  std::string lookFor = hint;
  if (cut != std::string::npos) {
    lookFor = hint.substr(cut + 1);
    Log(SNAPSHOT_LOG " filename %s parentFilename = %s stripped to %s.\n", fileName, hint.c_str(),
        lookFor.c_str());
  }
  char *found = NULL;
  if (!lookFor.empty() && SnapshotFindFile(b->info, lookFor.c_str(), &found)) {
    DiskLibError err = DiskLib_Reparent(fileName, found, NULL);
    if (DISKLIB_FAILED(err)) {
      free(found);
      return Snapshot_MakeError(SNAPSHOT_DISKLIB, err);
    }
    *parent = found;
    free(found);
    return Ok();
  }
  free(found);
  NoteMissing(b, lookFor.c_str());
  if (!b->options->ignoreErrors) {
    return Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
  }
  Log(SNAPSHOT_LOG " Couldn't find %s, parent of %s, ignoring.\n", hint.c_str(), fileName);
  parent->clear();
  return Ok();
}

// The node of a file, added with the chain of its parents when it is new.
SnapshotError AddFile(Builder *b, const char *fileName, Bool writable, SnapshotDiskNode **out) {
  SnapshotDiskNode *existing = SnapshotDiskTree_Find(b->root, fileName);
  if (existing != NULL) {
    *out = existing;
    return Ok();
  }
  int mode = writable ? FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE : FILEIO_ACCESS_READ;
  if (FileIO_Access(fileName, mode) != FILEIO_SUCCESS) {
    NoteMissing(b, fileName);
    return Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
  }
  std::string hint;
  SnapshotError err = ReadParentHint(b, fileName, writable, &hint);
  std::string parentPath;
  if (Snapshot_IsSuccess(err) && !hint.empty()) {
    err = ResolveParent(b, fileName, hint, &parentPath);
  }
  if (!Snapshot_IsSuccess(err)) {
    return err;
  }
  SnapshotDiskNode *parent = b->root;
  if (!parentPath.empty()) {
    b->adding.push_back(fileName);
    for (const std::string &a : b->adding) {
      if (SameFile(a.c_str(), parentPath.c_str())) {
        Log(SNAPSHOT_LOG " The parent chain of %s comes back to %s.\n", fileName, a.c_str());
        err = Snapshot_MakeError(SNAPSHOT_INCONSISTENT, 0);
      }
    }
    if (Snapshot_IsSuccess(err) && b->adding.size() > SNAPSHOT_DISKTREE_MAX_DEPTH) {
      Log(SNAPSHOT_LOG " The parent chain of %s is too long.\n", fileName);
      err = Snapshot_MakeError(SNAPSHOT_INCONSISTENT, 0);
    }
    if (Snapshot_IsSuccess(err)) {
      err = AddFile(b, parentPath.c_str(), FALSE, &parent);
    }
    b->adding.pop_back();
    if (!Snapshot_IsSuccess(err)) {
      return err;
    }
  }
  *out = NewDiskNode(parent, fileName);
  return Ok();
}

SnapshotError AddNodeDisks(Builder *b, SnapshotNode *node) {
  const SnapshotDiskTreeOptions *o = b->options;
  for (int i = 0; i < node->numDisks; i++) {
    SnapshotDiskEntry *e = &node->disks[i];
    if (o->skipIndependent && e->mode != SNAPSHOT_DISKMODE_PERSISTENT) {
      continue;
    }
    Bool writable = o->checkWritable && node == b->info->currentState &&
                    e->mode == SNAPSHOT_DISKMODE_PERSISTENT;
    SnapshotDiskNode *disk = NULL;
    SnapshotError err = AddFile(b, e->fileName, writable, &disk);
    if (!Snapshot_IsSuccess(err)) {
      if (!o->ignoreErrors) {
        return err;
      }
      Log(SNAPSHOT_LOG " Couldn't add %s\n", e->fileName);
      continue;
    }
    if (disk->snapshot == NULL) {
      disk->snapshot = node;
    } else if (e->mode == SNAPSHOT_DISKMODE_PERSISTENT) {
      Log(SNAPSHOT_LOG "Trying to add snapshot %s to disk %s which already has snapshot %s.\n",
          node->fileName != NULL ? node->fileName : "", e->fileName,
          disk->snapshot->fileName != NULL ? disk->snapshot->fileName : "");
      NoteMissing(b, e->fileName);
      return Snapshot_MakeError(SNAPSHOT_DUPLICATEDISK, 0);
    }
    e->diskNode = disk;
  }
  return Ok();
}

SnapshotError AddSnapshotFn(SnapshotNode *node, void *data) {
  return node->fileName != NULL ? AddNodeDisks((Builder *)data, node) : Ok();
}

SnapshotError ForgetNodeFn(SnapshotNode *node, void *) {
  for (int i = 0; i < node->numDisks; i++) {
    node->disks[i].diskNode = NULL;
  }
  return Ok();
}

} // namespace

void Snapshot_FreeMissingFile(SnapshotMissingFile *missing) {
  if (missing != NULL) {
    free(missing->fileName);
    free(missing);
  }
}

SnapshotError SnapshotDiskTree_Build(SnapshotConfigInfo *info,
                                     const SnapshotDiskTreeOptions *options,
                                     SnapshotDiskNode **root) {
  if (info == NULL || options == NULL || root == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  Builder b = {info, options, NewDiskNode(NULL, NULL), {}};
  SnapshotError err = AddNodeDisks(&b, info->currentState);
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotNode_Walk(info->root, AddSnapshotFn, &b);
  }
  if (!Snapshot_IsSuccess(err)) {
    // No entry may keep a link into the tree that goes now.
    ForgetNodeFn(info->currentState, NULL);
    SnapshotNode_Walk(info->root, ForgetNodeFn, NULL);
    SnapshotDiskTree_Free(b.root);
    return err;
  }
  *root = b.root;
  return err;
}

SnapshotError SnapshotDiskTree_BuildDefault(SnapshotConfigInfo *info, SnapshotDiskNode **root) {
  SnapshotDiskTreeOptions options = {};
  options.skipIndependent = TRUE;
  options.stopAtSentinels = TRUE;
  return SnapshotDiskTree_Build(info, &options, root);
}

SnapshotDiskNode *SnapshotDiskTree_Find(SnapshotDiskNode *tree, const char *fileName) {
  if (fileName == NULL) {
    return NULL;
  }
  FindData find = {fileName, NULL};
  SnapshotDiskTree_Walk(tree, FindFn, &find);
  return find.found;
}

SnapshotError SnapshotDiskTree_Walk(SnapshotDiskNode *tree, SnapshotDiskTreeWalkFn fn, void *data) {
  return SnapshotWalkNodes(tree, fn, data);
}

void SnapshotDiskTree_Free(SnapshotDiskNode *tree) {
  SnapshotDiskTree_Walk(tree, FreeFn, NULL);
}

static SnapshotError SnapshotDiskTreeDumpFn(SnapshotDiskNode *node, void *) {
  if (node->fileName != NULL) {
    const char *snapshot = node->snapshot != NULL && node->snapshot->fileName != NULL
                               ? node->snapshot->fileName
                               : "None";
    const char *child = node->firstChild != NULL && node->firstChild->fileName != NULL
                            ? node->firstChild->fileName
                            : "";
    const char *parent = node->parent != NULL && node->parent->fileName != NULL
                             ? node->parent->fileName
                             : "";
    Warning("%-30.30s\t%-20.20s\t%-30.30s\t%-30.30s\n", node->fileName, snapshot, child, parent);
  }
  return Ok();
}

void SnapshotDiskTree_Dump(SnapshotDiskNode *tree) {
  Warning("%-30.30s\t%-20.20s\t%-30.30s\t%-30.30s\n", "Filename", "Snapshot", "child", "parent");
  SnapshotDiskTree_Walk(tree, SnapshotDiskTreeDumpFn, NULL);
}
