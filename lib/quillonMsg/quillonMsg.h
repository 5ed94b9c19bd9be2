// Messages between the automation library and a VM's process on their private
// channel: a request (35-byte header, then the operation's body) and a reply
// (43-byte header, then a body only when its error is 0). Integers are
// little-endian and the headers packed, so every field is read and written
// here by offset, never through a structure laid over the bytes.
//
// Both ends read what the other sends as outside input: the checks refuse a
// header that is short, of another magic, version or kind, and the reader
// refuses a body over QUILLONMSG_MAX_BODY, so a peer can make neither side
// allocate without bound nor read past what it sent.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

#define QUILLONMSG_MAGIC 0xd00d0001u
#define QUILLONMSG_VERSION 2
#define QUILLONMSG_COMMON_LENGTH 15
#define QUILLONMSG_REQUEST_LENGTH 35
#define QUILLONMSG_REPLY_LENGTH 43
// The largest body either side takes from its peer.
#define QUILLONMSG_MAX_BODY (1024u * 1024u)
// The automation library's QUILLON_INVALID_MESSAGE_HEADER.
#define QUILLONMSG_INVALID_HEADER 10000

// Common header.
#define QUILLONMSG_OFF_MAGIC 0
#define QUILLONMSG_OFF_VERSION 4 // 2 bytes
#define QUILLONMSG_OFF_HEADER_LENGTH 6
#define QUILLONMSG_OFF_BODY_LENGTH 10
#define QUILLONMSG_OFF_FLAGS 14 // 1 byte: bit 0 set for a request
#define QUILLONMSG_FLAG_REQUEST 0x1
// Request header.
#define QUILLONMSG_OFF_OP 15
#define QUILLONMSG_OFF_OPTIONS 19
#define QUILLONMSG_OFF_REQ_RESERVED 23 // 0xFFFFFFFF
#define QUILLONMSG_OFF_REQ_COOKIE 27
#define QUILLONMSG_OFF_REQ_LAST_WORD 31
// Reply header.
#define QUILLONMSG_OFF_REPLY_COOKIE 15
#define QUILLONMSG_OFF_REPLY_LAST_WORD 19 // the request's word at offset 31
#define QUILLONMSG_OFF_REPLY_FLAGS 23
#define QUILLONMSG_OFF_REPLY_RESERVED 27 // 0xFFFFFFFF
#define QUILLONMSG_OFF_REPLY_ERROR 31
#define QUILLONMSG_OFF_REPLY_VALUE 35
#define QUILLONMSG_OFF_REPLY_RESERVED2 39 // 0
// Reply flags: the VM process keeps the channel after a power off or suspend.
#define QUILLONMSG_REPLY_KEEP_CHANNEL 0x1

// A request header read from the wire.
struct QuillonMsgRequest {
  uint32 bodyLength;
  uint32 op;
  uint32 options;
  uint32 cookie;
  uint32 lastWord;
};

// A reply header read from the wire.
struct QuillonMsgReply {
  uint32 bodyLength;
  uint32 cookie;
  uint32 lastWord;
  uint32 replyFlags;
  uint32 error;
  uint32 value;
};

// Little-endian words at an offset of a message of len bytes: FALSE (and
// nothing read or written) when the word does not lie wholly inside it.
Bool QuillonMsg_GetUint32(const void *msg, size_t len, size_t offset, uint32 *value);
Bool QuillonMsg_PutUint32(void *msg, size_t len, size_t offset, uint32 value);

// A zeroed message of totalSize bytes (at least the header) with the request
// header filled: body length totalSize - 35, flags 1, options 0. The caller
// writes the body at offset 35 and frees the message.
char *QuillonMsg_NewRequest(uint32 totalSize, uint32 op, uint32 cookie, uint32 lastWord);
// A reply to request (or to none: cookie and last word 0) with that error and
// second value, followed by a copy of the body (bodyLength bytes, none when
// body is NULL). Its size is 43 + bodyLength unless totalSize is positive (and
// not below that); *outSize receives it. The caller frees the message.
char *QuillonMsg_NewReply(const void *request, uint32 error, uint32 value, uint32 totalSize,
                          uint32 bodyLength, const void *body, uint32 *outSize);

// QUILLONMSG_INVALID_HEADER unless msg exists, len is at least 15, the magic
// matches, the header length is at least 15 and the version is 2; else 0.
uint32 QuillonMsg_CheckHeader(const void *msg, size_t len);
// The same, and len at least 35, header length exactly 35, flags bit 0 set.
uint32 QuillonMsg_CheckRequest(const void *msg, size_t len);
// The same, and len at least 43, header length exactly 43, flags bit 0 clear.
uint32 QuillonMsg_CheckReply(const void *msg, size_t len);
// The checks, then the fields of the header.
uint32 QuillonMsg_ParseRequest(const void *msg, size_t len, QuillonMsgRequest *out);
uint32 QuillonMsg_ParseReply(const void *msg, size_t len, QuillonMsgReply *out);

// Reading a stream of messages of one kind, header first, then its body, for a
// reader that asks its socket for exactly the bytes Want names.
enum QuillonMsgReadResult {
  QUILLONMSG_READ_MORE = 0,     // a body is to follow: read Want's bytes
  QUILLONMSG_READ_MESSAGE = 1,  // a whole message: see QuillonMsgReader_Message
  QUILLONMSG_READ_DROPPED = 2,  // a malformed header, dropped; read the next
  QUILLONMSG_READ_TOO_LONG = 3, // a body over QUILLONMSG_MAX_BODY: give up the stream
};

struct QuillonMsgReader {
  Bool replies; // reading replies (else requests)
  Bool inBody;  // the header is read, its body is awaited
  uint8 header[QUILLONMSG_REPLY_LENGTH];
  uint8 *message; // the whole message (header, then body) once in a body
  uint32 total;   // its length
  QuillonMsgRequest request;
  QuillonMsgReply reply;
};

void QuillonMsgReader_Init(QuillonMsgReader *r, Bool replies);
// Where the next bytes go, and exactly how many.
void QuillonMsgReader_Want(QuillonMsgReader *r, uint8 **buf, uint32 *len);
// Those bytes have arrived.
QuillonMsgReadResult QuillonMsgReader_Got(QuillonMsgReader *r);
// The message just read (header and body) and its length; it stays until
// QuillonMsgReader_Next. For a reply with a non-zero error only the header.
const uint8 *QuillonMsgReader_Message(const QuillonMsgReader *r, uint32 *len);
// Lets go of the message read and awaits the next header.
void QuillonMsgReader_Next(QuillonMsgReader *r);
void QuillonMsgReader_Destroy(QuillonMsgReader *r);
