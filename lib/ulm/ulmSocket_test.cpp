/*
 * Runs a real dispatcher over loopback sockets and checks what its handlers are told, how often
 * and in what order. Typically a test listens on port 0 before the loop starts, reads back the
 * port the kernel chose, calls Start, connects a plain client and then waits on the gates that the
 * recording handlers open from pool threads. Handlers are declared after the dispatcher and so are
 * destroyed before it, which is why a stream must be released before its test returns. Host name
 * lookup is checked at the end without a dispatcher.
 */
#include "lib/ulm/ulmSocket.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "lib/testing/command.h"
#include "lib/ulm/ulmPlatform.h"
#include "lib/ulm/ulmSocketTestInt.h"

namespace {

using ulm::IO::SocketStream;
using ulm::StringLib::REFER;
using ulm::StringLib::String;
using ulmtest::Eventually;
using ulmtest::Gate;
using ulmtest::RecordedLog;
using ulmtest::RecordingAcceptor;
using ulmtest::RecordingHandler;
using ulmtest::RunningDispatcher;

class UlmDispatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    // The shutdown flag and the time limits belong to the process, not to a dispatcher. The SIGINT
    // test leaves the flag set, so it is cleared on both sides of each test. The second limit, 0,
    // keeps the default reap interval.
    ulm::IO::ClearShutdownFlag();
    ulm::IO::SetSocketLimits(5000, 0);
  }
  void TearDown() override {
    ulm::IO::ClearShutdownFlag();
    ulm::IO::SetSocketLimits(0, 0);
  }
};

// Writes back what arrives.
class Echo : public ulm::IO::StreamHandler {
 public:
  explicit Echo(SocketStream *stream) : stream(stream) {}
  void Released() override { released.Open(); }
  int32 Received(char *buffer, int32 count) override {
    // The echo is finished before Received returns, while buffer still holds the bytes. The
    // result, 4096, is the size asked for next.
    stream->Write(buffer, count, 5000);
    return 4096;
  }
  void Closed() override { stream->Close(); }
  SocketStream *stream;
  Gate released;
};

TEST_F(UlmDispatcherTest, EchoesWhatNetcatSends) {
  RecordedLog log(ulm::SystemEventLib::LEVEL_INFO);
  RunningDispatcher d;
  RecordingAcceptor acceptance;
  std::unique_ptr<Echo> echo;
  acceptance.accept = [&](SocketStream *stream, ulm::IO::StreamHandler *&handler, int32 &first) {
    echo.reset(new Echo(stream));
    handler = echo.get();
    first = 100;
    return TRUE;
  };
  // Port 0 lets the kernel choose. The socket already listens when Listen returns, so a client
  // that connects before the loop runs waits in the queue.
  ulm::IO::Acceptor *acceptor = d->Listen(0, &acceptance);
  int port = ulmtest::PortOf(acceptor);
  d.Start();
  // -q1 keeps nc open for one second after its input ends; without it nc could leave before the
  // echo comes back.
  qtest::CommandResult r =
      qtest::RunCommand("printf hi | nc -q1 127.0.0.1 " + std::to_string(port));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.output, "hi");
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(echo != nullptr);
  EXPECT_TRUE(echo->released.WaitFor(1)) << "the peer's close ends the stream";
  // The log names the requested port, 0, not the one PortOf finds.
  EXPECT_TRUE(log.Has("info] Bound to port 0\n"));
  acceptor->Close();
  EXPECT_TRUE(acceptance.released.WaitFor(1));
  // The owner's Close leads to Released but not to Closed, which reports an end the owner did not
  // ask for.
  EXPECT_EQ(acceptance.closed.Count(), 0);
}

TEST_F(UlmDispatcherTest, ReadsAtMost4096BytesAnEventAndOneEventAtATime) {
  RunningDispatcher d;
  RecordingAcceptor acceptance;
  // Each reply asks for 10000 bytes, more than StreamImpl's 4096-byte buffer, so the read size has
  // to be cut to the buffer. The 100000 bytes sent therefore need at least 25 events, each a
  // chance for an overlap to show in maxInside.
  acceptance.KeepEach(
      [](RecordingHandler *) {
        sched_yield(); // room for a second thread to come in, were it let
        return 10000;
      },
      10000);
  ulm::IO::Acceptor *acceptor = d->Listen(0, &acceptance);
  d.Start();
  int client = ulmtest::PlainConnect(ulmtest::PortOf(acceptor));
  ASSERT_GE(client, 0);
  std::string sent(100000, 'x');
  ulmtest::WriteAll(client, sent);
  ASSERT_TRUE(acceptance.accepted.WaitFor(1));
  RecordingHandler *h = acceptance.Handler(0);
  ASSERT_TRUE(Eventually([&] { return h->Data().size() == sent.size(); }));
  for (int32 count : h->Counts()) {
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 4096);
  }
  EXPECT_EQ(h->maxInside.load(), 1);
  close(client);
  EXPECT_TRUE(h->released.WaitFor(1));
  acceptor->Close();
}

TEST_F(UlmDispatcherTest, AZeroResultCallsAgainWithZeroAtTheNextReadiness) {
  RunningDispatcher d;
  RecordingAcceptor acceptance;
  // The handler records the count before it calls reply and has let go of its mutex by then, so
  // Counts() may be called here. The first call sees one entry and returns 0; the second sees two
  // and returns 10.
  acceptance.KeepEach([](RecordingHandler *h) { return h->Counts().size() == 1 ? 0 : 10; }, 100);
  ulm::IO::Acceptor *acceptor = d->Listen(0, &acceptance);
  d.Start();
  int client = ulmtest::PlainConnect(ulmtest::PortOf(acceptor));
  ulmtest::WriteAll(client, "abc");
  ASSERT_TRUE(acceptance.accepted.WaitFor(1));
  RecordingHandler *h = acceptance.Handler(0);
  ASSERT_TRUE(h->received.WaitFor(1));
  EXPECT_FALSE(h->received.WaitFor(2, 200)) << "nothing more to read yet";
  ulmtest::WriteAll(client, "def");
  ASSERT_TRUE(h->received.WaitFor(3));
  // The first 3 is "abc". The 0 is the call made when "def" arrives, without reading it, since the
  // result before was 0; its result of 10 then lets the last call read the 3 bytes.
  EXPECT_EQ(h->Counts(), (std::vector<int32>{3, 0, 3}));
  EXPECT_EQ(h->Data(), "abcdef");
  close(client);
  EXPECT_TRUE(h->released.WaitFor(1));
  acceptor->Close();
}

TEST_F(UlmDispatcherTest, APeersCloseLogsTheEndAndClosesOnce) {
  RecordedLog log(ulm::SystemEventLib::LEVEL_VERBOSE);
  RunningDispatcher d;
  RecordingAcceptor acceptance;
  ulm::IO::Acceptor *acceptor = d->Listen(0, &acceptance);
  d.Start();
  int client = ulmtest::PlainConnect(ulmtest::PortOf(acceptor));
  ulmtest::WriteAll(client, "x");
  ASSERT_TRUE(acceptance.accepted.WaitFor(1));
  RecordingHandler *h = acceptance.Handler(0);
  ASSERT_TRUE(h->received.WaitFor(1));
  close(client);
  ASSERT_TRUE(h->closed.WaitFor(1));
  EXPECT_TRUE(h->released.WaitFor(1));
  EXPECT_EQ(h->closed.Count(), 1);
  EXPECT_TRUE(log.Has("verbose] EOF on socket\n\n")) << log.Text();
  acceptor->Close();
}

TEST_F(UlmDispatcherTest, AStreamClosedDuringItsEventGoesWhenTheEventEnds) {
  RunningDispatcher d;
  RecordingAcceptor acceptance;
  Gate inReceived, mayReturn;
  // The two gates hold a pool thread inside Received while the test closes the stream.
  // closeOnClosed is false, so the test's own Close is the only one.
  acceptance.KeepEach(
      [&](RecordingHandler *) {
        inReceived.Open();
        EXPECT_TRUE(mayReturn.WaitFor(1));
        return 4096;
      },
      100, false);
  ulm::IO::Acceptor *acceptor = d->Listen(0, &acceptance);
  d.Start();
  int client = ulmtest::PlainConnect(ulmtest::PortOf(acceptor));
  ulmtest::WriteAll(client, "x");
  ASSERT_TRUE(inReceived.WaitFor(1));
  RecordingHandler *h = acceptance.Handler(0);
  // The handler is busy, so Close may only mark it as no longer alive. It is disposed of after
  // Received returns, and until then the client must see no end.
  h->stream->Close();
  EXPECT_EQ(h->released.Count(), 0) << "not while its event runs";
  EXPECT_FALSE(ulmtest::SeesEnd(client, 50));
  mayReturn.Open();
  EXPECT_TRUE(h->released.WaitFor(1));
  EXPECT_TRUE(ulmtest::SeesEnd(client));
  EXPECT_EQ(h->closed.Count(), 0);
  close(client);
  acceptor->Close();
}

TEST_F(UlmDispatcherTest, RefusedAndStoppedConnectionsAndExceptionsOfTheHandler) {
  RecordedLog log(ulm::SystemEventLib::LEVEL_INFO);
  RunningDispatcher d;
  RecordingAcceptor acceptance;
  int calls = 0;
  acceptance.accept = [&](SocketStream *stream, ulm::IO::StreamHandler *&handler, int32 &first) {
    calls++;
    if (calls == 1) {
      return TRUE; // no handler: refused, accepting goes on
    }
    if (calls == 2) {
      RecordingHandler *h = acceptance.NewHandler(stream);
      // The throw leaves RecordingHandler::Received before it opens received, so the test waits
      // for closed instead.
      h->reply = [](char *, int32) -> int32 { throw ulm::NewRuntimeException("handler boom"); };
      handler = h;
      first = 10;
      return TRUE;
    }
    return FALSE; // stops accepting
  };
  ulm::IO::Acceptor *acceptor = d->Listen(0, &acceptance);
  int port = ulmtest::PortOf(acceptor);
  d.Start();

  int first = ulmtest::PlainConnect(port);
  EXPECT_TRUE(ulmtest::SeesEnd(first));
  EXPECT_TRUE(log.Has("info] Refused accepted socket.\n"));

  int second = ulmtest::PlainConnect(port);
  ulmtest::WriteAll(second, "y");
  ASSERT_TRUE(acceptance.accepted.WaitFor(2));
  // The refused connection made no handler, so index 0 belongs to the second connection.
  RecordingHandler *h = acceptance.Handler(0);
  ASSERT_TRUE(h->closed.WaitFor(1));
  EXPECT_TRUE(h->released.WaitFor(1));
  EXPECT_TRUE(log.Has("error] Dispatcher: Exception: handler boom\n")) << log.Text();

  int third = ulmtest::PlainConnect(port);
  EXPECT_TRUE(acceptance.closed.WaitFor(1)) << "FALSE stops accepting";
  EXPECT_TRUE(ulmtest::SeesEnd(third));
  acceptor->Close();
  EXPECT_TRUE(acceptance.released.WaitFor(1));
  close(first);
  close(second);
  close(third);
}

TEST_F(UlmDispatcherTest, ATakenPortMovesToTheNextAndTenTakenRaise) {
  RecordedLog log(ulm::SystemEventLib::LEVEL_INFO);
  RunningDispatcher d;
  RecordingAcceptor acceptance;
  int taken = ulmtest::PlainListener(0);
  int port = ulmtest::PortOfDescriptor(taken);
  ulm::IO::Acceptor *acceptor = d->Listen(port, &acceptance);
  int bound = ulmtest::PortOf(acceptor);
  // The search goes upward from the taken port, ten ports in all: port + 9 is the last candidate.
  EXPECT_GT(bound, port);
  EXPECT_LE(bound, port + 9);
  EXPECT_TRUE(log.Has("info] Bound to port " + std::to_string(bound) + "\n")) << log.Text();
  acceptor->Close();
  close(taken);

  // Ten ports in a row, all taken.
  std::vector<int> held;
  int base = -1;
  for (int attempt = 0; attempt < 50 && base < 0; attempt++) {
    int first = ulmtest::PlainListener(0);
    int p = ulmtest::PortOfDescriptor(first);
    held = {first};
    // p + 9 must stay a valid port number. With p = 65530 only the first socket is held, so the
    // attempt is dropped and a new one begins.
    for (int i = 1; i < 10 && p + 9 < 65536; i++) {
      int fd = ulmtest::PlainListener(p + i);
      if (fd < 0) {
        break;
      }
      held.push_back(fd);
    }
    if (held.size() == 10) {
      base = p;
    } else {
      for (int fd : held) {
        close(fd);
      }
      held.clear();
    }
  }
  ASSERT_GE(base, 0) << "no ten free ports in a row";
  ulmtest::Raised r = ulmtest::Raises<ulm::IO::IOException>([&] { d->Listen(base, &acceptance); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.message, ulmtest::SystemText(EADDRINUSE));
  for (int fd : held) {
    close(fd);
  }
}

TEST_F(UlmDispatcherTest, ConnectsByNameAndAddressWithinItsTimeLimit) {
  RecordedLog log(ulm::SystemEventLib::LEVEL_INFO);
  RunningDispatcher d;
  d.Start();
  int listener = ulmtest::PlainListener(0);
  int port = ulmtest::PortOfDescriptor(listener);
  for (const char *host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    RecordingHandler h;
    SocketStream *stream = d->Connect(ulmtest::Copy(host), port, &h);
    ASSERT_NE(stream, nullptr);
    h.stream = stream;
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(stream->Write("hello", 5, 5000), 5);
    EXPECT_EQ(ulmtest::ReadSome(peer, 5), "hello");
    ulmtest::WriteAll(peer, "back");
    // Unlike an accepted stream, which gets its first read size from the accept handler, a
    // connected one is told here to start reading.
    EXPECT_TRUE(stream->StartReading(100));
    ASSERT_TRUE(Eventually([&] { return h.Data() == "back"; }));
    stream->Close();
    EXPECT_TRUE(h.released.WaitFor(1));
    EXPECT_TRUE(ulmtest::SeesEnd(peer));
    close(peer);
  }
  close(listener);

  RecordingHandler h;
  // Names under .invalid are reserved and do not resolve. An unknown name gives a null stream,
  // while a failed connection raises.
  EXPECT_EQ(d->Connect(ulmtest::Copy("no-such-host.invalid"), port, &h), nullptr);
  EXPECT_TRUE(log.Has("info] gethostbyname couldn't find no-such-host.invalid\n")) << log.Text();

  ulmtest::Raised refused = ulmtest::Raises<ulm::IO::IOException>(
      [&] { d->Connect(ulmtest::Copy("127.0.0.1"), port, &h); });
  EXPECT_EQ(refused.message, ulmtest::SystemText(ECONNREFUSED));

  // A listener whose queue is full lets new connections wait.
  int full = ulmtest::PlainListener(0, 0);
  int fullPort = ulmtest::PortOfDescriptor(full);
  std::vector<int> waiting;
  for (int i = 0; i < 4; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)fullPort);
    // The sockets are non-blocking, so connect returns without waiting and its result is not
    // needed; the attempts are there to fill the queue.
    connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    waiting.push_back(fd);
  }
  // Set only now, so the connections above had the fixture's 5000 ms. Ending below 5000 shows that
  // the fixture's limit was not the one used.
  ulm::IO::SetSocketLimits(300, 0);
  int64 start = WaitUntil_NowMs();
  ulmtest::Raised timedOut = ulmtest::Raises<ulm::IO::IOException>(
      [&] { d->Connect(ulmtest::Copy("127.0.0.1"), fullPort, &h); });
  EXPECT_EQ(timedOut.message, ulmtest::SystemText(ETIMEDOUT));
  EXPECT_LT(WaitUntil_NowMs() - start, 5000);
  for (int fd : waiting) {
    close(fd);
  }
  close(full);
}

TEST_F(UlmDispatcherTest, RefusesDescriptorsThatDoNotFitItsSet) {
  RunningDispatcher d;
  RecordingHandler h;
  // FD_SETSIZE is 1024 on Linux, so 1023 is the highest descriptor an fd_set holds. None of the
  // three becomes a stream, so the handler is not released either.
  for (int fd : {1024, 1500, -1}) {
    SCOPED_TRACE(fd);
    ulmtest::Raised r = ulmtest::Raises<ulm::IO::IOException>([&] { d->Adopt(fd, &h); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.message, ulmtest::SystemText(fd < 0 ? EBADF : EMFILE));
  }
  EXPECT_EQ(h.released.Count(), 0);
}

TEST_F(UlmDispatcherTest, SigintStopsTheLoopAfterAQuietSecondAndSparesTheStandardDescriptors) {
  RecordedLog log(ulm::SystemEventLib::LEVEL_INFO);
  RunningDispatcher d;
  RecordingAcceptor acceptance;
  ulm::IO::Acceptor *acceptor = d->Listen(0, &acceptance);
  int port = ulmtest::PortOf(acceptor);

  // Descriptor 0 becomes a pipe for the test, read by an adopted stream.
  int savedInput = dup(0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(dup2(pipeFds[0], 0), 0);
  close(pipeFds[0]);
  RecordingHandler input;
  SocketStream *inputStream = d->Adopt(0, &input);
  inputStream->StartReading(10);
  d.Start();

  int client = ulmtest::PlainConnect(port);
  ASSERT_TRUE(acceptance.accepted.WaitFor(1));
  int accepted = dynamic_cast<ulm::IO::CompletionHandler *>(acceptance.Handler(0)->stream)->GetFd();
  // Both streams must be armed before the signal, so that the shutdown meets them in the table and
  // not in the middle of a dispatch.
  ASSERT_TRUE(Eventually([&] { return d->IsArmed(0) && d->IsArmed(accepted); }));
  int64 start = WaitUntil_NowMs();
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(d.ended.WaitFor(1, 5000));
  EXPECT_LT(WaitUntil_NowMs() - start, 3000);
  EXPECT_TRUE(ulm::IO::IsShutdownFlagSet());
  EXPECT_TRUE(log.Has("info] Shutting down\n"));
  // F_GETFD gives -1 for a closed descriptor. Descriptor 0 belongs to an adopted stream, and still
  // the loop must leave it open.
  for (int fd = 0; fd <= 2; fd++) {
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << fd;
  }
  EXPECT_TRUE(ulmtest::SeesEnd(client)) << "the accepted stream's descriptor was closed";
  EXPECT_EQ(ulmtest::PlainConnect(port), -1) << "and the listening one";

  // Their owners close them still; no descriptor is closed twice.
  acceptance.Handler(0)->stream->Close();
  acceptor->Close();
  EXPECT_TRUE(acceptance.released.WaitFor(1));
  inputStream->Close();
  EXPECT_TRUE(input.released.WaitFor(1));
  // Done after the input stream is released, so that the stream cannot close the restored
  // descriptor 0.
  dup2(savedInput, 0);
  close(savedInput);
  close(pipeFds[1]);
  close(client);
}

TEST(UlmResolveHostName, AnswersCanonicalNamesAndLeavesAddressesAlone) {
  RecordedLog log(ulm::SystemEventLib::LEVEL_WARNING);
  String result;
  // FALSE leaves a numeric address alone: the result is the address and the answer is FALSE. TRUE
  // asks for a lookup; the name found depends on the machine, so it is only checked to be
  // non-empty.
  EXPECT_FALSE(ulm::IO::ResolveHostName(ulmtest::Copy("127.0.0.1"), result, FALSE));
  EXPECT_EQ(std::string(result.GetChars(), result.GetLength()), "127.0.0.1");
  EXPECT_TRUE(ulm::IO::ResolveHostName(ulmtest::Copy("127.0.0.1"), result, TRUE));
  EXPECT_FALSE(result.IsEmpty());
  EXPECT_TRUE(ulm::IO::ResolveHostName(ulmtest::Copy("localhost"), result, FALSE));
  EXPECT_EQ(std::string(result.GetChars(), result.GetLength()), "localhost");
  EXPECT_FALSE(ulm::IO::ResolveHostName(ulmtest::Copy("no-such-host.invalid"), result, FALSE));
  EXPECT_EQ(std::string(result.GetChars(), result.GetLength()), "no-such-host.invalid");
  EXPECT_TRUE(log.Has("warning] Unable to resolve host name: no-such-host.invalid\n"));
}

} // namespace
