// What the connected devices were given, for this module's files and tests.
#pragma once

#include <string>

#include "lib/remoteDevice/remoteDevice.h"

struct RemoteDeviceRecord {
  uint32 type;
  std::string path;
  uint32 mode;
  std::string name;
  std::string host;
  uint16 port;
  std::string cfgPath;
  int fd; // open, owned by the connection
  Bool encrypted;
};

// The connections that have not ended, oldest first.
size_t RemoteDeviceInt_Count(void);
const RemoteDeviceRecord *RemoteDeviceInt_Get(size_t index);
// Ends every connection with the reason: closes its socket, calls its end
// callback and frees its device.
void RemoteDeviceInt_EndAll(int reason, int detail);
