// The VM record behind a VM handle, as the library's own modules see it: the
// open's steps, the binding to the VM's node, the state load, the power-state
// bookkeeping, team membership and the configuration edits.
//
// Every field is guarded by the VM handle's lock. Every database watch of a VM
// runs through QuillonVM_RunVmdbCallback, which takes that lock first.
#pragma once

#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonScriptInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

struct MKSInterface;
struct QuillonVMState;

// Power-state bits.
enum {
  QUILLON_VMPOWER_POWERING_OFF = 0x1,
  QUILLON_VMPOWER_POWERED_OFF = 0x2,
  QUILLON_VMPOWER_POWERING_ON = 0x4,
  QUILLON_VMPOWER_POWERED_ON = 0x8,
  QUILLON_VMPOWER_SUSPENDING = 0x10,
  QUILLON_VMPOWER_SUSPENDED = 0x20,
  QUILLON_VMPOWER_TOOLS_RUNNING = 0x40,
  QUILLON_VMPOWER_RESETTING = 0x80,
  QUILLON_VMPOWER_QUESTION = 0x100,
};

// Attach bits.
enum {
  QUILLON_VMATTACH_CONNECTION = 0x2, // a database connection to the running VM
  QUILLON_VMATTACH_MOUNTED = 0x4,    // its tree mounted below the VM's node
};

// The message channel to the VM process, as the record closes it.
struct QuillonVMChannelOps {
  void (*close)(QuillonVMState *vm);
};

struct QuillonVMState {
  char *configPath; // absolute, normalised
  QuillonHandle clientMetadata;
  QuillonScriptList scripts;
  uint32 powerState;
  Bool stateNotFromVmdb; // the running VM's tree could not be attached
  QuillonHandle openJob; // a reference is held
  uint32 openFlags;
  char *pathToBind;
  void *channel;
  const QuillonVMChannelOps *channelOps;
  int processSocket; // -1: none
  uint32 powerOnOptions;
  uint32 attachFlags;
  MKSInterface *mks;
  Bool powerOn;
  QuillonHandleRecord *handle;
  int32 deviceCount;
  QuillonHandle *devices; // one reference each
  void *pendingConnect;
  int32 generationNo;
  char *opString;
  char *upgradeMessageId;
  char *upgradeMessageText;
  Bool unregistered; // host services removed the VM already
  char *cnxPath;     // the connection to the running VM's tree (attach bit 2)
  int32 launchMode;  // of the current power-on
  void *questions;   // the questions not yet answered
  int32 questionCounter;
};

// The VM type's slots, for the type registry.
QuillonHandleOps QuillonVMInt_TypeOps(void);

// The metadata path of a VM: beside the configuration under its
// "extendedConfigFile", else metadataPath, else the configuration path with
// ".ruxf" for its extension; normalised. 4000 when the configuration cannot be
// read, 3 without either path or when the result does not fit (size bytes).
QuillonErrorCode QuillonVM_GetMetadataPath(const char *configPath, const char *metadataPath,
                                           char *out, size_t size);
// The open's end: the open job (when the record holds one) completes with the
// handle and error, and the open's reference on the handle goes.
void QuillonVM_CompleteOpen(QuillonVMState *vm, QuillonErrorCode error);
// What follows the connection to the VM process: registration, or the offline
// binding and the configuration's "extendedConfigFile".
void QuillonVM_FinishOpen(QuillonVMState *vm);
// Reads the record from its object file: the "VM" group, the client metadata,
// the script list (unless withScripts is FALSE) and the configuration path.
QuillonErrorCode QuillonVM_LoadFromMetadata(QuillonHandleRecord *rec, QuillonVMState *vm,
                                            Bool withScripts);
// Binds the handle to path with a context of its own: 4 on failure.
QuillonErrorCode QuillonVM_AttachVmdb(QuillonHandleRecord *rec, QuillonVMState *vm,
                                      const char *path);
// The power state, the version check and the devices from the VM's node; with
// a new metadata file its name is written into the configuration through a
// working copy, and *saveStarted says that commit completes the open.
QuillonErrorCode QuillonVM_LoadVmdbState(QuillonHandleRecord *rec, QuillonVMState *vm,
                                         Bool *saveStarted);
// After a running VM's tree was attached: waits until host services' mount of
// it sets "ruxMounted", for at most the setting's seconds (4 after that).
QuillonErrorCode QuillonVM_WaitMounted(QuillonHandleRecord *rec);
// The device handles of the VM afresh.
QuillonErrorCode QuillonVM_RefreshDevices(QuillonVMState *vm);

// Every watch of a VM's context calls this (callback data: the handle id, id:
// the watch's function), which calls the function under the handle's lock.
typedef void (*QuillonVMWatchFn)(QuillonVMState *vm, VmdbChange *changes);
void QuillonVM_RunVmdbCallback(void *cbData, void *cbId, VmdbChange *changes);
// The node watch: its removal finishes a pending unregistration.
void QuillonVM_OnNodeChanged(QuillonVMState *vm, VmdbChange *changes);

// A power operation ended with a reply: the bits it leaves. *notify: the
// client is told of the change.
struct QuillonAsyncOp;
void QuillonVM_UpdatePowerState(QuillonVMState *vm, const QuillonAsyncOp *op, uint32 replyFlags,
                                Bool replyFailed, Bool *notify);
// Power operations (quillonVMPower.cpp). A connection attempt to the VM
// process: 0, 1 (no wake-up pipe) or 2 (no poll callback); from an open, the
// open goes on once it ends, or at once when none is needed.
int QuillonVM_StartConnect(QuillonVMState *vm, Bool fromOpen);
void QuillonVM_OnPowerStateChange(QuillonVMState *vm, VmdbChange *changes);
void QuillonVM_OnQuestion(QuillonVMState *vm, VmdbChange *changes);
void QuillonVM_UpdateQuestionFlag(QuillonVMState *vm);
void QuillonVM_FreeQuestions(QuillonVMState *vm);
QuillonErrorCode QuillonVM_SetUpgradeMessage(QuillonHandle vm, const char *id, const char *text);
QuillonScriptList *QuillonVM_GetScriptList(QuillonVMState *vm);

// Team membership, on a working copy: "VMTeamId" (or "NONE" when leaving) and
// "ParentVMTeamPathName" (removed without a path), and the copy's in-team flag.
QuillonErrorCode QuillonVM_SetTeamMembership(QuillonHandle copy, Bool inTeam, const char *teamPath,
                                             const char *teamId);
// Moves the VM's team path to teamPath and saves, unless a given VM id or team
// id differs from the VM's (then *changed is FALSE).
QuillonErrorCode QuillonVM_SetParentTeamPath(QuillonHandle vm, const char *teamPath,
                                             const char *teamId, const char *vmId, Bool *changed);
// Whether the team file at teamPath carries the VM's team id, and lists the VM.
QuillonErrorCode QuillonVM_CheckTeamLink(QuillonHandleRecord *rec, const char *teamPath,
                                         Bool *idMatches, Bool *listed);
// Masks of QuillonVM_CheckEditable.
enum {
  QUILLON_VMEDIT_CONFIG = 0x1, // also the versions
  QUILLON_VMEDIT_POWER = 0x2,
  QUILLON_VMEDIT_FILES = 0x4,
};
QuillonErrorCode QuillonVM_CheckEditable(QuillonHandle vm, uint32 mask);

// The configuration edits (a working copy's command).
QuillonErrorCode QuillonVM_BeginEditHook(QuillonHandleRecord *edited, QuillonHandleRecord *copy);
QuillonErrorCode QuillonVM_DiscardEditHook(QuillonHandleRecord *copy);
QuillonErrorCode QuillonVM_CommitHook(QuillonHandleRecord *copy, Bool flag, Bool *async);
QuillonErrorCode QuillonVM_Reload(QuillonHandleRecord *edited, QuillonHandle *extra);
void QuillonVM_OnCfgStatus(QuillonVMState *vm, VmdbChange *changes);
void QuillonVM_EndCfgCommand(QuillonHandleRecord *rec);

// The longest path the open handles.
#define QUILLON_VM_PATH_MAX 512
// How long a registered open waits for a running VM's tree to be mounted.
#define QUILLON_VM_PREF_MOUNT_TIMEOUT "automation.vmMountTimeout"
#define QUILLON_VM_MOUNT_TIMEOUT_DEFAULT 60
// How long the last release waits for host services to remove the VM's node.
#define QUILLON_VM_REMOVAL_TIMEOUT_MS 30000
