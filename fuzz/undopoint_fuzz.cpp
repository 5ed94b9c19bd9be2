// VM configurations as the undo-point library reads them: the disk nodes and
// their modes, keys and redo logs, the working folders, the undo-point keys and
// the file names made from them. The first byte chooses whether the legacy
// migration runs too (it writes only the configuration itself). Nothing that
// copies, moves or deletes the files a configuration names runs here: those
// names may point anywhere. The VM lives in a fresh temporary folder with a
// real disk and its redo log in "wd".
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "fuzz/fuzzDisk.h"
#include "fuzz/fuzzUtil.h"
#include "lib/disklib/diskLib.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/undopoint/undopoint.h"

// A small sparse disk and a redo log on it.
static void UndopointFuzzMakeDisks(const std::string &base) {
  std::string disk = base + "/a.qdsk";
  fuzz::MakeSparseDisk(disk);
  DiskHandle *h = nullptr;
  FUZZ_CHECK(DISKLIB_SUCCEEDED(DiskLib_Open(disk.c_str(), 0, nullptr, &h)));
  std::string child = base + "/wd/a.qdsk.REDO";
  DiskLibCreateParam cp;
  FUZZ_CHECK(DISKLIB_SUCCEEDED(DiskLib_InitChildCreateParam(h, child.c_str(), &cp)));
  FUZZ_CHECK(DISKLIB_SUCCEEDED(DiskLib_CreateChild(h, &cp)));
  DiskLib_Close(h);
}

// Every query of an info; none of them may change a file.
static void UndopointFuzzQuery(UndopointInfo *info) {
  free(Undopoint_GetWorkingDir(info));
  int *numbers = nullptr;
  int count = 0;
  if (Undopoint_Enumerate(info, &numbers, &count)) {
    FUZZ_CHECK((numbers == nullptr) == (count == 0));
    for (int i = 1; i < count; i++) {
      FUZZ_CHECK(numbers[i - 1] < numbers[i]);
    }
  }
  free(numbers);
  Undopoint_Exists(info);
  Undopoint_IsCheckpointedOnline(info);
  UndopointInfoRecord record = {};
  record.mask = 0x3f;
  Undopoint_GetInfo(info, &record);
  FUZZ_CHECK(memchr(record.savedTime, '\0', sizeof record.savedTime) != nullptr);
  Undopoint_GetLegacyMode(info);
  for (const char *node : {"ide0:0", "ide1:1", "scsi0:0", "scsi3:15"}) {
    char *fileName = nullptr, *redoLog = nullptr;
    UndopointDiskMode mode;
    KeySafeUserKeyList *key = nullptr;
    if (Undopoint_GetDiskInfo(info, node, &fileName, &redoLog, &mode, &key)) {
      FUZZ_CHECK(fileName != nullptr);
      FUZZ_CHECK(mode >= UNDOPOINT_DISK_PERSISTENT &&
                 mode <= UNDOPOINT_DISK_INDEPENDENT_NONPERSISTENT);
    }
    free(fileName);
    free(redoLog);
    KeySafeUserKeyList_Destroy(key);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::DiskInit();
  Undopoint_SetLoadConfig(TRUE);
  uint8_t choice = fuzz::TakeByte(&data, &size);
  fuzz::Scratch dir;
  char real[PATH_MAX];
  FUZZ_CHECK(realpath(dir.Dir().c_str(), real) != nullptr);
  std::string base = real;
  FUZZ_CHECK(mkdir((base + "/wd").c_str(), 0755) == 0);
  UndopointFuzzMakeDisks(base);
  std::string config = dir.Write("vm.rux", data, size);

  UndopointInfo *info = Undopoint_InitInfo(config.c_str(), nullptr);
  if (info != nullptr) {
    UndopointFuzzQuery(info);
    Undopoint_FreeInfo(info);
    if ((choice & 1) != 0) {
      Bool hasDisks = FALSE, needsUndoPoint = FALSE;
      if (Undopoint_MigrateLegacy(config.c_str(), &hasDisks, &needsUndoPoint)) {
        // What the migration wrote reads again.
        info = Undopoint_InitInfo(config.c_str(), nullptr);
        FUZZ_CHECK(info != nullptr);
        UndopointFuzzQuery(info);
        Undopoint_FreeInfo(info);
      } else {
        FUZZ_CHECK(!needsUndoPoint);
      }
    }
  }
  fuzz::EndInput();
  return 0;
}
