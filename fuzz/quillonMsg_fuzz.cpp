// What a VM process sends the automation library on its channel, and what the
// library sends the stand-in: the first byte picks replies or requests, the
// rest is the stream, read message by message as the socket readers read it.
// Whatever it holds, every message given out passed its check, no body is
// over the limit, and no word is read outside a message.
#include <cstring>

#include "fuzz/fuzzUtil.h"
#include "lib/quillonMsg/quillonMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  Bool replies = (data[0] & 1) == 0;
  data++;
  size--;
  // The checks on the raw bytes, at every length the input gives.
  QuillonMsg_CheckHeader(data, size);
  QuillonMsg_CheckRequest(data, size);
  QuillonMsg_CheckReply(data, size);
  QuillonMsgReader r;
  QuillonMsgReader_Init(&r, replies);
  size_t pos = 0;
  for (;;) {
    uint8 *buf;
    uint32 want;
    QuillonMsgReader_Want(&r, &buf, &want);
    if (size - pos < want) {
      break; // the rest of the stream has not come
    }
    memcpy(buf, data + pos, want);
    pos += want;
    QuillonMsgReadResult res = QuillonMsgReader_Got(&r);
    if (res == QUILLONMSG_READ_TOO_LONG) {
      break; // the reader gives the stream up
    }
    if (res != QUILLONMSG_READ_MESSAGE) {
      if (res == QUILLONMSG_READ_DROPPED) {
        QuillonMsgReader_Next(&r);
      }
      continue;
    }
    uint32 len;
    const uint8 *msg = QuillonMsgReader_Message(&r, &len);
    FUZZ_CHECK(len <= QUILLONMSG_REPLY_LENGTH + QUILLONMSG_MAX_BODY);
    FUZZ_CHECK(replies ? QuillonMsg_CheckReply(msg, len) == 0
                       : QuillonMsg_CheckRequest(msg, len) == 0);
    // The fixed-offset words a completion reads: inside, or refused.
    for (size_t off = 0; off < len + 8; off += 4) {
      uint32 v;
      FUZZ_CHECK(QuillonMsg_GetUint32(msg, len, off, &v) == (off + 4 <= len));
    }
    QuillonMsgReader_Next(&r);
  }
  QuillonMsgReader_Destroy(&r);
  return 0;
}
