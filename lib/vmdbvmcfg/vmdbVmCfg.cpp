// The VM configuration mapping: the four entry points, the order of their
// sections (the devices first), and every section that is no device: general settings, options,
// priorities, shared folders, undo points, tool scripts, power types, guest
// isolation and the raw key list. Every path here is relative to the
// configuration value node (or the raw node), which every section leaves
// current when it returns.
//
// Version 8 divides the old key names from the new ones. A VM file below
// version 8 stores the guest OS in the host's own spelling, taken from the
// host's guest tables of that version.
#include "lib/vmdbvmcfg/vmdbVmCfg.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/vmdbvmcfg/vmdbVmCfgInt.h"

// Copies a VM's settings between a dictionary of file keys, reached through the ops callbacks, and
// the tree below the current path. Most sections are tables whose rows tie a tree node to a file
// key, and one table serves both the reader and the writer, so a setting added to it works in both
// directions. Code stands beside the tables only where a key depends on the version, a value needs
// translating or elements are numbered. Results chain through ret: a negative one skips the steps
// that follow, and what was already copied stays. Writers report an altered dictionary through
// changed, which they set to TRUE and do not clear.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

namespace {

// Both "poweron" and "true" pair with "poweron", so the two spellings become one value in the
// tree. The pair with a NULL name carries the fallback and the pair of two NULLs ends the table,
// so a new spelling goes before both.
const VmdbVmCfgEnumMap kAutostartMap[] = {
    {"poweron", "poweron"},         {"true", "poweron"}, {"resume", "poweron"}, {"none", "none"},
    {"softpoweron", "softpoweron"}, {NULL, "none"},      {NULL, NULL},
};
// The fallback here is a real action, "poweroff", the same value that the autostop row passes as
// its default.
const VmdbVmCfgEnumMap kAutostopMap[] = {
    {"poweroff", "poweroff"}, {"softpoweroff", "softpoweroff"},
    {"suspend", "suspend"},   {"softsuspend", "softsuspend"},
    {NULL, "poweroff"},       {NULL, NULL},
};
// One name differs between the two sides: the file's "idle" is the tree's "low". Both priority
// rows share this map.
const VmdbVmCfgEnumMap kPriorityMap[] = {
    {"high", "high"}, {"normal", "normal"}, {"idle", "low"}, {NULL, "default"}, {NULL, NULL},
};
// The fallback "default" is no name of the list itself, so the tree can tell a file without a
// usable action from one that asks for "prompt" or "keep".
const VmdbVmCfgEnumMap kUndoActionMap[] = {
    {"keep", "keep"},
    {"autoRevert", "autoRevert"},
    {"autoCommit", "autoCommit"},
    {"prompt", "prompt"},
    {NULL, "default"},
    {NULL, NULL},
};
const VmdbVmCfgEnumMap kPowerTypeMap[] = {
    {"hard", "hard"},
    {"soft", "soft"},
    {NULL, "default"},
    {NULL, NULL},
};
// "never" stands both as a name of its own and as the fallback, so a shared folder without an
// expiration reads like one that says "never".
const VmdbVmCfgEnumMap kExpirationMap[] = {
    {"never", "never"},
    {"session", "session"},
    {NULL, "never"},
    {NULL, NULL},
};

// General settings after the name and the guest OS, up to the extended
// configuration file; then the rows after it.
const VmdbVmCfgRow kMiscRows[] = {
    VmdbVmCfgTextRow("annotation", "annotation"),
    VmdbVmCfgTextRow("uuid/location", "uuid.location"),
    VmdbVmCfgTextRow("uuid/bios", "uuid.bios"),
    VmdbVmCfgTextRow("logFileName", "log.fileName"),
    VmdbVmCfgTextRow("nvramFileName", "nvram", "nvram", "nvram"),
    VmdbVmCfgTextRow("migrateHostlog", "migrate.hostlog"),
    VmdbVmCfgEnumRow("autostart", "autostart", kAutostartMap, "none"),
    VmdbVmCfgEnumRow("autostop", "autostop", kAutostopMap, "poweroff"),
    VmdbVmCfgIntRow("autostartOrder", "autostart.order", 0, 0),
    VmdbVmCfgIntRow("autostopOrder", "autostop.order", 0, 0),
    VmdbVmCfgIntRow("autostartDelay", "autostart.delay", -1, -1),
    VmdbVmCfgIntRow("autostopDelay", "autostop.delay", -1, -1),
    VmdbVmCfgBoolRow("autostartContinueWhenToolsRun", "autostartContinueWhenToolsRun", TRUE, TRUE),
    VmdbVmCfgBoolRow("useToe", "net.toe", FALSE, FALSE, FALSE),
};
// These rows are apart from kMiscRows because the extended configuration file, which has two
// possible keys on reading, is handled by code between the two tables. Reader and writer both keep
// that order.
const VmdbVmCfgRow kMiscTailRows[] = {
    VmdbVmCfgBoolRow("inVMTeam", "inVMTeam", FALSE, FALSE),
    VmdbVmCfgTextRow("cryptoState", "cryptoState", NULL, NULL, FALSE),
    VmdbVmCfgTextRow("ancillaryFilesKey", "ancillaryFiles.key", NULL, NULL, FALSE),
};

// Options after the working directory, below "opt".
const VmdbVmCfgRow kOptRows[] = {
    VmdbVmCfgTextRow("fileSearchPath", "fileSearchPath", ".", "."),
    VmdbVmCfgBoolRow("templateVM", "templateVM", FALSE, FALSE),
    VmdbVmCfgBoolRow("exitAtPowerOff", "gui.exitAtPowerOff", FALSE, FALSE),
    VmdbVmCfgBoolRow("fullScreenAtPowerOn", "gui.fullScreenAtPowerOn", FALSE, FALSE),
    VmdbVmCfgBoolRow("powerOnAtStartup", "gui.powerOnAtStartup", FALSE, FALSE),
    VmdbVmCfgBoolRow("exitOnCliHlt", "gui.exitOnCLIHLT", FALSE, FALSE),
    VmdbVmCfgBoolRow("enableLogging", "logging", TRUE, TRUE),
    VmdbVmCfgBoolRow("runWithDebugInfo", "debug", FALSE, FALSE),
    VmdbVmCfgBoolRow("hideTypeOfReadOnlyPartitions", "hard-disk.enableIBR", FALSE, FALSE),
    VmdbVmCfgBoolRow("disableAcceleration", "disable_acceleration", FALSE, FALSE),
    VmdbVmCfgBoolRow("logVmSample", "monitor_control.log_vmsample", FALSE, FALSE),
    VmdbVmCfgTextRow("suspendDirectory", "suspend.Directory", ".", "."),
    VmdbVmCfgTextRow("checkpointCptConfigName", "checkpoint.cptConfigName", "VMSN", "VMSN"),
    VmdbVmCfgBoolRow("guiRestricted", "gui.restricted", FALSE, FALSE),
    VmdbVmCfgBoolRow("legacyRepeatableResume", "resume.repeatable", FALSE, FALSE),
    VmdbVmCfgTextRow("kvmDirectKey", "fullScreenSwitch.directKey", NULL, NULL, FALSE),
    // The tree's own default is -1; the file's is 30 both ways.
    VmdbVmCfgIntRow("memTrimRate", "MemTrimRate", 30, 30),
};

// No default is passed in these rows, unlike the autostart and power type rows, which leaves the
// map's own "default" as the fallback.
const VmdbVmCfgRow kPriorityRows[] = {
    VmdbVmCfgEnumRow("grabbed", "priority.grabbed", kPriorityMap),
    VmdbVmCfgEnumRow("ungrabbed", "priority.ungrabbed", kPriorityMap),
};

const VmdbVmCfgRow kToolScriptRows[] = {
    VmdbVmCfgBoolRow("afterPowerOn", "toolScripts.afterPowerOn", FALSE, FALSE),
    VmdbVmCfgBoolRow("afterResume", "toolScripts.afterResume", FALSE, FALSE),
    VmdbVmCfgBoolRow("beforeSuspend", "toolScripts.beforeSuspend", FALSE, FALSE),
    VmdbVmCfgBoolRow("beforePowerOff", "toolScripts.beforePowerOff", FALSE, FALSE),
};

// The map falls back to "default", but each of these rows also names "hard" as its own default.
const VmdbVmCfgRow kPowerTypeRows[] = {
    VmdbVmCfgEnumRow("powerOff", "powerType.powerOff", kPowerTypeMap, "hard"),
    VmdbVmCfgEnumRow("powerOn", "powerType.powerOn", kPowerTypeMap, "hard"),
    VmdbVmCfgEnumRow("suspend", "powerType.suspend", kPowerTypeMap, "hard"),
    VmdbVmCfgEnumRow("reset", "powerType.reset", kPowerTypeMap, "hard"),
};

// Builds a switch with FALSE for both defaults. Two rows of the table are spelled out instead:
// setGuiOptionsDisable, which has a second spelling for writing, and monitorControlDisable, whose
// defaults are TRUE.
#define VMDBVMCFG_ISOLATION(node, key) VmdbVmCfgBoolRow(node, key, FALSE, FALSE)

// The writer spells the twelfth key with capitals of its own: the same entry,
// since names ignore case, but a file that lacks it gains that spelling.
const VmdbVmCfgRow kGuestIsolationRows[] = {
    VMDBVMCFG_ISOLATION("dndDisable", "isolation.tools.dnd.disable"),
    VMDBVMCFG_ISOLATION("shfsDisable", "isolation.tools.shfs.disable"),
    VMDBVMCFG_ISOLATION("getMhzDisable", "isolation.tools.getMhz.disable"),
    VMDBVMCFG_ISOLATION("apmFunctionDisable", "isolation.tools.apmFunction.disable"),
    VMDBVMCFG_ISOLATION("getDiskGeoDisable", "isolation.tools.getDiskGeo.disable"),
    VMDBVMCFG_ISOLATION("getPtrLocationDisable", "isolation.tools.getPtrLocation.disable"),
    VMDBVMCFG_ISOLATION("setPtrLocationDisable", "isolation.tools.setPtrLocation.disable"),
    VMDBVMCFG_ISOLATION("copyDisable", "isolation.tools.copy.disable"),
    VMDBVMCFG_ISOLATION("pasteDisable", "isolation.tools.paste.disable"),
    VMDBVMCFG_ISOLATION("getVersionDisable", "isolation.tools.getVersion.disable"),
    VMDBVMCFG_ISOLATION("getGuiOptionsDisable", "isolation.tools.getGuiOptions.disable"),
    VmdbVmCfgBoolRow("setGuiOptionsDisable", "isolation.tools.setGuiOptions.disable", FALSE, FALSE,
                     TRUE, "isolation.tools.setGUIOptions.disable"),
    VMDBVMCFG_ISOLATION("getScreenSizeDisable", "isolation.tools.getScreenSize.disable"),
    VMDBVMCFG_ISOLATION("osNotFoundDisable", "isolation.tools.osNotFound.disable"),
    VMDBVMCFG_ISOLATION("getUUIdDisable", "isolation.tools.getUUId.disable"),
    VMDBVMCFG_ISOLATION("getMemSizeDisable", "isolation.tools.getMemSize.disable"),
    VMDBVMCFG_ISOLATION("hostCopyDisable", "isolation.tools.hostCopy.disable"),
    VMDBVMCFG_ISOLATION("getOS2IntCursorDisable", "isolation.tools.getOS2IntCursor.disable"),
    VMDBVMCFG_ISOLATION("getTimeDisable", "isolation.tools.getTime.disable"),
    VMDBVMCFG_ISOLATION("stopCatchupDisable", "isolation.tools.stopCatchup.disable"),
    VMDBVMCFG_ISOLATION("initScsiIopromDisable", "isolation.tools.initScsiIoprom.disable"),
    VMDBVMCFG_ISOLATION("Int13Disable", "isolation.tools.Int13.disable"),
    VMDBVMCFG_ISOLATION("messageDisable", "isolation.tools.message.disable"),
    VMDBVMCFG_ISOLATION("rsvd0Disable", "isolation.tools.rsvd0.disable"),
    VMDBVMCFG_ISOLATION("rsvd1Disable", "isolation.tools.rsvd1.disable"),
    VMDBVMCFG_ISOLATION("rsvd2Disable", "isolation.tools.rsvd2.disable"),
    VMDBVMCFG_ISOLATION("ACPIDisable", "isolation.tools.ACPI.disable"),
    VMDBVMCFG_ISOLATION("diskWiperDisable", "isolation.tools.diskWiper.disable"),
    VMDBVMCFG_ISOLATION("diskShrinkDisable", "isolation.tools.diskShrink.disable"),
    VMDBVMCFG_ISOLATION("removeImageDisable", "isolation.tools.removeImage.disable"),
    VMDBVMCFG_ISOLATION("logDisable", "isolation.tools.log.disable"),
    VMDBVMCFG_ISOLATION("getMachineIdDisable", "isolation.tools.getMachineId.disable"),
    VMDBVMCFG_ISOLATION("haltRebootDisable", "isolation.tools.haltReboot.disable"),
    VMDBVMCFG_ISOLATION("haltRebootStatusDisable", "isolation.tools.haltRebootStatus.disable"),
    VMDBVMCFG_ISOLATION("setVersionDisable", "isolation.tools.setVersion.disable"),
    VMDBVMCFG_ISOLATION("updateToolsDisable", "isolation.tools.updateTools.disable"),
    VMDBVMCFG_ISOLATION("autoConnectDisable", "isolation.tools.autoConnect.disable"),
    VMDBVMCFG_ISOLATION("getInfoDisable", "isolation.tools.getInfo.disable"),
    VMDBVMCFG_ISOLATION("setInfoDisable", "isolation.tools.setInfo.disable"),
    VMDBVMCFG_ISOLATION("unifiedLoopDisable", "isolation.tools.unifiedLoop.disable"),
    VMDBVMCFG_ISOLATION("setOptionDisable", "isolation.tools.setOption.disable"),
    VMDBVMCFG_ISOLATION("osStateChangeStatusDisable",
                        "isolation.tools.osStateChangeStatus.disable"),
    VMDBVMCFG_ISOLATION("osStateChangeDisable", "isolation.tools.osStateChange.disable"),
    VMDBVMCFG_ISOLATION("vmdbpipeSendDisable", "isolation.tools.vmdbpipeSend.disable"),
    VmdbVmCfgBoolRow("monitorControlDisable", "isolation.monitor.control.disable", TRUE, TRUE),
    VMDBVMCFG_ISOLATION("deviceEditDisable", "isolation.device.edit.disable"),
};

// Stops the build when a row is lost or doubled by an edit. Adding or removing a switch on purpose
// means changing this number too.
static_assert(ARRAYSIZE(kGuestIsolationRows) == 46, "the guest isolation switches");

} // namespace

/*
 * General settings
 */

// The guest OS as the tree keeps it: lower case, with the old names of a few
// guests replaced.
static std::string VmdbVmCfgTranslateGuestOS(const char *value) {
  // The names on the right do not appear on the left, so translating a value twice gives the same
  // result as translating it once.
  static const struct {
    const char *from;
    const char *to;
  } kRenames[] = {
      {"nt4", "winnt"},
      {"win2000", "win2000pro"},
      {"winxp", "winxphome"},
      {"whistler", "winxphome"},
  };
  // The whole name must match, without regard to case: "WinXP" becomes "winxphome", while
  // "winXPPro" matches nothing here and is only put in lower case below.
  for (const auto &r : kRenames) {
    if (strcasecmp(value, r.from) == 0) {
      return r.to;
    }
  }
  std::string lower = value;
  // Only the ASCII letters A to Z are changed, by hand, so the result does not depend on the
  // process's locale and other bytes pass through as they are.
  for (char &c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = (char)(c - 'A' + 'a');
    }
  }
  return lower;
}

// Fills the general settings in file order of the tables, with the guest OS translated once it is
// in the tree. With a NULL cfgPath the display name is not read at all. The saved path object
// lives until the return, so early failures leave through the same restoring of the current path.
VmdbResult VmdbVmCfgReadMisc(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const char *cfgPath) {
  VmdbVmCfgSavedPath saved(ctx);
  VmdbResult ret = VMDB_S_OK;
  if (cfgPath != NULL) {
    ret = VmdbVmCfgReadString(ctx, "name", ops, "displayName", cfgPath);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadString(ctx, "guestOS", ops, "guestOS", NULL);
  }
  // Works on the value just stored rather than on the dictionary: a file's "NT4" is first set as
  // it stands, then read back and replaced by "winnt". A failed get is no error here; the node is
  // then left alone and the reading goes on.
  if (ret >= 0) {
    char guestOS[256];
    if (Vmdb_Get(ctx, "guestOS", guestOS, sizeof guestOS) >= 0) {
      ret = Vmdb_Set(ctx, "guestOS", VmdbVmCfgTranslateGuestOS(guestOS).c_str());
    }
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadRows(ctx, ops, kMiscRows, ARRAYSIZE(kMiscRows));
  }
  // The key to read is chosen by looking first: an "extendedConfigFile" that is missing or empty
  // gives way to "quillonFile". The looked-up string belongs to this function and is freed once
  // the test is made. VmdbVmCfgWriteMisc uses "extendedConfigFile" alone, so a value found under
  // the other key is written under this one.
  if (ret >= 0) {
    char *extended = ops->getString(ops->dict, NULL, "%s", "extendedConfigFile");
    Bool hasText = extended != NULL && extended[0] != '\0';
    free(extended);
    ret = VmdbVmCfgReadString(ctx, "extendedConfigFile", ops,
                              hasText ? "extendedConfigFile" : "quillonFile", NULL);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadRows(ctx, ops, kMiscTailRows, ARRAYSIZE(kMiscTailRows));
  }
  return VmdbVmCfgLogFailure("VmdbVmCfgReadMisc", ret);
}

// The host node whose guest tables name the guest OS: the one the current path
// lies below, else the one a VM's tree names as its "host".
static VmdbResult VmdbVmCfgFindHostNode(VmdbCtx *ctx, char *host) {
  // Example: from a current path below "/vm/#3/", the first match fails, vm becomes "/vm/#3/", and
  // the value of "/vm/#3/host" is cut to its "/host2/#/" part. The result ends in a slash, which
  // VmdbVmCfgHostGuestKey relies on when it appends to it.
  char current[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_GetCurrentPath(ctx, current);
  if (ret < 0) {
    return ret;
  }
  ret = VmdbPath_MatchPrefix(current, "/host2/#/", host);
  if (ret >= 0) {
    return ret;
  }
  char vm[VMDB_MAX_PATH];
  char vmHost[VMDB_MAX_PATH];
  if (VmdbPath_MatchPrefix(current, "/vm/#/", vm) < 0 || VmdbPath_Join(vm, "host", vmHost) < 0 ||
      Vmdb_Get(ctx, vmHost, vmHost, sizeof vmHost) < 0 ||
      VmdbPath_MatchPrefix(vmHost, "/host2/#/", host) < 0) {
    // ret still holds the failure of the first match, so the caller gets that same code whichever
    // of these steps failed.
    return ret;
  }
  return VMDB_S_OK;
}

// The host's own spelling of a guest OS for a file of that version: the first
// guest of the host's tables whose "rawKey" matches without regard to case.
static VmdbResult VmdbVmCfgHostGuestKey(VmdbCtx *ctx, int32 cfgVersion, std::string *guestOS) {
  // Changes guestOS only on a match. The host node must be found before the current path is moved,
  // because the search for it starts from the current path.
  char host[VMDB_MAX_PATH];
  VmdbResult ret = VmdbVmCfgFindHostNode(ctx, host);
  if (ret < 0) {
    return ret;
  }
  // For host "/host2/#1/" and version 6 this gives "/host2/#1/cfgLimits/gosinfos/#6". The element
  // number is the configuration version itself, in decimal, and not a position in a list.
  std::string infos = std::string(host) + "cfgLimits/gosinfos/#" + std::to_string(cfgVersion);
  // The loops below use paths relative to the version's node; the saved path brings the caller's
  // node back on every return from here on.
  VmdbVmCfgSavedPath saved(ctx);
  ret = Vmdb_SetCurrentPath(ctx, infos.c_str());
  if (ret < 0) {
    return ret;
  }
  // The bare "#" asks for the first element. Each call then replaces the buffer with the path of
  // the element found, which is where the next call continues.
  char family[VMDB_MAX_PATH] = "families/#";
  // VMDB_S_OK means that an element was found, a negative result is an error, and another result
  // of zero or above ends the list. The inner loop follows the same rule, so its ret has to be
  // checked before the next family is tried.
  while ((ret = Vmdb_GetNextSibling(ctx, family, family)) == VMDB_S_OK) {
    char guest[VMDB_MAX_PATH];
    ret = VmdbPath_Join(family, "guests/#", guest);
    while (ret >= 0 && (ret = Vmdb_GetNextSibling(ctx, guest, guest)) == VMDB_S_OK) {
      std::string rawKeyPath = std::string(guest) + "rawKey/";
      char rawKey[VMDB_MAX_PATH];
      // A guest whose rawKey cannot be read ends the whole search with that error, and guestOS
      // keeps its old value.
      ret = Vmdb_Get(ctx, rawKeyPath.c_str(), rawKey, sizeof rawKey);
      if (ret < 0) {
        return ret;
      }
      // The tree holds lower case, so the comparison ignores case and the host's spelling replaces
      // the value: "winxphome" becomes "winXPHome" if the host's table has it so.
      if (strcasecmp(rawKey, guestOS->c_str()) == 0) {
        *guestOS = rawKey;
        return VMDB_S_OK;
      }
    }
    if (ret < 0) {
      return ret;
    }
  }
  // Running out of families is a success: a guest the host does not list keeps the spelling it has
  // in the tree.
  return ret < 0 ? ret : VMDB_S_OK;
}

// Compares the tree's guest OS with the file's twice, before and after the host's spelling is
// looked up, and sets the key only if they still differ. The version comes from the tree's
// "cfgVersion" node, not from a parameter, and a failure to read it fails the write.
VmdbResult VmdbVmCfgWriteGuestOS(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  char *tree = NULL;
  int32 cfgVersion = 0;
  VmdbResult ret = Vmdb_AllocGet(ctx, NULL, "guestOS/", &tree);
  if (ret >= 0) {
    ret = Vmdb_GetInt(ctx, "cfgVersion/", &cfgVersion);
  }
  // An empty guest OS in the tree leaves the file's key untouched instead of clearing it. The
  // string is freed on this path as well, since it may have been allocated before the version
  // failed to read.
  if (ret < 0 || tree == NULL || tree[0] == '\0') {
    free(tree);
    return ret < 0 ? ret : VMDB_S_OK;
  }
  std::string guestOS = tree;
  free(tree);
  char *file = ops->getString(ops->dict, NULL, "%s", "guestOS");
  std::string inFile = file != NULL ? file : "";
  free(file);
  // An exact match needs no host tables, so such a file can be written even where no host node can
  // be found.
  if (guestOS == inFile) {
    return VMDB_S_OK;
  }
  // A version of 0 counts as 8, so the tree's spelling is written without a lookup in the host's
  // tables.
  if (cfgVersion == 0) {
    cfgVersion = 8;
  }
  if (cfgVersion <= 7) {
    ret = VmdbVmCfgHostGuestKey(ctx, cfgVersion, &guestOS);
    if (ret < 0) {
      return ret;
    }
  }
  // The second comparison keeps an old file unchanged when only case differed. With "winXPHome" in
  // a version 7 file and "winxphome" in the tree, the first comparison differs, the lookup yields
  // "winXPHome", and nothing is set. At version 8 the same file would get "winxphome".
  if (guestOS != inFile) {
    ops->setString(ops->dict, guestOS.c_str(), "%s", "guestOS");
    *changed = TRUE;
  }
  return VMDB_S_OK;
}

// Follows the order of VmdbVmCfgReadMisc, but always writes the display name. The guest OS has a
// writer of its own because its spelling depends on the version and the host.
VmdbResult VmdbVmCfgWriteMisc(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  VmdbVmCfgSavedPath saved(ctx);
  VmdbResult ret = VmdbVmCfgWriteString(ctx, "name", ops, "displayName", NULL, changed);
  if (ret >= 0) {
    ret = VmdbVmCfgWriteGuestOS(ctx, ops, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteRows(ctx, ops, kMiscRows, ARRAYSIZE(kMiscRows), changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteString(ctx, "extendedConfigFile", ops, "extendedConfigFile", NULL, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteRows(ctx, ops, kMiscTailRows, ARRAYSIZE(kMiscTailRows), changed);
  }
  return ret;
}

/*
 * Options, priority, undo points, tool scripts, power types, guest isolation
 */

static const char *VmdbVmCfgWorkingDirKey(uint32 cfgVersion) {
  // Only the file's key changes with the version; the tree node is "redoLogDir" in both cases.
  // Version 7 uses "redoLogDir" in the file too, version 8 "workingDir".
  return cfgVersion >= 8 ? "workingDir" : "redoLogDir";
}

VmdbResult VmdbVmCfgReadOpt(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, uint32 cfgVersion) {
  // The rows' nodes are relative to "opt", so the working directory and the table are handled
  // within one callback while that node is current. A failure of the first skips the table.
  VmdbResult ret = VmdbVmCfgAtNode(ctx, "opt", [&] {
    VmdbResult r = VmdbVmCfgReadString(ctx, "redoLogDir", ops, VmdbVmCfgWorkingDirKey(cfgVersion),
                                       NULL);
    return r < 0 ? r : VmdbVmCfgReadRows(ctx, ops, kOptRows, ARRAYSIZE(kOptRows));
  });
  return VmdbVmCfgLogFailure("VmdbVmCfgReadOpt", ret);
}

VmdbResult VmdbVmCfgWriteOpt(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, uint32 cfgVersion,
                             Bool *changed) {
  return VmdbVmCfgAtNode(ctx, "opt", [&] {
    VmdbResult r = VmdbVmCfgWriteString(ctx, "redoLogDir", ops, VmdbVmCfgWorkingDirKey(cfgVersion),
                                        NULL, changed);
    return r < 0 ? r : VmdbVmCfgWriteRows(ctx, ops, kOptRows, ARRAYSIZE(kOptRows), changed);
  });
}

VmdbResult VmdbVmCfgReadPriority(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  VmdbResult ret = VmdbVmCfgAtNode(ctx, "priority", [&] {
    return VmdbVmCfgReadRows(ctx, ops, kPriorityRows, ARRAYSIZE(kPriorityRows));
  });
  return VmdbVmCfgLogFailure("VmdbVmCfgReadPriority", ret);
}

VmdbResult VmdbVmCfgWritePriority(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  return VmdbVmCfgAtNode(ctx, "priority", [&] {
    return VmdbVmCfgWriteRows(ctx, ops, kPriorityRows, ARRAYSIZE(kPriorityRows), changed);
  });
}

// The undo point keys of a file of the version.
static void VmdbVmCfgUndopointRows(uint32 cfgVersion, VmdbVmCfgRow rows[3]) {
  // The rows are built for each call because the keys depend on the version. Reader and writer
  // must be given the same version, or values would be written under names that the next read does
  // not look at.
  Bool newKeys = cfgVersion >= 8;
  rows[0] = VmdbVmCfgBoolRow("protected", newKeys ? "snapshot.protected" : "undopoint.protected",
                             FALSE, FALSE);
  // The old key differs in more than its prefix: "undopoint.disableSnapshots" became
  // "snapshot.disabled". The sense is the same, so the value needs no inversion.
  rows[1] = VmdbVmCfgBoolRow(
      "disabled", newKeys ? "snapshot.disabled" : "undopoint.disableSnapshots", FALSE, FALSE);
  rows[2] = VmdbVmCfgEnumRow("action", newKeys ? "snapshot.action" : "undopoint.action",
                             kUndoActionMap);
}

VmdbResult VmdbVmCfgReadUndopoint(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, uint32 cfgVersion) {
  VmdbVmCfgRow rows[3];
  VmdbVmCfgUndopointRows(cfgVersion, rows);
  VmdbResult ret = VmdbVmCfgAtNode(ctx, "undopoint",
                                   [&] { return VmdbVmCfgReadRows(ctx, ops, rows, 3); });
  return VmdbVmCfgLogFailure("VmdbVmCfgReadUndopoint", ret);
}

VmdbResult VmdbVmCfgWriteUndopoint(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, uint32 cfgVersion,
                                   Bool *changed) {
  VmdbVmCfgRow rows[3];
  VmdbVmCfgUndopointRows(cfgVersion, rows);
  return VmdbVmCfgAtNode(ctx, "undopoint",
                         [&] { return VmdbVmCfgWriteRows(ctx, ops, rows, 3, changed); });
}

VmdbResult VmdbVmCfgReadToolScripts(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  VmdbResult ret = VmdbVmCfgAtNode(ctx, "toolScripts", [&] {
    return VmdbVmCfgReadRows(ctx, ops, kToolScriptRows, ARRAYSIZE(kToolScriptRows));
  });
  return VmdbVmCfgLogFailure("VmdbVmCfgReadToolScripts", ret);
}

VmdbResult VmdbVmCfgWriteToolScripts(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  return VmdbVmCfgAtNode(ctx, "toolScripts", [&] {
    return VmdbVmCfgWriteRows(ctx, ops, kToolScriptRows, ARRAYSIZE(kToolScriptRows), changed);
  });
}

VmdbResult VmdbVmCfgReadPowerType(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  VmdbResult ret = VmdbVmCfgAtNode(ctx, "powerType", [&] {
    return VmdbVmCfgReadRows(ctx, ops, kPowerTypeRows, ARRAYSIZE(kPowerTypeRows));
  });
  return VmdbVmCfgLogFailure("VmdbVmCfgReadPowerType", ret);
}

VmdbResult VmdbVmCfgWritePowerType(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  return VmdbVmCfgAtNode(ctx, "powerType", [&] {
    return VmdbVmCfgWriteRows(ctx, ops, kPowerTypeRows, ARRAYSIZE(kPowerTypeRows), changed);
  });
}

// Does not log a failure itself, unlike its neighbours; VmdbVmCfg_CfgRead logs the result it
// returns.
VmdbResult VmdbVmCfgReadGuestIsolation(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  return VmdbVmCfgAtNode(ctx, "guestIsolation", [&] {
    return VmdbVmCfgReadRows(ctx, ops, kGuestIsolationRows, ARRAYSIZE(kGuestIsolationRows));
  });
}

VmdbResult VmdbVmCfgWriteGuestIsolation(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  return VmdbVmCfgAtNode(ctx, "guestIsolation", [&] {
    return VmdbVmCfgWriteRows(ctx, ops, kGuestIsolationRows, ARRAYSIZE(kGuestIsolationRows),
                              changed);
  });
}

/*
 * Shared folders
 */

// The keys of folder n, below its element.
static void VmdbVmCfgSharedFolderRows(int32 n, std::string keys[7], VmdbVmCfgRow rows[6]) {
  // The order matters, since the rows below pick fields by index: the first three are switches,
  // then come the two texts and the expiration.
  static const char *const kFields[] = {"enabled",  "readAccess", "writeAccess",
                                        "hostPath", "guestName",  "expiration"};
  // All names are formed before any row is built, because the rows take pointers into these
  // strings. The caller therefore declares keys beside rows and leaves it unchanged while they are
  // in use. For n = 2 the first key is "sharedFolder2.enabled".
  for (int i = 0; i < 6; i++) {
    char key[64];
    snprintf(key, sizeof key, "sharedFolder%d.%s", n, kFields[i]);
    keys[i] = key;
  }
  char present[64];
  snprintf(present, sizeof present, "sharedFolder%d.present", n);
  // The seventh key has no row here: the reader tests it to decide whether the folder exists, and
  // the writer makes its own row from it.
  keys[6] = present;
  for (int i = 0; i < 3; i++) {
    rows[i] = VmdbVmCfgBoolRow(kFields[i], keys[i].c_str(), FALSE, FALSE);
  }
  rows[3] = VmdbVmCfgTextRow("hostPath", keys[3].c_str());
  rows[4] = VmdbVmCfgTextRow("guestName", keys[4].c_str());
  rows[5] = VmdbVmCfgEnumRow("expiration", keys[5].c_str(), kExpirationMap);
}

VmdbResult VmdbVmCfgReadSharedFolders(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  VmdbVmCfgSavedPath saved(ctx);
  // The old list is dropped first, so that folders no longer in the file do not linger in the
  // tree. If this fails, the loop does not run.
  VmdbResult ret = Vmdb_Unset(ctx, "sharedFolder");
  int32 count = VmdbVmCfgSlotCount(ops->getInt(ops->dict, 0, "%s", "sharedFolder.maxNum"));
  for (int32 n = 0; ret >= 0 && n < count; n++) {
    std::string keys[7];
    VmdbVmCfgRow rows[6];
    VmdbVmCfgSharedFolderRows(n, keys, rows);
    // An absent folder is skipped without renumbering the others: with folders 0 and 2 present,
    // the tree gets elements #0 and #2.
    if (!ops->getBool(ops->dict, FALSE, "%s", keys[6].c_str())) {
      continue;
    }
    char element[VMDB_MAX_PATH];
    // Element names are hexadecimal while the file's keys are decimal: folder 10 is
    // "sharedFolder10" in the file and "sharedFolder/#a" in the tree.
    snprintf(element, sizeof element, "sharedFolder/#%x", (unsigned)n);
    ret = Vmdb_SetCurrentPath(ctx, element);
    if (ret >= 0) {
      ret = VmdbVmCfgReadRows(ctx, ops, rows, 6);
      // Goes up past the element and "sharedFolder", as the next element's path is relative to the
      // starting node. This is done even after a failed read, and the read's error is the one that
      // is kept.
      VmdbResult back = Vmdb_SetCurrentPath(ctx, "../..");
      ret = ret < 0 ? ret : back;
    }
  }
  return VmdbVmCfgLogFailure("VmdbVmCfgReadSharedFolders", ret);
}

VmdbResult VmdbVmCfgWriteSharedFolders(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  int32 count = 0;
  VmdbResult ret = VmdbVmCfgWriteElements(
      ctx, "sharedFolder/#",
      [&](int32 n) {
        // The shared rows start at index 1, which leaves index 0 for "present". Without that key
        // set to true the reader would pass over the folder.
        std::string keys[7];
        VmdbVmCfgRow rows[7];
        VmdbVmCfgSharedFolderRows(n, keys, rows + 1);
        rows[0] = VmdbVmCfgBoolRow("present", keys[6].c_str(), FALSE, FALSE);
        return VmdbVmCfgWriteRows(ctx, ops, rows, 7, changed);
      },
      &count);
  // The reader visits only folders below "sharedFolder.maxNum", so the count is stored along with
  // them, and only after the elements were written without error.
  return ret < 0 ? ret : VmdbVmCfgDictSetInt(ops, "sharedFolder.maxNum", 0, count, changed);
}

/*
 * The raw key list
 */

VmdbResult VmdbVmCfgReadRawKeys(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  // The dictionary hands its entries to VmdbVmCfgDictIterator with ctx as the argument, while
  // "all" is the current node. The callback always returns success, so a failure seen here comes
  // from entering or leaving the node.
  return VmdbVmCfgAtNode(ctx, "all", [&] {
    ops->iterate(ops->dict, VmdbVmCfgDictIterator, ctx, FALSE);
    return VMDB_S_OK;
  });
}

// Sets changed before looking at the list, so the caller sees a change even when the list is
// empty, holds the same values or fails halfway. Keys of the dictionary that the list lacks are
// not removed.
VmdbResult VmdbVmCfgWriteRawKeys(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  char element[VMDB_MAX_PATH] = "all/#";
  VmdbResult ret;
  *changed = TRUE;
  while ((ret = Vmdb_GetNextSibling(ctx, element, element)) == VMDB_S_OK) {
    // The element's path ends in a slash, so the names of its two children are simply appended, as
    // in "all/#3/key".
    std::string base = element;
    char *key = NULL;
    char *value = NULL;
    ret = Vmdb_AllocGet(ctx, NULL, (base + "key").c_str(), &key);
    if (ret >= 0) {
      ret = Vmdb_AllocGet(ctx, NULL, (base + "value").c_str(), &value);
    }
    if (ret >= 0) {
      // One unusable name does not fail the write: it is reported and the remaining keys are still
      // set.
      if (VmdbVmCfgIsFileKeyName(key)) {
        ops->setAny(ops->dict, value, "%s", key);
      } else {
        // A name that no file line could hold would make the file unreadable.
        Warning("VmdbVmCfgWriteRawKeys: Skipped key: %s\n", key != NULL ? key : "");
      }
    }
    // Both pointers start as NULL, so freeing them is correct even when the first or second get
    // failed. It comes before the error check so that the early return leaks nothing.
    free(key);
    free(value);
    if (ret < 0) {
      return ret;
    }
  }
  return ret < 0 ? ret : VMDB_S_OK;
}

/*
 * Entry points
 */

VmdbResult VmdbVmCfg_CfgRead(VmdbCtx *ctx, const char *cfgPath, const VmdbVmCfgDictOps *ops,
                             uint32 cfgVersion, uint32 hwVersion) {
  // The set lives for this one call. Every device reader gets it, and VmdbVmCfgRemoveGoneDevices
  // compares the tree with it at the end.
  VmdbVmCfgDeviceSet *devices = VmdbVmCfgDeviceSet_Create();
  if (devices == NULL) {
    NOT_IMPLEMENTED();
  }
  // The devices first, each entering its elements in the device set; the SCSI
  // and IDE devices share the disk and CD-ROM counters, SCSI first.
  int32 disks = 0;
  // Passed by address to the SCSI reader and then to the IDE reader, so numbering goes on from one
  // to the other. Swapping the two calls would give the same disks other numbers.
  int32 cdroms = 0;
  VmdbResult ret = VmdbVmCfgReadVcpu(ctx, ops, devices);
  if (ret >= 0) {
    ret = VmdbVmCfgReadScsiCtlr(ctx, ops, devices);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadMemory(ctx, ops, devices);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadScsi(ctx, ops, &disks, &cdroms, devices);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadIde(ctx, ops, &disks, &cdroms, devices);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadFloppy(ctx, ops, devices);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadNic(ctx, ops, devices);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadUsbCtlr(ctx, ops, devices, hwVersion);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadAudio(ctx, ops, devices, hwVersion);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadSerial(ctx, ops, devices);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadParallel(ctx, ops, devices);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadMouse(ctx, ops, devices);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadMisc(ctx, ops, cfgPath);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadUndopoint(ctx, ops, cfgVersion);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadOpt(ctx, ops, cfgVersion);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadPriority(ctx, ops);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadSharedFolders(ctx, ops);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadToolScripts(ctx, ops);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadPowerType(ctx, ops);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadGuestIsolation(ctx, ops);
  }
  if (ret >= 0) {
    // Runs only if all sections were read. After a failure the set may be incomplete, and devices
    // not yet reached would be taken for gone and removed.
    ret = VmdbVmCfgRemoveGoneDevices(ctx, devices);
  }
  // Reached on success and on failure alike, since the steps above do not return early; a new step
  // should keep to the ret chain for that reason.
  VmdbVmCfgDeviceSet_Destroy(devices);
  return VmdbVmCfgLogFailure("VmdbVmCfg_CfgRead", ret);
}

// Takes no versions because the keys are listed under their own names, with no mapping to
// settings.
VmdbResult VmdbVmCfg_CfgReadRaw(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  return VmdbVmCfgLogFailure("VmdbVmCfg_CfgReadRaw", VmdbVmCfgReadRawKeys(ctx, ops));
}

// The caller clears changed beforehand. A failure stops the chain but does not undo keys already
// set, so changed may be TRUE beside a negative result.
VmdbResult VmdbVmCfg_CfgWrite(VmdbCtx *ctx, const char *cfgPath, const VmdbVmCfgDictOps *ops,
                              uint32 cfgVersion, uint32 hwVersion, Bool *changed) {
  (void)cfgPath;
  // The devices first, in the order of the read. The SCSI devices follow the
  // controllers, whose presence they complete.
  VmdbResult ret = VmdbVmCfgWriteVcpu(ctx, ops, changed);
  if (ret >= 0) {
    ret = VmdbVmCfgWriteScsiCtlr(ctx, ops, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteMemory(ctx, ops, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteScsi(ctx, ops, cfgVersion, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteIde(ctx, ops, cfgVersion, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteFloppy(ctx, ops, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteNic(ctx, ops, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteUsbCtlr(ctx, ops, changed, hwVersion);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteAudio(ctx, ops, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteSerial(ctx, ops, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteParallel(ctx, ops, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteMouse(ctx, ops, changed);
  }
  if (ret >= 0) {
    // Guest isolation comes right after the devices here, whereas the read takes it last.
    ret = VmdbVmCfgWriteGuestIsolation(ctx, ops, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteMisc(ctx, ops, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteUndopoint(ctx, ops, cfgVersion, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteOpt(ctx, ops, cfgVersion, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWritePriority(ctx, ops, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteSharedFolders(ctx, ops, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteToolScripts(ctx, ops, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWritePowerType(ctx, ops, changed);
  }
  return VmdbVmCfgLogFailure("VmdbVmCfg_CfgWrite", ret);
}

// Shares no step with VmdbVmCfg_CfgWrite: the values come from the "all" list, so edits made in
// the mapped sections do not reach the dictionary this way.
VmdbResult VmdbVmCfg_CfgWriteRaw(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  return VmdbVmCfgLogFailure("VmdbVmCfg_CfgWrite", VmdbVmCfgWriteRawKeys(ctx, ops, changed));
}
