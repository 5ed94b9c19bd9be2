// The table behind the device-node calls, for tests that put fake nodes in the
// host's place (hostDeviceNodeTestInt.h builds one from a list of nodes).
#pragma once

#include "lib/hostdeviceinfo/hostDeviceNode.h"

// One slot per call of hostDeviceNode.h, with the same arguments and answers.
struct HostDeviceNodeOps {
  int (*listDirectory)(const char *path, char ***names);
  ssize_t (*readFile)(const char *path, char *buf, size_t size);
  int (*stat)(const char *path, struct stat *st);
  int (*open)(const char *path, int flags);
  int (*fstat)(int fd, struct stat *st);
  int (*ioctl)(int fd, unsigned long request, void *arg);
  int (*close)(int fd);
};

// The table is the caller's and stays in use until replaced; NULL restores the
// host's own nodes. An empty slot answers as the host would.
void HostDeviceNodeInt_SetOps(const HostDeviceNodeOps *ops);
