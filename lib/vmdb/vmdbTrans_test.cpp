// Transactions and commits: begin/end rules, the version check between
// contexts with its warnings (secrets masked), schema checks of change lists,
// and the security policy's place in the lock order.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "lib/user/log.h"
#include "lib/vmdb/vmdbInt.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace {

// Drives transactions mostly through scripts whose transcript gives the numeric result of each
// command, and compares transcript and warnings word for word. The fixture declares this schema
// and a second context B; lines that start with "B:" run there while the main context has its
// transaction open, which places each conflict at a fixed point. The last test on the fixture
// builds change lists by hand, and the policy test installs callbacks that record what the
// database does with them.
const char kSchema[] = R"(
  decl /v/ node
  decl /v/x/ str
  decl /v/y/ str
  decl /v/password/ str
  decl /v/hidden/ str 0
  decl /v/n/ int
  decl /v/arr/ node
  decl /v/arr/#/ node
  decl /v/arr/#/x/ str
  decl /v/arr/#/locked/ str
)";

class VmdbTransTest : public testing::Test {
 protected:
  void SetUp() override {
    // A negative result shows in the transcript as "=> -", so this one search proves that no
    // declaration failed.
    ASSERT_EQ(s.Run(kSchema).find("=> -"), std::string::npos);
    s.Run("ctx B\n");
  }

  // Runs a script and returns its transcript and the warnings it wrote.
  std::string RunCapturing(const std::string &script, std::string *warnings) {
    // Warnings have to reach stderr for the capture to see them; the setting is put back
    // afterwards so that other scripts stay quiet.
    Warning_SetLogOnly(FALSE);
    testing::internal::CaptureStderr();
    std::string out = s.Run(script);
    *warnings = testing::internal::GetCapturedStderr();
    Warning_SetLogOnly(TRUE);
    return out;
  }

  VmdbScript s;
};

// Outside a transaction a commit gives -24 but a drop only 1 (VMDB_S_FALSE). The second begin is
// refused with -21 and leaves the first one open, which is why the commit after it still succeeds.
TEST_F(VmdbTransTest, BeginAndEndRules) {
  EXPECT_EQ(s.Run(R"(
    commit
    drop
    begin
    begin
    get /v/x/
    commit
    begin
    set /v/x/ dropped
    drop
    get /v/x/
  )"),
            "commit => -24\n"
            "drop => 1\n"
            "begin => 0\n"
            "begin => -21\n"
            "get /v/x/ => 1 (none)\n"
            "commit => 0\n"
            "begin => 0\n"
            "set /v/x/ dropped => 0\n"
            "drop => 0\n"
            "get /v/x/ => 1 (none)\n");
  EXPECT_TRUE(Vmdb_NotInTransaction(s.ctx("main")));
}

// The set of /v/y/ is what makes the commit check anything, since a transaction of reads alone
// succeeds; the last commit shows that. /v/y/ keeps "before" because one stale path refuses the
// whole list.
TEST_F(VmdbTransTest, StaleReadFailsTheCommit) {
  std::string warnings;
  EXPECT_EQ(RunCapturing(R"(
    set /v/x/ old
    set /v/y/ before
    begin
    get /v/x/
    B: set /v/x/ new
    set /v/y/ after
    commit
    get /v/y/
    begin
    get /v/x/
    commit
  )",
                         &warnings),
            "set /v/x/ old => 0\n"
            "set /v/y/ before => 0\n"
            "begin => 0\n"
            "get /v/x/ => 0 \"old\"\n"
            "B: set /v/x/ new => 0\n"
            "set /v/y/ after => 0\n"
            "commit => -20\n"
            "get /v/y/ => 0 \"before\"\n"
            "begin => 0\n"
            "get /v/x/ => 0 \"new\"\n"
            "commit => 0\n");
  // The brackets show the version now stored and the one the operation carries. The read found
  // version 1 and recorded 2; B's set moved the store to 2, so a fresh read would have recorded 3.
  EXPECT_EQ(warnings,
            "[Vmdb_Get] Stale data for path: /v/x/ (current value 'new' -> new value 'old') "
            "[2->2]\n");
}

TEST_F(VmdbTransTest, ConcurrentFirstSetsAndRemovedTuples) {
  std::string warnings;
  EXPECT_EQ(RunCapturing(R"(
    begin
    set /v/y/ mine
    B: set /v/y/ theirs
    commit
    get /v/y/
  )",
                         &warnings),
            "begin => 0\n"
            "set /v/y/ mine => 0\n"
            "B: set /v/y/ theirs => 0\n"
            "commit => -20\n"
            "get /v/y/ => 0 \"theirs\"\n");
  // Neither context had a tuple to start from, so both sets carry 1 and the one committed second
  // is stale.
  EXPECT_EQ(warnings,
            "[Vmdb_Set] Stale data for path: /v/y/ (current value 'theirs' -> new value 'mine') "
            "[1->1]\n");

  // A value read in the transaction disappeared with its array element.
  EXPECT_EQ(RunCapturing(R"(
    set /v/arr/#1/x/ a
    begin
    get /v/arr/#1/x/
    B: unset /v/arr/#1/
    set /v/n/ 3
    commit
  )",
                         &warnings),
            "set /v/arr/#1/x/ a => 0\n"
            "begin => 0\n"
            "get /v/arr/#1/x/ => 0 \"a\"\n"
            "B: unset /v/arr/#1/ => 0\n"
            "set /v/n/ 3 => 0\n"
            "commit => -20\n");
  // The refused list is printed first, as index, path, value and carried version: the read carries
  // 2 and the first set of /v/n/ carries 1. The stored version is shown as 0 because the tuple is
  // gone.
  EXPECT_EQ(warnings,
            "0 /v/arr/#1/x/ = a [2]\n"
            "1 /v/n/ = 3 [1]\n"
            "[Vmdb_Get] Stale data for path: /v/arr/#1/x/ (current value is unset -> new value "
            "'a') [0->2]\n");
}

// /v/password/ is declared just like /v/x/, whose values other tests see in plain text, so the
// masking here depends on the path.
TEST_F(VmdbTransTest, SecretsAreMaskedInWarnings) {
  std::string warnings;
  s.Run("set /v/password/ hunter2\nset /v/hidden/ inner\nset /v/arr/#1/x/ k\n");
  RunCapturing(R"(
    begin
    get /v/password/
    get /v/hidden/
    B: set /v/password/ swordfish
    set /v/y/ z
    commit
    begin
    get /v/hidden/
    B: set /v/hidden/ other
    set /v/y/ z
    commit
  )",
               &warnings);
  EXPECT_NE(warnings.find("[Vmdb_Get] Stale data for path: /v/password/ (current value "
                          "'********' -> new value '********') [2->2]\n"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("/v/hidden/ (current value '********'"), std::string::npos) << warnings;
  // Covers old and new values of both nodes, wherever in the output they might appear.
  for (const char *secret : {"hunter2", "swordfish", "inner", "other"}) {
    EXPECT_EQ(warnings.find(secret), std::string::npos) << secret;
  }

  // Failed sets of secret nodes do not print the value either.
  s.Run("decl /v/key/ int\n");
  // The value is no integer, so the set fails its type check and reaches the log line for failed
  // sets.
  RunCapturing("set /v/key/ s3cr3t\n", &warnings);
  EXPECT_NE(warnings.find("Vmdb_Set: Failed to set /v/key/ to ******** (Type mismatch)"),
            std::string::npos)
      << warnings;
  EXPECT_EQ(warnings.find("s3cr3t"), std::string::npos) << warnings;
}

// Hands lists straight to the store, past the checks that contexts make when an operation is
// recorded. The last argument TRUE of VmdbChangeNew has to be matched by TRUE when the list is
// freed.
TEST_F(VmdbTransTest, ChangeListsAreCheckedWhole) {
  VmdbDb *db = s.db();
  VmdbCtx *ctx = s.ctx("main");
  VmdbChange *known = VmdbChangeNew(db, VMDB_ACTION_SET, "/v/x/", "a", TRUE);
  VmdbChange *unknown = VmdbChangeNew(db, VMDB_ACTION_SET, "/v/nope/", "b", TRUE);
  // 1 is the version that a first set carries, so the version check cannot be what refuses the
  // list.
  known->seq = 1;
  unknown->seq = 1;
  // The valid change stands first, so applying changes one by one would have stored /v/x/ before
  // the bad path was met.
  known->next = unknown;
  std::string warnings;
  Warning_SetLogOnly(FALSE);
  testing::internal::CaptureStderr();
  EXPECT_EQ(VmdbDbApplyChanges(db, known, ctx, NULL, FALSE, NULL), VMDB_E_NOT_FOUND);
  warnings = testing::internal::GetCapturedStderr();
  Warning_SetLogOnly(TRUE);
  EXPECT_EQ(warnings, "[Vmdb_Set] Setting unknown path: /v/nope/ to b\n");
  EXPECT_EQ(VmdbDbFindTuple(db, "/v/x/"), nullptr); // nothing of the list was applied

  VmdbChangeFreeList(db, known, TRUE);
  // A peer's list may name any path, however long.
  std::string longPath = "/v/" + std::string(300, 'x') + "/";
  VmdbChange *tooLong = VmdbChangeNew(db, VMDB_ACTION_SET, longPath.c_str(), "c", TRUE);
  tooLong->seq = 1;
  EXPECT_EQ(VmdbDbApplyChanges(db, tooLong, ctx, NULL, FALSE, NULL), VMDB_E_NOT_FOUND);
  VmdbChangeFreeList(db, tooLong, TRUE);

  VmdbChange *badInt = VmdbChangeNew(db, VMDB_ACTION_SET, "/v/n/", "abc", TRUE);
  badInt->seq = 1;
  EXPECT_EQ(VmdbDbApplyChanges(db, badInt, ctx, NULL, FALSE, NULL), VMDB_E_TYPE_MISMATCH);
  VmdbChangeFreeList(db, badInt, TRUE);
}

// A policy that refuses writes below "locked" nodes and checks the lock order.
struct TestPolicy {
  // Has to stay the first member, because Policy() casts a pointer to it back to the whole
  // TestPolicy.
  VmdbSecPolicy iface;
  int refs = 0;
  std::recursive_mutex mutex;
  // Counts nested locks and is changed only while mutex is held.
  int depth = 0;
  VmdbDb *db = nullptr;
  bool lockedAfterDb = false;
  int checks = 0;
};

TestPolicy *Policy(VmdbSecPolicy *p) {
  return reinterpret_cast<TestPolicy *>(p);
}

TEST(VmdbPolicy, ChecksAndLockOrder) {
  TestPolicy policy; // outlives the database, which holds a reference
  VmdbScript s;
  ASSERT_EQ(s.Run(kSchema).find("=> -"), std::string::npos);
  // The callbacks are plain function pointers and cannot capture, so the lock callback finds the
  // database through this field.
  policy.db = s.db();
  policy.iface.addRef = [](VmdbSecPolicy *p) {
    Policy(p)->refs++;
    return p;
  };
  policy.iface.release = [](VmdbSecPolicy *p) { Policy(p)->refs--; };
  policy.iface.lock = [](VmdbSecPolicy *p, Bool lock) {
    TestPolicy *t = Policy(p);
    if (lock) {
      // The policy's lock always comes before the database's.
      SyncRecMutex *dbLock = &t->db->header->lock;
      // Only the outermost lock is judged. Once the thread holds the policy's lock, taking it
      // again while it owns the database's lock cannot deadlock.
      if (t->depth == 0 &&
          __atomic_load_n(&dbLock->owner, __ATOMIC_SEQ_CST) == SyncRecMutex_CurrentThread()) {
        t->lockedAfterDb = true;
      }
      t->mutex.lock();
      t->depth++;
    } else {
      t->depth--;
      t->mutex.unlock();
    }
  };
  policy.iface.check = [](VmdbSecPolicy *p, const char *user, const char *path, int op,
                          const char *, uint32 *, uint32 *) -> VmdbResult {
    Policy(p)->checks++;
    bool locked = strstr(path, "/locked/") != NULL;
    return locked && op != VMDB_ACTION_READ && (user == NULL || strcmp(user, "root") != 0)
               ? VMDB_E_ACCESS_DENIED
               : VMDB_S_OK;
  };
  policy.iface.checkChanges = NULL;
  ASSERT_EQ(Vmdb_SetSecPolicy(s.db(), &policy.iface), 0);
  EXPECT_EQ(policy.refs, 1);

  s.Run("ctx R root\n");
  // Ordinary users may read a locked node but not write it, while root may do both; -37 is the
  // policy's VMDB_E_ACCESS_DENIED passed through unchanged.
  EXPECT_EQ(s.Run(R"(
    set /v/arr/#1/locked/ no
    R: set /v/arr/#1/locked/ yes
    get /v/arr/#1/locked/
    set /v/arr/#1/x/ fine
  )"),
            "set /v/arr/#1/locked/ no => -37\n"
            "R: set /v/arr/#1/locked/ yes => 0\n"
            "get /v/arr/#1/locked/ => 0 \"yes\"\n"
            "set /v/arr/#1/x/ fine => 0\n");
  EXPECT_EQ(Vmdb_CheckAccess(s.ctx("main"), "/v/arr/#1/locked/", VMDB_ACTION_SET),
            VMDB_E_ACCESS_DENIED);
  EXPECT_EQ(Vmdb_CheckAccess(s.ctx("main"), "/v/arr/#1/locked/", VMDB_ACTION_READ), 0);
  // A privileged context is not checked by the policy at all, so the set that was refused above
  // now succeeds.
  Vmdb_SetCtxParam(s.ctx("main"), VMDB_P_PRIVILEGED, TRUE);
  EXPECT_EQ(s.Run("set /v/arr/#1/locked/ privileged\n"), "set /v/arr/#1/locked/ privileged => 0\n");
  // Shows that the policy was consulted; without that the lock order result below would prove
  // nothing. The depth of 0 shows that each lock had its unlock.
  EXPECT_GT(policy.checks, 0);
  EXPECT_FALSE(policy.lockedAfterDb);
  EXPECT_EQ(policy.depth, 0);
}

} // namespace
