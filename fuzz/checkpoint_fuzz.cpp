// Checkpoint files (".vmsn", ".vmss"): header, group table and items come from
// the file. Restoring reads the groups the snapshot code reads, their items in
// and out of order and every block; restoring for writing rewrites an item in
// place on the harness's own copy. Every read ends with a status.
#include <string>
#include <vector>

#include "fuzz/fuzzUtil.h"
#include "lib/checkpointdumper/dumper.h"
#include "lib/snapshot/snapshotInt.h"

// Most bytes of one block the harness reads; a block may claim far more.
#define CHECKPOINT_FUZZ_BLOCK_MAX (1u << 20)

static const char *const checkpointFuzzGroups[] = {"Snapshot", "checkpoint", "cpu", "memory",
                                                   "MKSRUX"};
static const char *const checkpointFuzzItems[] = {"cfgFile", "nvramFile",          "version",
                                                  "Memory",  "extendedConfigFile", "imageData"};

static void CheckpointFuzzReadGroup(Dumper *d, const char *group) {
  if (!Dumper_BeginRestoreGroup(d, group)) {
    return;
  }
  // Out of order first: the items passed over wait in the pending list.
  for (int k = 5; k >= 0; k--) {
    const char *name = checkpointFuzzItems[k];
    int32 value;
    SnapshotCheckpointIntItem(d, FALSE, name, &value);
    void *data = nullptr;
    uint64 length = 0;
    SnapshotCheckpointFileItem(d, FALSE, name, &data, &length, 0);
    free(data);
    uint64 size = DUMPER_SIZE_ANY;
    if (Dumper_BeginReadBlock(d, name, -1, -1, &size)) {
      std::vector<uint8> buf(4096);
      uint64 done = 0;
      while (done < size && done < CHECKPOINT_FUZZ_BLOCK_MAX) {
        size_t n = Dumper_ReadBlockData(d, buf.data(), buf.size());
        if (n == 0) {
          break;
        }
        done += n;
      }
      Dumper_EndReadBlock(d);
    }
    uint8 small[8];
    Dumper_ReadItem(d, name, 0, -1, small, sizeof small);
    Dumper_FindItem(d, name, 1, 2);
  }
  Dumper_EndRestoreGroup(d, group);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Scratch dir;
  std::string path = dir.Write("vm.vmsn", data, size);
  for (Bool acceptUnfinished : {FALSE, TRUE}) {
    Dumper *d = Dumper_Alloc();
    FUZZ_CHECK(d != nullptr);
    if (Dumper_BeginRestore(d, path.c_str(), FALSE, acceptUnfinished, nullptr) == DUMPER_SUCCESS) {
      for (const char *group : checkpointFuzzGroups) {
        CheckpointFuzzReadGroup(d, group);
      }
      Dumper_EndRestore(d, FALSE);
    }
    Dumper_Free(d);
  }

  // For writing, as the snapshot code rewrites a configuration in place.
  Dumper *d = Dumper_Alloc();
  FUZZ_CHECK(d != nullptr);
  if (Dumper_BeginRestoreComplete(d, path.c_str(), TRUE, nullptr) == DUMPER_SUCCESS) {
    if (Dumper_BeginRestoreGroup(d, "Snapshot")) {
      SnapshotCheckpointRewriteItem(d, "cfgFile", "config.version = \"8\"\n", 21);
      Dumper_EndRestoreGroup(d, "Snapshot");
    }
    CheckpointFuzzReadGroup(d, "Snapshot");
    Dumper_EndRestore(d, FALSE);
  }
  Dumper_Free(d);

  // The snapshot library's own readers: the stored configuration and NVRAM, and
  // the screenshot (also of a file still being written).
  SnapshotConfigData config = {};
  SnapshotCheckpointConfig(nullptr, path.c_str(), &config, FALSE);
  free(config.configData);
  free(config.nvramData);
  void *image = nullptr;
  uint64 imageLength = 0;
  SnapshotReadScreenshot(path.c_str(), &image, &imageLength);
  free(image);
  fuzz::EndInput();
  return 0;
}
