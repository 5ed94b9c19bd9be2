// The channel to a VM process, against the stand-in serving its automation
// socket: requests matched to their operations by cookie in either order,
// malformed and stray replies dropped, the channel kept or closed as the reply
// and its owner say, and every way of losing it ending what waits on it.
#include "apps/lib/quillon/quillonVMMsg.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonRunDirTestInt.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVMMsgTestInt.h"
#include "lib/connect/cnxUnix.h"
#include "lib/misc/waitUntil.h"

namespace {

struct Outcome {
  uint32 id;
  QuillonErrorCode error;
  uint32 replyLength; // 0 when no reply was there to read
  uint32 replyCookie;
  std::string replyBody;
};

// What the channel and the operations told; filled on the poll loop.
struct Record {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Outcome> done;
  std::vector<QuillonMsgReply> replies;
  std::vector<bool> closed; // lost, for each end
  bool closeAfterPowerOff = false;
  QuillonVMMsgChannel *channel = nullptr;
};
Record *rec;

Bool OnReply(void *, QuillonAsyncOp *op, const QuillonMsgReply *reply) {
  std::lock_guard<std::mutex> hold(rec->m);
  rec->replies.push_back(*reply);
  return rec->closeAfterPowerOff && op->type == QUILLON_OP_POWER_OFF &&
         (reply->replyFlags & QUILLONMSG_REPLY_KEEP_CHANNEL) == 0;
}

void OnClosed(void *, QuillonVMMsgChannel *channel, Bool lost) {
  std::lock_guard<std::mutex> hold(rec->m);
  EXPECT_EQ(channel, rec->channel);
  rec->channel = nullptr;
  rec->closed.push_back(lost != FALSE);
  rec->cv.notify_all();
}

void StartSend(QuillonAsyncOp *op) {
  QuillonErrorCode error = QuillonVMMsg_Send(rec->channel, op);
  if (error != QUILLON_OK) {
    QuillonAsyncOp_Finish(error, op);
  }
}

void NoteDone(QuillonErrorCode error, QuillonAsyncOp *op, QuillonHandle) {
  uint32 length = 0;
  const uint8 *reply = QuillonVMMsg_Reply(rec->channel, &length);
  uint32 cookie = 0;
  QuillonMsg_GetUint32(reply, length, QUILLONMSG_OFF_REPLY_COOKIE, &cookie);
  std::string body;
  if (length > QUILLONMSG_REPLY_LENGTH) {
    body.assign(reinterpret_cast<const char *>(reply) + QUILLONMSG_REPLY_LENGTH,
                length - QUILLONMSG_REPLY_LENGTH);
  }
  std::lock_guard<std::mutex> hold(rec->m);
  rec->done.push_back({op->id, error, length, cookie, body});
  rec->cv.notify_all();
}

class QuillonVMMsgTest : public qtest::QuillonWorkersTest {
 protected:
  void SetUp() override {
    QuillonWorkersTest::SetUp();
    rec = &record_;
  }
  void TearDown() override {
    Drop();
    QuillonWorkersTest::TearDown();
  }
  // A stand-in with these controls in places, and the channel to it.
  template <typename Places>
  void Open(const Places &places, qtest::VMProcess *vm, const std::vector<std::string> &controls) {
    ASSERT_TRUE(vm->Start(places, "vm.rux", controls));
    QuillonVMMsgOwner owner = {0, nullptr, nullptr, OnReply, OnClosed};
    ASSERT_EQ(QuillonVMMsg_Connect(vm->Cfg().c_str(), &owner, &record_.channel), QUILLON_OK);
  }
  void Connect(const std::vector<std::string> &controls = {}) { Open(places_, &vm_, controls); }
  // Closes the channel, when it is still there, and forgets what it did.
  void Drop() {
    QuillonAsyncOp_LockPoll();
    QuillonVMMsgChannel *ch = record_.channel;
    record_.channel = nullptr;
    QuillonVMMsg_Close(ch);
    QuillonAsyncOp_UnlockPoll();
    std::lock_guard<std::mutex> hold(record_.m);
    record_.done.clear();
    record_.replies.clear();
    record_.closed.clear();
  }
  // Queues an operation of that type sending a request with that code and a
  // 4-byte body; its id.
  uint32 Send(int32 type, uint32 code, uint32 body = 0) {
    QuillonAsyncOp *op = QuillonAsyncOp_Alloc(type, StartSend, NoteDone, 0, 0);
    op->message = QuillonMsg_NewRequest(39, code, op->id, 0);
    op->messageLength = 39;
    QuillonMsg_PutUint32(op->message, 39, QUILLONMSG_REQUEST_LENGTH, body);
    uint32 id = op->id;
    QuillonAsyncOp_Queue(op);
    return id;
  }
  // Waits until that many operations have finished and that many ends of the
  // channel were told.
  bool Await(size_t done, size_t closed = 0) {
    std::unique_lock<std::mutex> hold(record_.m);
    return record_.cv.wait_for(hold, std::chrono::seconds(20), [&] {
      return record_.done.size() >= done && record_.closed.size() >= closed;
    });
  }

  Record record_;
  qtest::RunDir places_;
  qtest::VMProcess vm_;
};

TEST_F(QuillonVMMsgTest, AReplyFinishesTheOperationOfItsCookie) {
  QTEST_PRIVATE_RUN(places_);
  ASSERT_NO_FATAL_FAILURE(
      Connect({"--automation-error=4:3009", "--automation-reply-body=7:the guest's answer"}));
  uint32 reset = Send(QUILLON_OP_RESET, 2);
  ASSERT_TRUE(Await(1));
  uint32 guest = Send(QUILLON_OP_DEFERRED, 4, 0xa1b2c3d4);
  ASSERT_TRUE(Await(2));
  ASSERT_GE(record_.done.size(), 2u);
  EXPECT_EQ(record_.done[0].id, reset);
  EXPECT_EQ(record_.done[0].error, QUILLON_OK);
  EXPECT_EQ(record_.done[0].replyLength, 43u); // readable by the completion
  EXPECT_EQ(record_.done[0].replyCookie, reset);
  EXPECT_EQ(record_.done[1].id, guest);
  EXPECT_EQ(record_.done[1].error, 3009);
  // A reply with a body: the completion reads it behind the header.
  uint32 withBody = Send(QUILLON_OP_DEFERRED, 7);
  ASSERT_TRUE(Await(3));
  EXPECT_EQ(record_.done[2].id, withBody);
  EXPECT_EQ(record_.done[2].error, QUILLON_OK);
  EXPECT_EQ(record_.done[2].replyLength, 43u + 18u);
  EXPECT_EQ(record_.done[2].replyBody, "the guest's answer");
  EXPECT_TRUE(vm_.Logged(" op 2 options 0 body 00000000\n")) << vm_.Log();
  EXPECT_TRUE(vm_.Logged(" op 4 options 0 body d4c3b2a1\n")) << vm_.Log();
  EXPECT_TRUE(record_.closed.empty()); // a reset keeps the channel
}

TEST_F(QuillonVMMsgTest, TwoRequestsInFlightMeetTheirOperationsInEitherOrder) {
  QTEST_PRIVATE_RUN(places_);
  struct Case {
    const char *name;
    std::vector<std::string> controls;
    bool reversed;
  };
  const Case cases[] = {
      {"in order", {}, false},
      {"the first answered late", {"--automation-late=2"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Drop();
    qtest::VMProcess vm;
    ASSERT_NO_FATAL_FAILURE(Open(places_, &vm, c.controls));
    QuillonAsyncOp_LockPoll();
    uint32 first = Send(QUILLON_OP_RESET, 2);
    uint32 second = Send(QUILLON_OP_DEFERRED, 7);
    QuillonAsyncOp_UnlockPoll();
    ASSERT_TRUE(Await(2));
    ASSERT_EQ(record_.done.size(), 2u);
    EXPECT_EQ(record_.done[0].id, c.reversed ? second : first);
    EXPECT_EQ(record_.done[1].id, c.reversed ? first : second);
    for (const Outcome &o : record_.done) {
      EXPECT_EQ(o.error, QUILLON_OK);
      EXPECT_EQ(o.replyCookie, o.id);
    }
  }
}

TEST_F(QuillonVMMsgTest, MalformedAndStrayRepliesAreDropped) {
  QTEST_PRIVATE_RUN(places_);
  struct Case {
    const char *control;
  };
  const Case cases[] = {{"--automation-bad-magic"}, {"--automation-unknown-cookie"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.control);
    Drop();
    qtest::VMProcess vm;
    ASSERT_NO_FATAL_FAILURE(Open(places_, &vm, {c.control, "--automation-error=2:3010"}));
    // Each real reply follows its bad copy; both operations get theirs.
    uint32 a = Send(QUILLON_OP_RESET, 2);
    ASSERT_TRUE(Await(1));
    uint32 b = Send(QUILLON_OP_DEFERRED, 8);
    ASSERT_TRUE(Await(2));
    ASSERT_EQ(record_.done.size(), 2u);
    EXPECT_EQ(record_.done[0].id, a);
    EXPECT_EQ(record_.done[0].error, 3010);
    EXPECT_EQ(record_.done[1].id, b);
    EXPECT_EQ(record_.done[1].error, QUILLON_OK);
    EXPECT_EQ(record_.replies.size(), 2u); // the owner heard only the matched ones
    EXPECT_TRUE(record_.closed.empty());
  }
}

TEST_F(QuillonVMMsgTest, ALostChannelEndsWhatWaitsOnIt) {
  QTEST_PRIVATE_RUN(places_);
  struct Case {
    const char *name;
    std::vector<std::string> controls;
    int32 type;
    uint32 code;
    QuillonErrorCode want;
  };
  const Case cases[] = {
      {"closed before a guest op's reply",
       {"--automation-close-before-reply=4"},
       QUILLON_OP_DEFERRED,
       4,
       QUILLON_VM_NOT_RUNNING},
      {"closed before a power off's reply",
       {"--automation-close-before-reply=1"},
       QUILLON_OP_POWER_OFF,
       1,
       QUILLON_OK},
      {"a reply announcing a body over 1 MiB",
       {"--automation-huge-length"},
       QUILLON_OP_DEFERRED,
       9,
       QUILLON_VM_NOT_RUNNING},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Drop();
    qtest::VMProcess vm;
    ASSERT_NO_FATAL_FAILURE(Open(places_, &vm, c.controls));
    uint32 id = Send(c.type, c.code);
    ASSERT_TRUE(Await(1, 1));
    EXPECT_EQ(record_.done[0].id, id);
    EXPECT_EQ(record_.done[0].error, c.want);
    EXPECT_EQ(record_.done[0].replyLength, 0u);
    EXPECT_EQ(record_.closed, std::vector<bool>{true});
    EXPECT_EQ(record_.channel, nullptr);
    // Nothing more goes out on it.
    Send(QUILLON_OP_DEFERRED, 4);
    ASSERT_TRUE(Await(2));
    EXPECT_EQ(record_.done[1].error, QUILLON_ERROR_CANNOT_CONNECT_TO_VM);
  }
}

TEST_F(QuillonVMMsgTest, APowerOffEndsTheProcessAndItsEntryUnlessTheReplyKeepsTheChannel) {
  QTEST_PRIVATE_RUN(places_);
  ASSERT_NO_FATAL_FAILURE(Connect({"--automation-reply-flags=3:1"}));
  record_.closeAfterPowerOff = true;
  // A suspend whose reply keeps the channel: the channel stays.
  uint32 suspend = Send(QUILLON_OP_SUSPEND, 3);
  ASSERT_TRUE(Await(1));
  EXPECT_EQ(record_.done[0].id, suspend);
  EXPECT_EQ(record_.replies.at(0).replyFlags, 1u);
  EXPECT_TRUE(vm_.Logged("automation execState suspended\n")) << vm_.Log();
  // A power off: the owner asks to close, the process sets its state, closes
  // its end, removes its entry and ends.
  uint32 off = Send(QUILLON_OP_POWER_OFF, 1);
  ASSERT_TRUE(Await(2, 1));
  EXPECT_EQ(record_.done[1].id, off);
  EXPECT_EQ(record_.done[1].error, QUILLON_OK);
  EXPECT_EQ(record_.closed, std::vector<bool>{false}); // closed as asked, not lost
  EXPECT_EQ(vm_.Wait(), 0);
  EXPECT_TRUE(vm_.Logged("automation execState poweredOff\n")) << vm_.Log();
  char *entry = CnxUnixHashCfg(vm_.Cfg().c_str());
  struct stat st;
  EXPECT_NE(lstat(entry, &st), 0);
  free(entry);
}

TEST_F(QuillonVMMsgTest, NoChannelToAProcessThatSendsNoPid) {
  QTEST_PRIVATE_RUN(places_);
  ASSERT_TRUE(vm_.Start(places_, "vm.rux", {"--automation-no-pid"}));
  QuillonVMMsgOwner owner = {0, nullptr, nullptr, OnReply, OnClosed};
  QuillonVMMsgChannel *ch = reinterpret_cast<QuillonVMMsgChannel *>(1);
  EXPECT_EQ(QuillonVMMsg_Connect(vm_.Cfg().c_str(), &owner, &ch),
            QUILLON_ERROR_CANNOT_CONNECT_TO_VM);
  EXPECT_EQ(ch, nullptr);
  EXPECT_EQ(QuillonVMMsg_Connect(nullptr, &owner, &ch), QUILLON_ERROR_CANNOT_CONNECT_TO_VM);
  EXPECT_EQ(QuillonVMMsg_Connect((places_.Dir() + "/none.rux").c_str(), &owner, &ch),
            QUILLON_ERROR_CANNOT_CONNECT_TO_VM);
  EXPECT_FALSE(vm_.Logged("automation channel")) << vm_.Log();
}

TEST_F(QuillonVMMsgTest, RetriesSparinglyWithinTheLimitAndFindsAProcessThatStartsLate) {
  QTEST_PRIVATE_RUN(places_);
  QuillonVMMsgOwner owner = {0, nullptr, nullptr, OnReply, OnClosed};
  QuillonVMMsgChannel *ch = nullptr;
  std::string cfg = places_.Dir() + "/vm.rux";
  struct rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  int64 start = WaitUntil_NowMs();
  EXPECT_EQ(QuillonVMMsg_ConnectRetry(cfg.c_str(), &owner, 1500, nullptr, &ch),
            QUILLON_ERROR_CANNOT_CONNECT_TO_VM);
  int64 took = WaitUntil_NowMs() - start;
  getrusage(RUSAGE_THREAD, &after);
  EXPECT_GE(took, 1500);
  EXPECT_LT(took, 2500);
  int64 cpuMs = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000 +
                (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1000 +
                (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1000 +
                (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1000;
  EXPECT_LT(cpuMs, 300) << "the tries spin";
  // A stop ends the tries at once.
  std::atomic<bool> stop{true};
  start = WaitUntil_NowMs();
  EXPECT_EQ(QuillonVMMsg_ConnectRetry(cfg.c_str(), &owner, 20000, &stop, &ch),
            QUILLON_ERROR_CANNOT_CONNECT_TO_VM);
  EXPECT_LT(WaitUntil_NowMs() - start, 1000);
  // The process starts while the tries run.
  std::thread tries([&] {
    EXPECT_EQ(QuillonVMMsg_ConnectRetry(cfg.c_str(), &owner, 30000, nullptr, &ch), QUILLON_OK);
  });
  ASSERT_TRUE(vm_.Start(places_, "vm.rux"));
  tries.join();
  ASSERT_NE(ch, nullptr);
  QuillonAsyncOp_LockPoll();
  record_.channel = ch;
  QuillonAsyncOp_UnlockPoll();
  Send(QUILLON_OP_RESET, 2);
  ASSERT_TRUE(Await(1));
  EXPECT_EQ(record_.done[0].error, QUILLON_OK);
}

} // namespace
