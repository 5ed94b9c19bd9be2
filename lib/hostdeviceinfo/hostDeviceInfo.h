// Host device discovery: the host's CD-ROM drives and other removable and
// pass-through devices, and the check that a CD-ROM device answers as one. Every
// access to device nodes goes through lib/hostdeviceinfo/hostDeviceNode.h.
#pragma once

#include "lib/misc/basicTypes.h"

// TRUE when the CD-ROM device can be opened and answers a CD-ROM request. The
// name "auto detect" (any case) stands for "/dev/cdrom". Only a block device is
// sent the request; the open runs with the process's own rights.
Bool CDROM_RawVerify(const char *deviceName);
