/*
 * Builds dynamic and fixed images byte by byte, along with the disk contents each should yield,
 * and compares these with what the disk library reads from the saved files. Valid images are also
 * cloned into other disk types and checked to be unchanged by refused writes. Damaged or
 * unsupported variants, each made by changing a good image, must fail to open. The geometry
 * function is tested by itself around the limits of its table.
 */
#include "lib/disklib/vpc.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/diskgeo/geometry.h"
#include "lib/disklib/diskLink.h"
#include "lib/disklib/sparse/sparseTestDisk.h"

namespace {

void PutBE32(std::vector<uint8> *b, size_t at, uint32 v) {
  for (int i = 0; i < 4; i++) {
    (*b)[at + i] = (uint8)(v >> (24 - 8 * i));
  }
}

void PutBE64(std::vector<uint8> *b, size_t at, uint64 v) {
  PutBE32(b, at, (uint32)(v >> 32));
  PutBE32(b, at + 4, (uint32)v);
}

// A footer with the cookie, sizes and type that ParseFooter looks at. The two sizes are separate
// arguments so that a test can make them disagree.
std::vector<uint8> Footer(uint64 original, uint64 current, uint32 type) {
  std::vector<uint8> f(512, 0);
  memcpy(f.data(), "conectix", 8);
  PutBE64(&f, 16, type == 2 ? ~0ull : 512);
  PutBE64(&f, 40, original);
  PutBE64(&f, 48, current);
  PutBE32(&f, 60, type);
  return f;
}

// A dynamic image written from the format: footer copy, header, table at
// tableOffset, blocks of blockSectors sectors each led by its bitmap, footer.
struct DynamicImage {
  // Three blocks of 1024 sectors make 3072, so the last block reaches 72 sectors past the end of
  // the disk.
  uint64 capacity = 3000;        // sectors
  uint32 blockSectors = 1024;    // 512 KB blocks, not the format's default
  uint64 tableOffset = 3 * 1024; // bytes, not the format's default
  uint32 entries = 3;
  uint32 type = 3;
  uint64 currentSize = 0; // 0: the original size
  const char *headerCookie = "cxsparse";
  std::vector<Bool> allocated = {TRUE, FALSE, TRUE};

  // The image's bytes and what each disk sector reads as.
  std::vector<uint8> Build(std::vector<uint8> *disk) const {
    uint64 original = capacity * 512;
    // The table gets one sector, room for 128 entries of 4 bytes.
    std::vector<uint8> img(tableOffset + 512, 0);
    std::vector<uint8> f = Footer(original, currentSize != 0 ? currentSize : original, type);
    memcpy(img.data(), f.data(), 512);
    memcpy(&img[512], headerCookie, 8);
    PutBE64(&img, 512 + 8, ~0ull);
    PutBE64(&img, 512 + 16, tableOffset);
    PutBE32(&img, 512 + 28, entries);
    PutBE32(&img, 512 + 32, blockSectors * 512);
    // Starts as zeros, so an unallocated block or a sector with a clear bit is already right and
    // only present sectors are copied in.
    disk->assign(capacity * 512, 0);
    uint32 bitmapBytes = (blockSectors / 8 + 511) / 512 * 512;
    for (uint32 b = 0; b < entries; b++) {
      uint32 entry = 0xFFFFFFFFu;
      if (b < allocated.size() && allocated[b]) {
        // A block goes at the current end of the image, which is always a whole number of sectors.
        // With the default values the first lands at sector 7 (3584 / 512) and the next allocated
        // one at 7 + 1 + 1024 = 1032.
        entry = (uint32)(img.size() / 512);
        std::vector<uint8> bitmap(bitmapBytes, 0);
        std::vector<uint8> data((size_t)blockSectors * 512);
        sparseTest::Fill(&data, b + 1);
        for (uint32 s = 0; s < blockSectors; s++) {
          // Sectors 0 to 6 are present, 7 to 13 absent, 14 to 27 present. Runs in steps of seven
          // do not line up with bitmap bytes, so a wrong bit order would show.
          Bool present = (s / 7) % 3 != 1; // runs of present and absent sectors
          uint64 sector = (uint64)b * blockSectors + s;
          // For an absent sector the filled bytes still go into the image while disk keeps zeros,
          // so a reader that ignored the bitmap would return the fill.
          if (present) {
            bitmap[s / 8] |= (uint8)(0x80u >> (s % 8));
            // Leaves out the part of the last block that lies beyond the disk.
            if (sector < capacity) {
              memcpy(&(*disk)[sector * 512], &data[(size_t)s * 512], 512);
            }
          }
        }
        img.insert(img.end(), bitmap.begin(), bitmap.end());
        img.insert(img.end(), data.begin(), data.end());
      }
      PutBE32(&img, tableOffset + 4 * b, entry);
    }
    img.insert(img.end(), f.begin(), f.end());
    return img;
  }
};

// The data sectors followed directly by the footer. A current of 0 stands for the original size;
// another value makes a resized image.
std::vector<uint8> FixedImage(uint64 capacity, uint64 current, std::vector<uint8> *disk) {
  disk->assign(capacity * 512, 0);
  sparseTest::Fill(disk, 77);
  std::vector<uint8> img = *disk;
  std::vector<uint8> f = Footer(capacity * 512, current != 0 ? current : capacity * 512, 2);
  img.insert(img.end(), f.begin(), f.end());
  return img;
}

class VpcTest : public sparseTest::SparseDiskTest {
 protected:
  void Save(const std::string &path, const std::vector<uint8> &bytes) {
    Write(path, std::string(bytes.begin(), bytes.end()));
  }
  // Reads a whole disk through the public interface and returns the first error, closing the
  // handle even if the read fails.
  DiskLibError Contents(const std::string &path, uint64 capacity, std::vector<uint8> *out) {
    DiskHandle *h = nullptr;
    DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_OPEN_PARENTS, nullptr, &h);
    if (err != 0) {
      return err;
    }
    // Filled with 0xEE, so sectors that should read as zeros are caught if the read leaves them
    // untouched.
    out->assign(capacity * 512, 0xEE);
    err = DiskLib_Read(h, 0, capacity, out->data(), nullptr, nullptr);
    DiskLib_Close(h);
    return err;
  }
};

// Takes both kinds of image through reading, information, a refused write and cloning, then calls
// the back ends directly to see the exact error of a write.
TEST_F(VpcTest, DynamicAndFixedImagesReadAndConvert) {
  std::vector<uint8> dynDisk, fixDisk;
  std::string dyn = Path("dynamic.vhd");
  std::string fix = Path("fixed.vhd");
  Save(dyn, DynamicImage().Build(&dynDisk));
  Save(fix, FixedImage(2500, 0, &fixDisk));
  struct Case {
    const char *name;
    std::string path;
    const std::vector<uint8> *want;
  };
  const Case cases[] = {{"dynamic", dyn, &dynDisk}, {"fixed", fix, &fixDisk}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint64 capacity = c.want->size() / 512;
    std::vector<uint8> got;
    ASSERT_EQ(Contents(c.path, capacity, &got), 0u);
    EXPECT_TRUE(got == *c.want);

    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(c.path.c_str(), 0, nullptr, &h), 0u);
    DiskLibInfo *info = nullptr;
    ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
    EXPECT_EQ(info->capacity, capacity);
    EXPECT_EQ(info->parentCID, DISKLIB_NO_PARENT_CID);
    DiskLib_FreeInfo(info);
    // Nothing is ever written to the image.
    std::string before = Read(c.path);
    std::vector<uint8> buf(512, 1);
    EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Write(h, 0, 1, buf.data(), nullptr, nullptr)));
    EXPECT_EQ(Read(c.path), before);

    // Converted into the system's own growable and preallocated types.
    const uint32 types[] = {DISKLIB_CREATETYPE_MONOLITHICSPARSE, DISKLIB_CREATETYPE_MONOLITHICFLAT};
    for (uint32 type : types) {
      std::string out = Path(std::string(c.name) + std::to_string(type) + ".qdsk");
      DiskLibCreateParam p = {};
      p.adapterType = DISKLIB_ADAPTER_IDE;
      p.createType = type;
      p.fileName = const_cast<char *>(out.c_str());
      p.grainSize = 128;
      p.allocate = TRUE;
      ASSERT_EQ(DiskLib_Clone(h, &p, nullptr, nullptr), 0u);
      std::vector<uint8> copy;
      ASSERT_EQ(Contents(out, capacity, &copy), 0u);
      EXPECT_TRUE(copy == *c.want) << "type " << type;
    }
    DiskLib_Close(h);
    EXPECT_EQ(Read(c.path), before);
  }

  // The back ends themselves refuse every write with RDONLY.
  const struct {
    const ExtentOps *ops;
    const std::string *path;
  } ends[] = {{&vpcSparseExtentOps, &dyn}, {&vpcFlatExtentOps, &fix}};
  for (const auto &e : ends) {
    SCOPED_TRACE(e.ops->name);
    // The quotes are part of the file spec; the open fails without them.
    std::string spec = "\"" + *e.path + "\"";
    DiskExtent *x = nullptr;
    // Opening with write access succeeds: the refusal comes from rwv and not from open.
    ASSERT_EQ(e.ops->open(0, DISKLIB_ACCESS_RW, spec.c_str(), "", sizeof(ExtentNode), 0, 0, nullptr,
                          &x),
              0u);
    std::vector<uint8> buf(512, 1);
    IOVector *v = IOVector_Alloc(1);
    v->read = FALSE;
    v->numSectors = 1;
    v->numBytes = 512;
    v->numEntries = 1;
    v->entries[0].iov_base = buf.data();
    v->entries[0].iov_len = 512;
    // Starts as success, so the test fails if the write never completes the tracker.
    DiskLibError status = DISKLIBERR_SUCCESS;
    IOTracker *t = IOTracker_New(
        512, [](void *d, DiskLibError st) { *static_cast<DiskLibError *>(d) = st; }, &status, TRUE);
    // Link and chain can be null because a write is refused before either is used. The call also
    // frees v, so the test must not.
    e.ops->rwv(x, nullptr, nullptr, v, t, nullptr);
    EXPECT_EQ(DISKLIB_ERRCODE(status), (uint32)DISKLIBERR_RDONLY);
    e.ops->close(x);
  }
}

// Each case starts from a fresh good image and changes what its name says, so the failure can be
// traced to that change.
TEST_F(VpcTest, ImagesThatCannotBeReadRightAreRefused) {
  struct Case {
    const char *name;
    DynamicImage image;
  };
  std::vector<Case> cases;
  DynamicImage d;
  d.type = 4;
  cases.push_back({"differencing", d});
  d = DynamicImage();
  d.currentSize = 4000 * 512;
  cases.push_back({"current size differs from original size", d});
  d = DynamicImage();
  d.headerCookie = "cxspars!";
  cases.push_back({"no dynamic header", d});
  d = DynamicImage();
  // Two blocks cover 2048 of the 3000 sectors.
  d.entries = 2;
  d.allocated = {TRUE, TRUE};
  cases.push_back({"table shorter than the disk", d});
  d = DynamicImage();
  // Three blocks of 1000 sectors cover the 3000 sectors exactly, so the table passes its size
  // check and the block size alone is wrong.
  d.blockSectors = 1000;
  cases.push_back({"block size not a power of two", d});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8> disk;
    std::string path = Path("bad.vhd");
    Save(path, c.image.Build(&disk));
    DiskHandle *h = nullptr;
    EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Open(path.c_str(), 0, nullptr, &h)));
  }
  std::vector<uint8> disk;
  std::string fixed = Path("resized.vhd");
  Save(fixed, FixedImage(2500, 3000 * 512, &disk));
  DiskHandle *h = nullptr;
  EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Open(fixed.c_str(), 0, nullptr, &h)));
}

TEST(VpcGeometry, RowsOfTheTable) {
  struct Case {
    uint64 capacity;
    uint32 cylinders, heads, sectors;
  };
  // Capacities on a row's limit and one sector past it, where an off by one would pick the wrong
  // row. 8257537 is the first to use 255 heads: 8257537 / 16065 = 514.
  const Case cases[] = {
      {507904, 1024, 16, 31},  {507905, 503, 16, 63},   {1032192, 1024, 16, 63},
      {2064384, 1024, 32, 63}, {8257537, 514, 255, 63}, {1ull << 32, 267349, 255, 63},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.capacity);
    DiskGeometry g = {};
    Vpc_Geometry(c.capacity, &g);
    EXPECT_EQ(g.cylinders, c.cylinders);
    EXPECT_EQ(g.heads, c.heads);
    EXPECT_EQ(g.sectors, c.sectors);
  }
}

} // namespace
