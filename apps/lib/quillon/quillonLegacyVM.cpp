// The deletion of a VM of configuration version 7 or older. Its paths come
// from the VM's configuration values, which a crafted file can point
// anywhere, so nothing is deleted before QuillonLegacyVMIsBelow has found it
// below the VM's folder (or, for the checkpoint, suspend and screenshot files
// and the redo logs, which live there, below its working folder); a name is
// judged by its folder, resolved, and its own last part, so that a symbolic
// link is deleted as itself and its target is never reached.
#include "apps/lib/quillon/quillonLegacyVM.h"

#include <errno.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonScriptInt.h"
#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/undopoint/undopoint.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmdbschema/vmhsSchema.h"
#include "lib/vmdbvmcfg/vmdbVmCfg.h"

#define QUILLON_LEGACYVM_PATH_MAX 4096
#define QUILLON_LEGACYVM_OLD_LOGS 1000

// One file to delete, the configuration value it came from ("" for none),
// and whether it may lie in the working folder too.
struct QuillonLegacyVMFile {
  std::string path;
  std::string valueName;
  Bool inWorkingDir;
};

typedef std::vector<QuillonLegacyVMFile> QuillonLegacyVMFileList;

// Where the VM's files lie.
struct QuillonLegacyVMPlaces {
  std::string cfgPath;
  std::string vmDir;
  std::string stem;        // the configuration's base name in the working folder
  std::string vmRoot;      // the VM's folder, resolved ("" when it cannot be)
  std::string workingRoot; // the working folder, resolved, or ""
  UndopointInfo *undo;
};

// --- Paths ---------------------------------------------------------------------------

static std::string QuillonLegacyVMDirOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

static std::string QuillonLegacyVMBaseOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

static std::string QuillonLegacyVMReal(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != NULL ? buf : "";
}

// A value of the configuration as a path: absolute as it is, else in the VM's
// folder.
static std::string QuillonLegacyVMConfigPath(const QuillonLegacyVMPlaces &p,
                                             const std::string &value) {
  return !value.empty() && value[0] == '/' ? value : p.vmDir + "/" + value;
}

// The text after the last "." of the base name replaced by ext; a base name
// without "." gets ext appended.
static std::string QuillonLegacyVMChangeExt(const std::string &path, const char *ext) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return path + ext;
  }
  return path.substr(0, dot + 1) + ext;
}

static Bool QuillonLegacyVMInside(const std::string &dir, const std::string &root) {
  return !root.empty() &&
         (root == "/" || dir == root || dir.compare(0, root.size() + 1, root + "/") == 0);
}

// Whether the name lies below the VM's folder (or, for the files kept there,
// the working folder): its folder, resolved, is that folder or inside it, and
// its last part names an entry of it.
static Bool QuillonLegacyVMIsBelow(const QuillonLegacyVMPlaces &p, const std::string &path,
                                   Bool inWorkingDir = FALSE) {
  std::string base = QuillonLegacyVMBaseOf(path);
  if (base.empty() || base == "." || base == "..") {
    return FALSE;
  }
  std::string dir = QuillonLegacyVMReal(QuillonLegacyVMDirOf(path));
  if (dir.empty()) {
    return FALSE;
  }
  return QuillonLegacyVMInside(dir, p.vmRoot) ||
         (inWorkingDir && QuillonLegacyVMInside(dir, p.workingRoot));
}

static void QuillonLegacyVMRefuse(const std::string &path) {
  Warning("QuillonLegacyVM: not deleting %s: it lies outside the VM's folders\n", path.c_str());
}

// --- Deleting ------------------------------------------------------------------------

// A plain file: a missing name or a folder is passed over; a symbolic link
// goes itself. A failure is logged and the deletion goes on.
static void QuillonLegacyVMDeleteFile(const QuillonLegacyVMPlaces &p, const std::string &path,
                                      Bool inWorkingDir = FALSE) {
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return;
  }
  if (!QuillonLegacyVMIsBelow(p, path, inWorkingDir)) {
    QuillonLegacyVMRefuse(path);
    return;
  }
  Log("QuillonLegacyVM: Deleting file: %s\n", path.c_str());
  if (unlink(path.c_str()) != 0) {
    Warning("QuillonLegacyVM: Couldnt delete file: %s\n", path.c_str());
  }
}

static void QuillonLegacyVMDeleteList(const QuillonLegacyVMPlaces &p,
                                      QuillonLegacyVMFileList *list) {
  for (const QuillonLegacyVMFile &f : *list) {
    QuillonLegacyVMDeleteFile(p, f.path, f.inWorkingDir);
  }
  list->clear();
}

static void QuillonLegacyVMCollectExtent(void *data, const char *extentFile, uint32 count,
                                         uint32 index) {
  (void)count;
  (void)index;
  if (extentFile != NULL) {
    static_cast<std::vector<std::string> *>(data)->push_back(extentFile);
  }
}

static Bool QuillonLegacyVMIsGone(DiskLibError err) {
  return DISKLIB_ERRCODE(err) == DISKLIBERR_FILENOTFOUND ||
         (DISKLIB_ERRCODE(err) == DISKLIBERR_SYSTEM && ((uint32)err >> 8) == ENOENT);
}

static int QuillonLegacyVMDiskFailed(const std::string &path, DiskLibError err) {
  Warning("QuillonLegacyVMDeleteDisk: Failed to remove disk: '%s'. Reason: %s.\n", path.c_str(),
          DiskLib_Err2String(err));
  return -1;
}

// A disk with every file it owns (a redo log may lie in the working folder).
// Gone already: done. A link to a disk goes itself; a disk that lies, or owns
// a file, outside the VM's folders is left whole. -1 when the disk library
// cannot delete it.
static int QuillonLegacyVMDeleteDisk(const QuillonLegacyVMPlaces &p, const std::string &path,
                                     Bool inWorkingDir = FALSE) {
  if (path.empty()) {
    return -ENXIO;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return 0;
  }
  if (!QuillonLegacyVMIsBelow(p, path, inWorkingDir)) {
    QuillonLegacyVMRefuse(path);
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    Log("QuillonLegacyVM: Deleting the link %s, not the disk it names\n", path.c_str());
    if (unlink(path.c_str()) != 0) {
      Warning("QuillonLegacyVM: Couldnt delete file: %s\n", path.c_str());
    }
    return 0;
  }
  std::vector<std::string> files;
  DiskLibError err = DiskLib_EnumerateFiles(path.c_str(), NULL, QuillonLegacyVMCollectExtent,
                                            &files);
  if (DISKLIB_FAILED(err)) {
    return QuillonLegacyVMIsGone(err) ? 0 : QuillonLegacyVMDiskFailed(path, err);
  }
  for (const std::string &f : files) {
    if (!QuillonLegacyVMIsBelow(p, f, inWorkingDir)) {
      Warning("QuillonLegacyVM: not deleting the disk %s: its file %s lies outside the VM's "
              "folders\n",
              path.c_str(), f.c_str());
      return 0;
    }
  }
  err = DiskLib_Unlink(path.c_str(), NULL);
  if (DISKLIB_FAILED(err) && !QuillonLegacyVMIsGone(err)) {
    return QuillonLegacyVMDiskFailed(path, err);
  }
  return 0;
}

// A string value below the node, "" when it cannot be read.
static std::string QuillonLegacyVMGet(VmdbCtx *ctx, const std::string &path) {
  char *value = NULL;
  std::string out;
  if (Vmdb_AllocGet(ctx, NULL, path.c_str(), &value) >= 0 && value != NULL) {
    out = value;
  }
  free(value);
  return out;
}

// The disk file of a present IDE or SCSI disk element, "" for any other.
static std::string QuillonLegacyVMDiskFile(VmdbCtx *ctx, const std::string &elem) {
  Bool present = FALSE;
  if (Vmdb_GetBool(ctx, (elem + "present/").c_str(), &present) < 0 || !present) {
    return "";
  }
  std::string cls = QuillonLegacyVMGet(ctx, elem + "class/");
  if (cls != "ideDev" && cls != "scsiDev") {
    return "";
  }
  std::string sub = elem + "class/" + cls + "/subclass/";
  if (QuillonLegacyVMGet(ctx, sub) != "disk") {
    return "";
  }
  return QuillonLegacyVMGet(ctx, sub + "disk/file/");
}

static int QuillonLegacyVMDeleteDisks(VmdbCtx *ctx, const std::string &vmNode,
                                      const QuillonLegacyVMPlaces &p) {
  if (p.undo == NULL) {
    Log("Unable to initialize undopoint info for %s\n", p.cfgPath.c_str());
  }
  for (const std::string &elem : VmdbText_Elements(ctx, vmNode + "rux/cfgState/val/dev/")) {
    std::string file = QuillonLegacyVMDiskFile(ctx, elem);
    if (file.empty()) {
      continue;
    }
    std::string disk = file.find(':') != std::string::npos || file[0] == '/' ? file
                                                                             : p.vmDir + "/" + file;
    char *key = NULL;
    if (Vmdb_AllocGet(ctx, NULL, (elem + "key/").c_str(), &key) < 0 || key == NULL) {
      free(key);
      continue;
    }
    char *redoLog = NULL;
    if (p.undo != NULL && Undopoint_GetDiskInfo(p.undo, key, NULL, &redoLog, NULL, NULL) &&
        redoLog != NULL) {
      Log("Deleting disk file: %s\n", redoLog);
      QuillonLegacyVMDeleteDisk(p, redoLog, TRUE);
    }
    free(redoLog);
    free(key);
    QuillonLegacyVMDeleteFile(p, QuillonLegacyVMChangeExt(disk, "vmss"));
    Log("Deleting disk file: %s\n", disk.c_str());
    int r = QuillonLegacyVMDeleteDisk(p, disk);
    if (r != 0) {
      return r;
    }
  }
  return 0;
}

// --- The list ------------------------------------------------------------------------

static void QuillonLegacyVMAdd(QuillonLegacyVMFileList *list, const std::string &path,
                               const char *valueName = "", Bool inWorkingDir = FALSE) {
  list->push_back({path, valueName, inWorkingDir});
}

// The log and its numbered old logs that exist.
static void QuillonLegacyVMAddLogs(VmdbCtx *ctx, const std::string &vmNode,
                                   const QuillonLegacyVMPlaces &p, QuillonLegacyVMFileList *list) {
  std::string name = QuillonLegacyVMGet(ctx, vmNode + "rux/cfgState/val/logFileName/");
  std::string log = QuillonLegacyVMConfigPath(p, name.empty() ? "qorvex.log" : name);
  QuillonLegacyVMAdd(list, log, "logFileName");
  std::string stem = log;
  std::string ext;
  size_t dot = log.rfind('.');
  size_t slash = log.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem = log.substr(0, dot);
    ext = log.substr(dot + 1);
  }
  for (int i = 0; i < QUILLON_LEGACYVM_OLD_LOGS; i++) {
    std::string old = stem + "-" + std::to_string(i) + (ext.empty() ? "" : "." + ext);
    struct stat st;
    if (lstat(old.c_str(), &st) == 0) {
      QuillonLegacyVMAdd(list, old);
    }
  }
}

static void QuillonLegacyVMAddCores(const QuillonLegacyVMPlaces &p, QuillonLegacyVMFileList *list) {
  static const char *const patterns[] = {"core",   "qorvex-core",  "qorvex-core.gz",
                                         "core.*", "qorvex-core?", "qorvex-core?.gz"};
  char **names = NULL;
  int count = File_ListDirectory(p.vmDir.c_str(), &names);
  for (int i = 0; i < count; i++) {
    for (const char *pattern : patterns) {
      if (fnmatch(pattern, names[i], 0) == 0) {
        QuillonLegacyVMAdd(list, p.vmDir + "/" + names[i]);
        break;
      }
    }
    free(names[i]);
  }
  free(names);
}

static void QuillonLegacyVMBuildList(VmdbCtx *ctx, const std::string &vmNode,
                                     const QuillonLegacyVMPlaces &p,
                                     QuillonLegacyVMFileList *list) {
  const std::string val = vmNode + "rux/cfgState/val/";
  QuillonLegacyVMAdd(list, p.cfgPath + ".bak");
  QuillonLegacyVMAdd(list, p.cfgPath + ".sav");
  QuillonLegacyVMAddLogs(ctx, vmNode, p, list);
  QuillonLegacyVMAdd(list, QuillonLegacyVMChangeExt(p.cfgPath, "vmem"));
  QuillonLegacyVMAddCores(p, list);
  std::string nvram = QuillonLegacyVMGet(ctx, val + "nvramFileName/");
  if (!nvram.empty()) {
    std::string path = QuillonLegacyVMConfigPath(p, nvram);
    QuillonLegacyVMAdd(list, path, "nvramFileName");
    if (path.size() + 4 < QUILLON_LEGACYVM_PATH_MAX) {
      QuillonLegacyVMAdd(list, path + ".sav");
    } else {
      Warning("couldn't add snapshot file for nvram\n");
    }
  }
  std::string png = QuillonLegacyVMChangeExt(p.stem, "png");
  QuillonLegacyVMAdd(list, png, "", TRUE);
  QuillonLegacyVMAdd(list, png + ".sav", "", TRUE);
  QuillonLegacyVMAdd(list, QuillonLegacyVMChangeExt(p.stem, "vmsn"), "", TRUE);
  QuillonLegacyVMAdd(list, QuillonLegacyVMChangeExt(p.stem, "vmss"), "", TRUE);
  std::string hostLog = QuillonLegacyVMGet(ctx, val + "migrateHostlog/");
  if (!hostLog.empty()) {
    QuillonLegacyVMAdd(list, QuillonLegacyVMConfigPath(p, hostLog), "migrateHostlog");
  }
  for (const char *name : {"gmon.kstats", "gmon.perf", "gmon.monitor", "gmon.perf_kstats"}) {
    QuillonLegacyVMAdd(list, p.vmDir + "/" + name);
  }
}

// The scripts folder with its script files; a link in its place goes itself.
static void QuillonLegacyVMDeleteScripts(const QuillonLegacyVMPlaces &p) {
  std::string scripts = p.vmDir + "/scripts";
  struct stat st;
  if (lstat(scripts.c_str(), &st) != 0) {
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    QuillonLegacyVMDeleteFile(p, scripts);
  } else if (S_ISDIR(st.st_mode)) {
    QuillonScript_DeleteScriptDirectory(p.vmDir.c_str());
  }
}

// --- The deletion --------------------------------------------------------------------

// The VM's folder, its working folder and the stem, from the configuration
// path and its undo-point information.
static void QuillonLegacyVMFindPlaces(QuillonLegacyVMPlaces *p) {
  p->vmDir = QuillonLegacyVMDirOf(p->cfgPath);
  p->stem = p->cfgPath;
  p->vmRoot = QuillonLegacyVMReal(p->vmDir);
  Undopoint_SetLoadConfig(TRUE); // the library reads the VM's files itself
  p->undo = Undopoint_InitInfo(p->cfgPath.c_str(), NULL);
  char *wd = p->undo != NULL ? Undopoint_GetWorkingDir(p->undo) : NULL;
  if (wd != NULL && wd[0] != '\0') {
    std::string dir = wd[0] == '/' ? std::string(wd) : p->vmDir + "/" + wd;
    p->stem = dir + "/" + QuillonLegacyVMBaseOf(p->cfgPath);
    p->workingRoot = QuillonLegacyVMReal(dir);
  }
  free(wd);
}

int QuillonLegacyVM_Delete(VmdbCtx *ctx, const char *vmNode, Bool deleteDisks) {
  if (ctx == NULL || vmNode == NULL) {
    return -1;
  }
  char saved[VMDB_MAX_PATH];
  Bool restore = Vmdb_GetCurrentPath(ctx, saved) >= 0;
  std::string node = vmNode;
  if (node.empty() || node.back() != '/') {
    node += '/';
  }
  int result = -1;
  QuillonLegacyVMPlaces p;
  p.cfgPath = QuillonLegacyVMGet(ctx, node + "cfgPath/");
  p.undo = NULL;
  if (p.cfgPath.empty() || p.cfgPath.size() >= QUILLON_LEGACYVM_PATH_MAX) {
    Warning("QuillonLegacyVM: the VM at %s has no configuration path\n", node.c_str());
  } else {
    Log("QuillonLegacyVM: Deleting the VM %s\n", p.cfgPath.c_str());
    QuillonLegacyVMFindPlaces(&p);
    result = deleteDisks ? QuillonLegacyVMDeleteDisks(ctx, node, p) : 0;
  }
  if (result == 0) {
    QuillonLegacyVMDeleteScripts(p);
    QuillonLegacyVMFileList list;
    QuillonLegacyVMBuildList(ctx, node, p, &list);
    QuillonLegacyVMDeleteList(p, &list);
    QuillonLegacyVMAdd(&list, p.cfgPath);
    QuillonLegacyVMDeleteList(p, &list);
    if (rmdir(p.vmDir.c_str()) != 0) {
      Warning("Failed to delete Virtual Machine directory '%s'\n", p.vmDir.c_str());
    } else {
      Log("Deleted directory: '%s'\n", p.vmDir.c_str());
    }
  }
  Undopoint_FreeInfo(p.undo);
  if (restore) {
    Vmdb_SetCurrentPath(ctx, saved);
  }
  return result;
}

int QuillonLegacyVM_DeleteFiles(const char *configPath) {
  if (configPath == NULL) {
    return -1;
  }
  VmdbDb *db = NULL;
  VmdbCtx *ctx = NULL;
  static const char node[] = "/vm/#1/";
  int result = -1;
  char *errText = NULL;
  if (Vmdb_AllocDb(&db) < 0 || VmdbSchema_RunTopLevel(db, 0) < 0 || Vmdb_AllocCtx(db, &ctx) < 0) {
    Warning("QuillonLegacyVM: no database for the deletion of %s\n", configPath);
  } else if (VmdbVmCfg_ReadVM(ctx, node, configPath, NULL, NULL, &errText) < 0 ||
             Vmdb_Set(ctx, (std::string(node) + "cfgPath/").c_str(), configPath) < 0) {
    Warning("QuillonLegacyVM: cannot read %s: %s\n", configPath,
            errText != NULL ? errText : "no configuration");
  } else {
    result = QuillonLegacyVM_Delete(ctx, node, TRUE);
  }
  free(errText);
  if (ctx != NULL) {
    Vmdb_FreeCtx(ctx);
  }
  if (db != NULL) {
    Vmdb_FreeDb(db);
  }
  return result;
}
