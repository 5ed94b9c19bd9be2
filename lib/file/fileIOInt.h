// Internals of the file I/O layer shared with its tests: the system calls through
// which data moves, so that a test can count calls or make the system cut a
// transfer short. The layer itself always starts with the real calls.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

struct FileIOSysCalls {
  ssize_t (*read)(int fd, void *buf, size_t len);
  ssize_t (*write)(int fd, const void *buf, size_t len);
  ssize_t (*readv)(int fd, const struct iovec *iov, int count);
  ssize_t (*writev)(int fd, const struct iovec *iov, int count);
  ssize_t (*pread)(int fd, void *buf, size_t len, off_t offset);
  ssize_t (*pwrite)(int fd, const void *buf, size_t len, off_t offset);
};

// The calls in use; NULL restores the real ones.
void FileIO_SetSysCalls(const FileIOSysCalls *calls);
const FileIOSysCalls *FileIO_RealSysCalls(void);
