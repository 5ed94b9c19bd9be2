// The configuration file binding: which file belongs to which kind, the node
// ids of files, the load of a whole file into a state's value node, the
// write-back of a state's pending request under the file's write lock, the
// removal of a VM's file, the layered host configuration and the hints.
//
// A write-back writes only when its mapping raised the changed flag, and then
// through the dictionary writer, which replaces the file (temporary file beside
// it, synced, renamed over it, mode and owner kept). The preferences and hints
// file and the host settings file are locked before the load and stay locked
// until the new file is in place: two programs running host services on the
// same file cannot lose each other's changes between load and rename.
#include "lib/vmdbvmcfg/vmdbVmCfg.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/dict/dictionary.h"
#include "lib/file/file.h"
#include "lib/file/fileLock.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/util.h"
#include "lib/vmdbvmcfg/vmdbVmCfgInt.h"

#define VMDBVMCFG_NUM_KINDS 7

namespace {

// The default file of each kind; "~" is the user's home.
const char *const kKindFiles[VMDBVMCFG_NUM_KINDS] = {
    NULL,
    "~/.qorvex/preferences",
    "/etc/qorvex/config",
    "~/.qorvex/config",
    "~/.qorvex/preferences",
    "/usr/lib/qorvex/settings",
    "/usr/lib/qorvex/config",
};

// Test seam: files that stand for the system files.
struct VmdbVmCfgSystemFile {
  bool set = false;
  std::string path;
};
VmdbVmCfgSystemFile systemFiles[VMDBVMCFG_NUM_KINDS];

std::atomic<int> lastLockAttempts{0};
std::atomic<VmdbVmCfgLockWaitFn> lockWaitHook{NULL};

Bool VmdbVmCfgIsSystemKind(VmdbVmCfgFileKind kind) {
  return kind == VMDBVMCFG_KIND_HOST_SETTINGS || kind == VMDBVMCFG_KIND_SITE_SETTINGS ||
         kind == VMDBVMCFG_KIND_SITE_CONFIG;
}

// The kinds whose write-back holds the file's lock from the load to the rename.
Bool VmdbVmCfgIsLockedKind(VmdbVmCfgFileKind kind) {
  return kind == VMDBVMCFG_KIND_PREFS || kind == VMDBVMCFG_KIND_HOST_SETTINGS ||
         kind == VMDBVMCFG_KIND_HINTS;
}

} // namespace

/*
 * Files of the kinds
 */

char *VmdbVmCfgKindPath(VmdbVmCfgFileKind kind) {
  if ((int)kind < 0 || (int)kind >= VMDBVMCFG_NUM_KINDS) {
    return NULL;
  }
  if (systemFiles[kind].set) {
    return Util_SafeStrdup(systemFiles[kind].path.c_str());
  }
  return kKindFiles[kind] != NULL ? Util_ExpandString(kKindFiles[kind]) : NULL;
}

Bool VmdbVmCfgInt_SetSystemFile(VmdbVmCfgFileKind kind, const char *path) {
  if (!VmdbVmCfgIsSystemKind(kind)) {
    return FALSE;
  }
  systemFiles[kind].set = path != NULL;
  systemFiles[kind].path = path != NULL ? path : "";
  return TRUE;
}

Bool VmdbVmCfgLockFile(const char *path) {
  int waited = 0;
  int attempts = 0;
  for (;;) {
    attempts++;
    if (FileLock_Lock(path, FALSE) > 0) {
      lastLockAttempts = attempts;
      return TRUE;
    }
    VmdbVmCfgLockWaitFn hook = lockWaitHook;
    if (hook != NULL) {
      hook(path, attempts);
    }
    int wait = waited <= 99 ? 10 : 100;
    waited += wait;
    usleep((useconds_t)wait * 1000);
    if (waited > 999) {
      lastLockAttempts = attempts;
      return FALSE;
    }
  }
}

void VmdbVmCfgUnlockFile(const char *path) {
  FileLock_Unlock(path, FALSE);
}

int VmdbVmCfgInt_LastLockAttempts(void) {
  return lastLockAttempts;
}

void VmdbVmCfgInt_SetLockWaitHook(VmdbVmCfgLockWaitFn hook) {
  lockWaitHook = hook;
}

/*
 * Node ids
 */

char *VmdbVmCfgHashStrings(const char *first, const char *second) {
  std::string bytes = first != NULL ? first : "";
  if (second != NULL) {
    bytes += second;
  }
  char id[17];
  SHA1_ShortId(bytes.data(), bytes.size(), id);
  return Util_SafeStrdup(id);
}

char *VmdbVmCfg_HashConfigFile(const char *path, const char *extra) {
  if (path == NULL) {
    return NULL;
  }
  char *canonical = Util_GetCanonicalPath(path);
  if (canonical == NULL) {
    Log("VmdbVmCfg_HashConfigFile: using input path in place of canonical path\n");
  }
  char *id = VmdbVmCfgHashStrings(canonical != NULL ? canonical : path, extra);
  free(canonical);
  return id;
}

VmdbResult VmdbVmCfg_VMNodePath(const char *cfgPath, const char *hostId, char *out) {
  if (cfgPath == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  char *id = VmdbVmCfg_HashConfigFile(cfgPath, hostId);
  if (id == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  snprintf(out, VMDB_MAX_PATH, "/vm/#%s/", id);
  free(id);
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfg_HostNodePath(const char *hostId, char *out) {
  char *id = VmdbVmCfgHashStrings(hostId, NULL);
  snprintf(out, VMDB_MAX_PATH, "/host2/#%s/", id);
  free(id);
  return VMDB_S_OK;
}

/*
 * Loading
 */

// Hands the pending messages to *errText (when there are any and a place for
// them) and clears them. FALSE when the text could not be copied.
static Bool VmdbVmCfgTakeMessages(char **errText) {
  Bool ok = TRUE;
  if (errText != NULL && Msg_Present()) {
    free(*errText);
    *errText = strdup(Msg_GetMessages());
    ok = *errText != NULL;
  }
  Msg_Reset(FALSE);
  return ok;
}

static void VmdbVmCfgSetErrText(char **errText, const char *text) {
  if (errText != NULL) {
    free(*errText);
    *errText = text != NULL ? Util_SafeStrdup(text) : NULL;
  }
}

// A dictionary loaded from path and unlocked, or NULL with *ret: -58 for a VM's
// file that cannot be read, -54 for one that cannot be opened. Other kinds read
// a file that cannot be read as an empty one.
static Dictionary *VmdbVmCfgLoad(VmdbVmCfgFileKind kind, const char *path, KeyLocatorCtx *keyLoc,
                                 const KeySafeUserKeyList *keyList, char **errText,
                                 VmdbResult *ret) {
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_Load(dict, path, 0)) {
    Dictionary_Free(dict);
    if (kind == VMDBVMCFG_KIND_VM) {
      VmdbVmCfgTakeMessages(errText);
      *ret = VMDB_E_RUX_CORRUPT;
      return NULL;
    }
    Msg_Reset(FALSE);
    dict = Dictionary_Create();
  }
  if (!Dictionary_UnlockWithCtx(dict, keyLoc, keyList, 0)) {
    Dictionary_Free(dict);
    *ret = VMDB_E_NEED_KEY;
    return NULL;
  }
  *ret = VMDB_S_OK;
  return dict;
}

static VmdbResult VmdbVmCfgReadVMDict(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const char *path,
                                      const char *cfgStatePath, const char *rawStatePath,
                                      uint32 *cfgVersionOut, uint32 *hwVersionOut, char **errText) {
  if (ops->notSet(ops->dict, "config.version")) {
    char *text = Msg_Format("@&!*@*@(msg.vmdbvmcfg.notAVM)\"%s\" is not a valid virtual "
                            "machine configuration file",
                            path);
    VmdbVmCfgSetErrText(errText, text);
    free(text);
    return VMDB_E_RUX_CORRUPT;
  }
  uint32 cfgVersion = (uint32)ops->getInt(ops->dict, 1, "%s", "config.version");
  if (cfgVersion < 8 && ops->getInt(ops->dict, 1, "%s", "snapshot.version") > 1) {
    cfgVersion = 8;
  }
  uint32 hwVersion = (uint32)ops->getInt(ops->dict, 1, "%s", "virtualHW.version");
  if (cfgVersionOut != NULL) {
    *cfgVersionOut = cfgVersion;
  }
  if (hwVersionOut != NULL) {
    *hwVersionOut = hwVersion;
  }
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, cfgStatePath);
  if (ret >= 0) {
    ret = VmdbVmCfg_CfgRead(ctx, path, ops, cfgVersion, hwVersion);
  }
  if (ret >= 0 && rawStatePath != NULL) {
    ret = Vmdb_SetCurrentPath(ctx, rawStatePath);
    if (ret >= 0) {
      ret = VmdbVmCfg_CfgReadRaw(ctx, ops);
    }
  }
  return ret;
}

// The file to work on: the one named, else the kind's default file (a new
// string in *defaultPath). -6 for a VM without a file, 1 for a kind without a
// default file.
static VmdbResult VmdbVmCfgFileOfKind(VmdbVmCfgFileKind kind, const char **filePath,
                                      char **defaultPath) {
  if (*filePath != NULL) {
    return VMDB_S_OK;
  }
  if (kind == VMDBVMCFG_KIND_VM) {
    return VMDB_E_INVALID_ARG;
  }
  *defaultPath = VmdbVmCfgKindPath(kind);
  *filePath = *defaultPath;
  return *defaultPath != NULL ? VMDB_S_OK : VMDB_S_FALSE;
}

// The core of every load: the named file, or the kind's default file, into
// the state node (and for a VM the raw node).
static VmdbResult VmdbVmCfgReadFile(VmdbCtx *ctx, const char *statePath, const char *rawStatePath,
                                    KeyLocatorCtx *keyLoc, const KeySafeUserKeyList *keyList,
                                    VmdbVmCfgFileKind kind, const char *filePath,
                                    uint32 *cfgVersion, uint32 *hwVersion, char **errText) {
  char *defaultPath = NULL;
  VmdbResult none = VmdbVmCfgFileOfKind(kind, &filePath, &defaultPath);
  if (none != VMDB_S_OK) {
    return none;
  }
  VmdbResult ret;
  Dictionary *dict = VmdbVmCfgLoad(kind, filePath, keyLoc, keyList, errText, &ret);
  if (dict == NULL) {
    free(defaultPath);
    return ret;
  }
  VmdbVmCfgDictOps ops;
  VmdbVmCfgInitDictOps(&ops, dict);
  {
    VmdbVmCfgSavedPath saved(ctx);
    switch (kind) {
    case VMDBVMCFG_KIND_VM:
      ret = VmdbVmCfgReadVMDict(ctx, &ops, filePath, statePath, rawStatePath, cfgVersion, hwVersion,
                                errText);
      break;
    case VMDBVMCFG_KIND_PREFS:
    case VMDBVMCFG_KIND_USER_CONFIG:
      ret = Vmdb_SetCurrentPath(ctx, statePath);
      if (ret >= 0) {
        ret = VmdbVmCfgReadPrefs(ctx, &ops);
      }
      if (ret >= 0 && kind == VMDBVMCFG_KIND_USER_CONFIG) {
        // The preferences file has the last word over the user's configuration.
        Vmdb_SetCurrentPath(ctx, saved.Path());
        ret = VmdbVmCfgReadFile(ctx, statePath, NULL, keyLoc, keyList, VMDBVMCFG_KIND_PREFS, NULL,
                                NULL, NULL, errText);
      }
      break;
    case VMDBVMCFG_KIND_HOST_SETTINGS:
      ret = Vmdb_SetCurrentPath(ctx, statePath);
      if (ret >= 0) {
        ret = VmdbVmCfgReadSettings(ctx, &ops);
      }
      break;
    case VMDBVMCFG_KIND_HINTS:
      ret = Vmdb_SetCurrentPath(ctx, statePath);
      if (ret >= 0) {
        ret = VmdbVmCfgReadHints(ctx, &ops);
      }
      break;
    default:
      NOT_IMPLEMENTED();
    }
  }
  Dictionary_Free(dict);
  free(defaultPath);
  return ret;
}

VmdbResult VmdbVmCfg_ReadKind(VmdbCtx *ctx, const char *statePath, KeyLocatorCtx *keyLoc,
                              const KeySafeUserKeyList *keyList, VmdbVmCfgFileKind kind,
                              char **errText) {
  return VmdbVmCfg_ReadFile(ctx, statePath, keyLoc, keyList, kind, NULL, errText);
}

VmdbResult VmdbVmCfg_ReadFile(VmdbCtx *ctx, const char *statePath, KeyLocatorCtx *keyLoc,
                              const KeySafeUserKeyList *keyList, VmdbVmCfgFileKind kind,
                              const char *filePath, char **errText) {
  if (errText != NULL) {
    *errText = NULL;
  }
  return VmdbVmCfgReadFile(ctx, statePath, NULL, keyLoc, keyList, kind, filePath, NULL, NULL,
                           errText);
}

VmdbResult VmdbVmCfg_ReadVMCfg(VmdbCtx *ctx, const char *filePath, KeyLocatorCtx *keyLoc,
                               const KeySafeUserKeyList *keyList, const char *cfgStatePath,
                               const char *rawStatePath, uint32 *cfgVersion, uint32 *hwVersion,
                               char **errText) {
  if (errText != NULL) {
    *errText = NULL;
  }
  *cfgVersion = 0;
  *hwVersion = 0;
  return VmdbVmCfgReadFile(ctx, cfgStatePath, rawStatePath, keyLoc, keyList, VMDBVMCFG_KIND_VM,
                           filePath, cfgVersion, hwVersion, errText);
}

VmdbResult VmdbVmCfg_ReadVM(VmdbCtx *ctx, const char *vmNode, const char *filePath,
                            KeyLocatorCtx *keyLoc, const KeySafeUserKeyList *keyList,
                            char **errText) {
  char cfgState[VMDB_MAX_PATH];
  char rawState[VMDB_MAX_PATH];
  if (errText != NULL) {
    *errText = NULL;
  }
  VmdbResult ret = VmdbPath_Join(vmNode, "rux/cfgState/val", cfgState);
  if (ret >= 0) {
    ret = VmdbPath_Join(vmNode, "rux/rawCfgState/val", rawState);
  }
  if (ret < 0) {
    return ret;
  }
  uint32 cfgVersion, hwVersion;
  ret = VmdbVmCfg_ReadVMCfg(ctx, filePath, keyLoc, keyList, cfgState, rawState, &cfgVersion,
                            &hwVersion, errText);
  if (ret < 0) {
    return ret;
  }
  VmdbVmCfgSavedPath saved(ctx);
  VmdbResult set = Vmdb_SetCurrentPath(ctx, vmNode);
  if (set >= 0) {
    set = Vmdb_SetInt(ctx, "rux/cfgVersion", (int32)cfgVersion);
  }
  if (set >= 0) {
    set = Vmdb_SetInt(ctx, "rux/hwVersion", (int32)hwVersion);
  }
  return set < 0 ? set : ret;
}

// The settings node below a host node; a path too long clears *errText and
// fails.
static VmdbResult VmdbVmCfgHostSettingsNode(const char *hostNode, const char *rel, char *state,
                                            char **errText) {
  VmdbResult ret = VmdbPath_Join(hostNode, rel, state);
  if (ret < 0 && errText != NULL) {
    *errText = NULL;
  }
  return ret;
}

VmdbResult VmdbVmCfg_ReadHostSettings(VmdbCtx *ctx, const char *hostNode, KeyLocatorCtx *keyLoc,
                                      const KeySafeUserKeyList *keyList, char **errText) {
  char state[VMDB_MAX_PATH];
  VmdbResult ret = VmdbVmCfgHostSettingsNode(hostNode, "settingsState/val", state, errText);
  if (ret < 0) {
    return ret;
  }
  return VmdbVmCfg_ReadKind(ctx, state, keyLoc, keyList, VMDBVMCFG_KIND_HOST_SETTINGS, errText);
}

/*
 * Write-back
 */

static void VmdbVmCfgCollectHintName(const char *name, const char *value, int index, void *data) {
  (void)value;
  (void)index;
  if (strncasecmp(name, "hint.", 5) == 0 && strncmp(name, "hint.", 5) != 0) {
    ((std::vector<std::string> *)data)->push_back(name);
  }
}

// Turns every hint on again. The hints are read whatever the case of their
// "hint." prefix, so the reset covers those written with capitals too.
static void VmdbVmCfgResetHints(const VmdbVmCfgDictOps *ops) {
  Bool on = TRUE;
  Dictionary_SetAllWithPrefix(ops->dict, "hint.", DICT_BOOL, &on);
  std::vector<std::string> names;
  ops->iterate(ops->dict, VmdbVmCfgCollectHintName, &names, FALSE);
  for (const std::string &name : names) {
    ops->setBool(ops->dict, TRUE, "%s", name.c_str());
  }
}

// Sets a version entry to version (0: leave it) when the file yields another
// one; a file that must hold the entry gets it even when it yields the value.
static void VmdbVmCfgSetVersion(const VmdbVmCfgDictOps *ops, const char *name, uint32 version,
                                Bool required) {
  if (version != 0 && ((required && ops->notSet(ops->dict, name)) ||
                       ops->getInt(ops->dict, 1, "%s", name) != (int32)version)) {
    ops->setInt(ops->dict, (int32)version, "%s", name);
  }
}

// The mapping of a write-back, on the loaded dictionary, with the current path
// at the state node (or, for the host settings from a command input, at it).
static VmdbResult VmdbVmCfgWriteDict(VmdbCtx *ctx, VmdbVmCfgFileKind kind,
                                     const VmdbVmCfgDictOps *ops, const char *filePath,
                                     const char *statePath, const char *rawStatePath,
                                     uint32 cfgVersion, uint32 hwVersion, Bool fromVal,
                                     Bool *changed) {
  VmdbResult ret;
  switch (kind) {
  case VMDBVMCFG_KIND_VM:
    // The versions follow the tree without counting as a change. A value the
    // file already yields (1 when it lacks the key) is left as it is written,
    // but a file without "config.version" gets it: it could not be loaded
    // again.
    VmdbVmCfgSetVersion(ops, "config.version", cfgVersion, TRUE);
    VmdbVmCfgSetVersion(ops, "virtualHW.version", hwVersion, FALSE);
    if (rawStatePath != NULL) {
      ret = Vmdb_SetCurrentPath(ctx, rawStatePath);
      return ret < 0 ? ret : VmdbVmCfg_CfgWriteRaw(ctx, ops, changed);
    }
    ret = Vmdb_SetCurrentPath(ctx, statePath);
    return ret < 0 ? ret : VmdbVmCfg_CfgWrite(ctx, filePath, ops, cfgVersion, hwVersion, changed);
  case VMDBVMCFG_KIND_PREFS:
    ret = Vmdb_SetCurrentPath(ctx, "../new/val");
    return ret < 0 ? ret : VmdbVmCfgWritePrefs(ctx, ops, changed);
  case VMDBVMCFG_KIND_HOST_SETTINGS:
    ret = Vmdb_SetCurrentPath(ctx, fromVal ? "val" : statePath);
    return ret < 0 ? ret : VmdbVmCfgWriteSettings(ctx, ops, changed);
  case VMDBVMCFG_KIND_HINTS: {
    ret = Vmdb_SetCurrentPath(ctx, "../new/val");
    Bool reset = FALSE;
    if (ret >= 0) {
      ret = Vmdb_GetBool(ctx, "../param/reset", &reset);
    }
    if (ret >= 0) {
      ret = VmdbVmCfgWriteHints(ctx, ops, changed);
    }
    if (ret >= 0 && reset) {
      VmdbVmCfgResetHints(ops);
      *changed = TRUE;
    }
    return ret;
  }
  default:
    NOT_IMPLEMENTED();
  }
}

// Writes the dictionary over the file: 0, or -44 with the pending messages as
// the text (-1 without any, -7 when the text cannot be copied).
static VmdbResult VmdbVmCfgFailedWrite(char **errText) {
  if (!Msg_Present()) {
    return VMDB_E_FAIL;
  }
  return VmdbVmCfgTakeMessages(errText) ? VMDB_E_MESSAGE : VMDB_E_NO_MEMORY;
}

VmdbResult VmdbVmCfg_UpdateFile(VmdbCtx *ctx, VmdbVmCfgFileKind kind, const char *filePath,
                                Bool stopIfUnreadable, KeyLocatorCtx *keyLoc,
                                const KeySafeUserKeyList *keyList, const char *statePath,
                                const char *rawStatePath, uint32 cfgVersion, uint32 hwVersion,
                                char **errText, Bool fromVal) {
  if (errText != NULL) {
    *errText = NULL;
  }
  if (kind == VMDBVMCFG_KIND_USER_CONFIG || (int)kind < 0 || (int)kind > VMDBVMCFG_KIND_HINTS) {
    NOT_IMPLEMENTED();
  }
  VmdbVmCfgSavedPath saved(ctx);
  char *defaultPath = NULL;
  VmdbResult none = VmdbVmCfgFileOfKind(kind, &filePath, &defaultPath);
  if (none != VMDB_S_OK) {
    return none;
  }
  VmdbResult ret = VMDB_S_OK;
  if (kind == VMDBVMCFG_KIND_PREFS || kind == VMDBVMCFG_KIND_HINTS) {
    // Without a pending request there is nothing to write, and no need to lock.
    ret = Vmdb_SetCurrentPath(ctx, statePath);
    if (ret >= 0) {
      ret = Vmdb_IsUnset(ctx, "../new");
    }
    if (ret != 0) {
      free(defaultPath);
      return ret;
    }
  }
  Bool locked = FALSE;
  if (VmdbVmCfgIsLockedKind(kind)) {
    locked = VmdbVmCfgLockFile(filePath);
    if (!locked) {
      Msg_Append("@&!*@*@(msg.vmdbvmcfg.cantLock)Failed to obtain a write lock on the file %s",
                 filePath);
      ret = VmdbVmCfgFailedWrite(errText);
      free(defaultPath);
      return ret;
    }
  }
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_Load(dict, filePath, 0)) {
    Log("VmdbVmCfg_UpdateFile: Could not load dictionary file %s: %s\n", filePath,
        Msg_GetMessagesAndReset());
    Dictionary_Free(dict);
    dict = stopIfUnreadable ? NULL : Dictionary_Create();
    ret = VMDB_E_FILE_NOT_FOUND;
  }
  if (dict != NULL && !Dictionary_UnlockWithCtx(dict, keyLoc, keyList, 0)) {
    Dictionary_Free(dict);
    dict = NULL;
    ret = VMDB_E_NEED_KEY;
  }
  if (dict != NULL) {
    VmdbVmCfgDictOps ops;
    VmdbVmCfgInitDictOps(&ops, dict);
    Bool changed = FALSE;
    ret = VmdbVmCfgWriteDict(ctx, kind, &ops, filePath, statePath, rawStatePath, cfgVersion,
                             hwVersion, fromVal, &changed);
    if (ret >= 0 && changed && !Dictionary_Write(dict, filePath)) {
      ret = VmdbVmCfgFailedWrite(errText);
    }
    Dictionary_Free(dict);
  }
  if (locked) {
    VmdbVmCfgUnlockFile(filePath);
  }
  free(defaultPath);
  return ret;
}

VmdbResult VmdbVmCfg_UpdateKind(VmdbCtx *ctx, const char *statePath, KeyLocatorCtx *keyLoc,
                                const KeySafeUserKeyList *keyList, VmdbVmCfgFileKind kind,
                                char **errText) {
  return VmdbVmCfg_UpdateFile(ctx, kind, NULL, FALSE, keyLoc, keyList, statePath, NULL, 0, 0,
                              errText, FALSE);
}

VmdbResult VmdbVmCfg_UpdateKindFile(VmdbCtx *ctx, const char *statePath, KeyLocatorCtx *keyLoc,
                                    const KeySafeUserKeyList *keyList, VmdbVmCfgFileKind kind,
                                    const char *filePath, char **errText) {
  return VmdbVmCfg_UpdateFile(ctx, kind, filePath, FALSE, keyLoc, keyList, statePath, NULL, 0, 0,
                              errText, FALSE);
}

VmdbResult VmdbVmCfg_UpdateKindAtVal(VmdbCtx *ctx, const char *rawStatePath, KeyLocatorCtx *keyLoc,
                                     const KeySafeUserKeyList *keyList, VmdbVmCfgFileKind kind,
                                     char **errText) {
  return VmdbVmCfg_UpdateFile(ctx, kind, NULL, FALSE, keyLoc, keyList, NULL, rawStatePath, 0, 0,
                              errText, TRUE);
}

VmdbResult VmdbVmCfg_UpdateHostSettings(VmdbCtx *ctx, const char *hostNode, KeyLocatorCtx *keyLoc,
                                        const KeySafeUserKeyList *keyList, char **errText) {
  char state[VMDB_MAX_PATH];
  VmdbResult ret = VmdbVmCfgHostSettingsNode(hostNode, "settingsState/new/val", state, errText);
  if (ret < 0) {
    return ret;
  }
  return VmdbVmCfg_UpdateKind(ctx, state, keyLoc, keyList, VMDBVMCFG_KIND_HOST_SETTINGS, errText);
}

VmdbResult VmdbVmCfg_UpdateVMCfg(VmdbCtx *ctx, const char *filePath, Bool stopIfUnreadable,
                                 KeyLocatorCtx *keyLoc, const KeySafeUserKeyList *keyList,
                                 const char *valuePath, const char *rawValuePath, uint32 cfgVersion,
                                 uint32 hwVersion, char **errText) {
  return VmdbVmCfg_UpdateFile(ctx, VMDBVMCFG_KIND_VM, filePath, stopIfUnreadable, keyLoc, keyList,
                              valuePath, rawValuePath, cfgVersion, hwVersion, errText, FALSE);
}

VmdbResult VmdbVmCfg_UpdateVMFromReq(VmdbCtx *ctx, const char *vmNode, const char *filePath,
                                     Bool stopIfUnreadable, KeyLocatorCtx *keyLoc,
                                     const KeySafeUserKeyList *keyList, const char *requestPath,
                                     char **errText) {
  static const char kCfgRequest[] = "rux/cfgState/new";
  if (errText != NULL) {
    *errText = NULL;
  }
  VmdbVmCfgSavedPath saved(ctx);
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, vmNode);
  int32 cfgVersion = 0;
  int32 hwVersion = 0;
  if (ret >= 0) {
    ret = Vmdb_GetInt(ctx, "rux/cfgVersion", &cfgVersion);
  }
  if (ret >= 0) {
    ret = Vmdb_GetInt(ctx, "rux/hwVersion", &hwVersion);
  }
  if (ret < 0) {
    return ret;
  }
  size_t nodeLen = strlen(vmNode);
  Bool cfg = requestPath != NULL && strlen(requestPath) >= nodeLen &&
             strncmp(requestPath + nodeLen, kCfgRequest, sizeof kCfgRequest - 1) == 0;
  return VmdbVmCfg_UpdateVMCfg(ctx, filePath, stopIfUnreadable, keyLoc, keyList,
                               cfg ? "rux/cfgState/new/val" : NULL,
                               cfg ? NULL : "rux/rawCfgState/new/val", (uint32)cfgVersion,
                               (uint32)hwVersion, errText);
}

/*
 * Other files
 */

VmdbResult VmdbVmCfg_RemoveCfgFile(VmdbCtx *ctx, const char *filePath) {
  (void)ctx;
  if (filePath == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  if (!VmdbVmCfgLockFile(filePath)) {
    return VMDB_E_FAIL;
  }
  int err = File_Unlink(filePath);
  VmdbVmCfgUnlockFile(filePath);
  if (err != 0) {
    Log("VmdbVmCfg_RemoveCfgFile: could not remove %s\n", filePath);
    return VMDB_E_FAIL;
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfg_GetDictionary(KeyLocatorCtx *keyLoc, Dictionary **dict, char **errText) {
  static const VmdbVmCfgFileKind kLayers[] = {
      VMDBVMCFG_KIND_SITE_CONFIG, VMDBVMCFG_KIND_HOST_SETTINGS, VMDBVMCFG_KIND_USER_CONFIG,
      VMDBVMCFG_KIND_PREFS,       VMDBVMCFG_KIND_SITE_SETTINGS,
  };
  if (errText != NULL) {
    *errText = NULL;
  }
  Dictionary *result = Dictionary_Create();
  for (VmdbVmCfgFileKind kind : kLayers) {
    char *path = VmdbVmCfgKindPath(kind);
    if (path == NULL || !File_Exists(path)) {
      free(path);
      continue;
    }
    Dictionary *layer = Dictionary_Create();
    if (!Dictionary_LoadAndUnlockWithCtx(layer, path, keyLoc, NULL, 0)) {
      Log("VmdbVmCfg_GetDictionary: could not load dictionary file %s.\n", path);
      VmdbVmCfgTakeMessages(errText);
      Dictionary_Free(layer);
      Dictionary_Free(result);
      free(path);
      *dict = NULL;
      return VMDB_E_MESSAGE;
    }
    Dictionary_Merge(result, layer);
    Dictionary_Free(layer);
    free(path);
  }
  *dict = result;
  return VMDB_S_OK;
}

/*
 * Hints
 */

namespace {

struct VmdbVmCfgHintData {
  VmdbCtx *ctx;
  VmdbResult ret;
};

} // namespace

// One "hint.<id>" entry as a new element of "hint/#".
static void VmdbVmCfgHintIterator(const char *name, const char *value, int index, void *data) {
  (void)index;
  static const char kPrefix[] = "hint.";
  VmdbVmCfgHintData *d = (VmdbVmCfgHintData *)data;
  if (d->ret < 0 || strncasecmp(name, kPrefix, sizeof kPrefix - 1) != 0) {
    return;
  }
  char element[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_NewArrayIndex(d->ctx, "hint/#", element);
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(d->ctx, element);
  }
  if (ret >= 0) {
    ret = Vmdb_Set(d->ctx, "id", name + sizeof kPrefix - 1);
    if (ret >= 0) {
      ret = Vmdb_SetBool(d->ctx, "enabled", value != NULL && strcasecmp(value, "true") == 0);
    }
    VmdbResult back = Vmdb_SetCurrentPath(d->ctx, "../..");
    if (ret >= 0) {
      ret = back;
    }
  }
  d->ret = ret;
}

VmdbResult VmdbVmCfgReadHints(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  VmdbVmCfgSavedPath saved(ctx);
  VmdbResult ret = VmdbVmCfgReadBool(ctx, "hideAll", ops, "hints.hideAll", FALSE);
  if (ret >= 0) {
    ret = Vmdb_Unset(ctx, "hint");
  }
  if (ret < 0) {
    return ret;
  }
  VmdbVmCfgHintData data = {ctx, VMDB_S_OK};
  ops->iterate(ops->dict, VmdbVmCfgHintIterator, &data, FALSE);
  return data.ret;
}

VmdbResult VmdbVmCfgWriteHints(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  VmdbVmCfgSavedPath saved(ctx);
  VmdbResult ret = VmdbVmCfgWriteBool(ctx, "hideAll", ops, "hints.hideAll", FALSE, changed);
  if (ret < 0) {
    return ret;
  }
  char element[VMDB_MAX_PATH] = "hint/#";
  for (;;) {
    ret = Vmdb_GetNextSibling(ctx, element, element);
    if (ret != VMDB_S_OK) {
      return ret < 0 ? ret : VMDB_S_OK;
    }
    ret = Vmdb_IsUnset(ctx, element);
    if (ret < 0) {
      return ret;
    }
    if (ret == 1) {
      continue;
    }
    std::string base = element;
    char *id = NULL;
    Bool enabled = FALSE;
    ret = Vmdb_AllocGet(ctx, NULL, (base + "id").c_str(), &id);
    if (ret >= 0) {
      ret = Vmdb_GetBool(ctx, (base + "enabled").c_str(), &enabled);
    }
    if (ret < 0) {
      free(id);
      return ret;
    }
    std::string name = std::string("hint.") + (id != NULL ? id : "");
    free(id);
    *changed = TRUE;
    if (!VmdbVmCfgIsFileKeyName(name.c_str())) {
      // A line break or "=" in the id would break the file for every reader.
      Warning("VmdbVmCfgWriteHints: Skipped hint: %s\n", name.c_str());
      continue;
    }
    ops->setBool(ops->dict, enabled, "%s", name.c_str());
  }
}
