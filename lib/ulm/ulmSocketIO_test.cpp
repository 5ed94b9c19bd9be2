/*
 * Runs the stream reader and writer against a real socket pair. The test plays the remote side
 * with plain descriptor calls on one end, while the adapters block on the other. As the dispatcher
 * never runs, no pool thread competes for the incoming bytes. Each test writes its input first, or
 * closes the peer, so that a read finds data or the end at once; the time-out test leaves the peer
 * silent on purpose.
 */
#include "lib/ulm/ulmSocketIO.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/ulm/ulmSocketIOInt.h"
#include "lib/ulm/ulmSocketTestInt.h"
#include "lib/ulm/ulmXmlTestInt.h"

namespace {

using ulm::IO::StreamReader;
using ulmtest::RecordedLog;
using ulmtest::RecordingHandler;

// A stream on one end of a socket pair, adopted by a dispatcher that does not
// run (the adapters only block), and the other end for the test.
class UlmSocketIOTest : public testing::Test {
 protected:
  void SetUp() override {
    ulm::IO::SetSocketLimits(5000, 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    stream = dispatcher.Adopt(fds[0], &handler);
  }
  // Runs also when SetUp or a test failed, hence the checks. The stream must be closed here,
  // before the members are destroyed, and not a second time, which would end the process.
  void TearDown() override {
    if (stream != nullptr) {
      stream->Close();
    }
    if (peer >= 0) {
      close(peer);
    }
    ulm::IO::SetSocketLimits(0, 0);
  }
  std::unique_ptr<StreamReader> Reader() {
    return std::unique_ptr<StreamReader>(ulm::IO::NewStreamReader(stream, "peer"));
  }
  void EndPeer() {
    close(peer);
    // Keeps TearDown from closing the same descriptor number again.
    peer = -1;
  }

  ulm::IO::DispatcherImpl dispatcher;
  RecordingHandler handler;
  ulm::IO::SocketStream *stream = nullptr;
  int peer = -1;
};

TEST_F(UlmSocketIOTest, ReadStoresTwoBytesLessThanItsLengthAndStopsAtNul) {
  // The explicit length of 11 carries the bytes behind the NUL, which a plain literal would lose.
  ulmtest::WriteAll(peer, std::string("abcdefgh\0ij", 11));
  EndPeer();
  std::unique_ptr<StreamReader> r = Reader();
  char buffer[32];
  struct Case {
    int32 length;
    int32 result;
    const char *text;
  };
  // The cases share one reader, so each goes on where the last stopped. Length 3 leaves room for
  // one byte, "a"; lengths 2, 1 and 0 take nothing, so length 5 starts at "b".
  const Case cases[] = {
      {3, 1, "a"},   {2, -1, ""},   {1, -1, ""},
      {0, -1, ""},   {5, 3, "bcd"}, {32, 4, "efgh"}, // the NUL ends it and is gone
      {32, 2, "ij"}, {32, -1, ""},                   // the end
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    int32 n = r->Read(buffer, c.length);
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(std::string(buffer, n > 0 ? (size_t)n : 0), c.text);
  }
  EXPECT_STREQ(r->GetName(), "peer");
  r->Close();
}

TEST_F(UlmSocketIOTest, GetHonoursTheLimitAndGivesSignedBytes) {
  ulmtest::WriteAll(peer, "xy\xe9z");
  std::unique_ptr<StreamReader> r = Reader();
  r->SetLimit(2);
  // Nothing has been read yet: the 2 is the limit itself, not a count of buffered bytes.
  EXPECT_EQ(r->Available(), 2);
  EXPECT_EQ(r->Get(), 'x');
  EXPECT_EQ(r->Get(), 'y');
  EXPECT_EQ(r->Available(), 0);
  EXPECT_EQ(r->Get(), 0) << "the third Get after SetLimit(2)";
  EXPECT_EQ(r->Get(), 0);
  r->SetLimit(0);
  EXPECT_EQ(r->Available(), 2) << "without a limit: what is buffered";
  EXPECT_EQ(r->Get(), -23) << "0xE9 as a signed byte";
  EXPECT_EQ(r->Get(), 'z');
}

TEST_F(UlmSocketIOTest, FedBytesComeAfterThoseBuffered) {
  ulmtest::WriteAll(peer, "-0123456789");
  std::unique_ptr<StreamReader> r = Reader();
  // This Get pulls all 11 bytes into the buffer and hands out one, which leaves the 10 expected
  // next.
  EXPECT_EQ(r->Get(), '-');
  EXPECT_EQ(r->Available(), 10);
  std::string fed(9000, 'f'); // more than the room left: the buffer grows
  r->Feed(fed.data(), (int32)fed.size());
  EXPECT_EQ(r->Available(), 9010);
  std::string out;
  for (int i = 0; i < 9010; i++) {
    out += (char)r->Get();
  }
  EXPECT_EQ(out, "0123456789" + fed);
  auto *impl = dynamic_cast<ulm::IO::StreamReaderImpl *>(r.get());
  ASSERT_NE(impl, nullptr);
  EXPECT_GE(impl->GetCapacity(), 9011);
  ulmtest::WriteAll(peer, "after");
  EXPECT_EQ(r->Get(), 'a') << "then the stream again";
}

TEST_F(UlmSocketIOTest, ASilentPeerEndsTheInputAfterTheTimeLimit) {
  RecordedLog log(ulm::SystemEventLib::LEVEL_INFO);
  // Replaces the 5000 of SetUp before the first read, so the test waits briefly; the lower bound
  // of 150 leaves slack for the clock.
  ulm::IO::SetSocketLimits(200, 0);
  std::unique_ptr<StreamReader> r = Reader();
  int64 start = WaitUntil_NowMs();
  EXPECT_EQ(r->Get(), 0);
  EXPECT_GE(WaitUntil_NowMs() - start, 150);
  EXPECT_TRUE(log.Has("info] StreamReaderImpl::Get: Read TIMEOUT\n")) << log.Text();
  // The stream logs the time-out as well, before the reader catches its exception.
  EXPECT_TRUE(log.Has("info] StreamImpl::Read/Write: TIMEOUT\n"));
}

TEST_F(UlmSocketIOTest, TheLoaderReadsADocumentFromTheStream) {
  ulmtest::WriteAll(peer, "<a x='1'><b>text</b></a>");
  // With the peer closed, a read past the document meets the end instead of waiting out the limit.
  EndPeer();
  std::unique_ptr<StreamReader> r = Reader();
  std::unique_ptr<ulm::XMLParseLib::Evaluator> factory(ulm::XMLParseLib::NewNodeFactory());
  std::unique_ptr<ulm::XMLParseLib::Loader> loader(
      ulm::XMLParseLib::NewLoader(r.get(), factory.get()));
  ulmtest::Tree tree(loader->Load());
  EXPECT_EQ(ulmtest::DescribeChildren(tree.document),
            "Element(a)[x=1]{Element(b){TextNode(text)}}");
}

TEST_F(UlmSocketIOTest, TheWriterSendsEverythingAndClosesTheStream) {
  std::unique_ptr<ulm::IO::Writer> w(ulm::IO::NewStreamWriter(stream));
  std::string big(300000, 'w'); // more than the socket holds at once
  std::string got;
  // Write returns only when everything is sent, so the peer has to be drained at the same time;
  // got may be read only after the join.
  std::thread reader([&] { got = ulmtest::ReadSome(peer, big.size() + 5); });
  EXPECT_EQ(w->Write("hello", 5), 5);
  EXPECT_EQ(w->Write(big.data(), (int32)big.size()), (int32)big.size());
  reader.join();
  EXPECT_EQ(got, "hello" + big);
  w->Close();
  stream = nullptr; // Close ended it
  EXPECT_TRUE(handler.released.WaitFor(1));
  EXPECT_TRUE(ulmtest::SeesEnd(peer));
}

TEST_F(UlmSocketIOTest, TheWriterRaisesWhenThePeerIsGone) {
  std::unique_ptr<ulm::IO::Writer> w(ulm::IO::NewStreamWriter(stream));
  EndPeer();
  ulmtest::Raised r = ulmtest::Raises<ulm::IO::IOException>([&] {
    // The first send that fails leaves the loop by its exception; the repeats allow for sends that
    // still succeed.
    for (int i = 0; i < 100; i++) {
      w->Write("x", 1);
    }
  });
  EXPECT_TRUE(r.raised);
  // The text is the stream's own, not the writer's "write incomplete".
  EXPECT_EQ(r.message, "Write");
}

} // namespace
