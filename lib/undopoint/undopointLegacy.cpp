// Legacy configurations (config.version below 7) keep their undo behaviour in
// their disks' modes: "nonpersistent" throws the changes away at power off,
// "undoable" keeps them on a redo log. These operations classify such a
// configuration and move it to the current scheme, where the disks are
// persistent and the undo behaviour is an undo point with its flags.
#include <cstdlib>
#include <string>

#include "lib/undopoint/undopointInt.h"
#include "lib/user/log.h"

UndopointLegacyMode Undopoint_GetLegacyMode(UndopointInfo *info) {
  if (info == NULL || !UndopointIsLegacy(info)) {
    return UNDOPOINT_LEGACY_NOT_LEGACY;
  }
  if (info->disks.numDisks == 0) {
    return UNDOPOINT_LEGACY_NO_DISKS;
  }
  // An independent disk has no place in a legacy configuration, wherever it
  // stands in the table.
  UndopointDiskMode first = info->disks.disks[0].mode;
  Bool mixed = FALSE;
  for (int i = 0; i < info->disks.numDisks; i++) {
    const UndopointDisk &d = info->disks.disks[i];
    if (UndopointModeIsIndependent(d.mode)) {
      Warning(UNDOPOINT_LOG "%s has illegal mode \"%s\" for legacy vm\n", d.fileName,
              UndopointModeName(d.mode));
      return UNDOPOINT_LEGACY_INVALID;
    }
    mixed |= d.mode != first;
  }
  if (mixed) {
    return UNDOPOINT_LEGACY_MIXED;
  }
  switch (first) {
  case UNDOPOINT_DISK_NONPERSISTENT:
    return UNDOPOINT_LEGACY_NONPERSISTENT;
  case UNDOPOINT_DISK_UNDOABLE:
    return UNDOPOINT_LEGACY_UNDOABLE;
  case UNDOPOINT_DISK_PERSISTENT:
    return UNDOPOINT_LEGACY_PERSISTENT;
  default:
    Warning(UNDOPOINT_LOG "Undopoint_GetLegacyMode: invalid DiskMode %d\n", (int)first);
    return UNDOPOINT_LEGACY_INVALID;
  }
}

Bool Undopoint_SetLegacyMode(UndopointInfo *info, uint32 bits) {
  if (info == NULL || bits != UNDOPOINT_FLAG_AUTOREVERT) {
    Warning(UNDOPOINT_LOG "Don't know how to set mode %#x\n", bits);
    return FALSE;
  }
  UndopointSetString(info, "autoRevert", NULL, "undopoint.action");
  info->flags |= UNDOPOINT_FLAG_AUTOREVERT;
  return TRUE;
}

struct UndopointMigrateState {
  UndopointInfo *info;
  Bool mixed;
  Bool needsUndoPoint;
};

// Gives one disk node its mode in the current scheme.
static Bool UndopointMigrateDisk(const char *node, const char *fileName, void *data) {
  (void)fileName;
  UndopointMigrateState *s = static_cast<UndopointMigrateState *>(data);
  UndopointDiskMode mode = UNDOPOINT_DISK_PERSISTENT;
  if (!Undopoint_GetDiskInfo(s->info, node, NULL, NULL, &mode, NULL)) {
    Warning(UNDOPOINT_LOG "MigrateDiskOnIterateDisk: GetDiskParameters failed.\n");
    return FALSE;
  }
  const char *newMode = NULL;
  switch (mode) {
  case UNDOPOINT_DISK_PERSISTENT:
    newMode = s->mixed ? "independent-persistent" : "persistent";
    break;
  case UNDOPOINT_DISK_NONPERSISTENT:
    newMode = s->mixed ? "independent-nonpersistent" : "persistent";
    break;
  case UNDOPOINT_DISK_UNDOABLE:
    newMode = "persistent";
    s->needsUndoPoint = TRUE;
    break;
  default:
    Warning(UNDOPOINT_LOG "Cannot migrate disk %s with unexpected mode %d.  Ignoring it and "
                          "continuing on with life.\n",
            node, (int)mode);
    return TRUE;
  }
  UndopointSetString(s->info, newMode, "persistent", "%s.mode", node);
  return TRUE;
}

// Migrates the info's disks; needsUndoPoint is raised when an undoable disk was
// met.
static Bool UndopointMigrateDisks(UndopointInfo *info, Bool mixed, Bool *needsUndoPoint) {
  UndopointMigrateState s = {info, mixed, *needsUndoPoint};
  Bool ok = UndopointForEachDisk(info, UndopointMigrateDisk, &s);
  *needsUndoPoint = s.needsUndoPoint;
  return ok;
}

Bool Undopoint_MigrateLegacy(const char *configPath, Bool *hasDisks, Bool *needsUndoPoint) {
  *needsUndoPoint = FALSE;
  UndopointInfo *info = Undopoint_InitInfo(configPath, NULL);
  if (info == NULL) {
    return FALSE;
  }
  UndopointLegacyMode mode = Undopoint_GetLegacyMode(info);
  Bool needs = FALSE;
  Bool ok = TRUE;
  Bool changed = TRUE;
  switch (mode) {
  case UNDOPOINT_LEGACY_NO_DISKS:
    changed = FALSE;
    break;
  case UNDOPOINT_LEGACY_NONPERSISTENT:
    needs = TRUE;
    ok = UndopointMigrateDisks(info, FALSE, &needs) &&
         Undopoint_SetLegacyMode(info, UNDOPOINT_FLAG_AUTOREVERT);
    break;
  case UNDOPOINT_LEGACY_UNDOABLE:
    needs = TRUE;
    ok = UndopointMigrateDisks(info, FALSE, &needs);
    break;
  case UNDOPOINT_LEGACY_PERSISTENT:
  case UNDOPOINT_LEGACY_MIXED:
    ok = UndopointMigrateDisks(info, mode == UNDOPOINT_LEGACY_MIXED, &needs);
    break;
  case UNDOPOINT_LEGACY_NOT_LEGACY:
    ok = FALSE;
    changed = FALSE;
    break;
  case UNDOPOINT_LEGACY_INVALID:
    Warning(UNDOPOINT_LOG "Cannot migrate: invalid legacy mode.\n");
    ok = FALSE;
    changed = FALSE;
    break;
  }
  // Through the configuration hooks the keys are only set: writing is the
  // business of the process that owns the configuration. An info with a
  // dictionary of its own writes it.
  if (ok && changed && info->config != NULL && !WriteConfigForUndopoint(info, 0)) {
    Warning(UNDOPOINT_LOG "Unable to write the configuration %s\n", configPath);
    ok = FALSE;
  }
  if (hasDisks != NULL) {
    *hasDisks = mode != UNDOPOINT_LEGACY_NO_DISKS;
  }
  *needsUndoPoint = ok ? needs : FALSE;
  Undopoint_FreeInfo(info);
  return ok;
}

Bool Undopoint_AdoptLegacyRedo(const char *configPath) {
  UndopointInfo *info = Undopoint_InitInfo(configPath, NULL);
  if (info == NULL) {
    return FALSE;
  }
  Bool ok = UndopointCreate(info, FALSE, TRUE);
  Undopoint_FreeInfo(info);
  return ok;
}
