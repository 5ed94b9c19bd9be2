// Network block device names and statuses, and the "nbd" extent back end. A
// disk name with an at sign followed later by a colon is an NBD address, opened
// as a whole disk whose every read and write is a request of the NBD client.
//
// The client is reached through one table of four operations. On this host the
// table holds the stubs below, which answer NBD_ERR_NOT_IMPLEMENTED, so an NBD
// disk never opens; a real client (or a test's) is put behind the same four
// operations with Nbd_SetClient.
#pragma once

#include "lib/disklib/diskLib.h"
#include "lib/misc/basicTypes.h"
#include "lib/misc/iovector.h"

typedef uint32 NbdError;
enum {
  NBD_ERR_SUCCESS = 0,
  NBD_ERR_GENERIC = 1,
  NBD_ERR_INVALID_INPUT = 2,
  NBD_ERR_INSUFFICIENT_RESOURCES = 3,
  NBD_ERR_SYSTEM_CALL = 4,
  NBD_ERR_MALFORMED_NAME = 5,
  NBD_ERR_HANDSHAKE = 6,
  NBD_ERR_SOCKET_CREATION = 7,
  NBD_ERR_HOSTNAME_LOOKUP = 8,
  NBD_ERR_NETWORK_CONNECT = 9,
  NBD_ERR_SOCKET_IO = 10,
  NBD_ERR_DEVICE_SERVER = 11,
  NBD_ERR_LOST_CONNECTION = 12,
  NBD_ERR_HASHFILE_VOLUME = 13,
  NBD_ERR_HASHFILE_CREATION = 14,
  NBD_ERR_HASHFILE_INIT = 15,
  NBD_ERR_HASHFILE_IO = 16,
  NBD_ERR_WRITE_FAILED = 17,
  NBD_ERR_NOT_IMPLEMENTED = 18,
  NBD_ERR_DISKLIB = 19, // the client failed on a disk library operation
};

Bool NbdExtent_IsNbdName(const char *name);
const char *Nbd_Err2MsgString(NbdError code);
const char *Nbd_Err2String(NbdError code);

// What a connect tells of the disk.
struct NbdDiskFacts {
  uint64 bytes;
  uint32 sectors;
  uint32 capacity; // for the disk's parameters
  uint32 cylinders, heads, sectorsPerTrack;
};

// The client. With NBD_ERR_DISKLIB, connect and disconnect leave the disk
// library's status in *err, read and write in *status.
struct NbdClientOps {
  NbdError (*connect)(const char *name, void **connection, NbdDiskFacts *facts, DiskLibError *err);
  NbdError (*disconnect)(void *connection, DiskLibError *err);
  NbdError (*read)(void *connection, IOVector *request, uint32 *status);
  NbdError (*write)(void *connection, IOVector *request, uint32 *status);
};

// The stubs: NBD_ERR_NOT_IMPLEMENTED.
NbdError NbdClient_Connect(const char *name, void **connection, NbdDiskFacts *facts,
                           DiskLibError *err);
NbdError NbdClient_Disconnect(void *connection, DiskLibError *err);
NbdError NbdClient_Read(void *connection, IOVector *request, uint32 *status);
NbdError NbdClient_Write(void *connection, IOVector *request, uint32 *status);

// The table stays the caller's and must outlive the extents opened through it;
// NULL puts the stubs back.
void Nbd_SetClient(const NbdClientOps *client);

struct ExtentOps;
extern const ExtentOps nbdExtentOps;
