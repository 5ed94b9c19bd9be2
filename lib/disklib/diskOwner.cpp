// Owning a disk for the length of one operation, and the temporary files of the
// operations that change disks.
//
// An owner holds the write lock (lib/file/fileLock.h) of every file of the disks
// it owns from before the operation's first change until after its last rename,
// so any other program that opens one of them, or starts another operation on
// it, is refused at once. The opens the library makes of owned files during the
// operation take no lock of their own (the owner's covers them); see
// DiskLib_IsOwnedFile.
//
// Temporary files carry their process id: P".<pid>"<ext>, ext being the setting
// tmpShrinkDefragExtension. Such a file is either a copy that was never the only
// one (a grow or defragment copy, renamed over P only when complete), a folder
// holding a new disk under its final base names (a convert: its files are linked
// to their final names once complete, the descriptor last), or a grow journal
// beside a descriptor (the files a grow adds or lengthens, until the descriptor
// names them). What a process that no longer runs left is taken back by
// DiskLib_RemoveLeftovers.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/file/file.h"
#include "lib/file/fileLock.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

#define LIB_LOG "DISKLIB-LIB   :"

// The first line of a grow journal.
#define JOURNAL_MAGIC "# disk grow journal"

namespace {

struct OwnedFile {
  std::string path; // full path
  Bool locked;      // this owner holds its write lock
  Bool extent;      // an extent file named by the owned disk's descriptor
  Bool flat;        // for an extent: only flat extents lie in it, so its length
                    // follows their sectors (the only files a grow lengthens)
  uint64 bytes;     // for an extent: the bytes its descriptor gives it
};

std::mutex ownedLock;
std::vector<std::string> ownedPaths; // every file some owner of this process holds

std::string FullPathOf(const char *path) {
  char *full = File_FullPath(path);
  std::string f = full != NULL ? full : path;
  free(full);
  return f;
}

const char *TempExtension(void) {
  const char *ext = DiskLib_GetSettings()->tmpShrinkDefragExtension;
  return ext != NULL ? ext : ".dfgshkgrw-tmp";
}

Bool SameFile(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Bool IsRegular(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The process of a temporary name of base: its id, 0 for the name without one
// (made by earlier versions), -1 when name is no temporary name of base.
long LeftoverPid(const std::string &name, const std::string &base, const std::string &ext) {
  if (name == base + ext) {
    return 0;
  }
  if (name.size() <= base.size() + 1 + ext.size() || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '.' || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
    return -1;
  }
  std::string digits = name.substr(base.size() + 1, name.size() - base.size() - 1 - ext.size());
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return strtol(digits.c_str(), NULL, 10);
}

Bool ProcessRuns(long pid) {
  if (pid <= 0 || pid == (long)getpid()) {
    // This process has made none yet: one with its id is from a dead process.
    return FALSE;
  }
  return kill((pid_t)pid, 0) == 0 || errno != ESRCH;
}

std::vector<std::string> Entries(const std::string &dir) {
  std::vector<std::string> out;
  char **names = NULL;
  int n = File_ListDirectory(dir.c_str(), &names);
  for (int i = 0; i < n; i++) {
    out.push_back(names[i]);
    free(names[i]);
  }
  free(names);
  return out;
}

void RemoveFile(const std::string &path, long pid) {
  if (unlink(path.c_str()) == 0) {
    Log(LIB_LOG " Removed '%s', left by process %ld that no longer runs.\n", path.c_str(), pid);
  } else if (errno != ENOENT) {
    Log(LIB_LOG " Cannot remove '%s': %s.\n", path.c_str(), strerror(errno));
  }
}

// Whether name is one the library gives a file of the disk whose descriptor is
// descBase: the descriptor itself, or its stem with "-flat", "-pt", "-s###" or
// "-f###" and its extension (DiskLib_ExtentFileName). Nothing else is ever
// removed on the word of a file found beside a disk.
Bool IsDiskFileName(const std::string &descBase, const std::string &name) {
  if (name == descBase) {
    return TRUE;
  }
  size_t dot = descBase.rfind('.');
  std::string stem = dot == std::string::npos ? descBase : descBase.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : descBase.substr(dot);
  if (name.size() <= stem.size() + 1 + ext.size() || name.compare(0, stem.size(), stem) != 0 ||
      name[stem.size()] != '-' || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
    return FALSE;
  }
  std::string tag = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - ext.size());
  if (tag == "flat" || tag == "pt") {
    return TRUE;
  }
  return tag.size() == 4 && (tag[0] == 's' || tag[0] == 'f') &&
         tag.find_first_not_of("0123456789", 1) == std::string::npos;
}

// A new disk made in stage whose process died. Its files that were linked to
// their final names stay when the descriptor was linked too (the disk was
// complete); while no descriptor has that name, those names go with the folder.
// A descriptor of another disk under the name means the names are not this
// folder's to take.
void RemoveStagedDisk(const std::string &stage, const std::string &dir, const std::string &descBase,
                      long pid) {
  struct stat dst;
  Bool complete = lstat((dir + "/" + descBase).c_str(), &dst) == 0;
  for (const std::string &name : Entries(stage)) {
    std::string staged = stage + "/" + name;
    struct stat st;
    if (lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (!complete && IsDiskFileName(descBase, name) && SameFile(staged, dir + "/" + name)) {
      RemoveFile(dir + "/" + name, pid);
    }
    RemoveFile(staged, pid);
  }
  if (rmdir(stage.c_str()) == 0) {
    Log(LIB_LOG " Removed '%s', left by process %ld that no longer runs.\n", stage.c_str(), pid);
  }
}

} // namespace

struct DiskLibOwner {
  std::vector<OwnedFile> files;
  Bool opened = FALSE; // the owned disk opened: its extents are known
};

namespace {

const OwnedFile *FindOwned(const DiskLibOwner *owner, const std::string &path) {
  for (const OwnedFile &f : owner->files) {
    if (f.path == path) {
      return &f;
    }
  }
  return NULL;
}

// Puts back what a grow whose process died did beyond its descriptor: files it
// added that the descriptor does not name go, a file it lengthened is cut back
// to the length it had unless the descriptor now gives it more.
void ApplyJournal(const DiskLibOwner *owner, const std::string &descriptor,
                  const std::string &journal, long pid) {
  if (!owner->opened) {
    // Without the disk's own list of extents nothing can be judged.
    return;
  }
  const std::string dir = DiskLibDirOf(descriptor);
  const std::string descBase = DiskLibBaseOf(descriptor);
  std::ifstream in(journal);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "new ") == 0) {
      // Only a name a grow of this disk gives a new extent, beside it.
      std::string path = line.substr(4);
      const OwnedFile *f = FindOwned(owner, path);
      if ((f == NULL || !f->extent) && DiskLibDirOf(path) == dir &&
          IsDiskFileName(descBase, DiskLibBaseOf(path)) && DiskLibBaseOf(path) != descBase &&
          IsRegular(path)) {
        RemoveFile(path, pid);
      }
    } else if (line.compare(0, 5, "size ") == 0) {
      char *end = NULL;
      unsigned long long keep = strtoull(line.c_str() + 5, &end, 10);
      if (end == NULL || *end != ' ') {
        continue;
      }
      // Only a flat extent of this disk, never below what its descriptor gives
      // it. A sparse file full of grains is longer than its sectors: cut back
      // to them it would lose data.
      std::string path = end + 1;
      const OwnedFile *f = FindOwned(owner, path);
      if (f == NULL || !f->extent || !f->flat) {
        continue;
      }
      keep = std::max<unsigned long long>(keep, f->bytes);
      struct stat st;
      if (IsRegular(path) && stat(path.c_str(), &st) == 0 &&
          (unsigned long long)st.st_size > keep) {
        if (truncate(path.c_str(), (off_t)keep) == 0) {
          Log(LIB_LOG " Cut '%s' back to %llu bytes after a grow of process %ld that did not "
                      "finish.\n",
              path.c_str(), keep, pid);
        } else {
          Log(LIB_LOG " Cannot cut '%s' back: %s.\n", path.c_str(), strerror(errno));
        }
      }
    }
  }
}

Bool IsJournal(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  return std::getline(in, line) && line == JOURNAL_MAGIC;
}

DiskLibError OwnPath(DiskLibOwner *owner, const std::string &path, Bool extent, Bool flat,
                     uint64 bytes) {
  for (OwnedFile &f : owner->files) {
    if (f.path == path) {
      if (extent) {
        f.flat = f.extent ? f.flat && flat : flat;
        f.extent = TRUE;
      }
      f.bytes = std::max(f.bytes, bytes);
      return DISKLIBERR_SUCCESS;
    }
  }
  OwnedFile f = {path, FALSE, extent, extent && flat, bytes};
  if (DiskLib_GetSettings()->locking) {
    int r = FileLock_Lock(path.c_str(), FALSE);
    if (r != 1) {
      std::string dir = DiskLibDirOf(path);
      if (r < 0 && !dir.empty() && !File_IsDirectory(dir.c_str())) {
        // No file can be made in a folder that does not exist: nothing to guard.
        owner->files.push_back(f);
        return DISKLIBERR_SUCCESS;
      }
      Log(LIB_LOG " '%s' is %s.\n", path.c_str(),
          r == 0 ? "in use by another program" : "not lockable");
      DiskLib_SetLastFailure(path.c_str(),
                             r == 0 ? "in use by another program" : "cannot be locked");
      return DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_LOCK_FAILED);
    }
    f.locked = TRUE;
    std::lock_guard<std::mutex> g(ownedLock);
    ownedPaths.push_back(path);
  }
  owner->files.push_back(f);
  return DISKLIBERR_SUCCESS;
}

} // namespace

Bool DiskLib_IsOwnedFile(const char *path) {
  std::string full = FullPathOf(path);
  std::lock_guard<std::mutex> g(ownedLock);
  return std::find(ownedPaths.begin(), ownedPaths.end(), full) != ownedPaths.end();
}

DiskLibOwner *DiskLib_NewOwner(void) {
  return new DiskLibOwner();
}

DiskLibError DiskLib_OwnDisk(DiskLibOwner *owner, const char *fileName) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (owner == NULL || fileName == NULL) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  // The descriptor first: every operation takes it first, so the extent list
  // read below cannot change under this one.
  DiskLibError err = OwnPath(owner, FullPathOf(fileName), FALSE, FALSE, 0);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  DiskHandle *h = NULL;
  if (DISKLIB_FAILED(
          DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY, NULL, &h))) {
    // What does not open as a disk is refused by the operation's own open.
    return DISKLIBERR_SUCCESS;
  }
  DiskChainInfo *ci = NULL;
  if (DISKLIB_SUCCEEDED(DiskChainGetInfo(h->chain, &ci)) && ci->numLinks > 0) {
    owner->opened = TRUE;
    DiskLinkInfo *top = ci->links[0];
    for (uint32 i = 0; i < top->numExtents && DISKLIB_SUCCEEDED(err); i++) {
      const ExtentInfo *e = top->extents[i];
      // Devices get no lock files beside them; only the disk's own files do.
      if (e->fileName != NULL && e->fileName[0] != '\0' && IsRegular(e->fileName)) {
        err = OwnPath(owner, FullPathOf(e->fileName), TRUE, e->type == EXTENT_TYPE_FLAT,
                      e->sectors * DISKLIB_SECTOR_SIZE);
      }
    }
  }
  DiskChainFreeInfo(ci);
  DiskLib_Close(h);
  return err;
}

DiskLibError DiskLib_OwnNewDisk(DiskLibOwner *owner, const DiskLibCreateParam *param) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (owner == NULL || param == NULL) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  char **files = NULL;
  DiskLibError err = DiskLib_ListCreateFiles(param, &files);
  if (DISKLIB_FAILED(err)) {
    const char *name = param->createType == DISKLIB_CREATETYPE_CUSTOM ? param->descriptorFile
                                                                      : param->fileName;
    return name != NULL ? OwnPath(owner, FullPathOf(name), FALSE, FALSE, 0) : err;
  }
  for (char **f = files; f != NULL && *f != NULL; f++) {
    if (DISKLIB_SUCCEEDED(err)) {
      err = OwnPath(owner, FullPathOf(*f), FALSE, FALSE, 0);
    }
    free(*f);
  }
  free(files);
  return err;
}

void DiskLib_RemoveLeftovers(DiskLibOwner *owner) {
  if (owner == NULL) {
    return;
  }
  const std::string ext = TempExtension();
  std::vector<std::string> dirs;
  for (const OwnedFile &f : owner->files) {
    std::string dir = DiskLibDirOf(f.path);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
      dirs.push_back(dir);
    }
  }
  for (const std::string &dir : dirs) {
    std::vector<std::string> names = Entries(dir.empty() ? "." : dir);
    for (const OwnedFile &f : owner->files) {
      if (DiskLibDirOf(f.path) != dir) {
        continue;
      }
      std::string base = DiskLibBaseOf(f.path);
      for (const std::string &name : names) {
        long pid = LeftoverPid(name, base, ext);
        if (pid < 0 || ProcessRuns(pid)) {
          continue;
        }
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
          continue;
        }
        if (S_ISDIR(st.st_mode)) {
          RemoveStagedDisk(path, dir, base, pid);
        } else if (S_ISREG(st.st_mode)) {
          // A journal lies beside the descriptor, the first file owned.
          if (&f == &owner->files.front() && IsJournal(path)) {
            ApplyJournal(owner, f.path, path, pid);
          }
          RemoveFile(path, pid);
        }
      }
    }
  }
}

void DiskLib_FreeOwner(DiskLibOwner *owner) {
  if (owner == NULL) {
    return;
  }
  for (auto f = owner->files.rbegin(); f != owner->files.rend(); ++f) {
    if (!f->locked) {
      continue;
    }
    if (FileLock_Unlock(f->path.c_str(), FALSE) != 1) {
      Log(LIB_LOG " Cannot release the lock of '%s'.\n", f->path.c_str());
    }
    std::lock_guard<std::mutex> g(ownedLock);
    auto it = std::find(ownedPaths.begin(), ownedPaths.end(), f->path);
    if (it != ownedPaths.end()) {
      ownedPaths.erase(it);
    }
  }
  delete owner;
}

char *DiskLib_TempName(const char *path) {
  return Str_AllocFormat(NULL, "%s.%ld%s", path, (long)getpid(), TempExtension());
}

DiskLibError DiskLib_WriteGrowJournal(const char *descriptor, const char *const *newFiles,
                                      const char *const *grownFiles, const uint64 *oldBytes,
                                      char **journal) {
  *journal = DiskLib_TempName(FullPathOf(descriptor).c_str());
  std::string text = JOURNAL_MAGIC "\n";
  for (const char *const *f = newFiles; f != NULL && *f != NULL; f++) {
    text += std::string("new ") + FullPathOf(*f) + "\n";
  }
  for (size_t i = 0; grownFiles != NULL && grownFiles[i] != NULL; i++) {
    text += "size " + std::to_string(oldBytes[i]) + " " + FullPathOf(grownFiles[i]) + "\n";
  }
  // Made exclusively: a file of this name can only be a dead process's.
  unlink(*journal);
  FILE *f = NULL;
  int fd = open(*journal, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    f = fdopen(fd, "w");
  }
  Bool ok = f != NULL && fwrite(text.data(), 1, text.size(), f) == text.size() && fflush(f) == 0 &&
            fsync(fileno(f)) == 0;
  int e = errno;
  if (f != NULL) {
    fclose(f);
  } else if (fd >= 0) {
    close(fd);
  }
  if (!ok) {
    unlink(*journal);
    free(*journal);
    *journal = NULL;
    return DiskLib_MakeErrnoError(e != 0 ? e : EIO);
  }
  return DISKLIBERR_SUCCESS;
}
