// Host disks as the automation library describes them: whatever a disk file
// holds (a descriptor beside a flat extent of 2048 sectors, or a whole sparse
// disk), reading its information and opening it as a host disk end with a
// status. A disk that opens has a type and an adapter of the host disk tables,
// the capacity its information gives, and its own path; the handle lets go of
// the disk when it is released.
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHostDisk.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "fuzz/fuzzDisk.h"

// The extent the descriptor seeds name, beside the input.
#define HOSTDISK_FUZZ_EXTENT "host-f001.qdsk"
#define HOSTDISK_FUZZ_SECTORS 2048

static bool HostDiskFuzzKnownAdapter(int32 adapter) {
  return adapter == QUILLON_HOSTDISK_ADAPTER_BUSLOGIC ||
         adapter == QUILLON_HOSTDISK_ADAPTER_LSILOGIC || adapter == QUILLON_HOSTDISK_ADAPTER_IDE ||
         adapter == QUILLON_HOSTDISK_ADAPTER_LEGACY;
}

// Opens the disk with the flags and reads every property of the handle.
static void HostDiskFuzzOpen(const std::string &path, int32 flags, Bool infoRead,
                             int64 infoCapacity) {
  QuillonHandle job = 0;
  FUZZ_CHECK(QuillonJob_Create(&job) == QUILLON_OK);
  QuillonHost_OpenObject(QUILLON_HANDLETYPE_HOST_DISK, path.c_str(), flags, job);
  Bool complete = FALSE;
  FUZZ_CHECK(QuillonJob_IsComplete(job, &complete) == QUILLON_OK && complete);
  QuillonHandle disk = 0;
  FUZZ_CHECK(QuillonHandle_GetProperties(job, QUILLON_PROP_HOSTDISK_JOB_HANDLE, &disk, 0) ==
             QUILLON_OK);
  if (QuillonJob_GetError(job) == QUILLON_OK) {
    char *name = nullptr;
    char *device = nullptr;
    int32 type = 0, adapter = 0, version = 0;
    int64 capacity = -1;
    FUZZ_CHECK(QuillonHandle_GetProperties(
                   disk, QUILLON_PROP_HOSTDISK_PATH, &name, QUILLON_PROP_HOSTDISK_DEVICE_PATH,
                   &device, QUILLON_PROP_HOSTDISK_TYPE, &type, QUILLON_PROP_HOSTDISK_ADAPTER_TYPE,
                   &adapter, QUILLON_PROP_HOSTDISK_HW_VERSION, &version,
                   QUILLON_PROP_HOSTDISK_CAPACITY, &capacity, 0) == QUILLON_OK);
    FUZZ_CHECK(name != nullptr && path == name);
    FUZZ_CHECK(type >= QUILLON_HOSTDISK_MONOLITHIC_SPARSE && type <= QUILLON_HOSTDISK_QUARN);
    FUZZ_CHECK(HostDiskFuzzKnownAdapter(adapter));
    FUZZ_CHECK(capacity >= 0 && capacity % 512 == 0);
    FUZZ_CHECK(!infoRead || capacity == infoCapacity);
    FUZZ_CHECK(QuillonHandle_SetProperties(disk, QUILLON_PROP_HOSTDISK_TYPE, 1, 0) ==
               QUILLON_READ_ONLY_PROPERTY_ERROR);
    free(name);
    free(device);
  } else {
    FUZZ_CHECK(disk == 0);
  }
  QuillonHandle_Release(disk);
  QuillonHandle_Release(job);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::DiskInit();
  static bool ready = QuillonHandleTypes_Init() == QUILLON_OK;
  FUZZ_CHECK(ready);
  if (size > 1 << 20) {
    return 0; // a bound of the harness: a larger disk file finds nothing more
  }
  {
    fuzz::Scratch dir;
    std::string extent = dir.Path(HOSTDISK_FUZZ_EXTENT);
    fuzz::Scratch::WriteAt(extent, "", 0);
    FUZZ_CHECK(truncate(extent.c_str(), (off_t)HOSTDISK_FUZZ_SECTORS * 512) == 0);
    std::string path = dir.Write("host.qdsk", data, size);

    int64 capacity = -1;
    int64 used = -1;
    int32 type = -1;
    char *device = nullptr;
    Bool infoRead = QuillonHostDisk_GetInfo(path.c_str(), &capacity, &used, &type, &device) ==
                    QUILLON_OK;
    FUZZ_CHECK(!infoRead || (type >= 0 && type <= QUILLON_HOSTDISK_QUARN));
    free(device);
    HostDiskFuzzOpen(path, QUILLON_HOSTDISK_OPEN_READ_ONLY, infoRead, capacity);
    HostDiskFuzzOpen(path, QUILLON_HOSTDISK_OPEN_INFO_ONLY | QUILLON_HOSTDISK_OPEN_LOCK, infoRead,
                     capacity);
    FUZZ_CHECK(QuillonHandleInt_LiveCount() == 0);
  }
  fuzz::EndInput();
  return 0;
}
