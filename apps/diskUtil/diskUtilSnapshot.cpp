// The snapshot-chain safety check: before the tool changes an existing disk, every
// VM configuration in the disk's directory is asked where the disk stands in that
// VM's snapshot tree. A disk that is an older state of a chain is read-only for
// the tool, and operations that need a disk without snapshots refuse any disk of
// a chain. The check only reads files; what the user must know is printed, the
// reasoning goes to the log.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "apps/diskUtil/diskUtil.h"
#include "lib/dict/dictionary.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshot.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

// DiskUtilCheckSnapshotUse makes the disk path absolute, lists the disk's directory and hands the
// .cfg and .rux files to DiskUtilCheckConfigFile; a single refusal forbids the operation.
// DiskUtilCheckConfigFile asks the snapshot library first and turns to DiskUtilCheckLegacyConfig
// when the answer is SNAPSHOT_VERSION. Both routes fill the same three values (in the tree,
// current, number of states), from which the verdict is drawn. Nothing is kept between calls:
// results travel through return values and out parameters.
#define DISKUTIL_PATH_SIZE 4096

static const char *Mark(Bool flag) {
  return flag ? "X" : " ";
}

// Letter case counts, so "x.RUX" does not end with ".rux". The length test comes first because
// name + n - s would otherwise point before the string.
static Bool EndsWith(const char *name, const char *suffix) {
  size_t n = strlen(name), s = strlen(suffix);
  return n >= s && strcmp(name + n - s, suffix) == 0;
}

// Returns the key of the first matching device, such as "ide0:1", as a heap string the caller
// frees, or NULL when no present device uses the disk.
char *DiskUtilFindDiskDevice(Dictionary *dict, const char *diskFullPath, const char *configPath) {
  const char *slash = strrchr(diskFullPath, '/');
  const char *base = slash != NULL ? slash + 1 : diskFullPath;
  char key[32];
  // IDE comes first with ide0:0 to ide1:1, then SCSI with scsi0:0 to scsi3:15: 4 + 64 = 68 keys at
  // the most.
  for (int scsi = 0; scsi < 2; scsi++) {
    int buses = scsi ? 4 : 2;
    int units = scsi ? 16 : 2;
    for (int bus = 0; bus < buses; bus++) {
      for (int unit = 0; unit < units; unit++) {
        Str_Format(key, sizeof key, scsi ? "scsi%d:%d" : "ide%d:%d", bus, unit);
        if (!Dictionary_GetBoolFmt(dict, FALSE, "%s.present", key)) {
          continue;
        }
        char *file = Dictionary_GetStringFmt(dict, NULL, "%s.fileName", key);
        // A present device without a file name is reported but does not end the search, since a
        // later device may still be the disk.
        if (file == NULL) {
          printf("fileName for %s is missing in the config file %s.\nThis probably means that "
                 "the config file was wrongly modified.\n",
                 key, configPath);
          continue;
        }
        // An entry matches as the full path or as the bare file name, in any letter case:
        // "BASE.QDSK" stands for base.qdsk.
        Bool match = strcasecmp(file, diskFullPath) == 0 || strcasecmp(file, base) == 0;
        free(file);
        if (match) {
          char *copy = strdup(key);
          if (copy == NULL) {
            Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
          }
          return copy;
        }
      }
    }
  }
  return NULL;
}

// The return value says only whether the file could be loaded; the answers are in the two flags,
// which are cleared first and so stay FALSE on failure.
Bool DiskUtilCheckLegacyConfig(const char *configPath, const char *diskFullPath, Bool *uses,
                               Bool *hasRedo) {
  *uses = FALSE;
  *hasRedo = FALSE;
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_Load(dict, configPath, 0)) {
    Log("Could not load the dictionary file '%s'.\n", configPath);
    Dictionary_Free(dict);
    return FALSE;
  }
  char *key = DiskUtilFindDiskDevice(dict, diskFullPath, configPath);
  if (key != NULL) {
    *uses = TRUE;
    char *mode = Dictionary_GetStringFmt(dict, "persistent", "%s.mode", key);
    // Only these three modes make a redo entry count. A persistent disk, which is also the default
    // without a mode entry, has hasRedo FALSE whatever its redo entry says.
    if (mode != NULL &&
        (strcasecmp(mode, "undoable") == 0 || strcasecmp(mode, "independent-nonpersistent") == 0 ||
         strcasecmp(mode, "dependent-nonpersistent") == 0)) {
      char *redo = Dictionary_GetStringFmt(dict, NULL, "%s.redo", key);
      *hasRedo = redo != NULL && *redo != '\0';
      free(redo);
    }
    free(mode);
    free(key);
  }
  Dictionary_Free(dict);
  return TRUE;
}

void DiskUtilListModifiableDisks(const char *configPath) {
  char **names = NULL;
  int count = 0;
  SnapshotError err = Snapshot_GetCurrentDisks(configPath, &names, &count);
  if (!Snapshot_IsSuccess(err)) {
    return;
  }
  if (count > 0) {
    printf("In this chain you may only modify the following disk(s):\n");
    for (int i = 0; i < count; i++) {
      printf("   - %s\n", names[i]);
    }
  }
  for (int i = 0; i < count; i++) {
    free(names[i]);
  }
  free(names);
}

// TRUE means this configuration does not stand in the way of the operation. inTreeOut is set
// before the verdict, so the caller can count the disk's users even among refusals.
Bool DiskUtilCheckConfigFile(const char *configPath, const char *diskFullPath, Bool baseDiskOnly,
                             Bool *inTreeOut) {
  Bool inTree = FALSE, isCurrent = FALSE, isLegacy = FALSE, legacyOk = TRUE;
  int states = 0;
  Log("Search start:      '%s', baseDiskOnly [%s]\n", configPath, Mark(baseDiskOnly));
  SnapshotError err = Snapshot_FindDisk(configPath, diskFullPath, &inTree, &isCurrent, &states);
  // The version error is replaced by success so that from here on legacyOk alone tells whether the
  // analysis worked.
  if (err.code == SNAPSHOT_VERSION) {
    err = Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
    Log("Search note:       potential legacy rux file detected.\n");
    isLegacy = TRUE;
    Bool uses = FALSE, hasRedo = FALSE;
    legacyOk = DiskUtilCheckLegacyConfig(configPath, diskFullPath, &uses, &hasRedo);
    if (legacyOk) {
      // A redo log counts as a second state on top of the disk: with one, the disk is in the tree,
      // not current, with 2 states; without one, it is current with 1 state.
      inTree = uses;
      isCurrent = uses && !hasRedo;
      states = !uses ? states : hasRedo ? 2 : 1;
    }
  }
  *inTreeOut = inTree;
  // A disk in the tree with no states is a contradiction and is handled like a failed analysis:
  // the operation is refused.
  if (err.code != SNAPSHOT_SUCCESS || !legacyOk || (inTree && states == 0)) {
    printf("Failed to analyze snapshot chain '%s'. \nWill not be able to make an informed "
           "decision based on partial information.\n",
           configPath);
    Log("Error analyzing '%s'. Snapshot error: %d, legacySuccess: %d, numStates: %d\n", configPath,
        (int)err.code, (int)legacyOk, states);
    return FALSE;
  }
  Log("Search result:     inTree [%s], isCurrent [%s], isLegacy [%s], states: %d\n", Mark(inTree),
      Mark(isCurrent), Mark(isLegacy), states);
  // With one snapshot, the current child disk has 2 states: it passes when baseDiskOnly is FALSE,
  // but falls through to the chain refusal below when it is TRUE.
  if (isCurrent && (!baseDiskOnly || states == 1)) {
    Log("Search analysis:   disk file found as part of current state.\n");
    return TRUE;
  }
  if (!inTree) {
    Log("Search analysis:   disk file not part of snapshot tree.\n");
    return TRUE;
  }
  Log("Search analysis:   disk file found in snapshot tree, not current state.\n");
  if (baseDiskOnly) {
    printf("This disk is part of a snapshot chain in '%s'.\nThe selected operation can only be "
           "executed on a disk with no snapshots.\n",
           configPath);
  } else {
    printf("This disk is read-only in the snapshot chain in '%s'.\n", configPath);
    DiskUtilListModifiableDisks(configPath);
  }
  return FALSE;
}

Bool DiskUtilCheckSnapshotUse(const char *diskPath, Bool baseDiskOnly) {
  Bool allowed = TRUE;
  char *fullPath = File_FullPath(diskPath);
  if (fullPath == NULL) {
    // Without a full path the disk cannot be compared with anything.
    printf("Failed to analyze snapshot chain '%s'. \nWill not be able to make an informed "
           "decision based on partial information.\n",
           diskPath);
    return FALSE;
  }
  std::string full = fullPath;
  free(fullPath);
  // The slash is kept, so "/vm/base.qdsk" gives "/vm/" and names can be appended directly.
  std::string dir = full.substr(0, full.rfind('/') + 1);
  Log("Scanning directory of file %s for rux files.\n", diskPath);

  char **names = NULL;
  int count = File_ListDirectory(dir.c_str(), &names);
  if (count < 0) {
    Log("Could not read the directory '%s'.\n", dir.c_str());
    return TRUE;
  }
  int inTreeCount = 0;
  for (int i = 0; i < count; i++) {
    const char *name = names[i];
    if (strlen(name) >= 4 && (EndsWith(name, ".cfg") || EndsWith(name, ".rux"))) {
      char path[DISKUTIL_PATH_SIZE];
      if (Str_Format(path, sizeof path, "%s%s", dir.c_str(), name) < 0) {
        Log("Skipping '%s%s': the path is too long.\n", dir.c_str(), name);
      } else {
        Log("baseDir = '%s', rux file = '%s'\n", dir.c_str(), path);
        Bool inTree = FALSE;
        // The loop goes on after a refusal, so that the user sees the message of every
        // configuration that objects and the count of users is complete.
        if (!DiskUtilCheckConfigFile(path, full.c_str(), baseDiskOnly, &inTree)) {
          allowed = FALSE;
        }
        inTreeCount += inTree ? 1 : 0;
      }
    }
    free(names[i]);
  }
  free(names);
  // This is only a warning and leaves the verdict alone: two VMs without snapshots that list the
  // same disk print it, and the operation still runs.
  if (inTreeCount > 1) {
    printf("It appears that the disk '%s' may be shared by more than \none VM with different "
           "snapshot information.\n",
           diskPath);
  }
  return allowed;
}
