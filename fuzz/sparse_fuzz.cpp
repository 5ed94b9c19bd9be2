// Hosted sparse disks (the monolithic form, descriptor inside, and the legacy
// form): their headers, grain directories and grain tables come from files
// that may be damaged or crafted. A disk is opened read-only and every sector
// read; then it is checked, repaired when the check asks for it and allows it,
// and after a repair that answers success a second check must find nothing.
// Everything happens on the harness's own copy, in a fresh temporary folder.
#include <string>

#include "fuzz/fuzzDisk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::DiskInit();
  fuzz::Scratch dir;
  std::string disk = dir.Write("disk.qdsk", data, size);
  fuzz::DiskReadAll(disk);

  DiskLibCheckInfo *info = nullptr;
  if (DISKLIB_SUCCEEDED(DiskLib_Check(disk.c_str(), fuzz::UserKeys(), &info)) && info != nullptr &&
      info->needsRepair && !info->unrepairable) {
    DiskLibError repaired = DiskLib_Repair(disk.c_str(), fuzz::UserKeys(), info);
    DiskLib_FreeCheckInfo(info);
    info = nullptr;
    if (DISKLIB_SUCCEEDED(repaired)) {
      FUZZ_CHECK(DISKLIB_SUCCEEDED(DiskLib_Check(disk.c_str(), fuzz::UserKeys(), &info)));
      FUZZ_CHECK(info != nullptr && !info->needsRepair);
      fuzz::DiskReadAll(disk);
    }
  }
  DiskLib_FreeCheckInfo(info);
  fuzz::EndInput();
  return 0;
}
