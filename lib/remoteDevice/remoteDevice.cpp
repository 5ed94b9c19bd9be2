// The remote device records and their connections. A connected device keeps
// its socket and what it was given until its connection ends.
#include "lib/remoteDevice/remoteDevice.h"

#include <unistd.h>

#include <memory>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/remoteDevice/remoteDeviceInt.h"
#include "lib/user/log.h"

struct RemoteDevice {
  uint32 type;
  std::string path;
  RemoteDeviceEndFn end = nullptr;
  void *endData = nullptr;
};

namespace {

struct RemoteDeviceCnx {
  std::unique_ptr<RemoteDevice> device;
  RemoteDeviceRecord record;
};

std::vector<std::unique_ptr<RemoteDeviceCnx>> &RemoteDeviceConnections() {
  static std::vector<std::unique_ptr<RemoteDeviceCnx>> list;
  return list;
}

std::string RemoteDeviceText(const char *s) {
  return s != nullptr ? s : "";
}

} // namespace

RemoteDevice *RemoteDevice_Open(const RemoteDeviceOpenParams *params) {
  if (params == nullptr) {
    return nullptr;
  }
  if (params->remoteDeviceType >= REMDEV_TYPE_COUNT) {
    Warning("Invalid remoteDeviceType %d\n", (int)params->remoteDeviceType);
    return nullptr;
  }
  RemoteDevice *device = new RemoteDevice;
  device->type = params->remoteDeviceType;
  device->path = RemoteDeviceText(params->path);
  return device;
}

void RemoteDevice_Connect(const RemoteDeviceConnectParams *params, RemoteDevice *device,
                          RemoteDeviceEndFn end, void *data) {
  if (params->mode > REMDEV_CONNECT_FD) {
    NOT_REACHED();
  }
  device->end = end;
  device->endData = data;
  std::unique_ptr<RemoteDeviceCnx> cnx(new RemoteDeviceCnx);
  cnx->device.reset(device);
  RemoteDeviceRecord &r = cnx->record;
  r.type = device->type;
  r.path = device->path;
  r.mode = params->mode;
  r.name = RemoteDeviceText(params->name);
  r.host = RemoteDeviceText(params->host);
  r.port = params->port;
  r.cfgPath = RemoteDeviceText(params->cfgPath);
  r.fd = params->mode == REMDEV_CONNECT_FD ? params->fd : -1;
  r.encrypted = params->encrypted != 0;
  RemoteDeviceConnections().push_back(std::move(cnx));
}

size_t RemoteDeviceInt_Count(void) {
  return RemoteDeviceConnections().size();
}

const RemoteDeviceRecord *RemoteDeviceInt_Get(size_t index) {
  auto &list = RemoteDeviceConnections();
  return index < list.size() ? &list[index]->record : nullptr;
}

void RemoteDeviceInt_EndAll(int reason, int detail) {
  std::vector<std::unique_ptr<RemoteDeviceCnx>> ending;
  ending.swap(RemoteDeviceConnections());
  for (auto &cnx : ending) {
    if (cnx->record.fd >= 0) {
      close(cnx->record.fd);
    }
    RemoteDevice *device = cnx->device.get();
    if (device->end != nullptr) {
      device->end(device->endData, reason, detail);
    }
  }
}
