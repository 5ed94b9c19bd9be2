// What both floppy back ends share: the choice of I/O manager back ends, the
// dispatch of an operation to the current device's table, sector transfers at a
// drive's position (whole sectors, through a bounce buffer when the length is
// not), device requests, the translation of the I/O manager's answers into a
// device result, and the controller's result bytes.
#include "lib/floppylib/floppylib.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/file/fileIO.h"
#include "lib/floppylib/floppylibInt.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/user/config.h"
#include "lib/user/log.h"

namespace {

Bool floppyInitialized = FALSE;
// FloppyLib_Init indexes this with the FLOPPY_BACKEND constants and FloppyLibBackendName with the
// outcome of a comparison, so host must be 0 and image 1.
std::string floppyBackends[2];

} // namespace

void FloppyLib_Init(Bool useDefaults) {
  if (floppyInitialized) {
    return;
  }
  floppyInitialized = TRUE;
  if (useDefaults) {
    floppyBackends[FLOPPY_BACKEND_HOST] = "Simple";
    floppyBackends[FLOPPY_BACKEND_IMAGE] = "Simple";
    return;
  }
  char *host = Config_GetString("Generic", "floppy.aiomgr");
  char *image = Config_GetString("ZazSimple", "floppy.image.aiomgr");
  floppyBackends[FLOPPY_BACKEND_HOST] = host != NULL ? host : "Generic";
  floppyBackends[FLOPPY_BACKEND_IMAGE] = image != NULL ? image : "ZazSimple";
  free(host);
  free(image);
}

// A call that comes before FloppyLib_Init settles the defaults: a later FloppyLib_Init(FALSE) then
// returns without reading the settings. The returned pointer is into the stored string, which
// FloppyLibInt_Reset clears.
const char *FloppyLibBackendName(int kind) {
  if (!floppyInitialized) {
    FloppyLib_Init(TRUE);
  }
  return floppyBackends[kind == FLOPPY_BACKEND_IMAGE].c_str();
}

void FloppyLibInt_Reset(void) {
  FloppyLinuxResetLayout();
  floppyInitialized = FALSE;
  floppyBackends[0].clear();
  floppyBackends[1].clear();
}

// Gives zeroed memory, aligned to a sector and released with free. The size is rounded up to whole
// sectors, so 700 bytes become 1024. A failed allocation panics, so callers do not test for NULL.
void *FloppyLib_AllocAligned(size_t count, size_t size) {
  size_t bytes = count * size;
  if (size != 0 && bytes / size != count) {
    Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
  }
  bytes = (bytes + FLOPPY_SECTOR_SIZE - 1) & ~(size_t)(FLOPPY_SECTOR_SIZE - 1);
  void *p = NULL;
  if (posix_memalign(&p, FLOPPY_SECTOR_SIZE, bytes == 0 ? FLOPPY_SECTOR_SIZE : bytes) != 0 ||
      p == NULL) {
    Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
  }
  memset(p, 0, bytes);
  return p;
}

/*
 * Dispatch
 */

static const FloppyOps *FloppyLibOps(FloppyController *fdc) {
  return fdc->current != NULL ? fdc->current->ops : NULL;
}

void FloppyLibDone(FloppyCallback callback, void *data, int result) {
  if (callback != NULL) {
    callback(result, data);
  }
}

// A device that was never opened has no table: its commands find no data.
static void FloppyLibClosedUnit(FloppyController *fdc, FloppyCallback callback, void *data) {
  FloppyLib_ResultNoData(fdc);
  fdc->status = FLOPPY_STATUS_RESULT;
  if (fdc->current != NULL) {
    fdc->current->result = FLOPPY_RESULT_ERROR;
  }
  FloppyLibDone(callback, data, FLOPPY_RESULT_ERROR);
}

// Expands to the whole body of an operation: it declares ops, may return, and uses the names fdc,
// callback and data from the function around it. A table without the slot is answered like a
// missing table.
#define FLOPPYLIB_DISPATCH(slot)                                                                   \
  const FloppyOps *ops = FloppyLibOps(fdc);                                                        \
  if (ops == NULL || ops->slot == NULL) {                                                          \
    FloppyLibClosedUnit(fdc, callback, data);                                                      \
    return;                                                                                        \
  }                                                                                                \
  ops->slot(fdc, callback, data)

void FloppyLib_Read(FloppyController *fdc, FloppyCallback callback, void *data) {
  FLOPPYLIB_DISPATCH(read);
}

void FloppyLib_Write(FloppyController *fdc, FloppyCallback callback, void *data) {
  FLOPPYLIB_DISPATCH(write);
}

void FloppyLib_FormatTrack(FloppyController *fdc, FloppyCallback callback, void *data) {
  FLOPPYLIB_DISPATCH(formatTrack);
}

void FloppyLib_PassThrough(FloppyController *fdc, FloppyCallback callback, void *data) {
  FLOPPYLIB_DISPATCH(passThrough);
}

void FloppyLib_ClearChange(FloppyController *fdc, FloppyCallback callback, void *data) {
  FLOPPYLIB_DISPATCH(clearChange);
}

void FloppyLib_SenseDriveStatus(FloppyController *fdc) {
  const FloppyOps *ops = FloppyLibOps(fdc);
  if (ops == NULL || ops->senseDriveStatus == NULL) {
    fdc->result[0] = (uint8)(0x68 | (fdc->cmd[1] & 7));
    fdc->status = FLOPPY_STATUS_RESULT;
    return;
  }
  ops->senseDriveStatus(fdc);
}

void FloppyLib_Disconnect(FloppyController *fdc) {
  const FloppyOps *ops = FloppyLibOps(fdc);
  if (ops != NULL && ops->disconnect != NULL) {
    ops->disconnect(fdc);
  }
}

/*
 * The I/O handle
 */

int32 FloppyLibTranslate(FloppyDevice *dev, AIOMgrError err, const char *op) {
  // The raw error is kept for FloppyLibErrorText. errorDetail is written only for system errors
  // and for file layer errors without a result code of their own, so after other outcomes it still
  // holds an earlier value.
  dev->ioError = err;
  int32 result;
  switch (AIOMGR_KIND(err)) {
  case AIOMGR_KIND_SUCCESS:
    result = (int32)AIOMGR_VALUE(err);
    break;
  case AIOMGR_KIND_ASYNC:
    result = FLOPPY_RESULT_PENDING;
    break;
  case AIOMGR_KIND_SYSTEM:
    dev->errorDetail = (int32)AIOMGR_ERRNO(err);
    Log(FLOPPYLIB_LOG "%s: syserror %s.\n", op, ErrnoString(dev->errorDetail));
    result = FLOPPY_RESULT_ERROR;
    break;
  case AIOMGR_KIND_FILEIO:
    switch (AIOMGR_FILEIO(err)) {
    case FILEIO_CANCELLED:
      Log(FLOPPYLIB_LOG "%s: FileIO cancelled error.\n", op);
      result = FLOPPY_RESULT_CANCELLED;
      break;
    case FILEIO_READ_ERROR_EOF:
      Log(FLOPPYLIB_LOG "%s: FileIO EOF error.\n", op);
      result = FLOPPY_RESULT_EOF;
      break;
    default:
      dev->errorDetail = (int32)AIOMGR_FILEIO(err);
      Log(FLOPPYLIB_LOG "%s: FileIO error %d.\n", op, dev->errorDetail);
      result = FLOPPY_RESULT_ERROR;
      break;
    }
    break;
  case AIOMGR_KIND_INVALID:
    Log(FLOPPYLIB_LOG "%s: unknown AIO Mgr. (%d)\n", op, (int)err);
    result = FLOPPY_RESULT_ERROR;
    break;
  case AIOMGR_KIND_SECTORCHECK:
    Log(FLOPPYLIB_LOG "%s: Failed to retrieve the sector size. (%d) \n", op, (int)err);
    result = FLOPPY_RESULT_ERROR;
    break;
  case AIOMGR_KIND_ENDOFFILE:
    Log(FLOPPYLIB_LOG "%s: EOF Error\n", op);
    result = FLOPPY_RESULT_EOF;
    break;
  default:
    Log(FLOPPYLIB_LOG "%s: unknown aioMgrError %d, type %d.\n", op, (int)err,
        (int)AIOMGR_KIND(err));
    result = FLOPPY_RESULT_ERROR;
    break;
  }
  dev->result = result;
  return result;
}

// As FloppyLibTranslate; a file layer failure keeps the system's reason in
// errno (sysErrno, taken right after the call), which is then the detail.
static int32 FloppyLibTranslateErrno(FloppyDevice *dev, AIOMgrError err, const char *op,
                                     int sysErrno) {
  int32 result = FloppyLibTranslate(dev, err, op);
  // Cancelled and end of file are not FLOPPY_RESULT_ERROR and so keep their meaning. ioError is
  // replaced together with the detail, so that FloppyLibErrorText names the system's reason.
  if (result == FLOPPY_RESULT_ERROR && AIOMGR_KIND(err) == AIOMGR_KIND_FILEIO && sysErrno != 0) {
    dev->errorDetail = sysErrno;
    dev->ioError = AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, (uint32)sysErrno);
  }
  return result;
}

const char *FloppyLibErrorText(const FloppyDevice *dev) {
  return AIOMgr_Err2String(dev->ioError);
}

// Rewinds the device even when the open fails, and stores the handle only on success. An older
// handle is overwritten, not closed, so FloppyLibCloseHandle has to come first.
int32 FloppyLibOpenHandle(FloppyDevice *dev, uint32 access, int action, int kind) {
  dev->sector = 0;
  dev->position = 0;
  AIOMgrHandle *handle = NULL;
  // Cleared so that a value left by an earlier call is not taken for the reason of this failure.
  errno = 0;
  AIOMgrError err = AIOMgr_Open(&handle, dev->path, access, action, FloppyLibBackendName(kind));
  int32 result = FloppyLibTranslateErrno(dev, err, "Open", errno);
  if (result >= 0) {
    dev->handle = handle;
    return result;
  }
  if (result == FLOPPY_RESULT_ERROR) {
    Log(FLOPPYLIB_LOG "%s %s%s for %s failed: %s\n", action < OpenOrCreate ? "Open" : "Create",
        (access & AccessRead) ? "r" : "", (access & AccessWrite) ? "w" : "", dev->path,
        FloppyLibErrorText(dev));
  }
  return result;
}

void FloppyLibCloseHandle(FloppyDevice *dev) {
  if (dev->handle != NULL) {
    AIOMgr_Close(dev->handle);
    dev->handle = NULL;
  }
}

// Turns cylinder, head and the 1-based sector into a byte offset. With 18 sectors and 2 heads,
// cylinder 1, head 0, sector 1 gives (1 * 2 + 0) * 18 + 1 = 37 and so 36 * 512 = 18432.
uint64 FloppyLibSectorPosition(const FloppyDevice *dev) {
  uint64 sector = ((uint64)dev->cylinder * dev->heads + dev->head) * dev->sectorsPerTrack;
  sector += dev->sector;
  // After an open the sector is 0, and at cylinder 0, head 0 so is the sum; without this test the
  // subtraction would wrap.
  return sector == 0 ? 0 : (sector - 1) * FLOPPY_SECTOR_SIZE;
}

static Bool FloppyLibIsImage(const FloppyDevice *dev) {
  return strcmp(dev->kind, "file") == 0;
}

// Moves length bytes at dev->position and returns length, 0 at end of file, or a negative result
// code. Only whole sectors go to the I/O manager; a read beyond an image's end is completed with
// zeros.
int32 FloppyLibTransfer(FloppyDevice *dev, Bool write, uint8 *buf, uint32 length) {
  FloppyRequest *req = &dev->request;
  memset(req, 0, sizeof *req);
  req->write = write;
  req->buffer = buf;
  req->length = length;
  uint32 covered = length;
  if (!write && FloppyLibIsImage(dev)) {
    uint64 held = dev->imageSize > dev->position ? dev->imageSize - dev->position : 0;
    // An image of 1000 bytes read from 512 for 1024 bytes holds 488 of them: covered is 488,
    // padded 512, and the remaining 536 bytes of buf are zeroed below.
    covered = held < length ? (uint32)held : length;
  }
  req->covered = covered;
  uint32 padded = (covered + FLOPPY_SECTOR_SIZE - 1) & ~(uint32)(FLOPPY_SECTOR_SIZE - 1);
  req->firstSector = dev->position / FLOPPY_SECTOR_SIZE;
  req->sectorCount = padded / FLOPPY_SECTOR_SIZE;
  req->bufLen = covered;
  uint8 *io = buf;
  // The I/O is longer than the covered bytes, so it must not run on the caller's buffer. A write
  // of 700 bytes sends 1024, the last 324 of them zeros.
  if (covered % FLOPPY_SECTOR_SIZE != 0) {
    req->bounce = static_cast<uint8 *>(FloppyLib_AllocAligned(padded, 1));
    if (write) {
      memcpy(req->bounce, buf, covered); // the pad stays zero
    }
    io = req->bounce;
  }
  if (write && FloppyLibIsImage(dev) && dev->position + padded > dev->imageSize) {
    uint64 growth = dev->position + padded - dev->imageSize;
    dev->imageSize += growth;
    Log(FLOPPYLIB_LOG "Growing floppy '%s' by %u bytes to %u bytes.\n", dev->path, (unsigned)growth,
        (unsigned)dev->imageSize);
  }
  int32 result = 0;
  // A read that starts at or past the image's end has nothing to fetch; it succeeds even without a
  // handle and yields only zeros.
  if (padded > 0) {
    if (dev->handle == NULL) {
      dev->ioError = AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, EBADF);
      dev->errorDetail = EBADF;
      dev->result = result = FLOPPY_RESULT_ERROR;
    } else {
      struct iovec entry = {io, padded};
      errno = 0;
      AIOMgrError err = AIOMgr_Queue(dev->handle, &entry, 1, write, dev->position, padded, NULL,
                                     NULL, NULL);
      result = FloppyLibTranslateErrno(dev, err, write ? "write" : "read", errno);
      if (result == FLOPPY_RESULT_EOF && !write && FloppyLibIsImage(dev) && covered < padded) {
        // The image ends inside the last sector: what it held has arrived.
        result = 0;
      }
    }
  }
  if (result >= 0 && !write) {
    if (req->bounce != NULL) {
      memcpy(buf, req->bounce, covered);
    }
    memset(buf + covered, 0, length - covered);
  }
  free(req->bounce);
  req->bounce = NULL;
  if (result == FLOPPY_RESULT_EOF) {
    result = 0;
  } else if (result >= 0) {
    result = (int32)length;
    // The position moves by whole sectors only: after 700 bytes it advances 512, so the next
    // transfer starts again at the partly used sector.
    dev->position += length & ~(uint32)(FLOPPY_SECTOR_SIZE - 1);
  }
  dev->result = result;
  return result;
}

int32 FloppyLibIoctl(FloppyDevice *dev, unsigned long request, void *arg) {
  if (dev->handle == NULL) {
    dev->ioError = AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, EBADF);
    dev->errorDetail = EBADF;
    dev->result = FLOPPY_RESULT_ERROR;
    return FLOPPY_RESULT_ERROR;
  }
  AIOMgrError err = AIOMgr_IoctlFull(dev->handle, request, arg, NULL, NULL, NULL);
  return FloppyLibTranslate(dev, err, "GenIoctl");
}

/*
 * Result bytes
 */

FloppyDevice *FloppyLibSelected(FloppyController *fdc) {
  // Bit 2 of the byte is the head and is masked off: cmd[1] = 5 selects drive 1. This need not be
  // fdc->current.
  return &fdc->drives[fdc->cmd[1] & 3];
}

// Reports the address that follows the last sector moved. With eot 18, one sector from R 18 gives
// end 19 and nextR 1: a multi-track command at head 0 goes on at head 1 of the same cylinder, at
// head 1 it goes to head 0 of the next, and a single-track command keeps its head and goes to the
// next cylinder.
void FloppyLibResultSuccess(FloppyController *fdc, uint32 sectors) {
  uint32 c = fdc->cmd[2];
  uint32 h = fdc->cmd[3];
  uint32 r = fdc->cmd[4];
  uint32 eot = fdc->cmd[6];
  Bool multiTrack = (fdc->cmd[0] & 0x80) != 0;
  uint32 end = r + sectors;
  // R runs from 1 to eot, so a remainder of 0 stands for eot itself: 17 + 1 = 18 gives 18 % 18 = 0
  // and so 18. An eot of 0 skips the division.
  uint32 nextR = eot != 0 ? end % eot : end;
  if (nextR == 0) {
    nextR = eot;
  }
  if (end > eot) {
    if (!multiTrack) {
      c++;
    } else if (h == 0 && end <= 2 * eot) {
      h = 1;
    } else {
      c++;
      h = 0;
    }
  }
  uint8 *res = fdc->result;
  res[0] = (uint8)(fdc->cmd[1] & 7);
  res[1] = 0;
  res[2] = 0;
  res[3] = (uint8)c;
  res[4] = (uint8)h;
  res[5] = (uint8)nextR;
  res[6] = 2;
  res[7] = 0x1B;
  res[8] = 0xFF;
}

// Reads only the command, so it works without a current drive. Cylinder, head and sector are
// returned as they came, with no step to a following sector.
void FloppyLib_ResultNoData(FloppyController *fdc) {
  uint8 *res = fdc->result;
  res[0] = (uint8)(0x40 | (fdc->cmd[1] & 7));
  res[1] = 0x01;
  res[2] = 0x01;
  res[3] = fdc->cmd[2];
  res[4] = fdc->cmd[3];
  res[5] = fdc->cmd[4];
  res[6] = 2;
  res[7] = 0x1B;
  res[8] = 0xFF;
}

void FloppyLibResultWriteProtected(FloppyController *fdc) {
  FloppyLib_ResultNoData(fdc);
  fdc->result[1] = 0x02;
  fdc->result[2] = 0;
}
