// Host device discovery on Linux, through the device-node calls.
#include "lib/hostdeviceinfo/hostDeviceInfo.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <strings.h>
#include <sys/stat.h>

#include "lib/hostdeviceinfo/hostDeviceNode.h"
#include "lib/misc/errnoString.h"
#include "lib/user/log.h"

// The name a user gives for "whichever drive the host calls its CD-ROM".
#define HOSTDEVICEINFO_AUTO_DETECT "auto detect"
#define HOSTDEVICEINFO_DEV_CDROM "/dev/cdrom"

// A device name can come from any client of the configuration database, so the
// CD-ROM request goes only to a block device: another driver might read the same
// request number as something else entirely.
Bool CDROM_RawVerify(const char *deviceName) {
  const char *path = strcasecmp(deviceName, HOSTDEVICEINFO_AUTO_DETECT) == 0
                         ? HOSTDEVICEINFO_DEV_CDROM
                         : deviceName;
  int fd = HostDeviceNode_Open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    Warning("CDROM_RawVerify: could not open device '%s': %s.\n", deviceName, LastErrnoString());
    return FALSE;
  }
  struct stat st;
  Bool ok = HostDeviceNode_Fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
  if (ok) {
    int bufferSize = 0;
    ok = HostDeviceNode_Ioctl(fd, CDROMAUDIOBUFSIZ, &bufferSize) != -1;
  }
  HostDeviceNode_Close(fd);
  return ok;
}
