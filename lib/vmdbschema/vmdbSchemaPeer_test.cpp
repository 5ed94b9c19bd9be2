// The flag words of the shared sub-schemas as a peer meets them: a publisher
// in a child process declares a request queue and a message list with the
// builders and serves them over a socketpair; this process subscribes, reads
// and writes through the mount.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "lib/ssl/ssl.h"
#include "lib/testing/testChild.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdbcnx/vmdbCnxTestInt.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"
#include "lib/vmdbschema/vmdbSchema.h"
#include "lib/vmdbschema/vmdbSchemaTestInt.h"

namespace {

const VmdbSchemaRow stateValueRows[] = {
    VMDB_ROW("val", NODE, VMDB_INH, NULL),
    VMDB_ROW("val/n", INT, VMDB_INH, "0"),
    VMDB_ROW("val/key", STR, 0, NULL),
};
const VmdbSchemaTable stateValueTable = VMDB_SCHEMA_TABLE(stateValueRows, VMDB_INH);

// "/vm/#/st/" with its value and request queue, "/vm/#/msg/" a message list;
// all published with the word 1.
void PeerTree(VmdbDeclCtx *ctx) {
  VMDB_DECL_NODE(ctx, "vm", VMDB_SCHEMA_NODE, NULL);
  VMDB_DECL_ENTER(ctx);
  VMDB_DECL_NODE(ctx, "#", VMDB_SCHEMA_NODE, NULL);
  VMDB_DECL_ENTER(ctx);
  VMDB_DECL_NODE(ctx, "st", VMDB_SCHEMA_NODE, NULL);
  VMDB_DECL_ENTER(ctx);
  VmdbSchema_RunTable(ctx, &stateValueTable);
  VmdbSchema_DeclReqQueue(ctx);
  VMDB_DECL_LEAVE(ctx);
  VMDB_DECL_NODE(ctx, "msg", VMDB_SCHEMA_NODE, NULL);
  VMDB_DECL_ENTER(ctx);
  VmdbSchema_DeclMsg(ctx);
  VMDB_DECL_LEAVE(ctx);
  VMDB_DECL_LEAVE(ctx);
  VMDB_DECL_LEAVE(ctx);
}

struct Publisher {
  VmdbTestPoll poll;
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  int report = -1;
  int orders = -1;
  bool quit = false;
};

Publisher *gPublisher = nullptr;

// Orders: "get PATH", "set PATH VALUE", "quit"; each answered "= ANSWER".
void PublisherOrder(UPtr) {
  Publisher *p = gPublisher;
  std::string line;
  if (!testChild::ReadLine(p->orders, &line, 1000)) {
    p->quit = true;
    return;
  }
  std::istringstream in(line);
  std::string cmd, path, value;
  in >> cmd >> path;
  std::getline(in >> std::ws, value);
  std::string answer;
  if (cmd == "get") {
    char *v = nullptr;
    VmdbResult r = Vmdb_AllocGet(p->ctx, nullptr, path.c_str(), &v);
    answer = r < 0 ? "(error)" : v != nullptr ? v : "(unset)";
    free(v);
  } else if (cmd == "set") {
    answer = std::to_string(Vmdb_Set(p->ctx, path.c_str(), value.c_str()));
  } else {
    p->quit = true;
    answer = "bye";
  }
  testChild::Report(p->report, "= " + answer);
}

int ServePublisher(int fd, int report, int orders) {
  Publisher p;
  gPublisher = &p;
  p.report = report;
  p.orders = orders;
  if (Vmdb_AllocDb(&p.db) != VMDB_S_OK || Vmdb_AllocCtx(p.db, &p.ctx) != VMDB_S_OK) {
    return 1;
  }
  const VmdbSchemaBuilder builders[] = {PeerTree};
  if (VmdbSchema_Run(p.db, "/", builders, 1) != VMDB_S_OK) {
    return 2;
  }
  const char *values[][2] = {
      {"/vm/#1/st/val/n/", "3"},
      {"/vm/#1/st/val/key/", "valKey"},
      {"/vm/#1/st/req/#1/val/n/", "4"},
      {"/vm/#1/st/req/#1/val/key/", "reqKey"},
      {"/vm/#1/msg/event/#1/type/", "question"},
      {"/vm/#1/msg/event/#1/text/", "hello"},
  };
  for (const auto &v : values) {
    if (Vmdb_Set(p.ctx, v[0], v[1]) != VMDB_S_OK) {
      return 3;
    }
  }
  VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(fd, TRUE), TRUE);
  char cnx[VMDB_MAX_PATH];
  if (VmdbCnx_Create(p.db, VMDB_CNX_MODE_PUB, pipe, p.poll.poll(), "peer", cnx) != VMDB_S_OK) {
    return 4;
  }
  pipe->release(pipe);
  p.poll.poll()->addCallback(p.poll.poll(), VMDB_POLL_READ, &PublisherOrder, 0, orders);
  testChild::Report(report, "ready");
  while (!p.quit) {
    p.poll.RunOnce(10000);
  }
  VmdbCnx_Destroy(p.db, nullptr);
  p.poll.RunUntilIdle();
  Vmdb_FreeCtx(p.ctx);
  Vmdb_FreeDb(p.db);
  return 0;
}

class SchemaPeer : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    child_ = testChild::Child::Start([fds](int report, int orders) {
      close(fds[1]);
      return ServePublisher(fds[0], report, orders);
    });
    close(fds[0]);
    ASSERT_GT(child_.pid, 0);
    std::string line;
    ASSERT_TRUE(child_.ReadLine(&line)) << "publisher did not come up";
    ASSERT_EQ(line, "ready");
    VmdbTestUseWait(d_.ctx(), &loop_);
    VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(fds[1], TRUE), TRUE);
    ASSERT_EQ(VmdbCnx_Create(d_.db(), VMDB_CNX_MODE_SUB, pipe, loop_.poll(), "tester", cnx_), 0);
    pipe->release(pipe);
    ASSERT_EQ(VmdbMnt_Mount(d_.ctx(), cnx_, "/vm/#1/", "/rmtDb/#1/", 10000), 0);
  }

  void TearDown() override {
    VmdbCnx_Destroy(d_.db(), nullptr);
    loop_.RunUntilIdle();
    if (child_.pid > 0) {
      Ask("quit");
      EXPECT_EQ(child_.Finish(10000), 0);
    }
  }

  std::string Ask(const std::string &order) {
    std::string line = order + "\n";
    if (write(child_.toChild, line.data(), line.size()) != (ssize_t)line.size()) {
      return "(no answer)";
    }
    while (child_.ReadLine(&line)) {
      if (line.compare(0, 2, "= ") == 0) {
        return line.substr(2);
      }
    }
    return "(no answer)";
  }

  VmdbSchemaDb d_;
  VmdbTestPoll loop_;
  testChild::Child child_;
  char cnx_[VMDB_MAX_PATH] = "";
};

TEST_F(SchemaPeer, UnreadableRequestValuesNeverReachThePeer) {
  const std::string st = "/rmtDb/#1/st/";
  EXPECT_EQ(d_.Get(st + "val/n/"), "3");
  EXPECT_EQ(d_.Get(st + "req/#1/val/n/"), "4");
  EXPECT_EQ(d_.Present(st + "val/key/"), 0);
  EXPECT_EQ(d_.Present(st + "req/#1/val/key/"), 0);
  EXPECT_EQ(d_.Get(st + "req/#1/val/key/"), "(unset)");

  // A later change at the publisher stays there; the one after it arrives.
  EXPECT_EQ(Ask("set /vm/#1/st/req/#1/val/key/ again"), "0");
  EXPECT_EQ(Ask("set /vm/#1/st/req/#1/val/n/ 8"), "0");
  EXPECT_TRUE(VmdbTestRunUntil(&loop_, [&] { return d_.Get(st + "req/#1/val/n/") == "8"; }));
  EXPECT_EQ(d_.Present(st + "req/#1/val/key/"), 0);
  EXPECT_EQ(d_.Get(st + "req/#1/val/key/"), "(unset)");
}

TEST_F(SchemaPeer, PeersAnswerMessagesButCannotRewriteThem) {
  const std::string event = "/rmtDb/#1/msg/event/#1/";
  EXPECT_EQ(d_.Get(event + "text/"), "hello");
  EXPECT_EQ(d_.Set(event + "input/choice/", "1"), VMDB_S_OK);
  EXPECT_EQ(Ask("get /vm/#1/msg/event/#1/input/choice/"), "1");
  for (const char *field : {"text/", "type/"}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(d_.Set(event + field, "error"), VMDB_E_ACCESS_DENIED);
  }
  EXPECT_EQ(Ask("get /vm/#1/msg/event/#1/text/"), "hello");
  EXPECT_EQ(Ask("get /vm/#1/msg/event/#1/type/"), "question");
}

} // namespace
