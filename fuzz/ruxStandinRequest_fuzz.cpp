// The request bodies the stand-in per-VM process reads itself: a snapshot
// request (message 38). What the reader accepts holds: each string it gives
// has no NUL, lies within the body and was announced with its length.
#include <cstdint>
#include <string>

#include "apps/ruxStandin/ruxStandinRequest.h"
#include "fuzz/fuzzUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  RuxStandinTakeRequest req;
  if (!RuxStandinRequest_ParseTake(data, size, &req)) {
    return 0;
  }
  FUZZ_CHECK(size >= 14);
  auto word = [&](size_t at) {
    return (uint32_t)data[at] | (uint32_t)data[at + 1] << 8 | (uint32_t)data[at + 2] << 16 |
           (uint32_t)data[at + 3] << 24;
  };
  uint32_t nameLength = word(6);
  uint32_t descriptionLength = word(10);
  FUZZ_CHECK(req.hasName == (nameLength > 0));
  FUZZ_CHECK(req.name.size() == (req.hasName ? nameLength : 0));
  FUZZ_CHECK(req.hasDescription == (descriptionLength > 0));
  FUZZ_CHECK(req.description.size() == (req.hasDescription ? descriptionLength : 0));
  FUZZ_CHECK(req.name.find('\0') == std::string::npos);
  FUZZ_CHECK(req.description.find('\0') == std::string::npos);
  FUZZ_CHECK(14 + req.name.size() + req.description.size() <= size);
  return 0;
}
