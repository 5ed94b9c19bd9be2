// VM handles: the metadata path, the open (reuse of an open handle, the
// metadata file loaded or made), registration with host services, the binding
// to the VM's node and the state loaded from it, the type's slots, the
// destroy, unregistration, creation, team membership and the power-state
// bookkeeping.
//
// An open ends exactly once, in QuillonVM_CompleteOpen, which hands the job
// the handle and lets go of the open's own reference. Waits on host services
// and on a running VM have time limits: the mount of a running VM's tree
// (a setting, 60 s by default) and the removal of the VM's node (30 s).
#include "apps/lib/quillon/quillonVM.h"
#include "apps/lib/quillon/quillonDiscover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonClientMetadataInt.h"
#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHost.h"
#include "apps/lib/quillon/quillonHostAgent.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonLegacyVM.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonPropertyList.h"
#include "apps/lib/quillon/quillonProxy.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/connect/cnx.h"
#include "lib/connect/cnxUnix.h"
#include "lib/dict/dictionary.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileLock.h"
#include "lib/misc/panic.h"
#include "lib/misc/waitUntil.h"
#include "lib/mksinterface/mksInterface.h"
#include "lib/snapshot/snapshot.h"
#include "lib/ssl/ssl.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"
#include "lib/uuid/uuid.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"
#include "lib/vmhostsvcs/vmhs.h"
#include "lib/vmhostsvcs/vmhsUtil.h"

// The group's name is used both to find the group in a loaded metadata file and to start it in a
// new one, so the two uses have to stay the same.
#define QUILLON_VM_GROUP "VM"
#define QUILLON_VM_METADATA_EXT ".ruxf"
#define QUILLON_VM_TEXT 256

// Results of VMHS_ManageVM that mean the user was asked about a VM in use.
#define QUILLON_VMDB_MESSAGE (-44)
#define QUILLON_VMDB_MESSAGE_SHOWN (-57)

#define QUILLON_PROP_VM_EXTENDED_CONFIG 60027
#define QUILLON_PROP_VM_IN_TEAM 60028
#define QUILLON_PROP_VM_PARENT_TEAM 60005
#define QUILLON_PROP_VM_ID 60025
#define QUILLON_PROP_VM_TEAM_ID 60026
#define QUILLON_PROP_VM_POWER_STATE 60029
#define QUILLON_PROP_VM_UPGRADE_ID 60030
#define QUILLON_PROP_VM_UPGRADE_TEXT 60031
#define QUILLON_PROP_VM_CFG_VERSION 60011
#define QUILLON_PROP_VM_HW_VERSION 60012

// --- Small helpers -----------------------------------------------------------------

static const char *QuillonVMBaseName(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

// A path without a slash gives ".", so that a "/" and a file name can always be added to the
// result. For "/a.rux" the result is empty, and the added "/" then makes the right path again.
static std::string QuillonVMDirName(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != NULL ? std::string(path, slash - path) : std::string(".");
}

// An absolute, normalised copy.
static char *QuillonVMAbsolutePath(const char *path) {
  return Quillon_AbsolutePath(path);
}

static QuillonHost *QuillonVMHost(void) {
  return QuillonHost_GetCurrent();
}

static QuillonVMState *QuillonVMNewState(void) {
  QuillonVMState *vm = static_cast<QuillonVMState *>(Util_SafeCalloc(1, sizeof *vm));
  // Zeroed memory would name descriptor 0, which is a valid one, and the destroy closes any socket
  // from 0 up. So "no socket" has to be -1 from the start.
  vm->processSocket = -1;
  return vm;
}

// The VM record of a VM handle with the handle's lock taken; null, and no
// lock, for an id that names no open VM.
static QuillonVMState *QuillonVMLock(QuillonHandle vm, QuillonHandleRecord **rec) {
  void *state = NULL;
  *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, &state);
  if (*rec == NULL) {
    return NULL;
  }
  // The lock is still held on return: a caller that gets a record back must unlock *rec on every
  // way out.
  QuillonHandle_Lock(*rec);
  return static_cast<QuillonVMState *>(state);
}

// --- The metadata path -------------------------------------------------------------

QuillonErrorCode QuillonVM_GetMetadataPath(const char *configPath, const char *metadataPath,
                                           char *out, size_t size) {
  // The name is chosen in this order: the configuration's "extendedConfigFile" entry, then the
  // caller's metadataPath, then the configuration's path with its extension replaced. A given
  // configuration must load even when metadataPath is given too, or the result is
  // QUILLON_VM_NOT_FOUND.
  std::string path;
  if (configPath != NULL) {
    Dictionary *dict = Dictionary_Create();
    if (!Dictionary_Load(dict, configPath, DICT_LEVEL_SET)) {
      Dictionary_Free(dict);
      return QUILLON_VM_NOT_FOUND;
    }
    char *extended = Dictionary_GetStringFmt(dict, NULL, "%s", "extendedConfigFile");
    Dictionary_Free(dict);
    if (extended != NULL) {
      // Only the entry's file name counts, and it is looked for beside the configuration:
      // "/old/a.ruxf" in "/vms/a.rux" gives "/vms/a.ruxf". So a VM folder that was moved as a
      // whole still finds its metadata.
      path = QuillonVMDirName(configPath) + "/" + QuillonVMBaseName(extended);
      free(extended);
    }
  }
  if (path.empty()) {
    if (metadataPath != NULL) {
      path = metadataPath;
    } else if (configPath != NULL) {
      const char *dot = strrchr(configPath, '.');
      const char *slash = strrchr(configPath, '/');
      // The last dot starts an extension only when it comes after the last slash. "/vms/a.rux"
      // becomes "/vms/a.ruxf", while "/vms.d/a" has its dot in the folder's name and becomes
      // "/vms.d/a.ruxf".
      path = dot != NULL && (slash == NULL || dot > slash)
                 ? std::string(configPath, dot - configPath)
                 : std::string(configPath);
      path += QUILLON_VM_METADATA_EXT;
    } else {
      return QUILLON_INVALID_ARG;
    }
  }
  if (path.size() + 1 > size || path.size() + 1 > QUILLON_VM_PATH_MAX) {
    return QUILLON_INVALID_ARG;
  }
  char *abs = QuillonVMAbsolutePath(path.c_str());
  // The size is checked a second time because making the path absolute can lengthen it. When it
  // does not fit, out is left unwritten.
  Bool fits = strlen(abs) + 1 <= size;
  if (fits) {
    strcpy(out, abs);
  }
  free(abs);
  return fits ? QUILLON_OK : QUILLON_INVALID_ARG;
}

// --- Completing the open -----------------------------------------------------------

void QuillonVM_CompleteOpen(QuillonVMState *vm, QuillonErrorCode error) {
  // The job is taken out of the state under the lock and replaced with 0, so of several calls only
  // the first completes the job and drops the references; later ones return at once.
  QuillonHandleRecord *rec = vm->handle;
  QuillonHandle_Lock(rec);
  QuillonHandle job = vm->openJob;
  vm->openJob = 0;
  QuillonHandle id = rec->id;
  QuillonHandle_Unlock(rec);
  if (job == 0) {
    return;
  }
  // From here on only the local copies are used. The release of the open's reference below may be
  // the last one and destroy the record and vm with it, so callers must not touch vm after this
  // call unless they hold a reference of their own.
  QuillonJob_CompleteWithHandle(job, id, error, QUILLON_PROP_JOB_OPENED_HANDLE, id);
  QuillonHandle_Release(job);
  QuillonHandle_Release(id); // the open's own
}

// --- Loading the record ------------------------------------------------------------

QuillonErrorCode QuillonVM_LoadFromMetadata(QuillonHandleRecord *rec, QuillonVMState *vm,
                                            Bool withScripts) {
  // Serves the first load as well as a later one: whatever depends on the file's nodes is taken
  // anew from the group just found. The steps stop at the first error, and what was loaded until
  // then stays in vm for the destroy to free.
  ulm::NodeLib::Node *group = NULL;
  QuillonErrorCode err = QuillonFile_GetGroup(rec->file, NULL, QUILLON_VM_GROUP, 0, &group);
  if (err != QUILLON_OK) {
    return err;
  }
  rec->fileNode = group;
  // A client metadata handle that exists already is reloaded in place rather than replaced, so
  // references that clients hold to it go on naming the VM's current metadata.
  if (vm->clientMetadata != 0) {
    err = QuillonClientMetadata_Reload(vm->clientMetadata, rec->file, group);
  } else {
    err = QuillonClientMetadata_Open(rec->file, group, rec, &vm->clientMetadata);
  }
  if (err == QUILLON_OK && withScripts) {
    err = QuillonScriptList_Load(rec, &vm->scripts);
  }
  if (err != QUILLON_OK) {
    return err;
  }
  char *path = NULL;
  err = QuillonHandle_GetPathProperty(rec->id, QUILLON_PROP_VM_CONFIG_PATH, &path);
  // A file that names no configuration is no error here and leaves configPath as it was.
  // QuillonVM_Open checks afterwards whether there is a usable path.
  if (err == QUILLON_OK && path != NULL) {
    free(vm->configPath);
    vm->configPath = QuillonVMAbsolutePath(path);
  }
  free(path);
  return err;
}

// Fills a metadata file that was just created and saves it as the last step, so it is written only
// when every part was set. The configuration is recorded by its bare file name, which keeps the
// pair valid when their folder moves.
static QuillonErrorCode QuillonVMInitMetadata(QuillonHandleRecord *rec, QuillonVMState *vm,
                                              const char *configPath) {
  QuillonErrorCode err = QuillonScriptList_StartOwnerFile(rec, QUILLON_VM_GROUP, "VMId",
                                                          &vm->clientMetadata, &vm->scripts);
  // Read only after QuillonScriptList_StartOwnerFile, so that a group which that call put in the
  // record is the one used.
  ulm::NodeLib::Node *group = rec->fileNode;
  if (err == QUILLON_OK) {
    err = QuillonFile_SetString(rec->file, group, "ruxPathName", 0, QuillonVMBaseName(configPath));
  }
  if (err == QUILLON_OK) {
    free(vm->configPath);
    vm->configPath = QuillonVMAbsolutePath(configPath);
    err = QuillonFile_Save(rec->file);
  }
  return err;
}

// --- The database ------------------------------------------------------------------

void QuillonVM_RunVmdbCallback(void *cbData, void *cbId, VmdbChange *changes) {
  // The callback data is the handle's id and not a pointer, so a change delivered after the handle
  // is gone finds no record and is dropped. The callback id is the watch function itself, as
  // QuillonVM_LoadVmdbState registered it.
  QuillonHandle id = (QuillonHandle)(UPtr)cbData;
  void *state = NULL;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(id, QUILLON_HANDLETYPE_VM, &state);
  if (rec == NULL || cbId == NULL) {
    return;
  }
  QuillonHandle_Lock(rec);
  QuillonVMState *vm = static_cast<QuillonVMState *>(rec->privateData);
  // The record was looked up before its lock was taken and may have changed hands in between. The
  // function runs only if the record still holds the state found then and that state points back
  // to it.
  if (vm != NULL && vm == state && vm->handle == rec) {
    reinterpret_cast<QuillonVMWatchFn>(cbId)(vm, changes);
  }
  QuillonHandle_Unlock(rec);
}

// Gives the handle a database context of its own, cloned from the host's, turned by the host's
// poll loop and standing at the VM's node. The new context replaces the old one only when fully
// set up; on failure the old one stays. rec->vmdbPath, however, is the new path in either case.
QuillonErrorCode QuillonVM_AttachVmdb(QuillonHandleRecord *rec, QuillonVMState *vm,
                                      const char *path) {
  (void)vm;
  QuillonHost *host = QuillonVMHost();
  if (host == NULL || host->ctx == NULL || path == NULL) {
    return QUILLON_VMDB_ERROR;
  }
  QuillonHandle_Lock(rec);
  // Copied before the old path is freed, because the caller may pass rec->vmdbPath itself.
  char *copy = Util_SafeStrdup(path);
  free(rec->vmdbPath);
  rec->vmdbPath = copy;
  VmdbCtx *ctx = NULL;
  QuillonErrorCode err = QUILLON_OK;
  // The steps are joined with "||", so the first failure skips the rest. ctx starts as NULL, which
  // lets the code below tell a clone that must be freed from one that was never made. The id set
  // as callback context is what QuillonVM_RunVmdbCallback gets back as cbData.
  if (Vmdb_CloneCtx(host->ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH, &ctx) <
          0 ||
      Vmdb_PollRegister(ctx, host->poll) < 0 ||
      Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_FN, reinterpret_cast<UPtr>(QuillonVM_RunVmdbCallback)) <
          0 ||
      Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, (UPtr)rec->id) < 0 ||
      Vmdb_SetCurrentPath(ctx, path) < 0) {
    err = QUILLON_VMDB_ERROR;
  }
  if (err == QUILLON_OK) {
    if (rec->vmdbCtx != NULL) {
      Vmdb_FreeCtx(rec->vmdbCtx);
    }
    rec->vmdbCtx = ctx;
  } else if (ctx != NULL) {
    Vmdb_FreeCtx(ctx);
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// The watches of the state load, relative to the VM's node.
struct QuillonVMWatch {
  // An empty path is the VM's node itself. The function serves as the callback's id too: it is
  // what QuillonVM_RunVmdbCallback calls, and together with the path it names the watch when it is
  // removed.
  const char *path;
  uint32 flags;
  QuillonVMWatchFn fn;
};

// Registration and removal both walk this table, so a new row needs no change elsewhere. Each
// function runs with the handle's lock held.
static const QuillonVMWatch quillonVMWatches[] = {
    {"", VMDB_CB_CHANGE_LIST, QuillonVM_OnNodeChanged},
    {"rux/execState/val/", VMDB_CB_CHANGE_LIST, QuillonVM_OnPowerStateChange},
    {"rux/guestTools/", VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST, QuillonVM_OnPowerStateChange},
    {"msg/", VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST, QuillonVM_OnQuestion},
    {"mks/msg/", VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST, QuillonVM_OnQuestion},
};

static void QuillonVMRemoveWatches(QuillonHandleRecord *rec) {
  // The watches' paths are relative, so the context must stand at the VM's node before they can be
  // named. The results of the removals are ignored, which lets this run after a load that
  // registered only some of them.
  if (rec->vmdbCtx == NULL || rec->vmdbPath == NULL ||
      Vmdb_SetCurrentPath(rec->vmdbCtx, rec->vmdbPath) < 0) {
    return;
  }
  for (const QuillonVMWatch &w : quillonVMWatches) {
    Vmdb_UnregisterCallback(rec->vmdbCtx, w.path, reinterpret_cast<void *>(w.fn));
  }
}

// A job's completion ends the open that waits for it (client data: the VM handle id).
static void QuillonVMSaveDone(QuillonHandle job, int32 kind, QuillonHandle extra,
                              void *clientData) {
  (void)kind;
  (void)extra;
  // The open's job gets the commit's error as its own. A handle that is gone by now is found by
  // its id to be so, and nothing is done.
  QuillonHandle id = (QuillonHandle)(UPtr)clientData;
  void *state = NULL;
  if (QuillonHandle_Lookup(id, QUILLON_HANDLETYPE_VM, &state) != NULL) {
    QuillonVM_CompleteOpen(static_cast<QuillonVMState *>(state), QuillonJob_GetError(job));
  }
}

// The new metadata file's name goes into the configuration through a working
// copy whose commit completes the open.
static QuillonErrorCode QuillonVMSaveExtendedConfigName(QuillonHandleRecord *rec) {
  const char *filePath = QuillonFile_GetPath(rec->file);
  // Without a path there is no name to record and no commit is started. QuillonVM_LoadVmdbState
  // makes the same test for *saveStarted; the two must agree, or the open would wait for a commit
  // that never runs.
  if (filePath == NULL) {
    return QUILLON_OK;
  }
  QuillonHandle job = 0;
  QuillonErrorCode err = QuillonJob_Create(&job);
  if (err == QUILLON_OK) {
    // The callback is added before the commit starts, because an embedded library may complete the
    // job within the commit call, and a callback added later could miss it.
    err = QuillonHandle_AddEventCallback(job, QUILLON_EVENT_JOB_COMPLETED, QuillonVMSaveDone,
                                         reinterpret_cast<void *>((UPtr)rec->id));
  }
  QuillonHandle copy = 0;
  if (err == QUILLON_OK) {
    err = QuillonHandle_BeginEdit(rec->id, 0, &copy);
  }
  if (err == QUILLON_OK) {
    err = QuillonHandle_SetProperties(copy, QUILLON_PROP_VM_EXTENDED_CONFIG,
                                      QuillonVMBaseName(filePath), 0);
  }
  if (err != QUILLON_OK) {
    if (copy != 0) {
      QuillonHandle_DiscardEdit(copy);
    }
    QuillonHandle_Release(copy);
    QuillonHandle_Release(job);
    return err;
  }
  // From here the outcome, good or bad, reaches the open only through the job's callback. That is
  // why the function returns QUILLON_OK without knowing how the commit ends.
  QuillonHandle_CommitEdit(copy, 0, job);
  QuillonHandle_Release(copy);
  QuillonHandle_Release(job); // the commit holds its own until it completes
  return QUILLON_OK;
}

// Sets the watches, checks the version and reads the power state and the devices, each step only
// while no earlier one failed. With *saveStarted TRUE the commit's callback ends the open and the
// caller must not; otherwise a caller that is opening the VM has to call QuillonVM_CompleteOpen
// itself.
QuillonErrorCode QuillonVM_LoadVmdbState(QuillonHandleRecord *rec, QuillonVMState *vm,
                                         Bool *saveStarted) {
  *saveStarted = FALSE;
  QuillonHandle_Lock(rec);
  // QuillonVMRegister sets this when the tree of a running VM could not be attached. The load then
  // succeeds without watches and without reading anything from the node.
  if (vm->stateNotFromVmdb) {
    QuillonHandle_Unlock(rec);
    return QUILLON_OK;
  }
  VmdbCtx *ctx = rec->vmdbCtx;
  QuillonErrorCode err = QUILLON_OK;
  if (ctx == NULL || rec->vmdbPath == NULL || Vmdb_SetCurrentPath(ctx, rec->vmdbPath) < 0) {
    err = QUILLON_VMDB_ERROR;
  }
  // The watches come before the reads, so a change made between the two is still reported. The
  // lock held here keeps a callback on another thread waiting until the load is done.
  for (const QuillonVMWatch &w : quillonVMWatches) {
    if (err == QUILLON_OK &&
        Vmdb_RegisterCallback(ctx, w.path, w.flags, reinterpret_cast<void *>(w.fn)) < 0) {
      err = QUILLON_VMDB_ERROR;
    }
  }
  // A version that cannot be read is a database error and not an old VM. Of those read, 7 and
  // below are refused and 8 is the first to pass.
  if (err == QUILLON_OK && !(vm->openFlags & QUILLON_VMOPEN_NO_VERSION_CHECK)) {
    int32 version = 0;
    if (Vmdb_GetInt(ctx, "rux/cfgVersion/", &version) < 0) {
      err = QUILLON_VMDB_ERROR;
    } else if (version <= 7) {
      // A metadata file this open made goes again; one that was there stays:
      // it holds the client's metadata and the VM's team, whatever the version.
      if (vm->openFlags & QUILLON_VMOPEN_NEW_METADATA) {
        QuillonFile_DeleteFromDisk(rec->file);
      }
      err = QUILLON_NOT_SUPPORTED_FOR_VM_VERSION;
    }
  }
  if (err == QUILLON_OK) {
    char state[QUILLON_VM_TEXT];
    if (Vmdb_Get(ctx, "rux/execState/val/", state, sizeof state) < 0) {
      err = QUILLON_VMDB_ERROR;
    } else {
      // The three states exclude one another, so a known text clears all three bits before it sets
      // its own: "suspended" turns the POWERED_OFF that the open started with into SUSPENDED. Any
      // other text gives 0 and leaves powerState alone. Bits such as TOOLS_RUNNING are kept in
      // both cases.
      uint32 bits = strcasecmp(state, "poweredOn") == 0    ? QUILLON_VMPOWER_POWERED_ON
                    : strcasecmp(state, "poweredOff") == 0 ? QUILLON_VMPOWER_POWERED_OFF
                    : strcasecmp(state, "suspended") == 0  ? QUILLON_VMPOWER_SUSPENDED
                                                           : 0;
      if (bits != 0) {
        vm->powerState &= ~(QUILLON_VMPOWER_POWERED_ON | QUILLON_VMPOWER_POWERED_OFF |
                            QUILLON_VMPOWER_SUSPENDED);
        vm->powerState |= bits;
      }
    }
  }
  if (err == QUILLON_OK) {
    err = QuillonVM_RefreshDevices(vm);
  }
  // Last of all, because once the commit is started it owns the end of the open, and no later step
  // could report an error of its own.
  if (err == QUILLON_OK && (vm->openFlags & QUILLON_VMOPEN_NEW_METADATA)) {
    err = QuillonVMSaveExtendedConfigName(rec);
    *saveStarted = err == QUILLON_OK && QuillonFile_GetPath(rec->file) != NULL;
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// Looks for a removal anywhere in the list of changes and takes it as the end of the
// unregistration under way. Without such an operation the removal is ignored.
void QuillonVM_OnNodeChanged(QuillonVMState *vm, VmdbChange *changes) {
  Bool removed = FALSE;
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    removed = removed || c->action == VMDB_ACTION_UNSET;
  }
  if (!removed) {
    return;
  }
  QuillonAsyncOp *op = QuillonAsyncOp_Find(vm, QUILLON_OP_VM_HANDLE, NULL);
  if (op == NULL) {
    return;
  }
  // Set before the operation is finished: the completion closes the handle, and the destroy reads
  // this flag to see that host services need not be asked again to let go of the VM.
  vm->unregistered = TRUE;
  QuillonAsyncOp_Finish(QUILLON_OK, op);
}

// --- Registration ------------------------------------------------------------------

// Lets go of the running VM's tree: unmounted (attach bit 4) and its
// connection destroyed (attach bit 2). The mounted paths keep no values.
static void QuillonVMDropRunningDb(QuillonHandleRecord *rec, QuillonVMState *vm,
                                   QuillonHost *host) {
  // The mount goes first because it stands on the connection. Each bit tells how far the attach
  // got, so this also cleans up after one that stopped halfway, and a second call does nothing.
  if ((vm->attachFlags & QUILLON_VMATTACH_MOUNTED) && rec->vmdbCtx != NULL && vm->cnxPath != NULL) {
    VmdbMnt_Unmount(rec->vmdbCtx, vm->cnxPath, NULL, FALSE);
  }
  if ((vm->attachFlags & QUILLON_VMATTACH_CONNECTION) && host != NULL && vm->cnxPath != NULL) {
    VmdbCnx_Destroy(host->db, vm->cnxPath);
  }
  vm->attachFlags &= ~(QUILLON_VMATTACH_MOUNTED | QUILLON_VMATTACH_CONNECTION);
  free(vm->cnxPath);
  vm->cnxPath = NULL;
}

// Attaches the running VM's own tree below the VM's node: a database
// connection to its "rux-vmdb" service through a local daemon, and host
// services mount its subtrees over it. Only a plain connection is used: one
// in TLS has no bare socket to put on the database's pipe. A failure leaves
// nothing behind.
static QuillonErrorCode QuillonVMConnectRunningDb(QuillonHandleRecord *rec, QuillonVMState *vm,
                                                  QuillonHost *host) {
  // Runs in three stages: connect and take the bare socket, wrap it in a pipe with a database
  // connection on it, and have the connection's subtrees mounted at rec->vmdbPath. That path must
  // therefore be set before the call.
  CnxParams *params = Cnx_BuildParams(NULL, 0, NULL, NULL, vm->configPath, "rux-vmdb");
  CnxConnection *cnx = Cnx_AllocConnection();
  int fd = -1;
  if (params != NULL && Cnx_Connect(params, cnx) && !Cnx_UsesSSL(cnx)) {
    // The descriptor is taken over from the connection object, which is freed below while the
    // socket stays in use. Until the pipe has it, each failure has to close it here.
    fd = Cnx_GetFd(cnx, TRUE);
  } else {
    const char *why = params == NULL || cnx == NULL ? "out of memory" : Cnx_GetErrorText(cnx);
    Log("VM %s: no connection to its process's tree: %s\n", vm->configPath,
        why != NULL ? why : "it runs in TLS");
  }
  Cnx_FreeConnection(cnx);
  Cnx_FreeParams(params);
  // A missing descriptor gives -1 here as a failed fcntl does, so one branch handles both. The
  // socket is made non-blocking because the host's poll loop serves it, and a blocking read would
  // stop that loop.
  int fl = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return QUILLON_VMDB_ERROR;
  }
  VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(fd, TRUE), TRUE);
  if (pipe == NULL) {
    close(fd);
    return QUILLON_VMDB_ERROR;
  }
  char cnxPath[VMDB_MAX_PATH];
  VmdbResult r = VmdbCnx_CreateAnon(host->db, VMDB_CNX_MODE_SUB, pipe, host->poll, cnxPath);
  pipe->release(pipe); // the connection holds its own
  if (r < 0) {
    return QUILLON_VMDB_ERROR;
  }
  // Path and bit are recorded as soon as the connection exists, so that QuillonVMDropRunningDb can
  // destroy it if the mount below is refused.
  vm->cnxPath = Util_SafeStrdup(cnxPath);
  vm->attachFlags |= QUILLON_VMATTACH_CONNECTION;
  // "msg" and "mks" must be in this list for the question watches on "msg/" and "mks/msg/" to see
  // what the running process asks. The list ends with NULL.
  static const char *const subtrees[] = {"mks", "guest", "msg", "led", "status", NULL};
  r = VMHS_ConnectVM(host->vmhs, rec->vmdbPath, cnxPath, subtrees);
  if (r < 0) {
    Log("VM %s: host services did not mount its process's tree: %s\n", rec->vmdbPath,
        Vmdb_GetErrorText(r));
    QuillonVMDropRunningDb(rec, vm, host);
    return QUILLON_VMDB_ERROR;
  }
  vm->attachFlags |= QUILLON_VMATTACH_MOUNTED;
  return QUILLON_OK;
}

// Whether the connection to the running VM's tree broke: host services then
// drop it (its node goes) or it reports an error.
static Bool QuillonVMRunningDbBroke(VmdbCtx *ctx, const char *cnxPath) {
  // No path means that there is no connection to watch, which counts as not broken.
  if (cnxPath == NULL) {
    return FALSE;
  }
  int32 code = 0;
  std::string lastError = std::string(cnxPath) + "lastError/";
  // Any of three signs is enough: the node is gone, its error cannot be read, or the error is not
  // 0. The path is joined to "lastError/" without a slash between them, so it has to end in one.
  return Vmdb_IsUnset(ctx, cnxPath) != 0 || Vmdb_GetInt(ctx, lastError.c_str(), &code) < 0 ||
         code != 0;
}

// How often the wait for a running VM's tree looks at its connection.
#define QUILLON_VM_MOUNT_SLICE_MS 100

// Waits for "ruxMounted" within the limit; with a connection path, a break of
// that connection ends the wait at once (*broke).
static QuillonErrorCode QuillonVMWaitMountedOn(QuillonHandleRecord *rec, const char *cnxPath,
                                               Bool *broke) {
  *broke = FALSE;
  // A setting outside 0 to 86400 seconds is replaced by the default, so -1 and 90000 both give it.
  // The upper bound also keeps the milliseconds, at most 86,400,000, within a 32-bit int.
  int32 seconds = Preference_GetInt(QUILLON_VM_MOUNT_TIMEOUT_DEFAULT,
                                    QUILLON_VM_PREF_MOUNT_TIMEOUT);
  if (seconds < 0 || seconds > 24 * 3600) {
    seconds = QUILLON_VM_MOUNT_TIMEOUT_DEFAULT;
  }
  int64 deadline = WaitUntil_NowMs() + (int64)seconds * 1000;
  VmdbResult r = Vmdb_SetCurrentPath(rec->vmdbCtx, rec->vmdbPath);
  while (r >= 0) {
    // In slices, to look at the connection in between.
    int remaining = WaitUntil_RemainingMs(deadline);
    // With a connection to watch and 250 ms left, the waits are 100, 100 and 50 ms; without one, a
    // single wait takes all that remains. A limit of 0 still gets one look at the value, since the
    // time is checked only after the wait.
    int slice = cnxPath != NULL && remaining > QUILLON_VM_MOUNT_SLICE_MS ? QUILLON_VM_MOUNT_SLICE_MS
                                                                         : remaining;
    r = Vmdb_WaitForValue(rec->vmdbCtx, "ruxMounted/", "1", TRUE, slice);
    if (r == VMDB_S_OK) {
      return QUILLON_OK;
    }
    // Checked only after the wait has failed to find the value, so a tree that was mounted counts
    // as mounted even if its connection breaks right afterwards.
    if (QuillonVMRunningDbBroke(rec->vmdbCtx, cnxPath)) {
      *broke = TRUE;
      Log("VM %s: the connection to its process's tree broke before it was mounted.\n",
          rec->vmdbPath);
      return QUILLON_VMDB_ERROR;
    }
    if (WaitUntil_RemainingMs(deadline) <= 0) {
      break;
    }
  }
  Log("VM %s: its tree was not mounted within %d s.\n", rec->vmdbPath, seconds);
  return QUILLON_VMDB_ERROR;
}

// Without a connection path the wait can end only by the mount, an error of the database or the
// time limit, so broke stays FALSE and is not passed on.
QuillonErrorCode QuillonVM_WaitMounted(QuillonHandleRecord *rec) {
  Bool broke = FALSE;
  return QuillonVMWaitMountedOn(rec, NULL, &broke);
}

// Has host services manage the VM, attaches a running process's tree if asked to, gives the handle
// its context and loads the state. The caller completes the open, except when *saveStarted is TRUE
// and the result is QUILLON_OK.
static QuillonErrorCode QuillonVMRegister(QuillonHandleRecord *rec, QuillonVMState *vm,
                                          Bool *saveStarted) {
  QuillonHost *host = QuillonVMHost();
  if (host == NULL || host->vmhs == NULL) {
    return QUILLON_FAIL;
  }
  // The destroy of a registered VM may wait for its node to be removed, so in a standalone library
  // it is left to a worker and does not hold up whichever thread drops the last reference.
  // Embedded there are no workers.
  if (!QuillonLib_IsEmbedded()) {
    rec->flags |= QUILLON_HANDLE_DESTROY_ON_WORKER;
  }
  char vmPath[VMDB_MAX_PATH] = "";
  uint32 manage = (vm->openFlags & QUILLON_VMOPEN_NO_MKS) ? VMHS_MANAGE_NO_MKS : 0;
  VmdbResult r = VMHS_ManageVM(host->vmhs, vm->configPath, manage, 0, vmPath);
  if (r < 0) {
    if (r == QUILLON_VMDB_MESSAGE || r == QUILLON_VMDB_MESSAGE_SHOWN) {
      // The lock is taken only to find out why the VM was refused. If it cannot be had, the VM is
      // in use elsewhere and the caller is told so. Otherwise it is given back at once and the
      // database's own error is reported.
      if (FileLock_Lock(vm->configPath, FALSE) != 1) {
        return QUILLON_FILE_ALREADY_LOCKED;
      }
      FileLock_Unlock(vm->configPath, FALSE);
    }
    return Quillon_ErrorFromVmdb(r);
  }
  // The path has to be in the record before the attach below, which mounts the running VM's tree
  // at it.
  QuillonHandle_Lock(rec);
  free(rec->vmdbPath);
  rec->vmdbPath = Util_SafeStrdup(vmPath);
  QuillonHandle_Unlock(rec);
  Bool attached = FALSE;
  if ((vm->openFlags & QUILLON_VMOPEN_ATTACH_RUNNING) && QuillonVM_ProcessAnswers(vm->configPath)) {
    vm->stateNotFromVmdb = FALSE;
    vm->powerOnOptions = 0;
    vm->powerOn = FALSE;
    attached = QuillonVMConnectRunningDb(rec, vm, host) == QUILLON_OK;
    // A failed attach does not fail the open. The flag makes QuillonVM_LoadVmdbState skip the
    // node, and the power state stays as the open set it.
    vm->stateNotFromVmdb = !attached;
  }
  QuillonErrorCode err = QuillonVM_AttachVmdb(rec, vm, vmPath);
  if (err == QUILLON_OK && attached) {
    Bool broke = FALSE;
    // The two ways to fail differ: a broken connection is undone below and the open goes on
    // without the tree, while a mount that only takes too long keeps its error and fails the open.
    err = QuillonVMWaitMountedOn(rec, vm->cnxPath, &broke);
    if (broke) {
      // The mount failed after all: the open goes on as when the attach did.
      QuillonVMDropRunningDb(rec, vm, host);
      vm->stateNotFromVmdb = TRUE;
      err = QUILLON_OK;
    }
  }
  if (err == QUILLON_OK) {
    err = QuillonVM_LoadVmdbState(rec, vm, saveStarted);
  }
  return err;
}

static void QuillonVMRegisterStart(QuillonAsyncOp *op) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(op->vm, QUILLON_HANDLETYPE_VM, NULL);
  QuillonVMState *vm = static_cast<QuillonVMState *>(op->vmState);
  // The handle may have been closed while the operation was queued. The record is used only if it
  // still holds the very state the operation was made for.
  if (rec == NULL || vm == NULL || rec->privateData != vm) {
    QuillonAsyncOp_Finish(QUILLON_INVALID_ARG, op);
    return;
  }
  Bool saveStarted = FALSE;
  QuillonErrorCode err = QuillonVMRegister(rec, vm, &saveStarted);
  if (err != QUILLON_OK || !saveStarted) {
    QuillonVM_CompleteOpen(vm, err);
  }
  // The operation was made without a completion function or a job, so its own result is plain
  // success. The result of the registration went to the open's job above, or will come there from
  // the commit.
  QuillonAsyncOp_Finish(QUILLON_OK, op);
}

// --- Finishing the open ------------------------------------------------------------

// Records the metadata file's name in the configuration file of a VM that
// host services do not manage.
static QuillonErrorCode QuillonVMWriteExtendedConfigName(QuillonVMState *vm, const char *file) {
  Dictionary *dict = Dictionary_Create();
  QuillonErrorCode err = QUILLON_OK;
  // A configuration that cannot be read and one that cannot be written give different errors. The
  // file is written only after a successful load, so its other entries are kept.
  if (vm->configPath == NULL || !Dictionary_Load(dict, vm->configPath, DICT_LEVEL_SET)) {
    err = QUILLON_CANNOT_READ_VM_CONFIG;
  } else {
    Dictionary_SetStringFmt(dict, QuillonVMBaseName(file), "%s", "extendedConfigFile");
    if (!Dictionary_Write(dict, vm->configPath)) {
      err = QUILLON_FILE_ERROR;
    }
  }
  Dictionary_Free(dict);
  return err;
}

// The last stage of an open whose record is loaded. Normally the registration is queued and ends
// the open later. Offline, host services are left out: the handle is bound to the caller's node if
// one was given, or else a new metadata file's name is written straight into the configuration.
void QuillonVM_FinishOpen(QuillonVMState *vm) {
  QuillonHandleRecord *rec = vm->handle;
  if (!(vm->openFlags & QUILLON_VMOPEN_OFFLINE)) {
    QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_DEFERRED, QuillonVMRegisterStart, NULL,
                                              rec->id, 0);
    QuillonAsyncOp_Queue(op);
    return;
  }
  QuillonErrorCode err = QUILLON_OK;
  Bool saveStarted = FALSE;
  if (vm->pathToBind != NULL) {
    // QuillonVM_AttachVmdb and QuillonVM_LoadVmdbState take this lock again, so it must be one
    // that a thread can take more than once.
    QuillonHandle_Lock(rec);
    rec->flags |= QUILLON_HANDLE_VMDB_LENT;
    // The path is moved out of the state before use, so it is bound once and the destroy does not
    // free it a second time.
    char *path = vm->pathToBind;
    vm->pathToBind = NULL;
    err = QuillonVM_AttachVmdb(rec, vm, path);
    free(path);
    if (err == QUILLON_OK) {
      err = QuillonVM_LoadVmdbState(rec, vm, &saveStarted);
    }
    QuillonHandle_Unlock(rec);
  } else if ((vm->openFlags & QUILLON_VMOPEN_NEW_METADATA) &&
             QuillonFile_GetPath(rec->file) != NULL) {
    err = QuillonVMWriteExtendedConfigName(vm, QuillonFile_GetPath(rec->file));
  }
  if (err != QUILLON_OK || !saveStarted) {
    QuillonVM_CompleteOpen(vm, err);
  }
}

// --- The open ----------------------------------------------------------------------

// A handle found open completes the job at once with the handle (the found
// reference is the open's own, which the job's result takes over). The job is
// completed here rather than handed to the record: an open of that handle that
// is still under way keeps its own job.
static void QuillonVMReuse(QuillonHandle found, uint32 flags, QuillonHandle job) {
  // With QUILLON_VMOPEN_FAIL_IF_OPEN the job ends in an error, yet it is still given the handle
  // that was found.
  QuillonErrorCode err = (flags & QUILLON_VMOPEN_FAIL_IF_OPEN) ? QUILLON_VM_ALREADY_OPEN
                                                               : QUILLON_OK;
  QuillonJob_CompleteWithHandle(job, found, err, QUILLON_PROP_JOB_OPENED_HANDLE, found);
  QuillonHandle_Release(found);
}

// Until the record exists, each failure completes the job directly. Once vm holds the job and the
// open's reference, a failure has to go through QuillonVM_CompleteOpen, which drops both. The
// result, errors included, is reported only through the job.
void QuillonVM_Open(QuillonHandle host, const char *metadataPath, const char *configPath,
                    uint32 flags, const char *vmdbPath, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  if (metadataPath == NULL && configPath == NULL) {
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    return;
  }
  void *hostState = NULL;
  if (QuillonHandle_Lookup(host, QUILLON_HANDLETYPE_HOST, &hostState) == NULL) {
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    return;
  }
  QuillonHost *hostRec = static_cast<QuillonHost *>(hostState);
  // Comes before any path is looked at, because with a proxy the paths belong to the remote host,
  // and QuillonVM_GetMetadataPath would read them on this one.
  if (QuillonRemote_HasProxy(hostRec)) {
    QuillonRemote_OpenVM(hostRec, metadataPath, configPath, flags, job);
    return;
  }

  char metaPath[QUILLON_VM_PATH_MAX];
  QuillonErrorCode err = QuillonVM_GetMetadataPath(configPath, metadataPath, metaPath,
                                                   sizeof metaPath);
  if (err != QUILLON_OK) {
    QuillonJob_Complete(job, 0, err);
    return;
  }
  QuillonHandle found = 0;
  // Open handles are found by the absolute metadata path. Opening a VM by its configuration and
  // opening it by its metadata file therefore lead to the same handle.
  if (QuillonHandle_FindOpenByPath(metaPath, QUILLON_FIND_BY_FILE, QUILLON_HANDLETYPE_VM, &found)) {
    QuillonVMReuse(found, flags, job);
    return;
  }

  QuillonFile *file = NULL;
  int32 kind = 0;
  Bool isNew = FALSE;
  if (QuillonFile_Load(hostRec, metaPath, &file, &kind) != QUILLON_OK) {
    file = NULL;
    // With only a metadata path there is no configuration to make a new file for, so a file that
    // does not load ends the open.
    if (configPath == NULL) {
      QuillonJob_Complete(job, 0, QUILLON_VM_NOT_FOUND);
      return;
    }
    err = QuillonFile_Create(hostRec, metaPath, QUILLON_OBJECT_VM, &file);
    if (err != QUILLON_OK) {
      QuillonJob_Complete(job, 0, err);
      return;
    }
    isNew = TRUE;
    // The flag outlives this call in openFlags: it makes a later stage record the new file's name
    // in the configuration, and the version check delete the file again if the VM is too old.
    flags |= QUILLON_VMOPEN_NEW_METADATA;
  } else if (kind != QUILLON_OBJECT_VM) {
    QuillonFile_Release(file);
    QuillonJob_Complete(job, 0, QUILLON_ERROR_INCORRECT_FILE_TYPE);
    return;
  }

  QuillonHandle id = 0;
  QuillonHandleRecord *rec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_VM, file, NULL, &id);
  QuillonFile_Release(file); // the handle holds its own
  if (rec == NULL) {
    // Only a file made by this call is removed; one that was there before stays.
    if (isNew) {
      unlink(metaPath);
    }
    QuillonJob_Complete(job, 0, QUILLON_TOO_MANY_HANDLES);
    return;
  }
  QuillonVMState *vm = QuillonVMNewState();
  vm->handle = rec;
  vm->openFlags = flags;
  // The state keeps its own reference to the job, because the open may go on long after this call.
  // QuillonVM_CompleteOpen releases it.
  QuillonHandle_AddRef(job);
  vm->openJob = job;
  vm->pathToBind = vmdbPath != NULL ? Util_SafeStrdup(vmdbPath) : NULL;
  QuillonHandle_Lock(rec);
  // Set before the metadata is loaded: the load reads properties through the handle, and the
  // type's slots get at vm by way of this field.
  rec->privateData = vm;
  if (!isNew) {
    err = QuillonVM_LoadFromMetadata(rec, vm, TRUE);
  }
  // A configuration path from the caller wins over the one stored in the metadata. Without one,
  // the stored path must name a file that exists.
  if (err == QUILLON_OK && configPath != NULL) {
    free(vm->configPath);
    vm->configPath = QuillonVMAbsolutePath(configPath);
  } else if (err == QUILLON_OK && (vm->configPath == NULL || !File_Exists(vm->configPath))) {
    err = QUILLON_VM_NOT_FOUND;
  }
  if (err == QUILLON_OK && isNew) {
    err = QuillonVMInitMetadata(rec, vm, configPath);
  }
  // The starting value, which stands until the node's state is read, and for good where it is not
  // read.
  vm->powerState |= QUILLON_VMPOWER_POWERED_OFF;
  QuillonHandle_Unlock(rec);
  if (err != QUILLON_OK) {
    // Called after the unlock, since dropping the open's reference may destroy the record and its
    // lock.
    QuillonVM_CompleteOpen(vm, err);
    return;
  }
  if (flags & QUILLON_VMOPEN_NO_CONNECT) {
    QuillonVM_FinishOpen(vm);
  } else {
    // The connection to the VM process comes first.
    QuillonVM_StartConnect(vm, TRUE);
  }
}

void QuillonVM_OpenFile(QuillonHandle host, const char *metadataPath, const char *configPath,
                        QuillonHandle job) {
  QuillonVM_Open(host, metadataPath, configPath, 0, NULL, job);
}

QuillonErrorCode QuillonVM_BindVmdbPath(QuillonHandle vm, const char *vmdbPath) {
  QuillonHandleRecord *rec = NULL;
  // A null path is turned away before the lock is taken, so the early return has nothing to
  // unlock.
  QuillonVMState *vmState = vmdbPath != NULL ? QuillonVMLock(vm, &rec) : NULL;
  if (vmState == NULL) {
    return QUILLON_INVALID_ARG;
  }
  rec->flags |= QUILLON_HANDLE_VMDB_LENT;
  QuillonErrorCode err = QuillonVM_AttachVmdb(rec, vmState, vmdbPath);
  // Not looked at afterwards, as this call has no job to complete. If a commit was started, its
  // callback ends in QuillonVM_CompleteOpen, which does nothing when no open is waiting.
  Bool saveStarted = FALSE;
  if (err == QUILLON_OK) {
    err = QuillonVM_LoadVmdbState(rec, vmState, &saveStarted);
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// --- The type's slots --------------------------------------------------------------

static QuillonErrorCode QuillonVMGetString(QuillonHandleRecord *rec, int32 id, char **out) {
  // The state can be null, as the slot may be called on a record without one. A known property
  // without a value gives QUILLON_OK and a null *out; any other result is a copy for the caller to
  // free.
  QuillonVMState *vm = static_cast<QuillonVMState *>(rec->privateData);
  const char *value = NULL;
  switch (id) {
  case QUILLON_PROP_VM_URL:
    value = rec->file != NULL ? QuillonFile_GetPath(rec->file) : NULL;
    break;
  case QUILLON_PROP_VM_CONFIG_PATH:
    value = vm != NULL ? vm->configPath : NULL;
    // With a metadata file on disk the configuration is given by its bare name, the form in which
    // the file stores it. Without one there is no folder to relate it to, and the full path is
    // returned.
    if (value != NULL && rec->file != NULL && QuillonFile_GetPath(rec->file) != NULL) {
      value = QuillonVMBaseName(value);
    }
    break;
  case QUILLON_PROP_VM_UPGRADE_ID:
    value = vm != NULL ? vm->upgradeMessageId : NULL;
    break;
  case QUILLON_PROP_VM_UPGRADE_TEXT:
    value = vm != NULL ? vm->upgradeMessageText : NULL;
    break;
  default:
    return QUILLON_INVALID_ARG;
  }
  *out = value != NULL ? Util_SafeStrdup(value) : NULL;
  return QUILLON_OK;
}

static QuillonErrorCode QuillonVMGetInt(QuillonHandleRecord *rec, int32 id, int32 *out) {
  QuillonVMState *vm = static_cast<QuillonVMState *>(rec->privateData);
  // The power state is the only integer kept here. It goes out as the whole bit mask, so a caller
  // must test bits and not compare values.
  if (id != QUILLON_PROP_VM_POWER_STATE || vm == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = (int32)vm->powerState;
  return QUILLON_OK;
}

static QuillonErrorCode QuillonVMClientMetadata(QuillonHandleRecord *rec, QuillonHandle *out) {
  QuillonVMState *vm = static_cast<QuillonVMState *>(rec->privateData);
  if (vm == NULL || vm->clientMetadata == 0) {
    return QUILLON_INVALID_ARG;
  }
  // The caller gets a reference of its own and has to release it.
  QuillonHandle_AddRef(vm->clientMetadata);
  *out = vm->clientMetadata;
  return QUILLON_OK;
}

// Host services let go of the VM and remove its node; the wait for the node's
// removal has a limit, after which the handle goes on without it.
static void QuillonVMUnmanage(QuillonHandleRecord *rec, QuillonHost *host) {
  // The version serves as a sign of the node's presence. It is read before the VM is let go, and
  // the wait then lasts until the value is no longer the one read. If it could not be read there
  // is nothing to compare with, and the wait is skipped.
  char version[QUILLON_VM_TEXT];
  Bool read = Vmdb_SetCurrentPath(rec->vmdbCtx, rec->vmdbPath) >= 0 &&
              Vmdb_Get(rec->vmdbCtx, "rux/cfgVersion/", version, sizeof version) >= 0;
  VMHS_UnmanageVM(host->vmhs, rec->vmdbPath, TRUE);
  if (read && Vmdb_WaitForValue(rec->vmdbCtx, "rux/cfgVersion/", version, FALSE,
                                QUILLON_VM_REMOVAL_TIMEOUT_MS) != 0) {
    Log("VM %s: its node was not removed within %d ms.\n", rec->vmdbPath,
        QUILLON_VM_REMOVAL_TIMEOUT_MS);
  }
}

// Frees the state of a VM handle or of a working copy. The database work comes first, while
// context, path and connection are still there; the handles and strings the state owns follow.
static void QuillonVMDestroyData(void *privateData) {
  QuillonVMState *vm = static_cast<QuillonVMState *>(privateData);
  QuillonHandleRecord *rec = vm->handle;
  QuillonHost *host = QuillonVMHost();
  if (vm->channelOps != NULL && vm->channelOps->close != NULL) {
    vm->channelOps->close(vm);
  }
  // Removed before the VM is unmanaged, so that the removal of its node does not call back into a
  // state that is being taken apart.
  QuillonVMRemoveWatches(rec);
  // Host services are asked to let go only by the handle that had them manage the VM: not by a
  // working copy, not after an unregistration that already removed the node, and not for an
  // offline open, which never registered.
  if (!vm->unregistered && rec->vmdbPath != NULL && rec->vmdbCtx != NULL && !rec->isWorkingCopy &&
      host != NULL && host->vmhs != NULL && !(vm->openFlags & QUILLON_VMOPEN_OFFLINE)) {
    QuillonVMUnmanage(rec, host);
  }
  if (rec->editState == QUILLON_EDIT_EDITING) {
    QuillonVM_EndCfgCommand(rec);
  }
  // A working copy leaves the socket open, for it belongs to the VM being edited.
  if (!rec->isWorkingCopy && vm->processSocket >= 0) {
    close(vm->processSocket);
  }
  vm->processSocket = -1;
  vm->powerState &= ~QUILLON_VMPOWER_POWERED_ON;
  MKSInterface_Destroy(vm->mks);
  vm->mks = NULL;
  QuillonVMDropRunningDb(rec, vm, host);
  if (vm->clientMetadata != 0) {
    // Closed before it is released: the release drops only the VM's own reference, and clients may
    // hold others from QuillonVMClientMetadata. The devices below are treated alike.
    QuillonHandle_Close(vm->clientMetadata);
    QuillonHandle_Release(vm->clientMetadata);
  }
  QuillonScriptList_Free(&vm->scripts);
  for (int32 i = 0; i < vm->deviceCount; i++) {
    QuillonHandle_Close(vm->devices[i]);
    QuillonHandle_Release(vm->devices[i]);
  }
  QuillonVM_FreeQuestions(vm);
  // QuillonVM_CompleteOpen sets this to 0 when it releases the job, so the reference is not
  // dropped twice.
  QuillonHandle_Release(vm->openJob);
  free(vm->devices);
  free(vm->configPath);
  free(vm->pathToBind);
  free(vm->opString);
  free(vm->upgradeMessageId);
  free(vm->upgradeMessageText);
  free(vm->cnxPath);
  free(vm);
}

QuillonHandleOps QuillonVMInt_TypeOps(void) {
  // Slots not set here stay null.
  QuillonHandleOps ops = {};
  ops.getString = QuillonVMGetString;
  ops.getInt = QuillonVMGetInt;
  ops.reload = QuillonVM_Reload;
  ops.beginEdit = QuillonVM_BeginEditHook;
  ops.discard = QuillonVM_DiscardEditHook;
  ops.destroy = QuillonVMDestroyData;
  ops.commit = QuillonVM_CommitHook;
  ops.clientMetadata = QuillonVMClientMetadata;
  return ops;
}

// --- Unregistration ----------------------------------------------------------------

static QuillonErrorCode QuillonVMFinishUnregister(QuillonHandleRecord *rec, QuillonVMState *vm,
                                                  int32 options) {
  // The configuration is read before anything is deleted, because its version decides how the VM's
  // files go. If it cannot be loaded, the call fails with nothing removed. A file without a
  // version counts as 0 and takes the way for old VMs.
  Dictionary *dict = Dictionary_Create();
  Bool loaded = vm->configPath != NULL && Dictionary_Load(dict, vm->configPath, DICT_LEVEL_SET);
  int32 version = loaded ? Dictionary_GetIntFmt(dict, 0, "%s", "config.version") : 0;
  Dictionary_Free(dict);
  if (!loaded) {
    return QUILLON_FAIL;
  }
  // The metadata file goes in any case; the option decides only about the VM's own files.
  QuillonFile_DeleteFromDisk(rec->file);
  QuillonErrorCode err = QUILLON_OK;
  if (options & QUILLON_VMUNREGISTER_DELETE_FILES) {
    if (version < 8) {
      err = QuillonLegacyVM_DeleteFiles(vm->configPath) < 0 ? QUILLON_VMDB_ERROR : QUILLON_OK;
    } else {
      char *parent = NULL;
      SnapshotError serr = Snapshot_DeleteVM(vm->configPath, &parent);
      free(parent);
      err = serr.code == SNAPSHOT_SUCCESS ? QUILLON_OK : QUILLON_INVALID_ARG;
    }
  }
  // After a failed deletion the path and the scripts are kept, so the handle, which then stays
  // open, still knows its configuration.
  if (err == QUILLON_OK) {
    free(vm->configPath);
    vm->configPath = NULL;
    QuillonScriptList_Free(&vm->scripts);
  }
  return err;
}

static void QuillonVMUnregisterCompletion(QuillonErrorCode error, QuillonAsyncOp *op,
                                          QuillonHandle job) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(op->vm, QUILLON_HANDLETYPE_VM, NULL);
  QuillonVMState *vm = static_cast<QuillonVMState *>(op->vmState);
  // Reached from the node's removal or straight from the start function. The files are touched
  // only if the record still holds the state the operation was made for.
  if (error == QUILLON_OK && rec != NULL && vm != NULL && rec->privateData == vm) {
    error = QuillonVMFinishUnregister(rec, vm, op->number1);
  }
  // The job is completed before the handle is closed, so that the handle it names is still open at
  // that moment.
  QuillonJob_Complete(job, op->vm, error);
  if (error == QUILLON_OK && rec != NULL) {
    QuillonHandle_Close(op->vm);
  }
}

static void QuillonVMUnregisterStart(QuillonAsyncOp *op) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(op->vm, QUILLON_HANDLETYPE_VM, NULL);
  QuillonHost *host = QuillonVMHost();
  if (rec == NULL) {
    QuillonAsyncOp_Finish(QUILLON_INVALID_ARG, op);
    return;
  }
  // Held across the call to host services, so a node change reported on another thread waits until
  // this function has let go of the record.
  QuillonHandle_Lock(rec);
  rec->flags |= QUILLON_HANDLE_CLOSING;
  Bool managed = host != NULL && host->vmhs != NULL && rec->vmdbPath != NULL &&
                 VMHS_UnmanageVM(host->vmhs, rec->vmdbPath, TRUE) == 0;
  QuillonHandle_Unlock(rec);
  // Without host services, without a node, or when they refuse, no removal will be reported, so
  // the operation has to be finished here.
  if (!managed) {
    QuillonAsyncOp_Finish(QUILLON_OK, op);
  }
  // Otherwise the node's removal finishes it (QuillonVM_OnNodeChanged).
}

void QuillonVM_Unregister(QuillonHandle vm, int32 options, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  QuillonHandleRecord *rec = NULL;
  QuillonVMState *vmState = QuillonVMLock(vm, &rec);
  if (vmState == NULL) {
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    return;
  }
  // Any of these bits refuses the unregistration, the passing states included. A VM that is
  // powered off or suspended goes through.
  uint32 running = vmState->powerState & (QUILLON_VMPOWER_POWERING_OFF |
                                          QUILLON_VMPOWER_POWERING_ON | QUILLON_VMPOWER_POWERED_ON |
                                          QUILLON_VMPOWER_SUSPENDING | QUILLON_VMPOWER_RESETTING);
  QuillonHandle_Unlock(rec);
  if (running != 0) {
    QuillonJob_Complete(job, vm, QUILLON_VM_IS_RUNNING);
    return;
  }
  // The type matters: QuillonVM_OnNodeChanged finds the waiting operation by QUILLON_OP_VM_HANDLE.
  // The options travel in number1 to the completion.
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_VM_HANDLE, QuillonVMUnregisterStart,
                                            QuillonVMUnregisterCompletion, vm, job);
  op->number1 = options;
  QuillonAsyncOp_Queue(op);
}

// --- Creation ----------------------------------------------------------------------

void QuillonVM_Create(QuillonHandle host, QuillonHandle description, uint32 flags,
                      QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  char *configPath = NULL;
  // The configuration path is the one property that must be given. A list that has it but no value
  // for it is refused in the same way.
  QuillonErrorCode err = QuillonPropertyList_GetProperties(description, QUILLON_PROP_VM_CONFIG_PATH,
                                                           &configPath, 0);
  if (err != QUILLON_OK || configPath == NULL) {
    free(configPath);
    QuillonJob_Complete(job, 0, QUILLON_MISSING_REQUIRED_PROPERTY);
    return;
  }
  int32 cfgVersion = 8;
  int32 hwVersion = 4;
  if (QuillonPropertyList_GetProperties(description, QUILLON_PROP_VM_CFG_VERSION, &cfgVersion, 0) !=
      QUILLON_OK) {
    // Set again after a failed read, so that nothing the call may have left in the variable is
    // used.
    cfgVersion = 8;
  }
  if (QuillonPropertyList_GetProperties(description, QUILLON_PROP_VM_HW_VERSION, &hwVersion, 0) !=
      QUILLON_OK) {
    hwVersion = 4;
  }
  err = QuillonHostAgent_CreateVM(configPath, cfgVersion, hwVersion);
  if (err != QUILLON_OK) {
    free(configPath);
    QuillonJob_Complete(job, 0, err);
    return;
  }
  // The open takes over the job and completes it. There is no process to connect to for a VM just
  // made, hence QUILLON_VMOPEN_NO_CONNECT. The open makes its own copy of the path, which can be
  // freed right after.
  QuillonVM_Open(host, NULL, configPath, flags | QUILLON_VMOPEN_NO_CONNECT, NULL, job);
  free(configPath);
}

void QuillonVM_CreateByPath(QuillonHandle host, const char *configPath, QuillonHandle job) {
  QuillonHandle description = 0;
  QuillonErrorCode err = QuillonPropertyList_CreateWithProperties(
      &description, QUILLON_PROP_VM_CONFIG_PATH, configPath, 0);
  if (err != QUILLON_OK) {
    QuillonJob_Complete(job, 0, err);
    return;
  }
  QuillonVM_Create(host, description, 0, job);
  // Can be released at once, because QuillonVM_Create reads all it needs from the list before it
  // returns.
  QuillonHandle_Release(description);
}

// --- Team membership ---------------------------------------------------------------

QuillonErrorCode QuillonVM_SetTeamMembership(QuillonHandle copy, Bool inTeam, const char *teamPath,
                                             const char *teamId) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(copy, QUILLON_HANDLETYPE_VM, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // Membership is changed only in a working copy, so it takes effect with the commit and goes away
  // with a discard.
  if (!rec->isWorkingCopy) {
    return QUILLON_HANDLE_NOT_EDITING;
  }
  QuillonHandle_Lock(rec);
  // A VM that leaves its team, or has no team id, gets the text "NONE" instead of losing the
  // entry.
  QuillonErrorCode err = QuillonFile_SetString(rec->file, rec->fileNode, "VMTeamId", 0,
                                               inTeam && teamId != NULL ? teamId : "NONE");
  if (err == QUILLON_OK) {
    err = teamPath != NULL
              ? QuillonFile_SetString(rec->file, rec->fileNode, "ParentVMTeamPathName", 0, teamPath)
              : QuillonFile_RemoveChildren(rec->file, rec->fileNode, "ParentVMTeamPathName");
    // Removing a parent path that was never there is no error.
    if (err == QUILLON_NOT_FOUND) {
      err = QUILLON_OK;
    }
  }
  if (err == QUILLON_OK && rec->commandPath != NULL) {
    err = QuillonHandle_SetBoolProperty(rec, NULL, QUILLON_PROP_VM_IN_TEAM, inTeam);
  }
  QuillonHandle_Unlock(rec);
  return err;
}

QuillonErrorCode QuillonVM_SetParentTeamPath(QuillonHandle vm, const char *teamPath,
                                             const char *teamId, const char *vmId, Bool *changed) {
  // *changed tells whether the VM is the one meant, not whether something was written: it stays
  // TRUE when the path was already right, and turns FALSE only when a given id differs from the
  // stored one.
  if (changed == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *changed = TRUE;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  // During an edit the working copy is the one read and written, so the edit's commit does not
  // bring the old path back.
  QuillonHandleRecord *target = rec->workingCopy != NULL ? rec->workingCopy : rec;
  QuillonErrorCode err = QUILLON_OK;
  const int32 ids[2] = {QUILLON_PROP_VM_ID, QUILLON_PROP_VM_TEAM_ID};
  const char *given[2] = {vmId, teamId};
  // An id given as NULL is not checked, and the first mismatch ends the loop. With a matching VM
  // id but team id "t1" given against a stored "t2", the second pass sets *changed to FALSE and
  // the path below is left alone.
  for (int i = 0; i < 2 && err == QUILLON_OK && *changed; i++) {
    if (given[i] == NULL) {
      continue;
    }
    char *value = NULL;
    err = QuillonHandle_GetStringProperty(target, ids[i], &value);
    if (err == QUILLON_OK && (value == NULL || strcmp(value, given[i]) != 0)) {
      *changed = FALSE;
    }
    free(value);
  }
  if (err == QUILLON_OK && *changed) {
    char *current = NULL;
    QuillonHandle_GetStringProperty(target, QUILLON_PROP_VM_PARENT_TEAM, &current);
    Bool same = current != NULL && teamPath != NULL && strcmp(current, teamPath) == 0;
    free(current);
    // A path that is already stored is not written again, which spares the file a save.
    if (!same) {
      err = QuillonFile_SetString(target->file, target->fileNode, "ParentVMTeamPathName", 0,
                                  teamPath);
      if (err == QUILLON_OK) {
        err = QuillonFile_Save(target->file);
      }
    }
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// Reads the team's file directly, without opening a team handle, and answers two separate
// questions: whether the team ids agree and whether the team lists this VM. Both answers are FALSE
// on an error, and a missing id or list gives FALSE without an error.
QuillonErrorCode QuillonVM_CheckTeamLink(QuillonHandleRecord *rec, const char *teamPath,
                                         Bool *idMatches, Bool *listed) {
  *idMatches = FALSE;
  *listed = FALSE;
  QuillonFile *team = NULL;
  int32 kind = 0;
  QuillonErrorCode err = QuillonFile_Load(QuillonVMHost(), teamPath, &team, &kind);
  if (err != QUILLON_OK) {
    return err;
  }
  if (kind != QUILLON_OBJECT_VMTEAM) {
    QuillonFile_Release(team);
    return QUILLON_ERROR_INCORRECT_FILE_TYPE;
  }
  char *vmId = NULL;
  char *teamId = NULL;
  QuillonHandle_GetStringProperty(rec, QUILLON_PROP_VM_ID, &vmId);
  QuillonHandle_GetStringProperty(rec, QUILLON_PROP_VM_TEAM_ID, &teamId);
  ulm::NodeLib::Node *group = NULL;
  err = QuillonFile_GetGroup(team, NULL, "VMTeam", 0, &group);
  if (err == QUILLON_OK) {
    char *id = NULL;
    if (QuillonFile_GetString(team, group, "VMTeamId", 0, &id) == QUILLON_OK) {
      *idMatches = id != NULL && teamId != NULL && strcmp(id, teamId) == 0;
    }
    free(id);
    ulm::NodeLib::Node *list = NULL;
    if (QuillonFile_GetGroup(team, group, "VMList", 0, &list) == QUILLON_OK) {
      int32 n = QuillonFile_CountChildren(team, list, "VM");
      // Stops at the first entry with the VM's id. An entry that cannot be read counts as no
      // match, and the search goes on.
      for (int32 i = 0; i < n && !*listed; i++) {
        ulm::NodeLib::Node *entry = NULL;
        char *entryId = NULL;
        if (QuillonFile_GetGroup(team, list, "VM", i, &entry) == QUILLON_OK &&
            QuillonFile_GetString(team, entry, "VMId", 0, &entryId) == QUILLON_OK) {
          *listed = entryId != NULL && vmId != NULL && strcmp(entryId, vmId) == 0;
        }
        free(entryId);
      }
    }
  }
  free(vmId);
  free(teamId);
  QuillonFile_Release(team);
  return err;
}

// The mask chooses the checks: only configuration and power edits need a VM that is not running,
// all three kinds need writable files, and only a configuration edit needs the database and a
// recent version. The first failure is the one reported.
QuillonErrorCode QuillonVM_CheckEditable(QuillonHandle vm, uint32 mask) {
  QuillonHandleRecord *rec = NULL;
  QuillonVMState *vmState = QuillonVMLock(vm, &rec);
  if (vmState == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonErrorCode err = QUILLON_OK;
  if ((mask & (QUILLON_VMEDIT_CONFIG | QUILLON_VMEDIT_POWER)) &&
      (vmState->powerState & (QUILLON_VMPOWER_POWERING_OFF | QUILLON_VMPOWER_POWERING_ON |
                              QUILLON_VMPOWER_POWERED_ON | QUILLON_VMPOWER_QUESTION))) {
    err = QUILLON_VM_IS_RUNNING;
  }
  if (err == QUILLON_OK &&
      (mask & (QUILLON_VMEDIT_CONFIG | QUILLON_VMEDIT_POWER | QUILLON_VMEDIT_FILES))) {
    // The configuration is tested for existence before write access, so a missing file and a
    // protected one give different errors. The metadata file is tested last.
    if (vmState->configPath == NULL ||
        FileIO_Access(vmState->configPath, FILEIO_ACCESS_EXISTS) != FILEIO_SUCCESS) {
      err = QUILLON_FILE_NOT_FOUND;
    } else if (FileIO_Access(vmState->configPath, FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
      err = QUILLON_FILE_ACCESS_ERROR;
    } else {
      err = QuillonFile_CheckAccess(rec->file, FILEIO_ACCESS_WRITE);
    }
  }
  if (err == QUILLON_OK && (mask & QUILLON_VMEDIT_CONFIG)) {
    int32 cfgVersion = 0;
    int32 hwVersion = 0;
    // Both versions come from the VM's node, so a handle without a database context cannot pass
    // for a configuration edit. Hardware 4 with configuration 8 is the lowest pair accepted; 3
    // with 8 and 4 with 7 are both refused.
    if (rec->vmdbCtx == NULL || Vmdb_SetCurrentPath(rec->vmdbCtx, rec->vmdbPath) < 0 ||
        Vmdb_GetInt(rec->vmdbCtx, "rux/cfgVersion/", &cfgVersion) < 0 ||
        Vmdb_GetInt(rec->vmdbCtx, "rux/hwVersion/", &hwVersion) < 0) {
      err = QUILLON_VMDB_ERROR;
    } else if (hwVersion <= 3 || cfgVersion < 8) {
      err = QUILLON_NOT_SUPPORTED_FOR_VM_VERSION;
    }
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// --- Power state and the small calls -----------------------------------------------

// A power off or suspend that ended: its busy bit goes and, unless the
// operation leaves the state to the database (option 8), the state becomes
// the final one.
static void QuillonVMPowerSettled(QuillonVMState *vm, uint32 busy, uint32 options, uint32 final) {
  // With options 0, a VM that is POWERED_ON, POWERING_OFF and TOOLS_RUNNING ends as POWERED_OFF
  // alone. With option 8 only POWERING_OFF goes, and POWERED_ON stays until the watch on the
  // node's state changes it.
  vm->powerState &= ~busy;
  if (!(options & 8)) {
    vm->powerState &= ~(busy | QUILLON_VMPOWER_POWERED_ON | QUILLON_VMPOWER_TOOLS_RUNNING |
                        QUILLON_VMPOWER_QUESTION);
    vm->powerState |= final;
  }
}

void QuillonVM_UpdatePowerState(QuillonVMState *vm, const QuillonAsyncOp *op, uint32 replyFlags,
                                Bool replyFailed, Bool *notify) {
  *notify = FALSE;
  QuillonHandle_Lock(vm->handle);
  if (!replyFailed) {
    // For these operations number1 holds the options the caller gave.
    uint32 options = (uint32)op->number1;
    switch (op->type) {
    case QUILLON_OP_POWER_OFF:
      QuillonVMPowerSettled(vm, QUILLON_VMPOWER_POWERING_OFF, options, QUILLON_VMPOWER_POWERED_OFF);
      break;
    case QUILLON_OP_SUSPEND:
      QuillonVMPowerSettled(vm, QUILLON_VMPOWER_SUSPENDING, options, QUILLON_VMPOWER_SUSPENDED);
      break;
    case QUILLON_OP_RESET:
      vm->powerState &= ~QUILLON_VMPOWER_RESETTING;
      break;
    case QUILLON_OP_POWER_ON:
      vm->powerState &= ~QUILLON_VMPOWER_POWERING_ON;
      vm->powerState |= QUILLON_VMPOWER_POWERED_ON;
      break;
    default:
      break;
    }
    // A notification is wanted only for a power off or suspend with neither option 1 nor option 4,
    // whose reply does not have bit 1 set. So options 8 with reply flags 0 gives TRUE, and options
    // 5 gives FALSE.
    if ((op->type == QUILLON_OP_POWER_OFF || op->type == QUILLON_OP_SUSPEND) &&
        !(options & (1 | 4)) && !(replyFlags & 1)) {
      *notify = TRUE;
    }
  }
  QuillonHandle_Unlock(vm->handle);
}

QuillonErrorCode QuillonVM_SetUpgradeMessage(QuillonHandle vm, const char *id, const char *text) {
  QuillonHandleRecord *rec = NULL;
  QuillonVMState *vmState = QuillonVMLock(vm, &rec);
  if (vmState == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // Both texts are replaced together, so an id never stays with another message's text. NULL
  // clears its part, and the strings are copied, so the caller keeps its own.
  free(vmState->upgradeMessageId);
  free(vmState->upgradeMessageText);
  vmState->upgradeMessageId = id != NULL ? Util_SafeStrdup(id) : NULL;
  vmState->upgradeMessageText = text != NULL ? Util_SafeStrdup(text) : NULL;
  QuillonHandle_Unlock(rec);
  return QUILLON_OK;
}

// The pointer leads into the state itself and is valid only as long as the handle's state is; the
// caller must not free it.
QuillonScriptList *QuillonVM_GetScriptList(QuillonVMState *vm) {
  return &vm->scripts;
}
