// The CD-ROM library: a local CD-ROM drive or an ISO image answering the
// multimedia commands a guest sends (12-byte command blocks). Commands are
// emulated on top of a back end (an image file, or a host drive through the
// kernel's CD-ROM driver), or, in raw mode, passed to the host drive unchanged.
// Every command is answered exactly once through its callback, with a result
// code and, for a failure, sense key, ASC and ASCQ in the command's status block;
// the back ends work through the I/O manager, so an answer may come after
// CDROM_Command returns. The I/O manager must be initialised (AIOMgr_Init).
// Single-threaded: everything runs on the caller's event loop thread.
#pragma once

#include "lib/misc/basicTypes.h"

// Result codes: the callback's first argument.
enum {
  CDROM_DONE = 1975,           // finished; the sense bytes tell whether it succeeded
  CDROM_PAST_END = 1982,       // a read reached past the end of the image (5/20/00)
  CDROM_CHECK = 1988,          // failed; the sense is set
  CDROM_NO_MEDIUM = 1989,      // no medium, or the device cannot be opened (2/3A/00)
  CDROM_MEDIUM_CHANGED = 1990, // the medium changed since the last access (6/28/00)
  CDROM_READ_ERROR = 1991,     // reading the medium failed (5/64/00)
};

// CDROM_Connect.
enum {
  CDROM_CONNECT_FAILED = 0,
  CDROM_CONNECTED = 2,
};

// CDROM_Disconnect: its modes and answers.
enum {
  CDROM_DISCONNECT_CLOSE = 0,     // close the medium, keep the record; refused while locked
  CDROM_DISCONNECT_RELEASE = 1,   // close and free; refused while locked
  CDROM_DISCONNECT_FORCE = 2,     // unlock first, then close and free
  CDROM_DISCONNECT_FORCE_ALL = 3, // as FORCE, closing every handle of the device
};
enum {
  CDROM_DISCONNECT_REFUSED = 1,
  CDROM_DISCONNECTED = 2,
};

// Data directions of a raw command.
enum {
  CDROM_DIR_READ = 1,  // from the device
  CDROM_DIR_WRITE = 2, // to the device
  CDROM_DIR_NONE = 3,
};

#define CDROM_CDB_LEN 12
// The sense area a caller gives with every command holds this many bytes.
#define CDROM_SENSE_AREA_LEN 255

// The status block of one command. The library sets the sense bytes and the
// count of bytes it placed in the data buffer; it never touches `unused`.
struct CDROMStatus {
  uint8 senseKey;
  uint8 asc;
  uint8 ascq;
  uint8 unused;
  uint16 count;
};

// Process-wide settings (CDROM_Init copies every field; strings too).
struct CDROMConfig {
  Bool initialized;            // set by CDROM_Init itself
  const char *hostBackend;     // I/O manager back end for host drives ("Simple")
  const char *imageBackend;    // I/O manager back end for image files
  int32 statusTtl;             // seconds an empty drive is remembered; below 1 counts as 1
  uint8 trace;                 // log every command's sense or data
  int32 dumpOutBytes;          // data bytes traced of data-out commands
  int32 dumpInBytes;           // data bytes traced of data-in commands
  uint8 allowNonUniform;       // accept a host drive without the uniform CD-ROM driver
  uint8 mediaChangeWorkaround; // reopen every handle after a medium change
  uint8 useSgIo;               // raw commands through SG_IO, else CDROM_SEND_PACKET
};

struct CDROMDevice;

typedef void (*CDROMCallback)(int result, void *data);

void CDROM_Init(const CDROMConfig *config);

// CDROM_CONNECTED with *device set, or CDROM_CONNECT_FAILED (*device untouched)
// with the reasons left among the pending messages (lib/user/msg.h), for the
// caller to post. exclusive and rawBoot are only logged.
int CDROM_Connect(const char *path, Bool image, Bool raw, Bool exclusive, Bool rawBoot,
                  CDROMDevice **device);

// CDROM_DISCONNECTED (clearing *device in every mode but CLOSE), or
// CDROM_DISCONNECT_REFUSED for a locked device in the modes that refuse.
int CDROM_Disconnect(CDROMDevice **device, int mode);

// Runs one command. device may be NULL: the command then answers as an empty
// drive. data holds *dataLen bytes; no answer writes beyond them. senseArea holds
// CDROM_SENSE_AREA_LEN bytes (raw commands copy the drive's sense data there).
// status, data, dataLen and senseArea must stay valid until the callback ran.
void CDROM_Command(CDROMDevice *device, const uint8 *cdb, CDROMStatus *status, uint8 *data,
                   int32 *dataLen, uint32 direction, uint8 *senseArea, CDROMCallback callback,
                   void *callbackData);
