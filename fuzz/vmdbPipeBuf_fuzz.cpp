// VMDB pipe buffers on the receiving side: the bytes a peer sends, plain or
// deflated (the first input byte chooses, and how the rest arrives in pieces).
// Every complete message is read item by item; nothing faults, nothing grows
// past the buffer's limit, and the items written again by a write buffer read
// back the same.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzzUtil.h"
#include "lib/vmdb/vmdbPipeBuf.h"

// Small enough that one input cannot take much memory, large for the seeds.
#define PIPEBUF_FUZZ_LIMIT (1u << 20)

static std::vector<std::string> VmdbPipeBufFuzzReadAll(VmdbPipeBuf *buf, uint32 dstSize,
                                                       bool *failed) {
  std::vector<std::string> items;
  MemAllocator a;
  FUZZ_CHECK(MemAllocator_InitMalloc(&a));
  std::vector<char> dst(dstSize + 1);
  for (int i = 0; i < 100000; i++) {
    VmdbResult r = VmdbPipeBuf_ReadStr(buf, dst.data(), dstSize + 1);
    if (r == VMDB_E_BUFFER_TOO_SMALL) {
      char *s = nullptr;
      r = VmdbPipeBuf_AllocReadStr(buf, &a, &s);
      if (r >= 0) {
        items.push_back(s != nullptr ? s : "");
        a.free(&a, s);
      }
    } else if (r >= 0) {
      items.push_back(dst.data());
    }
    if (r < 0) {
      *failed = true;
      return items;
    }
    if (r == 1) {
      break;
    }
  }
  return items;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t mode = fuzz::TakeByte(&data, &size);
  Bool compressed = (mode & 1) != 0;
  size_t piece = 1 + (mode >> 1) * 7; // 1 to 890 bytes a piece
  VmdbPipeBuf *in = VmdbPipeBuf_Alloc(VMDB_PIPEBUF_READ, compressed);
  FUZZ_CHECK(in != nullptr);
  VmdbPipeBuf_SetLimit(in, PIPEBUF_FUZZ_LIMIT);

  std::vector<std::string> items;
  bool failed = false;
  for (size_t at = 0; at < size && !failed; at += piece) {
    uint32 n = (uint32)std::min(piece, size - at);
    VmdbResult r = VmdbPipeBuf_PutRaw(in, data + at, n);
    FUZZ_CHECK(in->capacity <= 2 * PIPEBUF_FUZZ_LIMIT + 4096);
    if (r < 0) {
      failed = true;
    } else if (r == 0) {
      std::vector<std::string> got = VmdbPipeBufFuzzReadAll(in, 16, &failed);
      items.insert(items.end(), got.begin(), got.end());
    }
  }
  VmdbPipeBuf_Free(in);

  // What was read, written as one message and read again.
  if (!failed && !items.empty()) {
    VmdbPipeBuf *out = VmdbPipeBuf_Alloc(VMDB_PIPEBUF_WRITE, compressed);
    FUZZ_CHECK(out != nullptr);
    for (const std::string &item : items) {
      FUZZ_CHECK(VmdbPipeBuf_WriteStr(out, item.c_str()) == 0);
    }
    FUZZ_CHECK(VmdbPipeBuf_EndMessage(out) == 0);
    VmdbPipeBuf *back = VmdbPipeBuf_Alloc(VMDB_PIPEBUF_READ, compressed);
    FUZZ_CHECK(back != nullptr);
    FUZZ_CHECK(VmdbPipeBuf_PutRaw(back, VmdbPipeBuf_GetReadPtr(out), VmdbPipeBuf_GetReadLen(out)) ==
               0);
    bool backFailed = false;
    std::vector<std::string> again = VmdbPipeBufFuzzReadAll(back, 4096, &backFailed);
    FUZZ_CHECK(!backFailed);
    // An item with a NUL inside reads up to it; write and read agree on that.
    std::vector<std::string> expected;
    for (const std::string &item : items) {
      expected.push_back(item.c_str());
    }
    FUZZ_CHECK(again == expected);
    VmdbPipeBuf_Free(back);
    VmdbPipeBuf_Free(out);
  }
  fuzz::EndInput();
  return 0;
}
