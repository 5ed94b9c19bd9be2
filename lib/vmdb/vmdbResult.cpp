// Texts of the VMDB result codes. Two positive codes share their texts with
// negative ones (2 with -2, 3 with -12); -25 has none of its own.
#include "lib/vmdb/vmdbResult.h"

// A named array, because the unused slot 25 of the table and the range check below both return
// this one text.
static const char kVmdbUnknownCode[] = "Unrecognized VMDB error code";

// Indexed by -code, for codes 0 to -58.
static const char *const kVmdbErrorTexts[] = {
    "OK",
    "VMDB failure",
    "Schema path not found",
    "Not implemented",
    "Illegal operation occurred at the root node",
    "File or directory already exists",
    "Invalid argument",
    "Not enough memory",
    "Already subscribed",
    "Invalid pointer",
    "Invalid type",
    "Type mismatch",
    "The master of a snapshot has changed",
    "Schema mismatch",
    "Pipe connection has been broken",
    "Not a local path",
    "Invalid path",
    "Nested cross reference",
    "Null cross reference",
    "A one-of constraint has been violated",
    "Stale data",
    "Transaction is already in progress",
    "Circular cross reference",
    "The supplied buffer is too small",
    "Not in transaction",
    kVmdbUnknownCode,
    "Pipe: Would block",
    "Pipe: End of message",
    "Pipe: Bad version",
    "Pipe: Bad token",
    "Cannot commit across distributed paths",
    "Pipe: Write failed",
    "Pipe: Read failed",
    "Pipe: Read error",
    "VMDB: Null poll",
    "VMDB: Null",
    "VMDB: Not null",
    "No permission to perform this operation",
    "Invalid subject SID",
    "Invalid object SID",
    "A needed callback function was not provided",
    "The operation has timed out",
    "The provided shared memory was not formatted",
    "Operation inconsistent with current state",
    "Message",
    "Failed to connect to peer process",
    "Failed to launch peer process",
    "No security sub-policy for the given path",
    "Operation cancelled",
    "Method called from the wrong process",
    "The requested operation is already in progress",
    "Cannot find a valid peer process to connect to",
    "Bad subscription path or no longer subscribed",
    "The virtual device can only be used on the host",
    "A needed key was not supplied",
    "File not found",
    "An asynchronous commit has yet to complete",
    "Message has already been displayed",
    "RUX file is corrupt",
};

// Catches a text added or lost, but not two texts swapped, which the table test covers. A new
// lowest code needs its text at the end, a new count here and a new lower bound in
// Vmdb_GetErrorText.
static_assert(ARRAYSIZE(kVmdbErrorTexts) == 59, "one text for each code from 0 to -58");

// Positive codes are settled by the switch, and the others index the table by their negated value:
// -37 gives slot 37, "No permission to perform this operation". The result is a constant shared by
// all callers.
const char *Vmdb_GetErrorText(VmdbResult code) {
  switch (code) {
  case VMDB_S_MASTER_CHANGED:
    return kVmdbErrorTexts[-VMDB_E_MASTER_CHANGED];
  case VMDB_S_NOT_FOUND:
    return kVmdbErrorTexts[-VMDB_E_NOT_FOUND];
  case VMDB_S_FALSE:
    return "False";
  default:
    break;
  }
  // This must come before the negation below: a positive code would give a negative index, one
  // under -58 would read past the table, and INT32_MIN has no positive counterpart. Code -25
  // passes and finds the unknown text in its slot.
  if (code > 0 || code < VMDB_E_RUX_CORRUPT) {
    return kVmdbUnknownCode;
  }
  return kVmdbErrorTexts[-code];
}
