// Host disk devices behind device-backed disks (fullDevice, partitionedDevice,
// legacySafeRaw): a device's facts (capacity, physical and BIOS geometry, IDE or
// SCSI), read with the host's block-device requests; the list of its
// partitions, read from its partition table; the check, at every open of a
// partitionedDevice disk, that the device's partitions still match those the
// virtual disk shows; and the marking of the partitions such a disk maps.
//
// The host's devices are reached through a replaceable back end, so that an
// image file can stand in for a device.
#pragma once

#include "lib/aiomgr/aiomgr.h"
#include "lib/diskgeo/geometry.h"
#include "lib/disklib/diskLib.h"

struct DiskLinkInfo;
struct PartitionEntry;
struct PartitionTable;

// What the disk library asks of host devices.
struct DeviceBackend {
  Bool (*isBlockDevice)(const char *path);
  // A block-device request (BLKGETSIZE64, BLKGETSIZE, SCSI_IOCTL_GET_IDLUN,
  // HDIO_GET_IDENTITY, HDIO_GETGEO) on the open device path.
  AIOMgrError (*ioctl)(AIOMgrHandle *aio, const char *path, unsigned long request, void *arg);
};
// NULL puts the host's devices back.
void Device_SetBackend(const DeviceBackend *backend);

struct DeviceFacts {
  uint64 capacity; // sectors
  DiskGeometry physical;
  DiskGeometry bios;
  Bool ide;
  char *deviceName;
  uint32 numTables;       // the MBR and every extended boot record
  uint64 *tableLocations; // the sector of each, in the order they were read
  PartitionTable *table;  // the parsed tables (their saved tracks included)
};

struct DevicePartition {
  Bool selected;
  uint64 start; // sectors
  uint64 size;
  char *typeName;
  const PartitionEntry *entry; // in facts.table
};

struct PartitionList {
  char *deviceName;
  uint32 numPartitions;
  DevicePartition *partitions; // in disk order
  DeviceFacts facts;
};

// TRUE when the sector numbers sectors from first were read into buf.
typedef Bool (*PartitionSectorRead)(void *data, uint64 first, uint32 sectors, void *buf);

Bool Device_IsBlockDevice(const char *path);
DiskLibError DeviceFacts_Get(const char *device, uint64 *capacity, DiskGeometry *physical,
                             DiskGeometry *bios, Bool *ide);
DiskLibError GetPartitionList(const char *device, PartitionList **list);
DiskLibError PartitionList_FromDisk(DiskHandle *handle, PartitionList **list);
DiskLibError PartitionList_Build(PartitionList *list, const DeviceFacts *facts,
                                 PartitionSectorRead read, void *data);
DiskLibError PartitionList_MarkSelected(const DiskLinkInfo *linkInfo, PartitionList **list);
// The partition check of DiskLib_Open; SUCCESS for disks whose base is not a
// partitionedDevice.
DiskLibError Device_VerifyPartitions(DiskHandle *handle);
void PartitionList_Free(PartitionList *list); // NULL is fine
