// Lock files beside the locked file P. Other processes and other hosts running
// this code share these files, so names, line formats and steps stay as they are:
// P".MULTILOCK" serialises every change of the reader list and of the write lock,
// P".WRITELOCK" is created atomically (exclusive creation, or a hard link where
// the file system makes that the atomic step), P".READLOCK" is only rewritten
// under the multilock and replaced by rename, so readers never see half a list.
#include "lib/file/fileLock.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/user/hostinfo.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"

namespace {

const size_t kMaxLockedPath = 999;
const size_t kMaxLockFileName = 4095;
const size_t kMaxLine = 1000;
const size_t kMaxKeptLines = 1998;
// Far above any real reader list; a larger one was not written by a locker.
const size_t kMaxListSize = 1 << 20;
const int kTempLockAttempts = 20;
const long kTempLockWaitNs = 100L * 1000 * 1000;

// Who holds a lock: the process id and, on remote file systems, the host name.
struct Identity {
  int pid = 0;
  std::string host;
  bool operator==(const Identity &o) const { return pid == o.pid && host == o.host; }
};

std::string LockLine(const Identity &id) {
  char buf[kMaxLine + 32];
  if (id.host.empty()) {
    snprintf(buf, sizeof buf, "%10d\n", id.pid);
  } else {
    snprintf(buf, sizeof buf, "%10d %s\n", id.pid, id.host.c_str());
  }
  return buf;
}

// Reads "%d %999s": a process id and an optional host name. An id beyond the
// range of int is malformed (read as int it would wrap to another process,
// 4294967297 to 1, which is always alive).
Bool ParseLine(const std::string &line, Identity *id) {
  const char *p = line.c_str();
  char *end;
  errno = 0;
  long pid = strtol(p, &end, 10);
  if (end == p || errno == ERANGE || pid < INT_MIN || pid > INT_MAX) {
    return FALSE;
  }
  char host[kMaxLine];
  int n = sscanf(end, "%999s", host);
  id->pid = (int)pid;
  id->host = n == 1 ? host : "";
  return TRUE;
}

// Opens an existing lock file for reading. Anything but a regular file (a FIFO
// would block the open or the read for good, a device would never end) is
// refused: -1 with errno EINVAL.
int OpenLockFile(const std::string &name) {
  int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat st;
  Bool statted = fstat(fd, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    int err = statted ? EINVAL : errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::string DirOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// 1: the process exists (also when it belongs to another user), 0: it is gone,
// -1: the probe failed otherwise.
int ProcessExists(int pid) {
  if (kill(pid, 0) == 0 || errno == EPERM) {
    return 1;
  }
  return errno == ESRCH ? 0 : -1;
}

Bool WriteAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return FALSE;
    }
    done += (size_t)n;
  }
  return TRUE;
}

// The whole content of an open file, or FALSE with errno set.
Bool ReadAll(int fd, std::string *data) {
  data->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return FALSE;
    }
    if (n == 0) {
      return TRUE;
    }
    data->append(buf, (size_t)n);
    if (data->size() > kMaxListSize) {
      errno = EFBIG;
      return FALSE;
    }
  }
}

std::vector<std::string> SplitLines(const std::string &data) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) {
      end = data.size();
    }
    lines.push_back(data.substr(start, std::min(end - start, kMaxLine)));
    start = end + 1;
  }
  return lines;
}

// Whether lock files in the directory of name are created through a hard link.
Bool UsesLinks(const std::string &name) {
  std::string dir = name.find('/') == std::string::npos ? "." : DirOf(name);
  struct statfs sfs;
  if (statfs(dir.c_str(), &sfs) != 0) {
    Log("FILEIO: Bad statfs for directory %s (%s).\n", dir.c_str(), LastErrnoString());
    return FALSE;
  }
  unsigned long type = (unsigned long)sfs.f_type;
  switch (type) {
  case 0x00011954: // UFS
  case 0x00006969: // NFS
  case 0x0000137D: // ext
  case 0x0000EF51: // ext2 (old)
  case 0x0000EF53: // ext2, ext3 and later
  case 0x0000ADFF: // AFFS
  case 0x01021994: // tmpfs
  case 0x012FF7B4: // XENIX
  case 0x012FF7B5: // SysV4
  case 0x012FF7B6: // SysV2
  case 0x012FF7B7: // Coherent
  case 0x52654973: // ReiserFS
  case 0x3153464A: // JFS
  case 0x58465342: // XFS
    return TRUE;
  case 0x00004D44: // MS-DOS FAT
  case 0x0000517B: // SMB
  case 0x2FABF15E:
    return FALSE;
  default:
    Warning("FILEIO: Unknown filesystem 0x%x for directory %s. Using non-linking locking.\n",
            (unsigned int)type, dir.c_str());
    return FALSE;
  }
}

// Creates the lock file name holding line, atomically: 1 created, 0 it exists
// already, -1 error.
int CreateExclusive(const std::string &name, const std::string &line) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    Log("FILEIO: Failed to create new lock file %s (%s).\n", name.c_str(), ErrnoString(err));
    return err == EEXIST ? 0 : -1;
  }
  if (!WriteAll(fd, line)) {
    Log("FILEIO: Failed to write to new lock file %s (%s).\n", name.c_str(), LastErrnoString());
    close(fd);
    unlink(name.c_str()); // our own half-written file
    return -1;
  }
  close(fd);
  return 1;
}

int CreateFile(const std::string &locked, const std::string &name, const std::string &line) {
  if (!UsesLinks(name)) {
    return CreateExclusive(name, line);
  }
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".t%05d", (int)getpid());
  std::string temp = locked + suffix;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0 && errno == EEXIST) {
    // The name carries this process's id and this process makes one lock file at
    // a time: the file was left by a process that died with the same id.
    unlink(temp.c_str());
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  }
  if (fd < 0) {
    int err = errno;
    Log("FILEIO: Failed to create new lock file %s (%s).\n", temp.c_str(), ErrnoString(err));
    return err == EEXIST ? 0 : -1;
  }
  int result;
  if (!WriteAll(fd, line)) {
    Log("FILEIO: Failed to write to new lock file %s (%s).\n", temp.c_str(), LastErrnoString());
    result = -1;
  } else if (link(temp.c_str(), name.c_str()) == 0) {
    result = 1;
  } else if (errno == EEXIST) {
    result = 0;
  } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) {
    result = 2; // no hard links here after all
  } else {
    // A network file system may report a link that it made as failed.
    struct stat st;
    result = fstat(fd, &st) == 0 && st.st_nlink == 2 ? 1 : -1;
  }
  close(fd);
  if (unlink(temp.c_str()) != 0) {
    Log("FILEIO: Failed to remove temporary lock file %s (%s).\n", temp.c_str(), LastErrnoString());
  }
  return result == 2 ? CreateExclusive(name, line) : result;
}

Bool RemoveStale(const std::string &name) {
  Log("FILEIO: Found a previous instance of lock file '%s'. It will be removed automatically.\n",
      name.c_str());
  if (unlink(name.c_str()) != 0 && errno != ENOENT) {
    Log("FILEIO: Failed to remove stale lock file %s (%s).\n", name.c_str(), LastErrnoString());
    return FALSE;
  }
  return TRUE;
}

// Reads the holder of a lock file: 1 read; 0 the file is gone (or was malformed,
// or no regular file, and has been removed), try again; -1 error.
int ReadFile(const std::string &name, Identity *holder) {
  int fd = OpenLockFile(name);
  if (fd < 0) {
    int err = errno;
    Log("FILEIO: Failed to open existing lock file %s (%s).\n", name.c_str(), ErrnoString(err));
    if (err == EINVAL) {
      // Not a regular file, so no locker wrote it: malformed like a bad line.
      Log("FILEIO: Badly formatted lock file %s.\n", name.c_str());
      return RemoveStale(name) ? 0 : -1;
    }
    return err == ENOENT ? 0 : -1;
  }
  std::string line;
  char buf[kMaxLine];
  Bool failed = FALSE;
  while (line.size() < kMaxLine && line.find('\n') == std::string::npos) {
    ssize_t n = read(fd, buf, kMaxLine - line.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      failed = TRUE;
      break;
    }
    if (n == 0) {
      break;
    }
    line.append(buf, (size_t)n);
  }
  int err = errno;
  close(fd);
  if (failed) {
    Log("FILEIO: Failed to read line from lock file %s (%s).\n", name.c_str(), ErrnoString(err));
    return RemoveStale(name) ? 0 : -1;
  }
  line = line.substr(0, line.find('\n'));
  if (!ParseLine(line, holder)) {
    Log("FILEIO: Badly formatted lock file %s.\n", name.c_str());
    return RemoveStale(name) ? 0 : -1;
  }
  return 1;
}

// Takes the exclusive lock file locked + suffix, removing one left by a process
// that died: 1 taken, 0 held by someone else, -1 error.
int Acquire(const std::string &locked, const char *suffix, const Identity &me, Bool remote) {
  std::string name = locked + suffix;
  if (remote && me.host.empty()) {
    Log("FILEIO: This computer does not have a valid host name so it cannot create remote lock "
        "file %s\n",
        name.c_str());
    return -1;
  }
  std::string line = LockLine(me);
  for (int round = 0; round < 1000; round++) {
    int created = CreateFile(locked, name, line);
    if (created != 0) {
      return created;
    }
    Identity holder;
    int read = ReadFile(name, &holder);
    if (read == 0) {
      continue;
    }
    if (read < 0) {
      return -1;
    }
    if (holder.pid <= 0) {
      Log("FILEIO: Bad process ID in lock file %s.\n", name.c_str());
    } else if (holder.host != me.host) {
      return 0; // another host's process cannot be examined from here
    } else {
      int exists = ProcessExists(holder.pid);
      if (exists == 1) {
        return 0;
      }
      if (exists < 0) {
        Log("FILEIO: Failed to kill(0) process %d (%s).\n", holder.pid, LastErrnoString());
        return -1;
      }
    }
    if (!RemoveStale(name)) {
      return -1;
    }
  }
  return -1;
}

int TempLock(const std::string &locked, const Identity &me, Bool remote) {
  for (int attempt = 0; attempt < kTempLockAttempts; attempt++) {
    int result = Acquire(locked, ".MULTILOCK", me, remote);
    if (result != 0) {
      return result;
    }
    struct timespec wait = {0, kTempLockWaitNs};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
  Log("FILEIO: Cannot obtain temporary lock on %s%s\n", locked.c_str(), ".MULTILOCK");
  return -1;
}

Bool Remove(const std::string &locked, const char *suffix) {
  std::string name = locked + suffix;
  if (name.size() >= kMaxLockFileName) {
    Log("FILEIO: Lock filename too long: %s%s.\n", locked.c_str(), suffix);
    return FALSE;
  }
  if (unlink(name.c_str()) != 0) {
    Log("FILEIO: Cannot remove lock file %s (%s).\n", name.c_str(), LastErrnoString());
    return FALSE;
  }
  return TRUE;
}

// Writes data to a fresh locked".TMP" (mode 0444) and renames it over target.
// The log texts differ between lock and unlock, hence the parameter.
Bool ReplaceList(const std::string &locked, const std::string &target, const std::string &data,
                 const char *writeError) {
  std::string temp = locked + ".TMP";
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) {
    Log("FILEIO: Cannot create new lock file %s (%s).\n", temp.c_str(), LastErrnoString());
    return FALSE;
  }
  if (!WriteAll(fd, data)) {
    Log(writeError, temp.c_str(), LastErrnoString());
    close(fd);
    unlink(temp.c_str());
    return FALSE;
  }
  close(fd);
  if (rename(temp.c_str(), target.c_str()) != 0) {
    Log("FILEIO: Cannot rename lock file %s to %s (%s).\n", temp.c_str(), target.c_str(),
        LastErrnoString());
    unlink(temp.c_str());
    return FALSE;
  }
  return TRUE;
}

int LockRead(const std::string &locked, const Identity &me, Bool remote) {
  std::string writeLock = locked + ".WRITELOCK";
  int probe = -1;
  for (int attempt = 0; attempt < 3; attempt++) {
    probe = Acquire(locked, ".WRITELOCK", me, remote);
    if (probe != 0) {
      break;
    }
    Identity holder;
    int read = ReadFile(writeLock, &holder);
    if (read == 1) {
      // The writer may also read; it gets no line of its own.
      return holder == me ? 1 : 0;
    }
    if (read < 0) {
      return -1;
    }
    // The writer let go meanwhile: probe again.
  }
  if (probe != 1) {
    return -1;
  }
  Remove(locked, ".WRITELOCK");

  std::string list;
  std::string readLock = locked + ".READLOCK";
  int fd = OpenLockFile(readLock);
  if (fd < 0 && errno != ENOENT) {
    Log("FILEIO: Cannot open existing lock file %s (%s).\n", readLock.c_str(), LastErrnoString());
    return -1;
  }
  if (fd >= 0) {
    Bool ok = ReadAll(fd, &list);
    close(fd);
    if (!ok) {
      Log("FILEIO: Cannot open existing lock file %s (%s).\n", readLock.c_str(), LastErrnoString());
      return -1;
    }
  }
  // A list whose last line lost its newline (cut short, or written elsewhere)
  // would swallow ours into that line, and the lock could never be released.
  if (!list.empty() && list.back() != '\n') {
    list += '\n';
  }
  // A read lock without its line would let a writer in, so a failed write of
  // the line fails the lock.
  list += LockLine(me);
  return ReplaceList(locked, readLock, list, "FILEIO: Error writing to new lock file %s (%s).\n")
             ? 1
             : -1;
}

int LockWrite(const std::string &locked, const Identity &me, Bool remote) {
  std::string readLock = locked + ".READLOCK";
  int fd = OpenLockFile(readLock);
  if (fd < 0 && errno != ENOENT) {
    Log("FILEIO: Cannot open lock file %s (%s).\n", readLock.c_str(), LastErrnoString());
    return -1;
  }
  if (fd >= 0) {
    std::string data;
    Bool ok = ReadAll(fd, &data);
    close(fd);
    if (!ok) {
      Log("FILEIO: Cannot open lock file %s (%s).\n", readLock.c_str(), LastErrnoString());
      return -1;
    }
    for (const std::string &line : SplitLines(data)) {
      Identity reader;
      if (!ParseLine(line, &reader)) {
        continue;
      }
      // A reader is gone only when its process is known not to exist.
      if (reader.host != me.host || (reader.pid > 0 && ProcessExists(reader.pid) != 0)) {
        return 0;
      }
    }
    if (!RemoveStale(readLock)) {
      return -1;
    }
  }
  return Acquire(locked, ".WRITELOCK", me, remote);
}

int UnlockRead(const std::string &locked, const Identity &me) {
  std::string readLock = locked + ".READLOCK";
  int fd = OpenLockFile(readLock);
  if (fd < 0) {
    Log("FILEIO: Cannot open lock file %s for reading (%s).\n", readLock.c_str(),
        LastErrnoString());
    return 0;
  }
  std::string data;
  Bool ok = ReadAll(fd, &data);
  close(fd);
  if (!ok) {
    Log("FILEIO: Cannot open lock file %s for reading (%s).\n", readLock.c_str(),
        LastErrnoString());
    return 0;
  }

  std::string kept;
  Bool found = FALSE;
  for (const std::string &line : SplitLines(data)) {
    Identity reader;
    if (!ParseLine(line, &reader)) {
      continue;
    }
    if (!found && reader == me) {
      // One line per lock taken: a second lock of this process stays listed.
      found = TRUE;
      continue;
    }
    if (reader.host == me.host && reader.pid > 0 && ProcessExists(reader.pid) == 0) {
      Log("FILEIO: Lock file %s lists process %d as a reader. Since this process no longer "
          "exists, it will be removed from the list.\n",
          readLock.c_str(), reader.pid);
      continue;
    }
    kept += LockLine(reader);
  }
  if (kept.size() > kMaxKeptLines) {
    Log("FILEIO: Too many lockers of file %s in lock file %s.\n", locked.c_str(), readLock.c_str());
    return 0;
  }
  if (!found) {
    Log("FILEIO: Trying to unlock file %s, but this process (PID %d) is not a registered reader "
        "in lock file %s.\n",
        locked.c_str(), me.pid, readLock.c_str());
    return 0;
  }
  if (kept.empty()) {
    if (unlink(readLock.c_str()) != 0) {
      Log("FILEIO: Cannot unlink lock file %s (%s).\n", readLock.c_str(), LastErrnoString());
      return 0;
    }
    return 1;
  }
  return ReplaceList(locked, readLock, kept, "FILEIO: Error writing to lock file %s (%s).\n") ? 1
                                                                                              : 0;
}

// The full path of the locked file, at most kMaxLockedPath characters.
Bool LockedPath(const char *path, std::string *locked) {
  char *full = path != NULL ? File_FullPath(path) : NULL;
  if (full == NULL) {
    Log("FILEIO: Cannot resolve full path for %s.\n", path != NULL ? path : "(null)");
    return FALSE;
  }
  *locked = full;
  free(full);
  if (locked->size() > kMaxLockedPath) {
    Log("FILEIO: Lock filename too long: %s%s.\n", locked->c_str(), "");
    return FALSE;
  }
  return TRUE;
}

} // namespace

int FileLock_Lock(const char *path, Bool readOnly) {
  std::string locked;
  if (!LockedPath(path, &locked)) {
    return -1;
  }
  std::string dir = DirOf(locked);
  Bool remote = File_IsRemote(dir.c_str());
  Identity me;
  me.pid = (int)getpid();
  if (remote) {
    const char *host = Hostinfo_HostName();
    if (host == NULL) {
      Log("FILEIO: This computer does not have a valid host name so it cannot lock remote file "
          "%s.\n",
          locked.c_str());
      return -1;
    }
    me.host = host;
  }

  if (TempLock(locked, me, remote) != 1) {
    if (readOnly && FileIO_Access(dir.c_str(), FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
      Log("FILEIO: Implicit lock succeeded for file %s on readonly file system %s.\n",
          locked.c_str(), dir.c_str());
      return 1;
    }
    return -1;
  }
  int result = readOnly ? LockRead(locked, me, remote) : LockWrite(locked, me, remote);
  Remove(locked, ".MULTILOCK");
  return result;
}

int FileLock_Unlock(const char *path, Bool readOnly) {
  std::string locked;
  if (!LockedPath(path, &locked)) {
    return -1;
  }
  std::string dir = DirOf(locked);
  Bool remote = File_IsRemote(dir.c_str()) || Preference_GetBool(FALSE, "fake.diskremote");
  Identity me;
  me.pid = (int)getpid();
  if (remote) {
    const char *host = Hostinfo_HostName();
    me.host = host != NULL ? host : "";
  }

  if (!readOnly) {
    // Only the writer's own lock is removed.
    Identity holder;
    std::string writeLock = locked + ".WRITELOCK";
    int read = ReadFile(writeLock, &holder);
    Bool mine = read == 1 && holder.pid == me.pid &&
                (holder.host.empty() || holder.host == me.host);
    if (!mine || !Remove(locked, ".WRITELOCK")) {
      Log("FILEIO: Failed to unlock %s.\n", locked.c_str());
      return 0;
    }
    return 1;
  }

  if (TempLock(locked, me, remote) != 1) {
    if (FileIO_Access(dir.c_str(), FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
      Log("FILEIO: Implicit unlock succeeded for file %s on readonly file system %s.\n",
          locked.c_str(), dir.c_str());
      return 1;
    }
    return 0;
  }
  int result = UnlockRead(locked, me);
  Remove(locked, ".MULTILOCK");
  return result;
}

int FileLock_RemoveStaleRedoFiles(const char *dir) {
  char **names;
  int count = File_ListDirectory(dir, &names);
  if (count < 0) {
    return 0;
  }
  const std::string lockSuffix = ".WRITELOCK";
  const std::string redo = ".TMPREDO_";
  const char *host = Hostinfo_HostName();
  int removed = 0;
  for (int i = 0; i < count; i++) {
    std::string name = names[i];
    free(names[i]);
    if (name.size() <= lockSuffix.size() ||
        name.compare(name.size() - lockSuffix.size(), lockSuffix.size(), lockSuffix) != 0) {
      continue;
    }
    std::string base = name.substr(0, name.size() - lockSuffix.size());
    if (base.size() < redo.size() + 6 ||
        base.compare(base.size() - 6 - redo.size(), redo.size(), redo) != 0) {
      continue;
    }
    std::string lockPath = std::string(dir) + "/" + name;
    Identity holder;
    if (ReadFile(lockPath, &holder) != 1 || holder.pid <= 0) {
      continue;
    }
    Bool thisHost = holder.host.empty() || (host != NULL && holder.host == host);
    if (!thisHost || ProcessExists(holder.pid) != 0) {
      continue;
    }
    std::string basePath = std::string(dir) + "/" + base;
    if (unlink(basePath.c_str()) == 0 || errno == ENOENT) {
      unlink(lockPath.c_str());
      removed++;
    }
  }
  free(names);
  return removed;
}
