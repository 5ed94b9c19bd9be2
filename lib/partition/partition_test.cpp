/*
 * Checks the partition table reader, the hiding of entries, the type names and the geometry guess
 * against disks built by the tests themselves. Small helpers write raw table entries, CHS bytes
 * and BSD labels into sectors, and a read callback then serves those sectors to
 * Partition_ReadTable, either from an image file or from memory. One test takes sfdisk as an
 * independent witness and compares its JSON listing with the entries read. The others spell out
 * the expected numbers, starts and containers by hand. The geometry test needs no callback, since
 * the guess works on a single sector buffer.
 */
#include "lib/partition/partition.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "lib/testing/command.h"
#include "lib/testing/tempDir.h"

namespace {

// Reads sectors from an image file; past its end the disk reads as zeros.
Bool ReadImage(void *handle, uint64 first, uint32 count, void *buf) {
  int fd = *static_cast<int *>(handle);
  // Cleared first because pread leaves the rest of the buffer alone on a short read. At end of
  // file it returns 0, which still counts as success here.
  memset(buf, 0, (size_t)count * 512);
  return pread(fd, buf, (size_t)count * 512, (off_t)(first * 512)) >= 0;
}

// Reads from an in-memory disk image.
struct MemDisk {
  std::vector<uint8> bytes;
  explicit MemDisk(size_t sectors) : bytes(sectors * 512) {}
  uint8 *Sector(uint64 n) { return &bytes[n * 512]; }
  static Bool Read(void *handle, uint64 first, uint32 count, void *buf) {
    MemDisk *d = static_cast<MemDisk *>(handle);
    // Unlike ReadImage, a read that runs past the end fails, so a disk must be large enough for
    // whole 63-sector table tracks, not just for the table sectors.
    if ((first + count) * 512 > d->bytes.size()) {
      return FALSE;
    }
    memcpy(buf, &d->bytes[first * 512], (size_t)count * 512);
    return TRUE;
  }
};

// Stores v in little-endian order whatever the host: 0x82564557 becomes 57 45 56 82.
void Put32(uint8 *p, uint32 v) {
  for (int i = 0; i < 4; i++) {
    p[i] = (uint8)(v >> (8 * i));
  }
}

// Fills one of the four 16-byte entries at offset 446 and signs the sector, so a single call turns
// a zeroed sector into a table. Slots count from 0. The CHS bytes keep their old values, and lba
// is stored as given, so in an EBR the caller passes a relative start.
void SetEntry(uint8 *sector, int slot, uint8 status, uint8 type, uint32 lba, uint32 size) {
  uint8 *e = sector + 446 + 16 * slot;
  e[0] = status;
  e[4] = type;
  Put32(e + 8, lba);
  Put32(e + 12, size);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

// CHS bytes of an entry (cylinder bits 8-9 in the sector byte's top bits).
void SetCHS(uint8 *sector, int slot, uint32 sh, uint32 ss, uint32 sc, uint32 eh, uint32 es,
            uint32 ec) {
  uint8 *e = sector + 446 + 16 * slot;
  e[1] = (uint8)sh;
  // Shifting right by 2 brings cylinder bits 8-9 to bits 6-7, above the six-bit sector number.
  // Cylinder 1023 with sector 63 gives 0xFF here and 0xFF in the low cylinder byte.
  e[2] = (uint8)(ss | ((sc >> 2) & 0xC0));
  e[3] = (uint8)sc;
  e[5] = (uint8)eh;
  e[6] = (uint8)(es | ((ec >> 2) & 0xC0));
  e[7] = (uint8)ec;
}

// Each tuple is (offset, size, type), while the label stores the size before the offset. The magic
// number goes in twice, at 0 and 132, and the partition count at 138. A 512-byte sector has room
// for 22 partitions after offset 148; nothing here checks that.
void WriteBsdLabel(uint8 *sector, const std::vector<std::tuple<uint32, uint32, uint8>> &parts) {
  Put32(sector, 0x82564557);
  Put32(sector + 132, 0x82564557);
  sector[138] = (uint8)parts.size();
  for (size_t i = 0; i < parts.size(); i++) {
    uint8 *p = sector + 148 + 16 * i;
    Put32(p, std::get<1>(parts[i]));     // size
    Put32(p + 4, std::get<0>(parts[i])); // offset
    p[12] = std::get<2>(parts[i]);       // file-system type
  }
}

class PartitionImage : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.Make("/tmp/partitionXXXXXX")); }
  void TearDown() override { ASSERT_TRUE(tmp_.Remove()); }
  static std::string Run(const std::string &cmd) { return qtest::RunCommand(cmd).output; }
  qtest::TempDir tmp_;
};

// Common form for what both readers report. Ordering looks at the start alone, which is enough to
// line up the two lists because the starts in the image are distinct; equality compares all four
// fields.
struct Listed {
  uint32 start, size, type;
  Bool bootable;
  bool operator<(const Listed &o) const { return start < o.start; }
  bool operator==(const Listed &o) const {
    return start == o.start && size == o.size && type == o.type && bootable == o.bootable;
  }
};

// An image partitioned by sfdisk (primaries, an extended partition with three
// logical partitions and a FreeBSD slice whose label this test writes), read by
// Partition_ReadTable and by `sfdisk --json`.
TEST_F(PartitionImage, ListsWhatSfdiskLists) {
  if (system("command -v sfdisk >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "sfdisk is not installed";
  }
  std::string image = tmp_.Path("disk.img");
  {
    int fd = open(image.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
    close(fd);
  }
  // The extended partition covers sectors 10240 to 51199, so the last three lines fall inside it
  // and become logical partitions, while the a5 slice begins right behind it.
  std::string script = "label: dos\n"
                       "start=2048, size=8192, type=83, bootable\n"
                       "start=10240, size=40960, type=5\n"
                       "start=51200, size=12288, type=a5\n"
                       "start=12288, size=8192, type=83\n"
                       "start=22528, size=4096, type=82\n"
                       "start=28672, size=8192, type=7\n";
  // The script is pasted into a single-quoted printf format, so it must contain neither a quote
  // nor a percent sign.
  std::string cmd = "printf '" + script + "' | sfdisk --no-reread --no-tell-kernel -q '" + image +
                    "' >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);

  // The BSD label sits in the slice's second sector with absolute offsets.
  const uint32 sliceStart = 51200;
  const std::vector<std::tuple<uint32, uint32, uint8>> bsd = {{sliceStart + 16, 4096, 7},
                                                              {sliceStart + 4112, 2048, 1},
                                                              {0, 0, 0},
                                                              {sliceStart + 6160, 6000, 7}};
  {
    uint8 label[512] = {};
    WriteBsdLabel(label, bsd);
    int fd = open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, label, sizeof label, (off_t)(sliceStart + 1) * 512), 512);
    close(fd);
  }

  std::vector<Listed> expected;
  std::string json = Run("sfdisk --json '" + image + "'");
  // Group 4 matches only when the bootable field is present. The type is printed in hex without a
  // prefix, hence base 16 below.
  std::regex line("\"start\":\\s*(\\d+),\\s*\"size\":\\s*(\\d+),\\s*\"type\":\\s*\"([0-9a-f]+)\""
                  "(,\\s*\"bootable\":\\s*true)?");
  for (std::sregex_iterator it(json.begin(), json.end(), line), end; it != end; ++it) {
    expected.push_back({(uint32)std::stoul((*it)[1]), (uint32)std::stoul((*it)[2]),
                        (uint32)std::stoul((*it)[3], nullptr, 16), (*it)[4].matched});
  }
  // Three MBR entries, the extended partition among them, and three logical partitions.
  ASSERT_EQ(expected.size(), 6u) << json;

  int fd = open(image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  PartitionTable *t = Partition_ReadTable(ReadImage, &fd);
  // The table keeps its own copy of the tracks, so the descriptor is not needed for the checks
  // below.
  close(fd);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->numDescriptors, 4u); // the MBR and three EBRs
  EXPECT_EQ(GrowBuf_GetSize(&t->tracks), 4u * 63 * 512);

  std::vector<Listed> listed;
  std::vector<std::tuple<uint32, uint32, uint32, uint32>> bsdListed;
  std::vector<uint32> numbers;
  uint32 lastStart = 0;
  for (PartitionEntry *e = t->entries; e != nullptr; e = e->next) {
    // Equal starts are legal in the list, so the order is checked as non-decreasing.
    EXPECT_GE(e->start, lastStart);
    lastStart = e->start;
    numbers.push_back(e->number);
    if (e->tableKind == PARTITION_KIND_BSD) {
      bsdListed.emplace_back(e->number, e->start, e->size, e->type);
    } else if (!(e->container && e->descIndex > 0)) { // EBR links are not partitions
      listed.push_back({e->start, e->size, e->type, e->status == 0x80});
    }
  }
  std::sort(expected.begin(), expected.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
  // The label's unused slot is skipped; numbers go on after the EBR chain.
  std::vector<std::tuple<uint32, uint32, uint32, uint32>> wantBsd = {
      {10, sliceStart + 16, 4096, 7},
      {11, sliceStart + 4112, 2048, 1},
      {12, sliceStart + 6160, 6000, 7}};
  EXPECT_EQ(bsdListed, wantBsd);
  std::sort(numbers.begin(), numbers.end());
  // The MBR gives 1 to 3 and slot 4 is empty. The first two EBRs each give a logical partition and
  // a link (5 and 6, 7 and 8), the last one only a partition (9), and the label gives 10 to 12.
  // Sorting is needed because the list runs by start, not by number.
  EXPECT_EQ(numbers, (std::vector<uint32>{1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12}));
  Partition_FreeTable(t);
}

TEST(PartitionTable, NumberingHidingAndMalformedTables) {
  // Primaries in slots 1 and 3, an extended partition in slot 2 with two logicals.
  MemDisk d(4096);
  SetEntry(d.Sector(0), 1, 0x80, 0x83, 100, 100);
  SetEntry(d.Sector(0), 2, 0, 0x0F, 1000, 2000);
  SetEntry(d.Sector(0), 3, 0, 0x07, 3000, 500);
  // A data entry counts from its own EBR, a link from the start of the extended partition. So the
  // partition here starts at 1000 + 63 = 1063, the next EBR lies at 1000 + 500 = 1500, and its
  // partition starts at 1500 + 63 = 1563.
  SetEntry(d.Sector(1000), 0, 0, 0x83, 63, 400);
  SetEntry(d.Sector(1000), 1, 0, 0x05, 500, 600);
  SetEntry(d.Sector(1500), 0, 0, 0x82, 63, 500);

  PartitionTable *t = Partition_ReadTable(MemDisk::Read, &d);
  ASSERT_NE(t, nullptr);
  struct Want {
    uint32 number, start, size, type;
    Bool container;
  };
  // In list order, so number 4 comes last: its start of 3000 lies behind the whole chain.
  const Want want[] = {
      {2, 100, 100, 0x83, FALSE}, {3, 1000, 2000, 0x0F, TRUE}, {5, 1063, 400, 0x83, FALSE},
      {6, 1500, 600, 0x05, TRUE}, {7, 1563, 500, 0x82, FALSE}, {4, 3000, 500, 0x07, FALSE},
  };
  PartitionEntry *e = t->entries;
  PartitionEntry *logical = nullptr;
  for (const Want &w : want) {
    SCOPED_TRACE(w.number);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->number, w.number);
    EXPECT_EQ(e->start, w.start);
    EXPECT_EQ(e->size, w.size);
    EXPECT_EQ(e->type, w.type);
    EXPECT_EQ(e->container, w.container);
    if (w.number == 7) {
      logical = e;
    }
    e = e->next;
  }
  EXPECT_EQ(e, nullptr);

  ASSERT_NE(logical, nullptr);
  EXPECT_EQ(logical->descIndex, 2);
  EXPECT_TRUE(Partition_Hide(t, logical));
  // Tracks lie in read order: the MBR, the EBR at 1000, then the EBR at 1500, whose copy begins 2
  // * 63 sectors in.
  const uint8 *track = static_cast<const uint8 *>(GrowBuf_Get(&t->tracks)) + 2 * 63 * 512;
  EXPECT_EQ(track[446 + 0], 0x00);
  EXPECT_EQ(track[446 + 4], 0x2D);
  EXPECT_EQ(d.Sector(1500)[446 + 4], 0x82); // the disk itself is untouched
  Partition_FreeTable(t);

  // An empty MBR: one track, no entries.
  MemDisk empty(64);
  empty.Sector(0)[510] = 0x55;
  empty.Sector(0)[511] = 0xAA;
  t = Partition_ReadTable(MemDisk::Read, &empty);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->numDescriptors, 1u);
  EXPECT_EQ(t->entries, nullptr);
  Partition_FreeTable(t);

  struct Bad {
    const char *name;
    std::function<void(MemDisk *)> build;
  };
  // Each case spoils one thing in the good disk above. In the looping chain the link's 500 is
  // added to 1000 and leads back to sector 1500, the EBR that holds it. The unlabelled slice at
  // 3600 is within the disk, so its sectors can be read but are all zeros.
  const Bad bad[] = {
      {"no signature", [](MemDisk *m) { m->Sector(0)[510] = 0; }},
      {"two data entries in an EBR",
       [](MemDisk *m) { SetEntry(m->Sector(1000), 2, 0, 0x83, 1000, 10); }},
      {"BSD slice in an EBR", [](MemDisk *m) { SetEntry(m->Sector(1000), 2, 0, 0xA5, 900, 10); }},
      {"EBR chain that loops back on itself",
       [](MemDisk *m) { SetEntry(m->Sector(1500), 1, 0, 0x05, 500, 600); }},
      {"BSD slice without a label",
       [](MemDisk *m) { SetEntry(m->Sector(0), 0, 0, 0xA5, 3600, 100); }},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.name);
    // A fresh copy for each case keeps the damage of one from reaching the next.
    MemDisk m = d;
    b.build(&m);
    EXPECT_EQ(Partition_ReadTable(MemDisk::Read, &m), nullptr);
  }
}

TEST(PartitionTable, BsdEntriesCannotBeHiddenAndTypeNames) {
  MemDisk d(256);
  SetEntry(d.Sector(0), 0, 0, 0xA5, 64, 150);
  // Sector 65 is the second sector of the slice at 64, and the offsets are absolute.
  WriteBsdLabel(d.Sector(65), {{70, 20, 7}, {90, 10, 1}, {100, 30, 17}});
  PartitionTable *t = Partition_ReadTable(MemDisk::Read, &d);
  ASSERT_NE(t, nullptr);
  std::vector<uint32> numbers;
  for (PartitionEntry *e = t->entries; e != nullptr; e = e->next) {
    numbers.push_back(e->number);
    if (e->tableKind == PARTITION_KIND_BSD) {
      EXPECT_FALSE(Partition_Hide(t, e));
    }
  }
  // With no logical partitions the BSD entries still begin at 5, as 1 to 4 are kept for the MBR
  // slots.
  EXPECT_EQ(numbers, (std::vector<uint32>{1, 5, 6, 7}));
  Partition_FreeTable(t);

  EXPECT_STREQ(Partition_GetTypeName(PARTITION_KIND_BIOS, 0x83), "Linux");
  EXPECT_STREQ(Partition_GetTypeName(PARTITION_KIND_BIOS, 0x2D), "Qorvex Hidden");
  EXPECT_STREQ(Partition_GetTypeName(PARTITION_KIND_BIOS, 0x99), "Unknown");
  EXPECT_STREQ(Partition_GetTypeName(PARTITION_KIND_BSD, 17), "Linux");
  EXPECT_STREQ(Partition_GetTypeName(PARTITION_KIND_BSD, 15), "Unknown");
  EXPECT_STREQ(Partition_GetTypeName(7, 0), "Bug!");
  EXPECT_TRUE(Partition_IsExtended(PARTITION_KIND_BIOS, 0x85));
  EXPECT_FALSE(Partition_IsExtended(PARTITION_KIND_BIOS, 0x83));
  EXPECT_FALSE(Partition_IsExtended(PARTITION_KIND_BSD, 0x05));
  // An unknown table kind merely yields a name above but ends the process here, so the call runs
  // in a death test.
  EXPECT_DEATH(Partition_IsExtended(2, 0x05), "NOT_REACHED");
}

TEST(PartitionGeometry, GuessesFromTheEntries) {
  uint8 s[512];
  // 255 heads, 63 sectors; the second partition lies beyond 8 GB and is clamped.
  memset(s, 0, sizeof s);
  // 16065 is 255 * 63. The partition ends at sector 1606499, which is cylinder 99, head 254,
  // sector 63: (99 * 255 + 254) * 63 + 62.
  SetEntry(s, 0, 0x80, 0x83, 63, 16065 * 100 - 63);
  SetCHS(s, 0, 1, 1, 0, 254, 63, 99);
  SetEntry(s, 1, 0, 0x83, 16065 * 100, 16065 * 2000);
  // The true last cylinder is 2099, too large for ten bits, so 1023 stands in its place. The
  // cylinder count of 2100 therefore has to come from the capacity.
  SetCHS(s, 1, 0, 1, 100, 254, 63, 1023);
  DiskGeometry g = {};
  EXPECT_EQ(Partition_GuessGeometry(s, 16065ull * 2100, &g), 0);
  EXPECT_EQ(g.heads, 255u);
  EXPECT_EQ(g.sectors, 63u);
  EXPECT_EQ(g.cylinders, 2100u);

  // Only small heads are seen, so the search finds 16 heads and 63 sectors.
  memset(s, 0, sizeof s);
  SetEntry(s, 0, 0, 0x06, 63, 1008 * 10 - 63);
  SetCHS(s, 0, 1, 1, 0, 12, 63, 9);
  g = {};
  EXPECT_EQ(Partition_GuessGeometry(s, 1008 * 20, &g), -1); // heads 13 cannot place the end
  // The last sector is 10079. With 16 heads, (9 * 16 + 15) * 63 + 62 gives just that, whereas the
  // 13 heads suggested by head 12 give 8189.
  SetCHS(s, 0, 1, 1, 0, 15, 63, 9);
  EXPECT_EQ(Partition_GuessGeometry(s, 1008 * 20, &g), 0);
  EXPECT_EQ(g.heads, 16u);
  EXPECT_EQ(g.sectors, 63u);
  EXPECT_EQ(g.cylinders, 20u);

  // Also wipes the signature that SetEntry wrote, so the two refusals can be seen one after the
  // other.
  memset(s, 0, sizeof s);
  EXPECT_EQ(Partition_GuessGeometry(s, 1000, &g), -1); // no signature
  s[510] = 0x55;
  s[511] = 0xAA;
  EXPECT_EQ(Partition_GuessGeometry(s, 1000, &g), -1); // no entry
}

} // namespace
