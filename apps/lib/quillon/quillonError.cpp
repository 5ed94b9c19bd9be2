// The error table and the mappers from the lower layers' statuses. The rows
// stand in their fixed order; the last one, QUILLON_FAIL, ends the table and
// answers for every code without a row of its own.
#include "apps/lib/quillon/quillonError.h"

#include <cstring>

#include "apps/lib/quillon/quillonErrorInt.h"
#include "lib/disklib/diskLib.h"
#include "lib/snapshot/snapshot.h"
#include "lib/user/msg.h"
#include "lib/vmdb/vmdbResult.h"

// Builds a row from the code and a string made of the magic, the id and the text, joined by the
// compiler. For QUILLON_FILE_NOT_FOUND the part after the magic is
// "(msg.quillonErrMsgId.QUILLON_FILE_NOT_FOUND)A file was not found". The id is the spelling of
// the code's name, so renaming a code also changes its message id.
#define QUILLON_ERROR_ROW(name, text)                                                              \
  { name, MSG_MAGIC "(msg.quillonErrMsgId." #name ")" text }
// For a text that is itself a macro: it is expanded here before the row is built. The name passes
// through one more expansion on the way to the # operator, so the id keeps its spelling only as
// long as the code's name is not a macro.
#define QUILLON_ERROR_ROW_TEXT(name, text) QUILLON_ERROR_ROW(name, text)

// One string: the two sentences stand 53 blanks apart.
#define QUILLON_NOT_ENOUGH_CPUS_TEXT                                                               \
  "This virtual machine is configured to run with 2 CPUs, but the host only has 1 CPU."            \
  "                                                     "                                          \
  "The virtual machine cannot be powered on."

// The lookup walks the rows from the top, so a new row has to stand before QUILLON_FAIL; one
// placed after it would never be reached. If two rows had the same code, the first would answer.
// The lookup does not depend on the codes being in numeric order.
static const QuillonErrorRow quillonErrorTable[] = {
    QUILLON_ERROR_ROW(QUILLON_OK, "The operation was successful"),
    QUILLON_ERROR_ROW(QUILLON_OUT_OF_MEMORY, "Memory allocation failed: out of memory"),
    QUILLON_ERROR_ROW(QUILLON_INVALID_ARG, "One of the parameters was invalid"),
    QUILLON_ERROR_ROW(
        QUILLON_VMDB_ERROR,
        "The system returned an error. Communication with the virtual machine may have been interrupted"),
    QUILLON_ERROR_ROW(QUILLON_RPC_ERROR,
                      "The procedure returned an error. A guest may have unexpectedly stopped"),
    QUILLON_ERROR_ROW(QUILLON_FILE_NOT_FOUND, "A file was not found"),
    QUILLON_ERROR_ROW(
        QUILLON_ERROR_OBJECT_IS_BUSY,
        "This function cannot be performed because the handle is executing another function"),
    QUILLON_ERROR_ROW(QUILLON_ERROR_NOT_SUPPORTED,
                      "The operation is not supported for the specified parameters"),
    QUILLON_ERROR_ROW(QUILLON_FILE_ERROR,
                      "A file access error occurred on the host or guest operating system"),
    QUILLON_ERROR_ROW(
        QUILLON_ERROR_DISK_FULL,
        "An error occurred while writing a file; the disk is full. Data has not been saved. Free some space and try again"),
    QUILLON_ERROR_ROW(QUILLON_ERROR_INCORRECT_FILE_TYPE,
                      "An error occurred while accessing a file: wrong file type"),
    QUILLON_ERROR_ROW(QUILLON_ERROR_CANCELLED, "The operation was cancelled"),
    QUILLON_ERROR_ROW(QUILLON_FILE_READ_ONLY, "The file is write-protected"),
    QUILLON_ERROR_ROW(QUILLON_FILE_ALREADY_EXISTS, "The file already exists"),
    QUILLON_ERROR_ROW(QUILLON_FILE_ACCESS_ERROR, "You do not have access rights to this file"),
    QUILLON_ERROR_ROW(QUILLON_FILE_ALREADY_LOCKED, "The file is already in use"),
    QUILLON_ERROR_ROW(QUILLON_INVALID_HANDLE, "The handle is not a valid Quillon object"),
    QUILLON_ERROR_ROW(QUILLON_NOT_SUPPORTED_ON_HANDLE_TYPE,
                      "The operation is not supported on this type of handle"),
    QUILLON_ERROR_ROW(QUILLON_TOO_MANY_HANDLES, "Too many handles are open"),
    QUILLON_ERROR_ROW(QUILLON_NOT_FOUND,
                      "Invalid file - a required section of the file is missing"),
    QUILLON_ERROR_ROW(QUILLON_TYPE_MISMATCH, "Invalid file - an object has the wrong type"),
    QUILLON_ERROR_ROW(QUILLON_INVALID_XML, "Invalid file - contents may be corrupt"),
    QUILLON_ERROR_ROW(QUILLON_TIMEOUT_WAITING_FOR_TOOLS,
                      "Timeout error while waiting for the guest tools to start"),
    QUILLON_ERROR_ROW(QUILLON_UNRECOGNIZED_COMMAND, "An action contains an unrecognized command"),
    QUILLON_ERROR_ROW(QUILLON_OP_NOT_SUPPORTED_ON_GUEST,
                      "The requested operation is not supported on this guest operating system"),
    QUILLON_ERROR_ROW(QUILLON_PROGRAM_NOT_STARTED,
                      "A program could not run on the guest operating system"),
    QUILLON_ERROR_ROW(QUILLON_CANNOT_START_READ_ONLY_VM,
                      "Cannot power on a read-only virtual machine"),
    QUILLON_ERROR_ROW(QUILLON_VM_NOT_RUNNING, "The virtual machine needs to be powered on"),
    QUILLON_ERROR_ROW(
        QUILLON_VM_IS_RUNNING,
        "The virtual machine should not be powered on. It appears to be running already"),
    QUILLON_ERROR_ROW(QUILLON_ERROR_CANNOT_CONNECT_TO_VM, "Cannot connect to the virtual machine"),
    QUILLON_ERROR_ROW(QUILLON_ERROR_POWEROP_SCRIPTS_NOT_AVAILABLE, "Cannot execute scripts"),
    QUILLON_ERROR_ROW(QUILLON_ERROR_NO_GUEST_OS_INSTALLED,
                      "No operating system installed in the VM"),
    QUILLON_ERROR_ROW(QUILLON_VM_INSUFFICIENT_HOST_MEMORY,
                      "Not enough physical memory is available to power on this virtual machine"),
    QUILLON_ERROR_ROW_TEXT(QUILLON_VM_NOT_ENOUGH_CPUS, QUILLON_NOT_ENOUGH_CPUS_TEXT),
    QUILLON_ERROR_ROW(QUILLON_VM_NOT_FOUND, "The virtual machine cannot be found"),
    QUILLON_ERROR_ROW(QUILLON_NOT_SUPPORTED_FOR_VM_VERSION,
                      "The operation is not supported for this virtual machine version"),
    QUILLON_ERROR_ROW(QUILLON_CANNOT_READ_VM_CONFIG,
                      "Cannot read the virtual machine configuration file"),
    QUILLON_ERROR_ROW(QUILLON_TEMPLATE_VM,
                      "Cannot perform this operation on a template virtual machine"),
    QUILLON_ERROR_ROW(QUILLON_VM_IS_IN_VMTEAM, "The virtual machine belongs to a Team"),
    QUILLON_ERROR_ROW(QUILLON_VM_IS_NOT_IN_VMTEAM, "The virtual machine does not belong to a Team"),
    QUILLON_ERROR_ROW(QUILLON_VMTEAM_IS_RUNNING, "The team is powered on"),
    QUILLON_ERROR_ROW(QUILLON_DIFFERENT_VM,
                      "The virtual machine does not match the missing virtual machine"),
    QUILLON_ERROR_ROW(
        QUILLON_REMOVE_NETWORK_IN_USE,
        "The LAN Segment cannot be removed until all virtual machines connected to it have been powered off"),
    QUILLON_ERROR_ROW(QUILLON_VMTEAM_IS_IN_POWER_OP,
                      "The team is in the middle of a power operation"),
    QUILLON_ERROR_ROW(QUILLON_UNRECOGNIZED_PROPERTY, "Unrecognized handle property identifier"),
    QUILLON_ERROR_ROW(QUILLON_INVALID_PROPERTY_VALUE, "Invalid property value"),
    QUILLON_ERROR_ROW(QUILLON_READ_ONLY_PROPERTY_ERROR, "Cannot change a read-only property"),
    QUILLON_ERROR_ROW(QUILLON_MISSING_REQUIRED_PROPERTY,
                      "This handle is missing a required property"),
    QUILLON_ERROR_ROW(QUILLON_HANDLE_WORKING_COPY_EXISTS,
                      "Another client is already editing this handle"),
    QUILLON_ERROR_ROW(QUILLON_ERROR_BAD_VM_INDEX,
                      "The index parameter does not correspond to a result set"),
    QUILLON_ERROR_ROW(QUILLON_UNSUPPORTED_FILE_SYSTEM, "This file system type is not supported"),
    QUILLON_ERROR_ROW(QUILLON_INVALID_MESSAGE_HEADER,
                      "A message header was corrupted or has the incorrect version"),
    QUILLON_ERROR_ROW(QUILLON_INVALID_MESSAGE_BODY, "A message body was corrupted or is missing"),
    QUILLON_ERROR_ROW(QUILLON_NOTHING_TO_REPAIR, "There is nothing to repair on this handle"),
    QUILLON_ERROR_ROW(QUILLON_NEED_DIFFERENT_REPAIR, "This handle requires a different repair"),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_INVAL, "The operation completed successfully."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_DUMPER, "Unable to open snapshot file."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_DISKLIB, "Disk problem."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_NOTFOUND, "A file by that name does not exist."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_EXISTS, "A file by that name already exists."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_VERSION,
                      "Snapshots are not allowed on this virtual machine."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_NOPERM, "Insufficient permissions."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_CONFIG, "Something is wrong with the configuration file."),
    QUILLON_ERROR_ROW(
        QUILLON_SNAPSHOT_NOCHANGE,
        "The state of the virtual machine has not changed since the last snapshot operation."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_CHECKPOINT, "Unable to save snapshot file."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_LOCKED, "A snapshot operation is already in progress."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_INCONSISTENT,
                      "The snapshot files are in an inconsistent state."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_NAMETOOLONG, "The filename is too long."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_QUILLONFILE, "Cannot snapshot all metadata files."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_DISKLOCKED, "One or more of the disks are busy."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_DUPLICATEDDISK, "The virtual disk is used multiple times."),
    QUILLON_ERROR_ROW(
        QUILLON_SNAPSHOT_INDEPENDENTDISK,
        "Powered on snapshot are not allowed on virtual machines with indpendent disks."),
    QUILLON_ERROR_ROW(QUILLON_SNAPSHOT_NONUNIQUE_NAME,
                      "The name does not uniquely identify one snapshot."),
    QUILLON_ERROR_ROW(QUILLON_ERROR_CANNOT_CONNECT_TO_HOST, "Cannot connect to host."),
    QUILLON_ERROR_ROW(QUILLON_ERROR_NOT_FOR_REMOTE_HOST,
                      "This feature can only be supported on local host."),
    QUILLON_ERROR_ROW(QUILLON_FAIL, "Internal error"),
};

// Hands out the table itself, not a copy, so it must not be freed. The count includes the closing
// QUILLON_FAIL row.
const QuillonErrorRow *QuillonErrorInt_Table(size_t *count) {
  *count = sizeof quillonErrorTable / sizeof quillonErrorTable[0];
  return quillonErrorTable;
}

// Returns the text with its message id still in front, as a pointer into static data that stays
// valid for the whole run. It is never null: an unknown code gets the QUILLON_FAIL message.
const char *Quillon_GetErrorMsgId(QuillonErrorCode code) {
  const QuillonErrorRow *row = quillonErrorTable;
  // There is no bound on the row count; the QUILLON_FAIL row is what stops the walk. Asking for
  // QUILLON_FAIL itself ends on that same row through the first comparison. The cast brings the
  // row's code to the type of the argument before they are compared.
  while ((QuillonErrorCode)row->code != code && row->code != QUILLON_FAIL) {
    row++;
  }
  return row->message;
}

// The readable form of the message: the same lookup, with the "(msg.quillonErrMsgId...)" part
// taken off by Msg_StripMsgId. An unknown code therefore reads "Internal error".
char *Quillon_GetErrorText(QuillonErrorCode code) {
  return Msg_StripMsgId(Quillon_GetErrorMsgId(code));
}

// Folds the many database statuses into the few codes a caller can act on. Several statuses share
// one result, so the mapping cannot be reversed; whoever needs the exact cause has to log the
// status before calling this.
QuillonErrorCode Quillon_ErrorFromVmdb(int32 vmdbResult) {
  switch (vmdbResult) {
  // These are successes that carry extra information, so a caller that needs to tell "not found"
  // from "done" must look at the VMDB status itself.
  case VMDB_S_OK:
  case VMDB_S_FALSE:
  case VMDB_S_NOT_FOUND:
  case VMDB_S_MASTER_CHANGED:
    return QUILLON_OK;
  case VMDB_E_RUX_CORRUPT:
    return QUILLON_CANNOT_READ_VM_CONFIG;
  case VMDB_E_FILE_NOT_FOUND:
    return QUILLON_FILE_NOT_FOUND;
  case VMDB_E_CANCELLED:
    return QUILLON_ERROR_CANCELLED;
  case VMDB_E_BAD_OBJECT_SID:
  case VMDB_E_BAD_SUBJECT_SID:
  case VMDB_E_ACCESS_DENIED:
    return QUILLON_FILE_ACCESS_ERROR;
  case VMDB_E_NO_MEMORY:
    return QUILLON_OUT_OF_MEMORY;
  // A lost or unreachable peer is taken to mean that the VM's process is gone. A timeout lands
  // here too, so QUILLON_VM_NOT_RUNNING from this function can also stand for a process that was
  // merely slow to reply.
  case VMDB_E_NO_PEER:
  case VMDB_E_CONNECT_FAILED:
  case VMDB_E_TIMEOUT:
  case VMDB_E_PIPE_READ_ERROR:
  case VMDB_E_PIPE_READ_FAILED:
  case VMDB_E_PIPE_WRITE_FAILED:
  case VMDB_E_PIPE_BROKEN:
    return QUILLON_VM_NOT_RUNNING;
  // These give the general failure rather than QUILLON_VMDB_ERROR, so their text is "Internal
  // error" and does not speak of interrupted communication.
  case VMDB_E_MSG_ALREADY_SHOWN:
  case VMDB_E_MESSAGE:
  case VMDB_E_FAIL:
    return QUILLON_FAIL;
  // Catches whatever has no case above, whatever its sign. A new status that means success needs
  // its own case, or it is reported as an error.
  default:
    return QUILLON_VMDB_ERROR;
  }
}

// The sub-tables of the disk library's back ends, indexed by the back end's
// own status; a status past the end reads as QUILLON_FAIL.
#define QUILLON_TABLE_MAP(table, value)                                                            \
  ((value) < sizeof(table) / sizeof(table)[0] ? (table)[value] : QUILLON_FAIL)

// AIO manager: success, asynchronous, system, FileIO, invalid, sector size
// check failed, NBD, read beyond the end of the file, and one more.
static const QuillonErrorCode quillonFromAioMgr[] = {0, 0, 1, 1, 1, 14004, 1, 14005, 1};

// FileIO: success, cancelled, generic, exists, lock failed, read past end, not
// found, no permission, too large, no space, disk quota, and one more.
static const QuillonErrorCode quillonFromFileIO[] = {0,
                                                     QUILLON_ERROR_CANCELLED,
                                                     1,
                                                     QUILLON_FILE_ALREADY_EXISTS,
                                                     QUILLON_FILE_ALREADY_LOCKED,
                                                     14005,
                                                     QUILLON_FILE_NOT_FOUND,
                                                     16025,
                                                     QUILLON_ERROR_DISK_FULL,
                                                     QUILLON_ERROR_DISK_FULL,
                                                     QUILLON_ERROR_DISK_FULL,
                                                     1};

// Crypto: success, failed, unknown algorithm, buffer size, invalid operation,
// random source, memory, password required, wrong password, I/O, unknown, name
// not found, not supported.
static const QuillonErrorCode quillonFromCrypto[] = {
    0, 1,     17000, 17001, 17002, 17003, QUILLON_OUT_OF_MEMORY, 17004, 17005, QUILLON_FILE_ERROR,
    1, 17006, 17007};

// Key safe: success, memory, failed, key needed, bad format, unknown, locked,
// empty, I/O, locator, parameter.
static const QuillonErrorCode quillonFromKeySafe[] = {
    0,     QUILLON_OUT_OF_MEMORY, 17008, 17004, 17009, 17008, 17010, 17011, QUILLON_FILE_ERROR,
    17012, QUILLON_INVALID_ARG};

// NBD: success, generic, invalid input, insufficient resources, system call,
// malformed name, handshake, socket creation, host name lookup, network
// connect, socket I/O, device server, lost connection, hash file volume, hash
// file creation, hash file init, hash file I/O, write failed, not implemented,
// disk library, and one more.
static const QuillonErrorCode quillonFromNbd[] = {0,
                                                  1,
                                                  QUILLON_INVALID_ARG,
                                                  QUILLON_OUT_OF_MEMORY,
                                                  1,
                                                  QUILLON_INVALID_ARG,
                                                  14006,
                                                  14007,
                                                  14008,
                                                  14009,
                                                  14010,
                                                  14010,
                                                  14011,
                                                  14012,
                                                  QUILLON_FILE_ERROR,
                                                  14013,
                                                  QUILLON_FILE_ERROR,
                                                  QUILLON_FILE_ERROR,
                                                  1,
                                                  1,
                                                  1};

// Block list: success, unspecified, connect to server failed, protocol version
// mismatch, no such file or disk, locked by another process, timed out,
// invalid handle, invalid request, lease expired, invalid reply, map
// incomplete, out of memory, invalid map type, communication failure, lease
// renewal failed, end of I/O needed first, I/O already started, unit could not
// be opened, unit could not be closed, offset beyond end, file not handled by
// the server's file system, chain could not be opened, back end not
// initialised, invalid initialisation argument, initialised twice, invalid
// disk id, and one more.
static const QuillonErrorCode quillonFromBlockList[] = {0,
                                                        1,
                                                        14009,
                                                        QUILLON_RPC_ERROR,
                                                        QUILLON_FILE_NOT_FOUND,
                                                        QUILLON_FILE_ALREADY_LOCKED,
                                                        16032,
                                                        QUILLON_INVALID_HANDLE,
                                                        QUILLON_INVALID_ARG,
                                                        16033,
                                                        QUILLON_RPC_ERROR,
                                                        16034,
                                                        QUILLON_OUT_OF_MEMORY,
                                                        16034,
                                                        QUILLON_RPC_ERROR,
                                                        16035,
                                                        16036,
                                                        16037,
                                                        16038,
                                                        16039,
                                                        14005,
                                                        QUILLON_ERROR_INCORRECT_FILE_TYPE,
                                                        16041,
                                                        16041,
                                                        QUILLON_INVALID_ARG,
                                                        16042,
                                                        16043,
                                                        1};

// The disk library's own codes that need no detail, by code (0 to 43).
static const QuillonErrorCode quillonFromDiskLibCode[] = {
    0,                           // SUCCESS
    16000,                       // INVAL
    16001,                       // NOINIT
    0,                           // ASYNC
    16002,                       // NOIO
    16003,                       // PARTIALCHAIN
    QUILLON_FILE_READ_ONLY,      // RDONLY
    1,                           // IOMGR (never from this table)
    1,                           // FILEIO
    1,                           // SYSTEM
    1,                           // CRYPTO
    1,                           // KEYSAFE
    QUILLON_ERROR_DISK_FULL,     // TOOBIGFORFS
    QUILLON_ERROR_DISK_FULL,     // NOSPACE
    16006,                       // NEEDSREPAIR
    14003,                       // INVALIDDISK
    QUILLON_FILE_ACCESS_ERROR,   // PERMISSIONS
    16007,                       // OUTOFRANGE
    16008,                       // CID_MISMATCH
    16009,                       // CANTSHRINK
    14003,                       // INVALIDDEVICE
    16010,                       // PARTMISMATCH
    16011,                       // UNSUPPORTEDDISKVERSION
    16012,                       // OPENPARENT
    16013,                       // NOTSUPPORTED
    QUILLON_FILE_NOT_FOUND,      // FILENOTFOUND
    16014,                       // NEEDKEY
    16015,                       // NOKEYOVERRIDE
    16016,                       // NOTENCRYPTED
    16017,                       // NOKEY
    16018,                       // INVALIDPARTITIONTABLE
    16019,                       // NOTNORMAL
    16020,                       // NOTENCDESC
    QUILLON_ERROR_CANCELLED,     // CANCELLED
    1,                           // NBD
    16022,                       // NOTQUARN
    1,                           // BLKLST
    16024,                       // RAWTOOBIG
    QUILLON_FILE_ACCESS_ERROR,   // FILENOPERMISSION
    QUILLON_FILE_ALREADY_EXISTS, // FILEEXISTS
    16027,                       // TOOMANYOPENFILES
    16028,                       // TOOMANYREDO
    16029,                       // RAWTOOSMALL
    16030,                       // INVALIDCHAIN
};

// True for the codes that only name the back end that failed; the cause is in the bits above the
// code. Their rows in the direct table are mere placeholders, so they must not be answered from
// there. A new back end needs a line here and a case in Quillon_ErrorFromDiskLib, or its detail is
// never looked at.
static Bool QuillonErrorIsDetailCode(uint32 code) {
  return code == DISKLIBERR_IOMGR || code == DISKLIBERR_FILEIO || code == DISKLIBERR_SYSTEM ||
         code == DISKLIBERR_CRYPTO || code == DISKLIBERR_KEYSAFE || code == DISKLIBERR_NBD ||
         code == DISKLIBERR_BLKLST;
}

// Works in two steps. A value that is nothing but a code is looked up in the direct table;
// otherwise the code selects a back end's table and the bits above it give the row. Whatever fits
// neither way becomes QUILLON_FAIL, so no input reads outside a table.
QuillonErrorCode Quillon_ErrorFromDiskLib(uint32 diskLibError) {
  uint32 code = DISKLIB_ERRCODE(diskLibError);
  // The equality holds only when no bit outside the code is set. The range test has to come before
  // the lookup, as code is the index into a table that ends at DISKLIBERR_INVALIDCHAIN. For
  // example, a bare 25 passes all three tests and gives QUILLON_FILE_NOT_FOUND.
  if (diskLibError == code && code <= DISKLIBERR_INVALIDCHAIN && !QuillonErrorIsDetailCode(code)) {
    return quillonFromDiskLibCode[code];
  }
  // The back end's own status starts at bit 8. The shift is on an unsigned value, so zeros come in
  // from the top, and a large status is simply past the end of its table.
  uint32 detail = diskLibError >> 8;
  // A back end code without detail also gets here, with detail 0. It then selects the first row of
  // its table, which is 0.
  switch (code) {
  case DISKLIBERR_IOMGR:
    // For example, 0x500 combined with DISKLIBERR_IOMGR gives detail 5, the failed sector size
    // check, and so 14004. Details 0 and 1, success and asynchronous, both give 0.
    return QUILLON_TABLE_MAP(quillonFromAioMgr, detail);
  case DISKLIBERR_FILEIO:
    // FileIO keeps its status in bits 12 to 15, not from bit 8 like the others, so detail is not
    // used here. With 0x6000 above the code the index is 6, which is QUILLON_FILE_NOT_FOUND. The
    // mask lets through 0 to 15 but the table has 12 rows, so 12 to 15 give QUILLON_FAIL. Bits 8
    // to 11 and those from 16 up have no influence.
    return QUILLON_TABLE_MAP(quillonFromFileIO, (diskLibError >> 12) & 0xF);
  case DISKLIBERR_CRYPTO:
    // The table has 13 rows, so detail 12 is the last with an answer of its own (17007) and 13
    // already gives QUILLON_FAIL.
    return QUILLON_TABLE_MAP(quillonFromCrypto, detail);
  case DISKLIBERR_KEYSAFE:
    // Detail 3, key needed, gives 17004, the same code as a required password from the crypto
    // table (detail 7). A caller can therefore ask for the password without knowing which layer
    // wanted it.
    return QUILLON_TABLE_MAP(quillonFromKeySafe, detail);
  case DISKLIBERR_NBD:
    // Device server trouble (detail 11) is not kept apart from socket I/O (detail 10): both give
    // 14010. A lost connection, detail 12, has its own code, 14011.
    return QUILLON_TABLE_MAP(quillonFromNbd, detail);
  case DISKLIBERR_BLKLST:
    // Conditions known from other back ends keep their code: an offset beyond the end, detail 20,
    // gives 14005 as AIO and FileIO do for reading past the end, and a failed connection, detail
    // 2, gives 14009 like the network connect of NBD.
    return QUILLON_TABLE_MAP(quillonFromBlockList, detail);
  default: // SYSTEM, V2I, unknown codes and direct codes that carry detail
    // The direct table is not tried again for a code with detail: DISKLIBERR_FILENOTFOUND with a
    // bit set above it ends here, not at QUILLON_FILE_NOT_FOUND.
    return QUILLON_FAIL;
  }
}

// Indexed by the snapshot library's own code, so the order of the rows is the mapping. Most rows
// lead to a QUILLON_SNAPSHOT_ code; memory, file I/O, dictionary, bad path and template lead to
// the general codes, so callers handle those the same way wherever they arise.
static const QuillonErrorCode quillonFromSnapshot[] = {
    0,                               // SUCCESS
    QUILLON_SNAPSHOT_INVAL,          // INVAL
    QUILLON_OUT_OF_MEMORY,           // MEM
    QUILLON_FILE_ERROR,              // FILEIO
    QUILLON_SNAPSHOT_DUMPER,         // DUMPER
    QUILLON_SNAPSHOT_DISKLIB,        // DISKLIB
    QUILLON_CANNOT_READ_VM_CONFIG,   // DICTIONARY
    QUILLON_SNAPSHOT_NOTFOUND,       // NOTFOUND
    QUILLON_SNAPSHOT_EXISTS,         // EXISTS
    QUILLON_SNAPSHOT_VERSION,        // VERSION
    QUILLON_SNAPSHOT_NOPERM,         // NOPERM
    QUILLON_SNAPSHOT_CONFIG,         // CONFIG
    QUILLON_SNAPSHOT_NOCHANGE,       // NOCHANGE
    QUILLON_SNAPSHOT_CHECKPOINT,     // CHECKPOINT
    QUILLON_SNAPSHOT_LOCKED,         // LOCKED
    QUILLON_SNAPSHOT_INCONSISTENT,   // INCONSISTENT
    QUILLON_SNAPSHOT_NAMETOOLONG,    // NAMETOOLONG
    QUILLON_FILE_NOT_FOUND,          // NOTPATH
    QUILLON_SNAPSHOT_QUILLONFILE,    // QUILLONFILE
    QUILLON_TEMPLATE_VM,             // TEMPLATE
    QUILLON_SNAPSHOT_DISKLOCKED,     // DISKLOCKED
    QUILLON_SNAPSHOT_DUPLICATEDDISK, // DUPLICATEDISK
};

// A code added to the snapshot library stops the build until the table has a row for it. Only the
// length is checked: two rows in the wrong order would still compile, so a new row must go in at
// its code's position.
static_assert(sizeof quillonFromSnapshot / sizeof quillonFromSnapshot[0] == SNAPSHOT_MAX_ERROR + 1,
              "one row per snapshot code");
// The direct lookup relies on this: it tests the code against DISKLIBERR_INVALIDCHAIN, not against
// the size of the table. The back end tables have no such check and are bounded at run time
// instead.
static_assert(sizeof quillonFromDiskLibCode / sizeof quillonFromDiskLibCode[0] ==
                  DISKLIBERR_INVALIDCHAIN + 1,
              "one row per direct disk library code");

// The whole value is the index; unlike a disk library error it is not split into code and detail.
// Code 6, the dictionary error, gives QUILLON_CANNOT_READ_VM_CONFIG, and 22, the first past the
// end, gives QUILLON_FAIL. A negative status passed in becomes a very large unsigned number and
// gives QUILLON_FAIL as well.
QuillonErrorCode Quillon_ErrorFromSnapshot(uint32 snapshotCode) {
  return QUILLON_TABLE_MAP(quillonFromSnapshot, snapshotCode);
}

// Recovers a code from message text, by looking for a known sentence anywhere in it. TRUE means
// that code was set; on FALSE it is left as it was, so a caller can preset a fallback. The
// comparison is exact, case and punctuation included, so a translated or reworded message is not
// recognised.
Bool Quillon_ErrorFromMessageText(const char *text, QuillonErrorCode *code) {
  // A new sentence must match the message letter for letter. A full stop at its end is part of the
  // match: the memory sentence is not found in a text that ends without one.
  static const struct {
    const char *sentence;
    QuillonErrorCode code;
  } sentences[] = {
      {"The configuration file does not specify a guest operating system.",
       QUILLON_ERROR_NO_GUEST_OS_INSTALLED},
      {"Not enough physical memory is available to power on this virtual machine.",
       QUILLON_VM_INSUFFICIENT_HOST_MEMORY},
      // Without its full stop, so that it is found at the very end of a text too.
      {"This virtual machine is configured to run with 2 CPUs, but the host only has 1 CPU",
       QUILLON_VM_NOT_ENOUGH_CPUS},
  };
  // Checked before the loop, because strstr must not be given a null pointer and the result has to
  // have somewhere to go.
  if (text == NULL || code == NULL) {
    return FALSE;
  }
  // The order of the entries decides when a text holds more than one of the sentences: the first
  // in the list wins, not the first in the text.
  for (const auto &s : sentences) {
    // A match inside a longer text is enough. The table's own message for
    // QUILLON_VM_NOT_ENOUGH_CPUS, for example, is recognised by its first sentence, whatever
    // follows it.
    if (strstr(text, s.sentence) != NULL) {
      *code = s.code;
      return TRUE;
    }
  }
  // An empty text ends here too, since no sentence can be found in it.
  return FALSE;
}
