// The standard security policy on a real database: rights from policy files,
// denial lines and their system-log copy, reloads when the tree changes, and
// policy files that fail to load or to write.
#include "lib/vmdbsecure/vmdbStdSecPolicy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/testing/tempDir.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmdbschema/vmSchema.h"

namespace {

// Runs the policy against a fresh database for each test: a policy is loaded from text, reads,
// writes and unsets are tried as named users, and the results, warnings and captured system-log
// lines are compared. The fixture keeps one administrative context for looking at and editing the
// policy tree, and one cached context per user. Edits to the tree take effect only after the test
// poll has run. The captured lines live in this global, because the sink is a plain function
// without a context argument; SetUp empties it.
std::vector<std::pair<int, std::string>> syslogLines;

void CaptureSyslog(int priority, const char *text) {
  syslogLines.push_back({priority, text});
}

class StdSecPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/stdsecXXXXXX"));
    ASSERT_EQ(Vmdb_AllocDb(&db_), VMDB_S_OK);
    const VmdbSchemaBuilder vmTree[] = {VmdbSchema_DeclVM};
    ASSERT_GE(VmdbSchema_Run(db_, "/", vmTree, 1), 0);
    // Parents are declared before their children. The character before the final slash picks the
    // type: "/host/x/" ends in x and becomes a string, "/host/" becomes a node. /vmdata/ shares
    // its first letters with /vm/, which the test of path rules by characters relies on.
    for (const char *p : {"/vm/#/x/", "/host/", "/host/x/", "/vmdata/", "/vmdata/x/"}) {
      UPtr type = p[strlen(p) - 2] == 'x' ? VMDB_SCHEMA_STR : VMDB_SCHEMA_NODE;
      ASSERT_EQ(VmdbDecl_Node(db_, "", p, 7, type, nullptr), VMDB_S_OK) << p;
    }
    ASSERT_EQ(Vmdb_AllocCtx(db_, &admin_), VMDB_S_OK);
    Vmdb_SetCtxParam(admin_, VMDB_P_PRIVILEGED, 1);
    syslogLines.clear();
    VmdbStdSecPolicy_SetSyslogSink(CaptureSyslog);
  }

  // The order matters: the user and admin contexts belong to the database and go first, then the
  // poll runs whatever is still queued, and only then is the database freed. policy_ is just
  // cleared, since the database owns the attached policy and drops it. Clearing users_ makes
  // User() allocate new contexts after the next SetUp.
  void TearDown() override {
    VmdbStdSecPolicy_SetSyslogSink(nullptr);
    for (auto &u : users_) {
      Vmdb_FreeCtx(u.second);
    }
    users_.clear();
    policy_ = nullptr;
    Vmdb_FreeCtx(admin_);
    poll_.RunUntilIdle();
    Vmdb_FreeDb(db_);
    tmp_.Remove();
  }

  std::string WriteFile(const std::string &name, const std::string &text) {
    std::string path = tmp_.Path(name);
    qtest::WriteFile(path, text);
    return path;
  }

  // The policy is registered with the test poll, so a test that edits the tree must call
  // poll_.RunUntilIdle() before it expects the new rules.
  VmdbResult SetupPolicy(const std::string &fileText) {
    return VmdbStdSecPolicy_SetupFromFile(db_, "root", WriteFile("policy", fileText).c_str(),
                                          poll_.poll(), &policy_);
  }

  VmdbCtx *User(const std::string &user) {
    // The reference points into the map: a new name inserts a null pointer, which the allocation
    // then fills in place. Later calls for the same name reuse the context, so its state from
    // before a reload is carried past it.
    VmdbCtx *&ctx = users_[user];
    if (ctx == nullptr) {
      EXPECT_EQ(Vmdb_AllocUserCtx(db_, user.c_str(), &ctx), VMDB_S_OK);
    }
    return ctx;
  }

  // 0 allowed, else the refusal.
  VmdbResult Try(const std::string &user, const char *op, const std::string &path) {
    VmdbCtx *ctx = User(user);
    if (strcmp(op, "read") == 0) {
      char buf[64];
      // Every failed read is reported as VMDB_E_ACCESS_DENIED, whatever the cause, whereas writes
      // and unsets return their own code. Reading a value that was never set counts as allowed;
      // the table below reads /vm/#1/x that way.
      return Vmdb_Get(ctx, path.c_str(), buf, sizeof buf) < 0 ? VMDB_E_ACCESS_DENIED : 0;
    }
    VmdbResult r = strcmp(op, "write") == 0 ? Vmdb_Set(ctx, path.c_str(), "v")
                                            : Vmdb_Unset(ctx, path.c_str());
    return r < 0 ? r : 0;
  }

  // The secgroup elements that hold a rule.
  int SecGroupCount() {
    int n = 0;
    char rel[VMDB_MAX_PATH];
    VmdbResult r = Vmdb_GetFirstChild(admin_, "/access/secgroups/", rel);
    while (r == VMDB_S_OK) {
      // The path is copied because rel is overwritten by the call that looks for the next sibling.
      std::string elem(rel);
      char *rule = nullptr;
      Vmdb_AllocGet(admin_, nullptr, (elem + "rule").c_str(), &rule);
      // The array template is among the children but has no rule, so it is not counted. The result
      // of the read is not checked; rule simply stays null when there is nothing.
      n += rule != nullptr;
      free(rule);
      r = Vmdb_GetNextSibling(admin_, elem.c_str(), rel);
    }
    return n;
  }

  VmdbTestPoll poll_;
  VmdbDb *db_ = nullptr;
  VmdbCtx *admin_ = nullptr;
  VmdbStdSecPolicy *policy_ = nullptr;
  std::map<std::string, VmdbCtx *> users_;
  qtest::TempDir tmp_;
};

// Rows without an allow line show the default: a user writes where his group and the path's group
// are the same, and only reads elsewhere. With "admins = root" and "admins = /vm/", root and
// /vm/#1/x are both in admins, so root writes there; joe and /host/x are both in no group, so joe
// writes there; the mixed pairs only read. An allow line replaces the default for its pair alone.
TEST_F(StdSecPolicyTest, PolicyFilesGiveTheirRights) {
  struct Case {
    const char *file;
    const char *user;
    const char *op;
    const char *path;
    bool allowed;
  };
  const Case cases[] = {
      // No groups and no rules: everybody may do everything.
      {"", "joe", "write", "/vm/#1/x", true},
      {"", "joe", "unset", "/host/x", true},
      // Admins write below /vm/ and only read elsewhere; other users the reverse.
      {"admins = root\nadmins = /vm/\n", "root", "write", "/vm/#1/x", true},
      {"admins = root\nadmins = /vm/\n", "joe", "write", "/vm/#1/x", false},
      {"admins = root\nadmins = /vm/\n", "joe", "read", "/vm/#1/x", true},
      {"admins = root\nadmins = /vm/\n", "root", "write", "/host/x", false},
      {"admins = root\nadmins = /vm/\n", "root", "read", "/host/x", true},
      {"admins = root\nadmins = /vm/\n", "joe", "write", "/host/x", true},
      // Rules open or close one cell of the matrix.
      {"users = joe\nadmins = /vm/\nallow = \"users admins W\"\n", "joe", "write", "/vm/#1/x",
       true},
      {"users = joe\nadmins = /vm/\nallow = \"users,admins,N\"\n", "joe", "read", "/vm/#1/x",
       false},
      {"users = joe\nadmins = /vm/\nallow = \"users admins R\"\n", "joe", "read", "/vm/#1/x", true},
      {"users = joe\nadmins = /vm/\nallow = \"users admins R\"\n", "joe", "write", "/vm/#1/x",
       false},
      // The concrete element comes before the wildcard.
      {"a = \"/vm/#/\"\nb = \"/vm/#2/\"\nb = joe\n", "joe", "write", "/vm/#2/x", true},
      {"a = \"/vm/#/\"\nb = \"/vm/#2/\"\nb = joe\n", "joe", "write", "/vm/#3/x", false},
      {"a = \"/vm/#/\"\nb = \"/vm/#2/\"\nb = joe\n", "joe", "write", "/vm/#/x", false},
      // User rules match whole names, path rules by characters.
      {"g = jo\ng = /host/\n", "joe", "write", "/host/x", false},
      {"g = joe\ng = /vm\n", "joe", "write", "/vmdata/x", true},
      // Malformed allow lines are ignored; "Allow" is a group.
      {"g = /host/\nallow = \"a b\"\n", "joe", "write", "/host/x", false},
      {"Allow = \"a b R\"\nAllow = /host/\n", "joe", "write", "/host/x", false},
      {"Allow = joe\nAllow = /host/\n", "joe", "write", "/host/x", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " | " + c.user + " " + c.op + " " + c.path);
    // Each row needs an empty database, or the groups of one row would add to the next. The first
    // TearDown matches the SetUp the framework made, and the framework's last TearDown matches the
    // last SetUp here.
    TearDown();
    SetUp();
    ASSERT_EQ(SetupPolicy(c.file), VMDB_S_OK);
    ASSERT_NE(policy_, nullptr);
    EXPECT_EQ(Try(c.user, c.op, c.path) == 0, c.allowed);
  }
}

// Warnings written meanwhile (they also reach standard error when not log-only).
class WarningCapture {
 public:
  // Log-only mode must be off, or the warnings would not reach standard error. Take ends the
  // capture and turns the mode on again; there is no destructor to do it, so call it once for each
  // object.
  WarningCapture() {
    Warning_SetLogOnly(FALSE);
    testing::internal::CaptureStderr();
  }
  std::string Take() {
    std::string out = testing::internal::GetCapturedStderr();
    Warning_SetLogOnly(TRUE);
    return out;
  }
};

TEST_F(StdSecPolicyTest, DeniedWriteIsLoggedAndSentToTheSystemLog) {
  ASSERT_EQ(SetupPolicy("admins = root\nadmins = /vm/\n"), VMDB_S_OK);
  WarningCapture warnings;
  EXPECT_EQ(Try("joe", "write", "/vm/#1/x"), VMDB_E_ACCESS_DENIED);
  // A user whose name is a format stays text in both places.
  EXPECT_EQ(Try("%s%n%x", "write", "/vm/#1/x"), VMDB_E_ACCESS_DENIED);
  std::string logged = warnings.Take();
  // The paths in the denial lines end in "/", although the writes were tried without it.
  const char *lines[] = {"VMDB: denied ( write ) user=joe path=/vm/#1/x/\n",
                         "VMDB: denied ( write ) user=%s%n%x path=/vm/#1/x/\n"};
  // The count is asserted, not just expected, since the loop indexes both entries.
  ASSERT_EQ(syslogLines.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(logged.find(lines[i]), std::string::npos) << logged;
    EXPECT_EQ(syslogLines[i].first, LOG_ERR);
    EXPECT_EQ(syslogLines[i].second, lines[i]);
  }
}

TEST_F(StdSecPolicyTest, PathOutsideEverySubPolicyIsDeniedWithoutSystemLog) {
  VmdbStdSecPolicy *p = VmdbStdSecPolicy_Create(db_, "root");
  ASSERT_NE(p, nullptr);
  VmdbSecPolicy *base = VmdbStdSecPolicy_Base(p);
  // This policy is never attached to a database, so the test holds its only reference and the
  // release at the end drops it.
  base->addRef(base);
  ASSERT_EQ(VmdbStdSecPolicy_AddPolicyTree(p, "/access/"), VMDB_S_OK);
  // Only /vm/ is covered by a sub-policy, so the lookup for /host/x/ finds none. The check below
  // for /vm/#1/x/ passes because the tree holds no groups or rules.
  ASSERT_EQ(VmdbStdSecPolicy_AddSubPolicy(p, "/access/", "/vm/", "/vm/"), VMDB_S_OK);
  uint32 userCookie[2] = {0, 0};
  WarningCapture warnings;
  EXPECT_EQ(base->check(base, "joe", "/host/x/", 1, "v", userCookie, nullptr), VMDB_E_NOT_FOUND);
  EXPECT_EQ(base->check(base, "joe", "/vm/#1/x/", 1, "v", userCookie, nullptr), VMDB_S_OK);
  // The whole output is compared, which also shows that the allowed check wrote nothing.
  EXPECT_EQ(warnings.Take(), "VMDB: denied ( write ) user=joe path=/host/x/\n");
  EXPECT_TRUE(syslogLines.empty());
  EXPECT_EQ(VmdbStdSecPolicy_RemoveSubPolicy(p, "/access/", "/host/"), VMDB_E_NOT_FOUND);
  EXPECT_EQ(VmdbStdSecPolicy_RemovePolicyTree(p, "/other/"), VMDB_E_NOT_FOUND);
  EXPECT_EQ(VmdbStdSecPolicy_AddPolicyTree(nullptr, "/access/"), VMDB_E_INVALID_ARG);
  base->release(base);
}

TEST_F(StdSecPolicyTest, EditingTheTreeReloadsThePolicy) {
  ASSERT_EQ(SetupPolicy("admins = root\nadmins = /vm/\n"), VMDB_S_OK);
  ASSERT_EQ(Try("joe", "write", "/vm/#1/x"), VMDB_E_ACCESS_DENIED);

  // joe joins the admins: the cookies from before no longer hold.
  char elem[VMDB_MAX_PATH];
  // Both values go into one transaction, so that no reload can see the new element with a rule but
  // no group.
  ASSERT_EQ(Vmdb_BeginTransaction(admin_), VMDB_S_OK);
  ASSERT_EQ(Vmdb_NewArrayIndex(admin_, "/access/secgroups/#/", elem), VMDB_S_OK);
  std::string e(elem);
  ASSERT_EQ(Vmdb_Set(admin_, (e + "rule").c_str(), "joe"), VMDB_S_OK);
  ASSERT_EQ(Vmdb_Set(admin_, (e + "group").c_str(), "admins"), VMDB_S_OK);
  ASSERT_EQ(Vmdb_EndTransaction(admin_, TRUE), VMDB_S_OK);
  // Runs the pending reload; until then the policy still decides by the old rules.
  poll_.RunUntilIdle();
  EXPECT_EQ(Try("joe", "write", "/vm/#1/x"), 0);
  // Joining admins also costs joe something: /host/x is in no group, so he can now only read it,
  // as root could from the start.
  EXPECT_EQ(Try("joe", "write", "/host/x"), VMDB_E_ACCESS_DENIED);

  // A rule that closes the admins' own paths to them.
  ASSERT_EQ(Vmdb_BeginTransaction(admin_), VMDB_S_OK);
  // These are the three values that the line allow = "admins admins R" would write. They lower the
  // pair from the default W to R, so the read below still works.
  ASSERT_EQ(Vmdb_Set(admin_, "/access/rules/#admins/group", "admins"), VMDB_S_OK);
  ASSERT_EQ(Vmdb_Set(admin_, "/access/rules/#admins/#admins/group", "admins"), VMDB_S_OK);
  ASSERT_EQ(Vmdb_Set(admin_, "/access/rules/#admins/#admins/access", "R"), VMDB_S_OK);
  ASSERT_EQ(Vmdb_EndTransaction(admin_, TRUE), VMDB_S_OK);
  poll_.RunUntilIdle();
  EXPECT_EQ(Try("joe", "write", "/vm/#1/x"), VMDB_E_ACCESS_DENIED);
  EXPECT_EQ(Try("joe", "read", "/vm/#1/x"), 0);
}

// All rows share one database, so anything a failed load left behind would also show up in the
// rows after it.
TEST_F(StdSecPolicyTest, BadPolicyFilesAreReportedAndNotAttached) {
  struct Case {
    const char *name;
    const char *text; // nullptr: no such file
  };
  const Case cases[] = {
      {"missing", nullptr},
      {"slash in a group name", "admins = root\nallow = \"a/b c W\"\n"},
      {"unquoted words", "admins = root\nallow = users admins N\n"},
      {"name too long for a path",
       "allow = \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa b W\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.text != nullptr ? WriteFile("bad", c.text) : tmp_.Path("none");
    // Starts as a pointer that is neither null nor valid, and is never followed, to prove that a
    // failed set-up clears it.
    VmdbStdSecPolicy *p = reinterpret_cast<VmdbStdSecPolicy *>(1);
    Msg_Reset(FALSE);
    EXPECT_LT(VmdbStdSecPolicy_SetupFromFile(db_, "root", path.c_str(), poll_.poll(), &p), 0);
    EXPECT_NE(std::string(Msg_GetMessagesAndReset()).find("security policy file \"" + path + "\""),
              std::string::npos)
        << "the user is told which file";
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(Vmdb_GetSecPolicy(db_), nullptr);
    // In two of the rows the good line "admins = root" comes before the bad one, so its element
    // was already written and a count of 0 shows that the transaction was dropped.
    EXPECT_EQ(SecGroupCount(), 0) << "nothing of the bad file was kept";
  }
}

TEST_F(StdSecPolicyTest, WrittenPolicyFileReadsBackTheSameRules) {
  ASSERT_EQ(SetupPolicy("admins = root\nadmins = /vm/\nusers = joe\nallow = \"users admins R\"\n"),
            VMDB_S_OK);
  std::string out = tmp_.Path("written");
  ASSERT_EQ(VmdbStdSecPolicyFile_Write(admin_, "/access/", out.c_str()), VMDB_S_OK);
  // Group lines come first and allow lines last, whatever their order in the source file, and
  // every value is quoted, even a single word.
  EXPECT_EQ(qtest::ReadFile(out), "admins = \"root\"\nadmins = \"/vm/\"\nusers = \"joe\"\n"
                                  "allow = \"users admins R\"\n");

  // Empties the message list so that the search below can only find the message of the failing
  // write.
  Msg_Reset(FALSE);
  // The directory does not exist, so the tree is read without error and only the replacing of the
  // file fails.
  std::string bad = tmp_.Path("no/such/dir");
  EXPECT_EQ(VmdbStdSecPolicyFile_Write(admin_, "/access/", bad.c_str()), VMDB_E_FAIL);
  EXPECT_NE(std::string(Msg_GetMessagesAndReset()).find("\"" + bad + "\""), std::string::npos);
}

} // namespace
