// The automation library's error codes and their texts. 0 is success, every
// other value a failure; 1 is the code of any failure without a more precise
// one. 76 codes have a text of their own (a message literal whose id is
// "msg.quillonErrMsgId." + the code's name); every other code reads as
// QUILLON_FAIL, "Internal error". The mappers turn the statuses of the lower
// layers into codes; none of them fails and none keeps state.
#pragma once

#include "lib/misc/basicTypes.h"

typedef int32 QuillonErrorCode;

enum {
  QUILLON_OK = 0,
  QUILLON_FAIL = 1,
  QUILLON_OUT_OF_MEMORY = 2,
  QUILLON_INVALID_ARG = 3,
  QUILLON_VMDB_ERROR = 4,
  QUILLON_RPC_ERROR = 5,
  QUILLON_FILE_NOT_FOUND = 6,
  QUILLON_ERROR_OBJECT_IS_BUSY = 7,
  QUILLON_ERROR_NOT_SUPPORTED = 8,
  QUILLON_FILE_ERROR = 9,
  QUILLON_ERROR_DISK_FULL = 12,
  QUILLON_ERROR_INCORRECT_FILE_TYPE = 13,
  QUILLON_ERROR_CANCELLED = 14,
  QUILLON_FILE_READ_ONLY = 15,
  QUILLON_FILE_ALREADY_EXISTS = 16,
  QUILLON_FILE_ACCESS_ERROR = 17,
  QUILLON_FILE_ALREADY_LOCKED = 20,
  QUILLON_INVALID_HANDLE = 1000,
  QUILLON_NOT_SUPPORTED_ON_HANDLE_TYPE = 1001,
  QUILLON_TOO_MANY_HANDLES = 1002,
  QUILLON_NOT_FOUND = 2000,
  QUILLON_TYPE_MISMATCH = 2001,
  QUILLON_INVALID_XML = 2002,
  QUILLON_TIMEOUT_WAITING_FOR_TOOLS = 3000,
  QUILLON_UNRECOGNIZED_COMMAND = 3001,
  QUILLON_OP_NOT_SUPPORTED_ON_GUEST = 3003,
  QUILLON_PROGRAM_NOT_STARTED = 3004,
  QUILLON_CANNOT_START_READ_ONLY_VM = 3005,
  QUILLON_VM_NOT_RUNNING = 3006,
  QUILLON_VM_IS_RUNNING = 3007,
  QUILLON_ERROR_CANNOT_CONNECT_TO_VM = 3008,
  QUILLON_ERROR_POWEROP_SCRIPTS_NOT_AVAILABLE = 3009,
  QUILLON_ERROR_NO_GUEST_OS_INSTALLED = 3010,
  QUILLON_VM_INSUFFICIENT_HOST_MEMORY = 3011,
  QUILLON_VM_NOT_ENOUGH_CPUS = 3013,
  QUILLON_VM_NOT_FOUND = 4000,
  QUILLON_NOT_SUPPORTED_FOR_VM_VERSION = 4001,
  QUILLON_CANNOT_READ_VM_CONFIG = 4002,
  QUILLON_TEMPLATE_VM = 4003,
  // No text of its own (it reads as QUILLON_FAIL): the VM is open already.
  QUILLON_VM_ALREADY_OPEN = 4005,
  QUILLON_VM_IS_IN_VMTEAM = 5000,
  QUILLON_VM_IS_NOT_IN_VMTEAM = 5001,
  QUILLON_VMTEAM_IS_RUNNING = 5002,
  QUILLON_DIFFERENT_VM = 5003,
  QUILLON_REMOVE_NETWORK_IN_USE = 5004,
  QUILLON_VMTEAM_IS_IN_POWER_OP = 5005,
  QUILLON_UNRECOGNIZED_PROPERTY = 6000,
  QUILLON_INVALID_PROPERTY_VALUE = 6001,
  QUILLON_READ_ONLY_PROPERTY_ERROR = 6002,
  QUILLON_MISSING_REQUIRED_PROPERTY = 6003,
  QUILLON_HANDLE_WORKING_COPY_EXISTS = 7003,
  // No text of their own (they read as QUILLON_FAIL): the handle is not a
  // working copy that is being edited; the handle is a working copy itself.
  QUILLON_HANDLE_NOT_EDITING = 7004,
  QUILLON_HANDLE_IS_WORKING_COPY = 7005,
  QUILLON_ERROR_BAD_VM_INDEX = 8000,
  QUILLON_UNSUPPORTED_FILE_SYSTEM = 9000,
  QUILLON_INVALID_MESSAGE_HEADER = 10000,
  QUILLON_INVALID_MESSAGE_BODY = 10001,
  QUILLON_NOTHING_TO_REPAIR = 11000,
  QUILLON_NEED_DIFFERENT_REPAIR = 11001,
  QUILLON_SNAPSHOT_INVAL = 13000,
  QUILLON_SNAPSHOT_DUMPER = 13001,
  QUILLON_SNAPSHOT_DISKLIB = 13002,
  QUILLON_SNAPSHOT_NOTFOUND = 13003,
  QUILLON_SNAPSHOT_EXISTS = 13004,
  QUILLON_SNAPSHOT_VERSION = 13005,
  QUILLON_SNAPSHOT_NOPERM = 13006,
  QUILLON_SNAPSHOT_CONFIG = 13007,
  QUILLON_SNAPSHOT_NOCHANGE = 13008,
  QUILLON_SNAPSHOT_CHECKPOINT = 13009,
  QUILLON_SNAPSHOT_LOCKED = 13010,
  QUILLON_SNAPSHOT_INCONSISTENT = 13011,
  QUILLON_SNAPSHOT_NAMETOOLONG = 13012,
  QUILLON_SNAPSHOT_QUILLONFILE = 13013,
  QUILLON_SNAPSHOT_DISKLOCKED = 13014,
  QUILLON_SNAPSHOT_DUPLICATEDDISK = 13015,
  QUILLON_SNAPSHOT_INDEPENDENTDISK = 13016,
  QUILLON_SNAPSHOT_NONUNIQUE_NAME = 13017,
  QUILLON_ERROR_CANNOT_CONNECT_TO_HOST = 18000,
  QUILLON_ERROR_NOT_FOR_REMOTE_HOST = 18001,
};

// The constant message literal of the code's row (not a copy); a code without
// a row gives the literal of QUILLON_FAIL.
const char *Quillon_GetErrorMsgId(QuillonErrorCode code);
// The code's text through the message catalogue: the current locale's
// translation of the id, else the default text. A new string; free() it.
char *Quillon_GetErrorText(QuillonErrorCode code);

// A configuration database result (a VmdbResult).
QuillonErrorCode Quillon_ErrorFromVmdb(int32 vmdbResult);
// A disk library status word (a DiskLibError).
QuillonErrorCode Quillon_ErrorFromDiskLib(uint32 diskLibError);
// The code word of a snapshot status (SnapshotError.code); the detail is not used.
QuillonErrorCode Quillon_ErrorFromSnapshot(uint32 snapshotCode);
// TRUE with *code set when text holds one of the VM process's three known
// failure sentences; FALSE, *code untouched, otherwise (also for null).
Bool Quillon_ErrorFromMessageText(const char *text, QuillonErrorCode *code);
