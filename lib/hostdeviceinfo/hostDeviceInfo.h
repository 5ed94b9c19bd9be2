// Host device discovery: the host's CD-ROM drives, hard disks, floppy drives,
// serial and parallel ports, sound devices and generic SCSI devices, as lists of
// entries, from the HAL back end when one runs (hostDeviceHal.h) or from probes
// of fixed names under /dev and the files under /proc; hot-plug notices reach
// the registered callback tables. Every access to device nodes goes through
// lib/hostdeviceinfo/hostDeviceNode.h, with the process's own rights.
#pragma once

#include "lib/misc/basicTypes.h"

// One device. Lists handed out are the caller's, freed with HostDeviceInfo_FreeList.
struct HostDeviceInfo {
  char *name;     // the device node, never NULL
  char *path;     // the disk probes' copy of the name; NULL elsewhere
  char *longName; // vendor and model; no source fills it
  char *halUdi;   // the HAL device identifier of entries from HAL
  Bool isSCSI;
  uint32 number; // the minor number, for skipping duplicates
  HostDeviceInfo *next;
};

// Each callback owns the one-entry list it gets and frees it. Any slot may be NULL.
typedef void (*HostDeviceInfoCallback)(void *context, HostDeviceInfo *list);
struct HostDeviceInfoCallbacks {
  HostDeviceInfoCallback hardDiskAdded;
  HostDeviceInfoCallback hardDiskRemoved;
  HostDeviceInfoCallback cdromAdded;
  HostDeviceInfoCallback cdromRemoved;
  HostDeviceInfoCallback floppyAdded;
  HostDeviceInfoCallback floppyRemoved;
  HostDeviceInfoCallback genericSCSIAdded;
  HostDeviceInfoCallback genericSCSIRemoved;
  HostDeviceInfoCallback serialPortAdded;
  HostDeviceInfoCallback serialPortRemoved;
  void *context;
};

// 0 does nothing; 1 starts HAL without hot-plug notices; 2 with notices through
// the GLib main loop. Failing to start HAL is silent: the Find calls then probe.
void HostDeviceInfo_Init(int mode);
// The table stays the caller's and registered until removed.
void HostDeviceInfo_AddCallbacks(HostDeviceInfoCallbacks *callbacks);
void HostDeviceInfo_RemoveCallbacks(HostDeviceInfoCallbacks *callbacks);

// TRUE when a list was produced (*list may still be NULL: nothing found).
Bool HostDeviceInfo_FindHostCDROMs(Bool skipDuplicates, HostDeviceInfo **list);
Bool HostDeviceInfo_FindHostHardDisks(Bool skipDuplicates, HostDeviceInfo **list);
Bool HostDeviceInfo_FindHostFloppies(Bool skipDuplicates, HostDeviceInfo **list);
Bool HostDeviceInfo_FindHostGenericSCSI(Bool skipDuplicates, HostDeviceInfo **list);
Bool HostDeviceInfo_FindHostSerialPorts(Bool skipDuplicates, HostDeviceInfo **list);
Bool HostDeviceInfo_FindHostParallelPorts(Bool skipDuplicates, HostDeviceInfo **list);
Bool HostDeviceInfo_FindHostSoundDevices(Bool skipDuplicates, HostDeviceInfo **list);

const char *HostDeviceInfo_GetName(const HostDeviceInfo *info);
const char *HostDeviceInfo_GetPath(const HostDeviceInfo *info);
const char *HostDeviceInfo_GetLongName(const HostDeviceInfo *info);
Bool HostDeviceInfo_IsSCSI(const HostDeviceInfo *info);
HostDeviceInfo *HostDeviceInfo_GetNext(const HostDeviceInfo *info);

void HostDeviceInfo_FreeList(HostDeviceInfo *list); // NULL is fine
// A new entry with a copy of the name, linked before next.
HostDeviceInfo *HostDeviceInfo_New(const char *name, HostDeviceInfo *next);
// A deep copy; its entries come out in the reverse order of the source.
HostDeviceInfo *HostDeviceInfo_CopyList(const HostDeviceInfo *list);
// Links second after the last entry of first; the head of the whole.
HostDeviceInfo *HostDeviceInfo_AppendList(HostDeviceInfo *first, HostDeviceInfo *second);
// Reverses the links in place; *head gets the new head.
void HostDeviceInfo_ReverseList(HostDeviceInfo *list, HostDeviceInfo **head);

// TRUE when the CD-ROM device can be opened and answers a CD-ROM request. The
// name "auto detect" (any case) stands for "/dev/cdrom". Only a block device is
// sent the request; the open runs with the process's own rights.
Bool CDROM_RawVerify(const char *deviceName);
