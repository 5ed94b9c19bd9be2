// The VM's configuration file and its snapshot dictionary (".vmsd") in memory:
// the snapshot tree with the current snapshot, the MRU list, each snapshot's
// disks and the disks of the current state. Values are set only when they
// differ, so writing back an unchanged info touches neither file, and each file
// is written (through the dictionary's safe replace) only when it changed.
//
// A damaged snapshot dictionary (a snapshot whose parent or uid names no
// snapshot read before it, a current uid that names none, impossible counts) is
// refused with CONFIG rather than half read.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unordered_map>

#include "lib/dict/dictionary.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/string/str.h"
#include "lib/user/config.h"
#include "lib/user/log.h"

// Reads a VM's configuration and snapshot dictionary into a SnapshotConfigInfo and writes it back.
// SnapshotConfigInfoRead locks and loads, then builds the tree; the Expand functions turn stored
// names into full paths, and SnapshotConfigInfoWrite shortens disk names again before it flushes.
// Both sources go through the same typed accessors, where a source without a dictionary means the
// process's global configuration. Setters raise the source's changed flag, which decides what the
// flush writes. A lock taken while reading is held until SnapshotConfigInfoFree, so a change
// should read, modify and write on one info.
#define SNAPSHOT_KEY_SIZE 1025
#define SNAPSHOT_DICT_LEVEL 18
// More MRU entries, snapshots or disks per snapshot than these mean a damaged file.
#define SNAPSHOT_MAX_MRU 1024
// Exactly 1024 is still accepted, as the checks refuse only larger counts. A negative count is not
// refused but reads as no entries.
#define SNAPSHOT_MAX_DISKS 1024

/*
 * Typed access.
 */

// Declares key and formats the variadic function's key format into it.
#define SNAPSHOT_FORMAT_KEY(key, fmt)                                                              \
  char key[SNAPSHOT_KEY_SIZE];                                                                     \
  do {                                                                                             \
    va_list args_;                                                                                 \
    va_start(args_, fmt);                                                                          \
    Str_VFormat(key, sizeof key, fmt, args_);                                                      \
    va_end(args_);                                                                                 \
  } while (0)

// A NULL dict sends the request to the global configuration. The finished key is passed through
// "%s", so a percent sign in it is not taken as a format.
static int32 SnapshotGetIntKey(SnapshotConfigSource *src, int32 def, const char *key) {
  return src->dict != NULL ? Dictionary_GetIntFmt(src->dict, def, "%s", key)
                           : Config_GetLong(def, "%s", key);
}

static Bool SnapshotGetBoolKey(SnapshotConfigSource *src, Bool def, const char *key) {
  return src->dict != NULL ? Dictionary_GetBoolFmt(src->dict, def, "%s", key)
                           : Config_GetBool(def, "%s", key);
}

// The caller frees the result. NULL means that neither the stored value nor the default holds any
// text.
static char *SnapshotGetStringKey(SnapshotConfigSource *src, const char *def, const char *key) {
  char *value = src->dict != NULL ? Dictionary_GetStringFmt(src->dict, def, "%s", key)
                                  : Config_GetString(def, "%s", key);
  // An empty value counts as absent and gives way to the default. An empty default yields NULL, so
  // a caller that needs a string must supply "" itself, as the reading of displayName does.
  if (value != NULL && *value == '\0') {
    free(value);
    value = def != NULL && *def != '\0' ? Util_SafeStrdup(def) : NULL;
  }
  return value;
}

// The key is formatted here because variable arguments cannot be handed on to another function
// that takes "..."; the key functions therefore work on finished text.
int32 SnapshotConfigGetInt(SnapshotConfigSource *src, int32 def, const char *fmt, ...) {
  SNAPSHOT_FORMAT_KEY(key, fmt);
  return SnapshotGetIntKey(src, def, key);
}

Bool SnapshotConfigGetBool(SnapshotConfigSource *src, Bool def, const char *fmt, ...) {
  SNAPSHOT_FORMAT_KEY(key, fmt);
  return SnapshotGetBoolKey(src, def, key);
}

char *SnapshotConfigGetString(SnapshotConfigSource *src, const char *def, const char *fmt, ...) {
  SNAPSHOT_FORMAT_KEY(key, fmt);
  return SnapshotGetStringKey(src, def, key);
}

// Reads countKey, then itemPrefix0, itemPrefix1 and so on into a list in the same order, which the
// caller frees. With a count of 3 and item 1 missing, the list holds item 0 alone.
StringList *SnapshotConfigGetStringList(SnapshotConfigSource *src, const char *countKey,
                                        const char *itemPrefix) {
  int32 count = SnapshotGetIntKey(src, 0, countKey);
  StringList *list = NULL;
  // Points at the link the next node goes into, so appending keeps the order without walking the
  // list.
  StringList **tail = &list;
  for (int32 i = 0; i < count; i++) {
    char key[SNAPSHOT_KEY_SIZE];
    Str_Format(key, sizeof key, "%s%d", itemPrefix, (int)i);
    char *value = SnapshotGetStringKey(src, NULL, key);
    if (value == NULL) {
      // The list ends at its first hole; a count past the items is not trusted.
      break;
    }
    StringList *node = (StringList *)Util_SafeMalloc(sizeof *node);
    // The node takes over the string from the getter, so it is not freed here.
    node->string = value;
    node->next = NULL;
    *tail = node;
    tail = &node->next;
  }
  return list;
}

// An absent key reads as def, so setting the default on an absent key stores nothing: an MRU size
// of 4 with default 4 adds no key. Reader and writer must therefore agree on the default, or a
// left-out value comes back as another one.
void SnapshotConfigSetInt(SnapshotConfigSource *src, int32 value, int32 def, const char *fmt, ...) {
  SNAPSHOT_FORMAT_KEY(key, fmt);
  if (SnapshotGetIntKey(src, def, key) == value) {
    return;
  }
  // Raised before the value is stored and lowered by SnapshotConfigInfoFlush after a successful
  // write.
  src->changed = TRUE;
  if (src->dict != NULL) {
    Dictionary_SetIntFmt(src->dict, value, "%s", key);
  } else {
    Config_SetLong(value, "%s", key);
  }
}

// Follows the integer setter: FALSE for an absent key whose default is FALSE leaves the source
// untouched.
void SnapshotConfigSetBool(SnapshotConfigSource *src, Bool value, Bool def, const char *fmt, ...) {
  SNAPSHOT_FORMAT_KEY(key, fmt);
  if (SnapshotGetBoolKey(src, def, key) == value) {
    return;
  }
  src->changed = TRUE;
  if (src->dict != NULL) {
    Dictionary_SetBoolFmt(src->dict, value, "%s", key);
  } else {
    Config_SetBool(value, "%s", key);
  }
}

// Compares the new value with what the getter would return, so absent and empty count as the same.
// NULL removes the key from a dictionary.
static void SnapshotSetStringKey(SnapshotConfigSource *src, const char *value, const char *def,
                                 const char *key) {
  if (value != NULL && *value == '\0') {
    value = NULL; // an empty value reads as absent, so it is stored as absent
  }
  char *current = SnapshotGetStringKey(src, def, key);
  // Two absent values are equal, one absent value differs from any text, and texts are compared
  // with their case, so a change of case alone is stored.
  Bool same = (current == NULL && value == NULL) ||
              (current != NULL && value != NULL && strcmp(current, value) == 0);
  free(current);
  if (same) {
    return;
  }
  src->changed = TRUE;
  if (src->dict != NULL) {
    if (value == NULL) {
      Dictionary_Unset(src->dict, key);
    } else {
      Dictionary_SetStringFmt(src->dict, value, "%s", key);
    }
  } else {
    // The global configuration gets an empty string here instead of a removal; the getter reads
    // that as absent.
    Config_SetString(value != NULL ? value : "", "%s", key);
  }
}

void SnapshotConfigSetString(SnapshotConfigSource *src, const char *value, const char *def,
                             const char *fmt, ...) {
  SNAPSHOT_FORMAT_KEY(key, fmt);
  SnapshotSetStringKey(src, value, def, key);
}

// Writes the items from 0 up and the count last. Items past a shorter list stay in the source but
// are ignored, since the reader stops at the count: after going from 3 items to 2, item 2 is still
// stored but no longer read.
void SnapshotConfigSetStringList(SnapshotConfigSource *src, const StringList *list,
                                 const char *countKey, const char *itemPrefix) {
  int32 count = 0;
  for (const StringList *l = list; l != NULL; l = l->next, count++) {
    char key[SNAPSHOT_KEY_SIZE];
    Str_Format(key, sizeof key, "%s%d", itemPrefix, (int)count);
    SnapshotSetStringKey(src, l->string, NULL, key);
  }
  SnapshotConfigSetInt(src, count, 0, "%s", countKey);
}

/*
 * The snapshot tree.
 */

SnapshotNode *SnapshotNode_New(void) {
  // Zeroed memory gives uid 0, no links and no file name. A node without a file name is skipped
  // when writing, which is how the root stays out of the dictionary.
  return (SnapshotNode *)Util_SafeCalloc(1, sizeof(SnapshotNode));
}

// Appends behind the existing children, so siblings keep the order they were added in. Each call
// walks the whole child list; SnapshotReadSnapshots remembers the last child instead.
SnapshotNode *SnapshotNode_AddChild(SnapshotNode *parent) {
  SnapshotNode *child = SnapshotNode_New();
  child->parent = parent;
  SnapshotNode **link = &parent->firstChild;
  while (*link != NULL) {
    link = &(*link)->nextSibling;
  }
  *link = child;
  return child;
}

SnapshotError SnapshotNode_Walk(SnapshotNode *tree, SnapshotNodeWalkFn fn, void *data) {
  return SnapshotWalkNodes(tree, fn, data);
}

struct SnapshotFindData {
  int uid;
  SnapshotNode *found;
};

// Returns an error code on a match just to stop the walk; the result travels in find->found, and
// SnapshotNode_FindByUID ignores the walk's return value.
static SnapshotError SnapshotFindByUIDFn(SnapshotNode *node, void *data) {
  SnapshotFindData *find = (SnapshotFindData *)data;
  if (node->uid == find->uid) {
    find->found = node;
    return Snapshot_MakeError(SNAPSHOT_EXISTS, 0); // ends the walk
  }
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// The root made by the reader has uid 0, so looking for 0 finds the root, and NULL means that no
// node has the uid.
SnapshotNode *SnapshotNode_FindByUID(SnapshotNode *tree, int uid) {
  SnapshotFindData find = {uid, NULL};
  SnapshotNode_Walk(tree, SnapshotFindByUIDFn, &find);
  return find.found;
}

// Frees one node with its disks and clone list. Children, siblings and the parent's link to the
// node are not touched, so the caller must unlink it or free the whole tree.
void SnapshotNode_Free(SnapshotNode *node) {
  if (node == NULL) {
    return;
  }
  free(node->fileName);
  free(node->displayName);
  free(node->description);
  for (int i = 0; i < node->numDisks; i++) {
    free(node->disks[i].node);
    free(node->disks[i].fileName);
  }
  free(node->disks);
  StringList_Free(node->clones);
  free(node);
}

// The node is gone when this returns, so the walk must not read it after the callback.
static SnapshotError SnapshotFreeFn(SnapshotNode *node, void *) {
  SnapshotNode_Free(node);
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// The root is still NULL when reading failed early, so this is also called for an empty tree.
void SnapshotNode_FreeTree(SnapshotNode *node) {
  SnapshotNode_Walk(node, SnapshotFreeFn, NULL);
}

// The removed node's children take its place among its siblings: with A, N, B under the parent and
// X, Y under N, the result is A, X, Y, B. The MRU list and info->current are not adjusted, so a
// caller must see to those that name the node.
void SnapshotNode_Remove(SnapshotNode *node) {
  SnapshotNode *parent = node->parent;
  SnapshotNode **link = parent != NULL ? &parent->firstChild : NULL;
  // Finds the link that points at the node, be it the parent's firstChild or a sibling's
  // nextSibling. This relies on the node being in its parent's list.
  while (link != NULL && *link != node) {
    link = &(*link)->nextSibling;
  }
  SnapshotNode *after = node->nextSibling;
  SnapshotNode *children = node->firstChild;
  if (link != NULL) {
    if (children != NULL) {
      SnapshotNode *last = children;
      // Every child gets the new parent, and last ends on the final child, whose link is then
      // joined to the siblings after the node.
      for (SnapshotNode *c = children; c != NULL; c = c->nextSibling) {
        c->parent = parent;
        last = c;
      }
      last->nextSibling = after;
      *link = children;
    } else {
      *link = after;
    }
  }
  node->firstChild = NULL;
  node->nextSibling = NULL;
  SnapshotNode_Free(node);
}

// Drops zeros, uids that are not in the tree and the root's uid, moves the rest to the front in
// order and fills up with zeros. With snapshots 2 and 3 in the tree, {3, 0, 7, 2} becomes {3, 2,
// 0, 0}.
void SnapshotCompactMRU(SnapshotNode *root, int *mru, int count) {
  int kept = 0;
  for (int i = 0; i < count; i++) {
    if (mru[i] != 0 && SnapshotNode_FindByUID(root, mru[i]) != NULL && mru[i] != root->uid) {
      // Working in place is possible because kept is at most i, so no entry is overwritten before
      // it is read.
      mru[kept++] = mru[i];
    }
  }
  for (int i = kept; i < count; i++) {
    mru[i] = 0;
  }
}

// Copies both strings, so the caller keeps its own. The array may move when it grows, which makes
// pointers to earlier entries invalid.
void SnapshotConfigInfoAddDisk(SnapshotNode *node, const char *deviceNode, const char *fileName,
                               int mode) {
  node->disks = (SnapshotDiskEntry *)Util_SafeRealloc(node->disks, (size_t)(node->numDisks + 1) *
                                                                       sizeof(SnapshotDiskEntry));
  SnapshotDiskEntry *e = &node->disks[node->numDisks++];
  e->node = Util_SafeStrdup(deviceNode);
  e->fileName = Util_SafeStrdup(fileName);
  e->mode = mode;
  e->diskNode = NULL;
}

/*
 * Disks of the configuration.
 */

static const char *const snapshotDiskDeviceTypes[] = {"disk", "scsi-hardDisk", "ata-hardDisk",
                                                      "plaindisk", "rawdisk"};

// Returns whether to go on to the next device. Devices that are not present, are no disks or have
// no file name are passed over without an error.
static Bool SnapshotVisitDevice(SnapshotConfigInfo *info, const char *node, SnapshotConfigDiskFn fn,
                                void *data, SnapshotError *err) {
  if (!SnapshotConfigGetBool(&info->config, FALSE, "%s.present", node)) {
    return TRUE;
  }
  // A device without a type counts as a disk.
  char *type = SnapshotConfigGetString(&info->config, "disk", "%s.deviceType", node);
  Bool isDisk = FALSE;
  for (const char *t : snapshotDiskDeviceTypes) {
    if (type != NULL && strcasecmp(type, t) == 0) {
      isDisk = TRUE;
    }
  }
  free(type);
  char *file = isDisk ? SnapshotConfigGetString(&info->config, NULL, "%s.fileName", node) : NULL;
  if (file != NULL) {
    fn(err, node, file, data);
    free(file);
  }
  // Only fn changes *err, so a device that was passed over leaves it at success and the loop
  // continues.
  return Snapshot_IsSuccess(*err);
}

// Visits ide0:0 to ide1:1 and then scsi0:0 to scsi3:15, at most 4 + 64 = 68 devices, and stops at
// the first error from fn. This order is also the order of the disks in currentState.
SnapshotError SnapshotConfigForEachDisk(SnapshotConfigInfo *info, SnapshotConfigDiskFn fn,
                                        void *data) {
  SnapshotError err = Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
  char node[32];
  for (int bus = 0; bus < 2; bus++) {
    for (int unit = 0; unit < 2; unit++) {
      Str_Format(node, sizeof node, "ide%d:%d", bus, unit);
      if (!SnapshotVisitDevice(info, node, fn, data, &err)) {
        return err;
      }
    }
  }
  for (int bus = 0; bus < 4; bus++) {
    // A SCSI bus must itself be present before its units count; for IDE just the device is asked.
    if (!SnapshotConfigGetBool(&info->config, FALSE, "scsi%d.present", bus)) {
      continue;
    }
    for (int unit = 0; unit < 16; unit++) {
      Str_Format(node, sizeof node, "scsi%d:%d", bus, unit);
      if (!SnapshotVisitDevice(info, node, fn, data, &err)) {
        return err;
      }
    }
  }
  return err;
}

// Compares without regard to case and sets *mode only when the text is known.
static Bool SnapshotParseMode(const char *text, int *mode) {
  if (strcasecmp(text, "persistent") == 0) {
    *mode = SNAPSHOT_DISKMODE_PERSISTENT;
  } else if (strcasecmp(text, "independent-persistent") == 0) {
    *mode = SNAPSHOT_DISKMODE_INDEPENDENT_PERSISTENT;
  } else if (strcasecmp(text, "independent-nonpersistent") == 0) {
    *mode = SNAPSHOT_DISKMODE_INDEPENDENT_NONPERSISTENT;
  } else {
    // Any other text is refused rather than taken as persistent; the caller turns this into a
    // CONFIG error.
    return FALSE;
  }
  return TRUE;
}

// Adds one disk of the configuration to currentState, which must exist before the visit starts.
// The file name is kept as stored until SnapshotConfigInfoExpandDisks looks it up.
static void SnapshotAddCurrentDiskFn(SnapshotError *err, const char *node, const char *file,
                                     void *data) {
  SnapshotConfigInfo *info = (SnapshotConfigInfo *)data;
  // A missing or empty mode reads as persistent.
  char *modeText = SnapshotConfigGetString(&info->config, "persistent", "%s.mode", node);
  int mode = 0;
  if (!SnapshotParseMode(modeText, &mode)) {
    Log("SNAPSHOT: Illegal mode for '%s': %s.\n", file, modeText);
    *err = Snapshot_MakeError(SNAPSHOT_CONFIG, 0);
  } else {
    SnapshotConfigInfoAddDisk(info->currentState, node, file, mode);
  }
  free(modeText);
}

/*
 * Reading.
 */

void SnapshotConfigInfoFree(SnapshotConfigInfo *info) {
  // An info filled only partway is accepted as well, because a failed read passes whatever it had
  // built to this function.
  if (info == NULL) {
    return;
  }
  if (FileIO_IsValid(&info->configProbe)) {
    FileIO_Close(&info->configProbe);
  }
  // Closing the file gives up the lock, so from here on others may change the snapshot dictionary.
  if (FileIO_IsValid(&info->vmsdLock)) {
    FileIO_Close(&info->vmsdLock);
  }
  Dictionary_Free(info->config.dict);
  Dictionary_Free(info->vmsd.dict);
  free(info->configPath);
  free(info->vmsdPath);
  free(info->vmName);
  free(info->vmDir);
  SnapshotNode_FreeTree(info->root);
  // currentState is not part of the tree and needs its own call, whereas info->current merely
  // points into the tree and went with it.
  SnapshotNode_Free(info->currentState);
  free(info->mru);
  free(info->workingDir);
  free(info->fileSearchPath);
  free(info->vmState);
  free(info->nvram);
  free(info->nvramPath);
  StringList_Free(info->cloneOf);
  free(info->displayName);
  StringList_Free(info->sentinels);
  free(info);
}

// Rebuilds the tree from the numbered entries. A parent has to come before its children: uid 1
// under 0 followed by uid 2 under 1 is read, the reverse order is refused.
static SnapshotError SnapshotReadSnapshots(SnapshotConfigInfo *info) {
  SnapshotConfigSource *v = &info->vmsd;
  int32 count = SnapshotConfigGetInt(v, 0, "snapshot.numSnapshots");
  // The nodes read so far by uid, and each parent's last child: a dictionary
  // with many snapshots is read in time proportional to its size.
  std::unordered_map<int32, SnapshotNode *> byUID = {{info->root->uid, info->root}};
  std::unordered_map<SnapshotNode *, SnapshotNode *> lastChild;
  for (int32 n = 0; n < count; n++) {
    int32 parentUID = SnapshotConfigGetInt(v, 0, "snapshot%d.parent", n);
    int32 uid = SnapshotConfigGetInt(v, 0, "snapshot%d.uid", n);
    auto found = byUID.find(parentUID);
    // Missing keys read as 0. That makes the root the parent of an entry without one, while an
    // entry without a uid is refused, as is a uid seen before.
    if (found == byUID.end() || uid <= 0 || byUID.count(uid) != 0) {
      Log("SNAPSHOT: snapshot %d (uid %d) of '%s' has no parent %d or a bad uid.\n", n, uid,
          info->vmsdPath, parentUID);
      return Snapshot_MakeError(SNAPSHOT_CONFIG, 0);
    }
    SnapshotNode *parent = found->second;
    // Linked into the tree before its remaining fields are read, so on an early error return the
    // node is freed with info->root.
    SnapshotNode *node = SnapshotNode_New();
    node->parent = parent;
    // The map creates a NULL entry for a parent seen for the first time, which sends the first
    // node to firstChild and later ones to nextSibling. The reference stays good because nothing
    // else is added to the map before last is set.
    SnapshotNode *&last = lastChild[parent];
    (last != NULL ? last->nextSibling : parent->firstChild) = node;
    last = node;
    byUID[uid] = node;
    node->uid = uid;
    node->fileName = SnapshotConfigGetString(v, NULL, "snapshot%d.filename", n);
    node->displayName = SnapshotConfigGetString(v, NULL, "snapshot%d.displayName", n);
    node->description = SnapshotConfigGetString(v, NULL, "snapshot%d.description", n);
    // The time is stored as two signed 32-bit halves. Going through uint32 keeps a negative low
    // half from spreading its sign into the upper bits: high 1 and low -2147483648 give 4294967296
    // + 2147483648 = 6442450944.
    uint32 high = (uint32)SnapshotConfigGetInt(v, 0, "snapshot%d.createTimeHigh", n);
    uint32 low = (uint32)SnapshotConfigGetInt(v, 0, "snapshot%d.createTimeLow", n);
    node->createTime = ((uint64)high << 32) | low;
    node->type = SnapshotConfigGetInt(v, 0, "snapshot%d.type", n);
    char countKey[64], itemPrefix[64];
    Str_Format(countKey, sizeof countKey, "snapshot%d.numClones", (int)n);
    Str_Format(itemPrefix, sizeof itemPrefix, "snapshot%d.clone", (int)n);
    node->clones = SnapshotConfigGetStringList(v, countKey, itemPrefix);
    int32 numDisks = SnapshotConfigGetInt(v, 0, "snapshot%d.numDisks", n);
    if (numDisks > SNAPSHOT_MAX_DISKS) {
      return Snapshot_MakeError(SNAPSHOT_CONFIG, 0);
    }
    for (int32 d = 0; d < numDisks; d++) {
      char *file = SnapshotConfigGetString(v, NULL, "snapshot%d.disk%d.fileName", n, d);
      char *devNode = SnapshotConfigGetString(v, NULL, "snapshot%d.disk%d.node", n, d);
      int32 mode = SnapshotConfigGetInt(v, 0, "snapshot%d.disk%d.mode", n, d);
      // A disk needs a file name and a mode in the known range. A missing device node is tolerated
      // and kept as an empty string.
      Bool ok = file != NULL && mode >= 0 && mode <= SNAPSHOT_DISKMODE_INDEPENDENT_NONPERSISTENT;
      if (ok) {
        SnapshotConfigInfoAddDisk(node, devNode != NULL ? devNode : "", file, mode);
      } else {
        Log("SNAPSHOT: disk %d of snapshot %d in '%s' is damaged.\n", d, n, info->vmsdPath);
      }
      // Both strings are freed before ok is acted on, since the node holds copies and the error
      // return must not lose them.
      free(file);
      free(devNode);
      if (!ok) {
        return Snapshot_MakeError(SNAPSHOT_CONFIG, 0);
      }
    }
  }
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// Fills info step by step and returns at the first error without cleaning up;
// SnapshotConfigInfoRead then frees what is there.
static SnapshotError SnapshotConfigInfoReadInt(const char *configPath, Bool useGlobalConfig,
                                               int lockMode, SnapshotConfigInfo *info) {
  if (!File_Exists(configPath)) {
    Log("SNAPSHOT:ConfigInfoRead: File %s doesn't exist.\n", configPath);
    return Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
  }
  // Opening for writing shows at once whether the configuration can be changed, before anything is
  // loaded. The handle stays open until the info is freed.
  if (lockMode == SNAPSHOT_LOCK_EXCLUSIVE &&
      FileIO_Open(&info->configProbe, configPath, AccessWrite, OpenExisting) != FILEIO_SUCCESS) {
    Log("SNAPSHOT:ConfigInfoRead: No write access to `%s'.\n", configPath);
    return Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
  }
  // With the global configuration the dict stays NULL, which is what directs the accessors to the
  // Config functions.
  if (!useGlobalConfig) {
    info->config.dict = Dictionary_Create();
    if (!Dictionary_Load(info->config.dict, configPath, SNAPSHOT_DICT_LEVEL)) {
      Warning("SNAPSHOT: Unable to load dict from '%s'.\n", configPath);
      return Snapshot_MakeError(SNAPSHOT_DICTIONARY, 0);
    }
  }
  char *version = SnapshotConfigGetString(&info->config, "1", "config.version");
  // Either config.version is 8 or snapshot.version is at least 2. A file with neither key reads as
  // 1 and 1 and is refused.
  Bool current = version != NULL && strcasecmp(version, "8") == 0;
  if (!current && SnapshotConfigGetInt(&info->config, 1, "snapshot.version") <= 1) {
    Log("Snapshot failed due to version error: %s\n", version != NULL ? version : "");
    free(version);
    return Snapshot_MakeError(SNAPSHOT_VERSION, 0);
  }
  free(version);

  info->configPath = File_FullPath(configPath);
  if (info->configPath == NULL) {
    return Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
  }
  // The snapshot dictionary lies beside the configuration under the same base name:
  // /vms/web/web.rux leads to /vms/web/web.vmsd.
  File_GetPathName(info->configPath, &info->vmDir, &info->vmName);
  SnapshotStripConfigExtension(info->vmName);
  info->vmsdPath = Str_AllocFormat(NULL, "%s/%s.%s", info->vmDir, info->vmName, "vmsd");
  if (info->vmsdPath == NULL) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  // Created even when there is no file to load, because a NULL dict would make the accessors read
  // snapshot keys from the global configuration.
  info->vmsd.dict = Dictionary_Create();

  // The lock comes before the load, so that what is read cannot be changed by another holder of
  // the lock in between. Other lock modes read without one.
  if (lockMode == SNAPSHOT_LOCK_SHARED || lockMode == SNAPSHOT_LOCK_EXCLUSIVE) {
    uint32 access = AccessRead | AccessLock;
    if (lockMode == SNAPSHOT_LOCK_EXCLUSIVE) {
      access |= AccessWrite;
    }
    // Creates the file when it is missing, so that a VM without snapshots can be locked too.
    FileIOResult res = FileIO_Open(&info->vmsdLock, info->vmsdPath, access, OpenOrCreate);
    if (res != FILEIO_SUCCESS) {
      Log("SNAPSHOT: Unable to open and lock file '%s'.\n", info->vmsdPath);
      if (res == FILEIO_ERROR || res == FILEIO_NO_PERMISSION) {
        return Snapshot_MakeError(SNAPSHOT_NOPERM, 0);
      }
      return Snapshot_MakeError(SNAPSHOT_FILEIO, res);
    }
  }
  // Without a lock the file may be missing; the dictionary then stays empty and the VM has no
  // snapshots.
  if (File_Exists(info->vmsdPath) &&
      !Dictionary_Load(info->vmsd.dict, info->vmsdPath, SNAPSHOT_DICT_LEVEL)) {
    Warning("SNAPSHOT: Unable to load dict from '%s'.\n", info->vmsdPath);
    return Snapshot_MakeError(SNAPSHOT_DICTIONARY, 0);
  }

  SnapshotConfigSource *c = &info->config;
  SnapshotConfigSource *v = &info->vmsd;
  // The defaults given from here on must match those in SnapshotConfigInfoWrite, which leaves out
  // an absent key whose value equals its default.
  info->lastUID = SnapshotConfigGetInt(v, 0, "snapshot.lastUID");
  info->workingDir = SnapshotConfigGetString(c, NULL, "workingDir");
  info->vmStateReadOnly = SnapshotConfigGetBool(c, FALSE, "checkpoint.vmState.readOnly");
  info->fileSearchPath = SnapshotConfigGetString(c, ".", "fileSearchPath");
  info->nvram = SnapshotConfigGetString(c, "nvram", "nvram");
  info->templateVM = SnapshotConfigGetBool(c, FALSE, "templateVM");
  info->cloneOf = SnapshotConfigGetStringList(c, "numCloneOf", "cloneOf");
  info->sentinels = SnapshotConfigGetStringList(v, "numSentinels", "sentinel");
  info->displayName = SnapshotConfigGetString(c, "", "displayName");
  // The getter turns an empty default into NULL, so the empty string is put in here and
  // displayName is not NULL afterwards.
  if (info->displayName == NULL) {
    info->displayName = Util_SafeStrdup("");
  }
  // Without a stored size the list has 4 entries, and entries without a key read as 0, meaning
  // unused.
  int32 mruCount = SnapshotConfigGetInt(v, 4, "snapshot.mru.maxNum");
  if (mruCount > SNAPSHOT_MAX_MRU) {
    Log("SNAPSHOT: %d MRU entries in '%s'.\n", mruCount, info->vmsdPath);
    return Snapshot_MakeError(SNAPSHOT_CONFIG, 0);
  }
  info->mruCount = mruCount > 0 ? mruCount : 0;
  if (info->mruCount > 0) {
    info->mru = (int *)Util_SafeCalloc((size_t)info->mruCount, sizeof(int));
    for (int i = 0; i < info->mruCount; i++) {
      info->mru[i] = SnapshotConfigGetInt(v, 0, "snapshot.mru%d.uid", i);
    }
  }
  // The working directory goes in front, so a file there is found before one of the same name
  // elsewhere on the path.
  if (info->workingDir != NULL) {
    char *path = SearchPath_Prepend(info->fileSearchPath, info->workingDir);
    free(info->fileSearchPath);
    info->fileSearchPath = path;
  }
  info->vmState = SnapshotConfigGetString(c, NULL, "checkpoint.vmState");

  // The root is no snapshot: its uid 0 stands for "none" as a parent and as the current snapshot,
  // and it has no file name.
  info->root = SnapshotNode_New();
  info->currentState = SnapshotNode_New();
  info->currentState->fileName = Util_SafeStrdup("currentState");
  SnapshotError err = SnapshotReadSnapshots(info);
  if (!Snapshot_IsSuccess(err)) {
    return err;
  }
  // A missing key gives 0, which finds the root: no snapshot is current yet. Any other uid must be
  // in the tree.
  int32 currentUID = SnapshotConfigGetInt(v, 0, "snapshot.current");
  info->current = SnapshotNode_FindByUID(info->root, currentUID);
  if (info->current == NULL) {
    Log("SNAPSHOT: the current snapshot %d of '%s' does not exist.\n", currentUID, info->vmsdPath);
    return Snapshot_MakeError(SNAPSHOT_CONFIG, 0);
  }
  // Comes last because the callback adds to currentState and reads the loaded configuration.
  return SnapshotConfigForEachDisk(info, SnapshotAddCurrentDiskFn, info);
}

SnapshotError SnapshotConfigInfoRead(const char *configPath, Bool useGlobalConfig, int lockMode,
                                     SnapshotConfigInfo **out) {
  *out = NULL;
  // On success the caller owns the info and must free it, which also ends the lock. On failure
  // *out stays NULL.
  SnapshotConfigInfo *info = (SnapshotConfigInfo *)Util_SafeCalloc(1, sizeof *info);
  // Both handles are marked invalid before anything can fail, since SnapshotConfigInfoFree closes
  // whatever looks valid and zeroed memory need not mean an invalid handle.
  FileIO_Invalidate(&info->configProbe);
  FileIO_Invalidate(&info->vmsdLock);
  info->lockMode = lockMode;
  SnapshotError err = configPath == NULL
                          ? Snapshot_MakeError(SNAPSHOT_INVAL, 0)
                          : SnapshotConfigInfoReadInt(configPath, useGlobalConfig, lockMode, info);
  if (!Snapshot_IsSuccess(err)) {
    Log("SNAPSHOT:SnapshotConfigInfoRead: Error %d\n", (int)err.code);
    SnapshotConfigInfoFree(info);
    return err;
  }
  *out = info;
  return err;
}

/*
 * Expanding stored names.
 */

SnapshotError SnapshotConfigInfoExpandFiles(SnapshotConfigInfo *info) {
  // A state file that cannot be found is no error. vmState becomes NULL, and a later
  // SnapshotConfigInfoWrite then removes the key from the configuration.
  if (info->vmState != NULL) {
    char *full = NULL;
    if (SnapshotFindFile(info, info->vmState, &full)) {
      free(info->vmState);
      info->vmState = full;
    } else {
      Log("Unable to find %s.  Setting vmState to NULL.\n", info->vmState);
      free(info->vmState);
      info->vmState = NULL;
    }
  }
  // Freed first so that expanding an info twice does not lose the old path. The new one is formed
  // in the VM's folder, without the search path and without a check that the file exists.
  free(info->nvramPath);
  info->nvramPath = Str_AllocFormat(NULL, "%s/%s", info->vmDir, info->nvram);
  if (info->nvramPath == NULL) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// missing may be NULL; otherwise it receives the name of the first disk not found, which the
// caller frees.
struct SnapshotExpandData {
  SnapshotConfigInfo *info;
  Bool ignoreMissing;
  char **missing;
};

// Replaces each stored disk name of a node with the full path found for it. The names change in
// place, so after an error some are expanded and others still as stored.
static SnapshotError SnapshotExpandNodeFn(SnapshotNode *node, void *data) {
  SnapshotExpandData *x = (SnapshotExpandData *)data;
  for (int i = 0; i < node->numDisks; i++) {
    SnapshotDiskEntry *e = &node->disks[i];
    char *full = NULL;
    if (!SnapshotFindFile(x->info, e->fileName, &full)) {
      Log("SNAPSHOT:Unable to find file %s\n", e->fileName);
      // Ends the work on this node but not the walk: its remaining disks keep their stored names,
      // and the next node is still expanded.
      if (x->ignoreMissing) {
        return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
      }
      if (x->missing != NULL && *x->missing == NULL) {
        *x->missing = Util_SafeStrdup(e->fileName);
      }
      return Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
    }
    free(e->fileName);
    e->fileName = full;
  }
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

SnapshotError SnapshotConfigInfoExpandDisks(SnapshotConfigInfo *info, Bool ignoreMissing,
                                            char **missing) {
  SnapshotExpandData x = {info, ignoreMissing, missing};
  // currentState is outside the tree, so it is expanded by a call of its own. It goes first, so a
  // disk missing there is reported before one missing in a snapshot.
  SnapshotError err = SnapshotExpandNodeFn(info->currentState, &x);
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotNode_Walk(info->root, SnapshotExpandNodeFn, &x);
  }
  if (!Snapshot_IsSuccess(err)) {
    Log("SNAPSHOT:SnapshotConfigInfoExpandDisks: Error %d\n", (int)err.code);
  }
  return err;
}

// Requires every disk to be found, of the current state as well as of each snapshot; a missing
// state file does not fail it.
SnapshotError SnapshotConfigInfoExpand(SnapshotConfigInfo *info) {
  SnapshotError err = SnapshotConfigInfoExpandFiles(info);
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotConfigInfoExpandDisks(info, FALSE, NULL);
  }
  if (!Snapshot_IsSuccess(err)) {
    Log("SNAPSHOT:SnapshotConfigInfoExpand: Error %d\n", (int)err.code);
  }
  return err;
}

SnapshotError SnapshotConfigInfoReadAndExpand(const char *configPath, Bool useGlobalConfig,
                                              int lockMode, SnapshotConfigInfo **out) {
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoRead(configPath, useGlobalConfig, lockMode, &info);
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotConfigInfoExpand(info);
    if (!Snapshot_IsSuccess(err)) {
      // Freeing the info also releases the lock, so after a failure the caller holds nothing and
      // gets NULL.
      SnapshotConfigInfoFree(info);
      info = NULL;
    }
  }
  *out = info;
  return err;
}

// Inside the VM's process the configuration is taken from the global one in memory, elsewhere it
// is loaded from the file.
SnapshotError SnapshotConfigInfoGet(const char *configPath, int lockMode,
                                    SnapshotConfigInfo **info) {
  return SnapshotConfigInfoReadAndExpand(configPath, Snapshot_IsInVMProcess(), lockMode, info);
}

// Leaves the disk names as stored, so unlike SnapshotConfigInfoGet it also succeeds when a disk
// cannot be found. Code using this info must not take those names for full paths.
SnapshotError SnapshotConfigInfoGetFiles(const char *configPath, int lockMode,
                                         SnapshotConfigInfo **info) {
  SnapshotError err = SnapshotConfigInfoRead(configPath, Snapshot_IsInVMProcess(), lockMode, info);
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotConfigInfoExpandFiles(*info);
  }
  return err;
}

/*
 * Writing.
 */

// The name a disk is stored under: its base name when the search path finds
// that very file by it, else the name as held.
static char *SnapshotShortDiskName(SnapshotConfigInfo *info, const char *fileName) {
  char *base = NULL;
  File_GetPathName(fileName, NULL, &base);
  char *found = NULL;
  // Finding some file by the base name is not enough: another folder earlier on the search path
  // may hold a disk of the same name. In that case the name is kept as held, since the short one
  // would later lead to the wrong disk.
  Bool shortOk = base != NULL && *base != '\0' && SnapshotFindFile(info, base, &found) &&
                 File_IsSameFile(found, fileName);
  free(found);
  if (shortOk) {
    return base;
  }
  free(base);
  return Util_SafeStrdup(fileName);
}

// count is the index for the next snapshot written and, after the walk, their total number.
struct SnapshotWriteData {
  SnapshotConfigInfo *info;
  int count;
};

// Stores one node under the next free index. Nodes without a file, among them the root, use up no
// index, so the numbers have no gaps.
static SnapshotError SnapshotWriteNodeFn(SnapshotNode *node, void *data) {
  SnapshotWriteData *w = (SnapshotWriteData *)data;
  if (node->fileName == NULL) {
    return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
  }
  SnapshotConfigSource *v = &w->info->vmsd;
  // The index is the place in the walk, not the uid. The reader accepts a child only after its
  // parent, so this relies on the walk reaching parents first.
  int n = w->count++;
  SnapshotConfigSetInt(v, node->uid, 0, "snapshot%d.uid", n);
  SnapshotConfigSetString(v, node->fileName, NULL, "snapshot%d.filename", n);
  // A snapshot directly under the root gets parent 0, the uid the reader gives to its own root.
  SnapshotConfigSetInt(v, node->parent != NULL ? node->parent->uid : 0, 0, "snapshot%d.parent", n);
  SnapshotConfigSetString(v, node->displayName, NULL, "snapshot%d.displayName", n);
  SnapshotConfigSetString(v, node->description, NULL, "snapshot%d.description", n);
  SnapshotConfigSetInt(v, node->type, 0, "snapshot%d.type", n);
  // The time is split into two halves because the keys hold 32-bit integers; SnapshotReadSnapshots
  // joins them again.
  SnapshotConfigSetInt(v, (int32)(uint32)(node->createTime >> 32), 0, "snapshot%d.createTimeHigh",
                       n);
  SnapshotConfigSetInt(v, (int32)(uint32)node->createTime, 0, "snapshot%d.createTimeLow", n);
  char countKey[64], itemPrefix[64];
  Str_Format(countKey, sizeof countKey, "snapshot%d.numClones", n);
  Str_Format(itemPrefix, sizeof itemPrefix, "snapshot%d.clone", n);
  SnapshotConfigSetStringList(v, node->clones, countKey, itemPrefix);
  SnapshotConfigSetInt(v, node->numDisks, 0, "snapshot%d.numDisks", n);
  for (int d = 0; d < node->numDisks; d++) {
    // The node holds a full path once expanded; what is stored is the base name wherever that
    // leads back to the same file.
    char *name = SnapshotShortDiskName(w->info, node->disks[d].fileName);
    SnapshotConfigSetString(v, name, NULL, "snapshot%d.disk%d.fileName", n, d);
    free(name);
    SnapshotConfigSetString(v, node->disks[d].node, NULL, "snapshot%d.disk%d.node", n, d);
    SnapshotConfigSetInt(v, node->disks[d].mode, 0, "snapshot%d.disk%d.mode", n, d);
  }
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// Writes each changed file on its own: a failed configuration does not keep the snapshot
// dictionary from being written. A failed file keeps its changed flag, so another flush tries it
// again, and DICTIONARY is returned if either failed.
static SnapshotError SnapshotConfigInfoFlush(SnapshotConfigInfo *info) {
  SnapshotError err = Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
  if (info->config.changed) {
    // Without a dictionary the values were set in the global configuration, which has its own
    // write function.
    Bool ok = info->config.dict != NULL ? Dictionary_Write(info->config.dict, info->configPath)
                                        : Config_Write();
    if (ok) {
      info->config.changed = FALSE;
    } else {
      Log("SNAPSHOT: Unable to write '%s'.\n", info->configPath);
      err = Snapshot_MakeError(SNAPSHOT_DICTIONARY, 0);
    }
  }
  if (info->vmsd.changed) {
    if (Dictionary_Write(info->vmsd.dict, info->vmsdPath)) {
      info->vmsd.changed = FALSE;
    } else {
      Log("SNAPSHOT: Unable to write '%s'.\n", info->vmsdPath);
      err = Snapshot_MakeError(SNAPSHOT_DICTIONARY, 0);
    }
  }
  return err;
}

// A snapshot without a file is not written. When the current snapshot, or the
// parent of one that is written, is such a snapshot, the written dictionary
// would name a uid it no longer holds and could not be read again.
static SnapshotError SnapshotWriteCheckNodeFn(SnapshotNode *node, void *data) {
  SnapshotConfigInfo *info = (SnapshotConfigInfo *)data;
  SnapshotNode *parent = node->parent;
  // The root is exempt although it has no file, because the reader creates it and accepts its uid
  // as a parent.
  if (node != info->root && node->fileName != NULL && parent != NULL && parent != info->root &&
      parent->fileName == NULL) {
    Log("SNAPSHOT: snapshot %d of '%s' has no file but snapshot %d depends on it.\n", parent->uid,
        info->vmsdPath, node->uid);
    return Snapshot_MakeError(SNAPSHOT_CONFIG, 0);
  }
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

SnapshotError SnapshotConfigInfoWrite(SnapshotConfigInfo *info) {
  SnapshotConfigSource *c = &info->config;
  SnapshotConfigSource *v = &info->vmsd;

  // This check and the walk after it come before the first value is set, so a refused write leaves
  // both sources as they were.
  if (info->current != NULL && info->current != info->root && info->current->fileName == NULL) {
    Log("SNAPSHOT: the current snapshot %d of '%s' has no file.\n", info->current->uid,
        info->vmsdPath);
    return Snapshot_MakeError(SNAPSHOT_CONFIG, 0);
  }
  SnapshotError check = SnapshotNode_Walk(info->root, SnapshotWriteCheckNodeFn, info);
  if (!Snapshot_IsSuccess(check)) {
    return check;
  }

  char *version = SnapshotConfigGetString(c, "1", "config.version");
  // Raises an older or missing version to 8, which SnapshotConfigInfoReadInt accepts by itself; a
  // higher number is left alone.
  if (version == NULL || atoi(version) < 8) {
    SnapshotConfigSetString(c, "8", "1", "config.version");
  }
  free(version);

  SnapshotConfigSetInt(v, info->lastUID, 0, "snapshot.lastUID");
  SnapshotConfigSetString(c, info->workingDir, NULL, "workingDir");
  // The uid is stored and not the index of the entry, so it stays right when entries are
  // renumbered.
  SnapshotConfigSetInt(v, info->current != NULL ? info->current->uid : 0, 0, "snapshot.current");
  SnapshotConfigSetBool(c, info->vmStateReadOnly, FALSE, "checkpoint.vmState.readOnly");
  SnapshotConfigSetString(c, info->fileSearchPath, ".", "fileSearchPath");

  SnapshotConfigSetInt(v, info->mruCount, 4, "snapshot.mru.maxNum");
  for (int i = 0; i < info->mruCount; i++) {
    SnapshotConfigSetInt(v, info->mru[i], 0, "snapshot.mru%d.uid", i);
  }

  SnapshotWriteData w = {info, 0};
  // The result can be ignored because SnapshotWriteNodeFn returns success in every case.
  SnapshotNode_Walk(info->root, SnapshotWriteNodeFn, &w);
  // Entries past this count may remain from a larger tree. They are harmless, as the reader stops
  // at the count, and are overwritten if the tree grows again.
  SnapshotConfigSetInt(v, w.count, 0, "snapshot.numSnapshots");

  // Only the base name of the state file is stored, and the search path has to find it on the next
  // expansion. Without a state file stateBase stays NULL and the key is removed.
  char *stateBase = NULL;
  if (info->vmState != NULL) {
    File_GetPathName(info->vmState, NULL, &stateBase);
  }
  SnapshotConfigSetString(c, stateBase, NULL, "checkpoint.vmState");
  free(stateBase);
  SnapshotConfigSetString(c, info->nvram, "nvram", "nvram");
  SnapshotConfigSetBool(c, info->templateVM, FALSE, "templateVM");
  SnapshotConfigSetStringList(c, info->cloneOf, "numCloneOf", "cloneOf");
  SnapshotConfigSetStringList(v, info->sentinels, "numSentinels", "sentinel");
  SnapshotConfigSetString(c, info->displayName, "", "displayName");

  // For the current state just the file names are written, under the device each disk came from;
  // mode, type and presence stay as they are in the configuration.
  for (int d = 0; d < info->currentState->numDisks; d++) {
    const SnapshotDiskEntry *e = &info->currentState->disks[d];
    char *name = SnapshotShortDiskName(info, e->fileName);
    SnapshotConfigSetString(c, name, NULL, "%s.fileName", e->node);
    free(name);
  }
  return SnapshotConfigInfoFlush(info);
}

/*
 * Keys carried from one VM's configuration to another's.
 */

void SnapshotConfigInfoCopyKeys(SnapshotConfigInfo *from, SnapshotConfigInfo *to) {
  // The target ends up with the source's values for these keys. They are set in memory only, so
  // the target still has to be written.
  static const char *const stringKeys[] = {
      "snapshot.action",    "priority.grabbed", "priority.ungrabbed", "quillonFile",
      "extendedConfigFile", "uuid.bios",        "uuid.location",      "uuid.action",
  };
  for (const char *key : stringKeys) {
    char *value = SnapshotConfigGetString(&from->config, NULL, "%s", key);
    // A NULL value removes the key, so a key the source lacks does not survive in the target.
    SnapshotConfigSetString(&to->config, value, NULL, "%s", key);
    free(value);
  }
  static const struct {
    const char *key;
    Bool def;
  } boolKeys[] = {
      {"inVMTeam", FALSE},
      {"mainMem.partialLazySave", TRUE},
      {"mainMem.partialLazyRestore", TRUE},
      {"mainMem.pageFileSave", FALSE},
      {"mainMem.traceSave", TRUE},
  };
  for (const auto &k : boolKeys) {
    // The same default is used for reading and setting: a key the source lacks sets a differing
    // target to the default, and one absent in both stays absent.
    SnapshotConfigSetBool(&to->config, SnapshotConfigGetBool(&from->config, k.def, "%s", k.key),
                          k.def, "%s", k.key);
  }
  static const struct {
    const char *key;
    int32 def;
  } intKeys[] = {
      {"mainMem.ioBlockPages", 32},
      {"mainMem.ioWait", 25},
      {"mainMem.prefetchMB", -1},
  };
  for (const auto &k : intKeys) {
    // Works like the switches above: with no mainMem.ioWait in the source, a target holding 40 is
    // set to 25, and a target without the key gets none.
    SnapshotConfigSetInt(&to->config, SnapshotConfigGetInt(&from->config, k.def, "%s", k.key),
                         k.def, "%s", k.key);
  }
}
