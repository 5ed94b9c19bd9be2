// Snapshot dictionaries (".vmsd") beside a VM's configuration: the snapshot
// records, their tree, files and disks come from the file. Every query ends
// with a status; a change written back by the snapshot dictionary writer reads
// again as the same tree. The VM lives in a fresh temporary folder.
#include <climits>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzUtil.h"
#include "lib/snapshot/snapshot.h"

// A configuration whose current state runs on cur.qdsk and base.qdsk.
static const char snapshotFuzzRux[] =
    "config.version = \"8\"\n"
    "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"cur.qdsk\"\n"
    "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"base.qdsk\"\n";

static void SnapshotFuzzFreeList(StringList *list) {
  StringList_Free(list);
}

// The uids and parents of a tree, as text.
static std::string SnapshotFuzzShape(const SnapshotTree *tree) {
  std::string shape = std::to_string(tree->current) + ":";
  for (int i = 0; i < tree->numSnapshots; i++) {
    const SnapshotTreeNode &n = tree->snapshots[i];
    shape += std::to_string(n.uid) + "/" + std::to_string(n.parent) + "/" +
             (n.fileName != nullptr ? n.fileName : "") + " ";
  }
  return shape;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Scratch dir;
  char real[PATH_MAX];
  FUZZ_CHECK(realpath(dir.Dir().c_str(), real) != nullptr);
  std::string base = real;
  fuzz::Scratch::WriteAt(base + "/vm.rux", snapshotFuzzRux, sizeof snapshotFuzzRux - 1);
  fuzz::Scratch::WriteAt(base + "/vm.vmsd", data, size);
  for (const char *f : {"cur.qdsk", "base.qdsk", "old.qdsk", "s3.vmsn"}) {
    fuzz::Scratch::WriteAt(base + "/" + f, "", 0);
  }
  std::string config = base + "/vm.rux";

  SnapshotTree *tree = nullptr;
  if (Snapshot_IsSuccess(Snapshot_GetTree(config.c_str(), &tree))) {
    FUZZ_CHECK(tree != nullptr);
    for (int i = 0; i < tree->numSnapshots && i < 64; i++) {
      int uid = tree->snapshots[i].uid;
      StringList *list = nullptr;
      int count = 0;
      if (Snapshot_IsSuccess(Snapshot_GetFiles(config.c_str(), uid, &list, &count))) {
        SnapshotFuzzFreeList(list);
      }
      StringList *nodes = nullptr, *files = nullptr;
      if (Snapshot_IsSuccess(Snapshot_GetDisks(config.c_str(), uid, &nodes, &files))) {
        SnapshotFuzzFreeList(nodes);
        SnapshotFuzzFreeList(files);
      }
    }
    std::string shape = SnapshotFuzzShape(tree);
    int first = tree->numSnapshots > 0 ? tree->snapshots[0].uid : -1;
    Snapshot_FreeTree(tree);
    tree = nullptr;
    if (first > 0 &&
        Snapshot_IsSuccess(Snapshot_SetInfo(config.c_str(), first, "renamed", "described"))) {
      FUZZ_CHECK(Snapshot_IsSuccess(Snapshot_GetTree(config.c_str(), &tree)));
      FUZZ_CHECK(SnapshotFuzzShape(tree) == shape);
      Snapshot_FreeTree(tree);
    }
  }

  StringList *list = nullptr;
  int count = 0;
  if (Snapshot_IsSuccess(Snapshot_GetConfigFiles(config.c_str(), &list, &count))) {
    SnapshotFuzzFreeList(list);
  }
  char **names = nullptr;
  if (Snapshot_IsSuccess(Snapshot_GetCurrentDisks(config.c_str(), &names, &count))) {
    for (int i = 0; i < count; i++) {
      free(names[i]);
    }
    free(names);
  }
  Bool inVM, isCurrent;
  Snapshot_FindDisk(config.c_str(), (base + "/base.qdsk").c_str(), &inVM, &isCurrent, &count);
  fuzz::EndInput();
  return 0;
}
