// The VM commands of "util/vm": deleting a VM with its files, writing a new
// configuration, and creating a VM for the automation library.
//
// What must stay true: deleting a VM of the older kind deletes only what its
// configuration names inside the VM's folder or its working folder, and only
// regular files there; a name that leads elsewhere (a full path, "..", a
// symbolic link) is logged and kept. Its disks go only through the disk
// library, which refuses a file that is no virtual disk.
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/dict/dictionary.h"
#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/misc/escape.h"
#include "lib/snapshot/snapshot.h"
#include "lib/undopoint/undopoint.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmdbschema/vmSchema.h"
#include "lib/vmdbvmcfg/vmdbVmCfg.h"
#include "lib/vmdbvmcfg/vmdbVmCfgUtil.h"
#include "lib/vmhostsvcs/vmhsCmd.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsSnapshot.h"
#include "lib/vmhostsvcs/vmhsUtil.h"
#include "lib/vmhostsvcs/vmhsUtilInt.h"
#include "lib/vmhostsvcs/vmhsUtilVMInt.h"

// Carries out deletion and creation of virtual machines for the host's commands. A delete loads
// the configuration as a dictionary and branches on its version: below 8 the values go into a
// temporary database and the files are collected in a list and removed here, from 8 on the
// snapshot library does the work. Disks are removed first and the configuration file near the end,
// so a refused disk leaves the configuration in place. Creation writes the configuration first and
// then, if asked, the disks, undoing both when a disk fails. Results travel as negative codes with
// an optional text that the caller frees.
#define VMHS_UTIL_VM_MAX_PATH 4096
// The longest escaped configuration path a new VM may have.
#define VMHS_UTIL_VM_MAX_ESCAPED 226

static const char kDefaultLogFile[] = "qorvex.log";
static const char *const kCorePatterns[] = {"core",   "qorvex-core",  "qorvex-core.gz",
                                            "core.*", "qorvex-core?", "qorvex-core?.gz"};
static const char *const kProfileFiles[] = {"gmon.kstats", "gmon.perf", "gmon.monitor",
                                            "gmon.perf_kstats"};

// The "." itself is kept, so ext is passed without one: "/vms/web.rux" with "vmem" gives
// "/vms/web.vmem". A "." before the last slash belongs to a folder and is left alone. The caller
// frees the result and must check it for null.
char *VMHSReplaceExtension(const char *path, const char *ext) {
  std::string out(path);
  size_t slash = out.rfind('/');
  size_t dot = out.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    out.resize(dot + 1);
  }
  out += ext;
  if (out.size() >= VMHS_UTIL_VM_MAX_PATH) {
    return nullptr;
  }
  return Util_SafeStrdup(out.c_str());
}

VmdbResult VMHS_DeleteDisk(const char *file, KeySafeUserKeyList *userKeys) {
  if (file == nullptr || *file == '\0') {
    return VMDB_E_INVALID_ARG;
  }
  DiskLibError err = DiskLib_Unlink(file, userKeys);
  // A disk that is already gone counts as deleted, so a deletion that stopped halfway can be run
  // again. The missing file may show up as the library's own code or as a system error in the
  // upper 16 bits, hence the two tests.
  if (DISKLIB_SUCCEEDED(err) || DISKLIB_ERRCODE(err) == DISKLIBERR_FILENOTFOUND ||
      (err >> 16) == ENOENT) {
    return VMDB_S_OK;
  }
  Warning("VMHS_DeleteDisk: Failed to remove disk: '%s'. Reason: %s.\n", file,
          DiskLib_Err2String(err));
  return VMDB_E_FAIL;
}

// ---- The files of a VM

namespace {

struct VMHSFileEntry {
  std::string path;
  uint32 attrs;
  std::string node; // the configuration node that named it, or empty
};

// The files to delete, and the folders they must lie in.
struct VMHSFileList {
  std::vector<VMHSFileEntry> entries;
  std::vector<std::string> roots; // real paths; none: anywhere
};

} // namespace

// Adding checks neither existence nor place; VMHSDeleteFile does both when the list is worked off.
// Callers can therefore add names that may not exist.
static void VMHSFileListAdd(VMHSFileList *list, const std::string &path, const char *node) {
  list->entries.push_back({path, 0, node != nullptr ? node : ""});
}

// Drops the entries but keeps the roots, so a list used again is still bound to the same folders
// unless the caller clears the roots too.
static void VMHSFileListClear(VMHSFileList *list) {
  list->entries.clear();
}

// The real path of a folder, or "" when it cannot be resolved.
static std::string VMHSUtilVMRealPath(const std::string &path) {
  char real[PATH_MAX];
  // Resolving links and ".." here is what makes the later comparison of path prefixes meaningful:
  // two names for the same place come out equal.
  return !path.empty() && realpath(path.c_str(), real) != nullptr ? real : "";
}

// TRUE when the real path lies at or below one of the roots.
static Bool VMHSUtilVMIsInside(const std::string &real, const std::vector<std::string> &roots) {
  for (const std::string &root : roots) {
    if (root.empty()) {
      // An empty root stands for a folder that could not be resolved. Skipping it matters, because
      // an empty prefix would otherwise match at the start of any path.
      continue;
    }
    // The character after the prefix must be a slash, so the root "/vms/web" takes in
    // "/vms/web/a.log" but not "/vms/web2/a.log". The root "/" already ends in its slash and is
    // the exception. The index is valid because a path that matches the prefix without being equal
    // is longer than the root.
    if (real == root ||
        (real.compare(0, root.size(), root) == 0 && (root == "/" || real[root.size()] == '/'))) {
      return TRUE;
    }
  }
  return FALSE;
}

// One entry: a path that does not exist or is a folder is skipped. With an
// error slot a failure ends the list with -1.
static VmdbResult VMHSDeleteFile(const VMHSFileList *list, const VMHSFileEntry &entry,
                                 char **errText) {
  const char *path = entry.path.c_str();
  if (!File_Exists(path) || File_IsDirectory(path)) {
    return VMDB_S_OK;
  }
  // With no roots the check of place and kind is left out altogether; VMHSDeleteVmFiles uses that
  // for the configuration file.
  if (!list->roots.empty()) {
    std::string real = VMHSUtilVMRealPath(entry.path);
    struct stat st;
    // The check is made on the resolved path, so a link inside the folder that points outside is
    // kept. A file refused here is no failure: the list goes on with the next entry.
    if (real.empty() || !VMHSUtilVMIsInside(real, list->roots) || stat(real.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      Log(VMHS_LOG "Not deleting file: %s: it is no regular file in the virtual machine's "
                   "folders\n",
          path);
      return VMDB_S_OK;
    }
  }
  Log(VMHS_LOG "Deleting file: %s\n", path);
  if (File_Unlink(path) == 0) {
    return VMDB_S_OK;
  }
  Warning(VMHS_LOG "Couldnt delete file: %s\n", path);
  // Without an error slot a failed unlink is only logged and reported as success, which lets the
  // caller clear away as much as possible.
  if (errText == nullptr) {
    return VMDB_S_OK;
  }
  *errText = Msg_Format("Could not delete file '%s'", path);
  return VMDB_E_FAIL;
}

static VmdbResult VMHSFileListDeleteAll(const VMHSFileList *list, char **errText) {
  for (const VMHSFileEntry &entry : list->entries) {
    VmdbResult ret = VMHSDeleteFile(list, entry, errText);
    if (ret < 0) {
      return ret;
    }
  }
  return VMDB_S_OK;
}

// A name of the configuration: absolute as it is, else below the VM's folder.
static std::string VMHSUtilVMInDir(const std::string &dir, const std::string &name) {
  return !name.empty() && name[0] == '/' ? name : dir + "/" + name;
}

// The old logs beside a log: "<stem>-<n>.<ext>" for n from 0 to 999, split at
// the last "." of the log's own name.
static void VMHSUtilVMAddOldLogs(VMHSFileList *list, const std::string &log) {
  size_t slash = log.rfind('/');
  size_t dot = log.rfind('.');
  // The same rule as in VMHSReplaceExtension: a "." in a folder's name does not count as the start
  // of an extension.
  bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  std::string stem = hasExt ? log.substr(0, dot) : log;
  std::string ext = hasExt ? log.substr(dot + 1) : "";
  // The whole range is tried without stopping at a gap, so "vm-3.log" is found even when
  // "vm-1.log" and "vm-2.log" are missing. The log "vm.log" gives "vm-0.log" to "vm-999.log";
  // "vm-1000.log" is out of range.
  for (int n = 0; n <= 999; n++) {
    std::string old = stem + "-" + std::to_string(n) + (hasExt ? "." + ext : "");
    if (File_Exists(old.c_str())) {
      VMHSFileListAdd(list, old, nullptr);
    }
  }
}

// The matches of the core-file patterns in the folder, pattern by pattern,
// each in name order. The names are matched one by one, so that the folder's
// own name is never read as a pattern.
static void VMHSUtilVMAddCoreFiles(VMHSFileList *list, const std::string &dir) {
  char **names = nullptr;
  // A result of zero or less skips the loop and adds nothing. Each name is copied before it is
  // freed, and the array is freed on its own afterwards.
  int n = File_ListDirectory(dir.c_str(), &names);
  std::vector<std::string> sorted;
  for (int i = 0; i < n; i++) {
    sorted.push_back(names[i]);
    free(names[i]);
  }
  free(names);
  std::sort(sorted.begin(), sorted.end());
  for (const char *pattern : kCorePatterns) {
    for (const std::string &name : sorted) {
      // The whole name must match: "core.1234" fits "core.*", and "qorvex-core1.gz" fits
      // "qorvex-core?.gz", where "?" stands for exactly one character. No name fits two of the
      // patterns, so none is listed twice.
      if (fnmatch(pattern, name.c_str(), FNM_PERIOD) == 0) {
        VMHSFileListAdd(list, dir + "/" + name, nullptr);
      }
    }
  }
}

// Adds path with its extension replaced and, when suffix is given, that name with the suffix
// appended: "png" and ".sav" turn "/work/vm.rux" into "/work/vm.png" and "/work/vm.png.sav". A
// name that would be too long is left out without an error.
static void VMHSUtilVMAddReplaced(VMHSFileList *list, const std::string &path, const char *ext,
                                  const char *suffix) {
  char *name = VMHSReplaceExtension(path.c_str(), ext);
  if (name == nullptr) {
    return;
  }
  VMHSFileListAdd(list, name, nullptr);
  if (suffix != nullptr) {
    VMHSFileListAdd(list, std::string(name) + suffix, nullptr);
  }
  free(name);
}

// The folder and the file name of a configuration path.
static void VMHSUtilVMSplit(const std::string &cfgPath, std::string *dir, std::string *name) {
  char *d = nullptr;
  char *b = nullptr;
  File_GetPathName(cfgPath.c_str(), &d, &b);
  *dir = d != nullptr && *d != '\0' ? d : (cfgPath[0] == '/' ? "/" : ".");
  *name = b != nullptr ? b : "";
  free(d);
  free(b);
}

// The disks of the VM's device list, each with its redo log and its suspend
// file: the first disk that cannot be deleted ends it.
static VmdbResult VMHSDeleteVmDisks(VmdbCtx *ctx, const std::string &vm,
                                    const VMHSFileList *scope) {
  std::string cfgPath = VmdbText_Get(ctx, vm + "cfgPath/");
  std::string dir, name;
  VMHSUtilVMSplit(cfgPath, &dir, &name);
  UndopointInfo *info = Undopoint_InitInfo(cfgPath.c_str(), nullptr);
  // Without this information only the redo logs cannot be looked up; the disks and their suspend
  // files are still handled.
  if (info == nullptr) {
    Log("Unable to initialize undopoint info for %s\n", cfgPath.c_str());
  }
  VmdbResult ret = VMDB_S_OK;
  for (const std::string &elem : VmdbText_Elements(ctx, vm + "rux/cfgState/val/dev/")) {
    Bool present = FALSE;
    // A device whose "present" value is false or cannot be read is passed over, so its disk file
    // stays.
    if (Vmdb_GetBool(ctx, (elem + "present/").c_str(), &present) < 0 || !present) {
      continue;
    }
    std::string cls = VmdbText_Get(ctx, elem + "class/");
    if (cls != "ideDev" && cls != "scsiDev") {
      continue;
    }
    // The class value is itself part of the path to the details, so an IDE disk's file is read
    // from "class/ideDev/subclass/disk/file/". Devices whose subclass is not "disk" are skipped
    // before that.
    std::string sub = elem + "class/" + cls + "/subclass/";
    if (VmdbText_Get(ctx, sub) != "disk") {
      continue;
    }
    std::string file = VmdbText_Get(ctx, sub + "disk/file/");
    if (file.empty()) {
      continue;
    }
    // A relative name, with a ":" or without, stands below the VM's folder,
    // never below this process's current folder.
    std::string disk = VMHSUtilVMInDir(dir, file);
    std::string key = VmdbText_Get(ctx, elem + "key/");
    char *redoLog = nullptr;
    if (info != nullptr && !key.empty() &&
        Undopoint_GetDiskInfo(info, key.c_str(), nullptr, &redoLog, nullptr, nullptr) &&
        redoLog != nullptr) {
      Log("Deleting disk file: %s\n", redoLog);
      // The result is dropped on purpose of the flow: only the disk itself decides whether the
      // loop goes on.
      VMHS_DeleteDisk(redoLog, nullptr);
    }
    free(redoLog);
    char *suspend = VMHSReplaceExtension(disk.c_str(), "vmss");
    if (suspend != nullptr) {
      // The suspend file named after the disk, "disk.vmss" for "disk.qdsk", is an ordinary file
      // and so is held to the scope's folders. When the disk lies elsewhere, its suspend file is
      // kept although the disk goes.
      VMHSDeleteFile(scope, {suspend, 0, ""}, nullptr);
      free(suspend);
    }
    Log("Deleting disk file: %s\n", disk.c_str());
    // No folder limit applies to the disk itself: a full path in the configuration is followed,
    // and the disk library's refusal of other files is the guard.
    ret = VMHS_DeleteDisk(disk.c_str(), nullptr);
    if (ret < 0) {
      break;
    }
  }
  Undopoint_FreeInfo(info);
  return ret;
}

VmdbResult VMHSDeleteVmFiles(VmdbCtx *ctx, const char *vmPath, Bool deleteDisks, char **errText) {
  if (errText != nullptr) {
    *errText = nullptr;
  }
  VMHSSavedPath saved(ctx);
  std::string vm(vmPath);
  std::string cfgPath = VmdbText_Get(ctx, vm + "cfgPath/");
  // Stops before anything is touched. The text stays null here, and VMHSCbUtilVMDeleteVM then
  // falls back to the general text for the code.
  if (cfgPath.empty()) {
    return VMDB_E_INVALID_ARG;
  }
  std::string val = vm + "rux/cfgState/val/";
  std::string dir, name;
  VMHSUtilVMSplit(cfgPath, &dir, &name);

  // The working folder: where redo logs, screenshots and suspend files lie.
  std::string base = cfgPath;
  UndopointInfo *info = Undopoint_InitInfo(cfgPath.c_str(), nullptr);
  std::string workingDir;
  if (info != nullptr) {
    char *wd = Undopoint_GetWorkingDir(info);
    if (wd != nullptr && *wd != '\0') {
      workingDir = VMHSUtilVMInDir(dir, wd);
      // Keeps the configuration's file name but moves it to the working folder: "/vm/vm.rux" with
      // the working folder "/work" gives "/work/vm.rux", from which the screenshot and suspend
      // names are made. Without a working folder base remains the configuration path.
      base = workingDir + "/" + name;
    }
    free(wd);
    Undopoint_FreeInfo(info);
  }
  VMHSFileList list;
  // The root is added even when it could not be resolved and is empty. The list then has a root
  // that matches nothing, so files are kept; with no root at all the check would be skipped.
  list.roots.push_back(VMHSUtilVMRealPath(dir));
  if (!workingDir.empty()) {
    list.roots.push_back(VMHSUtilVMRealPath(workingDir));
  }

  // Disks go first, so a failure returns while the configuration, logs and other files still exist
  // and the command can be repeated. Redo logs and disks removed before the failing one are not
  // brought back.
  if (deleteDisks) {
    VmdbResult ret = VMHSDeleteVmDisks(ctx, vm, &list);
    if (ret < 0) {
      if (errText != nullptr) {
        *errText = Util_SafeStrdup(Vmdb_GetErrorText(ret));
      }
      return ret;
    }
  }

  VMHSFileListAdd(&list, cfgPath + ".bak", nullptr);
  VMHSFileListAdd(&list, cfgPath + ".sav", nullptr);
  std::string logName = VmdbText_Get(ctx, val + "logFileName/");
  // The default name applies when the configuration names no log. The resulting path also serves
  // as the pattern for the numbered old logs.
  std::string log = VMHSUtilVMInDir(dir, logName.empty() ? kDefaultLogFile : logName);
  VMHSFileListAdd(&list, log, "logFileName");
  VMHSUtilVMAddOldLogs(&list, log);
  VMHSUtilVMAddReplaced(&list, cfgPath, "vmem", nullptr);
  VMHSUtilVMAddCoreFiles(&list, dir);
  std::string nvram = VmdbText_Get(ctx, val + "nvramFileName/");
  if (!nvram.empty()) {
    std::string path = VMHSUtilVMInDir(dir, nvram);
    // The 4 is the length of ".sav": unless the longer name fits as well, neither of the two is
    // added.
    if (path.size() + 4 < VMHS_UTIL_VM_MAX_PATH) {
      VMHSFileListAdd(&list, path, "nvramFileName");
      VMHSFileListAdd(&list, path + ".sav", nullptr);
    } else {
      Warning("couldn't add snapshot file for nvram\n");
    }
  }
  VMHSUtilVMAddReplaced(&list, base, "png", ".sav");
  VMHSUtilVMAddReplaced(&list, base, "vmsn", nullptr);
  VMHSUtilVMAddReplaced(&list, base, "vmss", nullptr);
  std::string migrate = VmdbText_Get(ctx, val + "migrateHostlog/");
  if (!migrate.empty()) {
    VMHSFileListAdd(&list, VMHSUtilVMInDir(dir, migrate), "migrateHostlog");
  }
  for (const char *profile : kProfileFiles) {
    VMHSFileListAdd(&list, dir + "/" + profile, nullptr);
  }
  // No error slot is given, so a file that cannot be removed is logged and does not keep the
  // configuration file from going.
  VMHSFileListDeleteAll(&list, nullptr);
  VMHSFileListClear(&list);

  // The configuration file is the one the command names: it goes wherever it is.
  list.roots.clear();
  VMHSFileListAdd(&list, cfgPath, nullptr);
  // This time the error slot is passed on: with it, a configuration file that cannot be removed
  // fails the command, and the folder is not tried.
  VmdbResult ret = VMHSFileListDeleteAll(&list, errText);
  VMHSFileListClear(&list);
  if (ret < 0) {
    return ret;
  }
  // Only an empty folder is removed. One that still holds, say, the user's notes stays, with a
  // warning, and the deletion still counts as done.
  if (!File_DeleteEmptyDirectory(dir.c_str())) {
    Warning("Failed to delete Virtual Machine directory '%s'\n", dir.c_str());
  } else {
    Log("Deleted directory: '%s'\n", dir.c_str());
  }
  return VMDB_S_OK;
}

// ---- deleteVM

// A VM of the older kind: its configuration in a database of the command's
// own, read from the dictionary already loaded.
static VmdbResult VMHSUtilVMDeleteLegacy(const std::string &cfgPath, Dictionary *dict,
                                         uint32 cfgVersion, char **errText) {
  Log("VMHSCbUtilVMDeleteVM: Allocating VMDB\n");
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  // Each later step runs only while ret is not negative, so the first failure falls through to the
  // cleanup, which releases just what was obtained.
  VmdbResult ret = Vmdb_AllocDb(&db);
  if (ret >= 0) {
    const VmdbSchemaBuilder builders[] = {VmdbSchema_DeclVM};
    ret = VmdbSchema_Run(db, "/", builders, 1);
  }
  if (ret >= 0) {
    ret = Vmdb_AllocCtx(db, &ctx);
  }
  bool inTransaction = false;
  if (ret >= 0) {
    ret = Vmdb_BeginTransaction(ctx);
    inTransaction = ret >= 0;
  }
  const char vm[] = "/vm/#1/";
  if (ret >= 0) {
    // The reader below is given no target path, so the current path must point at the
    // configuration values before it runs.
    ret = Vmdb_SetCurrentPath(ctx, "/vm/#1/rux/cfgState/val/");
  }
  if (ret >= 0) {
    VmdbVmCfgDictOps ops;
    VmdbVmCfgInitDictOps(&ops, dict);
    uint32 hwVersion = (uint32)Dictionary_GetIntFmt(dict, 1, "%s", "virtualHW.version");
    ret = VmdbVmCfg_CfgRead(ctx, cfgPath.c_str(), &ops, cfgVersion, hwVersion);
  }
  if (ret >= 0) {
    // VMHSDeleteVmFiles reads the configuration's path from this node and refuses the machine
    // without it, so it is set before that call.
    ret = Vmdb_Set(ctx, "/vm/#1/cfgPath/", cfgPath.c_str());
  }
  if (ret >= 0) {
    ret = VMHSDeleteVmFiles(ctx, vm, TRUE, errText);
  }
  if (inTransaction) {
    // The values were needed only while the files were deleted, so the transaction is ended
    // without keeping them. It is closed before its context, and the context before the database.
    Vmdb_EndTransaction(ctx, FALSE);
  }
  if (ctx != nullptr) {
    Vmdb_FreeCtx(ctx);
  }
  if (db != nullptr) {
    Vmdb_FreeDb(db);
  }
  return ret;
}

// A VM whose snapshots the snapshot library keeps: the library deletes it.
static VmdbResult VMHSUtilVMDeleteCurrent(VmdbCtx *ctx, VMHSState *vmhs, const std::string &cfgPath,
                                          char **errText) {
  char *parent = nullptr;
  SnapshotError err = Snapshot_DeleteVM(cfgPath.c_str(), &parent);
  // The parent is dealt with before the error is looked at, so its tree is published and the
  // string freed on the failure path too. Publishing happens only for a parent that this host
  // knows and that has a configuration path.
  if (parent != nullptr) {
    char vmPath[VMDB_MAX_PATH];
    if (VMHS_GetVMPath(vmhs, parent, vmPath) == VMDB_S_OK &&
        !VmdbText_Get(ctx, std::string(vmPath) + "cfgPath/").empty()) {
      VMHSSnapshotPublishTree(ctx, vmPath, nullptr);
    }
    free(parent);
  }
  if (Snapshot_IsSuccess(err)) {
    return VMDB_S_OK;
  }
  // A cancelled deletion gets its own code and no text; the caller supplies the general one.
  if (Snapshot_ErrorIsCancel(err)) {
    return VMDB_E_CANCELLED;
  }
  char *prefix = Msg_GetString("@&!*@*@(msg.deleteVM.failed)Cannot delete virtual machine: ");
  char *reason = Msg_GetString(Snapshot_Err2MsgString(err));
  *errText = Msg_Format("%s%s.", prefix != nullptr ? prefix : "", reason != nullptr ? reason : "");
  free(prefix);
  free(reason);
  return VMDB_E_MESSAGE;
}

// Loads the configuration once to learn its version and picks the route by it. Both routes end in
// the same place, where the command is marked done or failed.
void VMHSCbUtilVMDeleteVM(VmdbCtx *ctx, const char *opPath, UPtr arg) {
  VMHSState *vmhs = (VMHSState *)arg;
  std::string cfgPath = VmdbText_Get(ctx, std::string(opPath) + "in/cfgPath/");
  if (cfgPath.empty()) {
    VMHSCmdFailed(ctx, opPath, VMDB_E_INVALID_ARG, Vmdb_GetErrorText(VMDB_E_INVALID_ARG));
    return;
  }
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_Load(dict, cfgPath.c_str(), DICT_LEVEL_SET)) {
    Dictionary_Free(dict);
    char *text = Msg_Format("DeleteVM couldn't open `%s'.", cfgPath.c_str());
    VMHSCmdFailed(ctx, opPath, VMDB_E_MESSAGE, text);
    free(text);
    return;
  }
  char *version = Dictionary_GetStringFmt(dict, "1", "%s", "config.version");
  // A missing version counts as 1, and a text without leading digits becomes 0, so both take the
  // older route.
  uint32 cfgVersion = version != nullptr ? (uint32)strtoul(version, nullptr, 10) : 1;
  free(version);
  char *errText = nullptr;
  VmdbResult ret = cfgVersion < 8 ? VMHSUtilVMDeleteLegacy(cfgPath, dict, cfgVersion, &errText)
                                  : VMDB_S_OK;
  // The older route reads from the dictionary, so it can be freed only after that call; the
  // snapshot route below works from the path alone.
  Dictionary_Free(dict);
  if (cfgVersion >= 8) {
    ret = VMHSUtilVMDeleteCurrent(ctx, vmhs, cfgPath, &errText);
  }
  if (ret >= 0) {
    VMHSCmdSetDone(ctx, opPath);
  } else {
    VMHSCmdFailed(ctx, opPath, ret,
                  errText != nullptr && *errText != '\0' ? errText : Vmdb_GetErrorText(ret));
  }
  free(errText);
}

// ---- createVMCfg and createVM

VmdbResult VMHSCreateVMCfg(VmdbCtx *ctx, const char *opPath, char **errText) {
  if (errText != nullptr) {
    *errText = nullptr;
  }
  std::string in = std::string(opPath) + "in/";
  std::string file = VmdbText_Get(ctx, in + "file/");
  if (file.empty()) {
    return VMDB_E_INVALID_ARG;
  }
  int32 cfgVersion = 0;
  int32 hwVersion = 0;
  Bool createDir = FALSE;
  VmdbResult ret = Vmdb_GetInt(ctx, (in + "cfgVal/cfgVersion/").c_str(), &cfgVersion);
  if (ret >= 0) {
    ret = Vmdb_GetInt(ctx, (in + "cfgVal/hwVersion/").c_str(), &hwVersion);
  }
  if (ret >= 0) {
    ret = Vmdb_GetBool(ctx, (in + "createDir/").c_str(), &createDir);
  }
  if (ret < 0) {
    return ret;
  }
  // Zero means the client left the choice open: the versions become 8 and 4. This must come before
  // the test below, so that version 0 is treated as 8 there.
  if (cfgVersion == 0) {
    cfgVersion = 8;
  }
  if (hwVersion == 0) {
    hwVersion = 4;
  }
  if (cfgVersion >= 8) {
    char *base = nullptr;
    File_GetPathName(file.c_str(), nullptr, &base);
    char *nvram = File_ReplaceExtension(base != nullptr ? base : "", ".nvram", 2, ".cfg", ".rux");
    // From version 8 on the name is derived from the file and overwrites one set by the client:
    // "eight.rux" gives "eight.nvram", while "odd.cfgx", whose ending is not among the two listed,
    // gives "odd.cfgx.nvram".
    ret = Vmdb_Set(ctx, (in + "cfgVal/nvramFileName/").c_str(), nvram);
    free(nvram);
    free(base);
  }
  std::string debug = in + "cfgVal/opt/runWithDebugInfo/";
  if (ret >= 0 && Vmdb_IsUnset(ctx, debug.c_str()) != VMDB_S_OK) {
    ret = Vmdb_SetBool(ctx, debug.c_str(), FALSE);
  }
  if (ret >= 0 && createDir) {
    ret = VMHSUtilFileMakeParentDir(file.c_str());
  }
  if (ret < 0) {
    return ret;
  }
  char *text = nullptr;
  ret = VmdbVmCfg_UpdateVMCfg(ctx, file.c_str(), FALSE, nullptr, nullptr, (in + "cfgVal/").c_str(),
                              nullptr, (uint32)cfgVersion, (uint32)hwVersion, &text);
  if (ret == VMDB_E_MESSAGE && errText != nullptr) {
    *errText = text;
    // Ownership has passed to the caller, so the pointer is cleared to keep the free below from
    // releasing the text.
    text = nullptr;
  }
  free(text);
  if (ret >= 0) {
    // Sets the mode explicitly, independent of the process's umask. Its result is not checked: the
    // file is already written.
    chmod(file.c_str(), 0755);
  }
  return ret;
}

void VMHSCbUtilVMCreateVMCfg(VmdbCtx *ctx, const char *opPath) {
  char *errText = nullptr;
  VmdbResult ret = VMHSCreateVMCfg(ctx, opPath, &errText);
  if (ret >= 0) {
    VMHSCmdSetDone(ctx, opPath);
  } else {
    VMHSCmdFailed(ctx, opPath, ret, errText != nullptr ? errText : Vmdb_GetErrorText(ret));
  }
  free(errText);
}

Bool VMHSCreateVMProgressFunc(void *data, uint64 done, uint64 total) {
  const VMHSCreateVMProgress *p = (const VMHSCreateVMProgress *)data;
  if (p == nullptr || p->progress == nullptr || p->count <= 0) {
    return TRUE;
  }
  // A total of 0 counts as nothing done of this disk.
  uint64 part = total == 0 ? 0 : done * 100 / (total * (uint64)p->count);
  // The two parts are rounded down separately. For the second of three disks, half done, 1 * 100 /
  // 3 is 33 and 50 * 100 / 300 is 16, so 49 is reported.
  p->progress(p->progressData, (int)(p->index * 100 / p->count + (int32)part));
  return TRUE;
}

VmdbResult VMHSCbCreateVM(VmdbCtx *ctx, const char *opPath,
                          void (*progress)(void *data, int percent), void *progressData) {
  std::string in = std::string(opPath) + "in/";
  int32 flags = 0;
  if (Vmdb_GetInt(ctx, (in + "flags/").c_str(), &flags) < 0) {
    return VMDB_E_INVALID_ARG;
  }
  std::string file = VmdbText_Get(ctx, in + "file/");
  if (file.empty() || file.size() >= VMHS_UTIL_VM_MAX_PATH || !File_IsFullPath(file.c_str())) {
    return VMDB_E_INVALID_ARG;
  }
  // Escaping turns one byte into at most three characters, as "/" into "%2F", and one more is
  // needed for the terminator.
  std::vector<char> escaped(file.size() * 3 + 1);
  Escape_UrlComponent(file.c_str(), escaped.data(), escaped.size());
  if (strlen(escaped.data()) > VMHS_UTIL_VM_MAX_ESCAPED) {
    Warning("The config path is too long or contains too many special characters: %s\n",
            file.c_str());
    return VMDB_E_INVALID_ARG;
  }
  // Refusing an existing file also protects it from the cleanup below, which removes the
  // configuration when a disk fails.
  if (File_Exists(file.c_str())) {
    return VMDB_E_EXISTS;
  }
  VmdbResult ret = VMHSCreateVMCfg(ctx, opPath, nullptr);
  // Disks are made only when the bit of value 2 is set in flags; otherwise the written
  // configuration is the whole result.
  if (ret < 0 || (flags & 2) == 0) {
    return ret;
  }
  std::vector<std::string> disks = VmdbText_Elements(ctx, in + "disks/");
  VMHSCreateVMProgress record = {(int32)disks.size(), 0, progress, progressData};
  for (size_t i = 0; i < disks.size(); i++) {
    record.index = (int32)i;
    uint32 err = 0;
    ret = VMHSCreateDisk(ctx, disks[i].c_str(), VMHSCreateVMProgressFunc, &record, TRUE, &err);
    if (ret < 0) {
      // Undoes the disks finished before the failing one, then the configuration. The first error
      // stays in ret, whatever the cleanup returns.
      for (size_t j = 0; j < i; j++) {
        VMHS_DeleteDisk(VmdbText_Get(ctx, disks[j] + "file/").c_str(), nullptr);
      }
      VmdbVmCfg_RemoveCfgFile(ctx, file.c_str());
      return ret;
    }
  }
  return VMDB_S_OK;
}
