// The remote floppy: each Data message is one controller command for a local
// floppy drive or image (the floppy library), carrying the controller state when
// its state flag is set, and answered once the command has finished. A request
// is checked against the record before anything runs: a command the record
// cannot hold, or one for a drive other than the opened unit, finds no data.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/floppylib/floppylib.h"
#include "lib/misc/panic.h"
#include "lib/remoteDevice/remoteDeviceInt.h"
#include "lib/user/hostinfo.h"
#include "lib/user/log.h"

#define REMFLOPPY_VERSION 1
#define REMFLOPPY_OPERATION 8
#define REMFLOPPY_STATE_FLAG 12
#define REMFLOPPY_WORDS 28 // status word and the eight words after it
#define REMFLOPPY_DIRECTION 48
#define REMFLOPPY_BYTE_COUNT 60
#define REMFLOPPY_CMD 64
#define REMFLOPPY_RESULTS 80
#define REMFLOPPY_DESC 96
#define REMFLOPPY_TIME 100
#define REMFLOPPY_DATA_LEN 108
#define REMFLOPPY_DATA 112

// The remote operations.
enum {
  REMFLOPPY_READ = 0,
  REMFLOPPY_WRITE = 1,
  REMFLOPPY_PASSTHROUGH = 2,
  REMFLOPPY_FORMAT = 3,
  REMFLOPPY_CLEAR_CHANGE = 4,
  REMFLOPPY_SENSE_DRIVE = 5,
};

namespace {

// What the controller's drives point back to.
struct RemoteFloppyOwner {
  FloppyController *fdc;
  uint32 unit;
  FloppyCmdDesc desc; // the current command's, copied from the table
};

// The controller's command table, indexed as the VM side sends it: opcode,
// command bytes, result bytes.
const FloppyCmdDesc remoteFloppyCommands[] = {
    {0x02, 9, 7},  // READ TRACK
    {0x03, 3, 0},  // SPECIFY
    {0x04, 2, 1},  // SENSE DRIVE STATUS
    {0x05, 9, 7},  // WRITE DATA
    {0x06, 9, 7},  // READ DATA
    {0x07, 2, 0},  // RECALIBRATE
    {0x08, 1, 2},  // SENSE INTERRUPT STATUS
    {0x09, 9, 7},  // WRITE DELETED DATA
    {0x0A, 2, 7},  // READ ID
    {0x0C, 9, 7},  // READ DELETED DATA
    {0x0D, 6, 7},  // FORMAT TRACK
    {0x0E, 1, 10}, // DUMPREG
    {0x0F, 3, 0},  // SEEK
    {0x10, 1, 1},  // VERSION
    {0x11, 9, 7},  // SCAN EQUAL
    {0x12, 2, 0},  // PERPENDICULAR MODE
    {0x13, 4, 0},  // CONFIGURE
    {0x14, 1, 1},  // LOCK
    {0x16, 9, 7},  // VERIFY
    {0x19, 9, 7},  // SCAN LOW OR EQUAL
    {0x1D, 9, 7},  // SCAN HIGH OR EQUAL
    {0x8F, 3, 0},  // RELATIVE SEEK
};

uint32 RemoteFloppyGet32(const uint8 *p) {
  return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

void RemoteFloppyPut32(uint8 *p, uint32 v) {
  p[0] = (uint8)v;
  p[1] = (uint8)(v >> 8);
  p[2] = (uint8)(v >> 16);
  p[3] = (uint8)(v >> 24);
}

// The controller words at 28-63, in wire order.
uint32 *RemoteFloppyWord(FloppyController *fdc, int index) {
  uint32 *words[] = {&fdc->status,    &fdc->spare1, &fdc->unit,   &fdc->rawFlags, &fdc->spare2,
                     &fdc->direction, &fdc->spare3, &fdc->spare4, &fdc->byteCount};
  return words[index];
}
#define REMFLOPPY_WORD_COUNT 9

void RemoteFloppyFree(RemoteFloppyOwner *owner) {
  free(owner->fdc);
  delete owner;
}

void *RemoteFloppy_Open(const RemoteDeviceOpenParams *params) {
  if (params->path == NULL || strlen(params->path) >= FLOPPY_PATH_SIZE ||
      params->unit >= FLOPPY_MAX_DRIVES) {
    Log("REMDEV: floppy%u: no usable path or unit\n", (unsigned)params->unit);
    return NULL;
  }
  RemoteFloppyOwner *owner = new RemoteFloppyOwner();
  FloppyLib_Init(TRUE);
  FloppyController *fdc =
      static_cast<FloppyController *>(FloppyLib_AllocAligned(1, sizeof(FloppyController)));
  owner->fdc = fdc;
  owner->unit = params->unit;
  for (uint32 i = 0; i < FLOPPY_MAX_DRIVES; i++) {
    FloppyDevice *d = &fdc->drives[i];
    d->unit = i;
    d->sectorsPerTrack = 18;
    d->heads = 2;
    d->cylinders = 80;
    d->changeState = FLOPPY_MEDIUM_NONE;
    d->owner = owner;
  }
  FloppyDevice *dev = &fdc->drives[params->unit];
  dev->present = TRUE;
  fdc->current = dev;
  fdc->status = FLOPPY_STATUS_CONNECTED;
  snprintf(dev->path, sizeof dev->path, "%s", params->path);
  const char *fileType = params->fileType != NULL ? params->fileType : "";
  if (strcasecmp(fileType, "device") == 0) {
    snprintf(dev->kind, sizeof dev->kind, "%s", "device");
    FloppyLinux_Open(fdc);
  } else if (strcasecmp(fileType, "file") == 0) {
    snprintf(dev->kind, sizeof dev->kind, "%s", "file");
    FloppyImage_Open(fdc);
  } else {
    Log("fileType for floppy%d must be 'device' or 'file'.\n", (int)params->unit);
    RemoteFloppyFree(owner);
    return NULL;
  }
  if ((fdc->status & FLOPPY_STATUS_OPEN_FAILED) != 0) {
    RemoteFloppyFree(owner);
    return NULL;
  }
  dev->connected = TRUE;
  return owner;
}

// Whether the command in the record may run: its counts fit the buffer, it
// addresses the opened unit, and a read or write names a sector.
Bool RemoteFloppyRunnable(const RemoteFloppyOwner *owner, uint32 operation) {
  const FloppyController *fdc = owner->fdc;
  if (operation > REMFLOPPY_SENSE_DRIVE || fdc->byteCount > FLOPPY_BUFFER_SIZE ||
      (fdc->cmd[1] & 3) != owner->unit) {
    return FALSE;
  }
  if (operation == REMFLOPPY_READ || operation == REMFLOPPY_WRITE) {
    return fdc->cmd[4] != 0 && (operation == REMFLOPPY_READ || fdc->direction == FLOPPY_DIR_WRITE);
  }
  return TRUE;
}

void RemoteFloppyRun(FloppyController *fdc, uint32 operation) {
  switch (operation) {
  case REMFLOPPY_READ:
    FloppyLib_Read(fdc, NULL, NULL);
    break;
  case REMFLOPPY_WRITE:
    FloppyLib_Write(fdc, NULL, NULL);
    break;
  case REMFLOPPY_PASSTHROUGH:
    FloppyLib_PassThrough(fdc, NULL, NULL);
    break;
  case REMFLOPPY_FORMAT:
    FloppyLib_FormatTrack(fdc, NULL, NULL);
    break;
  case REMFLOPPY_CLEAR_CHANGE:
    FloppyLib_ClearChange(fdc, NULL, NULL);
    break;
  default:
    FloppyLib_SenseDriveStatus(fdc);
    break;
  }
}

void RemoteFloppy_HandleMessage(RemoteDeviceCnx *cnx, RemoteDevice *device, uint32,
                                const uint8 *payload, uint32 length) {
  RemoteFloppyOwner *owner = static_cast<RemoteFloppyOwner *>(RemoteDevice_Backend(device));
  FloppyController *fdc = owner->fdc;
  uint8 req[REMFLOPPY_DATA] = {};
  if (length > 0) { // a shorter record reads as if zeros followed it
    memcpy(req, payload, length < REMFLOPPY_DATA ? length : REMFLOPPY_DATA);
  }
  uint32 version = RemoteFloppyGet32(req);
  if (version > REMFLOPPY_VERSION) {
    Warning("version mismatch (%d > %d)\n", (int)version, REMFLOPPY_VERSION);
    RemoteDeviceSendClose(cnx);
    return;
  }
  VmTimeType start = Hostinfo_SystemTimerUS();
  uint32 operation = RemoteFloppyGet32(req + REMFLOPPY_OPERATION);
  Bool state = req[REMFLOPPY_STATE_FLAG] != 0;
  Bool runnable = TRUE;
  memcpy(fdc->result, req + REMFLOPPY_RESULTS, FLOPPY_RESULT_BYTES);
  if (state) {
    for (int i = 0; i < REMFLOPPY_WORD_COUNT; i++) {
      *RemoteFloppyWord(fdc, i) = RemoteFloppyGet32(req + REMFLOPPY_WORDS + 4 * i);
    }
    memcpy(fdc->cmd, req + REMFLOPPY_CMD, FLOPPY_CMD_BYTES);
    uint32 index = RemoteFloppyGet32(req + REMFLOPPY_DESC);
    if (index < sizeof remoteFloppyCommands / sizeof remoteFloppyCommands[0]) {
      owner->desc = remoteFloppyCommands[index];
      fdc->desc = &owner->desc;
    } else {
      fdc->desc = NULL;
    }
    uint32 dataLen = RemoteFloppyGet32(req + REMFLOPPY_DATA_LEN);
    if (fdc->direction == FLOPPY_DIR_WRITE) {
      if (length < REMFLOPPY_DATA || dataLen > length - REMFLOPPY_DATA ||
          dataLen > FLOPPY_BUFFER_SIZE) {
        runnable = FALSE; // the data it names is not there
      } else {
        memcpy(fdc->buffer, payload + REMFLOPPY_DATA, dataLen);
      }
    }
    uint32 drive = fdc->cmd[1] & 3;
    if (drive == owner->unit) {
      FloppyDevice *dev = &fdc->drives[drive];
      fdc->current = dev;
      dev->head = (fdc->cmd[1] >> 2) & 1;
      dev->cylinder = fdc->cmd[2];
      dev->sector = fdc->cmd[4];
    }
  }
  if (runnable && RemoteFloppyRunnable(owner, operation)) {
    RemoteFloppyRun(fdc, operation);
  } else {
    FloppyLib_ResultNoData(fdc);
    fdc->status = FLOPPY_STATUS_RESULT;
  }

  Bool withData = fdc->direction == FLOPPY_DIR_READ;
  uint32 count = withData ? fdc->byteCount : 0;
  if (count > FLOPPY_BUFFER_SIZE) {
    count = FLOPPY_BUFFER_SIZE;
  }
  uint32 replyLen = REMFLOPPY_DATA + count;
  uint8 *reply = RemoteDeviceAllocData(replyLen);
  memcpy(reply, req, 13);
  const FloppyDevice *selected = &fdc->drives[fdc->cmd[1] & 3];
  RemoteFloppyPut32(reply + 16, (uint32)selected->result);
  RemoteFloppyPut32(reply + 20, (uint32)selected->errorDetail);
  reply[24] = selected->changeState;
  memcpy(reply + REMFLOPPY_RESULTS, fdc->result, FLOPPY_RESULT_BYTES);
  if (state) {
    for (int i = 0; i < REMFLOPPY_WORD_COUNT; i++) {
      RemoteFloppyPut32(reply + REMFLOPPY_WORDS + 4 * i, *RemoteFloppyWord(fdc, i));
    }
    memcpy(reply + REMFLOPPY_CMD, fdc->cmd, FLOPPY_CMD_BYTES);
    memcpy(reply + REMFLOPPY_DESC, req + REMFLOPPY_DESC, 4);
    if (withData) {
      RemoteFloppyPut32(reply + REMFLOPPY_DATA_LEN, count);
      memcpy(reply + REMFLOPPY_DATA, fdc->buffer, count);
    }
  } else {
    RemoteFloppyPut32(reply + REMFLOPPY_DESC, 0xFFFFFFFFu);
  }
  uint64 elapsed = (uint64)(Hostinfo_SystemTimerUS() - start);
  RemoteFloppyPut32(reply + REMFLOPPY_TIME, (uint32)elapsed);
  RemoteFloppyPut32(reply + REMFLOPPY_TIME + 4, (uint32)(elapsed >> 32));
  RemoteDeviceSendData(cnx, reply, replyLen);
}

void RemoteFloppy_Close(RemoteDevice *device, int reason, int detail) {
  RemoteFloppyOwner *owner = static_cast<RemoteFloppyOwner *>(RemoteDevice_Backend(device));
  FloppyController *fdc = owner->fdc;
  fdc->current = &fdc->drives[owner->unit];
  FloppyLib_Disconnect(fdc);
  RemoteFloppyFree(owner);
  RemoteDeviceEnd(device, reason, detail);
}

} // namespace

const RemoteDeviceTypeRow remoteFloppyRow = {
    RemoteFloppy_Open,
    RemoteFloppy_HandleMessage,
    RemoteFloppy_Close,
    REMFLOPPY_DATA + FLOPPY_BUFFER_SIZE,
};
