// Device facts through the AIO manager's ioctl entry: the size from BLKGETSIZE64,
// the geometry from HDIO_GETGEO when the driver has one (else computed).
#include "lib/disklib/rawDevice.h"

#include <cstring>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/stat.h>

#include "lib/aiomgr/aiomgr.h"
#include "lib/diskgeo/geometry.h"
#include "lib/file/fileIO.h"

Bool Device_IsBlockDevice(const char *path) {
  struct stat st;
  return path != NULL && stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

DiskLibError DeviceFacts_Get(const char *device, uint64 *capacity, DiskGeometry *physical,
                             DiskGeometry *bios, Bool *ide) {
  if (!Device_IsBlockDevice(device)) {
    return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
  }
  AIOMgrHandle *aio = NULL;
  AIOMgrError aerr = AIOMgr_Open(&aio, device, AccessRead, OpenExisting, "Simple");
  if (AIOMGR_FAILED(aerr)) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  uint64 bytes = 0;
  aerr = AIOMgr_Ioctl(aio, BLKGETSIZE64, &bytes);
  if (AIOMGR_FAILED(aerr)) {
    AIOMgr_Close(aio);
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  *capacity = bytes / DISKLIB_SECTOR_SIZE;
  Bool isIde = strncmp(device, "/dev/hd", 7) == 0;
  DiskGeometry g = {};
  struct hd_geometry hd;
  memset(&hd, 0, sizeof hd);
  if (AIOMGR_SUCCEEDED(AIOMgr_Ioctl(aio, HDIO_GETGEO, &hd)) && hd.heads != 0 &&
      hd.sectors != 0) {
    g.heads = hd.heads;
    g.sectors = hd.sectors;
    g.cylinders = (uint32)(*capacity / hd.heads / hd.sectors);
  } else {
    Geometry_Compute(isIde ? DISKLIB_ADAPTER_IDE : DISKLIB_ADAPTER_LSILOGIC, *capacity, &g);
  }
  AIOMgr_Close(aio);
  if (physical != NULL) {
    *physical = g;
  }
  if (bios != NULL) {
    *bios = g;
  }
  if (ide != NULL) {
    *ide = isIde;
  }
  return DISKLIBERR_SUCCESS;
}

DiskLibError Device_VerifyPartitions(DiskHandle *) {
  return DISKLIBERR_SUCCESS;
}
