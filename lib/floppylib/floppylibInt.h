// Inside the floppy library: what both back ends share (the I/O handle, sector
// transfers at the drive's position, device requests, the translation of the I/O
// manager's answers and the controller result bytes), and the seams its tests use.
#pragma once

#include "lib/floppylib/floppylib.h"

#define FLOPPYLIB_LOG "FLOPPYLIB-LIB  : "

// The back-end kinds of FloppyLibOpenHandle.
enum {
  FLOPPY_BACKEND_HOST = 0,
  FLOPPY_BACKEND_IMAGE = 1,
};

// Opens the device's path (resetting its position) on the back end of the kind;
// the device's result is 0 or negative, as FloppyLibTranslate leaves it.
int32 FloppyLibOpenHandle(FloppyDevice *dev, uint32 access, int action, int kind);
void FloppyLibCloseHandle(FloppyDevice *dev);
// The I/O manager's answer as a device result (logged with the operation's
// name); sets the device's error detail.
int32 FloppyLibTranslate(FloppyDevice *dev, AIOMgrError err, const char *op);
// The text of the error behind the device's last failure.
const char *FloppyLibErrorText(const FloppyDevice *dev);
// The byte position of the device's cylinder, head and sector (R counts from 1).
uint64 FloppyLibSectorPosition(const FloppyDevice *dev);
// Moves length bytes between buf and the device at its byte position in whole
// sectors; the device's result is the length, 0 at the end of a file, or
// negative. Bytes of a read that an image does not hold come back as zeros.
int32 FloppyLibTransfer(FloppyDevice *dev, Bool write, uint8 *buf, uint32 length);
// One device request with its argument; the device's result is the request's
// answer (0 or above) or negative.
int32 FloppyLibIoctl(FloppyDevice *dev, unsigned long request, void *arg);
// The back end names FloppyLib_Init chose (after it ran).
const char *FloppyLibBackendName(int kind);

// Result bytes of the command in the record: after n sectors, and for a
// write-protected medium (FloppyLib_ResultNoData: no data).
void FloppyLibResultSuccess(FloppyController *fdc, uint32 sectors);
void FloppyLibResultWriteProtected(FloppyController *fdc);
// The drive unit bits 0-1 of command byte 1 select.
FloppyDevice *FloppyLibSelected(FloppyController *fdc);
// The caller's callback, when there is one.
void FloppyLibDone(FloppyCallback callback, void *data, int result);

// The operation tables.
extern const FloppyOps floppyImageOps;
extern const FloppyOps floppyLinuxOps;

// Test seams: back to a fresh process (FloppyLib_Init not run, the raw-command
// layout not known yet).
void FloppyLibInt_Reset(void);
// Forgets the raw-command layout (FloppyLibInt_Reset).
void FloppyLinuxResetLayout(void);
// The raw-command layout: 0 not known yet, 1 this process's, 2 the alternative.
int FloppyLinuxInt_RawLayout(void);
