// Partition tables (master boot record, extended boot record chains, BSD
// labels) read from a disk the input describes: a list of records, each a
// little-endian 32-bit sector number and that sector's 512 bytes; every other
// sector reads as zeros. Reading ends with a table or NULL, never a fault or a
// hang on a chain that loops; every entry of a table can be hidden.
#include <cstring>
#include <map>
#include <vector>

#include "fuzz/fuzzUtil.h"
#include "lib/partition/partition.h"

namespace {

struct PartitionFuzzDisk {
  std::map<uint64, const uint8_t *> sectors;
  uint64 reads = 0;
};

Bool PartitionFuzzRead(void *handle, uint64 first, uint32 count, void *buf) {
  PartitionFuzzDisk *disk = static_cast<PartitionFuzzDisk *>(handle);
  disk->reads += count;
  uint8 *out = static_cast<uint8 *>(buf);
  for (uint32 i = 0; i < count; i++) {
    auto it = disk->sectors.find(first + i);
    if (it != disk->sectors.end()) {
      memcpy(out + (size_t)i * 512, it->second, 512);
    } else {
      memset(out + (size_t)i * 512, 0, 512);
    }
  }
  return TRUE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  PartitionFuzzDisk disk;
  for (size_t at = 0; at + 4 + 512 <= size; at += 4 + 512) {
    uint32 sector = (uint32)data[at] | (uint32)data[at + 1] << 8 | (uint32)data[at + 2] << 16 |
                    (uint32)data[at + 3] << 24;
    disk.sectors.emplace(sector, data + at + 4);
  }
  PartitionTable *table = Partition_ReadTable(PartitionFuzzRead, &disk);
  if (table != nullptr) {
    for (PartitionEntry *e = table->entries; e != nullptr; e = e->next) {
      Partition_GetTypeName(e->tableKind, e->type);
      Partition_IsExtended(e->tableKind, e->type);
      Partition_Hide(table, e);
    }
    Partition_FreeTable(table);
  }
  auto first = disk.sectors.find(0);
  if (first != disk.sectors.end()) {
    DiskGeometry geometry;
    Partition_GuessGeometry(first->second, 1ull << 24, &geometry);
  }
  fuzz::EndInput();
  return 0;
}
