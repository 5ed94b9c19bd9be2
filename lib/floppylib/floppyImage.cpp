// Floppy image files as drive units: a plain run of 512-byte sectors in
// cylinder, head, sector order, with its geometry taken from the boot sector,
// else from the size, else 80/2/18. An image never changes its medium by itself;
// writes beyond the end grow it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/floppylib/floppylib.h"
#include "lib/floppylib/floppylibInt.h"
#include "lib/user/config.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

// Answers floppy commands out of an image file. Opening tries a read-write handle, then a
// read-only one, and settles a geometry in the device. The command handlers turn cylinder, head
// and sector into a byte position by that geometry, hand the transfer to the shared helpers and
// leave result bytes and a status in the controller. Callers reach the handlers through the ops
// table, which opening installs first. A null handle marks a closed drive, so read, write and
// format test it before touching the file.
#define FLOPPYIMAGE_LOG "FLOPPYLIB-IMAGE: "

// The geometry of last resort.
#define FLOPPYIMAGE_DEFAULT_CYLINDERS 80
#define FLOPPYIMAGE_DEFAULT_HEADS 2
#define FLOPPYIMAGE_DEFAULT_SECTORS 18
#define FLOPPYIMAGE_MAX_CYLINDERS 255
#define FLOPPYIMAGE_MAX_SECTORS 255

namespace {

// A row of the size table. The product of the last three fields equals sectors, as in 82 * 2 * 18
// = 2952, and a new row must keep to that.
struct FloppyImageSize {
  uint32 sectors;
  uint32 cylinders, heads, sectorsPerTrack;
};

// Sizes that are no multiple of 160 sectors.
const FloppyImageSize floppyImageSizes[] = {
    {720, 40, 2, 9},   {820, 41, 2, 10},  {840, 42, 2, 10},  {1640, 82, 2, 10}, {1660, 83, 2, 10},
    {2952, 82, 2, 18}, {2988, 83, 2, 18}, {3444, 82, 2, 21}, {3486, 83, 2, 21},
};

// Puts the value together byte by byte, so neither the host's byte order nor the alignment of p
// matters: the bytes 40 0B give 0x0B40 = 2880.
uint32 FloppyImageLe16(const uint8 *p) {
  return (uint32)p[0] | (uint32)p[1] << 8;
}

// The low half comes first in memory. The high half is already unsigned when it is shifted, so a
// set top bit does not overflow a signed int.
uint32 FloppyImageLe32(const uint8 *p) {
  return FloppyImageLe16(p) | FloppyImageLe16(p + 2) << 16;
}

// The first failing test of the boot sector logs why; TRUE when all hold.
Bool FloppyImageBootGeometry(FloppyDevice *dev, const uint8 *boot, uint32 sectors) {
  // boot must hold a full sector, because the signature takes its last two bytes, 510 and 511.
  uint32 signature = FloppyImageLe16(boot + 510);
  uint32 sectorSize = FloppyImageLe16(boot + 11);
  uint32 total = FloppyImageLe16(boot + 19);
  // A FAT boot sector leaves the 16-bit count zero when the 32-bit one at offset 32 holds the
  // total.
  if (total == 0) {
    total = FloppyImageLe32(boot + 32);
  }
  // The total must equal the image's own sector count exactly, so a cut or extended image falls
  // through to the size lookup even with a good signature.
  if (signature != 0xAA55 || sectorSize != FLOPPY_SECTOR_SIZE || total != sectors) {
    Log(FLOPPYIMAGE_LOG "Invalid boot sector: signature %02x, sector size %u, sectors %u\n",
        signature, sectorSize, total);
    Log(FLOPPYIMAGE_LOG "Expected: signature %02x, sector size %u, sectors %u\n", 0xAA55u,
        (unsigned)FLOPPY_SECTOR_SIZE, sectors);
    return FALSE;
  }
  uint32 heads = FloppyImageLe16(boot + 26);
  // This test and the next also keep zero out of the division that yields the cylinders.
  if (heads != 1 && heads != 2) {
    Log(FLOPPYIMAGE_LOG "Invalid number of heads (%u) specified in boot sector\n", heads);
    return FALSE;
  }
  uint32 spt = FloppyImageLe16(boot + 24);
  if (spt < 1 || spt > FLOPPYIMAGE_MAX_SECTORS) {
    Log(FLOPPYIMAGE_LOG "Invalid number of sectors per track (%u) (%u-%u allowed)\n", spt, 1u,
        (unsigned)FLOPPYIMAGE_MAX_SECTORS);
    return FALSE;
  }
  // The division drops a partial cylinder, which the product test further down notices. 2880
  // sectors with 1 head and 9 per track give 320 cylinders, more than the 255 allowed.
  uint32 cylinders = sectors / heads / spt;
  if (cylinders > FLOPPYIMAGE_MAX_CYLINDERS) {
    Log(FLOPPYIMAGE_LOG "Invalid number of cylinders (%u while only %u allowed)\n", cylinders,
        (unsigned)FLOPPYIMAGE_MAX_CYLINDERS);
    return FALSE;
  }
  // 1440 sectors with 2 heads and 7 per track give 102 cylinders, but 102 * 2 * 7 is 1428, so the
  // fields do not describe this image. An image shorter than one cylinder yields 0 and fails here
  // too.
  if (cylinders * heads * spt != sectors) {
    Log(FLOPPYIMAGE_LOG "Floppy image truncated (expected size %u, image size %u)\n",
        cylinders * heads * spt, sectors);
    return FALSE;
  }
  // The device is written after the last test, so a failure leaves its geometry untouched for the
  // caller's next source.
  dev->cylinders = cylinders;
  dev->heads = heads;
  dev->sectorsPerTrack = spt;
  Log(FLOPPYIMAGE_LOG "Floppy geometry %u/%u/%u detected from boot sector.\n", cylinders, heads,
      spt);
  return TRUE;
}

// Serves both the forced option and the last fallback. It pays no heed to the image's size, so the
// 2880 sectors it describes may be more or fewer than the file holds.
void FloppyImageDefaultGeometry(FloppyDevice *dev) {
  dev->cylinders = FLOPPYIMAGE_DEFAULT_CYLINDERS;
  dev->heads = FLOPPYIMAGE_DEFAULT_HEADS;
  dev->sectorsPerTrack = FLOPPYIMAGE_DEFAULT_SECTORS;
  Log(FLOPPYIMAGE_LOG "Default %u/%u/%u geometry used.\n", dev->cylinders, dev->heads,
      dev->sectorsPerTrack);
}

// The common end of a refused open. It closes nothing, so a caller that already has a handle must
// close it first.
void FloppyImageRefuse(FloppyController *fdc, FloppyDevice *dev) {
  dev->result = FLOPPY_RESULT_ERROR;
  dev->changeState = FLOPPY_MEDIUM_NONE;
  fdc->status = FLOPPY_STATUS_REFUSED;
}

Bool FloppyImageClosed(const FloppyDevice *dev) {
  return dev->handle == NULL;
}

// Reads or writes the command's byte count at the drive's cylinder, head and
// sector; the transfer's result.
int32 FloppyImageTransfer(FloppyDevice *dev, Bool write, uint8 *buf, uint32 length) {
  // The position is worked out afresh for each command, so whatever an earlier transfer left there
  // has no influence.
  dev->position = FloppyLibSectorPosition(dev);
  return FloppyLibTransfer(dev, write, buf, length);
}

// Stores dev->result itself just for a closed drive. After a transfer the callback gets what the
// shared helpers left in that field.
void FloppyImageRead(FloppyController *fdc, FloppyCallback callback, void *data) {
  FloppyDevice *dev = FloppyLibSelected(fdc);
  dev->busy = TRUE;
  if (FloppyImageClosed(dev)) {
    FloppyLib_ResultNoData(fdc);
    fdc->status = FLOPPY_STATUS_RESULT;
    dev->result = FLOPPY_RESULT_ERROR;
  } else {
    // An oversized request is cut to the buffer's size, and the result bytes are then figured from
    // the cut count.
    uint32 count = fdc->byteCount <= FLOPPY_BUFFER_SIZE ? fdc->byteCount : FLOPPY_BUFFER_SIZE;
    Bool intoBuffer = fdc->direction == FLOPPY_DIR_READ;
    // A command whose direction is not a read still runs the transfer, but into a scratch buffer,
    // so that fdc->buffer keeps its contents.
    uint8 *scratch = intoBuffer ? NULL : static_cast<uint8 *>(FloppyLib_AllocAligned(count, 1));
    int32 result = FloppyImageTransfer(dev, FALSE, intoBuffer ? fdc->buffer : scratch, count);
    free(scratch);
    if (result < 0) {
      FloppyLib_ResultNoData(fdc);
      fdc->status = FLOPPY_STATUS_DATA;
    } else {
      // The result address advances by whole sectors: 1536 bytes count as 3.
      FloppyLibResultSuccess(fdc, count / FLOPPY_SECTOR_SIZE);
      fdc->status = intoBuffer ? FLOPPY_STATUS_DATA_KEPT : FLOPPY_STATUS_DATA;
    }
  }
  // Cleared before completion, so the callback finds the drive idle.
  dev->busy = FALSE;
  FloppyLibDone(callback, data, dev->result);
}

void FloppyImageWrite(FloppyController *fdc, FloppyCallback callback, void *data) {
  FloppyDevice *dev = FloppyLibSelected(fdc);
  dev->busy = TRUE;
  if (FloppyImageClosed(dev)) {
    Warning(FLOPPYIMAGE_LOG "Attempt to write w/floppy disabled (drive=%d).\n", (int)dev->unit);
    FloppyLib_ResultNoData(fdc);
    fdc->status = FLOPPY_STATUS_RESULT;
  } else if (dev->readOnly) {
    // Answered without a transfer, so a read-only image's file is not touched and the VM sees a
    // write-protected disk.
    FloppyLibResultWriteProtected(fdc);
    dev->result = FLOPPY_RESULT_ERROR;
    fdc->status = FLOPPY_STATUS_RESULT;
  } else {
    uint32 count = fdc->byteCount <= FLOPPY_BUFFER_SIZE ? fdc->byteCount : FLOPPY_BUFFER_SIZE;
    int32 result = FloppyImageTransfer(dev, TRUE, fdc->buffer, count);
    if (result < 0) {
      Warning(FLOPPYIMAGE_LOG "Write %d bytes returned error %d.\n", (int)count, (int)result);
      FloppyLib_ResultNoData(fdc);
      fdc->status = FLOPPY_STATUS_DATA;
    } else {
      FloppyLibResultSuccess(fdc, count / FLOPPY_SECTOR_SIZE);
      fdc->status = FLOPPY_STATUS_DATA_KEPT;
    }
  }
  dev->busy = FALSE;
  FloppyLibDone(callback, data, dev->result);
}

void FloppyImageSenseDriveStatus(FloppyController *fdc) {
  FloppyDevice *dev = FloppyLibSelected(fdc);
  // Status register 3: 0x28 for a writable image, with the write-protect bit 0x40 added for a
  // read-only one. The low three bits echo the command's head and drive, so cmd[1] = 5 on a
  // read-only image gives 0x6D.
  fdc->result[0] = (uint8)((dev->readOnly ? 0x68 : 0x28) | (fdc->cmd[1] & 7));
  dev->result = 0;
  fdc->status = FLOPPY_STATUS_RESULT;
}

void FloppyImageFormatTrack(FloppyController *fdc, FloppyCallback callback, void *data) {
  FloppyDevice *dev = FloppyLibSelected(fdc);
  dev->busy = TRUE;
  if (FloppyImageClosed(dev)) {
    Warning(FLOPPYIMAGE_LOG "Attempt to format w/floppy disabled (drive=%d).\n", (int)dev->unit);
    FloppyLib_ResultNoData(fdc);
  } else {
    // The track comes from the first sector ID in the data buffer, not from the drive's current
    // address. The 64-bit types make the product below 64 bits wide.
    uint64 cylinder = fdc->buffer[0];
    uint64 head = fdc->buffer[1];
    // Cylinder 2, head 1 on an 80/2/18 image gives (2 * 2 + 1) * 18 * 512 = 46080.
    dev->position = (cylinder * dev->heads + head) * dev->sectorsPerTrack * FLOPPY_SECTOR_SIZE;
    uint8 *fill = static_cast<uint8 *>(FloppyLib_AllocAligned(FLOPPY_SECTOR_SIZE, 1));
    memset(fill, fdc->cmd[5], FLOPPY_SECTOR_SIZE);
    Bool ok = TRUE;
    // The loop does not move dev->position; it relies on FloppyLibTransfer to advance it past each
    // sector written.
    for (uint32 s = 0; s < dev->sectorsPerTrack; s++) {
      int32 result = FloppyLibTransfer(dev, TRUE, fill, FLOPPY_SECTOR_SIZE);
      // A short write ends the format just as an error does. Sectors already filled stay filled.
      if (result != FLOPPY_SECTOR_SIZE) {
        Log(FLOPPYIMAGE_LOG "Format Write %s: %s\n",
            result == FLOPPY_RESULT_ERROR ? "failed" : "cancelled", FloppyLibErrorText(dev));
        FloppyLib_ResultNoData(fdc);
        ok = FALSE;
        break;
      }
    }
    free(fill);
    if (ok) {
      fdc->result[0] = (uint8)(fdc->cmd[1] & 7);
      fdc->result[1] = 0;
      fdc->result[2] = 0;
    }
  }
  fdc->status = FLOPPY_STATUS_RESULT;
  dev->busy = FALSE;
  FloppyLibDone(callback, data, dev->result);
}

void FloppyImagePassThrough(FloppyController *fdc, FloppyCallback callback, void *data) {
  FloppyDevice *dev = FloppyLibSelected(fdc);
  switch (fdc->cmd[0]) {
  case 0x4A: // READ ID
    // An image stores no sector IDs, so the answer is fixed whatever the position: head bit set in
    // the first byte, then cylinder 0, head 1, sector 6 and size code 2, which stands for 512
    // bytes. Drive 2 gets 0x06 as its first byte.
    fdc->result[0] = (uint8)((fdc->cmd[1] & 3) + 0x04);
    fdc->result[1] = 0;
    fdc->result[2] = 0;
    fdc->result[3] = 0;
    fdc->result[4] = 1;
    fdc->result[5] = 6;
    fdc->result[6] = 2;
    break;
  case 0x42: // READ TRACK
    // This status lasts just for the read, as FloppyImageRead replaces it on each of its paths. It
    // also completes the callback, hence the return instead of a break.
    fdc->status = FLOPPY_STATUS_READ_TRACK;
    FloppyImageRead(fdc, callback, data);
    return;
  default:
    Warning(FLOPPYIMAGE_LOG "PassThrough function not implemented 0x%X\n", (unsigned)fdc->cmd[0]);
    break;
  }
  fdc->status = FLOPPY_STATUS_RESULT;
  dev->result = 0;
  FloppyLibDone(callback, data, 0);
}

// Closing leaves the handle null, which sends later commands into their closed-drive branches.
void FloppyImageDisconnect(FloppyController *fdc) {
  FloppyDevice *dev = fdc->current;
  FloppyLibCloseHandle(dev);
  dev->changeState = FLOPPY_MEDIUM_NONE;
  dev->result = 0;
  fdc->status = FLOPPY_STATUS_CONNECTED;
}

// Opening leaves the state at changed; this acknowledges it.
void FloppyImageClearChange(FloppyController *fdc, FloppyCallback callback, void *data) {
  FloppyDevice *dev = fdc->current;
  dev->changeState = FLOPPY_MEDIUM_SAME;
  dev->result = 0;
  FloppyLibDone(callback, data, 0);
}

} // namespace

// The entries are positional and several handlers share one signature, so two swapped entries
// would still compile.
const FloppyOps floppyImageOps = {
    FloppyImageRead,        FloppyImageWrite,       FloppyImageSenseDriveStatus,
    FloppyImageFormatTrack, FloppyImagePassThrough, FloppyImageDisconnect,
    FloppyImageClearChange,
};

// The outputs are written only when TRUE is returned.
Bool FloppyImage_GeometryFromSize(uint32 sectors, uint32 *cylinders, uint32 *heads,
                                  uint32 *sectorsPerTrack) {
  // 80 cylinders times 2 heads make 160 tracks, so the quotient is the sectors per track: 3360 /
  // 160 = 21. The bounds admit 1440 to 5760 sectors.
  if (sectors % 160 == 0 && sectors / 160 >= 9 && sectors / 160 <= 36) {
    *cylinders = 80;
    *heads = 2;
    *sectorsPerTrack = sectors / 160;
    return TRUE;
  }
  for (const FloppyImageSize &s : floppyImageSizes) {
    if (s.sectors == sectors) {
      *cylinders = s.cylinders;
      *heads = s.heads;
      *sectorsPerTrack = s.sectorsPerTrack;
      return TRUE;
    }
  }
  return FALSE;
}

// Needs an open handle. FALSE means that the size could not be read, the path is no plain file or
// the size reaches 4 GiB; otherwise some geometry is set, if need be the default.
Bool FloppyImage_DetectGeometry(FloppyDevice *dev) {
  uint64 size = 0;
  if (dev->handle == NULL || !AIOMGR_SUCCEEDED(AIOMgr_GetSize(dev->handle, &size)) ||
      !File_IsFile(dev->path)) {
    Log(FLOPPYIMAGE_LOG "Device %s was wrongly loaded as image file.\n", dev->path);
    Log(FLOPPYIMAGE_LOG "Could not determine geometry of floppy.\n");
    return FALSE;
  }
  // Below this limit the casts of the size and of the sector count to 32 bits lose nothing.
  if (size >= 0x100000000ull) {
    Log(FLOPPYIMAGE_LOG "Invalid floppy size, cannot deal with 64bit arithmetic.\n");
    Log(FLOPPYIMAGE_LOG "Could not determine geometry of floppy.\n");
    return FALSE;
  }
  // Keeps the exact byte count: 1474561 stays as it is, while the sector count below rounds up to
  // 2881.
  dev->imageSize = size;
  // Zero needs its own test because it divides evenly.
  if (size == 0 || size % FLOPPY_SECTOR_SIZE != 0) {
    Log(FLOPPYIMAGE_LOG "Image of size (%u) is not sector aligned. Read and writes will be "
                        "zero-padded.\n",
        (unsigned)size);
  }
  uint32 sectors = (uint32)((size + FLOPPY_SECTOR_SIZE - 1) / FLOPPY_SECTOR_SIZE);
  // Comes before the boot sector is read, so the option overrides even a valid one.
  if (Config_GetBool(FALSE, "floppy.force144mb")) {
    Log(FLOPPYIMAGE_LOG "Enforcing 1.44MB floppy geometry from config option.\n");
    FloppyImageDefaultGeometry(dev);
    return TRUE;
  }
  dev->position = 0;
  uint8 *boot = static_cast<uint8 *>(FloppyLib_AllocAligned(FLOPPY_SECTOR_SIZE, 1));
  int32 got = FloppyLibTransfer(dev, FALSE, boot, FLOPPY_SECTOR_SIZE);
  // The boot sector tests read up to offset 511, so a short read must not reach them.
  Bool found = got == FLOPPY_SECTOR_SIZE && FloppyImageBootGeometry(dev, boot, sectors);
  free(boot);
  // The read moved the position; it goes back to the start whether or not a geometry was found.
  dev->position = 0;
  if (found) {
    return TRUE;
  }
  uint32 c, h, s;
  if (FloppyImage_GeometryFromSize(sectors, &c, &h, &s)) {
    dev->cylinders = c;
    dev->heads = h;
    dev->sectorsPerTrack = s;
    Log(FLOPPYIMAGE_LOG "Floppy geometry %u/%u/%u detected from image size.\n", c, h, s);
    return TRUE;
  }
  Log(FLOPPYIMAGE_LOG "Could not detect floppy geometry from image file.\n");
  FloppyImageDefaultGeometry(dev);
  return TRUE;
}

void FloppyImage_Open(FloppyController *fdc) {
  FloppyDevice *dev = fdc->current;
  dev->busy = TRUE;
  dev->ops = &floppyImageOps;
  snprintf(dev->kind, sizeof dev->kind, "%s", "file");
  // The tests run from missing to unreadable to not a plain file, so the message names the first
  // cause. A directory passes the first two and stops at the third.
  if (!File_Exists(dev->path)) {
    Msg_Append(MSG_MAGIC "(msg.floppyImage.nofile)Floppy \"%s\" does not exist.\n", dev->path);
    FloppyImageRefuse(fdc, dev);
  } else if (FileIO_Access(dev->path, FILEIO_ACCESS_READ) != FILEIO_SUCCESS) {
    Msg_Append(MSG_MAGIC "(msg.floppyImage.cantRead)Floppy \"%s\" is not readable.\n", dev->path);
    FloppyImageRefuse(fdc, dev);
  } else if (!File_IsFile(dev->path)) {
    Msg_Append(MSG_MAGIC "(msg.floppyImage.notImage)File \"%s\" does not appear to be a "
                         "floppy image.\n",
               dev->path);
    FloppyImageRefuse(fdc, dev);
  } else {
    dev->readOnly = FALSE;
    int32 result = FloppyLibOpenHandle(dev, AccessRead | AccessWrite, OpenExisting,
                                       FLOPPY_BACKEND_IMAGE);
    // Only a general error leads to the read-only attempt; another negative result goes straight
    // to the failure branch. The flag set here is what makes later writes answer as
    // write-protected.
    if (result == FLOPPY_RESULT_ERROR) {
      result = FloppyLibOpenHandle(dev, AccessRead, OpenExisting, FLOPPY_BACKEND_IMAGE);
      dev->readOnly = TRUE;
    }
    if (result < 0) {
      Msg_Post(MSG_WARNING, MSG_MAGIC "(msg.floppyImage.cantOpen)Cannot open floppy image %s: %s\n",
               dev->path, FloppyLibErrorText(dev));
      Log(FLOPPYIMAGE_LOG "Connect error: %s will be disconnected.\n", dev->path);
      dev->changeState = FLOPPY_MEDIUM_NONE;
      fdc->status = FLOPPY_STATUS_BUSY;
    } else if (!FloppyImage_DetectGeometry(dev)) {
      Msg_Append(MSG_MAGIC "(msg.floppyImage.badSize)Floppy \"%s\" has an illegal size.\n",
                 dev->path);
      // Detection can fail with the handle open, and FloppyImageRefuse does not close it.
      FloppyLibCloseHandle(dev);
      FloppyImageRefuse(fdc, dev);
    } else {
      dev->result = 0;
      fdc->status = FLOPPY_STATUS_CONNECTED;
      dev->changeState = FLOPPY_MEDIUM_CHANGED;
    }
  }
  dev->busy = FALSE;
}
