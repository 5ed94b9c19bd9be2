// The layer against a per-VM process of our own in another process: calls and
// their answers, version negotiation, the ids of IPC_ConnectToRux, and a peer
// that breaks the protocol in each of the ways the stand-in knows.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/ipc/ipcTestInt.h"

namespace {

using ipcTest::LayerTest;
using ipcTest::StandIn;

// A null buffer gives an empty string and its length is not read, so an output that never came
// fails the comparison instead of crashing it.
std::string Bytes(const void *data, int32 length) {
  return data != nullptr ? std::string(static_cast<const char *>(data), (size_t)length) : "";
}

class IpcStandInTest : public LayerTest {
 protected:
  // A stand-in on a socket whose version is negotiated (unless the test wants
  // to do that itself).
  void Start(const std::vector<std::string> &args = {}, bool negotiate = true) {
    ASSERT_TRUE(standIn.Start(args));
    ASSERT_TRUE(standIn.Declare());
    ASSERT_EQ(standIn.Line(), "ready");
    if (negotiate) {
      int major = 0, minor = 0;
      ASSERT_TRUE(IPC_VersionNegotiateThread(standIn.peer, STANDIN_CAPABILITY, &major, &minor));
      ASSERT_EQ(major * 100 + minor, 1106);
    }
  }
  bool Gone() const { return standIn.vanish.calls > 0; }

  StandIn standIn;
};

TEST_F(IpcStandInTest, EveryTestCallIsAnsweredWithItsOutputs) {
  Start();
  IPCThread *rux = standIn.peer;
  std::string line;
  {
    SCOPED_TRACE("IPCTest_AtomicIn");
    const uint8 three[3] = {7, 8, 9};
    RUXfer_Send(RUXFER_MSG_IPCTest_AtomicIn, rux, 1, 2, 1.5, (int64)1 << 40, "ab", three, 3);
    ASSERT_TRUE(standIn.AwaitLine("AtomicIn", &line));
    EXPECT_EQ(line, "AtomicIn 1 2 1.5 1099511627776 ab 3:070809");
    RUXfer_Send(RUXFER_MSG_IPCTest_AtomicIn, rux, -1, 0, 0.0, (int64)-1, NULL, NULL, 0);
    ASSERT_TRUE(standIn.AwaitLine("AtomicIn", &line));
    EXPECT_EQ(line, "AtomicIn -1 0 0 -1 (none) 0:"); // no string arrives as none
    RUXfer_Send(RUXFER_MSG_IPCTest_AtomicIn, rux, 0, 0, 0.0, (int64)0, "", NULL, 0);
    ASSERT_TRUE(standIn.AwaitLine("AtomicIn", &line));
    EXPECT_EQ(line, "AtomicIn 0 0 0 0  0:"); // an empty one as empty
  }
  {
    SCOPED_TRACE("IPCTest_AtomicOut");
    int8 a = 0;
    int32 d = 0, bLength = 0;
    double f = 0;
    int64 l = 0;
    char *s = nullptr;
    void *b = nullptr;
    RUXfer_Send(RUXFER_MSG_IPCTest_AtomicOut, rux, &a, &d, &f, &l, &s, &b, &bLength);
    EXPECT_EQ(a, STANDIN_OUT_BYTE);
    EXPECT_EQ(d, STANDIN_OUT_INT);
    EXPECT_EQ(f, STANDIN_OUT_DOUBLE);
    EXPECT_EQ(l, STANDIN_OUT_INT64);
    EXPECT_STREQ(s, STANDIN_OUT_STRING);
    EXPECT_EQ(Bytes(b, bLength), std::string(STANDIN_OUT_BUFFER, STANDIN_OUT_BUFFER_LENGTH));
    free(s);
    free(b);
  }
  {
    SCOPED_TRACE("IPCTest_AtomicMixed1");
    double f = 0;
    int8 a = 0;
    void *b = nullptr;
    int32 bLength = 0, d = 0;
    // The expected outputs can be worked out from the inputs: 17.0 is 7 + 10, 3 is the length of
    // "abc", "cba" is that string reversed, and 14 is twice 7.
    RUXfer_Send(RUXFER_MSG_IPCTest_AtomicMixed1, rux, 7, "abc", (int64)10, &f, &a, &b, &bLength,
                &d);
    EXPECT_EQ(f, 17.0);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(Bytes(b, bLength), "cba");
    EXPECT_EQ(d, 14);
    free(b);
  }
  {
    SCOPED_TRACE("IPCTest_AtomicMixed2");
    int32 d = 0;
    int64 l = 0;
    char *s = nullptr;
    double f = 0;
    RUXfer_Send(RUXFER_MSG_IPCTest_AtomicMixed2, rux, 1.25, 3, "xyz", 3, &d, &l, &s, &f);
    EXPECT_EQ(d, 3);
    EXPECT_EQ(l, 3000);
    EXPECT_STREQ(s, "xyz");
    EXPECT_EQ(f, 2.5);
    free(s);
  }
  {
    SCOPED_TRACE("IPCTest_ArrayMixed1");
    const double fs[2] = {0.5, 1.5};
    const uint8 as[5] = {1, 2, 3, 4, 5};
    int32 d = 0;
    int64 l = 0;
    char *s = nullptr;
    double f = 0;
    // The counts 2 and 5 add up to 7, the bytes 1 to 5 to 15, and 0.5 and 1.5 to 2.0, so a lost or
    // repeated element would show.
    RUXfer_Send(RUXFER_MSG_IPCTest_ArrayMixed1, rux, fs, 2, as, 5, "hi", 2, &d, &l, &s, &f);
    EXPECT_EQ(d, 7);
    EXPECT_EQ(l, 15);
    EXPECT_STREQ(s, "hi");
    EXPECT_EQ(f, 2.0);
    free(s);
  }
  {
    SCOPED_TRACE("IPCTest_ArrayMixed2");
    const char *strings[2] = {"a", "bcd"};
    int32 *ds = nullptr, dCount = 0, lCount = 0, sCount = 0;
    int64 *ls = nullptr;
    char **ss = nullptr;
    double f = 0;
    RUXfer_Send(RUXFER_MSG_IPCTest_ArrayMixed2, rux, 2.0, strings, 2, 4, "zz", 2, &ds, &dCount, &ls,
                &lCount, &ss, &sCount, &f);
    // The counts are asserted, not just expected, because the lines below index the arrays and
    // would read past a shorter one. The 1 and 3 are the lengths of "a" and "bcd", 12 is three
    // times the 4 sent, the strings come back in reverse order, and 4.0 is twice 2.0.
    ASSERT_EQ(dCount, 2);
    EXPECT_EQ(ds[0], 1);
    EXPECT_EQ(ds[1], 3);
    ASSERT_EQ(lCount, 3);
    EXPECT_EQ(ls[2], 12);
    ASSERT_EQ(sCount, 2);
    EXPECT_STREQ(ss[0], "bcd");
    EXPECT_STREQ(ss[1], "a");
    EXPECT_EQ(f, 4.0);
    free(ds);
    free(ls);
    free(ss[0]);
    free(ss[1]);
    free(ss);
  }
  {
    SCOPED_TRACE("IPCTest_ArrayMixed3");
    const uint8 bytes[2] = {1, 2};
    const int64 longs[2] = {4, 6};
    double *fs = nullptr;
    uint8 *as = nullptr;
    int32 fCount = 0, aCount = 0, d = 0;
    char *s = nullptr;
    RUXfer_Send(RUXFER_MSG_IPCTest_ArrayMixed3, rux, bytes, 2, 10, longs, 2, &fs, &fCount, &as,
                &aCount, &s, &d);
    ASSERT_EQ(fCount, 2);
    EXPECT_EQ(fs[0], 2.0);
    EXPECT_EQ(fs[1], 3.0);
    ASSERT_EQ(aCount, 2);
    EXPECT_EQ(as[0], 2);
    EXPECT_EQ(as[1], 3);
    EXPECT_STREQ(s, "n=2");
    EXPECT_EQ(d, 11);
    free(fs);
    free(as);
    free(s);
  }
  {
    SCOPED_TRACE("IPCTest_Return*");
    int32 i = 0;
    double f = 0;
    RUXfer_Send(RUXFER_MSG_IPCTest_ReturnInt, rux, 42, &i);
    EXPECT_EQ(i, 42);
    RUXfer_Send(RUXFER_MSG_IPCTest_ReturnDouble, rux, -0.5, &f);
    EXPECT_EQ(f, -0.5);
    struct Case {
      const char *in;
    };
    for (const Case &c : {Case{"echo"}, Case{""}, Case{nullptr}}) {
      // Starts as a pointer that is neither null nor valid, so that the null case passes only if
      // the call really stores null.
      char *s = reinterpret_cast<char *>(1);
      RUXfer_Send(RUXFER_MSG_IPCTest_ReturnString, rux, c.in, &s);
      if (c.in == nullptr) {
        EXPECT_EQ(s, nullptr);
      } else {
        EXPECT_STREQ(s, c.in);
      }
      free(s);
    }
  }
  EXPECT_FALSE(Gone());
}

TEST_F(IpcStandInTest, VersionsAreNegotiatedUnderTheirCapabilityNames) {
  Start({}, false);
  IPCThread *rux = standIn.peer;
  int major = 0, minor = 0;
  EXPECT_FALSE(IPC_GetThreadVersion(rux, &major, &minor)); // negotiate 1, another build
  EXPECT_TRUE(IPC_CheckInitial(rux));
  struct Case {
    const char *name;
    int major, minor;
    int8 accepted;
  };
  // Acceptance needs both an accepted name and version 11.6: the first row has the name but asks
  // for 10.34, and the next two have the version but a wrong or missing name.
  const Case cases[] = {
      {"remoteUI-temp", 10, 34, 0}, {"other", 11, 6, 0},         {NULL, 11, 6, 0},
      {"remoteUI-temp", 11, 6, 1},  {"zeltrane-temp", 11, 6, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name != NULL ? c.name : "(none)") + " " + std::to_string(c.major) +
                 "." + std::to_string(c.minor));
    int32 answerMajor = 0, answerMinor = 0, zero = -1;
    int8 accepted = -1;
    RUXfer_Send(RUXFER_MSG_IPC_QueryInterface, rux, c.name, c.major, c.minor, &answerMajor,
                &answerMinor, &zero, &accepted);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(answerMajor * 100 + answerMinor, 1106);
    EXPECT_EQ(zero, 0);
  }
  // A refused name leaves the record without a version but the connection usable: the same peer
  // then accepts remoteMKS-temp, and that sets the version. The log shows 11.6 against 11.6, so it
  // was the name that failed.
  EXPECT_FALSE(IPC_VersionNegotiateThread(rux, "bogus", &major, &minor));
  EXPECT_TRUE(log.Has("IPC bogus version: MKS tried 11.6 which RUX rejected with 11.6"));
  EXPECT_FALSE(IPC_GetThreadVersion(rux, &major, &minor));
  EXPECT_TRUE(IPC_VersionNegotiateThread(rux, "remoteMKS-temp", &major, &minor));
  EXPECT_TRUE(IPC_GetThreadVersion(rux, &major, &minor));
  EXPECT_EQ(major * 100 + minor, 1106);
}

// Posts from the stand-in, noted.
std::vector<std::string> posts;
// A handler gets no pointer of the test's, so it notes into the global posts. Values are indexed
// in the order sent; the buffer and its count share one value, v[5], though the sender passes them
// as two arguments.
void NoteAtomicIn(const RUXferValues *in, RUXferValues *) {
  posts.push_back(std::to_string(in->v[0].i) + " " + (in->v[4].s != NULL ? in->v[4].s : "-") + " " +
                  Bytes(in->v[5].data, in->v[5].count));
}

TEST_F(IpcStandInTest, EarlyMessagesWaitForTheVersion) {
  RUXfer_SetVoidHandler(RUXFER_MSG_IPCTest_AtomicIn, 6, NoteAtomicIn);
  posts.clear();
  Start({"--mode", STANDIN_MODE_EARLY}, false);
  ASSERT_EQ(standIn.Line(), "sent early");
  // The message has been read and sits in the queue; the three turns that follow show that turning
  // alone does not deliver it while the peer has no version.
  ASSERT_TRUE(ipcTest::TurnUntil([] { return RUXferQueueLength() == 1; }));
  ipcTest::Turns(3);
  EXPECT_TRUE(posts.empty());
  EXPECT_TRUE(log.Has("RUXfer_ReceiveMessage (MKS): Early message 160 for thread RUX (7)"));
  int major, minor;
  ASSERT_TRUE(IPC_VersionNegotiateThread(standIn.peer, STANDIN_CAPABILITY, &major, &minor));
  ASSERT_TRUE(ipcTest::TurnUntil([] { return posts.size() == 1; }));
  EXPECT_EQ(posts[0], "1 ab \x07\x08\x09");
}

TEST_F(IpcStandInTest, ASendWaitsUntilThePeerNegotiates) {
  Start({"--mode", STANDIN_MODE_NEGOTIATE}, false);
  // The stand-in negotiates once it has this post, which needs no version.
  RUXfer_Send(RUXFER_MSG_RUX_RequestCommit, standIn.peer);
  RUXfer_Send(RUXFER_MSG_IPCTest_AtomicIn, standIn.peer, 5, 6, 0.5, (int64)7, "w", NULL, 0);
  EXPECT_TRUE(log.Has("RUxfer: Waiting for version negotiation..."));
  EXPECT_TRUE(log.Has("IPC remoteMKS-temp version: MKS returning 11.6 to RUX that tried 11.6"));
  EXPECT_TRUE(log.Has("RUxfer: done."));
  std::string line;
  // AwaitLine drops lines with another prefix, so the lines have to be awaited in the order they
  // are written; asking for AtomicIn first would lose this one.
  ASSERT_TRUE(standIn.AwaitLine("negotiated", &line));
  EXPECT_EQ(line, "negotiated 11.6");
  ASSERT_TRUE(standIn.AwaitLine("AtomicIn", &line));
  EXPECT_EQ(line, "AtomicIn 5 6 0.5 7 w 0:");
}

TEST_F(IpcStandInTest, APeerThatBreaksTheProtocolIsDisconnectedAsIfItSaidGoodbye) {
  // With a handler registered, the low-priority call is refused for its priority and not for want
  // of a handler.
  RUXfer_SetIntHandler(RUXFER_MSG_IPCTest_ReturnInt, 6,
                       [](const RUXferValues *in, RUXferValues *) { return in->v[0].i; });
  enum Version { OPEN, AT_ONCE, NEGOTIATED };
  struct Case {
    const char *mode;
    Version version; // of the stand-in's record here
    const char *logLine;
  };
  // The log grows across the cases and Has() searches all of it, so the rows need log lines that
  // differ from each other. 1048577 is one byte more than 1 MiB, and in the role row 0x10000 and
  // 0x100000 share no bit.
  const Case cases[] = {
      {STANDIN_MODE_BAD_MAGIC, OPEN,
       "IPC Magic number does not match -- disconnecting thread RUX."},
      {STANDIN_MODE_HUGE, OPEN, "IPC Message length 1048577 is beyond the limit"},
      {STANDIN_MODE_NUMBER_1024, AT_ONCE,
       "Message number 1024 is out of the range of valid messages -- disconnecting thread RUX."},
      {STANDIN_MODE_ROLE, NEGOTIATED,
       "(MKS) Illegal message from RUX: 'MKSServer_RequestInitial' (threadRoleSet 0x10000 "
       "msgRoleSet 0x100000)"},
      {STANDIN_MODE_UNSAFE_LOW, NEGOTIATED,
       "Unsafe call (IPCTest_ReturnInt) from lower priority process (my priority 6, caller "
       "priority 4)"},
      {STANDIN_MODE_FAREWELL_TWICE, OPEN, "has already said goodbye."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    StandIn s;
    ASSERT_TRUE(s.Start({"--mode", c.mode}));
    ASSERT_TRUE(s.Declare(IPC_TYPE_RUX | 6, c.version == AT_ONCE ? 0 : 1));
    if (c.version == NEGOTIATED) {
      int major, minor;
      IPC_VersionNegotiateThread(s.peer, STANDIN_CAPABILITY, &major, &minor);
    }
    ASSERT_TRUE(ipcTest::TurnUntil([&] { return s.vanish.calls == 1; })) << log.All();
    EXPECT_FALSE(s.vanish.unexpected);
    EXPECT_TRUE(log.Has(c.logLine)) << log.All();
    EXPECT_EQ(s.Stop(), 0);
    // Lets the queue dispose of the record while s, whose Vanish the callback points to, still
    // exists.
    ipcTest::Turns(1);
  }
}

TEST_F(IpcStandInTest, APeerThatReadsNothingMeetsTheWriteLimit) {
  ASSERT_TRUE(standIn.Start({"--mode", STANDIN_MODE_SLOW_READ}));
  ASSERT_TRUE(standIn.Declare(IPC_TYPE_RUX | 6, 0));
  int size = 65536;
  setsockopt(IPC_GetThreadFd(standIn.peer), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  IPC_SetWriteLimits(2, 0);
  // The other arguments take 32 bytes (4 + 4 + 8 + 8 + 4 + 4), so each payload is exactly 1 MiB,
  // far more than the socket buffer takes. With a limit of 2 packets the third send exceeds it,
  // and the loss is reported during the sending, with no turn of the loop by the test.
  std::vector<uint8> buffer(IPC_MAX_PAYLOAD - 32, 9);
  for (int i = 0; i < 3 && !Gone(); i++) {
    RUXfer_Send(RUXFER_MSG_IPCTest_AtomicIn, standIn.peer, i, 0, 0.0, (int64)0, NULL, buffer.data(),
                (int)buffer.size());
  }
  EXPECT_TRUE(Gone());
  EXPECT_FALSE(standIn.vanish.unexpected);
  EXPECT_TRUE(log.Has("IPC: IPCThread (RUX) exceeded write buffer limit: 3 packets, "));
}

TEST_F(IpcStandInTest, AStandInThatEndsWithoutGoodbyeIsLostUnexpectedly) {
  Start();
  standIn.child.CloseWrite(); // its standard input ends: it stops
  // NoteVanish has replaced the default callback, under which an unexpected loss would end the
  // test process.
  ASSERT_TRUE(ipcTest::TurnUntil([&] { return Gone(); }));
  EXPECT_TRUE(standIn.vanish.unexpected);
  EXPECT_EQ(standIn.Stop(), 0);
}

// IPC_ConnectToRux declares this process itself.
using IpcConnectToRuxTest = ipcTest::LayerStartTest;

TEST_F(IpcConnectToRuxTest, IdsComeFromTheStandIn) {
  for (const char *second : {"UI", "MKS"}) {
    SCOPED_TRACE(second);
    StandIn standIn;
    ASSERT_TRUE(standIn.Start({"--ui-id", "77", "--mks-id", "88"}));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    IPCThreadDesc self, other;
    IPC_InitThreadDesc(&self, "MKSCONTROL", 8, IPC_ROLE_UI, 0);
    IPC_InitThreadDesc(&other, second, 6, IPC_ROLE_UI, 0);
    IPCThread *rux = nullptr, *peer = nullptr;
    uint32 standInOwnId = 1; // the first record it declared: itself
    uint32 ourIdThere = 2;
    IPC_ConnectToRux(&self, &other, standIn.mine, pair[0], &rux, &peer);
    // The layer has the descriptor now; left set, Stop() would close the number a second time.
    standIn.mine = -1;
    ASSERT_NE(rux, nullptr);
    ASSERT_NE(peer, nullptr);
    IPC_SetVanishCallback(rux, ipcTest::NoteVanish, &standIn.vanish);
    EXPECT_EQ(IPC_GetMyID(), ourIdThere);
    EXPECT_EQ(IPC_GetThreadID(rux), standInOwnId);
    EXPECT_EQ(IPC_GetThreadID(peer), std::string(second) == "UI" ? 77u : 88u);
    int major, minor;
    EXPECT_TRUE(IPC_GetThreadVersion(rux, &major, &minor)); // the same build
    EXPECT_EQ(IPC_GetRuxFd(), IPC_GetThreadFd(rux));
    // The layer is freed while standIn.vanish still exists, then set up again, because each round
    // declares this process anew and TearDown frees the layer once more.
    IPC_Free();
    IPC_Init(NULL);
    RUXfer_Init();
    close(pair[1]);
    EXPECT_EQ(standIn.Stop(), 0);
  }
}

} // namespace
