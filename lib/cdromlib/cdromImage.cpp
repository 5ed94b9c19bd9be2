// The image back end: an ISO file served as a single-track data CD of 2048-byte
// blocks from block 0, with no audio, no sub-channel data and one session. The
// file is opened when a command first needs the medium and closed whenever the
// guest ejects or allows removal, so that a file replaced at the same path is
// read from at the next access and a removed one answers "no medium".
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/cdromlib/cdromlibInt.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/misc/iovector.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

// Length in bytes of one track descriptor in the short table of contents, formats 0 and 1.
#define CDROMIMAGE_TOC_TRACK_LEN 8
// Four header bytes plus four descriptors of 11 bytes: 4 + 4 * 11 = 48. It is the longest answer,
// so it also sizes the buffer in CDROMImageReadTOC.
#define CDROMIMAGE_FULL_TOC_LEN 48

namespace {

// A lock waiting for the image to open.
struct CDROMImageLock {
  // Allocated by CDROMImageLockDoor and freed by CDROMImageLocked, which then completes the
  // caller's callback.
  CDROMDevice *dev;
  CDROMCallback callback;
  void *callbackData;
};

// Opens the file unless it is already open and reports through callback before returning. The
// outcome is read from dev->data, so a file already open answers CDROM_DONE without a second open.
void CDROMImageOpen(CDROMDevice *dev, CDROMCallback callback, void *data) {
  if (dev->locked && !dev->opened) {
    Warning("CDROM: Opening CDROM when already locked.\n");
  }
  if (!dev->opened) {
    AIOMgrError err = AIOMgr_Open(&dev->data, dev->path, AccessRead, OpenExisting,
                                  CDROM_GetConfig()->imageBackend);
    if (AIOMGR_FAILED(err)) {
      // NULL makes the test below answer CDROM_NO_MEDIUM. As opened stays FALSE, the next call
      // tries the path again, which is how a file put back later is found.
      dev->data = NULL;
      Log("CDROM: Image_CDROM: image open for '%s' failed: %s (%d).\n", dev->path,
          AIOMgr_Err2String(err), (int)err);
    } else {
      dev->opened = TRUE;
    }
  }
  callback(dev->data != NULL ? CDROM_DONE : CDROM_NO_MEDIUM, data);
}

// Does nothing when the file is not open, so eject and unlock may call it freely. The handle and
// the flag must change together: CDROMImageOpen goes by opened, CDROMImageCapacity by data.
void CDROMImageClose(CDROMDevice *dev) {
  if (dev->opened) {
    AIOMgr_Close(dev->data);
    dev->data = NULL;
    dev->opened = FALSE;
  }
}

int CDROMImageOpenIoctl(CDROMDevice *dev) {
  dev->ioctl = NULL;
  return 0;
}

void CDROMImageCloseIoctl(CDROMDevice *dev) {
  dev->ioctl = NULL;
}

// A read past the end of the file is the guest's; anything else the file's.
int CDROMImageReadResult(CDROMDevice *dev, AIOMgrError err) {
  // Tested before the general failure, so a read past the end leaves no warning in the log.
  if (AIOMGR_KIND(err) == AIOMGR_KIND_ENDOFFILE) {
    return CDROM_PAST_END;
  }
  if (AIOMGR_FAILED(err)) {
    Warning("Image_CDROM: readv for '%s' failed: %s (%d).\n", dev->path, AIOMgr_Err2String(err),
            (int)err);
    return CDROM_READ_ERROR;
  }
  return CDROM_DONE;
}

// The read is queued; CDROMImageReadResult is passed along to turn the I/O manager's error into
// the library's result.
void CDROMImageRead(CDROMDevice *dev, const IOVector *v, CDROMCallback callback, void *data) {
  CDROM_QueueRead(dev, v, CDROMImageReadResult, callback, data);
}

Bool CDROMImageCapacity(CDROMDevice *dev, uint32 *blockSize, uint32 *blockCount) {
  uint64 size = 0;
  // With no open file an error is made up here, so that both cases share the failure path below:
  // sizes zeroed and FALSE returned.
  AIOMgrError err = dev->data != NULL ? AIOMgr_GetSize(dev->data, &size)
                                      : AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, EBADF);
  if (AIOMGR_FAILED(err)) {
    Warning("Image_CDROM: iso image has invalid size: %s (%d).\n", AIOMgr_Err2String(err),
            (int)err);
    *blockSize = 0;
    *blockCount = 0;
    return FALSE;
  }
  // Rounds up, so a partial last block counts as a block: 2049 bytes give (2049 + 2047) / 2048 =
  // 2, while 2048 bytes give 1. The result is a count, one more than the last block's address.
  uint64 count = (size + CDROM_BLOCK_SIZE - 1) / CDROM_BLOCK_SIZE;
  if (count > 0xFFFFFFFFull) {
    Warning("Image_CDROM: CD capacity num. of blocks value (%lld) > 32 bit\n", (long long)count);
  }
  *blockSize = CDROM_BLOCK_SIZE;
  *blockCount = (uint32)count;
  return TRUE;
}

// A track descriptor of READ TOC: 0, ADR 1 and control 4, the track, 0, its address.
void CDROMImageTrack(uint8 *out, uint8 track, uint32 block, Bool msf) {
  out[0] = 0;
  out[1] = 0x14;
  out[2] = track;
  out[3] = 0;
  // Both forms fill four bytes. Block 100 becomes 00 00 03 19 as minute, second and frame (100 +
  // 150 = 250 frames, or 3 seconds and 25 frames) and 00 00 00 64 as a block address.
  if (msf) {
    out[4] = 0;
    CDROM_BlockToMSF(block, out + 5);
  } else {
    CDROM_Put32(out + 4, block);
  }
}

// A descriptor of the full TOC: session 1, ADR 1 and control 4, TNO 0, POINT,
// the times zero, then PMIN, PSEC and PFRAME.
void CDROMImageFullTrack(uint8 *out, uint8 point, uint8 pmin, uint8 psec, uint8 pframe) {
  memset(out, 0, 11);
  out[0] = 1;
  out[1] = 0x14;
  out[3] = point;
  out[8] = pmin;
  out[9] = psec;
  out[10] = pframe;
}

// Builds the whole answer in a local buffer, then cuts it to what the guest asked for. Failures
// return early with only the sense set, so nothing is copied to data.
void CDROMImageReadTOC(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                       int32 dataLen) {
  // The format is taken from the low three bits of byte 2 and, if those are zero, from the top two
  // bits of byte 9. A byte 9 of 0x40 thus selects format 1.
  uint8 format = cdb[2] & 7;
  if (format == 0) {
    format = cdb[9] >> 6;
  }
  // Formats 0 and 1 honour this bit; the full table gives its addresses as minute, second and
  // frame either way.
  Bool msf = (cdb[1] & 2) != 0;
  uint8 answer[CDROMIMAGE_FULL_TOC_LEN] = {};
  uint32 blockSize = 0;
  uint32 blockCount = 0;
  int32 length = 0;
  switch (format) {
  case 0:
    if (!dev->ops->capacity(dev, &blockSize, &blockCount)) {
      CDROM_SetSense(status, 0x02, 0x53, 0x00);
      return;
    }
    answer[2] = 1;
    answer[3] = 1;
    CDROMImageTrack(answer + 4, 1, 0, msf);
    // Track 0xAA is the lead-out. Its address is the block count, the first block after the data:
    // 100 for an image of 100 blocks.
    CDROMImageTrack(answer + 4 + CDROMIMAGE_TOC_TRACK_LEN, 0xAA, blockCount, msf);
    length = 4 + 2 * CDROMIMAGE_TOC_TRACK_LEN;
    break;
  case 1:
    answer[2] = 1;
    answer[3] = 1;
    // The only session begins with track 1 at block 0, so this format needs no capacity and cannot
    // fail for want of one.
    CDROMImageTrack(answer + 4, 1, 0, msf);
    length = 4 + CDROMIMAGE_TOC_TRACK_LEN;
    break;
  case 2: {
    if (!dev->ops->capacity(dev, &blockSize, &blockCount)) {
      CDROM_SetSense(status, 0x02, 0x53, 0x00);
      return;
    }
    uint8 leadOut[3];
    CDROM_BlockToMSF(blockCount, leadOut);
    answer[2] = 1;
    answer[3] = 1;
    // Descriptors follow each other every 11 bytes from offset 4. Points 0xA0 and 0xA1 carry the
    // first and last track number in PMIN, both 1 here, and 0xA2 carries the start of the
    // lead-out.
    CDROMImageFullTrack(answer + 4, 0xA0, 1, 0, 0);
    CDROMImageFullTrack(answer + 15, 0xA1, 1, 0, 0);
    CDROMImageFullTrack(answer + 26, 0xA2, leadOut[0], leadOut[1], leadOut[2]);
    CDROMImageFullTrack(answer + 37, 0x01, 0, 0, 0);
    length = CDROMIMAGE_FULL_TOC_LEN;
    break;
  }
  default:
    CDROM_SetSense(status, 0x05, 0x24, 0x00);
    return;
  }
  // The length field does not count its own two bytes: a 20-byte answer says 18. It is written
  // before the cut below, so a guest that asks for 4 bytes still learns the full length.
  CDROM_Put16(answer, (uint32)length - 2);
  // Bytes 7 and 8 hold the guest's allocation length. An answer cut short by it is not an error.
  int32 answered = std::min<int32>(CDROM_Get16(cdb + 7), length);
  status->count = (uint16)CDROM_CopyAnswer(data, dataLen, answer, answered);
}

void CDROMImageReadSubChannel(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                              int32 dataLen, CDROMCallback callback, void *callbackData) {
  if (cdb[3] != 1) {
    Warning("ATAPI_CDROM: We don't do subchannel requests of type %#x\n", cdb[3]);
    CDROM_NotImplemented(cdb, status, 0);
    callback(CDROM_DONE, callbackData);
    return;
  }
  // Keeps the device's status equal to the zero audio status in the answer, replacing what an
  // earlier audio command recorded.
  dev->audioStatus = 0;
  // Header (audio status 0, data length 0), then the current position: format 1,
  // ADR 1 and control 6, track 1, index 1, both addresses 0.
  const uint8 answer[16] = {0x00, 0x00, 0x00, 0x00, 0x01, 0x16, 0x01, 0x01};
  // Bit 0x40 of byte 2 asks for the position data. Without it, or with an allocation length of
  // exactly 4, the 4-byte header is the whole answer.
  int32 length = (cdb[2] & 0x40) != 0 && CDROM_Get16(cdb + 7) != 4 ? 16 : 4;
  status->count = (uint16)CDROM_CopyAnswer(data, dataLen, answer, length);
  callback(CDROM_DONE, callbackData);
}

void CDROMImageTestUnitReady(CDROMDevice *dev, const uint8 *, CDROMStatus *status,
                             CDROMCallback callback, void *callbackData) {
  CDROM_CheckMediumSense(dev, status, FALSE, callback, callbackData);
}

uint8 CDROMImageType(CDROMDevice *) {
  return 1;
}

void CDROMImageReadCD(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                      int32 dataLen, Bool msf, CDROMCallback callback, void *callbackData) {
  // Bits 2 to 4 of byte 1 hold the expected sector type: 0x08 gives 2, which is mode 1, and 0
  // accepts any type.
  uint8 type = (cdb[1] >> 2) & 7;
  uint8 flags = cdb[9];
  int32 start = 0;
  int32 length = 0;
  // On FALSE the command has ended: the callback went into the range check, and calling it here as
  // well would complete the command twice.
  if (!CDROM_ReadCDRange(cdb, msf, status, CDROM_DONE, callback, callbackData, &start, &length)) {
    return;
  }
  // Flags 0x10 ask for user data alone, which is all an ISO file holds. Requests for sync, headers
  // or error correction fall through to the refusal below.
  if ((type == 0 || type == 2) && flags == 0x10) {
    // One block only, whatever the length.
    CDROM_ReadBlock(dev, (uint32)start, status, data, dataLen, TRUE, callback, callbackData);
    return;
  }
  Warning("Image_CDROM: Received READ_CD%s Type: %d Sector: %d Length: %d Flags %#x\n",
          msf ? "_MSF" : "", type, start, length, flags);
  // Illegal request, invalid field in the command. The refusal travels in the sense data while the
  // callback still gets CDROM_DONE.
  CDROM_SetSense(status, 0x05, 0x24, 0x00);
  callback(CDROM_DONE, callbackData);
}

// Like the other audio operations below, it plays or stops nothing: it logs a warning, records the
// status the guest would expect and completes successfully.
void CDROMImageStopPlay(CDROMDevice *dev, CDROMCallback callback, void *data) {
  Warning("Image_CDROM: Unable to issue STOP command.\n");
  dev->audioStatus = CDROM_AUDIOSTATUS_NONE;
  callback(CDROM_DONE, data);
}

void CDROMImagePauseResume(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *,
                           CDROMCallback callback, void *callbackData) {
  Warning("Image_CDROM: Unable to issue PAUSE/RESUME command.\n");
  // Bit 0 of byte 8 is the resume bit: 1 records playing, 0 records paused, whatever the status
  // was before.
  dev->audioStatus = (cdb[8] & 1) != 0 ? CDROM_AUDIOSTATUS_PLAYING : CDROM_AUDIOSTATUS_PAUSED;
  callback(CDROM_DONE, callbackData);
}

void CDROMImagePlayAudio(CDROMDevice *dev, const uint8 *, CDROMStatus *, CDROMCallback callback,
                         void *callbackData) {
  Warning("Image_CDROM: Unable to issue PLAY command.\n");
  dev->audioStatus = CDROM_AUDIOSTATUS_PLAYING;
  callback(CDROM_DONE, callbackData);
}

void CDROMImagePlayAudioMSF(CDROMDevice *dev, const uint8 *, CDROMStatus *, CDROMCallback callback,
                            void *callbackData) {
  Warning("Image_CDROM: Unable to issue PLAYMSF command.\n");
  dev->audioStatus = CDROM_AUDIOSTATUS_PLAYING;
  callback(CDROM_DONE, callbackData);
}

void CDROMImageStartStopUnit(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status,
                             CDROMCallback callback, void *callbackData) {
  // Bit 0 is start and bit 1 is load/eject, so 2 ejects, 3 loads, and 0 and 1 are a plain stop and
  // start.
  switch (cdb[4] & 3) {
  case 2: // eject
    // A locked drive refuses with sense 2/53/00 and keeps the file open, so the guest goes on
    // reading the same image.
    if (dev->locked) {
      Warning("ATAPI_CDROM: Eject requested while drive locked!\n");
      CDROM_SetSense(status, 0x02, 0x53, 0x00);
    } else {
      CDROMImageClose(dev);
    }
    callback(CDROM_DONE, callbackData);
    return;
  case 3: // load
    // Loading opens nothing; the file is opened when a later command needs the medium.
    callback(CDROM_DONE, callbackData);
    return;
  default:
    Log("Image_CDROM: Ignoring a Unit Start or Stop\n");
    CDROM_CheckMediumSense(dev, status, TRUE, callback, callbackData);
    return;
  }
}

// Second half of a lock, run by CDROMImageOpen with its result. The door is marked locked only if
// the image opened, yet the caller gets CDROM_DONE in both cases.
void CDROMImageLocked(int result, void *data) {
  CDROMImageLock *lock = static_cast<CDROMImageLock *>(data);
  if (result == CDROM_DONE) {
    lock->dev->locked = 1;
  }
  // Copied out first, because the lock is freed before the callback runs.
  CDROMCallback callback = lock->callback;
  void *callbackData = lock->callbackData;
  free(lock);
  callback(CDROM_DONE, callbackData);
}

void CDROMImageLockDoor(CDROMDevice *dev, Bool lock, CDROMCallback callback, void *data) {
  if (lock) {
    // On the heap because it is handed on as callback data; CDROMImageLocked owns it from the call
    // to CDROMImageOpen on, so it must not be touched after that.
    CDROMImageLock *step = static_cast<CDROMImageLock *>(Util_SafeCalloc(1, sizeof *step));
    step->dev = dev;
    step->callback = callback;
    step->callbackData = data;
    CDROMImageOpen(dev, CDROMImageLocked, step);
    return;
  }
  // Unlocking also drops the open file, so the next access opens the path afresh and sees a file
  // the host has put there.
  dev->locked = 0;
  CDROMImageClose(dev);
  callback(CDROM_DONE, data);
}

// The drive is there even when the file is gone; a missing file shows as a failed open, hence as
// no medium.
Bool CDROMImagePresent(CDROMDevice *) {
  return TRUE;
}

Bool CDROMImageNoMediumCached(CDROMDevice *) {
  return FALSE;
}

// Every operation the image serves; pass-through stays empty (no raw mode).
const CDROMOps cdromImageOps = [] {
  // Zeroed first, so an operation not assigned below is a null pointer.
  CDROMOps ops = {};
  ops.open = CDROMImageOpen;
  ops.close = CDROMImageClose;
  ops.openIoctl = CDROMImageOpenIoctl;
  ops.closeIoctl = CDROMImageCloseIoctl;
  ops.read = CDROMImageRead;
  ops.readCD = CDROMImageReadCD;
  ops.readTOC = CDROMImageReadTOC;
  ops.readSubChannel = CDROMImageReadSubChannel;
  ops.testUnitReady = CDROMImageTestUnitReady;
  ops.type = CDROMImageType;
  ops.capacity = CDROMImageCapacity;
  ops.stopPlay = CDROMImageStopPlay;
  ops.pauseResume = CDROMImagePauseResume;
  ops.playAudio = CDROMImagePlayAudio;
  ops.playAudioMSF = CDROMImagePlayAudioMSF;
  ops.startStopUnit = CDROMImageStartStopUnit;
  ops.lockDoor = CDROMImageLockDoor;
  ops.present = CDROMImagePresent;
  ops.noMediumCached = CDROMImageNoMediumCached;
  return ops;
}();

} // namespace

// Checks the path and installs the operations without opening the image. On FALSE dev->ops is left
// untouched and the reason has been given as a message.
Bool CDROMImage_Connect(CDROMDevice *dev) {
  if (FileIO_Access(dev->path, FILEIO_ACCESS_READ) != FILEIO_SUCCESS) {
    // Existence is asked only after the access check fails, to tell an unreadable file from a
    // missing one in the message.
    if (File_Exists(dev->path)) {
      Msg_Append(MSG_MAGIC "(msg.cdromImage.cantRead)File \"%s\" is not readable and "
                           "therefore cannot be connected as a CD-ROM image.\n",
                 dev->path);
    } else {
      Msg_Append(MSG_MAGIC "(msg.cdromImage.nofile)File \"%s\" does not exist and therefore "
                           "cannot be connected as a CD-ROM image.\n",
                 dev->path);
    }
    return FALSE;
  }
  int64 size = File_GetSizeAlias(dev->path);
  // A size of -1 passes this check; only lower values are refused.
  if (size < -1) {
    Log("CDROM: Impossible file size for \"%s\": %lld.\n", dev->path, (long long)size);
    Msg_Post(MSG_WARNING,
             MSG_MAGIC "(msg.cdromImage.needLargeFS)The file size of \"%s\" could not be "
                       "determined correctly. The file size is probably larger than 2GB and "
                       "exceeds the size limitations of its file system.\nFor more "
                       "information please consult the %s Knowledge Base.\n",
             dev->path, "Qorvex");
    return FALSE;
  }
  dev->ops = &cdromImageOps;
  dev->ioctl = NULL;
  return TRUE;
}
