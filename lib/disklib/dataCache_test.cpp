#include "lib/disklib/dataCache.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparseTestDisk.h"

namespace {

using sparseTest::Fill;

class CacheTest : public sparseTest::SparseDiskTest {
 protected:
  DiskHandle *Open(const std::string &disk, Bool cached) {
    DiskLibSettings *s = DiskLib_GetSettings();
    uint64 saved = s->dataCacheMaxSize;
    if (!cached) {
      s->dataCacheMaxSize = 0;
    }
    DiskHandle *h = nullptr;
    EXPECT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), 0u);
    s->dataCacheMaxSize = saved;
    return h;
  }
  static std::vector<uint8> ReadDisk(DiskHandle *h, uint64 start, uint64 count) {
    std::vector<uint8> buf(count * 512, 0xEE);
    EXPECT_EQ(DiskLib_Read(h, start, count, buf.data(), nullptr, nullptr), 0u);
    return buf;
  }
  // Changes the file behind the cache's back.
  static void Scribble(const std::string &file, uint64 sector, uint64 count) {
    std::vector<uint8> junk(count * 512, 0x5A);
    int fd = open(file.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), (off_t)(sector * 512)), (ssize_t)junk.size());
    close(fd);
  }
  static Bool AllBytes(const std::vector<uint8> &buf, uint8 value) {
    for (uint8 b : buf) {
      if (b != value) {
        return FALSE;
      }
    }
    return TRUE;
  }
};

// The same seeded mix of reads and writes on a cached and an uncached disk.
TEST_F(CacheTest, RandomMixReadsExactlyAsWithoutTheCache) {
  struct Config {
    const char *name;
    uint64 maxSize;
    uint32 pageSize, minRA, maxRA, maxSeqRA, busy;
    int ops;
  };
  const Config configs[] = {
      {"defaults", 2048, 8, 0, 512, 0, 4, 10000},
      {"small cache, eager read-ahead", 192, 4, 8, 64, 2, 1, 3000},
  };
  const uint64 capacity = 256ull * 2048; // 256 MB
  for (const Config &cfg : configs) {
    SCOPED_TRACE(cfg.name);
    std::string a = Path(std::string("cached-") + std::to_string(cfg.pageSize) + ".qdsk");
    std::string b = Path(std::string("plain-") + std::to_string(cfg.pageSize) + ".qdsk");
    ASSERT_EQ(Create(a, DISKLIB_CREATETYPE_MONOLITHICSPARSE, capacity), 0u);
    ASSERT_EQ(Create(b, DISKLIB_CREATETYPE_MONOLITHICSPARSE, capacity), 0u);
    DiskLibSettings *s = DiskLib_GetSettings();
    s->dataCacheMaxSize = cfg.maxSize;
    s->dataCachePageSize = cfg.pageSize;
    s->dataCacheMinReadAheadSize = cfg.minRA;
    s->dataCacheMaxReadAheadSize = cfg.maxRA;
    s->dataCacheMaxSeqRA = cfg.maxSeqRA;
    s->dataCacheMaxRABusyCnt = cfg.busy;
    DiskHandle *cached = Open(a, TRUE);
    DiskHandle *plain = Open(b, FALSE);
    ASSERT_NE(cached->cache, nullptr);
    ASSERT_EQ(plain->cache, nullptr);

    std::mt19937_64 rng(20240601 + cfg.pageSize);
    // Hot areas where writes and reads meet, and the whole disk now and then.
    const uint64 hot[] = {0, 40000, 300000, capacity - 9000};
    uint64 next = 0;
    std::vector<uint8> data;
    int mismatches = 0;
    for (int op = 0; op < cfg.ops && mismatches == 0; op++) {
      uint64 count = 1 + rng() % (rng() % 4 == 0 ? 256 : 24);
      uint64 start;
      uint32 how = rng() % 10;
      if (how < 5) {
        start = next; // a sequential stream
      } else if (how < 9) {
        start = hot[rng() % 4] + rng() % 8000;
      } else {
        start = rng() % capacity;
      }
      if (start + count > capacity) {
        start = capacity - count;
      }
      next = start + count < capacity ? start + count : 0;
      if (rng() % 10 < 4) {
        data.assign(count * 512, 0);
        Fill(&data, (uint64)op);
        if (rng() % 8 == 0) {
          std::fill(data.begin(), data.end(), 0);
        }
        ASSERT_EQ(DiskLib_Write(cached, start, count, data.data(), nullptr, nullptr), 0u);
        ASSERT_EQ(DiskLib_Write(plain, start, count, data.data(), nullptr, nullptr), 0u);
      } else {
        std::vector<uint8> x = ReadDisk(cached, start, count);
        std::vector<uint8> y = ReadDisk(plain, start, count);
        if (x != y) {
          ADD_FAILURE() << "op " << op << ": read of " << count << " at " << start << " differs";
          mismatches++;
        }
      }
    }
    DiskLib_Close(cached);
    DiskLib_Close(plain);
    // What reached the disk is the same too.
    cached = Open(a, FALSE);
    plain = Open(b, FALSE);
    for (uint64 h : hot) {
      EXPECT_EQ(ReadDisk(cached, h, 8192), ReadDisk(plain, h, 8192));
    }
    DiskLib_Close(cached);
    DiskLib_Close(plain);
    *DiskLib_GetSettings() = saved_;
  }
}

TEST_F(CacheTest, SequentialReadsReadAheadAndRandomOnesDoNot) {
  std::string disk = Path("seq.qdsk");
  std::string flat = Path("seq-flat.qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICFLAT, 16384), 0u);
  DiskHandle *h = Open(disk, TRUE);
  ASSERT_NE(h->cache, nullptr);
  // Two sequential 64 KB reads: the window opens and the next 64 KB are read ahead.
  ReadDisk(h, 0, 128);
  ReadDisk(h, 128, 128);
  Scribble(flat, 256, 128);
  EXPECT_TRUE(AllBytes(ReadDisk(h, 256, 8), 0)) << "the pages after the stream are cached";
  // A write over an unused read-ahead page removes that page.
  std::vector<uint8> one(512, 0x11);
  ASSERT_EQ(DiskLib_Write(h, 300, 1, one.data(), nullptr, nullptr), 0u);
  Scribble(flat, 296, 8);
  EXPECT_TRUE(AllBytes(ReadDisk(h, 296, 4), 0x5A));
  EXPECT_TRUE(AllBytes(ReadDisk(h, 304, 8), 0));
  // A random read afterwards reads only itself (the window closes).
  ReadDisk(h, 9000, 8);
  Scribble(flat, 9008, 64);
  EXPECT_TRUE(AllBytes(ReadDisk(h, 9008, 8), 0x5A));
  // Writes go through: the file holds them at once.
  std::vector<uint8> w(16 * 512, 0x33);
  ASSERT_EQ(DiskLib_Write(h, 2000, 16, w.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(Read(flat).substr(2000 * 512, w.size()), std::string(w.size(), 0x33));
  EXPECT_TRUE(AllBytes(ReadDisk(h, 2000, 16), 0x33));
  DiskLib_Close(h);
}

// Whether the next read of these sectors comes from the cache: the file changes
// behind its back after a first read, and the second read tells.
Bool ServedFromCache(DiskHandle *h, const std::string &flat, uint64 start, uint64 count) {
  std::vector<uint8> first(count * 512);
  EXPECT_EQ(DiskLib_Read(h, start, count, first.data(), nullptr, nullptr), 0u);
  std::vector<uint8> junk(count * 512, 0x77);
  int fd = open(flat.c_str(), O_WRONLY);
  EXPECT_EQ(pwrite(fd, junk.data(), junk.size(), (off_t)(start * 512)), (ssize_t)junk.size());
  close(fd);
  std::vector<uint8> again(count * 512);
  EXPECT_EQ(DiskLib_Read(h, start, count, again.data(), nullptr, nullptr), 0u);
  return again == first;
}

// Reads the cache cannot help pass it by; reads that find their pages again keep
// it. Writes stay visible either way.
TEST_F(CacheTest, ReadsTheCacheCannotHelpPassItBy) {
  struct Case {
    const char *what;
    int pattern; // 0 scattered 4 KB reads, 1 one small set read again and again
    Bool cached; // what a read after 64 of them does
  };
  const Case cases[] = {
      {"scattered reads over a large disk", 0, FALSE},
      {"a small set read again and again", 1, TRUE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string disk = Path(std::to_string(c.pattern) + ".qdsk");
    std::string flat = Path(std::to_string(c.pattern) + "-flat.qdsk");
    ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICFLAT, 65536), 0u);
    DiskHandle *h = Open(disk, TRUE);
    ASSERT_NE(h->cache, nullptr);
    // A read of a quarter of the cache or more never enters it.
    EXPECT_FALSE(ServedFromCache(h, flat, 60000, 512));
    std::mt19937_64 rng(3);
    for (int i = 0; i < 64; i++) {
      uint64 s = c.pattern == 0 ? rng() % 8000 * 8 : (uint64)(i % 4) * 8;
      ReadDisk(h, s, 8);
    }
    EXPECT_EQ(ServedFromCache(h, flat, c.pattern == 0 ? 64800 : 16, 8), c.cached);
    // A write reaches the disk and every later read.
    std::vector<uint8> w(8 * 512, 0x42);
    ASSERT_EQ(DiskLib_Write(h, 24, 8, w.data(), nullptr, nullptr), 0u);
    EXPECT_EQ(ReadDisk(h, 24, 8), w);
    EXPECT_EQ(Read(flat).substr(24 * 512, w.size()), std::string(w.size(), 0x42));
    DiskLib_Close(h);
  }
}

TEST_F(CacheTest, InitChecksItsParametersAndFitsPagesToGrains) {
  std::string disk = Path("p.qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICFLAT, 8190), 0u);
  DiskHandle *h = Open(disk, FALSE);
  struct Case {
    uint64 maxSize;
    uint32 pageSize, maxRA;
    uint32 code;
  };
  const Case cases[] = {
      {2048, 0, 512, DISKLIBERR_INVAL},     {2048, 3, 512, DISKLIBERR_INVAL},
      {2048, 256, 512, DISKLIBERR_INVAL},   {2048, 1, 512, DISKLIBERR_SUCCESS},
      {2048, 128, 512, DISKLIBERR_SUCCESS}, {4, 8, 0, DISKLIBERR_INVAL},
      {2048, 8, 4, DISKLIBERR_INVAL},       {2048, 8, 4096, DISKLIBERR_INVAL},
      {2048, 8, 0, DISKLIBERR_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pageSize) + "/" + std::to_string(c.maxSize) + "/" +
                 std::to_string(c.maxRA));
    DataCacheParams p = {c.maxSize, c.pageSize, 0, c.maxRA, 0, 4, 8, 1, 10000};
    EXPECT_EQ(DISKLIB_ERRCODE(DataCache_Init(h, &p)), c.code);
    EXPECT_EQ(h->cache != nullptr, c.code == DISKLIBERR_SUCCESS);
    DataCache_Exit(h);
  }
  // Around the end of a disk whose last page is short.
  DataCacheParams p = {2048, 8, 0, 512, 0, 4, 8, 1, 10000};
  ASSERT_EQ(DataCache_Init(h, &p), 0u);
  std::vector<uint8> buf(6 * 512, 0x77);
  ASSERT_EQ(DiskLib_Write(h, 8184, 6, buf.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(ReadDisk(h, 8184, 6), buf);
  EXPECT_EQ(DiskLib_Read(h, 8189, 1, buf.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Read(h, 8189, 2, buf.data(), nullptr, nullptr)),
            (uint32)DISKLIBERR_OUTOFRANGE);
  DiskLib_Close(h);

  // A sparse disk with 16-sector grains gets 16-sector pages.
  std::string sparse = Path("g16.qdsk");
  ASSERT_EQ(Create(sparse, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 8192, DISKLIB_ADAPTER_LSILOGIC,
                   FALSE, 16),
            0u);
  h = Open(sparse, FALSE);
  DataCacheParams q = {2048, 128, 0, 512, 0, 4, 8, 1, 10000};
  ASSERT_EQ(DataCache_Init(h, &q), 0u);
  EXPECT_EQ(q.pageSize, 16u);
  DiskLib_Close(h);
}

// A layer below the cache that completes requests only when the test says so.
struct Deferred {
  DiskHandle *h;
  IOVector *v;
  DiskLibCompletionCB cb;
  void *data;
};
std::vector<Deferred> deferred;

DiskLibError Defer(DiskHandle *h, IOVector *v, DiskLibCompletionCB cb, void *data) {
  deferred.push_back(Deferred{h, v, cb, data});
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

// Runs the queued requests in order; writes fail when asked to.
void Flush(Bool failWrites) {
  std::vector<Deferred> now;
  now.swap(deferred);
  for (const Deferred &d : now) {
    if (failWrites && !d.v->read) {
      d.cb(d.data, DiskLib_MakeError(DISKLIBERR_IOMGR, AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, EIO)));
    } else {
      DiskLib_ChainRWv(d.h, d.v, d.cb, d.data);
    }
  }
}

void Store(void *data, DiskLibError status) {
  *static_cast<DiskLibError *>(data) = status;
}

const DiskLibError PENDING = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);

TEST_F(CacheTest, WritesMeetingReadsInFlight) {
  std::string disk = Path("async.qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICFLAT, 4096), 0u);
  DiskHandle *h = Open(disk, TRUE);
  // A write over a page whose read is in flight: the read returns the write.
  DataCache_SetLower(Defer);
  std::vector<uint8> r(8 * 512, 0xEE);
  std::vector<uint8> w(2 * 512, 0xAA);
  DiskLibError rs = PENDING, ws = PENDING;
  DiskLib_Read(h, 0, 8, r.data(), Store, &rs);
  DiskLib_Write(h, 2, 2, w.data(), Store, &ws);
  EXPECT_EQ(rs, PENDING);
  EXPECT_EQ(ws, PENDING);
  Flush(FALSE);
  EXPECT_EQ(rs, 0u);
  EXPECT_EQ(ws, 0u);
  std::vector<uint8> want(8 * 512, 0);
  std::fill(want.begin() + 2 * 512, want.begin() + 4 * 512, 0xAA);
  EXPECT_EQ(r, want);
  DataCache_SetLower(nullptr);
  EXPECT_EQ(ReadDisk(h, 0, 8), want);

  // A read of a page that a write in flight changed waits for the write.
  ReadDisk(h, 128, 8);
  DataCache_SetLower(Defer);
  std::vector<uint8> w2(2 * 512, 0xCC);
  ws = rs = PENDING;
  DiskLib_Write(h, 128, 2, w2.data(), Store, &ws);
  DiskLib_Read(h, 128, 8, r.data(), Store, &rs);
  EXPECT_EQ(rs, PENDING);
  Flush(FALSE);
  EXPECT_EQ(ws, 0u);
  EXPECT_EQ(rs, 0u);
  EXPECT_TRUE(AllBytes(std::vector<uint8>(r.begin(), r.begin() + 1024), 0xCC));

  // A write the disk refuses leaves no page holding its data.
  DataCache_SetLower(nullptr);
  ReadDisk(h, 64, 8);
  DataCache_SetLower(Defer);
  std::vector<uint8> w3(2 * 512, 0xBB);
  ws = PENDING;
  DiskLib_Write(h, 64, 2, w3.data(), Store, &ws);
  Flush(TRUE);
  EXPECT_TRUE(DISKLIB_FAILED(ws) && DISKLIB_ERRCODE(ws) != DISKLIBERR_ASYNC);
  DataCache_SetLower(nullptr);
  EXPECT_TRUE(AllBytes(ReadDisk(h, 64, 8), 0));
  DiskLib_Close(h);
}

// A legacy header may carry a grain size that is not a power of two; the cache
// pages still must be one, or a read straddling two pages never completes.
TEST_F(CacheTest, OddLegacyGrainSizesReadThroughTheCache) {
  std::string disk = Path("odd.dsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_LEGACYSPARSE, 1008, DISKLIB_ADAPTER_IDE), 0u);
  LegacySparseHeader h = LegacyHeader(disk);
  for (uint32 grain : {5u, 3u, 7u}) {
    SCOPED_TRACE(grain);
    h.grainSize = grain;
    h.numRootEntries =
        (uint32)((h.numSectors + LEGACY_GTES_PER_GT * grain - 1) / (LEGACY_GTES_PER_GT * grain));
    PutBytes(disk, 0, &h, sizeof h);
    DiskHandle *d = nullptr;
    ASSERT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_READONLY, nullptr, &d), 0u);
    for (uint64 start : {0u, 5u, 3u, 13u}) {
      EXPECT_TRUE(AllBytes(ReadDisk(d, start, 61), 0));
    }
    EXPECT_EQ(DiskLib_Close(d), 0u);
  }
}

} // namespace
