/*
 * Exercises the device facts, the partition lists and the device-backed disks against an image
 * file instead of real hardware. The fixture builds the image with partition tables and
 * recognisable data, and installs a back end whose answers come from a shared FakeDevice. A test
 * changes that object or rewrites the tables, then calls the library, which sees the change at its
 * next request. Reading the image directly and through an opened disk shows what was mapped,
 * hidden or written. The back end has to be in place before the first device call and is removed
 * after each test.
 */
#include "lib/disklib/rawDevice.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/disklib/sparse/sparseTestDisk.h"
#include "lib/file/file.h"

namespace {

// An image file that answers the block-device requests as a disk would.
struct FakeDevice {
  std::string path;
  Bool ide = FALSE;
  uint16 cylinders = 0, heads = 0, sectors = 0; // identity (IDE) and HDIO_GETGEO
  // When nonzero, replaces cylinders in the HDIO_GETGEO answer only, so BIOS and identity geometry
  // can differ.
  uint16 biosCylinders = 0;
  int plainErrno = 0; // set: answers no SCSI, IDE or geometry request, with this errno
};
// Points at the running test's dev_ and is null between tests, when no path counts as a device.
FakeDevice *fake = nullptr;

// Compares the path as text, so only the exact string stored in the fixture is accepted.
Bool FakeIsBlock(const char *path) {
  return fake != nullptr && fake->path == path;
}

AIOMgrError Fail(int e) {
  return AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, (uint32)e);
}

// Picks its answers by request and by the current fields of fake. Failures use the system error
// kind, because DeviceFacts_Get looks at the errno to tell an unknown request from a failing disk.
AIOMgrError FakeIoctl(AIOMgrHandle *aio, const char *path, unsigned long request, void *arg) {
  if (!FakeIsBlock(path)) {
    return Fail(ENOTTY);
  }
  // The size request is let through so that the capacity is found and the test reaches the
  // identity and geometry steps.
  if (fake->plainErrno != 0 && request != BLKGETSIZE64) {
    return Fail(fake->plainErrno);
  }
  switch (request) {
  case BLKGETSIZE64:
    // The size is that of the image itself, 33554432 bytes, so it cannot drift from the file's
    // content.
    return AIOMgr_GetSize(aio, static_cast<uint64 *>(arg));
  case 0x5382: // SCSI_IOCTL_GET_IDLUN
    // Failing here is what makes DeviceFacts_Get go on to ask for an IDE identity.
    return fake->ide ? Fail(EINVAL) : 0;
  case HDIO_GET_IDENTITY: {
    if (!fake->ide) {
      return Fail(EINVAL);
    }
    uint16 *words = static_cast<uint16 *>(arg);
    // Fills just the three words that DeviceFacts_Get reads; the caller has zeroed the others.
    words[1] = fake->cylinders;
    words[3] = fake->heads;
    words[6] = fake->sectors;
    return 0;
  }
  case HDIO_GETGEO: {
    struct hd_geometry *g = static_cast<struct hd_geometry *>(arg);
    // Heads and sectors are single bytes in hd_geometry, so values above 255 would be cut off.
    g->heads = (unsigned char)fake->heads;
    g->sectors = (unsigned char)fake->sectors;
    g->cylinders = fake->biosCylinders != 0 ? fake->biosCylinders : fake->cylinders;
    return 0;
  }
  default:
    return Fail(ENOTTY);
  }
}

const DeviceBackend fakeBackend = {FakeIsBlock, FakeIoctl};

// 65536 sectors of 512 bytes make an image of 32 MiB.
const uint64 DEVICE_SECTORS = 65536;

struct Part {
  uint8 status, type;
  uint32 start, size;
};

// Entries of 16 bytes start at offset 446, so slot 1 begins at 462; slots run from 0 to 3. Start
// and size are copied in host byte order, which matches the on-disk format on a little-endian
// machine. The CHS bytes stay zero.
void PutEntry(std::vector<uint8> *sector, int slot, const Part &p) {
  uint8 *e = &(*sector)[446 + 16 * slot];
  e[0] = p.status;
  e[4] = p.type;
  memcpy(e + 8, &p.start, 4);
  memcpy(e + 12, &p.size, 4);
}

class DeviceTest : public sparseTest::SparseDiskTest {
 protected:
  // The base class is set up first, since Path needs its directory.
  void SetUp() override {
    SparseDiskTest::SetUp();
    dev_.path = Path("disk.img");
    // 4 * 255 * 63 is 64260, the image's 65536 sectors rounded down to whole cylinders, so
    // capacity and geometry agree.
    dev_.cylinders = 4;
    dev_.heads = 255;
    dev_.sectors = 63;
    fake = &dev_;
    Device_SetBackend(&fakeBackend);
    int fd = open(dev_.path.c_str(), O_CREAT | O_RDWR, 0600);
    // Extends the new file to full size; everything not written later reads as zero.
    ASSERT_EQ(ftruncate(fd, (off_t)(DEVICE_SECTORS * 512)), 0);
    close(fd);
    // Data at the start of every partition, so that reads show where they went.
    for (uint32 s : {2048u, 30000u, 45100u}) {
      std::vector<uint8> data(64 * 512);
      sparseTest::Fill(&data, s);
      // Each area gets a pattern seeded by its own sector number, so data from the wrong partition
      // would not compare equal. Sector 45100 is where the logical partition starts.
      PutBytes(dev_.path, (uint64)s * 512, data.data(), data.size());
    }
    WriteTables({0x80, 0x83, 2048, 20000}, {0x00, 0x07, 30000, 10000});
  }
  void TearDown() override {
    // The host back end returns and fake is cleared while dev_ still exists, so no pointer to a
    // finished test's object is left.
    Device_SetBackend(nullptr);
    fake = nullptr;
    SparseDiskTest::TearDown();
  }
  // Two primary partitions and an extended one holding one logical partition.
  void WriteTables(const Part &first, const Part &second) {
    // Rewrites both table sectors in full, so nothing remains of an earlier layout. The start of
    // the logical partition counts from its own table: 100 in the sector at 45000 means sector
    // 45100. The extended partition ends at 60000, inside the image.
    std::vector<uint8> mbr(512, 0);
    PutEntry(&mbr, 0, first);
    PutEntry(&mbr, 1, second);
    PutEntry(&mbr, 2, {0x00, 0x05, 45000, 15000});
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    PutBytes(dev_.path, 0, mbr.data(), 512);
    std::vector<uint8> ebr(512, 0);
    PutEntry(&ebr, 0, {0x00, 0x83, 100, 5000});
    ebr[510] = 0x55;
    ebr[511] = 0xAA;
    PutBytes(dev_.path, 45000ull * 512, ebr.data(), 512);
  }
  // Reads the image file without going through the disk library, which gives an independent view
  // to compare with.
  std::vector<uint8> DeviceBytes(uint64 sector, uint64 count) {
    std::string all = Read(dev_.path);
    return std::vector<uint8>(all.begin() + sector * 512, all.begin() + (sector + count) * 512);
  }
  static std::vector<uint8> DiskBytes(DiskHandle *h, uint64 sector, uint64 count) {
    // Prefilled with 0xEE so that a read which leaves the buffer alone is not mistaken for sectors
    // of zeros.
    std::vector<uint8> buf(count * 512, 0xEE);
    EXPECT_EQ(DiskLib_Read(h, sector, count, buf.data(), nullptr, nullptr), 0u);
    return buf;
  }

  FakeDevice dev_;
};

// The first half has the SCSI request succeed, the second makes it fail so that the identity is
// used.
TEST_F(DeviceTest, FactsComeFromTheDeviceRequests) {
  uint64 cap = 0;
  DiskGeometry phys = {}, bios = {};
  Bool ide = TRUE;
  ASSERT_EQ(DeviceFacts_Get(dev_.path.c_str(), &cap, &phys, &bios, &ide), 0u);
  EXPECT_EQ(cap, DEVICE_SECTORS);
  EXPECT_FALSE(ide);
  EXPECT_EQ(phys.heads, 255u);
  EXPECT_EQ(bios.sectors, 63u);

  dev_.ide = TRUE;
  dev_.cylinders = 16383;
  dev_.heads = 16;
  dev_.biosCylinders = 4096;
  ASSERT_EQ(DeviceFacts_Get(dev_.path.c_str(), &cap, &phys, &bios, &ide), 0u);
  EXPECT_TRUE(ide);
  EXPECT_EQ(phys.cylinders, 16383u);
  EXPECT_EQ(phys.heads, 16u);
  // HDIO_GETGEO offers 4096 cylinders, and the IDE path caps them at 1024.
  EXPECT_EQ(bios.cylinders, 1024u);
  // One zero in the identity geometry is enough to have the device refused.
  dev_.cylinders = 0;
  EXPECT_EQ(DISKLIB_ERRCODE(DeviceFacts_Get(dev_.path.c_str(), &cap, &phys, &bios, &ide)),
            (uint32)DISKLIBERR_INVALIDDEVICE);

  // Without the stand-in a regular file or a character device is no device.
  Device_SetBackend(nullptr);
  for (const char *path : {dev_.path.c_str(), "/dev/null"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(DISKLIB_ERRCODE(DeviceFacts_Get(path, &cap, &phys, &bios, &ide)),
              (uint32)DISKLIBERR_INVALIDDEVICE);
  }
}

// A loop, virtual or NVMe disk answers neither as SCSI nor as IDE: its
// geometry is derived and its partitions are listed; any other failure of the
// identity request still fails.
TEST_F(DeviceTest, ADeviceWithoutIdentityIsStillADisk) {
  struct Case {
    int errnoValue;
    bool disk;
  };
  // EIO stands for a real failure of the disk: the size is still found, but the identity request
  // ends the call.
  const Case cases[] = {{ENOTTY, true}, {EINVAL, true}, {EIO, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(strerror(c.errnoValue));
    dev_.plainErrno = c.errnoValue;
    uint64 cap = 0;
    DiskGeometry phys = {}, bios = {};
    Bool ide = TRUE;
    DiskLibError err = DeviceFacts_Get(dev_.path.c_str(), &cap, &phys, &bios, &ide);
    ASSERT_EQ(DISKLIB_SUCCEEDED(err), c.disk) << DiskLib_Err2String(err);
    if (!c.disk) {
      continue;
    }
    EXPECT_EQ(cap, DEVICE_SECTORS);
    EXPECT_FALSE(ide);
    EXPECT_EQ(phys.heads, 255u);
    EXPECT_EQ(phys.sectors, 63u);
    // 65536 / 16065 gives 4 whole cylinders.
    EXPECT_EQ(phys.cylinders, DEVICE_SECTORS / (255 * 63));
    PartitionList *list = nullptr;
    ASSERT_EQ(GetPartitionList(dev_.path.c_str(), &list), 0u);
    EXPECT_EQ(list->numPartitions, 3u);
    PartitionList_Free(list);
  }
}

TEST_F(DeviceTest, PartitionListsAndBogusTables) {
  PartitionList *list = nullptr;
  ASSERT_EQ(GetPartitionList(dev_.path.c_str(), &list), 0u);
  // Two primary partitions and one logical; the extended one is only a container and is not
  // counted.
  ASSERT_EQ(list->numPartitions, 3u);
  EXPECT_EQ(list->partitions[0].start, 2048u);
  EXPECT_EQ(list->partitions[1].size, 10000u);
  EXPECT_EQ(list->partitions[2].start, 45100u);
  ASSERT_EQ(list->facts.numTables, 2u);
  // Table 0 is the MBR at sector 0; table 1 lies where the extended entry points.
  EXPECT_EQ(list->facts.tableLocations[1], 45000u);
  PartitionList_Free(list);

  struct Case {
    const char *name;
    Part second;
    uint32 code;
    uint32 count;
  };
  // Only the second entry varies. The one past the end reaches 30000 + 60000 = 90000 on a device
  // of 65536 sectors. A size of 0 drops just that entry, leaving the first primary and the logical
  // partition.
  const Case cases[] = {
      {"active flag 0x01", {0x01, 0x07, 30000, 10000}, DISKLIBERR_INVALIDPARTITIONTABLE, 0},
      {"past the end", {0x00, 0x07, 30000, 60000}, DISKLIBERR_INVALIDPARTITIONTABLE, 0},
      {"size 0 is skipped", {0x00, 0x07, 30000, 0}, DISKLIBERR_SUCCESS, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteTables({0x80, 0x83, 2048, 20000}, c.second);
    // The previous list has been freed, so its pointer must not survive into this round.
    list = nullptr;
    EXPECT_EQ(DISKLIB_ERRCODE(GetPartitionList(dev_.path.c_str(), &list)), c.code);
    if (list != nullptr) {
      EXPECT_EQ(list->numPartitions, c.count);
    }
    PartitionList_Free(list);
  }
}

TEST_F(DeviceTest, FullDeviceDiskReadsTheDeviceAndOwnsNoFile) {
  std::string disk = Path("full.qdsk");
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_IDE;
  p.createType = DISKLIB_CREATETYPE_FULLDEVICE;
  p.fileName = const_cast<char *>(disk.c_str());
  p.devicePath = const_cast<char *>(dev_.path.c_str());
  // The fake device is not IDE here: creation with an IDE adapter is refused, and with a SCSI
  // adapter it succeeds.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Create(&p, nullptr, nullptr)),
            (uint32)DISKLIBERR_INVALIDDEVICE);
  p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
  EXPECT_EQ(DiskBytes(h, 2048, 64), DeviceBytes(2048, 64));
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  EXPECT_EQ(info->capacity, DEVICE_SECTORS);
  EXPECT_STREQ(info->deviceName, dev_.path.c_str());
  DiskLib_FreeInfo(info);
  DiskLib_Close(h);
  // Unlinking must remove the disk's own file and leave the device image in place.
  ASSERT_EQ(DiskLib_Unlink(disk.c_str(), nullptr), 0u);
  EXPECT_FALSE(File_Exists(disk.c_str()));
  EXPECT_TRUE(File_Exists(dev_.path.c_str()));
}

TEST_F(DeviceTest, PartitionedDeviceMapsSelectedPartitionsAndChecksThemAtOpen) {
  PartitionList *list = nullptr;
  ASSERT_EQ(GetPartitionList(dev_.path.c_str(), &list), 0u);
  // Partition 1, at sector 30000, is left out on purpose to show how an unmapped one appears.
  list->partitions[0].selected = TRUE;
  list->partitions[2].selected = TRUE;
  std::string disk = Path("parts.qdsk");
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
  p.createType = DISKLIB_CREATETYPE_PARTITIONEDDEVICE;
  p.fileName = const_cast<char *>(disk.c_str());
  p.partitions = list;
  // Not under a key: the saved tables would read as noise.
  testDisk::UserKeys keys;
  DiskLibCryptoParams crypto = {};
  crypto.encrypt = TRUE;
  crypto.userKeys = keys.get();
  p.cryptoParams = &crypto;
  // The refused creation must not leave either of its two files behind.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Create(&p, nullptr, nullptr)), (uint32)DISKLIBERR_NOTSUPPORTED);
  EXPECT_FALSE(File_Exists(Path("parts-pt.qdsk").c_str()));
  EXPECT_FALSE(File_Exists(disk.c_str()));
  p.cryptoParams = nullptr;
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
  // Freed before the disk is opened, so the selection checked below has to come from the disk's
  // files.
  PartitionList_Free(list);
  EXPECT_TRUE(File_Exists(Path("parts-pt.qdsk").c_str()));

  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
  EXPECT_EQ(DiskBytes(h, 2048, 64), DeviceBytes(2048, 64));
  EXPECT_EQ(DiskBytes(h, 45100, 64), DeviceBytes(45100, 64));
  // The device holds a pattern at sector 30000, so zeros show that the unmapped partition does not
  // leak through.
  EXPECT_EQ(DiskBytes(h, 30000, 64), std::vector<uint8>(64 * 512, 0));
  std::vector<uint8> mbr = DiskBytes(h, 0, 1);
  // Byte 466 is the type of the second entry: 446 + 16 + 4.
  EXPECT_EQ(mbr[446 + 16 + 4], 0x2D); // the unmapped partition is hidden
  EXPECT_EQ(mbr[446 + 4], 0x83);
  EXPECT_EQ(DeviceBytes(0, 1)[446 + 16 + 4], 0x07); // the device is untouched
  std::vector<uint8> buf(512, 9);
  // Sector 2100 lies in the first partition, which covers 2048 to 22047, so the write must arrive
  // on the device.
  ASSERT_EQ(DiskLib_Write(h, 2100, 1, buf.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(DeviceBytes(2100, 1), buf);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  ASSERT_NE(info->partitionList, nullptr);
  ASSERT_EQ(info->partitionList->numPartitions, 3u);
  EXPECT_TRUE(info->partitionList->partitions[0].selected);
  EXPECT_FALSE(info->partitionList->partitions[1].selected);
  EXPECT_TRUE(info->partitionList->partitions[2].selected);
  DiskLib_FreeInfo(info);
  DiskLib_Close(h);

  // The device's partitions changed: the disk no longer fits it.
  WriteTables({0x80, 0x83, 2048, 20000}, {0x00, 0x07, 30000, 12000});
  h = nullptr;
  // Only the second partition's size differs, 12000 against 10000. It is not even mapped, yet the
  // open is refused.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(disk.c_str(), 0, nullptr, &h)),
            (uint32)DISKLIBERR_PARTMISMATCH);
  // Puts the original layout back, since opening the renamed disk repeats the check.
  WriteTables({0x80, 0x83, 2048, 20000}, {0x00, 0x07, 30000, 10000});

  ASSERT_EQ(DiskLib_Rename(disk.c_str(), Path("moved.qdsk").c_str(), nullptr), 0u);
  // The file with the saved tables has to move along with the disk, and the renamed disk must
  // still find it.
  EXPECT_FALSE(File_Exists(Path("parts-pt.qdsk").c_str()));
  ASSERT_EQ(DiskLib_Open(Path("moved.qdsk").c_str(), 0, nullptr, &h), 0u);
  EXPECT_EQ(DiskBytes(h, 0, 1)[446 + 16 + 4], 0x2D);
  DiskLib_Close(h);
  ASSERT_EQ(DiskLib_Unlink(Path("moved.qdsk").c_str(), nullptr), 0u);
  EXPECT_FALSE(File_Exists(Path("moved.qdsk").c_str()));
  EXPECT_FALSE(File_Exists(Path("moved-pt.qdsk").c_str()));
  // After all this the device image still has to exist.
  EXPECT_TRUE(File_Exists(dev_.path.c_str()));
}

} // namespace
