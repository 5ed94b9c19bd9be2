// The query command module on one database, driven by contexts of this
// process: queries and their results, failing queries, one module per
// database, a slot whose connection is gone, and an answer that cannot be
// committed. Queries of peers over a connection are tested with the schemas
// (lib/vmdbschema).
#include "lib/vmdb/vmdbCmdMod.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/user/log.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace {

// A database with "/vm/#/" (cfgPath, name with a default, a key peers may not
// read) holding twelve elements, a context and a poll loop.
class CmdModTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Vmdb_AllocDb(&db_), VMDB_S_OK);
    ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), VMDB_S_OK);
    const struct {
      const char *path;
      VmdbSchemaType type;
      uint32 flags;
      const char *def;
    } schema[] = {
        {"/vm/", VMDB_SCHEMA_NODE, 1, nullptr},
        {"/vm/#/", VMDB_SCHEMA_NODE, 1, nullptr},
        {"/vm/#/cfgPath/", VMDB_SCHEMA_STR, 1, nullptr},
        {"/vm/#/name/", VMDB_SCHEMA_STR, 1, "unnamed"},
        {"/vm/#/key/", VMDB_SCHEMA_STR, 0, nullptr},
    };
    for (const auto &s : schema) {
      VmdbSchemaInfo info;
      memset(&info, 0, sizeof info);
      info.type = s.type;
      info.flags = s.flags;
      info.defaultValue = (char *)s.def;
      ASSERT_EQ(Vmdb_DeclareSchema(db_, s.path, &info), VMDB_S_OK) << s.path;
    }
    // The element ids are hexadecimal and the file names decimal: i = 10 sets "/vm/#a/cfgPath/" to
    // "/vms/10.rux". No "name" is written, so reading one gives the schema's default.
    for (int i = 1; i <= 12; i++) {
      char path[64];
      snprintf(path, sizeof path, "/vm/#%x/cfgPath/", i);
      ASSERT_EQ(Set(path, ("/vms/" + std::to_string(i) + ".rux").c_str()), VMDB_S_OK);
      snprintf(path, sizeof path, "/vm/#%x/key/", i);
      ASSERT_EQ(Set(path, "secret"), VMDB_S_OK);
    }
  }

  // The order matters: stopping the module still writes to the database through the module's own
  // context, so the database is freed last. A test that started no module, or stopped it itself,
  // leaves mod_ NULL, which the stop accepts.
  void TearDown() override {
    VmdbCmdMod_Exit(mod_);
    loop_.RunUntilIdle();
    Vmdb_FreeCtx(ctx_);
    Vmdb_FreeDb(db_);
  }

  VmdbResult Set(const std::string &path, const char *value) {
    return Vmdb_Set(ctx_, path.c_str(), value);
  }
  std::string Get(const std::string &path) { return VmdbTestRead(ctx_, path.c_str()); }

  // Files a query in a slot of the given id (a new one when empty) and runs
  // the loop; the slot's path.
  std::string Query(const char *searchPath, const char *filter,
                    const std::vector<std::pair<std::string, std::string>> &tuples,
                    const std::string &id = "") {
    std::string slot;
    // The operation and its inputs go into one commit, because the module reads the inputs as soon
    // as it sees the operation set. The checks are EXPECT, since ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_EQ(Vmdb_BeginTransaction(ctx_), VMDB_S_OK);
    if (id.empty()) {
      char elem[VMDB_MAX_PATH];
      EXPECT_EQ(Vmdb_NewArrayIndex(ctx_, "/db/info/cmd/##/", elem), VMDB_S_OK);
      slot = "/" + std::string(elem);
    } else {
      // A given id is used as it stands, so "##77_1" files the query under "/db/info/cmd/##77_1/"
      // and the module takes it for a peer's slot.
      slot = "/db/info/cmd/" + id + "/";
    }
    std::string in = slot + "op/query/in/";
    EXPECT_EQ(Set(slot + "op/", "query"), VMDB_S_OK); // the branch first, then its inputs
    // NULL leaves the input unwritten, which is not the same as writing an empty text.
    if (searchPath != nullptr) {
      EXPECT_EQ(Set(in + "searchPath/", searchPath), VMDB_S_OK);
    }
    if (filter != nullptr) {
      EXPECT_EQ(Set(in + "filter/", filter), VMDB_S_OK);
    }
    for (const auto &t : tuples) {
      EXPECT_EQ(Set(in + "tuplePath/" + t.first + "/", t.second.c_str()), VMDB_S_OK);
    }
    EXPECT_EQ(Vmdb_EndTransaction(ctx_, TRUE), VMDB_S_OK);
    // The module answers inline on this loop, so on return the slot has its status, or is already
    // removed if it counts as a peer's.
    loop_.RunUntilIdle();
    return slot;
  }

  // The call's result is not checked and n starts at 0, so a count of 0 says little alone; the
  // tests that expect 0 check the status too.
  int32 Matches(const std::string &slot) {
    int32 n = 0;
    Vmdb_GetArraySize(ctx_, (slot + "op/query/out/match/#").c_str(), &n);
    return n;
  }

  // A failing ASSERT here leaves only this helper, not the test that called it.
  void Start() {
    ASSERT_EQ(VmdbCmdMod_Init(ctx_, loop_.poll(), &mod_), VMDB_S_OK);
    EXPECT_EQ(Get("/db/info/cmdEnabled/"), "1");
  }

  VmdbTestPoll loop_;
  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
  VmdbCmdMod *mod_ = nullptr;
};

TEST_F(CmdModTest, QueriesAnswerEveryMatchWithItsTuples) {
  Start();
  std::string slot = Query("/vm/#", nullptr, {{"#1", "cfgPath"}, {"#2", "name"}});
  EXPECT_EQ(Get(slot + "status/"), "done");
  EXPECT_EQ(Matches(slot), 12);
  const std::string out = slot + "op/query/out/match/";
  // Matches are numbered in hex from 1 in the order found. With no filter that number equals the
  // element's id: i = 11 reads match "#b/", path "/vm/#b/" and "/vms/11.rux".
  for (int i = 1; i <= 12; i++) {
    char id[16];
    snprintf(id, sizeof id, "#%x/", i);
    SCOPED_TRACE(id);
    EXPECT_EQ(Get(out + id + "path/"), std::string("/vm/") + id);
    EXPECT_EQ(Get(out + id + "tupleValue/#1/"), "/vms/" + std::to_string(i) + ".rux");
    EXPECT_EQ(Get(out + id + "tupleValue/#2/"), "unnamed");
  }
  EXPECT_EQ(Get(out + "#a/path/"), "/vm/#a/") << "the tenth match";
  EXPECT_EQ(Get(slot + "op/query/in/searchPath/"), "/vm/#") << "a local slot stays";

  // Without tuple paths, only the paths; a filter narrows the matches; a slot
  // of this process reads what peers may not.
  slot = Query("/vm/#", nullptr, {});
  EXPECT_EQ(Matches(slot), 12);
  EXPECT_EQ(Get(slot + "op/query/out/match/#1/tupleValue/#1/"), "(unset)");
  EXPECT_EQ(Vmdb_CountNodes(db_, (slot + "op/query/out/match/#1/tupleValue/").c_str(), FALSE), 0);
  // The number counts matches, not elements, so element #7 alone becomes match #1. The id "#k"
  // shows that tuple ids are copied unchanged from "tuplePath" to "tupleValue".
  slot = Query("/vm/#", "$cfgPath = \"/vms/7.rux\"", {{"#k", "key"}});
  EXPECT_EQ(Get(slot + "status/"), "done");
  EXPECT_EQ(Matches(slot), 1);
  EXPECT_EQ(Get(slot + "op/query/out/match/#1/path/"), "/vm/#7/");
  EXPECT_EQ(Get(slot + "op/query/out/match/#1/tupleValue/#k/"), "secret");
}

TEST_F(CmdModTest, FailingQueriesEndInErrorWithoutMatches) {
  Start();
  struct Case {
    const char *name;
    const char *searchPath;
    const char *filter;
    const char *tuple;
  };
  // The last case fails latest: the search is valid and the first match's path is already written
  // when its tuple cannot be read. The count of 0 there depends on the module dropping the whole
  // transaction.
  const Case cases[] = {
      {"unparsable filter", "/vm/#", "$cfgPath = ", "cfgPath"},
      {"filter with a keyword", "/vm/#", "$cfgPath = 1 SELECT", "cfgPath"},
      {"no search path", nullptr, nullptr, "cfgPath"},
      {"not an array", "/vm/#/x/", nullptr, "cfgPath"},
      {"relative", "vm/#", nullptr, "cfgPath"},
      {"a query spliced in", "/vm/# WHERE $cfgPath = 1", nullptr, "cfgPath"},
      {"undeclared array", "/nothing/#", nullptr, "cfgPath"},
      {"undeclared tuple", "/vm/#", nullptr, "nothing"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string slot = Query(c.searchPath, c.filter, {{"#1", c.tuple}});
    EXPECT_EQ(Get(slot + "status/"), "error");
    int32 code = 0;
    // Two checks: the code could be read at all, and it is negative. Its exact value is left open
    // because the cases fail at different steps.
    EXPECT_GE(Vmdb_GetInt(ctx_, (slot + "status/error/errCode/").c_str(), &code), 0);
    EXPECT_LT(code, 0);
    EXPECT_EQ(Matches(slot), 0);
  }
}

TEST_F(CmdModTest, OneModulePerDatabaseAndAStopClearsTheFlag) {
  EXPECT_EQ(Get("/db/info/cmdEnabled/"), "0");
  Start();
  VmdbCmdMod *second = nullptr;
  EXPECT_EQ(VmdbCmdMod_Init(ctx_, loop_.poll(), &second), VMDB_E_EXISTS);
  EXPECT_EQ(second, nullptr);
  // The refused start drops its own transaction and context without touching the flag, which still
  // belongs to the first module.
  EXPECT_EQ(Get("/db/info/cmdEnabled/"), "1");
  std::string slot = Query("/vm/#", nullptr, {});
  EXPECT_EQ(Get(slot + "status/"), "done") << "the first still answers";
  EXPECT_EQ(Matches(slot), 12);

  VmdbCmdMod_Exit(mod_);
  // TearDown stops whatever mod_ holds, so a handle freed here must not stay in it.
  mod_ = nullptr;
  EXPECT_EQ(Get("/db/info/cmdEnabled/"), "0");
  slot = Query("/vm/#", nullptr, {});
  EXPECT_EQ(Get(slot + "status/"), "(unset)") << "nobody answers";
  Start();
  slot = Query("/vm/#", nullptr, {});
  EXPECT_EQ(Get(slot + "status/"), "done");
  VmdbCmdMod_Exit(nullptr);
}

TEST_F(CmdModTest, SlotOfAGoneConnectionRunsNothing) {
  Start();
  // The id of a slot that a connection tagged "#77" made.
  std::string slot = Query("/vm/#", nullptr, {{"#1", "cfgPath"}}, "##77_1");
  // The answer went out in its commit, and the slot then went from here.
  EXPECT_EQ(Vmdb_CountNodes(db_, slot.c_str(), FALSE), 0);

  // A peer's slot is gone once answered, so its status cannot be read afterwards. A second context
  // records the changes as they are delivered instead.
  struct Seen {
    std::vector<std::string> changes;
  } seen;
  VmdbCtx *watch = nullptr;
  ASSERT_EQ(Vmdb_AllocCtx(db_, &watch), VMDB_S_OK);
  // The unary plus turns the lambda, which captures nothing, into a plain function pointer that
  // can be cast to an integer.
  Vmdb_SetCtxParam(
      watch, VMDB_P_CALLBACK_FN, (UPtr) + [](void *data, void *, VmdbChange *c) {
        for (; c != nullptr; c = c->next) {
          ((Seen *)data)
              ->changes.push_back(std::to_string(c->action) + " " + c->path + "=" +
                                  (c->value != nullptr ? c->value : ""));
        }
      });
  Vmdb_SetCtxParam(watch, VMDB_P_CALLBACK_CTX, (UPtr)&seen);
  ASSERT_EQ(Vmdb_PollRegister(watch, loop_.poll()), VMDB_S_OK);
  // Registered after the first query, so only changes of the second one are expected in the
  // record.
  ASSERT_EQ(Vmdb_RegisterCallback(watch, "/db/info/cmd/", VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST,
                                  nullptr),
            VMDB_S_OK);
  // No connection made this slot, so looking up its user finds nothing and the query ends with the
  // access-denied code, -37, before any search.
  slot = Query("/vm/#", nullptr, {{"#1", "cfgPath"}}, "##78_1");
  std::string joined;
  for (const std::string &c : seen.changes) {
    joined += c + "\n";
  }
  EXPECT_NE(joined.find("1 " + slot + "status/=error\n"), std::string::npos) << joined;
  EXPECT_NE(joined.find("1 " + slot + "status/error/errCode/=-37\n"), std::string::npos) << joined;
  EXPECT_EQ(joined.find("out/match"), std::string::npos) << joined;
  // The watch holds the address of the local record and must go before it does.
  Vmdb_FreeCtx(watch);
}

// A policy that lets the module's user write everything but a "done".
struct NoDonePolicy {
  VmdbSecPolicy ops;
  NoDonePolicy() {
    memset(&ops, 0, sizeof ops);
    // Nothing is counted or freed here, so the policy object has to outlive the database that uses
    // it.
    ops.addRef = [](VmdbSecPolicy *p) { return p; };
    ops.release = [](VmdbSecPolicy *) {};
    ops.lock = [](VmdbSecPolicy *, Bool) {};
    ops.check = [](VmdbSecPolicy *, const char *user, const char *path, int op, const char *value,
                   uint32 *, uint32 *) -> VmdbResult {
      size_t n = strlen(path);
      // The length test keeps the pointer from starting before the path. "status/error/errCode/"
      // ends differently and the value "error" is not refused, so the module can still report a
      // failure.
      bool status = n >= 8 && strcmp(path + n - 8, "/status/") == 0;
      return user != nullptr && op == VMDB_ACTION_SET && status && value != nullptr &&
                     strcmp(value, "done") == 0
                 ? VMDB_E_ACCESS_DENIED
                 : VMDB_S_OK;
    };
  }
};

TEST_F(CmdModTest, AnAnswerThatCannotBeCommittedBecomesAnError) {
  // Static because TearDown still uses the database after the test body has returned.
  static NoDonePolicy policy;
  ASSERT_EQ(Vmdb_SetSecPolicy(db_, &policy.ops), VMDB_S_OK);
  VmdbCtx *host = nullptr;
  // The policy refuses only contexts that have a user. The module clones this one along with its
  // user, while ctx_ has none and files the query unhindered.
  ASSERT_EQ(Vmdb_AllocUserCtx(db_, "host", &host), VMDB_S_OK);
  ASSERT_EQ(VmdbCmdMod_Init(host, loop_.poll(), &mod_), VMDB_S_OK);
  Vmdb_FreeCtx(host); // the module keeps its own
  // The query itself succeeds, but its "done" is refused. The matches are dropped with that
  // transaction, and a second one writes "error" with the refusal's code. The slot is local, so it
  // stays to be read.
  std::string slot = Query("/vm/#", nullptr, {{"#1", "cfgPath"}});
  EXPECT_EQ(Get(slot + "status/"), "error");
  EXPECT_EQ(Get(slot + "status/error/errCode/"), "-37");
  EXPECT_EQ(Matches(slot), 0) << "the results went with the refused commit";
}

} // namespace
