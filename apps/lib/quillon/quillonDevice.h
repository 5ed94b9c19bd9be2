// A VM's virtual devices as handles that belong to the VM handle: counting and
// finding them, and, in a working copy of the VM, adding, removing and
// connecting them. Added devices exist only as input of the working copy's
// command until the copy is committed.
#pragma once

#include "apps/lib/quillon/quillonError.h"
#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

// The bus a device sits on. 5 also means "every device" where devices are
// counted or indexed.
enum QuillonDeviceAdapterType {
  QUILLON_ADAPTER_SCSI = 0,
  QUILLON_ADAPTER_IDE = 3,
  QUILLON_ADAPTER_NONE = 4,
  QUILLON_ADAPTER_ANY = 5,
};

// Any kind of device, where a kind is asked for.
#define QUILLON_DEVICE_ANY_KIND 71

// Device properties the device operations answer.
enum {
  QUILLON_PROP_DEVICE_UNIQUE_ID = 500,
  QUILLON_PROP_DEVICE_KEY = 501,
  QUILLON_PROP_DEVICE_NAME = 502,
  QUILLON_PROP_DEVICE_SLOT = 504,
  QUILLON_PROP_DEVICE_CONTROLLER = 505,
  QUILLON_PROP_DEVICE_ADAPTER_TYPE = 506,
  QUILLON_PROP_DEVICE_CONNECTED = 552,
};

// Device errors; they show the text of QUILLON_FAIL.
enum {
  QUILLON_DEVICE_BAD_BUS = 12000,
  QUILLON_DEVICE_NOT_FOUND = 12001,
  QUILLON_DEVICE_LIMIT = 12002,
  QUILLON_DEVICE_NOT_ADDABLE = 12004,
  QUILLON_DEVICE_NO_BACKING = 12005,
};

QuillonErrorCode QuillonVM_GetNumDevices(QuillonHandle vm, int32 adapterType, int32 controller,
                                         int32 kind, int32 *count);
// A new reference in *device; 12001 when fewer devices match.
QuillonErrorCode QuillonVM_GetDevice(QuillonHandle vm, int32 adapterType, int32 controller,
                                     int32 kind, int32 index, QuillonHandle *device);
// settings and backingSettings are property lists (0: none). A new reference
// in *device.
QuillonErrorCode QuillonVM_AddDevice(QuillonHandle copy, int32 kind, QuillonHandle settings,
                                     int32 backingType, QuillonHandle backingSettings,
                                     QuillonHandle *device);
QuillonErrorCode QuillonVM_RemoveDevice(QuillonHandle copy, QuillonHandle device, Bool deleteFiles);
QuillonErrorCode QuillonVM_ConnectDevice(QuillonHandle copy, QuillonHandle device, Bool connected);

// Whether a present network adapter of the VM is on the LAN segment (its
// "pvn" id, compared without case); *index is its "ix" then.
QuillonErrorCode QuillonVM_FindNICOnLANSegment(QuillonHandle vm, const char *segmentId, Bool *found,
                                               int32 *index);
// In a working copy: every adapter on a LAN segment goes back to "bridged".
QuillonErrorCode QuillonVM_DetachNICsFromLANSegments(QuillonHandle copy);
