// The POSIX half of the file I/O layer: open flags, transfers and their results.
//
// Vectors of many small entries cost one system call per entry in the kernel's
// copy loop and defeat read-ahead, so they are gathered into one buffer first:
// always for the positioned calls, and for Readv/Writev when the entry count and
// the average entry size say so ("filePosix.coalesce.*", read once).
#include "lib/file/fileIO.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/file/fileIOInt.h"
#include "lib/misc/iovector.h"
#include "lib/misc/panic.h"
#include "lib/user/config.h"
#include "lib/user/log.h"

#ifndef O_LARGEFILE
#define O_LARGEFILE 0
#endif

// Passed through to the kernel for AccessMultiWriter; this kernel defines no
// meaning for it and ignores it.
#define FILEIO_OPEN_MULTIWRITER 0x10000000

namespace {

ssize_t RealRead(int fd, void *buf, size_t len) {
  return read(fd, buf, len);
}
ssize_t RealWrite(int fd, const void *buf, size_t len) {
  return write(fd, buf, len);
}
ssize_t RealReadv(int fd, const struct iovec *iov, int count) {
  return readv(fd, iov, count);
}
ssize_t RealWritev(int fd, const struct iovec *iov, int count) {
  return writev(fd, iov, count);
}
ssize_t RealPread(int fd, void *buf, size_t len, off_t offset) {
  return pread(fd, buf, len, offset);
}
ssize_t RealPwrite(int fd, const void *buf, size_t len, off_t offset) {
  return pwrite(fd, buf, len, offset);
}

const FileIOSysCalls realCalls = {RealRead,   RealWrite, RealReadv,
                                  RealWritev, RealPread, RealPwrite};
std::atomic<const FileIOSysCalls *> sysCalls{&realCalls};

inline const FileIOSysCalls *Sys() {
  return sysCalls.load(std::memory_order_relaxed);
}

ssize_t RealPreadv(int fd, const struct iovec *iov, int count, off_t offset) {
  return preadv(fd, iov, count, offset);
}
ssize_t RealPwritev(int fd, const struct iovec *iov, int count, off_t offset) {
  return pwritev(fd, iov, count, offset);
}
int RealFallocate(int fd, int mode, off_t offset, off_t length) {
  return fallocate(fd, mode, offset, length);
}

const FileIOPositionedCalls realPositionedCalls = {RealPreadv, RealPwritev, RealFallocate};
std::atomic<const FileIOPositionedCalls *> positionedCalls{&realPositionedCalls};

inline const FileIOPositionedCalls *Positioned() {
  return positionedCalls.load(std::memory_order_relaxed);
}

struct CoalesceSettings {
  Bool enabled;
  int32 count;
  int32 size;
};

const CoalesceSettings &Coalesce() {
  static const CoalesceSettings settings = {
      Config_GetBool(TRUE, "filePosix.coalesce.enable"),
      Config_GetLong(5, "filePosix.coalesce.count"),
      Config_GetLong(16384, "filePosix.coalesce.size"),
  };
  return settings;
}

// Whether Readv/Writev gather a vector of n entries totalling totalSize bytes.
Bool CoalesceVector(int n, size_t totalSize) {
  const CoalesceSettings &s = Coalesce();
  return n > 1 && s.enabled && n > s.count && totalSize / (size_t)n < (size_t)s.size;
}

// One buffer of the vector's total size; ends the program when memory runs out.
char *CoalesceBuffer(size_t totalSize) {
  char *buf = static_cast<char *>(malloc(totalSize == 0 ? 1 : totalSize));
  ASSERT_MEM_ALLOC(buf);
  return buf;
}

FileIOResult WriteErrorResult(int err) {
  Log("FILEIO: Write failed %d.\n", err);
  switch (err) {
  case EFBIG:
    return FILEIO_FILE_TOO_BIG;
  case ENOSPC:
    return FILEIO_WRITE_ERROR_NOSPC;
  case EDQUOT:
    return FILEIO_WRITE_ERROR_DQUOT;
  default:
    return FILEIO_ERROR;
  }
}

} // namespace

std::atomic<Bool> fileIORealCalls{TRUE};

namespace {

// Keeps fileIORealCalls in step with the two sets of calls; the lock orders
// setters of both sets, so that it always tells of the last two stored.
std::mutex callsLock;

void FileIOSetCalls(const FileIOSysCalls *sys, const FileIOPositionedCalls *positioned) {
  std::lock_guard<std::mutex> guard(callsLock);
  if (sys != NULL) {
    sysCalls.store(sys);
  }
  if (positioned != NULL) {
    positionedCalls.store(positioned);
  }
  fileIORealCalls.store(Sys() == &realCalls && Positioned() == &realPositionedCalls);
}

} // namespace

void FileIO_SetSysCalls(const FileIOSysCalls *calls) {
  FileIOSetCalls(calls != NULL ? calls : &realCalls, NULL);
}

const FileIOSysCalls *FileIO_RealSysCalls(void) {
  return &realCalls;
}

void FileIO_SetPositionedCalls(const FileIOPositionedCalls *calls) {
  FileIOSetCalls(NULL, calls != NULL ? calls : &realPositionedCalls);
}

const FileIOPositionedCalls *FileIO_RealPositionedCalls(void) {
  return &realPositionedCalls;
}

FileIODescriptor FileIO_CreateFDPosix(int posixFd, int posixFlags) {
  FileIODescriptor file;
  FileIO_Invalidate(&file);
  switch (posixFlags & O_ACCMODE) {
  case O_RDWR:
    file.flags |= AccessRead | AccessWrite;
    break;
  case O_WRONLY:
    file.flags |= AccessWrite;
    break;
  default:
    break;
  }
  if ((posixFlags & O_SYNC) == O_SYNC) {
    file.flags |= AccessSync;
  }
  file.fd = posixFd;
  return file;
}

FileIOResult FileIO_Open(FileIODescriptor *file, const char *path, uint32 access,
                         FileIOOpenAction action) {
  FileIOResult lock = FileIO_Lock(file, path, access);
  if (lock != FILEIO_SUCCESS) {
    return lock;
  }

  int flags = O_LARGEFILE;
  if ((access & (AccessRead | AccessWrite)) == (AccessRead | AccessWrite)) {
    flags |= O_RDWR;
  } else if (access & AccessWrite) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if ((access & AccessExclusive) == AccessExclusive) {
    flags |= O_EXCL;
  }
  if (access & AccessSync) {
    flags |= O_SYNC;
  }
  if (access & AccessUnbuffered) {
    flags |= O_DIRECT;
  }
  if (access & AccessNonBlocking) {
    flags |= O_NONBLOCK;
  }
  if (access & AccessMultiWriter) {
    flags |= FILEIO_OPEN_MULTIWRITER;
  }
  if (access & AccessNoFollow) {
    flags |= O_NOFOLLOW;
  }
  switch (action) {
  case OpenExisting:
    break;
  case OpenTruncate:
    flags |= O_TRUNC;
    break;
  case OpenOrCreate:
    flags |= O_CREAT;
    break;
  case CreateNew:
    flags |= O_CREAT | O_EXCL;
    break;
  case CreateOrTruncate:
    flags |= O_CREAT | O_TRUNC;
    break;
  default:
    NOT_REACHED();
  }
  file->flags = access;

  // AccessPrivileged needs nothing here: a process running as root already has
  // the right, and any other process opens with the rights it has.
  int fd;
  do {
    fd = open(path, flags, 0600);
  } while (fd < 0 && errno == EINTR);

  if (fd >= 0) {
    if ((access & AccessDeleteAfterOpen) && unlink(path) != 0) {
      int err = errno;
      close(fd);
      FileIO_Unlock(file);
      FileIO_Invalidate(file);
      errno = err;
      return FILEIO_ERROR;
    }
    file->fd = fd;
    return FILEIO_SUCCESS;
  }

  int err = errno;
  FileIO_Unlock(file);
  FileIO_Invalidate(file);
  errno = err;
  switch (err) {
  case EACCES:
    return FILEIO_NO_PERMISSION;
  case EEXIST:
    return FILEIO_OPEN_ERROR_EXIST;
  case ENOENT:
    return FILEIO_FILE_NOT_FOUND;
  default:
    return FILEIO_ERROR;
  }
}

int FileIO_Close(FileIODescriptor *file) {
  int result = close(file->fd);
  FileIO_Unlock(file);
  FileIO_Invalidate(file);
  return result == 0 ? 0 : -1;
}

int64 FileIO_Seek(const FileIODescriptor *file, int64 offset, int origin) {
  int whence;
  switch (origin) {
  case FILEIO_SEEK_BEGIN:
    whence = SEEK_SET;
    break;
  case FILEIO_SEEK_CURRENT:
    whence = SEEK_CUR;
    break;
  case FILEIO_SEEK_END:
    whence = SEEK_END;
    break;
  default:
    errno = EINVAL;
    return -1;
  }
  return (int64)lseek(file->fd, (off_t)offset, whence);
}

FileIOResult FileIO_Read(const FileIODescriptor *file, void *buf, size_t len, size_t *actual) {
  char *p = static_cast<char *>(buf);
  size_t done = 0;
  FileIOResult result = FILEIO_SUCCESS;
  while (done < len) {
    ssize_t n = Sys()->read(file->fd, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      result = FILEIO_ERROR;
      break;
    }
    if (n == 0) {
      result = FILEIO_READ_ERROR_EOF;
      break;
    }
    done += (size_t)n;
  }
  if (actual != NULL) {
    *actual = done;
  }
  return result;
}

FileIOResult FileIO_Write(const FileIODescriptor *file, const void *buf, size_t len,
                          size_t *actual) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  FileIOResult result = FILEIO_SUCCESS;
  while (done < len) {
    ssize_t n = Sys()->write(file->fd, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      result = WriteErrorResult(errno);
      break;
    }
    if (n == 0) {
      // A write that moves nothing would repeat for ever.
      result = WriteErrorResult(EIO);
      break;
    }
    done += (size_t)n;
  }
  if (actual != NULL) {
    *actual = done;
  }
  return result;
}

FileIOResult FileIO_Readv(const FileIODescriptor *file, const struct iovec *entries, int numEntries,
                          size_t totalSize, size_t *actual) {
  if (actual != NULL) {
    *actual = 0;
  }
  if (numEntries <= 0) {
    return FILEIO_ERROR;
  }
  ssize_t n = 0;
  if (CoalesceVector(numEntries, totalSize)) {
    char *buf = CoalesceBuffer(totalSize);
    do {
      n = Sys()->read(file->fd, buf, totalSize);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      IOVector_CopyFromFlat(buf, (size_t)n, entries, (uint32)numEntries);
    }
    free(buf);
  } else {
    // One call, unless the vector is longer than the system takes at once.
    size_t done = 0;
    for (int i = 0; i < numEntries;) {
      int count = std::min(numEntries - i, IOV_MAX);
      size_t chunk = 0;
      for (int k = i; k < i + count; k++) {
        chunk += entries[k].iov_len;
      }
      do {
        n = Sys()->readv(file->fd, entries + i, count);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        break;
      }
      done += (size_t)n;
      if ((size_t)n < chunk) {
        break;
      }
      i += count;
    }
    if (n >= 0) {
      n = (ssize_t)done;
    }
  }
  if (n < 0) {
    return FILEIO_ERROR;
  }
  if (actual != NULL) {
    *actual = (size_t)n;
  }
  return (size_t)n == totalSize ? FILEIO_SUCCESS : FILEIO_READ_ERROR_EOF;
}

FileIOResult FileIO_Writev(const FileIODescriptor *file, const struct iovec *entries,
                           int numEntries, size_t totalSize, size_t *actual) {
  if (actual != NULL) {
    *actual = 0;
  }
  if (numEntries <= 0) {
    return totalSize == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
  }
  if (CoalesceVector(numEntries, totalSize)) {
    char *buf = CoalesceBuffer(totalSize);
    if (IOVector_CopyToFlat(entries, (uint32)numEntries, buf, totalSize) != totalSize) {
      free(buf); // the entries hold less than totalSize: write nothing unset
      return FILEIO_ERROR;
    }
    FileIOResult result = FileIO_Write(file, buf, totalSize, actual);
    free(buf);
    return result;
  }

  // The entries still to write; a write that ends inside an entry continues with
  // the rest of it (a copy of the caller's entries, which stay unchanged).
  std::vector<struct iovec> rest;
  const struct iovec *cur = entries;
  int left = numEntries;
  size_t done = 0;
  FileIOResult result = FILEIO_SUCCESS;
  while (done < totalSize) {
    while (left > 0 && cur->iov_len == 0) {
      cur++;
      left--;
    }
    if (left == 0) {
      result = FILEIO_ERROR; // the entries hold fewer bytes than totalSize
      break;
    }
    ssize_t n = Sys()->writev(file->fd, cur, std::min(left, IOV_MAX));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      result = FILEIO_ERROR;
      break;
    }
    if (n == 0) {
      result = FILEIO_ERROR;
      break;
    }
    done += (size_t)n;
    size_t skip = (size_t)n;
    while (left > 0 && skip >= cur->iov_len) {
      skip -= cur->iov_len;
      cur++;
      left--;
    }
    if (skip > 0) {
      std::vector<struct iovec> next(cur, cur + left);
      next[0].iov_base = static_cast<char *>(next[0].iov_base) + skip;
      next[0].iov_len -= skip;
      rest.swap(next);
      cur = rest.data();
    }
  }
  if (actual != NULL) {
    *actual = done;
  }
  return result;
}

// One positioned transfer of len bytes at offset, retrying interrupted calls and
// going on after short ones (the kernel moves at most about 2 GB per call). The
// bytes moved, or -1 when the first call failed; a read stops at end of file.
static ssize_t FileIOPositioned(const FileIODescriptor *file, void *buf, size_t len, uint64 offset,
                                Bool isWrite) {
  size_t done = 0;
  while (done < len) {
    char *at = static_cast<char *>(buf) + done;
    ssize_t n = isWrite ? Sys()->pwrite(file->fd, at, len - done, (off_t)(offset + done))
                        : Sys()->pread(file->fd, at, len - done, (off_t)(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return done > 0 ? (ssize_t)done : -1;
    }
    if (n == 0) {
      break;
    }
    done += (size_t)n;
  }
  return (ssize_t)done;
}

static FileIOResult FileIOPositionedVector(const FileIODescriptor *file,
                                           const struct iovec *entries, int numEntries,
                                           uint64 offset, size_t totalSize, Bool isWrite) {
  if (numEntries <= 0) {
    return totalSize == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
  }
  size_t done = 0;
  if (numEntries > 1) {
    char *buf = CoalesceBuffer(totalSize);
    if (isWrite && IOVector_CopyToFlat(entries, (uint32)numEntries, buf, totalSize) != totalSize) {
      free(buf); // the entries hold less than totalSize: write nothing unset
      return FILEIO_ERROR;
    }
    ssize_t n = FileIOPositioned(file, buf, totalSize, offset, isWrite);
    if (n > 0) {
      done = (size_t)n;
      if (!isWrite) {
        IOVector_CopyFromFlat(buf, done, entries, (uint32)numEntries);
      }
    }
    free(buf);
  } else {
    ssize_t n = FileIOPositioned(file, entries[0].iov_base, entries[0].iov_len, offset, isWrite);
    if (n > 0) {
      done = (size_t)n;
    }
  }
  return done == totalSize ? FILEIO_SUCCESS : FILEIO_ERROR;
}

FileIOResult FileIO_Preadv(const FileIODescriptor *file, const struct iovec *entries,
                           int numEntries, uint64 offset, size_t totalSize) {
  return FileIOPositionedVector(file, entries, numEntries, offset, totalSize, FALSE);
}

FileIOResult FileIO_Pwritev(const FileIODescriptor *file, const struct iovec *entries,
                            int numEntries, uint64 offset, size_t totalSize) {
  return FileIOPositionedVector(file, entries, numEntries, offset, totalSize, TRUE);
}

// Moves totalSize bytes of the entries at offset with as few calls as the system
// allows (pread or pwrite for one entry, preadv or pwritev for more): one, unless
// it moves less than asked (a vector longer than IOV_MAX, or about 2 GB per call),
// when the rest goes in further calls. A read stops at the end of the file. A call
// that ends inside an entry goes on from a copy of the remaining entries (the
// caller's stay unchanged).
static FileIOResult FileIOVectorAt(const FileIODescriptor *file, const struct iovec *entries,
                                   int numEntries, uint64 offset, size_t totalSize, size_t *actual,
                                   Bool isWrite) {
  if (actual != NULL) {
    *actual = 0;
  }
  if (numEntries <= 0) {
    return totalSize == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
  }
  const struct iovec *cur = entries;
  int left = numEntries;
  std::vector<struct iovec> rest;
  Bool own = FALSE; // cur points into rest
  size_t done = 0;
  FileIOResult result = FILEIO_SUCCESS;
  while (done < totalSize) {
    while (left > 0 && cur->iov_len == 0) {
      cur++;
      left--;
    }
    if (left == 0) {
      result = isWrite ? FILEIO_ERROR : FILEIO_READ_ERROR_EOF; // fewer bytes than totalSize
      break;
    }
    int count = std::min(left, IOV_MAX);
    off_t at = (off_t)(offset + done);
    ssize_t n;
    if (Sys() != &realCalls && Positioned() == &realPositionedCalls) {
      // A test watches the plain calls: it sees this transfer as a seek and a
      // vector call, as every transfer of the file layer goes through them.
      if (lseek(file->fd, at, SEEK_SET) != at) {
        n = -1;
      } else {
        n = isWrite ? Sys()->writev(file->fd, cur, count) : Sys()->readv(file->fd, cur, count);
      }
    } else if (count == 1 && Positioned() == &realPositionedCalls) {
      // One buffer: the plain positioned call, which the kernel takes a little faster.
      n = isWrite ? Sys()->pwrite(file->fd, cur->iov_base, cur->iov_len, at)
                  : Sys()->pread(file->fd, cur->iov_base, cur->iov_len, at);
    } else {
      n = isWrite ? Positioned()->pwritev(file->fd, cur, count, at)
                  : Positioned()->preadv(file->fd, cur, count, at);
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      result = FILEIO_ERROR; // errno tells what, as for Readv and Writev
      break;
    }
    if (n == 0) {
      result = isWrite ? FILEIO_ERROR : FILEIO_READ_ERROR_EOF;
      break;
    }
    done += (size_t)n;
    size_t skip = (size_t)n;
    while (left > 0 && skip >= cur->iov_len) {
      skip -= cur->iov_len;
      cur++;
      left--;
    }
    if (skip > 0) {
      if (!own) {
        std::vector<struct iovec> copy(cur, cur + left);
        rest.swap(copy);
        cur = rest.data();
        own = TRUE;
      }
      struct iovec *c = const_cast<struct iovec *>(cur);
      c->iov_base = static_cast<char *>(c->iov_base) + skip;
      c->iov_len -= skip;
    }
  }
  if (actual != NULL) {
    *actual = done;
  }
  return result;
}

FileIOResult FileIO_ReadvAt(const FileIODescriptor *file, const struct iovec *entries,
                            int numEntries, uint64 offset, size_t totalSize, size_t *actual) {
  if (numEntries == 1 && entries->iov_len == totalSize && totalSize > 0 &&
      FileIO_PreadWhole(file, entries->iov_base, totalSize, offset)) {
    // The common read: one buffer, whole in one call. Anything less (a short read,
    // an interruption, a failure) is read again from the start the general way.
    if (actual != NULL) {
      *actual = totalSize;
    }
    return FILEIO_SUCCESS;
  }
  return FileIOVectorAt(file, entries, numEntries, offset, totalSize, actual, FALSE);
}

FileIOResult FileIO_WritevAt(const FileIODescriptor *file, const struct iovec *entries,
                             int numEntries, uint64 offset, size_t totalSize, size_t *actual) {
  return FileIOVectorAt(file, entries, numEntries, offset, totalSize, actual, TRUE);
}

FileIOResult FileIO_Pread(const FileIODescriptor *file, void *buf, size_t len, uint64 offset) {
  struct iovec entry = {buf, len};
  return FileIO_Preadv(file, &entry, 1, offset, len);
}

FileIOResult FileIO_Pwrite(const FileIODescriptor *file, const void *buf, size_t len,
                           uint64 offset) {
  struct iovec entry = {const_cast<void *>(buf), len};
  return FileIO_Pwritev(file, &entry, 1, offset, len);
}

Bool FileIO_Truncate(const FileIODescriptor *file, uint64 length) {
  return ftruncate(file->fd, (off_t)length) == 0;
}

FileIOResult FileIO_Allocate(const FileIODescriptor *file, uint64 offset, uint64 length) {
  if (length == 0) {
    return FILEIO_SUCCESS;
  }
  int res;
  do {
    res = Positioned()->fallocate(file->fd, 0, (off_t)offset, (off_t)length);
  } while (res != 0 && errno == EINTR);
  if (res == 0) {
    return FILEIO_SUCCESS;
  }
  if (errno == EOPNOTSUPP || errno == ENOSYS) {
    errno = EOPNOTSUPP;
    return FILEIO_ERROR;
  }
  return WriteErrorResult(errno);
}

int FileIO_Sync(const FileIODescriptor *file) {
  static const Bool useFsync = Config_GetBool(FALSE, "fileIO.useFsync");
  if (useFsync) {
    return fsync(file->fd) == 0 ? 0 : -1;
  }
  sync();
  return 0;
}

int64 FileIO_GetSize(const FileIODescriptor *file) {
  struct stat st;
  if (fstat(file->fd, &st) != 0) {
    return -1;
  }
  return (int64)st.st_size;
}

FileIOResult FileIO_Access(const char *path, int mode) {
  int how = 0;
  if (mode & FILEIO_ACCESS_READ) {
    how |= R_OK;
  }
  if (mode & FILEIO_ACCESS_WRITE) {
    how |= W_OK;
  }
  if (mode & FILEIO_ACCESS_EXEC) {
    how |= X_OK;
  }
  if (how == 0) {
    how = F_OK;
  }
  return access(path, how) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}
