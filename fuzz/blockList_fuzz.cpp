// Block-list map files, read by the file mapper through the block-list client:
// the input is the map file, asked for the section of "disk.qdsk" as a virtual
// disk and as a file.
#include "fuzz/fuzzBlockList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Scratch dir;
  std::string map = dir.Write("map", data, size);
  for (int mapType : {BLOCKLIST_MAP_VIRTDISK, BLOCKLIST_MAP_FILE}) {
    BlockListClient *client = nullptr;
    FUZZ_CHECK(BlockList_Init(BLOCKLIST_PROTO_FILE, map.c_str(), "", "", &client) ==
               BLOCKLIST_SUCCESS);
    fuzz::BlockListDrive(client, "disk.qdsk", mapType);
    BlockList_Exit(client);
  }
  fuzz::EndInput();
  return 0;
}
