// The remote CD-ROM: each Data message is one guest command for a local drive or
// image (the CD-ROM library), answered with the same record filled in. Commands
// may complete after the handler returns and in another order; a reply whose
// connection has ended is dropped, and the drive is let go only once its last
// command has come back.
#include <cstdlib>
#include <cstring>

#include "lib/cdromlib/cdromlib.h"
#include "lib/misc/panic.h"
#include "lib/remoteDevice/remoteDeviceInt.h"
#include "lib/user/hostinfo.h"
#include "lib/user/log.h"

// The record: what the VM side sends and gets back.
#define REMCDROM_VERSION 1
#define REMCDROM_CDB 8
#define REMCDROM_STATUS 20
#define REMCDROM_DIRECTION 28
#define REMCDROM_SENSE 32
#define REMCDROM_RESULT 288
#define REMCDROM_TIME 292
#define REMCDROM_DATA_LEN 300
#define REMCDROM_DATA 304
// The record buffer holds this much beyond the data area.
#define REMCDROM_SLACK 20
// The largest data area served: 512 blocks of 2,048 bytes.
#define REMCDROM_MAX_DATA (1024 * 1024)

namespace {

struct RemoteCDROM {
  CDROMDevice *dev;
  int outstanding;
  // Set when the connection ended with commands outstanding.
  RemoteDevice *closing;
  int reason, detail;
};

struct RemoteCDROMCmd {
  RemoteCDROM *rc;
  RemoteDeviceCnx *cnx;
  uint8 *record;
  uint32 recordLen; // the record: the request's fields and its data area
  CDROMStatus status;
  int32 dataLen;
  VmTimeType start;
};

uint32 RemoteCDROMGet32(const uint8 *p) {
  return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

void RemoteCDROMPut32(uint8 *p, uint32 v) {
  p[0] = (uint8)v;
  p[1] = (uint8)(v >> 8);
  p[2] = (uint8)(v >> 16);
  p[3] = (uint8)(v >> 24);
}

void RemoteCDROMFinish(RemoteCDROM *rc, RemoteDevice *device, int reason, int detail) {
  // A medium the guest holds locked stays open and locked.
  CDROM_Disconnect(&rc->dev, CDROM_DISCONNECT_RELEASE);
  RemoteDeviceEnd(device, reason, detail);
  delete rc;
}

void RemoteCDROMDone(int result, void *data) {
  RemoteCDROMCmd *cmd = static_cast<RemoteCDROMCmd *>(data);
  RemoteCDROM *rc = cmd->rc;
  if (RemoteDeviceCnxIsOpen(cmd->cnx)) {
    uint8 *r = cmd->record;
    r[REMCDROM_STATUS] = cmd->status.senseKey;
    r[REMCDROM_STATUS + 1] = cmd->status.asc;
    r[REMCDROM_STATUS + 2] = cmd->status.ascq;
    r[REMCDROM_STATUS + 4] = (uint8)cmd->status.count;
    r[REMCDROM_STATUS + 5] = (uint8)(cmd->status.count >> 8);
    RemoteCDROMPut32(r + REMCDROM_RESULT, (uint32)result);
    uint64 elapsed = (uint64)(Hostinfo_SystemTimerUS() - cmd->start);
    RemoteCDROMPut32(r + REMCDROM_TIME, (uint32)elapsed);
    RemoteCDROMPut32(r + REMCDROM_TIME + 4, (uint32)(elapsed >> 32));
    int32 dataLen = cmd->dataLen > 0 ? cmd->dataLen : 0;
    RemoteCDROMPut32(r + REMCDROM_DATA_LEN, (uint32)cmd->dataLen);
    // The reply never reaches past the record the request named.
    uint64 length = (uint64)REMCDROM_DATA + (uint64)dataLen + cmd->status.count;
    if (length > cmd->recordLen) {
      length = cmd->recordLen;
    }
    RemoteDeviceSendData(cmd->cnx, cmd->record, (uint32)length);
  } else {
    RemoteDeviceFreeData(cmd->record);
  }
  RemoteDeviceCnxRelease(cmd->cnx);
  delete cmd;
  if (--rc->outstanding == 0 && rc->closing != NULL) {
    RemoteCDROMFinish(rc, rc->closing, rc->reason, rc->detail);
  }
}

void *RemoteCDROM_Open(const RemoteDeviceOpenParams *params) {
  CDROMConfig config = {};
  config.hostBackend = "Simple";
  config.imageBackend = "Simple";
  config.statusTtl = 8;
  config.mediaChangeWorkaround = 1;
  config.useSgIo = 1; // raw commands through SG_IO
  CDROM_Init(&config);
  uint32 type = params->remoteDeviceType;
  CDROMDevice *dev = NULL;
  if (CDROM_Connect(params->path, type == REMDEV_TYPE_CDROM_IMAGE,
                    type == REMDEV_TYPE_CDROM_RAW || type == REMDEV_TYPE_CDROM_RAW_EXCL,
                    type == REMDEV_TYPE_CDROM_RAW_EXCL, FALSE, &dev) != CDROM_CONNECTED) {
    return NULL;
  }
  RemoteCDROM *rc = new RemoteCDROM();
  rc->dev = dev;
  return rc;
}

void RemoteCDROM_HandleMessage(RemoteDeviceCnx *cnx, RemoteDevice *device, uint32,
                               const uint8 *payload, uint32 length) {
  RemoteCDROM *rc = static_cast<RemoteCDROM *>(RemoteDevice_Backend(device));
  uint32 version = length >= 4 ? RemoteCDROMGet32(payload) : 0;
  if (version > REMCDROM_VERSION) {
    Warning("version mismatch (%d > %d)\n", (int)version, REMCDROM_VERSION);
    RemoteDeviceSendClose(cnx);
    return;
  }
  uint32 dataLen = length >= REMCDROM_DATA ? RemoteCDROMGet32(payload + REMCDROM_DATA_LEN) : 0;
  if (length < REMCDROM_DATA || dataLen > REMCDROM_MAX_DATA ||
      length > REMCDROM_DATA + REMCDROM_SLACK + dataLen) {
    Warning("REMDEV: CD-ROM request of %u bytes with a data area of %u bytes refused\n",
            (unsigned)length, (unsigned)dataLen);
    RemoteDeviceSendClose(cnx);
    return;
  }
  RemoteCDROMCmd *cmd = new RemoteCDROMCmd();
  cmd->rc = rc;
  cmd->cnx = cnx;
  cmd->recordLen = REMCDROM_DATA + dataLen;
  cmd->record = RemoteDeviceAllocData(cmd->recordLen + REMCDROM_SLACK);
  memcpy(cmd->record, payload, length);
  uint8 *r = cmd->record;
  cmd->status.senseKey = r[REMCDROM_STATUS];
  cmd->status.asc = r[REMCDROM_STATUS + 1];
  cmd->status.ascq = r[REMCDROM_STATUS + 2];
  cmd->status.unused = r[REMCDROM_STATUS + 3];
  cmd->status.count = 0;
  cmd->dataLen = (int32)dataLen;
  cmd->start = Hostinfo_SystemTimerUS();
  RemoteDeviceCnxHold(cnx);
  rc->outstanding++;
  CDROM_Command(rc->dev, r + REMCDROM_CDB, &cmd->status, r + REMCDROM_DATA, &cmd->dataLen,
                RemoteCDROMGet32(r + REMCDROM_DIRECTION), r + REMCDROM_SENSE, RemoteCDROMDone, cmd);
}

void RemoteCDROM_Close(RemoteDevice *device, int reason, int detail) {
  RemoteCDROM *rc = static_cast<RemoteCDROM *>(RemoteDevice_Backend(device));
  if (rc->outstanding > 0) {
    rc->closing = device;
    rc->reason = reason;
    rc->detail = detail;
    return;
  }
  RemoteCDROMFinish(rc, device, reason, detail);
}

} // namespace

const RemoteDeviceTypeRow remoteCDROMRow = {
    RemoteCDROM_Open,
    RemoteCDROM_HandleMessage,
    RemoteCDROM_Close,
    REMCDROM_DATA + REMCDROM_MAX_DATA,
};
