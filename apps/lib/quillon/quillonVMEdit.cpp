// A VM's configuration edits: the working copy's hooks, which collect every
// value set through the copy into one "setCfgState" command below the VM's
// node (inside the copy's transaction) and send it with the commit, the
// command's status that continues the commit, the reload of the edited VM,
// and the clean-up that gives a VM cloned from a snapshot a metadata file of
// its own.
//
// The command: "cmd/##<n>/op" = "setCfgState", with "op/setCfgState/in/val/"
// holding "generationNo" (the VM's at begin-edit time) and the values set.
// Host services set its "status" to "done" or "error"; the command element is
// removed here when that status is seen, or when the copy goes while editing.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHost.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/dict/dictionary.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshot.h"
#include "lib/user/log.h"
#include "lib/uuid/uuid.h"

#define QUILLON_VM_STATUS_TEXT 64
// Adapters the clone clean-up looks at.
#define QUILLON_VM_CLONE_ADAPTERS 4

// --- Begin, commit, status ---------------------------------------------------------

// The command element of a copy's command path ("<elem>op/setCfgState/").
static Bool QuillonVMEditCommandElement(const char *commandPath, char *elem) {
  // Two steps up: for "/vm/#1/cmd/##7/op/setCfgState/" the first parent is ".../##7/op/" and the
  // second ".../##7/", the element that holds both "op/" and "status/". Both buffers must take
  // VMDB_MAX_PATH characters.
  char op[VMDB_MAX_PATH];
  return VmdbPath_GetParent(commandPath, op) >= 0 && VmdbPath_GetParent(op, elem) >= 0;
}

// The command, opened on the copy's context (which holds the transaction).
static QuillonErrorCode QuillonVMEditOpenCommand(QuillonHandleRecord *copy, QuillonVMState *vm) {
  VmdbCtx *ctx = copy->vmdbCtx;
  // The relative paths below, "cmd/##" among them, resolve against the VM's node, so the context
  // has to stand there first.
  if (Vmdb_SetCurrentPath(ctx, copy->vmdbPath) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  // The clone takes over the current path, so "rux/cfgState/..." is read below the VM's node. It
  // stays NULL when the cloning fails, hence the test before it is freed.
  VmdbCtx *reader = NULL;
  Bool read = Vmdb_CloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH,
                            &reader) >= 0 &&
              Vmdb_GetInt(reader, "rux/cfgState/val/generationNo/", &vm->generationNo) >= 0;
  if (reader != NULL) {
    Vmdb_FreeCtx(reader);
  }
  if (!read) {
    return QUILLON_VMDB_ERROR;
  }
  char rel[VMDB_MAX_PATH];
  char elem[VMDB_MAX_PATH];
  char command[VMDB_MAX_PATH];
  // The order matters: the new element's name is relative to the VM's node, so it is made absolute
  // before the current path moves. The context is left standing at "op/setCfgState/", which is why
  // "in/val/generationNo/" below lands inside the command.
  if (Vmdb_NewArrayIndex(ctx, "cmd/##", rel) < 0 || Vmdb_GetAbsPath(ctx, rel, elem) < 0 ||
      Vmdb_SetCurrentPath(ctx, elem) < 0 || Vmdb_Set(ctx, "op/", "setCfgState") < 0 ||
      Vmdb_GetAbsPath(ctx, "op/setCfgState/", command) < 0 ||
      Vmdb_SetCurrentPath(ctx, command) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  // Stored before the callback is registered, so that QuillonVM_EndCfgCommand can find and remove
  // the element even when one of the next calls fails.
  free(copy->commandPath);
  copy->commandPath = Util_SafeStrdup(command);
  std::string status = std::string(elem) + "status/";
  if (Vmdb_RegisterCallback(ctx, status.c_str(), VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST,
                            reinterpret_cast<void *>(QuillonVM_OnCfgStatus)) < 0 ||
      Vmdb_SetInt(ctx, "in/val/generationNo/", vm->generationNo) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  return QUILLON_OK;
}

// Gives the copy a state of its own: plain values and strings from the edited VM, the rest loaded
// again, then the command and the devices' working copies. On an error nothing is undone here;
// what was made so far stays attached to the copy.
QuillonErrorCode QuillonVM_BeginEditHook(QuillonHandleRecord *edited, QuillonHandleRecord *copy) {
  QuillonVMState *src = static_cast<QuillonVMState *>(edited->privateData);
  if (src == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // Zeroed memory keeps a half-built state usable: no devices, a count of 0 and no client
  // metadata, which QuillonVM_DiscardEditHook passes over.
  QuillonVMState *vm = static_cast<QuillonVMState *>(Util_SafeCalloc(1, sizeof *vm));
  vm->handle = copy;
  vm->openFlags = src->openFlags;
  vm->powerState = src->powerState;
  vm->attachFlags = src->attachFlags;
  vm->powerOnOptions = src->powerOnOptions;
  vm->powerOn = src->powerOn;
  // Duplicated, so that the edited VM and its copy each own their strings and one can go before
  // the other.
  vm->upgradeMessageId = src->upgradeMessageId != NULL ? Util_SafeStrdup(src->upgradeMessageId)
                                                       : NULL;
  vm->upgradeMessageText = src->upgradeMessageText != NULL
                               ? Util_SafeStrdup(src->upgradeMessageText)
                               : NULL;
  vm->processSocket = src->processSocket;
  QuillonHandle_Lock(copy);
  // Attached before the steps that can fail, because the discard hook finds the state through
  // privateData.
  copy->privateData = vm;
  QuillonErrorCode err = QuillonScriptList_CopyForEdit(&src->scripts, &vm->scripts);
  // Callbacks on this context carry the copy's handle id. It is set before
  // QuillonVMEditOpenCommand registers the status callback.
  if (err == QUILLON_OK && copy->vmdbCtx != NULL &&
      Vmdb_SetCtxParam(copy->vmdbCtx, VMDB_P_CALLBACK_CTX, (UPtr)copy->id) < 0) {
    err = QUILLON_VMDB_ERROR;
  }
  if (err == QUILLON_OK) {
    err = QuillonVM_LoadFromMetadata(copy, vm, FALSE);
  }
  // Linked when both sides have client metadata; with one missing there is nothing to pair, and
  // the edit goes on without a link.
  if (err == QUILLON_OK && src->clientMetadata != 0 && vm->clientMetadata != 0) {
    err = QuillonHandle_LinkWorkingCopy(src->clientMetadata, vm->clientMetadata);
  }
  // Without a node no command is made and commandPath stays NULL, which QuillonVM_CommitHook takes
  // to mean that there is nothing to send.
  if (err == QUILLON_OK && copy->vmdbCtx != NULL && copy->vmdbPath != NULL) {
    err = QuillonVMEditOpenCommand(copy, vm);
  }
  // The copy's array has the same length and order as the source's, so index i means the same
  // device in both. A device that cannot be edited does not fail the VM's edit.
  if (err == QUILLON_OK && src->deviceCount > 0) {
    vm->devices =
        static_cast<QuillonHandle *>(Util_SafeCalloc(src->deviceCount, sizeof *vm->devices));
    vm->deviceCount = src->deviceCount;
    for (int32 i = 0; i < src->deviceCount; i++) {
      if (QuillonHandle_BeginEdit(src->devices[i], 0, &vm->devices[i]) != QUILLON_OK) {
        vm->devices[i] = 0; // an empty entry, skipped
      }
    }
  }
  QuillonHandle_Unlock(copy);
  return err;
}

// Tells the caller through *async whether the commit is finished. TRUE means it is still under way
// and QuillonVM_OnCfgStatus will continue it with QuillonHandle_RunCommit; on an error or with
// nothing to send it stays FALSE.
QuillonErrorCode QuillonVM_CommitHook(QuillonHandleRecord *copy, Bool flag, Bool *async) {
  *async = FALSE;
  if (copy->privateData == NULL) {
    return QUILLON_INVALID_ARG;
  }
  if (!flag || copy->vmdbCtx == NULL || copy->commandPath == NULL) {
    return QUILLON_OK; // no node: the metadata file is all there is
  }
  // Ending the transaction with TRUE releases the command together with the values collected in
  // it, so host services see them at one time and not one by one.
  if (Vmdb_EndTransaction(copy->vmdbCtx, TRUE) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  *async = TRUE; // the command's status continues the commit
  return QUILLON_OK;
}

void QuillonVM_OnCfgStatus(QuillonVMState *vm, VmdbChange *changes) {
  QuillonHandleRecord *copy = vm->handle;
  // commandPath is NULL once the command has ended, so a status change that arrives late cannot
  // continue the same commit twice.
  if (copy->vmdbCtx == NULL || copy->commandPath == NULL) {
    return;
  }
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    char status[QUILLON_VM_STATUS_TEXT];
    // Removed or unreadable entries are skipped. A status that is neither "done" nor "error" also
    // changes nothing, and the command stays open for a later change.
    if (c->action == VMDB_ACTION_UNSET || c->path == NULL ||
        Vmdb_Get(copy->vmdbCtx, c->path, status, sizeof status) < 0) {
      continue;
    }
    Bool done = strcasecmp(status, "done") == 0;
    if (done || strcasecmp(status, "error") == 0) {
      // The command is taken down before the commit continues, so commandPath is already NULL when
      // QuillonHandle_RunCommit runs. The return right after it leaves the copy and the rest of
      // the list untouched.
      QuillonVM_EndCfgCommand(copy);
      QuillonHandle_RunCommit(copy, done ? QUILLON_OK : QUILLON_VMDB_ERROR);
      return;
    }
  }
}

// May be called again: the first call clears commandPath, and a later one returns at once.
void QuillonVM_EndCfgCommand(QuillonHandleRecord *rec) {
  if (rec->vmdbCtx == NULL || rec->commandPath == NULL) {
    return;
  }
  char elem[VMDB_MAX_PATH];
  if (QuillonVMEditCommandElement(rec->commandPath, elem)) {
    std::string status = std::string(elem) + "status/";
    // The callback goes before the element does, so that removing the element is not reported as a
    // change of its status.
    Vmdb_UnregisterCallback(rec->vmdbCtx, status.c_str(),
                            reinterpret_cast<void *>(QuillonVM_OnCfgStatus));
    Vmdb_LocalArrayUnset(rec->vmdbCtx, elem, FALSE);
  }
  // Freed last, since the element's path is derived from it, and freed even when that derivation
  // fails.
  free(rec->commandPath);
  rec->commandPath = NULL;
}

// --- Reload and discard ------------------------------------------------------------

QuillonErrorCode QuillonVM_Reload(QuillonHandleRecord *edited, QuillonHandle *extra) {
  if (extra != NULL) {
    *extra = 0;
  }
  QuillonVMState *vm = static_cast<QuillonVMState *>(edited->privateData);
  if (vm == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // Cleared as well as freed, so that a load that fails early leaves no pointer to freed memory
  // behind.
  free(vm->configPath);
  vm->configPath = NULL;
  QuillonErrorCode err = QuillonVM_LoadFromMetadata(edited, vm, TRUE);
  if (err == QUILLON_OK) {
    err = QuillonVM_RefreshDevices(vm);
  }
  return err;
}

// Takes the copy apart step by step and carries on after an error; the first error met is the one
// returned.
QuillonErrorCode QuillonVM_DiscardEditHook(QuillonHandleRecord *copy) {
  QuillonVMState *vm = static_cast<QuillonVMState *>(copy->privateData);
  if (vm == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonErrorCode result = QUILLON_OK;
  for (int32 i = 0; i < vm->deviceCount; i++) {
    if (vm->devices[i] == 0) {
      continue;
    }
    QuillonErrorCode err = QuillonHandle_DiscardEdit(vm->devices[i]);
    if (result == QUILLON_OK) {
      result = err;
    }
    // Released whether or not its discard succeeded, since the array holding the handle is freed
    // next.
    QuillonHandle_Release(vm->devices[i]);
  }
  free(vm->devices);
  vm->devices = NULL;
  vm->deviceCount = 0;
  if (vm->clientMetadata != 0) {
    QuillonErrorCode err = QuillonHandle_DiscardEdit(vm->clientMetadata);
    // "Not editing" is no error here: QuillonVM_BeginEditHook links the client metadata only when
    // the source has some too, and may have failed before reaching that step.
    if (result == QUILLON_OK && err != QUILLON_HANDLE_NOT_EDITING) {
      result = err;
    }
    QuillonHandle_Release(vm->clientMetadata);
    vm->clientMetadata = 0;
  }
  QuillonScriptList_Discard(&vm->scripts);
  // A transaction is still open when the command was not sent. Ending it with FALSE drops the
  // command and the values collected; after a successful commit there is none left to end.
  if (copy->vmdbCtx != NULL && !Vmdb_NotInTransaction(copy->vmdbCtx)) {
    Vmdb_EndTransaction(copy->vmdbCtx, FALSE);
  }
  return result;
}

// --- Clones ------------------------------------------------------------------------

static const char *QuillonVMEditBaseName(const char *path) {
  // Returns a pointer into the given path, not a new string: "/vms/a/b.ruxf" gives "b.ruxf", and a
  // path without a slash is returned whole.
  const char *slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

// The clone's configuration and metadata after the copy: its own "VMId", no
// team, adapters on LAN segments bridged and not connected at power on.
static QuillonErrorCode QuillonVMEditFixCopy(Dictionary *clone, const char *cloneConfig,
                                             const char *cloneMeta) {
  // A bare file name is enough, since the metadata file lies beside the clone's configuration.
  // This and the later dictionary changes stay in memory until Dictionary_Write.
  Dictionary_SetStringFmt(clone, QuillonVMEditBaseName(cloneMeta), "%s", "extendedConfigFile");
  QuillonFile *file = NULL;
  int32 kind = 0;
  QuillonErrorCode err = QuillonFile_Load(QuillonHost_GetCurrent(), cloneMeta, &file, &kind);
  if (err == QUILLON_FILE_ERROR) {
    return QUILLON_VM_NOT_FOUND;
  }
  if (err != QUILLON_OK) {
    return err;
  }
  if (kind != QUILLON_OBJECT_VM) {
    QuillonFile_Release(file);
    return QUILLON_ERROR_INCORRECT_FILE_TYPE;
  }
  Dictionary_SetBoolFmt(clone, FALSE, "%s", "inVMTeam");
  ulm::NodeLib::Node *group = NULL;
  err = QuillonFile_GetOrAddGroup(file, NULL, "VM", &group);
  if (err == QUILLON_OK) {
    QuillonFile_RemoveChildren(file, group, "VMTeamId");
    QuillonFile_RemoveChildren(file, group, "ParentVMTeamPathName");
    // The copied id is the source's. It is replaced by a random one, as otherwise both VMs would
    // carry the same "VMId".
    QuillonFile_RemoveChildren(file, group, "VMId");
    char *uuid = UUID_CreateRandom();
    err = QuillonFile_SetString(file, group, "VMId", 0, uuid);
    free(uuid);
  }
  if (err == QUILLON_OK) {
    err = QuillonFile_SetString(file, group, "ruxPathName", 0, QuillonVMEditBaseName(cloneConfig));
  }
  // Example: with ethernet1 present and its connectionType "PVN" (case does not matter), the type
  // becomes "bridged", "ethernet1.pvnId" is removed and "ethernet1.startConnected" is set to
  // FALSE. Adapters of other types, or with no type, keep their settings.
  for (int i = 0; i < QUILLON_VM_CLONE_ADAPTERS && err == QUILLON_OK; i++) {
    if (!Dictionary_GetBoolFmt(clone, FALSE, "ethernet%d.present", i)) {
      continue;
    }
    char *type = Dictionary_GetStringFmt(clone, NULL, "ethernet%d.connectionType", i);
    Bool pvn = type != NULL && strcasecmp(type, "pvn") == 0;
    free(type);
    if (!pvn) {
      continue;
    }
    Dictionary_SetStringFmt(clone, "bridged", "ethernet%d.connectionType", i);
    char name[64];
    snprintf(name, sizeof name, "ethernet%d.pvnId", i);
    Dictionary_Unset(clone, name);
    Dictionary_SetBoolFmt(clone, FALSE, "ethernet%d.startConnected", i);
  }
  // The configuration is written first and the metadata saved only if that worked. A failure of
  // either makes QuillonVM_FixCloneFiles delete both, so no half-changed clone remains.
  if (err == QUILLON_OK && !Dictionary_Write(clone, cloneConfig)) {
    err = QUILLON_FILE_ERROR;
  }
  if (err == QUILLON_OK) {
    err = QuillonFile_Save(file);
  }
  QuillonFile_Release(file);
  return err;
}

// Any error found here costs the clone its files, even one met before the copy, such as a source
// configuration that is missing.
QuillonErrorCode QuillonVM_FixCloneFiles(const char *sourceConfig, const char *cloneConfig) {
  QuillonErrorCode err = QUILLON_OK;
  Bool copied = FALSE;
  std::string cloneMeta;
  Dictionary *source = Dictionary_Create();
  Dictionary *clone = Dictionary_Create();
  if (sourceConfig == NULL || cloneConfig == NULL || !File_Exists(sourceConfig) ||
      !File_Exists(cloneConfig)) {
    err = QUILLON_FILE_NOT_FOUND;
  } else if (!Dictionary_Load(source, sourceConfig, DICT_LEVEL_SET) ||
             !Dictionary_Load(clone, cloneConfig, DICT_LEVEL_SET)) {
    err = QUILLON_CANNOT_READ_VM_CONFIG;
  }
  char *name = NULL;
  if (err == QUILLON_OK) {
    name = Dictionary_GetStringFmt(source, NULL, "%s", "extendedConfigFile");
    // "quillonFile" is the second key tried for the metadata file's name. With neither key set,
    // name stays NULL and the clone is left as it is, with result 0.
    if (name == NULL) {
      name = Dictionary_GetStringFmt(source, NULL, "%s", "quillonFile");
    }
  }
  if (err == QUILLON_OK && name != NULL) {
    // Only the last part of the entry counts, joined to the source's folder: "/vms/a/a.rux" naming
    // "/old/b.ruxf" gives "/vms/a/b.ruxf". A configuration path without a slash gives "./b.ruxf".
    const char *slash = strrchr(sourceConfig, '/');
    std::string sourceMeta = (slash != NULL ? std::string(sourceConfig, slash - sourceConfig)
                                            : std::string(".")) +
                             "/" + QuillonVMEditBaseName(name);
    // A dot counts as the start of an extension only after the last slash: "/vms/x/clone.rux"
    // becomes "/vms/x/clone.ruxf", while "/vms/c.d/clone" becomes "/vms/c.d/clone.ruxf".
    const char *dot = strrchr(cloneConfig, '.');
    const char *cloneSlash = strrchr(cloneConfig, '/');
    cloneMeta = dot != NULL && (cloneSlash == NULL || dot > cloneSlash)
                    ? std::string(cloneConfig, dot - cloneConfig)
                    : std::string(cloneConfig);
    cloneMeta += ".ruxf";
    // A copy that fails is not an error: err stays QUILLON_OK and the clone is kept without the
    // changes of QuillonVMEditFixCopy.
    copied = File_CopyFromNameToName(sourceMeta.c_str(), cloneMeta.c_str(), FILE_PROMPT_OVERWRITE);
    if (copied) {
      err = QuillonVMEditFixCopy(clone, cloneConfig, cloneMeta.c_str());
    }
  }
  free(name);
  Dictionary_Free(source);
  Dictionary_Free(clone);
  if (err != QUILLON_OK) {
    // Removed only when this call made it, so a file that was there before a failed copy is not
    // deleted here.
    if (copied) {
      unlink(cloneMeta.c_str());
    }
    if (cloneConfig != NULL && File_Exists(cloneConfig)) {
      char *parent = NULL;
      // A failed deletion is just logged; the caller still gets the error that led to it.
      SnapshotError serr = Snapshot_DeleteVM(cloneConfig, &parent);
      free(parent);
      if (serr.code != SNAPSHOT_SUCCESS) {
        Log("Clone %s: its files could not be deleted.\n", cloneConfig);
      }
    }
  }
  return err;
}

QuillonErrorCode QuillonVM_CloneFromSnapshot(const char *sourceConfig, int uid, Bool linked,
                                             const char *cloneConfig, const char *displayName,
                                             Bool (*progress)(void *clientData, int percent),
                                             void *clientData, SnapshotError *snapshotError) {
  SnapshotError serr = Snapshot_Clone(sourceConfig, uid, linked, cloneConfig, displayName, progress,
                                      clientData);
  // Filled in on success too. When the clean-up below fails, the caller therefore sees a snapshot
  // success beside an error as the return value.
  if (snapshotError != NULL) {
    *snapshotError = serr;
  }
  if (serr.code != SNAPSHOT_SUCCESS) {
    return QUILLON_FAIL;
  }
  return QuillonVM_FixCloneFiles(sourceConfig, cloneConfig);
}

void QuillonVM_Clone(QuillonHandle vm, int32 first, int32 second, const char *destination,
                     QuillonHandle job) {
  (void)first;
  (void)second;
  if (job == 0) {
    return; // nowhere to report
  }
  // Lets a job that has already completed be used again for this call's result.
  QuillonJob_ResetIfCompleted(job);
  if (destination == NULL) {
    QuillonJob_CompleteWithHandle(job, 0, QUILLON_INVALID_ARG, QUILLON_PROP_JOB_OPENED_HANDLE, 0);
    return;
  }
  char *configPath = NULL;
  // Reading the path also checks the handle: one that has no configuration path ends with that
  // read's error instead of "not supported".
  QuillonErrorCode err = QuillonHandle_GetProperties(vm, QUILLON_PROP_VM_CONFIG_PATH, &configPath,
                                                     0);
  if (err == QUILLON_OK) {
    // No copy is made here: an answer of success would leave the client
    // looking for a clone that does not exist.
    Log("Clone of %s to %s: not supported; clones come from host services' clone command.\n",
        configPath != NULL ? configPath : "(none)", destination);
    err = QUILLON_ERROR_NOT_SUPPORTED;
  }
  free(configPath);
  QuillonJob_CompleteWithHandle(job, 0, err, QUILLON_PROP_JOB_OPENED_HANDLE, 0);
}
