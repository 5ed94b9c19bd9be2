// Test helpers for sparse disks: creating disks through the library, the raw
// bytes of their headers and tables, and a seeded workload with a model of what
// every sector must hold. Used only by the tests of this folder.
#pragma once

#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskLib.h"
#include "lib/disklib/sparse/sparseInt.h"
#include "lib/disklib/testDisk.h"

namespace sparseTest {

// Each test runs between a copy of the library settings and their restoration, so it may change
// them freely. The static helpers go straight to the file and report trouble with EXPECT, which
// marks the test as failed but lets it run on.
class SparseDiskTest : public testDisk::DiskTest {
 protected:
  void SetUp() override {
    testDisk::DiskTest::SetUp();
    saved_ = *DiskLib_GetSettings();
  }
  // Settings go back before the base class tears down, so a changed setting does not leak into the
  // next test.
  void TearDown() override {
    *DiskLib_GetSettings() = saved_;
    testDisk::DiskTest::TearDown();
  }

 public:
  // With keys, the disk is encrypted for them.
  DiskLibError Create(const std::string &path, uint32 createType, uint64 capacity,
                      uint32 adapter = DISKLIB_ADAPTER_LSILOGIC, Bool allocate = FALSE,
                      uint64 grain = 128, KeySafeUserKeyList *keys = nullptr) {
    // This block lives on the stack and reaches the library only when keys are given; without them
    // cryptoParams is null and the encrypt flag set here has no effect.
    DiskLibCryptoParams crypto = {};
    crypto.encrypt = TRUE;
    crypto.userKeys = keys;
    DiskLibCreateParam p = {};
    p.adapterType = adapter;
    p.createType = createType;
    p.fileName = const_cast<char *>(path.c_str());
    p.capacity = capacity;
    p.grainSize = grain;
    p.allocate = allocate;
    p.cryptoParams = keys != nullptr ? &crypto : nullptr;
    DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
    EXPECT_EQ(crypto.keySet, nullptr) << "the create's own key set goes with it";
    return err;
  }
  DiskLibError CreateEncrypted(const std::string &path, uint32 createType, uint64 capacity,
                               KeySafeUserKeyList *keys, Bool allocate = FALSE) {
    return Create(path, createType, capacity, DISKLIB_ADAPTER_LSILOGIC, allocate, 128, keys);
  }

  // If the open fails, pread gets descriptor -1, the expectation fails and the caller receives an
  // all-zero header.
  static SparseExtentHeader Header(const std::string &file) {
    SparseExtentHeader h = {};
    int fd = open(file.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, &h, sizeof h, 0), (ssize_t)sizeof h);
    close(fd);
    return h;
  }
  static LegacySparseHeader LegacyHeader(const std::string &file) {
    LegacySparseHeader h = {};
    int fd = open(file.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, &h, sizeof h, 0), (ssize_t)sizeof h);
    close(fd);
    return h;
  }
  static void PutHeader(const std::string &file, const SparseExtentHeader &h) {
    PutBytes(file, 0, &h, sizeof h);
  }
  // Opened without O_CREAT or O_TRUNC: the file must exist already, and bytes outside the written
  // range stay as they were.
  static void PutBytes(const std::string &file, uint64 offset, const void *buf, size_t n) {
    int fd = open(file.c_str(), O_WRONLY);
    EXPECT_EQ(pwrite(fd, buf, n, (off_t)offset), (ssize_t)n);
    close(fd);
  }
  static std::vector<uint32> Words(const std::string &file, uint64 sector, uint32 count) {
    std::vector<uint32> w(count);
    int fd = open(file.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, w.data(), count * 4, (off_t)(sector * 512)), (ssize_t)(count * 4));
    close(fd);
    return w;
  }
  static void PutWord(const std::string &file, uint64 byteOffset, uint32 value) {
    PutBytes(file, byteOffset, &value, 4);
  }
  // Returns 0 for a missing file as well as for an empty one.
  static uint64 SizeOf(const std::string &file) {
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? (uint64)st.st_size : 0;
  }

  DiskLibSettings saved_;
};

// Deterministic content of write number n.
inline void Fill(std::vector<uint8> *buf, uint64 n) {
  // The seed depends on n alone, so the same write number and buffer size give the same bytes on
  // each run.
  std::mt19937_64 gen(n * 7919 + 17);
  for (size_t i = 0; i < buf->size(); i += 8) {
    uint64 v = gen();
    // The last step copies only what is left: a 20-byte buffer is filled in pieces of 8, 8 and 4.
    memcpy(buf->data() + i, &v, std::min<size_t>(8, buf->size() - i));
  }
}

// What each written sector holds: the sector's bytes, absent for never written.
class Model {
 public:
  // Later writes replace earlier ones sector by sector. Only whole sectors count: 1300 bytes at
  // start 10 set sectors 10 and 11 and ignore the remaining 276 bytes.
  void Write(uint64 start, const std::vector<uint8> &data) {
    for (uint64 s = 0; s < data.size() / 512; s++) {
      sectors_[start + s].assign(data.begin() + s * 512, data.begin() + (s + 1) * 512);
    }
  }
  // TRUE when buf (the bytes of [start, start + n)) matches, zeros where unwritten.
  ::testing::AssertionResult Matches(uint64 start, const std::vector<uint8> &buf) const {
    // Stops at the first sector that differs and says whether it had been written, which tells
    // lost data from stray data.
    std::vector<uint8> zeros(512, 0);
    for (uint64 s = 0; s < buf.size() / 512; s++) {
      auto it = sectors_.find(start + s);
      const std::vector<uint8> &want = it != sectors_.end() ? it->second : zeros;
      if (memcmp(want.data(), buf.data() + s * 512, 512) != 0) {
        return ::testing::AssertionFailure()
               << "sector " << (start + s)
               << (it != sectors_.end() ? " (written)" : " (unwritten)");
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  std::map<uint64, std::vector<uint8>> sectors_;
};

} // namespace sparseTest
