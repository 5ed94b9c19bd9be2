// Disk library status words: the 45 codes, the folding of the lower libraries'
// statuses (AIO manager, FileIO, errno, NBD) into them, and their texts. Statuses
// are built only here; every layer of the library calls DiskLib_MakeError.
#include <cerrno>
#include <cstring>

#include "lib/crypto/crypto.h"
#include "lib/disklib/blklst.h"
#include "lib/disklib/diskLib.h"
#include "lib/disklib/nbd.h"
#include "lib/file/fileIO.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/errnoString.h"
#include "lib/user/msg.h"

namespace {

// One row per status code. The name is the bare code word; the msg starts with a marker and a
// message id in parentheses, which DiskLib_Err2String cuts off.
struct DiskLibErrorEntry {
  const char *name;
  const char *msg;
};

// Stringizes the code word twice, as the name and inside the message id, so the two cannot drift
// apart: INVAL yields the name "INVAL" and the id (msg.disklib.INVAL) in front of the text.
#define DISKLIB_ERR(name, text)                                                                    \
  { #name, MSG_MAGIC "(msg.disklib." #name ")" text }

// Indexed directly by the code, so the rows must stay in the numeric order of the DISKLIBERR_
// values: INVAL is row 1, NOSPACE row 13, V2I row 44. Rows whose text says that another error
// should follow serve for their names only, because DiskLib_Err2MsgString handles those codes
// before it reaches the table.
const DiskLibErrorEntry diskLibErrors[] = {
    DISKLIB_ERR(SUCCESS, "The operation completed successfully"),
    DISKLIB_ERR(INVAL, "One of the parameters supplied is invalid"),
    DISKLIB_ERR(NOINIT, "The disk library has not been initialized"),
    DISKLIB_ERR(ASYNC, "Operation completes asynchronously"),
    DISKLIB_ERR(NOIO, "The called function requires the virtual disk to be opened for I/O"),
    DISKLIB_ERR(PARTIALCHAIN, "The called function cannot be performed on partial chains. "
                              "Please open the parent virtual disk"),
    DISKLIB_ERR(RDONLY, "The function was called on a virtual disk opened read-only, but it "
                        "requires write access to the virtual disk"),
    DISKLIB_ERR(IOMGR, "XXX I/O Manager error should follow"),
    DISKLIB_ERR(FILEIO, "XXX File Library error should follow"),
    DISKLIB_ERR(SYSTEM, "XXX System error should follow"),
    DISKLIB_ERR(CRYPTO, "XXX Crypto error should follow"),
    DISKLIB_ERR(KEYSAFE, "XXX Key safe error should follow"),
    DISKLIB_ERR(TOOBIGFORFS, "The destination file system does not support large files"),
    DISKLIB_ERR(NOSPACE, "There is not enough space on the file system for the selected operation"),
    DISKLIB_ERR(NEEDSREPAIR, "The specified virtual disk needs repair"),
    DISKLIB_ERR(INVALIDDISK, "The file specified is not a virtual disk"),
    DISKLIB_ERR(PERMISSIONS,
                "You have requested access to an area of the virtual disk that is prohibited"),
    DISKLIB_ERR(OUTOFRANGE, "You have requested access to an area of the virtual disk that is "
                            "out of bounds"),
    DISKLIB_ERR(CID_MISMATCH,
                "The parent virtual disk has been modified since the child was created"),
    DISKLIB_ERR(CANTSHRINK,
                "The specified virtual disk cannot be shrunk because it is not the parent disk"),
    DISKLIB_ERR(INVALIDDEVICE, "The specified device is not a valid physical disk device"),
    DISKLIB_ERR(PARTMISMATCH, "The partition table on the physical disk has changed since the "
                              "disk was created. Remove the physical disk from the virtual "
                              "machine, then add it again"),
    DISKLIB_ERR(UNSUPPORTEDDISKVERSION, "The version of the virtual disk is newer than the "
                                        "version supported by this program"),
    DISKLIB_ERR(OPENPARENT, "The parent of this virtual disk could not be opened"),
    DISKLIB_ERR(NOTSUPPORTED, "The specified feature isn't supported by this version"),
    DISKLIB_ERR(FILENOTFOUND, "The system cannot find the file specified"),
    DISKLIB_ERR(NEEDKEY, "One or more required keys were not provided"),
    DISKLIB_ERR(NOKEYOVERRIDE,
                "Won't create unencrypted child of encrypted disk without explicit request"),
    DISKLIB_ERR(NOTENCRYPTED, "Not an encrypted disk"),
    DISKLIB_ERR(NOKEY, "No keys supplied for encrypting disk"),
    DISKLIB_ERR(INVALIDPARTITIONTABLE, "The partition table is invalid"),
    DISKLIB_ERR(NOTNORMAL, "Only sparse extents with embedded descriptors may be encrypted"),
    DISKLIB_ERR(NOTENCDESC, "Not an encrypted descriptor file"),
    DISKLIB_ERR(CANCELLED, "Operation was cancelled"),
    DISKLIB_ERR(NBD, "XXX Network block device error should follow"),
    DISKLIB_ERR(NOTQUARN, "File system isn't QUARN"),
    DISKLIB_ERR(BLKLST, "Block list server error should follow"),
    DISKLIB_ERR(RAWTOOBIG, "The physical disk is too big. The maximum size allowed is 2TB"),
    DISKLIB_ERR(FILENOPERMISSION, "Insufficient permission to access file"),
    DISKLIB_ERR(FILEEXISTS, "The file already exists"),
    DISKLIB_ERR(TOOMANYOPENFILES, "Reached the host's limit for open files"),
    DISKLIB_ERR(TOOMANYREDO, "Too many levels of redo logs"),
    DISKLIB_ERR(RAWTOOSMALL, "The physical disk is too small"),
    DISKLIB_ERR(INVALIDCHAIN,
                "Invalid disk chain: cannot mix Brenn & hosted style disks in the same chain"),
    DISKLIB_ERR(V2I, "V2I error description should follow"),
};

// Stops the build when a code is added without a row, or a row without a code. It compares counts
// only: two swapped rows still compile and would show each other's texts.
static_assert(ARRAYSIZE(diskLibErrors) == DISKLIBERR_MAX + 1, "one row per code");

// Indexed by the detail of a V2I status, 0 to 12. These texts carry no marker, so
// DiskLib_Err2String returns them unchanged.
const char *const v2iErrors[] = {
    "The operation completed successfully",
    "This functionality is not implemented",
    "The library is not initialized",
    "A required DLL could not be loaded",
    "Could not allocate memory",
    "A required API was not found",
    "Invalid input",
    "The source computer has more than one disk",
    "Unable to create disk partition layout",
    "A character set specific error occurred",
    "Cannot write to a v2i image",
    "A system call failed:",
    "A V2I library function call failed:",
};

} // namespace

// An errno that has a disk library code of its own becomes that code and its number is dropped.
// Any other stays in the upper 16 bits over the SYSTEM code: where EIO is 5, the status is
// 0x50009.
DiskLibError DiskLib_MakeErrnoError(int err) {
  switch (err) {
  case 0:
    return DISKLIBERR_SUCCESS;
  case ENOENT:
    return DISKLIBERR_FILENOTFOUND;
  case EACCES:
    return DISKLIBERR_FILENOPERMISSION;
  case EEXIST:
    return DISKLIBERR_FILEEXISTS;
  case EMFILE:
    return DISKLIBERR_TOOMANYOPENFILES;
  default:
    // The cast comes before the shift so that the errno moves as an unsigned value.
    // DiskLib_Err2MsgString shifts back by the same 16 bits.
    return (uint32)err << 16 | DISKLIBERR_SYSTEM;
  }
}

// Results with a matching disk library code fold into it; the others are kept at bit 12, not at
// bit 8 where NBD and AIO details go. Result 9 gives 9 << 12 | 8 = 0x9008.
DiskLibError DiskLib_MakeFileIOError(uint32 result) {
  switch (result) {
  case FILEIO_SUCCESS:
    return DISKLIBERR_SUCCESS;
  // The generic result takes its cause from errno, so nothing that may change errno can run
  // between the failed file call and this one. Zero must not reach DiskLib_MakeErrnoError, which
  // would turn it into SUCCESS.
  case FILEIO_ERROR:
    // A failure with errno clear still fails.
    return errno != 0 ? DiskLib_MakeErrnoError(errno) : (result << 12 | DISKLIBERR_FILEIO);
  case FILEIO_OPEN_ERROR_EXIST:
    return DISKLIBERR_FILEEXISTS;
  case FILEIO_FILE_NOT_FOUND:
    return DISKLIBERR_FILENOTFOUND;
  case FILEIO_NO_PERMISSION:
    return DISKLIBERR_FILENOPERMISSION;
  default:
    return result << 12 | DISKLIBERR_FILEIO;
  }
}

DiskLibError DiskLib_MakeNbdError(uint32 nbdError) {
  return nbdError << 8 | DISKLIBERR_NBD;
}

// Unwraps the status by its kind and hands the inner value to the fold of the library it came
// from. 0x73 is kind 3 with FileIO result 7 and ends as FILENOPERMISSION. The success kind wins
// whatever the upper bits hold, as in 0x50.
DiskLibError DiskLib_MakeAioError(AIOMgrError err) {
  switch (AIOMGR_KIND(err)) {
  case AIOMGR_KIND_SUCCESS:
    return DISKLIBERR_SUCCESS;
  case AIOMGR_KIND_SYSTEM:
    return DiskLib_MakeErrnoError((int)AIOMGR_ERRNO(err));
  case AIOMGR_KIND_FILEIO:
    return DiskLib_MakeFileIOError(AIOMGR_FILEIO(err));
  case AIOMGR_KIND_NBD:
    // The NBD code sits above the kind's four bits: the status carries the
    // code itself, so that its text is the client's.
    return DiskLib_MakeNbdError(AIOMGR_VALUE(err));
  default:
    // The whole AIO status is kept, kind included, so that the text lookup gets it back by
    // shifting: 0x7 becomes 0x707.
    return err << 8 | DISKLIBERR_IOMGR;
  }
}

// For the lower libraries' codes the returned code can differ from the one passed in: SYSTEM with
// ENOENT gives FILENOTFOUND, and SYSTEM with 0 gives SUCCESS. Other codes just take the detail at
// bit 8, so KEYSAFE with 3 is 0x30B.
DiskLibError DiskLib_MakeError(uint32 code, uint32 detail) {
  switch (code) {
  case DISKLIBERR_IOMGR:
    return DiskLib_MakeAioError(detail);
  case DISKLIBERR_FILEIO:
    return DiskLib_MakeFileIOError(detail);
  case DISKLIBERR_SYSTEM:
    return DiskLib_MakeErrnoError((int)detail);
  case DISKLIBERR_NBD:
    return DiskLib_MakeNbdError(detail);
  default:
    return detail << 8 | (code & 0xFF);
  }
}

// Takes apart what the makers above put together, so each shift here has to match its maker: 16
// for SYSTEM, 12 for FILEIO, 8 for the rest.
const char *DiskLib_Err2MsgString(DiskLibError err) {
  uint32 code = DISKLIB_ERRCODE(err);
  uint32 detail = err >> 8;
  switch (code) {
  case DISKLIBERR_IOMGR:
    return AIOMgr_Err2MsgString(detail);
  case DISKLIBERR_FILEIO:
    return FileIO_ErrorText((FileIOResult)((err >> 12) & 0xF));
  case DISKLIBERR_SYSTEM:
    return ErrnoString((int)(err >> 16));
  case DISKLIBERR_CRYPTO:
    return CryptoError_ToString(detail);
  case DISKLIBERR_KEYSAFE:
    return KeySafeError_ToString((KeySafeError)detail);
  case DISKLIBERR_NBD:
    return Nbd_Err2MsgString(detail);
  case DISKLIBERR_BLKLST:
    return Blklst_ErrorText(detail);
  case DISKLIBERR_V2I:
    // The detail comes from the status word and may be any number, hence the bound: 0x0B2C reads
    // row 11, while 0x0D2C asks for row 13, one past the end.
    return detail < ARRAYSIZE(v2iErrors) ? v2iErrors[detail] : "invalid V2IErr";
  default:
    // The table ends at 44, but a status word can hold a larger code such as 0x2D.
    if (code > DISKLIBERR_MAX) {
      return MSG_MAGIC "(msg.disklib.invalid)Invalid Disklib error";
    }
    return diskLibErrors[code].msg;
  }
}

// Returns a pointer into the text itself, just past the first ')' after the marker, so nothing is
// allocated and a message id must not contain ')'. Text without the marker, or without a ')',
// comes back whole.
const char *DiskLib_Err2String(DiskLibError err) {
  const char *msg = DiskLib_Err2MsgString(err);
  if (strncmp(msg, MSG_MAGIC, MSG_MAGIC_LEN) == 0) {
    const char *close = strchr(msg + MSG_MAGIC_LEN, ')');
    if (close != NULL) {
      return close + 1;
    }
  }
  return msg;
}

// Takes a bare code, not a status word; the uint8 parameter would silently keep just the low byte.
const char *DiskLib_ErrName(uint8 code) {
  return code <= DISKLIBERR_MAX ? diskLibErrors[code].name : "UNKNOWN";
}
