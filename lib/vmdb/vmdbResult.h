// Result codes of every VMDB operation: 0 is success, 1 a negative answer that is
// not an error (the end of an enumeration), negative codes are errors. Each code
// has one fixed English text; logs, status trees and exceptions print it.
#pragma once

#include "lib/misc/basicTypes.h"

typedef int32 VmdbResult;

enum {
  VMDB_S_MASTER_CHANGED = 3,
  VMDB_S_NOT_FOUND = 2,
  VMDB_S_FALSE = 1,
  VMDB_S_OK = 0,
  VMDB_E_FAIL = -1,
  VMDB_E_NOT_FOUND = -2,
  VMDB_E_NOT_IMPLEMENTED = -3,
  VMDB_E_ROOT_NODE = -4,
  VMDB_E_EXISTS = -5,
  VMDB_E_INVALID_ARG = -6,
  VMDB_E_NO_MEMORY = -7,
  VMDB_E_ALREADY_SUBSCRIBED = -8,
  VMDB_E_BAD_POINTER = -9,
  VMDB_E_BAD_TYPE = -10,
  VMDB_E_TYPE_MISMATCH = -11,
  VMDB_E_MASTER_CHANGED = -12,
  VMDB_E_SCHEMA_MISMATCH = -13,
  VMDB_E_PIPE_BROKEN = -14,
  VMDB_E_NOT_LOCAL = -15,
  VMDB_E_BAD_PATH = -16,
  VMDB_E_NESTED_XREF = -17,
  VMDB_E_NULL_XREF = -18,
  VMDB_E_ONE_OF_VIOLATED = -19,
  VMDB_E_STALE = -20,
  VMDB_E_IN_TRANSACTION = -21,
  VMDB_E_CIRCULAR_XREF = -22,
  VMDB_E_BUFFER_TOO_SMALL = -23,
  VMDB_E_NOT_IN_TRANSACTION = -24,
  // -25 is not used.
  VMDB_E_PIPE_WOULD_BLOCK = -26,
  VMDB_E_PIPE_EOM = -27,
  VMDB_E_PIPE_BAD_VERSION = -28,
  VMDB_E_PIPE_BAD_TOKEN = -29,
  VMDB_E_DISTRIBUTED_COMMIT = -30,
  VMDB_E_PIPE_WRITE_FAILED = -31,
  VMDB_E_PIPE_READ_FAILED = -32,
  VMDB_E_PIPE_READ_ERROR = -33,
  VMDB_E_NULL_POLL = -34,
  VMDB_E_NULL = -35,
  VMDB_E_NOT_NULL = -36,
  VMDB_E_ACCESS_DENIED = -37,
  VMDB_E_BAD_SUBJECT_SID = -38,
  VMDB_E_BAD_OBJECT_SID = -39,
  VMDB_E_NO_CALLBACK = -40,
  VMDB_E_TIMEOUT = -41,
  VMDB_E_NOT_FORMATTED = -42,
  VMDB_E_BAD_STATE = -43,
  VMDB_E_MESSAGE = -44,
  VMDB_E_CONNECT_FAILED = -45,
  VMDB_E_LAUNCH_FAILED = -46,
  VMDB_E_NO_SUB_POLICY = -47,
  VMDB_E_CANCELLED = -48,
  VMDB_E_WRONG_PROCESS = -49,
  VMDB_E_IN_PROGRESS = -50,
  VMDB_E_NO_PEER = -51,
  VMDB_E_BAD_SUBSCRIPTION = -52,
  VMDB_E_HOST_ONLY_DEVICE = -53,
  VMDB_E_NEED_KEY = -54,
  VMDB_E_FILE_NOT_FOUND = -55,
  VMDB_E_ASYNC_COMMIT_PENDING = -56,
  VMDB_E_MSG_ALREADY_SHOWN = -57,
  VMDB_E_RUX_CORRUPT = -58,
};

// The constant text of a code; "Unrecognized VMDB error code" for any code
// without one. Never freed.
const char *Vmdb_GetErrorText(VmdbResult code);
