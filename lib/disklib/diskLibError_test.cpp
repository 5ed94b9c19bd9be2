/*
 * Checks the status words from both ends: one table composes statuses from a code and a detail,
 * the other turns finished statuses into texts. Many expected values are written as literal
 * numbers, so a change of the bit layout shows up here even if the maker and the reader change
 * together.
 */
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskLib.h"
#include "lib/file/fileIO.h"

namespace {

TEST(DiskLibError, ComposesAndFoldsLowerStatuses) {
  struct Case {
    const char *name;
    uint32 code, detail;
    // Matters only for the generic FileIO failure, whose fold reads errno; the other rows leave it
    // 0.
    int err; // errno at the call
    DiskLibError want;
  };
  // The AIO details are built by hand as value << 4 | kind: 7 << 4 | 3 is FileIO result 7, and 10
  // << 4 | 6 is NBD code 10, which must come out as 0xA22.
  const Case cases[] = {
      {"errno ENOENT", DISKLIBERR_SYSTEM, ENOENT, 0, DISKLIBERR_FILENOTFOUND},
      {"errno 0", DISKLIBERR_SYSTEM, 0, 0, DISKLIBERR_SUCCESS},
      {"errno EACCES", DISKLIBERR_SYSTEM, EACCES, 0, DISKLIBERR_FILENOPERMISSION},
      {"errno EMFILE", DISKLIBERR_SYSTEM, EMFILE, 0, DISKLIBERR_TOOMANYOPENFILES},
      {"errno EIO", DISKLIBERR_SYSTEM, EIO, 0, (uint32)EIO << 16 | 9},
      {"FileIO not found", DISKLIBERR_FILEIO, FILEIO_FILE_NOT_FOUND, 0, DISKLIBERR_FILENOTFOUND},
      {"FileIO no space", DISKLIBERR_FILEIO, FILEIO_WRITE_ERROR_NOSPC, 0, 0x9008},
      {"FileIO generic, EACCES", DISKLIBERR_FILEIO, FILEIO_ERROR, EACCES,
       DISKLIBERR_FILENOPERMISSION},
      // A generic failure with errno clear still fails.
      {"FileIO generic, no errno", DISKLIBERR_FILEIO, FILEIO_ERROR, 0, 0x2008},
      {"FileIO exists", DISKLIBERR_FILEIO, FILEIO_OPEN_ERROR_EXIST, 0, DISKLIBERR_FILEEXISTS},
      {"AIO FileIO permission", DISKLIBERR_IOMGR, 7 << 4 | 3, 0, DISKLIBERR_FILENOPERMISSION},
      {"AIO asynchronous", DISKLIBERR_IOMGR, 1, 0, 0x107},
      {"AIO end of file", DISKLIBERR_IOMGR, 7, 0, 0x707},
      {"AIO success", DISKLIBERR_IOMGR, 0x50, 0, DISKLIBERR_SUCCESS},
      // An NBD client's code keeps its own place in the NBD status.
      {"AIO NBD", DISKLIBERR_IOMGR, 10 << 4 | 6, 0, 0xA22},
      {"NBD", DISKLIBERR_NBD, 5, 0, 0x522},
      {"no space", DISKLIBERR_NOSPACE, 0, 0, 13},
      {"key safe", DISKLIBERR_KEYSAFE, 3, 0, 0x30B},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Set right before the call, since setting up the trace could itself change errno.
    errno = c.err;
    EXPECT_EQ(DiskLib_MakeError(c.code, c.detail), c.want);
  }
}

TEST(DiskLibError, TextsAndNames) {
  struct Case {
    DiskLibError err;
    const char *text;
  };
  // Covers both sides of the limits: code 0x2D is one past the last code, V2I detail 13 one past
  // its last text.
  const Case cases[] = {
      {1, "One of the parameters supplied is invalid"},
      {0x2D, "Invalid Disklib error"},
      {0x0D2C, "invalid V2IErr"},
      {0x0B2C, "A system call failed:"},
      {16, "You have requested access to an area of the virtual disk that is prohibited"},
      {(uint32)ENOSPC << 16 | 9, strerror(ENOSPC)},
      {0x407, "Invalid IO manager type"},
      {0x1222, "NBD_ERR_NOT_IMPLEMENTED"},
      {0x9922, "invalid NBD error code"},
      {DiskLib_MakeAioError(AIOMgr_MakeError(AIOMGR_KIND_NBD, 12)), "NBD_ERR_LOST_CONNECTION"},
      {43, "Invalid disk chain: cannot mix Brenn & hosted style disks in the same chain"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_STREQ(DiskLib_Err2String(c.err), c.text);
  }
  // The marker is spelled out instead of using the macro, so that changing it fails here.
  EXPECT_STREQ(DiskLib_Err2MsgString(1),
               "@&!*@*@(msg.disklib.INVAL)One of the parameters supplied is invalid");
  EXPECT_STREQ(DiskLib_Err2MsgString(0x1222),
               "@&!*@*@(msg.nbd.NBD_ERR_NOT_IMPLEMENTED)NBD_ERR_NOT_IMPLEMENTED");
  // Only the 19 characters of marker and id prefix are compared, which leaves the FileIO wording
  // free.
  EXPECT_EQ(strncmp(DiskLib_Err2MsgString(0x9008), "@&!*@*@(msg.fileio.", 19), 0);
  EXPECT_STREQ(DiskLib_ErrName(44), "V2I");
  EXPECT_STREQ(DiskLib_ErrName(25), "FILENOTFOUND");
  EXPECT_STREQ(DiskLib_ErrName(45), "UNKNOWN");
}

} // namespace
