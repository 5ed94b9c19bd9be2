// The floppy library: the controller commands of a VM's floppy drive run on a
// local floppy image file (floppyImage.cpp) or a host floppy drive
// (floppyLinux.cpp). The caller fills a FloppyController record with one command
// (its bytes, its data and the drive it addresses), calls one operation, and
// reads back the status word, the result bytes and, for a read, the data buffer.
// Both back ends do their sector I/O through the I/O manager (AIOMgr_Init must
// have run); operations given no callback finish before they return.
// Single-threaded; the library takes no locks.
#pragma once

#include "lib/aiomgr/aiomgr.h"
#include "lib/misc/basicTypes.h"

#define FLOPPY_SECTOR_SIZE 512
// A full track of 36 sectors on two sides: the most one command moves.
#define FLOPPY_BUFFER_SIZE 36864
#define FLOPPY_MAX_DRIVES 4
#define FLOPPY_CMD_BYTES 16
#define FLOPPY_RESULT_BYTES 16
// Paths of images and drive nodes are shorter than this.
#define FLOPPY_PATH_SIZE 512
#define FLOPPY_KIND_SIZE 16

// The status word an operation leaves in the controller.
enum {
  FLOPPY_STATUS_CONNECTED = 0,   // after an open
  FLOPPY_STATUS_READ_TRACK = 1,  // READ TRACK in progress
  FLOPPY_STATUS_RESULT = 2,      // done, with a result phase
  FLOPPY_STATUS_DATA = 10,       // done after a data phase
  FLOPPY_STATUS_DATA_KEPT = 14,  // done; the data phase left its data in the buffer
  FLOPPY_STATUS_DISCONNECT = 18, // done, and the drive should be disconnected
  FLOPPY_STATUS_REFUSED = 32,    // open: not an image, a bad size or a bad drive
  FLOPPY_STATUS_NO_DRIVE = 48,   // open: no usable floppy drive (32 + 16)
  FLOPPY_STATUS_BUSY = 64,       // open: cannot open, or the drive is busy
};
// An open failed when the status has one of these bits.
#define FLOPPY_STATUS_OPEN_FAILED 0x60

// The data phase of a command.
enum {
  FLOPPY_DIR_READ = 1,  // into the data buffer
  FLOPPY_DIR_WRITE = 2, // from the data buffer
};

// A drive's medium, as the caller last heard of it.
enum {
  FLOPPY_MEDIUM_SAME = 0,
  FLOPPY_MEDIUM_CHANGED = 1, // or just opened
  FLOPPY_MEDIUM_NONE = 2,    // no medium, or disconnected
};

// The result of a drive's last I/O.
enum {
  FLOPPY_RESULT_ERROR = -1,
  FLOPPY_RESULT_PENDING = -2,
  FLOPPY_RESULT_EOF = -3,
  FLOPPY_RESULT_CANCELLED = -4,
};

struct FloppyController;
struct FloppyDevice;

typedef void (*FloppyCallback)(int result, void *data);

// One back end: seven operations in this order. With a NULL callback an
// operation finishes before it returns; with one, the callback runs once when it
// is done.
struct FloppyOps {
  void (*read)(FloppyController *fdc, FloppyCallback callback, void *data);
  void (*write)(FloppyController *fdc, FloppyCallback callback, void *data);
  void (*senseDriveStatus)(FloppyController *fdc); // fills ST3
  void (*formatTrack)(FloppyController *fdc, FloppyCallback callback, void *data);
  void (*passThrough)(FloppyController *fdc, FloppyCallback callback, void *data);
  void (*disconnect)(FloppyController *fdc);
  void (*clearChange)(FloppyController *fdc, FloppyCallback callback, void *data);
};

// What the caller knows of the command in the record.
struct FloppyCmdDesc {
  uint8 opcode; // its top bit is the multi-track bit
  uint8 cmdLen;
  uint8 resultLen; // pass-through sets it to the reply's length
};

// The sector request being built or run.
struct FloppyRequest {
  Bool write;
  uint64 firstSector;
  uint32 sectorCount;
  uint32 length;  // bytes the caller asked for
  uint8 *bounce;  // a 512-aligned buffer of whole sectors, or NULL
  uint8 *buffer;  // the caller's
  uint32 bufLen;  // bytes of the caller's buffer the transfer covers
  uint32 covered; // bytes the image held from the position on (reads of images)
};

// One drive unit.
struct FloppyDevice {
  void *owner; // the caller's record that holds the controller
  const FloppyOps *ops;
  uint32 unit;
  AIOMgrHandle *handle; // NULL while closed
  FloppyRequest request;
  int32 result;        // bytes, or FLOPPY_RESULT_*
  int32 errorDetail;   // the system error number (or file I/O code) behind -1
  AIOMgrError ioError; // the I/O manager's answer behind result, for messages
  uint8 present;
  uint8 connected;
  uint8 readOnly;
  uint8 busy;
  int32 generation;            // host drives: the kernel's disk generation seen last
  char kind[FLOPPY_KIND_SIZE]; // "file" or "device"
  char path[FLOPPY_PATH_SIZE];
  uint32 sectorsPerTrack;
  uint32 heads;
  uint32 cylinders;
  uint32 sector; // R of the current command
  uint32 head;
  uint32 cylinder;
  uint64 position; // bytes
  uint64 imageSize;
  uint8 changeState; // FLOPPY_MEDIUM_*
};

// Allocated zeroed and 512-aligned (FloppyLib_AllocAligned): the data buffer
// comes first.
struct FloppyController {
  uint8 buffer[FLOPPY_BUFFER_SIZE];
  FloppyDevice drives[FLOPPY_MAX_DRIVES];
  FloppyDevice *current; // the unit the command addresses
  uint32 status;
  uint32 spare1; // carried for the caller, not interpreted
  uint32 unit;   // the command's unit (host pass-through)
  uint32 rawFlags;
  uint32 spare2;
  uint32 direction; // FLOPPY_DIR_*
  uint32 spare3;
  uint32 spare4;
  uint32 byteCount;    // at most FLOPPY_BUFFER_SIZE
  FloppyCmdDesc *desc; // the caller's, or NULL
  uint8 cmd[FLOPPY_CMD_BYTES];
  uint8 result[FLOPPY_RESULT_BYTES]; // ST0, ST1, ST2, C, H, R, N, ...
};

// Once per process: the I/O manager back ends of host drives and images, both
// "Simple" with useDefaults, else the settings "floppy.aiomgr" (default
// "Generic") and "floppy.image.aiomgr" (default "ZazSimple").
void FloppyLib_Init(Bool useDefaults);
// count x size zeroed bytes rounded up to 512 and aligned to 512; free() it.
void *FloppyLib_AllocAligned(size_t count, size_t size);

// The operations of the current device's back end.
void FloppyLib_Read(FloppyController *fdc, FloppyCallback callback, void *data);
void FloppyLib_Write(FloppyController *fdc, FloppyCallback callback, void *data);
void FloppyLib_SenseDriveStatus(FloppyController *fdc);
void FloppyLib_FormatTrack(FloppyController *fdc, FloppyCallback callback, void *data);
void FloppyLib_PassThrough(FloppyController *fdc, FloppyCallback callback, void *data);
void FloppyLib_Disconnect(FloppyController *fdc);
void FloppyLib_ClearChange(FloppyController *fdc, FloppyCallback callback, void *data);

// The result bytes of a command that found no data (missing address mark), for a
// command the caller refuses to run.
void FloppyLib_ResultNoData(FloppyController *fdc);

// Opens the current device's path as an image: the status becomes 0, 32 or 64.
void FloppyImage_Open(FloppyController *fdc);
// TRUE with the device's geometry set; FALSE only when the size cannot be read,
// is 4 GB or more, or the path is no regular file.
Bool FloppyImage_DetectGeometry(FloppyDevice *dev);
// The geometry of an image of this many sectors, when its size names one.
Bool FloppyImage_GeometryFromSize(uint32 sectors, uint32 *cylinders, uint32 *heads,
                                  uint32 *sectorsPerTrack);

// Opens the current device's path as a host floppy drive: the status becomes 0,
// 48 (no usable drive), 32 (the open failed) or 64 (busy).
void FloppyLinux_Open(FloppyController *fdc);
// One FDRAWCMD with a record in this process's layout (struct floppy_raw_cmd);
// the device's result holds the outcome. Drive requests run with the
// process's own rights.
void FloppyLinux_RawCommand(FloppyDevice *dev, void *rawCmd, FloppyCallback callback, void *data);
// 0 no change, 1 changed (or reopened), 2 no medium or no check, 3 the reopen
// failed.
int FloppyLinux_MediaChanged(FloppyDevice *dev, FloppyCallback callback, void *data);
