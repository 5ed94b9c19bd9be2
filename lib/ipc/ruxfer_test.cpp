/*
 * Tests the message layer from the text of its formats up to whole calls between peers. The first
 * tests parse formats and turn values into payload bytes and back, the next check the table of
 * message rows, and the rest send through RUXfer_Send to peers that the test plays itself. A call
 * blocks the thread that also plays the peer, so a reply is written before the call, under the
 * sequence number read from the layer, and the request is read back afterwards. Handlers report
 * through namespace-level variables, which the tests reset before relying on them. EXPECT_DEATH
 * runs its statement in a child process, so the parent's state stays usable.
 */
#include "lib/ipc/ruxfer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/ipc/ipcTestInt.h"
#include "lib/testing/hexBytes.h"

namespace {

using ipcTest::Double;
using ipcTest::LayerTest;
using ipcTest::Message;
using ipcTest::RawPeer;
using ipcTest::Reply;
using ipcTest::Str;
using ipcTest::U32;
using ipcTest::U64;
using ipcTest::WireMessage;

// Payloads are compared as hex text, so that a mismatch prints as digits and not as raw bytes with
// NULs among them.
std::string Hex(const std::string &bytes) {
  return qtest::ToHex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

/*
 * Formats and payloads.
 */

TEST(RuxferFormat, RowsParseIntoUnitsAndArgumentWords) {
  // The outputs flag tells the parser which half of a row the text is: '>' and '*' belong to
  // inputs, '<' and '&' to outputs. The two counts are compared only for a format that parses, so
  // the refused rows leave them 0.
  struct Case {
    const char *text;
    bool outputs;
    bool ok;
    int units;
    int words;
  };
  // Words count the arguments a caller passes. As an input a double, a 64-bit integer or a buffer
  // takes two words and the other scalars one, so ">d>d>f>l>s>b" gives 1+1+2+2+1+2 = 9. An output
  // is one pointer whatever its type, except that a buffer takes two and "v" none. An array and
  // its count are one unit of two words, which makes "*f>d*a>d>b" 3 units and 6 words.
  const Case cases[] = {
      {">d>d>f>l>s>b", false, true, 6, 9},
      {"*f>d*a>d>b", false, true, 3, 6},
      {"&d<d&l<d&s<d<f", true, true, 4, 7},
      {"<s<s<v", true, true, 3, 2},
      {"<a<d<f<l<s<b<v", true, true, 7, 7},
      {">.", false, true, 1, 2},
      {"", false, true, 0, 0},
      {"*s", false, false, 0, 0},                 // an array without its count
      {"*s>s", false, false, 0, 0},               // a count that is no "d"
      {"*s<d", false, false, 0, 0},               // an input array with an output count
      {"<d>d", true, false, 0, 0},                // an input in the output part
      {"<.", true, false, 0, 0},                  // no record among outputs
      {">x", false, false, 0, 0},                 // no such type
      {"?d", false, false, 0, 0},                 // no such direction
      {">", false, false, 0, 0},                  // half a pair
      {"*b>d", false, false, 0, 0},               // no array of buffers
      {">b>b>b>b>b>b>b>b>d", false, false, 0, 0}, // 17 words
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    RUXferFormat f;
    // A wrong verdict ends the test here, because the counts of a format that failed to parse
    // would mean nothing.
    ASSERT_EQ(RUXferParseFormat(c.text, c.outputs, RUXFER_MAX_WORDS, &f), c.ok);
    if (c.ok) {
      EXPECT_EQ(f.count, c.units);
      EXPECT_EQ(f.words, c.words);
    }
  }
}

class RuxferPayloadTest : public LayerTest {
 protected:
  // The payload of the values under the format.
  static std::string Encode(const char *format, const RUXferValues &values) {
    // The first character decides which half the format is parsed as, so a format given to this
    // helper has to be wholly inputs or wholly outputs.
    RUXferFormat f;
    EXPECT_TRUE(
        RUXferParseFormat(format, format[0] == '<' || format[0] == '&', RUXFER_MAX_WORDS, &f));
    // The buffer starts with no payload room and goes to RUXferMarshal by address, so the pointer
    // may differ after the call. The payload address is therefore taken only afterwards, and the
    // bytes are copied out before the buffer is freed.
    IPCMessageBuffer *m = IPCMsgAlloc(0);
    uint32 length = 0;
    EXPECT_TRUE(RUXferMarshal(&f, &values, &m, &length));
    std::string bytes(reinterpret_cast<char *>(IPCMsgPayload(m)), length);
    IPCMsgFree(m);
    return bytes;
  }
  // Returns the verdict of RUXferUnmarshal instead of asserting it, since some tests expect a
  // refusal. The decoded values can point into the bytes, so the caller has to keep that string
  // alive for as long as it reads them.
  static bool Decode(const char *format, const std::string &bytes, RUXferDecoded *d) {
    RUXferFormat f;
    EXPECT_TRUE(
        RUXferParseFormat(format, format[0] == '<' || format[0] == '&', RUXFER_MAX_WORDS, &f));
    return RUXferUnmarshal(&f, reinterpret_cast<const uint8 *>(bytes.data()), (uint32)bytes.size(),
                           d);
  }
};

RUXferValue Int(int32 i) {
  return RUXferValue_Int(i);
}
RUXferValue String(const char *s) {
  return RUXferValue_String(s);
}
RUXferValue Array(const void *data, int32 count) {
  return RUXferValue_Data(data, count);
}
// The values stand in the order of the format's units. An array is a single value that carries its
// own count, so "*d>d" takes one entry here and not two.
RUXferValues Values(std::initializer_list<RUXferValue> list) {
  return RUXferValues_Of(list);
}

TEST_F(RuxferPayloadTest, ValuesTakeTheWireForms) {
  const uint8 five[5] = {1, 2, 3, 4, 5};
  const char *two[2] = {"x", "yz"};
  const int32 ints[2] = {-1, 7};
  struct Case {
    const char *name;
    const char *format;
    RUXferValues values;
    std::string bytes;
  };
  // A string's length includes its NUL, which is what lets length 0 mean no string and length 1 an
  // empty one. Byte arrays are padded with zeros to whole 32-bit words: 5 bytes take 8, while the
  // count still says 5.
  const Case cases[] = {
      {"no string: length 0", ">s", Values({String(NULL)}), U32(0)},
      {"an empty string: length 1", ">s", Values({String("")}), U32(1) + std::string(1, '\0')},
      {"a byte in a 32-bit slot", ">a", Values({Int(-2)}), U32(0xfe)},
      {"a byte array of 5: its count and two words", "*a>d", Values({Array(five, 5)}),
       U32(5) + std::string("\x01\x02\x03\x04\x05\0\0\0", 8)},
      {"a string array: the count, a reserved word each, the strings", "*s>d",
       Values({Array(two, 2)}), U32(2) + std::string(8, '\0') + Str("x") + Str("yz")},
      {"an output string array has no reserved words", "&s<d", Values({Array(two, 2)}),
       U32(2) + Str("x") + Str("yz")},
      {"no array: count 0", "*d>d", Values({Array(NULL, 0)}), U32(0)},
      {"an int array", "*d>d", Values({Array(ints, 2)}), U32(2) + U32(0xffffffff) + U32(7)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Encode(c.format, c.values)), Hex(c.bytes));
  }
}

TEST_F(RuxferPayloadTest, DecodedValuesPointIntoThePayload) {
  // The string takes 4 + 3 = 7 bytes and the array's count 4 more, so the 64-bit elements begin at
  // offset 11 of the payload, which is no multiple of 8.
  RUXferDecoded d;
  // A string leaves the 64-bit array after it off its alignment.
  std::string bytes = Str("ab") + U32(2) + U64(1ull << 40) + U64((uint64)-3) + U32(0xff) + U32(0) +
                      U32(1) + std::string(1, '\0');
  ASSERT_TRUE(Decode(">s*l>d>a>s>s", bytes, &d));
  const RUXferValues &v = d.values;
  EXPECT_STREQ(v.v[0].s, "ab");
  ASSERT_EQ(v.v[1].count, 2);
  const int64 *l = static_cast<const int64 *>(v.v[1].data);
  EXPECT_EQ(reinterpret_cast<UPtr>(l) % 8, 0u); // an aligned copy
  EXPECT_EQ(l[0], 1ll << 40);
  EXPECT_EQ(l[1], -3);
  EXPECT_EQ(v.v[2].i, -1);      // a byte, sign-extended
  EXPECT_EQ(v.v[3].s, nullptr); // length 0: no string
  EXPECT_STREQ(v.v[4].s, "");   // length 1: an empty one

  // A string array: a table of pointers to the strings in the payload.
  std::string table = U32(2) + std::string(8, '\0') + Str("x") + U32(0);
  ASSERT_TRUE(Decode("*s>d", table, &d));
  const char *const *s = static_cast<const char *const *>(d.values.v[0].data);
  EXPECT_STREQ(s[0], "x");
  EXPECT_EQ(s[1], nullptr);
}

TEST_F(RuxferPayloadTest, PayloadsThatDoNotFitTheirFormatAreRefused) {
  struct Case {
    const char *name;
    const char *format;
    std::string bytes;
  };
  // A payload has to be used up exactly: a value that runs past the end and a byte left behind are
  // both refused. Counts come from the sender and need a check before they are multiplied.
  // 0x7fffffff elements of 8 bytes, for instance, come to 0x3fffffff8, which no longer fits 32
  // bits.
  const Case cases[] = {
      {"short of a word", ">d", "abc"},
      {"bytes left over", ">d", U32(1) + "x"},
      {"a string longer than the message", ">s", U32(100) + "ab"},
      {"a string without its NUL", ">s", U32(2) + "ab"},
      {"a buffer longer than the message", ">b", U32(5) + "ab"},
      {"a huge array count", "*l>d", U32(0x7fffffff)},
      {"a negative array count", "*d>d", U32(0xffffffff)},
      {"more strings than bytes", "*s>d", U32(1000) + std::string(16, '\0')},
      {"a byte array short of its last word", "*a>d", U32(5) + "12345"},
      {"a record format beyond the free words", ">.",
       U32(40) + std::string(39, 'x') + std::string(1, '\0')},
      {"a record format without its NUL", ">.", U32(2) + ">d" + U32(4) + U32(1)},
      {"record fields that do not fit its format", ">.", Str(">d") + U32(5) + U32(1) + "z"},
      {"a record whose fields run past the message", ">.", Str(">d") + U32(100) + U32(1)},
      {"a record with outputs", ">.", Str("<d") + U32(4) + U32(1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RUXferDecoded d;
    EXPECT_FALSE(Decode(c.format, c.bytes, &d));
  }
}

// On the wire a record is its format as a string, the byte length of its fields, and then the
// fields encoded by that format. Here the length is 4 for the integer plus 4 + 3 for "in", which
// is 11. After decoding, count holds this byte length and not the number of fields.
TEST_F(RuxferPayloadTest, ARecordTravelsAsItsFormatAndItsFields) {
  RUXferValues fields = Values({Int(7), String("in")});
  RUXferValue record = {};
  record.format = ">d>s";
  // Only the address of the fields is stored, so they have to outlive the Encode call.
  record.fields = &fields;
  std::string bytes = Encode(">.", Values({record}));
  EXPECT_EQ(Hex(bytes), Hex(Str(">d>s") + U32(11) + U32(7) + Str("in")));
  RUXferDecoded d;
  ASSERT_TRUE(Decode(">.", bytes, &d));
  EXPECT_STREQ(d.values.v[0].format, ">d>s");
  EXPECT_EQ(d.values.v[0].count, 11);
}

/*
 * The table.
 */

using RuxferTableTest = LayerTest;

// Looking up each row's number must lead back to that row's own name, so two rows with different
// names can't share a number. Number 6 stands for a gap in the numbering, for which the lookup
// returns NULL.
TEST_F(RuxferTableTest, TheTableHasEveryRowOfTheProtocol) {
  int count;
  const RUXferRowDef *rows = RUXferTable_Rows(&count);
  EXPECT_EQ(count, 291);
  for (int i = 0; i < count; i++) {
    EXPECT_STREQ(RUXfer_MessageName(rows[i].number), rows[i].name);
  }
  EXPECT_STREQ(RUXfer_MessageName(RUXFER_MSG_IPCTest_AtomicIn), "IPCTest_AtomicIn");
  EXPECT_EQ(RUXfer_MessageName(6), nullptr);
}

TEST(RuxferTableDeathTest, RowsThatDoNotFitTheCallingModelStopTheProgram) {
  Poll_InitDefault();
  IPC_Init(NULL);
  // Nine inputs, eight buffers of two words and one integer, make 17 words, more than a call may
  // carry. The registration happens in the child process, which is why number 1000 is still free
  // for the rows below.
  EXPECT_DEATH(RUXfer_RegisterMessage(1000, "Test_TooWide", RUXFER_POST, 0xFFFFFFFF,
                                      ">b>b>b>b>b>b>b>b>d", 0, FALSE),
               "NOT_IMPLEMENTED");
  EXPECT_DEATH(RUXfer_RegisterMessage(1000, "Test_Bad", RUXFER_POST, 0xFFFFFFFF, "*s>s", 0, FALSE),
               "NOT_REACHED");
  // This row is well formed and is registered in the parent, so that the child of the next check
  // inherits it and fails on the handler alone.
  RUXfer_RegisterMessage(1000, "Test_String", RUXFER_SAFE_CALL, 0xFFFFFFFF, ">d<s", 0, FALSE);
  // An int handler's result has no 32-bit output to go to.
  EXPECT_DEATH(RUXfer_SetIntHandler(1000, 0,
                                    [](const RUXferValues *, RUXferValues *) { return 0; }),
               "ASSERT");
  IPC_Free();
  Poll_ExitDefault();
}

/*
 * Sending and dispatch, with peers played by the test.
 */

class RuxferTest : public LayerTest {
 protected:
  // The number that the next message sent will carry. It has to be read before the send, because a
  // prepared reply is matched to its call by this number.
  uint32 NextSequence() const { return IPCGetState()->sequence; }
};

TEST_F(RuxferTest, APostGoesOutAsAHeaderAndItsPayload) {
  RawPeer raw;
  ASSERT_TRUE(raw.Declare("raw", 6, IPC_ROLE_RUX, 0));
  const uint8 three[3] = {0xa, 0xb, 0xc};
  uint32 sequence = NextSequence();
  RUXfer_Send(RUXFER_MSG_IPCTest_AtomicIn, raw.peer, 1, 2, 1.5, (int64)1 << 40, "ab", three, 3);
  WireMessage m;
  ASSERT_TRUE(raw.Read(&m));
  EXPECT_EQ(m.header.magic, IPC_MAGIC);
  // 4 + 4 for the integers, 8 for the double, 8 for the 64-bit integer, 4 + 3 for "ab" with its
  // NUL and 4 + 3 for the buffer make 38. The buffer isn't padded, unlike a byte array.
  EXPECT_EQ(m.header.length, 38u);
  EXPECT_EQ(m.header.sequence, sequence);
  EXPECT_EQ(m.header.type, RUXFER_MSG_IPCTest_AtomicIn);
  EXPECT_EQ(m.header.priority, 6); // this process, "MKS"
  EXPECT_EQ(m.header.timeStamp, 0u);
  EXPECT_EQ(Hex(m.payload), Hex(U32(1) + U32(2) + Double(1.5) + U64(1ull << 40) + Str("ab") +
                                U32(3) + "\x0a\x0b\x0c"));
  EXPECT_TRUE(raw.Quiet()); // a post: no more, and nothing waited for
  // No arguments at all: a header alone.
  RUXfer_Send(RUXFER_MSG_IPC_Farewell, raw.peer);
  ASSERT_TRUE(raw.Read(&m));
  EXPECT_EQ(m.header.type, RUXFER_MSG_IPC_Farewell);
  EXPECT_EQ(m.header.length, 0u);
}

// Handlers that note when they ran: during the test's call or after it.
bool inCall;
std::vector<std::string> ran;
void NotePost(const RUXferValues *, RUXferValues *) {
  ran.push_back(inCall ? "post during the call" : "post after the call");
}
int32 NoteSafeCall(const RUXferValues *, RUXferValues *) {
  ran.push_back(inCall ? "safe call during the call" : "safe call after the call");
  // An arbitrary value that the test looks for again in the answer's payload.
  return 31;
}

// While a call waits, messages from other peers keep arriving. A safe call is handled at once,
// since its sender is itself waiting for an answer, whereas a post is kept until the call is over.
// A reply counts only if both its sequence number and its sender match the call.
TEST_F(RuxferTest, WhileACallWaitsOnlySafeCallsAreHandled) {
  RUXfer_SetVoidHandler(RUXFER_MSG_IPCTest_AtomicIn, 6, NotePost);
  RUXfer_SetIntHandler(RUXFER_MSG_IPC_CallerID, 0, NoteSafeCall);
  ran.clear();
  RawPeer callee, other;
  ASSERT_TRUE(callee.Declare("callee", 6, IPC_ROLE_RUX, 0));
  ASSERT_TRUE(other.Declare("other", 6, IPC_ROLE_RUX, 0));
  uint32 sequence = NextSequence();
  // Everything is in the sockets before the call starts.
  other.Write(Message(RUXFER_MSG_IPCTest_AtomicIn,
                      ipcTest::U32(1) + U32(2) + Double(0) + U64(0) + U32(0) + U32(0)) +
              Message(RUXFER_MSG_IPC_CallerID, "", 500));
  callee.Write(Reply(RUXFER_MSG_IPCTest_ReturnInt, sequence + 1, U32(111)) + // not this call's
               Reply(RUXFER_MSG_IPCTest_ReturnInt, sequence, U32(222)));
  other.Write(Reply(RUXFER_MSG_IPCTest_ReturnInt, sequence, U32(333))); // not from the callee
  // The three prepared replies carry 111, 222 and 333, so the result shows which of them was
  // accepted, and -1 would show that none was.
  int32 result = -1;
  inCall = true;
  RUXfer_Send(RUXFER_MSG_IPCTest_ReturnInt, callee.peer, 5, &result);
  inCall = false;
  EXPECT_EQ(result, 222);
  EXPECT_EQ(ran, std::vector<std::string>{"safe call during the call"});
  WireMessage answer;
  ASSERT_TRUE(other.Read(&answer));
  EXPECT_EQ(answer.header.type, RUXFER_MSG_IPC_CallerID | IPC_REPLY_BIT);
  EXPECT_EQ(answer.header.sequence, 500u);
  EXPECT_EQ(answer.payload, U32(31));
  // The post is still queued at this point and needs turns of the poll loop to run.
  ASSERT_TRUE(ipcTest::TurnUntil([] { return ran.size() == 2; }));
  EXPECT_EQ(ran[1], "post after the call");
  // One is the callee's reply with the wrong sequence number, the other is the reply with the
  // right number from the wrong peer.
  EXPECT_EQ(log.Count("answers no call -- dropped"), 2u);
  // The call itself went out as the callee expects it.
  WireMessage request;
  ASSERT_TRUE(callee.Read(&request));
  EXPECT_EQ(request.header.sequence, sequence);
  EXPECT_EQ(request.payload, U32(5));
}

TEST_F(RuxferTest, ARepliesOutputsReachTheCaller) {
  RawPeer callee;
  ASSERT_TRUE(callee.Declare("callee", 6, IPC_ROLE_RUX, 0));
  uint32 sequence = NextSequence();
  // The outputs follow one another in the order of the pointers passed to RUXfer_Send: two
  // integers, one 64-bit integer, two strings of which the second is absent, and a double.
  callee.Write(Reply(RUXFER_MSG_IPCTest_ArrayMixed2, sequence,
                     U32(2) + U32(3) + U32(4) +       // &d<d
                         U32(1) + U64(1ull << 33) +   // &l<d
                         U32(2) + Str("p") + U32(0) + // &s<d
                         Double(2.5)));               // <f
  const char *strings[1] = {"in"};
  int32 *ints = nullptr;
  int32 intCount = 0, longCount = 0, stringCount = 0;
  int64 *longs = nullptr;
  char **texts = nullptr;
  double f = 0;
  RUXfer_Send(RUXFER_MSG_IPCTest_ArrayMixed2, callee.peer, 1.0, strings, 1, 9, "b", 1, &ints,
              &intCount, &longs, &longCount, &texts, &stringCount, &f);
  ASSERT_EQ(intCount, 2);
  EXPECT_EQ(ints[0], 3);
  EXPECT_EQ(ints[1], 4);
  ASSERT_EQ(longCount, 1);
  EXPECT_EQ(longs[0], 1ll << 33);
  ASSERT_EQ(stringCount, 2);
  EXPECT_STREQ(texts[0], "p");
  EXPECT_EQ(texts[1], nullptr);
  EXPECT_EQ(f, 2.5);
  // The arrays and the strings in them are allocated for the caller, who frees each string and
  // then the table. texts[1] is NULL and has nothing to free.
  free(ints);
  free(longs);
  free(texts[0]);
  free(texts);
}

TEST_F(RuxferTest, AReplyWithBytesLeftOverDisconnectsItsSender) {
  RawPeer callee;
  ASSERT_TRUE(callee.Declare("callee", 6, IPC_ROLE_RUX, 0, false, false));
  uint32 sequence = NextSequence();
  // The reply format takes 4 bytes and 5 are there. The integer itself could be read, but a reply
  // that doesn't fit is refused whole, so the caller's result isn't touched.
  callee.Write(Reply(RUXFER_MSG_IPCTest_ReturnInt, sequence, U32(7) + "!"));
  int32 result = -1;
  RUXfer_Send(RUXFER_MSG_IPCTest_ReturnInt, callee.peer, 5, &result);
  EXPECT_EQ(result, -1); // left as it was
  EXPECT_TRUE(log.Has("Could not unmarshall message reply (number 167) -- disconnecting thread "
                      "callee."));
  EXPECT_TRUE(log.Has("IPC The \"callee\" thread exited cleanly."));
}

TEST_F(RuxferTest, AnEmptyOutputPartStillWaitsForItsReply) {
  // A number of its own below 128, which every version sends as it is.
  RUXfer_RegisterMessage(100, "Test_EmptyReply", RUXFER_SAFE_CALL, 0xFFFFFFFF, "<v", 0, TRUE);
  RawPeer callee;
  ASSERT_TRUE(callee.Declare("callee", 6, IPC_ROLE_RUX, 0));
  uint32 sequence = NextSequence();
  callee.Write(Reply(100, sequence, ""));
  RUXfer_Send(100, callee.peer);
  // A reply that the call had not consumed would still be counted here.
  EXPECT_EQ(RUXferQueueLength(), 0); // the reply was taken
  WireMessage request;
  ASSERT_TRUE(callee.Read(&request));
  EXPECT_EQ(request.header.length, 0u);
}

TEST_F(RuxferTest, ACallThatIsNotAnsweredInTimeDisconnects) {
  RawPeer callee;
  ASSERT_TRUE(callee.Declare("callee", 6, IPC_ROLE_RUX, 0));
  // The timeout is in microseconds: 100000 are the 100 milliseconds checked below.
  IPC_SetCallTimeout(callee.peer, 100000);
  int32 result = -1;
  int64 start = WaitUntil_NowMs();
  RUXfer_Send(RUXFER_MSG_IPCTest_ReturnInt, callee.peer, 5, &result);
  EXPECT_GE(WaitUntil_NowMs() - start, 100);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(log.Has("IPC: Call timeout, disconnecting thread callee."));
  EXPECT_EQ(callee.vanish.calls, 1);
  EXPECT_TRUE(callee.vanish.unexpected);
}

// A message number above 127 can be translated only once the peer's version is known. Until then a
// received one is held in the queue, and a send blocks, turning the poll loop until the
// negotiation is through.
TEST_F(RuxferTest, MessagesAboveOneTwentySevenWaitForAVersion) {
  RUXfer_SetVoidHandler(RUXFER_MSG_IPCTest_AtomicIn, 6, NotePost);
  ran.clear();
  RawPeer raw;
  ASSERT_TRUE(raw.Declare("raw", 6, IPC_ROLE_RUX, 1)); // no version yet
  // Received: held.
  raw.Write(
      Message(RUXFER_MSG_IPCTest_AtomicIn, U32(1) + U32(2) + Double(0) + U64(0) + U32(0) + U32(0)));
  ipcTest::Turns(3);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(RUXferQueueLength(), 1);
  EXPECT_TRUE(log.Has("RUXfer_ReceiveMessage (MKS): Early message 160 for thread raw (6)"));
  // Sent: waits until the peer negotiates, which it does before anything else.
  raw.Write(Message(RUXFER_MSG_IPC_QueryInterface, Str("remoteMKS-temp") + U32(11) + U32(6), 40));
  RUXfer_Send(RUXFER_MSG_IPCTest_AtomicIn, raw.peer, 3, 4, 0.5, (int64)5, "s", NULL, 0);
  EXPECT_TRUE(log.Has("RUxfer: Waiting for version negotiation..."));
  EXPECT_TRUE(log.Has("RUxfer: done."));
  WireMessage m;
  ASSERT_TRUE(raw.Read(&m));
  EXPECT_EQ(m.header.type, RUXFER_MSG_IPC_QueryInterface | IPC_REPLY_BIT);
  // The reply repeats the version 11.6. Its last word is nonzero when the negotiation succeeded.
  EXPECT_EQ(m.payload, U32(11) + U32(6) + U32(0) + U32(1));
  // The post comes second on the wire, which shows that it left after the answer to the
  // negotiation.
  ASSERT_TRUE(raw.Read(&m));
  EXPECT_EQ(m.header.type, RUXFER_MSG_IPCTest_AtomicIn);
  // And the held message runs now.
  ASSERT_TRUE(ipcTest::TurnUntil([] { return ran.size() == 1; }));
  // Up to 127 nothing waits.
  RawPeer open;
  ASSERT_TRUE(open.Declare("open", IPC_TYPE_RUX, IPC_ROLE_RUX, 1));
  RUXfer_Send(RUXFER_MSG_RUX_AddRedo, open.peer);
  ASSERT_TRUE(open.Read(&m));
  EXPECT_EQ(m.header.type, RUXFER_MSG_RUX_AddRedo);
}

TEST_F(RuxferTest, ANegotiationPastItsTimeOutDisconnects) {
  // In microseconds, like the call timeout: 150000 are the 150 milliseconds checked below. The
  // peer never negotiates, so the send gives up and drops its message along with the connection.
  IPC_SetVersionNegotiationTimeout(150000);
  RawPeer raw;
  ASSERT_TRUE(raw.Declare("raw", 6, IPC_ROLE_RUX, 1));
  int64 start = WaitUntil_NowMs();
  RUXfer_Send(RUXFER_MSG_IPCTest_AtomicIn, raw.peer, 3, 4, 0.5, (int64)5, "s", NULL, 0);
  EXPECT_GE(WaitUntil_NowMs() - start, 150);
  EXPECT_TRUE(log.Has("IPC: Version negotiation timeout (IPCTest_AtomicIn), disconnecting thread "
                      "raw."));
  EXPECT_EQ(raw.vanish.calls, 1);
  std::string nothing;
  EXPECT_FALSE(raw.ReadBytes(1, &nothing, 1000)); // nothing was sent
}

TEST_F(RuxferTest, NumbersAreTranslatedByThePeersVersion) {
  int count;
  const IPCVersion *versions = IPCVersion_Table(&count);
  RawPeer old;
  ASSERT_TRUE(old.Declare("old", 6 | IPC_TYPE_RUX, IPC_ROLE_RUX, 1));
  // The version is set directly, without a negotiation, so that the translation can be tested
  // against a peer whose numbers differ.
  IPCSetThreadVersion(old.peer, &versions[1]); // 10.34
  // Sending: 160 is 260 to it; IPC_CallerID it lacks.
  RUXfer_Send(RUXFER_MSG_IPCTest_AtomicIn, old.peer, 3, 4, 0.5, (int64)5, "s", NULL, 0);
  WireMessage m;
  ASSERT_TRUE(old.Read(&m));
  EXPECT_EQ(m.header.type, 260);
  // A call the peer's version lacks returns without sending anything or waiting, so the result
  // keeps its initial value.
  int32 id = -1;
  RUXfer_Send(RUXFER_MSG_IPC_CallerID, old.peer, &id);
  EXPECT_EQ(id, -1);
  EXPECT_TRUE(log.Has("RUxfer: ipc version mismatch 191 -2"));
  EXPECT_TRUE(old.Quiet());
  // Receiving: its 260 is our 160; a number nothing maps to ends the connection.
  RUXfer_SetVoidHandler(RUXFER_MSG_IPCTest_AtomicIn, 6, NotePost);
  ran.clear();
  old.Write(Message(260, U32(1) + U32(2) + Double(0) + U64(0) + U32(0) + U32(0)));
  ASSERT_TRUE(ipcTest::TurnUntil([] { return ran.size() == 1; }));
  // An untranslatable number ends the connection in a deliberate way, so the vanish callback is
  // told that it was not unexpected.
  old.Write(Message(130, ""));
  ASSERT_TRUE(ipcTest::TurnUntil([&] { return old.vanish.calls == 1; }));
  EXPECT_TRUE(log.Has("RUXferReceiveMessage: Message type translation failed for message -1 "
                      "(130)."));
  EXPECT_TRUE(log.Has("Message number 130 is out of the range of valid messages"));
  EXPECT_FALSE(old.vanish.unexpected);
}

uint32 accessLevel;
void NoteAccessLevel(const RUXferValues *, RUXferValues *) {
  accessLevel = IPC_GetCurrentAccessLevel();
}

// A peer with the RUX role runs its messages at level 7 even though its thread is set to 3. The
// other two roles get the level set on the thread.
TEST_F(RuxferTest, TheSendersRoleSetsTheAccessLevelOfItsMessages) {
  RUXfer_SetVoidHandler(RUXFER_MSG_RUX_AddRedo, IPC_TYPE_RUX, NoteAccessLevel);
  struct Case {
    uint32 role;
    uint32 level;
  };
  const Case cases[] = {{IPC_ROLE_RUX, 7}, {IPC_ROLE_UI, 3}, {0x1, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.role);
    RawPeer raw;
    ASSERT_TRUE(raw.Declare("raw", 6, c.role, 0));
    IPC_SetThreadAccessLevel(raw.peer, 3);
    // 0 means that the handler has not run yet. This works because none of the expected levels is
    // 0.
    accessLevel = 0;
    raw.Write(Message(RUXFER_MSG_RUX_AddRedo, ""));
    ASSERT_TRUE(ipcTest::TurnUntil([] { return accessLevel != 0; }));
    EXPECT_EQ(accessLevel, c.level);
    EXPECT_EQ(IPC_GetCurrentAccessLevel(), 7u); // put back after the handler
    // Ends this peer before the next case declares another one under the same name.
    IPC_DisconnectFarewell(raw.peer);
  }
}

TEST(RuxferSendDeathTest, MisuseOfSendStopsTheProgram) {
  Poll_InitDefault();
  IPC_Init(NULL);
  RUXfer_Init();
  IPCThreadDesc self;
  IPC_InitThreadDesc(&self, "MKS", 8, IPC_ROLE_UI, 0);
  // Kept for the check that sends to this process itself.
  IPCThread *me = IPC_DeclareSelf(&self);
  RawPeer rux;
  ASSERT_TRUE(rux.Declare("RUX", IPC_TYPE_RUX, IPC_ROLE_RUX, 0));
  int32 id;
  // A destination whose type the row does not go to.
  EXPECT_DEATH(RUXfer_Send(RUXFER_MSG_IPCTest_ReturnInt, rux.peer, 1, &id), "ASSERT");
  // A row that names its destination.
  EXPECT_DEATH(RUXfer_Send(RUXFER_MSG_IPC_CallerID, NULL, &id), "PANIC");
  // This process itself.
  EXPECT_DEATH(RUXfer_Send(RUXFER_MSG_IPC_Farewell, me), "NOT_IMPLEMENTED");
  // The implicit destination is found by type.
  RUXfer_Send(RUXFER_MSG_RUX_AddRedo, NULL);
  WireMessage m;
  ASSERT_TRUE(rux.Read(&m));
  EXPECT_EQ(m.header.type, RUXFER_MSG_RUX_AddRedo);
  IPC_Free();
  Poll_ExitDefault();
}

} // namespace
