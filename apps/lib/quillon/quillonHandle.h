// Handles: every object the automation library hands to its clients (the host
// connection, VMs, teams, LAN segments, scripts, jobs, batches, property lists,
// snapshots, host disks, devices and their backings) is a small positive number.
// A handle is counted: the client releases every reference it was given. An id
// that names no live handle of the wanted type is refused with a code, never a
// crash; ids are reused, the one freed last first.
//
// Event callbacks run without the handle's lock, on the raising thread or on a
// worker thread of the library, newest registration first.
#pragma once

#include "apps/lib/quillon/quillonError.h"
#include "lib/misc/basicTypes.h"

typedef int32 QuillonHandle;

#define QUILLON_INVALID_HANDLE_ID 0

// The handle types (the registry's ids).
enum {
  QUILLON_HANDLETYPE_NONE = 0,
  QUILLON_HANDLETYPE_HOST = 2,
  QUILLON_HANDLETYPE_CLIENT_METADATA = 3,
  QUILLON_HANDLETYPE_VM = 4,
  QUILLON_HANDLETYPE_VMTEAM = 5,
  QUILLON_HANDLETYPE_LAN_SEGMENT = 6,
  QUILLON_HANDLETYPE_SCRIPT = 7,
  QUILLON_HANDLETYPE_JOB = 8,
  QUILLON_HANDLETYPE_BATCH = 9,
  QUILLON_HANDLETYPE_PROPERTY_LIST = 10,
  QUILLON_HANDLETYPE_SNAPSHOT = 11,
  QUILLON_HANDLETYPE_HOST_DISK = 12,
  QUILLON_HANDLETYPE_VD_BACKING = 30,
  QUILLON_HANDLETYPE_NO_BACKING = 31, // no handle type: a device without backing
  QUILLON_HANDLETYPE_VD_DEVICE_BACKING = 32,
  QUILLON_HANDLETYPE_VD_REMOTE_DEVICE_BACKING = 33,
  QUILLON_HANDLETYPE_VD_FILE_BACKING = 34,
  QUILLON_HANDLETYPE_VD_PIPE_BACKING = 35,
  QUILLON_HANDLETYPE_VD_SWITCH_BACKING = 36,
  QUILLON_HANDLETYPE_VD_LEGACY_SWITCH_BACKING = 37,
  QUILLON_HANDLETYPE_VM_DEVICE = 70,
  QUILLON_HANDLETYPE_SCSI_CONTROLLER = 80,
  QUILLON_HANDLETYPE_USB_CONTROLLER = 82,
  QUILLON_HANDLETYPE_DISK = 100,
  QUILLON_HANDLETYPE_CDROM = 101,
  QUILLON_HANDLETYPE_FLOPPY = 102,
  QUILLON_HANDLETYPE_SCSI_GENERIC = 103,
  QUILLON_HANDLETYPE_NIC = 104,
  QUILLON_HANDLETYPE_SERIAL_PORT = 105,
  QUILLON_HANDLETYPE_PARALLEL_PORT = 106,
  QUILLON_HANDLETYPE_SOUND = 107,
  QUILLON_HANDLETYPE_SOUND_ES1371 = 108,
  QUILLON_HANDLETYPE_SOUND_SB16 = 109,
  QUILLON_HANDLETYPE_COUNT = 200,
};

// Event kinds.
enum {
  QUILLON_EVENT_PROPERTIES_CHANGED = 1,
  QUILLON_EVENT_JOB_COMPLETED = 2,
  QUILLON_EVENT_VM_MESSAGE = 3, // extra: a property list
  QUILLON_EVENT_POWER_STATE_CHANGED = 4,
  QUILLON_EVENT_TEAM_MEMBER_ADDED = 5,
  QUILLON_EVENT_TEAM_MEMBER_REMOVED = 6,
};

typedef void (*QuillonEventProc)(QuillonHandle handle, int32 kind, QuillonHandle extra,
                                 void *clientData);

// Id 0 and ids of no allocated handle do nothing; closed handles are counted too.
void QuillonHandle_AddRef(QuillonHandle handle);
// The last release destroys the handle, at once or, while a thread holds its
// lock, when that thread lets go of it.
void QuillonHandle_Release(QuillonHandle handle);
void Quillon_ReleaseHandle(QuillonHandle handle);
// Drops the object behind the handle; the id stays allocated until released.
void QuillonHandle_Close(QuillonHandle handle);

// 0 for an invalid handle.
int32 QuillonHandle_GetType(QuillonHandle handle);
// TRUE for a closed handle and for any invalid id.
Bool QuillonHandle_IsClosed(QuillonHandle handle);
// TRUE for any allocated handle, closed ones included.
Bool QuillonHandle_IsValid(QuillonHandle handle);
int32 QuillonHandle_GetRefCount(QuillonHandle handle);
// 3 without out; an invalid id gives 0 and leaves *busyFlags untouched.
QuillonErrorCode QuillonHandle_GetBusyFlags(QuillonHandle handle, uint32 *busyFlags);

// Gives a persistable object that has no file yet its path and saves it: 1001
// for a type without a file, 16 when the path exists. An invalid id gives 0.
QuillonErrorCode QuillonHandle_SaveAs(QuillonHandle handle, const char *path);
// Working copies: a persistable object changes only through a copy of it. A
// client begins an edit, sets properties on the copy and then commits it (the
// changes reach the edited handle and its file is saved) or discards it. One
// copy per handle at a time; while a commit runs, busy flag 1 is set on both.
//
// BeginEdit: 3 without out or for an invalid handle, 7005 on a copy, 7003 while
// the handle has one, 6 or 17 when its file is missing or not writable, 1001
// for a type that is not persistable. options is not used.
QuillonErrorCode QuillonHandle_BeginEdit(QuillonHandle handle, int32 options, QuillonHandle *copy);
// 3 for an invalid handle, 7004 for one that is not a copy being edited; 4
// when the copy's transaction cannot be rolled back (the discard goes on). The
// client still releases its reference.
QuillonErrorCode QuillonHandle_DiscardEdit(QuillonHandle copy);
// The result arrives in the job: {63001 = the edited handle, 63000 = the
// error, 63025 = what the reload gave}. 3, 7004, 6, 17 and 1001 come without a
// handle. A type without asynchronous steps has completed the job on return.
// Afterwards the copy is linked to nothing (7004 to a further commit or
// discard) and the handle can be edited again at once.
void QuillonHandle_CommitEdit(QuillonHandle copy, int32 options, QuillonHandle job);
// The handle's working copy with a new reference; 0 when none.
QuillonHandle QuillonHandle_GetWorkingCopy(QuillonHandle handle);
Bool QuillonHandle_IsWorkingCopy(QuillonHandle handle); // FALSE for an invalid handle
// The handle a working copy edits, with a new reference; 0 when none.
QuillonHandle QuillonHandle_GetEditedHandle(QuillonHandle handle);
// The object's client metadata with a new reference: 3 without out, 1000 for
// an invalid handle, 1001 for a type without client metadata.
QuillonErrorCode QuillonHandle_GetClientMetadata(QuillonHandle handle, QuillonHandle *out);

// The object file's locks: 1000 for an invalid handle, 0 without object file,
// 20 when a lock of that kind is held already or cannot be taken.
QuillonErrorCode QuillonHandle_LockFile(QuillonHandle handle, Bool readOnly);
QuillonErrorCode QuillonHandle_UnlockFile(QuillonHandle handle, Bool readOnly);
Bool QuillonHandle_IsFileLocked(QuillonHandle handle, Bool readOnly);

// Registers fn for events of one kind (the same triple may be registered
// twice): 3 for a null fn; an invalid handle gives 0 and registers nothing.
QuillonErrorCode QuillonHandle_AddEventCallback(QuillonHandle handle, int32 kind,
                                                QuillonEventProc fn, void *clientData);
// Removes the first matching registration: 2000 when none matches, 0 for an
// invalid handle.
QuillonErrorCode QuillonHandle_RemoveEventCallback(QuillonHandle handle, int32 kind,
                                                   QuillonEventProc fn, void *clientData);
