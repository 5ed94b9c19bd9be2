// The database as a whole: its own "/db/" tree, change lists from peers and
// mounts, statistics, the failure hook, and the promise that freeing a database
// gives every byte of its memory back.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "lib/user/log.h"
#include "lib/vmdb/regionHeap.h"
#include "lib/vmdb/vmdbInt.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace {

// Exercises a database through text scripts, whose transcript is compared line by line, and
// through direct calls for what a script can't express. The tree tests read the built-in schema
// back, the peer tests install a hook table and a fake connection to drive change lists in and
// out, and the remaining tests look at statistics, the failure hook and memory. The memory test
// compares bytes in use before and after a database's life, counted by a heap check that must also
// find nothing broken.
uint64 PrivateBytesInUse() {
  RegionHeapStats stats;
  const char *broken = RegionHeap_Check(MemAllocator_PrivateRegion(), &stats);
  EXPECT_EQ(broken, nullptr);
  return stats.usedBytes;
}

// The script declares nothing, so each path that answers comes from the tree the database declares
// for itself.
TEST(VmdbDbTree, FreshDatabaseHoldsItsOwnTree) {
  VmdbScript s;
  EXPECT_EQ(Vmdb_CountNodes(s.db(), "/", FALSE), 0); // no values yet
  // A get prints its result code and value: 0 for a stored value, 1 for a default or a value seen
  // through a request's view of the state. Setting status to inProgress makes percentDone readable
  // with its default -1, while errCode, which lies in the branch not chosen, fails with -19.
  // "both" is no child of type, so that set fails with -11.
  EXPECT_EQ(s.Run(R"(
    get /db/info/cmdEnabled
    get /rmtDb/#1/info/cmdEnabled/
    set /db/info/cmd/##1/status/ inProgress
    get /db/info/cmd/##1/status/inProgress/percentDone/
    get /db/info/cmd/##1/status/error/errCode/
    set /db/connection/#1/type/ both
    set /db/connection/#1/type/ sub
    get /db/connection/#1/lastError/
    set /db/connection/#1/type/sub/mountState/val/path/#1/local/ /vm/
    get /db/connection/#1/type/sub/mountState/val/path/#1/doUnset/
    get /db/connection/#1/type/sub/mountState/req/#7/val/path/#1/local/
    set /db/connection/#1/type/sub/mountState/new/ /db/connection/#1/type/sub/mountState/req/#7/
    get /db/connection/#1/type/sub/mountState/new/
    get /db/connection/#1/type/sub/mountState/new/val/path/#1/local/
    set /db/connection/#1/rmtDb/ /rmtDb/#2/
    set /rmtDb/#2/info/cmdEnabled/ 1
    get /db/connection/#1/rmtDb/info/cmdEnabled/
  )"),
            "get /db/info/cmdEnabled => 1 \"0\"\n"
            "get /rmtDb/#1/info/cmdEnabled/ => 1 \"0\"\n"
            "set /db/info/cmd/##1/status/ inProgress => 0\n"
            "get /db/info/cmd/##1/status/inProgress/percentDone/ => 1 \"-1\"\n"
            "get /db/info/cmd/##1/status/error/errCode/ => -19\n"
            "set /db/connection/#1/type/ both => -11\n"
            "set /db/connection/#1/type/ sub => 0\n"
            "get /db/connection/#1/lastError/ => 1 \"0\"\n"
            "set /db/connection/#1/type/sub/mountState/val/path/#1/local/ /vm/ => 0\n"
            "get /db/connection/#1/type/sub/mountState/val/path/#1/doUnset/ => 1 \"1\"\n"
            "get /db/connection/#1/type/sub/mountState/req/#7/val/path/#1/local/ => 1 \"/vm/\"\n"
            "set /db/connection/#1/type/sub/mountState/new/ "
            "/db/connection/#1/type/sub/mountState/req/#7/ => 0\n"
            "get /db/connection/#1/type/sub/mountState/new/ => 0 "
            "\"/db/connection/#1/type/sub/mountState/req/#7/\"\n"
            "get /db/connection/#1/type/sub/mountState/new/val/path/#1/local/ => 1 \"/vm/\"\n"
            "set /db/connection/#1/rmtDb/ /rmtDb/#2/ => 0\n"
            "set /rmtDb/#2/info/cmdEnabled/ 1 => 0\n"
            "get /db/connection/#1/rmtDb/info/cmdEnabled/ => 0 \"1\"\n");
  // "new" is kept relative to itself.
  VmdbTuple *t = VmdbDbFindTuple(s.db(), "/db/connection/#1/type/sub/mountState/new/");
  // Must be an assert, because the next line reads through the pointer.
  ASSERT_NE(t, nullptr);
  // Seen from mountState/new/, ".." climbs to mountState, so "../req/#7/" names the same request
  // that the get above printed as an absolute path.
  EXPECT_STREQ(VmdbText(s.db(), t->value), "../req/#7/");
  // The publisher side keeps only "present" and "local" per mount.
  EXPECT_TRUE(Vmdb_SchemaHasPath(s.db(), "/db/connection/#/type/pub/mountState/val/path/#/local/"));
  // The declaration adds "remote" and "doUnset" only for the subscriber side, so this path must be
  // absent rather than merely unset.
  EXPECT_FALSE(
      Vmdb_SchemaHasPath(s.db(), "/db/connection/#/type/pub/mountState/val/path/#/remote/"));
  // The deepest path of the query command; one Enter or Leave too many in the declaration would
  // move it elsewhere.
  EXPECT_TRUE(Vmdb_SchemaHasPath(s.db(), "/db/info/cmd/##/op/query/out/match/#/tupleValue/#/"));
}

// Every node of the database's own tree, with its type, default and flags.
TEST(VmdbDbTree, DeclaredNodesTypesDefaultsAndFlags) {
  // Only schema is read here, so no value has to be set first.
  VmdbScript s;
  struct Case {
    // A std::string, since most paths are joined from the prefixes below and the temporaries must
    // outlive the table's construction.
    std::string path;
    VmdbSchemaType type;
    const char *def; // NULL for none
    // 1 is the declaration's kRead, 7 its kAll, which adds set and unset.
    uint32 flags;
  };
  const std::string sub = "/db/connection/#/type/sub/mountState/";
  const std::string pub = "/db/connection/#/type/pub/mountState/";
  const std::string cmd = "/db/info/cmd/##/";
  const std::string rcmd = "/rmtDb/#/info/cmd/##/";
  std::vector<Case> cases = {
      {"/db/", VMDB_SCHEMA_NODE, NULL, 1},
      {"/db/connection/#/", VMDB_SCHEMA_NODE, NULL, 1},
      {"/db/connection/#/lastError/", VMDB_SCHEMA_INT, "0", 1},
      {"/db/connection/#/tag/", VMDB_SCHEMA_STR, NULL, 1},
      {"/db/connection/#/user/", VMDB_SCHEMA_STR, NULL, 1},
      {"/db/connection/#/rmtDb/", VMDB_SCHEMA_XREF, NULL, 1},
      {"/db/connection/#/type/", VMDB_SCHEMA_ONEOF, NULL, 1},
      {"/db/info/cmdEnabled/", VMDB_SCHEMA_BOOL, "0", 1},
      {"/db/info/cmd/", VMDB_SCHEMA_NODE, NULL, 1},
      {"/rmtDb/#/", VMDB_SCHEMA_NODE, NULL, 1},
      {"/rmtDb/#/info/cmdEnabled/", VMDB_SCHEMA_BOOL, "0", 1},
  };
  // Both roles run the same declaration helper, so the common nodes are checked once under each
  // prefix.
  for (const std::string &m : {sub, pub}) {
    cases.push_back({m + "val/path/#/present/", VMDB_SCHEMA_BOOL, "1", 1});
    cases.push_back({m + "val/path/#/local/", VMDB_SCHEMA_STR, NULL, 1});
    cases.push_back({m + "req/#/status/", VMDB_SCHEMA_ONEOF, NULL, 1});
    cases.push_back({m + "req/#/status/done/", VMDB_SCHEMA_NODE, NULL, 1});
    cases.push_back({m + "req/#/status/error/", VMDB_SCHEMA_INT, "0", 1});
    cases.push_back({m + "new/", VMDB_SCHEMA_XREF, NULL, 1});
  }
  // The two nodes that exist for subscribers alone.
  cases.push_back({sub + "val/path/#/remote/", VMDB_SCHEMA_STR, NULL, 1});
  cases.push_back({sub + "val/path/#/doUnset/", VMDB_SCHEMA_BOOL, "1", 1});
  // The info subtree is declared twice, below /db/ and below each /rmtDb/#/, and has to be the
  // same in both places.
  for (const std::string &c : {cmd, rcmd}) {
    cases.push_back({c, VMDB_SCHEMA_NODE, NULL, 7});
    cases.push_back({c + "op/", VMDB_SCHEMA_ONEOF, NULL, 7});
    cases.push_back({c + "op/query/in/searchPath/", VMDB_SCHEMA_STR, NULL, 7});
    cases.push_back({c + "op/query/in/filter/", VMDB_SCHEMA_STR, NULL, 7});
    cases.push_back({c + "op/query/in/tuplePath/#/", VMDB_SCHEMA_STR, NULL, 7});
    cases.push_back({c + "op/query/out/match/#/path/", VMDB_SCHEMA_STR, NULL, 7});
    cases.push_back({c + "op/query/out/match/#/tupleValue/#/", VMDB_SCHEMA_STR, NULL, 7});
    // Flags are given per node: the command element has 7, yet "user" and "status" beneath it have
    // 1. That difference is what stops a publisher peer from writing them.
    cases.push_back({c + "user/", VMDB_SCHEMA_STR, NULL, 1});
    cases.push_back({c + "status/", VMDB_SCHEMA_ONEOF, NULL, 1});
    cases.push_back({c + "status/done/", VMDB_SCHEMA_NODE, NULL, 1});
    cases.push_back({c + "status/inProgress/percentDone/", VMDB_SCHEMA_INT, "-1", 1});
    cases.push_back({c + "status/error/errCode/", VMDB_SCHEMA_INT, "-1", 1});
    cases.push_back({c + "status/error/errMsg/", VMDB_SCHEMA_STR, NULL, 1});
  }
  for (const Case &c : cases) {
    // Names the path in a failure message, as the checks below are shared by all cases.
    SCOPED_TRACE(c.path);
    VmdbSchemaInfo info;
    // Without a filled info the following checks mean nothing, so a failed lookup ends the test
    // here and the later cases are not tried.
    ASSERT_EQ(Vmdb_GetSchema(s.db(), c.path.c_str(), &info), VMDB_S_OK);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.flags, c.flags);
    if (c.def == NULL) {
      // NULL and an empty string both count as "no default". The message is streamed only on
      // failure, when the pointer can't be NULL.
      EXPECT_TRUE(info.defaultValue == NULL || info.defaultValue[0] == '\0') << info.defaultValue;
    } else {
      EXPECT_STREQ(info.defaultValue, c.def);
    }
    // Has to follow the last look at defaultValue, which belongs to the info being freed.
    Vmdb_FreeSchemaInfo(s.db(), &info);
  }
}

// A stand-in connection: a peer in the publisher role, optionally serving a
// mount, that records what it was handed.
struct FakeCnx {
  // Read by the second hook on each call, so a test can change the peer's role halfway through.
  bool publisher = true;
  // Counts the lists handed over, which also lets a test prove that nothing was sent.
  int updates = 0;
  std::string mountPath;
  std::string changes; // "ACTION PATH; " per change of the last list, in its order
};

// Undoes the cast with which the tests pass a FakeCnx as a VmdbCnx. The hooks may therefore be
// given only pointers that started out as a FakeCnx.
FakeCnx *Fake(VmdbCnx *c) {
  return reinterpret_cast<FakeCnx *>(c);
}

// The entries are positional and must keep the order of the members of VmdbCnxHooks. The second
// answers from the fake's role, the sixth records the list it is given, and the NULL entries
// provide no function.
const VmdbCnxHooks kFakeHooks = {
    [](VmdbCnx *) -> Bool { return TRUE; },
    [](VmdbCnx *c) -> Bool { return Fake(c)->publisher; },
    [](VmdbCnx *) -> Bool { return FALSE; },
    [](VmdbCnx *) {},
    [](VmdbCnx *, VmdbDb *) {},
    [](VmdbCnx *c, VmdbDb *, const char *mountPath, VmdbChange *list, VmdbCtxRecord *,
       Bool) -> VmdbResult {
      Fake(c)->updates++;
      Fake(c)->mountPath = mountPath;
      // Cleared first, so the text describes the latest list only, while the update count keeps
      // growing.
      Fake(c)->changes.clear();
      // Follows the list as linked, which lets a test check the order of the changes and not just
      // their presence.
      for (VmdbChange *x = list; x != NULL; x = x->next) {
        Fake(c)->changes += std::to_string(x->action) + " " + x->path + "; ";
      }
      // Reports success without storing anything, so a value kept locally stays as it was before
      // the mount.
      return VMDB_S_OK;
    },
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
};

class VmdbPeerTest : public testing::Test {
 protected:
  // The hook table is a global pointer; TearDown resets it so that later tests don't run with the
  // fake's hooks.
  void SetUp() override { vmdbCnxHooks = &kFakeHooks; }
  void TearDown() override { vmdbCnxHooks = NULL; }

  // Applies a single set in the main context as if the peer cnx had sent it. The list still
  // belongs to this helper afterwards, so it is freed whether the change was accepted or refused.
  VmdbResult Apply(VmdbCnx *cnx, const char *path, const char *value) {
    VmdbChange *c = VmdbChangeNew(s.db(), VMDB_ACTION_SET, path, value, TRUE);
    c->seq = 1;
    VmdbResult r = VmdbDbApplyChanges(s.db(), c, s.ctx("main"), cnx, FALSE, NULL);
    VmdbChangeFreeList(s.db(), c, TRUE);
    return r;
  }

  // Built before SetUp and destroyed after TearDown, so the database is created and freed with no
  // hooks installed.
  VmdbScript s;
};

// Below a command, "op" is declared with set permission and "status" without it. The same peer
// thus gets 0 for the first and an access error for the second.
TEST_F(VmdbPeerTest, PublisherPeersRespectFieldProtection) {
  FakeCnx peer;
  VmdbCnx *cnx = reinterpret_cast<VmdbCnx *>(&peer);
  EXPECT_EQ(Apply(cnx, "/db/info/cmd/##1/op/", "query"), 0);
  EXPECT_EQ(Apply(cnx, "/db/info/cmd/##1/op/query/in/filter/", "x = 1"), 0);
  // Lets the warning reach stderr while it is captured; the setting is global, so it is put back
  // once the text has been taken.
  Warning_SetLogOnly(FALSE);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Apply(cnx, "/db/info/cmd/##1/status/", "done"), VMDB_E_ACCESS_DENIED);
  std::string err = testing::internal::GetCapturedStderr();
  Warning_SetLogOnly(TRUE);
  EXPECT_EQ(err, "Attempt to violate field protection bit: /db/info/cmd/##1/status/\n");
  peer.publisher = false; // a subscriber's own lists pass
  EXPECT_EQ(Apply(cnx, "/db/info/cmd/##2/status/", "done"), 0);
}

// Writes below a mounted path go to the connection in the mount table, and one transaction can't
// span a mount and the local tree.
TEST_F(VmdbPeerTest, MountedPathsGoToTheirConnection) {
  // Values stored before the mount give the unsets below something to remove.
  s.Run("set /rmtDb/#1/info/cmdEnabled/ 1\nset /rmtDb/#1/info/cmd/##2/user/ u\n");
  // The mount table holds the offset of a record in the database memory.
  FakeCnx &remote = *new (VmdbAlloc(s.db(), sizeof(FakeCnx))) FakeCnx;
  PoolRbTree mounts;
  VmdbTree(s.db(), s.db()->header->mounts, &mounts);
  PoolRbTree_Insert(&mounts, "/rmtDb/#1/", VmdbOffset(s.db(), &remote));
  // Outside a transaction the set forms a list of its own and is handed over at once, hence one
  // update.
  EXPECT_EQ(s.Run("set /rmtDb/#1/info/cmdEnabled/ 1\n"), "set /rmtDb/#1/info/cmdEnabled/ 1 => 0\n");
  EXPECT_EQ(remote.updates, 1);
  EXPECT_EQ(remote.mountPath, "/rmtDb/#1/");
  EXPECT_EQ(VmdbDbFindTuple(s.db(), "/rmtDb/#1/info/cmdEnabled/")->version, 1u); // served there

  // A commit's list goes out as plain unsets, element unsets, then sets, each
  // group in path order.
  EXPECT_EQ(s.Run(R"(
    begin
    set /rmtDb/#1/info/cmd/##1/user/ bob
    unset /rmtDb/#1/info/cmd/##2/
    unset /rmtDb/#1/info/cmdEnabled/
    commit
  )"),
            "begin => 0\n"
            "set /rmtDb/#1/info/cmd/##1/user/ bob => 0\n"
            "unset /rmtDb/#1/info/cmd/##2/ => 0\n"
            "unset /rmtDb/#1/info/cmdEnabled/ => 0\n"
            "commit => 0\n");
  // Three operations but a single further update: the commit hands over the whole transaction as
  // one list.
  EXPECT_EQ(remote.updates, 2);
  // Action 2 is unset and 1 is set. Unsetting ##2 yields an unset for its stored "user" as well as
  // one for the element itself. "cmd/##2/user/" comes before "cmdEnabled/" because '/' (47) sorts
  // below 'E' (69), and the set goes last although the script made it first.
  EXPECT_EQ(remote.changes, "2 /rmtDb/#1/info/cmd/##2/user/; 2 /rmtDb/#1/info/cmdEnabled/; "
                            "2 /rmtDb/#1/info/cmd/##2/; 1 /rmtDb/#1/info/cmd/##1/user/; ");

  Warning_SetLogOnly(FALSE);
  testing::internal::CaptureStderr();
  // Both sets are legal alone; together they touch a mounted and a local path, so it is the commit
  // that fails.
  std::string out = s.Run(R"(
    begin
    set /rmtDb/#1/info/cmdEnabled/ 0
    set /db/info/cmdEnabled/ 1
    commit
  )");
  std::string err = testing::internal::GetCapturedStderr();
  Warning_SetLogOnly(TRUE);
  EXPECT_NE(out.find("commit => -30"), std::string::npos) << out;
  EXPECT_EQ(err,
            "Distributed commit between /db/info/cmdEnabled/ and /rmtDb/#1/info/cmdEnabled/\n");
  // Still 2, so the refused commit sent nothing, not even its mounted half.
  EXPECT_EQ(remote.updates, 2);
  // The entry goes first so that the table doesn't point at a freed record. The destructor then
  // releases what the strings hold, and VmdbFree gives back the block itself.
  PoolRbTree_Clear(&mounts);
  remote.~FakeCnx();
  VmdbFree(s.db(), &remote);
}

TEST(VmdbDb, StatsFailureHookAndDebugLevel) {
  VmdbScript s;
  // W registers before the set, so its callback on /a/ sees one update from /a/b/.
  s.Run("decl /a/ node\ndecl /a/b/ str\nctx W\nW: register /a/ sl w\nset /a/b/ 1\n");
  Vmdb_SetCtxParam(s.ctx("W"), VMDB_P_NAME, (UPtr) "watcher");
  Warning_SetLogOnly(FALSE);
  testing::internal::CaptureStderr();
  Vmdb_DumpStats(s.db(), FALSE);
  std::string err = testing::internal::GetCapturedStderr();
  Warning_SetLogOnly(TRUE);
  EXPECT_NE(err.find("Vmdb tuples=1 schema="), std::string::npos) << err;
  // The three xrefs are declared by the database itself: "rmtDb" of a connection, and "new" in the
  // mount state of each of the two roles.
  EXPECT_NE(err.find(" xrefs=3 subs=0 cnxs=0\n"), std::string::npos) << err;
  EXPECT_NE(err.find("stmts=0        name=watcher\n   updates=1        path=/a/\n"),
            std::string::npos)
      << err;
  // A context that was given no name is printed this way.
  EXPECT_NE(err.find("name=(null)\n"), std::string::npos) << err;

  Warning_SetLogOnly(FALSE);
  testing::internal::CaptureStderr();
  Cbtree_Dump(s.db());
  err = testing::internal::GetCapturedStderr();
  Warning_SetLogOnly(TRUE);
  // Position 0 means the dump has to start with this text. The match stops at "0x" because the
  // address after it changes from run to run.
  EXPECT_EQ(err.find("(0) \n  a(1)  [ /a/,0x"), 0u) << err;
  EXPECT_NE(err.find("Size = 2\n"), std::string::npos) << err;

  // Static, so the lambda can count without a capture; reset on the next line because it keeps its
  // value if the test is repeated in one process.
  static int hookCalls;
  hookCalls = 0;
  Vmdb_SetFailureHook(s.db(), [] { hookCalls++; });
  s.Run("get /nowhere/\n");
  EXPECT_EQ(hookCalls, 0); // debug level 0
  Vmdb_SetDebugLevel(s.db(), 2);
  s.Run("get /nowhere/\nset /nowhere/ 1\n");
  // One call for the failed get and one for the failed set.
  EXPECT_EQ(hookCalls, 2);
  Vmdb_SetCommitMode(s.db(), 0);
  EXPECT_EQ(Vmdb_GetCommitMode(s.db()), 0u);
  // An ordinary set and get must still work after the commit mode was changed to 0.
  EXPECT_EQ(s.Run("set /a/b/ copying\nget /a/b/\n"),
            "set /a/b/ copying => 0\nget /a/b/ => 0 \"copying\"\n");
}

// The script leaves callbacks, two contexts, an unset element and an open transaction behind on
// purpose, so that freeing the database has to release them all.
TEST(VmdbDb, FreeingGivesAllMemoryBack) {
  // A baseline rather than zero, since the region is shared and may already hold other blocks.
  uint64 before = PrivateBytesInUse();
  {
    // The inner scope destroys the script and its database before the final count.
    VmdbScript s;
    s.Run(R"(
      decl /vm/ node
      decl /vm/#/ node
      decl /vm/#/name/ str
      ctx W
      W: register /vm/#/ slf bye
      W: register /vm/ sl all
      ctx X
      X: register / s root
      X: begin
      X: get /vm/#9/name/
      set /vm/#1/name/ a
      set /vm/#2/name/ b
      run
      unset /vm/#2/
    )");
    // Keeps the test from passing for nothing: it shows that the database's memory is counted in
    // this region.
    EXPECT_GT(PrivateBytesInUse(), before);
  }
  EXPECT_EQ(PrivateBytesInUse(), before);
}

} // namespace
