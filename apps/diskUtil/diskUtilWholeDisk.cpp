// The whole-disk steps of convert, expand, defragment and rename, and the guard
// that takes back the files of a create that did not finish.
//
// What is left after a failure, a cancel or a crash is always a whole disk or
// nothing: a convert makes the new disk in a folder of its own beside its final
// place (named as a temporary file of this process) and links its files to
// their final names only once it is complete, the descriptor last, so that no
// file exists under the new disk's name before the disk is whole; a grow writes
// its new extents (or its grown copy) beside the disk and switches the
// descriptor only once they are complete; a defragment writes its copy under a
// temporary name and renames it over the old file only when it is complete; a
// rename moves the files back when one of the moves fails. What a run that was
// killed left is taken back by the next operation on the disk.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

namespace {

std::string FullPathOf(const char *path) {
  char *full = File_FullPath(path);
  std::string f = full != NULL ? full : path;
  free(full);
  return f;
}

std::string DirOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> CreateFiles(const DiskLibCreateParam *params) {
  std::vector<std::string> out;
  char **files = NULL;
  if (DISKLIB_SUCCEEDED(DiskLib_ListCreateFiles(params, &files))) {
    for (char **f = files; *f != NULL; f++) {
      out.push_back(*f);
      free(*f);
    }
  }
  free(files);
  return out;
}

void SyncDir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
}

// Removes a folder of this run's new disk and what it holds.
void RemoveStage(const std::string &stage) {
  char **names = NULL;
  int n = File_ListDirectory(stage.c_str(), &names);
  for (int i = 0; i < n; i++) {
    std::string f = stage + "/" + names[i];
    if (unlink(f.c_str()) != 0 && errno != ENOENT) {
      Log("Cannot remove '%s': %s.\n", f.c_str(), strerror(errno));
    }
    free(names[i]);
  }
  free(names);
  if (n >= 0 && rmdir(stage.c_str()) != 0) {
    Log("Cannot remove '%s': %s.\n", stage.c_str(), strerror(errno));
  }
}

// Gives a file of the new disk its final name without ever replacing a file:
// a second link where the file system has them (a run killed meanwhile leaves a
// name the next operation recognises as the new disk's), else a rename that
// refuses an existing name.
Bool GiveFinalName(const std::string &staged, const std::string &final) {
  if (link(staged.c_str(), final.c_str()) == 0) {
    return TRUE;
  }
  if (errno == EEXIST) {
    return FALSE;
  }
  return renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) == 0;
}

} // namespace

DiskLibError DiskUtilCloneDisk(DiskHandle *source, DiskLibCreateParam *params) {
  // The new disk takes the source's capacity; its names follow from it.
  DiskLibInfo *info = NULL;
  DiskLibError err = DiskLib_GetInfo(source, &info);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  params->capacity = info->capacity;
  DiskLib_FreeInfo(info);
  std::string target = FullPathOf(params->fileName);
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) {
    // Also the source itself: nothing is ever made over an existing disk.
    DiskLib_SetLastFailedFile(target.c_str());
    return DiskLib_MakeError(DISKLIBERR_FILEEXISTS, 0);
  }
  DiskLibOwner *owner = DiskLib_NewOwner();
  err = DiskLib_OwnNewDisk(owner, params);
  if (DISKLIB_SUCCEEDED(err)) {
    DiskLib_RemoveLeftovers(owner);
  }
  std::vector<std::string> finals = CreateFiles(params);
  for (const std::string &f : finals) {
    if (DISKLIB_SUCCEEDED(err) && lstat(f.c_str(), &st) == 0) {
      DiskLib_SetLastFailedFile(f.c_str());
      err = DiskLib_MakeError(DISKLIBERR_FILEEXISTS, 0);
    }
  }
  if (DISKLIB_FAILED(err) || finals.empty()) {
    DiskLib_FreeOwner(owner);
    return DISKLIB_FAILED(err) ? err : DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }

  // The new disk is made in a folder of its own under its final base names.
  char *temp = DiskLib_TempName(target.c_str());
  std::string stage = temp;
  free(temp);
  if (lstat(stage.c_str(), &st) == 0) {
    RemoveStage(stage); // this process's id, so a dead process's folder
  }
  if (mkdir(stage.c_str(), 0700) != 0) {
    err = DiskLib_MakeErrnoError(errno);
    DiskLib_SetLastFailedFile(stage.c_str());
    DiskLib_FreeOwner(owner);
    return err;
  }
  std::string staged = stage + "/" + BaseOf(target);
  DiskLibCreateParam p = *params;
  p.fileName = const_cast<char *>(staged.c_str());
  err = DiskLib_Clone(source, &p, DiskUtilProgress, (void *)"Convert");
  std::vector<std::string> stagedFiles = CreateFiles(&p);
  if (DISKLIB_SUCCEEDED(err) && stagedFiles.size() != finals.size()) {
    err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  // Every file but the descriptor first; the descriptor makes the disk whole.
  size_t descriptor = 0;
  for (size_t i = 0; i < stagedFiles.size(); i++) {
    if (stagedFiles[i] == staged) {
      descriptor = i;
    }
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < stagedFiles.size(); i++) {
    if (i != descriptor) {
      order.push_back(i);
    }
  }
  order.push_back(descriptor);
  std::vector<std::string> named;
  for (size_t k = 0; k < order.size() && DISKLIB_SUCCEEDED(err); k++) {
    const std::string &from = stagedFiles[order[k]];
    std::string to = DirOf(target) + "/" + BaseOf(from);
    if (!GiveFinalName(from, to)) {
      err = DiskLib_MakeErrnoError(errno != 0 ? errno : EIO);
      DiskLib_SetLastFailedFile(to.c_str());
      break;
    }
    named.push_back(to);
    DiskUtilTestHold("convert-link", named.size());
  }
  if (DISKLIB_FAILED(err)) {
    // Names given so far go again: they are this run's own files.
    for (const std::string &n : named) {
      if (unlink(n.c_str()) != 0) {
        Log("Cannot remove '%s': %s.\n", n.c_str(), strerror(errno));
      }
    }
  }
  SyncDir(DirOf(target));
  RemoveStage(stage);
  DiskLib_FreeOwner(owner);
  return err;
}

DiskLibError DiskUtilOwnRenameTarget(DiskLibOwner *owner, const char *source,
                                     const char *destination) {
  // The names the disk will have: those a disk of its type and size would get.
  DiskHandle *h = NULL;
  DiskLibInfo *info = NULL;
  DiskLibCreateParam p = {};
  p.fileName = const_cast<char *>(destination);
  if (DISKLIB_SUCCEEDED(
          DiskLib_Open(source, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY, NULL, &h)) &&
      DISKLIB_SUCCEEDED(DiskLib_GetInfo(h, &info))) {
    p.adapterType = DISKLIB_ADAPTER_IDE;
    p.createType = info->createType;
    p.capacity = info->capacity;
    p.grainSize = 128;
    p.allocate = TRUE;
  }
  DiskLib_FreeInfo(info);
  if (h != NULL) {
    DiskLib_Close(h);
  }
  if (p.createType == DISKLIB_CREATETYPE_NONE || p.createType == DISKLIB_CREATETYPE_CUSTOM) {
    return DiskLib_OwnDisk(owner, destination);
  }
  return DiskLib_OwnNewDisk(owner, &p);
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
