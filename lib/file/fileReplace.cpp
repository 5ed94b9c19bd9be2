// Safe replacement of a file: write beside it, fsync, rename over it, fsync the
// folder. The temporary file is created exclusively (never through a link).
#include "lib/file/fileReplace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

struct FileReplace {
  std::string target; // the file being replaced (links resolved)
  std::string temp;   // the temporary file beside it
  int fd = -1;
};

static std::string FileReplaceDir(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a write to path would change: a symbolic link is followed to its target.
static std::string FileReplaceTarget(const char *path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) != NULL) {
      return resolved;
    }
  }
  return path;
}

int FileReplace_Begin(const char *path, int mode, FileReplace **replace) {
  *replace = NULL;
  if (path == NULL || *path == '\0') {
    return EINVAL;
  }
  FileReplace *r = new FileReplace;
  r->target = FileReplaceTarget(path);

  std::string base = r->target.substr(r->target.rfind('/') + 1);
  std::string dir = FileReplaceDir(r->target);
  std::string pattern = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  if (r->target.find('/') == std::string::npos) {
    pattern = "." + base + ".XXXXXX";
  }
  std::string name = pattern;
  int fd = mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    delete r;
    return err;
  }
  r->temp = name;
  r->fd = fd;

  struct stat st;
  int err = 0;
  if (stat(r->target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      err = EISDIR;
    } else {
      if (geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) {
        err = errno;
      }
      if (err == 0 && fchmod(fd, st.st_mode & 07777) != 0) {
        err = errno;
      }
    }
  } else if (errno == ENOENT) {
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, (mode_t)mode & ~mask & 07777) != 0) {
      err = errno;
    }
  } else {
    err = errno;
  }
  if (err != 0) {
    FileReplace_Abort(r);
    return err;
  }
  *replace = r;
  return 0;
}

int FileReplace_Fd(const FileReplace *replace) {
  return replace->fd;
}

const char *FileReplace_TempName(const FileReplace *replace) {
  return replace->temp.c_str();
}

int FileReplace_Commit(FileReplace *replace) {
  int err = 0;
  if (fsync(replace->fd) != 0) {
    err = errno;
  }
  if (close(replace->fd) != 0 && err == 0) {
    err = errno;
  }
  replace->fd = -1;
  if (err == 0 && rename(replace->temp.c_str(), replace->target.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    FileReplace_Abort(replace);
    return err;
  }
  // The rename is durable once the folder is synced; a failure here changes
  // nothing about which contents the name shows.
  int dirFd = open(FileReplaceDir(replace->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)fsync(dirFd);
    close(dirFd);
  }
  delete replace;
  return 0;
}

void FileReplace_Abort(FileReplace *replace) {
  if (replace == NULL) {
    return;
  }
  if (replace->fd >= 0) {
    close(replace->fd);
  }
  if (!replace->temp.empty()) {
    unlink(replace->temp.c_str());
  }
  delete replace;
}

int File_ReplaceContents(const char *path, const void *data, size_t size, int mode) {
  FileReplace *r;
  int err = FileReplace_Begin(path, mode, &r);
  if (err != 0) {
    return err;
  }
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = write(r->fd, p, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      err = errno;
      FileReplace_Abort(r);
      return err;
    }
    p += n;
    size -= (size_t)n;
  }
  return FileReplace_Commit(r);
}
