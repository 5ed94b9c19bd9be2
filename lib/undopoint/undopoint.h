// Legacy undo points: the older way of keeping a VM's state to go back to.
// While an undo point exists the VM's disks run "undoable" on top of redo logs,
// and copies of the configuration, the NVRAM file and the screenshot lie beside
// them with the suffix ".sav". Reverting throws the redo logs away and puts the
// copies back; committing folds the redo logs into their disks.
//
// Everything works on an UndopointInfo built from the VM's configuration file.
// The configuration is read and changed either in a dictionary of the info's
// own (after Undopoint_SetLoadConfig(TRUE), as host services do) or through the
// process's configuration hooks (lib/user/config.h). An info describes the VM
// as it was built; after a revert, build a new one.
//
// Every operation answers a Bool and reports through log lines prefixed
// "Undo:", warnings, and messages for the user (Msg_Append, or Msg_Post where
// it says so). Strings and arrays handed out are the caller's to free.
#pragma once

#include "lib/misc/basicTypes.h"

struct KeySafeUserKeyList;
struct UndopointInfo;

// The mode of a disk ("%s.mode", compared without case; a missing key means
// persistent).
typedef enum UndopointDiskMode {
  UNDOPOINT_DISK_PERSISTENT = 1,
  UNDOPOINT_DISK_NONPERSISTENT = 2,
  UNDOPOINT_DISK_UNDOABLE = 3,
  UNDOPOINT_DISK_INDEPENDENT_PERSISTENT = 4,
  UNDOPOINT_DISK_INDEPENDENT_NONPERSISTENT = 5,
} UndopointDiskMode;

// Flags of an info.
#define UNDOPOINT_FLAG_AUTOREVERT 0x2
#define UNDOPOINT_FLAG_PROTECTED 0x4

// What Undopoint_GetInfo fills, by the bits of mask.
#define UNDOPOINT_INFO_STATE 0x1
#define UNDOPOINT_INFO_HAS_SAVED_STATE 0x2
#define UNDOPOINT_INFO_UNDOABLES_HAVE_REDO 0x4
#define UNDOPOINT_INFO_HAS_INDEPENDENT_DISK 0x8
#define UNDOPOINT_INFO_AUTOREVERT 0x10
#define UNDOPOINT_INFO_SAVED_TIME 0x20

// The state word.
#define UNDOPOINT_STATE_NONE 0
#define UNDOPOINT_STATE_SUSPENDED 1          // the suspend file exists
#define UNDOPOINT_STATE_RESTORE_CHECKPOINT 2 // the checkpoint holds the suspend state

struct UndopointInfoRecord {
  uint32 mask;
  uint32 state;
  Bool hasSavedState;      // a suspend file or a redo log exists
  Bool undoablesHaveRedo;  // every undoable disk has its redo log
  Bool hasIndependentDisk; // a disk is independent-persistent or -nonpersistent
  Bool autoRevert;
  char savedTime[256]; // modification time of the saved configuration, or ""
};

// Legacy modes of a configuration (Undopoint_GetLegacyMode).
typedef enum UndopointLegacyMode {
  UNDOPOINT_LEGACY_NO_DISKS = 0,
  UNDOPOINT_LEGACY_NONPERSISTENT = 1,
  UNDOPOINT_LEGACY_UNDOABLE = 2,
  UNDOPOINT_LEGACY_PERSISTENT = 3,
  UNDOPOINT_LEGACY_MIXED = 4,
  UNDOPOINT_LEGACY_NOT_LEGACY = 5,
  UNDOPOINT_LEGACY_INVALID = 6,
} UndopointLegacyMode;

// Called with the percentage (0 to 100) of a whole commit.
typedef void (*UndopointProgressFunc)(void *data, int percent);

// Chooses the configuration source of every info built afterwards.
void Undopoint_SetLoadConfig(Bool load);

// unlockKey opens an encrypted configuration (a user-key list, which may hold a
// pass phrase; NULL for none); the info keeps a copy, destroyed with it, and
// opens the saved configuration with it too. NULL when the configuration cannot be read or
// a disk's entries cannot be.
UndopointInfo *Undopoint_InitInfo(const char *configPath, const KeySafeUserKeyList *unlockKey);
void Undopoint_FreeInfo(UndopointInfo *info); // NULL is fine

// "workingDir" when it names a folder, else "redoLogDir" when it does, else "."
// (relative names stand below the configuration's folder). info may be NULL:
// then the configuration hooks answer.
char *Undopoint_GetWorkingDir(const UndopointInfo *info);
Bool Undopoint_IsCheckpointedOnline(UndopointInfo *info);
Bool Undopoint_IsAutoRevert(const UndopointInfo *info);
Bool Undopoint_IsProtected(const UndopointInfo *info);

// The numbers of the existing undo points, ascending, the current one last
// (seqNum + 1); *numbers NULL and *count 0 when there are none.
Bool Undopoint_Enumerate(UndopointInfo *info, int **numbers, int *count);
// A disk is nonpersistent or undoable, or the saved configuration exists.
Bool Undopoint_Exists(UndopointInfo *info);
// The entries of one disk node ("ide0:0", "scsi1:3"); each out may be NULL.
// fileName is made absolute; redoLog is NULL when none was found; key is the
// disk's user-key list or NULL. FALSE for a node without a file name or with a
// mode keyword not in the table.
Bool Undopoint_GetDiskInfo(UndopointInfo *info, const char *node, char **fileName, char **redoLog,
                           UndopointDiskMode *mode, KeySafeUserKeyList **key);
void Undopoint_GetInfo(UndopointInfo *info, UndopointInfoRecord *record);

// Takes an undo point: every disk that is not independent becomes undoable, the
// backup copies are made and the suspend state becomes the undo point's
// checkpoint. An existing undo point is committed first. unused is not read.
Bool Undopoint_Take(UndopointInfo *info, int unused, UndopointProgressFunc progress,
                    void *progressData);
// The same for a running VM: the checkpoint is the VM's own.
Bool Undopoint_TakeOnline(UndopointInfo *info, UndopointProgressFunc progress, void *progressData);
// Goes back to undo point number (1 to seqNum + 1, the last being the current one).
Bool Undopoint_Revert(UndopointInfo *info, int number);
// Commits the current undo point (number 1) into the disks.
Bool Undopoint_Delete(UndopointInfo *info, int number, UndopointProgressFunc progress,
                      void *progressData);
// Moves an outdated checkpoint (".cpt") to the checkpoint name (".vmsn").
Bool Undopoint_RenameOutdated(UndopointInfo *info);

// Legacy configurations (config.version below 7) keep their undo behaviour in
// their disks' modes; these move it to the current scheme.
UndopointLegacyMode Undopoint_GetLegacyMode(UndopointInfo *info);
// Only UNDOPOINT_FLAG_AUTOREVERT can be set.
Bool Undopoint_SetLegacyMode(UndopointInfo *info, uint32 bits);
// Rewrites the disk modes of a legacy configuration. Through the configuration
// hooks the changed keys are only set (writing is the owner's business); with a
// dictionary of its own the configuration file is written. FALSE for a
// configuration that is not legacy or holds an independent disk.
Bool Undopoint_MigrateLegacy(const char *configPath, Bool *hasDisks, Bool *needsUndoPoint);
// Makes the redo logs a legacy VM left behind the disks of a new undo point.
Bool Undopoint_AdoptLegacyRedo(const char *configPath);
