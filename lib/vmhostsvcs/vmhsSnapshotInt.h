// Inside the snapshot commands: what the operations (vmhsSnapshotCmd.cpp), the
// utility commands (vmhsSnapshotUtil.cpp) and their tests share.
#pragma once

#include <string>

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsSnapshot.h"

// What a snapshot command needs to know of its VM.
struct VMHSSnapshotVMInfo {
  std::string vmPath;
  bool disabled = false;    // "rux/cfgState/val/undopoint/disabled"
  bool readOnlyCfg = false; // "rux/readOnlyCfg"
  std::string execState;    // "rux/execState/val/"
  std::string cfgPath;
  bool PoweredOn() const;
};

// The info of the VM of a command path: -3 for a VM without snapshots of this
// kind, else 0 or the first failure. The current path is kept.
VmdbResult VMHSSnapshotGetVMInfo(VmdbCtx *ctx, const char *cmdPath, VMHSSnapshotVMInfo *info);
// Adds 1 to "rux/cfgState/val/generationNo".
VmdbResult VMHSSnapshotBumpGeneration(VmdbCtx *ctx, const char *vmPath);

// Ends the VM's snapshot command in progress (none: nothing): its status, its
// busy mark, its watch.
void VMHSSnapshotEndCmd(VmdbCtx *ctx, VMHSVMRecord *vm, VmdbResult result, const char *text);
VmdbResult VMHSSnapshotWatchStatus(VMHSVMRecord *vm, const char *statusPath, VMHSVMCbFn fn);
void VMHSSnapshotUnwatchStatus(VMHSVMRecord *vm);

// The progress callback of the long commands: the context's current path is
// the op node; FALSE once the command's "cancel" is set.
Bool VMHSSnapshotProgress(void *ctx, int percent);
// Ends the command at opPath through a "reloadCfgState" command of its VM, so
// that the main thread reloads the configuration first.
void VMHSSnapshotRequestReload(VmdbCtx *ctx, const char *opPath, VmdbResult result,
                               const char *errText);

// "poweredOff", "poweredOn", "suspended" for the snapshot types, else
// "undefined".
const char *VMHSSnapshotTypeWord(int type);

// The localized text of a message literal without its id; a std::string.
std::string VMHSSnapshotText(const char *literal);

// Test seam: the commit of the transactions that forward a command; NULL
// restores Vmdb_EndTransaction.
void VMHSSnapshotInt_SetForwardCommit(VmdbResult (*commit)(VmdbCtx *ctx, Bool commit));
