// Building, checking and reading the messages of the VM-process channel.
#include "lib/quillonMsg/quillonMsg.h"

#include <cstdlib>
#include <cstring>

#include "lib/misc/panic.h"

// Builds, checks and reads messages as little-endian words at fixed byte offsets. The two
// constructors return zeroed heap blocks with the header filled, and the parse functions copy
// fields out only after the matching check has passed. The stream reader is driven in a loop: Want
// names a buffer and a size, the caller fills exactly that much, then calls Got. Its inBody flag
// decides whether those bytes are a header or a body. After a whole message the caller uses it and
// then calls Next, which frees it.
static uint32 QuillonMsgGet32(const uint8 *p) {
  return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

static void QuillonMsgPut32(uint8 *p, uint32 v) {
  p[0] = (uint8)v;
  p[1] = (uint8)(v >> 8);
  p[2] = (uint8)(v >> 16);
  p[3] = (uint8)(v >> 24);
}

Bool QuillonMsg_GetUint32(const void *msg, size_t len, size_t offset, uint32 *value) {
  // Testing offset first keeps len - offset from wrapping. With len 8, offset 4 leaves 4 bytes and
  // passes, while offset 5 leaves 3 and is refused.
  if (msg == NULL || offset > len || len - offset < 4) {
    return FALSE;
  }
  *value = QuillonMsgGet32(static_cast<const uint8 *>(msg) + offset);
  return TRUE;
}

Bool QuillonMsg_PutUint32(void *msg, size_t len, size_t offset, uint32 value) {
  if (msg == NULL || offset > len || len - offset < 4) {
    return FALSE;
  }
  QuillonMsgPut32(static_cast<uint8 *>(msg) + offset, value);
  return TRUE;
}

// The common header of a message whose header is headerLength bytes.
static void QuillonMsgPutCommon(uint8 *m, uint32 headerLength, uint32 bodyLength, uint8 flags) {
  QuillonMsgPut32(m + QUILLONMSG_OFF_MAGIC, QUILLONMSG_MAGIC);
  m[QUILLONMSG_OFF_VERSION] = QUILLONMSG_VERSION;
  // The version is two bytes, low first, and the check reads both, so this one must be 0.
  m[QUILLONMSG_OFF_VERSION + 1] = 0;
  QuillonMsgPut32(m + QUILLONMSG_OFF_HEADER_LENGTH, headerLength);
  QuillonMsgPut32(m + QUILLONMSG_OFF_BODY_LENGTH, bodyLength);
  m[QUILLONMSG_OFF_FLAGS] = flags;
}

char *QuillonMsg_NewRequest(uint32 totalSize, uint32 op, uint32 cookie, uint32 lastWord) {
  // Raising a small size makes room for the header and keeps the subtraction below from wrapping.
  // A totalSize of 39 gives a body length of 4.
  if (totalSize < QUILLONMSG_REQUEST_LENGTH) {
    totalSize = QUILLONMSG_REQUEST_LENGTH;
  }
  uint8 *m = static_cast<uint8 *>(Util_SafeCalloc(1, totalSize));
  QuillonMsgPutCommon(m, QUILLONMSG_REQUEST_LENGTH, totalSize - QUILLONMSG_REQUEST_LENGTH,
                      QUILLONMSG_FLAG_REQUEST);
  QuillonMsgPut32(m + QUILLONMSG_OFF_OP, op);
  QuillonMsgPut32(m + QUILLONMSG_OFF_OPTIONS, 0);
  QuillonMsgPut32(m + QUILLONMSG_OFF_REQ_RESERVED, 0xFFFFFFFFu);
  QuillonMsgPut32(m + QUILLONMSG_OFF_REQ_COOKIE, cookie);
  QuillonMsgPut32(m + QUILLONMSG_OFF_REQ_LAST_WORD, lastWord);
  return reinterpret_cast<char *>(m);
}

char *QuillonMsg_NewReply(const void *request, uint32 error, uint32 value, uint32 totalSize,
                          uint32 bodyLength, const void *body, uint32 *outSize) {
  // Without a body its length must not count, or the size would include bytes that are never
  // copied.
  if (body == NULL) {
    bodyLength = 0;
  }
  uint32 size = QUILLONMSG_REPLY_LENGTH + bodyLength;
  // totalSize can only enlarge the reply. The extra bytes stay zero and count as body: 60 with no
  // body gives a body length of 17.
  if (totalSize > size) {
    size = totalSize;
  }
  uint8 *m = static_cast<uint8 *>(Util_SafeCalloc(1, size));
  QuillonMsgPutCommon(m, QUILLONMSG_REPLY_LENGTH, size - QUILLONMSG_REPLY_LENGTH, 0);
  const uint8 *req = static_cast<const uint8 *>(request);
  // The request comes without a length, so a non-NULL one must hold a full request header.
  QuillonMsgPut32(m + QUILLONMSG_OFF_REPLY_COOKIE,
                  req != NULL ? QuillonMsgGet32(req + QUILLONMSG_OFF_REQ_COOKIE) : 0);
  QuillonMsgPut32(m + QUILLONMSG_OFF_REPLY_LAST_WORD,
                  req != NULL ? QuillonMsgGet32(req + QUILLONMSG_OFF_REQ_LAST_WORD) : 0);
  QuillonMsgPut32(m + QUILLONMSG_OFF_REPLY_FLAGS, 0);
  QuillonMsgPut32(m + QUILLONMSG_OFF_REPLY_RESERVED, 0xFFFFFFFFu);
  QuillonMsgPut32(m + QUILLONMSG_OFF_REPLY_ERROR, error);
  QuillonMsgPut32(m + QUILLONMSG_OFF_REPLY_VALUE, value);
  QuillonMsgPut32(m + QUILLONMSG_OFF_REPLY_RESERVED2, 0);
  if (bodyLength > 0) {
    memcpy(m + QUILLONMSG_REPLY_LENGTH, body, bodyLength);
  }
  if (outSize != NULL) {
    *outSize = size;
  }
  return reinterpret_cast<char *>(m);
}

/*
 * Checks
 */

uint32 QuillonMsg_CheckHeader(const void *msg, size_t len) {
  const uint8 *m = static_cast<const uint8 *>(msg);
  // The length test comes first because the reads after it reach into the 15 common bytes.
  if (m == NULL || len < QUILLONMSG_COMMON_LENGTH ||
      QuillonMsgGet32(m + QUILLONMSG_OFF_MAGIC) != QUILLONMSG_MAGIC ||
      QuillonMsgGet32(m + QUILLONMSG_OFF_HEADER_LENGTH) < QUILLONMSG_COMMON_LENGTH ||
      (m[QUILLONMSG_OFF_VERSION] | m[QUILLONMSG_OFF_VERSION + 1] << 8) != QUILLONMSG_VERSION) {
    return QUILLONMSG_INVALID_HEADER;
  }
  return 0;
}

// A header of the kind that is headerLength long with flags bit 0 as given.
static uint32 QuillonMsgCheckKind(const void *msg, size_t len, uint32 headerLength, Bool request) {
  // CheckHeader vouches for 15 bytes only, so the full header of this kind needs its own length
  // test.
  if (QuillonMsg_CheckHeader(msg, len) != 0 || len < headerLength) {
    return QUILLONMSG_INVALID_HEADER;
  }
  const uint8 *m = static_cast<const uint8 *>(msg);
  // The header length must match exactly, since the body is taken to start right behind it. Both
  // sides of the flag test are reduced to true or false, so any non-zero request value means a
  // request.
  if (QuillonMsgGet32(m + QUILLONMSG_OFF_HEADER_LENGTH) != headerLength ||
      ((m[QUILLONMSG_OFF_FLAGS] & QUILLONMSG_FLAG_REQUEST) != 0) != (request != FALSE)) {
    return QUILLONMSG_INVALID_HEADER;
  }
  return 0;
}

uint32 QuillonMsg_CheckRequest(const void *msg, size_t len) {
  return QuillonMsgCheckKind(msg, len, QUILLONMSG_REQUEST_LENGTH, TRUE);
}

uint32 QuillonMsg_CheckReply(const void *msg, size_t len) {
  return QuillonMsgCheckKind(msg, len, QUILLONMSG_REPLY_LENGTH, FALSE);
}

uint32 QuillonMsg_ParseRequest(const void *msg, size_t len, QuillonMsgRequest *out) {
  // On failure out is left untouched. The body length is the sender's claim and is not compared
  // with len.
  uint32 r = QuillonMsg_CheckRequest(msg, len);
  if (r != 0) {
    return r;
  }
  const uint8 *m = static_cast<const uint8 *>(msg);
  out->bodyLength = QuillonMsgGet32(m + QUILLONMSG_OFF_BODY_LENGTH);
  out->op = QuillonMsgGet32(m + QUILLONMSG_OFF_OP);
  out->options = QuillonMsgGet32(m + QUILLONMSG_OFF_OPTIONS);
  out->cookie = QuillonMsgGet32(m + QUILLONMSG_OFF_REQ_COOKIE);
  out->lastWord = QuillonMsgGet32(m + QUILLONMSG_OFF_REQ_LAST_WORD);
  return 0;
}

uint32 QuillonMsg_ParseReply(const void *msg, size_t len, QuillonMsgReply *out) {
  uint32 r = QuillonMsg_CheckReply(msg, len);
  if (r != 0) {
    return r;
  }
  const uint8 *m = static_cast<const uint8 *>(msg);
  out->bodyLength = QuillonMsgGet32(m + QUILLONMSG_OFF_BODY_LENGTH);
  out->cookie = QuillonMsgGet32(m + QUILLONMSG_OFF_REPLY_COOKIE);
  out->lastWord = QuillonMsgGet32(m + QUILLONMSG_OFF_REPLY_LAST_WORD);
  out->replyFlags = QuillonMsgGet32(m + QUILLONMSG_OFF_REPLY_FLAGS);
  out->error = QuillonMsgGet32(m + QUILLONMSG_OFF_REPLY_ERROR);
  out->value = QuillonMsgGet32(m + QUILLONMSG_OFF_REPLY_VALUE);
  return 0;
}

/*
 * The stream reader
 */

static uint32 QuillonMsgReaderHeaderLength(const QuillonMsgReader *r) {
  return r->replies ? QUILLONMSG_REPLY_LENGTH : QUILLONMSG_REQUEST_LENGTH;
}

void QuillonMsgReader_Init(QuillonMsgReader *r, Bool replies) {
  // This sets message to NULL, which lets the first Got free it. A reader still holding a message
  // would lose it here, so destroy it first.
  memset(r, 0, sizeof *r);
  r->replies = replies;
}

void QuillonMsgReader_Want(QuillonMsgReader *r, uint8 **buf, uint32 *len) {
  uint32 header = QuillonMsgReaderHeaderLength(r);
  if (r->inBody) {
    *buf = r->message + header;
    *len = r->total - header;
  } else {
    *buf = r->header;
    *len = header;
  }
}

QuillonMsgReadResult QuillonMsgReader_Got(QuillonMsgReader *r) {
  uint32 header = QuillonMsgReaderHeaderLength(r);
  // The body was read straight in behind the copied header, so the message is complete. It stays
  // allocated for QuillonMsgReader_Message.
  if (r->inBody) {
    r->inBody = FALSE;
    return QUILLONMSG_READ_MESSAGE;
  }
  // A new header ends the life of the previous message, even if Next was not called.
  free(r->message);
  r->message = NULL;
  r->total = 0;
  uint32 bodyLength;
  if (r->replies) {
    if (QuillonMsg_ParseReply(r->header, header, &r->reply) != 0) {
      return QUILLONMSG_READ_DROPPED;
    }
    // A failed operation's reply carries no body.
    bodyLength = r->reply.error == 0 ? r->reply.bodyLength : 0;
  } else {
    if (QuillonMsg_ParseRequest(r->header, header, &r->request) != 0) {
      return QUILLONMSG_READ_DROPPED;
    }
    bodyLength = r->request.bodyLength;
  }
  // message stays NULL here, which makes QuillonMsgReader_Message hand out the header buffer
  // instead.
  if (bodyLength == 0) {
    return QUILLONMSG_READ_MESSAGE;
  }
  // The limit is tested before the sum and the allocation: a claimed 0xFFFFFFFF plus 43 would wrap
  // to 42. The refused body is still in the stream, so the next bytes are no header and reading
  // must stop.
  if (bodyLength > QUILLONMSG_MAX_BODY) {
    return QUILLONMSG_READ_TOO_LONG;
  }
  r->total = header + bodyLength;
  r->message = static_cast<uint8 *>(Util_SafeMalloc(r->total));
  memcpy(r->message, r->header, header);
  r->inBody = TRUE;
  return QUILLONMSG_READ_MORE;
}

// The pointer belongs to the reader. A message without a body lies in the header buffer, which the
// next read overwrites, so use or copy it before then.
const uint8 *QuillonMsgReader_Message(const QuillonMsgReader *r, uint32 *len) {
  if (r->message != NULL) {
    *len = r->total;
    return r->message;
  }
  *len = QuillonMsgReaderHeaderLength(r);
  return r->header;
}

// The header bytes and the parsed request or reply keep their old values; only the message and the
// body state are reset.
void QuillonMsgReader_Next(QuillonMsgReader *r) {
  free(r->message);
  r->message = NULL;
  r->total = 0;
  r->inBody = FALSE;
}

// Frees what the reader holds, not the struct itself, and may be repeated because message is NULL
// afterwards.
void QuillonMsgReader_Destroy(QuillonMsgReader *r) {
  QuillonMsgReader_Next(r);
}
