// Inside the undo-point library: the info with its table of disks, the typed
// access to the configuration (the info's dictionary or the configuration
// hooks), the names of the undo point's files, and the steps that taking,
// reverting, committing and migrating share.
#pragma once

#include <string>

#include "lib/disklib/diskLib.h"
#include "lib/undopoint/undopoint.h"

struct Dictionary;

#define UNDOPOINT_LOG "Undo: "
#define UNDOPOINT_MAX_DISKS 100
// Keys are formatted into this many characters (1024 and the terminator).
#define UNDOPOINT_KEY_SIZE 1025
// Numbered undo points beyond this many are refused by Undopoint_Enumerate.
#define UNDOPOINT_MAX_NUMBERED 100000
// The source level of a loaded configuration.
#define UNDOPOINT_DICT_LEVEL 18

struct UndopointDisk {
  char *node;              // "ide%d:%d" or "scsi%d:%d"
  char *fileName;          // as configured
  char *path;              // fileName made absolute against the info's dir
  char *redoLog;           // full path, or NULL
  KeySafeUserKeyList *key; // the disk's user keys, or NULL
  UndopointDiskMode mode;
};

struct UndopointDiskTable {
  int numDisks;
  UndopointDisk disks[UNDOPOINT_MAX_DISKS];
};

struct UndopointInfo {
  char *configPath;
  char *dir;                     // folder of the configuration's full path
  char *workingDir;              // Undopoint_GetWorkingDir
  Dictionary *config;            // NULL: the configuration hooks serve
  int32 seqNum;                  // "undopoints.seqNum"
  uint32 flags;                  // UNDOPOINT_FLAG_*
  UndopointDiskTable disks;      // the VM's disks
  KeySafeUserKeyList *unlockKey; // a copy, or NULL
};

// The files of an undo point.
typedef enum UndopointFile {
  UNDOPOINT_FILE_CONFIG,
  UNDOPOINT_FILE_SAVED_CONFIG,
  UNDOPOINT_FILE_NVRAM,
  UNDOPOINT_FILE_SAVED_NVRAM,
  UNDOPOINT_FILE_SCREENSHOT,
  UNDOPOINT_FILE_SAVED_SCREENSHOT,
  UNDOPOINT_FILE_CHECKPOINT,
  UNDOPOINT_FILE_OUTDATED_CHECKPOINT,
  UNDOPOINT_FILE_SUSPEND,
} UndopointFile;

// The progress of one commit: the caller's function and the share of the whole
// that the disk being combined stands for.
struct UndopointProgress {
  UndopointProgressFunc func; // NULL: the progress is logged
  void *data;
  int low, high;
};

// Typed access under printf-style keys. A key absent from a dictionary gives
// the default; a string key without a default gives NULL.
int32 UndopointGetInt(const UndopointInfo *info, int32 def, const char *fmt, ...) PRINTF_DECL(3, 4);
char *UndopointGetString(const UndopointInfo *info, const char *def, const char *fmt, ...)
    PRINTF_DECL(3, 4);
Bool UndopointGetBool(const UndopointInfo *info, Bool def, const char *fmt, ...) PRINTF_DECL(3, 4);
// The setters change a value only when it differs from the current one, read
// with def.
void UndopointSetInt(UndopointInfo *info, int32 value, int32 def, const char *fmt, ...)
    PRINTF_DECL(4, 5);
void UndopointSetBool(UndopointInfo *info, Bool value, Bool def, const char *fmt, ...)
    PRINTF_DECL(4, 5);
void UndopointSetString(UndopointInfo *info, const char *value, const char *def, const char *fmt,
                        ...) PRINTF_DECL(4, 5);
// Takes a string handed out by a getter: its text ("" for NULL), freed.
std::string UndopointStringOf(char *s);
// Writes the configuration: the dictionary to the name of undo point number
// (0: the configuration itself), or through the hooks.
Bool WriteConfigForUndopoint(UndopointInfo *info, int number);

// config.version below 7.
Bool UndopointIsLegacy(const UndopointInfo *info);
// name when it is absolute, else name below the info's dir.
std::string UndopointMakePath(const UndopointInfo *info, const char *name);
// path for number 0; else the same folder with the number (two digits at least)
// and "_" before the base name: "/vm/07_a.rux".
std::string UndopointNumberedName(const char *path, int number);
std::string UndopointFilePath(const UndopointInfo *info, UndopointFile file);
const char *UndopointModeName(UndopointDiskMode mode);
Bool UndopointModeIsIndependent(UndopointDiskMode mode);

// Calls fn(node, fileName, data) for every disk node of the configuration;
// FALSE from fn ends the walk with FALSE.
typedef Bool (*UndopointDiskFn)(const char *node, const char *fileName, void *data);
Bool UndopointForEachDisk(const UndopointInfo *info, UndopointDiskFn fn, void *data);
// The redo log of the disk: beside it ("<disk>.REDO", legacy configurations
// without "redoLogDir"), else searched in the redo-log folder by parent CID.
// *redoLog is the name (possibly of a file that does not exist, beside the
// disk), empty when none; *found tells whether the file exists.
Bool UndopointFindRedoLog(const UndopointInfo *info, const char *diskPath, KeySafeUserKeyList *key,
                          std::string *redoLog, Bool *found);
// The entry of dir whose name begins with the disk's base name and ".REDO" and
// whose parent CID is the disk's CID. TRUE when dir was searched (found or not).
Bool UndopointFindRedoInDir(const char *diskPath, const char *dir, KeySafeUserKeyList *key,
                            std::string *redoLog, Bool *found);
// The progress function of the combines (a DiskLibProgressCB): data is an
// UndopointProgress or NULL. Always TRUE.
Bool CombineProgress(void *data, uint64 done, uint64 total);

// Steps shared by taking, committing and migrating.
Bool UndopointCreate(UndopointInfo *info, Bool online, Bool discardSuspend);
Bool UndopointCommit(UndopointInfo *info, Bool online, UndopointProgress *progress);
