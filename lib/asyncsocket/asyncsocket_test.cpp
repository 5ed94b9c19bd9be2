/*
 * Exercises the asynchronous sockets over real loopback connections, with the GTK poll loop turned
 * from inside the tests. A test starts an operation, runs the loop until a callback has left its
 * trace, and compares that trace with what it expects. Most callbacks write into one Peer record
 * passed to them as client data, so their results can be read between loop turns. The fixture
 * starts the poll loop first and closes the leftover sockets before it ends the loop, so a test
 * that closes a recorded socket itself has to clear the pointer. Some tests use raw descriptors,
 * to split a stream at a chosen byte or to learn a port number.
 */
#include "lib/asyncsocket/asyncsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/pollGtk/pollGtk.h"
#include "lib/pollGtk/pollGtkTestInt.h"

namespace {

using pollGtkTest::RunFor;
using pollGtkTest::RunUntil;

// Both ends of a loopback connection and what their callbacks saw.
struct Peer {
  AsyncSocket *accepted = nullptr;
  AsyncSocket *connected = nullptr;
  int connectCalls = 0;
  std::vector<std::string> received;
  std::vector<std::string> sendsDone; // in completion order
  // Runs parallel to sendsDone: entry i is the number of bytes sent from the buffer named by entry
  // i there.
  std::vector<int> sentLengths;
  std::vector<int> errors;
  // Makes OnRecv close its own socket, the case that the reference count exists for.
  bool closeInRecv = false;
};

void OnAccept(AsyncSocket *asock, void *data) {
  static_cast<Peer *>(data)->accepted = asock;
}

void OnConnect(AsyncSocket *asock, void *data) {
  Peer *p = static_cast<Peer *>(data);
  p->connected = asock;
  p->connectCalls++;
}

void OnRecv(void *buf, int len, AsyncSocket *asock, void *data) {
  Peer *p = static_cast<Peer *>(data);
  // Built from pointer and length, because received bytes carry no terminator.
  p->received.emplace_back(static_cast<char *>(buf), (size_t)len);
  if (p->closeInRecv) {
    AsyncSocket_Close(asock);
  }
}

void OnSent(void *buf, int len, AsyncSocket *, void *data) {
  Peer *p = static_cast<Peer *>(data);
  // Reads the buffer as a C string whatever len says, so a buffer sent with OnSent needs a
  // terminating NUL, even though the tests do not count that byte in the length they send.
  p->sendsDone.emplace_back(static_cast<char *>(buf));
  p->sentLengths.push_back(len);
}

void OnError(int error, AsyncSocket *, void *data) {
  static_cast<Peer *>(data)->errors.push_back(error);
}

class AsyncSocketTest : public testing::Test {
 protected:
  void SetUp() override { Poll_InitGtk(); }
  // Closes what a test left open. The null check has to come first: the state of NULL is -1, which
  // is not Closed, so a null pointer would otherwise reach AsyncSocket_Close. A pointer to a
  // socket that was already freed must not be left here, since its state is read.
  void TearDown() override {
    for (AsyncSocket *a : {peer_.accepted, peer_.connected, listener_}) {
      if (a != nullptr && AsyncSocket_GetState(a) != AsyncSocketClosed) {
        AsyncSocket_Close(a);
      }
    }
    Poll_DestroyGtk();
  }

  // A listener on a free port and a client connected to it through host.
  void Connect(const char *host = "127.0.0.1") {
    int err = 0;
    listener_ = AsyncSocket_Listen(0, OnAccept, &peer_, NULL, &err);
    ASSERT_NE(listener_, nullptr) << err;
    EXPECT_EQ(AsyncSocket_GetState(listener_), AsyncSocketListening);
    // Port 0 let the system choose, so the number the client needs is known only after the
    // listener is bound.
    port_ = (unsigned short)AsyncSocket_GetPort(listener_);
    AsyncSocket *client = AsyncSocket_Connect(host, port_, OnConnect, &peer_, NULL, &err);
    ASSERT_NE(client, nullptr) << err;
    EXPECT_EQ(AsyncSocket_GetState(client), AsyncSocketConnecting);
    EXPECT_EQ(peer_.connectCalls, 0); // never from inside AsyncSocket_Connect
    // Waits for both ends, since either callback may come first.
    ASSERT_TRUE(RunUntil([&] { return peer_.accepted != nullptr && peer_.connected != nullptr; }));
    EXPECT_EQ(peer_.connected, client);
    // The accepted socket exists only from here on, so error callbacks are set after the
    // connection is up; errors during connecting are not recorded by this helper.
    AsyncSocket_SetErrorFn(peer_.accepted, OnError, &peer_);
    AsyncSocket_SetErrorFn(peer_.connected, OnError, &peer_);
  }

  Peer peer_;
  AsyncSocket *listener_ = nullptr;
  unsigned short port_ = 0;
};

TEST_F(AsyncSocketTest, ConnectsToListenersByAddressAndName) {
  for (const char *host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // Ends the loop that the fixture or the previous round started. The record is then reset
    // before the next Connect, which would otherwise find both old pointers set, stop waiting at
    // once and work on freed sockets. The last round is left to the fixture's own TearDown.
    TearDown();
    peer_ = Peer();
    listener_ = nullptr;
    SetUp();
    Connect(host);
    EXPECT_EQ(peer_.connectCalls, 1);
    EXPECT_EQ(AsyncSocket_GetState(peer_.accepted), AsyncSocketConnected);
    EXPECT_EQ(AsyncSocket_GetState(peer_.connected), AsyncSocketConnected);
    EXPECT_NE(AsyncSocket_GetID(peer_.accepted), AsyncSocket_GetID(peer_.connected));
    EXPECT_GT(AsyncSocket_GetID(peer_.accepted), 0);
    EXPECT_EQ(AsyncSocket_UseNodelay(peer_.connected, TRUE), 0);
    // Asks the kernel for the option through the descriptor, so the check does not rest on the
    // return value of AsyncSocket_UseNodelay alone.
    int on = 0;
    socklen_t len = sizeof on;
    getsockopt(AsyncSocket_GetFd(peer_.connected), IPPROTO_TCP, TCP_NODELAY, &on, &len);
    EXPECT_EQ(on, 1);
  }
}

TEST_F(AsyncSocketTest, QueuedSendsCompleteOnceAndInOrder) {
  Connect();
  char one[] = "one", two[] = "two", three[] = "three";
  // All three are queued before the loop turns again. The lengths leave out the NUL, so 3 + 3 + 5
  // = 11 bytes travel, exactly the size of the receive buffer below.
  for (char *b : {one, two, three}) {
    ASSERT_EQ(AsyncSocket_Send(peer_.connected, b, (int)strlen(b), OnSent, &peer_), 0);
  }
  char buf[11];
  ASSERT_EQ(AsyncSocket_Recv(peer_.accepted, buf, sizeof buf, OnRecv, &peer_), 0);
  ASSERT_TRUE(RunUntil([&] { return peer_.received.size() == 1; }));
  // Extra loop time, in which a send callback that ran twice or a second receive callback would
  // show up.
  RunFor(10);
  EXPECT_EQ(peer_.received, std::vector<std::string>{"onetwothree"});
  EXPECT_EQ(peer_.sendsDone, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(peer_.sentLengths, (std::vector<int>{3, 3, 5}));
}

TEST_F(AsyncSocketTest, AReceiveWaitsForItsWholeLength) {
  Connect();
  int raw = AsyncSocket_GetFd(peer_.connected); // the client end, written directly
  char buf[10];
  ASSERT_EQ(AsyncSocket_Recv(peer_.accepted, buf, sizeof buf, OnRecv, &peer_), 0);
  // 4 of the 10 requested bytes: the callback must stay silent. The next write brings the total to
  // 13, so the request completes with 10 bytes and 3 are left over.
  ASSERT_EQ(write(raw, "0123", 4), 4);
  RunFor(20);
  EXPECT_TRUE(peer_.received.empty());
  ASSERT_EQ(write(raw, "456789abc", 9), 9);
  ASSERT_TRUE(RunUntil([&] { return peer_.received.size() == 1; }));
  EXPECT_EQ(peer_.received[0], "0123456789");
  // The three bytes beyond it wait for the next request, and nothing spins meanwhile.
  RunFor(20);
  EXPECT_EQ(peer_.received.size(), 1u);
  char rest[3];
  ASSERT_EQ(AsyncSocket_Recv(peer_.accepted, rest, sizeof rest, OnRecv, &peer_), 0);
  ASSERT_TRUE(RunUntil([&] { return peer_.received.size() == 2; }));
  EXPECT_EQ(peer_.received[1], "abc");
  EXPECT_TRUE(peer_.errors.empty());
}

TEST_F(AsyncSocketTest, APeerThatClosesIsReportedAsClosed) {
  Connect();
  char buf[10];
  ASSERT_EQ(AsyncSocket_Recv(peer_.accepted, buf, sizeof buf, OnRecv, &peer_), 0);
  ASSERT_EQ(AsyncSocket_Close(peer_.connected), 0);
  // The closed socket must not be touched again by TearDown.
  peer_.connected = nullptr;
  ASSERT_TRUE(RunUntil([&] { return !peer_.errors.empty(); }));
  // The pending receive ends through the error callback with the result code, and its own callback
  // does not run.
  EXPECT_EQ(peer_.errors[0], ASOCKERR_CLOSED);
  EXPECT_TRUE(peer_.received.empty());
}

TEST_F(AsyncSocketTest, ASocketClosedInsideItsReceiveCallbackGoesQuietly) {
  Connect();
  peer_.closeInRecv = true;
  char buf[4];
  ASSERT_EQ(AsyncSocket_Recv(peer_.accepted, buf, sizeof buf, OnRecv, &peer_), 0);
  char data[] = "ping";
  // No send callback is given, which is allowed; the local buffer still has to live until the
  // bytes are sent, which receiving them proves.
  AsyncSocket_Send(peer_.connected, data, 4, NULL, NULL);
  ASSERT_TRUE(RunUntil([&] { return peer_.received.size() == 1; }));
  peer_.accepted = nullptr; // freed once the callback returned
  RunFor(10);
  EXPECT_TRUE(peer_.errors.empty());
  EXPECT_EQ(peer_.received[0], "ping");
}

TEST_F(AsyncSocketTest, ClosingReportsHowMuchOfEachQueuedBufferWent) {
  Connect();
  std::vector<char> big(16 << 20, 'b'); // far more than the kernel buffers hold
  // OnSent reads up to a NUL, and without this one it would run past the end of the vector.
  big.back() = '\0';
  char small[] = "small";
  AsyncSocket_Send(peer_.connected, big.data(), (int)big.size(), OnSent, &peer_);
  AsyncSocket_Send(peer_.connected, small, 5, OnSent, &peer_);
  // Nobody reads on the other side: the flush stops with the buffers full.
  EXPECT_EQ(AsyncSocket_Flush(peer_.connected, 0), ASOCKERR_TIMEOUT);
  // The first buffer went out in part at most, and a buffer is reported only when it is done with.
  EXPECT_TRUE(peer_.sendsDone.empty());
  AsyncSocket_Close(peer_.connected);
  peer_.connected = nullptr;
  // Checked without another loop turn: closing itself runs the send callbacks of the buffers still
  // queued. The big one reports a part of its bytes, the small one behind it reports 0.
  ASSERT_EQ(peer_.sentLengths.size(), 2u);
  EXPECT_GT(peer_.sentLengths[0], 0);
  EXPECT_LT(peer_.sentLengths[0], (int)big.size());
  EXPECT_EQ(peer_.sentLengths[1], 0);
}

TEST_F(AsyncSocketTest, BlockingCallsReturnAtTheirTimeLimit) {
  Connect();
  char buf[8];
  // Starts at -1 so that the 0 expected below proves the count is written on a time-out too.
  int got = -1;
  EXPECT_EQ(AsyncSocket_RecvBlocking(peer_.accepted, buf, sizeof buf, &got, 30), ASOCKERR_TIMEOUT);
  EXPECT_EQ(got, 0);
  ASSERT_EQ(write(AsyncSocket_GetFd(peer_.connected), "abcd", 4), 4);
  // Asks for 8 bytes when 4 are there: the call times out but hands over those 4 and counts them.
  // They are consumed, so the next call reads "efgh" and not "abcd".
  EXPECT_EQ(AsyncSocket_RecvBlocking(peer_.accepted, buf, sizeof buf, &got, 30), ASOCKERR_TIMEOUT);
  EXPECT_EQ(got, 4);
  ASSERT_EQ(write(AsyncSocket_GetFd(peer_.connected), "efgh", 4), 4);
  EXPECT_EQ(AsyncSocket_RecvBlocking(peer_.accepted, buf, 4, &got, 1000), 0);
  EXPECT_EQ(std::string(buf, 4), "efgh");
  // The listener's one connection was already accepted in Connect, so nothing is pending.
  EXPECT_EQ(AsyncSocket_WaitForConnection(listener_, 30), ASOCKERR_TIMEOUT);
  AsyncSocket_Close(peer_.connected);
  peer_.connected = nullptr;
  // A closed peer ends the wait with its own code instead of using up the time limit.
  EXPECT_EQ(AsyncSocket_RecvBlocking(peer_.accepted, buf, 4, &got, 1000), ASOCKERR_CLOSED);
}

TEST_F(AsyncSocketTest, WaitingForAConnectionCompletesItNow) {
  int err = 0;
  listener_ = AsyncSocket_Listen(0, OnAccept, &peer_, NULL, &err);
  ASSERT_NE(listener_, nullptr);
  // INADDR_LOOPBACK is already in host byte order, as this call expects, so there is no htonl
  // here.
  AsyncSocket *client = AsyncSocket_ConnectAddress(INADDR_LOOPBACK,
                                                   (unsigned short)AsyncSocket_GetPort(listener_),
                                                   OnConnect, &peer_, NULL, &err);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(AsyncSocket_WaitForConnection(client, 5000), 0);
  // The wait ran OnConnect itself, before the loop was turned. The wait on the listener does the
  // same for OnAccept.
  EXPECT_EQ(peer_.connectCalls, 1);
  EXPECT_EQ(AsyncSocket_WaitForConnection(listener_, 5000), 0);
  EXPECT_NE(peer_.accepted, nullptr);
  RunFor(10);
  EXPECT_EQ(peer_.connectCalls, 1); // the registered completion was withdrawn
}

TEST_F(AsyncSocketTest, ARefusedConnectionReachesTheErrorCallback) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the system picks a free one, and getsockname then reads it back.
  ASSERT_EQ(bind(probe, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<struct sockaddr *>(&addr), &len), 0);
  close(probe); // a port nobody listens on
  int err = 0;
  AsyncSocket *client = AsyncSocket_ConnectAddress(INADDR_LOOPBACK, ntohs(addr.sin_port), OnConnect,
                                                   &peer_, NULL, &err);
  ASSERT_NE(client, nullptr);
  // Setting this after the call is early enough, because the refusal is reported from the loop.
  AsyncSocket_SetErrorFn(client, OnError, &peer_);
  ASSERT_TRUE(RunUntil([&] { return !peer_.errors.empty(); }));
  // The callback gets the general result code; the errno behind it is kept in the socket.
  EXPECT_EQ(peer_.errors[0], ASOCKERR_GENERIC);
  EXPECT_EQ(AsyncSocket_GetError(client), ECONNREFUSED);
  EXPECT_EQ(peer_.connectCalls, 0);
  // OnConnect never ran, so the fixture does not know this socket and the test closes it.
  AsyncSocket_Close(client);
}

// Two parallel lists with one entry per datagram, in order of arrival.
struct Datagrams {
  std::vector<std::string> texts;
  std::vector<unsigned short> fromPorts;
};

void OnDatagram(void *buf, int len, AsyncSocket *, void *data, struct sockaddr *addr, int addrLen) {
  Datagrams *d = static_cast<Datagrams *>(data);
  d->texts.emplace_back(static_cast<char *>(buf), (size_t)len);
  EXPECT_EQ(addrLen, (int)sizeof(struct sockaddr_in));
  d->fromPorts.push_back(ntohs(reinterpret_cast<struct sockaddr_in *>(addr)->sin_port));
}

TEST_F(AsyncSocketTest, DatagramsArriveWholeWithTheirSender) {
  Datagrams d;
  int err = 0;
  AsyncSocket *udp = AsyncSocket_BindDatagram(0, &d, NULL, &err);
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(AsyncSocket_GetState(udp), AsyncSocketConnected);
  char buf[64];
  // One request serves all the datagrams below; it is not repeated after a callback.
  ASSERT_EQ(AsyncSocket_RecvFrom(udp, buf, sizeof buf, OnDatagram, &d), 0);
  char other[4];
  // Exact-length receives are for streams, so a datagram socket refuses them.
  EXPECT_EQ(AsyncSocket_Recv(udp, other, sizeof other, OnRecv, &peer_), ASOCKERR_GENERIC);

  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in self = {}, to = {};
  self.sin_family = to.sin_family = AF_INET;
  self.sin_addr.s_addr = to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons((unsigned short)AsyncSocket_GetPort(udp));
  ASSERT_EQ(bind(sender, reinterpret_cast<struct sockaddr *>(&self), sizeof self), 0);
  // The sender was bound to port 0; its real port is read back to compare with the address each
  // callback gets.
  socklen_t len = sizeof self;
  getsockname(sender, reinterpret_cast<struct sockaddr *>(&self), &len);
  // A short or empty datagram leaves the whole buffer to the ones after it.
  const std::vector<std::string> texts = {"first datagram", "2nd", "", "a longer one again"};
  for (const std::string &text : texts) {
    ASSERT_EQ(sendto(sender, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
                     sizeof to),
              (ssize_t)text.size());
  }
  // Counts datagrams and not bytes, so the empty one must produce a callback with length 0 as
  // well.
  ASSERT_TRUE(RunUntil([&] { return d.texts.size() == texts.size(); }));
  EXPECT_EQ(d.texts, texts);
  EXPECT_EQ(d.fromPorts, std::vector<unsigned short>(texts.size(), ntohs(self.sin_port)));
  close(sender);
  AsyncSocket_Close(udp);
}

TEST_F(AsyncSocketTest, WrongUseGetsItsErrorCodes) {
  int err = 0;
  EXPECT_EQ(AsyncSocket_Listen(0, NULL, NULL, NULL, &err), nullptr);
  EXPECT_EQ(err, ASOCK_EINVAL);
  EXPECT_EQ(AsyncSocket_Connect(NULL, 80, OnConnect, NULL, NULL, &err), nullptr);
  EXPECT_EQ(err, ASOCK_EINVAL);
  EXPECT_EQ(AsyncSocket_GetError(NULL), ASOCK_EINVAL);
  EXPECT_EQ(AsyncSocket_GetState(NULL), -1);
  EXPECT_EQ(AsyncSocket_GetID(NULL), -1);
  EXPECT_EQ(AsyncSocket_Close(NULL), ASOCKERR_GENERIC);

  listener_ = AsyncSocket_Listen(0, OnAccept, &peer_, NULL, &err);
  ASSERT_NE(listener_, nullptr);
  char buf[4] = "abc";
  // A listener has no peer. Sending reports the general code and keeps ASOCK_ENOTCONN in the
  // socket, while a flush answers ASOCKERR_CLOSED directly.
  EXPECT_EQ(AsyncSocket_Send(listener_, buf, 3, NULL, NULL), ASOCKERR_GENERIC);
  EXPECT_EQ(AsyncSocket_GetError(listener_), ASOCK_ENOTCONN);
  EXPECT_EQ(AsyncSocket_Recv(listener_, buf, 3, OnRecv, &peer_), ASOCKERR_GENERIC);
  EXPECT_EQ(AsyncSocket_Flush(listener_, 0), ASOCKERR_CLOSED);
  int port = AsyncSocket_GetPort(listener_);
  AsyncSocket *second = AsyncSocket_Listen((unsigned short)port, OnAccept, &peer_, NULL, &err);
  EXPECT_EQ(second, nullptr); // the port is taken
  EXPECT_EQ(err, EADDRINUSE);
}

using AsyncSocketDeathTest = AsyncSocketTest;

// EXPECT_DEATH runs its statement in a child process and matches the text against what that
// process prints to stderr. The sockets of the test process survive, and TearDown closes them as
// usual.
TEST_F(AsyncSocketDeathTest, MissingBuffersAreProgrammingErrors) {
  Connect();
  char buf[4];
  EXPECT_DEATH(AsyncSocket_Recv(peer_.accepted, buf, 0, OnRecv, &peer_), "NOT_REACHED");
  EXPECT_DEATH(AsyncSocket_Send(peer_.accepted, NULL, 4, NULL, NULL), "NOT_REACHED");
}

} // namespace
