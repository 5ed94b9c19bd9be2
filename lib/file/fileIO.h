// The file I/O layer: the one way the C libraries open, read, write, seek,
// truncate, sync and close files. A FileIODescriptor wraps a POSIX descriptor;
// system errors map onto the small FileIOResult set, whose message literals
// callers append to user messages. Opening with AccessLock takes the file's lock
// files first (lib/file/fileLock.h) and closing releases them.
#pragma once

#include <atomic>
#include <cstddef>
#include <sys/uio.h>
#include <unistd.h>

#include "lib/misc/basicTypes.h"

// Caller-owned. Valid while fd is not -1; hand FileIO_Open an invalidated one.
struct FileIODescriptor {
  int fd;
  uint32 flags;   // the FileIOAccess bits it was opened with
  char *lockPath; // the path whose lock this descriptor holds, or NULL
};

// Access flags.
enum FileIOAccess : uint32 {
  AccessRead = 0x0001,
  AccessWrite = 0x0002, // with AccessRead read-write, alone write-only
  AccessSync = 0x0004,
  AccessDeleteAfterOpen = 0x0008, // the name goes at once; the file lives while open
  AccessUnbuffered = 0x0010,      // direct I/O
  AccessLock = 0x0020,            // lock files: a read lock without AccessWrite
  AccessNonBlocking = 0x0080,
  // Kept for callers that open device or system files; the open is made with the
  // process's own rights (it succeeds where the process already may open the file).
  AccessPrivileged = 0x0100,
  AccessExclusive = 0x0600, // both bits together add O_EXCL
  AccessMultiWriter = 0x2000,
  AccessNoFollow = 0x4000, // the name itself must not be a symbolic link (O_NOFOLLOW)
};

enum FileIOOpenAction {
  OpenExisting = 0,
  OpenTruncate = 1,
  OpenOrCreate = 2,
  CreateNew = 3,
  CreateOrTruncate = 4,
};

typedef enum FileIOResult {
  FILEIO_SUCCESS = 0,
  FILEIO_CANCELLED = 1,
  FILEIO_ERROR = 2,
  FILEIO_OPEN_ERROR_EXIST = 3,
  FILEIO_LOCK_FAILED = 4,
  FILEIO_READ_ERROR_EOF = 5,
  FILEIO_FILE_NOT_FOUND = 6,
  FILEIO_NO_PERMISSION = 7,
  FILEIO_FILE_TOO_BIG = 8,
  FILEIO_WRITE_ERROR_NOSPC = 9,
  FILEIO_WRITE_ERROR_DQUOT = 10,
} FileIOResult;

// Bits of FileIO_Access.
enum {
  FILEIO_ACCESS_READ = 1,
  FILEIO_ACCESS_WRITE = 2,
  FILEIO_ACCESS_EXEC = 4,
  FILEIO_ACCESS_EXISTS = 8,
};

// Origins of FileIO_Seek.
enum {
  FILEIO_SEEK_BEGIN = 0,
  FILEIO_SEEK_CURRENT = 1,
  FILEIO_SEEK_END = 2,
};

void FileIO_Invalidate(FileIODescriptor *file);
Bool FileIO_IsValid(const FileIODescriptor *file);
// Wraps a descriptor opened elsewhere; its access flags follow the open flags.
FileIODescriptor FileIO_CreateFDPosix(int posixFd, int posixFlags);
uint32 FileIO_GetFlags(const FileIODescriptor *file);

// New files get mode 0600 (less the umask).
FileIOResult FileIO_Open(FileIODescriptor *file, const char *path, uint32 access,
                         FileIOOpenAction action);
// 0, or -1 when the system close failed; the descriptor is invalid afterwards.
int FileIO_Close(FileIODescriptor *file);
// The lock step of open and close: FILEIO_SUCCESS when access does not ask for
// AccessLock or the lock was taken, else FILEIO_LOCK_FAILED.
FileIOResult FileIO_Lock(FileIODescriptor *file, const char *path, uint32 access);
void FileIO_Unlock(FileIODescriptor *file);
// Other layers call this before closing a descriptor they opened themselves.
void FileIO_CloseHook(FileIODescriptor *file);

// The new position, or -1.
int64 FileIO_Seek(const FileIODescriptor *file, int64 offset, int origin);
// Transfers the whole length (retrying interrupted and short transfers); the
// counts, when given, hold what moved in every case. A read that meets the end of
// the file returns FILEIO_READ_ERROR_EOF.
FileIOResult FileIO_Read(const FileIODescriptor *file, void *buf, size_t len, size_t *actual);
FileIOResult FileIO_Write(const FileIODescriptor *file, const void *buf, size_t len,
                          size_t *actual);
// Vectors of small entries are gathered into one buffer first (see the
// "filePosix.coalesce.*" settings); totalSize is the sum of the entry lengths.
FileIOResult FileIO_Readv(const FileIODescriptor *file, const struct iovec *entries, int numEntries,
                          size_t totalSize, size_t *actual);
FileIOResult FileIO_Writev(const FileIODescriptor *file, const struct iovec *entries,
                           int numEntries, size_t totalSize, size_t *actual);
FileIOResult FileIO_Preadv(const FileIODescriptor *file, const struct iovec *entries,
                           int numEntries, uint64 offset, size_t totalSize);
FileIOResult FileIO_Pwritev(const FileIODescriptor *file, const struct iovec *entries,
                            int numEntries, uint64 offset, size_t totalSize);
// The same at an offset, with the counts and results of Readv/Writev: one
// preadv/pwritev of the caller's entries (more only when the system moves less
// at once), nothing gathered, the file position untouched.
FileIOResult FileIO_ReadvAt(const FileIODescriptor *file, const struct iovec *entries,
                            int numEntries, uint64 offset, size_t totalSize, size_t *actual);
FileIOResult FileIO_WritevAt(const FileIODescriptor *file, const struct iovec *entries,
                             int numEntries, uint64 offset, size_t totalSize, size_t *actual);

// TRUE while transfers go through the system's own calls, that is while no test
// has replaced them (FileIO_SetSysCalls, FileIO_SetPositionedCalls): for the
// inline read below.
extern std::atomic<Bool> fileIORealCalls;

// The common read of FileIO_ReadvAt without a call of its own: one buffer of
// len bytes (len > 0) moved whole by one pread. FALSE when the calls are a
// test's, or the read moved less (a short read, an interruption, a failure):
// the caller then reads it again from the start with FileIO_ReadvAt, which
// tells what happened.
inline Bool FileIO_PreadWhole(const FileIODescriptor *file, void *buf, size_t len,
                              uint64 offset) {
  return fileIORealCalls.load(std::memory_order_relaxed) &&
         pread(file->fd, buf, len, (off_t)offset) == (ssize_t)len;
}
FileIOResult FileIO_Pread(const FileIODescriptor *file, void *buf, size_t len, uint64 offset);
FileIOResult FileIO_Pwrite(const FileIODescriptor *file, const void *buf, size_t len,
                           uint64 offset);

Bool FileIO_Truncate(const FileIODescriptor *file, uint64 length);
// Reserves [offset, offset + length) on the device, growing the file when it ends
// earlier; the range reads as zeros where the file had no data. FILEIO_ERROR with
// errno EOPNOTSUPP when the file system cannot do it (the caller writes zeros).
FileIOResult FileIO_Allocate(const FileIODescriptor *file, uint64 offset, uint64 length);
// 0 on success, else -1. Flushes the file itself when "fileIO.useFsync" is set,
// otherwise asks the system to flush every file system.
int FileIO_Sync(const FileIODescriptor *file);
int64 FileIO_GetSize(const FileIODescriptor *file);
// 0 when the real user may access the path as the FILEIO_ACCESS_* bits say
// (FILEIO_ACCESS_EXISTS alone tests existence), else FILEIO_ERROR.
FileIOResult FileIO_Access(const char *path, int mode);

// The message literal of a result ("@&!*@*@(msg.fileio....)..."), for Msg_Append.
const char *FileIO_ErrorText(FileIOResult status);
// The result that stands for a system error number (0 is success).
FileIOResult FileIO_ResultFromErrno(int err);
// The same text without its message id, for logs.
const char *FileIO_MsgError(FileIOResult status);
