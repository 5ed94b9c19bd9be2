// Connections and mounts between real processes: a publisher peer in a child
// process serves a VM tree on a UNIX socket, and this process subscribes to it,
// mounts part of it, reads, watches and writes through the mount, and sees what
// happens when the peer refuses, goes away or is not trusted.
#include "lib/vmdb/vmdbCnx.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/fdUtil.h"
#include "lib/testing/tempDir.h"
#include "lib/user/log.h"
#include "lib/vmdb/regionHeap.h"
#include "lib/vmdb/vmdbCnxInt.h"
#include "lib/vmdbcnx/vmdbCnxTestInt.h"

namespace {

// What a watch saw: one line per change, "PATH=VALUE RESULT".
struct Watcher {
  std::vector<std::string> seen;
  std::vector<std::pair<uint32, VmdbResult>> completions;

  static void OnChange(void *data, void *, VmdbChange *changes) {
    Watcher *w = (Watcher *)data;
    for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      w->seen.push_back(std::string(c->path) + "=" + (c->value != nullptr ? c->value : "") + " " +
                        std::to_string(c->result));
    }
  }
  static void OnCompletion(void *data, void *, uint32 arg, VmdbResult result) {
    ((Watcher *)data)->completions.emplace_back(arg, result);
  }
};

// Bytes the private allocator has handed out (the database memory).
uint64 PrivateBytesInUse() {
  RegionHeapStats stats;
  EXPECT_EQ(RegionHeap_Check(MemAllocator_PrivateRegion(), &stats), nullptr);
  return stats.usedBytes;
}

class CnxTest : public testing::Test {
 protected:
  void SetUp() override {
    bytesBefore_ = PrivateBytesInUse();
    ASSERT_TRUE(tmp_.Make("/tmp/vmdbCnxXXXXXX"));
    dir_ = tmp_.Dir();
    socket_ = dir_ + "/pub.sock";
    ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
    ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
    VmdbTestUseWait(ctx_, &loop_);
  }

  void TearDown() override {
    for (VmdbCtx *c : extra_) { // their watchers live on the test's stack
      Vmdb_FreeCtx(c);
    }
    VmdbCnx_Destroy(db_, nullptr);
    loop_.RunUntilIdle();
    Vmdb_FreeCtx(ctx_);
    Vmdb_FreeDb(db_);
    EXPECT_EQ(PrivateBytesInUse(), bytesBefore_); // connections and mounts gave all back
    peer_.Quit();
    EXPECT_TRUE(tmp_.Remove());
  }

  // Starts the peer, connects to it and mounts its "/vm/#1/" at "/rmtDb/#1/".
  void Mount(VmdbTestPeerOptions options = VmdbTestPeerOptions()) {
    ASSERT_TRUE(peer_.Start(socket_, options));
    ASSERT_EQ(VmdbTestSubscribe(db_, loop_.poll(), socket_, "tester", cnx_), 0);
    ASSERT_EQ(VmdbMnt_Mount(ctx_, cnx_, "/vm/#1/", "/rmtDb/#1/", 10000), 0);
    ASSERT_TRUE(peer_.WaitEvent("event subscriptions 1"));
  }

  // A context on the loop whose callbacks land in w.
  VmdbCtx *Watch(Watcher *w, const char *path, Bool completion = FALSE) {
    VmdbCtx *c = nullptr;
    EXPECT_EQ(Vmdb_AllocCtx(db_, &c), 0);
    extra_.push_back(c);
    Vmdb_SetCtxParam(c, VMDB_P_CALLBACK_FN, (UPtr)&Watcher::OnChange);
    Vmdb_SetCtxParam(c, VMDB_P_COMPLETION_FN, (UPtr)&Watcher::OnCompletion);
    Vmdb_SetCtxParam(c, VMDB_P_CALLBACK_CTX, (UPtr)w);
    Vmdb_PollRegister(c, loop_.poll());
    EXPECT_EQ(completion ? Vmdb_RegisterCompletionCallback(c, path, VMDB_CB_SUBTREE, w)
                         : Vmdb_RegisterCallback(c, path, VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST, w),
              0);
    return c;
  }

  std::string Get(const std::string &path) { return VmdbTestRead(ctx_, path.c_str()); }

  uint64 Version(const char *path) {
    VmdbTuple *t = VmdbDbFindTuple(db_, path);
    return t != nullptr ? t->version : 0;
  }

  VmdbCnx *Record() {
    PoolRbTree t;
    VmdbTree(db_, db_->header->connections, &t);
    PoolRbTreeNode *n = PoolRbTree_Find(&t, cnx_);
    return n != nullptr ? (VmdbCnx *)VmdbMem(db_, (MemOffset)n->value) : nullptr;
  }

  uint32 Connections() {
    PoolRbTree t;
    VmdbTree(db_, db_->header->connections, &t);
    return PoolRbTree_Count(&t);
  }

  qtest::TempDir tmp_;
  std::string dir_;
  std::string socket_;
  VmdbTestPoll loop_;
  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
  std::vector<VmdbCtx *> extra_;
  char cnx_[VMDB_MAX_PATH] = "";
  VmdbTestPeer peer_;
  uint64 bytesBefore_ = 0;
};

TEST_F(CnxTest, MountedTreeStaysInStepBothWays) {
  Mount();
  std::string cnx(cnx_);
  EXPECT_EQ(Get(cnx + "type/"), "sub");
  EXPECT_EQ(Get(cnx + "user/"), "tester");
  EXPECT_EQ(Get("/rmtDb/#1/name/"), "alpha");
  EXPECT_EQ(Get("/rmtDb/#1/secret/"), "(unset)"); // not for peers to read
  EXPECT_EQ(Get(cnx + "type/sub/mountState/val/path/#1/local/"), "/rmtDb/#1/");
  EXPECT_EQ(Get(cnx + "type/sub/mountState/val/path/#1/remote/"), "/vm/#1/");
  EXPECT_EQ(peer_.Ask("subscriptions"), "1");

  // Lookups find the mount at and below its path only.
  char served[VMDB_MAX_PATH];
  const struct {
    const char *path;
    VmdbResult result;
  } lookups[] = {{"/rmtDb/#1/", 0}, {"/rmtDb/#1/name/", 0}, {"/rmtDb/#10/", 1}, {"/rmtDb/", 1}};
  for (const auto &l : lookups) {
    SCOPED_TRACE(l.path);
    EXPECT_EQ(VmdbCnx_GetMountCnxPath(db_, l.path, served), l.result);
    EXPECT_EQ(std::string(served), l.result == 0 ? cnx : "");
  }

  // A change at the publisher reaches a watch here, on this loop.
  Watcher w;
  Watch(&w, "/rmtDb/#1/state/");
  EXPECT_EQ(peer_.Ask("set /vm/#1/state/ on"), "0");
  ASSERT_TRUE(VmdbTestRunUntil(&loop_, [&] { return !w.seen.empty(); }));
  EXPECT_EQ(w.seen[0], "/rmtDb/#1/state/=on 0");
  EXPECT_EQ(Get("/rmtDb/#1/state/"), "on");

  // A synchronous write returns once the publisher answered STATUS 0.
  EXPECT_EQ(Vmdb_Set(ctx_, "/rmtDb/#1/name/", "beta"), 0);
  EXPECT_EQ(Record()->lastStatus, 0);
  EXPECT_EQ(peer_.Ask("get /vm/#1/name/"), "beta");
  EXPECT_EQ(Get("/rmtDb/#1/name/"), "beta");
  ASSERT_TRUE(peer_.WaitEvent("event name beta " + std::to_string(Version("/rmtDb/#1/name/"))));

  // Asynchronous writes of one path: rising versions, one on the wire at a time.
  uint64 v = Version("/rmtDb/#1/name/");
  Vmdb_SetCommitMode(db_, 0);
  for (const char *value : {"v1", "v2", "v3"}) {
    EXPECT_EQ(Vmdb_Set(ctx_, "/rmtDb/#1/name/", value), 0);
  }
  std::vector<uint64> queued;
  for (VmdbCnxAsyncUpdate *u = Record()->asyncHead; u != nullptr; u = u->next) {
    queued.push_back(u->changes->seq);
  }
  EXPECT_EQ(queued, (std::vector<uint64>{v + 1, v + 2, v + 3}));
  EXPECT_TRUE(Record()->updateInFlight);
  EXPECT_EQ(Get("/rmtDb/#1/name/"), "beta"); // applied here once answered
  // A synchronous write meanwhile is refused and sends nothing.
  Vmdb_SetCommitMode(db_, 1);
  EXPECT_EQ(Vmdb_Set(ctx_, "/rmtDb/#1/name/", "sync"), VMDB_E_ASYNC_COMMIT_PENDING);
  Vmdb_SetCommitMode(db_, 0);
  // Until this loop reads the first STATUS, the publisher has only the first.
  ASSERT_TRUE(peer_.WaitEvent("event name v1 " + std::to_string(v + 1)));
  EXPECT_EQ(peer_.Ask("get /vm/#1/name/"), "v1");
  for (const std::string &e : peer_.events()) {
    EXPECT_NE(e.compare(0, 11, "event name "), 0) << e;
  }
  ASSERT_TRUE(VmdbTestRunUntil(&loop_, [&] { return Record()->asyncHead == nullptr; }));
  Vmdb_SetCommitMode(db_, 1);
  EXPECT_EQ(peer_.Ask("get /vm/#1/name/"), "v3");
  EXPECT_EQ(peer_.Ask("version /vm/#1/name/"), std::to_string(v + 3));
  // (Its watch keeps the latest change per path, so v2 may not show there.)
  EXPECT_TRUE(peer_.WaitEvent("event name v3 " + std::to_string(v + 3)));
  EXPECT_EQ(Get("/rmtDb/#1/name/"), "v3");
  EXPECT_EQ(Version("/rmtDb/#1/name/"), v + 3);

  // Duplicates are refused before any request; a mount below one by the
  // connection.
  const struct {
    const char *remote;
    const char *local;
    VmdbResult result;
    const char *warning;
  } dups[] = {
      {"/vm/#1/", "/rmtDb/#1/", VMDB_E_FAIL,
       "The local path /rmtDb/#1/ is busy. Remote path /vm/#1/ is already mounted there.\n"},
      {"/vm/#1/", "/rmtDb/#2/", VMDB_E_FAIL,
       "Remote path /vm/#1/ is already mounted at /rmtDb/#1/. Multiple mounts not supported.\n"},
      {"/vm/#2/", "/rmtDb/#1/info/", VMDB_E_ALREADY_SUBSCRIBED, ""},
  };
  for (const auto &d : dups) {
    SCOPED_TRACE(d.local);
    Warning_SetLogOnly(FALSE);
    testing::internal::CaptureStderr();
    VmdbResult r = VmdbMnt_Mount(ctx_, cnx_, d.remote, d.local, 10000);
    std::string err = testing::internal::GetCapturedStderr();
    Warning_SetLogOnly(TRUE);
    EXPECT_EQ(r, d.result);
    EXPECT_EQ(err, d.warning);
  }
  EXPECT_EQ(peer_.Ask("subscriptions"), "1");

  // Unmounting with doUnset leaves nothing below the local path.
  EXPECT_EQ(VmdbMnt_Unmount(ctx_, cnx_, "/rmtDb/#1/", TRUE), 0);
  EXPECT_EQ(Vmdb_CountNodes(db_, "/rmtDb/#1/", FALSE), 0);
  EXPECT_EQ(VmdbCnx_GetMountCnxPath(db_, "/rmtDb/#1/name/", served), 1);
  EXPECT_EQ(Get(cnx + "type/sub/mountState/val/path/#1/local/"), "(unset)");
  EXPECT_TRUE(peer_.WaitEvent("event subscriptions 0")); // END went out on the way

  // Unsetting the connection's entry destroys it; the publisher's ends too.
  EXPECT_EQ(Vmdb_Unset(ctx_, cnx_), 0);
  ASSERT_TRUE(VmdbTestRunUntil(&loop_, [&] { return Connections() == 0; }));
  EXPECT_EQ(Vmdb_CountNodes(db_, "/db/connection/", FALSE), 0);
  EXPECT_TRUE(peer_.WaitEvent("event connections 0"));
  EXPECT_EQ(peer_.Quit(), 0);
}

TEST_F(CnxTest, UnmountWithoutUnsetKeepsTheLastValues) {
  Mount();
  EXPECT_EQ(VmdbMnt_Unmount(ctx_, cnx_, nullptr, FALSE), 0);
  EXPECT_EQ(Get("/rmtDb/#1/name/"), "alpha");
  char served[VMDB_MAX_PATH];
  EXPECT_EQ(VmdbCnx_GetMountCnxPath(db_, "/rmtDb/#1/name/", served), 1);
  // A write there stays local now.
  EXPECT_EQ(Vmdb_Set(ctx_, "/rmtDb/#1/name/", "mine"), 0);
  EXPECT_EQ(peer_.Ask("get /vm/#1/name/"), "alpha");
  EXPECT_TRUE(peer_.WaitEvent("event subscriptions 0"));
  // Nothing left to remove: answered at once.
  EXPECT_EQ(VmdbMnt_Unmount(ctx_, cnx_, "/rmtDb/#1/", TRUE), 0);
}

TEST_F(CnxTest, KilledPublisherBreaksTheConnection) {
  Mount();
  peer_.Kill();
  EXPECT_EQ(Vmdb_WaitForValue(ctx_, "/rmtDb/#1/name/", "never", TRUE, 10000), VMDB_E_PIPE_BROKEN);
  int32 lastError = 0;
  EXPECT_EQ(Vmdb_GetInt(ctx_, (std::string(cnx_) + "lastError/").c_str(), &lastError), 0);
  EXPECT_LT(lastError, 0);
  EXPECT_EQ(Vmdb_Set(ctx_, "/rmtDb/#1/name/", "late"), VMDB_E_PIPE_BROKEN);
  // A mount request to a closed connection gets its answer too.
  EXPECT_EQ(VmdbMnt_Mount(ctx_, cnx_, "/vm/#2/", "/rmtDb/#2/", 10000), VMDB_E_PIPE_BROKEN);
  EXPECT_EQ(VmdbCnx_Destroy(db_, cnx_), 0);
  EXPECT_EQ(Connections(), 0u);
  EXPECT_EQ(VmdbCnx_Destroy(db_, cnx_), VMDB_E_NOT_FOUND);
}

TEST_F(CnxTest, RefusedAsyncUpdateReachesTheCommitter) {
  Mount();
  Vmdb_SetCommitMode(db_, 0);
  Watcher w;
  VmdbCtx *committer = Watch(&w, "/rmtDb/#1/state/", TRUE);
  Vmdb_RegisterCallback(committer, "/rmtDb/#1/", VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST, &w);
  Vmdb_SetCtxParam(committer, VMDB_P_NO_SELF_NOTIFY, TRUE);

  // "state" is read-only for peers: the commit returns 0, the refusal comes later.
  ASSERT_EQ(Vmdb_BeginTransaction(committer), 0);
  ASSERT_EQ(Vmdb_Set(committer, "/rmtDb/#1/state/", "on"), 0);
  EXPECT_EQ(Vmdb_EndTransactionEx(committer, TRUE, 42), 0);
  ASSERT_TRUE(VmdbTestRunUntil(&loop_, [&] { return !w.completions.empty(); }));
  EXPECT_EQ(w.completions[0], std::make_pair(42u, (VmdbResult)VMDB_E_ACCESS_DENIED));
  ASSERT_FALSE(w.seen.empty());
  EXPECT_EQ(w.seen.back(), "/rmtDb/#1/state/=on -37");

  // A committer that gave no completion argument learns it the same way.
  w.seen.clear();
  EXPECT_EQ(Vmdb_Set(committer, "/rmtDb/#1/state/", "up"), 0);
  ASSERT_TRUE(VmdbTestRunUntil(&loop_, [&] { return !w.seen.empty(); }));
  EXPECT_EQ(w.seen[0], "/rmtDb/#1/state/=up -37");
  EXPECT_EQ(Get("/rmtDb/#1/state/"), "off");
  EXPECT_EQ(peer_.Ask("get /vm/#1/state/"), "off");

  // The refusal did not cost the connection; a successful write stays quiet
  // for the committer.
  w.seen.clear();
  EXPECT_EQ(Vmdb_Set(committer, "/rmtDb/#1/name/", "async"), 0);
  ASSERT_TRUE(VmdbTestRunUntil(&loop_, [&] { return Record()->asyncHead == nullptr; }));
  EXPECT_EQ(Get("/rmtDb/#1/name/"), "async");
  loop_.RunUntilIdle();
  EXPECT_TRUE(w.seen.empty());
  Vmdb_SetCommitMode(db_, 1);
}

// Host services mount single VM elements. A node the publisher declares below
// the element template after the mount reaches such a mount, its schema ahead
// of its value, and the connection carries on; nodes below another element or
// outside the mount are none of its business.
TEST_F(CnxTest, NodeDeclaredAfterTheMountReachesAnElementMount) {
  Mount();
  Watcher w;
  Watch(&w, "/rmtDb/");
  auto closed = [&] { return Record() == nullptr || Record()->pipe == nullptr; };
  const struct {
    const char *order;
    const char *seen; // what the watch on the mount gets, or nullptr
  } steps[] = {
      {"decl /other/ node 1", nullptr},
      {"decl /other/late/ str 7", nullptr},
      {"decl /vm/#/late/ str 7", nullptr},
      {"set /vm/#2/late/ theirs", nullptr},
      {"set /vm/#1/late/ L", "/rmtDb/#1/late/=L 0"},
      {"set /vm/#1/name/ later", "/rmtDb/#1/name/=later 0"},
  };
  std::vector<std::string> expected;
  for (const auto &step : steps) {
    SCOPED_TRACE(step.order);
    ASSERT_EQ(peer_.Ask(step.order), "0");
    if (step.seen != nullptr) {
      expected.push_back(step.seen);
      ASSERT_TRUE(
          VmdbTestRunUntil(&loop_, [&] { return w.seen.size() >= expected.size() || closed(); }));
      EXPECT_EQ(w.seen, expected);
    }
  }
  EXPECT_EQ(Get("/rmtDb/#1/late/"), "L");
  EXPECT_EQ(Get("/rmtDb/#1/name/"), "later");
  EXPECT_TRUE(Vmdb_SchemaHasPath(db_, "/rmtDb/#/late/"));
  EXPECT_EQ(Vmdb_CountNodes(db_, "/rmtDb/#2/", FALSE), 0);
  EXPECT_FALSE(closed());
  EXPECT_EQ(Vmdb_IsUnset(ctx_, (std::string(cnx_) + "lastError/").c_str()), VMDB_S_FALSE);
}

// A peer connected without a user name is an unknown user to the policy, not a
// context with every right.
TEST_F(CnxTest, AnonymousPeerGetsNoRightsOfItsOwn) {
  const struct {
    bool anonymous;
    VmdbResult write;
    const char *state;
  } cases[] = {
      {false, 0, "off"},
      {true, VMDB_E_ACCESS_DENIED, "(unset)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.anonymous ? "anonymous" : "named");
    VmdbTestPeerOptions options;
    options.policy = true;
    options.anonymous = c.anonymous;
    Mount(options);
    EXPECT_EQ(Get("/rmtDb/#1/name/"), "alpha");
    EXPECT_EQ(Get("/rmtDb/#1/state/"), c.state);
    EXPECT_EQ(Vmdb_Set(ctx_, "/rmtDb/#1/name/", "changed"), c.write);
    EXPECT_EQ(peer_.Ask("get /vm/#1/name/"), c.write == 0 ? "changed" : "alpha");
    EXPECT_EQ(VmdbCnx_Destroy(db_, cnx_), 0);
    EXPECT_EQ(peer_.Quit(), 0);
  }
}

// Wire items as the protocol writes them.
std::string Item(const std::string &s) {
  char head[16];
  snprintf(head, sizeof head, "%zx ", s.size());
  return head + s;
}

// The publisher role against a raw subscriber that this test drives: a flush
// sends what was committed; sends the peer never takes close the connection
// after the third timer tick that finds them stuck.
TEST(CnxPublisher, FlushAndStuckWrites) {
  static std::vector<std::pair<VmdbPollCallback, UPtr>> timers;
  timers.clear();
  VmdbTestPoll loop;
  VmdbPoll *poll = loop.poll();
  poll->addPeriodic = [](VmdbPoll *, VmdbPollCallback cb, UPtr data, uint32 periodUs) {
    EXPECT_EQ(periodUs, 120000000u);
    timers.emplace_back(cb, data);
    return (VmdbResult)VMDB_S_OK;
  };
  poll->removePeriodic = [](VmdbPoll *, VmdbPollCallback cb, UPtr data) {
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      if (it->first == cb && it->second == data) {
        timers.erase(it);
        return;
      }
    }
  };
  VmdbScript s(poll, [&loop] { loop.RunUntilIdle(); });
  s.Run("decl /vm/ node 1\ndecl /vm/#/ node 1\ndecl /vm/#/name/ str 7\n");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::string nl = Item("\n");
  std::string hello = Item("VERSION") + nl + Item("1") + Item("2") + nl + nl +
                      std::string(1, '\0') + Item("SUBSCRIBE") + nl + Item("/vm/#1/") + nl + nl +
                      std::string(1, '\0');
  ASSERT_TRUE(FdUtil_WriteAll(fds[1], hello.data(), hello.size(), nullptr, 5000));
  VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(fds[0], TRUE), TRUE);
  char path[VMDB_MAX_PATH];
  ASSERT_EQ(VmdbCnx_Create(s.db(), VMDB_CNX_MODE_PUB, pipe, poll, "peer", path), 0);
  pipe->release(pipe);
  ASSERT_EQ(timers.size(), 1u);
  loop.RunUntilIdle(); // VERSION and SUBSCRIBE answered
  auto drain = [&] {
    std::string got;
    char buf[65536];
    while (FdUtil_WaitReadable(fds[1], 0)) {
      ssize_t n = read(fds[1], buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      got.append(buf, (size_t)n);
    }
    return got;
  };
  EXPECT_NE(drain().find(Item("PUBLISH")), std::string::npos);

  EXPECT_EQ(s.Run("set /vm/#1/name/ flushed\n"), "set /vm/#1/name/ flushed => 0\n");
  EXPECT_EQ(VmdbCnx_Flush(s.db(), path), 0);
  EXPECT_NE(drain().find(Item("flushed")), std::string::npos);
  EXPECT_EQ(VmdbCnx_Flush(s.db(), "/db/connection/#nobody/"), 1);

  // Two megabytes the peer never reads: the send stays pending.
  std::string big(2 << 20, 'x');
  ASSERT_EQ(Vmdb_Set(s.ctx("main"), "/vm/#1/name/", big.c_str()), 0);
  loop.RunUntilIdle();
  for (int tick = 0; tick < 3; tick++) {
    SCOPED_TRACE(tick);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_GT(Vmdb_CountNodes(s.db(), path, FALSE), 0);
    timers[0].first(timers[0].second);
  }
  EXPECT_TRUE(timers.empty());
  loop.RunUntilIdle();
  EXPECT_EQ(Vmdb_CountNodes(s.db(), "/db/connection/", FALSE), 0); // closed and destroyed
  EXPECT_EQ(VmdbCnx_Destroy(s.db(), path), VMDB_E_NOT_FOUND);
  close(fds[1]);
}

// What a publisher sends a raw subscriber of one VM element when nodes are
// declared after the subscription: a node below the element's template goes
// out as a SCHEMA section under the subscribed element, ahead of the first
// value that needs it; nodes outside the subscription, and values of other
// elements, do not go out at all.
TEST(CnxPublisher, LateSchemaGoesOutUnderTheSubscribedElement) {
  VmdbTestPoll loop;
  VmdbPoll *poll = loop.poll();
  VmdbScript s(poll, [&loop] { loop.RunUntilIdle(); });
  s.Run("decl /vm/ node 1\ndecl /vm/#/ node 1\ndecl /vm/#/name/ str 7\n");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::string nl = Item("\n");
  const std::string end(1, '\0');
  std::string hello = Item("VERSION") + nl + Item("1") + Item("2") + nl + nl + end +
                      Item("SUBSCRIBE") + nl + Item("/vm/#1/") + nl + nl + end;
  ASSERT_TRUE(FdUtil_WriteAll(fds[1], hello.data(), hello.size(), nullptr, 5000));
  VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(fds[0], TRUE), TRUE);
  char path[VMDB_MAX_PATH];
  ASSERT_EQ(VmdbCnx_Create(s.db(), VMDB_CNX_MODE_PUB, pipe, poll, "peer", path), 0);
  pipe->release(pipe);
  auto drain = [&] {
    EXPECT_EQ(VmdbCnx_Flush(s.db(), path), 0);
    std::string got;
    char buf[4096];
    while (FdUtil_WaitReadable(fds[1], 0)) {
      ssize_t n = read(fds[1], buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      got.append(buf, (size_t)n);
    }
    return got;
  };
  loop.RunUntilIdle();
  ASSERT_NE(drain().find(Item("PUBLISH")), std::string::npos);

  const struct {
    const char *lines;
    std::string sent;
  } steps[] = {
      {"decl /other/ node 1\ndecl /other/late/ str 7\ndecl /vm/#/late/ str 7\n"
       "set /vm/#2/late/ theirs\n",
       ""},
      {"set /vm/#1/late/ L\n", Item("SCHEMA") + Item("/vm/#1/late/") + nl + Item("0") + Item("0") +
                                   Item("") + Item("7") + Item("1") + Item("") + Item("") +
                                   Item("") + Item("") + Item("0") + nl + nl + Item("TUPLES") +
                                   Item("/vm/#1/") + nl + Item("1") + Item("0") + Item("late/") +
                                   Item("1") + Item("L") + nl + nl + end},
      // Sent once: the next update needs no schema.
      {"set /vm/#1/late/ M\n", Item("TUPLES") + Item("/vm/#1/") + nl + Item("1") + Item("0") +
                                   Item("late/") + Item("2") + Item("M") + nl + nl + end},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.lines);
    s.Run(step.lines);
    loop.RunUntilIdle();
    EXPECT_EQ(drain(), step.sent);
  }
  EXPECT_GT(Vmdb_CountNodes(s.db(), path, FALSE), 0); // still connected
  EXPECT_EQ(VmdbCnx_Destroy(s.db(), path), 0);
  loop.RunUntilIdle();
  close(fds[1]);
}

// The opening handshake against a raw peer whose answers are already waiting.
TEST(CnxHandshake, FailureLeavesNoEntry) {
  auto item = Item;
  const std::string nl = item("\n");
  const std::string version = item("VERSION") + nl + item("1") + item("2") + nl + nl;
  const struct {
    const char *name;
    std::string bytes;
    bool closed;
    VmdbResult result;
  } cases[] = {
      {"refused version", version + item("STATUS") + item("-28") + nl + nl + std::string(1, '\0'),
       false, VMDB_E_PIPE_BAD_VERSION},
      {"refused version, then gone",
       version + item("STATUS") + item("-28") + nl + nl + std::string(1, '\0'), true,
       VMDB_E_PIPE_BAD_VERSION},
      {"accepted", version + item("STATUS") + item("0") + nl + nl + std::string(1, '\0'), false, 0},
      {"peer gone", "", true, VMDB_E_PIPE_READ_FAILED},
  };
  VmdbTestPoll loop;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    VmdbDb *db = nullptr;
    ASSERT_EQ(Vmdb_AllocDb(&db), 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_TRUE(FdUtil_WriteAll(fds[1], c.bytes.data(), c.bytes.size(), nullptr, 5000));
    if (c.closed) {
      shutdown(fds[1], SHUT_WR);
    }
    VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(fds[0], TRUE), TRUE);
    char path[VMDB_MAX_PATH];
    EXPECT_EQ(VmdbCnx_CreateAnon(db, VMDB_CNX_MODE_SUB, pipe, loop.poll(), path), c.result);
    pipe->release(pipe);
    EXPECT_EQ(Vmdb_CountNodes(db, "/db/connection/", FALSE) > 0, c.result == 0);
    EXPECT_EQ(VmdbCnx_Destroy(db, nullptr), 0);
    loop.RunUntilIdle();
    EXPECT_EQ(Vmdb_CountNodes(db, "/db/connection/", FALSE), 0);
    close(fds[1]);
    Vmdb_FreeDb(db);
  }
}

// A subscriber connection of a fresh database to a raw publisher on a
// socketpair that this test drives; the handshake's answers are waiting.
class RawPeerCnx {
 public:
  RawPeerCnx() {
    const std::string hello = Msg(Item("VERSION") + Item("\n") + Item("1") + Item("2")) +
                              Msg(Item("STATUS") + Item("0"));
    EXPECT_EQ(Vmdb_AllocDb(&db), 0);
    EXPECT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
    VmdbTestUseWait(ctx, &loop);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_TRUE(FdUtil_WriteAll(fds[1], hello.data(), hello.size(), nullptr, 5000));
    VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(fds[0], TRUE), TRUE);
    EXPECT_EQ(VmdbCnx_Create(db, VMDB_CNX_MODE_SUB, pipe, loop.poll(), "tester", path), 0);
    pipe->release(pipe);
  }
  ~RawPeerCnx() {
    EXPECT_EQ(VmdbCnx_Destroy(db, nullptr), 0);
    loop.RunUntilIdle();
    if (fds[1] >= 0) {
      close(fds[1]);
    }
    Vmdb_FreeCtx(ctx);
    Vmdb_FreeDb(db);
  }

  // The items of one section closed and ended as a message.
  static std::string Msg(const std::string &items) {
    return items + Item("\n") + Item("\n") + std::string(1, '\0');
  }

  // Mounts "/vm/#1/" at "/rmtDb/#1/"; the peer answers once the subscription
  // arrived, and stays connected unless it hangs up after.
  VmdbResult Mount(const std::string &reply, bool hangUp = false) {
    std::thread peer([this, &reply, hangUp] {
      std::string got;
      char buf[4096];
      while (got.find("SUBSCRIBE") == std::string::npos && FdUtil_WaitReadable(fds[1], 10000)) {
        ssize_t n = read(fds[1], buf, sizeof buf);
        if (n <= 0) {
          return;
        }
        got.append(buf, (size_t)n);
      }
      FdUtil_WriteAll(fds[1], reply.data(), reply.size(), nullptr, 5000);
      if (hangUp) {
        shutdown(fds[1], SHUT_WR);
      }
    });
    VmdbResult r = VmdbMnt_Mount(ctx, path, "/vm/#1/", "/rmtDb/#1/", 10000);
    peer.join();
    return r;
  }

  bool Closed() {
    PoolRbTree t;
    VmdbTree(db, db->header->connections, &t);
    PoolRbTreeNode *n = PoolRbTree_Find(&t, path);
    return n != nullptr && ((VmdbCnx *)VmdbMem(db, (MemOffset)n->value))->pipe == nullptr;
  }

  int32 LastError() {
    int32 lastError = 0;
    Vmdb_GetInt(ctx, (std::string(path) + "lastError/").c_str(), &lastError);
    return lastError;
  }

  VmdbTestPoll loop;
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  int fds[2] = {-1, -1};
  char path[VMDB_MAX_PATH] = "";
};

// A mount whose reply is malformed or out of place leaves the stream out of
// step: the connection ends with the code, even while the peer stays
// connected; a refusal keeps it.
TEST(CnxMount, ABadReplyEndsTheConnection) {
  const struct {
    const char *name;
    std::string reply;
    bool hangUp;
    VmdbResult result;
    bool closes;
  } cases[] = {
      {"schema outside the mount", RawPeerCnx::Msg(Item("SCHEMA") + Item("/vm/#2/")), false,
       VMDB_E_BAD_PATH, true},
      {"section out of place",
       RawPeerCnx::Msg(Item("VERSION") + Item("\n") + Item("1") + Item("2")), false,
       VMDB_E_PIPE_BAD_TOKEN, true},
      {"refused", RawPeerCnx::Msg(Item("STATUS") + Item("-37")), false, VMDB_E_ACCESS_DENIED,
       false},
      // The refusal is still what the requester learns.
      {"refused, then gone", RawPeerCnx::Msg(Item("STATUS") + Item("-37")), true,
       VMDB_E_ACCESS_DENIED, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RawPeerCnx peer;
    EXPECT_EQ(peer.Mount(c.reply, c.hangUp), c.result);
    if (c.hangUp) {
      EXPECT_TRUE(VmdbTestRunUntil(&peer.loop, [&] { return peer.Closed(); }));
    }
    EXPECT_EQ(peer.Closed(), c.closes);
    if (!c.hangUp) {
      EXPECT_EQ(peer.LastError(), c.closes ? c.result : 0);
    }
  }
}

// An update the publisher sends just before it hangs up is applied before the
// connection reports the break.
TEST(CnxMount, TheLastUpdateBeforeAHangUpIsKept) {
  RawPeerCnx peer;
  // One record of a TUPLES section of "/vm/#1/", closed and ended.
  auto tuples = [](const char *name, const char *version, const char *value) {
    const std::string nl = Item("\n");
    return Item("TUPLES") + Item("/vm/#1/") + nl + Item("1") + Item("0") + Item(name) +
           Item(version) + Item(value) + nl + nl + std::string(1, '\0');
  };
  // The schema of the subtree and of its "name", as a publisher writes it.
  const std::string schema = Item("SCHEMA") + Item("/vm/#1/") + Item("\n") +
                             "1 01 00 1 11 00 0 0 0 1 01 \n1 01 05 name/1 71 14 none0 0 0 1 01 \n" +
                             Item("\n");
  std::string contents = schema + tuples("name/", "1", "alpha") + RawPeerCnx::Msg(Item("PUBLISH"));
  ASSERT_EQ(peer.Mount(contents), 0);
  EXPECT_EQ(VmdbTestRead(peer.ctx, "/rmtDb/#1/name/"), "alpha");
  std::string last = tuples("name/", "2", "last");
  ASSERT_TRUE(FdUtil_WriteAll(peer.fds[1], last.data(), last.size(), nullptr, 5000));
  close(peer.fds[1]);
  peer.fds[1] = -1;
  ASSERT_TRUE(VmdbTestRunUntil(&peer.loop, [&] { return peer.Closed(); }));
  EXPECT_EQ(VmdbTestRead(peer.ctx, "/rmtDb/#1/name/"), "last");
  EXPECT_LT(peer.LastError(), 0);
}

} // namespace
