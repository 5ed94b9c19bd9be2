// The one way host device discovery and the host drive back ends reach the
// host's device nodes and the files under /proc and /dev: list a folder, read a
// file, stat a path, and open a node to fstat it and send it requests. Every such
// access goes through these calls, so that tests can put a table of fake nodes in
// place of the host's (hostDeviceNodeTestInt.h).
//
// Opens and requests run with the process's own rights: nothing here raises the
// effective user. Descriptors handed out are only good for the calls below.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

#include "lib/misc/basicTypes.h"

// The entries of a folder except "." and ".." as a new array of new strings
// (NULL-terminated; the caller frees each and the array); the count or -1.
int HostDeviceNode_ListDirectory(const char *path, char ***names);
// Reads at most size bytes from the start of the file; the count, or -1 (errno set).
ssize_t HostDeviceNode_ReadFile(const char *path, char *buf, size_t size);
// stat(2) of the path, links followed: 0, or -1 (errno set).
int HostDeviceNode_Stat(const char *path, struct stat *st);
// open(2) flags (O_RDONLY | O_NONBLOCK for the checks); a descriptor or -1 (errno set).
int HostDeviceNode_Open(const char *path, int flags);
int HostDeviceNode_Fstat(int fd, struct stat *st);
// ioctl(2): the request's result, or -1 (errno set).
int HostDeviceNode_Ioctl(int fd, unsigned long request, void *arg);
int HostDeviceNode_Close(int fd);

// The major and minor numbers of a device number, as the discovery compares them.
static inline unsigned HostDeviceNode_Major(dev_t dev) {
  return (unsigned)((dev >> 8) & 0xFF);
}
static inline unsigned HostDeviceNode_Minor(dev_t dev) {
  return (unsigned)(dev & 0xFF);
}
