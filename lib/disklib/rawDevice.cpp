// Device facts through block-device requests, partition lists read from a
// device's (or a virtual disk's) partition tables, and the check that a
// partitionedDevice disk still matches its device.
#include "lib/disklib/rawDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/file/fileIO.h"
#include "lib/misc/panic.h"
#include "lib/partition/partition.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

#define DEVCRL_LOG "DISKLIB-DEVCRL:"
#define DEVCREAT_LOG "DEVCREAT: "

// The SCSI request that answers only for SCSI disks (the kernel's SCSI headers
// clash with the program's own macros).
#define DEVICE_SCSI_IOCTL_GET_IDLUN 0x5382

namespace {

// stat follows symbolic links, so a link to a block device passes. A NULL path, a missing file and
// a failing stat give FALSE.
Bool HostIsBlockDevice(const char *path) {
  struct stat st;
  return path != NULL && stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

// The path goes unused because the open handle already names the device. The parameter exists for
// back ends that decide by path.
AIOMgrError HostIoctl(AIOMgrHandle *aio, const char *, unsigned long request, void *arg) {
  return AIOMgr_Ioctl(aio, request, arg);
}

const DeviceBackend hostBackend = {HostIsBlockDevice, HostIoctl};
// Shared by the whole process and read at each request without a lock, so a swap must not run
// alongside other device calls.
const DeviceBackend *backend = &hostBackend;

AIOMgrError DeviceIoctl(AIOMgrHandle *aio, const char *path, unsigned long request, void *arg) {
  return backend->ioctl(aio, path, request, arg);
}

// IOMGR with the request's own failure (never a success in disguise).
DiskLibError IoctlFailed(AIOMgrError aerr) {
  DiskLibError err = DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  return DISKLIB_FAILED(err)
             ? err
             : DiskLib_MakeError(DISKLIBERR_IOMGR, AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, EIO));
}

// Opens an existing device for reading only. On success the caller owns the handle and must close
// it; on failure the I/O error travels inside DISKLIBERR_IOMGR.
DiskLibError OpenDevice(const char *device, AIOMgrHandle **aio) {
  AIOMgrError aerr = AIOMgr_Open(aio, device, AccessRead, OpenExisting,
                                 DiskLib_GetSettings()->defaultSimpleAioMgr);
  return AIOMGR_FAILED(aerr) ? DiskLib_MakeError(DISKLIBERR_IOMGR, aerr)
                             : (DiskLibError)DISKLIBERR_SUCCESS;
}

// PartitionSectorRead for a raw device, where data is the open AIOMgrHandle. Sector numbers become
// byte offsets: with 512-byte sectors, sector 2048 is read at byte 1048576. The cast to size_t
// comes before the multiplication, so a large sector count is not cut to 32 bits on a 64-bit
// build.
Bool AioRead(void *data, uint64 first, uint32 sectors, void *buf) {
  AIOMgrHandle *aio = static_cast<AIOMgrHandle *>(data);
  struct iovec v = {buf, (size_t)sectors * DISKLIB_SECTOR_SIZE};
  return AIOMGR_SUCCEEDED(
      AIOMgr_Queue(aio, &v, 1, FALSE, first * DISKLIB_SECTOR_SIZE, v.iov_len, NULL, NULL, NULL));
}

// PartitionSectorRead for a virtual disk, where data is the DiskHandle. The same list builder thus
// sees the tables the disk presents instead of those on the device.
Bool DiskRead(void *data, uint64 first, uint32 sectors, void *buf) {
  return DISKLIB_SUCCEEDED(
      DiskLib_Read(static_cast<DiskHandle *>(data), first, sectors, buf, NULL, NULL));
}

// The partition code reads through a callback of its own form.
struct ReadAdapter {
  PartitionSectorRead read;
  void *data;
};

// The handle points at the ReadAdapter on the stack of PartitionList_Build, so it is valid only
// while that call runs.
Bool AdapterRead(void *handle, uint64 first, uint32 sectors, void *buf) {
  ReadAdapter *a = static_cast<ReadAdapter *>(handle);
  return a->read(a->data, first, sectors, buf);
}

// Releases everything the facts own, then zeroes them so that no stale pointer stays behind. Facts
// whose deviceName is borrowed, like the local ones in GetPartitionList, must not be passed here.
void FreeFacts(DeviceFacts *f) {
  free(f->deviceName);
  free(f->tableLocations);
  Partition_FreeTable(f->table);
  memset(f, 0, sizeof *f);
}

// The first extent of the link whose file is a block device.
const char *DeviceOfLink(const DiskLinkInfo *li) {
  for (uint32 i = 0; i < li->numExtents; i++) {
    const char *name = li->extents[i]->fileName;
    if (name != NULL && Device_IsBlockDevice(name)) {
      Log(DEVCREAT_LOG "Found a device: %s\n", name);
      return name;
    }
  }
  Log(DEVCREAT_LOG "Your disk doesn't have a single partition selected.  Please regenerate.\n");
  return NULL;
}

} // namespace

// Keeps the pointer, not a copy, so the structure must outlive its use as back end.
void Device_SetBackend(const DeviceBackend *b) {
  backend = b != NULL ? b : &hostBackend;
}

// NULL is answered here, so a back end's isBlockDevice is not handed one.
Bool Device_IsBlockDevice(const char *path) {
  return path != NULL && backend->isBlockDevice(path);
}

// Collects the facts in locals and copies them out only at the end. The outputs are zeroed first,
// so a failing call leaves zeros and not stale or half-filled values. The capacity pointer is
// required; physical, bios and ide may be NULL. Every return after the device is opened has to
// close aio.
DiskLibError DeviceFacts_Get(const char *device, uint64 *capacity, DiskGeometry *physical,
                             DiskGeometry *bios, Bool *ide) {
  DiskGeometry phys = {};
  DiskGeometry biosGeo = {};
  *capacity = 0;
  if (physical != NULL) {
    *physical = phys;
  }
  if (bios != NULL) {
    *bios = biosGeo;
  }
  if (ide != NULL) {
    *ide = FALSE;
  }
  if (!Device_IsBlockDevice(device)) {
    Log(DEVCRL_LOG " '%s' does not appear to be a valid device.\n", device != NULL ? device : "");
    return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
  }
  AIOMgrHandle *aio = NULL;
  DiskLibError err = OpenDevice(device, &aio);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  uint64 cap = 0;
  uint64 bytes = 0;
  unsigned long sectors = 0;
  // BLKGETSIZE64 answers in bytes: 33554432 bytes become 65536 sectors. If it fails, BLKGETSIZE
  // supplies a count of 512-byte sectors, used as it is. When both fail, aerr holds the second
  // error, and that one is returned.
  AIOMgrError aerr = DeviceIoctl(aio, device, BLKGETSIZE64, &bytes);
  if (AIOMGR_SUCCEEDED(aerr)) {
    cap = bytes / DISKLIB_SECTOR_SIZE;
  } else if (AIOMGR_SUCCEEDED(aerr = DeviceIoctl(aio, device, BLKGETSIZE, &sectors))) {
    cap = sectors;
  } else {
    Log(DEVCRL_LOG " Unable to retrieve capacity.\n");
    AIOMgr_Close(aio);
    return IoctlFailed(aerr);
  }
  uint8 sector0[DISKLIB_SECTOR_SIZE];
  // An unreadable sector 0 or a table that yields no geometry is no error here. It only means that
  // the BIOS geometry must come from HDIO_GETGEO further down.
  Bool haveBios = AioRead(aio, 0, 1, sector0) &&
                  Partition_GuessGeometry(sector0, cap, &biosGeo) == 0;
  int idlun[2] = {0, 0};
  // Any failure of the SCSI request makes the device an IDE candidate; the identity request below
  // settles whether it is one.
  Bool isIde = AIOMGR_FAILED(DeviceIoctl(aio, device, DEVICE_SCSI_IOCTL_GET_IDLUN, idlun));
  uint16 identity[256];
  // Zeroing makes words that the request leaves unfilled read as 0, which the geometry check below
  // rejects.
  memset(identity, 0, sizeof identity);
  // A block device that answers neither as a SCSI nor as an IDE disk (a loop,
  // virtual or NVMe disk) takes its geometry from its partition table, the
  // kernel or, failing both, its capacity.
  Bool noIdentity = FALSE;
  if (isIde) {
    aerr = DeviceIoctl(aio, device, HDIO_GET_IDENTITY, identity);
    // Only ENOTTY and EINVAL are read as "this device does not know the request". Another error,
    // such as EIO, comes from a disk in trouble and ends the call instead of leading to an
    // invented geometry.
    if (AIOMGR_FAILED(aerr) && AIOMGR_KIND(aerr) == AIOMGR_KIND_SYSTEM &&
        (AIOMGR_ERRNO(aerr) == ENOTTY || AIOMGR_ERRNO(aerr) == EINVAL)) {
      Log(DEVCRL_LOG " '%s' has no IDE identity; its geometry is derived.\n", device);
      isIde = FALSE;
      noIdentity = TRUE;
    } else if (AIOMGR_FAILED(aerr)) {
      Log(DEVCRL_LOG " Unable to retrieve identity structure.\n");
      AIOMgr_Close(aio);
      return IoctlFailed(aerr);
    }
  }
  if (isIde) {
    // Words 1, 3 and 6 of the ATA identity data hold the default cylinders, heads and sectors per
    // track. All three must be nonzero, since the capacity is divided by heads and sectors below.
    phys.cylinders = identity[1];
    phys.heads = identity[3];
    phys.sectors = identity[6];
    if (phys.cylinders == 0 || phys.heads == 0 || phys.sectors == 0) {
      Log(DEVCRL_LOG " Failed to get valid geometry from IDENTITY %d/%d/%d\n", (int)phys.cylinders,
          (int)phys.heads, (int)phys.sectors);
      AIOMgr_Close(aio);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
    }
    // An IDE disk gets no made-up BIOS geometry: without a usable partition table, a failing
    // HDIO_GETGEO fails the whole call.
    if (!haveBios) {
      struct hd_geometry geo;
      memset(&geo, 0, sizeof geo);
      aerr = DeviceIoctl(aio, device, HDIO_GETGEO, &geo);
      if (AIOMGR_FAILED(aerr)) {
        Log(DEVCRL_LOG " Unable to retrieve geometry.\n");
        AIOMgr_Close(aio);
        return IoctlFailed(aerr);
      }
      biosGeo.cylinders = geo.cylinders;
      biosGeo.heads = geo.heads;
      biosGeo.sectors = geo.sectors;
    }
    // The classic BIOS disk interface has 10 bits for the cylinder, hence at most 1024 of them. A
    // reported 4096 becomes 1024.
    if (biosGeo.cylinders > 1024) {
      biosGeo.cylinders = 1024;
    }
    // Serves the log only; the returned geometry stays as the identity gave it. Large ATA disks
    // report 16383 cylinders whatever their size, so a larger computed count is expected there.
    // With 65536 sectors, 16 heads and 63 sectors per track, computed is 65.
    uint64 computed = cap / phys.heads / phys.sectors;
    if (phys.cylinders == 16383 && phys.sectors == 63 && computed >= 16384) {
      Log(DEVCRL_LOG " LBA IDE disk %lld %d(%d)/%d/%d\n", (long long)cap, 16383, (int)computed,
          (int)phys.heads, 63);
    } else {
      if (computed != phys.cylinders) {
        Log(DEVCRL_LOG " Linux disagrees with cylinder calculation (%d vs %d)\n",
            (int)phys.cylinders, (int)computed);
      }
      Log(DEVCRL_LOG " IDE disk %lld %d/%d/%d\n", (long long)cap, (int)phys.cylinders,
          (int)phys.heads, (int)phys.sectors);
    }
  } else {
    // Reached by SCSI disks and by devices without an identity. Only the latter may fall back to a
    // derived geometry when HDIO_GETGEO fails as well.
    if (!haveBios) {
      struct hd_geometry geo;
      memset(&geo, 0, sizeof geo);
      aerr = DeviceIoctl(aio, device, HDIO_GETGEO, &geo);
      if (AIOMGR_SUCCEEDED(aerr)) {
        biosGeo.cylinders = geo.cylinders;
        biosGeo.heads = geo.heads;
        biosGeo.sectors = geo.sectors;
      } else if (noIdentity) {
        // The usual 255 heads and 63 sectors make 16065 sectors per cylinder, so 65536 sectors
        // give 4 cylinders. The lower bound of 1 keeps a device smaller than one cylinder from
        // failing the zero check below, and the upper bound keeps the count within 32 bits.
        biosGeo.heads = 255;
        biosGeo.sectors = 63;
        biosGeo.cylinders =
            (uint32)std::max<uint64>(1, std::min<uint64>(cap / (255 * 63), 0xFFFFFFFFu));
      } else {
        Log(DEVCRL_LOG " Unable to retrieve geometry.\n");
        AIOMgr_Close(aio);
        return IoctlFailed(aerr);
      }
    }
    // No separate physical geometry is known on this path, so both results are the same.
    phys = biosGeo;
    // Widened to 64 bits before multiplying, so that large geometries do not wrap. A zero in any
    // factor is refused here, which also protects the division by hs below.
    uint64 product = (uint64)phys.cylinders * phys.heads * phys.sectors;
    if (product == 0) {
      Log(DEVCRL_LOG " Failed to get valid geometry %d/%d/%d\n", (int)phys.cylinders,
          (int)phys.heads, (int)phys.sectors);
      AIOMgr_Close(aio);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
    }
    uint64 hs = (uint64)phys.heads * phys.sectors;
    // Compares with the capacity rounded down to whole cylinders: 65536 / 16065 * 16065 is 64260,
    // which equals 4 * 255 * 63. A difference is logged but does not fail the call.
    if (product != cap / hs * hs) {
      Log(DEVCRL_LOG " Capacity %lld doesn't match geometry %d/%d/%d\n", (long long)cap,
          (int)phys.cylinders, (int)phys.heads, (int)phys.sectors);
    }
  }
  Log(DEVCRL_LOG " Facts for %s: Cap=%lld Phys C/H/S=%d/%d/%d BIOS C/H/S=%d/%d/%d Adap=%s\n",
      device, (long long)cap, (int)phys.cylinders, (int)phys.heads, (int)phys.sectors,
      (int)biosGeo.cylinders, (int)biosGeo.heads, (int)biosGeo.sectors, isIde ? "IDE" : "SCSI");
  AIOMgr_Close(aio);
  *capacity = cap;
  if (physical != NULL) {
    *physical = phys;
  }
  if (bios != NULL) {
    *bios = biosGeo;
  }
  if (ide != NULL) {
    *ide = isIde;
  }
  return DISKLIBERR_SUCCESS;
}

// Reads the tables through the callback, copies the facts into the list and turns usable entries
// into partitions. GetPartitionList and PartitionList_FromDisk pass a freshly zeroed list. After a
// failure the list may already own a name and a table, so the caller still has to release it with
// PartitionList_Free.
DiskLibError PartitionList_Build(PartitionList *list, const DeviceFacts *facts,
                                 PartitionSectorRead read, void *data) {
  ReadAdapter adapter = {read, data};
  PartitionTable *table = Partition_ReadTable(AdapterRead, &adapter);
  if (table == NULL) {
    Warning(DEVCREAT_LOG "Unable to read partitions from device\n");
    return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
  }
  list->facts.capacity = facts->capacity;
  list->facts.physical = facts->physical;
  list->facts.bios = facts->bios;
  list->facts.ide = facts->ide;
  // The old name is freed before the new one is copied, so facts must not point at list->facts.
  free(list->facts.deviceName);
  list->facts.deviceName = Util_SafeStrdup(facts->deviceName);
  Partition_FreeTable(list->facts.table);
  // From here on the list owns the table, which also covers the error return below.
  list->facts.table = table;

  // Table k + 1 was read from where the extended entry of table k points.
  std::vector<uint64> locations(table->numDescriptors, 0);
  // Partitions gather here first, so a bad entry found late leaves the list's partition array
  // untouched.
  std::vector<DevicePartition> parts;
  DiskLibError err = DISKLIBERR_SUCCESS;
  uint64 capacity = facts->capacity;
  for (const PartitionEntry *e = table->entries; e != NULL && DISKLIB_SUCCEEDED(err); e = e->next) {
    // An extended entry is a container, not a partition, and adds only a table location. In a disk
    // whose MBR points to an extended partition at 45000, locations[1] becomes 45000 while
    // locations[0] stays 0 for the MBR.
    if (e->tableKind == PARTITION_KIND_BIOS && Partition_IsExtended(e->tableKind, e->type)) {
      // An extended entry in the last table read has no following table; without this test the
      // write would run past the vector.
      if ((uint32)e->descIndex + 1 < table->numDescriptors) {
        locations[e->descIndex + 1] = e->start;
      }
      continue;
    }
    if (e->tableKind != PARTITION_KIND_BIOS) {
      Log(DEVCREAT_LOG "Non-BIOS partition type encountered. Skipping.\n");
      continue;
    }
    if (e->size == 0) {
      Log(DEVCREAT_LOG "Zero size partition encountered. Skipping.\n");
      continue;
    }
    if (e->start == 0) {
      Log(DEVCREAT_LOG "Start sector 0 partition encountered. Skipping.\n");
      continue;
    }
    // The active flag of an MBR entry is either 0x00 or 0x80. Another value is taken as proof that
    // the sector holds no real table, so the whole list is refused and not just the entry.
    if (e->status != 0x00 && e->status != 0x80) {
      Log(DEVCREAT_LOG "Bogus partition table detected. Invalid active flag.\n");
      err = DiskLib_MakeError(DISKLIBERR_INVALIDPARTITIONTABLE, 0);
      break;
    }
    // Applied only to capacities below 2^32 sectors. The sum is formed in 64 bits so that it
    // cannot wrap: start 30000 plus size 60000 is 90000, which exceeds a capacity of 65536 and
    // rejects the table.
    if (capacity < (1ull << 32) &&
        (e->start >= capacity || e->size > capacity || (uint64)e->start + e->size > capacity)) {
      Log(DEVCREAT_LOG "Bogus partition table detected. Invalid start/size.\n");
      err = DiskLib_MakeError(DISKLIBERR_INVALIDPARTITIONTABLE, 0);
      break;
    }
    // The type name is a copy that the list will own, while the last field points into the table
    // and is valid only as long as facts.table.
    DevicePartition p = {FALSE, e->start, e->size,
                         Util_SafeStrdup(Partition_GetTypeName(e->tableKind, e->type)), e};
    parts.push_back(p);
  }
  if (DISKLIB_FAILED(err)) {
    // The vector does not release the names inside its plain structures, so they are freed by hand
    // before returning.
    for (DevicePartition &p : parts) {
      free(p.typeName);
    }
    return err;
  }
  free(list->facts.tableLocations);
  list->facts.numTables = (uint32)locations.size();
  // One spare element keeps the request above zero bytes even when there is nothing to store.
  list->facts.tableLocations =
      static_cast<uint64 *>(Util_SafeCalloc(locations.size() + 1, sizeof(uint64)));
  for (size_t i = 0; i < locations.size(); i++) {
    list->facts.tableLocations[i] = locations[i];
  }
  list->numPartitions = (uint32)parts.size();
  list->partitions =
      static_cast<DevicePartition *>(Util_SafeCalloc(parts.size() + 1, sizeof(DevicePartition)));
  // Copying the structure hands the typeName pointer to the list; the vector's copy must not free
  // it afterwards.
  for (size_t i = 0; i < parts.size(); i++) {
    list->partitions[i] = parts[i];
  }
  Log(DEVCREAT_LOG "PartitionTables : %d\n", (int)list->facts.numTables);
  for (uint32 i = 0; i < list->facts.numTables; i++) {
    Log(DEVCREAT_LOG "At %lld\n", (long long)list->facts.tableLocations[i]);
  }
  return DISKLIBERR_SUCCESS;
}

// Each entry pointer refers into facts.table and is not freed by itself; FreeFacts releases the
// table as a whole.
void PartitionList_Free(PartitionList *list) {
  if (list == NULL) {
    return;
  }
  for (uint32 i = 0; i < list->numPartitions; i++) {
    free(list->partitions[i].typeName);
  }
  free(list->partitions);
  free(list->deviceName);
  FreeFacts(&list->facts);
  free(list);
}

// Keeps its own handle open for reading the tables, while DeviceFacts_Get opens and closes a
// second one. Later steps run only if the earlier ones succeeded, so all outcomes meet at one
// clean-up. On failure *out stays NULL.
DiskLibError GetPartitionList(const char *device, PartitionList **out) {
  *out = NULL;
  DiskLibError err = DISKLIBERR_SUCCESS;
  if (!Device_IsBlockDevice(device)) {
    Log(DEVCREAT_LOG "'%s' does not appear to be a device\n", device != NULL ? device : "");
    err = DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
  }
  AIOMgrHandle *aio = NULL;
  if (DISKLIB_SUCCEEDED(err)) {
    err = OpenDevice(device, &aio);
  }
  PartitionList *list = static_cast<PartitionList *>(Util_SafeCalloc(1, sizeof *list));
  if (DISKLIB_SUCCEEDED(err)) {
    list->deviceName = Util_SafeStrdup(device);
    DeviceFacts facts = {};
    err = DeviceFacts_Get(device, &facts.capacity, &facts.physical, &facts.bios, &facts.ide);
    // Borrowed, not owned: PartitionList_Build makes its own copy, and the local facts are never
    // freed.
    facts.deviceName = const_cast<char *>(device);
    if (DISKLIB_SUCCEEDED(err)) {
      err = PartitionList_Build(list, &facts, AioRead, aio);
    }
  }
  if (aio != NULL) {
    AIOMgr_Close(aio);
  }
  if (DISKLIB_FAILED(err)) {
    Log(DEVCREAT_LOG "Failed to get partition list of '%s': %s (%d).\n",
        device != NULL ? device : "", DiskLib_Err2String(err), (int)err);
    PartitionList_Free(list);
    return err;
  }
  *out = list;
  return DISKLIBERR_SUCCESS;
}

// Only the capacity is filled in; the geometries stay zero and there is no device name. The handle
// remains the caller's.
DiskLibError PartitionList_FromDisk(DiskHandle *handle, PartitionList **out) {
  *out = NULL;
  DiskLibInfo *info = NULL;
  DiskLibError err = DiskLib_GetInfo(handle, &info);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  PartitionList *list = static_cast<PartitionList *>(Util_SafeCalloc(1, sizeof *list));
  DeviceFacts facts = {};
  facts.capacity = info->capacity;
  DiskLib_FreeInfo(info);
  err = PartitionList_Build(list, &facts, DiskRead, handle);
  if (DISKLIB_FAILED(err)) {
    PartitionList_Free(list);
    return err;
  }
  *out = list;
  return DISKLIBERR_SUCCESS;
}

// Lists the device's partitions, then lays them against the link's extents to see which ones the
// disk maps. The caller owns the list returned in *out.
DiskLibError PartitionList_MarkSelected(const DiskLinkInfo *li, PartitionList **out) {
  *out = NULL;
  const char *device = DeviceOfLink(li);
  if (device == NULL) {
    return DiskLib_MakeError(DISKLIBERR_PARTMISMATCH, 0);
  }
  PartitionList *list = NULL;
  DiskLibError err = GetPartitionList(device, &list);
  for (uint32 i = 0; DISKLIB_SUCCEEDED(err) && i < list->numPartitions; i++) {
    DevicePartition *p = &list->partitions[i];
    uint64 sum = 0;
    uint32 e = 0;
    // Adds up extent lengths until the partition's start is reached. With extents of 2048, 20000
    // and 7952 sectors, a start of 30000 is met exactly after three, so e is 3, the extent
    // beginning there. Passing the start, or running out of extents before it, means the disk was
    // laid out for other partitions.
    while (e < li->numExtents && sum < p->start) {
      sum += li->extents[e++]->sectors;
    }
    if (sum != p->start) {
      Log(DEVCREAT_LOG "Partition mismatch!\n");
      err = DiskLib_MakeError(DISKLIBERR_PARTMISMATCH, 0);
      break;
    }
    // A flat extent at the start means the partition is mapped; another type, or no extent left,
    // leaves it unselected.
    p->selected = e < li->numExtents && li->extents[e]->type == EXTENT_TYPE_FLAT;
  }
  if (DISKLIB_FAILED(err)) {
    Log(DEVCREAT_LOG "GetPartitionList failed: %s (%d).\n", DiskLib_Err2String(err), (int)err);
    PartitionList_Free(list);
    return err;
  }
  *out = list;
  return DISKLIBERR_SUCCESS;
}

// Compares the partitions now on the device with those seen through the opened disk, in list
// order.
DiskLibError Device_VerifyPartitions(DiskHandle *handle) {
  DiskChainInfo *ci = NULL;
  DiskLibError err = DiskChainGetInfo(handle->chain, &ci);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  // The last link of the chain is taken as the base, the one whose extents name the device.
  const DiskLinkInfo *base = ci->links[ci->numLinks - 1];
  if (base->createType != DISKLIB_CREATETYPE_PARTITIONEDDEVICE) {
    DiskChainFreeInfo(ci);
    return DISKLIBERR_SUCCESS;
  }
  const char *found = DeviceOfLink(base);
  // Copied before the chain info is freed, because found points into it.
  std::string device = found != NULL ? found : "";
  DiskChainFreeInfo(ci);
  if (device.empty()) {
    return DiskLib_MakeError(DISKLIBERR_PARTMISMATCH, 0);
  }
  PartitionList *real = NULL;
  PartitionList *shown = NULL;
  err = GetPartitionList(device.c_str(), &real);
  if (DISKLIB_SUCCEEDED(err)) {
    err = PartitionList_FromDisk(handle, &shown);
  }
  if (DISKLIB_SUCCEEDED(err) && real->numPartitions != shown->numPartitions) {
    Log(DEVCREAT_LOG "num Partition mismatch!\n");
    err = DiskLib_MakeError(DISKLIBERR_PARTMISMATCH, 0);
  }
  for (uint32 i = 0; DISKLIB_SUCCEEDED(err) && i < real->numPartitions; i++) {
    const DevicePartition &a = real->partitions[i];
    const DevicePartition &b = shown->partitions[i];
    // Start and size must agree for every partition. The type name is excused when the disk shows
    // the hidden type, since the device itself still carries the real type there. The loop
    // condition stops at the first mismatch.
    if (a.start != b.start || a.size != b.size) {
      Log(DEVCREAT_LOG "Partition start or size mismatch\n");
      err = DiskLib_MakeError(DISKLIBERR_PARTMISMATCH, 0);
    } else if (strcasecmp(b.typeName, "Qorvex Hidden") != 0 &&
               strcasecmp(a.typeName, b.typeName) != 0) {
      Log(DEVCREAT_LOG "Partition type mismatch\n");
      err = DiskLib_MakeError(DISKLIBERR_PARTMISMATCH, 0);
    }
  }
  // Either list may still be NULL here, when an earlier step failed.
  PartitionList_Free(real);
  PartitionList_Free(shown);
  return err;
}
