#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/disklib/sparse/sparseTestDisk.h"
#include "lib/file/fileIOInt.h"

namespace {

using sparseTest::Fill;
using sparseTest::Model;
using sparseTest::SparseDiskTest;

// Transfers of one file that fail inside a byte range: the system calls of the
// file layer, replaced for the test.
struct Fault {
  dev_t dev;
  ino_t ino;
  uint64 from, to; // byte range
  bool reads, writes;
  const char *text; // a positioned write whose bytes hold this fails
  int textShots;    // ... this many times (-1: always)
  std::atomic<int> hits;
  bool counting;               // writes in the range are counted, not failed
  std::vector<uint64> written; // their offsets
};
Fault fault;

bool Hits(int fd, size_t len) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != fault.dev || st.st_ino != fault.ino) {
    return false;
  }
  off_t pos = lseek(fd, 0, SEEK_CUR);
  return pos >= 0 && (uint64)pos < fault.to && (uint64)pos + len > fault.from;
}

size_t Total(const struct iovec *iov, int count) {
  size_t n = 0;
  for (int i = 0; i < count; i++) {
    n += iov[i].iov_len;
  }
  return n;
}

ssize_t FaultyReadv(int fd, const struct iovec *iov, int count) {
  if (fault.reads && Hits(fd, Total(iov, count))) {
    fault.hits++;
    errno = EIO;
    return -1;
  }
  return FileIO_RealSysCalls()->readv(fd, iov, count);
}

ssize_t FaultyWritev(int fd, const struct iovec *iov, int count) {
  if (fault.counting && Hits(fd, Total(iov, count))) {
    fault.written.push_back((uint64)lseek(fd, 0, SEEK_CUR));
  } else if (fault.writes && Hits(fd, Total(iov, count))) {
    fault.hits++;
    errno = EIO;
    return -1;
  }
  return FileIO_RealSysCalls()->writev(fd, iov, count);
}

ssize_t FaultyPwrite(int fd, const void *buf, size_t len, off_t offset) {
  if (fault.text != nullptr && fault.textShots != 0 &&
      memmem(buf, len, fault.text, strlen(fault.text)) != nullptr) {
    fault.textShots -= fault.textShots > 0 ? 1 : 0;
    fault.hits++;
    errno = ENOSPC;
    return -1;
  }
  return FileIO_RealSysCalls()->pwrite(fd, buf, len, offset);
}

class SparseFault : public SparseDiskTest {
 protected:
  void SetUp() override {
    SparseDiskTest::SetUp();
    calls_ = *FileIO_RealSysCalls();
    calls_.readv = FaultyReadv;
    calls_.writev = FaultyWritev;
    calls_.pwrite = FaultyPwrite;
    fault.reads = fault.writes = false;
    fault.text = nullptr;
    fault.textShots = -1;
    fault.hits = 0;
    fault.counting = false;
    fault.written.clear();
    FileIO_SetSysCalls(&calls_);
  }
  void TearDown() override {
    FileIO_SetSysCalls(nullptr);
    SparseDiskTest::TearDown();
  }
  // Transfers of the file's grain tables (both copies) fail from now on.
  void FailTables(const std::string &file, bool reads, bool writes) {
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    SparseExtentHeader h = Header(file);
    fault.dev = st.st_dev;
    fault.ino = st.st_ino;
    fault.from = (h.rgdOffset + 1) * 512;
    fault.to = h.overHead * 512;
    fault.reads = reads;
    fault.writes = writes;
  }
  void Heal() { fault.reads = fault.writes = false; }

  std::string NewDisk(Model *model) {
    std::string disk = Path("f.qdsk");
    EXPECT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 8192), 0u);
    DiskHandle *h = nullptr;
    EXPECT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
    for (uint64 k = 0; k < 3; k++) {
      std::vector<uint8> data(128 * 512);
      Fill(&data, k);
      EXPECT_EQ(DiskLib_Write(h, k * 128, 128, data.data(), nullptr, nullptr), 0u);
      model->Write(k * 128, data);
    }
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return disk;
  }
  static DiskLibError WriteGrain(DiskHandle *h, uint64 grain, uint64 n, Model *model) {
    std::vector<uint8> data(128 * 512);
    Fill(&data, 1000 + n);
    DiskLibError err = DiskLib_Write(h, grain * 128, 128, data.data(), nullptr, nullptr);
    if (DISKLIB_SUCCEEDED(err) && model != nullptr) {
      model->Write(grain * 128, data);
    }
    return err;
  }
  static ::testing::AssertionResult Holds(DiskHandle *h, const Model &model) {
    std::vector<uint8> buf(8192 * 512);
    DiskLibError err = DiskLib_Read(h, 0, 8192, buf.data(), nullptr, nullptr);
    if (err != 0) {
      return ::testing::AssertionFailure() << "read failed " << err;
    }
    return model.Matches(0, buf);
  }

  FileIOSysCalls calls_;
};

TEST_F(SparseFault, AFailedTableWriteIsReportedUntilTheTablesAreWritten) {
  Model model;
  std::string disk = NewDisk(&model);
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
  FailTables(disk, false, true);
  // The new grain's table cannot be written: the write is not reported done, and
  // neither is anything after it while the tables stay unwritten.
  EXPECT_TRUE(DISKLIB_FAILED(WriteGrain(h, 10, 1, nullptr)));
  EXPECT_GT(fault.hits.load(), 0);
  EXPECT_TRUE(DISKLIB_FAILED(WriteGrain(h, 0, 2, nullptr)));
  EXPECT_TRUE(DISKLIB_FAILED(DiskLib_SetIOMode(h, 0)));
  // Reads go on, and the grain holds what was written into it.
  std::vector<uint8> grain10(128 * 512);
  Fill(&grain10, 1001);
  model.Write(10 * 128, grain10);
  EXPECT_TRUE(Holds(h, model));
  Heal();
  // Once the tables can be written, a flush writes them and writes go on.
  EXPECT_EQ(DiskLib_SetIOMode(h, 0), 0u);
  ASSERT_EQ(WriteGrain(h, 11, 3, &model), 0u);
  ASSERT_EQ(WriteGrain(h, 0, 4, &model), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
  EXPECT_TRUE(Holds(h, model)); // grain 10's table reached the file at the flush
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(SparseFault, CloseReportsTablesItCouldNotWriteAndLeavesTheFileUnclean) {
  DiskLib_GetSettings()->gtWritePolicy = 1; // tables wait for a flush
  DiskLib_GetSettings()->rgtWritePolicy = 1;
  Model model;
  std::string disk = NewDisk(&model);
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
  ASSERT_EQ(WriteGrain(h, 20, 5, nullptr), 0u);
  FailTables(disk, false, true);
  EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Close(h)));
  Heal();
  EXPECT_EQ(+Header(disk).uncleanShutdown, 1u); // the next open checks the file
  DiskLibCheckInfo *info = nullptr;
  ASSERT_EQ(DiskLib_Check(disk.c_str(), nullptr, &info), 0u);
  EXPECT_TRUE(info->needsRepair); // the grain nobody's table names
  EXPECT_FALSE(info->damaged);
  EXPECT_EQ(DiskLib_Repair(disk.c_str(), nullptr, info), 0u);
  DiskLib_FreeCheckInfo(info);
  ASSERT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
  EXPECT_TRUE(Holds(h, model));
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(SparseFault, ATableThatFailedToLoadIsNeverTakenForAnEmptyOne) {
  Model model;
  std::string disk = NewDisk(&model);
  for (uint32 flags : {(uint32)DISKLIB_OPEN_READONLY, 0u}) {
    SCOPED_TRACE(flags == 0 ? "read-write" : "read-only");
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(disk.c_str(), flags, nullptr, &h), 0u);
    FailTables(disk, true, false);
    std::vector<uint8> buf(512);
    EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Read(h, 5, 1, buf.data(), nullptr, nullptr)));
    if (flags == 0) {
      // A write into the same table fails too instead of putting an empty table
      // over the file's entries.
      EXPECT_TRUE(DISKLIB_FAILED(WriteGrain(h, 30, 6, nullptr)));
    }
    Heal();
    if (flags == 0) {
      ASSERT_EQ(WriteGrain(h, 31, 7, &model), 0u);
    }
    EXPECT_TRUE(Holds(h, model));
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
  EXPECT_TRUE(Holds(h, model));
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(SparseFault, WritePoliciesDecideWhenTablesReachTheFile) {
  struct Case {
    const char *what;
    uint32 policy, maxChanges;
    std::vector<uint32> changes; // the table each new grain lands in
    // The first table of each write after each change (redundant copies +100);
    // tables that lie back to back go in one write.
    std::vector<std::vector<uint32>> writes;
    std::vector<uint32> atFlush; // tables written by the flush
  };
  const Case cases[] = {
      {"noDelay", 0, 5, {3, 3, 5}, {{103, 3}, {103, 3}, {105, 5}}, {}},
      {"delayToFlush", 1, 5, {3, 4, 5}, {{}, {}, {}}, {103, 104, 105, 3, 4, 5}},
      {"delayToGTChange", 2, 5, {3, 3, 5}, {{}, {}, {103, 3}}, {105, 5}},
      {"delayToNChanges", 3, 3, {1, 2, 3, 4}, {{}, {}, {101, 1}, {}}, {104, 4}},
      {"delayToNChanges of one", 3, 1, {2, 2}, {{102, 2}, {102, 2}}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DiskLibSettings *s = DiskLib_GetSettings();
    s->gtWritePolicy = s->rgtWritePolicy = c.policy;
    s->maxChangesBeforeFlush = c.maxChanges;
    std::string disk = Path(std::string("p") + std::to_string(&c - cases) + ".qdsk");
    ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 6 * 65536), 0u);
    SparseExtentHeader hd = Header(disk);
    auto tableOf = [&](uint64 offset) {
      uint64 sector = offset / 512;
      return sector >= hd.gdOffset ? (uint32)((sector - hd.gdOffset - 1) / 4)
                                   : 100 + (uint32)((sector - hd.rgdOffset - 1) / 4);
    };
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
    FailTables(disk, false, false);
    fault.counting = true;
    for (size_t i = 0; i < c.changes.size(); i++) {
      fault.written.clear();
      ASSERT_EQ(WriteGrain(h, c.changes[i] * 512 + i, i, nullptr), 0u);
      std::vector<uint32> tables;
      for (uint64 o : fault.written) {
        tables.push_back(tableOf(o));
      }
      EXPECT_EQ(tables, c.writes[i]) << "change " << i;
    }
    // A flush writes each marked table once, redundant copies first, and tables
    // that lie back to back in one write.
    fault.written.clear();
    EXPECT_EQ(DiskLib_SetIOMode(h, 0), 0u);
    std::vector<uint32> firsts;
    for (uint64 o : fault.written) {
      firsts.push_back(tableOf(o));
    }
    std::vector<uint32> want;
    for (size_t i = 0; i < c.atFlush.size(); i++) {
      if (i == 0 || c.atFlush[i] != c.atFlush[i - 1] + 1) {
        want.push_back(c.atFlush[i]);
      }
    }
    EXPECT_EQ(firsts, want);
    fault.counting = false;
    EXPECT_EQ(DiskLib_Close(h), 0u);
  }
}

TEST_F(SparseFault, ACreateWhoseStampCannotBeWrittenFails) {
  // Every write of the stamped information fails, or only the first one: the
  // writes of the geometry and adapter after it carry the same text and then
  // succeed, so the create fails only if the information write is reported.
  for (int shots : {-1, 1}) {
    SCOPED_TRACE(shots);
    fault.text = "createType=\"monolithicSparse\"";
    fault.textShots = shots;
    fault.hits = 0;
    std::string disk = Path("s" + std::to_string(shots + 1) + ".qdsk");
    EXPECT_TRUE(DISKLIB_FAILED(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 8192)));
    EXPECT_GT(fault.hits.load(), 0);
  }
}

} // namespace
