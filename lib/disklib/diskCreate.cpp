// Creating disks: every create type becomes a list of extents (file names, sizes,
// kinds), the space on every file system involved is checked, the link layer
// writes descriptor and extents, and the new disk is stamped with its create
// type, a fresh content id, its geometry and its adapter type.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/diskgeo/geometry.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/disklib/rawDevice.h"
#include "lib/file/file.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/panic.h"
#include "lib/partition/partition.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

// A create runs check, layout, link create, stamp. DiskLib_Create settles cipher and keys,
// LayOutCreate turns the create type into an ExtentList inside a CreateLayout,
// DiskLib_CreateFromParam validates it, checks space and has the link write it, and
// DiskLib_StampNewDisk reopens the result to record its facts. DiskLib_ListCreateFiles runs the
// same layout in plan mode, so names predicted and names made come from one place. The layout
// holds the strings the link parameter points into, so it has to outlive both the link create and
// the stamp.
#define LIB_LOG "DISKLIB-LIB   :"

namespace {

// Sectors in each full extent of a legacy disk; only the last extent may be shorter. It equals
// 4192256, so a capacity one sector above that already needs a second extent of length 1.
const uint64 LEGACY_SPLIT = 0x3FF800;

// The extents of one create, with the storage their names and headers need.
struct ExtentList {
  // Runs parallel to names: entry i of one belongs to entry i of the other, which Fix relies on.
  // Entries must go in through Add to keep the two in step.
  std::vector<DiskLibExtentCreateParam> extents;
  std::vector<std::string> names;
  // One header for each extent whose sparseLegacyType is 2, in the order of those extents. Fix
  // pairs them by counting, so an extent of that type without a header would read past the end.
  std::vector<DiskLibLegacyMagic> magics;

  // The returned pointer goes into the vector and is good only until the next Add, which may move
  // the entries. Callers fill in the remaining fields at once. backingFile stays NULL until Fix
  // runs.
  DiskLibExtentCreateParam *Add(const std::string &name, uint32 type, uint64 length) {
    names.push_back(name);
    DiskLibExtentCreateParam e = {};
    e.perm = DISKLIB_ACCESS_RW;
    e.type = type;
    e.length = length;
    extents.push_back(e);
    return &extents.back();
  }
  // Names and headers move while the lists grow: the pointers are set last.
  void Fix() {
    // Counts the headers separately from the extents, because an extent of another type uses up no
    // header.
    size_t m = 0;
    for (size_t i = 0; i < extents.size(); i++) {
      extents[i].backingFile = const_cast<char *>(names[i].c_str());
      if (extents[i].sparseLegacyType == 2) {
        extents[i].legacyMagic = &magics[m++];
      }
    }
  }
};

// Cuts capacity into extents of size sectors, the last taking what is left. With capacity 10 and
// size 4, n is (10 + 3) / 4 = 3 and the lengths are 4, 4 and 10 - 2 * 4 = 2. A size of 0 means no
// splitting: a single extent holds the whole capacity. A capacity of 0 with a nonzero size adds no
// extents.
void Split(ExtentList *list, const char *fileName, const char *suffix, uint32 type, uint64 capacity,
           uint64 size) {
  uint64 n = size == 0 ? 1 : (capacity + size - 1) / size;
  for (uint64 i = 0; i < n; i++) {
    char *name = DiskLib_ExtentFileName(fileName, (int)i, suffix);
    uint64 length = i + 1 < n ? size : capacity - (n - 1) * size;
    list->Add(name, type, length);
    free(name);
  }
}

// Builds the extents of a legacy disk and the header each one carries. For a base disk it writes
// the rounded capacity back into param, so callers must read param->capacity again afterwards. A
// child keeps the capacity it was given, since its size is not its own to round.
DiskLibError LegacyExtents(DiskLibCreateParam *param, Bool isChild, ExtentList *list) {
  uint32 adapter = param->adapterType;
  if (adapter != DISKLIB_ADAPTER_IDE && adapter != DISKLIB_ADAPTER_BUSLOGIC) {
    Log(LIB_LOG " Invalid adapter type (%d)\n", (int)adapter);
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  // The largest capacity in sectors for each adapter, itself still accepted. Both limits fit in 32
  // bits, which the cast to totalCapacity below depends on.
  uint64 limit = adapter == DISKLIB_ADAPTER_IDE ? 0x10000000ull : 0x20000000ull;
  if (param->capacity > limit) {
    Log(LIB_LOG " Too big a disk for legacy use (%lld)\n", (long long)param->capacity);
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskGeometry geo = {};
  if (!isChild) {
    uint32 whole = 0;
    // Rounds to a size the legacy geometry can express. This comes before the split so that the
    // extent lengths add up to the rounded capacity and not to the requested one.
    if (!Geometry_ComputeLegacy(adapter, param->capacity, &whole, &geo) || whole == 0) {
      Log(LIB_LOG " Disk is too small\n");
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
    param->capacity = whole;
  }
  uint64 capacity = param->capacity;
  // Rounds up. A capacity of 10000000 gives n = 3: two extents of 4192256 sectors and a last one
  // of 10000000 - 8384512 = 1615488.
  uint64 n = (capacity + LEGACY_SPLIT - 1) / LEGACY_SPLIT;
  for (uint64 i = 0; i < n; i++) {
    char *name = DiskLib_LegacyExtentName(param->fileName, (int)i);
    uint64 length = i + 1 < n ? LEGACY_SPLIT : capacity - (n - 1) * LEGACY_SPLIT;
    DiskLibExtentCreateParam *e = list->Add(name, EXTENT_TYPE_SPARSE, length);
    free(name);
    e->grainSize = 128;
    e->sparseLegacyType = 2;
    e->dynamicAllocGT = param->dynamicAllocGT;
    DiskLibLegacyMagic m = {};
    m.isRoot = !isChild;
    Str_Format(m.driveType, sizeof m.driveType, "%s",
               adapter == DISKLIB_ADAPTER_IDE ? "ide" : "scsi");
    // Each header repeats its own position and the totals of the whole disk, so n and capacity
    // must be final before the loop starts.
    m.diskNum = (uint32)i;
    m.numDisks = (uint32)n;
    m.totalCapacity = (uint32)capacity;
    // A child's header keeps zeros here, because no geometry was computed for it.
    if (!isChild) {
      m.totalCylinders = geo.cylinders;
      m.totalHeads = geo.heads;
      m.totalSectors = geo.sectors;
    }
    list->magics.push_back(m);
  }
  return DISKLIBERR_SUCCESS;
}

// The name of a ZERO extent: no file has it.
const char ZERO_EXTENT_NAME[] = "*!?\\/@#$";

// One saved partition table: where its track lies on the device, and the index of that track in
// the table's buffer. The index is kept because sorting by location loses the original order.
struct Region {
  uint64 location;
  uint32 track;
};

// Gives the table regions in device order. PartitionedExtents and WriteTableFile both use this
// order, and must: the nth region met in the walk is backed by the nth track in the file.
std::vector<Region> RegionsOf(const PartitionList *set) {
  std::vector<Region> r;
  for (uint32 i = 0; i < set->facts.numTables; i++) {
    r.push_back(Region{set->facts.tableLocations[i], i});
  }
  // A stable sort keeps tables with equal locations in index order, so both callers see the same
  // sequence.
  std::stable_sort(r.begin(), r.end(),
                   [](const Region &a, const Region &b) { return a.location < b.location; });
  return r;
}

// The walk over the device: its partitions (FLAT on the device when selected,
// ZERO and, when hide is set, hidden in the saved tables otherwise), its table
// regions (FLAT on the partition-table file) and ZERO extents between them.
DiskLibError PartitionedExtents(PartitionList *set, const char *device, const std::string &ptFile,
                                Bool hide, ExtentList *list) {
  uint64 capacity = set->facts.capacity;
  std::vector<Region> regions = RegionsOf(set);
  uint64 spt = set->facts.physical.sectors != 0 ? set->facts.physical.sectors
                                                : PARTITION_TRACK_SECTORS;
  // Each region owns one track of PARTITION_TRACK_SECTORS in the file. A longer device track is
  // cut to that, or its extent would run into the next saved track.
  spt = std::min<uint64>(spt, PARTITION_TRACK_SECTORS);
  // Stands for no further partition or region. As the largest value it loses every min below and
  // is never less than pos.
  const uint64 none = ~0ull;
  uint64 pos = 0;
  uint64 fileOffset = 0;
  size_t pi = 0;
  size_t ri = 0;
  // Each round adds one extent starting at pos. Take capacity 1000, a table at 0, spt 63 and one
  // selected partition at 63 of 500 sectors. The rounds give 63 sectors from the table file, 500
  // from the device at offset 63, and a ZERO extent of 1000 - 563 = 437.
  while (pos < capacity) {
    uint64 nextPart = pi < set->numPartitions ? set->partitions[pi].start : none;
    uint64 nextRegion = ri < regions.size() ? regions[ri].location : none;
    if (nextPart == none && nextRegion == none) {
      list->Add(ZERO_EXTENT_NAME, EXTENT_TYPE_ZERO, capacity - pos);
      break;
    }
    // Both lists are expected in ascending order, so a start behind pos lies inside an extent
    // already laid down. The last condition rejects a partition that runs beyond the end of the
    // device.
    if (nextPart < pos || nextRegion < pos ||
        (nextPart != none && set->partitions[pi].size > capacity - nextPart)) {
      Log(LIB_LOG " Partitions overlap each other or their tables.\n");
      return DiskLib_MakeError(DISKLIBERR_INVALIDPARTITIONTABLE, 0);
    }
    if (pos == nextPart) {
      const DevicePartition &p = set->partitions[pi];
      if (p.selected) {
        DiskLibExtentCreateParam *e = list->Add(device, EXTENT_TYPE_FLAT, p.size);
        // The offset equals the partition's place on the device, so a sector has the same number
        // on the virtual disk and on the device.
        e->backingFileOffset = p.start;
      } else {
        list->Add(ZERO_EXTENT_NAME, EXTENT_TYPE_ZERO, p.size);
        // Changes the table in memory only. WriteTableFile saves that same table afterwards, so
        // the walk has to finish before the file is written.
        if (hide && (p.entry == NULL || !Partition_Hide(set->facts.table, p.entry))) {
          Log(LIB_LOG " Couldn't hide partition\n");
          return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
        }
      }
      pos += p.size;
      pi++;
      continue;
    }
    if (pos == nextRegion) {
      // Stops early at the next partition or at the end of the device. With spt 63 and a partition
      // 32 sectors after the table, the extent is 32 sectors long.
      uint64 len = std::min(std::min(nextPart, capacity) - pos, spt);
      DiskLibExtentCreateParam *e = list->Add(ptFile, EXTENT_TYPE_FLAT, len);
      e->backingFileOffset = fileOffset;
      // Advances by a whole track even when the extent was cut short, because WriteTableFile
      // writes whole tracks.
      fileOffset += PARTITION_TRACK_SECTORS;
      pos += len;
      ri++;
      continue;
    }
    uint64 end = std::min(std::min(nextPart, nextRegion), capacity);
    list->Add(ZERO_EXTENT_NAME, EXTENT_TYPE_ZERO, end - pos);
    pos = end;
  }
  return DISKLIBERR_SUCCESS;
}

// Saves the tracks one after another in the order of RegionsOf, matching the file offsets
// PartitionedExtents handed out. Once the file is open, any failure removes it again; a failed
// open returns before the unlink.
DiskLibError WriteTableFile(const PartitionList *set, const std::string &ptFile) {
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult fres = FileIO_Open(&fd, ptFile.c_str(), AccessRead | AccessWrite, CreateNew);
  if (fres != FILEIO_SUCCESS) {
    Log(LIB_LOG " Couldn't create partition table backing file.\n");
    return DiskLib_MakeFileIOError(fres);
  }
  const uint8 *tracks = static_cast<const uint8 *>(GrowBuf_Get(&set->facts.table->tracks));
  size_t trackBytes = (size_t)PARTITION_TRACK_SECTORS * DISKLIB_SECTOR_SIZE;
  for (const Region &r : RegionsOf(set)) {
    // A region without a track in the buffer would make the write read past its end, so it is
    // turned into a write failure and takes the same cleanup.
    if (r.track >= set->facts.table->numDescriptors) {
      fres = FILEIO_ERROR;
      break;
    }
    fres = FileIO_Write(&fd, tracks + r.track * trackBytes, trackBytes, NULL);
    if (fres != FILEIO_SUCCESS) {
      break;
    }
  }
  // Closed before the result is examined, so the file is no longer open when the failure path
  // unlinks it.
  FileIO_Close(&fd);
  if (fres != FILEIO_SUCCESS) {
    Log(LIB_LOG " Failed to write partition table. (%d)\n", (int)fres);
    File_Unlink(ptFile.c_str());
    return DiskLib_MakeFileIOError(fres);
  }
  return DISKLIBERR_SUCCESS;
}

Bool HasUserKeys(const KeySafeUserKeyList *keys) {
  return keys != NULL && keys->numKeys > 0;
}

// The create types DiskLib_Create makes disks of.
DiskLibError CheckCreateType(const DiskLibCreateParam *param) {
  if (param == NULL) {
    Log(LIB_LOG " Invalid create param\n");
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  uint32 type = param->createType;
  if (type < 1 || type > DISKLIB_CREATETYPE_MAX) {
    Log(LIB_LOG " Invalid create type (%d)\n", (int)type);
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  if (type == DISKLIB_CREATETYPE_LEGACYPLAIN || type == DISKLIB_CREATETYPE_LEGACYSAFERAW) {
    Log(LIB_LOG " Unsupported create type (%d)\n", (int)type);
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  return DISKLIBERR_SUCCESS;
}

// What a create type becomes: the extents and the descriptor file of its own
// (empty when the descriptor is embedded or there is none), the saved partition
// tables' file of a partitioned device, and the name, capacity and geometry the
// new disk is stamped with. The link's create parameter points into it, so a
// layout stays where it was made.
struct CreateLayout {
  ExtentList list;
  std::string descriptor;
  std::string ptFile;
  // Borrowed from the caller's parameter, never freed here, so that parameter must stay alive
  // until the stamp is done.
  const char *name = NULL;
  uint64 capacity = 0;
  DiskGeometry geo = {};
  DiskGeometry bios = {};
  Bool useCustom = TRUE;
  DiskLibCreateParam custom = {};

  // The parameter the link creates from: the custom one laid out here, or the
  // caller's own for a custom create.
  const DiskLibCreateParam *LinkParam(const DiskLibCreateParam *param) {
    if (!useCustom) {
      return param;
    }
    list.Fix();
    custom.adapterType = param->adapterType;
    custom.createType = DISKLIB_CREATETYPE_CUSTOM;
    custom.cryptoParams = param->cryptoParams;
    custom.descriptorFile = descriptor.empty() ? NULL : const_cast<char *>(descriptor.c_str());
    custom.numExtents = (uint32)list.extents.size();
    custom.extents = list.extents.data();
    return &custom;
  }
};

// Lays a create out: every rule that names and sizes the files of a create type
// is here, for the create and for the list of the files it makes. A legacy
// disk's capacity is rounded in param. Unless planOnly, the unselected
// partitions of a partitioned device are hidden in its saved tables and the
// tables' file is written; a plan changes nothing.
DiskLibError LayOutCreate(DiskLibCreateParam *param, Bool planOnly, CreateLayout *l) {
  uint32 type = param->createType;
  l->name = param->fileName;
  // A reference, so each assignment to capacity below changes the layout that the caller reads.
  uint64 &capacity = l->capacity;
  capacity = param->capacity;
  DiskLibSettings *settings = DiskLib_GetSettings();
  DiskLibError err = DISKLIBERR_SUCCESS;
  // The three types left out check their own names in their cases: a custom create may carry its
  // names in descriptorFile and extents, and the device types need more than fileName.
  if (type != DISKLIB_CREATETYPE_CUSTOM && type != DISKLIB_CREATETYPE_FULLDEVICE &&
      type != DISKLIB_CREATETYPE_PARTITIONEDDEVICE && param->fileName == NULL) {
    Log(LIB_LOG " Invalid create param\n");
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  ExtentList &list = l->list;
  switch (type) {
  case DISKLIB_CREATETYPE_CUSTOM:
    if (param->numExtents == 0 || param->extents == NULL) {
      return DiskLinkValidateCreateParam(param);
    }
    // The stamp opens the disk by this name. Without a descriptor file of its own, the first
    // extent's file is the one to open.
    l->name = param->descriptorFile != NULL ? param->descriptorFile : param->extents[0].backingFile;
    // The size of a custom disk is the sum of its extents; param->capacity is not consulted.
    capacity = 0;
    for (uint32 i = 0; i < param->numExtents; i++) {
      capacity += param->extents[i].length;
    }
    l->useCustom = FALSE;
    break;
  // The descriptor lives inside the extent, so l->descriptor stays empty and LinkParam passes a
  // NULL descriptorFile.
  case DISKLIB_CREATETYPE_MONOLITHICSPARSE: {
    DiskLibExtentCreateParam *e = list.Add(param->fileName, EXTENT_TYPE_SPARSE, capacity);
    e->grainSize = param->grainSize;
    e->embeddedDescSize = settings->defaultEmbeddedDescSize;
    e->sparseLegacyType = 1;
    e->dynamicAllocGT = param->dynamicAllocGT;
    break;
  }
  case DISKLIB_CREATETYPE_MONOLITHICFLAT: {
    // The name the user gave becomes the small descriptor, and the data goes beside it: disk.img
    // gets its data in disk-flat.img.
    l->descriptor = param->fileName;
    char *flat = DiskLib_ExtentFileName(param->fileName, -1, "flat");
    DiskLibExtentCreateParam *e = list.Add(flat, EXTENT_TYPE_FLAT, capacity);
    free(flat);
    e->allocate = param->allocate;
    e->create = TRUE;
    break;
  }
  case DISKLIB_CREATETYPE_LEGACYSPARSE:
    err = LegacyExtents(param, FALSE, &list);
    // LegacyExtents may have rounded the capacity, and the geometry computed later has to match
    // the rounded value.
    capacity = param->capacity;
    break;
  case DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE:
    l->descriptor = param->fileName;
    Split(&list, param->fileName, "s", EXTENT_TYPE_SPARSE, capacity,
          settings->twoGBSparseExtentSize);
    // Split sets only name, type and length, so what depends on the create type is filled in
    // afterwards for every extent.
    for (DiskLibExtentCreateParam &e : list.extents) {
      e.grainSize = param->grainSize;
      e.sparseLegacyType = 1;
      e.dynamicAllocGT = param->dynamicAllocGT;
    }
    break;
  case DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT:
    l->descriptor = param->fileName;
    Split(&list, param->fileName, "f", EXTENT_TYPE_FLAT, capacity, settings->twoGBFlatExtentSize);
    for (DiskLibExtentCreateParam &e : list.extents) {
      e.allocate = param->allocate;
      e.create = TRUE;
    }
    break;
  case DISKLIB_CREATETYPE_FULLDEVICE: {
    if (param->devicePath == NULL || param->fileName == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
    Bool ide = FALSE;
    // The device dictates capacity and both geometries, replacing whatever capacity the caller
    // passed.
    err = DeviceFacts_Get(param->devicePath, &capacity, &l->geo, &l->bios, &ide);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
    // The largest accepted capacity is 0xFFFFFFFF sectors, the most a 32-bit sector count can
    // hold.
    if (capacity >= 0x100000000ull) {
      Log(LIB_LOG " Full device disk too big (%lld, max: %lld)\n", (long long)capacity,
          (long long)0x100000000ll);
      return DiskLib_MakeError(DISKLIBERR_RAWTOOBIG, 0);
    }
    // Only IDE against not IDE is compared: every other adapter type goes with a device that is
    // not IDE.
    if ((param->adapterType == DISKLIB_ADAPTER_IDE) != ide) {
      Log(LIB_LOG " Mismatched adapter type (%d vs %d)\n", (int)param->adapterType, (int)ide);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
    }
    l->descriptor = param->fileName;
    list.Add(param->devicePath, EXTENT_TYPE_FLAT, capacity);
    break;
  }
  case DISKLIB_CREATETYPE_PARTITIONEDDEVICE: {
    PartitionList *set = param->partitions;
    // A device name set on the list itself wins over the one found with the device facts.
    const char *device = set == NULL               ? NULL
                         : set->deviceName != NULL ? set->deviceName
                                                   : set->facts.deviceName;
    if (set == NULL || set->facts.table == NULL || device == NULL || param->fileName == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
    capacity = set->facts.capacity;
    l->geo = set->facts.physical;
    l->bios = set->facts.bios;
    if (capacity >= 0x100000000ull) {
      Log(LIB_LOG " Partitioned device disk too big (%lld, max: %lld)\n", (long long)capacity,
          (long long)0x100000000ll);
      return DiskLib_MakeError(DISKLIBERR_RAWTOOBIG, 0);
    }
    if ((param->adapterType == DISKLIB_ADAPTER_IDE) != set->facts.ide) {
      Log(LIB_LOG " Mismatched adapter type (%d vs %d)\n", (int)param->adapterType,
          (int)set->facts.ide);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
    }
    l->descriptor = param->fileName;
    char *pt = DiskLib_ExtentFileName(param->fileName, -1, "pt");
    l->ptFile = pt;
    free(pt);
    // Hiding and writing are both tied to planOnly. The extents come first because hiding edits
    // the tables that WriteTableFile then saves.
    err = PartitionedExtents(set, device, l->ptFile, !planOnly, &list);
    if (DISKLIB_SUCCEEDED(err) && !planOnly) {
      err = WriteTableFile(set, l->ptFile);
    }
    break;
  }
  case DISKLIB_CREATETYPE_QUARN:
  case DISKLIB_CREATETYPE_QUARNSPARSE: {
    l->descriptor = param->fileName;
    Bool sparse = type == DISKLIB_CREATETYPE_QUARNSPARSE;
    // Index -1 leaves the number out, so disk.img becomes disk-s.img or disk-flat.img.
    char *file = DiskLib_ExtentFileName(param->fileName, -1, sparse ? "s" : "flat");
    list.Add(file, sparse ? EXTENT_TYPE_QUARNSPARSE : EXTENT_TYPE_QUARN, capacity);
    free(file);
    break;
  }
  default:
    // quarnLegacy disks have no layout of their own in this system.
    Log(LIB_LOG " Unsupported create type (%d)\n", (int)type);
    return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
  }
  return err;
}

} // namespace

// Puts the suffix between base name and extension. For a/disk.img and suffix s, index 0 gives
// a/disk-s001.img and index -1 gives a/disk-s.img. The caller releases the result with free.
char *DiskLib_ExtentFileName(const char *path, int index, const char *suffix) {
  std::string p = path != NULL ? path : "";
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  std::string base = p;
  std::string ext;
  // A dot before the last slash belongs to a directory: a.b/disk has no extension and becomes
  // a.b/disk-flat.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    base = p.substr(0, dot);
    ext = p.substr(dot);
  }
  if (index == -1) {
    return Str_AllocFormat(NULL, "%s-%s%s", base.c_str(), suffix, ext.c_str());
  }
  return Str_AllocFormat(NULL, "%s-%s%03d%s", base.c_str(), suffix, index + 1, ext.c_str());
}

// The first extent keeps the path itself, and later ones are numbered from 02: disk.img with index
// 1 gives disk-02.img. The caller frees the result.
char *DiskLib_LegacyExtentName(const char *path, int index) {
  std::string p = path != NULL ? path : "";
  if (index == 0) {
    return Util_SafeStrdup(p.c_str());
  }
  size_t dot = p.rfind('.');
  // A trailing .REDO counts as part of a longer extension, so disk.img.REDO with index 1 gives
  // disk-02.img.REDO. The dot > 0 test keeps dot - 1 from wrapping around.
  if (dot != std::string::npos && p.compare(dot, std::string::npos, ".REDO") == 0 && dot > 0) {
    size_t earlier = p.rfind('.', dot - 1);
    if (earlier != std::string::npos) {
      dot = earlier;
    }
  }
  std::string base = dot == std::string::npos ? p : p.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : p.substr(dot);
  return Str_AllocFormat(NULL, "%s-%02d%s", base.c_str(), index + 1, ext.c_str());
}

// Writes three decimal keys, to the BIOS names when bios is set. It stops at the first failure, so
// earlier keys may already be set.
DiskLibError DiskLib_SetGeometryKeys(DiskHandle *handle, const DiskGeometry *geometry, Bool bios) {
  const char *names[2][3] = {{"geometry.cylinders", "geometry.heads", "geometry.sectors"},
                             {"geometry.biosCylinders", "geometry.biosHeads",
                              "geometry.biosSectors"}};
  uint32 values[3] = {geometry->cylinders, geometry->heads, geometry->sectors};
  for (int i = 0; i < 3; i++) {
    char text[16];
    Str_Format(text, sizeof text, "%d", (int)values[i]);
    DiskLibError err = DiskLib_DBSet(handle, names[bios ? 1 : 0][i], text);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
  }
  return DISKLIBERR_SUCCESS;
}

// Reopens the finished disk by name and records its identity. After the open succeeds, every path
// reaches the close, and each step runs only if those before it succeeded.
DiskLibError DiskLib_StampNewDisk(const char *fileName, uint32 adapterType, uint64,
                                  const DiskGeometry *geometry, const DiskGeometry *biosGeometry,
                                  uint32 createType, KeySafeUserKeyList *userKeys) {
  DiskHandle *h = NULL;
  DiskLibError err = DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY, userKeys, &h);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  // Every fact below reaches a descriptor file in one write, at the close: the
  // new disk's descriptor is replaced once, not once for each key.
  for (DiskChainNode *n = h->chain->links; n != NULL; n = n->next) {
    n->link->holdDescriptor = TRUE;
  }
  DiskLibInfo *info = NULL;
  err = DiskLib_GetInfo(h, &info);
  if (DISKLIB_SUCCEEDED(err)) {
    info->createType = createType;
    info->cid = DiskLink_NewCID();
    info->parentCID = DISKLIB_NO_PARENT_CID;
    // A disk whose create type and content id did not reach its descriptor is not
    // a finished disk: the failure is the create's.
    err = DiskLib_SetInfo(h, info);
    DiskLib_FreeInfo(info);
  }
  if (DISKLIB_SUCCEEDED(err)) {
    err = DiskLib_SetGeometryKeys(h, geometry, FALSE);
  }
  // Zero cylinders mean that no BIOS geometry is known, as with types whose layout leaves bios
  // zeroed; the keys are then left out.
  if (DISKLIB_SUCCEEDED(err) && biosGeometry != NULL && biosGeometry->cylinders != 0) {
    err = DiskLib_SetGeometryKeys(h, biosGeometry, TRUE);
  }
  if (DISKLIB_SUCCEEDED(err)) {
    char *adapter = DiskLib_AdapterTypeName(adapterType);
    err = DiskLib_DBSet(h, "adapterType", adapter != NULL ? adapter : "");
    free(adapter);
  }
  // The held descriptor is written here, so a failed close means the facts were not saved. Its
  // error counts unless an earlier one is already being returned.
  DiskLibError cerr = DiskLib_Close(h);
  return DISKLIB_SUCCEEDED(err) ? cerr : err;
}

// Validation and the space check come before DiskLinkCreate, so a bad parameter or a full file
// system is reported before the link starts creating files.
DiskLibError DiskLib_CreateFromParam(const DiskLibCreateParam *param,
                                     Bool (*progress)(void *, uint64, uint64), void *progressData) {
  DiskLibError err = DiskLinkValidateCreateParam(param);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  err = DiskLib_CheckSpace(param);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  return DiskLinkCreate(param, progress, progressData);
}

DiskLibError DiskLib_CheckSpace(const DiskLibCreateParam *param) {
  DiskLibError err = DISKLIBERR_SUCCESS;
  DiskLibSpaceNeeded *list = NULL;
  Bool fits = TRUE;
  // Tells two problems apart: a file too large for its file system, reported through fits, and too
  // little free space, tested in the loop below.
  err = DiskLinkGetSpaceNeeded(param, &list, &fits);
  if (DISKLIB_SUCCEEDED(err) && !fits) {
    err = DiskLib_MakeError(DISKLIBERR_TOOBIGFORFS, 0);
  }
  uint64 margin = DiskLib_GetSettings()->createSpaceSafetyMargin;
  for (DiskLibSpaceNeeded *e = list; e != NULL && DISKLIB_SUCCEEDED(err); e = e->next) {
    int64 free = File_GetFreeSpace(e->fileName);
    // Free bytes are rounded down to whole sectors: with 512-byte sectors, 1000000 bytes count as
    // 1953. The margin is added for each entry, and a negative answer is treated as no space.
    if (free < 0 || (uint64)free / DISKLIB_SECTOR_SIZE < e->sectors + margin) {
      err = DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
    }
  }
  DiskLib_FreeSpaceNeeded(list);
  return err;
}

namespace {
// Declared ahead because DiskLib_Create calls it before its definition, which reopens the same
// unnamed namespace further down.
DiskLibError DiskLibCreateWithKeys(DiskLibCreateParam *param, DiskLibCryptoParams *crypto,
                                   Bool (*progress)(void *, uint64, uint64), void *progressData);
} // namespace

DiskLibError DiskLib_Create(DiskLibCreateParam *param, Bool (*progress)(void *, uint64, uint64),
                            void *progressData) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  DiskLibError err = CheckCreateType(param);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  if (param->adapterType < 1 || param->adapterType > 4) {
    Log(LIB_LOG " Invalid adapter type (%d)\n", (int)param->adapterType);
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskLibCryptoParams *crypto = param->cryptoParams;
  DataKeySet *ownSet = NULL;
  if (crypto != NULL && crypto->encrypt) {
    // The chosen default is stored in the caller's crypto parameters and remains there after the
    // call.
    if (crypto->cipher == NULL) {
      const char *name = DiskLib_GetSettings()->defaultCipher;
      CryptoError cerr = CryptoCipher_FromString(name != NULL ? name : "AES-128", &crypto->cipher);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
        return DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint32)cerr);
      }
    }
    // The data key needs user keys to be sealed with, so encryption without any is refused before
    // a file is made.
    if (!HasUserKeys(crypto->userKeys)) {
      return DiskLib_MakeError(DISKLIBERR_NOKEY, 0);
    }
    if (param->createType == DISKLIB_CREATETYPE_PARTITIONEDDEVICE) {
      // Its saved partition tables are written as they are and read through the
      // disk: under a key the guest would read them as noise.
      Log(LIB_LOG " Partitioned device disks cannot be encrypted.\n");
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
    }
    // The link's create puts the new data key here and seals the set; a child's
    // create comes with the keys of its chain in a set of its own.
    if (crypto->keySet == NULL) {
      ownSet = crypto->keySet = DataKeySet_New();
    }
  }
  err = DiskLibCreateWithKeys(param, crypto, progress, progressData);
  // Only a set made here is freed. The pointer is cleared too, or the caller's parameters would be
  // left pointing at freed memory.
  if (ownSet != NULL) {
    DataKeySet_Free(ownSet);
    crypto->keySet = NULL;
  }
  return err;
}

namespace {

// Lays out, creates and stamps with one layout that lives through all three steps. The steps run
// in this order because the stamp can only open a disk the link has already written.
DiskLibError DiskLibCreateWithKeys(DiskLibCreateParam *param, DiskLibCryptoParams *crypto,
                                   Bool (*progress)(void *, uint64, uint64), void *progressData) {
  uint32 type = param->createType;
  DiskLibError err = DISKLIBERR_SUCCESS;
  CreateLayout layout;
  err = LayOutCreate(param, FALSE, &layout);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  // The device types already have their geometry from the device. The others get theirs here,
  // before any file exists, so an impossible size leaves nothing behind.
  if (type != DISKLIB_CREATETYPE_FULLDEVICE && type != DISKLIB_CREATETYPE_PARTITIONEDDEVICE &&
      !Geometry_Compute(param->adapterType, layout.capacity, &layout.geo)) {
    Log(LIB_LOG " Invalid disk size of %lld sectors specified\n", (long long)layout.capacity);
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  err = DiskLib_CreateFromParam(layout.LinkParam(param), progress, progressData);
  // LayOutCreate wrote this file before the link's create began, so it has to be removed here when
  // that create fails.
  if (DISKLIB_FAILED(err) && !layout.ptFile.empty()) {
    File_UnlinkIfExists(layout.ptFile.c_str());
  }
  if (DISKLIB_SUCCEEDED(err)) {
    err = DiskLib_StampNewDisk(layout.name, param->adapterType, layout.capacity, &layout.geo,
                               &layout.bios, type, crypto != NULL ? crypto->userKeys : NULL);
  }
  return err;
}

} // namespace

// Returns the names a create would make, descriptor first, without making them. On success *files
// is an array ended by NULL, and the array and its strings belong to the caller; on failure it
// stays NULL.
DiskLibError DiskLib_ListCreateFiles(const DiskLibCreateParam *param, char ***files) {
  *files = NULL;
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  DiskLibError err = CheckCreateType(param);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  // The plan may round the capacity; the caller's parameters stay as they are.
  DiskLibCreateParam plan = *param;
  CreateLayout layout;
  err = LayOutCreate(&plan, TRUE, &layout);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  // For a custom create this is &plan itself, so both plan and layout have to last until the names
  // are copied.
  const DiskLibCreateParam *link = layout.LinkParam(&plan);
  std::vector<std::string> names;
  // Keeps the first mention and drops repeats. Several extents may share a file, as all table
  // regions of a partitioned device do.
  auto add = [&names](const char *name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  };
  if (link->descriptorFile != NULL) {
    add(link->descriptorFile);
  }
  for (uint32 i = 0; i < link->numExtents; i++) {
    const DiskLibExtentCreateParam *e = &link->extents[i];
    // The saved partition tables' file is written by this create, not the link's.
    Bool tables = !layout.ptFile.empty() && e->backingFile != NULL &&
                  layout.ptFile == e->backingFile;
    if (e->backingFile != NULL && (DiskLink_ExtentMakesFile(e) || tables)) {
      add(e->backingFile);
    }
  }
  // One slot more than there are names; calloc leaves it NULL, which marks the end.
  char **list = static_cast<char **>(Util_SafeCalloc(names.size() + 1, sizeof(char *)));
  for (size_t i = 0; i < names.size(); i++) {
    list[i] = Util_SafeStrdup(names[i].c_str());
  }
  *files = list;
  return DISKLIBERR_SUCCESS;
}

// Makes the extents of a child of a legacy disk with headers marked as not root. The capacity is
// used unrounded, so it must be the one the parent already has. No descriptor file is named and no
// stamp follows.
DiskLibError DiskLib_CreateLegacyChild(DiskLibCreateParam *param) {
  if (param == NULL || param->fileName == NULL) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  ExtentList list;
  DiskLibError err = LegacyExtents(param, TRUE, &list);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  // All extents and headers have been added by now, so the pointers set here stay good while list
  // lives, which is until the create returns.
  list.Fix();
  DiskLibCreateParam custom = {};
  custom.adapterType = param->adapterType;
  custom.createType = DISKLIB_CREATETYPE_CUSTOM;
  custom.numExtents = (uint32)list.extents.size();
  custom.extents = list.extents.data();
  return DiskLib_CreateFromParam(&custom, NULL, NULL);
}
