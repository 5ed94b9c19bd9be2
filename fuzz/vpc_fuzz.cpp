// Virtual PC images (fixed and dynamic), read as disks: footer, header, block
// table and block bitmaps come from the file. An image is opened read-only and
// every sector read, in a fresh temporary folder.
#include <string>

#include "fuzz/fuzzDisk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::DiskInit();
  fuzz::Scratch dir;
  fuzz::DiskReadAll(dir.Write("disk.vhd", data, size));
  fuzz::EndInput();
  return 0;
}
