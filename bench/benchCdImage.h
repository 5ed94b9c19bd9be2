// A CD-ROM image for the benchmarks that read one: 16,384 blocks of 2,048 bytes
// (32 MB), each block filled with its own byte, made once per run in a fresh
// folder under /tmp and removed at the end.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/misc/basicTypes.h"

namespace qbench {

const uint32 kCdBlockSize = 2048;
const uint32 kCdImageBlocks = 16384; // 32 MB

struct CdImage {
  std::string dir, path;
  CdImage() {
    std::string tmpl = "/tmp/cdImageBenchXXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
      abort();
    }
    dir = tmpl;
    path = dir + "/disc.iso";
    std::vector<char> block(kCdBlockSize);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      abort();
    }
    for (uint32 b = 0; b < kCdImageBlocks; b++) {
      memset(block.data(), (int)(b * 7), block.size());
      if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) {
        abort();
      }
    }
    close(fd);
  }
  ~CdImage() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

// The run's image, made on first use.
inline const CdImage &TheCdImage() {
  static CdImage image;
  return image;
}

} // namespace qbench
