// File utilities that talk to the system: names, directories, moves and
// replacements, file-system queries.
//
// Deleting never follows a symbolic link: a link is removed as a name, and tree
// walks open every directory relative to its parent without following links, so
// a link swapped in during the walk cannot lead it outside the tree.
#include "lib/file/file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <mntent.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "lib/file/fileInt.h"
#include "lib/file/fileReplace.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

#define FILE_MAXPATH 4096

// File-system type numbers of statfs.
#define FILE_FS_NFS 0x6969
#define FILE_FS_SMB 0x517B
#define FILE_FS_CIFS 0xFF534D42
#define FILE_FS_SMB2 0xFE534D42
#define FILE_FS_MSDOS 0x4D44
#define FILE_FS_EXT 0x137D
#define FILE_FS_LARGE 0x2FABF15E

int File_GetFileType(const char *path) {
  struct stat st;
  if (path == NULL || stat(path, &st) != 0) {
    return 0;
  }
  return (int)(st.st_mode & S_IFMT);
}

Bool File_IsDirectory(const char *path) {
  return File_GetFileType(path) == S_IFDIR;
}

Bool File_IsFile(const char *path) {
  return File_GetFileType(path) == S_IFREG;
}

char *File_Cwd(const char *drive) {
  if (drive != NULL && *drive != '\0') {
    Log("Drive letter %s on Linux?\n", drive);
  }
  char buf[FILE_MAXPATH];
  if (getcwd(buf, sizeof buf) == NULL) {
    int err = errno;
    Msg_Append(MSG_MAGIC "(msg.filePosix.getcwd)Unable to retrieve the current working "
                         "directory: %s. Please check if the directory has been deleted or "
                         "unmounted.\n",
               ErrnoString(err));
    Warning("%s:%d getcwd() failed: %s\n", __FILE__, __LINE__, ErrnoString(err));
    return NULL;
  }
  return Util_SafeStrdup(buf);
}

char *File_FullPath(const char *path) {
  if (path != NULL && File_IsFullPath(path)) {
    return Util_SafeStrdup(path);
  }
  char *cwd = File_Cwd(NULL);
  if (cwd == NULL) {
    return NULL;
  }
  if (path == NULL || *path == '\0') {
    return cwd;
  }
  char joined[FILE_MAXPATH];
  int n = snprintf(joined, sizeof joined, "%s/%s", cwd, path);
  free(cwd);
  if (n < 0 || (size_t)n >= sizeof joined) {
    Warning("File_FullPath: Couldn't snprintf\n");
    return NULL;
  }
  char resolved[PATH_MAX];
  if (realpath(joined, resolved) != NULL) {
    return Util_SafeStrdup(resolved);
  }
  return Util_SafeStrdup(joined);
}

Bool File_IsSameFile(const char *path1, const char *path2) {
  if (strcmp(path1, path2) == 0) {
    return TRUE;
  }
  struct stat st1, st2;
  if (stat(path1, &st1) != 0 || stat(path2, &st2) != 0) {
    return FALSE;
  }
  // Device and inode together name one file, whichever mount shows it.
  return st1.st_ino == st2.st_ino && st1.st_dev == st2.st_dev;
}

char *File_GetMountDevice(const char *path) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == NULL) {
    return NULL;
  }
  struct Mount {
    std::string dir;
    std::string device;
  };
  std::vector<Mount> mounts;
  FILE *mtab = setmntent("/etc/mtab", "r");
  if (mtab == NULL) {
    return NULL;
  }
  struct mntent entry;
  char buf[4 * FILE_MAXPATH];
  while (getmntent_r(mtab, &entry, buf, sizeof buf) != NULL) {
    mounts.push_back({entry.mnt_dir, entry.mnt_fsname});
  }
  endmntent(mtab);

  // The path itself first (it may be a mount point), then each parent. A later
  // entry for the same directory is mounted over the earlier ones.
  std::string candidate = resolved;
  for (;;) {
    char real[PATH_MAX];
    if (realpath(candidate.c_str(), real) != NULL) {
      for (size_t i = mounts.size(); i-- > 0;) {
        if (mounts[i].dir == real) {
          return Util_SafeStrdup(mounts[i].device.c_str());
        }
      }
    }
    if (candidate.empty() || candidate == "/") {
      return NULL;
    }
    if (candidate.size() > 1 && candidate.back() == '/') {
      candidate.pop_back();
    }
    size_t slash = candidate.rfind('/');
    if (slash == std::string::npos) {
      return NULL;
    }
    candidate.resize(slash + 1);
  }
}

Bool File_IsRemote(const char *path) {
  struct statfs sfs;
  if (statfs(path, &sfs) != 0) {
    Log("File_IsRemote: statfs(%s) failed: %s\n", path, LastErrnoString());
    return TRUE;
  }
  switch ((unsigned long)sfs.f_type) {
  case FILE_FS_NFS:
  case FILE_FS_SMB:
  case FILE_FS_CIFS:
  case FILE_FS_SMB2:
    return TRUE;
  default:
    return FALSE;
  }
}

Bool File_SupportsLargeFiles(const char *path) {
  char *full = File_FullPath(path);
  if (full == NULL) {
    return FALSE;
  }
  std::string dir;
  const char *slash = strrchr(full, '/');
  if (slash == NULL) {
    char *cwd = File_Cwd(NULL);
    dir = cwd != NULL ? cwd : ".";
    free(cwd);
  } else {
    dir.assign(full, slash == full ? 1 : (size_t)(slash - full));
  }
  free(full);

  struct statfs sfs;
  if (statfs(dir.c_str(), &sfs) != 0) {
    return FALSE;
  }
  switch ((unsigned long)sfs.f_type) {
  case FILE_FS_MSDOS:
  case FILE_FS_EXT:
    return FALSE;
  case FILE_FS_LARGE:
    return TRUE;
  default:
    break;
  }

  // Probe: a sparse file whose one byte lies beyond 2 GB.
  std::string tag = (dir == "/" ? std::string() : dir) + "/.vmBigFileTest";
  char *probe;
  int fd = File_MakeTemp(tag.c_str(), &probe);
  if (fd < 0) {
    return FALSE;
  }
  struct sigaction ignore, old;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  Bool supported = FALSE;
  if (sigaction(SIGXFSZ, &ignore, &old) != 0) {
    Log("FileIOPosix: Unable to ignore SIGXFSZ\n");
  } else {
    const off_t beyond = (off_t)0x80000000LL;
    supported = lseek(fd, beyond, SEEK_SET) == beyond && write(fd, "", 1) == 1;
    sigaction(SIGXFSZ, &old, NULL);
  }
  close(fd);
  unlink(probe);
  free(probe);
  return supported;
}

// Whether gid is the effective group or one of the supplementary groups.
static Bool FileIsGroupMember(gid_t gid) {
  if (gid == getegid()) {
    return TRUE;
  }
  int n = getgroups(0, NULL);
  if (n < 0) {
    Log("FileIsGroupMember: Couldn't getgroups\n");
    return FALSE;
  }
  std::vector<gid_t> groups((size_t)n + 1);
  n = getgroups((int)groups.size(), groups.data());
  if (n < 0) {
    Log("FileIsGroupMember: Couldn't getgroups\n");
    return FALSE;
  }
  for (int i = 0; i < n; i++) {
    if (groups[(size_t)i] == gid) {
      return TRUE;
    }
  }
  return FALSE;
}

Bool File_IsWritableDir(const char *path) {
  struct stat st;
  if (path == NULL || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return FALSE;
  }
  if (geteuid() == 0) {
    return TRUE;
  }
  mode_t bits;
  if (st.st_uid == geteuid()) {
    bits = (st.st_mode >> 6) & 7;
  } else if (FileIsGroupMember(st.st_gid)) {
    bits = (st.st_mode >> 3) & 7;
  } else {
    bits = st.st_mode & 7;
  }
  return (bits & 3) == 3; // write and search
}

int File_Unlink(const char *path) {
  // The name only: a symbolic link goes, whatever it points to stays.
  return unlink(path) == 0 ? 0 : -1;
}

int File_UnlinkIfExists(const char *path) {
  if (unlink(path) == 0 || errno == ENOENT) {
    return 0;
  }
  return -1;
}

Bool File_CreateDirectory(const char *path) {
  return mkdir(path, 0777) == 0;
}

Bool File_DeleteEmptyDirectory(const char *path) {
  return rmdir(path) == 0;
}

int File_ListDirectory(const char *path, char ***names) {
  DIR *dir = opendir(path);
  if (dir == NULL) {
    return -1;
  }
  std::vector<char *> list;
  while (struct dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
      continue;
    }
    char *name = strdup(e->d_name);
    ASSERT_MEM_ALLOC(name);
    list.push_back(name);
  }
  closedir(dir);
  if (names != NULL) {
    char **array = static_cast<char **>(malloc((list.size() + 1) * sizeof(char *)));
    ASSERT_MEM_ALLOC(array);
    for (size_t i = 0; i < list.size(); i++) {
      array[i] = list[i];
    }
    array[list.size()] = NULL;
    *names = array;
  } else {
    for (char *name : list) {
      free(name);
    }
  }
  return (int)list.size();
}

// Deletes everything inside the open directory dirFd; TRUE when all went.
static Bool FileDeleteContents(int dirFd) {
  int listFd = dup(dirFd);
  DIR *dir = listFd >= 0 ? fdopendir(listFd) : NULL;
  if (dir == NULL) {
    if (listFd >= 0) {
      close(listFd);
    }
    return FALSE;
  }
  std::vector<std::string> entries;
  while (struct dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      entries.push_back(e->d_name);
    }
  }
  closedir(dir);

  Bool ok = TRUE;
  for (const std::string &name : entries) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        ok = FALSE;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        ok = FALSE;
      }
      continue;
    }
    int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      ok = FALSE;
      continue;
    }
    if (!FileDeleteContents(sub)) {
      ok = FALSE;
    }
    close(sub);
    if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
      ok = FALSE;
    }
  }
  return ok;
}

Bool File_DeleteDirectoryTree(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    return errno == ENOENT;
  }
  if (!S_ISDIR(st.st_mode)) {
    return FALSE; // not a directory (a link to one is not walked either)
  }
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return FALSE;
  }
  Bool ok = FileDeleteContents(fd);
  close(fd);
  if (rmdir(path) != 0) {
    ok = FALSE;
  }
  return ok;
}

static std::string FileDirOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

static void FileSyncDir(const std::string &path) {
  int fd = open(FileDirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
}

// Recreates the symbolic link src at dst (replacing dst by rename); 0 or errno.
static int FileMoveLink(const char *src, const char *dst) {
  std::vector<char> target(FILE_MAXPATH);
  ssize_t len = readlink(src, target.data(), target.size() - 1);
  if (len < 0) {
    return errno;
  }
  target[(size_t)len] = '\0';
  std::string dstPath = dst;
  size_t slash = dstPath.rfind('/');
  std::string prefix = (slash == std::string::npos ? std::string() : dstPath.substr(0, slash + 1)) +
                       "." + dstPath.substr(slash == std::string::npos ? 0 : slash + 1);
  for (unsigned int n = 0; n < 1000; n++) {
    std::string temp = prefix + "." + std::to_string(getpid()) + "." + std::to_string(n);
    if (symlink(target.data(), temp.c_str()) != 0) {
      if (errno == EEXIST) {
        continue;
      }
      return errno;
    }
    if (rename(temp.c_str(), dst) != 0) {
      int err = errno;
      unlink(temp.c_str());
      return err;
    }
    return 0;
  }
  return EEXIST;
}

// Copies src over the name dstPath as a rename would: a symbolic link at dstPath
// is itself replaced by the copy, never written through to its target. Without
// a model, the copy takes the permission bits of the file the link pointed at.
// 0 or an errno value; dstPath is unchanged on failure.
static int FileCopyOverName(FileIODescriptor src, const char *dstPath, const struct stat *model) {
  struct stat lst;
  if (lstat(dstPath, &lst) != 0 || !S_ISLNK(lst.st_mode)) {
    return FileCopyIntoReplacement(src, dstPath, model);
  }
  std::string dst = dstPath;
  size_t slash = dst.rfind('/');
  std::string name = (slash == std::string::npos ? std::string() : dst.substr(0, slash + 1)) + "." +
                     dst.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  int fd = mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  struct stat target;
  int err = 0;
  if (model == NULL && stat(dstPath, &target) == 0 && S_ISREG(target.st_mode) &&
      fchmod(fd, target.st_mode & 07777) != 0) {
    err = errno;
  }
  close(fd);
  if (err == 0) {
    err = FileCopyIntoReplacement(src, name.c_str(), model);
  }
  if (err == 0 && rename(name.c_str(), dstPath) != 0) {
    err = errno;
  }
  if (err != 0) {
    (void)unlink(name.c_str());
    return err;
  }
  FileSyncDir(dst);
  return 0;
}

Bool File_Move(const char *oldPath, const char *newPath) {
  if (rename(oldPath, newPath) == 0) {
    return TRUE;
  }
  if (errno != EXDEV) {
    return FALSE; // nothing was touched
  }

  // Another file system: copy beside the destination, rename into place, then
  // remove the source. Until the rename the destination stays as it was.
  struct stat st;
  if (lstat(oldPath, &st) != 0) {
    return FALSE;
  }
  int err;
  if (S_ISLNK(st.st_mode)) {
    err = FileMoveLink(oldPath, newPath);
  } else if (S_ISREG(st.st_mode)) {
    FileIODescriptor src;
    FileIO_Invalidate(&src);
    FileIOResult r = FileIO_Open(&src, oldPath, AccessRead, OpenExisting);
    if (r != FILEIO_SUCCESS) {
      return FALSE;
    }
    err = FileCopyOverName(src, newPath, &st);
    FileIO_Close(&src);
  } else {
    err = EXDEV; // directories and special files do not move between file systems
  }
  if (err != 0) {
    errno = err;
    return FALSE;
  }
  if (unlink(oldPath) != 0) {
    err = errno;
    Warning("File_Move: copied \"%s\" to \"%s\" but could not remove it: %s\n", oldPath, newPath,
            ErrnoString(err));
    Msg_Append(MSG_MAGIC "(msg.File.Move.unlinkFailed)The file \"%s\" was copied to \"%s\", but "
                         "it could not be removed: %s.\n",
               oldPath, newPath, ErrnoString(err));
    errno = err;
    return FALSE;
  }
  return TRUE;
}

Bool File_Replace(const char *oldFile, const char *newFile) {
  struct stat st;
  if (stat(oldFile, &st) == 0 && chmod(newFile, st.st_mode & 07777) != 0) {
    int err = errno;
    Msg_Append(MSG_MAGIC "(msg.filePosix.replaceChmodFailed)Failed to duplicate file "
                         "permissions from \"%s\" to \"%s\": %s\n",
               oldFile, newFile, ErrnoString(err));
    errno = err;
    return FALSE;
  }
  // The new contents reach the disk before the name points at them.
  int fd = open(newFile, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
  int err = 0;
  if (rename(newFile, oldFile) == 0) {
    FileSyncDir(oldFile);
    return TRUE;
  }
  err = errno;
  if (err == EXDEV) {
    // On another file system the new file is copied in beside the old one.
    FileIODescriptor src;
    FileIO_Invalidate(&src);
    if (FileIO_Open(&src, newFile, AccessRead, OpenExisting) == FILEIO_SUCCESS) {
      err = FileCopyOverName(src, oldFile, NULL);
      FileIO_Close(&src);
      if (err == 0) {
        (void)unlink(newFile);
        return TRUE;
      }
    } else {
      err = errno;
    }
  }
  Msg_Append(MSG_MAGIC "(msg.filePosix.replaceRenameFailed)Failed to rename \"%s\" to \"%s\": "
                       "%s\n",
             newFile, oldFile, ErrnoString(err));
  errno = err;
  return FALSE;
}

Bool File_CopyOwnerAndMode(const char *modelPath, const char *targetPath) {
  struct stat model, target;
  if (stat(modelPath, &model) != 0 || stat(targetPath, &target) != 0) {
    return FALSE;
  }
  if ((model.st_uid != target.st_uid || model.st_gid != target.st_gid) &&
      chown(targetPath, model.st_uid, model.st_gid) != 0) {
    return FALSE;
  }
  if (model.st_mode != target.st_mode && chmod(targetPath, model.st_mode & 07777) != 0) {
    return FALSE;
  }
  return TRUE;
}

int64 File_GetSizeByName(const char *path) {
  struct stat st;
  if (path == NULL || stat(path, &st) != 0) {
    return -1;
  }
  return (int64)st.st_size;
}

int64 File_GetModTime(const char *path) {
  struct stat st;
  if (path == NULL || stat(path, &st) != 0) {
    return -1;
  }
  return (int64)st.st_mtime;
}

// statfs of the path, or of its nearest existing parent when it does not exist.
static Bool FileStatfsExisting(const char *path, struct statfs *sfs, const char *warning) {
  char *full = File_FullPath(path);
  if (full == NULL) {
    return FALSE;
  }
  std::string p = full;
  free(full);
  for (;;) {
    if (statfs(p.c_str(), sfs) == 0) {
      return TRUE;
    }
    if (errno != ENOENT || p == "/") {
      Log("%s", warning);
      return FALSE;
    }
    size_t slash = p.rfind('/');
    p.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
  }
}

// The fragment size counts the blocks of statfs where the file system has one.
static uint64 FileBlockSize(const struct statfs *sfs) {
  return sfs->f_frsize != 0 ? (uint64)sfs->f_frsize : (uint64)sfs->f_bsize;
}

int64 File_GetFreeSpace(const char *path) {
  struct statfs sfs;
  if (!FileStatfsExisting(path, &sfs, "File_GetFreeSpace: Couldn't statfs\n")) {
    return -1;
  }
  return (int64)((uint64)sfs.f_bavail * FileBlockSize(&sfs));
}

int64 File_GetCapacity(const char *path) {
  struct statfs sfs;
  if (!FileStatfsExisting(path, &sfs, "File_GetCapacity: Couldn't statfs\n")) {
    return -1;
  }
  return (int64)((uint64)sfs.f_blocks * FileBlockSize(&sfs));
}
