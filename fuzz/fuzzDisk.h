// What the disk harnesses share: the disk library set up once per process, and
// a read-only open of a disk file that reads every sector (in chunks, and at
// most the first and last FUZZ_DISK_READ_SECTORS of a disk whose header claims
// more, so that one input cannot ask for hours of zeros).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzzKeys.h"
#include "fuzz/fuzzUtil.h"
#include "lib/disklib/diskLib.h"

#define FUZZ_DISK_READ_SECTORS 16384u
#define FUZZ_DISK_CHUNK_SECTORS 128u

namespace fuzz {

inline void DiskInit() {
  static bool done = [] {
    FUZZ_CHECK(DiskLib_Init());
    return true;
  }();
  (void)done;
}

// A new monolithic sparse disk of 2048 sectors at path.
inline void MakeSparseDisk(const std::string &path) {
  std::string name = path;
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_IDE;
  p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
  p.fileName = &name[0];
  p.capacity = 2048;
  p.grainSize = 128;
  FUZZ_CHECK(DISKLIB_SUCCEEDED(DiskLib_Create(&p, nullptr, nullptr)));
}

inline void DiskReadRange(DiskHandle *h, uint64 first, uint64 end, std::vector<uint8> *buf) {
  for (uint64 s = first; s < end; s += FUZZ_DISK_CHUNK_SECTORS) {
    uint64 n = std::min<uint64>(FUZZ_DISK_CHUNK_SECTORS, end - s);
    DiskLib_Read(h, s, n, buf->data(), nullptr, nullptr);
  }
}

// Opens path read-only and reads it; FALSE when it does not open.
inline Bool DiskReadAll(const std::string &path) {
  DiskHandle *h = nullptr;
  if (DISKLIB_FAILED(DiskLib_Open(path.c_str(), DISKLIB_OPEN_READONLY, UserKeys(), &h))) {
    return FALSE;
  }
  DiskLibInfo *info = nullptr;
  if (DISKLIB_SUCCEEDED(DiskLib_GetInfo(h, &info))) {
    uint64 capacity = info->capacity;
    DiskLib_FreeInfo(info);
    std::vector<uint8> buf((size_t)FUZZ_DISK_CHUNK_SECTORS * 512);
    uint64 head = std::min<uint64>(capacity, FUZZ_DISK_READ_SECTORS);
    DiskReadRange(h, 0, head, &buf);
    DiskReadRange(h, std::max(head, capacity - std::min<uint64>(capacity, FUZZ_DISK_READ_SECTORS)),
                  capacity, &buf);
    // Reads at and past the end are refused, never served.
    DiskLib_Read(h, capacity, 1, buf.data(), nullptr, nullptr);
    DiskLib_Read(h, capacity - 1, 2, buf.data(), nullptr, nullptr);
  }
  char **keys = DiskLib_DBGetKeys(h);
  for (char **k = keys; k != nullptr && *k != nullptr; k++) {
    free(*k);
  }
  free(keys);
  DiskLib_Close(h);
  return TRUE;
}

} // namespace fuzz
