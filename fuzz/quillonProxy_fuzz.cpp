// What a remote host's listener sends the proxy on a VM's connection, read
// message by message as the proxy's socket reader reads it. Whatever it holds,
// no message given out is over the limit, every reply given out passed its
// check, the reader never asks for 0 bytes, and no word is read outside a
// message.
#include <cstring>

#include "apps/lib/quillon/quillonProxy.h"
#include "apps/lib/quillon/quillonProxyInt.h"
#include "fuzz/fuzzUtil.h"
#include "lib/quillonMsg/quillonMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  QuillonRemoteReader r;
  QuillonRemoteReader_Init(&r);
  size_t pos = 0;
  for (;;) {
    uint8 *buf;
    uint32 want;
    QuillonRemoteReader_Want(&r, &buf, &want);
    FUZZ_CHECK(want > 0);
    if (size - pos < want) {
      break; // the rest of the stream has not come
    }
    memcpy(buf, data + pos, want);
    pos += want;
    QuillonRemoteReadResult res = QuillonRemoteReader_Got(&r);
    if (res == QUILLON_REMOTE_READ_TOO_LONG) {
      break; // the proxy drops the connection
    }
    if (res == QUILLON_REMOTE_READ_MORE) {
      continue;
    }
    uint32 len;
    const uint8 *msg = QuillonRemoteReader_Message(&r, &len);
    FUZZ_CHECK(len <= QUILLON_REMOTE_MAX_MESSAGE);
    if (res == QUILLON_REMOTE_READ_REPLY) {
      FUZZ_CHECK(QuillonMsg_CheckReply(msg, len) == 0);
      QuillonMsgReply reply;
      FUZZ_CHECK(QuillonMsg_ParseReply(msg, len, &reply) == 0);
      // The open reply's power state: inside, or refused.
      uint32 v;
      FUZZ_CHECK(QuillonMsg_GetUint32(msg, len, QUILLONMSG_REPLY_LENGTH, &v) ==
                 (QUILLONMSG_REPLY_LENGTH + 4 <= len));
    }
    QuillonRemoteReader_Next(&r);
  }
  QuillonRemoteReader_Destroy(&r);
  return 0;
}
