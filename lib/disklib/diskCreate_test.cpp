/*
 * Checks disk creation from end to end. A case table sets the parameters, DiskLib_Create or a
 * fixture helper makes the disk, and the test then looks at it from two sides: the raw files
 * through stat and header reads, and the disk as DiskLib_Open, DiskLib_Read and DiskLib_DBGet
 * present it. CreateTest supplies the descriptor and read-back helpers, and EncryptedCreateTest
 * adds opening with a key list. Several tests steer the create through the shared settings from
 * DiskLib_GetSettings, so a setting has to be in place before the create that depends on it.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/diskgeo/geometry.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskLib.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparseTestDisk.h"
#include "lib/disklib/testDisk.h"
#include "lib/file/file.h"
#include "lib/file/fileIOInt.h"
#include "lib/keyLocator/keySafe.h"

namespace {

using sparseTest::SparseDiskTest;

// Pins how an extent's name is derived from the disk's path. The index counts from 0 but is
// printed from 1, so index 11 with suffix "f" gives "-f012", and -1 leaves the number out. The
// insertion goes before the extension of the last path component, so the dot in "/a.b/name" does
// not count. Legacy names keep the path for index 0 and use two digits after that, placed before
// ".dsk" even when ".REDO" follows it.
TEST(DiskLibExtentNames, FollowTheNamingRules) {
  struct Case {
    const char *path;
    int index;
    const char *suffix; // NULL: the legacy name
    const char *want;
  };
  const Case cases[] = {
      {"disk.qdsk", -1, "flat", "disk-flat.qdsk"},
      {"disk.qdsk", 0, "s", "disk-s001.qdsk"},
      {"disk.qdsk", 11, "f", "disk-f012.qdsk"},
      {"disk.qdsk", -1, "pt", "disk-pt.qdsk"},
      {"name", -1, "flat", "name-flat"},
      {"name", 0, "s", "name-s001"},
      {"/a.b/name", 0, "s", "/a.b/name-s001"},
      {"disk.dsk", 0, NULL, "disk.dsk"},
      {"disk.dsk", 1, NULL, "disk-02.dsk"},
      {"disk.dsk.REDO", 1, NULL, "disk-02.dsk.REDO"},
      {"x", 2, NULL, "x-03"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    // Both functions return a heap string that the caller must free.
    char *name = c.suffix != NULL ? DiskLib_ExtentFileName(c.path, c.index, c.suffix)
                                  : DiskLib_LegacyExtentName(c.path, c.index);
    EXPECT_STREQ(name, c.want);
    free(name);
  }
}

// Shared helpers for looking at a disk after its create: one gets the descriptor text wherever it
// is kept, the other proves that a sector can be written and read.
class CreateTest : public SparseDiskTest {
 protected:
  // Returns the descriptor as text. A descriptor in a file of its own is the whole file; an
  // embedded one is cut out of the sparse extent with the header's descriptorOffset and
  // descriptorSize, both counted in 512-byte sectors.
  std::string Descriptor(const std::string &path, Bool embedded) {
    std::string all = Read(path);
    if (!embedded) {
      return all;
    }
    SparseExtentHeader h = Header(path);
    std::string area = all.substr(h.descriptorOffset * 512, h.descriptorSize * 512);
    // Going through c_str() ends the text at the first NUL, which drops the padding after the
    // descriptor in its area.
    return std::string(area.c_str());
  }

  // Writes one sector and reads it back through the same handle. The input buffer starts as zeros
  // and the pattern is 0xA5, so a read that delivers nothing cannot pass. A failed ASSERT here
  // returns from this helper but not from the calling test.
  void WriteAndReadBack(const std::string &path, uint64 sector) {
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), 0u);
    std::vector<uint8> out(512, 0xA5);
    std::vector<uint8> in(512, 0);
    EXPECT_EQ(DiskLib_Write(h, sector, 1, out.data(), nullptr, nullptr), 0u);
    EXPECT_EQ(DiskLib_Read(h, sector, 1, in.data(), nullptr, nullptr), 0u);
    EXPECT_EQ(in, out);
    EXPECT_EQ(DiskLib_Close(h), 0u);
  }
};

// Creates one disk for each row and checks file names, sizes, disk usage and descriptor lines.
// Sizes are in sectors: 4192257 is 0x3FF800 + 1, so the second sparse file holds a single sector,
// and 2500 split at 1024 gives 1024, 1024 and 452.
TEST_F(CreateTest, TheToolTypesMakeTheirFilesAndDescriptors) {
  struct File {
    const char *name;
    uint64 bytes;    // 0: a sparse extent, checked by its header capacity
    uint64 capacity; // of a sparse extent
    Bool allocated;  // every byte of a flat extent is on disk
  };
  struct Case {
    const char *what;
    uint32 type;
    uint64 capacity;
    Bool allocate;
    uint64 flatSplit; // 0: the default split size
    Bool embedded;
    std::vector<File> files;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"growable single file",
       DISKLIB_CREATETYPE_MONOLITHICSPARSE,
       4096,
       FALSE,
       0,
       TRUE,
       {{"vm.qdsk", 0, 4096, FALSE}},
       {"RW 4096 SPARSE \"vm.qdsk\"", "createType=\"monolithicSparse\""}},
      {"growable split in 2 GB files",
       DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE,
       4192257,
       FALSE,
       0,
       FALSE,
       {{"vm-s001.qdsk", 0, 0x3FF800, FALSE}, {"vm-s002.qdsk", 0, 1, FALSE}},
       {"RW 4192256 SPARSE \"vm-s001.qdsk\"", "RW 1 SPARSE \"vm-s002.qdsk\"",
        "createType=\"twoGbMaxExtentSparse\""}},
      {"preallocated single file",
       DISKLIB_CREATETYPE_MONOLITHICFLAT,
       4096,
       TRUE,
       0,
       FALSE,
       {{"vm-flat.qdsk", 4096 * 512, 0, TRUE}},
       {"RW 4096 FLAT \"vm-flat.qdsk\" 0", "createType=\"monolithicFlat\""}},
      {"split flat at the 2 GB size",
       DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT,
       2 * 0x3FFE00ull,
       FALSE,
       0,
       FALSE,
       {{"vm-f001.qdsk", 0x3FFE00ull * 512, 0, FALSE},
        {"vm-f002.qdsk", 0x3FFE00ull * 512, 0, FALSE}},
       {"RW 4193792 FLAT \"vm-f001.qdsk\" 0", "RW 4193792 FLAT \"vm-f002.qdsk\" 0",
        "createType=\"twoGbMaxExtentFlat\""}},
      {"preallocated split",
       DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT,
       2500,
       TRUE,
       1024,
       FALSE,
       {{"vm-f001.qdsk", 1024 * 512, 0, TRUE},
        {"vm-f002.qdsk", 1024 * 512, 0, TRUE},
        {"vm-f003.qdsk", 452 * 512, 0, TRUE}},
       {"RW 1024 FLAT \"vm-f001.qdsk\" 0", "RW 452 FLAT \"vm-f003.qdsk\" 0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The folder name joins type and capacity, so two rows may share a type only if their
    // capacities differ; otherwise mkdir fails on the existing folder.
    std::string sub = Path(std::to_string(c.type) + "-" + std::to_string(c.capacity));
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string disk = sub + "/vm.qdsk";
    // The setting outlives the iteration, so it is assigned for every row, including those that
    // want the default, lest a row inherit the 1024 of another.
    DiskLib_GetSettings()->twoGBFlatExtentSize = c.flatSplit != 0 ? c.flatSplit : 0x3FFE00;
    ASSERT_EQ(Create(disk, c.type, c.capacity, DISKLIB_ADAPTER_LSILOGIC, c.allocate), 0u);
    for (const File &f : c.files) {
      SCOPED_TRACE(f.name);
      std::string file = sub + "/" + f.name;
      struct stat st;
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      if (f.bytes == 0) {
        SparseExtentHeader h = Header(file);
        // Unary plus turns the header field into a plain value, so the macro binds its reference
        // to a temporary and not to the struct member.
        EXPECT_EQ(+h.magicNumber, SPARSE_MAGIC);
        EXPECT_EQ(+h.capacity, f.capacity);
        EXPECT_EQ(+h.grainSize, 128u);
        // A new sparse extent ends where its metadata ends: overHead counts those sectors, and no
        // grain has been added yet. This check has to come before WriteAndReadBack, which may make
        // the file grow.
        EXPECT_EQ((uint64)st.st_size, h.overHead * 512);
      } else {
        EXPECT_EQ((uint64)st.st_size, f.bytes);
        // Files are never filled unless asked: the 2 GB ones stay sparse.
        EXPECT_EQ((uint64)st.st_blocks * 512 >= f.bytes, (bool)f.allocated);
      }
    }
    std::string text = Descriptor(disk, c.embedded);
    for (const std::string &l : c.lines) {
      // The added newline pins the end of the line, so a FLAT line ending in offset 0 cannot match
      // one with further text behind it.
      EXPECT_NE(text.find(l + "\n"), std::string::npos) << l << " in\n" << text;
    }
    for (const char *l :
         {"parentCID=ffffffff\n", "ddb.adapterType = \"lsilogic\"\n", "ddb.geometry.cylinders = \"",
          "ddb.geometry.heads = \"", "ddb.geometry.sectors = \""}) {
      EXPECT_NE(text.find(l), std::string::npos) << l << " in\n" << text;
    }
    // The last sector is the one that a wrong extent boundary would lose. For capacity 4192257 it
    // is sector 4192256, the sole sector of vm-s002.qdsk.
    WriteAndReadBack(disk, c.capacity - 1);
  }
}

// The names of the files a folder holds, sorted.
std::vector<std::string> FilesIn(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  // A function that returns a value cannot use ASSERT, so a folder that fails to open is reported
  // here and the null checks below let the function return an empty list.
  EXPECT_NE(d, nullptr) << dir;
  for (struct dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  if (d != nullptr) {
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Gives the part after the last slash, or the whole string when there is none.
std::string BaseOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The list a create's guard relies on is exactly what the create makes: every
// file, nothing more, the descriptor first and the extents in the disk's order.
TEST_F(CreateTest, TheListOfACreatesFilesIsWhatItMakes) {
  // The expected count is the extents plus a separate descriptor, if the type has one. 2500
  // sectors split at 1024 need three extents and so four files; 3072 is exactly three full extents
  // and must also give four, with no empty extent at the end.
  struct Case {
    const char *what;
    uint32 type;
    uint64 capacity;
    uint64 split; // sectors of one split file
    size_t files; // that the create makes, the descriptor included
  };
  const Case cases[] = {
      {"single growable", DISKLIB_CREATETYPE_MONOLITHICSPARSE, 4096, 1024, 1},
      {"split growable, last file short", DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, 2500, 1024, 4},
      {"split growable, last file full", DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, 3072, 1024, 4},
      {"split growable in one file", DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, 2048, 4096, 2},
      {"preallocated", DISKLIB_CREATETYPE_MONOLITHICFLAT, 4096, 1024, 2},
      {"split preallocated, last file short", DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT, 2500, 1024, 4},
      {"split preallocated in one file", DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT, 2048, 2048, 2},
      // Rounded down to whole cylinders, the disk fits one legacy member.
      {"legacy sparse just past a member", DISKLIB_CREATETYPE_LEGACYSPARSE, 0x3FF800 + 1, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The row's index names its folder. This works because c is a reference into the array; a copy
    // would have an unrelated address.
    std::string sub = Path(std::to_string(&c - cases));
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string disk = sub + "/vm.qdsk";
    DiskLib_GetSettings()->twoGBSparseExtentSize = c.split;
    DiskLib_GetSettings()->twoGBFlatExtentSize = c.split;
    Bool flat = c.type == DISKLIB_CREATETYPE_MONOLITHICFLAT ||
                c.type == DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT;
    // The parameters as qorvex-tessel passes them.
    DiskLibCreateParam p = {};
    // Legacy sparse disks need another adapter here, since the create refuses them on lsilogic, as
    // RefusalsCreateNothing checks.
    p.adapterType = c.type == DISKLIB_CREATETYPE_LEGACYSPARSE ? DISKLIB_ADAPTER_IDE
                                                              : DISKLIB_ADAPTER_LSILOGIC;
    p.createType = c.type;
    p.fileName = const_cast<char *>(disk.c_str());
    p.capacity = c.capacity;
    p.grainSize = flat ? 0 : 128;
    p.allocate = flat;

    char **files = nullptr;
    // The result is an array of heap strings that ends with a null pointer. The caller frees each
    // string and then the array.
    ASSERT_EQ(DiskLib_ListCreateFiles(&p, &files), 0u);
    std::vector<std::string> listed;
    for (char **f = files; *f != nullptr; f++) {
      // rfind with position 0 can match only at the start, so this tests that the name carries the
      // disk's folder as its prefix.
      EXPECT_EQ(std::string(*f).rfind(sub + "/", 0), 0u) << *f;
      listed.push_back(BaseOf(*f));
      free(*f);
    }
    free(files);
    // The same parameters go to the create next, so listing must leave them as they were. A legacy
    // create does round the capacity in place, but the listing has to do that rounding without
    // storing it.
    EXPECT_EQ(p.capacity, c.capacity);
    EXPECT_TRUE(FilesIn(sub).empty()) << "listing made a file";

    ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
    std::vector<std::string> made = FilesIn(sub);
    EXPECT_EQ(made.size(), c.files);
    // FilesIn returns sorted names while the listing follows the disk's order. A copy is sorted
    // for this comparison so that listed keeps its order for the one further down.
    std::vector<std::string> sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, made);

    std::vector<std::string> order;
    Bool embedded = c.type == DISKLIB_CREATETYPE_MONOLITHICSPARSE ||
                    c.type == DISKLIB_CREATETYPE_LEGACYSPARSE;
    if (!embedded) {
      // For these types the enumeration is expected to report the extents alone, so the descriptor
      // is put in front by hand. With an embedded descriptor the first extent already is the
      // descriptor's file.
      order.push_back("vm.qdsk"); // the descriptor file of its own
    }
    // The lambda captures nothing so that it converts to a plain function pointer; the vector
    // reaches it through the data argument.
    ASSERT_EQ(DiskLib_EnumerateFiles(
                  disk.c_str(), nullptr,
                  [](void *data, const char *file, uint32, uint32) {
                    static_cast<std::vector<std::string> *>(data)->push_back(BaseOf(file));
                  },
                  &order),
              0u);
    EXPECT_EQ(listed, order);
  }
}

// Checks the legacy header field by field, first for a disk in one file and then for the second
// member of a split disk.
TEST_F(CreateTest, LegacySparseDisksHaveTheirHeaderAndNames) {
  std::string disk = Path("old.dsk");
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_IDE;
  p.createType = DISKLIB_CREATETYPE_LEGACYSPARSE;
  p.fileName = const_cast<char *>(disk.c_str());
  p.capacity = 204800;
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
  // The capacity went down to whole cylinders of the legacy geometry.
  EXPECT_LE(p.capacity, 204800u);
  // The create stores the rounded capacity back into p, and the checks below use that value. The
  // lower bound makes sure that only a small remainder was cut off.
  EXPECT_GT(p.capacity, 200000u);
  LegacySparseHeader h = LegacyHeader(disk);
  // One root entry covers 65536 sectors, rounded up. Any capacity from 200001 to 204800 gives 4
  // entries, because three cover just 196608 sectors.
  uint32 entries = (uint32)((p.capacity + 65535) / 65536);
  EXPECT_EQ(+h.magicNumber, LEGACY_SPARSE_MAGIC);
  EXPECT_EQ(+h.version, 3u);
  EXPECT_EQ(+h.flags, 0x1Bu);
  EXPECT_EQ(+h.numSectors, p.capacity);
  // p.grainSize was left at zero, so 128 is the value the create chose itself.
  EXPECT_EQ(+h.grainSize, 128u);
  EXPECT_EQ(+h.rootOffset, 4u);
  EXPECT_EQ(+h.numRootEntries, entries);
  // The root starts at sector 4 and takes one sector, and each of its entries adds four more. With
  // 4 entries the first free sector is 4 + 1 + 16 = 21, and the file is 21 * 512 = 10752 bytes
  // long.
  EXPECT_EQ(+h.freeSector, 4 + 1 + entries * 4);
  EXPECT_EQ(SizeOf(disk), h.freeSector * 512ull);
  // A disk without a parent keeps its whole capacity in the cylinders field, with heads times
  // sectors equal to 1. The real geometry is in the total fields checked next.
  EXPECT_EQ(+h.u.root.cylinders, p.capacity);
  EXPECT_EQ(+h.u.root.heads * h.u.root.sectors, 1u);
  EXPECT_EQ((uint64)h.totalCylinders * h.totalHeads * h.totalSectors, p.capacity);
  EXPECT_STREQ(h.driveType, "ide");
  EXPECT_EQ(+h.singleCOWDiskSize, 0x3FF800u);
  EXPECT_EQ(+h.virtualHWVersion, 2u);
  EXPECT_EQ(+h.generation, +h.savedGeneration);
  EXPECT_NE(+h.generation, 0u); // the stamped content id
  WriteAndReadBack(disk, 1000);
  WriteAndReadBack(disk, p.capacity - 1);

  // Larger disks are split at the fixed legacy member size.
  std::string big = Path("big.dsk");
  // The copy brings along the capacity that the first create rounded, so adapter, name and
  // capacity are all set anew.
  DiskLibCreateParam b = p;
  b.adapterType = DISKLIB_ADAPTER_BUSLOGIC;
  b.fileName = const_cast<char *>(big.c_str());
  b.capacity = 0x3FF800 + 300000;
  ASSERT_EQ(DiskLib_Create(&b, nullptr, nullptr), 0u);
  LegacySparseHeader second = LegacyHeader(Path("big-02.dsk"));
  // diskNum counts from 0 while the file name counts from 1, so big-02.dsk holds number 1.
  EXPECT_EQ(+second.diskNum, 1u);
  EXPECT_EQ(+second.numDisks, 2u);
  // The first member is full at 0x3FF800 sectors and the second takes the rest of the rounded
  // capacity, so the two add up to what the create stored in b.
  EXPECT_EQ(second.numSectors + 0x3FF800u, b.capacity);
  EXPECT_STREQ(second.driveType, "scsi");
}

// Each refusal must come before any file is made. The rows share one path, so a file left by one
// would also disturb those after it. The existing-file check comes last because it puts a file at
// that path.
TEST_F(CreateTest, RefusalsCreateNothing) {
  std::string disk = Path("r.qdsk");
  struct Case {
    const char *what;
    uint32 type;
    uint32 adapter;
    uint64 capacity;
    uint32 code;
  };
  const Case cases[] = {
      {"no create type", 0, DISKLIB_ADAPTER_IDE, 2048, DISKLIBERR_INVAL},
      {"create type beyond the table", 14, DISKLIB_ADAPTER_IDE, 2048, DISKLIBERR_INVAL},
      {"legacyPlain", DISKLIB_CREATETYPE_LEGACYPLAIN, DISKLIB_ADAPTER_IDE, 2048, DISKLIBERR_INVAL},
      {"no adapter", DISKLIB_CREATETYPE_MONOLITHICSPARSE, 0, 2048, DISKLIBERR_INVAL},
      {"adapter beyond the table", DISKLIB_CREATETYPE_MONOLITHICSPARSE, 5, 2048, DISKLIBERR_INVAL},
      {"no whole cylinder", DISKLIB_CREATETYPE_MONOLITHICSPARSE, DISKLIB_ADAPTER_IDE, 1000,
       DISKLIBERR_INVAL},
      {"legacy on lsilogic", DISKLIB_CREATETYPE_LEGACYSPARSE, DISKLIB_ADAPTER_LSILOGIC, 204800,
       DISKLIBERR_INVAL},
      {"legacy too big for ide", DISKLIB_CREATETYPE_LEGACYSPARSE, DISKLIB_ADAPTER_IDE, 0x10000001,
       DISKLIBERR_INVAL},
      {"sparse of 2^32 sectors", DISKLIB_CREATETYPE_MONOLITHICSPARSE, DISKLIB_ADAPTER_LSILOGIC,
       1ull << 32, DISKLIBERR_INVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DISKLIB_ERRCODE(Create(disk, c.type, c.capacity, c.adapter)), c.code);
    EXPECT_FALSE(File_Exists(disk.c_str()));
  }
  // A list that exists but has no keys in it must be refused with NOKEY when encryption is asked
  // for, and again before the disk's file appears.
  KeySafeUserKeyList noKeys = {};
  DiskLibCryptoParams crypto = {};
  crypto.encrypt = TRUE;
  crypto.userKeys = &noKeys;
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
  p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
  p.fileName = const_cast<char *>(disk.c_str());
  p.capacity = 2048;
  p.grainSize = 128;
  p.cryptoParams = &crypto;
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Create(&p, nullptr, nullptr)), DISKLIBERR_NOKEY);
  EXPECT_FALSE(File_Exists(disk.c_str()));

  // An existing file is never overwritten.
  Write(disk, "precious");
  // Any error code will do here; what counts is that the old content is still there afterwards.
  EXPECT_TRUE(DISKLIB_FAILED(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 2048)));
  EXPECT_EQ(Read(disk), "precious");
}

TEST_F(CreateTest, EveryAdapterIsStampedWithItsNameAndGeometry) {
  struct Case {
    uint32 adapter;
    const char *name;
  };
  const Case cases[] = {{DISKLIB_ADAPTER_IDE, "ide"},
                        {DISKLIB_ADAPTER_BUSLOGIC, "buslogic"},
                        {DISKLIB_ADAPTER_LSILOGIC, "lsilogic"},
                        {DISKLIB_ADAPTER_LEGACYBRENN, "legacyBrenn"}};
  const uint64 capacity = 16777216; // 8 GB: the families' geometries differ
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One type embeds its descriptor and the other keeps it in a separate file, so the stamped
    // values are read back from both places.
    for (uint32 type : {DISKLIB_CREATETYPE_MONOLITHICSPARSE, DISKLIB_CREATETYPE_MONOLITHICFLAT}) {
      std::string disk = Path(std::string(c.name) + std::to_string(type) + ".qdsk");
      ASSERT_EQ(Create(disk, type, capacity, c.adapter), 0u);
      DiskGeometry want = {};
      // The expected geometry comes from Geometry_Compute itself. The test therefore checks that
      // the create stores that result for the right adapter, not that the formula is correct.
      ASSERT_TRUE(Geometry_Compute(c.adapter, capacity, &want));
      DiskHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
      // DiskLib_DBGet takes the keys without the "ddb." prefix that they carry in the descriptor
      // text.
      const std::pair<const char *, std::string> keys[] = {
          {"adapterType", c.name},
          {"geometry.cylinders", std::to_string(want.cylinders)},
          {"geometry.heads", std::to_string(want.heads)},
          {"geometry.sectors", std::to_string(want.sectors)}};
      for (const auto &k : keys) {
        char *v = nullptr;
        EXPECT_EQ(DiskLib_DBGet(h, k.first, &v), 0u);
        EXPECT_STREQ(v, k.second.c_str()) << k.first;
        free(v);
      }
      char *bios = nullptr;
      // A key that is not present still returns success and leaves the value null, so a caller has
      // to test the value as well as the error code.
      EXPECT_EQ(DiskLib_DBGet(h, "geometry.biosCylinders", &bios), 0u);
      EXPECT_EQ(bios, nullptr); // only device-backed disks carry a BIOS geometry
      EXPECT_EQ(DiskLib_Close(h), 0u);
    }
  }
}

// Creates two disks with equal parameters; their content ids must still differ, and both must
// carry the id that stands for no parent.
TEST_F(CreateTest, EveryCreateGetsItsOwnContentIdAndNoParent) {
  uint32 cids[2];
  for (int i = 0; i < 2; i++) {
    std::string disk = Path("c" + std::to_string(i) + ".qdsk");
    ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 2048), 0u);
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
    DiskLibInfo *info = nullptr;
    ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
    EXPECT_EQ(info->parentCID, DISKLIB_NO_PARENT_CID);
    EXPECT_EQ(info->createType, (uint32)DISKLIB_CREATETYPE_MONOLITHICSPARSE);
    EXPECT_EQ(info->capacity, 2048u);
    // The id is copied out because info is freed on the next line.
    cids[i] = info->cid;
    DiskLib_FreeInfo(info);
    char *adapter = nullptr;
    EXPECT_EQ(DiskLib_DBGet(h, "adapterType", &adapter), 0u);
    EXPECT_STREQ(adapter, "lsilogic");
    free(adapter);
    EXPECT_EQ(DiskLib_Close(h), 0u);
  }
  EXPECT_NE(cids[0], cids[1]);
}

} // namespace

namespace {

// Counts the calls to RefuseFallocate, so a test can tell whether the create tried to reserve
// blocks and how often.
int refusedAllocations = 0;
// Acts like a file system that cannot reserve blocks: it fails with EOPNOTSUPP and leaves the file
// untouched.
int RefuseFallocate(int, int, off_t, off_t) {
  refusedAllocations++;
  errno = EOPNOTSUPP;
  return -1;
}
// Keeps the real vectored read and write and replaces only the reservation call, so the zeros
// still reach the disk when the create falls back to writing them.
const FileIOPositionedCalls noFallocate = {FileIO_RealPositionedCalls()->preadv,
                                           FileIO_RealPositionedCalls()->pwritev, RefuseFallocate};

// Progress callback that notes each change of the whole percentage. Division rounds down: with a
// total of 40960, done 409 gives 0 and 410 gives 1. Repeats are dropped, but a step backwards is
// recorded and would break the comparison with the expected run. The total must not be zero.
Bool RecordPercent(void *data, uint64 done, uint64 total) {
  auto *seen = static_cast<std::vector<int> *>(data);
  int percent = (int)(done * 100 / total);
  if (seen->empty() || seen->back() != percent) {
    seen->push_back(percent);
  }
  return TRUE;
}

// A preallocated disk reads zeros everywhere and owns all its blocks, whether the
// file system reserves them or they are written, and its progress runs through
// every percent from 0 to 100 either way.
TEST_F(CreateTest, PreallocatedDisksReadZerosWithOrWithoutReservation) {
  // One percent of this capacity is about 410 sectors, so progress has to be reported in steps
  // fine enough that none jumps over a whole percent.
  const uint64 capacity = 40960; // 20 MB
  std::vector<int> everyPercent;
  for (int p = 0; p <= 100; p++) {
    everyPercent.push_back(p);
  }
  for (Bool reserve : {TRUE, FALSE}) {
    SCOPED_TRACE(reserve ? "reserved" : "written");
    std::string sub = Path(reserve ? "reserved" : "written");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string disk = sub + "/vm.qdsk";
    std::string flat = sub + "/vm-flat.qdsk";
    // The counter is shared by both rounds and starts again for each.
    refusedAllocations = 0;
    if (!reserve) {
      FileIO_SetPositionedCalls(&noFallocate);
    }
    std::vector<int> seen;
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
    p.createType = DISKLIB_CREATETYPE_MONOLITHICFLAT;
    p.fileName = const_cast<char *>(disk.c_str());
    p.capacity = capacity;
    p.allocate = TRUE;
    DiskLibError err = DiskLib_Create(&p, RecordPercent, &seen);
    // The real calls are put back before the result is asserted, so a failed create does not leave
    // the refusing table in place for later tests.
    FileIO_SetPositionedCalls(nullptr);
    ASSERT_EQ(err, 0u);
    // One refusal is enough: the create must switch to writing and not ask again for later parts
    // of the file.
    EXPECT_EQ(refusedAllocations, reserve ? 0 : 1);
    EXPECT_EQ(seen, everyPercent);
    struct stat st;
    ASSERT_EQ(stat(flat.c_str(), &st), 0);
    EXPECT_EQ((uint64)st.st_size, capacity * 512);
    EXPECT_GE((uint64)st.st_blocks * 512, capacity * 512);
    EXPECT_EQ(Read(flat), std::string(capacity * 512, '\0'));
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
    // Filled with 0xEE so that bytes the read never delivers do not pass for zeros.
    std::vector<uint8> buf(capacity * 512, 0xEE);
    EXPECT_EQ(DiskLib_Read(h, 0, capacity, buf.data(), nullptr, nullptr), 0u);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), (long)buf.size());
    EXPECT_EQ(DiskLib_Close(h), 0u);
  }
}

// ----- Encrypted disks -----

// The files of dir whose names start with stem.
std::vector<std::string> FilesOf(const std::string &dir, const std::string &stem) {
  // Matches by prefix and returns full paths. When stems are used to count files, none may be the
  // beginning of another, or their files would be mixed; a name shorter than the stem never
  // matches.
  std::vector<std::string> out;
  for (const std::string &name : testDisk::NamesIn(dir)) {
    if (name.compare(0, stem.size(), stem) == 0) {
      out.push_back(dir + "/" + name);
    }
  }
  return out;
}

// Plaintext that is easy to find in a file: a marker every 64 bytes.
std::vector<uint8> Marked(size_t sectors, uint8 seed) {
  // The marker is 16 characters long and its closing NUL is not used. The other 48 bytes of each
  // 64 follow i * 31 + seed modulo 256, so byte 16 with seed 1 is 497 - 256 = 241. The pattern
  // repeats every 256 bytes, which makes all sectors of one buffer equal; the seed is what sets
  // two buffers apart.
  const char marker[] = "PLAINTEXT-MARKER";
  std::vector<uint8> b(sectors * 512);
  for (size_t i = 0; i < b.size(); i++) {
    b[i] = i % 64 < 16 ? (uint8)marker[i % 64] : (uint8)(i * 31 + seed);
  }
  return b;
}

class EncryptedCreateTest : public CreateTest {
 protected:
  // Clears the handle first, because the tests reuse one variable and a failed open must not leave
  // an older, closed handle in it.
  DiskLibError OpenWith(const std::string &path, KeySafeUserKeyList *keys, DiskHandle **h) {
    *h = nullptr;
    return DiskLib_Open(path.c_str(), 0, keys, h);
  }
};

// Takes each disk type through create, refused opens, writes, reads and a scan of the raw files.
// Split size 2048 and capacity 4096 give the split types two extents, hence three files with the
// descriptor.
TEST_F(EncryptedCreateTest, DisksOpenOnlyWithTheirKeysAndNoFileHoldsThePlaintext) {
  DiskLibSettings *settings = DiskLib_GetSettings();
  settings->twoGBSparseExtentSize = 2048;
  settings->twoGBFlatExtentSize = 2048;
  const uint64 capacity = 4096;
  struct Case {
    const char *stem;
    uint32 type;
    Bool allocate;
    Bool embedded;
    size_t files;
  };
  const Case cases[] = {
      {"growable", DISKLIB_CREATETYPE_MONOLITHICSPARSE, FALSE, TRUE, 1},
      {"growsplit", DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, FALSE, FALSE, 3},
      {"prealloc", DISKLIB_CREATETYPE_MONOLITHICFLAT, TRUE, FALSE, 2},
      {"presplit", DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT, TRUE, FALSE, 3},
  };
  testDisk::UserKeys mine;
  testDisk::UserKeys other;
  const std::vector<uint8> head = Marked(8, 1);
  const std::vector<uint8> across = Marked(16, 2); // over the split at 2048
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stem);
    std::string disk = Path(std::string(c.stem) + ".qdsk");
    ASSERT_EQ(CreateEncrypted(disk, c.type, capacity, mine.get(), c.allocate), 0u);
    EXPECT_EQ(FilesOf(dir_, c.stem).size(), c.files);
    std::string text = Descriptor(disk, c.embedded);
    EXPECT_NE(text.find("version=2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("keyID="), std::string::npos);
    EXPECT_NE(text.find("encryptionKeys=\""), std::string::npos);

    DiskHandle *h = nullptr;
    // A missing list and a list with the wrong keys must give the same code, NEEDKEY.
    EXPECT_EQ(DISKLIB_ERRCODE(OpenWith(disk, nullptr, &h)), (uint32)DISKLIBERR_NEEDKEY);
    EXPECT_EQ(DISKLIB_ERRCODE(OpenWith(disk, other.get(), &h)), (uint32)DISKLIBERR_NEEDKEY);
    ASSERT_EQ(OpenWith(disk, mine.get(), &h), 0u);
    ASSERT_NE(DiskLib_GetCipher(h), nullptr);
    EXPECT_STREQ(CryptoCipher_GetName(DiskLib_GetCipher(h)), "AES-128");
    EXPECT_NE(DiskLib_GetKeyId(h), 0u);
    ASSERT_EQ(DiskLib_Write(h, 0, 8, head.data(), nullptr, nullptr), 0u);
    // Covers sectors 2040 to 2055, eight on each side of the split, so a single write has to be
    // divided between two extents.
    ASSERT_EQ(DiskLib_Write(h, 2040, 16, across.data(), nullptr, nullptr), 0u);
    ASSERT_EQ(DiskLib_Close(h), 0u);

    // Read back with the data cache and without it.
    for (uint64 cache : {settings->dataCacheMaxSize, (uint64)0}) {
      SCOPED_TRACE(cache);
      // The cache size is changed just around the open, so the test relies on the open picking it
      // up; afterwards the setting is back at its former value.
      uint64 saved = settings->dataCacheMaxSize;
      settings->dataCacheMaxSize = cache;
      ASSERT_EQ(OpenWith(disk, mine.get(), &h), 0u);
      settings->dataCacheMaxSize = saved;
      std::vector<uint8> all(capacity * 512, 0xEE);
      ASSERT_EQ(DiskLib_Read(h, 0, capacity, all.data(), nullptr, nullptr), 0u);
      // Sectors that were never written must decrypt to zeros, both in sparse extents that hold no
      // data for them and in preallocated ones.
      std::vector<uint8> want(capacity * 512, 0);
      std::copy(head.begin(), head.end(), want.begin());
      std::copy(across.begin(), across.end(), want.begin() + 2040 * 512);
      EXPECT_TRUE(all == want);
      // A read of a few sectors in the middle of a written run, twice (the
      // second from the cache when there is one).
      for (int i = 0; i < 2; i++) {
        std::vector<uint8> part(3 * 512);
        ASSERT_EQ(DiskLib_Read(h, 2046, 3, part.data(), nullptr, nullptr), 0u);
        // Sectors 2046 to 2048 begin six sectors into the run written at 2040, and they cross the
        // split as well.
        EXPECT_TRUE(std::equal(part.begin(), part.end(), across.begin() + 6 * 512));
      }
      ASSERT_EQ(DiskLib_Close(h), 0u);
    }

    for (const std::string &f : FilesOf(dir_, c.stem)) {
      SCOPED_TRACE(f);
      std::string bytes = Read(f);
      EXPECT_EQ(bytes.find("PLAINTEXT-MARKER"), std::string::npos);
      // The descriptor is text and has no fixed size, so it is left out. The extents share the
      // capacity evenly: 2097152 bytes in one file or 1048576 in each of two.
      if (c.allocate && f != disk) {
        // Preallocated extents are filled with encrypted zeros, not zeros.
        EXPECT_EQ(bytes.size(), capacity * 512 / (c.files - 1));
        EXPECT_EQ(bytes.find(std::string(512, '\0')), std::string::npos);
      }
    }
  }
}

// Compares raw sectors with what testDisk::OpensslSector computes from the same key, IV base and
// sector number. The number that counts is the sector's place on the whole disk, not in its file:
// with a split at 1024, disk sector 1030 is sector 6 of the second file.
TEST_F(EncryptedCreateTest, PreallocatedSectorsAreTheOpensslToolsCiphertextOfTheirDiskPlace) {
  DiskLib_GetSettings()->twoGBFlatExtentSize = 1024;
  std::string disk = Path("oracle.qdsk");
  testDisk::UserKeys keys;
  ASSERT_EQ(CreateEncrypted(disk, DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT, 2048, keys.get(), TRUE),
            0u);
  DiskHandle *h = nullptr;
  ASSERT_EQ(OpenWith(disk, keys.get(), &h), 0u);
  const std::vector<uint8> data = Marked(2, 9);
  ASSERT_EQ(DiskLib_Write(h, 3, 2, data.data(), nullptr, nullptr), 0u);
  ASSERT_EQ(DiskLib_Write(h, 1030, 1, data.data(), nullptr, nullptr), 0u);
  // The key is taken from the open handle's first link. Key and IV are turned into strings of
  // their own before the close, so nothing below depends on the handle's memory.
  DataKey *key = h->chain->links->link->dataKey;
  ASSERT_NE(key, nullptr);
  const uint8 *keyBytes = nullptr;
  uint32 keyLength = 0;
  CryptoKey_GetKeyData(key->key, &keyBytes, &keyLength);
  std::string keyHex = qtest::ToHex(keyBytes, keyLength);
  std::string ivHex = qtest::ToHex(key->ivBase, key->ivBaseLength);
  ASSERT_EQ(DiskLib_Close(h), 0u);

  std::string first = Read(Path("oracle-f001.qdsk"));
  std::string second = Read(Path("oracle-f002.qdsk"));
  std::vector<uint8> zeros(512, 0);
  // Both sectors hold the same bytes, since Marked repeats within a sector. Their expected
  // ciphertexts are computed from different sector numbers.
  std::vector<uint8> s3(data.begin(), data.begin() + 512);
  std::vector<uint8> s4(data.begin() + 512, data.end());
  struct Case {
    const char *what;
    const std::string *file;
    uint64 fileSector;
    uint64 diskSector;
    const std::vector<uint8> *plain;
  };
  const Case cases[] = {
      {"unwritten first sector", &first, 0, 0, &zeros},
      {"written", &first, 3, 3, &s3},
      {"written, next", &first, 4, 4, &s4},
      {"unwritten last of the first file", &first, 1023, 1023, &zeros},
      {"unwritten first of the second file", &second, 0, 1024, &zeros},
      {"written in the second file", &second, 6, 1030, &s3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8> onDisk(c.file->begin() + c.fileSector * 512,
                              c.file->begin() + (c.fileSector + 1) * 512);
    EXPECT_EQ(onDisk, testDisk::OpensslSector(dir_, keyHex, ivHex, c.diskSector, *c.plain));
  }
}

// Covers encryption requests that cannot be met: no key list, an empty one, and a disk type that
// cannot store keys. Afterwards it shows that without the encrypt flag a key list has no effect.
TEST_F(EncryptedCreateTest, RefusalsCreateNoFile) {
  testDisk::UserKeys keys;
  KeySafeUserKeyList *empty = nullptr;
  ASSERT_EQ(KeySafeUserKeyList_Create(&empty), 0);
  struct Case {
    const char *what;
    uint32 type;
    KeySafeUserKeyList *keys;
    uint32 code;
  };
  const Case cases[] = {
      {"no user keys", DISKLIB_CREATETYPE_MONOLITHICFLAT, nullptr, DISKLIBERR_NOKEY},
      {"an empty list", DISKLIB_CREATETYPE_MONOLITHICSPARSE, empty, DISKLIBERR_NOKEY},
      {"legacy sparse has nowhere to keep keys", DISKLIB_CREATETYPE_LEGACYSPARSE, keys.get(),
       DISKLIBERR_NOTNORMAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string disk = Path("refused.dsk");
    DiskLibCryptoParams crypto = {};
    crypto.encrypt = TRUE;
    crypto.userKeys = c.keys;
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_IDE;
    p.createType = c.type;
    p.fileName = const_cast<char *>(disk.c_str());
    p.capacity = 8192;
    p.grainSize = 128;
    p.cryptoParams = &crypto;
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Create(&p, nullptr, nullptr)), c.code);
    // Searching by stem also finds extents such as a "refused-flat" file, which a check of the
    // disk's own path would miss.
    EXPECT_TRUE(FilesOf(dir_, "refused").empty());
  }
  // The same parameters without the encrypt flag make a plain disk.
  DiskLibCryptoParams plain = {};
  plain.userKeys = keys.get();
  DiskLibCreateParam p = {};
  std::string disk = Path("plain.qdsk");
  p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
  p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
  p.fileName = const_cast<char *>(disk.c_str());
  p.capacity = 2048;
  p.grainSize = 128;
  p.cryptoParams = &plain;
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
  DiskHandle *h = nullptr;
  // Opening without keys and finding no cipher together prove that the supplied key list was
  // ignored.
  ASSERT_EQ(OpenWith(disk, nullptr, &h), 0u);
  EXPECT_EQ(DiskLib_GetCipher(h), nullptr);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  KeySafeUserKeyList_Destroy(empty);
}

// The cipher is looked up by the name in defaultCipher when the parameters are created, so a
// changed setting takes effect on the next call. An unknown name gives null and not some other
// cipher.
TEST_F(EncryptedCreateTest, CryptoParamsTakeTheSettingsCipher) {
  DiskLibCryptoParams *p = DiskLib_CreateCryptoParams(TRUE);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->encrypt);
  EXPECT_STREQ(CryptoCipher_GetName(p->cipher), "AES-128");
  EXPECT_EQ(p->userKeys, nullptr);
  testDisk::UserKeys keys;
  DiskLib_SetCryptoParamsKeySafe(p, keys.get());
  // The parameters hold the caller's own list pointer, not a copy, so the list has to live as long
  // as they use it.
  EXPECT_EQ(p->userKeys, keys.get());
  DiskLib_FreeCryptoParams(p);
  DiskLibSettings *s = DiskLib_GetSettings();
  s->defaultCipher = "AES-256";
  p = DiskLib_CreateCryptoParams(FALSE);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->encrypt);
  EXPECT_STREQ(CryptoCipher_GetName(p->cipher), "AES-256");
  DiskLib_FreeCryptoParams(p);
  s->defaultCipher = "ROT13";
  EXPECT_EQ(DiskLib_CreateCryptoParams(TRUE), nullptr);
}

} // namespace
