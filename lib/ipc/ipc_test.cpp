/*
 * Tests the IPC layer from the other end of its sockets: the test plays the peer, writes raw bytes
 * into one end of a socket pair and turns the poll loop so that the layer reads the other. What
 * the layer did is then seen in its accessors, the reply bytes, the log and the notes of the
 * vanish callback. One thread plays both sides, so large transfers have to alternate with turns of
 * the loop. The tests that end a process do it in a child, with a layer set up without the
 * fixture.
 */
#include "lib/ipc/ipc.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "lib/ipc/ipcTestInt.h"

namespace {

using ipcTest::LayerTest;
using ipcTest::Message;
using ipcTest::RawPeer;
using ipcTest::Str;
using ipcTest::U32;
using ipcTest::WireMessage;

using IpcPeerTest = LayerTest;

TEST_F(IpcPeerTest, ThisProcessAndSixtyThreePeersFitTheFirstOneMoreFails) {
  std::vector<std::unique_ptr<RawPeer>> peers;
  uint32 firstId = IPC_GetMyID();
  for (int i = 0; i < IPC_MAX_THREADS - 1; i++) {
    // Held by pointer because the vanish callback keeps the address of the RawPeer's vanish, which
    // must not move when the vector grows.
    peers.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(peers.back()->Declare("raw", 6, IPC_ROLE_RUX, 0)) << i;
    EXPECT_EQ(IPC_GetThreadID(peers.back()->peer), firstId + 1 + (uint32)i);
  }
  RawPeer extra;
  // This process holds one record and the peers the other IPC_MAX_THREADS - 1, so the pool is
  // full. When the declaration fails, the transport is not taken over, and Declare frees it and
  // closes the layer's end itself.
  EXPECT_FALSE(extra.Declare("extra", 6, IPC_ROLE_RUX, 0));
  EXPECT_TRUE(log.Has("Not enough IPCThread objects in the pool."));
  EXPECT_TRUE(log.Has("IPC_DeclareThread failed (null) (was bug 5615)"));
  EXPECT_EQ(IPC_CountThreads(6), IPC_MAX_THREADS - 1);
  EXPECT_EQ(IPC_CountThreadsByRole(IPC_ROLE_RUX | IPC_ROLE_UI), IPC_MAX_THREADS);

  // A freed record's slot is taken again, with a new id.
  IPCThread *gone = peers[10]->peer;
  uint32 generation = gone->generation;
  IPC_DisconnectFarewell(gone);
  ipcTest::Turns(1); // the queue's turn disposes of it
  EXPECT_FALSE(IPCThreadIsLive(gone));
  EXPECT_EQ(gone->generation, generation + 1);
  uint32 next = IPCNextThreadId();
  RawPeer again;
  ASSERT_TRUE(again.Declare("again", 6, IPC_ROLE_RUX, 0));
  EXPECT_EQ(again.peer, gone); // the same pool slot
  EXPECT_EQ(IPC_GetThreadID(again.peer), next);
  // Indexes count the peers without this process, from 0 to IPC_MAX_THREADS - 2, and do not follow
  // the pool slots: the reused slot comes last.
  EXPECT_EQ(IPC_GetThreadByIndex(IPC_MAX_THREADS - 2), again.peer); // the later slots moved up
}

TEST_F(IpcPeerTest, LookupsTryThisProcessFirst) {
  RawPeer rux, ui;
  ASSERT_TRUE(rux.Declare("RUX", IPC_TYPE_RUX, IPC_ROLE_RUX, 1, true));
  ASSERT_TRUE(ui.Declare("UI", IPC_TYPE_UI, IPC_ROLE_UI, 0));
  // A type set of 0 finds this process, as does its own 8. A set that nobody has, such as 0x100,
  // gives null.
  EXPECT_EQ(IPC_FindThread(0), me);
  EXPECT_EQ(IPC_FindThread(8), me);
  EXPECT_EQ(IPC_FindThread(IPC_TYPE_RUX), rux.peer);
  EXPECT_EQ(IPC_FindThread(2), ui.peer);
  EXPECT_EQ(IPC_FindThread(0x100), nullptr);
  EXPECT_EQ(IPC_FindThreadByName("UI"), ui.peer);
  EXPECT_EQ(IPC_FindThreadByID(IPC_GetThreadID(rux.peer)), rux.peer);
  EXPECT_EQ(IPC_GetRuxFd(), IPC_GetThreadFd(rux.peer));
  EXPECT_EQ(IPC_GetThreadPriority(rux.peer), 4);
  EXPECT_EQ(IPC_GetThreadPriority(ui.peer), 2);
  EXPECT_EQ(IPC_GetThreadPriority(me), 6);
  EXPECT_EQ(IPC_GetRoleSetUnion(), (uint32)(IPC_ROLE_UI | IPC_ROLE_RUX));
  // Negotiate 0, or a transport of the same build: the current version at once.
  int major = 0, minor = 0;
  ASSERT_TRUE(IPC_GetThreadVersion(rux.peer, &major, &minor));
  EXPECT_EQ(major * 100 + minor, 1106);
  ASSERT_TRUE(IPC_GetThreadVersion(ui.peer, &major, &minor));
  RawPeer open;
  ASSERT_TRUE(open.Declare("open", IPC_TYPE_UI, IPC_ROLE_UI, 1));
  EXPECT_FALSE(IPC_GetThreadVersion(open.peer, &major, &minor));
}

TEST_F(IpcPeerTest, BuffersComeInSevenSizeClasses) {
  struct Case {
    uint32 size;
    int sizeClass;
  };
  // Class n holds 16384 << n bytes, so 16384 fits class 0 and 16385 needs class 1; class 6 holds
  // 1048576, the largest payload.
  const Case cases[] = {{0, 0},     {16384, 0}, {16385, 1},
                        {32768, 1}, {32769, 2}, {IPC_MAX_PAYLOAD, 6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    IPCMessageBuffer *m = IPCMsgAlloc(c.size);
    EXPECT_EQ(m->sizeClass, c.sizeClass);
    EXPECT_EQ(m->capacity, 16384u << c.sizeClass);
    IPCMsgFree(m);
    // The buffer can still be read after IPCMsgFree because it goes to a free list, marked by this
    // magic. The allocation below takes the same buffer again, so a second IPCMsgFree is due.
    EXPECT_EQ(m->header.magic, IPC_FREE_MAGIC);
    EXPECT_EQ(IPCMsgAlloc(c.size), m); // from the free list
    IPCMsgFree(m);
  }
  // Growing keeps the header and the bytes asked for.
  IPCMessageBuffer *m = IPCMsgAlloc(10);
  m->header.sequence = 42;
  memcpy(IPCMsgPayload(m), "keep", 4);
  // 100000 bytes are more than class 2 holds (65536) and fit class 3 (131072). The last argument
  // is how many payload bytes to carry over. The result replaces m, and only it is freed.
  IPCMessageBuffer *grown = IPCMsgGrow(m, 100000, 4);
  EXPECT_EQ(grown->sizeClass, 3);
  EXPECT_EQ(grown->header.sequence, 42u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(IPCMsgPayload(grown)), 4), "keep");
  EXPECT_EQ(IPCMsgGrow(grown, 1000, 0), grown);
  IPCMsgFree(grown);
}

// IPC_QueryInterface from a raw peer, answered by the layer's handler.
std::string QueryInterface(const char *name, int major, int minor, uint32 sequence) {
  // For "remoteMKS-temp" the string takes 4 + 15 bytes, its length counting the NUL, and the two
  // numbers 8: a payload of 27 behind a header of 24 makes 51 bytes.
  return Message(RUXFER_MSG_IPC_QueryInterface, Str(name) + U32(major) + U32(minor), sequence);
}

TEST_F(IpcPeerTest, AMessageInPiecesCompletesWhenItsLastByteComes) {
  struct Case {
    const char *name;
    size_t piece; // bytes per write, a turn between writes
  };
  const Case cases[] = {{"byte by byte", 1}, {"header cut", 10}, {"one write", 1000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer raw;
    ASSERT_TRUE(raw.Declare("raw", 6, IPC_ROLE_RUX, 1));
    std::string bytes = QueryInterface("remoteMKS-temp", 11, 6, 77);
    // With pieces of 10, the 51 bytes take six writes: the header is cut at 10 and 20, and the
    // last write holds one byte. Quiet() is checked before each write, so an answer to an
    // incomplete message is caught.
    for (size_t at = 0; at < bytes.size(); at += c.piece) {
      EXPECT_TRUE(raw.Quiet()) << "answered before its last byte came, at " << at;
      raw.Write(bytes.substr(at, c.piece));
      ipcTest::Turns(1);
    }
    WireMessage reply;
    ASSERT_TRUE(raw.Read(&reply));
    EXPECT_EQ(reply.header.magic, IPC_MAGIC);
    EXPECT_EQ(reply.header.type, RUXFER_MSG_IPC_QueryInterface | IPC_REPLY_BIT);
    EXPECT_EQ(reply.header.sequence, 77u);
    EXPECT_EQ(reply.payload, U32(11) + U32(6) + U32(0) + U32(1));
    int major, minor;
    EXPECT_TRUE(IPC_GetThreadVersion(raw.peer, &major, &minor)); // accepted: now it has one
    // Disconnected while raw still exists, because the record's callback points into raw and raw's
    // destructor closes the socket.
    IPC_DisconnectFarewell(raw.peer);
  }
}

struct Received {
  int calls = 0;
  int32 length = 0;
  bool intact = false;
};
Received received;
void NoteAtomicIn(const RUXferValues *in, RUXferValues *) {
  received.calls++;
  received.length = in->v[5].count;
  const uint8 *b = static_cast<const uint8 *>(in->v[5].data);
  received.intact = true;
  // Byte i must be i * 7 modulo 256, as AtomicInPayload writes it: byte 37 is 259 - 256 = 3. The
  // pattern repeats only every 256 bytes, so bytes lost or shifted in reassembly break it.
  for (int32 i = 0; i < in->v[5].count; i++) {
    received.intact = received.intact && b[i] == (uint8)(i * 7);
  }
}

std::string AtomicInPayload(size_t bufferLength) {
  std::string buffer;
  for (size_t i = 0; i < bufferLength; i++) {
    buffer += (char)(uint8)(i * 7);
  }
  // What precedes the buffer's bytes takes 4 + 4 + 8 + 8 + 4 + 4 = 32 bytes, which is why the
  // tests subtract 32 from IPC_MAX_PAYLOAD. The U32(0) is a missing string; an empty one has
  // length 1 and a NUL.
  return U32(1) + U32(2) + ipcTest::Double(1.5) + ipcTest::U64(1) + U32(0) +
         U32((uint32)bufferLength) + buffer;
}

TEST_F(IpcPeerTest, AReadMovesAMessageIntoTheBufferItsLengthNeeds) {
  RUXfer_SetVoidHandler(RUXFER_MSG_IPCTest_AtomicIn, 6, NoteAtomicIn);
  received = Received();
  RawPeer raw;
  ASSERT_TRUE(raw.Declare("raw", 6, IPC_ROLE_RUX, 0));
  const size_t length = IPC_MAX_PAYLOAD - 32; // the whole payload: 1 MiB
  std::string bytes = Message(RUXFER_MSG_IPCTest_AtomicIn, AtomicInPayload(length));
  ASSERT_EQ(bytes.size(), IPC_HEADER_SIZE + IPC_MAX_PAYLOAD);
  raw.Write(bytes.substr(0, 20000)); // beyond class 0 already
  ipcTest::Turns(1);
  EXPECT_EQ(received.calls, 0);
  std::string rest = bytes.substr(20000);
  // The rest in pieces, turning the loop whenever the socket is full.
  size_t at = 0;
  // A blocking write could hang here: the reader is this same thread, and it reads only when the
  // loop turns. A send that fails because the socket is full leaves at unchanged and is tried
  // again after the turn.
  while (at < rest.size()) {
    ssize_t n = send(raw.mine, rest.data() + at, rest.size() - at, MSG_DONTWAIT);
    if (n > 0) {
      at += (size_t)n;
    }
    ipcTest::Turns(1);
  }
  ASSERT_TRUE(ipcTest::TurnUntil([] { return received.calls == 1; }));
  EXPECT_EQ(received.length, (int32)length);
  EXPECT_TRUE(received.intact);
}

TEST_F(IpcPeerTest, PeersThatBreakTheProtocolAreDisconnectedAsIfTheySaidGoodbye) {
  struct Case {
    const char *name;
    std::string bytes;
    const char *logLine;
  };
  // The first two are refused on the header alone; no payload follows it. The string of length 100
  // has only two bytes behind it, and the "z" is one byte left over after the last argument. In
  // the role row 0x10000 and 0x100000 share no bit, and in the last row the header's priority 4 is
  // below this process's 6.
  const Case cases[] = {
      {"bad magic", ipcTest::Header(0xdeadbeef, 0, 1, RUXFER_MSG_RUX_RequestCommit),
       "IPC Magic number does not match -- disconnecting thread raw."},
      {"beyond 1 MiB", ipcTest::Header(IPC_MAGIC, IPC_MAX_PAYLOAD + 1, 1, 126),
       "IPC Message length 1048577 is beyond the limit"},
      {"number 1024", Message(1024, ""),
       "Message number 1024 is out of the range of valid messages -- disconnecting thread raw."},
      {"number 0", Message(0, ""),
       "Message number 0 is out of the range of valid messages -- disconnecting thread raw."},
      {"arguments that do not fit the format",
       Message(RUXFER_MSG_IPC_QueryInterface, U32(100) + "ab"),
       "Could not unmarshall message (number 2) -- disconnecting thread raw."},
      {"bytes after the last argument",
       Message(RUXFER_MSG_IPC_QueryInterface, Str("x") + U32(1) + U32(2) + "z"),
       "Could not unmarshall message (number 2) -- disconnecting thread raw."},
      {"a role that may not send it", Message(RUXFER_MSG_MKSServer_RequestInitial, ""),
       "(MKS) Illegal message from raw: 'MKSServer_RequestInitial' (threadRoleSet 0x10000 "
       "msgRoleSet 0x100000)"},
      {"no handler", Message(RUXFER_MSG_RUX_RequestCommit, ""),
       "NOT_REACHED: Message #126 (RUX_RequestCommit)"},
      {"an unsafe call from lower priority", Message(RUXFER_MSG_IPCTest_ReturnInt, U32(5), 1, 4),
       "Unsafe call (IPCTest_ReturnInt) from lower priority process (my priority 6, caller "
       "priority 4)"},
  };
  RUXfer_SetIntHandler(RUXFER_MSG_IPCTest_ReturnInt, 6,
                       [](const RUXferValues *in, RUXferValues *) { return in->v[0].i; });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer raw;
    // The default vanish callback: a loss it takes as unexpected ends this process.
    ASSERT_TRUE(raw.Declare("raw", 6, IPC_ROLE_RUX, 0, false, false));
    size_t clean = log.Count("IPC The \"raw\" thread exited cleanly.");
    raw.Write(c.bytes);
    // Gone, or disposed of already.
    IPCThread *p = raw.peer;
    ASSERT_TRUE(ipcTest::TurnUntil([&] { return !IPCThreadIsLive(p) || p->vanished; }));
    EXPECT_TRUE(log.Has(c.logLine)) << log.All();
    EXPECT_EQ(log.Count("IPC The \"raw\" thread exited cleanly."), clean + 1);
    ipcTest::Turns(1);
  }
  EXPECT_FALSE(log.Has("unexpectedly gone"));
}

TEST_F(IpcPeerTest, AFarewellMakesTheLossExpectedAndASecondOneIsNoted) {
  RawPeer raw;
  ASSERT_TRUE(raw.Declare("raw", 6, IPC_ROLE_RUX, 0));
  // A farewell leaves the connection open and only marks the coming loss as expected, so the layer
  // still reads the second one.
  raw.Write(Message(RUXFER_MSG_IPC_Farewell, ""));
  ipcTest::Turns(1);
  EXPECT_FALSE(log.Has("has already said goodbye"));
  raw.Write(Message(RUXFER_MSG_IPC_Farewell, ""));
  ipcTest::Turns(1);
  char text[128];
  snprintf(text, sizeof text, "Thread raw (%p) has already said goodbye.",
           static_cast<void *>(raw.peer));
  EXPECT_TRUE(log.Has(text));
  close(raw.mine);
  raw.mine = -1;
  ASSERT_TRUE(ipcTest::TurnUntil([&] { return raw.vanish.calls == 1; }));
  EXPECT_FALSE(raw.vanish.unexpected);
}

TEST_F(IpcPeerTest, TheWriteLimitDisconnectsAPeerThatReadsNothing) {
  RUXfer_SetVoidHandler(RUXFER_MSG_IPCTest_AtomicIn, 6, NoteAtomicIn);
  RawPeer raw;
  ASSERT_TRUE(raw.Declare("raw", 6, IPC_ROLE_RUX, 0, false, false));
  raw.SmallBuffers();
  IPC_SetWriteLimits(2, 0);
  std::vector<uint8> buffer(IPC_MAX_PAYLOAD - 32, 1);
  for (int i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    RUXfer_Send(RUXFER_MSG_IPCTest_AtomicIn, raw.peer, 1, 2, 1.5, (int64)1, NULL, buffer.data(),
                (int)buffer.size());
    // With a limit of 2, the first two sends leave one and two packets queued; the third makes 3,
    // and the peer is disconnected within that send, without a turn of the loop by the test.
    if (i < 3) {
      EXPECT_FALSE(IPC_IsThreadVanished(raw.peer));
      EXPECT_EQ(IPC_GetThreadQueuedPackets(raw.peer), i); // not written: the socket is full
    }
  }
  EXPECT_TRUE(IPC_IsThreadVanished(raw.peer));
  EXPECT_TRUE(log.Has("IPC: IPCThread (raw) exceeded write buffer limit: 3 packets, "));
  EXPECT_TRUE(log.Has("IPC The \"raw\" thread exited cleanly."));
  EXPECT_EQ(IPC_GetThreadQueuedPackets(raw.peer), 0); // dropped
}

TEST_F(IpcPeerTest, QueuedWritesGoOutWhenThePeerReads) {
  RawPeer raw;
  ASSERT_TRUE(raw.Declare("raw", 6, IPC_ROLE_RUX, 0));
  raw.SmallBuffers();
  std::vector<uint8> buffer(IPC_MAX_PAYLOAD - 32, 3);
  for (int i = 0; i < 2; i++) {
    RUXfer_Send(RUXFER_MSG_IPCTest_AtomicIn, raw.peer, 1, 2, 1.5, (int64)1, NULL, buffer.data(),
                (int)buffer.size());
  }
  EXPECT_EQ(IPC_GetThreadQueuedPackets(raw.peer), 2);
  // Read everything, turning the loop whenever the socket runs dry.
  std::string got;
  size_t want = 2 * (IPC_HEADER_SIZE + IPC_MAX_PAYLOAD);
  int64 deadline = WaitUntil_NowMs() + 20000;
  // The layer gets to write more only when the socket has room and the loop turns, so draining and
  // turning alternate. The deadline ends the loop if bytes stop coming.
  while (got.size() < want && WaitUntil_NowMs() < deadline) {
    char chunk[65536];
    ssize_t n = recv(raw.mine, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      got.append(chunk, (size_t)n);
    } else {
      ipcTest::Turns(1);
    }
  }
  ASSERT_EQ(got.size(), want);
  EXPECT_EQ(IPC_GetThreadQueuedPackets(raw.peer), 0);
  EXPECT_EQ(IPC_GetThreadQueuedBytes(raw.peer), 0);
  IPCMessageHeader second;
  // The second header must start right after the first message, at byte 1048600; a partial write
  // resumed at the wrong byte would put something else here.
  memcpy(&second, got.data() + IPC_HEADER_SIZE + IPC_MAX_PAYLOAD, sizeof second);
  EXPECT_EQ(second.magic, IPC_MAGIC);
  EXPECT_EQ(second.length, IPC_MAX_PAYLOAD);
}

// A handler that frees the peer whose message it handles.
int32 FreeSender(const RUXferValues *, RUXferValues *) {
  // Freeing the record also clears the current sender, as the check below shows, so what runs
  // later in the call cannot reach the freed record that way.
  IPCThread *sender = IPC_GetCurrentSender();
  IPC_DisconnectFarewell(sender);
  IPCThreadRemove(sender);
  IPCThreadFree(sender);
  EXPECT_EQ(IPC_GetCurrentSender(), nullptr);
  return 5;
}

TEST_F(IpcPeerTest, AHandlerMayFreeItsSender) {
  RUXfer_SetIntHandler(RUXFER_MSG_IPC_CallerID, 0, FreeSender);
  RawPeer raw;
  ASSERT_TRUE(raw.Declare("raw", 6, IPC_ROLE_RUX, 0));
  IPCThread *held = raw.peer;
  // Registers the address of held, not its value, so that the layer can set it to null when the
  // record goes. It has to be unregistered before held leaves scope.
  IPCThreadRef_Register(&held);
  // Both calls go out in one write, so the second can already be waiting when the first frees the
  // record. It has to be dropped with the record; otherwise the log line below would appear twice.
  raw.Write(Message(RUXFER_MSG_IPC_CallerID, "", 9) + Message(RUXFER_MSG_IPC_CallerID, "", 10));
  ipcTest::Turns(1);
  EXPECT_EQ(held, nullptr); // every registered reference to it
  IPCThreadRef_Unregister(&held);
  EXPECT_TRUE(log.Has("thread disconnected during call of IPC_CallerID"));
  EXPECT_EQ(log.Count("thread disconnected during call of IPC_CallerID"),
            1u); // the second went with it
  EXPECT_EQ(IPC_GetThreadByIndex(0), nullptr);
}

void KeepRecord(IPCThread *, void *data) {
  (*static_cast<int *>(data))++;
}

TEST_F(IpcPeerTest, AVanishedPeerIsDisposedOfOnceNothingHoldsIt) {
  RawPeer raw;
  ASSERT_TRUE(raw.Declare("raw", 6, IPC_ROLE_RUX, 0));
  int disposals = 0;
  // KeepRecord only counts and does not free the record, which therefore stays live after its
  // disposal.
  IPC_SetDisposeCallback(raw.peer, KeepRecord, &disposals);
  raw.Write(Message(RUXFER_MSG_RUX_AddRedo, "")); // a post that waits in the queue
  RUXfer_HoldQueue(TRUE);
  ipcTest::Turns(1);
  EXPECT_EQ(RUXferQueueLength(), 1);
  IPC_DisconnectFarewell(raw.peer);
  ipcTest::Turns(2);
  EXPECT_EQ(disposals, 0); // its message still waits
  RUXfer_HoldQueue(FALSE);
  ipcTest::Turns(2);
  EXPECT_EQ(disposals, 1); // once, and the record kept as the callback wished
  EXPECT_TRUE(log.Has("Thread raw not deallocated canDisp="));
  EXPECT_TRUE(IPCThreadIsLive(raw.peer));
}

TEST_F(IpcPeerTest, IpcExitSaysGoodbyeForEveryPeer) {
  RawPeer a, b;
  ASSERT_TRUE(a.Declare("a", 6, IPC_ROLE_RUX, 0));
  ASSERT_TRUE(b.Declare("b", 6, IPC_ROLE_RUX, 0, false, false));
  IPC_exit();
  EXPECT_TRUE(log.Has("IPC_exit: disconnecting all threads"));
  EXPECT_TRUE(log.Has("IPC The \"a\" thread exited cleanly.")); // its callback reset to the default
  EXPECT_TRUE(log.Has("IPC The \"b\" thread exited cleanly."));
  EXPECT_EQ(a.vanish.calls, 0);
  std::string dummy;
  EXPECT_FALSE(a.ReadBytes(1, &dummy, 1000)); // end of file
}

// The layer with this process declared and no log file of the test's, for
// death tests (whose children leave nothing behind).
IPCThread *DeclareSelfOnly() {
  Poll_InitDefault();
  IPC_Init(NULL);
  RUXfer_Init();
  IPCThreadDesc self;
  IPC_InitThreadDesc(&self, "MKS", 8, IPC_ROLE_UI, 0);
  return IPC_DeclareSelf(&self);
}

// A peer that goes away without saying goodbye, under the default vanish
// callback; the log goes to logPath.
void LoseAPeerUnexpectedly(const std::string &logPath) {
  Log_InitEx(strdup(logPath.c_str()), nullptr, "test", "ipc", "1", TRUE, FALSE, 0, 0, 0, FALSE, 0);
  DeclareSelfOnly();
  RawPeer raw;
  RawPeer other;
  raw.Declare("raw", 6, IPC_ROLE_RUX, 0, false, false);
  other.Declare("other", 6, IPC_ROLE_RUX, 0, false, false);
  close(raw.mine);
  raw.mine = -1;
  ipcTest::Turns(1);
  // Reached only if the loss did not end the process. abort() ends it by a signal, so the expected
  // exit code 0 cannot be met by accident.
  fprintf(stderr, "still here\n");
  abort();
}

TEST(IpcExitTest, TheUnexpectedLossOfAPeerEndsTheProcess) {
  qtest::TempDir tmp;
  ASSERT_TRUE(tmp.Make("/tmp/ipcTestXXXXXX"));
  // In the threadsafe style the child would run the test from its start and make a directory of
  // its own, so its log would not be at the path read below.
  std::string logPath = tmp.Path("child.log");
  // Forked where it stands, so that the child logs where this test reads.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(LoseAPeerUnexpectedly(logPath), testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string childLog = qtest::ReadFile(logPath);
  EXPECT_NE(childLog.find("MKS IPC Exiting because the \"raw\" thread is unexpectedly gone."),
            std::string::npos)
      << childLog;
}

TEST(IpcDeathTest, APointerThatIsNoRecordStopsTheProgram) {
  // me is a real record. The pointers tried below are a zeroed record outside the pool, null, and
  // an address 8 bytes into me, so lying within a record is not enough. EXPECT_DEATH runs each
  // call in a child, so the layer here stays whole and is freed at the end.
  IPCThread *me = DeclareSelfOnly();
  IPCThread bogus;
  memset(&bogus, 0, sizeof bogus);
  EXPECT_DEATH(IPC_GetThreadID(&bogus), "ASSERT");
  EXPECT_DEATH(IPC_GetThreadID(nullptr), "ASSERT");
  EXPECT_DEATH(IPC_Disconnect(reinterpret_cast<IPCThread *>(reinterpret_cast<char *>(me) + 8)),
               "ASSERT");
  IPC_Free();
  Poll_ExitDefault();
}

TEST(IpcVersionTable, OlderVersionsMoveOrLoseTheirNumbers) {
  int count;
  const IPCVersion *v = IPCVersion_Table(&count);
  ASSERT_EQ(count, 7);
  struct Case {
    int row;
    int local;
    int32 peer;
  };
  // Row 0 keeps 1, 160 and 550 unchanged; 550 is the last of the 551 local numbers, so 600 gives
  // -1. In row 1 the shift grows with the number: 130 becomes 133, 150 becomes 190 and 160 becomes
  // 260. A negative result is no number of the peer's, so it is not mapped back.
  const Case cases[] = {
      {0, 160, 160}, {0, 1, 1},     {0, 550, 550}, {0, 600, -1},  {0, 6, -1},
      {1, 130, 133}, {1, 143, 146}, {1, 150, 190}, {1, 160, 260}, {1, 4, 4},
      {1, 191, -2},  {2, 143, -2},  {3, 143, -2},  {4, 126, -2},  {4, 160, 250},
      {5, 5, -2},    {5, 160, 240}, {6, 151, -2},  {6, 3, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(v[c.row].major) + "." + std::to_string(v[c.row].minor) + " " +
                 std::to_string(c.local));
    EXPECT_EQ(IPCVersion_Map(v[c.row].localToPeer, v[c.row].localCount, c.local), c.peer);
    if (c.peer > 0) {
      EXPECT_EQ(IPCVersion_Map(v[c.row].peerToLocal, v[c.row].peerCount, c.peer), c.local);
    }
  }
  const int peerCounts[] = {551, 802, 781, 760, 719, 676, 674};
  for (int i = 0; i < count; i++) {
    EXPECT_EQ(v[i].peerCount, peerCounts[i]);
    EXPECT_EQ(v[i].localCount, 551);
  }
  // The result is the difference of the majors, or of the minors when the majors are equal: 11 -
  // 10 = 1 although 6 is less than 34, and 34 - 30 = 4.
  EXPECT_EQ(IPC_CompareVersions(11, 6, 10, 34), 1);
  EXPECT_EQ(IPC_CompareVersions(10, 34, 10, 30), 4);
}

} // namespace
