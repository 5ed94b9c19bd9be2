// The host settings mapping: the settings value below a host node and the host
// configuration file.
//
// The generation number orders the writers: every load raises it by one, and a
// write-back is refused with -20 ("Stale data") unless the value being written
// carries the generation that the host's "settingsState/val/generationNo" holds
// at that moment; nothing is copied then. The memory limit is one boolean in
// the file and a one-of in the tree; the boolean is set on every write-back, so
// every accepted write-back rewrites the file.
//
// "lockoutPassword" holds the lockout password as the file stores it; it is
// never logged here.
#include <string>

#include "lib/vmdbvmcfg/vmdbVmCfgInt.h"

#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

namespace {

// After the memory limit, in file order; the default VM folder comes last on
// writing.
const VmdbVmCfgRow kSettingsRows[] = {
    VmdbVmCfgIntRow("minVmMemPct", "prefrux.minVmMemPct", 50, 50),
    VmdbVmCfgBoolRow("lockoutEnabled", "lockout.enabled", FALSE, FALSE),
    VmdbVmCfgBoolRow("lockoutCreateVM", "lockout.createVM", FALSE, FALSE),
    VmdbVmCfgBoolRow("lockoutEditVM", "lockout.editVM", FALSE, FALSE),
    VmdbVmCfgBoolRow("lockoutManageNetworks", "lockout.manageNetworks", FALSE, FALSE),
    VmdbVmCfgBoolRow("lockoutPasswordHashed", "lockout.passwordHashed", FALSE, FALSE),
    VmdbVmCfgTextRow("lockoutPassword", "lockout.password", "", ""),
    VmdbVmCfgBoolRow("autoStartEnabled", "autoStart.enabled", TRUE, TRUE),
    VmdbVmCfgIntRow("autoStartDefaultStartDelay", "autoStart.defaultStartDelay", 180, 180),
    VmdbVmCfgIntRow("autoStartDefaultStopDelay", "autoStart.defaultStopDelay", 180, 180),
    VmdbVmCfgBoolRow("autoStartDefaultContinueWhenToolsRun",
                     "autoStart.defaultContinueWhenToolsRun", TRUE, TRUE),
};
const VmdbVmCfgRow kSnapshotRows[] = {
    VmdbVmCfgBoolRow("rux/snapshot/lazySave", "mainMem.partialLazySave", TRUE, TRUE),
    VmdbVmCfgBoolRow("rux/snapshot/lazyRestore", "mainMem.partialLazyRestore", TRUE, TRUE),
};
const VmdbVmCfgRow kDefaultVMPathRow = VmdbVmCfgTextRow("defaultVMPath", "defaultVMPath");

} // namespace

static VmdbResult VmdbVmCfgReadSettingsFields(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  VmdbResult ret;
  if (ops->getBool(ops->dict, TRUE, "%s", "prefrux.useRecommendedLockedMemSize")) {
    ret = VmdbVmCfgSetString(ctx, "allVMMemoryLimit", "useDefault");
  } else {
    ret = VmdbVmCfgSetString(ctx, "allVMMemoryLimit", "sizeMb");
    if (ret >= 0) {
      ret = VmdbVmCfgReadInt(ctx, "allVMMemoryLimit/sizeMb", ops, "prefrux.allVMMemoryLimit", 32);
    }
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadRows(ctx, ops, kSettingsRows, ARRAYSIZE(kSettingsRows));
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadRows(ctx, ops, &kDefaultVMPathRow, 1);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadRows(ctx, ops, kSnapshotRows, ARRAYSIZE(kSnapshotRows));
  }
  int32 generation = 0;
  if (ret >= 0) {
    ret = Vmdb_GetInt(ctx, "generationNo", &generation);
  }
  if (ret >= 0) {
    ret = Vmdb_SetInt(ctx, "generationNo", generation + 1);
  }
  return ret;
}

// Refuses a value prepared from settings older than the host's.
static VmdbResult VmdbVmCfgCheckGeneration(VmdbCtx *ctx) {
  int32 generation = 0;
  int32 current = 0;
  char here[VMDB_MAX_PATH];
  char host[VMDB_MAX_PATH];
  char hostGeneration[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_GetInt(ctx, "generationNo", &generation);
  if (ret >= 0) {
    ret = Vmdb_GetCurrentPath(ctx, here);
  }
  if (ret >= 0) {
    ret = VmdbPath_MatchPrefix(here, "/host2/#/", host);
  }
  if (ret >= 0) {
    ret = VmdbPath_Join(host, "settingsState/val/generationNo", hostGeneration);
  }
  if (ret >= 0) {
    ret = Vmdb_GetInt(ctx, hostGeneration, &current);
  }
  if (ret < 0) {
    return ret;
  }
  return generation == current ? VMDB_S_OK : VMDB_E_STALE;
}

static VmdbResult VmdbVmCfgWriteSettingsFields(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                               Bool *changed) {
  VmdbResult ret = VmdbVmCfgCheckGeneration(ctx);
  if (ret < 0) {
    return ret;
  }
  ret = Vmdb_TestEqual(ctx, "allVMMemoryLimit", "useDefault");
  if (ret < 0) {
    return ret;
  }
  // Set whatever the file holds, and counted as a change either way.
  Bool useDefault = ret == VMDB_S_OK;
  ops->setBool(ops->dict, useDefault, "%s", "prefrux.useRecommendedLockedMemSize");
  *changed = TRUE;
  ret = VMDB_S_OK;
  if (!useDefault) {
    ret = VmdbVmCfgWriteInt(ctx, "allVMMemoryLimit/sizeMb", ops, "prefrux.allVMMemoryLimit", 32,
                            changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteRows(ctx, ops, kSettingsRows, ARRAYSIZE(kSettingsRows), changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteRows(ctx, ops, kSnapshotRows, ARRAYSIZE(kSnapshotRows), changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteRows(ctx, ops, &kDefaultVMPathRow, 1, changed);
  }
  return ret;
}

VmdbResult VmdbVmCfgReadSettings(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  VmdbVmCfgSavedPath saved(ctx);
  VmdbResult ret = VmdbVmCfgReadSettingsFields(ctx, ops);
  if (ret >= 0) {
    ret = VmdbVmCfgAtNode(ctx, "rux", [&] { return VmdbVmCfgReadPriority(ctx, ops); });
  }
  return ret;
}

VmdbResult VmdbVmCfgWriteSettings(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  VmdbVmCfgSavedPath saved(ctx);
  VmdbResult ret = VmdbVmCfgWriteSettingsFields(ctx, ops, changed);
  if (ret >= 0) {
    ret = VmdbVmCfgAtNode(ctx, "rux", [&] { return VmdbVmCfgWritePriority(ctx, ops, changed); });
  }
  return ret;
}
