// What the mapping program lunquery prints, read by the slave mapper through the
// block-list client. No program runs: the input is the program's answer. Up to
// the first line "#lease#" it answers GetBlockList for "disk.qdsk"; what follows
// answers Renew and Release ("*RESULT* 0" when the input has no such line).
#include <string>
#include <vector>

#include "fuzz/fuzzBlockList.h"
#include "lib/blockList/blockListInt.h"

namespace {

std::string fuzzMapAnswer;
std::string fuzzLeaseAnswer;

Bool FuzzLunquery(const std::vector<std::string> &args, std::string *output) {
  *output = args.size() > 1 && args[1] == "GetBlockList" ? fuzzMapAnswer : fuzzLeaseAnswer;
  return TRUE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input = fuzz::Bytes(data, size);
  size_t cut = input.find("\n#lease#\n");
  fuzzMapAnswer = input.substr(0, cut);
  fuzzLeaseAnswer = cut != std::string::npos ? input.substr(cut + 9) : "*RESULT* 0\n";
  BlockListInt_SetLunqueryRunner(FuzzLunquery);
  BlockListClient *client = nullptr;
  FUZZ_CHECK(BlockList_Init(BLOCKLIST_PROTO_SLAVE, "host", "", "", &client) == BLOCKLIST_SUCCESS);
  fuzz::BlockListDrive(client, "disk.qdsk", BLOCKLIST_MAP_VIRTDISK);
  BlockList_Exit(client);
  BlockListInt_SetLunqueryRunner(nullptr);
  fuzz::EndInput();
  return 0;
}
