// The host back end: a CD-ROM drive of this host through the kernel's uniform
// CD-ROM driver. Two handles of the drive node: the data handle (the medium, for
// reads and the requests that need a disc) and the ioctl handle (opened without
// waiting for a disc, for the drive status, media changes, options, door lock,
// eject and stop). The door lock, the medium-change state and the audio state of
// the drive are mirrored to what the guest sees, and an empty drive is remembered
// for the status time-to-live so that a guest polling it does not keep it busy.
// The first check of the node at connect goes through the device-node calls;
// every other request goes through the I/O manager. Nothing here raises the
// effective user: opens and requests run with the process's own rights.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <strings.h>

#include "lib/cdromlib/cdromlibInt.h"
#include "lib/file/fileIO.h"
#include "lib/hostdeviceinfo/hostDeviceInfo.h"
#include "lib/hostdeviceinfo/hostDeviceNode.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/user/hostinfo.h"
#include "lib/user/infoLink.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

// Without a size answer from the drive: the blocks of a full 80-minute disc.
#define CDROMHOST_DEFAULT_BLOCKS 4173332u
// The limit is exclusive: after a message at second 100 a failure at 104 stays silent and one at
// 105 is shown.
#define CDROMHOST_EJECT_MESSAGE_SECONDS 4
#define CDROMHOST_INFO_TOPIC_RAW 33
#define CDROMHOST_INFO_TOPIC_BADKERNEL 17
// Four header bytes and 101 descriptors of eight bytes, 812 in all: the loop in CDROMHostReadTOC
// fills at most 100 of them with tracks, which leaves the last one for the lead-out.
#define CDROMHOST_MAX_TOC (4 + 101 * 8)

namespace {

// Once per process.
Bool cdromHostBadKernelShown = FALSE;
// When the eject warning was last shown, by CDROM_Now; 0 before the first one. It is shared by all
// drives, so two drives that fail together give one message.
uint32 cdromHostLastEjectMessage = 0;

// Non-blocking, so that this open succeeds on an empty drive too.
const uint32 cdromHostIoctlAccess = AccessRead | AccessNonBlocking | AccessPrivileged |
                                    AIOMGR_ACCESS_PRIVILEGED_IOCTL;
// Without AccessNonBlocking: the kernel then refuses to open an empty drive, and CDROMHostOpen
// turns that failure into CDROM_NO_MEDIUM.
const uint32 cdromHostDataAccess = AccessRead | AccessPrivileged | AIOMGR_ACCESS_PRIVILEGED_IOCTL;

// These requests take a plain number where others take a pointer, so the number itself is passed
// in the pointer argument.
void *CDROMHostArg(uintptr_t value) {
  return reinterpret_cast<void *>(value);
}

// A drive request answered at once: TRUE when it succeeded, with its return value.
Bool CDROMHostRequest(AIOMgrHandle *handle, unsigned long request, void *arg, uint32 *ret,
                      AIOMgrError *err) {
  // A missing handle is answered as a failed request with EBADF, so callers may pass dev->data or
  // dev->ioctl without testing it first.
  AIOMgrError e = handle != NULL ? AIOMgr_Ioctl(handle, request, arg)
                                 : AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, EBADF);
  if (err != NULL) {
    *err = e;
  }
  // A failed request also yields 0 here, so a caller that needs the value 0 must test the returned
  // Bool as well.
  if (ret != NULL) {
    *ret = AIOMGR_SUCCEEDED(e) ? AIOMGR_VALUE(e) : 0;
  }
  return AIOMGR_SUCCEEDED(e);
}

// The error number of a failed request, for log lines; -1 when it is none.
int CDROMHostErrorCode(AIOMgrError err) {
  // Only errors of the system kind carry an errno; the -1 keeps another kind from being printed as
  // one.
  return AIOMGR_KIND(err) == AIOMGR_KIND_SYSTEM ? (int)AIOMGR_ERRNO(err) : -1;
}

Bool CDROMHostKernelAtLeast(int major, int minor) {
  int kmajor = Hostinfo_OSVersion(0);
  int kminor = Hostinfo_OSVersion(1);
  return kmajor > major || (kmajor == major && kminor >= minor);
}

// Whether the drive was found empty less than statusTtl ago. A stamp of 0 means that no empty
// drive is remembered. With a stamp of 100 and a time-to-live of 5 the answer is TRUE up to 104
// and FALSE from 105.
Bool CDROMHostCacheStands(CDROMDevice *dev, uint32 now) {
  return dev->noMediumStamp != 0 && now - dev->noMediumStamp < dev->statusTtl;
}

// Handle and flag are cleared together, because CDROMHostOpen opens the node again only while
// opened is FALSE.
void CDROMHostCloseData(CDROMDevice *dev) {
  AIOMgr_Close(dev->data);
  dev->data = NULL;
  dev->opened = FALSE;
}

// The drive status through the ioctl handle: FALSE when it could not be asked.
Bool CDROMHostDriveStatus(CDROMDevice *dev, uint32 *status) {
  // Without an ioctl handle the status is left untouched, and after a failed request it is 0;
  // callers look at it only after TRUE.
  return dev->ioctl != NULL &&
         CDROMHostRequest(dev->ioctl, CDROM_DRIVE_STATUS, CDROMHostArg(CDSL_CURRENT), status, NULL);
}

// Any other status, such as CDS_NO_INFO from a driver that cannot tell, is not taken for an empty
// drive; the callers then go on to ask in another way.
Bool CDROMHostNoDisc(uint32 driveStatus) {
  return driveStatus == CDS_NO_DISC || driveStatus == CDS_TRAY_OPEN ||
         driveStatus == CDS_DRIVE_NOT_READY;
}

// A failure is only logged, so closing the drive or opening the ioctl handle goes on without it.
void CDROMHostUnlock(CDROMDevice *dev) {
  AIOMgrError err;
  if (!CDROMHostRequest(dev->ioctl, CDROM_LOCKDOOR, CDROMHostArg(0), NULL, &err)) {
    Log("ATAPI_CDROM: LOCKDOOR failed: %s (%d).\n", AIOMgr_Err2String(err),
        CDROMHostErrorCode(err));
  }
}

// Returns -1 only when there is no handle. A failure to clear the options is logged and still
// gives 0, since the handle itself can be used.
int CDROMHostOpenIoctl(CDROMDevice *dev) {
  AIOMgrError err = AIOMgr_Open(&dev->ioctl, dev->path, cdromHostIoctlAccess, OpenExisting,
                                CDROM_GetConfig()->hostBackend);
  if (AIOMGR_FAILED(err)) {
    Log("ATAPI_CDROM: Failed to reopen CDROM '%s' for ioctls: %s (%d).\n", dev->path,
        AIOMgr_Err2String(err), CDROMHostErrorCode(err));
    // NULL is how the other functions recognise that they must do without this handle.
    dev->ioctl = NULL;
    return -1;
  }
  // Clears just the options that CDROMHostProbe found switched on. They belong to the drive and
  // not to the handle, so CDROMHostCloseIoctl has to put them back.
  if (!CDROMHostRequest(dev->ioctl, CDROM_CLEAR_OPTIONS, CDROMHostArg(dev->clearedOptions), NULL,
                        &err)) {
    Log("ATAPI_CDROM: Failed to clear flags: %#x: %s (%d).\n", dev->clearedOptions,
        AIOMgr_Err2String(err), CDROMHostErrorCode(err));
  } else {
    CDROMHostUnlock(dev);
  }
  return 0;
}

// Gives the drive back to the host with its own options. Only the bits in clearedOptions are set
// again, so an option that was off before connecting stays off.
void CDROMHostCloseIoctl(CDROMDevice *dev) {
  if (dev->ioctl == NULL) {
    return;
  }
  AIOMgrError err;
  // This must come before the close, as the request needs the handle. A failure is logged and the
  // handle is closed all the same.
  if (!CDROMHostRequest(dev->ioctl, CDROM_SET_OPTIONS, CDROMHostArg(dev->clearedOptions), NULL,
                        &err)) {
    Log("ATAPI_CDROM: Unable to restore flags %#x: %s (%d).\n", dev->clearedOptions,
        AIOMgr_Err2String(err), CDROMHostErrorCode(err));
  }
  AIOMgr_Close(dev->ioctl);
  dev->ioctl = NULL;
}

// Makes sure that the data handle is open and reports through the callback, which runs before this
// returns: CDROM_DONE with a handle, CDROM_NO_MEDIUM without one, or CDROM_MEDIUM_CHANGED with the
// drive left closed. An open drive is answered CDROM_DONE without asking it anything.
void CDROMHostOpen(CDROMDevice *dev, CDROMCallback callback, void *data) {
  if (dev->locked && !dev->opened) {
    Log("CDROM: Opening CDROM when already locked \n");
  }
  Bool changed = FALSE;
  // The ioctl handle can tell an empty or changed drive before the data handle is opened. Without
  // it the open itself has to show whether there is a disc.
  if (!dev->opened && dev->ioctl != NULL) {
    uint32 driveStatus = 0;
    if (CDROMHostDriveStatus(dev, &driveStatus) && CDROMHostNoDisc(driveStatus)) {
      callback(CDROM_NO_MEDIUM, data);
      return;
    }
    uint32 ret = 0;
    // Only an answer of 1 counts as a change; a request that fails is treated as no change.
    changed = CDROMHostRequest(dev->ioctl, CDROM_MEDIA_CHANGED, CDROMHostArg(CDSL_CURRENT), &ret,
                               NULL) &&
              ret == 1;
  }
  if (!dev->opened) {
    // The data handle stays closed here, so the caller learns of the change first and a second
    // call does the opening.
    if (changed) {
      callback(CDROM_MEDIUM_CHANGED, data); // opened next time
      return;
    }
    AIOMgrError err = AIOMgr_Open(&dev->data, dev->path, cdromHostDataAccess, OpenExisting,
                                  CDROM_GetConfig()->hostBackend);
    if (AIOMGR_FAILED(err)) {
      dev->data = NULL;
    }
    dev->opened = TRUE;
  }
  // A failed open arrives here with opened already TRUE. It has to be reset, or the next call
  // would skip the open and never find a disc inserted later.
  if (dev->data == NULL) {
    dev->opened = FALSE;
    callback(CDROM_NO_MEDIUM, data);
    return;
  }
  callback(CDROM_DONE, data);
}

// Closes the data handle and unlocks the door but keeps the ioctl handle, so that status and tray
// requests still work. The guest's lock in dev->locked is not changed; callers that give it up
// clear it themselves.
void CDROMHostClose(CDROMDevice *dev) {
  if (dev->opened) {
    CDROMHostCloseData(dev);
  }
  if (dev->ioctl != NULL) {
    CDROMHostUnlock(dev);
  }
}

// Answers from memory alone and sends no request to the drive.
Bool CDROMHostNoMediumCached(CDROMDevice *dev) {
  return CDROMHostCacheStands(dev, CDROM_Now());
}

// Asks in order of cost: the remembered empty state, then the drive status, then the header of the
// table of contents. What it finds is stored in noMediumStamp, so this call also starts or ends
// the time in which TEST UNIT READY answers from memory.
Bool CDROMHostPresent(CDROMDevice *dev) {
  uint32 now = CDROM_Now();
  if (CDROMHostCacheStands(dev, now)) {
    return FALSE;
  }
  uint32 driveStatus = 0;
  if (CDROMHostDriveStatus(dev, &driveStatus)) {
    if (CDROMHostNoDisc(driveStatus)) {
      dev->noMediumStamp = now;
      return FALSE;
    }
    // Only a clear CDS_DISC_OK settles it here. An unknown status, or a drive that could not be
    // asked, goes on to the table of contents.
    if (driveStatus == CDS_DISC_OK) {
      dev->noMediumStamp = 0;
      return TRUE;
    }
  }
  struct cdrom_tochdr header = {};
  uint32 ret = 0;
  // With no data handle this request fails, and the drive counts as empty.
  if (CDROMHostRequest(dev->data, CDROMREADTOCHDR, &header, &ret, NULL)) {
    if (ret == 0) {
      dev->noMediumStamp = 0;
      return TRUE;
    }
    // This choice affects only the log line: a value of 0x02000000 gives 2 and the first text, and
    // either way the medium counts as absent.
    if (((ret >> 24) & 0xF) == 2) {
      Log("CDROM_present -- not!\n");
    } else {
      Log("CDROM_present: Unexpected return value %#x\n", ret);
    }
  }
  dev->noMediumStamp = now;
  return FALSE;
}

// Maps the kernel's disc status to the type code that is handed to the caller. The result is 0
// when the disc cannot be asked about or the status is not listed.
uint8 CDROMHostType(CDROMDevice *dev) {
  uint32 discStatus = 0;
  if (dev->ioctl == NULL || !CDROMHostRequest(dev->ioctl, CDROM_DISC_STATUS,
                                              CDROMHostArg(CDSL_CURRENT), &discStatus, NULL)) {
    return 0;
  }
  switch (discStatus) {
  case CDS_AUDIO:
    return 2;
  case CDS_DATA_1:
  case CDS_DATA_2:
    return 1;
  case CDS_XA_2_1:
  case CDS_XA_2_2:
    return 4;
  case CDS_MIXED:
    return 3;
  case CDS_NO_DISC:
    Log("ATAPI_CDROM: In CDROMHost_type() with no disc?\n");
    return 0x70;
  default:
    return 0;
  }
}

// Always succeeds: a drive that gives no size gets the default block count. The result is a number
// of blocks and not the address of the last one.
Bool CDROMHostCapacity(CDROMDevice *dev, uint32 *blockSize, uint32 *blockCount) {
  unsigned long sectors = 0;
  *blockSize = CDROM_BLOCK_SIZE;
  // BLKGETSIZE counts sectors of 512 bytes and writes an unsigned long, so the variable must have
  // that type. Four sectors make one block of 2048 bytes: 2800 sectors give 700 blocks.
  if (dev->ioctl != NULL && CDROMHostRequest(dev->ioctl, BLKGETSIZE, &sectors, NULL, NULL)) {
    *blockCount = (uint32)(sectors / 4);
  } else {
    *blockCount = CDROMHOST_DEFAULT_BLOCKS;
  }
  return TRUE;
}

// Explains a failed read to the user, at most once until CDROMHost_ResetState, since a guest may
// retry a bad read many times.
void CDROMHostBadKernel(CDROMDevice *dev) {
  if (cdromHostBadKernelShown) {
    return;
  }
  cdromHostBadKernelShown = TRUE;
  // Kernels from 2.3 on get the text about the 2.4 series, older ones the text with a link to the
  // web page.
  if (CDROMHostKernelAtLeast(2, 3)) {
    Msg_Post(MSG_WARNING,
             MSG_MAGIC "(msg.cdrom.badkernel2.4)%s was unable to read from file \"%s\".  This "
                       "problem can occur with certain CD-ROM drives on kernels 2.4.9 and "
                       "2.4.10. This problem is fixed in the Red Hat Linux kernel version "
                       "2.4.9-21 and later, and it is fixed in kernels 2.4.12 and later.\n\nTo "
                       "work around this problem, you should update your Linux kernel to "
                       "2.4.9-21 on Red Hat Linux hosts or kernel 2.4.12 or later on any Linux "
                       "hosts. If you cannot update the kernel, you can consider changing the "
                       "CD-ROM drive.",
             PRODUCT_TITLE, dev->path);
    return;
  }
  char *link = InfoLink_GetUrl(CDROMHOST_INFO_TOPIC_BADKERNEL, FALSE);
  Msg_Post(MSG_WARNING,
           MSG_MAGIC "(msg.cdrom.badkernel)%s was unable to read from file \"%s\". This can be "
                     "caused by a Linux kernel bug and will prevent your guest operating "
                     "system from properly accessing the CD-ROM drive. The kernels that are "
                     "known to exhibit this problem are 2.2.16-3 and 2.2.16-22. Please see the "
                     "web page \"%s\" for more information on workarounds.\n",
           PRODUCT_TITLE, dev->path, link != NULL ? link : "");
  // The link belongs to this function and is still used by the message above, so it is freed last.
  free(link);
}

// A failed read is a read error while a disc is in the drive.
int CDROMHostReadResult(CDROMDevice *dev, AIOMgrError err) {
  // CDROM_QueueRead is given this function to turn the outcome of a read into a CDROM result code.
  if (AIOMGR_SUCCEEDED(err)) {
    return CDROM_DONE;
  }
  // Only errors of the file I/O kind bring up the kernel message; system errors are just logged.
  if (AIOMGR_KIND(err) == AIOMGR_KIND_FILEIO) {
    CDROMHostBadKernel(dev);
  }
  Log("ATAPI_CDROM: readv(%s) failed: %s (%d).\n", dev->path, AIOMgr_Err2String(err),
      CDROMHostErrorCode(err));
  // The drive is asked again after the failure, because a disc taken out during the read must be
  // reported as no medium. If the drive proves empty, that is also remembered.
  return CDROMHostPresent(dev) ? CDROM_READ_ERROR : CDROM_NO_MEDIUM;
}

void CDROMHostReadBlocks(CDROMDevice *dev, const IOVector *v, CDROMCallback callback, void *data) {
  CDROM_QueueRead(dev, v, CDROMHostReadResult, callback, data);
}

// The track descriptor of READ TOC from the kernel's entry; FALSE (2/00/00) when
// the drive does not answer.
Bool CDROMHostTrack(CDROMDevice *dev, uint8 track, Bool msf, CDROMStatus *status, uint8 *out) {
  // Fills eight bytes at out, and nothing when the request fails. The caller must have room for
  // them.
  struct cdrom_tocentry entry = {};
  entry.cdte_track = track;
  entry.cdte_format = msf ? CDROM_MSF : CDROM_LBA;
  uint32 ret = 0;
  if (!CDROMHostRequest(dev->data, CDROMREADTOCENTRY, &entry, &ret, NULL) || ret != 0) {
    CDROM_SetSense(status, 0x02, 0x00, 0x00);
    return FALSE;
  }
  out[0] = 0;
  // ADR goes in the upper four bits and control in the lower four: ADR 1 with control 4 gives
  // 0x14.
  out[1] = (uint8)(entry.cdte_adr << 4 | entry.cdte_ctrl);
  out[2] = track;
  out[3] = 0;
  // Both forms fill bytes 4 to 7: a zero, minute, second and frame, or the block address as one
  // 32-bit number.
  if (msf) {
    out[4] = 0;
    out[5] = entry.cdte_addr.msf.minute;
    out[6] = entry.cdte_addr.msf.second;
    out[7] = entry.cdte_addr.msf.frame;
  } else {
    CDROM_Put32(out + 4, (uint32)entry.cdte_addr.lba);
  }
  return TRUE;
}

// Sets 2/3A/00 on failure, unlike CDROMHostTrack with its 2/00/00, so the sense shows which of the
// two requests failed.
Bool CDROMHostTocHeader(CDROMDevice *dev, struct cdrom_tochdr *header, CDROMStatus *status) {
  uint32 ret = 0;
  if (!CDROMHostRequest(dev->data, CDROMREADTOCHDR, header, &ret, NULL) || ret != 0) {
    CDROM_SetSense(status, 0x02, 0x3A, 0x00);
    return FALSE;
  }
  return TRUE;
}

// Builds the whole answer in a local buffer and then copies as much as the guest and the data
// buffer allow. There is no callback: the result is in status when this returns, with
// status->count set only on success.
void CDROMHostReadTOC(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                      int32 dataLen) {
  uint8 format = cdb[2] & 7;
  // Format 0 in byte 2 may mean that the guest used the older place, the top two bits of byte 9:
  // 0x40 there gives format 1, and 0x80 gives format 2.
  if (format == 0) {
    format = cdb[9] >> 6;
  }
  Bool msf = (cdb[1] & 2) != 0;
  uint8 answer[CDROMHOST_MAX_TOC] = {};
  int32 length = 4;
  struct cdrom_tochdr header = {};
  switch (format) {
  case 0: {
    if (!CDROMHostTocHeader(dev, &header, status)) {
      return;
    }
    answer[2] = header.cdth_trk0;
    answer[3] = header.cdth_trk1;
    // Starts at the later of the disc's first track and the track asked for. Asking for track 0
    // gives all tracks; asking for one beyond the last skips the loop and leaves only the
    // lead-out.
    for (int track = std::max<int>(header.cdth_trk0, cdb[6]); track <= header.cdth_trk1; track++) {
      // The 16 bytes are this descriptor and the lead-out that must follow it. At length 796 the
      // sum is 812 and still fits; at 804 the loop ends and the lead-out takes the last eight
      // bytes.
      if (length + 16 > CDROMHOST_MAX_TOC ||
          !CDROMHostTrack(dev, (uint8)track, msf, status, answer + length)) {
        // The two reasons to stop are told apart by the sense: a failed CDROMHostTrack has set a
        // key, a full buffer has not. This relies on the status coming in with a sense key of 0.
        if (status->senseKey == 0) {
          break; // a table longer than any disc holds: keep what fits
        }
        return;
      }
      length += 8;
    }
    if (!CDROMHostTrack(dev, CDROM_LEADOUT, msf, status, answer + length)) {
      return;
    }
    length += 8;
    break;
  }
  // Answers as if the disc had one session, numbered 1, with the descriptor of the disc's first
  // track. The kernel's session answer is used only to detect a missing disc and to log that there
  // are more sessions.
  case 1: {
    struct cdrom_multisession session = {};
    session.addr_format = msf ? CDROM_MSF : CDROM_LBA;
    if (!CDROMHostRequest(dev->data, CDROMMULTISESSION, &session, NULL, NULL)) {
      CDROM_SetSense(status, 0x02, 0x3A, 0x00);
      return;
    }
    if (session.xa_flag) {
      Log("ATAPI_CDROM: Multisession disc present, but only reporting one session.\n");
    }
    answer[2] = 1;
    answer[3] = 1;
    // The header is needed here only for the number of the first track.
    if (!CDROMHostTocHeader(dev, &header, status) ||
        !CDROMHostTrack(dev, header.cdth_trk0, msf, status, answer + length)) {
      return;
    }
    length += 8;
    break;
  }
  case 2:
    CDROM_NotImplemented(cdb, status, 0);
    return;
  default:
    CDROM_SetSense(status, 0x05, 0x24, 0x00);
    return;
  }
  // The length field does not count its own two bytes, and it gives the full size even when the
  // copy below is cut. Two tracks and a lead-out make 4 + 3 * 8 = 28, so 26 is stored.
  CDROM_Put16(answer, (uint32)length - 2);
  // Bytes 7 and 8 of the command hold the most the guest will take: with 12 there, only the header
  // and one descriptor of the 28 bytes are copied.
  int32 answered = std::min<int32>(CDROM_Get16(cdb + 7), length);
  status->count = (uint16)CDROM_CopyAnswer(data, dataLen, answer, answered);
}

// Writes four bytes in either form, the minute form led by a zero byte.
void CDROMHostAddress(const union cdrom_addr &addr, Bool msf, uint8 *out) {
  if (msf) {
    out[0] = 0;
    out[1] = addr.msf.minute;
    out[2] = addr.msf.second;
    out[3] = addr.msf.frame;
  } else {
    CDROM_Put32(out, (uint32)addr.lba);
  }
}

// Serves only the current position, format 1. The callback gets CDROM_DONE on every path; a
// failure is told by the sense in status.
void CDROMHostReadSubChannel(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                             int32 dataLen, CDROMCallback callback, void *callbackData) {
  if (cdb[3] != 1) {
    Log("ATAPI_CDROM: We don't do subchannel requests of type %#x\n", cdb[3]);
    CDROM_NotImplemented(cdb, status, 0);
    callback(CDROM_DONE, callbackData);
    return;
  }
  Bool msf = (cdb[1] & 2) != 0;
  struct cdrom_subchnl sub = {};
  sub.cdsc_format = msf ? CDROM_MSF : CDROM_LBA;
  sub.cdsc_trk = cdb[6];
  uint32 ret = 0;
  if (!CDROMHostRequest(dev->data, CDROMSUBCHNL, &sub, &ret, NULL) || ret != 0) {
    CDROM_SetSense(status, 0x02, 0x3A, 0x00);
    callback(CDROM_DONE, callbackData);
    return;
  }
  // Keeps the device record in step with the drive, which may have finished or stopped playing by
  // itself since the last command.
  dev->audioStatus = sub.cdsc_audiostatus;
  uint8 answer[16] = {0x00, sub.cdsc_audiostatus, 0x00, 0x00};
  int32 length = 4;
  // The position is added only when the guest set the bit for it in byte 2 and does not ask for
  // exactly four bytes, the size of the header alone.
  if ((cdb[2] & 0x40) != 0 && CDROM_Get16(cdb + 7) != 4) {
    // ADR values above 3 are reported as 1, so ADR 5 with control 0 gives the byte 0x10.
    uint8 adr = sub.cdsc_adr > 3 ? 1 : sub.cdsc_adr;
    answer[4] = 1;
    answer[5] = (uint8)(adr << 4 | sub.cdsc_ctrl);
    answer[6] = sub.cdsc_trk;
    answer[7] = sub.cdsc_ind;
    CDROMHostAddress(sub.cdsc_absaddr, msf, answer + 8);
    CDROMHostAddress(sub.cdsc_reladdr, msf, answer + 12);
    length = 16;
  }
  status->count = (uint16)CDROM_CopyAnswer(data, dataLen, answer, length);
  callback(CDROM_DONE, callbackData);
}

// TEST UNIT READY on its way through a reopen after a medium change and the
// medium check.
struct CDROMHostTur {
  CDROMDevice *dev;
  // Owned by the caller and written until the callback runs, so it must live that long.
  CDROMStatus *status;
  CDROMCallback callback;
  void *callbackData;
  Bool discReady; // the drive reported a disc
  // The drive reported a new medium. The guest is told so at the end, whatever the checks after
  // the reopening find.
  Bool changed;
};

// Every TEST UNIT READY that allocated a record ends here exactly once. The callback and its data
// are copied first, because the record is freed before the callback runs and may start another
// command.
void CDROMHostTurEnd(CDROMHostTur *tur) {
  CDROMCallback callback = tur->callback;
  void *callbackData = tur->callbackData;
  free(tur);
  callback(CDROM_DONE, callbackData);
}

// Last step: turns the result of the medium check into sense, then tries the sub-channel to see
// whether the drive really answers and what its audio is doing. A medium change outranks a failed
// sub-channel request, and that outranks success.
void CDROMHostTurChecked(int result, void *data) {
  CDROMHostTur *tur = static_cast<CDROMHostTur *>(data);
  CDROMDevice *dev = tur->dev;
  CDROM_ResultToSense(result, tur->status);
  // Stays TRUE when there is no data handle to ask through; the sense from the medium check then
  // stands, with an audio status of 0.
  Bool subOk = TRUE;
  uint8 audio = 0;
  if (dev->data != NULL) {
    struct cdrom_subchnl sub = {};
    sub.cdsc_format = CDROM_MSF;
    uint32 ret = 0;
    subOk = CDROMHostRequest(dev->data, CDROMSUBCHNL, &sub, &ret, NULL) && ret == 0;
    audio = sub.cdsc_audiostatus;
  }
  // A drive that reported a disc is believed even if it does not answer the sub-channel request;
  // it counts as ready with no audio status.
  if (!subOk && tur->discReady) {
    subOk = TRUE;
    audio = 0;
  }
  // The remembered empty state is dropped with the change, so that the next poll asks the drive
  // again.
  if (tur->changed) {
    CDROM_SetSense(tur->status, 0x06, 0x28, 0x00);
    dev->noMediumStamp = 0;
  } else if (!subOk) {
    CDROM_SetSense(tur->status, 0x02, 0x3A, 0x00);
    dev->noMediumStamp = CDROM_Now();
  } else {
    // The audio status of a ready drive travels to the caller in the ascq field.
    tur->status->ascq = audio;
    dev->noMediumStamp = 0;
  }
  CDROMHostTurEnd(tur);
}

// Goes on after the door lock, or directly when the guest held none. The result is ignored, as the
// medium check that follows finds out whether the drive can be used.
void CDROMHostTurRelocked(int, void *data) {
  CDROMHostTur *tur = static_cast<CDROMHostTur *>(data);
  // CDROMHostTestUnitReady closed the ioctl handle for the workaround, so it is opened again here,
  // before later commands need it.
  if (tur->dev->mediaChangeWorkaround) {
    tur->dev->ops->openIoctl(tur->dev);
  }
  CDROM_CheckMedium(tur->dev, CDROMHostTurChecked, tur);
}

// Closing the drive also unlocked the door, so a lock that the guest still holds has to be taken
// again on the new medium.
void CDROMHostTurReopened(int, void *data) {
  CDROMHostTur *tur = static_cast<CDROMHostTur *>(data);
  if (tur->dev->locked) {
    tur->dev->ops->lockDoor(tur->dev, TRUE, CDROMHostTurRelocked, tur);
    return;
  }
  CDROMHostTurRelocked(CDROM_DONE, tur);
}

// Answers from memory or from the drive status when the drive is empty; otherwise it checks the
// medium, and after a medium change it first closes and reopens the drive. The rest runs in the
// callbacks above, so status may be filled in after this returns.
void CDROMHostTestUnitReady(CDROMDevice *dev, const uint8 *, CDROMStatus *status,
                            CDROMCallback callback, void *callbackData) {
  uint32 now = CDROM_Now();
  if (CDROMHostCacheStands(dev, now)) {
    // The time left: with a time-to-live of 5 and a stamp 3 seconds old, 2 is logged.
    Log("CDROM: Status cached (ttl=%ld seconds)\n",
        (long)(dev->statusTtl - (now - dev->noMediumStamp)));
    CDROM_SetSense(status, 0x02, 0x3A, 0x00);
    callback(CDROM_DONE, callbackData);
    return;
  }
  CDROMHostTur *tur = static_cast<CDROMHostTur *>(Util_SafeCalloc(1, sizeof *tur));
  tur->dev = dev;
  tur->status = status;
  tur->callback = callback;
  tur->callbackData = callbackData;
  uint32 driveStatus = 0;
  if (CDROMHostDriveStatus(dev, &driveStatus)) {
    if (CDROMHostNoDisc(driveStatus)) {
      CDROM_SetSense(status, 0x02, 0x3A, 0x00);
      dev->noMediumStamp = now;
      CDROMHostTurEnd(tur);
      return;
    }
    // A medium change is asked about only when a disc is reported. With an unknown status both
    // flags stay FALSE, and the sub-channel request decides.
    if (driveStatus == CDS_DISC_OK) {
      tur->discReady = TRUE;
      uint32 ret = 0;
      tur->changed = CDROMHostRequest(dev->ioctl, CDROM_MEDIA_CHANGED, CDROMHostArg(CDSL_CURRENT),
                                      &ret, NULL) &&
                     ret == 1;
    }
  }
  if (!tur->changed) {
    CDROM_CheckMedium(dev, CDROMHostTurChecked, tur);
    return;
  }
  // With the workaround the ioctl handle is closed as well, so that no handle from before the
  // change stays open. While it is closed, CDROMHostOpen skips its status questions and goes
  // straight to opening the data handle.
  if (dev->mediaChangeWorkaround) {
    dev->ops->closeIoctl(dev);
  }
  dev->ops->close(dev);
  CDROMHostCloseData(dev);
  dev->ops->open(dev, CDROMHostTurReopened, tur);
}

// A request on the medium, made after opening the drive when there is no
// ioctl handle to make it on.
struct CDROMHostStep {
  CDROMDevice *dev;
  // NULL for stopping play and for the door lock, which report no sense; the steps on those two
  // paths must not write to it.
  CDROMStatus *status;
  CDROMCallback callback;
  void *callbackData;
  Bool eject; // START STOP UNIT: eject, else load
};

// The record comes zeroed, so eject is FALSE until CDROMHostStartStopUnit sets it.
// CDROMHostStepEnd frees it.
CDROMHostStep *CDROMHostStepNew(CDROMDevice *dev, CDROMStatus *status, CDROMCallback callback,
                                void *callbackData) {
  CDROMHostStep *step = static_cast<CDROMHostStep *>(Util_SafeCalloc(1, sizeof *step));
  step->dev = dev;
  step->status = status;
  step->callback = callback;
  step->callbackData = callbackData;
  return step;
}

// Reports CDROM_DONE even after a failure, which is told by the sense or just logged. The callback
// is copied out first because the record is gone when it runs.
void CDROMHostStepEnd(CDROMHostStep *step) {
  CDROMCallback callback = step->callback;
  void *callbackData = step->callbackData;
  free(step);
  callback(CDROM_DONE, callbackData);
}

// The mirrored audio status changes only when the drive took the request; a failure is logged and
// not told to the guest.
void CDROMHostStop(CDROMHostStep *step, AIOMgrHandle *handle) {
  AIOMgrError err;
  if (CDROMHostRequest(handle, CDROMSTOP, NULL, NULL, &err)) {
    step->dev->audioStatus = CDROM_AUDIOSTATUS_NONE;
  } else {
    Log("ATAPI_CDROM: CDROMSTOP failed: %s (%d).\n", AIOMgr_Err2String(err),
        CDROMHostErrorCode(err));
  }
  CDROMHostStepEnd(step);
}

// Reached only without an ioctl handle. CDROMHostOpen then asks about no medium change, so the
// result is either CDROM_DONE or CDROM_NO_MEDIUM.
void CDROMHostStopOpened(int result, void *data) {
  CDROMHostStep *step = static_cast<CDROMHostStep *>(data);
  if (result == CDROM_NO_MEDIUM) {
    Log("ATAPI_CDROM: Unable to issue STOP command.\n");
    CDROMHostStepEnd(step);
    return;
  }
  CDROMHostStop(step, step->dev->data);
}

// Closes the data handle first and sends the stop through the ioctl handle. Without that one, the
// drive is opened again just to carry the request. The next command that needs the medium has to
// open the drive.
void CDROMHostStopPlay(CDROMDevice *dev, CDROMCallback callback, void *data) {
  CDROMHostCloseData(dev);
  CDROMHostStep *step = CDROMHostStepNew(dev, NULL, callback, data);
  if (dev->ioctl != NULL) {
    CDROMHostStop(step, dev->ioctl);
    return;
  }
  dev->ops->open(dev, CDROMHostStopOpened, step);
}

// PLAY AUDIO MSF succeeds when the request does and logs its failure; PLAY AUDIO
// needs the request's return value 0 too.
void CDROMHostPlayMSF(CDROMDevice *dev, CDROMStatus *status, const uint8 start[3],
                      const uint8 end[3], Bool msfCommand) {
  struct cdrom_msf msf = {};
  msf.cdmsf_min0 = start[0];
  msf.cdmsf_sec0 = start[1];
  msf.cdmsf_frame0 = start[2];
  msf.cdmsf_min1 = end[0];
  msf.cdmsf_sec1 = end[1];
  msf.cdmsf_frame1 = end[2];
  uint32 ret = 0;
  AIOMgrError err;
  Bool ok = CDROMHostRequest(dev->data, CDROMPLAYMSF, &msf, &ret, &err);
  if (ok && (msfCommand || ret == 0)) {
    dev->audioStatus = CDROM_AUDIOSTATUS_PLAYING;
    return;
  }
  if (msfCommand) {
    Log("ATAPI_CDROM: CDROMPLAYMSF failed: %s (%d).\n", AIOMgr_Err2String(err),
        CDROMHostErrorCode(err));
  }
  // The mirrored audio status is left as it was, since no new playing began.
  CDROM_SetSense(status, 0x05, 0x64, 0x00);
}

// Turns a start block and a length into the two minute addresses that the kernel wants.
void CDROMHostPlayAudio(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status,
                        CDROMCallback callback, void *callbackData) {
  uint32 length = CDROM_Get16(cdb + 7);
  // A length of 0 is a valid request to play nothing: it succeeds and leaves a running play alone.
  if (length != 0) {
    uint32 start = CDROM_Get32(cdb + 2);
    uint8 from[3];
    uint8 to[3];
    CDROM_BlockToMSF(start, from);
    // The end is one past the last block: a start of 1000 and a length of 75 play up to block
    // 1075.
    CDROM_BlockToMSF(start + length, to);
    CDROMHostPlayMSF(dev, status, from, to, FALSE);
  }
  callback(CDROM_DONE, callbackData);
}

void CDROMHostPlayAudioMSF(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status,
                           CDROMCallback callback, void *callbackData) {
  if (cdb[3] == 0xFF && cdb[4] == 0xFF && cdb[5] == 0xFF) {
    CDROM_NotImplemented(cdb, status, 0); // from the current position
  } else {
    // Bytes 3 to 5 of the command are the start and 6 to 8 the end, each as minute, second and
    // frame, ready to be passed on as they are.
    CDROMHostPlayMSF(dev, status, cdb + 3, cdb + 6, TRUE);
  }
  callback(CDROM_DONE, callbackData);
}

// Keeps the mirrored audio status when the drive refuses, and reports the refusal as sense B/B9/00
// for both directions.
void CDROMHostPauseResume(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status,
                          CDROMCallback callback, void *callbackData) {
  uint32 ret = 0;
  AIOMgrError err;
  // Bit 0 of byte 8 set means resume, clear means pause. Pausing also needs a return value of 0,
  // while for resuming it is enough that the request succeeds.
  if ((cdb[8] & 1) != 0) {
    if (CDROMHostRequest(dev->data, CDROMRESUME, NULL, &ret, &err)) {
      dev->audioStatus = CDROM_AUDIOSTATUS_PLAYING;
    } else {
      Log("ATAPI_CDROM: RESUME failed: %s (%d).\n", AIOMgr_Err2String(err),
          CDROMHostErrorCode(err));
      CDROM_SetSense(status, 0x0B, 0xB9, 0x00);
    }
  } else if (CDROMHostRequest(dev->data, CDROMPAUSE, NULL, &ret, &err) && ret == 0) {
    dev->audioStatus = CDROM_AUDIOSTATUS_PAUSED;
  } else {
    CDROM_SetSense(status, 0x0B, 0xB9, 0x00);
  }
  callback(CDROM_DONE, callbackData);
}

// Ends both directions of the tray. A failure always gives the guest a sense, but only a failed
// eject also shows the user a message.
void CDROMHostTrayDone(CDROMHostStep *step, Bool ok) {
  if (!ok) {
    if (step->eject) {
      uint32 now = CDROM_Now();
      // A guest may repeat a failing eject quickly, so the message is held back for a few seconds
      // after the last one; the sense below is still set each time.
      if (now - cdromHostLastEjectMessage > CDROMHOST_EJECT_MESSAGE_SECONDS) {
        Msg_Post(MSG_WARNING,
                 MSG_MAGIC "(msg.cdrom.ejectFailCode)The CD-ROM drive failed to eject the "
                           "disc.  Please make sure the CD-ROM is not in use by the host or "
                           "attached to any other virtual machines.\n");
        cdromHostLastEjectMessage = now;
      }
    }
    CDROM_SetSense(step->status, 0x04, 0xB6, 0x00);
  }
  CDROMHostStepEnd(step);
}

// Takes whichever handle the caller has. The tray counts as moved only when the request succeeds
// and returns 0.
void CDROMHostMoveTray(CDROMHostStep *step, AIOMgrHandle *handle) {
  uint32 ret = 0;
  Bool ok = CDROMHostRequest(handle, step->eject ? CDROMEJECT : CDROMCLOSETRAY, NULL, &ret, NULL) &&
            ret == 0;
  CDROMHostTrayDone(step, ok);
}

void CDROMHostTrayOpened(int, void *data) {
  CDROMHostStep *step = static_cast<CDROMHostStep *>(data);
  // The handle decides here and not the result, since it is what the tray request needs.
  if (step->dev->data == NULL) {
    // Neither handle to move the tray with: the drive has no medium to give.
    CDROM_SetSense(step->status, 0x02, 0x3A, 0x00);
    CDROMHostStepEnd(step);
    return;
  }
  CDROMHostMoveTray(step, step->dev->data);
}

// Byte 4 chooses the action by its two low bits: 0 and 1 stop or start the unit and only check the
// medium, 2 ejects and 3 loads.
void CDROMHostStartStopUnit(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status,
                            CDROMCallback callback, void *callbackData) {
  uint8 action = cdb[4] & 3;
  if (action < 2) {
    Log("ATAPI_CDROM: Ignoring a Unit Start or Stop\n");
    CDROM_CheckMediumSense(dev, status, TRUE, callback, callbackData);
    return;
  }
  // Only ejecting is refused while the guest holds the lock; loading goes on.
  if (action == 2 && dev->locked) {
    Log("ATAPI_CDROM: Eject requested while drive locked!\n");
    CDROM_SetSense(status, 0x02, 0x53, 0x00);
    callback(CDROM_DONE, callbackData);
    return;
  }
  CDROMHostStep *step = CDROMHostStepNew(dev, status, callback, callbackData);
  step->eject = action == 2;
  if (dev->ioctl != NULL) {
    if (step->eject) {
      // The kernel refuses to eject while the drive has another user or its door is locked, so the
      // data handle must be gone before the tray request is made on the ioctl handle.
      dev->ops->close(dev); // also unlocks the door
    }
    CDROMHostMoveTray(step, dev->ioctl);
    return;
  }
  // Without the ioctl handle the data handle has to carry the request, so here the drive is opened
  // and not closed.
  dev->ops->open(dev, CDROMHostTrayOpened, step);
}

// The lock counts only when the drive has a medium. It is recorded after the open, because
// CDROMHostOpen logs a drive that is locked and not yet open.
void CDROMHostLocked(int result, void *data) {
  CDROMHostStep *step = static_cast<CDROMHostStep *>(data);
  if (result != CDROM_NO_MEDIUM) {
    step->dev->locked = 1;
  }
  CDROMHostStepEnd(step);
}

// Locking sets the driver option and then opens the data handle, as the kernel locks the door when
// the drive is opened with that option set. Unlocking clears the option and closes the drive,
// which frees the door.
void CDROMHostLockDoor(CDROMDevice *dev, Bool lock, CDROMCallback callback, void *data) {
  if (dev->ioctl != NULL) {
    AIOMgrError err;
    // A failure is logged and passed over: the guest's lock is still recorded in dev->locked, and
    // that alone makes CDROMHostStartStopUnit refuse an eject.
    if (!CDROMHostRequest(dev->ioctl, lock ? CDROM_SET_OPTIONS : CDROM_CLEAR_OPTIONS,
                          CDROMHostArg(CDO_LOCK), NULL, &err)) {
      Log("CDROM: %s door failed: %s (%d).  Ignored.\n", lock ? "Lock" : "Unlock",
          AIOMgr_Err2String(err), CDROMHostErrorCode(err));
    }
  }
  if (lock) {
    dev->ops->open(dev, CDROMHostLocked, CDROMHostStepNew(dev, NULL, callback, data));
    return;
  }
  dev->locked = 0;
  dev->ops->close(dev); // the host may take the disc now
  callback(CDROM_DONE, data);
}

// One audio frame read.
struct CDROMHostAudio {
  CDROMStatus *status;
  CDROMCallback callback;
  void *callbackData;
  // Kept in the record and not on the stack, because the request may still be running after
  // CDROMHostReadAudio has returned.
  struct cdrom_read_audio request;
};

// Ends each audio read that got a record, called by the I/O manager or directly when the request
// was over at once. It frees the record, so it must run exactly once for each.
void CDROMHostAudioDone(void *data, void *, uint64 bytes, AIOMgrError err) {
  CDROMHostAudio *audio = static_cast<CDROMHostAudio *>(data);
  // A request that succeeds with a return value other than 0 counts as failed too.
  if (AIOMGR_FAILED(err) || AIOMGR_VALUE(err) != 0) {
    Log("ATAPI_CDROM: CDROMREADAUDIO Failed: %s (%d).\n", AIOMgr_Err2String(err),
        CDROMHostErrorCode(err));
    CDROM_SetSense(audio->status, 0x05, 0x64, 0x00);
  } else if (bytes == 0) {
    // The I/O manager reports no byte count for a device request; the kernel
    // answers a successful read with every frame asked for.
    audio->status->count = CDROM_AUDIO_FRAME_SIZE;
  } else {
    if (bytes != CDROM_AUDIO_FRAME_SIZE) {
      Log("ATAPI_CDROM: CDROMREADAUDIO processed %llu bytes.\n", (unsigned long long)bytes);
    }
    // Capped at one frame, the size that the data buffer was checked for.
    audio->status->count = (uint16)std::min<uint64>(bytes, CDROM_AUDIO_FRAME_SIZE);
  }
  CDROMCallback callback = audio->callback;
  void *callbackData = audio->callbackData;
  free(audio);
  callback(CDROM_DONE, callbackData);
}

void CDROMHostReadAudio(CDROMDevice *dev, int32 start, CDROMStatus *status, uint8 *data,
                        int32 dataLen, CDROMCallback callback, void *callbackData) {
  // The kernel writes a whole frame, so a smaller buffer is refused before anything is allocated.
  // This path gives CDROM_CHECK, where a failed read gives CDROM_DONE with sense.
  if (dataLen < CDROM_AUDIO_FRAME_SIZE) {
    CDROM_SetSense(status, 0x05, 0x24, 0x00);
    callback(CDROM_CHECK, callbackData);
    return;
  }
  CDROMHostAudio *audio = static_cast<CDROMHostAudio *>(Util_SafeCalloc(1, sizeof *audio));
  audio->status = status;
  audio->callback = callback;
  audio->callbackData = callbackData;
  audio->request.addr.lba = start;
  audio->request.addr_format = CDROM_LBA;
  audio->request.nframes = 1;
  audio->request.buf = data;
  // Ended through the normal completion with ENOMEDIUM, so that the sense, the freeing and the
  // callback stay in one place.
  if (dev->data == NULL) {
    CDROMHostAudioDone(audio, NULL, 0, AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, ENOMEDIUM));
    return;
  }
  AIOMgrError err = AIOMgr_IoctlFull(dev->data, CDROMREADAUDIO, &audio->request, NULL,
                                     CDROMHostAudioDone, audio);
  // Only the asynchronous kind means that the I/O manager will call the completion later. Any
  // other outcome is final and has to be completed here, or the guest's command would never end.
  if (AIOMGR_KIND(err) != AIOMGR_KIND_ASYNC) {
    CDROMHostAudioDone(audio, NULL, 0, err);
  }
}

// Sorts READ CD by sector type and by the parts of the sector asked for, then hands it to the
// audio read or the plain block read, or refuses it. Each path answers the callback once.
void CDROMHostReadCD(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                     int32 dataLen, Bool msf, CDROMCallback callback, void *callbackData) {
  int32 start = 0;
  int32 length = 0;
  // The callback was handed over for the failing case, so it is not called again here.
  if (!CDROM_ReadCDRange(cdb, msf, status, CDROM_CHECK, callback, callbackData, &start, &length)) {
    return;
  }
  if ((cdb[10] & 7) != 0) {
    CDROM_NotImplemented(cdb, status, 0); // sub-channel data
    callback(CDROM_CHECK, callbackData);
    return;
  }
  // Bits 2 to 4 of byte 1: 0x04 gives type 1, and 0x08 gives type 2.
  uint8 type = (cdb[1] >> 2) & 7;
  uint8 flags = cdb[9];
  Bool audio = FALSE;
  int bug = -1; // not served when 0 or above
  switch (type) {
  case 0:
    // Type 0 leaves the kind of sector open, so the flags decide: user data alone goes to the
    // block read and 0xF8 to the audio read.
    if (flags == 0x10) {
      Log("ATAPI_CDROM: Format is User Data only, hoping we have a data CD\n");
    } else if (flags == 0xF8) {
      Log("ATAPI_CDROM: Passing READ_CD to READ_CDDA (was 1997)\n");
      audio = TRUE;
    } else {
      bug = 1692;
    }
    break;
  case 1:
    if (flags == 0xF8) {
      audio = TRUE;
    } else {
      Log("ATAPI_CDROM: Read CDDA with unexpected format %#x\n", flags);
      bug = 2938;
    }
    break;
  case 2:
    // The 0 set here still refuses the command, since the test below takes every value from 0 up.
    if (flags != 0x10) {
      bug = 0;
    }
    break;
  default:
    Log("ATAPI_CDROM: Received READ_CD%s Type: %d Sector: %d Length: %d Flags %#x\n",
        msf ? "_MSF" : "", type, start, length, flags);
    // Types 3 to 5 end with CDROM_DONE; 6 and 7 are an error in the command and end with
    // CDROM_CHECK.
    if (type <= 5) {
      CDROM_NotImplemented(cdb, status, 0); // Mode 2 forms
      callback(CDROM_DONE, callbackData);
    } else {
      CDROM_SetSense(status, 0x05, 0x24, 0x00);
      callback(CDROM_CHECK, callbackData);
    }
    return;
  }
  if (bug >= 0) {
    CDROM_NotImplemented(cdb, status, bug);
    callback(CDROM_CHECK, callbackData);
    return;
  }
  // Only the first block or frame is read, whatever the length.
  if (audio) {
    CDROMHostReadAudio(dev, start, status, data, dataLen, callback, callbackData);
    return;
  }
  CDROM_ReadBlock(dev, (uint32)start, status, data, dataLen, FALSE, callback, callbackData);
}

// The drive's driver options are cleared while it is connected (the door lock
// on open and closing the tray on open) and the door unlocked; FALSE when the
// drive has no uniform CD-ROM driver.
Bool CDROMHostProbe(CDROMDevice *dev, Bool workaround) {
  AIOMgrError err = AIOMgr_Open(&dev->ioctl, dev->path, cdromHostIoctlAccess, OpenExisting,
                                CDROM_GetConfig()->hostBackend);
  if (AIOMGR_FAILED(err)) {
    dev->ioctl = NULL;
    Log("ATAPI_CDROM: Failed to open ioctl descriptor for '%s' : %s (%d).\n", dev->path,
        AIOMgr_Err2String(err), CDROMHostErrorCode(err));
    return FALSE;
  }
  // Reset before anything can fail, so that options remembered from an earlier connection are not
  // restored to this drive.
  dev->clearedOptions = 0;
  dev->mediaChangeWorkaround = workaround;
  if (workaround) {
    Log("CDROM:  Implementing mediaChange workaround.\n");
  }
  uint32 options = 0;
  // Setting no bits changes nothing and returns the options now in force. A driver outside the
  // uniform layer fails the request, which makes this the test for it.
  if (!CDROMHostRequest(dev->ioctl, CDROM_SET_OPTIONS, CDROMHostArg(0), &options, NULL)) {
    AIOMgr_Close(dev->ioctl);
    dev->ioctl = NULL;
    if (Hostinfo_OSVersion(0) >= 2 && Hostinfo_OSVersion(1) >= 2) {
      Msg_Hint(TRUE, MSG_HINT_OK,
               MSG_MAGIC "(msg.cdrom22.noUniformDriver)Your Linux kernel CD-ROM driver does "
                         "not appear to use the Uniform CD-ROM Driver. As a result, you may "
                         "see problems detecting CD-ROM changes and poorer performance, "
                         "especially with guest operating systems that poll the CD-ROM drive "
                         "frequently.\n");
    } else {
      Msg_Hint(TRUE, MSG_HINT_OK,
               MSG_MAGIC "(msg.cdrom.noUniformDriver)Your Linux kernel CD-ROM driver does not "
                         "appear to use the Uniform CD-ROM Driver. As a result, you may see "
                         "problems detecting CD-ROM changes and poorer performance, especially "
                         "with guest operating systems that poll the CD-ROM drive frequently. "
                         "Linux 2.2.4 and later kernels use the Uniform Driver in almost all "
                         "CD-ROM drivers, including the IDE and SCSI drivers.\n");
    }
    return FALSE;
  }
  // Remembers only those of the two options that were on: from 0xD, with the lock 8 and auto-close
  // 1 set, 0x9 is kept and the 4 is left alone.
  dev->clearedOptions = options & (CDO_LOCK | CDO_AUTO_CLOSE);
  if (!CDROMHostRequest(dev->ioctl, CDROM_CLEAR_OPTIONS, CDROMHostArg(dev->clearedOptions), NULL,
                        &err)) {
    Log("ATAPI_CDROM: Unable to change OPTIONS flags : %s (%d).\n", AIOMgr_Err2String(err),
        CDROMHostErrorCode(err));
  }
  // CDROMHostOpenIoctl overwrites dev->ioctl, so this handle has to be closed before the call.
  AIOMgr_Close(dev->ioctl);
  dev->ioctl = NULL;
  Bool uniform = CDROMHostOpenIoctl(dev) == 0;
  if (uniform) {
    // EBUSY means that the drive has other users and not that the door lock is missing, so it
    // brings no hint. Even a real failure only informs the user; the probe still succeeds.
    if (!CDROMHostRequest(dev->ioctl, CDROM_LOCKDOOR, CDROMHostArg(0), NULL, &err) &&
        CDROMHostErrorCode(err) != EBUSY) {
      Log("ATAPI_CDROM: CDROM_LOCKDOOR: '%s' : %s (%d).\n", dev->path, AIOMgr_Err2String(err),
          CDROMHostErrorCode(err));
      Msg_Hint(TRUE, MSG_HINT_OK,
               MSG_MAGIC "(msg.cdrom.noDoorLock)Your Linux kernel CD-ROM driver does not "
                         "appear to support software control over the door lock. This "
                         "support was first added in Linux kernel 2.2.4. If your drive has a "
                         "lockable door, you may want to upgrade your Linux kernel to version "
                         "2.2.4 or higher.\n");
      Log("ATAPI_CDROM: Disabling better CDROM handling b/c no Door Locking\n");
    }
    // The probe leaves no handle open on any path; CDROMHost_Connect opens the one that is kept.
    AIOMgr_Close(dev->ioctl);
    dev->ioctl = NULL;
  }
  // Major and minor are joined into one number for the comparison: 2.6 gives 0x2006 and passes,
  // while 2.5 gives 0x2005 and does not.
  int version = Hostinfo_OSVersion(0) * 4096 + Hostinfo_OSVersion(1);
  dev->sendPacketHeuristic = version > 0x2005;
  if (dev->sendPacketHeuristic) {
    Log("CDROM:  SEND PACKET API Heuristic active.\n");
  }
  dev->useSgIo = CDROM_GetConfig()->useSgIo != 0;
  if (dev->useSgIo) {
    Log("CDROM:  Using SG_IO ioctl for pass-through.\n");
  } else if (dev->sendPacketHeuristic) {
    Log("CDROM:  SG_IO ioctl disabled for pass-through.\n");
  }
  return uniform;
}

// The node must open and answer as a CD-ROM drive.
Bool CDROMHostVerify(CDROMDevice *dev) {
  // The record owns its path, so the old string is freed and the replacement is allocated.
  if (strcasecmp(dev->path, "auto detect") == 0) {
    free(dev->path);
    dev->path = Util_SafeStrdup("/dev/cdrom");
  }
  // Non-blocking, so that a drive without a disc passes the check.
  int fd = HostDeviceNode_Open(dev->path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    // Taken right after the failure, before the message calls can change errno.
    const char *error = LastErrnoString();
    Msg_Append(MSG_MAGIC "(msg.cdromLin.badFileName)Unable to open host CD-ROM drive \"%s\": "
                         "%s.\n",
               dev->path, error);
    Log("CDROM: Verify Open '%s' failed: '%s'\n", dev->path, error);
    return FALSE;
  }
  struct cdrom_volctrl volume = {};
  // One answer is enough: a drive that does not support the volume request may still report its
  // status, and the second is tried only when the first fails.
  Bool ok = HostDeviceNode_Ioctl(fd, CDROMVOLREAD, &volume) != -1 ||
            HostDeviceNode_Ioctl(fd, CDROM_DRIVE_STATUS, CDROMHostArg(CDSL_CURRENT)) != -1;
  if (!ok) {
    const char *error = LastErrnoString();
    Msg_Append(MSG_MAGIC "(msg.cdromLin.badFileType)CD-ROM: '%s' exists, but does not appear "
                         "to be a CD-ROM device.\n",
               dev->path);
    Log("CDROM: Verify Ioctl '%s' failed: '%s'\n", dev->path, error);
  }
  HostDeviceNode_Close(fd);
  return ok;
}

// The order matters: closing the drive unlocks the door through the ioctl handle, which must
// therefore still be open. The second call then restores the options and closes it.
void CDROMHostRelease(CDROMDevice *dev) {
  dev->ops->close(dev);
  dev->ops->closeIoctl(dev);
}

// For the lock taken at connect, where dev->locked is read afterwards in place of a result.
void CDROMHostIgnoreResult(int, void *) {}

// Emulated commands; the raw table adds the pass-through.
const CDROMOps cdromHostOps = [] {
  // Entries not set below stay null, passThrough among them in this table.
  CDROMOps ops = {};
  ops.open = CDROMHostOpen;
  ops.close = CDROMHostClose;
  ops.openIoctl = CDROMHostOpenIoctl;
  ops.closeIoctl = CDROMHostCloseIoctl;
  ops.read = CDROMHostReadBlocks;
  ops.readCD = CDROMHostReadCD;
  ops.readTOC = CDROMHostReadTOC;
  ops.readSubChannel = CDROMHostReadSubChannel;
  ops.testUnitReady = CDROMHostTestUnitReady;
  ops.type = CDROMHostType;
  ops.capacity = CDROMHostCapacity;
  ops.stopPlay = CDROMHostStopPlay;
  ops.pauseResume = CDROMHostPauseResume;
  ops.playAudio = CDROMHostPlayAudio;
  ops.playAudioMSF = CDROMHostPlayAudioMSF;
  ops.startStopUnit = CDROMHostStartStopUnit;
  ops.lockDoor = CDROMHostLockDoor;
  ops.present = CDROMHostPresent;
  ops.noMediumCached = CDROMHostNoMediumCached;
  return ops;
}();

// A copy of the table above with one entry more, so a change there also reaches raw mode. It must
// stay below cdromHostOps, which has to be initialised first.
const CDROMOps cdromRawOps = [] {
  CDROMOps ops = cdromHostOps;
  ops.passThrough = CDROMHost_PassThrough;
  return ops;
}();

} // namespace

// Checks the node, picks the table of operations, probes the driver and opens the ioctl handle
// that is kept. Raw mode has further demands, and failing them releases the drive again. On FALSE
// from any step after the node check, dev->ops is already set.
Bool CDROMHost_Connect(CDROMDevice *dev, Bool raw) {
  if (!CDROMHostVerify(dev)) {
    return FALSE;
  }
  // Set before the rest, because CDROMHostRelease and the lock at the end go through this table.
  dev->ops = raw ? &cdromRawOps : &cdromHostOps;
  const CDROMConfig *config = CDROM_GetConfig();
  if (CDROMHostProbe(dev, config->mediaChangeWorkaround != 0)) {
    // The result is not needed: without the handle dev->ioctl is NULL, which raw mode tests below
    // and the other requests allow for.
    CDROMHostOpenIoctl(dev);
  } else if (!config->allowNonUniform) {
    Msg_Append(MSG_MAGIC "(msg.cdromconnect.noUnified)Your Linux kernel CD-ROM driver does "
                         "not appear to use the Uniform CD-ROM Driver with %s.  It cannot be "
                         "connected as a virtual CD-ROM.\n",
               dev->path);
    return FALSE;
  }
  if (raw) {
    // Raw mode needs both the ioctl handle and a kernel from 2.4 on, so a driver accepted through
    // allowNonUniform still fails here.
    if (dev->ioctl != NULL && CDROMHostKernelAtLeast(2, 4)) {
      if (!CDROM_RawVerify(dev->path)) {
        char *link = InfoLink_GetUrl(CDROMHOST_INFO_TOPIC_RAW, FALSE);
        Msg_Append(MSG_MAGIC "(msg.cdrom.noRawSupport)Due to known deficiencies in the host "
                             "IDE driver, your CD-ROM device will not work properly as "
                             "configured. To use full CD/DVD device capabilities, please set up "
                             "your device to use the ide-scsi driver on the host. Otherwise "
                             "please restart your virtual machine with legacy emulation mode "
                             "enabled for this device. Please see the web page \"%s\" for more "
                             "information on workarounds.\n",
                   link != NULL ? link : "");
        free(link);
        // Puts the drive's options back and closes its handles, as the connection is given up.
        CDROMHostRelease(dev);
        return FALSE;
      }
    } else {
      Msg_Append(MSG_MAGIC "(msg.cdromconnect.noGeneric)Support for cdrom-raw mode is not "
                           "available with this host operating system. It requires that the "
                           "host CD-ROM driver be capable of the %s ioctl, introduced with the "
                           "2.4.x Linux kernels. enable  legacy emulation mode for this device "
                           "and restart your virtual machine.\n",
                 "CDROM_SEND_PACKET");
      CDROMHostRelease(dev);
      return FALSE;
    }
  }
  if (dev->locked) {
    // A record connected again keeps the guest's lock.
    dev->locked = 0;
    // The flag was cleared just above, so it is set again only if this lock really succeeds;
    // CDROMHostOpen would also log a drive that is locked but not open.
    dev->ops->lockDoor(dev, TRUE, CDROMHostIgnoreResult, NULL);
    // dev->locked is read next, so work still pending from the lock has to be completed first.
    CDROM_FinishPending(dev);
    // A lost lock is reported to the user but does not undo the connection.
    if (!dev->locked) {
      Msg_Post(MSG_ERROR,
               MSG_MAGIC "(msg.cdromconnect.lockfail)Failed to reacquire the lock on the "
                         "CD-ROM. The guest operating system may become confused about the "
                         "state of the drive.\n");
    }
  }
  return TRUE;
}

// Allows the kernel message once more and lets the next failed eject show its warning without
// waiting.
void CDROMHost_ResetState(void) {
  cdromHostBadKernelShown = FALSE;
  cdromHostLastEjectMessage = 0;
}
