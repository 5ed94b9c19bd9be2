// Host floppy drives as drive units: reads and writes go through the I/O
// manager in whole sectors, everything else the VM's controller asks goes to the
// host's controller as a raw command of the Linux floppy driver. The driver's
// disk generation tells when the medium changed; the node is then reopened.
// Every open and driver request runs with the process's own rights.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/fd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/file/fileIO.h"
#include "lib/floppylib/floppylib.h"
#include "lib/floppylib/floppylibInt.h"
#include "lib/hostdeviceinfo/hostDeviceNode.h"
#include "lib/misc/errnoString.h"
#include "lib/user/config.h"
#include "lib/user/hostinfo.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

// Backs a drive with a floppy node of the host. Opening validates the node, takes a handle, has
// the drive checked and records a disk generation; later media checks compare against it and
// reopen the node when it differs. Reads and writes run that check first where the kernel version
// calls for it, then transfer at a position derived from the geometry. Pass-through and format
// send the controller's command bytes as raw commands. Which record layout those need is found by
// trial and kept in one variable for the whole process.
#define FLOPPYLINUX_LOG "FLOPPYLIB-LINUX: "

// Drive state bits of the driver.
#define FLOPPYLINUX_VERIFY 0x02
// With either neighbouring bit set, this one makes the media check flush and read before it trusts
// the generation. The writable bit matters just for the drive status.
#define FLOPPYLINUX_NEW_CHANGE 0x04
#define FLOPPYLINUX_CHANGED 0x10
#define FLOPPYLINUX_WRITABLE 0x20

// How often an interrupted raw command is issued again, 100 microseconds apart.
#define FLOPPYLINUX_EINTR_RETRIES 1000

// The alternative raw-command record: 104 bytes, zero-filled.
#define FLOPPYLINUX_ALT_SIZE 104
// Byte offsets into the record. The data pointer, the link and the length each take eight bytes,
// whatever their width in this process.
#define FLOPPYLINUX_ALT_FLAGS 0
#define FLOPPYLINUX_ALT_DATA 8
#define FLOPPYLINUX_ALT_NEXT 24
#define FLOPPYLINUX_ALT_LENGTH 32
#define FLOPPYLINUX_ALT_RATE 52
#define FLOPPYLINUX_ALT_REPLY_COUNT 70
#define FLOPPYLINUX_ALT_REPLY 71
// 104 - 52 = 52, so the tail runs to the end of the record and includes the reply count and the
// reply.
#define FLOPPYLINUX_ALT_TAIL 52 // bytes from the rate on

namespace {

// 0 not known yet, 1 this process's layout, 2 the alternative.
int floppyLinuxRawLayout = 0;

// Shared by the first open and the reopen after a disk change. Non-blocking lets the driver open
// the node with no disk in the drive.
const uint32 floppyLinuxOpenAccess = AccessRead | AccessWrite | AccessExclusive | AccessNonBlocking;

// The error number counts only together with the general error result, so a cancelled request or a
// number left by an earlier one does not match.
Bool FloppyLinuxFailedWith(const FloppyDevice *dev, int32 result, int err) {
  return result == FLOPPY_RESULT_ERROR && dev->errorDetail == err;
}

// The drive state: FDPOLLDRVSTAT, or FDGETDRVSTAT when the poll was interrupted.
// The last request's result.
int32 FloppyLinuxDriveState(FloppyDevice *dev, struct floppy_drive_struct *state, Bool *second) {
  // Cleared first, so the fields are defined even when both requests fail.
  memset(state, 0, sizeof *state);
  *second = FALSE;
  int32 r = FloppyLibIoctl(dev, FDPOLLDRVSTAT, state);
  // The poll goes to the drive and can be interrupted; the second request returns the state the
  // driver already holds. The flag lets the caller word its warning by which request failed last.
  if (FloppyLinuxFailedWith(dev, r, EINTR)) {
    *second = TRUE;
    r = FloppyLibIoctl(dev, FDGETDRVSTAT, state);
  }
  return r;
}

void FloppyLinuxGeometry(FloppyDevice *dev) {
  struct floppy_struct prm;
  memset(&prm, 0, sizeof prm);
  // The three fields are filled on both paths, since positions are computed from them. Without an
  // answer from the driver the drive counts as 80/2/18.
  if (FloppyLibIoctl(dev, FDGETPRM, &prm) < 0) {
    Warning(FLOPPYLINUX_LOG "Failed to detect Geometry: '%s' \n", FloppyLibErrorText(dev));
    dev->cylinders = 80;
    dev->heads = 2;
    dev->sectorsPerTrack = 18;
    return;
  }
  Log(FLOPPYLINUX_LOG "Detected Geometry: %d Sect/Track, %d Tracks, %d Heads\n", (int)prm.sect,
      (int)prm.track, (int)prm.head);
  dev->sectorsPerTrack = prm.sect;
  dev->cylinders = prm.track;
  dev->heads = prm.head;
}

// The node's status: a block device whose minor number selects the node that
// detects the format by itself. The drive number, or -1.
int FloppyLinuxValidate(const FloppyDevice *dev) {
  struct stat st;
  // The path is examined before the node is opened, so a wrong path costs no handle.
  if (HostDeviceNode_Stat(dev->path, &st) != 0) {
    Log(FLOPPYLINUX_LOG "Cannot validate floppy device %s: %s.\n", dev->path, LastErrnoString());
    return -1;
  }
  if (!S_ISBLK(st.st_mode)) {
    Log(FLOPPYLINUX_LOG "Device %s is not a block device.\n", dev->path);
    return -1;
  }
  unsigned minor = HostDeviceNode_Minor(st.st_rdev);
  // Bits 2 to 6 of the minor number select a fixed format. Minor 1 passes as drive 1; minor 8 has
  // bit 3 set and is turned away.
  if ((minor & 0x7C) != 0) {
    Log(FLOPPYLINUX_LOG "Device %s does not support direct access.\n", dev->path);
    return -1;
  }
  return (int)(minor & 3);
}

Bool FloppyLinuxCheckDrive(FloppyDevice *dev, int drive) {
  int32 r = FloppyLibIoctl(dev, FDRESET, NULL);
  if (r < 0) {
    Log(FLOPPYLINUX_LOG "FDC reset on %s failed: %s\n", dev->path, FloppyLibErrorText(dev));
  }
  // The option accepts the drive even after a failed reset, which is why r is judged only below.
  if (Config_GetBool(FALSE, "floppy.allowInvalid")) {
    Log(FLOPPYLINUX_LOG "Floppy drive %s is not checked.\n", dev->path);
    return TRUE;
  }
  if (r < 0) {
    return FALSE;
  }
  struct floppy_raw_cmd raw;
  // Command 0x07 with the drive number is recalibrate: it moves the heads to track 0. On the first
  // open it also serves as the trial that finds the record layout.
  memset(&raw, 0, sizeof raw);
  raw.flags = FD_RAW_INTR | FD_RAW_STOP_IF_FAILURE;
  raw.cmd_count = 2;
  raw.cmd[0] = 0x07;
  raw.cmd[1] = (unsigned char)drive;
  FloppyLinux_RawCommand(dev, &raw, NULL, NULL);
  // The raw command returns nothing; its outcome is in dev->result.
  if (dev->result < 0) {
    Log(FLOPPYLINUX_LOG "Cannot determine status of %s: %s.\n", dev->path, FloppyLibErrorText(dev));
    return FALSE;
  }
  // Bit 0x10 of the first reply byte is the equipment check: no track 0 signal came back, so
  // nothing answers at this number. The reply count is tested first, since an empty reply says
  // nothing.
  if (raw.reply_count >= 1 && (raw.reply[0] & 0x10) != 0) {
    Log(FLOPPYLINUX_LOG "There is no physical drive %s.\n", dev->path);
    return FALSE;
  }
  return TRUE;
}

int32 FloppyLinuxOpenHandle(FloppyDevice *dev) {
  return FloppyLibOpenHandle(dev, floppyLinuxOpenAccess, OpenExisting, FLOPPY_BACKEND_HOST);
}

// Kernels before 3.3 are asked nothing before a read or a write.
Bool FloppyLinuxChecksMedium(void) {
  return !(Hostinfo_OSVersion(0) < 3 && Hostinfo_OSVersion(1) < 3);
}

// The media-change check as read and write see it: negative when the drive is
// no longer usable.
int FloppyLinuxCheckBeforeIO(FloppyDevice *dev) {
  if (!FloppyLinuxChecksMedium()) {
    return 0;
  }
  // The answer 3, which a failed reopen gives, becomes -1; other answers pass through. The null
  // callback keeps the check from completing the VM's command early.
  int r = FloppyLinux_MediaChanged(dev, NULL, NULL);
  return r == 3 ? -1 : r;
}

// Whether the drive can take a transfer: it is open and the check of its medium
// did not fail. When it cannot, the VM gets the no-data result.
Bool FloppyLinuxReadyForTransfer(FloppyController *fdc, FloppyDevice *dev, Bool write) {
  // The handle is tested first, because the media check sends requests through it.
  if (dev->handle == NULL) {
    if (write) {
      Warning(FLOPPYLINUX_LOG "Attempt to write w/floppy disabled (drive=%d).\n", (int)dev->unit);
    } else {
      Warning(FLOPPYLINUX_LOG "Attempt to read w/floppy disabled (drive=%d.\n", (int)dev->unit);
    }
  } else if (FloppyLinuxCheckBeforeIO(dev) >= 0) {
    return TRUE;
  }
  // The whole failure answer is set here, so read and write can go straight to their common
  // completion.
  FloppyLib_ResultNoData(fdc);
  fdc->status = FLOPPY_STATUS_RESULT;
  dev->result = FLOPPY_RESULT_ERROR;
  return FALSE;
}

void FloppyLinuxRead(FloppyController *fdc, FloppyCallback callback, void *data) {
  FloppyDevice *dev = FloppyLibSelected(fdc);
  dev->busy = TRUE;
  if (FloppyLinuxReadyForTransfer(fdc, dev, FALSE)) {
    uint32 count = fdc->byteCount <= FLOPPY_BUFFER_SIZE ? fdc->byteCount : FLOPPY_BUFFER_SIZE;
    Bool intoBuffer = fdc->direction == FLOPPY_DIR_READ;
    uint8 *scratch = intoBuffer
                         ? NULL
                         : static_cast<uint8 *>(FloppyLib_AllocAligned(FLOPPY_BUFFER_SIZE, 1));
    // Must come after the media check, which on a new disk rewrites the geometry and sets the
    // position to 0.
    dev->position = FloppyLibSectorPosition(dev);
    int32 result = FloppyLibTransfer(dev, FALSE, intoBuffer ? fdc->buffer : scratch, count);
    free(scratch);
    // Anything but the full count is a failure. A short count, say 512 of 1024, is replaced by the
    // error result so that the callback does not take it for success.
    if (result != (int32)count) {
      dev->result = result < 0 ? result : FLOPPY_RESULT_ERROR;
      FloppyLib_ResultNoData(fdc);
      fdc->status = FLOPPY_STATUS_DATA;
    } else {
      FloppyLibResultSuccess(fdc, count / FLOPPY_SECTOR_SIZE);
      fdc->status = intoBuffer ? FLOPPY_STATUS_DATA_KEPT : FLOPPY_STATUS_DATA;
    }
  }
  dev->busy = FALSE;
  FloppyLibDone(callback, data, dev->result);
}

void FloppyLinuxWrite(FloppyController *fdc, FloppyCallback callback, void *data) {
  FloppyDevice *dev = FloppyLibSelected(fdc);
  dev->busy = TRUE;
  if (FloppyLinuxReadyForTransfer(fdc, dev, TRUE)) {
    uint32 count = fdc->byteCount <= FLOPPY_BUFFER_SIZE ? fdc->byteCount : FLOPPY_BUFFER_SIZE;
    // Computed after the check, as in the read, so that a disk just exchanged is addressed by its
    // own geometry.
    dev->position = FloppyLibSectorPosition(dev);
    int32 result = FloppyLibTransfer(dev, TRUE, fdc->buffer, count);
    // A read-only disk gets the write-protect answer, which the VM can tell from a failed
    // transfer.
    if (FloppyLinuxFailedWith(dev, result, EROFS)) {
      Warning(FLOPPYLINUX_LOG "Attempt to write to read-only disk.\n");
      FloppyLibResultWriteProtected(fdc);
    } else if (result < 0) {
      Warning(FLOPPYLINUX_LOG "Write failed: %s\n", FloppyLibErrorText(dev));
      FloppyLib_ResultNoData(fdc);
    } else {
      FloppyLibResultSuccess(fdc, count / FLOPPY_SECTOR_SIZE);
    }
    // The same status for all three outcomes; the result bytes tell them apart.
    fdc->status = FLOPPY_STATUS_DATA;
  }
  dev->busy = FALSE;
  FloppyLibDone(callback, data, dev->result);
}

void FloppyLinuxSenseDriveStatus(FloppyController *fdc) {
  FloppyDevice *dev = FloppyLibSelected(fdc);
  uint8 select = (uint8)(fdc->cmd[1] & 7);
  // Set before the early returns, since each of them leaves a result byte to fetch.
  fdc->status = FLOPPY_STATUS_RESULT;
  if (dev->handle == NULL) {
    Warning(FLOPPYLINUX_LOG "Attempt to get drive status w/floppy disabled\n");
    // A closed drive answers as write-protected: drive 1 on head 0 gives 0x69.
    fdc->result[0] = (uint8)(0x68 | select);
    return;
  }
  struct floppy_drive_struct state;
  Bool second;
  if (FloppyLinuxDriveState(dev, &state, &second) < 0) {
    // Without a state the drive answers as one that may not be written.
    Warning(FLOPPYLINUX_LOG "Get & Poll Stats ioctls failed: %s\n", FloppyLibErrorText(dev));
    fdc->result[0] = (uint8)(0x68 | select);
    return;
  }
  // A writable disk gives 0x28, any other 0x68. Head and drive from the command fill the low bits,
  // so drive 1 reads 0x29.
  fdc->result[0] = (uint8)(((state.flags & FLOPPYLINUX_WRITABLE) ? 0x28 : 0x68) | select);
}

void FloppyLinuxPassThrough(FloppyController *fdc, FloppyCallback callback, void *data) {
  // The mask keeps the index within four drives.
  FloppyDevice *dev = &fdc->drives[fdc->unit & 3];
  FloppyCmdDesc *desc = fdc->desc;
  dev->busy = TRUE;
  uint32 status = FLOPPY_STATUS_RESULT;
  // The descriptor supplies the command's length and takes the reply's, so nothing can be sent
  // without it.
  if (dev->handle == NULL || desc == NULL) {
    Warning(FLOPPYLINUX_LOG "Attempt to Passthrough w/floppy disabled.\n");
    // 0x80 is the controller's invalid-command code, a reply of a single byte.
    fdc->result[0] = 0x80;
    if (desc != NULL) {
      desc->resultLen = 1;
    }
    fdc->status = status;
    dev->result = FLOPPY_RESULT_ERROR;
    dev->busy = FALSE;
    FloppyLibDone(callback, data, dev->result);
    return;
  }
  struct floppy_raw_cmd raw;
  memset(&raw, 0, sizeof raw);
  raw.flags = fdc->rawFlags;
  raw.data = fdc->buffer;
  // Cut to the buffer, since the driver moves this many bytes to or from fdc->buffer.
  raw.length = fdc->byteCount <= FLOPPY_BUFFER_SIZE ? fdc->byteCount : FLOPPY_BUFFER_SIZE;
  raw.track = (int)dev->cylinder;
  // Limits the copy to what the record's command array holds.
  raw.cmd_count = desc->cmdLen <= FD_RAW_CMD_SIZE ? desc->cmdLen : FD_RAW_CMD_SIZE;
  memcpy(raw.cmd, fdc->cmd, raw.cmd_count);
  // Only an interrupted command is repeated: one first try and up to 1000 more, which adds at
  // least a tenth of a second of waiting before the interruption counts as the result.
  for (int attempt = 0;; attempt++) {
    FloppyLinux_RawCommand(dev, &raw, NULL, NULL);
    if (!FloppyLinuxFailedWith(dev, dev->result, EINTR) || attempt >= FLOPPYLINUX_EINTR_RETRIES) {
      break;
    }
    usleep(100);
  }
  int major = Hostinfo_OSVersion(0);
  int minor = Hostinfo_OSVersion(1);
  // Versions up to 2.1 draw floppy memory from a small pool, so running out there ends the
  // connection. Elsewhere the same error is an ordinary failure.
  if (FloppyLinuxFailedWith(dev, dev->result, ENOMEM) &&
      (major <= 1 || (major == 2 && minor <= 1))) {
    Msg_Post(MSG_ERROR,
             MSG_MAGIC "(msg.floppy.noDMA)Your kernel has run out of available memory for floppy "
                       "disk operations (which require memory from a limited special pool in "
                       "pre-2.2.x kernels). The virtual floppy drive will be disconnected.\n");
    // Only the status differs; the failure branch below still supplies the result byte.
    status = FLOPPY_STATUS_DISCONNECT;
  }
  if (dev->result < 0) {
    Warning(FLOPPYLINUX_LOG "FDRAWCMD ioctl on drive %s %s: %s\n", dev->path,
            dev->result == FLOPPY_RESULT_ERROR ? "failed" : "cancelled", FloppyLibErrorText(dev));
    fdc->result[0] = 0x80;
    desc->resultLen = 1;
  } else {
    // The count comes from the driver's record, so it is limited before it sizes a copy.
    unsigned count = raw.reply_count <= FD_RAW_REPLY_SIZE ? raw.reply_count : FD_RAW_REPLY_SIZE;
    if (count >= 1 && raw.reply[0] >= 0x40) {
      Bool abnormal = (raw.reply[0] & 0xC0) == 0x40;
      // In the second reply byte 0x80 is end of cylinder and 0x10 an overrun; 0x04, no data, is
      // accepted just for the read data command, opcode 6 in the low five bits.
      Bool dmaLike = (count >= 2 && (raw.reply[1] == 0x80 || raw.reply[1] == 0x10)) ||
                     (count >= 3 && (fdc->cmd[0] & 0x1F) == 6 && raw.reply[1] == 0x04);
      if (abnormal && dmaLike) {
        Warning(FLOPPYLINUX_LOG "Either error or host isn't using Floppy DMA\n");
        // Turns the reply into a normal end: 44 80 becomes 04 00, with head and drive kept. The
        // third byte stays as the host gave it.
        raw.reply[0] &= 0x3F;
        raw.reply[1] = 0;
      } else {
        Warning(FLOPPYLINUX_LOG "Error detected, this is normal if booting linux off a floppy\n");
      }
    }
    memcpy(fdc->result, raw.reply, count);
    desc->resultLen = (uint8)count;
  }
  fdc->status = status;
  dev->busy = FALSE;
  FloppyLibDone(callback, data, dev->result);
}

// Needs no track arithmetic: the command bytes and the sector IDs in fdc->buffer go to the host's
// controller as they are.
void FloppyLinuxFormatTrack(FloppyController *fdc, FloppyCallback callback, void *data) {
  FloppyLinuxPassThrough(fdc, callback, data);
}

void FloppyLinuxDisconnect(FloppyController *fdc) {
  FloppyDevice *dev = fdc->current;
  // A second disconnect returns with the status and the medium state unchanged.
  if (!dev->connected) {
    Warning(FLOPPYLINUX_LOG "Trying to disconnect floppy that is already disconnected\n");
    return;
  }
  FloppyLibCloseHandle(dev);
  dev->changeState = FLOPPY_MEDIUM_NONE;
  fdc->status = FLOPPY_STATUS_CONNECTED;
}

void FloppyLinuxClearChange(FloppyController *fdc, FloppyCallback callback, void *data) {
  FloppyDevice *dev = fdc->current;
  if (dev->handle != NULL) {
    // Called without a callback, so the command completes once, below. The check's answer itself
    // becomes the result.
    dev->result = FloppyLinux_MediaChanged(dev, NULL, NULL);
  } else {
    Warning(FLOPPYLINUX_LOG "Attempt to DIR w/floppy disabled. (drive=%d)\n", (int)dev->unit);
    dev->changeState = FLOPPY_MEDIUM_NONE;
    dev->result = FLOPPY_MEDIUM_NONE;
  }
  FloppyLibDone(callback, data, dev->result);
}

// FDRAWCMD in the alternative layout; on success the flags, the length and the
// reply go back into the record.
int32 FloppyLinuxRawAlternative(FloppyDevice *dev, struct floppy_raw_cmd *raw) {
  // Starts out zeroed, because the fields set below leave gaps between them.
  uint8 alt[FLOPPYLINUX_ALT_SIZE];
  memset(alt, 0, sizeof alt);
  // The values go through variables of fixed width, since a pointer or a long may be narrower in
  // this process than in the record.
  uint32 flags = raw->flags;
  uint64 data = (uint64)(uintptr_t)raw->data;
  uint64 next = ~(uint64)0;
  uint64 length = (uint64)raw->length;
  memcpy(alt + FLOPPYLINUX_ALT_FLAGS, &flags, 4);
  memcpy(alt + FLOPPYLINUX_ALT_DATA, &data, 8);
  memcpy(alt + FLOPPYLINUX_ALT_NEXT, &next, 8);
  memcpy(alt + FLOPPYLINUX_ALT_LENGTH, &length, 8);
  // From the rate on, both layouts agree byte for byte, so that part is copied in one piece.
  memcpy(alt + FLOPPYLINUX_ALT_RATE, &raw->rate, FLOPPYLINUX_ALT_TAIL);
  int32 r = FloppyLibIoctl(dev, FDRAWCMD, alt);
  // The caller's record changes only on success, so a failed attempt leaves its command as it was.
  if (r >= 0) {
    memcpy(&flags, alt + FLOPPYLINUX_ALT_FLAGS, 4);
    memcpy(&length, alt + FLOPPYLINUX_ALT_LENGTH, 8);
    raw->flags = flags;
    raw->length = (long)length;
    raw->reply_count = alt[FLOPPYLINUX_ALT_REPLY_COUNT];
    memcpy(raw->reply, alt + FLOPPYLINUX_ALT_REPLY, FD_RAW_REPLY_SIZE);
  }
  return r;
}

} // namespace

// Guards the 52-byte copy that starts at raw->rate against reading beyond the record.
static_assert(offsetof(struct floppy_raw_cmd, rate) + FLOPPYLINUX_ALT_TAIL <=
                  sizeof(struct floppy_raw_cmd),
              "the raw command record ends after its reply");

const FloppyOps floppyLinuxOps = {
    FloppyLinuxRead,        FloppyLinuxWrite,       FloppyLinuxSenseDriveStatus,
    FloppyLinuxFormatTrack, FloppyLinuxPassThrough, FloppyLinuxDisconnect,
    FloppyLinuxClearChange,
};

// One variable serves all drives, so after this the next raw command on any of them tries the
// layouts again.
void FloppyLinuxResetLayout(void) {
  floppyLinuxRawLayout = 0;
}

int FloppyLinuxInt_RawLayout(void) {
  return floppyLinuxRawLayout;
}

// rawCmd must point to a struct floppy_raw_cmd, which also receives the reply. With no layout
// known yet, the process's own is tried first.
void FloppyLinux_RawCommand(FloppyDevice *dev, void *rawCmd, FloppyCallback callback, void *data) {
  struct floppy_raw_cmd *raw = static_cast<struct floppy_raw_cmd *>(rawCmd);
  int32 r;
  switch (floppyLinuxRawLayout) {
  case 1:
    r = FloppyLibIoctl(dev, FDRAWCMD, raw);
    break;
  case 2:
    r = FloppyLinuxRawAlternative(dev, raw);
    break;
  default:
    raw->reply[6] = 0xFF;
    r = FloppyLibIoctl(dev, FDRAWCMD, raw);
    if (r >= 0) {
      floppyLinuxRawLayout = 1;
    } else if (FloppyLinuxFailedWith(dev, r, EINVAL)) {
      r = FloppyLinuxRawAlternative(dev, raw);
      if (r >= 0) {
        floppyLinuxRawLayout = 2;
      }
    }
    break;
  }
  // Callers that pass no callback read the outcome here.
  dev->result = r;
  FloppyLibDone(callback, data, r);
}

// Answers 0 for the same disk, 1 for a changed one, 3 when the node could not be reopened and
// FLOPPY_MEDIUM_NONE when no verdict was reached. The callback gets the same value on each path.
int FloppyLinux_MediaChanged(FloppyDevice *dev, FloppyCallback callback, void *data) {
  int answer = FLOPPY_MEDIUM_NONE;
  struct floppy_drive_struct state;
  Bool second = FALSE;
  int32 r = FloppyLinuxDriveState(dev, &state, &second);
  if (r < 0) {
    if (!second) {
      Warning(FLOPPYLINUX_LOG "MediaChanged: FDPOLLDRVSTAT failed: %s num=%d aioHandle=%p "
                              "present=%d\n",
              FloppyLibErrorText(dev), (int)dev->unit, (void *)dev->handle, (int)dev->present);
    } else {
      Warning(FLOPPYLINUX_LOG "MediaChanged: Get & Poll Stats ioctls failed, error %d: %s\n",
              (int)r, FloppyLibErrorText(dev));
    }
    FloppyLibDone(callback, data, answer);
    return answer; // the check could not run
  }
  // A working copy, because the read below may raise it past the state just fetched.
  int32 generation = state.generation;
  if ((state.flags & (FLOPPYLINUX_VERIFY | FLOPPYLINUX_NEW_CHANGE | FLOPPYLINUX_CHANGED)) != 0) {
    // Drops what the driver buffered from the former disk, so the read below has to reach the
    // drive.
    r = FloppyLibIoctl(dev, FDFLUSH, NULL);
    if (r < 0) {
      Warning(FLOPPYLINUX_LOG "MediaChanged: FDFLUSH %s: %s num=%d aioHandle=%p present=%d\n",
              r == FLOPPY_RESULT_ERROR ? "failed" : "cancelled", FloppyLibErrorText(dev),
              (int)dev->unit, (void *)dev->handle, (int)dev->present);
      // A general error does not end the check, as the read can still tell whether a disk is
      // there. A cancelled flush does.
      if (r != FLOPPY_RESULT_ERROR) {
        FloppyLibDone(callback, data, answer);
        return answer;
      }
    }
    uint8 one[1];
    r = FloppyLibTransfer(dev, FALSE, one, 1);
    if (r == 1) {
      // The state was fetched before this read made the driver take note of the disk, so the new
      // count is made up by hand: 4 becomes 5.
      generation++;
    } else {
      // Only a general error marks the drive as empty; other outcomes leave the medium state as it
      // was.
      if (r == FLOPPY_RESULT_ERROR) {
        dev->changeState = FLOPPY_MEDIUM_NONE;
      }
      FloppyLibDone(callback, data, answer);
      return answer;
    }
  }
  if (generation == dev->generation) {
    dev->changeState = FLOPPY_MEDIUM_SAME;
    answer = 0;
  } else if (dev->generation + generation == 0) {
    // Opening stores the count negated when the disk was not yet verified. A stored -4 against 4
    // adds up to 0: the disk is new to the VM, but the node need not be reopened.
    dev->changeState = FLOPPY_MEDIUM_CHANGED;
    answer = 1;
  } else {
    // Asked through the old handle, before it is closed.
    FloppyLinuxGeometry(dev);
    dev->position = 0;
    // Stored before the reopen, so the next check compares with the disk found now.
    dev->generation = generation;
    FloppyLibCloseHandle(dev);
    // This short-lived open leaves out the non-blocking flag that the lasting one carries. Its
    // failure is not reported, since the open below decides.
    if (FloppyLibOpenHandle(dev, AccessRead, OpenExisting, FLOPPY_BACKEND_HOST) >= 0) {
      FloppyLibCloseHandle(dev);
    }
    if (FloppyLinuxOpenHandle(dev) >= 0) {
      dev->changeState = FLOPPY_MEDIUM_CHANGED;
      answer = 1;
    } else {
      dev->changeState = FLOPPY_MEDIUM_NONE;
      // FloppyLinuxCheckBeforeIO turns this value into a failed transfer.
      answer = 3;
      Msg_Post(MSG_ERROR,
               MSG_MAGIC "(msg.floppy.reopenFail)Can not reopen the floppy device \"%s\". The "
                         "virtual floppy drive will be disconnected.\n",
               dev->path);
    }
  }
  FloppyLibDone(callback, data, answer);
  return answer;
}

void FloppyLinux_Open(FloppyController *fdc) {
  FloppyDevice *dev = fdc->current;
  dev->busy = TRUE;
  snprintf(dev->kind, sizeof dev->kind, "%s", "device");
  // Precedes the ops assignment, so a path that is no usable floppy node leaves the device's
  // handlers as they were.
  int drive = FloppyLinuxValidate(dev);
  if (drive < 0) {
    fdc->status = FLOPPY_STATUS_NO_DRIVE;
    dev->busy = FALSE;
    return;
  }
  dev->ops = &floppyLinuxOps;
  int32 r = FloppyLinuxOpenHandle(dev);
  if (r < 0) {
    // A node held by someone else is reported as busy, apart from other failures, so the caller
    // can tell the two.
    fdc->status = FloppyLinuxFailedWith(dev, r, EBUSY) ? FLOPPY_STATUS_BUSY : FLOPPY_STATUS_REFUSED;
    dev->busy = FALSE;
    return;
  }
  uint32 status = FLOPPY_STATUS_CONNECTED;
  struct floppy_drive_struct state;
  memset(&state, 0, sizeof state);
  // Takes the driver's 16-byte name of the drive type. The name may fill the array without a
  // terminator, hence the bounded length before the search for "null".
  char name[16];
  memset(name, 0, sizeof name);
  if (!FloppyLinuxCheckDrive(dev, drive)) {
    status = FLOPPY_STATUS_NO_DRIVE;
  } else if (FloppyLibIoctl(dev, FDPOLLDRVSTAT, &state) < 0) {
    Log(FLOPPYLINUX_LOG "Bogus floppy drive file %s. (%s)\n", dev->path, FloppyLibErrorText(dev));
    status = FLOPPY_STATUS_NO_DRIVE;
  } else if (FloppyLibIoctl(dev, FDGETDRVTYP, name) < 0 || name[0] == '\0' ||
             strstr(std::string(name, strnlen(name, sizeof name)).c_str(), "null") != NULL) {
    Log(FLOPPYLINUX_LOG "floppy drive '%s' does not exist.\n", dev->path);
    status = FLOPPY_STATUS_NO_DRIVE;
  }
  if (status != FLOPPY_STATUS_CONNECTED) {
    // The three checks above run on the open handle, so each failure has to give it back here.
    FloppyLibCloseHandle(dev);
    fdc->status = status;
    dev->busy = FALSE;
    return;
  }
  if ((state.flags & (FLOPPYLINUX_VERIFY | FLOPPYLINUX_NEW_CHANGE)) != 0) {
    // The disk is not verified yet, so neither it nor its geometry is read. The minus sign records
    // that: 4 is kept as -4, which the media check recognises.
    dev->generation = -state.generation;
  } else {
    uint8 one[1];
    dev->position = 0;
    // One byte is enough to learn whether a readable disk is in the drive.
    r = FloppyLibTransfer(dev, FALSE, one, 1);
    if (r != 1) {
      if (r == FLOPPY_RESULT_ERROR) {
        Log(FLOPPYLINUX_LOG "Disk supposedly present, read %d bytes: '%s'!\n", 1,
            FloppyLibErrorText(dev));
      } else {
        Log(FLOPPYLINUX_LOG "Disk supposedly present, read %d bytesreturned %d!\n", 1, (int)r);
      }
      // An empty drive still connects. Generation 0 and the start position are what later checks
      // begin from.
      dev->generation = 0;
      dev->position = 0;
      fdc->status = FLOPPY_STATUS_CONNECTED;
      dev->busy = FALSE;
      return;
    }
    // With the changed bit set, the read just made counts as a new disk, so 7 is stored as 8. The
    // media check adds its one on the same grounds, and the two must agree or the node would be
    // reopened for nothing.
    dev->generation = state.generation + ((state.flags & FLOPPYLINUX_CHANGED) ? 1 : 0);
    FloppyLinuxGeometry(dev);
  }
  // The trial read moved the position, so it is set back.
  dev->position = 0;
  fdc->status = FLOPPY_STATUS_CONNECTED;
  dev->busy = FALSE;
}
