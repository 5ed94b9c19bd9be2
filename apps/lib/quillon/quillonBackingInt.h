// Backing handles as the device handles use them. Every function takes the
// device's record, locked by the caller (device and backing share their VM's
// lock).
#pragma once

#include "apps/lib/quillon/quillonBacking.h"
#include "apps/lib/quillon/quillonDeviceInt.h"

// The slots of the backing types.
QuillonHandleOps QuillonBackingInt_TypeOps(void);

// The backing type the device's node implies now: 31 for none; 4 when it
// cannot be read.
QuillonErrorCode QuillonBacking_ImpliedType(QuillonHandleRecord *device, int32 *type);
// A device read from the database (not a working copy) gets the backing its
// node implies, in place of the one it had.
QuillonErrorCode QuillonBacking_FromVmdb(QuillonHandleRecord *device, QuillonVMDevice *dev);
// A device of a working copy gets a backing of the type, its settings (a
// property list, 0: none) written into the command first.
QuillonErrorCode QuillonBacking_FromSettings(QuillonHandleRecord *device, QuillonVMDevice *dev,
                                             int32 type, QuillonHandle settings);
// A device copied for editing gets a copy of the edited device's backing.
QuillonErrorCode QuillonBacking_CopyForEdit(QuillonHandleRecord *device, QuillonVMDevice *dev,
                                            QuillonHandle edited);
void QuillonBacking_Drop(QuillonVMDevice *dev);
// The type of the device's backing, 31 without one.
int32 QuillonBacking_TypeOf(const QuillonVMDevice *dev);

// Before a property of a device or backing of a working copy is written: the
// device's node in the command input is made current, with its class and
// subclass names and the value the property implies.
QuillonErrorCode QuillonDevice_PrepareWrite(QuillonHandleRecord *rec, int32 id);
