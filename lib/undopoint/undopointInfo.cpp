// The state of a VM's undo points: the info built from its configuration, the
// table of its disks with their modes, keys and redo logs, the names of the
// undo point's files, and the queries. Nothing here changes a file except
// WriteConfigForUndopoint.
//
// The configuration comes from the info's own dictionary after
// Undopoint_SetLoadConfig(TRUE), else from the configuration hooks; every read
// and write below goes through the typed access at the top, so both sources
// behave alike.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <strings.h>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/dict/dictionary.h"
#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/undopoint/undopointInt.h"
#include "lib/user/config.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/vmencryptor/vmEncryptor.h"

// Builds the description of a VM's undo points and answers questions about it. Undopoint_InitInfo
// finds the configuration's folder, loads the dictionary if asked to, settles the working folder
// and then walks the device nodes; for each disk, Undopoint_GetDiskInfo resolves path, mode, key
// and redo log into the table. The later queries combine this table, which is not refreshed, with
// file checks and key reads made at the time of the call. The switch below is shared by the whole
// process and is read once per info, so it has to be set before the info is built.
static std::atomic<bool> undopointLoadConfig{false};

void Undopoint_SetLoadConfig(Bool load) {
  // Infos that exist already keep their source, since the choice lives on in whether their config
  // member is NULL.
  undopointLoadConfig.store(load != FALSE);
}

/*
 * Typed access.
 */

// Declares key and formats the variadic function's key format into it.
#define UNDOPOINT_FORMAT_KEY(key, fmt)                                                             \
  char key[UNDOPOINT_KEY_SIZE];                                                                    \
  do {                                                                                             \
    va_list args_;                                                                                 \
    va_start(args_, fmt);                                                                          \
    Str_VFormat(key, sizeof key, fmt, args_);                                                      \
    va_end(args_);                                                                                 \
  } while (0)

// A NULL info and an info without a dictionary both lead to the hooks, which lets
// Undopoint_GetWorkingDir read its keys without an info.
static Dictionary *UndopointDict(const UndopointInfo *info) {
  return info != NULL ? info->config : NULL;
}

// The key is formatted first, "%s.mode" with "ide0:0" giving "ide0:0.mode", and then passed on as
// an argument of "%s", so that a percent sign inside it is not taken for a format again.
int32 UndopointGetInt(const UndopointInfo *info, int32 def, const char *fmt, ...) {
  UNDOPOINT_FORMAT_KEY(key, fmt);
  Dictionary *dict = UndopointDict(info);
  return dict != NULL ? Dictionary_GetIntFmt(dict, def, "%s", key) : Config_GetLong(def, "%s", key);
}

// The caller frees the result; most callers here hand it straight to UndopointStringOf, which does
// so.
char *UndopointGetString(const UndopointInfo *info, const char *def, const char *fmt, ...) {
  UNDOPOINT_FORMAT_KEY(key, fmt);
  Dictionary *dict = UndopointDict(info);
  return dict != NULL ? Dictionary_GetStringFmt(dict, def, "%s", key)
                      : Config_GetString(def, "%s", key);
}

Bool UndopointGetBool(const UndopointInfo *info, Bool def, const char *fmt, ...) {
  UNDOPOINT_FORMAT_KEY(key, fmt);
  Dictionary *dict = UndopointDict(info);
  return dict != NULL ? Dictionary_GetBoolFmt(dict, def, "%s", key)
                      : Config_GetBool(def, "%s", key);
}

// The setters change a value only when it differs from the current one (read
// with the key's default), so that a configuration keeps its lines as they are.
void UndopointSetInt(UndopointInfo *info, int32 value, int32 def, const char *fmt, ...) {
  UNDOPOINT_FORMAT_KEY(key, fmt);
  // A missing key reads as def, so setting a key that is absent to its default adds no line. The
  // setters follow info->config and therefore need an info, unlike the getters.
  if (UndopointGetInt(info, def, "%s", key) == value) {
    return;
  }
  if (info->config != NULL) {
    Dictionary_SetIntFmt(info->config, value, "%s", key);
  } else {
    Config_SetLong(value, "%s", key);
  }
}

void UndopointSetBool(UndopointInfo *info, Bool value, Bool def, const char *fmt, ...) {
  UNDOPOINT_FORMAT_KEY(key, fmt);
  if (UndopointGetBool(info, def, "%s", key) == value) {
    return;
  }
  if (info->config != NULL) {
    Dictionary_SetBoolFmt(info->config, value, "%s", key);
  } else {
    Config_SetBool(value, "%s", key);
  }
}

void UndopointSetString(UndopointInfo *info, const char *value, const char *def, const char *fmt,
                        ...) {
  UNDOPOINT_FORMAT_KEY(key, fmt);
  char *current = UndopointGetString(info, def, "%s", key);
  // A NULL value never counts as the same, so it is always passed on to the dictionary or the
  // hooks. The comparison respects case.
  Bool same = current != NULL && value != NULL && strcmp(current, value) == 0;
  free(current);
  if (same) {
    return;
  }
  if (info->config != NULL) {
    Dictionary_SetStringFmt(info->config, value, "%s", key);
  } else {
    Config_SetString(value, "%s", key);
  }
}

// Number 0 means the configuration itself; any other number is a numbered copy beside it and draws
// a warning. Through the hooks the number plays no part, as they write the process's own
// configuration.
Bool WriteConfigForUndopoint(UndopointInfo *info, int number) {
  if (info->config == NULL) {
    return Config_Write();
  }
  if (number != 0) {
    Warning("WriteConfigForUndopoint number %d. Should only happen if doing mid-chain removal.\n",
            number);
  }
  return Dictionary_Write(info->config, UndopointNumberedName(info->configPath, number).c_str());
}

// Takes over s and frees it. NULL becomes an empty string, so callers cannot tell a missing entry
// from an empty one and treat both alike.
std::string UndopointStringOf(char *s) {
  std::string out = s != NULL ? s : "";
  free(s);
  return out;
}

Bool UndopointIsLegacy(const UndopointInfo *info) {
  // A missing version counts as "1" and text without a leading number as 0, so both are legacy;
  // "7" and above are not.
  std::string version = UndopointStringOf(UndopointGetString(info, "1", "config.version"));
  return strtol(version.c_str(), NULL, 10) < 7;
}

/*
 * File names.
 */

std::string UndopointMakePath(const UndopointInfo *info, const char *name) {
  if (File_IsFullPath(name)) {
    return name;
  }
  // With the folder "/vms/a", the name "x.png" becomes "/vms/a/x.png", while "." and an empty name
  // give the folder itself. The root folder is joined without a second slash.
  std::string dir = info->dir;
  if (strcmp(name, ".") == 0 || name[0] == '\0') {
    return dir;
  }
  return dir == "/" ? dir + name : dir + "/" + name;
}

// Number 0 gives the path unchanged. Otherwise the number goes in front of the base name with at
// least two digits: 3 turns "/vms/a/vm.cfg" into "/vms/a/03_vm.cfg", and 12 gives "12_vm.cfg".
std::string UndopointNumberedName(const char *path, int number) {
  if (number == 0) {
    return path;
  }
  char *volume = NULL, *dir = NULL, *base = NULL;
  File_SplitName(path, &volume, &dir, &base);
  char prefix[32];
  Str_Format(prefix, sizeof prefix, "%2.2d_", number);
  std::string name = std::string(volume) + dir + prefix + base;
  free(volume);
  free(dir);
  free(base);
  return name;
}

// The configuration's base name without a final ".cfg" or ".rux".
static std::string UndopointVmName(const UndopointInfo *info) {
  char *base = NULL;
  File_GetPathName(info->configPath, NULL, &base);
  std::string name = UndopointStringOf(base);
  for (const char *ext : {".cfg", ".rux"}) {
    size_t n = strlen(ext);
    // The size test keeps a name that is nothing but the extension from becoming empty. One ending
    // at most is removed, so "vm.rux.cfg" becomes "vm.rux".
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) {
      name.resize(name.size() - n);
      break;
    }
  }
  return name;
}

// name in the working folder, absolute ("." is the configuration's folder).
static std::string UndopointWorkingFile(const UndopointInfo *info, const std::string &name) {
  std::string dir = info->workingDir;
  // workingDir may be relative or absolute; UndopointMakePath puts the configuration's folder in
  // front only in the first case.
  std::string file = dir == "." || dir.empty() ? name : dir + "/" + name;
  return UndopointMakePath(info, file.c_str());
}

std::string UndopointFilePath(const UndopointInfo *info, UndopointFile file) {
  switch (file) {
  case UNDOPOINT_FILE_CONFIG:
    return info->configPath;
  case UNDOPOINT_FILE_SAVED_CONFIG:
    return std::string(info->configPath) + ".sav";
  case UNDOPOINT_FILE_NVRAM:
  case UNDOPOINT_FILE_SAVED_NVRAM: {
    // The default covers a missing key and the test after it an entry that is present but empty;
    // without that test the path would be the folder itself.
    std::string nvram = UndopointStringOf(UndopointGetString(info, "nvram", "nvram"));
    if (nvram.empty()) {
      nvram = "nvram";
    }
    nvram = UndopointMakePath(info, nvram.c_str());
    return file == UNDOPOINT_FILE_NVRAM ? nvram : nvram + ".sav";
  }
  case UNDOPOINT_FILE_SCREENSHOT:
    return UndopointWorkingFile(info, UndopointVmName(info) + ".png");
  case UNDOPOINT_FILE_SAVED_SCREENSHOT:
    return UndopointWorkingFile(info, UndopointVmName(info) + ".png") + ".sav";
  case UNDOPOINT_FILE_CHECKPOINT:
    return UndopointWorkingFile(info, UndopointVmName(info) + ".vmsn");
  case UNDOPOINT_FILE_OUTDATED_CHECKPOINT:
    return UndopointWorkingFile(info, UndopointVmName(info) + ".cpt");
  case UNDOPOINT_FILE_SUSPEND: {
    std::string name =
        UndopointStringOf(UndopointGetString(info, "VMSN", "checkpoint.cptConfigName"));
    // "VMSN" is also the default passed above, so a missing key, an empty one and the literal word
    // all fall back to the VM's name.
    if (name.empty() || name == "VMSN") {
      name = UndopointVmName(info);
    }
    return UndopointWorkingFile(info, name + ".vmss");
  }
  }
  // Every enumerator handled above returns, so only a value outside the cases gets here.
  NOT_REACHED();
}

/*
 * Disk modes and nodes.
 */

static const struct {
  UndopointDiskMode mode;
  const char *name;
} undopointModes[] = {
    {UNDOPOINT_DISK_PERSISTENT, "persistent"},
    {UNDOPOINT_DISK_NONPERSISTENT, "nonpersistent"},
    {UNDOPOINT_DISK_UNDOABLE, "undoable"},
    {UNDOPOINT_DISK_INDEPENDENT_PERSISTENT, "independent-persistent"},
    {UNDOPOINT_DISK_INDEPENDENT_NONPERSISTENT, "independent-nonpersistent"},
};

// The inverse of the keyword lookup in Undopoint_GetDiskInfo, over the same table. The string is a
// constant and must not be freed.
const char *UndopointModeName(UndopointDiskMode mode) {
  for (const auto &m : undopointModes) {
    if (m.mode == mode) {
      return m.name;
    }
  }
  return "unknown";
}

Bool UndopointModeIsIndependent(UndopointDiskMode mode) {
  return mode == UNDOPOINT_DISK_INDEPENDENT_PERSISTENT ||
         mode == UNDOPOINT_DISK_INDEPENDENT_NONPERSISTENT;
}

// Whether a device node holds a disk the undo point covers.
static Bool UndopointIsDiskNode(const UndopointInfo *info, const char *node, const char *hardDisk,
                                std::string *fileName) {
  if (!UndopointGetBool(info, FALSE, "%s.present", node)) {
    return FALSE;
  }
  // A node that is present but has no device type counts as a disk.
  std::string type = UndopointStringOf(UndopointGetString(info, "disk", "%s.deviceType", node));
  Bool isDisk = FALSE;
  for (const char *t : {"disk", hardDisk, "plainDisk", "rawDisk"}) {
    // The type is compared without case, and hardDisk is the one keyword that depends on the bus:
    // "ata-hardDisk" for ide nodes, "scsi-hardDisk" for scsi nodes.
    isDisk |= strcasecmp(type.c_str(), t) == 0;
  }
  if (!isDisk) {
    return FALSE;
  }
  *fileName = UndopointStringOf(UndopointGetString(info, NULL, "%s.fileName", node));
  // A disk without a file name is passed over here, so the walk does not fail on it, whereas
  // Undopoint_GetDiskInfo would answer FALSE.
  return !fileName->empty();
}

// Visits the 2 x 2 ide nodes and then the 4 x 16 scsi nodes, so fn runs at most 68 times and in a
// fixed order. FALSE from fn ends the walk and becomes the result. Both strings given to fn are
// reused for the next node, so fn has to copy what it keeps.
Bool UndopointForEachDisk(const UndopointInfo *info, UndopointDiskFn fn, void *data) {
  char node[32];
  std::string fileName;
  for (int bus = 0; bus < 2; bus++) {
    for (int unit = 0; unit < 2; unit++) {
      Str_Format(node, sizeof node, "ide%d:%d", bus, unit);
      if (UndopointIsDiskNode(info, node, "ata-hardDisk", &fileName) &&
          !fn(node, fileName.c_str(), data)) {
        return FALSE;
      }
    }
  }
  for (int bus = 0; bus < 4; bus++) {
    // A scsi bus has to be present itself before its units count; the ide nodes have no such test.
    if (!UndopointGetBool(info, FALSE, "scsi%d.present", bus)) {
      continue;
    }
    for (int unit = 0; unit < 16; unit++) {
      Str_Format(node, sizeof node, "scsi%d:%d", bus, unit);
      if (UndopointIsDiskNode(info, node, "scsi-hardDisk", &fileName) &&
          !fn(node, fileName.c_str(), data)) {
        return FALSE;
      }
    }
  }
  return TRUE;
}

/*
 * Redo logs.
 */

Bool UndopointFindRedoInDir(const char *diskPath, const char *dir, KeySafeUserKeyList *key,
                            std::string *redoLog, Bool *found) {
  *found = FALSE;
  DiskHandle *disk = NULL;
  // The disk's content ID is needed first, because a redo log is recognised by the parent ID it
  // carries and not by its name alone. FALSE means that the search could not be made; a search
  // without a match answers TRUE with *found FALSE.
  DiskLibError err = DiskLib_Open(diskPath, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY, key,
                                  &disk);
  if (DISKLIB_FAILED(err)) {
    return FALSE;
  }
  DiskLibInfo *diskInfo = NULL;
  err = DiskLib_GetInfo(disk, &diskInfo);
  uint32 cid = diskInfo != NULL ? diskInfo->cid : 0;
  // The info and the handle are released before the error is tested, so the failing path needs no
  // cleanup of its own.
  DiskLib_FreeInfo(diskInfo);
  DiskLib_Close(disk);
  if (DISKLIB_FAILED(err)) {
    return FALSE;
  }
  DIR *d = opendir(dir);
  if (d == NULL) {
    Msg_Append("@&!*@*@(msg.disk.badredodir)Cannot open redo log directory \"%s\": %s.\n", dir,
               LastErrnoString());
    return FALSE;
  }
  char *base = NULL;
  File_GetPathName(diskPath, NULL, &base);
  // For "/vms/a/disk.vmdk" every entry starting with "disk.vmdk.REDO" is a candidate, whatever
  // follows.
  std::string prefix = UndopointStringOf(base) + ".REDO";
  for (struct dirent *e = readdir(d); e != NULL && !*found; e = readdir(d)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) {
      continue;
    }
    std::string candidate = std::string(dir) + "/" + e->d_name;
    DiskHandle *redo = NULL;
    // A candidate that does not open with the disk's key is skipped rather than ending the search.
    if (DISKLIB_FAILED(DiskLib_Open(candidate.c_str(), DISKLIB_OPEN_INFO_ONLY, key, &redo))) {
      continue;
    }
    DiskLibInfo *redoInfo = NULL;
    // A file left over from another state of the disk has a different parent ID and is passed
    // over. The first match ends the loop, in whatever order the folder lists its entries.
    if (DISKLIB_SUCCEEDED(DiskLib_GetInfo(redo, &redoInfo)) && redoInfo->parentCID == cid) {
      *redoLog = candidate;
      *found = TRUE;
    }
    DiskLib_FreeInfo(redoInfo);
    DiskLib_Close(redo);
  }
  closedir(d);
  return TRUE;
}

Bool UndopointFindRedoLog(const UndopointInfo *info, const char *diskPath, KeySafeUserKeyList *key,
                          std::string *redoLog, Bool *found) {
  redoLog->clear();
  *found = FALSE;
  std::string redoLogDir = UndopointStringOf(UndopointGetString(info, NULL, "redoLogDir"));
  Bool legacy = UndopointIsLegacy(info);
  // Three cases: a legacy configuration without redoLogDir uses the fixed name beside the disk,
  // one with redoLogDir searches that folder, and a current one searches the working folder. The
  // fixed name is handed out even when no such file exists; only *found tells.
  if (legacy && redoLogDir.empty()) {
    *redoLog = std::string(diskPath) + ".REDO";
    *found = File_Exists(redoLog->c_str());
    return TRUE;
  }
  std::string dir = UndopointMakePath(info, legacy ? redoLogDir.c_str() : info->workingDir);
  Bool ok = UndopointFindRedoInDir(diskPath, dir.c_str(), key, redoLog, found);
  if (!*found) {
    redoLog->clear();
  }
  return ok;
}

// The disk's user keys: from its "%s.key" entry, or from the hooks.
static KeySafeUserKeyList *UndopointReadDiskKey(const UndopointInfo *info, const char *node) {
  KeySafeUserKeyList *list = NULL;
  // With a dictionary the keys come from the info's own configuration, and the hooks are not
  // asked.
  if (info->config != NULL) {
    VMEncryptor_ReadKeyFile(info->config, node, NULL, &list);
    return list;
  }
  CryptoKey *key = NULL;
  KeySafe *keySafe = NULL;
  // The hooks give a single key, which is wrapped in a new list so that both sources yield the
  // same type. If the list cannot be completed, the disk is treated as having no key.
  if (Config_GetCryptoKey(node, &key, &keySafe) && key != NULL &&
      (KeySafeUserKeyList_Create(&list) != KEYSAFE_SUCCESS ||
       KeySafeUserKeyList_AddKey(list, key) != KEYSAFE_SUCCESS)) {
    KeySafeUserKeyList_Destroy(list);
    list = NULL;
  }
  CryptoKey_Release(key);
  KeySafe_Destroy(keySafe);
  return list;
}

Bool Undopoint_GetDiskInfo(UndopointInfo *info, const char *node, char **fileName, char **redoLog,
                           UndopointDiskMode *mode, KeySafeUserKeyList **key) {
  if (info == NULL || node == NULL) {
    return FALSE;
  }
  std::string file = UndopointStringOf(UndopointGetString(info, NULL, "%s.fileName", node));
  if (file.empty()) {
    return FALSE;
  }
  std::string path = UndopointMakePath(info, file.c_str());

  std::string word = UndopointStringOf(UndopointGetString(info, "persistent", "%s.mode", node));
  // 0 is no enumerator, so it can mark a keyword that matched nothing.
  UndopointDiskMode diskMode = (UndopointDiskMode)0;
  for (const auto &m : undopointModes) {
    if (strcasecmp(word.c_str(), m.name) == 0) {
      diskMode = m.mode;
    }
  }
  if (diskMode == 0) {
    Warning(UNDOPOINT_LOG "Got invalid disk mode '%s' for '%s'\n", word.c_str(), node);
    return FALSE;
  }

  // The key is also read when only the redo log is wanted, because the search opens disk files
  // with it.
  KeySafeUserKeyList *diskKey = key != NULL || redoLog != NULL ? UndopointReadDiskKey(info, node)
                                                               : NULL;
  std::string redo;
  if (redoLog != NULL) {
    std::string recorded = UndopointStringOf(UndopointGetString(info, NULL, "%s.redo", node));
    // A recorded redo log is used only if its file still exists; a stale entry falls back to the
    // search.
    if (!recorded.empty() && File_Exists(UndopointMakePath(info, recorded.c_str()).c_str())) {
      redo = UndopointMakePath(info, recorded.c_str());
    } else {
      Bool found = FALSE;
      // The result is not looked at: a search that fails leaves the disk without a redo log but
      // does not make its entries unreadable.
      UndopointFindRedoLog(info, path.c_str(), diskKey, &redo, &found);
    }
  }

  // The outs are written only from here on, after the last failure return, so on FALSE the caller
  // has nothing to free.
  if (fileName != NULL) {
    *fileName = Util_SafeStrdup(path.c_str());
  }
  if (redoLog != NULL) {
    *redoLog = redo.empty() ? NULL : Util_SafeStrdup(redo.c_str());
  }
  if (mode != NULL) {
    *mode = diskMode;
  }
  // The list goes to the caller if asked for, and otherwise ends here after serving the search.
  if (key != NULL) {
    *key = diskKey;
  } else {
    KeySafeUserKeyList_Destroy(diskKey);
  }
  return TRUE;
}

/*
 * The info.
 */

char *Undopoint_GetWorkingDir(const UndopointInfo *info) {
  // Once an info is built, the folder found at that time is answered, even if the keys have
  // changed since. While Undopoint_InitInfo runs, the member is still NULL and the keys below are
  // read.
  if (info != NULL && info->workingDir != NULL) {
    return Util_SafeStrdup(info->workingDir);
  }
  for (const char *key : {"workingDir", "redoLogDir"}) {
    char *dir = UndopointGetString(info, NULL, "%s", key);
    // A relative folder stands below the configuration's folder.
    if (dir != NULL && dir[0] != '\0' &&
        File_IsDirectory(info != NULL ? UndopointMakePath(info, dir).c_str() : dir)) {
      // The folder is returned as the configuration spells it, not made absolute; its users
      // resolve it through UndopointMakePath.
      return dir;
    }
    free(dir);
  }
  return Util_SafeStrdup(".");
}

// Adds one disk node to the info's table.
static Bool UndopointAddDisk(const char *node, const char *fileName, void *data) {
  UndopointInfo *info = static_cast<UndopointInfo *>(data);
  // A full table fails the whole info rather than leaving disks out of it silently.
  if (info->disks.numDisks >= UNDOPOINT_MAX_DISKS) {
    return FALSE;
  }
  UndopointDisk d = {};
  // When this fails, d holds nothing yet, which is why it can be dropped without cleanup.
  if (!Undopoint_GetDiskInfo(info, node, &d.path, &d.redoLog, &d.mode, &d.key)) {
    return FALSE;
  }
  d.node = Util_SafeStrdup(node);
  d.fileName = Util_SafeStrdup(fileName);
  info->disks.disks[info->disks.numDisks++] = d;
  return TRUE;
}

UndopointInfo *Undopoint_InitInfo(const char *configPath, const KeySafeUserKeyList *unlockKey) {
  if (configPath == NULL) {
    Warning(UNDOPOINT_LOG "Unable to init undopoint info: config file is NULL\n");
    return NULL;
  }
  // The zeroed memory matters: Undopoint_FreeInfo may get the info half built and relies on unset
  // members being NULL and numDisks being 0.
  UndopointInfo *info = static_cast<UndopointInfo *>(Util_SafeCalloc(1, sizeof *info));
  info->configPath = Util_SafeStrdup(configPath);
  char *full = File_FullPath(configPath);
  char *dir = NULL;
  File_GetPathName(full != NULL ? full : configPath, &dir, NULL);
  // A path such as "/vm.cfg" can leave no folder part. An absolute path then stands in the root;
  // without a full path the current folder is used.
  if (dir[0] == '\0') {
    free(dir);
    dir = Util_SafeStrdup(full != NULL && full[0] == '/' ? "/" : ".");
  }
  free(full);
  info->dir = dir;
  // The info needs a copy of its own, since it opens the saved configuration later, when the
  // caller's list may be gone.
  if (unlockKey != NULL &&
      KeySafeUserKeyList_Clone(unlockKey, &info->unlockKey) != KEYSAFE_SUCCESS) {
    Warning(UNDOPOINT_LOG "Unable to init undopoint info for %s: cannot copy its keys\n",
            configPath);
    Undopoint_FreeInfo(info);
    return NULL;
  }
  if (undopointLoadConfig.load()) {
    info->config = Dictionary_Create();
    if (!Dictionary_LoadAndUnlock(info->config, configPath, unlockKey, NULL,
                                  UNDOPOINT_DICT_LEVEL)) {
      Warning("Undo:Could not open config file %s: %s\n", configPath, Msg_GetMessagesAndReset());
      Undopoint_FreeInfo(info);
      return NULL;
    }
  }
  // The order counts from here: the keys need the loaded dictionary, and the disk walk needs
  // workingDir, where a current configuration's redo logs are searched.
  info->workingDir = Undopoint_GetWorkingDir(info);
  info->seqNum = UndopointGetInt(info, 0, "undopoints.seqNum");
  if (!UndopointForEachDisk(info, UndopointAddDisk, info)) {
    Undopoint_FreeInfo(info);
    return NULL;
  }

  // A legacy configuration whose disks are all nonpersistent (or that has none)
  // throws its changes away: it reverts by itself and is protected.
  Bool legacyNonpersistent = UndopointIsLegacy(info);
  // A single disk in another mode clears the value. With no disks the loop does not run and a
  // legacy configuration keeps it set.
  for (int i = 0; i < info->disks.numDisks; i++) {
    legacyNonpersistent &= info->disks.disks[i].mode == UNDOPOINT_DISK_NONPERSISTENT;
  }
  std::string action = UndopointStringOf(UndopointGetString(info, NULL, "undopoint.action"));
  if (strcasecmp(action.c_str(), "autoRevert") == 0 || legacyNonpersistent) {
    info->flags |= UNDOPOINT_FLAG_AUTOREVERT;
  }
  if (UndopointGetBool(info, FALSE, "undopoint.protected") || legacyNonpersistent) {
    info->flags |= UNDOPOINT_FLAG_PROTECTED;
  }
  return info;
}

// Frees the disks' strings and keys along with the info, so pointers taken from its table end here
// too.
void Undopoint_FreeInfo(UndopointInfo *info) {
  if (info == NULL) {
    return;
  }
  for (int i = 0; i < info->disks.numDisks; i++) {
    UndopointDisk *d = &info->disks.disks[i];
    free(d->node);
    free(d->fileName);
    free(d->path);
    free(d->redoLog);
    KeySafeUserKeyList_Destroy(d->key);
  }
  Dictionary_Free(info->config);
  KeySafeUserKeyList_Destroy(info->unlockKey);
  free(info->configPath);
  free(info->dir);
  free(info->workingDir);
  free(info);
}

Bool Undopoint_IsCheckpointedOnline(UndopointInfo *info) {
  // Read from the configuration at each call, unlike the two flags below, which were settled when
  // the info was built.
  return info != NULL && UndopointGetBool(info, FALSE, "undopoint.checkpointedOnline");
}

Bool Undopoint_IsAutoRevert(const UndopointInfo *info) {
  return info != NULL && (info->flags & UNDOPOINT_FLAG_AUTOREVERT) != 0;
}

Bool Undopoint_IsProtected(const UndopointInfo *info) {
  return info != NULL && (info->flags & UNDOPOINT_FLAG_PROTECTED) != 0;
}

/*
 * Queries.
 */

Bool Undopoint_Exists(UndopointInfo *info) {
  if (info == NULL) {
    return FALSE;
  }
  // The modes are those found when the info was built, while the saved configuration is looked for
  // now.
  for (int i = 0; i < info->disks.numDisks; i++) {
    UndopointDiskMode mode = info->disks.disks[i].mode;
    if (mode == UNDOPOINT_DISK_NONPERSISTENT || mode == UNDOPOINT_DISK_UNDOABLE) {
      return TRUE;
    }
  }
  return File_Exists(UndopointFilePath(info, UNDOPOINT_FILE_SAVED_CONFIG).c_str());
}

Bool Undopoint_Enumerate(UndopointInfo *info, int **numbers, int *count) {
  *numbers = NULL;
  *count = 0;
  // The outs are already NULL and 0, so a caller that frees *numbers after a failure does no harm.
  if (info == NULL || !File_Exists(info->configPath)) {
    Warning("Invalid undopoint info.\n");
    return FALSE;
  }
  // A number this high is no count of undo points (and would take ages to walk).
  if (info->seqNum >= UNDOPOINT_MAX_NUMBERED) {
    Warning("Exceeded maximum of %d undopoints\n", UNDOPOINT_MAX_NUMBERED);
    return FALSE;
  }
  std::vector<int> list;
  // Numbers whose file is gone are left out: with seqNum 2 and only "01_vm.cfg" present, the list
  // becomes 1, 3, the 3 being the current undo point.
  for (int n = 1; n <= info->seqNum; n++) {
    if (File_Exists(UndopointNumberedName(info->configPath, n).c_str())) {
      list.push_back(n);
    }
  }
  if (!list.empty() || Undopoint_Exists(info)) {
    // The current undo point has no numbered file. It is added whenever an older one exists, or on
    // its own when Undopoint_Exists says so, which gives just 1 for seqNum 0.
    list.push_back(info->seqNum + 1);
  }
  if (!list.empty()) {
    *numbers = static_cast<int *>(Util_SafeMalloc(list.size() * sizeof **numbers));
    memcpy(*numbers, list.data(), list.size() * sizeof **numbers);
    *count = (int)list.size();
  }
  return TRUE;
}

void Undopoint_GetInfo(UndopointInfo *info, UndopointInfoRecord *record) {
  if (info == NULL || record == NULL) {
    return;
  }
  std::string suspend = UndopointFilePath(info, UNDOPOINT_FILE_SUSPEND);
  // Only fields chosen by mask are written, so the caller sets mask first; the others keep what
  // they held. A suspend file takes precedence over a checkpoint, which counts only if the
  // configuration also asks for a restore from it.
  if (record->mask & UNDOPOINT_INFO_STATE) {
    if (File_Exists(suspend.c_str())) {
      record->state = UNDOPOINT_STATE_SUSPENDED;
    } else if (File_Exists(UndopointFilePath(info, UNDOPOINT_FILE_CHECKPOINT).c_str()) &&
               UndopointGetBool(info, FALSE, "undopoint.restoreFromCheckpoint")) {
      record->state = UNDOPOINT_STATE_RESTORE_CHECKPOINT;
    } else {
      record->state = UNDOPOINT_STATE_NONE;
    }
  }
  Bool anyRedo = FALSE, undoablesHaveRedo = TRUE, independent = FALSE;
  for (int i = 0; i < info->disks.numDisks; i++) {
    const UndopointDisk &d = info->disks.disks[i];
    // A path in the table does not prove that the file exists, since the fixed legacy name is
    // stored without a match and a file may have gone since.
    Bool redo = d.redoLog != NULL && File_Exists(d.redoLog);
    anyRedo |= redo;
    // Disks in other modes do not matter here, so without any undoable disk the answer stays TRUE.
    if (d.mode == UNDOPOINT_DISK_UNDOABLE && !redo) {
      undoablesHaveRedo = FALSE;
    }
    independent |= UndopointModeIsIndependent(d.mode);
  }
  if (record->mask & UNDOPOINT_INFO_HAS_SAVED_STATE) {
    record->hasSavedState = File_Exists(suspend.c_str()) || anyRedo;
  }
  if (record->mask & UNDOPOINT_INFO_UNDOABLES_HAVE_REDO) {
    record->undoablesHaveRedo = undoablesHaveRedo;
  }
  if (record->mask & UNDOPOINT_INFO_HAS_INDEPENDENT_DISK) {
    record->hasIndependentDisk = independent;
  }
  if (record->mask & UNDOPOINT_INFO_AUTOREVERT) {
    record->autoRevert = Undopoint_IsAutoRevert(info);
  }
  if (record->mask & UNDOPOINT_INFO_SAVED_TIME) {
    char *time =
        File_GetModTimeString(UndopointFilePath(info, UNDOPOINT_FILE_SAVED_CONFIG).c_str());
    Str_Format(record->savedTime, sizeof record->savedTime, "%s", time != NULL ? time : "");
    free(time);
  }
}

// Maps the progress of one step onto its share, low to high, of the whole commit. With low 50 and
// high 100, 1 of 4 units is 25 percent and reports 50 + 50 * 25 / 100 = 62. Without a receiver the
// raw numbers are logged. The answer is TRUE in both cases.
Bool CombineProgress(void *data, uint64 done, uint64 total) {
  const UndopointProgress *p = static_cast<const UndopointProgress *>(data);
  if (p == NULL || p->func == NULL) {
    Log("\rCombineProgress : %10d of %10d.\n", (int)done, (int)total);
    return TRUE;
  }
  // A step with nothing to do counts as finished and reports high, which also avoids dividing by
  // zero.
  uint64 percent = total != 0 ? done * 100 / total : 100;
  p->func(p->data, p->low + (int)((p->high - p->low) * (int64)percent / 100));
  return TRUE;
}
