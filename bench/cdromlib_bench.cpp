// READ (10) commands of 32 blocks on an image file in the page cache, through the
// CD-ROM library's emulation and image back end, next to pread of the same
// ranges into the same buffer: the cost of the library over the one copy that
// every read makes. The image is 32 MB, read front to back in 64 KB commands.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/benchCdImage.h"
#include "lib/aiomgr/aiomgr.h"
#include "lib/cdromlib/cdromlib.h"

namespace {

const uint32 kBlocksPerCommand = 32;
const uint32 kBlockSize = qbench::kCdBlockSize;
const uint32 kImageBlocks = qbench::kCdImageBlocks;

const qbench::CdImage &Image() {
  return qbench::TheCdImage();
}

void Done(int result, void *data) {
  *static_cast<int *>(data) = result;
}

void BM_CDROM_Read10(benchmark::State &state) {
  if (!AIOMgr_Init()) {
    state.SkipWithError("the I/O manager did not start");
    return;
  }
  CDROMConfig config = {};
  config.hostBackend = "Simple";
  config.imageBackend = "Simple";
  config.statusTtl = 8;
  CDROM_Init(&config);
  CDROMDevice *dev = nullptr;
  if (CDROM_Connect(Image().path.c_str(), TRUE, FALSE, FALSE, FALSE, &dev) != CDROM_CONNECTED) {
    state.SkipWithError("the image did not connect");
    AIOMgr_Exit();
    return;
  }
  std::vector<uint8> data(kBlocksPerCommand * kBlockSize);
  uint8 sense[CDROM_SENSE_AREA_LEN];
  uint32 block = 0;
  for (auto _ : state) {
    uint8 cdb[CDROM_CDB_LEN] = {
        0x28, 0, (uint8)(block >> 24), (uint8)(block >> 16), (uint8)(block >> 8), (uint8)block,
        0,    0, kBlocksPerCommand};
    CDROMStatus status = {};
    int32 dataLen = (int32)data.size();
    int result = 0;
    CDROM_Command(dev, cdb, &status, data.data(), &dataLen, CDROM_DIR_READ, sense, Done, &result);
    if (result != CDROM_DONE || status.senseKey != 0) {
      state.SkipWithError("a read failed");
      break;
    }
    benchmark::DoNotOptimize(data.data());
    block = (block + kBlocksPerCommand) % kImageBlocks;
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
  CDROM_Disconnect(&dev, CDROM_DISCONNECT_FORCE_ALL);
  AIOMgr_Exit();
}

void BM_CDROM_Pread(benchmark::State &state) {
  int fd = open(Image().path.c_str(), O_RDONLY);
  std::vector<uint8> data(kBlocksPerCommand * kBlockSize);
  uint32 block = 0;
  for (auto _ : state) {
    if (pread(fd, data.data(), data.size(), (off_t)block * kBlockSize) != (ssize_t)data.size()) {
      state.SkipWithError("pread failed");
      break;
    }
    benchmark::DoNotOptimize(data.data());
    block = (block + kBlocksPerCommand) % kImageBlocks;
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
  close(fd);
}

BENCHMARK(BM_CDROM_Read10);
BENCHMARK(BM_CDROM_Pread);

} // namespace
