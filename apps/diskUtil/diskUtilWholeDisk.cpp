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
  // The disk library names the files of a create by its own rules.
  char **files = NULL;
  DiskLibError err = DiskLib_ListCreateFiles(p, &files);
  if (DISKLIB_FAILED(err)) {
    Log("Cannot tell which files the operation would make: %s (%d).\n", DiskLib_Err2String(err),
        (int)err);
  }
  for (char **f = files; f != NULL && *f != NULL; f++) {
    files_.push_back(*f);
    existed_.push_back(File_Exists(*f));
    free(*f);
  }
  free(files);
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
