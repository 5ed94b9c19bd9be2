// Inside the CD-ROM library: the device record, the back-end operation table,
// the helpers the emulation and the back ends share, and the seams its tests use
// (the clock and the process-wide state).
#pragma once

#include "lib/aiomgr/aiomgr.h"
#include "lib/cdromlib/cdromlib.h"
#include "lib/misc/iovector.h"

#define CDROM_BLOCK_SIZE 2048
#define CDROM_AUDIO_FRAME_SIZE 2352

// MMC audio status codes.
enum {
  CDROM_AUDIOSTATUS_PLAYING = 0x11,
  CDROM_AUDIOSTATUS_PAUSED = 0x12,
  CDROM_AUDIOSTATUS_NONE = 0x15,
};

// One back end: twenty operations in this order. Every operation gets the device
// first; those that take a callback end by calling it exactly once.
struct CDROMOps {
  // Opens the medium when it is not open; answers CDROM_DONE or why not.
  void (*open)(CDROMDevice *dev, CDROMCallback callback, void *data);
  void (*close)(CDROMDevice *dev);
  int (*openIoctl)(CDROMDevice *dev); // 0, or -1 without an ioctl handle
  void (*closeIoctl)(CDROMDevice *dev);
  // Queues a read of the vector's blocks; answers through the callback.
  void (*read)(CDROMDevice *dev, const IOVector *v, CDROMCallback callback, void *data);
  // Raw mode only: the command goes to the drive as it is.
  void (*passThrough)(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                      int32 *dataLen, uint32 direction, uint8 *senseArea, CDROMCallback callback,
                      void *callbackData);
  // The answering commands get the data length so that no answer overruns it.
  void (*readCD)(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                 int32 dataLen, Bool msf, CDROMCallback callback, void *callbackData);
  void (*readTOC)(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                  int32 dataLen);
  void (*readSubChannel)(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                         int32 dataLen, CDROMCallback callback, void *callbackData);
  void (*testUnitReady)(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status,
                        CDROMCallback callback, void *callbackData);
  uint8 (*type)(CDROMDevice *dev); // the MMC medium type of MODE SENSE
  Bool (*capacity)(CDROMDevice *dev, uint32 *blockSize, uint32 *blockCount);
  void (*stopPlay)(CDROMDevice *dev, CDROMCallback callback, void *data);
  void (*pauseResume)(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status,
                      CDROMCallback callback, void *callbackData);
  void (*playAudio)(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, CDROMCallback callback,
                    void *callbackData);
  void (*playAudioMSF)(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status,
                       CDROMCallback callback, void *callbackData);
  void (*startStopUnit)(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status,
                        CDROMCallback callback, void *callbackData);
  void (*lockDoor)(CDROMDevice *dev, Bool lock, CDROMCallback callback, void *data);
  Bool (*present)(CDROMDevice *dev);        // a medium is in
  Bool (*noMediumCached)(CDROMDevice *dev); // a recent "no medium" still stands
};

// One connected drive or image, from CDROM_Connect to CDROM_Disconnect.
struct CDROMDevice {
  char *path; // the image file or drive node
  const CDROMOps *ops;
  AIOMgrHandle *data;    // the medium: NULL while closed
  AIOMgrHandle *ioctl;   // host drives: the node for drive requests, or NULL
  uint32 locked;         // the guest prevented medium removal
  uint32 audioStatus;    // of the last play operation
  uint32 noMediumStamp;  // seconds; 0: no "no medium" remembered
  uint32 statusTtl;      // seconds the stamp stands
  Bool opened;           // the data handle is open
  uint32 clearedOptions; // driver options cleared while connected
  Bool mediaChangeWorkaround;
  Bool sendPacketHeuristic; // the packet request reports its residual in buflen
  Bool useSgIo;
  Bool image;
  Bool raw;
  char cdromId; // names the device in trace lines
  uint32 seq;   // command number in trace lines
};

// Process-wide settings as CDROM_Init left them.
const CDROMConfig *CDROM_GetConfig(void);

void CDROM_SetSense(CDROMStatus *status, uint8 key, uint8 asc, uint8 ascq);
void CDROM_ClearSense(CDROMStatus *status);
// The sense a result stands for, set in status; CDROM_CHECK when that has a key,
// else CDROM_DONE.
int CDROM_ResultToSense(int result, CDROMStatus *status);
// Opens the device's medium when needed; answers its raw result (no device:
// CDROM_NO_MEDIUM). Callers map it with CDROM_ResultToSense.
void CDROM_CheckMedium(CDROMDevice *dev, CDROMCallback callback, void *data);
// The result of a finished (or refused) read of the medium.
typedef int (*CDROMReadResultFn)(CDROMDevice *dev, AIOMgrError err);
// The read operation of both back ends: one scatter read on the data handle at
// the vector's first block, with a copy of the vector; the callback gets what
// result makes of the I/O manager's answer. No bytes: CDROM_DONE at once; no
// data handle: CDROM_NO_MEDIUM.
void CDROM_QueueRead(CDROMDevice *dev, const IOVector *v, CDROMReadResultFn result,
                     CDROMCallback callback, void *data);
// The medium check with its result mapped into status; the callback gets the
// mapped result, or CDROM_DONE whatever the sense when mappedResult is FALSE.
void CDROM_CheckMediumSense(CDROMDevice *dev, CDROMStatus *status, Bool mappedResult,
                            CDROMCallback callback, void *data);
// READ CD's data read: the one 2048-byte block at block through the read
// operation, its result mapped into status and the count 2048 when it worked. A
// buffer too small for the block answers 5/24 and CDROM_CHECK with nothing read.
void CDROM_ReadBlock(CDROMDevice *dev, uint32 block, CDROMStatus *status, uint8 *data,
                     int32 dataLen, Bool logFailure, CDROMCallback callback, void *callbackData);
// READ CD's start block and block count from its LBA or MSF form; FALSE when
// that answers the command already: no blocks (CDROM_DONE) or a range that runs
// backwards (5/24 with the result backwards).
Bool CDROM_ReadCDRange(const uint8 *cdb, Bool msf, CDROMStatus *status, int backwards,
                       CDROMCallback callback, void *callbackData, int32 *start, int32 *length);
// A command the emulation does not serve: 5/24, and the first time per opcode a
// warning for the user with the command bytes (and bug, when not 0).
void CDROM_NotImplemented(const uint8 *cdb, CDROMStatus *status, int bug);
// Lets both handles of the device complete what they still have queued.
void CDROM_FinishPending(CDROMDevice *dev);
// The trace of one answered command: its sense, or the first data-in bytes.
void CDROM_Trace(CDROMDevice *dev, const CDROMStatus *status, const uint8 *data, int32 length,
                 uint32 direction);
// Seconds on the library's clock (the wall clock unless a test set another).
uint32 CDROM_Now(void);

// Addresses: (block + 150) as minutes, seconds and frames, taken modulo 2^24.
void CDROM_BlockToMSF(uint32 block, uint8 msf[3]);
static inline uint32 CDROM_Get32(const uint8 *p) {
  return (uint32)p[0] << 24 | (uint32)p[1] << 16 | (uint32)p[2] << 8 | p[3];
}
static inline uint32 CDROM_Get24(const uint8 *p) {
  return (uint32)p[0] << 16 | (uint32)p[1] << 8 | p[2];
}
static inline uint16 CDROM_Get16(const uint8 *p) {
  return (uint16)(p[0] << 8 | p[1]);
}
static inline void CDROM_Put32(uint8 *p, uint32 v) {
  p[0] = (uint8)(v >> 24);
  p[1] = (uint8)(v >> 16);
  p[2] = (uint8)(v >> 8);
  p[3] = (uint8)v;
}
static inline void CDROM_Put16(uint8 *p, uint32 v) {
  p[0] = (uint8)(v >> 8);
  p[1] = (uint8)v;
}
// Copies an answer of length bytes into a buffer of dataLen bytes (a negative
// length counts as 0); the bytes copied.
int32 CDROM_CopyAnswer(uint8 *data, int32 dataLen, const uint8 *answer, int32 length);

// The back ends.
Bool CDROMImage_Connect(CDROMDevice *dev);
Bool CDROMHost_Connect(CDROMDevice *dev, Bool raw);
// Forgets the host back end's once-per-process state (CDROMInt_Reset).
void CDROMHost_ResetState(void);
void CDROMHost_PassThrough(CDROMDevice *dev, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                           int32 *dataLen, uint32 direction, uint8 *senseArea,
                           CDROMCallback callback, void *callbackData);

// Test seams.
typedef uint32 (*CDROMClockFn)(void);
// The clock of the status cache and of the eject-failure message; NULL restores
// the wall clock (whole seconds).
void CDROMInt_SetClock(CDROMClockFn clock);
// Back to a fresh process: no settings, the device letters from 'M' again, every
// once-per-process message unshown, no eject failure remembered.
void CDROMInt_Reset(void);
