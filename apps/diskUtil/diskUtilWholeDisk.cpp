// The whole-disk steps of convert, expand, defragment and rename, and the guard
// that takes back the files of a create or convert that did not finish.
//
// What is left after a failure or a cancel is always a whole disk or nothing:
// a convert that stops goes away with every file it made; a grow writes its
// new extents (or its grown copy) beside the disk and switches the descriptor
// only once they are complete; a defragment writes its copy under a temporary
// name and renames it over the old file only when it is complete; a rename
// moves the files back when one of the moves fails.
#include <cstdlib>

#include "apps/diskUtil/diskUtil.h"
#include "apps/diskUtil/diskUtilInt.h"
#include "lib/file/file.h"
#include "lib/user/log.h"

DiskUtilNewFiles::DiskUtilNewFiles(const DiskLibCreateParam *p) {
  files_.push_back(p->fileName);
  const DiskLibSettings *settings = DiskLib_GetSettings();
  const char *suffix = NULL;
  uint64 extentSize = 0;
  switch (p->createType) {
  case DISKLIB_CREATETYPE_MONOLITHICFLAT: {
    char *flat = DiskLib_ExtentFileName(p->fileName, -1, "flat");
    files_.push_back(flat);
    free(flat);
    break;
  }
  case DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE:
    suffix = "s";
    extentSize = settings->twoGBSparseExtentSize;
    break;
  case DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT:
    suffix = "f";
    extentSize = settings->twoGBFlatExtentSize;
    break;
  default:
    break;
  }
  if (suffix != NULL) {
    uint64 count = extentSize == 0 ? 1 : (p->capacity + extentSize - 1) / extentSize;
    for (uint64 i = 0; i < count; i++) {
      char *name = DiskLib_ExtentFileName(p->fileName, (int)i, suffix);
      files_.push_back(name);
      free(name);
    }
  }
  for (const std::string &f : files_) {
    existed_.push_back(File_Exists(f.c_str()));
  }
}

void DiskUtilNewFiles::RemoveNew() const {
  for (size_t i = 0; i < files_.size(); i++) {
    const char *f = files_[i].c_str();
    if (!existed_[i] && File_IsFile(f) && File_Unlink(f) == 0) {
      Log("Removed '%s', left by an operation that did not finish.\n", f);
    }
  }
}

DiskLibError DiskUtilCloneDisk(DiskHandle *source, DiskLibCreateParam *params) {
  // The new disk takes the source's capacity; the guard must know it now.
  DiskLibInfo *info = NULL;
  DiskLibError err = DiskLib_GetInfo(source, &info);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  params->capacity = info->capacity;
  DiskLib_FreeInfo(info);
  DiskUtilNewFiles files(params);
  err = DiskLib_Clone(source, params, DiskUtilProgress, (void *)"Convert");
  if (DISKLIB_FAILED(err)) {
    files.RemoveNew();
  }
  return err;
}

DiskLibError DiskUtilGrowDisk(const char *fullPath, uint64 capacity) {
  return DiskLib_Grow(fullPath, NULL, capacity, DiskUtilProgress, (void *)"Grow");
}

DiskLibError DiskUtilDefragmentDisk(DiskHandle *handle) {
  return DiskLib_Defragment(handle, DiskUtilProgress, (void *)"Defragment");
}

DiskLibError DiskUtilRenameDisk(const char *source, const char *destination) {
  return DiskLib_Rename(source, destination, NULL);
}
