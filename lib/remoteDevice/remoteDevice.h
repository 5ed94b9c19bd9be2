// Serving a local CD-ROM or floppy drive or image to a VM that runs on another
// host. The caller opens the local device (RemoteDevice_Open), connects to the
// remote host and hands both over (RemoteDevice_Connect); from then on the VM's
// side sends device requests over the connection and this side answers them.
// Every connection ends in exactly one call of the caller's end callback, after
// which the device is freed.
//
// Everything runs on the thread that turns the program's poll loop (lib/user/
// poll.h), which must be installed, as must the I/O manager (AIOMgr_Init) that
// the local devices are opened on. Sizes a peer announces are bounded before
// anything is allocated.
#pragma once

#include "lib/misc/basicTypes.h"

// Kinds of device (remoteDeviceType).
enum {
  REMDEV_TYPE_CDROM = 0,          // host CD-ROM drive, commands emulated
  REMDEV_TYPE_CDROM_IMAGE = 1,    // CD-ROM image file
  REMDEV_TYPE_CDROM_RAW = 2,      // host CD-ROM drive, commands passed through
  REMDEV_TYPE_CDROM_RAW_EXCL = 3, // as 2, marked exclusive
  REMDEV_TYPE_FLOPPY = 4,         // floppy drive or image
  REMDEV_TYPE_COUNT = 5,
};

struct RemoteDeviceOpenParams {
  uint32 remoteDeviceType;
  const char *path;     // device node or image file ("auto detect": /dev/cdrom)
  const char *fileType; // floppy only: "device" or "file"
  uint32 unit;          // floppy only: drive 0-3
};

// Ways of connecting.
enum {
  REMDEV_CONNECT_TCP = 0,    // host, port
  REMDEV_CONNECT_DAEMON = 1, // host, port, user, password, cfgPath
  REMDEV_CONNECT_FD = 2,     // fd (handed over), encrypted
};

struct RemoteDeviceConnectParams {
  uint32 mode;
  const char *name; // required: sent in the hello (the VM's key of the device)
  const char *host;
  uint16 port;
  const char *user;
  const char *password;
  const char *cfgPath;
  int fd;
  uint8 encrypted;
};

// Why a connection ended; the detail says more where noted.
enum {
  REMDEV_END_CLOSED = 0,
  REMDEV_END_PEER_CLOSED = 1,
  REMDEV_END_CONNECTION = 2,     // the socket layer's error, 0 for the daemon
  REMDEV_END_ERROR_SENT = 3,     // the code sent
  REMDEV_END_ERROR_RECEIVED = 4, // the peer's code
};

typedef void (*RemoteDeviceEndFn)(void *data, int reason, int detail);

struct RemoteDevice;

// A new device, or NULL with a warning (an unknown type, a back end that did not
// open).
RemoteDevice *RemoteDevice_Open(const RemoteDeviceOpenParams *params);
// Takes the device (and, for REMDEV_CONNECT_FD, the descriptor) and connects
// it; the outcome arrives through end, once, now or later. The strings are
// copied, except the password, which only goes to the daemon connection.
void RemoteDevice_Connect(const RemoteDeviceConnectParams *params, RemoteDevice *device,
                          RemoteDeviceEndFn end, void *data);
