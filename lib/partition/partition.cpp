// Reading MBR, EBR chains and BSD disklabels. The tables come from the disk the
// user chose, so every count and link is bounded: a chain of extended boot
// records that runs in a circle or without end is refused, never followed for
// ever. All integers on disk are little-endian.
#include "lib/partition/partition.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/user/log.h"

namespace {

// Builds a sorted list of partitions from a disk reached through the caller's read function, names
// partition types, marks entries hidden and works out a drive geometry. Partition_ReadTable starts
// at sector 0; PartitionReadDescriptor calls itself along the extended chain and hands BSD slices
// to PartitionReadBsdLabel, and both collect entries through PartitionAdd. A failure at any depth
// comes back as FALSE and discards the whole table. The raw tracks stay in the table in reading
// order, which Partition_Hide needs to find an entry's bytes again. Partition_GuessGeometry stands
// apart and works from the first sector and the capacity.
const uint32 SECTOR_SIZE = 512;
const uint32 BSD_MAGIC = 0x82564557;
// No real disk carries this many extended boot records; a longer chain loops.
const uint32 PARTITION_MAX_DESCRIPTORS = 1024;
// Label entries start at byte 148 and take 16 bytes: 22 of them end at byte 500, a 23rd would run
// to 516, past the sector.
const uint32 BSD_MAX_ENTRIES = (SECTOR_SIZE - 148) / 16; // 22

struct NamedType {
  uint32 id;
  const char *name;
};

const NamedType biosTypes[] = {
    {0x00, "Empty"},
    {0x01, "FAT12"},
    {0x02, "XENIX root"},
    {0x03, "XENIX usr"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS"},
    {0x08, "AIX"},
    {0x09, "AIX bootable"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0B, "Win95 FAT32"},
    {0x0C, "Win95 FAT32 (LBA)"},
    {0x0E, "Win95 FAT16 (LBA)"},
    {0x0F, "Win95 Ext'd (LBA)"},
    {0x10, "OPUS"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq diagnostics"},
    {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x18, "AST Windows swapfile"},
    {0x24, "NEC DOS"},
    {0x2D, "Qorvex Hidden"},
    {0x3C, "PartitionMagic recovery"},
    {0x40, "Venix 80286"},
    {0x41, "PPC PReP Boot"},
    {0x42, "SFS"},
    {0x4D, "QNX4.x"},
    {0x4E, "QNX4.x 2nd part"},
    {0x4F, "QNX4.x 3rd part"},
    {0x50, "OnTrack DM"},
    {0x51, "OnTrack DM6 Aux1"},
    {0x52, "CP/M"},
    {0x53, "OnTrack DM6 Aux3"},
    {0x54, "OnTrackDM6"},
    {0x55, "EZ-Drive"},
    {0x56, "Golden Bow"},
    {0x5C, "Priam Edisk"},
    {0x61, "SpeedStor"},
    {0x63, "GNU HURD or SysV"},
    {0x64, "Novell Netware 286"},
    {0x65, "Novell Netware 386"},
    {0x70, "DiskSecure Multi-Boot"},
    {0x75, "PC/IX"},
    {0x80, "Old Minix"},
    {0x81, "Minix / old Linux"},
    {0x82, "Linux swap"},
    {0x83, "Linux"},
    {0x84, "OS/2 hidden C: drive"},
    {0x85, "Linux extended"},
    {0x86, "NTFS volume set"},
    {0x87, "NTFS volume set"},
    {0x93, "Amoeba"},
    {0x94, "Amoeba BBT"},
    {0xA0, "IBM Thinkpad hibernation"},
    {0xA5, "BSD/386"},
    {0xA6, "OpenBSD"},
    {0xA7, "NeXTSTEP"},
    {0xB7, "BSDI fs"},
    {0xB8, "BSDI swap"},
    {0xC1, "DRDOS/sec (FAT-12)"},
    {0xC4, "DRDOS/sec (FAT-16 < 32M)"},
    {0xC6, "DRDOS/sec (FAT-16)"},
    {0xC7, "Syrinx"},
    {0xDB, "CP/M / CTOS / ..."},
    {0xE1, "DOS access"},
    {0xE3, "DOS R/O"},
    {0xE4, "SpeedStor"},
    {0xEB, "BeOS fs"},
    {0xF1, "SpeedStor"},
    {0xF4, "SpeedStor"},
    {0xF2, "DOS secondary"},
    {0xFE, "LANstep"},
    {0xFF, "BBT"},
};

const NamedType bsdTypes[] = {
    {0, "Empty"},    {1, "Swap"},   {2, "Version 6"}, {3, "Version 7"},
    {4, "System V"}, {5, "4.1BSD"}, {6, "Version 8"}, {7, "4.2BSD"},
    {8, "MSDOS"},    {9, "4.4LFS"}, {10, "Unknown"},  {11, "HPFS"},
    {12, "ISO9660"}, {13, "Boot"},  {14, "Vinum"},    {17, "Linux"},
};

uint16 PartitionLE16(const uint8 *p) {
  return (uint16)(p[0] | p[1] << 8);
}

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int.
uint32 PartitionLE32(const uint8 *p) {
  return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

Bool PartitionIsBsdSlice(uint32 type) {
  return type == 0xA5 || type == 0xA6 || type == 0xA9 || type == 0xB7;
}

// State shared by the recursive readers. The entries in found are not yet linked into the table,
// so until then they have to be freed from here.
struct PartitionReader {
  PartitionTable *table;
  PartitionReadFunc read;
  void *handle;
  uint32 nextNumber;
  std::vector<PartitionEntry *> found; // in discovery order
};

PartitionEntry *PartitionAdd(PartitionReader *r, uint32 number, Bool container, uint32 status,
                             uint32 kind, uint32 type, uint32 start, uint32 size, uint32 descIndex,
                             uint32 slot) {
  PartitionEntry *e = static_cast<PartitionEntry *>(Util_SafeCalloc(1, sizeof *e));
  e->number = number;
  e->container = container;
  e->status = status;
  e->tableKind = kind;
  e->type = type;
  e->start = start;
  e->size = size;
  e->descIndex = (uint8)descIndex;
  e->slot = (uint8)slot;
  r->found.push_back(e);
  return e;
}

// Reads the label in the sector after the slice's start and adds its used entries. They share
// nextNumber with the logical partitions, and unused entries take no number. Starts are stored as
// the label gives them, without adding sliceStart.
Bool PartitionReadBsdLabel(PartitionReader *r, uint32 sliceStart) {
  uint8 sector[SECTOR_SIZE];
  if (!r->read(r->handle, (uint64)sliceStart + 1, 1, sector)) {
    return FALSE;
  }
  if (PartitionLE32(sector) != BSD_MAGIC || PartitionLE32(sector + 132) != BSD_MAGIC) {
    Warning("Partition:Invalid slice magic number.\n");
    return FALSE;
  }
  // The count comes from the disk, so it is capped to keep the entry reads inside the sector
  // buffer.
  uint32 count = std::min<uint32>(PartitionLE16(sector + 138), BSD_MAX_ENTRIES);
  for (uint32 i = 0; i < count; i++) {
    const uint8 *p = sector + 148 + 16 * i;
    uint32 fsType = p[12];
    if (fsType != 0) {
      PartitionAdd(r, r->nextNumber++, FALSE, 0, PARTITION_KIND_BSD, fsType, PartitionLE32(p + 4),
                   PartitionLE32(p), 0, i);
    }
  }
  return TRUE;
}

// Reads the descriptor at base + offset and what hangs below it. Base 0 means the MBR; in the
// chain, base stays at the start of the outer extended partition. With that at 1000, a link of 500
// in the first EBR leads to an EBR at 1500, and a link of 900 found there leads to 1900, not 2400.
Bool PartitionReadDescriptor(PartitionReader *r, uint32 base, uint32 offset) {
  // The limit also bounds the recursion depth, as each link costs one nested call.
  if (r->table->numDescriptors >= PARTITION_MAX_DESCRIPTORS) {
    Warning("Partition:Partition table has a bad format.  Too many extended boot records.\n");
    return FALSE;
  }
  std::vector<uint8> track((size_t)PARTITION_TRACK_SECTORS * SECTOR_SIZE);
  if (!r->read(r->handle, (uint64)base + offset, PARTITION_TRACK_SECTORS, track.data())) {
    return FALSE;
  }
  if (PartitionLE16(&track[510]) != 0xAA55) {
    Log("Partition:Invalid sector magic number.\n");
    return FALSE;
  }
  // Tracks are appended before any recursion and in step with numDescriptors, so descriptor i
  // starts at i whole tracks into the buffer.
  if (!GrowBuf_Append(&r->table->tracks, track.data(), track.size())) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  uint32 index = r->table->numDescriptors++;
  Bool isEbr = base != 0;
  Bool seenExtended = FALSE;
  Bool seenData = FALSE;

  for (uint32 slot = 0; slot < 4; slot++) {
    const uint8 *e = &track[446 + 16 * slot];
    uint32 status = e[0];
    uint32 type = e[4];
    uint32 lba = PartitionLE32(e + 8);
    uint32 size = PartitionLE32(e + 12);
    if (type == 0) {
      continue;
    }
    if (Partition_IsExtended(PARTITION_KIND_BIOS, type)) {
      if (seenExtended) {
        Warning("Partition:Partition table has a bad format.  "
                "Ignoring additional extended partition.\n");
        continue;
      }
      seenExtended = TRUE;
      if (!isEbr) {
        // Primary entries are numbered 1 to 4 by slot, so an empty slot leaves a gap. The
        // container is added before its contents are read.
        PartitionAdd(r, slot + 1, TRUE, status, PARTITION_KIND_BIOS, type, lba, size, index, slot);
        if (!PartitionReadDescriptor(r, lba, 0)) {
          return FALSE;
        }
      } else {
        PartitionAdd(r, r->nextNumber++, TRUE, status, PARTITION_KIND_BIOS, type, base + lba, size,
                     index, slot);
        // The link is passed on relative to the unchanged base; adding the current offset would
        // miss the next record.
        if (!PartitionReadDescriptor(r, base, lba)) {
          return FALSE;
        }
      }
    } else if (PartitionIsBsdSlice(type)) {
      if (isEbr) {
        Warning("Partition: Invalid entry (BSD slice in non-MBR desc. sector\n");
        return FALSE;
      }
      PartitionAdd(r, slot + 1, TRUE, status, PARTITION_KIND_BIOS, type, lba, size, index, slot);
      if (!PartitionReadBsdLabel(r, lba)) {
        return FALSE;
      }
    } else if (!isEbr) {
      PartitionAdd(r, slot + 1, FALSE, status, PARTITION_KIND_BIOS, type, lba, size, index, slot);
    } else {
      // An EBR describes one data partition besides its link, so a second one makes the whole read
      // fail.
      if (seenData) {
        Warning("Partition: Bad table format(multiple entries in non-MBR desc. sector)\n");
        return FALSE;
      }
      seenData = TRUE;
      // Data entries count from their own EBR, unlike links: with base 1000, offset 500 and lba 63
      // the partition starts at 1563.
      PartitionAdd(r, r->nextNumber++, FALSE, status, PARTITION_KIND_BIOS, type,
                   base + offset + lba, size, index, slot);
    }
  }
  return TRUE;
}

// A plain scan, because the tables have gaps and biosTypes is not strictly in order of id.
const char *PartitionLookupName(const NamedType *table, size_t count, uint32 id) {
  for (size_t i = 0; i < count; i++) {
    if (table[i].id == id) {
      return table[i].name;
    }
  }
  return "Unknown";
}

// One end of a partition as the table states it twice, as head, sector and cylinder and as a
// linear sector. Heads and cylinders count from 0, sectors from 1.
struct CHS {
  uint32 head, sector, cylinder;
  uint64 lba;
  Bool isStart;
};

// Tells whether both forms of an address agree under a geometry. With 255 heads and 63 sectors,
// lba 2048 gives sector 33, head 32 and cylinder 0.
Bool PartitionCHSConsistent(const CHS &v, uint32 heads, uint32 sectors) {
  if (heads > 255 || heads == 0 || sectors == 0) {
    return FALSE;
  }
  uint32 s2 = (uint32)(v.lba % sectors) + 1;
  uint32 h2 = (uint32)((v.lba / sectors) % heads);
  uint64 c2 = v.lba / sectors / heads;
  // The table holds only 10 bits of cylinder, so a wrapped value also passes, as does one up to
  // two cylinders too low.
  if (v.head == h2 && v.sector == s2 &&
      (v.cylinder == c2 || v.cylinder == c2 % 1024 || (v.cylinder <= c2 && c2 - v.cylinder <= 2))) {
    return TRUE;
  }
  // Addresses beyond the cylinder range may be pinned to the last head and sector of cylinder 1023
  // or 1022.
  if (v.head == heads - 1 && v.sector == sectors &&
      ((v.cylinder == 1023 && c2 >= 1024) || (v.cylinder == 1022 && c2 >= 1023))) {
    return TRUE;
  }
  // A partition's start may instead be pinned to the first sector of such a cylinder.
  return v.isStart && v.head == 0 && v.sector == 1 &&
         ((v.cylinder == 1023 && c2 >= 1023) || (v.cylinder == 1022 && c2 >= 1022));
}

Bool PartitionAllConsistent(const std::vector<CHS> &values, uint32 heads, uint32 sectors) {
  for (const CHS &v : values) {
    if (!PartitionCHSConsistent(v, heads, sectors)) {
      return FALSE;
    }
  }
  return TRUE;
}

} // namespace

// Returns a table that the caller frees with Partition_FreeTable, or NULL if any part could not be
// read. Numbering beyond the four primary slots starts at 5.
PartitionTable *Partition_ReadTable(PartitionReadFunc read, void *handle) {
  PartitionTable *table = static_cast<PartitionTable *>(Util_SafeCalloc(1, sizeof *table));
  GrowBuf_Init(&table->tracks);
  PartitionReader r = {table, read, handle, 5, {}};
  if (!PartitionReadDescriptor(&r, 0, 0)) {
    // Nothing is linked into the table yet, so Partition_FreeTable would not reach these entries.
    for (PartitionEntry *e : r.found) {
      free(e);
    }
    Partition_FreeTable(table);
    return NULL;
  }
  // At equal starts the larger entry comes first, so a slice precedes a smaller partition that
  // begins at the same sector. Full ties keep discovery order, container before contents.
  std::stable_sort(r.found.begin(), r.found.end(),
                   [](const PartitionEntry *a, const PartitionEntry *b) {
                     return a->start != b->start ? a->start < b->start : a->size > b->size;
                   });
  PartitionEntry **link = &table->entries;
  for (PartitionEntry *e : r.found) {
    *link = e;
    link = &e->next;
  }
  *link = NULL;
  return table;
}

void Partition_FreeTable(PartitionTable *table) {
  if (table == NULL) {
    return;
  }
  PartitionEntry *e = table->entries;
  while (e != NULL) {
    PartitionEntry *next = e->next;
    free(e);
    e = next;
  }
  GrowBuf_Destroy(&table->tracks);
  free(table);
}

// Changes only the track copy in memory: the status byte is cleared and the type set to 0x2D. The
// disk and the entry itself stay as they were.
Bool Partition_Hide(PartitionTable *table, const PartitionEntry *entry) {
  // BSD entries carry descriptor index 0 without lying in the MBR, so without the kind check this
  // would overwrite an unrelated MBR slot.
  if (entry->tableKind != PARTITION_KIND_BIOS || entry->descIndex >= table->numDescriptors) {
    return FALSE;
  }
  uint8 *track = static_cast<uint8 *>(GrowBuf_Get(&table->tracks)) +
                 (size_t)entry->descIndex * PARTITION_TRACK_SECTORS * SECTOR_SIZE;
  uint8 *e = track + 446 + 16 * entry->slot;
  e[0] = 0;
  e[4] = 0x2D;
  return TRUE;
}

const char *Partition_GetTypeName(uint32 tableKind, uint32 type) {
  switch (tableKind) {
  case PARTITION_KIND_BIOS:
    return PartitionLookupName(biosTypes, ARRAYSIZE(biosTypes), type);
  case PARTITION_KIND_BSD:
    return PartitionLookupName(bsdTypes, ARRAYSIZE(bsdTypes), type);
  default:
    return "Bug!";
  }
}

Bool Partition_IsExtended(uint32 tableKind, uint32 type) {
  switch (tableKind) {
  case PARTITION_KIND_BIOS:
    return type == 0x05 || type == 0x0F || type == 0x85;
  case PARTITION_KIND_BSD:
    return FALSE;
  default:
    NOT_REACHED();
  }
}

// Finds heads and sectors per track under which the start and end of each used MBR entry agree in
// both forms. Returns 0, or -1 with geometry left untouched when the signature is wrong, no entry
// is used or nothing fits.
int Partition_GuessGeometry(const uint8 *sector0, uint64 capacity, DiskGeometry *geometry) {
  if (PartitionLE16(sector0 + 510) != 0xAA55) {
    return -1;
  }
  std::vector<CHS> values;
  uint32 heads = 0;
  uint32 sectors = 1;
  for (int slot = 0; slot < 4; slot++) {
    const uint8 *e = sector0 + 446 + 16 * slot;
    uint32 lba = PartitionLE32(e + 8);
    uint32 size = PartitionLE32(e + 12);
    // An entry of size 0 has no last sector, and lba + size - 1 would fall before its start.
    if (e[4] == 0 || size == 0) {
      continue;
    }
    // The top two bits of the sector byte are cylinder bits 8 and 9: 0xC0 shifted by 2 is 0x300,
    // which with 0xFF makes 1023.
    CHS start = {e[1], (uint32)(e[2] & 0x3F), (uint32)(e[3] | (e[2] & 0xC0) << 2), lba, TRUE};
    CHS end = {e[5], (uint32)(e[6] & 0x3F), (uint32)(e[7] | (e[6] & 0xC0) << 2),
               (uint64)lba + size - 1, FALSE};
    values.push_back(start);
    values.push_back(end);
    heads = std::max({heads, start.head, end.head});
    sectors = std::max({sectors, start.sector, end.sector});
  }
  if (values.empty()) {
    return -1;
  }
  // Heads count from 0, so the count is one more than the highest seen; sectors count from 1 and
  // need no such step. Head 255 gives 256, which no check accepts, so the result is -1.
  heads += 1;

  if (!PartitionAllConsistent(values, heads, sectors)) {
    const CHS &first = values[0];
    const CHS &firstEnd = values[1];
    Bool found = FALSE;
    // The largest values seen are lower bounds, so the search only goes up, and the first fit has
    // the fewest sectors, then the fewest heads.
    for (uint32 s = sectors; s <= 63 && !found; s++) {
      // Removing the sector part leaves the start of a track, a multiple of the right s: lba 2048
      // at sector 33 gives 2016, which is 32 * 63. Signed arithmetic keeps a sector larger than
      // the lba from wrapping.
      int64 a = (int64)first.lba - first.sector + 1;
      int64 b = (int64)firstEnd.lba - firstEnd.sector + 1;
      if (a % s != 0 || b % s != 0) {
        continue;
      }
      for (uint32 h = heads; h <= 255; h++) {
        // Track number less head must be whole cylinders: lba 1000000 at head 63, sector 2 is
        // track 15873, and 15810 is 62 * 255. This cheap test spares most full comparisons.
        if ((a / s - first.head) % h == 0 && (b / s - firstEnd.head) % h == 0 &&
            PartitionAllConsistent(values, h, s)) {
          heads = h;
          sectors = s;
          found = TRUE;
          break;
        }
      }
    }
    if (!found) {
      return -1;
    }
  }
  geometry->heads = heads;
  geometry->sectors = sectors;
  uint64 cylinders = capacity / sectors / heads;
  // A partial last cylinder is dropped, and a count too large for 32 bits is held at the maximum.
  geometry->cylinders = cylinders > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32)cylinders;
  return 0;
}
