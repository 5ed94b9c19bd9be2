// Raw pass-through: a guest's command goes to the host drive unchanged, through
// the CD-ROM packet request (CDROM_SEND_PACKET) or the SCSI generic one (SG_IO),
// on the drive's ioctl handle through the I/O manager, and the drive's status,
// sense data and transfer size come back into the command's status block. Each
// command has its own request record and sense buffer, so several may be
// outstanding on one handle.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/cdrom.h>
#include <scsi/sg.h>

#include "lib/cdromlib/cdromlibInt.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

#define CDROMGENERIC_SENSE_LEN 64
#define CDROMGENERIC_TIMEOUT_MS 60000
// SG_IO: driver_status reports sense of its own.
#define CDROMGENERIC_DRIVER_SENSE 0x08
#define CDROMGENERIC_HOST_BUS_BUSY 0x04

namespace {

// The command's context: what the completion fills in.
struct CDROMPassThrough {
  CDROMDevice *dev;
  CDROMStatus *status;
  uint32 direction;
  uint8 *data;
  int32 *dataLen;
  CDROMCallback callback;
  void *callbackData;
};

struct CDROMGenericRequest {
  CDROMPassThrough ctx;
  uint8 *senseArea;
  int32 senseAreaLen;
  Bool heuristic;
  uint8 cdb[CDROM_CDB_LEN];
  uint8 sense[CDROMGENERIC_SENSE_LEN];
  union {
    struct cdrom_generic_command cgc;
    struct sg_io_hdr sg;
  };
};

CDROMGenericRequest *CDROMGenericNewRequest(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status,
                                            uint8 *data, int32 *dataLen, uint32 direction,
                                            uint8 *senseArea, CDROMCallback callback,
                                            void *callbackData) {
  CDROMGenericRequest *req =
      static_cast<CDROMGenericRequest *>(Util_SafeCalloc(1, sizeof(CDROMGenericRequest)));
  req->ctx = CDROMPassThrough{dev, status, direction, data, dataLen, callback, callbackData};
  req->senseArea = senseArea;
  req->senseAreaLen = CDROM_SENSE_AREA_LEN;
  memcpy(req->cdb, cdb, CDROM_CDB_LEN);
  req->sense[7] = (uint8)(std::min(req->senseAreaLen, CDROMGENERIC_SENSE_LEN) - 8);
  CDROM_ClearSense(status);
  return req;
}

// The command's answer: the count follows the final data length, the trace runs,
// and the request goes before the caller hears of it.
void CDROMGenericFinish(CDROMGenericRequest *req, int result) {
  CDROMPassThrough ctx = req->ctx;
  free(req);
  ctx.status->count = (uint16)*ctx.dataLen;
  CDROM_Trace(ctx.dev, ctx.status, ctx.data, *ctx.dataLen, ctx.direction);
  ctx.callback(result, ctx.callbackData);
}

// Where the ioctl itself failed nothing was transferred.
void CDROMGenericFailed(CDROMGenericRequest *req, const char *where, int err, uint8 key) {
  Log("CDROM_SG: %s: Unexpected errno: %s (%d)\n", where, ErrnoString(err), err != 0 ? err : -1);
  *req->ctx.dataLen = 0;
  if (req->ctx.status->senseKey == 0) {
    CDROM_SetSense(req->ctx.status, key, 0x00, 0x00);
  }
}

// The drive's sense from the request's buffer into the status and the caller's
// sense area; TRUE when the command succeeded.
Bool CDROMGenericCopySense(CDROMStatus *status, CDROMGenericRequest *req, uint8 *senseArea,
                           int32 senseAreaLen, Bool packet) {
  status->senseKey = req->sense[2] & 0x0F;
  status->asc = req->sense[12];
  status->ascq = req->sense[13];
  if (senseArea != NULL) {
    memcpy(senseArea, req->sense,
           (size_t)std::max(0, std::min(senseAreaLen, CDROMGENERIC_SENSE_LEN)));
  }
  if (status->senseKey != 0) {
    return FALSE;
  }
  if (!packet || req->cgc.stat == 0) {
    return TRUE;
  }
  CDROM_SetSense(status, 0x05, 0x00, 0x00);
  return FALSE;
}

void AIOCallbackSG(void *data, void *, uint64, AIOMgrError err) {
  CDROMGenericRequest *req = static_cast<CDROMGenericRequest *>(data);
  CDROMStatus *status = req->ctx.status;
  Bool completed = AIOMGR_SUCCEEDED(err);
  if (AIOMGR_KIND(err) == AIOMGR_KIND_SYSTEM) {
    int e = (int)AIOMGR_ERRNO(err);
    if (e == EIO) {
      completed = TRUE; // the drive answered: its sense tells what went wrong
    } else if (e == ENOMEDIUM) {
      CDROM_SetSense(status, 0x02, 0x3A, 0x00);
      *req->ctx.dataLen = 0;
    } else {
      CDROMGenericFailed(req, "AIOCallbackSG", e, 0x02);
    }
  } else if (!completed) {
    CDROMGenericFailed(req, "AIOCallbackSG", 0, 0x02);
  }
  if (completed) {
    Bool ok = CDROMGenericCopySense(status, req, req->senseArea, req->senseAreaLen, TRUE);
    int32 *dataLen = req->ctx.dataLen;
    if (ok && req->ctx.direction != CDROM_DIR_WRITE) {
      int32 buflen = (int32)req->cgc.buflen;
      if (!req->heuristic) {
        *dataLen = buflen;
      } else if (buflen < *dataLen) {
        *dataLen -= buflen; // the kernel reported the residual
      } else {
        *dataLen = buflen;
      }
    } else {
      *dataLen = 0;
    }
  }
  CDROMGenericFinish(req, status->senseKey != 0 ? CDROM_CHECK : CDROM_DONE);
}

void AIOCallbackSGIO(void *data, void *, uint64, AIOMgrError err) {
  CDROMGenericRequest *req = static_cast<CDROMGenericRequest *>(data);
  CDROMStatus *status = req->ctx.status;
  if (AIOMGR_FAILED(err)) {
    int e = AIOMGR_KIND(err) == AIOMGR_KIND_SYSTEM ? (int)AIOMGR_ERRNO(err) : 0;
    CDROMGenericFailed(req, "AIOCallbackSGIO", e, 0x02);
    CDROM_SetSense(status, 0x02, 0x00, 0x00);
    CDROMGenericFinish(req, CDROM_CHECK);
    return;
  }
  const struct sg_io_hdr &sg = req->sg;
  if (sg.host_status == 0 && (sg.driver_status & CDROMGENERIC_DRIVER_SENSE) == 0) {
    if (!CDROMGenericCopySense(status, req, req->senseArea, req->senseAreaLen, FALSE)) {
      *req->ctx.dataLen = 0;
      CDROMGenericFinish(req, CDROM_CHECK);
      return;
    }
    *req->ctx.dataLen = req->ctx.direction == CDROM_DIR_WRITE ? 0 : (int32)sg.dxfer_len - sg.resid;
    CDROMGenericFinish(req, CDROM_DONE);
    return;
  }
  // The drive's own sense is not passed on here.
  CDROMGenericFailed(req, "AIOCallbackSGIO", 0, 0x02);
  CDROM_SetSense(status, sg.host_status == CDROMGENERIC_HOST_BUS_BUSY ? 0x04 : 0x02, 0x00, 0x00);
  CDROMGenericFinish(req, CDROM_CHECK);
}

// Queues the request on the ioctl handle; a handle that refuses it at once
// completes it with that answer.
void CDROMGenericIssue(CDROMGenericRequest *req, unsigned long request, void *arg,
                       AIOMgrCallback completion) {
  AIOMgrHandle *handle = req->ctx.dev->ioctl;
  AIOMgrError err = handle != NULL ? AIOMgr_IoctlFull(handle, request, arg, NULL, completion, req)
                                   : AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, EBADF);
  if (AIOMGR_KIND(err) != AIOMGR_KIND_ASYNC) {
    completion(req, NULL, 0, err);
  }
}

void CDROMGeneric_SendPacket(CDROMGenericRequest *req) {
  struct cdrom_generic_command &cgc = req->cgc;
  memset(&cgc, 0, sizeof cgc);
  memcpy(cgc.cmd, req->cdb, CDROM_CDB_LEN);
  cgc.buffer = req->ctx.data;
  cgc.buflen = (unsigned int)std::max(*req->ctx.dataLen, 0);
  cgc.sense = reinterpret_cast<struct request_sense *>(req->sense);
  switch (req->ctx.direction) {
  case CDROM_DIR_READ:
    cgc.data_direction = CGC_DATA_READ;
    break;
  case CDROM_DIR_WRITE:
    cgc.data_direction = CGC_DATA_WRITE;
    break;
  case CDROM_DIR_NONE:
    cgc.data_direction = CGC_DATA_NONE;
    break;
  default:
    cgc.data_direction = CGC_DATA_UNKNOWN;
    break;
  }
  cgc.quiet = 1;
  cgc.timeout = CDROMGENERIC_TIMEOUT_MS;
  CDROMGenericIssue(req, CDROM_SEND_PACKET, &cgc, AIOCallbackSG);
}

void CDROMGeneric_SgIo(CDROMGenericRequest *req) {
  struct sg_io_hdr &sg = req->sg;
  memset(&sg, 0, sizeof sg);
  sg.interface_id = 'S';
  switch (req->ctx.direction) {
  case CDROM_DIR_READ:
    sg.dxfer_direction = SG_DXFER_FROM_DEV;
    break;
  case CDROM_DIR_WRITE:
    sg.dxfer_direction = SG_DXFER_TO_DEV;
    break;
  case CDROM_DIR_NONE:
    sg.dxfer_direction = SG_DXFER_NONE;
    break;
  default:
    Log("CDROM_SG: Unknown direction. Setting to NONE.\n");
    sg.dxfer_direction = SG_DXFER_NONE;
    break;
  }
  sg.cmd_len = CDROM_CDB_LEN;
  sg.mx_sb_len = (unsigned char)std::min(req->senseAreaLen, 16);
  sg.dxfer_len = (unsigned int)std::max(*req->ctx.dataLen, 0);
  sg.dxferp = req->ctx.data;
  sg.cmdp = req->cdb;
  sg.sbp = req->sense;
  sg.timeout = CDROMGENERIC_TIMEOUT_MS;
  sg.flags |= SG_FLAG_DIRECT_IO;
  CDROMGenericIssue(req, SG_IO, &sg, AIOCallbackSGIO);
}

} // namespace

void CDROMHost_PassThrough(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                           int32 *dataLen, uint32 direction, uint8 *senseArea,
                           CDROMCallback callback, void *callbackData) {
  CDROMGenericRequest *req = CDROMGenericNewRequest(dev, cdb, status, data, dataLen, direction,
                                                    senseArea, callback, callbackData);
  if (dev->useSgIo) {
    CDROMGeneric_SgIo(req);
    return;
  }
  req->heuristic = dev->sendPacketHeuristic;
  CDROMGeneric_SendPacket(req);
}
