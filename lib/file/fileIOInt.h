// Internals of the file I/O layer shared with its tests: the system calls through
// which data moves and space is reserved, so that a test can count calls, make
// the system cut a transfer short or refuse to allocate. The layer itself always
// starts with the real calls.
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

// The positioned vector calls and the allocation call, set apart the same way.
// While a test has replaced the plain calls above and not these, positioned
// vector transfers reach the plain ones as a seek and a vector call, so that a
// test hooking readv and writev still sees every transfer.
struct FileIOPositionedCalls {
  ssize_t (*preadv)(int fd, const struct iovec *iov, int count, off_t offset);
  ssize_t (*pwritev)(int fd, const struct iovec *iov, int count, off_t offset);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
};

void FileIO_SetPositionedCalls(const FileIOPositionedCalls *calls);
const FileIOPositionedCalls *FileIO_RealPositionedCalls(void);
