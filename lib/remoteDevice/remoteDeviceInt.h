// Inside the remote devices: the wire format, the device type rows and what the
// glue of each kind (remoteCDROM.cpp, remoteFloppy.cpp) calls of the protocol,
// and what the connected devices were given, for this module's files and tests.
#pragma once

#include <string>

#include "lib/remoteDevice/remoteDevice.h"

#define REMDEV_MAGIC 0xFEEDF00Du
#define REMDEV_VERSION 1
#define REMDEV_HEADER_LEN 20

// Message types.
enum {
  REMDEV_HELLO = 0,
  REMDEV_CLOSE = 1,
  REMDEV_ERROR = 2,
  REMDEV_DATA = 3,
};

// Error codes this side sends.
enum {
  REMDEV_ERR_MAGIC = 3,
  REMDEV_ERR_VERSION = 4,
  REMDEV_ERR_NOMEM = 7,
  REMDEV_ERR_TYPE = 8,
};

struct RemoteDeviceCnx;

// One kind of device: its open (the back end, or NULL), the handler of each
// received Data message, the end of its connection, and the largest payload it
// serves.
struct RemoteDeviceTypeRow {
  void *(*open)(const RemoteDeviceOpenParams *params);
  // The payload is freed when the handler returns.
  void (*message)(RemoteDeviceCnx *cnx, RemoteDevice *device, uint32 param, const uint8 *payload,
                  uint32 length);
  // Closes the back end, then calls RemoteDeviceEnd (at once, or once the back
  // end has let go of its last command).
  void (*close)(RemoteDevice *device, int reason, int detail);
  uint32 maxPayload;
};

// The rows of the glue.
extern const RemoteDeviceTypeRow remoteCDROMRow;
extern const RemoteDeviceTypeRow remoteFloppyRow;

// What the row's open returned.
void *RemoteDevice_Backend(RemoteDevice *device);
// Reports the end to the device's end callback and frees the device.
void RemoteDeviceEnd(RemoteDevice *device, int reason, int detail);

// A zero-filled payload of length bytes with room for its header in front, so
// that it is sent without a copy; RemoteDeviceFreeData frees one not sent.
// Running out of memory ends the program.
uint8 *RemoteDeviceAllocData(uint32 length);
void RemoteDeviceFreeData(uint8 *payload);
// Sends a Data message of the first length bytes; takes the payload (from
// RemoteDeviceAllocData).
void RemoteDeviceSendData(RemoteDeviceCnx *cnx, uint8 *payload, uint32 length);
// Sends Close; the connection ends once it is sent.
void RemoteDeviceSendClose(RemoteDeviceCnx *cnx);
// TRUE while replies may still be sent: no Close or Error sent, not ended.
Bool RemoteDeviceCnxIsOpen(const RemoteDeviceCnx *cnx);
// Keeps the record (not the connection) alive for a reply that comes later.
void RemoteDeviceCnxHold(RemoteDeviceCnx *cnx);
void RemoteDeviceCnxRelease(RemoteDeviceCnx *cnx);

struct RemoteDeviceRecord {
  uint32 type;
  std::string path;
  uint32 mode;
  std::string name;
  std::string host;
  uint16 port;
  std::string cfgPath;
  int fd; // the connection's socket
  Bool encrypted;
};

// The connections that have not ended, oldest first.
size_t RemoteDeviceInt_Count(void);
const RemoteDeviceRecord *RemoteDeviceInt_Get(size_t index);
// Ends every connection with the reason: closes its socket, calls its end
// callback and frees its device.
void RemoteDeviceInt_EndAll(int reason, int detail);
