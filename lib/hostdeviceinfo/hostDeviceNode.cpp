// The device-node calls on the host itself, or on the table a test installed.
#include "lib/hostdeviceinfo/hostDeviceNode.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lib/file/file.h"
#include "lib/hostdeviceinfo/hostDeviceNodeInt.h"

// Fills the buffer until it is full or the file ends and returns the byte count, with no
// terminator added. A longer file is cut at size without an error; a failure gives -1 with errno
// set.
static ssize_t HostDeviceNodeSystemReadFile(const char *path, char *buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buf + done, size - done);
    // A signal arrived before any data did, so the same read is repeated.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Kept across close, which may change errno, so the caller sees why the read failed.
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    if (n == 0) {
      break;
    }
    done += (size_t)n;
  }
  close(fd);
  return (ssize_t)done;
}

static int HostDeviceNodeSystemStat(const char *path, struct stat *st) {
  return stat(path, st);
}

static int HostDeviceNodeSystemOpen(const char *path, int flags) {
  // Close-on-exec is added here so that programs started by this process do not inherit the
  // device.
  return open(path, flags | O_CLOEXEC);
}

static int HostDeviceNodeSystemFstat(int fd, struct stat *st) {
  return fstat(fd, st);
}

static int HostDeviceNodeSystemIoctl(int fd, unsigned long request, void *arg) {
  return ioctl(fd, request, arg);
}

static int HostDeviceNodeSystemClose(int fd) {
  return close(fd);
}

static const HostDeviceNodeOps hostDeviceNodeSystem = [] {
  HostDeviceNodeOps ops = {};
  ops.listDirectory = File_ListDirectory;
  ops.readFile = HostDeviceNodeSystemReadFile;
  ops.stat = HostDeviceNodeSystemStat;
  ops.open = HostDeviceNodeSystemOpen;
  ops.fstat = HostDeviceNodeSystemFstat;
  ops.ioctl = HostDeviceNodeSystemIoctl;
  ops.close = HostDeviceNodeSystemClose;
  return ops;
}();

// Starts at the host's calls, so nothing has to be installed for normal use.
static const HostDeviceNodeOps *hostDeviceNodeOps = &hostDeviceNodeSystem;

// Keeps the pointer, not a copy, so the table must outlive its use; NULL brings the host's calls
// back.
void HostDeviceNodeInt_SetOps(const HostDeviceNodeOps *ops) {
  hostDeviceNodeOps = ops != NULL ? ops : &hostDeviceNodeSystem;
}

// The installed table's slot, or the host's when the table leaves it empty.
#define HOSTDEVICENODE_OP(slot)                                                                    \
  (hostDeviceNodeOps->slot != NULL ? hostDeviceNodeOps->slot : hostDeviceNodeSystem.slot)

// The table is looked up at each call, so a change takes effect with the next one.
int HostDeviceNode_ListDirectory(const char *path, char ***names) {
  return HOSTDEVICENODE_OP(listDirectory)(path, names);
}

ssize_t HostDeviceNode_ReadFile(const char *path, char *buf, size_t size) {
  return HOSTDEVICENODE_OP(readFile)(path, buf, size);
}

int HostDeviceNode_Stat(const char *path, struct stat *st) {
  return HOSTDEVICENODE_OP(stat)(path, st);
}

int HostDeviceNode_Open(const char *path, int flags) {
  return HOSTDEVICENODE_OP(open)(path, flags);
}

int HostDeviceNode_Fstat(int fd, struct stat *st) {
  return HOSTDEVICENODE_OP(fstat)(fd, st);
}

int HostDeviceNode_Ioctl(int fd, unsigned long request, void *arg) {
  return HOSTDEVICENODE_OP(ioctl)(fd, request, arg);
}

// A descriptor must be closed through the table that opened it, so tables are not to be swapped in
// between.
int HostDeviceNode_Close(int fd) {
  return HOSTDEVICENODE_OP(close)(fd);
}
