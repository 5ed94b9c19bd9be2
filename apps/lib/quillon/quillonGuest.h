// Guest operations: requests a running VM's process carries out inside its
// guest or on its own devices (run a program or a script, type text, read and
// write registry values, copy, delete and test files, the guest tools, the
// sync driver, shared folders). Each call queues one operation whose type is
// the request's code, sends the request on the VM's message channel and
// reports through the job: one result {63001 the VM, 63000 the error}, plus
// the operation's own properties, which are there also after an error (0,
// FALSE or no string). The job may be 0; strings are borrowed for the call.
//
// A VM without a channel to its process completes the job with 3006 and sends
// nothing; a missing required string or an invalid VM handle gives 3; a
// request that cannot be sent 3008. A reply body too short for a field it
// should carry gives 10001 and the defaults.
#pragma once

#include "apps/lib/quillon/quillonError.h"
#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

// Operation codes (also the operations' types).
enum {
  QUILLON_GUEST_RUN_PROGRAM = 4,
  QUILLON_GUEST_TYPE_KEYSTROKES = 7,
  QUILLON_GUEST_READ_REGISTRY_INT = 8,
  QUILLON_GUEST_READ_REGISTRY_STRING = 9,
  QUILLON_GUEST_WRITE_REGISTRY_INT = 10,
  QUILLON_GUEST_WRITE_REGISTRY_STRING = 11,
  QUILLON_GUEST_COPY_FROM_GUEST = 12,
  QUILLON_GUEST_COPY_TO_GUEST = 13,
  QUILLON_GUEST_DELETE_FILE = 18,
  QUILLON_GUEST_FILE_EXISTS = 19,
  QUILLON_GUEST_REGISTRY_KEY_EXISTS = 22,
  QUILLON_GUEST_INSTALL_TOOLS = 25,
  QUILLON_GUEST_OPERATION26 = 26,
  QUILLON_GUEST_OPERATION28 = 28,
  QUILLON_GUEST_LAN_SEGMENT = 30,
  QUILLON_GUEST_SYNC_FREEZE = 32,
  QUILLON_GUEST_SYNC_THAW = 33,
  QUILLON_GUEST_DEVICE_OPERATION34 = 34,
  QUILLON_GUEST_DEVICE_OPERATION35 = 35,
  QUILLON_GUEST_WAIT_FOR_TOOLS = 37,
  QUILLON_GUEST_NUM_SHARED_FOLDERS = 40,
  QUILLON_GUEST_SHARED_FOLDER_STATE = 41,
  QUILLON_GUEST_EDIT_SHARED_FOLDER = 42,
  QUILLON_GUEST_REMOVE_SHARED_FOLDER = 43,
  QUILLON_GUEST_ADD_SHARED_FOLDER = 44,
  QUILLON_GUEST_RUN_SCRIPT = 45,
  QUILLON_GUEST_DISK_INFO = 47,
};

// Result properties.
enum {
  QUILLON_PROP_JOB_GUEST_STRING = 63007,   // 9: the registry string
  QUILLON_PROP_JOB_GUEST_EXISTS = 63010,   // 19, 22
  QUILLON_PROP_JOB_GUEST_INT = 63014,      // 8: the registry integer
  QUILLON_PROP_JOB_GUEST_PID = 63016,      // 4: word 4 of the reply
  QUILLON_PROP_JOB_GUEST_EXIT = 63017,     // 4: word 0 of the reply
  QUILLON_PROP_JOB_DISK_CAPACITY = 63027,  // 47: int64, bytes
  QUILLON_PROP_JOB_DISK_SECOND = 63028,    // 47: int64, the second size figure
  QUILLON_PROP_JOB_DISK_TYPE = 63029,      // 47: a host disk type code
  QUILLON_PROP_JOB_DISK_DEVICE = 63030,    // 47: the host device behind a raw disk
  QUILLON_PROP_JOB_DISK_MODE = 63031,      // 47: the backing's 1202
  QUILLON_PROP_JOB_DISK_HOST_TYPE = 63032, // 47: the backing's 1203
  QUILLON_PROP_JOB_DISK_WRITETHRU = 63033, // 47: the backing's 1201
  QUILLON_PROP_JOB_SHARED_NAME = 67000,    // 41
  QUILLON_PROP_JOB_SHARED_PATH = 67001,    // 41
  QUILLON_PROP_JOB_SHARED_FLAGS = 67002,   // 41
  QUILLON_PROP_JOB_SHARED_COUNT = 67003,   // 40
};

// The code 4 result: 63017 (word 0 of the reply), 63016 (word 4).
void QuillonVM_RunProgramInGuest(QuillonHandle vm, const char *program, const char *arguments,
                                 int32 options, QuillonHandle job);
// Each byte of text as the key code the map "us101" gives it (0 when the map
// lacks it); a map that cannot be loaded gives 1.
void QuillonVM_TypeKeystrokes(QuillonHandle vm, const char *text, QuillonHandle job);
void QuillonVM_ReadGuestRegistryInt(QuillonHandle vm, const char *name, QuillonHandle job);
void QuillonVM_ReadGuestRegistryString(QuillonHandle vm, const char *name, QuillonHandle job);
void QuillonVM_WriteGuestRegistryInt(QuillonHandle vm, const char *name, int32 value,
                                     QuillonHandle job);
void QuillonVM_WriteGuestRegistryString(QuillonHandle vm, const char *name, const char *value,
                                        QuillonHandle job);
void QuillonVM_CopyFileToGuest(QuillonHandle vm, const char *hostPath, const char *guestPath,
                               QuillonHandle job);
void QuillonVM_CopyFileFromGuest(QuillonHandle vm, const char *guestPath, const char *hostPath,
                                 QuillonHandle job);
void QuillonVM_DeleteFileInGuest(QuillonHandle vm, const char *guestPath, QuillonHandle job);
void QuillonVM_FileExistsInGuest(QuillonHandle vm, const char *guestPath, QuillonHandle job);
void QuillonVM_RegistryKeyExistsInGuest(QuillonHandle vm, const char *key, QuillonHandle job);
void QuillonVM_InstallTools(QuillonHandle vm, int32 options, QuillonHandle job);
void QuillonVM_Operation26(QuillonHandle vm, int32 options, QuillonHandle job);
// Returns 3, 3006 or 2 instead of completing the job; 0 once queued.
QuillonErrorCode QuillonVM_Operation28(QuillonHandle vm, int32 first, int32 second, int32 third,
                                       int32 fourth, int32 fifth, int32 sixth, QuillonHandle job);
// The caller's body as it is (copied). Without a channel, or while the VM
// powers off, resets or suspends, the job completes with 0 and nothing goes
// out. Returns 3 or 2 without completing the job; 0 otherwise.
QuillonErrorCode QuillonVM_SendLANSegmentMessage(QuillonHandle vm, const uint8 *body, uint32 size,
                                                 int32 options, QuillonHandle job);
void QuillonVM_SyncDriverFreeze(QuillonHandle vm, const char *volumes, Bool option,
                                QuillonHandle job);
void QuillonVM_SyncDriverThaw(QuillonHandle vm, Bool option, QuillonHandle job);
// These two refresh the VM's device handles before the job completes.
void QuillonVM_DeviceOperation34(QuillonHandle vm, int32 first, const char *string1,
                                 const char *string2, int32 second, int32 third, QuillonHandle job);
void QuillonVM_DeviceOperation35(QuillonHandle vm, int32 first, const char *string, int32 second,
                                 int32 third, QuillonHandle job);
void QuillonVM_WaitForTools(QuillonHandle vm, int32 timeoutSeconds, QuillonHandle job);
void QuillonVM_GetNumSharedFolders(QuillonHandle vm, QuillonHandle job);
void QuillonVM_GetSharedFolderState(QuillonHandle vm, int32 index, QuillonHandle job);
// The flags are not sent.
void QuillonVM_EditSharedFolder(QuillonHandle vm, const char *name, const char *hostPath,
                                int32 flags, QuillonHandle job);
void QuillonVM_AddSharedFolder(QuillonHandle vm, const char *name, const char *hostPath,
                               int32 flags, QuillonHandle job);
void QuillonVM_RemoveSharedFolder(QuillonHandle vm, const char *name, int32 options,
                                  QuillonHandle job);
// The options are not sent.
void QuillonVM_RunScriptInGuest(QuillonHandle vm, const char *interpreter, const char *script,
                                int32 options, QuillonHandle job);

// Describes a disk of the VM (a device handle of it or of its working copy).
// Running, the VM's process is asked for the device "ide<c>:<u>" or
// "scsi<c>:<u>" (a device on neither bus gives 3); powered off, the disk
// file of the device's file backing is read here (another backing gives 3, a
// relative path is taken from the VM's folder). Only on success the result
// holds 63027-63030 and, when the backing has all three of 1202, 1203 and
// 1201, 63031-63033. A reply too short for the description gives 10001.
void QuillonVM_GetDiskInfo(QuillonHandle vm, QuillonHandle device, QuillonHandle job);

// The upgrade of the VM's files and virtual hardware, through its node: a job
// "rux/upgradeJob/#" with "run" 1, ended 0 by its "status" "done", 1 by
// "error"; 4 when the database refuses a step. The VM need not run. A VM
// opened unattended (open flag 8) answers the question
// "msg.upgrade.okToUpgrade" with 0 while the job runs; any other question is
// kept as its last upgrade message (60030, 60031). The options are not used.
void QuillonVM_Upgrade(QuillonHandle vm, int32 options, QuillonHandle job);

// Makes the keyboard map of that name current (one for the whole process,
// kept while asked for by the same name in any case): the dictionary file
// "<libdir>/xkeymap/<name>", "libdir" being the preference (default "/usr").
// 1 when it cannot be loaded (and it is not kept), 3 without a name.
QuillonErrorCode QuillonVM_LoadKeyMap(const char *name);
