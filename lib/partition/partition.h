// Partition tables read through a sector-reading callback: the master boot
// record, the chain of extended boot records of an extended partition, and the
// BSD disklabel inside a BSD slice. A copy of every table track read is kept so
// that partitions can be hidden from a VM without touching the disk, and heads
// and sectors per track can be guessed from the CHS values of the MBR.
#pragma once

#include "lib/diskgeo/geometry.h"
#include "lib/misc/basicTypes.h"
#include "lib/misc/growBuf.h"

enum {
  PARTITION_KIND_BIOS = 0,
  PARTITION_KIND_BSD = 1,
};

// Sectors saved per table track (from the table's own sector on).
#define PARTITION_TRACK_SECTORS 63

// TRUE when numSectors sectors from firstSector were read into buf.
typedef Bool (*PartitionReadFunc)(void *handle, uint64 firstSector, uint32 numSectors, void *buf);

struct PartitionEntry {
  uint32 number;    // 1-4 the MBR slots; 5 and up in the order met
  Bool container;   // an extended partition, a link to the next EBR, a BSD slice
  uint32 status;    // the status byte (0x80 bootable); 0 for BSD partitions
  uint32 tableKind; // PARTITION_KIND_*
  uint32 type;      // type id (BIOS) or file-system type (BSD)
  uint32 start;     // absolute start sector
  uint32 size;      // sectors
  uint8 descIndex;  // which saved track holds the entry (0 the MBR)
  uint8 slot;       // its slot 0-3 there
  PartitionEntry *next;
};

struct PartitionTable {
  uint32 numDescriptors;   // tracks read: the MBR and each EBR
  GrowBuf tracks;          // PARTITION_TRACK_SECTORS sectors per track, in read order
  PartitionEntry *entries; // by start, larger first on equal starts
};

// NULL when a table is unreadable or malformed.
PartitionTable *Partition_ReadTable(PartitionReadFunc read, void *handle);
void Partition_FreeTable(PartitionTable *table); // NULL is fine
// Marks the entry hidden in the saved track (status 0, type 0x2D); FALSE for a BSD
// entry.
Bool Partition_Hide(PartitionTable *table, const PartitionEntry *entry);
const char *Partition_GetTypeName(uint32 tableKind, uint32 type);
Bool Partition_IsExtended(uint32 tableKind, uint32 type);
// 0 with heads and sectors from the MBR's CHS values and the cylinders from the
// capacity; -1 when no entry tells.
int Partition_GuessGeometry(const uint8 *sector0, uint64 capacity, DiskGeometry *geometry);
