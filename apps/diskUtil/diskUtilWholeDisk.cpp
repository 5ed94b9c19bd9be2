// The whole-disk steps of convert, expand, defragment and rename. This build
// has no disk library support for them yet: each step says so and fails with
// NOTSUPPORTED, after the operation's own checks (the snapshot-chain check
// among them) have run, so nothing is changed.
#include <cstdio>

#include "apps/diskUtil/diskUtil.h"

static DiskLibError DiskUtilNotAvailable(const char *what) {
  printf("%s is not available in this build of %s.\n", what, DISKUTIL_PROGRAM_NAME);
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError DiskUtilCloneDisk(DiskHandle *, DiskLibCreateParam *) {
  return DiskUtilNotAvailable("Converting disks");
}

DiskLibError DiskUtilGrowDisk(const char *, uint64) {
  return DiskUtilNotAvailable("Expanding disks");
}

DiskLibError DiskUtilDefragmentDisk(DiskHandle *) {
  return DiskUtilNotAvailable("Defragmenting disks");
}

DiskLibError DiskUtilRenameDisk(const char *, const char *) {
  return DiskUtilNotAvailable("Renaming disks");
}
