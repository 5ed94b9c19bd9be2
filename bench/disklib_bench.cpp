// Sequential reads and writes of a monolithicFlat disk through the disk library,
// against plain pread/pwrite of its flat extent file with the same block size.
// The disk is QORVEX_DISKLIB_BENCH_MB megabytes (default 64), made by the
// library in a temporary folder and zero-filled at creation.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/disklib/diskLink.h"
#include "lib/testing/tempDir.h"

namespace {

// One flat extent reached by two routes: handle goes through the library and fd straight to the
// extent file. Both cover the same bytes, so the difference between the timings is the library's
// cost.
struct BenchDisk {
  std::string dir;
  std::string desc;
  std::string flat;
  uint64 sectors = 0;
  DiskHandle *handle = nullptr;
  int fd = -1;

  BenchDisk() {
    const char *mb = getenv("QORVEX_DISKLIB_BENCH_MB");
    // A megabyte is 2048 sectors of 512 bytes, so the default of 64 gives 131072 sectors.
    sectors = (uint64)(mb != nullptr ? atoll(mb) : 64) * 2048;
    char tmpl[] = "/tmp/disklibBenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      abort();
    }
    dir = tmpl;
    desc = dir + "/bench.qdsk";
    flat = dir + "/bench-flat.qdsk";
    DiskLib_Init();
    // The structures borrow the strings of this object and p points at e on the stack, so these
    // must stay alive until DiskLinkCreate returns.
    DiskLibExtentCreateParam e = {};
    e.backingFile = const_cast<char *>(flat.c_str());
    e.perm = DISKLIB_ACCESS_RW;
    e.length = sectors;
    e.type = EXTENT_TYPE_FLAT;
    e.create = TRUE;
    e.allocate = TRUE;
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
    p.createType = DISKLIB_CREATETYPE_CUSTOM;
    p.descriptorFile = const_cast<char *>(desc.c_str());
    p.numExtents = 1;
    p.extents = &e;
    if (DISKLIB_FAILED(DiskLinkCreate(&p, nullptr, nullptr))) {
      abort();
    }
    // Stamp it as a finished create does.
    DiskHandle *h = nullptr;
    // This handle serves to change the descriptor and is closed before the data handle is opened,
    // so the data handle opens a disk already marked monolithicFlat with its new CID.
    DiskLib_Open(desc.c_str(), DISKLIB_OPEN_INFO_ONLY, nullptr, &h);
    DiskLibInfo *info = nullptr;
    DiskLib_GetInfo(h, &info);
    info->createType = DISKLIB_CREATETYPE_MONOLITHICFLAT;
    info->cid = DiskLink_NewCID();
    DiskLib_SetInfo(h, info);
    DiskLib_FreeInfo(info);
    DiskLib_Close(h);
    if (DISKLIB_FAILED(DiskLib_Open(desc.c_str(), 0, nullptr, &handle))) {
      abort();
    }
    fd = open(flat.c_str(), O_RDWR);
  }
  // The order matters: both ways into the disk are closed first, then the library is shut down,
  // and the folder goes last.
  ~BenchDisk() {
    close(fd);
    DiskLib_Close(handle);
    DiskLib_Exit();
    if (!qtest::RemoveTree(dir)) {
      abort();
    }
  }
};

// The first call creates and fills the disk. Pass makes it before its timed loop, so creation is
// not measured, and later benchmarks reuse the same disk.
BenchDisk &Disk() {
  static BenchDisk disk;
  return disk;
}

void Pass(benchmark::State &state, bool write, bool api) {
  BenchDisk &d = Disk();
  // The argument is in bytes: 65536 gives 128 sectors and 1048576 gives 2048.
  uint64 block = (uint64)state.range(0) / 512;
  std::vector<char> buf(block * 512, 'q');
  for (auto _ : state) {
    // A tail shorter than one block is left out. On the default disk this makes 1024 requests of
    // 64 KB or 64 of 1 MB.
    for (uint64 s = 0; s + block <= d.sectors; s += block) {
      if (api) {
        DiskLibError err = write ? DiskLib_Write(d.handle, s, block, buf.data(), nullptr, nullptr)
                                 : DiskLib_Read(d.handle, s, block, buf.data(), nullptr, nullptr);
        if (DISKLIB_FAILED(err)) {
          state.SkipWithError("disk I/O failed");
          return;
        }
      } else {
        // Sectors become byte offsets here, and a short transfer counts as a failure.
        ssize_t n = write ? pwrite(d.fd, buf.data(), buf.size(), (off_t)(s * 512))
                          : pread(d.fd, buf.data(), buf.size(), (off_t)(s * 512));
        if (n != (ssize_t)buf.size()) {
          state.SkipWithError("file I/O failed");
          return;
        }
      }
    }
    benchmark::ClobberMemory();
  }
  // Dividing and multiplying by block rounds down to the sectors the loop really covered.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(d.sectors / block * block * 512));
}

void BM_DiskLibRead(benchmark::State &state) {
  Pass(state, false, true);
}
void BM_PlainPread(benchmark::State &state) {
  Pass(state, false, false);
}
void BM_DiskLibWrite(benchmark::State &state) {
  Pass(state, true, true);
}
void BM_PlainPwrite(benchmark::State &state) {
  Pass(state, true, false);
}

BENCHMARK(BM_DiskLibRead)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPread)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskLibWrite)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPwrite)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

} // namespace
