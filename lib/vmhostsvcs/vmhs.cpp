// Host services: the instance and the table of managed VMs, projects and hot-fix
// packages. Node ids are the short SHA-1 id of the canonical file path followed
// by the host id, so one file gets one node on one host.
//
// The VM table has one recursive lock. Managing and unmanaging may run on any
// thread; the removal of a marked VM runs on the poll loop, woken through the
// instance's wait queue.
#include "lib/vmhostsvcs/vmhs.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/file/file.h"
#include "lib/file/fileLock.h"
#include "lib/file/pathUtil.h"
#include "lib/keyLocator/keyLocator.h"
#include "lib/misc/panic.h"
#include "lib/undopoint/undopoint.h"
#include "lib/user/config.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/util.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdbschema/vmhsSchema.h"
#include "lib/vmdbsecure/vmdbStdSecPolicy.h"
#include "lib/vmhostsvcs/vmhsHostInt.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsKeys.h"
#include "lib/vmhostsvcs/vmhsLaunchInt.h"
#include "lib/vmhostsvcs/vmhsUtil.h"

// Formats into a local buffer first, so an argument may point into the old lastError. Text beyond
// 4095 characters is cut off.
void VMHSSetLastError(VMHSState *vmhs, const char *fmt, ...) {
  char text[4096];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  vmhs->lastError = text;
  vmhs->hasLastError = true;
}

static void VMHSClearLastError(VMHSState *vmhs) {
  vmhs->lastError.clear();
  vmhs->hasLastError = false;
}

// ---- Callback trampolines: a registration's id is the function to call.

static void VMHSStateTrampoline(void *cbData, void *cbId, VmdbChange *changes) {
  ((VMHSStateCbFn)cbId)((VMHSState *)cbData, changes);
}

// cbData is the record that VMHSVMCreate gave to VMHSSetupCtx. The record must therefore outlive
// its context, which is why VMHSVMDestroy frees the context before deleting the record.
static void VMHSVMTrampoline(void *cbData, void *cbId, VmdbChange *changes) {
  ((VMHSVMCbFn)cbId)((VMHSVMRecord *)cbData, changes);
}

// Sets the callback function and its data before joining the poll, so a callback cannot be
// dispatched on a half-configured context. The first failing step skips the rest and its code is
// returned. Without a poll the context is set up but not registered.
static VmdbResult VMHSSetupCtx(VmdbCtx *ctx, VmdbCallbackFn fn, void *data, VmdbPoll *poll) {
  VmdbResult ret = Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_FN, (UPtr)fn);
  if (ret >= 0) {
    ret = Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, (UPtr)data);
  }
  if (ret >= 0) {
    ret = Vmdb_SetCtxParam(ctx, VMDB_P_NO_SELF_NOTIFY, TRUE);
  }
  if (ret >= 0 && poll != nullptr) {
    ret = Vmdb_PollRegister(ctx, poll);
  }
  return ret;
}

// ---- Managed-VM records

static void VMHSVMDestroy(VMHSVMRecord *vm) {
  // Also called for records whose creation stopped midway. It neither releases the configuration
  // file's lock nor touches the table; callers do both themselves.
  if (vm == nullptr) {
    return;
  }
  VMHSCmd_Exit(vm->cmds);
  Vmdb_FreeCtx(vm->ctx);
  KeyLocator_DestroyCtx(vm->keyLoc);
  delete vm;
}

static VmdbResult VMHSVMCreate(VMHSState *vmhs, const char *vmPath, const char *cfgPath,
                               uint32 flags, uint32 launchArg, VMHSVMRecord **out) {
  *out = nullptr;
  // The nothrow form returns null when memory runs out, which becomes an error code and not an
  // exception.
  VMHSVMRecord *vm = new (std::nothrow) VMHSVMRecord;
  if (vm == nullptr) {
    return VMDB_E_NO_MEMORY;
  }
  vm->vmhs = vmhs;
  vm->vmPath = vmPath;
  vm->cfgPath = cfgPath;
  vm->hasUser = vmhs->hasUser;
  vm->user = vmhs->user;
  vm->manageFlags = flags;
  vm->launchArg = launchArg;
  VmdbResult ret = VMDB_S_OK;
  // The record is passed as the callback's data, so key lookups for this VM can be told apart from
  // those of the instance, whose context gets nullptr.
  if (!KeyLocator_CreateCtx(VMHSKeyLocatorCallback, vm, &vm->keyLoc)) {
    ret = VMDB_E_NO_MEMORY;
  } else {
    KeyLocator_EnableKeyCache(vm->keyLoc);
    ret = Vmdb_AllocUserCtx(vmhs->db, VMHSUser(vmhs), &vm->ctx);
  }
  if (ret >= 0) {
    // Each later step needs the context configured here: the current path, the commands and the
    // callbacks are all set on vm->ctx.
    ret = VMHSSetupCtx(vm->ctx, VMHSVMTrampoline, vm, vmhs->poll);
  }
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(vm->ctx, vmPath);
  }
  if (ret >= 0) {
    ret = VMHSCmd_Init(vm->ctx, vmhs, &vm->cmds);
  }
  if (ret >= 0) {
    ret = VMHSVMCb_RegisterCallbacks(vm);
  }
  if (ret < 0) {
    // One cleanup for each point of failure; out was set to null at the start, so the caller never
    // sees the destroyed record.
    VMHSVMDestroy(vm);
    return ret;
  }
  *out = vm;
  return VMDB_S_OK;
}

// ---- The removal pass

static void VMHSProcessRemovals(UPtr data);
static void VMHSFreeState(VMHSState *vmhs);

static VmdbResult VMHSArmWakeUp(VMHSState *vmhs) {
  // Joins the wait queue and gets a descriptor that VMHS_UnmanageVM's wake-up signals. The poll
  // loop then watches it for reading.
  vmhs->wakeFd = SyncWaitQ_Add(&vmhs->wakeQ);
  if (vmhs->wakeFd < 0) {
    return VMDB_E_FAIL;
  }
  // Without a poll the descriptor exists but wakeRegistered is not set, so VMHSDisarmWakeUp does
  // not reach for the null poll.
  if (vmhs->poll == nullptr) {
    return VMDB_S_OK;
  }
  VmdbResult ret = vmhs->poll->addCallback(vmhs->poll, VMDB_POLL_READ, VMHSProcessRemovals,
                                           (UPtr)vmhs, vmhs->wakeFd);
  vmhs->wakeRegistered = ret >= 0;
  return ret;
}

// Undoes VMHSArmWakeUp in reverse: the poll stops watching the descriptor before the queue gives
// it up. The two fields are reset, so a second call does nothing.
static void VMHSDisarmWakeUp(VMHSState *vmhs) {
  if (vmhs->wakeRegistered) {
    vmhs->poll->removeCallback(vmhs->poll, VMDB_POLL_READ, VMHSProcessRemovals, (UPtr)vmhs);
    vmhs->wakeRegistered = false;
  }
  if (vmhs->wakeFd >= 0) {
    SyncWaitQ_Remove(&vmhs->wakeQ, vmhs->wakeFd);
    vmhs->wakeFd = -1;
  }
}

// Removes every marked VM.
static void VMHSRemoveMarked(VMHSState *vmhs) {
  // Held for the whole pass, so no other thread can find a record between its removal from the
  // table and its destruction, or clear a mark halfway.
  std::lock_guard<std::recursive_mutex> guard(vmhs->vmLock);
  for (auto it = vmhs->vms.begin(); it != vmhs->vms.end();) {
    VMHSVMRecord *vm = it->second;
    if (!vm->removeMark) {
      ++it;
      continue;
    }
    // Must happen before the record goes, since cfgPath is needed for it and VMHSVMDestroy does
    // not unlock.
    if (vm->fileLocked) {
      FileLock_Unlock(vm->cfgPath.c_str(), FALSE);
    }
    // The connection is closed first and its node removed afterwards. A failure is only logged, so
    // one broken connection does not keep the VM in the table.
    if (!vm->cnxPath.empty()) {
      VmdbResult r = VmdbCnx_Destroy(vmhs->db, vm->cnxPath.c_str());
      if (r < 0) {
        Warning("Failed to remove connection: %s\n", Vmdb_GetErrorText(r));
      }
      Vmdb_Unset(vmhs->ctx, vm->cnxPath.c_str());
    }
    // Either the VM's whole node goes, or it stays with cfgStatus set to "unmanaged" for readers
    // of the tree. Which one was chosen by the unsetOnRemoval argument of VMHS_UnmanageVM.
    VmdbResult r = vm->unsetOnRemoval
                       ? Vmdb_Unset(vmhs->ctx, vm->vmPath.c_str())
                       : Vmdb_Set(vmhs->ctx, (vm->vmPath + "cfgStatus/").c_str(), "unmanaged");
    if (r < 0) {
      Warning(VMHS_LOG "Failed to remove %s: %s\n", vm->vmPath.c_str(), Vmdb_GetErrorText(r));
    }
    // erase returns the next valid iterator, which keeps the loop going; the record itself was
    // saved in vm and is destroyed only once the table no longer points to it.
    it = vmhs->vms.erase(it);
    VMHSVMDestroy(vm);
  }
}

// Poll callback for the wake-up descriptor. It joins the queue afresh before looking for marks, so
// a VM marked during or after the pass signals the new descriptor and gets another turn. With the
// order reversed, a mark set between the pass and the re-arm could go unnoticed.
static void VMHSProcessRemovals(UPtr data) {
  VMHSState *vmhs = (VMHSState *)data;
  VMHSDisarmWakeUp(vmhs);
  VMHSArmWakeUp(vmhs);
  VMHSRemoveMarked(vmhs);
}

// Takes down an instance, whether fully started or left partway by a failed VMHS_Init. It destroys
// VM records without unlocking their files or updating their nodes, so VMHS_Exit runs
// VMHSRemoveMarked first.
static void VMHSFreeState(VMHSState *vmhs) {
  VmdbCmdMod_Exit(vmhs->cmdMod);
  vmhs->extraArgs.clear();
  // A start that failed early never set up the queue, and wakeQ must not be used then.
  if (vmhs->wakeQInit) {
    VMHSDisarmWakeUp(vmhs);
  }
  VMHSCmd_Exit(vmhs->cmds);
  for (auto &kv : vmhs->vms) {
    VMHSVMDestroy(kv.second);
  }
  vmhs->vms.clear();
  // Removed while the context they were registered on still exists; that context is freed on the
  // next line.
  VmhsHostDev_RemoveCallbacks(vmhs->hostDevCallbacks);
  Vmdb_FreeCtx(vmhs->ctx);
  KeyLocator_DestroyCtx(vmhs->keyLoc);
  if (vmhs->wakeQInit) {
    SyncWaitQ_Destroy(&vmhs->wakeQ);
  }
  // The poll reference taken in VMHS_Init is given back late, after the contexts registered with
  // the poll have been freed.
  if (vmhs->poll != nullptr) {
    vmhs->poll->release(vmhs->poll);
  }
  delete vmhs;
}

// ---- Start

static VmdbResult VMHSInitSecPolicy(VMHSState *vmhs) {
  char path[VMDB_MAX_PATH];
  std::string at = vmhs->hostPath + "setup/secpolicyPath/";
  // No policy path, or an empty one, is not an error: the host runs without a policy from a file
  // and startup goes on.
  if (Vmdb_Get(vmhs->ctx, at.c_str(), path, sizeof path) != VMDB_S_OK || path[0] == '\0') {
    return VMDB_S_FALSE;
  }
  Warning("VMHSInitSecPolicy: open and parse security policy '%s'\n", path);
  // A path that is set but names no file does fail, and through VMHS_Init it stops the start. A
  // configured policy is thus never silently skipped.
  if (!File_IsFile(path)) {
    Warning("VMHSInitSecPolicy: could not open security policy file: %s\n", path);
    return VMDB_E_FAIL;
  }
  // The tree is read first and the policy attached only when the whole file was
  // taken, so a bad file never leaves a half-built policy in force.
  VmdbResult ret = VmdbStdSecPolicy_SetupFromFile(vmhs->db, VMHSUser(vmhs), path, vmhs->poll,
                                                  nullptr);
  if (ret < 0) {
    Log("VMHSInitSecPolicy failed: ret = %s\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}

static void VMHSInitUserDefaultVMPath(VMHSState *vmhs) {
  VmdbCtx *ctx = vmhs->ctx;
  const char *base = "/user/prefState/val/vudo/";
  char word[VMDB_MAX_PATH];
  std::string at = std::string(base) + "defaultVMPath/";
  // The word in defaultVMPath tells which kind of choice is in force. With "path", the user's own
  // directory is created if one is given, and the default is not written over it.
  if (Vmdb_Get(ctx, at.c_str(), word, sizeof word) == VMDB_S_OK && strcmp(word, "path") == 0) {
    char dir[VMDB_MAX_PATH];
    if (Vmdb_Get(ctx, (at + "path/").c_str(), dir, sizeof dir) == VMDB_S_OK && dir[0] != '\0') {
      File_CreateDirectory(dir);
    }
    return;
  }
  const char *home = getenv("HOME");
  // With HOME set to /home/u the default is /home/u/qorvex. Without HOME it is "/", which is not
  // created.
  std::string dir = home != nullptr ? std::string(home) + "/qorvex" : "/";
  if (home != nullptr) {
    File_CreateDirectory(dir.c_str());
  }
  if (Vmdb_BeginTransaction(ctx) < 0) {
    return;
  }
  VmdbResult ret = Vmdb_Set(ctx, at.c_str(), "default");
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (at + "default/").c_str(), dir.c_str());
  }
  // Passes on whether both writes worked, so the word "default" and the directory below it are
  // published together or not at all.
  Vmdb_EndTransaction(ctx, ret >= 0);
}

// Writes the single-user flag and the capability flags in one transaction, so readers do not see
// part of the set. After the first failure the remaining writes are skipped.
static VmdbResult VMHSPublishFlags(VMHSState *vmhs) {
  static const char *const kCaps[] = {"editSettings", "newVM", "snapshot", "defaultCDROMRaw",
                                      "deleteVM"};
  VmdbCtx *ctx = vmhs->ctx;
  VmdbResult ret = Vmdb_BeginTransaction(ctx);
  if (ret < 0) {
    return ret;
  }
  ret = Vmdb_SetBool(ctx, "/appdata/Qorvex/VMHS/singleUser/", VMHSIsSingleUser(vmhs));
  for (const char *cap : kCaps) {
    if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, (vmhs->hostPath + "remoteCaps/" + cap + "/").c_str(), TRUE);
    }
  }
  VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
  // The error of a failed write takes precedence over the result of ending the transaction, which
  // would hide the cause.
  return ret < 0 ? ret : end;
}

// Builds the instance in steps that each run only while ret is not negative, so the first failure
// falls through to the single cleanup at the end. Nothing reaches *out until all steps are done.
// With VMHS_FLAG_REDUCED the user directory, security policy, host devices and information,
// limits, user files and file callbacks are left out.
VmdbResult VMHS_Init(VmdbDb *db, VmdbPoll *poll, VMHSLaunchFn launch, const char *user,
                     uint32 flags, VMHSState **out, char **errText) {
  if (errText != nullptr) {
    *errText = nullptr;
  }
  if (out == nullptr || db == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  *out = nullptr;
  Undopoint_SetLoadConfig(TRUE); // undo points read the VM's files themselves
  // Refused before anything is allocated, so there is nothing to clean up on this return.
  if ((flags & VMHS_FLAG_SINGLE_USER) == 0) {
    Log(VMHS_LOG "VMHS_Init: flags 0x%x ask for several users, which this host does not "
                 "serve\n",
        flags);
    return VMDB_E_NOT_IMPLEMENTED;
  }
  VMHSState *vmhs = new (std::nothrow) VMHSState;
  if (vmhs == nullptr) {
    return VMDB_E_NO_MEMORY;
  }
  vmhs->db = db;
  vmhs->flags = flags;
  // hasUser keeps a null user distinct from an empty name; VMHSVMCreate copies both fields into
  // each VM record.
  if (user != nullptr) {
    vmhs->user = user;
    vmhs->hasUser = true;
  }
  VmdbResult ret = VMDB_S_OK;
  if (!KeyLocator_CreateCtx(VMHSKeyLocatorCallback, nullptr, &vmhs->keyLoc)) {
    ret = VMDB_E_NO_MEMORY;
  } else {
    KeyLocator_EnableKeyCache(vmhs->keyLoc);
  }
  // The instance holds its own reference from here, which VMHSFreeState gives back on failure and
  // on exit.
  if (poll != nullptr) {
    vmhs->poll = poll->addRef(poll);
  }
  bool reduced = (flags & VMHS_FLAG_REDUCED) != 0;
  if (ret >= 0 && !reduced) {
    char *dir = Util_ExpandString("~/.qorvex");
    // A missing directory only brings a warning; the start goes on without it.
    if (dir == nullptr || !Util_EnsureDirectory(dir, 0755)) {
      Warning("Cannot create or access directory \"%s\". It is needed to store user "
              "preferences and other information.\n",
              "~/.qorvex");
    }
    free(dir);
  }
  // A program that declared its trees before starting host services keeps them.
  if (ret >= 0 && !Vmdb_SchemaHasPath(db, "/host2/#/")) {
    ret = VmdbSchema_RunTopLevel(db, flags);
  }
  if (ret >= 0) {
    ret = Vmdb_AllocUserCtx(db, user, &vmhs->ctx);
  }
  if (ret >= 0) {
    ret = VMHSSetupCtx(vmhs->ctx, VMHSStateTrampoline, vmhs, vmhs->poll);
  }
  // A null launch function selects the built-in VMHSLaunchVM, so the field is never null.
  vmhs->launch = launch != nullptr ? launch : VMHSLaunchVM;
  if (ret >= 0) {
    // Has to come first among the steps that use the host's node: nothing earlier in this function
    // sets hostPath, which the steps below read.
    ret = VmhsHostSetup_Populate(vmhs);
  }
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(vmhs->ctx, vmhs->hostPath.c_str());
  }
  if (ret >= 0 && !reduced) {
    ret = VMHSInitSecPolicy(vmhs);
    if (ret >= 0) {
      ret = VmhsHostDev_Populate(vmhs->ctx);
    }
    if (ret >= 0) {
      ret = VmhsHostInfo_Populate(vmhs);
    }
    if (ret >= 0) {
      ret = VmhsCfgLimits_Populate(vmhs->ctx);
    }
    if (ret >= 0) {
      vmhs->hostDevCallbacks = VmhsHostDev_AddCallbacks(vmhs->ctx, vmhs->hostPath.c_str());
    }
    if (ret >= 0) {
      // May fill errText itself. The failure branch below checks for that, so that this message is
      // not overwritten and lost.
      ret = VMHSCfg()->readUserFiles(vmhs->ctx, vmhs->hostPath.c_str(), vmhs->keyLoc, errText);
    }
    if (ret >= 0) {
      VMHSInitUserDefaultVMPath(vmhs);
    }
  }
  if (ret >= 0) {
    // The outcome is recorded before arming, so that VMHSFreeState destroys the queue even when
    // VMHSArmWakeUp fails.
    vmhs->wakeQInit = SyncWaitQ_Init(&vmhs->wakeQ, nullptr) != FALSE;
    ret = vmhs->wakeQInit ? VMHSArmWakeUp(vmhs) : VMDB_E_FAIL;
  }
  if (ret >= 0) {
    ret = VMHSCmd_Init(vmhs->ctx, vmhs, &vmhs->cmds);
  }
  if (ret >= 0) {
    ret = VMHSPublishFlags(vmhs);
  }
  if (ret >= 0) {
    ret = VMHSCb_RegisterCallbacks(vmhs);
  }
  if (ret >= 0 && !reduced) {
    ret = VMHSUtilFile_RegisterCallbacks(vmhs);
  }
  // Without a poll object nothing is ever dispatched, so no module is started.
  if (ret >= 0 && vmhs->poll != nullptr) {
    ret = VmdbCmdMod_Init(vmhs->ctx, vmhs->poll, &vmhs->cmdMod);
    if (ret == VMDB_E_EXISTS) {
      ret = VMDB_S_OK; // the module already serves this database
    }
  }
  if (ret < 0) {
    Log(VMHS_LOG "VMHS_Init failed: %s\n", Vmdb_GetErrorText(ret));
    // Hands the stored message out only when the result says there is one and no step has supplied
    // a text already. The copy is malloc memory that the caller frees.
    if (ret == VMDB_E_MESSAGE && errText != nullptr && *errText == nullptr && vmhs->hasLastError) {
      *errText = strdup(vmhs->lastError.c_str());
    }
    VMHSFreeState(vmhs);
    return ret;
  }
  *out = vmhs;
  return VMDB_S_OK;
}

VmdbResult VMHS_InitDefault(VmdbDb *db, VmdbPoll *poll, VMHSLaunchFn launch, uint32 flags,
                            VMHSState **vmhs, char **errText) {
  return VMHS_Init(db, poll, launch, nullptr, flags, vmhs, errText);
}

// Marks each VM, stops new work by setting exiting, waits for the workers to finish, then removes
// the VMs and frees the instance. The pointer is invalid afterwards.
void VMHS_Exit(VMHSState *vmhs) {
  if (vmhs == nullptr) {
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(vmhs->vmLock);
    for (auto &kv : vmhs->vms) {
      // Only the mark is set. unsetOnRemoval keeps its value, so a VM that was not unmanaged with
      // that option is left in the tree as "unmanaged".
      kv.second->removeMark = true;
    }
    std::unique_lock<std::mutex> workers(vmhs->workerLock);
    vmhs->exiting = true;
    while (vmhs->workerCount > 0) {
      // workerLock is let go during the sleep so that workers can take it, and is held again
      // whenever workerCount is read.
      workers.unlock();
      sleep(1);
      workers.lock();
    }
  }
  // The owner calls this once it is done with the instance, often right before
  // it stops running its poll loop and frees the database, so the removal runs
  // here rather than on a later turn of that loop.
  VMHSRemoveMarked(vmhs);
  VMHSLaunchForgetProcesses(vmhs);
  VMHSFreeState(vmhs);
}

// ---- Paths

VmdbResult VMHS_GetLocalHostPath(VMHSState *vmhs, char *hostPath) {
  if (vmhs == nullptr || hostPath == nullptr || vmhs->hostPath.empty()) {
    return VMDB_E_BAD_POINTER;
  }
  // The caller's buffer must have room for VMDB_MAX_PATH bytes, as that size is assumed here.
  snprintf(hostPath, VMDB_MAX_PATH, "%s", vmhs->hostPath.c_str());
  return VMDB_S_OK;
}

VmdbResult VMHS_GetVMPath(VMHSState *vmhs, const char *cfgPath, char *vmPath) {
  if (vmhs == nullptr) {
    return VMDB_S_FALSE;
  }
  if (cfgPath == nullptr) {
    return VMDB_E_INVALID_ARG;
  }
  return VMHSVMNodePath(cfgPath, vmhs->hostId.c_str(), vmPath);
}

// ---- Managing VMs

VmdbResult VMHS_ManageVM(VMHSState *vmhs, const char *cfgPath, uint32 flags, uint32 launchArg,
                         char *vmPath) {
  if (vmhs == nullptr || vmPath == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  VMHSClearLastError(vmhs);
  if (cfgPath == nullptr || cfgPath[0] == '\0') {
    return VMDB_E_INVALID_ARG;
  }
  char *full = File_FullPath(cfgPath);
  if (full == nullptr) {
    return VMDB_E_NO_MEMORY;
  }
  // Copied into a std::string so that the C buffer can be freed at once, before the many returns
  // below.
  std::string fullPath(full);
  free(full);
  // Fills vmPath before the table is looked at, so the caller gets the node's path also when the
  // VM turns out to be managed already.
  VmdbResult ret = VMHSVMNodePath(fullPath.c_str(), vmhs->hostId.c_str(), vmPath);
  if (ret < 0) {
    return ret;
  }
  std::string vmKey(vmPath);
  {
    std::lock_guard<std::recursive_mutex> guard(vmhs->vmLock);
    auto it = vmhs->vms.find(vmKey);
    if (it != vmhs->vms.end()) {
      VMHSVMRecord *vm = it->second;
      // A VM that is managed and not marked is left alone; S_FALSE tells the caller that nothing
      // was done.
      if (!vm->removeMark) {
        return VMDB_S_FALSE;
      }
      if (!vm->cnxPath.empty()) {
        if (VmdbCnx_Destroy(vmhs->db, vm->cnxPath.c_str()) < 0) {
          Panic("VMHS_ManageVM: cannot close the connection of %s\n", vmPath);
        }
        vm->cnxPath.clear();
      }
      // The poll loop has not removed the VM yet, so clearing the mark brings the record back. Its
      // loaded configuration, file lock and original flags stay, and no new record is made.
      vm->removeMark = false;
      return VMDB_S_OK;
    }
  }
  bool locked = false;
  // The file lock is taken only by a single-user instance that is not reduced.
  bool lockFile = VMHSIsSingleUser(vmhs) && (vmhs->flags & VMHS_FLAG_REDUCED) == 0;
  if (lockFile) {
    // Zero means that the lock is held elsewhere and ends the call with a message. A positive
    // result means it was obtained; a negative one goes on with locked false, so nothing is
    // unlocked later.
    int got = FileLock_Lock(fullPath.c_str(), FALSE);
    if (got == 0) {
      char *text = Msg_Format("@&!*@*@(msg.vmhs.vmAlreadyInUse)Failed to obtain a write lock "
                              "on the virtual machine's configuration file:\n%s\n\nThis "
                              "virtual machine may already be in use.\n",
                              cfgPath);
      VMHSSetLastError(vmhs, "%s", text != nullptr ? text : "");
      free(text);
      Log("VMHS_ManageVM failed: %s\n", vmhs->lastError.c_str());
      return VMDB_E_MESSAGE;
    }
    locked = got > 0;
  }
  VMHSVMRecord *vm = nullptr;
  // Done without vmLock, which was dropped after the first lookup. Another thread may have added
  // the same VM by now, hence the second lookup below.
  ret = VMHSVMCreate(vmhs, vmPath, fullPath.c_str(), flags, launchArg, &vm);
  if (ret >= 0) {
    vm->fileLocked = locked;
    std::lock_guard<std::recursive_mutex> guard(vmhs->vmLock);
    auto it = vmhs->vms.find(vmKey);
    if (it != vmhs->vms.end()) {
      // Another caller managed it meanwhile and holds the file's lock.
      vm->fileLocked = false;
      // Remembers whether the other record was about to be removed: reviving it counts as managing
      // the VM (S_OK), finding it active does not (S_FALSE).
      bool marked = it->second->removeMark;
      it->second->removeMark = false;
      VMHSVMDestroy(vm);
      return marked ? VMDB_S_OK : VMDB_S_FALSE;
    }
    vmhs->vms[vmKey] = vm;
    // The status starts as "locked" and turns to "ok" only once the configuration has loaded, so
    // readers do not take a half-loaded VM for a usable one.
    ret = Vmdb_Set(vmhs->ctx, (vmKey + "cfgStatus/").c_str(), "locked");
    if (ret >= 0) {
      char *errText = nullptr;
      ret = VMHSVMLoadConfig(vm, &errText);
      // A configuration that needs a key is not a failure. The VM is managed with default values,
      // its status stays "locked", and the reason is published if one is known.
      if (ret == VMDB_E_NEED_KEY) {
        ret = VMHSVMLoadConfigDefaults(vm);
        if (ret >= 0 && !vm->lockedReason.empty()) {
          Vmdb_Set(vmhs->ctx, (vmKey + "cfgStatus/locked/reason/").c_str(),
                   vm->lockedReason.c_str());
        }
        if (ret < 0) {
          Vmdb_Unset(vmhs->ctx, (vmKey + "cfgStatus/").c_str());
        }
      } else if (ret < 0) {
        // When the loader explains the failure, its text is stored and the code becomes
        // VMDB_E_MESSAGE, which sends the caller to VMHS_GetLastError.
        if (errText != nullptr) {
          VMHSSetLastError(vmhs, "%s", errText);
          ret = VMDB_E_MESSAGE;
        }
        Vmdb_Unset(vmhs->ctx, (vmKey + "cfgStatus/").c_str());
      } else {
        ret = Vmdb_Set(vmhs->ctx, (vmKey + "cfgStatus/").c_str(), "ok");
      }
      free(errText);
    }
    // Taken out while vmLock is still held, so no other thread can find the record that is
    // destroyed below.
    if (ret < 0) {
      vmhs->vms.erase(vmKey);
    }
  }
  if (ret < 0) {
    if (ret == VMDB_E_MESSAGE) {
      Log("VMHS_ManageVM failed: %s\n", vmhs->lastError.c_str());
    } else {
      Log("VMHS_ManageVM failed: ret = %s\n", Vmdb_GetErrorText(ret));
    }
    if (vm != nullptr) {
      vm->fileLocked = false;
      VMHSVMDestroy(vm);
    }
    // Comes after the record is destroyed and uses the local flag and path, since VMHSVMDestroy
    // does not release the lock.
    if (locked) {
      FileLock_Unlock(fullPath.c_str(), FALSE);
    }
    return ret;
  }
  // Reached only for a newly created record; the result of the start does not change the S_OK.
  if ((flags & VMHS_MANAGE_START) != 0) {
    VMHSVMStartProcess(vm, nullptr);
  }
  return VMDB_S_OK;
}

// Only marks the VM and wakes the poll loop, so the record and its node still exist on return.
// Until the removal runs, VMHS_ManageVM can bring the VM back. Without a poll the mark waits for
// VMHS_Exit.
VmdbResult VMHS_UnmanageVM(VMHSState *vmhs, const char *vmPath, Bool unsetOnRemoval) {
  if (vmhs == nullptr || vmPath == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  std::lock_guard<std::recursive_mutex> guard(vmhs->vmLock);
  auto it = vmhs->vms.find(vmPath);
  if (it == vmhs->vms.end()) {
    return VMDB_S_FALSE;
  }
  it->second->removeMark = true;
  // A repeated call before the removal replaces the earlier choice.
  it->second->unsetOnRemoval = unsetOnRemoval != FALSE;
  SyncWaitQ_WakeUp(&vmhs->wakeQ);
  return VMDB_S_OK;
}

VmdbResult VMHS_ConnectVM(VMHSState *vmhs, const char *vmPath, const char *cnxPath,
                          const char *const *subtrees) {
  if (vmhs == nullptr || vmPath == nullptr || cnxPath == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  std::lock_guard<std::recursive_mutex> guard(vmhs->vmLock);
  auto it = vmhs->vms.find(vmPath);
  if (it == vmhs->vms.end()) {
    return VMDB_E_NOT_FOUND;
  }
  // States are compared by order: from VMHS_CNX_MOUNTING on, a connection is under way or exists,
  // and a second one is refused.
  if (it->second->cnxState >= VMHS_CNX_MOUNTING) {
    return VMDB_E_BAD_STATE;
  }
  return VMHSVMConnectRux(it->second, cnxPath, subtrees);
}

VmdbResult VMHS_UnlockVM(VMHSState *vmhs, const char *vmPath, const char *password) {
  (void)password;
  if (vmhs == nullptr || vmPath == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  std::lock_guard<std::recursive_mutex> guard(vmhs->vmLock);
  if (vmhs->vms.count(vmPath) == 0) {
    return VMDB_E_NOT_FOUND;
  }
  return VMDB_S_FALSE;
}

// ---- Projects and hot-fix packages: kept by path.

static VmdbResult VMHSManageFile(VMHSState *vmhs, std::map<std::string, std::string> *table,
                                 const char *array, const char *file, char *outPath) {
  if (vmhs == nullptr || outPath == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  VMHSClearLastError(vmhs);
  if (file == nullptr || file[0] == '\0') {
    return VMDB_E_INVALID_ARG;
  }
  char *id = VMHSHashFile(file, vmhs->hostId.c_str());
  if (id == nullptr) {
    return VMDB_E_NO_MEMORY;
  }
  // The array prefix already ends in "#", so "/proj/#" and an id abc give "/proj/#abc/".
  int n = snprintf(outPath, VMDB_MAX_PATH, "%s%s/", array, id);
  free(id);
  // snprintf returns the length it needed, so a value of VMDB_MAX_PATH or more means the path was
  // cut and must not serve as a key.
  if (n >= VMDB_MAX_PATH) {
    return VMDB_E_BAD_PATH;
  }
  // The path is in outPath even when the file is known already, so the caller can use it after
  // S_FALSE too.
  if (table->count(outPath) != 0) {
    return VMDB_S_FALSE;
  }
  (*table)[outPath] = file;
  return VMDB_S_OK;
}

static VmdbResult VMHSUnmanageFile(VMHSState *vmhs, std::map<std::string, std::string> *table,
                                   const char *path) {
  if (vmhs == nullptr || path == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  // The path must be exactly the one handed out when the file was managed, with its final slash;
  // an unknown path gives S_FALSE.
  return table->erase(path) != 0 ? VMDB_S_OK : VMDB_S_FALSE;
}

VmdbResult VMHS_ManageProj(VMHSState *vmhs, const char *projFile, uint32 flags, char *projPath) {
  (void)flags;
  return VMHSManageFile(vmhs, &vmhs->projects, "/proj/#", projFile, projPath);
}

VmdbResult VMHS_UnmanageProj(VMHSState *vmhs, const char *projPath, Bool unsetOnRemoval) {
  (void)unsetOnRemoval;
  return VMHSUnmanageFile(vmhs, &vmhs->projects, projPath);
}

VmdbResult VMHS_ManageHotFix(VMHSState *vmhs, const char *hotFixFile, uint32 flags,
                             char *hotFixPath) {
  (void)flags;
  return VMHSManageFile(vmhs, &vmhs->hotFixes, "/hotfix/#", hotFixFile, hotFixPath);
}

VmdbResult VMHS_UnmanageHotFix(VMHSState *vmhs, const char *hotFixPath, Bool unsetOnRemoval) {
  (void)unsetOnRemoval;
  return VMHSUnmanageFile(vmhs, &vmhs->hotFixes, hotFixPath);
}

// ---- Getters and setters

const char *VMHS_GetLastError(VMHSState *vmhs) {
  // The pointer refers to the instance's own string. It must not be freed, and it stops being
  // valid when the next managing call clears or replaces the error.
  return vmhs != nullptr && vmhs->hasLastError ? vmhs->lastError.c_str() : nullptr;
}

VmdbResult VMHS_SetRuxExtraArgs(VMHSState *vmhs, const char *const *args) {
  if (vmhs == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  // Cleared before the count is checked, so a list that is too long leaves no extra arguments at
  // all, not the previous ones.
  vmhs->extraArgs.clear();
  size_t n = 0;
  // The list ends at its first null pointer; a null list counts as empty and simply clears the
  // arguments.
  while (args != nullptr && args[n] != nullptr) {
    n++;
  }
  if (n > VMHS_MAX_EXTRA_ARGS) {
    return VMDB_E_INVALID_ARG;
  }
  vmhs->extraArgs.assign(args, args + n);
  return VMDB_S_OK;
}

void VMHS_SetProgressCallback(VMHSState *vmhs, VMHSProgressFn progress) {
  if (vmhs != nullptr) {
    vmhs->progress = progress;
  }
}

void VMHS_SetLocale(VMHSState *vmhs, const char *locale) {
  if (vmhs != nullptr) {
    // A std::string cannot be assigned from null, so a null locale is stored as the empty string.
    vmhs->locale = locale != nullptr ? locale : "";
  }
}
