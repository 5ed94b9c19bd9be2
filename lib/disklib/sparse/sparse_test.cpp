/*
 * Tests sparse extents at two levels. SparseFormat calls the sparseExtentOps table directly and
 * compares the bytes in the file with worked-out sector numbers; SparseIO goes through DiskLib
 * handles and compares every read with Model, which mirrors the writes and counts sectors never
 * written as zeros. Several tests change the shared settings from DiskLib_GetSettings, which has
 * to happen before the create or open that should see them. Tables and headers are mostly
 * inspected after the handle is closed, because delayed tables may until then exist only in
 * memory.
 */
#include "lib/disklib/sparse/sparse.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/disklib/sparse/sparseTestDisk.h"
#include "lib/file/fileIOInt.h"

namespace {

using sparseTest::Fill;
using sparseTest::Model;
using sparseTest::SparseDiskTest;

class SparseFormat : public SparseDiskTest {
 protected:
  // The returned parameter points into file_, so it stays valid only until the next call of
  // NewParam or the end of the fixture. Finish with one parameter before asking for another.
  DiskLibExtentCreateParam NewParam(const std::string &file, uint64 length, uint64 grain,
                                    uint64 desc) {
    file_ = file;
    DiskLibExtentCreateParam p = {};
    p.backingFile = const_cast<char *>(file_.c_str());
    p.perm = DISKLIB_ACCESS_RW;
    p.length = length;
    p.type = EXTENT_TYPE_SPARSE;
    p.grainSize = grain;
    p.embeddedDescSize = desc;
    // Type 1 selects the hosted format with the KDMV header. The legacy test overrides it with 2
    // and must then supply legacyMagic as well.
    p.sparseLegacyType = 1;
    return p;
  }
  std::string file_;
};

TEST_F(SparseFormat, NewHostedExtentsAreLaidOutExactly) {
  struct Case {
    uint64 capacity, grain, desc;
    Bool redundant;
    uint64 numGDEs, rgdOffset, gdOffset, overHead;
  };
  // First row traced: a table of 512 entries with 128-sector grains covers 65536 sectors, so
  // 16777216 sectors need 256 tables. The directory takes 2 sectors and the tables 256 * 4,
  // together 1026. The redundant copy starts after header and descriptor at 1 + 20 = 21, the
  // primary at 21 + 1026 = 1047, and the end, 2073, is rounded up to a whole grain: 17 * 128 =
  // 2176.
  const Case cases[] = {
      {16777216, 128, 20, TRUE, 256, 21, 1047, 2176},
      {16777216, 128, 20, FALSE, 256, 21, 1047, 2176},
      {1000, 8, 0, TRUE, 1, 1, 6, 16},
      {0x3FF800, 128, 0, TRUE, 64, 1, 1 + 1 + 64 * 4, 640},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + (c.redundant ? " redundant" : " single"));
    // The create parameter has no field set for redundancy here, so the setting has to be in place
    // before create runs.
    DiskLib_GetSettings()->redundantGrainMetadata = c.redundant;
    std::string file = Path("n" + std::to_string(c.capacity) + (c.redundant ? "r" : "s"));
    DiskLibExtentCreateParam p = NewParam(file, c.capacity, c.grain, c.desc);
    ASSERT_EQ(sparseExtentOps.validateCreateParam(&p), 0u);
    ASSERT_EQ(sparseExtentOps.create(&p, nullptr, 0, nullptr), 0u);
    SparseExtentHeader h = Header(file);
    std::string raw = Read(file);
    EXPECT_EQ(raw.substr(0, 4), "KDMV");
    // The unary plus hands the macro a temporary copy of the field, which also works if the header
    // struct is packed and its fields cannot be bound to a reference.
    EXPECT_EQ(+h.version, 1u);
    // The setting changes only the bit of value 2; both areas are still laid out, as the offsets
    // below show.
    EXPECT_EQ(+h.flags, c.redundant ? 3u : 1u);
    EXPECT_EQ(+h.capacity, c.capacity);
    EXPECT_EQ(+h.grainSize, c.grain);
    EXPECT_EQ(+h.descriptorOffset, c.desc != 0 ? 1u : 0u);
    EXPECT_EQ(+h.descriptorSize, c.desc);
    EXPECT_EQ(+h.numGTEsPerGT, 512u);
    EXPECT_EQ(+h.rgdOffset, c.rgdOffset);
    EXPECT_EQ(+h.gdOffset, c.gdOffset);
    EXPECT_EQ(+h.overHead, c.overHead);
    // The explicit length is needed because the literal begins with a zero byte, where the
    // constructor without a length would stop.
    EXPECT_EQ(raw.substr(72, 5), std::string("\0\n \r\n", 5));
    // 77 + 435 = 512, so this covers the header sector to its end.
    EXPECT_EQ(raw.substr(77, 435), std::string(435, '\0'));
    EXPECT_EQ(raw.size(), c.overHead * 512);
    uint64 gdSectors = (c.numGDEs * 4 + 511) / 512;
    // Both areas are written whatever the setting; the tables start empty.
    for (uint64 base : {c.rgdOffset, c.gdOffset}) {
      std::vector<uint32> dir = Words(file, base, (uint32)c.numGDEs);
      for (uint64 i = 0; i < c.numGDEs; i++) {
        // A table of 512 four-byte entries fills 4 sectors, hence the step of 4. In the first row
        // the copy's tables start at 21 + 2 = 23 and the last at 23 + 255 * 4 = 1043, ending just
        // before the primary directory at 1047.
        ASSERT_EQ(dir[i], base + gdSectors + i * 4) << i;
      }
      std::string tables = raw.substr((base + gdSectors) * 512, c.numGDEs * 2048);
      EXPECT_EQ(tables.find_first_not_of('\0'), std::string::npos);
    }
    // The answer is 1 even for the rows without an embedded descriptor, although their header
    // field holds 0.
    EXPECT_EQ(sparseExtentOps.getDescriptorOffset(&p), 1u);
  }
}

TEST_F(SparseFormat, NewLegacyExtentsAreLaidOutExactly) {
  DiskLibLegacyMagic m = {};
  m.isRoot = TRUE;
  strcpy(m.driveType, "scsi");
  m.generation = 77;
  m.totalCylinders = 200;
  m.totalHeads = 16;
  m.totalSectors = 64;
  // Agrees with the geometry above: 200 * 16 * 64 = 204800.
  m.totalCapacity = 204800;
  m.numDisks = 1;
  DiskLibExtentCreateParam p = NewParam(Path("old.dsk"), 204800, 16, 0);
  p.sparseLegacyType = 2;
  p.legacyMagic = &m;
  ASSERT_EQ(sparseExtentOps.validateCreateParam(&p), 0u);
  ASSERT_EQ(sparseExtentOps.create(&p, nullptr, 0, nullptr), 0u);
  LegacySparseHeader h = LegacyHeader(Path("old.dsk"));
  EXPECT_EQ(Read(Path("old.dsk")).substr(0, 4), "COWD");
  // Tables lie 4 sectors apart, room for 512 entries; with 16-sector grains one table covers 8192
  // sectors, and 204800 / 8192 = 25.
  EXPECT_EQ(+h.numRootEntries, 25u);
  // The first table is at sector 5 and 25 tables of 4 sectors follow, so the first free sector is
  // 5 + 100 = 105, which is also the file's length.
  EXPECT_EQ(+h.freeSector, 105u);
  EXPECT_EQ(SizeOf(Path("old.dsk")), 105u * 512);
  EXPECT_EQ(+h.flags, 0x1Bu);
  EXPECT_EQ(+h.generation, 77u);
  EXPECT_EQ(+h.savedGeneration, 77u);
  EXPECT_EQ(+h.totalCapacity, 204800u);
  EXPECT_EQ(+h.totalCylinders, 200u);
  std::vector<uint32> gd = Words(Path("old.dsk"), 4, 25);
  EXPECT_EQ(gd[0], 5u);
  EXPECT_EQ(gd[24], 5u + 24 * 4);
  EXPECT_EQ(sparseExtentOps.getDescriptorOffset(&p), 5u);
}

TEST_F(SparseFormat, CreateRequestsAreChecked) {
  DiskLibLegacyMagic m = {};
  struct Case {
    const char *what;
    uint64 length, grain;
    uint32 legacyType;
    Bool magic, dynamic;
  };
  // Every row must be refused for the reason in its label. Grain 8 is accepted in the layout test,
  // so 4 probes below that size, while 24 is large enough but no power of two.
  const Case bad[] = {
      {"grain 4", 2048, 4, 1, FALSE, FALSE},
      {"grain 24", 2048, 24, 1, FALSE, FALSE},
      {"new with a legacy header", 2048, 128, 1, TRUE, FALSE},
      {"legacy without one", 2048, 128, 2, FALSE, FALSE},
      {"dynamic tables", 2048, 128, 1, FALSE, TRUE},
      {"2^32 sectors", 1ull << 32, 128, 1, FALSE, FALSE},
      {"no type", 2048, 128, 0, FALSE, FALSE},
  };
  for (const Case &c : bad) {
    SCOPED_TRACE(c.what);
    DiskLibExtentCreateParam p = NewParam(Path("v"), c.length, c.grain, 0);
    p.sparseLegacyType = c.legacyType;
    p.legacyMagic = c.magic ? &m : nullptr;
    p.dynamicAllocGT = c.dynamic;
    // Errors can carry a second part, such as an I/O status, so only the library's own code is
    // compared.
    EXPECT_EQ(DISKLIB_ERRCODE(sparseExtentOps.validateCreateParam(&p)), DISKLIBERR_INVAL);
  }
  DiskLibExtentCreateParam p = NewParam(Path("v.qdsk"), 4194304, 128, 0);
  DiskLibSpaceNeeded *list = nullptr;
  Bool fits = FALSE;
  sparseExtentOps.getSpaceNeeded(&p, &list, &fits);
  EXPECT_TRUE(fits); // this file system takes large files
  if (list != nullptr) {
    // 4194304 / 65536 = 64 tables: one directory sector and 256 table sectors, twice, plus the
    // header make 515, rounded up to 5 grains of 128 = 640. No grain counts, since data is
    // allocated only when written.
    EXPECT_EQ(list->sectors, 640u); // the metadata only
  }
  DiskLib_FreeSpaceNeeded(list);

  for (const char *dir : {"", "/elsewhere"}) {
    // A file inside the given folder is named relative to it; for another folder the line keeps
    // the full path. The caller frees the line.
    char *line = sparseExtentOps.makeDescriptorLine(&p, dir[0] != '\0' ? dir : dir_.c_str());
    EXPECT_STREQ(line, dir[0] != '\0' ? ("SPARSE \"" + Path("v.qdsk") + "\"\n").c_str()
                                      : "SPARSE \"v.qdsk\"\n");
    free(line);
  }
}

TEST_F(SparseFormat, OpenRefusesWhatIsNoUsableExtent) {
  DiskLibExtentCreateParam p = NewParam(Path("good"), 2048, 128, 0);
  ASSERT_EQ(sparseExtentOps.create(&p, nullptr, 0, nullptr), 0u);
  Write(Path("text"), "hello, not a disk");
  struct Case {
    const char *what;
    const char *spec;
    uint32 version; // written into "good" first; 0 leaves it
    uint32 code;
  };
  // The rows share one file and run in order, so a version written by one row stays for the later
  // ones. A row added at the end that expects "good" to open must set the version itself.
  const Case cases[] = {
      {"no quotes", "good", 0, DISKLIBERR_INVAL},
      {"one quote", "\"good", 0, DISKLIBERR_INVAL},
      {"not a sparse file", "\"text\"", 0, DISKLIBERR_INVALIDDISK},
      {"version 2", "\"good\"", 2, DISKLIBERR_SUCCESS},
      {"version 3", "\"good\"", 3, DISKLIBERR_UNSUPPORTEDDISKVERSION},
      {"a name that leaves the folder", "\"../good\"", 0, DISKLIBERR_INVALIDDISK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.version != 0) {
      SparseExtentHeader h = Header(Path("good"));
      h.version = c.version;
      PutHeader(Path("good"), h);
    }
    DiskExtent *e = nullptr;
    DiskLibError err = sparseExtentOps.open(DISKLIB_OPEN_CONFINED, DISKLIB_ACCESS_RW, c.spec,
                                            dir_.c_str(), sizeof(ExtentNode), 0, 0, nullptr, &e);
    EXPECT_EQ(DISKLIB_ERRCODE(err), c.code);
    // Only a successful open leaves an extent to query and close.
    if (DISKLIB_SUCCEEDED(err)) {
      char *spec = sparseExtentOps.getFileSpec(e);
      EXPECT_STREQ(spec, "\"good\"");
      free(spec);
      EXPECT_EQ(sparseExtentOps.close(e), 0u);
    }
  }
}

// ----- Reading and writing -----

class SparseIO : public SparseDiskTest {
 protected:
  // Uses EXPECT because gtest's fatal assertions need a void function. Callers that go on to use
  // the handle should check it for null themselves.
  DiskHandle *Open(const std::string &disk, uint32 flags = 0) {
    DiskHandle *h = nullptr;
    EXPECT_EQ(DiskLib_Open(disk.c_str(), flags, nullptr, &h), 0u);
    return h;
  }
  static std::vector<uint8> ReadDisk(DiskHandle *h, uint64 start, uint64 n) {
    // The 0xEE filling makes a sector that the read never touched differ from the zeros expected
    // of an unallocated one.
    std::vector<uint8> buf(n * 512, 0xEE);
    EXPECT_EQ(DiskLib_Read(h, start, n, buf.data(), nullptr, nullptr), 0u);
    return buf;
  }
};

TEST_F(SparseIO, RandomWritesReadBackAcrossGrainsTablesExtentsAndReopens) {
  struct Case {
    const char *what;
    uint32 type;
    uint32 gtPolicy, rgtPolicy, maxChanges;
    Bool redundant;
  };
  // The numbers 0 to 3 are the table write policies described by the labels; maxChanges matters
  // only to the row with policy 3.
  const Case cases[] = {
      {"single file, tables written at once", DISKLIB_CREATETYPE_MONOLITHICSPARSE, 0, 0, 5, TRUE},
      {"split, tables written at flushes", DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, 1, 1, 5, TRUE},
      {"single file, on a change of table", DISKLIB_CREATETYPE_MONOLITHICSPARSE, 2, 2, 5, TRUE},
      {"split, after five changes", DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, 3, 3, 5, TRUE},
      {"single file without redundant tables", DISKLIB_CREATETYPE_MONOLITHICSPARSE, 0, 0, 5, FALSE},
  };
  const uint64 capacity = 24576; // lsilogic: whole cylinders
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DiskLibSettings *s = DiskLib_GetSettings();
    s->defaultGTEsPerGT = 16;        // one table covers 2048 sectors
    s->twoGBSparseExtentSize = 5000; // extents end inside grains and tables
    s->redundantGrainMetadata = c.redundant;
    s->gtWritePolicy = c.gtPolicy;
    s->rgtWritePolicy = c.rgtPolicy;
    s->maxChangesBeforeFlush = c.maxChanges;
    std::string disk = Path(std::string("io") + std::to_string(&c - cases) + ".qdsk");
    ASSERT_EQ(Create(disk, c.type, capacity), 0u);
    Model model;
    // A fixed seed per row keeps a failure repeatable while giving the rows different sequences.
    std::mt19937 rng(1234 + (unsigned)(&c - cases));
    DiskHandle *h = Open(disk);
    ASSERT_NE(h, nullptr);
    for (int op = 0; op < 240; op++) {
      uint64 n = 1 + rng() % 300;
      // The largest start is capacity - n - 1, so no request runs past the end. The last sector is
      // therefore not written and must still read as zeros in the full comparisons.
      uint64 start = rng() % (capacity - n);
      std::vector<uint8> data(n * 512);
      Fill(&data, op);
      ASSERT_EQ(DiskLib_Write(h, start, n, data.data(), nullptr, nullptr), 0u) << op;
      model.Write(start, data);
      uint64 rn = 1 + rng() % 600;
      uint64 rs = rng() % (capacity - rn);
      // Under the delaying policies the tables in memory can be newer than those in the file, so
      // this read also shows that lookups see changes not yet written back.
      ASSERT_TRUE(model.Matches(rs, ReadDisk(h, rs, rn))) << "op " << op;
      if (op % 40 == 39) {
        // Mode 0 loads the policies from the same settings again after the flush, so the row's
        // policy stays in force.
        EXPECT_EQ(DiskLib_SetIOMode(h, 0), 0u); // flushes every table
      }
      if (op % 80 == 79) {
        // Comes right after the flush of the same operation, at 79, 159 and 239; the reopened
        // handle has to find the grains through the tables in the file.
        ASSERT_EQ(DiskLib_Close(h), 0u);
        h = Open(disk);
        ASSERT_NE(h, nullptr);
      }
    }
    ASSERT_TRUE(model.Matches(0, ReadDisk(h, 0, capacity)));
    ASSERT_EQ(DiskLib_Close(h), 0u);
    // Closed cleanly, the files hold every table: nothing for a check to find.
    DiskLibCheckInfo *info = nullptr;
    ASSERT_EQ(DiskLib_Check(disk.c_str(), nullptr, &info), 0u);
    EXPECT_FALSE(info->needsRepair);
    DiskLib_FreeCheckInfo(info);
    h = Open(disk, DISKLIB_OPEN_READONLY);
    ASSERT_TRUE(model.Matches(0, ReadDisk(h, 0, capacity)));
    EXPECT_EQ(DiskLib_Close(h), 0u);
  }
}

TEST_F(SparseIO, UncleanShutdownMarksTheFileWhileItIsOpenForWriting) {
  std::string disk = Path("u.qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 4096), 0u);
  EXPECT_EQ(+Header(disk).uncleanShutdown, 0u);
  DiskHandle *ro = Open(disk, DISKLIB_OPEN_READONLY);
  // A read-only open must not touch the header, so the mark still reads 0 while this handle is
  // open.
  EXPECT_EQ(+Header(disk).uncleanShutdown, 0u);
  EXPECT_EQ(DiskLib_Close(ro), 0u);
  DiskHandle *h = Open(disk);
  EXPECT_EQ(+Header(disk).uncleanShutdown, 1u);
  std::vector<uint8> data(512 * 3);
  Fill(&data, 1);
  // Sector 130 lies in grain 130 / 128 = 1, which is why entry 1 is filled below and entry 0 stays
  // zero.
  EXPECT_EQ(DiskLib_Write(h, 130, 3, data.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(+Header(disk).uncleanShutdown, 1u);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(+Header(disk).uncleanShutdown, 0u);
  // The grain went to the end of the file: one grain past the metadata.
  SparseExtentHeader hd = Header(disk);
  EXPECT_EQ(SizeOf(disk), (hd.overHead + 128) * 512);
  // The disk needs a single table, so its directory fits in one sector and the table starts in the
  // next.
  std::vector<uint32> gt = Words(disk, hd.gdOffset + 1, 2);
  EXPECT_EQ(gt[0], 0u);
  EXPECT_EQ(gt[1], +hd.overHead);
  EXPECT_EQ(Words(disk, hd.rgdOffset + 1, 2), gt);
}

TEST_F(SparseIO, RedundantTablesFollowTheSettingAtEveryReadWriteOpen) {
  std::string disk = Path("r.qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 8192), 0u);
  DiskHandle *h = Open(disk);
  std::vector<uint8> data(512 * 300);
  Fill(&data, 9);
  EXPECT_EQ(DiskLib_Write(h, 100, 300, data.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  SparseExtentHeader hd = Header(disk);
  // The table follows its one-sector directory, in the primary area as well as in the redundant
  // one.
  auto tables = [&](uint64 base) { return Words(disk, base + 1, 512); };
  std::vector<uint32> gt = tables(hd.gdOffset);
  ASSERT_NE(gt[1], 0u);
  struct Step {
    Bool setting;
    uint32 openFlags;
    Bool flagAfter;
    Bool copyAfter; // the RGT holds the GT (else zeros)
  };
  // The steps build on each other: each finds the flag and the copy as the step before left them.
  // The third, for example, shows a read-only open leaving redundancy off although the setting
  // asks for it.
  const Step steps[] = {
      {FALSE, DISKLIB_OPEN_READONLY, TRUE, TRUE}, // a read-only open changes nothing
      {FALSE, 0, FALSE, FALSE},
      {TRUE, DISKLIB_OPEN_READONLY, FALSE, FALSE},
      {TRUE, 0, TRUE, TRUE},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(std::to_string(s.setting) + "/" + std::to_string(s.openFlags));
    DiskLib_GetSettings()->redundantGrainMetadata = s.setting;
    DiskHandle *o = Open(disk, s.openFlags);
    ASSERT_NE(o, nullptr);
    // The write began at sector 100, so the first 100 sectors must match an empty model, that is,
    // read as zeros.
    EXPECT_TRUE(sparseTest::Model().Matches(0, ReadDisk(o, 0, 100)));
    EXPECT_EQ(DiskLib_Close(o), 0u);
    EXPECT_EQ((Header(disk).flags & SPARSEFLAG_USE_REDUNDANT) != 0, (bool)s.flagAfter);
    std::vector<uint32> rgt = tables(hd.rgdOffset);
    // Turning redundancy off clears the copy instead of leaving old entries in it, and turning it
    // on fills the copy again from the primary table.
    EXPECT_EQ(rgt, s.copyAfter ? gt : std::vector<uint32>(512, 0));
  }
  // Without redundancy a new grain leaves the RGTs alone.
  DiskLib_GetSettings()->redundantGrainMetadata = FALSE;
  // The last step left redundancy on, so this open clears the copy before the write allocates a
  // grain.
  h = Open(disk);
  EXPECT_EQ(DiskLib_Write(h, 5000, 1, data.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(Words(disk, hd.rgdOffset + 1, 512), std::vector<uint32>(512, 0));
  EXPECT_NE(Words(disk, hd.gdOffset + 1, 512)[5000 / 128], 0u);
}

TEST_F(SparseIO, LegacyFilesWithoutATableGetOneAtTheirFirstWrite) {
  std::string disk = Path("old.dsk");
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_IDE;
  p.createType = DISKLIB_CREATETYPE_LEGACYSPARSE;
  p.fileName = const_cast<char *>(disk.c_str());
  p.capacity = 204800;
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
  // Older programs left tables out of the directory until they were needed.
  LegacySparseHeader lh = LegacyHeader(disk);
  // Byte 4 of the directory is entry 1, the one for the sectors from 65536 on that the test then
  // uses.
  PutWord(disk, lh.rootOffset * 512ull + 4, 0);
  // Taken after the entry is cleared and before the open, so it is the sector at which an appended
  // table must start.
  uint64 end = SizeOf(disk) / 512;
  Model model;
  std::vector<uint8> data(300 * 512);
  Fill(&data, 3);
  DiskHandle *h = Open(disk);
  ASSERT_NE(h, nullptr);
  // A missing table has to read as zeros and not as an error.
  EXPECT_TRUE(model.Matches(65536, ReadDisk(h, 65536, 600)));
  ASSERT_EQ(DiskLib_Write(h, 65536 + 10, 300, data.data(), nullptr, nullptr), 0u);
  model.Write(65536 + 10, data);
  EXPECT_TRUE(model.Matches(65536, ReadDisk(h, 65536, 600)));
  ASSERT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(Words(disk, lh.rootOffset, 2)[1], end); // appended at the file's end
  // The header's free sector must move along with the appended table and grains, or later
  // allocations would start from a stale position.
  EXPECT_EQ(+LegacyHeader(disk).freeSector * 512ull, SizeOf(disk));
  h = Open(disk);
  ASSERT_NE(h, nullptr);
  // The smaller of the two sizes keeps the read inside the disk even if create, which got p by
  // pointer, lowered its capacity.
  EXPECT_TRUE(model.Matches(0, ReadDisk(h, 0, 204800 < p.capacity ? 204800 : p.capacity)));
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

int readTransfers = 0;
// Counts a transfer and passes it on unchanged, so the data read is real. One call counts once,
// however many buffers it scatters into.
ssize_t CountingPreadv(int fd, const struct iovec *iov, int count, off_t offset) {
  readTransfers++;
  return FileIO_RealPositionedCalls()->preadv(fd, iov, count, offset);
}
const FileIOPositionedCalls countingReads = {CountingPreadv, FileIO_RealPositionedCalls()->pwritev,
                                             FileIO_RealPositionedCalls()->fallocate};

struct ReadDone {
  Bool done;
  DiskLibError status;
  // May run before DiskLib_Read returns, which is why the test looks at done before it waits. The
  // ReadDone object has to outlive the request.
  static void Fn(void *data, DiskLibError status) {
    ReadDone *d = static_cast<ReadDone *>(data);
    d->done = TRUE;
    d->status = status;
  }
};

// A read of sectors that lie back to back in the file reaches it as one transfer,
// waited for or not, and every read gives what was written: across grains in file
// order, across a hole and across grains the file holds in another order.
TEST_F(SparseIO, ReadsOfGrainsBackToBackTakeOneTransfer) {
  const uint64 g = 128;
  struct Case {
    const char *what;
    uint64 start, n;
    int transfers;
  };
  // The fourth row spans sectors 448 to 703: the end of grain 3, the hole at grain 4 and the start
  // of grain 5. The hole needs no transfer, which leaves 2. In the last row grain 6 was written
  // first and lies before 5 in the file, so the two cannot be joined.
  const Case cases[] = {
      {"inside one grain", 10, 8, 1},
      {"four grains in file order", 0, 4 * g, 1},
      {"the end of one grain and the start of the next", 100, 100, 1},
      {"a grain, a hole and a grain", 3 * g + 64, 2 * g, 2},
      {"two grains in the other order in the file", 5 * g, 2 * g, 2},
  };
  // With the data cache on, repeated reads could be answered from memory and the counts would fall
  // short.
  DiskLib_GetSettings()->dataCacheMaxSize = 0; // the chain's own reads
  std::string disk = Path("order.qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 16 * g), 0u);
  DiskHandle *h = Open(disk);
  ASSERT_NE(h, nullptr);
  Model model;
  // Grains 0 to 3 one after the other, then 6 before 5; 4 stays a hole.
  for (uint64 grain : {0, 1, 2, 3, 6, 5}) {
    std::vector<uint8> data(g * 512);
    Fill(&data, (int)grain);
    ASSERT_EQ(DiskLib_Write(h, grain * g, g, data.data(), nullptr, nullptr), 0u);
    model.Write(grain * g, data);
  }
  // Loading a table would itself count as a transfer, so the whole disk is read once before the
  // counting calls are installed.
  ASSERT_TRUE(model.Matches(0, ReadDisk(h, 0, 16 * g))); // every table in memory
  FileIO_SetPositionedCalls(&countingReads);
  for (const Case &c : cases) {
    for (Bool wait : {TRUE, FALSE}) {
      SCOPED_TRACE(std::string(c.what) + (wait ? ", waited for" : ", with a callback"));
      std::vector<uint8> buf(c.n * 512, 0xEE);
      readTransfers = 0;
      if (wait) {
        EXPECT_EQ(DiskLib_Read(h, c.start, c.n, buf.data(), nullptr, nullptr), 0u);
      } else {
        ReadDone done = {FALSE, DISKLIBERR_SUCCESS};
        DiskLib_Read(h, c.start, c.n, buf.data(), ReadDone::Fn, &done);
        if (!done.done) {
          DiskLib_Wait(h);
        }
        EXPECT_TRUE(done.done);
        EXPECT_EQ(done.status, 0u);
      }
      EXPECT_EQ(readTransfers, c.transfers);
      EXPECT_TRUE(model.Matches(c.start, buf));
    }
  }
  FileIO_SetPositionedCalls(nullptr);
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(SparseIO, ChildWritesCopyTheRestOfTheGrainFromTheParent) {
  std::string parent = Path("p.qdsk");
  std::string child = Path("c.qdsk");
  ASSERT_EQ(Create(parent, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 2048), 0u);
  ASSERT_EQ(Create(child, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 2048), 0u);
  std::vector<uint8> base(2048 * 512);
  Fill(&base, 100);
  DiskHandle *h = Open(parent);
  ASSERT_EQ(DiskLib_Write(h, 0, 2048, base.data(), nullptr, nullptr), 0u);
  // Read after the write, so that the child records the id the parent ends up with even if writing
  // changed it.
  uint32 parentCID = DiskLib_GetCID(h);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  // Taken once the parent is closed; the comparison at the end shows that no write to the child
  // reached this file.
  std::string parentBytes = Read(parent);
  h = Open(child, DISKLIB_OPEN_INFO_ONLY);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  info->parentCID = parentCID;
  info->parentFileNameHint = strdup("p.qdsk");
  ASSERT_EQ(DiskLib_SetInfo(h, info), 0u);
  DiskLib_FreeInfo(info);
  ASSERT_EQ(DiskLib_Close(h), 0u);

  Model model;
  model.Write(0, base);
  struct Case {
    const char *what;
    uint64 start, count;
  };
  // With 128-sector grains, the second row writes 132 to 195 in the grain from 128 to 255, so 4
  // sectors before and 60 after must come from the parent. The fourth touches the grains from 384
  // and 512, each only in part.
  const Case cases[] = {
      {"short write inside a grain: one read of the grain", 4, 8},
      {"long write inside a grain: head and tail read apart", 132, 64},
      {"a whole grain: nothing read", 256, 128},
      {"over two grains", 500, 100},
      {"the last sector", 2047, 1},
  };
  h = Open(child, DISKLIB_OPEN_PARENTS);
  ASSERT_NE(h, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8> data(c.count * 512);
    Fill(&data, c.start);
    ASSERT_EQ(DiskLib_Write(h, c.start, c.count, data.data(), nullptr, nullptr), 0u);
    model.Write(c.start, data);
    // Compares the whole disk each time, so a wrongly filled head or tail shows up as well as
    // damage to neighbouring grains.
    EXPECT_TRUE(model.Matches(0, ReadDisk(h, 0, 2048)));
  }
  ASSERT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(Read(parent), parentBytes);
  h = Open(child, DISKLIB_OPEN_PARENTS | DISKLIB_OPEN_READONLY);
  EXPECT_TRUE(model.Matches(0, ReadDisk(h, 0, 2048)));
  EXPECT_EQ(DiskLib_Close(h), 0u);
  // Alone, the child holds whole grains: the copied parts and zeros elsewhere.
  h = Open(child, DISKLIB_OPEN_READONLY);
  std::vector<uint8> alone = ReadDisk(h, 0, 2048);
  // The first case wrote sectors 4 to 11, so sectors 0 to 3 can be in the child only as a copy
  // from the parent.
  EXPECT_EQ(memcmp(alone.data(), base.data(), 4 * 512), 0);
  EXPECT_EQ(alone[1024 * 512], 0); // grain 8 was never written
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

} // namespace
