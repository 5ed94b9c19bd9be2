// The flag words of the shared sub-schemas as a peer meets them: a publisher
// in a child process declares a request queue and a message list with the
// builders and serves them over a socketpair; this process subscribes, reads
// and writes through the mount.
#include <gtest/gtest.h>

#include <string>

#include "lib/vmdbschema/vmdbSchema.h"
#include "lib/vmdbschema/vmdbSchemaPeerTestInt.h"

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

// The publisher's tree with a request entry and a question.
bool PublishTree(VmdbDb *db, VmdbCtx *ctx, VmdbPoll *) {
  const VmdbSchemaBuilder builders[] = {PeerTree};
  if (VmdbSchema_Run(db, "/", builders, 1) != VMDB_S_OK) {
    return false;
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
    if (Vmdb_Set(ctx, v[0], v[1]) != VMDB_S_OK) {
      return false;
    }
  }
  return true;
}

class SchemaPeer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers_.Start(PublishTree)) << "publisher did not come up";
    d_ = &peers_.db();
    ASSERT_EQ(peers_.Mount(0, "/vm/#1/", "/rmtDb/#1/"), 0);
  }

  std::string Ask(const std::string &order) { return peers_.Ask(order); }

  VmdbSchemaPeers peers_;
  VmdbSchemaDb *d_ = nullptr;
};

TEST_F(SchemaPeer, UnreadableRequestValuesNeverReachThePeer) {
  const std::string st = "/rmtDb/#1/st/";
  EXPECT_EQ(d_->Get(st + "val/n/"), "3");
  EXPECT_EQ(d_->Get(st + "req/#1/val/n/"), "4");
  EXPECT_EQ(d_->Present(st + "val/key/"), 0);
  EXPECT_EQ(d_->Present(st + "req/#1/val/key/"), 0);
  EXPECT_EQ(d_->Get(st + "req/#1/val/key/"), "(unset)");

  // A later change at the publisher stays there; the one after it arrives.
  EXPECT_EQ(Ask("set /vm/#1/st/req/#1/val/key/ again"), "0");
  EXPECT_EQ(Ask("set /vm/#1/st/req/#1/val/n/ 8"), "0");
  EXPECT_TRUE(peers_.WaitFor(0, st + "req/#1/val/n/", "8"));
  EXPECT_EQ(d_->Present(st + "req/#1/val/key/"), 0);
  EXPECT_EQ(d_->Get(st + "req/#1/val/key/"), "(unset)");
}

TEST_F(SchemaPeer, PeersAnswerMessagesButCannotRewriteThem) {
  const std::string event = "/rmtDb/#1/msg/event/#1/";
  EXPECT_EQ(d_->Get(event + "text/"), "hello");
  EXPECT_EQ(d_->Set(event + "input/choice/", "1"), VMDB_S_OK);
  EXPECT_EQ(Ask("get /vm/#1/msg/event/#1/input/choice/"), "1");
  for (const char *field : {"text/", "type/"}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(d_->Set(event + field, "error"), VMDB_E_ACCESS_DENIED);
  }
  EXPECT_EQ(Ask("get /vm/#1/msg/event/#1/text/"), "hello");
  EXPECT_EQ(Ask("get /vm/#1/msg/event/#1/type/"), "question");
}

} // namespace
