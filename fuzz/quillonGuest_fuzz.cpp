// Reply bodies of guest operations as a VM process sends them: the first byte
// picks the operation, the rest is the body. Whatever it holds, nothing is
// read outside it, and a string given out lies wholly inside it.
#include <cstring>

#include "apps/lib/quillon/quillonGuest.h"
#include "apps/lib/quillon/quillonGuestInt.h"
#include "fuzz/fuzzUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int32 codes[] = {
      QUILLON_GUEST_RUN_PROGRAM,
      QUILLON_GUEST_READ_REGISTRY_INT,
      QUILLON_GUEST_READ_REGISTRY_STRING,
      QUILLON_GUEST_FILE_EXISTS,
      QUILLON_GUEST_REGISTRY_KEY_EXISTS,
      QUILLON_GUEST_NUM_SHARED_FOLDERS,
      QUILLON_GUEST_SHARED_FOLDER_STATE,
      QUILLON_GUEST_WAIT_FOR_TOOLS,
      QUILLON_GUEST_DISK_INFO,
  };
  if (size < 1 || size > 4096) {
    return 0;
  }
  int32 code = codes[data[0] % (sizeof codes / sizeof codes[0])];
  // A copy of exactly the body, so that a read past it is caught.
  uint32 len = (uint32)(size - 1);
  uint8 *body = new uint8[len > 0 ? len : 1];
  memcpy(body, data + 1, len);
  QuillonGuestResult r;
  if (QuillonGuest_ParseReply(code, body, len, &r)) {
    FUZZ_CHECK(!r.hasString1 || r.string1.size() < len);
    FUZZ_CHECK(!r.hasString2 || r.string2.size() < len);
  }
  delete[] body;
  return 0;
}
