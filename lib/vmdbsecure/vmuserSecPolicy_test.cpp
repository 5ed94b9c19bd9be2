// The per-user policy's rights: sessions of root and of an ordinary host user,
// host and VM rights from files judged for that user, the path tables, strict
// session ids and whole change lists.
#include "lib/vmdbsecure/vmuserSecPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/vmdbsecure/vmuserTestInt.h"

namespace {

// The fixture holds one extra reference on a policy made for the base fixture's database and gives
// it back in TearDown. A test that hands that reference to someone else must set sp_ to null, or
// it would be released twice.
class VmuserRightsTest : public vmuserTest::HostUserTest {
 protected:
  void SetUp() override {
    HostUserTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before db_ is used. sp_ then stays null and TearDown leaves it alone.
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    sp_ = VmuSP_Create(db_, nullptr, nullptr);
    ASSERT_NE(sp_, nullptr);
    sp_->addRef(sp_);
  }

  void TearDown() override {
    if (sp_ != nullptr) {
      sp_->release(sp_);
    }
    // The base fixture goes last because the policy was created on its database and must be
    // released while that still exists.
    HostUserTest::TearDown();
  }

  VmdbSecPolicy *sp_ = nullptr;
};

// Even root's session is refused while the host id is missing, and the same read succeeds once the
// id is set. Only the call without a session passes from the start.
TEST_F(VmuserRightsTest, NothingIsAllowedBeforeTheHostIdIsSet) {
  ASSERT_EQ(VmuSP_NewSession(sp_, "root"), 0);
  EXPECT_EQ(VmuSP_GetSecAccess(sp_, "0", "/db/info/x/", 0, nullptr), VMDB_E_ACCESS_DENIED);
  EXPECT_EQ(VmuSP_GetSecAccess(sp_, nullptr, "/db/info/x/", 1, "v"), VMDB_S_OK)
      << "a context without a session is never refused";
  VmuSP_SetHostId(sp_, "/host2/#0/");
  EXPECT_EQ(VmuSP_GetSecAccess(sp_, "0", "/db/info/x/", 0, nullptr), VMDB_S_OK);
}

// Three ordinary-user sessions differ only in when they were created, which shows that rights are
// judged at creation and then kept. Session 1 still has host rights 3 after the chmod, while
// session 2 gets 1. Session 1 likewise keeps 3 on the first VM after root becomes its private
// user, while session 3 gets 0.
TEST_F(VmuserRightsTest, DecisionsFollowThePathTables) {
  const std::string &user = hostUser.name();
  uid_t uid = hostUser.uid();
  gid_t gid = hostUser.gid();
  std::string hostFile = dir_.File("hostRights", uid, gid, 0600);
  std::string cfgRead = dir_.File("read.rux", 0, 0, 0644);
  std::string cfgOwn = dir_.File("own.rux", uid, gid, 0600);
  std::string cfgNone = dir_.File("none.rux", 0, 0, 0600);
  std::string cfgLoose = dir_.File("loose.rux", uid, gid, 0600); // registered by no one

  VmuSP_SetHostId(sp_, "/host2/#0/");
  VmuSP_SetHostRightsFile(sp_, hostFile.c_str());
  ASSERT_EQ(VmuSP_NewSession(sp_, "root"), 0);
  ASSERT_EQ(VmuSP_NewSession(sp_, user.c_str()), 1); // can write the host-rights file
  ASSERT_EQ(chmod(hostFile.c_str(), 0400), 0);
  ASSERT_EQ(VmuSP_NewSession(sp_, user.c_str()), 2); // can no longer
  // The VM paths are given both with and without a trailing slash, and the cases below expect both
  // forms to match whole path elements only.
  ASSERT_EQ(VmuSP_AddVm(sp_, cfgRead.c_str(), "/vm/#1", "r1", "l1"), 0);
  ASSERT_EQ(VmuSP_AddVm(sp_, cfgOwn.c_str(), "/vm/#2/", nullptr, "l2"), 1);
  ASSERT_EQ(VmuSP_AddVm(sp_, cfgNone.c_str(), "/vm/#3", nullptr, "l3"), 2);
  ASSERT_TRUE(VmuSP_SetPrivateUser(sp_, cfgRead.c_str(), "root"));
  ASSERT_EQ(VmuSP_NewSession(sp_, user.c_str()), 3); // the read VM is root's alone now

  struct Rights {
    int32 session, vm, rights;
  };
  // Each row is session, VM position and expected right bits, with -1 standing for the host. For
  // the ordinary user a configuration file that is only readable gives 3, one that is the user's
  // own and writable gives 7, and one that is closed to the user gives 0.
  const Rights rights[] = {
      {0, -1, 6}, {1, -1, 3}, {2, -1, 1}, {1, 0, 3}, {1, 1, 7},
      {1, 2, 0},  {0, 0, 7},  {0, 2, 7},  {3, 0, 0}, {3, 1, 7},
  };
  for (const Rights &r : rights) {
    SCOPED_TRACE("session " + std::to_string(r.session) + " vm " + std::to_string(r.vm));
    EXPECT_EQ(VmuSP_GetRights(sp_, r.session, r.vm), r.rights);
  }

  struct Case {
    const char *session;
    const char *path;
    int op;
    const char *value;
    bool allowed;
  };
  // In these rows op 0 is a read and has no value, and op 1 writes the given value. Among the bad
  // session ids, 4294967296 is 2 to the power 32, which cut down to 32 bits would be 0, root's
  // session. "0x1", "-0" and " 1" are forms that a lenient number parser would take for real
  // sessions.
  const Case cases[] = {
      {"0", "/access/vmuser/x/", 1, "v", true},
      {"1", "/access/vmuser/x/", 0, nullptr, false},
      {"1", "/db/info/x/", 0, nullptr, true},
      {"1", "/db/info/x/", 1, "v", true},
      {"2", "/db/info/x/", 1, "v", true},
      {"1", "/host2/#0/users/x/", 0, nullptr, false},
      {"0", "/host2/#0/users/x/", 0, nullptr, true},
      {"1", "/appdata/x/", 0, nullptr, false},
      {"1", "/host2/#5/util/vm/cmd/##2_7/op/createVM/in/file/", 1, "/x.rux", true},
      {"2", "/host2/#5/util/vm/cmd/##2_7/op/createVM/in/file/", 1, "/x.rux", false},
      {"2", "/host2/#5/util/vm/cmd/##2_7/op/createVM/in/file/", 0, nullptr, true},
      // VM rights 3: writes below the VM, but no snapshot operations.
      {"1", "/vm/#1/rux/execState/x/", 1, "v", true},
      {"1", "/vm/#1/cmd/##4/op/", 1, "createSnapshot", false},
      {"1", "/vm/#1/cmd/##4/op/", 1, "powerOn", true},
      {"1", "/vm/#1/rux/rawCfgState/x/", 1, "v", false},
      {"0", "/vm/#1/cmd/##4/op/", 1, "createSnapshot", true},
      {"1", "/vm/#3/x/", 0, nullptr, false},
      {"3", "/vm/#1/x/", 0, nullptr, false},
      // "/vm/#1" is no prefix of "/vm/#10": that path belongs to the host.
      {"1", "/vm/#10/x/", 1, "v", false},
      {"1", "/vm/#10/x/", 0, nullptr, true},
      {"1", "/host2/#0/vms/registeredvms/#r1/x/", 0, nullptr, true},
      {"1", "/host2/#0/vms/registeredvms/#r1/x/", 1, "v", false},
      {"1", "/host2/#0/vms/list/#l2/x/", 0, nullptr, true},
      {"1", "/stats/vm/#2/x/", 0, nullptr, true},
      {"3", "/host2/#0/vms/list/#l1/x/", 0, nullptr, false},
      // Registering needs admin rights on the file, judged for the user.
      {"1", "/host2/#0/vms/cmd/##1/op/register/in/cfgPath/", 1, cfgOwn.c_str(), true},
      {"1", "/host2/#0/vms/cmd/##1/op/register/in/cfgPath/", 1, cfgRead.c_str(), false},
      {"1", "/host2/#0/vms/cmd/##1/op/register/in/cfgPath/", 1, cfgLoose.c_str(), true},
      {"1", "/host2/#0/vms/cmd/##1/op/register/in/cfgPath/", 1, cfgNone.c_str(), false},
      {"0", "/host2/#0/vms/cmd/##1/op/register/in/cfgPath/", 1, cfgNone.c_str(), true},
      // Session ids are decimal digits and nothing else.
      {"joe", "/db/info/x/", 0, nullptr, false},
      {"", "/db/info/x/", 0, nullptr, false},
      {"0x1", "/db/info/x/", 0, nullptr, false},
      {"-0", "/db/info/x/", 0, nullptr, false},
      {" 1", "/db/info/x/", 0, nullptr, false},
      {"4294967296", "/db/info/x/", 0, nullptr, false},
      {"7", "/db/info/x/", 0, nullptr, false},
      {nullptr, "/access/vmuser/x/", 1, "v", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.session != nullptr ? c.session : "(none)") + " " +
                 std::to_string(c.op) + " " + c.path + " " + (c.value != nullptr ? c.value : ""));
    // Any result other than VMDB_S_OK counts as a refusal here, so the table does not pin down the
    // exact error code.
    EXPECT_EQ(VmuSP_GetSecAccess(sp_, c.session, c.path, c.op, c.value) == VMDB_S_OK, c.allowed);
  }
}

// A user the host does not know cannot be judged on files: its sessions get
// nothing from them, not even from files open to everybody.
TEST_F(VmuserRightsTest, FilesGrantNothingWhenTheUserCannotBeJudged) {
  std::string hostFile = dir_.File("hostRights", 0, 0, 0666);
  std::string cfgOpen = dir_.File("open.rux", 0, 0, 0666);
  VmuSP_SetHostId(sp_, "/host2/#0/");
  VmuSP_SetHostRightsFile(sp_, hostFile.c_str());
  ASSERT_EQ(VmuSP_AddVm(sp_, cfgOpen.c_str(), "/vm/#1/", nullptr, "l1"), 0);
  ASSERT_EQ(VmuSP_NewSession(sp_, hostUser.name().c_str()), 0);
  // The unknown name still gets a session and an id, so the refusals below come from its rights
  // and not from a missing session.
  ASSERT_EQ(VmuSP_NewSession(sp_, "qvx-no-such-user"), 1);

  const struct {
    int32 session, vm, rights;
  } rights[] = {
      {0, -1, 3},
      {0, 0, 7}, // the known user may write both files
      {1, -1, 1},
      {1, 0, 0}, // the unknown one only has the plain user right
  };
  for (const auto &r : rights) {
    SCOPED_TRACE("session " + std::to_string(r.session) + " vm " + std::to_string(r.vm));
    EXPECT_EQ(VmuSP_GetRights(sp_, r.session, r.vm), r.rights);
  }
  // Both checks use a file with mode 0666. Neither reading below the VM nor registering its file
  // may fall back on what the file allows to everybody.
  EXPECT_EQ(VmuSP_GetSecAccess(sp_, "1", "/vm/#1/x/", 0, nullptr), VMDB_E_ACCESS_DENIED);
  EXPECT_EQ(VmuSP_GetSecAccess(sp_, "1", "/host2/#0/vms/cmd/##1/op/register/in/cfgPath/", 1,
                               cfgOpen.c_str()),
            VMDB_E_ACCESS_DENIED);
}

// A user node anywhere in a change list makes the session it names count for the command. Root
// acting for session 1 is refused because session 1 may not do this, and session 1 gains nothing
// by naming root. In both lists the user node comes second, so the list has to be judged as a
// whole.
TEST_F(VmuserRightsTest, AdminCommandsForAnotherSessionUseItsRights) {
  VmuSP_SetHostId(sp_, "/host2/#0/");
  std::string hostFile = dir_.File("hostRights", 0, 0, 0600);
  VmuSP_SetHostRightsFile(sp_, hostFile.c_str());
  ASSERT_EQ(VmuSP_NewSession(sp_, "root"), 0);
  ASSERT_EQ(VmuSP_NewSession(sp_, hostUser.name().c_str()), 1);

  struct Change {
    const char *path;
    const char *value;
  };
  struct Case {
    const char *name;
    const char *session;
    std::vector<Change> changes;
    VmdbResult expected;
  };
  const Case cases[] = {
      {"root alone", "0", {{"/host2/#0/cmd/##1/op/", "x"}}, VMDB_S_OK},
      {"root for session 1",
       "0",
       {{"/host2/#0/cmd/##1/op/", "x"}, {"/host2/#0/cmd/##1/user/", "1"}},
       VMDB_E_ACCESS_DENIED},
      {"session 1 naming root",
       "1",
       {{"/db/info/x/", "x"}, {"/host2/#0/cmd/##1/user/", "0"}},
       VMDB_E_ACCESS_DENIED},
      {"not a session", "joe", {{"/db/info/x/", "x"}}, VMDB_E_ACCESS_DENIED},
      {"no session", nullptr, {{"/access/x/", "x"}}, VMDB_S_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The vector gets its full size up front, so the next pointers taken below stay valid. A list
    // of two changes links element 0 to element 1, and element 1 ends the list with null.
    std::vector<VmdbChange> list(c.changes.size());
    std::vector<std::string> texts;
    for (size_t i = 0; i < c.changes.size(); i++) {
      memset(&list[i], 0, sizeof list[i]);
      list[i].action = VMDB_ACTION_SET;
      list[i].path = const_cast<char *>(c.changes[i].path);
      list[i].value = const_cast<char *>(c.changes[i].value);
      list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    }
    uint32 cookie[2] = {0, 0};
    EXPECT_EQ(sp_->checkChanges(sp_, c.session, cookie, list.data()), c.expected);
  }
}

// Here the policy is attached to the database and reached through ordinary contexts, so the user
// string of each context becomes the session id that is judged. A context without a user is not
// restricted.
TEST_F(VmuserRightsTest, ContextsActForTheirSessionsOnTheDatabase) {
  VmuSP_SetHostId(sp_, "/host2/#0/");
  ASSERT_EQ(VmuSP_NewSession(sp_, "root"), 0);
  ASSERT_EQ(VmuSP_NewSession(sp_, hostUser.name().c_str()), 1);
  ASSERT_EQ(Vmdb_SetSecPolicy(db_, sp_), VMDB_S_OK);
  // This is a plain pointer without a reference of its own. It stays usable only as long as the
  // database keeps the policy attached.
  VmdbSecPolicy *attached = sp_;
  sp_ = nullptr; // the creator's reference now belongs to the database

  struct Case {
    const char *user;
    VmdbResult expected;
  };
  const Case cases[] = {{"0", VMDB_S_OK},
                        {"1", VMDB_E_ACCESS_DENIED},
                        {"joe", VMDB_E_ACCESS_DENIED},
                        {nullptr, VMDB_S_OK}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user != nullptr ? c.user : "(none)");
    VmdbCtx *ctx = nullptr;
    ASSERT_EQ(Vmdb_AllocUserCtx(db_, c.user, &ctx), VMDB_S_OK);
    char buf[64];
    VmdbResult r = Vmdb_Get(ctx, "/access/vmuser/user/#1/username", buf, sizeof buf);
    // Codes that are not negative count as success, so they are folded into VMDB_S_OK before the
    // comparison.
    EXPECT_EQ(r < 0 ? r : VMDB_S_OK, c.expected);
    if (r >= 0) {
      EXPECT_EQ(std::string(buf), hostUser.name());
    }
    Vmdb_FreeCtx(ctx);
  }
  // The lookup takes the session id as text and returns a heap copy that the caller frees. Text
  // that is not a number, such as "joe", gives null.
  char *name = VmuSP_GetUsername(attached, "1");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), hostUser.name());
  free(name);
  EXPECT_EQ(VmuSP_GetUsername(attached, "joe"), nullptr);
  EXPECT_TRUE(VmuSP_IsAdminUser(attached, "root"));
  EXPECT_FALSE(VmuSP_IsAdminUser(attached, hostUser.name().c_str()));
}

} // namespace
