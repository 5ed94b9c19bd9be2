// What discovery and the HAL back end share: the device kinds, the hot-plug
// dispatch to the registered callback tables, and the back end's side.
#pragma once

#include "lib/hostdeviceinfo/hostDeviceInfo.h"

enum HostDeviceKind {
  HOSTDEVICE_KIND_CDROM = 400,
  HOSTDEVICE_KIND_HARD_DISK = 401,
  HOSTDEVICE_KIND_FLOPPY = 402,
  HOSTDEVICE_KIND_GENERIC_SCSI = 403,
  HOSTDEVICE_KIND_SERIAL = 404,
};

// Calls the kind's added or removed slot of every registered table, newest
// registration first, each with a fresh one-entry copy of the entry.
void HostDeviceInfoInt_Notify(int kind, Bool added, const HostDeviceInfo *entry);
// Forgets whether HAL runs and every registered table, for tests.
void HostDeviceInfoInt_Reset(void);
