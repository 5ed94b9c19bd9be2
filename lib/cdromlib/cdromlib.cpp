// The CD-ROM library's entry points and its command emulation: what a drive
// answers by itself (INQUIRY, MODE SENSE, GET CONFIGURATION, ...) is built here,
// and what needs the medium goes to the device's back end through its operation
// table. Answers are built in small buffers and copied once into the caller's
// data buffer, never beyond its length. A command that needs the medium or stops
// audio first continues in the callback of that step, so back ends that answer
// later work the same as those that answer at once.
#include "lib/cdromlib/cdromlib.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/cdromlib/cdromlibInt.h"
#include "lib/file/file.h"
#include "lib/misc/base64.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/util.h"

// Opcodes the emulation looks at.
enum {
  CDROM_OP_TEST_UNIT_READY = 0x00,
  CDROM_OP_REQUEST_SENSE = 0x03,
  CDROM_OP_INQUIRY = 0x12,
  CDROM_OP_MODE_SELECT6 = 0x15,
  CDROM_OP_MODE_SENSE6 = 0x1A,
  CDROM_OP_START_STOP_UNIT = 0x1B,
  CDROM_OP_PREVENT_ALLOW = 0x1E,
  CDROM_OP_READ_CAPACITY = 0x25,
  CDROM_OP_READ10 = 0x28,
  CDROM_OP_SEEK10 = 0x2B,
  CDROM_OP_READ_SUBCHANNEL = 0x42,
  CDROM_OP_READ_TOC = 0x43,
  CDROM_OP_READ_HEADER = 0x44,
  CDROM_OP_PLAY_AUDIO10 = 0x45,
  CDROM_OP_GET_CONFIGURATION = 0x46,
  CDROM_OP_PLAY_AUDIO_MSF = 0x47,
  CDROM_OP_GET_EVENT_STATUS = 0x4A,
  CDROM_OP_PAUSE_RESUME = 0x4B,
  CDROM_OP_STOP_PLAY_SCAN = 0x4E,
  CDROM_OP_READ_DISC_INFO = 0x51,
  CDROM_OP_READ_TRACK_INFO = 0x52,
  CDROM_OP_MODE_SELECT10 = 0x55,
  CDROM_OP_MODE_SENSE10 = 0x5A,
  CDROM_OP_LOAD_UNLOAD = 0xA6,
  CDROM_OP_READ_CD_MSF = 0xB9,
  CDROM_OP_SCAN = 0xBA,
  CDROM_OP_SET_CD_SPEED = 0xBB,
  CDROM_OP_PLAY_CD = 0xBC,
  CDROM_OP_MECHANISM_STATUS = 0xBD,
  CDROM_OP_READ_CD = 0xBE,
};

#define CDROM_INQUIRY_LEN 96
#define CDROM_DISC_INFO_LEN 34
// An 8-byte header followed by four features of 8 bytes each: 8 + 4 * 8 = 40.
#define CDROM_CONFIGURATION_LEN 40
#define CDROM_MECHANISM_STATUS_LEN 8
#define CDROM_MODE_HEADER_LEN 8
#define CDROM_FIRST_ID 'M'

namespace {

// The settings; the strings are copies this module owns.
CDROMConfig cdromConfig;
// The log letter of the next device: 'M', then 'N' and so on. CDROM_Connect takes one before it
// tries the back end, so a failed attempt uses up a letter too.
char cdromNextId = CDROM_FIRST_ID;
// One flag per opcode. The index is a uint8, so 256 entries cover its whole range and no bounds
// check is needed.
Bool cdromNotImplementedSeen[256];
// Replaces time() in CDROM_Now while it is not NULL.
CDROMClockFn cdromClock = NULL;

// One emulated command on its way through the medium check and its back end.
struct CDROMCmd {
  // NULL for a command sent to no device; a handler has to rule that out before it follows the
  // pointer.
  CDROMDevice *dev;
  // A copy, because callers must keep status, data, dataLen and senseArea valid until the callback
  // ran, but the command block is not on that list.
  uint8 cdb[CDROM_CDB_LEN];
  CDROMStatus *status;
  uint8 *data;
  int32 *dataLen;
  uint32 direction;
  uint8 *senseArea;
  CDROMCallback callback;
  void *callbackData;
  int check; // the medium check's mapped result
  // The vector and its entry live in the record, not on the stack, so they still exist if the back
  // end finishes the read after CDROMRead10 has returned.
  IOVector vector;
  struct iovec entry;
};

char *CDROMCopyString(const char *s) {
  return s != NULL ? Util_SafeStrdup(s) : NULL;
}

// Lets a negative length count as an empty buffer, so the comparisons and copies built on it need
// no sign check of their own.
int32 CDROMBufferLength(int32 dataLen) {
  return dataLen > 0 ? dataLen : 0;
}

// The trace, then the caller's callback; the record goes first, since the callback
// may end the device.
void CDROMCmdFinish(CDROMCmd *cmd, int result) {
  // A count of 0 means the handler did not set one, as with READ(10); the trace then takes the
  // length of the whole buffer.
  CDROMStatus *status = cmd->status;
  int32 length = status->count > 0 ? status->count : CDROMBufferLength(*cmd->dataLen);
  CDROM_Trace(cmd->dev, status, cmd->data, length, cmd->direction);
  // Both are read out before the free, because nothing in the record may be touched once it is
  // released.
  CDROMCallback callback = cmd->callback;
  void *callbackData = cmd->callbackData;
  free(cmd);
  callback(result, callbackData);
}

// For back end operations that were given the status block or whose result needs no translation:
// the result goes to the caller as it is.
void CDROMCmdOpDone(int result, void *data) {
  CDROMCmdFinish(static_cast<CDROMCmd *>(data), result);
}

// The read operation is not given the status block, so its result is turned into sense bytes here,
// and the caller gets CDROM_DONE or CDROM_CHECK.
void CDROMCmdReadDone(int result, void *data) {
  CDROMCmd *cmd = static_cast<CDROMCmd *>(data);
  CDROMCmdFinish(cmd, CDROM_ResultToSense(result, cmd->status));
}

// Copies the answer and makes its length the command's count.
void CDROMCmdAnswer(CDROMCmd *cmd, const uint8 *answer, int32 length) {
  // The answers sent this way are at most 40 bytes long, so the cast to 16 bits loses nothing.
  cmd->status->count = (uint16)CDROM_CopyAnswer(cmd->data, *cmd->dataLen, answer, length);
}

// Reports the sense bytes an earlier command left in the status block and then clears them, so a
// second REQUEST SENSE reports none. This depends on the caller passing the same block again and
// on nothing clearing it on the way here. It answers at once and therefore needs no CDROMCmd
// record.
void CDROMRequestSense(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                       int32 *dataLen, uint32 direction, CDROMCallback callback,
                       void *callbackData) {
  uint8 sense[256] = {};
  sense[0] = 0xF0;
  sense[2] = status->senseKey;
  // Ten more bytes follow byte 7, so the sense data proper is 18 bytes long; the rest of the
  // buffer stays zero.
  sense[7] = 0x0A;
  sense[12] = status->asc;
  sense[13] = status->ascq;
  // cdb[4] is one byte, so at most 255 bytes are taken from the 256-byte buffer. A request for 18
  // bytes with room for 8 gives 8.
  int32 length = std::min<int32>(cdb[4], CDROMBufferLength(*dataLen));
  *dataLen = length;
  CDROM_CopyAnswer(data, length, sense, length);
  // Must come after the bytes above were built from the sense, and before the trace, which would
  // otherwise log the old sense key instead of the data.
  CDROM_ClearSense(status);
  status->count = (uint16)length;
  CDROM_Trace(dev, status, data, length, direction);
  callback(CDROM_DONE, callbackData);
}

// The identification is fixed and needs neither device nor medium, so it is also given when dev is
// NULL. Besides the count, the caller's *dataLen is set to the length of the answer.
void CDROMInquiry(CDROMCmd *cmd) {
  uint8 inquiry[CDROM_INQUIRY_LEN] = {};
  inquiry[0] = 0x05; // CD-ROM device
  inquiry[1] = 0x80; // removable
  inquiry[3] = 0x21;
  // 31 bytes follow byte 4, which makes 36 in all: exactly up to the end of the revision text at
  // offset 32. What lies beyond that, up to 96, is zero.
  inquiry[4] = 0x1F;
  memcpy(inquiry + 8, "NECQorve", 8);
  memcpy(inquiry + 16, "Qorvex IDE CDR00", 16);
  memcpy(inquiry + 32, "1.00", 4);
  int32 length = std::min<int32>(cmd->cdb[4], CDROM_INQUIRY_LEN);
  if (*cmd->dataLen > 0) {
    length = std::min(length, *cmd->dataLen);
  } else {
    length = 0; // nothing fits
  }
  CDROM_CopyAnswer(cmd->data, length, inquiry, length);
  *cmd->dataLen = length;
  cmd->status->count = (uint16)length;
  CDROM_ClearSense(cmd->status);
  CDROMCmdFinish(cmd, CDROM_DONE);
}

// The page after the 8-byte header; its length, or 0 for a page not served.
int32 CDROMModePage(uint8 page, Bool changeable, uint32 locked, uint8 *out) {
  // The second byte of a page counts the bytes after it: 0x06 + 2 = 8, 0x0E + 2 = 16 and 0x12 + 2
  // = 20. CDROMModeSenseOpened leaves 32 bytes for the page, so a longer one needs a larger buffer
  // there.
  static const uint8 errorRecovery[] = {0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  static const uint8 audioControl[] = {0x0E, 0x0E, 0x04, 0x00, 0x00, 0x00, 0x00, 0x4B,
                                       0x01, 0xFF, 0x02, 0xFF, 0x04, 0x00, 0x08, 0x00};
  static const uint8 capabilities[] = {0x2A, 0x12, 0x00, 0x00, 0x71, 0x43, 0x29, 0x00, 0x00, 0xB0,
                                       0x00, 0x02, 0x00, 0x20, 0x00, 0xB0, 0x00, 0x00, 0x00, 0x00};
  const uint8 *src;
  int32 length;
  switch (page) {
  case 0x01:
    src = errorRecovery;
    length = sizeof errorRecovery;
    break;
  case 0x0E:
    src = audioControl;
    length = sizeof audioControl;
    break;
  case 0x2A:
    src = capabilities;
    length = sizeof capabilities;
    break;
  default:
    return 0;
  }
  memcpy(out, src, (size_t)length);
  if (page == 0x2A && locked) {
    out[6] |= 0x02; // lock state
  }
  if (changeable) {
    // In this form a set bit marks a value that MODE SELECT could change. MODE SELECT is refused,
    // so everything after the page code and length is zeroed, including the lock bit set just
    // above.
    memset(out + 2, 0, (size_t)length - 2);
  }
  return length;
}

void CDROMModeSenseOpened(int result, void *data) {
  CDROMCmd *cmd = static_cast<CDROMCmd *>(data);
  CDROMDevice *dev = cmd->dev;
  // The top two bits select the form of the values and the lower six the page: 0x6A is form 1
  // (changeable) of page 0x2A.
  uint8 pc = cmd->cdb[2] >> 6;
  uint8 page = cmd->cdb[2] & 0x3F;
  // The 10-byte command has a 16-bit allocation length in bytes 7 and 8, the 6-byte one a single
  // byte at 4.
  int32 allocation = cmd->cdb[0] == CDROM_OP_MODE_SENSE10 ? CDROM_Get16(cmd->cdb + 7) : cmd->cdb[4];
  uint8 answer[CDROM_MODE_HEADER_LEN + 32] = {};
  // A missing medium does not fail the command, it only changes the medium type byte. The NULL
  // test has to come first, since present() is reached through dev.
  if (dev == NULL || result == CDROM_NO_MEDIUM || result == CDROM_MEDIUM_CHANGED ||
      !dev->ops->present(dev)) {
    answer[2] = 0x70; // no disc
  } else {
    answer[2] = dev->ops->type(dev);
  }
  int32 pageLen = CDROMModePage(page, pc == 1, dev != NULL ? dev->locked : 0,
                                answer + CDROM_MODE_HEADER_LEN);
  if (pageLen == 0) {
    Log("CDROM: Mode Sense for Unsupported Page 0x%X\n", page);
    CDROM_SetSense(cmd->status, 0x05, 0x24, 0x00);
    CDROMCmdFinish(cmd, CDROM_DONE);
    return;
  }
  int32 length = std::min(allocation, CDROM_MODE_HEADER_LEN + pageLen);
  // The field counts the bytes after itself: page 0x2A with an allocation of 255 gives 8 + 20 = 28
  // bytes and a field of 26. The max keeps an allocation of 0 or 1 from giving a negative value.
  CDROM_Put16(answer, (uint32)std::max(length - 2, 0));
  CDROMCmdAnswer(cmd, answer, length);
  CDROMCmdFinish(cmd, CDROM_DONE);
}

void CDROMModeSense(CDROMCmd *cmd) {
  // Form 3 asks for saved values. It is refused before the device is opened, because the answer
  // does not depend on the medium.
  if (cmd->cdb[2] >> 6 == 3) {
    Log("CDROM: Mode Sense Saved Parameters not Supported\n");
    CDROM_SetSense(cmd->status, 0x05, 0x39, 0x00);
    CDROMCmdFinish(cmd, CDROM_DONE);
    return;
  }
  if (cmd->dev == NULL) {
    // With nothing to open, the continuation is called directly, so both paths build their answer
    // in one place.
    CDROMModeSenseOpened(CDROM_NO_MEDIUM, cmd);
    return;
  }
  cmd->dev->ops->open(cmd->dev, CDROMModeSenseOpened, cmd);
}

void CDROMGetConfiguration(CDROMCmd *cmd) {
  Log("CDROM: Emulate GET CONFIGURATION RT %d start feature %d\n", cmd->cdb[1] & 3,
      CDROM_Get16(cmd->cdb + 2));
  Bool device = cmd->dev != NULL;
  // The fourth byte is the count of bytes after the first four: 0x24 = 36 = 40 - 4. A new feature
  // has to raise it together with CDROM_CONFIGURATION_LEN. The current profile and its flag follow
  // the presence of a device, not of a medium.
  const uint8 answer[CDROM_CONFIGURATION_LEN] = {0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00,
                                                 (uint8)(device ? 0x10 : 0x00),
                                                 // profile list: CD-ROM, current with a device
                                                 0x00, 0x00, 0x03, 0x04, 0x00, 0x10,
                                                 (uint8)(device ? 0x01 : 0x00), 0x00,
                                                 // core: ATAPI
                                                 0x00, 0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x02,
                                                 // morphing
                                                 0x00, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00,
                                                 // removable medium: tray, eject, lock
                                                 0x00, 0x03, 0x03, 0x04, 0x29, 0x00, 0x00, 0x00};
  // A negative length passes as 40 here, but CDROM_CopyAnswer still treats it as an empty buffer
  // and copies nothing. An allocation of 16 with a 100-byte buffer gives min(16, 40) = 16.
  int32 limit = *cmd->dataLen < 0 || *cmd->dataLen > CDROM_CONFIGURATION_LEN
                    ? CDROM_CONFIGURATION_LEN
                    : *cmd->dataLen;
  int32 length = std::min<int32>(CDROM_Get16(cmd->cdb + 7), limit);
  CDROMCmdAnswer(cmd, answer, length);
  CDROMCmdFinish(cmd, CDROM_DONE);
}

void CDROMReadDiscInfo(CDROMCmd *cmd) {
  if (cmd->dev == NULL) {
    CDROM_SetSense(cmd->status, 0x02, 0x3A, 0x00);
    CDROMCmdFinish(cmd, CDROM_DONE);
    return;
  }
  uint8 answer[CDROM_DISC_INFO_LEN] = {};
  // 0x20 = 32 bytes follow this two-byte field, which makes the 34 of CDROM_DISC_INFO_LEN.
  CDROM_Put16(answer, 0x0020);
  answer[2] = 0x0E; // last session complete, disc complete
  answer[3] = answer[4] = answer[5] = answer[6] = 1;
  answer[16] = 0x00;
  answer[17] = answer[18] = answer[19] = 0xFF;
  answer[20] = 0x00;
  answer[21] = answer[22] = answer[23] = 0xFF;
  CDROMCmdAnswer(cmd, answer, std::min<int32>(CDROM_Get16(cmd->cdb + 7), CDROM_DISC_INFO_LEN));
  CDROMCmdFinish(cmd, CDROM_DONE);
}

// Unlike CDROMInquiry or CDROMRead10, this does not finish the command: CDROMEmulateRun does so
// after it returns, and finishing here as well would free the record twice. A failed query thus
// ends with CDROM_DONE, and the sense bytes carry the failure.
void CDROMReadCapacity(CDROMCmd *cmd) {
  uint32 blockSize = 0;
  uint32 blockCount = 0;
  if (!cmd->dev->ops->capacity(cmd->dev, &blockSize, &blockCount)) {
    CDROM_SetSense(cmd->status, 0x02, 0x06, 0x00);
    return;
  }
  cmd->status->count = 8;
  // Both words are written or neither, so a buffer of 4 bytes does not receive half an answer.
  if (*cmd->dataLen > 7) {
    // The answer names the last block, not the number of blocks: a medium of 1000 blocks reports
    // 999.
    CDROM_Put32(cmd->data, blockCount - 1);
    CDROM_Put32(cmd->data + 4, blockSize);
  }
}

void CDROMRead10(CDROMCmd *cmd) {
  uint32 first = CDROM_Get32(cmd->cdb + 2);
  uint32 count = CDROM_Get16(cmd->cdb + 7);
  // The blocks must fit the caller's buffer: nothing is transferred otherwise.
  if ((uint64)count * CDROM_BLOCK_SIZE > (uint64)CDROMBufferLength(*cmd->dataLen)) {
    CDROM_SetSense(cmd->status, 0x05, 0x24, 0x00);
    CDROMCmdFinish(cmd, CDROM_CHECK);
    return;
  }
  // The blocks go straight into the caller's buffer, which is why its size had to be checked
  // first.
  IOVector_InitSingle(&cmd->vector, &cmd->entry, first, count, CDROM_BLOCK_SIZE, cmd->data, TRUE);
  cmd->dev->ops->read(cmd->dev, &cmd->vector, CDROMCmdReadDone, cmd);
}

void CDROMMechanismStatus(CDROMCmd *cmd) {
  const uint8 zeros[CDROM_MECHANISM_STATUS_LEN] = {};
  int32 length = std::min<int32>(CDROM_Get16(cmd->cdb + 8), CDROMBufferLength(*cmd->dataLen));
  // The smaller of the requested length, the caller's buffer and 8 bytes is sent; a request for 0
  // bytes succeeds with a count of 0.
  CDROMCmdAnswer(cmd, zeros, std::min(length, CDROM_MECHANISM_STATUS_LEN));
  CDROMCmdFinish(cmd, CDROM_DONE);
}

// The commands after step 3: the medium check's result is in cmd->check.
void CDROMEmulateRun(CDROMCmd *cmd) {
  CDROMDevice *dev = cmd->dev;
  CDROMStatus *status = cmd->status;
  // For the opcodes in CDROMNeedsMedium, good implies dev != NULL, because CDROM_CheckMedium
  // reports CDROM_NO_MEDIUM for a NULL device. For the others the check is preset to CDROM_DONE
  // and says nothing about dev, so a new case that uses dev under good must be added to that list
  // too.
  Bool good = cmd->check == CDROM_DONE;
  uint8 op = cmd->cdb[0];
  // A case leaves by return when a handler or a back end callback finishes the command, and by
  // break when the CDROMCmdFinish after the switch has to. Confusing the two either frees the
  // record twice or leaves the caller without an answer.
  switch (op) {
  case CDROM_OP_TEST_UNIT_READY:
    if (dev == NULL) {
      CDROM_SetSense(status, 0x02, 0x3A, 0x00);
      break;
    }
    // A "no medium" still cached is answered by the back end from its cache
    // (without asking the drive), so that the answer is logged with the time left.
    dev->ops->testUnitReady(dev, cmd->cdb, status, CDROMCmdOpDone, cmd);
    return;
  case CDROM_OP_INQUIRY:
    CDROMInquiry(cmd);
    return;
  case CDROM_OP_MODE_SELECT6:
  case CDROM_OP_MODE_SELECT10:
    CDROM_SetSense(status, 0x05, 0x24, 0x00);
    break;
  case CDROM_OP_MODE_SENSE6:
  case CDROM_OP_MODE_SENSE10:
    CDROMModeSense(cmd);
    return;
  case CDROM_OP_START_STOP_UNIT:
    if (dev != NULL) {
      dev->ops->startStopUnit(dev, cmd->cdb, status, CDROMCmdOpDone, cmd);
      return;
    }
    // Bit 0 is start and bit 1 load or eject. The value 1 asks to spin up a disc, which fails
    // without a device; stop (0), eject (2) and load (3) have nothing to do and succeed.
    if ((cmd->cdb[4] & 3) == 1) {
      CDROM_SetSense(status, 0x02, 0x3A, 0x00);
    }
    break;
  case CDROM_OP_PREVENT_ALLOW:
    if (dev != NULL) {
      dev->ops->lockDoor(dev, cmd->cdb[4] & 1, CDROMCmdOpDone, cmd);
      return;
    }
    break;
  case CDROM_OP_READ_CAPACITY:
    // After a failed check the sense is already set, so the break ends the command with CDROM_DONE
    // and the caller learns of the failure from the sense bytes. The other cases that test good
    // and then break work the same way.
    if (good) {
      CDROMReadCapacity(cmd);
    }
    break;
  case CDROM_OP_READ10:
    if (!good) {
      CDROM_SetSense(status, 0x02, 0x3A, 0x00);
      CDROMCmdFinish(cmd, CDROM_CHECK);
      return;
    }
    CDROMRead10(cmd);
    return;
  // Audio that was playing has already been stopped for a SEEK by CDROMEmulateCommand, so no work
  // is left here.
  case CDROM_OP_SEEK10:
  case CDROM_OP_STOP_PLAY_SCAN:
    break;
  case CDROM_OP_READ_SUBCHANNEL:
    if (good) {
      dev->ops->readSubChannel(dev, cmd->cdb, status, cmd->data, *cmd->dataLen, CDROMCmdOpDone,
                               cmd);
      return;
    }
    break;
  case CDROM_OP_READ_TOC:
    if (good) {
      // This operation takes no callback: its answer is complete when it returns, and the command
      // is finished after the switch.
      dev->ops->readTOC(dev, cmd->cdb, status, cmd->data, *cmd->dataLen);
    }
    break;
  case CDROM_OP_READ_HEADER:
  case CDROM_OP_READ_TRACK_INFO:
    CDROM_SetSense(status, 0x05, 0x20, 0x00);
    CDROMCmdFinish(cmd, CDROM_CHECK);
    return;
  case CDROM_OP_PLAY_AUDIO10:
    if (good) {
      dev->ops->playAudio(dev, cmd->cdb, status, CDROMCmdOpDone, cmd);
      return;
    }
    break;
  case CDROM_OP_GET_CONFIGURATION:
    CDROMGetConfiguration(cmd);
    return;
  case CDROM_OP_PLAY_AUDIO_MSF:
    if (good) {
      dev->ops->playAudioMSF(dev, cmd->cdb, status, CDROMCmdOpDone, cmd);
      return;
    }
    break;
  case CDROM_OP_GET_EVENT_STATUS:
    // Not served: the guest learns of media changes through TEST UNIT READY.
    CDROM_SetSense(status, 0x05, 0x24, 0x00);
    break;
  case CDROM_OP_PAUSE_RESUME:
    if (good) {
      dev->ops->pauseResume(dev, cmd->cdb, status, CDROMCmdOpDone, cmd);
      return;
    }
    break;
  case CDROM_OP_READ_DISC_INFO:
    CDROMReadDiscInfo(cmd);
    return;
  case CDROM_OP_LOAD_UNLOAD:
    Warning("CDROM: We are not a CD Changer.\n");
    CDROM_SetSense(status, 0x05, 0x24, 0x00);
    break;
  case CDROM_OP_READ_CD_MSF:
  case CDROM_OP_READ_CD:
    if (good) {
      // Both commands share one operation; the flag tells it whether the command block holds MSF
      // addresses or a block number and a length.
      dev->ops->readCD(dev, cmd->cdb, status, cmd->data, *cmd->dataLen, op == CDROM_OP_READ_CD_MSF,
                       CDROMCmdOpDone, cmd);
      return;
    }
    break;
  case CDROM_OP_SCAN:
  case CDROM_OP_PLAY_CD:
    Warning("CDROM: Command 0x%X not implemented.\n", op);
    CDROM_NotImplemented(cmd->cdb, status, 0);
    break;
  case CDROM_OP_SET_CD_SPEED:
    // Bytes 4 and 5 ask for a write speed, which is refused. A read speed in bytes 2 and 3 is
    // accepted without being looked at.
    if (cmd->cdb[4] != 0 || cmd->cdb[5] != 0) {
      CDROM_SetSense(status, 0x05, 0x24, 0x00);
    }
    break;
  case CDROM_OP_MECHANISM_STATUS:
    CDROMMechanismStatus(cmd);
    return;
  default:
    Warning("CDROM: Unknown command 0x%X.\n", op);
    CDROM_SetSense(status, 0x05, 0x20, 0x00);
    CDROMCmdFinish(cmd, CDROM_CHECK);
    return;
  }
  CDROMCmdFinish(cmd, CDROM_DONE);
}

void CDROMEmulateAfterCheck(int result, void *data) {
  CDROMCmd *cmd = static_cast<CDROMCmd *>(data);
  // Translating the result also sets the sense, so a case that merely breaks on a failed check
  // already has its answer.
  cmd->check = CDROM_ResultToSense(result, cmd->status);
  CDROMEmulateRun(cmd);
}

// Has to agree with the cases in CDROMEmulateRun that rely on the medium check. An opcode missing
// here runs with its check preset to CDROM_DONE, even without a device.
Bool CDROMNeedsMedium(uint8 op) {
  switch (op) {
  case CDROM_OP_READ_CAPACITY:
  case CDROM_OP_READ10:
  case CDROM_OP_READ_SUBCHANNEL:
  case CDROM_OP_READ_TOC:
  case CDROM_OP_PLAY_AUDIO10:
  case CDROM_OP_PLAY_AUDIO_MSF:
  case CDROM_OP_PAUSE_RESUME:
  case CDROM_OP_READ_CD_MSF:
  case CDROM_OP_READ_CD:
    return TRUE;
  default:
    return FALSE;
  }
}

// Lists the commands that end audio playback before they run; CDROMEmulateCommand asks only while
// the device is playing.
Bool CDROMStopsPlay(uint8 op) {
  switch (op) {
  case CDROM_OP_PLAY_AUDIO10:
  case CDROM_OP_PLAY_AUDIO_MSF:
  case CDROM_OP_PLAY_CD:
  case CDROM_OP_READ_CD:
  case CDROM_OP_READ_HEADER:
  case CDROM_OP_READ_CD_MSF:
  case CDROM_OP_SEEK10:
  case CDROM_OP_SET_CD_SPEED:
  case CDROM_OP_START_STOP_UNIT:
    return TRUE;
  default:
    return FALSE;
  }
}

void CDROMEmulateChecked(CDROMCmd *cmd) {
  // From here on the sense belongs to the new command. REQUEST SENSE branched off earlier, because
  // it needs the old one.
  CDROM_ClearSense(cmd->status);
  if (CDROMNeedsMedium(cmd->cdb[0])) {
    CDROM_CheckMedium(cmd->dev, CDROMEmulateAfterCheck, cmd);
    return;
  }
  cmd->check = CDROM_DONE;
  CDROMEmulateRun(cmd);
}

// The result of the stop is ignored: the command goes on even if the audio could not be stopped.
void CDROMEmulateAfterStop(int, void *data) {
  CDROMEmulateChecked(static_cast<CDROMCmd *>(data));
}

void CDROMEmulateCommand(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                         int32 *dataLen, uint32 direction, uint8 *senseArea, CDROMCallback callback,
                         void *callbackData) {
  // Comes before everything else, because the normal path clears the sense that this command has
  // to report.
  if (cdb[0] == CDROM_OP_REQUEST_SENSE) {
    CDROMRequestSense(dev, cdb, status, data, dataLen, direction, callback, callbackData);
    return;
  }
  // The record is released in CDROMCmdFinish, so each path from here has to end there exactly
  // once.
  CDROMCmd *cmd = static_cast<CDROMCmd *>(Util_SafeCalloc(1, sizeof(CDROMCmd)));
  cmd->dev = dev;
  memcpy(cmd->cdb, cdb, CDROM_CDB_LEN);
  cmd->status = status;
  cmd->data = data;
  cmd->dataLen = dataLen;
  cmd->direction = direction;
  cmd->senseArea = senseArea;
  cmd->callback = callback;
  cmd->callbackData = callbackData;
  if (dev != NULL && dev->audioStatus == CDROM_AUDIOSTATUS_PLAYING && CDROMStopsPlay(cdb[0])) {
    // The command continues in the callback, so the back end is done with the stop before it sees
    // the next operation.
    dev->ops->stopPlay(dev, CDROMEmulateAfterStop, cmd);
    return;
  }
  CDROMEmulateChecked(cmd);
}

char CDROMDirectionLetter(uint32 direction) {
  return direction == CDROM_DIR_READ ? 'r' : direction == CDROM_DIR_WRITE ? 'w' : '?';
}

// The first bytes of a transfer: a checksum line, a hex dump of 64 bytes, the
// rest in base64 lines of 48 bytes.
void CDROMDumpData(char id, uint32 seq, uint32 direction, const uint8 *data, int32 dumped,
                   int32 total) {
  char letter = CDROMDirectionLetter(direction);
  char prefix[48];
  snprintf(prefix, sizeof prefix, "CDROM: %c%05d: %cin ", id, (int)seq, letter);
  // The checksum covers the dumped bytes, not the whole transfer, so two logs can be compared only
  // if they were made with the same dump limit.
  Log("%sbytes %d of %d, checksum 0x%08x\n", prefix, dumped, total,
      Util_Checksum(data, (size_t)dumped));
  snprintf(prefix, sizeof prefix, "CDROM: %c%05d: %cdh ", id, (int)seq, letter);
  Log_HexDump(prefix, data, (size_t)std::min(dumped, 64));
  snprintf(prefix, sizeof prefix, "CDROM: %c%05d: %cdb ", id, (int)seq, letter);
  // With 150 bytes dumped, the hex dump takes 0 to 63 and the base64 lines start at 64 (48 bytes)
  // and 112 (the last 38). As 48 is a multiple of 3, full lines carry no padding.
  for (int32 at = 64; at < dumped; at += 48) {
    char *text = NULL;
    if (Base64_EncodeAlloc(data + at, (size_t)std::min(48, dumped - at), &text)) {
      Log("%s%s\n", prefix, text);
      free(text);
    }
  }
}

// For the unlock in CDROM_Disconnect, which looks at dev->locked afterwards instead of at the
// result.
void CDROMIgnoreResult(int, void *) {}

// A medium check or block read on behalf of a back end operation.
struct CDROMStep {
  CDROMDevice *dev;
  CDROMStatus *status;
  // When FALSE, the callback gets CDROM_DONE even after a failed check, and only the sense bytes
  // show the failure.
  Bool mappedResult;
  Bool logFailure;
  CDROMCallback callback;
  void *callbackData;
  // Used by CDROM_ReadBlock; kept in the record because the read may outlast that call.
  IOVector vector;
  struct iovec entry;
};

CDROMStep *CDROMStepNew(CDROMDevice *dev, CDROMStatus *status, CDROMCallback callback,
                        void *callbackData) {
  CDROMStep *step = static_cast<CDROMStep *>(Util_SafeCalloc(1, sizeof(CDROMStep)));
  step->dev = dev;
  step->status = status;
  step->callback = callback;
  step->callbackData = callbackData;
  return step;
}

// Frees the record before the callback runs, so the callback may start another step or end the
// device.
void CDROMStepEnd(CDROMStep *step, int result) {
  CDROMCallback callback = step->callback;
  void *callbackData = step->callbackData;
  free(step);
  callback(result, callbackData);
}

void CDROMStepChecked(int result, void *data) {
  CDROMStep *step = static_cast<CDROMStep *>(data);
  // Done whatever mappedResult says, because it is what sets the sense; the flag only chooses the
  // code passed on.
  int mapped = CDROM_ResultToSense(result, step->status);
  CDROMStepEnd(step, step->mappedResult ? mapped : CDROM_DONE);
}

void CDROMStepBlockRead(int result, void *data) {
  CDROMStep *step = static_cast<CDROMStep *>(data);
  if (result != CDROM_DONE && step->logFailure) {
    Log("Image_CDROM: readv for '%s' failed: %d.\n", step->dev->path, result);
  }
  int mapped = CDROM_ResultToSense(result, step->status);
  if (mapped == CDROM_DONE) {
    // The count is set only on success; after a failure it keeps the value it had before.
    step->status->count = CDROM_BLOCK_SIZE;
  }
  CDROMStepEnd(step, mapped);
}

// One queued read of the medium, with its own copy of the vector.
struct CDROMRead {
  CDROMDevice *dev;
  // A clone, since the caller's vector need not outlive CDROM_QueueRead; freed in CDROMReadDone.
  IOVector *vector;
  // Turns the I/O manager's error into one of the CDROM_ result codes, which lets each back end
  // judge errors in its own way.
  CDROMReadResultFn result;
  CDROMCallback callback;
  void *callbackData;
};

// Ends a read both when the I/O manager completes it and when CDROM_QueueRead finds it was not
// queued. The result is worked out while the request still exists; the callback runs last, after
// the clone and the request are freed.
void CDROMReadDone(void *data, void *, uint64, AIOMgrError err) {
  CDROMRead *req = static_cast<CDROMRead *>(data);
  int result = req->result(req->dev, err);
  CDROMCallback callback = req->callback;
  void *callbackData = req->callbackData;
  IOVector_Free(req->vector);
  free(req);
  callback(result, callbackData);
}

} // namespace

void CDROM_QueueRead(CDROMDevice *dev, const IOVector *v, CDROMReadResultFn result,
                     CDROMCallback callback, void *data) {
  // An empty read succeeds at once, even without an open medium, because this test comes before
  // the one for the handle.
  if (v->numBytes == 0) {
    callback(CDROM_DONE, data);
    return;
  }
  if (dev->data == NULL) {
    callback(CDROM_NO_MEDIUM, data);
    return;
  }
  CDROMRead *req = static_cast<CDROMRead *>(Util_SafeCalloc(1, sizeof *req));
  req->dev = dev;
  req->vector = IOVector_Clone(v);
  req->result = result;
  req->callback = callback;
  req->callbackData = data;
  // The entries passed are those of the clone, because they must stay valid until the read ends.
  // The offset is in bytes, hence the multiplication by the block size.
  AIOMgrError err = AIOMgr_Queue(dev->data, req->vector->entries, (int)req->vector->numEntries,
                                 FALSE, v->startSector * CDROM_BLOCK_SIZE, v->numBytes, NULL,
                                 CDROMReadDone, req);
  // For any kind but ASYNC the completion is run here with the returned error, so the caller's
  // callback still runs.
  if (AIOMGR_KIND(err) != AIOMGR_KIND_ASYNC) {
    CDROMReadDone(req, NULL, 0, err); // refused before it was queued
  }
}

// Checks the medium for a back end operation and puts the outcome into the status block before the
// callback runs; mappedResult decides whether the callback also sees it as its result.
void CDROM_CheckMediumSense(CDROMDevice *dev, CDROMStatus *status, Bool mappedResult,
                            CDROMCallback callback, void *data) {
  CDROMStep *step = CDROMStepNew(dev, status, callback, data);
  step->mappedResult = mappedResult;
  CDROM_CheckMedium(dev, CDROMStepChecked, step);
}

void CDROM_ReadBlock(CDROMDevice *dev, uint32 block, CDROMStatus *status, uint8 *data,
                     int32 dataLen, Bool logFailure, CDROMCallback callback, void *callbackData) {
  // A whole block is read or none: a shorter buffer is refused before any record is allocated.
  if (dataLen < CDROM_BLOCK_SIZE) {
    CDROM_SetSense(status, 0x05, 0x24, 0x00);
    callback(CDROM_CHECK, callbackData);
    return;
  }
  CDROMStep *step = CDROMStepNew(dev, status, callback, callbackData);
  step->logFailure = logFailure;
  IOVector_InitSingle(&step->vector, &step->entry, block, 1, CDROM_BLOCK_SIZE, data, TRUE);
  dev->ops->read(dev, &step->vector, CDROMStepBlockRead, step);
}

Bool CDROM_ReadCDRange(const uint8 *cdb, Bool msf, CDROMStatus *status, int backwards,
                       CDROMCallback callback, void *callbackData, int32 *start, int32 *length) {
  // An MSF address counts 75 frames a second, and block 0 lies at 00:02:00, hence the 150. A start
  // of 00:02:00 is (0 * 60 + 2) * 75 + 0 - 150 = 0.
  if (msf) {
    *start = (cdb[3] * 60 + cdb[4]) * 75 + cdb[5] - 150;
    // The end address is exclusive: from 00:02:00 to 00:02:16 is a length of 16 blocks, 0 to 15.
    int32 end = (cdb[6] * 60 + cdb[7]) * 75 + cdb[8] - 150;
    *length = end - *start;
  } else {
    *start = (int32)CDROM_Get32(cdb + 2);
    *length = (int32)CDROM_Get24(cdb + 6);
  }
  // FALSE tells the caller that the callback has already run and the command must not be
  // continued. An empty range is a success.
  if (*length == 0) {
    callback(CDROM_DONE, callbackData);
    return FALSE;
  }
  // Only the MSF form can get here, with an end before its start; a 24-bit length is not negative.
  // The caller chooses the result code through backwards.
  if (*length < 0) {
    CDROM_SetSense(status, 0x05, 0x24, 0x00);
    callback(backwards, callbackData);
    return FALSE;
  }
  return TRUE;
}

void CDROM_FinishPending(CDROMDevice *dev) {
  Bool worked;
  // Goes on until a full pass over both handles finds no work, because finishing a request on one
  // may start another on the other. The handles are read anew in each pass, as a callback may have
  // closed one.
  do {
    worked = FALSE;
    if (dev->data != NULL && AIOMgr_Poll(dev->data, NULL, NULL)) {
      worked = TRUE;
    }
    if (dev->ioctl != NULL && AIOMgr_Poll(dev->ioctl, NULL, NULL)) {
      worked = TRUE;
    }
  } while (worked);
}

const CDROMConfig *CDROM_GetConfig(void) {
  return &cdromConfig;
}

void CDROM_Init(const CDROMConfig *config) {
  // Releases the copies of an earlier call; before the first call both are NULL and free does
  // nothing.
  free(const_cast<char *>(cdromConfig.hostBackend));
  free(const_cast<char *>(cdromConfig.imageBackend));
  // The assignment copies the caller's string pointers as well. They are replaced by copies right
  // after, so that this module owns what it later frees.
  cdromConfig = *config;
  cdromConfig.hostBackend = CDROMCopyString(config->hostBackend);
  cdromConfig.imageBackend = CDROMCopyString(config->imageBackend);
  cdromConfig.statusTtl = std::max<int32>(config->statusTtl, 1);
  cdromConfig.initialized = TRUE;
}

void CDROM_SetSense(CDROMStatus *status, uint8 key, uint8 asc, uint8 ascq) {
  status->senseKey = key;
  status->asc = asc;
  status->ascq = ascq;
}

void CDROM_ClearSense(CDROMStatus *status) {
  CDROM_SetSense(status, 0, 0, 0);
}

// Expects an untranslated result. Codes without a case of their own, CDROM_DONE and CDROM_CHECK
// among them, clear the sense and come back as CDROM_DONE, so an already translated failure would
// turn into a success.
int CDROM_ResultToSense(int result, CDROMStatus *status) {
  switch (result) {
  case CDROM_PAST_END:
    CDROM_SetSense(status, 0x05, 0x20, 0x00);
    break;
  case CDROM_NO_MEDIUM:
    CDROM_SetSense(status, 0x02, 0x3A, 0x00);
    break;
  case CDROM_MEDIUM_CHANGED:
    CDROM_SetSense(status, 0x06, 0x28, 0x00);
    break;
  case CDROM_READ_ERROR:
    CDROM_SetSense(status, 0x05, 0x64, 0x00);
    break;
  default:
    CDROM_ClearSense(status);
    break;
  }
  return status->senseKey != 0 ? CDROM_CHECK : CDROM_DONE;
}

// The callback may run before this returns, as it does for a NULL device, so callers must do
// nothing with their record after the call.
void CDROM_CheckMedium(CDROMDevice *dev, CDROMCallback callback, void *data) {
  if (dev == NULL) {
    callback(CDROM_NO_MEDIUM, data);
    return;
  }
  dev->ops->open(dev, callback, data);
}

void CDROM_NotImplemented(const uint8 *cdb, CDROMStatus *status, int bug) {
  // The user is told once per opcode, so a guest that repeats a command does not cause a message
  // each time. The sense below is set on every call.
  if (!cdromNotImplementedSeen[cdb[0]]) {
    cdromNotImplementedSeen[cdb[0]] = TRUE;
    Msg_Append(MSG_MAGIC "(msg.cdrom.notImplemented)Your virtual machine has sent a CD-ROM "
                         "command that isn't supported under legacy emulation.\nThe command "
                         "packet was: %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x "
                         "%02x\nThis is not a fatal error, but it may cause a failure in the "
                         "application trying to access the CD-ROM. Try running this virtual "
                         "machine without legacy emulation.",
               cdb[0], cdb[1], cdb[2], cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9],
               cdb[10], cdb[11]);
    if (bug != 0) {
      Msg_Post(MSG_WARNING,
               MSG_MAGIC "(msg.cdrom.notImplementedBug)This is already filed internally as "
                         "bug number %d.\n",
               bug);
    } else {
      Msg_Post(MSG_WARNING, MSG_MAGIC "(msg.cdrom.notImplementedEmpty) ");
    }
  }
  CDROM_SetSense(status, 0x05, 0x24, 0x00);
}

void CDROM_Trace(CDROMDevice *dev, const CDROMStatus *status, const uint8 *data, int32 length,
                 uint32 direction) {
  if (!cdromConfig.trace) {
    return;
  }
  char id = dev != NULL ? dev->cdromId : '-';
  uint32 seq = dev != NULL ? dev->seq : 0;
  // A failed command has its sense logged instead of its data.
  if (status->senseKey != 0) {
    Log("CDROM: %c%05d: key %02x ASC %02x ASCQ %02x (sense key)\n", id, (int)seq, status->senseKey,
        status->asc, status->ascq);
    return;
  }
  // A limit of 0 or less turns the data dump off through the dumped > 0 test below.
  int32 dumped = std::min(length, cdromConfig.dumpInBytes);
  if (direction == CDROM_DIR_READ && data != NULL && dumped > 0) {
    CDROMDumpData(id, seq, direction, data, dumped, length);
  }
}

uint32 CDROM_Now(void) {
  return cdromClock != NULL ? cdromClock() : (uint32)time(NULL);
}

void CDROM_BlockToMSF(uint32 block, uint8 msf[3]) {
  // Block 0 is at 00:02:00, which is 150 frames; a minute has 60 * 75 = 4500. Block 16 gives 166
  // frames: 0 minutes, 2 seconds, 16 frames. CDROM_ReadCDRange does the reverse.
  uint32 frames = (block + 150) & 0xFFFFFF;
  msf[0] = (uint8)(frames / 4500);
  msf[1] = (uint8)(frames % 4500 / 75);
  msf[2] = (uint8)(frames % 75);
}

int32 CDROM_CopyAnswer(uint8 *data, int32 dataLen, const uint8 *answer, int32 length) {
  // A negative length on either side counts as 0. With nothing to copy, memcpy is skipped, so data
  // may then be NULL.
  int32 n = std::min(std::max(length, 0), CDROMBufferLength(dataLen));
  if (n > 0) {
    memcpy(data, answer, (size_t)n);
  }
  return n;
}

int CDROM_Connect(const char *path, Bool image, Bool raw, Bool exclusive, Bool rawBoot,
                  CDROMDevice **device) {
  if (!cdromConfig.initialized || path == NULL) {
    return CDROM_CONNECT_FAILED;
  }
  if (File_IsDirectory(path)) {
    Msg_Post(MSG_WARNING,
             MSG_MAGIC "(msg.cdrom.connectDir)CDROM not allowed as '%s'. CDROM cannot be "
                       "connected as directory.",
             path);
    return CDROM_CONNECT_FAILED;
  }
  // The record starts out zeroed, so handles, the lock flag and the sequence number need no
  // setting here.
  CDROMDevice *dev = static_cast<CDROMDevice *>(Util_SafeCalloc(1, sizeof(CDROMDevice)));
  dev->path = Util_SafeStrdup(path);
  dev->audioStatus = CDROM_AUDIOSTATUS_NONE;
  dev->statusTtl = (uint32)cdromConfig.statusTtl;
  dev->image = image;
  dev->raw = raw;
  dev->cdromId = cdromNextId++;
  if (cdromConfig.trace) {
    Log("CDROM: CdromID '%c' assigned to '%s', image: %c  generic: %c  excl: %c  rawBoot: "
        "%c \n",
        dev->cdromId, path, image ? 'Y' : 'N', raw ? 'Y' : 'N', exclusive ? 'Y' : 'N',
        rawBoot ? 'Y' : 'N');
  }
  Bool ok = image ? CDROMImage_Connect(dev) : CDROMHost_Connect(dev, raw);
  if (!ok) {
    // Logged before the path is freed. The caller's *device is left alone on this path.
    Log("CDROM: Failed to connect '%s'.\n", dev->path);
    free(dev->path);
    free(dev);
    return CDROM_CONNECT_FAILED;
  }
  *device = dev;
  return CDROM_CONNECTED;
}

int CDROM_Disconnect(CDROMDevice **device, int mode) {
  // Relies on the modes being consecutive numbers from 0 to 3.
  if (mode < CDROM_DISCONNECT_CLOSE || mode > CDROM_DISCONNECT_FORCE_ALL) {
    NOT_REACHED();
  }
  CDROMDevice *dev = *device;
  if (dev == NULL) {
    return CDROM_DISCONNECTED;
  }
  // Tested before anything is closed, so a refused disconnect leaves the device usable as it was.
  if (dev->locked) {
    if (mode == CDROM_DISCONNECT_CLOSE || mode == CDROM_DISCONNECT_RELEASE) {
      return CDROM_DISCONNECT_REFUSED;
    }
    // The unlock may be answered later, so pending requests are run to their end before the lock
    // flag is read again. A lock that remains is logged and does not stop the disconnect.
    dev->ops->lockDoor(dev, FALSE, CDROMIgnoreResult, NULL);
    CDROM_FinishPending(dev);
    if (dev->locked) {
      Log("CDROM: Failed to unlock the cdrom drive upon closure.  Failure ignored.\n");
    }
  }
  dev->ops->close(dev);
  // The record and *device stay, so the device can be used again; the other modes go on to free
  // both.
  if (mode == CDROM_DISCONNECT_CLOSE) {
    return CDROM_DISCONNECTED;
  }
  dev->raw = FALSE;
  // Needs the record and its operation table, so it has to run before the record is freed below.
  dev->ops->closeIoctl(dev);
  // Every handle goes with the record (FORCE_ALL names it; no other mode keeps one).
  AIOMgr_Close(dev->data);
  dev->data = NULL;
  free(dev->path);
  free(dev);
  *device = NULL;
  return CDROM_DISCONNECTED;
}

void CDROM_Command(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                   int32 *dataLen, uint32 direction, uint8 *senseArea, CDROMCallback callback,
                   void *callbackData) {
  // Only the count is reset. The sense bytes must survive, because REQUEST SENSE reports those of
  // the command before it.
  status->count = 0;
  if (dev != NULL) {
    dev->seq++;
  }
  if (dev != NULL && dev->ops->passThrough != NULL) {
    // A raw command does not go through lockDoor, so the lock state is noted here from bit 0 of
    // byte 4; CDROM_Disconnect depends on it.
    if (cdb[0] == CDROM_OP_PREVENT_ALLOW) {
      dev->locked = cdb[4] & 1;
    }
    dev->ops->passThrough(dev, cdb, status, data, dataLen, direction, senseArea, callback,
                          callbackData);
    return;
  }
  CDROMEmulateCommand(dev, cdb, status, data, dataLen, direction, senseArea, callback,
                      callbackData);
}

// Passing NULL brings back the system time.
void CDROMInt_SetClock(CDROMClockFn clock) {
  cdromClock = clock;
}

void CDROMInt_Reset(void) {
  free(const_cast<char *>(cdromConfig.hostBackend));
  free(const_cast<char *>(cdromConfig.imageBackend));
  // Also clears initialized, so CDROM_Connect fails until CDROM_Init is called again. The clock is
  // not touched here.
  cdromConfig = CDROMConfig();
  cdromNextId = CDROM_FIRST_ID;
  memset(cdromNotImplementedSeen, 0, sizeof cdromNotImplementedSeen);
  CDROMHost_ResetState();
}
