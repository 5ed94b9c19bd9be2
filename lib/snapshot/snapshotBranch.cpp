// Branching the disks of a VM's current state: every persistent disk gets a new
// child (a redo log) that the current state writes from then on, while the old
// file stays with the snapshot. A snapshot's children are named "base-000001",
// a linked clone's "base-cl1"; a name is free when the VM's search path does not
// find it. Independent disks are shared by the snapshot and the current state,
// and a linked clone of them cannot be made.
//
// The child of an encrypted disk is encrypted under the keys of its chain: the
// branch needs the info's user keys for it and never writes a child in the clear.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/string/str.h"
#include "lib/user/log.h"
#include "lib/user/util.h"

// Tries of a child create that met a file of its new name.
#define SNAPSHOT_BRANCH_TRIES 5
#define SNAPSHOT_MAX_CHILD_NUMBER 999999
// A bound on the clone numbers tried, so a full folder ends the search.
#define SNAPSHOT_MAX_CLONE_NUMBER 1000000

static Bool SnapshotNameIsFree(const SnapshotConfigInfo *info, const std::string &name) {
  char *found = NULL;
  Bool taken = SnapshotFindFile(info, name.c_str(), &found);
  free(found);
  return !taken;
}

// TRUE when text is n characters, all decimal digits.
static Bool SnapshotAllDigits(const char *text, size_t n) {
  if (strlen(text) != n) {
    return FALSE;
  }
  for (size_t k = 0; k < n; k++) {
    if (!isdigit((unsigned char)text[k])) {
      return FALSE;
    }
  }
  return TRUE;
}

char *SnapshotNewDiskName(SnapshotConfigInfo *info, const SnapshotDiskEntry *entry,
                          DiskHandle *disk, Bool forClone) {
  char *baseName = NULL;
  File_SplitName(entry->fileName, NULL, NULL, &baseName);
  if (baseName == NULL) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  SnapshotCutDiskExtension(baseName);
  std::string base = baseName;
  free(baseName);
  DiskLibInfo *diskInfo = NULL;
  if (DISKLIB_FAILED(DiskLib_GetInfo(disk, &diskInfo))) {
    Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
  }
  // The child of a child is named from the first base: web-000001 gives web-000002,
  // not web-000001-000001.
  size_t dash = base.rfind('-');
  if (diskInfo->parentCID != DISKLIB_NO_PARENT_CID && dash != std::string::npos &&
      SnapshotAllDigits(base.c_str() + dash + 1, 6)) {
    base.resize(dash);
  }
  DiskLib_FreeInfo(diskInfo);
  std::string name;
  if (forClone) {
    long n = 0;
    dash = base.rfind('-');
    if (dash != std::string::npos && base.compare(dash + 1, 2, "cl") == 0) {
      const char *digits = base.c_str() + dash + 3;
      size_t len = strlen(digits);
      if (len > 0 && len < 10 && SnapshotAllDigits(digits, len)) {
        n = strtol(digits, NULL, 10);
        base.resize(dash);
      }
    }
    do {
      if (++n > SNAPSHOT_MAX_CLONE_NUMBER) {
        return NULL;
      }
      name = base + "-cl" + std::to_string(n) + ".qdsk";
    } while (!SnapshotNameIsFree(info, name));
  } else {
    for (int n = 1; name.empty() && n <= SNAPSHOT_MAX_CHILD_NUMBER; n++) {
      char number[16];
      Str_Format(number, sizeof number, "-%06d.qdsk", n);
      if (SnapshotNameIsFree(info, base + number)) {
        name = base + number;
      }
    }
    if (name.empty()) {
      Log(SNAPSHOT_LOG "every child name of %s is taken\n", base.c_str());
      return NULL;
    }
  }
  return SnapshotBuildPath(info->workingDir, info->vmDir, name.c_str());
}

// Opens the disk as its child create needs it. An encrypted disk opens only
// with the user keys; it is then opened whole, so that its child gets the keys
// of the chain.
static DiskLibError SnapshotOpenForBranch(SnapshotConfigInfo *info, const char *fileName,
                                          DiskHandle **disk, Bool *encrypted) {
  *encrypted = FALSE;
  DiskLibError err = DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY, NULL,
                                  disk);
  // Without keys an encrypted disk opens for its information only and shows no
  // cipher, but it names its data key.
  if (DISKLIB_SUCCEEDED(err) && DiskLib_GetCipher(*disk) == NULL && DiskLib_GetKeyId(*disk) == 0) {
    return err;
  }
  if (DISKLIB_SUCCEEDED(err)) {
    DiskLib_Close(*disk);
    *disk = NULL;
  } else if (DISKLIB_ERRCODE(err) != DISKLIBERR_NEEDKEY) {
    return err;
  }
  if (info->userKeys == NULL) {
    Log(SNAPSHOT_LOG "disk '%s' is encrypted and no keys were given for its child.\n", fileName);
    return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
  }
  *encrypted = TRUE;
  return DiskLib_Open(fileName, DISKLIB_OPEN_READONLY, info->userKeys, disk);
}

SnapshotError SnapshotBranchDisk(SnapshotConfigInfo *info, SnapshotDiskEntry *entry,
                                 Bool forClone) {
  DiskHandle *disk = NULL;
  Bool encrypted;
  DiskLibError derr = SnapshotOpenForBranch(info, entry->fileName, &disk, &encrypted);
  if (DISKLIB_FAILED(derr)) {
    Log("SNAPSHOT: Failed to open disk '%s' : %s (%d).\n", entry->fileName,
        DiskLib_Err2String(derr), (int)derr);
    return Snapshot_MakeError(SNAPSHOT_DISKLIB, derr);
  }
  SnapshotError err = Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
  for (int attempt = 1; attempt <= SNAPSHOT_BRANCH_TRIES; attempt++) {
    char *path = SnapshotNewDiskName(info, entry, disk, forClone);
    if (path == NULL) {
      err = Snapshot_MakeError(SNAPSHOT_NAMETOOLONG, 0);
      break;
    }
    DiskLibCreateParam params;
    derr = DiskLib_InitChildCreateParam(disk, path, &params);
    if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: Failed to get createParam for '%s' : %s (%d).", path, DiskLib_Err2String(derr),
          (int)derr);
      free(path);
      err = Snapshot_MakeError(SNAPSHOT_DISKLIB, derr);
      break;
    }
    DiskLibCryptoParams *crypto = NULL;
    if (encrypted) {
      crypto = DiskLib_CreateCryptoParams(TRUE);
      if (crypto == NULL) {
        free(path);
        derr = DiskLib_MakeError(DISKLIBERR_CRYPTO, 0);
        err = Snapshot_MakeError(SNAPSHOT_DISKLIB, derr);
        break;
      }
      crypto->cipher = NULL; // the parent's
      DiskLib_SetCryptoParamsKeySafe(crypto, info->userKeys);
      params.cryptoParams = crypto;
    }
    derr = DiskLib_CreateChild(disk, &params);
    DiskLib_FreeCryptoParams(crypto);
    if (DISKLIB_SUCCEEDED(derr)) {
      free(entry->fileName);
      entry->fileName = path;
      err = Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
      break;
    }
    free(path);
    err = Snapshot_MakeError(SNAPSHOT_DISKLIB, derr);
    if (derr != DISKLIBERR_FILEEXISTS) {
      break;
    }
  }
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "SnapshotBranchDisk failed %s.\n", DiskLib_Err2String(derr));
  }
  DiskLib_Close(disk);
  return err;
}

SnapshotError SnapshotBranch(SnapshotConfigInfo *info, Bool forClone) {
  SnapshotNode *state = info->currentState;
  SnapshotError err = Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
  std::vector<std::string> made;
  for (int i = 0; state != NULL && i < state->numDisks; i++) {
    SnapshotDiskEntry *entry = &state->disks[i];
    if (entry->mode == SNAPSHOT_DISKMODE_PERSISTENT) {
      err = SnapshotBranchDisk(info, entry, forClone);
      if (!Snapshot_IsSuccess(err)) {
        break;
      }
      made.push_back(entry->fileName);
      if (forClone) {
        char *base = NULL;
        File_GetPathName(entry->fileName, NULL, &base);
        StringList_Add(&info->sentinels, base);
        free(base);
      }
    } else if (forClone && (entry->mode == SNAPSHOT_DISKMODE_INDEPENDENT_PERSISTENT ||
                            entry->mode == SNAPSHOT_DISKMODE_INDEPENDENT_NONPERSISTENT)) {
      Log(SNAPSHOT_LOG "SnapshotBranch: No linked clone of VMs with independent disks\n");
      err = Snapshot_MakeError(SNAPSHOT_INVAL, 0);
      break;
    }
  }
  if (!Snapshot_IsSuccess(err)) {
    for (const std::string &child : made) {
      Log(SNAPSHOT_LOG "SnapshotBranch: Unlinking '%s'.\n", child.c_str());
      DiskLib_Unlink(child.c_str(), info->userKeys);
    }
    Log(SNAPSHOT_LOG "SnapshotBranch failed: %s (%d).\n", Snapshot_Err2String(err), (int)err.code);
  }
  return err;
}
