// The snapshot tree as callers receive it: one allocation of records in
// depth-first order, linked by indices, independent of the VM's files once made.
// Also the debugging dump of a VM's snapshot state (with its disk tree) and the
// text picture of its tree.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

namespace {

// Turns the loaded snapshot state of a VM into a tree that callers own, and into log text.
// Snapshot_GetTree loads the state under a shared lock, TreeBuild counts the nodes and allocates
// the block, and FillRecords numbers and links the records. Strings are copied while lists are
// moved out of the state, which is freed right afterwards; Snapshot_FreeTree releases both kinds.
// Nodes without a file name get no record and no place in the picture, but their children are
// still visited. Snapshot_PrintInfo logs the same state together with the picture from
// SnapshotTreeDump.
Bool NodeHasIndependentDisk(const SnapshotNode *node) {
  for (int i = 0; i < node->numDisks; i++) {
    if (node->disks[i].mode != SNAPSHOT_DISKMODE_PERSISTENT) {
      return TRUE;
    }
  }
  return FALSE;
}

// Loops over siblings and recurses into children. It must skip the same nodes as FillRecords,
// because its result sizes the array that FillRecords fills without a bounds check.
int CountSnapshots(const SnapshotNode *node) {
  int count = 0;
  for (; node != NULL; node = node->nextSibling) {
    count += (node->fileName != NULL ? 1 : 0) + CountSnapshots(node->firstChild);
  }
  return count;
}

// Shared by the whole recursion: next is the first unused record index, so numbers follow the
// order of the visits.
struct TreeFill {
  SnapshotTree *tree;
  const SnapshotNode *current;
  int next;
};

// A node, then its children, then its next sibling; parent is the record index
// of the nearest ancestor that has a record.
void FillRecords(TreeFill *fill, SnapshotNode *node, int parent) {
  // The last record made among these siblings, -1 until there is one.
  int previous = -1;
  for (; node != NULL; node = node->nextSibling) {
    // A node without a record passes its parent's index on, so the children of an unnamed root get
    // -1 and count as top level.
    int index = parent;
    if (node->fileName != NULL) {
      index = fill->next++;
      SnapshotTreeNode *r = &fill->tree->snapshots[index];
      r->uid = node->uid;
      r->fileName = Util_SafeStrdup(node->fileName);
      r->displayName = Util_SafeStrdup(node->displayName);
      r->description = Util_SafeStrdup(node->description);
      r->clones = node->clones;
      // The list has moved to the record; clearing it here keeps SnapshotConfigInfoFree from
      // freeing it a second time.
      node->clones = NULL;
      r->type = node->type;
      r->createTime = node->createTime;
      r->hasIndependentDisk = NodeHasIndependentDisk(node);
      r->parent = parent;
      r->nextSibling = -1;
      r->firstChild = -1;
      if (node == fill->current) {
        fill->tree->current = index;
      }
      // Taken by the first child to arrive; later ones are reached through nextSibling.
      if (parent >= 0 && fill->tree->snapshots[parent].firstChild == -1) {
        fill->tree->snapshots[parent].firstChild = index;
      }
      // A sibling's index is known only after the subtree before it is numbered: if record 0 has
      // four descendants, they take 1 to 4 and its next sibling is 5.
      if (previous >= 0) {
        fill->tree->snapshots[previous].nextSibling = index;
      }
      previous = index;
    }
    FillRecords(fill, node->firstChild, index);
  }
}

SnapshotTree *TreeBuild(SnapshotConfigInfo *info) {
  int count = CountSnapshots(info->root);
  // One allocation: the header, then the records.
  size_t size = sizeof(SnapshotTree) + (size_t)count * sizeof(SnapshotTreeNode);
  SnapshotTree *tree = (SnapshotTree *)Util_SafeCalloc(1, size);
  // The records start right behind the header, so they are not a separate block to free.
  tree->snapshots = count > 0 ? (SnapshotTreeNode *)(tree + 1) : NULL;
  tree->numSnapshots = count;
  // Stays -1 when the current node has no record, as when the VM has no snapshots.
  tree->current = -1;
  tree->cloneOf = info->cloneOf;
  info->cloneOf = NULL;
  tree->hasSuspendState = info->vmState != NULL;
  tree->currentHasIndependentDisk = NodeHasIndependentDisk(info->currentState);
  // Has to run before the array is handed over: it drops uids that name no snapshot and closes the
  // gaps.
  SnapshotCompactMRU(info->root, info->mru, info->mruCount);
  tree->mruCount = info->mruCount;
  tree->mru = info->mru;
  info->mru = NULL;
  info->mruCount = 0;
  TreeFill fill = {tree, info->current, 0};
  FillRecords(&fill, info->root, -1);
  return tree;
}

// One line: the node and its chain of first children; then the later siblings
// of each node on the line, deepest first, on their own lines.
void DumpLine(std::string *buf, const SnapshotNode *node, int level) {
  // Remembers the nodes with their levels, unnamed ones included, so that the second pass finds
  // their siblings too.
  std::vector<std::pair<const SnapshotNode *, int>> line;
  Bool printed = FALSE;
  for (int l = level; node != NULL; node = node->firstChild, l++) {
    line.push_back({node, l});
    if (node->fileName == NULL) {
      continue;
    }
    std::string text;
    // Just the first node of a line gets the lead-in. Level 1 has the arrow at column 0, level 2
    // has it after 8 spaces, and level 0 has none.
    if (!printed && l > 0) {
      text.append((size_t)(l - 1) * 8, ' ');
      text += "+------>";
    }
    char uid[16], column[16];
    Str_Format(uid, sizeof uid, "%d", node->uid);
    // Pads or cuts to exactly 8 characters, the width of the arrow, so the columns line up.
    Str_Format(column, sizeof column, "%-8.8s", uid);
    text += column;
    *buf += text;
    printed = TRUE;
  }
  // A line on which nothing was printed leaves no empty line behind.
  if (printed) {
    *buf += "\n";
  }
  for (auto it = line.rbegin(); it != line.rend(); ++it) {
    if (it->first->nextSibling != NULL) {
      DumpLine(buf, it->first->nextSibling, it->second);
    }
  }
}

const char *DiskModeName(int mode) {
  switch (mode) {
  case SNAPSHOT_DISKMODE_PERSISTENT:
    return "persistent";
  case SNAPSHOT_DISKMODE_INDEPENDENT_PERSISTENT:
    return "ind-persistent";
  // Any value other than the two above is shown as nonpersistent.
  default:
    return "ind-nonpersistent";
  }
}

const char *OrNull(const char *s) {
  return s != NULL ? s : "(null)";
}

} // namespace

// Starting an unnamed root at -1 puts its children at level 0, without an arrow. The caller frees
// the returned string.
char *SnapshotTreeDump(SnapshotNode *root) {
  std::string buf;
  // The root sits one level above the top-level snapshots.
  DumpLine(&buf, root, root != NULL && root->fileName == NULL ? -1 : 0);
  return Util_SafeStrdup(buf.c_str());
}

SnapshotError Snapshot_GetTree(const char *configPath, SnapshotTree **tree) {
  if (configPath == NULL || tree == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  // *tree is set on success alone; after an error the caller must not read it.
  SnapshotError err = SnapshotConfigInfoGetFiles(configPath, SNAPSHOT_LOCK_SHARED, &info);
  if (Snapshot_IsSuccess(err)) {
    *tree = TreeBuild(info);
  }
  SnapshotConfigInfoFree(info);
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "GetTree failed %d\n", (int)err.code);
  }
  return err;
}

// Frees what the records point to first, then the one block that holds header and records.
void Snapshot_FreeTree(SnapshotTree *tree) {
  if (tree == NULL) {
    return;
  }
  for (int i = 0; i < tree->numSnapshots; i++) {
    SnapshotTreeNode *r = &tree->snapshots[i];
    free(r->fileName);
    free(r->displayName);
    free(r->description);
    StringList_Free(r->clones);
  }
  StringList_Free(tree->cloneOf);
  free(tree->mru);
  free(tree);
}

SnapshotError Snapshot_PrintInfo(const char *configPath) {
  if (configPath == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_SHARED, &info);
  if (!Snapshot_IsSuccess(err)) {
    Warning("Snapshot_PrintInfo: %d\n", (int)err.code);
    return err;
  }
  Warning("Info for %s\n", configPath);
  Warning("cfgFilename = %s\n", info->configPath);
  Warning("vmName = %s\n", info->vmName);
  Warning("vmPath = %s\n", info->vmDir);
  Warning("nvramFile = %s\n", OrNull(info->nvramPath));
  Warning("currentSnapshot = %s\n", OrNull(info->current->fileName));
  Warning("fileSearchPath = %s\n", OrNull(info->fileSearchPath));
  Warning("workingDir = %s\n", OrNull(info->workingDir));
  Warning("vmState = %s\n", OrNull(info->vmState));
  Warning("vmState.readOnly = %d\n", (int)info->vmStateReadOnly);
  Warning("cfgDict = %p\n", (void *)info->config.dict);
  Warning("vmsdDict = %p\n", (void *)info->vmsd.dict);
  Warning("numDisks = %d\n", info->currentState->numDisks);
  for (int i = 0; i < info->currentState->numDisks; i++) {
    const SnapshotDiskEntry *e = &info->currentState->disks[i];
    Warning("Disk #%d\n", i);
    Warning("\tnode = %s\n", e->node);
    Warning("\tfilename = %s\n", e->fileName);
    Warning("\tmode = %s\n", DiskModeName(e->mode));
  }
  char *dump = SnapshotTreeDump(info->root);
  Warning("Tree\n%s\n", dump);
  free(dump);
  // The disk tree as it stands, every disk and every parent included.
  SnapshotDiskTreeOptions everything = {};
  SnapshotDiskNode *disks = NULL;
  SnapshotError treeErr = SnapshotDiskTree_Build(info, &everything, &disks);
  if (Snapshot_IsSuccess(treeErr)) {
    SnapshotDiskTree_Dump(disks);
    SnapshotDiskTree_Free(disks);
  } else {
    // A disk tree that cannot be built is logged, but the function still returns success, since
    // err keeps the result of the first load.
    Warning("Disk tree: %s (%d)\n", Snapshot_Err2String(treeErr), (int)treeErr.code);
  }
  Warning("\n");
  SnapshotConfigInfoFree(info);
  return err;
}
