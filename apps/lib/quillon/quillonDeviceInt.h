// Device handles as the library's own modules see them: their private state,
// the type slots, and the steps that name a device's node inside a VM working
// copy's command.
//
// A device handle's VMDB path is its class node, or its subclass node for
// devices on a SCSI or IDE controller; its context is its VM's; its command
// path is the VM working copy's.
#pragma once

#include "apps/lib/quillon/quillonDevice.h"
#include "apps/lib/quillon/quillonHandleInt.h"

struct QuillonVMDevice {
  int32 uniqueId;
  int32 adapterType;
  int32 controller;
  int32 unit;            // "ix"
  int32 slot;            // property 504
  QuillonHandle backing; // 0: none
};

// The slots of every device kind.
QuillonHandleOps QuillonDeviceInt_TypeOps(void);

// The destroy operation of types whose private data is one plain block.
void QuillonHandle_FreeData(void *privateData);

// Paths formatted for the steps below fit in this many characters; a longer
// one is refused with 4.
#define QUILLON_DEVICE_PATH_MAX 254

// In the VM working copy's command: makes "in/val/dev/#_<cls><suffix>/class/<cls>"
// current and returns its absolute path (a new string) in *path. 3 without a
// class name, 4 for any database failure or a path that does not fit.
QuillonErrorCode QuillonDevice_NewNodePath(QuillonHandleRecord *vm, const char *cls,
                                           const char *suffix, char **path);
// Writes "subclass" = subclass in the class node *path and replaces *path with
// the subclass node's. 4 on failure, *path unchanged.
QuillonErrorCode QuillonDevice_SetSubclass(QuillonHandleRecord *vm, const char *subclass,
                                           char **path);
// Writes "present" = FALSE for the device's element into the command. 4 on any
// failure (a path without "/class" included), nothing written then.
QuillonErrorCode QuillonDevice_MarkRemoved(QuillonHandleRecord *vm, const char *devicePath);
