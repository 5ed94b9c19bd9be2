// The message headers: what the constructors write, what the checks refuse,
// and the stream reader's header, body, drop and length rules.
#include "lib/quillonMsg/quillonMsg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the message functions against exact bytes, tables of altered messages and whole byte
// streams. Word reads single header fields of a built message; it passes a fixed length of 64, so
// the offset must lie inside the real message. For the stream tests, Reply builds messages whose
// claimed body length may differ from the bytes present, and ReadAll runs them through a reader.
// ReadAll returns the messages and a string of events: M for a message, D for a dropped header, L
// for a body that is too long.
uint32 Word(const void *m, size_t off) {
  uint32 v = 0;
  EXPECT_TRUE(QuillonMsg_GetUint32(m, 64, off, &v));
  return v;
}

TEST(QuillonMsg, RequestHeaderHasItsFieldsAtTheirOffsets) {
  char *m = QuillonMsg_NewRequest(39, 3, 0x11223344, 0);
  // Written out by hand so that a wrong offset or byte order shows. The magic 0xd00d0001 appears
  // as 01 00 0d d0, the header length 35 starts at offset 6, the body length 39 - 35 = 4 at offset
  // 10, and the request flag is at 14.
  const uint8 expect[35] = {0x01, 0x00, 0x0d, 0xd0, 2,    0,    35,   0, 0, 0, 4, 0,
                            0,    0,    1,    3,    0,    0,    0,    0, 0, 0, 0, 0xff,
                            0xff, 0xff, 0xff, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(m, expect, sizeof expect), 0);
  EXPECT_EQ(m[35] | m[36] | m[37] | m[38], 0); // the body starts zeroed
  EXPECT_EQ(QuillonMsg_CheckRequest(m, 39), 0u);
  QuillonMsgRequest req;
  ASSERT_EQ(QuillonMsg_ParseRequest(m, 39, &req), 0u);
  EXPECT_EQ(req.op, 3u);
  EXPECT_EQ(req.bodyLength, 4u);
  EXPECT_EQ(req.cookie, 0x11223344u);
  free(m);
}

TEST(QuillonMsg, ReplyEchoesCookieAndLastWord) {
  char *req = QuillonMsg_NewRequest(35, 2, 77, 0xabcdef01);
  const char body[] = "hello";
  uint32 size = 0;
  // A totalSize of 0 lets the size follow the body: 43 + 5 = 48.
  char *rep = QuillonMsg_NewReply(req, 0, 9, 0, 5, body, &size);
  EXPECT_EQ(size, 48u);
  EXPECT_EQ(Word(rep, QUILLONMSG_OFF_HEADER_LENGTH), 43u);
  EXPECT_EQ(Word(rep, QUILLONMSG_OFF_BODY_LENGTH), 5u);
  EXPECT_EQ(rep[QUILLONMSG_OFF_FLAGS], 0);
  EXPECT_EQ(Word(rep, QUILLONMSG_OFF_REPLY_COOKIE), 77u);
  EXPECT_EQ(Word(rep, QUILLONMSG_OFF_REPLY_LAST_WORD), 0xabcdef01u);
  EXPECT_EQ(Word(rep, QUILLONMSG_OFF_REPLY_RESERVED), 0xFFFFFFFFu);
  EXPECT_EQ(Word(rep, QUILLONMSG_OFF_REPLY_VALUE), 9u);
  EXPECT_EQ(memcmp(rep + 43, body, 5), 0);
  free(rep);
  // Without a request, with a size of its own.
  rep = QuillonMsg_NewReply(nullptr, 3006, 0, 60, 0, nullptr, &size);
  EXPECT_EQ(size, 60u);
  EXPECT_EQ(Word(rep, QUILLONMSG_OFF_REPLY_COOKIE), 0u);
  EXPECT_EQ(Word(rep, QUILLONMSG_OFF_REPLY_ERROR), 3006u);
  // The padding counts as body: 60 - 43 = 17, although no body was given.
  EXPECT_EQ(Word(rep, QUILLONMSG_OFF_BODY_LENGTH), 17u);
  free(rep);
  free(req);
}

TEST(QuillonMsg, ChecksRefuseWhatIsNotTheirKind) {
  char *req = QuillonMsg_NewRequest(35, 1, 5, 0);
  char *rep = QuillonMsg_NewReply(req, 0, 0, 0, 0, nullptr, nullptr);
  std::string request(req, 35), reply(rep, 43);
  free(req);
  free(rep);
  // Each row changes at most one byte or the length, and names the result expected from each of
  // the three checks.
  struct Case {
    const char *name;
    std::string msg;
    size_t offset; // a byte changed, or npos
    uint8 value;
    size_t len; // 0: the whole message
    uint32 header, asRequest, asReply;
  };
  const size_t none = std::string::npos;
  // A shortened message can still pass the common check, which needs just 15 bytes. The last row
  // adds 8 bytes to reach 43 and claims a header length of 43: the request check then fails on the
  // length and the reply check on the flag. The high version byte matters too, since 2 | 1 << 8 is
  // 258.
  const Case cases[] = {
      {"request", request, none, 0, 0, 0, 0, 10000},
      {"reply", reply, none, 0, 0, 0, 10000, 0},
      {"request with flags 0", request, 14, 0, 0, 0, 10000, 10000},
      {"reply with flags 1", reply, 14, 1, 0, 0, 10000, 10000},
      {"bad magic", request, 0, 0x02, 0, 10000, 10000, 10000},
      {"version 3", reply, 4, 3, 0, 10000, 10000, 10000},
      {"version high byte", reply, 5, 1, 0, 10000, 10000, 10000},
      {"header length 14", request, 6, 14, 0, 10000, 10000, 10000},
      {"request of 34 bytes", request, none, 0, 34, 0, 10000, 10000},
      {"reply of 42 bytes", reply, none, 0, 42, 0, 10000, 10000},
      {"header only", request, none, 0, 15, 0, 10000, 10000},
      {"14 bytes", request, none, 0, 14, 10000, 10000, 10000},
      {"request claiming 43", request + std::string(8, '\0'), 6, 43, 43, 0, 10000, 10000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that the changed byte does not touch the table's row.
    std::string m = c.msg;
    if (c.offset != none) {
      m[c.offset] = (char)c.value;
    }
    size_t len = c.len != 0 ? c.len : m.size();
    EXPECT_EQ(QuillonMsg_CheckHeader(m.data(), len), c.header);
    EXPECT_EQ(QuillonMsg_CheckRequest(m.data(), len), c.asRequest);
    EXPECT_EQ(QuillonMsg_CheckReply(m.data(), len), c.asReply);
  }
  EXPECT_EQ(QuillonMsg_CheckHeader(nullptr, 43), 10000u);
}

TEST(QuillonMsg, WordsOutsideTheMessageAreRefused) {
  uint8 m[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32 v = 0;
  // Offset 4 is the last one where a word fits into 8 bytes.
  EXPECT_TRUE(QuillonMsg_GetUint32(m, 8, 4, &v));
  EXPECT_EQ(v, 0x08070605u);
  EXPECT_FALSE(QuillonMsg_GetUint32(m, 8, 5, &v));
  // Adding 4 to this offset would wrap to 2 and look valid, so the check has to compare without
  // adding.
  EXPECT_FALSE(QuillonMsg_GetUint32(m, 8, (size_t)-2, &v));
  EXPECT_FALSE(QuillonMsg_GetUint32(m, 3, 0, &v));
  EXPECT_FALSE(QuillonMsg_PutUint32(m, 8, 6, 0));
  EXPECT_TRUE(QuillonMsg_PutUint32(m, 8, 0, 0xa0b0c0d0));
  EXPECT_EQ(m[0], 0xd0);
  // The byte right behind the written word is unchanged.
  EXPECT_EQ(m[4], 5);
}

// Feeds a byte stream to a reader the way a socket reader would, and notes
// what it made of it.
std::vector<std::string> ReadAll(const std::string &stream, Bool replies, std::string *events) {
  QuillonMsgReader r;
  QuillonMsgReader_Init(&r, replies);
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    uint8 *buf;
    uint32 len;
    QuillonMsgReader_Want(&r, &buf, &len);
    // Too few bytes left for what the reader wants ends the run. An incomplete tail leaves no
    // event behind.
    if (stream.size() - pos < len) {
      break;
    }
    memcpy(buf, stream.data() + pos, len);
    pos += len;
    QuillonMsgReadResult res = QuillonMsgReader_Got(&r);
    if (res == QUILLONMSG_READ_MESSAGE) {
      uint32 n;
      const uint8 *m = QuillonMsgReader_Message(&r, &n);
      // Copied before Next, which frees the message or lets its header be overwritten.
      out.push_back(std::string(reinterpret_cast<const char *>(m), n));
      *events += "M";
      QuillonMsgReader_Next(&r);
    } else if (res == QUILLONMSG_READ_DROPPED) {
      *events += "D";
      QuillonMsgReader_Next(&r);
    } else if (res == QUILLONMSG_READ_TOO_LONG) {
      *events += "L";
      // The oversized body is not skipped, so anything after it could not be told from a header.
      break;
    }
  }
  // The run may end in the middle of a body, with a message still allocated.
  QuillonMsgReader_Destroy(&r);
  return out;
}

// bodyField overwrites the body length after the reply is built, so a header can claim a body that
// is not there.
std::string Reply(uint32 cookie, uint32 error, const std::string &body, uint32 bodyField) {
  char *req = QuillonMsg_NewRequest(35, 1, cookie, 0);
  uint32 size;
  char *rep = QuillonMsg_NewReply(req, error, 0, 0, (uint32)body.size(), body.data(), &size);
  QuillonMsg_PutUint32(rep, size, QUILLONMSG_OFF_BODY_LENGTH, bodyField);
  std::string s(rep, size);
  free(req);
  free(rep);
  return s;
}

TEST(QuillonMsgReader, ReadsHeadersAndBodies) {
  std::string bad = Reply(1, 0, "", 0);
  // Spoils the lowest byte of the magic. The message is a bare header, so dropping it leaves the
  // stream at the start of the next one.
  bad[0] = 'x';
  struct Case {
    const char *name;
    std::string stream;
    const char *events;
    size_t lastLength;
  };
  // The failed reply claims 9 bytes but carries an error, so the reader must not wait for them. A
  // body of exactly the limit is accepted and one byte more is refused, after which the reply with
  // cookie 8 is never read.
  const Case cases[] = {
      {"reply without body", Reply(1, 0, "", 0), "M", 43},
      {"reply with body", Reply(2, 0, "abcd", 4) + Reply(3, 0, "", 0), "MM", 43},
      {"bad magic dropped, the next read", bad + Reply(4, 0, "", 0), "DM", 43},
      {"failed reply has no body", Reply(5, 4, "", 9), "M", 43},
      {"body at the limit", Reply(6, 0, std::string(QUILLONMSG_MAX_BODY, 'b'), QUILLONMSG_MAX_BODY),
       "M", 43 + QUILLONMSG_MAX_BODY},
      {"body over the limit", Reply(7, 0, "", QUILLONMSG_MAX_BODY + 1) + Reply(8, 0, "", 0), "L",
       0},
      {"huge body", Reply(9, 0, "", 0xFFFFFFFFu), "L", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string events;
    std::vector<std::string> got = ReadAll(c.stream, TRUE, &events);
    EXPECT_EQ(events, c.events);
    // A lastLength of 0 marks the rows that yield no message.
    if (c.lastLength != 0) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back().size(), c.lastLength);
    }
  }
}

TEST(QuillonMsgReader, ReadsRequestBodiesAndRefusesReplies) {
  char *req = QuillonMsg_NewRequest(39, 1, 42, 0);
  QuillonMsg_PutUint32(req, 39, 35, 4);
  std::string stream(req, 39);
  free(req);
  std::string events;
  // The request reader takes the first 35 bytes of the 43-byte reply and drops them. The 8 bytes
  // left are too few for another header, so the events end at D.
  std::vector<std::string> got = ReadAll(stream + Reply(1, 0, "", 0), FALSE, &events);
  EXPECT_EQ(events, "MD");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 39u);
  uint32 options = 0;
  EXPECT_TRUE(QuillonMsg_GetUint32(got[0].data(), got[0].size(), 35, &options));
  EXPECT_EQ(options, 4u);
}

} // namespace
