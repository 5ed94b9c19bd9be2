// Inside host services: the instance and the managed-VM record that every file
// of the module shares, the per-VM command table and the configuration loads,
// and the test seams. Outside code uses vmhs.h, vmhsCmd.h and vmhsSnapshot.h.
//
// What must stay true:
// - A removal mark is set or cleared only under the VM table lock, and the
//   record itself is freed only by the removal pass on the poll loop.
// - The worker count is read and changed only under the worker lock; while
//   the instance is exiting no worker starts.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/misc/basicTypes.h"
#include "lib/sync/syncWaitQ.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdb/vmdbCmdMod.h"
#include "lib/vmhostsvcs/vmhs.h"
#include "lib/vmhostsvcs/vmhsCmd.h"

#define VMHS_LOG "VMHS: "

struct KeyLocatorCtx;
struct VMHSState;

// A function that a context's callback trampoline calls with the record or
// instance that registered it.
typedef void (*VMHSVMCbFn)(struct VMHSVMRecord *vm, VmdbChange *changes);
typedef void (*VMHSStateCbFn)(VMHSState *vmhs, VmdbChange *changes);

// Connection states of a managed VM.
enum {
  VMHS_CNX_NONE = 0,
  VMHS_CNX_LAUNCHING = 1,
  VMHS_CNX_MOUNTING = 2,
  VMHS_CNX_CONNECTED = 3,
  VMHS_CNX_UNMOUNTING = 4,
};

struct VMHSVMRecord {
  bool removeMark = false;
  bool unsetOnRemoval = false;
  uint32 cnxState = VMHS_CNX_NONE;
  uint32 manageFlags = 0;
  VMHSState *vmhs = nullptr;
  VmdbCtx *ctx = nullptr;
  bool hasUser = false;
  std::string user;
  std::string vmPath;
  std::string cfgPath;
  std::string cnxPath; // empty: no VM process connection
  VMHSCmdRegistry *cmds = nullptr;
  uint32 launchArg = 0;
  KeyLocatorCtx *keyLoc = nullptr;
  std::string lockedReason;
  bool fileLocked = false; // this record holds the configuration file's write lock
  // "param/cmdPath" of each pending state request -> the command path.
  std::map<std::string, std::string> pendingReqs;
  // The launch and connection of the VM's process (vmhsLaunch.cpp, vmhsMount.cpp).
  std::string pendingPowerReq; // empty: none
  std::string pendingCmdPath;  // its "param/cmdPath", handed on with it
  bool hasPendingSoftOption = false;
  std::string pendingSoftOption;
  std::string pendingJob;
  std::string mountReq;
  bool callbacksDeferred = false;
  struct VMHSVMLaunchCallback *launchCallbacks = nullptr;
  // The snapshot command in progress (vmhsSnapshotCmd.cpp): its op path, and
  // the status it waits on with the watch that tells which wait it is.
  std::string snapshotCmd; // empty: none
  std::string snapshotWatchPath;
  VMHSVMCbFn snapshotWatchFn = nullptr;
  // Undo-point work shown in the VM's status (vmhsLegacySnapshot.cpp).
  std::string chkptProgressReq;
  std::string chkptProgressText;
  std::string chkptPowerOnCmd; // the command a post-revert power-on ends
};

struct VMHSState {
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  VmdbCmdMod *cmdMod = nullptr;
  SyncWaitQ wakeQ;
  bool wakeQInit = false;
  int wakeFd = -1;
  bool wakeRegistered = false;
  bool exiting = false;
  std::string hostId;
  std::string hostPath;
  bool hasUser = false;
  std::string user;
  VmdbPoll *poll = nullptr;
  std::recursive_mutex vmLock;
  std::map<std::string, VMHSVMRecord *> vms; // by VM path
  VMHSLaunchFn launch = nullptr;
  VMHSProgressFn progress = nullptr;
  std::vector<std::string> extraArgs;
  uint32 flags = 0;
  bool hasLastError = false;
  std::string lastError;
  VMHSCmdRegistry *cmds = nullptr;
  std::mutex workerLock;
  int workerCount = 0;
  int workerLimit = 10;
  KeyLocatorCtx *keyLoc = nullptr;
  std::map<std::string, std::string> projects;
  std::map<std::string, std::string> hotFixes;
  std::string locale;
  struct HostDeviceInfoCallbacks *hostDevCallbacks = nullptr; // hot-plug table (vmhsDevices.cpp)
};

// A context's current path, restored when the object goes.
class VMHSSavedPath {
 public:
  explicit VMHSSavedPath(VmdbCtx *ctx) : ctx_(ctx) { ok_ = Vmdb_GetCurrentPath(ctx, path_) >= 0; }
  ~VMHSSavedPath() {
    if (ok_) {
      Vmdb_SetCurrentPath(ctx_, path_);
    }
  }
  VMHSSavedPath(const VMHSSavedPath &) = delete;
  VMHSSavedPath &operator=(const VMHSSavedPath &) = delete;

 private:
  VmdbCtx *ctx_;
  bool ok_;
  char path_[VMDB_MAX_PATH];
};

inline bool VMHSIsSingleUser(const VMHSState *vmhs) {
  return (vmhs->flags & VMHS_FLAG_SINGLE_USER) != 0;
}

void VMHSSetLastError(VMHSState *vmhs, const char *fmt, ...) PRINTF_DECL(2, 3);

// The user a context of the instance or of a record acts for; NULL for none.
inline const char *VMHSUser(const VMHSState *vmhs) {
  return vmhs->hasUser ? vmhs->user.c_str() : nullptr;
}

// ---- Host setup

VmdbResult VmhsHostSetup_Populate(VMHSState *vmhs);
// Parses one metadata write policy word; NULL leaves *policy alone.
void VmhsHostSetupParseWritePolicy(int *policy, const char *word, const char *name);
// Loads the tips catalogue of locale: the file the preference "tips.fileName"
// names, else the message file "tip_list.vmsg" of the locale.
void VMHSLoadTips(const char *locale);

// ---- The per-VM command table and the configuration loads

VmdbResult VMHSVMCb_RegisterCallbacks(VMHSVMRecord *vm);
VmdbResult VMHSVMLoadConfig(VMHSVMRecord *vm, char **errText);
VmdbResult VMHSVMLoadConfigDefaults(VMHSVMRecord *vm);

// ---- The configuration file binding as host services call it

struct Dictionary;
struct KeySafeUserKeyList;

struct VMHSCfgOps {
  // The user's preferences, configuration and hints into "/user/" and the host
  // settings into "settingsState/val" below hostPath.
  VmdbResult (*readUserFiles)(VmdbCtx *ctx, const char *hostPath, KeyLocatorCtx *keyLoc,
                              char **errText);
  // The layered host configuration; -44 with *errText when a file is bad.
  VmdbResult (*getDictionary)(KeyLocatorCtx *keyLoc, Dictionary **dict, char **errText);
  // A VM's file into "rux/cfgState/val", "rux/rawCfgState/val", "rux/cfgVersion"
  // and "rux/hwVersion" below vmNode.
  VmdbResult (*readVM)(VmdbCtx *ctx, const char *vmNode, const char *filePath,
                       KeyLocatorCtx *keyLoc, const KeySafeUserKeyList *keyList, char **errText);
  // A VM's file from the change request at requestPath.
  VmdbResult (*updateVMFromReq)(VmdbCtx *ctx, const char *vmNode, const char *filePath,
                                Bool stopIfUnreadable, KeyLocatorCtx *keyLoc,
                                const KeySafeUserKeyList *keyList, const char *requestPath,
                                char **errText);
};

const VMHSCfgOps *VMHSCfg(void);
// Test seam: the binding host services call until the next call; NULL restores
// the real one.
void VMHSInt_SetCfgOps(const VMHSCfgOps *ops);

// "/vm/#<id>/" of a configuration file and "/host2/#<id>/" of a host id.
VmdbResult VMHSVMNodePath(const char *cfgPath, const char *hostId, char *out);
VmdbResult VMHSHostNodePath(const char *hostId, char *out);
// The 16-digit id of a text (a command path for its busy mark), and of a file
// (its canonical path) on a host. New strings.
char *VMHSHashString(const char *text);
char *VMHSHashFile(const char *path, const char *hostId);

// Test seam: the library directory default of host setup ("/usr/lib/qorvex").
void VMHSInt_SetDefaultLibdir(const char *libdir);
const char *VMHSDefaultLibdir(void);
