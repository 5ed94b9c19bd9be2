// The files a create and a convert write, byte for byte. Every tool type is
// created (and a growable disk of many tables and a legacy one), and a growable
// and a preallocated source holding the same data are converted into every tool
// type; each file the disk library leaves is read whole, its fresh content id
// ("CID=" and eight hex digits in a descriptor, in its own file or inside a
// growable one, and the content id fields of a legacy header) is put to a fixed
// value, and a 64-bit FNV-1a digest of the rest is compared with the digest of
// the same file as the library wrote it before its disk paths were made faster.
// The reference digests in testdata/diskBytes.inc were taken from that library
// with this test: with QORVEX_PRINT_DISK_DIGESTS set it prints the table instead
// of checking it.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/disklib/sparse/sparseTestDisk.h"
#include "lib/file/fileIOInt.h"

namespace {

using sparseTest::Fill;

const uint64 CAPACITY = 5000; // three split files of 2048 sectors

struct ToolType {
  const char *id;
  uint32 createType;
  Bool allocate;
};
const ToolType toolTypes[] = {
    {"0", DISKLIB_CREATETYPE_MONOLITHICSPARSE, FALSE},
    {"1", DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, FALSE},
    {"2", DISKLIB_CREATETYPE_MONOLITHICFLAT, TRUE},
    {"3", DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT, TRUE},
};

// Every "CID=" and eight hex digits becomes "CID=........"; a legacy header's
// content id (its generation, and the saved copy of it) becomes 0.
std::string WithoutContentId(std::string bytes) {
  if (bytes.compare(0, 4, "COWD") == 0 && bytes.size() >= sizeof(LegacySparseHeader)) {
    for (size_t at : {offsetof(LegacySparseHeader, generation),
                      offsetof(LegacySparseHeader, savedGeneration)}) {
      bytes.replace(at, 4, 4, '\0');
    }
  }
  for (size_t at = bytes.find("CID="); at != std::string::npos; at = bytes.find("CID=", at + 4)) {
    if (at > 0 && bytes[at - 1] != '\n') {
      continue; // parentCID= stays: it is fixed
    }
    if (at + 12 <= bytes.size()) {
      bytes.replace(at + 4, 8, "........");
    }
  }
  return bytes;
}

uint64 Digest(const std::string &bytes) {
  uint64 h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h = (h ^ c) * 1099511628211ull;
  }
  return h;
}

class DiskBytesTest : public sparseTest::SparseDiskTest {
 protected:
  void SetUp() override {
    SparseDiskTest::SetUp();
    DiskLib_GetSettings()->twoGBSparseExtentSize = 2048;
    DiskLib_GetSettings()->twoGBFlatExtentSize = 2048;
  }

  // The digest of every file in the folder, by name.
  std::map<std::string, uint64> Digests(const std::string &dir) {
    std::map<std::string, uint64> out;
    DIR *d = opendir(dir.c_str());
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      if (e->d_name[0] != '.') {
        out[e->d_name] = Digest(WithoutContentId(Read(dir + "/" + e->d_name)));
      }
    }
    if (d != nullptr) {
      closedir(d);
    }
    return out;
  }

  std::string Folder(const std::string &name) {
    std::string sub = Path(name);
    EXPECT_EQ(mkdir(sub.c_str(), 0700), 0);
    return sub;
  }

  // Data in runs: one crossing a split boundary, a run of zeros (allocated in a
  // growable disk), a whole grain and the last sector.
  void WriteData(const std::string &disk) {
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
    const uint64 runs[][2] = {{0, 3},     {130, 300},  {2040, 20},
                              {2600, 64}, {4096, 128}, {CAPACITY - 1, 1}};
    for (const auto &r : runs) {
      std::vector<uint8> buf(r[1] * 512);
      if (r[0] != 2600) {
        Fill(&buf, 77 + r[0]);
      }
      ASSERT_EQ(DiskLib_Write(h, r[0], r[1], buf.data(), nullptr, nullptr), 0u);
    }
    ASSERT_EQ(DiskLib_DBSet(h, "uuid", "60 00 c2 9e"), 0u);
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }

  void Convert(const std::string &from, const std::string &to, const ToolType &t) {
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(from.c_str(), 0x1E, nullptr, &h), 0u);
    DiskLibCreateParam p = {};
    p.createType = t.createType;
    p.fileName = const_cast<char *>(to.c_str());
    p.grainSize = 128;
    p.allocate = t.allocate;
    EXPECT_EQ(DiskLib_Clone(h, &p, nullptr, nullptr), 0u);
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
};

struct Expected {
  const char *what;
  const char *file;
  uint64 digest;
};

// From the library before its disk paths were made faster (see the top).
const Expected expected[] = {
#include "lib/disklib/testdata/diskBytes.inc"
};

TEST_F(DiskBytesTest, CreateAndConvertWriteTheSameBytesAsBefore) {
  std::map<std::string, std::map<std::string, uint64>> got;
  for (const ToolType &t : toolTypes) {
    std::string sub = Folder(std::string("create-") + t.id);
    ASSERT_EQ(
        Create(sub + "/vm.qdsk", t.createType, CAPACITY, DISKLIB_ADAPTER_LSILOGIC, t.allocate), 0u);
    got[std::string("create -t ") + t.id] = Digests(sub);
  }
  {
    // Many tables and a directory of several sectors; and a legacy disk.
    std::string sub = Folder("create-large");
    ASSERT_EQ(Create(sub + "/vm.qdsk", DISKLIB_CREATETYPE_MONOLITHICSPARSE, 2097152,
                     DISKLIB_ADAPTER_LSILOGIC, FALSE, 8),
              0u);
    got["create -t 0 of 1 GB in 4 KB grains"] = Digests(sub);
    sub = Folder("create-legacy");
    ASSERT_EQ(Create(sub + "/vm.dsk", DISKLIB_CREATETYPE_LEGACYSPARSE, 0x3FF800 + 4096,
                     DISKLIB_ADAPTER_IDE),
              0u);
    got["create legacySparse of two members"] = Digests(sub);
  }
  for (int s : {0, 2}) {
    const ToolType &from = toolTypes[s];
    std::string srcDir = Folder(std::string("source-") + from.id);
    std::string src = srcDir + "/src.qdsk";
    ASSERT_EQ(Create(src, from.createType, CAPACITY, DISKLIB_ADAPTER_LSILOGIC, from.allocate), 0u);
    WriteData(src);
    for (const ToolType &t : toolTypes) {
      std::string sub = Folder(std::string("convert-") + from.id + "-" + t.id);
      Convert(src, sub + "/vm.qdsk", t);
      got[std::string("convert -t ") + from.id + " to -t " + t.id] = Digests(sub);
    }
  }

  if (getenv("QORVEX_PRINT_DISK_DIGESTS") != nullptr) {
    for (const auto &c : got) {
      for (const auto &f : c.second) {
        printf("    {\"%s\", \"%s\", 0x%016llxull},\n", c.first.c_str(), f.first.c_str(),
               (unsigned long long)f.second);
      }
    }
    return;
  }
  size_t files = 0;
  for (const auto &c : got) {
    files += c.second.size();
  }
  EXPECT_EQ(files, sizeof expected / sizeof expected[0]);
  for (const Expected &e : expected) {
    SCOPED_TRACE(std::string(e.what) + ": " + e.file);
    auto c = got.find(e.what);
    ASSERT_NE(c, got.end());
    auto f = c->second.find(e.file);
    ASSERT_NE(f, c->second.end()) << "the file is missing";
    EXPECT_EQ(f->second, e.digest);
  }
}

// Bytes that positioned writes moved into files, counted.
uint64 writtenBytes = 0;
ssize_t CountingPwritev(int fd, const struct iovec *iov, int n, off_t off) {
  ssize_t done = FileIO_RealPositionedCalls()->pwritev(fd, iov, n, off);
  writtenBytes += done > 0 ? (uint64)done : 0;
  return done;
}
const FileIOPositionedCalls countingWrites = {FileIO_RealPositionedCalls()->preadv, CountingPwritev,
                                              FileIO_RealPositionedCalls()->fallocate};

// A convert into new preallocated files writes the data and none of the zeros the
// new files read already; a file changed after its create gets every zero.
TEST_F(DiskBytesTest, ZerosAreNotWrittenAgainIntoNewStorage) {
  std::string src = Path("src.qdsk");
  ASSERT_EQ(Create(src, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
  WriteData(src);
  for (int t : {2, 3}) {
    SCOPED_TRACE(toolTypes[t].id);
    std::string sub = Folder(std::string("into-") + toolTypes[t].id);
    writtenBytes = 0;
    FileIO_SetPositionedCalls(&countingWrites);
    Convert(src, sub + "/vm.qdsk", toolTypes[t]);
    FileIO_SetPositionedCalls(nullptr);
    // The data runs are 3 + 300 + 20 + 128 + 1 sectors, in whole grains where the
    // source holds them; the 64 sectors of zeros are skipped.
    EXPECT_GT(writtenBytes, 452u * 512);
    EXPECT_LE(writtenBytes, 8u * 128 * 512);
  }

  std::string disk = Path("changed.qdsk");
  std::string flat = Path("changed-flat.qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICFLAT, CAPACITY, DISKLIB_ADAPTER_LSILOGIC,
                   TRUE),
            0u);
  int fd = open(flat.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "junk", 4, 1024), 4);
  close(fd);
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
  std::vector<uint8> zeros(512, 0);
  EXPECT_EQ(DiskLib_Write(h, 2, 1, zeros.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(Read(flat).substr(1024, 4), std::string(4, '\0'));
}

} // namespace
