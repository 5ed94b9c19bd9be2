// The remote CD-ROM against the stand-in VM peer, on an ISO image made by
// genisoimage: replies checked byte by byte (the data against dd of the same
// blocks), requests of another version, records whose sizes do not hold
// together, and a command that completes after the peer has gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgrInt.h"
#include "lib/file/fileIO.h"
#include "lib/remoteDevice/remoteDeviceInt.h"
#include "lib/remoteDevice/remoteDeviceTestInt.h"
#include "lib/testing/command.h"

namespace {

using remdevTest::CdromReply;
using remdevTest::CdromRequest;
using remdevTest::Header;
using remdevTest::Hello;
using remdevTest::Script;
using remdevTest::Tokens;

// Drives the CD-ROM side of the remote device protocol end to end: each test opens the ISO image
// made in SetUp, lets a peer process play a script of sends and expected bytes, and compares the
// ends the device reported. The first two tests go through Serve, which returns the peer's output
// only once the end was heard. The last two create HeldReads before they open the device, so that
// a read stays pending until Release and its reply can be timed before or after the end of the
// connection.
typedef std::vector<std::pair<int, int>> EndList;

class RemoteCdromTest : public remdevTest::RemoteDeviceTest {
 protected:
  // The base SetUp runs first because Path() needs the temporary directory it makes. The 200000
  // bytes take 98 blocks of 2048, so the blocks the tests read, 0 to 19, all exist.
  void SetUp() override {
    RemoteDeviceTest::SetUp();
    std::string src = Path("src");
    mkdir(src.c_str(), 0755);
    std::string content;
    for (int i = 0; i < 200000; i++) {
      // 2048 is no multiple of 26, so neighbouring blocks of the file start on different letters
      // and a read from the wrong one shows.
      content += (char)('a' + i % 26);
    }
    qtest::WriteFile(src + "/data.bin", content);
    iso_ = Path("disc.iso");
    qtest::CommandResult r =
        qtest::RunCommand("genisoimage -quiet -o " + iso_ + " " + src + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // dd of count blocks from lba, into a file of its own.
  std::string Blocks(uint32 lba, uint32 count) {
    // The name carries lba and count, so that the expected files of several reads in one script do
    // not overwrite each other before the peer has read them.
    std::string out = Path("dd-" + std::to_string(lba) + "-" + std::to_string(count));
    qtest::CommandResult r =
        qtest::RunCommand("dd if=" + iso_ + " of=" + out + " bs=2048 skip=" + std::to_string(lba) +
                          " count=" + std::to_string(count) + " status=none 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return out;
  }
  // Block number and count go in big-endian, unlike the little-endian record around them: block
  // 16, count 1 gives 28 00 00 00 00 10 00 00 01. CdromRequest pads this to 12 bytes.
  static std::vector<uint8_t> Read10(uint32 lba, uint32 count) {
    return {0x28,       0, (uint8)(lba >> 24),  (uint8)(lba >> 16), (uint8)(lba >> 8),
            (uint8)lba, 0, (uint8)(count >> 8), (uint8)count};
  }
  // Hello is the first thing the device sends, with the name ConnectPeer passes by default; a test
  // that connects under another name cannot start from this script.
  Script Start() {
    Script s;
    s.Expect(Hello("ide1:0"));
    return s;
  }
  std::string iso_;
};

TEST_F(RemoteCdromTest, RepliesCarryTheResultAndTheBlocks) {
  Script s = Start();
  // TEST UNIT READY without a data area: a bare record, count 0.
  s.Send(Header(REMDEV_DATA, 0, 304).Then(CdromRequest({0x00}, 0)));
  s.Expect(Header(REMDEV_DATA, 0, 304).Then(CdromReply({0x00}, {0, 0, 0}, 0, 1975, 0, Tokens())));
  struct Read {
    uint32 lba, count;
  };
  // READ (10) leaves the count 0: its data fills the data area.
  const Read reads[] = {{16, 1}, {0, 16}, {17, 3}};
  for (const Read &r : reads) {
    // The fixed part of a record is 304 bytes (4 + 4 + 12 + 8 + 4 + 256 + 4 + 8 + 4) and the data
    // area follows it, so reading 3 blocks announces 304 + 6144 = 6448 in both directions.
    uint32 bytes = r.count * 2048;
    s.Send(Header(REMDEV_DATA, 0, 304 + bytes).Then(CdromRequest(Read10(r.lba, r.count), bytes)));
    s.Expect(Header(REMDEV_DATA, 0, 304 + bytes)
                 .Then(CdromReply(Read10(r.lba, r.count), {0, 0, 0}, 0, 1975, bytes,
                                  Tokens().File(Blocks(r.lba, r.count), 0, bytes))));
  }
  // A read past the end answers with its sense, and still a whole record.
  uint32 end = (uint32)(qtest::ReadFile(iso_).size() / 2048);
  s.Send(Header(REMDEV_DATA, 0, 304 + 2048).Then(CdromRequest(Read10(end, 1), 2048)));
  s.Expect(
      Header(REMDEV_DATA, 0, 304 + 2048)
          .Then(CdromReply(Read10(end, 1), {0x05, 0x20, 0x00}, 0, 1988, 2048, Tokens().Any(2048))));
  s.Send(Header(REMDEV_CLOSE, 0, 0));
  s.ExpectEof();
  EXPECT_EQ(Serve(Open(REMDEV_TYPE_CDROM_IMAGE, iso_), s), "ok\n");
  EXPECT_EQ(ends.list, EndList({{REMDEV_END_PEER_CLOSED, 0}}));
}

// The message header is valid in each case, so the framing passes the record on and its handler
// refuses it. That is why the end is REMDEV_END_CLOSED, after a Close of this side, and not
// REMDEV_END_ERROR_SENT.
TEST_F(RemoteCdromTest, RequestsThatDoNotHoldTogetherEndWithClose) {
  struct Case {
    const char *name;
    Tokens request;
    const char *logged;
  };
  // Each case breaks one rule. The oversized one is still a whole record, 4 + 4 + 292 + 4 = 304
  // bytes, with only the announced length one byte above 1048576; the long one has 304 + 40 = 344
  // bytes but announces no data.
  const Case cases[] = {
      {"version 2", Header(REMDEV_DATA, 0, 304).Then(CdromRequest({0x00}, 0, 1, 2)),
       "version mismatch (2 > 1)"},
      {"data area beyond 1 MiB",
       Header(REMDEV_DATA, 0, 304)
           .Le32(1)
           .Le32(0xA5A5A5A5)
           .Zeros(8 + 12 + 4 + 256 + 12)
           .Le32(1024 * 1024 + 1),
       "with a data area of 1048577 bytes refused"},
      {"payload longer than its record",
       Header(REMDEV_DATA, 0, 344).Then(CdromRequest({0x00}, 0)).Zeros(40),
       "CD-ROM request of 344 bytes"},
      {"short record", Header(REMDEV_DATA, 0, 8).Le32(1).Le32(0), "CD-ROM request of 8 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // AwaitEnd returns as soon as the list is not empty, so an end left from the case before would
    // satisfy it at once.
    ends.list.clear();
    MarkLog();
    Script s = Start();
    s.Send(c.request);
    // Close, and no reply before it.
    s.Expect(Header(REMDEV_CLOSE, 0, 0));
    s.ExpectEof();
    EXPECT_EQ(Serve(Open(REMDEV_TYPE_CDROM_IMAGE, iso_), s), "ok\n");
    EXPECT_EQ(ends.list, EndList({{REMDEV_END_CLOSED, 0}}));
    EXPECT_NE(Logged().find(c.logged), std::string::npos) << Logged();
  }
}

// An image back end named "Simple", in front of the built-in one, whose reads
// complete only when the test lets them.
class HeldReads {
 public:
  // The back end's functions are static and find their object through Current(), so only one
  // HeldReads may exist at a time, and it must be set before registration makes the functions
  // reachable.
  HeldReads() {
    Current() = this;
    AIOMgrInt_RegisterBackend(&Backend());
  }
  ~HeldReads() {
    AIOMgrInt_UnregisterBackend(&Backend());
    Current() = nullptr;
  }
  size_t Held() const { return held_.size(); }
  // Each entry leaves the queue before its callback runs, because the callback may queue another
  // read. Such a read is completed by the same loop.
  void Release() {
    while (!held_.empty()) {
      Pending p = held_.front();
      held_.pop_front();
      p.callback(p.data, p.token, p.length, 0);
    }
  }
  int openHandles = 0;

 private:
  struct Pending {
    AIOMgrCallback callback;
    void *data, *token;
    uint64 length;
  };
  struct Priv {
    int fd;
  };
  static HeldReads *&Current() {
    static HeldReads *current = nullptr;
    return current;
  }
  static Priv *P(AIOMgrHandle *h) { return static_cast<Priv *>(h->priv); }
  static void Sizes(size_t *g, size_t *h) {
    *g = 0;
    *h = sizeof(Priv);
  }
  static Bool Init(AIOMgrRegistration *) { return TRUE; }
  static void Exit(AIOMgrRegistration *) {}
  // A failed open leaves openHandles alone, so the count stays equal to the descriptors that Close
  // still has to give back.
  static AIOMgrError Open(AIOMgrRegistration *, AIOMgrHandle *h, const char *path, uint32, int) {
    P(h)->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (P(h)->fd < 0) {
      return AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, (uint32)errno);
    }
    Current()->openHandles++;
    return 0;
  }
  static void Close(AIOMgrHandle *h) {
    close(P(h)->fd);
    Current()->openHandles--;
  }
  // The data is read at once and only the completion is held back. A caller without a callback
  // gets the finished result, 0; the others get AIOMGR_KIND_ASYNC and hear of it in Release.
  static AIOMgrError Queue(AIOMgrHandle *h, const struct iovec *e, int n, Bool, uint64 offset,
                           uint64 length, void *token, AIOMgrCallback cb, void *data) {
    if (preadv(P(h)->fd, e, n, (off_t)offset) < 0) {
      return AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, (uint32)errno);
    }
    if (cb == NULL) {
      return 0;
    }
    Current()->held_.push_back({cb, data, token, length});
    return AIOMgr_MakeError(AIOMGR_KIND_ASYNC, 0);
  }
  static AIOMgrError Ioctl(AIOMgrHandle *, unsigned long, void *, void *, AIOMgrCallback, void *) {
    return AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, ENOTTY);
  }
  static Bool Poll(AIOMgrHandle *, void *, void *) { return FALSE; }
  static AIOMgrError GetSize(AIOMgrHandle *h, uint64 *size) {
    struct stat st;
    fstat(P(h)->fd, &st);
    *size = (uint64)st.st_size;
    return 0;
  }
  static AIOMgrError Truncate(AIOMgrHandle *, uint64) { return 0; }
  static AIOMgrError Sync(AIOMgrHandle *) { return 0; }
  static Bool Query(AIOMgrHandle *) { return FALSE; }
  static void Hint(AIOMgrHandle *, Bool) {}
  static void Broadcast(AIOMgrRegistration *) {}
  // The function-local static gives the constructor and the destructor the same address to
  // register and unregister.
  static const AIOMgrBackend &Backend() {
    static const AIOMgrBackend b = {"Simple", Sizes, Init,  Exit,     Open,    Close,
                                    Queue,    NULL,  Ioctl, Poll,     GetSize, Truncate,
                                    Sync,     Query, Hint,  Broadcast};
    return b;
  }
  std::deque<Pending> held_;
};

TEST_F(RemoteCdromTest, CommandCompletingAfterThePeerWentIsDropped) {
  HeldReads reads;
  Script s = Start();
  s.Send(Header(REMDEV_DATA, 0, 304 + 2048).Then(CdromRequest(Read10(16, 1), 2048)));
  s.Send(Header(REMDEV_DATA, 0, 304 + 4096).Then(CdromRequest(Read10(18, 2), 4096)));
  s.Send(Header(REMDEV_CLOSE, 0, 0));
  // Nothing comes back: the replies were not ready when the peer closed.
  s.ExpectEof();
  // Serve does not fit here: it waits for the device's end, which cannot come before Release.
  RemoteDevice *device = Open(REMDEV_TYPE_CDROM_IMAGE, iso_);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(ConnectPeer(device, s));
  EXPECT_EQ(Run(), "ok\n");
  EXPECT_EQ(RemoteDeviceInt_Count(), 0u);
  // The device waits for its commands before it lets the image go.
  EXPECT_EQ(reads.Held(), 2u);
  EXPECT_TRUE(ends.list.empty());
  EXPECT_EQ(reads.openHandles, 1);
  // The completions run inside this call, so the end and the closed handle can be checked right
  // after it without turning the loop.
  reads.Release();
  EXPECT_EQ(ends.list, EndList({{REMDEV_END_PEER_CLOSED, 0}}));
  EXPECT_EQ(reads.openHandles, 0);
}

TEST_F(RemoteCdromTest, RepliesOfLaterCommandsStillReachAnOpenConnection) {
  HeldReads reads;
  Script s = Start();
  s.Send(Header(REMDEV_DATA, 0, 304 + 2048).Then(CdromRequest(Read10(16, 1), 2048)));
  s.Expect(Header(REMDEV_DATA, 0, 304 + 2048)
               .Then(CdromReply(Read10(16, 1), {0, 0, 0}, 0, 1975, 2048,
                                Tokens().File(Blocks(16, 1), 0, 2048))));
  s.Send(Header(REMDEV_CLOSE, 0, 0));
  s.ExpectEof();
  RemoteDevice *device = Open(REMDEV_TYPE_CDROM_IMAGE, iso_);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(ConnectPeer(device, s));
  // The peer closes only after it has its reply, so the connection is still open when the read is
  // released. The loop must turn first for the request to arrive, for at most 10 seconds.
  int64 deadline = WaitUntil_NowMs() + 10000;
  while (reads.Held() == 0 && WaitUntil_RemainingMs(deadline) > 0) {
    Poll_LoopTimeout(FALSE, nullptr, 0, 10000);
  }
  ASSERT_EQ(reads.Held(), 1u);
  reads.Release();
  EXPECT_EQ(Run(), "ok\n");
  ASSERT_TRUE(AwaitEnd());
  EXPECT_EQ(ends.list, EndList({{REMDEV_END_PEER_CLOSED, 0}}));
}

} // namespace
